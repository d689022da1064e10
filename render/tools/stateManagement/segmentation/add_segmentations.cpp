/*
 * Hands segmentations to the state manager one at a time, with the same suppressEvents value for
 * each, so the list is not treated as a single change.
 */
#include "render/tools/stateManagement/segmentation/add_segmentations.h"

#include "render/tools/stateManagement/segmentation/segmentation_state_manager.h"

namespace render::tools::stateManagement::segmentation {

void addSegmentations(const QList<Segmentation>& segmentations, bool suppressEvents)
{
    auto& manager = SegmentationStateManager::instance();
    for (const Segmentation& segmentation : segmentations)
        manager.addSegmentation(segmentation, suppressEvents);
}

} // namespace render::tools::stateManagement::segmentation
