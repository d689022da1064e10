#pragma once

#include "render/tools/stateManagement/annotation.h"

#include <memory>

namespace render::tools::utilities::contourSegmentation {

// Unregisters the annotation from its segment; the state's answer. GUI thread only.
bool removeContourSegmentationAnnotation(const std::shared_ptr<stateManagement::Annotation>& annotation);

} // namespace render::tools::utilities::contourSegmentation
