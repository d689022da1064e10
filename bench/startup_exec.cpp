// Start-up of the real program from exec: the built velmora runs as a child with a temporary
// profile whose library holds 0, 10,000 or 100,000 instances (rows naming files that do not
// exist; the list is what is timed), at 100,000 also with the library file dropped from the page
// cache before every start (the first start of the day). The child prints its start-up steps when
// VELMORA_STARTUP_TRACE is set; the benchmark takes the clock just before exec, and meanwhile
// grabs the window's area of the screen again and again as an X client, the way a user sees it.
// Reported as medians over the runs:
// - screen_first_ms: exec to the first grab showing the window;
// - screen_steady_ms: exec to the frame that stays: the first grab after the last black one (a
//   window composed anew shows black until its next frame), or the first frame when none was black;
// - black_grabs: grabs after the first frame whose window area was all black;
// - window_ms, list_ms, gl_ms: the child's own trace: the main window's first paint, the study
//   list's first paint with rows, the first paint of an OpenGL view;
// - main_ms, app_ms, launch_ms: exec to main(), to the application object, to launch();
// - bare_ms: exec to the frame that stays of a bare Qt window with one OpenGL (VTK) view of the
//   same size and place (bench_peer_bare_window), seen the same way and started alternately with
//   the viewer in the same run; steady_ratio = screen_steady_ms / bare_ms.
// Goals: list_ms <= 1000 at 100,000 instances, also from a cold file; screen_steady_ms <= 1.5 x
// bare_ms with an empty library.
// Needs a display: LIBGL_ALWAYS_SOFTWARE=1 xvfb-run -a -s "-screen 0 1920x1080x24" build/release-bench/bench/bench_startup_exec

#include "bench/support/generated_library.h"
#include "bench/support/real_window.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QRect>
#include <QScreen>
#include <QSettings>
#include <QTemporaryDir>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int kRuns = 5;
constexpr int kTimeoutMs = 60000;
constexpr int kGrabPauseMs = 4;

std::int64_t nowUs()
{
    return velmora::bench::epochMicroseconds();
}

QString siblingProgram(const QString& relative, const char* overrideVariable)
{
    if (const char* given = std::getenv(overrideVariable))
        return QString::fromLocal8Bit(given);
    return QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(relative);
}

// What one child start showed: the microseconds from just before exec to each step it printed,
// and what the screen showed of the window's area meanwhile.
struct ChildStart {
    std::map<std::string, double> steps;
    double screenFirstMs = -1.0;
    double screenSteadyMs = -1.0;
    int blackGrabs = 0;
    int grabs = 0;
    double grabMs = 0.0;     // all grabs together
    double lastGrabMs = 0.0; // exec to the last grab
};

// Both programs centre a window of 1280 x 820 on the screen.
QRect windowArea()
{
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    return QRect((screen.width() - 1280) / 2, (screen.height() - 820) / 2, 1280, 820);
}

bool allBlack(const QImage& image)
{
    for (int y = 0; y < image.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x)
            if ((line[x] & 0xffffff) != 0)
                return false;
    }
    return true;
}

// Drops the library's file (and its log) from the page cache: the next start reads it from disk.
void dropFromPageCache(const QString& databasePath)
{
    for (const QString& suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")}) {
        const int fd = open((databasePath + suffix).toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        fdatasync(fd);
        posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        close(fd);
    }
}

// One child start, watched until it has printed every step of `steadySteps` and the screen has
// shown three more grabs of its window after the last black one (then the child is killed).
ChildStart runChild(const QString& program, const QString& profile, const std::vector<std::string>& steadySteps)
{
    QScreen* screen = QGuiApplication::primaryScreen();
    const QRect area = windowArea();
    velmora::bench::TracedChild child(program, profile);
    const std::int64_t start = child.startUs;

    ChildStart out;
    const std::int64_t deadline = start + std::int64_t(kTimeoutMs) * 1000;
    bool firstSeen = false;
    bool blackSinceSteady = false;
    int grabsAfterSteps = 0;
    bool done = false;
    while (!done && nowUs() < deadline) {
        // A grab every few milliseconds at most: the X server and the machine are the child's too.
        child.pump(kGrabPauseMs);
        const std::int64_t grabStart = nowUs();
        const QImage shot = screen->grabWindow(0, area.x(), area.y(), area.width(), area.height())
                                .toImage()
                                .convertToFormat(QImage::Format_RGB32);
        const double ms = (nowUs() - start) / 1000.0;
        out.grabMs += (nowUs() - grabStart) / 1000.0;
        out.lastGrabMs = ms;
        ++out.grabs;
        const bool black = allBlack(shot);
        if (!firstSeen) {
            if (!black) {
                firstSeen = true;
                out.screenFirstMs = out.screenSteadyMs = ms;
            }
        } else if (black) {
            ++out.blackGrabs;
            blackSinceSteady = true;
        } else if (blackSinceSteady) {
            blackSinceSteady = false;
            out.screenSteadyMs = ms;
        }
        const bool allSteps = std::all_of(steadySteps.begin(), steadySteps.end(),
                                          [&](const std::string& step) { return child.has(step); });
        if (allSteps && firstSeen && !blackSinceSteady)
            done = ++grabsAfterSteps >= 3;
    }
    for (const auto& [name, report] : child.withPrefix(std::string()))
        out.steps[name] = (report.atUs - start) / 1000.0;
    if (!done)
        throw std::runtime_error(program.toStdString() + " never showed a steady window with every step printed");
    return out;
}

double median(std::vector<double> values)
{
    if (values.empty())
        return -1.0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double loadAverage()
{
    double load[1] = {-1.0};
    return getloadavg(load, 1) == 1 ? load[0] : -1.0;
}

// A profile whose library holds instances rows in studies of four series of 100.
void writeProfileLibrary(const QString& profile, int instances)
{
    const QString folder = profile + QStringLiteral("/data/fenwarden/ardenvue");
    QDir().mkpath(folder);
    if (instances <= 0)
        return;
    const auto uid = [](const char* kind, int a, int b = 0, int c = 0) {
        return QStringLiteral("1.2.826.0.1.3680043.8.498.%1.%2.%3.%4").arg(QLatin1String(kind)).arg(a).arg(b).arg(c);
    };
    std::vector<velmora::bench::LibraryStudy> studies;
    const int seriesCount = instances / 100;
    for (int s = 0; s * 4 < seriesCount; ++s) {
        velmora::bench::LibraryStudy study;
        study.studyInstanceUid = uid("1", s);
        study.studyDate = QStringLiteral("%1").arg(20241231 - s);
        study.description = QStringLiteral("Study %1").arg(s);
        for (int r = 0; r < 4 && s * 4 + r < seriesCount; ++r) {
            velmora::bench::LibrarySeries series;
            series.studyInstanceUid = study.studyInstanceUid;
            series.seriesInstanceUid = uid("2", s, r);
            series.seriesNumber = r + 1;
            series.description = QStringLiteral("Series %1").arg(r);
            for (int i = 0; i < 100; ++i)
                series.instances.emplace_back(profile + QStringLiteral("/missing/%1/%2/%3.dcm").arg(s).arg(r).arg(i),
                                              uid("3", s, r, i));
            study.series.push_back(std::move(series));
        }
        studies.push_back(std::move(study));
    }
    velmora::bench::writeLibraryRows(folder + QStringLiteral("/standalone_dicom_library.sqlite"), studies);
    // The benchmark's own connection lets go of the file before the child opens it.
    services::standalone::StandaloneDicomDatabase::instance().setDatabasePath(
        profile + QStringLiteral("/bench-own.sqlite"));
}

// The child's start-up event goes to a closed local port (refused at once), never to the real service.
void pointAnalyticsAtLocalPort(const QString& profile)
{
    QSettings settings(profile + QStringLiteral("/config/fenwarden/ardenvue.conf"), QSettings::IniFormat);
    settings.setValue(QStringLiteral("analytics/mixpanelTrackUrl"), QStringLiteral("http://127.0.0.1:9/track"));
    settings.sync();
}

void BM_StartupExec(benchmark::State& state)
{
    const int instances = static_cast<int>(state.range(0));
    const bool coldFile = state.range(1) != 0;
    const QString viewer = siblingProgram(QStringLiteral("../app/velmora"), "VELMORA_BENCH_PROGRAM");
    const QString peer = siblingProgram(QStringLiteral("bench_peer_bare_window"), "VELMORA_BENCH_PEER");
    if (!QFileInfo(viewer).isExecutable() || !QFileInfo(peer).isExecutable()) {
        state.SkipWithError("velmora or bench_peer_bare_window not built beside the benchmark");
        return;
    }
    QTemporaryDir profile;
    writeProfileLibrary(profile.path(), instances);
    pointAnalyticsAtLocalPort(profile.path());
    const QString database = profile.path() + QStringLiteral("/data/fenwarden/ardenvue/standalone_dicom_library.sqlite");
    // The window is steady once its OpenGL views have painted, and with a library its list's rows.
    std::vector<std::string> viewerSteps{"window-painted", "gl-view-painted"};
    if (instances > 0)
        viewerSteps.push_back("list-row-painted");

    std::map<std::string, std::vector<double>> steps;
    std::vector<double> screenFirst, screenSteady, black, bare, grabMs, grabEvery;
    for (auto _ : state) {
        for (int run = 0; run < kRuns; ++run) {
            // Alternating, so both see the same load of a shared machine.
            if (coldFile)
                dropFromPageCache(database);
            const ChildStart start = runChild(viewer, profile.path(), viewerSteps);
            for (const auto& [step, ms] : start.steps)
                steps[step].push_back(ms);
            screenFirst.push_back(start.screenFirstMs);
            screenSteady.push_back(start.screenSteadyMs);
            black.push_back(start.blackGrabs);
            grabMs.push_back(start.grabMs / std::max(start.grabs, 1));
            grabEvery.push_back(start.screenSteadyMs > 0 && start.grabs > 0 ? start.lastGrabMs / start.grabs : -1.0);
            bare.push_back(runChild(peer, profile.path(), {"window-painted", "gl-view-painted"}).screenSteadyMs);
        }
        state.SetIterationTime(median(instances > 0 ? steps["list-row-painted"] : screenSteady) / 1000.0);
    }
    const double steadyMs = median(screenSteady);
    const double bareMs = median(bare);
    const double listMs = instances > 0 ? median(steps["list-row-painted"]) : -1.0;
    state.counters["screen_first_ms"] = median(screenFirst);
    state.counters["screen_steady_ms"] = steadyMs;
    state.counters["black_grabs"] = median(black);
    state.counters["bare_ms"] = bareMs;
    state.counters["steady_ratio"] = bareMs > 0 ? steadyMs / bareMs : -1.0;
    state.counters["window_ms"] = median(steps["window-painted"]);
    state.counters["gl_ms"] = median(steps["gl-view-painted"]);
    state.counters["list_ms"] = listMs;
    state.counters["main_ms"] = median(steps["main"]);
    state.counters["app_ms"] = median(steps["application-created"]);
    state.counters["launch_ms"] = median(steps["launch-begin"]);
    state.counters["grab_ms"] = median(grabMs);
    state.counters["grab_every_ms"] = median(grabEvery);
    state.counters["load_avg"] = loadAverage();
    if (instances > 0)
        std::printf("%d instances%s: library file checked %.0f ms, read on the pool %.0f-%.0f ms, received on the GUI thread %.0f ms, list filled "
                    "%.0f ms, restores done %.0f ms\n",
                    instances, coldFile ? " (file out of the page cache)" : "", median(steps["library-checked"]),
                    median(steps["library-read-begin"]), median(steps["library-read"]),
                    median(steps["library-received"]), median(steps["list-filled"]), median(steps["library-restored"]));
    std::printf("%d instances%s: on screen: first frame %.0f ms, the frame that stays %.0f ms (%.0f black grabs "
                "between); bare OpenGL window %.0f ms (ratio %.2f). Traced: main %.0f ms, application %.0f ms, "
                "controller %.0f ms, launch() %.0f-%.0f ms, window painted %.0f ms, OpenGL view painted %.0f ms, list "
                "row painted %.0f ms; a grab every %.1f ms, each %.1f ms; load average %.1f\n",
                instances, coldFile ? " (file out of the page cache)" : "", median(screenFirst), steadyMs, median(black),
                bareMs, bareMs > 0 ? steadyMs / bareMs : -1.0, median(steps["main"]),
                median(steps["application-created"]), median(steps["controller-created"]),
                median(steps["launch-begin"]), median(steps["launch-end"]), median(steps["window-painted"]),
                median(steps["gl-view-painted"]), listMs, median(grabEvery), median(grabMs), loadAverage());
}

} // namespace

BENCHMARK(BM_StartupExec)
    ->Args({0, 0})
    ->Args({10000, 0})
    ->Args({100000, 0})
    ->Args({100000, 1})
    ->ArgNames({"instances", "cold_file"})
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
