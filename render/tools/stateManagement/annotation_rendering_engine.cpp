/*
 * Turns redraw requests into annotation passes. A request adds viewport ids to a set and posts a
 * queued call unless one is already waiting; when the event loop runs it, each flagged viewport
 * that still exists gets one pass in which the tools of its group draw. Ten requests for the same
 * viewport before that call runs therefore cost one pass.
 */
#include "render/tools/stateManagement/annotation_rendering_engine.h"

#include "render/core/rendering_engine.h"
#include "render/core/viewport.h"
#include "render/tools/base_tool.h"
#include "render/tools/tool_group.h"
#include "render/tools/tool_group_manager.h"
#include "render/tools/utilities/drawing/text_box.h"

#include <QCoreApplication>
#include <QMetaObject>


namespace render::tools {

void triggerAnnotationRenderForViewportIds(const QList<QString>& viewportIds)
{
    if (viewportIds.isEmpty())
        return;
    stateManagement::AnnotationRenderingEngine::instance().renderViewports(viewportIds);
}

namespace stateManagement {

AnnotationRenderingEngine& AnnotationRenderingEngine::instance()
{
    static AnnotationRenderingEngine engine;
    return engine;
}

void AnnotationRenderingEngine::renderViewports(const QList<QString>& viewportIds)
{
    for (const QString& id : viewportIds) {
        if (!id.isEmpty())
            flaggedViewportIds.insert(id);
    }
    requestRenderFlaggedViewports();
}

void AnnotationRenderingEngine::renderViewport(const QString& viewportId)
{
    if (viewportId.isEmpty())
        return;
    flaggedViewportIds.insert(viewportId);
    requestRenderFlaggedViewports();
}

void AnnotationRenderingEngine::requestRenderFlaggedViewports()
{
    // A pending call picks up ids flagged meanwhile, since it reads the set only when it runs.
    if (renderPending || flaggedViewportIds.isEmpty())
        return;
    renderPending = true;
    QCoreApplication* application = QCoreApplication::instance();
    if (!application) {
        renderPending = false;
        renderFlaggedViewports();
        return;
    }
    AnnotationRenderingEngine* engine = this; // lives until program exit
    QMetaObject::invokeMethod(
        application,
        [engine] {
            // Lowered before drawing, so that a request made while a tool draws posts a new pass
            // instead of being swallowed.
            engine->renderPending = false;
            engine->renderFlaggedViewports();
        },
        Qt::QueuedConnection);
}

void AnnotationRenderingEngine::renderFlaggedViewports()
{
    // The ids are copied and the set cleared first; ids flagged during the loop then stay for the
    // next pass and cannot disturb the iteration.
    const QList<QString> ids = flaggedViewportIds.values();
    flaggedViewportIds.clear();
    for (const QString& id : ids)
        triggerRender(id);
}

void AnnotationRenderingEngine::triggerRender(const QString& viewportId) const
{
    Viewport* viewport = RenderingEngine::instance()->getViewport(viewportId);
    // The viewport may have gone between the request and the pass.
    if (!viewport)
        return;
    viewport->beginAnnotationRenderPass();
    utilities::drawing::clearTextBoxRegistry(viewportId);
    if (ToolGroup* group = ToolGroupManager::instance().getToolGroupForViewport(viewportId)) {
        for (const QString& name : group->toolNames()) {
            const ToolOptions* options = group->getToolOptions(name);
            if (!options || options->mode == ToolMode::Disabled)
                continue;
            // Tools of the group that do not draw annotations fail the cast and are skipped, as is
            // a null tool.
            auto* tool = dynamic_cast<AnnotationDisplayTool*>(group->getTool(name));
            if (!tool)
                continue;
            tool->renderAnnotation(viewportId);
        }
    }
    viewport->endAnnotationRenderPass();
}

} // namespace stateManagement
} // namespace render::tools
