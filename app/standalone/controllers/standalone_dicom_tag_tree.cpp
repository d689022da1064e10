/*
 * Turns GDCM data sets into a tree of display rows holding tag, keyword, VR and value as text. The
 * two public builders take the shared GDCM read mutex and hold it while buildRows walks the
 * elements, so the helpers do no locking of their own. For each element the VR to read it by is
 * settled first; the element then either becomes a parent row with its sequence items below it or
 * gets a text value. Character set and pixel signedness pass down from each data set to the items
 * nested in it.
 */
#include "app/standalone/controllers/standalone_dicom_tag_tree.h"

#include "data/dicom/tag_read.h"
#include "services/language_service.h"

#include <QMutexLocker>

#include <gdcmByteValue.h>
#include <gdcmDataSet.h>
#include <gdcmDict.h>
#include <gdcmDicts.h>
#include <gdcmFile.h>
#include <gdcmGlobal.h>
#include <gdcmSequenceOfItems.h>
#include <gdcmVR.h>

#include <cstring>
#include <optional>
#include <exception>

namespace app::standalone::controllers {

namespace {

// Bounds the recursion in buildRows, so a deeply nested file cannot exhaust the stack. Counting
// from 0, sequences at depths 0 to 15 are opened, and one at depth 16 gets a marker row in place
// of its items.
constexpr int kMaxSequenceDepth = 16;
constexpr unsigned int kLongValueBytes = 512;

// Group and element are padded to four hex digits and put in upper case, so group 0x7fe0 with
// element 0x10 reads (7FE0,0010).
QString tagText(const gdcm::Tag& tag)
{
    return QStringLiteral("(%1,%2)")
        .arg(tag.GetGroup(), 4, 16, QLatin1Char('0'))
        .arg(tag.GetElement(), 4, 16, QLatin1Char('0'))
        .toUpper();
}

// Only the public dictionary is consulted, so private elements are not looked up in any private
// dictionary.
const gdcm::DictEntry& dictEntryOf(const gdcm::Tag& tag)
{
    return gdcm::Global::GetInstance().GetDicts().GetPublicDict().GetDictEntry(tag);
}

// Implicit-VR files leave the element's VR invalid, and UN hides a known type: both take the
// dictionary's VR, with the usual reading for the dual entries. "US or SS" follows the Pixel
// Representation in force (signed pixels make these values signed), as dcmtk and pydicom read it.
gdcm::VR effectiveVr(const gdcm::DataElement& element, const gdcm::DictEntry& entry, bool signedPixels)
{
    const gdcm::VR vr = element.GetVR();
    if (vr != gdcm::VR::INVALID && vr != gdcm::VR::UN)
        return vr;
    const gdcm::VR dictVr = entry.GetVR();
    switch (static_cast<long long>(dictVr)) {
    case gdcm::VR::US_SS:
        // The same two bytes FF FF read as -1 when signed and as 65535 when unsigned, which is why
        // the pixel representation has to be known before the values are read.
        return signedPixels ? gdcm::VR::SS : gdcm::VR::US;
    case gdcm::VR::US_SS_OW:
    case gdcm::VR::US_OW:
        return gdcm::VR::US;
    case gdcm::VR::OB_OW:
        return gdcm::VR::OW;
    default:
        break;
    }
    // No dictionary VR, or one that still stands for several types, gives no single way to read
    // the bytes. The element keeps its own INVALID or UN, and valueText then tries it as text.
    if (dictVr == gdcm::VR::INVALID || dictVr.IsDual())
        return vr;
    return dictVr;
}

template <typename T>
QStringList readNumbers(const char* bytes, unsigned int length)
{
    QStringList parts;
    // Whole values only: 7 bytes read as 16-bit numbers give 3 values, and the last byte is
    // ignored.
    const unsigned int count = length / sizeof(T);
    for (unsigned int i = 0; i < count; ++i) {
        T value;
        // Copied rather than cast, because the buffer need not be aligned for T.
        std::memcpy(&value, bytes + i * sizeof(T), sizeof(T));
        // Fifteen digits suit a double, but they also show the rounding of a 32-bit float: a
        // stored 0.1 appears as 0.100000001490116.
        if constexpr (std::is_floating_point_v<T>)
            parts.append(QString::number(static_cast<double>(value), 'g', 15));
        else
            parts.append(QString::number(value));
    }
    return parts;
}

// Multiple values are joined with a backslash, the DICOM value separator, so 1.5 and 2 become
// 1.5\2. The result is empty if the VR is not listed or there are too few bytes for one value, and
// valueText relies on that to fall back.
QString numericValueText(const gdcm::VR& vr, const char* bytes, unsigned int length)
{
    QStringList parts;
    if (vr == gdcm::VR::FD)
        parts = readNumbers<double>(bytes, length);
    else if (vr == gdcm::VR::FL)
        parts = readNumbers<float>(bytes, length);
    else if (vr == gdcm::VR::SL)
        parts = readNumbers<qint32>(bytes, length);
    else if (vr == gdcm::VR::SS)
        parts = readNumbers<qint16>(bytes, length);
    else if (vr == gdcm::VR::UL)
        parts = readNumbers<quint32>(bytes, length);
    else if (vr == gdcm::VR::US)
        parts = readNumbers<quint16>(bytes, length);
    return parts.join(QLatin1Char('\\'));
}

// Must name the same VRs as numericValueText. One added only here would give an empty number text
// and end up decoded as text.
bool isNumericVr(const gdcm::VR& vr)
{
    return vr == gdcm::VR::FD || vr == gdcm::VR::FL || vr == gdcm::VR::SL || vr == gdcm::VR::SS ||
           vr == gdcm::VR::UL || vr == gdcm::VR::US;
}

// The element's items: a parsed sequence, or (implicit VR, UN) bytes that parse as one.
gdcm::SmartPointer<gdcm::SequenceOfItems> sequenceOf(const gdcm::DataElement& element, const gdcm::VR& vr)
{
    // GetValue below returns a reference, so an element without a value has to be turned away
    // first.
    if (element.IsEmpty())
        return nullptr;
    const auto* parsed = dynamic_cast<const gdcm::SequenceOfItems*>(&element.GetValue());
    if (parsed)
        return element.GetValueAsSQ();
    // Raw bytes are parsed as items only if the VR in force is SQ. Other unknown values stay plain
    // values and are not forced into a sequence.
    if (vr != gdcm::VR::SQ)
        return nullptr;
    try {
        return element.GetValueAsSQ();
    } catch (const std::exception&) {
        // Bytes that do not parse are not an error for the whole tree: buildRows shows the element
        // as a bare "Sequence" row without children.
        return nullptr;
    }
}

bool isTextVr(const gdcm::VR& vr)
{
    const auto type = static_cast<gdcm::VR::VRType>(vr);
    // Each bit of the type must lie inside the text mask, so a type that also covers a binary form
    // does not count as text. INVALID is ruled out separately because a value with no bits set
    // would pass the mask test.
    return type != gdcm::VR::INVALID && (type & gdcm::VR::VRASCII) == type;
}

QString textOrSummary(const gdcm::ByteValue& byteValue, const QString& characterSet, const gdcm::VR& vr)
{
    const QString text = data::dicom::tagRead::decodeTextBytes(
        byteValue.GetPointer(), static_cast<qsizetype>(byteValue.GetLength()), characterSet, vr);
    // A NUL character left after decoding is taken as a sign of binary content, so the size is
    // shown and not unreadable characters.
    if (text.contains(QChar(0)))
        return summarizeBinaryValue(byteValue);
    return text;
}

// Text values are shown whole, however long (the dialog elides them in the cell); other values
// longer than 512 bytes (pixel data, private blobs) by their length only.
QString valueText(const gdcm::DataElement& element, const gdcm::VR& vr, const QString& characterSet)
{
    const gdcm::ByteValue* byteValue = element.GetByteValue();
    if (!byteValue || byteValue->GetLength() == 0 || !byteValue->GetPointer())
        return QString();
    // Tested before the length limit, so long text is not replaced by its size.
    if (isTextVr(vr))
        return textOrSummary(*byteValue, characterSet, vr);
    const unsigned int length = byteValue->GetLength();
    // Exactly 512 bytes are still read. A 600-byte list of US values shows as "Binary (600
    // bytes)".
    if (length > kLongValueBytes)
        return summarizeBinaryValue(*byteValue);
    if (isNumericVr(vr)) {
        const QString numbers = numericValueText(vr, byteValue->GetPointer(), length);
        if (!numbers.isEmpty())
            return numbers;
    }
    return textOrSummary(*byteValue, characterSet, vr);
}

// The Pixel Representation a data set gives itself (1: signed), or none.
std::optional<bool> ownPixelRepresentationSigned(const gdcm::DataSet& dataSet)
{
    const gdcm::Tag tag(0x0028, 0x0103);
    if (!dataSet.FindDataElement(tag))
        return std::nullopt;
    const gdcm::ByteValue* value = dataSet.GetDataElement(tag).GetByteValue();
    // Two bytes are copied below, so a shorter value counts as absent and the enclosing data set's
    // setting applies.
    if (!value || value->GetLength() < 2)
        return std::nullopt;
    quint16 representation = 0;
    std::memcpy(&representation, value->GetPointer(), sizeof representation);
    return representation != 0;
}

// A sequence item without a Specific Character Set (or Pixel Representation) of its own is
// read with the one of the data set that holds it.
QList<ui::StandaloneDicomTagItem> buildRows(const gdcm::DataSet& dataSet, int depth, const QString& inheritedCharacterSet,
                                            bool inheritedSignedPixels)
{
    // Presence decides, not content: an item that carries the element uses its own character set
    // even if the value is empty. Both settings are fixed before the loop because they apply to
    // all elements of this data set.
    const QString characterSet = dataSet.FindDataElement(gdcm::Tag(0x0008, 0x0005))
                                     ? data::dicom::tagRead::specificCharacterSet(dataSet)
                                     : inheritedCharacterSet;
    const bool signedPixels = ownPixelRepresentationSigned(dataSet).value_or(inheritedSignedPixels);
    QList<ui::StandaloneDicomTagItem> rows;
    for (const gdcm::DataElement& element : dataSet.GetDES()) {
        const gdcm::Tag& tag = element.GetTag();
        const gdcm::DictEntry& entry = dictEntryOf(tag);
        const gdcm::VR vr = effectiveVr(element, entry, signedPixels);

        ui::StandaloneDicomTagItem item;
        item.tag = tagText(tag);
        const char* keyword = entry.GetKeyword();
        const char* name = entry.GetName();
        // Falls back from keyword to full name to an empty string, since the dictionary entry may
        // have either one missing or blank.
        item.keyword = keyword && *keyword ? QString::fromLatin1(keyword)
                       : name && *name     ? QString::fromLatin1(name)
                                           : QString();
        const char* vrString = gdcm::VR::GetVRString(vr);
        item.vr = vrString ? QString::fromLatin1(vrString).trimmed() : QString();

        const gdcm::SmartPointer<gdcm::SequenceOfItems> sequence = sequenceOf(element, vr);
        // The VR test also catches sequences that are empty or could not be parsed. Without it
        // they would be handled as ordinary values.
        if (sequence || vr == gdcm::VR::SQ) {
            // An element stored as UN, for example, can already hold parsed items; its row then
            // shows SQ to match the children below it.
            if (sequence && item.vr != QLatin1String("SQ"))
                item.vr = QStringLiteral("SQ");
            if (!sequence) {
                item.value = QStringLiteral("Sequence");
            } else {
                const auto count = static_cast<qulonglong>(sequence->GetNumberOfItems());
                item.value = QStringLiteral("Sequence (%1 item%2)")
                                 .arg(count)
                                 .arg(count == 1 ? QString() : QStringLiteral("s"));
                // The row keeps its item count even when the items are not opened, so the user can
                // see that something was left out.
                if (depth >= kMaxSequenceDepth) {
                    ui::StandaloneDicomTagItem marker;
                    marker.keyword = QStringLiteral("MaxSequenceDepthReached");
                    marker.value =
                        services::LanguageService::instance().text(QStringLiteral("dialog.dicomTags.maxSequenceDepth"));
                    item.children.append(std::move(marker));
                } else {
                    // GDCM numbers sequence items from 1, so the loop includes the last number.
                    for (gdcm::SequenceOfItems::SizeType i = 1; i <= sequence->GetNumberOfItems(); ++i) {
                        const gdcm::DataSet& nested = sequence->GetItem(i).GetNestedDataSet();
                        const auto elements = static_cast<qulonglong>(nested.Size());
                        ui::StandaloneDicomTagItem child;
                        child.tag = QStringLiteral("Item %1").arg(static_cast<qulonglong>(i));
                        child.value = QStringLiteral("%1 tag%2")
                                          .arg(elements)
                                          .arg(elements == 1 ? QString() : QStringLiteral("s"));
                        // Passes on the settings worked out for this data set, not the ones it was
                        // given, so a nested item inherits from its nearest parent.
                        child.children = buildRows(nested, depth + 1, characterSet, signedPixels);
                        item.children.append(std::move(child));
                    }
                }
            }
        } else {
            item.value = valueText(element, vr, characterSet);
        }
        rows.append(std::move(item));
    }
    return rows;
}

} // namespace

// States the size only and copies none of the bytes, so large pixel data costs nothing to list.
QString summarizeBinaryValue(const gdcm::ByteValue& value)
{
    return QStringLiteral("Binary (%1 bytes)").arg(static_cast<qulonglong>(value.GetLength()));
}

// The depth given counts towards the nesting limit: a start at 10 leaves six levels of sequences
// to open.
QList<ui::StandaloneDicomTagItem> buildDicomTagsForDataSet(const gdcm::DataSet& dataSet, int depth)
{
    // Held from the first look at the data set to the end of the walk. The returned rows own their
    // strings, so they can be used after the lock is released.
    QMutexLocker locker(&data::dicom::tagRead::gdcmDataSetReadMutex());
    if (dataSet.IsEmpty())
        return {};
    return buildRows(dataSet, depth, QString(), ownPixelRepresentationSigned(dataSet).value_or(false));
}

// Lists the file meta header first and the data set after it, each read without inherited
// settings. It calls buildRows directly because the lock that buildDicomTagsForDataSet would take
// is already held here.
QList<ui::StandaloneDicomTagItem> buildDicomTagsForFile(const gdcm::File& file)
{
    QMutexLocker locker(&data::dicom::tagRead::gdcmDataSetReadMutex());
    QList<ui::StandaloneDicomTagItem> rows;
    if (!file.GetHeader().IsEmpty())
        rows = buildRows(file.GetHeader(), 0, QString(), false);
    if (!file.GetDataSet().IsEmpty())
        rows += buildRows(file.GetDataSet(), 0, QString(), false);
    return rows;
}

} // namespace app::standalone::controllers
