#include "data/dicom/frame_records.h"
#include "data/dicom/future_utils.h"

#include <gtest/gtest.h>

#include <QFutureInterface>
#include <QPromise>
#include <QtConcurrent/QtConcurrent>

#include <limits>

using data::dicom::cache::ImageFrame;
using data::dicom::cache::ImageLoadObject;
using data::dicom::loaders::ImageLoader;
using data::dicom::loaders::ImageRequestIntent;
using data::dicom::loaders::requestPriority;

namespace {

struct PriorityCase {
    std::int32_t intent;
    int priority;
};

class RequestPriorityTest : public ::testing::TestWithParam<PriorityCase> {};

TEST_P(RequestPriorityTest, MapsIntentToPriority)
{
    EXPECT_EQ(requestPriority(static_cast<ImageRequestIntent>(GetParam().intent)), GetParam().priority);
}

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

    QFutureInterface<void> voidInterface;
    voidInterface.reportStarted();
    voidInterface.reportCanceled();
    voidInterface.reportFinished();
    EXPECT_THROW(data::dicom::futures::takeResult(voidInterface.future()), std::runtime_error);
}

TEST(FutureUtils, UnwrapsRuntimeErrorThrownInsideConcurrentRun)
{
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
    QFuture<int> future = QtConcurrent::run([]() -> int { throw std::logic_error("broken invariant"); });
    try {
        data::dicom::futures::takeResult(future);
        FAIL() << "expected a failure";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "broken invariant");
    }
}

} // namespace
