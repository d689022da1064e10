#include "data/dicom/wadouri/data_set_cache_manager.h"

#include "common/utils/scratch_buffer.h"
#include "data/dicom/byte_stream_buffer.h"
#include "data/dicom/dicom_file_check.h"
#include "data/dicom/gdcm_readable_bytes.h"
#include "data/dicom/encapsulated_frames.h"
#include "data/dicom/gdcm_own_codecs.h"
#include "data/dicom/non_image_kind.h"
#include "data/dicom/palette_hiding_image_reader.h"
#include "data/dicom/wadouri/decoded_pixels.h"
#include "data/dicom/codecs/jpeg2000_colour.h"
#include "data/dicom/codecs/jpeg_frames.h"
#include "data/dicom/codecs/jpeg_decoder.h"
#include "data/dicom/wadouri/unused_bits.h"

#include <QDateTime>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QScopeGuard>
#include <QUrl>

#include <gdcmAttribute.h>
#include <gdcmDataElement.h>
#include <gdcmDataSet.h>
#include <gdcmFragment.h>
#include <gdcmImage.h>
#include <gdcmPhotometricInterpretation.h>
#include <gdcmPixelFormat.h>
#include <gdcmReader.h>
#include <gdcmSequenceOfFragments.h>
#include <gdcmTransferSyntax.h>
#include <gdcmVR.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <istream>
#include <limits>
#include <memory>
#include <optional>
#include <new>
#include <stdexcept>

namespace data::dicom::wadouri {

namespace {

std::atomic<qint64> directReads{0}; // files read by readNativeGreyscaleDirect or readRleDirect

// GDCM keeps the file meta information out of the data set, so the transfer syntax
// travels in the data set under this tag.
const gdcm::Tag kInternalTransferSyntaxTag(0x0008, 0x3002);

[[noreturn]] void fail(const char* format, const QString& arg)
{
    throw std::runtime_error(QString::fromUtf8(format).arg(arg).toStdString());
}

// The message with the structural check's reason after it, logged and thrown.
[[noreturn]] void failWithReason(const char* format, const QString& path, const QString& reason)
{
    const QString message = QString::fromUtf8(format).arg(path) + QStringLiteral(": ") + reason;
    qWarning().noquote() << message;
    throw std::runtime_error(message.toStdString());
}

// GDCM 3.0 asserts (aborting the process) on a planar configuration other than 0 or 1,
// and on a (0028,0006) whose VR is not compatible with US, so both are refused before
// GDCM interprets the pixel description.
bool planarConfigurationSupported(const gdcm::DataSet& dataSet)
{
    const gdcm::Tag tag(0x0028, 0x0006);
    if (!dataSet.FindDataElement(tag))
        return true;
    const gdcm::DataElement& element = dataSet.GetDataElement(tag);
    if (element.IsEmpty())
        return true;
    const gdcm::VR vr = element.GetVR();
    if (vr != gdcm::VR::INVALID && vr != gdcm::VR::UN && !gdcm::VR(gdcm::VR::US).Compatible(vr))
        return false;
    const gdcm::ByteValue* value = element.GetByteValue();
    if (!value || !value->GetPointer() || value->GetLength() == 0)
        return false;
    gdcm::Attribute<0x0028, 0x0006> planar = {0};
    planar.SetFromDataElement(element);
    return planar.GetValue() <= 1;
}

// The file's bytes up to the end of its data set, without the zero padding some writers add.
QByteArrayView dataSetBytes(QByteArrayView fileBytes, const data::dicom::DicomFileCheckResult& check)
{
    return check.dataSetEnd >= 0 && check.dataSetEnd < fileBytes.size() ? fileBytes.first(check.dataSetEnd)
                                                                          : fileBytes;
}

// An image reader that refuses pixel descriptions GDCM cannot survive, after the
// data set is parsed and before GDCM builds its image from it.
class CheckedImageReader : public data::dicom::PaletteHidingImageReader {
public:
    bool pixelDescriptionRefused() const { return refused; }

protected:
    bool ReadImage(gdcm::MediaStorage const& mediaStorage) override
    {
        if (!accept())
            return false;
        return PaletteHidingImageReader::ReadImage(mediaStorage);
    }

    bool ReadACRNEMAImage() override
    {
        if (!accept())
            return false;
        return PaletteHidingImageReader::ReadACRNEMAImage();
    }

private:
    bool accept()
    {
        refused = !planarConfigurationSupported(GetFile().GetDataSet());
        return !refused;
    }

    bool refused = false;
};

const gdcm::Tag kPixelDataTag(0x7fe0, 0x0010);

// Native little-endian grey pixels straight from the bytes GDCM read, with what GDCM's
// raw decoding would do to them (clearing or sign-extending the bits above High Bit),
// without its stream copies. False, having written nothing of use, for anything else:
// GDCM then decodes as before.
bool copyNativePixels(const gdcm::Image& image, const gdcm::File& file, char* target, unsigned long long length)
{
    static_assert(Q_BYTE_ORDER == Q_LITTLE_ENDIAN, "native pixel bytes are copied as they are");
    const gdcm::TransferSyntax syntax = file.GetHeader().GetDataSetTransferSyntax();
    if (syntax != gdcm::TransferSyntax::ImplicitVRLittleEndian && syntax != gdcm::TransferSyntax::ExplicitVRLittleEndian)
        return false;
    const gdcm::PixelFormat& format = image.GetPixelFormat();
    const gdcm::PhotometricInterpretation::PIType photometric = image.GetPhotometricInterpretation();
    if (format.GetSamplesPerPixel() != 1
        || (photometric != gdcm::PhotometricInterpretation::MONOCHROME1
            && photometric != gdcm::PhotometricInterpretation::MONOCHROME2)
        || image.GetNeedByteSwap() || image.AreOverlaysInPixelData())
        return false;
    const int bitsAllocated = format.GetBitsAllocated();
    const int bitsStored = format.GetBitsStored();
    const bool cleanup = image.UnusedBitsPresentInPixelData();
    if (bitsAllocated != 8 && bitsAllocated != 16 && bitsAllocated != 32)
        return false;
    if (cleanup && (bitsAllocated != 16 || format.GetHighBit() != bitsStored - 1 || bitsStored < 1 || bitsStored >= 16))
        return false;
    const gdcm::DataSet& dataSet = file.GetDataSet();
    if (!dataSet.FindDataElement(kPixelDataTag))
        return false;
    const gdcm::ByteValue* bytes = dataSet.GetDataElement(kPixelDataTag).GetByteValue();
    if (!bytes || !bytes->GetPointer() || bytes->GetLength() < length)
        return false;
    if (cleanup)
        clearUnusedBits(target, length, bitsStored, format.GetPixelRepresentation() != 0, bytes->GetPointer());
    else
        std::memcpy(target, bytes->GetPointer(), size_t(length));
    return true;
}

// Sets (0008,3002) to the file's transfer syntax UID and returns the UID. A value of the file's
// own under that tag is replaced: what later readers take for the transfer syntax must be the
// one of the file meta information.
QString insertTransferSyntaxElement(gdcm::DataSet& dataSet, const gdcm::File& file)
{
    QString transferSyntaxUid;
    const gdcm::TransferSyntax transferSyntax = file.GetHeader().GetDataSetTransferSyntax();
    if (const char* text = gdcm::TransferSyntax::GetTSString(transferSyntax))
        transferSyntaxUid = QString::fromLatin1(text);

    gdcm::DataElement transferSyntaxElement(kInternalTransferSyntaxTag);
    transferSyntaxElement.SetVR(gdcm::VR::INVALID);
    const QByteArray transferSyntaxBytes = transferSyntaxUid.toUtf8();
    transferSyntaxElement.SetByteValue(transferSyntaxBytes.constData(),
                                       gdcm::VL(uint32_t(transferSyntaxBytes.size())));
    dataSet.Replace(transferSyntaxElement);
    return transferSyntaxUid;
}

// "RGB" for JPEG 2000 colour pixels labelled YBR_FULL or YBR_FULL_422 whose code stream applies
// the component transform: the decoder undid it, the samples are RGB. Empty otherwise.
QString decodedPhotometric(const gdcm::DataSet& dataSet, const decoded_pixels::PixelLayout& layout)
{
    const QString& ts = layout.transferSyntaxUid;
    if (layout.samples != 3
        || (layout.photometric != QLatin1String("YBR_FULL") && layout.photometric != QLatin1String("YBR_FULL_422"))
        || (ts != QLatin1String("1.2.840.10008.1.2.4.90") && ts != QLatin1String("1.2.840.10008.1.2.4.91")
            && ts != QLatin1String("1.2.840.10008.1.2.4.92") && ts != QLatin1String("1.2.840.10008.1.2.4.93")))
        return {};
    const gdcm::SequenceOfFragments* fragments =
        dataSet.FindDataElement(kPixelDataTag) ? dataSet.GetDataElement(kPixelDataTag).GetSequenceOfFragments() : nullptr;
    if (!fragments || fragments->GetNumberOfFragments() == 0)
        return {};
    const gdcm::ByteValue* first = fragments->GetFragment(0).GetByteValue();
    if (!first || !first->GetPointer())
        return {};
    const std::optional<bool> transform =
        codecs::jpeg2000_colour::usesComponentTransform(QByteArrayView(first->GetPointer(), qsizetype(first->GetLength())));
    return transform.value_or(false) ? QStringLiteral("RGB") : QString();
}

QMutex& readObserverMutex()
{
    static QMutex mutex;
    return mutex;
}

std::function<void(const QString&)>& readObserver()
{
    static std::function<void(const QString&)> observer;
    return observer;
}

} // namespace

DataSetCacheManager& DataSetCacheManager::instance()
{
    static DataSetCacheManager manager;
    return manager;
}

qint64 DataSetCacheManager::directPixelReads()
{
    return directReads.load();
}

qint64 DataSetCacheManager::nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

int DataSetCacheManager::waitersForRead(const QString& url) const
{
    QMutexLocker locker(&mutex);
    int waiters = 0;
    for (const auto* reads : {&loading, &headerLoading}) {
        if (const auto pending = reads->value(url))
            waiters += pending->waiters;
    }
    return waiters;
}

void DataSetCacheManager::setReadObserverForTesting(std::function<void(const QString&)> observer)
{
    QMutexLocker locker(&readObserverMutex());
    readObserver() = std::move(observer);
}

std::shared_ptr<const LoadedDataSet> DataSetCacheManager::load(const QString& url)
{
    if (url.isEmpty())
        return nullptr;

    QMutexLocker locker(&mutex);
    // A header-only entry has no pixels: it is read again, whole, and replaced.
    if (auto it = entries.find(url); it != entries.end() && !it->loaded->headerOnly) {
        ++it->pinCount;
        it->lastAccessMs = nowMs();
        return it->loaded;
    }

    if (const auto pending = loading.value(url)) {
        ++pending->waiters;
        while (!pending->done)
            pending->condition.wait(&mutex);
        --pending->waiters;
        if (pending->error)
            std::rethrow_exception(pending->error);
        if (auto it = entries.find(url); it != entries.end()) {
            ++it->pinCount;
            it->lastAccessMs = nowMs();
            return it->loaded;
        }
        // Released and evicted again while this caller was waking up: store it
        // again, pinned for this caller, so its unload matches a pin of its own.
        if (pending->result && !loading.contains(url)) {
            putLoadedDataSetLocked(pending->result);
            entries[url].pinCount = 1;
            evictIfNecessaryLocked();
        }
        return pending->result;
    }

    const auto pending = std::make_shared<LoadingEntry>();
    loading.insert(url, pending);
    locker.unlock();

    std::shared_ptr<const LoadedDataSet> result;
    std::exception_ptr error;
    try {
        result = readFileUri(url);
    } catch (...) {
        error = std::current_exception();
    }

    locker.relock();
    if (!error && result) {
        try {
            putLoadedDataSetLocked(result);
            entries[url].pinCount = 1;
            evictIfNecessaryLocked();
        } catch (...) {
            // Out of memory while storing: nothing may stay pinned or half-stored.
            if (auto it = entries.find(url); it != entries.end()) {
                totalBytes -= it->loaded ? it->loaded->sizeInBytes() : 0;
                entries.erase(it);
                if (totalBytes < 0)
                    totalBytes = 0;
            }
            result.reset();
            error = std::current_exception();
        }
    }
    finishReadLocked(loading, url, *pending, result, error);
    locker.unlock();

    if (error)
        std::rethrow_exception(error);
    return result;
}

void DataSetCacheManager::finishReadLocked(QHash<QString, std::shared_ptr<LoadingEntry>>& reads, const QString& url,
                                           LoadingEntry& pending, const std::shared_ptr<const LoadedDataSet>& result,
                                           const std::exception_ptr& error)
{
    pending.result = result;
    pending.error = error;
    pending.done = true;
    reads.remove(url);
    pending.condition.wakeAll();
}

std::shared_ptr<const LoadedDataSet> DataSetCacheManager::loadHeader(const QString& url)
{
    if (url.isEmpty())
        return nullptr;
    QMutexLocker locker(&mutex);
    for (;;) {
        if (auto it = entries.find(url); it != entries.end()) {
            it->lastAccessMs = nowMs();
            return it->loaded;
        }
        // A read under way, of the whole file or of its header, answers this one too.
        std::shared_ptr<LoadingEntry> pending = loading.value(url);
        if (!pending)
            pending = headerLoading.value(url);
        if (!pending)
            break;
        ++pending->waiters;
        while (!pending->done)
            pending->condition.wait(&mutex);
        --pending->waiters;
        if (pending->error)
            std::rethrow_exception(pending->error);
        if (pending->result)
            return pending->result; // evicted meanwhile, still whole
    }

    const auto pending = std::make_shared<LoadingEntry>();
    headerLoading.insert(url, pending);
    locker.unlock();

    std::shared_ptr<const LoadedDataSet> result;
    std::exception_ptr error;
    try {
        result = readFileHeaderUri(url);
    } catch (...) {
        error = std::current_exception();
    }

    locker.relock();
    // A whole read that was stored meanwhile stays: it has the pixels.
    if (!error && result && !entries.contains(url)) {
        try {
            putLoadedDataSetLocked(result);
            evictIfNecessaryLocked();
        } catch (...) {
            if (auto it = entries.find(url); it != entries.end() && it->loaded == result) {
                totalBytes = std::max<qint64>(totalBytes - result->sizeInBytes(), 0);
                entries.erase(it);
            }
            result.reset();
            error = std::current_exception();
        }
    }
    finishReadLocked(headerLoading, url, *pending, result, error);
    locker.unlock();

    if (error)
        std::rethrow_exception(error);
    return result;
}

void DataSetCacheManager::unload(const QString& url)
{
    if (url.isEmpty())
        return;
    QMutexLocker locker(&mutex);
    auto it = entries.find(url);
    if (it == entries.end())
        return;
    it->pinCount = qMax(it->pinCount - 1, 0);
    it->lastAccessMs = nowMs();
    evictIfNecessaryLocked();
}

void DataSetCacheManager::releaseSingleFramePixels(const QString& url)
{
    QMutexLocker locker(&mutex);
    const auto it = entries.find(url);
    if (it == entries.end() || it->pinCount > 0 || !it->loaded || it->loaded->headerOnly
        || it->loaded->pixelData.isEmpty() || !it->loaded->dataSet
        || decoded_pixels::readPixelLayout(*it->loaded->dataSet, it->loaded->transferSyntaxUid).frames != 1)
        return;
    auto header = std::make_shared<LoadedDataSet>(*it->loaded);
    header->pixelData = QByteArray();
    header->headerOnly = true;
    totalBytes = std::max<qint64>(totalBytes - it->loaded->sizeInBytes() + header->sizeInBytes(), 0);
    it->loaded = std::move(header);
}

std::shared_ptr<const LoadedDataSet> DataSetCacheManager::get(const QString& url)
{
    if (url.isEmpty())
        return nullptr;
    QMutexLocker locker(&mutex);
    auto it = entries.find(url);
    if (it == entries.end())
        return nullptr;
    it->lastAccessMs = nowMs();
    return it->loaded;
}

bool DataSetCacheManager::isLoaded(const QString& url) const
{
    if (url.isEmpty())
        return false;
    QMutexLocker locker(&mutex);
    return entries.contains(url);
}

void DataSetCacheManager::remove(const QString& url)
{
    QMutexLocker locker(&mutex);
    const auto it = entries.find(url);
    if (it == entries.end())
        return;
    totalBytes -= it->loaded ? it->loaded->sizeInBytes() : 0;
    if (totalBytes < 0)
        totalBytes = 0;
    entries.erase(it);
}

void DataSetCacheManager::purge()
{
    QMutexLocker locker(&mutex);
    for (auto it = entries.begin(); it != entries.end();) {
        if (it->pinCount <= 0) {
            totalBytes -= it->loaded ? it->loaded->sizeInBytes() : 0;
            it = entries.erase(it);
        } else {
            ++it;
        }
    }
    if (totalBytes < 0)
        totalBytes = 0;
}

DataSetCacheInfo DataSetCacheManager::getInfo() const
{
    QMutexLocker locker(&mutex);
    return DataSetCacheInfo{totalBytes, int(entries.size()), maxBytes};
}

qint64 DataSetCacheManager::maxCacheSize() const
{
    QMutexLocker locker(&mutex);
    return maxBytes;
}

void DataSetCacheManager::setMaxCacheSize(qint64 bytes)
{
    if (bytes <= 0)
        return;
    QMutexLocker locker(&mutex);
    maxBytes = bytes;
    evictIfNecessaryLocked();
}

void DataSetCacheManager::putLoadedDataSetLocked(const std::shared_ptr<const LoadedDataSet>& loaded)
{
    if (!loaded || loaded->url.isEmpty())
        return;
    if (auto it = entries.find(loaded->url); it != entries.end()) {
        if (it->loaded)
            totalBytes -= it->loaded->sizeInBytes();
        it->loaded = loaded;
        it->lastAccessMs = nowMs();
    } else {
        entries.insert(loaded->url, CacheEntry{loaded, 0, nowMs()});
    }
    totalBytes += loaded->sizeInBytes();
}

void DataSetCacheManager::evictIfNecessaryLocked()
{
    while (totalBytes > maxBytes && !entries.isEmpty()) {
        auto candidate = entries.end();
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            if (it->pinCount > 0)
                continue;
            if (candidate == entries.end() || it->lastAccessMs < candidate->lastAccessMs)
                candidate = it;
        }
        if (candidate == entries.end())
            return; // everything is pinned
        totalBytes -= candidate->loaded ? candidate->loaded->sizeInBytes() : 0;
        entries.erase(candidate);
    }
    if (totalBytes < 0)
        totalBytes = 0;
}

namespace {

// The local path a file URL names, after telling the read observer; throws when the URL names
// no readable regular file or (with `check`) when the file fails the structure check.
QString resolveFileForRead(const QString& url)
{
    {
        std::function<void(const QString&)> observer;
        {
            QMutexLocker locker(&readObserverMutex());
            observer = readObserver();
        }
        if (observer)
            observer(url);
    }

    const QUrl parsed(url, QUrl::TolerantMode);
    QString path;
    if (parsed.isValid() && parsed.scheme() == QLatin1String("file")) {
        const QString localFile = parsed.toLocalFile();
        if (!localFile.isEmpty())
            path = QFileInfo(localFile).absoluteFilePath();
    }
    if (path.isEmpty())
        fail("无效的 WADO-URI file resource: %1", url);
    const QFileInfo info(path);
    if (!info.exists())
        fail("WADO-URI file resource 不存在: %1", path);
    // A directory or device is no DICOM file; keep GDCM away from it.
    if (!info.isFile())
        fail("GDCM 读取 WADO-URI DataSet 失败: %1", path);
    return path;
}

// GDCM aborts on some malformed files instead of failing: it only sees files that pass.
void requireStructure(const QString& path, const data::dicom::DicomFileCheckResult& result)
{
    if (!result)
        failWithReason("GDCM 读取 WADO-URI DataSet 失败: %1", path, result.reason);
}

// A value of VR US in a little-endian data set.
std::optional<int> readUnsignedShort(const gdcm::DataSet& dataSet, quint16 group, quint16 element)
{
    const gdcm::Tag tag(group, element);
    if (!dataSet.FindDataElement(tag))
        return std::nullopt;
    const gdcm::ByteValue* value = dataSet.GetDataElement(tag).GetByteValue();
    if (!value || !value->GetPointer() || value->GetLength() != 2)
        return std::nullopt;
    quint16 v = 0;
    std::memcpy(&v, value->GetPointer(), 2);
    return int(v);
}

// Files up to this size are read whole into the reading thread's own buffer, which the next file
// read on that thread reuses: fresh memory costs far more than the copy. Larger files are mapped.
constexpr qint64 kFileScratchLimit = qint64(64) * 1024 * 1024;

// A header is read from the file's first bytes up to this many, most of a file's header being far
// shorter: its pixels are not read.
constexpr qint64 kHeaderPrefixBytes = qint64(64) * 1024;

common::utils::ScratchBuffer& fileScratch()
{
    thread_local common::utils::ScratchBuffer scratch;
    return scratch;
}

// The bytes of one file, read once and looked at in place by the structure check, GDCM's parser
// and the native pixel copy: in this thread's buffer when small, else mapped.
class FileBytes {
public:
    ~FileBytes()
    {
        if (mapped_)
            file_.unmap(mapped_);
    }

    // False, with the reason, when the file cannot be opened or read. With a limit only the file's
    // first bytes up to it are read (wholeFile() tells whether that was all of it).
    bool open(const QString& path, QString* reason, qint64 limit = -1)
    {
        if (file_.isOpen())
            file_.close();
        file_.setFileName(path);
        if (!file_.open(QIODevice::ReadOnly)) {
            *reason = QStringLiteral("cannot open file: %1").arg(file_.errorString());
            return false;
        }
        fileSize_ = size_ = file_.size();
        if (limit >= 0 && size_ > limit)
            size_ = limit;
        else if (size_ > kFileScratchLimit) {
            if ((mapped_ = file_.map(0, size_))) {
                data_ = reinterpret_cast<const char*>(mapped_);
                return true;
            }
        }
        char* bytes = fileScratch().reserve(size_t(size_));
        if (size_ > 0 && file_.read(bytes, size_) != size_) {
            *reason = QStringLiteral("cannot read file: %1").arg(file_.errorString());
            return false;
        }
        data_ = bytes;
        return true;
    }

    QByteArrayView view() const { return QByteArrayView(data_, size_); }
    bool wholeFile() const { return size_ == fileSize_; }

    // Gives a large buffer back once the file is done with, so no pool thread keeps it.
    static void trimScratch()
    {
        common::utils::ScratchBuffer& scratch = fileScratch();
        if (scratch.capacity() > size_t(kFileScratchLimit / 4))
            scratch.release();
    }

private:
    QFile file_;
    uchar* mapped_ = nullptr;
    const char* data_ = nullptr;
    qint64 size_ = 0;
    qint64 fileSize_ = 0;
};

// Native little-endian greyscale pixels copied from the file's bytes into the one buffer the
// cache keeps: GDCM parses the header only (skipping the pixel element), so it makes no copy
// of the pixels. The same bytes GDCM's read and copyNativePixels give. Null for any other
// file, and whenever in doubt: the whole read then decides.
std::shared_ptr<const LoadedDataSet> readNativeGreyscaleDirect(const QString& url, const QString& path,
                                                               QByteArrayView fileBytes,
                                                               const data::dicom::DicomFileCheckResult& header)
{
    if (!header || header.pixelDataOffset < 0 || header.pixelDataLength <= 0)
        return nullptr;
    // Anything after the pixel data but zero padding would be in a whole read's data set.
    const qint64 pixelEnd = header.pixelDataOffset + header.pixelDataLength;
    if (pixelEnd > fileBytes.size()
        || !std::all_of(fileBytes.begin() + pixelEnd, fileBytes.end(), [](char b) { return b == 0; }))
        return nullptr;
    gdcm::Reader reader;
    data::dicom::ByteStreamBuffer buffer(fileBytes.data(), pixelEnd);
    std::istream stream(&buffer);
    reader.SetStream(stream);
    try {
        if (!reader.ReadUpToTag(kPixelDataTag, {kPixelDataTag}))
            return nullptr;
    } catch (const std::exception&) {
        return nullptr;
    }
    const gdcm::TransferSyntax syntax = reader.GetFile().GetHeader().GetDataSetTransferSyntax();
    if (syntax != gdcm::TransferSyntax::ImplicitVRLittleEndian && syntax != gdcm::TransferSyntax::ExplicitVRLittleEndian)
        return nullptr;
    if (data::dicom::imageStorageChoice(reader.GetFile()).kind != data::dicom::ImageStorageChoice::Image)
        return nullptr;
    auto dataSet = std::make_shared<gdcm::DataSet>(reader.GetFile().GetDataSet());
    dataSet->Remove(kPixelDataTag);
    for (const gdcm::DataElement& element : dataSet->GetDES())
        if ((element.GetTag().GetGroup() & 0xFF00) == 0x6000)
            return nullptr; // overlays, possibly in the pixels' unused bits
    const QString transferSyntaxUid = insertTransferSyntaxElement(*dataSet, reader.GetFile());
    const decoded_pixels::PixelLayout layout = decoded_pixels::readPixelLayout(*dataSet, transferSyntaxUid);
    const std::optional<int> rows = readUnsignedShort(*dataSet, 0x0028, 0x0010);
    const std::optional<int> columns = readUnsignedShort(*dataSet, 0x0028, 0x0011);
    const std::optional<int> samples = readUnsignedShort(*dataSet, 0x0028, 0x0002);
    const std::optional<int> bitsAllocated = readUnsignedShort(*dataSet, 0x0028, 0x0100);
    const std::optional<int> bitsStored = readUnsignedShort(*dataSet, 0x0028, 0x0101);
    const std::optional<int> highBit = readUnsignedShort(*dataSet, 0x0028, 0x0102);
    const std::optional<int> representation = readUnsignedShort(*dataSet, 0x0028, 0x0103);
    if (!rows || !columns || !samples || !bitsAllocated || !bitsStored || !highBit || !representation || *rows <= 0
        || *columns <= 0 || *samples != 1 || *representation > 1
        || (layout.photometric != QLatin1String("MONOCHROME1") && layout.photometric != QLatin1String("MONOCHROME2")))
        return nullptr;
    const int ba = *bitsAllocated;
    const int bs = *bitsStored;
    if ((ba != 8 && ba != 16 && ba != 32) || bs < 1 || bs > ba || *highBit != bs - 1 || (bs != ba && ba != 16))
        return nullptr;
    const qint64 length = qint64(*rows) * *columns * layout.frames * (ba / 8);
    if (length <= 0 || length > header.pixelDataLength || length > data::dicom::kMaxDecodedPixelBytes)
        return nullptr;
    QByteArray pixels(qsizetype(length), Qt::Uninitialized);
    // One pass: copied with the unused bits left behind.
    const char* filePixels = fileBytes.data() + header.pixelDataOffset;
    if (bs != ba)
        clearUnusedBits(pixels.data(), quint64(length), bs, *representation != 0, filePixels);
    else
        std::memcpy(pixels.data(), filePixels, size_t(length));
    std::shared_ptr<const gdcm::DataSet> shared = std::move(dataSet);
    ++directReads;
    return std::make_shared<const LoadedDataSet>(
        LoadedDataSet{url, path, std::move(shared), std::move(pixels), transferSyntaxUid});
}

// The read file with the frames that cannot be shown, each logged once.
std::shared_ptr<const LoadedDataSet> withBrokenFrames(LoadedDataSet loaded, QMap<int, QString> brokenFrames)
{
    for (auto it = brokenFrames.cbegin(); it != brokenFrames.cend(); ++it)
        qWarning().noquote() << QStringLiteral("GDCM 解码 WADO-URI 帧失败: %1: %2").arg(loaded.filePath, it.value());
    loaded.brokenFrames = std::move(brokenFrames);
    return std::make_shared<const LoadedDataSet>(std::move(loaded));
}

// RLE frames decoded by decoded_pixels from a plain parse of the file: GDCM's image reader
// decodes every RLE frame once while reading (to tell whether it is lossy) and GDCM's decoder
// is slow. The data set is the one a whole read keeps. Null for any layout the own decoder does
// not take or GDCM's image reader might refuse: the whole read then decides, as before.
std::shared_ptr<const LoadedDataSet> readRleDirect(const QString& url, const QString& path, QByteArrayView fileBytes,
                                                   QMap<int, QString> brokenFrames)
{
    gdcm::Reader reader;
    data::dicom::ByteStreamBuffer buffer(fileBytes.data(), fileBytes.size());
    std::istream stream(&buffer);
    reader.SetStream(stream);
    try {
        if (!reader.Read())
            return nullptr;
    } catch (const std::exception&) {
        return nullptr;
    }
    if (reader.GetFile().GetHeader().GetDataSetTransferSyntax() != gdcm::TransferSyntax::RLELossless)
        return nullptr;
    if (data::dicom::imageStorageChoice(reader.GetFile()).kind != data::dicom::ImageStorageChoice::Image)
        return nullptr;
    auto dataSet = std::make_shared<gdcm::DataSet>(reader.GetFile().GetDataSet());
    if (!planarConfigurationSupported(*dataSet))
        return nullptr;
    const QString transferSyntaxUid = insertTransferSyntaxElement(*dataSet, reader.GetFile());
    const decoded_pixels::PixelLayout layout = decoded_pixels::readPixelLayout(*dataSet, transferSyntaxUid);
    const std::optional<int> highBit = readUnsignedShort(*dataSet, 0x0028, 0x0102);
    const QString& photometric = layout.photometric;
    const bool grey = layout.samples == 1
                      && (photometric == QLatin1String("MONOCHROME1") || photometric == QLatin1String("MONOCHROME2")
                          || photometric == QLatin1String("PALETTE COLOR"));
    const bool colour =
        layout.samples == 3 && (photometric == QLatin1String("RGB") || photometric == QLatin1String("YBR_FULL"));
    if ((!grey && !colour) || layout.rows <= 0 || layout.columns <= 0 || layout.frames <= 0
        || (layout.bitsAllocated != 8 && layout.bitsAllocated != 16 && layout.bitsAllocated != 32)
        || layout.bitsStored < 1 || layout.bitsStored > layout.bitsAllocated || highBit != layout.bitsStored - 1
        || layout.pixelRepresentation > 1
        || qint64(layout.rows) * layout.columns * layout.frames * layout.samples * (layout.bitsAllocated / 8)
               > data::dicom::kMaxDecodedPixelBytes)
        return nullptr;
    std::optional<QByteArray> pixels;
    try {
        pixels = decoded_pixels::decodeWithoutGdcm(*dataSet, layout, &brokenFrames);
    } catch (const std::exception&) {
        return nullptr; // the whole read reports it
    }
    if (!pixels || pixels->isEmpty() || brokenFrames.size() >= layout.frames)
        return nullptr;
    dataSet->Remove(kPixelDataTag);
    std::shared_ptr<const gdcm::DataSet> shared = std::move(dataSet);
    ++directReads;
    return withBrokenFrames(LoadedDataSet{url, path, std::move(shared), std::move(*pixels), transferSyntaxUid},
                            std::move(brokenFrames));
}

// The frames of a multi-frame image decoded one by one, each as an image of its own, into their
// places in target: after the decode of all frames together failed. A frame that does not decode
// is noted in brokenFrames. False when the frames cannot be taken one by one, or none decodes.
bool decodeFrameByFrame(const gdcm::Image& image, char* target, unsigned long long length,
                        QMap<int, QString>& brokenFrames)
{
    const gdcm::SequenceOfFragments* fragments = image.GetDataElement().GetSequenceOfFragments();
    const unsigned frames = image.GetNumberOfDimensions() == 3 ? image.GetDimensions()[2] : 1u;
    if (!fragments || frames < 2 || fragments->GetNumberOfFragments() != frames || length % frames != 0)
        return false;
    const unsigned long long frameBytes = length / frames;
    for (unsigned frame = 0; frame < frames; ++frame) {
        if (brokenFrames.contains(int(frame) + 1))
            continue;
        gdcm::Image one = image;
        one.SetNumberOfDimensions(2);
        gdcm::SmartPointer<gdcm::SequenceOfFragments> alone = new gdcm::SequenceOfFragments;
        alone->AddFragment(fragments->GetFragment(frame));
        one.SetDataElement(data::dicom::encapsulatedPixelData(*alone));
        char* into = target + frame * frameBytes;
        bool decoded = false;
        QString why = QStringLiteral("frame %1 does not decode").arg(frame + 1);
        try {
            decoded = one.GetBufferLength() == frameBytes
                      && (codecs::jpeg_frames::decodeInto(one, into, frameBytes)
                          || (!codecs::jpeg_frames::decidesAlone(one) && data::dicom::getBufferWithOwnCodecs(one, into)));
        } catch (const std::exception& e) {
            decoded = false;
            why = QStringLiteral("frame %1: %2").arg(frame + 1).arg(QString::fromUtf8(e.what()));
        }
        if (!decoded)
            brokenFrames.insert(int(frame) + 1, why);
    }
    return brokenFrames.size() < qsizetype(frames);
}

// "structured report: no image to show (SOP Class UID ...)" for a file that holds no image to
// show; nothing for one that does, or was not parsed.
std::optional<QString> notAnImage(const gdcm::File& file)
{
    const std::optional<data::dicom::NonImageKind> kind = data::dicom::fileNonImageKind(file);
    if (!kind)
        return std::nullopt;
    return data::dicom::noImageReason(*kind, data::dicom::fileSopClassUid(file));
}

// The data set up to the pixel data, as a whole read gives it without its pixels, after the
// structural check of the header; the file is read once for both, and the pixel data is never
// parsed. Throws as readFileUri does.
std::shared_ptr<gdcm::DataSet> readHeaderDataSet(const QString& path, QString* transferSyntaxUid)
{
    FileBytes fileBytes;
    const auto trimScratch = qScopeGuard([] { FileBytes::trimScratch(); });
    QString reason;
    if (!fileBytes.open(path, &reason, kHeaderPrefixBytes))
        failWithReason("GDCM 读取 WADO-URI DataSet 失败: %1", path, reason);
    QByteArray holder;
    data::dicom::GdcmReadableBytes readable = data::dicom::gdcmReadableBytes(fileBytes.view(), holder, true);
    // The header check stops at the pixel data's element: where that element (of a known length)
    // begins within the first bytes, nothing after them is looked at. Anything else is read whole.
    if (!fileBytes.wholeFile() && !(readable.check && readable.check.pixelDataOffset >= 0)) {
        if (!fileBytes.open(path, &reason))
            failWithReason("GDCM 读取 WADO-URI DataSet 失败: %1", path, reason);
        holder.clear();
        readable = data::dicom::gdcmReadableBytes(fileBytes.view(), holder, true);
    }
    const QByteArrayView bytes = readable.bytes;
    const data::dicom::DicomFileCheckResult header =
        bytes.isEmpty() ? data::dicom::DicomFileCheckResult{false, QStringLiteral("empty file")} : readable.check;
    requireStructure(path, header);
    gdcm::Reader reader;
    data::dicom::ByteStreamBuffer buffer(bytes.data(), dataSetBytes(bytes, header).size());
    std::istream stream(&buffer);
    reader.SetStream(stream);
    bool readOk = false;
    try {
        readOk = reader.ReadUpToTag(kPixelDataTag, {kPixelDataTag});
    } catch (const std::exception&) {
        readOk = false;
    }
    if (!readOk)
        fail("GDCM 读取 WADO-URI DataSet 失败: %1", path);
    auto dataSet = std::make_shared<gdcm::DataSet>(reader.GetFile().GetDataSet());
    dataSet->Remove(kPixelDataTag); // stopped at it, but never keep pixels here
    const QString uid = insertTransferSyntaxElement(*dataSet, reader.GetFile());
    if (transferSyntaxUid)
        *transferSyntaxUid = uid;
    return dataSet;
}

} // namespace

std::shared_ptr<const LoadedDataSet> DataSetCacheManager::readFileHeaderUri(const QString& url)
{
    const QString path = resolveFileForRead(url);
    QString transferSyntaxUid;
    std::shared_ptr<const gdcm::DataSet> dataSet = readHeaderDataSet(path, &transferSyntaxUid);
    LoadedDataSet loaded{url, path, std::move(dataSet), QByteArray(), transferSyntaxUid};
    loaded.headerOnly = true;
    return std::make_shared<const LoadedDataSet>(std::move(loaded));
}

std::shared_ptr<const LoadedDataSet> DataSetCacheManager::readFileUri(const QString& url)
{
    const QString path = resolveFileForRead(url);
    // Read once; the check, GDCM and the pixel copy all look at these bytes.
    FileBytes fileBytes;
    const auto trimScratch = qScopeGuard([] { FileBytes::trimScratch(); });
    QString reason;
    if (!fileBytes.open(path, &reason))
        failWithReason("GDCM 读取 WADO-URI DataSet 失败: %1", path, reason);
    QByteArray headerHolder;
    const data::dicom::GdcmReadableBytes header = data::dicom::gdcmReadableBytes(fileBytes.view(), headerHolder, true);
    if (auto direct = readNativeGreyscaleDirect(url, path, header.bytes, header.check))
        return direct;
    // The whole check may find more to pad after the pixel data.
    QByteArray holder;
    const data::dicom::GdcmReadableBytes readable = data::dicom::gdcmReadableBytes(header.bytes, holder);
    const QByteArrayView bytes = readable.bytes;
    const data::dicom::DicomFileCheckResult& whole = readable.check;
    requireStructure(path, whole);
    // Damaged frames fail alone: the file's other frames are shown.
    QMap<int, QString> brokenFrames;
    for (const data::dicom::BrokenFrame& broken : whole.brokenFrames)
        brokenFrames.insert(broken.frame, broken.reason);
    const QByteArrayView dataSetView = dataSetBytes(bytes, whole);
    if (whole.transferSyntaxUid == QLatin1String("1.2.840.10008.1.2.5")) // RLE Lossless
        if (auto direct = readRleDirect(url, path, dataSetView, brokenFrames))
            return direct;

    CheckedImageReader reader;
    reader.setBrokenFrames(data::dicom::brokenFrameNumbers(whole));
    data::dicom::ByteStreamBuffer buffer(dataSetView.data(), dataSetView.size());
    std::istream stream(&buffer);
    reader.SetStream(stream);
    bool readOk = false;
    try {
        readOk = reader.Read();
    } catch (const std::exception&) {
        readOk = false;
    }
    if (!readOk) {
        if (reader.pixelDescriptionRefused())
            failWithReason("GDCM 解码 WADO-URI 像素失败: %1", path, QStringLiteral("Planar Configuration above 1"));
        if (const std::optional<QString> what = notAnImage(reader.GetFile()))
            failWithReason("GDCM 读取 WADO-URI DataSet 失败: %1", path, *what);
        fail("GDCM 读取 WADO-URI DataSet 失败: %1", path);
    }

    auto dataSet = std::make_shared<gdcm::DataSet>(reader.GetFile().GetDataSet());
    const QString transferSyntaxUid = insertTransferSyntaxElement(*dataSet, reader.GetFile());

    QByteArray pixelData;
    const gdcm::Image& image = reader.GetImage();
    const unsigned long long length = image.GetBufferLength();
    const decoded_pixels::PixelLayout layout = decoded_pixels::readPixelLayout(*dataSet, transferSyntaxUid);
    if (length != 0)
        if (const std::optional<QString> what = notAnImage(reader.GetFile()))
            failWithReason("GDCM 读取 WADO-URI DataSet 失败: %1", path, *what);
    std::optional<QByteArray> ownDecode;
    if (length != 0) {
        try {
            ownDecode = decoded_pixels::decodeWithoutGdcm(*dataSet, layout, &brokenFrames);
        } catch (const std::exception& e) {
            failWithReason("GDCM 解码 WADO-URI 像素失败: %1", path, QString::fromUtf8(e.what()));
        }
    }
    if (ownDecode) {
        pixelData = std::move(*ownDecode);
    } else if (length != 0) {
        if (const data::dicom::DicomFileCheckResult check = data::dicom::checkGdcmImageBeforeDecode(image); !check)
            failWithReason("GDCM 解码 WADO-URI 像素失败: %1", path, check.reason);
        // GDCM would hand back a cut stream's frame as if it were whole; it decodes another frame
        // in its place.
        const QMap<int, QString> cut = codecs::jpeg_decoder::brokenStreams(image, codecs::jpeg_frames::readsLosslessStreams(image));
        brokenFrames.insert(cut);
        if (!brokenFrames.isEmpty() && brokenFrames.size() >= layout.frames)
            failWithReason("GDCM 解码 WADO-URI 像素失败: %1", path, brokenFrames.first());
        if (data::dicom::standInForFrames(reader.GetImage().GetDataElement(), cut.keys()))
            failWithReason("GDCM 解码 WADO-URI 像素失败: %1", path, cut.first());
        if (length > static_cast<unsigned long long>(std::numeric_limits<qsizetype>::max() / 2))
            fail("GDCM 解码 WADO-URI 像素失败: %1", path);
        bool decoded = false;
        try {
            pixelData.resize(qsizetype(length));
            decoded = copyNativePixels(image, reader.GetFile(), pixelData.data(), length)
                      || codecs::jpeg_frames::decodeInto(image, pixelData.data(), length)
                      || (!codecs::jpeg_frames::decidesAlone(image) && data::dicom::getBufferWithOwnCodecs(image, pixelData.data()));
        } catch (const std::exception&) {
            decoded = false;
        }
        // One frame that does not decode fails alone.
        try {
            decoded = decoded || (pixelData.size() == qsizetype(length)
                                  && decodeFrameByFrame(image, pixelData.data(), length, brokenFrames));
        } catch (const std::exception&) {
            decoded = false;
        }
        if (!decoded)
            fail("GDCM 解码 WADO-URI 像素失败: %1", path);
        decoded_pixels::repairGdcmBuffer(pixelData, layout);
    }
    if (!brokenFrames.isEmpty() && brokenFrames.size() >= layout.frames)
        failWithReason("GDCM 解码 WADO-URI 像素失败: %1", path, brokenFrames.first());
    const QString photometric = length != 0 ? decodedPhotometric(*dataSet, layout) : QString();

    // The decoded pixels are kept once, above; the data set that metadata readers keep
    // for as long as the image is known needs no second copy of them.
    dataSet->Remove(kPixelDataTag);
    std::shared_ptr<const gdcm::DataSet> sharedDataSet = std::move(dataSet);
    LoadedDataSet loaded{url, path, std::move(sharedDataSet), std::move(pixelData), transferSyntaxUid};
    loaded.decodedPhotometric = photometric;
    return withBrokenFrames(std::move(loaded), std::move(brokenFrames));
}

std::shared_ptr<const gdcm::DataSet> readDataSetHeader(const QString& path)
{
    const QFileInfo info(path);
    if (!info.isFile())
        return nullptr;
    try {
        return readHeaderDataSet(info.absoluteFilePath(), nullptr);
    } catch (const std::exception&) {
        return nullptr;
    }
}

std::shared_ptr<const gdcm::File> readDicomFileAsItIs(const QString& path)
{
    const QFileInfo info(path);
    if (!info.isFile())
        return nullptr;
    QFile file(info.absoluteFilePath());
    if (!file.open(QIODevice::ReadOnly))
        return nullptr;
    const QByteArray fileBytes = file.readAll();
    if (fileBytes.size() != file.size())
        return nullptr;
    QByteArray holder;
    const data::dicom::GdcmReadableBytes readable = data::dicom::gdcmReadableBytes(fileBytes, holder);
    const QByteArrayView bytes = readable.bytes;
    const data::dicom::DicomFileCheckResult& check = readable.check;
    if (!check)
        return nullptr;
    // A file padded after its data set is read up to the padding.
    data::dicom::ByteStreamBuffer buffer(bytes.data(), dataSetBytes(bytes, check).size());
    std::istream stream(&buffer);
    gdcm::Reader reader;
    reader.SetStream(stream);
    try {
        if (!reader.Read())
            return nullptr;
        auto read = std::make_shared<gdcm::File>(reader.GetFile());
        // The file meta information made for a data set that came without one is not the file's.
        if (readable.fileMetaMade)
            read->GetHeader().Clear();
        return read;
    } catch (const std::exception&) {
        return nullptr;
    }
}

} // namespace data::dicom::wadouri
