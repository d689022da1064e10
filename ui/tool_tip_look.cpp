#include "ui/tool_tip_look.h"

#include <QCoreApplication>
#include <QEvent>
#include <QWidget>

namespace standalone::ui {

namespace {

const char* const kLookName = "velmoraToolTipLook";

// The tip's own style sheet outranks every rule it inherits, whatever their selectors.
class ToolTipLook : public QObject {
public:
    using QObject::QObject;

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // QToolTip polishes its label when it makes it, and sets a blank sheet of its own on it
        // each time it shows it for a widget; both come before the tip is measured.
        const QEvent::Type type = event->type();
        if ((type == QEvent::Polish || type == QEvent::StyleChange) && watched->isWidgetType()
            && watched->inherits("QTipLabel")) {
            auto* tip = static_cast<QWidget*>(watched);
            if (tip->styleSheet() != sheet)
                tip->setStyleSheet(sheet);
        }
        return QObject::eventFilter(watched, event);
    }

private:
    const QString sheet = toolTipStyleSheet();
};

} // namespace

QString toolTipStyleSheet()
{
    return QStringLiteral(
        "QToolTip { color: #D7DCE2; background-color: #242A30; border: 1px solid #303842; padding: 4px 6px; }");
}

void installToolTipLook()
{
    QCoreApplication* application = QCoreApplication::instance();
    if (!application || application->findChild<QObject*>(QLatin1String(kLookName), Qt::FindDirectChildrenOnly))
        return;
    auto* look = new ToolTipLook(application);
    look->setObjectName(QLatin1String(kLookName));
    application->installEventFilter(look);
}

} // namespace standalone::ui
