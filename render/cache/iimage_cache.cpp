/*
 * Keeps decoded images in memory under their ids, within a byte limit, and drops the least
 * recently used first. The map of images, the id list ordered oldest to newest and the running
 * byte total describe the same set, so they change together under the write lock. Lookups and
 * stores move an id to the newest end; a store or a new limit then evicts from the oldest end.
 */
#include "render/cache/iimage_cache.h"

#include "render/cache/voxel_buffer.h"

#include <vtkDataArray.h>
#include <vtkImageData.h>
#include <vtkPointData.h>

#include <QReadLocker>
#include <QWriteLocker>

namespace render::cache {

IImageCache& IImageCache::instance()
{
    static IImageCache cache;
    return cache;
}

// Takes no lock itself: callers already hold the write lock.
void IImageCache::touchImage(const QString& imageId)
{
    lruImageIds.removeAll(imageId);
    lruImageIds.append(imageId);
}

void IImageCache::evictIfNecessary()
{
    // With a limit of 100 and images of 60 and 30, adding one of 40 makes 130; the oldest (60)
    // goes, and the loop stops at 70.
    while (cacheSize > maxCacheSize && !lruImageIds.isEmpty()) {
        const QString oldest = lruImageIds.takeFirst();
        const auto it = images.constFind(oldest);
        if (it == images.constEnd())
            continue;
        cacheSize -= it->sizeInBytes;
        images.erase(it);
    }
    if (cacheSize < 0)
        cacheSize = 0;
}

std::optional<IImage> IImageCache::getImage(const QString& imageId)
{
    if (imageId.isEmpty())
        return std::nullopt;
    // A hit changes the recency order, so even a lookup writes.
    QWriteLocker locker(&lock);
    const auto it = images.constFind(imageId);
    if (it == images.constEnd())
        return std::nullopt;
    // The copy holds its own reference to the pixels, so they outlive an eviction that follows the
    // unlock.
    IImage copy = *it;
    touchImage(imageId);
    return copy;
}

bool IImageCache::containsImage(const QString& imageId) const
{
    if (imageId.isEmpty())
        return false;
    QReadLocker locker(&lock);
    return images.contains(imageId);
}

void IImageCache::putImage(const IImage& image)
{
    if (image.imageId.isEmpty() || !image.imageData)
        return;
    if (image.sizeInBytes > 0) {
        QReadLocker locker(&lock);
        // An image above the limit would push out every other entry and then itself. An entry
        // already stored under this id stays.
        if (image.sizeInBytes > maxCacheSize)
            return;
    }
    QWriteLocker locker(&lock);
    const auto it = images.find(image.imageId);
    if (it != images.end()) {
        // The old size must come off before the assignment overwrites it.
        cacheSize -= it->sizeInBytes;
        *it = image;
        cacheSize += image.sizeInBytes;
        touchImage(image.imageId);
    } else {
        images.insert(image.imageId, image);
        lruImageIds.append(image.imageId);
        cacheSize += image.sizeInBytes;
    }
    evictIfNecessary();
}

void IImageCache::removeImage(const QString& imageId)
{
    if (imageId.isEmpty())
        return;
    QWriteLocker locker(&lock);
    const auto it = images.constFind(imageId);
    if (it == images.constEnd())
        return;
    cacheSize -= it->sizeInBytes;
    images.erase(it);
    lruImageIds.removeAll(imageId);
    if (cacheSize < 0)
        cacheSize = 0;
}

void IImageCache::removeImages(const QList<QString>& imageIds)
{
    if (imageIds.isEmpty())
        return;
    QWriteLocker locker(&lock);
    for (const QString& imageId : imageIds) {
        const auto it = images.constFind(imageId);
        if (it == images.constEnd())
            continue;
        cacheSize -= it->sizeInBytes;
        images.erase(it);
        lruImageIds.removeAll(imageId);
    }
    if (cacheSize < 0)
        cacheSize = 0;
}

int IImageCache::removeImagesHeldAloneIn(const QList<QString>& imageIds, const VoxelBuffer* block)
{
    QList<IImage> leaving; // let go outside the lock
    {
        QWriteLocker locker(&lock);
        for (const QString& imageId : imageIds) {
            const auto it = images.constFind(imageId);
            // A count of 1 means only the cache entry holds the image. The write lock stops
            // getImage from handing out another copy between this test and the erase.
            if (it == images.constEnd() || !it->imageData || it->imageData->GetReferenceCount() != 1)
                continue;
            vtkDataArray* scalars = it->imageData->GetPointData()->GetScalars();
            // Scalars referenced elsewhere could still be reading the block, so such an image
            // stays.
            if (!scalars || scalars->GetReferenceCount() != 1 || voxelBufferOf(scalars).get() != block)
                continue;
            cacheSize -= it->sizeInBytes;
            leaving.append(*it);
            images.erase(it);
            lruImageIds.removeAll(imageId);
        }
        if (cacheSize < 0)
            cacheSize = 0;
    }
    return int(leaving.size());
}

void IImageCache::purgeCache()
{
    QWriteLocker locker(&lock);
    images.clear();
    lruImageIds.clear();
    cacheSize = 0;
}

std::int64_t IImageCache::getCacheSize() const
{
    QReadLocker locker(&lock);
    return cacheSize;
}

std::int64_t IImageCache::getMaxCacheSize() const
{
    QReadLocker locker(&lock);
    return maxCacheSize;
}

bool IImageCache::isCacheable(std::int64_t sizeInBytes) const
{
    // Matches putImage, which skips the limit test for these sizes.
    if (sizeInBytes <= 0)
        return true;
    QReadLocker locker(&lock);
    return sizeInBytes <= maxCacheSize;
}

void IImageCache::setMaxCacheSize(std::int64_t sizeInBytes)
{
    if (sizeInBytes <= 0)
        return;
    QWriteLocker locker(&lock);
    maxCacheSize = sizeInBytes;
    // A lowered limit takes effect at once, not at the next store.
    evictIfNecessary();
}

} // namespace render::cache
