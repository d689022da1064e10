// The settings page's Storage section through the real controller on a real library in temporary
// folders: the summary against counts taken with the sqlite3 tool and a folder walk of the test's
// own, the confirmation, the clear (also from MPR mode, beside imports, twice clicked), and the
// clears that fail in the database or leave a file behind.

#include "app/standalone/controllers/standalone_app_controller.h"
#include "app/standalone/controllers/standalone_top_panel_controller.h"
#include "data/dicom/cache/disk_cache.h"
#include "data/dicom/image_id.h"
#include "render/cache/cache_budgets.h"
#include "render/tools/stateManagement/annotation_state.h"
#include "render/tools/tool_group.h"
#include "render/tools/tool_group_manager.h"
#include "services/language_service.h"
#include "services/measurement_service.h"
#include "services/segmentation_service.h"
#include "services/standalone/standalone_dicom_database.h"
#include "services/standalone/standalone_dicom_import_service.h"
#include "ui/center_playback_panel.h"
#include "ui/center_view_panel.h"
#include "ui/default_mode_view.h"
#include "ui/mpr_grid_view.h"
#include "ui/mpr_mode_view.h"
#include "ui/volume_viewport_widget.h"
#include "ui/settings_page.h"
#include "ui/standalone_left_panel.h"
#include "ui/top_panel.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QProcess>
#include <QScopeGuard>
#include <QSlider>
#include <QTest>
#include <QSemaphore>
#include <QThreadPool>

#include <atomic>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "support/app_profile.h"
#include "support/future_wait.h"
#include "support/library_fixture.h"
#include "support/controller_launch.h"

using app::standalone::controllers::StandaloneAppController;
using services::standalone::StandaloneDicomImportService;
using velmora::test::AppProfile;
using velmora::test::waitUntil;

namespace {

const services::LanguageService& language()
{
    return services::LanguageService::instance();
}

// Keeps a file from being removed, even by root, until the guard goes.
class ImmutableFile {
public:
    explicit ImmutableFile(const QString& path)
        : filePath(path)
    {
        applied = setFlag(true);
    }
    ~ImmutableFile()
    {
        if (applied)
            setFlag(false);
    }
    ImmutableFile(const ImmutableFile&) = delete;
    ImmutableFile& operator=(const ImmutableFile&) = delete;
    bool isApplied() const { return applied; }

private:
    bool setFlag(bool on) const
    {
        const int fd = ::open(QFile::encodeName(filePath).constData(), O_RDONLY | O_NONBLOCK);
        if (fd < 0)
            return false;
        int flags = 0;
        bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (ok) {
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        ::close(fd);
        return ok;
    }

    QString filePath;
    bool applied = false;
};

// What the test itself finds below a folder: regular files at any depth, skipping every entry
// whose name starts with "." (and what lies below such a folder) and not following links.
struct FolderWalk {
    int files = 0;
    qint64 bytes = 0;
};

inline FolderWalk walkFolder(const QString& folder)
{
    namespace fs = std::filesystem;
    FolderWalk walk;
    std::error_code error;
    if (!fs::is_directory(folder.toStdString(), error))
        return walk;
    for (auto it = fs::recursive_directory_iterator(folder.toStdString(), error); it != fs::recursive_directory_iterator();
         it.increment(error)) {
        if (error)
            break;
        if (it->path().filename().string().starts_with('.')) {
            if (it->is_directory(error))
                it.disable_recursion_pending();
            continue;
        }
        if (it->is_symlink(error) || !it->is_regular_file(error))
            continue;
        ++walk.files;
        walk.bytes += qint64(it->file_size(error));
    }
    return walk;
}

class StorageControllerTest : public velmora::test::ThreeSeriesLibraryTest {
protected:
    static services::standalone::StandaloneDicomImportService& import()
    {
        return services::standalone::StandaloneDicomImportService::instance();
    }

    // One number from the library file, read with the sqlite3 tool.
    QString sqlite(const QString& sql) const
    {
        QProcess process;
        process.start(QStringLiteral("sqlite3"), {QStringLiteral("-cmd"), QStringLiteral(".timeout 10000"), database(), sql});
        if (!process.waitForFinished(30000) || process.exitCode() != 0)
            return QStringLiteral("<failed: %1>").arg(QString::fromUtf8(process.readAllStandardError()));
        return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
    }
    int rows(const char* table) const
    {
        return sqlite(QStringLiteral("SELECT COUNT(*) FROM %1").arg(QString::fromLatin1(table))).toInt();
    }

    // Everything the summary should count, taken by the test's own walk.
    FolderWalk walkDataFolders() const
    {
        FolderWalk total;
        for (const QString& folder : {import().managedDicomDir(), data::dicom::cache::DiskCache::instance().cacheDirPath(),
                                      import().aiSegmentationOutputDir(), import().segmentationLabelmapDir()}) {
            const FolderWalk walk = walkFolder(folder);
            total.files += walk.files;
            total.bytes += walk.bytes;
        }
        return total;
    }

    static bool writeFile(const QString& path, const QByteArray& bytes)
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
    }

    // A stored measurement on a series' first image and a segmentation with its label map,
    // before the program starts: the start-up restores both.
    void addMeasurementAndSegmentation(int i)
    {
        storeMeasurement(i, QStringLiteral("m-%1").arg(i));
        services::standalone::StandaloneSegmentationRecord segmentation;
        segmentation.segmentationId = QStringLiteral("SEG_%1").arg(i);
        segmentation.studyInstanceUid = series.at(i).front().studyInstanceUid;
        segmentation.seriesInstanceUid = uid(i);
        segmentation.label = segmentation.segmentationId;
        segmentation.segmentListJson = QStringLiteral("[]");
        segmentation.labelmapPath =
            import().segmentationLabelmapDir() + QLatin1Char('/') + segmentation.segmentationId + QStringLiteral(".nii.gz");
        segmentation.createdAt = segmentation.updatedAt = QDateTime::currentDateTimeUtc();
        ASSERT_TRUE(writeFile(segmentation.labelmapPath, QByteArray(300, 'L')));
        ASSERT_TRUE(services::standalone::StandaloneDicomDatabase::instance().upsertSegmentation(segmentation));
    }

    // What the page shows once every count asked for so far has come back.
    static SettingsStorageSummaryData summaryShown(const app::standalone::controllers::StandaloneAppController& controller)
    {
        EXPECT_TRUE(waitUntil([&] { return controller.pendingStorageSummaryCount() == 0; }, 60000))
            << "the storage counts never came back";
        return controller.browserWindow().settingsPage()->storageSummaryData();
    }

    static bool isBeingCounted(const SettingsStorageSummaryData& summary)
    {
        return summary.studyCount < 0 && summary.seriesCount < 0 && summary.instanceCount < 0
               && summary.measurementCount < 0 && summary.fileCount < 0 && summary.totalSizeBytes < 0;
    }

    static bool waitIdle(const app::standalone::controllers::StandaloneAppController& controller)
    {
        return waitUntil([&] { return controller.pendingLibraryTaskCount() == 0; }, 120000);
    }

    static void expectZeroSummary(const SettingsStorageSummaryData& summary)
    {
        EXPECT_EQ(summary.studyCount, 0);
        EXPECT_EQ(summary.seriesCount, 0);
        EXPECT_EQ(summary.instanceCount, 0);
        EXPECT_EQ(summary.measurementCount, 0);
        EXPECT_EQ(summary.fileCount, 0);
        EXPECT_EQ(summary.totalSizeBytes, 0);
    }

    static QString clearTitle()
    {
        return services::LanguageService::instance().text(QStringLiteral("dialog.message.clearData"));
    }
};

TEST_F(StorageControllerTest, SummaryEqualsTheDatabaseCountsAndTheFilesOfTheFourFolders)
{
    addMeasurementAndSegmentation(0);
    // A file in each data folder, and hidden entries that are neither counted nor sized.
    const QString cache = data::dicom::cache::DiskCache::instance().cacheDirPath();
    ASSERT_TRUE(writeFile(cache + QStringLiteral("/frame.bin"), QByteArray(1000, 'f')));
    ASSERT_TRUE(writeFile(cache + QStringLiteral("/.hidden/frame.bin"), QByteArray(5000, 'h')));
    ASSERT_TRUE(writeFile(import().aiSegmentationOutputDir() + QStringLiteral("/case/liver.nii.gz"), QByteArray(77, 'a')));
    ASSERT_TRUE(writeFile(import().managedDicomDir() + QStringLiteral("/.DS_Store"), QByteArray(4096, 'x')));

    StandaloneAppController controller(qApp);
    EXPECT_TRUE(velmora::test::launchAndReadLibrary(controller)) << "the library read never came back";
    const FolderWalk walk = walkDataFolders();
    ASSERT_EQ(walk.files, 6 + 1 + 1 + 1); // six copies, the frame, the AI output, the label map

    // Refreshed at start-up and again when the page opens.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        if (pass == 1) {
            ASSERT_TRUE(writeFile(cache + QStringLiteral("/deeper/second.bin"), QByteArray(23, 's')));
            controller.handleSettingButtonClicked(QPoint());
        }
        const FolderWalk now = walkDataFolders();
        const SettingsStorageSummaryData summary = summaryShown(controller);
        EXPECT_EQ(summary.studyCount, rows("standalone_studies"));
        EXPECT_EQ(summary.seriesCount, rows("standalone_series"));
        EXPECT_EQ(summary.instanceCount, rows("standalone_instances"));
        EXPECT_EQ(summary.measurementCount, rows("standalone_measurements"));
        EXPECT_EQ(summary.fileCount, now.files);
        EXPECT_EQ(summary.totalSizeBytes, now.bytes);
    }
    EXPECT_EQ(summaryShown(controller).seriesCount, 3);
    EXPECT_EQ(summaryShown(controller).measurementCount, 1);
}

// Holds the walks of the storage summary at their end, on the pool thread, until released;
// notes what each held walk had found.
class HeldStorageWalks {
public:
    explicit HeldStorageWalks(bool holdEveryWalk)
        : holdAll(holdEveryWalk)
    {
        // A walk an earlier test started and left running is not one of this test's.
        app::standalone::controllers::storageSummaryThreadPool().waitForDone();
        services::standalone::importing::setLocalDataFileUsageHookForTests(
            [this](const services::standalone::StandaloneLocalDataFileUsage& usage) {
                if (!holdAll && !holdNext.exchange(false))
                    return;
                heldFileCounts.append(usage.fileCount);
                entered.release();
                // Never forever: a broken test must not hang the suite.
                released.tryAcquire(1, 120000);
            });
    }
    ~HeldStorageWalks()
    {
        released.release(1000);
        app::standalone::controllers::storageSummaryThreadPool().waitForDone();
        services::standalone::importing::setLocalDataFileUsageHookForTests({});
    }
    HeldStorageWalks(const HeldStorageWalks&) = delete;
    HeldStorageWalks& operator=(const HeldStorageWalks&) = delete;

    void holdTheNextWalk() { holdNext = true; }
    bool waitForAHeldWalk() { return entered.tryAcquire(1, 60000); }
    void releaseAll(int walks) { released.release(walks); }
    // Written on the walking thread before it signals entered; read after waitForAHeldWalk.
    QList<int> heldFileCounts;

private:
    const bool holdAll;
    std::atomic<bool> holdNext{false};
    QSemaphore entered;
    QSemaphore released;
};

// The walk of the data folders runs on the pool: the start and the opening of the settings page
// return while it is held, the page meanwhile shows the figures as being counted (never zero),
// and the figures come once the walk is let go.
TEST_F(StorageControllerTest, StartAndPageOpenDoNotWaitForTheFolderWalk)
{
    HeldStorageWalks walks(true);
    StandaloneAppController controller(qApp);
    SettingsPage& page = *controller.browserWindow().settingsPage();
    EXPECT_TRUE(velmora::test::launchAndReadLibrary(controller)) << "the library read never came back";
    ASSERT_TRUE(walks.waitForAHeldWalk()) << "the start asked for no count";
    EXPECT_TRUE(isBeingCounted(page.storageSummaryData()));
    EXPECT_GE(controller.pendingStorageSummaryCount(), 1);

    controller.handleSettingButtonClicked(QPoint());
    EXPECT_TRUE(controller.browserWindow().isSettingsPageVisible());
    EXPECT_TRUE(isBeingCounted(page.storageSummaryData()));
    EXPECT_EQ(controller.pendingStorageSummaryCount(), 2);
    page.selectSection(3);
    const QString calculating = language().text(QStringLiteral("settings.storage.calculating"));
    QCoreApplication::processEvents(); // the section's layout settles on the next turn
    const QLabel* countingLabel = nullptr;
    for (const QLabel* label : page.findChildren<QLabel*>())
        if (label->text().count(calculating) == 6)
            countingLabel = label;
    ASSERT_NE(countingLabel, nullptr) << "the summary line reads as being counted";
    // The longer text wraps; the section must grow with it instead of clipping its second line.
    EXPECT_GE(countingLabel->height(), countingLabel->heightForWidth(countingLabel->width()));
    const QString shots = qEnvironmentVariable("VELMORA_TEST_SCREENSHOTS");
    if (!shots.isEmpty() && QDir().mkpath(shots))
        controller.browserWindow().grab().save(shots + QStringLiteral("/storage_summary_counting.png"));

    walks.releaseAll(2);
    const FolderWalk walk = walkDataFolders();
    const SettingsStorageSummaryData summary = summaryShown(controller);
    EXPECT_EQ(summary.seriesCount, 3);
    EXPECT_EQ(summary.instanceCount, 6);
    EXPECT_EQ(summary.fileCount, walk.files);
    EXPECT_EQ(summary.totalSizeBytes, walk.bytes);
    if (!shots.isEmpty())
        controller.browserWindow().grab().save(shots + QStringLiteral("/storage_summary_counted.png"));
}

// A count taken before a clear and finishing after the clear's own count does not bring the
// old figures back.
// The section shows the memory the caches may take on this machine, as the caches hold it.
TEST_F(StorageControllerTest, StorageSectionShowsTheCachesBudgets)
{
    constexpr std::int64_t kMiB = 1024 * 1024;
    const render::cache::CacheBudgets before = render::cache::currentCacheBudgets();
    render::cache::applyCacheBudgets({64 * kMiB, 32 * kMiB, 1024 * kMiB, 512 * kMiB});
    struct Restore {
        render::cache::CacheBudgets budgets;
        ~Restore() { render::cache::applyCacheBudgets(budgets); }
    } restore{before};

    StandaloneAppController controller(qApp);
    SettingsPage& page = *controller.browserWindow().settingsPage();
    EXPECT_TRUE(velmora::test::launchAndReadLibrary(controller)) << "the library read never came back";
    const SettingsCacheBudgetData shown = page.cacheBudgetData();
    EXPECT_EQ(shown.physicalMemoryBytes, render::cache::physicalMemoryBytes());
    EXPECT_EQ(shown.imageBytes, 1024 * kMiB);
    EXPECT_EQ(shown.volumeBytes, 512 * kMiB);
    EXPECT_EQ(shown.frameAndFileBytes, 96 * kMiB);

    controller.handleSettingButtonClicked(QPoint());
    page.selectSection(3);
    QCoreApplication::processEvents();
    ASSERT_NE(page.cacheBudgetLabel(), nullptr);
    const QString text = page.cacheBudgetLabel()->text();
    for (const char* size : {"1.00 GB", "512.0 MB", "96.0 MB"})
        EXPECT_TRUE(text.contains(QLatin1String(size))) << text.toStdString();
    EXPECT_TRUE(page.cacheBudgetLabel()->isVisible());
}

TEST_F(StorageControllerTest, ACountFinishingAfterAClearKeepsTheClearedFigures)
{
    HeldStorageWalks walks(false);
    StandaloneAppController controller(qApp);
    EXPECT_TRUE(velmora::test::launchAndReadLibrary(controller)) << "the library read never came back";
    ASSERT_EQ(summaryShown(controller).seriesCount, 3);

    walks.holdTheNextWalk();
    controller.handleSettingButtonClicked(QPoint());
    ASSERT_TRUE(walks.waitForAHeldWalk());
    ASSERT_EQ(walks.heldFileCounts.size(), 1);
    EXPECT_GE(walks.heldFileCounts.first(), 6) << "the held count saw the library before the clear";

    controller.handleStorageClearClicked();
    ASSERT_TRUE(waitIdle(controller));
    SettingsPage& page = *controller.browserWindow().settingsPage();
    ASSERT_TRUE(waitUntil([&] { return page.storageSummaryData().fileCount == 0; }, 60000));
    EXPECT_EQ(controller.pendingStorageSummaryCount(), 1) << "only the held count is still out";

    walks.releaseAll(1);
    expectZeroSummary(summaryShown(controller));
}

TEST_F(StorageControllerTest, DecliningTheConfirmationChangesNothing)
{
    StandaloneAppController controller(qApp);
    EXPECT_TRUE(velmora::test::launchAndReadLibrary(controller)) << "the library read never came back";
    const FolderWalk before = walkDataFolders();
    dialogs.answer = false;
    controller.handleStorageClearClicked();
    ASSERT_EQ(dialogs.confirmations.size(), 1);
    EXPECT_EQ(dialogs.confirmations.first().toStdString(),
              (clearTitle() + QStringLiteral(" | ") + language().text(QStringLiteral("dialog.message.clearDataConfirm")))
                  .toStdString());
    EXPECT_EQ(controller.pendingLibraryTaskCount(), 0);
    EXPECT_FALSE(controller.isStorageClearPending());
    ASSERT_TRUE(waitIdle(controller));
    EXPECT_EQ(velmora::test::shownSeries(*controller.browserWindow().leftPanel()).size(), 3);
    EXPECT_EQ(rows("standalone_instances"), 6);
    EXPECT_EQ(walkDataFolders().files, before.files);
    EXPECT_TRUE(dialogs.messages.isEmpty());
}

// Started in MPR mode with crosshairs on, measurements and a segmentation: afterwards the bar,
// the crosshairs and the centre are all back in browse mode, with nothing of the old library.
TEST_F(StorageControllerTest, ClearFromMprModeResetsTheProgramToAnEmptyLibrary)
{
    addMeasurementAndSegmentation(1);
    StandaloneAppController controller(qApp);
    EXPECT_TRUE(velmora::test::launchAndReadLibrary(controller)) << "the library read never came back";
    ASSERT_TRUE(waitUntil([&] { return controller.currentDisplaySet().has_value(); }, 30000));
    CenterViewPanel* center = controller.browserWindow().centerViewPanel();
    TopPanel* bar = controller.browserWindow().topPanel();
    controller.handleGridLayoutSelected(1, 2);
    controller.handleDefaultViewportDisplaySetDropped(1, 2, uid(2));
    ASSERT_EQ(center->getDefaultModeViewportSeriesId(1, 2), uid(2));
    ASSERT_FALSE(services::MeasurementService::instance().data().records.isEmpty());
    ASSERT_FALSE(render::tools::stateManagement::getAllAnnotations().isEmpty());
    ASSERT_FALSE(services::SegmentationService::instance().segmentations().isEmpty());

    bar->registeredButton(QStringLiteral("mpr"))->onButtonClicked();
    bar->registeredButton(QStringLiteral("crosshairs"))->onButtonClicked();
    ASSERT_TRUE(controller.isMprMode());
    ASSERT_TRUE(controller.topBarController()->isCrosshairsEnabled());
    // The series shows in the three planes before the clear (no volume build outlives the test).
    ASSERT_TRUE(waitUntil([&] {
        const MprGridView* grid = center->mprPage()->grid();
        return grid && !grid->orderedVolumeViewportWidgets().isEmpty()
               && grid->orderedVolumeViewportWidgets().first()->totalSliceCount() > 0;
    }, 60000));

    controller.handleStorageClearClicked();
    EXPECT_TRUE(controller.isStorageClearPending());
    ASSERT_TRUE(waitIdle(controller));
    EXPECT_TRUE(dialogs.messages.isEmpty()) << dialogs.messages.join(QLatin1Char('\n')).toStdString();

    // The library, the list and the selection.
    EXPECT_TRUE(controller.libraryGroups().isEmpty());
    EXPECT_TRUE(velmora::test::shownSeries(*controller.browserWindow().leftPanel()).isEmpty());
    EXPECT_FALSE(controller.currentDisplaySet().has_value());
    // The centre: the default grid with empty cells.
    EXPECT_EQ(center->currentMode(), CenterViewMode::Default);
    EXPECT_EQ(center->currentPage(), qobject_cast<QWidget*>(center->defaultPage()));
    for (int column = 1; column <= 2; ++column)
        EXPECT_TRUE(center->getDefaultModeViewportSeriesId(1, column).isEmpty()) << column;
    // The bar agrees: browse mode, the grid layout usable, the crosshairs off and disabled.
    EXPECT_FALSE(controller.isMprMode());
    EXPECT_FALSE(controller.topBarController()->isMprModeActive());
    EXPECT_FALSE(controller.topBarController()->isCrosshairsEnabled());
    EXPECT_TRUE(bar->registeredButton(QStringLiteral("browse-mode"))->selected());
    EXPECT_FALSE(bar->registeredButton(QStringLiteral("mpr"))->selected());
    EXPECT_TRUE(bar->registeredButton(QStringLiteral("grid-layout"))->buttonEnabled());
    EXPECT_FALSE(bar->registeredButton(QStringLiteral("crosshairs"))->buttonEnabled());
    EXPECT_FALSE(bar->registeredButton(QStringLiteral("crosshairs"))->selected());
    EXPECT_EQ(render::tools::ToolGroupManager::instance()
                  .getToolGroup(QStringLiteral("mpr"))
                  ->getToolOptions(QStringLiteral("Crosshairs"))
                  ->mode,
              render::tools::ToolMode::Disabled);
    EXPECT_TRUE(controller.mprSessionSegmentations().isEmpty());
    // Measurements, annotations and segmentations are gone from memory, rows and files from disk.
    EXPECT_TRUE(services::MeasurementService::instance().data().records.isEmpty());
    EXPECT_TRUE(render::tools::stateManagement::getAllAnnotations().isEmpty());
    EXPECT_TRUE(services::SegmentationService::instance().segmentations().isEmpty());
    for (const char* table : {"standalone_studies", "standalone_series", "standalone_instances",
                              "standalone_measurements", "standalone_segmentations"})
        EXPECT_EQ(rows(table), 0) << table;
    EXPECT_EQ(walkDataFolders().files, 0);
    EXPECT_TRUE(QFileInfo(import().segmentationLabelmapDir()).isDir());
    expectZeroSummary(summaryShown(controller));

    // The bar's MPR button works again at once.
    bar->registeredButton(QStringLiteral("mpr"))->onButtonClicked();
    EXPECT_TRUE(controller.isMprMode());
    EXPECT_TRUE(bar->registeredButton(QStringLiteral("mpr"))->selected());
    bar->registeredButton(QStringLiteral("browse-mode"))->onButtonClicked();
    EXPECT_FALSE(controller.isMprMode());
}

// The clear is asked for on the settings page, with the centre out of sight: the cine bar, switched
// on, must still follow the cell afterwards. It kept saying "1 / 2" over the emptied cell, and
// later series shown in the cell never reached it.
TEST_F(StorageControllerTest, TheCineBarFollowsTheCellAfterAClearFromTheSettingsPage)
{
    StandaloneAppController controller(qApp);
    EXPECT_TRUE(velmora::test::launchAndReadLibrary(controller)) << "the library read never came back";
    StandaloneBrowserWindow& window = controller.browserWindow();
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    CenterViewPanel* center = window.centerViewPanel();
    CenterPlaybackPanel* cineBar = center->playbackBar();
    window.topPanel()->registeredButton(QStringLiteral("cine"))->onButtonClicked();
    ASSERT_TRUE(cineBar->isVisible());
    controller.handleDefaultViewportDisplaySetDropped(1, 1, uid(0));
    ASSERT_TRUE(waitUntil([&] { return cineBar->frameLabelWidget()->text() == u"1 / 2"; }, 30000))
        << cineBar->frameLabelWidget()->text().toStdString();

    controller.handleSettingButtonClicked(QPoint());
    ASSERT_TRUE(window.isSettingsPageVisible());
    controller.handleStorageClearClicked();
    ASSERT_TRUE(waitIdle(controller));
    window.showBrowserPage();
    ASSERT_TRUE(center->getDefaultModeViewportSeriesId(1, 1).isEmpty());
    EXPECT_TRUE(cineBar->isVisible());
    EXPECT_EQ(cineBar->frameLabelWidget()->text().toStdString(), "0 / 0") << "the cell is empty";
    EXPECT_FALSE(cineBar->frameSliderWidget()->isEnabled());

    // A series the cell takes afterwards reaches the bar again.
    controller.importSelectedPaths({profile.path(QStringLiteral("in/s1"))});
    ASSERT_TRUE(waitIdle(controller));
    ASSERT_TRUE(controller.findDisplaySetBySeriesId(uid(1)).has_value());
    controller.handleDefaultViewportDisplaySetDropped(1, 1, uid(1));
    ASSERT_EQ(center->getDefaultModeViewportSeriesId(1, 1), uid(1));
    EXPECT_TRUE(waitUntil([&] { return cineBar->frameLabelWidget()->text() == u"1 / 2"; }, 30000))
        << cineBar->frameLabelWidget()->text().toStdString();
    center->defaultPage()->jumpSelectedViewportFrameByOffset(1, false);
    ASSERT_EQ(center->defaultPage()->findViewportWidgetByRowCol(1, 1)->currentImageIndex(), 1);
    EXPECT_EQ(cineBar->frameLabelWidget()->text().toStdString(), "2 / 2") << "the cell's next image";
}

TEST_F(StorageControllerTest, ClearWhoseDatabaseStepFailsKeepsEverySeries)
{
    StandaloneAppController controller(qApp);
    ASSERT_TRUE(velmora::test::launchAndReadLibrary(controller)) << "the library read never came back";
    // The start opens its first series once the scaling factors are read: what the failed clear
    // must leave as it was.
    ASSERT_TRUE(waitUntil([&] { return controller.currentDisplaySet().has_value(); }, 120000))
        << "the start never opened its first series";
    const FolderWalk before = walkDataFolders();
    // The last statement of the clear is refused: the whole transaction rolls back.
    ASSERT_TRUE(sqlite(QStringLiteral("CREATE TRIGGER keep_studies BEFORE DELETE ON standalone_studies "
                                      "BEGIN SELECT RAISE(ABORT, 'kept'); END;"))
                    .isEmpty());
    controller.handleStorageClearClicked();
    ASSERT_TRUE(waitIdle(controller));
    ASSERT_EQ(dialogs.messages.size(), 1);
    EXPECT_EQ(dialogs.messages.first().toStdString(),
              (clearTitle() + QStringLiteral(" | ") + language().text(QStringLiteral("dialog.message.databaseCleanupFailed")))
                  .toStdString());
    EXPECT_EQ(velmora::test::shownSeries(*controller.browserWindow().leftPanel()),
              (QStringList{"Series 1 #1", "Series 2 #2", "Series 3 #3"}));
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(controller.findDisplaySetBySeriesId(uid(i)).has_value()) << i;
    EXPECT_TRUE(controller.currentDisplaySet().has_value());
    EXPECT_EQ(rows("standalone_instances"), 6);
    EXPECT_EQ(walkDataFolders().files, before.files);
    EXPECT_EQ(summaryShown(controller).seriesCount, 3);
    EXPECT_EQ(summaryShown(controller).fileCount, before.files);
}

// A managed copy that even root cannot remove stays behind: the program is reset all the same
// and the message counts that one file (not the whole folder).
TEST_F(StorageControllerTest, PartialClearResetsAndReportsTheFilesLeftBehind)
{
    StandaloneAppController controller(qApp);
    EXPECT_TRUE(velmora::test::launchAndReadLibrary(controller)) << "the library read never came back";
    const auto shown = controller.findDisplaySetBySeriesId(uid(0));
    ASSERT_TRUE(shown.has_value());
    const QString managedCopy = data::dicom::wadouri::parseImageId(shown->imageIds.first()).filePath;
    ASSERT_TRUE(managedCopy.startsWith(import().managedDicomDir())) << managedCopy.toStdString();
    ImmutableFile guard(managedCopy);
    if (!guard.isApplied())
        GTEST_SKIP() << "this file system or user cannot mark a file immutable";

    controller.handleStorageClearClicked();
    ASSERT_TRUE(waitIdle(controller));
    ASSERT_EQ(dialogs.messages.size(), 1);
    EXPECT_EQ(dialogs.messages.first().toStdString(),
              (clearTitle() + QStringLiteral(" | ")
               + language().countText(QStringLiteral("dialog.message.cleanupPartial"), 1))
                  .toStdString());
    EXPECT_TRUE(QFileInfo::exists(managedCopy));
    EXPECT_TRUE(controller.libraryGroups().isEmpty());
    EXPECT_TRUE(velmora::test::shownSeries(*controller.browserWindow().leftPanel()).isEmpty());
    EXPECT_EQ(rows("standalone_instances"), 0);
    const SettingsStorageSummaryData summary = summaryShown(controller);
    EXPECT_EQ(summary.seriesCount, 0);
    EXPECT_EQ(summary.fileCount, 1);
    EXPECT_EQ(summary.totalSizeBytes, QFileInfo(managedCopy).size());
}

// A file in the library's folders that the program did not make stays and is named in the clear's
// message; a copy of the library's own layout that no row names goes with the rest.
TEST_F(StorageControllerTest, ClearNamesTheFilesItKeptInTheLibrarysFolders)
{
    StandaloneAppController controller(qApp);
    EXPECT_TRUE(velmora::test::launchAndReadLibrary(controller)) << "the library read never came back";
    const QString managed = import().managedDicomDir();
    const QString foreign = managed + QStringLiteral("/readme.txt");
    const QString rowless = managed + QStringLiteral("/1.2.9/1.2.9.1/1.2.9.1.1.dcm");
    for (const QString& path : {foreign, rowless}) {
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("bytes");
    }

    controller.handleStorageClearClicked();
    ASSERT_TRUE(waitIdle(controller));
    ASSERT_EQ(dialogs.messages.size(), 1);
    EXPECT_EQ(dialogs.messages.first().toStdString(),
              (clearTitle() + QStringLiteral(" | ")
               + language().countText(QStringLiteral("dialog.message.cleanupLeftFiles"), 1) + QLatin1Char('\n') + foreign)
                  .toStdString());
    EXPECT_TRUE(QFileInfo::exists(foreign));
    EXPECT_FALSE(QFileInfo::exists(rowless));
    EXPECT_FALSE(QFileInfo::exists(managed + QStringLiteral("/1.2.9")));
    EXPECT_TRUE(controller.libraryGroups().isEmpty());
    EXPECT_EQ(summaryShown(controller).fileCount, 1);
}

// A clear cut short right after its rows went (the program killed; the marker of the owed files in
// the library) is finished by the next start, which names the files it kept as the clear does. The
// kill itself, at every step, is the services' test; here the start's report.
TEST_F(StorageControllerTest, AClearCutShortIsFinishedAtTheNextStartAndNamesTheFilesItKept)
{
    auto& database = services::standalone::StandaloneDicomDatabase::instance();
    const QString seriesFolder =
        import().managedDicomDir() + QLatin1Char('/') + series.at(0).front().studyInstanceUid + QLatin1Char('/') + uid(0);
    const QString copy = seriesFolder + QLatin1Char('/') + series.at(0).front().sopInstanceUid + QStringLiteral(".dcm");
    ASSERT_TRUE(QFileInfo(copy).isFile());
    QStringList kept{seriesFolder + QStringLiteral("/.") + series.at(0).front().sopInstanceUid + QStringLiteral(".dcm"),
                     import().managedDicomDir() + QStringLiteral("/readme.txt")};
    for (const QString& path : kept)
        ASSERT_TRUE(writeFile(path, "the user's own file"));
    ASSERT_TRUE(database.clearAllLocalData());
    ASSERT_EQ(database.pendingClear(), services::standalone::StandaloneDicomDatabase::PendingClear::Files);
    // The next start opens the file under a name this process has not opened yet: what a killed
    // task left is settled once per library file and process.
    ASSERT_TRUE(database.truncateLog());
    const QString restarted = profile.path(QStringLiteral("restarted.sqlite"));
    ASSERT_TRUE(QFile::rename(database.databasePath(), restarted));
    database.setDatabasePath(restarted);

    StandaloneAppController controller(qApp);
    EXPECT_TRUE(velmora::test::launchAndReadLibrary(controller)) << "the library read never came back";
    ASSERT_TRUE(waitUntil([&] { return !dialogs.messages.isEmpty(); }, 60000)) << "the start said nothing";
    ASSERT_EQ(dialogs.messages.size(), 1);
    QStringList lines = dialogs.messages.first().split(QLatin1Char('\n'));
    EXPECT_EQ(lines.takeFirst().toStdString(),
              (clearTitle() + QStringLiteral(" | ") + language().countText(QStringLiteral("dialog.message.cleanupLeftFiles"), 2))
                  .toStdString());
    lines.sort();
    kept.sort();
    EXPECT_EQ(lines, kept);
    for (const QString& path : kept)
        EXPECT_TRUE(QFileInfo::exists(path)) << path.toStdString();
    EXPECT_FALSE(QFileInfo::exists(copy));
    EXPECT_TRUE(controller.libraryGroups().isEmpty());
    EXPECT_EQ(database.pendingClear(), services::standalone::StandaloneDicomDatabase::PendingClear::None);
}

// Another program reading the library (the sqlite3 tool in an open transaction) keeps the clear
// from emptying the database's log: the rows and files are gone, but the removed text may still
// be on disk, and the user is told so instead of a plain success. The next library open finishes it.
TEST_F(StorageControllerTest, ClearThatCannotEmptyTheLogSaysSo)
{
    StandaloneAppController controller(qApp);
    EXPECT_TRUE(velmora::test::launchAndReadLibrary(controller)) << "the library read never came back";
    // Only the library and the messages are checked: off the screen, the busy bar of the task
    // kept waiting by the held file does not repaint the window many times a second meanwhile.
    controller.browserWindow().hide();
    QProcess reader;
    reader.setProcessChannelMode(QProcess::MergedChannels);
    reader.start(QStringLiteral("sqlite3"), {database()});
    ASSERT_TRUE(reader.waitForStarted(30000));
    const auto endReader = qScopeGuard([&reader] {
        reader.write("COMMIT;\n.quit\n");
        reader.closeWriteChannel();
        if (!reader.waitForFinished(30000))
            reader.kill();
    });
    reader.write("BEGIN; SELECT 'reading', COUNT(*) FROM standalone_studies;\n");
    ASSERT_TRUE(waitUntil([&] { return reader.readAll().contains("reading"); }, 30000)) << "the reader never read";

    controller.handleStorageClearClicked();
    ASSERT_TRUE(waitIdle(controller));
    EXPECT_EQ(dialogs.messages, QStringList{clearTitle() + QStringLiteral(" | ")
                                            + language().text(QStringLiteral("dialog.message.cleanupUnfinished"))});
    EXPECT_TRUE(controller.libraryGroups().isEmpty());
    EXPECT_EQ(rows("standalone_instances"), 0);
    EXPECT_EQ(services::standalone::StandaloneDicomDatabase::instance().pendingClear(),
              services::standalone::StandaloneDicomDatabase::PendingClear::Compaction);
}

// The clear is one of the library tasks: it waits for an import asked for before it, an import
// asked for during it waits for it, and a second click while it waits or runs does nothing.
TEST_F(StorageControllerTest, ClearRunsInTurnWithImportsAndASecondClickIsIgnored)
{
    StandaloneAppController controller(qApp);
    EXPECT_TRUE(velmora::test::launchAndReadLibrary(controller)) << "the library read never came back";
    controller.browserWindow().show();
    velmora::test::DicomImageOptions before = velmora::test::ctOptions();
    before.seriesDescription = QStringLiteral("Before clear");
    velmora::test::writeDicomSeries(profile.path(QStringLiteral("before")), before, 3);
    velmora::test::DicomImageOptions after = velmora::test::mrOptions();
    after.seriesDescription = QStringLiteral("After clear");
    after.seriesNumber = 9;
    velmora::test::writeDicomSeries(profile.path(QStringLiteral("after")), after, 2);

    controller.importSelectedPaths({profile.path(QStringLiteral("before"))});
    controller.handleStorageClearClicked();
    controller.handleStorageClearClicked(); // ignored: not even asked
    EXPECT_EQ(dialogs.confirmations.size(), 1);
    controller.importSelectedPaths({profile.path(QStringLiteral("after"))});
    EXPECT_EQ(controller.pendingLibraryTaskCount(), 3);
    EXPECT_TRUE(controller.isStorageClearPending());
    ASSERT_TRUE(waitIdle(controller));
    EXPECT_FALSE(controller.isStorageClearPending());
    EXPECT_TRUE(dialogs.messages.isEmpty()) << dialogs.messages.join(QLatin1Char('\n')).toStdString();

    // Only the import after the clear is left, in memory, in the list and in the database.
    EXPECT_EQ(velmora::test::shownSeries(*controller.browserWindow().leftPanel()), QStringList{"After clear #9"});
    EXPECT_EQ(rows("standalone_series"), 1);
    EXPECT_EQ(rows("standalone_instances"), 2);
    EXPECT_EQ(walkFolder(import().managedDicomDir()).files, 2);
    ASSERT_TRUE(waitUntil([&] { return controller.currentDisplaySet().has_value(); }, 30000));
    EXPECT_EQ(controller.currentDisplaySet()->seriesDescription, QStringLiteral("After clear"));

    // Once it has ended, the next click asks again.
    dialogs.answer = false;
    controller.handleStorageClearClicked();
    EXPECT_EQ(dialogs.confirmations.size(), 2);
}

} // namespace
