#pragma once

#include "render/tools/stateManagement/annotation.h"

#include <memory>

namespace render::tools::utilities::contourSegmentation {

// Registers an outer contour (no parent) under its segment in the segmentation's contour data;
// locks it when its segment is locked. False, with a log line, for a hole, an annotation
// without segment or one the state refuses. GUI thread only.
bool addContourSegmentationAnnotation(const std::shared_ptr<stateManagement::Annotation>& annotation);

} // namespace render::tools::utilities::contourSegmentation
