#include "ui/second_press_guard.h"

#include "render/core/click_slack.h"

#include <QApplication>
#include <QCursor>
#include <QDialog>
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

bool SecondPressGuard::isClosedDialogPlace(const QPointF& global) const
{
    for (const QPointF& place : closedDialogPlaces) {
        if (render::core::withinClickSlack(global - place))
            return true;
    }
    return false;
}

void SecondPressGuard::noteDialogClosing(const QWidget* dialog)
{
    QList<QPointF> pointer;
    if (lastPointer && dialog->frameGeometry().contains(lastPointer->toPoint()))
        pointer.append(*lastPointer);
    // On the window manager's frame (its close button) Qt sees no event: the window system says
    // where the pointer is.
    const QPoint cursor = QCursor::pos();
    if (dialog->frameGeometry().contains(cursor) && !dialog->geometry().contains(cursor))
        pointer.append(QPointF(cursor));
    for (const QPointF& place : pointer) {
        if (!isClosedDialogPlace(place))
            closedDialogPlaces.append(place);
    }
}

void SecondPressGuard::notePointerAt(const QPointF& global)
{
    lastPointer = global;
    closedDialogPlaces.removeIf(
        [&global](const QPointF& place) { return !render::core::withinClickSlack(global - place); });
}

bool SecondPressGuard::eventFilter(QObject* watched, QEvent* event)
{
    const QEvent::Type type = event->type();
    if (type == QEvent::Hide && watched->isWidgetType()) {
        const auto* widget = static_cast<const QWidget*>(watched);
        if (widget->isWindow() && (qobject_cast<const QDialog*>(widget) || widget->isModal()))
            noteDialogClosing(widget);
        return QObject::eventFilter(watched, event);
    }
    // A window that came or went under a resting pointer tells where it is.
    if (type == QEvent::Enter && watched->isWidgetType()) {
        if (const auto* enter = dynamic_cast<const QEnterEvent*>(event))
            notePointerAt(enter->globalPosition());
        return QObject::eventFilter(watched, event);
    }
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonDblClick && type != QEvent::MouseButtonRelease
        && type != QEvent::MouseMove)
        return QObject::eventFilter(watched, event);
    // Judged where the widgets get it; a window's copy reaches its widget after this.
    if (!watched->isWidgetType())
        return QObject::eventFilter(watched, event);
    auto* widget = static_cast<QWidget*>(watched);
    auto* mouse = static_cast<QMouseEvent*>(event);
    notePointerAt(mouse->globalPosition());
    // Where a dialog closed under the pointer, before the pointer moved away: the hand was aimed at
    // the dialog, and this press would land on whatever lies there now.
    if ((type == QEvent::MouseButtonPress || type == QEvent::MouseButtonDblClick)
        && isClosedDialogPlace(mouse->globalPosition())) {
        hasFirstPress = false;
        // A double-click's second press that follows belongs to the press dropped here.
        firstPressWindow = nullptr;
        droppedButton = mouse->button();
        return true;
    }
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
