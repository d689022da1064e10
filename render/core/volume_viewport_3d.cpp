#include "render/core/volume_viewport_3d.h"

VolumeViewport3D::VolumeViewport3D(QString id, QWidget* parent)
    : Viewport(std::move(id), RenderViewportType::Volume3D, parent)
{
}

VolumeViewport3D::~VolumeViewport3D() = default;

QString VolumeViewport3D::getFrameOfReferenceUID() const
{
    return {};
}

std::optional<std::array<double, 3>> VolumeViewport3D::canvasToWorld(const QPointF&) const
{
    return std::nullopt;
}

std::optional<QPointF> VolumeViewport3D::worldToCanvas(const std::array<double, 3>&) const
{
    return std::nullopt;
}

std::optional<render::core::IImageData> VolumeViewport3D::getImageData() const
{
    return std::nullopt;
}
