#pragma once

#include "data/dicom/frame_records.h"

#include <QReadWriteLock>
#include <QString>

#include <optional>

namespace data::dicom::cache {

// Frames kept on disk across runs, one file per image id in the "dicom_frame_cache"
// folder of the user's cache location. The folder itself is the index.
class DiskCache {
public:
    static constexpr qint32 kFormatVersion = 1;

    static DiskCache& instance();

    // SHA-1 of the id's UTF-8 bytes, 40 lower-case hex digits.
    static QString hashKey(const QString& imageId);

    QString rootDirPath() const;
    QString cacheDirPath() const;
    QString cacheFilePath(const QString& imageId) const;

    // The stored frame, or nothing for a missing, short, corrupt or foreign file.
    std::optional<ImageFrame> getImage(const QString& imageId) const;
    // Writes the frame whole, replacing any earlier file in one step.
    bool putImage(const ImageFrame& frame);
    void removeImage(const QString& imageId);
    // Empties the folder; true when it is empty (or absent) afterwards.
    bool purge();

private:
    DiskCache() = default;
    DiskCache(const DiskCache&) = delete;
    DiskCache& operator=(const DiskCache&) = delete;

    mutable QReadWriteLock lock;
};

} // namespace data::dicom::cache
