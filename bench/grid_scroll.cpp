// Scrolling one cell of a 3 x 3 stack grid through a cached CT series, beside a bare stack
// viewport of the cell's size.
//
// A 512x512 CT series of 300 slices (VELMORA_BENCH_SLICES overrides) is decoded into the image
// cache once. Then, in the same run:
// - a visible 3 x 3 default-mode grid shows the series in every cell and one cell steps through
//   it one image at a time (corner texts, markers and frame-state reports all refreshed, the event
//   loop turned so the window shows each frame): images shown per second;
// - a bare StackViewport of that cell's viewport size does the same without the cell around it.
// Both figures and their ratio are printed.
// Needs a display: xvfb-run -a build/bench/bench/bench_grid_scroll

#include "bench/support/cached_ct_series.h"
#include "render/core/events/render_events.h"
#include "render/core/stack_viewport.h"
#include "ui/default_mode_view.h"
#include "ui/stack_viewport_widget.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTest>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace {

constexpr int kImageSize = 512;
constexpr int kGridSide = 1080; // a 3 x 3 grid of about 356-pixel cells

void drainEvents()
{
    for (int i = 0; i < 50; ++i)
        QCoreApplication::processEvents();
}

void showWidget(QWidget& widget)
{
    widget.show();
    if (!QTest::qWaitForWindowExposed(&widget, 10000))
        throw std::runtime_error("the benchmark window was not exposed");
    drainEvents();
}

// Steps the viewport through the whole stack; returns (images rendered, seconds).
template <typename Step>
std::pair<qint64, double> scrollThrough(StackViewport& viewport, qsizetype count, Step step)
{
    qint64 rendered = 0;
    auto subscription = viewport.eventTarget().addEventListener<render::events::ImageRenderedEvent>(
        [&](const render::events::ImageRenderedEvent&) { ++rendered; });
    QElapsedTimer timer;
    timer.start();
    for (qsizetype i = 1; i < count; ++i) {
        step();
        QCoreApplication::processEvents();
    }
    return {rendered, timer.nsecsElapsed() / 1e9};
}

void BM_GridCellScrollBesideBareViewport(benchmark::State& state)
{
    const QList<QString>& ids = velmora::bench::cachedCtSeries(kImageSize);

    DefaultModeView grid(nullptr);
    grid.resize(kGridSide, kGridSide);
    grid.updateGridLayout(3, 3);
    showWidget(grid);
    QList<CenterStackData> stacks;
    for (int i = 0; i < 9; ++i)
        stacks.append(CenterStackData{QStringLiteral("series-%1").arg(i), ids, 0});
    grid.updateStackData(stacks);
    grid.updateCinePlaybackVisible(true);
    grid.selectViewport(2, 2);
    StackViewportWidget* cell = grid.findViewportWidgetByRowCol(2, 2);
    StackViewport* cellViewport = cell ? cell->renderViewport() : nullptr;
    if (!cellViewport) {
        state.SkipWithError("the grid has no centre cell");
        return;
    }
    int reports = 0;
    cell->updatePlaybackFrameStateChangedCallback([&](int, int, bool) { ++reports; });
    drainEvents();

    auto bare = std::make_unique<StackViewport>(QStringLiteral("bench-bare"), nullptr);
    bare->resize(cellViewport->size());
    showWidget(*bare);

    qint64 gridShown = 0;
    qint64 bareShown = 0;
    double gridSeconds = 0.0;
    double bareSeconds = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        cell->jumpToFirstFrame();
        bare->setStack(ids, 0);
        drainEvents();
        reports = 0;
        state.ResumeTiming();
        const auto [cellImages, cellTime] =
            scrollThrough(*cellViewport, ids.size(), [&] { grid.jumpSelectedViewportFrameByOffset(1, false); });
        const auto [bareImages, bareTime] = scrollThrough(*bare, ids.size(), [&] { bare->scroll(1, false); });
        gridShown += cellImages;
        gridSeconds += cellTime;
        bareShown += bareImages;
        bareSeconds += bareTime;
        if (cellImages != ids.size() - 1 || bareImages != ids.size() - 1 || reports < ids.size() - 1)
            state.SkipWithError("not every image was rendered and reported");
    }
    const double gridRate = double(gridShown) / gridSeconds;
    const double bareRate = double(bareShown) / bareSeconds;
    state.counters["grid_cell_images_per_second"] = benchmark::Counter(gridRate);
    state.counters["bare_viewport_images_per_second"] = benchmark::Counter(bareRate);
    state.counters["grid_over_bare"] = benchmark::Counter(gridRate / bareRate);
    std::printf("grid_scroll: grid cell %.1f images/s, bare viewport %.1f images/s, ratio %.2f "
                "(%dx%d images, %dx%d viewports)\n",
                gridRate, bareRate, gridRate / bareRate, kImageSize, kImageSize, cellViewport->width(),
                cellViewport->height());
}
BENCHMARK(BM_GridCellScrollBesideBareViewport)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace
