#pragma once

// Library tasks on the program's work pool. An exception leaves through the promise as it was
// thrown, so a std::runtime_error reaches the caller as itself instead of wrapped in
// QUnhandledException.

#include "common/utils/work_pool.h"

#include <QFuture>
#include <QMutex>
#include <QMutexLocker>
#include <QPromise>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace services::standalone::detail {

template <typename T, typename Fn>
QFuture<T> runLibraryTask(Fn&& fn)
{
    return QtConcurrent::run(common::utils::workPool(),
                             [task = std::forward<Fn>(fn)](QPromise<T>& promise) mutable {
                                 try {
                                     promise.addResult(task());
                                 } catch (...) {
                                     promise.setException(std::current_exception());
                                 }
                             });
}

// Tasks that change the library (import, delete, clear) run one at a time, in the order
// they were asked for: a waiting task starts when the running one ends. Otherwise a clear
// could empty the folders while an import still writes rows for files it copied there.
// The tasks run on a thread of the work pool; the queue itself never blocks a caller.
class LibraryTaskQueue {
public:
    LibraryTaskQueue() = default;
    LibraryTaskQueue(const LibraryTaskQueue&) = delete;
    LibraryTaskQueue& operator=(const LibraryTaskQueue&) = delete;

    template <typename T, typename Fn>
    QFuture<T> enqueue(Fn&& fn)
    {
        auto promise = std::make_shared<QPromise<T>>();
        QFuture<T> future = promise->future();
        push([promise, task = std::forward<Fn>(fn)]() mutable {
            promise->start();
            try {
                // A task that reports progress takes the promise; it never cancels through it
                // (results reported after a cancel are dropped) but through a flag of its own.
                if constexpr (std::is_invocable_v<Fn&, QPromise<T>&>)
                    promise->addResult(task(*promise));
                else
                    promise->addResult(task());
            } catch (...) {
                promise->setException(std::current_exception());
            }
            promise->finish();
        });
        return future;
    }

private:
    void push(std::function<void()> job)
    {
        QMutexLocker locker(&mutex);
        pending.push_back(std::move(job));
        if (draining)
            return;
        draining = true;
        common::utils::workPool()->start([this] { drain(); });
    }

    // Runs the waiting jobs one after another until none is left.
    void drain()
    {
        for (;;) {
            std::function<void()> job;
            {
                QMutexLocker locker(&mutex);
                if (pending.empty()) {
                    draining = false;
                    return;
                }
                job = std::move(pending.front());
                pending.pop_front();
            }
            job();
        }
    }

    QMutex mutex;
    std::deque<std::function<void()>> pending;
    bool draining = false;
};

} // namespace services::standalone::detail
