// The managed copy of an imported file holds the very bytes of its source, whichever way the import
// read the file: uncompressed little-endian files are read up to their pixel data and after it,
// and copied from the file itself; others are read whole. What follows the pixel data is still
// judged, and a later import compares and replaces the copy from the whole file.

#include "library_fixture.h"

using namespace velmora::test;
using services::standalone::StandaloneDicomImportFailureKind;
using services::standalone::StandaloneDicomImportResult;

namespace {

class ImportCopyTest : public LibraryFixture {};

// 256 x 256 x 2 bytes: large enough that the pixel data lies past the first read of the file.
DicomImageOptions largeOptions(int seed = 0)
{
    DicomImageOptions options = ctOptions();
    options.rows = 256;
    options.columns = 256;
    options.patternSeed = seed;
    return options;
}

gdcm::DataElement binaryElement(uint16_t group, uint16_t element, qsizetype size, char first)
{
    QByteArray value(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        value[i] = char(first + i % 97);
    gdcm::DataElement data(gdcm::Tag(group, element));
    data.SetVR(gdcm::VR::OB);
    data.SetByteValue(value.constData(), uint32_t(value.size()));
    return data;
}

bool appendBytes(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::Append) && file.write(bytes) == bytes.size();
}

struct CopyCase {
    const char* name;
    std::function<void(DicomImageOptions&)> edit;
    QByteArray appended; // after the data set
};

void PrintTo(const CopyCase& copyCase, std::ostream* out)
{
    *out << copyCase.name;
}

class ImportCopyCaseTest : public ImportCopyTest, public ::testing::WithParamInterface<CopyCase> {};

TEST_P(ImportCopyCaseTest, ManagedCopyHoldsTheSourceBytes)
{
    DicomImageOptions options = largeOptions();
    if (GetParam().edit)
        GetParam().edit(options);
    const DicomFile file = writeDicomImage(source(), QStringLiteral("image.dcm"), options);
    if (!GetParam().appended.isEmpty())
        ASSERT_TRUE(appendBytes(file.path, GetParam().appended));

    const StandaloneDicomImportResult result = importNow({file.path});
    ASSERT_EQ(result.importedFileCount, 1) << (result.failures.isEmpty() ? std::string()
                                                                         : result.failures.first().reason.toStdString());
    const QByteArray stored = bytesOf(managedPathOf(file));
    ASSERT_EQ(stored.size(), QFileInfo(file.path).size());
    EXPECT_TRUE(stored == bytesOf(file.path)) << "the managed copy differs from its source";
    EXPECT_EQ(instanceColumn(file.sopInstanceUid, QStringLiteral("transfer_syntax_uid")), file.transferSyntaxUid);
    EXPECT_EQ(filesBelow(managed()).size(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Files, ImportCopyCaseTest,
    ::testing::Values(
        CopyCase{"ExplicitLittleEndian", {}, {}},
        CopyCase{"ImplicitLittleEndian",
                 [](DicomImageOptions& o) { o.transferSyntaxUid = QString::fromLatin1(ts::ImplicitVrLittleEndian); },
                 {}},
        CopyCase{"ElementsAfterThePixelData",
                 [](DicomImageOptions& o) {
                     o.extraElements.push_back(textElement(0x7FE1, 0x0010, "LO", QByteArray("VELMORA TEST")));
                     o.extraElements.push_back(binaryElement(0x7FE1, 0x1001, 3000, 'a'));
                 },
                 {}},
        CopyCase{"ZeroPaddingAfterTheDataSet", {}, QByteArray(5000, '\0')},
        CopyCase{"HeaderLongerThanTheFirstRead",
                 [](DicomImageOptions& o) {
                     o.extraElements.push_back(textElement(0x0009, 0x0010, "LO", QByteArray("VELMORA TEST")));
                     o.extraElements.push_back(binaryElement(0x0009, 0x1001, 40000, 'A'));
                 },
                 {}},
        CopyCase{"BigEndian",
                 [](DicomImageOptions& o) { o.transferSyntaxUid = QString::fromLatin1(ts::ExplicitVrBigEndian); }, {}},
        CopyCase{"JpegLossless",
                 [](DicomImageOptions& o) { o.transferSyntaxUid = QString::fromLatin1(ts::JpegLossless); }, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// What follows the pixel data is judged as before, and pixel data cut short is seen, though the
// pixel data itself is not read.
TEST_F(ImportCopyTest, DamageAroundUnreadPixelDataIsRefused)
{
    const DicomFile trailing = writeDicomImage(source(), QStringLiteral("trailing.dcm"), largeOptions(1));
    ASSERT_TRUE(appendBytes(trailing.path, QByteArray("\x01\x02\x03garbage", 10)));
    DicomImageOptions cutOptions = largeOptions(2);
    const DicomFile cut = writeDicomImage(source(), QStringLiteral("cut.dcm"), cutOptions);
    QByteArray cutBytes = bytesOf(cut.path);
    cutBytes.chop(1000);
    ASSERT_TRUE(writeBytes(cut.path, cutBytes));

    const StandaloneDicomImportResult result = importNow({trailing.path, cut.path});
    EXPECT_EQ(result.importedFileCount, 0);
    ASSERT_EQ(result.failures.size(), 2);
    for (const auto& failure : result.failures)
        EXPECT_EQ(failure.kind, StandaloneDicomImportFailureKind::NotDicom) << failure.path.toStdString();
    EXPECT_TRUE(filesBelow(managed()).isEmpty());
}

// A second import of the same file leaves its copy; one of the same instance with other pixels
// replaces it with the new bytes.
TEST_F(ImportCopyTest, LaterImportComparesAndReplacesTheWholeFile)
{
    DicomImageOptions options = largeOptions();
    options.pixelValues.resize(size_t(options.rows) * size_t(options.columns));
    for (size_t i = 0; i < options.pixelValues.size(); ++i)
        options.pixelValues[i] = int32_t(i % 1000);
    const DicomFile first = writeDicomImage(source(QStringLiteral("a")), QStringLiteral("image.dcm"), options);
    ASSERT_EQ(importNow({first.path}).importedFileCount, 1);

    const StandaloneDicomImportResult again = importNow({first.path});
    EXPECT_EQ(again.importedFileCount, 1);
    EXPECT_EQ(again.unchangedFileCount, 1);
    EXPECT_EQ(again.replacedFileCount, 0);

    options.studyInstanceUid = first.studyInstanceUid;
    options.seriesInstanceUid = first.seriesInstanceUid;
    options.sopInstanceUid = first.sopInstanceUid;
    options.frameOfReferenceUid = first.frameOfReferenceUid;
    // Other values in the last row only: far past the first read of the file.
    for (size_t i = options.pixelValues.size() - 100; i < options.pixelValues.size(); ++i)
        options.pixelValues[i] += 7;
    const DicomFile second = writeDicomImage(source(QStringLiteral("b")), QStringLiteral("image.dcm"), options);
    const QByteArray before = bytesOf(first.path);
    const QByteArray after = bytesOf(second.path);
    ASSERT_EQ(before.size(), after.size());
    ASSERT_NE(before, after);
    // Only the end of the pixel data differs.
    ASSERT_EQ(before.left(16 * 1024), after.left(16 * 1024));

    const StandaloneDicomImportResult replaced = importNow({second.path});
    EXPECT_EQ(replaced.importedFileCount, 1);
    EXPECT_EQ(replaced.replacedFileCount, 1);
    EXPECT_TRUE(bytesOf(managedPathOf(second)) == after) << "the managed copy still holds the old pixels";
    EXPECT_EQ(filesBelow(managed()).size(), 1);
}

} // namespace
