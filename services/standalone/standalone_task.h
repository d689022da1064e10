#pragma once

// One library task on Qt's global thread pool. An exception leaves through the
// promise as it was thrown, so a std::runtime_error reaches the caller as itself
// instead of wrapped in QUnhandledException.

#include <QFuture>
#include <QPromise>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <exception>
#include <utility>

namespace services::standalone::detail {

template <typename T, typename Fn>
QFuture<T> runLibraryTask(Fn&& fn)
{
    return QtConcurrent::run(QThreadPool::globalInstance(),
                             [task = std::forward<Fn>(fn)](QPromise<T>& promise) mutable {
                                 try {
                                     promise.addResult(task());
                                 } catch (...) {
                                     promise.setException(std::current_exception());
                                 }
                             });
}

} // namespace services::standalone::detail
