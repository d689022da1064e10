#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFuture>
#include <QString>
#include <QThread>

#include <exception>

namespace velmora::test {

// Spins the GUI event loop until the future finishes, so continuations that are
// delivered through queued calls or watchers get to run. Returns false on time-out.
template <typename T>
bool waitForFuture(const QFuture<T>& future, int timeoutMs = 30000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!future.isFinished()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::yieldCurrentThread();
    }
    QCoreApplication::processEvents();
    return true;
}

// Runs the event loop until the predicate holds or the time runs out.
template <typename Pred>
bool waitUntil(Pred pred, int timeoutMs = 30000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!pred()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// The text of the exception a finished future failed with; empty when it did not fail.
template <typename T>
QString failureText(QFuture<T> future)
{
    try {
        future.waitForFinished();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    }
    return QString();
}

} // namespace velmora::test
