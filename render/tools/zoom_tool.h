#pragma once

#include "render/core/camera.h"
#include "render/tools/base_tool.h"

#include <optional>

namespace render::tools {

// Changes the camera's scale with vertical pointer motion: down zooms in, up zooms out.
class ZoomTool : public BaseTool {
public:
    explicit ZoomTool(ToolProps props);
    static QString toolName() { return QStringLiteral("Zoom"); }

    // One event never changes the scale by more than this factor either way, so a fast flick
    // cannot snap the view to a zoom limit.
    static constexpr double kMaxStepFactor = 5.0;

    bool preMouseDownCallback(const ToolEvent& event) override;
    bool mouseDownCallback(const ToolEvent& event) override;
    void mouseDragCallback(const ToolEvent& event) override;
    void mouseUpCallback(const ToolEvent& event) override;

    // The parallel scale after a drag of dy canvas pixels on a canvas of the given height;
    // fitScale, when known, is the scale at which the whole image just fits and bounds the
    // result to zoom factors 0.001 .. 3000 of it. Never below 1e-6.
    static double zoomedParallelScale(double parallelScale, double dy, double canvasHeight,
                                      std::optional<double> fitScale);
    // The parallel scale at which an image of the given world extent just fits the canvas.
    static double fitParallelScale(double extentX, double extentY, double canvasWidth, double canvasHeight);
    // The camera after the drag; perspective cameras dolly along the view-plane normal.
    static render::core::Camera zoomedCamera(const render::core::Camera& camera, double dy, double canvasHeight,
                                             std::optional<double> fitScale);
};

} // namespace render::tools
