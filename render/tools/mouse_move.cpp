/*
 * Sends each pointer move to one receiver. While a tool is interacting, only that tool gets the
 * move and no hover is computed. Otherwise the crosshairs are tested first, then the annotations,
 * and their results meet in one ToolHoverState that the sticky step may still overwrite, so the
 * three must run in that order. The outcome picks the viewport's cursor and decides whether the
 * active or primary tool sees the move at all.
 */
#include "render/tools/mouse_move.h"

#include "render/core/rendering_engine.h"
#include "render/core/viewport.h"
#include "render/tools/annotation_candidates.h"
#include "render/tools/annotation_tool.h"
#include "render/tools/base_tool.h"
#include "render/tools/crosshairs_tool.h"
#include "render/tools/cursors/svg_cursor.h"
#include "render/tools/mouse_dispatch.h"
#include "render/tools/state.h"
#include "render/tools/stateManagement/annotation_rendering_engine.h"
#include "render/tools/tool_group.h"
#include "render/tools/tool_group_manager.h"

#include <QHash>

#include <cmath>
#include <optional>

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
    // Where something can be grabbed, or no image is shown, the brush outline is removed and the
    // arrow returns.
    if (hovering || !viewport->getImageData()) {
        viewport->removeBrushCursorActor(toolName);
        viewport->setCursor(Qt::ArrowCursor);
        return;
    }
    viewport->setCursor(Qt::BlankCursor);
}

// Serves handles and outlines alike; a press uses the same distance for handles but 6.0 for
// outlines.
constexpr double hoverProximity = 8.0;
constexpr double stickyRadius = 3.0;

struct ToolHoverState {
    bool anyHovered = false;
    bool crosshairsHovered = false;
    QString hoverOperation = QStringLiteral("None");
};

// The anchor is the canvas point of the last real hover. Sticky moves leave it in place, so a slow
// drift cannot carry the held cursor along.
struct CrosshairsCursorState {
    QPointF anchor;
    QString anchorOperation;
    bool sticky = false;
};

// Updates the crosshairs' hover state; answers whether it changed and so needs a re-render.
bool updateCrosshairsHover(const ToolEvent& event, ToolHoverState& hover)
{
    const QList<BaseTool*> candidates = getToolsWithModesForMouseEvent(event, {ToolMode::Active}) +
                                        getToolsWithModesForMouseEvent(event, {ToolMode::Passive});
    bool changed = false;
    for (BaseTool* candidate : candidates) {
        auto* crosshairs = dynamic_cast<CrosshairsTool*>(candidate);
        if (!crosshairs)
            continue;
        // The call stands left of the || so that it still runs once an earlier candidate has
        // reported a change.
        changed = crosshairs->handleDerivedHover(event) || changed;
        if (crosshairs->isHoveringDerivedGeometry(event.viewportId)) {
            hover.hoverOperation = crosshairs->hoverOperationName(event.viewportId);
            hover.crosshairsHovered = true;
        }
        // A cursor operation replaces the name set just above, and counts as a hover even when the
        // derived geometry reports none.
        const QString cursorOperation = crosshairs->hoverCursorOperationName(event);
        if (cursorOperation != QLatin1String("None")) {
            hover.hoverOperation = cursorOperation;
            hover.crosshairsHovered = true;
        }
    }
    return changed;
}

// Holds the crosshairs cursor while the pointer trembles within a few pixels of where the
// geometry was last really hovered.
bool shouldKeepCrosshairsCursorSticky(const ToolEvent& event, ToolHoverState& hover)
{
    // Lives across moves, one entry per viewport; a viewport's first lookup creates an entry that
    // is not sticky.
    static QHash<QString, CrosshairsCursorState> crosshairsCursorStates;
    CrosshairsCursorState& state = crosshairsCursorStates[event.viewportId];
    const QPointF point = event.currentPoints.canvas;
    if (hover.crosshairsHovered) {
        state = {point, hover.hoverOperation, true};
        return true;
    }
    // With the anchor at (100, 100), a pointer at (102, 102) is 2.83 away and keeps the cursor,
    // while (103, 101) is 3.16 away and loses it. Holding a modifier key also ends the hold.
    if (state.sticky && event.modifierKey == ModifierKey::None &&
        std::hypot(point.x() - state.anchor.x(), point.y() - state.anchor.y()) <= stickyRadius) {
        hover.anyHovered = true;
        hover.crosshairsHovered = true;
        hover.hoverOperation = state.anchorOperation;
        return true;
    }
    // Forgetting the anchor means that coming back within the radius is not enough; the geometry
    // must be hovered again.
    state = CrosshairsCursorState{};
    return false;
}

// Highlights every annotation under the pointer and marks the handle under it active; asks for
// one annotation render of the viewport when any flag changed or `changed` is already set.
// Answers whether any annotation is under the pointer.
bool updateAnnotationHover(const ToolEvent& event, bool changed)
{
    bool anyHovered = false;
    forEachInteractableAnnotation(
        event, getAnnotationToolsForMouseEvent(event), [&](AnnotationTool* tool, const auto& annotation) {
            // Saved before the branches below overwrite it, so that a change of handle can be
            // detected.
            const std::optional<int> previousHandle = annotation->activeHandleIndex;
            const std::optional<int> handle = tool->getHandleNearImagePoint(event, annotation, hoverProximity);
            bool hovered = false;
            if (handle && *handle >= 0) {
                annotation->activeHandleIndex = *handle;
                hovered = true;
            } else if (handle) {
                // A negative handle index counts as a hover but leaves no handle active.
                annotation->activeHandleIndex.reset();
                hovered = true;
            } else {
                // The outline is tested only when no handle was found.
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
    // Runs before the interaction state is read, so any change it makes there already counts for
    // this move.
    AnnotationTool::pointerMovedTo(event);
    State& state = State::instance();
    ToolGroup* group = ToolGroupManager::instance().getToolGroupForViewport(event.viewportId);
    if (state.isInteractingWithTool()) {
        BaseTool* target = getActiveToolForMouseEvent(event);
        const QString name = state.interactingToolName();
        // The recorded name wins over the current binding, so a modifier pressed in mid-gesture
        // does not switch tools. If the group has no tool of that name, the move is dropped.
        if (!name.isEmpty() && group)
            target = group->getTool(name);
        if (target)
            target->mouseMoveCallback(event);
        return;
    }

    ToolHoverState hover;
    const bool crosshairsChanged = updateCrosshairsHover(event, hover);
    // The annotation pass stands first in the || because it must run even when the crosshairs are
    // hovered: it clears old highlights and requests the render for a crosshairs change.
    hover.anyHovered = updateAnnotationHover(event, crosshairsChanged) || hover.crosshairsHovered;
    const bool crosshairsCursor = shouldKeepCrosshairsCursorSticky(event, hover);
    // Read after the sticky step, which can turn the flag on.
    const bool anyHovered = hover.anyHovered;

    if (!group)
        return;
    const QString primaryName = group->getActivePrimaryMouseButtonTool();
    if (primaryName.isEmpty())
        return;
    BaseTool* primary = group->getTool(primaryName);
    if (!primary)
        return;
    BaseTool* active = getActiveToolForMouseEvent(event);
    // The crosshairs cursor overrides every tool cursor, and the tool gets no move. With a
    // modifier held, the bound tool's cursor is chosen below instead.
    if (crosshairsCursor && event.modifierKey == ModifierKey::None) {
        if (Viewport* viewport = viewportOf(event.viewportId)) {
            for (const char* item : {"Brush", "SphereBrush", "Eraser", "SphereEraser"})
                viewport->removeBrushCursorActor(QString::fromLatin1(item));
        }
        if (Viewport* viewport = viewportOf(event.viewportId)) {
            std::optional<QCursor> cursor;
            if (hover.hoverOperation == QLatin1String("DragAll"))
                cursor = cursors::getDefinedSVGCursor(QStringLiteral("CrosshairsDrag"), false, QColor(255, 209, 102));
            viewport->setCursor(cursor ? *cursor : QCursor(Qt::ArrowCursor));
        }
        return;
    }
    BaseTool* target = active ? active : primary;
    if (active && active != primary) {
        // Another tool has taken over through its binding, so the outline of the primary brush
        // must not stay on the image.
        if (ToolGroup::isBrushCursorToolName(primaryName)) {
            if (Viewport* viewport = viewportOf(event.viewportId))
                viewport->removeBrushCursorActor(primaryName);
        }
        group->setViewportCursorByToolName(event.viewportId, active->name());
    }
    // A hovered annotation or crosshairs keeps the move from a brush, in line with mouseDown,
    // which tries both before the brush's pre-press.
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
