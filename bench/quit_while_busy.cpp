// Quitting the real window while it works: the built velmora runs as a child on a library of eight
// 512 x 512 CT series of 300 slices (2,400 files), its window is closed from outside as a window
// manager closes it, and the time from the close until the process has ended is taken; a fresh
// program each round, so every round is a next start of the same library. Two cases: while the
// prefetch runs (the window closed once the first series is cached), and while MPR builds the
// first series' volume (closed as soon as the MPR page shows). Goal: at most 2 s, whatever runs.
// Needs a display (run under xvfb-run).
#include "bench/support/generated_library.h"
#include "bench/support/pass_figures.h"
#include "bench/support/real_window.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr int kSeries = 8;
constexpr int kRounds = 5;

const QString& quitProfile()
{
    static QTemporaryDir folder;
    static QString profile;
    if (!profile.isEmpty())
        return profile;
    const QString root = folder.path();
    velmora::bench::writeChildProfile(root, QStringLiteral("Quit study"), kSeries, 300, 901,
                                      [](int s) { return QStringLiteral("s%1").arg(s); });
    profile = root;
    return profile;
}

std::map<std::string, std::vector<double>> closeToExit; // by case
std::string load;

void BM_CloseToExit(benchmark::State& state)
{
    const bool mpr = state.range(0) == 1;
    const QString program = QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(QStringLiteral("../app/velmora"));
    if (!QFileInfo(program).isExecutable()) {
        state.SkipWithError("velmora is not built beside the benchmark");
        return;
    }
    std::vector<double>& figures = closeToExit[mpr ? "while MPR builds its volume" : "while the prefetch runs"];
    try {
        velmora::bench::Screen screen;
        for (auto _ : state) {
            for (int round = 0; round < kRounds; ++round) {
                velmora::bench::TracedChild child(program, quitProfile());
                if (mpr) {
                    velmora::bench::waitForPlacedTarget(child, "mpr-button");
                    child.waitUntil([&child] { return !child.withPrefix("stack-rendered-").empty(); }, "the first image");
                    velmora::bench::clickUntilTaken(screen, child, "mpr-button", "mpr-page-shown");
                } else {
                    child.waitFor("series-cached");
                }
                const std::int64_t closeUs = velmora::bench::epochMicroseconds();
                if (screen.closeWindowsOf(child.processId()) == 0)
                    throw std::runtime_error("the program shows no window to close");
                if (!child.waitForExit(120000))
                    throw std::runtime_error("the program still ran 120 s after its window was closed");
                figures.push_back((velmora::bench::epochMicroseconds() - closeUs) / 1000.0);
            }
            state.SetIterationTime(velmora::bench::median(figures) / 1000.0);
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    load = velmora::bench::loadAverageText();
    state.counters["close_to_exit_median_ms"] = velmora::bench::median(figures);
}
BENCHMARK(BM_CloseToExit)->ArgName("mpr")->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

struct Summary {
    ~Summary()
    {
        for (const auto& [name, figures] : closeToExit) {
            if (figures.empty())
                continue;
            std::printf("\nclose -> exit %s, %zu quits (%s):", name.c_str(), figures.size(), load.c_str());
            for (const double ms : figures)
                std::printf(" %.0f", ms);
            std::printf(" ms; median %.0f ms (goal 2000 ms)\n", velmora::bench::median(figures));
        }
    }
};
Summary summary;

} // namespace
