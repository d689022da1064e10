#pragma once

#include "render/tools/base_tool.h"
#include "render/tools/tool_types.h"

#include <QHash>
#include <QList>
#include <QString>

#include <functional>
#include <memory>

namespace render::tools {

// Maps a tool name to a factory so that tool groups can build tools by name. GUI thread only.
class ToolRegistry {
public:
    using Factory = std::function<std::unique_ptr<BaseTool>(ToolProps)>;

    static ToolRegistry& instance();

    // Registers T under T::toolName(); a later registration of the same name replaces the factory.
    template <typename T>
    void addTool()
    {
        addToolFactory(T::toolName(), [](ToolProps props) -> std::unique_ptr<BaseTool> {
            return std::make_unique<T>(std::move(props));
        });
    }

    // The same for a factory given directly (tools whose construction needs more than props).
    void addToolFactory(const QString& name, Factory factory);
    bool hasTool(const QString& name) const;
    // Null when the name is not registered.
    std::unique_ptr<BaseTool> createTool(const QString& name, ToolProps props) const;
    QList<QString> toolNames() const;

    ToolRegistry(const ToolRegistry&) = delete;
    ToolRegistry& operator=(const ToolRegistry&) = delete;

private:
    ToolRegistry() = default;

    QHash<QString, Factory> factories;
};

// Registers the label-map brush class under "Brush"; its four instances differ by configuration.
void registerBrushTool();

} // namespace render::tools
