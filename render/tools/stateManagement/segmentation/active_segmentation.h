#pragma once

#include "render/tools/stateManagement/segmentation/segmentation_types.h"

#include <QString>

#include <optional>

namespace render::tools::stateManagement::segmentation::activeSegmentation {

bool setActiveSegmentation(const QString& viewportId, const QString& segmentationId, bool suppressEvents);
std::optional<SegmentationRepresentation> getActiveSegmentation(const QString& viewportId);
// A null string when the viewport has no active representation.
QString getActiveSegmentationId(const QString& viewportId);

} // namespace render::tools::stateManagement::segmentation::activeSegmentation
