/*
 * Draws, hit-tests, edits and measures a circle kept as two world points, its centre and one point
 * on its outline. No radius is stored as geometry: the hit tests, the drawing and the pixel region
 * each derive one from those points in canvas pixels, while the reported radius is measured in
 * index space with the image's calibration. The two hit tests divide the disc between them, the
 * outline band resizing the circle and the interior beyond that band counting as the tool itself.
 * On a render pass the text step measures first and then hands its figures, with a canvas region
 * for the pixel statistics, to keepRegionStats.
 */
#include "render/tools/circle_roi_tool.h"

#include "render/core/rendering_engine.h"
#include "render/core/viewport.h"
#include "render/tools/drawing/draw_circle.h"
#include "render/tools/roi_region.h"

#include <QVariantMap>

#include <cmath>
#include <numbers>

namespace render::tools {

namespace {

double canvasDistance(const QPointF& a, const QPointF& b) { return std::hypot(a.x() - b.x(), a.y() - b.y()); }

QVariantMap shapeItem(const QString& name, double value, const QString& unit, const QString& type)
{
    QVariantMap item;
    item.insert(QStringLiteral("value"), value);
    item.insert(QStringLiteral("name"), name);
    item.insert(QStringLiteral("unit"), unit);
    item.insert(QStringLiteral("type"), type);
    return item;
}

} // namespace

CircleROITool::CircleROITool(ToolProps props)
    : AnnotationTool(std::move(props))
{
}

bool CircleROITool::isPointNearShape(const QList<QPointF>& canvasPoints, const QPointF& point, double proximity) const
{
    if (canvasPoints.size() < 2)
        return false;
    const double r = canvasDistance(canvasPoints.at(0), canvasPoints.at(1));
    // Measures the distance to the outline, not to the disc. With a radius of 50 and a proximity
    // of 6, a pointer 45 from the centre is 5 off and hits, while the centre itself is 50 off and
    // misses.
    return std::abs(canvasDistance(point, canvasPoints.at(0)) - r) <= proximity;
}

bool CircleROITool::isPointNearTool(const ToolEvent& event, const std::shared_ptr<Annotation>& annotation,
                                    double proximity) const
{
    const Viewport* viewport = RenderingEngine::instance()->getViewport(event.viewportId);
    if (!viewport || !annotation)
        return false;
    const auto canvasPoints = canvasCoordinatesForAnnotation(viewport, annotation, 2);
    if (!canvasPoints || canvasPoints->size() < 2)
        return false;
    const double r = canvasDistance(canvasPoints->at(0), canvasPoints->at(1));
    const double d = canvasDistance(event.currentPoints.canvas, canvasPoints->at(0));
    // Accepts the interior without the band along the outline, which getHandleNearImagePoint
    // answers for. With a radius of 50 and a proximity of 6, a distance of 30 hits, while 46 and
    // 60 do not. A circle whose radius is no larger than the proximity therefore has no interior
    // hit.
    return d < r && std::abs(d - r) > proximity;
}

std::optional<int> CircleROITool::getHandleNearImagePoint(const ToolEvent& event,
                                                          const std::shared_ptr<Annotation>& annotation,
                                                          double proximity) const
{
    if (!annotation)
        return std::nullopt;
    const Viewport* viewport = RenderingEngine::instance()->getViewport(event.viewportId);
    if (!viewport)
        return std::nullopt;
    // The text box is tested before the outline, so it wins where the two overlap. Its result of
    // -1 cannot be mistaken for a handle index.
    if (isPointInsideTextBox(viewport, annotation, event.currentPoints.canvas)) {
        annotation->activeHandleIndex.reset();
        return -1;
    }
    annotation->activeHandleIndex.reset();
    const auto canvasPoints = canvasCoordinatesForAnnotation(viewport, annotation, 2);
    if (!canvasPoints || canvasPoints->size() < 2)
        return std::nullopt;
    // The whole outline stands for handle 1, so the circle can be resized from any point on it,
    // even far from where the stored point lies. Handle 0 is never reported here.
    if (isPointNearShape(*canvasPoints, event.currentPoints.canvas, proximity))
        return 1;
    return std::nullopt;
}

QList<std::array<double, 3>> CircleROITool::initialPoints(const ToolEvent& event) const
{
    return twoPointsAtPointer(event);
}

void CircleROITool::updateHandleDrag(const ToolEvent& event, std::shared_ptr<Annotation> annotation, int handleIndex)
{
    if (!annotation || !event.currentPoints.world || annotation->handlePoints.size() < 2)
        return;
    if (handleIndex == 0) {
        if (!event.deltaPoints.world)
            return;
        const auto& delta = *event.deltaPoints.world;
        // Both points take the same world delta, so the radius is unchanged by a move.
        for (auto& point : annotation->handlePoints)
            point = {point[0] + delta[0], point[1] + delta[1], point[2] + delta[2]};
    } else if (handleIndex == 1) {
        // The centre stays put and the outline point jumps to the pointer, so the new radius is
        // the pointer's distance from the centre.
        annotation->handlePoints[1] = *event.currentPoints.world;
    }
}

void CircleROITool::renderShape(Viewport* viewport, const QString&, const std::shared_ptr<Annotation>& annotation,
                                const QList<QPointF>& canvasPoints, const QVariant& color, const QVariant& lineWidth,
                                const QVariant& lineDash, const QVariant&)
{
    if (canvasPoints.size() < 2)
        return;
    const double radius = canvasDistance(canvasPoints.at(0), canvasPoints.at(1));
    const auto& data = editData();
    // The outline is emphasised when a handle is active or when handle 1 of an existing circle is
    // being dragged. The isNewAnnotation test keeps that second condition from applying during the
    // first draw.
    const bool emphasised = annotation->activeHandleIndex.has_value() ||
                            (data && data->annotation == annotation && data->editedHandleIndex &&
                             *data->editedHandleIndex == 1 && !data->isNewAnnotation);
    const QVariant width = emphasised ? emphasisedLineWidth(lineWidth) : lineWidth;
    drawing::DrawPolylineOptions options{color, width, width, 1.0, false, lineDash};
    drawing::drawCircle(viewport, annotation->annotationUID, QStringLiteral("0"), canvasPoints.at(0), radius, options,
                        QStringLiteral("%1-circle").arg(annotation->annotationUID));
}

QList<QString> CircleROITool::textLines(const std::shared_ptr<Annotation>& annotation, Viewport* viewport) const
{
    if (!annotation || !viewport || annotation->handlePoints.size() < 2)
        return {};
    const auto image = viewport->getImageData();
    if (!image || !image->worldToIndex)
        return {};
    QList<std::array<double, 3>> indexPoints;
    for (const auto& world : annotation->handlePoints) {
        const auto index = image->worldToIndex(world);
        // One point that cannot be converted ends the measurement before keepRegionStats is
        // reached, so no text is returned and nothing is handed over on this pass.
        if (!index)
            return {};
        indexPoints.append(*index);
    }
    const auto scale = utilities::getCalibratedLengthUnitsAndScale(*image, indexPoints);
    const double r = calculateLengthInIndex(scale, indexPoints);
    if (std::isnan(r))
        return {};
    const double pi = std::numbers::pi;
    // A radius of 10 mm gives an area of about 314.16 and a circumference of about 62.83, the area
    // unit being formed as "mm2".
    const double area = pi * r * r;
    const double circumference = 2.0 * pi * r;
    const QString areaUnit = scale.units + QStringLiteral("2");
    QVariantMap stats;
    stats.insert(QStringLiteral("radius"), r);
    stats.insert(QStringLiteral("radiusUnit"), scale.units);
    stats.insert(QStringLiteral("area"), area);
    stats.insert(QStringLiteral("isEmptyArea"), r == 0.0);
    stats.insert(QStringLiteral("areaUnit"), areaUnit);
    stats.insert(QStringLiteral("perimeter"), circumference);
    stats.insert(QStringLiteral("statsArray"),
                 QList<QVariant>{shapeItem(QStringLiteral("area"), area, areaUnit, QStringLiteral("Area")),
                                 shapeItem(QStringLiteral("radius"), r, scale.units, QStringLiteral("Linear")),
                                 shapeItem(QStringLiteral("circumference"), circumference, scale.units,
                                           QStringLiteral("Linear"))});

    // Stays empty when either point has no canvas position. The radius and area are still passed
    // on, as they do not depend on the projection.
    std::optional<RoiCanvasRegion> region;
    const auto centre = viewport->worldToCanvas(annotation->handlePoints.at(0));
    const auto edge = viewport->worldToCanvas(annotation->handlePoints.at(1));
    if (centre && edge) {
        // This radius is in canvas pixels and changes with zoom, unlike r, so the two must not be
        // interchanged.
        const double rc = canvasDistance(*centre, *edge);
        const QPointF c = *centre;
        // The rectangle bounds the circle and the predicate picks the points within it, the
        // outline included. A centre of (100, 80) and a radius of 20 give a 40 by 40 square
        // starting at (80, 60). The lambda captures by value because it is handed on beyond this
        // block.
        region = RoiCanvasRegion{QRectF(c.x() - rc, c.y() - rc, 2.0 * rc, 2.0 * rc),
                                 [c, rc](const QPointF& p) {
                                     const double dx = p.x() - c.x();
                                     const double dy = p.y() - c.y();
                                     return dx * dx + dy * dy <= rc * rc;
                                 },
                                 true};
    }
    return keepRegionStats(*annotation, viewport, *image, stats, region,
                           {QStringLiteral("Radius: %1 %2").arg(roundNumber(r, 2), scale.units),
                            QStringLiteral("Area: %1 %2").arg(roundNumber(area, 2), areaUnit)});
}

} // namespace render::tools
