#pragma once

// GDCM's JPEG codec decodes a stream that breaks off inside its image data (a premature end of
// data, a bad Huffman code, no end of image) without failing: libjpeg warns, fills the rest of
// the image with a flat value, and GDCM hands the frame back as if it were whole. So does a
// stream that ends after some of its scans, with an end-of-image marker. Before GDCM decodes,
// every frame's stream is read to its end here: lossy streams by libjpeg (libjpeg-turbo),
// decoding at an eighth of the size, counting the warnings it gives (12-bit streams too, read as
// 8-bit ones: the entropy-coded data does not depend on the sample precision); lossless streams
// symbol by symbol; and the scans of every stream must give every coefficient (or sample) of
// every component. JPEG-LS streams are decoded once more for the bits they need
// (jpegls_decoder.h).

#include <QByteArrayView>
#include <QMap>
#include <QString>

namespace gdcm {
class Image;
}

namespace data::dicom::codecs::jpeg_decoder {

// The frames (counted from 1) whose JPEG or JPEG-LS streams cannot give a whole frame, with why (libjpeg's
// words, or what is missing). The image's frames are one fragment each (PaletteHidingImageReader
// puts them so). Empty for other transfer syntaxes, and for streams libjpeg cannot read at all:
// GDCM decides those alone.
// losslessReadWhileDecoded: the image is JPEG lossless and its decoder reads each stream through
// decodeLosslessInto (jpeg_frames::readsLosslessStreams); its streams are not read twice.
QMap<int, QString> brokenStreams(const gdcm::Image& image, bool losslessReadWhileDecoded = false);

enum class LosslessDecode {
    Written, // the samples are in target
    Whole,   // the stream is whole, its samples are for GDCM's codec to decode
    Cut,     // the stream cannot give the whole frame (why says why)
    Unread,  // not a lossless stream this follows: GDCM decides
};

// A JPEG lossless stream read to its end, symbol by symbol; a stream of one component and one scan
// without restart intervals is decoded into target on the way (rows of little-endian samples of
// bytesPerSample, targetBytes in all), as GDCM's lossless codec decodes it. Without a target the
// stream is only read.
LosslessDecode decodeLosslessInto(QByteArrayView stream, char* target, qsizetype targetBytes, int bytesPerSample,
                                  QString* why = nullptr);

} // namespace data::dicom::codecs::jpeg_decoder
