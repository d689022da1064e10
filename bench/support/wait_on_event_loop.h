#pragma once

#include <QEventLoop>
#include <QFuture>
#include <QFutureWatcher>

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

} // namespace velmora::bench
