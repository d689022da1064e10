#pragma once

// Which images of a series make its volume and on what grid, decided from metadata alone.
//
// A volume is always a regular orthogonal grid (columns along the row direction, rows along the
// column direction, slices along their cross product). Most series are exactly that stack of
// their images; the others are resampled onto such a grid so that every voxel lies where the
// files place its image:
// - images of another orientation, size or pixel spacing (localizers) are left out;
// - a volume shows one patient, study, frame of reference, modality, echo, temporal position and
//   b-value: an image that says it is of another than the one most positions hold is left out and
//   counted, wherever it lies (also in a gap of the others); of equally common ones the lowest
//   echo, phase and b-value, and the patient, study, frame or modality of the earliest image; an
//   image that does not say is of the volume's (an absent b-value is b = 0). An image whose pixels
//   the block cannot hold beside the others' (colour among grey, unscaled among rescaled) is left
//   out and counted the same way;
// - of several images at one position one is kept;
// - a gantry tilt (positions not along the slice normal) or uneven spacing (gaps, missing
//   slices) is resampled by linear interpolation along the normal, at the most common spacing,
//   on a grid that covers every image;
// - a gap wider than kWidestBridgedGap steps is not bridged: its grid slices stay empty, save
//   those within half a step of an image, which show that image;
// - images that do not say where they lie, and images so far from the rest that the grid
//   reaching them would not fit in memory, are left out and counted.

#include "render/cache/iimage_volume.h"
#include "render/core/utilities/sort_image_ids.h"

#include <QList>
#include <QString>

#include <array>
#include <vector>

namespace render::cache {

// The widest gap between neighbouring images, in grid steps (the series' own slice gap), that is
// filled by interpolation: up to two missing slices, so every grid slice lies within one step of
// an image. A wider gap would show pictures no image holds.
inline constexpr double kWidestBridgedGap = 3.05;

struct StackLayout {
    // The images the volume is made of, in order along the normal, one per position.
    QList<QString> imageIds;
    // Distinct images of the series that are not in the volume; of them, those without a usable
    // position, orientation or pixel spacing of their own, and those far from the rest.
    int leftOut = 0;
    int leftOutUnplaced = 0;
    int leftOutFar = 0;
    // Of leftOut: those of another patient, study, frame of reference, modality, echo, phase or b-value.
    LeftOutByIdentity leftOutIdentity;
    // Resampled: the stretches along the normal between two images whose gap is not bridged, as
    // the world positions along the normal of the images on either side; the grid is empty there.
    std::vector<std::array<double, 2>> missingStretches;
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

// Throws std::runtime_error: kSliceLayoutNoPlace when no image says where it lies (a usable
// position, orientation and pixel spacing of its own); kSliceLayoutOnePosition when the images
// all lie at one position and the file gives no spacing for its frames; when no one orientation
// and size holds more than half of the images kSliceLayoutMismatch if sizes differ, else
// kSliceLayoutNoMajority; the slice sort's messages for missing image-plane metadata.
StackLayout layoutStack(const QList<QString>& imageIds);

} // namespace render::cache
