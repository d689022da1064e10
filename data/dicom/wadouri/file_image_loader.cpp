#include "data/dicom/wadouri/file_image_loader.h"

#include "common/utils/work_pool.h"
#include "data/dicom/image_id.h"
#include "data/dicom/metadata/metadata_manager.h"
#include "data/dicom/tag_read.h"
#include "data/dicom/wadouri/data_set_cache_manager.h"

#include <QFileInfo>
#include <QPromise>
#include <QThreadPool>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>

namespace data::dicom::wadouri {

namespace {

using data::dicom::cache::ImageFrame;
using data::dicom::cache::ImageLoadObject;

const QString kDecodedTransferSyntaxUid = QStringLiteral("1.2.840.10008.1.2.1");

[[noreturn]] void fail(const QString& message)
{
    throw std::runtime_error(message.toStdString());
}

// A number attribute as a 32-bit integer, truncated toward zero; values beyond the
// int range saturate instead of overflowing the conversion.
int readIntTag(const gdcm::DataSet& dataSet, const char* tag, int whenAbsent)
{
    const std::optional<double> value = tagRead::readTagNumberValue(dataSet, QString::fromLatin1(tag), 0);
    if (!value)
        return whenAbsent;
    const double number = *value;
    if (std::isnan(number))
        return 0;
    if (number >= double(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    if (number <= double(std::numeric_limits<int>::min()))
        return std::numeric_limits<int>::min();
    return static_cast<int>(number);
}

// Releases the pin that load() took, whichever way the cut ends.
class FilePin {
public:
    explicit FilePin(QString url) : url_(std::move(url)) {}
    ~FilePin() { DataSetCacheManager::instance().unload(url_); }
    FilePin(const FilePin&) = delete;
    FilePin& operator=(const FilePin&) = delete;

private:
    QString url_;
};

ImageFrame readFrameFromFile(const QString& imageId)
{
    const ParsedImageId parsed = parseImageId(imageId);
    if (parsed.url.isEmpty() || parsed.filePath.isEmpty())
        fail(QStringLiteral("无效的本地 DICOM imageId: %1").arg(imageId));
    if (!QFileInfo::exists(parsed.filePath))
        fail(QStringLiteral("本地 DICOM 文件不存在: %1").arg(parsed.filePath));

    const std::shared_ptr<const LoadedDataSet> loaded = DataSetCacheManager::instance().load(parsed.url);
    if (!loaded)
        fail(QStringLiteral("WADO-URI DataSet 加载失败: %1").arg(parsed.url));
    const FilePin pin(parsed.url);
    if (!loaded->dataSet)
        fail(QStringLiteral("WADO-URI DataSet 加载失败: %1").arg(parsed.url));

    // Registered before any check, so metadata stays reachable for a frame that cannot be cut.
    MetaDataManager::instance().add(imageId, loaded->dataSet);

    const QByteArray& pixels = loaded->pixelData;
    if (pixels.isEmpty())
        fail(QStringLiteral("DICOM 图像像素为空: %1").arg(parsed.filePath));

    const gdcm::DataSet& dataSet = *loaded->dataSet;
    const int rows = readIntTag(dataSet, "00280010", 0);
    const int columns = readIntTag(dataSet, "00280011", 0);
    const int bitsAllocated = readIntTag(dataSet, "00280100", 0);
    const int samplesPerPixel = std::max(readIntTag(dataSet, "00280002", 1), 1);
    if (rows <= 0 || columns <= 0 || bitsAllocated <= 0)
        fail(QStringLiteral("DICOM 图像缺少像素尺寸标签: %1").arg(parsed.filePath));

    // Every factor is positive; an overflowing product cannot fit the buffer either.
    const quint64 bytesPerSample = (quint64(bitsAllocated) + 7) / 8;
    quint64 frameSize = 0;
    bool overflow = __builtin_mul_overflow(quint64(rows), quint64(columns), &frameSize);
    overflow = overflow || __builtin_mul_overflow(frameSize, quint64(samplesPerPixel), &frameSize);
    overflow = overflow || __builtin_mul_overflow(frameSize, bytesPerSample, &frameSize);

    const int numberOfFrames = std::max(readIntTag(dataSet, "00280008", 1), 1);
    const qint64 index = qint64(parsed.frame) - 1;
    if (index < 0 || index >= numberOfFrames)
        fail(QStringLiteral("DICOM 帧号越界: frame=%1 total=%2").arg(parsed.frame).arg(numberOfFrames));

    // A damaged frame fails alone, as its file would.
    if (const auto broken = loaded->brokenFrames.constFind(int(parsed.frame)); broken != loaded->brokenFrames.cend())
        fail(QStringLiteral("GDCM 解码 WADO-URI 像素失败: %1: %2").arg(parsed.filePath, broken.value()));

    quint64 offset = 0;
    quint64 end = 0;
    overflow = overflow || __builtin_mul_overflow(quint64(index), frameSize, &offset);
    overflow = overflow || __builtin_add_overflow(offset, frameSize, &end);
    if (overflow || end > quint64(pixels.size()))
        fail(QStringLiteral("DICOM 解码字节长度不足: %1").arg(parsed.filePath));

    return ImageFrame{imageId, pixels.mid(qsizetype(offset), qsizetype(frameSize)), kDecodedTransferSyntaxUid,
                      loaded->decodedPhotometric};
}

} // namespace

data::dicom::loaders::ImageLoader createFileImageLoader()
{
    return [](const QString& imageId, data::dicom::loaders::ImageRequestIntent intent) {
        auto promise = std::make_shared<QPromise<ImageFrame>>();
        promise->start();
        auto whenRead = std::make_shared<data::dicom::cache::FrameReadListeners>();
        auto loadObject = std::make_shared<ImageLoadObject>(ImageLoadObject{promise->future(), whenRead});
        // Failures travel through the promise. A shown image's read passes the prefetch's reads
        // waiting for a pool thread. What waits for the read (the decode) follows it here, not
        // after a turn of the requesting thread.
        common::utils::workPool()->start(
            [promise, whenRead, imageId]() {
                try {
                    promise->addResult(readFrameFromFile(imageId));
                } catch (...) {
                    promise->setException(std::current_exception());
                }
                promise->finish();
                whenRead->readEnded(promise->future());
            },
            data::dicom::loaders::poolPriority(intent));
        return loadObject;
    };
}

} // namespace data::dicom::wadouri
