/*
 * Turns pointer drags into a new VOI range for stack and volume viewports. The press claims the
 * interaction when there is a range to change, and the release ends it. In between, each drag
 * reads the viewport's current properties, passes the canvas delta through the PET or the linear
 * rule and writes the range back. Since a drag starts from the range stored before it, the deltas
 * add up without any state in the tool.
 */
#include "render/tools/window_level_tool.h"

#include "render/core/stack_viewport.h"
#include "render/core/volume_viewport.h"
#include "render/tools/view_tool_support.h"

#include <algorithm>
#include <cmath>

namespace render::tools {

namespace {

constexpr int kLinearExact = 1;

std::optional<render::core::VoiRange> acceptedRange(double lower, double upper)
{
    // NaN fails this comparison as well.
    if (!(lower < upper))
        return std::nullopt;
    return render::core::VoiRange{lower, upper};
}

// PET values already turned into SUV: the window is anchored at its lower bound.
bool usesPetRule(const std::optional<render::core::IImageData>& imageData)
{
    // A PT image whose scaling is not applied, or that has no suvFactor, falls through to the
    // linear rule.
    return imageData && imageData->modality == QLatin1String("PT") && imageData->scaling &&
           imageData->scaling->applied && imageData->scaling->parameters &&
           imageData->scaling->parameters->suvFactor.has_value();
}

template <typename V>
void applyDrag(V& viewport, const ToolEvent& event)
{
    auto properties = viewport.getProperties();
    if (!properties.voiRange)
        return;
    const auto imageData = viewport.getImageData();
    const std::optional<render::core::VoiRange> range =
        usesPetRule(imageData)
            ? WindowLevelTool::petWindowLevel(*properties.voiRange, event.deltaPoints.canvas.y(), viewport.height())
            : WindowLevelTool::linearWindowLevel(*properties.voiRange, properties.voiLutFunction,
                                                 event.deltaPoints.canvas.x(), event.deltaPoints.canvas.y());
    // The rule found no valid range, so the viewport keeps the one it has.
    if (!range)
        return;
    properties.voiRange = *range;
    viewport.setProperties(properties, false);
}

} // namespace

WindowLevelTool::WindowLevelTool(ToolProps props)
    : BaseTool(std::move(props))
{
}

std::optional<render::core::VoiRange> WindowLevelTool::linearWindowLevel(const render::core::VoiRange& range,
                                                                         int voiLutFunction, double dx, double dy)
{
    const bool exact = voiLutFunction == kLinearExact;
    // LINEAR counts both end values, LINEAR_EXACT does not: 0..255 has width 256 and centre 128 in
    // the first case, 255 and 127.5 in the second.
    double width = std::abs(range.upper - range.lower) + (exact ? 0.0 : 1.0);
    double centre = (range.lower + range.upper + (exact ? 0.0 : 1.0)) / 2.0;
    width = std::max(width + 4.0 * dx, 1.0);
    centre += 4.0 * dy;
    if (exact)
        return acceptedRange(centre - width / 2.0, centre + width / 2.0);
    // Reverses the conversion above: 0..255 with dx = 10 and dy = 0 gets width 296 at centre 128,
    // hence -20..275. At the minimum width of 1 both ends coincide, so the result is empty.
    return acceptedRange(centre - 0.5 - (width - 1.0) / 2.0, centre - 0.5 + (width - 1.0) / 2.0);
}

std::optional<render::core::VoiRange> WindowLevelTool::petWindowLevel(const render::core::VoiRange& range, double dy,
                                                                      double canvasHeight)
{
    // A drag over the full canvas height moves the bound by 5. On a 500 pixel canvas, 100 pixels
    // down lower an upper bound of 10 to 9. Without a usable height each pixel counts 4.
    const double k = canvasHeight > 0.0 ? 5.0 / canvasHeight : 4.0;
    // The upper bound stops at 0.1; if that does not lie above the lower bound, the result is
    // empty.
    return acceptedRange(range.lower, std::max(0.1, range.upper - k * dy));
}

bool WindowLevelTool::mouseDownCallback(const ToolEvent& event)
{
    auto* engine = RenderingEngine::instance();
    bool hasRange = false;
    // A colour image takes no window: a drag there does nothing, and sets none for the grey images.
    if (StackViewport* stack = engine->getStackViewport(event.viewportId))
        hasRange = !stack->showsColour() && stack->getProperties().voiRange.has_value();
    else if (VolumeViewport* volume = engine->getVolumeViewport(event.viewportId))
        hasRange = volume->getProperties().voiRange.has_value();
    // hasRange must be tested first, because claimInteraction records this tool as the owner as
    // soon as it is called.
    return hasRange && viewtools::claimInteraction(*this);
}

void WindowLevelTool::mouseDragCallback(const ToolEvent& event)
{
    auto* engine = RenderingEngine::instance();
    if (StackViewport* stack = engine->getStackViewport(event.viewportId)) {
        // Tested again on each drag, so the press-time answer is not relied on for the image shown
        // now.
        if (!stack->showsColour())
            applyDrag(*stack, event);
    } else if (VolumeViewport* volume = engine->getVolumeViewport(event.viewportId))
        applyDrag(*volume, event);
}

void WindowLevelTool::mouseUpCallback(const ToolEvent&)
{
    viewtools::endInteraction();
}

} // namespace render::tools
