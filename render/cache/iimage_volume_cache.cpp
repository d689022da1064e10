/*
 * Keeps built volumes in a hash by id, with a separate list giving their recency and a running
 * byte total, all guarded by one read-write lock. Paths that take volumes out collect them in a
 * local list, bring the total up to date, and then pass the list to letVolumesGo, which announces
 * the free room before dropping the references. A build registers its future under a token and
 * later offers its volume through finishVolumeBuild, which stores it if that entry still stands.
 * Two callbacks set up in the constructor let voxel block code reclaim idle volumes by mapped
 * size.
 */
#include "render/cache/iimage_volume_cache.h"

#include "render/cache/iimage_cache.h"
#include "render/cache/voxel_buffer.h"

#include <QReadLocker>
#include <QWriteLocker>

#include <vtkDataArray.h>
#include <vtkImageData.h>
#include <vtkPointData.h>

#include <atomic>
#include <memory>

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
    // A value cast from outside the enumerators, such as 3, matches no case and arrives here.
    return QStringLiteral("Unknown");
}

// The first call constructs the cache and thereby installs its release callbacks; C++ makes that
// initialisation happen once even when threads race for it.
IImageVolumeCache& IImageVolumeCache::instance()
{
    static IImageVolumeCache cache;
    return cache;
}

// Nothing is cached yet, so the whole limit is announced as room. The callbacks capture this,
// which relies on the object being the static one in instance().
IImageVolumeCache::IImageVolumeCache()
{
    setVolumeBlockRoom(maxCacheSize);
    setIdleVolumeRelease([this](std::int64_t atLeast, std::int64_t atMost) { return letGoOfIdleVolume(atLeast, atMost); });
    setIdleSeriesRelease([this](std::int64_t atLeast, std::int64_t atMost) { return giveUpIdleSeries(atLeast, atMost); });
}

namespace {

// Whether the cache's copy is the only holder of the volume's voxels: the image and its scalars
// referenced once, and the block viewed by the volume's scalars alone (slice images decoded into
// it view it too). Under the cache's write lock nobody can take a new copy from the cache, so a
// count seen as one stays one.
bool heldByCacheAlone(const IImageVolume& volume, std::int64_t atLeast, std::int64_t atMost)
{
    if (!volume.imageData || volume.imageData->GetReferenceCount() != 1)
        return false;
    vtkDataArray* scalars = volume.imageData->GetPointData() ? volume.imageData->GetPointData()->GetScalars() : nullptr;
    if (!scalars || scalars->GetReferenceCount() != 1)
        return false;
    // The count is taken while this local pointer exists, so an otherwise unshared block reads 2;
    // one more holder makes it 3 and the volume stays.
    const std::shared_ptr<VoxelBuffer> block = voxelBufferOf(scalars);
    // The view registry's reference and this one.
    return block && block.use_count() == 2 && block->isVolumeBlock() && block->mappedSize() >= atLeast
           && block->mappedSize() <= atMost;
}

} // namespace

// Walks from the least recently used end and stops at the first volume that fits. The write lock
// spans both the check and the removal, so getVolume cannot hand out a copy in between.
bool IImageVolumeCache::letGoOfIdleVolume(std::int64_t atLeast, std::int64_t atMost)
{
    QWriteLocker locker(&lock);
    QString idle;
    for (const QString& volumeId : std::as_const(lruVolumeIds)) {
        const auto it = volumes.constFind(volumeId);
        if (it != volumes.constEnd() && !volumesInUse.contains(volumeId) && heldByCacheAlone(*it, atLeast, atMost)) {
            // The id is copied, not referenced, because removeVolumeLocked deletes it from the
            // list being walked.
            idle = volumeId;
            break;
        }
    }
    if (idle.isEmpty())
        return false;
    QList<IImageVolume> leaving;
    if (std::optional<IImageVolume> removed = removeVolumeLocked(idle))
        leaving.append(std::move(*removed));
    if (cacheSize < 0)
        cacheSize = 0;
    letVolumesGo(leaving);
    return true;
}

// Works in two stages: the volume leaves under this cache's lock, then its slices leave the image
// cache after that lock is released. The local pointer keeps the block alive throughout.
std::shared_ptr<VoxelBuffer> IImageVolumeCache::giveUpIdleSeries(std::int64_t atLeast, std::int64_t atMost)
{
    std::shared_ptr<VoxelBuffer> block;
    QList<QString> sliceIds;
    {
        QWriteLocker locker(&lock);
        QString idle;
        for (const QString& volumeId : std::as_const(lruVolumeIds)) {
            const auto it = volumes.constFind(volumeId);
            if (it == volumes.constEnd() || volumesInUse.contains(volumeId) || !it->imageData
                || it->imageData->GetReferenceCount() != 1)
                continue;
            vtkDataArray* scalars = it->imageData->GetPointData() ? it->imageData->GetPointData()->GetScalars() : nullptr;
            if (!scalars || scalars->GetReferenceCount() != 1)
                continue;
            // Unlike heldByCacheAlone, this does not test the block's use count: slice images may
            // still view the block, and they are dealt with once the volume has gone.
            std::shared_ptr<VoxelBuffer> candidate = voxelBufferOf(scalars);
            if (candidate && candidate->isVolumeBlock() && candidate->holdsSlicesOfASeries()
                && candidate->mappedSize() >= atLeast && candidate->mappedSize() <= atMost) {
                idle = volumeId;
                block = std::move(candidate);
                break;
            }
        }
        if (idle.isEmpty())
            return nullptr;
        // Its pages stay as its views go, for the volume being built.
        block->keepPagesForAnotherBlock();
        QList<IImageVolume> leaving;
        if (std::optional<IImageVolume> removed = removeVolumeLocked(idle)) {
            // The slice ids must be taken before the volume is moved into the leaving list, since
            // the move empties them.
            sliceIds = removed->imageIds;
            leaving.append(std::move(*removed));
        }
        if (cacheSize < 0)
            cacheSize = 0;
        letVolumesGo(leaving);
    }
    IImageCache::instance().removeImagesHeldAloneIn(sliceIds, block.get());
    return block;
}

// Replaces the whole set instead of adding to it, so a caller passes every id that is to stay
// protected.
void IImageVolumeCache::setVolumesInUse(QSet<QString> volumeIds)
{
    QWriteLocker locker(&lock);
    volumesInUse = std::move(volumeIds);
}

// Callers must already have lowered cacheSize: with a limit of 10 GiB and 6 GiB still cached, the
// room announced is 4 GiB. Clearing the list then drops the cache's last references.
void IImageVolumeCache::letVolumesGo(QList<IImageVolume>& leaving)
{
    setVolumeBlockRoom(maxCacheSize - cacheSize);
    leaving.clear();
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
    // Copying raises the image data's reference count, so while the caller keeps the copy, both
    // idle searches pass this volume over.
    IImageVolume copy = it.value();
    touchVolume(volumeId);
    return copy;
}

void IImageVolumeCache::putVolume(const IImageVolume& volume)
{
    if (volume.volumeId.isEmpty() || !volume.imageData)
        return;
    // isCacheable takes the read lock itself, so it has to run before the write lock below; the
    // lock is not recursive.
    if (volume.sizeInBytes > 0 && !isCacheable(volume.sizeInBytes))
        return; // too large: not stored, nothing evicted
    QWriteLocker locker(&lock);
    QList<IImageVolume> leaving = storeVolume(volume);
    letVolumesGo(leaving);
}

QList<IImageVolume> IImageVolumeCache::storeVolume(const IImageVolume& volume)
{
    QList<IImageVolume> leaving;
    const auto it = volumes.find(volume.volumeId);
    if (it != volumes.end()) {
        cacheSize -= it->sizeInBytes;
        // The old volume is saved before being overwritten; otherwise the assignment could release
        // its voxels before letVolumesGo has announced the room.
        leaving.append(*it);
        *it = volume;
        cacheSize += volume.sizeInBytes;
        touchVolume(volume.volumeId);
    } else {
        volumes.insert(volume.volumeId, volume);
        lruVolumeIds.append(volume.volumeId);
        cacheSize += volume.sizeInBytes;
    }
    leaving.append(evictIfNecessary());
    return leaving;
}

// Also drops the id's build entry, even when no volume is stored, which makes a running build's
// finishVolumeBuild return false. Callers clamp cacheSize and let the returned volume go.
std::optional<IImageVolume> IImageVolumeCache::removeVolumeLocked(const QString& volumeId)
{
    std::optional<IImageVolume> removed;
    const auto it = volumes.find(volumeId);
    if (it != volumes.end()) {
        cacheSize -= it->sizeInBytes;
        removed = std::move(*it);
        volumes.erase(it);
    }
    lruVolumeIds.removeAll(volumeId);
    volumeLoadObjects.remove(volumeId);
    return removed;
}

void IImageVolumeCache::removeVolume(const QString& volumeId)
{
    if (volumeId.isEmpty())
        return;
    QWriteLocker locker(&lock);
    QList<IImageVolume> leaving;
    if (std::optional<IImageVolume> removed = removeVolumeLocked(volumeId))
        leaving.append(std::move(*removed));
    if (cacheSize < 0)
        cacheSize = 0;
    letVolumesGo(leaving);
}

void IImageVolumeCache::removeVolumes(const QList<QString>& volumeIds)
{
    if (volumeIds.isEmpty())
        return;
    QWriteLocker locker(&lock);
    QList<IImageVolume> leaving;
    // A repeated or unknown id yields nothing the second time, so no size is subtracted twice.
    for (const QString& volumeId : volumeIds) {
        if (std::optional<IImageVolume> removed = removeVolumeLocked(volumeId))
            leaving.append(std::move(*removed));
    }
    if (cacheSize < 0)
        cacheSize = 0;
    letVolumesGo(leaving);
}

void IImageVolumeCache::purgeCache()
{
    QWriteLocker locker(&lock);
    // These copies keep the voxels referenced while the table is cleared, so they are released in
    // letVolumesGo, with the full limit as room.
    QList<IImageVolume> leaving = volumes.values();
    volumes.clear();
    volumeLoadObjects.clear();
    lruVolumeIds.clear();
    cacheSize = 0;
    letVolumesGo(leaving);
}

void IImageVolumeCache::setMaxCacheSize(std::int64_t sizeInBytes)
{
    if (sizeInBytes <= 0)
        return;
    QWriteLocker locker(&lock);
    maxCacheSize = sizeInBytes;
    QList<IImageVolume> leaving = evictIfNecessary();
    letVolumesGo(leaving);
}

// Takes volumes from the front until the total fits: with a limit of 10 and sizes 4, 5 and 3 the
// total is 12, so the 4 goes and 8 remains. A total equal to the limit evicts nothing, and
// volumesInUse is not consulted here.
QList<IImageVolume> IImageVolumeCache::evictIfNecessary()
{
    QList<IImageVolume> leaving;
    while (maxCacheSize < cacheSize && !lruVolumeIds.isEmpty()) {
        const QString oldest = lruVolumeIds.takeFirst();
        const auto it = volumes.find(oldest);
        if (it != volumes.end()) {
            cacheSize -= it->sizeInBytes;
            leaving.append(std::move(*it));
            volumes.erase(it);
        }
    }
    if (cacheSize < 0)
        cacheSize = 0;
    return leaving;
}

// Removing before appending keeps each id in the list once; the search is linear in the number of
// cached volumes.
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
    // Token 0 is never issued by nextBuildToken, so a build holding an issued token cannot match
    // this entry.
    putVolumeLoadObject(volumeId, future, 0);
}

void IImageVolumeCache::putVolumeLoadObject(const QString& volumeId, const QFuture<IImageVolume>& future,
                                            std::uint64_t token)
{
    if (volumeId.isEmpty())
        return;
    QWriteLocker locker(&lock);
    // Insertion replaces an earlier entry: if build 5 is registered and then build 6, finishing
    // with token 5 stores nothing.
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

// The token check, the removal of the entry and the store share one write lock, so no invalidation
// can slip in between them.
bool IImageVolumeCache::finishVolumeBuild(const IImageVolume& volume, std::uint64_t token)
{
    if (volume.volumeId.isEmpty())
        return false;
    QWriteLocker locker(&lock);
    const auto it = volumeLoadObjects.find(volume.volumeId);
    if (it == volumeLoadObjects.end() || it->token != token)
        return false; // invalidated while building: the volume may be stale
    // The entry goes before the volume is examined, so a rejected volume still ends its build.
    volumeLoadObjects.erase(it);
    // Compares with the limit directly because isCacheable would try to take the lock already held
    // here.
    if (!volume.imageData || (volume.sizeInBytes > 0 && volume.sizeInBytes > maxCacheSize))
        return false;
    QList<IImageVolume> leaving = storeVolume(volume);
    letVolumesGo(leaving);
    return true;
}

std::uint64_t IImageVolumeCache::nextBuildToken()
{
    static std::atomic<std::uint64_t> counter{0};
    // Incrementing before returning makes the first token 1, and the atomic counter gives
    // concurrent builds different values.
    return ++counter;
}

} // namespace render::cache
