#pragma once

#include "render/core/events/render_events.h"
#include "render/tools/tool_types.h"

// Connects the tool framework to the rendering engine's event target.
namespace render::tools {

// Subscribes the framework's listeners once per process; later calls change nothing.
void init();
void addEnabledElement(const render::events::ViewportEnabledEvent& event);
void removeEnabledElement(const render::events::ViewportDisabledEvent& event);

// The tool record of a render mouse event; buttons and modifiers outside 1..3 become 0.
ToolEvent toolEventFromMouseEvent(const render::events::MouseEventBase& event, std::int32_t wheelDelta = 0);

} // namespace render::tools
