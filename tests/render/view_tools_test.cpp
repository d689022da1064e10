// Pan, zoom, window/level and stack scroll on real viewports registered with the engine, and the
// arithmetic of each against values worked out by hand.
#include "render/core/events/render_events.h"
#include "render/core/rendering_engine.h"
#include "render/core/stack_viewport.h"
#include "render/core/volume_viewport.h"
#include "render/tools/pan_tool.h"
#include "render/tools/stack_scroll_tool.h"
#include "render/tools/state.h"
#include "render/tools/window_level_tool.h"
#include "render/tools/zoom_tool.h"
#include "support/render_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

using render::core::Camera;
using render::core::VoiRange;
using render::tools::PanTool;
using render::tools::StackScrollTool;
using render::tools::State;
using render::tools::ToolConfiguration;
using render::tools::ToolEvent;
using render::tools::ToolProps;
using render::tools::WindowLevelTool;
using render::tools::ZoomTool;
using velmora::test::render::Geometry;
using Vec3 = std::array<double, 3>;

// A viewport registered with the engine under an id, deleted with the guard.
template <typename V>
class Registered {
public:
    // The type must match V: the dynamic_cast gives null for any other viewport class, and the
    // resize needs a real object. The height of 300 set here enters the zoom arithmetic of the
    // drag tests.
    Registered(const QString& id, RenderViewportType type)
        : viewportId(id)
    {
        RenderingEngine::instance()->addViewport(id, type);
        viewport = dynamic_cast<V*>(RenderingEngine::instance()->getViewport(id));
        viewport->resize(400, 300);
    }
    // The viewport leaves the engine before it is deleted, so the engine is not left holding a
    // pointer to a destroyed object.
    ~Registered()
    {
        RenderingEngine::instance()->removeViewport(viewportId);
        delete viewport;
    }
    // A copy would remove and delete the same viewport a second time.
    Registered(const Registered&) = delete;
    Registered& operator=(const Registered&) = delete;
    V* operator->() const { return viewport; }

    QString viewportId;
    V* viewport = nullptr;
};

// The pointer is at canvas (100, 100) and, unless told otherwise, at the world origin. Pass
// std::nullopt as the last argument for an event without a world point; the world delta is absent
// by default.
ToolEvent eventFor(const QString& viewportId, QPointF canvasDelta = {}, std::optional<Vec3> worldDelta = {},
                   std::optional<Vec3> world = Vec3{0, 0, 0})
{
    ToolEvent event;
    event.viewportId = viewportId;
    event.currentPoints.canvas = QPointF(100, 100);
    event.currentPoints.world = world;
    event.deltaPoints.canvas = canvasDelta;
    event.deltaPoints.world = worldDelta;
    return event;
}

template <typename T>
T makeTool(ToolConfiguration configuration = {})
{
    return T(ToolProps{T::toolName(), QStringLiteral("view-tools-test"), configuration});
}

// The value of a voxel spells its indices, for example 321 at i = 1, j = 2, k = 3, as long as each
// index stays below 10.
QString cacheVolumeOf(std::array<int, 3> dims)
{
    Geometry geometry;
    geometry.dims = dims;
    return velmora::test::render::cacheTestVolume(geometry, [](int i, int j, int k) { return i + 10.0 * j + 100.0 * k; });
}

class ViewToolsTest : public ::testing::Test {
protected:
    // The interaction flag belongs to a process-wide object. A test that ends after a drag without
    // a mouse up, as the one for window level on a volume does, would otherwise leave it set for
    // the next test.
    void TearDown() override { State::instance().setInteractingWithTool(false); }
};

} // namespace

// One pixel of dx changes the width by 4 and one pixel of dy the centre by 4. For function 0 and
// dx = 10 the width goes from 401 to 441; the bounds are then 40.5 - 0.5 minus and plus (441 - 1)
// / 2, so -180 and 260.
TEST_F(ViewToolsTest, WindowLevelLinearRelationsRoundTripAndMoveWidthAndCentre)
{
    struct Case {
        int function;
        double dx;
        double dy;
        double lower;
        double upper;
    };
    // (-160, 240): LINEAR width 401 centre 40.5; LINEAR_EXACT width 400 centre 40.
    const Case cases[] = {
        {0, 0, 0, -160, 240},
        {1, 0, 0, -160, 240},
        {0, 10, 0, -180, 260},   // width 441, centre 40.5
        {1, 10, 0, -180, 260},   // width 440, centre 40
        {0, 0, 5, -140, 260},    // centre 60.5
        {1, -5, 5, -130, 250},   // width 380, centre 60
        {0, -200, 0, 40, 40.5 - 0.5 + 0.0}, // width floor 1: lower = upper = 40, dropped below
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "function " << c.function << " dx " << c.dx << " dy " << c.dy);
        const auto range = WindowLevelTool::linearWindowLevel({-160, 240}, c.function, c.dx, c.dy);
        // A row whose bounds are equal stands for "no range". With dx = -200 the width 401 - 800
        // is raised to 1, and for function 0 that leaves lower = upper = 40.
        if (c.lower >= c.upper) {
            EXPECT_FALSE(range.has_value());
            continue;
        }
        ASSERT_TRUE(range.has_value());
        EXPECT_DOUBLE_EQ(range->lower, c.lower);
        EXPECT_DOUBLE_EQ(range->upper, c.upper);
    }
    // LINEAR_EXACT keeps a width of 1 as a range one wide.
    const auto narrow = WindowLevelTool::linearWindowLevel({-160, 240}, 1, -500, 0);
    // Here 400 - 2000 is also raised to 1, but function 1 places the bounds half the width on each
    // side of the centre, at 39.5 and 40.5.
    ASSERT_TRUE(narrow.has_value());
    EXPECT_DOUBLE_EQ(narrow->upper - narrow->lower, 1.0);
    // A NaN movement gives no range, so NaN does not reach the bounds.
    EXPECT_FALSE(WindowLevelTool::linearWindowLevel({0, 10}, 1, std::numeric_limits<double>::quiet_NaN(), 0));
}

// The upper bound moves by -dy * k, with k = 5 / H for a canvas height H, and the lower bound is
// returned as it was.
TEST_F(ViewToolsTest, WindowLevelPetRuleMovesOnlyTheUpperBound)
{
    // H = 500: k = 0.01, so dy = -100 raises the upper bound by 1.
    auto range = WindowLevelTool::petWindowLevel({0.5, 6.0}, -100, 500);
    ASSERT_TRUE(range);
    EXPECT_DOUBLE_EQ(range->lower, 0.5);
    EXPECT_DOUBLE_EQ(range->upper, 7.0);
    // 6 - 10000 * 0.01 = -94 is raised to the floor of 0.1, which is still above the lower bound
    // of 0 and therefore valid.
    range = WindowLevelTool::petWindowLevel({0.0, 6.0}, 10000, 500);
    ASSERT_TRUE(range);
    EXPECT_DOUBLE_EQ(range->upper, 0.1);
    // Floor 0.1 not above the lower bound: nothing changes.
    EXPECT_FALSE(WindowLevelTool::petWindowLevel({0.5, 6.0}, 10000, 500));
    // Without a canvas height k is 4.
    range = WindowLevelTool::petWindowLevel({0.0, 6.0}, -1, 0);
    ASSERT_TRUE(range);
    EXPECT_DOUBLE_EQ(range->upper, 10.0);
}

// Covers the whole gesture: a press refused on an empty viewport, then press, drag and release
// once an image and a range are set, with the interaction state checked along the way.
TEST_F(ViewToolsTest, WindowLevelDragOnAStackViewportSetsTheRangeAndAnnouncesIt)
{
    Registered<StackViewport> stack(QStringLiteral("view-tools-stack"), RenderViewportType::Stack);
    auto tool = makeTool<WindowLevelTool>();
    // No image, no VOI range: the press is refused and a drag changes nothing.
    EXPECT_FALSE(tool.mouseDownCallback(eventFor(stack.viewportId)));
    EXPECT_FALSE(State::instance().isInteractingWithTool());

    Geometry geometry;
    geometry.dims = {8, 8, 1};
    const QString imageId = velmora::test::render::cacheStackImage(
        geometry, [](int i, int j) { return i * 10.0 + j; }, 401.0, 40.5);
    stack->setStack({imageId}, 0);
    auto properties = stack->getProperties();
    // Sets the starting range by hand, so the expected numbers do not depend on how the viewport
    // derives one from the image.
    properties.voiRange = VoiRange{-160, 240};
    properties.voiLutFunction = 0;
    stack->setProperties(properties, true);

    // Declared before the subscription whose callback writes to it, so it is destroyed after it.
    std::vector<VoiRange> announced;
    auto subscription = RenderingEngine::instance()->eventTarget().addEventListener<render::events::VoiModifiedEvent>(
        [&](const render::events::VoiModifiedEvent& event) {
            if (event.viewportId == stack.viewportId)
                announced.push_back(event.range);
        });
    ASSERT_TRUE(tool.mouseDownCallback(eventFor(stack.viewportId)));
    EXPECT_EQ(State::instance().interactingToolName(), QStringLiteral("WindowLevel"));
    // The width becomes 401 + 40 = 441 and the centre 40.5 + 20 = 60.5, so the range is 60 - 220
    // to 60 + 220. The lower bound stays at -160 only because the widening and the shift cancel
    // out there.
    tool.mouseDragCallback(eventFor(stack.viewportId, QPointF(10, 5)));
    EXPECT_EQ(stack->getProperties().voiRange, (VoiRange{-160, 280}));
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0], (VoiRange{-160, 280}));
    tool.mouseUpCallback(eventFor(stack.viewportId));
    EXPECT_FALSE(State::instance().isInteractingWithTool());
}

TEST_F(ViewToolsTest, WindowLevelDragOnAVolumeViewport)
{
    Registered<VolumeViewport> volume(QStringLiteral("view-tools-volume"), RenderViewportType::Volume);
    auto tool = makeTool<WindowLevelTool>();
    // Without a volume there is no range to start from, and the press is refused.
    EXPECT_FALSE(tool.mouseDownCallback(eventFor(volume.viewportId)));
    volume->setVolumes({render::cache::VolumeInput{cacheVolumeOf({8, 8, 8})}});
    volume->setProperties({VoiRange{0, 100}, 1, std::nullopt}, true);
    ASSERT_TRUE(tool.mouseDownCallback(eventFor(volume.viewportId)));
    // From 0 to 100 with function 1 the width is 100 and the centre 50. Two pixels up shift the
    // centre by -8 to 42, which gives -8 to 92.
    tool.mouseDragCallback(eventFor(volume.viewportId, QPointF(0, -2)));
    EXPECT_EQ(volume->getProperties().voiRange, (VoiRange{-8, 92}));
}

// The scale is multiplied by 1 - 5 * dy / H, so dragging down by a tenth of the height halves it
// and dragging up by the same amount gives 1.5 times the scale.
TEST_F(ViewToolsTest, ZoomScaleFollowsTheDragWithinTheLimits)
{
    const double h = 500;
    EXPECT_DOUBLE_EQ(ZoomTool::zoomedParallelScale(100, h / 10, h, std::nullopt), 50);
    EXPECT_DOUBLE_EQ(ZoomTool::zoomedParallelScale(100, -h / 10, h, std::nullopt), 150);
    // A 256 x 256 image of spacing 1 on a 512 x 512 canvas just fits at 128.
    const double fit = ZoomTool::fitParallelScale(256, 256, 512, 512);
    EXPECT_DOUBLE_EQ(fit, 128);
    EXPECT_DOUBLE_EQ(ZoomTool::zoomedParallelScale(0.05, h / 10, h, fit), 128.0 / 3000.0);
    EXPECT_DOUBLE_EQ(ZoomTool::zoomedParallelScale(127000, -h / 10, h, fit), 128000);
    // A wide image on a tall canvas fits by its width.
    EXPECT_DOUBLE_EQ(ZoomTool::fitParallelScale(400, 100, 200, 400), 0.5 * 400 / 0.5);
}

TEST_F(ViewToolsTest, OneFastFlickZoomsAtMostFivefold)
{
    const double h = 500;
    // dy of H/5 or more would give a factor of 0 or less: each event is bounded instead.
    for (const double dy : {h / 5, h, 10 * h}) {
        // The factor is kept between 0.2 and 5. At dy = H / 5 the formula would give 0, and the
        // result is 100 * 0.2 = 20; in the next line -4 * H / 5 gives exactly 5, and the larger
        // drags are cut to it.
        EXPECT_DOUBLE_EQ(ZoomTool::zoomedParallelScale(100, dy, h, std::nullopt), 20) << dy;
        EXPECT_DOUBLE_EQ(ZoomTool::zoomedParallelScale(100, -dy * 4, h, std::nullopt), 500) << dy;
    }
    // Never zero, also from the smallest scale.
    EXPECT_DOUBLE_EQ(ZoomTool::zoomedParallelScale(1e-6, h, h, std::nullopt), 1e-6);
    // A NaN compares false with everything, so this also fails if the result itself is NaN.
    EXPECT_GT(ZoomTool::zoomedParallelScale(100, std::numeric_limits<double>::quiet_NaN(), h, std::nullopt), 0);
}

// A perspective camera is zoomed by moving it, not by its parallel scale. Position and focal point
// shift by the same step, so the distance between them stays 100.
TEST_F(ViewToolsTest, ZoomPerspectiveCameraDolliesAlongTheNormal)
{
    Camera camera;
    camera.parallelProjection = false;
    camera.focalPoint = {0, 0, 0};
    camera.position = {0, 0, 100};
    camera.viewPlaneNormal = {0, 0, 1};
    const Camera zoomed = ZoomTool::zoomedCamera(camera, 50, 500, std::nullopt);
    // step = sqrt(100) * 50 / 500 = 1
    EXPECT_DOUBLE_EQ(zoomed.focalPoint[2], 1);
    EXPECT_DOUBLE_EQ(zoomed.position[2], 101);
    EXPECT_DOUBLE_EQ(zoomed.parallelScale, camera.parallelScale);
}

TEST_F(ViewToolsTest, ZoomAndPanDragsOnAVolumeViewport)
{
    Registered<VolumeViewport> volume(QStringLiteral("view-tools-zoom"), RenderViewportType::Volume);
    volume->setVolumes({render::cache::VolumeInput{cacheVolumeOf({16, 16, 16})}});
    auto zoom = makeTool<ZoomTool>();
    auto pan = makeTool<PanTool>();
    // The pre-press callbacks return false although the viewport is ready, while the presses
    // through mouseDownCallback below are accepted.
    EXPECT_FALSE(zoom.preMouseDownCallback(eventFor(volume.viewportId)));
    EXPECT_FALSE(pan.preMouseDownCallback(eventFor(volume.viewportId)));

    // getCamera is read into a copy, so the change takes effect only through setCamera. The fixed
    // scale of 8 makes the zoom result predictable: 8 * 0.5 = 4.
    Camera camera = *volume->getCamera();
    camera.parallelScale = 8;
    volume->setCamera(camera);
    ASSERT_TRUE(zoom.mouseDownCallback(eventFor(volume.viewportId)));
    zoom.mouseDragCallback(eventFor(volume.viewportId, QPointF(0, 30))); // H = 300: factor 0.5
    EXPECT_DOUBLE_EQ(volume->getCamera()->parallelScale, 4);
    zoom.mouseUpCallback(eventFor(volume.viewportId));

    // The camera moves against the world delta, so the image follows the pointer: +5 along x takes
    // 5 from the x of both focal point and position.
    const Camera before = *volume->getCamera();
    ASSERT_TRUE(pan.mouseDownCallback(eventFor(volume.viewportId)));
    pan.mouseDragCallback(eventFor(volume.viewportId, QPointF(5, 0), Vec3{5, 0, 0}));
    const Camera after = *volume->getCamera();
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(after.focalPoint[i], before.focalPoint[i] - (i == 0 ? 5 : 0), 1e-9);
        EXPECT_NEAR(after.position[i], before.position[i] - (i == 0 ? 5 : 0), 1e-9);
    }
    EXPECT_DOUBLE_EQ(after.parallelScale, before.parallelScale);
    // A drag without a world delta moves nothing.
    pan.mouseDragCallback(eventFor(volume.viewportId, QPointF(5, 0), std::nullopt));
    EXPECT_NEAR(volume->getCamera()->focalPoint[0], after.focalPoint[0], 1e-12);
    pan.mouseUpCallback(eventFor(volume.viewportId));
    EXPECT_FALSE(State::instance().isInteractingWithTool());
}

TEST_F(ViewToolsTest, MissingViewportCameraOrWorldPointRefusesThePress)
{
    auto pan = makeTool<PanTool>();
    EXPECT_FALSE(pan.mouseDownCallback(eventFor(QStringLiteral("no-such-viewport"))));
    Registered<VolumeViewport> volume(QStringLiteral("view-tools-nopoint"), RenderViewportType::Volume);
    // This viewport has no volumes and the event no world point; a refused press must also leave
    // the interaction state unset, which the next line checks.
    EXPECT_FALSE(pan.mouseDownCallback(eventFor(volume.viewportId, {}, {}, std::nullopt)));
    EXPECT_FALSE(State::instance().isInteractingWithTool());
    // Drags on a missing viewport are ignored.
    auto zoom = makeTool<ZoomTool>();
    // There is nothing to compare here; the two drags pass by returning normally when no viewport
    // has that id.
    zoom.mouseDragCallback(eventFor(QStringLiteral("no-such-viewport"), QPointF(0, 10)));
    WindowLevelTool windowLevel = makeTool<WindowLevelTool>();
    windowLevel.mouseDragCallback(eventFor(QStringLiteral("no-such-viewport"), QPointF(0, 10)));
}

// Rows and columns count from 1, the prefix is case-sensitive, and exactly two numbers made of
// digits are allowed.
TEST_F(ViewToolsTest, MprViewportIdsParseToTheirCell)
{
    struct Case {
        const char* id;
        std::optional<std::pair<int, int>> cell;
    };
    // QString::toInt alone would accept "+1" and " 1", so these two rows require a stricter check
    // than a plain conversion. 99999999999 does not fit in an int and gives no cell instead of a
    // wrapped number.
    const Case cases[] = {
        {"mpr-1-1", std::make_pair(1, 1)},
        {"mpr-2-1", std::make_pair(2, 1)},
        {"mpr-1-2", std::make_pair(1, 2)},
        {"mpr-12-30", std::make_pair(12, 30)},
        {"MPR-1-1", std::nullopt},
        {"mpr-1", std::nullopt},
        {"mpr-1-1-1", std::nullopt},
        {"mpr-0-1", std::nullopt},
        {"mpr-1--1", std::nullopt},
        {"mpr--1-1", std::nullopt},
        {"mpr-a-1", std::nullopt},
        {"mpr-+1-1", std::nullopt},
        {"mpr- 1-1", std::nullopt},
        {"mpr-1-99999999999", std::nullopt},
        {"stack-1-1", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(StackScrollTool::parseMprViewportCell(QString::fromLatin1(c.id)), c.cell) << c.id;
}

TEST_F(ViewToolsTest, WheelStepsThroughAStackWithInvertAndLoop)
{
    Registered<StackViewport> stack(QStringLiteral("view-tools-scroll"), RenderViewportType::Stack);
    Geometry geometry;
    geometry.dims = {4, 4, 1};
    // Three images whose pixel values differ by n, so the valid indices are 0 to 2.
    QList<QString> ids;
    for (int n = 0; n < 3; ++n)
        ids.append(velmora::test::render::cacheStackImage(geometry, [n](int i, int) { return i + n; }));
    // Counts slice events from any viewport. The id used here is not an mpr cell, so the count
    // must still be 0 after all the wheel steps.
    int dispatched = 0;
    auto subscription =
        RenderingEngine::instance()->eventTarget().addEventListener<render::events::MprViewportActiveSliceChangedEvent>(
            [&](const auto&) { ++dispatched; });

    struct Case {
        bool invert;
        bool loop;
        int start;
        int delta;
        int expected;
    };
    // Invert reverses the step, and loop wraps where the index would otherwise stop at the end.
    // With both set, a delta of 1 from index 0 becomes a step of -1 and lands on 2. A delta of 0
    // leaves the index alone.
    const Case cases[] = {
        {false, false, 0, 1, 1}, {false, false, 1, 0, 1}, {true, false, 1, 1, 0},
        {false, false, 2, 1, 2}, {false, true, 2, 1, 0},  {true, true, 0, 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "invert " << c.invert << " loop " << c.loop << " start " << c.start);
        // Puts the stack back at the row's start index, so no row depends on where the one before
        // it ended.
        stack->setStack(ids, c.start);
        ToolConfiguration configuration;
        configuration.invert = c.invert;
        configuration.loop = c.loop;
        auto tool = makeTool<StackScrollTool>(configuration);
        ToolEvent event = eventFor(stack.viewportId);
        event.wheelDelta = c.delta;
        tool.mouseWheelCallback(event);
        EXPECT_EQ(stack->getCurrentImageIdIndex(), c.expected);
    }
    EXPECT_EQ(dispatched, 0);
}

TEST_F(ViewToolsTest, WheelInAnMprCellMovesOneSliceAndAnnouncesIt)
{
    struct Seen {
        QString viewportId;
        int row;
        int column;
        int slice;
    };
    std::vector<Seen> seen;
    auto subscription =
        RenderingEngine::instance()->eventTarget().addEventListener<render::events::MprViewportActiveSliceChangedEvent>(
            [&](const render::events::MprViewportActiveSliceChangedEvent& event) {
                seen.push_back({event.viewportId, event.row, event.column, event.sliceIndex});
            });
    const QString volumeId = cacheVolumeOf({8, 8, 8});
    auto tool = makeTool<StackScrollTool>();
    // All three viewports scroll, but only the first id parses to a cell: the second has a capital
    // letter and the third a column of 0. Those two must move without an announcement.
    for (const char* id : {"mpr-2-1", "Mpr-2-1", "mpr-2-0"}) {
        // The guard lives for one pass of the loop, so each viewport is gone before the next is
        // registered.
        Registered<VolumeViewport> volume(QString::fromLatin1(id), RenderViewportType::Volume);
        volume->setVolumes({render::cache::VolumeInput{volumeId}});
        const int before = volume->getSliceIndex();
        ToolEvent event = eventFor(volume.viewportId);
        // Steps towards a slice that exists: back when the index is above 0, otherwise forward. A
        // fixed direction could start at the last slice and not move at all.
        event.wheelDelta = before > 0 ? -1 : 1;
        tool.mouseWheelCallback(event);
        EXPECT_EQ(std::abs(volume->getSliceIndex() - before), 1) << id;
        if (QLatin1String(id) == QLatin1String("mpr-2-1")) {
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_EQ(seen[0].viewportId, QStringLiteral("mpr-2-1"));
            EXPECT_EQ(seen[0].row, 2);
            EXPECT_EQ(seen[0].column, 1);
            EXPECT_EQ(seen[0].slice, volume->getSliceIndex());
        }
    }
    // The listener does not filter by id, so a count that is still 1 shows that the other two
    // viewports sent nothing.
    EXPECT_EQ(seen.size(), 1u);
}
