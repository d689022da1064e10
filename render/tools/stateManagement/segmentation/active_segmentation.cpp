/*
 * Passes reads and writes of a viewport's active segmentation to the SegmentationStateManager
 * singleton and keeps no state of its own, so the result of a set is the manager's own answer.
 */
#include "render/tools/stateManagement/segmentation/active_segmentation.h"

#include "render/tools/stateManagement/segmentation/segmentation_state_manager.h"

namespace render::tools::stateManagement::segmentation::activeSegmentation {

bool setActiveSegmentation(const QString& viewportId, const QString& segmentationId, bool suppressEvents)
{
    return SegmentationStateManager::instance().setActiveSegmentation(viewportId, segmentationId, suppressEvents);
}

std::optional<SegmentationRepresentation> getActiveSegmentation(const QString& viewportId)
{
    return SegmentationStateManager::instance().getActiveSegmentation(viewportId);
}

QString getActiveSegmentationId(const QString& viewportId)
{
    const auto active = getActiveSegmentation(viewportId);
    // The null string also passes isEmpty(), which is how the segment index lookup recognises a
    // viewport without an active segmentation.
    return active ? active->segmentationId : QString();
}

} // namespace render::tools::stateManagement::segmentation::activeSegmentation
