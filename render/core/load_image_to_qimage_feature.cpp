#include "render/core/load_image_to_qimage_feature.h"

#include "render/core/rendering_engine.h"
#include "render/core/stack_viewport.h"

#include <QPointer>
#include <QUuid>
#include <QVBoxLayout>
#include <QWidget>

namespace render::core {

LoadImageToQImageFeature::LoadImageToQImageFeature(QWidget* widget)
    : widget(widget)
{
}

LoadImageToQImageFeature::~LoadImageToQImageFeature() = default;

void LoadImageToQImageFeature::requestImage(const QString& imageId, std::function<void(const QImage&)> callback,
                                            bool invert)
{
    if (imageId.isEmpty()) {
        if (callback)
            callback(QImage());
        return;
    }
    runRequest(imageId, std::move(callback), invert);
}

QString LoadImageToQImageFeature::buildViewportId(const QString& imageId) const
{
    return QStringLiteral("renderGPUViewport-") + imageId;
}

void LoadImageToQImageFeature::runRequest(const QString& imageId, std::function<void(const QImage&)> callback,
                                          bool invert)
{
    // A viewport of its own per request, so one image may be requested several times at once.
    const QString viewportId = buildViewportId(imageId) + QStringLiteral("-")
        + QUuid::createUuid().toString(QUuid::WithoutBraces);
    RenderingEngine* engine = RenderingEngine::instance();
    if (!engine->getStackViewport(viewportId))
        engine->addViewport(viewportId, RenderViewportType::Stack);
    StackViewport* viewport = engine->getStackViewport(viewportId);
    if (!viewport) {
        if (callback)
            callback(QImage());
        return;
    }

    auto* host = new QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint);
    host->setAttribute(Qt::WA_ShowWithoutActivating);
    host->setAttribute(Qt::WA_TransparentForMouseEvents);
    host->setFixedSize(kThumbnailSize, kThumbnailSize);
    host->setWindowOpacity(0.0);
    host->setAttribute(Qt::WA_DontShowOnScreen);
    auto* layout = new QVBoxLayout(host);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(viewport, 1);
    // The host is not shown: a shown top-level window, even one never mapped, gets a native
    // window, an OpenGL context and shaders of its own to compose it, and a first composition, all
    // at once on the GUI thread. The viewport renders into its own framebuffer all the same; its
    // context is made when the frame is drawn.
    viewport->setFixedSize(kThumbnailSize, kThumbnailSize);
    viewport->setInvert(invert, true);

    QPointer<QWidget> hostGuard(host);
    viewport->renderSingleImage(
        imageId, [callback = std::move(callback), viewportId, hostGuard](const QImage& image) {
            if (callback) {
                if (image.isNull()) {
                    callback(QImage());
                } else {
                    QImage frame = image;
                    // The viewport is square: ignoring the aspect ratio only drops the device pixel ratio.
                    frame.setDevicePixelRatio(1.0);
                    callback(frame.scaled(kThumbnailSize, kThumbnailSize, Qt::IgnoreAspectRatio,
                                          Qt::SmoothTransformation));
                }
            }
            RenderingEngine::instance()->removeViewport(viewportId);
            // Deleting the host deletes the viewport, its child.
            if (hostGuard)
                hostGuard->deleteLater();
        });
}

} // namespace render::core
