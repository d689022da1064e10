#include "render/tools/rectangle_roi_tool.h"

#include "render/core/rendering_engine.h"
#include "render/core/viewport.h"
#include "render/tools/drawing/draw_rect.h"
#include "render/tools/roi_region.h"

#include <QVariantMap>

#include <cmath>

namespace render::tools {

namespace {

QRectF canvasBox(const QList<QPointF>& points)
{
    const QPointF& a = points.at(0);
    const QPointF& b = points.at(3);
    return QRectF(QPointF(std::min(a.x(), b.x()), std::min(a.y(), b.y())),
                  QPointF(std::max(a.x(), b.x()), std::max(a.y(), b.y())));
}

bool inClosedBox(const QRectF& box, const QPointF& p)
{
    return p.x() >= box.left() && p.x() <= box.right() && p.y() >= box.top() && p.y() <= box.bottom();
}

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
    return inClosedBox(canvasBox(*canvasPoints), event.currentPoints.canvas);
}

QList<std::array<double, 3>> RectangleROITool::initialPoints(const ToolEvent& event) const
{
    if (!event.currentPoints.world)
        return {};
    const auto p = *event.currentPoints.world;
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
    points[handleIndex] = *event.currentPoints.world;
    QList<QPointF> c;
    for (int i = 0; i < 4; ++i) {
        const auto canvas = viewport->worldToCanvas(points.at(i));
        if (!canvas)
            return;
        c.append(*canvas);
    }
    if (handleIndex == 0 || handleIndex == 3) {
        const auto one = viewport->canvasToWorld(QPointF(c[3].x(), c[0].y()));
        const auto two = viewport->canvasToWorld(QPointF(c[0].x(), c[3].y()));
        if (one && two) {
            points[1] = *one;
            points[2] = *two;
        }
    } else {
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
    const QList<QPointF>& canvas = inputs->canvas;
    const QRectF box = canvasBox(canvas);
    // Corners in the order bottom-left, bottom-right, top-left, top-right.
    QList<std::array<double, 3>> indexCorners;
    for (const QPointF& corner : {box.bottomLeft(), box.bottomRight(), box.topLeft(), box.topRight()}) {
        const auto world = viewport->canvasToWorld(corner);
        if (!world)
            return {};
        const auto index = image.worldToIndex(*world);
        if (!index)
            return {};
        indexCorners.append(*index);
    }
    const auto scale = utilities::getCalibratedLengthUnitsAndScale(image, indexCorners);
    const double width = calculateLengthInIndex(scale, {indexCorners.at(0), indexCorners.at(1)});
    const double height = calculateLengthInIndex(scale, {indexCorners.at(0), indexCorners.at(2)});
    if (std::isnan(width) || std::isnan(height))
        return {};
    const double area = std::abs(width * height);
    const QString areaUnit = scale.units + QStringLiteral("2");
    QVariantMap stats;
    stats.insert(QStringLiteral("area"), area);
    stats.insert(QStringLiteral("areaUnit"), areaUnit);
    // A rectangle with no extent holds no voxel centre, unlike a circle of radius 0.
    std::optional<RoiCanvasRegion> region;
    if (box.width() > 0.0 || box.height() > 0.0)
        region = RoiCanvasRegion{box, [box](const QPointF& p) { return inClosedBox(box, p); }, false};
    return keepRegionStats(*annotation, viewport, image, stats, region,
                           {QStringLiteral("Area: %1 %2").arg(roundNumber(area, 2), areaUnit)});
}

} // namespace render::tools
