/*
 * Checks the rows of the DICOM tag tree against independent readings of the same data. Files
 * written by the support code are compared with what the dcmdump program prints or with the texts
 * pydicom reads; data sets assembled in memory from raw bytes are compared with literal values.
 * Rows come from two entry points, one for a data set and one for a whole file, and the helpers
 * here parse the dump, build elements and sequences, and look rows up by tag. The comparisons with
 * dcmdump need that program to be installed, as an empty dump fails the test.
 */
#include "app/standalone/controllers/standalone_dicom_tag_tree.h"

#include "data/dicom/wadouri/data_set_cache_manager.h"
#include "support/charset_files.h"
#include "support/dicom_factory.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gdcmItem.h>
#include <gdcmReader.h>
#include <gdcmSequenceOfItems.h>

#include <cstring>

using app::standalone::controllers::buildDicomTagsForDataSet;
using app::standalone::controllers::buildDicomTagsForFile;
using app::standalone::ui::StandaloneDicomTagItem;
namespace vt = velmora::test;

namespace {

// One top-level row as dcmdump prints it.
struct DumpRow {
    QString tag;
    QString vr;
    QString value;
    // Also -1 for a sequence whose line shows no count, which the comparing test rejects by
    // asserting at least 0.
    int items = -1; // sequences only
};

// Gives an empty list when dcmdump cannot be started or runs longer than 30 seconds, so callers
// have to assert that the list is not empty before comparing.
QList<DumpRow> dcmdumpTopLevel(const QString& path, bool withMetaGroup = false)
{
    QProcess process;
    // +L prints long values in full, where dcmdump would otherwise shorten them; -q keeps its
    // warnings quiet.
    process.start(QStringLiteral("dcmdump"), {QStringLiteral("-q"), QStringLiteral("+L"), path});
    if (!process.waitForFinished(30000))
        return {};
    const QStringList lines = QString::fromLatin1(process.readAllStandardOutput()).split(QLatin1Char('\n'));
    // Anchored at the line start, so the indented rows inside sequence items do not match and only
    // the top level remains. A line such as "(0028,0010) US 512 # 2, 1 Rows" gives 0028, 0010, US
    // and 512.
    static const QRegularExpression row(QStringLiteral(R"(^\(([0-9a-f]{4}),([0-9a-f]{4})\) (\w\w) (.*?)\s+#)"));
    // For a sequence, the lazy value above already stops before the "#" of a count such as "#=1)",
    // so the count is taken from the whole line with this second pattern.
    static const QRegularExpression itemCount(QStringLiteral(R"(#=(\d+)\))"));
    QList<DumpRow> rows;
    // Lines before the wanted header are skipped. With the meta group requested, reading starts at
    // the meta header and simply continues into the data set.
    bool inDataSet = false;
    for (const QString& line : lines) {
        if (line.startsWith(QLatin1String("# Dicom-Data-Set"))
            || (withMetaGroup && line.startsWith(QLatin1String("# Dicom-Meta-Information-Header"))))
            inDataSet = true;
        if (!inDataSet)
            continue;
        const auto match = row.match(line);
        if (!match.hasMatch())
            continue;
        if (match.captured(1) == QLatin1String("fffe"))
            continue; // item and sequence delimiters
        DumpRow dump;
        // dcmdump prints hex digits in lower case, the tree in upper case: "(7fe0,0010)" becomes
        // "(7FE0,0010)".
        dump.tag = QStringLiteral("(%1,%2)").arg(match.captured(1), match.captured(2)).toUpper();
        dump.vr = match.captured(3);
        dump.value = match.captured(4).trimmed();
        if (dump.vr == QLatin1String("SQ")) {
            const auto count = itemCount.match(line);
            dump.items = count.hasMatch() ? count.captured(1).toInt() : -1;
        }
        rows.append(dump);
    }
    return rows;
}

// Returns the reader rather than its data set, because the reader owns the file; callers keep it
// alive while they use the data set. Null when the file cannot be read.
std::shared_ptr<gdcm::Reader> readFile(const QString& path)
{
    auto reader = std::make_shared<gdcm::Reader>();
    reader->SetFileName(path.toLocal8Bit().constData());
    if (!reader->Read())
        return nullptr;
    return reader;
}

// The parameter is the transfer syntax UID the file is written with.
class DicomTagTreeFiles : public ::testing::TestWithParam<const char*> {};

// The rows of a real file agree with dcmdump: order, VR, numbers and item counts. Implicit VR
// files carry no VR of their own, so the dictionary's must be used.
TEST_P(DicomTagTreeFiles, TopLevelRowsAgreeWithDcmdump)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    vt::DicomImageOptions options = vt::petOptions();
    options.transferSyntaxUid = QString::fromLatin1(GetParam());
    const vt::DicomFile file = vt::writeDicomImage(dir.path(), QStringLiteral("pet.dcm"), options);
    const auto reader = readFile(file.path);
    ASSERT_TRUE(reader);

    const QList<StandaloneDicomTagItem> rows = buildDicomTagsForDataSet(reader->GetFile().GetDataSet(), 0);
    const QList<DumpRow> dump = dcmdumpTopLevel(file.path);
    ASSERT_FALSE(dump.isEmpty()) << "dcmdump printed nothing";
    // Fatal on a mismatch, because the loop below indexes both lists with the same i.
    ASSERT_EQ(rows.size(), dump.size());
    int sequences = 0;
    for (int i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(dump[i].tag.toStdString());
        EXPECT_EQ(rows[i].tag, dump[i].tag);
        EXPECT_EQ(rows[i].vr, dump[i].vr);
        const QString& vr = dump[i].vr;
        // Integers must agree as text and floating-point values as numbers, while sequences are
        // compared by item count. A VR outside these branches is checked by tag and VR only.
        if (vr == QLatin1String("US") || vr == QLatin1String("SS") || vr == QLatin1String("UL") ||
            vr == QLatin1String("SL")) {
            EXPECT_EQ(rows[i].value, dump[i].value);
        } else if (vr == QLatin1String("FD") || vr == QLatin1String("FL")) {
            // The two sides may print a different number of digits, so the tolerance is relative:
            // 2000 may differ by 0.002. For a dumped 0 it is 0, and the values must be equal.
            EXPECT_NEAR(rows[i].value.toDouble(), dump[i].value.toDouble(), 1e-6 * std::abs(dump[i].value.toDouble()));
        } else if (vr == QLatin1String("SQ")) {
            ++sequences;
            ASSERT_GE(dump[i].items, 0);
            EXPECT_EQ(rows[i].children.size(), dump[i].items);
            // The singular is used for exactly one item: "Sequence (1 item)", but "Sequence (0
            // items)" and "Sequence (2 items)".
            EXPECT_EQ(rows[i].value, QStringLiteral("Sequence (%1 item%2)")
                                         .arg(dump[i].items)
                                         .arg(dump[i].items == 1 ? QString() : QStringLiteral("s")));
        } else if (vr == QLatin1String("DS") || vr == QLatin1String("IS") || vr == QLatin1String("CS")) {
            // dcmdump brackets texts: [40\400]
            EXPECT_EQ(QStringLiteral("[%1]").arg(rows[i].value), dump[i].value);
        }
    }
    EXPECT_GE(sequences, 1) << "the PET file should hold its radiopharmaceutical sequence";
}

INSTANTIATE_TEST_SUITE_P(BothVrEncodings, DicomTagTreeFiles,
                         ::testing::Values(vt::ts::ExplicitVrLittleEndian, vt::ts::ImplicitVrLittleEndian));

// Builds an element straight from bytes, so a test can also store a value that does not fit its
// VR, such as four bytes in an FD. The bytes are copied, which lets callers pass temporaries.
gdcm::DataElement bytesElement(uint16_t group, uint16_t element, gdcm::VR vr, const QByteArray& bytes)
{
    gdcm::DataElement de(gdcm::Tag(group, element));
    de.SetVR(vr);
    de.SetByteValue(bytes.constData(), static_cast<uint32_t>(bytes.size()));
    return de;
}

// Appends each value as it lies in memory, in the byte order of the machine; the quint16 512
// becomes the bytes 00 02 on a little-endian one.
template <typename T>
QByteArray rawBytes(std::initializer_list<T> values)
{
    QByteArray bytes;
    for (T value : values)
        bytes.append(reinterpret_cast<const char*>(&value), sizeof(T));
    return bytes;
}

// Wraps each data set in an item of its own, in the given order; an empty list gives a sequence
// without items. Undefined lengths spare computing sizes when sequences are nested.
gdcm::DataElement sequenceElement(uint16_t group, uint16_t element, const std::vector<gdcm::DataSet>& items)
{
    // The sequence is created on the heap because the element keeps it by reference count after
    // this pointer is gone.
    gdcm::SmartPointer<gdcm::SequenceOfItems> sequence = new gdcm::SequenceOfItems;
    sequence->SetLengthToUndefined();
    for (const gdcm::DataSet& nested : items) {
        gdcm::Item item;
        item.SetVLToUndefined();
        item.SetNestedDataSet(nested);
        sequence->AddItem(item);
    }
    gdcm::DataElement de(gdcm::Tag(group, element));
    de.SetVR(gdcm::VR::SQ);
    de.SetValue(*sequence);
    // Comes after SetValue, which writes the length reported by the value into the element.
    de.SetVLToUndefined();
    return de;
}

// Searches one level only, not the children, and returns the first match. The pointer refers into
// the given list and is valid only while that list lives unchanged.
const StandaloneDicomTagItem* rowOf(const QList<StandaloneDicomTagItem>& rows, const QString& tag)
{
    for (const auto& row : rows)
        if (row.tag == tag)
            return &row;
    return nullptr;
}

// The dialog's rows of a file are what the file holds: its meta group, then its data set, each
// element as dcmdump lists it and nothing more; a (0008,3002) the file carries is shown as it is.
TEST(DicomTagTreeWholeFile, RowsAreTheFilesMetaGroupAndDataSetAsDcmdumpListsThem)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The row for (0008,3002) has to appear exactly when the file carries the element, so the file
    // is written once without it and once with it.
    for (const bool ownSourceSyntax : {false, true}) {
        SCOPED_TRACE(ownSourceSyntax ? "with its own (0008,3002)" : "without (0008,3002)");
        vt::DicomImageOptions options = vt::ctOptions();
        if (ownSourceSyntax)
            options.extraElements.push_back(vt::textElement(0x0008, 0x3002, "UI", QByteArray("1.2.840.10008.1.2.4.50")));
        const vt::DicomFile file = vt::writeDicomImage(
            dir.path(), ownSourceSyntax ? QStringLiteral("own.dcm") : QStringLiteral("plain.dcm"), options);
        // Reads through the application's own reader instead of the helper above, so an element
        // that reader added or dropped would show up as a difference from the dump.
        const auto read = data::dicom::wadouri::readDicomFileAsItIs(file.path);
        ASSERT_TRUE(read);
        const QList<StandaloneDicomTagItem> rows = buildDicomTagsForFile(*read);
        const QList<DumpRow> dump = dcmdumpTopLevel(file.path, true);
        ASSERT_FALSE(dump.isEmpty()) << "dcmdump printed nothing";
        QStringList shown;
        QStringList dumped;
        for (const StandaloneDicomTagItem& row : rows)
            shown.append(row.tag + QLatin1Char(' ') + row.vr);
        for (const DumpRow& row : dump)
            dumped.append(row.tag + QLatin1Char(' ') + row.vr);
        // Each entry joins tag and VR, as in "(0002,0010) UI", so one comparison covers missing,
        // extra and misplaced rows as well as wrong VRs.
        EXPECT_EQ(shown, dumped);
        EXPECT_TRUE(shown.first().startsWith(QStringLiteral("(0002,"))) << shown.first().toStdString();
        EXPECT_TRUE(shown.contains(QStringLiteral("(0002,0010) UI")));
        // Either VR is accepted for the pixel data; the comparison above already requires the one
        // dcmdump reports.
        EXPECT_TRUE(shown.contains(QStringLiteral("(7FE0,0010) OW")) || shown.contains(QStringLiteral("(7FE0,0010) OB")));
        const StandaloneDicomTagItem* own = rowOf(rows, QStringLiteral("(0008,3002)"));
        EXPECT_EQ(own != nullptr, ownSourceSyntax);
        if (own)
            EXPECT_EQ(own->value, QStringLiteral("1.2.840.10008.1.2.4.50"));
    }
}

struct ValueCase {
    const char* name;
    gdcm::DataElement element;
    QString expectedVr;
    QString expectedValue;
};

// Puts each element alone into a data set, so the single row must be its row. Several values are
// joined with a backslash, and numbers are written without needless digits: the floats 1.5 and
// -2.0 show as "1.5\-2".
TEST(DicomTagTreeValues, EachVrShowsItsValue)
{
    // The length is given explicitly, because without it the array would end at the NUL after "ab"
    // instead of holding 16 bytes.
    const QByteArray nulInside("ab\0cdefghijklmno", 16);
    // Some values sit at a boundary: 4000000000 does not fit a signed 32-bit integer, four bytes
    // are half of the eight an FD number needs, and 512 * 512 * 2 bytes of pixels must be reported
    // as 524288. Trailing padding, a space or a NUL, is not shown.
    const std::vector<ValueCase> cases = {
        {"US of 2 bytes", bytesElement(0x0028, 0x0010, gdcm::VR::US, rawBytes<quint16>({512})), "US", "512"},
        {"US of 4 bytes", bytesElement(0x0028, 0x0011, gdcm::VR::US, rawBytes<quint16>({256, 7})), "US", "256\\7"},
        {"FD too short for a number is text", bytesElement(0x0018, 0x9087, gdcm::VR::FD, QByteArray("abcd")), "FD",
         "abcd"},
        {"IS kept as text", bytesElement(0x0028, 0x0034, gdcm::VR::IS, QByteArray("1\\1 ")), "IS", "1\\1"},
        {"FD 0.1", bytesElement(0x0018, 0x9087, gdcm::VR::FD, rawBytes<double>({0.1})), "FD", "0.1"},
        {"FL", bytesElement(0x0018, 0x9089, gdcm::VR::FL, rawBytes<float>({1.5f, -2.0f})), "FL", "1.5\\-2"},
        {"SS", bytesElement(0x0028, 0x0106, gdcm::VR::SS, rawBytes<qint16>({-1024})), "SS", "-1024"},
        {"UL", bytesElement(0x0008, 0x0000, gdcm::VR::UL, rawBytes<quint32>({4000000000u})), "UL", "4000000000"},
        {"SL", bytesElement(0x0018, 0x6020, gdcm::VR::SL, rawBytes<qint32>({-70000})), "SL", "-70000"},
        {"DS kept as text", bytesElement(0x0028, 0x1050, gdcm::VR::DS, QByteArray("40\\400")), "DS", "40\\400"},
        {"OB with a NUL inside", bytesElement(0x0029, 0x0010, gdcm::VR::OB, nulInside), "OB",
         "Binary (16 bytes)"},
        {"UI padded with NUL", bytesElement(0x0008, 0x0018, gdcm::VR::UI, QByteArray("1.2.3\0", 6)), "UI", "1.2.3"},
        {"pixel data", bytesElement(0x7FE0, 0x0010, gdcm::VR::OW, QByteArray(512 * 512 * 2, '\1')), "OW",
         "Binary (524288 bytes)"},
        {"markup stays text", bytesElement(0x0008, 0x103E, gdcm::VR::LO, QByteArray("<b>x</b>")), "LO", "<b>x</b>"},
        {"empty value", bytesElement(0x0010, 0x0010, gdcm::VR::PN, QByteArray()), "PN", ""},
    };
    for (const ValueCase& c : cases) {
        SCOPED_TRACE(c.name);
        gdcm::DataSet dataSet;
        dataSet.Insert(c.element);
        const auto rows = buildDicomTagsForDataSet(dataSet, 0);
        ASSERT_EQ(rows.size(), 1);
        EXPECT_EQ(rows[0].vr, c.expectedVr);
        EXPECT_EQ(rows[0].value, c.expectedValue);
        EXPECT_TRUE(rows[0].children.isEmpty());
    }
}

// The even group 0008 has a dictionary keyword and the odd group 0009 is private. For the private
// element only tag and value are checked, not its keyword. The space that pads "Chest " to an even
// length is dropped, and an empty data set gives no rows.
TEST(DicomTagTreeValues, TagKeywordAndPrivateTags)
{
    gdcm::DataSet dataSet;
    dataSet.Insert(bytesElement(0x0008, 0x103E, gdcm::VR::LO, QByteArray("Chest ")));
    dataSet.Insert(bytesElement(0x0009, 0x1001, gdcm::VR::LO, QByteArray("vendor")));
    const auto rows = buildDicomTagsForDataSet(dataSet, 0);
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[0].tag, QStringLiteral("(0008,103E)"));
    EXPECT_EQ(rows[0].keyword, QStringLiteral("SeriesDescription"));
    EXPECT_EQ(rows[0].value, QStringLiteral("Chest"));
    EXPECT_EQ(rows[1].tag, QStringLiteral("(0009,1001)"));
    EXPECT_EQ(rows[1].value, QStringLiteral("vendor"));
    EXPECT_TRUE(buildDicomTagsForDataSet(gdcm::DataSet(), 0).isEmpty());
}

// Between a sequence row and its elements lies one row per item, numbered from 1 in the tag column
// and giving its number of elements as value: "Item 1" with "1 tag". An empty sequence has no
// children.
TEST(DicomTagTreeValues, SequencesNestTheirItems)
{
    gdcm::DataSet single;
    single.Insert(bytesElement(0x0008, 0x1150, gdcm::VR::UI, QByteArray("1.2.840.10008.5.1.4.1.1.2")));
    gdcm::DataSet top;
    top.Insert(sequenceElement(0x0008, 0x1140, {single}));
    top.Insert(sequenceElement(0x0008, 0x1115, {}));
    const auto rows = buildDicomTagsForDataSet(top, 0);

    // Looked up by tag, not by position: a gdcm data set keeps its elements in tag order, so
    // (0008,1115) comes first although it was inserted last.
    const StandaloneDicomTagItem* one = rowOf(rows, QStringLiteral("(0008,1140)"));
    ASSERT_TRUE(one);
    EXPECT_EQ(one->vr, QStringLiteral("SQ"));
    EXPECT_EQ(one->value, QStringLiteral("Sequence (1 item)"));
    ASSERT_EQ(one->children.size(), 1);
    EXPECT_EQ(one->children[0].tag, QStringLiteral("Item 1"));
    EXPECT_EQ(one->children[0].value, QStringLiteral("1 tag"));
    ASSERT_EQ(one->children[0].children.size(), 1);
    EXPECT_EQ(one->children[0].children[0].keyword, QStringLiteral("ReferencedSOPClassUID"));

    const StandaloneDicomTagItem* none = rowOf(rows, QStringLiteral("(0008,1115)"));
    ASSERT_TRUE(none);
    EXPECT_EQ(none->value, QStringLiteral("Sequence (0 items)"));
    EXPECT_TRUE(none->children.isEmpty());
}

TEST(DicomTagTreeValues, SeventeenNestedSequencesEndInTheMarker)
{
    gdcm::DataSet innermost;
    innermost.Insert(bytesElement(0x0008, 0x0100, gdcm::VR::SH, QByteArray("CODE")));
    gdcm::DataSet current = innermost;
    // Builds from the inside out: each pass puts everything made so far into the single item of a
    // new sequence, so 17 passes leave 17 sequences around the code value.
    for (int level = 0; level < 17; ++level) {
        gdcm::DataSet outer;
        outer.Insert(sequenceElement(0x0040, 0xA730, {current}));
        current = outer;
    }
    auto rows = buildDicomTagsForDataSet(current, 0);
    const StandaloneDicomTagItem* row = rows.isEmpty() ? nullptr : &rows[0];
    int sequenceLevels = 0;
    // Each step goes from a sequence row to its only item and on to that item's only element,
    // which is the next sequence. The pointer refers into rows, which therefore has to outlive the
    // walk.
    while (row && row->vr == QLatin1String("SQ")) {
        ++sequenceLevels;
        ASSERT_EQ(row->children.size(), 1);
        const StandaloneDicomTagItem& child = row->children[0];
        // The marker takes the place of the item row. It carries a keyword and a text but neither
        // tag nor VR, and the sequence above it still reports its one item.
        if (child.keyword == QLatin1String("MaxSequenceDepthReached")) {
            EXPECT_TRUE(child.tag.isEmpty());
            EXPECT_TRUE(child.vr.isEmpty());
            EXPECT_FALSE(child.value.isEmpty());
            EXPECT_EQ(row->value, QStringLiteral("Sequence (1 item)"));
            break;
        }
        ASSERT_EQ(child.children.size(), 1);
        row = &child.children[0];
    }
    EXPECT_EQ(sequenceLevels, 17);
}

} // namespace

namespace {

// Text values are text, whole and with every line: a 64 KB name, a long text of several lines;
// values of other kinds past 512 bytes are still summarised. Sequence items without a character
// set of their own are read in their data set's.
TEST(DicomTagTreeValues, TextValuesAreWholeInTheirCharacterSet)
{
    // "Name^" is 5 bytes and the filler 65531, which makes exactly 65536.
    const QByteArray longName = QByteArray("Name^") + QByteArray(65536 - 5, 'x');
    // The carriage returns and the blank line must survive, as the value is compared with these
    // bytes unchanged.
    const QByteArray lines("First line\r\nSecond line\r\n\r\nFourth line");
    gdcm::DataSet item;
    // The escape sequence ESC $ B switches to two-byte JIS characters, so ";3" and "ED" are 山 and
    // 田, and ESC ( B returns to ASCII for "^Taro". The item names no character set, so this is
    // readable only if the set of the outer data set is passed down.
    item.Insert(bytesElement(0x0010, 0x0010, gdcm::VR::PN, QByteArray("\x1b$B;3ED\x1b(B^Taro")));
    gdcm::DataSet ownItem;
    // This item declares UTF-8 and stores the same two characters as six bytes; its own character
    // set must win over the outer one.
    ownItem.Insert(bytesElement(0x0008, 0x0005, gdcm::VR::CS, QByteArray("ISO_IR 192")));
    ownItem.Insert(bytesElement(0x0010, 0x0010, gdcm::VR::PN, QByteArray("\xe5\xb1\xb1\xe7\x94\xb0")));
    gdcm::DataSet dataSet;
    // The value starts with a backslash, so its first component is empty, meaning the default
    // character set, and ISO 2022 IR 87 is the second, reached through escape sequences.
    dataSet.Insert(bytesElement(0x0008, 0x0005, gdcm::VR::CS, QByteArray("\\ISO 2022 IR 87")));
    dataSet.Insert(bytesElement(0x0010, 0x0010, gdcm::VR::PN, longName));
    dataSet.Insert(bytesElement(0x0010, 0x4000, gdcm::VR::LT, lines));
    dataSet.Insert(bytesElement(0x0008, 0x103E, gdcm::VR::LO, QByteArray("\x1b$B<40L\x1b(B 5mm")));
    dataSet.Insert(bytesElement(0x0029, 0x1010, gdcm::VR::OB, QByteArray(1000, 'a')));
    dataSet.Insert(sequenceElement(0x0008, 0x1120, {item, ownItem}));

    const auto rows = buildDicomTagsForDataSet(dataSet, 0);
    const StandaloneDicomTagItem* name = rowOf(rows, QStringLiteral("(0010,0010)"));
    ASSERT_TRUE(name);
    EXPECT_EQ(name->value, QString::fromLatin1(longName));
    const StandaloneDicomTagItem* comments = rowOf(rows, QStringLiteral("(0010,4000)"));
    ASSERT_TRUE(comments);
    EXPECT_EQ(comments->value, QString::fromLatin1(lines));
    const StandaloneDicomTagItem* description = rowOf(rows, QStringLiteral("(0008,103E)"));
    ASSERT_TRUE(description);
    EXPECT_EQ(description->value, QString::fromUtf8("軸位 5mm"));
    const StandaloneDicomTagItem* blob = rowOf(rows, QStringLiteral("(0029,1010)"));
    ASSERT_TRUE(blob);
    EXPECT_EQ(blob->value, QStringLiteral("Binary (1000 bytes)"));
    const StandaloneDicomTagItem* sequence = rowOf(rows, QStringLiteral("(0008,1120)"));
    ASSERT_TRUE(sequence);
    ASSERT_EQ(sequence->children.size(), 2);
    ASSERT_EQ(sequence->children[0].children.size(), 1);
    EXPECT_EQ(sequence->children[0].children[0].value, QString::fromUtf8("山田^Taro"));
    // The second item also lists its character set element, and in tag order (0008,0005) comes
    // before the name, which is therefore at index 1.
    ASSERT_EQ(sequence->children[1].children.size(), 2);
    EXPECT_EQ(sequence->children[1].children[1].value, QString::fromUtf8("山田"));
}

// The rows of files in every character set hold their texts as pydicom reads them.
TEST(DicomTagTreeCharsets, TextsInEveryCharacterSetAsPydicomReadsThem)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QString error;
    const QList<vt::CharsetFile> files = vt::writeCharsetFiles(dir.path(), &error);
    ASSERT_FALSE(files.isEmpty()) << error.toStdString();
    for (const vt::CharsetFile& file : files) {
        SCOPED_TRACE(file.name.toStdString());
        const auto reader = readFile(file.path);
        ASSERT_TRUE(reader);
        const auto rows = buildDicomTagsForFile(reader->GetFile());
        // Each text recorded for the file must have a top-level row; the trace gives the file's
        // name and the message the tag.
        for (const vt::CharsetText& text : file.texts) {
            // The expected tags are eight hex digits, the tree's have brackets and a comma:
            // 0008103E becomes (0008,103E).
            const QString tag = QStringLiteral("(%1,%2)").arg(text.tag.left(4), text.tag.mid(4)).toUpper();
            const StandaloneDicomTagItem* row = rowOf(rows, tag);
            ASSERT_TRUE(row) << tag.toStdString();
            EXPECT_EQ(row->value, text.expected) << tag.toStdString();
        }
    }
}

} // namespace

// Elements the dictionary gives as "US or SS" (smallest and largest pixel value, pixel padding)
// take the VR their file's Pixel Representation makes, as dcmdump reads them: SS with their
// negative values in a file of signed pixels, US in one of unsigned pixels, in implicit-VR files
// (no VR of their own) as in explicit ones.
TEST(DicomTagTreeValues, UsOrSsElementsFollowThePixelRepresentationAsDcmdumpReadsThem)
{
    struct Case {
        const char* name;
        const char* transferSyntax;
        bool pixelSigned;
    };
    const Case cases[] = {
        {"implicit, signed", vt::ts::ImplicitVrLittleEndian, true},
        {"implicit, unsigned", vt::ts::ImplicitVrLittleEndian, false},
        {"explicit, signed", vt::ts::ExplicitVrLittleEndian, true},
        {"explicit, unsigned", vt::ts::ExplicitVrLittleEndian, false},
    };
    const QStringList tags = {QStringLiteral("(0028,0106)"), QStringLiteral("(0028,0107)"), QStringLiteral("(0028,0120)")};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        vt::DicomImageOptions options = vt::ctOptions();
        options.transferSyntaxUid = QString::fromLatin1(c.transferSyntax);
        options.pixelSigned = c.pixelSigned;
        // Twelve bits hold 0 to 4095 unsigned and -2048 to 2047 signed, so the values chosen below
        // fit in both kinds of file.
        options.bitsStored = 12;
        options.rescaleIntercept = 0.0;
        const gdcm::VR vr = c.pixelSigned ? gdcm::VR::SS : gdcm::VR::US;
        // Both branches give two bytes, so only their meaning differs between signed and unsigned
        // files.
        const auto value = [&](int v) {
            return c.pixelSigned ? rawBytes<int16_t>({int16_t(v)}) : rawBytes<uint16_t>({uint16_t(v)});
        };
        // Read as unsigned, -100 would show as 65436, so the signed cases reveal a wrong VR by
        // their values too. The unsigned values are below 32768 and read the same either way, so
        // there only the VR comparison can tell.
        options.extraElements = {bytesElement(0x0028, 0x0106, vr, value(c.pixelSigned ? -100 : 100)),
                                 bytesElement(0x0028, 0x0107, vr, value(c.pixelSigned ? 2000 : 4000)),
                                 bytesElement(0x0028, 0x0120, vr, value(c.pixelSigned ? -2000 : 4095))};
        const vt::DicomFile file = vt::writeDicomImage(dir.path(), QStringLiteral("image.dcm"), options);
        const auto reader = readFile(file.path);
        ASSERT_TRUE(reader);
        const QList<StandaloneDicomTagItem> rows = buildDicomTagsForDataSet(reader->GetFile().GetDataSet(), 0);
        const QList<DumpRow> dump = dcmdumpTopLevel(file.path);
        ASSERT_FALSE(dump.isEmpty()) << "dcmdump printed nothing";
        for (const QString& tag : tags) {
            SCOPED_TRACE(tag.toStdString());
            const StandaloneDicomTagItem* row = rowOf(rows, tag);
            // Found by tag, because only the three added elements are compared here and not the
            // whole list.
            const auto dumped = std::find_if(dump.cbegin(), dump.cend(), [&](const DumpRow& d) { return d.tag == tag; });
            ASSERT_TRUE(row);
            ASSERT_NE(dumped, dump.cend());
            EXPECT_EQ(row->vr, dumped->vr);
            EXPECT_EQ(row->value, dumped->value);
            // The VR is also checked against the literal one, so the test does not rest on
            // agreement with dcmdump alone.
            EXPECT_EQ(row->vr, QString::fromLatin1(c.pixelSigned ? "SS" : "US"));
        }
    }
}
