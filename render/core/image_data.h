#pragma once

#include "render/core/view_records.h"

#include <QString>

#include <array>
#include <functional>
#include <optional>

namespace render::core {

// How the stored values of what is shown were rescaled, field for field as the decoded
// image and the volume carry it, so readers write the same code against either.
struct ImageScalingParameters {
    QString modality;
    double rescaleSlope = 1.0;
    double rescaleIntercept = 0.0;
    std::optional<double> suvFactor; // PET only
    QString units;                   // what the modality values measure (PET: from Units), empty when unknown
};

struct ImageScaling {
    bool requested = false; // prescaling was asked for
    bool applied = false;   // the stored values are already rescaled
    std::optional<ImageScalingParameters> parameters;
};

// Geometry of what a viewport shows, with accessors that read the viewport's live image.
// The first four fields are a snapshot taken when the record is made; the function members
// read the image current at call time, so a record must not outlive its viewport. Indices
// are continuous voxel indices counted from the first voxel. A default record answers as a
// viewport without image data.
struct IImageData {
    std::array<int, 3> dimensions{0, 0, 0};
    // Axis directions one after another: i (along a row), j (along a column), k (slice normal).
    std::array<double, 9> direction{1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0};
    std::array<double, 3> spacing{1.0, 1.0, 1.0};
    std::array<double, 3> origin{0.0, 0.0, 0.0}; // world position of voxel (0, 0, 0)

    std::function<std::optional<std::array<double, 3>>(const std::array<double, 3>&)> worldToIndex =
        [](const std::array<double, 3>&) -> std::optional<std::array<double, 3>> { return std::nullopt; };
    std::function<std::optional<std::array<double, 3>>(const std::array<double, 3>&)> indexToWorld =
        [](const std::array<double, 3>&) -> std::optional<std::array<double, 3>> { return std::nullopt; };
    std::function<std::array<double, 3>()> getSpacing = [] { return std::array<double, 3>{1.0, 1.0, 1.0}; };
    std::function<std::array<double, 9>()> getDirection = [] {
        return std::array<double, 9>{1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0};
    };
    std::function<std::array<int, 3>()> getDimensions = [] { return std::array<int, 3>{0, 0, 0}; };
    // Stored value of voxel (i, j, k), first component; empty outside the image or without one.
    std::function<std::optional<double>(int, int, int)> getScalarValue = [](int, int, int) -> std::optional<double> {
        return std::nullopt;
    };

    QString modality;
    QString frameOfReferenceUID;
    bool hasPixelSpacing = true; // lengths in "mm" rather than "px"
    std::optional<IImageCalibration> calibration;
    std::optional<ImageScaling> scaling; // copied unchanged from the image or volume shown
};

} // namespace render::core
