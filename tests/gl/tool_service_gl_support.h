#pragma once

#include "render/tools/state.h"
#include "render/tools/tool_group_manager.h"
#include "services/imaging_pointer_tool_binding_config.h"
#include "services/tool_service.h"

namespace velmora::test::gl {

// The service's groups would take the viewports of groups other tests build; every test of this
// program starts and ends without them (tool_service_isolation.cpp).
inline void dropToolServiceGroups()
{
    ::render::tools::ToolGroupManager::instance().destroyToolGroup(services::ToolService::defaultToolGroupId());
    ::render::tools::ToolGroupManager::instance().destroyToolGroup(services::ToolService::mprToolGroupId());
}

// The tool service started as the program starts it, with its styles and two groups written
// again as init writes them, whatever an earlier test of this program left in them.
inline bool startToolServiceWithFreshGroups()
{
    services::ToolService& service = services::ToolService::instance();
    service.init();
    ::render::tools::State::instance().setInteractingWithTool(false);
    ::render::tools::State::instance().setMultiPartToolActive(false);
    dropToolServiceGroups();
    service.writeDefaultStyles();
    service.applyImagingPointerShortcutItems(services::imagingPointerToolBindingsFromItems(
        services::SettingService::buildDefaultImagingPointerShortcutItems()));
    service.updateDefaultScaleOverlayVisible(false);
    return service.setupDefaultToolGroup() && service.setupMprToolGroup();
}

} // namespace velmora::test::gl
