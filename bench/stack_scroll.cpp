// Scrolling a stack viewport through a cached CT series, and a cold start of one.
//
// A 512x512 CT series of 300 slices (VELMORA_BENCH_SLICES overrides) is written once into a
// temporary folder and decoded through the decode queue into the image cache. A visible
// 512x512 stack viewport then
// - scrolls through the whole series one image at a time, each frame drawn and the event
//   loop turned so the widget shows it: images shown per second;
// - is created anew for every iteration of the cold start: the time from setStack to the
//   image-rendered event of the first image, pipeline, shaders and first draw included.
// Needs a display: xvfb-run -a build/bench/bench/bench_stack_scroll

#include "bench/support/cached_ct_series.h"
#include "data/dicom/future_utils.h"
#include "data/dicom/image_id.h"
#include "render/cache/iimage_cache.h"
#include "render/cache/image_loader.h"
#include "render/core/events/render_events.h"
#include "render/core/stack_viewport.h"
#include "tests/support/dicom_factory.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <stdexcept>

using data::dicom::loaders::ImageRequestIntent;
using namespace velmora::test;

namespace {

constexpr int kSize = 512;

const QList<QString>& cachedSeries()
{
    return velmora::bench::cachedCtSeries(kSize);
}

std::unique_ptr<StackViewport> shownViewport()
{
    auto viewport = std::make_unique<StackViewport>(QStringLiteral("stack-1-1"), nullptr);
    viewport->resize(kSize, kSize);
    viewport->show();
    if (!QTest::qWaitForWindowExposed(viewport.get(), 10000))
        throw std::runtime_error("the viewport window was not exposed");
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
    return viewport;
}

// Lets the stack's prefetch requests (all answered from the cache) finish.
void drainEvents()
{
    for (int i = 0; i < 50; ++i)
        QCoreApplication::processEvents();
}

void BM_ScrollThroughCachedSeries(benchmark::State& state)
{
    const QList<QString>& ids = cachedSeries();
    const auto viewport = shownViewport();
    int rendered = 0;
    auto subscription = viewport->eventTarget().addEventListener<render::events::ImageRenderedEvent>(
        [&](const render::events::ImageRenderedEvent&) { ++rendered; });
    qint64 shown = 0;
    double seconds = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        viewport->setStack(ids, 0);
        drainEvents();
        rendered = 0;
        state.ResumeTiming();
        QElapsedTimer timer;
        timer.start();
        for (qsizetype i = 1; i < ids.size(); ++i) {
            viewport->scroll(1, false);
            // The widget paints: the drawn frame reaches the window.
            QCoreApplication::processEvents();
        }
        seconds += timer.nsecsElapsed() / 1e9;
        shown += rendered;
        if (rendered != ids.size() - 1)
            state.SkipWithError("not every image was rendered");
    }
    state.counters["images_per_second"] = benchmark::Counter(double(shown) / seconds);
    std::printf("stack_scroll: %.1f images shown per second (%lld images of %dx%d in a %dx%d viewport)\n",
                double(shown) / seconds, static_cast<long long>(shown), kSize, kSize, kSize, kSize);
}
BENCHMARK(BM_ScrollThroughCachedSeries)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_ColdSetStackToFirstRenderedImage(benchmark::State& state)
{
    const QList<QString>& ids = cachedSeries();
    double totalMilliseconds = 0.0;
    int runs = 0;
    for (auto _ : state) {
        const auto viewport = shownViewport();
        QElapsedTimer timer;
        qint64 renderedAt = -1;
        auto subscription = viewport->eventTarget().addEventListener<render::events::ImageRenderedEvent>(
            [&](const render::events::ImageRenderedEvent&) {
                if (renderedAt < 0)
                    renderedAt = timer.nsecsElapsed();
            });
        timer.start();
        viewport->setStack(ids, 0);
        if (renderedAt < 0) {
            state.SkipWithError("the first image was not rendered inside setStack");
            break;
        }
        const double milliseconds = renderedAt / 1e6;
        state.SetIterationTime(milliseconds / 1e3);
        totalMilliseconds += milliseconds;
        ++runs;
        drainEvents();
    }
    if (runs > 0) {
        state.counters["ms_to_first_image"] = benchmark::Counter(totalMilliseconds / runs);
        std::printf("stack_scroll: %.2f ms from a cold setStack to the first rendered image (mean of %d)\n",
                    totalMilliseconds / runs, runs);
    }
}
BENCHMARK(BM_ColdSetStackToFirstRenderedImage)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
