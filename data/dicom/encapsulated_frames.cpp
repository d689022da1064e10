/*
 * Works out which pixel data fragments make up each frame of encapsulated DICOM pixel data, and
 * rewrites a data set so that each frame has one fragment. Views onto GDCM's fragments and offset
 * table go to findEncapsulatedFrames, which returns runs of fragment indexes or an error;
 * putEachFrameInOneFragment joins those runs into a new sequence. standInForFrames puts a good
 * frame's fragment in place of broken ones and takes frame n to be fragment n, so multi-fragment
 * frames must be joined before it runs. The views borrow GDCM's memory, so the old pixel data has
 * to stay in place until the joining is done.
 */
#include "data/dicom/encapsulated_frames.h"

#include <gdcmDataElement.h>
#include <gdcmDataSet.h>
#include <gdcmFragment.h>
#include <gdcmSequenceOfFragments.h>
#include <gdcmTransferSyntax.h>

#include <algorithm>

namespace data::dicom {

namespace {

quint32 le32(QByteArrayView b, qsizetype i)
{
    // The caller must make sure that four bytes are there from i on. Going through uchar keeps a
    // byte of 0x80 or more from being sign-extended into the higher bits: 6C 00 00 00 gives 108.
    return quint32(uchar(b[i])) | (quint32(uchar(b[i + 1])) << 8) | (quint32(uchar(b[i + 2])) << 16)
        | (quint32(uchar(b[i + 3])) << 24);
}

EncapsulatedFrames failed(const QString& error)
{
    return EncapsulatedFrames{{}, error};
}

// Offsets in the table count from the first byte of the first fragment's item header.
EncapsulatedFrames framesByOffsetTable(QByteArrayView table, std::span<const QByteArrayView> fragments, qint64 frames)
{
    // One 32-bit entry per frame is required, which also keeps the reads below inside the table.
    // The caller has already refused frames below 1, so back() after the loop has a frame to work
    // on.
    if (table.size() % 4 != 0 || table.size() / 4 != frames)
        return failed(QStringLiteral("the basic offset table holds %1 bytes for %2 frames").arg(table.size()).arg(frames));
    std::vector<quint64> itemStarts;
    itemStarts.reserve(fragments.size());
    quint64 at = 0;
    // Each item takes an 8-byte header plus its value, so fragments of 100, 50 and 200 bytes start
    // at 0, 108 and 166. The table 0, 166 then gives frame 1 fragments 0 and 1, and frame 2
    // fragment 2.
    for (const QByteArrayView& fragment : fragments) {
        itemStarts.push_back(at);
        at += 8 + quint64(fragment.size());
    }
    EncapsulatedFrames found;
    found.frames.reserve(size_t(frames));
    qsizetype previous = -1;
    for (qint64 i = 0; i < frames; ++i) {
        const quint32 offset = le32(table, qsizetype(i) * 4);
        // The starts rise by at least 8 each time, even for empty fragments, so they are sorted
        // and unique as the binary search needs.
        const auto hit = std::lower_bound(itemStarts.begin(), itemStarts.end(), quint64(offset));
        if (hit == itemStarts.end() || *hit != offset)
            return failed(QStringLiteral("basic offset table entry %1 (%2) is not where a fragment starts")
                              .arg(i + 1)
                              .arg(offset));
        const qsizetype index = qsizetype(hit - itemStarts.begin());
        // The first frame must start at the first fragment, or leading fragments would belong to
        // no frame. Strictly rising indexes give each frame at least one fragment.
        if ((i == 0 && index != 0) || index <= previous)
            return failed(QStringLiteral("basic offset table entry %1 (%2) is out of order").arg(i + 1).arg(offset));
        // A frame's length is known only once the next one starts, so the count pushed as 0 is
        // filled in here, and for the last frame after the loop.
        if (i > 0)
            found.frames.back().count = index - found.frames.back().first;
        found.frames.push_back({index, 0});
        previous = index;
    }
    found.frames.back().count = qsizetype(fragments.size()) - found.frames.back().first;
    return found;
}

// Whether fragments first..last joined end with the end-of-image marker: a writer that cuts at
// fixed sizes may cut the marker itself.
bool joinedEndsWithEndOfImage(std::span<const QByteArrayView> fragments, qsizetype first, qsizetype last)
{
    if (endsWithEndOfImage(fragments[size_t(last)]))
        return true;
    // Three bytes are enough for the two marker bytes and one byte of padding. If one fragment
    // ends in FF and the next is D9 00, the tail becomes FF D9 00 and counts as an end. Going no
    // further back than first keeps the previous frame's bytes out.
    QByteArray tail;
    for (qsizetype i = last; i >= first && tail.size() < 3; --i)
        tail.prepend(fragments[size_t(i)].last(std::min<qsizetype>(3 - tail.size(), fragments[size_t(i)].size())));
    return endsWithEndOfImage(tail);
}

// Cuts after each fragment at which the bytes gathered since the last cut end with the marker. An
// empty fragment between two frames goes with the later one.
EncapsulatedFrames framesByEndMarkers(std::span<const QByteArrayView> fragments, qint64 frames)
{
    EncapsulatedFrames found;
    qsizetype first = 0;
    for (qsizetype i = 0; i < qsizetype(fragments.size()); ++i) {
        if (fragments[size_t(i)].isEmpty() || !joinedEndsWithEndOfImage(fragments, first, i))
            continue;
        found.frames.push_back({first, i + 1 - first});
        first = i + 1;
    }
    // Empty fragments after the last end carry no bytes: they go with the last frame.
    const bool emptyTail = std::all_of(fragments.begin() + first, fragments.end(),
                                       [](const QByteArrayView& f) { return f.isEmpty(); });
    // With no fragments left over, all_of is true as well and the count comes out unchanged. If
    // all fragments are empty no frame was found, and the next branch refuses them.
    if (emptyTail && !found.frames.empty())
        found.frames.back().count = qsizetype(fragments.size()) - found.frames.back().first;
    else if (first != qsizetype(fragments.size()))
        return failed(QStringLiteral("the last %1 pixel data fragments end no frame with an end-of-image marker")
                          .arg(qsizetype(fragments.size()) - first));
    // A fragment that happens to end in the marker bytes in mid-frame yields a frame too many;
    // comparing with the stated number refuses such a split.
    if (qint64(found.frames.size()) != frames)
        return failed(QStringLiteral("%1 frames end with an end-of-image marker, Number of Frames says %2")
                          .arg(found.frames.size())
                          .arg(frames));
    return found;
}

// Whether a code stream in this syntax closes with the FF D9 marker, as JPEG, JPEG-LS and JPEG
// 2000 streams do. RLE gives false, so its frames can't be told apart this way.
bool endsWithEndMarkers(const gdcm::TransferSyntax& syntax)
{
    using TS = gdcm::TransferSyntax;
    if (isJpegProcess(syntax))
        return true;
    switch (TS::TSType(syntax)) {
    case TS::JPEGLSLossless:
    case TS::JPEGLSNearLossless:
    case TS::JPEG2000Lossless:
    case TS::JPEG2000:
    case TS::JPEG2000Part2Lossless:
    case TS::JPEG2000Part2:
        return true;
    default:
        return false;
    }
}

} // namespace

// JPEG-LS and JPEG 2000 give false here; endsWithEndMarkers adds them itself.
bool isJpegProcess(const gdcm::TransferSyntax& syntax)
{
    using TS = gdcm::TransferSyntax;
    switch (TS::TSType(syntax)) {
    case TS::JPEGBaselineProcess1:
    case TS::JPEGExtendedProcess2_4:
    case TS::JPEGExtendedProcess3_5:
    case TS::JPEGSpectralSelectionProcess6_8:
    case TS::JPEGFullProgressionProcess10_12:
    case TS::JPEGLosslessProcess14:
    case TS::JPEGLosslessProcess14_1:
        return true;
    default:
        return false;
    }
}

// Tries the cases that need no lookup first: as many fragments as frames means one each, and a
// single frame owns them all, whatever the offset table says. Otherwise a non-empty table decides,
// and a bad one is an error with no fallback to markers. Markers are used only when the table is
// empty and the syntax has them.
EncapsulatedFrames findEncapsulatedFrames(QByteArrayView offsetTable, std::span<const QByteArrayView> fragments,
                                          qint64 frames, bool endMarkers)
{
    const qsizetype count = qsizetype(fragments.size());
    if (count == 0)
        return failed(QStringLiteral("encapsulated pixel data without fragments"));
    if (frames < 1)
        return failed(QStringLiteral("Number of Frames %1").arg(frames));
    if (frames > count)
        return failed(QStringLiteral("Number of Frames %1 is more than the %2 pixel data fragments").arg(frames).arg(count));
    EncapsulatedFrames found;
    if (frames == count) {
        found.frames.reserve(size_t(count));
        for (qsizetype i = 0; i < count; ++i)
            found.frames.push_back({i, 1});
        return found;
    }
    if (frames == 1) {
        found.frames.push_back({0, count});
        return found;
    }
    if (!offsetTable.isEmpty())
        return framesByOffsetTable(offsetTable, fragments, frames);
    if (!endMarkers)
        return failed(QStringLiteral("%1 pixel data fragments for %2 frames and no offset table to tell them apart")
                          .arg(count)
                          .arg(frames));
    return framesByEndMarkers(fragments, frames);
}

bool endsWithEndOfImage(QByteArrayView f)
{
    const auto markerEndsAt = [f](qsizetype end) {
        return end >= 2 && uchar(f[end - 2]) == 0xFF && uchar(f[end - 1]) == 0xD9;
    };
    // The second test allows for one byte after the marker, since DICOM pads values to even
    // length; that byte's value is not checked. For an empty view the ends are 0 and -1, which the
    // lambda turns down before indexing.
    return markerEndsAt(f.size()) || markerEndsAt(f.size() - 1);
}

QByteArray joinedFrame(std::span<const QByteArrayView> fragments, const FrameFragments& frame)
{
    // Adds up the sizes first so that the buffer is allocated once; the result is a copy that
    // doesn't depend on the views.
    qsizetype size = 0;
    for (qsizetype i = frame.first; i < frame.first + frame.count; ++i)
        size += fragments[size_t(i)].size();
    QByteArray joined;
    joined.reserve(size);
    for (qsizetype i = frame.first; i < frame.first + frame.count; ++i)
        joined.append(fragments[size_t(i)]);
    return joined;
}

std::optional<qint64> parseNumberOfFrames(QByteArrayView text)
{
    // An absent value counts as one frame, and so do zero and negative numbers through the max
    // below. Text that is not a number, blanks alone included, gives nullopt: " 12 " is 12, "0" is
    // 1, "x" is refused.
    if (text.isEmpty())
        return 1;
    bool ok = false;
    const qint64 n = text.trimmed().toLongLong(&ok);
    if (!ok)
        return std::nullopt;
    return std::max<qint64>(n, 1);
}

// The views point into the fragments' own memory and are good only while that sequence lives
// unchanged. A fragment without bytes still gets an empty view, so view indexes match fragment
// indexes.
std::vector<QByteArrayView> fragmentViews(const gdcm::SequenceOfFragments& fragments)
{
    std::vector<QByteArrayView> views;
    views.reserve(fragments.GetNumberOfFragments());
    for (size_t i = 0; i < fragments.GetNumberOfFragments(); ++i) {
        const gdcm::ByteValue* bytes = fragments.GetFragment(i).GetByteValue();
        views.push_back(bytes && bytes->GetPointer() ? QByteArrayView(bytes->GetPointer(), qsizetype(bytes->GetLength()))
                                                     : QByteArrayView());
    }
    return views;
}

QByteArrayView offsetTableView(const gdcm::SequenceOfFragments& fragments)
{
    const gdcm::ByteValue* bytes = fragments.GetTable().GetByteValue();
    return bytes && bytes->GetPointer() ? QByteArrayView(bytes->GetPointer(), qsizetype(bytes->GetLength()))
                                        : QByteArrayView();
}

// Returns an error text, or nullopt both when the frames were joined and when there was nothing to
// do. The data set is changed only by the final Replace, so an error leaves it as it was.
std::optional<QString> putEachFrameInOneFragment(gdcm::DataSet& dataSet, const gdcm::TransferSyntax& syntax)
{
    const gdcm::Tag pixelTag(0x7FE0, 0x0010);
    if (!syntax.IsEncapsulated() || (!endsWithEndMarkers(syntax) && syntax != gdcm::TransferSyntax::RLELossless)
        || !dataSet.FindDataElement(pixelTag))
        return std::nullopt;
    const gdcm::DataElement& pixelData = dataSet.GetDataElement(pixelTag);
    const gdcm::SequenceOfFragments* fragments = pixelData.GetSequenceOfFragments();
    if (!fragments)
        return std::nullopt;
    qint64 frames = 1;
    const gdcm::Tag framesTag(0x0028, 0x0008);
    if (dataSet.FindDataElement(framesTag)) {
        const gdcm::ByteValue* text = dataSet.GetDataElement(framesTag).GetByteValue();
        const std::optional<qint64> parsed =
            parseNumberOfFrames(text && text->GetPointer() ? QByteArrayView(text->GetPointer(), qsizetype(text->GetLength()))
                                                           : QByteArrayView());
        if (!parsed)
            return QStringLiteral("Number of Frames is not a number");
        frames = *parsed;
    }
    const std::vector<QByteArrayView> views = fragmentViews(*fragments);
    const EncapsulatedFrames found = findEncapsulatedFrames(offsetTableView(*fragments), views, frames, endsWithEndMarkers(syntax));
    if (!found)
        return found.error;
    // Each frame has at least one fragment and together they use all of them, so equal numbers
    // mean that nothing needs joining.
    if (found.frames.size() == views.size())
        return std::nullopt;

    gdcm::SmartPointer<gdcm::SequenceOfFragments> rebuilt = new gdcm::SequenceOfFragments;
    for (const FrameFragments& frame : found.frames) {
        const QByteArray joined = joinedFrame(views, frame);
        // The length is narrowed to 32 bits below, where a larger size would wrap, and the value
        // with all bits set means undefined length in DICOM.
        if (quint64(joined.size()) >= quint64(0xFFFFFFFE))
            return QStringLiteral("a frame's code stream of %1 bytes").arg(joined.size());
        gdcm::Fragment fragment;
        fragment.SetByteValue(joined.constData(), gdcm::VL(uint32_t(joined.size())));
        rebuilt->AddFragment(fragment);
    }
    // This has to come after the loop, as the views joined there point into the element being
    // replaced.
    dataSet.Replace(encapsulatedPixelData(*rebuilt));
    return std::nullopt;
}

// The sequence should be held by a gdcm::SmartPointer, as both callers do, because the element
// refers to it.
gdcm::DataElement encapsulatedPixelData(gdcm::SequenceOfFragments& fragments)
{
    gdcm::DataElement element(gdcm::Tag(0x7FE0, 0x0010));
    element.SetValue(fragments);
    element.SetVLToUndefined(); // GDCM allows this only before the VR is set
    element.SetVR(gdcm::VR::OB);
    return element;
}

std::optional<QString> standInForFrames(gdcm::DataElement& pixelData, const QList<int>& frames)
{
    if (frames.isEmpty())
        return std::nullopt;
    const gdcm::SequenceOfFragments* fragments = pixelData.GetSequenceOfFragments();
    if (!fragments)
        return QStringLiteral("broken frames in pixel data without fragments");
    const qsizetype count = qsizetype(fragments->GetNumberOfFragments());
    std::vector<bool> broken(size_t(count), false);
    for (const int frame : frames) {
        // Frame numbers count from 1 and index the flags at frame - 1, so both ends are checked
        // before writing. A number listed twice just sets the same flag again.
        if (frame < 1 || frame > count)
            return QStringLiteral("broken frame %1 of %2 fragments").arg(frame).arg(count);
        broken[size_t(frame - 1)] = true;
    }
    const auto good = std::find(broken.begin(), broken.end(), false);
    if (good == broken.end())
        return QStringLiteral("every frame is broken");
    const gdcm::Fragment standIn = fragments->GetFragment(size_t(good - broken.begin()));
    gdcm::SmartPointer<gdcm::SequenceOfFragments> rebuilt = new gdcm::SequenceOfFragments;
    for (qsizetype i = 0; i < count; ++i)
        rebuilt->AddFragment(broken[size_t(i)] ? standIn : fragments->GetFragment(size_t(i)));
    // Comes last because fragments points into the old value of pixelData.
    pixelData = encapsulatedPixelData(*rebuilt);
    return std::nullopt;
}

std::optional<QString> standInForFrames(gdcm::DataSet& dataSet, const QList<int>& frames)
{
    if (frames.isEmpty())
        return std::nullopt;
    const gdcm::Tag pixelTag(0x7FE0, 0x0010);
    if (!dataSet.FindDataElement(pixelTag))
        return QStringLiteral("broken frames without pixel data");
    // Works on a copy of the element and puts it back only on success, so a failure leaves the
    // data set's element in place.
    gdcm::DataElement pixelData = dataSet.GetDataElement(pixelTag);
    if (std::optional<QString> error = standInForFrames(pixelData, frames))
        return error;
    dataSet.Replace(pixelData);
    return std::nullopt;
}

} // namespace data::dicom
