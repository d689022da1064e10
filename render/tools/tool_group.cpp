/*
 * Keeps a group's tools, the mode and bindings of each, and the viewports they serve, and keeps
 * the mouse cursor in step with the tool that holds the plain primary button. A tool starts out
 * Disabled; activation merges or replaces its bindings, and leaving Active drops them. Each mode
 * change writes the stored options first, then the tool's own mode and primary flag, and only then
 * calls the tool's hook. The cursor follows the remembered primary tool name, which is cleared
 * when that tool loses the binding.
 */
#include "render/tools/tool_group.h"

#include "render/core/rendering_engine.h"
#include "render/core/viewport.h"
#include "render/tools/cursors/element_cursor.h"
#include "render/tools/cursors/svg_cursor.h"
#include "render/tools/tool_registry.h"

#include <utility>

namespace render::tools {

namespace {

constexpr ToolBinding primaryBinding{MouseButton::Primary, ModifierKey::None};

// These names serve both as tool names to match and as the ids of the cursor actors removed from a
// viewport, so a new brush tool needs its entry here for both uses.
const QStringList& brushCursorItemIds()
{
    static const QStringList ids{QStringLiteral("Brush"), QStringLiteral("SphereBrush"), QStringLiteral("Eraser"),
                                 QStringLiteral("SphereEraser")};
    return ids;
}

} // namespace

ToolGroup::ToolGroup(QString id)
    : groupId(std::move(id))
{
}

ToolGroup::~ToolGroup() = default;

bool ToolGroup::addTool(const QString& toolName, const ToolConfiguration& configuration)
{
    return addToolInstance(toolName, toolName, configuration);
}

bool ToolGroup::addToolInstance(const QString& instanceName, const QString& toolName,
                                const ToolConfiguration& configuration)
{
    // A name already held counts as success, but the configuration passed this time is ignored and
    // the existing instance keeps its own.
    if (getTool(instanceName))
        return true;
    auto tool = ToolRegistry::instance().createTool(toolName, ToolProps{instanceName, groupId, configuration});
    if (!tool)
        return false;
    // Dispatch looks tools up by their own name, so key the options by it as well.
    toolOptions.insert(tool->name(), ToolOptions{ToolMode::Disabled, {}});
    // The options are stored before this move because it empties the local pointer, and
    // tool->name() is needed for their key.
    tools.push_back(std::move(tool));
    return true;
}

bool ToolGroup::addViewport(const QString& viewportId)
{
    if (viewportId.isEmpty() || viewports.contains(viewportId))
        return false;
    viewports.append(viewportId);
    // This goes over the whole list, not just the new viewport, and gives an arrow while no tool
    // is primary.
    setViewportsCursorByToolName(activePrimaryToolName);
    return true;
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
    const auto found = toolOptions.constFind(toolName);
    return found == toolOptions.constEnd() ? nullptr : &found.value();
}

// Checks the stored bindings and not the remembered name, so the two overloads can differ: with
// two Active tools bound to the plain primary button, this one returns the tool added first, the
// other the one set last.
QString ToolGroup::getActivePrimaryMouseButtonTool(ModifierKey modifier) const
{
    const ToolBinding wanted{MouseButton::Primary, modifier};
    for (const auto& tool : tools) {
        const ToolOptions* options = getToolOptions(tool->name());
        if (options && options->mode == ToolMode::Active && options->bindings.contains(wanted))
            return tool->name();
    }
    return {};
}

// Replaces whatever options were stored. Both callers read isPrimary() right afterwards, so the
// flag must be set here from the same bindings.
void ToolGroup::storeActive(BaseTool* tool, const QList<ToolBinding>& bindings)
{
    toolOptions.insert(tool->name(), ToolOptions{ToolMode::Active, bindings});
    tool->setMode(ToolMode::Active);
    tool->setPrimary(bindings.contains(primaryBinding));
    tool->onSetToolActive();
}

bool ToolGroup::setToolActive(const QString& toolName, const QList<ToolBinding>& bindings)
{
    BaseTool* tool = getTool(toolName);
    if (!tool)
        return false;
    // A copy, because storeActive overwrites the entry that options points into. A tool bound to A
    // and activated with A and B ends up with A, B.
    QList<ToolBinding> merged;
    if (const ToolOptions* options = getToolOptions(toolName))
        merged = options->bindings;
    for (const ToolBinding& binding : bindings) {
        if (!merged.contains(binding))
            merged.append(binding);
    }
    storeActive(tool, merged);
    // Without the plain primary binding, the remembered tool and the cursors stay as they are. A
    // previous primary tool also keeps its mode and bindings here.
    if (tool->isPrimary()) {
        activePrimaryToolName = toolName;
        setViewportsCursorByToolName(toolName);
    }
    return true;
}

bool ToolGroup::replaceToolActiveBindings(const QString& toolName, const QList<ToolBinding>& bindings)
{
    BaseTool* tool = getTool(toolName);
    if (!tool)
        return false;
    storeActive(tool, bindings);
    if (tool->isPrimary()) {
        activePrimaryToolName = toolName;
        // Reached when this tool was the remembered one and the new list lacks the plain primary
        // binding. An empty list, for example, leaves it Active but gives the viewports the arrow
        // again.
        setViewportsCursorByToolName(toolName);
    } else if (activePrimaryToolName == toolName) {
        activePrimaryToolName.clear();
        setViewportsCursorByToolName(QString());
    }
    return true;
}

bool ToolGroup::setInactiveMode(const QString& toolName, ToolMode mode)
{
    BaseTool* tool = getTool(toolName);
    if (!tool)
        return false;
    // The bindings are lost here, so a later setToolActive merges into an empty list and the
    // caller has to pass them again.
    toolOptions.insert(toolName, ToolOptions{mode, {}});
    tool->setMode(mode);
    tool->setPrimary(false);
    switch (mode) {
    case ToolMode::Passive:
        tool->onSetToolPassive();
        break;
    case ToolMode::Enabled:
        tool->onSetToolEnabled();
        break;
    default:
        tool->onSetToolDisabled();
        break;
    }
    // Only the remembered primary tool resets the cursors; changing another tool leaves them
    // alone.
    if (activePrimaryToolName == toolName) {
        activePrimaryToolName.clear();
        setViewportsCursorByToolName(QString());
    }
    return true;
}

bool ToolGroup::setToolPassive(const QString& toolName)
{
    return setInactiveMode(toolName, ToolMode::Passive);
}

bool ToolGroup::setToolEnabled(const QString& toolName)
{
    return setInactiveMode(toolName, ToolMode::Enabled);
}

bool ToolGroup::setToolDisabled(const QString& toolName)
{
    return setInactiveMode(toolName, ToolMode::Disabled);
}

bool ToolGroup::isBrushCursorToolName(const QString& toolName)
{
    return brushCursorItemIds().contains(toolName);
}

QCursor ToolGroup::getCursorForToolName(const QString& toolName) const
{
    if (toolName.isEmpty())
        return QCursor(Qt::ArrowCursor);
    // Brush tools hide the system pointer; applyCursorToViewport puts the arrow back where there
    // is no image.
    if (isBrushCursorToolName(toolName))
        return QCursor(Qt::BlankCursor);
    const auto svg = cursors::getDefinedSVGCursor(toolName, true, QColor(26, 212, 255));
    return svg ? *svg : QCursor(Qt::ArrowCursor);
}

void ToolGroup::setViewportsCursorByToolName(const QString& toolName)
{
    const QCursor cursor = getCursorForToolName(toolName);
    for (const QString& viewportId : viewports)
        applyCursorToViewport(viewportId, toolName, cursor);
}

// Leaves the remembered primary tool unchanged, so the next group-wide cursor update overrides
// this one.
void ToolGroup::setViewportCursorByToolName(const QString& viewportId, const QString& toolName)
{
    if (!viewports.contains(viewportId))
        return;
    applyCursorToViewport(viewportId, toolName, getCursorForToolName(toolName));
}

void ToolGroup::applyCursorToViewport(const QString& viewportId, const QString& toolName, const QCursor& cursor)
{
    auto* engine = RenderingEngine::instance();
    Viewport* viewport = engine ? engine->getViewport(viewportId) : nullptr;
    // A listed viewport the engine does not know is skipped, and gets its cursor only at a later
    // call.
    if (!viewport)
        return;
    const bool brush = isBrushCursorToolName(toolName);
    // With an image present, the brush cursor actors stay and the blank pointer is applied.
    if (brush && viewport->getImageData()) {
        cursors::initElementCursor(viewport, cursor);
        return;
    }
    // Clears the actors of every brush, since the previous tool is not known here. A brush without
    // image data also lands here and gets the arrow, as a blank cursor would leave no pointer to
    // see.
    for (const QString& itemId : brushCursorItemIds())
        viewport->removeBrushCursorActor(itemId);
    cursors::initElementCursor(viewport, brush ? QCursor(Qt::ArrowCursor) : cursor);
}

} // namespace render::tools
