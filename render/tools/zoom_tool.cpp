/*
 * Zooms a viewport by vertical drags. The press claims the interaction and the release ends it; in
 * between, each drag reads the camera, computes a new one with the static functions and sets it
 * back, so the steps compound and the tool keeps no state. Parallel cameras change parallelScale,
 * where a smaller value shows the image larger, while perspective cameras are moved. The render
 * window and the viewport's annotations are refreshed after the camera is set, so both follow the
 * new view.
 */
#include "render/tools/zoom_tool.h"

#include "render/core/viewport.h"
#include "render/tools/stateManagement/annotation_rendering_engine.h"
#include "render/tools/view_tool_support.h"

#include <algorithm>
#include <cmath>

namespace render::tools {

namespace {

constexpr double kMinimumScale = 1e-6;
constexpr double kMaxZoomIn = 3000.0;
constexpr double kMaxZoomOut = 0.001;

} // namespace

ZoomTool::ZoomTool(ToolProps props)
    : BaseTool(std::move(props))
{
}

bool ZoomTool::preMouseDownCallback(const ToolEvent&)
{
    return false;
}

bool ZoomTool::mouseDownCallback(const ToolEvent&)
{
    return viewtools::claimInteraction(*this);
}

void ZoomTool::mouseUpCallback(const ToolEvent&)
{
    viewtools::endInteraction();
}

double ZoomTool::fitParallelScale(double extentX, double extentY, double canvasWidth, double canvasHeight)
{
    const double canvasAspect = canvasHeight > 0.0 ? canvasWidth / canvasHeight : 0.0;
    const double imageAspect = extentY > 1e-6 ? extentX / extentY : 1.0;
    // The scale is half the visible world height. A 400 x 200 image on an 800 x 800 canvas is
    // wider than the canvas shape, so its width decides: 0.5 * 400 / 1 = 200. For a 200 x 400
    // image the height decides, again giving 200.
    const double fit = (imageAspect > canvasAspect && canvasAspect > 1e-6) ? 0.5 * extentX / canvasAspect
                                                                         : 0.5 * extentY;
    return std::max(fit, kMinimumScale);
}

double ZoomTool::zoomedParallelScale(double parallelScale, double dy, double canvasHeight,
                                     std::optional<double> fitScale)
{
    // The negated comparison also catches a NaN height. Height is a divisor below, so without a
    // usable one the motion is ignored.
    if (!(canvasHeight > 0.0) || !std::isfinite(dy) || !std::isfinite(parallelScale))
        return std::max(parallelScale, kMinimumScale);
    // On a 500 pixel canvas, 50 pixels down give 1 - 0.5 = 0.5 and halve the scale. From 100
    // pixels down the raw factor would be zero or negative; the clamp holds it at 0.2.
    const double factor = std::clamp(1.0 - 5.0 * dy / canvasHeight, 1.0 / kMaxStepFactor, kMaxStepFactor);
    double scale = parallelScale * factor;
    if (fitScale) {
        // The strongest zoom in is the smallest scale: a fit scale of 200 allows about 0.067 up to
        // 200000.
        const double smallest = *fitScale / kMaxZoomIn;
        const double largest = *fitScale / kMaxZoomOut;
        if (scale < smallest)
            scale = smallest;
        else if (scale > largest)
            scale = largest;
    }
    return std::max(scale, kMinimumScale);
}

render::core::Camera ZoomTool::zoomedCamera(const render::core::Camera& camera, double dy, double canvasHeight,
                                            std::optional<double> fitScale)
{
    render::core::Camera result = camera;
    if (camera.parallelProjection) {
        result.parallelScale = zoomedParallelScale(camera.parallelScale, dy, canvasHeight, fitScale);
        return result;
    }
    double squared = 0.0;
    for (int i = 0; i < 3; ++i)
        squared += (camera.position[i] - camera.focalPoint[i]) * (camera.position[i] - camera.focalPoint[i]);
    const double distance = std::max(std::sqrt(squared), kMinimumScale);
    // The step grows with the square root of the distance: at distance 400, 50 of 500 pixels move
    // the camera by 20 * 0.1 = 2. canvasHeight must not be zero here; mouseDragCallback returns
    // before calling with such a height.
    const double step = std::sqrt(distance) * dy / canvasHeight;
    for (int i = 0; i < 3; ++i) {
        // Both points shift by the same vector, so their distance and the viewing direction stay
        // as they were.
        result.focalPoint[i] += step * camera.viewPlaneNormal[i];
        result.position[i] += step * camera.viewPlaneNormal[i];
    }
    return result;
}

void ZoomTool::mouseDragCallback(const ToolEvent& event)
{
    Viewport* viewport = viewtools::viewportOf(event.viewportId);
    if (!viewport || viewport->height() <= 0)
        return;
    const std::optional<render::core::Camera> camera = viewport->getCamera();
    if (!camera)
        return;
    // Stays empty without image data; the scale is then held only by the step factor and the
    // minimum.
    std::optional<double> fitScale;
    if (camera->parallelProjection) {
        if (const auto imageData = viewport->getImageData()) {
            fitScale = fitParallelScale(imageData->dimensions[0] * imageData->spacing[0],
                                        imageData->dimensions[1] * imageData->spacing[1], viewport->width(),
                                        viewport->height());
        }
    }
    viewport->setCamera(zoomedCamera(*camera, event.deltaPoints.canvas.y(), viewport->height(), fitScale));
    viewport->refreshRenderWindow();
    triggerAnnotationRenderForViewportIds({event.viewportId});
}

} // namespace render::tools
