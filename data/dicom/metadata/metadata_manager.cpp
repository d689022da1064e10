/*
 * Maps image ids to shared, read-only data sets behind a read-write lock. Every path that replaces
 * or drops an entry moves the old pointer out while it holds the write lock, lets that lock go,
 * and then passes the pointer to releaseUnderReadMutex. The table lock and GDCM's read mutex are
 * therefore never held together in this code, and lookups don't wait while a large data set is
 * destroyed.
 */
#include "data/dicom/metadata/metadata_manager.h"

#include "data/dicom/tag_read.h"

#include <QMutexLocker>
#include <QReadLocker>
#include <QWriteLocker>

namespace data::dicom {

namespace {

// A data set copy shares its values with the original through GDCM's
// non-atomic reference counts, so copies and releases go under the same mutex
// as every data-set read. Taken only after the table lock is released.
template <typename T>
void releaseUnderReadMutex(T& held)
{
    QMutexLocker locker(&tagRead::gdcmDataSetReadMutex());
    // Locals die in reverse order, so dropped lets go of its data sets while locker still holds
    // the mutex. Swapping these two lines would release them unprotected.
    T dropped = std::move(held);
    (void)dropped;
}

} // namespace

MetaDataManager& MetaDataManager::instance()
{
    static MetaDataManager manager;
    return manager;
}

std::shared_ptr<const gdcm::DataSet> MetaDataManager::get(const QString& imageId) const
{
    if (imageId.isEmpty())
        return nullptr;
    QReadLocker locker(&lock);
    // An unknown id gives a null pointer; a found one stays alive for the caller even after remove
    // or purge.
    return dataSets.value(imageId);
}

void MetaDataManager::add(const QString& imageId, std::shared_ptr<const gdcm::DataSet> dataSet)
{
    if (imageId.isEmpty() || !dataSet)
        return;
    std::shared_ptr<const gdcm::DataSet> previous;
    {
        QWriteLocker locker(&lock);
        auto it = dataSets.find(imageId);
        if (it != dataSets.end()) {
            previous = std::move(it.value());
            it.value() = std::move(dataSet);
        } else {
            dataSets.insert(imageId, std::move(dataSet));
        }
    }
    releaseUnderReadMutex(previous);
}

void MetaDataManager::add(const QString& imageId, const gdcm::DataSet& dataSet)
{
    if (imageId.isEmpty())
        return;
    std::shared_ptr<const gdcm::DataSet> copy;
    {
        QMutexLocker locker(&tagRead::gdcmDataSetReadMutex());
        copy = std::make_shared<const gdcm::DataSet>(dataSet);
    }
    // The copy's mutex scope has ended by now, because this overload takes the same mutex again
    // for a replaced entry.
    add(imageId, std::move(copy));
}

void MetaDataManager::remove(const QString& imageId)
{
    if (imageId.isEmpty())
        return;
    std::shared_ptr<const gdcm::DataSet> removed;
    {
        QWriteLocker locker(&lock);
        if (dataSets.isEmpty())
            return;
        auto it = dataSets.find(imageId);
        if (it == dataSets.end())
            return;
        removed = std::move(it.value());
        dataSets.erase(it);
    }
    releaseUnderReadMutex(removed);
}

void MetaDataManager::purge()
{
    QHash<QString, std::shared_ptr<const gdcm::DataSet>> dropped;
    {
        QWriteLocker locker(&lock);
        dropped.swap(dataSets);
    }
    releaseUnderReadMutex(dropped);
}

} // namespace data::dicom
