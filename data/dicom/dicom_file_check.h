#pragma once

// Structural check run before GDCM sees a file. Debian's GDCM is built with
// assertions on, so some malformed files abort the whole process inside
// gdcm::Reader or while decoding pixels; everything that reads a file with GDCM
// first asks these functions (through gdcmReadableBytes, which also mends what peers
// read and GDCM would abort on) and treats a refusal like a failed GDCM read.

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QStringList>

namespace gdcm {
class Image;
}

namespace data::dicom {

// A frame of a multi-frame file whose code stream cannot give the frame; the file's other frames can.
struct BrokenFrame {
    int frame = 0; // counted from 1
    QString reason;
};

struct DicomFileCheckResult {
    bool ok = false;
    QString reason; // why the file was refused, for developers; empty when ok
    // Where the top-level Pixel Data value starts in the file and its defined length; -1 when
    // there is none, its length is undefined or the data set is deflated.
    qint64 pixelDataOffset = -1;
    qint64 pixelDataLength = -1;
    // The file meta information's Transfer Syntax UID; empty when it has none.
    QString transferSyntaxUid = {};
    // Where the data set ends: before the zero padding some writers leave after it, else at
    // the end of the bytes. GDCM is given the bytes up to here.
    qint64 dataSetEnd = -1;
    // The file meta information's Media Storage SOP Class UID, also when the file is refused
    // (a DICOMDIR is named by it); empty when the meta names none.
    QString metaSopClassUid = {};
    // Frames whose code stream is damaged (cut short, a header that does not fit the image), in
    // order. A file is refused when every frame is; GDCM must never see these frames' bytes
    // (PaletteHidingImageReader::setBrokenFrames).
    QList<BrokenFrame> brokenFrames = {};

    explicit operator bool() const { return ok; }
};

// The numbers of the result's broken frames.
inline QList<int> brokenFrameNumbers(const DicomFileCheckResult& result)
{
    QList<int> numbers;
    for (const BrokenFrame& broken : result.brokenFrames)
        numbers.append(broken.frame);
    return numbers;
}

// Deepest sequence nesting accepted.
inline constexpr int kMaxDicomSequenceDepth = 64;
// Largest decoded pixel buffer (all frames) a file may ask GDCM to allocate.
inline constexpr qint64 kMaxDecodedPixelBytes = qint64(2) * 1024 * 1024 * 1024;

// Walks preamble, file meta information, every element of the data set (nested
// sequences and encapsulated fragments included) and the image description
// attributes, without decoding pixels. The file is memory-mapped, not copied.
DicomFileCheckResult checkDicomFileStructure(const QString& path);
DicomFileCheckResult checkDicomBytesStructure(QByteArrayView bytes);
// The same walk up to the top-level Pixel Data element, for readers that stop there
// (gdcm::Reader::ReadUpToTag): the pixel data and what follows are not looked at.
DicomFileCheckResult checkDicomFileHeaderStructure(const QString& path);
DicomFileCheckResult checkDicomBytesHeaderStructure(QByteArrayView bytes);

// Second look, after gdcm::ImageReader::Read() succeeded and before
// gdcm::Image::GetBuffer(): the image as GDCM understood it must describe a
// buffer that decoding can fill without tripping an assertion.
DicomFileCheckResult checkGdcmImageBeforeDecode(const gdcm::Image& image);

} // namespace data::dicom
