/*
 * Takes an annotation's UID out of the contour data of the segment it names.
 */
#include "render/tools/utilities/contourSegmentation/remove_contour_segmentation_annotation.h"

#include "render/tools/stateManagement/segmentation/segmentation_state_manager.h"

namespace render::tools::utilities::contourSegmentation {

bool removeContourSegmentationAnnotation(const std::shared_ptr<stateManagement::Annotation>& annotation)
{
    // Unlike registration, this does not look at the parent UID, so a hole's request reaches the
    // state as well.
    if (!annotation || annotation->segmentationId.isEmpty() || !annotation->segmentIndex)
        return false;
    return stateManagement::segmentation::SegmentationStateManager::instance().removeContourAnnotation(
        annotation->segmentationId, *annotation->segmentIndex, annotation->annotationUID, false);
}

} // namespace render::tools::utilities::contourSegmentation
