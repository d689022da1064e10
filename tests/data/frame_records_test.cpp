/*
 * Tests the small pieces around a frame load: the priority given to a request intent, the loader's
 * way of reporting failure, the helpers that read a future, and the listeners told when a read
 * ends. The future tests pin one rule, that a holder gets either the result or a
 * std::runtime_error with a readable message, whether the load threw, was cancelled or failed in a
 * worker. The listener tests first check the calling thread and the number of calls in a fixed
 * order, then race adders against the end of the read.
 */
#include "data/dicom/frame_records.h"
#include "data/dicom/future_utils.h"

#include <gtest/gtest.h>

#include <QFutureInterface>
#include <QPromise>
#include <QtConcurrent/QtConcurrent>

#include <QThread>

#include <atomic>
#include <barrier>
#include <limits>
#include <thread>
#include <vector>

using data::dicom::cache::FrameReadListeners;
using data::dicom::cache::ImageFrame;
using data::dicom::cache::ImageLoadObject;
using data::dicom::loaders::ImageLoader;
using data::dicom::loaders::ImageRequestIntent;
using data::dicom::loaders::requestPriority;

namespace {

// The intent is kept as a raw integer so that the table can also hold values outside the named
// intents.
struct PriorityCase {
    std::int32_t intent;
    int priority;
};

class RequestPriorityTest : public ::testing::TestWithParam<PriorityCase> {};

TEST_P(RequestPriorityTest, MapsIntentToPriority)
{
    EXPECT_EQ(requestPriority(static_cast<ImageRequestIntent>(GetParam().intent)), GetParam().priority);
}

// 0, 1, 2 and 3 give 1, 3, 2 and 4, so priority does not follow the numeric order of the intents.
// 4, -1 and both ends of the range fall back to 1, the lowest priority in the table.
INSTANTIATE_TEST_SUITE_P(Intents, RequestPriorityTest,
                         ::testing::Values(PriorityCase{0, 1}, PriorityCase{1, 3}, PriorityCase{2, 2},
                                           PriorityCase{3, 4}, PriorityCase{4, 1}, PriorityCase{-1, 1},
                                           PriorityCase{std::numeric_limits<std::int32_t>::min(), 1},
                                           PriorityCase{std::numeric_limits<std::int32_t>::max(), 1}));

TEST(RequestPriority, DisplayOutranksThumbnailOutranksPrefetchOutranksBackground)
{
    static_assert(sizeof(ImageRequestIntent) == 4);
    EXPECT_GT(requestPriority(ImageRequestIntent::Display), requestPriority(ImageRequestIntent::Thumbnail));
    EXPECT_GT(requestPriority(ImageRequestIntent::Thumbnail), requestPriority(ImageRequestIntent::Prefetch));
    EXPECT_GT(requestPriority(ImageRequestIntent::Prefetch), requestPriority(ImageRequestIntent::Background));
}

// A loader may hand back a load whose future has already failed; holders read
// the failure from the future.
TEST(ImageLoader, AlreadyFailedLoadIsValidResult)
{
    ImageLoader loader = [](const QString& id, ImageRequestIntent) {
        QPromise<ImageFrame> promise;
        auto load = std::make_shared<ImageLoadObject>(ImageLoadObject{promise.future()});
        promise.start();
        promise.setException(std::make_exception_ptr(std::runtime_error(("load: no file " + id).toStdString())));
        // Finishing before the promise leaves scope matters: the returned future must carry this
        // error and must already be finished when the caller gets it.
        promise.finish();
        return load;
    };
    const auto load = loader(QStringLiteral("local:/nope"), ImageRequestIntent::Display);
    ASSERT_TRUE(load);
    EXPECT_TRUE(load->future.isFinished());
    try {
        data::dicom::futures::takeResult(load->future);
        FAIL() << "expected a failure";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "load: no file local:/nope");
    }
}

TEST(FutureUtils, ResultIsTaken)
{
    QPromise<ImageFrame> promise;
    auto future = promise.future();
    promise.start();
    promise.addResult(ImageFrame{QStringLiteral("id"), QByteArray("px"), QString()});
    promise.finish();
    // Asking for the failure comes first on purpose of order: it must leave the result in place
    // for takeResult.
    EXPECT_FALSE(data::dicom::futures::failureOf(future));
    EXPECT_EQ(data::dicom::futures::takeResult(future).pixelData, QByteArray("px"));
}

// A promise dropped before it finished leaves a cancelled future with no result:
// reading it must become an ordinary failure, not a read of a missing result.
TEST(FutureUtils, CancelledWithoutResultBecomesFailure)
{
    QFuture<ImageFrame> future;
    {
        QPromise<ImageFrame> promise;
        future = promise.future();
        // Started but never finished, so leaving this block makes the promise cancel and finish
        // the future.
        promise.start();
    }
    ASSERT_TRUE(future.isFinished());
    ASSERT_TRUE(future.isCanceled());
    const std::exception_ptr error = data::dicom::futures::failureOf(future, QStringLiteral("loadAndCacheImage"));
    ASSERT_TRUE(error);
    try {
        data::dicom::futures::takeResult(future, QStringLiteral("loadAndCacheImage"));
        FAIL() << "expected a failure";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "loadAndCacheImage: cancelled");
    }

    // A void future has no result to count even on success, so cancellation has to be recognised
    // from its state alone.
    QFutureInterface<void> voidInterface;
    voidInterface.reportStarted();
    voidInterface.reportCanceled();
    voidInterface.reportFinished();
    EXPECT_THROW(data::dicom::futures::takeResult(voidInterface.future()), std::runtime_error);
}

TEST(FutureUtils, UnwrapsRuntimeErrorThrownInsideConcurrentRun)
{
    // The body only throws, so the return type must be spelled out; otherwise it would be deduced
    // as void and not fit QFuture<int>. Nothing waits for the worker here, so takeResult has to
    // wait itself.
    QFuture<int> future = QtConcurrent::run([]() -> int { throw std::runtime_error("decode: bad bytes"); });
    try {
        data::dicom::futures::takeResult(future);
        FAIL() << "expected a failure";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "decode: bad bytes");
    }

    // Every holder of the failure sees the same exception object.
    const auto a = data::dicom::futures::failureOf(future);
    const auto b = data::dicom::futures::failureOf(future);
    EXPECT_EQ(a, b);
}

TEST(FutureUtils, OtherStdExceptionsBecomeRuntimeErrors)
{
    // std::logic_error is not a std::runtime_error, so the handler below is reached only if
    // takeResult converts it and keeps the text.
    QFuture<int> future = QtConcurrent::run([]() -> int { throw std::logic_error("broken invariant"); });
    try {
        data::dicom::futures::takeResult(future);
        FAIL() << "expected a failure";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "broken invariant");
    }
}

QFuture<ImageFrame> finishedFrame(const QString& id)
{
    QPromise<ImageFrame> promise;
    promise.start();
    promise.addResult(ImageFrame{id, QByteArray("px"), QString()});
    promise.finish();
    return promise.future();
}

// Listeners added before the read ends run on the reading thread once it ends; one added after
// runs at once on the adding thread; each runs exactly once, and a second end changes nothing.
TEST(FrameReadListeners, EachListenerRunsOnceWhereTheReadEndsOrAtOnceAfterIt)
{
    FrameReadListeners listeners;
    QList<QThread*> before;
    listeners.add([&](const QFuture<ImageFrame>& finished) {
        EXPECT_TRUE(finished.isFinished());
        before.append(QThread::currentThread());
    });
    listeners.add([&](const QFuture<ImageFrame>&) { before.append(QThread::currentThread()); });
    EXPECT_TRUE(before.isEmpty());

    // The join makes the writes to reader and before visible here. The QThread object belongs to a
    // thread that has ended by then, so the pointer is only compared, never used.
    QThread* reader = nullptr;
    std::thread([&] {
        reader = QThread::currentThread();
        listeners.readEnded(finishedFrame(QStringLiteral("a")));
    }).join();
    ASSERT_EQ(before.size(), 2);
    EXPECT_EQ(before.at(0), reader);
    EXPECT_EQ(before.at(1), reader);

    QString seen;
    int afterCalls = 0;
    QThread* const adder = QThread::currentThread();
    listeners.add([&](const QFuture<ImageFrame>& finished) {
        ++afterCalls;
        EXPECT_EQ(QThread::currentThread(), adder);
        seen = finished.resultAt(0).imageId;
    });
    EXPECT_EQ(afterCalls, 1) << "a listener added after the read runs at once";
    EXPECT_EQ(seen, QStringLiteral("a"));

    listeners.readEnded(finishedFrame(QStringLiteral("b")));
    EXPECT_EQ(before.size(), 2);
    EXPECT_EQ(afterCalls, 1);
}

// Threads adding listeners while another ends the read: none is lost, none runs twice, and each
// sees the finished frame. Many short rounds, so the end lands at every point of the adding.
TEST(FrameReadListeners, ListenersAddedWhileTheReadEndsEachRunExactlyOnce)
{
    constexpr int kRounds = 200;
    constexpr int kAdders = 4;
    constexpr int kPerAdder = 25;
    for (int round = 0; round < kRounds; ++round) {
        auto listeners = std::make_shared<FrameReadListeners>();
        // One counter for each of the 4 * 25 = 100 listeners, so that a lost call shows as 0 and a
        // doubled one as 2 instead of cancelling out in a sum.
        std::vector<std::atomic<int>> calls(kAdders * kPerAdder);
        std::atomic<int> withoutFrame{0};
        // Four adders and the thread that ends the read: nobody proceeds until all five have
        // arrived.
        std::barrier start(kAdders + 1);
        std::vector<std::thread> threads;
        for (int adder = 0; adder < kAdders; ++adder) {
            threads.emplace_back([&, adder] {
                start.arrive_and_wait();
                for (int i = 0; i < kPerAdder; ++i) {
                    // The slot is captured by value because i moves on: adder 2 with i = 3 owns
                    // slot 53. The counters are captured by reference, which holds because all
                    // threads are joined before they go out of scope.
                    listeners->add([&calls, &withoutFrame, slot = adder * kPerAdder + i](const QFuture<ImageFrame>& finished) {
                        if (!finished.isFinished() || finished.resultCount() != 1)
                            ++withoutFrame;
                        ++calls[std::size_t(slot)];
                    });
                }
            });
        }
        threads.emplace_back([&, round] {
            start.arrive_and_wait();
            // Shifts the end of the read by 0 to 49 yields, so round 57 waits for 7.
            for (int spin = 0; spin < round % 50; ++spin)
                std::this_thread::yield();
            listeners->readEnded(finishedFrame(QStringLiteral("r%1").arg(round)));
        });
        // Joining comes before the assertions, since a failed ASSERT returns at once and
        // destroying a joinable std::thread ends the process.
        for (std::thread& thread : threads)
            thread.join();
        for (std::size_t i = 0; i < calls.size(); ++i)
            ASSERT_EQ(calls[i].load(), 1) << "round " << round << ", listener " << i;
        ASSERT_EQ(withoutFrame.load(), 0) << "round " << round;
    }
}

} // namespace
