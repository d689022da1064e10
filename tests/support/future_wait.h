#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFuture>
#include <QString>
#include <QSemaphore>
#include <QThread>
#include <QThreadPool>
#include <QTimer>

#include "common/utils/work_pool.h"
#include "data/dicom/future_utils.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

#include <time.h>

namespace velmora::test {

// Every wait below is for a state, and its deadline only a safety net against a hang: no deadline
// is shorter than this, what one state may take on a loaded two-core machine under the sanitizers.
// A caller's longer deadline stands.
constexpr int kShortestStateDeadlineMs = 120000;

inline QDeadlineTimer stateDeadline(int timeoutMs)
{
    return QDeadlineTimer(std::max(timeoutMs, kShortestStateDeadlineMs));
}

// One turn of the event loop that sleeps until an event comes, at most `tickMs`: a state set by
// another thread without an event is still seen within a tick, and a wait does not take a core
// from the work it waits for, as a loop of non-blocking turns does (each a poll() call).
inline void waitForEventsOrTick(int tickMs = 2)
{
    tickMs = std::max(tickMs, 1);
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    tick.setSingleShot(true);
    tick.start(tickMs);
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

// The tick of a wait that has lasted `elapsedMs`: 2 ms at first, then a twentieth of the time waited
// (at most 20 ms), never past the deadline. A state that comes by an event is seen at that event
// whatever the tick; one set by another thread alone is seen at most 5 % (or 20 ms) later than it
// came, while a wait of minutes for a frame drawn in software no longer turns the loop 500 times a
// second, each turn taking processor time from the work waited for.
inline int tickAfter(qint64 elapsedMs, const QDeadlineTimer& deadline)
{
    const qint64 tick = std::clamp<qint64>(elapsedMs / 20, 2, 20);
    return int(std::max<qint64>(1, std::min(tick, deadline.remainingTime() < 0 ? tick : deadline.remainingTime())));
}

// Turns the GUI event loop until the future finishes, so continuations that are
// delivered through queued calls or watchers get to run. Returns false on time-out.
template <typename T>
bool waitForFuture(const QFuture<T>& future, int timeoutMs = kShortestStateDeadlineMs)
{
    const QDeadlineTimer deadline = stateDeadline(timeoutMs);
    QElapsedTimer waited;
    waited.start();
    while (!future.isFinished()) {
        if (deadline.hasExpired())
            return false;
        waitForEventsOrTick(tickAfter(waited.elapsed(), deadline));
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
    QElapsedTimer waited;
    waited.start();
    while (!pred()) {
        if (deadline.hasExpired())
            return false;
        waitForEventsOrTick(tickAfter(waited.elapsed(), deadline));
    }
    return true;
}

// Processor time this process has used so far, all its threads, in milliseconds.
inline qint64 processCpuMs()
{
    timespec used{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
    return qint64(used.tv_sec) * 1000 + used.tv_nsec / 1000000;
}

// Runs the event loop until the predicate holds, for as long as this process keeps working: for
// work of this process whose length is the machine's to decide (a frame drawn in software lasts
// a minute and a half alone under the sanitizers, and three times that beside other work), where
// any bound on the time is one a busier machine misses. It gives up only on a hang: a stretch of
// `stretchMs` in which the process used less than a twentieth of one core. The wait's own turns
// take about a hundredth under the sanitizers; a thread at work gets a third of a core with six
// others on two cores.
template <typename Pred>
bool waitUntilWhileWorking(Pred pred, int stretchMs = kShortestStateDeadlineMs)
{
    QElapsedTimer waited;
    waited.start();
    QElapsedTimer stretch;
    stretch.start();
    qint64 cpuAtStretch = processCpuMs();
    while (!pred()) {
        if (stretch.elapsed() >= stretchMs) {
            if (processCpuMs() - cpuAtStretch < stretchMs / 20)
                return false;
            stretch.restart();
            cpuAtStretch = processCpuMs();
        }
        waitForEventsOrTick(int(std::clamp<qint64>(waited.elapsed() / 20, 2, 20)));
    }
    return true;
}

// Waits for the predicate while this thread handles no event, as a GUI thread busy drawing does:
// only other threads can make it come true. Returns false on time-out.
template <typename Pred>
bool waitUntilWithoutEvents(Pred pred, int timeoutMs = kShortestStateDeadlineMs)
{
    const QDeadlineTimer deadline = stateDeadline(timeoutMs);
    while (!pred()) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(1);
    }
    return true;
}

// Turns the event loop for a while. Only for checks that something does not happen, which a
// period alone can show; never as a wait for a state.
inline void runEventsFor(int ms)
{
    const QDeadlineTimer deadline(ms);
    QElapsedTimer waited;
    waited.start();
    while (!deadline.hasExpired())
        waitForEventsOrTick(tickAfter(waited.elapsed(), deadline));
}

// Whether the predicate came true within the window: for checks that something does not happen.
template <typename Pred>
bool happensWithin(Pred pred, int windowMs)
{
    const QDeadlineTimer deadline(windowMs);
    QElapsedTimer waited;
    waited.start();
    while (!pred()) {
        if (deadline.hasExpired())
            return false;
        waitForEventsOrTick(tickAfter(waited.elapsed(), deadline));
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

// Every thread of the program's work pool held until release() (or the end of scope), so work a step
// queues there waits however fast the machine is: a chain of continuations whose pool work is
// quick can otherwise run to its end inside the call that starts it, as Qt calls a continuation
// at once when its future already finished on the calling thread.
class HeldWorkPool {
public:
    explicit HeldWorkPool(int timeoutMs = kShortestStateDeadlineMs)
        : count(common::utils::workPool()->maxThreadCount())
    {
        for (int i = 0; i < count; ++i)
            common::utils::workPool()->start([started = started, gate = gate] {
                started->release();
                gate->acquire();
            });
        // Work already on the pool finishes first; only then is every thread held.
        held = started->tryAcquire(count, stateDeadline(timeoutMs).remainingTime());
    }
    ~HeldWorkPool() { release(); }
    HeldWorkPool(const HeldWorkPool&) = delete;
    HeldWorkPool& operator=(const HeldWorkPool&) = delete;

    // Whether every thread of the pool was taken.
    bool isHeld() const { return held; }
    // Callable from any thread.
    void release()
    {
        if (released.exchange(true))
            return;
        gate->release(count);
    }

private:
    const int count;
    // Shared with the held tasks, which may still return from acquire() after this object is gone.
    std::shared_ptr<QSemaphore> started = std::make_shared<QSemaphore>();
    std::shared_ptr<QSemaphore> gate = std::make_shared<QSemaphore>();
    bool held = false;
    std::atomic<bool> released{false};
};

} // namespace velmora::test
