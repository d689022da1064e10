// Tool framework routing: registry, groups, interaction state, and press/drag/release/wheel/move
// dispatch driven through the real listeners on the rendering engine's event target.
#include "render/core/events/render_events.h"
#include "render/core/rendering_engine.h"
#include "render/tools/base_tool.h"
#include "render/tools/init.h"
#include "render/tools/mouse_dispatch.h"
#include "render/tools/mouse_down.h"
#include "render/tools/mouse_move.h"
#include "render/tools/state.h"
#include "render/tools/tool_group.h"
#include "render/tools/tool_group_manager.h"
#include "render/tools/tool_registry.h"

#include <gtest/gtest.h>

#include <QStringList>

#include <functional>

using namespace render::tools;

namespace {

// One list for all probe tools, so the order of calls across tools can be checked as well. It
// lives as long as the process, which is why the fixture empties it before and after each test.
QStringList& callLog()
{
    static QStringList log;
    return log;
}

// Records every callback as "Name:callback"; optionally claims presses like a view tool does.
class ProbeTool : public BaseTool {
public:
    explicit ProbeTool(ToolProps props)
        : BaseTool(std::move(props))
    {
    }
    // The name of the registered class, not of a tool: the group builds several instances from it,
    // and each logs under the name() it was given.
    static QString toolName() { return QStringLiteral("Probe"); }

    bool claimOnPress = false;     // mouseDownCallback records the tool as interacting
    bool claimOnPrePress = false;  // preMouseDownCallback takes the press
    // Returned by mouseDownAnnotationAction; true tells the dispatcher that the press is used up.
    bool consumeAnnotationAction = false;
    // While true, a release ends the gesture in State, so the next press starts from a clean
    // state.
    bool releaseOnUp = true;

    // Logs before claiming, so the entry is there whether or not the press is taken. The return
    // value must agree with the claim: it stops the dispatcher, while State decides who gets the
    // following drags.
    bool preMouseDownCallback(const ToolEvent&) override
    {
        log("pre");
        if (claimOnPrePress)
            claim();
        return claimOnPrePress;
    }
    bool mouseDownAnnotationAction(const ToolEvent&) override
    {
        log("action");
        return consumeAnnotationAction;
    }
    bool mouseDownCallback(const ToolEvent&) override
    {
        log("down");
        if (claimOnPress)
            claim();
        return claimOnPress;
    }
    void mouseDragCallback(const ToolEvent&) override { log("drag"); }
    void mouseMoveCallback(const ToolEvent&) override { log("move"); }
    void mouseUpCallback(const ToolEvent&) override
    {
        log("up");
        if (releaseOnUp)
            State::instance().setInteractingWithTool(false);
    }
    // The delta is part of the entry, giving "wheel1" or "wheel-1", so a test sees direction and
    // call in one string.
    void mouseWheelCallback(const ToolEvent& event) override { log("wheel" + QString::number(event.wheelDelta)); }
    void onSetToolActive() override { log("onActive"); }
    void onSetToolPassive() override { log("onPassive"); }
    void onSetToolDisabled() override { log("onDisabled"); }
    void onSetToolEnabled() override { log("onEnabled"); }

private:
    void log(const QString& what) { callLog().append(name() + ":" + what); }
    // Both records are needed: the flag says that a gesture is running, and the name tells the
    // dispatcher which tool receives its drags and its release.
    void claim()
    {
        State::instance().setInteractingWithTool(true);
        State::instance().setInteractingToolName(name());
    }
};

// The log without the annotation-action offers every press makes.
QStringList withoutActions(const QStringList& log)
{
    // Keeps the order of the remaining entries, so lists of expected calls can be compared
    // directly.
    QStringList out;
    for (const QString& entry : log)
        if (!entry.endsWith(QLatin1String(":action")))
            out.append(entry);
    return out;
}

// Bindings match on button and modifier together, so these plain and modified ones never stand in
// for each other.
constexpr ToolBinding primary{MouseButton::Primary, ModifierKey::None};
constexpr ToolBinding primaryCtrl{MouseButton::Primary, ModifierKey::Ctrl};
constexpr ToolBinding primaryShift{MouseButton::Primary, ModifierKey::Shift};
constexpr ToolBinding primaryAlt{MouseButton::Primary, ModifierKey::Alt};
constexpr ToolBinding wheel{MouseButton::Wheel, ModifierKey::None};
constexpr ToolBinding wheelCtrl{MouseButton::Wheel, ModifierKey::Ctrl};

// Builds a group of probe tools on the real singletons and sends events through the engine's event
// target, so listeners, dispatch and group lookup all take part. Tests usually call
// bindDefaults(), send events and compare callLog(); those that touch bindings in between clear
// the log first, because mode changes are logged too.
class ToolDispatch : public ::testing::Test {
protected:
    static constexpr const char* viewportId = "dispatch-vp";

    void SetUp() override
    {
        ToolRegistry::instance().addTool<ProbeTool>();
        init(); // once per process; the listeners are what the input road uses
        // State is shared by the whole process; a gesture left open by another test would swallow
        // the first press here.
        resetState();
        group = ToolGroupManager::instance().createToolGroup(QStringLiteral("dispatch"));
        // All eight are ProbeTool instances under real tool names. The names matter, since
        // dispatch treats view tools and brushes differently, and the order of this list is the
        // group order that decides between tools sharing a binding.
        for (const char* name : {"Length", "WindowLevel", "Zoom", "Pan", "StackScroll", "Angle", "Brush", "Eraser"})
            ASSERT_TRUE(group->addToolInstance(QString::fromLatin1(name), ProbeTool::toolName()));
        group->addViewport(QString::fromLatin1(viewportId));
        // Needed besides the group membership: the group supplies the tools, but the listeners
        // drop events of viewports that are not enabled.
        State::instance().addEnabledElement(QString::fromLatin1(viewportId));
        callLog().clear();
    }

    void TearDown() override
    {
        // Frees the probe tools together with their flags, so a claim setting cannot leak into the
        // next test.
        ToolGroupManager::instance().destroyToolGroup(QStringLiteral("dispatch"));
        State::instance().removeEnabledElement(QString::fromLatin1(viewportId));
        resetState();
        callLog().clear();
    }

    // Clearing the first flag also empties the interacting tool name, so no separate call is
    // needed for it.
    static void resetState()
    {
        State::instance().setInteractingWithTool(false);
        State::instance().setMultiPartToolActive(false);
    }

    // The static_cast holds because the fixture builds each tool of this group as a ProbeTool.
    ProbeTool* tool(const char* name) const { return static_cast<ProbeTool*>(group->getTool(QString::fromLatin1(name))); }

    // The usual set-up: Length on the plain primary button, view tools on modifiers, wheel scroll.
    void bindDefaults()
    {
        // Five tools become Active here; Angle, Brush and Eraser stay Disabled until a test
        // changes them. StackScroll gets no claim flag below, as a wheel step opens no gesture.
        group->setToolActive(QStringLiteral("Length"), {primary});
        group->setToolActive(QStringLiteral("WindowLevel"), {primaryCtrl});
        group->setToolActive(QStringLiteral("Zoom"), {primaryShift});
        group->setToolActive(QStringLiteral("Pan"), {primaryAlt});
        group->setToolActive(QStringLiteral("StackScroll"), {wheel});
        for (const char* name : {"WindowLevel", "Zoom", "Pan"})
            tool(name)->claimOnPress = true;
        tool("Length")->claimOnPress = true;
        // Each activation above has logged an onActive entry, which would otherwise stand at the
        // front of every expected list.
        callLog().clear();
    }

    // Sends an event the way real input arrives, through the engine's event target and the
    // listeners. It uses the event enums, which are separate types from the tool enums used in
    // bindings.
    template <typename Event>
    static void send(render::events::MouseButton button, render::events::ModifierKey modifier, int wheelDelta = 0,
                     const QString& id = QString::fromLatin1(viewportId))
    {
        Event event;
        event.viewportId = id;
        event.mouseButton = button;
        event.modifierKey = modifier;
        // Decided at compile time, so event types without a wheelDelta member still compile.
        if constexpr (std::is_same_v<Event, render::events::MouseWheelEvent>)
            event.wheelDelta = wheelDelta;
        RenderingEngine::instance()->eventTarget().dispatchEvent(event);
    }

    // Builds the tool-side event directly, for tests that question the lookup functions without
    // passing through the listeners.
    static ToolEvent eventFor(MouseButton button, ModifierKey modifier)
    {
        ToolEvent event;
        event.viewportId = QString::fromLatin1(viewportId);
        event.mouseButton = button;
        event.modifierKey = modifier;
        return event;
    }

    // Owned by ToolGroupManager; valid from SetUp until TearDown destroys the group.
    ToolGroup* group = nullptr;
};

using RB = render::events::MouseButton;
using RM = render::events::ModifierKey;

TEST_F(ToolDispatch, ActiveToolFollowsBindingExactlyAndFirstInGroupOrderWins)
{
    bindDefaults();
    struct Case {
        MouseButton button;
        ModifierKey modifier;
        const char* expected; // null: no tool
    };
    const Case cases[] = {
        {MouseButton::Primary, ModifierKey::None, "Length"},
        {MouseButton::Primary, ModifierKey::Ctrl, "WindowLevel"},
        {MouseButton::Primary, ModifierKey::Shift, "Zoom"},
        {MouseButton::Primary, ModifierKey::Alt, "Pan"},
        {MouseButton::Wheel, ModifierKey::None, "StackScroll"},
        {MouseButton::Wheel, ModifierKey::Ctrl, nullptr},    // a modifier never matches a plain binding
        {MouseButton::Secondary, ModifierKey::None, nullptr},
    };
    for (const Case& c : cases) {
        // A missing tool is turned into an empty string so that one comparison covers both
        // outcomes and a failure prints the wrong name instead of crashing.
        BaseTool* found = getActiveToolForMouseEvent(eventFor(c.button, c.modifier));
        EXPECT_EQ(found ? found->name() : QString(), c.expected ? QString::fromLatin1(c.expected) : QString())
            << int(c.button) << "/" << int(c.modifier);
    }
    // Angle (later in group order) shares Length's binding: Length still wins.
    group->setToolActive(QStringLiteral("Angle"), {primary});
    EXPECT_EQ(getActiveToolForMouseEvent(eventFor(MouseButton::Primary, ModifierKey::None))->name(), "Length");
    // A passive tool is never the active tool even if it had the binding before.
    group->setToolPassive(QStringLiteral("Length"));
    EXPECT_EQ(getActiveToolForMouseEvent(eventFor(MouseButton::Primary, ModifierKey::None))->name(), "Angle");
    // No group for the viewport: nothing.
    ToolEvent stray = eventFor(MouseButton::Primary, ModifierKey::None);
    stray.viewportId = QStringLiteral("nowhere");
    EXPECT_EQ(getActiveToolForMouseEvent(stray), nullptr);
}

TEST_F(ToolDispatch, ToolsWithModesKeepGroupOrderAndFilterByButtonOnly)
{
    bindDefaults();
    group->setToolPassive(QStringLiteral("Angle"));
    group->setToolEnabled(QStringLiteral("Brush"));
    auto names = [](const QList<BaseTool*>& tools) {
        QStringList out;
        for (BaseTool* t : tools)
            out.append(t->name());
        return out;
    };
    const ToolEvent event = eventFor(MouseButton::Secondary, ModifierKey::Alt); // not used for matching
    // No modes means no tools; an empty list is not read as "all modes".
    EXPECT_TRUE(getToolsWithModesForMouseEvent(event, {}).isEmpty());
    // The event carries Secondary + Alt, which none of these tools is bound to, and yet they are
    // returned: here the event only leads to the group.
    EXPECT_EQ(names(getToolsWithModesForMouseEvent(event, {ToolMode::Active, ToolMode::Passive})),
              (QStringList{"Length", "WindowLevel", "Zoom", "Pan", "StackScroll", "Angle"}));
    // The optional button argument narrows the result to tools with a binding on that button,
    // whatever its modifier.
    EXPECT_EQ(names(getToolsWithModesForMouseEvent(event, {ToolMode::Active}, MouseButton::Wheel)),
              QStringList{"StackScroll"});
    EXPECT_EQ(names(getToolsWithModesForMouseEvent(event, {ToolMode::Enabled})), QStringList{"Brush"});
}

TEST_F(ToolDispatch, PressDragReleaseReachTheClaimingToolThroughTheListeners)
{
    bindDefaults();
    // Length is bound to the plain primary button and claims in its down callback, so State must
    // name it before the drag is sent.
    send<render::events::MouseDownEvent>(RB::Primary, RM::None);
    EXPECT_TRUE(State::instance().isInteractingWithTool());
    EXPECT_EQ(State::instance().interactingToolName(), "Length");
    send<render::events::MouseDragEvent>(RB::Primary, RM::None);
    send<render::events::MouseWheelEvent>(RB::Wheel, RM::None, -1); // ignored during a gesture
    send<render::events::MouseDownEvent>(RB::Secondary, RM::None);   // ignored: not multi-part
    send<render::events::MouseUpEvent>(RB::Primary, RM::None);
    EXPECT_FALSE(State::instance().isInteractingWithTool());
    // Four entries for five events: the press gives two, the drag and the release one each, and
    // the wheel step and the second press none.
    EXPECT_EQ(withoutActions(callLog()), (QStringList{"Length:pre", "Length:down", "Length:drag", "Length:up"}));
    // Annotation actions are offered to every Active, then Passive tool, in order.
    group->setToolPassive(QStringLiteral("Angle"));
    callLog().clear();
    // Nothing is bound to the secondary button, so no pre or down entry follows the offers.
    // StackScroll is offered the action although it has only a wheel binding, while the Disabled
    // Brush and Eraser are left out.
    send<render::events::MouseDownEvent>(RB::Secondary, RM::None);
    EXPECT_EQ(callLog(), (QStringList{"Length:action", "WindowLevel:action", "Zoom:action", "Pan:action",
                                      "StackScroll:action", "Angle:action"}));
}

TEST_F(ToolDispatch, DragWithoutClaimReachesNoToolAndWheelFindsWheelBinding)
{
    bindDefaults();
    send<render::events::MouseDragEvent>(RB::Primary, RM::None);
    send<render::events::MouseUpEvent>(RB::Primary, RM::None);
    // Drags and releases go by the interacting tool in State and not by the binding. No press has
    // claimed anything, so Length is not called although its binding matches.
    EXPECT_TRUE(callLog().isEmpty());
    send<render::events::MouseWheelEvent>(RB::Wheel, RM::None, 1);
    send<render::events::MouseWheelEvent>(RB::Wheel, RM::Ctrl, -1); // nothing bound to Ctrl+wheel
    EXPECT_EQ(callLog(), QStringList{"StackScroll:wheel1"});
    group->setToolActive(QStringLiteral("Zoom"), {wheelCtrl});
    // Drops the onActive entry that activating Zoom has just logged.
    callLog().clear();
    send<render::events::MouseWheelEvent>(RB::Wheel, RM::Ctrl, -1);
    EXPECT_EQ(callLog(), QStringList{"Zoom:wheel-1"});
}

TEST_F(ToolDispatch, ModifierChangeHandsViewToolDragOverButNotMeasurementDrag)
{
    bindDefaults();
    send<render::events::MouseDownEvent>(RB::Primary, RM::Ctrl);
    ASSERT_EQ(State::instance().interactingToolName(), "WindowLevel");
    callLog().clear();
    // The button is still down but the modifier now matches Zoom. The dispatcher closes the
    // gesture on WindowLevel with an up call, opens one on Zoom with pre and down, and then
    // delivers this same drag to Zoom, so no movement is lost.
    send<render::events::MouseDragEvent>(RB::Primary, RM::Shift);
    EXPECT_EQ(callLog(), (QStringList{"WindowLevel:up", "Zoom:pre", "Zoom:down", "Zoom:drag"}));
    EXPECT_EQ(State::instance().interactingToolName(), "Zoom");
    callLog().clear();
    // The same modifier again finds Zoom already interacting, so the drag arrives without a second
    // hand-over.
    send<render::events::MouseDragEvent>(RB::Primary, RM::Shift);
    // Releasing the modifier matches Length, which is not a view tool: the drag stays on Zoom.
    send<render::events::MouseDragEvent>(RB::Primary, RM::None);
    send<render::events::MouseUpEvent>(RB::Primary, RM::None);
    EXPECT_EQ(callLog(), (QStringList{"Zoom:drag", "Zoom:drag", "Zoom:up"}));

    // A measurement drag keeps its tool whatever modifier is pressed.
    send<render::events::MouseDownEvent>(RB::Primary, RM::None);
    callLog().clear();
    send<render::events::MouseDragEvent>(RB::Primary, RM::Shift);
    // Shift would select Zoom, but Length is not one of the view tools that may be swapped in
    // mid-drag, so its up is not called either.
    EXPECT_EQ(callLog(), QStringList{"Length:drag"});
}

TEST_F(ToolDispatch, MultiPartDrawingTakesEveryPressAndBlocksNewAnnotations)
{
    bindDefaults();
    // Puts State by hand into the middle of a multi-click drawing. Angle is still Disabled in the
    // group, which shows that the press follows the recorded name and neither mode nor binding.
    State::instance().setInteractingWithTool(true);
    State::instance().setInteractingToolName(QStringLiteral("Angle"));
    State::instance().setMultiPartToolActive(true);
    send<render::events::MouseDownEvent>(RB::Secondary, RM::Shift);
    // A single entry: neither the annotation offers nor any pre-press run, so an unfinished
    // drawing cannot start a second annotation.
    EXPECT_EQ(callLog(), QStringList{"Angle:down"});
}

TEST_F(ToolDispatch, PressOrderAnnotationActionPrePressBrushAndPrimaryFallback)
{
    bindDefaults();
    // A consumed annotation action ends the press before any pre-press.
    tool("Length")->consumeAnnotationAction = true;
    send<render::events::MouseDownEvent>(RB::Primary, RM::None);
    // Length is first in group order, so consuming the action also keeps the later tools from
    // being asked; the last entry is therefore its own.
    EXPECT_EQ(callLog().last(), "Length:action");
    EXPECT_FALSE(callLog().contains("Length:pre"));
    tool("Length")->consumeAnnotationAction = false;

    // Modified primary press with no binding: only the primary tool's pre-press, no down.
    group->setToolPassive(QStringLiteral("Zoom"));
    callLog().clear();
    // With Zoom passive nothing answers to Shift + primary. The plain primary tool then gets a
    // chance to take the press in its pre-press, but no down call, so a modified click does not
    // start a new measurement.
    send<render::events::MouseDownEvent>(RB::Primary, RM::Shift);
    EXPECT_TRUE(callLog().contains("Length:pre"));
    EXPECT_FALSE(callLog().contains("Length:down"));
    EXPECT_FALSE(State::instance().isInteractingWithTool());

    // Brush press: its pre-press comes after the (empty) annotation passes; a started stroke ends the press.
    group->setToolActive(QStringLiteral("Brush"), {ToolBinding{MouseButton::Secondary, ModifierKey::None}});
    tool("Brush")->claimOnPrePress = true;
    callLog().clear();
    send<render::events::MouseDownEvent>(RB::Secondary, RM::None);
    // Brush:down is absent because the pre-press returned true; the claim made there is what the
    // next check reads.
    EXPECT_EQ(callLog().filter(QStringLiteral("Brush:")), (QStringList{"Brush:action", "Brush:pre"}));
    EXPECT_EQ(State::instance().interactingToolName(), "Brush");
    // Ends the stroke in State. Otherwise the Eraser press below would count as a press during a
    // running gesture and be ignored.
    send<render::events::MouseUpEvent>(RB::Secondary, RM::None);

    // An eraser is no brush for the press: its pre-press runs first and, without a stroke, down follows.
    group->setToolActive(QStringLiteral("Eraser"), {ToolBinding{MouseButton::Secondary, ModifierKey::Alt}});
    callLog().clear();
    send<render::events::MouseDownEvent>(RB::Secondary, RM::Alt);
    // The probe's pre-press returns false here, so the press goes on to down, in contrast to the
    // Brush case above.
    EXPECT_EQ(callLog().filter(QStringLiteral("Eraser:")), (QStringList{"Eraser:action", "Eraser:pre", "Eraser:down"}));
}

TEST_F(ToolDispatch, ListenersDropDisabledViewportsAndClampUnknownEnumValues)
{
    bindDefaults();
    // Removes only the enabled mark; bindings and group membership stay, so an empty log can come
    // only from the listeners' check.
    State::instance().removeEnabledElement(QString::fromLatin1(viewportId));
    send<render::events::MouseDownEvent>(RB::Primary, RM::None);
    send<render::events::MouseWheelEvent>(RB::Wheel, RM::None, 1);
    EXPECT_TRUE(callLog().isEmpty()); // the group still lists the viewport, but it is not enabled
    State::instance().addEnabledElement(QString::fromLatin1(viewportId));

    render::events::MouseDownEvent odd;
    odd.viewportId = QString::fromLatin1(viewportId);
    // Both values lie outside their enums: 7 becomes Primary and -2 becomes None. A press with
    // unknown codes is thus handled as a plain primary press and not dropped.
    odd.mouseButton = RB(7);
    odd.modifierKey = RM(-2);
    const ToolEvent converted = toolEventFromMouseEvent(odd);
    EXPECT_EQ(converted.mouseButton, MouseButton::Primary);
    EXPECT_EQ(converted.modifierKey, ModifierKey::None);
    EXPECT_EQ(converted.wheelDelta, 0);
    RenderingEngine::instance()->eventTarget().dispatchEvent(odd);
    EXPECT_TRUE(callLog().contains("Length:down")); // reached through the clamped plain binding

    // A second init adds no second set of listeners.
    init();
    callLog().clear();
    // The odd press above was claimed by Length, and a wheel step is ignored while a tool is
    // interacting, so the flag must be cleared first. With doubled listeners the single entry
    // expected below would appear twice.
    State::instance().setInteractingWithTool(false);
    send<render::events::MouseWheelEvent>(RB::Wheel, RM::None, -1);
    EXPECT_EQ(callLog(), QStringList{"StackScroll:wheel-1"});
}

TEST_F(ToolDispatch, HoverGoesToInteractingToolOrToTheToolAPrimaryPressWouldStart)
{
    bindDefaults();
    // A hover has no pressed button, so the dispatcher assumes the primary one and combines it
    // with the held modifier: None leads to Length, Ctrl to WindowLevel.
    send<render::events::MouseMoveEvent>(RB::Primary, RM::None);
    send<render::events::MouseMoveEvent>(RB::Primary, RM::Ctrl);
    EXPECT_EQ(callLog(), (QStringList{"Length:move", "WindowLevel:move"}));
    callLog().clear();
    State::instance().setInteractingWithTool(true);
    // Pan is normally reached with Alt; as the recorded interacting tool it gets the move without
    // that modifier, ahead of Length.
    State::instance().setInteractingToolName(QStringLiteral("Pan"));
    send<render::events::MouseMoveEvent>(RB::Primary, RM::None);
    EXPECT_EQ(callLog(), QStringList{"Pan:move"});
    // Without a primary tool a hover reaches nobody.
    State::instance().setInteractingWithTool(false);
    group->setToolPassive(QStringLiteral("Length"));
    callLog().clear();
    // WindowLevel is still bound to Ctrl + primary, yet gets nothing: the lookup by modifier runs
    // only while the group has a plain primary tool.
    send<render::events::MouseMoveEvent>(RB::Primary, RM::Ctrl);
    EXPECT_TRUE(callLog().isEmpty());
}

TEST_F(ToolDispatch, GroupModesBindingsPrimaryAndHooks)
{
    // Tools start Disabled when they are added, so a new tool takes no input until its mode is
    // set.
    EXPECT_EQ(tool("Length")->mode(), ToolMode::Disabled);
    EXPECT_FALSE(group->setToolActive(QStringLiteral("Missing"), {primary}));
    EXPECT_FALSE(group->setToolPassive(QStringLiteral("Missing")));

    // The plain binding need not come first in the list; having it among the bindings is enough to
    // become the primary tool.
    group->setToolActive(QStringLiteral("WindowLevel"), {primaryCtrl, primary});
    EXPECT_EQ(group->getActivePrimaryMouseButtonTool(), "WindowLevel");
    EXPECT_TRUE(tool("WindowLevel")->isPrimary());
    // The same binding given twice is stored once, hence the size of 1 checked below.
    group->setToolActive(QStringLiteral("Length"), {primary, primary});
    // The new primary tool is recorded, but the old one keeps its binding; tool order decides.
    EXPECT_EQ(group->getActivePrimaryMouseButtonTool(), "Length");
    EXPECT_EQ(group->getToolOptions(QStringLiteral("Length"))->bindings.size(), 1);
    // With a modifier argument the group searches the tools' bindings in place of its recorded
    // primary tool. WindowLevel and Length both hold the plain binding, and Length comes first in
    // the group.
    EXPECT_EQ(group->getActivePrimaryMouseButtonTool(ModifierKey::None), "Length"); // first in tool order
    EXPECT_EQ(group->getActivePrimaryMouseButtonTool(ModifierKey::Ctrl), "WindowLevel");
    EXPECT_EQ(group->getActivePrimaryMouseButtonTool(ModifierKey::Shift), "");

    group->replaceToolActiveBindings(QStringLiteral("Zoom"), {primaryShift, primaryShift});
    // Replacing stores the list as given, so the duplicate stays; setToolActive, in contrast,
    // merges equal bindings.
    EXPECT_EQ(group->getToolOptions(QStringLiteral("Zoom"))->bindings.size(), 2);

    // Replacing the primary tool's bindings without the primary one leaves no primary tool.
    group->replaceToolActiveBindings(QStringLiteral("Length"), {primaryAlt});
    EXPECT_EQ(group->getActivePrimaryMouseButtonTool(), "");
    EXPECT_FALSE(tool("Length")->isPrimary());

    group->setToolActive(QStringLiteral("Pan"), {primary});
    callLog().clear();
    group->setToolPassive(QStringLiteral("Pan"));
    EXPECT_EQ(group->getActivePrimaryMouseButtonTool(), "");
    // Becoming passive strips the primary binding, so a later activation without bindings does not
    // make the tool primary again.
    EXPECT_TRUE(group->getToolOptions(QStringLiteral("Pan"))->bindings.isEmpty());
    EXPECT_EQ(tool("Pan")->mode(), ToolMode::Passive);
    group->setToolEnabled(QStringLiteral("Pan"));
    group->setToolDisabled(QStringLiteral("Pan"));
    group->setToolActive(QStringLiteral("Pan"));
    // One hook per mode change, in the order of the calls; the log was cleared after Pan's first
    // activation, so that one is missing.
    EXPECT_EQ(callLog(), (QStringList{"Pan:onPassive", "Pan:onEnabled", "Pan:onDisabled", "Pan:onActive"}));

    // The return value tells whether the viewport was newly added: a repeated id and an empty id
    // are both refused, and the list stays at one entry.
    EXPECT_FALSE(group->addViewport(QString::fromLatin1(viewportId)));
    EXPECT_FALSE(group->addViewport(QString()));
    group->removeViewport(QStringLiteral("not-listed"));
    EXPECT_EQ(group->viewportIds(), QStringList{QString::fromLatin1(viewportId)});
}

TEST(ToolRegistry, ReplacesFactoriesAndKeepsInstanceNames)
{
    auto& registry = ToolRegistry::instance();
    EXPECT_EQ(registry.createTool(QStringLiteral("NeverRegistered-xyz"), {}), nullptr);
    // Shows which factory ran: the first adds 1 and the second 10, so the final value of 10 means
    // that only the replacement was called, and only once.
    int built = 0;
    registry.addToolFactory(QStringLiteral("RegTool"), [&built](ToolProps props) {
        ++built;
        return std::make_unique<ProbeTool>(std::move(props));
    });
    registry.addToolFactory(QStringLiteral("RegTool"), [&built](ToolProps props) {
        built += 10;
        return std::make_unique<ProbeTool>(std::move(props));
    });
    EXPECT_TRUE(registry.hasTool(QStringLiteral("RegTool")));
    EXPECT_EQ(registry.toolNames().count(QStringLiteral("RegTool")), 1);
    ToolConfiguration configuration;
    configuration.loop = true;
    configuration.brushSize = 7;
    // "RegTool" picks the factory, while the name in the props becomes the tool's own. This is how
    // one class can serve several named tools in a group.
    auto tool = registry.createTool(QStringLiteral("RegTool"), ToolProps{"SecondBrush", "g", configuration});
    ASSERT_NE(tool, nullptr);
    EXPECT_EQ(built, 10);
    EXPECT_EQ(tool->name(), "SecondBrush");
    EXPECT_EQ(tool->toolGroupId(), "g");
    EXPECT_TRUE(tool->configuration().loop);
    EXPECT_EQ(tool->configuration().brushSize, 7);
    // Never set above, so the value comes from the default in ToolConfiguration.
    EXPECT_TRUE(tool->configuration().showText);
}

TEST(ToolState, InteractionRecordAndEnabledElements)
{
    State& state = State::instance();
    state.setInteractingToolName(QStringLiteral("Length"));
    state.setInteractingWithTool(true);
    EXPECT_EQ(state.interactingToolName(), "Length"); // true keeps the name
    state.setInteractingWithTool(false);
    EXPECT_TRUE(state.interactingToolName().isEmpty());
    // An empty name is accepted and does not switch the interaction flag on.
    state.setInteractingToolName(QString());
    EXPECT_FALSE(state.isInteractingWithTool());

    // Other tests may have left elements enabled, so the checks compare with this snapshot and not
    // with an empty list.
    const QList<QString> before = state.enabledElementIds();
    state.addEnabledElement(QStringLiteral("st-a"));
    state.addEnabledElement(QStringLiteral("st-a"));
    state.addEnabledElement(QString());
    // Three calls add one entry: the repeated id and the empty id are ignored.
    EXPECT_EQ(state.enabledElementIds().size(), before.size() + 1);
    EXPECT_TRUE(state.isEnabledElement(QStringLiteral("st-a")));
    EXPECT_FALSE(state.isEnabledElement(QStringLiteral("ST-A")));
    // Removing an unknown id changes nothing, so callers need not check first. One removal
    // suffices for "st-a" because it was stored once.
    state.removeEnabledElement(QStringLiteral("absent"));
    state.removeEnabledElement(QStringLiteral("st-a"));
    EXPECT_EQ(state.enabledElementIds(), before);

    auto& manager = ToolGroupManager::instance();
    ToolGroup* g = manager.createToolGroup(QStringLiteral("state-g"));
    // Creating under a known id returns the existing group and does not replace it, so pointers
    // already handed out stay valid.
    EXPECT_EQ(manager.createToolGroup(QStringLiteral("state-g")), g);
    EXPECT_EQ(manager.groupIds().count(QStringLiteral("state-g")), 1);
    manager.destroyToolGroup(QStringLiteral("state-g"));
}

} // namespace
