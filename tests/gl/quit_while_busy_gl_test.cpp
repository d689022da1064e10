// Quitting the built program while it works: its window is closed from outside, as a window
// manager closes it, and the process must end on its own, with exit code 0. Each case makes the
// work run at the close: the library prefetch, and the volume build of a long series just after
// the MPR button was clicked. The child's start-up trace tells the states (what the list shows,
// where the button is, what has been cached and drawn).

#include "bench/support/real_window.h"
#include "gl_test_support.h"
#include "services/standalone/standalone_dicom_import_service.h"
#include "services/standalone/standalone_library_lock.h"
#include "support/app_profile.h"
#include "support/dicom_factory.h"
#include "support/future_wait.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSettings>

#include <string>

#include <sys/wait.h>

namespace {

using velmora::test::AppProfile;

// A long series first (the one the grid opens and MPR builds), then many short ones the prefetch
// goes on with: imported through the import service into the child's library.
struct QuitLibrary {
    QuitLibrary()
    {
        const QString folder = profile.path(QStringLiteral("studies"));
        for (int s = 0; s < kShortSeries + 1; ++s) {
            velmora::test::DicomImageOptions ct = velmora::test::ctOptions();
            ct.rows = s == 0 ? 256 : 128;
            ct.columns = ct.rows;
            ct.seriesNumber = s + 1;
            ct.patternSeed = s;
            ct.seriesDescription = QStringLiteral("Series %1").arg(s + 1);
            velmora::test::writeDicomSeries(folder + QStringLiteral("/s%1").arg(s), ct, s == 0 ? kLongSlices : kShortSlices);
        }
        const QString data = root() + QStringLiteral("/data/fenwarden/ardenvue");
        QDir().mkpath(data);
        const QString database = data + QStringLiteral("/standalone_dicom_library.sqlite");
        services::standalone::StandaloneDicomDatabase::instance().setDatabasePath(database);
        imported = velmora::test::waitForFuture(
            services::standalone::StandaloneDicomImportService::instance().importPaths({folder}), 600000);
        services::standalone::StandaloneLibraryLock::release(database);
        // The start event goes to a closed local port.
        QSettings store(root() + QStringLiteral("/config/fenwarden/ardenvue.conf"), QSettings::IniFormat);
        store.setValue(QStringLiteral("analytics/mixpanelTrackUrl"), QStringLiteral("http://127.0.0.1:9/track"));
    }
    QString root() const { return profile.path(QStringLiteral("child")); }
    QString databasePath() const { return root() + QStringLiteral("/data/fenwarden/ardenvue/standalone_dicom_library.sqlite"); }

    static constexpr int kShortSeries = 8;
    // Each still takes many turns of the prefetch and of the volume build under the sanitizers:
    // the close always lands while they run.
    static constexpr int kShortSlices = 12;
    static constexpr int kLongSlices = 120;
    AppProfile profile;
    bool imported = false;
};

QString builtProgram()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/../app/velmora");
}

} // namespace

TEST(QuitWhileBusy, TheProcessEndsAfterItsWindowClosesWhateverRuns)
{
    QuitLibrary library;
    ASSERT_TRUE(library.imported);
    velmora::bench::Screen screen;

    enum class Work { Prefetch, MprVolumeBuild };
    struct Case {
        const char* name;
        Work work;
    };
    const Case cases[] = {{"the library prefetch", Work::Prefetch}, {"the volume build of MPR", Work::MprVolumeBuild}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        velmora::bench::TracedChild child(builtProgram(), library.root());
        const int deadline = int(velmora::test::stateDeadline(240000).remainingTime());
        if (c.work == Work::Prefetch) {
            // The prefetch has cached the first series and goes on with the others.
            ASSERT_NO_THROW(child.waitFor("series-cached", deadline));
            child.pump();
            ASSERT_LT(child.withPrefix("series-cached").size(), size_t(QuitLibrary::kShortSeries + 1));
        } else {
            // The first series shows in the grid; MPR builds its volume, not yet cached.
            ASSERT_NO_THROW(velmora::bench::waitForPlacedTarget(child, "mpr-button", deadline));
            child.waitUntil([&child] { return !child.withPrefix("stack-rendered-").empty(); }, "the first image",
                            deadline);
            ASSERT_NO_THROW(velmora::bench::clickUntilTaken(screen, child, "mpr-button", "mpr-page-shown"));
            child.pump();
            ASSERT_TRUE(child.withPrefix("plane-rendered-").empty()) << "the volume was still building";
        }
        ASSERT_GT(screen.closeWindowsOf(child.processId()), 0);
        int status = -1;
        ASSERT_TRUE(child.waitForExit(int(velmora::test::stateDeadline(120000).remainingTime()), &status))
            << "the program still runs after its window was closed";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        EXPECT_TRUE(child.has("loop-ended"));
        EXPECT_TRUE(child.has("application-destroyed"));
        // The library was written by this test's import before the first start and left by a clean
        // quit before the second: only the second start finds it as a quit left it.
        EXPECT_EQ(child.has("library-as-left"), &c != &cases[0]);
        EXPECT_TRUE(QFileInfo::exists(library.databasePath() + QStringLiteral(".closed")));
    }
}
