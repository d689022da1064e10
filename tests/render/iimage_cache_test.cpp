/*
 * Exercises a process-wide image cache that is bounded by declared size and drops the least
 * recently used images first. The cache tests share one instance, so their fixture purges it and
 * restores the default limit before and after each test; otherwise entries or a lowered limit
 * would carry over. Images come from a helper that allocates one byte but declares whatever size
 * is wanted, so the tests steer eviction by numbers alone. Presence checks go through getImage and
 * count as uses, so their order within a test decides what is evicted later.
 */
#include "render/cache/iimage_cache.h"

#include <gtest/gtest.h>

#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <vtkImageData.h>
#include <vtkNew.h>

using render::cache::IImage;
using render::cache::IImageCache;

namespace {

// The declared size is independent of the single byte really allocated. The window width serves as
// a marker that tells a replacement from the record it replaced.
IImage makeImage(const QString& id, std::int64_t size, double window = 1.0)
{
    IImage image;
    image.imageId = id;
    image.imageData = vtkSmartPointer<vtkImageData>::New();
    image.imageData->SetDimensions(1, 1, 1);
    image.imageData->AllocateScalars(VTK_UNSIGNED_CHAR, 1);
    image.sizeInBytes = size;
    image.windowWidth = window;
    return image;
}

class IImageCacheTest : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    static void reset()
    {
        cache().purgeCache();
        // Set separately because a test may have lowered the limit, which would make the next one
        // refuse or evict images it expects to keep.
        cache().setMaxCacheSize(IImageCache::kDefaultMaxCacheSize);
    }
    static IImageCache& cache() { return IImageCache::instance(); }
    // A hit moves the id to the most recent end, so a check can change which image the next put
    // evicts.
    static bool has(const char* id) { return cache().getImage(QString::fromLatin1(id)).has_value(); }
};

TEST_F(IImageCacheTest, StartsWithTenGibLimitAndHandsOutSharedCopies)
{
    EXPECT_EQ(cache().getMaxCacheSize(), 10737418240LL);
    const IImage a = makeImage(QStringLiteral("a"), 10, 7.0);
    cache().putImage(a);
    const std::optional<IImage> got = cache().getImage(QStringLiteral("a"));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->imageData.Get(), a.imageData.Get()); // no pixel copy
    EXPECT_EQ(got->windowWidth, 7.0);
    EXPECT_EQ(cache().getCacheSize(), 10);

    // A copy taken before purging still shows its image.
    cache().purgeCache();
    EXPECT_EQ(cache().getCacheSize(), 0);
    EXPECT_EQ(cache().getMaxCacheSize(), 10737418240LL);
    EXPECT_FALSE(has("a"));
    // The copy holds its own reference to the pixels, so purging releases the cache's reference
    // without destroying the image.
    ASSERT_TRUE(got->imageData);
    EXPECT_EQ(got->imageData->GetNumberOfPoints(), 1);
}

TEST(IImageRecord, CopiesShareThePixelsAndAMoveEmptiesTheSource)
{
    IImage source = makeImage(QStringLiteral("m"), 10);
    source.photometricInterpretation = QStringLiteral("MONOCHROME2");
    vtkImageData* pixels = source.imageData.Get();
    const IImage copy = source;
    EXPECT_EQ(copy.imageData.Get(), pixels);
    // One reference each for source and copy; the raw pointer adds none.
    EXPECT_EQ(pixels->GetReferenceCount(), 2);

    const IImage moved = std::move(source);
    EXPECT_EQ(moved.imageData.Get(), pixels);
    EXPECT_EQ(moved.imageId, QStringLiteral("m"));
    EXPECT_FALSE(source.imageData); // NOLINT(bugprone-use-after-move): the moved-from state is the point
    EXPECT_TRUE(source.imageId.isEmpty());
    EXPECT_TRUE(source.photometricInterpretation.isEmpty());
    // Still 2, as the move handed over the source's reference. Had it copied instead, the count
    // would be 3.
    EXPECT_EQ(pixels->GetReferenceCount(), 2);
}

TEST_F(IImageCacheTest, IgnoresImagesWithoutIdOrPixels)
{
    // Each refusal is tested alone: this image has pixels but a null id, the next one an id but no
    // pixels.
    cache().putImage(makeImage(QString(), 10));
    IImage noPixels = makeImage(QStringLiteral("n"), 10);
    noPixels.imageData = nullptr;
    cache().putImage(noPixels);
    EXPECT_EQ(cache().getCacheSize(), 0);
    EXPECT_FALSE(has("n"));
    EXPECT_FALSE(cache().getImage(QString()));
}

TEST_F(IImageCacheTest, SizeLimitIsInclusiveAndSkippedForNonPositiveSizes)
{
    cache().setMaxCacheSize(100);
    cache().putImage(makeImage(QStringLiteral("exact"), 100));
    EXPECT_TRUE(has("exact"));
    // Larger than the whole limit, so no amount of eviction could make it fit.
    cache().putImage(makeImage(QStringLiteral("over"), 101));
    EXPECT_FALSE(has("over"));
    EXPECT_TRUE(has("exact")); // a refused image evicts nothing
    cache().putImage(makeImage(QStringLiteral("zero"), 0));
    cache().putImage(makeImage(QStringLiteral("negative"), -5));
    EXPECT_TRUE(has("zero"));
    EXPECT_TRUE(has("negative"));
    // With a declared size of -5 in play, only the sign of the total is pinned down, not its
    // value.
    EXPECT_GE(cache().getCacheSize(), 0);

    EXPECT_TRUE(cache().isCacheable(0));
    EXPECT_TRUE(cache().isCacheable(-5));
    EXPECT_TRUE(cache().isCacheable(100));
    EXPECT_FALSE(cache().isCacheable(101));
}

TEST_F(IImageCacheTest, ReplacingAnImageAdjustsTheSizeAndMakesItMostRecent)
{
    cache().setMaxCacheSize(100);
    cache().putImage(makeImage(QStringLiteral("a"), 30));
    cache().putImage(makeImage(QStringLiteral("b"), 30));
    cache().putImage(makeImage(QStringLiteral("a"), 40, 9.0));
    // 30 + 30, less the old 30 of "a", plus its new 40. Adding without subtracting would give 100.
    EXPECT_EQ(cache().getCacheSize(), 70);
    EXPECT_EQ(cache().getImage(QStringLiteral("a"))->windowWidth, 9.0);

    // Replacing "b" makes it the newest, so "a" is the first to go.
    cache().putImage(makeImage(QStringLiteral("b"), 20));
    EXPECT_EQ(cache().getCacheSize(), 60);
    cache().putImage(makeImage(QStringLiteral("c"), 50)); // 110 > 100: one eviction
    // The order was a, b, c. Dropping "a" takes 40 from 110 and leaves 70, within the limit, so
    // eviction stops and "b" survives.
    EXPECT_FALSE(has("a"));
    EXPECT_TRUE(has("b"));
    EXPECT_TRUE(has("c"));
    EXPECT_EQ(cache().getCacheSize(), 70);
}

TEST_F(IImageCacheTest, EvictsLeastRecentlyUsedFirstAndStopsAtTheLimit)
{
    cache().setMaxCacheSize(100);
    cache().putImage(makeImage(QStringLiteral("A"), 30));
    cache().putImage(makeImage(QStringLiteral("B"), 30));
    cache().putImage(makeImage(QStringLiteral("C"), 30));
    ASSERT_TRUE(has("A"));                   // order now B, C, A
    EXPECT_FALSE(has("missing"));            // a miss changes no order

    cache().putImage(makeImage(QStringLiteral("D"), 20)); // 110: B goes, 80 left
    EXPECT_EQ(cache().getCacheSize(), 80);
    // C, A and D hold 30 + 30 + 20 before this put. Dropping C leaves 110, still too much;
    // dropping A as well leaves 80, so D is spared.
    cache().putImage(makeImage(QStringLiteral("E"), 60)); // 140: C then A go, 80 left
    EXPECT_EQ(cache().getCacheSize(), 80);
    EXPECT_FALSE(cache().getImage(QStringLiteral("B")));
    EXPECT_FALSE(cache().getImage(QStringLiteral("C")));
    EXPECT_FALSE(cache().getImage(QStringLiteral("A")));
    EXPECT_TRUE(has("D"));
    EXPECT_TRUE(has("E"));

    // Equality with the limit is allowed.
    cache().putImage(makeImage(QStringLiteral("F"), 20));
    EXPECT_EQ(cache().getCacheSize(), 100);
    EXPECT_TRUE(has("D"));
}

TEST_F(IImageCacheTest, RemovalsTakeOnlyCachedIds)
{
    cache().putImage(makeImage(QStringLiteral("a"), 10));
    cache().putImage(makeImage(QStringLiteral("b"), 20));
    cache().putImage(makeImage(QStringLiteral("c"), 40));
    // Unknown and null ids in the list are passed over without stopping the rest: 70 less 10 and
    // 40 leaves 20.
    cache().removeImages({QStringLiteral("a"), QStringLiteral("x"), QStringLiteral("c"), QString()});
    EXPECT_EQ(cache().getCacheSize(), 20);
    EXPECT_TRUE(has("b"));
    EXPECT_FALSE(has("a"));
    cache().removeImages({});
    cache().removeImage(QStringLiteral("x"));
    cache().removeImage(QString());
    EXPECT_EQ(cache().getCacheSize(), 20);
    cache().removeImage(QStringLiteral("b"));
    EXPECT_EQ(cache().getCacheSize(), 0);

    // Removed ids left the recency list too: a later eviction is not confused by them.
    cache().setMaxCacheSize(50);
    cache().putImage(makeImage(QStringLiteral("b"), 30));
    cache().putImage(makeImage(QStringLiteral("d"), 30));
    // 30 + 30 exceeds 50, so the older "b" has to go and 30 remains.
    EXPECT_FALSE(has("b"));
    EXPECT_TRUE(has("d"));
    EXPECT_EQ(cache().getCacheSize(), 30);
}

TEST_F(IImageCacheTest, LimitChangesIgnoreNonPositiveValuesAndEvictAtOnce)
{
    cache().putImage(makeImage(QStringLiteral("a"), 40));
    cache().putImage(makeImage(QStringLiteral("b"), 40));
    // Taken literally, a limit of 0 would empty the cache; instead both calls leave the limit and
    // the 80 bytes as they were.
    cache().setMaxCacheSize(0);
    cache().setMaxCacheSize(-1);
    EXPECT_EQ(cache().getMaxCacheSize(), IImageCache::kDefaultMaxCacheSize);
    EXPECT_EQ(cache().getCacheSize(), 80);
    cache().setMaxCacheSize(50);
    EXPECT_EQ(cache().getMaxCacheSize(), 50);
    // Lowering the limit evicts without waiting for the next put: 80 is over 50, so the older "a"
    // goes.
    EXPECT_EQ(cache().getCacheSize(), 40);
    EXPECT_FALSE(has("a"));
    EXPECT_TRUE(has("b"));
}

TEST_F(IImageCacheTest, ConcurrentUseKeepsTheTotalEqualToTheEntries)
{
    // Low enough to force evictions among the workers: 60 ids at 25 bytes each would need 1500.
    cache().setMaxCacheSize(1000);
    QList<QFuture<void>> workers;
    for (int t = 0; t < 6; ++t) {
        workers.append(QtConcurrent::run(QThreadPool::globalInstance(), [t] {
            for (int i = 0; i < 400; ++i) {
                // 7 shares no factor with 60, so a worker visits all 60 ids before repeating one.
                // Workers also collide: worker 0 at i = 9 and worker 3 at i = 0 both use "id3".
                const QString id = QStringLiteral("id%1").arg((i * 7 + t) % 60);
                switch (i % 4) {
                // Sizes run from 10 to 50 and differ from the 25 used below, so replacing an id
                // often changes the total.
                case 0: IImageCache::instance().putImage(makeImage(id, 10 + (i % 5) * 10)); break;
                case 1: (void)IImageCache::instance().getImage(id); break;
                case 2: IImageCache::instance().putImage(makeImage(id, 25)); break;
                // True for i = 3, 43, 83 and so on, ten removals per worker; the other turns of
                // this branch do nothing.
                default: if (i % 40 == 3) IImageCache::instance().removeImage(id); break;
                }
            }
        }));
    }
    // The total and the entries can only be compared once no worker is still writing.
    for (QFuture<void>& worker : workers)
        worker.waitForFinished();

    std::int64_t sum = 0;
    // Covers every id the workers can have written. A hit changes only the order, so reading does
    // not disturb the total being checked.
    for (int i = 0; i < 60; ++i)
        if (const auto image = cache().getImage(QStringLiteral("id%1").arg(i)))
            sum += image->sizeInBytes;
    EXPECT_EQ(cache().getCacheSize(), sum);
    EXPECT_LE(sum, 1000);
}

} // namespace
