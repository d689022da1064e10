/*
 * Checks the numbers shown for a region of interest: calibrated length units, clamped index
 * bounds, pixel statistics and their units. Bounds are made from two index corners, then passed
 * with the image and an optional inside test to the statistics, whose result can be merged into a
 * tool's value map. Most tests use small images made from a formula and compare with an
 * independent calculation or with values worked out by hand. The last two take the image data from
 * a stack viewport, so that spacing, calibration and scaling pass through the viewport on their
 * way to the result.
 */
#include "annotation_test_support.h"

#include "render/tools/utilities/get_calibrated_units.h"
#include "render/tools/utilities/roi_stats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace util = render::tools::utilities;
using render::core::IImageCalibration;
using render::core::IImageData;
using render::core::ImageScaling;
using render::core::ImageScalingParameters;

namespace {

// A synthetic image whose voxel values come from a formula.
IImageData syntheticImage(std::array<int, 3> dims, std::function<double(int, int, int)> value,
                          const QString& modality = QStringLiteral("CT"))
{
    // The accessor holds its own copies of the size and the formula, so it stays usable after this
    // function returns. Modality defaults to CT, which is why tests that do not set it expect
    // "HU".
    IImageData data;
    data.dimensions = dims;
    data.modality = modality;
    data.getScalarValue = [dims, value](int i, int j, int k) -> std::optional<double> {
        // An index outside the image gives no value at all, which differs from a voxel whose value
        // is 0.
        if (i < 0 || j < 0 || k < 0 || i >= dims[0] || j >= dims[1] || k >= dims[2])
            return std::nullopt;
        return value(i, j, k);
    };
    return data;
}

// Reference statistics by the textbook two-pass formulas.
struct Reference {
    int count = 0;
    double mean = 0, populationStd = 0, min = 0, max = 0;
};

// The mean has to be complete before the second loop can sum the squared distances from it. With
// no values the result stays all zero, which also avoids a division by zero.
Reference reference(const std::vector<double>& values)
{
    Reference r;
    r.count = int(values.size());
    if (values.empty())
        return r;
    double sum = 0;
    r.min = values.front();
    r.max = values.front();
    for (double v : values) {
        sum += v;
        r.min = std::min(r.min, v);
        r.max = std::max(r.max, v);
    }
    r.mean = sum / r.count;
    double squares = 0;
    for (double v : values)
        squares += (v - r.mean) * (v - r.mean);
    // Divides by the count, not by the count minus one, which makes this the population deviation.
    r.populationStd = std::sqrt(squares / r.count);
    return r;
}

// The formula treats the axes differently, so swapped indices change the result: i=2, j=1 gives
// -919.75, while i=1, j=2 gives -923.5.
double ctValue(int i, int j)
{
    // Hounsfield-like values with both signs.
    return -1000.0 + 37.5 * i + 11.25 * j * j - 3.0 * i * j;
}

} // namespace

// The scale is a divisor for lengths in voxels, computed per axis as the calibration factor over
// the spacing. A spacing of 0.5 mm gives 2, so 10 voxels become 10 / 2 = 5 mm.
TEST(CalibratedUnits, UnitsAndPerAxisScale)
{
    struct Row {
        const char* name;
        bool hasPixelSpacing;
        std::array<double, 3> spacing;
        std::optional<IImageCalibration> calibration;
        QString units;
        std::array<double, 3> scale;
    };
    // A calibration lists the row spacing (y) first and the column spacing (x) second, whereas the
    // expected scale starts with x. So 0.2 and 0.4 with factor 2 give 2 / 0.4 = 5 for x and 2 /
    // 0.2 = 10 for y. The z axis keeps the image spacing: 2 / 2 = 1.
    const std::vector<Row> rows{
        {"plain mm", true, {0.5, 2.0, 3.0}, std::nullopt, "mm", {2.0, 0.5, 1.0 / 3.0}},
        {"no pixel spacing still divides by spacing", false, {0.5, 0.25, 1.0}, std::nullopt, "px", {2.0, 4.0, 1.0}},
        {"non-positive spacing gives the factor", true, {0.0, -1.0, 0.0}, std::nullopt, "mm", {1.0, 1.0, 1.0}},
        {"calibration spacings and scale", true, {1.0, 1.0, 2.0},
         IImageCalibration{0.2 /*row: y*/, 0.4 /*column: x*/, 2.0, {}}, "mm", {2.0 / 0.4, 2.0 / 0.2, 1.0}},
        {"calibration scale not above 0 is 1", true, {0.5, 0.5, 1.0}, IImageCalibration{std::nullopt, std::nullopt, 0.0, {}},
         "mm", {2.0, 2.0, 1.0}},
        {"calibration with zero spacing gives its factor", true, {1.0, 1.0, 0.0},
         IImageCalibration{0.0, std::nullopt, 3.0, {}}, "mm", {3.0, 3.0, 3.0}},
        // A calibration that supplies a spacing turns pixel lengths into millimetres.
        {"no pixel spacing, calibrated row spacing", false, {1.0, 1.0, 1.0},
         IImageCalibration{0.2, std::nullopt, std::nullopt, {}}, "mm", {1.0, 5.0, 1.0}},
        {"no pixel spacing, calibrated column spacing", false, {1.0, 1.0, 1.0},
         IImageCalibration{std::nullopt, 0.4, std::nullopt, {}}, "mm", {2.5, 1.0, 1.0}},
        {"no pixel spacing, calibration without a positive spacing", false, {1.0, 1.0, 1.0},
         IImageCalibration{0.0, std::nullopt, 2.0, {}}, "px", {2.0, 2.0, 2.0}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        IImageData data;
        data.hasPixelSpacing = row.hasPixelSpacing;
        data.spacing = row.spacing;
        data.calibration = row.calibration;
        // The unit is "mm" when the image has pixel spacing or the calibration supplies a positive
        // one, and "px" otherwise. The scale is calculated in both cases.
        const auto result = util::getCalibratedLengthUnitsAndScale(data, {});
        EXPECT_EQ(result.units, row.units);
        for (int axis = 0; axis < 3; ++axis)
            EXPECT_NEAR(result.scale[axis], row.scale[axis], 1e-12) << "axis " << axis;
    }
}

TEST(CalibratedUnits, ScaleTurnsIndexExtentsIntoMillimetresAndSquareMillimetres)
{
    // A 10 x 5 voxel rectangle on a 0.5 x 2.0 mm grid: 5 mm by 10 mm, 50 mm².
    IImageData data;
    // The scale is 2 for x and 0.5 for y, so the extents become 10 / 2 = 5 and 5 / 0.5 = 10. An
    // area needs both divisors, since the axes may differ.
    data.spacing = {0.5, 2.0, 1.0};
    auto s = util::getCalibratedLengthUnitsAndScale(data, {}).scale;
    EXPECT_NEAR(10.0 / s[0], 5.0, 1e-12);
    EXPECT_NEAR(5.0 / s[1], 10.0, 1e-12);
    EXPECT_NEAR((10.0 / s[0]) * (5.0 / s[1]), 50.0, 1e-12);
    // Calibrated at 0.1 mm per pixel both ways with a magnification factor of 2: 0.5 mm by 0.25 mm.
    data.calibration = IImageCalibration{0.1, 0.1, 2.0, {}};
    // The scale is now 2 / 0.1 = 20 on both axes: 10 / 20 = 0.5 and 5 / 20 = 0.25.
    s = util::getCalibratedLengthUnitsAndScale(data, {}).scale;
    EXPECT_NEAR((10.0 / s[0]) * (5.0 / s[1]), 0.5 * 0.25, 1e-12);
}

TEST(RoiBounds, FloorClampAndRejection)
{
    const IImageData image = syntheticImage({4, 8, 1}, [](int, int, int) { return 0.0; });
    struct Row {
        const char* name;
        std::array<double, 3> a, b;
        bool valid;
        // Rejected bounds are expected to hold zeros, so the valid flag is what tells them from a
        // region that covers just voxel 0.
        std::array<int, 6> expected; // iMin, iMax, jMin, jMax, kMin, kMax
    };
    // The rejected rows lie just past an edge. -0.5 floors to -1 and is outside, where cutting off
    // the decimals would give 0 and let column 0 in; 4.0 is one past the last column, 3. The huge
    // corner does not fit an int, so it has to be limited before the conversion.
    const std::vector<Row> rows{
        {"worked example", {-3.2, 1.7, 0.4}, {2.5, 9.9, 0.6}, true, {0, 2, 1, 7, 0, 0}},
        {"reverse order", {2.5, 9.9, 0.6}, {-3.2, 1.7, 0.4}, true, {0, 2, 1, 7, 0, 0}},
        {"inside", {1.0, 2.0, 0.0}, {1.0, 2.0, 0.0}, true, {1, 1, 2, 2, 0, 0}},
        {"left of the image", {-5, 1, 0}, {-0.5, 3, 0}, false, {0, 0, 0, 0, 0, 0}},
        {"above the image", {0, -3, 0}, {2, -0.1, 0}, false, {0, 0, 0, 0, 0, 0}},
        {"right of the image", {4.0, 1, 0}, {6, 3, 0}, false, {0, 0, 0, 0, 0, 0}},
        {"beyond the slices", {0, 0, 1.0}, {1, 1, 2}, false, {0, 0, 0, 0, 0, 0}},
        {"NaN corner", {std::nan(""), 0, 0}, {1, 1, 0}, false, {0, 0, 0, 0, 0, 0}},
        {"huge corner", {-1e300, -1e300, 0}, {1e300, 1e300, 0}, true, {0, 3, 0, 7, 0, 0}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto b = util::makeClampedBounds(image, row.a, row.b);
        EXPECT_EQ(b.valid, row.valid);
        EXPECT_EQ((std::array<int, 6>{b.iMin, b.iMax, b.jMin, b.jMax, b.kMin, b.kMax}), row.expected);
    }
    // An image with nothing filled in has to be rejected as well.
    IImageData empty;
    EXPECT_FALSE(util::makeClampedBounds(empty, {0, 0, 0}, {1, 1, 1}).valid);
}

// Compares the statistics of a circular region with the two-pass reference, then checks that the
// list form repeats the same numbers with name, label, unit and type.
TEST(RoiStats, CircleRegionMatchesTwoPassReference)
{
    const IImageData image = syntheticImage({9, 7, 1}, [](int i, int j, int) { return ctValue(i, j); });
    // With these decimals no voxel centre lies exactly on the circle, so rounding cannot decide
    // whether a voxel belongs to it.
    const double cx = 4.2, cy = 3.1, r = 2.6;
    // The points are compared in index coordinates, as in the loop that collects the reference
    // values.
    const auto inside = [&](const std::array<double, 3>& p) { return std::hypot(p[0] - cx, p[1] - cy) <= r; };
    // The box runs from 1.6 to 6.8 in x and from 0.5 to 5.7 in y, which gives i 1..6 and j 0..5.
    // Of these 36 voxels, 21 lie in the circle.
    const auto bounds = util::makeClampedBounds(image, {cx - r, cy - r, 0}, {cx + r, cy + r, 0});
    ASSERT_TRUE(bounds.valid);
    const auto stats = util::calculateRoiPixelStats(image, bounds, inside);

    // Walks the whole image and not just the box, so bounds that cut off part of the circle would
    // show up as a wrong count.
    std::vector<double> values;
    for (int j = 0; j < 7; ++j)
        for (int i = 0; i < 9; ++i)
            if (std::hypot(i - cx, j - cy) <= r)
                values.push_back(ctValue(i, j));
    const Reference ref = reference(values);
    ASSERT_TRUE(stats.valid);
    EXPECT_EQ(stats.count, ref.count);
    EXPECT_NEAR(stats.mean, ref.mean, 1e-9);
    EXPECT_NEAR(stats.stdDev, ref.populationStd, 1e-9);
    EXPECT_DOUBLE_EQ(stats.min, ref.min);
    EXPECT_DOUBLE_EQ(stats.max, ref.max);
    EXPECT_EQ(stats.modalityUnit, QStringLiteral("HU"));
    ASSERT_EQ(stats.statsArray.size(), 4);
    // The order of the entries is part of the check, since they are read by position: the maximum
    // comes before the minimum.
    const QStringList names{"mean", "max", "min", "stdDev"};
    const QStringList labels{"Mean Pixel", "Max Pixel", "Min Pixel", "Standard Deviation"};
    const QList<double> expectedValues{ref.mean, ref.max, ref.min, ref.populationStd};
    for (int n = 0; n < 4; ++n) {
        const QVariantMap stat = stats.statsArray[n].toMap();
        EXPECT_EQ(stat.value("name").toString(), names[n]);
        EXPECT_EQ(stat.value("label").toString(), labels[n]);
        EXPECT_NEAR(stat.value("value").toDouble(), expectedValues[n], 1e-9);
        EXPECT_EQ(stat.value("unit").toString(), QStringLiteral("HU"));
        EXPECT_EQ(stat.value("type").toString(), QStringLiteral("Scalar"));
    }
}

TEST(RoiStats, SmallCasesAndSkippedVoxels)
{
    // 1, 2, 3, 4 in a row: population deviation, not the sample one.
    const IImageData row = syntheticImage({4, 1, 1}, [](int i, int, int) { return i + 1.0; });
    // An empty inside test accepts every voxel within the bounds, here all four.
    const auto all = util::calculateRoiPixelStats(row, util::makeClampedBounds(row, {0, 0, 0}, {3, 0, 0}), {});
    EXPECT_EQ(all.count, 4);
    EXPECT_DOUBLE_EQ(all.mean, 2.5);
    // The squared distances from 2.5 add up to 5, and 5 / 4 = 1.25. Dividing by 3 instead would
    // give the sample deviation, about 1.2910, which the next line rules out.
    EXPECT_NEAR(all.stdDev, std::sqrt(1.25), 1e-12); // 1.1180
    EXPECT_GT(std::abs(all.stdDev - 1.2910), 0.1);

    // A single voxel is still a valid region. Its deviation is 0, with no division by the count
    // minus one.
    const auto one = util::calculateRoiPixelStats(row, util::makeClampedBounds(row, {2, 0, 0}, {2, 0, 0}), {});
    EXPECT_EQ(one.count, 1);
    EXPECT_DOUBLE_EQ(one.min, 3.0);
    EXPECT_DOUBLE_EQ(one.max, 3.0);
    EXPECT_DOUBLE_EQ(one.mean, 3.0);
    EXPECT_DOUBLE_EQ(one.stdDev, 0.0);

    // When no voxel passes, the result is invalid and its numbers are 0, so no starting value of a
    // minimum or maximum search may show through.
    const auto none = util::calculateRoiPixelStats(row, util::makeClampedBounds(row, {0, 0, 0}, {3, 0, 0}),
                                                   [](const std::array<double, 3>&) { return false; });
    EXPECT_FALSE(none.valid);
    EXPECT_EQ(none.count, 0);
    EXPECT_EQ(none.mean, 0.0);
    EXPECT_EQ(none.min, 0.0);
    EXPECT_EQ(none.max, 0.0);
    EXPECT_TRUE(none.modalityUnit.isEmpty() && none.statsArray.isEmpty());

    // NaN voxels are left out everywhere, the count included.
    const IImageData holes = syntheticImage({4, 1, 1}, [](int i, int, int) {
        return i == 1 ? std::numeric_limits<double>::quiet_NaN() : i * 10.0;
    });
    // The voxels are 0, NaN, 20 and 30. Three are counted, and the mean is 50 / 3; counting the
    // NaN as a voxel would give 50 / 4.
    const auto withHoles = util::calculateRoiPixelStats(holes, util::makeClampedBounds(holes, {0, 0, 0}, {3, 0, 0}), {});
    EXPECT_EQ(withHoles.count, 3);
    EXPECT_NEAR(withHoles.mean, 50.0 / 3.0, 1e-12);
    EXPECT_DOUBLE_EQ(withHoles.min, 0.0);

    // The bounds still come from the intact image, so the missing accessor is the only reason for
    // the failure.
    IImageData noAccessor = row;
    noAccessor.getScalarValue = nullptr;
    EXPECT_FALSE(util::calculateRoiPixelStats(noAccessor, util::makeClampedBounds(row, {0, 0, 0}, {3, 0, 0}), {}).valid);
    util::RoiIndexBounds inverted;
    inverted.kMin = 1;
    EXPECT_FALSE(util::calculateRoiPixelStats(row, inverted, {}).valid);
}

// CT gives "HU", matched with regard to case. For PT, "SUV" needs scaling that was applied and a
// factor that is a number. Failing that, the unit named in the parameters is used; without one,
// applied scaling gives "unitless" and anything else "raw".
TEST(RoiStats, ModalityUnits)
{
    struct Row {
        const char* name;
        QString modality;
        std::optional<ImageScaling> scaling;
        QString unit;
    };
    // The fourth value is the SUV factor and the optional fifth is the unit of the values. The
    // variants differ in just these and in the slope before them.
    const ImageScalingParameters suv{"PT", 1.0, 0.0, 0.0023};
    const ImageScalingParameters noSuv{"PT", 1.0, 0.0, std::nullopt};
    const ImageScalingParameters nanSuv{"PT", 1.0, 0.0, std::numeric_limits<double>::quiet_NaN()};
    const ImageScalingParameters bqml{"PT", 2.0, 0.0, std::nullopt, "Bq/ml"};
    const ImageScalingParameters bqmlSuv{"PT", 2.0, 0.0, 0.0023, "Bq/ml"};
    // The second flag of the scaling says whether it was applied. With the flag off, an available
    // SUV factor does not count, because the voxels do not contain it: that row expects "raw".
    const std::vector<Row> rows{
        {"CT", "CT", std::nullopt, "HU"},
        {"lower-case ct", "ct", std::nullopt, ""},
        {"MR", "MR", std::nullopt, ""},
        {"PT without scaling", "PT", std::nullopt, "raw"},
        {"PT not pre-scaled", "PT", ImageScaling{true, false, suv}, "raw"},
        {"PT pre-scaled without parameters", "PT", ImageScaling{true, true, std::nullopt}, "unitless"},
        {"PT pre-scaled without SUV factor", "PT", ImageScaling{true, true, noSuv}, "unitless"},
        {"PT pre-scaled with SUV factor", "PT", ImageScaling{true, true, suv}, "SUV"},
        {"PT pre-scaled with a NaN SUV factor", "PT", ImageScaling{true, true, nanSuv}, "unitless"},
        // Values without the SUV factor are the file's, in the unit its Units attribute names.
        {"PT pre-scaled in Bq/ml", "PT", ImageScaling{true, true, bqml}, "Bq/ml"},
        {"PT as stored in Bq/ml", "PT", ImageScaling{true, false, bqml}, "Bq/ml"},
        {"PT in SUV from Bq/ml", "PT", ImageScaling{true, true, bqmlSuv}, "SUV"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        IImageData image = syntheticImage({2, 2, 1}, [](int i, int j, int) { return i + j * 2.0; }, row.modality);
        image.scaling = row.scaling;
        const auto stats = util::calculateRoiPixelStats(image, util::makeClampedBounds(image, {0, 0, 0}, {1, 1, 0}), {});
        ASSERT_TRUE(stats.valid);
        // The unit appears on the result and again on each list entry, and the two must agree.
        EXPECT_EQ(stats.modalityUnit, row.unit);
        for (const QVariant& stat : stats.statsArray)
            EXPECT_EQ(stat.toMap().value("unit").toString(), row.unit);
    }
}

// Merges statistics into a map that already holds a tool's own entry. That entry keeps its place
// at the front, and inserting again replaces the four statistics.
TEST(RoiStats, InsertReplacesItsOwnEntriesAndKeepsTheToolsOwn)
{
    const IImageData image = syntheticImage({2, 1, 1}, [](int i, int, int) { return i * 4.0; });
    const auto stats = util::calculateRoiPixelStats(image, util::makeClampedBounds(image, {0, 0, 0}, {1, 0, 0}), {});
    QMap<QString, QVariant> target;
    QVariantMap area{{"name", "area"}};
    target.insert("statsArray", QList<QVariant>{area});
    // An earlier mean that has to be overwritten. The voxels are 0 and 4, so the new mean is 2 and
    // the deviation is also 2.
    target.insert("mean", 99.0);
    util::insertRoiPixelStats(target, stats);
    EXPECT_DOUBLE_EQ(target.value("mean").toDouble(), 2.0);
    EXPECT_DOUBLE_EQ(target.value("max").toDouble(), 4.0);
    EXPECT_DOUBLE_EQ(target.value("min").toDouble(), 0.0);
    EXPECT_DOUBLE_EQ(target.value("stdDev").toDouble(), 2.0);
    EXPECT_EQ(target.value("modalityUnit").toString(), QStringLiteral("HU"));
    // The voxel count is part of the statistics but is not passed on to the map.
    EXPECT_FALSE(target.contains("count"));
    QList<QVariant> list = target.value("statsArray").toList();
    ASSERT_EQ(list.size(), 5);
    EXPECT_EQ(list[0].toMap().value("name").toString(), QStringLiteral("area"));
    EXPECT_EQ(list[1].toMap().value("name").toString(), QStringLiteral("mean"));
    // Again, with other values: the four entries are replaced, not repeated.
    const IImageData other = syntheticImage({2, 1, 1}, [](int i, int, int) { return 10.0 + i * 2.0; });
    // The voxels are 10 and 12, so a mean of 11 shows that the old entries were replaced by new
    // ones.
    const auto otherStats =
        util::calculateRoiPixelStats(other, util::makeClampedBounds(other, {0, 0, 0}, {1, 0, 0}), {});
    util::insertRoiPixelStats(target, otherStats);
    // Inserted a second time on purpose: the list must still have five entries, the tool's one and
    // the four statistics.
    util::insertRoiPixelStats(target, otherStats);
    list = target.value("statsArray").toList();
    ASSERT_EQ(list.size(), 5);
    EXPECT_EQ(list[0].toMap().value("name").toString(), QStringLiteral("area"));
    QStringList names;
    for (const QVariant& stat : list.mid(1))
        names.append(stat.toMap().value("name").toString());
    EXPECT_EQ(names, (QStringList{"mean", "max", "min", "stdDev"}));
    EXPECT_DOUBLE_EQ(list[1].toMap().value("value").toDouble(), 11.0);
    EXPECT_DOUBLE_EQ(target.value("mean").toDouble(), 11.0);

    // A map without a list gets a new one that holds just the four statistics.
    QMap<QString, QVariant> fresh;
    util::insertRoiPixelStats(fresh, stats);
    EXPECT_EQ(fresh.value("statsArray").toList().size(), 4);
}

// End to end on what a real stack viewport reports for a cached CT slice.
TEST(RoiStats, StackViewportImageDataGivesCalibratedMillimetresAndHounsfieldStatistics)
{
    velmora::test::render::Geometry g;
    g.dims = {9, 7, 1};
    // The in-plane spacings differ, so exchanging x and y would show in the scale: 1 / 0.5 = 2 and
    // 1 / 0.8 = 1.25.
    g.spacing = {0.5, 0.8, 1.0};
    const QString id = velmora::test::annotation::cacheTestImage(g, ctValue, {"1.2.3.77", "CT", true});
    velmora::test::annotation::EngineViewport viewport("roi-stats-stack");
    viewport->setStack({id}, 0);
    const auto data = viewport->getImageData();
    ASSERT_TRUE(data);
    const auto units = util::getCalibratedLengthUnitsAndScale(*data, {});
    EXPECT_EQ(units.units, QStringLiteral("mm"));
    EXPECT_NEAR(units.scale[0], 2.0, 1e-9);
    EXPECT_NEAR(units.scale[1], 1.25, 1e-9);

    // Rectangle i 2..6, j 1..4: 5 x 4 voxels, 2.5 mm x 3.2 mm.
    const auto bounds = util::makeClampedBounds(*data, {2.0, 1.0, 0.0}, {6.0, 4.0, 0.0});
    const auto stats = util::calculateRoiPixelStats(*data, bounds, {});
    // The corners are whole numbers and both ends count, so the loops include 6 and 4: 5 times 4
    // makes the 20 voxels expected below.
    std::vector<double> values;
    for (int j = 1; j <= 4; ++j)
        for (int i = 2; i <= 6; ++i)
            values.push_back(ctValue(i, j));
    const Reference ref = reference(values);
    EXPECT_EQ(stats.count, 20);
    EXPECT_NEAR(stats.mean, ref.mean, 1e-3); // float voxels
    EXPECT_NEAR(stats.stdDev, ref.populationStd, 1e-3);
    EXPECT_NEAR(stats.min, ref.min, 1e-3);
    EXPECT_NEAR(stats.max, ref.max, 1e-3);
    EXPECT_EQ(stats.modalityUnit, QStringLiteral("HU"));
    // 5 / 2 = 2.5 mm and 4 / 1.25 = 3.2 mm, which makes 8 square millimetres.
    EXPECT_NEAR((5.0 / units.scale[0]) * (4.0 / units.scale[1]), 2.5 * 3.2, 1e-9);

    // A calibration on the viewport changes the lengths, not the pixel values.
    viewport->setCalibration(IImageCalibration{0.2, 0.1, std::nullopt, {}});
    const auto calibrated = util::getCalibratedLengthUnitsAndScale(*viewport->getImageData(), {});
    EXPECT_NEAR(5.0 / calibrated.scale[0], 0.5, 1e-9);
    EXPECT_NEAR(4.0 / calibrated.scale[1], 0.8, 1e-9);
}

// A PET slice as the decoder leaves it: stored counts rescaled and multiplied by the SUV
// factor. The statistics must be those of the SUV values, labelled "SUV".
TEST(RoiStats, StackViewportPetSliceGivesSuvStatistics)
{
    // For the voxel at 0, 0 the stored 200 becomes (200 * 2.5 - 40) * 0.0042 = 1.932.
    const double slope = 2.5, intercept = -40.0, suvFactor = 0.0042;
    const auto stored = [](int i, int j) { return 200.0 + 31.0 * i + 7.0 * j * j; };
    const auto suv = [&](int i, int j) { return (stored(i, j) * slope + intercept) * suvFactor; };

    velmora::test::render::Geometry g;
    g.dims = {6, 5, 1};
    render::cache::IImage image;
    image.imageId = velmora::test::render::uniqueTestId(QStringLiteral("roitestpet"));
    // The voxels already hold SUV values. The slope, intercept and factor set below just describe
    // what was done, and applying them again would spoil the expected numbers.
    image.imageData = velmora::test::render::makeFloatImage(g, [&](int i, int j, int) { return suv(i, j); });
    image.windowWidth = 5.0;
    image.windowCenter = 2.5;
    image.numberOfComponents = 1;
    image.photometricInterpretation = QStringLiteral("MONOCHROME2");
    // 6 by 5 voxels of four bytes each, as the image holds floats.
    image.sizeInBytes = 6 * 5 * 4;
    image.prescale.requested = true;
    // Together with the SUV factor in the parameters, this is what leads to the unit "SUV" at the
    // end.
    image.prescale.applied = true;
    image.prescale.parameters = render::cache::IImagePrescaleParameters{QStringLiteral("PT"), slope, intercept, suvFactor};
    render::cache::IImageCache::instance().putImage(image);
    {
        // The lock covers just the insertion into the shared table and is released before the
        // provider is registered.
        QMutexLocker locker(&velmora::test::annotation::testImageMutex());
        velmora::test::annotation::testImageTable().insert(image.imageId, {"1.2.3.78", "PT", true});
    }
    velmora::test::annotation::registerTestImageProvider();

    velmora::test::annotation::EngineViewport viewport("roi-stats-pet");
    viewport->setStack({image.imageId}, 0);
    const auto data = viewport->getImageData();
    ASSERT_TRUE(data);
    // Ellipse centred on (2.5, 2) with semi-axes 2.5 and 1.6, in index coordinates.
    const auto inside = [](const std::array<double, 3>& p) {
        // The ellipse spans 0 to 5 in x and 0.4 to 3.6 in y, the corners used for the bounds
        // below. Row 0 lies in the box but outside the ellipse. Rows 1 and 3 give four voxels each
        // and row 2 gives six, its end points lying exactly on the edge and counting as inside: 14
        // in all.
        const double dx = (p[0] - 2.5) / 2.5, dy = (p[1] - 2.0) / 1.6;
        return dx * dx + dy * dy <= 1.0;
    };
    const auto stats = util::calculateRoiPixelStats(*data, util::makeClampedBounds(*data, {0, 0.4, 0}, {5, 3.6, 0}), inside);
    std::vector<double> values;
    for (int j = 0; j < 5; ++j)
        for (int i = 0; i < 6; ++i)
            if (inside({double(i), double(j), 0.0}))
                values.push_back(suv(i, j));
    const Reference ref = reference(values);
    ASSERT_TRUE(stats.valid);
    EXPECT_EQ(stats.count, ref.count);
    // Looser than in the tests with formula images, since the voxels were stored as floats while
    // the reference uses doubles.
    EXPECT_NEAR(stats.mean, ref.mean, 1e-5);
    EXPECT_NEAR(stats.stdDev, ref.populationStd, 1e-5);
    EXPECT_NEAR(stats.min, ref.min, 1e-5);
    EXPECT_NEAR(stats.max, ref.max, 1e-5);
    EXPECT_EQ(stats.modalityUnit, QStringLiteral("SUV"));
}
