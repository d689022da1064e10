/*
 * Decides by the annotation's data, not its tool name; null gives false, and any set index counts,
 * 0 included.
 */
#include "render/tools/utilities/contourSegmentation/is_contour_segmentation_annotation.h"

namespace render::tools::utilities::contourSegmentation {

bool isContourSegmentationAnnotation(const std::shared_ptr<stateManagement::Annotation>& annotation)
{
    return annotation && !annotation->segmentationId.isEmpty() && annotation->segmentIndex.has_value();
}

} // namespace render::tools::utilities::contourSegmentation
