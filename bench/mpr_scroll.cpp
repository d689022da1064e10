// MPR viewport speed: slices shown per second while scrolling through a 256 x 256 x 256 volume in
// a 512 x 512 viewport, per plane family, and the render time of maximum and mean slabs of 1, 10
// and 50 slices. Needs a display (run under xvfb-run).
#include "render/cache/iimage_volume_cache.h"
#include "render/core/volume_viewport.h"

#include "bench/support/shell_volume.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QTest>

#include <vtkImageData.h>
#include <vtkSmartPointer.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <utility>
#include <cstdint>
#include <memory>

namespace {

constexpr int kSize = 256;
constexpr int kViewportSize = 512;
const QString kVolumeId = QStringLiteral("bench:mpr-scroll");

void cacheBenchVolume()
{
    static bool cached = false;
    if (cached)
        return;
    velmora::bench::cacheShellVolume(kVolumeId, kSize);
    cached = true;
}

std::unique_ptr<VolumeViewport> showViewport(render::cache::VolumeOrientation orientation)
{
    cacheBenchVolume();
    auto viewport = std::make_unique<VolumeViewport>(QStringLiteral("mpr-1-1"), nullptr);
    viewport->resize(kViewportSize, kViewportSize);
    viewport->setOrientation(orientation);
    viewport->show();
    QTest::qWaitForWindowExposed(viewport.get(), 10000);
    viewport->setVolumes({render::cache::VolumeInput{kVolumeId}});
    viewport->refitCameraToViewportSize();
    viewport->render();
    QApplication::processEvents();
    return viewport;
}

// One step per iteration, bouncing between the two ends; scroll renders the new slice itself,
// and the event loop turn lets the widget put it on screen.
void scrollOneSlice(VolumeViewport& viewport, int& direction)
{
    const int index = viewport.getSliceIndex();
    if (index + direction < 0 || index + direction >= viewport.getNumberOfSlices())
        direction = -direction;
    viewport.scroll(direction);
    QApplication::processEvents();
}

void BM_ScrollSlices(benchmark::State& state)
{
    const auto orientation = render::cache::VolumeOrientation(state.range(0));
    auto viewport = showViewport(orientation);
    state.SetLabel(render::cache::volumeOrientationName(orientation).toStdString());
    int direction = 1;
    for (auto _ : state)
        scrollOneSlice(*viewport, direction);
    state.SetItemsProcessed(state.iterations());
    state.counters["slices_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ScrollSlices)
    ->ArgName("orientation")
    ->Arg(int(render::cache::VolumeOrientation::Axial))
    ->Arg(int(render::cache::VolumeOrientation::Coronal))
    ->Arg(int(render::cache::VolumeOrientation::Sagittal))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Mean render time of each slab, by blend mode and slice count, printed at exit.
std::map<std::pair<int, int>, double> slabMilliseconds;

struct SlabSummary {
    ~SlabSummary()
    {
        if (slabMilliseconds.empty())
            return;
        std::printf("\n%-10s %10s %10s %10s   (axial slab, 512x512 view, ms per render)\n", "blend", "1", "10", "50");
        for (const int mode : {int(VolumeBlendMode::MaximumIntensity), int(VolumeBlendMode::Average)}) {
            std::printf("%-10s", mode == int(VolumeBlendMode::Average) ? "mean" : "maximum");
            for (const int slices : {1, 10, 50}) {
                const auto it = slabMilliseconds.find({mode, slices});
                std::printf(" %10.1f", it == slabMilliseconds.end() ? 0.0 : it->second);
            }
            std::printf("\n");
        }
        std::printf("goal: <= 60 ms for 50 slices; %d cores\n", QThread::idealThreadCount());
    }
};
SlabSummary slabSummary;

// Axial slab of 1, 10 or 50 slices, maximum or mean, re-resliced every iteration by a one-slice step.
void BM_SlabRender(benchmark::State& state)
{
    const int slices = int(state.range(0));
    const auto mode = VolumeBlendMode(state.range(1));
    auto viewport = showViewport(render::cache::VolumeOrientation::Axial);
    viewport->setBlendMode(mode);
    viewport->setSlabThickness(slices * 1.0); // slice spacing 1 mm
    viewport->render();
    int direction = 1;
    QElapsedTimer timer;
    timer.start();
    for (auto _ : state)
        scrollOneSlice(*viewport, direction);
    slabMilliseconds[{int(mode), slices}] = timer.nsecsElapsed() / 1e6 / double(state.iterations());
    state.counters["slab_slices"] = slices;
    state.SetLabel(mode == VolumeBlendMode::Average ? "mean" : "maximum");
}
BENCHMARK(BM_SlabRender)
    ->ArgNames({"slices", "blend"})
    ->ArgsProduct({{1, 10, 50}, {int(VolumeBlendMode::MaximumIntensity), int(VolumeBlendMode::Average)}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
