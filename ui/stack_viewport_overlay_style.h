#pragma once

#include "common/utils/bidi_text.h"
#include "common/utils/one_line_text.h"

#include <QFontMetrics>

#include <QLabel>
#include <QString>
#include <QWidget>

#include <optional>

// Colours and label set-up shared by the viewport cells' text overlays.
namespace overlay_style {

inline QString textColor(bool inverted)
{
    return inverted ? QStringLiteral("#2A3036") : QStringLiteral("#C9CCD4");
}

inline QString accentColor(bool inverted)
{
    return inverted ? QStringLiteral("#007C89") : QStringLiteral("#5ACCE6");
}

inline void applyLabelStyle(QLabel* label, bool inverted, int fontPixels)
{
    if (label)
        label->setStyleSheet(QStringLiteral("color: %1; font-size: %2px; font-weight: 400; background: transparent;")
                                 .arg(textColor(inverted))
                                 .arg(fontPixels));
}

// A line label. Plain text unless the caller builds the markup itself: Qt's automatic
// detection would render DICOM texts such as a series description "<b>x</b>" as HTML.
inline QLabel* newLineLabel(QWidget* parent, Qt::TextFormat format = Qt::PlainText)
{
    auto* label = new QLabel(parent);
    label->setTextFormat(format);
    return label;
}

// Overlays take no input: the pointer passes through to the viewport.
inline void prepareOverlay(QWidget* overlay)
{
    overlay->setAttribute(Qt::WA_TransparentForMouseEvents);
    overlay->setStyleSheet(QStringLiteral("background: transparent;"));
}

// Shows the label with the text, or hides it when the text is empty; true when shown.
inline bool setLine(QLabel* label, const QString& text)
{
    label->setText(text);
    label->setVisible(!text.isEmpty());
    return !text.isEmpty();
}

// Longer outside texts are cut to this many characters before they are measured: no corner
// line is ever that wide, and a 64 KB value would cost a layout of 64 KB on every update.
inline constexpr qsizetype kMaxLineCharacters = 512;

// An outside text as a corner line takes it: on one line (breaks and control characters as
// spaces), trimmed and cut to maxCharacters.
inline QString lineText(const std::optional<QString>& value, qsizetype maxCharacters = kMaxLineCharacters)
{
    return velmora::text::oneLine(value.value_or(QString()), maxCharacters);
}

// The text elided at the right to the width in pixels, measured with the label's own font
// (its style sheet's size once polished); 0 means no limit.
inline QString elidedToWidth(QLabel* label, const QString& text, int width)
{
    if (width <= 0 || !label)
        return text;
    label->ensurePolished();
    const QString elided = QFontMetrics(label->font()).elidedText(text, Qt::ElideRight, width);
    // Where not even the mark fits, the mark alone: the line stays, and the cell's placement
    // counts it as hidden.
    return elided.isEmpty() && !text.isEmpty() ? QString(QChar(0x2026)) : elided;
}

// A line shortened to fit keeps its whole text as the label's tool tip (the cell shows it under
// the pointer); a line shown whole has none.
inline void setWholeTextTip(QLabel* label, const QString& whole, const QString& shown)
{
    label->setToolTip(shown == whole ? QString() : whole);
}

// A DICOM text as a line shows it: on one line, cut to maxCharacters, its bidi controls isolated
// so they cannot reverse the line ("\u202Egpj.zip" reading "piz.jpg").
inline QString dicomText(const std::optional<QString>& value, qsizetype maxCharacters = kMaxLineCharacters)
{
    return velmora::text::bidiIsolated(lineText(value, maxCharacters));
}

// Shown and fitted when any line is shown, hidden otherwise.
inline void showWhenAny(QWidget* overlay, bool any)
{
    if (any) {
        overlay->show();
        overlay->adjustSize();
    } else {
        overlay->hide();
    }
}

} // namespace overlay_style
