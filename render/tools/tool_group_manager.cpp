/*
 * Looks groups up by walking the list held by State, so this singleton has no data of its own and
 * the list order decides which group is found first. Creation looks for the id before it appends,
 * which keeps ids unique among groups made here.
 */
#include "render/tools/tool_group_manager.h"

#include "render/tools/state.h"
#include "render/tools/tool_group.h"

#include <algorithm>
#include <memory>

namespace render::tools {

ToolGroupManager& ToolGroupManager::instance()
{
    static ToolGroupManager manager;
    return manager;
}

ToolGroup* ToolGroupManager::createToolGroup(const QString& toolGroupId)
{
    if (ToolGroup* existing = getToolGroup(toolGroupId))
        return existing;
    auto& groups = State::instance().toolGroups();
    groups.push_back(std::make_unique<ToolGroup>(toolGroupId));
    return groups.back().get();
}

// Destroys the group together with its tools, so pointers to either become invalid; an unknown id
// changes nothing.
void ToolGroupManager::destroyToolGroup(const QString& toolGroupId)
{
    auto& groups = State::instance().toolGroups();
    groups.erase(std::remove_if(groups.begin(), groups.end(),
                                [&](const auto& group) { return group->id() == toolGroupId; }),
                 groups.end());
}

QList<QString> ToolGroupManager::groupIds() const
{
    QList<QString> ids;
    for (const auto& group : State::instance().toolGroups())
        ids.append(group->id());
    return ids;
}

ToolGroup* ToolGroupManager::getToolGroup(const QString& toolGroupId) const
{
    for (const auto& group : State::instance().toolGroups()) {
        if (group->id() == toolGroupId)
            return group.get();
    }
    return nullptr;
}

// A group checks only its own list when a viewport is added, so one id can be in several groups
// and the earliest wins.
ToolGroup* ToolGroupManager::getToolGroupForViewport(const QString& viewportId) const
{
    for (const auto& group : State::instance().toolGroups()) {
        if (group->hasViewport(viewportId))
            return group.get();
    }
    return nullptr;
}

} // namespace render::tools
