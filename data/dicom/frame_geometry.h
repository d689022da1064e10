#pragma once

// Image-plane values that cannot describe an image, and frame positions that a file
// gives through Grid Frame Offset Vector (RT Dose) instead of functional groups. One
// reading, shared by the image-plane metadata and the display image.

#include <array>
#include <optional>

namespace gdcm {
class DataSet;
}

namespace data::dicom::frame_geometry {

// Row and column cosines that can span a plane: finite, neither of zero length and
// not parallel.
bool usableOrientation(const std::array<double, 6>& orientation);

// Row and column spacing both within what an image can measure: from 0.1 micrometre to
// 10 metres. Outside that (0, negative, 1e-9, 1e308) the value is no spacing at all, and
// arithmetic on it (zoom, grid sizes) overflows or underflows.
bool usableSpacing(double rowSpacing, double columnSpacing);

// A position every coordinate of which is finite and within 10 km of the origin: farther
// values are damage, not a place in a scanner, and their differences overflow.
bool usablePosition(const std::array<double, 3>& position);

// Frame `frame` (from 1) of a file whose Frame Increment Pointer names Grid Frame
// Offset Vector: the first frame's position moved along the slice normal (row x
// column) by offset[k] - offset[0]. That covers both forms of the vector: offsets
// from the first frame (the first one 0) and absolute positions along the normal.
// Nothing when the file does not place its frames that way or the vector is short.
std::optional<std::array<double, 3>> gridFrameOffsetPosition(const gdcm::DataSet& dataSet, int frame,
                                                             const std::array<double, 3>& firstPosition,
                                                             const std::array<double, 6>& orientation);

} // namespace data::dicom::frame_geometry
