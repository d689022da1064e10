// Label-map saves that the disk refuses: the user is told once, the file on disk stays the last
// good one, the edit stays in memory and the next save (or the one at quit) writes it. Also the
// order of saves and clears, and the label maps of a deleted series. Files are read back with
// nibabel, rows with the sqlite3 tool.

#include "segmentation_fixture.h"
#include "services/standalone/standalone_library_lock.h"

#include <QScopeGuard>
#include <QSemaphore>

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

using namespace velmora::test;

using services::segmentationExport::temporaryLabelmapPath;

struct ToldFailure {
    QString segmentationId;
    QString reason;
};

class SegmentationSaveFailureTest : public SegmentationServiceFixture {
protected:
    void SetUp() override
    {
        SegmentationServiceFixture::SetUp();
        if (HasFatalFailure())
            return;
        service().setLabelmapSaveFailureHandler([this](const QString& id, const QString& reason) {
            told.append({id, reason});
        });
        DicomImageOptions options = ctOptions();
        options.rows = 12;
        options.columns = 10;
        files = writeDicomSeries(source(QStringLiteral("ct")), options, 4);
        displaySet = importSeries(files);
    }

    void TearDown() override
    {
        service().setLabelmapSaveFailureHandler(nullptr);
        EXPECT_TRUE(service().waitForLabelmapSaves(120000));
        if (!mountPoint.isEmpty()) {
            EXPECT_EQ(::umount2(QFile::encodeName(mountPoint).constData(), MNT_DETACH), 0) << std::strerror(errno);
        }
        if (!readOnlyFolder.isEmpty())
            QFile::setPermissions(readOnlyFolder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        SegmentationServiceFixture::TearDown();
    }

    static QString segmentationsFolder()
    {
        return services::standalone::StandaloneDicomImportService::instance().segmentationLabelmapDir();
    }

    // The label map's voxels as nibabel reads them, compared with the painted ones.
    ScriptResult checkVoxels(const QString& path, const std::array<int, 3>& dims,
                             const QList<std::array<int, 4>>& expected) const
    {
        QJsonArray voxels;
        for (const auto& v : expected)
            voxels.append(QJsonArray{v[0], v[1], v[2], v[3]});
        const QJsonObject check{{"kind", "voxels"},
                                {"file", path},
                                {"dims", QJsonArray{dims[0], dims[1], dims[2]}},
                                {"expected", voxels}};
        return runNiftiCheck(QJsonObject{{"checks", QJsonArray{check}}}, root.path());
    }

    void paintAt(const QString& id, const std::array<int, 3>& dims, const std::array<int, 4>& voxel)
    {
        paint(id, {{voxelIndex(dims, voxel[0], voxel[1], voxel[2]), voxel[3]}});
    }

    std::vector<DicomFile> files;
    services::models::DisplaySet displaySet;
    QList<ToldFailure> told;
    QString mountPoint;
    QString readOnlyFolder;
};

TEST_F(SegmentationSaveFailureTest, RefusedSaveIsToldOnceKeepsTheOldFileAndTheNextSaveWritesTheEdit)
{
    if (debianPython().isEmpty())
        GTEST_SKIP() << "python3 not installed";
    const QString folder = segmentationsFolder();
    ASSERT_TRUE(QDir().mkpath(folder));
    const bool root = ::geteuid() == 0;
    if (root) {
        // A small disk of its own under the segmentations folder, filled after the first save.
        if (::mount("tmpfs", QFile::encodeName(folder).constData(), "tmpfs", 0, "size=256k,mode=0755") != 0)
            GTEST_SKIP() << "cannot mount a small tmpfs for the full disk: " << std::strerror(errno);
        mountPoint = folder;
    }

    const QString id = createLocal(displaySet);
    ASSERT_FALSE(id.isEmpty());
    const std::array<int, 3> dims = state().volumeLabelmapData(id)->dimensions;
    const QString path = labelmapPath(id);
    const std::array<int, 4> first{1, 2, 0, 1};
    paintAt(id, dims, first);
    ASSERT_TRUE(service().waitForLabelmapSaves(60000));
    const QByteArray good = bytesOf(path);
    ASSERT_FALSE(good.isEmpty());
    EXPECT_TRUE(told.isEmpty());

    QString filler;
    if (root) {
        // Every block of the small disk taken.
        filler = folder + QStringLiteral("/filler");
        QFile fill(filler);
        ASSERT_TRUE(fill.open(QIODevice::WriteOnly));
        const QByteArray block(4096, 'x');
        while (fill.write(block) == block.size() && fill.flush()) {
        }
        fill.close();
    } else {
        readOnlyFolder = folder;
        ASSERT_TRUE(QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner));
    }

    // Two edits while the disk refuses: one message, for this segmentation, with the disk's reason.
    const std::array<int, 4> second{3, 4, 1, 1};
    const std::array<int, 4> third{5, 6, 2, 1};
    paintAt(id, dims, second);
    ASSERT_TRUE(service().waitForLabelmapSaves(60000));
    ASSERT_TRUE(waitUntil([&] { return !told.isEmpty(); }, 20000)) << "the failed save was never told";
    paintAt(id, dims, third);
    ASSERT_TRUE(service().waitForLabelmapSaves(60000));
    QCoreApplication::processEvents();
    ASSERT_EQ(told.size(), 1);
    EXPECT_EQ(told.front().segmentationId, id);
    const QString expectedReason = QString::fromLocal8Bit(std::strerror(root ? ENOSPC : EACCES));
    EXPECT_EQ(told.front().reason, expectedReason);
    EXPECT_EQ(service().segmentationsWithFailedSaves(), QList<QString>{id});

    // The last good file is intact, nothing temporary is left, and the edits are still in memory.
    EXPECT_EQ(bytesOf(path), good);
    EXPECT_FALSE(QFile::exists(temporaryLabelmapPath(path)));
    const QList<int>* voxels = state().volumeLabelmapScalarData(id);
    ASSERT_NE(voxels, nullptr);
    EXPECT_EQ(voxels->at(voxelIndex(dims, second[0], second[1], second[2])), 1);
    EXPECT_EQ(voxels->at(voxelIndex(dims, third[0], third[1], third[2])), 1);

    // Room again: the save at quit writes every edit.
    if (root)
        ASSERT_TRUE(QFile::remove(filler));
    else
        ASSERT_TRUE(QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    service().retryFailedLabelmapSaves();
    ASSERT_TRUE(service().waitForLabelmapSaves(60000));
    EXPECT_TRUE(service().segmentationsWithFailedSaves().isEmpty());
    const ScriptResult result = checkVoxels(path, dims, {first, second, third});
    EXPECT_EQ(result.exitCode, 0) << result.output.toStdString();
    EXPECT_EQ(segmentationColumn(id, QStringLiteral("labelmap_path")), path);
    EXPECT_EQ(told.size(), 1);
}

// A save asked for after a clear was asked for, but before it ran, lands after the clear on the
// library's queue: it writes nothing, so no label-map file outlives its cleared row.
TEST_F(SegmentationSaveFailureTest, SaveQueuedBehindAClearLeavesNoFileBehindIt)
{
    const QString id = createLocal(displaySet);
    ASSERT_FALSE(id.isEmpty());
    const std::array<int, 3> dims = state().volumeLabelmapData(id)->dimensions;
    const QString path = labelmapPath(id);

    // A task holds the queue until released, so the clear and the save wait behind it, in this order.
    QSemaphore gate;
    bool released = false;
    // Never leaves the queue blocked, whatever fails below.
    const auto openGate = qScopeGuard([&] {
        if (!released)
            gate.release();
    released = true;
    });
    const QFuture<bool> holder = Import::instance().runInLibraryOrder([&gate] {
        gate.acquire();
        return true;
    });
    const auto clear = Import::instance().clearAllLocalData();
    paintAt(id, dims, {1, 1, 1, 1});
    EXPECT_FALSE(clear.isFinished());
    gate.release();
    released = true;
    ASSERT_TRUE(waitForFuture(holder, 120000));
    ASSERT_TRUE(waitForFuture(clear, 120000));
    ASSERT_TRUE(data::dicom::futures::takeResult(clear).success);
    ASSERT_TRUE(service().waitForLabelmapSaves(60000));

    EXPECT_FALSE(QFile::exists(path));
    EXPECT_TRUE(QDir(segmentationsFolder()).entryList(QDir::Files).isEmpty());
    EXPECT_EQ(sqliteValue(QStringLiteral("SELECT COUNT(*) FROM standalone_segmentations;")), QStringLiteral("0"));
    EXPECT_TRUE(told.isEmpty());
}

// The label maps of a deleted series enter the journal in the delete's own commit: a process
// killed before it removed them leaves them for the next library open, which removes them.
TEST_F(SegmentationSaveFailureTest, LabelmapsOfADeletedSeriesAreJournaledAndRemovedAfterAKill)
{
    const QString id = createLocal(displaySet);
    ASSERT_FALSE(id.isEmpty());
    const std::array<int, 3> dims = state().volumeLabelmapData(id)->dimensions;
    paintAt(id, dims, {1, 1, 1, 1});
    ASSERT_TRUE(service().waitForLabelmapSaves(60000));
    const QString path = labelmapPath(id);
    ASSERT_TRUE(QFile::exists(path));

    // The delete's database step alone, as a process killed right after its commit leaves it.
    QList<QString> instanceFiles;
    QList<QString> labelmaps;
    ASSERT_TRUE(Database::instance().deleteSeries(displaySet.seriesInstanceUid, &instanceFiles, &labelmaps));
    EXPECT_EQ(labelmaps, QList<QString>{path});
    EXPECT_EQ(sqliteValue(QStringLiteral("SELECT COUNT(*) FROM standalone_pending_files WHERE file_path = '%1';")
                              .arg(path)),
              QStringLiteral("1"));
    EXPECT_TRUE(QFile::exists(path));

    // The next start's recovery, in a process of its own on the same library: this process lets
    // go of the library first, as a killed one would have.
    services::standalone::StandaloneLibraryLock::release(libraryFile());
    QProcess next;
    next.setProcessChannelMode(QProcess::MergedChannels);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), root.filePath(QStringLiteral("home")));
    environment.insert(QStringLiteral("VELMORA_RECOVERY_CHILD_DB"), libraryFile());
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    next.setProcessEnvironment(environment);
    next.start(QCoreApplication::applicationFilePath(),
               {QStringLiteral("--gtest_filter=SegmentationSaveFailureChild.OpensTheLibrary")});
    ASSERT_TRUE(next.waitForFinished(120000));
    EXPECT_EQ(next.exitCode(), 0) << next.readAll().toStdString();

    EXPECT_FALSE(QFile::exists(path));
    EXPECT_EQ(sqliteValue(QStringLiteral("SELECT COUNT(*) FROM standalone_pending_files;")), QStringLiteral("0"));
    for (const QString& file : instanceFiles)
        EXPECT_FALSE(QFile::exists(file)) << file.toStdString();
}

// The child of the test above: opens the library named by the environment, as a start does.
TEST(SegmentationSaveFailureChild, OpensTheLibrary)
{
    const QString database = qEnvironmentVariable("VELMORA_RECOVERY_CHILD_DB");
    if (database.isEmpty())
        GTEST_SKIP() << "run by SegmentationSaveFailureTest only";
    services::standalone::StandaloneDicomDatabase::instance().setDatabasePath(database);
    services::standalone::StandaloneDicomImportService::instance().loadStudyDisplaySetGroups();
    services::standalone::StandaloneDicomDatabase::instance().setDatabasePath(QString());
}

} // namespace
