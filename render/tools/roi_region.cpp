/*
 * Computes voxel statistics for a region drawn on the canvas and turns them into text lines.
 * roiTextInputs gathers the image and the canvas corners a shape needs; the shape then passes its
 * region to keepRegionStats, which runs roiCanvasRegionStats, caches the result and appends the
 * lines. The voxel test rests on RoiCanvasFrame, a linear model of the canvas plane that maps
 * voxel centres back to the canvas and limits them to one slice thickness.
 */
#include "render/tools/roi_region.h"

#include "render/core/viewport.h"
#include "render/tools/stateManagement/annotation.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace render::tools {

namespace {

using Vec3 = std::array<double, 3>;

Vec3 minus(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Vec3 cross(const Vec3& a, const Vec3& b)
{
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
bool finite(const Vec3& p) { return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]); }

// Spacing of the image along the unit normal n.
double sliceSpacingAlong(const render::core::IImageData& image, const Vec3& n)
{
    // Root of the summed squares of each axis's share in n times its spacing. A normal along an
    // axis of spacing 5 gives 5; one halfway between axes of spacing 1 and 5 gives sqrt(0.5 +
    // 12.5), about 3.61.
    double sum = 0.0;
    for (int axis = 0; axis < 3; ++axis) {
        const Vec3 direction{image.direction[3 * axis], image.direction[3 * axis + 1], image.direction[3 * axis + 2]};
        const double projected = dot(direction, n);
        sum += projected * projected * image.spacing[axis] * image.spacing[axis];
    }
    return std::sqrt(sum);
}

} // namespace

std::optional<QList<QPointF>> allCanvasPoints(const Viewport* viewport, const QList<std::array<double, 3>>& points)
{
    QList<QPointF> canvas;
    for (const auto& world : points) {
        const auto c = viewport->worldToCanvas(world);
        // One point that fails voids the whole list, so a returned list matches the input index by
        // index.
        if (!c || !std::isfinite(c->x()) || !std::isfinite(c->y()))
            return std::nullopt;
        canvas.append(*c);
    }
    return canvas;
}

QPointF RoiCanvasFrame::project(const Vec3& world) const
{
    const Vec3 d = minus(world, origin);
    // Dividing by the squared length turns a world offset into pixels: with right = (0.5, 0, 0)
    // and d = (2, 0, 0) the result is 1 / 0.25 = 4 pixels. Solving each axis alone needs right and
    // down to be perpendicular, and an offset along the normal is ignored.
    return {anchor.x() + dot(d, right) / dot(right, right), anchor.y() + dot(d, down) / dot(down, down)};
}

bool RoiCanvasFrame::withinSlice(const Vec3& world) const
{
    // The normal has unit length, so the product is a distance. The limit itself counts as inside
    // on both sides of the plane.
    return std::abs(dot(minus(world, origin), normal)) <= halfSlice;
}

std::optional<RoiCanvasFrame> roiCanvasFrame(const Viewport* viewport, const render::core::IImageData& image,
                                             const QPointF& anchor)
{
    if (!viewport)
        return std::nullopt;
    const auto origin = viewport->canvasToWorld(anchor);
    // The world steps for one canvas pixel across and one down define the plane.
    const auto alongX = viewport->canvasToWorld(anchor + QPointF(1.0, 0.0));
    const auto alongY = viewport->canvasToWorld(anchor + QPointF(0.0, 1.0));
    if (!origin || !alongX || !alongY || !finite(*origin) || !finite(*alongX) || !finite(*alongY))
        return std::nullopt;
    RoiCanvasFrame frame;
    frame.anchor = anchor;
    frame.origin = *origin;
    frame.right = minus(*alongX, *origin);
    frame.down = minus(*alongY, *origin);
    const Vec3 normal = cross(frame.right, frame.down);
    const double length = std::sqrt(dot(normal, normal));
    // The comparisons are negated so that a NaN is refused too. They also guarantee the nonzero
    // lengths that project() divides by.
    if (!(length > 1e-12) || !(dot(frame.right, frame.right) > 0.0) || !(dot(frame.down, frame.down) > 0.0))
        return std::nullopt;
    frame.normal = {normal[0] / length, normal[1] / length, normal[2] / length};
    // The lower limit keeps the slab from having no thickness. A spacing of 5 gives 2.5 on either
    // side of the plane.
    frame.halfSlice = std::max(sliceSpacingAlong(image, frame.normal), 1e-6) * 0.5;
    return frame;
}

utilities::RoiPixelStats roiCanvasRegionStats(const Viewport* viewport, const render::core::IImageData& image,
                                              const QRectF& canvasBox,
                                              const std::function<bool(const QPointF&)>& insideCanvas,
                                              bool pointAsCentreVoxel)
{
    if (!viewport || !image.worldToIndex || !image.indexToWorld)
        return {};
    // Normalized, because the shape may hand over a box with negative width or height.
    const QRectF box = canvasBox.normalized();
    const auto frame = roiCanvasFrame(viewport, image, box.center());
    if (!frame)
        return {};
    constexpr double degenerate = 0.01;
    // A shape shrunk to a point takes the single voxel nearest to it; an index of 12.4 rounds to
    // 12. Low and high bound are that same voxel, so no inside test is passed.
    if (pointAsCentreVoxel && box.width() < degenerate && box.height() < degenerate) {
        const auto index = image.worldToIndex(frame->origin);
        if (!index)
            return {};
        const Vec3 nearest{std::round((*index)[0]), std::round((*index)[1]), std::round((*index)[2])};
        return utilities::calculateRoiPixelStats(image, utilities::makeClampedBounds(image, nearest, nearest),
                                                 nullptr);
    }
    // The index box that holds the canvas box and half a slice either side of the plane, one
    // voxel wider on every side so rounding cannot cut off a voxel the predicate would take.
    Vec3 low{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
             std::numeric_limits<double>::infinity()};
    // Starts at minus infinity, so the first corner sets both limits.
    Vec3 high{-low[0], -low[1], -low[2]};
    for (const QPointF& corner : {box.topLeft(), box.topRight(), box.bottomLeft(), box.bottomRight()}) {
        const auto world = viewport->canvasToWorld(corner);
        if (!world)
            return {};
        // Each corner is pushed to both faces of the slab, eight points in all. In an oblique view
        // the plane's corners alone would miss voxels that lie off the plane but within half a
        // slice.
        for (const double side : {-1.0, 1.0}) {
            Vec3 shifted = *world;
            for (int axis = 0; axis < 3; ++axis)
                shifted[axis] += side * frame->halfSlice * frame->normal[axis];
            const auto index = image.worldToIndex(shifted);
            if (!index || !finite(*index))
                return {};
            for (int axis = 0; axis < 3; ++axis) {
                low[axis] = std::min(low[axis], (*index)[axis] - 1.0);
                high[axis] = std::max(high[axis], (*index)[axis] + 1.0);
            }
        }
    }
    const auto bounds = utilities::makeClampedBounds(image, low, high);
    if (!bounds.valid)
        return {};
    const RoiCanvasFrame plane = *frame;
    const auto toWorld = image.indexToWorld;
    auto isInside = [plane, toWorld, insideCanvas](const Vec3& index) {
        const auto world = toWorld(index);
        // The world point must exist before it is read; the slice test then drops voxels off the
        // plane before the shape is asked.
        return world && plane.withinSlice(*world) && insideCanvas(plane.project(*world));
    };
    return utilities::calculateRoiPixelStats(image, bounds, isInside);
}

QVariant emphasisedLineWidth(const QVariant& lineWidth)
{
    bool ok = false;
    const double value = lineWidth.toDouble(&ok);
    // A width of 1.5 becomes 2.5; a value that is not a number gives 2.0.
    return ok ? value + 1.0 : 2.0;
}

void appendRoiStatisticsLines(QList<QString>& lines, const QVariantMap& stats)
{
    // The mean marks that voxel statistics were stored; without it only the shape's own lines
    // remain.
    if (!stats.contains(QStringLiteral("mean")))
        return;
    const QString unit = stats.value(QStringLiteral("modalityUnit")).toString();
    auto line = [&](const QString& format, const char* key) {
        const double value = stats.value(QString::fromLatin1(key)).toDouble();
        // A mean of 41.256 with unit HU reads "Mean: 41.26 HU". A missing key would read as 0.00,
        // since an empty QVariant converts to zero.
        lines.append(format.arg(std::isnan(value) ? QStringLiteral("NaN") : QString::number(value, 'f', 2), unit));
    };
    line(QStringLiteral("Mean: %1 %2"), "mean");
    line(QStringLiteral("Max: %1 %2"), "max");
    line(QStringLiteral("Min: %1 %2"), "min");
    line(QStringLiteral("Std Dev: %1 %2"), "stdDev");
}

std::optional<RoiTextInputs> roiTextInputs(const stateManagement::Annotation* annotation, const Viewport* viewport)
{
    if (!annotation || !viewport || annotation->handlePoints.size() < 4)
        return std::nullopt;
    std::optional<render::core::IImageData> image = viewport->getImageData();
    if (!image || !image->worldToIndex || !image->indexToWorld)
        return std::nullopt;
    // Only the first four handle points matter here; later ones are ignored.
    std::optional<QList<QPointF>> canvas = allCanvasPoints(viewport, annotation->handlePoints.mid(0, 4));
    if (!canvas)
        return std::nullopt;
    return RoiTextInputs{std::move(*image), std::move(*canvas)};
}

QList<QString> keepRegionStats(stateManagement::Annotation& annotation, const Viewport* viewport,
                               const render::core::IImageData& image, QVariantMap stats,
                               const std::optional<RoiCanvasRegion>& region, QList<QString> shapeLines)
{
    const QString id = viewport ? viewport->getViewReferenceId() : QString();
    // Results are cached per view, so without an id nothing is stored, the annotation stays as it
    // was and no text is returned.
    if (id.isEmpty())
        return {};
    if (region) {
        const auto pixelStats =
            roiCanvasRegionStats(viewport, image, region->box, region->inside, region->pointAsCentreVoxel);
        // Without valid voxel statistics the shape's own values, such as the area, are still
        // cached and shown.
        if (pixelStats.valid)
            utilities::insertRoiPixelStats(stats, pixelStats);
    }
    annotation.cachedStats.insert(id, stats);
    annotation.invalidated = false;
    appendRoiStatisticsLines(shapeLines, stats);
    return shapeLines;
}

} // namespace render::tools
