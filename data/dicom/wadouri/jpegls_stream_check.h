#pragma once

// CharLS takes the bits missing from a JPEG-LS stream whose last byte was cut off for zeros, and
// decodes it without a word: the frame is shown as if whole. Here a stream is decoded as T.87 says,
// sample by sample, counting the bits it needs; a stream of one component is decoded here instead
// of by CharLS, so that its bits are read once.

#include <QByteArrayView>
#include <QString>

#include <optional>

namespace data::dicom::wadouri::jpegls_stream_check {

// Why the stream's scans do not hold every sample of the frame (its data ends first, or a marker
// comes in its place); nothing when they do, and for streams read here only in part (restart
// intervals, mapping tables, sample interleaving, point transforms): CharLS decides those alone.
std::optional<QString> cutShort(QByteArrayView stream);

enum class GreyDecode { Whole, Cut, Unread };

// A one-component stream's samples into target (rows of little-endian samples of bytesPerSample,
// targetBytes in all): Whole when written, Cut when the stream does not hold them all, Unread for
// streams not read here (as cutShort; more components; samples wider than bytesPerSample; another
// size) and for data that does not decode: CharLS decides those.
GreyDecode decodeGreyInto(QByteArrayView stream, char* target, qsizetype targetBytes, int bytesPerSample);

} // namespace data::dicom::wadouri::jpegls_stream_check
