// The first picture of a 512x512x300 CT series in the 3D window, from the request to the picture
// on screen with cold caches, beside a plain VTK peer that does the same work in the same process
// on the same cores: read every file with gdcm::ImageReader, write the rescaled values into one
// vtkImageData of the viewer's voxel type (float for this CT), and render it once offscreen with
// vtkGPUVolumeRayCastMapper at the window's size, with the window's camera, preset, sample
// distance and jitter, up to the pixels read back. Each side is split into the volume (read and
// build) and the picture (render). While the window draws, the GUI thread sleeps between events as
// the viewer's does: a polling wait would take a core from the render worker. The sides alternate
// over the rounds; the ratio is printed (goal at most 1.0). Run under an X server:
// xvfb-run -a -s "-screen 0 1920x1080x24".

#include "bench/support/cold_caches.h"
#include "bench/support/ct_series_files.h"
#include "bench/support/pass_figures.h"
#include "bench/support/plain_vtk_volume.h"
#include "bench/support/shown_window.h"
#include "bench/support/wait_on_event_loop.h"
#include "render/cache/iimage_volume_cache.h"
#include "render/core/volume_render_worker.h"
#include "render/core/volume_viewport_3d.h"
#include "ui/volume_3d_viewport_widget.h"
#include "ui/volume_3d_window.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTest>

#include <gdcmImageReader.h>

#include <vtkCamera.h>
#include <vtkGPUVolumeRayCastMapper.h>
#include <vtkImageData.h>
#include <vtkMath.h>
#include <vtkPointData.h>
#include <vtkRenderWindow.h>
#include <vtkRenderer.h>
#include <vtkUnsignedCharArray.h>
#include <vtkVolume.h>
#include <vtkVolumeProperty.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <vector>

namespace {

int rounds()
{
    bool ok = false;
    const int asked = qEnvironmentVariableIntValue("VELMORA_BENCH_ROUNDS", &ok);
    return ok && asked > 0 ? asked : 4;
}

struct Side {
    double volumeMs = 0; // read and build
    double totalMs = 0;  // to the picture
    int framesDrawn = 0; // by the render worker, for the first picture
    double drawStartMs = 0; // when the worker began its last frame
    double cpuMs = 0;       // processor time of the whole process to the picture
    double volumeCpuMs = 0; // of it, to the volume
    double guiCpuMs = 0;    // of the calling (GUI) thread alone
};

double cpuClockMs(clockid_t clock)
{
    timespec now{};
    clock_gettime(clock, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

double processCpuMs()
{
    return cpuClockMs(CLOCK_PROCESS_CPUTIME_ID);
}

double threadCpuMs()
{
    return cpuClockMs(CLOCK_THREAD_CPUTIME_ID);
}

// What the peer copies from the window so both draw the same picture.
using Scene = velmora::bench::PlainVtkScene;

template <typename Pred>
void runUntil(Pred done, const char* what)
{
    if (!velmora::bench::runEventLoopUntil(done, 900000))
        throw std::runtime_error(what);
}

Side windowSide(const QString& seriesId, Scene* scene)
{
    velmora::bench::emptyViewerCaches();
    const auto& files = velmora::bench::ctSeriesFiles();
    Volume3DWindow window(nullptr);
    velmora::bench::showExposed(window);
    Volume3DViewportWidget* view = window.viewportWidget();
    VolumeViewport3D* viewport = view->volumeViewport();
    QCoreApplication::processEvents();

    Side side;
    std::atomic<int> frames{0};
    std::atomic<qint64> drawStart{0};
    QElapsedTimer clock;
    render::core::VolumeRenderWorker::setDrawStartHookForTests([&](const auto&) {
        ++frames;
        drawStart = clock.nsecsElapsed();
    });
    clock.start();
    const double cpuStart = processCpuMs();
    const double guiCpuStart = threadCpuMs();
    window.updateVolumeData(seriesId, files.imageIds);
    runUntil([&] { return viewport->volumeActor() != nullptr; }, "the volume never came");
    side.volumeMs = clock.nsecsElapsed() / 1e6;
    side.volumeCpuMs = processCpuMs() - cpuStart;
    runUntil([&] { return !view->loadingSpinner()->isVisible() && !viewport->isFramePending(); },
             "the first picture never came");
    side.totalMs = clock.nsecsElapsed() / 1e6;
    side.cpuMs = processCpuMs() - cpuStart;
    side.guiCpuMs = threadCpuMs() - guiCpuStart;
    render::core::VolumeRenderWorker::setDrawStartHookForTests({});
    side.framesDrawn = frames;
    side.drawStartMs = drawStart / 1e6;

    if (scene) {
        vtkRenderer* renderer = viewport->renderer();
        scene->property = render::core::VolumeRenderWorker::copyProperty(viewport->volumeActor()->GetProperty());
        scene->camera = vtkSmartPointer<vtkCamera>::New();
        scene->camera->DeepCopy(renderer->GetActiveCamera());
        scene->sampleDistance = viewport->volumeMapper()->GetSampleDistance();
        scene->blendMode = viewport->volumeMapper()->GetBlendMode();
        renderer->GetBackground(scene->background.data());
        const int* size = renderer->GetRenderWindow()->GetSize();
        scene->width = size[0];
        scene->height = size[1];
    }
    window.close();
    return side;
}

Side peerSide(const Scene& scene)
{
    velmora::bench::emptyViewerCaches();
    const auto& files = velmora::bench::ctSeriesFiles();
    Side side;
    QElapsedTimer clock;
    clock.start();
    const double cpuStart = processCpuMs();
    const vtkSmartPointer<vtkImageData> image = velmora::bench::readPlainVtkVolume(files.paths);
    side.volumeMs = clock.nsecsElapsed() / 1e6;
    side.volumeCpuMs = processCpuMs() - cpuStart;
    const auto window = velmora::bench::renderPlainVtkPicture(image, scene);
    side.totalMs = clock.nsecsElapsed() / 1e6;
    side.cpuMs = processCpuMs() - cpuStart;
    window->Finalize();
    return side;
}

void BM_Volume3DFirstPictureVsPlainVtk(benchmark::State& state)
{
    const auto& files = velmora::bench::ctSeriesFiles(); // written once, before anything is timed
    const QString seriesId = QStringLiteral("bench-volume-3d-first-picture");
    std::vector<Side> viewer;
    std::vector<Side> peer;
    for (auto _ : state) {
        Scene scene;
        for (int round = 0; round < rounds(); ++round) {
            // The window first in the first round, as the peer draws its scene; the order then flips.
            if (round % 2 == 0) {
                viewer.push_back(windowSide(seriesId, round == 0 ? &scene : nullptr));
                peer.push_back(peerSide(scene));
            } else {
                peer.push_back(peerSide(scene));
                viewer.push_back(windowSide(seriesId, nullptr));
            }
        }
    }
    double viewerTotal = 0;
    double peerTotal = 0;
    std::vector<double> roundRatios;
    std::printf("3D window first picture, %lld files of 512x512, %s\n", static_cast<long long>(files.paths.size()),
                velmora::bench::loadAverageText().c_str());
    for (size_t i = 0; i < viewer.size(); ++i) {
        std::printf("  round %zu: window %.0f ms (volume %.0f, picture %.0f, %d frames drawn, the last from %.0f "
                    "ms; processor %.0f ms, %.0f of them to the volume, GUI thread %.0f ms); plain VTK %.0f ms "
                    "(volume %.0f, picture %.0f; processor %.0f ms, %.0f of them to the volume); ratio %.3f\n",
                    i + 1, viewer[i].totalMs, viewer[i].volumeMs, viewer[i].totalMs - viewer[i].volumeMs,
                    viewer[i].framesDrawn, viewer[i].drawStartMs, viewer[i].cpuMs, viewer[i].volumeCpuMs,
                    viewer[i].guiCpuMs, peer[i].totalMs, peer[i].volumeMs, peer[i].totalMs - peer[i].volumeMs,
                    peer[i].cpuMs, peer[i].volumeCpuMs,
                    viewer[i].totalMs / std::max(1.0, peer[i].totalMs));
        viewerTotal += viewer[i].totalMs;
        peerTotal += peer[i].totalMs;
        roundRatios.push_back(viewer[i].totalMs / std::max(1.0, peer[i].totalMs));
    }
    const double ratio = viewerTotal / std::max(1.0, peerTotal);
    std::sort(roundRatios.begin(), roundRatios.end());
    const size_t n = roundRatios.size();
    const double medianRatio = n == 0 ? 0.0 : (roundRatios[(n - 1) / 2] + roundRatios[n / 2]) / 2;
    std::printf("  window / plain VTK over %zu rounds: %.3f, median of the rounds %.3f (goal at most 1.0)\n",
                viewer.size(), ratio, medianRatio);
    state.counters["window_ms"] = viewerTotal / std::max<size_t>(1, viewer.size());
    state.counters["plain_vtk_ms"] = peerTotal / std::max<size_t>(1, peer.size());
    state.counters["ratio"] = ratio;
}
BENCHMARK(BM_Volume3DFirstPictureVsPlainVtk)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
