#pragma once

// The scene of the tool benchmarks: one visible square stack viewport showing one cached image,
// the "bench" tool group holding one tool on it, and the timing of the calls they compare.

#include "render/core/rendering_engine.h"
#include "render/core/stack_viewport.h"
#include "render/tools/tool_group.h"
#include "render/tools/tool_group_manager.h"
#include "render/tools/tool_registry.h"
#include "tests/support/render_fixtures.h"

#include <QApplication>
#include <QString>
#include <QTest>

#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>

namespace velmora::bench {

// Caches a size x size image of 0.7 mm voxels with the given values and window, and shows it in
// a new visible stack viewport of that size; throws when the image does not show.
inline StackViewport* showCachedImage(const QString& viewportId, int size, const std::function<double(int, int)>& value,
                                      double windowWidth, double windowCenter)
{
    velmora::test::render::Geometry geometry;
    geometry.dims = {size, size, 1};
    geometry.spacing = {0.7, 0.7, 1.0};
    const QString imageId = velmora::test::render::cacheStackImage(geometry, value, windowWidth, windowCenter);
    RenderingEngine::instance()->addViewport(viewportId, RenderViewportType::Stack);
    StackViewport* viewport = RenderingEngine::instance()->getStackViewport(viewportId);
    viewport->resize(size, size);
    viewport->show();
    if (!QTest::qWaitForWindowExposed(viewport, 10000))
        throw std::runtime_error("the viewport was not shown");
    viewport->setStack({imageId}, 0);
    for (int i = 0; i < 20; ++i)
        QApplication::processEvents();
    if (viewport->getRenderedImageId() != imageId)
        throw std::runtime_error("the image was not shown");
    return viewport;
}

// The "bench" tool group on the viewport with the one tool, active on the primary button or passive.
template <typename Tool>
Tool* addBenchTool(const QString& viewportId, bool active)
{
    using namespace ::render::tools;
    ToolRegistry::instance().addTool<Tool>();
    ToolGroup* group = ToolGroupManager::instance().createToolGroup(QStringLiteral("bench"));
    group->addTool(Tool::toolName());
    if (active)
        group->setToolActive(Tool::toolName(), {{MouseButton::Primary, ModifierKey::None}});
    else
        group->setToolPassive(Tool::toolName());
    group->addViewport(viewportId);
    return dynamic_cast<Tool*>(group->getTool(Tool::toolName()));
}

// Seconds per call of each named measurement of the run, for the ratios printed at its end.
inline std::map<std::string, double>& secondsPerCall()
{
    static std::map<std::string, double> times;
    return times;
}

// Times `work` once per iteration (the iteration's manual time) and records its mean under `name`.
template <typename Work>
void timeCalls(benchmark::State& state, const std::string& name, Work work)
{
    double total = 0.0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        work();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        total += seconds;
        state.SetIterationTime(seconds);
    }
    secondsPerCall()[name] = total / double(state.iterations());
}

} // namespace velmora::bench
