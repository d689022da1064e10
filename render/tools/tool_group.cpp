#include "render/tools/tool_group.h"

#include <utility>

namespace render::tools {

ToolGroup::ToolGroup(QString id)
    : groupId(std::move(id))
{
}

ToolGroup::~ToolGroup() = default;

bool ToolGroup::addTool(std::unique_ptr<BaseTool> tool)
{
    if (!tool || options.contains(tool->name()))
        return false;
    options.insert(tool->name(), ToolOptions{tool->mode(), {}});
    tools.push_back(std::move(tool));
    return true;
}

void ToolGroup::addViewport(const QString& viewportId)
{
    if (!viewportId.isEmpty() && !viewports.contains(viewportId))
        viewports.append(viewportId);
}

void ToolGroup::removeViewport(const QString& viewportId)
{
    viewports.removeAll(viewportId);
}

QList<QString> ToolGroup::toolNames() const
{
    QList<QString> names;
    names.reserve(qsizetype(tools.size()));
    for (const auto& tool : tools)
        names.append(tool->name());
    return names;
}

BaseTool* ToolGroup::getTool(const QString& toolName) const
{
    for (const auto& tool : tools) {
        if (tool->name() == toolName)
            return tool.get();
    }
    return nullptr;
}

const ToolOptions* ToolGroup::getToolOptions(const QString& toolName) const
{
    const auto found = options.constFind(toolName);
    return found == options.constEnd() ? nullptr : &found.value();
}

BaseTool* ToolGroup::setMode(const QString& toolName, ToolMode mode)
{
    BaseTool* tool = getTool(toolName);
    if (!tool)
        return nullptr;
    options[toolName].mode = mode;
    tool->setMode(mode);
    return tool;
}

void ToolGroup::setToolActive(const QString& toolName)
{
    if (BaseTool* tool = setMode(toolName, ToolMode::Active))
        tool->onSetToolActive();
}

void ToolGroup::setToolEnabled(const QString& toolName)
{
    if (BaseTool* tool = setMode(toolName, ToolMode::Enabled))
        tool->onSetToolEnabled();
}

void ToolGroup::setToolPassive(const QString& toolName)
{
    if (BaseTool* tool = setMode(toolName, ToolMode::Passive))
        tool->onSetToolPassive();
}

void ToolGroup::setToolDisabled(const QString& toolName)
{
    if (BaseTool* tool = setMode(toolName, ToolMode::Disabled))
        tool->onSetToolDisabled();
}

} // namespace render::tools
