#include "library_fixture.h"

#include "data/dicom/cache/disk_cache.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QSet>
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

services::standalone::StandaloneSegmentationRecord segmentationRow(const QString& id, const DicomFile& series,
                                                                   const QString& labelmapPath)
{
    services::standalone::StandaloneSegmentationRecord record;
    record.segmentationId = id;
    record.studyInstanceUid = series.studyInstanceUid;
    record.seriesInstanceUid = series.seriesInstanceUid;
    record.label = id;
    record.segmentListJson = QStringLiteral("[]");
    record.labelmapPath = labelmapPath;
    record.createdAt = QDateTime::currentDateTimeUtc();
    record.updatedAt = record.createdAt;
    return record;
}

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
    // Files that are gone leave the journal at once, not at the next library open.
    EXPECT_EQ(rowCount(QStringLiteral("standalone_pending_files")), 0);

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
    EXPECT_EQ(rowCount(QStringLiteral("standalone_pending_files")), 0);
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

// The clear removes the files the library made (the ones its rows name, its unfinished label-map
// saves) and empties its caches; a file in its folders it knows nothing of stays as it is.
// Every file of the library's layout in its folders goes, whether a row names it or not: copies
// and label maps no row names (an earlier version's, a failed row update's) and unfinished writes.
// Files of other names or places and links stay untouched, are counted and named; no link is
// followed out of the folders.
TEST_F(LibraryDeleteTest, ClearRemovesEveryFileOfTheLibrarysLayoutAndNamesTheOthers)
{
    const QString ai = Import::instance().aiSegmentationOutputDir();
    EXPECT_TRUE(ai.endsWith(QStringLiteral("/ai/totalsegmentator/outputs")));
    EXPECT_FALSE(QFileInfo::exists(ai)); // the path function creates nothing
    EXPECT_TRUE(ai.startsWith(QStandardPaths::writableLocation(QStandardPaths::CacheLocation)));
    const QString diskCache = data::dicom::cache::DiskCache::instance().cacheDirPath();
    ASSERT_TRUE(diskCache.startsWith(root.path())); // this test's own cache folder
    ASSERT_TRUE(writeBytes(diskCache + QStringLiteral("/frame.bin"), "frame"));
    const QString segmentations = Import::instance().segmentationLabelmapDir();
    const QString labelmap = segmentations + QStringLiteral("/SEG_saved.nii.gz");
    ASSERT_TRUE(writeBytes(labelmap, "labels"));
    ASSERT_TRUE(Database::instance().upsertSegmentation(segmentationRow(QStringLiteral("SEG_saved"), library.first[0], labelmap)));
    const QString series = seriesFolder(library.other[0]);
    // Of the layout, named by no row.
    const QStringList rowless{series + QStringLiteral("/extra.dcm"),
                              series + QStringLiteral("/1.2.3.dcm.4242-7.part"),
                              managed() + QStringLiteral("/1.2.9/1.2.9.1/1.2.9.1.1.dcm"),
                              managed() + QStringLiteral("/1.2.9/1.2_9~0123456789abcdef/x~fedcba9876543210.dcm"),
                              segmentations + QStringLiteral("/SEG_saved.nii.tmp.nii.gz"),
                              segmentations + QStringLiteral("/SEG_earlier.nii.gz"),
                              segmentations + QStringLiteral("/SEGID_0123.nii.gz")};
    for (const QString& path : rowless)
        ASSERT_TRUE(writeBytes(path, "the library's: " + path.toUtf8()));
    // Not of the layout: other names, other depths, hidden files and folders (the library never
    // gives a name starting with "."), also when the rest of the name is one of its own.
    const QStringList foreign{managed() + QStringLiteral("/stray/file.bin"), managed() + QStringLiteral("/readme.txt"),
                              managed() + QStringLiteral("/1.2.9/loose.dcm"), series + QStringLiteral("/notes.txt"),
                              series + QStringLiteral("/sub/1.dcm"), series + QStringLiteral("/a b.dcm"),
                              series + QStringLiteral("/.hidden.dcm"), series + QStringLiteral("/._1.2.3.dcm"),
                              series + QStringLiteral("/.1.2.3.dcm.4242-7.part"),
                              managed() + QStringLiteral("/.1.2.9/1.2.9.1/1.2.9.1.1.dcm"),
                              managed() + QStringLiteral("/1.2.9/.1.2.9.2/1.2.9.2.1.dcm"),
                              segmentations + QStringLiteral("/mine.nii"), segmentations + QStringLiteral("/sub/.hidden"),
                              segmentations + QStringLiteral("/.hidden"), segmentations + QStringLiteral("/.SEG_x.nii.gz"),
                              segmentations + QStringLiteral("/.SEG_x.nii.tmp.nii.gz")};
    // Links, inside the folders, to files and a folder outside: the links stay, the targets too.
    const QString outsideFolder = root.filePath(QStringLiteral("elsewhere/series"));
    const QStringList outsideFiles{outsideFolder + QStringLiteral("/1.2.3.dcm"), root.filePath(QStringLiteral("elsewhere/x.dcm")),
                                   root.filePath(QStringLiteral("elsewhere/SEG_x.nii.gz"))};
    QHash<QString, QByteArray> kept;
    for (const QString& path : foreign + outsideFiles) {
        ASSERT_TRUE(writeBytes(path, "not the library's: " + path.toUtf8()));
        kept.insert(path, QCryptographicHash::hash(bytesOf(path), QCryptographicHash::Sha256));
    }
    const QStringList links{series + QStringLiteral("/2.2.2.dcm"), QFileInfo(series).absolutePath() + QStringLiteral("/1.2.8"),
                            segmentations + QStringLiteral("/SEG_linked.nii.gz")};
    ASSERT_TRUE(QFile::link(outsideFiles[1], links[0]));
    ASSERT_TRUE(QFile::link(outsideFolder, links[1]));
    ASSERT_TRUE(QFile::link(outsideFiles[2], links[2]));
    const QString outside = source(QStringLiteral("a1/slice_001.dcm"));
    ASSERT_TRUE(QFileInfo::exists(outside));

    const StandaloneDicomClearLocalDataResult result = finish(Import::instance().clearAllLocalData());
    EXPECT_TRUE(result.success);
    // Managed copies, the label map, the rowless files, the cached frame.
    EXPECT_EQ(result.removedFileCount, 7 + 1 + int(rowless.size()) + 1);
    EXPECT_EQ(result.failedFileCount, 0);
    EXPECT_FALSE(result.unfinished);
    EXPECT_TRUE(result.studyDisplaySetGroups.isEmpty());
    EXPECT_TRUE(QFileInfo(managed()).isDir());
    for (const DicomFile& file : library.first)
        EXPECT_FALSE(QFileInfo::exists(managedPathOf(file)));
    EXPECT_FALSE(QFileInfo::exists(seriesFolder(library.first[0]))) << "an emptied series folder stays";
    EXPECT_FALSE(QFileInfo::exists(managed() + QStringLiteral("/1.2.9/1.2.9.1"))) << "an emptied series folder stays";
    EXPECT_FALSE(QFileInfo::exists(labelmap));
    for (const QString& path : rowless)
        EXPECT_FALSE(QFileInfo::exists(path)) << "left: " << path.toStdString();
    for (const QString& path : kept.keys())
        EXPECT_EQ(QCryptographicHash::hash(bytesOf(path), QCryptographicHash::Sha256), kept.value(path))
            << "removed or changed: " << path.toStdString();
    for (const QString& link : links)
        EXPECT_TRUE(QFileInfo(link).isSymLink()) << link.toStdString();
    QStringList expectedLeft = foreign + links;
    expectedLeft.sort();
    QStringList left = result.leftFiles;
    left.sort();
    EXPECT_EQ(left.join(QLatin1Char('\n')).toStdString(), expectedLeft.join(QLatin1Char('\n')).toStdString());
    EXPECT_EQ(result.leftFileCount, expectedLeft.size());
    EXPECT_TRUE(QFileInfo(ai).isDir()); // created, empty
    EXPECT_TRUE(filesBelow(diskCache).isEmpty());
    EXPECT_TRUE(QFileInfo::exists(outside));
    for (const char* table : {"standalone_studies", "standalone_series", "standalone_instances", "standalone_frames",
                              "standalone_segmentations", "standalone_pending_files"})
        EXPECT_EQ(rowCount(QString::fromLatin1(table)), 0) << table;

    // With AI outputs present they are counted and removed as well; the other files stay again.
    // Links in the AI output and frame cache folders go with them, never what they point to.
    ASSERT_TRUE(writeBytes(ai + QStringLiteral("/case/liver.nii.gz"), "mask"));
    ASSERT_TRUE(QFile::link(outsideFolder, ai + QStringLiteral("/case/linked-folder")));
    ASSERT_TRUE(QFile::link(outsideFiles[1], ai + QStringLiteral("/linked.nii.gz")));
    ASSERT_TRUE(QDir().mkpath(diskCache));
    ASSERT_TRUE(QFile::link(outsideFolder, diskCache + QStringLiteral("/linked-folder")));
    ASSERT_TRUE(QFile::link(outsideFiles[0], diskCache + QStringLiteral("/linked.bin")));
    const StandaloneDicomClearLocalDataResult again = finish(Import::instance().clearAllLocalData());
    EXPECT_TRUE(again.success);
    EXPECT_TRUE(QDir(ai).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot));
    EXPECT_TRUE(QDir(diskCache).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot));
    EXPECT_EQ(again.removedFileCount, 3); // the mask and the two links to files
    EXPECT_EQ(again.leftFileCount, expectedLeft.size());
    EXPECT_TRUE(QFileInfo(ai).isDir());
    EXPECT_TRUE(filesBelow(ai).isEmpty());
    for (const QString& path : kept.keys())
        EXPECT_TRUE(QFileInfo::exists(path)) << path.toStdString();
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


// Deleting a series takes the label maps of its segmentations with it; files outside the
// segmentations folder are never touched, whatever a row says.
TEST_F(LibraryDeleteTest, DeletingASeriesRemovesItsSegmentationLabelMaps)
{
    const QString folder = Import::instance().segmentationLabelmapDir();
    EXPECT_TRUE(folder.startsWith(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)));
    EXPECT_TRUE(folder.endsWith(QStringLiteral("/segmentations")));
    const QString first = folder + QStringLiteral("/SEG_first.nii.gz");
    const QString second = folder + QStringLiteral("/SEG_second.nii.gz");
    const QString kept = folder + QStringLiteral("/SEG_other_series.nii.gz");
    const QString outside = source(QStringLiteral("outside.nii.gz"));
    for (const QString& path : {first, second, kept, outside})
        ASSERT_TRUE(writeBytes(path, "labels"));
    Database& db = Database::instance();
    ASSERT_TRUE(db.upsertSegmentation(segmentationRow(QStringLiteral("SEG_first"), library.second[0], first)));
    ASSERT_TRUE(db.upsertSegmentation(segmentationRow(QStringLiteral("SEG_second"), library.second[0], second)));
    ASSERT_TRUE(db.upsertSegmentation(segmentationRow(QStringLiteral("SEG_outside"), library.second[0], outside)));
    ASSERT_TRUE(db.upsertSegmentation(
        segmentationRow(QStringLiteral("SEG_unsaved"), library.second[0], folder + QStringLiteral("/SEG_unsaved.nii.gz"))));
    ASSERT_TRUE(db.upsertSegmentation(segmentationRow(QStringLiteral("SEG_other"), library.first[0], kept)));

    const StandaloneDicomDeleteSeriesResult result =
        finish(Import::instance().deleteSeries(library.second[0].seriesInstanceUid));
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.removedFileCount, 2 + 2); // two instance files, two label maps
    EXPECT_EQ(result.failedFileCount, 1);      // the row that names a file outside the folder
    EXPECT_FALSE(QFileInfo::exists(first));
    EXPECT_FALSE(QFileInfo::exists(second));
    EXPECT_TRUE(QFileInfo::exists(outside));
    EXPECT_TRUE(QFileInfo::exists(kept));
    EXPECT_EQ(rowCount(QStringLiteral("standalone_segmentations")), 1);

    // The batch delete does the same.
    const StandaloneDicomDeleteSeriesBatchResult batch =
        finish(Import::instance().deleteSeriesBatch({library.first[0].seriesInstanceUid}));
    EXPECT_EQ(batch.removedFileCount, 3 + 1);
    EXPECT_EQ(batch.failedFileCount, 0);
    EXPECT_FALSE(QFileInfo::exists(kept));
    EXPECT_EQ(rowCount(QStringLiteral("standalone_segmentations")), 0);
}

TEST(LibraryDatabaseDeletion, SeriesDeletionHandsBackTheLabelMapPaths)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    auto& db = services::standalone::StandaloneDicomDatabase::instance();
    db.setDatabasePath(root.filePath(QStringLiteral("library.sqlite")));
    DicomFile series;
    series.studyInstanceUid = QStringLiteral("1.2.3");
    series.seriesInstanceUid = QStringLiteral("1.2.3.4");
    DicomFile other = series;
    other.seriesInstanceUid = QStringLiteral("1.2.3.5");
    ASSERT_TRUE(db.upsertSegmentation(segmentationRow(QStringLiteral("a"), series, QStringLiteral("/x/a.nii.gz"))));
    ASSERT_TRUE(db.upsertSegmentation(segmentationRow(QStringLiteral("b"), series, QString())));
    ASSERT_TRUE(db.upsertSegmentation(segmentationRow(QStringLiteral("c"), series, QStringLiteral("/x/a.nii.gz"))));
    ASSERT_TRUE(db.upsertSegmentation(segmentationRow(QStringLiteral("d"), other, QStringLiteral("/x/d.nii.gz"))));
    QList<QString> files{QStringLiteral("stale")};
    QList<QString> labelmaps{QStringLiteral("stale")};
    EXPECT_FALSE(db.deleteSeries(QString(), &files, &labelmaps));
    EXPECT_TRUE(files.isEmpty());
    EXPECT_TRUE(labelmaps.isEmpty());
    ASSERT_TRUE(db.deleteSeries(series.seriesInstanceUid, &files, &labelmaps));
    EXPECT_TRUE(files.isEmpty());
    EXPECT_EQ(labelmaps, QList<QString>{QStringLiteral("/x/a.nii.gz")}); // distinct, empty paths left out
    ASSERT_EQ(db.loadAllSegmentations().size(), 1);
    EXPECT_EQ(db.loadAllSegmentations().first().segmentationId, QStringLiteral("d"));
    db.setDatabasePath(QString());
}

// The clear empties the label-map folder too, and the storage summary counts it.
TEST_F(LibraryDeleteTest, ClearAndSummaryIncludeTheLabelMapFolder)
{
    const QString folder = Import::instance().segmentationLabelmapDir();
    ASSERT_TRUE(writeBytes(folder + QStringLiteral("/SEG_a.nii.gz"), "12345"));
    ASSERT_TRUE(writeBytes(folder + QStringLiteral("/SEG_b.nii.gz"), "123"));
    ASSERT_TRUE(writeBytes(folder + QStringLiteral("/.hidden"), "x"));
    ASSERT_TRUE(Database::instance().upsertSegmentation(
        segmentationRow(QStringLiteral("SEG_a"), library.first[0], folder + QStringLiteral("/SEG_a.nii.gz"))));
    ASSERT_TRUE(Database::instance().upsertSegmentation(
        segmentationRow(QStringLiteral("SEG_b"), library.second[0], folder + QStringLiteral("/SEG_b.nii.gz"))));

    const QList<QString> folders = Import::instance().localDataFolders();
    ASSERT_EQ(folders.size(), 4);
    EXPECT_EQ(folders[0], managed());
    EXPECT_EQ(folders[1], data::dicom::cache::DiskCache::instance().cacheDirPath());
    EXPECT_EQ(folders[2], Import::instance().aiSegmentationOutputDir());
    EXPECT_EQ(folders[3], folder);
    qint64 managedBytes = 0;
    for (const QString& file : filesBelow(managed()))
        managedBytes += QFileInfo(managed() + QLatin1Char('/') + file).size();
    const auto usage = Import::instance().localDataFileUsage();
    EXPECT_EQ(usage.fileCount, 7 + 2); // the hidden file is neither counted nor sized
    EXPECT_EQ(usage.totalSizeBytes, managedBytes + 5 + 3);

    const StandaloneDicomClearLocalDataResult result = finish(Import::instance().clearAllLocalData());
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.removedFileCount, 7 + 2);
    EXPECT_EQ(result.failedFileCount, 0);
    EXPECT_TRUE(QFileInfo(folder).isDir());
    EXPECT_EQ(filesBelow(folder), QStringList{QStringLiteral(".hidden")}); // not of the layout
    EXPECT_EQ(result.leftFileCount, 1);
    EXPECT_EQ(QStringList(result.leftFiles).join(QLatin1Char('\n')).toStdString(), (folder + QStringLiteral("/.hidden")).toStdString());
    EXPECT_EQ(rowCount(QStringLiteral("standalone_segmentations")), 0);
    const auto after = Import::instance().localDataFileUsage();
    EXPECT_EQ(after.fileCount, 0);
    EXPECT_EQ(after.totalSizeBytes, 0);
}

// Without a platform data or cache folder the folders would lie in the working folder:
// the clear refuses, says so in the log and leaves the database and every file alone.
TEST_F(LibraryDeleteTest, ClearIsRefusedWhenAPlatformLocationIsEmpty)
{
    namespace importing = services::standalone::importing;
    const QString workingFolder = root.filePath(QStringLiteral("work"));
    QDir().mkpath(workingFolder);
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(workingFolder));
    ASSERT_TRUE(writeBytes(workingFolder + QStringLiteral("/data/managed-dicom/keep.dcm"), "keep"));
    ASSERT_TRUE(writeBytes(workingFolder + QStringLiteral("/cache/ai/totalsegmentator/outputs/keep.nii"), "keep"));
    const QStringList managedBefore = filesBelow(managed());

    static QStringList warnings;
    for (const QStandardPaths::StandardLocation empty : {QStandardPaths::AppDataLocation, QStandardPaths::CacheLocation}) {
        SCOPED_TRACE(int(empty));
        importing::setStandardLocationLookupForTests([empty](QStandardPaths::StandardLocation location) {
            return location == empty ? QStringLiteral("  ") : QStandardPaths::writableLocation(location);
        });
        warnings.clear();
        const QtMessageHandler previousHandler = qInstallMessageHandler(
            [](QtMsgType type, const QMessageLogContext&, const QString& message) {
                if (type == QtWarningMsg)
                    warnings.append(message);
            });
        const StandaloneDicomClearLocalDataResult result = finish(Import::instance().clearAllLocalData());
        qInstallMessageHandler(previousHandler);
        importing::setStandardLocationLookupForTests({});

        EXPECT_FALSE(result.success);
        EXPECT_EQ(result.removedFileCount, 0);
        EXPECT_EQ(result.failedFileCount, 0);
        EXPECT_EQ(seriesCount(result.studyDisplaySetGroups), 3);
        EXPECT_EQ(rowCount(QStringLiteral("standalone_instances")), 7);
        EXPECT_EQ(filesBelow(managed()), managedBefore);
        EXPECT_EQ(filesBelow(workingFolder).size(), 2);
        ASSERT_EQ(warnings.size(), 1) << warnings.join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(warnings.first().contains(QStringLiteral("单机本地数据清理已拒绝")));
        EXPECT_TRUE(warnings.first().contains(empty == QStandardPaths::AppDataLocation ? QStringLiteral("AppDataLocation")
                                                                                       : QStringLiteral("CacheLocation")));
    }
    ASSERT_TRUE(QDir::setCurrent(previous));

    // With both locations back, the clear runs.
    EXPECT_TRUE(finish(Import::instance().clearAllLocalData()).success);
    EXPECT_TRUE(filesBelow(managed()).isEmpty());
}

// Library-changing tasks never interleave: a clear asked for during an import empties what
// the import stored, and an import asked for during a clear starts from the empty library.
// Either way every row's file exists and every managed file has a row.
TEST_F(LibraryDeleteTest, ClearAndImportAskedForTogetherRunOneAfterTheOther)
{
    const auto expectConsistent = [this] {
        QSet<QString> rowFiles;
        for (const auto& group : Import::instance().loadStudyDisplaySetGroups())
            for (const auto& displaySet : group.displaySets)
                for (const QString& path : Database::instance().loadSeriesFilePaths(displaySet.seriesInstanceUid))
                    rowFiles.insert(QFileInfo(path).absoluteFilePath());
        for (const QString& path : rowFiles)
            EXPECT_TRUE(QFileInfo::exists(path)) << "row without file: " << path.toStdString();
        for (const QString& file : filesBelow(managed())) {
            const QString path = QFileInfo(managed() + QLatin1Char('/') + file).absoluteFilePath();
            EXPECT_TRUE(rowFiles.contains(path)) << "file without row: " << path.toStdString();
        }
        return int(rowFiles.size());
    };
    const std::vector<DicomFile> batch = writeCtSeries(source(QStringLiteral("batch")), 40);

    // Clear during an import: the import finishes first, then the clear empties it all.
    auto import = Import::instance().importPaths({source(QStringLiteral("batch"))});
    auto clear = Import::instance().clearAllLocalData();
    const auto cleared = finish(clear);
    const auto imported = finish(import);
    EXPECT_EQ(imported.importedFileCount, 40);
    EXPECT_EQ(seriesCount(imported.studyDisplaySetGroups), 4); // the clear had not started
    EXPECT_TRUE(cleared.success);
    EXPECT_EQ(cleared.removedFileCount, 7 + 40);
    EXPECT_TRUE(cleared.studyDisplaySetGroups.isEmpty());
    EXPECT_EQ(expectConsistent(), 0);
    EXPECT_TRUE(filesBelow(managed()).isEmpty());

    // Import during a clear: the clear runs first, the import fills the empty library.
    ASSERT_EQ(importNow({source(QStringLiteral("a1"))}).importedFileCount, 3);
    clear = Import::instance().clearAllLocalData();
    import = Import::instance().importPaths({source(QStringLiteral("batch"))});
    const auto importedAfter = finish(import);
    const auto clearedBefore = finish(clear);
    EXPECT_TRUE(clearedBefore.success);
    EXPECT_EQ(clearedBefore.removedFileCount, 3);
    EXPECT_EQ(importedAfter.importedFileCount, 40);
    EXPECT_EQ(seriesCount(importedAfter.studyDisplaySetGroups), 1);
    EXPECT_EQ(expectConsistent(), 40);
    EXPECT_EQ(filesBelow(managed()).size(), 40);
}

// A clear leaves the managed folder and the AI output folder in place and empty, also when
// something took them away before, and nothing of the library to remove remains.
TEST_F(LibraryDeleteTest, ClearLeavesItsFoldersAlsoWhenTheyWereMissing)
{
    const QString managedPath = managed();
    const QString ai = Import::instance().aiSegmentationOutputDir();
    ASSERT_TRUE(finish(Import::instance().clearAllLocalData()).success);
    for (const QString& folder : {managedPath, ai}) {
        ASSERT_TRUE(QDir(folder).removeRecursively());
        ASSERT_FALSE(QFileInfo::exists(folder));
    }
    const StandaloneDicomClearLocalDataResult again = finish(Import::instance().clearAllLocalData());
    EXPECT_TRUE(again.success);
    EXPECT_EQ(again.removedFileCount, 0);
    EXPECT_EQ(again.failedFileCount, 0);
    for (const QString& folder : {managedPath, ai}) {
        EXPECT_TRUE(QFileInfo(folder).isDir()) << folder.toStdString();
        EXPECT_TRUE(QDir(folder).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot));
    }
}
