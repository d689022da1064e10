/*
 * Checks how TopPanel turns button clicks into owner callbacks and how it finds its buttons by id.
 * The panel is filled from item lists for its centre, left and right sections; clicks then go
 * through a registered button or straight into the panel's click entry, and a recorder writes each
 * callback as a string. A centre rebuild clears the whole id registry, so the tests fill the
 * centre first and the sides after it.
 */
#include "ui/top_nav_button_group_view.h"
#include "ui/top_nav_button_menu.h"
#include "ui/top_panel.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QPointer>
#include <QStringList>

namespace {

// The id doubles as the title. The item type keeps its default, from which the panel builds a
// plain button.
TopNavItemData button(const char* id, TopNavButtonType type)
{
    TopNavItemData item;
    item.buttonData.id = QString::fromLatin1(id);
    item.buttonData.title = QString::fromLatin1(id);
    item.buttonData.iconPath = QStringLiteral("icon_info.svg");
    item.buttonData.type = type;
    return item;
}

// Takes only the button data of each alternative and names no current one, so that choice is left
// to the menu.
TopNavItemData menu(const char* id, QList<TopNavItemData> alternatives)
{
    TopNavItemData item;
    item.type = TopNavItemType::Menu;
    item.menuData.id = QString::fromLatin1(id);
    for (const auto& alternative : alternatives)
        item.menuData.items.append(alternative.buttonData);
    return item;
}

// Turns each callback into a short text, so one list comparison checks which handler ran, with
// which arguments, and that no other ran. The handlers keep the recorder's address, so it must not
// be moved after install.
struct Recorder {
    QStringList calls;
    QPoint settingAnchor;
    void install(TopPanel& panel)
    {
        panel.setPrimaryButtonClickedHandler([this](const QString& id) { calls << "primary:" + id; });
        panel.setActionButtonClickedHandler([this](const QString& id) { calls << "action:" + id; });
        panel.setToggleButtonClickedHandler(
            [this](const QString& id, bool on) { calls << QStringLiteral("toggle:%1:%2").arg(id).arg(on); });
        panel.setGridLayoutSelectedHandler([this](int r, int c) { calls << QStringLiteral("grid:%1x%2").arg(r).arg(c); });
        // The anchor depends on where the window sits on screen, so it is stored apart from the
        // text that the cases compare.
        panel.setSettingButtonClickedHandler([this](const QPoint& p) {
            calls << QStringLiteral("setting");
            settingAnchor = p;
        });
    }
};

} // namespace

TEST(TopPanel, RoutesClicksByTypeAndId)
{
    using T = TopNavButtonType;
    TopPanel panel(nullptr);
    panel.resize(1280, 64);
    Recorder recorder;
    recorder.install(panel);
    panel.updateCenterButtonGroups({{button("pan", T::Primary), button("cine", T::Toggle), button("invert", T::Action),
                                     button("grid-layout", T::Action), button("setting", T::Action)},
                                    {menu("tools", {button("angle", T::Toggle), button("length", T::Primary)})}});
    panel.show();
    const struct {
        const char* id;
        T type;
        QStringList expected;
    } cases[] = {
        {"pan", T::Primary, {"primary:pan"}},
        {"cine", T::Toggle, {"toggle:cine:1"}}, // the button has flipped itself first
        {"invert", T::Action, {"action:invert"}},
        {"grid-layout", T::Action, {}},           // opens the popup, calls nothing
        {"setting", T::Action, {"setting"}},
        {"angle", T::Toggle, {}},                 // a toggle inside a menu has no toggle entry
        {"grid-layout", T::Primary, {"primary:grid-layout"}},
        {"unknown", T::Action, {"action:unknown"}},
    };
    for (const auto& c : cases) {
        // Cleared for each case, so a callback left from an earlier click cannot satisfy or spoil
        // the next comparison.
        recorder.calls.clear();
        // A real button is clicked when both id and type match, which includes its own state
        // change: "cine" turns on before the panel reports 1. Otherwise the panel is called
        // directly. That covers ids without a registered button, and "grid-layout" as Primary,
        // whose button is an Action; there the type wins and the click counts as an ordinary
        // primary one.
        if (TopNavToolButton* b = panel.registeredButton(QString::fromLatin1(c.id)); b && b->type() == c.type)
            b->onButtonClicked();
        else
            panel.onButtonClicked(QString::fromLatin1(c.id), c.type);
        EXPECT_EQ(recorder.calls, c.expected) << c.id;
    }
    ASSERT_NE(panel.layoutPopup(), nullptr);
    // Still open from the "grid-layout" action case, since none of the later cases closed it.
    EXPECT_TRUE(panel.layoutPopup()->isVisible());
    panel.layoutPopup()->onLayoutSelected(2, 3);
    TopNavToolButton* setting = panel.registeredButton(QStringLiteral("setting"));
    panel.onSettingButtonClicked();
    // The anchor is given in screen coordinates: 516 pixels left of the button's left edge and 7
    // below its bottom.
    EXPECT_EQ(recorder.settingAnchor, setting->mapToGlobal(QPoint(-516, setting->height() + 7)));
    EXPECT_TRUE(recorder.calls.contains(QStringLiteral("grid:2x3")));

    // A centre rebuild hides the popup.
    panel.updateCenterButtonGroups({});
    EXPECT_FALSE(panel.layoutPopup()->isVisible());
}

TEST(TopPanel, SettingWithoutItsHandlerCallsNothingElse)
{
    TopPanel panel(nullptr);
    Recorder recorder;
    recorder.install(panel);
    // Only this handler is emptied. The others stay installed, so a fallback of "setting" to the
    // general action handler would show up as "action:setting".
    panel.setSettingButtonClickedHandler({});
    panel.updateCenterButtonGroups({{button("setting", TopNavButtonType::Action)}});
    panel.registeredButton(QStringLiteral("setting"))->onButtonClicked();
    EXPECT_TRUE(recorder.calls.isEmpty());
}

TEST(TopPanel, RegistryLookupsAndSideRebuilds)
{
    using T = TopNavButtonType;
    TopPanel panel(nullptr);
    panel.updateCenterButtonGroups({{button("pan", T::Primary), menu("tools", {button("angle", T::Primary), button("length", T::Primary)})}});
    panel.updateLeftButtonGroups({{button("left-panel", T::Toggle)}});
    // isVisible() also depends on the ancestors, so the panel must be shown for the section checks
    // further down to mean anything.
    panel.show();

    EXPECT_TRUE(panel.updatePrimaryButtonSelected(QStringLiteral("pan"), true));
    EXPECT_TRUE(panel.updatePrimaryButtonSelected(QStringLiteral("pan"), true)) << "already selected still answers true";
    // Selection goes by id into menus as well, whereas enabling and tooltips reach only registered
    // buttons, as the next two checks show.
    EXPECT_TRUE(panel.updatePrimaryButtonSelected(QStringLiteral("length"), true)) << "reaches the menu";
    EXPECT_FALSE(panel.updateButtonEnabled(QStringLiteral("length"), false)) << "menu alternatives are never reached";
    EXPECT_FALSE(panel.updateButtonToolTip(QStringLiteral("length"), QStringLiteral("x")));
    EXPECT_TRUE(panel.updateToggleButtonSelected(QStringLiteral("left-panel"), true));
    EXPECT_FALSE(panel.updateToggleButtonSelected(QStringLiteral("pan"), true)) << "not a toggle";
    EXPECT_TRUE(panel.updateButtonToolTip(QStringLiteral("left-panel"), QStringLiteral("tip")));
    EXPECT_EQ(panel.registeredButton(QStringLiteral("left-panel"))->toolTip(), QStringLiteral("tip"));

    // A centre rebuild drops every registration, the left section's included.
    panel.updateCenterButtonGroups({{button("pan", T::Primary)}});
    // The left section itself was not rebuilt, yet its button can no longer be found by id.
    // Filling the section again registers it anew.
    EXPECT_FALSE(panel.updateButtonEnabled(QStringLiteral("left-panel"), false));
    panel.updateLeftButtonGroups({{button("left-panel", T::Toggle)}});
    EXPECT_TRUE(panel.updateButtonEnabled(QStringLiteral("left-panel"), false));

    // An empty list hides the section; a list of empty groups shows it without buttons.
    panel.updateLeftButtonGroups({});
    EXPECT_FALSE(panel.leftSectionHost()->isVisible());
    // One empty group is not the same as no groups: the outer list has one entry, so the section
    // counts as present.
    panel.updateLeftButtonGroups({{}});
    EXPECT_TRUE(panel.leftSectionHost()->isVisible());
    panel.updateLeftButtonGroups({{button("left-panel", T::Toggle)}});
    EXPECT_TRUE(panel.leftSectionHost()->isVisible());
}

TEST(TopPanel, ButtonsOfAReplacedSideViewAreNeverTouched)
{
    TopPanel panel(nullptr);
    // Done first because a centre rebuild would also wipe the entries of the right section.
    panel.updateCenterButtonGroups({});
    panel.updateRightButtonGroups({{button("right-panel", TopNavButtonType::Toggle), button("extra", TopNavButtonType::Action)}});
    // QPointer turns null when the button is destroyed, so the test can watch its end without
    // holding a dangling pointer.
    QPointer<TopNavToolButton> old = panel.registeredButton(QStringLiteral("extra"));
    ASSERT_TRUE(old);
    // The replacement lacks "extra": its entry stays until the next centre rebuild, but the button
    // dies with its view.
    panel.updateRightButtonGroups({{button("right-panel", TopNavButtonType::Toggle)}});
    // Carries out pending deleteLater requests at once; otherwise they would wait for an event
    // loop, which the test does not run.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(old.isNull());
    EXPECT_FALSE(panel.updateButtonEnabled(QStringLiteral("extra"), false));
    EXPECT_FALSE(panel.updateButtonToolTip(QStringLiteral("extra"), QStringLiteral("x")));
    // The id is stale and the type is Toggle, for which the panel wants the button's selected
    // state. The call has to cope with the button being gone.
    panel.onButtonClicked(QStringLiteral("extra"), TopNavButtonType::Toggle);
    EXPECT_TRUE(panel.updateToggleButtonSelected(QStringLiteral("right-panel"), true));
}
