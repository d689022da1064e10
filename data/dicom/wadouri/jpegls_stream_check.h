#pragma once

// CharLS takes the bits missing from a JPEG-LS stream whose last byte was cut off for zeros, and
// decodes it without a word: the frame is shown as if whole. Here a stream is decoded as T.87 says,
// sample by sample, only to count the bits it needs.

#include <QByteArrayView>
#include <QString>

#include <optional>

namespace data::dicom::wadouri::jpegls_stream_check {

// Why the stream's scans do not hold every sample of the frame (its data ends first, or a marker
// comes in its place); nothing when they do, and for streams read here only in part (restart
// intervals, mapping tables, sample interleaving, point transforms): CharLS decides those alone.
std::optional<QString> cutShort(QByteArrayView stream);

} // namespace data::dicom::wadouri::jpegls_stream_check
