// MPR in the real window: the built velmora runs as a child with a profile whose library holds ten
// 512 x 512 CT series of 300 slices, on a display with a window manager (openbox, started unless one
// runs); the benchmark clicks like a pointer (the X test extension) and polls the screen every few
// milliseconds, from the click until each of the three MPR views shows an image; beside it, the
// child's own trace of each plane's render. A fresh program each round; four cases: the MPR button
// on the first series once the prefetch has cached it (the start-up prefetch still runs on the
// others), the MPR button on the eighth series clicked in the list at once (the prefetch not having
// reached it), and, in MPR mode on the first series, a click in the study list on the second series
// once the prefetch has cached it, or on the eighth at once. Every case runs on quiet cores and
// again with other work on them (busy processes, each a session of its own as another program is,
// on the cores the benchmark may use); beside each round, a plain copy of the volume's bytes into
// fresh memory under the same load, the baseline the three planes are divided by. Goal for every
// case: three planes within 1 s of the click, on two cores (run it under taskset -c 0,1).
// In the same program, on a bare page: switching the MPR page to a series whose 256 x 256 x 256
// volume is already in the volume cache: the time from MprModeView::updateMprData (a new grid,
// three new GL contexts) until the three planes have rendered, beside re-rendering the three planes
// of the existing grid in the same run, with their ratio; the resident memory after 20 switches
// against after the first; and a click on a prefetched 512 x 512 CT series of 300 slices (every
// slice in the image cache, no volume yet): the time from updateMprData until the three planes have
// rendered, beside building the same volume from cold caches (what bench_volume_build times) in
// the same run, with the ratio, and the time until the first of the planes has rendered. The page
// has shown GL views before the click, as the main window has.
// Needs a display (run under xvfb-run).
#include "render/cache/iimage_volume_cache.h"
#include "render/cache/volume_input.h"
#include "render/core/events/render_events.h"
#include "render/core/rendering_engine.h"
#include "render/core/volume_viewport.h"
#include "ui/mpr_grid_view.h"
#include "ui/mpr_mode_view.h"
#include "ui/volume_viewport_widget.h"

#include "bench/support/busy_processes.h"
#include "bench/support/cached_ct_series.h"
#include "bench/support/generated_library.h"
#include "bench/support/pass_figures.h"
#include "bench/support/real_window.h"
#include "bench/support/shell_volume.h"
#include "data/dicom/wadouri/data_set_cache_manager.h"
#include "render/cache/create_and_cache_volume.h"
#include "render/cache/iimage_cache.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QProcess>
#include <QTemporaryDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSet>
#include <QTest>

#include <vtkImageData.h>
#include <vtkSmartPointer.h>

#include <cmath>
#include <cstring>
#include <csignal>
#include <sched.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <cstdlib>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kSize = 256;
const QString kSeriesId = QStringLiteral("bench.mpr-switch");

void cacheBenchVolume()
{
    static bool cached = false;
    if (cached)
        return;
    velmora::bench::cacheShellVolume(render::cache::seriesVolumeId(kSeriesId), kSize);
    cached = true;
}

// The page shown at 1200 x 800, counting the MPR planes rendered.
struct Page {
    Page()
    {
        cacheBenchVolume();
        page.resize(1200, 800);
        page.show();
        if (!QTest::qWaitForWindowExposed(&page, 10000))
            std::fprintf(stderr, "the MPR page was not exposed\n");
        rendered = RenderingEngine::instance()->eventTarget().addEventListener<render::events::ImageRenderedEvent>(
            [this](const render::events::ImageRenderedEvent& event) {
                if (event.viewportId.startsWith(QStringLiteral("mpr-")))
                    renderedIds.insert(event.viewportId);
            });
    }

    // Shows the series again (a new grid) and waits for its three planes.
    bool switchAndWait()
    {
        renderedIds.clear();
        page.updateMprData(kSeriesId, {QStringLiteral("bench:image")});
        QElapsedTimer guard;
        guard.start();
        while (renderedIds.size() < 3 && guard.elapsed() < 30000)
            QApplication::processEvents();
        return renderedIds.size() == 3;
    }

    MprModeView page{nullptr};
    QSet<QString> renderedIds;
    render::events::RenderEventTarget::Subscription rendered;
};

double clickMs = 0.0;
double firstPlaneMs = 0.0;
double coldBuildMs = 0.0;
double clickLoad = 0.0;
double switchMs = 0.0;
double rerenderMs = 0.0;
double firstMiB = 0.0;
double twentiethMiB = 0.0;
qsizetype liveCells = 0;

void BM_SwitchToCachedVolume(benchmark::State& state)
{
    Page p;
    if (!p.switchAndWait()) {
        state.SkipWithError("the planes did not render");
        return;
    }
    QElapsedTimer timer;
    timer.start();
    for (auto _ : state) {
        if (!p.switchAndWait()) {
            state.SkipWithError("the planes did not render");
            return;
        }
    }
    switchMs = timer.nsecsElapsed() / 1e6 / double(state.iterations());
}
BENCHMARK(BM_SwitchToCachedVolume)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RerenderExistingGrid(benchmark::State& state)
{
    Page p;
    if (!p.switchAndWait()) {
        state.SkipWithError("the planes did not render");
        return;
    }
    const QList<VolumeViewportWidget*> cells = p.page.grid()->orderedVolumeViewportWidgets();
    QElapsedTimer timer;
    timer.start();
    for (auto _ : state) {
        for (VolumeViewportWidget* cell : cells)
            cell->renderViewport()->render();
        QApplication::processEvents();
    }
    rerenderMs = timer.nsecsElapsed() / 1e6 / double(state.iterations());
}
BENCHMARK(BM_RerenderExistingGrid)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ResidentAfterTwentySwitches(benchmark::State& state)
{
    for (auto _ : state) {
        Page p;
        p.switchAndWait();
        QApplication::processEvents();
        firstMiB = velmora::bench::residentMiB();
        for (int n = 1; n < 20; ++n)
            p.switchAndWait();
        QApplication::processEvents(); // the old grid goes on the next turn
        liveCells = 0;
        for (QWidget* child : p.page.findChildren<QWidget*>())
            liveCells += dynamic_cast<VolumeViewportWidget*>(child) ? 1 : 0;
        twentiethMiB = velmora::bench::residentMiB();
    }
    state.counters["rss_first_MiB"] = firstMiB;
    state.counters["rss_after_20_MiB"] = twentiethMiB;
    state.counters["live_cells"] = liveCells;
}
BENCHMARK(BM_ResidentAfterTwentySwitches)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A click on a prefetched series: its slices are decoded in the image cache, its volume is not built.
void BM_ClickToPlanesOfPrefetchedSeries(benchmark::State& state)
{
    const QList<QString>& ids = velmora::bench::cachedCtSeries(512);
    const QString seriesId = QStringLiteral("bench.mpr-click");
    const QString volumeId = render::cache::seriesVolumeId(seriesId);
    const auto waitForVolume = [](const QFuture<render::cache::IImageVolume>& future) {
        while (!future.isFinished())
            QApplication::processEvents(QEventLoop::AllEvents, 5); // a future posts no event when it ends
        return !data::dicom::futures::failureOf(future);
    };
    const auto prefetch = [&ids] {
        const auto futures =
            render::cache::loadAndCacheIImages(ids, data::dicom::loaders::ImageRequestIntent::Background);
        for (const auto& future : futures) {
            while (!future.isFinished())
                QApplication::processEvents(QEventLoop::AllEvents, 5);
        }
    };

    // The same volume from cold caches, as bench_volume_build builds it.
    render::cache::IImageCache::instance().purgeCache();
    render::cache::IImageVolumeCache::instance().purgeCache();
    data::dicom::wadouri::DataSetCacheManager::instance().purge();
    QElapsedTimer build;
    build.start();
    if (!waitForVolume(render::cache::createAndCacheVolume(volumeId, ids))) {
        state.SkipWithError("the volume did not build");
        return;
    }
    coldBuildMs = build.nsecsElapsed() / 1e6;

    MprModeView page{nullptr};
    page.resize(1200, 800);
    page.show();
    if (!QTest::qWaitForWindowExposed(&page, 10000)) {
        state.SkipWithError("the MPR page was never exposed");
        return;
    }
    // The main window holds GL views (the stack grid) before MPR is entered, so its window has its
    // GL composition already: the page shows a small cached volume once, untimed.
    velmora::bench::cacheShellVolume(render::cache::seriesVolumeId(kSeriesId), kSize);
    page.updateMprData(kSeriesId, {QStringLiteral("bench:image")});
    QElapsedTimer warmUp;
    warmUp.start();
    while (page.grid() && page.grid()->orderedVolumeViewportWidgets().first()->isLoadingVisible()
           && warmUp.elapsed() < 30000)
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    QSet<QString> renderedIds;
    QElapsedTimer click;
    double firstPlaneAt = -1.0;
    auto rendered = RenderingEngine::instance()->eventTarget().addEventListener<render::events::ImageRenderedEvent>(
        [&](const render::events::ImageRenderedEvent& event) {
            if (!event.viewportId.startsWith(QStringLiteral("mpr-")))
                return;
            if (firstPlaneAt < 0.0)
                firstPlaneAt = click.nsecsElapsed() / 1e6;
            renderedIds.insert(event.viewportId);
        });
    double total = 0.0;
    double firstPlaneTotal = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        render::cache::IImageVolumeCache::instance().purgeCache();
        render::cache::IImageCache::instance().purgeCache();
        prefetch();
        QApplication::processEvents();
        renderedIds.clear();
        firstPlaneAt = -1.0;
        state.ResumeTiming();
        click.start();
        page.updateMprData(seriesId, ids);
        while (renderedIds.size() < 3 && click.elapsed() < 60000)
            QApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        if (renderedIds.size() < 3) {
            state.SkipWithError("the planes did not render");
            return;
        }
        const double ms = click.nsecsElapsed() / 1e6;
        total += ms;
        firstPlaneTotal += firstPlaneAt;
        state.SetIterationTime(ms / 1000.0);
    }
    clickMs = total / double(state.iterations());
    firstPlaneMs = firstPlaneTotal / double(state.iterations());
    double load[1] = {-1.0};
    getloadavg(load, 1);
    clickLoad = load[0];
    state.counters["click_ms"] = clickMs;
    state.counters["first_plane_ms"] = firstPlaneMs;
    state.counters["cold_build_ms"] = coldBuildMs;
    state.counters["click_per_build"] = clickMs / coldBuildMs;
    state.counters["load_avg"] = clickLoad;
}
BENCHMARK(BM_ClickToPlanesOfPrefetchedSeries)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- the real window --------------------------------------------------------------------------

constexpr int kRealSeries = 10;
// The series clicked in the list for the case the prefetch has not reached: the eighth.
constexpr int kClickedRow = 7;

struct RealWindowFigures {
    std::vector<double> outsideAll, outsideFirst, insideAll, insideFirst;
    std::vector<double> plainCopy; // the baseline beside each round
    std::vector<int> cachedAtClick; // series the start-up prefetch had cached at the click
    std::string load;
};
std::map<std::string, RealWindowFigures> realWindow; // by case
int realWindowCores = 0;
int realWindowLoad = 0; // busy processes of the loaded cases
std::string windowManagerName;

using velmora::bench::LoadGenerator;
using velmora::bench::loadProcesses;

// The baseline: the bytes of a 512 x 512 x 300 volume of floats (what the program builds for these
// series) copied from memory written before into fresh memory mapped as the volume's block is (one
// mapping, transparent huge pages asked for); milliseconds.
double plainCopyMs()
{
    constexpr std::size_t kBytes = std::size_t(512) * 512 * 300 * sizeof(float);
    static std::vector<char> source(kBytes, 1);
    QElapsedTimer timer;
    timer.start();
    void* target = mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (target == MAP_FAILED)
        return -1.0;
    madvise(target, kBytes, MADV_HUGEPAGE);
    std::memcpy(target, source.data(), kBytes);
    const double ms = timer.nsecsElapsed() / 1e6;
    munmap(target, kBytes);
    return ms;
}

// Rounds per program and case: VELMORA_BENCH_ROUNDS, or three.
int realRounds()
{
    bool ok = false;
    const int asked = qEnvironmentVariableIntValue("VELMORA_BENCH_ROUNDS", &ok);
    return ok && asked > 0 ? asked : 3;
}

std::string realSeriesPrefix(int series)
{
    return std::string(1, char('a' + series));
}

// The profile: ten CT series of 300 slices of 512 x 512 in one study, files "a_*" to "j_*"; the
// second, fourth, ... hold inverted values, so a series clicked in MPR mode looks unlike the one shown.
// VELMORA_BENCH_MPR_PROFILE keeps it in that folder for later runs (generating it takes a while).
const QString& realWindowProfile()
{
    static QTemporaryDir folder;
    static QString profile;
    if (!profile.isEmpty())
        return profile;
    const QString kept = qEnvironmentVariable("VELMORA_BENCH_MPR_PROFILE");
    const QString root = kept.isEmpty() ? folder.path() : kept;
    if (kept.isEmpty() || !QFileInfo::exists(root + QStringLiteral("/config/fenwarden/ardenvue.conf"))) {
        QElapsedTimer timer;
        timer.start();
        velmora::bench::writeChildProfile(root, QStringLiteral("MPR study"), kRealSeries, 300, 777,
                                          [](int s) { return QString::fromStdString(realSeriesPrefix(s)); },
                                          [](int seriesNumber, std::vector<int32_t>& values) {
                                              if (seriesNumber % 2 == 0) {
                                                  for (int32_t& value : values)
                                                      value = 4095 - value;
                                              }
                                          });
        std::printf("real-window library: %d series of 300 CT slices generated in %.1f s\n", kRealSeries,
                    timer.elapsed() / 1000.0);
    }
    services::standalone::StandaloneDicomDatabase::instance().setDatabasePath(root + QStringLiteral("/bench-own.sqlite"));
    profile = root;
    return profile;
}

// How MPR is reached: the MPR button with the series shown; in MPR mode, a click on a series of
// the study list; or MPR on the first series, back to View, and the MPR button again (on the
// first series, or on the eighth clicked in the list in View mode at once).
enum class Flow { Button, ListInMpr, AgainFromView };

// The View button, clicked until the program reports the MPR page hidden (at most five clicks). A
// build that reports neither the button nor the page's hiding is clicked once, left of the MPR
// button in the same group, and given two seconds.
void clickViewButton(velmora::bench::Screen& screen, velmora::bench::TracedChild& child)
{
    using velmora::bench::epochMicroseconds;
    child.pump();
    if (child.has("view-button")) {
        child.forget("mpr-page-hidden");
        velmora::bench::clickUntilTaken(screen, child, "view-button", "mpr-page-hidden");
        return;
    }
    const velmora::bench::ScreenRect mpr = child.waitFor("mpr-button").rect;
    velmora::bench::clickAsAHand(screen, child, mpr.centreX() - mpr.width, mpr.centreY());
    const std::int64_t wait = epochMicroseconds() + 2'000'000;
    while (epochMicroseconds() < wait)
        child.pump(20);
}

// One round: a fresh program, the series chosen, the click, the screen polled. Milliseconds from
// the click: outside (the screen) and inside (the trace), to the first and to all three planes.
struct RoundFigures {
    double outsideFirst = -1, outsideAll = -1, insideFirst = -1, insideAll = -1;
    int cachedAtClick = 0;
};

// The middle of a view, where its plane shows: read alone, so the watcher's screen reads (and the X
// server's work for them) take less of the two cores the program has.
velmora::bench::ScreenRect middleOf(const velmora::bench::ScreenRect& view)
{
    return {view.x + view.width / 4, view.y + view.height / 4, view.width / 2, view.height / 2};
}

// Until the places of the three views show the same twice in a row (a rendered frame reaches the
// screen a little after its render), at most five seconds: what they show then.
std::vector<std::vector<std::uint8_t>> settledViews(velmora::bench::Screen& screen,
                                                    const std::vector<velmora::bench::ScreenRect>& cells)
{
    using velmora::bench::epochMicroseconds;
    std::vector<std::vector<std::uint8_t>> before;
    const std::int64_t settleDeadline = epochMicroseconds() + 5'000'000;
    for (int unchanged = 0; unchanged < 2 && epochMicroseconds() < settleDeadline;) {
        std::vector<std::vector<std::uint8_t>> now;
        for (const velmora::bench::ScreenRect& cell : cells)
            now.push_back(screen.grey(middleOf(cell)));
        unchanged = now == before ? unchanged + 1 : 0;
        before = std::move(now);
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    return before;
}

RoundFigures realWindowRound(const QString& program, Flow flow, bool notReached, velmora::bench::Screen& screen,
                             std::vector<velmora::bench::ScreenRect>& cells)
{
    using velmora::bench::epochMicroseconds;
    velmora::bench::TracedChild child(program, realWindowProfile());
    const std::string clickedRow = "series-row-" + std::to_string(notReached ? kClickedRow : 1);
    const std::string clickedPrefix = realSeriesPrefix(notReached ? kClickedRow : (flow == Flow::ListInMpr ? 1 : 0));
    // The window placed on the screen, and the button and the rows where they are since.
    velmora::bench::waitForPlacedTarget(child, "mpr-button");
    velmora::bench::waitForPlacedTarget(child, clickedRow);
    child.waitFor("stack-rendered-a_001.dcm");
    if (flow == Flow::ListInMpr || flow == Flow::AgainFromView) {
        // MPR mode on the first series once the prefetch has cached it (as the MPR button's case
        // clicks), its three planes shown.
        child.waitUntil(
            [&child] {
                const velmora::bench::TraceStep* cached = child.find("series-cached");
                return cached && cached->reports >= 1;
            },
            "the first series cached");
        velmora::bench::clickUntilTaken(screen, child, "mpr-button", "mpr-page-shown");
        child.waitUntil([&child] { return child.withPrefix("plane-rendered-").size() >= 3; }, "three MPR planes");
    }
    if (flow == Flow::AgainFromView) {
        // Back to View: the MPR page's volume stays cached, no view shows it.
        clickViewButton(screen, child);
        child.forget("plane-rendered-");
        child.forget("mpr-page-shown");
    }
    if (notReached && flow != Flow::ListInMpr) {
        // The eighth series, clicked as soon as the list shows it: the prefetch is on the first.
        // A click while the window still lays itself out may miss the row: clicked again then.
        const std::string shown = "stack-rendered-" + clickedPrefix + "_001.dcm";
        for (int attempt = 0; attempt < 5 && !child.has(shown); ++attempt) {
            const velmora::bench::ScreenRect rect = child.find(clickedRow)->rect;
            screen.click(rect.centreX(), rect.centreY());
            const std::int64_t wait = epochMicroseconds() + 3'000'000;
            while (!child.has(shown) && epochMicroseconds() < wait)
                child.pump(20);
        }
        child.waitFor(shown);
    } else if (!notReached) {
        // The clicked series cached, in library order: the prefetch goes on with the others.
        const int series = flow == Flow::ListInMpr ? 2 : 1;
        child.waitUntil(
            [&child, series] {
                const velmora::bench::TraceStep* cached = child.find("series-cached");
                return cached && cached->reports >= series;
            },
            "the clicked series cached");
    }
    child.pump();
    child.forget("plane-rendered-");
    child.forget("mpr-page-shown");
    child.forget("series-row-clicked");

    // What the places of the three views show before the click.
    std::vector<std::vector<std::uint8_t>> before = settledViews(screen, cells);
    child.pump();
    RoundFigures figures;
    if (const velmora::bench::TraceStep* cached = child.find("series-cached"))
        figures.cachedAtClick = cached->reports;
    // The button or the row where the window shows it now.
    const std::int64_t clickUs = flow != Flow::ListInMpr
                                     ? velmora::bench::clickUntilTaken(screen, child, "mpr-button", "mpr-page-shown")
                                     : velmora::bench::clickUntilTaken(screen, child, clickedRow, "series-row-clicked");
    std::vector<bool> shown(cells.size(), false);
    const std::int64_t deadline = clickUs + 60'000'000;
    while (epochMicroseconds() < deadline) {
        std::size_t count = 0;
        for (std::size_t i = 0; i < cells.size(); ++i) {
            if (!shown[i])
                shown[i] = velmora::bench::showsNewImage(screen.grey(middleOf(cells[i])), before[i]);
            count += shown[i] ? 1 : 0;
        }
        const double ms = (epochMicroseconds() - clickUs) / 1000.0;
        if (count > 0 && figures.outsideFirst < 0)
            figures.outsideFirst = ms;
        child.pump();
        if (cells.empty() && child.withPrefix("plane-rendered-").size() >= 3)
            break; // the calibrating round: the views' places are not known yet
        if (!cells.empty() && count == cells.size()) {
            figures.outsideAll = ms;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    // The child's own trace: its three views' first renders after the click.
    const std::int64_t settle = epochMicroseconds() + 3'000'000;
    while (child.withPrefix("plane-rendered-").size() < 3 && epochMicroseconds() < settle)
        child.pump(20);
    std::vector<double> inside;
    std::vector<velmora::bench::ScreenRect> places;
    for (const auto& [step, report] : child.withPrefix("plane-rendered-")) {
        inside.push_back((report.atUs - clickUs) / 1000.0);
        places.push_back(report.rect);
    }
    std::sort(inside.begin(), inside.end());
    if (inside.size() >= 3) {
        figures.insideFirst = inside.front();
        figures.insideAll = inside[2];
    }
    if (cells.empty())
        cells = places;
    return figures;
}

void BM_RealWindowClick(benchmark::State& state)
{
    const Flow flow = state.range(0) == 1 ? Flow::ListInMpr : state.range(0) == 2 ? Flow::AgainFromView : Flow::Button;
    const bool notReached = state.range(1) == 1;
    const bool loaded = state.range(2) == 1;
    const QString program = velmora::bench::watchedProgram();
    if (program.isEmpty()) {
        state.SkipWithError("velmora is not built beside the benchmark");
        return;
    }
    // Another build of the program (an earlier version) alternating round by round, for a
    // comparison on the same load.
    const QString other = qEnvironmentVariable("VELMORA_BENCH_OTHER_PROGRAM");
    static std::vector<velmora::bench::ScreenRect> cells;
    const std::string name = std::string(flow == Flow::Button      ? "MPR button, "
                                         : flow == Flow::ListInMpr ? "study list in MPR mode, "
                                                                   : "MPR, View, MPR button again, ")
                             + (notReached ? "series not reached by the prefetch" : "series prefetched")
                             + (loaded ? ", other work on the cores" : ", quiet cores");
    RealWindowFigures& figures = realWindow[name];
    RealWindowFigures& otherFigures = realWindow[name + ", other build (VELMORA_BENCH_OTHER_PROGRAM)"];
    try {
        velmora::bench::Screen screen;
        // One for the whole run, as a desktop keeps its own.
        static const velmora::bench::WindowManager windowManager(screen);
        windowManagerName = windowManager.name();
        cpu_set_t cores;
        realWindowCores = sched_getaffinity(0, sizeof cores, &cores) == 0 ? CPU_COUNT(&cores) : 0;
        if (cells.size() != 3) {
            // Learns where the three views are, from the program's own report of their renders.
            for (int attempt = 0; attempt < 3 && cells.size() != 3; ++attempt) {
                cells.clear();
                realWindowRound(program, Flow::Button, false, screen, cells);
            }
            if (cells.size() != 3) {
                state.SkipWithError("the program did not report three MPR views");
                return;
            }
        }
        // Started after the views are learnt, so the loaded case differs from the quiet one only in it.
        std::unique_ptr<LoadGenerator> load;
        if (loaded) {
            load = std::make_unique<LoadGenerator>(loadProcesses());
            realWindowLoad = load->count();
        }
        for (auto _ : state) {
            for (int round = 0; round < realRounds(); ++round) {
                for (const bool isOther : {false, true}) {
                    if (isOther && other.isEmpty())
                        continue;
                    const RoundFigures r = realWindowRound(isOther ? other : program, flow, notReached, screen, cells);
                    if (r.outsideAll < 0) {
                        state.SkipWithError("the three planes never showed on the screen");
                        return;
                    }
                    RealWindowFigures& f = isOther ? otherFigures : figures;
                    f.outsideAll.push_back(r.outsideAll);
                    f.plainCopy.push_back(plainCopyMs());
                    f.outsideFirst.push_back(r.outsideFirst);
                    f.insideAll.push_back(r.insideAll);
                    f.insideFirst.push_back(r.insideFirst);
                    f.cachedAtClick.push_back(r.cachedAtClick);
                    if (f.load.empty())
                        f.load = velmora::bench::loadAverageText();
                }
            }
            state.SetIterationTime(velmora::bench::median(figures.outsideAll) / 1000.0);
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    figures.load += " to " + velmora::bench::loadAverageText();
    if (!other.isEmpty())
        otherFigures.load += " to " + velmora::bench::loadAverageText();
    state.counters["screen_three_planes_ms"] = velmora::bench::median(figures.outsideAll);
    state.counters["screen_first_plane_ms"] = velmora::bench::median(figures.outsideFirst);
    state.counters["trace_three_planes_ms"] = velmora::bench::median(figures.insideAll);
    state.counters["plain_copy_ms"] = velmora::bench::median(figures.plainCopy);
    state.counters["ratio_to_plain_copy"] =
        velmora::bench::median(figures.outsideAll) / std::max(velmora::bench::median(figures.plainCopy), 1e-3);
}
BENCHMARK(BM_RealWindowClick)->ArgNames({"way", "not_reached", "load"})->ArgsProduct({{0, 1, 2}, {0, 1}, {0, 1}})->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- memory in the real window ----------------------------------------------------------------

// Resident memory of the real program, seen from outside (/proc/<pid>/status), on a library of two
// CT series of 200 slices of 512 x 512: idle once the start-up prefetch has cached both (the first
// series shown), the second series clicked in the list and shown, MPR on it, MPR closed (View),
// and 20 s after that. A fresh program each round, alternating with VELMORA_BENCH_OTHER_PROGRAM.
constexpr int kMemorySlices = 200;
const char* const kMemorySteps[] = {"idle, both series cached", "second series shown", "MPR on it",
                                    "MPR closed (View)", "20 s after MPR closed"};
constexpr int kMemoryStepCount = 5;

struct MemoryFigures {
    std::vector<double> mib[kMemoryStepCount];
    std::string load;
};
std::map<std::string, MemoryFigures> memoryFigures; // by program

// A profile of its own for each program, so neither reads the other's caches or changes.
QString memoryProfile(bool other)
{
    static QTemporaryDir folders[2];
    static bool written[2] = {false, false};
    const int which = other ? 1 : 0;
    if (!written[which]) {
        velmora::bench::writeChildProfile(folders[which].path(), QStringLiteral("Memory study"), 2, kMemorySlices, 991,
                                          [](int s) { return QString::fromStdString(realSeriesPrefix(s)); });
        written[which] = true;
    }
    return folders[which].path();
}

// Lets the program settle (what it does after a step, such as the prefetch going on, ends), then
// reads its resident memory.
double settledResidentMiB(velmora::bench::TracedChild& child, int settleMs)
{
    const std::int64_t until = velmora::bench::epochMicroseconds() + std::int64_t(settleMs) * 1000;
    while (velmora::bench::epochMicroseconds() < until)
        child.pump(50);
    return velmora::bench::residentMiB(QString::number(child.processId()));
}

std::vector<double> memoryRound(const QString& program, bool other, velmora::bench::Screen& screen)
{
    constexpr int kSettleMs = 3000;
    velmora::bench::TracedChild child(program, memoryProfile(other));
    velmora::bench::waitForPlacedTarget(child, "mpr-button");
    velmora::bench::waitForPlacedTarget(child, "series-row-1");
    child.waitFor("stack-rendered-a_001.dcm");
    child.waitUntil(
        [&child] {
            const velmora::bench::TraceStep* cached = child.find("series-cached");
            return cached && cached->reports >= 2;
        },
        "both series cached");
    std::vector<double> mib;
    mib.push_back(settledResidentMiB(child, kSettleMs));
    velmora::bench::clickUntilTaken(screen, child, "series-row-1", "series-row-clicked");
    child.waitFor("stack-rendered-b_001.dcm");
    mib.push_back(settledResidentMiB(child, kSettleMs));
    child.forget("mpr-page-shown");
    child.forget("plane-rendered-");
    velmora::bench::clickUntilTaken(screen, child, "mpr-button", "mpr-page-shown");
    child.waitUntil([&child] { return child.withPrefix("plane-rendered-").size() >= 3; }, "three MPR planes");
    mib.push_back(settledResidentMiB(child, kSettleMs));
    clickViewButton(screen, child);
    mib.push_back(settledResidentMiB(child, kSettleMs));
    mib.push_back(settledResidentMiB(child, 20000 - kSettleMs));
    return mib;
}

void BM_RealWindowMemory(benchmark::State& state)
{
    const QString program = velmora::bench::watchedProgram();
    if (program.isEmpty()) {
        state.SkipWithError("velmora is not built beside the benchmark");
        return;
    }
    const QString other = qEnvironmentVariable("VELMORA_BENCH_OTHER_PROGRAM");
    try {
        velmora::bench::Screen screen;
        static const velmora::bench::WindowManager windowManager(screen);
        windowManagerName = windowManager.name();
        for (auto _ : state) {
            for (int round = 0; round < realRounds(); ++round) {
                for (const bool isOther : {false, true}) {
                    if (isOther && other.isEmpty())
                        continue;
                    const std::vector<double> mib = memoryRound(isOther ? other : program, isOther, screen);
                    MemoryFigures& f = memoryFigures[isOther ? "other build (VELMORA_BENCH_OTHER_PROGRAM)" : "this build"];
                    for (int step = 0; step < kMemoryStepCount && step < int(mib.size()); ++step)
                        f.mib[step].push_back(mib[size_t(step)]);
                    if (f.load.empty())
                        f.load = velmora::bench::loadAverageText();
                }
            }
            state.SetIterationTime(1.0);
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    const MemoryFigures& mine = memoryFigures["this build"];
    for (int step = 0; step < kMemoryStepCount; ++step)
        state.counters[std::string("rss_MiB_") + std::to_string(step)] = velmora::bench::median(mine.mib[step]);
}
BENCHMARK(BM_RealWindowMemory)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

struct Summary {
    ~Summary()
    {
        for (const auto& [name, f] : memoryFigures) {
            if (f.mib[0].empty())
                continue;
            std::printf("\nresident memory of the real program, %s, two 512 x 512 CT series of %d slices (medians of "
                        "%zu rounds; window manager %s; load %s):\n",
                        name.c_str(), kMemorySlices, f.mib[0].size(), windowManagerName.c_str(), f.load.c_str());
            for (int step = 0; step < kMemoryStepCount; ++step) {
                std::string rounds;
                for (std::size_t i = 0; i < f.mib[step].size(); ++i)
                    rounds += (i ? ", " : "") + std::to_string(int(std::lround(f.mib[step][i])));
                std::printf("  %-26s %5.0f MiB  (rounds: %s)\n", kMemorySteps[step], velmora::bench::median(f.mib[step]),
                            rounds.c_str());
            }
        }
        for (const auto& [name, f] : realWindow) {
            if (f.outsideAll.empty())
                continue;
            std::string rounds, cached, copies;
            int within = 0;
            for (std::size_t i = 0; i < f.outsideAll.size(); ++i) {
                rounds += (i ? ", " : "") + std::to_string(int(std::lround(f.outsideAll[i]))) + " ("
                          + std::to_string(int(std::lround(f.insideAll[i]))) + ")";
                cached += (i ? ", " : "") + std::to_string(f.cachedAtClick[i]);
                copies += (i ? ", " : "") + std::to_string(int(std::lround(f.plainCopy[i])));
                within += f.outsideAll[i] <= 500.0 ? 1 : 0;
            }
            std::printf("\nreal window, %s, 512 x 512 x 300 CT (%d series in the library; "
                        "medians of %zu rounds; %d cores, window manager %s; %s):\n"
                        "  on the screen: first plane %.0f ms, three planes %.0f ms (goal 1000 ms)\n"
                        "  rounds, on the screen (the trace's three planes): %s ms\n"
                        "  the program's trace: first plane rendered %.0f ms, three planes %.0f ms\n"
                        "  rounds with three planes within 500 ms: %d of %zu\n"
                        "  plain copy of the volume's 300 MiB into fresh memory beside each round: %s ms;\n"
                        "  three planes / plain copy (medians): %.2f\n"
                        "  series the start-up prefetch had cached at the click: %s\n",
                        name.c_str(), kRealSeries, f.outsideAll.size(), realWindowCores, windowManagerName.c_str(),
                        f.load.c_str(), velmora::bench::median(f.outsideFirst), velmora::bench::median(f.outsideAll),
                        rounds.c_str(), velmora::bench::median(f.insideFirst), velmora::bench::median(f.insideAll),
                        within, f.outsideAll.size(), copies.c_str(),
                        velmora::bench::median(f.outsideAll) / std::max(velmora::bench::median(f.plainCopy), 1e-3),
                        cached.c_str());
            if (name.find("other work") != std::string::npos)
                std::printf("  other work: %d busy processes on the benchmark's cores\n", realWindowLoad);
        }
        if (clickMs > 0.0) {
            std::printf("\nclick on a prefetched 512 x 512 x 300 CT series to its first plane:  %.0f ms\n", firstPlaneMs);
            std::printf("click on a prefetched 512 x 512 x 300 CT series to its three planes: %.0f ms\n", clickMs);
            std::printf("the same volume built from cold caches:                      %.0f ms\n", coldBuildMs);
            std::printf("ratio click / build: %.2f (goals: 1000 ms and 3); load average %.1f\n", clickMs / coldBuildMs,
                        clickLoad);
        }
        if (switchMs <= 0.0 || rerenderMs <= 0.0)
            return;
        std::printf("\nswitch to a cached 256^3 volume (new grid, three planes): %.1f ms\n", switchMs);
        std::printf("re-render the three planes of the existing grid:          %.1f ms\n", rerenderMs);
        std::printf("ratio switch / re-render: %.1f\n", switchMs / rerenderMs);
        if (firstMiB > 0.0)
            std::printf("resident memory: %.0f MiB after the first switch, %.0f MiB after 20 (%+.0f MiB)\n", firstMiB,
                        twentiethMiB, twentiethMiB - firstMiB);
    }
};
Summary summary;

} // namespace
