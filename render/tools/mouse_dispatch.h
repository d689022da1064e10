#pragma once

#include "render/tools/tool_types.h"

#include <QList>
#include <QString>

#include <optional>

// Routing of pointer events to the tools of a viewport's tool group. Tool pointers returned
// here are borrowed from the group. GUI thread only.
namespace render::tools {

class BaseTool;

// The first Active tool, in group order, with a binding equal to the event's button and modifier.
BaseTool* getActiveToolForMouseEvent(const ToolEvent& event);
// The group's tools whose mode is one of modes and, when button is given, that have a binding
// with that button (modifier not compared); in group order.
QList<BaseTool*> getToolsWithModesForMouseEvent(const ToolEvent& event, const QList<ToolMode>& modes,
                                                std::optional<MouseButton> button = std::nullopt);
// The group's viewports on the same frame of reference where toolName is not disabled; never empty.
QList<QString> getViewportIdsWithToolToRender(const QString& viewportId, const QString& toolName);

// The view tools (Pan, Zoom, WindowLevel): a running drag of one passes to another when the held
// modifier changes, and a press of one's binding is theirs while a drawing waits for a click.
bool isRuntimeSwitchableViewTool(const QString& name);

void mouseDrag(const ToolEvent& event);
void mouseUp(const ToolEvent& event);
void mouseWheel(const ToolEvent& event);

} // namespace render::tools
