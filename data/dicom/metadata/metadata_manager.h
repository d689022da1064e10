#pragma once

#include <QHash>
#include <QReadWriteLock>
#include <QString>

#include <gdcmDataSet.h>

#include <memory>

namespace data::dicom {

// Process-wide store from image id to the data set that describes the image.
// Data sets are shared and immutable; the store never reads files and never
// evicts on its own.
class MetaDataManager {
public:
    static MetaDataManager& instance();

    // Null when the id is empty or not registered.
    std::shared_ptr<const gdcm::DataSet> get(const QString& imageId) const;
    // Stores (or replaces) the data set of the id; an empty id or null pointer is ignored.
    void add(const QString& imageId, std::shared_ptr<const gdcm::DataSet> dataSet);
    // Stores a copy of the data set.
    void add(const QString& imageId, const gdcm::DataSet& dataSet);
    // Removes exactly this id; other frame ids of the same file stay.
    void remove(const QString& imageId);
    void purge();

    MetaDataManager(const MetaDataManager&) = delete;
    MetaDataManager& operator=(const MetaDataManager&) = delete;

private:
    MetaDataManager() = default;

    mutable QReadWriteLock lock;
    QHash<QString, std::shared_ptr<const gdcm::DataSet>> dataSets;
};

} // namespace data::dicom
