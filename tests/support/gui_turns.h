#pragma once

#include "support/future_wait.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <algorithm>
#include <functional>

namespace velmora::test {

// Turns of the GUI thread's event loop, seen through a timer: all of them, those taken while
// `countWhen` holds, and the longest pause between two. A figure for the reader, never a pass
// criterion by time.
class GuiTurns {
public:
    explicit GuiTurns(int intervalMs = 5, std::function<bool()> countWhen = {})
        : condition(std::move(countWhen))
    {
        clock.start();
        timer.setInterval(intervalMs);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            const qint64 now = clock.elapsed();
            longest = std::max(longest, now - last);
            last = now;
            ++turns;
            if (condition && condition())
                ++counted;
        });
        timer.start();
    }
    int turns = 0;
    int counted = 0;
    qint64 longest = 0;

private:
    std::function<bool()> condition;
    QTimer timer;
    QElapsedTimer clock;
    qint64 last = 0;
};

// Whether the event loop delivers a queued call while `working` still holds: work held on the pool
// (HeldWorkPool) that the GUI thread waited for would let the call through only after it ended.
// An order of events, the same on any machine.
inline bool answersWhile(const std::function<bool()>& working)
{
    QObject receiver;
    bool answered = false;
    bool stillWorking = false;
    QTimer::singleShot(0, &receiver, [&] {
        answered = true;
        stillWorking = working();
    });
    return waitUntil([&] { return answered; }) && stillWorking;
}

} // namespace velmora::test
