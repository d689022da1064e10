#pragma once

#include "render/core/image_data.h"
#include "render/tools/utilities/roi_stats.h"

#include <QList>
#include <QPointF>
#include <QRectF>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <array>
#include <functional>
#include <optional>

class Viewport;

namespace render::tools::stateManagement {
struct Annotation;
}

namespace render::tools {

// The plane a region is drawn in, measured in canvas pixels. Voxels are tested where they
// project into this plane rather than against a box aligned to the world axes, so a circle
// drawn on an oblique image or a rotated MPR plane covers the voxels under its outline.
struct RoiCanvasFrame {
    QPointF anchor;                   // canvas point whose world position is origin
    std::array<double, 3> origin{};   // world
    std::array<double, 3> right{};    // world step of one canvas pixel along x
    std::array<double, 3> down{};     // world step of one canvas pixel along y
    std::array<double, 3> normal{};   // unit normal of the view plane
    double halfSlice = 0.0;           // voxels farther than this from the plane are off it

    // Canvas position of the world point projected along the normal into the plane.
    QPointF project(const std::array<double, 3>& world) const;
    bool withinSlice(const std::array<double, 3>& world) const;
};

// Empty when the viewport cannot map the canvas near anchor to world points.
std::optional<RoiCanvasFrame> roiCanvasFrame(const Viewport* viewport, const render::core::IImageData& image,
                                             const QPointF& anchor);

// Statistics over the voxels within half a slice of the plane whose projection passes
// insideCanvas, searched in the index box that covers the canvas box. With pointAsCentreVoxel
// a box smaller than a hundredth of a canvas pixel on both sides stands for its centre: the
// single voxel nearest to it counts. Invalid when no voxel counted.
utilities::RoiPixelStats roiCanvasRegionStats(const Viewport* viewport, const render::core::IImageData& image,
                                              const QRectF& canvasBox,
                                              const std::function<bool(const QPointF&)>& insideCanvas,
                                              bool pointAsCentreVoxel);

// One more than a numeric line width, else 2: the outline of a region whose handle is held.
QVariant emphasisedLineWidth(const QVariant& lineWidth);

// The canvas positions of world points; none when any point does not project to a finite one.
std::optional<QList<QPointF>> allCanvasPoints(const Viewport* viewport, const QList<std::array<double, 3>>& points);

// The four statistics lines under the shape lines, when the map holds statistics.
void appendRoiStatisticsLines(QList<QString>& lines, const QVariantMap& stats);

// What a four-handle region's text is worked out from: the viewport's image, which maps index and
// world both ways, and the canvas points of the first four handles. Empty when any is missing.
struct RoiTextInputs {
    render::core::IImageData image;
    QList<QPointF> canvas;
};
std::optional<RoiTextInputs> roiTextInputs(const stateManagement::Annotation* annotation, const Viewport* viewport);

// The canvas region whose voxels a region's statistics count (see roiCanvasRegionStats).
struct RoiCanvasRegion {
    QRectF box;
    std::function<bool(const QPointF&)> inside;
    bool pointAsCentreVoxel = false;
};

// The end of a region's text: the voxel statistics of `region` (when given and any voxel counts)
// join the shape's `stats`, which the annotation keeps under the viewport's view reference as
// up to date; `shapeLines` come back followed by the statistics lines. Empty, keeping nothing,
// when the viewport has no view reference.
QList<QString> keepRegionStats(stateManagement::Annotation& annotation, const Viewport* viewport,
                               const render::core::IImageData& image, QVariantMap stats,
                               const std::optional<RoiCanvasRegion>& region, QList<QString> shapeLines);

} // namespace render::tools
