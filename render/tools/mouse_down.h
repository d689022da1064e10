#pragma once

#include "render/tools/tool_types.h"

// What one press of a mouse button in a stack or MPR viewport does. GUI thread only.
namespace render::tools {

void mouseDown(const ToolEvent& event);
// Offers the press to the own annotation action of every Active, then Passive tool; true when consumed.
bool mouseDownAnnotationAction(const ToolEvent& event);
// Starts a new annotation with the active annotation tool.
void mouseDownActivate(const ToolEvent& event);

} // namespace render::tools
