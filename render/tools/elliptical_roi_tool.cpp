#include "render/tools/elliptical_roi_tool.h"

#include "render/core/rendering_engine.h"
#include "render/core/viewport.h"
#include "render/tools/drawing/draw_ellipse.h"
#include "render/tools/roi_region.h"

#include <QVariantMap>

#include <cmath>
#include <numbers>

namespace render::tools {

namespace {

struct EllipseHit {
    bool near = false;
    bool inside = false;
    int index = -1;
};

struct CanvasEllipse {
    QPointF centre;
    double a = 0.0; // horizontal semi-axis
    double b = 0.0; // vertical semi-axis
};

// From four coordinates of the handles only, as the drawing reads them.
CanvasEllipse canvasEllipse(const QList<QPointF>& points)
{
    return {QPointF((points.at(2).x() + points.at(3).x()) * 0.5, (points.at(0).y() + points.at(1).y()) * 0.5),
            std::abs(points.at(3).x() - points.at(2).x()) * 0.5, std::abs(points.at(1).y() - points.at(0).y()) * 0.5};
}

EllipseHit hitTestEllipse(const QList<QPointF>& points, const QPointF& point, double proximity)
{
    if (points.size() < 4)
        return {};
    const CanvasEllipse e = canvasEllipse(points);
    if (e.a <= 0.0 || e.b <= 0.0)
        return {};
    const double dx = point.x() - e.centre.x();
    const double dy = point.y() - e.centre.y();
    const double u = dx / e.a;
    const double v = dy / e.b;
    EllipseHit hit;
    hit.inside = u * u + v * v < 1.0;
    const double ox = dx / (e.a + proximity);
    const double oy = dy / (e.b + proximity);
    const bool outer = ox * ox + oy * oy <= 1.0;
    const double ai = std::max(e.a - proximity, 0.0);
    const double bi = std::max(e.b - proximity, 0.0);
    if (ai > 0.0 && bi > 0.0) {
        const double ix = dx / ai;
        const double iy = dy / bi;
        hit.near = outer && ix * ix + iy * iy >= 1.0;
    } else {
        hit.near = outer;
    }
    if (!hit.near)
        return hit;
    if (std::abs(u) >= std::abs(v))
        hit.index = u < 0.0 ? 2 : 3;
    else
        hit.index = v < 0.0 ? 0 : 1;
    return hit;
}

} // namespace

EllipticalROITool::EllipticalROITool(ToolProps props)
    : AnnotationTool(std::move(props))
{
}

void EllipticalROITool::clearDragState()
{
    dragCentre.reset();
    handleStart.reset();
    axisWidth = 0.0;
    axisHeight = 0.0;
}

bool EllipticalROITool::isPointNearShape(const QList<QPointF>& canvasPoints, const QPointF& point,
                                         double proximity) const
{
    return hitTestEllipse(canvasPoints, point, proximity).near;
}

bool EllipticalROITool::isPointNearTool(const ToolEvent& event, const std::shared_ptr<Annotation>& annotation,
                                        double proximity) const
{
    const Viewport* viewport = RenderingEngine::instance()->getViewport(event.viewportId);
    if (!viewport || !annotation)
        return false;
    const auto canvasPoints = canvasCoordinatesForAnnotation(viewport, annotation, 4);
    if (!canvasPoints)
        return false;
    const EllipseHit hit = hitTestEllipse(*canvasPoints, event.currentPoints.canvas, proximity);
    return hit.inside && !hit.near;
}

std::optional<int> EllipticalROITool::getHandleNearImagePoint(const ToolEvent& event,
                                                              const std::shared_ptr<Annotation>& annotation,
                                                              double proximity) const
{
    if (!annotation)
        return std::nullopt;
    const Viewport* viewport = RenderingEngine::instance()->getViewport(event.viewportId);
    if (!viewport)
        return std::nullopt;
    annotation->activeHandleIndex.reset();
    if (isPointInsideTextBox(viewport, annotation, event.currentPoints.canvas))
        return -1;
    const auto canvasPoints = canvasCoordinatesForAnnotation(viewport, annotation, 4);
    if (!canvasPoints || canvasPoints->size() < 4)
        return std::nullopt;
    const EllipseHit hit = hitTestEllipse(*canvasPoints, event.currentPoints.canvas, proximity);
    if (!hit.near || hit.index < 0)
        return std::nullopt;
    return hit.index;
}

void EllipticalROITool::handleSelectedCallback(const ToolEvent& event, const std::shared_ptr<Annotation>& annotation,
                                               int handleIndex)
{
    clearDragState();
    const Viewport* viewport = RenderingEngine::instance()->getViewport(event.viewportId);
    if (annotation && handleIndex >= 0 && annotation->handlePoints.size() > 3 && viewport) {
        if (const auto c = allCanvasPoints(viewport, annotation->handlePoints.mid(0, 4))) {
            axisWidth = std::abs(c->at(2).x() - c->at(3).x());
            axisHeight = std::abs(c->at(0).y() - c->at(1).y());
            dragCentre = QPointF((c->at(3).x() + c->at(2).x()) * 0.5, (c->at(1).y() + c->at(0).y()) * 0.5);
            if (handleIndex <= 3)
                handleStart = c->at(handleIndex);
        }
    }
    AnnotationTool::handleSelectedCallback(event, annotation, handleIndex);
}

void EllipticalROITool::afterEndCallback(const ToolEvent&) { clearDragState(); }

QList<std::array<double, 3>> EllipticalROITool::initialPoints(const ToolEvent& event) const
{
    if (!event.currentPoints.world)
        return {};
    const auto p = *event.currentPoints.world;
    return {p, p, p, p};
}

void EllipticalROITool::updateHandleDrag(const ToolEvent& event, std::shared_ptr<Annotation> annotation,
                                         int handleIndex)
{
    if (!annotation || !event.currentPoints.world || annotation->handlePoints.size() < 4)
        return;
    const Viewport* viewport = RenderingEngine::instance()->getViewport(event.viewportId);
    if (!viewport)
        return;
    const QPointF p = event.currentPoints.canvas;
    double a = 0.0;
    double b = 0.0;
    const auto& data = editData();
    if (data && data->isNewAnnotation) {
        if (!dragCentre) {
            const auto press = viewport->worldToCanvas(annotation->handlePoints.at(0));
            if (!press)
                return;
            dragCentre = *press;
        }
        a = std::abs(p.x() - dragCentre->x());
        b = std::abs(p.y() - dragCentre->y());
    } else {
        if (!dragCentre || !handleStart)
            return;
        if (handleIndex == 0 || handleIndex == 1) {
            b = std::abs(p.y() - dragCentre->y());
            a = axisWidth * 0.5 + (p.x() - handleStart->x());
        } else if (handleIndex == 2 || handleIndex == 3) {
            a = std::abs(p.x() - dragCentre->x());
            b = axisHeight * 0.5 + (p.y() - handleStart->y());
        } else {
            return;
        }
    }
    const QPointF c = *dragCentre;
    QList<std::array<double, 3>> worlds;
    for (const QPointF& q : {QPointF(c.x(), c.y() - b), QPointF(c.x(), c.y() + b), QPointF(c.x() - a, c.y()),
                             QPointF(c.x() + a, c.y())}) {
        const auto world = viewport->canvasToWorld(q);
        if (!world)
            return;
        worlds.append(*world);
    }
    for (int i = 0; i < 4; ++i)
        annotation->handlePoints[i] = worlds.at(i);
}

void EllipticalROITool::renderShape(Viewport* viewport, const QString&, const std::shared_ptr<Annotation>& annotation,
                                    const QList<QPointF>& canvasPoints, const QVariant& color,
                                    const QVariant& lineWidth, const QVariant& lineDash, const QVariant&)
{
    const auto& data = editData();
    const bool emphasised = annotation->activeHandleIndex.has_value() ||
                            (data && data->annotation == annotation && data->editedHandleIndex &&
                             !data->isNewAnnotation);
    const QVariant width = emphasised ? emphasisedLineWidth(lineWidth) : lineWidth;
    drawing::DrawPolylineOptions options{color, width, width, 1.0, false, lineDash};
    drawing::drawEllipse(viewport, annotation->annotationUID, QStringLiteral("0"), canvasPoints, options,
                         QStringLiteral("%1-ellipse").arg(annotation->annotationUID));
}

QList<QString> EllipticalROITool::textLines(const std::shared_ptr<Annotation>& annotation, Viewport* viewport) const
{
    const std::optional<RoiTextInputs> inputs = roiTextInputs(annotation.get(), viewport);
    if (!inputs)
        return {};
    const render::core::IImageData& image = inputs->image;
    const QList<QPointF>& canvas = inputs->canvas;
    QList<std::array<double, 3>> indexPoints;
    for (const auto& world : annotation->handlePoints) {
        const auto index = image.worldToIndex(world);
        if (!index)
            return {};
        indexPoints.append(*index);
    }
    const auto scale = utilities::getCalibratedLengthUnitsAndScale(image, indexPoints);
    const CanvasEllipse e = canvasEllipse(canvas);
    // Both axes measured as lines in the image, through the same calibration as the circle and
    // rectangle: world extents are millimetres already where the image has pixel spacing.
    auto calibratedAcross = [&](const QPointF& from, const QPointF& to) -> std::optional<double> {
        const auto a = viewport->canvasToWorld(from);
        const auto b = viewport->canvasToWorld(to);
        if (!a || !b)
            return std::nullopt;
        const auto ia = image.worldToIndex(*a);
        const auto ib = image.worldToIndex(*b);
        if (!ia || !ib)
            return std::nullopt;
        return calculateLengthInIndex(scale, {*ia, *ib});
    };
    const auto along = calibratedAcross(QPointF(e.centre.x() - e.a, e.centre.y()), QPointF(e.centre.x() + e.a, e.centre.y()));
    const auto cross = calibratedAcross(QPointF(e.centre.x(), e.centre.y() - e.b), QPointF(e.centre.x(), e.centre.y() + e.b));
    if (!along || !cross || std::isnan(*along) || std::isnan(*cross))
        return {};
    const double area = std::numbers::pi * (*along / 2.0) * (*cross / 2.0);
    const QString areaUnit = scale.units + QStringLiteral("2");
    QVariantMap stats;
    stats.insert(QStringLiteral("area"), area);
    stats.insert(QStringLiteral("areaUnit"), areaUnit);
    const QPointF c = e.centre;
    const double a = e.a;
    const double b = e.b;
    const RoiCanvasRegion region{QRectF(c.x() - a, c.y() - b, 2.0 * a, 2.0 * b),
                                 [c, a, b](const QPointF& p) {
                                     if (a <= 0.0 || b <= 0.0)
                                         return false;
                                     const double u = (p.x() - c.x()) / a;
                                     const double v = (p.y() - c.y()) / b;
                                     return u * u + v * v <= 1.0;
                                 },
                                 true};
    return keepRegionStats(*annotation, viewport, image, stats, region,
                           {QStringLiteral("Area: %1 %2").arg(roundNumber(area, 2), areaUnit)});
}

} // namespace render::tools
