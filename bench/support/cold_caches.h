#pragma once

#include "common/utils/pool_tasks.h"
#include "data/dicom/cache/frame_cache.h"
#include "data/dicom/metadata/metadata_manager.h"
#include "data/dicom/wadouri/data_set_cache_manager.h"
#include "render/cache/iimage_cache.h"
#include "render/cache/iimage_volume_cache.h"
#include "render/cache/voxel_buffer.h"

#include <QCoreApplication>
#include <QThreadPool>

#include <malloc.h>

namespace velmora::bench {

// Empties the volume, image, frame, data-set and metadata caches; the files stay in the OS page
// cache.
inline void emptyViewerCaches()
{
    common::utils::waitForPoolSteps();
    QCoreApplication::processEvents();
    render::cache::IImageVolumeCache::instance().purgeCache();
    render::cache::IImageCache::instance().purgeCache();
    data::dicom::cache::Cache::instance().purgeCache();
    data::dicom::wadouri::DataSetCacheManager::instance().purge();
    data::dicom::MetaDataManager::instance().purge();
    QCoreApplication::processEvents();
    render::cache::releaseSpareImageBlocks();
    render::cache::releaseKeptVolumeBlocks();
    malloc_trim(0); // freed blocks back to the system, so the next peak starts low
}

} // namespace velmora::bench
