/*
 * Implements a rectangle annotation whose four world corners are kept square to the canvas while
 * one is dragged. Hit tests, collapse test and statistics project those corners to the canvas
 * first, and CanvasRectangle answers for the interior in both the hit test and the statistics. A
 * new rectangle starts as four equal points and opens through updateHandleDrag. textLines measures
 * the sides, then hands area and region to keepRegionStats, which caches the values and completes
 * the text.
 */
#include "render/tools/rectangle_roi_tool.h"

#include "render/core/rendering_engine.h"
#include "render/core/viewport.h"
#include "render/tools/drawing/draw_rect.h"
#include "render/tools/roi_region.h"

#include <QVariantMap>

#include <algorithm>
#include <cmath>

namespace render::tools {

namespace {

// The rectangle as its corners lie on the canvas: corner 0 and its sides to corners 1 and 2. Read
// from the corners themselves, so a view turned by any angle since they were written still
// covers what the outline shows.
struct CanvasRectangle {
    // Corner 3 is not read; it follows as origin + side1 + side2.
    QPointF origin;
    QPointF side1; // corner 1 - corner 0
    QPointF side2; // corner 2 - corner 0

    explicit CanvasRectangle(const QList<QPointF>& points)
        : origin(points.at(0))
        , side1(points.at(1) - points.at(0))
        , side2(points.at(2) - points.at(0))
    {
    }
    double det() const { return side1.x() * side2.y() - side1.y() * side2.x(); }
    // The determinant is zero when a side has no length or both are parallel. contains() divides
    // by it and so must test this first.
    bool flat() const { return std::abs(det()) <= 1e-9; }
    // Closed: the sides themselves are inside.
    bool contains(const QPointF& p) const
    {
        if (flat())
            return false;
        const QPointF d = p - origin;
        // Solves d = s * side1 + t * side2. With sides (10, 0) and (0, 4) and d = (5, 1), the
        // determinant is 40, s = 20 / 40 = 0.5 and t = 10 / 40 = 0.25, so the point is inside.
        const double s = (d.x() * side2.y() - d.y() * side2.x()) / det();
        const double t = (side1.x() * d.y() - side1.y() * d.x()) / det();
        return s >= 0.0 && s <= 1.0 && t >= 0.0 && t <= 1.0;
    }
    QRectF bounds() const
    {
        const QPointF far = origin + side1 + side2;
        const QPointF corners[] = {origin, origin + side1, origin + side2, far};
        // In a turned view any corner can be the extreme one. Origin (10, 10) with sides (-4, 2)
        // and (1, 3) gives corners (10, 10), (6, 12), (11, 13) and (7, 15), hence x from 6 to 11
        // and y from 10 to 15.
        double left = origin.x(), right = origin.x(), top = origin.y(), bottom = origin.y();
        for (const QPointF& c : corners) {
            left = std::min(left, c.x());
            right = std::max(right, c.x());
            top = std::min(top, c.y());
            bottom = std::max(bottom, c.y());
        }
        return QRectF(QPointF(left, top), QPointF(right, bottom));
    }
};

} // namespace

RectangleROITool::RectangleROITool(ToolProps props)
    : AnnotationTool(std::move(props))
{
}

bool RectangleROITool::isPointNearShape(const QList<QPointF>& canvasPoints, const QPointF& point,
                                        double proximity) const
{
    if (canvasPoints.size() < 4)
        return false;
    // Walks the outline; the pairs 0-3 and 1-2 are diagonals and must not be hit.
    constexpr int sides[4][2] = {{0, 1}, {1, 3}, {3, 2}, {2, 0}};
    for (const auto& side : sides) {
        if (distanceToSegment(point, canvasPoints.at(side[0]), canvasPoints.at(side[1])) <= proximity)
            return true;
    }
    return false;
}

bool RectangleROITool::isPointNearTool(const ToolEvent& event, const std::shared_ptr<Annotation>& annotation,
                                       double proximity) const
{
    const Viewport* viewport = RenderingEngine::instance()->getViewport(event.viewportId);
    if (!viewport || !annotation)
        return false;
    const auto canvasPoints = canvasCoordinatesForAnnotation(viewport, annotation, 4);
    if (!canvasPoints || canvasPoints->size() < 4)
        return false;
    if (isPointNearShape(*canvasPoints, event.currentPoints.canvas, proximity))
        return true;
    // The whole interior counts as near, however far the outline is, so a press inside also picks
    // the rectangle.
    return CanvasRectangle(*canvasPoints).contains(event.currentPoints.canvas);
}

bool RectangleROITool::isCollapsedOnCanvas(const QList<QPointF>& canvasPoints) const
{
    // Handle 0 is one corner; 1 and 2 share its row and its column.
    if (canvasPoints.size() < 4)
        return false;
    const QPointF across = canvasPoints.at(1) - canvasPoints.at(0);
    const QPointF down = canvasPoints.at(2) - canvasPoints.at(0);
    // One short side is enough: a long rectangle whose height is within the slack is collapsed.
    return withinSlack(std::hypot(across.x(), across.y())) || withinSlack(std::hypot(down.x(), down.y()));
}

QList<std::array<double, 3>> RectangleROITool::initialPoints(const ToolEvent& event) const
{
    if (!event.currentPoints.world)
        return {};
    const auto p = *event.currentPoints.world;
    // All four corners start on the pressed point; dragging handle 3 then opens the rectangle away
    // from corner 0.
    return {p, p, p, p};
}

void RectangleROITool::updateHandleDrag(const ToolEvent& event, std::shared_ptr<Annotation> annotation,
                                        int handleIndex)
{
    if (!annotation || !event.currentPoints.world)
        return;
    const Viewport* viewport = RenderingEngine::instance()->getViewport(event.viewportId);
    if (!viewport || annotation->handlePoints.size() < 4 || handleIndex < 0 ||
        handleIndex >= annotation->handlePoints.size())
        return;
    auto& points = annotation->handlePoints;
    // Written before the projection below, so c already holds the dragged corner's new place.
    points[handleIndex] = *event.currentPoints.world;
    QList<QPointF> c;
    for (int i = 0; i < 4; ++i) {
        const auto canvas = viewport->worldToCanvas(points.at(i));
        if (!canvas)
            return;
        c.append(*canvas);
    }
    // The corner opposite the dragged one stays, and the other two are rebuilt from this diagonal.
    // With corner 0 at (10, 10) and corner 3 dragged to (50, 30), corner 1 becomes (50, 10) and
    // corner 2 becomes (10, 30).
    if (handleIndex == 0 || handleIndex == 3) {
        const auto one = viewport->canvasToWorld(QPointF(c[3].x(), c[0].y()));
        const auto two = viewport->canvasToWorld(QPointF(c[0].x(), c[3].y()));
        // Both neighbours are replaced or neither is.
        if (one && two) {
            points[1] = *one;
            points[2] = *two;
        }
    } else {
        // The same for the other diagonal: corner 1 at (50, 10) and corner 2 at (10, 30) give
        // corner 0 at (10, 10) and corner 3 at (50, 30).
        const auto zero = viewport->canvasToWorld(QPointF(c[2].x(), c[1].y()));
        const auto three = viewport->canvasToWorld(QPointF(c[1].x(), c[2].y()));
        if (zero && three) {
            points[0] = *zero;
            points[3] = *three;
        }
    }
}

void RectangleROITool::renderShape(Viewport* viewport, const QString&, const std::shared_ptr<Annotation>& annotation,
                                   const QList<QPointF>& canvasPoints, const QVariant& color,
                                   const QVariant& lineWidth, const QVariant& lineDash, const QVariant&)
{
    drawing::DrawPolylineOptions options{color, lineWidth, lineWidth, 1.0, false, lineDash};
    drawing::drawRect(viewport, annotation->annotationUID, QStringLiteral("0"), canvasPoints, options,
                      QStringLiteral("%1-rect").arg(annotation->annotationUID));
}

QList<QString> RectangleROITool::textLines(const std::shared_ptr<Annotation>& annotation, Viewport* viewport) const
{
    const std::optional<RoiTextInputs> inputs = roiTextInputs(annotation.get(), viewport);
    if (!inputs)
        return {};
    const render::core::IImageData& image = inputs->image;
    QList<std::array<double, 3>> indexCorners;
    for (const auto& world : annotation->handlePoints.mid(0, 4)) {
        const auto index = image.worldToIndex(world);
        // One corner without an index leaves no text at all, as the lengths need all of them.
        if (!index)
            return {};
        indexCorners.append(*index);
    }
    const auto scale = utilities::getCalibratedLengthUnitsAndScale(image, indexCorners);
    // The sides from corner 0 to its two neighbours, measured between the stored world corners.
    const double width = calculateLengthInIndex(scale, {indexCorners.at(0), indexCorners.at(1)});
    const double height = calculateLengthInIndex(scale, {indexCorners.at(0), indexCorners.at(2)});
    if (std::isnan(width) || std::isnan(height))
        return {};
    const double area = std::abs(width * height);
    // A length unit of mm gives mm2.
    const QString areaUnit = scale.units + QStringLiteral("2");
    QVariantMap stats;
    stats.insert(QStringLiteral("area"), area);
    stats.insert(QStringLiteral("areaUnit"), areaUnit);
    // A rectangle with no extent holds no voxel centre, unlike a circle of radius 0.
    std::optional<RoiCanvasRegion> region;
    const CanvasRectangle rectangle(inputs->canvas);
    // A flat rectangle leaves the region empty: the area line still appears, but no voxel
    // statistics are computed.
    if (!rectangle.flat())
        region = RoiCanvasRegion{rectangle.bounds(), [rectangle](const QPointF& p) { return rectangle.contains(p); },
                                 false};
    return keepRegionStats(*annotation, viewport, image, stats, region,
                           {QStringLiteral("Area: %1 %2").arg(roundNumber(area, 2), areaUnit)});
}

} // namespace render::tools
