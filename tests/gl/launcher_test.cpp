// The program as a user meets it: the real launcher in a temporary profile, and the built
// executable started as a child process on the same X server.

#include "app/application_launcher.h"
#include "app/standalone/standalone_browser_window.h"
#include "data/dicom/image_id.h"
#include "render/core/stack_viewport.h"
#include "services/language_service.h"
#include "services/tool_service.h"
#include "services/imaging_pointer_tool_binding_config.h"
#include "services/standalone_setting_service.h"
#include "services/standalone/standalone_dicom_import_service.h"
#include "services/standalone/standalone_library_lock.h"
#include "ui/center_playback_panel.h"
#include "ui/center_view_panel.h"
#include "app/standalone/controllers/standalone_app_controller_messages.h"
#include "render/core/rendering_engine.h"
#include "render/core/volume_viewport.h"
#include "ui/default_mode_view.h"
#include "ui/mpr_grid_view.h"
#include "ui/mpr_mode_view.h"
#include "ui/settings_page.h"
#include "ui/settings_page_controls.h"
#include "ui/stack_viewport_segmentation_overlay.h"
#include "ui/top_nav_tool_button.h"
#include "ui/volume_3d_viewport_widget.h"
#include "ui/volume_3d_window.h"
#include "ui/volume_viewport_widget.h"
#include "ui/stack_viewport_left_bottom_overlay.h"
#include "ui/stack_viewport_left_top_overlay.h"
#include "ui/stack_viewport_right_top_overlay.h"
#include "ui/stack_viewport_widget.h"
#include "ui/standalone_left_panel.h"
#include "ui/standalone_series_group.h"
#include "ui/study_series_list_widget.h"
#include "ui/top_nav_button_group_view.h"
#include "ui/top_panel.h"

#include "support/pydicom_suv.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QLabel>
#include <QMimeData>
#include <QSlider>
#include <QTreeView>
#include <QDeadlineTimer>
#include <QFile>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QHash>
#include <QShortcut>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <vector>

#include "child_program.h"
#include "gl_projection.h"
#include "gl_test_support.h"
#include "series_list_rows.h"
#include "support/app_profile.h"
#include "support/settings_page_lookup.h"
#include "support/live_shortcuts.h"
#include "ui/settings_page_test_support.h"
#include "support/future_wait.h"
#include "support/modal_driver.h"
#include "support/recording_http_server.h"

using velmora::test::AppProfile;
using velmora::test::ProgramIdentity;
using velmora::test::languageSelect;
using velmora::test::settingsSwitch;
using velmora::test::RecordedHttpRequest;
using velmora::test::RecordingHttpServer;
using velmora::test::pickFolder;
using velmora::test::gl::seriesRow;
using velmora::test::waitUntil;
using velmora::test::whenModal;

namespace {

StandaloneBrowserWindow* mainWindow()
{
    // The window is looked up anew on each call, as the launcher owns it: the result is null
    // before it is built and after it is gone.
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* window = dynamic_cast<StandaloneBrowserWindow*>(widget))
            return window;
    }
    return nullptr;
}

// The cell has drawn the image it is on.
bool rendersCurrentImage(StackViewportWidget* cell)
{
    // Two empty ids compare equal too, so a caller has to rule out a cell that has no image yet,
    // either by its series as showsImage does or by asking for a non-empty id.
    return cell && cell->renderViewport() && cell->renderViewport()->getRenderedImageId() == cell->currentImageId();
}

// The library shows its managed copies of the files: cells are matched by series and index.
bool showsImage(StackViewportWidget* cell, const QString& seriesId, int index)
{
    return rendersCurrentImage(cell) && cell->seriesId() == seriesId && cell->currentImageIndex() == index;
}

// Runs the step every 20 ms once the main window is shown; after four minutes it reports the
// stage it stalled at and closes every window, which ends the launcher's loop.
void pollShownWindow(QTimer& steps, const int& stage, std::function<void(StandaloneBrowserWindow*)> step)
{
    // The four minutes start here and not when the timer is started. The deadline is shared with
    // the lambda below, which outlives this call.
    auto deadline = std::make_shared<QDeadlineTimer>(240000);
    steps.setInterval(20);
    // Timer and stage are captured by reference, so both must outlive the launcher's run, and a
    // stall reports the stage reached by then. The step is moved into the lambda, which lives as
    // long as the connection to the timer.
    QObject::connect(&steps, &QTimer::timeout, [&steps, &stage, deadline, step = std::move(step)] {
        StandaloneBrowserWindow* window = mainWindow();
        // Tested before the window is looked at, so a launcher that does not show a window at all
        // is reported as well.
        if (deadline->hasExpired()) {
            ADD_FAILURE() << "stalled at stage " << stage;
            steps.stop();
            QApplication::closeAllWindows();
            return;
        }
        if (window && window->isVisible())
            step(window);
    });
}

// Runs the real launcher with the step polled as above; it must end normally.
void runLauncherSteps(QTimer& steps, const int& stage, std::function<void(StandaloneBrowserWindow*)> step)
{
    pollShownWindow(steps, stage, std::move(step));
    // Started before run(), because run() blocks until the launcher's event loop has ended. The
    // timer needs that loop to fire, so no step can come before it.
    steps.start();
    EXPECT_EQ(app::createApplicationLauncher()->run(*qApp), 0) << "the launcher's exit code";
}

// The last step: polling stops, and the closed window ends the launcher's loop.
void finishSteps(QTimer& steps, StandaloneBrowserWindow* window)
{
    // Stopped first, so that no further step runs against a window that is closing.
    steps.stop();
    window->close();
}

// The import road: top-bar button, "folder", the folder typed into Qt's dialog.
void importFolderFromTopBar(TopPanel& bar, const QString& folder)
{
    // The handlers are set before the click, because the click leads to modal dialogs that have to
    // be answered while they are open. The second handler is set from within the first, so it
    // meets the file dialog and not the choice dialog. The folder is copied into both, which keeps
    // them independent of this call's arguments.
    whenModal([folder](QDialog& choice) {
        velmora::test::chooseInImportDialog(choice, 1);
        whenModal([folder](QDialog& files) { pickFolder(files, folder); });
    });
    bar.registeredButton(QStringLiteral("standalone-import"))->onButtonClicked();
}

// Once the left panel has slid out: hidden, and the store says so. False while it slides.
bool leftPanelSlidOut(StandaloneBrowserWindow* window, const QString& settingsFile)
{
    // Callers return from their step on false and ask again at the next tick; the checks below run
    // once the slide is over. Reading the key from the named file shows what was stored, not what
    // the widget believes.
    if (window->isLeftPanelSliding())
        return false;
    EXPECT_FALSE(window->leftPanel()->isVisible());
    EXPECT_EQ(QSettings(settingsFile, QSettings::IniFormat).value(QStringLiteral("standalone/ui/leftPanelVisible")),
              false);
    return true;
}

// Calls back when the main window receives its show event, inside launch().
class ShowWatcher : public QObject {
public:
    explicit ShowWatcher(std::function<void()> onShown)
        : shown(std::move(onShown))
    {
    }
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // Installed on the application, the filter sees the events of all objects in the main
        // thread, so event type and class are both tested. A window that is shown again calls back
        // again; it is up to the callback to keep the first call.
        if (event->type() == QEvent::Show && dynamic_cast<StandaloneBrowserWindow*>(watched))
            shown();
        // False lets the event go on to its receiver, so watching changes nothing for the window.
        return false;
    }

private:
    std::function<void()> shown;
};

} // namespace

// Runs the launcher in this process and drives it by stages: check the start position, wait for
// the start event, import a folder, slide the left panel out, cancel a second import, close. A
// stage that returns without raising the number is tried again at the next tick. When the loop has
// ended, the test looks at what was recorded at the first show event and at the requests received.
TEST(Launcher, RealLauncherInATemporaryProfile)
{
    AppProfile profile;
    ASSERT_TRUE(profile.isValid());
    ProgramIdentity identity;
    QApplication& application = *qApp;
    // The names have to be set before QSettings is used without arguments, as they decide which
    // file it opens.
    app::setUpApplication(application);
    EXPECT_EQ(QCoreApplication::organizationName(), QStringLiteral("fenwarden"));
    EXPECT_EQ(QCoreApplication::applicationName(), QStringLiteral("ardenvue"));
    EXPECT_EQ(QGuiApplication::applicationDisplayName(), QStringLiteral("Velmora"));
    const QImage icon = QGuiApplication::windowIcon().pixmap(QSize(64, 64)).toImage();
    ASSERT_FALSE(icon.isNull()) << "AppIcon.ico is found and read";
    // The samples below follow the middle column of the 64 pixel icon: row 10 hits the ring and
    // row 4 the panel colour above it, while (0, 0) lies in the corner that is cut off.
    EXPECT_EQ(icon.size(), QSize(64, 64));
    EXPECT_EQ(QColor(icon.pixel(32, 10)), QColor(QStringLiteral("#20D7E5"))) << "its accent ring";
    EXPECT_EQ(QColor(icon.pixel(32, 4)), QColor(QStringLiteral("#1A1E21"))) << "on the panel colour";
    EXPECT_EQ(qAlpha(icon.pixel(0, 0)), 0) << "rounded, transparent corner";

    // Takes the place of the analytics service: it records requests on this machine, and the
    // setting written below sends the program's tracking here. Both have to be in place before the
    // launcher runs.
    RecordingHttpServer server([](const RecordedHttpRequest&) { return velmora::test::HttpAnswer::reply(200, "{\"status\":1}"); });
    ASSERT_TRUE(server.listen());
    QSettings().setValue(QStringLiteral("analytics/mixpanelTrackUrl"), server.baseUrl() + QStringLiteral("/track"));
    const QString settingsFile = QSettings().fileName();
    // Cuts the last two parts off the profile's settings path, so that a/b/c.conf becomes a, and
    // asks that the file in use lies below that folder. If it did not, the steps that follow would
    // change settings outside the temporary profile.
    ASSERT_TRUE(settingsFile.startsWith(profile.settingsFile().section(QLatin1Char('/'), 0, -3)));
    const auto studies = profile.writeStudyFolder(QStringLiteral("studies"));

    // Before the loop's first turn nothing has run; launch() then shows the window before the
    // start event is requested (its anonymous id is written when the request is built). The user's
    // steps then run one after the other from a polling timer, each when the last one has settled.
    bool idWrittenBeforeShow = true;
    // Both variables start with values that fail the checks at the end, true and -1, so a show
    // event that is missed does not go unnoticed. A negative number also marks that no show has
    // been seen yet.
    int requestsAtShow = -1;
    // Queued before the launcher runs, so it fires when the loop first turns. At that time the
    // window must exist but not be visible.
    QTimer::singleShot(0, &application, [&] {
        ASSERT_NE(mainWindow(), nullptr) << "the controller has built its window";
        EXPECT_FALSE(mainWindow()->isVisible()) << "not shown before launch";
    });
    ShowWatcher onShow([&] {
        // Keeps the state at the first show and ignores later ones, which would come after the
        // start event and spoil the comparison.
        if (requestsAtShow < 0) {
            requestsAtShow = int(server.requests().size());
            idWrittenBeforeShow = QSettings().contains(QStringLiteral("analytics/mixpanelAnonymousDistinctId"));
        }
    });
    // Installed on the application rather than on the window, because the window does not exist
    // yet.
    application.installEventFilter(&onShow);
    int stage = 0;
    QTimer steps;
    runLauncherSteps(steps, stage, [&](StandaloneBrowserWindow* window) {
        StandaloneLeftPanel& left = *window->leftPanel();
        TopPanel& bar = *window->topPanel();
        switch (stage) {
        case 0: {
            EXPECT_EQ(window->size(), QSize(1280, 820));
            const QRect available = window->screen()->availableGeometry();
            // Centred in the area the desktop leaves free: in one of 1920 by 1080 that starts at
            // (0, 0), the expected position is (320, 130).
            EXPECT_EQ(window->pos(), QPoint(available.left() + (available.width() - 1280) / 2,
                                            available.top() + (available.height() - 820) / 2));
            EXPECT_TRUE(velmora::test::layoutKeys(settingsFile).isEmpty()) << "start-up writes no layout key";
            stage = 1;
            return;
        }
        case 1: {
            // The request arrives over a socket some turns after the window is shown, so the stage
            // waits for it instead of expecting it at once.
            if (server.requests().isEmpty())
                return;
            EXPECT_TRUE(server.requests().first().body.contains("standalone_app_started"));
            stage = 2;
            importFolderFromTopBar(bar, studies.folder);
            return;
        }
        case 2: {
            if (velmora::test::shownSeries(left).size() < 2)
                return;
            // Builds the row text from the tags 0008,103e (series description) and 0020,0011
            // (series number) as dcmdump prints them, so the expected text does not come from the
            // program's own DICOM reader.
            const auto expected = [](const QString& file) {
                return velmora::test::dcmdumpValue(file, QStringLiteral("0008,103e")) + QStringLiteral(" #")
                       + velmora::test::dcmdumpValue(file, QStringLiteral("0020,0011"));
            };
            EXPECT_EQ(velmora::test::shownSeries(left), (QStringList{expected(studies.ctFile), expected(studies.mrFile)}));
            // A fixed text as well: two strings that are wrong in the same way would pass the
            // comparison above.
            EXPECT_EQ(velmora::test::shownSeries(left).first(), QStringLiteral("Chest CT axial #3")) << "dcmdump read it";
            velmora::test::gl::saveScreenshot(window->grab().toImage(), QStringLiteral("launcher_after_import"));
            // The left-panel toggle slides the panel out and saves false.
            bar.registeredButton(QStringLiteral("left-panel"))->onButtonClicked();
            // The slide has begun when the handler returns, so the next stage can wait for its end
            // without mistaking a panel that has not moved yet for one that is done.
            EXPECT_TRUE(window->isLeftPanelSliding());
            stage = 3;
            return;
        }
        case 3: {
            if (!leftPanelSlidOut(window, settingsFile))
                return;
            EXPECT_EQ(window->leftGutterWidget()->width(), 8);
            // A cancelled folder dialog starts no import.
            whenModal([&](QDialog& choice) {
                velmora::test::chooseInImportDialog(choice, 1);
                // The choice dialog is answered as for a real import and just the file dialog is
                // turned down, so the cancel happens at the last moment before an import would
                // start.
                whenModal([](QDialog& files) { files.reject(); });
            });
            // (The controller test counts its import watchers; here the list must simply stay.)
            bar.registeredButton(QStringLiteral("standalone-import"))->onButtonClicked();
            stage = 4;
            return;
        }
        case 4:
            EXPECT_EQ(velmora::test::shownSeries(left).size(), 2);
            stage = 5;
            // The timer keeps watching the deadline in case the loop did not end with the window.
            window->close();
            return;
        default:
            return;
        }
    });
    // The watcher's callback refers to locals of this test, so it is taken off as soon as the loop
    // has ended.
    application.removeEventFilter(&onShow);
    EXPECT_EQ(mainWindow(), nullptr) << "the controller took its window with it";
    // Counted after the loop has ended, so import, panel toggle and closing are covered too: none
    // of them may have sent a second request.
    EXPECT_EQ(server.requests().size(), 1) << "exactly one start event";
    EXPECT_EQ(requestsAtShow, 0);
    EXPECT_FALSE(idWrittenBeforeShow);
    // The setting service lives as long as the process, and the test left the panel hidden, so the
    // value is put back for the tests that follow.
    services::SettingService::instance().saveStandaloneLeftPanelVisible(true);
}

namespace {

const QColor kWindowColour(QStringLiteral("#111418"));

// The left 288 pixels of the window below its top bar, in screen coordinates.
QRect leftStrip(const QRect& window)
{
    return QRect(window.left(), window.top() + 64, 288, window.height() - 64);
}

// Bright pixels: the card texts of the study list (its header and empty page draw none this light).
int brightPixels(const QImage& image, const QRect& area)
{
    // Each true comparison adds 1. Qt's bottom() and right() are the last row and column inside
    // the rectangle, hence <= in both loops.
    int count = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            count += qGray(image.pixel(x, y)) > 200;
    return count;
}

// The pixels of the area other than the colour: how many, where (window coordinates) and the
// first one's colour, so a failure says what stood there.
struct OtherPixels {
    int count = 0;
    // The smallest rectangle around the differing pixels; it stays empty while count is 0.
    QRect bounds;
    QColor first;
};

OtherPixels pixelsOtherThan(const QImage& image, const QRect& area, const QColor& colour)
{
    OtherPixels found;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor pixel(image.pixel(x, y));
            if (pixel == colour)
                continue;
            // The old count is tested before it is raised, so the colour is taken from the topmost
            // differing row, at its leftmost differing pixel.
            if (found.count++ == 0)
                found.first = pixel;
            // Grows the rectangle to take in this pixel: after (3, 70) and (5, 72) it covers x
            // 3..5 and y 70..72. United with the empty start value it is just the first pixel.
            found.bounds |= QRect(x, y, 1, 1);
        }
    return found;
}

using velmora::test::gl::ChildProgram;

// Grabs the screen every 100 ms until the predicate holds for a grab; that grab, or null.
QImage grabUntil(const std::function<bool(const QImage&)>& done, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    // Has expired from the start, so the first grab is taken without delay. After that the
    // predicate returns early until 100 ms have gone by, however often waitUntil asks, which keeps
    // the number of full-screen grabs low.
    QDeadlineTimer nextGrab(0);
    // Is still null when the time runs out, as no grab was accepted; callers test for that.
    QImage found;
    waitUntil([&] {
        if (!nextGrab.hasExpired())
            return false;
        nextGrab.setRemainingTime(100);
        // Window id 0 stands for the whole screen, so windows of other processes, such as the
        // started child, are in the picture too.
        const QImage shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
        if (!done(shot))
            return false;
        found = shot;
        return true;
    }, timeoutMs);
    return found;
}

} // namespace

// Starts the built executable twice with its own data and settings folders below the temporary
// profile. The first run must show the library that this process imported beforehand and send one
// start event; then the settings file is edited, and the second run must come up with its left
// panel hidden. As the child is another process, the test learns about it through the screen, the
// HTTP server and the settings file.
TEST(Launcher, BuiltProgramShowsTheLibraryAndStartsWithTheSavedLayout)
{
    AppProfile profile;
    ASSERT_TRUE(profile.isValid());
    const QString childRoot = profile.path(QStringLiteral("child"));
    // This path and the next contain the organisation and application names, since the child
    // derives its data folder and settings file from them. If the names change, both paths have to
    // follow, or the child starts with an empty library and default settings.
    const QString childData = childRoot + QStringLiteral("/data/fenwarden/ardenvue");
    const QString childSettings = childRoot + QStringLiteral("/config/fenwarden/ardenvue.conf");
    // The folder has to exist before the database file can be created in it.
    QDir().mkpath(childData);

    // The child's library, filled here through the import service.
    services::standalone::StandaloneDicomDatabase::instance().setDatabasePath(
        childData + QStringLiteral("/standalone_dicom_library.sqlite"));
    const auto studies = profile.writeStudyFolder(QStringLiteral("studies"));
    // The import runs in the background and may take up to two minutes; a child started before its
    // end would find a library that is half filled.
    ASSERT_TRUE(velmora::test::waitForFuture(
        services::standalone::StandaloneDicomImportService::instance().importPaths({studies.folder}), 120000));
    // The child owns its library once it starts: this process only filled it.
    services::standalone::StandaloneLibraryLock::release(childData + QStringLiteral("/standalone_dicom_library.sqlite"));

    RecordingHttpServer server([](const RecordedHttpRequest&) { return velmora::test::HttpAnswer::reply(200, "{\"status\":1}"); });
    ASSERT_TRUE(server.listen());
    {
        // The inner scope matters: QSettings writes its changes at the latest when it is
        // destroyed, so the file is complete before the child reads it.
        QSettings store(childSettings, QSettings::IniFormat);
        store.setValue(QStringLiteral("analytics/mixpanelTrackUrl"), server.baseUrl() + QStringLiteral("/track"));
    }

    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    // The place where the child is expected to put its window. It is worked out from the screen,
    // because a window of another process cannot be asked here. On a screen of 1920 by 1080 the
    // corner is (320, 130).
    const QRect window((screen.width() - 1280) / 2, (screen.height() - 820) / 2, 1280, 820);
    // Painted: the centre area's bottom gutter (its grid cells show series) and the right panel show
    // their colours.
    const auto painted = [&](const QImage& shot) {
        // Two sample points decide: one in the middle, 4 pixels above the lower edge, and one 100
        // pixels in from the right edge and 300 down. Both colours must match exactly, so a screen
        // where just one of the two areas is drawn does not count yet.
        return QColor(shot.pixel(window.center().x(), window.bottom() - 4)) == kWindowColour
               && QColor(shot.pixel(window.right() - 100, window.top() + 300)) == QColor(QStringLiteral("#1A1E21"));
    };

    {
        ChildProgram child(childRoot);
        ASSERT_TRUE(child.started());
        // Study cards fill the left strip, below its search header, once the list is painted.
        const QRect cards = leftStrip(window).adjusted(0, 80, 0, 0);
        // The two colours can be there before the study list is filled; more than 100 bright
        // pixels in the card area show that its text has been drawn as well.
        const QImage shot = grabUntil([&](const QImage& s) { return painted(s) && brightPixels(s, cards) > 100; }, 120000);
        ASSERT_FALSE(shot.isNull()) << "the window with its study list appeared";
        velmora::test::gl::saveScreenshot(shot.copy(window), QStringLiteral("launcher_child_library"));
        ASSERT_TRUE(waitUntil([&] { return server.requests().size() == 1; }, 60000)) << "its one start event";
    }

    {
        // The second start reads these values. As above, the end of the scope makes sure that they
        // are in the file by then.
        QSettings store(childSettings, QSettings::IniFormat);
        store.setValue(QStringLiteral("standalone/ui/leftPanelVisible"), false);
        store.setValue(QStringLiteral("standalone/ui/primaryToolButtonId"), QString());
    }
    {
        // Wait until the first child's window has left the screen.
        ASSERT_FALSE(grabUntil([&](const QImage& s) { return !painted(s); }, 30000).isNull());
        ChildProgram child(childRoot);
        ASSERT_TRUE(child.started());
        const QImage shot = grabUntil(painted, 120000);
        ASSERT_FALSE(shot.isNull());
        velmora::test::gl::saveScreenshot(shot.copy(window), QStringLiteral("launcher_child_left_hidden"));
        // The hidden panel's 8-pixel gutter is plain at once (a sliding panel would cover it); the grid
        // fills the rest of the strip.
        const QRect gutter(window.left(), window.top() + 64, 8, window.height() - 64);
        // The gutter must have one single colour. A panel that is still sliding out would leave
        // other pixels, and their bounds, given relative to the window, tell which part was
        // covered.
        const OtherPixels other = pixelsOtherThan(shot, gutter, kWindowColour);
        EXPECT_EQ(other.count, 0) << "plain at once, no slide; other pixels within x "
                                  << other.bounds.left() - window.left() << ".." << other.bounds.right() - window.left()
                                  << ", y " << other.bounds.top() - window.top() << ".."
                                  << other.bounds.bottom() - window.top() << ", first "
                                  << other.first.name().toStdString();
    }
    // The file is read again after the run: a start with a hidden panel must not have changed the
    // saved value.
    EXPECT_FALSE(QSettings(childSettings, QSettings::IniFormat).value(QStringLiteral("standalone/ui/leftPanelVisible")).toBool());
}

// ---- the stack grid through the real launcher ---------------------------------------------------

namespace {

// A 16 x 16 image of 4 x 4 blocks, each of one stored value, so block centres are exact on screen.
std::vector<int32_t> blockPixels(int seed)
{
    // Integer division gives the block number: row 9, column 13 is block 2 * 4 + 3 = 11 and holds
    // 900 + 275 = 1175 for seed 0. Each seed adds 200 to all blocks, so slices and series can be
    // told apart by their greys.
    std::vector<int32_t> values(256);
    for (int row = 0; row < 16; ++row)
        for (int column = 0; column < 16; ++column)
            values[size_t(row * 16 + column)] = 900 + 25 * ((row / 4) * 4 + column / 4) + 200 * seed;
    return values;
}

// 256 equal bins over the window's range, black to white, clamped.
int greyFor(double value, const render::core::VoiRange& range)
{
    // The upper limit itself falls into bin 256 and is clamped to 255. In the window 0..500 the
    // value 250 gives 250 * 256 / 500 = 128; values outside the window end at 0 or 255.
    return std::clamp(int(std::floor((value - range.lower) * 256.0 / (range.upper - range.lower))), 0, 255);
}

render::core::VoiRange dicomWindow(double width, double centre)
{
    // The linear window of DICOM: its range is width - 1 wide and centred half a unit below the
    // stated centre. Width 400 and centre 40 give 40 - 0.5 - 199.5 = -160 as lower and 239 as
    // upper limit.
    return {centre - 0.5 - (width - 1.0) / 2.0, centre - 0.5 + (width - 1.0) / 2.0};
}

// The window the CT series open with.
const render::core::VoiRange kCtWindow = dicomWindow(400.0, 40.0);

// The grey of the viewport's frame where the centre of the file's pixel (i, j) lies.
int greyAtPixel(const QImage& frame, StackViewport& viewport, const velmora::test::DicomFile& file, int i, int j)
{
    // Goes from the file's own geometry through the camera to a place on the screen, so zoom, pan
    // and rotation of the viewport are allowed for. The place is then rounded to a whole pixel.
    const QPointF at = velmora::test::gl::projectWithCamera(*viewport.getCamera(), viewport.size(),
                                                              velmora::test::gl::voxelWorld(file, i, j));
    return qGray(frame.pixel(at.toPoint()));
}

// Compares the frame on screen with the greys of four block centres of the file.
void expectProbes(StackViewport& viewport, const velmora::test::DicomFile& file, const render::core::VoiRange& range,
                  const char* what)
{
    // The frame is captured once and all probes read it, so they belong to the same drawing. A
    // null frame ends this helper with a failure, but the calling step goes on.
    const QImage frame = viewport.captureCurrentFrame();
    ASSERT_FALSE(frame.isNull()) << what;
    // Four pixels in four different blocks. The direct neighbours of each belong to its own block,
    // so linear smoothing between pixels does not change its grey. Pixel (13, 9) of the first CT
    // image holds 1175, which is 151 HU, and (151 + 160) * 256 / 399 = 199.5 gives grey 199.
    for (const auto& [i, j] : std::vector<std::pair<int, int>>{{1, 1}, {6, 2}, {13, 9}, {10, 14}}) {
        // Row comes before column in this call, so j stands before i.
        const int expected = greyFor(file.modalityValueAt(0, j, i), range);
        EXPECT_NEAR(greyAtPixel(frame, viewport, file, i, j), expected, 1) << what << " at pixel " << i << "," << j;
    }
}

// The series row's own drag payload for the display set, entered and dropped on the target's
// centre; the target accepts both.
void dropOnCentre(QWidget* target, const services::models::DisplaySet& displaySet)
{
    // The events hold a plain pointer to the payload, so it has to stay alive until both are
    // delivered. sendEvent delivers at once, and the enter event goes first, as in a real drag.
    std::unique_ptr<QMimeData> payload(StudySeriesListWidget::buildDisplaySetMimeData(displaySet));
    const QPoint centre(target->width() / 2, target->height() / 2);
    QDragEnterEvent enter(centre, Qt::CopyAction, payload.get(), Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(centre, Qt::CopyAction, payload.get(), Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &drop);
    EXPECT_TRUE(drop.isAccepted());
}

// The modality's options for one series of a library, in the given study when one is named.
velmora::test::DicomImageOptions seriesOptions(velmora::test::DicomImageOptions options, const QString& description,
                                               int number, const QString& studyUid = QString())
{
    options.seriesDescription = description;
    options.seriesNumber = number;
    // An empty uid leaves the study that the modality's options came with, so a library's first
    // series can be written before any study uid is known.
    if (!studyUid.isEmpty())
        options.studyInstanceUid = studyUid;
    return options;
}

// A CT series, number 1, whose slice k holds the stored values pixels(k).
std::vector<velmora::test::DicomFile> writeCtSeries(const QString& folder, const QString& description, int slices,
                                                    std::vector<int32_t> (*pixels)(int))
{
    return velmora::test::writeDicomSeries(folder, seriesOptions(velmora::test::ctOptions(), description, 1), slices, 0.0,
                                           QStringLiteral("ct"),
                                           [pixels](int slice, velmora::test::DicomImageOptions& options) {
                                               // Runs for each slice and replaces its pixel values;
                                               // what was set above is shared by the whole series.
                                               options.pixelValues = pixels(slice);
                                           });
}

// What a test has put into its library, kept to look up uids, paths and expected pixel values. A
// member stays empty when the test writes no such series.
struct GridLibrary {
    std::vector<velmora::test::DicomFile> ct;
    std::vector<velmora::test::DicomFile> mr;
    std::vector<std::vector<velmora::test::DicomFile>> more;
};

GridLibrary writeGridLibrary(const QString& folder, int extraSeries)
{
    GridLibrary library;
    library.ct = writeCtSeries(folder + QStringLiteral("/ct"), QStringLiteral("Grid CT"), 2, blockPixels);
    // The other series take over the study uid of the CT, so all of them form one study. Each has
    // its own seed: 0 and 1 for the two CT slices, 3 for MR, and from 4 on for the extras, which
    // makes a mix-up visible in the greys.
    velmora::test::DicomImageOptions mr =
        seriesOptions(velmora::test::mrOptions(), QStringLiteral("Grid MR"), 2, library.ct.front().studyInstanceUid);
    mr.pixelValues = blockPixels(3);
    library.mr = velmora::test::writeDicomSeries(folder + QStringLiteral("/mr"), mr, 1, 0.0, QStringLiteral("mr"));
    for (int k = 0; k < extraSeries; ++k) {
        // The numbers 10, 11 and so on keep the extras apart from CT and MR, which are 1 and 2.
        velmora::test::DicomImageOptions extra =
            seriesOptions(velmora::test::ctOptions(), QStringLiteral("Grid extra %1").arg(k), 10 + k,
                          library.ct.front().studyInstanceUid);
        extra.pixelValues = blockPixels(4 + k);
        library.more.push_back(velmora::test::writeDicomSeries(folder + QStringLiteral("/extra%1").arg(k), extra, 1, 0.0,
                                                               QStringLiteral("x%1").arg(k)));
    }
    return library;
}

// The program's identity, a local analytics endpoint, a saved grid size and an imported library,
// ready for the real launcher.
struct GridLaunch {
    GridLaunch(const AppProfile& profile, int rows, int cols, int extraSeries,
               const std::function<GridLibrary(const QString&)>& writeLibrary = {})
        : server([](const RecordedHttpRequest&) { return velmora::test::HttpAnswer::reply(200, "{}"); })
    {
        // The order matters: names first, because QSettings() depends on them; then the server,
        // whose address goes into the settings; then grid size and library, which must be there
        // when the launcher starts. If the server cannot listen or the import does not finish,
        // ready stays false and the test stops at its ASSERT.
        app::setUpApplication(*qApp);
        if (!server.listen())
            return;
        QSettings().setValue(QStringLiteral("analytics/mixpanelTrackUrl"), server.baseUrl() + QStringLiteral("/track"));
        services::SettingService::instance().saveStandaloneDefaultGridLayout(rows, cols);
        const QString folder = profile.path(QStringLiteral("grid"));
        // A writer given by the test replaces the standard library, and extraSeries then has no
        // effect.
        library = writeLibrary ? writeLibrary(folder) : writeGridLibrary(folder, extraSeries);
        ready = velmora::test::waitForFuture(
            services::standalone::StandaloneDicomImportService::instance().importPaths({folder}), 120000);
    }
    // The saved grid size belongs to a process-wide service, so it goes back to 1 x 1 for the next
    // test. Tests declare the profile before this object, so the profile still exists when this
    // runs.
    ~GridLaunch() { services::SettingService::instance().saveStandaloneDefaultGridLayout(1, 1); }

    ProgramIdentity identity;
    RecordingHttpServer server;
    GridLibrary library;
    bool ready = false;
};

} // namespace

// Walks through the grid by stages: the first series opens in cell (1, 1), a click shows MR there,
// the popup adds a second cell, a drop fills it with CT, the slider moves it to image 2, and a new
// window changes its greys. A stage triggers an action and the following one waits until the
// result is on screen, so background loading needs no fixed delay.
TEST(Launcher, StackGridOpensClicksDropsAndScrollsThroughTheRealLauncher)
{
    AppProfile profile;
    ASSERT_TRUE(profile.isValid());
    GridLaunch launch(profile, 1, 1, 0);
    ASSERT_TRUE(launch.ready);
    const GridLibrary& library = launch.library;
    const QString ctUid = library.ct.front().seriesInstanceUid;
    const QString mrUid = library.mr.front().seriesInstanceUid;

    int stage = 0;
    QTimer steps;
    // Page and cells are looked up again on each tick, since the grid can change between two
    // stages. An ASSERT in here leaves just the lambda: the stage number stays, and the step is
    // tried again until the deadline closes the windows.
    runLauncherSteps(steps, stage, [&](StandaloneBrowserWindow* window) {
        DefaultModeView* page = window->centerViewPanel()->defaultPage();
        // Can be null while the cell does not exist; showsImage treats that as not ready.
        StackViewportWidget* first = page->findViewportWidgetByRowCol(1, 1);
        switch (stage) {
        case 0: // the first series appears in cell (1, 1) on the turn after the window
            if (!showsImage(first, ctUid, 0))
                return;
            EXPECT_EQ(first->seriesId(), ctUid);
            expectProbes(*first->renderViewport(), library.ct.front(), kCtWindow, "first series");
            stage = 1;
            return;
        case 1: { // a click on the MR row shows MR in the selected cell
            StudySeriesListWidget* list = window->leftPanel()->seriesListWidget();
            const QModelIndex mrRow = seriesRow(*window->leftPanel(), QStringLiteral("Grid MR"));
            ASSERT_TRUE(mrRow.isValid());
            // Sends the view's clicked signal for the row directly, so no mouse position has to be
            // worked out and the row need not be scrolled into view.
            emit list->treeView->clicked(mrRow);
            stage = 2;
            return;
        }
        case 2:
            if (!showsImage(first, mrUid, 0))
                return;
            EXPECT_EQ(first->seriesId(), mrUid);
            // The grid popup's 1 x 2, then the CT row's own drag payload dropped on cell (1, 2).
            window->topPanel()->showGridLayoutPopup();
            ASSERT_NE(window->topPanel()->layoutPopup(), nullptr);
            window->topPanel()->layoutPopup()->onLayoutSelected(1, 2);
            stage = 3;
            return;
        case 3: {
            StackViewportWidget* second = page->findViewportWidgetByRowCol(1, 2);
            ASSERT_NE(second, nullptr) << "the grid grew to 1 x 2";
            // The size picked in the popup is also saved as the default for later starts, which is
            // why GridLaunch resets it.
            EXPECT_EQ(QSettings().value(QStringLiteral("standalone/ui/defaultGridCols")).toInt(), 2);
            services::models::DisplaySet ct;
            // The payload names the images by the paths the test wrote. The cell may show other
            // paths, the library's copies, so the next stage compares series and index.
            ct.seriesInstanceUid = ctUid;
            for (const auto& file : library.ct)
                ct.imageIds.append(data::dicom::wadouri::buildFileImageId(file.path, 1));
            dropOnCentre(second->renderViewport(), ct);
            stage = 4;
            return;
        }
        case 4: {
            StackViewportWidget* second = page->findViewportWidgetByRowCol(1, 2);
            if (!showsImage(second, ctUid, 0))
                return;
            EXPECT_EQ(second->seriesId(), ctUid);
            EXPECT_TRUE(second->isSelected());
            EXPECT_EQ(first->seriesId(), mrUid) << "the other cell keeps its series";
            // The playback bar's slider moves the selected cell to the second CT image.
            CenterPlaybackPanel* bar = window->centerViewPanel()->playbackBar();
            EXPECT_EQ(bar->frameLabelWidget()->text(), QStringLiteral("1 / 2"));
            // The slider counts from 0 and the label from 1, so value 1 is the second image.
            bar->frameSliderWidget()->setValue(1);
            stage = 5;
            return;
        }
        case 5: {
            StackViewportWidget* second = page->findViewportWidgetByRowCol(1, 2);
            if (!showsImage(second, ctUid, 1))
                return;
            // Takes the fourth label of the block; value() gives null instead of failing when
            // there are fewer, and the ASSERT catches that. The order in which the block holds its
            // labels therefore matters to this test.
            const QLabel* imageLine = second->rightTopOverlayWidget()->findChildren<QLabel*>().value(3);
            ASSERT_NE(imageLine, nullptr);
            EXPECT_EQ(imageLine->text(), QStringLiteral("Im:<span style=\"color:#5ACCE6;\">2</span>/2"));
            expectProbes(*second->renderViewport(), library.ct.at(1), kCtWindow, "second CT image");
            // A new window changes the greys and the window line.
            second->renderViewport()->setVOI({0.0, 500.0}, false);
            expectProbes(*second->renderViewport(), library.ct.at(1), {0.0, 500.0}, "after setVOI");
            const QLabel* windowLine = second->leftBottomOverlayWidget()->findChildren<QLabel*>().value(0);
            ASSERT_NE(windowLine, nullptr);
            // The reverse of dicomWindow: the range 0..500 has the width 500 - 0 + 1 = 501 and the
            // centre 250 + 0.5 = 250.5.
            EXPECT_EQ(windowLine->text(), QStringLiteral("WW/WL: 501/250.5"));
            velmora::test::gl::saveScreenshot(window->grab().toImage(), QStringLiteral("main_window_stack_grid_steps"));
            finishSteps(steps, window);
            return;
        }
        default:
            return;
        }
    });
    // 5 is the last stage, and it closes the window without raising the number. A lower value
    // means that the loop ended before all steps were done.
    EXPECT_EQ(stage, 5);
}

// Starts with a saved 2 x 2 grid and a library of exactly four series: CT, MR and two extras. A
// single step waits for all four cells; the pixel checks run after the launcher has ended, on a
// picture taken while the window was still open.
TEST(Launcher, SavedTwoByTwoGridShowsFourSeries)
{
    AppProfile profile;
    ASSERT_TRUE(profile.isValid());
    GridLaunch launch(profile, 2, 2, 2);
    ASSERT_TRUE(launch.ready);

    QImage grab;
    QStringList shown;
    // Needed for the report of a stall; with a single step it stays 0.
    const int stage = 0; // one step: all four cells rendered
    QTimer steps;
    runLauncherSteps(steps, stage, [&](StandaloneBrowserWindow* window) {
        const auto& cells = window->centerViewPanel()->defaultPage()->orderedStackViewportWidgets();
        if (cells.size() != 4)
            return;
        for (StackViewportWidget* cell : cells) {
            // The empty id is ruled out first, because a cell without an image could pass as
            // rendered when both its ids are empty.
            if (cell->currentImageId().isEmpty() || !rendersCurrentImage(cell))
                return;
        }
        shown.clear();
        for (StackViewportWidget* cell : cells)
            shown.append(cell->seriesId());
        // Has to happen before finishSteps closes the window, as the checks further down need the
        // picture when the window is gone.
        grab = velmora::test::gl::grabFromScreen(*window, [](const QImage& image) { return !image.isNull(); });
        finishSteps(steps, window);
    });

    // If the deadline ended the run, the list is empty and the test stops here, before it touches
    // the picture.
    ASSERT_EQ(shown.size(), 4);
    // A set drops duplicates, so a size of 4 means that no series is shown twice.
    EXPECT_EQ(QSet<QString>(shown.begin(), shown.end()).size(), 4) << "four different series";
    ASSERT_FALSE(grab.isNull());
    velmora::test::gl::saveScreenshot(grab, QStringLiteral("main_window_grid"));
    // Each quarter of the centre area shows an image: bright block pixels in all four cells.
    const QRect centre = grab.rect().adjusted(300, 70, -300, -20);
    for (const QRect& quarter : {QRect(centre.topLeft(), centre.size() / 2),
                                 QRect(centre.center().x(), centre.top(), centre.width() / 2, centre.height() / 2),
                                 QRect(centre.left(), centre.center().y(), centre.width() / 2, centre.height() / 2),
                                 QRect(centre.center(), centre.size() / 2)}) {
        int bright = 0;
        // A sample on each fourth pixel in both directions is enough: about 7700 per quarter, of
        // which more than 50 must be brighter than 60. The two dark window colours checked in the
        // test of the built program have greys near 20 and 30, so they do not count.
        for (int y = quarter.top(); y < quarter.bottom(); y += 4)
            for (int x = quarter.left(); x < quarter.right(); x += 4)
                bright += qGray(grab.pixel(x, y)) > 60 ? 1 : 0;
        EXPECT_GT(bright, 50) << "quarter at " << quarter.x() << "," << quarter.y();
    }
}

// ---- MPR mode and the 3D window through the real launcher ----------------------------------------

using velmora::test::gl::Vec3;

namespace {

// Voxel (i, j) of CT slice k holds 900 + 8 i + 4 j + 20 k stored (HU = stored - 1024): every voxel
// of a plane differs, and all of them lie inside the CT window 400/40.
std::vector<int32_t> rampPixels(int slice)
{
    // The steps along column, row and slice are 8, 4 and 20, so a swap of two axes changes the
    // value wherever the two indices differ. The largest value is 900 + 120 + 60 + 100 = 1180, or
    // 156 HU, and the smallest 900, or -124 HU. Both lie within -160..239, so no voxel is clipped
    // to black or white.
    std::vector<int32_t> values(256);
    for (int j = 0; j < 16; ++j)
        for (int i = 0; i < 16; ++i)
            values[size_t(j * 16 + i)] = 900 + 8 * i + 4 * j + 20 * slice;
    return values;
}

GridLibrary writeMprLibrary(const QString& folder)
{
    GridLibrary library;
    library.ct = writeCtSeries(folder + QStringLiteral("/ct"), QStringLiteral("MPR CT"), 6, rampPixels);
    velmora::test::DicomImageOptions mr =
        seriesOptions(velmora::test::mrOptions(), QStringLiteral("MPR MR"), 2, library.ct.front().studyInstanceUid);
    library.mr = velmora::test::writeDicomSeries(folder + QStringLiteral("/mr"), mr, 3, 0.0, QStringLiteral("mr"));
    // A series that cannot form a volume: its second image has another size.
    velmora::test::DicomImageOptions odd =
        seriesOptions(velmora::test::ctOptions(), QStringLiteral("MPR two sizes"), 3,
                      library.ct.front().studyInstanceUid);
    library.more.push_back(velmora::test::writeDicomSeries(
        folder + QStringLiteral("/odd"), odd, 2, 0.0, QStringLiteral("odd"),
        [](int slice, velmora::test::DicomImageOptions& options) {
            // The first image keeps its size and the second becomes 12 x 12. Each file can be read
            // by itself; the trouble starts when the two are to form one volume.
            if (slice == 1) {
                options.rows = 12;
                options.columns = 12;
            }
        }));
    return library;
}

// The CT series as pydicom reads it: world position and modality value of every voxel.
struct ReferenceVoxel {
    Vec3 world;
    std::array<int, 3> index; // column, row, slice in the order of the slices along their normal
    double value = 0.0;
};

// Gives the tests an independent reading of pixels and geometry: a Python script opens the files
// with pydicom and prints them as JSON, one object per file. An empty result means that Python
// failed or took more than a minute, which the caller notices by the number of voxels.
std::vector<ReferenceVoxel> readWithPydicom(const std::vector<velmora::test::DicomFile>& files)
{
    QStringList arguments{QStringLiteral("-c"), QStringLiteral(R"(
import json, sys, pydicom
out = []
for path in sys.argv[1:]:
    d = pydicom.dcmread(path)
    a = d.pixel_array.astype(float) * float(d.get('RescaleSlope', 1)) + float(d.get('RescaleIntercept', 0))
    out.append({'ipp': [float(x) for x in d.ImagePositionPatient], 'iop': [float(x) for x in d.ImageOrientationPatient],
                'spacing': [float(x) for x in d.PixelSpacing], 'values': a.tolist()})
print(json.dumps(out))
)")};
    // With -c, Python sets sys.argv[0] to "-c" itself, so the script finds the paths from
    // sys.argv[1] on.
    for (const auto& file : files)
        arguments << file.path;
    QProcess process;
    // The system's Python is preferred; the one on the search path is used where that file does
    // not exist.
    process.start(QFile::exists(QStringLiteral("/usr/bin/python3")) ? QStringLiteral("/usr/bin/python3")
                                                                     : QStringLiteral("python3"),
                  arguments);
    if (!process.waitForFinished(60000) || process.exitCode() != 0)
        return {};
    QJsonArray slices = QJsonDocument::fromJson(process.readAllStandardOutput()).array();
    // Slices in the order of their position along the normal.
    std::vector<QJsonObject> ordered;
    for (const auto& slice : slices)
        ordered.push_back(slice.toObject());
    // The cross product of row and column direction is the slice normal, and its dot product with
    // the position is the place along that normal. For an axial series with the directions (1, 0,
    // 0) and (0, 1, 0) this is the z coordinate.
    const auto along = [](const QJsonObject& slice) {
        const QJsonArray iop = slice[QStringLiteral("iop")].toArray();
        const Vec3 row{iop[0].toDouble(), iop[1].toDouble(), iop[2].toDouble()};
        const Vec3 column{iop[3].toDouble(), iop[4].toDouble(), iop[5].toDouble()};
        const QJsonArray ipp = slice[QStringLiteral("ipp")].toArray();
        return velmora::test::gl::dot(velmora::test::gl::cross(row, column),
                                      Vec3{ipp[0].toDouble(), ipp[1].toDouble(), ipp[2].toDouble()});
    };
    // The order of the files need not be the order in space, so the slice index k is given out
    // after sorting.
    std::sort(ordered.begin(), ordered.end(),
              [&](const QJsonObject& a, const QJsonObject& b) { return along(a) < along(b); });
    std::vector<ReferenceVoxel> voxels;
    for (int k = 0; k < int(ordered.size()); ++k) {
        const QJsonObject& slice = ordered[size_t(k)];
        const QJsonArray iop = slice[QStringLiteral("iop")].toArray();
        const QJsonArray ipp = slice[QStringLiteral("ipp")].toArray();
        const QJsonArray spacing = slice[QStringLiteral("spacing")].toArray();
        const QJsonArray rows = slice[QStringLiteral("values")].toArray();
        for (int j = 0; j < rows.size(); ++j) {
            const QJsonArray row = rows[j].toArray();
            for (int i = 0; i < row.size(); ++i) {
                ReferenceVoxel voxel;
                // PixelSpacing holds the distance between rows first and between columns second,
                // so i goes with spacing[1] and j with spacing[0]. The position of a slice is the
                // centre of its first pixel, so no half pixel is added.
                for (int a = 0; a < 3; ++a)
                    voxel.world[size_t(a)] = ipp[a].toDouble() + iop[a].toDouble() * i * spacing[1].toDouble()
                                             + iop[3 + a].toDouble() * j * spacing[0].toDouble();
                voxel.index = {i, j, k};
                voxel.value = row[i].toDouble();
                voxels.push_back(voxel);
            }
        }
    }
    return voxels;
}

// Compares the plane a cell shows with the reference series: where the plane passes between two
// voxels neighbouring along an axis (or through one), the expected value is their linear blend at
// the crossing. Probes a few places off the volume's faces; returns how many were compared.
int expectPlaneMatches(VolumeViewportWidget* cell, const std::vector<ReferenceVoxel>& voxels, bool inverted,
                       const char* what)
{
    // Works out the expected greys from the reference voxels together with the viewport's own
    // camera and window, so it does not need to know the orientation of the cell, and a plane
    // between two slices is handled as well.
    VolumeViewport* viewport = cell->renderViewport();
    const render::core::Camera camera = *viewport->getCamera();
    const render::core::VoiRange range = *viewport->getProperties().voiRange;
    // Renders and handles pending events first, so that the grab shows the state from which camera
    // and window were read.
    viewport->render();
    QApplication::processEvents();
    const QImage frame = viewport->grab().toImage();
    // Holds pointers into the caller's vector, which must not change while they are in use.
    std::map<std::array<int, 3>, const ReferenceVoxel*> byIndex;
    for (const ReferenceVoxel& voxel : voxels)
        byIndex[voxel.index] = &voxel;
    // Signed distance along the view normal; the sign tells on which side of the plane a voxel
    // lies.
    const auto distance = [&](const ReferenceVoxel& voxel) {
        return velmora::test::gl::dot(velmora::test::gl::add(voxel.world, camera.focalPoint, -1.0),
                                      camera.viewPlaneNormal);
    };
    int compared = 0;
    for (const ReferenceVoxel& voxel : voxels) {
        const double d0 = distance(voxel);
        for (int axis = 0; axis < 3; ++axis) {
            std::array<int, 3> next = voxel.index;
            ++next[size_t(axis)];
            const auto found = byIndex.find(next);
            // The last voxel along an axis has no next one, so no crossing starts there.
            if (found == byIndex.end())
                continue;
            // Equal distances mean that the axis runs parallel to the plane and has no crossing.
            // The tolerance of 1e-6 makes a voxel in the plane the start of a crossing: with d0 =
            // 0 it is taken here, and with d1 = 0 it is left to the next voxel.
            const double d1 = distance(*found->second);
            // The crossing lies on [voxel, next) only, so each place is taken once.
            if (std::fabs(d1 - d0) < 1e-9 || (!(d0 <= 1e-6 && d1 > 1e-6) && !(d0 >= -1e-6 && d1 < -1e-6)))
                continue;
            // The part of the way at which the plane is met: d0 = -0.5 and d1 = 1.5 give -0.5 / -2
            // = 0.25. The clamp removes a tiny step below 0 that rounding can leave when the voxel
            // lies in the plane.
            const double t = std::clamp(d0 / (d0 - d1), 0.0, 1.0);
            std::array<double, 3> index{double(voxel.index[0]), double(voxel.index[1]), double(voxel.index[2])};
            index[size_t(axis)] += t;
            // These are last indices, not counts. On the two axes that are not crossed, the place
            // must keep 1 away from both ends, and columns and rows are thinned out to 2, 7 and
            // 12. A plane crossed along the slice axis thus offers at most 3 * 3 = 9 places.
            const std::array<double, 3> dims{15.0, 15.0, 5.0};
            bool inside = true;
            for (int a = 0; a < 3; ++a) {
                if (a == axis)
                    continue;
                inside = inside && index[size_t(a)] >= 1.0 && index[size_t(a)] <= dims[size_t(a)] - 1.0
                         && (a == 2 || int(index[size_t(a)]) % 5 == 2);
            }
            if (!inside)
                continue;
            // The place in space is blended with the same t as the value in the next statement, so
            // position and expected grey belong to the same point.
            const Vec3 world = velmora::test::gl::add(voxel.world,
                                                      velmora::test::gl::add(found->second->world, voxel.world, -1.0), t);
            const double value = voxel.value + t * (found->second->value - voxel.value);
            // Places outside the grabbed picture are left out, so the returned count can be lower
            // than the number of crossings. Callers ask for more than 3, so a plane with next to
            // nothing to compare does not pass.
            const QPointF at = velmora::test::gl::projectWithCamera(camera, viewport->size(), world);
            if (!frame.rect().contains(at.toPoint()))
                continue;
            // Inversion mirrors the finished grey, so 40 becomes 215.
            int expected = greyFor(value, range);
            if (inverted)
                expected = 255 - expected;
            EXPECT_NEAR(qGray(frame.pixel(at.toPoint())), expected, 1)
                << what << " " << cell->viewportId().toStdString() << " at index " << index[0] << "," << index[1]
                << "," << index[2];
            ++compared;
        }
    }
    return compared;
}

// Joins the lines of the readout into one text, so that a single comparison covers their content,
// order and number. Hidden and empty labels are left out.
QString readoutLines(VolumeViewportWidget* cell)
{
    QStringList lines;
    for (const QLabel* label : cell->segmentationOverlayWidget()->findChildren<QLabel*>())
        if (!label->isHidden() && !label->text().isEmpty())
            lines << label->text();
    return lines.join(QLatin1Char('|'));
}

bool cellsShow(MprModeView* page, const QString& seriesId)
{
    // A missing page or grid counts as not yet, and so does a cell whose viewport, volume or slice
    // count has not arrived. This lets the steps poll from the first tick after a click.
    MprGridView* grid = page ? page->grid() : nullptr;
    if (!grid)
        return false;
    for (VolumeViewportWidget* cell : grid->orderedVolumeViewportWidgets()) {
        if (!cell->renderViewport() || cell->renderViewport()->volumeId() != render::cache::seriesVolumeId(seriesId)
            || cell->totalSliceCount() <= 0)
            return false;
    }
    return true;
}

} // namespace

// Leads one window through both modes: MPR of the CT with planes, readout and tools, then the MR
// dropped on a cell, back to the grid, the 3D window, and last a series that cannot form a volume.
// The expected values come from pydicom. The window stays open all the time, so a later stage
// builds on what the earlier ones left behind.
TEST(Launcher, MprModeShowsThePlanesOfTheSeriesAndOpensThe3DWindow)
{
    AppProfile profile;
    ASSERT_TRUE(profile.isValid());
    GridLaunch launch(profile, 1, 1, 0, writeMprLibrary);
    ASSERT_TRUE(launch.ready);
    const GridLibrary& library = launch.library;
    const std::vector<ReferenceVoxel> reference = readWithPydicom(library.ct);
    // 6 slices of 16 x 16 voxels. On a failure the list is empty, and without a reference the
    // plane checks would have nothing to compare.
    ASSERT_EQ(reference.size(), 6u * 256u) << "pydicom read the CT series";
    const QString ctUid = library.ct.front().seriesInstanceUid;
    const QString mrUid = library.mr.front().seriesInstanceUid;
    const QString oddUid = library.more.front().front().seriesInstanceUid;
    QStringList messages;
    // Collects the text of the program's dialogs for the last stage. The hook refers to the local
    // list, so it must be removed before the test returns.
    app::standalone::controllers::setStandaloneDialogSeam(
        {[&](auto, const QString&, const QString& text) { messages << text; }, {}});

    int stage = 0;
    QTimer steps;
    runLauncherSteps(steps, stage, [&](StandaloneBrowserWindow* window) {
        CenterViewPanel* center = window->centerViewPanel();
        TopPanel* bar = window->topPanel();
        MprModeView* page = center->mprPage();
        StackViewportWidget* first = center->defaultPage()->findViewportWidgetByRowCol(1, 1);
        switch (stage) {
        case 0:
            // Waits until the CT is drawn in the first cell, because the mpr button works on the
            // series that is selected when it is pressed.
            if (!first || first->seriesId() != ctUid || !first->renderViewport()
                || first->renderViewport()->getRenderedImageId().isEmpty())
                return;
            bar->registeredButton(QStringLiteral("mpr"))->onButtonClicked();
            stage = 1;
            return;
        case 1: {
            if (!cellsShow(page, ctUid))
                return;
            EXPECT_EQ(center->currentMode(), CenterViewMode::Mpr);
            // The buttons follow the mode: in MPR the grid layout is off and the crosshairs are
            // on. Stage 2 checks that the grid layout comes back.
            EXPECT_FALSE(bar->registeredButton(QStringLiteral("grid-layout"))->buttonEnabled());
            EXPECT_TRUE(bar->registeredButton(QStringLiteral("crosshairs"))->buttonEnabled());
            for (VolumeViewportWidget* cell : page->grid()->orderedVolumeViewportWidgets()) {
                EXPECT_TRUE(cell->loadingIndicatorWidget()->isHidden());
                EXPECT_GT(expectPlaneMatches(cell, reference, false, "CT"), 3);
            }
            // The readout under a voxel of the axial plane names that voxel and its value.
            VolumeViewportWidget* axial = page->grid()->findViewportWidgetByRowCol(1, 1);
            VolumeViewport* viewport = axial->renderViewport();
            const render::core::Camera camera = *viewport->getCamera();
            // Looks for the voxel in column 7, row 9 on the slice that the axial plane shows,
            // within 1e-3. On stored slice 2 rampPixels gives 900 + 56 + 36 + 40 = 1032, which is
            // 8 HU and appears as 8.00 in the readout.
            const ReferenceVoxel* probe = nullptr;
            for (const ReferenceVoxel& voxel : reference) {
                if (voxel.index[0] == 7 && voxel.index[1] == 9
                    && std::fabs(velmora::test::gl::dot(velmora::test::gl::add(voxel.world, camera.focalPoint, -1.0),
                                                        camera.viewPlaneNormal))
                           < 1e-3)
                    probe = &voxel;
            }
            ASSERT_NE(probe, nullptr) << "the axial plane lies on a slice";
            const QPointF at = velmora::test::gl::projectWithCamera(camera, viewport->size(), probe->world);
            // A move without buttons to the place where the camera shows that voxel. sendEvent
            // delivers it at once, so the readout can be compared right after it.
            QMouseEvent move(QEvent::MouseMove, at, viewport->mapToGlobal(at), Qt::NoButton, Qt::NoButton,
                             Qt::NoModifier);
            QApplication::sendEvent(viewport, &move);
            EXPECT_EQ(readoutLines(axial), QStringLiteral("I: %1  J: %2  K: %3|Value: %4 HU")
                                               .arg(probe->index[0])
                                               .arg(probe->index[1])
                                               .arg(probe->index[2])
                                               .arg(QString::number(probe->value, 'f', 2)));
            velmora::test::gl::saveScreenshot(window->grab().toImage(), QStringLiteral("main_window_mpr"));

            // "invert" inverts all three planes.
            bar->registeredButton(QStringLiteral("invert"))->onButtonClicked();
            for (VolumeViewportWidget* cell : page->grid()->orderedVolumeViewportWidgets()) {
                EXPECT_TRUE(cell->renderViewport()->isInverted());
                EXPECT_GT(expectPlaneMatches(cell, reference, true, "inverted CT"), 3);
            }
            // "rotate-clockwise" and "reset-view" act on the selected cell only.
            {
                // Serves as the witness: its camera must stay as it is while the selected axial
                // cell is turned.
                VolumeViewport* coronal = page->grid()->findViewportWidgetByRowCol(2, 1)->renderViewport();
                const render::core::Camera axialBefore = *viewport->getCamera();
                const render::core::Camera coronalBefore = *coronal->getCamera();
                bar->registeredButton(QStringLiteral("rotate-clockwise"))->onButtonClicked();
                const render::core::Camera turned = *viewport->getCamera();
                // The up vectors have length 1, so a dot product of 0 means a right angle and 1
                // means the same direction.
                EXPECT_NEAR(velmora::test::gl::dot(turned.viewUp, axialBefore.viewUp), 0.0, 1e-9) << "a quarter turn";
                EXPECT_NEAR(velmora::test::gl::dot(coronal->getCamera()->viewUp, coronalBefore.viewUp), 1.0, 1e-9);
                bar->registeredButton(QStringLiteral("reset-view"))->onButtonClicked();
                EXPECT_NEAR(velmora::test::gl::dot(viewport->getCamera()->viewUp, axialBefore.viewUp), 1.0, 1e-9);
                EXPECT_TRUE(viewport->isInverted()) << "reset keeps the inversion";
            }
            // The MR row's own drag payload dropped on the coronal cell shows the MR volume.
            services::models::DisplaySet mr;
            mr.seriesInstanceUid = mrUid;
            // The drop goes to one cell, but the next stage waits until each cell of the grid
            // shows the MR volume. Here the payload names just the series, without image ids.
            dropOnCentre(page->grid()->findViewportWidgetByRowCol(2, 1)->renderViewport(), mr);
            stage = 2;
            return;
        }
        case 2: {
            if (!cellsShow(page, mrUid))
                return;
            for (VolumeViewportWidget* cell : page->grid()->orderedVolumeViewportWidgets())
                EXPECT_FALSE(cell->renderViewport()->isInverted()) << "a new series starts without inversion";
            // An id the library does not hold opens nothing.
            QMimeData foreign;
            // The payload has the expected type and an id that belongs to no series, so it is the
            // lookup that has to turn it down. The page must go on showing the MR.
            foreign.setData(QStringLiteral("application/x-dicom-display-set"), QByteArray("1.2.3.4.not.here"));
            QWidget* target = page->grid()->findViewportWidgetByRowCol(1, 1)->renderViewport();
            QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &foreign, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(target, &drop);
            EXPECT_EQ(page->volumeId(), render::cache::seriesVolumeId(mrUid));
            // Back to the grid: the series stay and the bar is bound to the selected cell.
            bar->registeredButton(QStringLiteral("browse-mode"))->onButtonClicked();
            EXPECT_EQ(center->currentMode(), CenterViewMode::Default);
            // Leaving MPR has to take down the grid and its viewports; the next check asks the
            // engine by the id of cell (1, 1) whether one is still registered.
            EXPECT_EQ(page->grid(), nullptr);
            EXPECT_EQ(RenderingEngine::instance()->getVolumeViewport(QStringLiteral("mpr-1-1")), nullptr);
            EXPECT_EQ(first->seriesId(), ctUid);
            // The label counts from 1, so the cell's index plus 1 is expected, out of the 6 CT
            // slices.
            EXPECT_EQ(center->playbackBar()->frameLabelWidget()->text(),
                      QStringLiteral("%1 / 6").arg(first->currentImageIndex() + 1));
            EXPECT_TRUE(bar->registeredButton(QStringLiteral("grid-layout"))->buttonEnabled());
            // In the grid the same commands act on the selected stack cell.
            {
                StackViewport* stack = first->renderViewport();
                const render::core::Camera before = *stack->getCamera();
                bar->registeredButton(QStringLiteral("rotate-clockwise"))->onButtonClicked();
                EXPECT_NEAR(velmora::test::gl::dot(stack->getCamera()->viewUp, before.viewUp), 0.0, 1e-9);
                bar->registeredButton(QStringLiteral("reset-view"))->onButtonClicked();
                EXPECT_NEAR(velmora::test::gl::dot(stack->getCamera()->viewUp, before.viewUp), 1.0, 1e-9);
                // The button is pressed twice and compared with the state before, so the check
                // does not depend on how the cell started and leaves it as it was.
                const bool inverted = first->invertedPresentation();
                bar->registeredButton(QStringLiteral("invert"))->onButtonClicked();
                EXPECT_NE(first->invertedPresentation(), inverted);
                bar->registeredButton(QStringLiteral("invert"))->onButtonClicked();
                EXPECT_EQ(first->invertedPresentation(), inverted);
            }
            // Back in the grid the selected series is the selected cell's again (the CT), not the MR
            // the page showed last: "volume-3d" opens the 3D window with it.
            bar->registeredButton(QStringLiteral("volume-3d"))->onButtonClicked();
            stage = 3;
            return;
        }
        case 3: {
            // Goes through the main window's children and keeps the first 3D window it finds. The
            // window appears some ticks after the click, so a missing or hidden one just means
            // waiting.
            Volume3DWindow* volumeWindow = nullptr;
            for (QWidget* child : window->findChildren<QWidget*>())
                volumeWindow = volumeWindow ? volumeWindow : dynamic_cast<Volume3DWindow*>(child);
            if (!volumeWindow || !volumeWindow->isVisible())
                return;
            Volume3DViewportWidget* view = volumeWindow->viewportWidget();
            EXPECT_EQ(view->volumeId(), render::cache::seriesVolumeId(ctUid));
            // While the spinner is shown the volume is still loading. Once it is gone, a visible
            // status line would mean that there is something to report, and its text goes into the
            // failure.
            if (!view->loadingSpinner()->isHidden())
                return;
            EXPECT_TRUE(view->statusLine()->isHidden()) << view->statusLine()->text().toStdString();
            QApplication::processEvents();
            velmora::test::gl::saveScreenshot(volumeWindow->grab().toImage(), QStringLiteral("volume_3d_window"));
            volumeWindow->close();
            // A series of two image sizes: MPR stops its spinners and says so; the grid stays usable.
            StudySeriesListWidget* list = window->leftPanel()->seriesListWidget();
            const QModelIndex oddRow = seriesRow(*window->leftPanel(), QStringLiteral("MPR two sizes"));
            ASSERT_TRUE(oddRow.isValid());
            // MPR is opened first, with the CT of the selected cell, and the click then changes
            // the series while that mode is on.
            bar->registeredButton(QStringLiteral("mpr"))->onButtonClicked();
            emit list->treeView->clicked(oddRow);
            stage = 4;
            return;
        }
        case 4: {
            // The message of the failed build is what this stage waits for, as the page shows no
            // image that could be polled.
            if (messages.isEmpty())
                return;
            // The page keeps the id of the series that failed, yet no cell may be left with its
            // loading sign.
            EXPECT_EQ(page->volumeId(), render::cache::seriesVolumeId(oddUid));
            EXPECT_EQ(messages.size(), 1);
            // The user's own words for it, not the build's technical text.
            EXPECT_TRUE(messages.front().contains(
                services::LanguageService::instance().text(QStringLiteral("dialog.message.mprImageSizesDiffer"))))
                << messages.front().toStdString();
            for (VolumeViewportWidget* cell : page->grid()->orderedVolumeViewportWidgets())
                EXPECT_TRUE(cell->loadingIndicatorWidget()->isHidden());
            bar->registeredButton(QStringLiteral("browse-mode"))->onButtonClicked();
            EXPECT_EQ(first->seriesId(), ctUid) << "the grid keeps its series";
            finishSteps(steps, window);
            return;
        }
        default:
            return;
        }
    });
    // Removes the hook while the list it refers to still exists.
    app::standalone::controllers::setStandaloneDialogSeam({});
    EXPECT_EQ(stage, 4);
}

// ---- a CT and PET library through the real launcher ---------------------------------------------

namespace {

// The SUV (body weight) of one voxel of a shown PET file, from pydicom's reading of the series'
// tags: modality value times weight / decayed dose, decayed to the series time unless an
// acquisition began before it.
const char* kSuvScript = R"PY(
import json, sys
import pydicom
d = json.load(open(sys.argv[1]))
factor = suv_bw_factor(d["series"])
shown = pydicom.dcmread(d["shown"])
v = float(shown.pixel_array[d["row"], d["column"]]) * float(shown.RescaleSlope) + float(shown.RescaleIntercept)
print(repr(v * factor))
)PY";

// Writes script and input into the folder and overwrites them on each call. The script gets all
// files of the series, because the scan time depends on their acquisition times, and the shown
// file with row and column for the one voxel. There is no value when a file cannot be opened,
// Python fails or its output is not a number.
std::optional<double> pydicomSuv(const QString& folder, const QStringList& series, const QString& shown, int row,
                                 int column)
{
    QFile input(folder + QStringLiteral("/suv-input.json"));
    QFile script(folder + QStringLiteral("/suv.py"));
    if (!input.open(QIODevice::WriteOnly) || !script.open(QIODevice::WriteOnly))
        return std::nullopt;
    input.write(QJsonDocument(QJsonObject{{"series", QJsonArray::fromStringList(series)},
                                          {"shown", shown},
                                          {"row", row},
                                          {"column", column}})
                    .toJson());
    // Closed before Python starts, so that buffered text has reached the file.
    input.close();
    // The factor code has to come first, because the script after it calls suv_bw_factor.
    script.write(velmora::test::kPydicomSuvFactor);
    script.write(kSuvScript);
    script.close();
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"), {script.fileName(), input.fileName()});
    if (!python.waitForFinished(60000) || python.exitCode() != 0) {
        ADD_FAILURE() << python.readAllStandardError().toStdString();
        return std::nullopt;
    }
    bool ok = false;
    // The script prints with repr(), which keeps the full precision of a double; the callers
    // compare to one part in 100000.
    const double value = python.readAllStandardOutput().trimmed().toDouble(&ok);
    return ok ? std::optional<double>(value) : std::nullopt;
}

} // namespace

// The PET series' scan time is its earliest acquisition (its series time is later); one more
// image acquired earlier, imported while the series is shown, changes every factor and the cell
// shows the new SUV.
TEST(Launcher, PetCellShowsTheSuvOfAnEarlierAcquisitionImportedWhileShown)
{
    AppProfile profile;
    ASSERT_TRUE(profile.isValid());
    ProgramIdentity identity;
    QApplication& application = *qApp;
    // The same order as in GridLaunch applies: names, server, settings, and then the library.
    app::setUpApplication(application);
    RecordingHttpServer server([](const RecordedHttpRequest&) { return velmora::test::HttpAnswer::reply(200, "{}"); });
    ASSERT_TRUE(server.listen());
    QSettings().setValue(QStringLiteral("analytics/mixpanelTrackUrl"), server.baseUrl() + QStringLiteral("/track"));
    services::SettingService::instance().saveStandaloneDefaultGridLayout(1, 1);

    velmora::test::DicomImageOptions ct = seriesOptions(velmora::test::ctOptions(), QStringLiteral("Suv CT"), 1);
    const auto ctFiles = velmora::test::writeDicomSeries(profile.path(QStringLiteral("lib/ct")), ct, 2, 0.0,
                                                         QStringLiteral("ct"));
    velmora::test::DicomImageOptions pet =
        seriesOptions(velmora::test::petOptions(), QStringLiteral("Suv PET"), 2, ctFiles.front().studyInstanceUid);
    pet.frameOfReferenceUid = ctFiles.front().frameOfReferenceUid;
    pet.seriesTime = QStringLiteral("103000");
    const auto petFiles = velmora::test::writeDicomSeries(
        profile.path(QStringLiteral("lib/pet")), pet, 3, 0.0, QStringLiteral("pet"),
        [](int i, velmora::test::DicomImageOptions& slice) {
            // The number is padded to two digits, which gives 10:00:00, 10:00:01 and 10:00:02. All
            // three lie before the series time of 10:30:00, so at first the scan time is 10:00:00.
            slice.acquisitionTime = QStringLiteral("1000%1").arg(i, 2, 10, QLatin1Char('0'));
        });
    ASSERT_TRUE(velmora::test::waitForFuture(
        services::standalone::StandaloneDicomImportService::instance().importPaths({profile.path(QStringLiteral("lib"))}),
        120000));
    QStringList seriesFiles;
    for (const auto& file : petFiles)
        seriesFiles.append(file.path);
    // The later image: same series, acquired ten minutes before the others.
    const QString extraFolder = profile.path(QStringLiteral("extra"));
    {
        // Starts as a copy of the PET options, so all that is not set below stays the same. The
        // series uid has to be that of the written files, or the image would form a series of its
        // own.
        velmora::test::DicomImageOptions extra = pet;
        extra.seriesInstanceUid = petFiles.front().seriesInstanceUid;
        extra.instanceNumber = 4;
        extra.acquisitionTime = QStringLiteral("095000");
        (*extra.imagePositionPatient)[2] += 3 * 3.0;
        extra.patternSeed = 4;
        // Entries 0 to 2 are the images imported first and entry 3 is the later one, so mid(0, 3)
        // below stands for the state before the second import and the whole list for the state
        // after it. The extra folder lies outside lib, which was imported earlier.
        seriesFiles.append(velmora::test::writeDicomImage(extraFolder, QStringLiteral("pet4.dcm"), extra).path);
    }
    // Row and column differ, so a mix-up of the two would read another voxel.
    constexpr int kRow = 5;
    constexpr int kColumn = 9;

    int stage = 0;
    QString shownPath;
    QString lastSeen;
    double oldSuv = 0.0;
    double newSuv = 0.0;
    QTimer steps;
    runLauncherSteps(steps, stage, [&](StandaloneBrowserWindow* window) {
        StandaloneLeftPanel& left = *window->leftPanel();
        StackViewportWidget* cell = window->centerViewPanel()->defaultPage()->findViewportWidgetByRowCol(1, 1);
        // Gives no value until the cell has drawn its current image, so a voxel of the previous
        // image is not taken for the new one. The column goes before the row in getScalarValue.
        const auto shownValue = [&]() -> std::optional<double> {
            if (!rendersCurrentImage(cell))
                return std::nullopt;
            const auto image = cell->renderViewport()->getImageData();
            return image ? image->getScalarValue(kColumn, kRow, 0) : std::nullopt;
        };
        switch (stage) {
        case 0: { // the list, the first series in cell (1, 1), thumbnails, caching done
            const QModelIndex ctRow = seriesRow(left, QStringLiteral("Suv CT"));
            const QModelIndex petRow = seriesRow(left, QStringLiteral("Suv PET"));
            if (!ctRow.isValid() || !petRow.isValid() || !rendersCurrentImage(cell)
                || cell->seriesId() != ctFiles.front().seriesInstanceUid)
                return;
            // Both rows must have a thumbnail and be fully cached, so the background work of the
            // start is over before the PET is clicked.
            for (const QModelIndex& row : {ctRow, petRow}) {
                if (row.data(ThumbnailRole).value<QImage>().isNull() || row.data(CachedProgressRole).toInt() < 100)
                    return;
            }
            velmora::test::gl::saveScreenshot(window->grab().toImage(), QStringLiteral("pet_library_started"));
            emit left.seriesListWidget()->treeView->clicked(petRow);
            stage = 1;
            return;
        }
        case 1: { // the PET series shown in SUV of the series' own tags
            if (!cell || cell->seriesId() != petFiles.front().seriesInstanceUid)
                return;
            const std::optional<double> value = shownValue();
            if (!value)
                return;
            // Remembered because the next stage has to look at the same image again; the series
            // then has a fourth one, and its pixels would give another value.
            shownPath = data::dicom::wadouri::parseImageId(cell->currentImageId()).filePath;
            const auto expected = pydicomSuv(profile.path(QString()), seriesFiles.mid(0, 3), shownPath, kRow, kColumn);
            ASSERT_TRUE(expected);
            oldSuv = *expected;
            EXPECT_NEAR(*value, oldSuv, 1e-5 * std::abs(oldSuv));
            // Worked out before the import from all four files, so the value to wait for is known
            // in advance.
            const auto afterImport = pydicomSuv(profile.path(QString()), seriesFiles, shownPath, kRow, kColumn);
            ASSERT_TRUE(afterImport);
            newSuv = *afterImport;
            // The two values must be at least 100 times further apart than the tolerance of 1e-5
            // used for the comparison; otherwise the next stage could accept the old value as the
            // new one.
            ASSERT_GT(std::abs(newSuv - oldSuv), 1e-3 * std::abs(oldSuv)) << "the earlier acquisition changes it";
            importFolderFromTopBar(*window->topPanel(), extraFolder);
            stage = 2;
            return;
        }
        case 2: { // the same voxel in the new SUV, never the old one once the rebuild is through
            const std::optional<double> value = shownValue();
            // Noted on each tick for the final message, so that a stall tells which value, file
            // and image count were seen last.
            lastSeen = QStringLiteral("value %1, series %2, file %3, images %4")
                           .arg(value ? QString::number(*value, 'g', 10) : QStringLiteral("none"),
                                cell ? cell->seriesId() : QString(),
                                cell ? data::dicom::wadouri::parseImageId(cell->currentImageId()).filePath : QString())
                           .arg(seriesRow(left, QStringLiteral("Suv PET")).data(ImageCountRole).toInt());
            if (!value || cell->seriesId() != petFiles.front().seriesInstanceUid
                || data::dicom::wadouri::parseImageId(cell->currentImageId()).filePath != shownPath)
                return;
            // The old value is no failure here, as the rebuild takes some time. If the new one
            // does not come, the deadline reports stage 2.
            if (std::abs(*value - newSuv) > 1e-5 * std::abs(newSuv))
                return;
            const QModelIndex petRow = seriesRow(left, QStringLiteral("Suv PET"));
            // The row must count the new image, which shows that it joined the series.
            EXPECT_EQ(petRow.data(ImageCountRole).toInt(), 4);
            velmora::test::gl::saveScreenshot(window->grab().toImage(), QStringLiteral("pet_library_after_import"));
            stage = 3;
            finishSteps(steps, window);
            return;
        }
        default:
            return;
        }
    });
    EXPECT_EQ(stage, 3) << "old SUV " << oldSuv << ", expected new " << newSuv << "; last seen "
                        << lastSeen.toStdString() << " (shown " << shownPath.toStdString() << ")";
}

// ---- keyboard shortcuts and the General settings through the real launcher -------------------------

namespace {

// The visible corner blocks of a stack cell.
int shownBlocks(StackViewportWidget* cell)
{
    // isVisible() is also false when the cell or its page is hidden, so 0 says something about the
    // blocks just while the cell itself is shown. The result ranges from 0 to 3.
    int shown = 0;
    for (QWidget* block : {static_cast<QWidget*>(cell->leftTopOverlayWidget()),
                           static_cast<QWidget*>(cell->leftBottomOverlayWidget()),
                           static_cast<QWidget*>(cell->rightTopOverlayWidget())})
        shown += block->isVisible() ? 1 : 0;
    return shown;
}



// The line is the fourth label of the right upper block, as in the grid test above. When it is
// missing the text is empty, so the comparison fails instead of the program.
QString imageLine(StackViewportWidget* cell)
{
    const QLabel* line = cell->rightTopOverlayWidget()->findChildren<QLabel*>().value(3);
    return line ? line->text() : QString();
}

// Key presses reach window shortcuts only in the active window.
bool activate(StandaloneBrowserWindow* window)
{
    // False means not yet: activation can need a turn of the event loop. Callers then leave their
    // step without sending a key and try again at the next tick.
    if (QApplication::activeWindow() == window)
        return true;
    window->activateWindow();
    QApplication::setActiveWindow(window);
    return QApplication::activeWindow() == window;
}

} // namespace

// Sends key events to the main window and waits for what they lead to. Stages 0 to 3 wrap around
// both ends of the six frames and then step one on; stages 3 and 4 slide the left panel out;
// stages 5 to 7 use the same keys on the selected MPR cell and come back to the slice where they
// began.
TEST(Launcher, KeyboardShortcutsStepFramesAndSlicesAndSlideTheLeftPanel)
{
    AppProfile profile;
    ASSERT_TRUE(profile.isValid());
    GridLaunch launch(profile, 1, 1, 0, writeMprLibrary);
    ASSERT_TRUE(launch.ready);
    const GridLibrary& library = launch.library;
    const QString ctUid = library.ct.front().seriesInstanceUid;
    const QString settingsFile = QSettings().fileName();

    int stage = 0;
    int sliceBefore = -1;
    QTimer steps;
    runLauncherSteps(steps, stage, [&](StandaloneBrowserWindow* window) {
        CenterViewPanel* center = window->centerViewPanel();
        StackViewportWidget* first = center->defaultPage()->findViewportWidgetByRowCol(1, 1);
        const auto rendered = [&](int index) { return showsImage(first, ctUid, index); };
        // Null while there is no MPR grid or none of its cells is selected; the stages below treat
        // both as not ready.
        const auto selectedMprCell = [&]() -> VolumeViewportWidget* {
            MprModeView* page = center->mprPage();
            if (!page || !page->grid())
                return nullptr;
            for (VolumeViewportWidget* cell : page->grid()->orderedVolumeViewportWidgets())
                if (cell->isSelected())
                    return cell;
            return nullptr;
        };
        switch (stage) {
        case 0:
            // The image comes first and the focus second: a key sent before the first frame is
            // drawn would step from an unknown place, and one sent to an inactive window would be
            // lost.
            if (!rendered(0) || !activate(window))
                return;
            // Up on the first frame wraps to the last.
            QTest::keyClick(window, Qt::Key_Up);
            stage = 1;
            return;
        case 1:
            // Index 5 is the last of six frames, so Up from index 0 has wrapped.
            if (!rendered(5))
                return;
            EXPECT_EQ(imageLine(first), QStringLiteral("Im:<span style=\"color:#5ACCE6;\">6</span>/6"));
            expectProbes(*first->renderViewport(), library.ct.at(5), kCtWindow, "Up wrapped to the last frame");
            QTest::keyClick(window, Qt::Key_Down);
            stage = 2;
            return;
        case 2:
            if (!rendered(0))
                return;
            expectProbes(*first->renderViewport(), library.ct.at(0), kCtWindow, "Down wrapped to the first frame");
            QTest::keyClick(window, Qt::Key_Down);
            stage = 3;
            return;
        case 3:
            if (!rendered(1))
                return;
            EXPECT_EQ(imageLine(first), QStringLiteral("Im:<span style=\"color:#5ACCE6;\">2</span>/6"));
            expectProbes(*first->renderViewport(), library.ct.at(1), kCtWindow, "Down stepped one frame");
            velmora::test::gl::saveScreenshot(window->grab().toImage(), QStringLiteral("shortcut_down_steps_frame"));
            // The slide has to begin while the key is handled, since the next line asks for it
            // without waiting.
            QTest::keyClick(window, Qt::Key_L, Qt::ControlModifier);
            EXPECT_TRUE(window->isLeftPanelSliding()) << "Ctrl+L slides the left panel out";
            stage = 4;
            return;
        case 4:
            if (!leftPanelSlidOut(window, settingsFile))
                return;
            window->topPanel()->registeredButton(QStringLiteral("mpr"))->onButtonClicked();
            stage = 5;
            return;
        case 5: {
            VolumeViewportWidget* cell = selectedMprCell();
            if (!cellsShow(center->mprPage(), ctUid) || !cell || !activate(window))
                return;
            // Kept to measure the step and to find the way back. Of 6 slices, index 5 fails the
            // test 5 + 1 < 6 and takes Up, while 0 to 4 take Down.
            sliceBefore = cell->currentSliceIndex();
            // From the last slice Down has nowhere to go: step back first.
            QTest::keyClick(window, sliceBefore + 1 < cell->totalSliceCount() ? Qt::Key_Down : Qt::Key_Up);
            stage = 6;
            return;
        }
        case 6: {
            VolumeViewportWidget* cell = selectedMprCell();
            // A changed index ends the wait, and then the distance must be exactly 1, so a key
            // that moves two slices fails.
            if (!cell || cell->currentSliceIndex() == sliceBefore)
                return;
            EXPECT_EQ(std::abs(cell->currentSliceIndex() - sliceBefore), 1) << "one slice";
            // Stage 3 left the stack cell at index 1. The same keys now belong to the MPR cell, so
            // it must not have moved.
            EXPECT_EQ(first->currentImageIndex(), 1) << "the hidden stack cell stays";
            velmora::test::gl::saveScreenshot(window->grab().toImage(), QStringLiteral("shortcut_mpr_slice"));
            // The opposite of the key that was pressed before: Up lowers the index and Down raises
            // it. The last stage then waits for the slice noted in stage 5.
            QTest::keyClick(window, cell->currentSliceIndex() > sliceBefore ? Qt::Key_Up : Qt::Key_Down);
            stage = 7;
            return;
        }
        case 7: {
            VolumeViewportWidget* cell = selectedMprCell();
            if (!cell || cell->currentSliceIndex() != sliceBefore)
                return;
            stage = 8;
            finishSteps(steps, window);
            return;
        }
        default:
            return;
        }
    });
    EXPECT_EQ(stage, 8);
    // Ctrl+L has saved the panel as hidden and the setting service outlives the test, so it is
    // saved as visible again.
    services::SettingService::instance().saveStandaloneLeftPanelVisible(true);
}

// Changes settings on the settings page while a PET image is in the cell and goes back to the
// images to see the effect: inverted greys, no corner blocks, German texts. The store is read
// right after each change, so a value that is saved late fails. At the end the settings are put
// back by hand, since the services live as long as the process.
TEST(Launcher, GeneralSettingsInvertPetHideOverlaysAndRelabelAtOnce)
{
    AppProfile profile;
    ASSERT_TRUE(profile.isValid());
    const auto writeLibrary = [](const QString& folder) {
        GridLibrary library;
        velmora::test::DicomImageOptions ct =
            seriesOptions(velmora::test::ctOptions(), QStringLiteral("General CT"), 1);
        ct.pixelValues = blockPixels(0);
        library.ct = velmora::test::writeDicomSeries(folder + QStringLiteral("/ct"), ct, 1, 0.0, QStringLiteral("ct"));
        velmora::test::DicomImageOptions pet =
            seriesOptions(velmora::test::petOptions(), QStringLiteral("General PET"), 2,
                          library.ct.front().studyInstanceUid);
        library.more.push_back(
            velmora::test::writeDicomSeries(folder + QStringLiteral("/pet"), pet, 1, 0.0, QStringLiteral("pet")));
        return library;
    };
    GridLaunch launch(profile, 1, 1, 0, writeLibrary);
    ASSERT_TRUE(launch.ready);
    const velmora::test::DicomFile& petFile = launch.library.more.front().front();
    const QString settingsFile = QSettings().fileName();
    // Each question opens the settings file by name, so the answer comes from the store and not
    // from the page.
    const auto stored = [&](const QString& key) { return QSettings(settingsFile, QSettings::IniFormat).value(key); };
    const std::vector<std::pair<int, int>> probes{{2, 3}, {7, 7}, {12, 9}, {14, 14}};

    int stage = 0;
    std::vector<int> greysBefore;
    QTimer steps;
    runLauncherSteps(steps, stage, [&](StandaloneBrowserWindow* window) {
        StackViewportWidget* cell = window->centerViewPanel()->defaultPage()->findViewportWidgetByRowCol(1, 1);
        QWidget& page = *window->settingsPage();
        const auto petShown = [&] {
            return rendersCurrentImage(cell) && cell->seriesId() == petFile.seriesInstanceUid;
        };
        // One grey per probe, in the order of probes; -1 stands for a frame that could not be
        // captured.
        const auto greys = [&] {
            std::vector<int> out;
            const QImage frame = cell->renderViewport()->captureCurrentFrame();
            for (const auto& [i, j] : probes)
                out.push_back(frame.isNull() ? -1 : greyAtPixel(frame, *cell->renderViewport(), petFile, i, j));
            return out;
        };
        // Each probe must lie within 2 of its mirrored grey: 200 before asks for 53 to 57 now. One
        // miss is enough for false, as when the frame still shows the old state.
        const auto inverted = [&](const std::vector<int>& now) {
            for (size_t k = 0; k < now.size(); ++k)
                if (std::abs(now[k] - (255 - greysBefore[k])) > 2)
                    return false;
            return true;
        };
        switch (stage) {
        case 0: {
            // Waits until the cell has its first image, so that the click on the PET row comes
            // after the automatic opening of the first series.
            if (!cell || cell->currentImageId().isEmpty())
                return;
            const QModelIndex petRow = seriesRow(*window->leftPanel(), QStringLiteral("General PET"));
            if (!petRow.isValid())
                return;
            emit window->leftPanel()->seriesListWidget()->treeView->clicked(petRow);
            stage = 1;
            return;
        }
        case 1: {
            if (!petShown() || shownBlocks(cell) == 0)
                return;
            greysBefore = greys();
            // These two checks are about the probes themselves: they must differ, and they must
            // not pass as their own inversion, which greys near 127 would do. Otherwise the wait
            // in the next stage could end before anything was inverted.
            EXPECT_NE(greysBefore.front(), greysBefore.back()) << "the probes see different values";
            EXPECT_FALSE(inverted(greysBefore));
            // The settings page from the top bar; the PET/NM switch, then back to the images.
            window->topPanel()->registeredButton(QStringLiteral("setting"))->onButtonClicked();
            ASSERT_TRUE(window->isSettingsPageVisible());
            QPushButton* invert = settingsSwitch(page, "settings.general.defaultInvertForPtNm.title");
            ASSERT_NE(invert, nullptr);
            invert->click();
            // Read right after the click, so the page has to save without an extra confirmation.
            EXPECT_EQ(stored(QStringLiteral("standalone/general/defaultInvertForPtNm")), true);
            page.findChild<QAbstractButton*>(QStringLiteral("settingsBackButton"))->click();
            stage = 2;
            return;
        }
        case 2: {
            // The greys are polled until all four probes are inverted; if the cell kept its old
            // picture, the test would stall in this stage.
            if (!petShown() || !inverted(greys()))
                return;
            velmora::test::gl::saveScreenshot(window->grab().toImage(), QStringLiteral("settings_pet_inverted"));
            // The overlay master switch hides every block; the six items are not written.
            window->topPanel()->registeredButton(QStringLiteral("setting"))->onButtonClicked();
            settingsSwitch(page, "settings.general.viewportOverlay.title")->click();
            EXPECT_EQ(stored(QStringLiteral("standalone/viewportOverlayVisible")), false);
            // No key may appear for the single items: the master switch works by its own value and
            // leaves the choice for each item as it was.
            for (const char* item : {"overlayPatientInfoVisible", "overlayStudyInfoVisible", "overlayViewportStatusVisible",
                                     "overlayOrientationMarkerVisible", "overlayMousePositionVisible",
                                     "overlayMouseValueVisible"})
                EXPECT_FALSE(QSettings(settingsFile, QSettings::IniFormat)
                                 .contains(QStringLiteral("standalone/general/") + QLatin1String(item)))
                    << item;
            // German relabels the top bar and the cells at once.
            SettingsSelectButton* select = languageSelect(page);
            ASSERT_NE(select, nullptr);
            // Calls the handler of the select button with the language code, so no list has to be
            // opened. The checks that follow are in the same step, so the new texts must be in
            // place when the handler returns.
            select->valueChosenHandler(QStringLiteral("de"));
            EXPECT_EQ(window->topPanel()->registeredButton(QStringLiteral("setting"))->data().title,
                      QStringLiteral("Optionen"));
            auto* clear = cell->segmentationOverlayWidget()->findChild<QAbstractButton*>();
            ASSERT_NE(clear, nullptr);
            EXPECT_EQ(clear->toolTip(), QStringLiteral("Segmentierung der aktuellen Ansicht löschen"));
            page.findChild<QAbstractButton*>(QStringLiteral("settingsBackButton"))->click();
            stage = 3;
            return;
        }
        // While the settings page hides the cells their blocks are not visible either, so a count
        // of 0 is of use just when the cell itself is back.
        case 3:
            if (window->isSettingsPageVisible() || !cell->isVisible())
                return;
            EXPECT_EQ(shownBlocks(cell), 0);
            velmora::test::gl::saveScreenshot(window->grab().toImage(), QStringLiteral("settings_overlays_off_german"));
            // An unsupported language code is stored as "auto".
            window->topPanel()->registeredButton(QStringLiteral("setting"))->onButtonClicked();
            languageSelect(page)->valueChosenHandler(QStringLiteral("tlh"));
            EXPECT_EQ(stored(QStringLiteral("standalone/general/language")), QStringLiteral("auto"));
            stage = 4;
            finishSteps(steps, window);
            return;
        default:
            return;
        }
    });
    EXPECT_EQ(stage, 4);
    // The process keeps one setting service: leave it as a fresh store gives it.
    auto& settings = services::SettingService::instance();
    settings.setDefaultInvertForPtNm(false);
    settings.setViewportOverlayVisible(true);
    settings.setLanguage(QStringLiteral("auto"));
    services::LanguageService::instance().applyConfiguredLanguage(QStringLiteral("auto"));
}

// ---- the shortcut editor through the real launcher ----------------------------------------------

namespace {

// Gives the text in the language in use, so a row can be found by the title the page shows at that
// moment.
QString languageText(const char* key)
{
    return services::LanguageService::instance().text(QString::fromLatin1(key));
}

} // namespace

// Moves Next image from Down to N in the shortcut editor and shows that the running window
// follows: the set of live shortcuts changes, then Down does nothing, then N steps to the second
// image. The greys on screen confirm that step as well as the image line.
TEST(Launcher, NextImageMovedToNInTheEditorStepsWithoutARestart)
{
    AppProfile profile;
    ASSERT_TRUE(profile.isValid());
    GridLaunch launch(profile, 1, 1, 0);
    ASSERT_TRUE(launch.ready);
    const GridLibrary& library = launch.library;
    const QString ctUid = library.ct.front().seriesInstanceUid;
    // The store outlives the test in memory: back to the default shortcuts while the sandbox holds it.
    const std::shared_ptr<void> restoreDefaults(nullptr, [](void*) {
        services::SettingService& settings = services::SettingService::instance();
        settings.resetEditingToDefault();
        settings.saveEditingToMemory();
    });

    int stage = 0;
    int settledTurns = 0;
    QTimer steps;
    runLauncherSteps(steps, stage, [&](StandaloneBrowserWindow* window) {
        StackViewportWidget* cell = window->centerViewPanel()->defaultPage()->findViewportWidgetByRowCol(1, 1);
        const auto shows = [&](int index) { return showsImage(cell, ctUid, index); };
        // Asked on each turn, as most stages send keys and the window can lose the focus in
        // between.
        if (!activate(window))
            return;
        switch (stage) {
        case 0: { // the first CT image; Down is Next image
            if (!shows(0))
                return;
            EXPECT_TRUE(velmora::test::liveShortcutKeys(*window).contains(QStringLiteral("Down")));
            // The editor, opened from the top bar: Change on Next image, then N.
            window->topPanel()->registeredButton(QStringLiteral("setting"))->onButtonClicked();
            ASSERT_TRUE(window->isSettingsPageVisible());
            SettingsPage* page = window->settingsPage();
            page->selectSection(1);
            // Carries out pending deleteLater() calls now, so that the lookup below does not find
            // a widget that is on its way out. The same is done after the click on Change, before
            // the key is sent.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            QWidget* row = settings_test::rowOfTitle(*page, languageText("settings.shortcuts.rows.nextImage.title"));
            ASSERT_NE(row, nullptr);
            const auto change = settings_test::controlsOf<ShortcutActionButton>(*row);
            // With a second button in the row it would be unclear which one starts the change.
            ASSERT_EQ(change.size(), 1);
            QTest::mouseClick(change.first(), Qt::LeftButton);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            // Sent to the page and not to the main window: after the click on Change, the page
            // takes this key as the new shortcut.
            QTest::keyClick(page, Qt::Key_N);
            EXPECT_EQ(QSettings().value(QStringLiteral("standalone/shortcuts/keyboard/NextImage/key")).toInt(), int(Qt::Key_N));
            EXPECT_TRUE(velmora::test::liveShortcutKeys(*window).contains(QStringLiteral("N")));
            EXPECT_FALSE(velmora::test::liveShortcutKeys(*window).contains(QStringLiteral("Down")));
            auto* back = page->findChild<QPushButton*>(QStringLiteral("settingsBackButton"));
            ASSERT_NE(back, nullptr);
            back->click();
            EXPECT_FALSE(window->isSettingsPageVisible());
            stage = 1;
            return;
        }
        case 1: // Down no longer steps
            QTest::keyClick(window, Qt::Key_Down);
            // A key that should do nothing leaves no result to wait for, so the next stage lets
            // some turns go by instead.
            settledTurns = 0;
            stage = 2;
            return;
        case 2:
            // Goes on at the tenth tick, about 200 ms after the key, which gives a step that was
            // wrongly started time to reach the screen.
            if (++settledTurns < 10)
                return;
            EXPECT_TRUE(shows(0)) << "Down did nothing";
            EXPECT_EQ(imageLine(cell), QStringLiteral("Im:<span style=\"color:#5ACCE6;\">1</span>/2"));
            QTest::keyClick(window, Qt::Key_N);
            stage = 3;
            return;
        case 3: // N steps to the second image: its greys on screen and its line
            if (!shows(1))
                return;
            EXPECT_EQ(imageLine(cell), QStringLiteral("Im:<span style=\"color:#5ACCE6;\">2</span>/2"));
            expectProbes(*cell->renderViewport(), library.ct.at(1), kCtWindow, "after N");
            velmora::test::gl::saveScreenshot(window->grab().toImage(), QStringLiteral("shortcut_editor_next_image_n"));
            stage = 4;
            finishSteps(steps, window);
            return;
        default:
            return;
        }
    });
    EXPECT_EQ(stage, 4);
}

// Writes clashing and unknown values into the store, as someone with a text editor could, starts
// the program and checks three views of them: the live shortcuts, the pointer bindings and the
// rows of the settings page. Values that clash or have no meaning give no binding, yet the page
// still shows them and the store keeps them.
TEST(Launcher, HandEditedShortcutsStartWithoutClashingOrUnknownBindings)
{
    AppProfile profile;
    ASSERT_TRUE(profile.isValid());
    GridLaunch launch(profile, 1, 1, 0);
    ASSERT_TRUE(launch.ready);
    {
        // The block ends before the service reads the store again, so the values are written by
        // then.
        QSettings store;
        // Two keyboard items on Ctrl+L, controls with unknown parts, a key no keyboard sends.
        store.setValue(QStringLiteral("standalone/shortcuts/keyboard/ToggleRightPanel/key"), int(Qt::Key_L));
        // Of the parts 1, 7 and x the program understands the 1, which is Shift: the item comes
        // out as Shift+T below.
        store.setValue(QStringLiteral("standalone/shortcuts/keyboard/ToggleToolPanel/controls"), QStringLiteral("1,7,x"));
        store.setValue(QStringLiteral("standalone/shortcuts/keyboard/Reset/key"), 999999);
        // Pan on Window/Level's Ctrl + left drag, and Zoom with a modifier of 7.
        store.setValue(QStringLiteral("standalone/shortcuts/imagingPointer/Pan/modifier"), 1);
        store.setValue(QStringLiteral("standalone/shortcuts/imagingPointer/Zoom/modifier"), 7);
    }
    // A new start reads the store again; afterwards back to a fresh store's values.
    services::SettingServiceTestAccess::reloadInstance();
    // A scope guard as in the previous test. The keys are removed first and the service reads the
    // store afterwards; the other way round it would load the edited values once more.
    const std::shared_ptr<void> restore(nullptr, [](void*) {
        QSettings().remove(QStringLiteral("standalone/shortcuts"));
        services::SettingServiceTestAccess::reloadInstance();
    });

    // Shows that the step ran to its end; without it the test would also pass if the window closed
    // before the checks were made.
    bool checked = false;
    int stage = 0;
    QTimer steps;
    runLauncherSteps(steps, stage, [&](StandaloneBrowserWindow* window) {
        // All checks are made in the first tick with a visible window, so polling ends here.
        steps.stop();
        // Neither Ctrl+L item and not the unknown key make a shortcut; the rest do.
        EXPECT_EQ(velmora::test::liveShortcutKeys(*window), (QStringList{"Ctrl+,", "Down", "Shift+T", "Up"}));
        // Pan and Window/Level clash and Zoom's modifier is unknown: no pointer binding at all.
        EXPECT_EQ(services::ToolService::instance().currentImagingPointerBindings(),
                  (QList<services::ImagingPointerToolBindingConfig>{
                      {"WindowLevel", false, 1, 0}, {"Pan", false, 1, 0}, {"Zoom", false, 0, 0}}));
        // The page shows the items as the model read them.
        const QList<SettingsShortcutPreviewRowData> rows = window->settingsPage()->shortcutRowsData();
        // Looked up by id, so the order of the rows does not matter here. A double id would
        // replace the earlier row and lower the count of ten.
        QHash<QString, SettingsShortcutPreviewRowData> byId;
        for (const SettingsShortcutPreviewRowData& row : rows)
            byId.insert(row.id, row);
        ASSERT_EQ(byId.size(), 10);
        for (const char* id : {"ToggleLeftPanel", "ToggleRightPanel"}) {
            EXPECT_TRUE(byId[QString::fromLatin1(id)].conflict) << id;
            EXPECT_EQ(byId[QString::fromLatin1(id)].keycapTexts, (QStringList{"Ctrl", "L"})) << id;
        }
        EXPECT_EQ(byId[QStringLiteral("ToggleToolPanel")].keycapTexts, (QStringList{"Shift", "T"}));
        EXPECT_FALSE(byId[QStringLiteral("ToggleToolPanel")].conflict);
        // What the keycap of the unknown key says is left open; there just has to be one.
        EXPECT_EQ(byId[QStringLiteral("Reset")].keycapTexts.size(), 1);
        EXPECT_TRUE(byId[QStringLiteral("pointer:WindowLevel")].conflict);
        EXPECT_TRUE(byId[QStringLiteral("pointer:Pan")].conflict);
        EXPECT_EQ(byId[QStringLiteral("pointer:Pan")].modifierValue, 1);
        // An unknown modifier is not a clash, so the page must not mark Zoom like Pan and
        // Window/Level.
        EXPECT_FALSE(byId[QStringLiteral("pointer:Zoom")].conflict);
        EXPECT_EQ(byId[QStringLiteral("pointer:Zoom")].modifierValue, 7);
        // There is no name for modifier 7, so the keycap is empty and the text checked next starts
        // with the plus sign.
        EXPECT_EQ(byId[QStringLiteral("pointer:Zoom")].keycapTexts, QStringList{QString()});
        EXPECT_EQ(byId[QStringLiteral("pointer:Zoom")].shortcutText,
                  QStringLiteral(" + ") + languageText("settings.pointerAction.leftDrag"));
        // The store is left as the user wrote it.
        EXPECT_EQ(QSettings().value(QStringLiteral("standalone/shortcuts/imagingPointer/Zoom/modifier")).toInt(), 7);
        EXPECT_EQ(QSettings().value(QStringLiteral("standalone/shortcuts/keyboard/Reset/key")).toInt(), 999999);
        // Set after the ASSERT above, so a page with the wrong number of rows does not count as
        // checked.
        checked = true;
        window->close();
    });
    EXPECT_TRUE(checked);
}
