#include "render/tools/base_tool.h"

#include <utility>

namespace render::tools {

BaseTool::BaseTool(ToolProps props)
    : toolName(std::move(props.name))
    , groupId(std::move(props.toolGroupId))
    , toolConfiguration(props.configuration)
{
}

BaseTool::~BaseTool() = default;

bool BaseTool::preMouseDownCallback(const ToolEvent&) { return false; }
bool BaseTool::mouseDownAnnotationAction(const ToolEvent&) { return false; }
bool BaseTool::mouseDownCallback(const ToolEvent&) { return false; }
void BaseTool::mouseDragCallback(const ToolEvent&) {}
void BaseTool::mouseMoveCallback(const ToolEvent&) {}
void BaseTool::mouseUpCallback(const ToolEvent&) {}
void BaseTool::mouseWheelCallback(const ToolEvent&) {}
void BaseTool::onSetToolActive() {}
void BaseTool::onSetToolEnabled() {}
void BaseTool::onSetToolPassive() {}
void BaseTool::onSetToolDisabled() {}

AnnotationDisplayTool::AnnotationDisplayTool(ToolProps props)
    : BaseTool(std::move(props))
{
}

bool AnnotationDisplayTool::renderAnnotation(const QString&) { return false; }

} // namespace render::tools
