#pragma once

#include "render/core/image_data.h"

#include <QList>
#include <QString>

#include <array>

namespace render::tools::utilities {

struct CalibratedLengthUnitsAndScale {
    QString units; // "mm" or "px"
    // Per index axis: an index-space difference divided by this is the length in units.
    std::array<double, 3> scale{1.0, 1.0, 1.0};
};

// The points are accepted for callers' convenience and not used.
CalibratedLengthUnitsAndScale getCalibratedLengthUnitsAndScale(const render::core::IImageData& imageData,
                                                               const QList<std::array<double, 3>>& points);

} // namespace render::tools::utilities
