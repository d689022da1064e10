#pragma once

#include "render/cache/iimage.h"

#include <QHash>
#include <QList>
#include <QReadWriteLock>
#include <QString>

#include <cstdint>
#include <optional>

namespace render::cache {

class VoxelBuffer;

// Process-wide cache of decoded display images by image id, bounded by the sum of
// their byte sizes and evicted least recently used first. Entries are copies that
// share their pixels with every image handed out.
class IImageCache {
public:
    static constexpr std::int64_t kDefaultMaxCacheSize = 0x280000000LL; // 10 GiB

    static IImageCache& instance();

    // A copy of the cached image; a hit makes the id the most recently used.
    std::optional<IImage> getImage(const QString& imageId);
    // Whether the id is cached, leaving the recency order as it is.
    bool containsImage(const QString& imageId) const;
    // Ignores images without id or pixels and images larger than the limit.
    void putImage(const IImage& image);
    void removeImage(const QString& imageId);
    void removeImages(const QList<QString>& imageIds);
    // Images already handed out stay valid; the limit is kept.
    void purgeCache();
    // Removes the images among the ids whose voxels lie in the block and that nothing but the cache
    // holds (an image someone shows stays); returns how many went.
    int removeImagesHeldAloneIn(const QList<QString>& imageIds, const VoxelBuffer* block);

    std::int64_t getCacheSize() const;
    std::int64_t getMaxCacheSize() const;
    bool isCacheable(std::int64_t sizeInBytes) const;
    // A limit of 0 or less is ignored; a smaller limit evicts at once.
    void setMaxCacheSize(std::int64_t sizeInBytes);

    IImageCache(const IImageCache&) = delete;
    IImageCache& operator=(const IImageCache&) = delete;

private:
    IImageCache() = default;

    // Both need the write lock held.
    void touchImage(const QString& imageId);
    void evictIfNecessary();

    mutable QReadWriteLock lock;
    QHash<QString, IImage> images;
    QList<QString> lruImageIds; // least recently used first
    std::int64_t cacheSize = 0;
    std::int64_t maxCacheSize = kDefaultMaxCacheSize;
};

} // namespace render::cache
