#pragma once

#include <QByteArray>
#include <QHash>
#include <QMap>
#include <QMutex>
#include <QString>
#include <QWaitCondition>

#include <exception>
#include <functional>
#include <memory>

namespace gdcm {
class DataSet;
class File;
}

namespace data::dicom::wadouri {

// One local DICOM file, read and decoded once; never changed after it is built.
struct LoadedDataSet {
    // The file URL exactly as passed to load(); the cache key.
    QString url;
    // Absolute local path of the file.
    QString filePath;
    // The file's data set (no group 0002) plus (0008,3002) carrying the transfer syntax UID.
    std::shared_ptr<const gdcm::DataSet> dataSet;
    // Every frame decoded to native form, back to back; empty when GDCM reports no buffer.
    QByteArray pixelData;
    QString transferSyntaxUid;
    // Read up to the pixel data only (loadHeader): the data set as a whole read gives it,
    // no pixels. load() never returns such an entry; it reads the file whole instead.
    bool headerOnly = false;
    // What pixelData holds where a decoder's colour conversion made it differ from the data set's
    // Photometric Interpretation ("RGB" for JPEG 2000 with a component transform); empty otherwise.
    QString decodedPhotometric = {};
    // Frames (counted from 1) whose code streams are damaged, with why: their bytes in pixelData
    // are no image and are never shown. The file's other frames are.
    QMap<int, QString> brokenFrames = {};

    // Cost in the cache budget: decoded pixels plus a fixed allowance for the data set.
    qint64 sizeInBytes() const { return qint64(pixelData.size()) + kDataSetAllowance; }

    static constexpr qint64 kDataSetAllowance = 262144;
};

struct DataSetCacheInfo {
    qint64 totalBytes = 0;
    int entryCount = 0;
    qint64 maxBytes = 0;
};

// Process-wide cache of parsed and decoded local DICOM files, keyed by file URL
// (a "wadouri:" id without its scheme and its "frame" item). A file is read once
// however many threads ask at once; callers pin it with load() and release it with
// unload(); unpinned files are evicted least recently used first over the budget.
class DataSetCacheManager {
public:
    struct CacheEntry {
        std::shared_ptr<const LoadedDataSet> loaded;
        qint32 pinCount = 0;
        qint64 lastAccessMs = 0;
    };

    // One file being read, shared by the reading caller and everyone waiting for it.
    struct LoadingEntry {
        std::shared_ptr<const LoadedDataSet> result;
        std::exception_ptr error;
        bool done = false;
        int waiters = 0; // callers joined to the read, not yet woken by its end
        QWaitCondition condition;
    };

    static constexpr qint64 kDefaultMaxBytes = 536870912;

    static DataSetCacheManager& instance();

    // The file's data, pinned; reads the file unless it is cached or being read.
    // Throws std::runtime_error when the read fails; null for an empty URL.
    std::shared_ptr<const LoadedDataSet> load(const QString& url);
    // The file's data set without pinning, for metadata: the cached entry, whole or header-only,
    // else the file read up to its pixel data (never the pixels), joined with any read of the
    // file under way and cached unpinned. Throws std::runtime_error as load() does; null for an
    // empty URL.
    std::shared_ptr<const LoadedDataSet> loadHeader(const QString& url);
    // Releases one pin, then evicts if over budget.
    void unload(const QString& url);
    // An unpinned one-frame file whose frame has been decoded keeps its data set but not its
    // pixels, so they are not held beside the display image; the next load() reads the file
    // again. A file of several frames keeps its pixels for the frames still to come.
    void releaseSingleFramePixels(const QString& url);
    // The cached data or null; never pins, never reads.
    std::shared_ptr<const LoadedDataSet> get(const QString& url);
    bool isLoaded(const QString& url) const;
    // Removes every unpinned file.
    void purge();
    // Forgets the file whatever its pins (its holders keep their data): it changed or is gone,
    // so the next load reads it again.
    void remove(const QString& url);
    DataSetCacheInfo getInfo() const;
    qint64 maxCacheSize() const;
    void setMaxCacheSize(qint64 bytes);

    static qint64 nowMs();

    // Files whose pixels were read without GDCM's image reader (native greyscale straight from
    // the file's bytes, RLE by the own decoder), for tests.
    static qint64 directPixelReads();

    // Callers waiting for a read of the file that is under way, for tests.
    int waitersForRead(const QString& url) const;

    // Called with the URL at the start of every file read, on the reading thread.
    // Lets tests count reads and hold one open; pass an empty function to remove it.
    static void setReadObserverForTesting(std::function<void(const QString&)> observer);

private:
    DataSetCacheManager() = default;
    DataSetCacheManager(const DataSetCacheManager&) = delete;
    DataSetCacheManager& operator=(const DataSetCacheManager&) = delete;

    static std::shared_ptr<const LoadedDataSet> readFileUri(const QString& url);
    static std::shared_ptr<const LoadedDataSet> readFileHeaderUri(const QString& url);
    void putLoadedDataSetLocked(const std::shared_ptr<const LoadedDataSet>& loaded);
    // Hands a finished read's outcome to everyone waiting for it and forgets the read.
    static void finishReadLocked(QHash<QString, std::shared_ptr<LoadingEntry>>& reads, const QString& url,
                                 LoadingEntry& pending, const std::shared_ptr<const LoadedDataSet>& result,
                                 const std::exception_ptr& error);
    void evictIfNecessaryLocked();

    mutable QMutex mutex;
    QHash<QString, CacheEntry> entries;
    QHash<QString, std::shared_ptr<LoadingEntry>> loading;
    QHash<QString, std::shared_ptr<LoadingEntry>> headerLoading; // header-only reads under way
    qint64 totalBytes = 0;
    qint64 maxBytes = kDefaultMaxBytes;
};

// The data set of a local file up to its pixel data, as the cache's reads give it
// (with (0008,3002)) but without pixels, for metadata that needs no pixels. Null when
// the file is missing, malformed or unreadable. Reads nothing into the cache.
std::shared_ptr<const gdcm::DataSet> readDataSetHeader(const QString& path);

// A local file as it is, its file meta information and its whole data set (pixel data included)
// and nothing added, for showing its elements. Null when the file is missing, malformed or
// unreadable. Reads nothing into the cache.
std::shared_ptr<const gdcm::File> readDicomFileAsItIs(const QString& path);

} // namespace data::dicom::wadouri
