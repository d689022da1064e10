#pragma once

// Which images of a series make its volume and on what grid, decided from metadata alone.
//
// A volume is always a regular orthogonal grid (columns along the row direction, rows along the
// column direction, slices along their cross product). Most series are exactly that stack of
// their images; the others are resampled onto such a grid so that every voxel lies where the
// files place its image:
// - images of another orientation, size or pixel spacing (localizers) are left out;
// - of several images at one position one is kept; where positions hold several phases
//   (temporal positions, echoes) the first phase is kept throughout, never two;
// - a gantry tilt (positions not along the slice normal) or uneven spacing (gaps, missing
//   slices) is resampled by linear interpolation along the normal, at the most common spacing,
//   on a grid that covers every image.

#include "render/core/utilities/sort_image_ids.h"

#include <QList>
#include <QString>

#include <array>
#include <vector>

namespace render::cache {

struct StackLayout {
    // The images the volume is made of, in order along the normal, one per position.
    QList<QString> imageIds;
    // Distinct images of the series that are not in the volume.
    int leftOut = 0;
    // Positions not along the normal were corrected (gantry tilt).
    bool tiltCorrected = false;
    // The volume is not the plain stack of imageIds: its voxels are interpolated.
    bool resampled = false;

    // Not resampled: the sort of imageIds, as a plain stack uses it.
    core::utilities::SortedImageIdsResult plain;

    // Resampled: the grid and where each image lies in it.
    int columns = 0;
    int rows = 0;
    int slices = 0;
    int extraColumns = 0; // columns and rows beyond one image's, to cover the shifted images
    int extraRows = 0;
    std::array<double, 3> origin{0.0, 0.0, 0.0};
    std::array<double, 3> spacing{1.0, 1.0, 1.0};
    std::array<double, 9> direction{1, 0, 0, 0, 1, 0, 0, 0, 1}; // column by column
    // Per image of imageIds: grid column, row and slice (fractional) of its first pixel.
    std::vector<std::array<double, 3>> sourceIndex;

    // Whether the volume differs from the plain stack of every image of the series.
    bool noteworthy() const { return leftOut > 0 || resampled; }
};

// Throws std::runtime_error with the slice sort's messages when the images cannot be ordered
// (an empty list, missing image-plane metadata, an invalid normal), and when no one orientation
// and size holds more than half of the images kSliceLayoutMismatch if sizes differ, else
// kSliceLayoutNoMajority.
StackLayout layoutStack(const QList<QString>& imageIds);

} // namespace render::cache
