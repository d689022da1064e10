/*
 * Narrows a pointer event down to the annotations it may act on. The first function finds the
 * annotation tools, and the second walks their stored annotations, filters them and hands each one
 * left to the caller's visitor until it accepts one.
 */
#include "render/tools/annotation_candidates.h"

#include "render/tools/annotation_tool.h"
#include "render/tools/get_annotation_group_selector_for_viewport.h"
#include "render/tools/mouse_dispatch.h"
#include "render/tools/stateManagement/annotation_locking.h"
#include "render/tools/stateManagement/annotation_state.h"
#include "render/tools/stateManagement/annotation_visibility.h"

namespace render::tools {

// Two queries are joined instead of one with both modes, which puts the Active tools ahead of the
// Passive ones. The cast drops tools that hold no annotations.
QList<AnnotationTool*> getAnnotationToolsForMouseEvent(const ToolEvent& event)
{
    QList<AnnotationTool*> result;
    const QList<BaseTool*> candidates = getToolsWithModesForMouseEvent(event, {ToolMode::Active}) +
                                        getToolsWithModesForMouseEvent(event, {ToolMode::Passive});
    for (BaseTool* tool : candidates) {
        if (auto* annotationTool = dynamic_cast<AnnotationTool*>(tool))
            result.append(annotationTool);
    }
    return result;
}

bool forEachInteractableAnnotation(
    const ToolEvent& event, const QList<AnnotationTool*>& tools,
    const std::function<bool(AnnotationTool*, const std::shared_ptr<stateManagement::Annotation>&)>& visit)
{
    if (tools.isEmpty())
        return false;
    const QString selector = getAnnotationGroupSelectorForViewport(event.viewportId);
    for (AnnotationTool* tool : tools) {
        // The list is a local value, so a visit that changes the store does not disturb this loop.
        const auto annotations = stateManagement::getAnnotations(tool->name(), selector);
        for (const auto& annotation : annotations) {
            // The null test has to come first, as the checks after it read the annotation's UID.
            if (!annotation || !tool->isAnnotationReferenceViewableForViewport(event.viewportId, annotation))
                continue;
            if (stateManagement::isAnnotationLocked(annotation->annotationUID) ||
                !stateManagement::isAnnotationVisible(annotation->annotationUID))
                continue;
            if (visit(tool, annotation))
                return true;
        }
    }
    return false;
}

} // namespace render::tools
