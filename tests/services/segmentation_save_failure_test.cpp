// Label-map saves that the disk refuses: the user is told once, the file on disk stays the last
// good one, the edit stays in memory and the next save (or the one at quit) writes it. Also the
// order of saves and clears, and the label maps of a deleted series. Files are read back with
// nibabel, rows with the sqlite3 tool.

#include "segmentation_fixture.h"
#include "app/standalone/controllers/standalone_app_controller.h"
#include "common/utils/work_pool.h"
#include "services/language_service.h"
#include "services/standalone/standalone_library_lock.h"
#include "support/child_test.h"
#include "support/modal_driver.h"
#include "../gl/gl_test_support.h"
#include "ui/standalone_message_dialog.h"

#include <QLabel>
#include <QProgressDialog>
#include <QPushButton>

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

    // A new segmentation whose first stroke (voxel `first`) is saved: its id, grid, file and the
    // file's bytes.
    struct SavedSegmentation {
        QString id;
        std::array<int, 3> dims{};
        QString path;
        QByteArray good;
    };
    void createWithOneSavedStroke(const std::array<int, 4>& first, SavedSegmentation& saved)
    {
        saved.id = createLocal(displaySet);
        ASSERT_FALSE(saved.id.isEmpty());
        saved.dims = state().volumeLabelmapData(saved.id)->dimensions;
        saved.path = labelmapPath(saved.id);
        paintAt(saved.id, saved.dims, first);
        ASSERT_TRUE(service().waitForLabelmapSaves(60000));
        saved.good = bytesOf(saved.path);
        ASSERT_FALSE(saved.good.isEmpty());
    }

    // Makes the folder refuse writes, whoever runs the test: its permissions for an ordinary
    // user, a read-only bind mount of it onto itself for root (whom permissions do not stop).
    // False when neither can be had.
    bool makeReadOnly(const QString& folder)
    {
        if (::geteuid() != 0) {
            readOnlyFolder = folder;
            return QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner);
        }
        const QByteArray path = QFile::encodeName(folder);
        if (::mount(path.constData(), path.constData(), nullptr, MS_BIND, nullptr) != 0)
            return false;
        mountPoint = folder;
        return ::mount(nullptr, path.constData(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
    }
    void makeWritable()
    {
        if (!mountPoint.isEmpty()) {
            EXPECT_EQ(::umount2(QFile::encodeName(mountPoint).constData(), MNT_DETACH), 0) << std::strerror(errno);
            mountPoint.clear();
        }
        if (!readOnlyFolder.isEmpty()) {
            EXPECT_TRUE(QFile::setPermissions(readOnlyFolder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
            readOnlyFolder.clear();
        }
    }

    std::vector<DicomFile> files;
    services::models::DisplaySet displaySet;
    QList<ToldFailure> told;
    QString mountPoint;
    QString readOnlyFolder;
};

// The quit of the program: a label-map save that fails again there is not dropped with a log
// line. The real question comes up, naming the segmentation and the disk's reason; "Retry" with
// the folder writable again puts every edit on disk, "Quit anyway" leaves the last good file.
TEST_F(SegmentationSaveFailureTest, SaveThatFailsAtQuitIsAskedAboutAndRetryWritesTheEdit)
{
    if (debianPython().isEmpty())
        GTEST_SKIP() << "python3 not installed";
    const QString folder = segmentationsFolder();
    ASSERT_TRUE(QDir().mkpath(folder));
    const std::array<int, 4> first{1, 2, 0, 1};
    SavedSegmentation saved;
    ASSERT_NO_FATAL_FAILURE(createWithOneSavedStroke(first, saved));
    const auto& [id, dims, path, good] = saved;

    if (!makeReadOnly(folder))
        GTEST_SKIP() << "cannot make the segmentations folder read-only: " << std::strerror(errno);
    const std::array<int, 4> second{3, 4, 1, 1};
    paintAt(id, dims, second);
    ASSERT_TRUE(service().waitForLabelmapSaves(60000));
    ASSERT_EQ(service().segmentationsWithFailedSaves(), QList<QString>{id});

    // First the user quits without the edit: the question, then the last good file stays.
    const auto& language = services::LanguageService::instance();
    const QString name = state().getSegmentation(id)->label;
    ASSERT_FALSE(name.isEmpty());
    QStringList asked;
    const auto answer = [&](bool retry) {
        whenModal([&, retry](QDialog& dialog) {
            QStringList texts;
            for (const QLabel* label : dialog.findChildren<QLabel*>())
                texts << label->text();
            asked << texts.join(QLatin1Char('\n'));
            QPushButton* chosen = nullptr;
            const QString wanted = language.text(retry ? QStringLiteral("dialog.common.retry")
                                                       : QStringLiteral("dialog.common.quitAnyway"));
            for (QPushButton* button : dialog.findChildren<QPushButton*>()) {
                if (button->text() == wanted)
                    chosen = button;
            }
            ASSERT_NE(chosen, nullptr) << "no button " << wanted.toStdString();
            if (retry) {
                dialog.adjustSize();
                velmora::test::gl::saveScreenshot(dialog.grab().toImage(), QStringLiteral("quit_save_failed_question"));
                makeWritable();
            }
            chosen->click();
        });
    };
    answer(false);
    EXPECT_FALSE(app::standalone::controllers::StandaloneAppController::finishLabelmapSavesBeforeQuit());
    ASSERT_EQ(asked.size(), 1);
    // Its name and the reason of the save that failed at the quit: the disk's, or the writer's
    // text when the disk gave none.
    const QString reason = service().labelmapSaveFailureReason(id);
    EXPECT_FALSE(reason.isEmpty());
    EXPECT_TRUE(asked.first().contains(language.formatText(QStringLiteral("dialog.message.quitSaveFailed"), {name, reason})))
        << asked.first().toStdString();
    EXPECT_EQ(bytesOf(path), good);
    EXPECT_EQ(service().segmentationsWithFailedSaves(), QList<QString>{id});

    // Then "Retry" with the folder writable again: no second question, both edits on disk.
    asked.clear();
    answer(true);
    EXPECT_TRUE(app::standalone::controllers::StandaloneAppController::finishLabelmapSavesBeforeQuit());
    EXPECT_EQ(asked.size(), 1);
    EXPECT_TRUE(service().segmentationsWithFailedSaves().isEmpty());
    const ScriptResult result = checkVoxels(path, dims, {first, second});
    EXPECT_EQ(result.exitCode, 0) << result.output.toStdString();
}

// A save still running at quit: the program shows that it is saving and quits once it is done.
TEST_F(SegmentationSaveFailureTest, SaveRunningAtQuitShowsItsProgressUntilItIsDone)
{
    const QString id = createLocal(displaySet);
    ASSERT_FALSE(id.isEmpty());
    const std::array<int, 3> dims = state().volumeLabelmapData(id)->dimensions;
    // A library task ahead of the save holds it back until the progress window is up.
    QSemaphore release;
    QSemaphore holding;
    auto& library = services::standalone::StandaloneDicomImportService::instance();
    (void)library.runInLibraryOrder([&] {
        holding.release();
        release.acquire();
        return true;
    });
    ASSERT_TRUE(holding.tryAcquire(1, 60000));
    paintAt(id, dims, {2, 3, 1, 1});
    QString shown;
    whenModal([&](QDialog& dialog) {
        if (auto* progress = qobject_cast<QProgressDialog*>(&dialog))
            shown = progress->labelText();
        release.release();
    });
    EXPECT_TRUE(app::standalone::controllers::StandaloneAppController::finishLabelmapSavesBeforeQuit());
    EXPECT_EQ(shown, services::LanguageService::instance().text(QStringLiteral("dialog.message.savingSegmentationsAtQuit")));
    EXPECT_TRUE(QFileInfo::exists(labelmapPath(id)));
}

// The library file alone cannot be written (a read-only mount of it), the segmentations folder
// can: a stroke's save is refused before any label map is written (none its row cannot name), the
// user is told with the system's reason, the edit stays in memory, and once the file can be written
// again the retry puts the edit on disk.
TEST_F(SegmentationSaveFailureTest, StrokeWhileTheLibraryFileIsReadOnlyIsToldAndSavedOnceItIsWritable)
{
    if (debianPython().isEmpty())
        GTEST_SKIP() << "python3 not installed";
    const std::array<int, 4> first{1, 2, 0, 1};
    SavedSegmentation saved;
    ASSERT_NO_FATAL_FAILURE(createWithOneSavedStroke(first, saved));
    const auto& [id, dims, path, good] = saved;
    const QString libraryFile = services::standalone::StandaloneDicomDatabase::instance().databasePath();
    if (!makeReadOnly(libraryFile))
        GTEST_SKIP() << "cannot make the library file read-only: " << std::strerror(errno);

    const std::array<int, 4> second{3, 4, 1, 1};
    paintAt(id, dims, second);
    ASSERT_TRUE(service().waitForLabelmapSaves(60000));
    ASSERT_TRUE(waitUntil([&] { return !told.isEmpty(); }, 20000)) << "the refused save was never told";
    EXPECT_EQ(told.front().segmentationId, id);
    EXPECT_EQ(told.front().reason, QString::fromLocal8Bit(std::strerror(::geteuid() == 0 ? EROFS : EACCES)));
    EXPECT_EQ(service().segmentationsWithFailedSaves(), QList<QString>{id});
    EXPECT_EQ(bytesOf(path), good);
    EXPECT_EQ(state().volumeLabelmapScalarData(id)->at(voxelIndex(dims, second[0], second[1], second[2])), 1);

    makeWritable();
    service().retryFailedLabelmapSaves();
    ASSERT_TRUE(service().waitForLabelmapSaves(60000));
    EXPECT_TRUE(service().segmentationsWithFailedSaves().isEmpty());
    const ScriptResult result = checkVoxels(path, dims, {first, second});
    EXPECT_EQ(result.exitCode, 0) << result.output.toStdString();
    const auto row = services::standalone::StandaloneDicomDatabase::instance().loadSegmentation(id);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->labelmapPath, path);
}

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

    const std::array<int, 4> first{1, 2, 0, 1};
    SavedSegmentation saved;
    ASSERT_NO_FATAL_FAILURE(createWithOneSavedStroke(first, saved));
    const auto& [id, dims, path, good] = saved;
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

// A stroke and a new label while a clear runs, after it removed the rows: the save asked for
// then runs after the clear on the library's queue and writes nothing, and no row comes back, so
// the cleared library keeps neither a label-map file nor a segmentation row (sqlite3 tool).
TEST_F(SegmentationSaveFailureTest, AStrokeAndALabelWhileAClearRunsLeaveNoFileAndNoRow)
{
    const QString id = createLocal(displaySet);
    ASSERT_FALSE(id.isEmpty());
    const std::array<int, 3> dims = state().volumeLabelmapData(id)->dimensions;
    paintAt(id, dims, {1, 1, 1, 1});
    ASSERT_TRUE(service().waitForLabelmapSaves(60000));
    ASSERT_TRUE(QFile::exists(labelmapPath(id)));

    // The clear stops once its rows are gone, until the stroke and the label are made.
    QSemaphore reached;
    QSemaphore resume;
    services::standalone::importing::setClearStepHookForTests([&](const char* step) {
        if (std::strcmp(step, "rows") == 0) {
            reached.release();
            resume.acquire();
        }
    });
    const auto cleanup = qScopeGuard([&] {
        resume.release();
        services::standalone::importing::setClearStepHookForTests({});
    });
    const auto clear = Import::instance().clearAllLocalData();
    ASSERT_TRUE(waitUntil([&] { return reached.available() > 0; }, 60000)) << "the clear never removed its rows";
    paintAt(id, dims, {2, 2, 2, 1});
    ASSERT_TRUE(service().addSegment(id));
    resume.release();
    ASSERT_TRUE(waitForFuture(clear, 120000));
    ASSERT_TRUE(data::dicom::futures::takeResult(clear).success);
    ASSERT_TRUE(service().waitForLabelmapSaves(60000));

    EXPECT_TRUE(QDir(segmentationsFolder()).entryList(QDir::Files).isEmpty())
        << QDir(segmentationsFolder()).entryList(QDir::Files).join(u' ').toStdString();
    EXPECT_EQ(sqliteValue(QStringLiteral("SELECT COUNT(*) FROM standalone_segmentations;")).toStdString(), "0")
        << "a segmentation row outlived the clear";
    EXPECT_TRUE(told.isEmpty());

    // Once the clear has ended, what is asked for is stored again.
    paintAt(id, dims, {3, 3, 3, 1});
    ASSERT_TRUE(service().waitForLabelmapSaves(60000));
    EXPECT_TRUE(QFile::exists(labelmapPath(id))) << "a save after the clear wrote nothing";
}

// A label-map import of a file (a copy of one this system stored) for the series, whose read is
// done when the library is cleared, but whose result reaches the GUI thread only after the clear:
// the import fails (the user hears of it) and the cleared library keeps no segmentation row
// (read with the sqlite3 tool) and no label-map file.
TEST_F(SegmentationSaveFailureTest, ALabelMapImportFinishingAfterAClearLeavesNoRowAndNoFile)
{
    const QString made = createLocal(displaySet);
    ASSERT_FALSE(made.isEmpty());
    paintAt(made, state().volumeLabelmapData(made)->dimensions, {1, 1, 1, 1});
    ASSERT_TRUE(service().waitForLabelmapSaves(60000));
    ASSERT_TRUE(QDir().mkpath(source(QStringLiteral("import"))));
    const QString file = source(QStringLiteral("import")) + QStringLiteral("/mask.nii.gz");
    ASSERT_TRUE(QFile::copy(labelmapPath(made), file));
    ASSERT_TRUE(service().deleteSegmentation(made));
    ASSERT_TRUE(service().waitForLabelmapSaves(60000));
    ASSERT_EQ(sqliteValue(QStringLiteral("SELECT COUNT(*) FROM standalone_segmentations;")), QStringLiteral("0"));
    ASSERT_TRUE(QDir(segmentationsFolder()).entryList(QDir::Files).isEmpty());
    // The volume is there already, so nothing of the import reads the library's files.
    builtVolume(displaySet);

    Service::ImportTotalSegmentatorLabelmapInput input;
    input.path = file;
    input.seriesId = displaySet.seriesInstanceUid;
    input.volumeId = volumeIdOf(displaySet);
    input.imageIds = displaySet.imageIds;
    QFuture<Service::ImportTotalSegmentatorLabelmapResult> imported;
    {
        // The read waits on the held pool, so the import's last step is queued to this thread when
        // the read ends: a read ended before the step is chained would run the step inside the call.
        velmora::test::HeldWorkPool pool;
        ASSERT_TRUE(pool.isHeld());
        imported = service().addVolumeSegmentationFromTotalSegmentatorPath(input);
    }
    ASSERT_TRUE(common::utils::workPool()->waitForDone(120000)) << "the read never ended";
    ASSERT_FALSE(imported.isFinished()) << "the import ended before the clear";
    // No event turns until the clear is done: the import's last step, on this thread, comes after it.
    auto clear = Import::instance().clearAllLocalData();
    clear.waitForFinished();
    ASSERT_TRUE(data::dicom::futures::takeResult(clear).success);
    ASSERT_TRUE(waitForFuture(imported, 120000));
    EXPECT_THROW(data::dicom::futures::takeResult(imported), std::exception) << "the import is told as done";
    ASSERT_TRUE(service().waitForLabelmapSaves(60000));

    EXPECT_EQ(sqliteValue(QStringLiteral("SELECT COUNT(*) FROM standalone_segmentations;")).toStdString(), "0")
        << "a segmentation row outlived the clear";
    EXPECT_TRUE(QDir(segmentationsFolder()).entryList(QDir::Files).isEmpty())
        << QDir(segmentationsFolder()).entryList(QDir::Files).join(u' ').toStdString();
    EXPECT_TRUE(QFile::exists(file)) << "the clear removed a file outside the library";
    EXPECT_TRUE(told.isEmpty());
}

// A listener that throws while a segmentation is made, as one reading the images of a series
// deleted meanwhile does: the making fails and takes back all it made, whichever step threw: no
// segmentation listed, no row (read with the sqlite3 tool), no label-map file.
TEST_F(SegmentationSaveFailureTest, ASegmentationWhoseMakingThrowsLeavesNothing)
{
    const QString made = createLocal(displaySet);
    ASSERT_FALSE(made.isEmpty());
    paintAt(made, state().volumeLabelmapData(made)->dimensions, {1, 1, 1, 1});
    ASSERT_TRUE(service().waitForLabelmapSaves(60000));
    ASSERT_TRUE(QDir().mkpath(source(QStringLiteral("import"))));
    const QString file = source(QStringLiteral("import")) + QStringLiteral("/mask.nii.gz");
    ASSERT_TRUE(QFile::copy(labelmapPath(made), file));
    ASSERT_TRUE(service().deleteSegmentation(made));
    ASSERT_TRUE(service().waitForLabelmapSaves(60000));
    builtVolume(displaySet);

    enum class Making { Plus, Import };
    enum class At { Added, DataModified };
    const struct {
        const char* name;
        Making making;
        At at;
    } cases[] = {
        {"\"+\", on the segmentation's arrival in the state", Making::Plus, At::Added},
        {"an import, on the segmentation's arrival in the state", Making::Import, At::Added},
        {"an import, on its voxels' notice, once bound to the series", Making::Import, At::DataModified},
    };
    auto& target = RenderingEngine::instance()->eventTarget();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool thrown = false;
        const auto throwOnce = [&thrown](const auto&) {
            if (thrown)
                return;
            thrown = true;
            throw std::runtime_error("the series' images are gone");
        };
        const auto subscription = c.at == At::Added
                                      ? target.addEventListener<seg::SegmentationAddedEvent>(throwOnce)
                                      : target.addEventListener<seg::SegmentationDataModifiedEvent>(throwOnce);
        if (c.making == Making::Plus) {
            const QFuture<bool> future =
                service().addLocalSegmentation(createRequest(displaySet, {QStringLiteral("stack-1-1")}));
            ASSERT_TRUE(waitForFuture(future, 120000));
            EXPECT_THROW(data::dicom::futures::takeResult(future), std::exception);
        } else {
            Service::ImportTotalSegmentatorLabelmapInput input;
            input.path = file;
            input.seriesId = displaySet.seriesInstanceUid;
            input.volumeId = volumeIdOf(displaySet);
            input.imageIds = displaySet.imageIds;
            const auto future = service().addVolumeSegmentationFromTotalSegmentatorPath(input);
            ASSERT_TRUE(waitForFuture(future, 120000));
            EXPECT_THROW(data::dicom::futures::takeResult(future), std::exception);
        }
        ASSERT_TRUE(thrown) << "the step was never reached";
        ASSERT_TRUE(service().waitForLabelmapSaves(60000));
        EXPECT_TRUE(segmentationIds().isEmpty()) << "a half-made segmentation is listed";
        EXPECT_EQ(sqliteValue(QStringLiteral("SELECT COUNT(*) FROM standalone_segmentations;")).toStdString(), "0");
        EXPECT_TRUE(QDir(segmentationsFolder()).entryList(QDir::Files).isEmpty())
            << QDir(segmentationsFolder()).entryList(QDir::Files).join(u' ').toStdString();
        for (const QString& id : segmentationIds())
            service().deleteSegmentation(id);
    }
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
               velmora::test::childTestArguments(QStringLiteral("SegmentationSaveFailureChild.DISABLED_OpensTheLibrary")));
    ASSERT_TRUE(next.waitForFinished(120000));
    EXPECT_EQ(next.exitCode(), 0) << next.readAll().toStdString();

    EXPECT_FALSE(QFile::exists(path));
    EXPECT_EQ(sqliteValue(QStringLiteral("SELECT COUNT(*) FROM standalone_pending_files;")), QStringLiteral("0"));
    for (const QString& file : instanceFiles)
        EXPECT_FALSE(QFile::exists(file)) << file.toStdString();
}

// The child of the test above: opens the library named by the environment, as a start does.
TEST(SegmentationSaveFailureChild, DISABLED_OpensTheLibrary)
{
    const QString database = qEnvironmentVariable("VELMORA_RECOVERY_CHILD_DB");
    if (database.isEmpty())
        GTEST_SKIP() << "run by SegmentationSaveFailureTest only";
    services::standalone::StandaloneDicomDatabase::instance().setDatabasePath(database);
    services::standalone::StandaloneDicomImportService::instance().loadStudyDisplaySetGroups();
    services::standalone::StandaloneDicomDatabase::instance().setDatabasePath(QString());
}

} // namespace
