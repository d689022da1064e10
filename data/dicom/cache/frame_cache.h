#pragma once

#include "data/dicom/frame_records.h"

#include <QHash>
#include <QList>
#include <QReadWriteLock>
#include <QSet>
#include <QString>

#include <memory>
#include <optional>

namespace data::dicom::cache {

// Handle of a volume load; the frame cache only keeps it by shared pointer.
struct VolumeLoadObject {
    QString volumeId;
};

struct CachedImage {
    bool loaded = false;
    QString imageId;
    long long lastAccessMs = 0;
    long long sizeInBytes = 0;
    // The running load; empty once the frame is stored.
    std::shared_ptr<ImageLoadObject> loadObject;
    std::optional<ImageFrame> image;
};

struct CachedVolume {
    bool loaded = false;
    QString volumeId;
    long long lastAccessMs = 0;
    long long sizeInBytes = 0;
    std::shared_ptr<VolumeLoadObject> loadObject;
};

// Process-wide store of loaded frames and of loads in flight, per image id. Holds at
// most maxCacheSize pixel bytes and drops the oldest stored entries beyond that; reads
// do not change the order.
class Cache {
public:
    static constexpr long long kDefaultMaxCacheSize = 10737418240LL;

    static Cache& instance();

    std::optional<ImageFrame> getImage(const QString& imageId) const;
    std::shared_ptr<ImageLoadObject> getImageLoadObject(const QString& imageId) const;
    // Records a running load (the first one wins) and stores its frame when its future
    // finishes, through a watcher living in the calling thread's event loop.
    void putImageLoadObject(const QString& imageId, const std::shared_ptr<ImageLoadObject>& loadObject);
    void putImageSync(const QString& imageId, const ImageFrame& frame);
    void storeLoadedImage(const QString& imageId, const ImageFrame& frame);
    // A load failed: forget the waiting entry; a stored frame stays.
    void removeImageLoadObject(const QString& imageId);

    std::shared_ptr<VolumeLoadObject> getVolumeLoadObject(const QString& volumeId) const;
    void putVolumeLoadObject(const QString& volumeId, const std::shared_ptr<VolumeLoadObject>& loadObject);

    // Forgets the stored frames (and loads in flight) of these ids: their files changed or are gone.
    void removeImages(const QList<QString>& imageIds);
    // The frame's display image exists and the frame can be read again from its file: its
    // stored frame goes, and a load still in flight keeps serving its waiters but stores nothing.
    void releaseFrame(const QString& imageId);
    void purgeCache();
    long long getCacheSize() const;
    long long getMaxCacheSize() const;
    bool isCacheable(long long bytes) const;
    void setMaxCacheSize(long long bytes);

    static long long nowMs();

private:
    Cache() = default;
    Cache(const Cache&) = delete;
    Cache& operator=(const Cache&) = delete;

    // Caller holds the write lock.
    void evictIfNecessary();

    mutable QReadWriteLock lock;
    QHash<QString, CachedImage> images;
    QList<QString> lruImageIds;
    QHash<QString, CachedVolume> volumes;
    // Loads in flight whose frame is not to be stored when it arrives.
    QSet<QString> releasedImageIds;
    long long cacheSize = 0;
    long long maxCacheSize = kDefaultMaxCacheSize;
};

} // namespace data::dicom::cache
