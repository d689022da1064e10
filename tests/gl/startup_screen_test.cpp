// The start of the built program as the screen shows it: an X client (this test) grabs the
// window's area again and again from the moment the program is started until its window is
// steady. No grab after the window's first frame may be black: the window must not be composed
// anew (which leaves it black until its next frame) when its OpenGL views join it.

#include "child_program.h"
#include "gl_test_support.h"
#include "services/standalone/standalone_dicom_import_service.h"
#include "services/standalone/standalone_library_lock.h"
#include "support/app_profile.h"
#include "support/future_wait.h"

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QSettings>

namespace {

using velmora::test::AppProfile;
using velmora::test::gl::ChildProgram;

// Whether any pixel of the grab is not pure black; most grabs are lit, so the scan stops early.
bool anyLit(const QImage& image)
{
    const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
    for (int y = 0; y < rgb.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(rgb.constScanLine(y));
        for (int x = 0; x < rgb.width(); ++x)
            if ((line[x] & 0xffffff) != 0)
                return true;
    }
    return false;
}

bool printedAll(const QByteArray& output, const QList<QByteArray>& steps)
{
    for (const QByteArray& step : steps)
        if (!output.contains("velmora-startup " + step + ' '))
            return false;
    return true;
}

} // namespace

TEST(StartupScreen, NoBlackGrabBetweenTheFirstFrameAndTheSteadyWindow)
{
    struct Case {
        const char* name;
        bool series; // a library with series: the list fills and the first one opens in cell (1, 1)
    };
    const Case cases[] = {{"empty library", false}, {"library with series", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppProfile profile;
        ASSERT_TRUE(profile.isValid());
        const QString childRoot = profile.path(QStringLiteral("child"));
        const QString childData = childRoot + QStringLiteral("/data/fenwarden/ardenvue");
        QDir().mkpath(childData);
        if (c.series) {
            const QString database = childData + QStringLiteral("/standalone_dicom_library.sqlite");
            services::standalone::StandaloneDicomDatabase::instance().setDatabasePath(database);
            const auto studies = profile.writeStudyFolder(QStringLiteral("studies"));
            ASSERT_TRUE(velmora::test::waitForFuture(
                services::standalone::StandaloneDicomImportService::instance().importPaths({studies.folder}), 120000));
            services::standalone::StandaloneLibraryLock::release(database);
        }
        {
            // The start event goes to a closed local port.
            QSettings store(childRoot + QStringLiteral("/config/fenwarden/ardenvue.conf"), QSettings::IniFormat);
            store.setValue(QStringLiteral("analytics/mixpanelTrackUrl"), QStringLiteral("http://127.0.0.1:9/track"));
        }
        // The steady window: its OpenGL views have painted (and the list its rows); from then on
        // three grabs in a row are the same.
        QList<QByteArray> steadySteps{"window-painted", "gl-view-painted"};
        if (c.series)
            steadySteps.append("list-row-painted");

        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        const QRect window((screen.width() - 1280) / 2, (screen.height() - 820) / 2, 1280, 820);
        ChildProgram child(childRoot, {{QStringLiteral("VELMORA_STARTUP_TRACE"), QStringLiteral("1")}});
        ASSERT_TRUE(child.started());

        QByteArray output;
        QImage previous;
        QImage firstBlack;
        int grabs = 0;
        int grabsSinceFirstFrame = 0;
        int blackGrabs = 0;
        int sameInARow = 0;
        bool firstFrame = false;
        bool steady = false;
        const QDeadlineTimer deadline(velmora::test::stateDeadline(120000));
        while (!steady && !deadline.hasExpired()) {
            QCoreApplication::processEvents();
            child.process.waitForReadyRead(0);
            output += child.process.readAllStandardOutput();
            const QImage shot = QGuiApplication::primaryScreen()
                                    ->grabWindow(0, window.x(), window.y(), window.width(), window.height())
                                    .toImage()
                                    .convertToFormat(QImage::Format_RGB32);
            ++grabs;
            const bool black = !anyLit(shot);
            if (!firstFrame) {
                firstFrame = !black;
                previous = shot;
                continue;
            }
            ++grabsSinceFirstFrame;
            if (black && blackGrabs++ == 0)
                firstBlack = shot;
            sameInARow = shot == previous ? sameInARow + 1 : 0;
            previous = shot;
            // At least three grabs after the first frame, enough to see a frame that lasts as long as
            // the window's composition takes, also when the first frame is already the steady one.
            steady = !black && sameInARow >= 2 && grabsSinceFirstFrame >= 3 && printedAll(output, steadySteps);
        }
        ASSERT_TRUE(steady) << "the window never became steady after " << grabs << " grabs; the program printed:\n"
                            << output.toStdString();
        const QString name = QStringLiteral("startup_screen_%1").arg(c.series ? QStringLiteral("library") : QStringLiteral("empty"));
        velmora::test::gl::saveScreenshot(previous, name + QStringLiteral("_steady"));
        if (!firstBlack.isNull())
            velmora::test::gl::saveScreenshot(firstBlack, name + QStringLiteral("_black"));
        EXPECT_EQ(blackGrabs, 0) << blackGrabs << " of " << grabsSinceFirstFrame
                                 << " grabs after the first frame were black; the program printed:\n"
                                 << output.toStdString();
    }
}
