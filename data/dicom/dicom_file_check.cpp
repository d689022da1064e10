#include "data/dicom/dicom_file_check.h"

#include "data/dicom/dicom_element_bytes.h"
#include "data/dicom/encapsulated_frames.h"

#include <QFile>
#include <QList>

#include <gdcmDict.h>
#include <gdcmDicts.h>
#include <gdcmGlobal.h>
#include <gdcmImage.h>
#include <gdcmMediaStorage.h>

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <span>

namespace data::dicom {
namespace {

using elementBytes::CheckFailure;
using elementBytes::bigEndianSequenceOfUn;
using elementBytes::ByteEdit;
using elementBytes::Element;
using elementBytes::ElementReader;
using elementBytes::fail;
using elementBytes::hasLongLength;
using elementBytes::isExplicit;
using elementBytes::isKnownVr;
using elementBytes::isNumberVr;
using elementBytes::isTextVr;
using elementBytes::kItem;
using elementBytes::kItemDelimiter;
using elementBytes::kItemGroup;
using elementBytes::kSequenceDelimiter;
using elementBytes::kUndefinedLength;
using elementBytes::LengthField;
using elementBytes::Syntax;
using elementBytes::tagText;

constexpr qint64 kReadRatherThanMapBytes = 16 * 1024 * 1024;

enum class PixelEncoding { Native, Encapsulated };

struct TransferSyntaxInfo {
    Syntax syntax = Syntax::ExplicitLittle;
    bool deflated = false;
    PixelEncoding pixels = PixelEncoding::Native;
    enum class Codec { None, Jpeg, JpegLs, Jpeg2000, Rle, Other } codec = Codec::None;
};

std::optional<TransferSyntaxInfo> transferSyntaxFromUid(const QByteArray& uid)
{
    using C = TransferSyntaxInfo::Codec;
    if (uid == "1.2.840.10008.1.2" || uid == "1.2.840.113619.5.2") // GE's private one keeps an implicit little data set
        return TransferSyntaxInfo{Syntax::ImplicitLittle, false, PixelEncoding::Native, C::None};
    if (uid == "1.2.840.10008.1.2.1")
        return TransferSyntaxInfo{Syntax::ExplicitLittle, false, PixelEncoding::Native, C::None};
    if (uid == "1.2.840.10008.1.2.2")
        return TransferSyntaxInfo{Syntax::ExplicitBig, false, PixelEncoding::Native, C::None};
    if (uid == "1.2.840.10008.1.2.1.99")
        return TransferSyntaxInfo{Syntax::ExplicitLittle, true, PixelEncoding::Native, C::None};
    if (uid == "1.2.840.10008.1.2.5")
        return TransferSyntaxInfo{Syntax::ExplicitLittle, false, PixelEncoding::Encapsulated, C::Rle};
    static const char* const jpeg[] = {"1.2.840.10008.1.2.4.50", "1.2.840.10008.1.2.4.51", "1.2.840.10008.1.2.4.52",
                                       "1.2.840.10008.1.2.4.53", "1.2.840.10008.1.2.4.55", "1.2.840.10008.1.2.4.57",
                                       "1.2.840.10008.1.2.4.70"};
    for (const char* j : jpeg)
        if (uid == j)
            return TransferSyntaxInfo{Syntax::ExplicitLittle, false, PixelEncoding::Encapsulated, C::Jpeg};
    if (uid == "1.2.840.10008.1.2.4.80" || uid == "1.2.840.10008.1.2.4.81")
        return TransferSyntaxInfo{Syntax::ExplicitLittle, false, PixelEncoding::Encapsulated, C::JpegLs};
    if (uid == "1.2.840.10008.1.2.4.90" || uid == "1.2.840.10008.1.2.4.91" || uid == "1.2.840.10008.1.2.4.92"
        || uid == "1.2.840.10008.1.2.4.93")
        return TransferSyntaxInfo{Syntax::ExplicitLittle, false, PixelEncoding::Encapsulated, C::Jpeg2000};
    if (uid == "1.2.840.10008.1.2.4.100" || uid == "1.2.840.10008.1.2.4.101" || uid == "1.2.840.10008.1.2.4.102"
        || uid == "1.2.840.10008.1.2.4.103")
        return TransferSyntaxInfo{Syntax::ExplicitLittle, false, PixelEncoding::Encapsulated, C::Other};
    return std::nullopt;
}

gdcm::VR dictionaryVr(quint16 group, quint16 element)
{
    const gdcm::Dict& dict = gdcm::Global::GetInstance().GetDicts().GetPublicDict();
    return dict.GetDictEntry(gdcm::Tag(group, element)).GetVR();
}

bool dictionarySaysSequence(quint16 group, quint16 element)
{
    return dictionaryVr(group, element) == gdcm::VR::SQ;
}

bool isOverlayGroup(quint16 group) { return group >= 0x6000 && group <= 0x601E && !(group & 1); }

// Elements whose VR must be one the dictionary allows. GDCM's image reader and
// decoder read these through gdcm::Attribute (or compare their VR with the
// dictionary's) and abort on any other VR: pixel description, image plane and
// spacing (ultrasound regions, RT image and dose included), modality LUT, lossy
// compression, overlays and the functional group macros, at any depth (functional
// groups, icon). The others are elements this check reads itself, so that GDCM
// (which swaps binary VRs in big endian files) sees the same values. Taken from
// GDCM 3.0.21's sources and confirmed by writing each public element with a wrong
// VR through the read and decode path. Wrong VRs elsewhere (Patient's Weight as
// FD, a date as LO) are common in real files and harmless.
constexpr quint32 kVrCheckedTags[] = {
    0x00080010, // Recognition Code
    0x00080016, // SOP Class UID
    0x00180088, // Spacing Between Slices
    0x00181164, // Imager Pixel Spacing
    0x00182010, // Nominal Scanned Pixel Spacing
    0x0018602C, // Physical Delta X (ultrasound regions)
    0x0018602E, // Physical Delta Y
    0x00200032, // Image Position (Patient)
    0x00200037, // Image Orientation (Patient)
    0x00209113, // Plane Position Sequence (functional group macro)
    0x00209116, // Plane Orientation Sequence (functional group macro)
    0x00280002, // Samples per Pixel
    0x00280004, // Photometric Interpretation
    0x00280006, // Planar Configuration
    0x00280008, // Number of Frames
    0x00280009, // Frame Increment Pointer
    0x00280010, // Rows
    0x00280011, // Columns
    0x00280030, // Pixel Spacing
    0x00280034, // Pixel Aspect Ratio
    0x00280100, // Bits Allocated
    0x00280101, // Bits Stored
    0x00280102, // High Bit
    0x00280103, // Pixel Representation
    0x00281052, // Rescale Intercept
    0x00281053, // Rescale Slope
    0x00281101, 0x00281102, 0x00281103, // palette descriptors
    0x00281201, 0x00281202, 0x00281203, // palette data
    0x00281221, 0x00281222, 0x00281223, // segmented palette data
    0x00282110, // Lossy Image Compression
    0x00289110, // Pixel Measures Sequence (functional group macro)
    0x00289145, // Pixel Value Transformation Sequence (functional group macro)
    0x00880200, // Icon Image Sequence
    0x30020011, // Image Plane Pixel Spacing
    0x3004000C, // Grid Frame Offset Vector
    0x3004000E, // Dose Grid Scaling
    0x52009229, // Shared Functional Groups Sequence
    0x52009230, // Per-frame Functional Groups Sequence
    0x60000010, 0x60000011, 0x60000015, 0x60000050, 0x60000051, 0x60000060, // overlays (every
    0x60000100, 0x60000102, 0x60000110, 0x60000200, 0x60003000,             // group 6000-601E)
    0x7FE00010, // Pixel Data
};

bool isVrChecked(quint16 group, quint16 element)
{
    static_assert(std::is_sorted(std::begin(kVrCheckedTags), std::end(kVrCheckedTags)));
    const quint32 key = (quint32(isOverlayGroup(group) ? 0x6000 : group) << 16) | element;
    return std::binary_search(std::begin(kVrCheckedTags), std::end(kVrCheckedTags), key);
}

// A data set inside the file: up to end, or up to its item delimiter.
struct Span {
    qint64 pos = 0;
    qint64 end = 0;
    bool delimited = false;
    Syntax syntax = Syntax::ExplicitLittle;
};

// Image description as found at the top level of the data set.
struct ImageAttributes {
    std::optional<quint16> samplesPerPixel, planarConfiguration, rows, columns, bitsAllocated, bitsStored, highBit;
    std::optional<QByteArray> photometric, numberOfFrames;
    bool paletteDescriptors[3] = {false, false, false};
    bool paletteData[3] = {false, false, false};
    bool hasPixelData = false;
    bool encapsulated = false;
    qint64 nativeLength = 0;
    QList<QByteArrayView> fragments; // first one is the basic offset table
    QList<Element> topLevel;
};


const Element* findElement(const QList<Element>& elements, quint16 group, quint16 element)
{
    for (const Element& e : elements)
        if (e.is(group, element))
            return &e;
    return nullptr;
}


class Walker : public ElementReader {
public:
    Walker(const uchar* data, qint64 size) : ElementReader(data, size) {}

    // Stop the top-level walk at the first element from Pixel Data on, as a reader that
    // reads up to the pixel data does; the bytes after it are never looked at.
    void stopAtPixelData() { stopAtPixelData_ = true; }

    // Note the values of odd length inside items while walking; navigation over a walked region
    // (find, items, collect) notes nothing.
    void noteOddValues(bool on) { noteOdd_ = on; }
    void noteEdit(ByteEdit edit) { edits_.append(std::move(edit)); }
    const QList<ByteEdit>& edits() const { return edits_; }

    bool onlyZerosFrom(qint64 pos, qint64 end) const
    {
        return std::all_of(data_ + pos, data_ + end, [](uchar b) { return b == 0; });
    }

    // Where the data set ends: before the zero padding that follows it, else at the end.
    qint64 dataSetEnd() const { return dataSetEnd_ >= 0 ? dataSetEnd_ : size_; }

    // Elements of a data set from pos: up to exactly end for a defined length,
    // or up to its item delimiter (within end) when closedByDelimiter.
    qint64 walkDataSet(qint64 pos, qint64 end, bool closedByDelimiter, Syntax s, int depth)
    {
        // GDCM keeps a data set as a sorted set: out-of-order or repeated tags make it
        // see other values than a reader in file order would.
        quint32 previous = 0;
        bool first = true;
        while (true) {
            if (!closedByDelimiter && pos == end)
                return pos;
            if (closedByDelimiter && pos >= end)
                fail(QStringLiteral("item without its delimiter before offset %1").arg(end));
            // Some disc writers pad a file with zeros after its data set; readers stop there.
            if (depth == 0 && !closedByDelimiter && !first && onlyZerosFrom(pos, end)) {
                dataSetEnd_ = pos;
                return pos;
            }
            // Bytes after the pixel data that do not read as elements are named as what they are.
            const bool trailing = depth == 0 && pixelDataPassed_;
            const qint64 elementStart = pos;
            try {
                const Element e = header(pos, end, s);
                if (e.group == kItemGroup) {
                    if (closedByDelimiter && e.element == kItemDelimiter) {
                        if (e.length != 0)
                            fail(QStringLiteral("item delimiter at offset %1 with a length").arg(pos));
                        return e.valuePos;
                    }
                    fail(QStringLiteral("unexpected %1 at offset %2").arg(tagText(e.group, e.element)).arg(pos));
                }
                if (e.group == 0x0002)
                    fail(QStringLiteral("file meta element %1 inside the data set").arg(tagText(e.group, e.element)));
                const quint32 key = (quint32(e.group) << 16) | e.element;
                if (depth == 0 && e.is(0x7FE0, 0x0010) && !e.undefined())
                    pixelData_ = e;
                if (depth == 0 && key >= 0x7FE00010u)
                    pixelDataPassed_ = true;
                if (depth == 0 && stopAtPixelData_ && key >= 0x7FE00010u)
                    return pos;
                if (!first && key <= previous)
                    fail(QStringLiteral("element %1 at offset %2 is out of order").arg(tagText(e.group, e.element)).arg(pos));
                previous = key;
                first = false;
                pos = walkValue(e, end, s, depth);
                if (!closedByDelimiter && pos > end)
                    fail(QStringLiteral("element %1 at offset %2 runs past the end of the item holding it")
                             .arg(tagText(e.group, e.element))
                             .arg(elementStart));
            } catch (const CheckFailure&) {
                if (!trailing)
                    throw;
                fail(QStringLiteral("%1 bytes after the pixel data, from offset %2, are neither data elements nor "
                                    "zero padding")
                         .arg(end - elementStart)
                         .arg(elementStart));
            }
        }
    }

    qint64 walkValue(const Element& e, qint64 end, Syntax s, int depth)
    {
        const qint64 after = walkValueOnly(e, end, s, depth);
        if (depth == 0) {
            Element recorded = e;
            recorded.end = after;
            image_.topLevel.append(recorded);
            noteAttribute(image_, e, s);
        }
        return after;
    }

    // A VR the dictionary does not allow, on an element GDCM reads with an assertion on it.
    void checkVr(const Element& e) const
    {
        if (e.vr[0] == 0 || (e.vr[0] == 'U' && e.vr[1] == 'N') || !isVrChecked(e.group, e.element))
            return;
        const char text[3] = {char(e.vr[0]), char(e.vr[1]), 0};
        const gdcm::VR fileVr = gdcm::VR::GetVRType(text);
        const gdcm::VR dictVr = dictionaryVr(isOverlayGroup(e.group) ? 0x6000 : e.group, e.element);
        if (dictVr == gdcm::VR::INVALID || dictVr == gdcm::VR::UN)
            return;
        if (!dictVr.Compatible(fileVr))
            fail(QStringLiteral("element %1 has VR %2, the dictionary says %3")
                     .arg(tagText(e.group, e.element), QString::fromLatin1(text),
                          QString::fromLatin1(gdcm::VR::GetVRString(dictVr))));
    }

    qint64 walkValueOnly(const Element& e, qint64 end, Syntax s, int depth)
    {
        checkVr(e);
        const bool pixelData = e.group == 0x7FE0 && e.element == 0x0010;
        const bool vrSq = e.vr[0] == 'S' && e.vr[1] == 'Q';
        const bool vrUn = e.vr[0] == 'U' && e.vr[1] == 'N';
        if (e.length == kUndefinedLength) {
            if (pixelData) {
                const qint64 after = walkFragments(e.valuePos, end, s, depth == 0 ? &image_.fragments : nullptr);
                if (depth == 0) {
                    image_.hasPixelData = true;
                    image_.encapsulated = true;
                }
                return after;
            }
            if (vrSq || !isExplicit(s))
                return walkSequence(e.valuePos, end, true, s, depth + 1);
            if (vrUn && s == Syntax::ExplicitBig)
                return walkBigEndianUnSequence(e, end, depth);
            if (vrUn) // an undefined-length UN is a sequence written in implicit VR little endian
                return walkSequence(e.valuePos, end, true, Syntax::ImplicitLittle, depth + 1);
            fail(QStringLiteral("element %1 has an undefined length").arg(tagText(e.group, e.element)));
        }
        if (e.length > quint64(end - e.valuePos))
            fail(QStringLiteral("element %1 at offset %2 has a length of %3 bytes past the end of its data (%4 left)")
                     .arg(tagText(e.group, e.element))
                     .arg(e.valuePos)
                     .arg(e.length)
                     .arg(end - e.valuePos));
        const qint64 valueEnd = e.valuePos + qint64(e.length);
        if (vrSq)
            return walkDefinedSequence(e, end, s, depth);
        if ((!isExplicit(s) || vrUn) && !pixelData && e.length > 0) {
            // GDCM turns such values into items when they look like a sequence.
            const Syntax inner = isExplicit(s) ? Syntax::ImplicitLittle : s;
            if (startsWithItem(e, inner))
                return walkDefinedSequence(e, end, inner, depth);
            if (dictionarySaysSequence(e.group, e.element))
                fail(QStringLiteral("sequence %1 does not start with an item").arg(tagText(e.group, e.element)));
        }
        if (noteOdd_ && depth >= 1 && (e.length & 1))
            noteOddValue(e, valueEnd);
        return valueEnd;
    }

    // A sequence of defined length, whose items may run up to limit. Where its length falls short of
    // its items (the last item starts within it and ends past it, as writers that miscount leave it),
    // dcmtk reads the items whole and goes on after them: GDCM is given the length of its items.
    qint64 walkDefinedSequence(const Element& e, qint64 limit, Syntax inner, int depth)
    {
        const qint64 declaredEnd = e.valuePos + qint64(e.length);
        qint64 after = declaredEnd;
        walkContainer(e, [&] { after = walkSequence(e.valuePos, declaredEnd, false, inner, depth + 1, limit); });
        if (after != declaredEnd && noteOdd_)
            edits_.append(ByteEdit{declaredEnd, 0, {}, {lengthFieldOf(e)},
                                   QStringLiteral("sequence %1 at offset %2 has a length of %3 bytes, %4 bytes short of its items")
                                       .arg(tagText(e.group, e.element))
                                       .arg(e.valuePos)
                                       .arg(e.length)
                                       .arg(after - declaredEnd),
                                   after - declaredEnd});
        return after;
    }

    // An undefined-length UN in a big endian data set holds a sequence in implicit VR little endian,
    // as in any other (dcmtk reads it so); GDCM reads its items in big endian and fails. GDCM is given
    // the sequence written in the data set's own encoding instead (bigEndianSequenceOfUn), which also
    // makes its odd values even and its lengths whole: what is noted inside would overlap that edit,
    // so nothing is. (A UN of defined length both keep as bytes.)
    qint64 walkBigEndianUnSequence(const Element& e, qint64 end, int depth)
    {
        const bool noting = noteOdd_;
        noteOdd_ = false;
        const qint64 after = walkSequence(e.valuePos, end, true, Syntax::ImplicitLittle, depth + 1);
        noteOdd_ = noting;
        if (noting) {
            const qint64 start = e.valuePos - 12;
            edits_.append(ByteEdit{start, after - start, bigEndianSequenceOfUn(data_, e, after, depth), open_,
                                   QStringLiteral("element %1 at offset %2 is a sequence stored as UN of undefined length "
                                                  "in a big endian data set")
                                       .arg(tagText(e.group, e.element))
                                       .arg(start)});
        }
        return after;
    }

    // The length field of an element or item header read by header().
    static LengthField lengthFieldOf(const Element& e)
    {
        const bool shortLength = e.group != kItemGroup && e.vr[0] != 0 && !hasLongLength(e.vr);
        return LengthField{e.valuePos - (shortLength ? 2 : 4), shortLength ? 2 : 4, e.syntax};
    }

    // Walks the inside of a defined-length item or sequence with its length field open.
    template <typename Walk>
    void walkContainer(const Element& e, Walk walk)
    {
        if (noteOdd_)
            open_.append(lengthFieldOf(e));
        walk();
        if (noteOdd_)
            open_.removeLast();
    }

    // GDCM sums the lengths inside an item and asserts that they are even (gdcm::Item::GetLength).
    // Such a value is given to it as dcmtk reads it: text and bytes padded as the standard pads
    // (text with a space, a UID and bytes with a zero byte); numbers of two or more bytes without
    // the odd byte, the part of a number that dcmtk leaves out.
    void noteOddValue(const Element& e, qint64 valueEnd)
    {
        QByteArray vr(reinterpret_cast<const char*>(e.vr), 2);
        if (e.vr[0] == 0 || (e.vr[0] == 'U' && e.vr[1] == 'N')) {
            const char* known = gdcm::VR::GetVRString(dictionaryVr(e.group, e.element));
            vr = known ? QByteArray(known).left(2) : QByteArray();
        }
        QList<LengthField> fields = open_;
        fields.append(lengthFieldOf(e));
        const QString why = QStringLiteral("element %1 inside a sequence item has an odd length of %2 bytes, at offset %3")
                                .arg(tagText(e.group, e.element))
                                .arg(e.length)
                                .arg(e.valuePos);
        if (isNumberVr(vr))
            edits_.append(ByteEdit{valueEnd - 1, 1, {}, std::move(fields), why});
        else
            edits_.append(ByteEdit{valueEnd, 0, QByteArray(1, isTextVr(vr) ? ' ' : '\0'), std::move(fields), why});
    }

    bool startsWithItem(const Element& e, Syntax inner) const
    {
        return e.length >= 8 && u16(e.valuePos, inner) == kItemGroup && u16(e.valuePos + 2, inner) == kItem;
    }

    // Navigation over an already walked region.
    std::optional<Element> find(const Span& ds, quint16 group, quint16 element)
    {
        qint64 pos = ds.pos;
        while (ds.delimited ? true : pos < ds.end) {
            Element e = header(pos, ds.end, ds.syntax);
            if (e.group == kItemGroup)
                return std::nullopt;
            e.end = walkValueOnly(e, ds.end, ds.syntax, 1);
            if (e.group == group && e.element == element)
                return e;
            pos = e.end;
        }
        return std::nullopt;
    }

    // Items of a sequence element; empty when it holds none or is no sequence.
    QList<Span> items(const Element& sq)
    {
        QList<Span> out;
        Syntax s = sq.syntax;
        const bool vrSq = sq.vr[0] == 'S' && sq.vr[1] == 'Q';
        if (!vrSq) {
            if (isExplicit(s))
                s = Syntax::ImplicitLittle; // UN
            if (!sq.undefined() && !startsWithItem(sq, s))
                return out;
        }
        const qint64 limit = sq.undefined() ? size_ : sq.valuePos + qint64(sq.length);
        qint64 pos = sq.valuePos;
        while (sq.undefined() || pos < limit) {
            const Element item = header(pos, limit, s);
            if (item.group != kItemGroup || item.element != kItem)
                break;
            if (item.undefined()) {
                // The walk found where it ends, also past a length that falls short of the items.
                const qint64 after = walkDataSet(item.valuePos, size_, true, s, 1);
                out.append(Span{item.valuePos, after, true, s});
                pos = after;
            } else {
                const qint64 itemEnd = item.valuePos + qint64(item.length);
                out.append(Span{item.valuePos, itemEnd, false, s});
                pos = itemEnd;
            }
        }
        return out;
    }

    QByteArray bytes(const Element& e) const
    {
        if (e.undefined())
            return {};
        return QByteArray(reinterpret_cast<const char*>(data_ + e.valuePos), qsizetype(e.length));
    }

    // The items of a sequence from pos: up to exactly end for a defined length, where an item starting
    // before end may run on up to limit (walkDefinedSequence); or up to its delimiter, within end.
    qint64 walkSequence(qint64 pos, qint64 end, bool closedByDelimiter, Syntax s, int depth, qint64 limit = -1)
    {
        if (depth > kMaxDicomSequenceDepth)
            fail(QStringLiteral("sequences nested deeper than %1 levels").arg(kMaxDicomSequenceDepth));
        if (closedByDelimiter || limit < end)
            limit = end;
        while (true) {
            if (!closedByDelimiter && pos >= end)
                return pos;
            // No reader finds an item where a longer length leaves the items: dcmtk refuses too.
            if (!closedByDelimiter && (end - pos < 8 || u16(pos, s) != kItemGroup))
                fail(QStringLiteral("a sequence's length runs %1 bytes past its last item, at offset %2")
                         .arg(end - pos)
                         .arg(pos));
            const Element e = header(pos, limit, s);
            if (e.group != kItemGroup)
                fail(QStringLiteral("%1 inside a sequence at offset %2").arg(tagText(e.group, e.element)).arg(pos));
            if (closedByDelimiter && e.element == kSequenceDelimiter) {
                if (e.length != 0)
                    fail(QStringLiteral("sequence delimiter at offset %1 with a length").arg(pos));
                return e.valuePos;
            }
            if (e.element != kItem)
                fail(QStringLiteral("unexpected %1 in a sequence at offset %2").arg(tagText(e.group, e.element)).arg(pos));
            if (e.length == kUndefinedLength) {
                pos = walkDataSet(e.valuePos, limit, true, s, depth);
            } else {
                if (e.length > quint64(limit - e.valuePos))
                    fail(QStringLiteral("item at offset %1 runs past the end of its sequence").arg(pos));
                walkContainer(e, [&] { pos = walkDataSet(e.valuePos, e.valuePos + qint64(e.length), false, s, depth); });
            }
        }
    }

    qint64 walkFragments(qint64 pos, qint64 end, Syntax s, QList<QByteArrayView>* record)
    {
        int count = 0;
        while (true) {
            const Element e = header(pos, end, s);
            if (e.group == kItemGroup && e.element == kSequenceDelimiter) {
                // GDCM reads the delimiter's length as a fragment size.
                if (e.length != 0)
                    fail(QStringLiteral("pixel data delimiter at offset %1 with a length").arg(pos));
                if (count == 0)
                    fail(QStringLiteral("encapsulated pixel data without a basic offset table"));
                return e.valuePos;
            }
            if (e.group != kItemGroup || e.element != kItem)
                fail(QStringLiteral("%1 among pixel data fragments at offset %2").arg(tagText(e.group, e.element)).arg(pos));
            if (e.length == kUndefinedLength || e.length > quint64(end - e.valuePos))
                fail(QStringLiteral("pixel data fragment at offset %1 runs past the end of the file").arg(pos));
            if (record)
                record->append(QByteArrayView(data_ + e.valuePos, qsizetype(e.length)));
            ++count;
            pos = e.valuePos + qint64(e.length);
        }
    }

    void noteAttribute(ImageAttributes& im, const Element& e, Syntax s) const
    {
        if (e.group == 0x7FE0 && e.element == 0x0010) {
            im.hasPixelData = true;
            if (!e.undefined())
                im.nativeLength = e.length;
            return;
        }
        if (e.group != 0x0028)
            return;
        if (e.undefined() && e.element < 0x3000)
            fail(QStringLiteral("image attribute %1 with an undefined length").arg(tagText(e.group, e.element)));
        auto us = [&](std::optional<quint16>& out) {
            if (e.length != 2)
                fail(QStringLiteral("image attribute %1 has a length of %2 bytes instead of 2")
                         .arg(tagText(e.group, e.element))
                         .arg(e.length));
            out = u16(e.valuePos, s);
        };
        auto text = [&](std::optional<QByteArray>& out) {
            out = QByteArray(reinterpret_cast<const char*>(data_ + e.valuePos), qsizetype(e.length)).trimmed();
            while (out->endsWith('\0'))
                out->chop(1);
        };
        switch (e.element) {
        case 0x0002: us(im.samplesPerPixel); break;
        case 0x0004: text(im.photometric); break;
        case 0x0006: us(im.planarConfiguration); break;
        case 0x0008: text(im.numberOfFrames); break;
        case 0x0010: us(im.rows); break;
        case 0x0011: us(im.columns); break;
        case 0x0100: us(im.bitsAllocated); break;
        case 0x0101: us(im.bitsStored); break;
        case 0x0102: us(im.highBit); break;
        case 0x1101: case 0x1102: case 0x1103:
            im.paletteDescriptors[e.element - 0x1101] = e.length == 6;
            break;
        case 0x1201: case 0x1202: case 0x1203:
            im.paletteData[e.element - 0x1201] = im.paletteData[e.element - 0x1201] || e.length > 0;
            break;
        case 0x1221: case 0x1222: case 0x1223: // segmented
            im.paletteData[e.element - 0x1221] = im.paletteData[e.element - 0x1221] || e.length > 0;
            break;
        default: break;
        }
    }

    const ImageAttributes& image() const { return image_; }
    // The top-level Pixel Data element of defined length, when the walk reached one.
    const std::optional<Element>& pixelData() const { return pixelData_; }

    // Image description of a nested data set (an icon image item).
    ImageAttributes collect(const Span& ds)
    {
        ImageAttributes im;
        qint64 pos = ds.pos;
        while (ds.delimited || pos < ds.end) {
            Element e = header(pos, ds.end, ds.syntax);
            if (e.group == kItemGroup)
                break;
            if (e.is(0x7FE0, 0x0010) && e.undefined()) {
                e.end = walkFragments(e.valuePos, ds.end, ds.syntax, &im.fragments);
                im.encapsulated = true;
            } else {
                e.end = walkValueOnly(e, ds.end, ds.syntax, 1);
            }
            im.topLevel.append(e);
            noteAttribute(im, e, ds.syntax);
            pos = e.end;
        }
        return im;
    }

private:
    ImageAttributes image_;
    bool stopAtPixelData_ = false;
    bool pixelDataPassed_ = false;
    bool noteOdd_ = false;
    QList<LengthField> open_;
    QList<ByteEdit> edits_;
    qint64 dataSetEnd_ = -1;
    std::optional<Element> pixelData_;
};

// Raw deflate, as the deflated transfer syntax stores the data set.
QByteArray inflateDataSet(const uchar* data, qint64 size)
{
    z_stream zs{};
    if (inflateInit2(&zs, -MAX_WBITS) != Z_OK)
        fail(QStringLiteral("cannot start inflating the data set"));
    QByteArray out;
    // Deflated files are small non-image objects in practice; a bomb stops here.
    const qint64 limit = qint64(256) * 1024 * 1024;
    zs.next_in = const_cast<Bytef*>(data);
    qint64 remainingIn = size;
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        if (zs.avail_in == 0 && remainingIn > 0) {
            const uInt chunk = uInt(std::min<qint64>(remainingIn, 1 << 30));
            zs.avail_in = chunk;
            remainingIn -= chunk;
        }
        const qsizetype old = out.size();
        if (old >= limit) {
            inflateEnd(&zs);
            fail(QStringLiteral("deflated data set inflates past %1 bytes").arg(limit));
        }
        const qsizetype grow = std::max<qsizetype>(64 * 1024, old);
        out.resize(old + std::min<qsizetype>(grow, limit - old));
        zs.next_out = reinterpret_cast<Bytef*>(out.data() + old);
        zs.avail_out = uInt(out.size() - old);
        rc = inflate(&zs, Z_NO_FLUSH);
        out.resize(out.size() - qsizetype(zs.avail_out));
        if (rc == Z_BUF_ERROR && zs.avail_in == 0 && remainingIn == 0)
            break; // input ended before the stream's end
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
            inflateEnd(&zs);
            fail(QStringLiteral("deflated data set is corrupt"));
        }
    }
    inflateEnd(&zs);
    if (rc != Z_STREAM_END)
        fail(QStringLiteral("deflated data set is cut short"));
    return out;
}


// What a compressed frame says about itself.
struct CodecHeader {
    bool lossless = false;
    int rows = 0;
    int columns = 0;
    int components = 0;
    int precision = 0;
    qsizetype scanData = 0; // JPEG: offset of the first scan's entropy-coded data
};

quint16 be16(QByteArrayView f, qsizetype i) { return quint16((uchar(f[i]) << 8) | uchar(f[i + 1])); }
quint32 be32(QByteArrayView f, qsizetype i) { return (quint32(be16(f, i)) << 16) | be16(f, i + 2); }

// Marker segments up to the first scan, as libjpeg's header reader sees them; GDCM
// aborts on any warning libjpeg gives there, so anything odd is refused.
CodecHeader jpegHeader(QByteArrayView f, bool jpegLs)
{
    if (f.size() < 4 || uchar(f[0]) != 0xFF || uchar(f[1]) != 0xD8)
        fail(QStringLiteral("compressed frame does not start with a JPEG SOI marker"));
    std::optional<CodecHeader> sof;
    qsizetype pos = 2;
    while (true) {
        if (pos + 2 > f.size())
            fail(QStringLiteral("JPEG stream ends before its first scan"));
        if (uchar(f[pos]) != 0xFF)
            fail(QStringLiteral("extraneous bytes between JPEG markers"));
        while (pos + 2 < f.size() && uchar(f[pos + 1]) == 0xFF)
            ++pos;
        const uchar marker = uchar(f[pos + 1]);
        pos += 2;
        if (marker == 0xD8 || marker == 0xD9 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x00)
            fail(QStringLiteral("unexpected JPEG marker %1 before the first scan").arg(marker, 2, 16));
        if (pos + 2 > f.size())
            fail(QStringLiteral("JPEG stream ends inside a marker"));
        const int length = be16(f, pos);
        if (length < 2 || pos + length > f.size())
            fail(QStringLiteral("JPEG marker segment runs past the end of its fragment"));
        const bool isSof = jpegLs ? (marker == 0xF7)
                                  : (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC);
        if (isSof) {
            if (sof || length < 8)
                fail(QStringLiteral("bad JPEG frame header"));
            CodecHeader h;
            h.lossless = jpegLs || marker == 0xC3 || marker == 0xC7 || marker == 0xCB || marker == 0xCF;
            h.precision = uchar(f[pos + 2]);
            h.rows = be16(f, pos + 3);
            h.columns = be16(f, pos + 5);
            h.components = uchar(f[pos + 7]);
            if (length != 8 + 3 * h.components)
                fail(QStringLiteral("bad JPEG frame header length"));
            // Baseline, extended and lossless; progressive only at the depths GDCM handles.
            const bool supported = jpegLs || marker == 0xC0 || marker == 0xC1 || marker == 0xC3
                || (marker == 0xC2 && (h.precision == 8 || h.precision == 12));
            if (!supported)
                fail(QStringLiteral("JPEG process %1 is not supported").arg(marker, 2, 16));
            sof = h;
        } else if (!jpegLs && (marker == 0xC8 || (marker >= 0xF0 && marker <= 0xFD))) {
            fail(QStringLiteral("JPEG marker %1 is not supported").arg(marker, 2, 16));
        } else if (marker == 0xE0 && length >= 16 && f.sliced(pos + 2, 5) == QByteArrayView("JFIF\0", 5)) {
            if (uchar(f[pos + 7]) != 1)
                fail(QStringLiteral("unknown JFIF version"));
        } else if (marker == 0xEE && length >= 14 && f.sliced(pos + 2, 5) == QByteArrayView("Adobe", 5)) {
            if (uchar(f[pos + 13]) > 2)
                fail(QStringLiteral("unknown Adobe colour transform"));
        } else if (marker == 0xDA) {
            if (!sof)
                fail(QStringLiteral("JPEG scan before its frame header"));
            sof->scanData = pos + length;
            return *sof;
        }
        pos += length;
    }
}

// Marker segments of a tile-part header, up to its SOD marker.
void checkTilePartHeader(QByteArrayView f, qsizetype pos, qsizetype end)
{
    while (true) {
        if (pos + 2 > end)
            fail(QStringLiteral("JPEG 2000 tile-part without its SOD marker"));
        const quint16 marker = be16(f, pos);
        if (marker == 0xFF93)
            return;
        if ((marker >> 8) != 0xFF || marker < 0xFF50 || marker == 0xFF90 || marker == 0xFFD9 || pos + 4 > end)
            fail(QStringLiteral("unexpected JPEG 2000 marker in a tile-part header"));
        const int length = be16(f, pos + 2);
        if (length < 2 || pos + 2 + length > end)
            fail(QStringLiteral("JPEG 2000 marker segment runs past its tile-part"));
        pos += 2 + length;
    }
}

// The code stream of a frame written as a JP2 file (signature box, header boxes, then the code
// stream box), as GDCM's JPEG 2000 codec reads such frames; a bare code stream as it is.
QByteArrayView jp2CodeStream(QByteArrayView f)
{
    static const char kSignature[] = {0, 0, 0, 12, 'j', 'P', ' ', ' ', '\r', '\n', char(0x87), '\n'};
    if (!f.startsWith(QByteArrayView(kSignature, sizeof kSignature)))
        return f;
    qsizetype pos = 0;
    while (f.size() - pos >= 8) {
        quint64 length = be32(f, pos);
        qsizetype header = 8;
        if (length == 1) {
            if (f.size() - pos < 16)
                break;
            length = (quint64(be32(f, pos + 8)) << 32) | be32(f, pos + 12);
            header = 16;
        } else if (length == 0) {
            length = quint64(f.size() - pos);
        }
        if (length < quint64(header) || length > quint64(f.size() - pos))
            fail(QStringLiteral("JP2 box runs past its frame"));
        if (f.sliced(pos + 4, 4) == QByteArrayView("jp2c"))
            return f.sliced(pos + header, qsizetype(length) - header);
        pos += qsizetype(length);
    }
    fail(QStringLiteral("JP2 frame without its code stream box"));
}

CodecHeader jpeg2000Header(QByteArrayView f)
{
    if (f.size() < 42 || be16(f, 0) != 0xFF4F || be16(f, 2) != 0xFF51)
        fail(QStringLiteral("compressed frame is not a JPEG 2000 code stream"));
    CodecHeader h;
    const quint32 xsiz = be32(f, 8), ysiz = be32(f, 12), x0 = be32(f, 16), y0 = be32(f, 20);
    if (x0 >= xsiz || y0 >= ysiz)
        fail(QStringLiteral("bad JPEG 2000 image size"));
    h.columns = int(std::min<quint32>(xsiz - x0, 0x10000));
    h.rows = int(std::min<quint32>(ysiz - y0, 0x10000));
    h.components = be16(f, 40);
    if (f.size() < 42 + 3 * h.components || h.components == 0)
        fail(QStringLiteral("bad JPEG 2000 component list"));
    h.lossless = true;
    h.precision = (uchar(f[42]) & 0x7F) + 1;
    for (int c = 1; c < h.components; ++c)
        if (uchar(f[42 + 3 * c]) != uchar(f[42]))
            fail(QStringLiteral("JPEG 2000 components of different depths"));
    // Marker segments of the main header, then the chain of tile-parts up to EOC:
    // OpenJPEG has been seen to crash on framing that does not add up.
    qsizetype pos = 4 + be16(f, 4);
    while (true) {
        if (pos + 4 > f.size())
            fail(QStringLiteral("JPEG 2000 header runs past its fragment"));
        const quint16 marker = be16(f, pos);
        if (marker == 0xFF90)
            break;
        if ((marker >> 8) != 0xFF || marker < 0xFF50 || marker == 0xFF93 || marker == 0xFFD9)
            fail(QStringLiteral("unexpected JPEG 2000 marker in the main header"));
        const int length = be16(f, pos + 2);
        if (length < 2 || pos + 2 + length > f.size())
            fail(QStringLiteral("JPEG 2000 marker segment runs past its fragment"));
        pos += 2 + length;
    }
    while (true) {
        if (pos + 2 > f.size())
            fail(QStringLiteral("JPEG 2000 code stream without its end marker"));
        const quint16 marker = be16(f, pos);
        if (marker == 0xFFD9) {
            if (f.size() - pos - 2 > 1) // more than the pad byte
                fail(QStringLiteral("bytes after the JPEG 2000 end marker"));
            break;
        }
        if (marker != 0xFF90 || pos + 12 > f.size() || be16(f, pos + 2) != 10)
            fail(QStringLiteral("bad JPEG 2000 tile-part"));
        const quint32 partLength = be32(f, pos + 6);
        if (partLength == 0) {
            checkTilePartHeader(f, pos + 12, f.size());
            // The last tile-part runs up to the end marker.
            if (!endsWithEndOfImage(f))
                fail(QStringLiteral("JPEG 2000 code stream without its end marker"));
            break;
        }
        if (partLength < 14 || quint64(pos) + partLength > quint64(f.size()))
            fail(QStringLiteral("JPEG 2000 tile-part runs past its fragment"));
        checkTilePartHeader(f, pos + 12, pos + qsizetype(partLength));
        pos += qsizetype(partLength);
    }
    return h;
}

void checkFrameHeader(const CodecHeader& h, int rows, int columns, int samples, int bitsAllocated, bool jpegLs = false)
{
    if (h.rows != rows || h.columns != columns)
        fail(QStringLiteral("compressed frame is %1 x %2, Rows and Columns say %3 x %4")
                 .arg(h.columns).arg(h.rows).arg(columns).arg(rows));
    if (h.components != samples)
        fail(QStringLiteral("compressed frame has %1 components, Samples per Pixel says %2").arg(h.components).arg(samples));
    // The decoder is picked by Bits Allocated; a lossy stream of another depth is retried
    // only for the depths libjpeg knows (8, 12, 16), anything else trips an assertion. JPEG-LS
    // samples of up to 8 bits are decoded to bytes (dcmtk writes 8-bit images so, at their Bits
    // Stored), wider ones to 16-bit words.
    const bool depthOk = h.precision >= 2 && h.precision <= bitsAllocated
        && (jpegLs || (bitsAllocated == 16 ? (h.lossless || h.precision == 8 || h.precision == 12 || h.precision == 16)
                                           : h.precision == 8));
    if (!depthOk)
        fail(QStringLiteral("compressed frame precision %1 with Bits Allocated %2").arg(h.precision).arg(bitsAllocated));
}

// Scans entropy-coded data from pos for the EOI marker that ends the image, as
// libjpeg's decoder meets it. Returns the offset after EOI, or -1 when the
// fragment ends first; pendingFF carries a 0xFF at the very end into the next
// fragment. In a fragment that continues a suspended image only restart markers
// may appear: GDCM re-enters libjpeg there without its error handler armed.
qsizetype jpegImageEnd(QByteArrayView f, qsizetype pos, bool continuation, bool& pendingFF)
{
    const qsizetype size = f.size();
    if (pendingFF) {
        pendingFF = false;
        if (size > 0 && uchar(f[0]) != 0xFF)
            pos = -1; // the fragment's first byte is the marker code
    }
    while (true) {
        if (pos >= 0) {
            if (pos >= size)
                return -1;
            const void* hit = std::memchr(f.data() + pos, 0xFF, size_t(size - pos));
            if (!hit)
                return -1;
            pos = static_cast<const char*>(hit) - f.data();
            while (pos + 1 < size && uchar(f[pos + 1]) == 0xFF)
                ++pos;
            if (pos + 1 >= size) {
                pendingFF = true;
                return -1;
            }
        }
        const uchar m = uchar(f[pos + 1]);
        pos += 2;
        if (m == 0x00 || (m >= 0xD0 && m <= 0xD7))
            continue;
        if (m == 0xD9)
            return pos;
        if (continuation)
            fail(QStringLiteral("JPEG marker %1 in a fragment that continues an image").arg(m, 2, 16));
        if (m == 0x01 || m == 0xD8)
            continue;
        if (pos + 2 > size || be16(f, pos) < 2 || pos + be16(f, pos) > size)
            fail(QStringLiteral("JPEG marker segment runs past its fragment"));
        pos += be16(f, pos);
    }
}

// A frame joined from several fragments is one image: after its first scan only what may come
// between scans (tables, restart interval, comments, application data, further scans), then its
// EOI where its bytes end, but for a pad byte.
void checkJoinedJpegImage(QByteArrayView f, qsizetype pos, qsizetype frame)
{
    const qsizetype size = f.size();
    while (true) {
        const void* hit = pos < size ? std::memchr(f.data() + pos, 0xFF, size_t(size - pos)) : nullptr;
        if (!hit)
            fail(QStringLiteral("JPEG frame %1 does not end with an end-of-image marker").arg(frame));
        pos = static_cast<const char*>(hit) - f.data();
        while (pos + 1 < size && uchar(f[pos + 1]) == 0xFF)
            ++pos;
        if (pos + 1 >= size)
            fail(QStringLiteral("JPEG frame %1 does not end with an end-of-image marker").arg(frame));
        const uchar m = uchar(f[pos + 1]);
        pos += 2;
        if (m == 0x00 || (m >= 0xD0 && m <= 0xD7))
            continue;
        if (m == 0xD9) {
            if (size - pos > 1)
                fail(QStringLiteral("bytes after the image of JPEG frame %1").arg(frame));
            return;
        }
        const bool betweenScans = m == 0xC4 || m == 0xDA || m == 0xDB || m == 0xDD || m == 0xFE || (m >= 0xE0 && m <= 0xEF);
        if (!betweenScans)
            fail(QStringLiteral("JPEG marker %1 inside the image of frame %2").arg(m, 2, 16).arg(frame));
        if (pos + 2 > size || be16(f, pos) < 2 || pos + be16(f, pos) > size)
            fail(QStringLiteral("JPEG marker segment runs past its frame"));
        pos += be16(f, pos);
    }
}

// GDCM hands libjpeg one fragment at a time: a fragment starts a new image when
// the previous image reached its EOI, and otherwise resumes the suspended decoder.
// Every image start gets the header walk (libjpeg warnings while reading a header
// abort GDCM), every image must end, and there may be no more images than frames:
// a failed image past the frame count sends GDCM into an assertion.
void checkJpegFragments(std::span<const QByteArrayView> fragments, qint64 frames, int rows, int columns, int samples,
                        int bitsAllocated)
{
    qint64 images = 0;
    bool open = false;
    bool pendingFF = false;
    for (qsizetype i = 0; i < qsizetype(fragments.size()); ++i) {
        const QByteArrayView f = fragments[size_t(i)];
        if (f.isEmpty())
            fail(QStringLiteral("empty JPEG fragment %1").arg(i + 1));
        const bool soi = f.size() >= 2 && uchar(f[0]) == 0xFF && uchar(f[1]) == 0xD8;
        if (open) {
            if (soi && !pendingFF)
                fail(QStringLiteral("JPEG fragment %1 starts an image before the previous one ended").arg(i + 1));
            open = jpegImageEnd(f, 0, true, pendingFF) < 0;
            continue;
        }
        if (!soi)
            fail(QStringLiteral("JPEG fragment %1 does not start with an SOI marker").arg(i + 1));
        const CodecHeader h = jpegHeader(f, false);
        checkFrameHeader(h, rows, columns, samples, bitsAllocated);
        if (++images > frames)
            fail(QStringLiteral("more JPEG images than the %1 frames").arg(frames));
        open = !endsWithEndOfImage(f) && jpegImageEnd(f, h.scanData, false, pendingFF) < 0;
    }
    if (open)
        fail(QStringLiteral("compressed pixel data does not end with an end-of-image marker"));
}

void checkRleHeader(QByteArrayView f, int samples, int bitsAllocated)
{
    if (f.size() < 64)
        fail(QStringLiteral("RLE frame without its header"));
    auto le32 = [&](qsizetype i) {
        return quint32(uchar(f[i])) | (quint32(uchar(f[i + 1])) << 8) | (quint32(uchar(f[i + 2])) << 16)
            | (quint32(uchar(f[i + 3])) << 24);
    };
    const quint32 segments = le32(0);
    if (segments != quint32(samples * (bitsAllocated / 8)))
        fail(QStringLiteral("RLE frame has %1 segments for %2 samples of %3 bits").arg(segments).arg(samples).arg(bitsAllocated));
    quint32 previous = 0;
    for (quint32 i = 0; i < segments; ++i) {
        const quint32 offset = le32(4 + 4 * i);
        if ((i == 0 && offset != 64) || (i > 0 && offset <= previous) || offset >= quint32(f.size()))
            fail(QStringLiteral("bad RLE segment offset"));
        previous = offset;
    }
    for (quint32 i = segments; i < 15; ++i)
        if (le32(4 + 4 * i) != 0)
            fail(QStringLiteral("bad RLE header"));
}

QByteArray trimmedUid(QByteArray uid)
{
    while (!uid.isEmpty() && (uid.endsWith('\0') || uid.endsWith(' ')))
        uid.chop(1);
    return uid.trimmed();
}

std::optional<qint64> parseFrameCount(const std::optional<QByteArray>& text)
{
    return parseNumberOfFrames(text ? QByteArrayView(*text) : QByteArrayView());
}

// One frame's code stream, as its decoder will get it (its fragments joined, `fragmentCount` of them
// in the file). `jpegPrecision` is the sample precision of the image's JPEG frames.
void checkFrameStream(QByteArrayView f, qsizetype fragmentCount, qsizetype frame, const TransferSyntaxInfo& ts,
                      int rows, int columns, int samples, int bits, int jpegPrecision)
{
    using Codec = TransferSyntaxInfo::Codec;
    if (ts.codec == Codec::Jpeg) {
        // One image per frame. The decoder gets a frame of several fragments joined into one
        // fragment (putEachFrameInOneFragment), so the joined bytes are read here: marker segments
        // between the scans of a progressive frame, or an empty fragment, may lie in any of them.
        const CodecHeader header = jpegHeader(f, false);
        if (header.precision != jpegPrecision)
            fail(QStringLiteral("JPEG frame %1 has sample precision %2, the image's frames have %3")
                     .arg(frame).arg(header.precision).arg(jpegPrecision));
        if (fragmentCount > 1)
            checkJoinedJpegImage(f, header.scanData, frame);
        checkJpegFragments(std::span<const QByteArrayView>(&f, 1), 1, rows, columns, samples, bits);
        return;
    }
    if (ts.codec == Codec::Jpeg2000) {
        const QByteArrayView codeStream = jp2CodeStream(f);
        if (!endsWithEndOfImage(codeStream))
            fail(QStringLiteral("compressed frame %1 does not end with an end-of-image marker").arg(frame));
        checkFrameHeader(jpeg2000Header(codeStream), rows, columns, samples, bits);
        return;
    }
    if (ts.codec == Codec::JpegLs) {
        if (!endsWithEndOfImage(f))
            fail(QStringLiteral("compressed frame %1 does not end with an end-of-image marker").arg(frame));
        checkFrameHeader(jpegHeader(f, true), rows, columns, samples, bits, true);
        return;
    }
    if (ts.codec == Codec::Rle)
        checkRleHeader(f, samples, bits);
}

// Frames whose code stream is damaged go to *broken when it is given; without it, and when every
// frame is, the first damage refuses the file.
void checkImage(const ImageAttributes& im, const TransferSyntaxInfo& ts, bool attributesOnly = false,
                QList<BrokenFrame>* broken = nullptr)
{
    // GDCM reads these whenever they are present, pixel data or not.
    const quint16 samples = im.samplesPerPixel.value_or(1);
    if (samples != 1 && samples != 3)
        fail(QStringLiteral("unsupported Samples per Pixel %1").arg(samples));
    if (im.planarConfiguration && *im.planarConfiguration > 1)
        fail(QStringLiteral("Planar Configuration %1").arg(*im.planarConfiguration));
    if (im.bitsAllocated && *im.bitsAllocated != 1 && *im.bitsAllocated != 8 && *im.bitsAllocated != 16
        && *im.bitsAllocated != 32)
        fail(QStringLiteral("unsupported Bits Allocated %1").arg(*im.bitsAllocated));
    if (im.photometric) {
        const QByteArray& pi = *im.photometric;
        if (pi == "MONOCHROME1" || pi == "MONOCHROME2") {
            if (samples != 1)
                fail(QStringLiteral("%1 with %2 samples per pixel").arg(QString::fromLatin1(pi)).arg(samples));
        } else if (pi == "PALETTE COLOR") {
            if (samples != 1)
                fail(QStringLiteral("PALETTE COLOR with %1 samples per pixel").arg(samples));
            for (int i = 0; i < 3; ++i)
                if (!im.paletteDescriptors[i] || !im.paletteData[i])
                    fail(QStringLiteral("PALETTE COLOR without its lookup tables"));
        } else if (pi == "RGB" || pi == "YBR_FULL" || pi == "YBR_FULL_422" || pi == "YBR_PARTIAL_422"
                   || pi == "YBR_PARTIAL_420" || pi == "YBR_ICT" || pi == "YBR_RCT") {
            if (samples != 3)
                fail(QStringLiteral("%1 with %2 samples per pixel").arg(QString::fromLatin1(pi)).arg(samples));
        } else {
            fail(QStringLiteral("unsupported Photometric Interpretation %1").arg(QString::fromLatin1(pi.left(32))));
        }
    }
    if (im.bitsAllocated && im.bitsStored && *im.bitsStored > *im.bitsAllocated)
        fail(QStringLiteral("Bits Stored %1 above Bits Allocated %2").arg(*im.bitsStored).arg(*im.bitsAllocated));
    if (!im.hasPixelData || attributesOnly)
        return;
    if (!im.rows || !im.columns || *im.rows == 0 || *im.columns == 0)
        fail(QStringLiteral("pixel data without positive Rows and Columns"));
    if (!im.bitsAllocated)
        fail(QStringLiteral("pixel data without Bits Allocated"));
    const quint16 bits = *im.bitsAllocated;
    using Codec = TransferSyntaxInfo::Codec;
    if ((ts.codec == Codec::Jpeg || ts.codec == Codec::JpegLs) && bits != 8 && bits != 16)
        fail(QStringLiteral("Bits Allocated %1 in a JPEG transfer syntax").arg(bits));
    if (im.bitsStored && (*im.bitsStored == 0 || *im.bitsStored > bits))
        fail(QStringLiteral("Bits Stored %1 does not fit Bits Allocated %2").arg(*im.bitsStored).arg(bits));
    if (im.highBit && im.bitsStored && *im.highBit != *im.bitsStored - 1 && *im.highBit >= bits)
        fail(QStringLiteral("High Bit %1 outside Bits Allocated %2").arg(*im.highBit).arg(bits));
    const std::optional<qint64> frames = parseFrameCount(im.numberOfFrames);
    if (!frames)
        fail(QStringLiteral("Number of Frames is not a number"));
    // Uncompressed 4:2:2 data holds two samples per pixel: Y for each, Cb and Cr per pair.
    const bool ybr422 = im.photometric && *im.photometric == "YBR_FULL_422" && ts.pixels == PixelEncoding::Native;
    const qint64 pixelsPerFrame = qint64(*im.rows) * qint64(*im.columns) * (ybr422 ? 2 : samples);
    const qint64 frameBits = pixelsPerFrame * bits;
    if (*frames > kMaxDecodedPixelBytes)
        fail(QStringLiteral("Number of Frames %1 is too large").arg(*frames));
    const qint64 decoded = bits == 1 ? (frameBits * *frames + 7) / 8 : frameBits / 8 * *frames;
    if (decoded > kMaxDecodedPixelBytes)
        fail(QStringLiteral("decoded pixel data would take %1 bytes").arg(decoded));
    if (im.encapsulated != (ts.pixels == PixelEncoding::Encapsulated))
        fail(im.encapsulated ? QStringLiteral("encapsulated pixel data in a native transfer syntax")
                             : QStringLiteral("native pixel data in an encapsulated transfer syntax"));
    if (!im.encapsulated && im.nativeLength < decoded)
        fail(QStringLiteral("pixel data holds %1 bytes, the image needs %2").arg(im.nativeLength).arg(decoded));
    if (!im.encapsulated)
        return;
    if (im.fragments.size() < 2)
        fail(QStringLiteral("encapsulated pixel data without fragments"));
    // The viewer decodes 32-bit RLE itself; other codecs do not carry such samples.
    if (bits == 1 || (bits == 32 && ts.codec != Codec::Rle))
        fail(QStringLiteral("compressed pixel data with Bits Allocated %1").arg(bits));
    if (ts.codec == Codec::Other)
        return;
    // Each frame's code stream as the decoders get it: its fragments joined.
    const std::span<const QByteArrayView> fragments(im.fragments.constData() + 1, size_t(im.fragments.size() - 1));
    const EncapsulatedFrames found = findEncapsulatedFrames(im.fragments.first(), fragments, *frames, ts.codec != Codec::Rle);
    if (!found)
        fail(found.error);
    std::vector<QByteArray> joined;
    joined.reserve(found.frames.size());
    std::vector<QByteArrayView> frameBytes;
    frameBytes.reserve(found.frames.size());
    for (const FrameFragments& frame : found.frames) {
        if (frame.count == 1) {
            frameBytes.push_back(fragments[size_t(frame.first)]);
            continue;
        }
        joined.push_back(joinedFrame(fragments, frame));
        frameBytes.push_back(joined.back());
    }
    // Codecs spend seconds on streams cut short: every frame ends with its EOI (or EOC) marker.
    // A frame whose stream does not read is the frame's fault alone: the others are still shown,
    // unless there are none (broken == nullptr: the first fault refuses the file).
    // GDCM's JPEG codec carries one frame's sample precision over to the next: frames of different
    // precisions trip its assertions. An image's frames share one Bits Stored, so one precision:
    // Bits Stored where a frame has it, else the first frame's that reads.
    int jpegPrecision = 0;
    if (ts.codec == Codec::Jpeg) {
        for (const QByteArrayView f : frameBytes) {
            try {
                const int precision = jpegHeader(f, false).precision;
                if (jpegPrecision == 0 || (im.bitsStored && precision == *im.bitsStored))
                    jpegPrecision = precision;
            } catch (const CheckFailure&) {
            }
        }
    }
    QList<BrokenFrame> faults;
    for (qsizetype i = 1; i <= qsizetype(frameBytes.size()); ++i) {
        const QByteArrayView f = frameBytes[size_t(i - 1)];
        try {
            checkFrameStream(f, found.frames[size_t(i - 1)].count, i, ts, *im.rows, *im.columns, samples, bits,
                             jpegPrecision);
        } catch (const CheckFailure& failure) {
            if (!broken)
                throw;
            faults.append(BrokenFrame{int(i), failure.reason});
        }
    }
    if (faults.size() == qsizetype(frameBytes.size()))
        fail(faults.first().reason);
    if (broken)
        *broken = faults;
}


// Palette tables, as GDCM's lookup table fills them. The image's own tables are hidden
// from GDCM by the viewer's image reader, which lets segmented tables and 8-bit entries
// in 16-bit words through; icon tables reach GDCM as they are.
void checkPalette(Walker& w, const ImageAttributes& im, bool hiddenFromGdcm)
{
    auto findTop = [&](quint16 g, quint16 e) { return findElement(im.topLevel, g, e); };
    if (im.photometric && *im.photometric == "PALETTE COLOR") {
        const std::optional<quint16> bits = im.bitsAllocated;
        if (!bits || (*bits != 8 && *bits != 16))
            fail(QStringLiteral("PALETTE COLOR needs Bits Allocated 8 or 16"));
        for (quint16 i = 0; i < 3; ++i) {
            const Element* descriptor = findTop(0x0028, 0x1101 + i);
            const Element* table = findTop(0x0028, 0x1201 + i);
            const Element* segmented = findTop(0x0028, 0x1221 + i);
            if (segmented && !hiddenFromGdcm)
                fail(QStringLiteral("segmented palette lookup tables are not supported"));
            if (!descriptor || descriptor->undefined() || descriptor->length != 6)
                fail(QStringLiteral("PALETTE COLOR without its lookup tables"));
            const quint32 entries = w.u16(descriptor->valuePos, descriptor->syntax);
            const quint32 count = entries ? entries : 65536;
            const quint16 first = w.u16(descriptor->valuePos + 2, descriptor->syntax);
            const quint16 entryBits = w.u16(descriptor->valuePos + 4, descriptor->syntax);
            // GDCM's own table takes only these; the viewer maps any first value and count as the
            // standard says (below the first entry the first, beyond the last the last).
            const bool gdcmTable = first == 0 && !(*bits == 8 && count > 256) && !(*bits == 16 && count == 256);
            if ((entryBits != 8 && entryBits != 16) || (!hiddenFromGdcm && !gdcmTable))
                fail(QStringLiteral("palette lookup table %1 does not match its descriptor").arg(i));
            if (table) {
                // 8-bit entries come packed or one per 16-bit word.
                const bool wordsOfEightBits = hiddenFromGdcm && entryBits == 8 && table->length == count * 2;
                if (table->undefined() || (table->length != count * entryBits / 8 && !wordsOfEightBits))
                    fail(QStringLiteral("palette lookup table %1 does not match its descriptor").arg(i));
            } else if (!segmented) {
                fail(QStringLiteral("PALETTE COLOR without its lookup tables"));
            } else if (segmented->undefined() || segmented->length == 0 || segmented->length % 2 != 0) {
                fail(QStringLiteral("segmented palette lookup table %1 is not a list of 16-bit words").arg(i));
            } else if (entryBits != 16) {
                // Readers disagree on whether such a table is made of bytes or of words.
                fail(QStringLiteral("segmented palette lookup table %1 of 8-bit entries is not supported").arg(i));
            }
        }
    }

}

// The functional group macros GDCM's image reader takes spacing, position, orientation and rescale
// from.
bool isGdcmReadMacro(quint16 group, quint16 element)
{
    const quint32 key = (quint32(group) << 16) | element;
    return key == 0x00209113 || key == 0x00209116 || key == 0x00289110 || key == 0x00289145;
}

// Attributes that GDCM's image reader interprets with assertions instead of errors.
void checkReaderPrerequisites(Walker& w, const TransferSyntaxInfo& ts)
{
    const QList<Element>& top = w.image().topLevel;
    auto findTop = [&](quint16 g, quint16 e) { return findElement(top, g, e); };

    // Recognition Code: the ACR-NEMA reader accepts only these texts, and reads the bytes of one
    // of undefined length (a sequence to GDCM) through a null pointer.
    const Element* rc = findTop(0x0008, 0x0010);
    if (rc && rc->undefined())
        fail(QStringLiteral("Recognition Code of undefined length"));
    if (rc && rc->length > 0) {
        const QByteArray v = w.bytes(*rc);
        const QByteArray c = v.left(v.indexOf('\0') < 0 ? v.size() : v.indexOf('\0'));
        if (v != "ACR-NEMA 2.0" && v != "ACR-NEMA 1.0" && c != "ACRNEMA_LIBIDO_1.1" && c != "ACRNEMA_LIBIDO_1.0")
            fail(QStringLiteral("unknown Recognition Code"));
    }

    checkPalette(w, w.image(), true);

    // The first icon image item is read like the image itself.
    if (const Element* icon = findTop(0x0088, 0x0200)) {
        const QList<Span> items = w.items(*icon);
        if (!items.isEmpty()) {
            const ImageAttributes iconImage = w.collect(items.first());
            checkImage(iconImage, ts, true); // icons are read, never decoded
            checkPalette(w, iconImage, false);
        }
    }

    // Curves and overlays are hidden from GDCM by the viewer's image reader (the viewer shows
    // neither); an overlay in the pixels' unused bits goes with them when the samples are decoded.
    for (quint16 g = 0x6000; g <= 0x601E; g += 2) {
        const Element* data = findTop(g, 0x3000);
        // Overlay data shorter than its Rows and Columns is damaged, whoever would read it.
        const Element* rows = findTop(g, 0x0010);
        const Element* columns = findTop(g, 0x0011);
        if (data && !data->undefined() && data->length > 0 && rows && columns && rows->length >= 2
            && columns->length >= 2) {
            const quint64 bits = quint64(w.u16(rows->valuePos, rows->syntax)) * w.u16(columns->valuePos, columns->syntax);
            if (data->length < (bits + 7) / 8)
                fail(QStringLiteral("overlay %1 data holds %2 bytes, its Rows and Columns need %3")
                         .arg(g, 4, 16)
                         .arg(data->length)
                         .arg((bits + 7) / 8));
        }
    }

    // Enhanced multi-frame functional groups. GDCM asserts where it finds no orientation: the viewer's
    // image reader gives it a stand-in then (PaletteHidingImageReader). It asserts on an empty macro of
    // those it reads (an empty one of another kind is no matter to it): it is given the file without
    // it, which it reads as the frame having none.
    const Element* shared = findTop(0x5200, 0x9229);
    const Element* perFrame = findTop(0x5200, 0x9230);
    if (!shared && !perFrame)
        return;
    for (const Element* groups : {shared, perFrame}) {
        if (!groups)
            continue;
        const QList<Span> items = w.items(*groups);
        for (qsizetype i = 0; i < items.size(); ++i) {
            qint64 pos = items[i].pos;
            while (items[i].delimited || pos < items[i].end) {
                const qint64 elementStart = pos;
                Element e = w.header(pos, items[i].end, items[i].syntax);
                if (e.group == kItemGroup)
                    break;
                e.end = w.walkValueOnly(e, items[i].end, items[i].syntax, 1);
                const bool isSequence = (e.vr[0] == 'S' && e.vr[1] == 'Q') || e.undefined()
                    || dictionarySaysSequence(e.group, e.element);
                if (isSequence) {
                    const QList<Span> macro = w.items(e);
                    if (macro.isEmpty()) {
                        if (isGdcmReadMacro(e.group, e.element)) {
                            QList<LengthField> around;
                            if (!groups->undefined())
                                around.append(Walker::lengthFieldOf(*groups));
                            if (!items[i].delimited)
                                around.append(LengthField{items[i].pos - 4, 4, items[i].syntax});
                            w.noteEdit(ByteEdit{elementStart, e.end - elementStart, {}, around,
                                                QStringLiteral("functional group sequence %1 in item %2 of %3 without an item")
                                                    .arg(tagText(e.group, e.element))
                                                    .arg(i + 1)
                                                    .arg(tagText(groups->group, groups->element))});
                        }
                        pos = e.end;
                        continue;
                    }
                    if (e.is(0x0020, 0x9113) && w.find(macro.first(), 0x0020, 0x0037))
                        fail(QStringLiteral("Image Orientation (Patient) inside a Plane Position Sequence"));
                }
                pos = e.end;
            }
        }
    }
}

// GDCM asserts when the data set carries a SOP class other than the one the file meta
// names. A data set without one is read with the meta's class, which must then be an
// image class: for any other class GDCM's pixmap reader asserts.
void checkSopClass(Walker& w, const std::optional<QByteArray>& metaSopClass)
{
    for (const Element& e : w.image().topLevel)
        if (e.is(0x0008, 0x0016)) {
            // GDCM asserts on a SOP Class UID without bytes when it looks up the storage class.
            if (e.undefined())
                fail(QStringLiteral("SOP Class UID of undefined length"));
            if (metaSopClass && trimmedUid(w.bytes(e)) != *metaSopClass)
                fail(QStringLiteral("SOP Class UID differs from the file meta information"));
            return;
        }
    if (!metaSopClass)
        return;
    const QByteArray uid = *metaSopClass;
    if (!gdcm::MediaStorage::IsImage(gdcm::MediaStorage::GetMSType(uid.constData())))
        fail(QStringLiteral("SOP Class UID missing from the data set, and the file meta names no image class"));
}

// Numbers of a DS or IS value; nothing when any of them is not a number.
std::optional<QList<double>> decimalValues(const QByteArray& text)
{
    QList<double> out;
    QByteArray t = text;
    while (t.endsWith('\0'))
        t.chop(1);
    if (t.trimmed().isEmpty())
        return out;
    for (const QByteArray& part : t.split('\\')) {
        bool ok = false;
        const double v = part.trimmed().toDouble(&ok);
        if (!ok)
            return std::nullopt;
        out.append(v);
    }
    return out;
}

// GDCM's image reader takes spacing, origin and rescale from other places for some
// SOP classes (the data set's, else the one the file meta names) and asserts on what
// it does not find there. Found by reading files of each class with those
// attributes missing, empty or of other value counts in child processes.
void checkSopClassBranches(Walker& w, const std::optional<QByteArray>& metaSopClass)
{
    const QList<Element>& top = w.image().topLevel;
    auto findTop = [&](quint16 g, quint16 e) { return findElement(top, g, e); };
    QByteArray sopClass = metaSopClass.value_or(QByteArray());
    if (const Element* e = findTop(0x0008, 0x0016); e && !e->undefined())
        sopClass = trimmedUid(w.bytes(*e));
    auto present = [&](const Element* e) { return e && !e->undefined() && e->length > 0; };
    // First item of a top-level sequence, when it has one.
    auto firstItem = [&](quint16 g, quint16 e) -> std::optional<Span> {
        const Element* sq = findTop(g, e);
        if (!sq)
            return std::nullopt;
        const QList<Span> items = w.items(*sq);
        if (items.isEmpty())
            return std::nullopt;
        return items.first();
    };

    // Without a SOP Class UID GDCM takes the storage class from the Modality.
    const Element* modality = findTop(0x0008, 0x0060);
    const QByteArray classByModality =
        sopClass.isEmpty() && modality && !modality->undefined() ? w.bytes(*modality).trimmed() : QByteArray();
    const bool rtDoseModality = classByModality == "RTDOSE";
    const bool usModality = classByModality == "US";
    if (sopClass == "1.2.840.10008.5.1.4.1.1.481.2" || rtDoseModality) { // RT Dose
        // The dose grid's frame offsets are matched with Number of Frames, read unchecked.
        const Element* offsets = findTop(0x3004, 0x000C);
        if (present(offsets)) {
            const Element* frames = findTop(0x0028, 0x0008);
            const std::optional<QList<double>> count = present(frames) ? decimalValues(w.bytes(*frames)) : std::nullopt;
            if (!count || count->isEmpty() || count->first() < 1)
                fail(QStringLiteral("RT Dose with a Grid Frame Offset Vector but no Number of Frames"));
            const std::optional<QList<double>> values = decimalValues(w.bytes(*offsets));
            if (!values || values->size() < qsizetype(count->first()))
                fail(QStringLiteral("RT Dose Grid Frame Offset Vector holds fewer numbers than Number of Frames"));
        }
    } else if (sopClass == "1.2.840.10008.5.1.4.1.1.20") { // NM
        if (const std::optional<Span> detector = firstItem(0x0054, 0x0022); detector && !w.find(*detector, 0x0020, 0x0032))
            fail(QStringLiteral("NM Detector Information Sequence item without Image Position (Patient)"));
    } else if (sopClass == "1.2.840.10008.5.1.4.1.1.6.1" || sopClass == "1.2.840.10008.5.1.4.1.1.3.1"
               || sopClass == "1.2.840.10008.5.1.4.1.1.6" || sopClass == "1.2.840.10008.5.1.4.1.1.3"
               || usModality) { // US
        if (const std::optional<Span> region = firstItem(0x0018, 0x6011);
            region && (!w.find(*region, 0x0018, 0x602C) || !w.find(*region, 0x0018, 0x602E)))
            fail(QStringLiteral("ultrasound region without Physical Delta X and Y"));
    } else if (sopClass == "1.2.840.10008.5.1.4.1.1.4") { // MR
        // A rescale without a usable slope leaves GDCM with a slope of 0.
        const Element* intercept = findTop(0x0028, 0x1052);
        const Element* slope = findTop(0x0028, 0x1053);
        if ((intercept || slope) && !present(slope))
            fail(QStringLiteral("MR Rescale Intercept without a Rescale Slope"));
    }
}

// Guess the encoding of a data set that comes without a transfer syntax, as GDCM does.
TransferSyntaxInfo guessSyntax(const uchar* p, qint64 available)
{
    TransferSyntaxInfo info;
    if (available < 8)
        fail(QStringLiteral("data set too short"));
    const quint16 groupLittle = quint16(p[0] | (p[1] << 8));
    const quint16 groupBig = quint16((p[0] << 8) | p[1]);
    const bool big = groupBig < groupLittle;
    const bool explicitVr = isKnownVr(p + 4);
    info.syntax = explicitVr ? (big ? Syntax::ExplicitBig : Syntax::ExplicitLittle) : Syntax::ImplicitLittle;
    if (big && !explicitVr)
        fail(QStringLiteral("implicit VR big endian data set"));
    return info;
}

// Why edited bytes are refused as they stand: the first edit's reason, and how many there are.
QString editReason(const QList<ByteEdit>& edits)
{
    return edits.size() == 1 ? edits.first().why
                             : QStringLiteral("%1 (and %2 more such places)").arg(edits.first().why).arg(edits.size() - 1);
}

DicomFileCheckResult check(const uchar* data, qint64 size, bool headerOnly, QString& metaSopClassSeen,
                           QList<ByteEdit>* edits)
{
    if (size == 0)
        fail(QStringLiteral("empty file"));
    Walker meta(data, size);
    qint64 pos = 0;
    if (size >= 132 && std::memcmp(data + 128, "DICM", 4) == 0)
        pos = 132;
    if (pos == 132 && size == 132)
        fail(QStringLiteral("nothing after the preamble"));

    // File meta information: group 0002, little endian, explicit VR (implicit tolerated).
    std::optional<QByteArray> tsUid;
    std::optional<QByteArray> metaSopClass;
    bool hasMeta = false;
    if (pos == 132 || (size - pos >= 8 && meta.u16(pos, Syntax::ExplicitLittle) == 0x0002)) {
        hasMeta = true;
        // GDCM reads the group as explicit VR little endian from its group length on;
        // anything else sends it down guessing paths that misread the rest.
        if (size - pos < 12 || meta.u16(pos, Syntax::ExplicitLittle) != 0x0002
            || meta.u16(pos + 2, Syntax::ExplicitLittle) != 0x0000 || std::memcmp(data + pos + 4, "UL", 2) != 0)
            fail(QStringLiteral("file meta information does not start with its group length"));
        const Syntax ms = Syntax::ExplicitLittle;
        std::optional<qint64> declaredEnd;
        while (size - pos >= 4 && meta.u16(pos, ms) == 0x0002) {
            const Element e = meta.header(pos, size, ms);
            if (e.length == kUndefinedLength || e.length > quint64(size - e.valuePos))
                fail(QStringLiteral("file meta information cut at offset %1").arg(pos));
            if (e.vr[0] == 'S' && e.vr[1] == 'Q')
                fail(QStringLiteral("sequence in the file meta information"));
            if (e.element == 0x0002) {
                metaSopClass = trimmedUid(QByteArray(reinterpret_cast<const char*>(data + e.valuePos), qsizetype(e.length)));
                metaSopClassSeen = QString::fromLatin1(*metaSopClass);
            }
            if (e.element == 0x0000) {
                if (e.length != 4)
                    fail(QStringLiteral("file meta information group length is not 4 bytes long"));
                declaredEnd = e.valuePos + 4 + qint64(meta.u32(e.valuePos, Syntax::ExplicitLittle));
                if (*declaredEnd > size)
                    fail(QStringLiteral("file meta information group length runs past the end of the file"));
            } else if (e.element == 0x0010) {
                QByteArray uid(reinterpret_cast<const char*>(data + e.valuePos), qsizetype(e.length));
                while (!uid.isEmpty() && (uid.endsWith('\0') || uid.endsWith(' ')))
                    uid.chop(1);
                tsUid = uid.trimmed();
            }
            pos = e.valuePos + qint64(e.length);
        }
        if (declaredEnd && *declaredEnd != pos)
            fail(QStringLiteral("file meta information group length says %1, its elements end at %2")
                     .arg(*declaredEnd)
                     .arg(pos));
    }
    if (pos >= size)
        fail(hasMeta ? QStringLiteral("no data set after the file meta information") : QStringLiteral("no data set"));

    TransferSyntaxInfo ts;
    if (tsUid && !tsUid->isEmpty()) {
        const std::optional<TransferSyntaxInfo> known = transferSyntaxFromUid(*tsUid);
        if (!known)
            fail(QStringLiteral("unsupported transfer syntax %1").arg(QString::fromLatin1(tsUid->left(64))));
        ts = *known;
    } else {
        // Without file meta information GDCM takes the ACR-NEMA road, whose reader
        // asserts on much of what it meets: such legacy files are refused.
        if (!hasMeta)
            fail(QStringLiteral("not a DICOM file: no file meta information"));
        ts = guessSyntax(data + pos, size - pos);
    }

    if (ts.deflated) {
        const QByteArray inflated = inflateDataSet(data + pos, size - pos);
        if (inflated.isEmpty())
            fail(QStringLiteral("empty deflated data set"));
        Walker walker(reinterpret_cast<const uchar*>(inflated.constData()), inflated.size());
        if (headerOnly)
            walker.stopAtPixelData();
        walker.noteOddValues(true);
        walker.walkDataSet(0, inflated.size(), false, ts.syntax, 0);
        walker.noteOddValues(false);
        checkImage(walker.image(), ts, headerOnly);
        checkReaderPrerequisites(walker, ts);
        checkSopClass(walker, metaSopClass);
        checkSopClassBranches(walker, metaSopClass);
        // The deflated stream is not rewritten: such a file is refused.
        if (!walker.edits().isEmpty())
            fail(editReason(walker.edits()) + QStringLiteral(", in a deflated data set"));
        return {true, {}};
    }
    Walker walker(data, size);
    if (headerOnly)
        walker.stopAtPixelData();
    walker.noteOddValues(true);
    walker.walkDataSet(pos, size, false, ts.syntax, 0);
    walker.noteOddValues(false);
    QList<BrokenFrame> broken;
    checkImage(walker.image(), ts, headerOnly, &broken);
    checkReaderPrerequisites(walker, ts);
    checkSopClass(walker, metaSopClass);
    checkSopClassBranches(walker, metaSopClass);
    // GDCM must not see these bytes as they stand; gdcmReadableBytes gives it them edited.
    if (!walker.edits().isEmpty()) {
        if (edits)
            *edits = walker.edits();
        fail(editReason(walker.edits()));
    }
    DicomFileCheckResult result{true, {}};
    result.brokenFrames = broken;
    result.dataSetEnd = walker.dataSetEnd();
    if (tsUid)
        result.transferSyntaxUid = QString::fromLatin1(*tsUid);
    if (const auto& pixels = walker.pixelData()) {
        result.pixelDataOffset = pixels->valuePos;
        result.pixelDataLength = qint64(pixels->length);
    }
    return result;
}

} // namespace

namespace elementBytes {

DicomFileCheckResult checkReporting(const uchar* data, qint64 size, bool headerOnly, QList<ByteEdit>* edits)
{
    QString metaSopClass;
    DicomFileCheckResult result;
    try {
        result = check(data, size, headerOnly, metaSopClass, edits);
    } catch (const CheckFailure& failure) {
        result = {false, failure.reason};
    }
    result.metaSopClassUid = metaSopClass;
    if (result.dataSetEnd < 0)
        result.dataSetEnd = size;
    return result;
}

} // namespace elementBytes

namespace {

using elementBytes::checkReporting;

DicomFileCheckResult checkFile(const QString& path, bool headerOnly)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {false, QStringLiteral("cannot open file: %1").arg(file.errorString())};
    const qint64 size = file.size();
    if (size == 0)
        return {false, QStringLiteral("empty file")};
    // A file of one image is read: unmapping costs more than the copy (every unmap stops each
    // core running this process's threads to flush its TLB), and one volume checks hundreds.
    if (uchar* mapped = size > kReadRatherThanMapBytes ? file.map(0, size) : nullptr) {
        const DicomFileCheckResult result = checkReporting(mapped, size, headerOnly);
        file.unmap(mapped);
        return result;
    }
    const QByteArray bytes = file.readAll();
    if (bytes.size() != size)
        return {false, QStringLiteral("cannot read file: %1").arg(file.errorString())};
    return checkReporting(reinterpret_cast<const uchar*>(bytes.constData()), bytes.size(), headerOnly);
}

} // namespace



DicomFileCheckResult checkDicomBytesStructure(QByteArrayView bytes)
{
    return checkReporting(reinterpret_cast<const uchar*>(bytes.data()), bytes.size(), false);
}

DicomFileCheckResult checkDicomBytesHeaderStructure(QByteArrayView bytes)
{
    return checkReporting(reinterpret_cast<const uchar*>(bytes.data()), bytes.size(), true);
}

DicomFileCheckResult checkDicomFileStructure(const QString& path)
{
    return checkFile(path, false);
}

DicomFileCheckResult checkDicomFileHeaderStructure(const QString& path)
{
    return checkFile(path, true);
}

DicomFileCheckResult checkGdcmImageBeforeDecode(const gdcm::Image& image)
{
    const unsigned int dims = image.GetNumberOfDimensions();
    if (dims != 2 && dims != 3)
        return {false, QStringLiteral("image has %1 dimensions").arg(dims)};
    const unsigned int* d = image.GetDimensions();
    for (unsigned int i = 0; i < dims; ++i)
        if (d[i] == 0)
            return {false, QStringLiteral("image dimension %1 is 0").arg(i)};
    const gdcm::PixelFormat& pf = image.GetPixelFormat();
    const unsigned short bits = pf.GetBitsAllocated();
    if (bits != 1 && bits != 8 && bits != 16 && bits != 32)
        return {false, QStringLiteral("unsupported Bits Allocated %1").arg(bits)};
    const unsigned short samples = pf.GetSamplesPerPixel();
    if (samples != 1 && samples != 3)
        return {false, QStringLiteral("unsupported Samples per Pixel %1").arg(samples)};
    if (image.GetPlanarConfiguration() > 1)
        return {false, QStringLiteral("Planar Configuration %1").arg(image.GetPlanarConfiguration())};
    const unsigned long long length = image.GetBufferLength();
    if (length > quint64(kMaxDecodedPixelBytes))
        return {false, QStringLiteral("decoded pixel data would take %1 bytes").arg(length)};
    return {true, {}};
}

} // namespace data::dicom
