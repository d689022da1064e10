/*
 * Reads and writes the active segment index through the state manager. The index belongs to the
 * segmentation and not to the viewport, so viewports that share an active segmentation also share
 * its active segment.
 */
#include "render/tools/stateManagement/segmentation/segment_index.h"

#include "render/tools/stateManagement/segmentation/active_segmentation.h"
#include "render/tools/stateManagement/segmentation/segmentation_state_manager.h"

namespace render::tools::stateManagement::segmentation::segmentIndex {

bool setActiveSegmentIndex(const QString& segmentationId, int segmentIndex, bool suppressEvents)
{
    return SegmentationStateManager::instance().setActiveSegmentIndex(segmentationId, segmentIndex, suppressEvents);
}

std::optional<int> getActiveSegmentIndex(const QString& segmentationId)
{
    return SegmentationStateManager::instance().getActiveSegmentIndex(segmentationId);
}

std::optional<int> getActiveSegmentIndexForViewport(const QString& viewportId)
{
    // Goes from viewport to segmentation to segment. The result is empty if either step finds
    // nothing, so callers cannot tell the two cases apart.
    const QString segmentationId = activeSegmentation::getActiveSegmentationId(viewportId);
    if (segmentationId.isEmpty())
        return std::nullopt;
    return SegmentationStateManager::instance().getActiveSegmentIndex(segmentationId);
}

} // namespace render::tools::stateManagement::segmentation::segmentIndex
