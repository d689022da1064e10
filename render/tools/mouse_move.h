#pragma once

#include "render/tools/tool_types.h"

namespace render::tools {

// Hover and moves during a gesture: the interacting tool, or the tool a primary press would
// start, receives the move and its cursor goes onto the viewport. GUI thread only.
void mouseMove(const ToolEvent& event);

} // namespace render::tools
