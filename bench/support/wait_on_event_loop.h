#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFuture>
#include <QFutureWatcher>
#include <QTimer>

namespace velmora::bench {

// Runs the event loop until the future has finished, sleeping between events as a viewer's GUI
// thread does: the future's watcher wakes it. A polling loop would keep a core busy beside the
// work being measured.
template <typename T>
void waitOnEventLoop(const QFuture<T>& future)
{
    if (future.isFinished())
        return;
    QEventLoop loop;
    QFutureWatcher<T> watcher;
    QObject::connect(&watcher, &QFutureWatcherBase::finished, &loop, &QEventLoop::quit);
    watcher.setFuture(future);
    if (!future.isFinished())
        loop.exec();
}

// Runs the event loop until `done()` holds, checked after each event, sleeping between events as
// a viewer's GUI thread does. False when `timeoutMs` passed first. (processEvents with a time limit
// drops WaitForMoreEvents: a loop of it keeps a core busy beside the work being measured.)
template <typename Pred>
bool runEventLoopUntil(Pred done, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    QTimer wake; // wakes the loop at the deadline when no event comes
    wake.setSingleShot(true);
    wake.start(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

} // namespace velmora::bench
