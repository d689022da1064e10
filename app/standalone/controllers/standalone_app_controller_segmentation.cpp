// Tool choice of the application controller: button ids to tool names, the primary tool, the tabs
// the side tool panel's choices show, brush size and crosshairs. A tool whose class the tool
// service has not registered is refused.

#include "app/standalone/controllers/standalone_app_controller.h"

#include "app/standalone/controllers/standalone_top_panel_controller.h"
#include "render/tools/stateManagement/segmentation/segmentation_events.h"
#include "render/tools/tool_group.h"
#include "render/tools/tool_group_manager.h"
#include "services/segmentation_service.h"
#include "services/tool_service.h"
#include "ui/center_view_panel.h"
#include "ui/standalone_right_panel.h"

#include <QDebug>

namespace app::standalone::controllers {

namespace {

const std::pair<const char*, const char*> kToolNamesOfButtonIds[] = {
    {"length", "Length"},
    {"bidirectional", "Bidirectional"},
    {"elliptical", "EllipticalROI"},
    {"circle", "CircleROI"},
    {"spline-roi", "SplineROI"},
    {"spline-contour-segmentation", "SplineContourSegmentationTool"},
    {"rectangle", "RectangleROI"},
    {"arrow", "ArrowAnnotate"},
    {"brush", "Brush"},
    {"sphere-brush", "SphereBrush"},
    {"eraser", "Eraser"},
    {"sphere-eraser", "SphereEraser"},
    {"angle", "Angle"},
    {"window-level", "WindowLevel"},
    {"pan", "Pan"},
    {"zoom", "Zoom"},
};

QString toolNameForPrimaryButtonId(const QString& id)
{
    for (const auto& [buttonId, toolName] : kToolNamesOfButtonIds) {
        if (id == QLatin1String(buttonId))
            return QString::fromLatin1(toolName);
    }
    return {};
}

QString primaryButtonIdForToolName(const QString& name)
{
    for (const auto& [buttonId, toolName] : kToolNamesOfButtonIds) {
        if (name == QLatin1String(toolName))
            return QString::fromLatin1(buttonId);
    }
    return {};
}

bool isMeasurementToolButtonId(const QString& id)
{
    static const QStringList kIds = {QStringLiteral("length"),    QStringLiteral("bidirectional"),
                                     QStringLiteral("elliptical"), QStringLiteral("circle"),
                                     QStringLiteral("spline-roi"), QStringLiteral("rectangle"),
                                     QStringLiteral("arrow"),      QStringLiteral("angle")};
    return kIds.contains(id);
}

bool isSegmentationToolButtonId(const QString& id)
{
    static const QStringList kIds = {QStringLiteral("brush"), QStringLiteral("sphere-brush"),
                                     QStringLiteral("eraser"), QStringLiteral("sphere-eraser")};
    return kIds.contains(id);
}

} // namespace

bool StandaloneAppController::handlePrimaryToolClicked(const QString& buttonId)
{
    const QString toolName = toolNameForPrimaryButtonId(buttonId);
    if (toolName.isEmpty())
        return false;
    if (!applyPrimaryToolToToolService(toolName))
        return false;
    primaryToolButtonId = buttonId;
    if (!restoringUiState)
        services::SettingService::instance().saveStandalonePrimaryToolButtonId(buttonId);
    if (CenterViewPanel* center = mainWindow.centerViewPanel())
        center->updateActiveToolSelection(buttonId);
    if ((isMeasurementToolButtonId(buttonId) || isSegmentationToolButtonId(buttonId)) && topPanelController)
        topPanelController->clearViewportToolSelection();
    return true;
}

void StandaloneAppController::showPrimaryToolInForce()
{
    const render::tools::ToolGroup* group =
        render::tools::ToolGroupManager::instance().getToolGroup(services::ToolService::defaultToolGroupId());
    const QString buttonId = group ? primaryButtonIdForToolName(group->getActivePrimaryMouseButtonTool()) : QString();
    // The same road as a choice, so the bar's and the tool panel's selections follow; the tool
    // service finds the tool already primary and changes nothing.
    if (!buttonId.isEmpty() && topPanelController)
        topPanelController->activatePrimaryButton(buttonId);
}

bool StandaloneAppController::applyPrimaryToolToToolService(const QString& toolName) const
{
    // A tool whose class is not registered is in neither group and is refused.
    return services::ToolService::instance().setPrimaryTool(toolName);
}

bool StandaloneAppController::handleCrosshairsEnabledChanged(bool enabled)
{
    return services::ToolService::instance().setMprCrosshairsEnabled(enabled);
}

void StandaloneAppController::handleSegmentationBrushSizeChanged(int size)
{
    // One slider for both: the MPR cells paint and outline with the size the user sees too.
    services::ToolService::instance().updateDefaultBrushSize(size);
    services::ToolService::instance().updateMprBrushSize(size);
}

void StandaloneAppController::handleMeasurementToolSelected(const QString& toolId)
{
    handlePrimaryToolClicked(toolId);
    if (StandaloneRightPanel* right = mainWindow.rightPanel())
        right->selectMeasurementTab();
}

void StandaloneAppController::handleSegmentationToolSelected(const QString& toolId)
{
    handlePrimaryToolClicked(toolId);
    if (CenterViewPanel* center = mainWindow.centerViewPanel())
        center->updateDefaultSegmentationToolPaletteVisible(false);
    if (StandaloneRightPanel* right = mainWindow.rightPanel())
        right->selectSegmentationTab();
}

void StandaloneAppController::initializeToolService() const
{
    services::ToolService::instance().init();
}

} // namespace app::standalone::controllers
