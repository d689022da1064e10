#include "ui/stack_viewport_left_top_overlay.h"

#include "ui/plain_text.h"

#include "ui/stack_viewport_overlay_style.h"

#include <QLabel>
#include <QStringList>
#include <QVBoxLayout>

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

void StackViewportLeftTopOverlay::applyTextStyle()
{
    for (QLabel* label : {patientNameLabel, patientIdLabel, patientDetailLabel})
        overlay_style::applyLabelStyle(label, inverted, 12);
}

void StackViewportLeftTopOverlay::applyData()
{
    bool any = overlay_style::setLine(patientNameLabel,
                                      standalone::ui::personNameText(data.patientName.value_or(QString()).trimmed()));
    const QString id = data.patientId.value_or(QString()).trimmed();
    any = overlay_style::setLine(patientIdLabel, id.isEmpty() ? QString() : QStringLiteral("ID: %1").arg(id)) || any;
    QStringList details;
    if (const QString sex = data.patientSex.value_or(QString()).trimmed(); !sex.isEmpty())
        details.append(sex);
    if (data.patientAge && *data.patientAge > 0.0)
        details.append(QStringLiteral("%1Y").arg(std::llround(*data.patientAge)));
    any = overlay_style::setLine(patientDetailLabel, details.join(QStringLiteral(" / "))) || any;
    overlay_style::showWhenAny(this, any);
}
