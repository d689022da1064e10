#include "render/tools/mouse_move.h"

#include "render/core/rendering_engine.h"
#include "render/core/viewport.h"
#include "render/tools/base_tool.h"
#include "render/tools/mouse_dispatch.h"
#include "render/tools/state.h"
#include "render/tools/tool_group.h"
#include "render/tools/tool_group_manager.h"

namespace render::tools {

namespace {

Viewport* viewportOf(const QString& viewportId)
{
    auto* engine = RenderingEngine::instance();
    return engine ? engine->getViewport(viewportId) : nullptr;
}

// Over an image a brush draws its own outline, so the system cursor is hidden there.
void updateBrushInteractableHoverCursor(const ToolEvent& event, const QString& toolName, bool hovering)
{
    if (!ToolGroup::isBrushCursorToolName(toolName))
        return;
    Viewport* viewport = viewportOf(event.viewportId);
    if (!viewport)
        return;
    if (hovering || !viewport->getImageData()) {
        viewport->removeBrushCursorActor(toolName);
        viewport->setCursor(Qt::ArrowCursor);
        return;
    }
    viewport->setCursor(Qt::BlankCursor);
}

} // namespace

void mouseMove(const ToolEvent& event)
{
    State& state = State::instance();
    ToolGroup* group = ToolGroupManager::instance().getToolGroupForViewport(event.viewportId);
    if (state.isInteractingWithTool()) {
        BaseTool* target = getActiveToolForMouseEvent(event);
        const QString name = state.interactingToolName();
        if (!name.isEmpty() && group)
            target = group->getTool(name);
        if (target)
            target->mouseMoveCallback(event);
        return;
    }

    // Annotation and crosshairs hover come with those tool kinds; nothing is hovered here yet.
    const bool anyHovered = false;

    if (!group)
        return;
    const QString primaryName = group->getActivePrimaryMouseButtonTool();
    if (primaryName.isEmpty())
        return;
    BaseTool* primary = group->getTool(primaryName);
    if (!primary)
        return;
    BaseTool* active = getActiveToolForMouseEvent(event);
    BaseTool* target = active ? active : primary;
    if (active && active != primary) {
        if (ToolGroup::isBrushCursorToolName(primaryName)) {
            if (Viewport* viewport = viewportOf(event.viewportId))
                viewport->removeBrushCursorActor(primaryName);
        }
        group->setViewportCursorByToolName(event.viewportId, active->name());
    }
    if (anyHovered && ToolGroup::isBrushCursorToolName(target->name())) {
        updateBrushInteractableHoverCursor(event, primaryName, true);
        return;
    }
    if (!ToolGroup::isBrushCursorToolName(target->name()))
        group->setViewportCursorByToolName(event.viewportId, target->name());
    updateBrushInteractableHoverCursor(event, target->name(), false);
    target->mouseMoveCallback(event);
}

} // namespace render::tools
