#include "render/core/volume_viewport.h"

VolumeViewport::VolumeViewport(QString id, QWidget* parent)
    : Viewport(std::move(id), RenderViewportType::Volume, parent)
{
}

VolumeViewport::~VolumeViewport() = default;

QString VolumeViewport::getFrameOfReferenceUID() const
{
    return {};
}

std::optional<std::array<double, 3>> VolumeViewport::canvasToWorld(const QPointF&) const
{
    return std::nullopt;
}

std::optional<QPointF> VolumeViewport::worldToCanvas(const std::array<double, 3>&) const
{
    return std::nullopt;
}

std::optional<render::core::IImageData> VolumeViewport::getImageData() const
{
    return std::nullopt;
}
