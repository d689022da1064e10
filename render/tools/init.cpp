/*
 * Subscribes the tool framework to the rendering engine's events and turns them into tool calls
 * and redraws. Enabled and disabled events maintain the set of known viewports in State, and the
 * mouse, key, render, resize and camera listeners drop events of viewports outside it. Mouse
 * events are converted to a ToolEvent and handed to the dispatch functions. A rendered image leads
 * to an annotation redraw and, where needed, a segmentation render. The subscriptions are kept in
 * one static list, which also tells init() whether it has already run.
 */
#include "render/tools/init.h"

#include "render/core/events/render_event_target.h"
#include "render/core/rendering_engine.h"
#include "render/core/volume_viewport.h"
#include "render/tools/eventListeners/segmentation/segmentation_event_listeners.h"
#include "render/tools/mouse_dispatch.h"
#include "render/tools/mouse_down.h"
#include "render/tools/mouse_move.h"
#include "render/tools/state.h"
#include "render/tools/stateManagement/annotation_rendering_engine.h"
#include "render/tools/stateManagement/segmentation/segmentation_rendering_engine.h"
#include "render/tools/tool_group.h"
#include "render/tools/tool_group_manager.h"

#include <vtkImageSlice.h>
#include <vtkWeakPointer.h>

#include <QHash>

#include <vector>

namespace render::tools {

namespace {

using render::events::RenderEventTarget;

// Lives for the whole process once first used; being non-empty is what marks the framework as
// connected.
std::vector<RenderEventTarget::Subscription>& subscriptions()
{
    static std::vector<RenderEventTarget::Subscription> list;
    return list;
}

// Guards the cast from a raw number: 2 becomes Enum(2), while 4 or -1 becomes Enum(0).
template <typename Enum>
Enum clampToKnown(std::int32_t value)
{
    return (value >= 1 && value <= 3) ? Enum(value) : Enum(0);
}

bool isEnabled(const QString& viewportId)
{
    return State::instance().isEnabledElement(viewportId);
}

// Shows the cursor of the tool a primary press would start with the held modifier.
void syncPrimaryCursorForModifier(const QString& viewportId, ModifierKey modifierKey)
{
    ToolGroup* group = ToolGroupManager::instance().getToolGroupForViewport(viewportId);
    if (!group)
        return;
    // The lookup with the held modifier comes first. When it finds no tool, the unmodified primary
    // tool decides the cursor, so a modifier without a binding leaves the usual cursor in place.
    QString name;
    if (modifierKey != ModifierKey::None)
        name = group->getActivePrimaryMouseButtonTool(modifierKey);
    if (name.isEmpty())
        name = group->getActivePrimaryMouseButtonTool(ModifierKey::None);
    group->setViewportsCursorByToolName(name);
}

// Event has to be named by the caller, as it cannot be deduced from the handler; wrapping in
// std::function lets lambdas and plain function pointers pass through the same call.
template <typename Event, typename Handler>
void listen(RenderEventTarget& target, Handler handler)
{
    subscriptions().push_back(target.addEventListener<Event>(std::function<void(const Event&)>(handler)));
}

// Common path of press, drag, move and release: the viewport is checked before the event is
// converted, and the dispatch function is captured by value as a plain pointer.
template <typename Event>
void listenMouse(RenderEventTarget& target, void (*dispatch)(const ToolEvent&))
{
    listen<Event>(target, [dispatch](const Event& event) {
        if (!isEnabled(event.viewportId))
            return;
        const ToolEvent toolEvent = toolEventFromMouseEvent(event);
        dispatch(toolEvent);
    });
}

// Shared by the render, resize and camera listeners, since each of these can change where
// annotations lie on the canvas.
void redrawAnnotations(const QString& viewportId)
{
    triggerAnnotationRenderForViewportIds({viewportId});
}

// Segmentation overlays follow the state's events, and a stack viewport's overlay follows the
// image it shows: rendered at once before a new image is drawn, queued after it was applied.
void listenSegmentation(RenderEventTarget& target)
{
    namespace seg = render::tools::stateManagement::segmentation;
    namespace listeners = render::tools::eventListeners::segmentation;
    using namespace render::events;
    // The four state events reach their listeners without the enabled check that the viewport
    // events get.
    listen<seg::SegmentationModifiedEvent>(target, &listeners::segmentationModifiedEventListener);
    listen<seg::SegmentationDataModifiedEvent>(target, &listeners::segmentationDataModifiedEventListener);
    listen<seg::SegmentationRepresentationModifiedEvent>(target,
                                                         &listeners::segmentationRepresentationModifiedListener);
    listen<seg::SegmentationRemovedEvent>(target, &listeners::segmentationRemovedEventListener);
    listen<PreStackNewImageEvent>(target, [](const PreStackNewImageEvent& event) {
        if (isEnabled(event.viewportId))
            seg::SegmentationRenderingEngine::instance().renderSegmentationsForViewportBeforeRender(event.viewportId);
    });
}

void renderSegmentationsAfterImageRendered(const QString& viewportId)
{
    auto* engine = RenderingEngine::instance();
    if (!engine)
        return;
    // A stack viewport asks for a segmentation render after each rendered image, whereas a volume
    // viewport goes on to the once-per-volume test below.
    if (engine->getStackViewport(viewportId)) {
        render::tools::stateManagement::segmentation::triggerSegmentationRender(viewportId);
        return;
    }
    // An MPR viewport drops its label-map overlays when it shows a new volume, also when the
    // segmentation was applied while that volume still loaded: the first render of each new
    // volume draws them again. Its slices need no new upsert, the overlay follows the camera.
    static QHash<QString, vtkWeakPointer<vtkImageSlice>> renderedPipelines;
    VolumeViewport* volumeViewport = engine->getVolumeViewport(viewportId);
    if (!volumeViewport || volumeViewport->volumeId().isEmpty())
        return;
    // The first lookup of a viewport creates an empty entry. The weak pointer does not keep the
    // slice alive and becomes null when the slice is destroyed, so a new slice allocated at the
    // same address is not mistaken for the old one.
    vtkWeakPointer<vtkImageSlice>& seen = renderedPipelines[viewportId];
    // Ends the call for repeated renders of the same volume, such as those from camera moves, and
    // also while there is no slice yet, as null equals the empty entry.
    if (seen.Get() == volumeViewport->getImageSlice())
        return;
    // Recorded before the request, so that a render event raised during the request would find
    // this slice already seen.
    seen = volumeViewport->getImageSlice();
    render::tools::stateManagement::segmentation::triggerSegmentationRender(viewportId);
}

} // namespace

ToolEvent toolEventFromMouseEvent(const render::events::MouseEventBase& event, std::int32_t wheelDelta)
{
    ToolEvent toolEvent;
    toolEvent.viewportId = event.viewportId;
    // Button and modifier are carried over by number, so the values 1 to 3 must mean the same in
    // the render events and in the tool enums.
    toolEvent.mouseButton = clampToKnown<MouseButton>(std::int32_t(event.mouseButton));
    toolEvent.modifierKey = clampToKnown<ModifierKey>(std::int32_t(event.modifierKey));
    toolEvent.startPoints = event.startPoints;
    toolEvent.lastPoints = event.lastPoints;
    toolEvent.currentPoints = event.currentPoints;
    toolEvent.deltaPoints = event.deltaPoints;
    toolEvent.wheelDelta = wheelDelta;
    toolEvent.doubleClick = event.doubleClick;
    return toolEvent;
}

void addEnabledElement(const render::events::ViewportEnabledEvent& event)
{
    State::instance().addEnabledElement(event.viewportId);
}

void removeEnabledElement(const render::events::ViewportDisabledEvent& event)
{
    State::instance().removeEnabledElement(event.viewportId);
}

void init()
{
    // A second subscription would run each listener twice per event. A call made before the engine
    // exists stores nothing, so a later call can still connect.
    if (!subscriptions().empty())
        return;
    auto* engine = RenderingEngine::instance();
    if (!engine)
        return;
    RenderEventTarget& target = engine->eventTarget();
    using namespace render::events;

    // These two listeners make no enabled check because they maintain the set that the check
    // reads.
    listen<ViewportEnabledEvent>(target, [](const ViewportEnabledEvent& event) { addEnabledElement(event); });
    listen<ViewportDisabledEvent>(target, [](const ViewportDisabledEvent& event) { removeEnabledElement(event); });
    listenMouse<MouseDownEvent>(target, &mouseDown);
    listenMouse<MouseDragEvent>(target, &mouseDrag);
    listenMouse<MouseMoveEvent>(target, &mouseMove);
    listenMouse<MouseUpEvent>(target, &mouseUp);
    // The wheel does not go through listenMouse, which would leave wheelDelta at its default of 0.
    listen<MouseWheelEvent>(target, [](const MouseWheelEvent& event) {
        if (!isEnabled(event.viewportId))
            return;
        const ToolEvent toolEvent = toolEventFromMouseEvent(event, event.wheelDelta);
        mouseWheel(toolEvent);
    });
    listen<KeyDownEvent>(target, [](const KeyDownEvent& event) {
        if (isEnabled(event.viewportId))
            syncPrimaryCursorForModifier(event.viewportId,
                                         clampToKnown<ModifierKey>(std::int32_t(event.modifierKey)));
    });
    // A release runs the same lookup as a press: the modifier carried by the event picks the
    // cursor, not the key that went up.
    listen<KeyUpEvent>(target, [](const KeyUpEvent& event) {
        if (isEnabled(event.viewportId))
            syncPrimaryCursorForModifier(event.viewportId,
                                         clampToKnown<ModifierKey>(std::int32_t(event.modifierKey)));
    });
    listen<ImageRenderedEvent>(target, [](const ImageRenderedEvent& event) {
        if (!isEnabled(event.viewportId))
            return;
        redrawAnnotations(event.viewportId);
        renderSegmentationsAfterImageRendered(event.viewportId);
    });
    listenSegmentation(target);
    listen<ViewportResizedEvent>(target, [](const ViewportResizedEvent& event) {
        if (isEnabled(event.viewportId))
            redrawAnnotations(event.viewportId);
    });
    listen<CameraModifiedEvent>(target, [](const CameraModifiedEvent& event) {
        if (isEnabled(event.viewportId))
            redrawAnnotations(event.viewportId);
    });
}

} // namespace render::tools
