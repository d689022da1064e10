#include "ui/second_press_guard.h"

#include <QApplication>
#include <QMouseEvent>
#include <QStyleHints>
#include <QWidget>

#include <cmath>
#include <utility>

namespace app::standalone::ui {

namespace {

const char* const kSinglePressProperty = "velmoraSinglePress";

} // namespace

SecondPressGuard::SecondPressGuard(QObject* parent)
    : QObject(parent)
{
}

void SecondPressGuard::markSinglePress(QWidget* widget)
{
    if (widget)
        widget->setProperty(kSinglePressProperty, true);
}

bool SecondPressGuard::isSinglePress(const QWidget* widget)
{
    for (; widget; widget = widget->isWindow() ? nullptr : widget->parentWidget()) {
        if (widget->property(kSinglePressProperty).toBool())
            return true;
    }
    return false;
}

// A press Qt would take for a double-click's second (same button, within the interval and the
// distance), but on another window than the first: Qt counts it only when the first press's
// window still exists.
bool SecondPressGuard::isSecondPress(const QWidget* receiver, const QMouseEvent* press) const
{
    if (!hasFirstPress || press->button() != firstPressButton)
        return false;
    if (press->timestamp() < firstPressTime
        || press->timestamp() - firstPressTime > quint64(QGuiApplication::styleHints()->mouseDoubleClickInterval()))
        return false;
    const QPointF moved = press->globalPosition() - firstPressGlobal;
    const int distance = QGuiApplication::styleHints()->mouseDoubleClickDistance();
    if (std::abs(moved.x()) > distance || std::abs(moved.y()) > distance)
        return false;
    return receiver->window() != firstPressWindow;
}

bool SecondPressGuard::eventFilter(QObject* watched, QEvent* event)
{
    const QEvent::Type type = event->type();
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonDblClick && type != QEvent::MouseButtonRelease
        && type != QEvent::MouseMove)
        return QObject::eventFilter(watched, event);
    // Judged where the widgets get it; a window's copy reaches its widget after this.
    if (!watched->isWidgetType())
        return QObject::eventFilter(watched, event);
    auto* widget = static_cast<QWidget*>(watched);
    auto* mouse = static_cast<QMouseEvent*>(event);
    switch (type) {
    case QEvent::MouseMove:
        if (droppedButton != Qt::NoButton && (mouse->buttons() & droppedButton))
            return true;
        break;
    case QEvent::MouseButtonRelease:
        if (droppedButton != Qt::NoButton && mouse->button() == droppedButton) {
            droppedButton = Qt::NoButton;
            return true;
        }
        // Its press went to a window that closed under the pointer (a menu's press-drag-release
        // goes from a window that stays).
        if (std::exchange(releasePending, false) && widget->window() != pressedWindow
            && (pressedWindow.isNull() || !pressedWindow->isVisible()))
            return true;
        break;
    case QEvent::MouseButtonPress:
        droppedButton = Qt::NoButton;
        if (isSecondPress(widget, mouse)) {
            hasFirstPress = false;
            droppedButton = mouse->button();
            return true;
        }
        // Every widget a press goes through on its way up records the same press.
        pressedWindow = widget->window();
        releasePending = true;
        hasFirstPress = true;
        firstPressWindow = widget->window();
        firstPressTime = mouse->timestamp();
        firstPressGlobal = mouse->globalPosition();
        firstPressButton = mouse->button();
        break;
    case QEvent::MouseButtonDblClick: {
        const bool otherWindow = !firstPressWindow || widget->window() != firstPressWindow;
        if (otherWindow || isSinglePress(widget)) {
            hasFirstPress = false;
            droppedButton = mouse->button();
            return true;
        }
        // A third press is no double-click's second.
        hasFirstPress = false;
        pressedWindow = widget->window();
        releasePending = true;
        break;
    }
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

} // namespace app::standalone::ui
