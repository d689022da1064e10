/*
 * Builds a closed Catmull-Rom contour click by click, draws it with a dashed preview, measures its
 * area, and inserts or removes control points once it is closed. While drawing, the edit record
 * from editData() stays alive between clicks with isNewAnnotation set, and the multi-part flag in
 * State is held. The control points in handlePoints, kept in world coordinates, are the source;
 * the contour polyline is recomputed from them. A closing click, a repeated click on the last
 * point and a mode change all end in closeSpline, which passes on to the base mouseUpCallback.
 * Closedness is stored in both contourClosed and cachedStats, and the control-point actions
 * require both.
 */
#include "render/tools/spline_roi_tool.h"

#include "render/core/rendering_engine.h"
#include "render/core/viewport.h"
#include "render/tools/drawing/draw_polyline.h"
#include "render/tools/get_annotation_group_selector_for_viewport.h"
#include "render/tools/mouse_dispatch.h"
#include "render/tools/spline_geometry.h"
#include "render/tools/state.h"
#include "render/tools/stateManagement/annotation_events.h"
#include "render/tools/stateManagement/annotation_rendering_engine.h"
#include "render/tools/stateManagement/annotation_state.h"

#include <QDebug>
#include <QVariantList>
#include <QVariantMap>

#include <cmath>
#include <limits>

namespace render::tools {

namespace {

// In canvas pixels and inclusive: a press exactly 6.0 away still acts. It limits both the distance
// to the outline when picking a spline and the distance to a control point when deleting one.
constexpr double kActionReach = 6.0;
// Serves as the floor for closing and for deleting: a spline at this count loses no single point
// but is cancelled as a whole.
constexpr int kMinimumClosedPoints = 3;
// This key shares cachedStats with the measurements stored under view reference ids, so clearing
// that map would also drop the closed flag.
const QString kSplineClosed = QStringLiteral("splineClosed");

Viewport* viewportOf(const QString& viewportId)
{
    auto* engine = RenderingEngine::instance();
    return engine ? engine->getViewport(viewportId) : nullptr;
}

double distanceBetween(const QPointF& a, const QPointF& b)
{
    return std::hypot(a.x() - b.x(), a.y() - b.y());
}

// Every point on the canvas, or nothing when one does not convert.
std::optional<QList<QPointF>> toCanvas(const Viewport* viewport, const QList<std::array<double, 3>>& points)
{
    // The result must match handlePoints index by index, because addControlPointAction uses an
    // index found on it to insert into that list. Skipping one bad point would shift the rest, so
    // a single failure rejects the whole conversion.
    QList<QPointF> canvas;
    canvas.reserve(points.size());
    for (const auto& point : points) {
        const auto converted = viewport->worldToCanvas(point);
        if (!converted || !std::isfinite(converted->x()) || !std::isfinite(converted->y()))
            return std::nullopt;
        canvas.append(*converted);
    }
    return canvas;
}

// Replaces the stored outline with the given canvas points in world coordinates. Unlike toCanvas
// it drops a point that does not convert, so the stored list can be shorter than the input or even
// empty.
void updateContourPolylineFromCanvas(const Viewport* viewport, const std::shared_ptr<stateManagement::Annotation>& annotation,
                                     const QList<QPointF>& canvasPoints, bool closed)
{
    if (!viewport || !annotation)
        return;
    QList<std::array<double, 3>> world;
    world.reserve(canvasPoints.size());
    for (const QPointF& point : canvasPoints) {
        if (const auto converted = viewport->canvasToWorld(point))
            world.append(*converted);
    }
    annotation->contourPolyline = world;
    annotation->contourClosed = closed;
}

// Either mark is enough here, so a spline carrying just one of them is still drawn closed;
// actionTargetAnnotation is stricter and wants both.
bool isSplineClosed(const stateManagement::Annotation& annotation)
{
    return annotation.contourClosed || annotation.cachedStats.value(kSplineClosed).toBool();
}

QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

} // namespace

SplineROITool::SplineROITool(ToolProps props)
    : ContourSegmentationBaseTool(std::move(props))
{
}

SplineROITool::~SplineROITool()
{
    // A tool destroyed mid-drawing must not leave every later press routed to it.
    if (isDrawingSpline() && State::instance().isMultiPartToolActive() &&
        State::instance().interactingToolName() == currentToolName()) {
        // Reached only while State still names this tool, so a flag that a different tool has
        // taken over in the meantime is left alone.
        State::instance().setMultiPartToolActive(false);
        State::instance().setInteractingWithTool(false);
    }
}

// The spline starts from the press alone; further points are appended by mouseDownCallback.
// Without a world position there is no point to start from.
QList<std::array<double, 3>> SplineROITool::initialPoints(const ToolEvent& event) const
{
    if (!event.currentPoints.world)
        return {};
    return {*event.currentPoints.world};
}

// Handles have a fixed radius: both the annotation and the style's own value are ignored.
QVariant SplineROITool::handleRadiusForAnnotation(const std::shared_ptr<Annotation>&, const QVariant&) const
{
    return QVariant(QStringLiteral("3"));
}

// Takes the control points, not the sampled curve; the outline between them is worked out in
// isNearClosedSpline.
bool SplineROITool::isPointNearShape(const QList<QPointF>& canvasPoints, const QPointF& point, double proximity) const
{
    return spline::isNearClosedSpline(canvasPoints, point, proximity);
}

// isNewAnnotation separates drawing from an edit of an existing spline, which also has an edit
// record but is left to the base class.
bool SplineROITool::isDrawingSpline() const
{
    const auto& data = editData();
    return data && data->annotation && data->isNewAnnotation;
}

// ---- Drawing, click by click --------------------------------------------------------------------

std::shared_ptr<stateManagement::Annotation> SplineROITool::addNewAnnotation(const ToolEvent& event,
                                                                            InteractionType type)
{
    auto annotation = ContourSegmentationBaseTool::addNewAnnotation(event, type);
    if (!annotation)
        return nullptr;
    // Set only after the base class has returned an annotation, so a start that fails leaves no
    // multi-part flag behind.
    State::instance().setMultiPartToolActive(true);
    State::instance().setInteractingToolName(currentToolName());
    // With one control point previewPolyline is still empty, so the dashed line first appears
    // after the second click.
    previewPoint = event.currentPoints.canvas;
    annotation->cachedStats.insert(kSplineClosed, QVariant(false));
    annotation->contourClosed = false;
    resetCursorForViewport(event.viewportId);
    return annotation;
}

void SplineROITool::mouseDragCallback(const ToolEvent& event)
{
    auto& data = editData();
    if (!data || !data->isNewAnnotation) {
        ContourSegmentationBaseTool::mouseDragCallback(event);
        return;
    }
    // The preview follows the pointer over the spline's own image only.
    if (event.viewportId != data->viewportId)
        return;
    // During drawing a drag moves only the preview. The control points are not touched, so a press
    // with a slightly moving hand cannot shift the point it has just placed.
    previewPoint = event.currentPoints.canvas;
    if (data->annotation) {
        data->annotation->highlighted = true;
        data->annotation->invalidated = true;
        stateManagement::triggerAnnotationModified(data->annotation, event.viewportId);
    }
    triggerAnnotationRenderForViewportIds(data->renderViewportIds);
}

// No button is held between two clicks, so while drawing a plain move has to do the work of a drag
// for the preview to follow the pointer.
void SplineROITool::mouseMoveCallback(const ToolEvent& event)
{
    const auto& data = editData();
    if (!data || !data->isNewAnnotation) {
        ContourSegmentationBaseTool::mouseMoveCallback(event);
        return;
    }
    mouseDragCallback(event);
}

// Releasing the button after a click must not end a spline in progress, so the edit is only marked
// as waiting for the next click. closeSpline and endDrawingOnModeChange get past this guard by
// calling the base version directly.
void SplineROITool::mouseUpCallback(const ToolEvent& event)
{
    if (isDrawingSpline()) {
        editData()->awaitingClick = true;
        return;
    }
    ContourSegmentationBaseTool::mouseUpCallback(event);
}

bool SplineROITool::mouseDownCallback(const ToolEvent& event)
{
    // Comes before the edit check, so a Ctrl or Alt press never adds a point to the spline in
    // progress. Nor can it alter that spline, since the actions accept closed ones only.
    if (event.modifierKey == ModifierKey::Ctrl || event.modifierKey == ModifierKey::Alt)
        return preMouseDownCallback(event);
    auto& data = editData();
    if (!data || !data->annotation || !event.currentPoints.world)
        return false;
    // A point from another viewport's image would not lie on this spline's plane.
    if (event.viewportId != data->viewportId)
        return false;
    // Held by its own pointer because closing the spline ends the edit, after which the record
    // behind data may no longer hold it.
    const std::shared_ptr<Annotation> annotation = data->annotation;
    const Viewport* viewport = viewportOf(event.viewportId);
    // Closing is tested before anything is appended, and in canvas pixels, so the reach is the
    // same at every zoom. With points shown at (0,0), (100,0) and (100,100), a press at (6,8) is
    // exactly 10 away from the first and closes the spline; one at (6,9) is about 10.8 away and
    // becomes the fourth point.
    if (annotation->handlePoints.size() > 2 && viewport) {
        const auto first = viewport->worldToCanvas(annotation->handlePoints.at(0));
        if (first && distanceBetween(*first, event.currentPoints.canvas) <= spline::kCloseDistance) {
            closeSpline(event, annotation);
            return true;
        }
    }
    // A click on the last point (the second press of a double click) places none: it ends a
    // spline of three or more points as drawn, as a change of tool would.
    if (!annotation->handlePoints.isEmpty() && viewport) {
        const auto last = viewport->worldToCanvas(annotation->handlePoints.constLast());
        if (last && onSamePlace(*last, event.currentPoints.canvas)) {
            if (annotation->handlePoints.size() >= kMinimumClosedPoints)
                closeSpline(event, annotation);
            // With one or two points the press is still reported as handled, but nothing is added
            // and the drawing goes on.
            return true;
        }
    }
    // Stored in world coordinates, so the point keeps its place on the image when the view is
    // panned or zoomed.
    annotation->handlePoints.append(*event.currentPoints.world);
    previewPoint = event.currentPoints.canvas;
    annotation->invalidated = true;
    data->moved = true;
    triggerAnnotationRenderForViewportIds(data->renderViewportIds);
    stateManagement::triggerAnnotationModified(annotation, event.viewportId);
    return true;
}

void SplineROITool::closeSpline(const ToolEvent& event, const std::shared_ptr<Annotation>& annotation)
{
    // The closing press is decided: it ends the drawing wherever the last point lies.
    if (auto& data = editData())
        data->placedCanvas.reset();
    // Both marks are written before the interaction ends, so whatever the base class triggers from
    // there already sees a closed spline.
    annotation->cachedStats.insert(kSplineClosed, QVariant(true));
    annotation->contourClosed = true;
    if (const Viewport* viewport = viewportOf(event.viewportId)) {
        // When a control point does not convert, the spline is closed all the same and keeps its
        // previous contourPolyline until renderShape next rewrites it.
        if (const auto canvas = toCanvas(viewport, annotation->handlePoints))
            updateContourPolylineFromCanvas(viewport, annotation, spline::catmullRomPolyline(*canvas), true);
    }
    qInfo() << "轮廓闭合:" << "annotationUID=" << annotation->annotationUID << "segmentationId="
            << annotation->segmentationId << "segmentIndex=" << annotation->segmentIndex.value_or(-1)
            << "handlePoints=" << annotation->handlePoints.size() << "contourPolyline="
            << annotation->contourPolyline.size();
    annotation->invalidated = true;
    // Must name the base class: the edit still counts as drawing here, so this tool's own
    // mouseUpCallback would merely wait for another click and the spline would never finish.
    ContourSegmentationBaseTool::mouseUpCallback(event);
}

// Releases what addNewAnnotation set up: the multi-part flag and the preview point.
void SplineROITool::afterEndCallback(const ToolEvent&)
{
    State::instance().setMultiPartToolActive(false);
    previewPoint.reset();
}

void SplineROITool::endDrawingOnModeChange()
{
    if (!isDrawingSpline())
        return;
    auto& data = editData();
    // Copied out of the edit record before it is reset, since the annotation and the viewport ids
    // are still needed after that.
    const std::shared_ptr<Annotation> annotation = data->annotation;
    const QList<QString> renderIds = data->renderViewportIds;
    ToolEvent event;
    // There is no real press behind this event. closeSpline itself reads only the viewport id from
    // it, to find the viewport for the conversion.
    event.viewportId = data->viewportId;
    if (annotation->handlePoints.size() >= kMinimumClosedPoints) {
        // Nothing drawn is lost: the spline is closed as a closing click would close it.
        data->moved = true;
        closeSpline(event, annotation);
        return;
    }
    cancelAnnotation(annotation);
    resetEditData();
    // Without an edit the end of the cycle only clears the interaction and restores the cursor.
    ContourSegmentationBaseTool::mouseUpCallback(event);
    // Repeats the work of afterEndCallback, so a discarded spline leaves neither the flag nor a
    // preview point behind.
    State::instance().setMultiPartToolActive(false);
    previewPoint.reset();
    triggerAnnotationRenderForViewportIds(renderIds);
}

void SplineROITool::endEditOnViewChange()
{
    if (isDrawingSpline())
        endDrawingOnModeChange();
    else
        ContourSegmentationBaseTool::endEditOnViewChange();
}

void SplineROITool::onSetToolEnabled() { endDrawingOnModeChange(); }
void SplineROITool::onSetToolPassive() { endDrawingOnModeChange(); }
void SplineROITool::onSetToolDisabled() { endDrawingOnModeChange(); }

// ---- Rendering ---------------------------------------------------------------------------------

void SplineROITool::renderShape(Viewport* viewport, const QString&, const std::shared_ptr<Annotation>& annotation,
                                const QList<QPointF>& canvasPoints, const QVariant& color, const QVariant& lineWidth,
                                const QVariant& lineDash, const QVariant&)
{
    if (!annotation || !viewport || canvasPoints.isEmpty())
        return;
    const bool closed = isSplineClosed(*annotation);
    const QList<QPointF> polyline = spline::splinePolyline(canvasPoints, closed);
    // Refreshing the stored outline on each draw keeps it in step with moved, inserted or deleted
    // control points. Passing closed also brings contourClosed into line when only the cachedStats
    // mark was set.
    updateContourPolylineFromCanvas(viewport, annotation, polyline, closed);
    const QString uid = annotation->annotationUID;
    drawing::DrawPolylineOptions options{color, lineWidth, lineWidth, 1.0, closed, lineDash};
    drawing::drawPolyline(viewport, uid, QStringLiteral("0"), polyline, options, QStringLiteral("%1-spline").arg(uid));
    if (closed || canvasPoints.size() < 2 || !previewPoint)
        return;
    // Uses the same 10 px reach around the first point as mouseDownCallback, so the dashed line
    // shows the closing segments just where a click would close the spline.
    const QList<QPointF> preview = spline::previewPolyline(canvasPoints, *previewPoint);
    if (preview.size() < 2)
        return;
    drawing::DrawPolylineOptions previewOptions{QStringLiteral("#9EA0CA"), QStringLiteral("1"), QStringLiteral("1"),
                                                1.0, false, QStringLiteral("2,2")};
    drawing::drawPolyline(viewport, uid, QStringLiteral("previewSplineChange"), preview, previewOptions,
                          QStringLiteral("%1-spline-preview").arg(uid));
}

// Although const, this writes the measurement into the annotation's cachedStats and clears its
// invalidated mark. An open spline returns early and stays invalidated.
QList<QString> SplineROITool::textLines(const std::shared_ptr<Annotation>& annotation, Viewport* viewport) const
{
    if (!annotation || !viewport || !configuration().showText || !annotation->contourClosed ||
        annotation->handlePoints.size() <= 2)
        return {};
    const auto canvas = toCanvas(viewport, annotation->handlePoints);
    if (!canvas)
        return {};
    const QList<QPointF> polyline = spline::catmullRomPolyline(*canvas);
    // Square canvas pixels at this stage. Unit and scale are replaced together further down, only
    // when all three reference points convert; otherwise the result stays in px2.
    double area = spline::shoelaceArea(polyline);
    QString unit = QStringLiteral("px");
    const auto image = viewport->getImageData();
    if (image && image->worldToIndex && image->indexToWorld && polyline.size() > 1) {
        // Steps one canvas pixel along each axis from a point on the outline, to learn how long
        // such a step is in the world.
        const QPointF origin = polyline.at(0);
        const auto w0 = viewport->canvasToWorld(origin);
        const auto w1 = viewport->canvasToWorld(origin + QPointF(1.0, 0.0));
        const auto w2 = viewport->canvasToWorld(origin + QPointF(0.0, 1.0));
        if (w0 && w1 && w2) {
            const auto i0 = image->worldToIndex(*w0);
            const auto i1 = image->worldToIndex(*w1);
            const auto i2 = image->worldToIndex(*w2);
            if (i0 && i1 && i2) {
                unit = utilities::getCalibratedLengthUnitsAndScale(*image, {*i0, *i1, *i2}).units;
                const auto length = [](const std::array<double, 3>& a, const std::array<double, 3>& b) {
                    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) +
                                     (a[2] - b[2]) * (a[2] - b[2]));
                };
                // Scales by the world size of one canvas pixel. If a step is 0.5 long on both
                // axes, an outline of 5000 square pixels gives 5000 × 0.5 × 0.5 = 1250.
                area *= length(*w1, *w0) * length(*w2, *w0);
            }
        }
    }
    const QString areaUnit = unit + QStringLiteral("2");
    const QString target = viewport->getViewReferenceId();
    // Results are kept per view reference id. Without an id nothing is cached, but the text line
    // is still returned.
    if (!target.isEmpty()) {
        const QVariantMap entry{{QStringLiteral("value"), area},
                                {QStringLiteral("name"), QStringLiteral("area")},
                                {QStringLiteral("unit"), areaUnit},
                                {QStringLiteral("type"), QStringLiteral("Area")}};
        annotation->cachedStats.insert(target, QVariantMap{{QStringLiteral("area"), area},
                                                           {QStringLiteral("areaUnit"), areaUnit},
                                                           {QStringLiteral("statsArray"), QVariantList{entry}}});
    }
    annotation->invalidated = false;
    // Only the displayed text is rounded; the cached area keeps its full precision.
    return {QStringLiteral("Area: %1 %2").arg(roundNumber(area, 2), areaUnit)};
}

// ---- Control-point actions on closed splines ---------------------------------------------------

bool SplineROITool::preMouseDownCallback(const ToolEvent& event)
{
    return mouseDownAnnotationAction(event);
}

// Ctrl with the primary button inserts and Alt with it deletes. A plain primary press returns at
// once, while Shift or the secondary button gets as far as the log line and is then declined
// because neither action is set.
bool SplineROITool::mouseDownAnnotationAction(const ToolEvent& event)
{
    bool addPoint = false;
    bool deletePoint = false;
    if (event.mouseButton == MouseButton::Primary) {
        if (event.modifierKey != ModifierKey::Ctrl && event.modifierKey != ModifierKey::Shift &&
            event.modifierKey != ModifierKey::Alt)
            return false;
        addPoint = event.modifierKey == ModifierKey::Ctrl;
        deletePoint = event.modifierKey == ModifierKey::Alt;
    } else if (event.mouseButton != MouseButton::Secondary && event.modifierKey == ModifierKey::None) {
        return false;
    }
    qInfo() << "轮廓控制点动作检查:" << "toolName=" << currentToolName() << "mouseButton=" << int(event.mouseButton)
            << "modifierKey=" << int(event.modifierKey) << "addPointAction=" << boolText(addPoint)
            << "deletePointAction=" << boolText(deletePoint) << "canvas=" << event.currentPoints.canvas;
    if (!addPoint && !deletePoint)
        return false;
    const auto target = actionTargetAnnotation(event);
    if (!target) {
        qInfo() << "轮廓控制点动作未命中 annotation:" << "toolName=" << currentToolName()
                << "mouseButton=" << int(event.mouseButton) << "modifierKey=" << int(event.modifierKey)
                << "canvas=" << event.currentPoints.canvas;
        return false;
    }
    return addPoint ? addControlPointAction(event, target) : deleteControlPointAction(event, target);
}

std::shared_ptr<stateManagement::Annotation> SplineROITool::actionTargetAnnotation(const ToolEvent& event) const
{
    const Viewport* viewport = viewportOf(event.viewportId);
    if (!viewport)
        return nullptr;
    const QString groupSelector = getAnnotationGroupSelectorForViewport(event.viewportId);
    const auto candidates = stateManagement::getAnnotations(currentToolName(), groupSelector);
    // Only what the viewport shows now: a spline on another slice is out of the user's sight.
    const auto shown = filterInteractableAnnotationsForViewport(event.viewportId, candidates);
    int eligibleCount = 0;
    double nearest = std::numeric_limits<double>::max();
    std::shared_ptr<Annotation> winner;
    for (const auto& annotation : shown) {
        // Skips splines that are open, hidden, locked or too short, so a nearer but ineligible one
        // cannot hide an eligible one behind it.
        if (!annotation || !annotation->cachedStats.value(kSplineClosed).toBool() || !annotation->contourClosed ||
            !annotation->isVisible || annotation->isLocked || annotation->handlePoints.size() < kMinimumClosedPoints)
            continue;
        ++eligibleCount;
        const auto canvas = toCanvas(viewport, annotation->handlePoints);
        if (!canvas)
            continue;
        const spline::SplineSample sample = spline::closestSplineSample(*canvas, event.currentPoints.canvas);
        // Strictly less, so at equal distances the earlier annotation in the list wins.
        if (sample.distance < nearest) {
            nearest = sample.distance;
            winner = annotation;
        }
    }
    qInfo() << "轮廓动作候选 annotation:" << "toolName=" << currentToolName() << "viewportId=" << event.viewportId
            << "groupSelector=" << groupSelector << "totalCount=" << candidates.size()
            << "eligibleCount=" << eligibleCount << "nearestDistance=" << nearest << "threshold=" << kActionReach;
    // With no usable candidate nearest is still the largest double, which fails this test and
    // gives null.
    return nearest <= kActionReach ? winner : nullptr;
}

bool SplineROITool::addControlPointAction(const ToolEvent& event, const std::shared_ptr<Annotation>& annotation) const
{
    if (!annotation || !event.currentPoints.world)
        return false;
    const Viewport* viewport = viewportOf(event.viewportId);
    if (!viewport)
        return false;
    const auto canvas = toCanvas(viewport, annotation->handlePoints);
    if (!canvas)
        return false;
    const spline::SplineSample sample = spline::closestSplineSample(*canvas, event.currentPoints.canvas);
    // Written as a negated comparison so that a distance that is not a number is refused as well.
    if (!(sample.distance <= kActionReach))
        return false;
    // The new point goes onto the outline at the nearest sample, not under the pointer. The press
    // position is used only when that sample does not convert.
    const auto world = viewport->canvasToWorld(sample.point);
    const int n = int(annotation->handlePoints.size());
    // Index n appends, which is right for the closing segment. With four points, a hit between P1
    // and P2 gives 2, and one between P3 and P0 gives 4, placing the new point after P3.
    const int index = std::clamp(sample.insertIndex, 1, n);
    annotation->handlePoints.insert(index, world ? *world : *event.currentPoints.world);
    annotation->invalidated = true;
    triggerAnnotationRenderForViewportIds(getViewportIdsWithToolToRender(event.viewportId, currentToolName()));
    stateManagement::triggerAnnotationModified(annotation, event.viewportId);
    return true;
}

bool SplineROITool::deleteControlPointAction(const ToolEvent& event, const std::shared_ptr<Annotation>& annotation)
{
    if (!annotation)
        return false;
    const Viewport* viewport = viewportOf(event.viewportId);
    if (!viewport)
        return false;
    int closestIndex = -1;
    double closestDistance = std::numeric_limits<double>::max();
    for (int i = 0; i < annotation->handlePoints.size(); ++i) {
        const auto canvas = viewport->worldToCanvas(annotation->handlePoints.at(i));
        // A point that does not convert can be skipped here, because i remains its true index in
        // handlePoints.
        if (!canvas || !std::isfinite(canvas->x()) || !std::isfinite(canvas->y()))
            continue;
        const double distance = distanceBetween(*canvas, event.currentPoints.canvas);
        if (distance < closestDistance) {
            closestDistance = distance;
            closestIndex = i;
        }
    }
    // The spline was picked by its distance to the outline, so a press on the curve midway between
    // two control points can get this far and still delete nothing.
    if (closestIndex < 0 || closestDistance > kActionReach) {
        qInfo() << "轮廓控制点删除未命中点:" << "annotationUID=" << annotation->annotationUID
                << "closestIndex=" << closestIndex << "closestDistance=" << closestDistance
                << "threshold=" << kActionReach << "pointCount=" << annotation->handlePoints.size();
        return false;
    }
    // Gathered before the annotation may be cancelled, so the repaint at the end does not depend
    // on what remains.
    const QList<QString> renderIds = getViewportIdsWithToolToRender(event.viewportId, currentToolName());
    // Four points become three. At three, removing one would leave too few for a closed spline, so
    // the whole annotation is cancelled instead.
    if (annotation->handlePoints.size() > kMinimumClosedPoints) {
        annotation->handlePoints.removeAt(closestIndex);
        annotation->invalidated = true;
        stateManagement::triggerAnnotationModified(annotation, event.viewportId);
    } else {
        cancelAnnotation(annotation);
    }
    triggerAnnotationRenderForViewportIds(renderIds);
    return true;
}

} // namespace render::tools
