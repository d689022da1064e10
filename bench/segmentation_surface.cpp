// Surfaces of a 512x512x300 label map holding 3 and 20 ellipsoid structures: the GUI thread's label
// scan, the worker's per-label meshing (each label over its bounding box grown by one voxel), and in
// the same run one discrete flying-edges pass over the whole volume for all labels at once as the
// baseline, with the ratio. Also the rasterisation of 50 contours into such a label map.

#include "render/cache/iimage_volume_cache.h"
#include "render/polymorphicSegmentation/labelmap/convert_contour_to_labelmap.h"
#include "render/polymorphicSegmentation/surface/update_surface_data.h"
#include "render/tools/stateManagement/segmentation/add_segmentations.h"
#include "render/tools/stateManagement/segmentation/helpers/create_labelmap_segmentation.h"
#include "render/tools/stateManagement/segmentation/segmentation_state_manager.h"

#include <benchmark/benchmark.h>

#include <QElapsedTimer>
#include <QRandomGenerator>

#include <vtkDiscreteFlyingEdges3D.h>
#include <vtkImageData.h>
#include <vtkNew.h>

#include <cmath>
#include <cstdio>

namespace {

namespace seg = render::tools::stateManagement::segmentation;
namespace surface = render::polymorphicSegmentation::surface;
namespace lm = render::polymorphicSegmentation::labelmap;

constexpr std::array<int, 3> kDims{512, 512, 300};

// A body of background with `count` ellipsoids of labels 1..count, bound to a cached volume.
QString segmentationWith(int count)
{
    // Holds the count of the label map last built, 0 before the first build. It remembers one
    // count only, so asking for 3, then 20, then 3 again builds three times.
    static int built = 0;
    const QString id = QStringLiteral("bench-surface");
    if (built == count)
        return id;
    seg::SegmentationStateManager& state = seg::SegmentationStateManager::instance();
    // Every count uses the same id, so the former segmentation is dropped first; otherwise labels
    // from a larger count could linger.
    state.resetState();
    render::cache::IImageVolume volume;
    volume.volumeId = QStringLiteral("bench:surface-volume");
    volume.imageData = vtkSmartPointer<vtkImageData>::New(); // geometry is read from the record
    volume.dimensions = kDims;
    volume.spacing = {0.7, 0.7, 1.25};
    volume.origin = {-180.0, -180.0, -200.0};
    render::cache::IImageVolumeCache::instance().putVolume(volume);
    seg::addSegmentations({seg::helpers::createLabelmapSegmentation(id, id)}, true);
    // The fill below indexes without bounds checks, so the label map must exist at the full size
    // of kDims before its voxels are fetched.
    state.ensureVolumeLabelmap(id, id, volume.volumeId, kDims);
    QList<int>* voxels = state.mutableVolumeLabelmapScalarData(id);
    // Seeding with the count gives the same ellipsoids on every run, which keeps timings
    // comparable.
    QRandomGenerator random(count);
    for (int label = 1; label <= count; ++label) {
        // Radii in voxels: 12 up to 52 in x and y, 10 up to 40 in z.
        const double r[3] = {12.0 + random.bounded(40.0), 12.0 + random.bounded(40.0), 10.0 + random.bounded(30.0)};
        // The centre stays at least one radius from both ends of each axis, so the loops below
        // never leave the volume. With a radius of 12 it lies between 12 and 500, and the voxels
        // between 0 and 511.
        const double c[3] = {r[0] + random.bounded(512.0 - 2 * r[0]), r[1] + random.bounded(512.0 - 2 * r[1]),
                             r[2] + random.bounded(300.0 - 2 * r[2])};
        for (int k = int(c[2] - r[2]); k <= int(c[2] + r[2]); ++k)
            for (int j = int(c[1] - r[1]); j <= int(c[1] + r[1]); ++j)
                for (int i = int(c[0] - r[0]); i <= int(c[0] + r[0]); ++i) {
                    // Offsets are scaled by the radii, so the ellipsoid test becomes a unit sphere
                    // test. Where ellipsoids overlap, the higher label overwrites the lower one.
                    const double x = (i - c[0]) / r[0], y = (j - c[1]) / r[1], z = (k - c[2]) / r[2];
                    if (x * x + y * y + z * z <= 1.0)
                        (*voxels)[i + qsizetype(kDims[0]) * (j + qsizetype(kDims[1]) * k)] = label;
                }
    }
    // Set only after the fill, so an early return always means a finished label map.
    built = count;
    return id;
}

void BM_LabelScanOnGuiThread(benchmark::State& state)
{
    // Building the label map happens before the timed loop and is not part of the figure.
    const QString id = segmentationWith(int(state.range(0)));
    for (auto _ : state) {
        auto input = surface::createConvertLabelmapToSurfaceInput(id);
        benchmark::DoNotOptimize(input);
    }
}
BENCHMARK(BM_LabelScanOnGuiThread)->Arg(3)->Arg(20)->Unit(benchmark::kMillisecond)->Iterations(3);

// The worker's meshing beside one flying-edges pass over the whole volume for every label.
void BM_ConvertLabelmapToSurfaceVsWholeVolumePass(benchmark::State& state)
{
    const QString id = segmentationWith(int(state.range(0)));
    const surface::ConvertLabelmapToSurfaceInput input = *surface::createConvertLabelmapToSurfaceInput(id);
    vtkNew<vtkImageData> whole;
    whole->SetDimensions(kDims[0], kDims[1], kDims[2]);
    whole->SetSpacing(input.spacing.data());
    whole->SetOrigin(input.origin.data());
    // The dimensions must be set first, as they decide the size allocated here. VTK_INT matches
    // the int labels, so the copy needs no conversion.
    whole->AllocateScalars(VTK_INT, 1);
    std::copy(input.scalarData.cbegin(), input.scalarData.cend(), static_cast<int*>(whole->GetScalarPointer()));
    double convertMs = 0, baselineMs = 0;
    qsizetype triangles = 0;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        const QList<surface::SurfaceData> meshes = surface::convertLabelmapToSurface(input);
        // Read before the triangles are counted, so that the counting is not charged to the
        // conversion.
        const qint64 convertNs = timer.nsecsElapsed();
        convertMs += convertNs / 1e6;
        // Reset each time, so the counter reports one conversion and not the sum over iterations.
        triangles = 0;
        // Each triangle takes four entries, its point count 3 and three point indices, so 16
        // entries make 4 triangles.
        for (const auto& mesh : meshes)
            triangles += mesh.polys.size() / 4;

        timer.restart();
        // A new filter each time: a reused one with unchanged input would have nothing to do on
        // Update, and the baseline would shrink to almost zero.
        vtkNew<vtkDiscreteFlyingEdges3D> edges;
        edges->SetInputData(whole);
        edges->ComputeGradientsOff();
        edges->ComputeNormalsOff();
        // Evenly spaced values from 1 to the count, thus exactly one per label: for 3 they are 1,
        // 2 and 3.
        edges->GenerateValues(int(state.range(0)), 1, double(state.range(0)));
        edges->Update();
        baselineMs += timer.nsecsElapsed() / 1e6;
        // Only the conversion counts as the benchmark's time; the baseline appears in the counters
        // alone.
        state.SetIterationTime(convertNs / 1e9);
    }
    const double n = double(state.iterations());
    state.counters["convert_ms"] = convertMs / n;
    state.counters["one_pass_baseline_ms"] = baselineMs / n;
    state.counters["ratio"] = convertMs / baselineMs;
    state.counters["triangles"] = double(triangles);
    std::printf("labels=%lld convertLabelmapToSurface %.1f ms, one flying-edges pass for all labels %.1f ms, ratio %.2f\n",
                static_cast<long long>(state.range(0)), convertMs / n, baselineMs / n, convertMs / baselineMs);
}
BENCHMARK(BM_ConvertLabelmapToSurfaceVsWholeVolumePass)
    ->Arg(3)
    ->Arg(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

// 50 star-shaped contours of 20 to 60 points on axial slices, the label map cleared first as the
// segmentation service asks.
void BM_Rasterise50Contours(benchmark::State& state)
{
    const QString id = segmentationWith(3);
    lm::ConvertContourToLabelmapInput input;
    input.segmentationId = id;
    input.dimensions = kDims;
    input.scalarData = *seg::SegmentationStateManager::instance().volumeLabelmapScalarData(id);
    input.clearLabelmap = true;
    QRandomGenerator random(50);
    for (int c = 0; c < 50; ++c) {
        lm::ContourPolylineSnapshot contour;
        // Labels cycle from 1 to 5, ten contours each.
        contour.segmentIndex = 1 + c % 5;
        // Centres lie from 100 to 412 and radii stay below 90, so x and y remain between 10 and
        // 502, inside the 512 grid. The integer draw puts k on a whole slice from 0 to 299.
        const double cx = 100 + random.bounded(312.0), cy = 100 + random.bounded(312.0), k = random.bounded(300);
        const int points = 20 + int(random.bounded(41u));
        for (int p = 0; p < points; ++p) {
            // The angle grows steadily while each radius is drawn anew, which gives a jagged
            // outline that does not cross itself. The last point stops short of the full turn, so
            // the first is not repeated.
            const double a = 2 * M_PI * p / points, r = 30 + random.bounded(60.0);
            contour.polyline.append({cx + r * std::cos(a), cy + r * std::sin(a), k});
        }
        input.contours.append(contour);
    }
    for (auto _ : state) {
        const lm::ConvertContourToLabelmapResult result = lm::convertContourToLabelmap(input);
        benchmark::DoNotOptimize(result.writtenVoxelCount);
    }
}
BENCHMARK(BM_Rasterise50Contours)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
