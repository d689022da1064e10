/*
 * Tests the process-wide frame cache through its public calls: sharing running loads, storing
 * frames, evicting by byte count, releasing and purging. A test that needs a running load builds a
 * PendingLoad, registers its object, ends its promise and calls settle before checking the cache,
 * because the outcome reaches the cache through events on this thread. The cache is a singleton,
 * so the fixture empties it and restores the default limit around each test. Frame sizes are small
 * round numbers, so expected byte totals can be added up by hand.
 */
#include "data/dicom/cache/frame_cache.h"

#include "support/future_wait.h"

#include <gtest/gtest.h>

#include <QPromise>
#include <QThread>

#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

using data::dicom::cache::Cache;
using data::dicom::cache::ImageFrame;
using data::dicom::cache::ImageLoadObject;
using data::dicom::cache::VolumeLoadObject;

namespace {

// Only the pixel array weighs in the byte count: a frame made with size 100 adds 100, whatever the
// length of its id. The fill character tells apart two frames stored under the same id.
ImageFrame makeFrame(const QString& id, qsizetype size, char fill = 'x')
{
    return ImageFrame{id, QByteArray(size, fill), QStringLiteral("1.2.840.10008.1.2.1")};
}

// A load whose outcome the test decides.
struct PendingLoad {
    std::shared_ptr<QPromise<ImageFrame>> promise = std::make_shared<QPromise<ImageFrame>>();
    std::shared_ptr<ImageLoadObject> object;

    PendingLoad()
    {
        // Started first, so the cache is handed a load that is already running. The future shares
        // its state with the promise, so the object stays usable after this struct is gone.
        promise->start();
        object = std::make_shared<ImageLoadObject>(ImageLoadObject{promise->future()});
    }
    void succeed(const ImageFrame& frame)
    {
        promise->addResult(frame);
        promise->finish();
    }
    void fail(const char* message)
    {
        // The error travels in the future and is not thrown here. finish() still has to follow, or
        // the future would not count as finished and settle would wait on it.
        promise->setException(std::make_exception_ptr(std::runtime_error(message)));
        promise->finish();
    }
};

class FrameCacheTest : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    static void reset()
    {
        Cache::instance().purgeCache();
        // A test that lowers the limit would otherwise pass it on to the next one.
        Cache::instance().setMaxCacheSize(Cache::kDefaultMaxCacheSize);
    }
    // Lets watcher completions run on this (the GUI) thread.
    static void settle(const std::shared_ptr<ImageLoadObject>& load)
    {
        ASSERT_TRUE(velmora::test::waitForFuture(load->future));
        QCoreApplication::processEvents();
        // processEvents() does not deliver deferred deletes, so objects given to deleteLater() by
        // the completions are destroyed here, before the test goes on.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    Cache& cache = Cache::instance();
};

} // namespace

TEST_F(FrameCacheTest, RunningLoadIsSharedAndItsFrameIsStoredWhenItFinishes)
{
    PendingLoad load;
    cache.putImageLoadObject("id-a", load.object);

    // While the load runs, its id has a waiting entry: no frame to read, a load object to share,
    // and 0 bytes in the count.
    EXPECT_FALSE(cache.getImage("id-a").has_value());
    EXPECT_EQ(cache.getImageLoadObject("id-a"), load.object);
    EXPECT_EQ(cache.getCacheSize(), 0);

    load.succeed(makeFrame("id-a", 100, 'a'));
    settle(load.object);

    const auto frame = cache.getImage("id-a");
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->pixelData, QByteArray(100, 'a'));
    EXPECT_EQ(cache.getImageLoadObject("id-a"), nullptr);
    EXPECT_EQ(cache.getCacheSize(), 100);
}

TEST_F(FrameCacheTest, FirstRegisteredLoadWins)
{
    // Both loads use one id, so the fills 's' and 'f' show whose frame ended up in the cache.
    PendingLoad first;
    PendingLoad second;
    cache.putImageLoadObject("id-a", first.object);
    cache.putImageLoadObject("id-a", second.object);
    EXPECT_EQ(cache.getImageLoadObject("id-a"), first.object);

    // The ignored load is not watched: its frame never reaches the cache.
    second.succeed(makeFrame("id-a", 10, 's'));
    settle(second.object);
    EXPECT_FALSE(cache.getImage("id-a").has_value());
    EXPECT_EQ(cache.getImageLoadObject("id-a"), first.object);

    first.succeed(makeFrame("id-a", 10, 'f'));
    settle(first.object);
    ASSERT_TRUE(cache.getImage("id-a").has_value());
    EXPECT_EQ(cache.getImage("id-a")->pixelData, QByteArray(10, 'f'));
}

TEST_F(FrameCacheTest, FailedOrCancelledLoadForgetsItsWaitingEntry)
{
    // If the waiting entry outlived the failure, later requests would go on sharing a load that
    // can no longer deliver.
    PendingLoad failing;
    cache.putImageLoadObject("id-fail", failing.object);
    failing.fail("loadAndCacheImage: broken");
    settle(failing.object);
    EXPECT_EQ(cache.getImageLoadObject("id-fail"), nullptr);
    EXPECT_FALSE(cache.getImage("id-fail").has_value());

    // A promise dropped unfinished ends cancelled with no result.
    auto dropped = std::make_unique<PendingLoad>();
    // This copy keeps the load object alive past the reset below. The struct held the only
    // promise, so destroying it unfinished cancels and finishes the future.
    const auto object = dropped->object;
    cache.putImageLoadObject("id-cancel", object);
    dropped.reset();
    settle(object);
    EXPECT_TRUE(object->future.isCanceled());
    EXPECT_EQ(cache.getImageLoadObject("id-cancel"), nullptr);
    EXPECT_FALSE(cache.getImage("id-cancel").has_value());

    // The next request starts a new load, which is recorded again.
    PendingLoad retry;
    cache.putImageLoadObject("id-fail", retry.object);
    EXPECT_EQ(cache.getImageLoadObject("id-fail"), retry.object);
}

TEST_F(FrameCacheTest, RemovingTheLoadOfAStoredFrameKeepsTheFrame)
{
    cache.putImageSync("id-a", makeFrame("id-a", 50));
    cache.removeImageLoadObject("id-a");
    ASSERT_TRUE(cache.getImage("id-a").has_value());
    EXPECT_EQ(cache.getCacheSize(), 50);

    // A frame already present makes a later load registration a no-op.
    PendingLoad load;
    cache.putImageLoadObject("id-a", load.object);
    EXPECT_EQ(cache.getImageLoadObject("id-a"), nullptr);
    // This load was never registered, so its failure must not take the stored frame with it.
    load.fail("boom");
    settle(load.object);
    EXPECT_TRUE(cache.getImage("id-a").has_value());
}

// A decoded file frame is released: a stored frame goes with its bytes; a load still running
// serves whoever shares it but stores nothing; the next request loads again.
TEST_F(FrameCacheTest, ReleasedFramesAreNotKept)
{
    // 70 + 30 = 100 bytes go in and the release leaves 30, which stays the total until the 40 byte
    // frame further down makes it 70.
    cache.putImageSync("id-stored", makeFrame("id-stored", 70));
    cache.putImageSync("id-other", makeFrame("id-other", 30));
    cache.releaseFrame("id-stored");
    EXPECT_FALSE(cache.getImage("id-stored").has_value());
    EXPECT_EQ(cache.getCacheSize(), 30);
    cache.releaseFrame("id-missing");
    cache.releaseFrame(QString());
    EXPECT_EQ(cache.getCacheSize(), 30);

    PendingLoad running;
    cache.putImageLoadObject("id-running", running.object);
    cache.releaseFrame("id-running");
    EXPECT_EQ(cache.getImageLoadObject("id-running"), running.object) << "still shared while it runs";
    running.succeed(makeFrame("id-running", 100));
    settle(running.object);
    // A release keeps the frame out of the cache only; a holder of the load object still reads all
    // 100 bytes from its future.
    EXPECT_EQ(running.object->future.result().pixelData.size(), 100);
    EXPECT_FALSE(cache.getImage("id-running").has_value());
    EXPECT_EQ(cache.getImageLoadObject("id-running"), nullptr);
    EXPECT_EQ(cache.getCacheSize(), 30);

    // The release is spent: the next load of the id is kept as usual.
    PendingLoad again;
    cache.putImageLoadObject("id-running", again.object);
    again.succeed(makeFrame("id-running", 40));
    settle(again.object);
    EXPECT_TRUE(cache.getImage("id-running").has_value());
    EXPECT_EQ(cache.getCacheSize(), 70);

    // A release of a load that then fails leaves nothing behind for a later load.
    PendingLoad failing;
    cache.putImageLoadObject("id-fail", failing.object);
    cache.releaseFrame("id-fail");
    failing.fail("broken");
    settle(failing.object);
    PendingLoad retry;
    cache.putImageLoadObject("id-fail", retry.object);
    retry.succeed(makeFrame("id-fail", 10));
    settle(retry.object);
    EXPECT_TRUE(cache.getImage("id-fail").has_value());
}

TEST_F(FrameCacheTest, EvictsInStoreOrderAndReadsDoNotReorder)
{
    // Three frames of 100 fill the limit exactly and evict nothing. D makes 400, and dropping A,
    // the first stored, brings it back to 300.
    cache.setMaxCacheSize(300);
    for (const char* id : {"A", "B", "C"})
        cache.storeLoadedImage(id, makeFrame(id, 100));
    ASSERT_TRUE(cache.getImage("A").has_value()); // a read does not protect A
    cache.storeLoadedImage("D", makeFrame("D", 100));

    EXPECT_FALSE(cache.getImage("A").has_value());
    for (const char* id : {"B", "C", "D"})
        EXPECT_TRUE(cache.getImage(id).has_value()) << id;
    EXPECT_EQ(cache.getCacheSize(), 300);
}

TEST_F(FrameCacheTest, StoringAgainReplacesMovesToTheEndAndCorrectsTheSize)
{
    cache.storeLoadedImage("A", makeFrame("A", 100, '1'));
    cache.storeLoadedImage("B", makeFrame("B", 100));
    // The old 100 bytes of A come off when the new 200 go on: 200 - 100 + 200 = 300. Counting both
    // versions would give 400.
    cache.storeLoadedImage("A", makeFrame("A", 200, '2'));
    EXPECT_EQ(cache.getCacheSize(), 300);
    EXPECT_EQ(cache.getImage("A")->pixelData, QByteArray(200, '2'));

    cache.setMaxCacheSize(250); // B is now the oldest
    EXPECT_FALSE(cache.getImage("B").has_value());
    EXPECT_TRUE(cache.getImage("A").has_value());
    EXPECT_EQ(cache.getCacheSize(), 200);
}

TEST_F(FrameCacheTest, WaitingEntryDroppedByEvictionIsStoredAgainAtTheEnd)
{
    // W is first in the order with 0 bytes. C raises the total to 300; dropping W frees nothing,
    // so A goes too, leaving B and C at 200.
    cache.setMaxCacheSize(200);
    PendingLoad waiting;
    cache.putImageLoadObject("W", waiting.object);
    cache.storeLoadedImage("A", makeFrame("A", 100));
    cache.storeLoadedImage("B", makeFrame("B", 100));
    cache.storeLoadedImage("C", makeFrame("C", 100));

    // W (0 bytes, oldest) and A went; a new request would find no running load.
    EXPECT_EQ(cache.getImageLoadObject("W"), nullptr);
    EXPECT_FALSE(cache.getImage("A").has_value());
    EXPECT_EQ(cache.getCacheSize(), 200);

    // Eviction took the waiting entry but did not stop the load. Its 100 bytes make 300 again, and
    // B is now the oldest.
    waiting.succeed(makeFrame("W", 100));
    settle(waiting.object);
    EXPECT_TRUE(cache.getImage("W").has_value());
    EXPECT_FALSE(cache.getImage("B").has_value());
    EXPECT_TRUE(cache.getImage("C").has_value());
    EXPECT_EQ(cache.getCacheSize(), 200);
}

TEST_F(FrameCacheTest, FrameLargerThanTheLimitEmptiesTheCache)
{
    // 60 + 101 = 161, and without A there is still one byte too many, so the new frame goes as
    // well. Storing a frame does not guarantee that it can be read back.
    cache.setMaxCacheSize(100);
    cache.storeLoadedImage("A", makeFrame("A", 60));
    cache.storeLoadedImage("big", makeFrame("big", 101));
    EXPECT_FALSE(cache.getImage("A").has_value());
    EXPECT_FALSE(cache.getImage("big").has_value());
    EXPECT_EQ(cache.getCacheSize(), 0);
}

TEST_F(FrameCacheTest, LimitsIgnoreNonPositiveValues)
{
    cache.setMaxCacheSize(0);
    cache.setMaxCacheSize(-5);
    EXPECT_EQ(cache.getMaxCacheSize(), Cache::kDefaultMaxCacheSize);

    cache.setMaxCacheSize(1000);
    // The limit is inclusive: 1000 of 1000 fits and 1001 does not. Zero and negative sizes count
    // as cacheable.
    EXPECT_TRUE(cache.isCacheable(0));
    EXPECT_TRUE(cache.isCacheable(-1));
    EXPECT_TRUE(cache.isCacheable(1000));
    EXPECT_FALSE(cache.isCacheable(1001));
}

TEST_F(FrameCacheTest, PurgeEmptiesTheCacheButRunningLoadsStoreAfterwards)
{
    // A purged load differs from a released one: it still stores its frame when it finishes, so
    // the cache can fill again after a purge.
    PendingLoad running;
    cache.putImageLoadObject("R", running.object);
    cache.storeLoadedImage("A", makeFrame("A", 10));
    cache.putVolumeLoadObject("volume:1", std::make_shared<VolumeLoadObject>());

    cache.purgeCache();
    EXPECT_EQ(cache.getCacheSize(), 0);
    EXPECT_FALSE(cache.getImage("A").has_value());
    EXPECT_EQ(cache.getImageLoadObject("R"), nullptr);
    EXPECT_EQ(cache.getVolumeLoadObject("volume:1"), nullptr);

    running.succeed(makeFrame("R", 30));
    settle(running.object);
    EXPECT_TRUE(cache.getImage("R").has_value());
    EXPECT_EQ(cache.getCacheSize(), 30);
}

TEST_F(FrameCacheTest, EmptyIdsAndPointersAreIgnored)
{
    PendingLoad load;
    cache.putImageLoadObject("", load.object);
    cache.putImageLoadObject("id-a", nullptr);
    cache.putImageSync("", makeFrame("", 10));
    cache.storeLoadedImage("", makeFrame("", 10));
    EXPECT_EQ(cache.getCacheSize(), 0);
    EXPECT_FALSE(cache.getImage("").has_value());
    EXPECT_EQ(cache.getImageLoadObject(""), nullptr);
    EXPECT_EQ(cache.getImageLoadObject("id-a"), nullptr);

    auto volume = std::make_shared<VolumeLoadObject>(VolumeLoadObject{"volume:2"});
    cache.putVolumeLoadObject("", volume);
    cache.putVolumeLoadObject("volume:2", nullptr);
    EXPECT_EQ(cache.getVolumeLoadObject("volume:2"), nullptr);
    cache.putVolumeLoadObject("volume:2", volume);
    EXPECT_EQ(cache.getVolumeLoadObject("volume:2"), volume);
    // Volumes take no part in the byte count.
    EXPECT_EQ(cache.getCacheSize(), 0);
}

TEST_F(FrameCacheTest, ConcurrentStoresKeepTheByteCountConsistent)
{
    constexpr int kThreads = 4;
    constexpr int kFrames = 300;
    constexpr qsizetype kSize = 64;
    // There is room for 50 frames against 4 * 80 = 320 ids, so the stores keep forcing evictions
    // while other threads read.
    cache.setMaxCacheSize(50 * kSize);

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kFrames; ++i) {
                // 300 rounds over 80 ids store each id three or four times, so frames are replaced
                // as well as added.
                const QString id = QStringLiteral("t%1-%2").arg(t).arg(i % 80);
                cache.storeLoadedImage(id, makeFrame(id, kSize));
                cache.getImage(QStringLiteral("t%1-%2").arg((t + 1) % kThreads).arg(i % 80));
                if (i % 7 == 0)
                    cache.removeImageLoadObject(id);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();

    // Counting the frames after the joins gives a total independent of the cache's own: each id
    // found must stand for exactly 64 bytes.
    int present = 0;
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < 80; ++i)
            present += cache.getImage(QStringLiteral("t%1-%2").arg(t).arg(i)).has_value() ? 1 : 0;
    EXPECT_EQ(cache.getCacheSize(), present * kSize);
    EXPECT_LE(cache.getCacheSize(), 50 * kSize);
}
