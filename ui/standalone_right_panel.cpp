#include "ui/standalone_right_panel.h"

StandaloneRightPanel::StandaloneRightPanel(QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("standaloneRightPanel"));
    setAttribute(Qt::WA_StyledBackground, true);
    setStyleSheet(QStringLiteral("#standaloneRightPanel { background-color: #1A1E21; }"));
    setFixedWidth(kPanelWidth);
}

StandaloneRightPanel::~StandaloneRightPanel() = default;

void StandaloneRightPanel::refreshTexts() const {}
