#include "data/dicom/codecs/jpeg_frames.h"

#include "data/dicom/byte_stream_buffer.h"
#include "data/dicom/codecs/jpeg_decoder.h"
#include "data/dicom/codecs/jpegls_decoder.h"
#include "data/dicom/wadouri/unused_bits.h"

#include <gdcmFragment.h>
#include <gdcmImage.h>
#include <gdcmJPEG16Codec.h>
#include <gdcmJPEG8Codec.h>
#include <gdcmJPEGLSCodec.h>
#include <gdcmSequenceOfFragments.h>

#include <QByteArrayView>
#include <QString>

#include <cstring>
#include <exception>
#include <istream>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <streambuf>
#include <vector>

namespace data::dicom::codecs::jpeg_frames {

namespace {

// An output stream's buffer over a fixed span of memory: writing past its end fails the stream.
class SpanOutputBuffer : public std::streambuf {
public:
    SpanOutputBuffer(char* begin, size_t size) { setp(begin, begin + size); }
    size_t written() const { return size_t(pptr() - pbase()); }
};

// Frames of one image as GDCM's codecs see them: the fragments of the pixel data element.
const gdcm::SequenceOfFragments* fragmentsOf(const gdcm::Image& image)
{
    return image.GetDataElement().GetSequenceOfFragments();
}

unsigned frameCount(const gdcm::Image& image)
{
    return image.GetNumberOfDimensions() == 3 ? image.GetDimensions()[2] : 1u;
}

const gdcm::ByteValue* fragmentBytes(const gdcm::SequenceOfFragments& fragments, size_t index)
{
    const gdcm::Fragment& fragment = fragments.GetFragment(index);
    if (fragment.IsEmpty())
        return nullptr;
    const gdcm::ByteValue* bytes = fragment.GetByteValue();
    return bytes && bytes->GetPointer() && bytes->GetLength() > 0 ? bytes : nullptr;
}

// One frame through the 8- or 16-bit JPEG codec, set up as JPEGCodec sets up the one it picks;
// true when it wrote exactly `frameBytes`.
template <typename Codec>
bool decodeJpegFrame(const gdcm::Image& image, const gdcm::ByteValue& compressed, char* target,
                     unsigned long long frameBytes)
{
    Codec codec;
    codec.SetDimensions(image.GetDimensions());
    codec.SetPlanarConfiguration(image.GetPlanarConfiguration());
    codec.SetPhotometricInterpretation(image.GetPhotometricInterpretation());
    codec.gdcm::ImageCodec::SetPixelFormat(image.GetPixelFormat());
    data::dicom::ByteStreamBuffer input(compressed.GetPointer(), qsizetype(compressed.GetLength()));
    std::istream in(&input);
    SpanOutputBuffer output(target, size_t(frameBytes));
    std::ostream out(&output);
    try {
        // A stream that ends early leaves the codec suspended with a short frame.
        return codec.DecodeByStreams(in, out) && out && output.written() == frameBytes;
    } catch (const std::exception&) {
        return false;
    }
}

bool isJpegLossless(const gdcm::TransferSyntax& syntax)
{
    return syntax == gdcm::TransferSyntax::JPEGLosslessProcess14 || syntax == gdcm::TransferSyntax::JPEGLosslessProcess14_1;
}

// Whether decodeJpegLossless takes the image: JPEG lossless, one sample per pixel, grey, each frame
// in one fragment.
bool takesJpegLossless(const gdcm::Image& image)
{
    const gdcm::PixelFormat& format = image.GetPixelFormat();
    const gdcm::PhotometricInterpretation::PIType photometric = image.GetPhotometricInterpretation();
    const int bitsAllocated = format.GetBitsAllocated();
    const int bitsStored = format.GetBitsStored();
    if (!isJpegLossless(image.GetTransferSyntax()) || format.GetSamplesPerPixel() != 1
        || (bitsAllocated != 8 && bitsAllocated != 16)
        || (photometric != gdcm::PhotometricInterpretation::MONOCHROME1
            && photometric != gdcm::PhotometricInterpretation::MONOCHROME2)
        || bitsStored < 1 || bitsStored > bitsAllocated)
        return false;
    const bool cleanup = bitsAllocated == 16 && bitsStored != 16
                         && (image.AreOverlaysInPixelData() || image.UnusedBitsPresentInPixelData());
    if (cleanup && format.GetHighBit() != bitsStored - 1)
        return false; // GDCM also shifts the samples down then
    const gdcm::SequenceOfFragments* fragments = fragmentsOf(image);
    const unsigned frames = frameCount(image);
    const unsigned* dims = image.GetDimensions();
    const unsigned long long frameBytes = 1ull * dims[0] * dims[1] * unsigned(bitsAllocated / 8);
    return fragments && frames != 0 && fragments->GetNumberOfFragments() == frames && frameBytes != 0
           && frameBytes * frames == image.GetBufferLength();
}

QByteArrayView streamOf(const gdcm::ByteValue& bytes)
{
    return QByteArrayView(bytes.GetPointer(), qsizetype(bytes.GetLength()));
}

[[noreturn]] void failFrame(unsigned frame, const QString& why)
{
    throw std::runtime_error(QStringLiteral("JPEG frame %1 is cut short or corrupt (%2)").arg(frame + 1).arg(why).toStdString());
}

// JPEG lossless, one sample per pixel. GetBuffer runs JPEGCodec::Decode: each fragment, one
// frame, through the 8- or 16-bit codec its Bits Allocated selects, then ImageCodec's last
// step, which clears (or sign-extends from) the bits above High Bit when GDCM says unused bits
// or overlays may be in them. The same here: each stream is read to its end by
// jpeg_decoder::decodeLosslessInto, which decodes the common ones itself and leaves the others
// to the codec, writing into `target`. A frame cut short throws.
bool decodeJpegLossless(const gdcm::Image& image, char* target, unsigned long long length)
{
    if (!takesJpegLossless(image) || length != image.GetBufferLength())
        return false;
    const gdcm::PixelFormat& format = image.GetPixelFormat();
    const int bitsAllocated = format.GetBitsAllocated();
    const int bitsStored = format.GetBitsStored();
    const bool cleanup = bitsAllocated == 16 && bitsStored != 16
                         && (image.AreOverlaysInPixelData() || image.UnusedBitsPresentInPixelData());
    const gdcm::SequenceOfFragments* fragments = fragmentsOf(image);
    const unsigned frames = frameCount(image);
    const unsigned long long frameBytes = length / frames;

    for (unsigned frame = 0; frame < frames; ++frame) {
        const gdcm::ByteValue* compressed = fragmentBytes(*fragments, frame);
        if (!compressed)
            failFrame(frame, QStringLiteral("no bytes"));
        char* frameTarget = target + frame * frameBytes;
        QString why;
        const jpeg_decoder::LosslessDecode own = jpeg_decoder::decodeLosslessInto(
            streamOf(*compressed), frameTarget, qsizetype(frameBytes), bitsAllocated / 8, &why);
        if (own == jpeg_decoder::LosslessDecode::Cut)
            failFrame(frame, why);
        if (own == jpeg_decoder::LosslessDecode::Written)
            continue;
        const bool decoded = bitsAllocated == 8 ? decodeJpegFrame<gdcm::JPEG8Codec>(image, *compressed, frameTarget, frameBytes)
                                                : decodeJpegFrame<gdcm::JPEG16Codec>(image, *compressed, frameTarget, frameBytes);
        if (!decoded) {
            // GetBuffer decides, once every stream it would decode is known to be whole.
            for (unsigned next = frame + 1; next < frames; ++next) {
                const gdcm::ByteValue* bytes = fragmentBytes(*fragments, next);
                if (bytes
                    && jpeg_decoder::decodeLosslessInto(streamOf(*bytes), nullptr, 0, 0, &why)
                           == jpeg_decoder::LosslessDecode::Cut)
                    failFrame(next, why);
            }
            return false;
        }
    }

    if (cleanup)
        wadouri::clearUnusedBits(target, length, bitsStored, format.GetPixelRepresentation() != 0);
    return true;
}

// DecodeExtent is JPEG-LS decoding into a caller's buffer; it reads the fragments as items
// from a stream.
class JpegLsCodec : public gdcm::JPEGLSCodec {
public:
    using gdcm::JPEGLSCodec::DecodeExtent;
};

// An item header, little endian: (FFFE,element) and the value's length.
void appendItemHeader(std::vector<char>& stream, quint16 element, quint32 size)
{
    const char header[8] = {char(0xfe),         char(0xff),          char(element & 0xff),  char(element >> 8),
                            char(size & 0xff), char((size >> 8) & 0xff), char((size >> 16) & 0xff), char(size >> 24)};
    stream.insert(stream.end(), header, header + 8);
}

void appendBytes(std::vector<char>& stream, const gdcm::ByteValue& bytes, size_t size)
{
    stream.insert(stream.end(), bytes.GetPointer(), bytes.GetPointer() + size);
}

// The item stream of this thread, reused from frame to frame: fresh memory costs more than
// the copy.
std::vector<char>& itemStream()
{
    thread_local std::vector<char> stream;
    return stream;
}

// JPEG-LS. GetBuffer runs JPEGLSCodec::Decode: a single frame from all fragments joined, each
// frame of a multi-frame image from its own fragment cut after its last 0xD9 byte; CharLS's
// samples as they come, nothing cleared. DecodeExtent decodes the same bytes the same way.
bool decodeJpegLs(const gdcm::Image& image, char* target, unsigned long long length)
{
    const gdcm::PixelFormat& format = image.GetPixelFormat();
    if (format.GetBitsAllocated() % 8 != 0 || format.GetBitsAllocated() == 0 || format.GetSamplesPerPixel() < 1)
        return false;
    const gdcm::SequenceOfFragments* fragments = fragmentsOf(image);
    const unsigned frames = frameCount(image);
    const unsigned* dims = image.GetDimensions();
    const unsigned long long frameBytes = 1ull * dims[0] * dims[1] * format.GetPixelSize();
    if (!fragments || frames == 0 || fragments->GetNumberOfFragments() == 0 || frameBytes == 0
        || frameBytes * frames != length)
        return false;
    const bool multiFrame = image.GetNumberOfDimensions() == 3;
    if (multiFrame && fragments->GetNumberOfFragments() != frames)
        return false;

    std::vector<char>& stream = itemStream();
    const auto release = [&stream] {
        if (stream.capacity() > (size_t(16) << 20))
            std::vector<char>().swap(stream); // no pool thread keeps a large one
    };
    bool ok = true;
    for (unsigned frame = 0; ok && frame < frames; ++frame) {
        stream.clear();
        appendItemHeader(stream, 0xe000, 0); // empty basic offset table
        if (multiFrame) {
            const gdcm::ByteValue* compressed = fragmentBytes(*fragments, frame);
            if (!compressed) {
                ok = false;
                break;
            }
            const auto* bytes = reinterpret_cast<const unsigned char*>(compressed->GetPointer());
            size_t size = compressed->GetLength();
            while (size > 0 && bytes[size - 1] != 0xd9)
                --size;
            if (size == 0) {
                ok = false;
                break;
            }
            appendItemHeader(stream, 0xe000, quint32(size));
            appendBytes(stream, *compressed, size);
        } else {
            const size_t items = fragments->GetNumberOfFragments();
            size_t total = 0;
            for (size_t i = 0; ok && i < items; ++i) {
                const gdcm::ByteValue* compressed = fragments->GetFragment(i).GetByteValue();
                ok = compressed && compressed->GetPointer();
                total += ok ? size_t(compressed->GetLength()) : size_t(0);
            }
            if (!ok || total == 0 || total > 0xfffffff0u) {
                ok = false;
                break;
            }
            appendItemHeader(stream, 0xe000, quint32(total));
            for (size_t i = 0; i < items; ++i) {
                const gdcm::ByteValue& compressed = *fragments->GetFragment(i).GetByteValue();
                appendBytes(stream, compressed, compressed.GetLength());
            }
        }
        appendItemHeader(stream, 0xe0dd, 0);

        // CharLS writes the samples at the stream's own precision: one byte each up to 8 bits.
        // A stream of 8 bits or fewer in 16-bit words (Bits Stored 8 of 16, seen in real files)
        // is decoded to bytes and widened; any other disagreement with the data set is refused,
        // since GDCM's codec would hand back a frame of the wrong size.
        const QByteArrayView compressed(stream.data() + 16, qsizetype(stream.size()) - 24);
        const std::optional<jpegls_decoder::FrameHeader> header = jpegls_decoder::frameHeader(compressed);
        if (!header || unsigned(header->rows) != dims[1] || unsigned(header->columns) != dims[0]
            || header->components != int(format.GetSamplesPerPixel()) || header->precision < 2
            || header->precision > 16) {
            ok = false;
            break;
        }
        const int streamBytes = header->precision <= 8 ? 1 : 2;
        if (streamBytes > int(format.GetPixelSize() / format.GetSamplesPerPixel())) {
            ok = false;
            break;
        }
        const bool widen = streamBytes == 1 && format.GetBitsAllocated() == 16;
        gdcm::PixelFormat codecFormat = format;
        if (widen) {
            codecFormat.SetBitsAllocated(8);
            codecFormat.SetBitsStored(quint16(header->precision));
            codecFormat.SetHighBit(quint16(header->precision - 1));
        }
        JpegLsCodec codec;
        codec.SetDimensions(dims);
        codec.SetNumberOfDimensions(2);
        codec.SetPixelFormat(codecFormat);
        codec.SetPlanarConfiguration(image.GetPlanarConfiguration());
        codec.SetPhotometricInterpretation(image.GetPhotometricInterpretation());
        data::dicom::ByteStreamBuffer input(stream.data(), qsizetype(stream.size()));
        std::istream in(&input);
        char* frameTarget = target + frame * frameBytes;
        // Decoded by jpegls_decoder, which counts the bits it needs (CharLS shows a stream cut in
        // its last byte as whole) and refuses what CharLS would abort on; CharLS decodes only the
        // forms that does not read.
        const jpegls_decoder::Decode own = jpegls_decoder::decodeInto(
            compressed, frameTarget, qsizetype(frameBytes), int(format.GetBitsAllocated() / 8));
        if (own == jpegls_decoder::Decode::Whole)
            continue;
        if (own != jpegls_decoder::Decode::Unread) {
            ok = false;
            break;
        }
        try {
            if (!widen) {
                ok = codec.DecodeExtent(frameTarget, 0, dims[0] - 1, 0, dims[1] - 1, 0, 0, in);
            } else {
                // Decoded into the frame's second half, then spread over the whole frame from
                // its start: each 16-bit word is written where its byte has been read already.
                const size_t samples = size_t(frameBytes / 2);
                char* narrow = frameTarget + samples;
                ok = codec.DecodeExtent(narrow, 0, dims[0] - 1, 0, dims[1] - 1, 0, 0, in);
                for (size_t i = 0; ok && i < samples; ++i) {
                    const auto value = static_cast<unsigned char>(narrow[i]);
                    frameTarget[2 * i] = char(value);
                    frameTarget[2 * i + 1] = 0;
                }
            }
        } catch (const std::exception&) {
            ok = false;
        }
    }
    release();
    return ok;
}

} // namespace

bool decodeInto(const gdcm::Image& image, char* target, unsigned long long length)
{
    const gdcm::TransferSyntax syntax = image.GetTransferSyntax();
    if (isJpegLossless(syntax))
        return decodeJpegLossless(image, target, length);
    if (syntax == gdcm::TransferSyntax::JPEGLSLossless || syntax == gdcm::TransferSyntax::JPEGLSNearLossless)
        return decodeJpegLs(image, target, length);
    return false;
}

bool readsLosslessStreams(const gdcm::Image& image)
{
    return takesJpegLossless(image);
}

bool decidesAlone(const gdcm::Image& image)
{
    const gdcm::TransferSyntax syntax = image.GetTransferSyntax();
    return syntax == gdcm::TransferSyntax::JPEGLSLossless || syntax == gdcm::TransferSyntax::JPEGLSNearLossless;
}

} // namespace data::dicom::codecs::jpeg_frames
