// Contour rasterisation on hand-made inputs: the cases worked out by hand, and random polygons
// with holes compared with a per-cell even-odd walk written here.

#include "render/polymorphicSegmentation/labelmap/convert_contour_to_labelmap.h"

#include <gtest/gtest.h>

#include <QRandomGenerator>

#include <cmath>

namespace {

namespace lm = render::polymorphicSegmentation::labelmap;
using Point = std::array<double, 3>;
using Dims = std::array<int, 3>;

qsizetype at(const Dims& d, int i, int j, int k)
{
    // i runs fastest, then j, then k. With 8x8x8 dimensions, voxel (3,3,7) is at (7 * 8 + 3) * 8 +
    // 3 = 475. Indices are not checked, so callers must stay inside the volume.
    return (qsizetype(k) * d[1] + j) * d[0] + i;
}

// Gives an input whose voxel count matches its dimensions; tests that need a broken one spoil it
// afterwards. A non-zero fill stands for labels already present.
lm::ConvertContourToLabelmapInput inputOf(const Dims& d, const QList<lm::ContourPolylineSnapshot>& contours,
                                          bool clear = false, int fill = 0)
{
    lm::ConvertContourToLabelmapInput input;
    input.segmentationId = QStringLiteral("seg");
    input.dimensions = d;
    input.scalarData = QList<int>(qsizetype(d[0]) * d[1] * d[2], fill);
    input.contours = contours;
    input.clearLabelmap = clear;
    return input;
}

// Voxels holding a label, as "i,j,k=label" texts, for readable failures.
QStringList labelled(const Dims& d, const QList<int>& voxels)
{
    // The texts come out in a fixed order, k outermost and i innermost, so two lists from this
    // function can be compared without sorting.
    QStringList out;
    for (int k = 0; k < d[2]; ++k)
        for (int j = 0; j < d[1]; ++j)
            for (int i = 0; i < d[0]; ++i)
                if (const int v = voxels[at(d, i, j, k)]; v != 0)
                    out << QStringLiteral("%1,%2,%3=%4").arg(i).arg(j).arg(k).arg(v);
    return out;
}

// Both ends of each range are included: box(2, 4, 2, 4, 7, 7, 1) gives nine texts.
QStringList box(int i0, int i1, int j0, int j1, int k0, int k1, int label)
{
    QStringList out;
    for (int k = k0; k <= k1; ++k)
        for (int j = j0; j <= j1; ++j)
            for (int i = i0; i <= i1; ++i)
                out << QStringLiteral("%1,%2,%3=%4").arg(i).arg(j).arg(k).arg(label);
    return out;
}

// A cell is filled when its centre is inside, so corners at 2 and 5 cover centres 2.5, 3.5 and
// 4.5, that is cells 2 to 4.
QList<Point> squareK(double lo, double hi, double k)
{
    return {{lo, lo, k}, {hi, lo, k}, {hi, hi, k}, {lo, hi, k}};
}

TEST(ContourToLabelmap, HandWorkedCases)
{
    const Dims d{8, 8, 8};
    struct Case {
        const char* what;
        QList<lm::ContourPolylineSnapshot> contours;
        bool clear;
        int fill;
        QStringList expected;
        QList<int> slices;
    };
    QStringList overlap = box(2, 4, 2, 4, 3, 3, 1);
    // Where the second square lands, the first one's label has to go. Each text's last character
    // is swapped for 1 to find it, "4,4,3=2" becoming "4,4,3=1", which works only for one-digit
    // labels. Cell (4,4) is the only one shared.
    for (const QString& v : box(4, 5, 4, 5, 3, 3, 2))
        overlap.removeAll(v.left(v.size() - 1) + u'1');
    overlap += box(4, 5, 4, 5, 3, 3, 2);
    // Along the scan axis the slice is the rounded mean of the points, while across it cell
    // centres decide. In the tie case i and j both span 2 and k spans 4: i is chosen, its mean is
    // 4, and j 2 to 4 with k 1 to 5 fills j 2 to 3 and k 1 to 4.
    const Case cases[] = {
        {"the 9-voxel square on slice 7", {{1, squareK(2, 5, 7), {}}}, false, 0, box(2, 4, 2, 4, 7, 7, 1), {7}},
        {"k mean 6.5 goes to slice 7",
         {{1, {{2, 2, 6}, {5, 2, 7}, {5, 5, 6}, {2, 5, 7}}, {}}}, false, 0, box(2, 4, 2, 4, 7, 7, 1), {7}},
        {"equal i and j extents, larger k: scanned along i",
         {{1, {{3, 2, 1}, {5, 4, 1}, {5, 4, 5}, {3, 2, 5}}, {}}}, false, 0, box(4, 4, 2, 3, 1, 4, 1), {1, 2, 3, 4}},
        {"sagittal contour lists every k it fills",
         {{2, {{3, 1, 1}, {3, 4, 1}, {3, 4, 3}, {3, 1, 3}}, {}}}, false, 0, box(3, 3, 1, 3, 1, 2, 2), {1, 2}},
        {"a hole covering all leaves nothing, after the clear",
         {{1, squareK(2, 5, 4), {squareK(1, 6, 4)}}}, true, 3, {}, {}},
        {"a hole in the middle", {{1, squareK(1, 6, 2), {squareK(2.6, 4.4, 2)}}}, false, 0,
         [] {
             QStringList v = box(1, 5, 1, 5, 2, 2, 1);
             // The hole from 2.6 to 4.4 holds just one centre per axis, 3.5, so 24 of the 25 cells
             // remain.
             for (const QString& inner : box(3, 3, 3, 3, 2, 2, 1))
                 v.removeAll(inner);
             return v;
         }(),
         {2}},
        {"later contours overwrite earlier ones", {{1, squareK(2, 5, 3), {}}, {2, squareK(4, 6, 3), {}}}, false, 0,
         overlap, {3}},
        {"partly outside: only the cells inside", {{1, squareK(-3, 3, 0), {}}}, false, 0, box(0, 2, 0, 2, 0, 0, 1), {0}},
        {"beyond the last slice: nothing", {{1, squareK(2, 5, 9.2), {}}}, false, 0, {}, {}},
        {"before the first slice: nothing", {{1, squareK(2, 5, -1), {}}}, false, 0, {}, {}},
        {"beside the volume: nothing", {{1, squareK(20, 25, 3), {}}}, false, 0, {}, {}},
        {"segment index 0 and two-point contours skipped",
         {{0, squareK(2, 5, 3), {}}, {1, {{1, 1, 3}, {5, 5, 3}}, {}}}, false, 0, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const lm::ConvertContourToLabelmapResult result = lm::convertContourToLabelmap(inputOf(d, c.contours, c.clear, c.fill));
        QStringList got = labelled(d, result.scalarData);
        QStringList expected = c.expected;
        // The overlap case appends its label 2 cells at the end, out of scan order, so both lists
        // are sorted before comparing.
        got.sort();
        expected.sort();
        EXPECT_EQ(got, expected);
        EXPECT_EQ(result.modifiedZSlices, c.slices);
        // Success means that at least one slice was written. A valid input that fills nothing
        // reports false.
        EXPECT_EQ(result.success, !c.slices.isEmpty());
        // The full voxel array comes back even when nothing was filled, unlike the empty one given
        // for a refused input.
        EXPECT_EQ(result.scalarData.size(), 8 * 8 * 8);
    }
}

TEST(ContourToLabelmap, CountsEveryWriteAndKeepsVoxelsWithoutClear)
{
    const Dims d{8, 8, 8};
    lm::ConvertContourToLabelmapInput input =
        inputOf(d, {{1, squareK(2, 5, 7), {}}, {2, squareK(2, 5, 7), {}}}, false, 0);
    // An old label outside both squares, which must survive because no clear is requested.
    input.scalarData[at(d, 0, 0, 0)] = 5;
    const QList<int> before = input.scalarData;
    const lm::ConvertContourToLabelmapResult result = lm::convertContourToLabelmap(input);
    // Both squares cover the same nine voxels, and each write counts: 9 + 9 = 18. The second
    // contour's label is the one that stays.
    EXPECT_EQ(result.writtenVoxelCount, 18);
    EXPECT_EQ(result.scalarData[at(d, 0, 0, 0)], 5);
    EXPECT_EQ(result.scalarData[at(d, 3, 3, 7)], 2);
    EXPECT_EQ(input.scalarData, before) << "the input's voxels are never written";
}

TEST(ContourToLabelmap, RefusesInputsThatDoNotHoldTogether)
{
    const Dims d{4, 4, 4};
    lm::ConvertContourToLabelmapInput wrongSize = inputOf(d, {{1, squareK(0, 3, 1), {}}});
    // Leaves 63 values for 64 voxels.
    wrongSize.scalarData.removeLast();
    const auto refused = lm::convertContourToLabelmap(wrongSize);
    EXPECT_FALSE(refused.success);
    // Empty voxel data marks a refusal, so a caller must not copy it back over an existing
    // labelmap.
    EXPECT_TRUE(refused.scalarData.isEmpty());

    lm::ConvertContourToLabelmapInput noId = inputOf(d, {{1, squareK(0, 3, 1), {}}});
    noId.segmentationId.clear();
    EXPECT_FALSE(lm::convertContourToLabelmap(noId).success);

    // One NaN coordinate in a single point is enough to have the whole input refused.
    lm::ConvertContourToLabelmapInput notFinite = inputOf(d, {{1, {{0, 0, 1}, {NAN, 3, 1}, {3, 3, 1}}, {}}});
    EXPECT_FALSE(lm::convertContourToLabelmap(notFinite).success);
}

// A star-shaped polygon around a centre: simple for any radii at increasing angles.
QList<Point> randomStar(QRandomGenerator& random, double cx, double cy, double rMin, double rMax, double k)
{
    // Gives 3 to 11 points, three being the fewest that enclose an area.
    const int n = 3 + int(random.bounded(9u));
    QList<double> angles;
    for (int p = 0; p < n; ++p)
        angles << random.bounded(2.0 * M_PI);
    // Sorted so that consecutive points go round the centre in one direction.
    std::sort(angles.begin(), angles.end());
    QList<Point> points;
    for (double a : angles) {
        const double r = rMin + random.bounded(rMax - rMin);
        points.append({cx + r * std::cos(a), cy + r * std::sin(a), k});
    }
    return points;
}

// The even-odd test of one cell centre against one polygon, walking every edge.
bool insideByWalk(const QList<Point>& polygon, double uc, double vc)
{
    bool inside = false;
    // q trails p by one and starts at the last point, so the closing edge is walked too.
    for (qsizetype p = 0, q = polygon.size() - 1; p < polygon.size(); q = p++) {
        const Point& cur = polygon[p];
        const Point& prev = polygon[q];
        // An edge counts when its ends lie on different sides of vc and it crosses to the right of
        // uc. Level edges fail the first test and never reach the division. For the square from 2
        // to 5 and centre (2.5, 2.5), the edge at 5 flips the answer and the edge at 2 does not,
        // so the cell is inside.
        if ((cur[1] > vc) != (prev[1] > vc)
            && uc < (vc - cur[1]) * (prev[0] - cur[0]) / (prev[1] - cur[1] + 1e-6) + cur[0])
            inside = !inside;
    }
    return inside;
}

TEST(ContourToLabelmap, RandomPolygonsWithHolesMatchACellByCellWalk)
{
    // The fixed seed repeats the same polygons on each run, so a failing round number can be
    // reproduced.
    QRandomGenerator random(20261213);
    const Dims d{24, 20, 3};
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        QList<lm::ContourPolylineSnapshot> contours;
        const int count = 1 + int(random.bounded(3u));
        for (int c = 0; c < count; ++c) {
            const double k = double(random.bounded(3u));
            // Centres run from -4 to 28 over a grid 24 cells wide, so some polygons are cut by the
            // border or miss the volume.
            const double cx = (-4.0 + random.bounded(32.0));
            const double cy = (-4.0 + random.bounded(28.0));
            lm::ContourPolylineSnapshot contour;
            contour.segmentIndex = c + 1;
            contour.polyline = randomStar(random, cx, cy, 1.0, 11.0, k);
            // Up to two holes, placed near the contour's centre but not confined to it, so they
            // may overlap each other or stick out.
            const int holes = int(random.bounded(3u));
            for (int h = 0; h < holes; ++h)
                contour.holes.append(randomStar(random, cx + (-3.0 + random.bounded(6.0)), cy + (-3.0 + random.bounded(6.0)),
                                                0.5, 5.0, k));
            contours.append(contour);
        }
        QList<int> expected(qsizetype(d[0]) * d[1] * d[2], 0);
        // Goes in list order and overwrites, because a later contour wins where two share cells on
        // one slice.
        for (const lm::ContourPolylineSnapshot& contour : contours) {
            // All points of a generated polygon have the same whole k, so the first one gives the
            // slice.
            const int k = int(contour.polyline.first()[2]);
            for (int j = 0; j < d[1]; ++j) {
                for (int i = 0; i < d[0]; ++i) {
                    // Samples the cell centre. Each hole is then subtracted on its own, so a cell
                    // covered by two overlapping holes stays empty; one even-odd count over all
                    // the edges together would fill it again.
                    bool inside = insideByWalk(contour.polyline, i + 0.5, j + 0.5);
                    for (const QList<Point>& hole : contour.holes)
                        inside = inside && !insideByWalk(hole, i + 0.5, j + 0.5);
                    if (inside)
                        expected[at(d, i, j, k)] = contour.segmentIndex;
                }
            }
        }
        const lm::ConvertContourToLabelmapResult result = lm::convertContourToLabelmap(inputOf(d, contours));
        ASSERT_EQ(labelled(d, result.scalarData), labelled(d, expected));
    }
}

} // namespace
