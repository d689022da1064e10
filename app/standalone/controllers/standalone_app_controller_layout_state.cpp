// Saved UI state, panel visibility and text refresh of the main window.

#include "app/standalone/controllers/standalone_app_controller.h"

#include "app/standalone/controllers/standalone_top_panel_controller.h"
#include "services/language_service.h"
#include "services/tool_service.h"
#include "ui/center_view_panel.h"
#include "ui/standalone_left_panel.h"
#include "ui/standalone_right_panel.h"
#include "ui/segmentation_3d_window.h"
#include "ui/volume_3d_window.h"

#include <algorithm>

namespace app::standalone::controllers {

namespace {

// Applies the remembered layout of the main window and carries visibility changes from the user to
// the panels and the settings. One path pushes a saved state straight into the window. The
// handlers take a new value, save it and update the panel, but skip the save while
// restoringUiState is set. The remaining methods pass current texts and saved display settings on
// to the views. The centre, left and right panels and the extra windows can be absent, so their
// pointers are checked before use.
CenterToolPanelMode toolPanelModeFor(bool visible)
{
    return visible ? CenterToolPanelMode::Visible : CenterToolPanelMode::Hidden;
}

} // namespace

// Calls the panels directly instead of going through the handlers below, so this method itself
// writes nothing back to the settings.
void StandaloneAppController::applyStandaloneUiStateImmediately(const services::StandaloneUiState& ui)
{
    // Stored before the centre panel is looked up, so the member matches the saved state even when
    // there is no centre panel.
    toolPanelVisible = ui.toolPanelVisible;
    if (CenterViewPanel* center = mainWindow.centerViewPanel()) {
        // Saved numbers are forced into 1 to 3 in both directions: a stored 0 x 5 grid opens as 1
        // x 3.
        center->updateDefaultGridLayout(std::clamp(ui.defaultGridRows, 1, 3), std::clamp(ui.defaultGridCols, 1, 3));
        center->setToolPanelModeImmediately(toolPanelModeFor(toolPanelVisible));
    }
    mainWindow.setLeftPanelVisibleImmediately(ui.leftPanelVisible);
    mainWindow.setRightPanelVisibleImmediately(ui.rightPanelVisible);
}

// Without a centre panel the change is dropped entirely and cinePlaybackVisible keeps its old
// value, unlike the tool panel handler, which stores and saves first.
void StandaloneAppController::handleCinePlaybackVisibleChanged(bool visible)
{
    CenterViewPanel* center = mainWindow.centerViewPanel();
    if (!center)
        return;
    cinePlaybackVisible = visible;
    if (mprMode)
        center->updateMprCinePlaybackVisible(visible);
    else
        center->updateDefaultCinePlaybackVisible(visible);
}

void StandaloneAppController::handleToolPanelVisibleChanged(bool visible)
{
    toolPanelVisible = visible;
    // While a saved state is being restored the value came from the settings, so writing it back
    // is skipped.
    if (!restoringUiState)
        services::SettingService::instance().saveStandaloneToolPanelVisible(visible);
    if (CenterViewPanel* center = mainWindow.centerViewPanel())
        center->updateToolPanelMode(toolPanelModeFor(visible));
}

void StandaloneAppController::handleLeftPanelVisibleChanged(bool visible)
{
    if (!restoringUiState)
        services::SettingService::instance().saveStandaloneLeftPanelVisible(visible);
    mainWindow.updateLeftPanelVisible(visible);
}

void StandaloneAppController::handleRightPanelVisibleChanged(bool visible)
{
    if (!restoringUiState)
        services::SettingService::instance().saveStandaloneRightPanelVisible(visible);
    mainWindow.updateRightPanelVisible(visible);
}

void StandaloneAppController::refreshHomeTexts() const
{
    if (topPanelController)
        topPanelController->refreshTexts();
    if (CenterViewPanel* center = mainWindow.centerViewPanel())
        center->refreshTexts();
    // The notice is handed over as finished text, so it has to be built again here along with the
    // panel's own texts.
    if (StandaloneLeftPanel* left = mainWindow.leftPanel()) {
        // A read-only library says why on its empty list.
        left->updateEmptyNotice(libraryReadOnlyText());
        left->refreshTexts();
    }
    if (StandaloneRightPanel* right = mainWindow.rightPanel())
        right->refreshTexts();
    if (volume3DWindow)
        volume3DWindow->refreshTexts();
    if (segmentation3DWindow)
        segmentation3DWindow->refreshTexts();
}

void StandaloneAppController::applySavedViewportOverlayVisible() const
{
    CenterViewPanel* center = mainWindow.centerViewPanel();
    if (!center)
        return;
    // The switches are gathered into one config and handed over in a single call, so the viewports
    // do not pass through half-applied combinations.
    const auto& settings = services::SettingService::instance();
    StackViewportOverlayVisibilityConfig config;
    config.viewportOverlayVisible = settings.viewportOverlayVisible();
    config.overlayPatientInfoVisible = settings.overlayPatientInfoVisible();
    config.overlayStudyInfoVisible = settings.overlayStudyInfoVisible();
    config.overlayViewportStatusVisible = settings.overlayViewportStatusVisible();
    config.overlayOrientationMarkerVisible = settings.overlayOrientationMarkerVisible();
    config.overlayMousePositionVisible = settings.overlayMousePositionVisible();
    config.overlayMouseValueVisible = settings.overlayMouseValueVisible();
    center->updateDefaultViewportOverlayVisibility(config);
}

void StandaloneAppController::applySavedRulerVisible() const
{
    // Goes through the tool service and not the centre panel, so no panel check is needed here.
    services::ToolService::instance().updateDefaultScaleOverlayVisible(
        services::SettingService::instance().rulerVisible());
}

void StandaloneAppController::applyDefaultInvertForPtNmSetting() const
{
    if (CenterViewPanel* center = mainWindow.centerViewPanel())
        center->applyDefaultInvertForPtNmSettingToDefaultViewports();
}

void StandaloneAppController::refreshSettingsPageAiModels() const {}

} // namespace app::standalone::controllers
