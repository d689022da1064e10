/*
 * Tries the candidate keys in turn and skips empty ones, so viewports that report the same frame
 * of reference share one key.
 */
#include "render/tools/get_annotation_group_selector_for_viewport.h"

#include "render/core/rendering_engine.h"
#include "render/core/stack_viewport.h"
#include "render/core/viewport.h"

namespace render::tools {

QString getAnnotationGroupSelectorForViewport(const QString& viewportId)
{
    const Viewport* viewport = RenderingEngine::instance()->getViewport(viewportId);
    if (!viewport)
        return viewportId;
    const QString frameOfReferenceUID = viewport->getFrameOfReferenceUID();
    if (!frameOfReferenceUID.isEmpty())
        return frameOfReferenceUID;
    // Other viewport types skip this step and fall back to their own id when they have no frame of
    // reference.
    if (dynamic_cast<const StackViewport*>(viewport)) {
        const QString viewReferenceId = viewport->getViewReferenceId();
        if (!viewReferenceId.isEmpty())
            return viewReferenceId;
    }
    return viewportId;
}

} // namespace render::tools
