// Switching the MPR page to a series whose 256 x 256 x 256 volume is already in the volume cache:
// the time from MprModeView::updateMprData (a new grid, three new GL contexts) until the three
// planes have rendered, beside re-rendering the three planes of the existing grid in the same run,
// with their ratio; the resident memory after 20 switches against after the first; and a click on a
// prefetched 512 x 512 CT series of 300 slices (every slice in the image cache, no volume yet): the
// time from updateMprData until the three planes have rendered, beside building the same volume
// from cold caches (what bench_volume_build times) in the same run, with the ratio (goals: 1 s, and
// at most 3 x the build), and the time until the first of the planes has rendered. The page has
// shown GL views before the click, as the main window has.
// Needs a display (run under xvfb-run).
#include "render/cache/iimage_volume_cache.h"
#include "render/cache/volume_input.h"
#include "render/core/events/render_events.h"
#include "render/core/rendering_engine.h"
#include "render/core/volume_viewport.h"
#include "ui/mpr_grid_view.h"
#include "ui/mpr_mode_view.h"
#include "ui/volume_viewport_widget.h"

#include "bench/support/cached_ct_series.h"
#include "bench/support/shell_volume.h"
#include "data/dicom/wadouri/data_set_cache_manager.h"
#include "render/cache/create_and_cache_volume.h"
#include "render/cache/iimage_cache.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QSet>
#include <QTest>

#include <vtkImageData.h>
#include <vtkSmartPointer.h>

#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <cstdio>
#include <memory>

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

double residentMiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0.0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    }
    return 0.0;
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
        firstMiB = residentMiB();
        for (int n = 1; n < 20; ++n)
            p.switchAndWait();
        QApplication::processEvents(); // the old grid goes on the next turn
        liveCells = 0;
        for (QWidget* child : p.page.findChildren<QWidget*>())
            liveCells += dynamic_cast<VolumeViewportWidget*>(child) ? 1 : 0;
        twentiethMiB = residentMiB();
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

struct Summary {
    ~Summary()
    {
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
