/*
 * Applies an optional calibration to lengths and in-plane spacing, falling back to neutral or
 * image values where it gives none.
 */
#include "render/core/view_records.h"

namespace render::core {

double calibrationScale(const std::optional<IImageCalibration>& calibration)
{
    // A zero, negative or NaN scale fails this test and counts as absent.
    if (calibration && calibration->scale && *calibration->scale > 0.0)
        return *calibration->scale;
    return 1.0;
}

std::array<double, 2> calibratedInPlaneSpacing(const std::optional<IImageCalibration>& calibration,
                                               const std::array<double, 3>& imageSpacing)
{
    std::array<double, 2> spacing{imageSpacing[0], imageSpacing[1]};
    if (!calibration)
        return spacing;
    // Each axis is replaced independently: spacing {0.5, 0.5} with only a row spacing of 0.4
    // becomes {0.5, 0.4}.
    if (calibration->columnPixelSpacing)
        spacing[0] = *calibration->columnPixelSpacing;
    if (calibration->rowPixelSpacing)
        spacing[1] = *calibration->rowPixelSpacing;
    return spacing;
}

} // namespace render::core
