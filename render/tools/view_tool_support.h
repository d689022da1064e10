#pragma once

#include "render/core/rendering_engine.h"
#include "render/tools/base_tool.h"
#include "render/tools/state.h"

// Shared steps of the tools that change the view instead of drawing annotations.
namespace render::tools::viewtools {

// Records the tool as the owner of the gesture, so drags and the release reach it.
inline bool claimInteraction(const BaseTool& tool)
{
    State::instance().setInteractingWithTool(true);
    State::instance().setInteractingToolName(tool.name());
    return true;
}

inline void endInteraction()
{
    State::instance().setInteractingWithTool(false);
}

inline Viewport* viewportOf(const QString& viewportId)
{
    auto* engine = RenderingEngine::instance();
    return engine ? engine->getViewport(viewportId) : nullptr;
}

} // namespace render::tools::viewtools
