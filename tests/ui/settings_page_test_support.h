/*
 * Gives the settings page tests a shown page, ways to find its widgets, simulated mouse input and
 * a record of its callbacks. PageFixture builds the page and attaches a CallbackLog, and the free
 * functions then work on whatever widget tree they are given. Searches cover hidden sections too,
 * and also replaced widgets until flushDeletes() has removed them. defaultShortcutRows() supplies
 * row data made from the setting service's defaults for tests that need a filled shortcut section.
 */
#pragma once

#include "services/language_service.h"
#include "services/standalone_setting_service.h"
#include "ui/settings_page.h"
#include "ui/settings_page_controls.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTest>
#include <QVariant>
#include <QWindow>

#include <string>
#include <utility>
#include <vector>

namespace settings_test {

// Looks the key up in the language the service has at this moment, so expected texts follow a
// language switch during a test.
inline QString text(const char* key)
{
    return services::LanguageService::instance().text(QString::fromLatin1(key));
}

// Runs the deferred deletions a rebuild scheduled, as the next event-loop turn would.
inline void flushDeletes()
{
    // processEvents() alone does not reliably run deferred deletions outside an event loop, so
    // they are sent explicitly. The null receiver means all objects. The call after it handles
    // what the deletions set off, such as layout and repaint.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QApplication::processEvents();
}

// Every widget of type T (dynamic_cast: the controls declare no meta-object) under root.
template <typename T>
QList<T*> controlsOf(const QWidget& root)
{
    // Filled in findChildren() order, with hidden widgets included. The root itself is not tested.
    QList<T*> found;
    for (QWidget* child : root.findChildren<QWidget*>())
        if (auto* control = dynamic_cast<T*>(child))
            found.append(control);
    return found;
}

// The label showing exactly this text, or nullptr.
inline QLabel* labelWithText(const QWidget& root, const QString& shown)
{
    // The first match wins, and the text must be identical. Pass a narrower root, such as one row
    // or the current section, if the same text may occur elsewhere.
    for (QLabel* label : root.findChildren<QLabel*>())
        if (label->text() == shown)
            return label;
    return nullptr;
}

// A settings row: title label -> text column -> row widget.
inline QWidget* rowOfTitle(const QWidget& root, const QString& title)
{
    // Unlike labelWithText(), the loop runs to its end and keeps the last match, so with two equal
    // titles the later one counts.
    QLabel* label = nullptr;
    for (QLabel* candidate : root.findChildren<QLabel*>(QStringLiteral("settingsRowTitle")))
        if (candidate->text() == title)
            label = candidate;
    if (!label || !label->parentWidget())
        return nullptr;
    return label->parentWidget()->parentWidget();
}

// A click that travels through the window like a real one, so widgets transparent for mouse
// events let it fall through to what lies below them.
inline void clickThroughWindow(QWidget* target)
{
    QWidget* top = target->window();
    QWindow* window = top->windowHandle();
    // A fatal assertion in a helper leaves just the helper, and the calling test goes on. The
    // handle exists once the top-level window has been shown.
    ASSERT_NE(window, nullptr);
    // The target's centre, converted by way of the screen into window coordinates. The target has
    // to be visible there: if it is scrolled out of view, the click lands on something else.
    const QPoint at = top->mapFromGlobal(target->mapToGlobal(target->rect().center()));
    QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, at);
    QApplication::processEvents();
}

// A left release inside a widget (what opens the select buttons).
inline void releaseInside(QWidget* widget, Qt::MouseButton button = Qt::LeftButton, QPoint at = QPoint())
{
    // No press is sent before. QPoint() is (0, 0) and counts as null, so an explicit (0, 0) also
    // becomes the centre. Points outside the widget are passed on unchanged.
    QTest::mouseRelease(widget, button, Qt::NoModifier, at.isNull() ? widget->rect().center() : at);
}

// Clicks the list item showing this text, as the user would in an open popup.
inline bool clickPopupItem(QListWidget* list, const QString& shown)
{
    for (int i = 0; i < list->count(); ++i) {
        QListWidgetItem* item = list->item(i);
        if (item->text() != shown)
            continue;
        // visualItemRect() is in viewport coordinates, which is why the click goes to the viewport
        // and not to the list.
        const QPoint at = list->visualItemRect(item).center();
        // The click may run a handler that rebuilds the page, so neither the list nor the item is
        // touched after it.
        QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, at);
        return true;
    }
    return false;
}

// An unset variable gives an empty string, which the caller takes as a sign not to save pictures.
inline QString screenshotFolder()
{
    return qEnvironmentVariable("VELMORA_TEST_SCREENSHOTS");
}

// Every callback of the page, recorded in order as (name, arguments).
struct CallbackLog {
    std::vector<std::pair<std::string, QVariantList>> calls;

    // The lambdas keep a pointer to this log, so it must stay at its address and outlive the
    // page's last callback. Setting a callback again replaces the recorder, and that event is then
    // no longer logged.
    void attach(SettingsPage& page)
    {
        page.updateBackClickedCallback([this] { add("back", {}); });
        page.updateStorageClearClickedCallback([this] { add("storageClear", {}); });
        page.updateShortcutChangeClickedCallback([this](const QString& id) { add("shortcutChange", {id}); });
        page.updateShortcutKeyPressedCallback([this](const QString& id, int key, Qt::KeyboardModifiers modifiers) {
            // Arguments are stored as QVariants, so the modifier flags are turned into a plain int
            // that a test can compare.
            add("shortcutKey", {id, key, int(modifiers.toInt())});
        });
        page.updatePointerModifierChangedCallback([this](const QString& id, int value) { add("pointerModifier", {id, value}); });
        page.updatePointerActionChangedCallback([this](const QString& id, int value) { add("pointerAction", {id, value}); });
        page.updateRestoreDefaultShortcutsClickedCallback([this] { add("restoreDefaults", {}); });
        page.updateViewportOverlayVisibleChangedCallback([this](bool on) { add("viewportOverlay", {on}); });
        page.updateLanguageChangedCallback([this](const QString& code) { add("language", {code}); });
        page.updateDefaultInvertForPtNmChangedCallback([this](bool on) { add("defaultInvertForPtNm", {on}); });
        page.updateRulerVisibleChangedCallback([this](bool on) { add("rulerVisible", {on}); });
        page.updateOverlayPatientInfoVisibleChangedCallback([this](bool on) { add("overlayPatientInfo", {on}); });
        page.updateOverlayStudyInfoVisibleChangedCallback([this](bool on) { add("overlayStudyInfo", {on}); });
        page.updateOverlayViewportStatusVisibleChangedCallback([this](bool on) { add("overlayViewportStatus", {on}); });
        page.updateOverlayOrientationMarkerVisibleChangedCallback([this](bool on) { add("overlayOrientationMarker", {on}); });
        page.updateOverlayMousePositionVisibleChangedCallback([this](bool on) { add("overlayMousePosition", {on}); });
        page.updateOverlayMouseValueVisibleChangedCallback([this](bool on) { add("overlayMouseValue", {on}); });
    }

    void add(const char* name, QVariantList args) { calls.emplace_back(name, std::move(args)); }
    void clear() { calls.clear(); }
};

// A shown page in English with every callback recorded.
struct PageFixture : ::testing::Test {
    void SetUp() override
    {
        // Comes before the page is built, so that its captions are created in English whatever
        // language was set earlier.
        services::LanguageService::instance().applyConfiguredLanguage(QStringLiteral("en"));
        page = new SettingsPage();
        page->resize(1280, 1000);
        log.attach(*page);
        page->show();
        // Lets the show and layout events run. Tests may then measure widgets at once and click
        // through the native window.
        QApplication::processEvents();
    }

    void TearDown() override
    {
        // The page goes while the log it reports to still exists, as members are destroyed after
        // TearDown().
        delete page;
        flushDeletes();
        // The language service is one shared instance, so a test that switched to another language
        // would otherwise affect the tests after it.
        services::LanguageService::instance().applyConfiguredLanguage(QStringLiteral("en"));
    }

    // Looked up on each call because a rebuild may replace the stack. Gives nullptr if the page
    // has none.
    QWidget* currentSection() const
    {
        auto* stack = page->findChild<QStackedWidget*>();
        return stack ? stack->currentWidget() : nullptr;
    }

    // Tests rely on the order General, Shortcuts, Storage. After a rebuild call flushDeletes()
    // first, or old buttons may still be in the list.
    QList<QAbstractButton*> sectionButtons() const
    {
        QList<QAbstractButton*> buttons;
        for (QPushButton* button : page->findChildren<QPushButton*>(QStringLiteral("settingsSectionButton")))
            buttons.append(button);
        return buttons;
    }

    // Owned by the fixture and deleted in TearDown(), so tests must not delete it.
    SettingsPage* page = nullptr;
    CallbackLog log;
};

// Rows as the application controller builds them from the setting service's default lists.
inline QList<SettingsShortcutPreviewRowData> defaultShortcutRows(const QString& capturingId = QString())
{
    services::SettingService& service = services::SettingService::instance();
    QList<services::SettingShortcutItem> items = services::SettingService::buildDefaultShortcutItems();
    // Has to run before the loop below copies hasClash into the rows.
    service.updateClashStates(items);
    // Any event without its own case gets the reset view captions, so a new event needs a case
    // here. The return type is written out because it cannot be deduced from a braced list.
    const auto titleKey = [](services::SettingShortcutEvent event) -> std::pair<const char*, const char*> {
        switch (event) {
        case services::SettingShortcutEvent::Setting:
            return {"settings.shortcuts.rows.openSettings.title", "settings.shortcuts.rows.openSettings.description"};
        case services::SettingShortcutEvent::ToggleLeftPanel:
            return {"settings.shortcuts.rows.toggleLeftPanel.title", "settings.shortcuts.rows.toggleLeftPanel.description"};
        case services::SettingShortcutEvent::ToggleRightPanel:
            return {"settings.shortcuts.rows.toggleRightPanel.title", "settings.shortcuts.rows.toggleRightPanel.description"};
        case services::SettingShortcutEvent::ToggleToolPanel:
            return {"settings.shortcuts.rows.toggleToolPanel.title", "settings.shortcuts.rows.toggleToolPanel.description"};
        case services::SettingShortcutEvent::PreviousImage:
            return {"settings.shortcuts.rows.previousImage.title", "settings.shortcuts.rows.previousImage.description"};
        case services::SettingShortcutEvent::NextImage:
            return {"settings.shortcuts.rows.nextImage.title", "settings.shortcuts.rows.nextImage.description"};
        default:
            return {"settings.shortcuts.rows.resetView.title", "settings.shortcuts.rows.resetView.description"};
        }
    };
    QList<SettingsShortcutPreviewRowData> rows;
    for (const services::SettingShortcutItem& item : items) {
        SettingsShortcutPreviewRowData row;
        // These four events form the common group. All others share the image group with the
        // pointer rows added further down.
        const bool common = item.event == services::SettingShortcutEvent::Setting
            || item.event == services::SettingShortcutEvent::ToggleLeftPanel
            || item.event == services::SettingShortcutEvent::ToggleRightPanel
            || item.event == services::SettingShortcutEvent::ToggleToolPanel;
        row.groupTitle = text(common ? "settings.shortcuts.group.common" : "settings.shortcuts.group.image");
        row.id = item.name;
        const auto [title, description] = titleKey(item.event);
        row.title = text(title);
        row.description = text(description);
        row.keycapTexts = service.shortcutKeyTexts(item);
        row.shortcutText = service.shortcutDescription(item);
        row.changeable = true;
        // Marks the row whose id equals capturingId as the one waiting for a key.
        row.capturing = item.name == capturingId;
        row.conflict = item.hasClash;
        rows.append(row);
    }
    QList<services::ImagingPointerShortcutItem> pointers = services::SettingService::buildDefaultImagingPointerShortcutItems();
    // Matched to the service's pointer items by position, not by name: item 1 gets the panImage
    // texts. The service's list must keep this order and have no more items than this table.
    const std::pair<const char*, const char*> pointerKeys[] = {
        {"settings.shortcuts.rows.windowLevel.title", "settings.shortcuts.rows.windowLevel.description"},
        {"settings.shortcuts.rows.panImage.title", "settings.shortcuts.rows.panImage.description"},
        {"settings.shortcuts.rows.zoomImage.title", "settings.shortcuts.rows.zoomImage.description"},
    };
    for (int i = 0; i < pointers.size(); ++i) {
        const services::ImagingPointerShortcutItem& item = pointers[i];
        SettingsShortcutPreviewRowData row;
        row.groupTitle = text("settings.shortcuts.group.image");
        row.id = item.name;
        row.title = text(pointerKeys[i].first);
        row.description = text(pointerKeys[i].second);
        row.pointerRow = true;
        // The enums travel as plain ints in the row, both for the current value and for the
        // options, so the two can be matched by number.
        row.modifierValue = int(item.modifier);
        for (services::ImagingPointerModifier modifier : service.imagingPointerModifierOptions())
            row.modifierOptions.append({int(modifier), service.imagingPointerModifierDescription(modifier)});
        row.actionValue = int(item.action);
        row.actionOptions = {{int(services::ImagingPointerAction::LeftDrag), text("settings.pointerAction.leftDrag")},
                             {int(services::ImagingPointerAction::RightDrag), text("settings.pointerAction.rightDrag")}};
        // Worked out once, here. Code that changes modifierValue afterwards has to set
        // actionEnabled as well, as the screenshot test does.
        row.actionEnabled = item.modifier != services::ImagingPointerModifier::None;
        row.conflict = item.hasClash;
        rows.append(row);
    }
    return rows;
}

} // namespace settings_test
