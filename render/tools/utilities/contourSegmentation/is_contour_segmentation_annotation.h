#pragma once

#include "render/tools/stateManagement/annotation.h"

#include <memory>

namespace render::tools::utilities::contourSegmentation {

// The annotation names a segmentation and a segment index.
bool isContourSegmentationAnnotation(const std::shared_ptr<stateManagement::Annotation>& annotation);

} // namespace render::tools::utilities::contourSegmentation
