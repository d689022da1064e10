// The settings page's Shortcuts section: its rows, key capture, pointer edits and restore defaults.
// The page holds nothing; every edit goes to the setting service's editing lists and is saved at
// once, and only a save without clashes reaches the live shortcuts and pointer bindings.

#include "app/standalone/controllers/standalone_app_controller.h"

#include "app/standalone/controllers/standalone_app_controller_messages.h"
#include "app/standalone/controllers/standalone_top_panel_controller.h"
#include "services/imaging_pointer_tool_binding_config.h"
#include "services/language_service.h"
#include "services/tool_service.h"
#include "ui/settings_page.h"

namespace app::standalone::controllers {

namespace {

using services::ImagingPointerAction;
using services::ImagingPointerModifier;
using services::ImagingPointerShortcutEvent;
using services::SettingShortcutEvent;

// The lookup runs on each call, so rows built after a language change pick up the new language.
QString text(const char* key)
{
    return services::LanguageService::instance().text(QString::fromLatin1(key));
}

// Text of a key, or empty without a lookup when there is no key.
QString textOrEmpty(const char* key)
{
    return key ? text(key) : QString();
}

const char* keyboardGroupKey(SettingShortcutEvent event)
{
    const int value = int(event);
    if ((value >= 0 && value <= 7) || (value >= 21 && value <= 23) || value == 37 || value == 40)
        return "settings.shortcuts.group.image";
    if ((value >= 8 && value <= 10) || value == 45)
        return "settings.shortcuts.group.common";
    if ((value >= 11 && value <= 20) || (value >= 41 && value <= 43))
        return "settings.shortcuts.group.annotation";
    if (value >= 24 && value <= 32)
        return "settings.shortcuts.group.layout";
    if ((value >= 33 && value <= 36) || value == 38 || value == 39 || value == 44)
        return "settings.shortcuts.group.actions";
    return "settings.shortcuts.group.other";
}

// A null key means that the row has no such text. The pointers refer to string literals, which
// live as long as the program, so the struct can be copied freely and owns nothing.
struct RowTextKeys {
    const char* title = nullptr;
    const char* description = nullptr;
};

// An event without a case gets two null keys, which textOrEmpty turns into an empty title and
// description. Its row is still built, with its id, group and keys.
RowTextKeys keyboardRowTextKeys(SettingShortcutEvent event)
{
    switch (event) {
    case SettingShortcutEvent::PreviousImage:
        return {"settings.shortcuts.rows.previousImage.title", "settings.shortcuts.rows.previousImage.description"};
    case SettingShortcutEvent::NextImage:
        return {"settings.shortcuts.rows.nextImage.title", "settings.shortcuts.rows.nextImage.description"};
    case SettingShortcutEvent::ToggleLeftPanel:
        return {"settings.shortcuts.rows.toggleLeftPanel.title", "settings.shortcuts.rows.toggleLeftPanel.description"};
    case SettingShortcutEvent::ToggleRightPanel:
        return {"settings.shortcuts.rows.toggleRightPanel.title",
                "settings.shortcuts.rows.toggleRightPanel.description"};
    case SettingShortcutEvent::ToggleToolPanel:
        return {"settings.shortcuts.rows.toggleToolPanel.title", "settings.shortcuts.rows.toggleToolPanel.description"};
    case SettingShortcutEvent::Reset:
        return {"settings.shortcuts.rows.resetView.title", "settings.shortcuts.rows.resetView.description"};
    case SettingShortcutEvent::Setting:
        return {"settings.shortcuts.rows.openSettings.title", "settings.shortcuts.rows.openSettings.description"};
    default:
        return {};
    }
}

// There is no default case, so a compiler that checks enum switches can point out a new event
// without texts. The return after the switch covers a value that is no enumerator.
RowTextKeys pointerRowTextKeys(ImagingPointerShortcutEvent event)
{
    switch (event) {
    case ImagingPointerShortcutEvent::WindowLevel:
        return {"settings.shortcuts.rows.windowLevel.title", "settings.shortcuts.rows.windowLevel.description"};
    case ImagingPointerShortcutEvent::Pan:
        return {"settings.shortcuts.rows.panImage.title", "settings.shortcuts.rows.panImage.description"};
    case ImagingPointerShortcutEvent::Zoom:
        return {"settings.shortcuts.rows.zoomImage.title", "settings.shortcuts.rows.zoomImage.description"};
    }
    return {};
}

// The prefix keeps pointer rows apart from keyboard rows, whose id is the bare event name.
// WindowLevel, Pan and Zoom exist in both enums, so without it the two kinds of id could coincide.
QString pointerShortcutIdForEvent(ImagingPointerShortcutEvent event)
{
    return QStringLiteral("pointer:%1").arg(services::SettingService::instance().imagingPointerShortcutEventName(event));
}

// The id is not parsed: each listed item's id is built again and compared, so the format is
// written down only in pointerShortcutIdForEvent. An event that is not in the editing list is not
// found.
std::optional<ImagingPointerShortcutEvent> pointerShortcutEventForId(const QString& id)
{
    for (const services::ImagingPointerShortcutItem& item :
         services::SettingService::instance().editingImagingPointerShortcutItems()) {
        if (pointerShortcutIdForEvent(item.event) == id)
            return item.event;
    }
    return std::nullopt;
}

// This is the reverse of the id that buildSettingsPageShortcutRows gives a keyboard row. With no
// match, handleShortcutChangeClicked ends any capture and handleShortcutKeyPressed ignores the
// key.
std::optional<SettingShortcutEvent> shortcutEventForId(const QString& id)
{
    const services::SettingService& settings = services::SettingService::instance();
    for (const services::SettingShortcutItem& item : settings.editingShortcutItems()) {
        if (settings.shortcutEventName(item.event) == id)
            return item.event;
    }
    return std::nullopt;
}

// "None" follows the language; the key names stay as printed on the keys.
QString pointerModifierText(ImagingPointerModifier modifier)
{
    if (modifier == ImagingPointerModifier::None)
        return text("settings.common.none");
    return services::SettingService::instance().imagingPointerModifierDescription(modifier);
}

// A value that is neither drag gives an empty text. That is possible in principle, as
// handlePointerActionChanged makes the action from a plain int.
QString pointerActionText(ImagingPointerAction action)
{
    switch (action) {
    case ImagingPointerAction::LeftDrag: return text("settings.pointerAction.leftDrag");
    case ImagingPointerAction::RightDrag: return text("settings.pointerAction.rightDrag");
    }
    return QString();
}

// The list is taken by value because its entries are replaced in place; the caller's list keeps
// the untranslated names.
QStringList translatedKeyTexts(QStringList keys)
{
    // Only a list holding nothing but "None" stands for an unset shortcut, so the word is left
    // alone when it appears beside other keys.
    if (keys.size() == 1 && keys.first() == QLatin1String("None"))
        keys.first() = text("settings.common.none");
    const QString backspace = text("settings.shortcutKey.backspace");
    // Other names pass through as they are: {"Ctrl", "Backspace"} keeps "Ctrl" and gets only its
    // second entry translated.
    for (QString& key : keys) {
        if (key == QLatin1String("Backspace"))
            key = backspace;
    }
    return keys;
}

} // namespace

// The rows come from the editing lists, not the saved ones, so the page shows what is being
// edited. The whole list is built anew each time, keyboard rows first and pointer rows after them,
// which spares callers from tracking which row changed.
QList<SettingsShortcutPreviewRowData> StandaloneAppController::buildSettingsPageShortcutRows() const
{
    const services::SettingService& settings = services::SettingService::instance();
    const services::LanguageService& language = services::LanguageService::instance();
    const QList<services::SettingShortcutItem> keyboardItems = settings.editingShortcutItems();
    const QList<services::ImagingPointerShortcutItem> pointerItems = settings.editingImagingPointerShortcutItems();

    QList<SettingsShortcutPreviewRowData> rows;
    rows.reserve(keyboardItems.size() + pointerItems.size());
    for (const services::SettingShortcutItem& item : keyboardItems) {
        SettingsShortcutPreviewRowData row;
        row.groupTitle = language.text(QString::fromLatin1(keyboardGroupKey(item.event)));
        row.id = settings.shortcutEventName(item.event);
        const RowTextKeys keys = keyboardRowTextKeys(item.event);
        row.title = textOrEmpty(keys.title);
        row.description = textOrEmpty(keys.description);
        row.shortcutText = settings.shortcutDescription(item);
        row.keycapTexts = translatedKeyTexts(settings.shortcutKeyTexts(item));
        row.changeable = true;
        // An empty optional equals no event, so no row is marked while nothing is being captured.
        row.capturing = shortcutCaptureEvent == item.event;
        row.conflict = item.hasClash;
        rows.append(row);
    }

    // Both option lists are the same for every pointer row, so they are built once before the
    // loop. The enum values travel as ints, and handlePointerModifierChanged and
    // handlePointerActionChanged cast such ints back.
    QList<std::pair<int, QString>> modifierOptions;
    for (const ImagingPointerModifier modifier : settings.imagingPointerModifierOptions())
        modifierOptions.append({int(modifier), pointerModifierText(modifier)});
    QList<std::pair<int, QString>> actionOptions;
    for (const ImagingPointerAction action : settings.imagingPointerActionOptions())
        actionOptions.append({int(action), pointerActionText(action)});

    // This is the same key that keyboardGroupKey returns for the image events, so the pointer rows
    // carry the same group title as those keyboard rows.
    const QString imageGroup = text("settings.shortcuts.group.image");
    for (const services::ImagingPointerShortcutItem& item : pointerItems) {
        SettingsShortcutPreviewRowData row;
        row.groupTitle = imageGroup;
        row.id = pointerShortcutIdForEvent(item.event);
        const RowTextKeys keys = pointerRowTextKeys(item.event);
        row.title = textOrEmpty(keys.title);
        row.description = textOrEmpty(keys.description);
        const QString modifier = pointerModifierText(item.modifier);
        const QString action = pointerActionText(item.action);
        // A modifier of None is not left out: the text then starts with the translated word for
        // none, followed by " + " and the action.
        row.shortcutText = modifier + QStringLiteral(" + ") + action;
        // Only the modifier is drawn as a keycap; the mouse part goes separately into pointerText
        // and the icon.
        row.keycapTexts = {modifier};
        row.pointerText = action;
        // Any action other than RightDrag gets the left-button icon.
        row.pointerIconName = item.action == ImagingPointerAction::RightDrag
                                  ? QStringLiteral("mouse_right_click_outline.svg")
                                  : QStringLiteral("mouse_left_click_outline.svg");
        row.pointerRow = true;
        row.modifierValue = int(item.modifier);
        row.modifierOptions = modifierOptions;
        row.actionValue = int(item.action);
        row.actionOptions = actionOptions;
        // Without a modifier the action choice is disabled, though the row still shows the stored
        // action.
        row.actionEnabled = item.modifier != ImagingPointerModifier::None;
        row.conflict = item.hasClash;
        rows.append(row);
    }
    return rows;
}

// Forwarding to the one builder keeps the two lists from drifting apart.
QList<SettingsShortcutPreviewRowData> StandaloneAppController::buildSettingsShortcutPreviewRows() const
{
    return buildSettingsPageShortcutRows();
}

// Call this after any change to the editing lists or to shortcutCaptureEvent, since the page
// learns of neither by itself. Without a settings page it does nothing.
void StandaloneAppController::refreshSettingsPageShortcutPreview() const
{
    if (SettingsPage* page = mainWindow.settingsPage())
        page->updateShortcutRows(buildSettingsPageShortcutRows());
}

// The lookup result is assigned as it is, so clicking a second row moves the capture there, and an
// unknown id leaves no row capturing.
void StandaloneAppController::handleShortcutChangeClicked(const QString& rowId)
{
    shortcutCaptureEvent = shortcutEventForId(rowId);
    refreshSettingsPageShortcutPreview();
}

// The row id sent with the key picks the item to change. A key ends in one of three ways: Escape
// drops the capture, a refused key leaves it running, and an accepted or clearing key is stored,
// saved and shown.
void StandaloneAppController::handleShortcutKeyPressed(const QString& rowId, int key, Qt::KeyboardModifiers modifiers)
{
    const std::optional<SettingShortcutEvent> event = shortcutEventForId(rowId);
    if (!event)
        return;
    // Escape is handled before the item is touched, so here it cancels and cannot become a
    // shortcut itself.
    if (key == Qt::Key_Escape) {
        shortcutCaptureEvent.reset();
        refreshSettingsPageShortcutPreview();
        return;
    }
    services::SettingService& settings = services::SettingService::instance();
    // The edit is made on a copy of the list, so the early return for a refused key leaves the
    // service's editing list as it was.
    QList<services::SettingShortcutItem> items = settings.editingShortcutItems();
    for (services::SettingShortcutItem& item : items) {
        if (item.event != *event)
            continue;
        // The modifiers are not looked at here, so Ctrl+Delete clears the shortcut just as Delete
        // does and cannot be assigned.
        if (key == Qt::Key_Backspace || key == Qt::Key_Delete)
            settings.clearShortcutItem(item);
        else if (!settings.updateItemWithKeyEvent(item, key, modifiers))
            return; // a modifier alone or a key that may not be a shortcut: keep waiting
        break;
    }
    // Capture ends only once a key was taken; the refused key returned above, with the row still
    // capturing.
    shortcutCaptureEvent.reset();
    settings.updateEditingShortcutItems(items);
    persistSettingsPageShortcuts();
    // The redraw must come after the save: on a clash the save puts the editing list back, and the
    // rows have to show that result.
    refreshSettingsPageShortcutPreview();
}

// The defaults take the same path as a single edit, so they too become live only if the save
// succeeds. A capture in progress is dropped first, as its row is about to change.
void StandaloneAppController::handleRestoreDefaultShortcutsClicked()
{
    shortcutCaptureEvent.reset();
    services::SettingService::instance().resetEditingToDefault();
    persistSettingsPageShortcuts();
    refreshSettingsPageShortcutPreview();
}

// Saves the editing lists and, if that succeeds, brings the live shortcuts, pointer bindings and
// tooltips in line. It does not redraw the page, so each caller refreshes the rows afterwards,
// whichever way it ended.
void StandaloneAppController::persistSettingsPageShortcuts()
{
    if (!services::SettingService::instance().saveEditingToMemory()) {
        // The clashing change is refused: the rows go back to the shortcuts still in force, so
        // they show neither the refused key nor a clash that was never saved.
        services::SettingService::instance().resetEditingToSaved();
        showStandaloneMessage(&mainWindow, app::standalone::ui::StandaloneMessageDialogType::Warning,
                              QStringLiteral("dialog.message.shortcuts"),
                              QStringLiteral("dialog.message.shortcutConflict"));
        return;
    }
    // These steps read the saved lists, so they must follow a successful save; run earlier, they
    // would install the previous shortcuts again.
    registerShortcutListeners();
    applySavedImagingPointerShortcuts();
    if (topPanelController)
        topPanelController->refreshShortcutToolTips();
}

QList<services::ImagingPointerToolBindingConfig> StandaloneAppController::buildImagingPointerToolBindingConfigs(
    const QList<services::ImagingPointerShortcutItem>& items) const
{
    return services::imagingPointerToolBindingsFromItems(items);
}

// Reads the saved items rather than the editing ones, so an edit that was refused for a clash does
// not reach the tools.
void StandaloneAppController::applySavedImagingPointerShortcuts() const
{
    services::ToolService::instance().applyImagingPointerShortcutItems(
        buildImagingPointerToolBindingConfigs(services::SettingService::instance().savedImagingPointerShortcutItems()));
}

namespace {

// The editing pointer items with one field of the row's item changed; none for an unknown row.
template <typename Change>
std::optional<QList<services::ImagingPointerShortcutItem>> editedPointerItems(const QString& rowId, Change change)
{
    // The row is looked up first, so an unknown or keyboard row id ends here and the callers
    // neither save nor redraw.
    const std::optional<ImagingPointerShortcutEvent> event = pointerShortcutEventForId(rowId);
    if (!event)
        return std::nullopt;
    QList<services::ImagingPointerShortcutItem> items =
        services::SettingService::instance().editingImagingPointerShortcutItems();
    for (services::ImagingPointerShortcutItem& item : items) {
        if (item.event == *event) {
            // The callback gets a reference into the copied list; the service sees the change only
            // when the caller hands the list back.
            change(item);
            break;
        }
    }
    return items;
}

} // namespace

// Only the modifier changes; the row's action is kept. The int is cast without a range check, so
// it must be one of the values offered in modifierOptions.
void StandaloneAppController::handlePointerModifierChanged(const QString& rowId, int modifier)
{
    const auto items = editedPointerItems(
        rowId, [modifier](services::ImagingPointerShortcutItem& item) { item.modifier = ImagingPointerModifier(modifier); });
    if (!items)
        return;
    services::SettingService::instance().updateEditingImagingPointerShortcutItems(*items);
    persistSettingsPageShortcuts();
    // As for the keyboard rows, the redraw follows the save so that a refused modifier is shown
    // changed back.
    refreshSettingsPageShortcutPreview();
}

// The counterpart for the action, which leaves the modifier alone. The int must be one of the
// values offered in actionOptions.
void StandaloneAppController::handlePointerActionChanged(const QString& rowId, int action)
{
    const auto items = editedPointerItems(
        rowId, [action](services::ImagingPointerShortcutItem& item) { item.action = ImagingPointerAction(action); });
    if (!items)
        return;
    services::SettingService::instance().updateEditingImagingPointerShortcutItems(*items);
    persistSettingsPageShortcuts();
    refreshSettingsPageShortcutPreview();
}

} // namespace app::standalone::controllers
