#pragma once

#include "render/tools/base_tool.h"
#include "render/tools/tool_types.h"

#include <QHash>
#include <QList>
#include <QString>

#include <memory>
#include <vector>

namespace render::tools {

// A set of viewports that share tools and their modes. Owns its tool instances.
class ToolGroup {
public:
    explicit ToolGroup(QString id);
    ~ToolGroup();

    ToolGroup(const ToolGroup&) = delete;
    ToolGroup& operator=(const ToolGroup&) = delete;

    QString id() const { return groupId; }

    // Takes the tool over under its name with Disabled options; a null tool, or a name the
    // group already holds, is refused (false).
    bool addTool(std::unique_ptr<BaseTool> tool);
    // Appends the viewport id unless empty or already present.
    void addViewport(const QString& viewportId);
    void removeViewport(const QString& viewportId);

    QList<QString> toolNames() const;
    BaseTool* getTool(const QString& toolName) const;
    // Valid until the group's options change; null for a name the group does not hold.
    const ToolOptions* getToolOptions(const QString& toolName) const;
    QList<QString> viewportIds() const { return viewports; }
    bool hasViewport(const QString& viewportId) const { return viewports.contains(viewportId); }

    void setToolActive(const QString& toolName);
    void setToolEnabled(const QString& toolName);
    void setToolPassive(const QString& toolName);
    void setToolDisabled(const QString& toolName);

private:
    BaseTool* setMode(const QString& toolName, ToolMode mode);

    QString groupId;
    std::vector<std::unique_ptr<BaseTool>> tools; // in the order added
    QHash<QString, ToolOptions> options;
    QList<QString> viewports;
};

} // namespace render::tools
