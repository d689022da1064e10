/*
 * Holds frames and running loads in memory by image id, with a byte total and an eviction order
 * kept in step under one lock. A load is registered first; when it ends, a watcher either turns
 * its entry into a stored frame or drops the entry. Storing a frame or lowering the limit evicts
 * from the front of the order until the total fits.
 */
#include "data/dicom/cache/frame_cache.h"

#include "data/dicom/future_utils.h"

#include <QDateTime>
#include <QFutureWatcher>
#include <QReadLocker>
#include <QWriteLocker>

#include <algorithm>

namespace data::dicom::cache {

Cache& Cache::instance()
{
    static Cache cache;
    return cache;
}

long long Cache::nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

// Reading changes neither lastAccessMs nor lruImageIds, so eviction follows the order of
// registering and storing, not of reads.
std::optional<ImageFrame> Cache::getImage(const QString& imageId) const
{
    if (imageId.isEmpty())
        return std::nullopt;
    QReadLocker locker(&lock);
    const auto it = images.constFind(imageId);
    if (it == images.constEnd() || !it->loaded || !it->image)
        return std::nullopt;
    return it->image;
}

// Null also once the frame is stored, since storeLoadedImage lets the load object go; ask getImage
// for it then.
std::shared_ptr<ImageLoadObject> Cache::getImageLoadObject(const QString& imageId) const
{
    if (imageId.isEmpty())
        return nullptr;
    QReadLocker locker(&lock);
    const auto it = images.constFind(imageId);
    return it == images.constEnd() ? nullptr : it->loadObject;
}

void Cache::putImageLoadObject(const QString& imageId, const std::shared_ptr<ImageLoadObject>& loadObject)
{
    if (imageId.isEmpty() || !loadObject)
        return;
    {
        QWriteLocker locker(&lock);
        auto it = images.find(imageId);
        if (it != images.end()) {
            const bool hasFrame = it->loaded && it->image;
            if (hasFrame || it->loadObject)
                return; // the first registration wins
            it->loadObject = loadObject;
            it->lastAccessMs = nowMs();
        } else {
            // A pending entry counts 0 bytes but already has its place in the eviction order.
            images.insert(imageId, CachedImage{false, imageId, nowMs(), 0, loadObject, std::nullopt});
            lruImageIds.append(imageId);
        }
    }

    // Created after the lock is released: the completion step takes the lock again.
    auto* watcher = new QFutureWatcher<ImageFrame>();
    QObject::connect(watcher, &QFutureWatcherBase::finished, watcher, [watcher, imageId]() {
        try {
            const ImageFrame frame = futures::takeResult(watcher->future());
            Cache::instance().storeLoadedImage(imageId, frame);
        } catch (...) {
            // A failed or cancelled load: the next request starts a new one.
            Cache::instance().removeImageLoadObject(imageId);
        }
        // Deferred, because the watcher is still emitting the signal that runs this handler.
        watcher->deleteLater();
    });
    // Set only after connecting, so that the notice of a future that has already finished is not
    // missed.
    watcher->setFuture(loadObject->future);
}

void Cache::putImageSync(const QString& imageId, const ImageFrame& frame)
{
    if (imageId.isEmpty())
        return;
    storeLoadedImage(imageId, frame);
}

void Cache::storeLoadedImage(const QString& imageId, const ImageFrame& frame)
{
    if (imageId.isEmpty())
        return;
    QWriteLocker locker(&lock);
    auto it = images.find(imageId);
    // releaseFrame marked this id while it was loading: the frame is dropped on arrival. Removing
    // the mark here makes it count once, so a later load is stored as usual.
    if (releasedImageIds.remove(imageId)) {
        if (it != images.end() && !it->loaded) {
            images.erase(it);
            lruImageIds.removeAll(imageId);
        }
        return;
    }
    const long long size = frame.pixelData.size();
    if (it != images.end()) {
        // The old size leaves the total before the new one joins it: with 1000 in all, replacing
        // 300 bytes by 500 gives 700, then 1200. A pending entry takes off 0.
        cacheSize -= it->sizeInBytes;
        it->loaded = true;
        it->image = frame;
        it->sizeInBytes = size;
        it->lastAccessMs = nowMs();
        it->loadObject.reset();
        // Taken out before it is appended, so the id stands in the list once, at the end.
        lruImageIds.removeAll(imageId);
        lruImageIds.append(imageId);
    } else {
        images.insert(imageId, CachedImage{true, imageId, nowMs(), size, nullptr, frame});
        lruImageIds.append(imageId);
    }
    cacheSize += size;
    // The new frame is last in the order and goes last, but a frame larger than the whole limit
    // empties the cache and is evicted too.
    evictIfNecessary();
}

void Cache::removeImageLoadObject(const QString& imageId)
{
    if (imageId.isEmpty())
        return;
    QWriteLocker locker(&lock);
    // A mark left behind would make the next load of this id throw its frame away.
    releasedImageIds.remove(imageId);
    auto it = images.find(imageId);
    if (it == images.end())
        return;
    // A frame stored in the meantime stays; only the load object is let go.
    if (it->loaded) {
        it->loadObject.reset();
        return;
    }
    images.erase(it);
    lruImageIds.removeAll(imageId);
}

std::shared_ptr<VolumeLoadObject> Cache::getVolumeLoadObject(const QString& volumeId) const
{
    if (volumeId.isEmpty())
        return nullptr;
    QReadLocker locker(&lock);
    const auto it = volumes.constFind(volumeId);
    return it == volumes.constEnd() ? nullptr : it->loadObject;
}

void Cache::putVolumeLoadObject(const QString& volumeId, const std::shared_ptr<VolumeLoadObject>& loadObject)
{
    if (volumeId.isEmpty() || !loadObject)
        return;
    QWriteLocker locker(&lock);
    // Replaces any earlier entry, where putImageLoadObject keeps the first. Volumes count nothing
    // towards cacheSize and are not evicted.
    volumes.insert(volumeId, CachedVolume{false, volumeId, nowMs(), 0, loadObject});
}

void Cache::removeImages(const QList<QString>& imageIds)
{
    QWriteLocker locker(&lock);
    // Pending entries are erased at once too, where releaseFrame keeps them until their load ends.
    for (const QString& imageId : imageIds) {
        const auto it = images.find(imageId);
        if (it == images.end())
            continue;
        cacheSize -= it->sizeInBytes;
        images.erase(it);
        lruImageIds.removeAll(imageId);
    }
    if (cacheSize < 0)
        cacheSize = 0;
}

void Cache::releaseFrame(const QString& imageId)
{
    if (imageId.isEmpty())
        return;
    QWriteLocker locker(&lock);
    const auto it = images.find(imageId);
    if (it == images.end())
        return;
    if (it->loaded) {
        cacheSize = std::max(0LL, cacheSize - it->sizeInBytes);
        images.erase(it);
        lruImageIds.removeAll(imageId);
    } else if (it->loadObject) {
        // The entry stays while the load runs, so getImageLoadObject still finds it;
        // storeLoadedImage acts on the mark.
        releasedImageIds.insert(imageId);
    }
}

void Cache::purgeCache()
{
    QWriteLocker locker(&lock);
    releasedImageIds.clear();
    images.clear();
    lruImageIds.clear();
    volumes.clear();
    cacheSize = 0;
}

long long Cache::getCacheSize() const
{
    QReadLocker locker(&lock);
    return cacheSize;
}

long long Cache::getMaxCacheSize() const
{
    QReadLocker locker(&lock);
    return maxCacheSize;
}

bool Cache::isCacheable(long long bytes) const
{
    // A size of zero or less passes without a look at the limit.
    if (bytes <= 0)
        return true;
    QReadLocker locker(&lock);
    return bytes <= maxCacheSize;
}

void Cache::setMaxCacheSize(long long bytes)
{
    // Zero or a negative limit is ignored and the current one stays.
    if (bytes <= 0)
        return;
    QWriteLocker locker(&lock);
    maxCacheSize = bytes;
    evictIfNecessary();
}

// Takes no lock itself: the caller must hold it for writing.
void Cache::evictIfNecessary()
{
    if (cacheSize > maxCacheSize) {
        // With a limit of 100 and frames of 40, 50 and 30 in order, the total of 120 drops to 80
        // after the first and the loop stops. Pending entries met on the way go too, though they
        // free nothing.
        while (!lruImageIds.isEmpty()) {
            const QString oldest = lruImageIds.takeFirst();
            if (auto it = images.find(oldest); it != images.end()) {
                cacheSize -= it->sizeInBytes;
                images.erase(it);
            }
            if (cacheSize <= maxCacheSize)
                break;
        }
    }
    if (cacheSize < 0)
        cacheSize = 0;
}

} // namespace data::dicom::cache
