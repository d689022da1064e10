/*
 * Tests deferred annotation drawing: a render request only flags viewport ids, and the tools draw
 * when the event loop takes its next turn. Each fixture test builds a tool group on the shared
 * managers, posts requests, calls runOneTurn, then compares the recorded draw calls with what the
 * viewport overlays hold. The recording tools write into one vector owned by the fixture, so order
 * across tools can be checked. The manager, registry and engine are process-wide, so pending
 * events are drained before the group is created and again before it is destroyed. A last test,
 * outside the fixture, covers tool groups by themselves.
 */
#include "annotation_test_support.h"

#include "render/core/annotation_overlay.h"
#include "render/tools/base_tool.h"
#include "render/tools/drawing/draw_line.h"
#include "render/tools/drawing/draw_text_box.h"
#include "render/tools/stateManagement/annotation_rendering_engine.h"
#include "render/tools/tool_group.h"
#include "render/tools/tool_group_manager.h"
#include "render/tools/tool_registry.h"
#include "render/tools/utilities/drawing/text_box.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

using render::tools::AnnotationDisplayTool;
using render::tools::BaseTool;
using render::tools::ToolGroup;
using render::tools::ToolGroupManager;
using render::tools::ToolProps;
using render::tools::ToolRegistry;
using render::tools::stateManagement::AnnotationRenderingEngine;
using velmora::test::annotation::EngineViewport;
using velmora::test::annotation::runOneTurn;

namespace {

// Draws one line per pass, named after the tool, and records which viewports it drew.
class RecordingTool : public AnnotationDisplayTool {
public:
    // The vector belongs to the caller and must outlive the tool. Several tools may share it,
    // which yields one sequence across them.
    RecordingTool(const QString& name, std::vector<std::string>* calls)
        : AnnotationDisplayTool(ToolProps{name, QStringLiteral("sched"), {}})
        , calls(calls)
    {
    }

    bool renderAnnotation(const QString& viewportId) override
    {
        // Entries read tool@viewport, for example "First@sched-a".
        calls->push_back(name().toStdString() + "@" + viewportId.toStdString());
        // The registry was emptied when the pass began: only boxes of this pass are seen.
        registeredAtStart.push_back(int(render::tools::utilities::drawing::getRegisteredTextBoxes(viewportId).size()));
        Viewport* viewport = RenderingEngine::instance()->getViewport(viewportId);
        // The overlay key is built from the tool name and this short id: First drawing "l" shows
        // up as "First-line-l".
        render::tools::drawing::drawLine(viewport, name(), QStringLiteral("l"), {10, 10}, {50, 10}, {});
        // Drawn after the registry size was taken, so a tool does not count its own box but the
        // next tool in the same pass does.
        render::tools::drawing::drawTextBox(viewport, name(), QStringLiteral("t"), {QStringLiteral("x")}, {5, 5}, {});
        // Runs while the pass is still going on, which lets a test post a request from inside it.
        if (onRender)
            onRender(viewportId);
        return true;
    }

    std::vector<std::string>* calls;
    // One entry per renderAnnotation call, in call order.
    std::vector<int> registeredAtStart;
    std::function<void(const QString&)> onRender;
};

// Not an annotation display tool: never asked to draw.
class PlainTool : public BaseTool {
public:
    explicit PlainTool(const QString& name)
        : BaseTool(ToolProps{name, QStringLiteral("sched"), {}})
    {
    }
};

class AnnotationRenderScheduler : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Runs off work left pending by earlier tests before this group exists, so it cannot add
        // entries to calls.
        velmora::test::annotation::drainEvents();
        group = ToolGroupManager::instance().createToolGroup(QStringLiteral("sched"));
        ASSERT_NE(group, nullptr);
        ToolRegistry::instance().addToolFactory(QStringLiteral("SchedRecording"), [this](ToolProps props) {
            return std::make_unique<RecordingTool>(props.name, &calls);
        });
        ToolRegistry::instance().addToolFactory(QStringLiteral("SchedPlain"), [](ToolProps props) {
            return std::make_unique<PlainTool>(props.name);
        });
        // Plain sits between the two recording tools, so skipping it must not stop the walk before
        // Second is reached.
        ASSERT_TRUE(group->addToolInstance(QStringLiteral("First"), QStringLiteral("SchedRecording")));
        ASSERT_TRUE(group->addToolInstance(QStringLiteral("Plain"), QStringLiteral("SchedPlain")));
        ASSERT_TRUE(group->addToolInstance(QStringLiteral("Second"), QStringLiteral("SchedRecording")));
        // The casts hold because the SchedRecording factory builds RecordingTool objects. The
        // group keeps the tools, so these pointers are good only until TearDown destroys it.
        firstTool = static_cast<RecordingTool*>(group->getTool(QStringLiteral("First")));
        secondTool = static_cast<RecordingTool*>(group->getTool(QStringLiteral("Second")));
        // Active, Passive and Enabled are all modes that draw, so Plain is left out because of its
        // type and not because of its mode.
        group->setToolActive(QStringLiteral("First"));
        group->setToolPassive(QStringLiteral("Second"));
        group->setToolEnabled(QStringLiteral("Plain"));
        // Membership goes by id, so the ids can join the group before a test creates the viewports
        // themselves.
        group->addViewport(QStringLiteral("sched-a"));
        group->addViewport(QStringLiteral("sched-b"));
    }

    void TearDown() override
    {
        // Must come before the group is destroyed, so that a pass still pending finds its tools in
        // place.
        velmora::test::annotation::drainEvents();
        ToolGroupManager::instance().destroyToolGroup(QStringLiteral("sched"));
    }

    // Sorts a copy, because calls itself must keep its real order for the checks by index.
    std::vector<std::string> sortedCalls() const
    {
        auto copy = calls;
        std::sort(copy.begin(), copy.end());
        return copy;
    }

    std::vector<std::string> calls;
    ToolGroup* group = nullptr;
    RecordingTool* firstTool = nullptr;
    RecordingTool* secondTool = nullptr;
};

} // namespace

// Three requests name sched-a four times and sched-b once. Merged, they give two viewports times
// two tools, so four draw calls in one turn.
TEST_F(AnnotationRenderScheduler, ManyRequestsInOneTurnDrawEachViewportOnceOnALaterTurn)
{
    EngineViewport a("sched-a");
    EngineViewport b("sched-b");
    auto& engine = AnnotationRenderingEngine::instance();
    render::tools::triggerAnnotationRenderForViewportIds({a.id()});
    render::tools::triggerAnnotationRenderForViewportIds({a.id(), a.id()});
    render::tools::triggerAnnotationRenderForViewportIds({b.id(), a.id()});
    EXPECT_TRUE(engine.isRenderPending());
    EXPECT_TRUE(calls.empty()); // nothing is drawn inside the caller
    runOneTurn();
    EXPECT_FALSE(engine.isRenderPending());
    EXPECT_TRUE(engine.flaggedViewports().isEmpty());
    // Tools draw in the order they were added; the plain tool is skipped.
    EXPECT_EQ(sortedCalls(), (std::vector<std::string>{"First@sched-a", "First@sched-b", "Second@sched-a",
                                                       "Second@sched-b"}));
    // The order of the two viewports is left open, so the full list is compared sorted. The first
    // two calls belong to the same viewport, where First must come before Second.
    EXPECT_EQ(calls[0].substr(0, 5), "First");
    EXPECT_EQ(calls[1].substr(0, 6), "Second");
    // One number per viewport. First finds no boxes in either pass; Second finds the one that
    // First has just drawn there.
    EXPECT_EQ(firstTool->registeredAtStart, (std::vector<int>{0, 0}));
    EXPECT_EQ(secondTool->registeredAtStart, (std::vector<int>{1, 1}));
    // Two tools each draw one line and one text box, so each kind counts two.
    EXPECT_EQ(a->overlay()->lines().size(), 2);
    EXPECT_EQ(a->overlay()->texts().size(), 2);
}

// Tries an empty list, a list of empty ids and a direct call with an empty id. None may leave a
// flag or a pending pass behind.
TEST_F(AnnotationRenderScheduler, EmptyRequestsPostNothing)
{
    auto& engine = AnnotationRenderingEngine::instance();
    render::tools::triggerAnnotationRenderForViewportIds({});
    render::tools::triggerAnnotationRenderForViewportIds({QString(), QString()});
    engine.renderViewport(QString());
    EXPECT_FALSE(engine.isRenderPending());
    EXPECT_TRUE(engine.flaggedViewports().isEmpty());
}

TEST_F(AnnotationRenderScheduler, RequestDuringAPassIsServedByASecondPass)
{
    EngineViewport a("sched-a");
    int requests = 0;
    // The counter limits the request to the first call. Without it each pass would ask for another
    // and the pending flag would never clear.
    firstTool->onRender = [&](const QString& id) {
        if (requests++ == 0)
            render::tools::triggerAnnotationRenderForViewportIds({id});
    };
    render::tools::triggerAnnotationRenderForViewportIds({a.id()});
    runOneTurn();
    // The request made by First neither repeats work in this turn nor gets lost: two calls so far,
    // and a pass still pending.
    EXPECT_EQ(calls, (std::vector<std::string>{"First@sched-a", "Second@sched-a"}));
    EXPECT_TRUE(AnnotationRenderingEngine::instance().isRenderPending());
    runOneTurn();
    // The second pass runs both tools again, 2 + 2 = 4, and First no longer asks for more.
    EXPECT_EQ(calls.size(), 4u);
    EXPECT_FALSE(AnnotationRenderingEngine::instance().isRenderPending());
}

TEST_F(AnnotationRenderScheduler, RemovedViewportIsDroppedSilently)
{
    EngineViewport a("sched-a");
    render::tools::triggerAnnotationRenderForViewportIds({a.id(), QStringLiteral("never-registered")});
    // The viewport goes away between request and pass. Its id is still in the group, so it is the
    // failed viewport lookup, not a lack of tools, that prevents drawing.
    a.unregister();
    runOneTurn();
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(AnnotationRenderingEngine::instance().flaggedViewports().isEmpty());
}

// Which tools keep their items after a pass, by mode.
TEST_F(AnnotationRenderScheduler, DisabledToolsItemsLeaveTheOverlayOnTheNextPass)
{
    EngineViewport a("sched-a");
    struct Row {
        const char* name;
        std::function<void()> setModes;
        std::vector<std::string> expectedItems; // sorted line ids after the pass
    };
    // Rows build on each other, so their order matters. The third row disables Second while First
    // stays enabled from the row before; the fourth disables First while Second is still disabled.
    const std::vector<Row> rows{
        {"active and passive draw", [&] { group->setToolActive("First"); group->setToolPassive("Second"); },
         {"First-line-l", "Second-line-l"}},
        {"enabled draws", [&] { group->setToolEnabled("First"); group->setToolEnabled("Second"); },
         {"First-line-l", "Second-line-l"}},
        {"disabled second is removed", [&] { group->setToolDisabled("Second"); }, {"First-line-l"}},
        {"both disabled empties", [&] { group->setToolDisabled("First"); }, {}},
    };
    // The same viewport serves each row, so a line drawn in an earlier row has to be removed by
    // the pass once its tool is disabled.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        row.setModes();
        render::tools::triggerAnnotationRenderForViewportIds({a.id()});
        runOneTurn();
        auto ids = a->overlay()->lines().keys();
        std::vector<std::string> items;
        for (const auto& id : ids)
            items.push_back(id.toStdString());
        std::sort(items.begin(), items.end());
        EXPECT_EQ(items, row.expectedItems);
        EXPECT_FALSE(a->overlay()->isRenderPassActive());
    }
}

TEST_F(AnnotationRenderScheduler, ViewportOutsideEveryGroupGetsAnEmptyingPass)
{
    EngineViewport loose("sched-loose");
    EngineViewport thumbnail("renderGPUViewport-sched");
    for (Viewport* v : {static_cast<Viewport*>(loose.get()), static_cast<Viewport*>(thumbnail.get())}) {
        Viewport::AnnotationLineActorStyle style;
        // Planted straight on the viewport, without a tool. The size check proves there is
        // something to remove, so the later emptiness checks mean something.
        v->upsertLineAnnotationActor(QStringLiteral("stale"), {0, 0}, {10, 10}, style);
        ASSERT_EQ(v->overlay()->lines().size(), 1);
    }
    // Neither id was added to a group, so no tool draws, yet the pass still runs and clears what
    // it finds.
    render::tools::triggerAnnotationRenderForViewportIds({loose.id(), thumbnail.id()});
    runOneTurn();
    EXPECT_TRUE(loose->overlay()->lines().isEmpty());
    EXPECT_TRUE(thumbnail->overlay()->lines().isEmpty());
    EXPECT_TRUE(calls.empty());
}

TEST(ToolGroupBasics, FreshToolIsDisabledAndNotPrimaryAndGroupsResolveInCreationOrder)
{
    PlainTool tool(QStringLiteral("Length"));
    EXPECT_EQ(tool.mode(), render::tools::ToolMode::Disabled);
    EXPECT_FALSE(tool.isPrimary());
    EXPECT_EQ(tool.name(), tool.getToolName());

    auto& manager = ToolGroupManager::instance();
    ToolGroup* g1 = manager.createToolGroup(QStringLiteral("tg-1"));
    ToolGroup* g2 = manager.createToolGroup(QStringLiteral("tg-2"));
    EXPECT_EQ(manager.createToolGroup(QStringLiteral("tg-1")), g1); // the existing group, not a second one
    // The second group takes the viewport first, yet the lookup below returns the first group:
    // creation order decides, not the order of joining.
    g2->addViewport(QStringLiteral("shared"));
    g1->addViewport(QStringLiteral("shared"));
    EXPECT_EQ(manager.getToolGroupForViewport(QStringLiteral("shared")), g1);
    EXPECT_EQ(manager.getToolGroupForViewport(QStringLiteral("none")), nullptr);
    EXPECT_EQ(manager.getToolGroup(QStringLiteral("tg-2")), g2);
    ToolRegistry::instance().addToolFactory(QStringLiteral("Pan"),
                                            [](ToolProps props) { return std::make_unique<PlainTool>(props.name); });
    EXPECT_FALSE(g1->addTool(QStringLiteral("NeverRegistered")));
    EXPECT_TRUE(g1->addTool(QStringLiteral("Pan")));
    EXPECT_TRUE(g1->addTool(QStringLiteral("Pan"))); // already held: kept, not replaced
    EXPECT_EQ(g1->toolNames(), QList<QString>{QStringLiteral("Pan")});
    EXPECT_EQ(g1->getToolOptions(QStringLiteral("Pan"))->mode, render::tools::ToolMode::Disabled);
    EXPECT_EQ(g1->getToolOptions(QStringLiteral("Zoom")), nullptr);
    g1->setToolActive(QStringLiteral("Pan"));
    // The mode is held by the tool and also by the group's options, and setToolActive has to
    // update both.
    EXPECT_EQ(g1->getTool(QStringLiteral("Pan"))->mode(), render::tools::ToolMode::Active);
    EXPECT_EQ(g1->getToolOptions(QStringLiteral("Pan"))->mode, render::tools::ToolMode::Active);
    // There is no fixture to clean up here, so the groups are removed by hand from the shared
    // manager. Do not use g1 and g2 after this.
    manager.destroyToolGroup(QStringLiteral("tg-1"));
    manager.destroyToolGroup(QStringLiteral("tg-2"));
    EXPECT_EQ(manager.getToolGroup(QStringLiteral("tg-1")), nullptr);
}
