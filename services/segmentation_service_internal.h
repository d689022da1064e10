#pragma once

// Helpers of the segmentation service shared by its source files. GUI thread only.

#include "render/cache/iimage_volume.h"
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
// The same for the images of a volume, each at its own size: a resampled volume's grid slices are
// not its images.
void ensureStackLabelmapReferences(const QString& segmentationId, const render::cache::IImageVolume& volume);

} // namespace services::segmentationInternal
