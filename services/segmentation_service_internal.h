#pragma once

// Helpers of the segmentation service shared by its source files. GUI thread only.

#include "services/models/segmentation_entity.h"

#include <QList>
#include <QString>

#include <array>

namespace services::segmentationInternal {

// Creates the label-map segmentation with these segments, or renames and re-segments an
// existing one; false when the state refused.
bool ensureSegmentationState(const QString& segmentationId, const QString& label,
                             const QList<models::SegmentEntity>& segments);
// One stack label-map image per image id, linked to its image.
void ensureStackLabelmapReferences(const QString& segmentationId, const QList<QString>& imageIds,
                                   const std::array<int, 3>& dimensions);

} // namespace services::segmentationInternal
