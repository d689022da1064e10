#include "render/core/stack_viewport.h"

StackViewport::StackViewport(QString viewportId, QWidget* parent)
    : Viewport(std::move(viewportId), RenderViewportType::Stack, parent)
{
}

StackViewport::~StackViewport() = default;

QString StackViewport::getFrameOfReferenceUID() const
{
    return {};
}

std::optional<std::array<double, 3>> StackViewport::canvasToWorld(const QPointF&) const
{
    return std::nullopt;
}

std::optional<QPointF> StackViewport::worldToCanvas(const std::array<double, 3>&) const
{
    return std::nullopt;
}

std::optional<render::core::IImageData> StackViewport::getImageData() const
{
    return std::nullopt;
}

void StackViewport::resizeToFit(bool)
{
}
