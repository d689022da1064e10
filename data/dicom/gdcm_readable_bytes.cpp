#include "data/dicom/gdcm_readable_bytes.h"

#include "data/dicom/dicom_element_bytes.h"

#include <QMap>
#include <QtEndian>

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
            change.by += edit.inserted.size() - edit.removed;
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

} // namespace data::dicom
