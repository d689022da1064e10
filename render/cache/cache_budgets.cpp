#include "render/cache/cache_budgets.h"

#include "data/dicom/cache/frame_cache.h"
#include "data/dicom/wadouri/data_set_cache_manager.h"
#include "render/cache/iimage_cache.h"
#include "render/cache/iimage_volume_cache.h"

#include <QFile>

#include <algorithm>

#include <unistd.h>

namespace render::cache {

namespace {

constexpr std::int64_t kCeilingBytes = 10737418240LL; // 10 GiB, each cache's own default

// The cgroup v2 limit of this process ("max" or unreadable: none).
std::int64_t controlGroupLimitBytes()
{
    QFile file(QStringLiteral("/sys/fs/cgroup/memory.max"));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    bool ok = false;
    const std::int64_t limit = file.readAll().trimmed().toLongLong(&ok);
    return ok && limit > 0 ? limit : 0;
}

} // namespace

std::int64_t physicalMemoryBytes()
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGE_SIZE);
    std::int64_t bytes = pages > 0 && pageSize > 0 ? std::int64_t(pages) * pageSize : 0;
    if (const std::int64_t limit = controlGroupLimitBytes(); limit > 0)
        bytes = bytes > 0 ? std::min(bytes, limit) : limit;
    return bytes;
}

CacheBudgets cacheBudgetsForMemory(std::int64_t physicalBytes)
{
    if (physicalBytes <= 0) {
        return {data::dicom::cache::Cache::kDefaultMaxCacheSize,
                data::dicom::wadouri::DataSetCacheManager::kDefaultMaxBytes, IImageCache::kDefaultMaxCacheSize,
                IImageVolumeCache::kDefaultMaxCacheSize};
    }
    CacheBudgets budgets;
    budgets.imageBytes = std::min(kCeilingBytes, physicalBytes / 4);
    budgets.volumeBytes = std::min(kCeilingBytes, physicalBytes / 8);
    budgets.frameBytes = std::min(kCeilingBytes, physicalBytes / 16);
    budgets.dataSetBytes =
        std::min<std::int64_t>(data::dicom::wadouri::DataSetCacheManager::kDefaultMaxBytes, physicalBytes / 16);
    return budgets;
}

void applyCacheBudgets(const CacheBudgets& budgets)
{
    if (budgets.frameBytes > 0)
        data::dicom::cache::Cache::instance().setMaxCacheSize(budgets.frameBytes);
    if (budgets.dataSetBytes > 0)
        data::dicom::wadouri::DataSetCacheManager::instance().setMaxCacheSize(budgets.dataSetBytes);
    if (budgets.imageBytes > 0)
        IImageCache::instance().setMaxCacheSize(budgets.imageBytes);
    if (budgets.volumeBytes > 0)
        IImageVolumeCache::instance().setMaxCacheSize(budgets.volumeBytes);
}

CacheBudgets currentCacheBudgets()
{
    return {data::dicom::cache::Cache::instance().getMaxCacheSize(),
            data::dicom::wadouri::DataSetCacheManager::instance().maxCacheSize(),
            IImageCache::instance().getMaxCacheSize(), IImageVolumeCache::instance().getMaxCacheSize()};
}

} // namespace render::cache
