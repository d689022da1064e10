#pragma once

// Where each frame of encapsulated pixel data lies among its fragments. A writer may split a
// frame's code stream over several fragments; the file check and the decoders find the frames
// here, the same way, so that a file the check takes is a file the decoders read.

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <optional>
#include <span>
#include <vector>

namespace gdcm {
class DataElement;
class DataSet;
class SequenceOfFragments;
class TransferSyntax;
} // namespace gdcm

namespace data::dicom {

// One frame: `count` fragments from index `first` (counted after the basic offset table).
struct FrameFragments {
    qsizetype first = 0;
    qsizetype count = 0;
};

struct EncapsulatedFrames {
    std::vector<FrameFragments> frames;
    QString error; // why the frames cannot be told apart; empty when they can
    explicit operator bool() const { return error.isEmpty(); }
};

// The frames, in this order of rules: one fragment per frame when there are as many fragments as
// frames; all fragments for a single frame; the basic offset table when it is not empty; else, for
// codecs whose frames end with an end-of-image marker (JPEG, JPEG-LS, JPEG 2000), a frame ends
// with each fragment that ends with that marker, also when the marker is cut between two fragments
// (empty fragments after the last one go with the last frame). RLE frames are told apart by the table alone.
EncapsulatedFrames findEncapsulatedFrames(QByteArrayView offsetTable, std::span<const QByteArrayView> fragments,
                                          qint64 frames, bool endMarkers);

// The fragment ends with the end-of-image marker FF D9 (JPEG 2000: its end-of-code-stream marker,
// the same bytes), or with that marker and the one byte that pads it to an even length. Writers
// put any value in that byte; the decoders stop at the marker and never read it.
bool endsWithEndOfImage(QByteArrayView fragment);

// A frame's bytes: its fragments joined.
QByteArray joinedFrame(std::span<const QByteArrayView> fragments, const FrameFragments& frame);

// Number of Frames as the file check and the decoders read it: 1 when absent or empty, at least 1;
// nothing when it is not a number (blanks alone included).
std::optional<qint64> parseNumberOfFrames(QByteArrayView text);

// GDCM's parsed fragments (after the basic offset table) and its table, as views of its bytes.
std::vector<QByteArrayView> fragmentViews(const gdcm::SequenceOfFragments& fragments);
QByteArrayView offsetTableView(const gdcm::SequenceOfFragments& fragments);

// GDCM's codecs take a frame from one fragment (JPEG-LS and JPEG 2000 of several frames, RLE) or
// resume their decoder fragment by fragment, and the image reader reads the first frame's header
// from the first fragment. The data set's encapsulated Pixel Data is rebuilt here, where needed,
// with each frame's code stream in one fragment of its own and an empty offset table. Returns
// why the frames cannot be found (the data set is then unchanged), or nothing.
std::optional<QString> putEachFrameInOneFragment(gdcm::DataSet& dataSet, const gdcm::TransferSyntax& syntax);

// The JPEG processes (baseline, extended, progressive, lossless): the streams libjpeg reads.
bool isJpegProcess(const gdcm::TransferSyntax& syntax);

// After putEachFrameInOneFragment: the fragments of these frames (counted from 1) replaced by the
// first other frame's, so that GDCM, which reads and decodes the frames together, never meets a
// damaged one; the caller does not show them. Returns why it cannot (no other frame, a frame the
// pixel data does not hold), or nothing.
std::optional<QString> standInForFrames(gdcm::DataSet& dataSet, const QList<int>& frames);
// The same on a Pixel Data element whose frames are one fragment each (a gdcm::Image's).
std::optional<QString> standInForFrames(gdcm::DataElement& pixelData, const QList<int>& frames);

// Encapsulated Pixel Data of these fragments, with an empty offset table.
gdcm::DataElement encapsulatedPixelData(gdcm::SequenceOfFragments& fragments);

} // namespace data::dicom
