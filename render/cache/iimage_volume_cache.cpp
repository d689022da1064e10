#include "render/cache/iimage_volume_cache.h"

#include <QReadLocker>
#include <QWriteLocker>

#include <atomic>

namespace render::cache {

QString volumeOrientationName(VolumeOrientation orientation)
{
    switch (orientation) {
    case VolumeOrientation::Axial:
        return QStringLiteral("Axial");
    case VolumeOrientation::Coronal:
        return QStringLiteral("Coronal");
    case VolumeOrientation::Sagittal:
        return QStringLiteral("Sagittal");
    }
    return QStringLiteral("Unknown");
}

IImageVolumeCache& IImageVolumeCache::instance()
{
    static IImageVolumeCache cache;
    return cache;
}

std::int64_t IImageVolumeCache::getMaxCacheSize() const
{
    QReadLocker locker(&lock);
    return maxCacheSize;
}

std::int64_t IImageVolumeCache::getCacheSize() const
{
    QReadLocker locker(&lock);
    return cacheSize;
}

bool IImageVolumeCache::isCacheable(std::int64_t sizeInBytes) const
{
    if (sizeInBytes <= 0)
        return true;
    QReadLocker locker(&lock);
    return sizeInBytes <= maxCacheSize;
}

std::optional<IImageVolume> IImageVolumeCache::getVolume(const QString& volumeId)
{
    if (volumeId.isEmpty())
        return std::nullopt;
    // Write lock: a hit reorders the LRU list.
    QWriteLocker locker(&lock);
    const auto it = volumes.constFind(volumeId);
    if (it == volumes.constEnd())
        return std::nullopt;
    IImageVolume copy = it.value();
    touchVolume(volumeId);
    return copy;
}

void IImageVolumeCache::putVolume(const IImageVolume& volume)
{
    if (volume.volumeId.isEmpty() || !volume.imageData)
        return;
    if (volume.sizeInBytes > 0 && !isCacheable(volume.sizeInBytes))
        return; // too large: not stored, nothing evicted
    QWriteLocker locker(&lock);
    storeVolume(volume);
}

void IImageVolumeCache::storeVolume(const IImageVolume& volume)
{
    const auto it = volumes.find(volume.volumeId);
    if (it != volumes.end()) {
        cacheSize -= it->sizeInBytes;
        *it = volume;
        cacheSize += volume.sizeInBytes;
        touchVolume(volume.volumeId);
    } else {
        volumes.insert(volume.volumeId, volume);
        lruVolumeIds.append(volume.volumeId);
        cacheSize += volume.sizeInBytes;
    }
    evictIfNecessary();
}

void IImageVolumeCache::removeVolumeLocked(const QString& volumeId)
{
    const auto it = volumes.find(volumeId);
    if (it != volumes.end()) {
        cacheSize -= it->sizeInBytes;
        volumes.erase(it);
    }
    lruVolumeIds.removeAll(volumeId);
    volumeLoadObjects.remove(volumeId);
}

void IImageVolumeCache::removeVolume(const QString& volumeId)
{
    if (volumeId.isEmpty())
        return;
    QWriteLocker locker(&lock);
    removeVolumeLocked(volumeId);
    if (cacheSize < 0)
        cacheSize = 0;
}

void IImageVolumeCache::removeVolumes(const QList<QString>& volumeIds)
{
    if (volumeIds.isEmpty())
        return;
    QWriteLocker locker(&lock);
    for (const QString& volumeId : volumeIds)
        removeVolumeLocked(volumeId);
    if (cacheSize < 0)
        cacheSize = 0;
}

void IImageVolumeCache::purgeCache()
{
    QWriteLocker locker(&lock);
    volumes.clear();
    volumeLoadObjects.clear();
    lruVolumeIds.clear();
    cacheSize = 0;
}

void IImageVolumeCache::setMaxCacheSize(std::int64_t sizeInBytes)
{
    if (sizeInBytes <= 0)
        return;
    QWriteLocker locker(&lock);
    maxCacheSize = sizeInBytes;
    evictIfNecessary();
}

void IImageVolumeCache::evictIfNecessary()
{
    while (maxCacheSize < cacheSize && !lruVolumeIds.isEmpty()) {
        const QString oldest = lruVolumeIds.takeFirst();
        const auto it = volumes.find(oldest);
        if (it != volumes.end()) {
            cacheSize -= it->sizeInBytes;
            volumes.erase(it);
        }
    }
    if (cacheSize < 0)
        cacheSize = 0;
}

void IImageVolumeCache::touchVolume(const QString& volumeId)
{
    lruVolumeIds.removeAll(volumeId);
    lruVolumeIds.append(volumeId);
}

std::optional<QFuture<IImageVolume>> IImageVolumeCache::getVolumeLoadObject(const QString& volumeId) const
{
    if (volumeId.isEmpty())
        return std::nullopt;
    QReadLocker locker(&lock);
    const auto it = volumeLoadObjects.constFind(volumeId);
    if (it == volumeLoadObjects.constEnd())
        return std::nullopt;
    return it->future;
}

void IImageVolumeCache::putVolumeLoadObject(const QString& volumeId, const QFuture<IImageVolume>& future)
{
    putVolumeLoadObject(volumeId, future, 0);
}

void IImageVolumeCache::putVolumeLoadObject(const QString& volumeId, const QFuture<IImageVolume>& future,
                                            std::uint64_t token)
{
    if (volumeId.isEmpty())
        return;
    QWriteLocker locker(&lock);
    volumeLoadObjects.insert(volumeId, VolumeBuild{future, token});
}

void IImageVolumeCache::removeVolumeLoadObject(const QString& volumeId)
{
    if (volumeId.isEmpty())
        return;
    QWriteLocker locker(&lock);
    volumeLoadObjects.remove(volumeId);
}

void IImageVolumeCache::removeVolumeLoadObject(const QString& volumeId, std::uint64_t token)
{
    if (volumeId.isEmpty())
        return;
    QWriteLocker locker(&lock);
    const auto it = volumeLoadObjects.find(volumeId);
    if (it != volumeLoadObjects.end() && it->token == token)
        volumeLoadObjects.erase(it);
}

bool IImageVolumeCache::finishVolumeBuild(const IImageVolume& volume, std::uint64_t token)
{
    if (volume.volumeId.isEmpty())
        return false;
    QWriteLocker locker(&lock);
    const auto it = volumeLoadObjects.find(volume.volumeId);
    if (it == volumeLoadObjects.end() || it->token != token)
        return false; // invalidated while building: the volume may be stale
    volumeLoadObjects.erase(it);
    if (!volume.imageData || (volume.sizeInBytes > 0 && volume.sizeInBytes > maxCacheSize))
        return false;
    storeVolume(volume);
    return true;
}

std::uint64_t IImageVolumeCache::nextBuildToken()
{
    static std::atomic<std::uint64_t> counter{0};
    return ++counter;
}

} // namespace render::cache
