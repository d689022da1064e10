#pragma once

#include <QImage>
#include <QString>

#include <functional>

class QWidget;

namespace render::core {

// Series thumbnails: renders one image through a stack viewport that the user never sees,
// in a 70 x 70 host window of its own that is never shown, and hands the frame over as a
// 70 x 70 picture. The
// viewport and its window are removed again after every request, whatever its outcome.
// GUI thread only; the callback may run before requestImage returns (an empty id, or an
// image already in the image cache).
class LoadImageToQImageFeature {
public:
    explicit LoadImageToQImageFeature(QWidget* widget);
    // Requests in flight go on and clean up after themselves.
    ~LoadImageToQImageFeature();

    LoadImageToQImageFeature(const LoadImageToQImageFeature&) = delete;
    LoadImageToQImageFeature& operator=(const LoadImageToQImageFeature&) = delete;

    // Calls callback once: with the 70 x 70 frame (device pixel ratio 1), or with a null
    // image when the id is empty or the image cannot be loaded. invert shows inverted grey.
    void requestImage(const QString& imageId, std::function<void(const QImage&)> callback, bool invert);

    static constexpr int kThumbnailSize = 70;

private:
    void runRequest(const QString& imageId, std::function<void(const QImage&)> callback, bool invert);
    QString buildViewportId(const QString& imageId) const;

    QWidget* widget;
};

} // namespace render::core
