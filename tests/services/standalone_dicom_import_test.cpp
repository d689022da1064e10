#include "support/test_paths.h"
#include "library_fixture.h"
#include "support/meta_less_files.h"
#include "support/peer_read_files.h"

#include "data/dicom/dicom_file_check.h"
#include "data/dicom/gdcm_readable_bytes.h"
#include "services/standalone/standalone_dicom_instance_read.h"
#include "services/standalone/standalone_task.h"

#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QUrl>

#include <gdcmReader.h>
#include <gdcmWriter.h>

#include <QMutex>
#include <QSemaphore>

#include <atomic>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

using namespace velmora::test;
using services::models::DisplaySet;
using services::models::StudyDisplaySetGroup;
using services::standalone::StandaloneDicomImportResult;
namespace importing = services::standalone::importing;

namespace {

QList<QString> frameIds(const QString& path, int frames)
{
    QList<QString> ids;
    for (int k = 1; k <= frames; ++k)
        ids.append(data::dicom::wadouri::buildFileImageId(path, k));
    return ids;
}

DicomImageOptions ctWithUids(const QString& study, const QString& series, const QString& sop, int instance = 1)
{
    DicomImageOptions o = ctOptions();
    o.studyInstanceUid = study;
    o.seriesInstanceUid = series;
    o.sopInstanceUid = sop;
    o.instanceNumber = instance;
    return o;
}

} // namespace

class LibraryImportTest : public LibraryFixture {};

TEST_F(LibraryImportTest, FolderTreeWithDuplicatesJunkAndMalformedFiles)
{
    const std::vector<DicomFile> ct = writeCtSeries(source(QStringLiteral("top/ct")), 3);
    const DicomFile multi = writeDicomImage(source(QStringLiteral("top/nested/deeper")), QStringLiteral("mf.dcm"),
                                            multiFrameOptions(4));
    const DicomFile hidden = writeDicomImage(source(QStringLiteral("top")), QStringLiteral(".hidden.dcm"), ctOptions());
    ASSERT_TRUE(writeBytes(source(QStringLiteral("top/notes.txt")), "not a DICOM file"));
    ASSERT_TRUE(QFile::copy((velmora::test::testDataDir() + QStringLiteral("/malformed/crash-pixelformat-94-6de83f42.dcm")),
                            source(QStringLiteral("top/nested/malformed.dcm"))));
    DicomImageOptions noPixels = ctOptions();
    noPixels.removedTags = {gdcm::Tag(0x7FE0, 0x0010)};
    writeDicomImage(source(QStringLiteral("top")), QStringLiteral("nopixels.dcm"), noPixels);

    // The folder, one of its files again, the hidden file by name, and a path that does not exist.
    const QList<QString> paths = {source(QStringLiteral("top")), ct[0].path, hidden.path, source(QStringLiteral("gone"))};
    const StandaloneDicomImportResult first = importNow(paths);
    EXPECT_EQ(first.scannedFileCount, 7); // 3 CT, multi-frame, text, malformed, no pixels
    EXPECT_EQ(first.importedFileCount, 4);
    EXPECT_EQ(first.failedFileCount, 3);
    EXPECT_EQ(first.changedSeriesInstanceUids, (QSet<QString>{ct[0].seriesInstanceUid, multi.seriesInstanceUid}));

    ASSERT_EQ(seriesCount(first.studyDisplaySetGroups), 2);
    const DisplaySet* ctSet = findSeries(first.studyDisplaySetGroups, ct[0].seriesInstanceUid);
    ASSERT_NE(ctSet, nullptr);
    QList<QString> expectedCt;
    for (const DicomFile& f : ct) {
        expectedCt += frameIds(managedPathOf(f), 1);
        EXPECT_EQ(bytesOf(managedPathOf(f)), bytesOf(f.path));
    }
    EXPECT_EQ(ctSet->imageIds, expectedCt);
    const DisplaySet* multiSet = findSeries(first.studyDisplaySetGroups, multi.seriesInstanceUid);
    ASSERT_NE(multiSet, nullptr);
    EXPECT_EQ(multiSet->imageIds, frameIds(managedPathOf(multi), 4));
    EXPECT_EQ(bytesOf(managedPathOf(multi)), bytesOf(multi.path));
    EXPECT_EQ(instanceColumn(multi.sopInstanceUid, QStringLiteral("number_of_frames")), QStringLiteral("4"));
    EXPECT_EQ(filesBelow(managed()).size(), 4);

    // The same again: nothing new, nothing changed, no extra files.
    const StandaloneDicomImportResult second = importNow(paths);
    EXPECT_EQ(second.scannedFileCount, 7);
    EXPECT_EQ(second.importedFileCount, 4);
    EXPECT_EQ(second.failedFileCount, 3);
    EXPECT_TRUE(second.changedSeriesInstanceUids.isEmpty());
    EXPECT_EQ(importing::buildSeriesFrameIndex(second.studyDisplaySetGroups),
              importing::buildSeriesFrameIndex(first.studyDisplaySetGroups));
    EXPECT_EQ(filesBelow(managed()).size(), 4);
    EXPECT_EQ(Import::instance().loadStudyDisplaySetGroups().size(), first.studyDisplaySetGroups.size());
}

TEST_F(LibraryImportTest, MalformedSamplesAreSkippedAndTheRestImported)
{
    // Each of these makes GDCM abort or spin as it stands: the import must count them and go on. A
    // file whose damage lies in some of its frames is imported, those frames kept from GDCM; so is
    // one GDCM is given as dcmtk reads it (an odd value in an item, an empty macro GDCM reads), and an
    // enhanced image without an orientation (GDCM is given a stand-in while it reads).
    const QSet<QString> withoutOrientation{QStringLiteral("crash-imagehelper-197-029ebef4.dcm"),
                                           QStringLiteral("crash-imagehelper-enhanced-ct-without-orientation.dcm")};
    const QDir samples((velmora::test::testDataDir() + QStringLiteral("/malformed")));
    const QStringList names = samples.entryList(QDir::Files, QDir::Name);
    ASSERT_GE(names.size(), 20);
    QList<QString> paths;
    QSet<QString> withBrokenFrames; // and those read as dcmtk reads them
    QSet<QString> importedSeries;
    QSet<QString> importedInstances;
    // A later sample of an instance an earlier one holds, with other bytes: not stored, naming it.
    QHash<QString, QString> laterOfInstance;
    for (const QString& name : names) {
        paths.append(samples.filePath(name));
        const QByteArray bytes = bytesOf(paths.last());
        QByteArray holder;
        const data::dicom::GdcmReadableBytes readable = data::dicom::gdcmReadableBytes(bytes, holder);
        services::standalone::DicomInstanceReadFailure failure;
        const auto record = readable.check
                                ? services::standalone::readDicomInstanceRecord(bytes, paths.last(), failure)
                                : std::nullopt;
        if (record) {
            EXPECT_TRUE(!readable.check.brokenFrames.isEmpty() || !readable.edited.isEmpty()
                        || withoutOrientation.contains(name))
                << name.toStdString();
            if (importedInstances.contains(record->sopInstanceUid)) {
                laterOfInstance.insert(paths.last(), record->sopInstanceUid);
                continue;
            }
            withBrokenFrames.insert(paths.last());
            importedSeries.insert(record->seriesInstanceUid);
            importedInstances.insert(record->sopInstanceUid);
        }
    }
    EXPECT_LE(withBrokenFrames.size(), 8);
    // GDCM asserts on a planar configuration that is not a US value.
    DicomImageOptions planar = rgbOptions();
    gdcm::DataElement planarElement(gdcm::Tag(0x0028, 0x0006));
    planarElement.SetVR(gdcm::VR::OB);
    const char planarBytes[2] = {0, 0};
    planarElement.SetByteValue(planarBytes, 2);
    planar.extraElements.push_back(planarElement);
    paths.append(writeDicomImage(source(), QStringLiteral("planar-ob.dcm"), planar).path);
    const DicomFile good = writeDicomImage(source(), QStringLiteral("good.dcm"), ctOptions());
    paths.insert(paths.size() / 2, good.path);

    const StandaloneDicomImportResult result = importNow(paths);
    EXPECT_EQ(result.scannedFileCount, names.size() + 2);
    EXPECT_EQ(result.importedFileCount, 1 + withBrokenFrames.size());
    EXPECT_EQ(result.failedFileCount, names.size() + 1 - withBrokenFrames.size());
    for (const services::standalone::StandaloneDicomImportFailure& failure : result.failures) {
        EXPECT_FALSE(withBrokenFrames.contains(failure.path)) << failure.path.toStdString();
        EXPECT_EQ(failure.kind == services::standalone::StandaloneDicomImportFailureKind::DuplicateSop,
                  laterOfInstance.contains(failure.path))
            << failure.path.toStdString();
    }
    EXPECT_TRUE(result.changedSeriesInstanceUids.contains(good.seriesInstanceUid));
    EXPECT_EQ(result.changedSeriesInstanceUids.size(), 1 + importedSeries.size());
    EXPECT_TRUE(filesBelow(managed()).contains(QDir(managed()).relativeFilePath(managedPathOf(good))));
    // (Two of the samples are one instance, its first file stored.)
    EXPECT_EQ(filesBelow(managed()).size(), 1 + importedInstances.size());
}

TEST_F(LibraryImportTest, RecordsTheAttributesWithTheirFallbacks)
{
    struct Case {
        const char* name;
        std::function<void(DicomImageOptions&)> edit;
        int frames;
        QString seriesDate;
        QString seriesTime;
    };
    const auto framesText = [](const QByteArray& text) {
        return [text](DicomImageOptions& o) { o.extraElements.push_back(textElement(0x0028, 0x0008, "IS", text)); };
    };
    const Case cases[] = {
        {"plain", [](DicomImageOptions&) {}, 1, QStringLiteral("20240102"), QStringLiteral("100000")},
        {"three frames", [](DicomImageOptions& o) { o = multiFrameOptions(3); }, 3, QStringLiteral("20240102"),
         QStringLiteral("100000")},
        {"frames 0", framesText("0"), 1, QStringLiteral("20240102"), QStringLiteral("100000")},
        {"no series date or time",
         [](DicomImageOptions& o) {
             o.seriesDate.clear();
             o.seriesTime.clear();
         },
         1, QStringLiteral("20240102"), QStringLiteral("101500")},
        {"blank series date and time",
         [](DicomImageOptions& o) {
             o.extraElements.push_back(textElement(0x0008, 0x0021, "DA", "        "));
             o.extraElements.push_back(textElement(0x0008, 0x0031, "TM", ""));
         },
         1, QStringLiteral("20240102"), QStringLiteral("101500")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DicomImageOptions o = ctOptions();
        c.edit(o);
        o.patientName = QStringLiteral("Doe^Jane");
        const DicomFile file = writeDicomImage(source(QString::fromLatin1(c.name)), QStringLiteral("x.dcm"), o);
        const StandaloneDicomImportResult result = importNow({file.path});
        ASSERT_EQ(result.importedFileCount, 1);
        EXPECT_EQ(instanceColumn(file.sopInstanceUid, QStringLiteral("number_of_frames")), QString::number(c.frames));
        const DisplaySet* set = findSeries(result.studyDisplaySetGroups, file.seriesInstanceUid);
        ASSERT_NE(set, nullptr);
        EXPECT_EQ(set->imageIds.size(), c.frames);
        EXPECT_EQ(seriesColumn(file.seriesInstanceUid, QStringLiteral("series_date")), c.seriesDate);
        EXPECT_EQ(seriesColumn(file.seriesInstanceUid, QStringLiteral("series_time")), c.seriesTime);
        const QString copy = managedPathOf(file);
        EXPECT_EQ(instanceColumn(file.sopInstanceUid, QStringLiteral("file_path")), copy);
        EXPECT_EQ(instanceColumn(file.sopInstanceUid, QStringLiteral("file_uri")),
                  QUrl::fromLocalFile(copy).toString(QUrl::FullyEncoded));
        EXPECT_EQ(instanceColumn(file.sopInstanceUid, QStringLiteral("transfer_syntax_uid")), file.transferSyntaxUid);
        EXPECT_EQ(instanceColumn(file.sopInstanceUid, QStringLiteral("instance_number")), QStringLiteral("1"));
        EXPECT_EQ(seriesColumn(file.seriesInstanceUid, QStringLiteral("modality")), QStringLiteral("CT"));
    }
}

TEST_F(LibraryImportTest, UidsBecomeNamesInsideTheManagedFolder)
{
    const QString study = generateUid();
    const QString series = generateUid();
    const DicomFile spaced = writeDicomImage(source(QStringLiteral("a")), QStringLiteral("x.dcm"),
                                             ctWithUids(study, series, QStringLiteral("1.2 3/4")));
    // UIDs that would name the managed folder's parent or itself.
    const DicomFile dots = writeDicomImage(source(QStringLiteral("b")), QStringLiteral("x.dcm"),
                                           ctWithUids(QStringLiteral(".."), QStringLiteral("."), QStringLiteral("..")));
    const StandaloneDicomImportResult result = importNow({spaced.path, dots.path});
    EXPECT_EQ(result.importedFileCount, 2);
    const QString spacedName = importing::sanitizeUidForFileName(QStringLiteral("1.2 3/4"));
    EXPECT_TRUE(spacedName.startsWith(QStringLiteral("1.2_3_4~"))) << spacedName.toStdString();
    EXPECT_TRUE(QFileInfo::exists(managed() + QStringLiteral("/%1/%2/%3.dcm").arg(study, series, spacedName)));
    EXPECT_TRUE(QFileInfo::exists(managed()
                                  + QStringLiteral("/%1/%2/%3.dcm")
                                        .arg(importing::sanitizeUidForFileName(QStringLiteral("..")),
                                             importing::sanitizeUidForFileName(QStringLiteral(".")),
                                             importing::sanitizeUidForFileName(QStringLiteral("..")))));
    EXPECT_EQ(filesBelow(managed()).size(), 2);
    EXPECT_EQ(filesBelow(root.filePath(QStringLiteral("home"))).filter(QStringLiteral(".dcm")).size(), 2);

    // Conforming UIDs keep their names, so stored libraries keep working; a changed one keeps
    // its sanitised text and gains "~" and a hash of the UID.
    const QRegularExpression hashed(QStringLiteral("^(.*)~[0-9a-f]{16}$"));
    struct Row {
        QString input;
        QString expected; // the name, or the text before "~hash" when hashed
        bool hashed;
    };
    const Row rows[] = {
        {QStringLiteral(" 1.2.840.1 "), QStringLiteral("1.2.840.1"), false},
        {QStringLiteral("1.2.840.10008.5.1.4.1.1.2"), QStringLiteral("1.2.840.10008.5.1.4.1.1.2"), false},
        {QStringLiteral("a-b_c.1"), QStringLiteral("a-b_c.1"), false},
        {QStringLiteral("..a"), QStringLiteral("_.a"), true},
        {QStringLiteral(".1.2.3"), QStringLiteral("_1.2.3"), true},
        {QStringLiteral("1.2 3/4"), QStringLiteral("1.2_3_4"), true},
        {QStringLiteral("a\\b:c*é"), QStringLiteral("a_b_c__"), true},
        {QStringLiteral(".."), QStringLiteral("__"), true},
        {QStringLiteral("."), QStringLiteral("_"), true},
        {QStringLiteral("..."), QStringLiteral("___"), true},
        {QStringLiteral("__"), QStringLiteral("__"), true},
        {QStringLiteral("._"), QStringLiteral("__"), true},
        {QStringLiteral("   "), QString(), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.input.toStdString());
        const QString name = importing::sanitizeUidForFileName(row.input);
        EXPECT_EQ(importing::sanitizeUidForFileName(row.input), name); // stable
        const QRegularExpressionMatch match = hashed.match(name);
        EXPECT_EQ(match.hasMatch(), row.hashed) << name.toStdString();
        EXPECT_EQ(row.hashed ? match.captured(1) : name, row.expected);
        EXPECT_NE(name, QStringLiteral("."));
        EXPECT_NE(name, QStringLiteral(".."));
        EXPECT_FALSE(name.startsWith(QLatin1Char('.'))) << "a hidden name: " << name.toStdString();
    }
}

// UIDs that the character replacement alone maps onto one name stay apart: each instance
// keeps its own file, byte for byte, and its own frame row.
TEST_F(LibraryImportTest, UidsThatSanitiseAlikeKeepTheirOwnFiles)
{
    const struct {
        QString first;
        QString second;
    } pairs[] = {
        {QStringLiteral("1.2.3 4"), QStringLiteral("1.2.3_4")},
        {QStringLiteral(".."), QStringLiteral("__")},
        {QStringLiteral("a/b"), QStringLiteral("a_b")},
    };
    const QString study = generateUid();
    const QString series = generateUid();
    QList<QString> paths;
    QList<DicomFile> files;
    int n = 0;
    for (const auto& pair : pairs) {
        for (const QString& sop : {pair.first, pair.second}) {
            DicomImageOptions options = ctWithUids(study, series, sop, ++n);
            options.patternSeed = n;
            files.append(writeDicomImage(source(QString::number(n)), QStringLiteral("x.dcm"), options));
            paths.append(files.last().path);
        }
    }
    const StandaloneDicomImportResult result = importNow(paths);
    EXPECT_EQ(result.scannedFileCount, files.size());
    EXPECT_EQ(result.importedFileCount, files.size());
    EXPECT_EQ(result.failedFileCount, 0);
    EXPECT_EQ(rowCount(QStringLiteral("standalone_instances")), files.size());
    EXPECT_EQ(rowCount(QStringLiteral("standalone_frames")), files.size());

    QSet<QString> stored;
    for (const DicomFile& file : files) {
        SCOPED_TRACE(file.sopInstanceUid.toStdString());
        const QString copy = instanceColumn(file.sopInstanceUid, QStringLiteral("file_path"));
        ASSERT_FALSE(copy.isEmpty());
        EXPECT_FALSE(stored.contains(copy)) << copy.toStdString();
        stored.insert(copy);
        EXPECT_EQ(bytesOf(copy), bytesOf(file.path));
        EXPECT_EQ(rowCountWhere(QStringLiteral("standalone_frames"), QStringLiteral("sop_instance_uid"),
                                file.sopInstanceUid),
                  1);
    }
    EXPECT_EQ(filesBelow(managed()).size(), files.size());
    // The conforming member of each pair keeps the plain name.
    EXPECT_TRUE(QFileInfo::exists(managed() + QStringLiteral("/%1/%2/1.2.3_4.dcm").arg(study, series)));
    EXPECT_TRUE(QFileInfo::exists(managed() + QStringLiteral("/%1/%2/a_b.dcm").arg(study, series)));
}

// Number of Frames is bounded by what the pixel data holds: a small file declaring a huge
// count fails instead of writing a frame row for every declared frame.
TEST_F(LibraryImportTest, FrameCountsBeyondThePixelDataFail)
{
    // Rewrites Number of Frames of a written file, leaving its pixel data as it is.
    const auto declareFrames = [](const QString& path, const QByteArray& frames) {
        gdcm::Reader reader;
        const QByteArray native = path.toUtf8();
        reader.SetFileName(native.constData());
        if (!reader.Read())
            return false;
        reader.GetFile().GetDataSet().Replace(textElement(0x0028, 0x0008, "IS", frames));
        gdcm::Writer writer;
        writer.SetFile(reader.GetFile());
        writer.SetFileName(native.constData());
        return writer.Write();
    };
    struct Case {
        const char* name;
        DicomImageOptions options;
        QByteArray declared; // empty: as written
        int frames;          // stored frames; 0 when the file must fail
    };
    const auto rle = [](DicomImageOptions o) {
        o.transferSyntaxUid = QString::fromLatin1(ts::Rle);
        return o;
    };
    const Case cases[] = {
        {"RLE single frame declaring 200000", rle(ctOptions()), "200000", 0},
        {"RLE three frames declaring four", rle(multiFrameOptions(3)), "4", 0},
        {"native single frame declaring 200000", ctOptions(), "200000", 0},
        {"native two frames declaring three", multiFrameOptions(2), "3", 0},
        {"native frames beyond 2^31", ctOptions(), "99999999999", 0},
        {"RLE three frames", rle(multiFrameOptions(3)), QByteArray(), 3},
        {"native three frames", multiFrameOptions(3), QByteArray(), 3},
        {"native three frames declaring two", multiFrameOptions(3), "2", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DicomFile file = writeDicomImage(source(QString::fromLatin1(c.name)), QStringLiteral("x.dcm"), c.options);
        if (!c.declared.isEmpty())
            ASSERT_TRUE(declareFrames(file.path, c.declared));
        if (c.frames == 0)
            EXPECT_LT(QFileInfo(file.path).size(), 4096);
        const QStringList before = filesBelow(managed());
        const int framesBefore = rowCount(QStringLiteral("standalone_frames"));
        const StandaloneDicomImportResult result = importNow({file.path});
        EXPECT_EQ(result.scannedFileCount, 1);
        if (c.frames == 0) {
            EXPECT_EQ(result.importedFileCount, 0);
            EXPECT_EQ(result.failedFileCount, 1);
            EXPECT_EQ(filesBelow(managed()), before);
            EXPECT_EQ(instanceColumn(file.sopInstanceUid, QStringLiteral("sop_instance_uid")),
                      QStringLiteral("<no row>"));
            EXPECT_EQ(rowCount(QStringLiteral("standalone_frames")), framesBefore);
            EXPECT_TRUE(result.changedSeriesInstanceUids.isEmpty());
        } else {
            EXPECT_EQ(result.importedFileCount, 1);
            EXPECT_EQ(instanceColumn(file.sopInstanceUid, QStringLiteral("number_of_frames")),
                      QString::number(c.frames));
            EXPECT_EQ(rowCount(QStringLiteral("standalone_frames")), framesBefore + c.frames);
        }
    }
}

TEST_F(LibraryImportTest, FilesWithoutTheirUidsFail)
{
    struct Case {
        const char* name;
        std::function<void(DicomImageOptions&)> edit;
    };
    const Case cases[] = {
        {"no study uid", [](DicomImageOptions& o) { o.removedTags = {gdcm::Tag(0x0020, 0x000D)}; }},
        {"no series uid", [](DicomImageOptions& o) { o.removedTags = {gdcm::Tag(0x0020, 0x000E)}; }},
        {"blank sop uid", [](DicomImageOptions& o) { o.extraElements.push_back(textElement(0x0008, 0x0018, "UI", "    ")); }},
    };
    QList<QString> paths;
    for (const Case& c : cases) {
        DicomImageOptions o = ctOptions();
        c.edit(o);
        paths.append(writeDicomImage(source(QString::fromLatin1(c.name)), QStringLiteral("x.dcm"), o).path);
    }
    const StandaloneDicomImportResult result = importNow(paths);
    EXPECT_EQ(result.scannedFileCount, 3);
    EXPECT_EQ(result.importedFileCount, 0);
    EXPECT_EQ(result.failedFileCount, 3);
    EXPECT_TRUE(filesBelow(managed()).isEmpty());
    EXPECT_TRUE(result.studyDisplaySetGroups.isEmpty());
}

TEST_F(LibraryImportTest, ChangedSeriesAreTheNewAndTheGrown)
{
    const std::vector<DicomFile> a = writeCtSeries(source(QStringLiteral("a")), 2);
    const std::vector<DicomFile> b = writeCtSeries(source(QStringLiteral("b")), 2);
    importNow({source(QStringLiteral("a")), source(QStringLiteral("b"))});

    // A third slice of series a, and a brand-new series c.
    DicomImageOptions third = ctWithUids(a[0].studyInstanceUid, a[0].seriesInstanceUid, generateUid(), 3);
    writeDicomImage(source(QStringLiteral("more")), QStringLiteral("a3.dcm"), third);
    const std::vector<DicomFile> c = writeCtSeries(source(QStringLiteral("more/c")), 1);
    const StandaloneDicomImportResult result =
        importNow({source(QStringLiteral("more")), source(QStringLiteral("b"))});
    EXPECT_EQ(result.importedFileCount, 4);
    EXPECT_EQ(result.changedSeriesInstanceUids, (QSet<QString>{a[0].seriesInstanceUid, c[0].seriesInstanceUid}));
    EXPECT_EQ(findSeries(result.studyDisplaySetGroups, a[0].seriesInstanceUid)->imageIds.size(), 3);
}

TEST(LibraryChangedSeries, ComparesImageIdListsBySeries)
{
    const auto group = [](std::initializer_list<std::pair<QString, QList<QString>>> sets) {
        StudyDisplaySetGroup g;
        for (const auto& [uid, ids] : sets) {
            DisplaySet d;
            d.seriesInstanceUid = uid;
            d.imageIds = ids;
            g.displaySets.append(d);
        }
        return g;
    };
    const QList<StudyDisplaySetGroup> before = {group({{"same", {"1", "2"}}, {"reordered", {"1", "2"}},
                                                       {"gone", {"1"}}, {"grown", {"1"}}, {"case", {"a"}}})};
    const QList<StudyDisplaySetGroup> after = {
        group({{"same", {"1", "2"}}, {"reordered", {"2", "1"}}, {"grown", {"1", "2"}}, {"case", {"A"}}}),
        group({{"new", {"1"}}, {"", {"1"}}}),
        // A repeated UID: the later display set is the one compared.
        group({{"same", {"1", "2"}}}),
    };
    EXPECT_EQ(importing::diffChangedSeriesInstanceUids(before, after),
              (QSet<QString>{"reordered", "grown", "case", "new"}));
    EXPECT_TRUE(importing::diffChangedSeriesInstanceUids(after, after).isEmpty());
    EXPECT_FALSE(importing::buildSeriesFrameIndex(after).contains(QString()));
}

TEST_F(LibraryImportTest, ReimportReplacesTheManagedCopyWithoutTouchingOtherFiles)
{
    DicomImageOptions o = ctOptions();
    o.studyInstanceUid = generateUid();
    o.seriesInstanceUid = generateUid();
    o.sopInstanceUid = generateUid();
    const DicomFile first = writeDicomImage(source(QStringLiteral("v1")), QStringLiteral("x.dcm"), o);
    ASSERT_EQ(importNow({first.path}).importedFileCount, 1);
    const QString copy = managedPathOf(first);

    // A link planted where the copy goes must not make the import write through it.
    const QString outside = root.filePath(QStringLiteral("outside.dcm"));
    ASSERT_TRUE(writeBytes(outside, "the user's own file"));
    ASSERT_TRUE(QFile::remove(copy));
    ASSERT_TRUE(QFile::link(outside, copy));

    o.patternSeed = 7;
    const DicomFile second = writeDicomImage(source(QStringLiteral("v2")), QStringLiteral("x.dcm"), o);
    ASSERT_NE(bytesOf(second.path), bytesOf(first.path));
    const StandaloneDicomImportResult result = importNow({second.path});
    EXPECT_EQ(result.importedFileCount, 1);
    EXPECT_TRUE(result.changedSeriesInstanceUids.isEmpty()); // same ids, same series
    EXPECT_FALSE(QFileInfo(copy).isSymLink());
    EXPECT_EQ(bytesOf(copy), bytesOf(second.path));
    EXPECT_EQ(bytesOf(outside), QByteArray("the user's own file"));
    EXPECT_EQ(bytesOf(first.path).size(), QFileInfo(first.path).size()); // sources untouched
    // No temporary file was left next to the copy.
    EXPECT_EQ(QDir(QFileInfo(copy).absolutePath()).entryList(QDir::Files | QDir::Hidden).size(), 1);

    // A study folder that links outside the managed folder is not written through.
    const QString elsewhere = root.filePath(QStringLiteral("elsewhere"));
    QDir().mkpath(elsewhere);
    const QString linkedStudy = generateUid();
    ASSERT_TRUE(QFile::link(elsewhere, managed() + QLatin1Char('/') + linkedStudy));
    const DicomFile linked = writeDicomImage(source(QStringLiteral("linked")), QStringLiteral("x.dcm"),
                                             ctWithUids(linkedStudy, generateUid(), generateUid()));
    const StandaloneDicomImportResult refused = importNow({linked.path});
    EXPECT_EQ(refused.importedFileCount, 0);
    EXPECT_EQ(refused.failedFileCount, 1);
    EXPECT_TRUE(filesBelow(elsewhere).isEmpty());
    ASSERT_TRUE(QFile::remove(managed() + QLatin1Char('/') + linkedStudy));

    // Importing the managed folder itself finds every file at its own place.
    const QByteArray before = bytesOf(copy);
    const StandaloneDicomImportResult again = importNow({managed()});
    EXPECT_EQ(again.scannedFileCount, 1);
    EXPECT_EQ(again.importedFileCount, 1);
    EXPECT_EQ(bytesOf(copy), before);
}

TEST_F(LibraryImportTest, EmptyListAndUnusableDatabase)
{
    const StandaloneDicomImportResult empty = importNow({});
    EXPECT_EQ(empty.scannedFileCount, 0);
    EXPECT_EQ(empty.importedFileCount, 0);
    EXPECT_EQ(empty.failedFileCount, 0);
    EXPECT_TRUE(empty.studyDisplaySetGroups.isEmpty());
    EXPECT_TRUE(empty.changedSeriesInstanceUids.isEmpty());

    // A folder where the database file should be: nothing can be stored, so nothing is copied
    // either (a copy without its row would be lost to the library).
    const QString blocked = root.filePath(QStringLiteral("blocked.sqlite"));
    QDir().mkpath(blocked);
    Database::instance().setDatabasePath(blocked);
    const DicomFile file = writeDicomImage(source(), QStringLiteral("x.dcm"), ctOptions());
    const StandaloneDicomImportResult result = importNow({file.path, source(QStringLiteral("nothing"))});
    EXPECT_EQ(result.scannedFileCount, 1);
    EXPECT_EQ(result.importedFileCount, 0);
    EXPECT_EQ(result.failedFileCount, 1);
    EXPECT_TRUE(result.studyDisplaySetGroups.isEmpty());
    EXPECT_TRUE(result.changedSeriesInstanceUids.isEmpty());
    ASSERT_EQ(result.failures.size(), 1);
    EXPECT_EQ(result.failures.first().kind, services::standalone::StandaloneDicomImportFailureKind::Database);
    EXPECT_FALSE(QFileInfo::exists(managedPathOf(file)));
    EXPECT_TRUE(filesBelow(managed()).isEmpty());
}

TEST(LibraryTask, RuntimeErrorsReachTheCallerUnwrapped)
{
    QFuture<int> failing = services::standalone::detail::runLibraryTask<int>(
        []() -> int { throw std::runtime_error("dialog.message.operationFailedTryAgain"); });
    ASSERT_TRUE(waitForFuture(failing));
    EXPECT_EQ(failureText(failing), QStringLiteral("dialog.message.operationFailedTryAgain"));
    QFuture<int> ok = services::standalone::detail::runLibraryTask<int>([] { return 42; });
    ASSERT_TRUE(waitForFuture(ok));
    EXPECT_EQ(ok.result(), 42);
}

// Queued tasks run one at a time, in the order asked for; a failing task passes its
// exception on unwrapped and does not stop the ones after it.
TEST(LibraryTaskQueue, TasksRunOneAtATimeInOrder)
{
    services::standalone::detail::LibraryTaskQueue queue;
    QMutex mutex;
    QStringList events;
    QSemaphore release;
    std::atomic<bool> firstRunning{false};
    const auto note = [&](const QString& event) {
        QMutexLocker locker(&mutex);
        events.append(event);
    };
    QFuture<int> first = queue.enqueue<int>([&] {
        note(QStringLiteral("first start"));
        firstRunning = true;
        release.acquire();
        note(QStringLiteral("first end"));
        return 1;
    });
    QFuture<int> failing = queue.enqueue<int>([&]() -> int {
        note(QStringLiteral("failing start"));
        throw std::runtime_error("dialog.message.operationFailedTryAgain");
    });
    QFuture<int> last = queue.enqueue<int>([&] {
        note(QStringLiteral("last start"));
        return 3;
    });
    ASSERT_TRUE(waitUntil([&] { return firstRunning.load(); }));
    // Give a wrongly parallel queue the chance to start the others while the first waits.
    velmora::test::happensWithin([&] { return last.isStarted() || failing.isStarted(); }, 200);
    EXPECT_FALSE(failing.isStarted());
    EXPECT_FALSE(last.isStarted());
    release.release();
    ASSERT_TRUE(waitForFuture(last));
    ASSERT_TRUE(waitForFuture(failing));
    EXPECT_EQ(first.result(), 1);
    EXPECT_EQ(failureText(failing), QStringLiteral("dialog.message.operationFailedTryAgain"));
    EXPECT_EQ(last.result(), 3);
    EXPECT_EQ(events, (QStringList{"first start", "first end", "failing start", "last start"}));

    // An idle queue starts the next task at once.
    QFuture<int> again = queue.enqueue<int>([] { return 4; });
    ASSERT_TRUE(waitForFuture(again));
    EXPECT_EQ(again.result(), 4);
}

// The instance rows as Python's sqlite3 reads the library file: SOP Instance UID -> file path,
// series UID, patient name and transfer syntax, tab-separated.
QHash<QString, QStringList> instanceRowsBySqlite(const QString& database)
{
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"),
                 {QStringLiteral("-c"),
                  QStringLiteral("import sqlite3, sys\n"
                                 "db = sqlite3.connect('file:' + sys.argv[1] + '?mode=ro', uri=True)\n"
                                 "for row in db.execute('SELECT sop_instance_uid, file_path, series_instance_uid, "
                                 "transfer_syntax_uid FROM standalone_instances'):\n"
                                 "    print('\\t'.join(str(v) for v in row))\n"),
                  database});
    QHash<QString, QStringList> rows;
    if (!python.waitForFinished(60000) || python.exitCode() != 0) {
        ADD_FAILURE() << python.readAllStandardError().toStdString();
        return rows;
    }
    for (const QString& line : QString::fromUtf8(python.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts)) {
        const QStringList columns = line.split(u'\t');
        rows.insert(columns.value(0), columns.mid(1));
    }
    return rows;
}

// Real-world files that once ended or spoiled an import: files and a folder whose names are not
// UTF-8 (Latin-1 from old discs, stray bytes; Qt cannot name them on Linux), an RT Dose grid without
// Number of Frames (GDCM aborted on it), and a data set that leaves its SOP class to the file meta.
// The files of any name import, read and copied by their names' bytes; the report names the one
// that is no DICOM readably; a second import finds them all stored, also when given the names
// as Qt reads them.
TEST_F(LibraryImportTest, FilesOfAnyNameImportAndFilesGdcmCannotSurviveFailWithAReason)
{
    const QString top = source(QStringLiteral("top"));
    const QByteArray nativeTop = QFile::encodeName(top);
    const DicomFile good = writeDicomImage(top, QStringLiteral("good.dcm"), ctOptions());
    // Moved under raw byte names after writing; two of them show as the same text.
    const QByteArray rawFolder = nativeTop + "/caf\xE9";
    ASSERT_EQ(::mkdir(rawFolder.constData(), 0755), 0);
    const QList<QByteArray> rawNames = {rawFolder + "/a.dcm", nativeTop + "/b\xFF\xFE.dcm", nativeTop + "/M\xFCller.dcm",
                                        nativeTop + "/c\xFF.dcm", nativeTop + "/c\xFE.dcm"};
    QList<DicomFile> rawFiles;
    for (const QByteArray& raw : rawNames) {
        rawFiles.append(writeDicomImage(top, QStringLiteral("moved%1.dcm").arg(rawFiles.size()), ctOptions()));
        ASSERT_EQ(::rename(QFile::encodeName(rawFiles.last().path).constData(), raw.constData()), 0);
    }
    const QByteArray rawNotes = nativeTop + "/notes\xE9\xFF.txt";
    {
        FILE* notes = std::fopen(rawNotes.constData(), "wb");
        ASSERT_NE(notes, nullptr);
        std::fputs("not a DICOM file", notes);
        std::fclose(notes);
    }
    // Qt cannot remove what it cannot name.
    const auto removeRaw = qScopeGuard([&] {
        for (const QByteArray& raw : rawNames)
            ::unlink(raw.constData());
        ::unlink(rawNotes.constData());
        ::rmdir(rawFolder.constData());
    });

    DicomImageOptions dose = ctOptions();
    dose.modality = QStringLiteral("RTDOSE");
    dose.sopClassUid = QStringLiteral("1.2.840.10008.5.1.4.1.1.481.2");
    dose.extraElements.push_back(textElement(0x3004, 0x000C, "DS", "0"));
    writeDicomImage(top, QStringLiteral("dose.dcm"), dose);

    // The data set's SOP Class UID cut out of the file; the meta keeps it.
    const DicomFile noClass = writeDicomImage(top, QStringLiteral("noclass.dcm"), ctOptions());
    {
        QByteArray bytes = bytesOf(noClass.path);
        const qsizetype metaEnd = 132 + 12 + qsizetype(uchar(bytes[140]) | (uchar(bytes[141]) << 8));
        const qsizetype at = bytes.indexOf(QByteArray("\x08\x00\x16\x00UI", 6), metaEnd);
        ASSERT_GT(at, 0);
        const qsizetype length = uchar(bytes[at + 6]) | (uchar(bytes[at + 7]) << 8);
        bytes.remove(at, 8 + length);
        ASSERT_TRUE(writeBytes(noClass.path, bytes));
    }

    const StandaloneDicomImportResult result = importNow({top});
    EXPECT_EQ(result.scannedFileCount, 9);
    EXPECT_EQ(result.importedFileCount, 7);
    EXPECT_EQ(result.failedFileCount, 2);
    ASSERT_EQ(result.failures.size(), 2);
    bool doseRefused = false;
    bool notesNamed = false;
    for (const auto& failure : result.failures) {
        SCOPED_TRACE(failure.path.toStdString());
        doseRefused = doseRefused || (failure.path.endsWith(QLatin1String("dose.dcm"))
                                      && failure.reason.contains(QLatin1String("Number of Frames")));
        // Readable: the bytes that are not UTF-8 as U+FFFD, the rest as it is.
        notesNamed = notesNamed
                     || (failure.path == top + QStringLiteral("/notes") + QChar(0xFFFD) + QChar(0xFFFD) + QStringLiteral(".txt")
                         && failure.kind == services::standalone::StandaloneDicomImportFailureKind::NotDicom);
    }
    EXPECT_TRUE(doseRefused);
    EXPECT_TRUE(notesNamed);
    EXPECT_NE(findSeries(result.studyDisplaySetGroups, good.seriesInstanceUid), nullptr);
    EXPECT_NE(findSeries(result.studyDisplaySetGroups, noClass.seriesInstanceUid), nullptr);
    EXPECT_EQ(bytesOf(managedPathOf(noClass)), bytesOf(noClass.path));

    // Each file under a raw name is stored under the program's own name, byte for byte.
    const QHash<QString, QStringList> rows = instanceRowsBySqlite(root.filePath(QStringLiteral("library.sqlite")));
    EXPECT_EQ(rows.size(), 7);
    for (qsizetype k = 0; k < rawFiles.size(); ++k) {
        SCOPED_TRACE(QString::fromUtf8(rawNames.at(k)).toStdString());
        const DicomFile& file = rawFiles.at(k);
        ASSERT_TRUE(rows.contains(file.sopInstanceUid));
        EXPECT_EQ(rows.value(file.sopInstanceUid).value(0), managedPathOf(file));
        EXPECT_EQ(rows.value(file.sopInstanceUid).value(1), file.seriesInstanceUid);
        QFile raw;
        const int fd = ::open(rawNames.at(k).constData(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(raw.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle));
        EXPECT_EQ(bytesOf(managedPathOf(file)), raw.readAll());
    }

    // Again: every file is found stored with the same bytes.
    const StandaloneDicomImportResult again = importNow({top});
    EXPECT_EQ(again.scannedFileCount, 9);
    EXPECT_EQ(again.importedFileCount, 7);
    EXPECT_EQ(again.unchangedFileCount, 7);
    EXPECT_EQ(again.replacedFileCount, 0);
    EXPECT_EQ(again.failedFileCount, 2);
    EXPECT_TRUE(again.changedSeriesInstanceUids.isEmpty());
    EXPECT_EQ(instanceRowsBySqlite(root.filePath(QStringLiteral("library.sqlite"))), rows);

    // Named as Qt names them (a file dialog, a dropped file's URL): the raw folder, and the name
    // two raw files read as, which takes both.
    const StandaloneDicomImportResult named =
        importNow({QString::fromUtf8(rawFolder), top + QStringLiteral("/c") + QChar(0xFFFD) + QStringLiteral(".dcm")});
    EXPECT_EQ(named.scannedFileCount, 3);
    EXPECT_EQ(named.importedFileCount, 3);
    EXPECT_EQ(named.unchangedFileCount, 3);
    EXPECT_EQ(named.failedFileCount, 0);
}

// Files stored without file meta information (alone, behind a preamble without "DICM", behind "DICM"
// without group 0002) import with the UIDs and transfer syntax their data sets hold, as pydicom reads
// them, and are copied byte for byte.
TEST_F(LibraryImportTest, FilesWithoutFileMetaInformationImport)
{
    QString error;
    const QList<MetaLessFile> files = writeMetaLessFiles(source(QStringLiteral("old")), &error);
    ASSERT_EQ(files.size(), 12) << error.toStdString();
    const StandaloneDicomImportResult result = importNow({source(QStringLiteral("old"))});
    EXPECT_EQ(result.scannedFileCount, 12);
    EXPECT_EQ(result.importedFileCount, 12);
    for (const auto& failure : result.failures)
        ADD_FAILURE() << failure.path.toStdString() << ": " << failure.reason.toStdString();
    const QHash<QString, QStringList> rows = instanceRowsBySqlite(root.filePath(QStringLiteral("library.sqlite")));
    ASSERT_EQ(rows.size(), 12);
    for (const MetaLessFile& file : files) {
        SCOPED_TRACE(file.name.toStdString());
        ASSERT_TRUE(rows.contains(file.sopInstanceUid));
        const QStringList row = rows.value(file.sopInstanceUid);
        EXPECT_EQ(row.value(1), file.seriesInstanceUid);
        EXPECT_EQ(row.value(2), file.transferSyntaxUid);
        EXPECT_EQ(bytesOf(row.value(0)), bytesOf(file.path));
    }
    const services::models::DisplaySet* series = findSeries(result.studyDisplaySetGroups, files.first().seriesInstanceUid);
    ASSERT_NE(series, nullptr);
    EXPECT_EQ(series->imageIds.size(), 12);
}

// Files GDCM aborts on, or is not given as they stand (values of odd length inside sequence items,
// file meta information without its group length, empty functional group macros, sequence lengths
// short of their items, sequences stored as UN of undefined length in big endian, enhanced images
// without an orientation), among good ones: the import neither stops nor loses a file. Each is
// stored with its own UIDs and frames and copied byte for byte; the files whose odd value cannot be
// made even (a pad past a 16-bit length, a deflated data set) or whose sequence length runs past its
// items are refused alone, saying why, and the rest of the folder is stored. A second import of the
// folder stores nothing anew.
TEST_F(LibraryImportTest, FilesGdcmCannotTakeAsTheyStandImportAmongGoodOnes)
{
    QString error;
    const QList<PeerReadFile> files = writePeerReadFiles(source(QStringLiteral("mixed")), &error);
    ASSERT_FALSE(files.isEmpty()) << error.toStdString();
    const std::vector<DicomFile> good = writeDicomSeries(source(QStringLiteral("mixed/good")), ctOptions(), 3);
    const StandaloneDicomImportResult result = importNow({source(QStringLiteral("mixed"))});
    // An odd value that cannot be made even, and a sequence whose length runs past its items (dcmtk
    // refuses those too): refused alone, saying why.
    const auto refusedWhy = [](const PeerReadFile& file) -> QString {
        if (file.kind == QLatin1String("oddrefused"))
            return QStringLiteral("odd length");
        if (file.kind == QLatin1String("seqlength") && file.shortBy < 0)
            return QStringLiteral("past its last item");
        return {};
    };
    QHash<QString, QString> refusedFiles;
    for (const PeerReadFile& file : files)
        if (!refusedWhy(file).isEmpty())
            refusedFiles.insert(QFileInfo(file.path).fileName(), refusedWhy(file));
    const int refused = int(refusedFiles.size());
    ASSERT_EQ(refused, 8);
    EXPECT_EQ(result.scannedFileCount, files.size() + 3);
    EXPECT_EQ(result.importedFileCount, files.size() + 3 - refused);
    ASSERT_EQ(result.failures.size(), refused);
    for (const auto& failure : result.failures) {
        const QString name = QFileInfo(failure.path).fileName();
        ASSERT_TRUE(refusedFiles.contains(name)) << name.toStdString();
        EXPECT_TRUE(failure.reason.contains(refusedFiles.value(name))) << failure.reason.toStdString();
    }
    const QHash<QString, QStringList> rows = instanceRowsBySqlite(root.filePath(QStringLiteral("library.sqlite")));
    EXPECT_EQ(rows.size(), files.size() + 3 - refused);
    for (const PeerReadFile& file : files) {
        SCOPED_TRACE(file.name.toStdString());
        if (!refusedWhy(file).isEmpty()) {
            // (The deflated one is a copy of another file's data set, stored from that file.)
            EXPECT_NE(bytesOf(rows.value(file.sopInstanceUid).value(0)), bytesOf(file.path));
            continue;
        }
        ASSERT_TRUE(rows.contains(file.sopInstanceUid));
        EXPECT_EQ(bytesOf(rows.value(file.sopInstanceUid).value(0)), bytesOf(file.path));
        EXPECT_EQ(instanceColumn(file.sopInstanceUid, QStringLiteral("number_of_frames")),
                  QString::number(file.frames.size()));
    }
    for (const DicomFile& file : good)
        EXPECT_TRUE(rows.contains(file.sopInstanceUid));

    const StandaloneDicomImportResult again = importNow({source(QStringLiteral("mixed"))});
    EXPECT_EQ(again.importedFileCount, result.importedFileCount);
    EXPECT_EQ(again.unchangedFileCount, again.importedFileCount);
    EXPECT_EQ(again.failedFileCount, refused);
    EXPECT_TRUE(again.changedSeriesInstanceUids.isEmpty());
}

// Palette tables GDCM aborts on (segmented, 8-bit entries in 16-bit words) are kept
// from it while it reads: such files import like any other, copied byte for byte.
TEST_F(LibraryImportTest, PaletteImagesOfEveryTableFormImport)
{
    enum class Table { Plain, EightBitWords, Segmented };
    QList<DicomFile> files;
    for (Table kind : {Table::Plain, Table::EightBitWords, Table::Segmented}) {
        DicomImageOptions o = eightBitOptions();
        o.rescaleIntercept.reset();
        o.rescaleSlope.reset();
        o.editDataSet = [kind](gdcm::DataSet& ds) {
            ds.Replace(textElement(0x0028, 0x0004, "CS", "PALETTE COLOR"));
            for (uint16_t k = 0; k < 3; ++k) {
                ds.Replace(usElement(0x0028, uint16_t(0x1101 + k), {256, 0, uint16_t(kind == Table::Segmented ? 16 : 8)}));
                QByteArray table;
                if (kind == Table::Segmented) {
                    for (int v : {0, 1, 0, 1, 255, 65535})
                        table.append(char(v & 0xFF)).append(char(v >> 8));
                    ds.Replace(textElement(0x0028, uint16_t(0x1221 + k), "OW", table));
                } else {
                    for (int e = 0; e < 256; ++e) {
                        table.append(char(e));
                        if (kind == Table::EightBitWords)
                            table.append('\0');
                    }
                    ds.Replace(textElement(0x0028, uint16_t(0x1201 + k), "OW", table));
                }
            }
        };
        files.append(writeDicomImage(source(QStringLiteral("palette%1").arg(int(kind))), QStringLiteral("p.dcm"), o));
    }
    QList<QString> paths;
    for (const DicomFile& f : files)
        paths.append(f.path);
    const StandaloneDicomImportResult result = importNow(paths);
    EXPECT_EQ(result.importedFileCount, 3);
    EXPECT_EQ(result.failedFileCount, 0);
    for (const DicomFile& f : files) {
        SCOPED_TRACE(f.path.toStdString());
        EXPECT_NE(findSeries(result.studyDisplaySetGroups, f.seriesInstanceUid), nullptr);
        EXPECT_EQ(bytesOf(managedPathOf(f)), bytesOf(f.path));
    }
}

// 8-bit RLE images with fewer bits stored, with and without High Bit (GDCM aborted on the latter as it
// worked out the lossy flag from the first frame): they import like any other, copied byte for byte.
TEST_F(LibraryImportTest, EightBitRleWithFewerBitsStoredImports)
{
    const QString folder = source(QStringLiteral("rle8"));
    ASSERT_TRUE(QDir().mkpath(folder));
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"),
                 {QStringLiteral("-c"),
                  QStringLiteral("import sys, numpy as np, pydicom\n"
                                 "from pydicom.dataset import Dataset, FileMetaDataset\n"
                                 "from pydicom.uid import RLELossless, ExplicitVRLittleEndian, generate_uid\n"
                                 "for stored in (1, 7):\n"
                                 "    for high in (True, False):\n"
                                 "        ds = Dataset()\n"
                                 "        ds.file_meta = FileMetaDataset()\n"
                                 "        ds.file_meta.MediaStorageSOPClassUID = '1.2.840.10008.5.1.4.1.1.7'\n"
                                 "        ds.file_meta.MediaStorageSOPInstanceUID = generate_uid()\n"
                                 "        ds.file_meta.TransferSyntaxUID = ExplicitVRLittleEndian\n"
                                 "        ds.SOPClassUID = ds.file_meta.MediaStorageSOPClassUID\n"
                                 "        ds.SOPInstanceUID = ds.file_meta.MediaStorageSOPInstanceUID\n"
                                 "        ds.StudyInstanceUID = generate_uid(); ds.SeriesInstanceUID = generate_uid()\n"
                                 "        ds.PatientID = 'RLE8'; ds.Modality = 'OT'\n"
                                 "        ds.Rows = 12; ds.Columns = 10; ds.SamplesPerPixel = 1\n"
                                 "        ds.PhotometricInterpretation = 'MONOCHROME2'\n"
                                 "        ds.BitsAllocated = 8; ds.BitsStored = stored; ds.HighBit = stored - 1\n"
                                 "        ds.PixelRepresentation = 0\n"
                                 "        values = (np.arange(120).reshape(12, 10) % (1 << stored)).astype(np.uint8)\n"
                                 "        ds.PixelData = values.tobytes()\n"
                                 "        ds.is_little_endian = True; ds.is_implicit_VR = False\n"
                                 "        ds.compress(RLELossless, values)\n"
                                 "        if not high:\n"
                                 "            del ds.HighBit\n"
                                 "        ds.save_as('%s/rle_%d_%d.dcm' % (sys.argv[1], stored, high), write_like_original=False)\n"),
                  folder});
    ASSERT_TRUE(python.waitForFinished(120000) && python.exitCode() == 0) << python.readAllStandardError().toStdString();
    const QStringList names = QDir(folder).entryList({QStringLiteral("*.dcm")}, QDir::Files, QDir::Name);
    ASSERT_EQ(names.size(), 4);
    QList<QString> paths;
    for (const QString& name : names)
        paths.append(QDir(folder).filePath(name));
    const StandaloneDicomImportResult result = importNow(paths);
    EXPECT_EQ(result.importedFileCount, 4);
    EXPECT_EQ(result.failedFileCount, 0);
}

// Samples whose unused high bits hold data (High Bit above Bits Stored - 1, overlays in those
// bits, 8- and 32-bit words with fewer bits stored): read as the standard says, such files
// import like any other, copied byte for byte.
TEST_F(LibraryImportTest, FilesWithDataInTheUnusedHighBitsImport)
{
    struct Case {
        int bitsAllocated;
        int bitsStored;
        int highBit;
        bool isSigned;
        bool overlay;
    };
    const Case cases[] = {{16, 12, 15, false, false}, {16, 12, 11, true, true}, {8, 6, 7, true, false},
                          {8, 6, 5, false, true},     {32, 24, 31, true, false}, {32, 20, 19, false, true}};
    QList<DicomFile> files;
    int number = 0;
    for (const Case& c : cases) {
        DicomImageOptions o = ctOptions();
        o.rows = 4;
        o.columns = 6;
        const QByteArray words(4 * 6 * c.bitsAllocated / 8, '\xA5'); // every unused bit pattern mixed
        o.editDataSet = [c, words](gdcm::DataSet& ds) {
            ds.Replace(usElement(0x0028, 0x0100, {uint16_t(c.bitsAllocated)}));
            ds.Replace(usElement(0x0028, 0x0101, {uint16_t(c.bitsStored)}));
            ds.Replace(usElement(0x0028, 0x0102, {uint16_t(c.highBit)}));
            ds.Replace(usElement(0x0028, 0x0103, {uint16_t(c.isSigned)}));
            ds.Replace(textElement(0x7FE0, 0x0010, c.bitsAllocated == 8 ? "OB" : "OW", words));
            if (c.overlay) {
                ds.Replace(usElement(0x6000, 0x0010, {4}));
                ds.Replace(usElement(0x6000, 0x0011, {6}));
                ds.Replace(textElement(0x6000, 0x0040, "CS", "G "));
                ds.Replace(ssElement(0x6000, 0x0050, {1, 1}));
                ds.Replace(usElement(0x6000, 0x0100, {uint16_t(c.bitsAllocated)}));
                ds.Replace(usElement(0x6000, 0x0102, {uint16_t(c.bitsAllocated - 1)}));
            }
        };
        files.append(writeDicomImage(source(QStringLiteral("bits%1").arg(number++)), QStringLiteral("b.dcm"), o));
    }
    QList<QString> paths;
    for (const DicomFile& f : files)
        paths.append(f.path);
    const StandaloneDicomImportResult result = importNow(paths);
    EXPECT_EQ(result.importedFileCount, int(std::size(cases)));
    EXPECT_EQ(result.failedFileCount, 0);
    for (const DicomFile& f : files) {
        SCOPED_TRACE(f.path.toStdString());
        EXPECT_NE(findSeries(result.studyDisplaySetGroups, f.seriesInstanceUid), nullptr);
        EXPECT_EQ(bytesOf(managedPathOf(f)), bytesOf(f.path));
    }
}
