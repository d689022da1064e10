// Settings page handlers of the application controller. Opening the page is here; the page's
// contents (general settings, storage summary and clearing, the shortcut editor) fill the rest.

#include "app/standalone/controllers/standalone_app_controller.h"

#include "services/language_service.h"
#include "services/tool_service.h"
#include "ui/settings_page.h"

namespace app::standalone::controllers {

void StandaloneAppController::handleSettingButtonClicked(const QPoint& /*anchor*/)
{
    services::SettingService::instance().resetEditingToSaved();
    shortcutCaptureEvent.reset();
    refreshSettingsPageShortcutPreview();
    // The library's place is asked again: changes it could not store meanwhile are stored now
    // that it can be written, and one gone read-only is told on the home page.
    checkLibraryPlaceWritable();
    refreshSettingsPageStorageSummary();
    refreshSettingsPageGeneralSettings();
    if (SettingsPage* page = mainWindow.settingsPage())
        page->updateSelectedSectionToGeneral();
    mainWindow.showSettingsPage();
}

void StandaloneAppController::refreshSettingsPageGeneralSettings() const
{
    SettingsPage* page = mainWindow.settingsPage();
    if (!page)
        return;
    const services::SettingService& settings = services::SettingService::instance();
    SettingsGeneralData data;
    data.language = settings.language();
    data.defaultInvertForPtNm = settings.defaultInvertForPtNm();
    data.rulerVisible = settings.rulerVisible();
    data.viewportOverlayVisible = settings.viewportOverlayVisible();
    data.overlayPatientInfoVisible = settings.overlayPatientInfoVisible();
    data.overlayStudyInfoVisible = settings.overlayStudyInfoVisible();
    data.overlayViewportStatusVisible = settings.overlayViewportStatusVisible();
    data.overlayOrientationMarkerVisible = settings.overlayOrientationMarkerVisible();
    data.overlayMousePositionVisible = settings.overlayMousePositionVisible();
    data.overlayMouseValueVisible = settings.overlayMouseValueVisible();
    page->updateGeneralSettings(data);
}

void StandaloneAppController::refreshSettingsPageTexts() const
{
    SettingsPage* page = mainWindow.settingsPage();
    if (!page)
        return;
    page->refreshTexts();
    refreshSettingsPageShortcutPreview();
    refreshSettingsPageGeneralSettings();
}

void StandaloneAppController::handleLanguageChanged(const QString& code)
{
    services::SettingService& settings = services::SettingService::instance();
    settings.setLanguage(services::LanguageService::normalizedConfiguredLanguage(code));
    const bool activeChanged = services::LanguageService::instance().applyConfiguredLanguage(settings.language());
    refreshSettingsPageTexts();
    // "auto" resolving to the language already shown leaves the rest of the window as it is.
    if (activeChanged)
        refreshHomeTexts();
}

void StandaloneAppController::handleDefaultInvertForPtNmChanged(bool enabled)
{
    services::SettingService::instance().setDefaultInvertForPtNm(enabled);
    applyDefaultInvertForPtNmSetting();
    // Only the PT and NM thumbnails show the inversion; the others stay as they are.
    startPtNmThumbnailRender();
    refreshSettingsPageGeneralSettings();
}

void StandaloneAppController::handleRulerVisibleChanged(bool visible)
{
    services::SettingService& settings = services::SettingService::instance();
    settings.setRulerVisible(visible);
    services::ToolService::instance().updateDefaultScaleOverlayVisible(settings.rulerVisible());
    refreshSettingsPageGeneralSettings();
}

namespace {

// Every overlay switch stores its own flag, then all seven go to the cells: the master switch
// hides the blocks without touching the six item values.
void applyOverlaySwitch(const StandaloneAppController& controller, void (services::SettingService::*setter)(bool),
                        bool visible)
{
    (services::SettingService::instance().*setter)(visible);
    controller.applySavedViewportOverlayVisible();
    controller.refreshSettingsPageGeneralSettings();
}

} // namespace

void StandaloneAppController::handleViewportOverlayVisibleChanged(bool visible)
{
    applyOverlaySwitch(*this, &services::SettingService::setViewportOverlayVisible, visible);
}

void StandaloneAppController::handleOverlayPatientInfoVisibleChanged(bool visible)
{
    applyOverlaySwitch(*this, &services::SettingService::setOverlayPatientInfoVisible, visible);
}

void StandaloneAppController::handleOverlayStudyInfoVisibleChanged(bool visible)
{
    applyOverlaySwitch(*this, &services::SettingService::setOverlayStudyInfoVisible, visible);
}

void StandaloneAppController::handleOverlayViewportStatusVisibleChanged(bool visible)
{
    applyOverlaySwitch(*this, &services::SettingService::setOverlayViewportStatusVisible, visible);
}

void StandaloneAppController::handleOverlayOrientationMarkerVisibleChanged(bool visible)
{
    applyOverlaySwitch(*this, &services::SettingService::setOverlayOrientationMarkerVisible, visible);
}

void StandaloneAppController::handleOverlayMousePositionVisibleChanged(bool visible)
{
    applyOverlaySwitch(*this, &services::SettingService::setOverlayMousePositionVisible, visible);
}

void StandaloneAppController::handleOverlayMouseValueVisibleChanged(bool visible)
{
    applyOverlaySwitch(*this, &services::SettingService::setOverlayMouseValueVisible, visible);
}


} // namespace app::standalone::controllers
