// Hovering over and drawing many annotations on one image.
//
// A visible 512x512 stack viewport shows one 512x512 image carrying 500 lengths (1,000 handle
// points) of the "Length" tool, active on the primary button. Measured:
// - one hover move far from every annotation;
// - one hover move 3 pixels beside a handle (the same spot each time, so only the first move
//   changes a highlight);
// - one annotation render pass of the viewport;
// and, in the same run, the baseline: projecting the same 1,000 handle points with
// worldToCanvas and computing their distances to the pointer. The ratios are printed at the end.
// Needs a display: xvfb-run -a build/bench/bench/bench_annotation_hover

#include "bench/support/tool_scene.h"
#include "render/tools/length_tool.h"
#include "render/tools/mouse_move.h"
#include "render/tools/state.h"
#include "render/tools/stateManagement/annotation_rendering_engine.h"
#include "render/tools/stateManagement/annotation_state.h"

#include <benchmark/benchmark.h>


#include <cmath>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <string>

using namespace render::tools;

namespace {

constexpr int kSize = 512;
constexpr int kLengths = 500;
const QString kViewportId = QStringLiteral("bench-hover");

struct Scene {
    StackViewport* viewport = nullptr;
    QList<std::array<double, 3>> handles; // world points of every handle
    QPointF besideHandle;                 // 3 px from the first handle
};

// The viewport, its tool group and the annotations, made once for the program.
Scene& scene()
{
    static Scene s;
    if (s.viewport)
        return s;
    s.viewport = velmora::bench::showCachedImage(
        kViewportId, kSize, [](int i, int j) { return double((i * 7 + j * 13) % 400); }, 400.0, 200.0);
    auto* tool = velmora::bench::addBenchTool<LengthTool>(kViewportId, true);
    State::instance().addEnabledElement(kViewportId);

    // Short lines spread over the right and lower part of the canvas; the top-left corner stays free.
    std::mt19937 random(2024);
    std::uniform_real_distribution<double> position(120.0, 490.0);
    std::uniform_real_distribution<double> offset(-12.0, 12.0);
    ToolEvent event;
    event.viewportId = kViewportId;
    const QString groupKey = s.viewport->getViewReferenceId();
    for (int n = 0; n < kLengths; ++n) {
        const QPointF from(position(random), position(random));
        const QPointF to = from + QPointF(offset(random), offset(random));
        const auto a = s.viewport->canvasToWorld(from);
        const auto b = s.viewport->canvasToWorld(to);
        if (!a || !b)
            throw std::runtime_error("the canvas does not map to the image");
        auto annotation = tool->createAnnotation(event, {*a, *b});
        annotation->highlighted = false;
        stateManagement::addAnnotation(annotation, groupKey);
        s.handles.append(*a);
        s.handles.append(*b);
    }
    s.besideHandle = *s.viewport->worldToCanvas(s.handles.front()) + QPointF(3.0, 0.0);
    stateManagement::AnnotationRenderingEngine::instance().renderFlaggedViewports();
    return s;
}

ToolEvent hoverAt(QPointF canvas)
{
    ToolEvent event;
    event.viewportId = kViewportId;
    event.currentPoints.canvas = canvas;
    event.currentPoints.world = scene().viewport->canvasToWorld(canvas);
    event.lastPoints = event.currentPoints;
    return event;
}

template <typename Work>
void timed(benchmark::State& state, const std::string& name, Work work)
{
    scene();
    velmora::bench::timeCalls(state, name, work);
}

void BM_ProjectHandlesBaseline(benchmark::State& state)
{
    timed(state, "baseline", [] {
        const Scene& s = scene();
        const QPointF pointer(30.0, 30.0);
        double nearest = 1e300;
        for (const auto& handle : s.handles) {
            const auto canvas = s.viewport->worldToCanvas(handle);
            if (canvas)
                nearest = std::min(nearest, std::hypot(canvas->x() - pointer.x(), canvas->y() - pointer.y()));
        }
        benchmark::DoNotOptimize(nearest);
    });
}

void BM_HoverFarFromEveryAnnotation(benchmark::State& state)
{
    const ToolEvent event = hoverAt(QPointF(30.0, 30.0));
    timed(state, "hover far", [&] { mouseMove(event); });
}

void BM_HoverBesideAHandle(benchmark::State& state)
{
    const ToolEvent event = hoverAt(scene().besideHandle);
    timed(state, "hover beside a handle", [&] { mouseMove(event); });
    mouseMove(hoverAt(QPointF(30.0, 30.0)));
}

void BM_AnnotationRenderPass(benchmark::State& state)
{
    timed(state, "render pass", [] {
        stateManagement::AnnotationRenderingEngine::instance().triggerRender(kViewportId);
    });
}

BENCHMARK(BM_ProjectHandlesBaseline)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HoverFarFromEveryAnnotation)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HoverBesideAHandle)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AnnotationRenderPass)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Runs last: prints each measurement against the baseline of the same run.
void BM_Ratios(benchmark::State& state)
{
    for (auto _ : state) {
    }
    const auto& times = velmora::bench::secondsPerCall();
    const auto baseline = times.find("baseline");
    if (baseline == times.end() || baseline->second <= 0.0)
        return;
    std::printf("\nper call against projecting %d handle points (%.1f us):\n", 2 * kLengths, baseline->second * 1e6);
    for (const auto& [name, seconds] : times) {
        if (name != "baseline")
            std::printf("  %-24s %10.1f us  ratio %6.2f\n", name.c_str(), seconds * 1e6, seconds / baseline->second);
    }
    std::fflush(stdout);
}

BENCHMARK(BM_Ratios)->Iterations(1);

} // namespace
