#pragma once

#include "render/tools/stateManagement/segmentation/segmentation_types.h"

#include <QList>

namespace render::tools::stateManagement::segmentation {

// Adds each in list order; a refused element does not stop the others.
void addSegmentations(const QList<Segmentation>& segmentations, bool suppressEvents);

} // namespace render::tools::stateManagement::segmentation
