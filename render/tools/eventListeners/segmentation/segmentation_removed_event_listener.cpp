/*
 * An empty handler: the removal event gets a subscriber that changes no state.
 */
#include "render/tools/eventListeners/segmentation/segmentation_event_listeners.h"

namespace render::tools::eventListeners::segmentation {

void segmentationRemovedEventListener(const seg::SegmentationRemovedEvent&) {}

} // namespace render::tools::eventListeners::segmentation
