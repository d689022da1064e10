// The controller's keyboard shortcuts and the General section of its settings page, driven on the
// real main window with a library imported into a temporary profile.

#include "app/standalone/controllers/standalone_app_controller.h"
#include "app/standalone/controllers/standalone_top_panel_controller.h"
#include "services/language_service.h"
#include "services/settings_sandbox.h"
#include "services/standalone/standalone_dicom_import_service.h"
#include "ui/center_view_panel.h"
#include "ui/default_mode_view.h"
#include "ui/settings_page.h"
#include "ui/settings_page_controls.h"
#include "ui/stack_viewport_left_bottom_overlay.h"
#include "ui/stack_viewport_left_top_overlay.h"
#include "ui/stack_viewport_right_top_overlay.h"
#include "ui/stack_viewport_widget.h"
#include "ui/standalone_left_panel.h"
#include "ui/top_nav_tool_button.h"
#include "ui/top_panel.h"

#include "support/app_profile.h"
#include "support/settings_page_lookup.h"
#include "support/controller_dialogs.h"
#include "support/future_wait.h"
#include "support/controller_launch.h"
#include "support/series_thumbnails.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QShortcut>

#include <climits>
#include <optional>

using app::standalone::controllers::StandaloneAppController;
using services::models::DisplaySet;
using services::models::StudyDisplaySetGroup;
using velmora::test::AppProfile;
using velmora::test::languageSelect;
using velmora::test::settingsSwitch;
using velmora::test::waitUntil;

namespace {

// Only the fields the shortcut selection looks at are filled. With images 0 the loop never runs,
// so the list stays empty and the set is no candidate; a null uid drops it in the same way.
DisplaySet series(const QString& uid, int images)
{
    DisplaySet displaySet;
    displaySet.seriesInstanceUid = uid;
    for (int i = 0; i < images; ++i)
        displaySet.imageIds.append(QStringLiteral("wadouri:/%1/%2.dcm").arg(uid).arg(i));
    return displaySet;
}

// Takes the list by value so that it can be moved into the group; the order of the sets is kept,
// and it is part of the order the shortcuts step through.
StudyDisplaySetGroup study(QList<DisplaySet> displaySets)
{
    StudyDisplaySetGroup group;
    group.displaySets = std::move(displaySets);
    return group;
}

} // namespace

// Exercises the static selection function alone, without a window or an import. Each row names a
// library, the selected UID if there is one, and a signed offset; the result is the series to
// show, or nullopt when there is nothing to do.
TEST(RelativeSeriesByShortcut, WrapsAtBothEndsAndSkipsSeriesWithoutImages)
{
    // Candidates in library order: A, C, E. B has no images, the unnamed one no series UID.
    const QList<StudyDisplaySetGroup> library{study({series("A", 2), series("B", 0)}),
                                              study({series("C", 1), series(QString(), 3)}), study({series("E", 4)})};
    // One candidate behind a series without images: stepping either way has to come back to A and
    // not land on B.
    const QList<StudyDisplaySetGroup> single{study({series("B", 0), series("A", 1)})};
    // The library is held by pointer, so several rows can share one and the lists must outlive the
    // table. In expected, nullopt means that no series is returned, which is not the same as
    // returning the current one again.
    struct Case {
        const char* what;
        const QList<StudyDisplaySetGroup>* groups;
        std::optional<QString> selected;
        int offset;
        std::optional<QString> expected;
    };
    const QList<StudyDisplaySetGroup> empty;
    // Take the candidates as A=0, C=1, E=2. Offset 7 from A gives 7 mod 3 = 1, so C. INT_MIN is
    // -2147483648, whose remainder is -2, and -2 + 3 = 1 is C again; this row also covers the one
    // int value that cannot be negated. Without a selection counting starts at index 0, so +1
    // gives C and -1 wraps to E.
    const Case cases[] = {
        {"next from the first", &library, "A", 1, "C"},
        {"previous from the first wraps to the last", &library, "A", -1, "E"},
        {"next from the last wraps to the first", &library, "E", 1, "A"},
        {"previous skips the series without images", &library, "E", -1, "C"},
        {"two ahead", &library, "C", 2, "A"},
        {"many rounds ahead", &library, "A", 7, "C"},
        {"many rounds back", &library, "A", INT_MIN, "C"},
        {"no selection: next shows the second", &library, std::nullopt, 1, "C"},
        {"no selection: previous shows the last", &library, std::nullopt, -1, "E"},
        {"a selection not among the candidates counts from the first", &library, "B", 1, "C"},
        {"zero offset does nothing", &library, "A", 0, std::nullopt},
        {"empty library does nothing", &empty, std::nullopt, 1, std::nullopt},
        {"one candidate: next shows it again", &single, "A", 1, "A"},
        {"one candidate: previous shows it again", &single, "A", -1, "A"},
        {"one candidate, no selection", &single, std::nullopt, 1, "A"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<DisplaySet> selected;
        // The selected set is made fresh with one image, even for "B", which has none in the
        // library. That row still expects C, so the selection is matched against the library's
        // candidates and not judged by its own images.
        if (c.selected)
            selected = series(*c.selected, 1);
        const std::optional<DisplaySet> shown = StandaloneAppController::relativeSeriesForShortcut(*c.groups, selected, c.offset);
        // Comparing presence first, and stopping on a mismatch, is what makes it valid to
        // dereference c.expected inside the block below.
        ASSERT_EQ(shown.has_value(), c.expected.has_value());
        if (shown) {
            EXPECT_EQ(shown->seriesInstanceUid, *c.expected);
            EXPECT_FALSE(shown->imageIds.isEmpty());
        }
    }
}

namespace {

// Gives each test its own profile and dialog helper. A controller is a local of the test body, so
// it is gone before TearDown runs, while profile and dialogs live until the fixture itself is
// destroyed.
class ShortcutControllerTest : public ::testing::Test {
protected:
    AppProfile profile;
    velmora::test::ControllerDialogs dialogs;

    void TearDown() override
    {
        // The process keeps one setting service: back to what a fresh store gives.
        QSettings().remove(QStringLiteral("standalone"));
        // Has to follow the removal above: reloading first would read this test's values back into
        // the shared service and carry them into the next test.
        services::SettingServiceTestAccess::reloadInstance();
        // The language service is a separate singleton, so reloading the settings is not relied on
        // to reset it; otherwise a test that ends in German could leave German labels behind.
        services::LanguageService::instance().applyConfiguredLanguage(QStringLiteral("auto"));
    }

    // Writes a study to disk and waits until the import service has taken it in. Tests call it
    // before they build the controller, so that the library read at launch finds the study. It
    // uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value.
    AppProfile::StudyFolder importStudy()
    {
        const auto folder = profile.writeStudyFolder(QStringLiteral("study"));
        EXPECT_TRUE(velmora::test::waitForFuture(
            services::standalone::StandaloneDicomImportService::instance().importPaths({folder.folder}), 120000));
        return folder;
    }
};

// Lists the key texts in the order of the controller's own list, so comparisons check the order as
// well as the content. PortableText keeps the strings independent of platform and translation.
QStringList shortcutTexts(const StandaloneAppController& controller)
{
    QStringList texts;
    for (const QShortcut* shortcut : controller.shortcutListeners())
        texts << shortcut->key().toString(QKeySequence::PortableText);
    return texts;
}

// Counts the objects below the window and not the entries in the controller's list, so a shortcut
// dropped from the list but not deleted still shows up.
int liveShortcutObjects(StandaloneAppController& controller)
{
    return int(controller.browserWindow().findChildren<QShortcut*>().size());
}



// Opens the file by path and as INI, so a check names the profile's own file and does not depend
// on the application-wide defaults. A key that was never written gives an invalid QVariant.
QVariant storedValue(const QString& settingsFile, const QString& key)
{
    return QSettings(settingsFile, QSettings::IniFormat).value(key);
}

// True as soon as one of the three blocks is shown, so a false result means all three are hidden.
// isHidden() reports a widget's own state, whereas isVisible() would also be false when only an
// ancestor is hidden.
bool blocksShown(StackViewportWidget* cell)
{
    // Asked of the blocks themselves: the settings page hides the whole centre meanwhile.
    return !cell->leftTopOverlayWidget()->isHidden() || !cell->leftBottomOverlayWidget()->isHidden()
           || !cell->rightTopOverlayWidget()->isHidden();
}

} // namespace

TEST_F(ShortcutControllerTest, NextAndPreviousSeriesShowTheNeighbourInTheSelectedCell)
{
    ASSERT_TRUE(profile.isValid());
    importStudy();
    StandaloneAppController controller(qApp);
    EXPECT_TRUE(velmora::test::launchAndReadLibrary(controller)) << "the library read never came back";
    ASSERT_EQ(controller.libraryGroups().size(), 1);
    const QList<DisplaySet>& library = controller.libraryGroups().first().displaySets;
    // With two series a step soon becomes a wrap: next from index 1 gives 2 mod 2 = 0, and
    // previous from index 0 gives index 1.
    ASSERT_EQ(library.size(), 2);
    // The start opens the first series once the scaling factors are read; the steps below begin
    // after it, so it cannot land between them.
    ASSERT_TRUE(velmora::test::waitUntil([&] { return controller.currentDisplaySet().has_value(); }))
        << "the start never opened its first series";
    EXPECT_EQ(controller.currentDisplaySet()->seriesInstanceUid, library[0].seriesInstanceUid);

    // NextSeries shows the second series.
    controller.handleShortcutTriggered(services::SettingShortcutEvent::NextSeries);
    // Read straight after the call without waiting, so the selection has to change within
    // handleShortcutTriggered itself.
    ASSERT_TRUE(controller.currentDisplaySet().has_value());
    EXPECT_EQ(controller.currentDisplaySet()->seriesInstanceUid, library[1].seriesInstanceUid);
    // Rows and columns count from 1 here. The cell is checked beside the controller's state
    // because the two could drift apart: the selection might move while the viewport kept the old
    // series.
    StackViewportWidget* cell = controller.browserWindow().centerViewPanel()->defaultPage()->findViewportWidgetByRowCol(1, 1);
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(cell->seriesId(), library[1].seriesInstanceUid);

    controller.handleShortcutTriggered(services::SettingShortcutEvent::NextSeries);
    EXPECT_EQ(controller.currentDisplaySet()->seriesInstanceUid, library[0].seriesInstanceUid) << "wraps to the first";
    EXPECT_EQ(cell->seriesId(), library[0].seriesInstanceUid);
    controller.handleShortcutTriggered(services::SettingShortcutEvent::PreviousSeries);
    EXPECT_EQ(controller.currentDisplaySet()->seriesInstanceUid, library[1].seriesInstanceUid) << "wraps to the last";

    // Events without an action, and values outside the table, change nothing.
    for (int event : {17, 34, 36, 40, 44, 46, -1, 1000})
        controller.handleShortcutTriggered(services::SettingShortcutEvent(event));
    // The second series was current before the loop, so an event wrongly taken for a series step
    // would show here.
    EXPECT_EQ(controller.currentDisplaySet()->seriesInstanceUid, library[1].seriesInstanceUid);
    EXPECT_FALSE(controller.browserWindow().isSettingsPageVisible());

    // The top-bar events take the bar's road: a layout, a primary tool and the settings page.
    controller.handleShortcutTriggered(services::SettingShortcutEvent::Layout12);
    // Layout12 means one row and two columns, so the cell at row 1, column 2 exists only after the
    // switch.
    EXPECT_NE(controller.browserWindow().centerViewPanel()->defaultPage()->findViewportWidgetByRowCol(1, 2), nullptr);
    // The layout is written to the settings as well as applied to the page.
    EXPECT_EQ(QSettings().value(QStringLiteral("standalone/ui/defaultGridCols")).toInt(), 2);
    controller.handleShortcutTriggered(services::SettingShortcutEvent::Pan);
    EXPECT_EQ(controller.currentPrimaryToolButtonId(), QStringLiteral("pan"));
    controller.handleShortcutTriggered(services::SettingShortcutEvent::Setting);
    EXPECT_TRUE(controller.browserWindow().isSettingsPageVisible());
}

// The controller is built but never launched, so there is no top bar controller yet. The events
// are drawn from different kinds (panel, tool, layout, MPR, series and image), and each has to
// return without reaching for it.
TEST_F(ShortcutControllerTest, TopBarEventsBeforeStartUpDoNothing)
{
    StandaloneAppController controller(qApp);
    ASSERT_EQ(controller.topBarController(), nullptr);
    for (auto event : {services::SettingShortcutEvent::ToggleLeftPanel, services::SettingShortcutEvent::Length,
                       services::SettingShortcutEvent::Layout22, services::SettingShortcutEvent::Mpr,
                       services::SettingShortcutEvent::NextSeries, services::SettingShortcutEvent::NextImage})
        controller.handleShortcutTriggered(event);
    EXPECT_TRUE(controller.currentPrimaryToolButtonId().isEmpty());
    EXPECT_FALSE(controller.isMprMode());
    // Asks whether the key exists, not for its value: a toggle that stored false would look the
    // same as a missing key when read as a bool.
    EXPECT_FALSE(QSettings().contains(QStringLiteral("standalone/ui/leftPanelVisible")));
}

// Follows the saved items into live QShortcut objects. Of the seven defaults, clearing Reset
// removes "R" and the unusable code on NextImage removes "Down", which leaves five; Setting keeps
// its first place and only changes from "Ctrl+," to "F2".
TEST_F(ShortcutControllerTest, RegistrationMakesOneShortcutPerUsableSavedItemAndReplacesTheLastSet)
{
    StandaloneAppController controller(qApp);
    EXPECT_TRUE(velmora::test::launchAndReadLibrary(controller)) << "the library read never came back";
    EXPECT_EQ(shortcutTexts(controller),
              (QStringList{"Ctrl+,", "Ctrl+L", "Ctrl+R", "Ctrl+T", "Up", "Down", "R"}));
    for (const QShortcut* shortcut : controller.shortcutListeners()) {
        // A window shortcut fires while its parent's window is active, whichever child has the
        // focus, so the context and the parent checked next only work together.
        EXPECT_EQ(shortcut->context(), Qt::WindowShortcut);
        EXPECT_EQ(shortcut->parent(), &controller.browserWindow());
    }

    // Reset cleared, NextImage on a code no keyboard sends, Setting moved to F2: saved and registered.
    auto& settings = services::SettingService::instance();
    // This is a local copy. The changes in the loop count only once the list is handed back,
    // saved, and registered again.
    QList<services::SettingShortcutItem> items = settings.editingShortcutItems();
    for (services::SettingShortcutItem& item : items) {
        if (item.event == services::SettingShortcutEvent::Reset)
            settings.clearShortcutItem(item);
        if (item.event == services::SettingShortcutEvent::NextImage)
            item.key = 999999;
        // Goes through the same function as a recorded key press, which fills in the item and
        // reports whether the key was accepted.
        if (item.event == services::SettingShortcutEvent::Setting)
            ASSERT_TRUE(settings.updateItemWithKeyEvent(item, Qt::Key_F2, Qt::NoModifier));
    }
    settings.updateEditingShortcutItems(items);
    // The save can be refused, for instance on a clash; the registration below would then still
    // see the old items, so the test stops here.
    ASSERT_TRUE(settings.saveEditingToMemory());
    controller.registerShortcutListeners();
    EXPECT_EQ(shortcutTexts(controller), (QStringList{"F2", "Ctrl+L", "Ctrl+R", "Ctrl+T", "Up"}));
    // No event loop runs between registering and counting, so the old objects must be deleted at
    // once; with deleteLater they would still be children of the window.
    EXPECT_EQ(liveShortcutObjects(controller), 5) << "the earlier objects are deleted";
    controller.registerShortcutListeners();
    EXPECT_EQ(liveShortcutObjects(controller), 5) << "never two objects for one item";
    controller.clearShortcutListeners();
    EXPECT_EQ(liveShortcutObjects(controller), 0);
}

// Starts from values the settings page would not write. Of the seven defaults, "Down" goes because
// of its code, "Ctrl+R" and "R" both go because they now share the bare R key, and "Ctrl+L" turns
// into "Shift+L"; four remain. A clash costs both items their shortcut, not just the later one.
TEST_F(ShortcutControllerTest, HandEditedSettingsFileStartsAndBadItemsGetNoShortcut)
{
    const QString keyboard = QStringLiteral("standalone/shortcuts/keyboard/");
    {
        // The inner scope destroys this QSettings, which writes out pending changes, before the
        // service reloads.
        QSettings store;
        store.setValue(keyboard + "NextImage/key", 999999);
        // Only the modifiers are overwritten, so the item keeps its default key L.
        store.setValue(keyboard + "ToggleLeftPanel/controls", QStringLiteral("1,7,x"));
        // Two items on the bare R key.
        store.setValue(keyboard + "ToggleRightPanel/key", int(Qt::Key_R));
        store.setValue(keyboard + "ToggleRightPanel/controls", QString());
        store.setValue(QStringLiteral("standalone/shortcuts/imagingPointer/Pan/modifier"), 7);
        store.setValue(keyboard + "Unknown/key", int(Qt::Key_U));
    }
    // The service is shared by the whole process and may already hold older values. It has to
    // reread the store before the launch, because the launch registers the shortcuts from it.
    services::SettingServiceTestAccess::reloadInstance();

    StandaloneAppController controller(qApp);
    EXPECT_TRUE(velmora::test::launchAndReadLibrary(controller)) << "the library read never came back";
    EXPECT_TRUE(controller.browserWindow().isVisible());
    // The model reads "1,7,x" as Shift; the clashing pair, the unknown code and the unknown item
    // give nothing.
    EXPECT_EQ(shortcutTexts(controller), (QStringList{"Ctrl+,", "Shift+L", "Ctrl+T", "Up"}));
    // The stored values stay as they were written.
    EXPECT_EQ(QSettings().value(keyboard + "NextImage/key").toInt(), 999999);
}

// A block is shown only when both the master flag and its own item are on. The test switches the
// master off, changes one item meanwhile, and switches the master on again to show that the two
// are stored apart.
TEST_F(ShortcutControllerTest, OverlaySwitchesStoreTheirOwnFlagAndEveryCellGetsAllSeven)
{
    ASSERT_TRUE(profile.isValid());
    importStudy();
    StandaloneAppController controller(qApp);
    EXPECT_TRUE(velmora::test::launchAndReadLibrary(controller)) << "the library read never came back";
    controller.handleShortcutTriggered(services::SettingShortcutEvent::Layout12);
    controller.handleShortcutTriggered(services::SettingShortcutEvent::NextSeries);
    DefaultModeView* page = controller.browserWindow().centerViewPanel()->defaultPage();
    const QList<StackViewportWidget*> cells = page->orderedStackViewportWidgets();
    ASSERT_EQ(cells.size(), 2);
    // Waits for the texts to appear first; without this the later checks for hidden blocks would
    // pass even if nothing had ever been shown.
    ASSERT_TRUE(waitUntil([&] { return blocksShown(cells[0]); }, 60000)) << "the shown series has its corner texts";

    controller.handleSettingButtonClicked(QPoint());
    SettingsPage& settingsPage = *controller.browserWindow().settingsPage();
    // The switch is found by its translation key, so the lookup does not depend on the language
    // the page is shown in.
    QPushButton* master = settingsSwitch(settingsPage, "settings.general.viewportOverlay.title");
    ASSERT_NE(master, nullptr);
    EXPECT_TRUE(master->isChecked());
    // A real click takes the whole way from the page through the controller to the store and the
    // cells, and the checks below look at each end.
    master->click();
    EXPECT_EQ(storedValue(profile.settingsFile(), "standalone/viewportOverlayVisible"), false);
    EXPECT_FALSE(settingsPage.generalSettingsData().viewportOverlayVisible);
    for (StackViewportWidget* cell : cells)
        EXPECT_FALSE(blocksShown(cell));
    // The six items keep their values: none is written.
    QSettings store(profile.settingsFile(), QSettings::IniFormat);
    // Inside the group the child keys come without the prefix, so startsWith("overlay") matches
    // the items. The master's key lies outside this group and cannot trip the check.
    store.beginGroup(QStringLiteral("standalone/general"));
    for (const QString& key : store.childKeys())
        EXPECT_FALSE(key.startsWith(QStringLiteral("overlay"))) << key.toStdString();
    store.endGroup();

    // An item switched off while the master is off stays off when the master comes back.
    controller.handleOverlayPatientInfoVisibleChanged(false);
    // The item is stored even though the master is off and nothing on screen changes.
    EXPECT_EQ(storedValue(profile.settingsFile(), "standalone/general/overlayPatientInfoVisible"), false);
    // Looked up afresh, so the test does not rely on the earlier button having survived the page's
    // update.
    QPushButton* masterAgain = settingsSwitch(settingsPage, "settings.general.viewportOverlay.title");
    ASSERT_NE(masterAgain, nullptr);
    EXPECT_FALSE(masterAgain->isChecked()) << "the page shows what the store holds";
    masterAgain->click();
    EXPECT_EQ(storedValue(profile.settingsFile(), "standalone/viewportOverlayVisible"), true);
    // Master on and item off keeps the left top block hidden; the right top block, whose items
    // were never touched, comes back.
    EXPECT_TRUE(cells[0]->leftTopOverlayWidget()->isHidden()) << "patient information stays hidden";
    EXPECT_FALSE(cells[0]->rightTopOverlayWidget()->isHidden());
    EXPECT_TRUE(settingsPage.generalSettingsData().viewportOverlayVisible);
    EXPECT_FALSE(settingsPage.generalSettingsData().overlayPatientInfoVisible);
}

TEST_F(ShortcutControllerTest, LanguageIsStoredNormalisedAndRelabelsTheWindowAtOnce)
{
    StandaloneAppController controller(qApp);
    // Language service and stored setting are both set to English before the launch, so the
    // expected titles do not depend on the machine's locale.
    services::LanguageService::instance().applyConfiguredLanguage(QStringLiteral("en"));
    services::SettingService::instance().setLanguage(QStringLiteral("en"));
    EXPECT_TRUE(velmora::test::launchAndReadLibrary(controller)) << "the library read never came back";
    controller.handleSettingButtonClicked(QPoint());
    SettingsPage& page = *controller.browserWindow().settingsPage();
    TopPanel& bar = *controller.browserWindow().topPanel();
    EXPECT_EQ(bar.registeredButton(QStringLiteral("standalone-import"))->data().title, QStringLiteral("Import"));

    SettingsSelectButton* select = languageSelect(page);
    ASSERT_NE(select, nullptr);
    // The handler is called directly, without opening the select's popup, so it must be set before
    // it is used.
    ASSERT_TRUE(select->valueChosenHandler);
    select->valueChosenHandler(QStringLiteral("de"));
    EXPECT_EQ(storedValue(profile.settingsFile(), "standalone/general/language"), QStringLiteral("de"));
    // Checked without waiting: the bar has to be relabelled before the handler returns.
    EXPECT_EQ(bar.registeredButton(QStringLiteral("setting"))->data().title, QStringLiteral("Optionen"));
    EXPECT_EQ(page.generalSettingsData().language, QStringLiteral("de"));
    EXPECT_NE(settingsSwitch(page, "settings.general.viewportOverlay.title"), nullptr) << "the page is rebuilt in German";

    // An unsupported code is stored as "auto".
    languageSelect(page)->valueChosenHandler(QStringLiteral("xx"));
    EXPECT_EQ(storedValue(profile.settingsFile(), "standalone/general/language"), QStringLiteral("auto"));
    // This is the configured choice, which stays "auto", and not the language it resolves to on
    // this machine.
    EXPECT_EQ(services::LanguageService::instance().configuredLanguage(), QStringLiteral("auto"));
    EXPECT_EQ(page.generalSettingsData().language, QStringLiteral("auto"));
}

// Switches the inversion on and off with no series present: the flag must reach the store and the
// page's data, while no thumbnail run may start for an empty library.
TEST_F(ShortcutControllerTest, PetNmInversionWithAnEmptyLibraryIsStoredAndRendersNothing)
{
    // Thumbnails on: the check below is that none is rendered.
    const velmora::test::SeriesThumbnails thumbnails(true);
    StandaloneAppController controller(qApp);
    EXPECT_TRUE(velmora::test::launchAndReadLibrary(controller)) << "the library read never came back";
    controller.handleDefaultInvertForPtNmChanged(true);
    EXPECT_EQ(storedValue(profile.settingsFile(), "standalone/general/defaultInvertForPtNm"), true);
    EXPECT_FALSE(controller.isRenderingThumbnails());
    EXPECT_TRUE(controller.browserWindow().settingsPage()->generalSettingsData().defaultInvertForPtNm);
    // Switching off writes an explicit false, so the check would also catch a handler that only
    // stores the on state.
    controller.handleDefaultInvertForPtNmChanged(false);
    EXPECT_EQ(storedValue(profile.settingsFile(), "standalone/general/defaultInvertForPtNm"), false);
}

TEST_F(ShortcutControllerTest, OpeningTheSettingsPageDropsUnsavedShortcutEditsAndShowsGeneral)
{
    StandaloneAppController controller(qApp);
    EXPECT_TRUE(velmora::test::launchAndReadLibrary(controller)) << "the library read never came back";
    auto& settings = services::SettingService::instance();
    QList<services::SettingShortcutItem> items = settings.editingShortcutItems();
    for (services::SettingShortcutItem& item : items) {
        // R without a modifier already belongs to Reset. The edit itself is accepted, and the
        // clash only counts when saving.
        if (item.event == services::SettingShortcutEvent::ToggleRightPanel)
            ASSERT_TRUE(settings.updateItemWithKeyEvent(item, Qt::Key_R, Qt::NoModifier));
    }
    settings.updateEditingShortcutItems(items);
    ASSERT_FALSE(settings.saveEditingToMemory()) << "a clash is refused";
    SettingsPage& page = *controller.browserWindow().settingsPage();
    // Moves away from General first; otherwise the check for section 0 would pass without the page
    // having been reset.
    page.selectSection(3);
    controller.handleSettingButtonClicked(QPoint());
    EXPECT_EQ(page.currentSectionIndex(), 0);
    // After the refused save the editing copy still held the clash, so finding none shows that
    // opening the page loaded the saved items again.
    for (const services::SettingShortcutItem& item : settings.editingShortcutItems())
        EXPECT_FALSE(item.hasClash) << item.name.toStdString();
    EXPECT_TRUE(controller.browserWindow().isSettingsPageVisible());
}
