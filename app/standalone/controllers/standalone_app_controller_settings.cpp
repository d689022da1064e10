// Settings page handlers of the application controller. Opening the page is here; the page's
// contents (general settings, storage summary and clearing, the shortcut editor) fill the rest.

#include "app/standalone/controllers/standalone_app_controller.h"

#include "services/tool_service.h"
#include "ui/settings_page.h"

namespace app::standalone::controllers {

void StandaloneAppController::handleSettingButtonClicked(const QPoint& /*anchor*/)
{
    services::SettingService::instance().resetEditingToSaved();
    shortcutCaptureEvent.reset();
    refreshSettingsPageShortcutPreview();
    refreshSettingsPageStorageSummary();
    refreshSettingsPageGeneralSettings();
    if (SettingsPage* page = mainWindow.settingsPage())
        page->updateSelectedSectionToGeneral();
    mainWindow.showSettingsPage();
}

void StandaloneAppController::refreshSettingsPageGeneralSettings() const {}
void StandaloneAppController::refreshSettingsPageTexts() const {}
void StandaloneAppController::handleLanguageChanged(const QString& code) {}
void StandaloneAppController::handleDefaultInvertForPtNmChanged(bool /*enabled*/)
{
    // The PT and NM thumbnails follow the setting; storing it and the cells are the settings page's.
    startPtNmThumbnailRender();
}
void StandaloneAppController::handleRulerVisibleChanged(bool visible)
{
    services::SettingService& settings = services::SettingService::instance();
    settings.setRulerVisible(visible);
    services::ToolService::instance().updateDefaultScaleOverlayVisible(settings.rulerVisible());
    refreshSettingsPageGeneralSettings();
}
void StandaloneAppController::handleViewportOverlayVisibleChanged(bool visible) {}
void StandaloneAppController::handleOverlayPatientInfoVisibleChanged(bool visible) {}
void StandaloneAppController::handleOverlayStudyInfoVisibleChanged(bool visible) {}
void StandaloneAppController::handleOverlayViewportStatusVisibleChanged(bool visible) {}
void StandaloneAppController::handleOverlayOrientationMarkerVisibleChanged(bool visible) {}
void StandaloneAppController::handleOverlayMousePositionVisibleChanged(bool visible) {}
void StandaloneAppController::handleOverlayMouseValueVisibleChanged(bool visible) {}
QList<SettingsShortcutPreviewRowData> StandaloneAppController::buildSettingsPageShortcutRows() const { return {}; }
QList<SettingsShortcutPreviewRowData> StandaloneAppController::buildSettingsShortcutPreviewRows() const
{
    return buildSettingsPageShortcutRows();
}
void StandaloneAppController::refreshSettingsPageShortcutPreview() const {}
void StandaloneAppController::handleShortcutChangeClicked(const QString& rowId) {}
void StandaloneAppController::handleShortcutKeyPressed(const QString& rowId, int key, Qt::KeyboardModifiers modifiers) {}
void StandaloneAppController::handleRestoreDefaultShortcutsClicked() {}
void StandaloneAppController::persistSettingsPageShortcuts() {}
void StandaloneAppController::handlePointerModifierChanged(const QString& rowId, int modifier) {}
void StandaloneAppController::handlePointerActionChanged(const QString& rowId, int action) {}

} // namespace app::standalone::controllers
