#include "ui/standalone_right_panel.h"

#include "ui/standalone_measurement_panel_view.h"

#include <QVBoxLayout>

StandaloneRightPanel::StandaloneRightPanel(QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("standaloneRightPanel"));
    setAttribute(Qt::WA_StyledBackground, true);
    setStyleSheet(QStringLiteral("#standaloneRightPanel { background-color: #1A1E21; }"));
    setFixedWidth(kPanelWidth);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    measurementPanel = new StandaloneMeasurementPanelView(this);
    layout->addWidget(measurementPanel);
}

StandaloneRightPanel::~StandaloneRightPanel() = default;

void StandaloneRightPanel::refreshTexts() const
{
    measurementPanel->refreshTexts();
}
