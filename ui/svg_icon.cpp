#include "ui/svg_icon.h"

#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

#include <algorithm>

namespace app::standalone::ui {

QPixmap renderSvgIcon(const QString& path, int logicalSize, qreal devicePixelRatio, const std::optional<QColor>& tint)
{
    if (path.isEmpty())
        return QPixmap();
    QSvgRenderer renderer(path);
    if (!renderer.isValid())
        return QPixmap();
    const qreal ratio = std::max<qreal>(devicePixelRatio, 1.0);
    const int side = std::max(int(logicalSize * ratio + 0.5), 1);
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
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

} // namespace app::standalone::ui
