/*
 * Builds the text block at a cell's top right from one record, and holds the number and date
 * formatting it uses. A new record, a changed inversion or a changed width limit ends in
 * applyData, which rebuilds the five lines from the stored record, hides the empty ones and then
 * shows or hides the whole block. Two lines are rich text with the accent colour inside their
 * markup, so a colour change needs new texts as well as new style sheets.
 */
#include "ui/stack_viewport_right_top_overlay.h"

#include "render/tools/crosshairs_tool.h"

#include "ui/stack_viewport_overlay_style.h"

#include <QFontMetrics>
#include <QLabel>
#include <QStringList>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace {

// Only the description is elided to the block's width; the modality and the date and time are
// whole, cut only where a damaged file holds far more than the attributes can (a code string
// has at most 16 characters, a date and a time with fraction 26 as shown).
constexpr qsizetype kModalityCharacters = 64;
constexpr qsizetype kDateTimeCharacters = 64;

} // namespace

namespace overlay_text {

// A value within 1e-6 of a whole number is written as that number, so 3.0000001 gives "3". Others
// get two decimals and lose the trailing zeros: 2.5 becomes "2.50" and then "2.5".
QString formatNumber(double x)
{
    const double rounded = std::round(x); // halves away from zero
    // Only a finite value below 2^63 in magnitude fits a 64-bit integer; the rest keeps
    // the decimal form.
    constexpr double kTwoPow63 = 9223372036854775808.0;
    if (std::isfinite(rounded) && std::fabs(rounded) < kTwoPow63 && std::fabs(x - rounded) < 1e-6)
        return QString::number(static_cast<qint64>(rounded));
    QString text = QString::number(x, 'f', 2);
    // The loop stops at the decimal point, so zeros of the whole part stay: 0.001 goes from "0.00"
    // to "0." and, with the point dropped, to "0".
    while (text.endsWith(QLatin1Char('0')))
        text.chop(1);
    if (text.endsWith(QLatin1Char('.')))
        text.chop(1);
    return text;
}

namespace {

bool allDigits(const QString& text)
{
    // Compares with the ASCII digits, as QChar::isDigit would also accept digits of other scripts.
    // An empty text passes, so callers test the length first.
    return std::all_of(text.cbegin(), text.cend(), [](QChar c) { return c >= u'0' && c <= u'9'; });
}

} // namespace

// "20010203" and "040506.78" give "2001-02-03 04:05:06". When one part is blank the other stands
// alone, without a separating space.
std::optional<QString> seriesDateTime(const QString& seriesDate, const QString& seriesTime)
{
    QString date = seriesDate.trimmed();
    if (date.size() == 8 && allDigits(date))
        date = QStringLiteral("%1-%2-%3").arg(date.left(4), date.mid(4, 2), date.mid(6, 2));
    QString time = seriesTime.trimmed();
    // The fraction goes before the length test, so "040506.78" still counts as six digits. A
    // shorter time such as "0405" is kept as it is.
    if (const qsizetype dot = time.indexOf(QLatin1Char('.')); dot >= 0)
        time = time.left(dot);
    if (time.size() == 6 && allDigits(time))
        time = QStringLiteral("%1:%2:%3").arg(time.left(2), time.mid(2, 2), time.mid(4, 2));
    if (!date.isEmpty() && !time.isEmpty())
        return QStringLiteral("%1 %2").arg(date, time);
    if (!date.isEmpty())
        return date;
    if (!time.isEmpty())
        return time;
    return std::nullopt;
}

} // namespace overlay_text

StackViewportRightTopOverlay::StackViewportRightTopOverlay(QWidget* parent)
    : QWidget(parent)
{
    overlay_style::prepareOverlay(this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    layout->setAlignment(Qt::AlignRight | Qt::AlignTop);
    // The summary and image-index lines carry accent spans and escape what they take from
    // the record; the others show the record's texts as they are.
    for (QLabel** label : {&summaryLabel, &descriptionLabel, &dateTimeLabel, &imageIndexLabel, &thicknessLocationLabel}) {
        // The loop runs over the addresses of the members, so a label is recognised by which
        // member it fills, before it has been created.
        const bool markup = label == &summaryLabel || label == &imageIndexLabel;
        *label = overlay_style::newLineLabel(this, markup ? Qt::RichText : Qt::PlainText);
        (*label)->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        // The order of the list above is the order of the lines from top to bottom.
        layout->addWidget(*label, 0, Qt::AlignRight);
    }
    applyTextStyle();
    // Hidden until applyData finds a line to show.
    hide();
}

StackViewportRightTopOverlay::~StackViewportRightTopOverlay() = default;

void StackViewportRightTopOverlay::update(const StackViewportRightTopOverlayData& value)
{
    // The record is replaced whole: a field absent from the new one clears its part of the text.
    data = value;
    applyData();
}

void StackViewportRightTopOverlay::updateInverted(bool value)
{
    if (value == inverted)
        return;
    inverted = value;
    applyTextStyle();
    applyData(); // the accent colour is part of the line texts
}

void StackViewportRightTopOverlay::updateMaximumTextWidth(int width)
{
    // Clamped before the comparison, so going from 0 to -5 is no change and rebuilds nothing.
    width = std::max(width, 0);
    if (width == maximumTextWidth)
        return;
    maximumTextWidth = width;
    applyData();
}

void StackViewportRightTopOverlay::applyTextStyle()
{
    for (QLabel* label : {summaryLabel, descriptionLabel, dateTimeLabel, imageIndexLabel, thicknessLocationLabel})
        overlay_style::applyLabelStyle(label, inverted, 12);
}

QString StackViewportRightTopOverlay::textPrimaryColor() const
{
    return overlay_style::textColor(inverted);
}

QString StackViewportRightTopOverlay::accentColor() const
{
    return overlay_style::accentColor(inverted);
}

// Gives "CT" and "Se:3" for modality CT and series number 3, either one alone if the other is
// absent, and an empty text, which hides the line, without both.
QString StackViewportRightTopOverlay::buildSummaryText() const
{
    QStringList items;
    // The label renders rich text, so the modality is escaped here; a "<" in the file must not
    // start a tag.
    if (const QString modality = overlay_style::dicomText(data.modality, kModalityCharacters); !modality.isEmpty())
        items.append(modality.toHtmlEscaped());
    if (data.seriesNumber)
        items.append(QStringLiteral("<span style=\"color:%1;\">Se:%2</span>")
                         .arg(accentColor(), overlay_text::formatNumber(*data.seriesNumber).toHtmlEscaped()));
    return items.join(QStringLiteral("  "));
}

QString StackViewportRightTopOverlay::elidedTextForCurrentWidth(const QString& text) const
{
    // Measures with the description label's font, so the result holds for that line's style.
    return overlay_style::elidedToWidth(descriptionLabel, text, maximumTextWidth);
}

QString StackViewportRightTopOverlay::buildImageIndexText() const
{
    // A position needs both numbers, counted from 1; otherwise the empty text hides the line.
    if (!data.imageNumber || !data.imageCount || *data.imageNumber <= 0 || *data.imageCount <= 0)
        return QString();
    return QStringLiteral("Im:<span style=\"color:%1;\">%2</span>/%3")
        .arg(accentColor())
        .arg(*data.imageNumber)
        .arg(*data.imageCount);
}

// Joins the parts present: a thickness of 2.5 and a location of -10 give "ST: 2.5  SL: -10".
QString StackViewportRightTopOverlay::buildThicknessLocationText() const
{
    QStringList items;
    if (data.sliceThickness)
        items.append(QStringLiteral("ST: %1").arg(overlay_text::formatNumber(*data.sliceThickness)));
    if (data.sliceLocation)
        items.append(QStringLiteral("SL: %1").arg(overlay_text::formatNumber(*data.sliceLocation)));
    if (data.slabThickness)
        items.append(render::tools::CrosshairsTool::slabThicknessText(*data.slabThickness));
    return items.join(QStringLiteral("  "));
}

void StackViewportRightTopOverlay::applyData()
{
    bool any = overlay_style::setLine(summaryLabel, buildSummaryText());
    // Elided without its bidi controls, then isolated: the cut keeps the stored order.
    const QString description =
        velmora::text::withoutBidiControls(overlay_style::lineText(data.seriesDescription)).trimmed();
    const QString shownDescription = description.isEmpty() ? QString() : elidedTextForCurrentWidth(description);
    // setLine stands left of the "||" here and below, so it runs even when an earlier line was
    // shown. The other way round, the remaining labels would keep their old text.
    any = overlay_style::setLine(descriptionLabel,
                                 description.isEmpty() ? QString() : velmora::text::bidiIsolated(shownDescription))
          || any;
    // Compares the texts before isolation, since isolating marks would make an uncut description
    // look shortened.
    overlay_style::setWholeTextTip(descriptionLabel, description, shownDescription);
    any = overlay_style::setLine(dateTimeLabel, overlay_style::dicomText(data.seriesDateTime, kDateTimeCharacters)) || any;
    any = overlay_style::setLine(imageIndexLabel, buildImageIndexText()) || any;
    any = overlay_style::setLine(thicknessLocationLabel, buildThicknessLocationText()) || any;
    overlay_style::showWhenAny(this, any);
}
