#include "library_fixture.h"

#include "data/dicom/cache/disk_cache.h"

#include <QStandardPaths>
#include <QUrl>

using namespace velmora::test;
using services::standalone::StandaloneDicomClearLocalDataResult;
using services::standalone::StandaloneDicomDeleteSeriesBatchResult;
using services::standalone::StandaloneDicomDeleteSeriesResult;
using services::standalone::StandaloneDicomInstanceRecord;

namespace {

// Two series of one study and one series of another.
struct Library {
    std::vector<DicomFile> first;  // study A, series 1
    std::vector<DicomFile> second; // study A, series 2
    std::vector<DicomFile> other;  // study B
};

} // namespace

class LibraryDeleteTest : public LibraryFixture {
protected:
    Library library;

    void SetUp() override
    {
        LibraryFixture::SetUp();
        if (HasFatalFailure())
            return;
        const QString study = generateUid();
        library.first = writeDicomSeries(source(QStringLiteral("a1")), withStudy(study, 1), 3);
        library.second = writeDicomSeries(source(QStringLiteral("a2")), withStudy(study, 2), 2);
        library.other = writeCtSeries(source(QStringLiteral("b")), 2);
        const auto result = importNow({source()});
        ASSERT_EQ(result.importedFileCount, 7);
    }

    static DicomImageOptions withStudy(const QString& study, int seriesNumber)
    {
        DicomImageOptions o = ctOptions();
        o.studyInstanceUid = study;
        o.seriesInstanceUid = generateUid();
        o.seriesNumber = seriesNumber;
        return o;
    }

    QString seriesFolder(const DicomFile& f) const { return QFileInfo(managedPathOf(f)).absolutePath(); }
    QString studyFolder(const DicomFile& f) const { return QFileInfo(seriesFolder(f)).absolutePath(); }
};

TEST_F(LibraryDeleteTest, DeletingASeriesRemovesItsFilesRowsAndEmptiedFolder)
{
    const StandaloneDicomDeleteSeriesResult result =
        finish(Import::instance().deleteSeries(library.second[0].seriesInstanceUid));
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.seriesInstanceUid, library.second[0].seriesInstanceUid);
    EXPECT_EQ(result.removedFileCount, 2);
    EXPECT_EQ(result.failedFileCount, 0);
    EXPECT_FALSE(QFileInfo::exists(seriesFolder(library.second[0])));
    EXPECT_TRUE(QFileInfo::exists(studyFolder(library.second[0]))); // the study keeps its other series
    for (const DicomFile& f : library.first)
        EXPECT_TRUE(QFileInfo::exists(managedPathOf(f)));
    EXPECT_EQ(findSeries(result.studyDisplaySetGroups, library.second[0].seriesInstanceUid), nullptr);
    EXPECT_EQ(seriesCount(result.studyDisplaySetGroups), 2);
    EXPECT_EQ(rowCount(QStringLiteral("standalone_instances")), 5);
    EXPECT_EQ(rowCount(QStringLiteral("standalone_frames")), 5);

    // The study's last series: the study folder goes too, the managed folder stays.
    const StandaloneDicomDeleteSeriesResult last =
        finish(Import::instance().deleteSeries(library.first[0].seriesInstanceUid));
    EXPECT_TRUE(last.success);
    EXPECT_EQ(last.removedFileCount, 3);
    EXPECT_FALSE(QFileInfo::exists(studyFolder(library.first[0])));
    EXPECT_TRUE(QFileInfo(managed()).isDir());
    EXPECT_EQ(last.studyDisplaySetGroups.size(), 1);
    EXPECT_EQ(rowCount(QStringLiteral("standalone_studies")), 1);
    // The original files the user imported are untouched.
    for (const DicomFile& f : library.first)
        EXPECT_TRUE(QFileInfo::exists(f.path));
}

TEST_F(LibraryDeleteTest, MissingFilesAndLeftoversAreCountedNotFatal)
{
    // Files removed by hand: rows go all the same.
    for (const DicomFile& f : library.first)
        ASSERT_TRUE(QFile::remove(managedPathOf(f)));
    const StandaloneDicomDeleteSeriesResult gone =
        finish(Import::instance().deleteSeries(library.first[0].seriesInstanceUid));
    EXPECT_TRUE(gone.success);
    EXPECT_EQ(gone.removedFileCount, 0);
    EXPECT_EQ(gone.failedFileCount, 3);
    EXPECT_EQ(findSeries(gone.studyDisplaySetGroups, library.first[0].seriesInstanceUid), nullptr);

    // A hidden file keeps its series folder in place, without an error.
    ASSERT_TRUE(writeBytes(seriesFolder(library.second[0]) + QStringLiteral("/.keep"), "x"));
    const StandaloneDicomDeleteSeriesResult hidden =
        finish(Import::instance().deleteSeries(library.second[0].seriesInstanceUid));
    EXPECT_TRUE(hidden.success);
    EXPECT_EQ(hidden.removedFileCount, 2);
    EXPECT_EQ(hidden.failedFileCount, 0);
    EXPECT_TRUE(QFileInfo::exists(seriesFolder(library.second[0]) + QStringLiteral("/.keep")));

    // Unknown series: nothing to do; an empty UID: the database refuses.
    const StandaloneDicomDeleteSeriesResult unknown = finish(Import::instance().deleteSeries(QStringLiteral("1.2.3.4")));
    EXPECT_TRUE(unknown.success);
    EXPECT_EQ(unknown.removedFileCount + unknown.failedFileCount, 0);
    EXPECT_EQ(seriesCount(unknown.studyDisplaySetGroups), 1);
    const StandaloneDicomDeleteSeriesResult empty = finish(Import::instance().deleteSeries(QString()));
    EXPECT_FALSE(empty.success);
    EXPECT_EQ(seriesCount(empty.studyDisplaySetGroups), 1);
}

TEST_F(LibraryDeleteTest, PathsOutsideTheManagedFolderAreNeverDeleted)
{
    // A row that names a file outside the managed folder (an older library, a hand edit).
    const QString outside = root.filePath(QStringLiteral("precious/scan.dcm"));
    ASSERT_TRUE(writeBytes(outside, "keep me"));
    const QString escaping = managed() + QLatin1Char('/') + QDir(managed()).relativeFilePath(outside);
    ASSERT_TRUE(escaping.contains(QStringLiteral("/../")));
    StandaloneDicomInstanceRecord record;
    record.studyInstanceUid = QStringLiteral("9.9");
    record.seriesInstanceUid = QStringLiteral("9.9.1");
    record.sopInstanceUid = QStringLiteral("9.9.1.1");
    for (const QString& path : {outside, escaping}) {
        record.sopInstanceUid += QStringLiteral("1");
        record.filePath = path;
        record.fileUri = QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded);
        ASSERT_TRUE(Database::instance().upsertInstance(record));
    }
    // A link inside the managed folder whose folder points outside it.
    const QString linkedFolder = managed() + QStringLiteral("/9.8");
    ASSERT_TRUE(QFile::link(root.filePath(QStringLiteral("precious")), linkedFolder));
    record.seriesInstanceUid = QStringLiteral("9.8.1");
    record.filePath = linkedFolder + QStringLiteral("/scan.dcm");
    record.fileUri = QUrl::fromLocalFile(record.filePath).toString(QUrl::FullyEncoded);
    ASSERT_TRUE(Database::instance().upsertInstance(record));

    const StandaloneDicomDeleteSeriesBatchResult result = finish(
        Import::instance().deleteSeriesBatch({QStringLiteral("9.9.1"), QStringLiteral("9.8.1")}));
    EXPECT_EQ(result.deletedSeriesInstanceUids, (QList<QString>{QStringLiteral("9.9.1"), QStringLiteral("9.8.1")}));
    EXPECT_EQ(result.removedFileCount, 0);
    EXPECT_EQ(result.failedFileCount, 2); // the two spellings of the outside path are one file
    EXPECT_EQ(bytesOf(outside), QByteArray("keep me"));
    EXPECT_TRUE(QFileInfo(root.filePath(QStringLiteral("precious"))).isDir());
}

TEST_F(LibraryDeleteTest, BatchHandlesEachSeriesOnceInRequestOrder)
{
    const QString s1 = library.first[0].seriesInstanceUid;
    const QString s2 = library.other[0].seriesInstanceUid;
    const StandaloneDicomDeleteSeriesBatchResult result =
        finish(Import::instance().deleteSeriesBatch({s2, QString(), s1, s2, QStringLiteral("1.2.3.unknown")}));
    EXPECT_EQ(result.deletedSeriesInstanceUids, (QList<QString>{s2, s1, QStringLiteral("1.2.3.unknown")}));
    EXPECT_EQ(result.removedFileCount, 5);
    EXPECT_EQ(result.failedFileCount, 0);
    EXPECT_EQ(seriesCount(result.studyDisplaySetGroups), 1);
    EXPECT_NE(findSeries(result.studyDisplaySetGroups, library.second[0].seriesInstanceUid), nullptr);
    EXPECT_EQ(filesBelow(managed()).size(), 2);
    EXPECT_FALSE(QFileInfo::exists(studyFolder(library.other[0])));
}

TEST_F(LibraryDeleteTest, ClearEmptiesTheLibraryAndItsFolders)
{
    const QString ai = Import::instance().aiSegmentationOutputDir();
    EXPECT_TRUE(ai.endsWith(QStringLiteral("/ai/totalsegmentator/outputs")));
    EXPECT_FALSE(QFileInfo::exists(ai)); // the path function creates nothing
    EXPECT_TRUE(ai.startsWith(QStandardPaths::writableLocation(QStandardPaths::CacheLocation)));
    const QString diskCache = data::dicom::cache::DiskCache::instance().cacheDirPath();
    ASSERT_TRUE(diskCache.startsWith(root.path())); // this test's own cache folder
    ASSERT_TRUE(writeBytes(diskCache + QStringLiteral("/frame.bin"), "frame"));
    ASSERT_TRUE(writeBytes(managed() + QStringLiteral("/stray/file.bin"), "stray"));
    const QString outside = source(QStringLiteral("a1/slice_001.dcm"));
    ASSERT_TRUE(QFileInfo::exists(outside));

    const StandaloneDicomClearLocalDataResult result = finish(Import::instance().clearAllLocalData());
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.removedFileCount, 7 + 1 + 1); // managed copies, the stray file, the cached frame
    EXPECT_EQ(result.failedFileCount, 0);
    EXPECT_TRUE(result.studyDisplaySetGroups.isEmpty());
    EXPECT_TRUE(QFileInfo(managed()).isDir());
    EXPECT_TRUE(filesBelow(managed()).isEmpty());
    EXPECT_TRUE(QFileInfo(ai).isDir()); // created, empty
    EXPECT_TRUE(filesBelow(diskCache).isEmpty());
    EXPECT_TRUE(QFileInfo::exists(outside));
    for (const char* table : {"standalone_studies", "standalone_series", "standalone_instances", "standalone_frames"})
        EXPECT_EQ(rowCount(QString::fromLatin1(table)), 0) << table;

    // With AI outputs present they are counted and removed as well.
    ASSERT_TRUE(writeBytes(ai + QStringLiteral("/case/liver.nii.gz"), "mask"));
    const StandaloneDicomClearLocalDataResult again = finish(Import::instance().clearAllLocalData());
    EXPECT_TRUE(again.success);
    EXPECT_EQ(again.removedFileCount, 1);
    EXPECT_TRUE(QFileInfo(ai).isDir());
    EXPECT_TRUE(filesBelow(ai).isEmpty());
}

TEST_F(LibraryDeleteTest, ClearWhoseDatabaseFailsTouchesNoFile)
{
    const QString blocked = root.filePath(QStringLiteral("blocked.sqlite"));
    QDir().mkpath(blocked);
    Database::instance().setDatabasePath(blocked);
    const QStringList before = filesBelow(managed());
    ASSERT_EQ(before.size(), 7);
    const StandaloneDicomClearLocalDataResult result = finish(Import::instance().clearAllLocalData());
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.removedFileCount, 0);
    EXPECT_EQ(result.failedFileCount, 0);
    EXPECT_EQ(filesBelow(managed()), before);
}
