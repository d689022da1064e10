#include "services/standalone/standalone_dicom_instance_read.h"

#include "data/dicom/byte_stream_buffer.h"
#include "data/dicom/dicom_file_check.h"
#include "data/dicom/gdcm_readable_bytes.h"
#include "data/dicom/palette_hiding_image_reader.h"
#include "data/dicom/tag_read.h"

#include <QDebug>

#include <gdcmSequenceOfFragments.h>
#include <gdcmTransferSyntax.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <istream>
#include <limits>
#include <memory>

namespace services::standalone {
namespace {

const QString kNoPixelData = QStringLiteral("no pixel data");

// Why the pixel data cannot hold the declared frames, or nothing when it can. Native
// data must be long enough for every frame; encapsulated data needs a fragment (or an
// offset-table entry) per frame. Without this a tiny file declaring millions of frames
// would write a frame row for each. unreadPixelDataLength is the length of a native Pixel Data
// element the reader left unread.
std::optional<QString> frameCountProblem(const gdcm::DataSet& dataSet, int frames,
                                         std::optional<quint64> unreadPixelDataLength)
{
    namespace tagRead = data::dicom::tagRead;
    const gdcm::Tag pixelTags[] = {gdcm::Tag(0x7FE0, 0x0010), gdcm::Tag(0x7FE0, 0x0008), gdcm::Tag(0x7FE0, 0x0009)};
    const gdcm::DataElement* pixels = nullptr;
    for (const gdcm::Tag& tag : pixelTags) {
        if (unreadPixelDataLength || dataSet.FindDataElement(tag)) {
            if (!unreadPixelDataLength)
                pixels = &dataSet.GetDataElement(tag);
            break;
        }
    }
    if (pixels == nullptr && !unreadPixelDataLength)
        return kNoPixelData;

    if (const gdcm::SequenceOfFragments* fragments = pixels != nullptr ? pixels->GetSequenceOfFragments() : nullptr) {
        const quint64 fragmentCount = fragments->GetNumberOfFragments();
        const gdcm::VL tableLength = fragments->GetTable().GetVL();
        const quint64 offsetCount = tableLength.IsUndefined() ? 0 : quint64(tableLength) / 4;
        if (fragmentCount >= quint64(frames) || offsetCount >= quint64(frames))
            return std::nullopt;
        return QStringLiteral("Number of Frames %1 exceeds the %2 fragments and %3 offset-table entries of the "
                              "encapsulated pixel data")
            .arg(frames)
            .arg(fragmentCount)
            .arg(offsetCount);
    }

    const auto whole = [&dataSet](unsigned short element, double fallback) {
        const std::optional<double> value = tagRead::readTagNumberValue(dataSet, 0x0028, element, 0);
        return value && std::isfinite(*value) && *value > 0 ? quint64(std::min(*value, 65535.0)) : quint64(fallback);
    };
    // 4:2:2 colour stores two samples per pixel, whatever Samples per Pixel says.
    const QString photometric = tagRead::readTagStringValue(dataSet, 0x0028, 0x0004, 0).value_or(QString()).trimmed();
    const bool subsampled = photometric.startsWith(QStringLiteral("YBR_FULL_422"))
                            || photometric.startsWith(QStringLiteral("YBR_PARTIAL_422"));
    const quint64 samples = subsampled ? 2 : whole(0x0002, 1);
    const quint64 bitsPerFrame = whole(0x0010, 0) * whole(0x0011, 0) * samples * whole(0x0100, 0);
    if (bitsPerFrame == 0)
        return std::nullopt; // nothing to measure a frame by; the decoder judges such a file
    quint64 bytes = unreadPixelDataLength.value_or(0);
    if (pixels != nullptr) {
        const gdcm::VL length = pixels->GetVL();
        bytes = length.IsUndefined() ? 0 : quint64(length);
    }
    const quint64 framesHeld = bytes * 8 / bitsPerFrame;
    if (framesHeld >= quint64(frames))
        return std::nullopt;
    return QStringLiteral("Number of Frames %1 exceeds the %2 frames that %3 bytes of native pixel data hold")
        .arg(frames)
        .arg(framesHeld)
        .arg(bytes);
}

// Marks the failure as a DICOM object without an image, named by its class.
std::nullopt_t failNoImage(DicomInstanceReadFailure& failure, const QString& path, data::dicom::NonImageKind kind,
                           const QString& sopClassUid)
{
    failure.noImage = true;
    failure.objectKind = kind;
    failure.sopClassUid = sopClassUid;
    failure.reason = data::dicom::noImageReason(kind, sopClassUid);
    qInfo().noquote() << "单机 DICOM 文件不含可显示的图像" << ("filePath=" + path) << ("reason=" + failure.reason);
    return std::nullopt;
}

// After GDCM refused the file: a file that holds no image is named by what it holds; any other
// keeps the failure as it stands.
std::nullopt_t failNoImage(DicomInstanceReadFailure& failure, const QString& path, const gdcm::File& file)
{
    if (const std::optional<data::dicom::NonImageKind> kind = data::dicom::fileNonImageKind(file))
        return failNoImage(failure, path, *kind, data::dicom::fileSopClassUid(file));
    return std::nullopt;
}

} // namespace

std::optional<StandaloneDicomInstanceRecord> readDicomInstanceRecord(const QByteArray& fileBytes, const QString& path,
                                                                     DicomInstanceReadFailure& failure,
                                                                     bool pixelDataRead)
{
    failure = DicomInstanceReadFailure();
    // Debian's GDCM aborts the process on some malformed files: it only sees bytes that pass
    // the structural check.
    QByteArray holder;
    const data::dicom::GdcmReadableBytes readable = data::dicom::gdcmReadableBytes(fileBytes, holder);
    const QByteArrayView bytes = readable.bytes;
    const data::dicom::DicomFileCheckResult& check = readable.check;
    // A disc's index is named before its structure is judged: it is no image class.
    if (const std::optional<QString> directoryUid = data::dicom::directorySopClassUid(check.metaSopClassUid, path))
        return failNoImage(failure, path, data::dicom::NonImageKind::Directory, *directoryUid);
    if (!check) {
        qInfo().noquote() << "单机 DICOM 文件导入失败：文件结构检查未通过" << ("filePath=" + path)
                          << ("reason=" + check.reason);
        failure.reason = check.reason;
        return std::nullopt;
    }
    failure.reason = QStringLiteral("GDCM cannot read the file as an image");
    for (const QString& edit : readable.edited)
        qWarning().noquote() << "单机 DICOM 文件有 GDCM 不能照原样读取之处，按 dcmtk 的读法读取" << ("filePath=" + path)
                             << ("reason=" + edit);

    // GDCM stops before native little-endian pixel data, whose element header gives its length;
    // other files (encapsulated, big endian, deflated, no pixel data) are read whole.
    // Zero padding after the data set is left out of what GDCM reads.
    const qsizetype dataSetEnd = check.dataSetEnd >= 0 ? qsizetype(check.dataSetEnd) : bytes.size();
    auto reader = std::make_unique<data::dicom::PaletteHidingImageReader>();
    data::dicom::ByteStreamBuffer headerBuffer(bytes.data(), dataSetEnd);
    std::istream headerStream(&headerBuffer);
    data::dicom::ByteStreamBuffer wholeBuffer(bytes.data(), dataSetEnd);
    std::istream wholeStream(&wholeBuffer);
    reader->SetStream(headerStream);
    std::optional<quint64> unreadPixelDataLength;
    try {
        using HeaderRead = data::dicom::PaletteHidingImageReader::HeaderRead;
        const HeaderRead header = reader->ReadUpToPixelData();
        if (header == HeaderRead::NotImage)
            return failNoImage(failure, path, reader->GetFile());
        if (header == HeaderRead::Image) {
            const gdcm::TransferSyntax syntax = reader->GetFile().GetHeader().GetDataSetTransferSyntax();
            // GDCM has read the Pixel Data element's header and stands at its value (at its tag,
            // should a version seek back); the structural check measured that value.
            const qint64 position = qint64(reader->GetStreamCurrentPosition());
            const qint64 valueStart = check.pixelDataOffset;
            const qint64 elementHeader = syntax.IsExplicit() ? 12 : 8;
            if (syntax.GetSwapCode() == gdcm::SwapCode::LittleEndian && !syntax.IsEncapsulated()
                && syntax != gdcm::TransferSyntax::DeflatedExplicitVRLittleEndian && valueStart >= 0
                && check.pixelDataLength >= 0 && (position == valueStart || position == valueStart - elementHeader))
                unreadPixelDataLength = quint64(check.pixelDataLength);
        }
        // What the shortcut does not take, the whole read judges as it always did.
        if (!unreadPixelDataLength) {
            if (!pixelDataRead) {
                failure.needsPixelData = true;
                return std::nullopt;
            }
            reader = std::make_unique<data::dicom::PaletteHidingImageReader>();
            reader->setBrokenFrames(data::dicom::brokenFrameNumbers(check));
            reader->SetStream(wholeStream);
            if (!reader->Read())
                return failNoImage(failure, path, reader->GetFile());
        }
    } catch (const std::exception&) {
        return std::nullopt;
    }
    const gdcm::DataSet& dataSet = reader->GetFile().GetDataSet();
    QString transferSyntaxUid;
    if (const char* uid = gdcm::TransferSyntax::GetTSString(reader->GetFile().GetHeader().GetDataSetTransferSyntax()))
        transferSyntaxUid = QString::fromLatin1(uid).trimmed();

    namespace tagRead = data::dicom::tagRead;
    const auto text = [&dataSet](const char* tag) {
        return tagRead::readTagStringValue(dataSet, QString::fromLatin1(tag), 0).value_or(QString()).trimmed();
    };

    StandaloneDicomInstanceRecord record;
    record.studyInstanceUid = text("0020000D");
    record.patientName = text("00100010");
    record.patientId = text("00100020");
    record.studyDescription = text("00081030");
    record.studyDate = text("00080020");
    record.studyTime = text("00080030");
    record.seriesInstanceUid = text("0020000E");
    record.frameOfReferenceUid = text("00200052");
    record.modality = text("00080060");
    record.seriesNumber = text("00200011");
    record.seriesDescription = text("0008103E");
    record.seriesDate = text("00080021");
    if (record.seriesDate.isEmpty())
        record.seriesDate = record.studyDate;
    record.seriesTime = text("00080031");
    if (record.seriesTime.isEmpty())
        record.seriesTime = record.studyTime;
    record.sopClassUid = text("00080016");
    record.sopInstanceUid = text("00080018");
    record.instanceNumber = text("00200013");
    record.numberOfFrames = 1;
    if (const std::optional<double> frames = tagRead::readTagNumberValue(dataSet, QStringLiteral("00280008"), 0);
        frames && std::isfinite(*frames) && *frames > 0) {
        const double whole = std::trunc(*frames);
        record.numberOfFrames = whole >= double(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max()
                                                                                  : std::max(1, int(whole));
    }
    if (const std::optional<QString> problem = frameCountProblem(dataSet, record.numberOfFrames, unreadPixelDataLength)) {
        if (*problem == kNoPixelData)
            return failNoImage(failure, path, data::dicom::NonImageKind::ImageWithoutPixelData, record.sopClassUid);
        qWarning().noquote() << "单机 DICOM 文件导入失败：帧数与像素数据不符" << ("filePath=" + path)
                             << ("reason=" + *problem);
        failure.reason = *problem;
        return std::nullopt;
    }
    record.transferSyntaxUid = transferSyntaxUid;
    // The other frames are shown; these show that they cannot be.
    for (const data::dicom::BrokenFrame& broken : check.brokenFrames)
        qWarning().noquote() << "单机 DICOM 文件有损坏的帧，其余帧照常导入" << ("filePath=" + path)
                             << ("frame=" + QString::number(broken.frame)) << ("reason=" + broken.reason);
    return record;
}

} // namespace services::standalone
