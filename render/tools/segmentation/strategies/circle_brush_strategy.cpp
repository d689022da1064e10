/*
 * Writes one value into the pixels of a whole-pixel disc, clipped to the image, and reports
 * whether any of them changed. Filling and erasing share one writer and differ only in the value.
 */
#include "render/tools/segmentation/strategies/circle_brush_strategy.h"

#include <algorithm>

namespace render::tools::segmentation::strategies {

namespace {

bool writeCircle(QList<int>& voxels, const CircleBrushOperation& operation, int value)
{
    const std::int64_t rows = operation.rows;
    const std::int64_t columns = operation.columns;
    const std::int64_t radius = operation.radius;
    // Invalid input leaves the buffer untouched and reports no change.
    if (rows <= 0 || columns <= 0 || radius < 0 || std::int64_t(voxels.size()) < rows * columns)
        return false;
    // 64-bit so that a centre near the int limits cannot wrap.
    const std::int64_t cx = operation.centerColumn;
    const std::int64_t cy = operation.centerRow;
    // Clipping to the image: centre column 1 with radius 3 in 10 columns visits 0 to 4. A disc
    // wholly outside leaves an empty range.
    const std::int64_t y0 = std::max<std::int64_t>(0, cy - radius);
    const std::int64_t y1 = std::min<std::int64_t>(rows - 1, cy + radius);
    const std::int64_t x0 = std::max<std::int64_t>(0, cx - radius);
    const std::int64_t x1 = std::min<std::int64_t>(columns - 1, cx + radius);
    if (y0 > y1 || x0 > x1)
        return false;
    bool changed = false;
    for (std::int64_t y = y0; y <= y1; ++y)
        for (std::int64_t x = x0; x <= x1; ++x) {
            // The rim is included: radius 0 writes one pixel, radius 1 a plus of five.
            if ((x - cx) * (x - cx) + (y - cy) * (y - cy) > radius * radius)
                continue;
            const qsizetype index = qsizetype(x + y * columns);
            // Reading with at() does not detach a shared QList; only a real change does.
            if (voxels.at(index) != value) {
                voxels[index] = value;
                changed = true;
            }
        }
    return changed;
}

} // namespace

bool fillCircle(QList<int>& voxels, const CircleBrushOperation& operation)
{
    return writeCircle(voxels, operation, operation.segmentIndex);
}

bool eraseCircle(QList<int>& voxels, const CircleBrushOperation& operation)
{
    return writeCircle(voxels, operation, 0);
}

} // namespace render::tools::segmentation::strategies
