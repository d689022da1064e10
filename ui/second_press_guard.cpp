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
    std::optional<QPointF> place;
    // Closed by the click just given to it (OK, Cancel, a double-click on a file), the pointer
    // still there.
    if (lastClick && lastClick->window == dialog)
        place = lastClick->global;
    // The window manager's close button: its click reaches the frame, where Qt sees no event, and
    // the pointer rests on the frame when the window goes.
    const QPoint cursor = QCursor::pos();
    if (!place && dialog->frameGeometry().contains(cursor) && !dialog->geometry().contains(cursor))
        place = QPointF(cursor);
    if (place && !isClosedDialogPlace(*place))
        closedDialogPlaces.append(*place);
}

void SecondPressGuard::notePointerAt(const QPointF& global)
{
    closedDialogPlaces.removeIf(
        [&global](const QPointF& place) { return !render::core::withinClickSlack(global - place); });
    if (lastClick && !render::core::withinClickSlack(global - lastClick->global))
        lastClick.reset();
    if (droppedPressPlace && !render::core::withinClickSlack(global - *droppedPressPlace))
        movedSinceDroppedPress = true;
}

bool SecondPressGuard::eventFilter(QObject* watched, QEvent* event)
{
    const QEvent::Type type = event->type();
    // A key after a click: a dialog that closes now was closed by the key, not by the click.
    if (type == QEvent::KeyPress || type == QEvent::ShortcutOverride) {
        lastClick.reset();
        return QObject::eventFilter(watched, event);
    }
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
    // Where a click closed a dialog, before the pointer moved away: the hand was aimed at the
    // dialog, and this press would land on whatever lies there now.
    if ((type == QEvent::MouseButtonPress || type == QEvent::MouseButtonDblClick)
        && isClosedDialogPlace(mouse->globalPosition())) {
        hasFirstPress = false;
        // A double-click's second press that follows belongs to the press dropped here.
        firstPressWindow = nullptr;
        droppedButton = mouse->button();
        droppedPressPlace = mouse->globalPosition();
        movedSinceDroppedPress = false;
        return true;
    }
    // Qt pairs a press with the one before it however that one fared: after a dropped press, the
    // pointer moved away and back, the next press comes as a double-click's second, and it is
    // meant as a press of its own.
    const bool freshAfterDropped = type == QEvent::MouseButtonDblClick && droppedPressPlace && movedSinceDroppedPress;
    if (type == QEvent::MouseButtonPress || type == QEvent::MouseButtonDblClick)
        droppedPressPlace.reset();
    if (type != QEvent::MouseMove)
        lastClick = Click{widget->window(), mouse->globalPosition()};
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
        if (!freshAfterDropped && (otherWindow || isSinglePress(widget))) {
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
