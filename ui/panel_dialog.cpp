#include "ui/panel_dialog.h"

#include "ui/second_press_guard.h"

#include <QDialog>
#include <QEvent>
#include <QFrame>
#include <QPushButton>
#include <QVBoxLayout>

namespace app::standalone::ui {

namespace {

// Return does what the dialog shows as its default button: another button holding the focus
// (the first to take it when the window is activated) would otherwise take Return over, while the
// style sheet still draws the default filled. The default button holds the focus from the start.
class DefaultButtonKeeper : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Show && watched->isWidgetType()) {
            QPushButton* chosen = nullptr;
            for (QPushButton* button : static_cast<QWidget*>(watched)->findChildren<QPushButton*>()) {
                if (button->isDefault())
                    chosen = button;
                else
                    button->setAutoDefault(false);
            }
            if (chosen && chosen->focusPolicy() != Qt::NoFocus)
                chosen->setFocus(Qt::OtherFocusReason);
        }
        return QObject::eventFilter(watched, event);
    }
};

} // namespace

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
    dialog->installEventFilter(new DefaultButtonKeeper(dialog));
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
