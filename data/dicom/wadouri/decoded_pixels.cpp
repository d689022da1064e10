#include "data/dicom/wadouri/decoded_pixels.h"

#include "data/dicom/encapsulated_frames.h"
#include "data/dicom/tag_read.h"
#include "data/dicom/wadouri/unused_bits.h"

#include <QMutexLocker>

#include <gdcmDataElement.h>
#include <gdcmDataSet.h>
#include <gdcmFragment.h>
#include <gdcmSequenceOfFragments.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace data::dicom::wadouri::decoded_pixels {

namespace {

namespace tagRead = data::dicom::tagRead;

const QString kRle = QStringLiteral("1.2.840.10008.1.2.5");
const QString kExplicitBigEndian = QStringLiteral("1.2.840.10008.1.2.2");

[[noreturn]] void fail(const QString& text)
{
    throw std::runtime_error(text.toStdString());
}

int readInt(const gdcm::DataSet& dataSet, quint16 group, quint16 element, int whenAbsent)
{
    const std::optional<double> v = tagRead::readTagNumberValue(dataSet, group, element, 0);
    if (!v || !std::isfinite(*v) || std::abs(*v) > double(std::numeric_limits<int>::max()))
        return whenAbsent;
    return int(*v);
}

bool isEncapsulated(const QString& uid)
{
    return uid.startsWith(QLatin1String("1.2.840.10008.1.2.4")) || uid == kRle;
}

bool isJpeg2000(const QString& uid)
{
    return uid == QLatin1String("1.2.840.10008.1.2.4.90") || uid == QLatin1String("1.2.840.10008.1.2.4.91")
        || uid == QLatin1String("1.2.840.10008.1.2.4.92") || uid == QLatin1String("1.2.840.10008.1.2.4.93");
}

qint64 pixelsPerFrame(const PixelLayout& l)
{
    return qint64(l.rows) * qint64(l.columns);
}

// The native Pixel Data bytes as the file holds them.
QByteArray nativePixelBytes(const gdcm::DataSet& dataSet)
{
    QMutexLocker locker(&tagRead::gdcmDataSetReadMutex());
    const gdcm::Tag pixelTag(0x7FE0, 0x0010);
    if (!dataSet.FindDataElement(pixelTag))
        return {};
    const gdcm::ByteValue* value = dataSet.GetDataElement(pixelTag).GetByteValue();
    if (!value || !value->GetPointer())
        return {};
    return QByteArray(value->GetPointer(), qsizetype(value->GetLength()));
}

// PackBits, as the RLE transfer syntax defines it, into exactly `count` bytes.
bool unpackSegment(const uchar* in, qint64 size, uchar* out, qint64 count)
{
    qint64 pos = 0;
    qint64 written = 0;
    while (written < count && pos < size) {
        const int n = int(qint8(in[pos++]));
        if (n >= 0) {
            const qint64 literal = std::min<qint64>(n + 1, count - written);
            if (pos + literal > size)
                return false;
            std::memcpy(out + written, in + pos, size_t(literal));
            written += literal;
            pos += n + 1;
        } else if (n != -128) {
            if (pos >= size)
                return false;
            const qint64 run = std::min<qint64>(1 - n, count - written);
            std::memset(out + written, in[pos++], size_t(run));
            written += run;
        }
    }
    return written == count;
}

// Each frame's RLE data, its fragments joined; empty when the frames cannot be found (`error`
// says why).
QList<QByteArray> rleFrameFragments(const gdcm::DataSet& dataSet, const PixelLayout& l, QString& error)
{
    QMutexLocker locker(&tagRead::gdcmDataSetReadMutex());
    QList<QByteArray> out;
    const gdcm::Tag pixelTag(0x7FE0, 0x0010);
    const gdcm::SequenceOfFragments* fragments =
        dataSet.FindDataElement(pixelTag) ? dataSet.GetDataElement(pixelTag).GetSequenceOfFragments() : nullptr;
    if (!fragments) {
        error = QStringLiteral("RLE pixel data without fragments");
        return out;
    }
    const std::vector<QByteArrayView> views = fragmentViews(*fragments);
    const EncapsulatedFrames found = findEncapsulatedFrames(offsetTableView(*fragments), views, l.frames, false);
    error = found.error;
    for (const FrameFragments& frame : found.frames)
        out.append(frame.count == 1 ? views[size_t(frame.first)].toByteArray() : joinedFrame(views, frame));
    return out;
}

// One RLE frame (header and segments) into interleaved little-endian samples at `out`.
// `segment` is scratch for samples of more than one byte.
void decodeRleFrameInto(const char* data, qint64 size, qint64 pixelCount, int samples, int bytesPerSample, uchar* out,
                        QByteArray& segment)
{
    const auto* in = reinterpret_cast<const uchar*>(data);
    auto le32 = [&](qint64 i) {
        return quint32(in[i]) | (quint32(in[i + 1]) << 8) | (quint32(in[i + 2]) << 16) | (quint32(in[i + 3]) << 24);
    };
    if (size < 64)
        fail(QStringLiteral("RLE frame without its header"));
    const quint32 segments = le32(0);
    if (segments != quint32(samples * bytesPerSample))
        fail(QStringLiteral("RLE frame has %1 segments for %2 samples of %3 bytes").arg(segments).arg(samples).arg(bytesPerSample));
    const int stride = samples * bytesPerSample;
    if (stride > 1)
        segment.resize(qsizetype(pixelCount));
    for (quint32 s = 0; s < segments; ++s) {
        const qint64 begin = le32(4 + 4 * s);
        const qint64 end = s + 1 < segments ? qint64(le32(4 + 4 * (s + 1))) : size;
        if (begin < 64 || end < begin || end > size)
            fail(QStringLiteral("bad RLE segment offset"));
        // One byte per pixel: the segment is the frame.
        uchar* unpacked = stride == 1 ? out : reinterpret_cast<uchar*>(segment.data());
        if (!unpackSegment(in + begin, end - begin, unpacked, pixelCount))
            fail(QStringLiteral("RLE segment %1 is shorter than its frame").arg(s + 1));
        if (stride == 1)
            continue;
        // Segments run sample by sample, most significant byte first.
        const int sample = int(s) / bytesPerSample;
        const int byte = bytesPerSample - 1 - int(s) % bytesPerSample;
        uchar* target = out + sample * bytesPerSample + byte;
        for (qint64 p = 0; p < pixelCount; ++p)
            target[p * stride] = unpacked[p];
    }
}

// With broken, a frame that does not decode is noted there (and left zero) unless every frame fails.
QByteArray decodeRleFrames(const QList<QByteArray>& fragments, const PixelLayout& l, QMap<int, QString>* broken = nullptr)
{
    const int bytes = l.bitsAllocated / 8;
    const qint64 frameBytes = pixelsPerFrame(l) * l.samples * bytes;
    QByteArray out(qsizetype(frameBytes * l.frames), Qt::Uninitialized);
    QByteArray segment;
    QMap<int, QString> failed;
    for (qsizetype f = 0; f < fragments.size(); ++f) {
        uchar* target = reinterpret_cast<uchar*>(out.data()) + f * frameBytes;
        try {
            decodeRleFrameInto(fragments[f].constData(), fragments[f].size(), pixelsPerFrame(l), l.samples, bytes, target,
                               segment);
        } catch (const std::runtime_error& e) {
            if (!broken || fragments.size() == 1)
                throw;
            std::memset(target, 0, size_t(frameBytes));
            failed.insert(int(f) + 1, QStringLiteral("RLE frame %1: %2").arg(f + 1).arg(QString::fromUtf8(e.what())));
        }
    }
    if (!failed.isEmpty() && failed.size() == fragments.size())
        fail(failed.first());
    if (broken)
        broken->insert(failed);
    return out;
}

} // namespace

PixelLayout readPixelLayout(const gdcm::DataSet& dataSet, const QString& transferSyntaxUid)
{
    PixelLayout l;
    l.rows = readInt(dataSet, 0x0028, 0x0010, 0);
    l.columns = readInt(dataSet, 0x0028, 0x0011, 0);
    l.frames = std::max(readInt(dataSet, 0x0028, 0x0008, 1), 1);
    l.samples = std::max(readInt(dataSet, 0x0028, 0x0002, 1), 1);
    l.bitsAllocated = readInt(dataSet, 0x0028, 0x0100, 0);
    l.bitsStored = readInt(dataSet, 0x0028, 0x0101, l.bitsAllocated);
    l.highBit = readInt(dataSet, 0x0028, 0x0102, l.bitsStored - 1);
    l.pixelRepresentation = readInt(dataSet, 0x0028, 0x0103, 0);
    l.photometric = tagRead::readTagStringValue(dataSet, 0x0028, 0x0004, 0).value_or(QString()).trimmed().toUpper();
    l.transferSyntaxUid = transferSyntaxUid;
    return l;
}

QByteArray unpackBits(const char* packed, qint64 packedBytes, qint64 pixelCount)
{
    if (pixelCount < 0 || (pixelCount + 7) / 8 > packedBytes)
        fail(QStringLiteral("1-bit pixel data holds %1 bytes for %2 pixels").arg(packedBytes).arg(pixelCount));
    QByteArray out(qsizetype(pixelCount), Qt::Uninitialized);
    const auto* in = reinterpret_cast<const uchar*>(packed);
    char* o = out.data();
    // The first pixel is the least significant bit of the first byte.
    for (qint64 i = 0; i < pixelCount; ++i)
        o[i] = char((in[i >> 3] >> (i & 7)) & 1);
    return out;
}

QByteArray expandYbrFull422(const char* raw, qint64 rawBytes, qint64 pixelCount)
{
    if (pixelCount % 2 != 0 || rawBytes < pixelCount * 2)
        fail(QStringLiteral("YBR_FULL_422 pixel data holds %1 bytes for %2 pixels").arg(rawBytes).arg(pixelCount));
    QByteArray out(qsizetype(pixelCount * 3), Qt::Uninitialized);
    const auto* in = reinterpret_cast<const uchar*>(raw);
    auto* o = reinterpret_cast<uchar*>(out.data());
    // Y1 Y2 Cb Cr for each pair of pixels of a row.
    for (qint64 pair = 0; pair < pixelCount / 2; ++pair) {
        const uchar* p = in + pair * 4;
        uchar* q = o + pair * 6;
        q[0] = p[0];
        q[1] = p[2];
        q[2] = p[3];
        q[3] = p[1];
        q[4] = p[2];
        q[5] = p[3];
    }
    return out;
}

std::optional<QByteArray> decodeWithoutGdcm(const gdcm::DataSet& dataSet, const PixelLayout& l,
                                            QMap<int, QString>* brokenFrames)
{
    if (l.rows <= 0 || l.columns <= 0)
        return std::nullopt;
    const qint64 pixels = pixelsPerFrame(l) * l.frames;
    if (l.bitsAllocated == 1 && !isEncapsulated(l.transferSyntaxUid) && l.samples == 1) {
        // GDCM pads every row to a whole byte; the standard packs frames and rows back to back.
        const QByteArray raw = nativePixelBytes(dataSet);
        return unpackBits(raw.constData(), raw.size(), pixels);
    }
    if (l.photometric == QLatin1String("YBR_FULL_422") && !isEncapsulated(l.transferSyntaxUid) && l.samples == 3) {
        if (l.bitsAllocated != 8)
            fail(QStringLiteral("uncompressed YBR_FULL_422 with Bits Allocated %1").arg(l.bitsAllocated));
        if (l.columns % 2 != 0)
            fail(QStringLiteral("YBR_FULL_422 with an odd number of columns"));
        const QByteArray raw = nativePixelBytes(dataSet);
        return expandYbrFull422(raw.constData(), raw.size(), pixels);
    }
    if (l.transferSyntaxUid == kRle) {
        QString error;
        const QList<QByteArray> fragments = rleFrameFragments(dataSet, l, error);
        if (!error.isEmpty())
            fail(error);
        if (l.bitsAllocated == 32 || (l.samples == 3 && l.bitsAllocated == 16)) {
            // GDCM mixes up the bytes of these samples: it is not an alternative.
            return decodeRleFrames(fragments, l, brokenFrames);
        }
        // A frame cut short is never handed on, to be shown as if whole.
        if (brokenFrames && (l.bitsAllocated == 8 || l.bitsAllocated == 16) && (l.samples == 1 || l.samples == 3))
            return decodeRleFrames(fragments, l, brokenFrames);
        // For the other layouts this is several times faster than GDCM's stream-based decoder; whatever
        // it does not take (damaged segments) is left to GDCM as before.
        if ((l.bitsAllocated == 8 || l.bitsAllocated == 16) && (l.samples == 1 || l.samples == 3)) {
            try {
                return decodeRleFrames(fragments, l);
            } catch (const std::runtime_error&) {
                return std::nullopt;
            }
        }
    }
    return std::nullopt;
}

void repairGdcmBuffer(QByteArray& pixels, const PixelLayout& l)
{
    if (l.bitsAllocated == 32 && l.transferSyntaxUid == kExplicitBigEndian) {
        // GDCM swapped each 16-bit half; the halves themselves are still in big-endian order.
        char* p = pixels.data();
        for (qsizetype i = 0; i + 3 < pixels.size(); i += 4) {
            std::swap(p[i], p[i + 2]);
            std::swap(p[i + 1], p[i + 3]);
        }
    }
    // (With High Bit elsewhere the samples are whole words, taken apart when a frame is decoded.)
    if (isJpeg2000(l.transferSyntaxUid) && l.pixelRepresentation == 1 && l.bitsStored > 0
        && l.bitsStored < l.bitsAllocated && l.highBit == l.bitsStored - 1) {
        // The data set's Pixel Representation holds, whatever the code stream says.
        keepStoredBits(pixels.data(), (unsigned long long)(pixels.size()),
                       StoredBits{l.bitsAllocated, l.bitsStored, l.highBit, true});
    }
}

} // namespace data::dicom::wadouri::decoded_pixels
