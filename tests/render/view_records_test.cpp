/*
 * Checks how an optional calibration record changes an image's scale and in-plane spacing. Each
 * table row is passed to both functions with the same image spacing, so a row shows which fields
 * affect which result.
 */
#include "render/core/view_records.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

using render::core::calibratedInPlaneSpacing;
using render::core::calibrationScale;
using render::core::IImageCalibration;

namespace {

struct CalibrationCase {
    std::string name;
    std::optional<IImageCalibration> calibration;
    double scale;
    std::array<double, 2> spacing; // for an image spacing of (0.7, 0.9, 2.5)
};

// An empty brace leaves that field unset. The note is filled in each time to show that it affects
// neither result.
IImageCalibration calibration(std::optional<double> row, std::optional<double> column, std::optional<double> scale)
{
    IImageCalibration c;
    c.rowPixelSpacing = row;
    c.columnPixelSpacing = column;
    c.scale = scale;
    c.note = QStringLiteral("carried only");
    return c;
}

TEST(Calibration, ScaleAndSpacing)
{
    // A scale that is missing, zero, negative or NaN counts as 1, and a scale never alters the
    // spacing. Each calibrated spacing replaces its own axis only: a column value of 0.4 turns
    // (0.7, 0.9) into (0.4, 0.9).
    const CalibrationCase cases[] = {
        CalibrationCase{"none", std::nullopt, 1.0, {0.7, 0.9}},
        CalibrationCase{"empty_record", calibration({}, {}, {}), 1.0, {0.7, 0.9}},
        CalibrationCase{"scale_only_keeps_spacing", calibration({}, {}, 2.5), 2.5, {0.7, 0.9}},
        CalibrationCase{"zero_scale_is_one", calibration({}, {}, 0.0), 1.0, {0.7, 0.9}},
        CalibrationCase{"negative_scale_is_one", calibration({}, {}, -3.0), 1.0, {0.7, 0.9}},
        CalibrationCase{"nan_scale_is_one", calibration({}, {}, std::numeric_limits<double>::quiet_NaN()), 1.0,
                        {0.7, 0.9}},
        // Row spacing is the distance between rows: the second axis.
        CalibrationCase{"row_only", calibration(0.25, {}, {}), 1.0, {0.7, 0.25}},
        CalibrationCase{"column_only", calibration({}, 0.4, {}), 1.0, {0.4, 0.9}},
        CalibrationCase{"both", calibration(0.25, 0.4, 1.5), 1.5, {0.4, 0.25}}};
    for (const CalibrationCase& p : cases) {
        SCOPED_TRACE(p.name);
        EXPECT_DOUBLE_EQ(calibrationScale(p.calibration), p.scale);
        const auto spacing = calibratedInPlaneSpacing(p.calibration, {0.7, 0.9, 2.5});
        EXPECT_DOUBLE_EQ(spacing[0], p.spacing[0]);
        EXPECT_DOUBLE_EQ(spacing[1], p.spacing[1]);
    }
}

} // namespace
