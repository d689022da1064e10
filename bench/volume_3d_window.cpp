// The 3D volume window opening on a 512x512x300 CT-sized volume and then turned by a mouse drag,
// as the user meets it: the longest pause of a 5 ms timer on the GUI thread while the first picture
// is made, and while the drag's pictures follow. The volume drawn on the render worker and, in the
// same run, drawn on the GUI thread as the baseline, with the ratio of the longest pauses. Run it
// under an X server (xvfb-run -a), the window being real.

#include "bench/support/pass_figures.h"
#include "bench/support/shown_window.h"
#include "bench/support/stall_probe.h"
#include "render/cache/iimage_volume_cache.h"
#include "render/cache/volume_input.h"
#include "render/core/volume_viewport_3d.h"
#include "tests/support/render_fixtures.h"
#include "ui/volume_3d_viewport_widget.h"
#include "ui/volume_3d_window.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTest>

#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace {

constexpr int kColumns = 512;
constexpr int kRows = 512;
constexpr int kSlices = 300;
constexpr int kDragSteps = 5;

// A body of water with a spine-like bone column and air around it, cached as a series volume.
const QString& cachedSeries()
{
    static const QString seriesId = [] {
        const QString id = QStringLiteral("bench-volume-3d-window");
        velmora::test::render::cacheShortVolume(
            render::cache::seriesVolumeId(id), {kColumns, kRows, kSlices}, {0.7, 0.7, 1.0}, [](int i, int j, int) {
                const double body = std::hypot((i - 256) / 200.0, (j - 256) / 150.0);
                const double spine = std::hypot(i - 256.0, j - 340.0);
                return short(spine < 25 ? 1300 : body < 1.0 ? 40 : -1000);
            });
        return id;
    }();
    return seriesId;
}

template <typename Pred>
void runUntil(Pred done)
{
    QElapsedTimer limit;
    limit.start();
    while (!done()) {
        if (limit.elapsed() > 600000)
            throw std::runtime_error("the 3D window never showed its picture");
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    }
}

void runFor(int ms)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, ms);
}

struct Figures {
    double openMs = 0;
    double openStallMs = 0;
    double dragStallMs = 0;
    double dragSettledMs = 0;
};

// Opens a new window on the cached volume, waits for its first picture, then drags across it.
Figures openAndTurn(bool offThread)
{
    VolumeViewport3D::setDrawingOffThreadAllowed(offThread);
    const QString& series = cachedSeries(); // made once, before anything is timed
    Figures figures;
    Volume3DWindow window(nullptr);
    velmora::bench::showExposed(window);
    Volume3DViewportWidget* view = window.viewportWidget();
    VolumeViewport3D* viewport = view->volumeViewport();

    {
        velmora::bench::StallProbe probe;
        // The probe's timer fires before the work and after it, so a pause the work fills whole counts.
        runFor(30);
        QElapsedTimer clock;
        clock.start();
        window.updateVolumeData(series, {QStringLiteral("cached:unused")});
        runUntil([&] { return viewport->volumeActor() && !view->loadingSpinner()->isVisible(); });
        figures.openMs = clock.nsecsElapsed() / 1e6;
        runFor(30);
        figures.openStallMs = probe.longestMs;
    }
    if (viewport->drawsVolumeOffThread() != offThread)
        throw std::runtime_error("the volume was not drawn where the benchmark asked");

    {
        velmora::bench::StallProbe probe;
        runFor(30);
        QElapsedTimer clock;
        clock.start();
        const QPoint start = viewport->rect().center();
        QTest::mousePress(viewport, Qt::LeftButton, Qt::NoModifier, start);
        // A drag at about ten moves a second.
        for (int step = 1; step <= kDragSteps; ++step) {
            QTest::mouseMove(viewport, start + QPoint(step * 30, step * 10));
            runFor(100);
        }
        QTest::mouseRelease(viewport, Qt::LeftButton, Qt::NoModifier, start + QPoint(kDragSteps * 30, kDragSteps * 10));
        runUntil([&] { return !viewport->isFramePending(); });
        figures.dragSettledMs = clock.nsecsElapsed() / 1e6;
        runFor(30);
        figures.dragStallMs = probe.longestMs;
    }
    return figures;
}

void BM_Volume3DWindowOpenAndDragVsGuiThreadDrawing(benchmark::State& state)
{
    Figures worker;
    Figures baseline;
    for (auto _ : state) {
        worker = openAndTurn(true);
        baseline = openAndTurn(false);
    }
    VolumeViewport3D::setDrawingOffThreadAllowed(true);
    state.counters["open_ms"] = worker.openMs;
    state.counters["open_longest_gui_pause_ms"] = worker.openStallMs;
    state.counters["drag_longest_gui_pause_ms"] = worker.dragStallMs;
    state.counters["baseline_open_longest_gui_pause_ms"] = baseline.openStallMs;
    state.counters["baseline_drag_longest_gui_pause_ms"] = baseline.dragStallMs;
    std::printf("3D window %dx%dx%d, %s\n"
                "  render worker: first picture %.0f ms, longest GUI pause %.0f ms while opening, %.0f ms while "
                "dragging (%d moves, last picture %.0f ms after the press)\n"
                "  GUI thread:    first picture %.0f ms, longest GUI pause %.0f ms while opening, %.0f ms while "
                "dragging (last picture %.0f ms after the press)\n"
                "  ratio of longest pauses (worker / GUI thread): opening %.3f, dragging %.3f\n",
                kColumns, kRows, kSlices, velmora::bench::loadAverageText().c_str(), worker.openMs,
                worker.openStallMs, worker.dragStallMs, kDragSteps, worker.dragSettledMs, baseline.openMs,
                baseline.openStallMs, baseline.dragStallMs, baseline.dragSettledMs,
                worker.openStallMs / std::max(1.0, baseline.openStallMs),
                worker.dragStallMs / std::max(1.0, baseline.dragStallMs));
}
BENCHMARK(BM_Volume3DWindowOpenAndDragVsGuiThreadDrawing)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
