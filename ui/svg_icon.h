#pragma once

#include <QColor>
#include <QPixmap>
#include <QString>

#include <optional>

namespace app::standalone::ui {

// An SVG file drawn into a square of logicalSize logical pixels: a transparent premultiplied
// image of round(logicalSize * ratio) device pixels (ratio at least 1) tagged with the ratio.
// With a tint every opaque pixel takes that colour and keeps its alpha. Null for an empty path
// or a file that is no drawable SVG.
QPixmap renderSvgIcon(const QString& path, int logicalSize, qreal devicePixelRatio,
                      const std::optional<QColor>& tint = std::nullopt);

} // namespace app::standalone::ui
