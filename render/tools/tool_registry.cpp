/*
 * Keeps one process-wide table from tool name to factory and builds tools from it on request.
 * Registration has to come before creation, since an unknown name gives null.
 */
#include "render/tools/tool_registry.h"

#include "render/tools/segmentation/brush_tool.h"

#include <utility>

namespace render::tools {

ToolRegistry& ToolRegistry::instance()
{
    static ToolRegistry registry;
    return registry;
}

void ToolRegistry::addToolFactory(const QString& name, Factory factory)
{
    factories.insert(name, std::move(factory));
}

bool ToolRegistry::hasTool(const QString& name) const
{
    return factories.contains(name);
}

std::unique_ptr<BaseTool> ToolRegistry::createTool(const QString& name, ToolProps props) const
{
    const auto found = factories.constFind(name);
    // An empty std::function can be stored too; calling it would throw, so it gives null like a
    // missing name.
    if (found == factories.constEnd() || !found.value())
        return nullptr;
    ToolProps moved = std::move(props);
    return found.value()(std::move(moved));
}

QList<QString> ToolRegistry::toolNames() const
{
    return factories.keys();
}

void registerBrushTool()
{
    ToolRegistry::instance().addTool<BrushTool>();
}

} // namespace render::tools
