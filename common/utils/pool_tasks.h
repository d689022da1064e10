#pragma once

#include "common/utils/work_pool.h"

#include <QFuture>
#include <QList>
#include <QObject>
#include <QPromise>
#include <QThread>
#include <QThreadPool>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

// Steps of background work without Qt 6.4's continuations. Qt 6.4 keeps a continuation after
// running it: one attached while its future is being finished on another thread runs twice, the
// second time with its promise already moved out, and starting that promise reads a null pointer.
// Here a future's end is watched by a QFutureWatcher, whose notice comes exactly once, and each
// step is a plain task on the work pool holding its own promise.

namespace common::utils {

// The object name of the watcher a step with a context leaves on it until the step has run: a
// caller counting its own watchers among the context's children tells the steps' apart by it.
inline constexpr char kPoolStepWatcherName[] = "poolStepWatcher";

// Runs fn on context's thread once future has finished (with a result, a failure or cancelled).
// Never runs when context is gone first. With no context, fn runs on a thread of the program's own
// that does nothing else: it must be short (starting pool work, not doing it).
void whenFinished(const QFuture<void>& future, QObject* context, std::function<void()> fn);

template <typename T>
void whenFinished(const QFuture<T>& future, QObject* context, std::function<void()> fn)
{
    whenFinished(QFuture<void>(future), context, std::move(fn));
}

// On context's thread once future has ended without a result to take: failed(e) for a failure
// that is a std::exception, failedOtherwise() for any other, canceled() for a cancel; nothing when
// it ended with a result or context is gone. Stands in for Qt's onFailed/onCanceled with a context,
// whose handler Qt 6.4 may run while that context is being destroyed.
template <typename T>
void whenFailedOrCanceled(const QFuture<T>& future, QObject* context, std::function<void()> canceled,
                          std::function<void(const std::exception&)> failed, std::function<void()> failedOtherwise)
{
    whenFinished(future, context, [future, canceled, failed, failedOtherwise] {
        try {
            QFuture<T>(future).waitForFinished();
        } catch (const std::exception& e) {
            failed(e);
            return;
        } catch (...) {
            failedOtherwise();
            return;
        }
        if (future.isCanceled())
            canceled();
    });
}

// Waits until every step whose future has ended has run on its thread, and the work pool is
// idle; steps with a context run when that thread turns its event loop. For tests and benchmarks
// that wait for background work to settle. False when timeoutMs passed first; -1 waits as long as
// it takes.
bool waitForPoolSteps(int timeoutMs = -1);

namespace poolTasks {

template <typename R, typename Job>
void startOnPool(const std::shared_ptr<QPromise<R>>& promise, Job job, int priority = 0)
{
    workPool()->start([promise, job = std::move(job)]() mutable {
        // A result no one waits for any more is not made.
        if (!promise->isCanceled()) {
            try {
                if constexpr (std::is_void_v<R>)
                    job();
                else
                    promise->addResult(job());
            } catch (...) {
                // The very exception, as a continuation passes it on: QtConcurrent::run would
                // wrap a std::exception in QUnhandledException.
                promise->setException(std::current_exception());
            }
        }
        promise->finish();
    }, priority);
}

template <typename R>
std::shared_ptr<QPromise<R>> startedPromise()
{
    auto promise = std::make_shared<QPromise<R>>();
    promise->start();
    return promise;
}

// The failure a finished future holds, or null.
template <typename T>
std::exception_ptr failureOf(const QFuture<T>& future)
{
    try {
        QFuture<T>(future).waitForFinished();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// Ends promise as parent ended when parent gives a step nothing to take: its failure passed on,
// a cancel or a missing result cancelling. True when it did.
template <typename T, typename R>
bool passedOnWithoutResult(const QFuture<T>& parent, const std::shared_ptr<QPromise<R>>& promise)
{
    if (const std::exception_ptr failure = failureOf(parent)) {
        promise->setException(failure);
        promise->finish();
        return true;
    }
    bool hasResult = !parent.isCanceled();
    if constexpr (!std::is_void_v<T>)
        hasResult = hasResult && parent.resultCount() > 0;
    if (!hasResult) {
        promise->future().cancel();
        promise->finish();
        return true;
    }
    return false;
}

// What a step fn returns given a parent of T: fn(QFuture<T>), fn(T) or fn().
template <typename T, typename F>
constexpr auto stepResult()
{
    if constexpr (std::is_invocable_v<F&, QFuture<T>>)
        return std::type_identity<std::invoke_result_t<F&, QFuture<T>>>();
    else if constexpr (std::is_void_v<T>)
        return std::type_identity<std::invoke_result_t<F&>>();
    else
        return std::type_identity<std::invoke_result_t<F&, const T&>>();
}

} // namespace poolTasks

// fn(args...) as a task on the work pool. The future holds its result or the exception it threw.
template <typename F, typename... Args>
auto runOnPool(F fn, Args... args)
{
    using R = std::invoke_result_t<F&, Args&...>;
    auto promise = poolTasks::startedPromise<R>();
    QFuture<R> result = promise->future();
    poolTasks::startOnPool(promise, [fn = std::move(fn), args...]() mutable -> R { return fn(args...); });
    return result;
}

// The futures given, once every one of them has ended (with a result, a failure or cancelled), as
// QtFuture::whenAll gives them; that attaches a continuation to each future, this watches them.
template <typename T>
QFuture<QList<QFuture<T>>> whenAllFinished(const QList<QFuture<T>>& futures)
{
    auto promise = poolTasks::startedPromise<QList<QFuture<T>>>();
    QFuture<QList<QFuture<T>>> result = promise->future();
    auto remaining = std::make_shared<std::atomic<qsizetype>>(futures.size());
    const auto oneEnded = [promise, remaining, futures] {
        if (remaining->fetch_sub(1) == 1) {
            promise->addResult(futures);
            promise->finish();
        }
    };
    if (futures.isEmpty()) {
        promise->addResult(futures);
        promise->finish();
    }
    for (const QFuture<T>& future : futures) {
        if (future.isFinished())
            oneEnded();
        else
            whenFinished(future, nullptr, oneEnded);
    }
    return result;
}

// fn as a task on the work pool once parent has finished, as parent.then(workPool(), fn) would be
// but without a continuation object. fn takes parent's result (nothing for a QFuture<void>), or
// the finished QFuture<T> itself. When fn takes the result, parent's failure passes on to the
// returned future and fn is not called; a parent cancelled or ended without a result cancels it.
// The step queues at the pool priority given: one a user waits for must not queue behind a steady
// stream of more urgent tasks.
template <typename T, typename F>
auto thenOnPool(const QFuture<T>& parent, F fn, int priority = 0)
{
    constexpr bool takesFuture = std::is_invocable_v<F&, QFuture<T>>;
    using R = typename decltype(poolTasks::stepResult<T, F>())::type;
    auto promise = poolTasks::startedPromise<R>();
    QFuture<R> result = promise->future();
    auto step = [parent, promise, priority, fn = std::move(fn)]() mutable {
        if constexpr (takesFuture) {
            poolTasks::startOnPool(promise, [parent, fn = std::move(fn)]() mutable -> R { return fn(parent); }, priority);
        } else {
            if (poolTasks::passedOnWithoutResult(parent, promise))
                return;
            if constexpr (std::is_void_v<T>)
                poolTasks::startOnPool(promise, [fn = std::move(fn)]() mutable -> R { return fn(); }, priority);
            else
                poolTasks::startOnPool(promise, [parent, fn = std::move(fn)]() mutable -> R { return fn(parent.result()); },
                                       priority);
        }
    };
    // A parent already ended needs no watching: nothing of Qt's runs the step a second time.
    if (parent.isFinished())
        step();
    else
        whenFinished(parent, nullptr, std::move(step));
    return result;
}

// The application object is being destroyed (or is gone): what is posted now is never delivered, and
// Qt may be deleting the events it never delivered on the GUI thread while it holds the lock that
// posting takes. Whatever runs then must post nothing (finish no watched future).
bool programEnding();

// Runs drop, and lets go of what it holds, on the relay's thread; here once the relay has ended.
void dropOnRelay(std::function<void()> drop);

namespace poolTasks {

// A started promise for a step run on a context's thread. Dropped unfinished (the step never ran,
// its context gone), it cancels on the relay's thread: never inside the context's destruction,
// where a continuation bound to the context would still find it alive.
template <typename R>
std::shared_ptr<QPromise<R>> contextStepPromise()
{
    auto* promise = new QPromise<R>();
    promise->start();
    return std::shared_ptr<QPromise<R>>(promise, [](QPromise<R>* dropped) {
        if (dropped->future().isFinished())
            delete dropped;
        else
            dropOnRelay([owned = std::shared_ptr<QPromise<R>>(dropped)] {}); // its end cancels it
    });
}

// Ends promise as parent ended: its results, its failure, or cancelled.
template <typename T>
void passOn(QPromise<T>& promise, const QFuture<T>& parent)
{
    if (const std::exception_ptr failure = failureOf(parent)) {
        promise.setException(failure);
    } else if (parent.isCanceled()) {
        promise.future().cancel();
    } else if constexpr (!std::is_void_v<T>) {
        for (const T& value : parent.results())
            promise.addResult(value);
    }
    promise.finish();
}

} // namespace poolTasks

// fn on context's thread once parent has finished, as parent.then(context, fn) would be but without
// a continuation object; the returned future, fed by a promise, ends there too. fn takes parent's
// result (nothing for a QFuture<void>) or the finished QFuture<T> itself, as thenOnPool's does. A
// parent already ended when this is called on context's thread runs fn inside this call, as Qt's
// does. Context gone first: fn never runs and the returned future is cancelled.
template <typename T, typename F>
auto thenOn(const QFuture<T>& parent, QObject* context, F fn)
{
    constexpr bool takesFuture = std::is_invocable_v<F&, QFuture<T>>;
    using R = typename decltype(poolTasks::stepResult<T, F>())::type;
    auto promise = poolTasks::contextStepPromise<R>();
    QFuture<R> result = promise->future();
    auto step = [parent, promise, fn = std::move(fn)]() mutable {
        try {
            if constexpr (takesFuture) {
                if constexpr (std::is_void_v<R>)
                    fn(parent);
                else
                    promise->addResult(fn(parent));
            } else {
                if (poolTasks::passedOnWithoutResult(parent, promise))
                    return;
                if constexpr (std::is_void_v<T> && std::is_void_v<R>)
                    fn();
                else if constexpr (std::is_void_v<T>)
                    promise->addResult(fn());
                else if constexpr (std::is_void_v<R>)
                    fn(parent.result());
                else
                    promise->addResult(fn(parent.result()));
            }
        } catch (...) {
            promise->setException(std::current_exception());
        }
        promise->finish();
    };
    if (parent.isFinished() && context && context->thread() == QThread::currentThread())
        step();
    else if (context)
        whenFinished(parent, context, std::move(step));
    else
        promise->future().cancel(); // the promise goes with the step and ends cancelled
    return result;
}

// The future the future given ends with, as QFuture::unwrap gives it: outer's failure or cancel
// passes on, else inner's results, failure or cancel. Neither future gets a continuation: both
// are watched, on context's thread, where the returned future then ends (on the relay's thread
// without a context). Context gone first: the returned future is cancelled.
template <typename T>
QFuture<T> unwrapFinished(const QFuture<QFuture<T>>& outer, QObject* context = nullptr)
{
    auto promise = poolTasks::contextStepPromise<T>();
    QFuture<T> result = promise->future();
    auto outerEnded = [outer, promise, context] {
        if (const std::exception_ptr failure = poolTasks::failureOf(outer)) {
            promise->setException(failure);
            promise->finish();
            return;
        }
        if (outer.isCanceled() || outer.resultCount() == 0) {
            promise->future().cancel();
            promise->finish();
            return;
        }
        const QFuture<T> inner = outer.result();
        if (inner.isFinished())
            poolTasks::passOn(*promise, inner);
        else
            whenFinished(inner, context, [inner, promise] { poolTasks::passOn(*promise, inner); });
    };
    if (outer.isFinished() && (!context || context->thread() == QThread::currentThread()))
        outerEnded();
    else
        whenFinished(outer, context, std::move(outerEnded));
    return result;
}

} // namespace common::utils
