#pragma once

#include <QList>

#include <cstdint>

namespace render::polymorphicSegmentation::surface {

// The surface mesh of one segment, as the label-map-to-surface conversion hands it out.
struct SurfaceData {
    std::int32_t segmentIndex = 0; // the segment's label value; 0 is background
    QList<float> points;           // world coordinates, x y z per point
    // Each polygon as its point count followed by that many point indices; the conversion
    // writes triangles only (3 i j k).
    QList<int> polys;
    bool visible = true;
};

} // namespace render::polymorphicSegmentation::surface
