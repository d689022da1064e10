#pragma once

#include <QString>

namespace render::tools {

class ToolGroup;

// Creates, finds and destroys the tool groups that State owns. GUI thread only.
class ToolGroupManager {
public:
    static ToolGroupManager& instance();

    // The new group, or null for an empty or already used id.
    ToolGroup* createToolGroup(const QString& toolGroupId);
    void destroyToolGroup(const QString& toolGroupId);
    ToolGroup* getToolGroup(const QString& toolGroupId) const;
    // The first group, in creation order, that holds the viewport id; null when none does.
    ToolGroup* getToolGroupForViewport(const QString& viewportId) const;

    ToolGroupManager(const ToolGroupManager&) = delete;
    ToolGroupManager& operator=(const ToolGroupManager&) = delete;

private:
    ToolGroupManager() = default;
};

} // namespace render::tools
