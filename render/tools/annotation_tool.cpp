/*
 * Runs the press, move and release cycle that draws and edits annotations made of handle points,
 * and also their hit tests and render pass; tools supply shape, text and end rules through hooks.
 * addNewAnnotation or beginEdit opens an edit, dragCallback changes it, and endCallback either
 * leaves it waiting for a click or closes it through finishEdit. Function-local statics, shared by
 * the tool instances, hold the open edit's owner, the drawing lent to a view gesture and the last
 * finishing click. Listeners on the engine's events end an edit whose view changes. The render
 * pass stores the text box bounds that later hit tests read.
 */
#include "render/tools/annotation_tool.h"

#include "render/core/click_slack.h"
#include "render/core/events/render_events.h"
#include "render/core/rendering_engine.h"
#include "render/core/viewport.h"
#include "render/core/volume_viewport.h"
#include "render/tools/cursors/element_cursor.h"
#include "render/tools/drawing/draw_handles.h"
#include "render/tools/drawing/draw_text_box.h"
#include "render/tools/get_annotation_group_selector_for_viewport.h"
#include "render/tools/mouse_dispatch.h"
#include "render/tools/state.h"
#include "render/tools/stateManagement/annotation_events.h"
#include "render/tools/stateManagement/annotation_rendering_engine.h"
#include "render/tools/stateManagement/annotation_state.h"
#include "render/tools/tool_group.h"
#include "render/tools/tool_group_manager.h"

#include <QRectF>
#include <QSizeF>

#include <algorithm>
#include <cmath>
#include <type_traits>

namespace render::tools {

namespace {

// The slack the interactor allows a press before it becomes a drag.
constexpr double kSamePlaceSlack = render::core::kClickSlack;

bool leftPressPoint(const QPointF& pressCanvas, const ToolEvent& event)
{
    return !AnnotationTool::onSamePlace(event.currentPoints.canvas, pressCanvas);
}

// The one tool instance whose edit is open. Tool groups hold separate instances of a tool,
// and the dispatch routes by tool name within the event's group, so a release in another
// group reaches an instance without the edit; it hands the release on to this one.
AnnotationTool*& openEditOwner()
{
    // claimOpenEdit sets it and releaseOpenEdit clears it, also from the destructor, so it does
    // not outlive the tool it names.
    static AnnotationTool* owner = nullptr;
    return owner;
}

// The drawing whose pointer a view gesture holds.
AnnotationTool*& lentDrawing()
{
    // Set by lendPointerToViewGesture; cleared when the drawing resumes, when its edit ends during
    // the loan, or when the tool is destroyed.
    static AnnotationTool* lent = nullptr;
    return lent;
}

// Where a click last ended a drawing, until the pointer moves on or the view changes.
struct FinishedClick {
    QString viewportId;
    QPointF canvas;
};
// Set by endCallback when a release finishes a new drawing. A later drawing, a pointer move beyond
// the slack, the pointer leaving that viewport or a view event there other than a plain render
// clears it.
std::optional<FinishedClick>& justFinishedClick()
{
    static std::optional<FinishedClick> at;
    return at;
}

Viewport* viewportOf(const QString& viewportId)
{
    return RenderingEngine::instance()->getViewport(viewportId);
}

bool isFinitePoint(const std::array<double, 3>& p)
{
    return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
}

bool isFinitePoint(const QPointF& p)
{
    return std::isfinite(p.x()) && std::isfinite(p.y());
}

std::array<double, 3> plus(const std::array<double, 3>& a, const std::array<double, 3>& b)
{
    return {a[0] + b[0], a[1] + b[1], a[2] + b[2]};
}

// A null viewport answers false here, so a true answer always means a real volume viewport and
// callers must test for null themselves.
bool isUnsupportedVolume(const Viewport* viewport, bool supportsVolume)
{
    return !supportsVolume && dynamic_cast<const VolumeViewport*>(viewport) != nullptr;
}

// Stores the image, camera and size that imageDiffers and viewDiffers compare against. If the
// viewport is gone the old record stays, which does no harm because imageDiffers reports a missing
// viewport by itself.
void recordView(AnnotationTool::EditData& data)
{
    const Viewport* viewport = viewportOf(data.viewportId);
    if (!viewport)
        return;
    data.viewReferenceId = viewport->getViewReferenceId();
    data.viewCamera = viewport->getCamera();
    data.viewSize = viewport->size();
}

// The viewport shows another image or slice, or at another size, or is gone.
bool imageDiffers(const AnnotationTool::EditData& data)
{
    const Viewport* viewport = viewportOf(data.viewportId);
    return !viewport || viewport->getViewReferenceId() != data.viewReferenceId || viewport->size() != data.viewSize;
}

bool viewDiffers(const AnnotationTool::EditData& data)
{
    // Has to come first: it also answers true for a missing viewport, so the pointer used below is
    // not null.
    if (imageDiffers(data))
        return true;
    const Viewport* viewport = viewportOf(data.viewportId);
    const auto camera = viewport->getCamera();
    // Once both sides agree on having a camera, testing one of them is enough before both are
    // dereferenced.
    if (camera.has_value() != data.viewCamera.has_value())
        return true;
    return camera && !render::core::sameCamera(*camera, *data.viewCamera);
}

// The open edit of the viewport, if any.
AnnotationTool* openEditIn(const QString& viewportId)
{
    // The owner pointer alone is not enough, since the owner's edit can be empty or belong to
    // another viewport.
    AnnotationTool* owner = openEditOwner();
    if (!owner || !owner->editData() || owner->editData()->viewportId != viewportId)
        return nullptr;
    return owner;
}

// Ends the open edit of an event's viewport: `beforeChange` for the announcement before a view
// changes, else a report after one, which ends it only when its view did change. While a pan or
// zoom the drawing lent its pointer to moves the camera over the same image, the drawing goes on:
// its points are where they were on the image.
template <typename Event>
render::events::RenderEventTarget::Subscription endOpenEditOn(bool beforeChange)
{
    return RenderingEngine::instance()->eventTarget().addEventListener<Event>([beforeChange](const Event& event) {
        // Every render reports itself, the one after a drawing's end too; a render alone moves nothing.
        if constexpr (!std::is_same_v<Event, render::events::ImageRenderedEvent>) {
            // Once the view has changed, the place of the finishing click no longer lies on the
            // drawing it ended.
            if (justFinishedClick() && justFinishedClick()->viewportId == event.viewportId)
                justFinishedClick().reset();
        }
        AnnotationTool* tool = openEditIn(event.viewportId);
        if (!tool)
            return;
        // A lent drawing ignores announcements, because the pan or zoom holding its pointer
        // changes the view itself. A disabled viewport is the exception, as no view is left to
        // return to.
        constexpr bool disabled = std::is_same_v<Event, render::events::ViewportDisabledEvent>;
        if (tool->isLentToViewGesture() && !disabled) {
            // Camera differences are left out on purpose during the loan: only another image,
            // another size or a missing viewport ends the drawing. The argument is false because
            // the old view is already gone.
            if (!beforeChange && imageDiffers(*tool->editData()))
                tool->endEditForViewChange(false);
            return;
        }
        // An announcement comes while the view still matches the record, so comparing would find
        // nothing; a report after the change must compare, or each plain render would end the
        // edit.
        if (beforeChange || viewDiffers(*tool->editData()))
            tool->endEditForViewChange(beforeChange);
    });
}

// One watch for every tool: the announcement before a view changes ends the open edit while its
// image is still shown; the reports after a change catch any change made without one.
void watchViewsOfOpenEdits()
{
    // The static's initializer runs once, at the first claimed edit, so later claims add no second
    // set of listeners.
    static const bool installed = [] {
        using namespace render::events;
        // Kept for the program's life.
        auto* subscriptions = new std::vector<RenderEventTarget::Subscription>;
        // The first two events act ahead of the change and pass true; the ones below report it
        // afterwards and compare the view with its record.
        subscriptions->push_back(endOpenEditOn<ViewChangingEvent>(true));
        subscriptions->push_back(endOpenEditOn<ViewportDisabledEvent>(true));
        subscriptions->push_back(endOpenEditOn<CameraModifiedEvent>(false));
        subscriptions->push_back(endOpenEditOn<ImageRenderedEvent>(false));
        subscriptions->push_back(endOpenEditOn<VolumeNewImageEvent>(false));
        subscriptions->push_back(endOpenEditOn<ViewportResizedEvent>(false));
        subscriptions->push_back(RenderingEngine::instance()->eventTarget().addEventListener<PointerLeftEvent>(
            [](const PointerLeftEvent& event) {
                if (justFinishedClick() && justFinishedClick()->viewportId == event.viewportId)
                    justFinishedClick().reset();
                // A drawing whose first press is still held has not set awaitingClick, so dragging
                // out of the viewport leaves it open.
                AnnotationTool* drawing = AnnotationTool::drawingAwaitingClick();
                if (drawing && drawing->editData()->viewportId == event.viewportId)
                    drawing->endDrawingLeftBeforeItsClick();
            }));
        return true;
    }();
    (void)installed;
}

} // namespace

// An annotation without points passes, since all_of holds for an empty range. The render pass
// leaves that case to the minimum point count.
bool hasFiniteHandlePoints(const stateManagement::Annotation& annotation)
{
    return std::all_of(annotation.handlePoints.cbegin(), annotation.handlePoints.cend(),
                       [](const std::array<double, 3>& p) { return isFinitePoint(p); });
}

AnnotationTool::AnnotationTool(ToolProps props)
    : AnnotationDisplayTool(std::move(props))
{
}

AnnotationTool::~AnnotationTool()
{
    // Both shared pointers may name this instance, and an event arriving later would otherwise
    // follow them into a destroyed tool.
    releaseOpenEdit();
    if (lentDrawing() == this)
        lentDrawing() = nullptr;
}

void AnnotationTool::mouseDragCallback(const ToolEvent& event) { dragCallback(event); }
void AnnotationTool::mouseMoveCallback(const ToolEvent& event)
{
    // Button-less moves near a new annotation's press point (such as the stationary move after
    // every release) do not give it a size; drags arrive only past the same slack.
    const bool stillUnmoved = edit && edit->isNewAnnotation && !edit->moved && edit->pressCanvas &&
                              !leftPressPoint(*edit->pressCanvas, event);
    // dragCallback sets moved without asking how far the pointer went, so the slack test is taken
    // before it and the flag is put back after it. The handle itself still follows the pointer.
    // The edit is tested again because dragCallback notifies others before it returns.
    dragCallback(event);
    if (stillUnmoved && edit)
        edit->moved = false;
}
void AnnotationTool::mouseUpCallback(const ToolEvent& event) { endCallback(event); }
void AnnotationTool::onSetToolEnabled() { endDrawingForToolChange(); }
void AnnotationTool::onSetToolPassive() { endDrawingForToolChange(); }
void AnnotationTool::onSetToolDisabled() { endDrawingForToolChange(); }

// Reached from the enabled, passive and disabled mode changes, so a half-made drawing does not
// stay open under a tool in another mode. An edit of an existing annotation is left to its own
// release.
void AnnotationTool::endDrawingForToolChange()
{
    if (!edit || !edit->annotation || openEditOwner() != this)
        return;
    // An angle past its second click is no longer new, but still being drawn.
    if (!edit->isNewAnnotation && !State::instance().isMultiPartToolActive())
        return;
    endEditForViewChange(true);
}

// ---- Template operations: defaults --------------------------------------------------------

QString AnnotationTool::addAnnotation(const std::shared_ptr<Annotation>& annotation, const QString& groupKey)
{
    return stateManagement::addAnnotation(annotation, groupKey);
}

void AnnotationTool::cancelAnnotation(const std::shared_ptr<Annotation>& annotation)
{
    if (annotation)
        stateManagement::removeAnnotation(annotation->annotationUID);
}

// The render pass asks this hook for color and textBoxColor only; it reads the other styles
// directly, so an override does not reach them.
QVariant AnnotationTool::annotationStyleProperty(const QString& key, const StyleSpecifier& specifier,
                                                 AnnotationStyleState state, ToolMode mode,
                                                 const std::shared_ptr<Annotation>&) const
{
    return stateManagement::config::getStyleProperty(key, specifier, state, mode);
}

QList<std::array<double, 3>> AnnotationTool::initialPoints(const ToolEvent&) const { return {}; }
// As an edited handle, -1 is turned away by updateHandleDrag, so moves leave the points of a new
// annotation where they are unless the tool names a handle or drags in its own way.
int AnnotationTool::initialHandleIndex() const { return -1; }
void AnnotationTool::renderShape(Viewport*, const QString&, const std::shared_ptr<Annotation>&, const QList<QPointF>&,
                                 const QVariant&, const QVariant&, const QVariant&, const QVariant&)
{
}
QList<QString> AnnotationTool::textLines(const std::shared_ptr<Annotation>&, Viewport*) const { return {}; }
int AnnotationTool::minimumPointCount() const { return 1; }
QList<QPointF> AnnotationTool::textBoxAnchorPoints(const QList<QPointF>& canvasPoints) const { return canvasPoints; }
bool AnnotationTool::renderOnlyActiveHandle() const { return false; }
bool AnnotationTool::renderHandlesOnHighlight() const { return false; }
bool AnnotationTool::renderActiveHandle() const { return true; }
QVariant AnnotationTool::handleRadiusForAnnotation(const std::shared_ptr<Annotation>&, const QVariant& styleRadius) const
{
    return styleRadius;
}
bool AnnotationTool::supportsVolumeViewport() const { return false; }
bool AnnotationTool::isPointNearShape(const QList<QPointF>&, const QPointF&, double) const { return false; }
// True lets the release finish the edit; false keeps it open, and endCallback then records the
// point as placed and waits for another click.
bool AnnotationTool::beforeEndCallback(const ToolEvent&) { return true; }
void AnnotationTool::afterEndCallback(const ToolEvent&) {}

void AnnotationTool::updateHandleDrag(const ToolEvent& event, std::shared_ptr<Annotation> annotation, int handleIndex)
{
    // A missing world position or an index outside the list leaves the annotation as it is.
    if (!annotation || !event.currentPoints.world || handleIndex < 0 || handleIndex >= annotation->handlePoints.size())
        return;
    // The handle takes the pointer's absolute position, not a sum of deltas, so small errors do
    // not add up over a long drag.
    annotation->handlePoints[handleIndex] = *event.currentPoints.world;
}

// ---- Draw and edit cycle --------------------------------------------------------------------

void AnnotationTool::activateDraw()
{
    // The name is needed as well as the flag: drawingAwaitingClick compares it with the owner's
    // name.
    State::instance().setInteractingWithTool(true);
    State::instance().setInteractingToolName(currentToolName());
}

void AnnotationTool::deactivateDraw()
{
    // The name is left in place, as drawingAwaitingClick reads it only while the flag is set.
    State::instance().setInteractingWithTool(false);
}

void AnnotationTool::hideCursorForViewport(const QString& viewportId) const
{
    if (Viewport* viewport = viewportOf(viewportId))
        cursors::hideElementCursor(viewport);
}

void AnnotationTool::resetCursorForViewport(const QString& viewportId) const
{
    if (Viewport* viewport = viewportOf(viewportId))
        cursors::resetElementCursor(viewport);
}

// Must follow the assignment of edit, because the view record is written into it and later view
// events are judged against that record.
void AnnotationTool::claimOpenEdit()
{
    AnnotationTool*& owner = openEditOwner();
    // A tool that starts an edit while another instance still holds one takes over; the
    // older edit cannot receive events any more.
    if (owner && owner != this)
        owner->resetEditData();
    owner = this;
    if (edit)
        recordView(*edit);
    watchViewsOfOpenEdits();
}

void AnnotationTool::releaseOpenEdit()
{
    // Another instance may have taken over in the meantime, and its claim must not be cleared from
    // here.
    if (openEditOwner() == this)
        openEditOwner() = nullptr;
}

// If the edit ends while a pan or zoom holds its pointer, the interacting flag in State serves
// that gesture, so only the loan is dropped and the flag stays up.
void AnnotationTool::releaseInteraction()
{
    if (lentDrawing() == this) {
        lentDrawing() = nullptr; // the view gesture goes on to its own release
        return;
    }
    State::instance().setInteractingWithTool(false);
}

// The open drawing that waits for a click, or null. It is also null during a loan and when State
// names another tool or no interaction, so a click is not handed to a drawing that something else
// has overtaken.
AnnotationTool* AnnotationTool::drawingAwaitingClick()
{
    AnnotationTool* owner = openEditOwner();
    if (!owner || lentDrawing() || !owner->edit || !owner->edit->annotation || !owner->edit->awaitingClick)
        return nullptr;
    const State& state = State::instance();
    if (!state.isInteractingWithTool() || state.interactingToolName() != owner->currentToolName())
        return nullptr;
    return owner;
}

bool AnnotationTool::isLentToViewGesture() const
{
    return lentDrawing() == this;
}

void AnnotationTool::endDrawingLeftBeforeItsClick()
{
    // Passes true because the pointer leaving changes nothing in the view. A shape that is drawn
    // enough with its clicked points is kept; otherwise it is removed.
    if (edit && edit->awaitingClick && openEditOwner() == this)
        endEditForViewChange(true);
}

// Recognizes the second press of a double click whose first click ended a drawing, so it can be
// told apart from a press that starts something new.
bool AnnotationTool::isPressOnJustFinishedDrawing(const ToolEvent& event)
{
    const auto& at = justFinishedClick();
    return at && event.doubleClick && event.mouseButton == MouseButton::Primary &&
           at->viewportId == event.viewportId && onSamePlace(at->canvas, event.currentPoints.canvas);
}

void AnnotationTool::pointerMovedTo(const ToolEvent& event)
{
    auto& at = justFinishedClick();
    // Moves within the slack keep the record, so a slight tremble between the two presses of a
    // double click does not erase it.
    if (at && (at->viewportId != event.viewportId || !onSamePlace(at->canvas, event.currentPoints.canvas)))
        at.reset();
}

void AnnotationTool::lendPointerToViewGesture()
{
    // Without an edit there is nothing to lend, and a loan made by another tool is left alone.
    if (edit)
        lentDrawing() = this;
}

void AnnotationTool::resumeLentDrawing()
{
    AnnotationTool* drawing = lentDrawing();
    // Cleared before the checks, so the loan is over even when the drawing was closed or displaced
    // during the gesture and cannot go on.
    lentDrawing() = nullptr;
    if (!drawing || openEditOwner() != drawing || !drawing->edit || !drawing->edit->annotation)
        return;
    // The pan or zoom moved the view the drawing goes on in.
    recordView(*drawing->edit);
    // Without its flag and name back in State, drawingAwaitingClick would no longer find this
    // drawing.
    State::instance().setInteractingWithTool(true);
    State::instance().setInteractingToolName(drawing->currentToolName());
}

std::shared_ptr<stateManagement::Annotation> AnnotationTool::addNewAnnotation(const ToolEvent& event, InteractionType)
{
    // Without a world position no point can be placed; leaving here keeps the store, the cursor
    // and State untouched.
    if (!event.currentPoints.world)
        return {};
    setDrawing(true);
    auto annotation = createAnnotation(event, initialPoints(event));
    if (!annotation) {
        setDrawing(false);
        return {};
    }
    // Stored before the edit opens, so the render requested at the end already finds the
    // annotation.
    addAnnotation(annotation, getAnnotationGroupSelectorForViewport(event.viewportId));
    EditData data;
    data.annotation = annotation;
    data.renderViewportIds = getViewportIdsWithToolToRender(event.viewportId, currentToolName());
    data.editedHandleIndex = initialHandleIndex();
    data.isNewAnnotation = true;
    data.viewportId = event.viewportId;
    // mouseMoveCallback measures from this point to decide whether the annotation has been given a
    // size yet.
    data.pressCanvas = event.currentPoints.canvas;
    // Stays set for the whole drawing, whereas a multi-part tool clears isNewAnnotation after its
    // first part. endCallback and endEditOnViewChange rely on it to recognize a drawing in its
    // later parts.
    data.newDrawing = true;
    // The press counts as the first placed point: a release on it waits for a click, and a view
    // change before the next point falls back to these points.
    data.placedCanvas = event.currentPoints.canvas;
    data.placedPoints = annotation->handlePoints;
    edit = std::move(data);
    justFinishedClick().reset();
    claimOpenEdit();
    activateDraw();
    hideCursorForViewport(event.viewportId);
    triggerAnnotationRenderForViewportIds(edit->renderViewportIds);
    return annotation;
}

// Opens an edit on an existing annotation. A handle index moves that handle, textBoxDrag moves the
// text box, and neither moves the whole shape. No placed point is recorded, so a release near the
// press is not taken for one that waits for a click.
void AnnotationTool::beginEdit(const ToolEvent& event, const std::shared_ptr<Annotation>& annotation,
                               std::optional<int> handleIndex, bool textBoxDrag)
{
    EditData data;
    data.annotation = annotation;
    data.renderViewportIds = getViewportIdsWithToolToRender(event.viewportId, currentToolName());
    data.editedHandleIndex = handleIndex;
    data.textBoxDrag = textBoxDrag;
    data.viewportId = event.viewportId;
    edit = std::move(data);
    claimOpenEdit();
    setDrawing(true);
    activateDraw();
    hideCursorForViewport(event.viewportId);
    triggerAnnotationRenderForViewportIds(edit->renderViewportIds);
}

void AnnotationTool::handleSelectedCallback(const ToolEvent& event, const std::shared_ptr<Annotation>& annotation,
                                            int handleIndex)
{
    if (!annotation)
        return;
    annotation->highlighted = true;
    annotation->activeHandleIndex.reset();
    // getHandleNearImagePoint answers -1 for the text box. So -1 gives no handle and a text box
    // drag, while 2 gives handle 2 and no text box drag.
    const bool textBox = handleIndex == -1;
    beginEdit(event, annotation, textBox ? std::nullopt : std::optional<int>(handleIndex), textBox);
}

void AnnotationTool::toolSelectedCallback(const ToolEvent& event, const std::shared_ptr<Annotation>& annotation)
{
    if (!annotation)
        return;
    annotation->highlighted = true;
    beginEdit(event, annotation, std::nullopt, false);
}

void AnnotationTool::dragCallback(const ToolEvent& event)
{
    // Without a world position the event is dropped entirely, so moved stays as it was and no
    // change is announced.
    if (!edit || !edit->annotation || !event.currentPoints.world)
        return;
    // Moves over another viewport would put the handle on another image.
    if (event.viewportId != edit->viewportId)
        return;
    // A copy of the pointer, so the annotation outlives the edit if the render request below leads
    // to its end.
    const std::shared_ptr<Annotation> annotation = edit->annotation;
    const auto& worldDelta = event.deltaPoints.world;
    if (edit->textBoxDrag && worldDelta) {
        annotation->textBox.worldPosition = plus(annotation->textBox.worldPosition, *worldDelta);
        // From now on the render pass keeps the box where the user put it and no longer places it
        // by the anchors.
        annotation->textBox.hasMoved = true;
    } else if (edit->editedHandleIndex) {
        // Tools that reshape several points from one handle can do so by overriding this hook.
        updateHandleDrag(event, annotation, *edit->editedHandleIndex);
    } else if (!edit->textBoxDrag && worldDelta) {
        // The whole shape moves by the same step: a delta of (2,0,0) takes (1,1,0) and (5,1,0) to
        // (3,1,0) and (7,1,0), so its lengths and angles stay.
        for (auto& point : annotation->handlePoints)
            point = plus(point, *worldDelta);
    }
    // Marks cached statistics as out of date; a tool's text pass may clear the mark once it has
    // measured again.
    annotation->invalidated = true;
    edit->moved = true;
    triggerAnnotationRenderForViewportIds(edit->renderViewportIds);
    stateManagement::triggerAnnotationModified(annotation, event.viewportId);
}

void AnnotationTool::endCallback(const ToolEvent& event)
{
    if (!edit || !edit->annotation) {
        AnnotationTool* owner = openEditOwner();
        // The owner holds an edit with an annotation, so its own call does not come back through
        // this branch and the hand-over happens once.
        if (!edit && owner && owner != this && owner->edit && owner->edit->annotation) {
            owner->endCallback(event);
            return;
        }
        // No instance has an edit to finish, yet flag, cursor and drawing state may still be set
        // from the press, so they are put back to idle.
        edit.reset();
        releaseOpenEdit();
        releaseInteraction();
        resetCursorForViewport(event.viewportId);
        setDrawing(false);
        return;
    }
    if (event.viewportId != edit->viewportId) {
        // A new annotation without a size (the pointer never left the press point, or came back
        // onto it); a release over another viewport drops it instead of storing it, a multi-part
        // one (an angle) as well.
        if (!isDrawnEnough()) {
            // The hook gets the edit's viewport, not the one under the pointer, and runs before
            // the removal so a multi-part tool can lower its flag. The hook may close the edit
            // itself, hence the test after it.
            ToolEvent ownEvent;
            ownEvent.viewportId = edit->viewportId;
            afterEndCallback(ownEvent);
            if (edit)
                abandonNewAnnotation();
            return;
        }
        // Otherwise the edit ends as it stands.
        finishEdit(event);
        return;
    }
    // A release on the point placed last or on the press point, or back within the click slack
    // of it, places no point: the drawing waits for the next click.
    const bool onPlacedPoint = edit->placedCanvas && onSamePlace(*edit->placedCanvas, event.currentPoints.canvas);
    // With a press and release both at (10,10) the edit stays open and the end point follows the
    // pointer; a release at a distant point then finishes it. The second half applies to new
    // annotations, so a later part of an angle is judged by beforeEndCallback.
    if (onPlacedPoint || (edit->isNewAnnotation && (!edit->moved || drawnShapeCollapsed()))) {
        edit->awaitingClick = true;
        return;
    }
    if (!beforeEndCallback(event)) {
        if (edit) {
            edit->awaitingClick = true;
            // Records what this click fixed. A second release here adds no point, and a view
            // change brings the shape back to these points. The hook may have closed the edit, so
            // it is tested first.
            edit->placedCanvas = event.currentPoints.canvas;
            if (edit->annotation)
                edit->placedPoints = edit->annotation->handlePoints;
            triggerAnnotationRenderForViewportIds(edit->renderViewportIds);
        }
        return;
    }
    // Read beforehand, because finishEdit resets the edit.
    const bool drawingEnds = edit->newDrawing;
    finishEdit(event);
    if (drawingEnds)
        justFinishedClick() = FinishedClick{event.viewportId, event.currentPoints.canvas};
}

void AnnotationTool::endEditForViewChange(bool viewStillShown)
{
    if (!edit || !edit->annotation)
        return;
    // Copied first, as the call below resets the edit that holds it.
    const QString viewportId = edit->viewportId;
    endEditOnViewChange();
    // No click ended it.
    justFinishedClick().reset();
    // The record of a finished edit is written after this turn, from the statistics this pass
    // keeps for the image the shape lies on.
    if (viewStillShown)
        stateManagement::AnnotationRenderingEngine::instance().triggerRender(viewportId);
}

bool AnnotationTool::isDrawnEnough() const
{
    // An annotation that is not new is always drawn enough here, so ending an edit early does not
    // remove a stored one.
    return edit && (!edit->isNewAnnotation || (edit->moved && !drawnShapeCollapsed()));
}

bool AnnotationTool::isCollapsedOnCanvas(const QList<QPointF>& canvasPoints) const
{
    return firstTwoOnSamePlace(canvasPoints);
}

// Measured on the canvas, so the answer depends on the zoom. It is false when the viewport is gone
// or a point does not project: a shape that cannot be judged is not held to be collapsed.
bool AnnotationTool::drawnShapeCollapsed() const
{
    if (!edit || !edit->annotation)
        return false;
    const Viewport* viewport = viewportOf(edit->viewportId);
    if (!viewport)
        return false;
    QList<QPointF> canvas;
    for (const auto& point : edit->annotation->handlePoints) {
        const auto projected = viewport->worldToCanvas(point);
        if (!projected || !isFinitePoint(*projected))
            return false;
        canvas.append(*projected);
    }
    return isCollapsedOnCanvas(canvas);
}

bool AnnotationTool::onSamePlace(const QPointF& a, const QPointF& b)
{
    return render::core::withinClickSlack(a - b);
}

bool AnnotationTool::firstTwoOnSamePlace(const QList<QPointF>& canvasPoints)
{
    return canvasPoints.size() >= 2 && onSamePlace(canvasPoints.at(0), canvasPoints.at(1));
}

bool AnnotationTool::withinSlack(double extent)
{
    // The limit itself still counts as within the slack.
    return extent <= kSamePlaceSlack;
}

void AnnotationTool::endEditOnViewChange()
{
    if (!edit || !edit->annotation)
        return;
    // A drawing waiting for its next click keeps only its clicked points.
    if (edit->awaitingClick && edit->newDrawing && !edit->placedPoints.isEmpty()) {
        // The part trailing the pointer is undone. An angle waiting for its last click has A, B, B
        // recorded, so its third point returns to the vertex, isDrawnEnough fails and the angle is
        // dropped instead of being stored with an unclicked arm.
        edit->annotation->handlePoints = edit->placedPoints;
        edit->annotation->invalidated = true;
    }
    ToolEvent ownEvent;
    // No pointer event stands behind this ending, so only the viewport is filled in and hooks must
    // not count on a position.
    ownEvent.viewportId = edit->viewportId;
    if (isDrawnEnough()) {
        finishEdit(ownEvent);
        return;
    }
    // The hook comes before the removal so that a tool can still reset its own drawing state while
    // the edit exists.
    afterEndCallback(ownEvent);
    if (edit)
        abandonNewAnnotation();
}

void AnnotationTool::abandonNewAnnotation()
{
    // The edit is reset on the next line, and the viewport, annotation and render list are still
    // needed after it. Closing the edit before cancelAnnotation means the removal happens with no
    // edit open on it, and the render comes last so that it shows the removal.
    const EditData data = *edit;
    edit.reset();
    releaseOpenEdit();
    releaseInteraction();
    resetCursorForViewport(data.viewportId);
    setDrawing(false);
    cancelAnnotation(data.annotation);
    triggerAnnotationRenderForViewportIds(data.renderViewportIds);
}

void AnnotationTool::finishEdit(const ToolEvent& event)
{
    // A copy keeps the annotation and viewport list usable after the reset below, and also if the
    // end hook closes the edit.
    const EditData data = *edit;
    // Both marks are dropped before the render request so the finished shape is drawn in its
    // resting style.
    data.annotation->activeHandleIndex.reset();
    data.annotation->highlighted = false;
    triggerAnnotationRenderForViewportIds(data.renderViewportIds);
    ToolEvent ownEvent = event;
    // A release over another viewport is passed on under the viewport of the edit; the event's
    // other fields stay as they came.
    ownEvent.viewportId = data.viewportId;
    afterEndCallback(ownEvent);
    // Announced while the edit is still set; only afterwards are the claim, State, the cursor and
    // the drawing flag let go.
    stateManagement::triggerAnnotationCompleted(data.annotation, data.viewportId);
    edit.reset();
    releaseOpenEdit();
    releaseInteraction();
    resetCursorForViewport(data.viewportId);
    setDrawing(false);
}

// ---- Hit tests ---------------------------------------------------------------------------------

std::optional<int> AnnotationTool::getHandleNearImagePoint(const ToolEvent& event,
                                                           const std::shared_ptr<Annotation>& annotation,
                                                           double proximity) const
{
    if (!annotation)
        return std::nullopt;
    const Viewport* viewport = viewportOf(event.viewportId);
    if (!viewport || isUnsupportedVolume(viewport, supportsVolumeViewport()))
        return std::nullopt;
    // One non-finite point rules the whole annotation out, in line with the render pass, which
    // does not draw it either.
    if (!hasFiniteHandlePoints(*annotation))
        return std::nullopt;
    const QPointF pointer = event.currentPoints.canvas;
    // The text box is tested before the handles, so it wins where it covers one. Its answer of -1
    // is not a handle index, and handleSelectedCallback turns it into a text box drag.
    if (isPointInsideTextBox(viewport, annotation, pointer)) {
        annotation->activeHandleIndex.reset();
        return -1;
    }
    // The first handle in range wins, not the nearest: with a proximity of 6 and handles 0 and 1
    // at distances 5 and 2, the answer is 0. A point that does not project is skipped while the
    // others are still tried.
    for (int i = 0; i < annotation->handlePoints.size(); ++i) {
        const auto canvas = viewport->worldToCanvas(annotation->handlePoints.at(i));
        if (!canvas || !isFinitePoint(*canvas))
            continue;
        if (std::hypot(canvas->x() - pointer.x(), canvas->y() - pointer.y()) <= proximity) {
            // A lasting side effect: the render pass reads this index to show handles under the
            // pointer.
            annotation->activeHandleIndex = i;
            return i;
        }
    }
    // With nothing near, the mark of an earlier hover is removed, or the handles would stay on
    // screen.
    annotation->activeHandleIndex.reset();
    return std::nullopt;
}

bool AnnotationTool::isPointNearTool(const ToolEvent& event, const std::shared_ptr<Annotation>& annotation,
                                     double proximity) const
{
    const Viewport* viewport = viewportOf(event.viewportId);
    if (isUnsupportedVolume(viewport, supportsVolumeViewport()))
        return false;
    const auto canvasPoints = canvasCoordinatesForAnnotation(viewport, annotation, minimumPointCount());
    if (!canvasPoints)
        return false;
    return isPointNearShape(*canvasPoints, event.currentPoints.canvas, proximity);
}

bool AnnotationTool::isPointInsideTextBox(const Viewport* viewport, const std::shared_ptr<Annotation>& annotation,
                                          const QPointF& canvasPoint) const
{
    if (!viewport || !annotation)
        return false;
    // These are the world corners left by the last render pass. Projecting them again keeps the
    // test in step with a camera that has moved since.
    const auto& box = annotation->textBox.worldBoundingBox;
    double minX = 0.0, maxX = 0.0, minY = 0.0, maxY = 0.0;
    bool first = true;
    // The extremes are collected over the four corners because a flipped or rotated view can swap
    // which corner is leftmost or topmost. One corner that does not project rules the box out.
    for (const auto& corner : {box.topLeft, box.topRight, box.bottomLeft, box.bottomRight}) {
        const auto canvas = viewport->worldToCanvas(corner);
        if (!canvas || !isFinitePoint(*canvas))
            return false;
        minX = first ? canvas->x() : std::min(minX, canvas->x());
        maxX = first ? canvas->x() : std::max(maxX, canvas->x());
        minY = first ? canvas->y() : std::min(minY, canvas->y());
        maxY = first ? canvas->y() : std::max(maxY, canvas->y());
        first = false;
    }
    const double width = maxX - minX;
    const double height = maxY - minY;
    // Corners that fall together span no area, so a box smaller than one canvas unit either way
    // takes no press.
    if (width < 1.0 || height < 1.0)
        return false;
    return QRectF(minX, minY, width, height).contains(canvasPoint);
}

// Drops a perpendicular onto the line and clamps it to the segment. For (0,0) to (10,0) and the
// point (13,4), t is 130 / 100 = 1.3, clamped to 1; the nearest point is (10,0) and the distance
// is 5.
double AnnotationTool::distanceToSegment(const QPointF& point, const QPointF& start, const QPointF& end)
{
    const QPointF d = end - start;
    const double squared = d.x() * d.x() + d.y() * d.y();
    // A segment no longer than 0.001 is treated as its start point, which avoids dividing by a
    // length near zero.
    if (squared <= 1e-6)
        return std::hypot(point.x() - start.x(), point.y() - start.y());
    const QPointF offset = point - start;
    const double t = std::clamp((offset.x() * d.x() + offset.y() * d.y()) / squared, 0.0, 1.0);
    const QPointF nearest = start + t * d;
    return std::hypot(nearest.x() - point.x(), nearest.y() - point.y());
}

// Both points start on one spot and the edited handle pulls one away. Without a world position the
// list is empty.
QList<std::array<double, 3>> AnnotationTool::twoPointsAtPointer(const ToolEvent& event)
{
    if (!event.currentPoints.world)
        return {};
    return {*event.currentPoints.world, *event.currentPoints.world};
}

bool AnnotationTool::isNearFirstSegment(const QList<QPointF>& canvasPoints, const QPointF& point, double proximity)
{
    return canvasPoints.size() >= 2 && distanceToSegment(point, canvasPoints.at(0), canvasPoints.at(1)) <= proximity;
}

// ---- Helpers -----------------------------------------------------------------------------------

double calibratedIndexLength(const utilities::CalibratedLengthUnitsAndScale& scale,
                             const QList<std::array<double, 3>>& points)
{
    // No length exists for fewer than two points. NaN keeps that apart from a true length of 0,
    // and roundNumber writes it as text.
    if (points.size() < 2)
        return std::nan("");
    double total = 0.0;
    for (int i = 1; i < points.size(); ++i) {
        const auto& a = points.at(i - 1);
        const auto& b = points.at(i);
        // Each axis is divided by its own scale before the root is taken. With scale (2,1,1), the
        // step from (0,0,0) to (6,4,0) becomes (3,4,0) and adds 5.
        const double dx = (b[0] - a[0]) / scale.scale[0];
        const double dy = (b[1] - a[1]) / scale.scale[1];
        const double dz = (b[2] - a[2]) / scale.scale[2];
        total += std::sqrt(dx * dx + dy * dy + dz * dz);
    }
    return total;
}

double AnnotationTool::calculateLengthInIndex(const utilities::CalibratedLengthUnitsAndScale& scale,
                                              const QList<std::array<double, 3>>& points) const
{
    return calibratedIndexLength(scale, points);
}

QString AnnotationTool::roundNumber(double value, int decimals) const
{
    if (std::isnan(value))
        return QStringLiteral("NaN");
    // Fixed notation keeps trailing zeros and uses a point whatever the locale: 12.5 with two
    // decimals gives 12.50.
    return QString::number(value, 'f', decimals);
}

void AnnotationTool::updateTextBoxWorldBoundingBox(Viewport* viewport, const std::shared_ptr<Annotation>& annotation,
                                                   const utilities::drawing::TextBoxRect& rect) const
{
    if (!viewport || !annotation)
        return;
    const auto topLeft = viewport->canvasToWorld(QPointF(rect.x, rect.y));
    const auto topRight = viewport->canvasToWorld(QPointF(rect.x + rect.width, rect.y));
    const auto bottomLeft = viewport->canvasToWorld(QPointF(rect.x, rect.y + rect.height));
    const auto bottomRight = viewport->canvasToWorld(QPointF(rect.x + rect.width, rect.y + rect.height));
    // Either the four corners are replaced together or none is, so the stored box never mixes two
    // render passes.
    if (!topLeft || !topRight || !bottomLeft || !bottomRight)
        return;
    auto& box = annotation->textBox.worldBoundingBox;
    box.topLeft = *topLeft;
    box.topRight = *topRight;
    box.bottomLeft = *bottomLeft;
    box.bottomRight = *bottomRight;
}

// ---- Render pass -------------------------------------------------------------------------------

bool AnnotationTool::renderAnnotation(const QString& viewportId)
{
    Viewport* viewport = viewportOf(viewportId);
    if (!viewport || isUnsupportedVolume(viewport, supportsVolumeViewport()))
        return false;
    ToolGroup* group = ToolGroupManager::instance().getToolGroupForViewport(viewportId);
    if (!group)
        return false;
    // A tool that is unknown to the group or disabled in it draws nothing; the other modes draw.
    const ToolOptions* options = group->getToolOptions(currentToolName());
    if (!options || options->mode == ToolMode::Disabled)
        return false;
    const ToolMode mode = options->mode;
    const QString groupId = group->id();
    using stateManagement::config::getStyleProperty;
    // Styles read with this pair stay the same whether the annotation is highlighted or the tool
    // is active. Color, line width, text color and text box visibility use the real state and
    // mode.
    constexpr auto plain = AnnotationStyleState::Default;
    constexpr auto plainMode = ToolMode::Disabled;

    const auto annotations = filterInteractableAnnotationsForViewport(
        viewportId,
        stateManagement::getAnnotations(currentToolName(), getAnnotationGroupSelectorForViewport(viewportId)));
    bool drawnAny = false;
    for (const auto& annotation : annotations) {
        // A bad annotation is passed over by itself, so the remaining ones are still drawn.
        if (!hasFiniteHandlePoints(*annotation))
            continue;
        const auto canvasPoints = canvasCoordinatesForAnnotation(viewport, annotation, minimumPointCount());
        if (!canvasPoints)
            continue;
        const StyleSpecifier specifier{annotation->annotationUID, viewportId, groupId, currentToolName()};
        const AnnotationStyleState state = styleStateForAnnotation(annotation);
        const QVariant color = annotationStyleProperty(QStringLiteral("color"), specifier, state, mode, annotation);
        const QVariant lineWidth = getStyleProperty(QStringLiteral("lineWidth"), specifier, state, mode);
        const QVariant lineDash = getStyleProperty(QStringLiteral("lineDash"), specifier, plain, plainMode);
        const QVariant shadow = getStyleProperty(QStringLiteral("shadow"), specifier, plain, plainMode);
        const QVariant handleRadius = handleRadiusForAnnotation(
            annotation, getStyleProperty(QStringLiteral("handleRadius"), specifier, plain, plainMode));
        const bool showHandlesAlways =
            getStyleProperty(QStringLiteral("showHandlesAlways"), specifier, plain, plainMode).toBool();
        const bool textBoxVisible =
            getStyleProperty(QStringLiteral("textBoxVisibility"), specifier, state, mode).toBool();
        const QVariant fontFamily = getStyleProperty(QStringLiteral("textBoxFontFamily"), specifier, plain, plainMode);
        const QVariant fontSize = getStyleProperty(QStringLiteral("textBoxFontSize"), specifier, plain, plainMode);
        const QVariant textColor =
            annotationStyleProperty(QStringLiteral("textBoxColor"), specifier, state, mode, annotation);
        const QVariant background =
            getStyleProperty(QStringLiteral("textBoxBackground"), specifier, plain, plainMode);
        const QVariant linkWidth =
            getStyleProperty(QStringLiteral("textBoxLinkLineWidth"), specifier, plain, plainMode);
        const QVariant linkDash = getStyleProperty(QStringLiteral("textBoxLinkLineDash"), specifier, plain, plainMode);
        const QVariant borderRadius =
            getStyleProperty(QStringLiteral("textBoxBorderRadius"), specifier, plain, plainMode);
        const QVariant margin = getStyleProperty(QStringLiteral("textBoxMargin"), specifier, plain, plainMode);
        const QVariant linkColorStyle =
            getStyleProperty(QStringLiteral("textBoxLinkLineColor"), specifier, plain, plainMode);

        renderShape(viewport, viewportId, annotation, *canvasPoints, color, lineWidth, lineDash, shadow);

        QList<QPointF> handles;
        // Three cases in order: the style or a highlight shows the handles at every point, a
        // hovered handle shows itself or the whole set as the tool chooses, and otherwise none is
        // drawn.
        if (showHandlesAlways || (annotation->highlighted && renderHandlesOnHighlight())) {
            handles = *canvasPoints;
        } else if (renderActiveHandle() && annotation->activeHandleIndex && *annotation->activeHandleIndex >= 0 &&
                   *annotation->activeHandleIndex < canvasPoints->size()) {
            handles = renderOnlyActiveHandle() ? QList<QPointF>{canvasPoints->at(*annotation->activeHandleIndex)}
                                               : *canvasPoints;
        }
        if (!handles.isEmpty()) {
            drawing::DrawHandleOptions handleOptions;
            handleOptions.color = color;
            handleOptions.handleRadius = handleRadius;
            handleOptions.width = QStringLiteral("2");
            handleOptions.lineWidth = lineWidth;
            handleOptions.fill = QStringLiteral("transparent");
            handleOptions.type = QStringLiteral("circle");
            handleOptions.opacity = 1.0;
            drawing::drawHandles(viewport, annotation->annotationUID, QStringLiteral("0"), handles, handleOptions);
        }

        // Asked for even when the text box is hidden, because a tool may measure and cache its
        // statistics while making the text.
        const QList<QString> lines = textLines(annotation, viewport);
        if (textBoxVisible && !lines.isEmpty()) {
            const QList<QPointF> anchors = textBoxAnchorPoints(*canvasPoints);
            std::optional<QPointF> position;
            // A box the user moved is drawn from its stored world position. If that does not
            // project, the automatic place serves for this pass.
            if (annotation->textBox.hasMoved) {
                const auto projected = viewport->worldToCanvas(annotation->textBox.worldPosition);
                if (projected && isFinitePoint(*projected))
                    position = projected;
            }
            if (!position) {
                position = utilities::drawing::getTextBoxCoordsCanvas(
                    anchors, QSizeF(viewport->width(), viewport->height()), lines, viewportId);
                // An automatic place is stored too, so the first drag delta starts from where the
                // box is shown. For a box the user moved, the stored position is kept even when
                // the fallback was used.
                if (!annotation->textBox.hasMoved) {
                    if (const auto world = viewport->canvasToWorld(*position))
                        annotation->textBox.worldPosition = *world;
                }
            }
            const QString linkColorText = linkColorStyle.toString().trimmed();
            drawing::DrawLinkedTextBoxOptions boxOptions;
            boxOptions.textBox.fontFamily = fontFamily;
            boxOptions.textBox.fontSize = fontSize;
            boxOptions.textBox.color = textColor;
            boxOptions.textBox.background = background;
            boxOptions.textBox.margin = margin;
            boxOptions.textBox.borderRadius = borderRadius;
            boxOptions.textBox.lineHeight = 1.2;
            boxOptions.textBox.offset = 25;
            // A link color that is blank after trimming means the link takes the color of the
            // text.
            boxOptions.link.color = linkColorText.isEmpty() ? textColor : linkColorStyle;
            boxOptions.link.width = linkWidth;
            boxOptions.link.lineWidth = linkWidth;
            boxOptions.link.lineDash = linkDash;
            boxOptions.link.shadow = false;
            boxOptions.link.opacity = 1.0;
            const auto rect = drawing::drawLinkedTextBox(viewport, annotation->annotationUID, QStringLiteral("1"),
                                                         lines, *position, anchors, boxOptions);
            // Keeps the drawn rectangle for isPointInsideTextBox, which is how a later press finds
            // the box.
            updateTextBoxWorldBoundingBox(viewport, annotation, rect);
        } else {
            // A box that is not on screen must not take presses.
            annotation->textBox.worldBoundingBox = {};
        }
        drawnAny = true;
    }
    return drawnAny;
}

} // namespace render::tools
