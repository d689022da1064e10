// The brush on engine-registered stack and MPR viewports, driven with tool events whose world
// points come from the test's own geometry: strokes, clicks, the drag delay on an injected
// clock, refusals, locking, erasing, brush sizes and bad input.
#include "annotation_test_support.h"
#include "segmentation_test_support.h"

#include "render/cache/volume_input.h"
#include "render/core/volume_viewport.h"
#include "render/tools/segmentation/brush_tool.h"
#include "render/tools/state.h"
#include "render/tools/stateManagement/segmentation/config/segmentation_color.h"
#include "render/tools/tool_group.h"
#include "render/tools/tool_group_manager.h"
#include "render/tools/tool_registry.h"
#include "render/tools/utilities/segmentation/brush_size_for_tool_group.h"
#include "support/child_test.h"

#include <QProcess>

#include <cmath>
#include <limits>

namespace {

using namespace velmora::test::segmentation;
using velmora::test::annotation::runOneTurn;
using velmora::test::render::Geometry;
using render::tools::BrushTool;
using render::tools::ToolEvent;
using seg::SegmentationRepresentationType;
namespace sizes = render::tools::utilities::segmentation;
using Vec3 = std::array<double, 3>;

// Identity directions, so world = index * spacing.
const Geometry kVolume{{20, 16, 10}, {1.0, 1.0, 2.0}, {0.0, 0.0, 0.0}, {1, 0, 0, 0, 1, 0, 0, 0, 1}};

// The environment variable exists only in the process started by ChildWritesTheDiagnosticLines.
// Both trace tests ask here which side they are on, so exactly one of them does its work in each
// process.
bool insideTraceChild()
{
    return qEnvironmentVariableIsSet("VELMORA_BRUSH_TRACE_CHILD");
}

// Start, last and current points are all the same, so an event carries no drag distance and no
// previous position. A test that expects a delay measured from the press, or a band from an
// earlier point, therefore depends on what the tool itself remembered from earlier calls.
ToolEvent eventAt(const QString& viewportId, QPointF canvas, std::optional<Vec3> world)
{
    ToolEvent event;
    event.viewportId = viewportId;
    event.currentPoints.canvas = canvas;
    event.currentPoints.world = world;
    event.startPoints = event.currentPoints;
    event.lastPoints = event.currentPoints;
    return event;
}

// Fixture for one stroke at a time. A test adds a viewport with addMpr, makes it writable with
// paintable, then feeds press, drag and release events to a tool taken from its group. Results are
// read back from the label map through voxel, count and expectBand, and from the completed and
// rejected lists filled by the listeners.
class BrushToolTest : public SegmentationStateTest {
protected:
    void SetUp() override
    {
        // The base fixture comes first, and the brush instances must be in their groups before the
        // loop at the end can look them up and give them a clock.
        SegmentationStateTest::SetUp();
        runOneTurn();
        render::tools::addBrushToolInstancesToToolGroups();
        seg::config::ensureDefaultColorLUT();
        volumeId = velmora::test::render::cacheTestVolume(kVolume, [](int, int, int) { return 0.0; });
        auto& target = RenderingEngine::instance()->eventTarget();
        // Each completed edit becomes one string, segmentation:viewport:tool:segment, with -1 when
        // the event has no segment index. Comparing whole lists thus checks the order and number
        // of events as well as their content.
        subscriptions.push_back(target.addEventListener<seg::SegmentationEditCompletedEvent>(
            [this](const seg::SegmentationEditCompletedEvent& e) {
                completed << QStringLiteral("%1:%2:%3:%4")
                                 .arg(e.segmentationId, e.viewportId, e.toolName)
                                 .arg(e.segmentIndex.value_or(-1));
            }));
        subscriptions.push_back(target.addEventListener<seg::SegmentationToolActionRejectedEvent>(
            [this](const seg::SegmentationToolActionRejectedEvent& e) {
                rejected << QStringLiteral("%1:%2:%3").arg(e.viewportId, e.toolName).arg(e.reason);
            }));
        // Four tools in two groups make eight instances, and every one gets the clock. Time for
        // the drag delay then moves only when a test changes clockMs, so a slow machine cannot
        // start a stroke early.
        for (const char* name : {"Brush", "SphereBrush", "Eraser", "SphereEraser"}) {
            for (const char* group : {"default", "mpr"}) {
                auto* tool = dynamic_cast<BrushTool*>(
                    render::tools::ToolGroupManager::instance().getToolGroup(group)->getTool(name));
                ASSERT_NE(tool, nullptr) << name;
                tool->setClock([this] { return clockMs; });
            }
        }
    }

    void TearDown() override
    {
        // The listeners capture this fixture and append to its lists, so they go before the
        // viewports are taken down.
        subscriptions.clear();
        // A failed ASSERT can leave a test between press and release. Resetting the shared flag
        // keeps that stroke from looking active to the next test.
        render::tools::State::instance().setInteractingWithTool(false);
        for (const QString& id : created) {
            // The pointer is fetched while the id is still registered, since the lookup goes by
            // id. The viewport is deleted here, after its removal from the engine.
            Viewport* viewport = RenderingEngine::instance()->getViewport(id);
            RenderingEngine::instance()->removeViewport(id);
            delete viewport;
        }
        runOneTurn();
        // Brush sizes are kept per group outside the fixture, so both groups go back to 25, the
        // value the instance test expects to find.
        sizes::setBrushSizeForToolGroup("default", 25);
        sizes::setBrushSizeForToolGroup("mpr", 25);
        SegmentationStateTest::TearDown();
    }

    BrushTool* tool(const char* name, const char* group = "mpr")
    {
        // A name that belongs to another kind of tool gives nullptr through the cast, but the
        // group itself must exist because its pointer is used unchecked.
        return dynamic_cast<BrushTool*>(render::tools::ToolGroupManager::instance().getToolGroup(group)->getTool(name));
    }

    // Registers a volume viewport and notes its id for TearDown. With withVolume false it stays
    // without image data, which the rejection test needs.
    VolumeViewport* addMpr(const QString& id, bool withVolume = true)
    {
        RenderingEngine::instance()->addViewport(id, RenderViewportType::Volume);
        created << id;
        VolumeViewport* viewport = RenderingEngine::instance()->getVolumeViewport(id);
        viewport->resize(200, 160);
        if (withVolume)
            viewport->setVolumes({render::cache::VolumeInput{volumeId}});
        return viewport;
    }

    // Segmentation S with a volume label map over the volume, active and visible on the viewport.
    void paintable(const QString& viewportId)
    {
        // The order matters: the segmentation has to exist before a segment can be made active, a
        // label map attached or a representation shown. An ASSERT in this helper returns only from
        // the helper, so the calling test runs on after a failure here.
        add(makeSegmentation("S", {1, 2}, 1));
        ASSERT_TRUE(manager().setActiveSegmentIndex("S", 1, true));
        ASSERT_TRUE(manager().ensureVolumeLabelmap("S", "labelmap:S", volumeId, kVolume.dims));
        ASSERT_TRUE(
            manager().addSegmentationRepresentation(viewportId, "S", SegmentationRepresentationType::Labelmap, 0, true));
    }

    // Column runs fastest, then row, then slice: (10, 7, 4) is 10 + 20 * (7 + 16 * 4) = 1430. The
    // buffer is looked up on every call, so a label map replaced during a stroke is read from its
    // new data. Segmentation S must have a volume label map, as the pointer is not checked.
    int voxel(int i, int j, int k) const
    {
        const QList<int>* voxels = seg::SegmentationStateManager::instance().volumeLabelmapScalarData("S");
        return (*voxels)[i + kVolume.dims[0] * (j + kVolume.dims[1] * k)];
    }

    // Counts over the whole volume, not one slice, and gives 0 when S has no volume label map.
    int count(int value) const
    {
        const QList<int>* voxels = seg::SegmentationStateManager::instance().volumeLabelmapScalarData("S");
        return voxels ? int(voxels->count(value)) : 0;
    }

    // The voxels labelled `value` equal the set of voxels of slice k within r mm of the segment
    // from `from` to `to` (world points on that slice).
    void expectBand(int value, int k, Vec3 from, Vec3 to, double r)
    {
        // The expected set is worked out by brute force from the geometry alone, without using any
        // of the brush's own code.
        int expected = 0;
        for (int j = 0; j < kVolume.dims[1]; ++j)
            for (int i = 0; i < kVolume.dims[0]; ++i) {
                // The 2.0 is the slice spacing. The z value plays no part in the distance below,
                // as both ends of the segment lie on slice k.
                const Vec3 p{double(i), double(j), 2.0 * k};
                const Vec3 d{to[0] - from[0], to[1] - from[1], 0.0};
                const double len = d[0] * d[0] + d[1] * d[1];
                // t is the position of the nearest point along the segment, and len is its squared
                // length. For a click both ends coincide, so t stays 0 instead of dividing by zero
                // and the band becomes a disc. From (5, 8) to (8, 8), the voxel (10, 8) gives 15 /
                // 9, is clamped to 1 and ends up 2 mm from the end point.
                double t = len > 0 ? ((p[0] - from[0]) * d[0] + (p[1] - from[1]) * d[1]) / len : 0.0;
                t = std::clamp(t, 0.0, 1.0);
                const double dx = p[0] - from[0] - t * d[0], dy = p[1] - from[1] - t * d[1];
                // Voxels exactly on the radius count as inside, so a radius of 2 reaches the voxel
                // 2 mm away.
                const bool inside = dx * dx + dy * dy <= r * r;
                expected += inside;
                EXPECT_EQ(voxel(i, j, k) == value, inside) << i << ", " << j << ", " << k;
            }
        // The loop looks only at slice k. The total over the volume also catches voxels written
        // into a neighbouring slice.
        EXPECT_EQ(count(value), expected);
    }

    QString volumeId;
    // Ids of the viewports TearDown has to remove and delete. A test that adds a stack viewport by
    // hand must append its id itself.
    QStringList created;
    QStringList completed;
    QStringList rejected;
    // Fake time in milliseconds, read by the tools through the clock set in SetUp. Tests only move
    // it forward.
    std::int64_t clockMs = 1000;
    std::vector<Events::Subscription> subscriptions;
};

// Walks the table through its edges: a group without an entry and a null group id both read 25, 0
// and -5 are raised to 1, and a size set for a null id is dropped. Clearing a group twice is
// harmless and leaves the other group's entry alone.
TEST(BrushSizes, PerGroupTableWithDefaultAndMinimum)
{
    sizes::clearBrushSizeForToolGroup("g1");
    EXPECT_EQ(sizes::getBrushSizeForToolGroup("g1"), 25);
    EXPECT_EQ(sizes::getBrushSizeForToolGroup(QString()), 25);
    sizes::setBrushSizeForToolGroup("g1", 0);
    EXPECT_EQ(sizes::getBrushSizeForToolGroup("g1"), 1);
    sizes::setBrushSizeForToolGroup("g1", -5);
    EXPECT_EQ(sizes::getBrushSizeForToolGroup("g1"), 1);
    sizes::setBrushSizeForToolGroup("g1", 40);
    sizes::setBrushSizeForToolGroup("g2", 10);
    EXPECT_EQ(sizes::getBrushSizeForToolGroup("g1"), 40);
    EXPECT_EQ(sizes::getBrushSizeForToolGroup("g2"), 10);
    sizes::setBrushSizeForToolGroup(QString(), 7);
    EXPECT_EQ(sizes::getBrushSizeForToolGroup(QString()), 25);
    sizes::clearBrushSizeForToolGroup("g1");
    sizes::clearBrushSizeForToolGroup("g1");
    EXPECT_EQ(sizes::getBrushSizeForToolGroup("g1"), 25);
    EXPECT_EQ(sizes::getBrushSizeForToolGroup("g2"), 10);
    sizes::clearBrushSizeForToolGroup("g2");
}

// Checks that each instance knows its own group, because brushRadius looks up the size under that
// group: setting 10 for one group must leave the other at 25.
TEST_F(BrushToolTest, FourInstancesPerGroupWithTheirStrategiesAndTheGroupsSize)
{
    ASSERT_TRUE(render::tools::ToolRegistry::instance().hasTool("Brush"));
    const QList<std::pair<const char*, int>> instances{{"Brush", 0}, {"SphereBrush", 2}, {"Eraser", 1},
                                                        {"SphereEraser", 3}};
    for (const char* group : {"default", "mpr"})
        for (const auto& [name, strategy] : instances) {
            BrushTool* brush = tool(name, group);
            ASSERT_NE(brush, nullptr);
            EXPECT_EQ(brush->configuration().brushStrategy, strategy);
            EXPECT_EQ(brush->toolGroupId(), QString::fromLatin1(group));
            EXPECT_EQ(brush->brushRadius(), 25.0);
        }
    sizes::setBrushSizeForToolGroup("default", 10);
    EXPECT_EQ(tool("Brush", "default")->brushRadius(), 10.0);
    EXPECT_EQ(tool("Brush", "mpr")->brushRadius(), 25.0);
    // A size in the tool's own configuration wins over the group's: 8 is used although the group
    // says 10. It is put back to 0 afterwards so the override does not stay with the instance.
    tool("Eraser", "default")->mutableConfiguration().brushSize = 8;
    EXPECT_EQ(tool("Eraser", "default")->brushRadius(), 8.0);
    tool("Eraser", "default")->mutableConfiguration().brushSize = 0;
}

TEST_F(BrushToolTest, ClickPaintsOneDiscAtTheReleaseAndCompletesOnce)
{
    addMpr("mpr-b-1");
    paintable("mpr-b-1");
    sizes::setBrushSizeForToolGroup("mpr", 3);
    BrushTool* brush = tool("Brush");
    const Vec3 at{9.6, 7.2, 8.3}; // voxel index (9.6, 7.2, 4.15): slice 4
    // The press only opens the stroke and raises the interaction flag. With no drag in between, it
    // is the release that paints.
    ASSERT_TRUE(brush->preMouseDownCallback(eventAt("mpr-b-1", {50, 50}, at)));
    EXPECT_TRUE(render::tools::State::instance().isInteractingWithTool());
    EXPECT_EQ(count(1), 0) << "nothing at the press";
    brush->mouseUpCallback(eventAt("mpr-b-1", {50, 50}, at));
    EXPECT_FALSE(render::tools::State::instance().isInteractingWithTool());
    // Rounding the centre makes a visible difference. Voxel (13, 7) is exactly 3 mm from (10, 7)
    // and is painted, but it would be about 3.4 mm from the raw point (9.6, 7.2) and left out.
    expectBand(1, 4, {10, 7, 8}, {10, 7, 8}, 3.0); // centred on the rounded voxel
    EXPECT_EQ(completed, QStringList{"S:mpr-b-1:Brush:1"});

    // The same click again changes nothing and completes nothing.
    completed.clear();
    // Every voxel of the disc already holds 1, so the second stroke is accepted but changes no
    // value, and completion is reported only for a real change.
    brush->preMouseDownCallback(eventAt("mpr-b-1", {50, 50}, at));
    brush->mouseUpCallback(eventAt("mpr-b-1", {50, 50}, at));
    EXPECT_TRUE(completed.isEmpty());
    EXPECT_TRUE(rejected.isEmpty());
}

// Within 4 px of the press and 500 ms nothing is painted; then the band from the press is.
TEST_F(BrushToolTest, DragDelayWaitsForFourPixelsOrHalfASecond)
{
    addMpr("mpr-b-1");
    paintable("mpr-b-1");
    sizes::setBrushSizeForToolGroup("mpr", 2);
    BrushTool* brush = tool("Brush");
    const Vec3 press{5, 8, 4};
    ASSERT_TRUE(brush->preMouseDownCallback(eventAt("mpr-b-1", {100, 100}, press)));
    // Both limits are still unmet here: 400 ms of 500 and 3 px of 4.
    clockMs += 400;
    brush->mouseDragCallback(eventAt("mpr-b-1", {103, 100}, Vec3{8, 8, 4}));
    EXPECT_EQ(count(1), 0) << "3 px within 400 ms paints nothing";
    // Now exactly 500 ms have passed while the pointer is still 3 px away, so time alone starts
    // the painting and the limit itself counts as reached.
    clockMs += 100;
    brush->mouseDragCallback(eventAt("mpr-b-1", {103, 100}, Vec3{8, 8, 4}));
    // World z 4 with a spacing of 2 is slice 2. The band begins at the press although the drag
    // before this one painted nothing, so no gap is left at the start of the stroke.
    expectBand(1, 2, press, {8, 8, 4}, 2.0);
    // After the first drag paint every drag paints, however small.
    brush->mouseDragCallback(eventAt("mpr-b-1", {104, 100}, Vec3{9, 8, 4}));
    // The new piece runs from x 8 to 9 on the same row, so together with the first it equals one
    // band from 5 to 9.
    expectBand(1, 2, press, {9, 8, 4}, 2.0);
    brush->mouseUpCallback(eventAt("mpr-b-1", {104, 100}, Vec3{9, 8, 4}));
    // One event for the whole stroke, although two drags painted.
    EXPECT_EQ(completed.size(), 1);

    // Second stroke: 4 px away paints at once, the band from the press.
    completed.clear();
    // The new press has to start the delay afresh. This stroke lies on row 12, clear of the first
    // one, which reached no further than row 10.
    ASSERT_TRUE(brush->preMouseDownCallback(eventAt("mpr-b-1", {100, 130}, Vec3{5, 12, 4})));
    // Only 10 ms pass, so it must be the distance of 4 px that starts the painting.
    clockMs += 10;
    brush->mouseDragCallback(eventAt("mpr-b-1", {104, 130}, Vec3{9, 12, 4}));
    EXPECT_EQ(voxel(7, 12, 2), 1);
    // This voxel is 2 mm from the press but about 4.5 mm from the drag point, so it is set only if
    // the band really starts at the press.
    EXPECT_EQ(voxel(5, 14, 2), 1);
    brush->mouseUpCallback(eventAt("mpr-b-1", {104, 130}, Vec3{9, 12, 4}));
    EXPECT_EQ(completed.size(), 1);
}

// Four presses are refused in turn: no segmentation at all, a hidden representation, an unknown
// viewport and a viewport without image data. Each must return false, report itself once with its
// own viewport and tool name, and leave no interaction running.
TEST_F(BrushToolTest, PressWithoutAVisibleActiveSegmentationIsRejected)
{
    addMpr("mpr-b-1");
    addMpr("mpr-b-2", false); // no image data
    BrushTool* brush = tool("Brush");
    EXPECT_FALSE(brush->preMouseDownCallback(eventAt("mpr-b-1", {10, 10}, Vec3{1, 1, 1})));
    EXPECT_EQ(rejected, QStringList{"mpr-b-1:Brush:0"});
    EXPECT_FALSE(render::tools::State::instance().isInteractingWithTool());

    paintable("mpr-b-1");
    ASSERT_TRUE(manager().setSegmentationRepresentationVisibility("mpr-b-1", "S", false, std::nullopt, true));
    rejected.clear();
    EXPECT_FALSE(brush->preMouseDownCallback(eventAt("mpr-b-1", {10, 10}, Vec3{1, 1, 1})));
    EXPECT_FALSE(tool("Eraser")->preMouseDownCallback(eventAt("nowhere", {10, 10}, Vec3{1, 1, 1})));
    // The second viewport now has a visible representation of S, so the missing image data is the
    // only thing left that can refuse the press.
    ASSERT_TRUE(
        manager().addSegmentationRepresentation("mpr-b-2", "S", SegmentationRepresentationType::Labelmap, 0, true));
    EXPECT_FALSE(brush->preMouseDownCallback(eventAt("mpr-b-2", {10, 10}, Vec3{1, 1, 1})));
    EXPECT_EQ(rejected, (QStringList{"mpr-b-1:Brush:0", "nowhere:Eraser:0", "mpr-b-2:Brush:0"}));
    EXPECT_EQ(count(1), 0);
}

TEST_F(BrushToolTest, LockedSegmentReceivesNothingAndEraserClearsEverySegment)
{
    addMpr("mpr-b-1");
    paintable("mpr-b-1");
    sizes::setBrushSizeForToolGroup("mpr", 2);
    // The label map is filled directly through the manager's buffer, which avoids depending on the
    // brush for the starting state.
    QList<int>& voxels = *manager().mutableVolumeLabelmapScalarData("S");
    for (int j = 0; j < 16; ++j)
        for (int i = 0; i < 20; ++i)
            voxels[i + 20 * (j + 16 * 3)] = i < 10 ? 1 : 2; // slice 3: segment 1 left, 2 right

    ASSERT_TRUE(manager().setSegmentLocked("S", 1, true, true));
    BrushTool* brush = tool("Brush");
    // A lock does not refuse the press; it stops the writing. The drag of 20 px is well past the
    // delay, so painting is really attempted.
    ASSERT_TRUE(brush->preMouseDownCallback(eventAt("mpr-b-1", {10, 10}, Vec3{5, 5, 2})));
    brush->mouseDragCallback(eventAt("mpr-b-1", {30, 10}, Vec3{15, 5, 2}));
    brush->mouseUpCallback(eventAt("mpr-b-1", {30, 10}, Vec3{15, 5, 2}));
    // Segment 1 holds 10 columns by 16 rows, which is 160. The stroke crosses into the half
    // labelled 2, so without the lock some of those voxels would turn to 1 and raise the count.
    EXPECT_EQ(count(1), 160) << "locked: nothing painted";
    EXPECT_TRUE(completed.isEmpty());
    ASSERT_TRUE(manager().setSegmentLocked("S", 1, false, true));

    BrushTool* eraser = tool("Eraser");
    // World z 6 is slice 3. On row 8 a radius of 2 covers columns 8 to 12, across the border
    // between the two segments at column 10.
    ASSERT_TRUE(eraser->preMouseDownCallback(eventAt("mpr-b-1", {10, 10}, Vec3{10, 8, 6})));
    eraser->mouseUpCallback(eventAt("mpr-b-1", {10, 10}, Vec3{10, 8, 6}));
    for (const auto& [i, value] : {std::pair{9, 1}, std::pair{10, 2}})
        EXPECT_EQ(voxel(i, 8, 3), 0) << "segment " << value << " erased";
    // Columns 5 and 14 are 5 mm and 4 mm from the centre, so both keep their labels.
    EXPECT_EQ(voxel(5, 8, 3), 1);
    EXPECT_EQ(voxel(14, 8, 3), 2);
    // The event names segment 1, the active one, although voxels of segment 2 were cleared too.
    EXPECT_EQ(completed, QStringList{"S:mpr-b-1:Eraser:1"});
}

TEST_F(BrushToolTest, SphereBrushPaintsABallOnMprAndNothingOnStackOnlyLabelmaps)
{
    addMpr("mpr-b-1");
    paintable("mpr-b-1");
    sizes::setBrushSizeForToolGroup("mpr", 3);
    BrushTool* sphere = tool("SphereBrush");
    // World z 10 is slice 5. Slices are 2 mm apart, so a radius of 3 reaches just one slice to
    // either side.
    ASSERT_TRUE(sphere->preMouseDownCallback(eventAt("mpr-b-1", {10, 10}, Vec3{10, 8, 10})));
    sphere->mouseUpCallback(eventAt("mpr-b-1", {10, 10}, Vec3{10, 8, 10}));
    EXPECT_EQ(voxel(10, 8, 5), 1);
    EXPECT_EQ(voxel(10, 8, 4), 1); // 2 mm below
    EXPECT_EQ(voxel(10, 8, 3), 0); // 4 mm below
    EXPECT_EQ(voxel(13, 8, 5), 1);
    EXPECT_EQ(voxel(12, 10, 5), 1); // sqrt(8) mm away
    EXPECT_EQ(voxel(13, 10, 5), 0); // sqrt(13) mm away
    // Drops the event of the MPR click, so that the stack checks see only their own.
    completed.clear();

    // A stack image with only a stack label map: the ball has nothing to write into.
    RenderingEngine::instance()->addViewport("stack-b-1", RenderViewportType::Stack);
    created << "stack-b-1";
    StackViewport* stack = RenderingEngine::instance()->getStackViewport("stack-b-1");
    const Geometry plane{{6, 5, 1}, {1, 1, 1}, {0, 0, 0}, {1, 0, 0, 0, 1, 0, 0, 0, 1}};
    const QString image = velmora::test::render::cacheStackImage(plane, [](int, int) { return 0.0; });
    stack->setStack({image}, 0);
    add(makeSegmentation("T", {1}, 1));
    ASSERT_TRUE(manager().setActiveSegmentIndex("T", 1, true));
    // Rows come before columns here, the reverse of the Geometry above: the image is 6 columns
    // wide and 5 rows high.
    ASSERT_TRUE(manager().ensureStackLabelmapImage("T", "labelmap:T:" + image, 5, 6));
    // Ties the image to its label map id, so that the map can be found from the image the viewport
    // shows.
    manager().setLabelmapImageIdReference("T", image, "labelmap:T:" + image);
    ASSERT_TRUE(manager().addSegmentationRepresentation("stack-b-1", "T", SegmentationRepresentationType::Labelmap, 0,
                                                        true));
    BrushTool* stackSphere = tool("SphereBrush", "default");
    sizes::setBrushSizeForToolGroup("default", 1);
    // The press is accepted because the segmentation is active and visible. Only the write finds
    // no volume, and so nothing is completed either.
    ASSERT_TRUE(stackSphere->preMouseDownCallback(eventAt("stack-b-1", {5, 5}, Vec3{2, 2, 0})));
    stackSphere->mouseUpCallback(eventAt("stack-b-1", {5, 5}, Vec3{2, 2, 0}));
    EXPECT_EQ(manager().stackLabelmapScalarData("T", "labelmap:T:" + image)->count(1), 0);
    EXPECT_TRUE(completed.isEmpty());

    // The disc brush paints the stack image's own label map: (2, 2) and its four neighbours.
    BrushTool* stackBrush = tool("Brush", "default");
    // The point rounds to (2, 2). With a radius of 1 the four direct neighbours are exactly on the
    // edge and included, while the diagonals at sqrt(2) are not, which gives 5 voxels.
    ASSERT_TRUE(stackBrush->preMouseDownCallback(eventAt("stack-b-1", {5, 5}, Vec3{2.2, 1.9, 0})));
    stackBrush->mouseUpCallback(eventAt("stack-b-1", {5, 5}, Vec3{2.2, 1.9, 0}));
    const QList<int>& labels = *manager().stackLabelmapScalarData("T", "labelmap:T:" + image);
    EXPECT_EQ(labels.count(1), 5);
    // Index is column + 6 * row, as this image has 6 columns.
    for (int index : {2 + 6 * 2, 1 + 6 * 2, 3 + 6 * 2, 2 + 6 * 1, 2 + 6 * 3})
        EXPECT_EQ(labels[index], 1) << index;
    EXPECT_EQ(completed, QStringList{"T:stack-b-1:Brush:1"});
}

// Pointers off the image, non-finite world points and a label map replaced or removed during
// the stroke write nothing and never crash; a replaced map is written through its new buffer.
TEST_F(BrushToolTest, BadInputAndLabelmapsReplacedOrRemovedMidStroke)
{
    addMpr("mpr-b-1");
    paintable("mpr-b-1");
    sizes::setBrushSizeForToolGroup("mpr", 2);
    BrushTool* brush = tool("Brush");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // NaN and infinity cannot be rounded to an index, -500 is a valid number far outside the grid,
    // and 1e300 is finite but too large for an int. The press is accepted each time, since it
    // depends on the segmentation and not on the point, and the drag is far enough to get past the
    // delay.
    for (const Vec3& world : {Vec3{nan, 1, 1}, Vec3{1, inf, 1}, Vec3{-500, -500, 2}, Vec3{1e300, 1e300, 1e300}}) {
        ASSERT_TRUE(brush->preMouseDownCallback(eventAt("mpr-b-1", {10, 10}, world)));
        brush->mouseDragCallback(eventAt("mpr-b-1", {30, 30}, world));
        brush->mouseUpCallback(eventAt("mpr-b-1", {30, 30}, world));
    }
    // A press without a world position, released without one.
    ASSERT_TRUE(brush->preMouseDownCallback(eventAt("mpr-b-1", {10, 10}, std::nullopt)));
    brush->mouseDragCallback(eventAt("mpr-b-1", {30, 30}, std::nullopt));
    brush->mouseUpCallback(eventAt("mpr-b-1", {30, 30}, std::nullopt));
    // All 3200 voxels must still be 0, so the check also covers a bad point wrongly mapped to some
    // valid index.
    EXPECT_EQ(count(0), 20 * 16 * 10);
    EXPECT_TRUE(completed.isEmpty());

    // Replaced mid-stroke by a new label map of the same size: the old buffer is gone, the
    // next apply writes into the new one.
    ASSERT_TRUE(brush->preMouseDownCallback(eventAt("mpr-b-1", {10, 10}, Vec3{4, 4, 4})));
    // Paints from x 4 to 8 and leaves (8, 4) as the last painted point, where the next piece of
    // the stroke begins.
    brush->mouseDragCallback(eventAt("mpr-b-1", {20, 10}, Vec3{8, 4, 4}));
    seg::Segmentation replaced = *manager().getSegmentation("S");
    replaced.labelmap->volume->scalarData = QList<int>(20 * 16 * 10, 0);
    ASSERT_TRUE(manager().updateSegmentation(replaced, true));
    // Lets go of the test's own copy. QList shares its data between copies, and a second holder
    // could make the next write detach to another buffer.
    replaced = seg::Segmentation{};
    brush->mouseDragCallback(eventAt("mpr-b-1", {30, 10}, Vec3{12, 4, 4}));
    EXPECT_EQ(voxel(12, 4, 2), 1);
    // The new map started empty, and (6, 4) is 2 mm from the last point (8, 4) but 6 mm from the
    // drag point. It is set only if the stroke carried on from where it was before the
    // replacement.
    EXPECT_EQ(voxel(6, 4, 2), 1) << "the band from the last painted point";

    // Replaced by a smaller map, then removed: nothing is written, nothing crashes.
    seg::Segmentation smaller = *manager().getSegmentation("S");
    smaller.labelmap->volume->dimensions = {4, 4, 4};
    smaller.labelmap->volume->scalarData = QList<int>(64, 0);
    ASSERT_TRUE(manager().updateSegmentation(smaller, true));
    // The point lies inside the 4 x 4 x 4 map, so the count of 0 shows that the write was refused
    // and not merely off the grid.
    brush->mouseDragCallback(eventAt("mpr-b-1", {40, 10}, Vec3{1, 1, 0}));
    EXPECT_EQ(manager().volumeLabelmapScalarData("S")->count(1), 0);
    ASSERT_TRUE(manager().removeSegmentation("S", true));
    // Both the drag and the release run with S gone, so each has to cope with a segmentation that
    // can no longer be found.
    brush->mouseDragCallback(eventAt("mpr-b-1", {50, 10}, Vec3{2, 2, 0}));
    brush->mouseUpCallback(eventAt("mpr-b-1", {50, 10}, Vec3{2, 2, 0}));
    EXPECT_EQ(completed.size(), 1) << "the stroke did change voxels before the removal";
}

// A label map is written only through a viewport showing the volume it is bound to: a same-size
// volume of another series, in an MPR cell or as a stack image, gets nothing, before or during a
// stroke.
TEST_F(BrushToolTest, OnlyTheLabelmapsOwnVolumeReceivesStrokes)
{
    // Same size, spacing and position as the first volume, so only the id can tell the two apart.
    const QString otherVolume = velmora::test::render::cacheTestVolume(kVolume, [](int, int, int) { return 0.0; });
    ASSERT_NE(otherVolume, volumeId);
    VolumeViewport* mpr = addMpr("mpr-b-1");
    paintable("mpr-b-1");
    sizes::setBrushSizeForToolGroup("mpr", 3);
    BrushTool* brush = tool("Brush");
    const Vec3 at{9.6, 7.2, 8.3};

    mpr->setVolumes({render::cache::VolumeInput{otherVolume}});
    ASSERT_EQ(mpr->volumeId(), otherVolume);
    // S is still active and visible on this viewport. The press fails because the volume shown is
    // not the one the label map is bound to.
    EXPECT_FALSE(brush->preMouseDownCallback(eventAt("mpr-b-1", {50, 50}, at)));
    EXPECT_EQ(rejected, QStringList{"mpr-b-1:Brush:0"});
    EXPECT_EQ(count(1), 0);

    // The cell changes series during a stroke: the next apply writes nothing.
    mpr->setVolumes({render::cache::VolumeInput{volumeId}});
    ASSERT_TRUE(brush->preMouseDownCallback(eventAt("mpr-b-1", {50, 50}, at)));
    brush->mouseDragCallback(eventAt("mpr-b-1", {60, 50}, Vec3{12, 7, 8.3}));
    // The count before the switch is the baseline: the drag towards x 16 and the release would
    // both raise it if the binding were checked only at the press.
    const int painted = count(1);
    ASSERT_GT(painted, 0);
    mpr->setVolumes({render::cache::VolumeInput{otherVolume}});
    brush->mouseDragCallback(eventAt("mpr-b-1", {70, 50}, Vec3{16, 7, 8.3}));
    brush->mouseUpCallback(eventAt("mpr-b-1", {70, 50}, Vec3{16, 7, 8.3}));
    EXPECT_EQ(count(1), painted);

    // A stack cell showing an image that is not one of the volume's slices.
    RenderingEngine::instance()->addViewport("stack-b-1", RenderViewportType::Stack);
    created << "stack-b-1";
    StackViewport* stack = RenderingEngine::instance()->getStackViewport("stack-b-1");
    // The plane has the same 20 x 16 pixels as a slice of the volume, so matching sizes are not
    // enough to let it through.
    const Geometry plane{{20, 16, 1}, {1, 1, 1}, {0, 0, 0}, {1, 0, 0, 0, 1, 0, 0, 0, 1}};
    stack->setStack({velmora::test::render::cacheStackImage(plane, [](int, int) { return 0.0; })}, 0);
    ASSERT_TRUE(manager().addSegmentationRepresentation("stack-b-1", "S", SegmentationRepresentationType::Labelmap, 0,
                                                        true));
    rejected.clear();
    EXPECT_FALSE(tool("Brush", "default")->preMouseDownCallback(eventAt("stack-b-1", {5, 5}, Vec3{2, 2, 0})));
    EXPECT_EQ(rejected, QStringList{"stack-b-1:Brush:0"});
    EXPECT_EQ(count(1), painted);
}

// The trace lines, switched on by DICOM_BRUSH_TRACE, which is read once per process: run in
// a child process with the switch set.
TEST(BrushTrace, ChildWritesTheDiagnosticLines)
{
    // Keeps the child from starting a further child of its own.
    if (insideTraceChild())
        GTEST_SKIP() << "this is the child";
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The switch has to be in the environment before the child starts, because this process may
    // already have read it as unset.
    environment.insert(QStringLiteral("DICOM_BRUSH_TRACE"), QStringLiteral("1"));
    environment.insert(QStringLiteral("VELMORA_BRUSH_TRACE_CHILD"), QStringLiteral("1"));
    // Shard settings inherited from the parent run could assign the single requested test to
    // another shard, leaving the child with nothing to run.
    environment.remove(QStringLiteral("VELMORA_TEST_SHARD_COUNT"));
    environment.remove(QStringLiteral("VELMORA_TEST_SHARD_INDEX"));
    child.setProcessEnvironment(environment);
    // Diagnostics and test results may go to different streams. Merging them lets one string be
    // searched for both.
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                velmora::test::childTestArguments(QStringLiteral("BrushToolTest.DISABLED_TraceChild")));
    ASSERT_TRUE(child.waitForFinished(300000));
    const QString output = QString::fromUtf8(child.readAll());
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    // The exit code is also 0 when the test was skipped or none matched, so the summary line is
    // needed to show that one test really passed.
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test.")) << output.toStdString();
    // The lines follow the three steps of the child: two for the refused press, three for the
    // painting click and one for the locked click. elapsedMs can be matched as 0 because the
    // child's tools read the fixture's clock, which nothing moves there.
    const QStringList expected{
        QStringLiteral("BRUSH_DIAG 创建 Labelmap 编辑上下文失败 viewportId= \"mpr-t-1\" segmentationId= \"\" "
                       "reason= \"没有可见 active segmentation\""),
        QStringLiteral("BRUSH_DIAG \"preMouseDown 创建编辑上下文失败\" viewportId= \"mpr-t-1\" toolName= \"Brush\" "
                       "segmentationId= \"\" segmentIndex= 0 modifiedSlices= 0 elapsedMs= 0 success= false "
                       "reason= \"createEditData 返回空\""),
        QStringLiteral("BRUSH_DIAG \"preMouseDown 创建编辑上下文成功\" viewportId= \"mpr-t-1\" toolName= \"Brush\" "
                       "segmentationId= \"S\" segmentIndex= 1 modifiedSlices= 0 elapsedMs= 0 success= true "
                       "reason= \"\""),
        QStringLiteral("BRUSH_DIAG \"Circle 写入成功\" viewportId= \"mpr-t-1\" toolName= \"Brush\" "
                       "segmentationId= \"S\" segmentIndex= 1 modifiedSlices= 1 elapsedMs= 0 success= true "
                       "reason= \"\""),
        QStringLiteral("BRUSH_DIAG \"applyActiveStrategy 完成\" viewportId= \"mpr-t-1\" toolName= \"Brush\" "
                       "segmentationId= \"S\" segmentIndex= 1 modifiedSlices= 0 elapsedMs= 0 success= true "
                       "reason= \"\""),
        QStringLiteral("BRUSH_DIAG \"applyActiveStrategy 跳过\" viewportId= \"mpr-t-1\" toolName= \"Brush\" "
                       "segmentationId= \"S\" segmentIndex= 1 modifiedSlices= 0 elapsedMs= 0 success= false "
                       "reason= \"segment 已锁定\""),
    };
    for (const QString& line : expected)
        EXPECT_TRUE(output.contains(line)) << line.toStdString() << "\n--- output:\n" << output.toStdString();
}

// The DISABLED_ prefix keeps this test out of ordinary runs, and the guard inside covers runs that
// include disabled tests. The viewport id, tool and order of steps must fit the lines expected by
// the parent.
TEST_F(BrushToolTest, DISABLED_TraceChild)
{
    if (!insideTraceChild())
        GTEST_SKIP() << "runs in a child process with DICOM_BRUSH_TRACE set";
    addMpr("mpr-t-1");
    BrushTool* brush = tool("Brush");
    EXPECT_FALSE(brush->preMouseDownCallback(eventAt("mpr-t-1", {10, 10}, Vec3{4, 4, 4})));
    // Called only after the first press, which has to fail for want of a segmentation.
    paintable("mpr-t-1");
    ASSERT_TRUE(brush->preMouseDownCallback(eventAt("mpr-t-1", {10, 10}, Vec3{4, 4, 4})));
    brush->mouseUpCallback(eventAt("mpr-t-1", {10, 10}, Vec3{4, 4, 4}));
    ASSERT_TRUE(manager().setSegmentLocked("S", 1, true, true));
    // The press succeeds despite the lock, so the skip is reported when the strategy is applied at
    // the release.
    ASSERT_TRUE(brush->preMouseDownCallback(eventAt("mpr-t-1", {10, 10}, Vec3{8, 4, 4})));
    brush->mouseUpCallback(eventAt("mpr-t-1", {10, 10}, Vec3{8, 4, 4}));
}

} // namespace
