/*
 * Gives callers a free-function route into the one segmentation store; each call goes straight to
 * the manager singleton and hands back its result unchanged. Because the store is shared, a change
 * made here is at once visible to code that uses the manager directly, and the suppressEvents flag
 * decides there whether listeners hear of it.
 */
#include "render/tools/stateManagement/segmentation/segmentation_state.h"

#include "render/tools/stateManagement/segmentation/segmentation_state_manager.h"

namespace render::tools::stateManagement::segmentation::state {

// Empties the store but leaves the manager object alive, so adding segmentations afterwards works
// as before.
void destroy()
{
    SegmentationStateManager::instance().resetState();
}

std::optional<Segmentation> getSegmentation(const QString& segmentationId)
{
    return SegmentationStateManager::instance().getSegmentation(segmentationId);
}

QList<Segmentation> getSegmentations()
{
    return SegmentationStateManager::instance().getSegmentations();
}

bool addSegmentation(const Segmentation& segmentation, bool suppressEvents)
{
    return SegmentationStateManager::instance().addSegmentation(segmentation, suppressEvents);
}

bool removeSegmentation(const QString& segmentationId, bool suppressEvents)
{
    return SegmentationStateManager::instance().removeSegmentation(segmentationId, suppressEvents);
}

int addColorLUT(const QList<std::array<double, 4>>& colorLUT)
{
    return SegmentationStateManager::instance().addColorLUT(colorLUT);
}

std::optional<QList<std::array<double, 4>>> getColorLUT(int colorLUTIndex)
{
    return SegmentationStateManager::instance().getColorLUT(colorLUTIndex);
}

QList<SegmentationRepresentation> getViewportSegmentationRepresentations(const QString& viewportId)
{
    return SegmentationStateManager::instance().getSegmentationRepresentations(viewportId);
}

// An empty id matches viewports with any representation.
QList<QString> getViewportIdsWithSegmentation(const QString& segmentationId)
{
    return SegmentationStateManager::instance().getViewportIdsWithSegmentation(segmentationId);
}

} // namespace render::tools::stateManagement::segmentation::state
