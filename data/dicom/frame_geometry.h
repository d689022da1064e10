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

// Row and column spacing both finite and above 0.
bool usableSpacing(double rowSpacing, double columnSpacing);

// Frame `frame` (from 1) of a file whose Frame Increment Pointer names Grid Frame
// Offset Vector: the first frame's position moved along the slice normal (row x
// column) by offset[k] - offset[0]. That covers both forms of the vector: offsets
// from the first frame (the first one 0) and absolute positions along the normal.
// Nothing when the file does not place its frames that way or the vector is short.
std::optional<std::array<double, 3>> gridFrameOffsetPosition(const gdcm::DataSet& dataSet, int frame,
                                                             const std::array<double, 3>& firstPosition,
                                                             const std::array<double, 6>& orientation);

} // namespace data::dicom::frame_geometry
