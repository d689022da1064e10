#include "render/tools/mouse_down.h"

#include "render/tools/annotation_candidates.h"
#include "render/tools/annotation_tool.h"
#include "render/tools/base_tool.h"
#include "render/tools/crosshairs_tool.h"
#include "render/tools/mouse_dispatch.h"
#include "render/tools/state.h"
#include "render/tools/stateManagement/annotation_selection.h"
#include "render/tools/tool_group.h"
#include "render/tools/tool_group_manager.h"

#include <QLoggingCategory>
#include <QStringList>

namespace render::tools {

namespace {

// Erasers are not brush tools here: their pre-press runs before annotations are tested.
bool isBrushToolName(const QString& name)
{
    return name == QLatin1String("Brush") || name == QLatin1String("SphereBrush");
}

bool brushTraceEnabled()
{
    static const bool enabled = qEnvironmentVariableIsSet("DICOM_BRUSH_TRACE");
    return enabled;
}

QList<BaseTool*> candidateTools(const ToolEvent& event)
{
    return getToolsWithModesForMouseEvent(event, {ToolMode::Active}) +
           getToolsWithModesForMouseEvent(event, {ToolMode::Passive});
}

void writePressTrace(const ToolEvent& event, BaseTool* activeTool, bool brushPress)
{
    ToolGroup* group = ToolGroupManager::instance().getToolGroupForViewport(event.viewportId);
    const QString groupId = group ? group->id() : QString();
    const QString hasWorld = event.currentPoints.world ? QStringLiteral("true") : QStringLiteral("false");
    if (brushPress) {
        QMessageLogger().info().noquote()
            << "BRUSH_DIAG mouseDown 命中画刷工具" << "viewportId=" + event.viewportId << "groupId=" + groupId
            << "toolName=" + activeTool->name() << "button=" + mouseButtonName(event.mouseButton)
            << "hasWorld=" + hasWorld;
        return;
    }
    if (!event.viewportId.startsWith(QLatin1String("mpr-")) || event.mouseButton != MouseButton::Primary)
        return;
    QMessageLogger().info().noquote()
        << "BRUSH_DIAG mouseDown 未命中画刷" << "viewportId=" + event.viewportId << "groupId=" + groupId
        << "activeTool=" + (activeTool ? activeTool->name() : QString())
        << "primaryTool=" + (group ? group->getActivePrimaryMouseButtonTool() : QString())
        << "button=" + mouseButtonName(event.mouseButton) << "hasWorld=" + hasWorld;
}

constexpr double handleProximity = 8.0;
constexpr double shapeProximity = 6.0;

void recordInteractingTool(const BaseTool* tool)
{
    if (State::instance().isInteractingWithTool())
        State::instance().setInteractingToolName(tool->name());
}

// The handle pass, then the outline pass: a handle of any annotation wins over any outline.
bool pickAnnotation(const ToolEvent& event)
{
    const QList<AnnotationTool*> tools = getAnnotationToolsForMouseEvent(event);
    const bool handlePicked =
        forEachInteractableAnnotation(event, tools, [&event](AnnotationTool* tool, const auto& annotation) {
            const std::optional<int> handle = tool->getHandleNearImagePoint(event, annotation, handleProximity);
            if (!handle)
                return false;
            stateManagement::setAnnotationSelected(annotation->annotationUID, true, false);
            tool->handleSelectedCallback(event, annotation, *handle);
            recordInteractingTool(tool);
            return true;
        });
    if (handlePicked)
        return true;
    return forEachInteractableAnnotation(event, tools, [&event](AnnotationTool* tool, const auto& annotation) {
        if (!tool->isPointNearTool(event, annotation, shapeProximity))
            return false;
        stateManagement::setAnnotationSelected(annotation->annotationUID, true, false);
        tool->toolSelectedCallback(event, annotation);
        recordInteractingTool(tool);
        return true;
    });
}

bool lendToViewTool(const ToolEvent& event, AnnotationTool* drawing)
{
    BaseTool* view = getActiveToolForMouseEvent(event);
    if (!view || !isRuntimeSwitchableViewTool(view->name()))
        return false;
    drawing->lendPointerToViewGesture();
    if (view->preMouseDownCallback(event) || view->mouseDownCallback(event))
        return true;
    AnnotationTool::resumeLentDrawing();
    return false;
}

} // namespace

bool mouseDownAnnotationAction(const ToolEvent& event)
{
    const QList<BaseTool*> tools = candidateTools(event);
    const bool traced = event.mouseButton == MouseButton::Secondary || event.modifierKey != ModifierKey::None;
    if (traced) {
        QStringList names;
        for (BaseTool* tool : tools)
            names.append(tool ? tool->name() : QStringLiteral("<null>"));
        QMessageLogger().info().noquote()
            << "标注动作分发检查:" << "viewportId=" + event.viewportId
            << "mouseButton=" + QString::number(int(event.mouseButton))
            << "modifierKey=" + QString::number(int(event.modifierKey)) << "tools=" + names.join(QLatin1Char(','));
    }
    for (BaseTool* tool : tools) {
        if (!tool || !tool->mouseDownAnnotationAction(event))
            continue;
        if (traced)
            QMessageLogger().info().noquote()
                << "标注动作已消费:" << "toolName=" + tool->name() << "viewportId=" + event.viewportId;
        return true;
    }
    if (traced)
        QMessageLogger().info().noquote() << "标注动作未消费:" << "viewportId=" + event.viewportId;
    return false;
}

void mouseDownActivate(const ToolEvent& event)
{
    State& state = State::instance();
    if (state.isInteractingWithTool())
        return;
    BaseTool* activeTool = getActiveToolForMouseEvent(event);
    if (!activeTool || state.isMultiPartToolActive())
        return;
    auto* annotationTool = dynamic_cast<AnnotationTool*>(activeTool);
    if (!annotationTool)
        return;
    const auto annotation = annotationTool->addNewAnnotation(event, InteractionType::Mouse);
    if (!annotation)
        return;
    stateManagement::setAnnotationSelected(annotation->annotationUID, true, false);
    recordInteractingTool(annotationTool);
}

void mouseDown(const ToolEvent& event)
{
    State& state = State::instance();
    // A press in another cell leaves the drawing before its next click; the press then acts there
    // as any press, as it does after the pointer left the drawing's cell.
    if (AnnotationTool* drawing = AnnotationTool::drawingAwaitingClick();
        drawing && event.viewportId != drawing->editData()->viewportId)
        drawing->endDrawingLeftBeforeItsClick();
    if (state.isInteractingWithTool()) {
        if (AnnotationTool* drawing = AnnotationTool::drawingAwaitingClick()) {
            // The press of a view tool's binding is the view tool's: the drawing takes no point
            // from it and goes on after its release.
            if (lendToViewTool(event, drawing))
                return;
            // Any other press holds the button until its release.
            drawing->editData()->awaitingClick = false;
        }
        // A multi-part drawing takes every press; any other gesture in progress swallows it.
        if (!state.isMultiPartToolActive())
            return;
        const QString name = state.interactingToolName();
        if (name.isEmpty())
            return;
        ToolGroup* group = ToolGroupManager::instance().getToolGroupForViewport(event.viewportId);
        BaseTool* tool = group ? group->getTool(name) : nullptr;
        if (tool)
            tool->mouseDownCallback(event);
        return;
    }

    BaseTool* activeTool = getActiveToolForMouseEvent(event);
    const bool brushPress = activeTool && isBrushToolName(activeTool->name());
    if (brushTraceEnabled())
        writePressTrace(event, activeTool, brushPress);

    if (mouseDownAnnotationAction(event))
        return;

    if (activeTool && !brushPress) {
        if (activeTool->preMouseDownCallback(event))
            return;
    } else if (!activeTool && event.mouseButton == MouseButton::Primary && event.modifierKey != ModifierKey::None) {
        // A modified primary press that no binding claims reaches only the primary tool's pre-press.
        if (ToolGroup* group = ToolGroupManager::instance().getToolGroupForViewport(event.viewportId)) {
            const QString primaryName = group->getActivePrimaryMouseButtonTool();
            BaseTool* primary = primaryName.isEmpty() ? nullptr : group->getTool(primaryName);
            if (primary && primary->preMouseDownCallback(event))
                return;
        }
    }

    // The crosshairs take a press on their own geometry before any annotation is picked.
    for (BaseTool* candidate : candidateTools(event)) {
        auto* crosshairs = dynamic_cast<CrosshairsTool*>(candidate);
        if (crosshairs && crosshairs->preMouseDownCallback(event))
            return;
    }
    if (pickAnnotation(event))
        return;

    if (brushPress && activeTool->preMouseDownCallback(event))
        return;

    // The second press of the click that ended a drawing starts no other (a handle or outline
    // under it is picked as any press picks it).
    if (AnnotationTool::isPressOnJustFinishedDrawing(event))
        return;

    mouseDownActivate(event);

    if (!state.isInteractingWithTool() && activeTool)
        activeTool->mouseDownCallback(event);
}

} // namespace render::tools
