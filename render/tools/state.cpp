/*
 * Creates the single State on first use and keeps its interaction flag, tool name and viewport id
 * list consistent.
 */
#include "render/tools/state.h"

#include "render/tools/tool_group.h"

namespace render::tools {

State& State::instance()
{
    static State state;
    return state;
}

State::State() = default;
State::~State() = default;

void State::setInteractingWithTool(bool value)
{
    interactingWithTool = value;
    // Ending an interaction drops the tool name too; starting one leaves the name untouched.
    if (!value)
        interactingTool.clear();
}

void State::addEnabledElement(const QString& viewportId)
{
    if (!viewportId.isEmpty() && !enabledElements.contains(viewportId))
        enabledElements.append(viewportId);
}

} // namespace render::tools
