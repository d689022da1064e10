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
    width = std::max(width, 0);
    if (width == maximumTextWidth)
        return;
    maximumTextWidth = width;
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
    bool any = overlay_style::setLine(
        patientNameLabel,
        velmora::text::bidiIsolated(overlay_style::elidedToWidth(patientNameLabel, name, maximumTextWidth)));
    // The prefix stays outside the isolate, so the ID alone keeps its stored order.
    const QString prefix = QStringLiteral("ID: ");
    QString idLine;
    if (const QString id = overlay_style::lineText(data.patientId); !id.isEmpty()) {
        const QString elided = overlay_style::elidedToWidth(patientIdLabel, prefix + id, maximumTextWidth);
        idLine = elided.startsWith(prefix) ? prefix + velmora::text::bidiIsolated(elided.mid(prefix.size()))
                                           : velmora::text::bidiIsolated(elided);
    }
    any = overlay_style::setLine(patientIdLabel, idLine) || any;
    QStringList details;
    if (const QString sex = overlay_style::lineText(data.patientSex); !sex.isEmpty())
        details.append(sex);
    if (data.patientAge && *data.patientAge > 0.0)
        details.append(QStringLiteral("%1Y").arg(std::llround(*data.patientAge)));
    any = overlay_style::setLine(patientDetailLabel,
                                 velmora::text::bidiIsolated(overlay_style::elidedToWidth(
                                     patientDetailLabel, details.join(QStringLiteral(" / ")), maximumTextWidth)))
          || any;
    overlay_style::showWhenAny(this, any);
}
