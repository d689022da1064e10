// Scrolling a stack viewport through a cached CT series beside a plain VTK program doing the
// same in the same process, and a cold start of a stack.
//
// A 512x512 CT series of 300 slices (VELMORA_BENCH_SLICES overrides) is written once into a
// temporary folder and decoded through the decode queue into the image cache. Then:
// - scrolling: a visible 512x512 stack viewport steps through the whole series one image at a
//   time, each frame drawn and the event loop turned so the widget shows it; alternating with it,
//   the plain VTK peer: one visible 512x512 vtkRenderWindow with one vtkImageSliceMapper, the
//   same decoded images set as its input one after another with their window/level and its
//   clipping range reset to the slice, one Render() per image; before the passes its framebuffer is
//   read back for every image, and the benchmark stops when one of them shows nothing. Images shown per second for both (medians of the passes after the first) and the
//   ratio (goal at least 0.9);
// - cold start: caches emptied (image, frame, data-set and metadata caches), a new viewport, and
//   the time from setStack to the image-rendered event of the first image: its file read and
//   decoded, pipeline, shaders and first draw included.
// Needs a display: xvfb-run -a build/release-bench/bench/bench_stack_scroll

#include "bench/support/cached_ct_series.h"
#include "bench/support/generated_library.h"
#include "bench/support/pass_figures.h"
#include "data/dicom/cache/frame_cache.h"
#include "data/dicom/metadata/metadata_manager.h"
#include "data/dicom/wadouri/data_set_cache_manager.h"
#include "render/cache/iimage_cache.h"
#include "render/cache/voxel_buffer.h"
#include "render/core/events/render_events.h"
#include "render/core/stack_viewport.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTest>
#include <QThreadPool>

#include <vtkCamera.h>
#include <vtkImageData.h>
#include <vtkImageProperty.h>
#include <vtkImageSlice.h>
#include <vtkImageSliceMapper.h>
#include <vtkNew.h>
#include <vtkRenderWindow.h>
#include <vtkRenderer.h>
#include <vtkUnsignedCharArray.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace velmora::test;

namespace {

constexpr int kSize = 512;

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

// The plain VTK program: one render window, one renderer, one image slice with its mapper and
// property; per image the mapper's input and the window/level change and the window renders once.
class PlainVtkPeer {
public:
    PlainVtkPeer()
    {
        slice->SetMapper(mapper);
        slice->GetProperty()->SetInterpolationTypeToLinear();
        renderer->AddViewProp(slice);
        renderer->GetActiveCamera()->ParallelProjectionOn();
        window->AddRenderer(renderer);
        window->SetSize(kSize, kSize);
        window->SetPosition(kSize + 20, 0);
        window->SetWindowName("plain VTK peer");
    }

    bool isOpenGl() { return window->IsA("vtkOpenGLRenderWindow") != 0; }

    // Seconds to show every image once, the first setting up the camera.
    double scroll(const std::vector<render::cache::IImage>& images)
    {
        show(images.front());
        renderer->ResetCamera();
        window->Render();
        QElapsedTimer timer;
        timer.start();
        for (size_t i = 1; i < images.size(); ++i) {
            show(images[i]);
            window->Render();
        }
        return timer.nsecsElapsed() / 1e9;
    }

    // Shows each image as a pass does and reads the window back: the share of the images whose
    // frame has pixels brighter than the background.
    double shownShare(const std::vector<render::cache::IImage>& images)
    {
        show(images.front());
        renderer->ResetCamera();
        int shown = 0;
        for (const render::cache::IImage& image : images) {
            show(image);
            window->Render();
            const int* size = window->GetSize();
            vtkNew<vtkUnsignedCharArray> pixels;
            window->GetPixelData(0, 0, size[0] - 1, size[1] - 1, 0, pixels);
            int lit = 0;
            for (vtkIdType i = 0; i < pixels->GetNumberOfValues(); i += 3)
                lit += pixels->GetValue(i) > 16 ? 1 : 0;
            shown += lit > size[0] * size[1] / 100 ? 1 : 0;
        }
        return double(shown) / double(images.size());
    }

private:
    void show(const render::cache::IImage& image)
    {
        mapper->SetInputData(image.imageData);
        slice->GetProperty()->SetColorWindow(image.windowWidth);
        slice->GetProperty()->SetColorLevel(image.windowCenter);
        // Each slice lies at its own depth: the near and far planes follow it, as any program
        // showing a series must do.
        renderer->ResetCameraClippingRange();
    }

    vtkNew<vtkRenderWindow> window;
    vtkNew<vtkRenderer> renderer;
    vtkNew<vtkImageSlice> slice;
    vtkNew<vtkImageSliceMapper> mapper;
};

// Seconds for the viewport to show every image after the first, one scroll step at a time;
// negative when an image was not rendered.
double scrollViewport(StackViewport& viewport, const QList<QString>& ids, int& rendered)
{
    viewport.setStack(ids, 0);
    drainEvents();
    rendered = 0;
    QElapsedTimer timer;
    timer.start();
    for (qsizetype i = 1; i < ids.size(); ++i) {
        viewport.scroll(1, false);
        // The widget paints: the drawn frame reaches the window.
        QCoreApplication::processEvents();
    }
    const double seconds = timer.nsecsElapsed() / 1e9;
    return rendered == ids.size() - 1 ? seconds : -1.0;
}

void BM_ScrollThroughCachedSeries(benchmark::State& state)
{
    const QList<QString>& ids = velmora::bench::cachedCtSeries(kSize);
    std::vector<render::cache::IImage> images;
    for (const QString& id : ids)
        images.push_back(*render::cache::IImageCache::instance().getImage(id));
    const auto viewport = shownViewport();
    int rendered = 0;
    auto subscription = viewport->eventTarget().addEventListener<render::events::ImageRenderedEvent>(
        [&](const render::events::ImageRenderedEvent&) { ++rendered; });
    PlainVtkPeer peer;
    if (!peer.isOpenGl()) {
        state.SkipWithError("VTK gave no OpenGL render window for the plain peer");
        return;
    }
    const double frames = double(ids.size() - 1);
    const double peerShown = peer.shownShare(images);
    if (peerShown < 1.0) {
        state.SkipWithError("the plain VTK peer leaves images black");
        return;
    }

    // The first pass of each: shaders compiled, textures and buffers first allocated.
    const double firstViewer = scrollViewport(*viewport, ids, rendered);
    const double firstPeer = peer.scroll(images);
    if (firstViewer < 0.0) {
        state.SkipWithError("not every image was rendered");
        return;
    }
    std::vector<double> viewer, plain;
    for (auto _ : state) {
        const double seconds = scrollViewport(*viewport, ids, rendered);
        if (seconds < 0.0) {
            state.SkipWithError("not every image was rendered");
            return;
        }
        viewer.push_back(frames / seconds);
        plain.push_back(frames / peer.scroll(images));
        state.SetIterationTime(seconds);
    }
    const double viewerRate = velmora::bench::median(viewer);
    const double plainRate = velmora::bench::median(plain);
    state.counters["images_per_second"] = viewerRate;
    state.counters["plain_vtk_images_per_second"] = plainRate;
    state.counters["ratio_to_plain_vtk"] = viewerRate / plainRate;
    std::printf("stack_scroll: %.1f images shown per second, plain VTK %.1f: ratio %.2f (goal >= 0.9); first pass "
                "%.1f and %.1f (%.2f); medians of %zu passes, %zu images of %dx%d in %dx%d windows; %s\n",
                viewerRate, plainRate, viewerRate / plainRate, frames / firstViewer, frames / firstPeer,
                (frames / firstViewer) / (frames / firstPeer), viewer.size(), size_t(frames), kSize, kSize, kSize,
                kSize, velmora::bench::loadAverageText().c_str());
}
BENCHMARK(BM_ScrollThroughCachedSeries)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void coldCaches()
{
    // A stack's prefetch queues its next loads from the GUI thread's completions.
    velmora::bench::drainLoads();
    render::cache::IImageCache::instance().purgeCache();
    data::dicom::cache::Cache::instance().purgeCache();
    data::dicom::wadouri::DataSetCacheManager::instance().purge();
    data::dicom::MetaDataManager::instance().purge();
    render::cache::releaseSpareImageBlocks();
}

// Milliseconds from setStack on a new viewport with cold caches to its first rendered image, or
// negative when it never came.
double coldStartMs(const QList<QString>& ids)
{
    coldCaches();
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
    while (renderedAt < 0 && timer.elapsed() < 30000)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    // The stack's prefetch goes on; it ends before the next start's caches are emptied.
    return renderedAt < 0 ? -1.0 : renderedAt / 1e6;
}

void BM_ColdSetStackToFirstRenderedImage(benchmark::State& state)
{
    const QList<QString>& ids = velmora::bench::ctSeriesFiles(kSize);
    const double first = coldStartMs(ids);
    if (first < 0.0) {
        state.SkipWithError("the first image was never rendered");
        return;
    }
    std::vector<double> runs;
    for (auto _ : state) {
        const double milliseconds = coldStartMs(ids);
        if (milliseconds < 0.0) {
            state.SkipWithError("the first image was never rendered");
            return;
        }
        runs.push_back(milliseconds);
        state.SetIterationTime(milliseconds / 1e3);
    }
    coldCaches();
    const double median = velmora::bench::median(runs);
    state.counters["ms_to_first_image"] = median;
    std::printf("stack_scroll: %.2f ms from setStack on cold caches to the first rendered image (median of %zu; "
                "first start %.2f ms); %s\n",
                median, runs.size(), first, velmora::bench::loadAverageText().c_str());
}
BENCHMARK(BM_ColdSetStackToFirstRenderedImage)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
