#pragma once

#include "render/polymorphicSegmentation/surface/surface_data.h"

#include <QFuture>
#include <QList>

#include <array>

// One closed triangle mesh per label of a volume label map, in world coordinates.
namespace render::polymorphicSegmentation::surface {

struct ConvertLabelmapToSurfaceInput {
    std::array<int, 3> dimensions{0, 0, 0};
    std::array<double, 3> spacing{1.0, 1.0, 1.0};
    std::array<double, 3> origin{0.0, 0.0, 0.0};
    // Directions of i (0-2), j (3-5) and k (6-8).
    std::array<double, 9> direction{1, 0, 0, 0, 1, 0, 0, 0, 1};
    QList<int> scalarData; // i fastest, then j, then k; 0 background
    QList<int> segmentIndices; // ascending, each >= 1
};

// Any thread; reads only its argument. One element per label that gave a non-empty mesh, in the
// order of segmentIndices.
QList<SurfaceData> convertLabelmapToSurface(const ConvertLabelmapToSurfaceInput& input);
// Runs the conversion on a copy of the input on the work pool.
QFuture<QList<SurfaceData>> convertLabelmapToSurfaceAsync(const ConvertLabelmapToSurfaceInput& input);

} // namespace render::polymorphicSegmentation::surface
