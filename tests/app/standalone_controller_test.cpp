#include "app/application_launcher.h"
#include "app/standalone/controllers/standalone_app_controller.h"
#include "app/standalone/controllers/standalone_top_panel_controller.h"
#include "app/standalone/standalone_browser_window.h"
#include "common/utils/pool_tasks.h"
#include "common/utils/work_pool.h"
#include "data/dicom/future_utils.h"
#include "data/dicom/image_id.h"
#include "render/cache/create_and_cache_volume.h"
#include "render/cache/iimage_volume_cache.h"
#include "render/core/rendering_engine.h"
#include "render/core/stack_viewport.h"
#include "render/core/volume_viewport.h"
#include "render/core/vtk_host_widget.h"
#include "render/tools/tool_group.h"
#include "render/tools/tool_group_manager.h"
#include "render/tools/utilities/segmentation/brush_size_for_tool_group.h"
#include "services/language_service.h"
#include "ui/volume_notice.h"
#include "services/standalone/standalone_dicom_import_service.h"
#include "services/standalone_setting_service.h"
#include "support/dicom_factory.h"
#include "ui/center_tool_panel.h"
#include "ui/center_view_panel.h"
#include "ui/default_mode_view.h"
#include "ui/empty_state_widget.h"
#include "ui/loading_state_widget.h"
#include "ui/mpr_mode_view.h"
#include "ui/stack_viewport_frame_widget.h"
#include "ui/stack_viewport_widget.h"
#include "ui/standalone_left_panel.h"
#include "ui/standalone_measurement_panel_view.h"
#include "ui/standalone_right_panel.h"
#include "ui/study_series_list_widget.h"
#include "ui/top_panel.h"

#include "support/controller_dialogs.h"

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileOpenEvent>
#include <QFutureWatcherBase>
#include <QPushButton>
#include <QSemaphore>
#include <QSettings>
#include <QStandardItemModel>
#include <QTest>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <QLabel>
#include <QProcess>
#include <QJsonObject>
#include <QJsonDocument>
#include <QJsonArray>
#include <QOpenGLWidget>
#include <QWindow>
#include <QTextEdit>
#include <QTreeView>

#include <atomic>
#include <QToolButton>

#include "support/app_profile.h"
#include "support/dicom_factory.h"
#include "support/future_wait.h"
#include "support/modal_driver.h"
#include "support/controller_launch.h"
#include "support/python_fixture.h"

using app::standalone::controllers::StandaloneAppController;
using velmora::test::AppProfile;
using velmora::test::shownSeries;
using velmora::test::waitUntil;
using velmora::test::whenModal;

namespace {

int runningImports(const StandaloneAppController& controller)
{
    // Background steps (the prefetch's, say) watch their futures on the controller too.
    const QList<QFutureWatcherBase*> watchers = controller.findChildren<QFutureWatcherBase*>();
    return int(std::count_if(watchers.begin(), watchers.end(), [](const QFutureWatcherBase* watcher) {
        return watcher->objectName() != QLatin1String(common::utils::kPoolStepWatcherName);
    }));
}

// Imports through the controller's own road and waits for its completion.
void importAndWait(StandaloneAppController& controller, const QList<QString>& paths)
{
    controller.importSelectedPaths(paths);
    ASSERT_TRUE(waitUntil([&] {
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return runningImports(controller) == 0;
    }, 120000));
}

// Paint events of the left panel's loading state (the glyph's included), as the window paints it.
class LoadingPaints : public QObject {
public:
    explicit LoadingPaints(StandaloneLeftPanel& left)
        : left(left)
    {
        qApp->installEventFilter(this);
    }
    ~LoadingPaints() override { qApp->removeEventFilter(this); }

    int count = 0;

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && watched->isWidgetType())
            if (QWidget* loading = left.loadingStateWidget();
                loading && (watched == loading || loading->isAncestorOf(static_cast<QWidget*>(watched))))
                ++count;
        return false;
    }

private:
    StandaloneLeftPanel& left;
};

class StandaloneControllerTest : public ::testing::Test {
protected:
    AppProfile profile;
    // Import reports and other messages are recorded instead of waiting for a click.
    velmora::test::ControllerDialogs dialogs;

    void TearDown() override
    {
        // The in-memory saved layout outlives the sandbox; leave it as a fresh store gives it.
        auto& settings = services::SettingService::instance();
        settings.saveStandaloneLeftPanelVisible(true);
        settings.saveStandaloneRightPanelVisible(true);
        settings.saveStandaloneToolPanelVisible(true);
        settings.saveStandalonePrimaryToolButtonId(QStringLiteral("window-level"));
    }

    // A series of the given options, its UID and description set.
    static velmora::test::DicomImageOptions series(velmora::test::DicomImageOptions options, const char* uid,
                                                   const char* description)
    {
        options.seriesInstanceUid = QString::fromLatin1(uid);
        options.seriesDescription = QString::fromLatin1(description);
        return options;
    }

    // Writes each series (slices 2 mm apart) into a folder of its own under the profile and imports
    // them all, then starts the program on the library and waits until a series is selected.
    void importAndLaunch(StandaloneAppController& controller, const QList<velmora::test::DicomImageOptions>& list,
                         int slices)
    {
        ASSERT_TRUE(profile.isValid());
        QList<QString> folders;
        for (const velmora::test::DicomImageOptions& options : list) {
            const QString name = QStringLiteral("series%1").arg(folders.size());
            folders.append(profile.path(name));
            velmora::test::writeDicomSeries(folders.back(), options, slices, 2.0, name);
        }
        ASSERT_TRUE(velmora::test::waitForFuture(
            services::standalone::StandaloneDicomImportService::instance().importPaths(folders), 120000));
        ASSERT_TRUE(velmora::test::launchAndReadLibrary(controller)) << "the library read never came back";
        ASSERT_TRUE(waitUntil([&] { return controller.currentDisplaySet().has_value(); }, 30000));
    }
};

} // namespace

TEST_F(StandaloneControllerTest, LaunchShowsTheLibraryAndWritesNoLayoutKey)
{
    ASSERT_TRUE(profile.isValid());
    const auto folder = profile.writeStudyFolder(QStringLiteral("before"));
    const auto result = velmora::test::waitForFuture(
        services::standalone::StandaloneDicomImportService::instance().importPaths({folder.folder}), 120000);
    ASSERT_TRUE(result);

    StandaloneAppController controller(qApp);
    EXPECT_FALSE(controller.browserWindow().isVisible()) << "construction shows nothing";
    EXPECT_TRUE(velmora::test::launchAndReadLibrary(controller)) << "the library read never came back";
    EXPECT_TRUE(controller.browserWindow().isVisible());
    EXPECT_FALSE(controller.isRestoringUiState());
    EXPECT_TRUE(velmora::test::layoutKeys(profile.settingsFile()).isEmpty()) << "the replay writes nothing";
    EXPECT_EQ(controller.libraryGroups().size(), 1);
    EXPECT_EQ(shownSeries(*controller.browserWindow().leftPanel()),
              (QStringList{"Chest CT axial #3", "Brain MR T1 #7"}));
    EXPECT_EQ(controller.currentPrimaryToolButtonId(), QStringLiteral("window-level"));
    TopPanel* bar = controller.browserWindow().topPanel();
    EXPECT_TRUE(bar->registeredButton(QStringLiteral("window-level"))->selected());
    EXPECT_TRUE(bar->registeredButton(QStringLiteral("browse-mode"))->selected());
    EXPECT_TRUE(bar->registeredButton(QStringLiteral("left-panel"))->selected());
    EXPECT_EQ(controller.browserWindow().centerViewPanel()->toolPanelWidget()->width(), 42);
}

// The window comes up with the empty list while the library is still being read; the list follows.
// launch() does not wait for the read: while it is held the window paints its loading state, whose
// glyph keeps moving, and answers events. Clicks meanwhile change nothing for the worse, and an
// import that completes before the slow read is not undone by the read's older library.
TEST_F(StandaloneControllerTest, WindowShowsBeforeTheLibraryIsReadAndTheListFollows)
{
    ASSERT_TRUE(profile.isValid());
    const auto before = profile.writeStudyFolder(QStringLiteral("before"));
    ASSERT_TRUE(velmora::test::waitForFuture(
        services::standalone::StandaloneDicomImportService::instance().importPaths({before.folder}), 120000));

    QSemaphore gate;
    std::atomic<bool> held{false};
    StandaloneAppController::updateLibraryReadHookForTesting([&] {
        held = true;
        gate.acquire();
    });
    struct HookReset {
        ~HookReset() { StandaloneAppController::updateLibraryReadHookForTesting({}); }
    } hookReset;

    StandaloneAppController controller(qApp);
    LoadingPaints loadingPaints(*controller.browserWindow().leftPanel());
    controller.launch();
    StandaloneLeftPanel& left = *controller.browserWindow().leftPanel();
    EXPECT_TRUE(controller.browserWindow().isVisible()) << "the window does not wait for the library";
    ASSERT_TRUE(waitUntil([&] { return held.load(); })) << "the library read never started";
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&controller.browserWindow(), velmora::test::kShortestStateDeadlineMs));
    QCoreApplication::processEvents();
    EXPECT_TRUE(controller.isLibraryReadPending());
    EXPECT_TRUE(shownSeries(left).isEmpty());
    ASSERT_NE(left.emptyStateWidget(), nullptr);
    EXPECT_FALSE(left.emptyStateWidget()->isVisible()) << "no \"No image series\" while the library is read";
    ASSERT_NE(left.loadingStateWidget(), nullptr);
    EXPECT_TRUE(left.loadingStateWidget()->isVisible()) << "the loading state shows while the library is read";
    // The loading glyph is painted again and again, and a queued call is answered, all while the
    // read is held.
    ASSERT_TRUE(waitUntil([&] { return loadingPaints.count >= 3; })) << "the loading state was not painted anew";
    bool answered = false;
    QTimer::singleShot(0, &controller.browserWindow(), [&answered] { answered = true; });
    ASSERT_TRUE(waitUntil([&] { return answered; })) << "the window did not answer";
    EXPECT_TRUE(controller.isLibraryReadPending());
    EXPECT_TRUE(held.load());
    const QString shots = qEnvironmentVariable("VELMORA_TEST_SCREENSHOTS");
    if (!shots.isEmpty() && QDir().mkpath(shots))
        controller.browserWindow().grab().save(shots + QStringLiteral("/startup_library_reading.png"));

    // Buttons of the bar meanwhile: MPR on and off, invert (with nothing to invert), a 2 x 2 grid.
    TopPanel* bar = controller.browserWindow().topPanel();
    controller.handleMprModeChanged(true);
    EXPECT_TRUE(controller.isMprMode());
    controller.handleMprModeChanged(false);
    bar->registeredButton(QStringLiteral("invert"))->onButtonClicked();
    controller.handleGridLayoutSelected(2, 2);
    EXPECT_TRUE(controller.libraryGroups().isEmpty());

    // An import completes while the read still holds its older library.
    velmora::test::DicomImageOptions later = velmora::test::ctOptions();
    later.seriesDescription = QStringLiteral("Later CT");
    later.seriesNumber = 1;
    velmora::test::writeDicomSeries(profile.path(QStringLiteral("later")), later, 3);
    importAndWait(controller, {profile.path(QStringLiteral("later"))});
    const QStringList all{"Chest CT axial #3", "Brain MR T1 #7", "Later CT #1"};
    EXPECT_EQ(controller.libraryGroups().size(), 2);

    gate.release();
    ASSERT_TRUE(waitUntil([&] { return !controller.isLibraryReadPending(); })) << "the read never came back";
    EXPECT_EQ(controller.libraryGroups().size(), 2) << "the older read does not replace the newer library";
    QStringList shown = shownSeries(left);
    shown.sort();
    QStringList expected = all;
    expected.sort();
    EXPECT_EQ(shown, expected);
    EXPECT_FALSE(left.emptyStateWidget()->isVisible());
    EXPECT_EQ(left.loadingStateWidget(), nullptr) << "the loading state goes once the read is in";
    // The first-load turn still runs: the selected cell shows a series.
    EXPECT_TRUE(waitUntil([&] { return controller.currentDisplaySet().has_value(); }));
    if (!shots.isEmpty())
        controller.browserWindow().grab().save(shots + QStringLiteral("/startup_library_read.png"));
}

// The VTK views in the window (the class has no meta-object of its own, so findChildren would count
// every widget).
qsizetype viewportsIn(const QWidget& window)
{
    const QList<QWidget*> widgets = window.findChildren<QWidget*>();
    return std::count_if(widgets.begin(), widgets.end(),
                         [](QWidget* widget) { return dynamic_cast<render::core::VtkHostWidget*>(widget); });
}

// How the main window is composed once it holds views: through OpenGL, unless the views paint
// their frames as images.
QSurface::SurfaceType surfaceWithViews()
{
    return render::core::VtkHostWidget::framesPaintedAsImages() ? QSurface::RasterSurface : QSurface::OpenGLSurface;
}

// What the main window held when any of its widgets got its first paint event.
class FirstFrameRecorder : public QObject {
public:
    explicit FirstFrameRecorder(QWidget* window)
        : window(window)
    {
        qApp->installEventFilter(this);
    }
    ~FirstFrameRecorder() override { qApp->removeEventFilter(this); }

    bool seen = false;
    QSurface::SurfaceType surface = QSurface::RasterSurface;
    WId nativeWindow = 0;
    qsizetype viewports = -1;

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (!seen && event->type() == QEvent::Paint && watched->isWidgetType()
            && static_cast<QWidget*>(watched)->window() == window) {
            seen = true;
            surface = window->windowHandle() ? window->windowHandle()->surfaceType() : QSurface::RasterSurface;
            nativeWindow = window->windowHandle() ? window->windowHandle()->winId() : 0;
            viewports = viewportsIn(*window);
        }
        return false;
    }

private:
    QWidget* window;
};

// The window's first frame holds no viewport: the stack cells keep their GL viewports out of the
// window until that frame is shown and the library's first read has come back, and take them at
// once after it. The window is composed from that first frame on as it will be with its views, so
// their joining does not make Qt make its native window anew (a black window meanwhile); a series read after the frame then renders in the first cell. MPR entered before that frame, while the stack
// page is hidden, must not leave the stack cells without their viewports once the user returns.
TEST_F(StandaloneControllerTest, FirstFrameHoldsNoViewportAndTheCellsTakeTheirViewportsRightAfter)
{
    ASSERT_TRUE(profile.isValid());
    struct Case {
        const char* name;
        int rows;
        int cols;
        bool series; // a library with series, read only after the first frame
        bool mprBeforeFirstFrame = false;
    };
    const Case cases[] = {
        {"empty library, one cell", 1, 1, false},
        {"empty library, 2 x 2 cells", 2, 2, false},
        {"series read after the first frame", 1, 1, true},
        {"MPR entered before the first frame, then left", 1, 1, true, true},
    };
    struct Reset {
        ~Reset()
        {
            services::SettingService::instance().saveStandaloneDefaultGridLayout(1, 1);
            StandaloneAppController::updateLibraryReadHookForTesting({});
        }
    } reset;
    bool imported = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.series && !imported) { // the cases before it have the empty library
            imported = true;
            const auto folder = profile.writeStudyFolder(QStringLiteral("first-frame"));
            ASSERT_TRUE(velmora::test::waitForFuture(
                services::standalone::StandaloneDicomImportService::instance().importPaths({folder.folder}), 120000));
        }
        services::SettingService::instance().saveStandaloneDefaultGridLayout(c.rows, c.cols);
        QSemaphore gate;
        std::atomic<bool> held{false};
        StandaloneAppController::updateLibraryReadHookForTesting([&] {
            held = true;
            gate.acquire();
        });
        StandaloneAppController controller(qApp);
        StandaloneBrowserWindow& window = controller.browserWindow();
        FirstFrameRecorder firstFrame(&window);
        controller.launch();
        if (c.mprBeforeFirstFrame) {
            controller.handleMprModeChanged(true);
            ASSERT_TRUE(controller.isMprMode());
        }
        ASSERT_TRUE(waitUntil([&] { return firstFrame.seen; })) << "the window never painted";
        if (!c.mprBeforeFirstFrame) {
            EXPECT_EQ(firstFrame.surface, surfaceWithViews());
            EXPECT_EQ(firstFrame.viewports, 0);
        }

        if (c.mprBeforeFirstFrame) {
            ASSERT_TRUE(waitUntil([&] { return window.centerViewPanel()->mprPage()
                                             && window.centerViewPanel()->mprPage()->isVisible(); }))
                << "the MPR page never showed";
            controller.handleMprModeChanged(false);
            ASSERT_FALSE(controller.isMprMode());
        }
        DefaultModeView* page = window.centerViewPanel()->defaultPage();
        ASSERT_TRUE(waitUntil([&] { return page->isVisible(); })) << "the stack page never showed";
        const QList<StackViewportWidget*> cells = page->orderedStackViewportWidgets();
        ASSERT_EQ(cells.size(), c.rows * c.cols);
        const auto allAttached = [&] {
            for (StackViewportWidget* cell : cells) {
                StackViewport* viewport = cell->renderViewport();
                if (!viewport || !cell->isViewportAttached() || !viewport->isVisible())
                    return false;
            }
            return true;
        };
        // While the library is read, OpenGL does not start: the list comes first.
        ASSERT_TRUE(waitUntil([&] { return held.load(); })) << "the library read never started";
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, velmora::test::kShortestStateDeadlineMs));
        QCoreApplication::processEvents();
        for (StackViewportWidget* cell : cells)
            EXPECT_FALSE(cell->isViewportAttached()) << "a cell took its viewport before the library was read";
        EXPECT_TRUE(viewportsIn(window) == 0 || c.mprBeforeFirstFrame);

        gate.release();
        ASSERT_TRUE(waitUntil([&] { return !controller.isLibraryReadPending(); })) << "the read never came back";
        ASSERT_TRUE(waitUntil(allAttached)) << "the cells never took their viewports";
        for (StackViewportWidget* cell : cells)
            EXPECT_TRUE(cell->frameWidget()->isAncestorOf(cell->renderViewport()));
        ASSERT_NE(window.windowHandle(), nullptr);
        EXPECT_EQ(window.windowHandle()->surfaceType(), surfaceWithViews());
        if (!c.mprBeforeFirstFrame)
            EXPECT_EQ(window.windowHandle()->winId(), firstFrame.nativeWindow) << "the native window was made anew";
        if (c.series) {
            StackViewport* first = cells.first()->renderViewport();
            EXPECT_TRUE(waitUntil([&] { return !first->getRenderedImageId().isEmpty(); }))
                << "the first series never rendered";
        } else {
            EXPECT_TRUE(window.leftPanel()->emptyStateWidget()->isVisible());
        }
    }
}


// What the study list showed when the window first painted, and whether its empty page
// ("No image series") was ever painted.
class ListFirstFrameRecorder : public QObject {
public:
    explicit ListFirstFrameRecorder(StandaloneBrowserWindow& window)
        : window(window)
    {
        qApp->installEventFilter(this);
    }
    ~ListFirstFrameRecorder() override { qApp->removeEventFilter(this); }

    QSemaphore shown; // released when the window is shown
    bool painted = false;
    int rowsAtFirstFrame = -1;
    bool loadingAtFirstFrame = false;
    bool emptyPagePainted = false;

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Show && watched == &window)
            shown.release();
        if (event->type() != QEvent::Paint || !watched->isWidgetType())
            return false;
        auto* widget = static_cast<QWidget*>(watched);
        StandaloneLeftPanel* left = window.leftPanel();
        if (EmptyStateWidget* empty = left->emptyStateWidget(); widget == empty || empty->isAncestorOf(widget))
            emptyPagePainted = true;
        if (!painted && widget->window() == &window) {
            painted = true;
            const QStandardItemModel* model = left->seriesListWidget()->model;
            rowsAtFirstFrame = model ? model->rowCount() : 0;
            loadingAtFirstFrame = left->loadingStateWidget() && left->loadingStateWidget()->isVisibleTo(left);
        }
        return false;
    }

private:
    StandaloneBrowserWindow& window;
};

// The window's first frame holds the library's rows when the start-up read has ended by the time
// the window is shown; a read that ends only after that (as a large library's does) is not waited
// for: the first frame shows the loading state and the rows follow. While the library has series,
// its empty page ("No image series") is never painted.
TEST_F(StandaloneControllerTest, FirstFrameHoldsTheListRowsAndNeverTheEmptyPage)
{
    ASSERT_TRUE(profile.isValid());
    const auto folder = profile.writeStudyFolder(QStringLiteral("first-frame-list"));
    ASSERT_TRUE(velmora::test::waitForFuture(
        services::standalone::StandaloneDicomImportService::instance().importPaths({folder.folder}), 120000));
    struct Case {
        const char* name;
        bool rowsInFirstFrame;
    };
    const Case cases[] = {
        {"read ended before the window is shown", true},
        {"read ending after the window's first frame", false},
    };
    struct Reset {
        ~Reset() { StandaloneAppController::updateLibraryReadHookForTesting({}); }
    } reset;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QSemaphore gate; // holds the read in the second case until the first frame is painted
        if (c.rowsInFirstFrame) {
            // As the launcher does, the read starts before the controller; here it ends before too.
            StandaloneAppController::updateLibraryReadHookForTesting({});
            StandaloneAppController::startLibraryReadAhead();
            ASSERT_TRUE(common::utils::workPool()->waitForDone(120000)) << "the read never ended";
        }
        StandaloneAppController controller(qApp);
        ListFirstFrameRecorder recorder(controller.browserWindow());
        if (!c.rowsInFirstFrame)
            StandaloneAppController::updateLibraryReadHookForTesting([&] {
                recorder.shown.tryAcquire(1, 120000);
                gate.tryAcquire(1, 120000);
            });
        controller.launch();
        ASSERT_TRUE(waitUntil([&] { return recorder.painted; })) << "the window never painted";
        StandaloneLeftPanel& left = *controller.browserWindow().leftPanel();
        if (c.rowsInFirstFrame) {
            EXPECT_GT(recorder.rowsAtFirstFrame, 0) << "the first frame showed no rows";
            EXPECT_FALSE(recorder.loadingAtFirstFrame);
        } else {
            EXPECT_EQ(recorder.rowsAtFirstFrame, 0);
            EXPECT_TRUE(recorder.loadingAtFirstFrame) << "the first frame did not show the loading state";
            gate.release();
        }
        ASSERT_TRUE(waitUntil([&] { return !controller.isLibraryReadPending(); })) << "the read never came back";
        ASSERT_TRUE(waitUntil([&] { return left.seriesListWidget()->treeView->isVisible(); }));
        QCoreApplication::processEvents();
        EXPECT_EQ(shownSeries(left), (QStringList{"Chest CT axial #3", "Brain MR T1 #7"}));
        EXPECT_EQ(left.loadingStateWidget(), nullptr);
        EXPECT_FALSE(recorder.emptyPagePainted) << "\"No image series\" was painted while the library has series";
    }
}

// A saved primary tool the tool service refuses (settings written by hand or by another version)
// leaves the tool the groups start with; the bar and the tool panel show that one, not nothing.
TEST_F(StandaloneControllerTest, ARefusedSavedPrimaryToolLeavesTheControlsShowingTheToolInForce)
{
    QSettings(profile.settingsFile(), QSettings::IniFormat)
        .setValue(QStringLiteral("standalone/ui/primaryToolButtonId"), QStringLiteral("magnify"));
    services::SettingServiceTestAccess::reloadInstance();
    ASSERT_EQ(services::SettingService::instance().savedStandaloneUiState().primaryToolButtonId, QStringLiteral("magnify"));
    StandaloneAppController controller(qApp);
    EXPECT_TRUE(velmora::test::launchAndReadLibrary(controller)) << "the library read never came back";
    // A fresh program starts with the length tool; an earlier test of this process may have left another.
    const QString inForce = render::tools::ToolGroupManager::instance()
                                .getToolGroup(QStringLiteral("default"))
                                ->getActivePrimaryMouseButtonTool();
    const std::pair<const char*, const char*> buttons[] = {
        {"Length", "length"}, {"Angle", "angle"},  {"Bidirectional", "bidirectional"}, {"EllipticalROI", "elliptical"},
        {"CircleROI", "circle"}, {"RectangleROI", "rectangle"}, {"ArrowAnnotate", "arrow"},
        {"WindowLevel", "window-level"}, {"Pan", "pan"}, {"Zoom", "zoom"}};
    QString shownId;
    for (const auto& [tool, id] : buttons)
        if (inForce == QLatin1String(tool))
            shownId = QString::fromLatin1(id);
    ASSERT_FALSE(shownId.isEmpty()) << inForce.toStdString();
    CenterToolPanel* tools = controller.browserWindow().centerViewPanel()->toolPanelWidget();
    TopPanel* bar = controller.browserWindow().topPanel();
    for (const auto& [tool, id] : buttons) {
        const QString buttonId = QString::fromLatin1(id);
        const bool shown = bar->registeredButton(buttonId) ? bar->registeredButton(buttonId)->selected()
                                                           : tools->isToolShownActive(buttonId);
        EXPECT_EQ(shown, buttonId == shownId) << id << " while " << inForce.toStdString() << " is in force";
    }
    EXPECT_EQ(controller.currentPrimaryToolButtonId(), shownId);
    EXPECT_EQ(QSettings(profile.settingsFile(), QSettings::IniFormat).value(QStringLiteral("standalone/ui/primaryToolButtonId")),
              QStringLiteral("magnify"))
        << "the replay writes nothing";
}

TEST_F(StandaloneControllerTest, PrimaryToolChoiceIsSavedUnlessRefused)
{
    StandaloneAppController controller(qApp);
    EXPECT_TRUE(velmora::test::launchAndReadLibrary(controller)) << "the library read never came back";
    TopPanel* bar = controller.browserWindow().topPanel();
    bar->registeredButton(QStringLiteral("pan"))->onButtonClicked();
    EXPECT_EQ(services::SettingService::instance().savedStandaloneUiState().primaryToolButtonId, QStringLiteral("pan"));
    EXPECT_EQ(QSettings(profile.settingsFile(), QSettings::IniFormat).value(QStringLiteral("standalone/ui/primaryToolButtonId")),
              QStringLiteral("pan"));
    EXPECT_TRUE(bar->registeredButton(QStringLiteral("pan"))->selected());
    // The tool service made Pan the primary tool of both groups.
    auto& groups = render::tools::ToolGroupManager::instance();
    for (const QString& groupId : {QStringLiteral("default"), QStringLiteral("mpr")})
        EXPECT_EQ(groups.getToolGroup(groupId)->getActivePrimaryMouseButtonTool(), QStringLiteral("Pan"));
    // The region and spline tools' buttons make their tools primary in both groups.
    const std::pair<const char*, const char*> regions[] = {
        {"bidirectional", "Bidirectional"}, {"circle", "CircleROI"}, {"elliptical", "EllipticalROI"},
        {"rectangle", "RectangleROI"}, {"spline-roi", "SplineROI"},
        {"spline-contour-segmentation", "SplineContourSegmentationTool"}};
    for (const auto& [id, tool] : regions) {
        ASSERT_TRUE(controller.handlePrimaryToolClicked(QString::fromLatin1(id))) << id;
        for (const QString& groupId : {QStringLiteral("default"), QStringLiteral("mpr")})
            EXPECT_EQ(groups.getToolGroup(groupId)->getActivePrimaryMouseButtonTool(), QString::fromLatin1(tool));
    }
    bar->registeredButton(QStringLiteral("pan"))->onButtonClicked();
    // Ids without a tool are refused and change nothing.
    for (const char* id : {"magnify", "crosshairs", ""})
        EXPECT_FALSE(controller.handlePrimaryToolClicked(QString::fromLatin1(id))) << id;
    EXPECT_EQ(controller.currentPrimaryToolButtonId(), QStringLiteral("pan"));
    EXPECT_TRUE(bar->registeredButton(QStringLiteral("pan"))->selected());
    EXPECT_EQ(groups.getToolGroup(QStringLiteral("default"))->getActivePrimaryMouseButtonTool(), QStringLiteral("Pan"));

    // The crosshairs toggle shows and hides the MPR group's crosshairs.
    controller.topBarController()->activatePrimaryButton(QStringLiteral("mpr"));
    bar->registeredButton(QStringLiteral("crosshairs"))->onButtonClicked();
    EXPECT_TRUE(bar->registeredButton(QStringLiteral("crosshairs"))->selected());
    const auto crosshairsMode = [&] {
        return groups.getToolGroup(QStringLiteral("mpr"))->getToolOptions(QStringLiteral("Crosshairs"))->mode;
    };
    EXPECT_EQ(crosshairsMode(), render::tools::ToolMode::Passive);
    bar->registeredButton(QStringLiteral("crosshairs"))->onButtonClicked();
    EXPECT_FALSE(bar->registeredButton(QStringLiteral("crosshairs"))->selected());
    EXPECT_EQ(crosshairsMode(), render::tools::ToolMode::Disabled);

    // The brush-size slider sets the brush size of the stack and the MPR viewports alike; the ruler
    // switch the scale bars.
    controller.handleSegmentationBrushSizeChanged(40);
    EXPECT_EQ(render::tools::utilities::segmentation::getBrushSizeForToolGroup(QStringLiteral("default")), 40);
    EXPECT_EQ(render::tools::utilities::segmentation::getBrushSizeForToolGroup(QStringLiteral("mpr")), 40);
    controller.handleSegmentationBrushSizeChanged(25);
    controller.handleRulerVisibleChanged(true);
    EXPECT_TRUE(services::SettingService::instance().rulerVisible());
    EXPECT_EQ(groups.getToolGroup(QStringLiteral("default"))->getToolOptions(QStringLiteral("ScaleOverlay"))->mode,
              render::tools::ToolMode::Passive);
    controller.handleRulerVisibleChanged(false);
    EXPECT_EQ(groups.getToolGroup(QStringLiteral("default"))->getToolOptions(QStringLiteral("ScaleOverlay"))->mode,
              render::tools::ToolMode::Disabled);
}

TEST_F(StandaloneControllerTest, PanelTogglesSaveAndSettingsPageComesAndGoes)
{
    StandaloneAppController controller(qApp);
    EXPECT_TRUE(velmora::test::launchAndReadLibrary(controller)) << "the library read never came back";
    TopPanel* bar = controller.browserWindow().topPanel();
    bar->registeredButton(QStringLiteral("right-panel"))->onButtonClicked();
    EXPECT_FALSE(services::SettingService::instance().savedStandaloneUiState().rightPanelVisible);
    EXPECT_TRUE(controller.browserWindow().isRightPanelSliding());
    bar->registeredButton(QStringLiteral("tool-panel"))->onButtonClicked();
    EXPECT_FALSE(services::SettingService::instance().savedStandaloneUiState().toolPanelVisible);
    EXPECT_TRUE(controller.browserWindow().centerViewPanel()->isToolPanelAnimating());

    bar->registeredButton(QStringLiteral("setting"))->onButtonClicked();
    EXPECT_TRUE(controller.browserWindow().isSettingsPageVisible());
    SettingsPage* page = controller.browserWindow().settingsPage();
    QAbstractButton* back = nullptr;
    for (QAbstractButton* button : page->findChildren<QAbstractButton*>()) {
        if (button->objectName().contains(QStringLiteral("back"), Qt::CaseInsensitive))
            back = button;
    }
    ASSERT_NE(back, nullptr);
    back->click();
    EXPECT_FALSE(controller.browserWindow().isSettingsPageVisible());
}

TEST_F(StandaloneControllerTest, ImportRoadLeavesTheLibraryAloneOnCancelAndBadInput)
{
    StandaloneAppController controller(qApp);
    EXPECT_TRUE(velmora::test::launchAndReadLibrary(controller)) << "the library read never came back";
    StandaloneLeftPanel& left = *controller.browserWindow().leftPanel();
    EXPECT_TRUE(shownSeries(left).isEmpty());

    // The choice dialog closed, then the folder dialog cancelled: no import starts.
    whenModal([](QDialog& dialog) { dialog.reject(); });
    controller.handleImportClicked();
    EXPECT_EQ(runningImports(controller), 0);
    whenModal([](QDialog& dialog) {
        velmora::test::chooseInImportDialog(dialog, 1);
        whenModal([](QDialog& fileDialog) {
            EXPECT_NE(qobject_cast<QFileDialog*>(&fileDialog), nullptr);
            fileDialog.reject();
        });
    });
    controller.handleImportClicked();
    EXPECT_EQ(runningImports(controller), 0);
    // A cancelled files dialog neither.
    whenModal([](QDialog& dialog) {
        velmora::test::chooseInImportDialog(dialog, 0);
        whenModal([](QDialog& fileDialog) { fileDialog.reject(); });
    });
    controller.handleImportClicked();
    EXPECT_EQ(runningImports(controller), 0);

    // A folder without DICOM files and a truncated DICOM file: nothing changes, the program goes on.
    const QString junk = profile.path(QStringLiteral("junk"));
    QDir().mkpath(junk);
    {
        QFile text(junk + QStringLiteral("/readme.txt"));
        ASSERT_TRUE(text.open(QIODevice::WriteOnly));
        text.write("plain text");
    }
    const auto full = velmora::test::writeDicomImage(profile.path(QStringLiteral("whole")), QStringLiteral("a.dcm"),
                                                     velmora::test::ctOptions());
    {
        QFile source(full.path);
        ASSERT_TRUE(source.open(QIODevice::ReadOnly));
        QFile cut(junk + QStringLiteral("/cut.dcm"));
        ASSERT_TRUE(cut.open(QIODevice::WriteOnly));
        cut.write(source.read(source.size() / 3));
    }
    importAndWait(controller, {junk});
    // The skipped files are reported, not passed over in silence.
    ASSERT_EQ(dialogs.messages.size(), 1);
    EXPECT_TRUE(dialogs.messages.front().contains(QStringLiteral("cut.dcm"))) << dialogs.messages.front().toStdString();
    importAndWait(controller, {profile.path(QStringLiteral("missing-folder"))});
    EXPECT_TRUE(controller.libraryGroups().isEmpty());
    EXPECT_TRUE(shownSeries(left).isEmpty());

    // Then a real import shows up, and a repeat of it changes nothing.
    const auto folder = profile.writeStudyFolder(QStringLiteral("studies"));
    importAndWait(controller, {folder.folder});
    EXPECT_EQ(shownSeries(left), (QStringList{"Chest CT axial #3", "Brain MR T1 #7"}));
    importAndWait(controller, {folder.folder});
    EXPECT_EQ(shownSeries(left), (QStringList{"Chest CT axial #3", "Brain MR T1 #7"}));
    EXPECT_EQ(controller.firstDisplaySet()->seriesDescription, QStringLiteral("Chest CT axial"));
}

TEST_F(StandaloneControllerTest, LibraryLookups)
{
    StandaloneAppController controller(qApp);
    EXPECT_TRUE(velmora::test::launchAndReadLibrary(controller)) << "the library read never came back";
    const auto folder = profile.writeStudyFolder(QStringLiteral("studies"));
    importAndWait(controller, {folder.folder});
    const auto ct = controller.firstDisplaySet();
    ASSERT_TRUE(ct);
    ASSERT_EQ(ct->imageIds.size(), 2);
    EXPECT_EQ(controller.findDisplaySetBySeriesId(ct->seriesInstanceUid)->seriesInstanceUid, ct->seriesInstanceUid);
    EXPECT_EQ(controller.findDisplaySetBySeriesId(ct->imageIds.first())->seriesInstanceUid, ct->seriesInstanceUid);
    EXPECT_FALSE(controller.findDisplaySetBySeriesId(QString()));
    EXPECT_EQ(controller.findDisplaySetByImageId(ct->imageIds.last())->seriesInstanceUid, ct->seriesInstanceUid);
    const auto [study, series] = controller.resolveStudySeriesForImageId(ct->imageIds.last());
    EXPECT_EQ(study, controller.libraryGroups().first().studyInstanceUid);
    EXPECT_EQ(series, ct->seriesInstanceUid);
    EXPECT_EQ(controller.resolveStudySeriesForImageId(QStringLiteral("wadouri:nowhere")), std::make_pair(QString(), QString()));
    EXPECT_EQ(StandaloneAppController::displaySetListKey(*ct), ct->imageIds.first());
    services::models::DisplaySet bare;
    bare.seriesInstanceUid = QStringLiteral("1.2.3");
    EXPECT_EQ(StandaloneAppController::displaySetListKey(bare), QStringLiteral("1.2.3"));
}

TEST_F(StandaloneControllerTest, FileOpenEventsAreDeclinedAndImportNothing)
{
    StandaloneAppController controller(qApp);
    EXPECT_TRUE(velmora::test::launchAndReadLibrary(controller)) << "the library read never came back";
    const auto folder = profile.writeStudyFolder(QStringLiteral("offered"));
    const auto launcher = app::createApplicationLauncher();
    QFileOpenEvent event(QUrl::fromLocalFile(folder.ctFile));
    bool handlerSawUrl = false;
    const bool consumed = app::offerFileOpenEvent(&event, [&](const QUrl& url) {
        handlerSawUrl = url == QUrl::fromLocalFile(folder.ctFile);
        return launcher->handleFileOpenUrl(url);
    });
    EXPECT_TRUE(handlerSawUrl);
    EXPECT_FALSE(consumed);
    // Declined, the event takes Qt's own road, which opens nothing.
    QApplication::sendEvent(qApp, &event);
    QApplication::processEvents();
    EXPECT_EQ(runningImports(controller), 0);
    EXPECT_TRUE(services::standalone::StandaloneDicomImportService::instance().loadStudyDisplaySetGroups().isEmpty());
    QEvent other(QEvent::User);
    EXPECT_FALSE(app::offerFileOpenEvent(&other, [](const QUrl&) { return true; })) << "only file-open events";
}

TEST(StandaloneSettings, BlankSavedPrimaryToolStartsWithWindowLevel)
{
    velmora::test::SettingsSandbox sandbox;
    {
        QSettings store;
        store.setValue(QStringLiteral("standalone/ui/primaryToolButtonId"), QStringLiteral("   "));
        store.setValue(QStringLiteral("standalone/ui/defaultGridRows"), 0);
        store.setValue(QStringLiteral("standalone/ui/defaultGridCols"), 7);
    }
    const auto service = services::SettingServiceTestAccess::create();
    const services::StandaloneUiState ui = service->savedStandaloneUiState();
    EXPECT_EQ(ui.primaryToolButtonId, QStringLiteral("window-level"));
    EXPECT_EQ(ui.defaultGridRows, 1);
    EXPECT_EQ(ui.defaultGridCols, 3);
}

TEST_F(StandaloneControllerTest, StoredMeasurementIsRestoredIntoTheRightPanelAndItsButtonsReachTheLibrary)
{
    ASSERT_TRUE(profile.isValid());
    const auto folder = profile.writeStudyFolder(QStringLiteral("measured"));
    ASSERT_TRUE(velmora::test::waitForFuture(
        services::standalone::StandaloneDicomImportService::instance().importPaths({folder.folder}), 120000));
    auto& database = services::standalone::StandaloneDicomDatabase::instance();
    const auto groups = database.loadStudyDisplaySetGroups();
    ASSERT_FALSE(groups.isEmpty());
    const services::models::DisplaySet* ct = nullptr;
    for (const auto& displaySet : groups.first().displaySets) {
        if (displaySet.modality == QLatin1String("CT"))
            ct = &displaySet;
    }
    ASSERT_TRUE(ct);
    services::standalone::StandaloneMeasurementRecord row;
    row.id = QStringLiteral("stored-length");
    row.frameOfReferenceUid = ct->frameOfReferenceUid;
    row.referencedImageId = ct->imageIds.last();
    row.toolName = QStringLiteral("Length");
    row.cachedStatJson = QStringLiteral(R"({"length":12.5,"unit":"mm"})");
    row.createdAt = row.updatedAt = QDateTime::currentDateTime();
    row.points = {{0, 1, 2, 3}, {1, 4, 5, 6}};
    ASSERT_TRUE(database.upsertMeasurement(row));

    StandaloneAppController controller(qApp);
    EXPECT_TRUE(velmora::test::launchAndReadLibrary(controller)) << "the library read never came back";
    StandaloneMeasurementPanelView* panel = controller.browserWindow().rightPanel()->measurementPanelView();
    ASSERT_TRUE(panel);
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); // cards replaced by the start-up text refresh
    const QList<QWidget*> cards = panel->findChildren<QWidget*>(QStringLiteral("measurementCard"));
    ASSERT_EQ(cards.size(), 1);
    QWidget* card = cards.first();
    EXPECT_EQ(card->findChild<QLabel*>(QStringLiteral("measurementValuePrimaryLabel"))->text(), QStringLiteral("12.50"));
    EXPECT_TRUE(card->findChild<QWidget*>(QStringLiteral("measurementContextRow"))->toolTip().contains(ct->seriesDescription));
    EXPECT_TRUE(card->findChild<QWidget*>(QStringLiteral("measurementContextRow"))
                    ->toolTip()
                    .contains(QStringLiteral("S: %1 ").arg(ct->seriesNumber)));

    QTest::mouseClick(card->findChild<QToolButton*>(QStringLiteral("measurementNoteEditButton")), Qt::LeftButton);
    QTest::keyClicks(card->findChild<QTextEdit*>(QStringLiteral("measurementNoteEdit")), QStringLiteral("checked"));
    QTest::mouseClick(card->findChild<QPushButton*>(QStringLiteral("measurementNoteConfirmButton")), Qt::LeftButton);
    const auto stored = database.loadAllMeasurements();
    ASSERT_EQ(stored.size(), 1);
    EXPECT_EQ(stored.first().note, QStringLiteral("checked"));

    QTest::mouseClick(card->findChild<QToolButton*>(QStringLiteral("measurementDeleteButton")), Qt::LeftButton);
    EXPECT_TRUE(database.loadAllMeasurements().isEmpty());
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(panel->findChildren<QWidget*>(QStringLiteral("measurementCard")).isEmpty());
}

TEST_F(StandaloneControllerTest, MprOfImagesOfTwoSizesSaysWhyInsteadOfTryAgain)
{
    ASSERT_TRUE(profile.isValid());
    // The program's services, as the controller starts them, read the files.
    StandaloneAppController controller(qApp);
    // Two slices of one series, 16 and 24 pixels square: the volume build refuses them.
    const QString folder = profile.path(QStringLiteral("two-sizes"));
    velmora::test::DicomImageOptions options = velmora::test::ctOptions();
    const auto files = velmora::test::writeDicomSeries(folder, options, 2, 0.0, QStringLiteral("mixed"),
                                                       [](int slice, velmora::test::DicomImageOptions& o) {
                                                           if (slice == 1)
                                                               o.rows = o.columns = 24;
                                                       });
    QList<QString> ids;
    for (const auto& file : files)
        ids.append(data::dicom::wadouri::buildFileImageId(file.path, 1));
    const auto future = render::cache::createAndCacheVolume(QStringLiteral("mixed-sizes"), ids);
    ASSERT_TRUE(velmora::test::waitForFuture(future, 60000));
    QString reason;
    try {
        data::dicom::futures::takeResult(future, QStringLiteral("mixed"));
    } catch (const std::exception& error) {
        reason = QString::fromUtf8(error.what());
    }
    ASSERT_FALSE(reason.isEmpty()) << "the build took images of two sizes";
    EXPECT_EQ(reason.toStdString(), std::string(render::cache::kSliceLayoutMismatch));

    const auto& language = services::LanguageService::instance();
    const QString title = language.text(QStringLiteral("dialog.message.displayFailed"));
    controller.handleMprVolumeLoadFailed(QStringLiteral("s"), reason);
    controller.handleMprVolumeLoadFailed(QStringLiteral("s"), QString::fromUtf8(render::cache::kSliceLayoutNoMajority));
    controller.handleMprVolumeLoadFailed(QStringLiteral("s"), QStringLiteral("sortImageIdsAndGetSpacing: no position"));
    controller.handleMprVolumeLoadFailed(QStringLiteral("s"), QString::fromUtf8(render::cache::kSliceLayoutNoPlace));
    controller.handleMprVolumeLoadFailed(QStringLiteral("s"), QString::fromUtf8(render::cache::kSliceLayoutOnePosition));
    controller.handleMprVolumeLoadFailed(QStringLiteral("s"), QStringLiteral("out of memory"));
    EXPECT_EQ(dialogs.messages,
              (QStringList{title + QStringLiteral(" | ") + language.text(QStringLiteral("dialog.message.mprImageSizesDiffer")),
                           title + QStringLiteral(" | ") + language.text(QStringLiteral("volume.failure.noMajority")),
                           title + QStringLiteral(" | ") + language.text(QStringLiteral("volume.failure.noGeometry")),
                           title + QStringLiteral(" | ") + language.text(QStringLiteral("volume.failure.noGeometry")),
                           title + QStringLiteral(" | ") + language.text(QStringLiteral("volume.failure.onePosition")),
                           title + QStringLiteral(" | ")
                               + language.text(QStringLiteral("dialog.message.operationFailedTryAgain"))}));

    // In every language the sentence itself is shown, never taken for a technical text.
    auto& settable = services::LanguageService::instance();
    for (const QString code : {QStringLiteral("zh-Hans"), QStringLiteral("ja"), QStringLiteral("zh-Hant"), QStringLiteral("es"),
                               QStringLiteral("fr"), QStringLiteral("de"), QStringLiteral("pt"), QStringLiteral("ko"),
                               QStringLiteral("en")}) {
        SCOPED_TRACE(code.toStdString());
        settable.applyConfiguredLanguage(code);
        for (const char* reason : {render::cache::kSliceLayoutNoMajority, render::cache::kSliceLayoutNoPlace,
                                   render::cache::kSliceLayoutOnePosition}) {
            dialogs.messages.clear();
            controller.handleMprVolumeLoadFailed(QStringLiteral("s"), QString::fromUtf8(reason));
            ASSERT_EQ(dialogs.messages.size(), 1);
            EXPECT_TRUE(dialogs.messages.front().endsWith(volumeFailureText(QString::fromUtf8(reason))))
                << dialogs.messages.front().toStdString();
        }
    }
}

// The top bar's Invert shows the user's inversion of the working view: pressed after a click on a
// MONOCHROME1 series (whose own picture is inverted already, so a polarity-wide "inverted" would have
// shown it pressed before), released on another cell's upright series, pressed again on coming back,
// released by a reset; in MPR it shows the page's.
TEST_F(StandaloneControllerTest, TheInvertButtonShowsTheUsersInversionOfTheWorkingView)
{
    const velmora::test::DicomImageOptions cr =
        series(velmora::test::monochrome1Options(), "1.2.826.0.1.3680043.8.498.110.1", "CR MONOCHROME1");
    const velmora::test::DicomImageOptions ct = series(velmora::test::ctOptions(), "1.2.826.0.1.3680043.8.498.110.2", "CT");
    StandaloneAppController controller(qApp);
    importAndLaunch(controller, {cr, ct}, 2);
    if (HasFatalFailure())
        return;
    CenterViewPanel* center = controller.browserWindow().centerViewPanel();
    ASSERT_NE(center, nullptr);
    TopNavToolButton* invert = controller.browserWindow().topPanel()->registeredButton(QStringLiteral("invert"));
    ASSERT_NE(invert, nullptr);
    TopNavToolButton* reset = controller.browserWindow().topPanel()->registeredButton(QStringLiteral("reset-view"));
    ASSERT_NE(reset, nullptr);

    controller.handleGridLayoutSelected(1, 2);
    controller.handleDefaultViewportDisplaySetDropped(1, 2, ct.seriesInstanceUid);
    controller.handleDefaultViewportDisplaySetDropped(1, 1, cr.seriesInstanceUid);
    StackViewport* crView = center->defaultPage()->findViewportWidgetByRowCol(1, 1)->renderViewport();
    StackViewport* ctView = center->defaultPage()->findViewportWidgetByRowCol(1, 2)->renderViewport();
    ASSERT_TRUE(waitUntil([&] {
        return !crView->getRenderedImageId().isEmpty() && !ctView->getRenderedImageId().isEmpty();
    }, 30000));
    ASSERT_TRUE(crView->isInvertedDisplay()) << "MONOCHROME1 shows inverted of itself";
    EXPECT_FALSE(invert->selected()) << "the file's polarity is no Invert of the user's";

    invert->onButtonClicked();
    EXPECT_TRUE(crView->isInverted());
    EXPECT_FALSE(crView->isInvertedDisplay()) << "the user's Invert turns the MONOCHROME1 picture upright";
    EXPECT_TRUE(invert->selected());
    invert->onButtonClicked();
    EXPECT_FALSE(crView->isInverted());
    EXPECT_TRUE(crView->isInvertedDisplay());
    EXPECT_FALSE(invert->selected());
    invert->onButtonClicked();
    EXPECT_TRUE(invert->selected());

    // Another cell, upright and not inverted by the user; then the first again.
    controller.syncDefaultViewportSelection(1, 2, true);
    EXPECT_FALSE(invert->selected());
    controller.syncDefaultViewportSelection(1, 1, true);
    EXPECT_TRUE(invert->selected());

    // Reset brings the file's own picture back and releases the button.
    reset->onButtonClicked();
    EXPECT_FALSE(crView->isInverted());
    EXPECT_TRUE(crView->isInvertedDisplay());
    EXPECT_FALSE(invert->selected());

    // MPR: the page's inversion, cleared for each series it shows; back in the grid the cell's.
    invert->onButtonClicked();
    ASSERT_TRUE(invert->selected());
    controller.handleMprModeChanged(true);
    EXPECT_FALSE(invert->selected());
    invert->onButtonClicked();
    EXPECT_TRUE(center->mprPage()->isInvertAll());
    EXPECT_TRUE(invert->selected());
    controller.handleMprModeChanged(false);
    EXPECT_TRUE(invert->selected()) << "the selected cell's inversion";
}

// A colour image is never inverted, so while the selected cell shows one the top bar's Invert is
// disabled, neither acting nor looking as if it did; the user's Invert of the series' grey images
// stays and shows again on them. The series is a CT stack made with pydicom with one RGB image in
// its middle; which file is the colour one is read back with pydicom.
TEST_F(StandaloneControllerTest, TheInvertButtonIsDisabledWhileTheSelectedCellShowsAColourImage)
{
    ASSERT_TRUE(profile.isValid());
    QString error;
    const std::optional<QByteArray> listing = velmora::test::runPythonFixture(
        QStringLiteral("volume_geometry_series.py"), profile.path(QStringLiteral("mixed")), &error,
        {QStringLiteral("gap-rgb-in-ct")});
    ASSERT_TRUE(listing) << error.toStdString();
    const QJsonObject written = QJsonDocument::fromJson(*listing).array().at(0).toObject();
    QStringList files;
    for (const QJsonValue& file : written.value(QStringLiteral("files")).toArray())
        files.append(file.toString());
    ASSERT_GT(files.size(), 3);

    ASSERT_TRUE(velmora::test::waitForFuture(
        services::standalone::StandaloneDicomImportService::instance().importPaths(files), 120000));
    StandaloneAppController controller(qApp);
    ASSERT_TRUE(velmora::test::launchAndReadLibrary(controller)) << "the library read never came back";
    const std::optional<services::models::DisplaySet> mixed =
        controller.findDisplaySetBySeriesId(written.value(QStringLiteral("seriesUid")).toString());
    ASSERT_TRUE(mixed);
    CenterViewPanel* center = controller.browserWindow().centerViewPanel();
    TopNavToolButton* invert = controller.browserWindow().topPanel()->registeredButton(QStringLiteral("invert"));
    ASSERT_TRUE(center && invert);
    controller.handleDefaultViewportDisplaySetDropped(1, 1, mixed->seriesInstanceUid);
    controller.syncDefaultViewportSelection(1, 1, true);
    StackViewport* view = center->defaultPage()->findViewportWidgetByRowCol(1, 1)->renderViewport();
    ASSERT_NE(view, nullptr);

    const QList<QString> ids = view->imageIds();
    ASSERT_EQ(ids.size(), files.size());
    // Which of the files the cell reads (the library's own copies) is the colour one, as pydicom reads them.
    QStringList shownFiles;
    for (const QString& id : ids)
        shownFiles.append(data::dicom::wadouri::parseImageId(id).filePath);
    QProcess reader;
    reader.start(QStringLiteral("/usr/bin/python3"),
                 QStringList{QStringLiteral("-c"),
                             QStringLiteral("import sys, pydicom\n"
                                            "for p in sys.argv[1:]:\n"
                                            "    if pydicom.dcmread(p, stop_before_pixels=True).SamplesPerPixel == 3:\n"
                                            "        print(p)\n")}
                     + shownFiles);
    ASSERT_TRUE(reader.waitForFinished(120000) && reader.exitCode() == 0) << reader.readAllStandardError().toStdString();
    const QStringList colourFiles = QString::fromUtf8(reader.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
    ASSERT_EQ(colourFiles.size(), 1) << "the series holds one colour image";
    const auto colourAt = std::find(shownFiles.begin(), shownFiles.end(), colourFiles.front());
    const int colourIndex = int(colourAt - shownFiles.begin());
    ASSERT_GT(colourIndex, 0) << "it lies among the grey images";
    const auto showImage = [&](int index) {
        view->scroll(index - view->currentImageIndex(), false);
        return waitUntil([&] { return view->getRenderedImageId() == ids.at(index); }, 30000);
    };

    ASSERT_TRUE(showImage(colourIndex - 1));
    ASSERT_FALSE(view->showsColour());
    EXPECT_TRUE(invert->buttonEnabled());
    invert->onButtonClicked();
    ASSERT_TRUE(view->isInverted());
    ASSERT_TRUE(invert->selected());

    // Onto the colour image: nothing to invert there.
    ASSERT_TRUE(showImage(colourIndex));
    ASSERT_TRUE(view->showsColour());
    EXPECT_FALSE(invert->buttonEnabled()) << "Invert does not act on a colour image";
    EXPECT_FALSE(view->isInvertedDisplay());
    EXPECT_TRUE(invert->selected()) << "the user's Invert of the grey images is kept";
    // A hand's click on it, and the action the click would ask for, each change nothing.
    QTest::mouseClick(invert, Qt::LeftButton);
    EXPECT_TRUE(view->isInverted()) << "the click turned the grey images' setting";
    EXPECT_TRUE(invert->selected());
    controller.handleStandaloneActionClicked(QStringLiteral("invert"));
    EXPECT_TRUE(view->isInverted()) << "the action turned the grey images' setting";
    EXPECT_TRUE(invert->selected());
    EXPECT_FALSE(invert->buttonEnabled());

    // Back on a grey image: the Invert acts again and shows the user's setting as before.
    ASSERT_TRUE(showImage(colourIndex + 1 < ids.size() ? colourIndex + 1 : colourIndex - 2));
    EXPECT_TRUE(invert->buttonEnabled());
    EXPECT_TRUE(invert->selected());
    EXPECT_TRUE(view->isInvertedDisplay());
    invert->onButtonClicked();
    EXPECT_FALSE(view->isInverted()) << "it acts again";
    EXPECT_FALSE(invert->selected());
}

// The MPR page shows every series it takes without the user's inversion; the top bar's Invert must
// then be released, whether the series came by a click in the list or by a drop on the page.
TEST_F(StandaloneControllerTest, TheInvertButtonIsReleasedWhenTheMprPageTakesAnotherSeries)
{
    const velmora::test::DicomImageOptions first =
        series(velmora::test::ctOptions(), "1.2.826.0.1.3680043.8.498.111.1", "CT one");
    const velmora::test::DicomImageOptions second =
        series(velmora::test::ctOptions(), "1.2.826.0.1.3680043.8.498.111.2", "CT two");
    StandaloneAppController controller(qApp);
    importAndLaunch(controller, {first, second}, 3);
    if (HasFatalFailure())
        return;
    CenterViewPanel* center = controller.browserWindow().centerViewPanel();
    TopNavToolButton* invert = controller.browserWindow().topPanel()->registeredButton(QStringLiteral("invert"));
    ASSERT_TRUE(center && invert);
    const std::optional<services::models::DisplaySet> one = controller.findDisplaySetBySeriesId(first.seriesInstanceUid);
    const std::optional<services::models::DisplaySet> two = controller.findDisplaySetBySeriesId(second.seriesInstanceUid);
    ASSERT_TRUE(one && two);

    controller.handleMprModeChanged(true);
    const std::pair<const char*, std::function<void()>> ways[] = {
        {"a click in the list", [&] { controller.handleDisplaySetClicked(*two); }},
        {"a drop on the page", [&] { controller.handleMprDisplaySetDropped(one->seriesInstanceUid); }},
    };
    for (const auto& [way, takeAnother] : ways) {
        SCOPED_TRACE(way);
        invert->onButtonClicked();
        ASSERT_TRUE(center->mprPage()->isInvertAll());
        ASSERT_TRUE(invert->selected());
        takeAnother();
        EXPECT_FALSE(center->mprPage()->isInvertAll()) << "the page shows the new series as it is";
        EXPECT_FALSE(invert->selected()) << "the button shows no inversion the page does not have";
    }
    // The page's last volume shown: no build's answer is left waiting behind the test.
    EXPECT_TRUE(waitUntil([&] {
        auto* viewport = RenderingEngine::instance()->getVolumeViewport(QStringLiteral("mpr-1-1"));
        return viewport && viewport->volumeId() == render::cache::seriesVolumeId(one->seriesInstanceUid)
               && viewport->getImageData();
    }, 60000)) << "the series dropped last never showed";
    EXPECT_FALSE(invert->selected());
}

// The list's highlight and the information panel name the series on the screen: in MPR the page's,
// back in the grid the selected cell's, also when another series was shown in MPR meanwhile.
TEST_F(StandaloneControllerTest, TheListAndTheInformationPanelNameTheSeriesOnTheScreenAcrossMpr)
{
    const velmora::test::DicomImageOptions first =
        series(velmora::test::ctOptions(), "1.2.826.0.1.3680043.8.498.112.1", "CT one");
    const velmora::test::DicomImageOptions second =
        series(velmora::test::ctOptions(), "1.2.826.0.1.3680043.8.498.112.2", "CT two");
    StandaloneAppController controller(qApp);
    importAndLaunch(controller, {first, second}, 3);
    if (HasFatalFailure())
        return;
    const std::optional<services::models::DisplaySet> one = controller.findDisplaySetBySeriesId(first.seriesInstanceUid);
    const std::optional<services::models::DisplaySet> two = controller.findDisplaySetBySeriesId(second.seriesInstanceUid);
    ASSERT_TRUE(one && two);
    CenterViewPanel* center = controller.browserWindow().centerViewPanel();
    QTreeView* list = controller.browserWindow().leftPanel()->seriesListWidget()->treeView;
    QLabel* shownName = controller.browserWindow().rightPanel()->infoPanelView()->valueLabels().seriesName;
    const auto named = [&](const char* description) {
        const std::string wanted = description;
        EXPECT_EQ(list->currentIndex().data(SeriesDescriptionRole).toString().toStdString(), wanted)
            << "the list's highlight";
        EXPECT_EQ(shownName->text().toStdString(), wanted) << "the information panel";
        EXPECT_EQ(controller.currentDisplaySet() ? controller.currentDisplaySet()->seriesDescription.toStdString() : "",
                  wanted);
    };

    // Two cells, the first selected.
    controller.handleGridLayoutSelected(1, 2);
    controller.handleDefaultViewportDisplaySetDropped(1, 2, two->seriesInstanceUid);
    controller.handleDefaultViewportDisplaySetDropped(1, 1, one->seriesInstanceUid);
    {
        SCOPED_TRACE("the grid");
        named("CT one");
    }
    controller.handleMprModeChanged(true);
    {
        SCOPED_TRACE("MPR shows the selected cell's series");
        named("CT one");
    }
    // The hand clicks the second series' row in the list.
    StudySeriesListWidget* rows = controller.browserWindow().leftPanel()->seriesListWidget();
    const QModelIndex twoRow = rows->rowIndexBySeriesUid.value(two->seriesInstanceUid);
    ASSERT_TRUE(twoRow.isValid());
    ASSERT_TRUE(waitUntil([&] { return list->isVisible() && list->visualRect(twoRow).isValid(); }));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, list->visualRect(twoRow).center());
    ASSERT_TRUE(waitUntil([&] { return center->mprPage()->volumeId() == render::cache::seriesVolumeId(two->seriesInstanceUid); }))
        << "the click never reached the list";
    {
        SCOPED_TRACE("MPR took another series");
        named("CT two");
    }
    controller.handleMprModeChanged(false);
    ASSERT_EQ(center->getDefaultModeViewportSeriesId(1, 1), one->seriesInstanceUid);
    {
        SCOPED_TRACE("back in the grid, the selected cell shows the first series");
        named("CT one");
    }
    // Both volumes built: no build's answer is left waiting behind the test.
    EXPECT_TRUE(waitUntil([&] {
        auto& volumes = render::cache::IImageVolumeCache::instance();
        return volumes.getVolume(render::cache::seriesVolumeId(one->seriesInstanceUid))
               && volumes.getVolume(render::cache::seriesVolumeId(two->seriesInstanceUid));
    }, 60000));
}

// A series whose images make no volume, opened in MPR by the top bar's button: once the message
// is answered, the page still says why in the view, in the chosen language, until another series
// comes; the next series' own volume brings its own line (none here).
TEST_F(StandaloneControllerTest, TheMprPageSaysWhyItsSeriesMadeNoVolumeUntilAnotherSeriesComes)
{
    ASSERT_TRUE(profile.isValid());
    velmora::test::DicomImageOptions mixed = velmora::test::ctOptions();
    mixed.seriesDescription = QStringLiteral("Two sizes");
    velmora::test::writeDicomSeries(profile.path(QStringLiteral("source/mixed")), mixed, 4, 2.0, QStringLiteral("mixed"),
                                    [](int slice, velmora::test::DicomImageOptions& o) {
                                        if (slice % 2 == 1)
                                            o.rows = o.columns = 24;
                                    });
    velmora::test::DicomImageOptions plain = velmora::test::ctOptions();
    plain.seriesDescription = QStringLiteral("Plain");
    velmora::test::writeDicomSeries(profile.path(QStringLiteral("source/plain")), plain, 4, 2.0, QStringLiteral("plain"));
    ASSERT_TRUE(velmora::test::waitForFuture(
        services::standalone::StandaloneDicomImportService::instance().importPaths({profile.path(QStringLiteral("source"))}),
        120000));
    StandaloneAppController controller(qApp);
    EXPECT_TRUE(velmora::test::launchAndReadLibrary(controller)) << "the library read never came back";
    const auto seriesNamed = [&](const QString& description) {
        for (const auto& group : controller.libraryGroups())
            for (const auto& displaySet : group.displaySets)
                if (displaySet.seriesDescription == description)
                    return displaySet;
        return services::models::DisplaySet();
    };
    const services::models::DisplaySet failing = seriesNamed(QStringLiteral("Two sizes"));
    const services::models::DisplaySet good = seriesNamed(QStringLiteral("Plain"));
    ASSERT_EQ(failing.imageIds.size(), 4);
    ASSERT_EQ(good.imageIds.size(), 4);
    controller.handleDisplaySetClicked(failing);

    MprModeView* page = controller.browserWindow().centerViewPanel()->mprPage();
    QLabel* line = page->volumeNoticeLine();
    auto& language = services::LanguageService::instance();
    const auto wanted = [&] {
        return language.text(QStringLiteral("dialog.message.displayFailed")) + QLatin1Char(' ')
               + language.text(QStringLiteral("volume.failure.sizesDiffer"));
    };
    const auto shownLine = [&] { return line->isVisibleTo(&controller.browserWindow()) ? line->text() : QString(); };
    QWidget* mprButton = controller.browserWindow().topPanel()->registeredButton(QStringLiteral("mpr"));
    ASSERT_NE(mprButton, nullptr);
    QTest::mouseClick(mprButton, Qt::LeftButton, Qt::NoModifier, mprButton->rect().center());
    ASSERT_TRUE(velmora::test::waitUntil([&] { return !dialogs.messages.isEmpty(); }, 60000)) << "no failure told";
    EXPECT_EQ(dialogs.messages.front(), language.text(QStringLiteral("dialog.message.displayFailed")) + QStringLiteral(" | ")
                                            + language.text(QStringLiteral("dialog.message.mprImageSizesDiffer")));
    // The message answered: the page keeps the sentence, inside its own width.
    QCoreApplication::processEvents();
    EXPECT_EQ(shownLine(), wanted());
    EXPECT_TRUE(page->rect().contains(line->geometry())) << "the line lies outside the page";
    EXPECT_TRUE(wanted().endsWith(QLatin1Char('.')));

    // In another language the page says it again in that language.
    controller.handleLanguageChanged(QStringLiteral("de"));
    EXPECT_EQ(shownLine(), wanted());
    EXPECT_TRUE(shownLine().startsWith(QStringLiteral("Anzeige fehlgeschlagen."))) << shownLine().toStdString();
    controller.handleLanguageChanged(QStringLiteral("en"));

    // Another series in MPR: its volume builds, and the line goes.
    dialogs.clear();
    controller.handleDisplaySetClicked(good);
    ASSERT_TRUE(velmora::test::waitUntil([&] {
        auto* viewport = RenderingEngine::instance()->getVolumeViewport(QStringLiteral("mpr-1-1"));
        return viewport && viewport->volumeId() == render::cache::seriesVolumeId(good.seriesInstanceUid)
               && viewport->getImageData();
    }, 60000)) << "the plain series never showed";
    EXPECT_EQ(shownLine(), QString());
    EXPECT_TRUE(dialogs.messages.isEmpty()) << dialogs.messages.join(u'\n').toStdString();

    // And back: said again.
    controller.handleDisplaySetClicked(failing);
    ASSERT_TRUE(velmora::test::waitUntil([&] { return !dialogs.messages.isEmpty(); }, 60000));
    EXPECT_EQ(shownLine(), wanted());
    // Leaving MPR and coming back with the plain series clears it too.
    controller.handleMprModeChanged(false);
    controller.handleDisplaySetClicked(good);
    controller.handleMprModeChanged(true);
    EXPECT_EQ(shownLine(), QString());
}
