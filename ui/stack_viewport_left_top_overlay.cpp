/*
 * Builds the patient lines from stored data in a fixed sequence: clean the text, shorten it to the
 * allowed width, then isolate its writing direction for display. The tooltip helper gets both the
 * whole and the shortened text. New data and a new width both rerun the whole sequence, while
 * inversion only restyles the labels.
 */
#include "ui/stack_viewport_left_top_overlay.h"

#include "ui/plain_text.h"

#include "ui/stack_viewport_overlay_style.h"

#include <QLabel>
#include <QStringList>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

StackViewportLeftTopOverlay::StackViewportLeftTopOverlay(QWidget* parent)
    : QWidget(parent)
{
    overlay_style::prepareOverlay(this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    for (QLabel** label : {&patientNameLabel, &patientIdLabel, &patientDetailLabel}) {
        *label = overlay_style::newLineLabel(this);
        layout->addWidget(*label);
    }
    applyTextStyle();
    hide();
}

StackViewportLeftTopOverlay::~StackViewportLeftTopOverlay() = default;

void StackViewportLeftTopOverlay::update(const StackViewportLeftTopOverlayData& value)
{
    data = value;
    applyData();
}

void StackViewportLeftTopOverlay::updateInverted(bool value)
{
    if (value == inverted)
        return;
    inverted = value;
    applyTextStyle();
}

void StackViewportLeftTopOverlay::updateMaximumTextWidth(int width)
{
    // Clamping first makes every negative width equal to 0, so going from 0 to -5 counts as no
    // change.
    width = std::max(width, 0);
    if (width == maximumTextWidth)
        return;
    maximumTextWidth = width;
    // Shortens again from the stored data, not from the text on screen, so a wider cell gets back
    // the characters cut earlier.
    applyData();
}

void StackViewportLeftTopOverlay::applyTextStyle()
{
    for (QLabel* label : {patientNameLabel, patientIdLabel, patientDetailLabel})
        overlay_style::applyLabelStyle(label, inverted, 12);
}

void StackViewportLeftTopOverlay::applyData()
{
    const QString name = standalone::ui::personNameText(overlay_style::lineText(data.patientName));
    const QString shownName = overlay_style::elidedToWidth(patientNameLabel, name, maximumTextWidth);
    // Isolation comes after shortening, so the cut can't separate an isolate from its end, and the
    // tooltip compares texts without it.
    bool any = overlay_style::setLine(patientNameLabel, velmora::text::bidiIsolated(shownName));
    overlay_style::setWholeTextTip(patientNameLabel, name, shownName);
    // The prefix stays outside the isolate, so the ID alone keeps its stored order.
    const QString prefix = QStringLiteral("ID: ");
    // Without an ID all three stay empty, and the calls below pass that on in place of the
    // previous patient's values.
    QString idLine;
    QString wholeId;
    QString shownId;
    if (const QString id = overlay_style::lineText(data.patientId); !id.isEmpty()) {
        wholeId = prefix + id;
        shownId = overlay_style::elidedToWidth(patientIdLabel, wholeId, maximumTextWidth);
        // The prefix is measured together with the ID, so a narrow width may cut into it. "ID:
        // 12…" still starts with the prefix and only "12…" is isolated; a text such as "I…" does
        // not and is isolated whole.
        idLine = shownId.startsWith(prefix) ? prefix + velmora::text::bidiIsolated(shownId.mid(prefix.size()))
                                            : velmora::text::bidiIsolated(shownId);
    }
    any = overlay_style::setLine(patientIdLabel, idLine) || any;
    overlay_style::setWholeTextTip(patientIdLabel, wholeId, shownId);
    QStringList details;
    if (const QString sex = overlay_style::lineText(data.patientSex); !sex.isEmpty())
        details.append(sex);
    // Rounds to whole years, halves upward: 62.5 gives "63Y". With sex "M" the line reads "M /
    // 63Y"; a single part gets no separator.
    if (data.patientAge && *data.patientAge > 0.0)
        details.append(QStringLiteral("%1Y").arg(std::llround(*data.patientAge)));
    const QString detail = details.join(QStringLiteral(" / "));
    const QString shownDetail = overlay_style::elidedToWidth(patientDetailLabel, detail, maximumTextWidth);
    any = overlay_style::setLine(patientDetailLabel, velmora::text::bidiIsolated(shownDetail)) || any;
    overlay_style::setWholeTextTip(patientDetailLabel, detail, shownDetail);
    overlay_style::showWhenAny(this, any);
}
