/*
 * Decides which tool of a viewport's group receives a pointer event. Drag and release follow the
 * interaction recorded in State: the tool named there is served first, and the binding lookup
 * steps in when no name is recorded or the viewport has no group. The wheel uses the binding
 * lookup alone and is ignored during an interaction. A drag may also pass from one view tool to
 * another without a release of the button. The last function finds the viewports that have to be
 * redrawn together for a tool.
 */
#include "render/tools/mouse_dispatch.h"

#include "render/core/rendering_engine.h"
#include "render/core/viewport.h"
#include "render/tools/annotation_tool.h"
#include "render/tools/base_tool.h"
#include "render/tools/state.h"
#include "render/tools/tool_group.h"
#include "render/tools/tool_group_manager.h"

namespace render::tools {

namespace {

ToolGroup* groupFor(const ToolEvent& event)
{
    return ToolGroupManager::instance().getToolGroupForViewport(event.viewportId);
}

} // namespace

bool isRuntimeSwitchableViewTool(const QString& name)
{
    return name == QLatin1String("Pan") || name == QLatin1String("Zoom") || name == QLatin1String("WindowLevel");
}

BaseTool* getActiveToolForMouseEvent(const ToolEvent& event)
{
    ToolGroup* group = groupFor(event);
    if (!group)
        return nullptr;
    // Button and modifier must both match: a tool bound to a button without a modifier is not
    // found while a modifier is held. With two matching tools, the earlier one in the group wins.
    const ToolBinding wanted{event.mouseButton, event.modifierKey};
    for (const QString& name : group->toolNames()) {
        const ToolOptions* options = group->getToolOptions(name);
        if (!options || options->mode != ToolMode::Active)
            continue;
        if (options->bindings.contains(wanted))
            return group->getTool(name);
    }
    return nullptr;
}

QList<BaseTool*> getToolsWithModesForMouseEvent(const ToolEvent& event, const QList<ToolMode>& modes,
                                                std::optional<MouseButton> button)
{
    QList<BaseTool*> result;
    ToolGroup* group = groupFor(event);
    if (!group)
        return result;
    for (const QString& name : group->toolNames()) {
        const ToolOptions* options = group->getToolOptions(name);
        if (!options || !modes.contains(options->mode))
            continue;
        // Without a button the bindings are not looked at, so a tool that has none can be
        // returned. With a button, one matching binding is enough, and a tool with several is
        // still added once.
        if (button) {
            bool bound = false;
            for (const ToolBinding& binding : options->bindings)
                bound = bound || binding.mouseButton == *button;
            if (!bound)
                continue;
        }
        if (BaseTool* tool = group->getTool(name))
            result.append(tool);
    }
    return result;
}

void mouseDrag(const ToolEvent& event)
{
    State& state = State::instance();
    if (!state.isInteractingWithTool())
        return;
    const QString interactingName = state.interactingToolName();
    ToolGroup* group = groupFor(event);
    if (interactingName.isEmpty() || !group) {
        if (BaseTool* active = getActiveToolForMouseEvent(event))
            active->mouseDragCallback(event);
        return;
    }
    BaseTool* interacting = group->getTool(interactingName);
    if (!interacting)
        return;
    // Any other tool keeps its drag until the release, whatever modifier is pressed or let go
    // meanwhile.
    if (!isRuntimeSwitchableViewTool(interacting->name())) {
        interacting->mouseDragCallback(event);
        return;
    }
    BaseTool* next = getActiveToolForMouseEvent(event);
    if (next && next != interacting && isRuntimeSwitchableViewTool(next->name())) {
        // The hand-over imitates a release and a new press with the same event: the running tool
        // is ended before the next one starts, so the two do not interact at once. If Pan is bound
        // to the plain button and Zoom to the same button with a modifier, pressing that modifier
        // in mid-drag ends Pan and starts Zoom.
        interacting->mouseUpCallback(event);
        bool taken = next->preMouseDownCallback(event);
        // The ordinary press is offered only when the earlier callback declined it. If both
        // decline, the next tool gets no drag, and the previous one has already ended.
        if (!taken)
            taken = next->mouseDownCallback(event);
        if (taken)
            next->mouseDragCallback(event);
        return;
    }
    interacting->mouseDragCallback(event);
}

void mouseUp(const ToolEvent& event)
{
    State& state = State::instance();
    if (!state.isInteractingWithTool())
        return;
    const QString interactingName = state.interactingToolName();
    ToolGroup* group = groupFor(event);
    BaseTool* target = nullptr;
    // The release belongs to the tool that is interacting, even when the modifier has changed
    // since the press and the bindings would now select another. A recorded name that the group
    // does not know leaves the target null, and no tool is called.
    if (!interactingName.isEmpty() && group)
        target = group->getTool(interactingName);
    else
        target = getActiveToolForMouseEvent(event);
    // The callback can end the interaction, which is why the state is asked again afterwards
    // instead of relying on the answer from the top.
    if (target)
        target->mouseUpCallback(event);
    // The view gesture that took the pointer from a drawing has ended: the drawing goes on.
    if (!state.isInteractingWithTool())
        AnnotationTool::resumeLentDrawing();
}

void mouseWheel(const ToolEvent& event)
{
    if (State::instance().isInteractingWithTool())
        return;
    if (BaseTool* active = getActiveToolForMouseEvent(event))
        active->mouseWheelCallback(event);
}

QList<QString> getViewportIdsWithToolToRender(const QString& viewportId, const QString& toolName)
{
    // The answer whenever no wider set can be determined: no group, no viewport, no frame of
    // reference, or a tool that is unknown to the group or disabled.
    const QList<QString> alone{viewportId};
    ToolGroup* group = ToolGroupManager::instance().getToolGroupForViewport(viewportId);
    auto* engine = RenderingEngine::instance();
    Viewport* viewport = engine ? engine->getViewport(viewportId) : nullptr;
    if (!group || !viewport)
        return alone;
    const QString frameOfReference = viewport->getFrameOfReferenceUID();
    if (frameOfReference.isEmpty())
        return alone;
    const ToolOptions* options = group->getToolOptions(toolName);
    if (!options || options->mode == ToolMode::Disabled)
        return alone;
    QList<QString> kept;
    for (const QString& id : group->viewportIds()) {
        // The group may list an id for which the engine has no viewport; such ids are left out.
        Viewport* other = engine->getViewport(id);
        if (other && other->getFrameOfReferenceUID() == frameOfReference)
            kept.append(id);
    }
    return kept.isEmpty() ? alone : kept;
}

} // namespace render::tools
