#pragma once

#include "render/tools/stateManagement/annotation.h"

#include <QString>

#include <memory>

namespace render::tools::utilities::contourSegmentation {

// The tool name converted annotations receive; no tool is registered under it.
extern const QString kDefaultContourSegToolName;

// Replaces the annotation by a copy with a new UID that is registered in the same segment;
// null (and nothing changed) for a missing annotation or a contour of fewer than 3 points.
// GUI thread only.
std::shared_ptr<stateManagement::Annotation>
convertContourSegmentationAnnotation(const std::shared_ptr<stateManagement::Annotation>& annotation);

} // namespace render::tools::utilities::contourSegmentation
