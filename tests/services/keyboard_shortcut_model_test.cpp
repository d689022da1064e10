/*
 * Checks how shortcut bindings behave in the settings service: the built-in table, the texts shown
 * for keys, which key presses are accepted, when two bindings clash, and how bindings are read
 * from and written to QSettings. Each test gets its own sandbox and a service created on top of
 * it. Two lists matter throughout: a saved one and an editing one, where edits go into a copy of
 * the editing list, are handed back to the service and then committed. Tests that need stored
 * values write them first and then create a further service, because the fixture's own one already
 * exists by then.
 */
#include "services/standalone_setting_service.h"
#include "settings_sandbox.h"

#include <gtest/gtest.h>

#include <QKeySequence>
#include <QSettings>

using services::KeyboardControl;
using services::SettingService;
using services::SettingServiceTestAccess;
using services::SettingShortcutEvent;
using services::SettingShortcutItem;

namespace {

class KeyboardShortcutModel : public ::testing::Test
{
protected:
    // A fatal failure here keeps the test body from running, so no test goes on with a broken
    // sandbox or a null service.
    void SetUp() override
    {
        ASSERT_TRUE(sandbox.isValid());
        service = SettingServiceTestAccess::create();
    }
    // Goes through a temporary default-constructed QSettings, whose destructor hands over the
    // pending write. Call it before creating the service that is expected to see the value.
    static void store(const QString& key, const QVariant& value) { QSettings().setValue(key, value); }
    // Returns a copy, so the list may be a temporary. A missing event is recorded as a non-fatal
    // failure and yields a default item, because the fatal ASSERT macros cannot be used in a
    // function that returns a value; the caller's later checks still run.
    static SettingShortcutItem itemOf(const QList<SettingShortcutItem>& items, SettingShortcutEvent event)
    {
        for (const SettingShortcutItem& item : items) {
            if (item.event == event)
                return item;
        }
        ADD_FAILURE() << "no item for event " << int(event);
        return {};
    }
    // Sets just the key and controls and leaves event and name at their defaults, which is enough
    // for the calls that work from the key and its controls.
    static SettingShortcutItem bound(int key, QList<KeyboardControl> controls = {})
    {
        SettingShortcutItem item;
        item.key = key;
        item.controls = std::move(controls);
        return item;
    }

    velmora::test::SettingsSandbox sandbox;
    // Declared after the sandbox so that it is destroyed before it: members go in reverse order,
    // and the service must not outlive the store it works on.
    std::unique_ptr<SettingService> service;
};

const QString kArrowUp = QString(QChar(0x2191));

// Compared as numbers: Qt 6.4 hands memcmp a null pointer when two empty lists of an
// enumeration are compared, which the sanitizer rejects.
std::vector<int> numbers(const QList<KeyboardControl>& controls)
{
    // Order and duplicates are kept, so comparisons are strict about both: Ctrl, Alt becomes {0,
    // 2} and does not equal {2, 0} or {0, 0, 2}.
    std::vector<int> values;
    for (const KeyboardControl control : controls)
        values.push_back(int(control));
    return values;
}

} // namespace

// With nothing stored, the static defaults, the saved list and the editing list must agree item by
// item, including their order.
TEST_F(KeyboardShortcutModel, DefaultTableHasTheSevenBindingsInOrder)
{
    struct Expected
    {
        SettingShortcutEvent event;
        const char* name;
        int key;
        QList<KeyboardControl> controls;
        QString description;
        QKeySequence sequence;
    };
    const Expected expected[] = {
        {SettingShortcutEvent::Setting, "Setting", Qt::Key_Comma, {KeyboardControl::Ctrl}, "Ctrl+,", QKeySequence(Qt::CTRL | Qt::Key_Comma)},
        {SettingShortcutEvent::ToggleLeftPanel, "ToggleLeftPanel", Qt::Key_L, {KeyboardControl::Ctrl}, "Ctrl+L", QKeySequence(Qt::CTRL | Qt::Key_L)},
        {SettingShortcutEvent::ToggleRightPanel, "ToggleRightPanel", Qt::Key_R, {KeyboardControl::Ctrl}, "Ctrl+R", QKeySequence(Qt::CTRL | Qt::Key_R)},
        {SettingShortcutEvent::ToggleToolPanel, "ToggleToolPanel", Qt::Key_T, {KeyboardControl::Ctrl}, "Ctrl+T", QKeySequence(Qt::CTRL | Qt::Key_T)},
        {SettingShortcutEvent::PreviousImage, "PreviousImage", Qt::Key_Up, {}, kArrowUp, QKeySequence(Qt::Key_Up)},
        {SettingShortcutEvent::NextImage, "NextImage", Qt::Key_Down, {}, QString(QChar(0x2193)), QKeySequence(Qt::Key_Down)},
        {SettingShortcutEvent::Reset, "Reset", Qt::Key_R, {}, "R", QKeySequence(Qt::Key_R)},
    };
    for (const QList<SettingShortcutItem>& items :
         {SettingService::buildDefaultShortcutItems(), service->savedShortcutItems(), service->editingShortcutItems()}) {
        // Fatal on purpose: the loop below indexes the expected array with the list's position, so
        // a longer list would read past its end.
        ASSERT_EQ(items.size(), qsizetype(std::size(expected)));
        for (qsizetype i = 0; i < items.size(); ++i) {
            const SettingShortcutItem& item = items[i];
            SCOPED_TRACE(expected[i].name);
            EXPECT_EQ(item.event, expected[i].event);
            EXPECT_EQ(item.name, QString::fromLatin1(expected[i].name));
            EXPECT_EQ(item.key, expected[i].key);
            EXPECT_EQ(numbers(item.controls), numbers(expected[i].controls));
            EXPECT_FALSE(item.hasClash);
            EXPECT_EQ(service->shortcutDescription(item), expected[i].description);
            // Ctrl+R and bare R are both in the table without a clash, because the modifiers are
            // part of the sequence being compared.
            EXPECT_EQ(service->keySequenceForItem(item), expected[i].sequence);
        }
    }
}

// The position in the array is the numeric value of the event, so inserting or reordering an
// enumerator shifts the names after it and fails here. A new event needs its name at the same
// position and a higher loop bound.
TEST_F(KeyboardShortcutModel, EventNamesFollowTheEnumeration)
{
    const char* const names[] = {
        "ZoomIn", "ZoomOut", "PreviousImage", "NextImage", "FirstImage", "LastImage",
        "PreviousSeries", "NextSeries", "ToggleLeftPanel", "ToggleRightPanel", "ToggleToolPanel",
        "Length", "Bidirectional", "EllipticalROI", "CircleROI", "RectangleROI", "ArrowAnnotate",
        "PlanarFreehandROI", "ReferenceLine", "Fusion", "Link", "WindowLevel", "Pan", "Zoom",
        "Layout11", "Layout12", "Layout13", "Layout21", "Layout22", "Layout23", "Layout31",
        "Layout32", "Layout33", "Rotate90", "Rotate180", "Rotate270", "Invert", "Reset", "Play",
        "Mpr", "StackScroll", "Angle", "DragProbe", "Magnify", "ScreenShot", "Setting",
    };
    for (int i = 0; i < 46; ++i)
        EXPECT_EQ(service->shortcutEventName(SettingShortcutEvent(i)), QString::fromLatin1(names[i])) << i;
    // Pins the last value, 45, to match the 46 names; the next value up and -1 then show that
    // numbers off either end give an empty name.
    EXPECT_EQ(int(SettingShortcutEvent::Setting), 45);
    EXPECT_TRUE(service->shortcutEventName(SettingShortcutEvent(46)).isEmpty());
    EXPECT_TRUE(service->shortcutEventName(SettingShortcutEvent(-1)).isEmpty());
}

// Return and the keypad's Enter share one text, arrows are shown as glyphs, and key 0, meaning no
// key, has an empty text.
TEST_F(KeyboardShortcutModel, KeycapTexts)
{
    const std::pair<int, QString> cases[] = {
        {Qt::Key_Space, "Space"}, {Qt::Key_Apostrophe, "'"}, {Qt::Key_Asterisk, "*"},
        {Qt::Key_Plus, "+"}, {Qt::Key_Comma, ","}, {Qt::Key_Minus, "-"}, {Qt::Key_Period, "."},
        {Qt::Key_Slash, "/"}, {Qt::Key_0, "0"}, {Qt::Key_7, "7"}, {Qt::Key_9, "9"},
        {Qt::Key_Semicolon, ";"}, {Qt::Key_Equal, "="}, {Qt::Key_A, "A"}, {Qt::Key_Z, "Z"},
        {Qt::Key_BracketLeft, "["}, {Qt::Key_Backslash, "\\"}, {Qt::Key_BracketRight, "]"},
        {Qt::Key_QuoteLeft, "`"}, {Qt::Key_Backspace, "Backspace"}, {Qt::Key_Return, "Enter"},
        {Qt::Key_Enter, "Enter"}, {Qt::Key_Insert, "Insert"}, {Qt::Key_Pause, "Pause"},
        {Qt::Key_Home, "Home"}, {Qt::Key_End, "End"}, {Qt::Key_Left, QString(QChar(0x2190))},
        {Qt::Key_Up, kArrowUp}, {Qt::Key_Right, QString(QChar(0x2192))},
        {Qt::Key_Down, QString(QChar(0x2193))}, {Qt::Key_PageUp, "PageUp"},
        {Qt::Key_PageDown, "PageDown"}, {0, QString()},
        // Outside the table: Qt's own native text.
        {Qt::Key_F5, QKeySequence(Qt::Key_F5).toString(QKeySequence::NativeText)},
        {Qt::Key_Escape, QKeySequence(Qt::Key_Escape).toString(QKeySequence::NativeText)},
    };
    for (const auto& [key, text] : cases)
        EXPECT_EQ(service->keyDescription(key), text) << std::hex << key;
    // The expected F5 text above comes from the same Qt call, so two empty strings would also
    // match; this rules that out.
    EXPECT_FALSE(service->keyDescription(Qt::Key_F5).isEmpty());

    // The known controls are 0 to 2, so 3 has no text.
    EXPECT_EQ(SettingService::controlDescription(KeyboardControl(3)), QString());
    // The unknown 9 sits between two valid controls to show that it is skipped without ending the
    // loop: Shift before it and Alt after it both count.
    EXPECT_EQ(SettingService::modifiersForControls({KeyboardControl::Shift, KeyboardControl(9), KeyboardControl::Alt}),
              Qt::ShiftModifier | Qt::AltModifier);
    // Without a key the controls are not shown at all: the result is "None" alone, not "Ctrl" and
    // "None".
    EXPECT_EQ(service->shortcutKeyTexts(bound(0, {KeyboardControl::Ctrl})), QStringList{"None"});
    EXPECT_EQ(service->shortcutDescription(bound(0, {KeyboardControl::Ctrl})), u"None");
}

// A bare digit is refused, and the keypad flag does not count as a modifier: 5 needs Ctrl, Alt or
// Shift, as in Alt+5. Modifier keys by themselves, key 0 and anything held with Meta are refused
// too, even Meta together with Ctrl. Other keys, such as F5 or the arrows, may stand alone.
TEST_F(KeyboardShortcutModel, CapturedKeyPressesBecomeBindingsOrAreRefused)
{
    struct Case
    {
        int key;
        Qt::KeyboardModifiers modifiers;
        bool accepted;
        QList<KeyboardControl> controls;
        QString description;
    };
    const Case cases[] = {
        // Modifier order is Ctrl, Alt, Shift whatever was held.
        {Qt::Key_K, Qt::ShiftModifier | Qt::AltModifier | Qt::ControlModifier, true,
         {KeyboardControl::Ctrl, KeyboardControl::Alt, KeyboardControl::Shift}, "Ctrl+Alt+Shift+K"},
        {Qt::Key_5, Qt::NoModifier, false, {}, ""},
        {Qt::Key_5, Qt::KeypadModifier, false, {}, ""},
        {Qt::Key_5, Qt::AltModifier, true, {KeyboardControl::Alt}, "Alt+5"},
        {Qt::Key_0, Qt::ShiftModifier, true, {KeyboardControl::Shift}, "Shift+0"},
        {Qt::Key_Control, Qt::ControlModifier, false, {}, ""},
        {Qt::Key_Shift, Qt::ShiftModifier, false, {}, ""},
        {Qt::Key_Alt, Qt::AltModifier, false, {}, ""},
        {Qt::Key_Meta, Qt::MetaModifier, false, {}, ""},
        {Qt::Key_A, Qt::MetaModifier, false, {}, ""},
        {Qt::Key_A, Qt::MetaModifier | Qt::ControlModifier, false, {}, ""},
        {0, Qt::ControlModifier, false, {}, ""},
        {Qt::Key_F5, Qt::NoModifier, true, {}, QKeySequence(Qt::Key_F5).toString(QKeySequence::NativeText)},
        {Qt::Key_Up, Qt::KeypadModifier, true, {}, kArrowUp},
        // The code is taken as received: no case folding.
        {Qt::Key_Exclam, Qt::ShiftModifier, true, {KeyboardControl::Shift}, "Shift+" + QKeySequence(Qt::Key_Exclam).toString(QKeySequence::NativeText)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        // Starts from values that none of the cases produces, a doubled Alt and a set clash flag,
        // so that both outcomes are visible: a refusal must leave all of them as they were, an
        // accepted press must replace all of them.
        SettingShortcutItem item = bound(Qt::Key_Q, {KeyboardControl::Alt, KeyboardControl::Alt});
        item.hasClash = true;
        const SettingShortcutItem before = item;
        // The query and the update must give the same answer for the same press.
        EXPECT_EQ(service->isSupportedKey(c.key, c.modifiers), c.accepted);
        EXPECT_EQ(service->updateItemWithKeyEvent(item, c.key, c.modifiers), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(item.key, c.key);
            EXPECT_EQ(numbers(item.controls), numbers(c.controls));
            // An accepted press drops the old clash flag, since it was worked out for the previous
            // binding; clashes have to be worked out again over the whole list.
            EXPECT_FALSE(item.hasClash);
            EXPECT_EQ(service->shortcutDescription(item), c.description);
        } else {
            EXPECT_EQ(item.key, before.key);
            EXPECT_EQ(numbers(item.controls), numbers(before.controls));
            EXPECT_TRUE(item.hasClash);
        }
    }

    SettingShortcutItem item = bound(Qt::Key_K, {KeyboardControl::Ctrl});
    item.hasClash = true;
    service->clearShortcutItem(item);
    EXPECT_EQ(item.key, 0);
    EXPECT_TRUE(item.controls.isEmpty());
    EXPECT_FALSE(item.hasClash);
    // A cleared item gives an empty sequence, which is the state the clash check leaves out.
    EXPECT_TRUE(service->keySequenceForItem(item).isEmpty());
}

// Clashes are decided on the resulting key sequence, not on the stored key and controls, so
// differently recorded bindings can still collide.
TEST_F(KeyboardShortcutModel, ClashesAreEqualKeySequencesWithinOneList)
{
    // Shift with minus is the underscore key.
    QList<SettingShortcutItem> items = {bound(Qt::Key_Minus, {KeyboardControl::Shift}), bound(Qt::Key_Underscore),
                                        bound(Qt::Key_Minus), bound(0), bound(0)};
    EXPECT_EQ(service->keySequenceForItem(items[0]), QKeySequence(Qt::Key_Underscore));
    // Minus with Ctrl and Shift is no underscore.
    EXPECT_EQ(service->keySequenceForItem(bound(Qt::Key_Minus, {KeyboardControl::Ctrl, KeyboardControl::Shift})),
              QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Minus));
    // Writes the flags into the list passed in. Here items 0 and 1 both resolve to underscore,
    // while bare minus stays apart from them.
    service->updateClashStates(items);
    EXPECT_TRUE(items[0].hasClash);
    EXPECT_TRUE(items[1].hasClash);
    EXPECT_FALSE(items[2].hasClash);
    // Two cleared bindings never clash.
    EXPECT_FALSE(items[3].hasClash);
    EXPECT_FALSE(items[4].hasClash);

    // Controls recorded in another order, or twice, give the same sequence.
    QList<SettingShortcutItem> orders = {bound(Qt::Key_K, {KeyboardControl::Shift, KeyboardControl::Ctrl}),
                                         bound(Qt::Key_K, {KeyboardControl::Ctrl, KeyboardControl::Shift, KeyboardControl::Ctrl})};
    // The controls are combined as flags, so their order and the repeated Ctrl vanish and both
    // items become Ctrl+Shift+K.
    service->updateClashStates(orders);
    EXPECT_TRUE(orders[0].hasClash);
    EXPECT_TRUE(orders[1].hasClash);

    // ToggleRightPanel moved to a bare R clashes with Reset; both are marked, the others not.
    QList<SettingShortcutItem> editing = service->editingShortcutItems();
    // This works on a copy; the service sees nothing of it until the list is handed back.
    for (SettingShortcutItem& item : editing) {
        if (item.event == SettingShortcutEvent::ToggleRightPanel) {
            ASSERT_TRUE(service->updateItemWithKeyEvent(item, Qt::Key_R, Qt::NoModifier));
        }
    }
    // No call to updateClashStates is made on this copy, so the flags read back below are the ones
    // the service worked out while taking the list.
    service->updateEditingShortcutItems(editing);
    for (const SettingShortcutItem& item : service->editingShortcutItems()) {
        const bool expected = item.event == SettingShortcutEvent::ToggleRightPanel || item.event == SettingShortcutEvent::Reset;
        EXPECT_EQ(item.hasClash, expected) << item.name.toStdString();
    }
    // The saved list is never compared with the editing list.
    for (const SettingShortcutItem& item : service->savedShortcutItems())
        EXPECT_FALSE(item.hasClash);
}

// The controls text is split at commas, and parts that are empty, not a number or out of range are
// dropped: "1,7,x" leaves Shift. Blanks and a plus sign are tolerated, so " 2 , -1,+1" gives Alt,
// Shift. Order and duplicates survive reading. A key that is no number becomes 0 and shows as
// "None", though its controls are still kept.
TEST_F(KeyboardShortcutModel, StoredBindingsAreReadAsTheRulesSay)
{
    struct Case
    {
        QVariant key;
        QVariant controls; // invalid: absent
        int expectedKey;
        QList<KeyboardControl> expectedControls;
        QStringList keycaps;
    };
    const Case cases[] = {
        {int(Qt::Key_K), QStringLiteral("0,,2"), Qt::Key_K, {KeyboardControl::Ctrl, KeyboardControl::Alt}, {"Ctrl", "Alt", "K"}},
        {int(Qt::Key_K), QStringLiteral("1,7,x"), Qt::Key_K, {KeyboardControl::Shift}, {"Shift", "K"}},
        {int(Qt::Key_K), QStringLiteral(""), Qt::Key_K, {}, {"K"}},
        {int(Qt::Key_K), QStringLiteral("0,0"), Qt::Key_K, {KeyboardControl::Ctrl, KeyboardControl::Ctrl}, {"Ctrl", "Ctrl", "K"}},
        {int(Qt::Key_K), QStringLiteral(" 2 , -1,+1"), Qt::Key_K, {KeyboardControl::Alt, KeyboardControl::Shift}, {"Alt", "Shift", "K"}},
        {QStringLiteral("abc"), QStringLiteral("0"), 0, {KeyboardControl::Ctrl}, {"None"}},
        // No controls stored: the default item's controls.
        {int(Qt::Key_F2), QVariant(), Qt::Key_F2, {KeyboardControl::Ctrl}, {"Ctrl", QKeySequence(Qt::Key_F2).toString(QKeySequence::NativeText)}},
        // A list, as an unquoted "1,2" in a hand-edited INI file reads back.
        {int(Qt::Key_K), QStringList{"1", "2"}, Qt::Key_K, {KeyboardControl::Shift, KeyboardControl::Alt}, {"Shift", "Alt", "K"}},
    };
    const QString path = QStringLiteral("standalone/shortcuts/keyboard/ToggleLeftPanel/");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.controls.toString().toStdString());
        // Wipes what the previous case stored. Otherwise the case without controls would find the
        // "0" left by the case before it and yield Ctrl without ever using the default.
        QSettings().remove(QStringLiteral("standalone"));
        store(path + "key", c.key);
        if (c.controls.isValid())
            store(path + "controls", c.controls);
        // The fixture's service was created in SetUp, before these values were stored, so a new
        // one is needed to read them.
        auto fresh = SettingServiceTestAccess::create();
        const SettingShortcutItem item = itemOf(fresh->savedShortcutItems(), SettingShortcutEvent::ToggleLeftPanel);
        EXPECT_EQ(item.key, c.expectedKey);
        EXPECT_EQ(numbers(item.controls), numbers(c.expectedControls));
        EXPECT_EQ(fresh->shortcutKeyTexts(item), c.keycaps);
        // The editing list must start out with the same controls as the saved one.
        EXPECT_EQ(numbers(itemOf(fresh->editingShortcutItems(), SettingShortcutEvent::ToggleLeftPanel).controls), numbers(c.expectedControls));
    }
    // Controls stored twice still make one key sequence.
    QSettings().remove(QStringLiteral("standalone"));
    store(path + "key", int(Qt::Key_K));
    store(path + "controls", QStringLiteral("0,0"));
    // The item is a copy, so it stays valid after the temporary service is gone at the end of this
    // statement.
    const SettingShortcutItem twice = itemOf(SettingServiceTestAccess::create()->savedShortcutItems(), SettingShortcutEvent::ToggleLeftPanel);
    EXPECT_EQ(service->keySequenceForItem(twice), QKeySequence(Qt::CTRL | Qt::Key_K));
}

TEST_F(KeyboardShortcutModel, StoredClashIsMarkedAtStartAndBindingsOutsideTheDefaultsAreIgnored)
{
    store(QStringLiteral("standalone/shortcuts/keyboard/ToggleRightPanel/key"), int(Qt::Key_R));
    // Stored as an empty text rather than left out: without the entry the default Ctrl would
    // apply, giving Ctrl+R and no clash with Reset's bare R.
    store(QStringLiteral("standalone/shortcuts/keyboard/ToggleRightPanel/controls"), QString());
    // ZoomIn is a valid event but has no row in the default table, and the table decides which
    // stored bindings are looked up.
    store(QStringLiteral("standalone/shortcuts/keyboard/ZoomIn/key"), int(Qt::Key_Plus));
    auto fresh = SettingServiceTestAccess::create();
    for (const QList<SettingShortcutItem>& items : {fresh->savedShortcutItems(), fresh->editingShortcutItems()}) {
        ASSERT_EQ(items.size(), 7);
        for (const SettingShortcutItem& item : items) {
            const bool expected = item.event == SettingShortcutEvent::ToggleRightPanel || item.event == SettingShortcutEvent::Reset;
            EXPECT_EQ(item.hasClash, expected) << item.name.toStdString();
            EXPECT_NE(item.event, SettingShortcutEvent::ZoomIn);
        }
    }
    // The unread key stays in the store.
    EXPECT_EQ(QSettings().value(QStringLiteral("standalone/shortcuts/keyboard/ZoomIn/key")).toInt(), int(Qt::Key_Plus));
}

// Follows an edit all the way: copy the editing list, change it, hand it back, commit it, then
// compare the store and a newly created service with what was committed.
TEST_F(KeyboardShortcutModel, CommittedBindingsRoundTripThroughTheStore)
{
    QList<SettingShortcutItem> editing = service->editingShortcutItems();
    for (SettingShortcutItem& item : editing) {
        if (item.event == SettingShortcutEvent::Setting) {
            ASSERT_TRUE(service->updateItemWithKeyEvent(item, Qt::Key_P, Qt::ShiftModifier | Qt::ControlModifier));
        }
        if (item.event == SettingShortcutEvent::Reset)
            service->clearShortcutItem(item);
        if (item.event == SettingShortcutEvent::NextImage) {
            // Kept as minus plus Shift, since the key is compared unchanged after rereading;
            // underscore appears only when the key sequence is built, as the last check shows.
            ASSERT_TRUE(service->updateItemWithKeyEvent(item, Qt::Key_Minus, Qt::ShiftModifier));
        }
    }
    service->updateEditingShortcutItems(editing);
    // Writes the bindings to the store and makes them the saved list, which is why the saved list
    // is compared with the reread one below.
    ASSERT_TRUE(service->saveEditingToMemory());

    QSettings settings;
    EXPECT_EQ(settings.value("standalone/shortcuts/keyboard/Setting/key").toInt(), int(Qt::Key_P));
    // Written in the order Ctrl, Shift, as numbers: 0 and 1.
    EXPECT_EQ(settings.value("standalone/shortcuts/keyboard/Setting/controls").toString(), u"0,1");
    EXPECT_EQ(settings.value("standalone/shortcuts/keyboard/Reset/key").toInt(), 0);
    EXPECT_EQ(settings.value("standalone/shortcuts/keyboard/Reset/controls").toString(), u"");
    // A missing entry would also read as an empty text, so its presence is checked separately. The
    // entry has to exist because an absent one means the default controls.
    EXPECT_TRUE(settings.contains("standalone/shortcuts/keyboard/Reset/controls"));
    EXPECT_EQ(settings.value("standalone/shortcuts/keyboard/PreviousImage/controls").toString(), u"");
    // This binding was not edited, so committing writes the whole list and not just the changes.
    EXPECT_EQ(settings.value("standalone/shortcuts/keyboard/ToggleLeftPanel/controls").toString(), u"0");

    // Read straight from the file, as the next start would.
    QSettings file(sandbox.storeFile(), QSettings::IniFormat);
    EXPECT_EQ(file.value("standalone/shortcuts/keyboard/Setting/controls").toString(), u"0,1");

    auto next = SettingServiceTestAccess::create();
    const QList<SettingShortcutItem> saved = service->savedShortcutItems();
    const QList<SettingShortcutItem> reread = next->savedShortcutItems();
    // Fatal so that the loop cannot index past the end of the reread list.
    ASSERT_EQ(reread.size(), saved.size());
    for (qsizetype i = 0; i < saved.size(); ++i) {
        EXPECT_EQ(reread[i].event, saved[i].event);
        EXPECT_EQ(reread[i].key, saved[i].key);
        EXPECT_EQ(numbers(reread[i].controls), numbers(saved[i].controls));
        EXPECT_EQ(next->shortcutDescription(reread[i]), service->shortcutDescription(saved[i]));
    }
    EXPECT_EQ(next->shortcutDescription(itemOf(reread, SettingShortcutEvent::Setting)), u"Ctrl+Shift+P");
    EXPECT_EQ(next->shortcutDescription(itemOf(reread, SettingShortcutEvent::Reset)), u"None");
    EXPECT_EQ(next->keySequenceForItem(itemOf(reread, SettingShortcutEvent::NextImage)), QKeySequence(Qt::Key_Underscore));
}
