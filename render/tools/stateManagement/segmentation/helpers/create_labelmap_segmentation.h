#pragma once

#include "render/tools/stateManagement/segmentation/segmentation_types.h"

#include <QString>

namespace render::tools::stateManagement::segmentation::helpers {

// A new record (not added to the state manager) with empty label-map and contour data, a
// locked "Background" segment 0 and an active "Segment 1".
Segmentation createLabelmapSegmentation(const QString& segmentationId, const QString& label);

} // namespace render::tools::stateManagement::segmentation::helpers
