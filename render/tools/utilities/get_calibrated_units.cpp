/*
 * Derives the length unit and per-axis divisors that turn index differences into lengths, from the
 * image spacing and an optional calibration.
 */
#include "render/tools/utilities/get_calibrated_units.h"

namespace render::tools::utilities {

CalibratedLengthUnitsAndScale getCalibratedLengthUnitsAndScale(const render::core::IImageData& imageData,
                                                               const QList<std::array<double, 3>>&)
{
    CalibratedLengthUnitsAndScale result;
    // A calibration that supplies a pixel spacing makes the numbers millimetres as well.
    const bool calibratedSpacing =
        imageData.calibration && ((imageData.calibration->rowPixelSpacing && *imageData.calibration->rowPixelSpacing > 0.0) ||
                                  (imageData.calibration->columnPixelSpacing &&
                                   *imageData.calibration->columnPixelSpacing > 0.0));
    result.units = imageData.hasPixelSpacing || calibratedSpacing ? QStringLiteral("mm") : QStringLiteral("px");
    double factor = 1.0;
    double xSpacing = imageData.spacing[0];
    double ySpacing = imageData.spacing[1];
    if (imageData.calibration) {
        const auto& calibration = *imageData.calibration;
        // A missing or non-positive scale counts as 1.
        factor = calibration.scale && *calibration.scale > 0.0 ? *calibration.scale : 1.0;
        // Column spacing is the distance between columns and so belongs to x, row spacing to y.
        if (calibration.columnPixelSpacing)
            xSpacing = *calibration.columnPixelSpacing;
        if (calibration.rowPixelSpacing)
            ySpacing = *calibration.rowPixelSpacing;
    }
    const double zSpacing = imageData.spacing[2];
    // Spacing 0.5 with factor 1 gives 2, so 10 voxels measure 10 / 2 = 5. Factor 2 gives 4 and a
    // length of 2.5. Without a positive spacing the factor stands alone, which avoids dividing by
    // zero.
    result.scale = {xSpacing > 0.0 ? factor / xSpacing : factor, ySpacing > 0.0 ? factor / ySpacing : factor,
                    zSpacing > 0.0 ? factor / zSpacing : factor};
    return result;
}

} // namespace render::tools::utilities
