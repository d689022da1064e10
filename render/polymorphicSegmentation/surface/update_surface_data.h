#pragma once

#include "render/polymorphicSegmentation/surface/convert_labelmap_to_surface.h"

#include <QString>

#include <optional>

namespace render::polymorphicSegmentation::surface {

// GUI thread: the labels present in the segmentation's volume label map and the reference
// volume's geometry; empty when there is nothing to mesh (logged when the label map holds no
// label or the reference volume is not cached with its size). Scans every voxel.
std::optional<ConvertLabelmapToSurfaceInput> createConvertLabelmapToSurfaceInput(const QString& segmentationId);
// The meshes of the segmentation's labels; an already finished empty list when there is nothing
// to mesh. Called on the GUI thread, which only takes a shared copy of the label map; the label
// scan and the meshing run on the work pool.
QFuture<QList<SurfaceData>> updateSurfaceDataAsync(const QString& segmentationId);

} // namespace render::polymorphicSegmentation::surface
