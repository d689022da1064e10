// MPR viewport speed: slices shown per second while scrolling through a 256 x 256 x 256 volume in
// a 512 x 512 viewport, per plane family; the render time of maximum and mean slabs of 1, 10 and
// 50 slices through VTK's slab path and through the own slab sampler; and the two reslice
// filters alone on a 50-slice slab, axial and oblique. Needs a display (run under xvfb-run).
#include "render/cache/iimage_volume_cache.h"
#include "render/core/slab_reslice.h"
#include "render/core/volume_viewport.h"

#include "bench/support/shell_volume.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QTest>

#include <vtkImageData.h>
#include <vtkImageResliceToColors.h>
#include <vtkMatrix4x4.h>
#include <vtkSmartPointer.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <tuple>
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

// Mean render time of each slab, by sampler, blend mode and slice count, printed at exit.
enum Sampler { kVtk = 0, kOwn = 1 };
std::map<std::tuple<int, int, int>, double> slabMilliseconds; // sampler, blend, slices
// The reslice filter alone, 512 x 512 output: sampler, blend, plane (0 axial, 1 oblique).
std::map<std::tuple<int, int, int>, double> resliceMilliseconds;

const char* blendName(int mode)
{
    return mode == int(VolumeBlendMode::Average) ? "mean" : mode == int(VolumeBlendMode::MaximumIntensity) ? "maximum"
                                                                                                           : "minimum";
}

double lookup(const std::map<std::tuple<int, int, int>, double>& table, int a, int b, int c)
{
    const auto it = table.find({a, b, c});
    return it == table.end() ? 0.0 : it->second;
}

struct SlabSummary {
    ~SlabSummary()
    {
        if (!slabMilliseconds.empty()) {
            std::printf("\n%-9s %7s %10s %10s %9s   (axial slab, 512x512 view, ms per render)\n", "blend", "slices",
                        "vtk", "own", "vtk/own");
            for (const int mode : {int(VolumeBlendMode::MaximumIntensity), int(VolumeBlendMode::Average)})
                for (const int slices : {1, 10, 50}) {
                    const double vtk = lookup(slabMilliseconds, kVtk, mode, slices);
                    const double own = lookup(slabMilliseconds, kOwn, mode, slices);
                    std::printf("%-9s %7d %10.1f %10.1f %9.2f\n", blendName(mode), slices, vtk, own,
                                own > 0.0 ? vtk / own : 0.0);
                }
            std::printf("goal: <= 60 ms for 50 slices; thin slices (1) are VTK's path in both columns\n");
        }
        if (!resliceMilliseconds.empty()) {
            std::printf("\n%-9s %-8s %10s %10s %9s   (reslice filter alone, 50-slice slab, 512x512 output, ms)\n",
                        "blend", "plane", "vtk", "own", "vtk/own");
            for (const int mode : {int(VTK_IMAGE_SLAB_MAX), int(VTK_IMAGE_SLAB_MEAN), int(VTK_IMAGE_SLAB_MIN)})
                for (const int plane : {0, 1}) {
                    const double vtk = lookup(resliceMilliseconds, kVtk, mode, plane);
                    const double own = lookup(resliceMilliseconds, kOwn, mode, plane);
                    std::printf("%-9s %-8s %10.1f %10.1f %9.2f\n",
                                mode == VTK_IMAGE_SLAB_MAX   ? "maximum"
                                : mode == VTK_IMAGE_SLAB_MEAN ? "mean"
                                                              : "minimum",
                                plane == 0 ? "axial" : "oblique", vtk, own, own > 0.0 ? vtk / own : 0.0);
                }
        }
        std::printf("%d cores\n", QThread::idealThreadCount());
    }
};
SlabSummary slabSummary;

// Axial slab of 1, 10 or 50 slices, maximum or mean, re-resliced every iteration by a one-slice
// step, through VTK's slab path or the own sampler.
void BM_SlabRender(benchmark::State& state)
{
    const int slices = int(state.range(0));
    const auto mode = VolumeBlendMode(state.range(1));
    const int sampler = int(state.range(2));
    render::core::slab::SlabResliceToColors::setOwnSamplerEnabled(sampler == kOwn);
    auto viewport = showViewport(render::cache::VolumeOrientation::Axial);
    viewport->setBlendMode(mode);
    viewport->setSlabThickness(slices * 1.0); // slice spacing 1 mm
    viewport->render();
    int direction = 1;
    QElapsedTimer timer;
    timer.start();
    for (auto _ : state)
        scrollOneSlice(*viewport, direction);
    slabMilliseconds[{sampler, int(mode), slices}] = timer.nsecsElapsed() / 1e6 / double(state.iterations());
    render::core::slab::SlabResliceToColors::setOwnSamplerEnabled(true);
    state.counters["slab_slices"] = slices;
    state.SetLabel(std::string(blendName(int(mode))) + (sampler == kOwn ? " own" : " vtk"));
}
BENCHMARK(BM_SlabRender)
    ->ArgNames({"slices", "blend", "own"})
    ->ArgsProduct({{1, 10, 50}, {int(VolumeBlendMode::MaximumIntensity), int(VolumeBlendMode::Average)}, {kVtk, kOwn}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The reslice filter alone, set up as the reslice mapper sets it up for a 50-slice slab of the
// bench volume in a 512 x 512 view: VTK's filter beside the own one, same input and settings.
void BM_SlabReslice(benchmark::State& state)
{
    const int sampler = int(state.range(0));
    const int mode = int(state.range(1));
    const int plane = int(state.range(2));
    cacheBenchVolume();
    const auto volume = render::cache::IImageVolumeCache::instance().getVolume(kVolumeId);
    auto input = vtkSmartPointer<vtkImageData>::New();
    input->ShallowCopy(volume->imageData);
    input->SetOrigin(0.0, 0.0, 0.0);
    vtkSmartPointer<vtkImageResliceToColors> reslice;
    if (sampler == kOwn)
        reslice = vtkSmartPointer<render::core::slab::SlabResliceToColors>::New();
    else
        reslice = vtkSmartPointer<vtkImageResliceToColors>::New();
    auto axes = vtkSmartPointer<vtkMatrix4x4>::New();
    if (plane == 1) { // tilted about two axes
        const double a = 0.35, b = 0.2;
        const double x[3] = {std::cos(a), std::sin(a) * std::cos(b), std::sin(a) * std::sin(b)};
        const double y[3] = {-std::sin(a), std::cos(a) * std::cos(b), std::cos(a) * std::sin(b)};
        const double z[3] = {0.0, -std::sin(b), std::cos(b)};
        for (int r = 0; r < 3; ++r) {
            axes->SetElement(r, 0, x[r]);
            axes->SetElement(r, 1, y[r]);
            axes->SetElement(r, 2, z[r]);
        }
    }
    const double centre = kSize / 2 * 0.8;
    axes->SetElement(0, 3, centre);
    axes->SetElement(1, 3, centre);
    axes->SetElement(2, 3, kSize / 2 * 1.0);
    const double pixel = kSize * 0.8 / kViewportSize;
    reslice->SetInputData(input);
    reslice->SetResliceAxes(axes);
    reslice->SetOutputExtent(0, kViewportSize - 1, 0, kViewportSize - 1, 0, 0);
    reslice->SetOutputSpacing(pixel, pixel, 1.0);
    reslice->SetOutputOrigin(-centre + 0.5 * pixel, -centre + 0.5 * pixel, 0.0);
    reslice->SetBypass(1);
    reslice->OptimizationOff();
    reslice->SetInterpolationModeToLinear();
    reslice->SetSlabMode(mode);
    reslice->SetSlabNumberOfSlices(51); // one sample per slice over 50 slice spacings
    reslice->SlabTrapezoidIntegrationOn();
    QElapsedTimer timer;
    timer.start();
    for (auto _ : state) {
        reslice->Modified();
        reslice->Update();
        benchmark::DoNotOptimize(reslice->GetOutput()->GetScalarPointer());
    }
    resliceMilliseconds[{sampler, mode, plane}] = timer.nsecsElapsed() / 1e6 / double(state.iterations());
    state.SetLabel(std::string(sampler == kOwn ? "own" : "vtk") + (plane == 0 ? " axial" : " oblique"));
}
BENCHMARK(BM_SlabReslice)
    ->ArgNames({"own", "blend", "oblique"})
    ->ArgsProduct({{kVtk, kOwn}, {VTK_IMAGE_SLAB_MAX, VTK_IMAGE_SLAB_MEAN, VTK_IMAGE_SLAB_MIN}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
