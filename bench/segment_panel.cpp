// Segment list cost in the segmentation 3D window: the time from a click on a segment's eye to
// the updated panel (every row rebuilt, the old rows deleted, the layout settled, the surface
// hidden or shown in the viewport), with 117 segments beside the same click with 1 segment in the
// same run, and the ratio. Needs a display.
#include "render/cache/iimage_volume_cache.h"
#include "render/cache/volume_input.h"
#include "render/polymorphicSegmentation/surface/surface_data.h"
#include "render/tools/stateManagement/segmentation/segmentation_state_manager.h"
#include "support/render_fixtures.h"
#include "ui/segmentation_3d_window.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QPushButton>
#include <QUuid>
#include <QVBoxLayout>

#include <chrono>
#include <memory>

namespace {

namespace segmentation = render::tools::stateManagement::segmentation;
using render::polymorphicSegmentation::surface::SurfaceData;

void settle()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}

// A small tetrahedron per segment: the click's cost is the panel, not the mesh.
SurfaceData tetrahedron(int segmentIndex)
{
    SurfaceData surface;
    surface.segmentIndex = segmentIndex;
    const float x = float(segmentIndex % 12) * 2.0f;
    const float y = float(segmentIndex / 12) * 2.0f;
    surface.points = {x, y, 1, x + 1, y, 1, x, y + 1, 1, x, y, 2};
    surface.polys = {3, 0, 1, 2, 3, 0, 1, 3, 3, 0, 2, 3, 3, 1, 2, 3};
    return surface;
}

// A shown window with the surfaces of a segmentation of `count` named segments.
std::unique_ptr<Segmentation3DWindow> windowWithSegments(int count)
{
    const QString seriesId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QString cachedId = velmora::test::render::cacheTestVolume({{32, 32, 32}, {1.0, 1.0, 1.0}},
                                                                    [](int, int, int) { return -1000.0; });
    auto volume = render::cache::IImageVolumeCache::instance().getVolume(cachedId);
    volume->volumeId = render::cache::seriesVolumeId(seriesId);
    render::cache::IImageVolumeCache::instance().putVolume(*volume);

    segmentation::Segmentation seg;
    seg.segmentationId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    seg.label = QStringLiteral("Bench");
    SegmentSurfaceList surfaces;
    for (int i = 1; i <= count; ++i) {
        segmentation::Segment segment;
        segment.segmentIndex = i;
        segment.label = QStringLiteral("Segment %1").arg(i);
        seg.segments.insert(i, segment);
        surfaces.append(tetrahedron(i));
    }
    segmentation::SegmentationStateManager::instance().addSegmentation(seg, true);

    auto window = std::make_unique<Segmentation3DWindow>(nullptr);
    window->show();
    window->updateSegmentationSurfaceData(seriesId, {QStringLiteral("unused:1")}, seg.segmentationId, surfaces);
    for (int i = 0; i < 2000 && window->viewportWidget()->loadingSpinner()->isVisible(); ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    settle();
    return window;
}

// Milliseconds from the click on the first row's eye to the settled panel.
double clickFirstEye(Segmentation3DWindow& window)
{
    QWidget* row = window.viewportWidget()->segmentRowsLayout()->itemAt(0)->widget();
    auto* eye = row->findChild<QPushButton*>(QStringLiteral("segmentEye"));
    const auto start = std::chrono::steady_clock::now();
    eye->click();
    settle();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void BM_SegmentEyeClick(benchmark::State& state)
{
    auto many = windowWithSegments(117);
    auto one = windowWithSegments(1);
    double manyMs = 0;
    double oneMs = 0;
    for (auto _ : state) {
        manyMs += clickFirstEye(*many);
        oneMs += clickFirstEye(*one);
    }
    const double n = double(state.iterations());
    state.counters["ms_117_segments"] = manyMs / n;
    state.counters["ms_1_segment"] = oneMs / n;
    state.counters["ratio"] = oneMs > 0 ? manyMs / oneMs : 0;
}
BENCHMARK(BM_SegmentEyeClick)->Unit(benchmark::kMillisecond)->Iterations(40);

} // namespace
