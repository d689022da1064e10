#include "data/dicom/gdcm_readable_bytes.h"

#include "data/dicom/dicom_element_bytes.h"

#include <QMap>
#include <QtEndian>

#include <gdcmDict.h>
#include <gdcmDicts.h>
#include <gdcmGlobal.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace data::dicom {
namespace {

using elementBytes::CheckFailure;
using elementBytes::checkReporting;
using elementBytes::ByteEdit;
using elementBytes::Element;
using elementBytes::ElementReader;
using elementBytes::hasLongLength;
using elementBytes::isKnownVr;
using elementBytes::LengthField;
using elementBytes::Syntax;
using elementBytes::fail;
using elementBytes::isNumberVr;
using elementBytes::isTextVr;
using elementBytes::kItem;
using elementBytes::kItemDelimiter;
using elementBytes::kItemGroup;
using elementBytes::kSequenceDelimiter;
using elementBytes::kUndefinedLength;
using elementBytes::tagText;

// How a data set without file meta information is encoded, as dcmtk tells it from its first
// element: explicit when a VR follows the tag, big endian when the group reads as 0008 only that
// way round. Every data set the viewer takes starts in group 0008 (its SOP Class UID is there and
// nothing may come before it), so any other start is no such data set.
std::optional<Syntax> bareDataSetSyntax(const uchar* p, qint64 available)
{
    if (available < 8)
        return std::nullopt;
    const bool explicitVr = isKnownVr(p + 4);
    if (p[0] == 0x08 && p[1] == 0x00)
        return explicitVr ? Syntax::ExplicitLittle : Syntax::ImplicitLittle;
    if (p[0] == 0x00 && p[1] == 0x08 && explicitVr)
        return Syntax::ExplicitBig; // implicit big endian is no transfer syntax GDCM reads
    return std::nullopt;
}

void appendMetaElement(QByteArray& meta, quint16 element, const char* vr, QByteArray value)
{
    if (value.size() % 2 != 0)
        value.append('\0');
    const auto put16 = [&meta](quint16 v) { meta.append(char(v & 0xFF)).append(char(v >> 8)); };
    put16(0x0002);
    put16(element);
    meta.append(vr, 2);
    if (hasLongLength(reinterpret_cast<const uchar*>(vr))) {
        put16(0);
        put16(quint16(value.size() & 0xFFFF));
        put16(quint16(quint32(value.size()) >> 16));
    } else {
        put16(quint16(value.size()));
    }
    meta.append(value);
}

} // namespace

namespace {

// Where file meta information without its group length ends: its elements, explicit VR little
// endian, up to the first element of another group. Nothing when the group has its length, or its
// elements do not read that way (the check then tells why).
std::optional<qint64> metaEndWithoutGroupLength(const uchar* data, qint64 size, qint64 start)
{
    const ElementReader meta(data, size);
    if (size - start < 8 || meta.u16(start, Syntax::ExplicitLittle) != 0x0002
        || meta.u16(start + 2, Syntax::ExplicitLittle) == 0x0000)
        return std::nullopt;
    qint64 pos = start;
    try {
        while (size - pos >= 8 && meta.u16(pos, Syntax::ExplicitLittle) == 0x0002) {
            const Element e = meta.header(pos, size, Syntax::ExplicitLittle);
            if (e.element == 0x0000 || e.undefined() || e.length > quint64(size - e.valuePos)
                || (e.vr[0] == 'S' && e.vr[1] == 'Q'))
                return std::nullopt;
            pos = e.valuePos + qint64(e.length);
        }
    } catch (const CheckFailure&) {
        return std::nullopt;
    }
    return pos;
}

// The bytes with the edits made; nothing when a length field would not hold its new length. Edits
// do not overlap, and no length field lies in what an edit removes.
std::optional<QByteArray> withEdits(QByteArrayView bytes, QList<ByteEdit> edits)
{
    std::sort(edits.begin(), edits.end(), [](const ByteEdit& a, const ByteEdit& b) {
        return a.at != b.at ? a.at < b.at : a.removed < b.removed;
    });
    struct Change {
        LengthField field;
        qint64 by = 0;
    };
    QMap<qint64, Change> changes;
    qint64 grown = 0;
    for (const ByteEdit& edit : edits) {
        grown += edit.inserted.size();
        for (const LengthField& field : edit.fields) {
            Change& change = changes[field.pos];
            change.field = field;
            change.by += edit.inserted.size() - edit.removed + edit.lengthsGrow;
        }
    }
    QByteArray out;
    out.reserve(bytes.size() + grown);
    qint64 from = 0;
    for (const ByteEdit& edit : edits) {
        out.append(bytes.sliced(from, edit.at - from)).append(edit.inserted);
        from = edit.at + edit.removed;
    }
    out.append(bytes.sliced(from));
    const ElementReader reader(reinterpret_cast<const uchar*>(bytes.data()), bytes.size());
    for (const Change& change : changes) {
        const LengthField& field = change.field;
        const qint64 length =
            qint64(field.width == 2 ? reader.u16(field.pos, field.syntax) : reader.u32(field.pos, field.syntax)) + change.by;
        if (length < 0 || length > (field.width == 2 ? 0xFFFF : 0xFFFFFFFE))
            return std::nullopt;
        // What the edits before the field add or take moves it.
        qint64 at = field.pos;
        for (const ByteEdit& edit : edits)
            if (edit.at + edit.removed <= field.pos)
                at += edit.inserted.size() - edit.removed;
        for (int i = 0; i < field.width; ++i) {
            const int shift = field.syntax == Syntax::ExplicitBig ? 8 * (field.width - 1 - i) : 8 * i;
            out[at + i] = char((quint64(length) >> shift) & 0xFF);
        }
    }
    return out;
}

} // namespace

QByteArrayView withFileMetaInformation(QByteArrayView bytes, QByteArray& holder, bool* metaMade)
{
    holder.clear();
    if (metaMade)
        *metaMade = false;
    const auto* data = reinterpret_cast<const uchar*>(bytes.data());
    const qint64 size = bytes.size();
    const auto metaGroupAt = [&](qint64 at) { return size - at >= 2 && data[at] == 0x02 && data[at + 1] == 0x00; };
    // File meta information without its group length, as pydicom writes it unless asked for one
    // (dcmtk, GDCM and pydicom read such files): the group gets its length. GDCM itself reads on
    // from such a group along paths that misread the rest.
    const bool dicm = size >= 132 && std::memcmp(data + 128, "DICM", 4) == 0;
    const qint64 metaStart = dicm ? 132 : 0;
    if (metaGroupAt(metaStart)) {
        const std::optional<qint64> metaEnd = metaEndWithoutGroupLength(data, size, metaStart);
        if (!metaEnd)
            return bytes;
        QByteArray groupLength(4, '\0');
        qToLittleEndian(quint32(*metaEnd - metaStart), groupLength.data());
        holder.reserve(size + 12 + (dicm ? 0 : 132));
        if (dicm)
            holder.append(bytes.first(132));
        else
            holder.append(QByteArray(128, '\0')).append("DICM", 4);
        appendMetaElement(holder, 0x0000, "UL", groupLength);
        holder.append(bytes.sliced(metaStart));
        return holder;
    }
    qint64 start = -1;
    std::optional<Syntax> syntax;
    if (size >= 132 && std::memcmp(data + 128, "DICM", 4) == 0) {
        if (!metaGroupAt(132) && (syntax = bareDataSetSyntax(data + 132, size - 132)))
            start = 132;
    } else if (!metaGroupAt(0)) {
        if ((syntax = bareDataSetSyntax(data, size)))
            start = 0;
        else if (size > 128 && (syntax = bareDataSetSyntax(data + 128, size - 128)))
            start = 128; // a preamble without "DICM" after it
    }
    if (start < 0)
        return bytes;
    const char* uid = *syntax == Syntax::ImplicitLittle   ? "1.2.840.10008.1.2"
                      : *syntax == Syntax::ExplicitLittle ? "1.2.840.10008.1.2.1"
                                                          : "1.2.840.10008.1.2.2";
    QByteArray elements;
    appendMetaElement(elements, 0x0001, "OB", QByteArray("\0\1", 2));
    appendMetaElement(elements, 0x0010, "UI", QByteArray(uid));
    QByteArray groupLength(4, '\0');
    qToLittleEndian(quint32(elements.size()), groupLength.data());
    holder.reserve(132 + 12 + elements.size() + (size - start));
    holder.append(QByteArray(128, '\0')).append("DICM", 4);
    appendMetaElement(holder, 0x0000, "UL", groupLength);
    holder.append(elements).append(bytes.sliced(start));
    if (metaMade)
        *metaMade = true;
    return holder;
}

GdcmReadableBytes gdcmReadableBytes(QByteArrayView fileBytes, QByteArray& holder, bool headerOnly)
{
    GdcmReadableBytes readable;
    readable.bytes = withFileMetaInformation(fileBytes, holder, &readable.fileMetaMade);
    const auto checkOf = [headerOnly](QByteArrayView bytes, QList<ByteEdit>* edits) {
        return checkReporting(reinterpret_cast<const uchar*>(bytes.data()), bytes.size(), headerOnly, edits);
    };
    QList<ByteEdit> edits;
    readable.check = checkOf(readable.bytes, &edits);
    if (readable.check || edits.isEmpty())
        return readable;
    std::optional<QByteArray> edited = withEdits(readable.bytes, edits);
    if (!edited)
        return readable; // refused, with the reason
    holder = std::move(*edited);
    readable.bytes = holder;
    readable.check = checkOf(readable.bytes, nullptr);
    for (const ByteEdit& edit : edits)
        readable.edited.append(edit.why);
    return readable;
}

namespace {

// Writes data sets of implicit VR little endian in explicit VR big endian (bigEndianSequenceOfUn).
class BigEndianWriter {
public:
    BigEndianWriter(const uchar* data, qint64 size, QByteArray& out) : in(data, size), data(data), out(out) {}

    // The elements from pos: up to end, or up to their item delimiter (within end) when delimited.
    qint64 dataSet(qint64 pos, qint64 end, bool delimited, int depth)
    {
        while (true) {
            if (!delimited && pos >= end)
                return pos;
            if (end - pos < 8)
                fail(QStringLiteral("truncated element header at offset %1").arg(pos));
            const quint16 group = in.u16(pos, Syntax::ImplicitLittle);
            const quint16 element = in.u16(pos + 2, Syntax::ImplicitLittle);
            const quint32 length = in.u32(pos + 4, Syntax::ImplicitLittle);
            const qint64 valuePos = pos + 8;
            if (group == kItemGroup) {
                if (delimited && element == kItemDelimiter)
                    return valuePos;
                fail(QStringLiteral("unexpected %1 at offset %2").arg(tagText(group, element)).arg(pos));
            }
            if (length != kUndefinedLength && length > quint64(end - valuePos))
                fail(QStringLiteral("element %1 at offset %2 runs past the end of its data").arg(tagText(group, element)).arg(pos));
            const QByteArray vr = vrOf(group, element);
            const bool startsWithItem = length != kUndefinedLength && length >= 8
                && in.u16(valuePos, Syntax::ImplicitLittle) == kItemGroup
                && in.u16(valuePos + 2, Syntax::ImplicitLittle) == kItem;
            if (length == kUndefinedLength || vr == "SQ" || startsWithItem) {
                pos = sequence(group, element, valuePos, length, end, depth + 1);
                continue;
            }
            value(group, element, vr, QByteArray(reinterpret_cast<const char*>(data + valuePos), qsizetype(length)));
            pos = valuePos + qint64(length);
        }
    }

    // A sequence element from the value at pos (of `length`, or undefined), its items within limit;
    // returns where it ends.
    qint64 sequence(quint16 group, quint16 element, qint64 pos, quint32 length, qint64 limit, int depth);

private:
    void put16(quint16 v) { out.append(char(v >> 8)).append(char(v & 0xFF)); }
    void put32(quint32 v)
    {
        put16(quint16(v >> 16));
        put16(quint16(v & 0xFFFF));
    }

    // The VR the dictionary gives; UN where it gives none or several, LO for a private creator.
    static QByteArray vrOf(quint16 group, quint16 element)
    {
        if (group & 1)
            return element >= 0x0010 && element <= 0x00FF ? QByteArray("LO") : QByteArray("UN");
        const gdcm::Dict& dict = gdcm::Global::GetInstance().GetDicts().GetPublicDict();
        const gdcm::VR vr = dict.GetDictEntry(gdcm::Tag(group, element)).GetVR();
        const char* text = gdcm::VR::GetVRString(vr);
        if (!text || std::strlen(text) != 2 || !isKnownVr(reinterpret_cast<const uchar*>(text)))
            return "UN";
        return QByteArray(text, 2);
    }

    void value(quint16 group, quint16 element, QByteArray vr, QByteArray bytes)
    {
        if (bytes.size() & 1) {
            if (isNumberVr(vr))
                bytes.chop(1);
            else
                bytes.append(isTextVr(vr) ? ' ' : '\0');
        }
        // Binary numbers in the data set's order, a unit at a time.
        const int unit = vr == "FD" || vr == "OD" || vr == "SV" || vr == "UV" || vr == "OV"         ? 8
                         : vr == "UL" || vr == "SL" || vr == "FL" || vr == "OF" || vr == "OL"       ? 4
                         : vr == "US" || vr == "SS" || vr == "OW" || vr == "AT"                     ? 2
                                                                                                      : 1;
        if (bytes.size() % unit != 0) {
            vr = "UN"; // not whole numbers: kept as the bytes they are
        } else {
            for (qsizetype i = 0; unit > 1 && i < bytes.size(); i += unit)
                std::reverse(bytes.begin() + i, bytes.begin() + i + unit);
        }
        if (!hasLongLength(reinterpret_cast<const uchar*>(vr.constData())) && bytes.size() > 0xFFFF)
            vr = "UN";
        put16(group);
        put16(element);
        out.append(vr);
        if (hasLongLength(reinterpret_cast<const uchar*>(vr.constData()))) {
            put16(0);
            put32(quint32(bytes.size()));
        } else {
            put16(quint16(bytes.size()));
        }
        out.append(bytes);
    }

    const ElementReader in;
    const uchar* data;
    QByteArray& out;
};

qint64 BigEndianWriter::sequence(quint16 group, quint16 element, qint64 pos, quint32 length, qint64 limit, int depth)
{
    if (depth > kMaxDicomSequenceDepth)
        fail(QStringLiteral("sequences nested deeper than %1 levels").arg(kMaxDicomSequenceDepth));
    put16(group);
    put16(element);
    out.append("SQ\0\0", 4);
    put32(kUndefinedLength);
    const bool delimited = length == kUndefinedLength;
    if (!delimited && length > quint64(limit - pos))
        fail(QStringLiteral("sequence %1 at offset %2 runs past the end of its data").arg(tagText(group, element)).arg(pos));
    const qint64 end = delimited ? limit : pos + qint64(length);
    // Items are read whole, also one that runs past a length that falls short of them.
    while (delimited || pos < end) {
        if (limit - pos < 8)
            fail(QStringLiteral("truncated item header at offset %1").arg(pos));
        const quint16 itemElement = in.u16(pos + 2, Syntax::ImplicitLittle);
        const quint32 itemLength = in.u32(pos + 4, Syntax::ImplicitLittle);
        if (in.u16(pos, Syntax::ImplicitLittle) != kItemGroup)
            fail(QStringLiteral("%1 inside a sequence at offset %2")
                     .arg(tagText(in.u16(pos, Syntax::ImplicitLittle), itemElement))
                     .arg(pos));
        if (delimited && itemElement == kSequenceDelimiter) {
            pos += 8;
            break;
        }
        if (itemElement != kItem)
            fail(QStringLiteral("unexpected %1 in a sequence at offset %2").arg(tagText(kItemGroup, itemElement)).arg(pos));
        put16(kItemGroup);
        put16(kItem);
        put32(kUndefinedLength);
        if (itemLength == kUndefinedLength) {
            pos = dataSet(pos + 8, limit, true, depth);
        } else {
            if (itemLength > quint64(limit - pos - 8))
                fail(QStringLiteral("item at offset %1 runs past the end of its sequence").arg(pos));
            dataSet(pos + 8, pos + 8 + qint64(itemLength), false, depth);
            pos += 8 + qint64(itemLength);
        }
        put16(kItemGroup);
        put16(kItemDelimiter);
        put32(0);
    }
    put16(kItemGroup);
    put16(kSequenceDelimiter);
    put32(0);
    return pos;
}

} // namespace

QByteArray elementBytes::bigEndianSequenceOfUn(const uchar* data, const Element& un, qint64 after, int depth)
{
    QByteArray out;
    BigEndianWriter(data, after, out).sequence(un.group, un.element, un.valuePos, kUndefinedLength, after, depth + 1);
    return out;
}

} // namespace data::dicom
