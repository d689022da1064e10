#pragma once

// Pixel layouts that GDCM 3.0 does not hand back as whole samples, one after
// another, little endian, interleaved, one byte or more per sample. The data-set
// cache decodes a few of them itself and repairs others after GetBuffer, so that
// every file's pixel data is in that one form.

#include <QByteArray>
#include <QMap>
#include <QString>

#include <optional>

namespace gdcm {
class DataSet;
}

namespace data::dicom::wadouri::decoded_pixels {

struct PixelLayout {
    int rows = 0;
    int columns = 0;
    int frames = 1;
    int samples = 1;
    int bitsAllocated = 0;
    int bitsStored = 0;
    int highBit = -1;
    int pixelRepresentation = 0;
    QString photometric;
    QString transferSyntaxUid;
};

PixelLayout readPixelLayout(const gdcm::DataSet& dataSet, const QString& transferSyntaxUid);

// Pixels decoded here instead of by GDCM: 1-bit images (unpacked to a byte per
// pixel), uncompressed YBR_FULL_422 (to three samples per pixel) and RLE with one
// fragment per frame (GDCM's decode is wrong for 16-bit colour and 32-bit samples and
// slow for the rest). Nothing when GDCM's own decode is right for the layout.
// Throws std::runtime_error (a developer text) when the data cannot be decoded. With brokenFrames,
// an RLE frame that does not decode (a segment shorter than its frame) is left out, with why, under
// its number (from 1), and only a file of no other frames fails; without it, such a frame fails the
// file (or leaves it to GDCM).
std::optional<QByteArray> decodeWithoutGdcm(const gdcm::DataSet& dataSet, const PixelLayout& layout,
                                            QMap<int, QString>* brokenFrames = nullptr);

// Puts right what GDCM's GetBuffer delivered: 32-bit big endian samples (GDCM swaps
// in 16-bit units) and signed JPEG 2000 samples whose code stream says unsigned.
void repairGdcmBuffer(QByteArray& pixels, const PixelLayout& layout);

// Pieces, for tests.
QByteArray unpackBits(const char* packed, qint64 packedBytes, qint64 pixelCount);
QByteArray expandYbrFull422(const char* raw, qint64 rawBytes, qint64 pixelCount);

} // namespace data::dicom::wadouri::decoded_pixels
