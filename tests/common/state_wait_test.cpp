// The tests' wait for work whose length is the machine's to decide: it goes on past any stretch
// while the process works, and gives up on a stretch in which the process did nothing.

#include "support/future_wait.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <atomic>
#include <thread>

TEST(StateWait, AWaitWhileWorkingGoesOnWhileTheProcessWorksAndGivesUpWhenItIdles)
{
    constexpr int kStretchMs = 2000;
    for (const bool working : {true, false}) {
        SCOPED_TRACE(working ? "working" : "idle");
        std::atomic<bool> stop{false};
        std::thread burner;
        if (working)
            burner = std::thread([&stop] {
                volatile unsigned spin = 0;
                while (!stop.load(std::memory_order_relaxed))
                    spin = spin + 1;
            });
        QElapsedTimer waited;
        waited.start();
        // Comes true only after the first stretch has ended.
        const bool came = velmora::test::waitUntilWhileWorking([&] { return waited.elapsed() > kStretchMs * 3 / 2; },
                                                               kStretchMs);
        stop = true;
        if (burner.joinable())
            burner.join();
        EXPECT_EQ(came, working);
    }
}
