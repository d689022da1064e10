#pragma once

#include <QColor>
#include <QPixmap>
#include <QSize>
#include <QString>

#include <optional>

namespace app::standalone::ui {

// An SVG file drawn into a square of logicalSize logical pixels: a transparent premultiplied
// image of round(logicalSize * ratio) device pixels (ratio at least 1) tagged with the ratio.
// With a tint every opaque pixel takes that colour and keeps its alpha. Null for an empty path
// or a file that is no drawable SVG.
QPixmap renderSvgIcon(const QString& path, int logicalSize, qreal devicePixelRatio,
                      const std::optional<QColor>& tint = std::nullopt);

// Any icon file (through QIcon) at round(size * ratio) device pixels, every pixel taking the colour
// and keeping its alpha, tagged with the ratio. Null for a blank path or an icon Qt cannot load.
QPixmap tintedIconPixmap(const QString& path, const QSize& logicalSize, const QColor& colour, double devicePixelRatio);

// Cropped to the smallest rectangle of pixels whose alpha is not 0, keeping the device pixel ratio
// (at least 1); a null or fully transparent pixmap comes back unchanged.
QPixmap trimTransparentPadding(const QPixmap& pixmap);

} // namespace app::standalone::ui
