/*
 * Turns wheel steps into slice changes: a stack viewport scrolls with the loop setting, a volume
 * viewport by the step alone. After a volume scroll, a viewport id that names a grid cell also
 * sends out an event with that cell and the current slice index.
 */
#include "render/tools/stack_scroll_tool.h"

#include "render/core/events/render_events.h"
#include "render/core/rendering_engine.h"
#include "render/core/stack_viewport.h"
#include "render/core/volume_viewport.h"

#include <QStringList>

namespace render::tools {

namespace {

// Checks for plain digits first because toInt would also accept a sign, as in "+2". Zero and
// values too large for int are refused.
std::optional<int> positiveDecimal(const QString& text)
{
    if (text.isEmpty())
        return std::nullopt;
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
    }
    bool ok = false;
    const int value = text.toInt(&ok, 10);
    if (!ok || value <= 0)
        return std::nullopt;
    return value;
}

} // namespace

StackScrollTool::StackScrollTool(ToolProps props)
    : BaseTool(std::move(props))
{
}

// "mpr-2-3" gives row 2, column 3. Empty parts are kept, so "mpr--2-3" splits into four and is
// rejected.
std::optional<std::pair<int, int>> StackScrollTool::parseMprViewportCell(const QString& viewportId)
{
    const QStringList parts = viewportId.split(QLatin1Char('-'), Qt::KeepEmptyParts);
    if (parts.size() != 3 || parts[0] != QLatin1String("mpr"))
        return std::nullopt;
    const std::optional<int> row = positiveDecimal(parts[1]);
    const std::optional<int> column = positiveDecimal(parts[2]);
    if (!row || !column)
        return std::nullopt;
    return std::make_pair(*row, *column);
}

void StackScrollTool::mouseWheelCallback(const ToolEvent& event)
{
    int delta = event.wheelDelta;
    if (delta == 0)
        return;
    if (configuration().invert)
        delta = -delta;
    auto* engine = RenderingEngine::instance();
    if (StackViewport* stack = engine->getStackViewport(event.viewportId)) {
        stack->scroll(delta, configuration().loop);
        return;
    }
    VolumeViewport* volume = engine->getVolumeViewport(event.viewportId);
    if (!volume)
        return;
    volume->scroll(delta);
    const auto cell = parseMprViewportCell(event.viewportId);
    if (!cell)
        return;
    render::events::MprViewportActiveSliceChangedEvent changed;
    changed.viewportId = event.viewportId;
    changed.row = cell->first;
    changed.column = cell->second;
    // Read after the scroll, so listeners get the new position; the event goes out even if the
    // slice stayed the same.
    changed.sliceIndex = volume->getSliceIndex();
    engine->eventTarget().dispatchEvent(changed);
}

} // namespace render::tools
