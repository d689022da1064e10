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
    if (!value)
        interactingTool.clear();
}

} // namespace render::tools
