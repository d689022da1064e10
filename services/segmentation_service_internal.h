#pragma once

// Helpers of the segmentation service shared by its source files. GUI thread only.

#include "render/cache/iimage_volume.h"
#include "services/models/segmentation_entity.h"

#include <QList>
#include <QString>

#include <array>
#include <functional>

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

// An imported segmentation's row is stored with its first label-map file: from then on the row
// follows the segmentation's changes, those made meanwhile first.
void rowStoredWithFirstFile(const QString& segmentationId);

// Called on the saving thread at each step of an imported segmentation's first save, the one that
// stores its row: "journaled" (its file listed as pending), "written" (under the temporary name,
// before the rename), "placed" (in place, the row not stored), "stored". For tests: set it while
// no save runs; an empty function removes it.
using LabelmapImportStepHook = std::function<void(const char* step, const QString& path)>;
void setLabelmapImportStepHookForTests(LabelmapImportStepHook hook);

} // namespace services::segmentationInternal
