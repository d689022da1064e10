// Keyboard and pointer shortcuts of the application controller. The viewport actions are shared
// with the top bar's action buttons; the shortcut objects and pointer bindings fill the rest.

#include "app/standalone/controllers/standalone_app_controller.h"

#include "app/standalone/controllers/standalone_top_panel_controller.h"
#include "services/tool_service.h"
#include "ui/center_view_panel.h"

#include <QShortcut>

namespace app::standalone::controllers {

void StandaloneAppController::registerShortcutListeners()
{
    clearShortcutListeners();
}

void StandaloneAppController::clearShortcutListeners()
{
    qDeleteAll(shortcutObjects);
    shortcutObjects.clear();
}

void StandaloneAppController::handleShortcutTriggered(services::SettingShortcutEvent event) {}

void StandaloneAppController::zoomCurrentViewportByShortcut(double factor) const
{
    if (CenterViewPanel* center = mainWindow.centerViewPanel())
        mprMode ? center->zoomSelectedMprViewportByFactor(factor) : center->zoomSelectedDefaultViewportByFactor(factor);
}

void StandaloneAppController::rotateCurrentViewportClockwise90() const
{
    if (CenterViewPanel* center = mainWindow.centerViewPanel())
        mprMode ? center->rotateSelectedMprViewportClockwise90() : center->rotateSelectedDefaultViewportClockwise90();
}

void StandaloneAppController::resetCurrentViewportView() const
{
    if (CenterViewPanel* center = mainWindow.centerViewPanel())
        mprMode ? center->resetSelectedMprViewportView() : center->resetSelectedDefaultViewportView();
}

void StandaloneAppController::jumpCurrentViewportByShortcut(int offset) const
{
    if (CenterViewPanel* center = mainWindow.centerViewPanel())
        mprMode ? center->jumpSelectedMprViewportSliceByOffset(offset)
                : center->jumpSelectedDefaultViewportFrameByOffset(offset, true);
}

void StandaloneAppController::jumpCurrentViewportToFirstByShortcut() const
{
    if (CenterViewPanel* center = mainWindow.centerViewPanel())
        mprMode ? center->jumpSelectedMprViewportToFirstSlice() : center->jumpSelectedDefaultViewportToFirstFrame();
}

void StandaloneAppController::jumpCurrentViewportToLastByShortcut() const
{
    if (CenterViewPanel* center = mainWindow.centerViewPanel())
        mprMode ? center->jumpSelectedMprViewportToLastSlice() : center->jumpSelectedDefaultViewportToLastFrame();
}

void StandaloneAppController::activatePrimaryToolByShortcut(const QString& buttonId) const
{
    if (topPanelController && !buttonId.isEmpty())
        topPanelController->activatePrimaryButton(buttonId);
}

void StandaloneAppController::updateGridLayoutByShortcut(int rows, int cols) const
{
    if (topPanelController)
        topPanelController->triggerGridLayout(rows, cols);
}

void StandaloneAppController::selectRelativeSeriesByShortcut(int offset) {}

void StandaloneAppController::applySavedImagingPointerShortcuts() const
{
    services::ToolService::instance().applyImagingPointerShortcutItems(services::imagingPointerToolBindingsFromItems(
        services::SettingService::instance().savedImagingPointerShortcutItems()));
}

} // namespace app::standalone::controllers
