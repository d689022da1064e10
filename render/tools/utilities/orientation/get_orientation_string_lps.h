#pragma once

#include <QString>

#include <array>

namespace render::tools::utilities::orientation {

// Patient-side letters (L/R, P/A, H/F) of a direction in the DICOM patient system, dominant
// axis first; components of magnitude 1e-4 or less are left out.
QString getOrientationStringLPS(const std::array<double, 3>& direction);

} // namespace render::tools::utilities::orientation
