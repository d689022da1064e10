/*
 * Turns icon files into pixmaps sized for the screen's pixel density, through free functions that
 * share no state. One path renders an SVG straight through QSvgRenderer into a square; the other
 * lets QIcon load the file at any size. Both colour the result by filling over the drawn shape in
 * SourceIn mode, which keeps the shape's alpha and replaces its colour. The trimming function
 * works on a finished pixmap from any source.
 */
#include "ui/svg_icon.h"

#include <QIcon>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

#include <algorithm>
#include <cmath>

namespace app::standalone::ui {

QPixmap renderSvgIcon(const QString& path, int logicalSize, qreal devicePixelRatio, const std::optional<QColor>& tint)
{
    if (path.isEmpty())
        return QPixmap();
    QSvgRenderer renderer(path);
    if (!renderer.isValid())
        return QPixmap();
    const qreal ratio = std::max<qreal>(devicePixelRatio, 1.0);
    // Adding 0.5 before the cast rounds to nearest: 15 logical pixels at ratio 1.5 give 22.5, so
    // 23 device pixels. The floor of 1 keeps a size of 0 from making a null image that cannot be
    // painted on.
    const int side = std::max(int(logicalSize * ratio + 0.5), 1);
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    // Tagged before the painter opens, so the painter works in logical coordinates and the target
    // below is logicalSize wide, not side.
    image.setDevicePixelRatio(ratio);
    {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        const QRectF target(0, 0, logicalSize, logicalSize);
        renderer.render(&painter, target);
        if (tint) {
            painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
            painter.fillRect(target, *tint);
        }
    }
    return QPixmap::fromImage(image);
}

QPixmap tintedIconPixmap(const QString& path, const QSize& logicalSize, const QColor& colour, double devicePixelRatio)
{
    if (path.trimmed().isEmpty())
        return QPixmap();
    const QSize device(std::max(int(std::lround(logicalSize.width() * devicePixelRatio)), 1),
                       std::max(int(std::lround(logicalSize.height() * devicePixelRatio)), 1));
    const QPixmap source = QIcon(path).pixmap(device, QIcon::Normal, QIcon::Off);
    if (source.isNull())
        return QPixmap();
    QPixmap tinted(device);
    tinted.fill(Qt::transparent);
    {
        QPainter painter(&tinted);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawPixmap(0, 0, source);
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(tinted.rect(), colour);
    }
    // Tagged only after painting, unlike in renderSvgIcon, so the fill above covers the pixmap in
    // device pixels.
    tinted.setDevicePixelRatio(devicePixelRatio);
    return tinted;
}

QPixmap trimTransparentPadding(const QPixmap& pixmap)
{
    if (pixmap.isNull())
        return pixmap;
    const QImage image = pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
    if (image.isNull())
        return pixmap;
    // The box starts inside out, so the first visible pixel sets all four edges, and right stays
    // at -1 when there is none.
    int left = image.width();
    int top = image.height();
    int right = -1;
    int bottom = -1;
    for (int y = 0; y < image.height(); ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            if (qAlpha(row[x]) == 0)
                continue;
            left = std::min(left, x);
            right = std::max(right, x);
            top = std::min(top, y);
            bottom = std::max(bottom, y);
        }
    }
    if (right < 0)
        return pixmap;
    // The corners are inclusive device pixels: left 3 and right 12 give a width of 10.
    QPixmap trimmed = pixmap.copy(QRect(QPoint(left, top), QPoint(right, bottom)));
    trimmed.setDevicePixelRatio(std::max(pixmap.devicePixelRatio(), 1.0));
    return trimmed;
}

} // namespace app::standalone::ui
