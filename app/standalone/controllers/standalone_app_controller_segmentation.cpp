// Tool choice, segmentation and measurement actions of the application controller. A tool whose
// class the tool service has not registered is refused.

#include "app/standalone/controllers/standalone_app_controller.h"

#include "app/standalone/controllers/standalone_top_panel_controller.h"
#include "render/tools/stateManagement/segmentation/segmentation_events.h"
#include "services/segmentation_service.h"
#include "services/tool_service.h"
#include "ui/center_view_panel.h"

#include <QDebug>

namespace app::standalone::controllers {

namespace {

QString toolNameForPrimaryButtonId(const QString& id)
{
    static const std::pair<const char*, const char*> kTable[] = {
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
    for (const auto& [buttonId, toolName] : kTable) {
        if (id == QLatin1String(buttonId))
            return QString::fromLatin1(toolName);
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
    services::ToolService::instance().updateDefaultBrushSize(size);
}

void StandaloneAppController::handleMeasurementToolSelected(const QString& toolId)
{
    handlePrimaryToolClicked(toolId);
    // The right panel's measurement tab is shown here once the right panel has its tabs.
}

void StandaloneAppController::handleSegmentationToolSelected(const QString& toolId)
{
    handlePrimaryToolClicked(toolId);
    if (CenterViewPanel* center = mainWindow.centerViewPanel())
        center->updateDefaultSegmentationToolPaletteVisible(false);
    // The right panel's segmentation tab is shown here once the right panel has its tabs.
}

void StandaloneAppController::initializeToolService() const
{
    services::ToolService::instance().init();
}
void StandaloneAppController::handleCreateSegmentationClicked() {}
void StandaloneAppController::handleImportSegmentationClicked() {}
void StandaloneAppController::handleApplySegmentationClicked(const QString& segmentationId) {}
void StandaloneAppController::handleExportSegmentationClicked(const QString& segmentationId) {}
void StandaloneAppController::handleDeleteSegmentationRequested(const QString& segmentationId) {}
void StandaloneAppController::handleAddSegmentClicked(const QString& segmentationId) {}
void StandaloneAppController::handleSelectSegmentRequested(const QString& segmentationId, int segmentIndex) {}
void StandaloneAppController::handleRenameSegmentationRequested(const QString& segmentationId, const QString& label) {}
void StandaloneAppController::handleRenameSegmentRequested(const QString& segmentationId, int segmentIndex,
                                                           const QString& label)
{
}
void StandaloneAppController::handleDeleteSegmentRequested(const QString& segmentationId, int segmentIndex) {}
void StandaloneAppController::handleSegmentVisibilityRequested(const QString& segmentationId, int segmentIndex,
                                                               bool visible)
{
}
void StandaloneAppController::handleMprSegmentationClearClicked() {}
void StandaloneAppController::handleViewportSegmentationClearClicked(int row, int column) {}
void StandaloneAppController::handleSegmentationEditCompleted(
    const render::tools::stateManagement::segmentation::SegmentationEditCompletedEvent& event) const
{
    services::handleSegmentationEditCompleted(event);
}
void StandaloneAppController::refreshSegmentationList() {}
void StandaloneAppController::restorePersistentSegmentations() const
{
    QList<services::SegmentationService::PersistentSegmentationDisplaySetInput> displaySets;
    for (const services::models::StudyDisplaySetGroup& group : studyDisplaySetGroups) {
        for (const services::models::DisplaySet& displaySet : group.displaySets) {
            if (!displaySet.seriesInstanceUid.isEmpty())
                displaySets.append({group.studyInstanceUid, displaySet.seriesInstanceUid});
        }
    }
    const int restored = services::SegmentationService::instance().restorePersistentSegmentations(displaySets);
    qInfo().noquote() << "单机控制器分割壳恢复完成" << ("restoredCount=" + QString::number(restored));
}
void StandaloneAppController::showMissingActiveSegmentationDialogAfterInputSettles(const QString& viewportId,
                                                                                 int attempts)
{
}

} // namespace app::standalone::controllers
