// MPR viewport speed: slices shown per second while scrolling through a volume of 300 slices of
// 512 x 512 (a CT series' size) in a 512 x 512 viewport, per plane family; the render time of maximum and mean slabs of 1, 10 and
// 50 axial slices and of 50 slices on tilted planes (30 degrees about either screen axis, and
// double oblique) through VTK's slab path and through the own slab sampler; and the two reslice
// filters alone on a 50-slice slab on the same planes. Needs a display (run under xvfb-run).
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

#include <array>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <cstdint>
#include <memory>
#include <stdexcept>

namespace {

constexpr int kColumns = 512;
constexpr int kRows = 512;
constexpr int kSlices = 300;
constexpr int kViewportSize = 512;
const QString kVolumeId = QStringLiteral("bench:mpr-scroll");

void cacheBenchVolume()
{
    static bool cached = false;
    if (cached)
        return;
    velmora::bench::cacheShellVolume(kVolumeId, kColumns, kRows, kSlices,
                                     {-0.4 * kColumns, -0.4 * kRows, -0.5 * kSlices});
    cached = true;
}

std::unique_ptr<VolumeViewport> showViewport(render::cache::VolumeOrientation orientation)
{
    cacheBenchVolume();
    auto viewport = std::make_unique<VolumeViewport>(QStringLiteral("mpr-1-1"), nullptr);
    viewport->resize(kViewportSize, kViewportSize);
    viewport->setOrientation(orientation);
    viewport->show();
    if (!QTest::qWaitForWindowExposed(viewport.get(), 10000))
        throw std::runtime_error("the MPR viewport was never exposed");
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
std::map<std::tuple<int, int, int, int>, double> slabMilliseconds; // sampler, blend, slices, plane
// The reslice filter alone, 512 x 512 output: sampler, blend, plane; wall time and the process's
// processor time over all threads (the work, which a machine shared with other loads hides in
// the wall time).
std::map<std::tuple<int, int, int>, double> resliceMilliseconds;
std::map<std::tuple<int, int, int>, double> resliceCpuMilliseconds;

double processCpuMilliseconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

const char* blendName(int mode)
{
    return mode == int(VolumeBlendMode::Average) ? "mean" : mode == int(VolumeBlendMode::MaximumIntensity) ? "maximum"
                                                                                                           : "minimum";
}

template <class Key>
double lookup(const std::map<Key, double>& table, const Key& key)
{
    const auto it = table.find(key);
    return it == table.end() ? 0.0 : it->second;
}

// The view planes of the slab benchmarks: axial, tilted 30 degrees about the screen's horizontal
// axis (rows stay along the volume's x axis), 30 degrees about its vertical axis (rows tilt out of
// the slices), and double oblique (both tilts, 30 and 20 degrees).
enum Plane { kAxial = 0, kTiltX30 = 1, kTiltY30 = 2, kDoubleOblique = 3 };

const char* planeName(int plane)
{
    return plane == kAxial ? "axial" : plane == kTiltX30 ? "tilt-x30" : plane == kTiltY30 ? "tilt-y30" : "double";
}

std::array<double, 3> rotated(const std::array<double, 3>& v, const std::array<double, 3>& axis, double degrees)
{
    // Rodrigues' rotation about a unit axis.
    const double a = degrees * M_PI / 180.0, c = std::cos(a), s = std::sin(a);
    const double d = axis[0] * v[0] + axis[1] * v[1] + axis[2] * v[2];
    const std::array<double, 3> cross{axis[1] * v[2] - axis[2] * v[1], axis[2] * v[0] - axis[0] * v[2],
                                      axis[0] * v[1] - axis[1] * v[0]};
    std::array<double, 3> r{};
    for (int i = 0; i < 3; ++i)
        r[size_t(i)] = v[size_t(i)] * c + cross[size_t(i)] * s + axis[size_t(i)] * d * (1.0 - c);
    return r;
}

// Tilts the viewport's camera about its focal point: about the screen's horizontal axis first,
// then about its vertical axis.
void tiltCamera(VolumeViewport& viewport, double aboutHorizontal, double aboutVertical)
{
    render::core::Camera camera = *viewport.getCamera();
    const auto& n = camera.viewPlaneNormal;
    const auto& up = camera.viewUp;
    const std::array<double, 3> horizontal{up[1] * n[2] - up[2] * n[1], up[2] * n[0] - up[0] * n[2],
                                           up[0] * n[1] - up[1] * n[0]};
    const std::array<double, 3> vertical = up;
    auto apply = [&](const std::array<double, 3>& axis, double degrees) {
        if (degrees == 0.0)
            return;
        camera.viewPlaneNormal = rotated(camera.viewPlaneNormal, axis, degrees);
        camera.viewUp = rotated(camera.viewUp, axis, degrees);
    };
    apply(horizontal, aboutHorizontal);
    apply(rotated(vertical, horizontal, aboutHorizontal), aboutVertical);
    double distance = 0.0;
    for (int i = 0; i < 3; ++i)
        distance += (camera.position[size_t(i)] - camera.focalPoint[size_t(i)])
                    * (camera.position[size_t(i)] - camera.focalPoint[size_t(i)]);
    distance = std::sqrt(distance);
    for (int i = 0; i < 3; ++i)
        camera.position[size_t(i)] = camera.focalPoint[size_t(i)] + distance * camera.viewPlaneNormal[size_t(i)];
    viewport.setCamera(camera);
}

void tiltForPlane(VolumeViewport& viewport, int plane)
{
    if (plane == kTiltX30)
        tiltCamera(viewport, 30.0, 0.0);
    else if (plane == kTiltY30)
        tiltCamera(viewport, 0.0, 30.0);
    else if (plane == kDoubleOblique)
        tiltCamera(viewport, 30.0, 20.0);
}

struct SlabSummary {
    ~SlabSummary()
    {
        if (!slabMilliseconds.empty()) {
            std::printf("\n%-9s %-9s %7s %10s %10s %9s   (slab, 512x512 view, ms per render)\n", "blend", "plane",
                        "slices", "vtk", "own", "vtk/own");
            for (const int plane : {int(kAxial), int(kTiltX30), int(kTiltY30), int(kDoubleOblique)})
                for (const int mode : {int(VolumeBlendMode::MaximumIntensity), int(VolumeBlendMode::Average)})
                    for (const int slices : {1, 10, 50}) {
                        const double vtk = lookup(slabMilliseconds, std::tuple{int(kVtk), mode, slices, plane});
                        const double own = lookup(slabMilliseconds, std::tuple{int(kOwn), mode, slices, plane});
                        if (vtk == 0.0 && own == 0.0)
                            continue;
                        std::printf("%-9s %-9s %7d %10.1f %10.1f %9.2f\n", blendName(mode), planeName(plane), slices,
                                    vtk, own, own > 0.0 ? vtk / own : 0.0);
                    }
            std::printf("goal: <= 60 ms for 50 slices; thin slices (1) are VTK's path in both columns\n");
        }
        if (!resliceMilliseconds.empty()) {
            std::printf("\n%-9s %-8s %10s %10s %9s %10s %10s %9s   (reslice filter alone, 50-slice slab, 512x512 "
                        "output, ms; cpu: all threads)\n",
                        "blend", "plane", "vtk", "own", "vtk/own", "vtk cpu", "own cpu", "vtk/own");
            for (const int mode : {int(VTK_IMAGE_SLAB_MAX), int(VTK_IMAGE_SLAB_MEAN), int(VTK_IMAGE_SLAB_MIN)})
                for (const int plane : {int(kAxial), int(kTiltX30), int(kTiltY30), int(kDoubleOblique)}) {
                    const double vtk = lookup(resliceMilliseconds, std::tuple{int(kVtk), mode, plane});
                    const double own = lookup(resliceMilliseconds, std::tuple{int(kOwn), mode, plane});
                    const double vtkCpu = lookup(resliceCpuMilliseconds, std::tuple{int(kVtk), mode, plane});
                    const double ownCpu = lookup(resliceCpuMilliseconds, std::tuple{int(kOwn), mode, plane});
                    std::printf("%-9s %-8s %10.1f %10.1f %9.2f %10.1f %10.1f %9.2f\n",
                                mode == VTK_IMAGE_SLAB_MAX   ? "maximum"
                                : mode == VTK_IMAGE_SLAB_MEAN ? "mean"
                                                              : "minimum",
                                planeName(plane), vtk, own, own > 0.0 ? vtk / own : 0.0, vtkCpu, ownCpu,
                                ownCpu > 0.0 ? vtkCpu / ownCpu : 0.0);
                }
        }
        std::printf("%d cores\n", QThread::idealThreadCount());
    }
};
SlabSummary slabSummary;

// Slab of 1, 10 or 50 slices, maximum or mean, axial or tilted, re-resliced every iteration by a
// one-slice step, through VTK's slab path or the own sampler.
void BM_SlabRender(benchmark::State& state)
{
    const int slices = int(state.range(0));
    const auto mode = VolumeBlendMode(state.range(1));
    const int sampler = int(state.range(2));
    const int plane = int(state.range(3));
    render::core::slab::SlabResliceToColors::setOwnSamplerEnabled(sampler == kOwn);
    auto viewport = showViewport(render::cache::VolumeOrientation::Axial);
    tiltForPlane(*viewport, plane);
    viewport->setBlendMode(mode);
    viewport->setSlabThickness(slices * 1.0); // slice spacing 1 mm
    viewport->render();
    int direction = 1;
    QElapsedTimer timer;
    timer.start();
    for (auto _ : state)
        scrollOneSlice(*viewport, direction);
    slabMilliseconds[{sampler, int(mode), slices, plane}] = timer.nsecsElapsed() / 1e6 / double(state.iterations());
    render::core::slab::SlabResliceToColors::setOwnSamplerEnabled(true);
    state.counters["slab_slices"] = slices;
    state.SetLabel(std::string(blendName(int(mode))) + " " + planeName(plane) + (sampler == kOwn ? " own" : " vtk"));
}
BENCHMARK(BM_SlabRender)
    ->ArgNames({"slices", "blend", "own", "plane"})
    ->ArgsProduct({{1, 10, 50},
                   {int(VolumeBlendMode::MaximumIntensity), int(VolumeBlendMode::Average)},
                   {kVtk, kOwn},
                   {kAxial}})
    ->ArgsProduct({{50},
                   {int(VolumeBlendMode::MaximumIntensity), int(VolumeBlendMode::Average)},
                   {kVtk, kOwn},
                   {kTiltX30, kTiltY30, kDoubleOblique}})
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
    // Columns x, y, z of the axial axes turned about the input's x axis, then about the turned y axis.
    const double tiltX = plane == kTiltX30 || plane == kDoubleOblique ? 30.0 : 0.0;
    const double tiltY = plane == kTiltY30 ? 30.0 : plane == kDoubleOblique ? 20.0 : 0.0;
    std::array<std::array<double, 3>, 3> columns{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
    for (auto& column : columns)
        column = rotated(column, {1, 0, 0}, tiltX);
    const std::array<double, 3> turnedY = columns[1];
    for (auto& column : columns)
        column = rotated(column, turnedY, tiltY);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            axes->SetElement(r, c, columns[size_t(c)][size_t(r)]);
    const double centreX = kColumns / 2 * 0.8;
    const double centreY = kRows / 2 * 0.8;
    axes->SetElement(0, 3, centreX);
    axes->SetElement(1, 3, centreY);
    axes->SetElement(2, 3, kSlices / 2 * 1.0);
    const double pixel = kColumns * 0.8 / kViewportSize;
    reslice->SetInputData(input);
    reslice->SetResliceAxes(axes);
    reslice->SetOutputExtent(0, kViewportSize - 1, 0, kViewportSize - 1, 0, 0);
    reslice->SetOutputSpacing(pixel, pixel, 1.0);
    reslice->SetOutputOrigin(-centreX + 0.5 * pixel, -centreY + 0.5 * pixel, 0.0);
    reslice->SetBypass(1);
    reslice->OptimizationOff();
    reslice->SetInterpolationModeToLinear();
    reslice->SetSlabMode(mode);
    reslice->SetSlabNumberOfSlices(51); // one sample per slice over 50 slice spacings
    reslice->SlabTrapezoidIntegrationOn();
    QElapsedTimer timer;
    timer.start();
    const double cpuStart = processCpuMilliseconds();
    for (auto _ : state) {
        reslice->Modified();
        reslice->Update();
        benchmark::DoNotOptimize(reslice->GetOutput()->GetScalarPointer());
    }
    resliceMilliseconds[{sampler, mode, plane}] = timer.nsecsElapsed() / 1e6 / double(state.iterations());
    resliceCpuMilliseconds[{sampler, mode, plane}] = (processCpuMilliseconds() - cpuStart) / double(state.iterations());
    state.SetLabel(std::string(sampler == kOwn ? "own " : "vtk ") + planeName(plane));
}
BENCHMARK(BM_SlabReslice)
    ->ArgNames({"own", "blend", "plane"})
    ->ArgsProduct({{kVtk, kOwn},
                   {VTK_IMAGE_SLAB_MAX, VTK_IMAGE_SLAB_MEAN, VTK_IMAGE_SLAB_MIN},
                   {kAxial, kTiltX30, kTiltY30, kDoubleOblique}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
