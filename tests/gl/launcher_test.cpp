// The program as a user meets it: the real launcher in a temporary profile, and the built
// executable started as a child process on the same X server.

#include "app/application_launcher.h"
#include "app/standalone/standalone_browser_window.h"
#include "services/standalone/standalone_dicom_import_service.h"
#include "ui/standalone_left_panel.h"
#include "ui/top_panel.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QTimer>

#include "gl_test_support.h"
#include "support/app_profile.h"
#include "support/future_wait.h"
#include "support/modal_driver.h"
#include "support/recording_http_server.h"

using velmora::test::AppProfile;
using velmora::test::RecordedHttpRequest;
using velmora::test::RecordingHttpServer;
using velmora::test::waitUntil;
using velmora::test::whenModal;

namespace {

// The application's names for the length of a test; the test program's own come back after.
class ProgramIdentity {
public:
    ProgramIdentity()
        : organisation(QCoreApplication::organizationName())
        , application(QCoreApplication::applicationName())
        , display(QGuiApplication::applicationDisplayName())
    {
    }
    ~ProgramIdentity()
    {
        QCoreApplication::setOrganizationName(organisation);
        QCoreApplication::setApplicationName(application);
        QGuiApplication::setApplicationDisplayName(display);
        QGuiApplication::setWindowIcon(QIcon());
    }

private:
    QString organisation;
    QString application;
    QString display;
};

StandaloneBrowserWindow* mainWindow()
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* window = dynamic_cast<StandaloneBrowserWindow*>(widget))
            return window;
    }
    return nullptr;
}

// Types the folder into Qt's own folder dialog and presses its Choose button.
void pickFolder(QDialog& dialog, const QString& folder)
{
    auto* fileDialog = qobject_cast<QFileDialog*>(&dialog);
    ASSERT_NE(fileDialog, nullptr) << "Qt's own file dialog";
    auto* nameEdit = fileDialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    ASSERT_NE(nameEdit, nullptr);
    nameEdit->setText(folder);
    auto* buttons = fileDialog->findChild<QDialogButtonBox*>();
    ASSERT_NE(buttons, nullptr);
    buttons->button(QDialogButtonBox::Open)->click();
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
        if (event->type() == QEvent::Show && dynamic_cast<StandaloneBrowserWindow*>(watched))
            shown();
        return false;
    }

private:
    std::function<void()> shown;
};

} // namespace

TEST(Launcher, RealLauncherInATemporaryProfile)
{
    AppProfile profile;
    ASSERT_TRUE(profile.isValid());
    ProgramIdentity identity;
    QApplication& application = *qApp;
    app::setUpApplication(application);
    EXPECT_EQ(QCoreApplication::organizationName(), QStringLiteral("fenwarden"));
    EXPECT_EQ(QCoreApplication::applicationName(), QStringLiteral("ardenvue"));
    EXPECT_EQ(QGuiApplication::applicationDisplayName(), QStringLiteral("Velmora"));
    const QImage icon = QGuiApplication::windowIcon().pixmap(QSize(64, 64)).toImage();
    ASSERT_FALSE(icon.isNull()) << "AppIcon.ico is found and read";
    EXPECT_EQ(icon.size(), QSize(64, 64));
    EXPECT_EQ(QColor(icon.pixel(32, 10)), QColor(QStringLiteral("#20D7E5"))) << "its accent ring";
    EXPECT_EQ(QColor(icon.pixel(32, 4)), QColor(QStringLiteral("#1A1E21"))) << "on the panel colour";
    EXPECT_EQ(qAlpha(icon.pixel(0, 0)), 0) << "rounded, transparent corner";

    RecordingHttpServer server([](const RecordedHttpRequest&) { return velmora::test::HttpAnswer::reply(200, "{\"status\":1}"); });
    ASSERT_TRUE(server.listen());
    QSettings().setValue(QStringLiteral("analytics/mixpanelTrackUrl"), server.baseUrl() + QStringLiteral("/track"));
    const QString settingsFile = QSettings().fileName();
    ASSERT_TRUE(settingsFile.startsWith(profile.settingsFile().section(QLatin1Char('/'), 0, -3)));
    const auto studies = profile.writeStudyFolder(QStringLiteral("studies"));

    // Before the loop's first turn nothing has run; launch() then shows the window before the
    // start event is requested (its anonymous id is written when the request is built). The user's
    // steps then run one after the other from a polling timer, each when the last one has settled.
    bool idWrittenBeforeShow = true;
    int requestsAtShow = -1;
    QTimer::singleShot(0, &application, [&] {
        ASSERT_NE(mainWindow(), nullptr) << "the controller has built its window";
        EXPECT_FALSE(mainWindow()->isVisible()) << "not shown before launch";
    });
    int stage = 0;
    QDeadlineTimer deadline(240000);
    QTimer steps;
    steps.setInterval(20);
    QObject::connect(&steps, &QTimer::timeout, [&] {
        StandaloneBrowserWindow* window = mainWindow();
        if (deadline.hasExpired()) {
            ADD_FAILURE() << "stalled at stage " << stage;
            steps.stop();
            QApplication::closeAllWindows();
            return;
        }
        if (!window || !window->isVisible())
            return;
        StandaloneLeftPanel& left = *window->leftPanel();
        TopPanel& bar = *window->topPanel();
        switch (stage) {
        case 0: {
            EXPECT_EQ(window->size(), QSize(1280, 820));
            const QRect available = window->screen()->availableGeometry();
            EXPECT_EQ(window->pos(), QPoint(available.left() + (available.width() - 1280) / 2,
                                            available.top() + (available.height() - 820) / 2));
            EXPECT_TRUE(velmora::test::layoutKeys(settingsFile).isEmpty()) << "start-up writes no layout key";
            stage = 1;
            return;
        }
        case 1: {
            if (server.requests().isEmpty())
                return;
            EXPECT_TRUE(server.requests().first().body.contains("standalone_app_started"));
            // The import road: top-bar button, "folder", the folder typed into Qt's dialog.
            stage = 2;
            whenModal([&](QDialog& choice) {
                velmora::test::chooseInImportDialog(choice, 1);
                whenModal([&](QDialog& files) { pickFolder(files, studies.folder); });
            });
            bar.registeredButton(QStringLiteral("standalone-import"))->onButtonClicked();
            return;
        }
        case 2: {
            if (velmora::test::shownSeries(left).size() < 2)
                return;
            const auto expected = [](const QString& file) {
                return velmora::test::dcmdumpValue(file, QStringLiteral("0008,103e")) + QStringLiteral(" #")
                       + velmora::test::dcmdumpValue(file, QStringLiteral("0020,0011"));
            };
            EXPECT_EQ(velmora::test::shownSeries(left), (QStringList{expected(studies.ctFile), expected(studies.mrFile)}));
            EXPECT_EQ(velmora::test::shownSeries(left).first(), QStringLiteral("Chest CT axial #3")) << "dcmdump read it";
            velmora::test::gl::saveScreenshot(window->grab().toImage(), QStringLiteral("launcher_after_import"));
            // The left-panel toggle slides the panel out and saves false.
            bar.registeredButton(QStringLiteral("left-panel"))->onButtonClicked();
            EXPECT_TRUE(window->isLeftPanelSliding());
            stage = 3;
            return;
        }
        case 3: {
            if (window->isLeftPanelSliding())
                return;
            EXPECT_FALSE(left.isVisible());
            EXPECT_EQ(window->leftGutterWidget()->width(), 8);
            EXPECT_EQ(QSettings(settingsFile, QSettings::IniFormat).value(QStringLiteral("standalone/ui/leftPanelVisible")),
                      false);
            // A cancelled folder dialog starts no import.
            whenModal([&](QDialog& choice) {
                velmora::test::chooseInImportDialog(choice, 1);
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
    steps.start();
    ShowWatcher onShow([&] {
        if (requestsAtShow < 0) {
            requestsAtShow = int(server.requests().size());
            idWrittenBeforeShow = QSettings().contains(QStringLiteral("analytics/mixpanelAnonymousDistinctId"));
        }
    });
    application.installEventFilter(&onShow);

    const int exitCode = app::createApplicationLauncher()->run(application);
    application.removeEventFilter(&onShow);
    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(mainWindow(), nullptr) << "the controller took its window with it";
    EXPECT_EQ(server.requests().size(), 1) << "exactly one start event";
    EXPECT_EQ(requestsAtShow, 0);
    EXPECT_FALSE(idWrittenBeforeShow);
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
    int count = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            count += qGray(image.pixel(x, y)) > 200;
    return count;
}

int pixelsOtherThan(const QImage& image, const QRect& area, const QColor& colour)
{
    int count = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            count += QColor(image.pixel(x, y)) != colour;
    return count;
}

// The child program with its own settings, data and cache folders; ended by its process id.
class ChildProgram {
public:
    explicit ChildProgram(const QString& profileRoot)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        env.remove(QStringLiteral("QT_QPA_PLATFORMTHEME"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), profileRoot + QStringLiteral("/config"));
        env.insert(QStringLiteral("XDG_DATA_HOME"), profileRoot + QStringLiteral("/data"));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), profileRoot + QStringLiteral("/cache"));
        env.insert(QStringLiteral("LIBGL_ALWAYS_SOFTWARE"), QStringLiteral("1"));
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(QCoreApplication::applicationDirPath() + QStringLiteral("/../app/velmora"), {});
    }
    ~ChildProgram()
    {
        if (process.state() != QProcess::NotRunning) {
            const qint64 pid = process.processId();
            process.terminate(); // SIGTERM to that process id
            if (!process.waitForFinished(30000))
                process.kill();
            EXPECT_GT(pid, 0);
        }
    }
    bool started() { return process.waitForStarted(30000); }

    QProcess process;
};

// Grabs the screen every 100 ms until the predicate holds for a grab; that grab, or null.
QImage grabUntil(const std::function<bool(const QImage&)>& done, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    QDeadlineTimer nextGrab(0);
    QImage found;
    waitUntil([&] {
        if (!nextGrab.hasExpired())
            return false;
        nextGrab.setRemainingTime(100);
        const QImage shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
        if (!done(shot))
            return false;
        found = shot;
        return true;
    }, timeoutMs);
    return found;
}

} // namespace

TEST(Launcher, BuiltProgramShowsTheLibraryAndStartsWithTheSavedLayout)
{
    AppProfile profile;
    ASSERT_TRUE(profile.isValid());
    const QString childRoot = profile.path(QStringLiteral("child"));
    const QString childData = childRoot + QStringLiteral("/data/fenwarden/ardenvue");
    const QString childSettings = childRoot + QStringLiteral("/config/fenwarden/ardenvue.conf");
    QDir().mkpath(childData);

    // The child's library, filled here through the import service.
    services::standalone::StandaloneDicomDatabase::instance().setDatabasePath(
        childData + QStringLiteral("/standalone_dicom_library.sqlite"));
    const auto studies = profile.writeStudyFolder(QStringLiteral("studies"));
    ASSERT_TRUE(velmora::test::waitForFuture(
        services::standalone::StandaloneDicomImportService::instance().importPaths({studies.folder}), 120000));

    RecordingHttpServer server([](const RecordedHttpRequest&) { return velmora::test::HttpAnswer::reply(200, "{\"status\":1}"); });
    ASSERT_TRUE(server.listen());
    {
        QSettings store(childSettings, QSettings::IniFormat);
        store.setValue(QStringLiteral("analytics/mixpanelTrackUrl"), server.baseUrl() + QStringLiteral("/track"));
    }

    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    const QRect window((screen.width() - 1280) / 2, (screen.height() - 820) / 2, 1280, 820);
    // Painted: the centre area's bottom gutter (its grid cells show series) and the right panel show
    // their colours.
    const auto painted = [&](const QImage& shot) {
        return QColor(shot.pixel(window.center().x(), window.bottom() - 4)) == kWindowColour
               && QColor(shot.pixel(window.right() - 100, window.top() + 300)) == QColor(QStringLiteral("#1A1E21"));
    };

    {
        ChildProgram child(childRoot);
        ASSERT_TRUE(child.started());
        // Study cards fill the left strip, below its search header, once the list is painted.
        const QRect cards = leftStrip(window).adjusted(0, 80, 0, 0);
        const QImage shot = grabUntil([&](const QImage& s) { return painted(s) && brightPixels(s, cards) > 100; }, 120000);
        ASSERT_FALSE(shot.isNull()) << "the window with its study list appeared";
        velmora::test::gl::saveScreenshot(shot.copy(window), QStringLiteral("launcher_child_library"));
        ASSERT_TRUE(waitUntil([&] { return server.requests().size() == 1; }, 60000)) << "its one start event";
    }

    {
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
        EXPECT_EQ(pixelsOtherThan(shot, gutter, kWindowColour), 0) << "plain at once, no slide";
    }
    EXPECT_FALSE(QSettings(childSettings, QSettings::IniFormat).value(QStringLiteral("standalone/ui/leftPanelVisible")).toBool());
}
