/*
 * Tests sortImageIdsAndGetSpacing, which gets image ids alone and has to look up their geometry in
 * the process-wide metadata registry. The helpers therefore store hand-made plane records in a
 * static table and register one provider that serves them by id. A test registers its records,
 * passes the ids in some order and checks the sorted ids, the origin and the spacing, or the text
 * of the exception. Records are not removed between tests, so each set needs an id prefix of its
 * own.
 */
#include "render/core/utilities/sort_image_ids.h"

#include "data/dicom/metadata/metadata_registry.h"

#include <gtest/gtest.h>

#include <QHash>
#include <QMutex>
#include <QMutexLocker>

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

using data::dicom::ImagePlaneModuleMetadata;
using render::core::utilities::sortImageIdsAndGetSpacing;

namespace {

// Image-plane records served by the process-wide registry for "sorttest:" ids, so the
// sort is exercised through the same registry it uses in the viewer.
struct PlaneTable {
    // Guards records, which setRecord() writes and the provider reads, on whichever thread the
    // registry calls it.
    QMutex mutex;
    QHash<QString, data::dicom::ModuleMetadata> records;
};

// The first call also registers the provider, so going through this function ensures that stored
// records can be found.
PlaneTable& planes()
{
    // Static, so the table outlives each test while the provider stays registered; the lambda can
    // also name it without capturing it.
    static PlaneTable table;
    static std::once_flag registered;
    // Registers the provider once, however many records are stored.
    std::call_once(registered, [] {
        data::dicom::MetaData::instance().addProvider(
            [](const QString& typeKey, const QString& imageId) -> std::optional<data::dicom::ModuleMetadata> {
                // Returns nothing for foreign ids or other module types, so the provider speaks
                // for these test records alone.
                if (!imageId.startsWith(QStringLiteral("sorttest:")) || typeKey != QStringLiteral("imagePlaneModule"))
                    return std::nullopt;
                QMutexLocker locker(&table.mutex);
                const auto it = table.records.constFind(imageId);
                if (it == table.records.constEnd())
                    return std::nullopt;
                // The copy is made while the lock is still held, since the locker is destroyed
                // after the return value is built.
                return *it;
            },
            50000);
    });
    return table;
}

// A record stored under an id already in use replaces the earlier one.
void setRecord(const QString& id, const data::dicom::ModuleMetadata& record)
{
    PlaneTable& table = planes();
    QMutexLocker locker(&table.mutex);
    table.records.insert(id, record);
}

using Vec3 = std::array<double, 3>;

// The default cosines describe an axial slice with normal (0, 0, 1), so the position along the
// normal is simply z. Thickness and pixel spacings are left for the test to set.
ImagePlaneModuleMetadata plane(const Vec3& position, const Vec3& row = {1, 0, 0}, const Vec3& column = {0, 1, 0})
{
    ImagePlaneModuleMetadata p;
    p.imagePositionPatient = std::vector<double>(position.begin(), position.end());
    p.rowCosines = std::vector<double>(row.begin(), row.end());
    p.columnCosines = std::vector<double>(column.begin(), column.end());
    return p;
}

// Registers each record under a fresh id and returns the ids in the given order.
QList<QString> registerPlanes(const QString& prefix, const std::vector<ImagePlaneModuleMetadata>& records)
{
    // Prefix "axial" gives "sorttest:axial/0", "sorttest:axial/1" and so on. Reusing a prefix
    // would overwrite the records of an earlier call.
    QList<QString> ids;
    for (size_t i = 0; i < records.size(); ++i) {
        const QString id = QStringLiteral("sorttest:%1/%2").arg(prefix).arg(i);
        setRecord(id, records[i]);
        ids.append(id);
    }
    return ids;
}

// Turns the outcome into text so that failures can be compared as strings. An exception not
// derived from std::runtime_error passes through and fails the test in GoogleTest.
std::string messageOf(const QList<QString>& ids)
{
    try {
        sortImageIdsAndGetSpacing(ids);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no exception)";
}

void expectVec(const std::array<double, 3>& actual, const Vec3& expected)
{
    for (int a = 0; a < 3; ++a)
        EXPECT_NEAR(actual[a], expected[a], 1e-9) << "axis " << a;
}

} // namespace

TEST(SortImageIds, AxialSeriesInAnyOrderComesBackByAscendingZ)
{
    // Input index -> z; ids are registered in this order.
    const std::vector<double> zs = {5.0, 0.0, 7.5, 2.5};
    std::vector<ImagePlaneModuleMetadata> records;
    for (double z : zs)
        records.push_back(plane({-20, -30, z}));
    const QList<QString> ids = registerPlanes(QStringLiteral("axial"), records);
    // By z: 0.0 is ids[1], 2.5 is ids[3], 5.0 is ids[0] and 7.5 is ids[2].
    const QList<QString> expected = {ids[1], ids[3], ids[0], ids[2]};

    // Must start in ascending order, or next_permutation would stop before it has visited all 24
    // orders.
    std::vector<int> order = {0, 1, 2, 3};
    do {
        QList<QString> input;
        for (int i : order)
            input.append(ids[i]);
        const auto result = sortImageIdsAndGetSpacing(input);
        EXPECT_EQ(result.sortedImageIds, expected);
        expectVec(result.origin, {-20, -30, 0.0});
        // The distance from first to last slice over the number of gaps: 7.5 / 3 = 2.5.
        EXPECT_DOUBLE_EQ(result.spacing, 2.5);
    } while (std::next_permutation(order.begin(), order.end()));
}

TEST(SortImageIds, ObliqueSeriesFollowsTheNormalOfTheFirstId)
{
    // Rows along (cos 30, sin 30, 0); columns tilted out of the axial plane.
    const double a = M_PI / 6, b = M_PI / 9;
    // Row and column are perpendicular unit vectors, so their cross product below has length 1 and
    // distances along it are true distances.
    const Vec3 row = {std::cos(a), std::sin(a), 0};
    const Vec3 column = {-std::sin(a) * std::cos(b), std::cos(a) * std::cos(b), std::sin(b)};
    const Vec3 normal = {row[1] * column[2] - row[2] * column[1], row[2] * column[0] - row[0] * column[2],
                         row[0] * column[1] - row[1] * column[0]};
    const Vec3 base = {3, -4, 12};
    // Slice k at base + steps[k] * 1.75 along the normal, plus an in-plane shift that must not matter.
    const std::vector<int> steps = {3, -1, 0, 4, 1, 2};
    std::vector<ImagePlaneModuleMetadata> records;
    for (size_t k = 0; k < steps.size(); ++k) {
        // The distances along the normal are 5.25, -1.75, 0, 7, 1.75 and 3.5. The shift runs along
        // the row, perpendicular to the normal, so it adds nothing to them.
        const double d = steps[k] * 1.75, shift = double(k) * 0.3;
        records.push_back(plane({base[0] + d * normal[0] + shift * row[0], base[1] + d * normal[1] + shift * row[1],
                                 base[2] + d * normal[2] + shift * row[2]},
                                row, column));
    }
    const QList<QString> ids = registerPlanes(QStringLiteral("oblique"), records);
    const QList<QString> expected = {ids[1], ids[2], ids[4], ids[5], ids[0], ids[3]};

    // A fixed seed keeps the shuffled orders repeatable; the first round uses the order of
    // registration.
    std::mt19937 random(7);
    QList<QString> input = ids;
    for (int round = 0; round < 6; ++round) {
        const auto result = sortImageIdsAndGetSpacing(input);
        EXPECT_EQ(result.sortedImageIds, expected);
        // The origin is the lowest slice's own position, with its in-plane shift of 0.3, and not a
        // point projected onto the normal.
        expectVec(result.origin, {records[1].imagePositionPatient->at(0), records[1].imagePositionPatient->at(1),
                                  records[1].imagePositionPatient->at(2)});
        EXPECT_NEAR(result.spacing, 1.75, 1e-9);
        std::shuffle(input.begin(), input.end(), random);
    }
}

TEST(SortImageIds, SlicesAtOnePositionKeepTheirInputOrder)
{
    // Enough equal keys that an unstable sort reorders them.
    std::vector<ImagePlaneModuleMetadata> records(64, plane({0, 0, 4}));
    // Only the first record has a thickness. Reversing the input puts a record without one in
    // front, which is how the two expected spacings tell which record was read.
    records[0].sliceThickness = 3.0;
    const QList<QString> ids = registerPlanes(QStringLiteral("samepos"), records);

    for (const bool reversed : {false, true}) {
        QList<QString> input = ids;
        if (reversed)
            std::reverse(input.begin(), input.end());
        const auto result = sortImageIdsAndGetSpacing(input);
        EXPECT_EQ(result.sortedImageIds, input);
        // No gap between slices: the first input id's slice thickness, or 1.0 without one.
        EXPECT_DOUBLE_EQ(result.spacing, reversed ? 1.0 : 3.0);
    }

    // Mixed: ties inside a sorted series keep their order too; duplicates stay.
    const QList<QString> low = registerPlanes(QStringLiteral("tieslow"), std::vector(20, plane({0, 0, 1})));
    const QList<QString> high = registerPlanes(QStringLiteral("tieshigh"), std::vector(20, plane({0, 0, 9})));
    QList<QString> input;
    for (int i = 0; i < 20; ++i)
        input << high[i] << low[i];
    // A repeated id makes 41 entries: 21 at z = 1 and 20 at z = 9.
    input << low[3];
    const auto result = sortImageIdsAndGetSpacing(input);
    // The second low[3] came last in the input, so it follows the other low ids and precedes the
    // high ones.
    QList<QString> expected = low;
    expected << low[3];
    expected += high;
    EXPECT_EQ(result.sortedImageIds, expected);
    // Duplicates and ties count as slices: (9 - 1) / (41 - 1) = 0.2.
    EXPECT_DOUBLE_EQ(result.spacing, 8.0 / 40.0);
}

TEST(SortImageIds, UnevenGapsGiveTheAverageSpacing)
{
    const QList<QString> ids = registerPlanes(
        QStringLiteral("uneven"), {plane({0, 0, 10}), plane({0, 0, 0}), plane({0, 0, 1}), plane({0, 0, 4})});
    // The sorted gaps are 1, 3 and 6. Their average is 10 / 3, which neither the first gap nor the
    // median of 3 would give.
    EXPECT_DOUBLE_EQ(sortImageIdsAndGetSpacing(ids).spacing, 10.0 / 3.0);
}

TEST(SortImageIds, FallbackSpacingsReadTheFirstInputRecord)
{
    struct Case {
        const char* name;
        std::optional<double> thickness, rowSpacing, columnSpacing;
        int count; // 1: a single slice; 2: two slices at one position
        double expected;
    };
    // A single slice takes the first positive value of thickness, column spacing and row spacing,
    // and otherwise 1.0. Slices at one position take a positive thickness or 1.0 and ignore the
    // pixel spacings.
    const Case cases[] = {
        {"single, thickness", 3.0, 0.7, 0.8, 1, 3.0},
        {"single, column spacing", std::nullopt, 0.7, 0.8, 1, 0.8},
        {"single, zero thickness and column", 0.0, 0.7, 0.0, 1, 0.7},
        {"single, negative row", std::nullopt, -0.5, std::nullopt, 1, 1.0},
        {"single, nothing", std::nullopt, std::nullopt, std::nullopt, 1, 1.0},
        {"pair, thickness", 2.0, 0.7, 0.8, 2, 2.0},
        {"pair, zero thickness", 0.0, 0.7, 0.8, 2, 1.0},
        {"pair, no thickness ignores pixel spacing", std::nullopt, 0.7, 0.8, 2, 1.0},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ImagePlaneModuleMetadata first = plane({1, 2, 3});
        first.sliceThickness = c.thickness;
        first.rowPixelSpacing = c.rowSpacing;
        first.columnPixelSpacing = c.columnSpacing;
        ImagePlaneModuleMetadata other = plane({1, 2, 3});
        // A value found in no expected result, so reading the second record in place of the first
        // would show.
        other.sliceThickness = 9.0;
        other.columnPixelSpacing = 9.0;
        std::vector<ImagePlaneModuleMetadata> records = {first};
        if (c.count == 2)
            records.push_back(other);
        // The counter gives each case its own prefix, so no case overwrites the records of
        // another.
        const QList<QString> ids = registerPlanes(QStringLiteral("fallback%1").arg(n++), records);
        const auto result = sortImageIdsAndGetSpacing(ids);
        EXPECT_DOUBLE_EQ(result.spacing, c.expected);
        EXPECT_EQ(result.sortedImageIds, ids);
        expectVec(result.origin, {1, 2, 3});
    }
}

TEST(SortImageIds, PositionWithExtraValuesUsesTheFirstThree)
{
    ImagePlaneModuleMetadata top = plane({0, 0, 6});
    // If the fourth value were taken into account, the order or the spacing would no longer match
    // z = 2 and z = 6, which are 4 apart.
    top.imagePositionPatient->push_back(100.0);
    const QList<QString> ids = registerPlanes(QStringLiteral("four"), {top, plane({0, 0, 2})});
    const auto result = sortImageIdsAndGetSpacing(ids);
    EXPECT_EQ(result.sortedImageIds, (QList<QString>{ids[1], ids[0]}));
    EXPECT_DOUBLE_EQ(result.spacing, 4.0);
}

TEST(SortImageIds, FailuresNameWhatIsMissing)
{
    const std::string prefix = "sortImageIdsAndGetSpacing: ";
    // Supplies a valid first id, so that the cases with a bad second id get past the checks on the
    // first.
    const QList<QString> good = registerPlanes(QStringLiteral("goodpair"), {plane({0, 0, 0}), plane({0, 0, 1})});

    ImagePlaneModuleMetadata shortPosition = plane({0, 0, 0});
    shortPosition.imagePositionPatient = std::vector<double>{1, 2};
    ImagePlaneModuleMetadata noRow = plane({0, 0, 0});
    noRow.rowCosines.reset();
    ImagePlaneModuleMetadata shortColumn = plane({0, 0, 0});
    shortColumn.columnCosines = std::vector<double>{0, 1};
    ImagePlaneModuleMetadata noPosition = plane({0, 0, 0});
    noPosition.imagePositionPatient.reset();
    // Equal cosines have a cross product of exactly zero and so define no normal.
    const ImagePlaneModuleMetadata parallel = plane({0, 0, 0}, {0, 1, 0}, {0, 1, 0});
    // The cross product is (0, 0, 1e-7): not zero, yet expected to be rejected, so the check needs
    // a tolerance and can't just compare with zero.
    const ImagePlaneModuleMetadata nearlyParallel = plane({0, 0, 0}, {1, 0, 0}, {1, 1e-7, 0});

    const QString wrongType = QStringLiteral("sorttest:wrongtype");
    // The provider does return this record, but it holds another module's type; the sort must
    // report it just like an absent one.
    setRecord(wrongType, data::dicom::GeneralSeriesModuleMetadata{});

    struct Case {
        const char* name;
        QList<QString> ids;
        std::string message;
    };
    // Never stored, so the provider finds nothing for it.
    const QString unknown = QStringLiteral("sorttest:unknown");
    // The e1 to e6 records are registered while this array is built, before the first case runs.
    const Case cases[] = {
        {"empty list", {}, prefix + "imageIds 不能为空"},
        {"empty id", {QString()}, prefix + "缺失 imagePlaneModule "},
        {"no record", {unknown}, prefix + "缺失 imagePlaneModule sorttest:unknown"},
        {"record of another module", {wrongType}, prefix + "缺失 imagePlaneModule sorttest:wrongtype"},
        {"later id without a record", {good[0], unknown}, prefix + "缺失 imagePlaneModule sorttest:unknown"},
        {"first position too short", registerPlanes(QStringLiteral("e1"), {shortPosition}), prefix + "缺失 imagePositionPatient"},
        {"first row cosines missing", registerPlanes(QStringLiteral("e2"), {noRow}), prefix + "缺失 rowCosines"},
        {"first column cosines short", registerPlanes(QStringLiteral("e3"), {shortColumn}), prefix + "缺失 columnCosines"},
        {"later position missing", {good[0], registerPlanes(QStringLiteral("e4"), {noPosition})[0]},
         prefix + "缺失 imagePositionPatient"},
        {"equal cosines", registerPlanes(QStringLiteral("e5"), {parallel}), prefix + "扫描法线无效"},
        {"nearly parallel cosines", registerPlanes(QStringLiteral("e6"), {nearlyParallel}), prefix + "扫描法线无效"},
    };
    // The whole message is compared, so a change to its wording in the sort has to be repeated in
    // the cases above.
    for (const Case& c : cases)
        EXPECT_EQ(messageOf(c.ids), c.message) << c.name;
}
