#pragma once

#include "render/core/rendering_engine.h"
#include "render/core/viewport.h"
#include "render/tools/segmentation/brush_tool.h"
#include "render/tools/tool_group.h"
#include "render/tools/tool_group_manager.h"

#include <QString>

namespace velmora::test {

// One click of the MPR brush at the centre of the viewport, through the tool's own callbacks, as
// a press and release there make it. False when the tool or the viewport is missing or the centre
// is on no point of the world.
inline bool clickMprBrushAtCentre(const QString& viewportId)
{
    ::render::tools::ToolGroup* group = ::render::tools::ToolGroupManager::instance().getToolGroup("mpr");
    auto* brush = group ? dynamic_cast<::render::tools::BrushTool*>(group->getTool("Brush")) : nullptr;
    Viewport* viewport = RenderingEngine::instance() ? RenderingEngine::instance()->getViewport(viewportId) : nullptr;
    if (!brush || !viewport)
        return false;
    ::render::tools::ToolEvent event;
    event.viewportId = viewportId;
    event.currentPoints.canvas = QPointF(viewport->width() / 2.0, viewport->height() / 2.0);
    event.currentPoints.world = viewport->canvasToWorld(event.currentPoints.canvas);
    if (!event.currentPoints.world)
        return false;
    event.startPoints = event.lastPoints = event.currentPoints;
    if (brush->preMouseDownCallback(event))
        brush->mouseUpCallback(event);
    return true;
}

} // namespace velmora::test
