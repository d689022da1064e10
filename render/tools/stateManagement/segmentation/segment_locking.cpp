/*
 * Forwards segment locks to the state manager, which holds them per segmentation; a lock therefore
 * applies in whichever viewport the segmentation is shown.
 */
#include "render/tools/stateManagement/segmentation/segment_locking.h"

#include "render/tools/stateManagement/segmentation/segmentation_state_manager.h"

namespace render::tools::stateManagement::segmentation::segmentLocking {

bool setSegmentIndexLocked(const QString& segmentationId, int segmentIndex, bool locked, bool suppressEvents)
{
    return SegmentationStateManager::instance().setSegmentLocked(segmentationId, segmentIndex, locked,
                                                                 suppressEvents);
}

QList<int> getLockedSegmentIndices(const QString& segmentationId)
{
    return SegmentationStateManager::instance().getLockedSegmentIndices(segmentationId);
}

bool isSegmentIndexLocked(const QString& segmentationId, int segmentIndex)
{
    // Fetches the list anew and searches it on each call, so when testing many segments it is
    // cheaper to get the list once.
    return getLockedSegmentIndices(segmentationId).contains(segmentIndex);
}

} // namespace render::tools::stateManagement::segmentation::segmentLocking
