/*
 * Implements an ellipse annotation whose four handles are axis ends, 0 and 1 for one axis, 2 and 3
 * for the other. Hit tests and dragging work in canvas pixels, on axes that ellipseAxes rebuilds
 * from the handles, while the handles are stored as world points. Grabbing a handle records the
 * centre, axis lengths and directions; updateHandleDrag works from that record at every step of an
 * edit, and afterEndCallback clears it. The text lines measure the stored handles in image index
 * space, so the area doesn't depend on the view.
 */
#include "render/tools/elliptical_roi_tool.h"

#include "render/core/rendering_engine.h"
#include "render/core/viewport.h"
#include "render/tools/drawing/draw_ellipse.h"
#include "render/tools/drawing/ellipse_axes.h"
#include "render/tools/roi_region.h"

#include <QVariantMap>

#include <cmath>
#include <numbers>

namespace render::tools {

namespace {

// Result of one hit test. near and inside can both be true, since the band around the outline
// reaches inwards too; index stays -1 unless near is set.
struct EllipseHit {
    bool near = false;
    bool inside = false;
    int index = -1;
};

// Tests the point against a band around the outline, bounded by an ellipse grown and one shrunk by
// proximity. With a = 50, b = 30 and proximity 6 these are 56 by 36 and 44 by 24, so local point
// (47, 0) is near, inside, and belongs to handle 3.
EllipseHit hitTestEllipse(const QList<QPointF>& points, const QPointF& point, double proximity)
{
    const auto e = drawing::ellipseAxes(points);
    if (!e || e->flat())
        return {};
    // In the ellipse's own axes, so a turned or mirrored view hits what it draws.
    const QPointF d = e->local(point);
    // Offsets as fractions of the half axes, so the outline lies at u * u + v * v = 1; the flat()
    // test above keeps the divisors above 0.
    const double u = d.x() / e->a;
    const double v = d.y() / e->b;
    EllipseHit hit;
    hit.inside = u * u + v * v < 1.0;
    const double ox = d.x() / (e->a + proximity);
    const double oy = d.y() / (e->b + proximity);
    const bool outer = ox * ox + oy * oy <= 1.0;
    const double ai = std::max(e->a - proximity, 0.0);
    const double bi = std::max(e->b - proximity, 0.0);
    // An ellipse with a half axis no longer than proximity has no inner hole: everything within
    // the grown ellipse counts as near, and the division by 0 is avoided.
    if (ai > 0.0 && bi > 0.0) {
        const double ix = d.x() / ai;
        const double iy = d.y() / bi;
        hit.near = outer && ix * ix + iy * iy >= 1.0;
    } else {
        hit.near = outer;
    }
    if (!hit.near)
        return hit;
    // The nearest axis end: u runs from handle 2 towards 3, v from handle 0 towards 1.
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

// Returns the drag fields to their idle state; the two empty optionals make updateHandleDrag
// ignore edits of an existing ellipse.
void EllipticalROITool::clearDragState()
{
    dragCentre.reset();
    handleStart.reset();
    axisWidth = 0.0;
    axisHeight = 0.0;
    dragAcross = QPointF(1.0, 0.0);
    dragDown = QPointF(0.0, 1.0);
}

bool EllipticalROITool::isPointNearShape(const QList<QPointF>& canvasPoints, const QPointF& point,
                                         double proximity) const
{
    return hitTestEllipse(canvasPoints, point, proximity).near;
}

// Accepts just the interior beyond the outline band, so a point on the outline is left to
// isPointNearShape and getHandleNearImagePoint.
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

// Takes any point near the outline, not just one at an axis end, and answers with the handle that
// hitTestEllipse picks for it. The result is -1 for the text box and empty for no hit.
std::optional<int> EllipticalROITool::getHandleNearImagePoint(const ToolEvent& event,
                                                              const std::shared_ptr<Annotation>& annotation,
                                                              double proximity) const
{
    if (!annotation)
        return std::nullopt;
    const Viewport* viewport = RenderingEngine::instance()->getViewport(event.viewportId);
    if (!viewport)
        return std::nullopt;
    // Cleared before the tests, so a miss also leaves the annotation without an active handle.
    annotation->activeHandleIndex.reset();
    // The text box is tested first and wins where it overlaps the outline.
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
    // Cleared first so that nothing from an earlier grab remains if the conditions below fail, as
    // they do for the text box's -1.
    clearDragState();
    const Viewport* viewport = RenderingEngine::instance()->getViewport(event.viewportId);
    if (annotation && handleIndex >= 0 && annotation->handlePoints.size() > 3 && viewport) {
        const auto c = allCanvasPoints(viewport, annotation->handlePoints.mid(0, 4));
        if (const auto e = c ? drawing::ellipseAxes(*c) : std::nullopt) {
            axisWidth = 2.0 * e->a;
            axisHeight = 2.0 * e->b;
            dragCentre = e->centre;
            // The axes as they lie on this canvas now, square to each other.
            dragAcross = e->across;
            // The second direction is built at a right angle to the first, then flipped if needed
            // to point from handle 0 towards 1. With across (1, 0), square is (0, 1); a down of
            // (0, -1) gives a negative product, so dragDown becomes (0, -1).
            const QPointF square(-e->across.y(), e->across.x());
            dragDown = QPointF::dotProduct(square, e->down) < 0.0 ? -square : square;
            if (handleIndex <= 3)
                handleStart = c->at(handleIndex);
        }
    }
    AnnotationTool::handleSelectedCallback(event, annotation, handleIndex);
}

void EllipticalROITool::afterEndCallback(const ToolEvent&) { clearDragState(); }

bool EllipticalROITool::isCollapsedOnCanvas(const QList<QPointF>& canvasPoints) const
{
    // Handles 0 and 1 end the vertical axis, 2 and 3 the horizontal one.
    if (canvasPoints.size() < 4)
        return false;
    // Half of each axis is compared with the slack, and one short axis is enough to count as
    // collapsed.
    const QPointF down = canvasPoints.at(1) - canvasPoints.at(0);
    const QPointF across = canvasPoints.at(3) - canvasPoints.at(2);
    return withinSlack(std::hypot(down.x(), down.y()) / 2.0) || withinSlack(std::hypot(across.x(), across.y()) / 2.0);
}

QList<std::array<double, 3>> EllipticalROITool::initialPoints(const ToolEvent& event) const
{
    if (!event.currentPoints.world)
        return {};
    // The four handles start on one point, which makes it the centre: updateHandleDrag takes the
    // middle of handles 0 and 1.
    const auto p = *event.currentPoints.world;
    return {p, p, p, p};
}

// Works out the centre and half axes a and b on the canvas, then rewrites the four handles
// symmetrically about that centre. Drawing a new ellipse uses the canvas axes; editing uses the
// state recorded by handleSelectedCallback.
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
        // The centre, where the drawing began, from the handles at every step: a pan or zoom
        // while the ellipse is drawn moves it on the canvas.
        const auto& top = annotation->handlePoints.at(0);
        const auto& bottom = annotation->handlePoints.at(1);
        const auto centre = viewport->worldToCanvas(
            {(top[0] + bottom[0]) / 2.0, (top[1] + bottom[1]) / 2.0, (top[2] + bottom[2]) / 2.0});
        if (!centre)
            return;
        dragCentre = *centre;
        // A new ellipse lies along the canvas axes.
        dragAcross = QPointF(1.0, 0.0);
        dragDown = QPointF(0.0, 1.0);
        // The cursor acts as a corner of the surrounding box: centre (100, 100) and cursor (130,
        // 80) give a = 30 and b = 20.
        a = std::abs(p.x() - dragCentre->x());
        b = std::abs(p.y() - dragCentre->y());
    } else {
        // Without a recorded grab there is nothing to measure from, so the handles stay as they
        // are.
        if (!dragCentre || !handleStart)
            return;
        // Along the ellipse's own axes as they lay on the canvas when the handle was taken.
        const QPointF fromCentre = p - *dragCentre;
        // Measured from the start of the drag, not the previous step, so the change doesn't add up
        // over repeated events.
        const QPointF moved = p - *handleStart;
        if (handleIndex == 0 || handleIndex == 1) {
            // The handle's own axis follows the cursor's distance from the centre, while sideways
            // movement resizes the other: with a half width of 50, moving 5 along dragAcross gives
            // a = 55.
            b = std::abs(QPointF::dotProduct(fromCentre, dragDown));
            a = axisWidth * 0.5 + QPointF::dotProduct(moved, dragAcross);
        } else if (handleIndex == 2 || handleIndex == 3) {
            a = std::abs(QPointF::dotProduct(fromCentre, dragAcross));
            b = axisHeight * 0.5 + QPointF::dotProduct(moved, dragDown);
        } else {
            return;
        }
    }
    const QPointF c = *dragCentre;
    QList<std::array<double, 3>> worlds;
    // The order must match the handle indices 0, 1, 2, 3, because ellipseAxes reads the directions
    // from it.
    for (const QPointF& q : {c - dragDown * b, c + dragDown * b, c - dragAcross * a, c + dragAcross * a}) {
        const auto world = viewport->canvasToWorld(q);
        // Converted into a separate list first, so a failure partway leaves the annotation's
        // handles unchanged.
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
    // Emphasised while a handle is active or an existing ellipse is being edited by a handle; the
    // second case leaves out an ellipse still being drawn.
    const bool emphasised = annotation->activeHandleIndex.has_value() ||
                            (data && data->annotation == annotation && data->editedHandleIndex &&
                             !data->isNewAnnotation);
    const QVariant width = emphasised ? emphasisedLineWidth(lineWidth) : lineWidth;
    // closePath can stay false here because drawEllipse sets it on its own copy.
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
    QList<std::array<double, 3>> indexPoints;
    for (const auto& world : annotation->handlePoints) {
        // One handle that can't be mapped into the image drops the text altogether, since the
        // lengths need both ends.
        const auto index = image.worldToIndex(world);
        if (!index)
            return {};
        indexPoints.append(*index);
    }
    const auto scale = utilities::getCalibratedLengthUnitsAndScale(image, indexPoints);
    // Both axes measured between their stored ends, through the same calibration as the circle
    // and rectangle; the handles are world points, so no view orientation enters the area.
    const double along = calculateLengthInIndex(scale, {indexPoints.at(2), indexPoints.at(3)});
    const double cross = calculateLengthInIndex(scale, {indexPoints.at(0), indexPoints.at(1)});
    // A NaN length would otherwise carry through into the area and the displayed text.
    if (std::isnan(along) || std::isnan(cross))
        return {};
    // Pi times both half axes: lengths of 40 and 20 give pi * 20 * 10, shown as 628.32.
    const double area = std::numbers::pi * (along / 2.0) * (cross / 2.0);
    const QString areaUnit = scale.units + QStringLiteral("2");
    QVariantMap stats;
    stats.insert(QStringLiteral("area"), area);
    stats.insert(QStringLiteral("areaUnit"), areaUnit);
    std::optional<RoiCanvasRegion> region;
    // The region is optional: with fewer than four canvas points it stays empty, and the area is
    // still passed on.
    if (const auto e = drawing::ellipseAxes(inputs->canvas)) {
        const QPointF c = e->centre;
        const double w = e->halfWidth();
        const double h = e->halfHeight();
        // The box is parallel to the canvas axes and holds a turned ellipse too, so the test
        // function decides which points within it belong. The ellipse is captured by value because
        // the function is used after e has gone out of scope.
        region = RoiCanvasRegion{QRectF(c.x() - w, c.y() - h, 2.0 * w, 2.0 * h),
                                 [ellipse = *e](const QPointF& p) {
                                     if (ellipse.flat())
                                         return false;
                                     // The same normalised test as in hitTestEllipse, except that
                                     // points exactly on the outline count as inside.
                                     const QPointF d = ellipse.local(p);
                                     const double u = d.x() / ellipse.a;
                                     const double v = d.y() / ellipse.b;
                                     return u * u + v * v <= 1.0;
                                 },
                                 true};
    }
    return keepRegionStats(*annotation, viewport, image, stats, region,
                           {QStringLiteral("Area: %1 %2").arg(roundNumber(area, 2), areaUnit)});
}

} // namespace render::tools
