// The settings page's shortcut editor driven through the launched controller: its rows, key
// capture with real key presses, pointer edits, clashes and restore defaults, checked against the
// live shortcuts, the tool service's bindings and the settings file as Python reads it.

#include "app/standalone/controllers/standalone_app_controller.h"
#include "app/standalone/controllers/standalone_top_panel_controller.h"
#include "services/imaging_pointer_tool_binding_config.h"
#include "services/language_service.h"
#include "services/tool_service.h"
#include "ui/settings_page.h"
#include "ui/settings_page_controls.h"
#include "ui/top_nav_tool_button.h"
#include "ui/top_panel.h"

#include "support/app_profile.h"
#include "support/controller_dialogs.h"
#include "support/live_shortcuts.h"
#include "support/modal_driver.h"
#include "ui/settings_page_test_support.h"
#include "support/future_wait.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QShortcut>
#include <QTest>

#include <memory>

using app::standalone::controllers::StandaloneAppController;
using services::ImagingPointerAction;
using services::ImagingPointerModifier;
using services::ImagingPointerShortcutEvent;
using services::ImagingPointerShortcutItem;
using services::ImagingPointerToolBindingConfig;
using services::SettingService;
using services::SettingShortcutEvent;
using services::SettingShortcutItem;
using settings_test::controlsOf;
using settings_test::flushDeletes;
using settings_test::rowOfTitle;
using settings_test::text;
using velmora::test::AppProfile;
using velmora::test::liveShortcutKeys;

namespace {

// The shortcut keys of an INI settings file as Python's configparser reads them: "a/b/c" -> value.
QJsonObject shortcutKeysReadByPython(const QString& file)
{
    // QSettings puts the first part of a key into the section and joins the rest with backslashes,
    // so "shortcuts\keyboard\NextImage\key" under [standalone] becomes
    // "standalone/shortcuts/keyboard/NextImage/key". Setting optionxform to str keeps the letter
    // case, which configparser would otherwise lower, and interpolation is off so that a percent
    // sign in a value stays plain text. Keys outside the shortcuts are dropped, which lets tests
    // count what is left.
    static const char* const script = R"PY(
import configparser, json, sys
ini = configparser.ConfigParser(interpolation=None, strict=False)
ini.optionxform = str
ini.read(sys.argv[1], encoding="utf-8")
out = {}
for section in ini.sections():
    for key, value in ini.items(section):
        path = section + "/" + key.replace("\\", "/")
        if path.startswith("standalone/shortcuts/"):
            out[path] = value
print(json.dumps(out))
)PY";
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), QString::fromUtf8(script), file});
    // A failed run gives an empty object, and so does a settings file without shortcut keys. A
    // file that does not exist yet counts as the latter, because configparser skips missing files.
    if (!python.waitForFinished(60000) || python.exitCode() != 0)
        return {};
    // INI values have no type, so every value arrives as a string; tests compare toString() with
    // texts such as "0", not with numbers.
    return QJsonDocument::fromJson(python.readAllStandardOutput()).object();
}

// The result points into the list passed in. With a temporary list, as in
// savedItem(settings.savedShortcutItems(), ...)->key, it is valid only until the end of that
// expression.
const SettingShortcutItem* savedItem(const QList<SettingShortcutItem>& items, SettingShortcutEvent event)
{
    for (const SettingShortcutItem& item : items)
        if (item.event == event)
            return &item;
    // Null means that the list has no item for the event; callers that dereference at once rely on
    // the event being in the default list.
    return nullptr;
}

// Finds a row by its exact id, for example "NextImage" or "pointer:Pan". The pointer leads into
// the list given, so look the row up again after an edit that rebuilds the rows.
const SettingsShortcutPreviewRowData* rowWithId(const QList<SettingsShortcutPreviewRowData>& rows, const QString& id)
{
    for (const SettingsShortcutPreviewRowData& row : rows)
        if (row.id == id)
            return &row;
    return nullptr;
}

// Launches a controller in a profile of its own for each test and puts the process-wide services
// back afterwards. The setting, tool and language services are singletons, so a change left behind
// would reach the next test.
class ShortcutEditorTest : public ::testing::Test {
protected:
    AppProfile profile;
    // Held by pointer so that it can be created after the language is set and destroyed in
    // TearDown before the services are reset.
    std::unique_ptr<StandaloneAppController> controller;

    void SetUp() override
    {
        ASSERT_TRUE(profile.isValid());
        // Fixes the language before the controller builds any text, so that the result does not
        // depend on the system's language or on an earlier test.
        services::LanguageService::instance().applyConfiguredLanguage(QStringLiteral("en"));
        controller = std::make_unique<StandaloneAppController>(qApp);
        controller->launch();
    }

    void TearDown() override
    {
        // The controller goes first, and pending widget deletions are carried out, so that no
        // window is left to react to the resets below.
        controller.reset();
        flushDeletes();
        // The setting service outlives the sandbox: leave it, and the tool service, as a fresh start would.
        SettingService& settings = SettingService::instance();
        // The order matters: the editing lists return to the defaults, then become the saved
        // lists, and the tool service is given its bindings from those saved lists.
        settings.resetEditingToDefault();
        settings.saveEditingToMemory();
        services::ToolService::instance().applyImagingPointerShortcutItems(
            services::imagingPointerToolBindingsFromItems(settings.savedImagingPointerShortcutItems()));
        // The panel states and the primary tool are settings too, and the tests toggle the left
        // panel, so they are set back along with the shortcuts.
        settings.saveStandaloneLeftPanelVisible(true);
        settings.saveStandaloneRightPanelVisible(true);
        settings.saveStandaloneToolPanelVisible(true);
        settings.saveStandalonePrimaryToolButtonId(QStringLiteral("window-level"));
        // One test switches to German; without this line the language would stay active for the
        // tests after it.
        services::LanguageService::instance().applyConfiguredLanguage(QStringLiteral("en"));
    }

    // Valid from SetUp until TearDown resets the controller.
    StandaloneBrowserWindow& window() { return controller->browserWindow(); }
    SettingsPage& page() { return *window().settingsPage(); }

    // The settings page opened from the top bar, its Shortcuts section shown, the window active
    // (window shortcuts need it).
    void openShortcutSection()
    {
        // Goes through the top bar button's own click handler, so the page opens by the same path
        // as for a user.
        window().topPanel()->registeredButton(QStringLiteral("setting"))->onButtonClicked();
        ASSERT_TRUE(window().isSettingsPageVisible());
        // Section 1 is the shortcuts section. The flush that follows clears out widgets waiting
        // for deletion, so that later searches by title or object name find only current ones.
        page().selectSection(1);
        flushDeletes();
        window().activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window(), velmora::test::kShortestStateDeadlineMs)) << "the window never became active";
    }

    // Starts a key capture with a real click on the row's button. The key is the full one
    // including ".title", since rows are found by their displayed title. A failed assertion leaves
    // only this helper, not the calling test.
    void clickChange(const char* titleKey)
    {
        QWidget* row = rowOfTitle(page(), text(titleKey));
        ASSERT_NE(row, nullptr) << titleKey;
        const auto buttons = controlsOf<ShortcutActionButton>(*row);
        // Exactly one such button identifies a keyboard row; pointer rows offer two selectors
        // instead.
        ASSERT_EQ(buttons.size(), 1) << titleKey;
        QTest::mouseClick(buttons.first(), Qt::LeftButton);
        flushDeletes();
    }

    // Reads the panel state from the top bar button, which is selected while the panel is shown.
    bool leftPanelShown() const
    {
        return controller->browserWindow().topPanel()->registeredButton(QStringLiteral("left-panel"))->selected();
    }
};

} // namespace

// Checks the row data field by field in German, so that translated texts can be told from those
// that stay English, and then checks that the page displays the same data.
TEST_F(ShortcutEditorTest, RowsFollowTheEditingListsInTheActiveLanguage)
{
    SettingService& settings = SettingService::instance();
    services::LanguageService::instance().applyConfiguredLanguage(QStringLiteral("de"));
    // Through the settings store a key can hold Backspace, which the capture never assigns; Reset
    // cleared; and the pointer rows with no modifier and with a right drag.
    QList<SettingShortcutItem> items = settings.editingShortcutItems();
    // Works on a copy of the editing list, which takes effect only when it is handed back below.
    // Only the key of the tool panel item is replaced, so its Ctrl stays and the row becomes
    // Ctrl+Backspace.
    for (SettingShortcutItem& item : items) {
        if (item.event == SettingShortcutEvent::ToggleToolPanel)
            item.key = Qt::Key_Backspace;
        if (item.event == SettingShortcutEvent::Reset)
            settings.clearShortcutItem(item);
    }
    settings.updateEditingShortcutItems(items);
    QList<ImagingPointerShortcutItem> pointers = settings.editingImagingPointerShortcutItems();
    // The pointer items come in the order Window/Level, Pan, Zoom. Window/Level loses its
    // modifier, Pan gets the right drag and Zoom keeps its default for comparison.
    pointers[0].modifier = ImagingPointerModifier::None;
    pointers[1].action = ImagingPointerAction::RightDrag;
    settings.updateEditingImagingPointerShortcutItems(pointers);
    // Starts a capture without the page, so exactly one row, NextImage, is expected to be marked
    // as capturing.
    controller->handleShortcutChangeClicked(QStringLiteral("NextImage"));

    const QString common = QStringLiteral("Allgemeine Tastenkürzel");
    const QString image = text("settings.shortcuts.group.image");
    // Compares with a literal German text. Without it, all later comparisons through text() would
    // also pass if the language had not changed.
    ASSERT_EQ(text("settings.shortcuts.group.common"), common) << "German texts are active";
    // The keycaps are translated while shortcutText is not: Backspace has the cap "Rücktaste" but
    // the text "Ctrl+Backspace", and a cleared row has the cap "Keine" but the text "None".
    const struct {
        QString id;
        QString group;
        const char* titleKey;
        QStringList keycaps;
        QString shortcutText;
        bool capturing;
    } keyboard[] = {
        {"Setting", common, "settings.shortcuts.rows.openSettings", {"Ctrl", ","}, "Ctrl+,", false},
        {"ToggleLeftPanel", common, "settings.shortcuts.rows.toggleLeftPanel", {"Ctrl", "L"}, "Ctrl+L", false},
        {"ToggleRightPanel", common, "settings.shortcuts.rows.toggleRightPanel", {"Ctrl", "R"}, "Ctrl+R", false},
        {"ToggleToolPanel", common, "settings.shortcuts.rows.toggleToolPanel", {"Ctrl", "Rücktaste"}, "Ctrl+Backspace", false},
        {"PreviousImage", image, "settings.shortcuts.rows.previousImage", {"↑"}, "↑", false},
        {"NextImage", image, "settings.shortcuts.rows.nextImage", {"↓"}, "↓", true},
        {"Reset", image, "settings.shortcuts.rows.resetView", {"Keine"}, "None", false},
    };
    const QString leftDrag = QStringLiteral("Ziehen mit linker Taste");
    const QString rightDrag = QStringLiteral("Ziehen mit rechter Taste");
    // The options are listed in display order, which differs from their numeric order: Alt is 3
    // and comes before Shift, which is 2. Code must therefore go by the value and not by the
    // position.
    const QList<std::pair<int, QString>> modifierOptions{{0, "Keine"}, {1, "Ctrl"}, {3, "Alt"}, {2, "Shift"}};
    const QList<std::pair<int, QString>> actionOptions{{0, leftDrag}, {1, rightDrag}};
    const struct {
        QString id;
        const char* titleKey;
        int modifier;
        int action;
        QString modifierText;
        QString actionText;
        QString icon;
    } pointer[] = {
        {"pointer:WindowLevel", "settings.shortcuts.rows.windowLevel", 0, 0, "Keine", leftDrag, "mouse_left_click_outline.svg"},
        {"pointer:Pan", "settings.shortcuts.rows.panImage", 3, 1, "Alt", rightDrag, "mouse_right_click_outline.svg"},
        {"pointer:Zoom", "settings.shortcuts.rows.zoomImage", 2, 0, "Shift", leftDrag, "mouse_left_click_outline.svg"},
    };

    const QList<SettingsShortcutPreviewRowData> rows = controller->buildSettingsPageShortcutRows();
    // Seven keyboard rows and three pointer rows make ten. The check is fatal because the loops
    // below index the list by these counts.
    ASSERT_EQ(rows.size(), qsizetype(std::size(keyboard) + std::size(pointer)));
    for (std::size_t i = 0; i < std::size(keyboard); ++i) {
        const auto& expected = keyboard[i];
        const SettingsShortcutPreviewRowData& row = rows[qsizetype(i)];
        SCOPED_TRACE(expected.id.toStdString());
        EXPECT_EQ(row.id, expected.id);
        EXPECT_EQ(row.groupTitle, expected.group);
        EXPECT_EQ(row.title, text((std::string(expected.titleKey) + ".title").c_str()));
        EXPECT_EQ(row.description, text((std::string(expected.titleKey) + ".description").c_str()));
        EXPECT_FALSE(row.title.isEmpty());
        // If a text were missing and the lookup gave back its key, the comparison above would
        // still hold, as both sides would be the key. This line catches that case.
        EXPECT_NE(row.title, QString::fromLatin1(expected.titleKey) + QStringLiteral(".title")) << "translated";
        EXPECT_EQ(row.keycapTexts, expected.keycaps);
        EXPECT_EQ(row.shortcutText, expected.shortcutText);
        EXPECT_TRUE(row.changeable);
        EXPECT_EQ(row.capturing, expected.capturing);
        EXPECT_FALSE(row.pointerRow);
        EXPECT_TRUE(row.pointerText.isEmpty());
        EXPECT_TRUE(row.pointerIconName.isEmpty());
        EXPECT_TRUE(row.modifierOptions.isEmpty());
        EXPECT_FALSE(row.conflict);
    }
    for (std::size_t i = 0; i < std::size(pointer); ++i) {
        const auto& expected = pointer[i];
        // Pointer rows follow the keyboard rows, so entry i is at 7 + i; Pan, with i = 1, is row
        // 8.
        const SettingsShortcutPreviewRowData& row = rows[qsizetype(std::size(keyboard) + i)];
        SCOPED_TRACE(expected.id.toStdString());
        EXPECT_EQ(row.id, expected.id);
        EXPECT_EQ(row.groupTitle, image);
        EXPECT_EQ(row.title, text((std::string(expected.titleKey) + ".title").c_str()));
        EXPECT_EQ(row.description, text((std::string(expected.titleKey) + ".description").c_str()));
        // Unlike on keyboard rows, shortcutText is translated here: Pan gives "Alt + Ziehen mit
        // rechter Taste".
        EXPECT_EQ(row.shortcutText, expected.modifierText + QStringLiteral(" + ") + expected.actionText);
        EXPECT_EQ(row.keycapTexts, QStringList{expected.modifierText});
        EXPECT_EQ(row.pointerText, expected.actionText);
        EXPECT_EQ(row.pointerIconName, expected.icon);
        EXPECT_TRUE(row.pointerRow);
        EXPECT_FALSE(row.changeable);
        EXPECT_FALSE(row.capturing);
        EXPECT_EQ(row.modifierValue, expected.modifier);
        EXPECT_EQ(row.actionValue, expected.action);
        EXPECT_EQ(row.modifierOptions, modifierOptions);
        EXPECT_EQ(row.actionOptions, actionOptions);
        // Without a modifier there is no binding, so choosing a drag button would have no effect.
        // Window/Level with modifier 0 is disabled; Pan with 3 and Zoom with 2 are enabled.
        EXPECT_EQ(row.actionEnabled, expected.modifier != 0);
        EXPECT_FALSE(row.conflict);
    }
    // The page shows what the controller built, the translated keycaps among it.
    EXPECT_EQ(page().shortcutRowsData().size(), rows.size());
    page().selectSection(1);
    flushDeletes();
    QWidget* toolPanelRow = rowOfTitle(page(), text("settings.shortcuts.rows.toggleToolPanel.title"));
    ASSERT_NE(toolPanelRow, nullptr);
    // Collects the labels of this one row by object name, in child order, to compare the drawn
    // caps with the row data.
    QStringList caps;
    for (QLabel* cap : toolPanelRow->findChildren<QLabel*>(QStringLiteral("settingsShortcutKeycap")))
        caps.append(cap->text());
    EXPECT_EQ(caps, (QStringList{"Ctrl", "Rücktaste"}));
}

// Feeds the row builder one item for each case, without a key, to check which group an event falls
// into and whether it has a title and a description of its own.
TEST_F(ShortcutEditorTest, GroupsAndTextsOfEveryKindOfEvent)
{
    // Items of events beyond the default list, as a longer list would hold them.
    const struct {
        // For an event with titled set to false the row still appears, in its group, but with an
        // empty title and description.
        SettingShortcutEvent event;
        const char* groupKey;
        bool titled;
    } cases[] = {
        {SettingShortcutEvent::ZoomIn, "settings.shortcuts.group.image", false},
        {SettingShortcutEvent::NextSeries, "settings.shortcuts.group.image", false},
        {SettingShortcutEvent::Zoom, "settings.shortcuts.group.image", false},
        {SettingShortcutEvent::StackScroll, "settings.shortcuts.group.image", false},
        {SettingShortcutEvent::Reset, "settings.shortcuts.group.image", true},
        {SettingShortcutEvent::ToggleToolPanel, "settings.shortcuts.group.common", true},
        {SettingShortcutEvent::Setting, "settings.shortcuts.group.common", true},
        {SettingShortcutEvent::Length, "settings.shortcuts.group.annotation", false},
        {SettingShortcutEvent::Link, "settings.shortcuts.group.annotation", false},
        {SettingShortcutEvent::Magnify, "settings.shortcuts.group.annotation", false},
        {SettingShortcutEvent::Layout11, "settings.shortcuts.group.layout", false},
        {SettingShortcutEvent::Layout33, "settings.shortcuts.group.layout", false},
        {SettingShortcutEvent::Rotate90, "settings.shortcuts.group.actions", false},
        {SettingShortcutEvent::Invert, "settings.shortcuts.group.actions", false},
        {SettingShortcutEvent::Play, "settings.shortcuts.group.actions", false},
        {SettingShortcutEvent::Mpr, "settings.shortcuts.group.actions", false},
        {SettingShortcutEvent::ScreenShot, "settings.shortcuts.group.actions", false},
        {SettingShortcutEvent(46), "settings.shortcuts.group.other", false},
    };
    SettingService& settings = SettingService::instance();
    QList<SettingShortcutItem> items;
    // Only the event and the name are set. The item has no key, so each row must show the none
    // text as its keycap and the untranslated "None" as its shortcut text.
    for (const auto& c : cases) {
        SettingShortcutItem item;
        item.event = c.event;
        item.name = settings.shortcutEventName(c.event);
        items.append(item);
    }
    settings.updateEditingShortcutItems(items);
    const QList<SettingsShortcutPreviewRowData> rows = controller->buildSettingsPageShortcutRows();
    // The 18 cases plus the 3 pointer rows give 21; replacing the keyboard list leaves the pointer
    // rows in place.
    ASSERT_EQ(rows.size(), qsizetype(std::size(cases)) + 3);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const SettingsShortcutPreviewRowData& row = rows[qsizetype(i)];
        SCOPED_TRACE(int(cases[i].event));
        EXPECT_EQ(row.groupTitle, text(cases[i].groupKey));
        EXPECT_EQ(row.title.isEmpty(), !cases[i].titled);
        EXPECT_EQ(row.description.isEmpty(), !cases[i].titled);
        EXPECT_EQ(row.keycapTexts, QStringList{text("settings.common.none")});
        EXPECT_EQ(row.shortcutText, QStringLiteral("None"));
    }
    // The pointer rows still come last, after the replaced keyboard rows.
    EXPECT_EQ(rows.last().id, QStringLiteral("pointer:Zoom"));
}

// Checks the conversion from stored items to tool bindings on its own, with values the editor does
// not offer, and then the bindings that start-up applied.
TEST_F(ShortcutEditorTest, PointerBindingsBuiltFromTheItems)
{
    // Takes plain numbers so that a case can hold a modifier, action or event that has no name in
    // its enum.
    const auto item = [](ImagingPointerShortcutEvent event, int modifier, int action, bool clash = false) {
        ImagingPointerShortcutItem out;
        out.event = event;
        out.modifier = ImagingPointerModifier(modifier);
        out.action = ImagingPointerAction(action);
        out.hasClash = clash;
        return out;
    };
    using E = ImagingPointerShortcutEvent;
    // A config holds the tool name, whether the binding is active, the modifier and the button.
    // Unknown values are treated differently: modifier 7 becomes 0 and turns the binding off,
    // while action 5 becomes the primary button 0 and leaves it on. A clash turns the binding off
    // but keeps its modifier.
    const struct {
        const char* what;
        ImagingPointerShortcutItem item;
        ImagingPointerToolBindingConfig config;
    } cases[] = {
        {"modifier None: no binding", item(E::WindowLevel, 0, 0), {"WindowLevel", false, 0, 0}},
        {"Ctrl left drag", item(E::WindowLevel, 1, 0), {"WindowLevel", true, 1, 0}},
        {"RightDrag for Pan: the secondary button", item(E::Pan, 3, 1), {"Pan", true, 3, 1}},
        {"Shift right drag", item(E::Zoom, 2, 1), {"Zoom", true, 2, 1}},
        {"a stored modifier 7: key 0, no binding", item(E::Zoom, 7, 0), {"Zoom", false, 0, 0}},
        {"a stored action 5: the primary button", item(E::Pan, 1, 5), {"Pan", true, 1, 0}},
        {"an unknown event: no tool", item(E(9), 1, 0), {"", true, 1, 0}},
        {"a clashing item binds nothing", item(E::Pan, 1, 0, true), {"Pan", false, 1, 0}},
    };
    QList<ImagingPointerShortcutItem> items;
    for (const auto& c : cases)
        items.append(c.item);
    const QList<ImagingPointerToolBindingConfig> configs = controller->buildImagingPointerToolBindingConfigs(items);
    // Every item gives one config, inactive ones included, so positions in both lists match and
    // tests can refer to Pan as index 1.
    ASSERT_EQ(configs.size(), items.size());
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(configs[qsizetype(i)], cases[i].config) << cases[i].what;
    EXPECT_TRUE(controller->buildImagingPointerToolBindingConfigs({}).isEmpty());

    // Start-up handed the saved (default) items to the tool service.
    EXPECT_EQ(services::ToolService::instance().currentImagingPointerBindings(),
              (QList<ImagingPointerToolBindingConfig>{{"WindowLevel", true, 1, 0}, {"Pan", true, 3, 0}, {"Zoom", true, 2, 0}}));
}

// Follows a pointer edit to each place it must reach: the tool service, the settings file, the
// tooltip and the page rows. It then shows that a clashing edit reaches none of them.
TEST_F(ShortcutEditorTest, PointerEditsAreSavedAndApplied)
{
    // Records warnings instead of showing them, so the clash further down does not block the test
    // in a modal dialog.
    velmora::test::ControllerDialogs dialogs;
    SettingService& settings = SettingService::instance();
    const services::ToolService& tools = services::ToolService::instance();
    TopPanel& bar = *window().topPanel();
    // A copy of the list from before the edits, used to show that the rejected ids left the items
    // as they were.
    const QList<ImagingPointerShortcutItem> before = settings.savedImagingPointerShortcutItems();

    // Unknown row ids change nothing: no save, no warning.
    for (const char* id : {"pointer:Foo", "Pan", "pointer:pan", "pointer:", ""}) {
        // The ids cover an unknown name, a missing prefix, wrong letter case, a prefix without a
        // name and an empty id. An id therefore has to match exactly, case included.
        controller->handlePointerModifierChanged(QString::fromLatin1(id), 2);
        controller->handlePointerActionChanged(QString::fromLatin1(id), 1);
    }
    EXPECT_TRUE(shortcutKeysReadByPython(profile.settingsFile()).isEmpty()) << "nothing was written";
    EXPECT_EQ(settings.editingImagingPointerShortcutItems().size(), before.size());
    for (qsizetype i = 0; i < before.size(); ++i) {
        EXPECT_EQ(settings.editingImagingPointerShortcutItems()[i].modifier, before[i].modifier);
        EXPECT_EQ(settings.editingImagingPointerShortcutItems()[i].action, before[i].action);
    }

    // Pan to a right drag through the page's action selector.
    openShortcutSection();
    QWidget* panRow = rowOfTitle(page(), text("settings.shortcuts.rows.panImage.title"));
    ASSERT_NE(panRow, nullptr);
    auto selects = controlsOf<ShortcutSelectButton>(*panRow);
    // The row has two selectors, the modifier at index 0 and the action at index 1. The size check
    // comes before the indexing.
    ASSERT_EQ(selects.size(), 2);
    // Opens the selector's popup as a mouse release over it would; the popup has to exist before
    // an item in it can be clicked.
    settings_test::releaseInside(selects[1]);
    ASSERT_NE(selects[1]->popupFrame(), nullptr);
    ASSERT_TRUE(settings_test::clickPopupItem(selects[1]->popupList(), text("settings.pointerAction.rightDrag")));
    flushDeletes();
    // Index 1 is Pan. value() gives a default config for a missing index, so a list that is too
    // short fails the comparison instead of reading out of range.
    EXPECT_EQ(tools.currentImagingPointerBindings().value(1), (ImagingPointerToolBindingConfig{"Pan", true, 3, 1}));
    EXPECT_EQ(shortcutKeysReadByPython(profile.settingsFile()).value("standalone/shortcuts/imagingPointer/Pan/action").toString(),
              QStringLiteral("1"));
    // The tooltip names the current shortcut, so it has to be rebuilt after the edit; Alt stays
    // and the drag changes to the right button.
    const QString panToolTip = bar.registeredButton(QStringLiteral("pan"))->data().toolTip;
    EXPECT_TRUE(panToolTip.contains(QStringLiteral("Alt + Right drag"))) << panToolTip.toStdString();
    const SettingsShortcutPreviewRowData* panData = rowWithId(page().shortcutRowsData(), QStringLiteral("pointer:Pan"));
    ASSERT_NE(panData, nullptr);
    EXPECT_EQ(panData->actionValue, 1);
    EXPECT_EQ(panData->pointerIconName, QStringLiteral("mouse_right_click_outline.svg"));

    // Zoom without a modifier: its binding goes, the action selector is greyed.
    controller->handlePointerModifierChanged(QStringLiteral("pointer:Zoom"), 0);
    // The entry for Zoom stays in the list with its modifier at 0 and its binding off, so the
    // indices of the other tools do not shift.
    EXPECT_EQ(tools.currentImagingPointerBindings().value(2), (ImagingPointerToolBindingConfig{"Zoom", false, 0, 0}));
    const SettingsShortcutPreviewRowData* zoomData = rowWithId(page().shortcutRowsData(), QStringLiteral("pointer:Zoom"));
    ASSERT_NE(zoomData, nullptr);
    EXPECT_FALSE(zoomData->actionEnabled);
    EXPECT_EQ(zoomData->keycapTexts, QStringList{text("settings.common.none")});

    // Pan onto Window/Level's Ctrl + left drag clashes: warned, the change refused, bindings kept,
    // and the rows show the shortcuts still in force, with no clash.
    controller->handlePointerActionChanged(QStringLiteral("pointer:Pan"), 0);
    // Pan is back on Alt + left drag, which is free, so that edit was accepted. The state is taken
    // here, after it, as the one the refused edit must leave alone.
    const auto appliedBefore = tools.currentImagingPointerBindings();
    dialogs.messages.clear();
    // Modifier 1 would give Pan Ctrl + left drag, the pair (1, 0) that Window/Level already has.
    controller->handlePointerModifierChanged(QStringLiteral("pointer:Pan"), 1);
    EXPECT_EQ(dialogs.messages, QStringList{text("dialog.message.shortcuts") + QStringLiteral(" | ")
                                            + text("dialog.message.shortcutConflict")});
    EXPECT_EQ(tools.currentImagingPointerBindings(), appliedBefore);
    // The saved item keeps Alt, so the refused value did not get into the saved list either.
    EXPECT_EQ(settings.savedImagingPointerShortcutItems()[1].modifier, ImagingPointerModifier::Alt);
    for (const char* id : {"pointer:WindowLevel", "pointer:Pan", "pointer:Zoom"})
        EXPECT_FALSE(rowWithId(page().shortcutRowsData(), QString::fromLatin1(id))->conflict) << id;
    // The row is back at 3, so the selector does not go on showing the Ctrl that was refused.
    EXPECT_EQ(rowWithId(page().shortcutRowsData(), QStringLiteral("pointer:Pan"))->modifierValue, 3);
    EXPECT_TRUE(page().findChildren<QLabel*>(QStringLiteral("settingsConflictLabel")).isEmpty());
    EXPECT_EQ(shortcutKeysReadByPython(profile.settingsFile()).value("standalone/shortcuts/imagingPointer/Pan/modifier").toString(),
              QStringLiteral("3"));
    // Moving Window/Level away first frees Ctrl + left drag for Pan.
    controller->handlePointerActionChanged(QStringLiteral("pointer:WindowLevel"), 1);
    // The same edit that was refused before: Window/Level is now at (1, 1), so Pan can take (1,
    // 0). Sharing a modifier is no clash as long as the drag differs.
    controller->handlePointerModifierChanged(QStringLiteral("pointer:Pan"), 1);
    // The count is still one, the warning from the refused edit, so neither of these two edits
    // raised another.
    EXPECT_EQ(dialogs.messages.size(), 1);
    EXPECT_EQ(tools.currentImagingPointerBindings(),
              (QList<ImagingPointerToolBindingConfig>{{"WindowLevel", true, 1, 1}, {"Pan", true, 1, 0}, {"Zoom", false, 0, 0}}));
}

// Runs one capture after another on the same page, with Escape, a lone modifier, a plain key,
// Backspace and a clash. Each step builds on the state left by the one before, so their order
// cannot be changed freely.
TEST_F(ShortcutEditorTest, CaptureWithKeyPressesOnThePage)
{
    const SettingService& settings = SettingService::instance();
    openShortcutSection();
    const QString file = profile.settingsFile();
    // The expected list is in alphabetical order, so it does not follow the order of the rows.
    const QStringList defaultLive{"Ctrl+,", "Ctrl+L", "Ctrl+R", "Ctrl+T", "Down", "R", "Up"};
    ASSERT_EQ(liveShortcutKeys(window()), defaultLive);

    // Escape ends the capture and changes nothing.
    clickChange("settings.shortcuts.rows.nextImage.title");
    EXPECT_EQ(page().editingShortcutId(), QStringLiteral("NextImage"));
    EXPECT_TRUE(rowWithId(page().shortcutRowsData(), QStringLiteral("NextImage"))->capturing);
    // Sent to the page, which handles keys while a capture runs.
    QTest::keyClick(&page(), Qt::Key_Escape);
    flushDeletes();
    EXPECT_TRUE(page().editingShortcutId().isEmpty());
    EXPECT_FALSE(rowWithId(page().shortcutRowsData(), QStringLiteral("NextImage"))->capturing);
    EXPECT_EQ(savedItem(settings.savedShortcutItems(), SettingShortcutEvent::NextImage)->key, int(Qt::Key_Down));
    EXPECT_TRUE(shortcutKeysReadByPython(file).isEmpty()) << "nothing saved";
    EXPECT_EQ(liveShortcutKeys(window()), defaultLive);

    // Shift alone keeps the capture running; N is then taken and saved, and replaces Down at once.
    clickChange("settings.shortcuts.rows.nextImage.title");
    // A modifier pressed alone is no complete shortcut. The capture has to go on waiting, or a
    // combination such as Ctrl+L could not be entered.
    QTest::keyClick(&page(), Qt::Key_Shift, Qt::ShiftModifier);
    flushDeletes();
    EXPECT_EQ(page().editingShortcutId(), QStringLiteral("NextImage"));
    EXPECT_TRUE(rowWithId(page().shortcutRowsData(), QStringLiteral("NextImage"))->capturing);
    EXPECT_TRUE(shortcutKeysReadByPython(file).isEmpty());
    QTest::keyClick(&page(), Qt::Key_N);
    flushDeletes();
    EXPECT_TRUE(page().editingShortcutId().isEmpty());
    // The saved item, the row, the file and the live shortcuts are checked one by one, because
    // each holds its own copy of the key.
    EXPECT_EQ(savedItem(settings.savedShortcutItems(), SettingShortcutEvent::NextImage)->key, int(Qt::Key_N));
    EXPECT_EQ(rowWithId(page().shortcutRowsData(), QStringLiteral("NextImage"))->keycapTexts, QStringList{"N"});
    EXPECT_EQ(shortcutKeysReadByPython(file).value("standalone/shortcuts/keyboard/NextImage/key").toString(),
              QString::number(Qt::Key_N));
    // N takes the place of Down, so the old key no longer triggers the command. The count stays at
    // seven.
    EXPECT_EQ(liveShortcutKeys(window()), (QStringList{"Ctrl+,", "Ctrl+L", "Ctrl+R", "Ctrl+T", "N", "R", "Up"}));

    // Backspace clears the row: "None" shown, no shortcut for it after the save.
    clickChange("settings.shortcuts.rows.resetView.title");
    QTest::keyClick(&page(), Qt::Key_Backspace);
    flushDeletes();
    const SettingsShortcutPreviewRowData* reset = rowWithId(page().shortcutRowsData(), QStringLiteral("Reset"));
    EXPECT_EQ(reset->keycapTexts, QStringList{text("settings.common.none")});
    EXPECT_EQ(reset->shortcutText, QStringLiteral("None"));
    // Key 0 marks a cleared shortcut and is stored as such, so the entry in the file stays and the
    // row remains cleared after a restart instead of returning to its default.
    EXPECT_EQ(savedItem(settings.savedShortcutItems(), SettingShortcutEvent::Reset)->key, 0);
    EXPECT_EQ(shortcutKeysReadByPython(file).value("standalone/shortcuts/keyboard/Reset/key").toString(), QStringLiteral("0"));
    // One entry fewer than before: a cleared item has no live shortcut at all, not one with an
    // empty key.
    EXPECT_EQ(liveShortcutKeys(window()), (QStringList{"Ctrl+,", "Ctrl+L", "Ctrl+R", "Ctrl+T", "N", "Up"}));

    // Ctrl+L while capturing for Next image is the key being assigned, not the left-panel command.
    // It clashes with Toggle left panel: the warning (answered by a click); the change is refused
    // and the rows show the shortcuts in force again, without a clash.
    const bool leftShown = leftPanelShown();
    // Filled by the handler below through a reference, and read after the dialog has closed.
    QStringList dialogTexts;
    // Has to be set up before the key press. The warning is modal, so the key press does not
    // return until the handler has clicked its confirm button.
    velmora::test::whenModal([&](QDialog& dialog) {
        for (QLabel* label : dialog.findChildren<QLabel*>())
            if (!label->text().isEmpty())
                dialogTexts.append(label->text());
        auto* confirm = dialog.findChild<QPushButton*>(QStringLiteral("standaloneMessageDialogConfirmButton"));
        ASSERT_NE(confirm, nullptr);
        confirm->click();
    });
    clickChange("settings.shortcuts.rows.nextImage.title");
    QTest::keyClick(&page(), Qt::Key_L, Qt::ControlModifier);
    flushDeletes();
    EXPECT_TRUE(dialogTexts.contains(text("dialog.message.shortcuts"))) << dialogTexts.join(" | ").toStdString();
    EXPECT_TRUE(dialogTexts.contains(text("dialog.message.shortcutConflict"))) << dialogTexts.join(" | ").toStdString();
    // The panel has not moved, so the window's Ctrl+L shortcut did not fire alongside the capture.
    EXPECT_EQ(leftPanelShown(), leftShown) << "the capture took the key";
    for (const SettingsShortcutPreviewRowData& row : page().shortcutRowsData())
        EXPECT_FALSE(row.conflict) << row.id.toStdString();
    EXPECT_TRUE(page().findChildren<QLabel*>(QStringLiteral("settingsConflictLabel")).isEmpty());
    // The row shows N, the key accepted earlier, and not the default Down: a refused change
    // returns to the saved shortcuts, not to the defaults.
    EXPECT_EQ(rowWithId(page().shortcutRowsData(), QStringLiteral("NextImage"))->keycapTexts, QStringList{"N"});
    // Writes a picture only when a screenshot folder is set; otherwise nothing is saved.
    if (!settings_test::screenshotFolder().isEmpty())
        window().grab().save(settings_test::screenshotFolder() + QStringLiteral("/shortcut_editor_conflict.png"));
    // Nothing saved: the old shortcuts stay in force and still work.
    EXPECT_EQ(savedItem(settings.savedShortcutItems(), SettingShortcutEvent::NextImage)->key, int(Qt::Key_N));
    EXPECT_EQ(shortcutKeysReadByPython(file).value("standalone/shortcuts/keyboard/NextImage/key").toString(),
              QString::number(Qt::Key_N));
    EXPECT_EQ(liveShortcutKeys(window()), (QStringList{"Ctrl+,", "Ctrl+L", "Ctrl+R", "Ctrl+T", "N", "Up"}));
    // The closed warning hands activation back to the window on a later turn; window shortcuts
    // need it, as a user's next key press would have it.
    window().activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window(), velmora::test::kShortestStateDeadlineMs)) << "the window never became active";
    // Sent to the window this time, with no capture running, so it acts as a command. The second
    // press puts the panel back to where it was.
    QTest::keyClick(&window(), Qt::Key_L, Qt::ControlModifier);
    EXPECT_EQ(leftPanelShown(), !leftShown) << "Ctrl+L still toggles the left panel";
    QTest::keyClick(&window(), Qt::Key_L, Qt::ControlModifier);
    EXPECT_EQ(leftPanelShown(), leftShown);

    // Opening the page again shows the same.
    controller->handleSettingButtonClicked(QPoint());
    for (const SettingsShortcutPreviewRowData& row : page().shortcutRowsData())
        EXPECT_FALSE(row.conflict) << row.id.toStdString();
    EXPECT_EQ(rowWithId(page().shortcutRowsData(), QStringLiteral("NextImage"))->keycapTexts, QStringList{"N"});
}

// Changes a keyboard shortcut and two pointer bindings, restores the defaults during a capture and
// checks that the file, the live shortcuts, the tool bindings and the rows all agree again.
TEST_F(ShortcutEditorTest, RestoreDefaultsWritesTheDefaults)
{
    const SettingService& settings = SettingService::instance();
    openShortcutSection();
    clickChange("settings.shortcuts.rows.nextImage.title");
    QTest::keyClick(&page(), Qt::Key_N, Qt::AltModifier);
    flushDeletes();
    controller->handlePointerActionChanged(QStringLiteral("pointer:Pan"), 1);
    controller->handlePointerModifierChanged(QStringLiteral("pointer:Zoom"), 0);
    // Alt is stored as "2" in the controls entry, which shows that the changes reached the file;
    // otherwise the restore would have nothing to undo.
    ASSERT_EQ(shortcutKeysReadByPython(profile.settingsFile()).value("standalone/shortcuts/keyboard/NextImage/controls").toString(),
              QStringLiteral("2"));
    // A restore during a capture ends it.
    clickChange("settings.shortcuts.rows.previousImage.title");
    ASSERT_EQ(page().editingShortcutId(), QStringLiteral("PreviousImage"));

    QPushButton* restore = nullptr;
    // The object name is shared by several buttons on the page, so the text in the active language
    // decides which one is the restore button.
    for (QPushButton* button : page().findChildren<QPushButton*>(QStringLiteral("settingsShortcutActionButton")))
        if (button->text() == text("settings.shortcuts.restoreDefaults"))
            restore = button;
    ASSERT_NE(restore, nullptr);
    QTest::mouseClick(restore, Qt::LeftButton);
    flushDeletes();
    EXPECT_TRUE(page().editingShortcutId().isEmpty());

    // Read once after the restore, so all comparisons below are made on the same state of the
    // file.
    const QJsonObject stored = shortcutKeysReadByPython(profile.settingsFile());
    const struct {
        const char* name;
        int key;
        const char* controls;
    } keyboard[] = {
        {"Setting", Qt::Key_Comma, "0"}, {"ToggleLeftPanel", Qt::Key_L, "0"}, {"ToggleRightPanel", Qt::Key_R, "0"},
        {"ToggleToolPanel", Qt::Key_T, "0"}, {"PreviousImage", Qt::Key_Up, ""}, {"NextImage", Qt::Key_Down, ""},
        {"Reset", Qt::Key_R, ""},
    };
    // Controls are stored as text: "0" stands for Ctrl, and an empty string means no modifier.
    // NextImage therefore goes from "2" back to an empty string, and its key goes back to Down.
    for (const auto& k : keyboard) {
        const QString path = QStringLiteral("standalone/shortcuts/keyboard/%1/").arg(QString::fromLatin1(k.name));
        EXPECT_EQ(stored.value(path + "key").toString(), QString::number(k.key)) << k.name;
        EXPECT_EQ(stored.value(path + "controls").toString(), QString::fromLatin1(k.controls)) << k.name;
    }
    const struct {
        const char* name;
        int modifier;
    } pointer[] = {{"WindowLevel", 1}, {"Pan", 3}, {"Zoom", 2}};
    // Items that were not edited are checked as well: Window/Level must be written with modifier 1
    // and action 0 although this test left it alone.
    for (const auto& p : pointer) {
        const QString path = QStringLiteral("standalone/shortcuts/imagingPointer/%1/").arg(QString::fromLatin1(p.name));
        EXPECT_EQ(stored.value(path + "modifier").toString(), QString::number(p.modifier)) << p.name;
        EXPECT_EQ(stored.value(path + "action").toString(), QStringLiteral("0")) << p.name;
    }
    // Two entries for each of the 7 keyboard and 3 pointer items make 20. A larger number would
    // mean that leftover keys stayed in the file.
    EXPECT_EQ(stored.size(), qsizetype(2 * (std::size(keyboard) + std::size(pointer)))) << "nothing else";

    EXPECT_EQ(liveShortcutKeys(window()), (QStringList{"Ctrl+,", "Ctrl+L", "Ctrl+R", "Ctrl+T", "Down", "R", "Up"}));
    EXPECT_EQ(services::ToolService::instance().currentImagingPointerBindings(),
              (QList<ImagingPointerToolBindingConfig>{{"WindowLevel", true, 1, 0}, {"Pan", true, 3, 0}, {"Zoom", true, 2, 0}}));
    EXPECT_EQ(savedItem(settings.savedShortcutItems(), SettingShortcutEvent::NextImage)->key, int(Qt::Key_Down));
    // The capture on PreviousImage was still running at the restore, so its row is the one most
    // likely to keep a stale capturing mark.
    for (const SettingsShortcutPreviewRowData& row : page().shortcutRowsData())
        EXPECT_FALSE(row.capturing || row.conflict) << row.id.toStdString();
}
