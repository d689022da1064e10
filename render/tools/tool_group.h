#pragma once

#include "render/tools/base_tool.h"
#include "render/tools/tool_types.h"

#include <QCursor>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

namespace render::tools {

// A set of viewports that share tools, their modes and bindings. Owns its tool instances;
// the order tools were added in decides every tie in dispatch.
class ToolGroup {
public:
    explicit ToolGroup(QString id);
    ~ToolGroup();

    ToolGroup(const ToolGroup&) = delete;
    ToolGroup& operator=(const ToolGroup&) = delete;

    QString id() const { return groupId; }

    // Instance of the registered tool under its own name; true also when the name is already held.
    bool addTool(const QString& toolName, const ToolConfiguration& configuration = {});
    // Instance of the registered tool toolName under instanceName (one class, several configurations).
    bool addToolInstance(const QString& instanceName, const QString& toolName,
                         const ToolConfiguration& configuration = {});

    // False for an empty or already listed id; otherwise re-applies the primary tool's cursor.
    bool addViewport(const QString& viewportId);
    void removeViewport(const QString& viewportId);

    QList<QString> toolNames() const;
    BaseTool* getTool(const QString& toolName) const;
    // Valid until the group's options change; null for a name the group does not hold.
    const ToolOptions* getToolOptions(const QString& toolName) const;
    QStringList viewportIds() const { return viewports; }
    bool hasViewport(const QString& viewportId) const { return viewports.contains(viewportId); }

    // The tool holding the primary binding as last set; empty when none.
    QString getActivePrimaryMouseButtonTool() const { return activePrimaryToolName; }
    // The first Active tool, in tool order, bound to the primary button with the modifier.
    QString getActivePrimaryMouseButtonTool(ModifierKey modifier) const;

    // Adds the bindings not yet present; never removes one. False only for an unknown name.
    bool setToolActive(const QString& toolName, const QList<ToolBinding>& bindings = {});
    // Stores the bindings exactly as passed.
    bool replaceToolActiveBindings(const QString& toolName, const QList<ToolBinding>& bindings);
    bool setToolPassive(const QString& toolName);
    bool setToolEnabled(const QString& toolName);
    bool setToolDisabled(const QString& toolName);

    static bool isBrushCursorToolName(const QString& toolName);
    QCursor getCursorForToolName(const QString& toolName) const;
    void setViewportsCursorByToolName(const QString& toolName);
    void setViewportCursorByToolName(const QString& viewportId, const QString& toolName);
    void applyCursorToViewport(const QString& viewportId, const QString& toolName, const QCursor& cursor);

private:
    bool setInactiveMode(const QString& toolName, ToolMode mode);
    void storeActive(BaseTool* tool, const QList<ToolBinding>& bindings);

    QString groupId;
    std::vector<std::unique_ptr<BaseTool>> tools; // in the order added
    QHash<QString, ToolOptions> toolOptions;
    QString activePrimaryToolName;
    QStringList viewports;
};

} // namespace render::tools
