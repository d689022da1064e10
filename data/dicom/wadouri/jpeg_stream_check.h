#pragma once

// GDCM's JPEG codec decodes a stream that breaks off inside its image data (a premature end of
// data, a bad Huffman code, no end of image) without failing: libjpeg warns, fills the rest of
// the image with a flat value, and GDCM hands the frame back as if it were whole. Before GDCM
// decodes, libjpeg (libjpeg-turbo) reads every 8-bit lossy stream of the pixel data to its end,
// decoding at an eighth of the size, and the warnings it gives are counted.

#include <QString>

#include <optional>

namespace gdcm {
class Image;
}

namespace data::dicom::wadouri::jpeg_stream_check {

// Why one of the image's 8-bit lossy JPEG streams cannot give a whole frame (the frame number,
// counted from 1, and libjpeg's words); nothing when every stream reads to its end, for other
// transfer syntaxes, and for streams libjpeg-turbo does not read (12-bit samples): GDCM decides
// those alone. The streams are read one after another across the fragments, wherever a frame's
// fragments begin and end.
std::optional<QString> brokenStream(const gdcm::Image& image);

} // namespace data::dicom::wadouri::jpeg_stream_check
