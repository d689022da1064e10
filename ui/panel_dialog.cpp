#include "ui/panel_dialog.h"

#include "ui/second_press_guard.h"

#include <QDialog>
#include <QFrame>
#include <QVBoxLayout>

namespace app::standalone::ui {

QVBoxLayout* setUpPanelDialog(QDialog* dialog, const QString& title, const QString& panelName, const QMargins& margins,
                              int spacing, const QString& styleSheet)
{
    dialog->setWindowTitle(title);
    dialog->setModal(true);
    dialog->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Minimum);
    dialog->setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint);
    dialog->setAttribute(Qt::WA_TranslucentBackground);
    dialog->setStyleSheet(styleSheet);
    // Its buttons close it or choose once; a double-click is one choice.
    SecondPressGuard::markSinglePress(dialog);
    auto* outer = new QVBoxLayout(dialog);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto* panel = new QFrame(dialog);
    panel->setObjectName(panelName);
    outer->addWidget(panel);
    auto* panelLayout = new QVBoxLayout(panel);
    panelLayout->setContentsMargins(margins);
    panelLayout->setSpacing(spacing);
    return panelLayout;
}

} // namespace app::standalone::ui
