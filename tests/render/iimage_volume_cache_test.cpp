/*
 * Exercises a process-wide cache of image volumes that combines size-bounded, least-recently-used
 * storage with a separate table of builds in flight. A build is registered under a volume id as a
 * future, optionally with a token naming its owner. Finishing a build stores the volume only while
 * the entry under that id still carries the same token. Removing an id or purging drops the entry
 * along with the volume, which keeps a build invalidated midway from storing an outdated result.
 * Lookups count as uses, so the order of checks in a test affects later evictions.
 */
#include "render/cache/iimage_volume_cache.h"

#include <gtest/gtest.h>

#include <QFuture>
#include <QPromise>

#include <vtkImageData.h>
#include <vtkSmartPointer.h>

using render::cache::IImageVolume;
using render::cache::IImageVolumeCache;
using render::cache::VolumeOrientation;

namespace {

// The image object gets no dimensions or voxels: being non-null is enough for the cache to accept
// it, and the total is kept from the declared size. That lets a test store a 10 GiB volume at
// almost no cost.
IImageVolume volume(const QString& id, std::int64_t size)
{
    IImageVolume v;
    v.volumeId = id;
    v.imageData = vtkSmartPointer<vtkImageData>::New();
    v.sizeInBytes = size;
    return v;
}

QFuture<IImageVolume> runningFuture()
{
    QPromise<IImageVolume> promise;
    promise.start();
    return promise.future(); // the promise's destructor cancels it; only its identity matters here
}

// The cache is process-wide: every test starts and ends with it empty at its default limit.
class VolumeCacheTest : public ::testing::Test {
protected:
    IImageVolumeCache& cache = IImageVolumeCache::instance();

    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    void reset()
    {
        cache.purgeCache();
        // purgeCache keeps the current limit, so a limit lowered by a test has to be undone here.
        cache.setMaxCacheSize(IImageVolumeCache::kDefaultMaxCacheSize);
    }
    // A hit makes the volume the most recently used, so this check is not neutral when an eviction
    // follows.
    bool cached(const QString& id) { return cache.getVolume(id).has_value(); }
};

} // namespace

TEST(VolumeOrientationName, NamesEachOrientation)
{
    EXPECT_EQ(render::cache::volumeOrientationName(VolumeOrientation::Axial), QStringLiteral("Axial"));
    EXPECT_EQ(render::cache::volumeOrientationName(VolumeOrientation::Coronal), QStringLiteral("Coronal"));
    EXPECT_EQ(render::cache::volumeOrientationName(VolumeOrientation::Sagittal), QStringLiteral("Sagittal"));
    // A scoped enum can hold values that have no enumerator; 3 and -1 both take the fallback name.
    EXPECT_EQ(render::cache::volumeOrientationName(static_cast<VolumeOrientation>(3)), QStringLiteral("Unknown"));
    EXPECT_EQ(render::cache::volumeOrientationName(static_cast<VolumeOrientation>(-1)), QStringLiteral("Unknown"));
}

TEST_F(VolumeCacheTest, LimitIsTenGibibytesAndAVolumeAboveItIsRefused)
{
    EXPECT_EQ(cache.getMaxCacheSize(), 10737418240LL);
    cache.putVolume(volume("small", 1000));
    // One byte above the limit of 10 * 1024 * 1024 * 1024.
    cache.putVolume(volume("over", 10737418241LL));
    EXPECT_FALSE(cached("over"));
    EXPECT_TRUE(cached("small")) << "a refused volume evicts nothing";
    EXPECT_EQ(cache.getCacheSize(), 1000);
    EXPECT_FALSE(cache.isCacheable(10737418241LL));
    EXPECT_TRUE(cache.isCacheable(10737418240LL));
    EXPECT_TRUE(cache.isCacheable(-5));

    // Fits only when alone: together with the 1000 bytes of "small" the total would pass the limit
    // by 1000.
    cache.putVolume(volume("exact", 10737418240LL));
    EXPECT_TRUE(cached("exact"));
    EXPECT_FALSE(cached("small")) << "older volumes make room";
    EXPECT_EQ(cache.getCacheSize(), 10737418240LL);
}

TEST_F(VolumeCacheTest, RefusesVolumesWithoutIdOrVoxelsAndCountsZeroSizes)
{
    cache.putVolume(volume(QString(), 10));
    IImageVolume noVoxels = volume("novoxels", 10);
    noVoxels.imageData = nullptr;
    cache.putVolume(noVoxels);
    EXPECT_FALSE(cached("novoxels"));
    EXPECT_FALSE(cache.getVolume(QString()).has_value());
    EXPECT_EQ(cache.getCacheSize(), 0);

    // A size of 0 is no reason for refusal: the volume takes an entry but adds nothing to the
    // total.
    cache.putVolume(volume("zero", 0));
    EXPECT_TRUE(cached("zero"));
    EXPECT_EQ(cache.getCacheSize(), 0);
}

TEST_F(VolumeCacheTest, ReplacingAVolumeSwapsEveryFieldAndTheSize)
{
    cache.setMaxCacheSize(100);
    cache.putVolume(volume("a", 30));
    cache.putVolume(volume("b", 30));
    IImageVolume replacement = volume("a", 50);
    replacement.modality = QStringLiteral("MR");
    replacement.imageIds = {QStringLiteral("x"), QStringLiteral("y")};
    replacement.dimensions = {4, 5, 2};
    cache.putVolume(replacement);
    // 30 + 30, less the old 30 of "a", plus its new 50.
    EXPECT_EQ(cache.getCacheSize(), 80);

    // "a" is now the most recently used: the next volume evicts "b".
    cache.putVolume(volume("c", 30));
    // 80 + 30 makes 110; dropping "b" with its 30 brings the total back to 80.
    EXPECT_EQ(cache.getCacheSize(), 80);
    EXPECT_FALSE(cached("b"));
    const auto a = cache.getVolume("a");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->modality, QStringLiteral("MR"));
    EXPECT_EQ(a->imageIds, replacement.imageIds);
    EXPECT_EQ(a->dimensions, replacement.dimensions);
    EXPECT_EQ(a->imageData.Get(), replacement.imageData.Get()) << "copies share the voxel block";
}

TEST_F(VolumeCacheTest, GetVolumeMakesAVolumeTheMostRecentlyUsed)
{
    cache.setMaxCacheSize(100);
    cache.putVolume(volume("A", 40));
    cache.putVolume(volume("B", 40));
    ASSERT_TRUE(cached("A"));
    // 120 exceeds 100. The lookup above made "A" newer than "B", so "B" is dropped although it was
    // stored later.
    cache.putVolume(volume("C", 40));
    EXPECT_TRUE(cached("A"));
    EXPECT_FALSE(cached("B"));
    EXPECT_TRUE(cached("C"));
    EXPECT_EQ(cache.getCacheSize(), 80);

    // Lowering the limit evicts at once, oldest first; a limit <= 0 is ignored.
    cache.setMaxCacheSize(0);
    EXPECT_EQ(cache.getMaxCacheSize(), 100);
    // The checks above touched "A" before "C", so "A" is now the older: dropping it takes 80 down
    // to 40.
    cache.setMaxCacheSize(50);
    EXPECT_FALSE(cached("A"));
    EXPECT_TRUE(cached("C"));
    EXPECT_EQ(cache.getCacheSize(), 40);
}

TEST_F(VolumeCacheTest, RemovalsDropVolumesAndBuildsInFlight)
{
    // One future can serve all the entries, as only the presence of an entry is checked, not its
    // outcome.
    const QFuture<IImageVolume> build = runningFuture();
    cache.putVolume(volume("a", 10));
    cache.putVolume(volume("b", 20));
    cache.putVolume(volume("c", 30));
    // "b" now has both a volume and a build in flight, while "d" has only a build, so the removal
    // below must clear the two tables independently.
    cache.putVolumeLoadObject("b", build);
    cache.putVolumeLoadObject("d", build);

    // An empty list and a null id are ignored, and a null id cannot be registered as a build
    // either.
    cache.removeVolumes({});
    cache.removeVolume(QString());
    cache.putVolumeLoadObject(QString(), build);
    EXPECT_FALSE(cache.getVolumeLoadObject(QString()));
    // 10 + 20 + 30: builds in flight add nothing to the total.
    EXPECT_EQ(cache.getCacheSize(), 60);

    // Only "b" has a stored size to give back, so 60 falls to 40; "d" and "missing" change
    // nothing.
    cache.removeVolumes({"b", "d", "missing"});
    EXPECT_FALSE(cached("b"));
    EXPECT_FALSE(cache.getVolumeLoadObject("b"));
    EXPECT_FALSE(cache.getVolumeLoadObject("d"));
    EXPECT_EQ(cache.getCacheSize(), 40);

    cache.removeVolume("a");
    EXPECT_EQ(cache.getCacheSize(), 30);

    // A limit other than the default shows that the purge below leaves it alone.
    cache.setMaxCacheSize(1000);
    cache.putVolumeLoadObject("e", build);
    cache.purgeCache();
    EXPECT_FALSE(cached("c"));
    EXPECT_FALSE(cache.getVolumeLoadObject("e"));
    EXPECT_EQ(cache.getCacheSize(), 0);
    EXPECT_EQ(cache.getMaxCacheSize(), 1000);
}

TEST_F(VolumeCacheTest, BuildsInFlightAreRegisteredReplacedAndRemoved)
{
    const QFuture<IImageVolume> first = runningFuture();
    const QFuture<IImageVolume> second = runningFuture();
    cache.putVolumeLoadObject("v", first);
    ASSERT_TRUE(cache.getVolumeLoadObject("v"));
    cache.putVolumeLoadObject("v", second);
    const auto registered = cache.getVolumeLoadObject("v");
    ASSERT_TRUE(registered);
    // Same shared state: a result reported to the original shows in the copy.
    QPromise<IImageVolume> promise;
    promise.start();
    // Registered before any result exists. The promise is fulfilled afterwards without telling the
    // cache again.
    cache.putVolumeLoadObject("w", promise.future());
    promise.addResult(volume("w", 1));
    promise.finish();
    const auto w = cache.getVolumeLoadObject("w");
    ASSERT_TRUE(w);
    EXPECT_TRUE(w->isFinished());
    // The volume arrives through the future alone; nobody stored it, so the cache size below is
    // still 0.
    EXPECT_EQ(w->result().volumeId, QStringLiteral("w"));

    cache.removeVolumeLoadObject("v");
    EXPECT_FALSE(cache.getVolumeLoadObject("v"));
    EXPECT_TRUE(cache.getVolumeLoadObject("w"));
    EXPECT_EQ(cache.getCacheSize(), 0) << "the in-flight table is not the cache";
}

TEST_F(VolumeCacheTest, OnlyTheBuildThatOwnsTheEntryStoresItsVolume)
{
    // Tokens are compared to tell a build from a later one under the same id, so two calls must
    // not give the same value.
    const auto first = IImageVolumeCache::nextBuildToken();
    const auto second = IImageVolumeCache::nextBuildToken();
    ASSERT_NE(first, second);
    ASSERT_NE(first, 0u);

    // A build whose entry is still its own stores and withdraws it.
    cache.putVolumeLoadObject("v", runningFuture(), first);
    // One call does both steps: the volume goes into the cache and the entry leaves the table.
    EXPECT_TRUE(cache.finishVolumeBuild(volume("v", 10), first));
    EXPECT_TRUE(cached("v"));
    EXPECT_FALSE(cache.getVolumeLoadObject("v"));

    // Invalidated while building: nothing is stored.
    cache.putVolumeLoadObject("s", runningFuture(), first);
    // Removing the id also takes the entry away, so the token finds nothing to match and the late
    // result is dropped. The token can be reused across these cases because ownership is checked
    // per id.
    cache.removeVolumes({"s"});
    EXPECT_FALSE(cache.finishVolumeBuild(volume("s", 10), first));
    EXPECT_FALSE(cached("s"));

    cache.putVolumeLoadObject("p", runningFuture(), first);
    cache.purgeCache();
    EXPECT_FALSE(cache.finishVolumeBuild(volume("p", 10), first));
    EXPECT_FALSE(cached("p"));

    // A newer build registered after the invalidation keeps its entry whatever the old one does.
    cache.putVolumeLoadObject("n", runningFuture(), first);
    cache.removeVolume("n");
    cache.putVolumeLoadObject("n", runningFuture(), second);
    // The entry now carries the second token, so the late finish under the first one is refused
    // and leaves the entry in place.
    EXPECT_FALSE(cache.finishVolumeBuild(volume("n", 10), first));
    // Withdrawing with a token checks ownership too. Without that, the old build's cleanup would
    // remove the newer build's entry.
    cache.removeVolumeLoadObject("n", first);
    EXPECT_TRUE(cache.getVolumeLoadObject("n"));
    EXPECT_FALSE(cached("n"));
    cache.removeVolumeLoadObject("n", second);
    EXPECT_FALSE(cache.getVolumeLoadObject("n"));

    // Too large for the cache: the entry is withdrawn, the volume not stored.
    cache.setMaxCacheSize(5);
    cache.putVolumeLoadObject("big", runningFuture(), second);
    // The token matches, but 6 exceeds the limit of 5. So false means "not stored", not
    // necessarily "invalidated". The entry still goes, or the id would look as if it were being
    // built indefinitely.
    EXPECT_FALSE(cache.finishVolumeBuild(volume("big", 6), second));
    EXPECT_FALSE(cached("big"));
    EXPECT_FALSE(cache.getVolumeLoadObject("big"));
}
