#pragma once

#include "render/core/image_data.h"

#include <QList>
#include <QMap>
#include <QString>
#include <QVariant>

#include <array>
#include <cstdint>
#include <functional>

namespace render::tools::utilities {

// Inclusive voxel index ranges, inside the image when valid; all zero when not.
struct RoiIndexBounds {
    std::int32_t iMin = 0;
    std::int32_t iMax = 0;
    std::int32_t jMin = 0;
    std::int32_t jMax = 0;
    std::int32_t kMin = 0;
    std::int32_t kMax = 0;
    bool valid = false;
};

struct RoiPixelStats {
    std::int32_t count = 0;
    double mean = 0.0;
    double max = 0.0;
    double min = 0.0;
    double stdDev = 0.0;  // population deviation
    QString modalityUnit; // "HU", "SUV", "unitless", "raw" or empty
    QList<QVariant> statsArray; // mean, max, min, stdDev as named statistics
    bool valid = false;
};

// Corners in continuous index coordinates, in either order.
RoiIndexBounds makeClampedBounds(const render::core::IImageData& imageData, const std::array<double, 3>& cornerA,
                                 const std::array<double, 3>& cornerB);
// One pass over the voxels in the bounds that pass the inside test; NaN and missing values
// are left out. Invalid and all zero when no voxel entered.
RoiPixelStats calculateRoiPixelStats(const render::core::IImageData& imageData, const RoiIndexBounds& bounds,
                                     const std::function<bool(const std::array<double, 3>&)>& isInside);
// Puts the named statistics into the map's "statsArray" (replacing earlier entries of the same
// names, keeping the others) and writes mean, max, min, stdDev and modalityUnit.
void insertRoiPixelStats(QMap<QString, QVariant>& targetStats, const RoiPixelStats& stats);

} // namespace render::tools::utilities
