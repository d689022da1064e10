// Start-up of the real program from exec: the built velmora runs as a child with a temporary
// profile whose library holds 0, 10,000 or 100,000 instances (rows naming files that do not
// exist; the list is what is timed). The child prints its start-up steps when
// VELMORA_STARTUP_TRACE is set; the benchmark takes the clock just before exec and reports, as
// medians over the runs:
// - window_ms: exec to the main window's first paint;
// - list_ms: exec to the first paint of the study list with rows (none for the empty library);
// - main_ms, app_ms, launch_ms: exec to main(), to the application object, to launch();
// - bare_ms: exec to the first paint of a bare Qt window with one VTK view (bench_peer_bare_window),
//   started alternately with the viewer in the same run; window_ratio = window_ms / bare_ms.
// Goals: list_ms <= 1000 at 100,000 instances; window_ms <= 1.5 x bare_ms with an empty library.
// Needs a display: LIBGL_ALWAYS_SOFTWARE=1 xvfb-run -a -s "-screen 0 1920x1080x24" build/release-bench/bench/bench_startup_exec

#include "bench/support/generated_library.h"
#include "bench/support/real_window.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr int kRuns = 5;
constexpr int kTimeoutMs = 60000;

QString siblingProgram(const QString& relative, const char* overrideVariable)
{
    if (const char* given = std::getenv(overrideVariable))
        return QString::fromLocal8Bit(given);
    return QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(relative);
}

// One child start: the milliseconds from just before exec to each step it printed, until the
// last step wanted has come (then the child is killed).
std::map<std::string, double> runChild(const QString& program, const QString& profile, const std::string& lastStep)
{
    velmora::bench::TracedChild child(program, profile);
    child.waitFor(lastStep, kTimeoutMs);
    child.pump();
    std::map<std::string, double> steps;
    for (const auto& [step, report] : child.withPrefix(""))
        steps[step] = (report.atUs - child.startUs) / 1000.0;
    return steps;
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
    const QString viewer = siblingProgram(QStringLiteral("../app/velmora"), "VELMORA_BENCH_PROGRAM");
    const QString peer = siblingProgram(QStringLiteral("bench_peer_bare_window"), "VELMORA_BENCH_PEER");
    if (!QFileInfo(viewer).isExecutable() || !QFileInfo(peer).isExecutable()) {
        state.SkipWithError("velmora or bench_peer_bare_window not built beside the benchmark");
        return;
    }
    QTemporaryDir profile;
    writeProfileLibrary(profile.path(), instances);
    pointAnalyticsAtLocalPort(profile.path());
    const std::string last = instances > 0 ? "list-row-painted" : "window-painted";

    std::map<std::string, std::vector<double>> viewerSteps;
    std::vector<double> bare;
    for (auto _ : state) {
        for (int run = 0; run < kRuns; ++run) {
            // Alternating, so both see the same load of a shared machine.
            for (const auto& [step, ms] : runChild(viewer, profile.path(), last))
                viewerSteps[step].push_back(ms);
            bare.push_back(runChild(peer, profile.path(), "window-painted").at("window-painted"));
        }
        state.SetIterationTime(median(viewerSteps[last]) / 1000.0);
    }
    const double windowMs = median(viewerSteps["window-painted"]);
    const double listMs = instances > 0 ? median(viewerSteps["list-row-painted"]) : -1.0;
    const double bareMs = median(bare);
    state.counters["window_ms"] = windowMs;
    state.counters["list_ms"] = listMs;
    state.counters["bare_ms"] = bareMs;
    state.counters["window_ratio"] = bareMs > 0 ? windowMs / bareMs : -1.0;
    state.counters["main_ms"] = median(viewerSteps["main"]);
    state.counters["app_ms"] = median(viewerSteps["application-created"]);
    state.counters["launch_ms"] = median(viewerSteps["launch-begin"]);
    state.counters["load_avg"] = loadAverage();
    if (instances > 0)
        std::printf("%d instances: library read on the pool %.0f ms, received on the GUI thread %.0f ms, list filled %.0f ms, restores done %.0f ms\n", instances,
                    median(viewerSteps["library-read"]), median(viewerSteps["library-received"]),
                    median(viewerSteps["list-filled"]),
                    median(viewerSteps["library-restored"]));
    std::printf("%d instances: exec to main %.0f ms, application %.0f ms, controller %.0f ms, launch() %.0f-%.0f ms, "
                "window painted %.0f ms, list row painted %.0f ms; bare VTK window painted %.0f ms (ratio %.2f); "
                "load average %.1f\n",
                instances, median(viewerSteps["main"]), median(viewerSteps["application-created"]),
                median(viewerSteps["controller-created"]), median(viewerSteps["launch-begin"]),
                median(viewerSteps["launch-end"]), windowMs, listMs, bareMs, bareMs > 0 ? windowMs / bareMs : -1.0,
                loadAverage());
}

} // namespace

BENCHMARK(BM_StartupExec)->Arg(0)->Arg(10000)->Arg(100000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
