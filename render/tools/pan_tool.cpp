/*
 * Pans the view: a press claims the interaction, each drag shifts the camera by the pointer's
 * world delta, and the release ends it.
 */
#include "render/tools/pan_tool.h"

#include "render/core/viewport.h"
#include "render/tools/stateManagement/annotation_rendering_engine.h"
#include "render/tools/view_tool_support.h"

namespace render::tools {

PanTool::PanTool(ToolProps props)
    : BaseTool(std::move(props))
{
}

bool PanTool::preMouseDownCallback(const ToolEvent&)
{
    // Answering true would end the press in mouseDown before crosshairs and annotations are tried.
    return false;
}

bool PanTool::mouseDownCallback(const ToolEvent& event)
{
    Viewport* viewport = viewtools::viewportOf(event.viewportId);
    if (!viewport || !event.currentPoints.world || !viewport->getCamera())
        return false;
    return viewtools::claimInteraction(*this);
}

void PanTool::mouseDragCallback(const ToolEvent& event)
{
    if (!event.deltaPoints.world)
        return;
    Viewport* viewport = viewtools::viewportOf(event.viewportId);
    if (!viewport)
        return;
    std::optional<render::core::Camera> camera = viewport->getCamera();
    if (!camera)
        return;
    const auto& delta = *event.deltaPoints.world;
    for (int i = 0; i < 3; ++i) {
        // Both points shift equally, which keeps view direction and distance. A pointer delta of
        // +5 moves the camera by -5, so the image follows the pointer.
        camera->focalPoint[i] -= delta[i];
        camera->position[i] -= delta[i];
    }
    viewport->setCamera(*camera);
    viewport->refreshRenderWindow();
    triggerAnnotationRenderForViewportIds({event.viewportId});
}

void PanTool::mouseUpCallback(const ToolEvent&)
{
    viewtools::endInteraction();
}

} // namespace render::tools
