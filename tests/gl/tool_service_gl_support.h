#pragma once

#include "render/tools/state.h"
#include "render/tools/tool_group_manager.h"
#include "services/imaging_pointer_tool_binding_config.h"
#include "services/tool_service.h"

namespace velmora::test::gl {

// Other tests of the program build groups of their own: the service's would take their
// viewports first.
inline void dropToolServiceGroups()
{
    render::tools::ToolGroupManager::instance().destroyToolGroup(services::ToolService::defaultToolGroupId());
    render::tools::ToolGroupManager::instance().destroyToolGroup(services::ToolService::mprToolGroupId());
}

// The tool service started as the program starts it, with its two groups built again as init
// builds them, whatever an earlier test of this program left in them.
inline bool startToolServiceWithFreshGroups()
{
    services::ToolService& service = services::ToolService::instance();
    service.init();
    render::tools::State::instance().setInteractingWithTool(false);
    render::tools::State::instance().setMultiPartToolActive(false);
    dropToolServiceGroups();
    service.applyImagingPointerShortcutItems(services::imagingPointerToolBindingsFromItems(
        services::SettingService::buildDefaultImagingPointerShortcutItems()));
    service.updateDefaultScaleOverlayVisible(false);
    return service.setupDefaultToolGroup() && service.setupMprToolGroup();
}

} // namespace velmora::test::gl
