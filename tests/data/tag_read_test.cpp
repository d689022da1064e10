/*
 * Checks the tag-reading functions in layers, from plain text parsing up to whole files on disk.
 * The text helpers run on tables of strings, while the readers run on a data set built in memory
 * by sampleDataSet, whose contents the later expectation tables rely on. The readers are called
 * with a tag as text and, in many of the tests, again as a group and element pair, and both calls
 * must agree. One test holds the shared mutex to show that readers block on it. The last tests
 * write files with the factory, load them through GDCM and compare the results with known values
 * or with the output of gdcmdump.
 */
#include "data/dicom/tag_read.h"
#include "support/dicom_factory.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QtConcurrent/QtConcurrent>

#include <gdcmReader.h>

#include <cmath>
#include <cstring>
#include <limits>

using namespace data::dicom::tagRead;
using velmora::test::fdElement;
using velmora::test::flElement;
using velmora::test::sequenceElement;
using velmora::test::slElement;
using velmora::test::ssElement;
using velmora::test::textElement;
using velmora::test::ulElement;
using velmora::test::usElement;

namespace {

// ---------------------------------------------------------------------------
// Pure text helpers

struct TagCase {
    const char* text;
    bool valid;
    // Compared only when valid is true, so rejected rows carry zeros as filler.
    uint16_t group;
    uint16_t element;
};

class ParseTagTest : public ::testing::TestWithParam<TagCase> {};

// The ASSERT on has_value ends the test on a mismatch, so the optional is never dereferenced while
// empty.
TEST_P(ParseTagTest, AcceptsHexAndPairFormsOnly)
{
    const TagCase& c = GetParam();
    const auto tag = parseTag(QString::fromLatin1(c.text));
    ASSERT_EQ(tag.has_value(), c.valid) << c.text;
    if (c.valid) {
        EXPECT_EQ(tag->GetGroup(), c.group);
        EXPECT_EQ(tag->GetElement(), c.element);
    }
}

// Accepted texts are eight hex digits, or two groups of four around a comma with either bracket
// optional. Outer blanks are removed before the length counts: " 0010001" has eight characters but
// seven digits and is rejected. Blanks around the comma are allowed, yet "0010 0010" without a
// comma is not.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseTagTest,
    ::testing::Values(TagCase{"00100010", true, 0x0010, 0x0010}, TagCase{"  00100010 \t", true, 0x0010, 0x0010},
                      TagCase{"0020000d", true, 0x0020, 0x000D}, TagCase{"0020000D", true, 0x0020, 0x000D},
                      TagCase{"FFFEE000", true, 0xFFFE, 0xE000}, TagCase{"0010,0010", true, 0x0010, 0x0010},
                      TagCase{"(0010,0010)", true, 0x0010, 0x0010}, TagCase{"(0010 , 0010)", true, 0x0010, 0x0010},
                      TagCase{"(0028,0010", true, 0x0028, 0x0010}, TagCase{"0028,0010)", true, 0x0028, 0x0010},
                      TagCase{" (7fe0,0010) ", true, 0x7FE0, 0x0010}, TagCase{"PatientName", false, 0, 0},
                      TagCase{"0x00100010", false, 0, 0}, TagCase{"0010 0010", false, 0, 0},
                      TagCase{"001000100", false, 0, 0}, TagCase{"0010001", false, 0, 0}, TagCase{"", false, 0, 0},
                      TagCase{"0010001G", false, 0, 0}, TagCase{" 0010001", false, 0, 0}, TagCase{"0010-010", false, 0, 0},
                      TagCase{"0010;0010", false, 0, 0}, TagCase{"((0010,0010))", false, 0, 0},
                      TagCase{"001G0010", false, 0, 0}, TagCase{"010,0010", false, 0, 0}));

struct NumberCase {
    const char* text;
    // Empty when the text does not begin with a number, which is a different result from reading
    // zero.
    std::optional<double> expected;
};

class ParseNumberTest : public ::testing::TestWithParam<NumberCase> {};

TEST_P(ParseNumberTest, ReadsTheLeadingNumber)
{
    const NumberCase& c = GetParam();
    const auto value = parseNumberLikeJs(QString::fromLatin1(c.text));
    // Presence is compared first, because "0x10" must give 0.0 while "x1" must give nothing, and a
    // default of zero would hide that difference.
    ASSERT_EQ(value.has_value(), c.expected.has_value()) << c.text;
    if (value)
        EXPECT_DOUBLE_EQ(*value, *c.expected) << c.text;
}

// Reading stops at the first character that cannot continue the number, so "1,5" gives 1 and
// "0x10" gives 0. An exponent without digits is dropped: "1e+" is 1. ASCII white space before the
// number is skipped, but the Latin-1 no-break space (0xA0) is not, and the superscript two (0xB2)
// does not count as a digit, so "3\xB2" stays 3.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseNumberTest,
    ::testing::Values(NumberCase{"12abc", 12.0}, NumberCase{"  -3.5e2x", -350.0}, NumberCase{"1e", 1.0},
                      NumberCase{"0x10", 0.0}, NumberCase{"1,5", 1.0}, NumberCase{"+.5", 0.5},
                      NumberCase{"7.", 7.0}, NumberCase{"2E+3", 2000.0}, NumberCase{" 42 ", 42.0},
                      NumberCase{"abc", std::nullopt}, NumberCase{"", std::nullopt}, NumberCase{"-", std::nullopt},
                      NumberCase{"Infinity", std::nullopt}, NumberCase{"NaN", std::nullopt},
                      NumberCase{".", std::nullopt}, NumberCase{"x1", std::nullopt},
                      NumberCase{"\t\n\v\f\r 5", 5.0}, NumberCase{"-.5e-1", -0.05}, NumberCase{"5.e3", 5000.0},
                      NumberCase{"1e+", 1.0}, NumberCase{".e1", std::nullopt}, NumberCase{"+-1", std::nullopt},
                      NumberCase{"\xA0 7", std::nullopt}, NumberCase{"\xA0x", std::nullopt}, NumberCase{"3\xB2", 3.0}));

struct SplitCase {
    const char* text;
    QStringList expected;
};

class SplitTest : public ::testing::TestWithParam<SplitCase> {};

// The order of the values is kept, since the lists are compared element by element.
TEST_P(SplitTest, SplitsTrimsAndDropsEmptyValues)
{
    EXPECT_EQ(splitDicomMultiValue(QString::fromLatin1(GetParam().text)), GetParam().expected);
}

// The doubled backslashes are C++ escapes, so "1\\\\3" is the text 1, two separators, 3. The empty
// middle value is dropped and 3 moves to index 1, which the readers' index expectations below
// depend on. A forward slash does not separate values.
INSTANTIATE_TEST_SUITE_P(
    Texts, SplitTest,
    ::testing::Values(SplitCase{"", {}}, SplitCase{" a \\ b ", {"a", "b"}}, SplitCase{"\\\\", {}},
                      SplitCase{"1\\\\3", {"1", "3"}}, SplitCase{"single", {"single"}},
                      SplitCase{"  \\x\\  ", {"x"}}, SplitCase{"a/b", {"a/b"}}));

// ---------------------------------------------------------------------------
// Readers on an in-memory data set

gdcm::DataElement implicitElement(uint16_t group, uint16_t element, const QByteArray& bytes)
{
    gdcm::DataElement de(gdcm::Tag(group, element)); // no VR, as read from an implicit-VR file
    // The size is passed explicitly, so binary values may contain NUL bytes, as the two-byte US
    // value in sampleDataSet does.
    de.SetByteValue(bytes.constData(), static_cast<uint32_t>(bytes.size()));
    return de;
}

gdcm::DataSet itemOf(std::initializer_list<gdcm::DataElement> elements)
{
    // A DataSet keeps its elements ordered by tag, and Replace overwrites an element with the same
    // tag, so the order of the list does not matter and the last duplicate wins.
    gdcm::DataSet ds;
    for (const auto& de : elements)
        ds.Replace(de);
    return ds;
}

// Supplies the input of the string, number, list and sequence tests and of the mutex test.
// Changing an element here means changing the matching rows in their tables. Each odd value exists
// for one edge case, such as blank text, a partial element or a missing VR.
gdcm::DataSet sampleDataSet()
{
    gdcm::DataSet ds;
    ds.Replace(textElement(0x0008, 0x0060, "CS", "CT"));
    ds.Replace(textElement(0x0008, 0x0008, "CS", "ORIGINAL\\PRIMARY\\AXIAL"));
    ds.Replace(textElement(0x0008, 0x103E, "LO", "   "));                        // only spaces
    // The length of 4 is needed because a QByteArray built from the literal alone would stop at
    // the first NUL and be empty.
    ds.Replace(textElement(0x0008, 0x1030, "LO", QByteArray("\0\0\0\0", 4)));   // only NULs
    ds.Replace(textElement(0x0020, 0x000D, "UI", "1.2.3"));                     // NUL padded
    ds.Replace(textElement(0x0028, 0x0030, "DS", "0.5\\0.25"));
    // The middle value is text, so indexes 0 and 2 can be read as numbers on their own while
    // reading the whole list must fail.
    ds.Replace(textElement(0x0020, 0x0032, "DS", "-20\\abc\\10"));
    // Two separators in a row: the empty value between them must not take up an index, so 3 is
    // found at index 1.
    ds.Replace(textElement(0x0020, 0x0013, "IS", "1\\\\3"));
    ds.Replace(textElement(0x0028, 0x1050, "DS", " 40 "));
    ds.Replace(textElement(0x0018, 0x0050, "DS", "2.5mm"));
    ds.Replace(usElement(0x0028, 0x0010, {512}));
    // A second value of 7 shows that the index selects a two-byte element and that index 2 is past
    // the end.
    ds.Replace(usElement(0x0028, 0x0011, {512, 7}));
    ds.Replace(ssElement(0x0028, 0x0106, {-5}));
    // Below -32768, so a reader that took only 16 bits would return a different number.
    ds.Replace(slElement(0x0018, 0x9219, {-70000}));
    // Above 2147483647, the largest signed 32-bit value. Read as signed it would come out as
    // -294967296.
    ds.Replace(ulElement(0x0008, 0x1160, {4000000000u}));
    ds.Replace(flElement(0x0018, 0x9087, {1.5f, -0.25f}));
    ds.Replace(fdElement(0x0018, 0x9089, {2.25, 0.0, -1e300}));
    ds.Replace(usElement(0x0028, 0x0100, {}));                                  // empty fixed-width value
    {
        // FD of 12 bytes: the trailing partial element is ignored
        gdcm::DataElement partial(gdcm::Tag(0x0018, 0x9322));
        partial.SetVR(gdcm::VR::FD);
        // Eight bytes hold one double and the remaining four are half of another, so exactly one
        // value can be read.
        QByteArray bytes(12, '\0');
        const double first = 12.0;
        // Copies the double in the byte order of the machine. memcpy avoids writing a double
        // through a char pointer, which would break the aliasing and alignment rules.
        std::memcpy(bytes.data(), &first, sizeof first);
        partial.SetByteValue(bytes.constData(), 12);
        ds.Replace(partial);
    }
    // Implicit VR: the VR comes from the dictionary.
    ds.Replace(implicitElement(0x0028, 0x0002, QByteArray("\x00\x02", 2)));       // US 512
    // The sixth byte is padding. It must be trimmed for the raw text to equal "3.5\\4".
    ds.Replace(implicitElement(0x0018, 0x0088, QByteArray("3.5\\4 ", 6)));       // DS text
    // Read as a little-endian number these bytes would be 255, so an empty result shows that they
    // were not treated as fixed-width.
    ds.Replace(implicitElement(0x0028, 0x0107, QByteArray("\xff\x00", 2)));       // US or SS: text path
    // The items hold different times, 090000 and 110000, so a test can tell which one it was
    // given. The first also holds the number 370000000 for reading a value through an item.
    ds.Replace(sequenceElement(0x0054, 0x0016,
                               {itemOf({textElement(0x0018, 0x1072, "TM", "090000"),
                                        textElement(0x0018, 0x1074, "DS", "370000000")}),
                                itemOf({textElement(0x0018, 0x1072, "TM", "110000"),
                                        textElement(0x0010, 0x0010, "PN", "M\xC3\xBCller")})}));
    ds.Replace(sequenceElement(0x0054, 0x0022, {}));                            // empty sequence
    return ds;
}

class TagReadDataSetTest : public ::testing::Test {
protected:
    // GoogleTest creates a new fixture for each test, so each one reads its own freshly built data
    // set. It is const because the readers need no write access.
    const gdcm::DataSet ds = sampleDataSet();
};

struct StringCase {
    const char* tag;
    // The whole text after trimming. It is empty for missing, blank, sequence and unparsable tags
    // alike, so the raw string alone cannot tell these cases apart.
    const char* raw;
    QStringList values;
};

// Uses WithParamInterface rather than TestWithParam because the fixture already derives from
// testing::Test, and a second copy of that base would make the class ambiguous.
class TagReadStringTest : public TagReadDataSetTest, public ::testing::WithParamInterface<StringCase> {};

TEST_P(TagReadStringTest, ReadsTextAndValues)
{
    const StringCase& c = GetParam();
    const QString tag = QString::fromLatin1(c.tag);
    EXPECT_EQ(readTagRawString(ds, tag), QString::fromUtf8(c.raw));
    EXPECT_EQ(readTagStringValues(ds, tag), c.values);
    // Runs one step past both ends. For the values 1 and 3 it tries the indexes -1, 0, 1 and 2,
    // where the first and last must give nothing. With no values it still tries -1 and 0.
    for (int i = -1; i <= c.values.size(); ++i) {
        const auto value = readTagStringValue(ds, tag, i);
        if (i >= 0 && i < c.values.size())
            EXPECT_EQ(value, c.values.at(i)) << c.tag << " index " << i;
        else
            EXPECT_FALSE(value.has_value()) << c.tag << " index " << i;
    }
    // The (group, element) forms agree with the text forms.
    if (const auto parsed = parseTag(tag)) {
        // Skipped for "PatientName", which has no group and element to pass.
        EXPECT_EQ(readTagRawString(ds, parsed->GetGroup(), parsed->GetElement()), readTagRawString(ds, tag));
        EXPECT_EQ(readTagStringValues(ds, parsed->GetGroup(), parsed->GetElement()), c.values);
        EXPECT_EQ(readTagStringValue(ds, parsed->GetGroup(), parsed->GetElement(), 0),
                  readTagStringValue(ds, tag, 0));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Tags, TagReadStringTest,
    ::testing::Values(StringCase{"00080060", "CT", {"CT"}},
                      StringCase{"(0008,0008)", "ORIGINAL\\PRIMARY\\AXIAL", {"ORIGINAL", "PRIMARY", "AXIAL"}},
                      StringCase{"0008,103E", "", {}},   // only spaces
                      StringCase{"00081030", "", {}},    // only NULs
                      StringCase{"0020000d", "1.2.3", {"1.2.3"}},
                      StringCase{"00200013", "1\\\\3", {"1", "3"}},
                      StringCase{"00100010", "", {}},    // missing
                      StringCase{"00540016", "", {}},    // a sequence has no text
                      StringCase{"PatientName", "", {}}, // not a tag
                      StringCase{"00180088", "3.5\\4", {"3.5", "4"}}));

struct NumberReadCase {
    const char* tag;
    int index;
    std::optional<double> value;
};

// Joined with WithParamInterface for the same reason as TagReadStringTest.
class TagReadNumberTest : public TagReadDataSetTest, public ::testing::WithParamInterface<NumberReadCase> {};

TEST_P(TagReadNumberTest, ReadsOneNumber)
{
    const NumberReadCase& c = GetParam();
    const auto value = readTagNumberValue(ds, QString::fromLatin1(c.tag), c.index);
    ASSERT_EQ(value.has_value(), c.value.has_value()) << c.tag << " index " << c.index;
    if (value)
        EXPECT_DOUBLE_EQ(*value, *c.value) << c.tag << " index " << c.index;
    // The row "bad" does not parse, so only its text form is checked.
    const auto tag = parseTag(QString::fromLatin1(c.tag));
    if (tag)
        EXPECT_EQ(readTagNumberValue(ds, tag->GetGroup(), tag->GetElement(), c.index), value);
}

// An empty value and a value that is not a number behave differently. In 0020,0013 the empty one
// vanishes, so index 1 is 3. In 0020,0032 "abc" keeps its place, so index 1 gives nothing and
// index 2 is still 10. Text values follow the leading-number rule, which turns "2.5mm" into 2.5.
INSTANTIATE_TEST_SUITE_P(
    Tags, TagReadNumberTest,
    ::testing::Values(NumberReadCase{"00280030", 0, 0.5}, NumberReadCase{"00280030", 1, 0.25},
                      NumberReadCase{"00280030", 2, std::nullopt}, NumberReadCase{"00280030", -1, std::nullopt},
                      NumberReadCase{"00200032", 0, -20.0}, NumberReadCase{"00200032", 1, std::nullopt},
                      NumberReadCase{"00200032", 2, 10.0}, NumberReadCase{"00200013", 1, 3.0},
                      NumberReadCase{"00281050", 0, 40.0}, NumberReadCase{"00180050", 0, 2.5},
                      NumberReadCase{"00280010", 0, 512.0}, NumberReadCase{"00280011", 1, 7.0},
                      NumberReadCase{"00280011", 2, std::nullopt}, NumberReadCase{"00280106", 0, -5.0},
                      NumberReadCase{"00189219", 0, -70000.0}, NumberReadCase{"00081160", 0, 4000000000.0},
                      NumberReadCase{"00189087", 1, -0.25}, NumberReadCase{"00189089", 2, -1e300},
                      NumberReadCase{"00280100", 0, std::nullopt}, NumberReadCase{"00189322", 0, 12.0},
                      NumberReadCase{"00189322", 1, std::nullopt},
                      // implicit VR: US through the dictionary, DS as text
                      NumberReadCase{"00280002", 0, 512.0}, NumberReadCase{"00180088", 1, 4.0},
                      // the dictionary's "US or SS" is not a fixed-width VR: its bytes are not a number as text
                      NumberReadCase{"00280107", 0, std::nullopt},
                      NumberReadCase{"00080060", 0, std::nullopt}, NumberReadCase{"00100010", 0, std::nullopt},
                      NumberReadCase{"0008103E", 0, std::nullopt}, NumberReadCase{"bad", 0, std::nullopt}));

struct NumberListCase {
    const char* tag;
    // The least number of values that must be present. Zero and negative numbers demand nothing,
    // as the rows with 0 and -4 show.
    int minimumCount;
    // Nothing means that the read failed, while an empty vector means that it succeeded with no
    // values.
    std::optional<std::vector<double>> values;
};

class TagReadNumberListTest : public TagReadDataSetTest, public ::testing::WithParamInterface<NumberListCase> {};

// A single bad value or too few values makes the whole result empty, so a caller never receives a
// shortened list.
TEST_P(TagReadNumberListTest, ReadsAllOrNothing)
{
    const NumberListCase& c = GetParam();
    const auto values = readTagNumberValues(ds, QString::fromLatin1(c.tag), c.minimumCount);
    ASSERT_EQ(values.has_value(), c.values.has_value()) << c.tag << " min " << c.minimumCount;
    if (!values)
        return;
    ASSERT_EQ(values->size(), qsizetype(c.values->size())) << c.tag;
    for (qsizetype i = 0; i < values->size(); ++i) {
        EXPECT_EQ(values->at(i).typeId(), QMetaType::Double);
        EXPECT_DOUBLE_EQ(values->at(i).toDouble(), c.values->at(size_t(i))) << c.tag << " value " << i;
    }
    // Dereferenced without a check because a row that gets this far had values, and the one row
    // whose tag does not parse expects none and has already returned.
    const auto tag = parseTag(QString::fromLatin1(c.tag));
    EXPECT_EQ(readTagNumberValues(ds, tag->GetGroup(), tag->GetElement(), c.minimumCount), values);
}

using V = std::vector<double>;
// Asking for three values of 0028,0030 fails because it holds two. With a minimum of zero, a
// fixed-width element of zero bytes gives an empty list, but the blank text in 0008,103E gives
// nothing at all.
INSTANTIATE_TEST_SUITE_P(
    Tags, TagReadNumberListTest,
    ::testing::Values(NumberListCase{"00280030", 2, V{0.5, 0.25}}, NumberListCase{"00280030", 3, std::nullopt},
                      NumberListCase{"00280030", 0, V{0.5, 0.25}}, NumberListCase{"00280030", -4, V{0.5, 0.25}},
                      NumberListCase{"00200032", 0, std::nullopt}, // one value is not a number
                      NumberListCase{"00200013", 2, V{1, 3}}, NumberListCase{"00280011", 2, V{512, 7}},
                      NumberListCase{"00280011", 3, std::nullopt}, NumberListCase{"00189087", 1, V{1.5, -0.25}},
                      NumberListCase{"00189089", 3, V{2.25, 0.0, -1e300}},
                      NumberListCase{"00189322", 1, V{12}}, // partial trailing element ignored
                      NumberListCase{"00280100", 0, V{}},   // empty fixed-width value: present, empty
                      NumberListCase{"00280100", 1, std::nullopt}, NumberListCase{"00280002", 1, V{512}},
                      NumberListCase{"00180088", 2, V{3.5, 4}}, NumberListCase{"0008103E", 0, std::nullopt},
                      NumberListCase{"00100010", 0, std::nullopt}, NumberListCase{"00080060", 1, std::nullopt},
                      NumberListCase{"", 0, std::nullopt}));

// Item numbers start at 1, as in GDCM, unlike the value indexes, which start at 0.
TEST_F(TagReadDataSetTest, SequenceItemsByNumber)
{
    const gdcm::DataSet* second = readSequenceItemDataSet(ds, QStringLiteral("00540016"), 2);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(readTagRawString(*second, QStringLiteral("00181072")), QStringLiteral("110000"));
    const gdcm::DataSet* first = readFirstSequenceItemDataSet(ds, QStringLiteral("(0054,0016)"));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(readTagNumberValue(*first, QStringLiteral("00181074"), 0), 370000000.0);
    // Compares addresses, not contents: both forms must return the same item inside ds, not a
    // copy.
    EXPECT_EQ(readFirstSequenceItemDataSet(ds, 0x0054, 0x0016), first);
    EXPECT_EQ(readSequenceItemDataSet(ds, QStringLiteral("00540016"), 1), first);
    // Items belong to the data set: the same address every time.
    EXPECT_EQ(readSequenceItemDataSet(ds, QStringLiteral("00540016"), 2), second);

    // With two items, 0 and -1 lie below the range and 3 lies above it. Each must give a null
    // pointer.
    for (int bad : {0, 3, -1})
        EXPECT_EQ(readSequenceItemDataSet(ds, QStringLiteral("00540016"), bad), nullptr) << bad;
    EXPECT_EQ(readFirstSequenceItemDataSet(ds, QStringLiteral("00540022")), nullptr); // no items
    EXPECT_EQ(readFirstSequenceItemDataSet(ds, 0x0054, 0x0022), nullptr);
    EXPECT_EQ(readFirstSequenceItemDataSet(ds, QStringLiteral("00080060")), nullptr); // not a sequence
    EXPECT_EQ(readFirstSequenceItemDataSet(ds, QStringLiteral("00400275")), nullptr); // missing
    EXPECT_EQ(readFirstSequenceItemDataSet(ds, 0x0040, 0x0275), nullptr);
    EXPECT_EQ(readFirstSequenceItemDataSet(ds, QStringLiteral("nope")), nullptr);
}

struct CharsetCase {
    std::optional<QByteArray> characterSet; // nullopt: no (0008,0005)
    bool utf8;
};

class TagReadCharsetTest : public ::testing::TestWithParam<CharsetCase> {};

TEST_P(TagReadCharsetTest, DecodesByTheDataSetsCharacterSet)
{
    // The name has 15 bytes. UTF-8 turns them into 13 characters because each umlaut takes two
    // bytes, whereas Latin-1 keeps 15, so the two decodings cannot be confused.
    const QByteArray nameBytes("M\xC3\xBCller^J\xC3\xBCrgen");
    gdcm::DataSet ds;
    if (GetParam().characterSet)
        ds.Replace(textElement(0x0008, 0x0005, "CS", *GetParam().characterSet));
    ds.Replace(textElement(0x0010, 0x0010, "PN", nameBytes));
    const QString expected = GetParam().utf8 ? QString::fromUtf8(nameBytes) : QString::fromLatin1(nameBytes);
    EXPECT_EQ(readTagRawString(ds, QStringLiteral("00100010")), expected);
    const gdcm::ByteValue* bv = ds.GetDataElement(gdcm::Tag(0x0010, 0x0010)).GetByteValue();
    ASSERT_TRUE(bv);
    // Calls the decoder directly on the stored bytes, which must give the same text as the lookup
    // by tag. The data set is passed along because it supplies the character set.
    EXPECT_EQ(decodeTextByteValue(ds, *bv), expected);
    if (!GetParam().utf8)
        EXPECT_EQ(expected.size(), nameBytes.size()); // two Latin-1 characters per umlaut
}

// Letter case and trailing blanks or NULs do not matter, and the first value decides. In "\\ISO_IR
// 192" that first value is empty, so the text is Latin-1. Choosing the first value after empty
// ones were dropped would wrongly select UTF-8 there.
INSTANTIATE_TEST_SUITE_P(
    Sets, TagReadCharsetTest,
    ::testing::Values(CharsetCase{"ISO_IR 192", true}, CharsetCase{"iso_ir 192", true},
                      CharsetCase{"ISO_IR 192  ", true}, CharsetCase{QByteArray("ISO_IR 192\0\0", 12), true},
                      CharsetCase{std::nullopt, false}, CharsetCase{"", false}, CharsetCase{"ISO_IR 100", false},
                      CharsetCase{"ISO 2022 IR 6\\ISO 2022 IR 87", false}, CharsetCase{"\\ISO_IR 192", false},
                      CharsetCase{"ISO_IR 192\\ISO 2022 IR 100", true}));

// Stores the same bytes three times: at the top level, in an item without a character set and in
// an item with one. The reader receives just the item, so the first item falls back to Latin-1
// although the enclosing data set declares UTF-8.
TEST(TagRead, SequenceItemTextUsesTheItemsOwnCharacterSet)
{
    gdcm::DataSet ds;
    ds.Replace(textElement(0x0008, 0x0005, "CS", "ISO_IR 192"));
    ds.Replace(textElement(0x0010, 0x0010, "PN", "M\xC3\xBCller"));
    ds.Replace(sequenceElement(0x0008, 0x1115,
                               {itemOf({textElement(0x0010, 0x0010, "PN", "M\xC3\xBCller")}),
                                itemOf({textElement(0x0008, 0x0005, "CS", "ISO_IR 192"),
                                        textElement(0x0010, 0x0010, "PN", "M\xC3\xBCller")})}));
    EXPECT_EQ(readTagRawString(ds, QStringLiteral("00100010")), QString::fromUtf8("M\xC3\xBCller"));
    const gdcm::DataSet* plainItem = readSequenceItemDataSet(ds, QStringLiteral("00081115"), 1);
    const gdcm::DataSet* utf8Item = readSequenceItemDataSet(ds, QStringLiteral("00081115"), 2);
    // Both pointers are dereferenced below, so a missing item must end the test here.
    ASSERT_TRUE(plainItem && utf8Item);
    EXPECT_EQ(readTagRawString(*plainItem, QStringLiteral("00100010")), QString::fromLatin1("M\xC3\xBCller"));
    EXPECT_EQ(readTagRawString(*utf8Item, QStringLiteral("00100010")), QString::fromUtf8("M\xC3\xBCller"));
}

TEST(TagRead, DecodeTextByteValueOfZeroBytesIsEmpty)
{
    gdcm::DataSet ds;
    gdcm::ByteValue empty;
    EXPECT_TRUE(decodeTextByteValue(ds, empty).isEmpty());
    // The explicit length makes the value four bytes long although it holds nothing but NULs,
    // which separates this case from the empty value above.
    gdcm::ByteValue nuls("\0\0\0\0", 4);
    EXPECT_TRUE(decodeTextByteValue(ds, nuls).isEmpty());
    // The literal has five characters, and its terminator is the sixth byte. Blanks and NULs are
    // mixed at the end, so both must be trimmed together to leave "ab".
    gdcm::ByteValue padded(" ab \0", 6);
    EXPECT_EQ(decodeTextByteValue(ds, padded), QStringLiteral("ab"));
}

// Every data-set read waits for the process-wide mutex, so code that walks a
// shared data set directly can keep readers out while it runs.
TEST(TagRead, ReadersWaitForTheDataSetMutex)
{
    const gdcm::DataSet ds = sampleDataSet();
    QRecursiveMutex& mutex = gdcmDataSetReadMutex();
    // Exclusion works only if each call returns the same object, so the addresses are compared.
    EXPECT_EQ(&mutex, &gdcmDataSetReadMutex());

    // From here to the last unlock the checks are EXPECT, not ASSERT. An early return would leave
    // the process-wide mutex locked and destroy ds while the worker still refers to it.
    mutex.lock();
    mutex.lock(); // recursive: the readers lock again inside
    // The reader locks the mutex on this thread while it is already held twice. With a mutex that
    // is not recursive this call would deadlock.
    EXPECT_EQ(readTagRawString(ds, QStringLiteral("00080060")), QStringLiteral("CT"));
    QFuture<QString> reader = QtConcurrent::run([&ds] { return readTagRawString(ds, QStringLiteral("00080060")); });
    // Gives the pool thread time to start and reach the lock before its state is checked.
    QThread::msleep(100);
    EXPECT_FALSE(reader.isFinished());
    // Lowers the lock depth from two to one, so this thread still owns the mutex and the reader
    // must go on waiting.
    mutex.unlock();
    QThread::msleep(20);
    EXPECT_FALSE(reader.isFinished());
    mutex.unlock();
    // Blocks until the worker has finished, so there is no need for another sleep after the final
    // unlock.
    EXPECT_EQ(reader.result(), QStringLiteral("CT"));

    // Many threads reading sequence items of one data set at once.
    QList<QFuture<int>> readers;
    for (int t = 0; t < 8; ++t)
        readers.append(QtConcurrent::run([&ds] {
            int found = 0;
            for (int i = 0; i < 500; ++i) {
                // The item number alternates between 1 and 2, so the threads keep looking up both
                // items at the same time.
                const gdcm::DataSet* item = readSequenceItemDataSet(ds, QStringLiteral("00540016"), 1 + i % 2);
                // Adds 1 when the item exists and its time is not blank. The pointer is tested
                // first, so a failed lookup lowers the count instead of crashing.
                found += item && !readTagRawString(*item, QStringLiteral("00181072")).isEmpty();
            }
            return found;
        }));
    // Waiting on each result also keeps ds alive until all the tasks that captured it by reference
    // are done.
    for (auto& f : readers)
        EXPECT_EQ(f.result(), 500);
}

// ---------------------------------------------------------------------------
// Files written by the factory, read back through GDCM

std::unique_ptr<gdcm::Reader> readFile(const QString& path)
{
    // The reader owns the file and its data set, so callers must keep it for as long as they use a
    // reference to that data set. A failed read gives a null pointer.
    auto reader = std::make_unique<gdcm::Reader>();
    reader->SetFileName(QFile::encodeName(path).constData());
    if (!reader->Read())
        return nullptr;
    return reader;
}

struct FileCase {
    // Becomes part of the test's name through the lambda below, so it may hold only letters,
    // digits and underscores and must be unique in the list.
    const char* name;
    const char* transferSyntax;
};

class TagReadFileTest : public ::testing::TestWithParam<FileCase> {
protected:
    // Belongs to the fixture, so each transfer syntax writes into its own directory, which is
    // removed after the test.
    QTemporaryDir dir;
};

// The expected values do not depend on the transfer syntax, so a byte order left uncorrected shows
// up as a wrong number. Rows and columns differ, 24 and 20, so swapping them would be noticed.
TEST_P(TagReadFileTest, ReadsAttributesInEveryByteOrder)
{
    velmora::test::DicomImageOptions o = velmora::test::ctOptions();
    o.rows = 24;
    o.columns = 20;
    o.specificCharacterSet = QStringLiteral("ISO_IR 192");
    // The literal is split before the final "e" because e is a hex digit and would otherwise be
    // read as part of the escape \x9F.
    o.patientName = QString::fromUtf8("\xC3\x96zt\xC3\xBCrk^Ay\xC5\x9F" "e");
    o.transferSyntaxUid = QString::fromLatin1(GetParam().transferSyntax);
    o.pet = velmora::test::PetAttributes{};
    // 256 would read as 1 with its bytes swapped. 0xFFF0 is 65520, which would be -16 if taken as
    // signed.
    o.extraElements.push_back(usElement(0x0018, 0x1310, {256, 0xFFF0, 16, 0})); // multi-valued US
    o.extraElements.push_back(fdElement(0x0018, 0x9089, {0.0, 1.0, -0.5}));
    const auto file = velmora::test::writeDicomImage(dir.path(), QStringLiteral("f.dcm"), o);
    const auto reader = readFile(file.path);
    ASSERT_TRUE(reader);
    // A reference into the file owned by reader, which therefore has to stay in scope to the end
    // of the test.
    const gdcm::DataSet& ds = reader->GetFile().GetDataSet();

    EXPECT_EQ(readTagNumberValue(ds, QStringLiteral("00280010"), 0), 24.0);
    EXPECT_EQ(readTagNumberValue(ds, QStringLiteral("00280011"), 0), 20.0);
    EXPECT_EQ(readTagNumberValue(ds, QStringLiteral("00280100"), 0), 16.0);
    EXPECT_EQ(readTagNumberValue(ds, QStringLiteral("00280103"), 0), 1.0);
    const auto lut = readTagNumberValues(ds, QStringLiteral("00181310"), 4);
    ASSERT_TRUE(lut.has_value());
    EXPECT_EQ(lut->at(1).toDouble(), 65520.0);
    const auto normal = readTagNumberValues(ds, QStringLiteral("00189089"), 3);
    ASSERT_TRUE(normal.has_value());
    EXPECT_EQ(normal->at(2).toDouble(), -0.5);
    EXPECT_EQ(readTagNumberValues(ds, QStringLiteral("00200032"), 3),
              (QList<QVariant>{QVariant(-20.0), QVariant(-30.0), QVariant(10.0)}));
    EXPECT_EQ(readTagNumberValue(ds, QStringLiteral("00281052"), 0), -1024.0);
    EXPECT_EQ(readTagRawString(ds, QStringLiteral("00100010")), o.patientName);
    EXPECT_EQ(readTagStringValue(ds, QStringLiteral("00080008"), 2), QStringLiteral("AXIAL"));
    EXPECT_EQ(readTagRawString(ds, QStringLiteral("0020000D")), file.studyInstanceUid);
    const gdcm::DataSet* radio = readFirstSequenceItemDataSet(ds, QStringLiteral("00540016"));
    ASSERT_NE(radio, nullptr);
    EXPECT_EQ(readTagNumberValue(*radio, QStringLiteral("00181075"), 0), 6586.2);
    EXPECT_EQ(readTagRawString(*radio, QStringLiteral("00181072")), QStringLiteral("090000"));
}

// Covers explicit and implicit VR, both byte orders and one compressed syntax.
INSTANTIATE_TEST_SUITE_P(
    Syntaxes, TagReadFileTest,
    ::testing::Values(FileCase{"explicit_little", velmora::test::ts::ExplicitVrLittleEndian},
                      FileCase{"implicit_little", velmora::test::ts::ImplicitVrLittleEndian},
                      FileCase{"explicit_big", velmora::test::ts::ExplicitVrBigEndian},
                      FileCase{"jpeg_ls", velmora::test::ts::JpegLsLossless}),
    [](const ::testing::TestParamInfo<FileCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Cross-check against gdcmdump

struct DumpEntry {
    QString vr;
    QString value;
};

// Top-level elements of gdcmdump's output: tag -> VR and value text.
QHash<QString, DumpEntry> parseGdcmDump(const QString& output)
{
    // The anchor at the line start skips the indented elements inside sequences. A line such as
    // "(0028,0010) US 24   # 2,1 Rows" gives the tag parts 0028 and 0010, the VR US and the value
    // 24. The value is matched lazily, so the blanks before the # are left out.
    static const QRegularExpression line(QStringLiteral("^\\(([0-9a-f]{4}),([0-9a-f]{4})\\) (\\w\\w) (.*?)\\s+# "));
    QHash<QString, DumpEntry> entries;
    for (const QString& text : output.split(QLatin1Char('\n'))) {
        const auto match = line.match(text);
        if (!match.hasMatch())
            continue;
        QString value = match.captured(4);
        // gdcmdump notes a VR that differs from the dictionary's as "(XX) " before the value.
        static const QRegularExpression vrNote(QStringLiteral("^\\([^)]*\\) "));
        // Has to come before the bracket test, because a note in front would keep the value from
        // starting with a bracket.
        value.remove(vrNote);
        // Text values are printed in brackets, so "[CT]" becomes "CT". Numbers have none and stay
        // as they are.
        if (value.startsWith(QLatin1Char('[')) && value.endsWith(QLatin1Char(']')))
            value = value.mid(1, value.size() - 2);
        // The key has the form 0020000D, which can be passed straight to the readers as a tag.
        entries.insert((match.captured(1) + match.captured(2)).toUpper(), {match.captured(3), value});
    }
    return entries;
}

// gdcmdump prints every byte outside printable ASCII as a dot.
QString asDumped(const QString& text)
{
    // The replacement works on UTF-8 bytes, not characters, so an umlaut becomes two dots and a
    // three-byte Chinese character becomes three.
    QByteArray bytes = text.toUtf8();
    for (char& c : bytes)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e)
            c = '.';
    return QString::fromLatin1(bytes);
}

QString runGdcmDump(const QString& path)
{
    QProcess process;
    process.start(QStringLiteral("gdcmdump"), {path});
    // Failing to start, running longer than 30 seconds and a non-zero exit code all give an empty
    // string, which the caller reports as a failure. If the time runs out, the QProcess destructor
    // kills the process.
    if (!process.waitForFinished(30000) || process.exitCode() != 0)
        return QString();
    return QString::fromUtf8(process.readAllStandardOutput());
}

// Uses gdcmdump as an independent reader of the same file. The added elements cover each
// fixed-width number type the readers know, with negative values for the signed ones, and the name
// uses characters outside Latin-1.
TEST(TagReadGdcmDump, EveryTopLevelValueMatchesTheDump)
{
    QTemporaryDir dir;
    velmora::test::DicomImageOptions o = velmora::test::petOptions(QStringLiteral("CNTS"));
    o.specificCharacterSet = QStringLiteral("ISO_IR 192");
    o.patientName = QString::fromUtf8("\xE5\xB1\xB1\xE7\x94\xB0^\xE5\xA4\xAA\xE9\x83\x8E");
    o.studyDescription = QString::fromUtf8("K\xC3\xB6rper");
    o.extraElements.push_back(usElement(0x0018, 0x1310, {256, 0, 16, 3}));
    o.extraElements.push_back(ssElement(0x0018, 0x9219, {-12, 5}));
    o.extraElements.push_back(flElement(0x0018, 0x9352, {1.5f, -0.25f}));
    o.extraElements.push_back(fdElement(0x0018, 0x9089, {0.0, 1.0, -0.5}));
    o.extraElements.push_back(ulElement(0x0028, 0x9001, {123456789u}));
    o.extraElements.push_back(slElement(0x0018, 0x6020, {-123456789}));
    const auto file = velmora::test::writeDicomImage(dir.path(), QStringLiteral("dump.dcm"), o);

    const QString dump = runGdcmDump(file.path);
    ASSERT_FALSE(dump.isEmpty()) << "gdcmdump failed";
    const auto entries = parseGdcmDump(dump);
    // Without this check a pattern that matched few lines would leave the loop below with little
    // to compare, and the test would pass.
    ASSERT_GT(entries.size(), 30);

    const auto reader = readFile(file.path);
    ASSERT_TRUE(reader);
    const gdcm::DataSet& ds = reader->GetFile().GetDataSet();

    // Elements with a VR in neither list, such as sequences and binary data, are passed over and
    // not counted.
    const QStringList textVrs = {"AE", "AS", "CS", "DA", "DT", "LO", "LT", "PN", "SH", "ST", "TM", "UI", "UT"};
    const QStringList numberVrs = {"DS", "IS", "US", "SS", "UL", "SL", "FL", "FD"};
    int compared = 0;
    for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
        const QString& tag = it.key();
        if (tag.startsWith(QLatin1String("0002")))
            continue; // file meta information is not part of the data set
        const DumpEntry& e = it.value();
        if (textVrs.contains(e.vr)) {
            const QString text = readTagRawString(ds, tag);
            // The reader's text has to be turned into dots to match the dump, not the reverse,
            // because the dump has already lost the original bytes.
            EXPECT_EQ(asDumped(text), e.value.trimmed()) << tag.toStdString();
            const QStringList values = readTagStringValues(ds, tag);
            // Compares only the number of values, since their text was covered by the line above.
            ASSERT_EQ(values.size(), splitDicomMultiValue(e.value).size()) << tag.toStdString();
            ++compared;
        } else if (numberVrs.contains(e.vr)) {
            const QStringList parts = splitDicomMultiValue(e.value);
            // A minimum of zero leaves the count to the next assertion but one, which compares it
            // with the dump.
            const auto numbers = readTagNumberValues(ds, tag, 0);
            ASSERT_TRUE(numbers.has_value()) << tag.toStdString();
            ASSERT_EQ(numbers->size(), parts.size()) << tag.toStdString();
            for (qsizetype i = 0; i < parts.size(); ++i) {
                const double expected = parts.at(i).toDouble();
                // The slack is relative, since the dump prints rounded decimals: for -0.25 it is
                // 2.5e-7. For an expected zero it is zero, so the value must match exactly.
                EXPECT_NEAR(numbers->at(i).toDouble(), expected, std::abs(expected) * 1e-6) << tag.toStdString();
                EXPECT_EQ(readTagNumberValue(ds, tag, int(i)), numbers->at(i).toDouble()) << tag.toStdString();
            }
            ++compared;
        }
    }
    // Counts the elements that were really compared, because entries that are skipped would
    // otherwise go unnoticed.
    EXPECT_GT(compared, 30);
    // The non-ASCII and binary values were really compared.
    EXPECT_EQ(readTagRawString(ds, QStringLiteral("00100010")), o.patientName);
    // A missing key makes value() return an empty entry, so these checks also prove that the
    // element was found in the dump and reached the loop.
    EXPECT_EQ(entries.value(QStringLiteral("00100010")).value.trimmed(), asDumped(o.patientName));
    EXPECT_EQ(entries.value(QStringLiteral("00181310")).value, QStringLiteral("256\\0\\16\\3"));
    EXPECT_EQ(entries.value(QStringLiteral("00189219")).value, QStringLiteral("-12\\5"));
    EXPECT_EQ(entries.value(QStringLiteral("00189352")).value, QStringLiteral("1.5\\-0.25"));
    EXPECT_EQ(entries.value(QStringLiteral("00289001")).value, QStringLiteral("123456789"));
    EXPECT_EQ(entries.value(QStringLiteral("00186020")).value, QStringLiteral("-123456789"));
}

} // namespace
