#include "common/utils/pool_tasks.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFutureWatcher>
#include <QMetaObject>
#include <QMutex>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <climits>
#include <utility>

namespace common::utils {

namespace {

void stopRelay();

// The thread that watches futures for steps with no context: its event loop only receives the
// watchers' notices and starts pool tasks, so a watched future never waits on a busy pool or on
// the GUI thread.
struct Relay {
    QThread thread;
    QMutex mutex;
    QObject* home = new QObject; // null once the loop has ended

    Relay()
    {
        thread.setObjectName(QStringLiteral("velmora-relay"));
        home->moveToThread(&thread);
        // Watchers still waiting when the loop ends go with their home, on the relay's thread:
        // their steps never run, and the promises they hold cancel what waits on them.
        QObject::connect(
            &thread, &QThread::finished, &thread,
            [this] {
                QObject* ended = nullptr;
                {
                    const QMutexLocker lock(&mutex);
                    ended = std::exchange(home, nullptr);
                }
                // Outside the lock: a cancelled promise may run a caller's continuation that
                // asks for another step.
                delete ended;
            },
            Qt::DirectConnection);
        thread.start();
        // Post routines run the latest first: the relay ends before the pool is drained, so no
        // step is handed to the pool after the pool's own routine has waited for its work.
        workPool();
        qAddPostRoutine(stopRelay);
    }
    ~Relay() { stop(); }

    void stop()
    {
        thread.quit();
        thread.wait();
    }

    // Returns once every notice posted to the relay before the call has been handled.
    void flush()
    {
        QObject* target = nullptr;
        {
            const QMutexLocker lock(&mutex);
            target = home;
        }
        if (target && QThread::currentThread() != &thread)
            QMetaObject::invokeMethod(target, [] {}, Qt::BlockingQueuedConnection);
    }

    // Runs attach on the relay's thread with its home object; never once the loop has ended, and
    // then false.
    bool post(std::function<void(QObject*)> attach)
    {
        const QMutexLocker lock(&mutex);
        if (!home)
            return false;
        QObject* const target = home;
        QMetaObject::invokeMethod(
            target, [target, attach = std::move(attach)] { attach(target); }, Qt::QueuedConnection);
        return true;
    }
};

Q_GLOBAL_STATIC(Relay, relay)

void stopRelay()
{
    if (!relay.isDestroyed())
        relay()->stop();
}

// Steps run after their future ended, counted for waitForPoolSteps.
std::atomic<quint64> stepsRun{0};

void watch(const QFuture<void>& future, QObject* home, std::function<void()> fn)
{
    // Owned by home: gone with it, and then fn never runs.
    auto* watcher = new QFutureWatcher<void>(home);
    watcher->setObjectName(QLatin1String(kPoolStepWatcherName));
    QObject::connect(watcher, &QFutureWatcherBase::finished, watcher, [watcher, fn = std::move(fn)] {
        watcher->deleteLater();
        fn();
        ++stepsRun;
    });
    watcher->setFuture(future);
}

} // namespace

void whenFinished(const QFuture<void>& future, QObject* context, std::function<void()> fn)
{
    if (!context) {
        relay()->post([future, fn = std::move(fn)](QObject* home) mutable { watch(future, home, std::move(fn)); });
        return;
    }
    if (context->thread() == QThread::currentThread()) {
        watch(future, context, std::move(fn));
        return;
    }
    // The watcher is made on context's thread, where its notices arrive.
    QMetaObject::invokeMethod(
        context, [future, context, fn = std::move(fn)]() mutable { watch(future, context, std::move(fn)); },
        Qt::QueuedConnection);
}

bool programEnding()
{
    return QCoreApplication::closingDown();
}

void dropOnRelay(std::function<void()> drop)
{
    if (!relay.isDestroyed()) {
        auto pending = std::make_shared<std::function<void()>>(std::move(drop));
        if (relay()->post([pending](QObject*) { std::exchange(*pending, nullptr)(); }))
            return;
        drop = std::move(*pending);
    }
    drop();
}

bool waitForPoolSteps(int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    // Twice: a watcher made by the first round's notices posts its own notice behind it.
    const auto flushTwice = [] {
        if (relay.exists()) {
            relay()->flush();
            relay()->flush();
        }
    };
    for (;;) {
        const quint64 before = stepsRun.load();
        flushTwice();
        const int remaining =
            deadline.isForever() ? -1 : int(std::clamp<qint64>(deadline.remainingTime(), 0, INT_MAX));
        if (!workPool()->waitForDone(remaining))
            return false;
        // What ended on the pool meanwhile has had its steps started, and they are counted.
        flushTwice();
        if (stepsRun.load() == before && workPool()->activeThreadCount() == 0)
            return true;
        if (deadline.hasExpired())
            return false;
    }
}

} // namespace common::utils
