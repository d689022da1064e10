#pragma once

#include <QList>
#include <QString>

namespace render::tools {

class ToolGroup;

// Creates, finds and destroys the tool groups that State owns. GUI thread only.
class ToolGroupManager {
public:
    static ToolGroupManager& instance();

    // The existing group of that id, or a new one owned by State.
    ToolGroup* createToolGroup(const QString& toolGroupId);
    // Groups live for the whole process in the program; tests use this to start clean.
    void destroyToolGroup(const QString& toolGroupId);
    QList<QString> groupIds() const;
    ToolGroup* getToolGroup(const QString& toolGroupId) const;
    // The first group, in creation order, that holds the viewport id; null when none does.
    ToolGroup* getToolGroupForViewport(const QString& viewportId) const;

    ToolGroupManager(const ToolGroupManager&) = delete;
    ToolGroupManager& operator=(const ToolGroupManager&) = delete;

private:
    ToolGroupManager() = default;
};

} // namespace render::tools
