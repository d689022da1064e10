/*
 * Turns elements of a parsed GDCM data set into Qt strings, numbers and nested data sets. A reader
 * finds the element by tag, settles its VR, then either copies fixed-width numbers from the raw
 * bytes or decodes the value as text, splits it at backslashes and parses the pieces. Overloads
 * that take a tag as text parse it and hand over to the ones that take group and element. The tag
 * readers hold one process-wide recursive mutex while they work, so they can call each other
 * freely. Absent elements, malformed tags and out-of-range requests come back as an empty string,
 * nullopt or nullptr, not as exceptions.
 */
#include "data/dicom/tag_read.h"

#include "data/dicom/character_sets.h"

#include <QMutexLocker>
#include <QRegularExpression>

#include <gdcmDataElement.h>
#include <gdcmDictEntry.h>
#include <gdcmDicts.h>
#include <gdcmGlobal.h>
#include <gdcmSequenceOfItems.h>
#include <gdcmVR.h>

#include <algorithm>
#include <cstring>

namespace data::dicom::tagRead {

namespace {

using Locker = QMutexLocker<QRecursiveMutex>;

// Joins two hex texts into a tag, so "0028" and "0010" give (0028,0010). The range test comes
// before the casts, which would otherwise cut a larger number down to 16 bits and name another
// tag.
std::optional<gdcm::Tag> tagFromHex(const QString& groupText, const QString& elementText)
{
    bool groupOk = false;
    bool elementOk = false;
    const uint group = groupText.toUInt(&groupOk, 16);
    const uint element = elementText.toUInt(&elementOk, 16);
    if (!groupOk || !elementOk || group > 0xFFFF || element > 0xFFFF)
        return std::nullopt;
    return gdcm::Tag(static_cast<uint16_t>(group), static_cast<uint16_t>(element));
}

// Trailing NULs and surrounding white space removed.
QString withoutPadding(QString text)
{
    // NULs go first so that spaces standing before them are at the end when trimmed() runs: "CT
    // \0" becomes "CT".
    while (text.endsWith(QChar(0)))
        text.chop(1);
    return text.trimmed();
}

// Tells the decoder how the value is built. In LT, ST, UT and UR a backslash is part of the text,
// whereas in the other text VRs it separates values; a person name has its own inner structure. A
// missing VR falls to MultiValued.
characterSets::TextKind textKindOf(const gdcm::VR& vr)
{
    switch (static_cast<gdcm::VR::VRType>(vr)) {
    case gdcm::VR::PN:
        return characterSets::TextKind::PersonName;
    case gdcm::VR::LT:
    case gdcm::VR::ST:
    case gdcm::VR::UT:
    case gdcm::VR::UR:
        return characterSets::TextKind::SingleValued;
    default:
        return characterSets::TextKind::MultiValued;
    }
}

// Element width of the VRs whose values are read from their raw bytes; 0 for the rest.
int fixedWidth(const gdcm::VR& vr)
{
    // Zero makes readBinaryNumberValue() give nothing, and the number readers then parse the value
    // as text, which is what decimal and integer strings need.
    switch (static_cast<gdcm::VR::VRType>(vr)) {
    case gdcm::VR::FD:
        return 8;
    case gdcm::VR::FL:
    case gdcm::VR::SL:
    case gdcm::VR::UL:
        return 4;
    case gdcm::VR::SS:
    case gdcm::VR::US:
        return 2;
    default:
        return 0;
    }
}

template <typename T>
T readLittleEndian(const char* bytes)
{
    // Hosts this runs on are little-endian, as are GDCM's in-memory values.
    T value;
    // Copied rather than read through a cast pointer, because the value's bytes need not be
    // aligned for T.
    std::memcpy(&value, bytes, sizeof(T));
    return value;
}

// Reads one number, counted from 0, straight from the value's bytes. A double holds each of these
// types exactly, 32-bit integers included, so widening loses nothing.
std::optional<double> readBinaryNumberValue(const gdcm::DataElement& element, const gdcm::VR& vr, int index)
{
    if (index < 0)
        return std::nullopt;
    const gdcm::ByteValue* value = element.GetByteValue();
    if (!value || !value->GetPointer() || value->GetLength() == 0)
        return std::nullopt;
    const int width = fixedWidth(vr);
    if (width == 0)
        return std::nullopt;
    const qint64 length = value->GetLength();
    // The element must lie wholly inside the value: four bytes of US hold indexes 0 and 1, since
    // index 1 needs (1 + 1) * 2 = 4 bytes, while index 2 would need 6. The sum is done in 64 bits
    // so that a large index cannot overflow.
    if (length < (qint64(index) + 1) * width)
        return std::nullopt;
    const char* at = value->GetPointer() + qint64(index) * width;
    switch (static_cast<gdcm::VR::VRType>(vr)) {
    case gdcm::VR::FD:
        return readLittleEndian<double>(at);
    case gdcm::VR::FL:
        return static_cast<double>(readLittleEndian<float>(at));
    case gdcm::VR::SL:
        return static_cast<double>(readLittleEndian<int32_t>(at));
    case gdcm::VR::UL:
        return static_cast<double>(readLittleEndian<uint32_t>(at));
    case gdcm::VR::SS:
        return static_cast<double>(readLittleEndian<int16_t>(at));
    case gdcm::VR::US:
        return static_cast<double>(readLittleEndian<uint16_t>(at));
    default:
        return std::nullopt;
    }
}

// The element's own VR, or the public dictionary's when it carries none (implicit VR).
gdcm::VR effectiveVr(const gdcm::DataElement& element)
{
    // Without the dictionary a US value from an implicit VR file would have width 0 and its two
    // bytes would be parsed as text.
    const gdcm::VR vr = element.GetVR();
    if (vr != gdcm::VR::INVALID)
        return vr;
    return gdcm::Global::GetInstance().GetDicts().GetDictEntry(element.GetTag()).GetVR();
}

// The whole value as decoded text, backslashes still in it. An element that holds a sequence has
// no byte value and gives a null string.
QString rawStringOf(const gdcm::DataSet& dataSet, const gdcm::DataElement& element)
{
    const gdcm::ByteValue* value = element.GetByteValue();
    if (!value || !value->GetPointer() || value->GetLength() == 0)
        return QString();
    return decodeTextByteValue(dataSet, *value, effectiveVr(element));
}

// The pointer leads into the data set itself, so it is good only while that data set lives and
// keeps the element. Presence is asked first because GetDataElement() returns a reference and has
// no null to report absence with.
const gdcm::DataElement* findElement(const gdcm::DataSet& dataSet, unsigned short group, unsigned short element)
{
    const gdcm::Tag tag(group, element);
    if (!dataSet.FindDataElement(tag))
        return nullptr;
    return &dataSet.GetDataElement(tag);
}

// Gives the sequence only where the element's value already is a SequenceOfItems object; a value
// held as plain bytes fails the cast and gives nullptr. The emptiness test comes first because
// GetValue() needs a value to refer to.
const gdcm::SequenceOfItems* parsedSequenceOf(const gdcm::DataElement& element)
{
    if (element.IsEmpty())
        return nullptr;
    return dynamic_cast<const gdcm::SequenceOfItems*>(&element.GetValue());
}

} // namespace

// Recursive because the readers nest: readTagStringValue() locks, calls readTagStringValues(),
// which locks again and calls readTagRawString(), which locks once more. A plain mutex would
// deadlock there. One mutex serves all data sets, and as a local static it is built on first use,
// safely across threads.
QRecursiveMutex& gdcmDataSetReadMutex()
{
    static QRecursiveMutex mutex;
    return mutex;
}

// Accepts "00280010", "0028,0010" and "(0028,0010)", with white space around the whole or beside
// the comma. Other text gives nullopt.
std::optional<gdcm::Tag> parseTag(const QString& tagText)
{
    static const QRegularExpression pureHexPattern(QStringLiteral("^([0-9A-Fa-f]{8})$"));
    static const QRegularExpression pairPattern(QStringLiteral("^\\(?([0-9A-Fa-f]{4})\\s*,\\s*([0-9A-Fa-f]{4})\\)?$"));

    // Eight hex digits, the form nearly every reader passes, without the patterns: the readers
    // parse under the tag-read mutex, which the decoding threads share.
    if (tagText.size() == 8) {
        // Each digit shifts the earlier ones up four bits, so "00280010" ends as 0x00280010: the
        // upper half is group 0x0028, the lower half element 0x0010.
        quint32 value = 0;
        bool hex = true;
        for (const QChar c : tagText) {
            const char16_t u = c.unicode();
            const int digit = u >= '0' && u <= '9' ? u - '0'
                            : u >= 'a' && u <= 'f' ? u - 'a' + 10
                            : u >= 'A' && u <= 'F' ? u - 'A' + 10
                                                   : -1;
            if (digit < 0) {
                // Such a text ends as nullopt below: it no longer has eight hex digits, and the
                // pair form takes at least nine characters.
                hex = false;
                break;
            }
            value = value << 4 | quint32(digit);
        }
        if (hex)
            return gdcm::Tag(static_cast<uint16_t>(value >> 16), static_cast<uint16_t>(value & 0xFFFF));
    }

    const QString text = tagText.trimmed();
    const QRegularExpressionMatch hex = pureHexPattern.match(text);
    if (hex.hasMatch()) {
        const QString digits = hex.captured(1);
        return tagFromHex(digits.left(4), digits.mid(4, 4));
    }
    const QRegularExpressionMatch pair = pairPattern.match(text);
    if (pair.hasMatch())
        return tagFromHex(pair.captured(1), pair.captured(2));
    return std::nullopt;
}

// Takes the number at the start of the text and ignores what follows, as parseFloat does in
// JavaScript: " 12.5mm" gives 12.5, "1e3" gives 1000 and "mm" gives nullopt. The hand scan and the
// pattern must accept the same forms, so a change to one needs the same change in the other.
std::optional<double> parseNumberLikeJs(const QString& text)
{
    static const QRegularExpression numberPattern(
        QStringLiteral("^\\s*([+-]?(?:\\d+(?:\\.\\d*)?|\\.\\d+)(?:[eE][+-]?\\d+)?)"));
    // ASCII text, nearly every value, is scanned by hand as the pattern reads it: the readers
    // parse under the tag-read mutex, which the decoding threads share. Other text goes through
    // the pattern.
    if (std::all_of(text.cbegin(), text.cend(), [](QChar c) { return c.unicode() < 0x80; })) {
        const qsizetype size = text.size();
        // Positions past the end read as 0, which is neither digit, sign, point nor white space,
        // so the loops below stop there without a bounds test of their own.
        const auto at = [&](qsizetype i) { return i < size ? text.at(i).unicode() : char16_t(0); };
        const auto digit = [](char16_t c) { return c >= u'0' && c <= u'9'; };
        qsizetype i = 0;
        // Space and the codes from tab to carriage return are the ASCII characters that the
        // pattern's \s matches.
        while (at(i) == u' ' || (at(i) >= u'\t' && at(i) <= u'\r'))
            ++i;
        const qsizetype start = i;
        if (at(i) == u'+' || at(i) == u'-')
            ++i;
        qsizetype end = i;
        while (digit(at(end)))
            ++end;
        // Digits may be followed by a point with or without decimals ("5", "5.", "5.25"). With no
        // leading digit, the point needs at least one digit after it, so ".5" is a number and "."
        // is not.
        if (end > i) {
            if (at(end) == u'.')
                for (++end; digit(at(end)); ++end) {
                }
        } else if (at(i) == u'.' && digit(at(i + 1))) {
            for (end = i + 1; digit(at(end)); ++end) {
            }
        } else {
            return std::nullopt;
        }
        if (at(end) == u'e' || at(end) == u'E') {
            qsizetype exponent = end + 1;
            if (at(exponent) == u'+' || at(exponent) == u'-')
                ++exponent;
            if (digit(at(exponent))) {
                while (digit(at(exponent)))
                    ++exponent;
                end = exponent;
            }
        }
        bool ok = false;
        // Starts at the sign, not at the first digit, so a minus is kept.
        const double value = QStringView(text).mid(start, end - start).toDouble(&ok);
        if (!ok)
            return std::nullopt;
        return value;
    }
    const QRegularExpressionMatch match = numberPattern.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    bool ok = false;
    const double value = match.captured(1).toDouble(&ok);
    if (!ok)
        return std::nullopt;
    return value;
}

// Splits at backslashes, trims each piece and drops the empty ones. Positions in the list
// therefore count the non-empty values: "1\\3" gives "1" and "3", with "3" at index 1.
QStringList splitDicomMultiValue(const QString& text)
{
    QStringList values;
    if (text.isEmpty())
        return values;
    const QStringList parts = text.split(QLatin1Char('\\'), Qt::KeepEmptyParts, Qt::CaseSensitive);
    for (const QString& part : parts) {
        const QString trimmed = part.trimmed();
        if (!trimmed.isEmpty())
            values.append(trimmed);
    }
    return values;
}

// Returns the Specific Character Set value whole, with its backslashes, since several sets may be
// listed. Latin-1 maps each byte to one character, so this read needs no character set itself.
// Takes no lock.
QString specificCharacterSet(const gdcm::DataSet& dataSet)
{
    const gdcm::Tag tag(0x0008, 0x0005);
    if (!dataSet.FindDataElement(tag))
        return QString();
    const gdcm::ByteValue* value = dataSet.GetDataElement(tag).GetByteValue();
    if (!value || !value->GetPointer() || value->GetLength() == 0)
        return QString();
    return withoutPadding(QString::fromLatin1(value->GetPointer(), static_cast<qsizetype>(value->GetLength())))
        .toUpper();
}

namespace {

// Values that hold bytes rather than text: whoever shows them judges them as bytes.
bool holdsBytes(const gdcm::VR& vr)
{
    // VR::INVALID is not listed, so a value decoded without a VR is finished as text.
    switch (static_cast<gdcm::VR::VRType>(vr)) {
    case gdcm::VR::OB:
    case gdcm::VR::OD:
    case gdcm::VR::OF:
    case gdcm::VR::OL:
    case gdcm::VR::OV:
    case gdcm::VR::OW:
    case gdcm::VR::UN:
    case gdcm::VR::SQ:
    case gdcm::VR::AT:
    case gdcm::VR::FD:
    case gdcm::VR::FL:
    case gdcm::VR::SL:
    case gdcm::VR::SS:
    case gdcm::VR::SV:
    case gdcm::VR::UL:
    case gdcm::VR::US:
    case gdcm::VR::UV:
        return true;
    default:
        return false;
    }
}

// A text's padding (NULs, surrounding white space) removed, and every control character its VR
// may not hold turned into U+FFFD: only the texts (LT, ST, UT) keep their line breaks, form feeds
// and tabs. No character set the readers take uses another C0 byte (the ESC of a valid escape
// sequence is gone by now), DEL or a C1 control (Latin-1 bytes 0x80-0x9F), so none reaches an
// overlay as a blank or a shift. A value that holds
// bytes only loses its padding: whoever shows it judges it as bytes.
QString finishedText(QString text, const gdcm::VR& vr)
{
    if (holdsBytes(vr))
        return withoutPadding(std::move(text));
    // Walks back over NULs and white space in any mixture, which chopping NULs and then trimming
    // once would not clear: "AB\0 \0" becomes "AB". The trimmed() call after it handles the front.
    qsizetype end = text.size();
    while (end > 0 && (text.at(end - 1) == QChar(0) || text.at(end - 1).isSpace()))
        --end;
    text.truncate(end);
    text = text.trimmed();
    const auto type = static_cast<gdcm::VR::VRType>(vr);
    // UR is not among them, although the decoder treats it as a single value.
    const bool layout = type == gdcm::VR::LT || type == gdcm::VR::ST || type == gdcm::VR::UT;
    for (QChar& c : text) {
        const char16_t unit = c.unicode();
        const bool control = unit < 0x20 || (unit >= 0x7F && unit <= 0x9F);
        // Padding is already gone, so only a NUL inside the text is replaced here, whatever the
        // VR. A tab stays in LT but becomes U+FFFD in LO. The backslash is no control character
        // and survives for the later split.
        if (control && !(layout && (unit == u'\t' || unit == u'\n' || unit == u'\f' || unit == u'\r')))
            c = QChar::ReplacementCharacter;
    }
    return text;
}

} // namespace

// Bytes to finished text. Plain ASCII skips the character set decoder but still goes through
// finishedText(), so both ways obey the same padding and control character rules.
QString decodeTextBytes(const char* bytes, qsizetype length, const QString& characterSet, const gdcm::VR& vr)
{
    if (!bytes || length <= 0)
        return QString();
    if (characterSets::isPlainAscii(bytes, length))
        return finishedText(QString::fromLatin1(bytes, length), vr);
    return finishedText(characterSets::decode(bytes, length, characterSet, textKindOf(vr)), vr);
}

QString decodeTextByteValue(const gdcm::DataSet& dataSet, const gdcm::ByteValue& value, const gdcm::VR& vr)
{
    const char* bytes = value.GetPointer();
    const qsizetype length = static_cast<qsizetype>(value.GetLength());
    // Nearly every value is ASCII, which every set reads alike: the set is not even looked up.
    const bool ascii = bytes && characterSets::isPlainAscii(bytes, length);
    // The empty set passed for ASCII is never used: decodeTextBytes() makes the same test and
    // returns before it would call the decoder.
    return decodeTextBytes(bytes, length, ascii ? QString() : specificCharacterSet(dataSet), vr);
}

QString decodeTextByteValue(const gdcm::DataSet& dataSet, const gdcm::ByteValue& value)
{
    // With no VR the value is decoded as multi-valued text, and line breaks and tabs inside it are
    // replaced like other control characters.
    return decodeTextByteValue(dataSet, value, gdcm::VR::INVALID);
}

// A malformed tag, an absent element and an empty value all give an empty string, so a caller
// cannot tell them apart from the result.
QString readTagRawString(const gdcm::DataSet& dataSet, const QString& tag)
{
    Locker locker(&gdcmDataSetReadMutex());
    const auto parsed = parseTag(tag);
    if (!parsed)
        return QString();
    return readTagRawString(dataSet, parsed->GetGroup(), parsed->GetElement());
}

QString readTagRawString(const gdcm::DataSet& dataSet, unsigned short group, unsigned short element)
{
    Locker locker(&gdcmDataSetReadMutex());
    const gdcm::DataElement* found = findElement(dataSet, group, element);
    return found ? rawStringOf(dataSet, *found) : QString();
}

QStringList readTagStringValues(const gdcm::DataSet& dataSet, const QString& tag)
{
    Locker locker(&gdcmDataSetReadMutex());
    return splitDicomMultiValue(readTagRawString(dataSet, tag));
}

QStringList readTagStringValues(const gdcm::DataSet& dataSet, unsigned short group, unsigned short element)
{
    Locker locker(&gdcmDataSetReadMutex());
    return splitDicomMultiValue(readTagRawString(dataSet, group, element));
}

// The index counts from 0 over the non-empty values. A malformed tag, an absent element and an
// index outside the list give nullopt.
std::optional<QString> readTagStringValue(const gdcm::DataSet& dataSet, const QString& tag, int index)
{
    Locker locker(&gdcmDataSetReadMutex());
    const auto parsed = parseTag(tag);
    if (!parsed)
        return std::nullopt;
    return readTagStringValue(dataSet, parsed->GetGroup(), parsed->GetElement(), index);
}

std::optional<QString> readTagStringValue(const gdcm::DataSet& dataSet, unsigned short group, unsigned short element,
                                          int index)
{
    Locker locker(&gdcmDataSetReadMutex());
    const QStringList values = readTagStringValues(dataSet, group, element);
    if (index < 0 || index >= values.size())
        return std::nullopt;
    return values.at(index);
}

std::optional<double> readTagNumberValue(const gdcm::DataSet& dataSet, const QString& tag, int index)
{
    Locker locker(&gdcmDataSetReadMutex());
    const auto parsed = parseTag(tag);
    if (!parsed)
        return std::nullopt;
    return readTagNumberValue(dataSet, parsed->GetGroup(), parsed->GetElement(), index);
}

std::optional<double> readTagNumberValue(const gdcm::DataSet& dataSet, unsigned short group, unsigned short element,
                                         int index)
{
    Locker locker(&gdcmDataSetReadMutex());
    const gdcm::DataElement* found = findElement(dataSet, group, element);
    if (!found)
        return std::nullopt;
    // Binary VRs are answered here. A decimal string such as "0.5\0.75" has no fixed width, so it
    // goes on to the text path, where index 1 gives 0.75.
    if (const auto raw = readBinaryNumberValue(*found, effectiveVr(*found), index))
        return raw;
    const QStringList values = splitDicomMultiValue(rawStringOf(dataSet, *found));
    if (index < 0 || index >= values.size())
        return std::nullopt;
    return parseNumberLikeJs(values.at(index));
}

std::optional<QList<QVariant>> readTagNumberValues(const gdcm::DataSet& dataSet, const QString& tag, int minimumCount)
{
    Locker locker(&gdcmDataSetReadMutex());
    const auto parsed = parseTag(tag);
    if (!parsed)
        return std::nullopt;
    return readTagNumberValues(dataSet, parsed->GetGroup(), parsed->GetElement(), minimumCount);
}

// Returns all the element's numbers or none: one value that cannot be read makes the whole result
// nullopt, so positions in the list can be relied on. A minimumCount of 0 or less turns the count
// test off.
std::optional<QList<QVariant>> readTagNumberValues(const gdcm::DataSet& dataSet, unsigned short group,
                                                   unsigned short element, int minimumCount)
{
    Locker locker(&gdcmDataSetReadMutex());
    const gdcm::DataElement* found = findElement(dataSet, group, element);
    if (!found)
        return std::nullopt;
    const gdcm::VR vr = effectiveVr(*found);
    const int width = fixedWidth(vr);
    const gdcm::ByteValue* bytes = found->GetByteValue();

    QList<QVariant> numbers;
    if (bytes && width > 0) {
        // Whole elements only: seven bytes of US count as three, and the odd byte is left out.
        const int count = static_cast<int>(bytes->GetLength() / static_cast<uint32_t>(width));
        if (minimumCount > 0 && count < minimumCount)
            return std::nullopt;
        numbers.reserve(count);
        for (int i = 0; i < count; ++i) {
            const auto value = readBinaryNumberValue(*found, vr, i);
            if (!value)
                return std::nullopt;
            numbers.append(QVariant(*value));
        }
        return numbers;
    }

    const QStringList values = splitDicomMultiValue(rawStringOf(dataSet, *found));
    // Text without a single non-empty value gives nullopt even when no minimum is asked for,
    // whereas the binary branch may return an empty list.
    if (values.isEmpty())
        return std::nullopt;
    if (minimumCount > 0 && values.size() < minimumCount)
        return std::nullopt;
    numbers.reserve(values.size());
    for (const QString& text : values) {
        const auto value = parseNumberLikeJs(text);
        // For instance "1\x\3" gives nullopt rather than a list of two.
        if (!value)
            return std::nullopt;
        numbers.append(QVariant(*value));
    }
    return numbers;
}

// Items are counted from 1, as GDCM's GetItem() counts them. The returned pointer leads into the
// given data set and outlives the lock, so the caller must keep that data set alive and its
// sequence unchanged while using it.
const gdcm::DataSet* readSequenceItemDataSet(const gdcm::DataSet& dataSet, const QString& tag, int itemNumber)
{
    Locker locker(&gdcmDataSetReadMutex());
    const auto parsed = parseTag(tag);
    if (!parsed || itemNumber < 1)
        return nullptr;
    const gdcm::DataElement* found = findElement(dataSet, parsed->GetGroup(), parsed->GetElement());
    if (!found)
        return nullptr;
    const gdcm::SequenceOfItems* sequence = parsedSequenceOf(*found);
    // The cast to an unsigned type relies on the earlier test for itemNumber < 1; an item number
    // of 0 would otherwise pass this comparison and reach GetItem().
    if (!sequence || sequence->GetNumberOfItems() < static_cast<gdcm::SequenceOfItems::SizeType>(itemNumber))
        return nullptr;
    return &sequence->GetItem(static_cast<gdcm::SequenceOfItems::SizeType>(itemNumber)).GetNestedDataSet();
}

const gdcm::DataSet* readFirstSequenceItemDataSet(const gdcm::DataSet& dataSet, const QString& tag)
{
    return readSequenceItemDataSet(dataSet, tag, 1);
}

const gdcm::DataSet* readFirstSequenceItemDataSet(const gdcm::DataSet& dataSet, unsigned short group,
                                                  unsigned short element)
{
    Locker locker(&gdcmDataSetReadMutex());
    const gdcm::DataElement* found = findElement(dataSet, group, element);
    if (!found)
        return nullptr;
    const gdcm::SequenceOfItems* sequence = parsedSequenceOf(*found);
    // An empty sequence is valid in DICOM, so the count is checked before item 1 is asked for.
    if (!sequence || sequence->GetNumberOfItems() == 0)
        return nullptr;
    return &sequence->GetItem(1).GetNestedDataSet();
}

} // namespace data::dicom::tagRead
