#include "render/cache/cache_budgets.h"

#include "data/dicom/cache/frame_cache.h"
#include "data/dicom/wadouri/data_set_cache_manager.h"
#include "render/cache/iimage_cache.h"
#include "render/cache/iimage_volume_cache.h"

#include <gtest/gtest.h>

#include <unistd.h>

using render::cache::CacheBudgets;

namespace {

constexpr std::int64_t kMiB = 1024LL * 1024;
constexpr std::int64_t kGiB = 1024LL * kMiB;

} // namespace

TEST(CacheBudgets, FollowThePhysicalMemoryUnderEachCachesOwnCeiling)
{
    const struct {
        std::int64_t memory;
        CacheBudgets expected; // frames, data sets, images, volumes
    } cases[] = {
        {1 * kGiB, {64 * kMiB, 64 * kMiB, 256 * kMiB, 128 * kMiB}},
        {8 * kGiB, {512 * kMiB, 512 * kMiB, 2 * kGiB, 1 * kGiB}},
        {16 * kGiB, {1 * kGiB, 512 * kMiB, 4 * kGiB, 2 * kGiB}},
        {64 * kGiB, {4 * kGiB, 512 * kMiB, 10 * kGiB, 8 * kGiB}},
        {256 * kGiB, {10 * kGiB, 512 * kMiB, 10 * kGiB, 10 * kGiB}},
        // Unknown memory: the caches' own defaults.
        {0, {10 * kGiB, 512 * kMiB, 10 * kGiB, 10 * kGiB}},
    };
    for (const auto& c : cases) {
        const CacheBudgets budgets = render::cache::cacheBudgetsForMemory(c.memory);
        EXPECT_EQ(budgets, c.expected) << c.memory;
        if (c.memory > 0) {
            EXPECT_LE(budgets.imageBytes, c.memory / 4);
            EXPECT_LE(budgets.totalBytes(), c.memory / 2) << c.memory;
        }
    }
}

TEST(CacheBudgets, PhysicalMemoryIsWhatTheSystemReports)
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const std::int64_t memory = render::cache::physicalMemoryBytes();
    EXPECT_GT(memory, 0);
    EXPECT_LE(memory, std::int64_t(pages) * sysconf(_SC_PAGE_SIZE));
}

TEST(CacheBudgets, ApplyingSetsEveryCachesLimitAndKeepsWhatIsNotGiven)
{
    const CacheBudgets before = render::cache::currentCacheBudgets();
    render::cache::applyCacheBudgets({3 * kMiB, 5 * kMiB, 7 * kMiB, 11 * kMiB});
    EXPECT_EQ(data::dicom::cache::Cache::instance().getMaxCacheSize(), 3 * kMiB);
    EXPECT_EQ(data::dicom::wadouri::DataSetCacheManager::instance().maxCacheSize(), 5 * kMiB);
    EXPECT_EQ(render::cache::IImageCache::instance().getMaxCacheSize(), 7 * kMiB);
    EXPECT_EQ(render::cache::IImageVolumeCache::instance().getMaxCacheSize(), 11 * kMiB);
    render::cache::applyCacheBudgets({0, -1, 13 * kMiB, 0});
    EXPECT_EQ(render::cache::currentCacheBudgets(), (CacheBudgets{3 * kMiB, 5 * kMiB, 13 * kMiB, 11 * kMiB}));
    render::cache::applyCacheBudgets(before);
    EXPECT_EQ(render::cache::currentCacheBudgets(), before);
}
