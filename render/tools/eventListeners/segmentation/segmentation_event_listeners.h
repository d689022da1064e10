#pragma once

#include "render/tools/stateManagement/segmentation/segmentation_events.h"

// Connect the segmentation state's events to the segmentation rendering engine; the tool
// framework subscribes them on the rendering engine's event target at start-up.
namespace render::tools::eventListeners::segmentation {

namespace seg = render::tools::stateManagement::segmentation;

// Pushes the new voxels into the overlays at once, then queues a full render. Re-posts itself
// to the application's thread when raised elsewhere.
void segmentationDataModifiedEventListener(const seg::SegmentationDataModifiedEvent& event);
void segmentationModifiedEventListener(const seg::SegmentationModifiedEvent& event);
void segmentationRepresentationModifiedListener(const seg::SegmentationRepresentationModifiedEvent& event);
// Does nothing: whoever deletes a segmentation removes its overlays itself.
void segmentationRemovedEventListener(const seg::SegmentationRemovedEvent& event);

} // namespace render::tools::eventListeners::segmentation
