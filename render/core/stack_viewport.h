#pragma once

#include "render/core/viewport.h"

// Shows one image of a stack at a time. The image pipeline is not built yet: the viewport
// shows nothing and maps no points.
class StackViewport : public Viewport {
public:
    StackViewport(QString viewportId, QWidget* parent);
    ~StackViewport() override;

    QString getFrameOfReferenceUID() const override;
    std::optional<std::array<double, 3>> canvasToWorld(const QPointF& canvas) const override;
    std::optional<QPointF> worldToCanvas(const std::array<double, 3>& world) const override;
    std::optional<render::core::IImageData> getImageData() const override;

    // Fits the image into the widget again; with keepCamera the current camera stays.
    void resizeToFit(bool keepCamera);
};
