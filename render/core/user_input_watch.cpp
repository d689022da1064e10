/*
 * Tells deferrable GUI work whether the user touched the application within the quiet span. An
 * event filter on the application object restarts one timer at each input event, and queries
 * compare the timer's age with the span. The filter is created by the first query or span change
 * made while an application object exists.
 */
#include "render/core/user_input_watch.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QObject>
#include <QPointer>

namespace render::core {

namespace {

class UserInputWatch : public QObject {
public:
    explicit UserInputWatch(QObject* application)
        : QObject(application)
    {
        application->installEventFilter(this);
    }

    bool eventFilter(QObject*, QEvent* event) override
    {
        // Input from the window system, not events the program sends itself.
        if (!event->spontaneous())
            return false;
        switch (event->type()) {
        case QEvent::MouseMove:
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::Wheel:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::TouchBegin:
        case QEvent::TouchUpdate:
            lastInput.start();
            break;
        default:
            break;
        }
        // False lets the event travel on to its receiver.
        return false;
    }

    QElapsedTimer lastInput; // invalid until the first input
};

std::chrono::milliseconds quietSpan = kUserInputQuietSpan;

UserInputWatch* watch()
{
    // The application owns the watch and deletes it; the pointer then reads null, so a later
    // application gets a new one.
    static QPointer<UserInputWatch> instance;
    if (!instance && QCoreApplication::instance())
        instance = new UserInputWatch(QCoreApplication::instance());
    return instance.data();
}

} // namespace

bool isUserInputRecent()
{
    const UserInputWatch* seen = watch();
    // With a span of 200, an age of 150 ms is recent and 200 is not.
    return seen && seen->lastInput.isValid() && seen->lastInput.elapsed() < quietSpan.count();
}

void setUserInputQuietSpan(std::chrono::milliseconds span)
{
    watch();
    quietSpan = span;
}

} // namespace render::core
