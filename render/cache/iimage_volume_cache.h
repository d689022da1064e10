#pragma once

#include "render/cache/iimage_volume.h"

#include <QFuture>
#include <QHash>
#include <QList>
#include <QReadWriteLock>
#include <QSet>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>

namespace render::cache {

class VoxelBuffer;

// Process-wide cache of built volumes by volume id, bounded by the sum of their voxel
// bytes and evicted least recently used first, with the table of builds still running.
// Every operation is thread-safe; none throws.
class IImageVolumeCache {
public:
    static constexpr std::int64_t kDefaultMaxCacheSize = 10737418240LL; // 10 GiB

    static IImageVolumeCache& instance();

    std::int64_t getMaxCacheSize() const;
    std::int64_t getCacheSize() const;
    // True for a size <= 0 or <= the limit.
    bool isCacheable(std::int64_t sizeInBytes) const;

    // A copy sharing the voxels; a hit makes the id the most recently used.
    std::optional<IImageVolume> getVolume(const QString& volumeId);
    // Stores or replaces the volume. Ignores one without id or voxels, or larger than
    // the limit; older volumes are evicted to make room.
    void putVolume(const IImageVolume& volume);
    // Drop the volume and any build in flight for the id.
    void removeVolume(const QString& volumeId);
    void removeVolumes(const QList<QString>& volumeIds);
    // Empties volumes and builds in flight; the limit is kept.
    void purgeCache();
    // A limit <= 0 is ignored; a smaller limit evicts at once.
    void setMaxCacheSize(std::int64_t sizeInBytes);
    // Volumes something refers to by id while no view shows them (a label map drawn over a series'
    // volume): never given to another volume's build, only evicted by the limit.
    void setVolumesInUse(QSet<QString> volumeIds);

    // Builds in flight. A build registered with a token (nextBuildToken) owns its entry:
    // only that build can finish or withdraw it, and once the entry is dropped from
    // outside (removeVolume(s), purgeCache, a newer registration) the build can no longer
    // store its volume, which would be stale.
    std::optional<QFuture<IImageVolume>> getVolumeLoadObject(const QString& volumeId) const;
    void putVolumeLoadObject(const QString& volumeId, const QFuture<IImageVolume>& future);
    void putVolumeLoadObject(const QString& volumeId, const QFuture<IImageVolume>& future, std::uint64_t token);
    void removeVolumeLoadObject(const QString& volumeId);
    // Drops the entry only while it still belongs to the build holding the token.
    void removeVolumeLoadObject(const QString& volumeId, std::uint64_t token);
    // Under one lock: when the entry of volume.volumeId still belongs to the token, drops
    // it and stores the volume as putVolume does (a volume above the limit is not
    // stored). Returns whether the volume was stored.
    bool finishVolumeBuild(const IImageVolume& volume, std::uint64_t token);
    // A token no other build has had; never 0.
    static std::uint64_t nextBuildToken();

    IImageVolumeCache(const IImageVolumeCache&) = delete;
    IImageVolumeCache& operator=(const IImageVolumeCache&) = delete;

private:
    struct VolumeBuild {
        QFuture<IImageVolume> future;
        std::uint64_t token = 0; // 0: registered without a token
    };

    IImageVolumeCache();

    // All of these need the write lock held. The volumes taken out are handed back, to be let go
    // once the kept voxel blocks have been told the room (letVolumesGo): their blocks may then be
    // kept for later volumes.
    void touchVolume(const QString& volumeId);
    [[nodiscard]] QList<IImageVolume> evictIfNecessary();
    [[nodiscard]] QList<IImageVolume> storeVolume(const IImageVolume& volume);
    [[nodiscard]] std::optional<IImageVolume> removeVolumeLocked(const QString& volumeId);
    void letVolumesGo(QList<IImageVolume>& leaving);
    // Removes the least recently used volume that only the cache holds (no view, no slice image
    // shares its block) and whose block is mapped with between the two sizes; true when one went.
    // Its block then goes to the kept volume blocks, for a volume being built.
    bool letGoOfIdleVolume(std::int64_t atLeast, std::int64_t atMost);
    // Gives up the least recently used idle volume whose block holds its series' slices (laid out
    // ahead) and is mapped with between the two sizes, with the slices of it only the image cache
    // holds; hands over the block with its pages kept for a volume being built. Null when none.
    std::shared_ptr<VoxelBuffer> giveUpIdleSeries(std::int64_t atLeast, std::int64_t atMost);

    mutable QReadWriteLock lock;
    QHash<QString, IImageVolume> volumes;
    QHash<QString, VolumeBuild> volumeLoadObjects;
    QList<QString> lruVolumeIds; // least recently used first
    QSet<QString> volumesInUse;
    std::int64_t cacheSize = 0;
    std::int64_t maxCacheSize = kDefaultMaxCacheSize;
};

} // namespace render::cache
