// The library is private to its user whatever the umask: under the usual 022 every folder and file
// the real code writes for it (library file and its log files, lock, managed copies, label maps,
// settings) is 0700 or 0600, as stat(1) reads them; a library written before is tightened at the
// next start; files the user exports keep the user's umask.

#include "library_fixture.h"
#include "settings_sandbox.h"

#include "data/dicom/cache/disk_cache.h"
#include "services/segmentation_export.h"
#include "services/segmentation_service.h"
#include "services/standalone/standalone_dicom_export_service.h"
#include "services/standalone/standalone_library_lock.h"
#include "services/standalone_setting_service.h"

#include <QProcess>
#include <QStandardPaths>

#include <filesystem>

#include <sys/stat.h>

using namespace velmora::test;
using services::standalone::StandaloneLibraryLock;

namespace {

// The permission bits as stat(1) prints them ("600"); "?" when stat fails.
QString modeOf(const QString& path)
{
    QProcess stat;
    stat.start(QStringLiteral("stat"), {QStringLiteral("-c"), QStringLiteral("%a"), path});
    if (!stat.waitForFinished(30000) || stat.exitCode() != 0)
        return QStringLiteral("?");
    return QString::fromUtf8(stat.readAllStandardOutput()).trimmed();
}

class UmaskGuard {
public:
    explicit UmaskGuard(mode_t mask) : previous(::umask(mask)) {}
    ~UmaskGuard() { ::umask(previous); }
    UmaskGuard(const UmaskGuard&) = delete;
    UmaskGuard& operator=(const UmaskGuard&) = delete;

private:
    mode_t previous;
};

services::segmentationExport::NiftiLabelmapExportInput labelmapInput()
{
    services::segmentationExport::NiftiLabelmapExportInput input;
    input.dimensions = {4, 3, 2};
    input.voxels.fill(1, 4 * 3 * 2);
    return input;
}

} // namespace

class LibraryModesTest : public LibraryFixture {
protected:
    UmaskGuard umask{022};
    std::vector<DicomFile> files;
    QString labelmap;

    // A library as the program makes it: the library file in the application-data folder, an
    // imported series and a saved label map.
    void makeLibrary(const QString& databasePath)
    {
        Database::instance().setDatabasePath(databasePath);
        files = writeCtSeries(source(QStringLiteral("s")), 2);
        ASSERT_EQ(importNow({source(QStringLiteral("s"))}).importedFileCount, 2);
        labelmap = services::SegmentationService::persistentLabelmapPathForSegmentation(QStringLiteral("SEG_modes"));
        ASSERT_TRUE(services::segmentationExport::exportLabelmapSnapshotAtomically(labelmapInput(), labelmap));
    }

    QStringList libraryFolders() const
    {
        const QString series = QFileInfo(managedPathOf(files[0])).absolutePath();
        return {QStandardPaths::writableLocation(QStandardPaths::AppDataLocation), managed(),
                QFileInfo(series).absolutePath(), series, Import::instance().segmentationLabelmapDir()};
    }

    // The label map is written under its temporary name and renamed: its mode is the temporary's.
    QStringList libraryFiles(const QString& databasePath) const
    {
        QStringList paths{databasePath, databasePath + QStringLiteral("-wal"), databasePath + QStringLiteral("-shm"),
                          StandaloneLibraryLock::lockFilePath(databasePath), labelmap};
        for (const DicomFile& file : files)
            paths.append(managedPathOf(file));
        return paths;
    }
};

TEST_F(LibraryModesTest, EveryFolderAndFileTheLibraryWritesIsPrivateAndExportsKeepTheUmask)
{
    SettingsSandbox settings;
    ASSERT_TRUE(settings.isValid());
    const QString appData = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    ASSERT_FALSE(QFileInfo::exists(appData));
    const QString databasePath = Database::databasePathFor(appData);
    ASSERT_NO_FATAL_FAILURE(makeLibrary(databasePath));
    // The start makes the settings store private before the first write.
    services::SettingService::makeStorePrivate();
    services::SettingServiceTestAccess::create()->setRulerVisible(false);
    services::SettingServiceTestAccess::create()->setRulerVisible(true);

    for (const QString& folder : libraryFolders())
        EXPECT_EQ(modeOf(folder).toStdString(), "700") << folder.toStdString();
    for (const QString& file : libraryFiles(databasePath) + QStringList{SettingsSandbox::storeFile()}) {
        ASSERT_TRUE(QFileInfo::exists(file)) << file.toStdString();
        EXPECT_EQ(modeOf(file).toStdString(), "600") << file.toStdString();
    }

    // What the user exports goes out as the umask says.
    const QString zip = root.filePath(QStringLiteral("out/series.zip"));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(zip).absolutePath()));
    ASSERT_TRUE(finish(services::standalone::StandaloneDicomExportService::instance().exportSeriesToZip(
                           files[0].seriesInstanceUid, zip))
                    .success);
    services::segmentationExport::NiftiLabelmapExportInput exported = labelmapInput();
    exported.path = root.filePath(QStringLiteral("out/labels.nii.gz"));
    ASSERT_TRUE(services::segmentationExport::exportNiftiLabelmap(exported));
    exported.path = root.filePath(QStringLiteral("out/labels.nii"));
    ASSERT_TRUE(services::segmentationExport::exportNiftiLabelmap(exported));
    for (const QString& name : {QStringLiteral("series.zip"), QStringLiteral("labels.nii.gz"), QStringLiteral("labels.nii")})
        EXPECT_EQ(modeOf(root.filePath(QStringLiteral("out/") + name)).toStdString(), "644") << name.toStdString();
    StandaloneLibraryLock::release(databasePath);
}

// A library of 0755 folders and 0644 files (as written before) is private after the next start,
// and so are the folders of the cache side; a file that is not the library's, and the target of a
// link in its folders, keep their modes.
TEST_F(LibraryModesTest, AnEarlierLibraryIsTightenedAtTheNextStart)
{
    const QString appData = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    const QString first = Database::databasePathFor(appData);
    ASSERT_NO_FATAL_FAILURE(makeLibrary(first));
    const QString foreign = managed() + QStringLiteral("/readme.txt");
    const QString target = root.filePath(QStringLiteral("elsewhere.dcm"));
    ASSERT_TRUE(writeBytes(foreign, "mine"));
    ASSERT_TRUE(writeBytes(target, "elsewhere"));
    const QString series = QFileInfo(managedPathOf(files[0])).absolutePath();
    ASSERT_TRUE(QFile::link(target, series + QStringLiteral("/9.9.dcm")));
    // The cache side as an earlier clear and frame cache left it.
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
    const QString ai = Import::instance().aiSegmentationOutputDir();
    const QString frames = data::dicom::cache::DiskCache::instance().cacheDirPath();
    const QStringList cacheFolders{cache, cache + QStringLiteral("/ai"), cache + QStringLiteral("/ai/totalsegmentator"), ai,
                                   frames};
    ASSERT_TRUE(ai.startsWith(cache + QLatin1Char('/')) && frames.startsWith(cache + QLatin1Char('/')));
    ASSERT_TRUE(QDir().mkpath(ai) && QDir().mkpath(frames));

    // The same library under another file name: this process opens it as the next start would.
    const QString next = QFileInfo(first).absolutePath() + QStringLiteral("/next.sqlite");
    for (const QString& suffix : {QString(), QStringLiteral("-wal")})
        ASSERT_TRUE(QFile::copy(first + suffix, next + suffix));
    const auto loosen = [](const QString& path, mode_t mode) { ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0); };
    for (const QString& folder : libraryFolders() + cacheFolders)
        loosen(folder, 0755);
    for (const QString& file : libraryFiles(first) + QStringList{next, next + QStringLiteral("-wal"), foreign, target})
        loosen(file, 0644);

    Database::instance().setDatabasePath(next);
    EXPECT_EQ(seriesCount(Import::instance().loadStudyDisplaySetGroups()), 1);

    for (const QString& folder : libraryFolders() + cacheFolders)
        EXPECT_EQ(modeOf(folder).toStdString(), "700") << folder.toStdString();
    for (const QString& file : libraryFiles(next)) {
        ASSERT_TRUE(QFileInfo::exists(file)) << file.toStdString();
        EXPECT_EQ(modeOf(file).toStdString(), "600") << file.toStdString();
    }
    EXPECT_EQ(modeOf(foreign).toStdString(), "644");
    EXPECT_EQ(modeOf(target).toStdString(), "644");
    StandaloneLibraryLock::release(next);
    StandaloneLibraryLock::release(first);
}

// Every folder and file a session writes below the user's home and beside the library file (the
// library, its copies and label maps, the frame cache, the AI output folder the clear makes again,
// the quit's record, the parents of all of these) is the user's alone under the umasks users run with, also what the
// clear makes again; found by walking the tree, not from a list of names. Exports keep the umask.
class LibrarySessionModesTest : public LibraryModesTest, public ::testing::WithParamInterface<mode_t> {};

TEST_P(LibrarySessionModesTest, EverythingASessionWritesIsPrivate)
{
    const mode_t mask = GetParam();
    UmaskGuard sessionMask{mask};
    SettingsSandbox settings;
    ASSERT_TRUE(settings.isValid());
    const QString appData = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    const QString home = QDir::homePath();
    ASSERT_TRUE(appData.startsWith(home + QLatin1Char('/')));
    ASSERT_EQ(QDir(home).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
    const QString databasePath = Database::databasePathFor(appData);
    ASSERT_NO_FATAL_FAILURE(makeLibrary(databasePath));
    services::SettingService::makeStorePrivate();
    services::SettingServiceTestAccess::create()->setRulerVisible(false);
    const data::dicom::cache::ImageFrame frame{
        QStringLiteral("wadors:http://127.0.0.1:8042/dicom-web/studies/1.2/series/3.4/instances/5.6/frames/1"),
        QByteArray(64, 'p'), QString()};
    ASSERT_TRUE(data::dicom::cache::DiskCache::instance().putImage(frame));

    // The clear makes its folders again; the next session's import and frame fill them.
    const auto cleared = finish(Import::instance().clearAllLocalData());
    ASSERT_TRUE(cleared.success);
    ASSERT_TRUE(QFileInfo(Import::instance().aiSegmentationOutputDir()).isDir());
    ASSERT_NO_FATAL_FAILURE(makeLibrary(databasePath));
    ASSERT_TRUE(data::dicom::cache::DiskCache::instance().putImage(frame));

    const QString zip = root.filePath(QStringLiteral("out/series.zip"));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(zip).absolutePath()));
    ASSERT_TRUE(finish(services::standalone::StandaloneDicomExportService::instance().exportSeriesToZip(
                           files[0].seriesInstanceUid, zip))
                    .success);
    EXPECT_EQ(modeOf(zip).toStdString(), QString::number(0666 & ~mask, 8).toStdString());
    // The quit's record of a clean close.
    Database::instance().recordCleanClose();
    ASSERT_TRUE(QFileInfo::exists(databasePath + QStringLiteral(".closed")));

    namespace fs = std::filesystem;
    int folders = 0;
    int regular = 0;
    std::error_code error;
    for (fs::recursive_directory_iterator it(fs::path(QFile::encodeName(home).toStdString()), error), end;
         !error && it != end; it.increment(error)) {
        const QString path = QString::fromStdString(it->path().string());
        const fs::file_status status = it->symlink_status();
        if (fs::is_directory(status)) {
            ++folders;
            EXPECT_EQ(modeOf(path).toStdString(), "700") << path.toStdString();
        } else {
            ++regular;
            EXPECT_TRUE(fs::is_regular_file(status)) << path.toStdString();
            EXPECT_EQ(modeOf(path).toStdString(), "600") << path.toStdString();
        }
    }
    ASSERT_FALSE(error) << error.message();
    EXPECT_GE(folders, 8);
    EXPECT_GE(regular, 6);
    EXPECT_EQ(modeOf(settings.storeFile()).toStdString(), "600");
    StandaloneLibraryLock::release(databasePath);
}

INSTANTIATE_TEST_SUITE_P(Umasks, LibrarySessionModesTest, ::testing::Values(mode_t(022), mode_t(002), mode_t(000)),
                         [](const ::testing::TestParamInfo<mode_t>& info) {
                             return "umask" + QString::number(info.param, 8).rightJustified(3, u'0').toStdString();
                         });

// A saved label map is never taken for the leftover of a save that did not finish, whatever its
// segmentation's id: at the next start only the real leftover goes.
TEST_F(LibraryModesTest, ALabelMapNeverTakesTheNameOfAnUnfinishedSave)
{
    const QString appData = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    const QString first = Database::databasePathFor(appData);
    ASSERT_NO_FATAL_FAILURE(makeLibrary(first));
    QHash<QString, QByteArray> saved; // path -> bytes
    for (const QString& id : {QStringLiteral("SEG_plain"), QStringLiteral("SEG_a.nii.tmp"), QStringLiteral("b.nii.tmp"),
                              QStringLiteral("c.nii"), QStringLiteral("d.tmp")}) {
        const QString path = services::SegmentationService::persistentLabelmapPathForSegmentation(id);
        ASSERT_FALSE(saved.contains(path)) << id.toStdString();
        ASSERT_TRUE(services::segmentationExport::exportLabelmapSnapshotAtomically(labelmapInput(), path)) << id.toStdString();
        saved.insert(path, bytesOf(path));
    }
    const QString unfinished = Import::instance().segmentationLabelmapDir() + QStringLiteral("/SEG_plain.nii.tmp.nii.gz");
    ASSERT_FALSE(saved.contains(unfinished));
    ASSERT_TRUE(writeBytes(unfinished, "half a save"));

    const QString next = QFileInfo(first).absolutePath() + QStringLiteral("/next.sqlite");
    for (const QString& suffix : {QString(), QStringLiteral("-wal")})
        ASSERT_TRUE(QFile::copy(first + suffix, next + suffix));
    Database::instance().setDatabasePath(next);
    EXPECT_EQ(seriesCount(Import::instance().loadStudyDisplaySetGroups()), 1);

    EXPECT_FALSE(QFileInfo::exists(unfinished));
    for (auto it = saved.cbegin(); it != saved.cend(); ++it) {
        EXPECT_TRUE(QFileInfo::exists(it.key())) << it.key().toStdString();
        EXPECT_EQ(bytesOf(it.key()), it.value()) << it.key().toStdString();
    }
    StandaloneLibraryLock::release(next);
    StandaloneLibraryLock::release(first);
}
