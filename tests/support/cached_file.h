#pragma once

// A file read through the data-set cache as a frame load reads it.

#include "data/dicom/image_id.h"
#include "data/dicom/wadouri/data_set_cache_manager.h"

#include <QString>

#include <exception>
#include <memory>

namespace velmora::test {

// The file's data set and decoded pixels, loaded and released again; null, with the reason in
// *error, when the cache cannot read the file.
inline std::shared_ptr<const data::dicom::wadouri::LoadedDataSet> readThroughDataSetCache(const QString& path,
                                                                                          QString* error)
{
    namespace wadouri = data::dicom::wadouri;
    const QString url = wadouri::parseImageId(wadouri::buildFileImageId(path, 1)).url;
    try {
        std::shared_ptr<const wadouri::LoadedDataSet> loaded = wadouri::DataSetCacheManager::instance().load(url);
        wadouri::DataSetCacheManager::instance().unload(url);
        if (!loaded)
            *error = QStringLiteral("no data set");
        return loaded;
    } catch (const std::exception& e) {
        *error = QString::fromUtf8(e.what());
        return nullptr;
    }
}

} // namespace velmora::test
