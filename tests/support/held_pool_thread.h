#pragma once

// A thread pool held down to one thread, that thread taken by a task of the test's own until
// release(): everything queued meanwhile waits, so the order the pool then runs it in shows.

#include <QSemaphore>
#include <QThreadPool>

namespace velmora::test {

class HeldPoolThread {
public:
    // Waits until the pool has nothing left to run, at most timeoutMs; idle() tells whether it had.
    explicit HeldPoolThread(QThreadPool* pool, int timeoutMs = -1)
        : pool(pool)
        , threads(pool->maxThreadCount())
        , wasIdle(pool->waitForDone(timeoutMs))
    {
        pool->setMaxThreadCount(1);
        pool->start([this] {
            taken.release();
            released.acquire();
        });
        taken.acquire();
    }
    ~HeldPoolThread()
    {
        release();
        pool->waitForDone();
        pool->setMaxThreadCount(threads);
    }
    HeldPoolThread(const HeldPoolThread&) = delete;
    HeldPoolThread& operator=(const HeldPoolThread&) = delete;

    bool idle() const { return wasIdle; }
    void release()
    {
        if (!isReleased) {
            isReleased = true;
            released.release();
        }
    }

private:
    QThreadPool* const pool;
    const int threads;
    const bool wasIdle;
    QSemaphore taken;
    QSemaphore released;
    bool isReleased = false;
};

} // namespace velmora::test
