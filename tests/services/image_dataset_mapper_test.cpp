/*
 * Builds gdcm data sets from hand-filled ImageDto values and checks which DICOM attributes come
 * out and with what content. A typical test sets a few fields, calls buildDataSetFromImage once or
 * several times, then reads the result through the tagRead helpers, so writer and reader are
 * exercised together. Where that round trip could hide an encoding detail, the test looks at the
 * stored VR or the raw bytes instead. The fixture pins the time zone to UTC around each test,
 * because the date and time expectations are fixed strings. Much of the checking concerns absence:
 * blank text, NaN, values out of range and items with no content must leave no element behind.
 */
#include "data/dicom/tag_read.h"
#include "services/mapper/image_dataset_mapper.h"

#include <gtest/gtest.h>

#include <QByteArray>

#include <gdcmByteValue.h>
#include <gdcmDataElement.h>

#include <cmath>
#include <ctime>
#include <limits>
#include <set>

using namespace data::dicom::tagRead;
using services::mapper::buildDataSetFromImage;
using services::models::ImageDto;

namespace {

// Stands for "no number" in the double fields: the mapper is expected to skip such a value, or to
// keep its place blank inside a list.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Shared fixture. Its only state is the saved time zone; the static helpers look at a data set
// directly, without the tagRead conversions.
class ImageDataSetMapperTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Presence is remembered separately because qgetenv gives an empty array both for an unset
        // variable and for one set to an empty value, and TearDown has to tell these apart.
        hadZone = qEnvironmentVariableIsSet("TZ");
        oldZone = qgetenv("TZ");
        qputenv("TZ", "UTC");
        // The C library keeps its own copy of the zone rules, so changing TZ is only sure to reach
        // local time conversions after tzset.
        tzset();
    }
    void TearDown() override
    {
        // Puts back the exact earlier state, including "not set at all", so that later tests in
        // the same process see the zone they started with.
        if (hadZone)
            qputenv("TZ", oldZone);
        else
            qunsetenv("TZ");
        tzset();
    }

    // Returns a copy of the stored bytes, padding included. The result is empty both when the
    // element is missing and when it holds no plain byte value, as a sequence does; use has() to
    // tell a missing element from an empty one.
    static QByteArray rawBytes(const gdcm::DataSet& ds, uint16_t group, uint16_t element)
    {
        const gdcm::Tag tag(group, element);
        if (!ds.FindDataElement(tag))
            return {};
        const gdcm::ByteValue* value = ds.GetDataElement(tag).GetByteValue();
        return value ? QByteArray(value->GetPointer(), int(value->GetLength())) : QByteArray();
    }
    static bool has(const gdcm::DataSet& ds, uint16_t group, uint16_t element)
    {
        return ds.FindDataElement(gdcm::Tag(group, element));
    }

private:
    bool hadZone = false;
    QByteArray oldZone;
};

TEST_F(ImageDataSetMapperTest, EmptyDescriptionWritesOnlyTheAlwaysWrittenAttributes)
{
    const gdcm::DataSet ds = buildDataSetFromImage(ImageDto{});

    // Comparing whole sets catches an extra attribute as well as a missing one, which reading back
    // single tags could not do.
    std::set<gdcm::Tag> tags;
    for (const gdcm::DataElement& element : ds.GetDES())
        tags.insert(element.GetTag());
    const std::set<gdcm::Tag> expected{gdcm::Tag(0x0008, 0x3002), gdcm::Tag(0x0018, 0x1114),
                                       gdcm::Tag(0x0028, 0x0002), gdcm::Tag(0x0028, 0x0100),
                                       gdcm::Tag(0x0028, 0x0101), gdcm::Tag(0x0028, 0x0102),
                                       gdcm::Tag(0x0028, 0x0103)};
    EXPECT_EQ(tags, expected);
    // These six carry a zero from the default description. Their presence is already proven by the
    // set comparison, so this loop is about the value.
    for (const char* tag : {"00280002", "00280100", "00280101", "00280102", "00280103", "00181114"})
        EXPECT_EQ(readTagNumberValue(ds, QString::fromLatin1(tag), 0), 0.0) << tag;
    // The magnification factor is stored as text, so a default of zero appears as the single
    // character 0. The other always written attribute, 00083002, holds the UID of Explicit VR
    // Little Endian.
    EXPECT_EQ(readTagRawString(ds, QStringLiteral("00181114")), QStringLiteral("0"));
    EXPECT_EQ(readTagRawString(ds, QStringLiteral("00083002")), QStringLiteral("1.2.840.10008.1.2.1"));
}

TEST_F(ImageDataSetMapperTest, FixedWidthAttributesReadBackAsWritten)
{
    ImageDto image;
    image.rows = 512;
    image.columns = 256;
    image.samplesPerPixel = 3;
    image.bitsAllocated = 16;
    image.bitsStored = 12;
    image.highBit = 11;
    image.pixelRepresentation = 1;
    // The blanks around the digit are deliberate: text meant for a binary attribute is trimmed
    // before it is turned into a number.
    image.planarConfiguration = QStringLiteral(" 1 ");
    services::models::UltrasoundRegionDto region;
    region.regionSpatialFormat = 1;       // US
    // Chosen to expose truncation: cut to 16 bits, 70000 would read back as 70000 - 65536 = 4464.
    region.regionFlags = 70000;           // UL, above 16 bits
    region.referencePixelX0 = -12;        // SL
    region.physicalDeltaX = 0.0123456789; // FD
    image.ultrasoundRegions = {region};
    services::models::PerFrameFunctionalGroupsSequenceItemDto frame;
    services::models::FrameContentDto content;
    // The values arrive as text but are stored as three consecutive 32-bit numbers. The last one
    // is above 65535, so a 16-bit encoding would be noticed here too.
    content.dimensionIndexValues = {QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("70000")}; // UL
    content.inStackPositionNumber = QStringLiteral("4");                                              // UL
    frame.frameContents = {content};
    frame.effectiveEchoTimes = {QStringLiteral("12.5")}; // FD
    image.perFrameFunctionalGroups = {frame};

    const gdcm::DataSet ds = buildDataSetFromImage(image);

    // Written as text, Rows would read back as the character codes "51" = 12597.
    EXPECT_EQ(readTagNumberValue(ds, QStringLiteral("00280010"), 0), 512.0);
    EXPECT_EQ(ds.GetDataElement(gdcm::Tag(0x0028, 0x0010)).GetVR(), gdcm::VR::US);
    // 512 is 0x0200, and little endian order puts the low byte first, giving 00 02. The explicit
    // length is needed because the literal starts with a zero byte and would otherwise be taken as
    // an empty string.
    EXPECT_EQ(rawBytes(ds, 0x0028, 0x0010), QByteArray("\x00\x02", 2));
    EXPECT_EQ(readTagNumberValue(ds, QStringLiteral("00280011"), 0), 256.0);
    EXPECT_EQ(readTagNumberValue(ds, QStringLiteral("00280002"), 0), 3.0);
    EXPECT_EQ(readTagNumberValue(ds, QStringLiteral("00280100"), 0), 16.0);
    EXPECT_EQ(readTagNumberValue(ds, QStringLiteral("00280101"), 0), 12.0);
    EXPECT_EQ(readTagNumberValue(ds, QStringLiteral("00280102"), 0), 11.0);
    EXPECT_EQ(readTagNumberValue(ds, QStringLiteral("00280103"), 0), 1.0);
    EXPECT_EQ(readTagNumberValue(ds, QStringLiteral("00280006"), 0), 1.0);

    const gdcm::DataSet* regionItem = readFirstSequenceItemDataSet(ds, QStringLiteral("00186011"));
    // ASSERT rather than EXPECT, since the pointer is dereferenced next and a null one has to end
    // the test here.
    ASSERT_NE(regionItem, nullptr);
    EXPECT_EQ(readTagNumberValue(*regionItem, QStringLiteral("00186012"), 0), 1.0);
    EXPECT_EQ(readTagNumberValue(*regionItem, QStringLiteral("00186016"), 0), 70000.0);
    EXPECT_EQ(readTagNumberValue(*regionItem, QStringLiteral("00186020"), 0), -12.0);
    // Exact equality is valid because FD stores the 64-bit double itself, with no detour through
    // decimal text.
    EXPECT_EQ(readTagNumberValue(*regionItem, QStringLiteral("0018602C"), 0), 0.0123456789);

    const gdcm::DataSet* frameItem = readFirstSequenceItemDataSet(ds, QStringLiteral("52009230"));
    ASSERT_NE(frameItem, nullptr);
    const gdcm::DataSet* contentItem = readFirstSequenceItemDataSet(*frameItem, QStringLiteral("00209111"));
    ASSERT_NE(contentItem, nullptr);
    const auto indexes = readTagNumberValues(*contentItem, QStringLiteral("00209157"), 3);
    ASSERT_TRUE(indexes.has_value());
    EXPECT_EQ(indexes->at(0).toDouble(), 1.0);
    EXPECT_EQ(indexes->at(1).toDouble(), 2.0);
    EXPECT_EQ(indexes->at(2).toDouble(), 70000.0);
    EXPECT_EQ(readTagNumberValue(*contentItem, QStringLiteral("00209057"), 0), 4.0);
    const gdcm::DataSet* echoItem = readFirstSequenceItemDataSet(*frameItem, QStringLiteral("00189114"));
    ASSERT_NE(echoItem, nullptr);
    EXPECT_EQ(readTagNumberValue(*echoItem, QStringLiteral("00189082"), 0), 12.5);
}

TEST_F(ImageDataSetMapperTest, FixedWidthTextThatIsNoFittingNumberIsLeftOut)
{
    ImageDto image;
    image.planarConfiguration = QStringLiteral("interleaved");
    // The largest US value is 65535. A number that does not fit is dropped as a whole, not clamped
    // or wrapped.
    image.bitsAllocated = 70000; // does not fit US
    services::models::UltrasoundRegionDto region;
    region.regionSpatialFormat = -1; // US cannot hold it
    // A usable neighbour keeps the region item alive, which shows that one bad value removes only
    // its own attribute and not the item around it.
    region.regionDataType = 2;
    image.ultrasoundRegions = {region};
    services::models::PerFrameFunctionalGroupsSequenceItemDto frame;
    // Starts like a number but has a second point, so the whole text has to be rejected; accepting
    // the leading 1.5 would create an echo time nobody supplied.
    frame.effectiveEchoTimes = {QStringLiteral("1.5.2")};
    image.perFrameFunctionalGroups = {frame};

    const gdcm::DataSet ds = buildDataSetFromImage(image);
    EXPECT_FALSE(has(ds, 0x0028, 0x0006));
    EXPECT_FALSE(has(ds, 0x0028, 0x0100));
    const gdcm::DataSet* regionItem = readFirstSequenceItemDataSet(ds, QStringLiteral("00186011"));
    ASSERT_NE(regionItem, nullptr);
    EXPECT_FALSE(has(*regionItem, 0x0018, 0x6012));
    EXPECT_EQ(readTagNumberValue(*regionItem, QStringLiteral("00186014"), 0), 2.0);
    // The only nested value was unusable, so the whole per-frame item is empty.
    EXPECT_FALSE(has(ds, 0x5200, 0x9230));
}

TEST_F(ImageDataSetMapperTest, TextAttributesKeepNoVrAndReadThroughTheDictionary)
{
    ImageDto image;
    image.modality = QStringLiteral(" PT ");
    image.sopInstanceUID = QStringLiteral("1.2.3");
    image.smallestPixelValue = QStringLiteral("-5"); // US or SS: read as text
    image.instanceNumber = QStringLiteral("7");
    image.seriesDescription = QString::fromUtf8("Gr\u00fc\u00dfe \u4e2d");

    const gdcm::DataSet ds = buildDataSetFromImage(image);
    EXPECT_EQ(readTagRawString(ds, QStringLiteral("00080060")), QStringLiteral("PT"));
    // No VR is stored with text attributes, so the reader has to find the type by tag in the
    // dictionary. The same read above also shows that the surrounding blanks were trimmed.
    EXPECT_EQ(ds.GetDataElement(gdcm::Tag(0x0008, 0x0060)).GetVR(), gdcm::VR::INVALID);
    // DICOM values have even length. The five characters of the UID are therefore padded to six,
    // and for a UID the padding is a zero byte rather than a space.
    EXPECT_EQ(rawBytes(ds, 0x0008, 0x0018), QByteArray("1.2.3\0", 6));
    EXPECT_EQ(readTagNumberValue(ds, QStringLiteral("00280106"), 0), -5.0);
    EXPECT_EQ(readTagNumberValue(ds, QStringLiteral("00200013"), 0), 7.0);
    // The two accented letters survive the round trip, while the Chinese character is replaced by
    // a question mark.
    EXPECT_EQ(readTagRawString(ds, QStringLiteral("0008103E")), QString::fromUtf8("Gr\u00fc\u00dfe ?"));
}

TEST_F(ImageDataSetMapperTest, ListsDropBlankTextsButKeepNumberPositions)
{
    ImageDto image;
    // Blank entries in a text list vanish and the neighbours close up, giving two values instead
    // of three with an empty middle.
    image.imageType = {QStringLiteral("DERIVED"), QStringLiteral("  "), QStringLiteral("SECONDARY")};
    services::models::DetectorInformationDto detector;
    // In a number list the position carries meaning, so NaN becomes an empty value between two
    // backslashes and the 2 stays third.
    detector.xFocusCenter = QList<double>{1.5, kNaN, 2};
    detector.startAngle = kNaN;
    detector.collimatorType = QStringLiteral("PARA");
    image.detectorInformation = {detector, services::models::DetectorInformationDto{}};

    const gdcm::DataSet ds = buildDataSetFromImage(image);
    EXPECT_EQ(readTagRawString(ds, QStringLiteral("00080008")), QStringLiteral("DERIVED\\SECONDARY"));
    const gdcm::DataSet* item = readFirstSequenceItemDataSet(ds, QStringLiteral("00540022"));
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(readTagRawString(*item, QStringLiteral("00181183")), QStringLiteral("1.5\\\\2"));
    EXPECT_FALSE(has(*item, 0x0054, 0x0200));
    // The empty second detector item is left out.
    EXPECT_EQ(readSequenceItemDataSet(ds, QStringLiteral("00540022"), 2), nullptr);
}

// One input with its two expected readings. An empty string means that nothing is to be written
// for that attribute.
struct DateTimeCase {
    long long value;
    const char* date; // date rule
    const char* time; // time rule
};

TEST_F(ImageDataSetMapperTest, DatesAndTimesFromDigitsOrEpochMilliseconds)
{
    // Each rule first tries the decimal digits and otherwise takes the value as epoch
    // milliseconds. 93000 is a valid time, 09:30:00, but no date, so its date is the day 93
    // seconds after the epoch. 235960 has 60 seconds and fails as a time, so it becomes 235.960 s,
    // or 00:03:55.96. 20240131 is a valid date, yet as a time it is 20240.131 s, or 05:37:20.131.
    // Zero and negative values give nothing.
    const DateTimeCase cases[] = {
        {0, "", ""},
        {-5, "", ""},
        {93000, "19700101", "093000"},
        {235959, "19700101", "235959"},
        {235960, "19700101", "000355.960000"},
        {9999999, "19700101", "024639.999000"},
        {20240131, "20240131", "053720.131000"},
        {1704189600123LL, "20240102", "100000.123000"},
    };
    for (const DateTimeCase& c : cases) {
        SCOPED_TRACE(c.value);
        ImageDto image;
        // The same number goes into all four fields, so series and acquisition attributes are held
        // to the same pair of rules.
        image.seriesDate = image.acquisitionDate = c.value;
        image.seriesTime = image.acquisitionTime = c.value;
        const gdcm::DataSet ds = buildDataSetFromImage(image);
        EXPECT_EQ(readTagRawString(ds, QStringLiteral("00080021")), QString::fromLatin1(c.date));
        EXPECT_EQ(readTagRawString(ds, QStringLiteral("00080022")), QString::fromLatin1(c.date));
        EXPECT_EQ(readTagRawString(ds, QStringLiteral("00080031")), QString::fromLatin1(c.time));
        EXPECT_EQ(readTagRawString(ds, QStringLiteral("00080032")), QString::fromLatin1(c.time));
        // An absent element and an empty one could both read as empty text, so presence is checked
        // separately: no expected date must mean no element.
        EXPECT_EQ(has(ds, 0x0008, 0x0021), *c.date != 0);
    }
}

TEST_F(ImageDataSetMapperTest, NumbersWrittenOnlyWhenMeaningful)
{
    // Zero is treated per field: a frame count or weight of zero is left out, while a patient size
    // of zero is still written as 0. Negative rows and an infinite factor are left out as well.
    ImageDto image;
    image.numberOfFrames = 0;
    image.rows = -1;
    image.patientWeight = 0;
    image.patientSize = 0.0;
    image.estimatedRadiographicMagnificationFactor = std::numeric_limits<double>::infinity();
    gdcm::DataSet ds = buildDataSetFromImage(image);
    EXPECT_FALSE(has(ds, 0x0028, 0x0008));
    EXPECT_FALSE(has(ds, 0x0028, 0x0010));
    EXPECT_FALSE(has(ds, 0x0010, 0x1030));
    // This attribute is written as 0 for a default description, so its absence here is due to the
    // infinite value alone.
    EXPECT_FALSE(has(ds, 0x0018, 0x1114));
    EXPECT_EQ(readTagRawString(ds, QStringLiteral("00101020")), QStringLiteral("0"));

    image.numberOfFrames = 3;
    image.patientWeight = 72.5;
    image.patientSize = 1.8;
    image.patientSex = QStringLiteral("F");
    image.estimatedRadiographicMagnificationFactor = 1.0 / 3.0;
    ds = buildDataSetFromImage(image);
    EXPECT_EQ(readTagNumberValue(ds, QStringLiteral("00280008"), 0), 3.0);
    EXPECT_EQ(readTagNumberValue(ds, QStringLiteral("00101030"), 0), 72.5);
    EXPECT_EQ(readTagNumberValue(ds, QStringLiteral("00101020"), 0), 1.8);
    // Sixteen threes is the shortest decimal text that converts back to the same double as 1.0 /
    // 3.0; fewer digits would lose precision.
    EXPECT_EQ(readTagRawString(ds, QStringLiteral("00181114")), QStringLiteral("0.3333333333333333"));
    EXPECT_EQ(readTagRawString(ds, QStringLiteral("00100040")), QStringLiteral("F"));
}

TEST_F(ImageDataSetMapperTest, JsonValuesBecomeBackslashSeparatedText)
{
    struct Case {
        nlohmann::json value;
        const char* text; // nullptr: not written
    };
    // A top-level null or blank string writes nothing, and neither does an array holding only
    // blanks. A null next to real values does keep its place, as the word null. Booleans become 1
    // or 0, and an object is written as its compact JSON text.
    const Case cases[] = {
        {nullptr, nullptr},
        {true, "1"},
        {false, "0"},
        {3, "3"},
        {std::numeric_limits<uint64_t>::max() / 2, "9223372036854775807"},
        {0.1, "0.1"},
        {"  1.2.3  ", "1.2.3"},
        {"   ", nullptr},
        {nlohmann::json::array({1, "a", nullptr}), "1\\a\\null"},
        {nlohmann::json::array({"", " "}), nullptr},
        {nlohmann::json::object({{"a", 1}}), "{\"a\":1}"},
    };
    for (const Case& c : cases) {
        // Adds the JSON input to any failure message, since all cases share the same checks.
        SCOPED_TRACE(c.value.dump());
        ImageDto image;
        image.paletteColorLookupTableUID = c.value;
        const gdcm::DataSet ds = buildDataSetFromImage(image);
        if (!c.text)
            EXPECT_FALSE(has(ds, 0x0028, 0x1199));
        else
            EXPECT_EQ(readTagRawString(ds, QStringLiteral("00281199")), QString::fromLatin1(c.text));
    }

    ImageDto image;
    // Mixes a number with a numeric string on purpose; both must end up as values of one list that
    // reads back as two numbers.
    image.imagerPixelSpacing = {0.5, "0.25"};
    image.redPaletteColorLookupTableDescriptor = nlohmann::json::array({256, 0, 16});
    const gdcm::DataSet ds = buildDataSetFromImage(image);
    const auto spacing = readTagNumberValues(ds, QStringLiteral("00181164"), 2);
    ASSERT_TRUE(spacing.has_value());
    EXPECT_EQ(spacing->at(0).toDouble(), 0.5);
    EXPECT_EQ(spacing->at(1).toDouble(), 0.25);
    const auto descriptor = readTagNumberValues(ds, QStringLiteral("00281101"), 3);
    ASSERT_TRUE(descriptor.has_value());
    EXPECT_EQ(descriptor->at(0).toDouble(), 256.0);
    EXPECT_EQ(descriptor->at(2).toDouble(), 16.0);
}

TEST_F(ImageDataSetMapperTest, PerFrameItemsWithoutValuesAreLeftOut)
{
    ImageDto image;
    // Has one entry in each of three lists, but none with content: a missing echo time, a blank
    // position and a lookup entry without fields. Emptiness must therefore travel upwards, from
    // value to nested item to frame to the whole sequence.
    services::models::PerFrameFunctionalGroupsSequenceItemDto emptyFrame;
    emptyFrame.effectiveEchoTimes = {std::nullopt};
    emptyFrame.planePositions = {QList<QString>{QStringLiteral(" ")}};
    emptyFrame.frameVoiLuts = {services::models::FrameVoiLutDto{}};
    image.perFrameFunctionalGroups = {emptyFrame, services::models::PerFrameFunctionalGroupsSequenceItemDto{}};
    EXPECT_FALSE(has(buildDataSetFromImage(image), 0x5200, 0x9230));

    services::models::PerFrameFunctionalGroupsSequenceItemDto frame;
    frame.planePositions = {QList<QString>{QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3.5")}};
    frame.frameVoiLuts = {services::models::FrameVoiLutDto{QStringLiteral("40"), QStringLiteral("400"), std::nullopt}};
    // The empty frame comes first, so the frame with values moves up to become the first item.
    // Item positions in the result therefore need not match positions in the input list.
    image.perFrameFunctionalGroups = {emptyFrame, frame};
    const gdcm::DataSet ds = buildDataSetFromImage(image);
    EXPECT_EQ(readSequenceItemDataSet(ds, QStringLiteral("52009230"), 2), nullptr);
    const gdcm::DataSet* item = readFirstSequenceItemDataSet(ds, QStringLiteral("52009230"));
    ASSERT_NE(item, nullptr);
    const gdcm::DataSet* position = readFirstSequenceItemDataSet(*item, QStringLiteral("00209113"));
    ASSERT_NE(position, nullptr);
    EXPECT_EQ(readTagNumberValues(*position, QStringLiteral("00200032"), 3)->at(2).toDouble(), 3.5);
    const gdcm::DataSet* voi = readFirstSequenceItemDataSet(*item, QStringLiteral("00289132"));
    ASSERT_NE(voi, nullptr);
    EXPECT_EQ(readTagNumberValue(*voi, QStringLiteral("00281051"), 0), 400.0);
    // Within a frame that is written, a group without values is still omitted: no echo time was
    // set, so its sequence must not appear.
    EXPECT_FALSE(has(*item, 0x0018, 0x9114));
}

TEST_F(ImageDataSetMapperTest, RadiopharmaceuticalItems)
{
    ImageDto image;
    // The start time fields keep their defaults, so this also shows that untouched start values
    // write nothing.
    services::models::RadiopharmaceuticalInformationDto empty;
    empty.radionuclideHalfLife = kNaN;
    empty.radionuclideTotalDose = kNaN;
    image.radiopharmaceuticalInformation = {empty};
    EXPECT_FALSE(has(buildDataSetFromImage(image), 0x0054, 0x0016));

    services::models::RadiopharmaceuticalInformationDto info;
    info.radionuclideHalfLife = 6586.2;
    info.radionuclideTotalDose = 370000000;
    // The part below one millisecond is cut off, not rounded: 250.7 ms is written as .250000,
    // where rounding would give .251000.
    info.radiopharmaceuticalStartTime = 1704186000250.7; // 2024-01-02 09:00:00.250 UTC
    info.radiopharmaceuticalStartDateTime = 1704186000250.7;
    image.radiopharmaceuticalInformation = {empty, info};
    const gdcm::DataSet ds = buildDataSetFromImage(image);
    const gdcm::DataSet* item = readFirstSequenceItemDataSet(ds, QStringLiteral("00540016"));
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(readTagNumberValue(*item, QStringLiteral("00181075"), 0), 6586.2);
    EXPECT_EQ(readTagNumberValue(*item, QStringLiteral("00181074"), 0), 370000000.0);
    EXPECT_EQ(readTagRawString(*item, QStringLiteral("00181072")), QStringLiteral("090000.250000"));
    EXPECT_EQ(readTagRawString(*item, QStringLiteral("00181078")), QStringLiteral("20240102090000.250000"));

    // A start date-time of 0 is the epoch itself; one far outside any date is left out.
    info.radiopharmaceuticalStartDateTime = 0;
    // Finite, so a check for NaN or infinity alone would let it through; the range has to be
    // tested before it is converted to a date.
    info.radiopharmaceuticalStartTime = 1e300;
    image.radiopharmaceuticalInformation = {info};
    const gdcm::DataSet epoch = buildDataSetFromImage(image);
    item = readFirstSequenceItemDataSet(epoch, QStringLiteral("00540016"));
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(readTagRawString(*item, QStringLiteral("00181078")), QStringLiteral("19700101000000.000000"));
    EXPECT_FALSE(has(*item, 0x0018, 0x1072));
}

TEST_F(ImageDataSetMapperTest, RealWorldMappingWritesItsSixAttributes)
{
    ImageDto image;
    services::models::RealWorldValueMappingDto mapping;
    mapping.firstValueMapped = QStringLiteral("0");
    mapping.lastValueMapped = QStringLiteral("4095");
    mapping.realWorldValueSlope = QStringLiteral("0.25"); // FD
    mapping.realWorldValueIntercept = QStringLiteral("-10");
    mapping.lutLabel = QStringLiteral("SUV");
    mapping.lutExplanation = QStringLiteral("standardized uptake");
    // The seventh field filled in has no attribute of its own. The size check below expects
    // exactly six elements, so it would fail if this text were written anywhere in the item.
    mapping.unmappedTextA = QStringLiteral("ignored");
    image.realWorldValueMappings = {mapping, services::models::RealWorldValueMappingDto{}};
    const gdcm::DataSet ds = buildDataSetFromImage(image);
    const gdcm::DataSet* item = readFirstSequenceItemDataSet(ds, QStringLiteral("00409096"));
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->Size(), 6u);
    EXPECT_EQ(readTagNumberValue(*item, QStringLiteral("00409211"), 0), 4095.0);
    // The slope is given as text but stored as a binary double; 0.25 is exact in binary, so the
    // comparison needs no tolerance.
    EXPECT_EQ(readTagNumberValue(*item, QStringLiteral("00409225"), 0), 0.25);
    EXPECT_EQ(readTagNumberValue(*item, QStringLiteral("00409224"), 0), -10.0);
    EXPECT_EQ(readTagRawString(*item, QStringLiteral("00409210")), QStringLiteral("SUV"));
    // The second, default mapping has no values and must not leave an empty item behind.
    EXPECT_EQ(readSequenceItemDataSet(ds, QStringLiteral("00409096"), 2), nullptr);
}

} // namespace
