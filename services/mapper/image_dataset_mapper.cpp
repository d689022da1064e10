/*
 * Builds an in-memory DICOM data set from an image description. Values of different kinds (texts,
 * numbers, lists, JSON, optionals) are brought to one backslash-separated text and meet in
 * insertStringValue, which picks text or binary form by the dictionary's VR. Nested groups are
 * built as small data sets of their own, gathered in a list and wrapped by insertSequenceValue.
 * Missing values fall out at each level: an empty text makes no element, an empty item is not
 * gathered, and an empty list makes no sequence. There is no shared state here besides GDCM's
 * global dictionary, which is only read.
 */
#include "services/mapper/image_dataset_mapper.h"

#include "data/dicom/tag_read.h"
#include "services/mapper/epoch_text.h"

#include <QByteArray>
#include <QStringList>
#include <QtEndian>

#include <gdcmDataElement.h>
#include <gdcmDict.h>
#include <gdcmDictEntry.h>
#include <gdcmDicts.h>
#include <gdcmGlobal.h>
#include <gdcmItem.h>
#include <gdcmSequenceOfItems.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

namespace services::mapper {

namespace {

using services::models::ImageDto;

// Asks the public dictionary only, so the VR depends on the tag and not on the type the
// description uses for the value.
gdcm::VR dictionaryVr(const gdcm::Tag& tag)
{
    return gdcm::Global::GetInstance().GetDicts().GetPublicDict().GetDictEntry(tag).GetVR();
}

bool isFixedWidthVr(gdcm::VR::VRType vr)
{
    // This list must stay in step with the switch in fixedWidthBytes: a VR added here alone would
    // reach the default there and its attributes would be left out.
    switch (vr) {
    case gdcm::VR::US:
    case gdcm::VR::SS:
    case gdcm::VR::UL:
    case gdcm::VR::SL:
    case gdcm::VR::FL:
    case gdcm::VR::FD:
        return true;
    default:
        return false;
    }
}

// Appends the value as a little-endian integer of type T, or appends nothing and returns false
// when it has a fraction or lies outside T. For quint16, 512 gives the bytes 00 02, while 70000,
// -1 and 1.5 are refused.
template <typename T>
bool appendInteger(QByteArray& out, double value)
{
    // The range is checked before the cast because converting a double that does not fit the
    // integer type is undefined behaviour.
    if (value != std::floor(value) || value < double(std::numeric_limits<T>::min())
        || value > double(std::numeric_limits<T>::max()))
        return false;
    const T le = qToLittleEndian(static_cast<T>(value));
    out.append(reinterpret_cast<const char*>(&le), sizeof le);
    return true;
}

// The caller names T, which sets the width: four bytes for float (FL), eight for double (FD).
template <typename T>
void appendFloat(QByteArray& out, T value)
{
    const T le = qToLittleEndian(value);
    out.append(reinterpret_cast<const char*>(&le), sizeof le);
}

// The backslash-separated numbers in the attribute's binary form, or nothing when a
// part is not a number the VR can hold (the readers would misread it).
std::optional<QByteArray> fixedWidthBytes(const QString& text, gdcm::VR::VRType vr)
{
    // Values follow each other without a separator, as the fixed width marks where each ends:
    // "512\256" as US becomes 00 02 00 01. One bad part gives up the whole value, since leaving
    // out that part alone would shift the ones after it.
    QByteArray bytes;
    for (const QString& part : text.split(QLatin1Char('\\'))) {
        bool ok = false;
        // Parsing as double lets "512.0" or "5.12e2" pass for an integer VR; appendInteger then
        // decides whether the number is whole and in range.
        const double value = part.trimmed().toDouble(&ok);
        if (!ok || !std::isfinite(value))
            return std::nullopt;
        bool fits = true;
        switch (vr) {
        case gdcm::VR::US: fits = appendInteger<quint16>(bytes, value); break;
        case gdcm::VR::SS: fits = appendInteger<qint16>(bytes, value); break;
        case gdcm::VR::UL: fits = appendInteger<quint32>(bytes, value); break;
        case gdcm::VR::SL: fits = appendInteger<qint32>(bytes, value); break;
        case gdcm::VR::FL:
            // A double beyond the float range is refused before the narrowing cast.
            fits = std::abs(value) <= double(std::numeric_limits<float>::max());
            if (fits)
                appendFloat<float>(bytes, static_cast<float>(value));
            break;
        case gdcm::VR::FD: appendFloat<double>(bytes, value); break;
        default: fits = false; break;
        }
        if (!fits)
            return std::nullopt;
    }
    return bytes;
}

// The point where each non-sequence value becomes an element. A blank value, a tag text that
// cannot be parsed, or a text that does not fit a fixed-width VR leaves the data set unchanged,
// without any report to the caller.
void insertStringValue(gdcm::DataSet& dataSet, const QString& tagText, const QString& value)
{
    const QString trimmed = value.trimmed();
    if (trimmed.isEmpty())
        return;
    const std::optional<gdcm::Tag> tag = data::dicom::tagRead::parseTag(tagText);
    if (!tag)
        return;

    gdcm::DataElement element(*tag);
    const gdcm::VR vr = dictionaryVr(*tag);
    // The cast takes the bare enum value out of GDCM's VR class, which the switch needs.
    if (isFixedWidthVr(gdcm::VR::VRType(vr))) {
        // Readers take fixed-width VRs as raw numbers: text here would read back as
        // its character codes ("512" as 12597).
        const std::optional<QByteArray> bytes = fixedWidthBytes(trimmed, gdcm::VR::VRType(vr));
        if (!bytes)
            return;
        // The VR is set in this branch only, to mark the value as binary. The byte count is always
        // even here, as the widths are 2, 4 and 8, so no padding is added.
        element.SetVR(vr);
        element.SetByteValue(bytes->constData(), uint32_t(bytes->size()));
    } else {
        const QByteArray latin1 = trimmed.toLatin1();
        element.SetByteValue(latin1.constData(), uint32_t(latin1.size())); // pads odd lengths with a zero byte
    }
    dataSet.Insert(element);
}

// Sixteen significant digits keep decimal fractions as people write them: 0.1 stays "0.1", where
// seventeen digits would give 0.10000000000000001. Whole numbers get no decimal point, so 512 is
// "512". NaN and infinity give an empty text.
QString numberText(double value)
{
    return std::isfinite(value) ? QString::number(value, 'g', 16) : QString();
}

// Takes the detour over text so that numbers and texts share one path: 512 for a US attribute
// becomes "512" and then the bytes 00 02. Zero is written like any other number, so callers for
// whom zero means "not given" must test for it first.
void insertNumberValue(gdcm::DataSet& dataSet, const QString& tagText, double value)
{
    if (!std::isfinite(value))
        return;
    insertStringValue(dataSet, tagText, numberText(value));
}

// Joins the values with backslashes. Blank ones are dropped and the rest move up, so "1", " ", "3"
// becomes "1\3"; insertNumberArrayValue differs in this.
void insertStringArrayValue(gdcm::DataSet& dataSet, const QString& tagText, const QList<QString>& values)
{
    QStringList parts;
    for (const QString& value : values) {
        const QString trimmed = value.trimmed();
        if (!trimmed.isEmpty())
            parts.append(trimmed);
    }
    if (!parts.isEmpty())
        insertStringValue(dataSet, tagText, parts.join(QLatin1Char('\\')));
}

void insertNumberArrayValue(gdcm::DataSet& dataSet, const QString& tagText, const QList<double>& values)
{
    if (values.isEmpty())
        return;
    QStringList parts;
    // For a text VR, 1, NaN, 3 becomes "1\\3" with the middle place empty. For a fixed-width VR
    // the empty part makes fixedWidthBytes refuse the whole attribute.
    for (double value : values)
        parts.append(numberText(value)); // empty parts keep the positions
    insertStringValue(dataSet, tagText, parts.join(QLatin1Char('\\')));
}

// Adds one JSON value as one part. A blank string adds nothing, while a float that is not finite
// adds an empty part.
void appendJsonPart(QStringList& parts, const nlohmann::json& value)
{
    if (value.is_string()) {
        const QString text = QString::fromStdString(value.get<std::string>()).trimmed();
        if (!text.isEmpty())
            parts.append(text);
    } else if (value.is_boolean()) {
        parts.append(value.get<bool>() ? QStringLiteral("1") : QStringLiteral("0"));
    } else if (value.is_number_integer()) {
        // The library's integer test is true for signed and unsigned numbers alike, so both come
        // here and are written without a decimal point or exponent.
        parts.append(QString::number(value.get<qint64>()));
    } else if (value.is_number_float()) {
        parts.append(numberText(value.get<double>()));
    } else {
        // Objects and nested arrays are kept as their JSON text in a single part.
        parts.append(QString::fromStdString(value.dump()));
    }
}

// A single value is treated like an array of one, so 5 and [5] give the same element. Null and an
// empty array write nothing.
void insertJsonValue(gdcm::DataSet& dataSet, const QString& tagText, const nlohmann::json& value)
{
    if (value.is_null())
        return;
    QStringList parts;
    if (value.is_array()) {
        for (const nlohmann::json& element : value)
            appendJsonPart(parts, element);
    } else {
        appendJsonPart(parts, value);
    }
    if (!parts.isEmpty())
        insertStringValue(dataSet, tagText, parts.join(QLatin1Char('\\')));
}

// Wraps the item data sets in one SQ element. An empty list writes no element at all, so a reader
// finds the sequence absent rather than present with no items.
void insertSequenceValue(gdcm::DataSet& dataSet, const QString& tagText, const QList<gdcm::DataSet>& items)
{
    if (items.isEmpty())
        return;
    const std::optional<gdcm::Tag> tag = data::dicom::tagRead::parseTag(tagText);
    if (!tag)
        return;
    gdcm::SmartPointer<gdcm::SequenceOfItems> sequence = new gdcm::SequenceOfItems;
    // With undefined lengths the sequence and its items end at delimiters, so no byte length has
    // to be worked out from the nested content.
    sequence->SetLengthToUndefined();
    for (const gdcm::DataSet& itemDataSet : items) {
        gdcm::Item item;
        item.SetVLToUndefined();
        item.SetNestedDataSet(itemDataSet);
        sequence->AddItem(item);
    }
    gdcm::DataElement element(*tag);
    element.SetVR(gdcm::VR::SQ);
    element.SetVLToUndefined();
    // The element takes its own counted reference to the sequence, so the sequence outlives the
    // smart pointer of this function.
    element.SetValue(*sequence);
    dataSet.Insert(element);
}

void insertOptionalString(gdcm::DataSet& dataSet, const QString& tagText, const std::optional<QString>& value)
{
    if (value)
        insertStringValue(dataSet, tagText, *value);
}

void insertOptionalNumber(gdcm::DataSet& dataSet, const QString& tagText, const std::optional<double>& value)
{
    if (value)
        insertNumberValue(dataSet, tagText, *value);
}

// A double holds each qint32 exactly, so the number path loses nothing.
void insertOptionalInteger(gdcm::DataSet& dataSet, const QString& tagText, const std::optional<qint32>& value)
{
    if (value)
        insertNumberValue(dataSet, tagText, double(*value));
}

void insertOptionalNumbers(gdcm::DataSet& dataSet, const QString& tagText, const std::optional<QList<double>>& values)
{
    // A list that is present but empty writes nothing, the same as an absent one.
    if (values)
        insertNumberArrayValue(dataSet, tagText, *values);
}

// Appends the item when it holds anything; empty items are left out.
void appendItem(QList<gdcm::DataSet>& items, const gdcm::DataSet& item)
{
    if (!item.IsEmpty())
        items.append(item);
}

// Builds the item for one frame: a data set holding up to nine sequences, one for each group of
// frame values. Each block fills a list of items and hands it to insertSequenceValue. Returns
// nothing when no block had anything to write, so the caller can skip the frame.
std::optional<gdcm::DataSet> buildPerFrameFunctionalGroupsItem(
    const services::models::PerFrameFunctionalGroupsSequenceItemDto& frame)
{
    gdcm::DataSet result;

    // One list serves all the blocks. It has to be cleared before each reuse, or the items of one
    // sequence would be repeated in the next; those already inserted are not touched by the clear.
    QList<gdcm::DataSet> items;
    for (const auto& measures : frame.pixelMeasures) {
        gdcm::DataSet item;
        insertStringArrayValue(item, QStringLiteral("00280030"), measures.pixelSpacing);
        insertOptionalString(item, QStringLiteral("00180050"), measures.sliceThickness);
        appendItem(items, item);
    }
    insertSequenceValue(result, QStringLiteral("00289110"), items);

    items.clear();
    // Each position is one item holding one multi-valued attribute: "0", "0", "12.5" becomes
    // "0\0\12.5".
    for (const QList<QString>& position : frame.planePositions) {
        gdcm::DataSet item;
        insertStringArrayValue(item, QStringLiteral("00200032"), position);
        appendItem(items, item);
    }
    insertSequenceValue(result, QStringLiteral("00209113"), items);

    items.clear();
    for (const QList<QString>& orientation : frame.planeOrientations) {
        gdcm::DataSet item;
        insertStringArrayValue(item, QStringLiteral("00200037"), orientation);
        appendItem(items, item);
    }
    insertSequenceValue(result, QStringLiteral("00209116"), items);

    items.clear();
    // These texts end up in different forms. 00189220 is FD and 00209157 is UL in the dictionary,
    // so they are written in binary, and index values "1" and "3" become 01 00 00 00 03 00 00 00.
    // The date-times and the stack id stay text.
    for (const auto& content : frame.frameContents) {
        gdcm::DataSet item;
        insertOptionalString(item, QStringLiteral("00189074"), content.frameAcquisitionDateTime);
        insertOptionalString(item, QStringLiteral("00189151"), content.frameReferenceDateTime);
        insertOptionalString(item, QStringLiteral("00189220"), content.frameAcquisitionDuration);
        insertOptionalString(item, QStringLiteral("00209056"), content.stackId);
        insertOptionalString(item, QStringLiteral("00209057"), content.inStackPositionNumber);
        insertOptionalString(item, QStringLiteral("00209128"), content.temporalPositionIndex);
        insertOptionalString(item, QStringLiteral("00209156"), content.frameAcquisitionNumber);
        insertStringArrayValue(item, QStringLiteral("00209157"), content.dimensionIndexValues);
        appendItem(items, item);
    }
    insertSequenceValue(result, QStringLiteral("00209111"), items);

    items.clear();
    // 00189082 is FD, so a text that is not a number inserts nothing; the item then stays empty
    // and appendItem leaves it out.
    for (const std::optional<QString>& echoTime : frame.effectiveEchoTimes) {
        gdcm::DataSet item;
        insertOptionalString(item, QStringLiteral("00189082"), echoTime);
        appendItem(items, item);
    }
    insertSequenceValue(result, QStringLiteral("00189114"), items);

    items.clear();
    for (const std::optional<QString>& averages : frame.numbersOfAverages) {
        gdcm::DataSet item;
        insertOptionalString(item, QStringLiteral("00180083"), averages);
        appendItem(items, item);
    }
    insertSequenceValue(result, QStringLiteral("00189119"), items);

    items.clear();
    // The frame type is a list and becomes one multi-valued attribute; the other fields are single
    // texts, each skipped on its own when absent.
    for (const auto& frameType : frame.mrImageFrameTypes) {
        gdcm::DataSet item;
        insertStringArrayValue(item, QStringLiteral("00089007"), frameType.frameType);
        insertOptionalString(item, QStringLiteral("00089205"), frameType.pixelPresentation);
        insertOptionalString(item, QStringLiteral("00089206"), frameType.volumetricProperties);
        insertOptionalString(item, QStringLiteral("00089207"), frameType.volumeBasedCalculationTechnique);
        insertOptionalString(item, QStringLiteral("00089208"), frameType.complexImageComponent);
        insertOptionalString(item, QStringLiteral("00089209"), frameType.acquisitionContrast);
        appendItem(items, item);
    }
    insertSequenceValue(result, QStringLiteral("00189226"), items);

    items.clear();
    // A frame may carry several windows; each becomes an item of its own, so a centre stays with
    // its width.
    for (const auto& voi : frame.frameVoiLuts) {
        gdcm::DataSet item;
        insertOptionalString(item, QStringLiteral("00281050"), voi.windowCenter);
        insertOptionalString(item, QStringLiteral("00281051"), voi.windowWidth);
        insertOptionalString(item, QStringLiteral("00281056"), voi.voiLUTFunction);
        appendItem(items, item);
    }
    insertSequenceValue(result, QStringLiteral("00289132"), items);

    items.clear();
    for (const auto& transformation : frame.pixelValueTransformations) {
        gdcm::DataSet item;
        insertOptionalString(item, QStringLiteral("00281052"), transformation.rescaleIntercept);
        insertOptionalString(item, QStringLiteral("00281053"), transformation.rescaleSlope);
        insertOptionalString(item, QStringLiteral("00281054"), transformation.rescaleType);
        appendItem(items, item);
    }
    insertSequenceValue(result, QStringLiteral("00289145"), items);

    // Without this test a frame with no values would still add an empty item to the sequence.
    if (result.IsEmpty())
        return std::nullopt;
    return result;
}

// The palette fields are JSON, so a descriptor may come as an array or as one ready text: [256, 0,
// 16] and "256\0\16" both give "256\0\16". Null fields are skipped.
void insertPaletteAndPixelValues(gdcm::DataSet& ds, const ImageDto& image)
{
    insertJsonValue(ds, QStringLiteral("00281101"), image.redPaletteColorLookupTableDescriptor);
    insertJsonValue(ds, QStringLiteral("00281201"), image.redPaletteColorLookupTableData);
    insertJsonValue(ds, QStringLiteral("00281102"), image.greenPaletteColorLookupTableDescriptor);
    insertJsonValue(ds, QStringLiteral("00281202"), image.greenPaletteColorLookupTableData);
    insertJsonValue(ds, QStringLiteral("00281103"), image.bluePaletteColorLookupTableDescriptor);
    insertJsonValue(ds, QStringLiteral("00281203"), image.bluePaletteColorLookupTableData);
    insertJsonValue(ds, QStringLiteral("00281199"), image.paletteColorLookupTableUID);
}

// Each entry becomes one item. Half-life and dose are plain doubles, so NaN or infinity is how
// they can be missing; a zero is written.
void insertRadiopharmaceuticalInformation(gdcm::DataSet& ds, const ImageDto& image)
{
    QList<gdcm::DataSet> items;
    for (const auto& info : image.radiopharmaceuticalInformation) {
        gdcm::DataSet item;
        insertNumberValue(item, QStringLiteral("00181075"), info.radionuclideHalfLife);
        insertNumberValue(item, QStringLiteral("00181074"), info.radionuclideTotalDose);
        if (info.radiopharmaceuticalStartTime) {
            // The start time arrives as a double, and truncatedMsecs refuses values whose
            // conversion to an integer would overflow. 1500.7 is cut to 1500, so the time text
            // ends in ".500000".
            if (const auto msecs = epochText::truncatedMsecs(*info.radiopharmaceuticalStartTime))
                insertStringValue(item, QStringLiteral("00181072"), epochText::timeFromEpoch(*msecs));
        }
        // dateTimeFromEpoch does the same truncation itself and returns an empty text on failure,
        // which insertStringValue then skips.
        if (info.radiopharmaceuticalStartDateTime)
            insertStringValue(item, QStringLiteral("00181078"),
                              epochText::dateTimeFromEpoch(*info.radiopharmaceuticalStartDateTime));
        appendItem(items, item);
    }
    insertSequenceValue(ds, QStringLiteral("00540016"), items);
}

// Positions and orientations are numbers here, not texts as in the per-frame items, so they go
// through the number list path, where a NaN leaves its place empty instead of moving later values
// up.
void insertDetectorInformation(gdcm::DataSet& ds, const ImageDto& image)
{
    QList<gdcm::DataSet> items;
    for (const auto& detector : image.detectorInformation) {
        gdcm::DataSet item;
        insertOptionalNumbers(item, QStringLiteral("00540030"), detector.tag00540030Values);
        insertOptionalNumber(item, QStringLiteral("00540023"), detector.tag00540023Value);
        insertOptionalNumbers(item, QStringLiteral("00181149"), detector.fieldOfViewDimensions);
        insertOptionalString(item, QStringLiteral("00181180"), detector.collimatorGridName);
        insertOptionalString(item, QStringLiteral("00181181"), detector.collimatorType);
        insertOptionalNumber(item, QStringLiteral("00181182"), detector.focalDistance);
        insertOptionalNumbers(item, QStringLiteral("00181183"), detector.xFocusCenter);
        insertOptionalNumbers(item, QStringLiteral("00181184"), detector.yFocusCenter);
        insertOptionalNumbers(item, QStringLiteral("00200032"), detector.imagePositionPatient);
        insertOptionalNumbers(item, QStringLiteral("00200037"), detector.imageOrientationPatient);
        insertOptionalNumbers(item, QStringLiteral("00181034"), detector.tag00181034Values);
        insertOptionalNumber(item, QStringLiteral("00540200"), detector.startAngle);
        appendItem(items, item);
    }
    insertSequenceValue(ds, QStringLiteral("00540022"), items);
}

// Slope and intercept are FD in the dictionary: "1.5" is written as the eight bytes 00 00 00 00 00
// 00 F8 3F, and a text that is not a number leaves that attribute out while the rest of the item
// stays.
void insertRealWorldValueMappings(gdcm::DataSet& ds, const ImageDto& image)
{
    QList<gdcm::DataSet> items;
    for (const auto& mapping : image.realWorldValueMappings) {
        gdcm::DataSet item;
        insertOptionalString(item, QStringLiteral("00409216"), mapping.firstValueMapped);
        insertOptionalString(item, QStringLiteral("00409211"), mapping.lastValueMapped);
        insertOptionalString(item, QStringLiteral("00409225"), mapping.realWorldValueSlope);
        insertOptionalString(item, QStringLiteral("00409224"), mapping.realWorldValueIntercept);
        insertOptionalString(item, QStringLiteral("00409210"), mapping.lutLabel);
        insertOptionalString(item, QStringLiteral("00283003"), mapping.lutExplanation);
        appendItem(items, item);
    }
    insertSequenceValue(ds, QStringLiteral("00409096"), items);
}

// The attributes here have fixed-width VRs, so the range check of each decides. The region's
// corners are UL, and a corner of -1 is left out; the reference pixel is SL, and -1 is written as
// FF FF FF FF. The physical values and deltas are FD and keep their fractions.
void insertUltrasoundRegions(gdcm::DataSet& ds, const ImageDto& image)
{
    QList<gdcm::DataSet> items;
    for (const auto& region : image.ultrasoundRegions) {
        gdcm::DataSet item;
        insertOptionalInteger(item, QStringLiteral("00186012"), region.regionSpatialFormat);
        insertOptionalInteger(item, QStringLiteral("00186014"), region.regionDataType);
        insertOptionalInteger(item, QStringLiteral("00186016"), region.regionFlags);
        insertOptionalInteger(item, QStringLiteral("00186018"), region.regionLocationMinX0);
        insertOptionalInteger(item, QStringLiteral("0018601A"), region.regionLocationMinY0);
        insertOptionalInteger(item, QStringLiteral("0018601C"), region.regionLocationMaxX1);
        insertOptionalInteger(item, QStringLiteral("0018601E"), region.regionLocationMaxY1);
        insertOptionalInteger(item, QStringLiteral("00186020"), region.referencePixelX0);
        insertOptionalInteger(item, QStringLiteral("00186022"), region.referencePixelY0);
        insertOptionalInteger(item, QStringLiteral("00186024"), region.physicalUnitsXDirection);
        insertOptionalInteger(item, QStringLiteral("00186026"), region.physicalUnitsYDirection);
        insertOptionalNumber(item, QStringLiteral("00186028"), region.referencePixelPhysicalValueX);
        insertOptionalNumber(item, QStringLiteral("0018602A"), region.referencePixelPhysicalValueY);
        insertOptionalNumber(item, QStringLiteral("0018602C"), region.physicalDeltaX);
        insertOptionalNumber(item, QStringLiteral("0018602E"), region.physicalDeltaY);
        insertOptionalNumber(item, QStringLiteral("00186034"), region.dopplerCorrectionAngle);
        appendItem(items, item);
    }
    insertSequenceValue(ds, QStringLiteral("00186011"), items);
}

} // namespace

// Fills the data set one attribute at a time. The order of the calls is free, because the data set
// keeps its elements sorted by tag and each tag is inserted once at this level.
gdcm::DataSet buildDataSetFromImage(const ImageDto& image)
{
    gdcm::DataSet ds;

    insertStringArrayValue(ds, QStringLiteral("00080008"), image.imageType);
    insertStringArrayValue(ds, QStringLiteral("00200037"), image.imageOrientationPatient);
    insertStringArrayValue(ds, QStringLiteral("00200032"), image.imagePositionPatient);
    insertStringArrayValue(ds, QStringLiteral("00280030"), image.pixelSpacing);
    // The spacing is a list of separate JSON values, which may mix numbers and strings. They are
    // packed into one JSON array so that insertJsonValue can join them: 0.2 and "0.2" become
    // "0.2\0.2". An empty list gives an empty array and so no element.
    insertJsonValue(ds, QStringLiteral("00181164"),
                    nlohmann::json(std::vector<nlohmann::json>(image.imagerPixelSpacing.cbegin(),
                                                               image.imagerPixelSpacing.cend())));
    insertStringValue(ds, QStringLiteral("00080016"), image.sopClassUID);
    insertStringValue(ds, QStringLiteral("00280A02"), image.pixelSpacingCalibrationType);
    insertStringValue(ds, QStringLiteral("00280A04"), image.pixelSpacingCalibrationDescription);
    insertNumberValue(ds, QStringLiteral("00181114"), image.estimatedRadiographicMagnificationFactor);
    insertStringValue(ds, QStringLiteral("00200052"), image.frameOfReferenceUID);
    insertStringValue(ds, QStringLiteral("00180050"), image.sliceThickness);
    insertStringValue(ds, QStringLiteral("00180088"), image.spacingBetweenSlices);
    insertStringValue(ds, QStringLiteral("00201041"), image.sliceLocation);
    // These counts have no test for zero, unlike rows and columns below: a pixel representation of
    // 0 is a real value (unsigned pixels) and must be written.
    insertNumberValue(ds, QStringLiteral("00280002"), image.samplesPerPixel);
    insertStringValue(ds, QStringLiteral("00280004"), image.photometricInterpretation);
    insertNumberValue(ds, QStringLiteral("00280100"), image.bitsAllocated);
    insertNumberValue(ds, QStringLiteral("00280101"), image.bitsStored);
    insertNumberValue(ds, QStringLiteral("00280102"), image.highBit);
    insertNumberValue(ds, QStringLiteral("00280103"), image.pixelRepresentation);
    // Given as text, but US in the dictionary, so "0" is written as the two bytes 00 00.
    insertStringValue(ds, QStringLiteral("00280006"), image.planarConfiguration);
    insertStringValue(ds, QStringLiteral("00280034"), image.pixelAspectRatio);
    insertStringValue(ds, QStringLiteral("00280106"), image.smallestPixelValue);
    insertStringValue(ds, QStringLiteral("00280107"), image.largestPixelValue);
    // A text that already holds several values, such as "40\400", goes out as it is.
    insertStringValue(ds, QStringLiteral("00281050"), image.windowCenter);
    insertStringValue(ds, QStringLiteral("00281051"), image.windowWidth);
    insertStringValue(ds, QStringLiteral("00281056"), image.voiLUTFunction);
    insertStringValue(ds, QStringLiteral("00281052"), image.rescaleIntercept);
    insertStringValue(ds, QStringLiteral("00281053"), image.rescaleSlope);
    insertStringValue(ds, QStringLiteral("00281054"), image.rescaleType);
    insertStringValue(ds, QStringLiteral("00080060"), image.modality);
    insertStringValue(ds, QStringLiteral("0020000E"), image.seriesInstanceUID);
    insertStringValue(ds, QStringLiteral("00200011"), image.seriesNumber);
    insertStringValue(ds, QStringLiteral("0008103E"), image.seriesDescription);
    insertStringValue(ds, QStringLiteral("0020000D"), image.studyInstanceUID);
    // The size of the number decides its meaning: 20240131 is taken as the date itself, while
    // 1706659200000 is taken as milliseconds and turned into the local date. A value below 1 gives
    // an empty text and so no element.
    insertStringValue(ds, QStringLiteral("00080021"), epochText::date(image.seriesDate));
    // Times work alike: 93005 becomes "093005", and a number above 235959 is taken as
    // milliseconds.
    insertStringValue(ds, QStringLiteral("00080031"), epochText::time(image.seriesTime));
    insertStringValue(ds, QStringLiteral("00080018"), image.sopInstanceUID);
    insertStringValue(ds, QStringLiteral("00200013"), image.instanceNumber);
    // Zero or less counts as not given here, so a reader sees no frame count instead of a count of
    // zero.
    if (image.numberOfFrames > 0)
        insertNumberValue(ds, QStringLiteral("00280008"), image.numberOfFrames);
    insertPaletteAndPixelValues(ds, image);

    QList<gdcm::DataSet> frames;
    for (const auto& frame : image.perFrameFunctionalGroups) {
        // Frames without values add no item; when none has any, the list stays empty and the
        // sequence is not written.
        if (std::optional<gdcm::DataSet> item = buildPerFrameFunctionalGroupsItem(frame))
            frames.append(*item);
    }
    insertSequenceValue(ds, QStringLiteral("52009230"), frames);

    insertUltrasoundRegions(ds, image);
    // An image without a known size gets no element instead of a size of 0. Rows and columns are
    // US, so a value above 65535 is left out as well.
    if (image.rows > 0)
        insertNumberValue(ds, QStringLiteral("00280010"), image.rows);
    if (image.columns > 0)
        insertNumberValue(ds, QStringLiteral("00280011"), image.columns);
    insertStringArrayValue(ds, QStringLiteral("00280051"), image.correctedImage);
    insertStringValue(ds, QStringLiteral("00541001"), image.units);
    insertRadiopharmaceuticalInformation(ds, image);
    insertDetectorInformation(ds, image);
    insertRealWorldValueMappings(ds, image);
    insertStringValue(ds, QStringLiteral("00541102"), image.decayCorrection);
    // Zero or less means no weight is known. The patient size below is an optional instead, so a
    // size that is present is written even when it is 0.
    if (image.patientWeight > 0)
        insertNumberValue(ds, QStringLiteral("00101030"), image.patientWeight);
    // The acquisition date and time follow the same number rules as those of the series.
    insertStringValue(ds, QStringLiteral("00080022"), epochText::date(image.acquisitionDate));
    insertStringValue(ds, QStringLiteral("00080032"), epochText::time(image.acquisitionTime));
    insertOptionalString(ds, QStringLiteral("00541300"), image.frameReferenceTime);
    insertOptionalString(ds, QStringLiteral("00181242"), image.actualFrameDuration);
    insertStringValue(ds, QStringLiteral("00081030"), image.studyDescription);
    // The study date and time are texts already, so they skip the number conversion and are only
    // trimmed.
    insertStringValue(ds, QStringLiteral("00080020"), image.studyDate);
    insertStringValue(ds, QStringLiteral("00080030"), image.studyTime);
    insertOptionalNumber(ds, QStringLiteral("00101020"), image.patientSize);
    insertOptionalString(ds, QStringLiteral("00100040"), image.patientSex);
    // The same for each image and not taken from the description: the UID of Explicit VR Little
    // Endian, which agrees with the byte order appendInteger and appendFloat write.
    insertStringValue(ds, QStringLiteral("00083002"), QStringLiteral("1.2.840.10008.1.2.1"));

    return ds;
}

} // namespace services::mapper
