/*
 * Converts loosely typed style values into colours, numbers and flags, returning the caller's
 * fallback where a colour or number can't be used.
 */
#include "render/tools/drawing/draw_options.h"

#include <QColor>
#include <QRegularExpression>

#include <cmath>

namespace render::tools::drawing {

std::array<double, 3> toRgbArray(const QVariant& color, const std::array<double, 3>& fallback)
{
    static const QRegularExpression rgbPattern(
        QStringLiteral(R"(^rgba?\s*\(\s*(\d+)\s*,\s*(\d+)\s*,\s*(\d+)(?:\s*,\s*([0-9.]+))?\s*\)$)"));
    // An unset variant becomes empty text, which neither parser accepts, so it ends at the
    // fallback.
    const QString text = color.toString().trimmed();
    const QRegularExpressionMatch match = rgbPattern.match(text);
    if (match.hasMatch()) {
        // "rgb(255, 128, 0)" gives 1.0, about 0.502 and 0.0.
        return {match.captured(1).toDouble() / 255.0, match.captured(2).toDouble() / 255.0,
                match.captured(3).toDouble() / 255.0};
    }
    const QColor parsed = QColor::fromString(text);
    if (parsed.isValid())
        return {parsed.redF(), parsed.greenF(), parsed.blueF()};
    return fallback;
}

double positiveNumberOr(const QVariant& value, double fallback)
{
    bool ok = false;
    const double number = value.toDouble(&ok);
    return ok && number > 0.0 ? number : fallback; // NaN fails the comparison
}

double lineWidthOf(const QVariant& lineWidth, const QVariant& width, double fallback)
{
    // The choice is made before the number is checked: a lineWidth of 0 yields the fallback even
    // if width is 5.
    return positiveNumberOr(lineWidth.isValid() ? lineWidth : width, fallback);
}

bool isDashed(const QVariant& lineDash)
{
    return lineDash.isValid() && !lineDash.toString().isEmpty();
}

} // namespace render::tools::drawing
