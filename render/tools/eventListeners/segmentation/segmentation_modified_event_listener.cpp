/*
 * Turns a change of a segmentation into a render request by its id, without pushing voxels into
 * the overlays first.
 */
#include "render/tools/eventListeners/segmentation/segmentation_event_listeners.h"

#include "render/tools/stateManagement/segmentation/segmentation_rendering_engine.h"

namespace render::tools::eventListeners::segmentation {

void segmentationModifiedEventListener(const seg::SegmentationModifiedEvent& event)
{
    seg::triggerSegmentationRenderBySegmentationId(event.segmentationId);
}

} // namespace render::tools::eventListeners::segmentation
