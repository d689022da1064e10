/*
 * Turns the pixel bytes of one frame, with its registered data set, into an IImage: a one-slice
 * vtkImageData plus the window, lookup table and photometric facts needed to show it.
 * decodeImageFrame runs the steps in order: cache lookup, decoding by transfer syntax, cleaning of
 * unused bits, decideDisplayScalars, interleaving and RGB conversion, geometry, the copy or
 * rescale into the scalars, the default window, and the cache insert. The helpers above it mostly
 * read tags, taking a frame's functional groups before the top level. decideDisplayScalars sees no
 * pixels, so the type it settles on can be compared with a volume slot before anything is written.
 * Failures are thrown as std::runtime_error, and nothing is cached then.
 */
#include "render/cache/frame_decoder.h"

#include "data/dicom/dicom_file_check.h"
#include "data/dicom/frame_geometry.h"
#include "data/dicom/image_id.h"
#include "data/dicom/metadata/metadata_manager.h"
#include "data/dicom/metadata/metadata_registry.h"
#include "data/dicom/tag_read.h"
#include "data/dicom/codecs/jpegls_decoder.h"
#include "render/cache/colour_pixels.h"
#include "render/cache/iimage_cache.h"
#include "render/cache/lookup_tables.h"
#include "render/cache/voxel_buffer.h"
#include "data/dicom/wadouri/unused_bits.h"

#include <QDebug>
#include <QHash>

#include <gdcmDataElement.h>
#include <gdcmFragment.h>
#include <gdcmImage.h>
#include <gdcmJPEGLSCodec.h>
#include <gdcmPhotometricInterpretation.h>
#include <gdcmPixelFormat.h>
#include <gdcmSequenceOfFragments.h>
#include <gdcmTransferSyntax.h>

#include <vtkDataArray.h>
#include <vtkMatrix3x3.h>
#include <vtkNew.h>
#include <vtkPointData.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

namespace render::cache {

namespace {

namespace tagRead = data::dicom::tagRead;

// Transfer syntax UIDs are compared as text, so a UID has to be trimmed before it gets here.
// kEncapsulatedPrefix is matched with startsWith and covers the JPEG family; RLE ends in .5,
// misses that prefix and is tested on its own.
const QString kImplicitLittleEndian = QStringLiteral("1.2.840.10008.1.2");
const QString kExplicitLittleEndian = QStringLiteral("1.2.840.10008.1.2.1");
const QString kJpegLsLossless = QStringLiteral("1.2.840.10008.1.2.4.80");
const QString kJpegLsNearLossless = QStringLiteral("1.2.840.10008.1.2.4.81");
const QString kEncapsulatedPrefix = QStringLiteral("1.2.840.10008.1.2.4");
const QString kRle = QStringLiteral("1.2.840.10008.1.2.5");

// Being noreturn lets functions with a result end in a call to it without a return statement, as
// storedScalarType and decodePixelBytesWithSyntax do.
[[noreturn]] void fail(const QString& message)
{
    throw std::runtime_error(message.toStdString());
}

// A number as int: NaN gives 0 and values beyond the int range saturate, so bad
// attribute values never reach an undefined conversion.
int saturatedInt(double value)
{
    if (std::isnan(value))
        return 0;
    if (value >= double(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    if (value <= double(std::numeric_limits<int>::min()))
        return std::numeric_limits<int>::min();
    // The cast drops the fraction toward zero, so 2.9 becomes 2; requireIntTag rounds before it
    // comes here and gets 3.
    return static_cast<int>(value);
}

// Reads an attribute the image cannot be decoded without: when no number can be read it throws,
// naming keyword and tag, instead of going on with a made-up size.
int requireIntTag(const gdcm::DataSet& dataSet, const QString& tag, const QString& keyword)
{
    const std::optional<double> value = tagRead::readTagNumberValue(dataSet, tag, 0);
    if (!value)
        fail(QStringLiteral("缺失必需标签 %1(%2)").arg(keyword, tag));
    return saturatedInt(std::round(*value)); // round() is half away from zero, like lround
}

// For attributes with a sensible default: whenAbsent stands in when no number can be read. A
// fraction is cut off here, not rounded as in requireIntTag.
int readIntTag(const gdcm::DataSet& dataSet, const QString& tag, int whenAbsent)
{
    const std::optional<double> value = tagRead::readTagNumberValue(dataSet, tag, 0);
    return value ? saturatedInt(*value) : whenAbsent;
}

int readSamplesPerPixel(const gdcm::DataSet& dataSet)
{
    // Zero and negative counts become 1 as well, so the sample count can be a factor of a buffer
    // size without making it empty or negative.
    return std::max(readIntTag(dataSet, QStringLiteral("00280002"), 1), 1);
}

QString readPhotometricInterpretation(const gdcm::DataSet& dataSet)
{
    // An absent or blank value is taken as MONOCHROME2, plain grey, so callers get a non-empty
    // text.
    const QString value =
        tagRead::readTagStringValue(dataSet, QStringLiteral("00280004"), 0).value_or(QString()).trimmed();
    return value.isEmpty() ? QStringLiteral("MONOCHROME2") : value;
}

// Looks for a group in the frame's own item of the Per-frame Functional Groups, then in the Shared
// ones. A per-frame item that lacks the group does not end the search: a multi-frame file may keep
// the orientation shared and the positions per frame. Null when neither place has it.
const gdcm::DataSet* readFrameFunctionalGroupMacroDataSet(const gdcm::DataSet& dataSet, int frameNumber,
                                                          const QString& groupSequenceTag)
{
    if (const gdcm::DataSet* perFrame =
            tagRead::readSequenceItemDataSet(dataSet, QStringLiteral("52009230"), frameNumber)) {
        if (const gdcm::DataSet* group = tagRead::readFirstSequenceItemDataSet(*perFrame, groupSequenceTag))
            return group;
    }
    if (const gdcm::DataSet* shared = tagRead::readFirstSequenceItemDataSet(dataSet, QStringLiteral("52009229")))
        return tagRead::readFirstSequenceItemDataSet(*shared, groupSequenceTag);
    return nullptr;
}

// The values of a tag from the frame's functional group when the id names a frame,
// else from the top level.
std::optional<QList<QVariant>> readFrameOrTopLevelNumbers(const gdcm::DataSet& dataSet, const QString& imageId,
                                                          const QString& groupSequenceTag, const QString& tag,
                                                          int minimumCount)
{
    // A frame whose group is missing, or whose group lacks enough values of the tag, still falls
    // back to the top level. An id that names no frame goes there directly.
    if (const std::optional<int> frame = frame_decoding::imageIdFrameNumber(imageId)) {
        if (const gdcm::DataSet* group = readFrameFunctionalGroupMacroDataSet(dataSet, *frame, groupSequenceTag)) {
            if (auto values = tagRead::readTagNumberValues(*group, tag, minimumCount))
                return values;
        }
    }
    return tagRead::readTagNumberValues(dataSet, tag, minimumCount);
}

// Pixel Spacing lists the distance between rows first and between columns second, while VTK wants
// x, the step from column to column, first. A file with 0.5\0.8 therefore gives x 0.8 and y 0.5.
// The z spacing stays 1, as one slice has no neighbour here. Absent or unusable values leave 1 in
// all three.
std::array<double, 3> readVtkSpacing(const gdcm::DataSet& dataSet, const QString& imageId)
{
    std::array<double, 3> spacing{1.0, 1.0, 1.0};
    const auto values =
        readFrameOrTopLevelNumbers(dataSet, imageId, QStringLiteral("00289110"), QStringLiteral("00280030"), 2);
    if (values && values->size() >= 2) {
        if (!data::dicom::frame_geometry::usableSpacing(values->at(0).toDouble(), values->at(1).toDouble())) {
            qWarning().noquote() << QStringLiteral("Pixel Spacing %1\\%2 of %3 ignored: the image is measured in pixels")
                                        .arg(values->at(0).toDouble())
                                        .arg(values->at(1).toDouble())
                                        .arg(imageId);
            return spacing;
        }
        spacing[0] = values->at(1).toDouble(); // column spacing
        spacing[1] = values->at(0).toDouble(); // row spacing
    }
    return spacing;
}

// The slice's axes in patient space: row points along a row, the way the column index grows, and
// column points down a column. The normal is their cross product and gets its length and sign from
// them; the cosines are not normalised here.
struct OrientationAxes {
    std::array<double, 3> row;
    std::array<double, 3> column;
    std::array<double, 3> normal;
};

// Gives nothing when the orientation is absent or spans no plane, and callers then leave the
// default axes in place. warn is false for readFilePosition, which needs the axes only to place a
// frame, so that one bad file does not log the same complaint again for its position.
std::optional<OrientationAxes> readImageOrientationAxes(const gdcm::DataSet& dataSet, const QString& imageId,
                                                       bool warn = true)
{
    const auto values =
        readFrameOrTopLevelNumbers(dataSet, imageId, QStringLiteral("00209116"), QStringLiteral("00200037"), 6);
    if (!values || values->size() < 6)
        return std::nullopt;
    std::array<double, 6> cosines{};
    for (int i = 0; i < 6; ++i)
        cosines[size_t(i)] = values->at(i).toDouble();
    if (!data::dicom::frame_geometry::usableOrientation(cosines)) {
        if (warn)
            qWarning().noquote() << QStringLiteral("Image Orientation (Patient) of %1 spans no plane: ignored").arg(imageId);
        return std::nullopt;
    }
    OrientationAxes axes;
    for (int i = 0; i < 3; ++i) {
        axes.row[size_t(i)] = values->at(i).toDouble();
        axes.column[size_t(i)] = values->at(i + 3).toDouble();
    }
    const auto& r = axes.row;
    const auto& c = axes.column;
    // Row cross column, in that order: swapping them would flip the normal. A coronal slice with
    // row (1,0,0) and column (0,0,-1) gives (0,1,0).
    axes.normal = {r[1] * c[2] - r[2] * c[1], r[2] * c[0] - r[0] * c[2], r[0] * c[1] - r[1] * c[0]};
    return axes;
}

std::array<double, 3> readFilePosition(const gdcm::DataSet& dataSet, const QString& imageId);

// An image is shown whatever its position says: one that is not finite or lies kilometres away
// is shown at the origin, as one without a position is.
std::array<double, 3> readImagePositionPatient(const gdcm::DataSet& dataSet, const QString& imageId)
{
    const std::array<double, 3> position = readFilePosition(dataSet, imageId);
    return data::dicom::frame_geometry::usablePosition(position) ? position : std::array<double, 3>{0.0, 0.0, 0.0};
}

// The position as the file gives it, with no check of its range; readImagePositionPatient does
// that. The frame's own Plane Position wins and is returned at once, with no grid offset added,
// because it already places that frame. Else the top-level position is used, moved by the frame
// offset where there is one. Without any position the result is the origin.
std::array<double, 3> readFilePosition(const gdcm::DataSet& dataSet, const QString& imageId)
{
    std::array<double, 3> position{0.0, 0.0, 0.0};
    const std::optional<int> frame = frame_decoding::imageIdFrameNumber(imageId);
    if (frame) {
        if (const gdcm::DataSet* group = readFrameFunctionalGroupMacroDataSet(dataSet, *frame, QStringLiteral("00209113"))) {
            if (const auto values = tagRead::readTagNumberValues(*group, QStringLiteral("00200032"), 3)) {
                for (int i = 0; i < 3; ++i)
                    position[size_t(i)] = values->at(i).toDouble();
                return position;
            }
        }
    }
    const auto values = tagRead::readTagNumberValues(dataSet, QStringLiteral("00200032"), 3);
    if (!values || values->size() < 3)
        return position;
    for (int i = 0; i < 3; ++i)
        position[size_t(i)] = values->at(i).toDouble();
    // Frames placed by Grid Frame Offset Vector (RT Dose) lie along the slice normal.
    if (frame) {
        // The offset runs along the slice normal, so without a usable orientation the frame keeps
        // the top-level position. It also keeps it when gridFrameOffsetPosition gives no result.
        if (const auto axes = readImageOrientationAxes(dataSet, imageId, false)) {
            const std::array<double, 6> cosines{axes->row[0],    axes->row[1],    axes->row[2],
                                                axes->column[0], axes->column[1], axes->column[2]};
            if (const auto moved = data::dicom::frame_geometry::gridFrameOffsetPosition(dataSet, *frame, position, cosines))
                return *moved;
        }
    }
    return position;
}

// Saturating product of non-negative factors; a negative factor gives -1.
qint64 byteCount(std::initializer_list<qint64> factors)
{
    qint64 product = 1;
    for (const qint64 factor : factors) {
        if (factor < 0)
            return -1;
        // Stopping at the largest value keeps a later size test honest: a wrapped product could
        // look small enough to pass, while the saturated one is larger than a real buffer. For
        // ordinary input it is a plain product: 512 x 512 x 1 x 2 gives 524288.
        if (__builtin_mul_overflow(product, factor, &product))
            return std::numeric_limits<qint64>::max();
    }
    return product;
}

// The attributes as read, before any range check, except that samplesPerPixel is at least 1. Code
// that hands them to GDCM has to pass them through checkJpegLsDescription first.
struct PixelDescription {
    int rows = 0;
    int columns = 0;
    int bitsAllocated = 0;
    int bitsStored = 0;
    int highBit = 0;
    int pixelRepresentation = 0;
    int samplesPerPixel = 1;
    int planarConfiguration = 0;
};

// Throws at the first of the five required attributes that is missing. Pixel Representation and
// Planar Configuration default to 0, meaning unsigned and interleaved.
PixelDescription readPixelDescription(const gdcm::DataSet& dataSet)
{
    PixelDescription d;
    d.rows = requireIntTag(dataSet, QStringLiteral("00280010"), QStringLiteral("Rows"));
    d.columns = requireIntTag(dataSet, QStringLiteral("00280011"), QStringLiteral("Columns"));
    d.bitsAllocated = requireIntTag(dataSet, QStringLiteral("00280100"), QStringLiteral("BitsAllocated"));
    d.bitsStored = requireIntTag(dataSet, QStringLiteral("00280101"), QStringLiteral("BitsStored"));
    d.highBit = requireIntTag(dataSet, QStringLiteral("00280102"), QStringLiteral("HighBit"));
    d.pixelRepresentation = readIntTag(dataSet, QStringLiteral("00280103"), 0);
    d.samplesPerPixel = readSamplesPerPixel(dataSet);
    d.planarConfiguration = readIntTag(dataSet, QStringLiteral("00280006"), 0);
    return d;
}

// GDCM 3.0 is built with assertions on: its pixel format, image and codec abort the
// process on descriptions they do not expect, so anything they would not accept is
// refused before any of them is built.
void checkJpegLsDescription(const PixelDescription& d)
{
    if (d.planarConfiguration != 0 && d.planarConfiguration != 1)
        fail(QStringLiteral("JPEGLS 解压失败: PlanarConfiguration=%1").arg(d.planarConfiguration));
    if (d.samplesPerPixel != 1 && d.samplesPerPixel != 3)
        fail(QStringLiteral("JPEGLS 解压失败: SamplesPerPixel=%1").arg(d.samplesPerPixel));
    if (d.bitsAllocated != 8 && d.bitsAllocated != 16)
        fail(QStringLiteral("JPEGLS 解压失败: BitsAllocated=%1").arg(d.bitsAllocated));
    // Rows and Columns are 16-bit attributes, hence the upper bound. It also keeps the frame size
    // in decodeJpegLs small: 65535 x 65535 x 3 samples x 2 bytes is about 26 billion, far inside
    // 64 bits.
    if (d.rows <= 0 || d.columns <= 0 || d.rows > 0xFFFF || d.columns > 0xFFFF)
        fail(QStringLiteral("JPEGLS 解压失败: rows=%1 columns=%2").arg(d.rows).arg(d.columns));
}

// A stream cut short (a partial download, say) can keep CharLS busy for seconds
// before it gives up, so only streams from SOI to EOI reach it. Fragments are padded
// to even length with zero bytes.
bool isCompleteJpegStream(const QByteArray& stream)
{
    // end is moved back over the padding, so a stream closing with FF D9 00 still counts as
    // complete. Requiring four bytes keeps the start marker FF D8 and the end marker FF D9 from
    // being read out of the same bytes, and keeps the index end - 2 valid.
    qsizetype end = stream.size();
    while (end > 0 && stream.at(end - 1) == '\0')
        --end;
    return end >= 4 && quint8(stream.at(0)) == 0xFF && quint8(stream.at(1)) == 0xD8
        && quint8(stream.at(end - 2)) == 0xFF && quint8(stream.at(end - 1)) == 0xD9;
}

// GDCM's setters normalise Bits Stored and High Bit against Bits Allocated; the
// image validates the format when it takes it.
gdcm::PixelFormat makePixelFormat(const PixelDescription& d)
{
    // The setters take unsigned short, and a plain conversion would wrap: 65544 would arrive as 8
    // and look valid. Clamping gives 65535 instead, and a negative value gives 0.
    const auto clampUShort = [](int value) { return static_cast<unsigned short>(std::clamp(value, 0, 0xFFFF)); };
    gdcm::PixelFormat format;
    format.SetSamplesPerPixel(clampUShort(d.samplesPerPixel));
    format.SetBitsAllocated(clampUShort(d.bitsAllocated));
    format.SetBitsStored(clampUShort(d.bitsStored));
    format.SetHighBit(clampUShort(d.highBit));
    format.SetPixelRepresentation(d.pixelRepresentation != 0 ? 1 : 0);
    return format;
}

// Maps the text to GDCM's type. A text GDCM does not know becomes RGB for three samples and
// MONOCHROME2 otherwise, so the image and the codec get a type that fits the sample count.
gdcm::PhotometricInterpretation photometricFor(const QString& text, int samplesPerPixel)
{
    const QByteArray latin = text.toLatin1();
    gdcm::PhotometricInterpretation::PIType type = gdcm::PhotometricInterpretation::GetPIType(latin.constData());
    if (type == gdcm::PhotometricInterpretation::UNKNOWN || type == gdcm::PhotometricInterpretation::PI_END) {
        type = samplesPerPixel == 3 ? gdcm::PhotometricInterpretation::RGB
                                    : gdcm::PhotometricInterpretation::MONOCHROME2;
    }
    return gdcm::PhotometricInterpretation(type);
}

// Decodes one JPEG-LS frame in two stages. The viewer's own reader goes first, and its result is
// final unless it reports Unread; then the stream is wrapped in a gdcm::Image, checked, and given
// to GDCM's codec. The checks at the top come before both. The bytes returned may be fewer than
// the frame needs, so the caller still has to compare the length.
QByteArray decodeJpegLs(const gdcm::DataSet& dataSet, const QString& imageId, const QByteArray& frameBytes,
                        const QString& transferSyntaxUid)
{
    const PixelDescription d = readPixelDescription(dataSet);
    checkJpegLsDescription(d);
    if (!isCompleteJpegStream(frameBytes))
        fail(QStringLiteral("JPEGLS 解压失败"));
    // Decoded once, by the viewer's own reader: CharLS takes the bits missing from a stream cut in
    // its last byte for zeros, and aborts on some streams with coding parameters of their own. As
    // CharLS did, the frame takes the stream's samples from the first, as far as the data set's
    // frame reaches.
    namespace jpegls = data::dicom::codecs::jpegls_decoder;
    const std::optional<jpegls::FrameHeader> header = jpegls::frameHeader(frameBytes);
    if (!header)
        fail(QStringLiteral("JPEGLS 解压失败"));
    const int bytesPerSample = d.bitsAllocated / 8;
    // The first factor is widened so the whole product is computed in qsizetype: 65535 x 65535
    // already exceeds an int.
    const qsizetype frameSize = qsizetype(d.rows) * d.columns * d.samplesPerPixel * bytesPerSample;
    // The smaller of what the stream holds and what the data set's frame holds. A larger stream is
    // thus cut at the frame's end, and a smaller one gives a short buffer, which the length check
    // in decodeImageFrame refuses instead of showing unwritten memory.
    QByteArray samples(std::min(header->bytes(bytesPerSample), frameSize), Qt::Uninitialized);
    switch (jpegls::decodeInto(frameBytes, samples.data(), samples.size(), bytesPerSample)) {
    case jpegls::Decode::Whole:
        return samples;
    case jpegls::Decode::Unread:
        break; // a form CharLS alone reads
    default:
        fail(QStringLiteral("JPEGLS 解压失败"));
    }
    // Drops the buffer of the first attempt before GDCM allocates its own, so two whole frames are
    // not held at once.
    samples = QByteArray();
    const gdcm::PixelFormat pixelFormat = makePixelFormat(d);
    const gdcm::PhotometricInterpretation photometric =
        photometricFor(readPhotometricInterpretation(dataSet), d.samplesPerPixel);

    // The image carries the compressed fragment and the description for the check before decoding.
    // The codec further down takes just the pixel data element from it and is told the format,
    // size and photometric interpretation again, so the two descriptions have to agree.
    gdcm::Image image;
    image.SetNumberOfDimensions(2);
    image.SetDimension(0, unsigned(d.columns));
    image.SetDimension(1, unsigned(d.rows));
    const std::array<double, 3> spacing = readVtkSpacing(dataSet, imageId);
    image.SetSpacing(0, spacing[0]);
    image.SetSpacing(1, spacing[1]);
    const std::array<double, 3> origin = readImagePositionPatient(dataSet, imageId);
    image.SetOrigin(origin.data());
    if (const auto axes = readImageOrientationAxes(dataSet, imageId)) {
        const double cosines[6] = {axes->row[0],    axes->row[1],    axes->row[2],
                                   axes->column[0], axes->column[1], axes->column[2]};
        image.SetDirectionCosines(cosines);
    }
    image.SetPixelFormat(pixelFormat);
    image.SetPhotometricInterpretation(photometric);
    image.SetPlanarConfiguration(unsigned(d.planarConfiguration));
    const QByteArray syntaxLatin = transferSyntaxUid.toLatin1();
    image.SetTransferSyntax(gdcm::TransferSyntax(gdcm::TransferSyntax::GetTSType(syntaxLatin.constData())));

    // An empty basic offset table, then the whole frame as one fragment.
    gdcm::SmartPointer<gdcm::SequenceOfFragments> fragments = new gdcm::SequenceOfFragments;
    gdcm::Fragment fragment;
    fragment.SetByteValue(frameBytes.constData(), gdcm::VL(uint32_t(frameBytes.size())));
    fragments->AddFragment(fragment);
    gdcm::DataElement pixelData(gdcm::Tag(0x7fe0, 0x0010));
    pixelData.SetValue(*fragments);
    pixelData.SetVLToUndefined(); // GDCM allows this only before the VR is set
    pixelData.SetVR(gdcm::VR::OB);
    image.SetDataElement(pixelData);

    // This has to come before the codec runs: a failed GDCM assertion ends the process and cannot
    // be caught by the try block below, whereas a refusal here is an ordinary exception.
    if (const data::dicom::DicomFileCheckResult check = data::dicom::checkGdcmImageBeforeDecode(image); !check)
        fail(QStringLiteral("JPEGLS 解压失败: %1").arg(check.reason));

    gdcm::JPEGLSCodec codec;
    codec.SetPhotometricInterpretation(photometric);
    codec.SetPlanarConfiguration(unsigned(d.planarConfiguration));
    // SetDimensions reads three values whatever the number of dimensions, so the depth of 1 must
    // be there even for a flat image.
    const unsigned int dimensions[3] = {unsigned(d.columns), unsigned(d.rows), 1u};
    codec.SetDimensions(dimensions);
    codec.SetNumberOfDimensions(2);
    codec.SetPixelFormat(pixelFormat);

    gdcm::DataElement output;
    bool decoded = false;
    try {
        decoded = codec.Decode(image.GetDataElement(), output);
    } catch (const std::bad_alloc&) {
        decoded = false; // a stream header asking for more memory than there is
    }
    if (!decoded)
        fail(QStringLiteral("JPEGLS 解压失败"));
    const gdcm::ByteValue* bytes = output.GetByteValue();
    if (!bytes || !bytes->GetPointer() || bytes->GetLength() == 0)
        fail(QStringLiteral("JPEGLS 解压后无像素数据"));
    // A deep copy, needed because the bytes belong to output, which goes away when the function
    // returns.
    return QByteArray(bytes->GetPointer(), qsizetype(bytes->GetLength()));
}

// Picks the VTK type of the same width and sign as the stored samples: 16 bits with a Pixel
// Representation of 1 give VTK_SHORT. Other widths, 12 or 64 for instance, throw. One-bit images
// have been turned into 8 bits before the call.
int storedScalarType(int bitsAllocated, int pixelRepresentation)
{
    const bool isSigned = pixelRepresentation != 0;
    switch (bitsAllocated) {
    case 8: return isSigned ? VTK_SIGNED_CHAR : VTK_UNSIGNED_CHAR;
    case 16: return isSigned ? VTK_SHORT : VTK_UNSIGNED_SHORT;
    case 32: return isSigned ? VTK_INT : VTK_UNSIGNED_INT;
    default:
        fail(QStringLiteral("不支持的像素类型: bitsAllocated=%1 pixelRepresentation=%2")
                 .arg(bitsAllocated)
                 .arg(pixelRepresentation));
    }
}

// Converts the samples a block at a time: a block of fixed size from and into local arrays is a
// loop the compiler turns into vector instructions at our optimisation level, where the plain
// per-sample loop stays scalar. `convert` maps one stored sample to its float.
template <typename Stored, typename Convert>
void convertSamples(const char* source, float* target, qint64 count, Convert convert)
{
    // With 35 samples the block loop handles 0 to 31 and the loop after it the last three. The
    // memcpy calls also mean that source need not be aligned for Stored, which a cut-out piece of
    // a file does not promise.
    constexpr int kBlock = 16;
    qint64 i = 0;
    for (; i + kBlock <= count; i += kBlock) {
        Stored raw[kBlock];
        std::memcpy(raw, source + i * qint64(sizeof(Stored)), sizeof raw);
        float converted[kBlock];
        for (int k = 0; k < kBlock; ++k)
            converted[k] = convert(raw[k]);
        std::memcpy(target + i, converted, sizeof converted);
    }
    for (; i < count; ++i) {
        Stored raw;
        std::memcpy(&raw, source + i * qint64(sizeof(Stored)), sizeof(Stored));
        target[i] = convert(raw);
    }
}

// Maps stored samples to shown floats in one of four ways, tried in order: table lookup, rescale
// with SUV factor, whole-number offset, plain rescale. A modality table replaces slope and
// intercept, which are then not looked at, but the SUV factor still multiplies its output. The
// choice is made once outside the loop, so each loop body stays free of branches on it.
template <typename Stored>
void convertToFloat(const char* source, float* target, qint64 count, double slope, double intercept,
                    std::optional<double> suvFactor, const LookupTable* modalityLut)
{
    if (modalityLut) {
        const double factor = suvFactor.value_or(1.0);
        // Samples outside the table take its nearest end. With firstMapped 100 and 256 entries, a
        // raw 50 reads entry 0, 120 reads entry 20 and 400 reads entry 255. The arithmetic is in
        // 64 bits so that a 32-bit sample minus first cannot overflow. The table must hold at
        // least one entry, or the bounds of the clamp would be out of order.
        const qint64 first = modalityLut->firstMapped;
        const qint64 last = qint64(modalityLut->entries.size()) - 1;
        const quint16* entries = modalityLut->entries.data();
        convertSamples<Stored>(source, target, count, [=](Stored raw) {
            return float(double(entries[std::clamp(qint64(raw) - first, qint64(0), last)]) * factor);
        });
        return;
    }
    if (suvFactor) {
        // The factor applies to the rescaled value, not to the stored one: raw 100 with slope 2,
        // intercept 10 and factor 0.5 gives (200 + 10) x 0.5 = 105.
        const double factor = *suvFactor;
        convertSamples<Stored>(source, target, count,
                               [=](Stored raw) { return float((double(raw) * slope + intercept) * factor); });
        return;
    }
    // The usual CT rescale (slope 1, a whole intercept) on samples of up to 16 bits: the sum is a
    // whole number below 2^24, exact in float as it is in double, so integer adds give the same
    // floats as the double sum.
    if (sizeof(Stored) <= 2 && slope == 1.0 && intercept == std::trunc(intercept)
        && std::abs(intercept) <= double(1 << 20)) {
        // A raw 24 with intercept -1024 gives -1000. The largest sum let in is 65535 + 1048576 =
        // 1114111, well below 2^24 = 16777216, where float stops holding every whole number. A
        // fractional or NaN intercept fails the test above and takes the double path.
        const qint32 whole = qint32(intercept);
        convertSamples<Stored>(source, target, count, [=](Stored raw) { return float(qint32(raw) + whole); });
        return;
    }
    convertSamples<Stored>(source, target, count, [=](Stored raw) { return float(double(raw) * slope + intercept); });
}

// Turns the run-time scalar type into the template argument. The default branch stands for
// VTK_INT, the one remaining type storedScalarType can return. count is in samples, and target
// must have room for that many floats.
void prescaleInto(int scalarType, const char* source, float* target, qint64 count, double slope, double intercept,
                  std::optional<double> suvFactor, const LookupTable* lut)
{
    switch (scalarType) {
    case VTK_UNSIGNED_CHAR: convertToFloat<quint8>(source, target, count, slope, intercept, suvFactor, lut); break;
    case VTK_SIGNED_CHAR: convertToFloat<qint8>(source, target, count, slope, intercept, suvFactor, lut); break;
    case VTK_UNSIGNED_SHORT: convertToFloat<quint16>(source, target, count, slope, intercept, suvFactor, lut); break;
    case VTK_SHORT: convertToFloat<qint16>(source, target, count, slope, intercept, suvFactor, lut); break;
    case VTK_UNSIGNED_INT: convertToFloat<quint32>(source, target, count, slope, intercept, suvFactor, lut); break;
    default: convertToFloat<qint32>(source, target, count, slope, intercept, suvFactor, lut); break;
    }
}

// What PET values measure, from Units (0054,1001); values the list does not know are shown as written.
QString petUnitsText(const gdcm::DataSet& dataSet)
{
    // Upper case and trimmed, to match the keys of the table below; an absent attribute ends as an
    // empty text.
    const QString units =
        tagRead::readTagStringValue(dataSet, QStringLiteral("00541001"), 0).value_or(QString()).trimmed().toUpper();
    static const QHash<QString, QString> texts{
        {QStringLiteral("BQML"), QStringLiteral("Bq/ml")},
        {QStringLiteral("CNTS"), QStringLiteral("counts")},
        {QStringLiteral("CPS"), QStringLiteral("counts/s")},
        {QStringLiteral("PROPCNTS"), QStringLiteral("proportional counts")},
        {QStringLiteral("PROPCPS"), QStringLiteral("proportional counts/s")},
        {QStringLiteral("NONE"), QStringLiteral("unitless")},
        {QStringLiteral("PCNT"), QStringLiteral("%")},
        {QStringLiteral("CM2"), QStringLiteral("cm2")},
        {QStringLiteral("CM2ML"), QStringLiteral("cm2/ml")},
        {QStringLiteral("GML"), QStringLiteral("g/ml")},
        {QStringLiteral("MGMINML"), QStringLiteral("mg/min/ml")},
        {QStringLiteral("UMOLMINML"), QStringLiteral("umol/min/ml")},
        {QStringLiteral("UMOLML"), QStringLiteral("umol/ml")},
        {QStringLiteral("MLMING"), QStringLiteral("ml/min/g")},
        {QStringLiteral("MLMINML"), QStringLiteral("ml/min/ml")},
        {QStringLiteral("MLG"), QStringLiteral("ml/g")},
        {QStringLiteral("MLML"), QStringLiteral("ml/ml")},
        {QStringLiteral("1CM"), QStringLiteral("1/cm")},
        {QStringLiteral("STDDEV"), QStringLiteral("standard deviations")},
    };
    return texts.value(units, units);
}

// The VOI LUT Function of the window the image gives (the frame's, else the top level's).
VoiFunction readVoiFunction(const gdcm::DataSet& dataSet, const QString& imageId)
{
    const QString tag = QStringLiteral("00281056");
    QString text;
    if (const std::optional<int> frame = frame_decoding::imageIdFrameNumber(imageId)) {
        if (const gdcm::DataSet* group = readFrameFunctionalGroupMacroDataSet(dataSet, *frame, QStringLiteral("00289132")))
            text = tagRead::readTagStringValue(*group, tag, 0).value_or(QString());
    }
    // A frame group without a function, or with a blank one, leaves the question to the top level.
    // A text that is neither SIGMOID nor LINEAR_EXACT counts as linear, including an absent one.
    if (text.trimmed().isEmpty())
        text = tagRead::readTagStringValue(dataSet, tag, 0).value_or(QString());
    text = text.trimmed().toUpper();
    if (text == QLatin1String("SIGMOID"))
        return VoiFunction::Sigmoid;
    if (text == QLatin1String("LINEAR_EXACT"))
        return VoiFunction::LinearExact;
    return VoiFunction::Linear;
}

// Asks the metadata registry first, so that the modality agrees with the other metadata looked up
// by image id, and reads the Modality attribute of the data set when the registry has none or
// throws. An empty id skips the registry.
QString resolveModality(const gdcm::DataSet& dataSet, const QString& imageId)
{
    if (!imageId.isEmpty()) {
        try {
            const auto series = data::dicom::MetaData::instance().get<data::dicom::GeneralSeriesModuleMetadata>(imageId);
            if (series && series->modality)
                return series->modality->trimmed();
        } catch (const std::exception&) {
            // The data set in hand still names its modality.
        }
    }
    return tagRead::readTagStringValue(dataSet, QStringLiteral("00080060"), 0).value_or(QString()).trimmed();
}

// The body weight SUV factor of a PET image. Other modalities and empty ids get none, so their
// values are not scaled even if a factor were registered for them.
std::optional<double> resolveSuvFactor(const QString& modality, const QString& imageId)
{
    if (modality != QLatin1String("PT") || imageId.isEmpty())
        return std::nullopt;
    const auto scaling = data::dicom::MetaData::instance().get<data::dicom::ScalingModuleMetadata>(imageId);
    if (scaling && scaling->suvBodyWeightFactor)
        return scaling->suvBodyWeightFactor;
    return std::nullopt;
}

// Whether the data set's own pixel data is native, so bytes cut from it keep its
// planar configuration. GDCM hands back RLE and JPEG colour frames interleaved.
bool holdsNativePixelData(const gdcm::DataSet& dataSet)
{
    // Reads Available Transfer Syntax UID; a blank one counts as native. Explicit big endian and
    // deflated files count as native here too, as their pixel data is not encapsulated, although
    // isUncompressedTransferSyntax accepts just the two little endian syntaxes.
    const QString stored =
        tagRead::readTagStringValue(dataSet, QStringLiteral("00083002"), 0).value_or(QString()).trimmed();
    return stored.isEmpty() || stored == kImplicitLittleEndian || stored == kExplicitLittleEndian
        || stored == QLatin1String("1.2.840.10008.1.2.2") || stored == QLatin1String("1.2.840.10008.1.2.1.99");
}

// Three colour planes of pixelCount samples each, to interleaved samples.
QByteArray interleavePlanes(const QByteArray& planar, qint64 pixelCount, int bytesPerSample)
{
    // Two pixels stored as R0 R1 G0 G1 B0 B1 become R0 G0 B0 R1 G1 B1: sample p of a plane goes to
    // place p x 3 + plane. The three passes together write the whole target, so it may start
    // uninitialised. planar must hold at least three full planes, which the caller has checked by
    // then.
    QByteArray interleaved(qsizetype(pixelCount * 3 * bytesPerSample), Qt::Uninitialized);
    const char* source = planar.constData();
    char* target = interleaved.data();
    for (int plane = 0; plane < 3; ++plane) {
        const char* planeStart = source + qint64(plane) * pixelCount * bytesPerSample;
        for (qint64 p = 0; p < pixelCount; ++p)
            std::memcpy(target + (p * 3 + plane) * bytesPerSample, planeStart + p * bytesPerSample,
                        size_t(bytesPerSample));
    }
    return interleaved;
}

struct Window {
    double width;
    double center;
};

// Takes the first pair where a file lists several windows. Center and width are needed together;
// one without the other counts as no window.
std::optional<Window> readWindow(const gdcm::DataSet& dataSet)
{
    const std::optional<double> center = tagRead::readTagNumberValue(dataSet, QStringLiteral("00281050"), 0);
    const std::optional<double> width = tagRead::readTagNumberValue(dataSet, QStringLiteral("00281051"), 0);
    // "> 0" is false for NaN as well.
    if (center && width && *width > 0.0)
        return Window{*width, *center};
    return std::nullopt;
}

// Colour is shown as stored: the window spans every value the samples' bits can hold, whatever
// window the file gives for grey display or the first channel's range suggests.
Window fullRangeWindow(int bits)
{
    // For 8 bits the width is 256 and the center 128; for 12 bits 4096 and 2048. ldexp reaches
    // 2^32 for 32-bit samples, where shifting an int would overflow.
    const double values = std::ldexp(1.0, std::clamp(bits, 1, 32));
    return Window{values, values / 2.0};
}

// Bits of each shown colour sample: 8 for samples turned into RGB, else Bits Stored.
int colourSampleBits(const gdcm::DataSet& dataSet, const frame_decoding::DisplayScalars& scalars)
{
    if (scalars.toRgb)
        return 8;
    // Bits Stored is used when it lies between 1 and the allocated bits; a value outside that says
    // nothing usable, and the whole word counts.
    const int stored = readIntTag(dataSet, QStringLiteral("00280101"), scalars.bitsAllocated);
    return stored >= 1 && stored <= scalars.bitsAllocated ? stored : scalars.bitsAllocated;
}

// Searches the same places in the same order as chooseDefaultWindow. The two have to stay in step:
// decodeImageFrame reads a VOI LUT only when this is false, and a mismatch would pair the table
// with a window that is not its own.
bool hasOwnWindow(const gdcm::DataSet& dataSet, const QString& imageId)
{
    if (const std::optional<int> frame = frame_decoding::imageIdFrameNumber(imageId)) {
        if (const gdcm::DataSet* group = readFrameFunctionalGroupMacroDataSet(dataSet, *frame, QStringLiteral("00289132"))) {
            if (readWindow(*group))
                return true;
        }
    }
    return readWindow(dataSet).has_value();
}

// `voiLut`: the image's VOI LUT, the default where the image gives no window.
Window chooseDefaultWindow(const gdcm::DataSet& dataSet, const QString& imageId, bool suvApplies,
                           vtkImageData* imageData, const LookupTable* voiLut)
{
    // Width 6 around 3 shows SUV 0 to 6. It goes before the file's window, which is written for
    // the rescaled values before the SUV factor was multiplied in.
    if (suvApplies)
        return Window{6.0, 3.0};
    if (const std::optional<int> frame = frame_decoding::imageIdFrameNumber(imageId)) {
        if (const gdcm::DataSet* group = readFrameFunctionalGroupMacroDataSet(dataSet, *frame, QStringLiteral("00289132"))) {
            if (const auto window = readWindow(*group))
                return *window;
        }
    }
    if (const auto window = readWindow(dataSet))
        return *window;
    if (voiLut) {
        // The table's input range, written as a linear window: its first entry to its last.
        const double entries = double(voiLut->entries.size());
        // A table whose first entry maps -1024 and that has 4096 entries gives width 4096 and
        // center -1024 + 2048 = 1024.
        return Window{entries, double(voiLut->firstMapped) + entries / 2.0};
    }
    // The last resort takes the range from the pixels, so the scalars must already be filled when
    // this function is called.
    double range[2] = {0.0, 0.0};
    imageData->GetScalarRange(range);
    const MinMaxWindow window = minMaxWindow(range[0], range[1]);
    return Window{window.width, window.center};
}

// The defaults are the identity, which is also what readRescale returns when it drops an unusable
// slope.
struct Rescale {
    double slope = 1.0;
    double intercept = 0.0;
};

// Slope and intercept: the frame's Pixel Value Transformation (per-frame before
// shared), else the top level. A slope that is no usable number drops both.
Rescale readRescale(const gdcm::DataSet& dataSet, const QString& imageId)
{
    const QString slopeTag = QStringLiteral("00281053");
    const QString interceptTag = QStringLiteral("00281052");
    const gdcm::DataSet* source = &dataSet;
    if (const std::optional<int> frame = frame_decoding::imageIdFrameNumber(imageId)) {
        // Slope and intercept come from one place and are not mixed. A frame group that writes
        // either of them becomes the source of both: with slope 2 in the group and intercept -1024
        // at the top level, the result is 2 and 0. A group in which both are blank is passed over.
        const gdcm::DataSet* group = readFrameFunctionalGroupMacroDataSet(dataSet, *frame, QStringLiteral("00289145"));
        if (group && (!tagRead::readTagRawString(*group, slopeTag).trimmed().isEmpty()
                      || !tagRead::readTagRawString(*group, interceptTag).trimmed().isEmpty()))
            source = group;
    }
    Rescale rescale;
    const std::optional<double> slope = tagRead::readTagNumberValue(*source, slopeTag, 0);
    // Separates a slope that was left out, which means 1, from one that is written but unusable,
    // which drops the intercept too. Zero is refused because it would turn the whole image into
    // one value. An unusable intercept is milder: it becomes 0 and the slope stays.
    const bool slopeWritten = !tagRead::readTagRawString(*source, slopeTag).trimmed().isEmpty();
    if (slopeWritten && (!slope || !std::isfinite(*slope) || *slope == 0.0)) {
        qWarning().noquote() << QStringLiteral("Rescale Slope \"%1\" of %2 is no usable number: rescale ignored")
                                    .arg(tagRead::readTagRawString(*source, slopeTag).trimmed(), imageId);
        return rescale;
    }
    rescale.slope = slope.value_or(1.0);
    const std::optional<double> intercept = tagRead::readTagNumberValue(*source, interceptTag, 0);
    rescale.intercept = intercept && std::isfinite(*intercept) ? *intercept : 0.0;
    return rescale;
}

// JPEG 2000's colour transforms, which its decoder undoes: what it gives is RGB.
bool isUndoneByTheDecoder(const QString& photometric)
{
    return photometric == QLatin1String("YBR_RCT") || photometric == QLatin1String("YBR_ICT");
}

bool isYbrFull(const QString& photometric)
{
    return photometric == QLatin1String("YBR_FULL") || photometric == QLatin1String("YBR_FULL_422");
}

// Palette indices with usable tables, and full-range YCbCr (what GDCM leaves of JPEG
// colour files, and uncompressed YBR_FULL and YBR_FULL_422): shown as 8-bit RGB. The
// other photometric interpretations are shown as stored.
bool showsAsRgb(const gdcm::DataSet& dataSet, const QString& photometric, int samples, int bitsAllocated)
{
    // The palette is test-read here because the answer fixes components and type for all later
    // steps. Indices whose tables cannot be read are then shown as the stored grey values, instead
    // of failing later in convertToRgb.
    if (photometric == QLatin1String("PALETTE COLOR") && samples == 1 && (bitsAllocated == 8 || bitsAllocated == 16))
        return colour_pixels::readPalette(dataSet).has_value();
    return samples == 3 && bitsAllocated == 8 && isYbrFull(photometric);
}

QByteArray convertToRgb(const gdcm::DataSet& dataSet, const QString& photometric, const QByteArray& bytes,
                        qint64 valueCount, int bitsAllocated, int pixelRepresentation)
{
    // YCbCr bytes are first cut to the samples that count, leaving out padding at the end, and
    // keep their number. A palette takes one index per pixel and gives three bytes. Either way the
    // caller copies rows x columns x 3 bytes from the result.
    if (isYbrFull(photometric)) {
        QByteArray rgb = bytes.left(qsizetype(valueCount));
        colour_pixels::ybrFullToRgb(rgb);
        return rgb;
    }
    const std::optional<colour_pixels::Palette> palette = colour_pixels::readPalette(dataSet);
    if (!palette)
        fail(QStringLiteral("PALETTE COLOR 查找表不可用"));
    return colour_pixels::applyPalette(*palette, bytes, valueCount, bitsAllocated / 8, pixelRepresentation != 0);
}

// Bits of a word outside Bits Stored (ending at High Bit) hold overlays or nothing of use: every
// sample becomes its value, whoever decoded it. The buffer is mostly shared with the file's
// cached pixels and already in that form, so it is only read unless a word changes.
void keepStoredBitsOnly(const gdcm::DataSet& dataSet, QByteArray& bytes)
{
    // The defaults describe a word that is used in full: Bits Stored falls back to Bits Allocated
    // and High Bit to one below Bits Stored. With 16 allocated and 12 stored and no High Bit
    // written, the value is taken to end at bit 11.
    const int bitsAllocated = readIntTag(dataSet, QStringLiteral("00280100"), 0);
    const int bitsStored = readIntTag(dataSet, QStringLiteral("00280101"), bitsAllocated);
    const data::dicom::wadouri::StoredBits bits{bitsAllocated, bitsStored,
                                                readIntTag(dataSet, QStringLiteral("00280102"), bitsStored - 1),
                                                readIntTag(dataSet, QStringLiteral("00280103"), 0) != 0};
    const auto length = (unsigned long long)(bytes.size());
    // The test goes through constData, which leaves the buffer shared. data() below makes a
    // private copy of a shared buffer first, so the file's cached pixels keep their content, and
    // that copy is paid for only when a word changes.
    if (!data::dicom::wadouri::storedBitsWouldChange(bytes.constData(), length, bits))
        return;
    data::dicom::wadouri::keepStoredBits(bytes.data(), length, bits);
}

} // namespace

namespace frame_decoding {

// Knows two forms of id. One that parses as a wadouri id yields a frame of at least 1, even if the
// file holds a single image. Otherwise the number after /frames/ is taken. No result means the id
// names no frame, and readers go straight to the top-level attributes.
std::optional<int> imageIdFrameNumber(const QString& imageId)
{
    const data::dicom::wadouri::ParsedImageId parsed = data::dicom::wadouri::parseImageId(imageId);
    if (!parsed.url.isEmpty())
        return std::max(parsed.frame, 1);
    const QString marker = QStringLiteral("/frames/");
    const qsizetype at = imageId.indexOf(marker);
    if (at < 0)
        return std::nullopt;
    const qsizetype start = at + marker.size();
    // The number ends at the next slash, else at a question mark, else at the end of the id: both
    // /frames/12/x and /frames/12?x=1 give 12. Frames count from 1, so /frames/0 gives no result,
    // as does text that is not a number.
    qsizetype end = imageId.indexOf(QLatin1Char('/'), start);
    if (end < 0)
        end = imageId.indexOf(QLatin1Char('?'), start);
    if (end < 0)
        end = imageId.size();
    bool ok = false;
    const int number = imageId.mid(start, end - start).toInt(&ok, 10);
    if (!ok || number <= 0)
        return std::nullopt;
    return number;
}

// Settles how a frame will be shown, from its attributes alone. The order matters: the RGB
// decision comes first and cancels the rescale, a modality table may then replace the rescale, and
// prescale and displayType are derived last from what is left. decodedPhotometric is what the
// decoder reports for its output and goes before the data set's own value, as a decoder may have
// changed the colour space.
DisplayScalars decideDisplayScalars(const gdcm::DataSet& dataSet, const QString& imageId,
                                    const QString& decodedPhotometric)
{
    DisplayScalars d;
    const Rescale rescale = readRescale(dataSet, imageId);
    d.slope = rescale.slope;
    d.intercept = rescale.intercept;
    d.modality = resolveModality(dataSet, imageId);
    d.suvFactor = resolveSuvFactor(d.modality, imageId);

    d.rows = requireIntTag(dataSet, QStringLiteral("00280010"), QStringLiteral("Rows"));
    d.columns = requireIntTag(dataSet, QStringLiteral("00280011"), QStringLiteral("Columns"));
    // 1-bit images arrive unpacked, a byte per pixel.
    const int fileBitsAllocated = requireIntTag(dataSet, QStringLiteral("00280100"), QStringLiteral("BitsAllocated"));
    d.bitsAllocated = fileBitsAllocated == 1 ? 8 : fileBitsAllocated;
    // An unpacked one-bit sample is a plain 0 or 1 in a byte, so it is read as unsigned whatever
    // the file says.
    d.pixelRepresentation = fileBitsAllocated == 1 ? 0 : readIntTag(dataSet, QStringLiteral("00280103"), 0);
    d.samples = readSamplesPerPixel(dataSet);
    d.storedType = storedScalarType(d.bitsAllocated, d.pixelRepresentation);
    // Dimensions that cannot describe an image would otherwise reach the copy.
    if (d.rows <= 0 || d.columns <= 0)
        fail(QStringLiteral("不支持的图像尺寸: rows=%1 columns=%2").arg(d.rows).arg(d.columns));

    // Palette indices and YCbCr samples are shown as 8-bit RGB, without rescale.
    d.photometric = (decodedPhotometric.trimmed().isEmpty() ? readPhotometricInterpretation(dataSet) : decodedPhotometric)
                        .trimmed()
                        .toUpper();
    if (d.samples == 3 && isUndoneByTheDecoder(d.photometric))
        d.photometric = QStringLiteral("RGB");
    d.toRgb = showsAsRgb(dataSet, d.photometric, d.samples, d.bitsAllocated);
    d.components = d.toRgb ? 3 : d.samples;
    // The identity makes prescale come out false below, so the RGB bytes are copied as they are
    // and the reported slope and intercept match the pixels.
    if (d.toRgb) {
        d.slope = 1.0;
        d.intercept = 0.0;
    }

    // A usable table takes the place of the rescale, so slope and intercept go back to the
    // identity. When a table is there but unusable, the rescale read earlier stays in force and
    // the flag travels with the image so that the viewer can tell.
    if (!d.toRgb && d.samples == 1) {
        lookup_tables::TableRead modalityLut = lookup_tables::readModalityLut(dataSet, d.pixelRepresentation != 0);
        if (modalityLut.table) {
            d.modalityLut = std::make_shared<const LookupTable>(std::move(*modalityLut.table));
            d.slope = 1.0;
            d.intercept = 0.0;
        } else if (!modalityLut.problem.isEmpty()) {
            d.unusableModalityLut = true;
            qWarning().noquote() << QStringLiteral("Modality LUT Sequence of %1 not used: %2").arg(imageId, modalityLut.problem);
        }
    }

    // An identity rescale, up to rounding noise in the written decimals, keeps the stored type and
    // avoids a conversion to float. Slope 1 with intercept -1024 needs it, slope 1 with intercept
    // 0 does not.
    const bool rescaleNeeded =
        d.modalityLut || std::abs(d.slope - 1.0) > 1e-6 || std::abs(d.intercept) > 1e-6;
    d.suvApplies = !d.toRgb && d.modality == QLatin1String("PT") && d.suvFactor && !std::isnan(*d.suvFactor);
    d.prescale = rescaleNeeded || d.suvApplies;
    // This has to agree with how decodeImageFrame fills the scalars: a plain copy for RGB and
    // stored types, prescaleInto, which writes floats, when prescale is set.
    d.displayType = d.toRgb ? VTK_UNSIGNED_CHAR : d.prescale ? VTK_FLOAT : d.storedType;
    return d;
}

// Marks the syntaxes under which decodeImageFrame may try the bytes as JPEG-LS after all. Other
// native syntaxes are passed through by the decoder but get no second try.
bool isUncompressedTransferSyntax(const QString& uid)
{
    return uid == kImplicitLittleEndian || uid == kExplicitLittleEndian;
}

QByteArray decodePixelBytesWithSyntax(const gdcm::DataSet& dataSet, const QString& imageId,
                                      const QByteArray& frameBytes, const QString& transferSyntaxUid)
{
    // Read first, so a missing attribute is reported whatever the syntax.
    readPixelDescription(dataSet);

    // What is not recognised as encapsulated is treated as native. Of the encapsulated syntaxes
    // just the two JPEG-LS ones are decoded here; the rest end in the failure at the bottom, so
    // their frames have to arrive already decoded and labelled with a native syntax.
    const bool encapsulated = transferSyntaxUid.startsWith(kEncapsulatedPrefix) || transferSyntaxUid == kRle;
    if (!encapsulated) {
        // Native bytes go through untouched (no byte swapping).
        if (frameBytes.isEmpty())
            fail(QStringLiteral("未读取到未压缩像素数据"));
        return frameBytes;
    }
    if (transferSyntaxUid == kJpegLsLossless || transferSyntaxUid == kJpegLsNearLossless)
        return decodeJpegLs(dataSet, imageId, frameBytes, transferSyntaxUid);
    fail(QStringLiteral("暂不支持的压缩 TransferSyntax: %1").arg(transferSyntaxUid));
}

} // namespace frame_decoding

// Decodes a frame, caches the image and returns it. target is a wish and not a promise: an image
// answered from the cache, or one whose size, type or components differ from the slot, lives in
// other memory, so a caller filling a volume must check where the pixels went.
IImage decodeImageFrame(const data::dicom::cache::ImageFrame& frame, const SliceTarget* target)
{
    using frame_decoding::decodePixelBytesWithSyntax;
    using frame_decoding::isUncompressedTransferSyntax;

    const QString& imageId = frame.imageId;
    if (std::optional<IImage> cached = IImageCache::instance().getImage(imageId))
        return *cached;

    // The shared pointer is kept for the whole function because dataSet and the group pointers
    // taken from it refer into this object.
    const std::shared_ptr<const gdcm::DataSet> dataSetPointer = data::dicom::MetaDataManager::instance().get(imageId);
    if (!dataSetPointer)
        fail(QStringLiteral("未找到元数据: %1").arg(imageId));
    const gdcm::DataSet& dataSet = *dataSetPointer;
    if (frame.pixelData.isEmpty())
        fail(QStringLiteral("像素二进制为空: %1").arg(imageId));

    // The frame's own syntax describes the bytes in hand and goes first. The data set's value is
    // next, and implicit little endian, DICOM's default, is the last choice.
    QString syntax = frame.transferSyntaxUid.trimmed();
    if (syntax.isEmpty())
        syntax = tagRead::readTagStringValue(dataSet, QStringLiteral("00083002"), 0).value_or(QString()).trimmed();
    if (syntax.isEmpty())
        syntax = kImplicitLittleEndian;

    const QString rowsTag = QStringLiteral("00280010");
    const QString columnsTag = QStringLiteral("00280011");
    const QString bitsAllocatedTag = QStringLiteral("00280100");

    QByteArray bytes;
    bool decodedAsJpegLs = false;
    {
        const int rows = requireIntTag(dataSet, rowsTag, QStringLiteral("Rows"));
        const int columns = requireIntTag(dataSet, columnsTag, QStringLiteral("Columns"));
        const int bitsAllocated = requireIntTag(dataSet, bitsAllocatedTag, QStringLiteral("BitsAllocated"));
        const int samples = readSamplesPerPixel(dataSet);
        // Bits are rounded up to whole bytes per sample: (12 + 7) / 8 is 2, and (1 + 7) / 8 is 1,
        // which suits one-bit images that arrive unpacked. A 512 x 512 grey image of 16 bits gives
        // 524288.
        const qint64 expected = byteCount({rows, columns, samples, (qint64(bitsAllocated) + 7) / 8});
        decodedAsJpegLs = syntax == kJpegLsLossless || syntax == kJpegLsNearLossless;
        try {
            bytes = decodePixelBytesWithSyntax(dataSet, imageId, frame.pixelData, syntax);
        } catch (const std::exception&) {
            if (!isUncompressedTransferSyntax(syntax))
                throw;
            bytes = decodePixelBytesWithSyntax(dataSet, imageId, frame.pixelData, kJpegLsLossless);
            decodedAsJpegLs = true;
        }
        // A JPEG-LS stream labelled as native is shorter than the frame: decode it.
        if (qint64(bytes.size()) < expected && isUncompressedTransferSyntax(syntax)) {
            // A native frame that is merely cut short comes this way too and ends in the JPEG-LS
            // failure, as it lacks the start and end markers. decodedAsJpegLs then keeps the plane
            // step below from rearranging samples that came out of this decoder.
            bytes = decodePixelBytesWithSyntax(dataSet, imageId, frame.pixelData, kJpegLsLossless);
            decodedAsJpegLs = true;
        }
    }

    // Comes before the rescale and the lookups, which take a word as a number. With 12 unsigned
    // bits stored and an overlay in the top bits, the word 0x8123 must count as 0x123, or it would
    // be far too bright and index past a table's range.
    keepStoredBitsOnly(dataSet, bytes);

    const frame_decoding::DisplayScalars scalars =
        frame_decoding::decideDisplayScalars(dataSet, imageId, frame.photometricInterpretation);
    const int rows = scalars.rows;
    const int columns = scalars.columns;
    const int bitsAllocated = scalars.bitsAllocated;
    const int samples = scalars.samples;
    const int storedType = scalars.storedType;
    const double slope = scalars.slope;
    const double intercept = scalars.intercept;
    const QString& modality = scalars.modality;
    const std::optional<double>& suvFactor = scalars.suvFactor;
    const qint64 valueCount = byteCount({rows, columns, samples});
    const qint64 needed = byteCount({valueCount, bitsAllocated / 8});
    // The later steps rely on this test: interleaving, palette lookup, copy and rescale read up to
    // needed bytes without looking at the length again. Extra bytes at the end are accepted and
    // ignored. Rows and columns are known to be positive by now, so needed is a real size.
    if (qint64(bytes.size()) < needed)
        fail(QStringLiteral("像素字节长度不足，无法填充 vtkImageData"));

    // Colour planes one after another, as native files with Planar Configuration 1 keep
    // them, would show as a scrambled picture in an interleaved vtkImageData.
    if (samples == 3 && !decodedAsJpegLs && readIntTag(dataSet, QStringLiteral("00280006"), 0) == 1
        && holdsNativePixelData(dataSet))
        bytes = interleavePlanes(bytes, valueCount / 3, bitsAllocated / 8);

    // Palette indices and YCbCr samples are shown as RGB.
    if (scalars.toRgb)
        bytes = convertToRgb(dataSet, scalars.photometric, bytes, valueCount, bitsAllocated, scalars.pixelRepresentation);
    const int components = scalars.components;
    const int scalarType = scalars.toRgb ? VTK_UNSIGNED_CHAR : storedType;
    const qint64 scalarCount = qint64(rows) * columns * components;
    // For RGB the bytes were replaced by the converted ones, so the size of the stored samples no
    // longer applies. An 8-bit palette image of 512 x 512 has needed 262144 but 786432 bytes to
    // copy.
    const qint64 scalarBytes = scalars.toRgb ? scalarCount : needed;
    const bool suvApplies = scalars.suvApplies;
    const bool prescale = scalars.prescale;

    vtkSmartPointer<vtkImageData> imageData = vtkSmartPointer<vtkImageData>::New();
    // Extents include their end, so 512 columns run from 0 to 511, and the z range 0 to 0 is a
    // single slice.
    imageData->SetExtent(0, columns - 1, 0, rows - 1, 0, 0);
    imageData->SetSpacing(readVtkSpacing(dataSet, imageId).data());
    imageData->SetOrigin(readImagePositionPatient(dataSet, imageId).data());
    if (const auto axes = readImageOrientationAxes(dataSet, imageId)) {
        vtkNew<vtkMatrix3x3> direction;
        for (int i = 0; i < 3; ++i) {
            // The axes go into the columns of the matrix: VTK multiplies it with the scaled index,
            // so the first column is the way x steps through the patient. Writing them as rows
            // would transpose the orientation.
            direction->SetElement(i, 0, axes->row[size_t(i)]);
            direction->SetElement(i, 1, axes->column[size_t(i)]);
            direction->SetElement(i, 2, axes->normal[size_t(i)]);
        }
        imageData->SetDirectionMatrix(direction);
    }
    // Straight into the caller's slot of a volume when the slice is what the slot expects.
    vtkSmartPointer<vtkDataArray> slot;
    // All four properties must match, as the view writes in the slot's layout. A frame that turns
    // out as float in a volume of shorts, for example, gets its own memory, and the slot is left
    // untouched.
    if (target && target->columns == columns && target->rows == rows && target->scalarType == scalars.displayType
        && target->components == components)
        slot = makeVoxelView(target->buffer, target->byteOffset, scalars.displayType, components, qint64(rows) * columns);
    imageData->GetPointData()->SetScalars(
        slot ? slot : allocateImageScalars(scalars.displayType, components, qint64(rows) * columns));
    // Without a prescale the display type equals the type of the bytes, so a plain copy is enough;
    // the other branch writes floats, which is what displayType allocated.
    if (!prescale) {
        std::memcpy(imageData->GetScalarPointer(), bytes.constData(), size_t(scalarBytes));
    } else {
        prescaleInto(scalarType, bytes.constData(), static_cast<float*>(imageData->GetScalarPointer()), scalarCount,
                     slope, intercept, suvApplies ? suvFactor : std::nullopt, scalars.modalityLut.get());
    }

    IImage image;
    image.imageId = imageId;
    image.imageData = imageData;
    image.numberOfComponents = imageData->GetNumberOfScalarComponents();
    const int* dims = imageData->GetDimensions();
    // Counts the scalars as shown, not as stored: 512 x 512 samples of 16 bits turned into float
    // take 1048576 bytes. The figure is the same for pixels that lie in a volume's slot.
    image.sizeInBytes = byteCount({dims[0], dims[1], dims[2], imageData->GetScalarSize(), image.numberOfComponents});
    image.photometricInterpretation = scalars.toRgb ? QStringLiteral("RGB") : scalars.photometric;
    // Three components alone do not make an image RGB: samples in a colour space that is shown as
    // stored keep their own photometric name and leave this false.
    image.rgb = image.numberOfComponents == 3 && image.photometricInterpretation == QLatin1String("RGB");
    image.unusableLookupTable = scalars.unusableModalityLut;
    if (components >= 3) {
        const Window window = fullRangeWindow(colourSampleBits(dataSet, scalars));
        image.windowWidth = window.width;
        image.windowCenter = window.center;
    } else {
        // Presentation LUT Shape INVERSE shows grey inverted, as MONOCHROME1 is; MONOCHROME1 files
        // write INVERSE for their own inversion, which is not a second one.
        const bool monochrome1 = image.photometricInterpretation == QLatin1String("MONOCHROME1");
        image.invert = monochrome1
            || tagRead::readTagStringValue(dataSet, QStringLiteral("20500020"), 0).value_or(QString()).trimmed().toUpper()
                == QLatin1String("INVERSE");
        std::shared_ptr<const LookupTable> voiLut;
        if (!suvApplies && !hasOwnWindow(dataSet, imageId)) {
            // The table's input is the rescaled value, so its first mapped value has to be read as
            // signed when that can be negative: unsigned samples with intercept -1024 start at
            // -1024.
            const bool signedValues = scalars.pixelRepresentation != 0 || scalars.intercept < 0.0;
            // The frame's VOI LUT (its Frame VOI LUT group) before the image's.
            lookup_tables::TableRead read;
            if (const std::optional<int> frame = frame_decoding::imageIdFrameNumber(imageId)) {
                if (const gdcm::DataSet* group =
                        readFrameFunctionalGroupMacroDataSet(dataSet, *frame, QStringLiteral("00289132")))
                    read = lookup_tables::readVoiLut(*group, signedValues);
            }
            // The image's table is a fallback for a frame that has none. A frame table that exists
            // but cannot be used is reported and not replaced, since the image's table may not be
            // meant for that frame.
            if (!read.table && read.problem.isEmpty())
                read = lookup_tables::readVoiLut(dataSet, signedValues);
            if (read.table) {
                voiLut = std::make_shared<const LookupTable>(std::move(*read.table));
            } else if (!read.problem.isEmpty()) {
                image.unusableLookupTable = true;
                qWarning().noquote() << QStringLiteral("VOI LUT Sequence of %1 not used: %2").arg(imageId, read.problem);
            }
        }
        // Called after the scalars are filled, because without a window or a table the default
        // comes from their range.
        const Window window = chooseDefaultWindow(dataSet, imageId, suvApplies, imageData, voiLut.get());
        image.windowWidth = window.width;
        image.windowCenter = window.center;
        image.voiLut = voiLut;
        // The SUV window's ends are the values it names, black at 0 and white at its width.
        image.voiFunction = suvApplies ? VoiFunction::LinearExact
            : voiLut                   ? VoiFunction::Linear
                                       : readVoiFunction(dataSet, imageId);
    }
    // Tells later readers whether the pixels already include the values listed here; with applied
    // set, using slope, intercept or table again would count them twice. Slope and intercept are
    // those left after decideDisplayScalars, so they are 1 and 0 for RGB and for a modality table.
    image.prescale.requested = true;
    image.prescale.applied = prescale;
    image.prescale.parameters = IImagePrescaleParameters{
        modality, slope, intercept, suvFactor,
        modality == QLatin1String("PT") ? petUnitsText(dataSet) : QString(), scalars.modalityLut != nullptr};

    // Stored as the last step, when the image is complete. An exception on the way leaves no
    // entry, and the next request decodes again.
    IImageCache::instance().putImage(image);
    return image;
}

} // namespace render::cache
