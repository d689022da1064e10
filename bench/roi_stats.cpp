// Text pass of a circle region covering most of a 512x512 CT slice (about 200,000 voxels) in a
// visible stack viewport: the statistics run on the GUI thread at every render pass of every
// drag step. Baseline in the same run: a plain two-pass mean and deviation over the same
// circular mask with direct access to the voxel array. The ratio is printed at the end.
// Needs a display: xvfb-run -a build/bench/bench/bench_roi_stats

#include "bench/support/tool_scene.h"
#include "render/tools/circle_roi_tool.h"
#include "render/tools/stateManagement/annotation_state.h"

#include <benchmark/benchmark.h>


#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

using namespace render::tools;

namespace {

constexpr int kSize = 512;
constexpr double kRadius = 252.3; // voxels: about 200,000 inside
constexpr double kCentre = 255.6;
const QString kViewportId = QStringLiteral("bench-roi");

double voxelValue(int i, int j) { return double((i * 7 + j * 13) % 400) - 100.0; }

struct Scene {
    StackViewport* viewport = nullptr;
    CircleROITool* tool = nullptr;
    std::shared_ptr<stateManagement::Annotation> circle;
    std::vector<double> voxels; // row-major copy for the baseline
};

Scene& scene()
{
    static Scene s;
    if (s.viewport)
        return s;
    s.viewport = velmora::bench::showCachedImage(kViewportId, kSize, voxelValue, 400.0, 100.0);
    s.tool = velmora::bench::addBenchTool<CircleROITool>(kViewportId, false);

    const auto image = s.viewport->getImageData();
    if (!image)
        throw std::runtime_error("no image data");
    const auto centre = image->indexToWorld({kCentre, kCentre, 0.0});
    const auto edge = image->indexToWorld({kCentre + kRadius, kCentre, 0.0});
    ToolEvent event;
    event.viewportId = kViewportId;
    s.circle = s.tool->createAnnotation(event, {*centre, *edge});
    s.voxels.resize(size_t(kSize) * kSize);
    for (int j = 0; j < kSize; ++j)
        for (int i = 0; i < kSize; ++i)
            s.voxels[size_t(j) * kSize + i] = voxelValue(i, j);
    return s;
}

template <typename Work>
void timed(benchmark::State& state, const std::string& name, Work work)
{
    scene();
    velmora::bench::timeCalls(state, name, work);
}

void BM_TwoPassBaseline(benchmark::State& state)
{
    timed(state, "baseline", [] {
        const Scene& s = scene();
        double sum = 0.0;
        long count = 0;
        const double r2 = kRadius * kRadius;
        for (int j = 0; j < kSize; ++j)
            for (int i = 0; i < kSize; ++i) {
                const double di = i - kCentre, dj = j - kCentre;
                if (di * di + dj * dj <= r2) {
                    sum += s.voxels[size_t(j) * kSize + i];
                    ++count;
                }
            }
        const double mean = sum / double(count);
        double squares = 0.0;
        for (int j = 0; j < kSize; ++j)
            for (int i = 0; i < kSize; ++i) {
                const double di = i - kCentre, dj = j - kCentre;
                if (di * di + dj * dj <= r2) {
                    const double d = s.voxels[size_t(j) * kSize + i] - mean;
                    squares += d * d;
                }
            }
        benchmark::DoNotOptimize(std::sqrt(squares / double(count)));
    });
}

void BM_CircleTextLines(benchmark::State& state)
{
    timed(state, "circle text lines", [] {
        const Scene& s = scene();
        benchmark::DoNotOptimize(s.tool->textLines(s.circle, s.viewport));
    });
}

BENCHMARK(BM_TwoPassBaseline)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CircleTextLines)->UseManualTime()->Unit(benchmark::kMillisecond);

// Runs last: the tool's text pass against the baseline of the same run.
void BM_Ratios(benchmark::State& state)
{
    for (auto _ : state) {
    }
    const auto& times = velmora::bench::secondsPerCall();
    const auto baseline = times.find("baseline");
    const auto tool = times.find("circle text lines");
    if (baseline == times.end() || tool == times.end() || baseline->second <= 0.0)
        return;
    std::printf("\ncircle text pass %.2f ms, two-pass baseline %.2f ms, ratio %.1f\n", tool->second * 1e3,
                baseline->second * 1e3, tool->second / baseline->second);
    std::fflush(stdout);
}

BENCHMARK(BM_Ratios)->Iterations(1);

} // namespace
