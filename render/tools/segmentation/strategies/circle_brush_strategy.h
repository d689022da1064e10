#pragma once

#include <QList>

#include <cstdint>

// Integer circle writers on one label image (x fastest). The brush paints through the fill
// functions instead; these stay for callers that work in whole pixels.
namespace render::tools::segmentation::strategies {

struct CircleBrushOperation {
    std::int32_t centerColumn = 0;
    std::int32_t centerRow = 0;
    std::int32_t radius = 0; // pixels
    std::int32_t rows = 0;
    std::int32_t columns = 0;
    std::int32_t segmentIndex = 0; // the value fillCircle writes
};

// True when at least one pixel changed.
bool fillCircle(QList<int>& voxels, const CircleBrushOperation& operation);
bool eraseCircle(QList<int>& voxels, const CircleBrushOperation& operation);

} // namespace render::tools::segmentation::strategies
