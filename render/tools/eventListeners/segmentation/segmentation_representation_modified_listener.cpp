/*
 * Renders the segmentations of the one viewport the event names, by a direct call, where the
 * segmentation-modified listener goes by segmentation id.
 */
#include "render/tools/eventListeners/segmentation/segmentation_event_listeners.h"

#include "render/tools/stateManagement/segmentation/segmentation_rendering_engine.h"

namespace render::tools::eventListeners::segmentation {

void segmentationRepresentationModifiedListener(const seg::SegmentationRepresentationModifiedEvent& event)
{
    seg::SegmentationRenderingEngine::instance().renderSegmentationsForViewportNow(event.viewportId);
}

} // namespace render::tools::eventListeners::segmentation
