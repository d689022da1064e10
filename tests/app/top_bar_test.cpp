/*
 * Tests the top bar in two halves, without opening the browser window. The first compares the
 * plain data returned by the button builders, and the tool tips derived from pointer shortcuts,
 * with expected tables. The second drives a controller attached to a bare panel and compares both
 * the callbacks it makes and the state its buttons then show. Controller tests hand over the saved
 * state first and call refresh next, because the buttons can be looked up only once refresh has
 * built them. Expected texts come from the same language service as the real ones, so the checks
 * don't depend on the active language.
 */
#include "app/standalone/controllers/standalone_top_panel_buttons.h"
#include "app/standalone/controllers/standalone_top_panel_controller.h"
#include "common/utils/resource_paths.h"
#include "services/language_service.h"
#include "services/standalone_setting_service.h"
#include "ui/top_nav_button_group_view.h"
#include "ui/top_panel.h"

#include <gtest/gtest.h>

#include <QStringList>

#include <memory>
#include <vector>

using namespace app::standalone::controllers;

namespace {

QString text(const QString& key)
{
    return services::LanguageService::instance().text(key);
}

// One expected button. The title is held as a translation key and resolved at comparison time; the
// icon is a bare file name, which is how the builders give it before resolveIconPath is applied.
struct ButtonRow {
    const char* id;
    TopNavButtonType type;
    const char* titleKey;
    const char* icon;
};

// Joins the groups in order and drops their boundaries, which is why group sizes are checked
// separately. On the way it checks that each item is a plain button without menu entries; a wrong
// item is reported but still appended, so positions don't shift.
QList<TopNavButtonData> flatten(const QList<QList<TopNavItemData>>& groups)
{
    QList<TopNavButtonData> out;
    for (const auto& group : groups)
        for (const auto& item : group) {
            EXPECT_EQ(item.type, TopNavItemType::Button);
            EXPECT_TRUE(item.menuData.items.isEmpty());
            out.append(item.buttonData);
        }
    return out;
}

// Sets the three fields that the shortcut tests vary; anything else in the item keeps its default.
services::ImagingPointerShortcutItem pointer(services::ImagingPointerShortcutEvent event,
                                             services::ImagingPointerModifier modifier,
                                             services::ImagingPointerAction action)
{
    services::ImagingPointerShortcutItem item;
    item.event = event;
    item.modifier = modifier;
    item.action = action;
    return item;
}

} // namespace

TEST(TopBarButtons, NineteenButtonsWithTheirIdsTypesTitlesAndIcons)
{
    using T = TopNavButtonType;
    const ButtonRow centre[] = {
        {"standalone-import", T::Action, "top.import", "top_import.svg"},
        {"browse-mode", T::Primary, "top.browse", "icon_eye_open.svg"},
        {"mpr", T::Primary, "top.mpr", "top_mpr.svg"},
        {"volume-3d", T::Action, "top.volume3d", "icon_box.svg"},
        {"grid-layout", T::Action, "top.layout", "top_layout.svg"},
        {"crosshairs", T::Toggle, "top.crosshairs", "top_crosshairs.svg"},
        {"window-level", T::Primary, "top.windowLevel", "tool_window_level.svg"},
        {"invert", T::Toggle, "top.invert", "tool_invert.svg"},
        {"pan", T::Primary, "top.pan", "top_pan.svg"},
        {"zoom", T::Primary, "top.zoom", "tool_zoom.svg"},
        {"rotate-clockwise", T::Action, "top.rotate", "top_rotate.svg"},
        {"reset-view", T::Action, "top.reset", "icon_refresh_cw.svg"},
        {"cine", T::Toggle, "top.cine", "top_cine.svg"},
        {"snapshot", T::Action, "top.snapshot", "top_snapshot.svg"},
        {"export", T::Action, "top.export", "top_export.svg"},
        {"setting", T::Action, "top.settings", "top_setting.svg"},
    };
    const ButtonRow left[] = {{"left-panel", T::Toggle, "top.leftPanel", "top_panel_left.svg"}};
    const ButtonRow right[] = {{"tool-panel", T::Toggle, "top.toolPanel", "top_measure.svg"},
                               {"right-panel", T::Toggle, "top.rightPanel", "top_panel_right.svg"}};

    const QList<QList<TopNavItemData>> centreGroups = buildStandaloneButtonGroups();
    QList<int> groupSizes;
    for (const auto& group : centreGroups)
        groupSizes.append(int(group.size()));
    // The sizes add up to the 16 centre rows: import alone, then browse, MPR and 3D, then layout
    // and crosshairs, then the four from window/level to zoom, and so on. Flattening would hide a
    // button that moved across a group boundary.
    EXPECT_EQ(groupSizes, (QList<int>{1, 3, 2, 4, 2, 1, 2, 1}));

    const std::vector<std::pair<QList<TopNavButtonData>, std::vector<ButtonRow>>> areas = {
        {flatten(centreGroups), {std::begin(centre), std::end(centre)}},
        {flatten(buildStandaloneLeftButtonGroups()), {std::begin(left), std::end(left)}},
        {flatten(buildStandaloneRightButtonGroups()), {std::begin(right), std::end(right)}},
    };
    int total = 0;
    for (const auto& [buttons, rows] : areas) {
        // Fatal on purpose: the loop below indexes the buttons by row number, so the sizes must
        // agree first.
        ASSERT_EQ(buttons.size(), qsizetype(rows.size()));
        for (size_t i = 0; i < rows.size(); ++i) {
            const TopNavButtonData& b = buttons[qsizetype(i)];
            SCOPED_TRACE(rows[i].id);
            // Rows are matched by position, so a changed order fails here even when the same set
            // of ids is present.
            EXPECT_EQ(b.id, QString::fromLatin1(rows[i].id));
            EXPECT_EQ(b.type, rows[i].type);
            EXPECT_EQ(b.title, text(QString::fromLatin1(rows[i].titleKey)));
            // Comparing with text() alone would also pass if a lookup handed back the key itself,
            // since both sides would then be equal.
            EXPECT_NE(b.title, QString::fromLatin1(rows[i].titleKey)) << "the key has a translation";
            EXPECT_EQ(b.iconPath, QString::fromLatin1(rows[i].icon));
            EXPECT_TRUE(b.enabled);
            const bool pointerTool = b.id == u"window-level" || b.id == u"pan" || b.id == u"zoom";
            // Just the three pointer tools carry a tool tip in the built data, because theirs
            // names the shortcut.
            EXPECT_EQ(b.toolTip.isEmpty(), !pointerTool);
            ++total;
        }
    }
    // 16 centre, 1 left and 2 right; the captions test expects the same sum.
    EXPECT_EQ(total, 19);
}

TEST(TopBarButtons, IconFilesExist)
{
    QList<TopNavButtonData> all = flatten(buildStandaloneButtonGroups());
    all += flatten(buildStandaloneLeftButtonGroups());
    all += flatten(buildStandaloneRightButtonGroups());
    for (const TopNavButtonData& b : all) {
        // Goes through path resolution and tinting, so a name that resolves to no loadable picture
        // shows up as a null pixmap.
        const QPixmap icon = TopNavToolButton::tintIcon(
            common::utils::resolveIconPath(b.iconPath), QSize(20, 20), QColor(QStringLiteral("#C8D0D8")), 1.0);
        EXPECT_FALSE(icon.isNull()) << b.iconPath.toStdString();
    }
}

TEST(TopBarButtons, PointerToolTipsFollowTheShortcuts)
{
    using E = services::ImagingPointerShortcutEvent;
    using M = services::ImagingPointerModifier;
    using A = services::ImagingPointerAction;
    const QString leftDrag = text(QStringLiteral("settings.pointerAction.leftDrag"));
    const QString rightDrag = text(QStringLiteral("settings.pointerAction.rightDrag"));
    // Builds the expected tip from the translated pattern, with the title as first argument and
    // the shortcut as second.
    auto tip = [](const QString& title, const QString& shortcut) {
        return services::LanguageService::instance().formatText(QStringLiteral("top.shortcutTooltip"), {title, shortcut});
    };
    const QList<services::ImagingPointerShortcutItem> defaults = services::SettingService::buildDefaultImagingPointerShortcutItems();
    // The default store: window/level Ctrl, pan Alt, zoom Shift, each a left drag.
    EXPECT_EQ(buildPointerShortcutToolTip(QStringLiteral("window-level"), QStringLiteral("W"), defaults),
              tip(QStringLiteral("W"), QStringLiteral("Ctrl + ") + leftDrag));
    EXPECT_EQ(buildPointerShortcutToolTip(QStringLiteral("pan"), QStringLiteral("P"), defaults),
              tip(QStringLiteral("P"), QStringLiteral("Alt + ") + leftDrag));
    EXPECT_EQ(buildPointerShortcutToolTip(QStringLiteral("zoom"), QStringLiteral("Z"), defaults),
              tip(QStringLiteral("Z"), QStringLiteral("Shift + ") + leftDrag));
    // Were the pattern to yield the bare title, the comparisons above could not tell a tip with a
    // shortcut from one without.
    EXPECT_NE(tip(QStringLiteral("W"), QStringLiteral("x")), QStringLiteral("W")) << "the pattern is translated";

    // A store lacking the pan item, zoom unbound, window/level on a right drag.
    const QList<services::ImagingPointerShortcutItem> edited = {
        pointer(E::WindowLevel, M::Alt, A::RightDrag),
        pointer(E::Zoom, M::None, A::RightDrag),
    };
    // Modifier and drag are both read from the item: Alt with a right drag gives "Alt + " followed
    // by the right-drag label, in place of the default Ctrl and left drag.
    EXPECT_EQ(buildPointerShortcutToolTip(QStringLiteral("window-level"), QStringLiteral("W"), edited),
              tip(QStringLiteral("W"), QStringLiteral("Alt + ") + rightDrag));
    // With no item for the tool the tip is the title alone, not the pattern with an empty
    // shortcut.
    EXPECT_EQ(buildPointerShortcutToolTip(QStringLiteral("pan"), QStringLiteral("P"), edited), QStringLiteral("P"));
    // The modifier decides what counts as unbound: this item still has a right drag, yet M::None
    // gives the "none" text.
    EXPECT_EQ(buildPointerShortcutToolTip(QStringLiteral("zoom"), QStringLiteral("Z"), edited),
              tip(QStringLiteral("Z"), text(QStringLiteral("settings.common.none"))));
    // Any other id reads the window/level item.
    EXPECT_EQ(buildPointerShortcutToolTip(QStringLiteral("length"), QStringLiteral("L"), edited),
              tip(QStringLiteral("L"), QStringLiteral("Alt + ") + rightDrag));
}

// ---- the top-panel controller's mode rules ----------------------------------------------------

namespace {

// A bar with a controller whose eleven callbacks are recorded; the primary-tool and crosshairs
// answers are set by the test.
struct Harness {
    // Declared before the controller, which keeps a pointer to it; members are destroyed in
    // reverse order, so the controller goes first.
    TopPanel panel{nullptr};
    // Callbacks in the order they came, as name and argument: a bool becomes 1 or 0, so entering
    // MPR reads "mpr:1" and a 2 by 3 grid "grid:2x3".
    QStringList calls;
    bool acceptPrimary = true;
    bool acceptCrosshairs = true;
    std::unique_ptr<StandaloneTopPanelController> controller;

    Harness()
    {
        // The callbacks are told apart by position alone, and several share a signature. Swapping
        // two of the bool ones would still compile and would record calls under the wrong name.
        controller = std::make_unique<StandaloneTopPanelController>(
            &panel, [this] { calls << QStringLiteral("import"); },
            [this](const QString& id) {
                // Recorded before the answer is given, so a refused request still appears in the
                // list. The same holds for crosshairs.
                calls << QStringLiteral("primary:") + id;
                return acceptPrimary;
            },
            [this](int r, int c) { calls << QStringLiteral("grid:%1x%2").arg(r).arg(c); },
            [this](bool v) { calls << QStringLiteral("cine:%1").arg(v); },
            [this](bool v) { calls << QStringLiteral("mpr:%1").arg(v); },
            [this](bool v) { calls << QStringLiteral("toolPanel:%1").arg(v); },
            [this](bool v) { calls << QStringLiteral("left:%1").arg(v); },
            [this](bool v) { calls << QStringLiteral("right:%1").arg(v); },
            [this](bool v) {
                calls << QStringLiteral("crosshairs:%1").arg(v);
                return acceptCrosshairs;
            },
            [this](const QString& id) { calls << QStringLiteral("action:") + id; },
            [this](const QPoint&) { calls << QStringLiteral("setting"); });
    }

    TopNavToolButton* button(const char* id) const { return panel.registeredButton(QString::fromLatin1(id)); }
    // A button that isn't registered reads as not selected, and likewise as not enabled below, so
    // an id without a bar button can be queried without a crash.
    bool selected(const char* id) const { return button(id) && button(id)->selected(); }
    bool enabled(const char* id) const { return button(id) && button(id)->buttonEnabled(); }
    // Calls the button's click handler directly, with no mouse event or event loop, so effects can
    // be checked at once. The id must be on the bar; a tool such as "length", which has no button,
    // is reached through the controller instead.
    void click(const char* id) const { button(id)->onButtonClicked(); }
};

} // namespace

TEST(TopPanelController, RefreshBuildsTheBarAndReplaysThePanels)
{
    Harness h;
    // The flags are tool panel, left panel and right panel, in that order, as the replayed calls
    // below show: false, true, false gives toolPanel:0, left:1, right:0. The tool id holds only
    // spaces and counts as no saved tool.
    h.controller->updatePersistedUiState(QStringLiteral("  "), false, true, false);
    h.controller->refresh();
    // The exact list also shows that a refresh reports neither a primary tool nor a mode, although
    // it selects both on the bar.
    EXPECT_EQ(h.calls, (QStringList{"toolPanel:0", "left:1", "right:0"}));
    EXPECT_EQ(h.controller->selectedPrimaryToolId(), QStringLiteral("window-level")) << "a blank saved tool";
    EXPECT_TRUE(h.selected("browse-mode"));
    EXPECT_TRUE(h.selected("window-level"));
    EXPECT_FALSE(h.selected("tool-panel"));
    EXPECT_TRUE(h.selected("left-panel"));
    EXPECT_FALSE(h.selected("right-panel"));
    EXPECT_TRUE(h.enabled("grid-layout"));
    // The bar starts in browse mode, where the grid can be chosen and crosshairs cannot; MPR turns
    // both round.
    EXPECT_FALSE(h.enabled("crosshairs"));
    // Replayed even when nothing changed.
    h.calls.clear();
    h.controller->refresh();
    EXPECT_EQ(h.calls, (QStringList{"toolPanel:0", "left:1", "right:0"}));
}

TEST(TopPanelController, ModeRules)
{
    // One scenario. An empty calls list demands that the request makes no callback, whereas an
    // empty list of selected, unselected, enabled or disabled ids checks nothing.
    struct Step {
        const char* name;
        std::function<void(Harness&)> setUp; // state before the request
        std::function<void(Harness&)> request;
        QStringList calls;
        QStringList selected;
        QStringList unselected;
        QStringList enabled;
        QStringList disabled;
    };
    // Makes a step out of a button id. Only the pointer is captured, which holds because the ids
    // passed in are string literals.
    auto click = [](const char* id) { return [id](Harness& h) { h.click(id); }; };
    auto enterMpr = [](Harness& h) { h.click("mpr"); };
    // The order matters: crosshairs requests are ignored outside MPR, so the mode has to be
    // entered first.
    auto mprWithCrosshairs = [](Harness& h) {
        h.click("mpr");
        h.click("crosshairs");
    };
    // Does nothing. As setUp it leaves the freshly refreshed state; as request it lets a row check
    // the outcome of its setUp alone.
    auto none = [](Harness&) {};
    // Three rules run through the rows. A refused request leaves the old selection: zoom refused
    // keeps window/level, and refused crosshairs go back to unpressed. Leaving MPR also ends
    // crosshairs, reported as mpr:0 and then crosshairs:0. An accepted tool without a button, such
    // as "length", leaves no bar tool selected.
    const Step steps[] = {
        {"browse again calls nothing", none, click("browse-mode"), {}, {"browse-mode"}, {"mpr"}, {"grid-layout"}, {"crosshairs"}},
        {"mpr", none, click("mpr"), {"mpr:1"}, {"mpr"}, {"browse-mode"}, {"crosshairs"}, {"grid-layout"}},
        {"mpr shortcut enters only", enterMpr, [](Harness& h) { h.controller->triggerToggleButton(QStringLiteral("mpr")); },
         {}, {"mpr"}, {}, {"crosshairs"}, {}},
        {"browse from mpr with crosshairs on", mprWithCrosshairs, click("browse-mode"),
         {"mpr:0", "crosshairs:0"}, {"browse-mode"}, {"mpr", "crosshairs"}, {"grid-layout"}, {"crosshairs"}},
        {"crosshairs refused snaps back", [](Harness& h) { h.click("mpr"); h.acceptCrosshairs = false; },
         click("crosshairs"), {"crosshairs:1"}, {}, {"crosshairs"}, {"crosshairs"}, {}},
        {"crosshairs shortcut outside mpr", none, [](Harness& h) { h.controller->triggerToggleButton(QStringLiteral("crosshairs")); },
         {}, {}, {"crosshairs"}, {}, {}},
        {"crosshairs toggled outside mpr", none, [](Harness& h) { h.controller->onToggleButtonClicked(QStringLiteral("crosshairs"), true); },
         {}, {}, {"crosshairs"}, {}, {}},
        {"grid size", none, [](Harness& h) { h.controller->triggerGridLayout(2, 3); }, {"grid:2x3"}, {}, {}, {}, {}},
        {"grid size in mpr", enterMpr, [](Harness& h) { h.controller->triggerGridLayout(2, 2); }, {}, {}, {}, {}, {}},
        {"pan accepted", none, click("pan"), {"primary:pan"}, {"pan"}, {"window-level"}, {}, {}},
        {"pan again asks again", [](Harness& h) { h.click("pan"); }, click("pan"), {"primary:pan"}, {"pan"}, {}, {}, {}},
        {"zoom refused", [](Harness& h) { h.acceptPrimary = false; }, click("zoom"), {"primary:zoom"}, {"window-level"}, {"zoom"}, {}, {}},
        {"length by keyboard", none, [](Harness& h) { h.controller->activatePrimaryButton(QStringLiteral("length")); },
         {"primary:length"}, {}, {"window-level", "pan", "zoom"}, {}, {}},
        {"length refused", [](Harness& h) { h.acceptPrimary = false; },
         [](Harness& h) { h.controller->activatePrimaryButton(QStringLiteral("length")); }, {"primary:length"}, {"window-level"}, {}, {}, {}},
        {"cine", none, click("cine"), {"cine:1"}, {"cine"}, {}, {}, {}},
        {"cine shortcut", none, [](Harness& h) { h.controller->triggerToggleButton(QStringLiteral("cine")); }, {"cine:1"}, {"cine"}, {}, {}, {}},
        {"left panel shortcut", none, [](Harness& h) { h.controller->triggerToggleButton(QStringLiteral("left-panel")); },
         {"left:0"}, {}, {"left-panel"}, {}, {}},
        {"tool panel", none, click("tool-panel"), {"toolPanel:0"}, {}, {"tool-panel"}, {}, {}},
        {"right panel", none, click("right-panel"), {"right:0"}, {}, {"right-panel"}, {}, {}},
        {"import", none, click("standalone-import"), {"import"}, {}, {}, {}, {}},
        {"an action", none, click("rotate-clockwise"), {"action:rotate-clockwise"}, {}, {}, {}, {}},
        // Invert asks for the view's inversion to turn; the button shows what the view then says.
        {"invert asks", none, click("invert"), {"action:invert"}, {}, {"invert"}, {}, {}},
        {"invert shows the view's", [](Harness& h) { h.controller->updateInvertSelected(true); }, none, {}, {"invert"}, {}, {}, {}},
        {"invert asks again", [](Harness& h) { h.controller->updateInvertSelected(true); }, click("invert"),
         {"action:invert"}, {"invert"}, {}, {}, {}},
        {"invert kept through a rebuild", [](Harness& h) { h.controller->updateInvertSelected(true); },
         [](Harness& h) { h.controller->refreshTexts(); }, {}, {"invert"}, {}, {}, {}},
        // Over a colour image Invert does not act: disabled, its pressed state still the user's setting.
        {"invert unavailable asks nothing", [](Harness& h) {
             // Pressed first and made unavailable second, so the row can show that losing
             // availability keeps the pressed state. The request then goes straight to the
             // controller with false, past the disabled button: nothing is called and the button
             // stays pressed.
             h.controller->updateInvertSelected(true);
             h.controller->updateInvertAvailable(false);
         },
         [](Harness& h) { h.controller->onToggleButtonClicked(QStringLiteral("invert"), false); }, {}, {"invert"}, {}, {},
         {"invert"}},
        {"invert unavailable kept through a rebuild", [](Harness& h) { h.controller->updateInvertAvailable(false); },
         [](Harness& h) { h.controller->refreshTexts(); }, {}, {}, {"invert"}, {}, {"invert"}},
        {"invert available again asks", [](Harness& h) {
             // Going off and on again must leave no trace: the button is enabled and a click
             // reaches the action callback as before.
             h.controller->updateInvertAvailable(false);
             h.controller->updateInvertAvailable(true);
         },
         click("invert"), {"action:invert"}, {}, {}, {"invert"}, {}},
        {"setting", none, click("setting"), {"setting"}, {}, {}, {}, {}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        // A new harness for each step, so modes, selections and refusals from one row can't leak
        // into the next.
        Harness h;
        // All three panels start open, which is why a single click or shortcut on one is expected
        // to report 0.
        h.controller->updatePersistedUiState(QStringLiteral("window-level"), true, true, true);
        h.controller->refresh();
        step.setUp(h);
        // Drops the panel replay made by refresh and whatever setUp triggered, so the comparison
        // covers the request alone.
        h.calls.clear();
        step.request(h);
        EXPECT_EQ(h.calls, step.calls);
        for (const QString& id : step.selected)
            EXPECT_TRUE(h.selected(id.toLatin1().constData())) << id.toStdString() << " selected";
        for (const QString& id : step.unselected)
            EXPECT_FALSE(h.selected(id.toLatin1().constData())) << id.toStdString() << " unselected";
        for (const QString& id : step.enabled)
            EXPECT_TRUE(h.enabled(id.toLatin1().constData())) << id.toStdString() << " enabled";
        for (const QString& id : step.disabled)
            EXPECT_FALSE(h.enabled(id.toLatin1().constData())) << id.toStdString() << " disabled";
    }
}

TEST(TopPanelController, SavedToolWithoutABarButtonSelectsNone)
{
    Harness h;
    // Unlike a blank id, "length" is a real tool that merely has no button, so it is not replaced
    // by window/level and no bar tool lights up.
    h.controller->updatePersistedUiState(QStringLiteral("length"), true, true, true);
    h.controller->refresh();
    EXPECT_FALSE(h.selected("window-level"));
    EXPECT_FALSE(h.selected("pan"));
    EXPECT_FALSE(h.selected("zoom"));
    h.controller->clearViewportToolSelection();
    // Clearing leaves the id empty; the fallback to window/level seen with a blank saved tool does
    // not apply here.
    EXPECT_TRUE(h.controller->selectedPrimaryToolId().isEmpty());
}

TEST(TopPanelController, LanguageRebuildKeepsEveryState)
{
    Harness h;
    // The left panel starts closed while the other two are open, so the rebuild has to keep both
    // values and can't pass by resetting the panels to one default.
    h.controller->updatePersistedUiState(QStringLiteral("window-level"), true, false, true);
    h.controller->refresh();
    // MPR comes before crosshairs, which can't be switched on without it. Clicking pan takes the
    // selection from window/level, which is why that id is expected unselected below.
    h.click("mpr");
    h.click("crosshairs");
    h.click("pan");
    h.click("cine");
    h.calls.clear();
    h.controller->refreshTexts();
    // Unlike refresh, refreshTexts does not replay the panel callbacks: changing the language must
    // not act on the views.
    EXPECT_TRUE(h.calls.isEmpty());
    for (const char* id : {"mpr", "crosshairs", "pan", "cine", "tool-panel", "right-panel"})
        EXPECT_TRUE(h.selected(id)) << id;
    for (const char* id : {"browse-mode", "window-level", "left-panel"})
        EXPECT_FALSE(h.selected(id)) << id;
    // Enabled states survive as well: still in MPR, so the grid stays off and crosshairs stay on.
    EXPECT_FALSE(h.enabled("grid-layout"));
    EXPECT_TRUE(h.enabled("crosshairs"));
}

TEST(TopPanelController, NullPanelStillCallsBack)
{
    // Captured by reference, so it is declared ahead of the controller and outlives it.
    QStringList calls;
    StandaloneTopPanelController controller(
        nullptr, {}, {}, [&](int r, int c) { calls << QStringLiteral("grid"); }, {}, {}, {},
        [&](bool v) { calls << QStringLiteral("left:%1").arg(v); }, {}, {}, {}, {});
    controller.refresh();
    // Without a panel refresh makes no replay either: the left-panel callback is set, yet nothing
    // is recorded.
    EXPECT_TRUE(calls.isEmpty());
    // The toggle works from state held in the controller, as there is no button to ask. The left
    // panel counts as open at the start, so one toggle reports left:0. The grid choice passes
    // because the controller is not in MPR.
    controller.triggerToggleButton(QStringLiteral("left-panel"));
    controller.onGridLayoutSelected(1, 2);
    EXPECT_EQ(calls, (QStringList{"left:0", "grid"}));
}
