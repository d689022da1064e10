// The tool service: its two groups after init, primary tool, pointer shortcuts, switches,
// brush sizes, viewport routing through the engine's events and label-map segmentations.
#include "services/tool_service.h"

#include "render/core/rendering_engine.h"
#include "render/core/stack_viewport.h"
#include "render/tools/state.h"
#include "render/tools/stateManagement/config/tool_style.h"
#include "render/tools/stateManagement/segmentation/segment_index.h"
#include "render/tools/stateManagement/segmentation/segmentation_state_manager.h"
#include "render/tools/tool_group.h"
#include "render/tools/tool_group_manager.h"
#include "render/tools/tool_registry.h"
#include "render/tools/utilities/segmentation/brush_size_for_tool_group.h"
#include "support/child_test.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <QStringList>

#include <memory>

namespace {

using render::tools::ModifierKey;
using render::tools::MouseButton;
using render::tools::ToolBinding;
using render::tools::ToolGroup;
using render::tools::ToolGroupManager;
using render::tools::ToolMode;
using services::ImagingPointerShortcutItem;
using services::ToolService;
namespace sizes = render::tools::utilities::segmentation;

const QString kDefault = QStringLiteral("default");
const QString kMpr = QStringLiteral("mpr");

// The helpers below use the result without a null check, so they must be called with the id of a
// group that exists at that moment.
ToolGroup* group(const QString& id)
{
    return ToolGroupManager::instance().getToolGroup(id);
}

// A tool the group does not hold gives an empty list, just like a tool without bindings. Where the
// difference matters, the tests also ask for the mode or the tool itself.
QList<ToolBinding> bindingsOf(const QString& groupId, const QString& tool)
{
    const auto* options = group(groupId)->getToolOptions(tool);
    return options ? options->bindings : QList<ToolBinding>{};
}

// A tool the group does not hold reads as Disabled, so a test for Disabled alone does not prove
// that the tool is there.
ToolMode modeOf(const QString& groupId, const QString& tool)
{
    const auto* options = group(groupId)->getToolOptions(tool);
    return options ? options->mode : ToolMode::Disabled;
}

// The Active tool bound to the button and modifier, first in group order.
QString boundTool(const QString& groupId, MouseButton button, ModifierKey modifier)
{
    // Button and modifier must both match exactly: a tool bound to Ctrl with the left button is
    // not found for the plain left button. An empty name means that no Active tool answers.
    ToolGroup* g = group(groupId);
    for (const QString& name : g->toolNames()) {
        const auto* options = g->getToolOptions(name);
        if (options && options->mode == ToolMode::Active && options->bindings.contains(ToolBinding{button, modifier}))
            return name;
    }
    return {};
}

// Messages written while it lives.
class MessageCapture {
public:
    // Qt takes a plain function pointer as handler, so the lambda can capture nothing and finds
    // its object through the static pointer, which must be set before the handler is installed.
    // The messages are kept here and not passed on to the handler before.
    MessageCapture()
    {
        current = this;
        previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& text) {
            current->lines.append(text);
        });
    }
    // The old handler returns first, so no message can arrive once the pointer is null. Captures
    // must not be nested: the inner one would leave the outer handler with a null pointer.
    ~MessageCapture()
    {
        qInstallMessageHandler(previous);
        current = nullptr;
    }
    // Matches only the start of a message, so a text that ends in a space also tells
    // "toolgroup_add " from "toolgroup_add_skip".
    qsizetype count(const QString& start) const
    {
        qsizetype n = 0;
        for (const QString& line : lines)
            n += line.startsWith(start) ? 1 : 0;
        return n;
    }
    QStringList lines;

private:
    // The living capture, or null; one for the whole process, as is the handler itself.
    static inline MessageCapture* current = nullptr;
    QtMessageHandler previous = nullptr;
};

// A viewport made by the engine, and so announced to the service's listeners.
class EngineViewport {
public:
    // The listeners run while the viewport is being added, so a test can check its tool group
    // right after construction without running an event loop.
    EngineViewport(const QString& id, RenderViewportType type)
        : viewportId(id)
    {
        RenderingEngine::instance()->addViewport(id, type);
        viewport = RenderingEngine::instance()->getViewport(id);
    }
    ~EngineViewport() { close(); }
    // The engine gives the viewport up before it is deleted here, and its removal is announced on
    // the way. Clearing the pointer makes a second call do nothing, so a test may close early and
    // still leave the rest to the destructor.
    void close()
    {
        if (!viewport)
            return;
        RenderingEngine::instance()->removeViewport(viewportId);
        delete viewport;
        viewport = nullptr;
    }
    // A copy would remove and delete the same viewport a second time.
    EngineViewport(const EngineViewport&) = delete;
    EngineViewport& operator=(const EngineViewport&) = delete;

    QString viewportId;
    Viewport* viewport = nullptr;
};

// After the tool name and the enabled switch come the modifier and the drag as numbers. In the
// tests below modifier 1 becomes Ctrl, 2 Shift and 3 Alt, while drag 0 is the left button and 1
// the right. So these three are Ctrl, Alt and Shift with the left button.
QList<services::ImagingPointerToolBindingConfig> defaultBindings()
{
    return {{QStringLiteral("WindowLevel"), true, 1, 0}, {QStringLiteral("Pan"), true, 3, 0},
            {QStringLiteral("Zoom"), true, 2, 0}};
}

// Each test starts from the groups as init builds them: the groups are made again from the
// service's own set-up with the default switches and shortcuts.
class ToolServiceTest : public ::testing::Test {
protected:
    // The service and the group manager live as long as the process, so whatever an earlier test
    // changed is still there at this point. init builds nothing on later calls, which is why the
    // groups are remade by hand.
    void SetUp() override
    {
        ToolService& service = ToolService::instance();
        service.init();
        ASSERT_TRUE(service.isInitialized());
        // The old groups go first, so that the set-up below starts from nothing, also after a test
        // that destroyed one of them itself.
        ToolGroupManager::instance().destroyToolGroup(kDefault);
        ToolGroupManager::instance().destroyToolGroup(kMpr);
        // Shortcuts and overlay switch are reset while neither group exists; the set-up calls then
        // build the groups with these values.
        service.applyImagingPointerShortcutItems(defaultBindings());
        service.updateDefaultScaleOverlayVisible(false);
        ASSERT_TRUE(service.setupDefaultToolGroup());
        ASSERT_TRUE(service.setupMprToolGroup());
        // The tests change brush sizes to 40 and 1, so both groups are put back to 25 explicitly.
        sizes::setBrushSizeForToolGroup(kDefault, 25);
        sizes::setBrushSizeForToolGroup(kMpr, 25);
    }
    // The interaction flag is shared by the whole process and must not stay set for the next test.
    void TearDown() override { render::tools::State::instance().setInteractingWithTool(false); }
};

} // namespace

TEST_F(ToolServiceTest, BothGroupsHoldTheirToolsInTableOrderWithTheDefaultBindings)
{
    // The table's order; names whose class is not registered are left out by the group.
    const QStringList common{"Bidirectional", "EllipticalROI", "CircleROI", "RectangleROI", "ArrowAnnotate",
                             "Angle", "WindowLevel", "Pan", "Zoom", "StackScroll", "Length", "Brush",
                             "SphereBrush", "Eraser", "SphereEraser", "SplineROI", "SplineContourSegmentationTool"};
    const auto& registry = render::tools::ToolRegistry::instance();
    // These must be registered in any case. Without this check a missing class would go unnoticed,
    // because the expected list below is filtered by the same registry.
    for (const char* name : {"Bidirectional", "EllipticalROI", "CircleROI", "RectangleROI", "Length", "Angle",
                             "ArrowAnnotate", "WindowLevel", "Pan", "Zoom", "StackScroll", "Brush", "ScaleOverlay",
                             "Crosshairs", "SplineROI", "SplineContourSegmentationTool"})
        EXPECT_TRUE(registry.hasTool(QString::fromLatin1(name))) << name;
    for (const QString& groupId : {kDefault, kMpr}) {
        SCOPED_TRACE(groupId.toStdString());
        QStringList expected;
        // The one tool in which the groups differ comes last: the scale overlay in the default
        // group, the crosshairs in the MPR group.
        for (const QString& name : common + QStringList{groupId == kDefault ? "ScaleOverlay" : "Crosshairs"}) {
            // The four brush and eraser names are instances of one registered class, so the
            // registry is asked for "Brush" in place of "SphereEraser", for example.
            const QString className = name.contains("Brush") || name.contains("Eraser") ? "Brush" : name;
            if (registry.hasTool(className))
                expected.append(name);
        }
        EXPECT_EQ(group(groupId)->toolNames(), expected);
        EXPECT_EQ(boundTool(groupId, MouseButton::Primary, ModifierKey::None), "Length");
        EXPECT_EQ(boundTool(groupId, MouseButton::Primary, ModifierKey::Ctrl), "WindowLevel");
        EXPECT_EQ(boundTool(groupId, MouseButton::Primary, ModifierKey::Alt), "Pan");
        EXPECT_EQ(boundTool(groupId, MouseButton::Primary, ModifierKey::Shift), "Zoom");
        EXPECT_EQ(boundTool(groupId, MouseButton::Wheel, ModifierKey::None), "StackScroll");
        // The right button zooms as the group binds it; the shortcut items do not take it away.
        EXPECT_EQ(boundTool(groupId, MouseButton::Secondary, ModifierKey::None), "Zoom");
        // The lists are compared in order: the shortcut binding stands before the group's own
        // right button.
        EXPECT_EQ(bindingsOf(groupId, "Zoom"), (QList<ToolBinding>{{MouseButton::Primary, ModifierKey::Shift},
                                                                   {MouseButton::Secondary, ModifierKey::None}}));
        EXPECT_EQ(group(groupId)->getActivePrimaryMouseButtonTool(), "Length");
        EXPECT_EQ(modeOf(groupId, "Angle"), ToolMode::Passive);
        EXPECT_EQ(modeOf(groupId, "ArrowAnnotate"), ToolMode::Passive);
        EXPECT_EQ(modeOf(groupId, "SplineROI"), ToolMode::Passive);
        EXPECT_EQ(modeOf(groupId, "SplineContourSegmentationTool"), ToolMode::Passive);
        EXPECT_EQ(sizes::getBrushSizeForToolGroup(groupId), 25);
    }
    // Disabled is also what modeOf says for a missing tool; that the overlay is present follows
    // from the list of names compared above.
    EXPECT_EQ(modeOf(kDefault, "ScaleOverlay"), ToolMode::Disabled);
    EXPECT_EQ(group(kDefault)->getTool("Crosshairs"), nullptr);
    EXPECT_EQ(group(kMpr)->getTool("ScaleOverlay"), nullptr);
    EXPECT_EQ(modeOf(kMpr, "Crosshairs"), ToolMode::Disabled);

    const auto styles = render::tools::stateManagement::config::toolStyle().getDefaultToolStyles().global;
    EXPECT_EQ(styles.value("color").toString(), "rgba(255, 112, 112, 1)");
    EXPECT_EQ(styles.value("textBoxFontSize").toString(), "14px");
    EXPECT_EQ(styles.value("handleRadius").toString(), "6");
}

TEST_F(ToolServiceTest, PrimaryToolSequences)
{
    const ToolService& service = ToolService::instance();
    EngineViewport stack(QStringLiteral("stack-9-1"), RenderViewportType::Stack);
    EngineViewport mpr(QStringLiteral("mpr-9-1"), RenderViewportType::Volume);

    // The new primary tool gets the plain left button in addition to its shortcut, at the end of
    // its bindings. Length loses its only binding and turns Passive.
    ASSERT_TRUE(service.setPrimaryTool("WindowLevel"));
    for (const QString& groupId : {kDefault, kMpr}) {
        EXPECT_EQ(bindingsOf(groupId, "WindowLevel"),
                  (QList<ToolBinding>{{MouseButton::Primary, ModifierKey::Ctrl},
                                      {MouseButton::Primary, ModifierKey::None}}));
        EXPECT_EQ(modeOf(groupId, "Length"), ToolMode::Passive);
        EXPECT_EQ(group(groupId)->getActivePrimaryMouseButtonTool(), "WindowLevel");
    }
    const QImage cursor = group(kDefault)->getCursorForToolName("WindowLevel").pixmap().toImage();
    // Two null images would compare equal, so the cursor has to be a real one before the viewports
    // are compared with it.
    ASSERT_FALSE(cursor.isNull());
    // One call must reach the viewports of both groups: the stack one belongs to "default" and the
    // volume one to "mpr".
    EXPECT_EQ(stack.viewport->cursor().pixmap().toImage(), cursor);
    EXPECT_EQ(mpr.viewport->cursor().pixmap().toImage(), cursor);

    // Again: nothing changes.
    EXPECT_TRUE(service.setPrimaryTool("WindowLevel"));
    // Still the shortcut and one plain left button; a repeated call must not append the plain
    // binding again.
    EXPECT_EQ(bindingsOf(kMpr, "WindowLevel").size(), 2);

    // Zoom, then Length: Zoom keeps only its pointer shortcut and its right button.
    ASSERT_TRUE(service.setPrimaryTool("Zoom"));
    // Only the plain left button is taken from the former primary tool; its Ctrl shortcut stays.
    EXPECT_EQ(bindingsOf(kDefault, "WindowLevel"), (QList<ToolBinding>{{MouseButton::Primary, ModifierKey::Ctrl}}));
    ASSERT_TRUE(service.setPrimaryTool("Length"));
    for (const QString& groupId : {kDefault, kMpr}) {
        // Unlike Length, Zoom stays Active after losing the plain left button, because two other
        // bindings remain.
        EXPECT_EQ(modeOf(groupId, "Zoom"), ToolMode::Active);
        EXPECT_EQ(bindingsOf(groupId, "Zoom"), (QList<ToolBinding>{{MouseButton::Primary, ModifierKey::Shift},
                                                                   {MouseButton::Secondary, ModifierKey::None}}));
        EXPECT_EQ(boundTool(groupId, MouseButton::Primary, ModifierKey::None), "Length");
    }
}

TEST_F(ToolServiceTest, UnknownOrOneGroupToolNames)
{
    const ToolService& service = ToolService::instance();
    // A name found in neither group gives false and must not take the plain left button from the
    // current tool.
    EXPECT_FALSE(service.setPrimaryTool(QString()));
    EXPECT_FALSE(service.setPrimaryTool("NoSuchTool"));
    for (const QString& groupId : {kDefault, kMpr})
        EXPECT_EQ(group(groupId)->getActivePrimaryMouseButtonTool(), "Length");
    // Only the MPR group has the crosshairs: only it changes.
    EXPECT_TRUE(service.setPrimaryTool("Crosshairs"));
    // One group that could switch is enough for the call to return true; the group without the
    // tool keeps its primary tool and its mode.
    EXPECT_EQ(group(kMpr)->getActivePrimaryMouseButtonTool(), "Crosshairs");
    EXPECT_EQ(group(kDefault)->getActivePrimaryMouseButtonTool(), "Length");
    EXPECT_EQ(modeOf(kDefault, "Length"), ToolMode::Active);

    // An unknown tool in the shortcuts is skipped; the known ones still apply.
    service.applyImagingPointerShortcutItems({{"NoSuchTool", true, 1, 0}, {"Pan", true, 1, 1}});
    // The new binding replaces the old shortcut instead of joining it: Alt with the left button is
    // gone, and Ctrl with the right button is the only one left.
    EXPECT_EQ(bindingsOf(kDefault, "Pan"), (QList<ToolBinding>{{MouseButton::Secondary, ModifierKey::Ctrl}}));
    EXPECT_EQ(group(kDefault)->getTool("NoSuchTool"), nullptr);
}

TEST_F(ToolServiceTest, PointerShortcutItemsBecomeBindings)
{
    const ToolService& service = ToolService::instance();
    using services::ImagingPointerAction;
    using services::ImagingPointerModifier;
    using services::ImagingPointerShortcutEvent;
    // The list covers a missing modifier, two valid shortcuts with different buttons, and values
    // outside the enums.
    const QList<ImagingPointerShortcutItem> items{
        {ImagingPointerShortcutEvent::WindowLevel, "", ImagingPointerModifier::None, ImagingPointerAction::LeftDrag},
        {ImagingPointerShortcutEvent::Pan, "", ImagingPointerModifier::Alt, ImagingPointerAction::LeftDrag},
        {ImagingPointerShortcutEvent::Zoom, "", ImagingPointerModifier::Ctrl, ImagingPointerAction::RightDrag},
        // Out-of-range values as a damaged store can hold them.
        {ImagingPointerShortcutEvent(7), "", ImagingPointerModifier::Ctrl, ImagingPointerAction::LeftDrag},
        {ImagingPointerShortcutEvent::Pan, "", ImagingPointerModifier(9), ImagingPointerAction::LeftDrag},
    };
    // Each item gives one entry at the same index, valid or not, so the checks below can go by
    // position.
    const auto bindings = services::imagingPointerToolBindingsFromItems(items);
    ASSERT_EQ(bindings.size(), 5);
    // No modifier means no shortcut: the entry is disabled and its numbers are 0, since a plain
    // left drag belongs to the primary tool.
    EXPECT_EQ(bindings[0], (services::ImagingPointerToolBindingConfig{"WindowLevel", false, 0, 0}));
    EXPECT_EQ(bindings[2], (services::ImagingPointerToolBindingConfig{"Zoom", true, 1, 1}));
    // An unknown event has no tool, hence the empty name; an unknown modifier keeps the tool's
    // name but gives a disabled entry.
    EXPECT_EQ(bindings[3].toolName, QString());
    EXPECT_EQ(bindings[4], (services::ImagingPointerToolBindingConfig{"Pan", false, 0, 0}));

    service.applyImagingPointerShortcutItems(bindings.mid(0, 3));
    for (const QString& groupId : {kDefault, kMpr}) {
        // A tool whose shortcut is switched off stays Active with no bindings; it does not turn
        // Passive as a former primary tool such as Length does.
        EXPECT_EQ(modeOf(groupId, "WindowLevel"), ToolMode::Active);
        EXPECT_TRUE(bindingsOf(groupId, "WindowLevel").isEmpty());
        // The shortcut moves from Shift with the left button to Ctrl with the right one. It
        // differs from the group's plain right button by its modifier, so both stand side by side.
        EXPECT_EQ(bindingsOf(groupId, "Zoom"), (QList<ToolBinding>{{MouseButton::Secondary, ModifierKey::Ctrl},
                                                                   {MouseButton::Secondary, ModifierKey::None}}));
        EXPECT_EQ(boundTool(groupId, MouseButton::Primary, ModifierKey::None), "Length");
    }
    // The service hands back the list as applied, with the disabled entry still in it.
    EXPECT_EQ(service.currentImagingPointerBindings(), bindings.mid(0, 3));
}

TEST_F(ToolServiceTest, ShortcutsAppliedWhileAShortcutToolIsPrimaryKeepThePlainLeftDrag)
{
    const ToolService& service = ToolService::instance();
    // These three tools have shortcuts of their own, so applying the shortcuts rewrites the
    // bindings of the very tool that also holds the plain left button.
    for (const char* primary : {"WindowLevel", "Pan", "Zoom"}) {
        SCOPED_TRACE(primary);
        ASSERT_TRUE(service.setPrimaryTool(primary));
        service.applyImagingPointerShortcutItems(defaultBindings());
        for (const QString& groupId : {kDefault, kMpr}) {
            EXPECT_EQ(group(groupId)->getActivePrimaryMouseButtonTool(), primary);
            EXPECT_EQ(boundTool(groupId, MouseButton::Primary, ModifierKey::None), primary);
        }
        // Its own shortcut switched off, it still answers the plain left drag.
        QList<services::ImagingPointerToolBindingConfig> off = defaultBindings();
        // Switches off the primary tool's entry alone. With Pan as primary, WindowLevel and Zoom
        // stay enabled.
        for (auto& entry : off)
            entry.enabled = entry.toolName != QLatin1String(primary) && entry.enabled;
        service.applyImagingPointerShortcutItems(off);
        // What is left without the shortcut is the plain left button; for Zoom the right button
        // comes before it, and the comparison depends on that order.
        QList<ToolBinding> kept{{MouseButton::Primary, ModifierKey::None}};
        if (QLatin1String(primary) == QLatin1String("Zoom"))
            kept.prepend({MouseButton::Secondary, ModifierKey::None}); // and its right button
        EXPECT_EQ(bindingsOf(kDefault, primary), kept);
        service.applyImagingPointerShortcutItems(defaultBindings());
    }
    ASSERT_TRUE(service.setPrimaryTool("Length"));
    // Once Zoom is no longer primary, the rounds above have left no extra binding on it.
    EXPECT_EQ(bindingsOf(kMpr, "Zoom"), (QList<ToolBinding>{{MouseButton::Primary, ModifierKey::Shift},
                                                            {MouseButton::Secondary, ModifierKey::None}}));
}

TEST_F(ToolServiceTest, ScaleOverlayCrosshairsAndBrushSizeSwitches)
{
    const ToolService& service = ToolService::instance();
    // A visible overlay is Passive: it is drawn but takes no mouse button. Switching it off makes
    // it Disabled.
    service.updateDefaultScaleOverlayVisible(true);
    EXPECT_EQ(modeOf(kDefault, "ScaleOverlay"), ToolMode::Passive);
    EXPECT_TRUE(service.isScaleOverlayVisible());
    service.updateDefaultScaleOverlayVisible(false);
    EXPECT_EQ(modeOf(kDefault, "ScaleOverlay"), ToolMode::Disabled);

    // The group leaves out tools whose class is not registered, so the switch is tried only where
    // the tool exists.
    if (group(kMpr)->getTool("Crosshairs")) {
        EXPECT_TRUE(service.setMprCrosshairsEnabled(true));
        EXPECT_EQ(modeOf(kMpr, "Crosshairs"), ToolMode::Passive);
        EXPECT_TRUE(service.setMprCrosshairsEnabled(false));
        EXPECT_EQ(modeOf(kMpr, "Crosshairs"), ToolMode::Disabled);
    }

    service.updateDefaultBrushSize(40);
    EXPECT_EQ(sizes::getBrushSizeForToolGroup(kDefault), 40);
    // The default brush size concerns the default group alone; the MPR group keeps the 25 from
    // SetUp.
    EXPECT_EQ(sizes::getBrushSizeForToolGroup(kMpr), 25);
    // The size has a lower limit of 1, so both 0 and -5 end there.
    service.updateDefaultBrushSize(0);
    EXPECT_EQ(sizes::getBrushSizeForToolGroup(kDefault), 1);
    service.updateDefaultBrushSize(-5);
    EXPECT_EQ(sizes::getBrushSizeForToolGroup(kDefault), 1);
}

TEST_F(ToolServiceTest, EnabledViewportsJoinTheGroupOfTheirKind)
{
    // Must exist before the first viewport, because the routing lines are written while viewports
    // are added.
    MessageCapture capture;
    struct Case {
        const char* id;
        RenderViewportType type;
        const char* group; // empty: none
    };
    // A stack viewport joins "default" whatever its id. A volume viewport joins "mpr" only if its
    // id starts with "mpr-" in lower case, so "MPR-1-2" joins nothing. A 3D viewport joins nothing
    // even with that prefix. The order counts, as the closing steps below pick viewports by index.
    const Case cases[] = {
        {"mpr-1-1", RenderViewportType::Volume, "mpr"},
        {"stack-1-1", RenderViewportType::Stack, "default"},
        {"mpr-stack-1", RenderViewportType::Stack, "default"},
        {"volume-1-1", RenderViewportType::Volume, ""},
        {"MPR-1-2", RenderViewportType::Volume, ""},
        {"mpr-3d", RenderViewportType::Volume3D, ""},
        {"volume3d-1", RenderViewportType::Volume3D, ""},
    };
    // EngineViewport can be neither copied nor moved, so the vector holds pointers; the viewports
    // stay open together until closed below or at the end of the test.
    std::vector<std::unique_ptr<EngineViewport>> viewports;
    for (const Case& c : cases) {
        viewports.push_back(std::make_unique<EngineViewport>(QString::fromLatin1(c.id), c.type));
        ToolGroup* found = ToolGroupManager::instance().getToolGroupForViewport(QString::fromLatin1(c.id));
        EXPECT_EQ(found ? found->id() : QString(), QString::fromLatin1(c.group)) << c.id;
    }
    // One routing line per MPR viewport: the listener is subscribed once.
    EXPECT_EQ(capture.count("MPR_SCROLL_TRACE toolgroup_add "), 1);
    // The count is taken after the viewport has joined, so the first one already reads 1.
    EXPECT_TRUE(capture.lines.filter("MPR_SCROLL_TRACE toolgroup_add ").first().contains("viewportCount= 1"));

    // Disabling an id without the prefix removes it from "default" whatever its type.
    ToolService::instance().addViewportToDefaultToolGroup("volume-1-1");
    // The routing left this volume viewport without a group, so it is added by hand; otherwise its
    // removal below would prove nothing.
    ASSERT_TRUE(group(kDefault)->hasViewport("volume-1-1"));
    // Index 3 is "volume-1-1" in the table above; 0 and 1 are the MPR and the first stack
    // viewport.
    viewports[3]->close();
    EXPECT_FALSE(group(kDefault)->hasViewport("volume-1-1"));
    viewports[0]->close();
    EXPECT_FALSE(group(kMpr)->hasViewport("mpr-1-1"));
    viewports[1]->close();
    EXPECT_FALSE(group(kDefault)->hasViewport("stack-1-1"));
}

TEST_F(ToolServiceTest, SecondInitBuildsNothingAgain)
{
    const QStringList before = group(kDefault)->toolNames();
    // A size other than the 25 of SetUp is the mark that shows whether the second init touched the
    // group.
    ToolService::instance().updateDefaultBrushSize(40);
    ToolService::instance().init();
    EXPECT_EQ(group(kDefault)->toolNames(), before);
    EXPECT_EQ(sizes::getBrushSizeForToolGroup(kDefault), 40);
    MessageCapture capture;
    // A second subscription of the listener would write the routing line twice for this one
    // viewport.
    EngineViewport mpr(QStringLiteral("mpr-2-2"), RenderViewportType::Volume);
    EXPECT_EQ(capture.count("MPR_SCROLL_TRACE toolgroup_add "), 1);
}

TEST_F(ToolServiceTest, MissingMprGroupSkipsRoutingWithALine)
{
    // Destroyed after SetUp, so the service still believes itself initialized and has to cope with
    // the missing group; the next SetUp builds it again.
    ToolGroupManager::instance().destroyToolGroup(kMpr);
    MessageCapture capture;
    EngineViewport mpr(QStringLiteral("mpr-1-2"), RenderViewportType::Volume);
    EXPECT_EQ(capture.count("MPR_SCROLL_TRACE toolgroup_add_skip"), 1);
    // Without the group there are no crosshairs to switch, which the call reports as false.
    EXPECT_FALSE(ToolService::instance().setMprCrosshairsEnabled(true));
    EXPECT_EQ(ToolGroupManager::instance().getToolGroupForViewport("mpr-1-2"), nullptr);
}

TEST_F(ToolServiceTest, LabelmapSegmentationForAViewport)
{
    namespace seg = render::tools::stateManagement::segmentation;
    const ToolService& service = ToolService::instance();
    auto& manager = seg::SegmentationStateManager::instance();
    EngineViewport stack(QStringLiteral("stack-seg-1"), RenderViewportType::Stack);
    EngineViewport volume3d(QStringLiteral("volume3d-seg"), RenderViewportType::Volume3D);

    // Four refusals: an empty viewport id, an empty segmentation id, a viewport the engine does
    // not know, and a 3D viewport. The check after them makes sure that a refused call leaves no
    // segmentation behind.
    EXPECT_FALSE(service.ensureLabelmapSegmentationForViewport(QString(), "seg-a", QString()));
    EXPECT_FALSE(service.ensureLabelmapSegmentationForViewport(stack.viewportId, QString(), QString()));
    EXPECT_FALSE(service.ensureLabelmapSegmentationForViewport("no-such-viewport", "seg-a", QString()));
    EXPECT_FALSE(service.ensureLabelmapSegmentationForViewport(volume3d.viewportId, "seg-a", QString()));
    EXPECT_FALSE(manager.hasSegmentation("seg-a"));

    ASSERT_TRUE(service.ensureLabelmapSegmentationForViewport(stack.viewportId, "seg-a", QString()));
    const auto created = manager.getSegmentation("seg-a");
    ASSERT_TRUE(created);
    // An empty label is replaced by this default text.
    EXPECT_EQ(created->label, "Segmentation");
    // The first segment is made active along with the segmentation.
    EXPECT_EQ(seg::segmentIndex::getActiveSegmentIndex("seg-a"), 1);
    // One call gives the viewport two representations of the same segmentation, labelmap and
    // contour, so the types are collected and looked up without regard to order.
    const auto representations = manager.getSegmentationRepresentations(stack.viewportId);
    QList<seg::SegmentationRepresentationType> types;
    for (const auto& representation : representations) {
        if (representation.segmentationId == "seg-a")
            types.append(representation.type);
    }
    EXPECT_TRUE(types.contains(seg::SegmentationRepresentationType::Labelmap));
    EXPECT_TRUE(types.contains(seg::SegmentationRepresentationType::Contour));
    // The new segmentation also becomes the viewport's active one.
    const auto active = manager.getActiveSegmentation(stack.viewportId);
    ASSERT_TRUE(active);
    EXPECT_EQ(active->segmentationId, "seg-a");
    // An existing segmentation keeps its label.
    EXPECT_TRUE(service.ensureLabelmapSegmentationForViewport(stack.viewportId, "seg-a", "Other"));
    EXPECT_EQ(manager.getSegmentation("seg-a")->label, "Segmentation");
    // The state manager is shared by the whole process and SetUp does not clear it, so the test
    // takes its segmentation out again.
    manager.removeSegmentation("seg-a", true);
}

// Run in its own process: nothing else may have started the service before.
TEST(ToolServiceBeforeInit, DISABLED_Child)
{
    // The DISABLED_ prefix keeps the test out of normal runs, and the variable also stops it when
    // disabled tests are run on request in a process where the service may already be started.
    if (!qEnvironmentVariableIsSet("VELMORA_TOOL_SERVICE_CHILD"))
        GTEST_SKIP() << "runs as a child of ToolServiceBeforeInit.FreshProcess";
    ToolService& service = ToolService::instance();
    // Before init there are no groups, so both calls report false.
    EXPECT_FALSE(service.setMprCrosshairsEnabled(true));
    EXPECT_FALSE(service.setPrimaryTool("Length"));
    // Shortcuts applied this early do not last: after init the default ones are in force, and
    // WindowLevel is enabled again.
    service.applyImagingPointerShortcutItems({{"WindowLevel", false, 0, 0}});
    RenderingEngine::instance()->addViewport("stack-early", RenderViewportType::Stack);

    service.init();
    // A viewport added before init had no listener to route it, and init does not pick it up
    // afterwards.
    EXPECT_EQ(ToolGroupManager::instance().getToolGroupForViewport("stack-early"), nullptr);
    EXPECT_EQ(service.currentImagingPointerBindings(), defaultBindings());
    EXPECT_EQ(bindingsOf(kDefault, "WindowLevel"), (QList<ToolBinding>{{MouseButton::Primary, ModifierKey::Ctrl}}));

    // The brush trace is read at every change of the primary tool.
    {
        // The block ends the capture before the last steps, so that later messages go to the
        // normal handler again.
        MessageCapture capture;
        service.setPrimaryTool("Angle");
        EXPECT_EQ(capture.count("BRUSH_DIAG"), 0);
        // Set between two calls in the same process, so the lines below appear only if the
        // variable is read again at each call.
        qputenv("DICOM_BRUSH_TRACE", "1");
        service.setPrimaryTool("NoSuchTool");
        service.setPrimaryTool("Pan");
        // The second Pan is deliberate: it is already primary and must give the skip line.
        service.setPrimaryTool("Pan");
        qunsetenv("DICOM_BRUSH_TRACE");
        EXPECT_EQ(capture.count("BRUSH_DIAG 主工具切换失败: 工具组缺少工具 groupId= \"default\" toolName= \"NoSuchTool\""),
                  1);
        EXPECT_EQ(capture.count("BRUSH_DIAG 主工具切换跳过: 已是当前主工具 groupId= \"mpr\" toolName= \"Pan\""), 1);
        // Angle is the tool set before tracing was on. The count of 0 viewports fits the early
        // stack viewport, which never joined the group.
        EXPECT_EQ(capture.count("BRUSH_DIAG 主工具切换 groupId= \"default\" from= \"Angle\" to= \"Pan\" success= \"true\" "
                                "viewportCount= 0"),
                  1);
    }
    // Left enabled in the groups: the tools go with the process's static objects after the
    // application object, which must exit cleanly.
    RenderingEngine::instance()->addViewport("stack-late", RenderViewportType::Stack);
    RenderingEngine::instance()->addViewport("mpr-1-1", RenderViewportType::Volume);
    EXPECT_TRUE(group(kDefault)->hasViewport("stack-late"));
    EXPECT_TRUE(group(kMpr)->hasViewport("mpr-1-1"));
}

TEST(ToolServiceBeforeInit, FreshProcess)
{
    // The child inherits the variable, so this test steps aside there and cannot start a further
    // child.
    if (qEnvironmentVariableIsSet("VELMORA_TOOL_SERVICE_CHILD"))
        GTEST_SKIP();
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("VELMORA_TOOL_SERVICE_CHILD"), QStringLiteral("1"));
    // The child runs a single test; sharding settings taken over from this run could assign it to
    // another shard and leave nothing to run.
    environment.remove(QStringLiteral("VELMORA_TEST_SHARD_COUNT"));
    environment.remove(QStringLiteral("VELMORA_TEST_SHARD_INDEX"));
    child.setProcessEnvironment(environment);
    // Both channels go into one text, so that errors written to stderr are searched and shown as
    // well.
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                velmora::test::childTestArguments(QStringLiteral("ToolServiceBeforeInit.DISABLED_Child")));
    // Waits up to five minutes; a child that could not be started also fails here.
    ASSERT_TRUE(child.waitForFinished(300000));
    const QString output = QString::fromUtf8(child.readAll());
    // A crash counts as no normal exit, even one after the test has passed, while static objects
    // are being destroyed.
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << output.toStdString();
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    // Exit code 0 alone is not enough: a run in which the test was skipped or not found would also
    // end with 0.
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test.")) << output.toStdString();
    EXPECT_FALSE(output.contains("ERROR: AddressSanitizer")) << output.toStdString();
}
