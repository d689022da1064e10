/*
 * Tests how the setting service edits, checks and commits pointer shortcuts, together with the
 * keyboard shortcuts that share the same commit. A test takes a copy of an editing list, changes
 * rows, hands the list back, and then commits with saveEditingToMemory or discards with one of the
 * resets. Results are read at three places: the service's editing lists, its saved lists, and the
 * raw QSettings keys. A second service made by SettingServiceTestAccess::create() shows what a
 * later start would load from the store.
 */
#include "services/standalone_setting_service.h"
#include "settings_sandbox.h"

#include <gtest/gtest.h>

#include <QSettings>

using services::ImagingPointerAction;
using services::ImagingPointerModifier;
using services::ImagingPointerShortcutEvent;
using services::ImagingPointerShortcutItem;
using services::SettingService;
using services::SettingServiceTestAccess;
using services::SettingShortcutEvent;
using services::SettingShortcutItem;

namespace {

using Mod = ImagingPointerModifier;
using Act = ImagingPointerAction;

class PointerShortcutEditing : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Checked before the service is made, because the saved lists come from QSettings. A fatal
        // failure here makes GoogleTest skip the test body.
        ASSERT_TRUE(sandbox.isValid());
        service = SettingServiceTestAccess::create();
    }

    // The editing pointer list with each tool's binding set as given, handed back.
    void editPointer(std::initializer_list<std::tuple<ImagingPointerShortcutEvent, Mod, Act>> changes)
    {
        // This is a copy, so the edits below stay local until the list is handed back.
        QList<ImagingPointerShortcutItem> items = service->editingImagingPointerShortcutItems();
        for (const auto& [event, modifier, action] : changes) {
            for (ImagingPointerShortcutItem& item : items) {
                // Rows are matched by event, not by position. Tools that are not named keep their
                // current editing values, so successive calls add up.
                if (item.event == event) {
                    item.modifier = modifier;
                    item.action = action;
                }
            }
        }
        // The hasClash flags in the local copy are stale after the edits. Tests read them from the
        // service's list, fetched again after this call.
        service->updateEditingImagingPointerShortcutItems(items);
    }
    // A failed ASSERT in here leaves only this helper, before the list is handed back; the calling
    // test records the failure but carries on.
    void editKey(SettingShortcutEvent event, int key, Qt::KeyboardModifiers modifiers)
    {
        QList<SettingShortcutItem> items = service->editingShortcutItems();
        for (SettingShortcutItem& item : items) {
            if (item.event == event) {
                ASSERT_TRUE(service->updateItemWithKeyEvent(item, key, modifiers));
            }
        }
        service->updateEditingShortcutItems(items);
    }
    // Keeps the list order, so an expected value such as {true, true, false} reads as WindowLevel,
    // Pan, Zoom.
    static QList<bool> clashes(const QList<ImagingPointerShortcutItem>& items)
    {
        QList<bool> flags;
        for (const ImagingPointerShortcutItem& item : items)
            flags.append(item.hasClash);
        return flags;
    }
    // A missing key gives an invalid QVariant, which toInt() turns into 0. Where 0 is the expected
    // number, another check must show that the key was written.
    static QVariant stored(const QString& key) { return QSettings().value(key); }
    static std::pair<int, int> storedPointer(const char* name)
    {
        // For "Pan" the two keys are standalone/shortcuts/imagingPointer/Pan/modifier and the same
        // path ending in action.
        const QString path = QStringLiteral("standalone/shortcuts/imagingPointer/%1/").arg(QLatin1String(name));
        return {stored(path + "modifier").toInt(), stored(path + "action").toInt()};
    }

    // Declared before the service, so it is constructed first and destroyed last: the service
    // never outlives the sandboxed settings.
    velmora::test::SettingsSandbox sandbox;
    std::unique_ptr<SettingService> service;
};

} // namespace

TEST_F(PointerShortcutEditing, DefaultsTextsAndMenuOrder)
{
    const QList<ImagingPointerShortcutItem> defaults = SettingService::buildDefaultImagingPointerShortcutItems();
    const std::tuple<ImagingPointerShortcutEvent, const char*, Mod> expected[] = {
        {ImagingPointerShortcutEvent::WindowLevel, "WindowLevel", Mod::Ctrl},
        {ImagingPointerShortcutEvent::Pan, "Pan", Mod::Alt},
        {ImagingPointerShortcutEvent::Zoom, "Zoom", Mod::Shift},
    };
    // With nothing stored, the static defaults, the saved list and the editing list must all
    // agree, row by row.
    for (const QList<ImagingPointerShortcutItem>& items :
         {defaults, service->savedImagingPointerShortcutItems(), service->editingImagingPointerShortcutItems()}) {
        // Fatal, because the loop below indexes three rows.
        ASSERT_EQ(items.size(), 3);
        for (qsizetype i = 0; i < 3; ++i) {
            const auto& [event, name, modifier] = expected[i];
            EXPECT_EQ(items[i].event, event);
            EXPECT_EQ(items[i].name, QString::fromLatin1(name));
            EXPECT_EQ(service->imagingPointerShortcutEventName(event), QString::fromLatin1(name));
            EXPECT_EQ(items[i].modifier, modifier);
            EXPECT_EQ(items[i].action, Act::LeftDrag);
            EXPECT_FALSE(items[i].hasClash);
        }
    }
    // The menu order is not the numeric order: the menu puts Alt before Shift, while the texts
    // below, indexed by number, put Shift at 2 and Alt at 3.
    EXPECT_EQ(service->imagingPointerModifierOptions(), (QList<Mod>{Mod::None, Mod::Ctrl, Mod::Alt, Mod::Shift}));
    EXPECT_EQ(service->imagingPointerActionOptions(), (QList<Act>{Act::LeftDrag, Act::RightDrag}));
    // The position is the number cast to Mod. The last entry, 4, lies past the known modifiers and
    // must give an empty text.
    const QStringList modifierTexts = {"None", "Ctrl", "Shift", "Alt", ""};
    for (int i = 0; i < modifierTexts.size(); ++i)
        EXPECT_EQ(service->imagingPointerModifierDescription(Mod(i)), modifierTexts[i]);
    EXPECT_EQ(service->imagingPointerActionDescription(Act::LeftDrag), u"LeftDrag");
    EXPECT_EQ(service->imagingPointerActionDescription(Act::RightDrag), u"RightDrag");
    EXPECT_EQ(service->imagingPointerActionDescription(Act(2)), QString());
    EXPECT_EQ(service->imagingPointerShortcutEventName(ImagingPointerShortcutEvent(3)), QString());
}

TEST_F(PointerShortcutEditing, ClashIsTheSameButtonWithTheSameModifier)
{
    using E = ImagingPointerShortcutEvent;
    struct Case
    {
        // Goes into SCOPED_TRACE, so a failure names its row.
        const char* what;
        Mod windowLevel;
        Act windowLevelAction;
        Mod pan;
        Act panAction;
        QList<bool> expected; // WindowLevel, Pan, Zoom
    };
    // No row sets Zoom, which stays on Shift with the left drag. That is why moving Pan to Shift
    // marks Pan and Zoom but not WindowLevel. None is exempt even when both tools hold it, while
    // an unknown modifier such as 7 is compared like the others.
    const Case cases[] = {
        {"pan on ctrl left", Mod::Ctrl, Act::LeftDrag, Mod::Ctrl, Act::LeftDrag, {true, true, false}},
        {"both unbound", Mod::None, Act::LeftDrag, Mod::None, Act::LeftDrag, {false, false, false}},
        {"other button", Mod::Ctrl, Act::LeftDrag, Mod::Ctrl, Act::RightDrag, {false, false, false}},
        {"pan on zoom's binding", Mod::Ctrl, Act::LeftDrag, Mod::Shift, Act::LeftDrag, {false, true, true}},
        {"out of range modifier", Mod(7), Act::RightDrag, Mod(7), Act::RightDrag, {true, true, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Puts Zoom back on its default too, so no row depends on the one before it.
        service->resetEditingToDefault();
        editPointer({{E::WindowLevel, c.windowLevel, c.windowLevelAction}, {E::Pan, c.pan, c.panAction}});
        EXPECT_EQ(clashes(service->editingImagingPointerShortcutItems()), c.expected);
    }
}

TEST_F(PointerShortcutEditing, RefusedCommitLeavesSavedListsAndStoreAlone)
{
    using E = ImagingPointerShortcutEvent;
    // A clash-free commit first, so the store holds bindings to keep.
    editPointer({{E::Zoom, Mod::Shift, Act::RightDrag}});
    ASSERT_TRUE(service->saveEditingToMemory());
    // Only Zoom was edited, yet Pan is in the store: a commit writes the whole list, unchanged
    // rows included.
    EXPECT_EQ(storedPointer("Pan"), std::make_pair(int(Mod::Alt), int(Act::LeftDrag)));

    // Ctrl with the left drag is WindowLevel's default binding, so this edit makes both rows
    // clash.
    editPointer({{E::Pan, Mod::Ctrl, Act::LeftDrag}});
    EXPECT_FALSE(service->saveEditingToMemory());
    EXPECT_EQ(storedPointer("Pan"), std::make_pair(int(Mod::Alt), int(Act::LeftDrag)));
    EXPECT_EQ(service->savedImagingPointerShortcutItems()[1].modifier, Mod::Alt);
    // The refused binding stays in the editing list with its marks, so the user can still see and
    // correct it.
    EXPECT_EQ(clashes(service->editingImagingPointerShortcutItems()), (QList<bool>{true, true, false}));
    EXPECT_EQ(SettingServiceTestAccess::create()->savedImagingPointerShortcutItems()[1].modifier, Mod::Alt);

    // Opening the settings page again shows the saved bindings, with no row marked.
    service->resetEditingToSaved();
    const QList<ImagingPointerShortcutItem> editing = service->editingImagingPointerShortcutItems();
    EXPECT_EQ(editing[1].modifier, Mod::Alt);
    // The right drag comes from the first commit, which shows that this reset returns to the last
    // saved state and not to the defaults.
    EXPECT_EQ(editing[2].action, Act::RightDrag);
    EXPECT_EQ(clashes(editing), (QList<bool>{false, false, false}));
}

TEST_F(PointerShortcutEditing, UnboundToolsCommitAndComeBackUnbound)
{
    using E = ImagingPointerShortcutEvent;
    // Both tools get the same modifier and button; the commit passes only because None does not
    // count as a binding.
    editPointer({{E::WindowLevel, Mod::None, Act::LeftDrag}, {E::Pan, Mod::None, Act::LeftDrag}});
    ASSERT_TRUE(service->saveEditingToMemory());
    // Absent keys would read as 0, 0 as well. The new service below settles it, since without
    // stored values WindowLevel would come back as Ctrl.
    EXPECT_EQ(storedPointer("WindowLevel"), std::make_pair(0, 0));
    const QList<ImagingPointerShortcutItem> reread = SettingServiceTestAccess::create()->savedImagingPointerShortcutItems();
    EXPECT_EQ(reread[0].modifier, Mod::None);
    EXPECT_EQ(reread[1].modifier, Mod::None);
    EXPECT_EQ(reread[2].modifier, Mod::Shift);
    EXPECT_EQ(clashes(reread), (QList<bool>{false, false, false}));
}

TEST_F(PointerShortcutEditing, AClashInEitherListBlocksTheCommitOfBoth)
{
    using E = ImagingPointerShortcutEvent;
    // Keyboard clash with a clash-free pointer change.
    editKey(SettingShortcutEvent::ToggleRightPanel, Qt::Key_R, Qt::NoModifier);
    // This pointer edit clashes with nothing, so the keyboard list alone must cause the refusal.
    editPointer({{E::Zoom, Mod::Shift, Act::RightDrag}});
    EXPECT_FALSE(service->saveEditingToMemory());
    EXPECT_EQ(service->savedImagingPointerShortcutItems()[2].action, Act::LeftDrag);
    EXPECT_FALSE(QSettings().contains("standalone/shortcuts/imagingPointer/Zoom/action"));

    // Pointer clash with a clash-free keyboard change.
    service->resetEditingToSaved();
    // The reset above dropped both edits of the first half, so this time only the pointer list
    // holds a clash.
    editKey(SettingShortcutEvent::Reset, Qt::Key_F5, Qt::NoModifier);
    editPointer({{E::Zoom, Mod::Ctrl, Act::LeftDrag}});
    EXPECT_FALSE(service->saveEditingToMemory());
    for (const SettingShortcutItem& item : service->savedShortcutItems()) {
        if (item.event == SettingShortcutEvent::Reset) {
            EXPECT_EQ(item.key, int(Qt::Key_R));
        }
    }
    // An empty store shows that neither refused commit wrote part of a list, and that creating,
    // editing and resetting write nothing either.
    EXPECT_TRUE(QSettings().allKeys().isEmpty());

    // Both clash-free: both are committed together.
    editPointer({{E::Zoom, Mod::Shift, Act::RightDrag}});
    // F5 for Reset is still in the editing list from before the refusal; only Zoom had to be
    // changed to make the commit pass.
    ASSERT_TRUE(service->saveEditingToMemory());
    EXPECT_EQ(stored("standalone/shortcuts/keyboard/Reset/key").toInt(), int(Qt::Key_F5));
    EXPECT_EQ(storedPointer("Zoom"), std::make_pair(int(Mod::Shift), int(Act::RightDrag)));
}

TEST_F(PointerShortcutEditing, StoredNumbersOutsideTheEnumerationsArePassedOn)
{
    QSettings settings;
    // The action keys of WindowLevel and Pan are left out on purpose: they fall back to the
    // default left drag, which the clash check below relies on.
    settings.setValue("standalone/shortcuts/imagingPointer/WindowLevel/modifier", 7);
    settings.setValue("standalone/shortcuts/imagingPointer/Pan/modifier", 7);
    settings.setValue("standalone/shortcuts/imagingPointer/Zoom/action", QStringLiteral("left"));
    settings.setValue("standalone/shortcuts/imagingPointer/Zoom/modifier", -2);
    // The fixture's service was made before these values were stored, so a new one is needed to
    // load them.
    auto fresh = SettingServiceTestAccess::create();
    const QList<ImagingPointerShortcutItem> items = fresh->savedImagingPointerShortcutItems();
    // The number is neither clamped nor replaced by the default; only its text is empty.
    EXPECT_EQ(int(items[0].modifier), 7);
    EXPECT_EQ(fresh->imagingPointerModifierDescription(items[0].modifier), QString());
    // A text that is no number reads as 0, the left drag.
    EXPECT_EQ(items[2].action, Act::LeftDrag);
    EXPECT_EQ(int(items[2].modifier), -2);
    // 7 with the left drag twice: WindowLevel and Pan clash.
    EXPECT_EQ(clashes(items), (QList<bool>{true, true, false}));
    EXPECT_EQ(clashes(fresh->editingImagingPointerShortcutItems()), (QList<bool>{true, true, false}));
}

TEST_F(PointerShortcutEditing, RestoringDefaultsWritesEveryDefaultBinding)
{
    using E = ImagingPointerShortcutEvent;
    // Commits other bindings first, so the second commit has to overwrite stored values and not
    // merely fill an empty store.
    editKey(SettingShortcutEvent::Setting, Qt::Key_F1, Qt::NoModifier);
    editPointer({{E::WindowLevel, Mod::Alt, Act::RightDrag}});
    ASSERT_TRUE(service->saveEditingToMemory());

    service->resetEditingToDefault();
    EXPECT_EQ(service->editingImagingPointerShortcutItems()[0].modifier, Mod::Ctrl);
    // Saved lists change only on commit.
    EXPECT_EQ(service->savedImagingPointerShortcutItems()[0].modifier, Mod::Alt);
    ASSERT_TRUE(service->saveEditingToMemory());

    QSettings settings;
    EXPECT_EQ(storedPointer("WindowLevel"), std::make_pair(int(Mod::Ctrl), int(Act::LeftDrag)));
    EXPECT_EQ(storedPointer("Pan"), std::make_pair(int(Mod::Alt), int(Act::LeftDrag)));
    EXPECT_EQ(storedPointer("Zoom"), std::make_pair(int(Mod::Shift), int(Act::LeftDrag)));
    // Name, key number and the stored modifier text, which is empty for the last three bindings.
    const std::tuple<const char*, int, const char*> keyboard[] = {
        {"Setting", Qt::Key_Comma, "0"}, {"ToggleLeftPanel", Qt::Key_L, "0"}, {"ToggleRightPanel", Qt::Key_R, "0"},
        {"ToggleToolPanel", Qt::Key_T, "0"}, {"PreviousImage", Qt::Key_Up, ""}, {"NextImage", Qt::Key_Down, ""},
        {"Reset", Qt::Key_R, ""},
    };
    for (const auto& [name, key, controls] : keyboard) {
        const QString path = QStringLiteral("standalone/shortcuts/keyboard/%1/").arg(QLatin1String(name));
        EXPECT_EQ(settings.value(path + "key").toInt(), key) << name;
        // Needed because a missing key would also read as an empty text and pass the comparison
        // below.
        EXPECT_TRUE(settings.contains(path + "controls")) << name;
        EXPECT_EQ(settings.value(path + "controls").toString(), QString::fromLatin1(controls)) << name;
    }
    // Seven keyboard bindings and three pointer bindings, two keys each, nothing else.
    EXPECT_EQ(settings.allKeys().size(), 2 * 7 + 2 * 3);
}
