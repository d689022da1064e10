#pragma once

#include <QFuture>
#include <QFutureInterface>
#include <QFutureWatcher>
#include <QObject>
#include <QString>
#include <QUnhandledException>

#include <exception>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace data::dicom::futures {

// The exception a failed future should pass on: the stored exception itself, or,
// when QtConcurrent wrapped a std::runtime_error in QUnhandledException, the inner
// one. Other inner exceptions become a std::runtime_error with their text.
inline std::exception_ptr unwrapException(std::exception_ptr error)
{
    if (!error)
        return error;
    try {
        std::rethrow_exception(error);
    } catch (const QUnhandledException& wrapped) {
        const std::exception_ptr inner = wrapped.exception();
        if (!inner)
            return std::make_exception_ptr(std::runtime_error("unknown error"));
        try {
            std::rethrow_exception(inner);
        } catch (const std::runtime_error&) {
            return inner;
        } catch (const std::exception& e) {
            return std::make_exception_ptr(std::runtime_error(e.what()));
        } catch (...) {
            return std::make_exception_ptr(std::runtime_error("unknown error"));
        }
    } catch (...) {
        return error;
    }
}

// The failure of a finished future, or null when it holds a result. A future that
// ended cancelled without a result (a promise dropped unfinished) has no result to
// read: it counts as a failure with a std::runtime_error "<what>: cancelled".
// Waits for the future to finish.
template <typename T>
std::exception_ptr failureOf(const QFuture<T>& future, const QString& what = QString())
{
    QFuture<T> copy = future;
    try {
        copy.waitForFinished(); // rethrows a stored exception
    } catch (...) {
        return unwrapException(std::current_exception());
    }
    if constexpr (std::is_void_v<T>) {
        if (!copy.isCanceled())
            return nullptr;
    } else {
        if (copy.resultCount() > 0)
            return nullptr;
    }
    const QString text = what.isEmpty() ? QStringLiteral("cancelled")
                                        : what + QStringLiteral(": cancelled");
    return std::make_exception_ptr(std::runtime_error(text.toStdString()));
}

// The first result of a finished (or waited-for) future, or the failure thrown as
// failureOf describes it. Never reads a missing result.
template <typename T>
T takeResult(const QFuture<T>& future, const QString& what = QString())
{
    if (const std::exception_ptr error = failureOf(future, what))
        std::rethrow_exception(error);
    return future.resultAt(0);
}

inline void takeResult(const QFuture<void>& future, const QString& what = QString())
{
    if (const std::exception_ptr error = failureOf(future, what))
        std::rethrow_exception(error);
}

// Copies the outcome of a finished future into an interface and finishes it, which also runs its
// continuation. A future that ended without a result becomes a failure, as failureOf says.
template <typename T>
void deliverOutcome(const QFuture<T>& source, QFutureInterface<T>& target, const QString& what = QString())
{
    if (const std::exception_ptr error = failureOf(source, what))
        target.reportException(error);
    else
        target.reportResult(source.resultAt(0));
    target.reportFinished();
}

// A future of its own for one of several requesters of a shared future, finished through this
// thread's event loop. A Qt future keeps one continuation: a second `then` on a shared future
// replaces the first, whose chain then ends cancelled. Dropping the returned future does not
// stop the shared work.
template <typename T>
QFuture<T> forwardedFuture(const QFuture<T>& source, const QString& what = QString())
{
    auto target = std::make_shared<QFutureInterface<T>>();
    target->reportStarted();
    auto* watcher = new QFutureWatcher<T>();
    QObject::connect(watcher, &QFutureWatcherBase::finished, watcher, [watcher, target, what] {
        deliverOutcome(watcher->future(), *target, what);
        watcher->deleteLater();
    });
    watcher->setFuture(source);
    return target->future();
}

} // namespace data::dicom::futures
