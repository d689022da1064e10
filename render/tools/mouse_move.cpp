#include "render/tools/mouse_move.h"

#include "render/core/rendering_engine.h"
#include "render/core/viewport.h"
#include "render/tools/annotation_candidates.h"
#include "render/tools/annotation_tool.h"
#include "render/tools/base_tool.h"
#include "render/tools/mouse_dispatch.h"
#include "render/tools/state.h"
#include "render/tools/stateManagement/annotation_rendering_engine.h"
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

constexpr double hoverProximity = 8.0;

// Highlights every annotation under the pointer and marks the handle under it active; asks for
// one annotation render of the viewport when any flag changed. Answers whether any annotation
// is under the pointer.
bool updateAnnotationHover(const ToolEvent& event)
{
    bool anyHovered = false;
    bool changed = false;
    forEachInteractableAnnotation(
        event, getAnnotationToolsForMouseEvent(event), [&](AnnotationTool* tool, const auto& annotation) {
            const std::optional<int> previousHandle = annotation->activeHandleIndex;
            const std::optional<int> handle = tool->getHandleNearImagePoint(event, annotation, hoverProximity);
            bool hovered = false;
            if (handle && *handle >= 0) {
                annotation->activeHandleIndex = *handle;
                hovered = true;
            } else if (handle) {
                annotation->activeHandleIndex.reset();
                hovered = true;
            } else {
                hovered = tool->isPointNearTool(event, annotation, hoverProximity);
                annotation->activeHandleIndex.reset();
            }
            anyHovered = anyHovered || hovered;
            if (annotation->activeHandleIndex != previousHandle)
                changed = true;
            if (annotation->highlighted != hovered) {
                annotation->highlighted = hovered;
                changed = true;
            }
            return false; // every annotation under the pointer is highlighted
        });
    if (changed)
        triggerAnnotationRenderForViewportIds({event.viewportId});
    return anyHovered;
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

    // The crosshairs hover joins here once that tool exists.
    const bool anyHovered = updateAnnotationHover(event);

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
