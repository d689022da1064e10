/*
 * Raises and activates a top-level widget at once and, if its QWindow is not exposed yet, leaves
 * an event filter on it that repeats both at the first exposure.
 */
#include "ui/window_front.h"

#include <QEvent>
#include <QPointer>
#include <QWidget>
#include <QWindow>

namespace standalone::ui {

namespace {

// Raises and activates its window at the first expose after it was asked to, then goes.
class FrontOnExpose : public QObject {
public:
    FrontOnExpose(QWidget* widget, QWindow* window)
        : QObject(window)
        , widget(widget)
    {
        window->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Expose) {
            auto* window = static_cast<QWindow*>(watched);
            // Expose events also arrive when a window stops being exposed; the filter then waits
            // for a later one.
            if (window->isExposed()) {
                window->removeEventFilter(this);
                if (widget && widget->isVisible()) {
                    widget->raise();
                    widget->activateWindow();
                }
                // Deferred because this object's own eventFilter is still running and the base
                // call below needs it.
                deleteLater();
            }
        }
        return QObject::eventFilter(watched, event);
    }

private:
    QPointer<QWidget> widget;
};

} // namespace

void showInFront(QWidget* window)
{
    if (!window)
        return;
    window->setWindowState((window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    window->show();
    window->raise();
    window->activateWindow();
    // Read after show(), since a widget not shown before may have no QWindow until then.
    QWindow* handle = window->windowHandle();
    if (handle && !handle->isExposed() && !handle->findChild<FrontOnExpose*>(QString(), Qt::FindDirectChildrenOnly))
        new FrontOnExpose(window, handle);
}

} // namespace standalone::ui
