#pragma once

#include "support/future_wait.h"

#include <QApplication>
#include <QColor>
#include <QDir>
#include <QHelpEvent>
#include <QImage>
#include <QLabel>
#include <QToolTip>

#include <algorithm>
#include <cmath>

namespace velmora::test {

// Contrast of two colours as the accessibility guidelines measure it: 1 for equal
// luminance, 21 for black on white; body text wants 4.5.
inline double contrastRatio(const QColor& a, const QColor& b)
{
    const auto luminance = [](const QColor& colour) {
        const auto channel = [](double value) {
            return value <= 0.03928 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * channel(colour.redF()) + 0.7152 * channel(colour.greenF()) + 0.0722 * channel(colour.blueF());
    };
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The tool tip QToolTip shows now, or null.
inline QLabel* shownToolTip()
{
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->windowType() == Qt::ToolTip && widget->isVisible() && widget->inherits("QTipLabel"))
            return qobject_cast<QLabel*>(widget);
    return nullptr;
}

struct ShownToolTip {
    bool shown = false;
    QString text;
    QColor textColour; // what the tip paints its text with
    QColor boxColour;  // the tip's box, read from its picture inside the border
    QImage picture;
    double contrast = 1.0;
};

// Asks target for its tool tip at pos, as a pointer resting there does, and reads the tip shown.
inline ShownToolTip requestToolTip(QWidget* target, const QPoint& pos)
{
    // A tip being hidden lingers a moment; the next one starts from none.
    QToolTip::hideText();
    waitUntil([] { return !QToolTip::isVisible(); }, kShortestStateDeadlineMs);
    QHelpEvent help(QEvent::ToolTip, pos, target->mapToGlobal(pos));
    QApplication::sendEvent(target, &help);
    ShownToolTip out;
    QLabel* tip = shownToolTip();
    if (!tip)
        return out;
    out.shown = true;
    out.text = tip->text();
    out.textColour = tip->palette().color(tip->foregroundRole());
    out.picture = tip->grab().toImage();
    out.boxColour = out.picture.pixelColor(3, 3);
    out.contrast = out.boxColour.alpha() == 255 ? contrastRatio(out.textColour, out.boxColour) : 1.0;
    QToolTip::hideText();
    return out;
}

// Saves a picture under the tests' screenshot folder (VELMORA_TEST_SCREENSHOTS or the temporary one).
inline bool saveScreenshot(const QImage& image, const QString& name)
{
    QString dir = qEnvironmentVariable("VELMORA_TEST_SCREENSHOTS");
    if (dir.isEmpty())
        dir = QDir::temp().filePath(QStringLiteral("velmora-screenshots"));
    QDir().mkpath(dir);
    return image.save(QDir(dir).filePath(name));
}

} // namespace velmora::test
