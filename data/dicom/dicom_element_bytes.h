#pragma once

// What the structural check and the rewriting of bytes for GDCM share: reading element headers
// in any of the three encodings, the refusal thrown while walking, and the edits the walk notes.
// Only dicom_file_check.cpp and gdcm_readable_bytes.cpp include it.

#include "data/dicom/dicom_file_check.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <algorithm>
#include <iterator>

namespace data::dicom::elementBytes {

inline constexpr quint32 kUndefinedLength = 0xFFFFFFFFu;
inline constexpr quint16 kItemGroup = 0xFFFE;
inline constexpr quint16 kItem = 0xE000;
inline constexpr quint16 kItemDelimiter = 0xE00D;
inline constexpr quint16 kSequenceDelimiter = 0xE0DD;

struct CheckFailure {
    QString reason;
};

[[noreturn]] inline void fail(const QString& reason) { throw CheckFailure{reason}; }

inline QString tagText(quint16 group, quint16 element)
{
    return QStringLiteral("(%1,%2)")
        .arg(group, 4, 16, QLatin1Char('0'))
        .arg(element, 4, 16, QLatin1Char('0'))
        .toUpper();
}

enum class Syntax { ImplicitLittle, ExplicitLittle, ExplicitBig };

inline bool isExplicit(Syntax s) { return s != Syntax::ImplicitLittle; }

// Every VR GDCM knows; anything else in an explicit-VR stream is corruption.
inline bool isKnownVr(const uchar* p)
{
    static const char* const vrs[] = {"AE", "AS", "AT", "CS", "DA", "DS", "DT", "FD", "FL", "IS", "LO",
                                      "LT", "OB", "OD", "OF", "OL", "OV", "OW", "PN", "SH", "SL", "SQ",
                                      "SS", "ST", "SV", "TM", "UC", "UI", "UL", "UN", "UR", "US", "UT", "UV"};
    for (const char* vr : vrs)
        if (p[0] == uchar(vr[0]) && p[1] == uchar(vr[1]))
            return true;
    return false;
}

// Values of these VRs are numbers: one of odd length holds no whole number in its last byte.
inline bool isNumberVr(QByteArrayView vr)
{
    static const char* const vrs[] = {"AT", "FD", "FL", "OD", "OF", "OL", "OV", "OW",
                                      "SL", "SS", "SV", "UL", "US", "UV"};
    return std::any_of(std::begin(vrs), std::end(vrs), [&vr](const char* v) { return vr == QByteArrayView(v); });
}

// Values of these VRs are text, padded with a space.
inline bool isTextVr(QByteArrayView vr)
{
    static const char* const vrs[] = {"AE", "AS", "CS", "DA", "DS", "DT", "IS", "LO", "LT",
                                      "PN", "SH", "ST", "TM", "UC", "UR", "UT"};
    return std::any_of(std::begin(vrs), std::end(vrs), [&vr](const char* v) { return vr == QByteArrayView(v); });
}

inline bool hasLongLength(const uchar* vr)
{
    static const char* const vrs[] = {"OB", "OD", "OF", "OL", "OV", "OW", "SQ", "SV", "UC", "UN", "UR", "UT", "UV"};
    for (const char* v : vrs)
        if (vr[0] == uchar(v[0]) && vr[1] == uchar(v[1]))
            return true;
    return false;
}

struct Element {
    quint16 group = 0;
    quint16 element = 0;
    uchar vr[2] = {0, 0}; // zero for implicit VR
    quint32 length = 0;
    qint64 valuePos = 0;
    qint64 end = 0; // after the value, or after its sequence delimiter
    Syntax syntax = Syntax::ExplicitLittle;

    bool is(quint16 g, quint16 e) const { return group == g && element == e; }
    bool undefined() const { return length == kUndefinedLength; }
};

// A length field of a defined-length item or sequence, or of a value.
struct LengthField {
    qint64 pos = 0;
    int width = 4; // bytes: 2 or 4
    Syntax syntax = Syntax::ExplicitLittle;
};

// A change to the bytes GDCM is given, for what it asserts on where dcmtk reads on: `removed` bytes
// at `at` replaced by `inserted`, and the length fields around them (the value's own, and those of
// every defined-length item and sequence holding it) grown or shrunk to match.
struct ByteEdit {
    qint64 at = 0;
    qint64 removed = 0;
    QByteArray inserted;
    QList<LengthField> fields;
    QString why; // the refusal of the bytes as they stand
    // What the fields grow by besides: a sequence whose length falls short of its items.
    qint64 lengthsGrow = 0;
};

// Reads element headers of a file's bytes.
class ElementReader {
public:
    ElementReader(const uchar* data, qint64 size) : data_(data), size_(size) {}

    quint16 u16(qint64 pos, Syntax s) const
    {
        const uchar* p = data_ + pos;
        return s == Syntax::ExplicitBig ? quint16((p[0] << 8) | p[1]) : quint16(p[0] | (p[1] << 8));
    }
    quint32 u32(qint64 pos, Syntax s) const
    {
        const uchar* p = data_ + pos;
        if (s == Syntax::ExplicitBig)
            return (quint32(p[0]) << 24) | (quint32(p[1]) << 16) | (quint32(p[2]) << 8) | quint32(p[3]);
        return quint32(p[0]) | (quint32(p[1]) << 8) | (quint32(p[2]) << 16) | (quint32(p[3]) << 24);
    }

    // Reads one element header at pos (bounded by end). Item tags have no VR.
    Element header(qint64 pos, qint64 end, Syntax s) const
    {
        if (end - pos < 8)
            fail(QStringLiteral("truncated element header at offset %1").arg(pos));
        Element e;
        e.syntax = s;
        e.group = u16(pos, s);
        e.element = u16(pos + 2, s);
        if (e.group == kItemGroup || !isExplicit(s)) {
            e.length = u32(pos + 4, s);
            e.valuePos = pos + 8;
            return e;
        }
        const uchar* vr = data_ + pos + 4;
        if (!isKnownVr(vr))
            fail(QStringLiteral("element %1 at offset %2 has no valid VR").arg(tagText(e.group, e.element)).arg(pos));
        e.vr[0] = vr[0];
        e.vr[1] = vr[1];
        if (hasLongLength(vr)) {
            if (end - pos < 12)
                fail(QStringLiteral("truncated element header at offset %1").arg(pos));
            e.length = u32(pos + 8, s);
            e.valuePos = pos + 12;
        } else {
            e.length = u16(pos + 6, s);
            e.valuePos = pos + 8;
        }
        return e;
    }

protected:
    const uchar* data_;
    qint64 size_;
};

// The sequence an undefined-length UN element of a big endian data set holds (its items in implicit
// VR little endian, from its value up to `after`, past its delimiter) as an element of explicit VR
// big endian: SQ, each item and sequence of undefined length, each value under the VR the dictionary
// gives (UN for those it does not know, but LO for private creators), binary numbers in big endian,
// values of odd length made even as dcmtk reads them. Throws CheckFailure for what it cannot read.
QByteArray bigEndianSequenceOfUn(const uchar* data, const Element& un, qint64 after, int depth);

// The check with its refusal as a result instead of an exception; the edits the bytes need before
// GDCM may see them go to *edits when given.
DicomFileCheckResult checkReporting(const uchar* data, qint64 size, bool headerOnly, QList<ByteEdit>* edits = nullptr);

} // namespace data::dicom::elementBytes
