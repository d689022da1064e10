#pragma once

#include <QString>

#include <optional>

namespace render::tools::stateManagement::segmentation::segmentIndex {

bool setActiveSegmentIndex(const QString& segmentationId, int segmentIndex, bool suppressEvents);
std::optional<int> getActiveSegmentIndex(const QString& segmentationId);
// The active segment of the viewport's active segmentation; empty without one.
std::optional<int> getActiveSegmentIndexForViewport(const QString& viewportId);

} // namespace render::tools::stateManagement::segmentation::segmentIndex
