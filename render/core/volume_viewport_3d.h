#pragma once

#include "render/core/viewport.h"

// Shows a ray-cast rendering of a volume. The volume pipeline is not built yet: the viewport shows
// nothing and maps no points.
class VolumeViewport3D : public Viewport {
public:
    VolumeViewport3D(QString id, QWidget* parent);
    ~VolumeViewport3D() override;

    QString getFrameOfReferenceUID() const override;
    std::optional<std::array<double, 3>> canvasToWorld(const QPointF& canvas) const override;
    std::optional<QPointF> worldToCanvas(const std::array<double, 3>& world) const override;
    std::optional<render::core::IImageData> getImageData() const override;
};
