#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFuture>
#include <QString>
#include <QThread>

#include "data/dicom/future_utils.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string>

namespace velmora::test {

// Every wait below is for a state, and its deadline only a safety net against a hang: no deadline
// is shorter than this, what one state may take on a loaded two-core machine under the sanitizers.
// A caller's longer deadline stands.
constexpr int kShortestStateDeadlineMs = 120000;

inline QDeadlineTimer stateDeadline(int timeoutMs)
{
    return QDeadlineTimer(std::max(timeoutMs, kShortestStateDeadlineMs));
}

// Spins the GUI event loop until the future finishes, so continuations that are
// delivered through queued calls or watchers get to run. Returns false on time-out.
template <typename T>
bool waitForFuture(const QFuture<T>& future, int timeoutMs = kShortestStateDeadlineMs)
{
    const QDeadlineTimer deadline = stateDeadline(timeoutMs);
    while (!future.isFinished()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::yieldCurrentThread();
    }
    QCoreApplication::processEvents();
    return true;
}

// The result of a future once it has finished. One that never finishes fails the calling test with
// an exception naming `what`, instead of blocking it in result() until the run's limit kills it.
template <typename T>
T resultOnceFinished(const QFuture<T>& future, const char* what, int timeoutMs = kShortestStateDeadlineMs)
{
    if (!waitForFuture(future, timeoutMs))
        throw std::runtime_error(std::string(what) + " never finished");
    return data::dicom::futures::takeResult(future);
}

// Runs the event loop until the predicate holds or the time runs out.
template <typename Pred>
bool waitUntil(Pred pred, int timeoutMs = kShortestStateDeadlineMs)
{
    const QDeadlineTimer deadline = stateDeadline(timeoutMs);
    while (!pred()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// Turns the event loop for a while. Only for checks that something does not happen, which a
// period alone can show; never as a wait for a state.
inline void runEventsFor(int ms)
{
    const QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// Whether the predicate came true within the window: for checks that something does not happen.
template <typename Pred>
bool happensWithin(Pred pred, int windowMs)
{
    const QDeadlineTimer deadline(windowMs);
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
