#pragma once

// JPEG-LS streams decoded as T.87 says, sample by sample, counting the bits each needs. CharLS takes
// the bits missing from a stream whose last byte was cut off for zeros and decodes it without a
// word, and CharLS 2.4 aborts the process (its assertions are on) on some streams with preset
// coding parameters of their own; so every stream of the forms read here is decoded here, of one
// component or more, in any interleave, and CharLS is left only the forms it alone reads.
// What dcmtk shows, this shows: a stream T.87's parameters do not decode whole is read again as
// dcmtk's codec reads it; mapping tables and the point transform are not applied,
// and a scan may name a component by an id the frame header does not give.

#include <QByteArrayView>
#include <QString>

#include <optional>

namespace data::dicom::codecs::jpegls_decoder {

// Why the stream's scans do not hold every sample of the frame (its data ends first, or a marker
// comes in its place); nothing when they do, and for streams not read here (see decodeInto).
std::optional<QString> cutShort(QByteArrayView stream);

// What a stream's frame header (SOF55) says.
struct FrameHeader {
    int precision = 0;
    int rows = 0;
    int columns = 0;
    int components = 0;

    // The decoded frame's size in samples of bytesPerSample.
    qsizetype bytes(int bytesPerSample) const
    {
        return qsizetype(rows) * columns * components * bytesPerSample;
    }
};

// The first frame header from the start of image; nothing when the stream has none before its
// first scan.
std::optional<FrameHeader> frameHeader(QByteArrayView stream);

enum class Decode {
    Whole,   // every sample written
    Cut,     // the stream does not hold every sample
    Corrupt, // the data does not decode, or breaks T.87's rules: no sample of it may be shown
    Unread,  // a form only CharLS reads (its own colour transforms, the size in a later
             // segment), with the default coding parameters: CharLS decides
};

// The stream's samples into target, pixel by pixel (a pixel's components together), as rows of
// little-endian samples of bytesPerSample (1 or 2), as far as targetBytes reaches: a target
// smaller than the frame takes its first bytes.
Decode decodeInto(QByteArrayView stream, char* target, qsizetype targetBytes, int bytesPerSample);

} // namespace data::dicom::codecs::jpegls_decoder
