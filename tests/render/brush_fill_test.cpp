// The brush's voxel fills against brute-force references of their rule, written here: every
// voxel of the plane (disc) or of the volume (ball) whose centre lies within r mm of the swept
// segment. Runs under AddressSanitizer, so a write outside the buffer fails the test.
#include "render/tools/segmentation/brush_fill.h"
#include "render/tools/segmentation/strategies/circle_brush_strategy.h"

#include <gtest/gtest.h>

#include <QStringList>

#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <tuple>

namespace {

namespace fill = render::tools::segmentation::fill;
using render::cache::VolumeOrientation;
using Vec3 = std::array<double, 3>;
using Voxel = std::tuple<int, int, int>;

// Three different extents, so a mix-up of axes changes the result. The buffer holds 14 * 11 * 9 =
// 1386 voxels, and the valid indices end at 13, 10 and 8.
constexpr std::array<int, 3> kDims{14, 11, 9};

double sq(double v)
{
    return v * v;
}

// Squared distance from p to the segment ab. A segment longer than a metre (an end far off the
// volume) is measured from each end in long double, so the end near p keeps its precision.
double segmentDistanceSquared(const Vec3& p, const Vec3& a, const Vec3& b)
{
    // t first gathers the dot product of ap and ab; it becomes a fraction of the segment only once
    // divided by ab2 below. In the long branch it goes unused.
    double ab2 = 0.0, t = 0.0;
    for (int i = 0; i < 3; ++i) {
        ab2 += sq(b[i] - a[i]);
        t += (p[i] - a[i]) * (b[i] - a[i]);
    }
    // 1.0e6 mm² is a length of 1000 mm. With an end at 1.0e300 the square overflows double to
    // infinity, which fails this test too and so reaches the long double branch.
    if (ab2 <= 1.0e6) {
        // Clamping t to 0..1 makes the ends round caps. A segment of almost no length takes t = 0,
        // which avoids dividing by zero and gives the distance to a, as needed for a dab without a
        // previous point.
        t = ab2 > 1e-12 ? std::min(1.0, std::max(0.0, t / ab2)) : 0.0;
        double d = 0.0;
        for (int i = 0; i < 3; ++i)
            d += sq(p[i] - (a[i] + t * (b[i] - a[i])));
        return d;
    }
    long double length = 0.0L;
    for (int i = 0; i < 3; ++i)
        length += (long double)(b[i] - a[i]) * (long double)(b[i] - a[i]);
    length = std::sqrt(length);
    // From the end nearer to the foot of p on the segment.
    long double alongB = 0.0L;
    // Distance from b, towards a, of the foot of p. Dividing each term by length rather than the
    // sum by its square keeps the numbers at the scale of millimetres.
    for (int i = 0; i < 3; ++i)
        alongB += ((long double)p[i] - b[i]) * ((long double)a[i] - b[i]) / length;
    // Subtracting an end at 1.0e300 from p would lose p altogether, so the offset is taken from
    // the end nearer the foot. A foot past b gives a negative alongB and picks b as well; the
    // midpoint also goes to b.
    const Vec3& from = alongB <= length / 2 ? b : a;
    const Vec3& to = alongB <= length / 2 ? a : b;
    long double along = 0.0L;
    for (int i = 0; i < 3; ++i)
        along += ((long double)p[i] - from[i]) * ((long double)to[i] - from[i]) / length;
    // The same clamp as t in the short branch, in millimetres: a foot before the chosen end or
    // past the other one is moved to that end.
    along = std::min(std::max(along, 0.0L), length);
    long double best = 0.0L;
    for (int i = 0; i < 3; ++i) {
        const long double off = (long double)p[i] - from[i] - along * ((long double)to[i] - from[i]) / length;
        best += off * off;
    }
    return double(best);
}

// Collects the voxels that hold value. The index runs fastest along i, then j, then k: with kDims,
// voxel (1, 2, 3) is at 1 + 14 * (2 + 11 * 3) = 491. The list must hold at least the product of
// dims.
std::set<Voxel> labelled(const QList<int>& voxels, const std::array<int, 3>& dims, int value)
{
    std::set<Voxel> out;
    for (int k = 0; k < dims[2]; ++k)
        for (int j = 0; j < dims[1]; ++j)
            for (int i = 0; i < dims[0]; ++i)
                if (voxels[i + dims[0] * (j + dims[1] * k)] == value)
                    out.insert({i, j, k});
    return out;
}

// The set drops repeats and sorts, so comparing a fill's return value with this list also demands
// ascending k without duplicates.
QList<int> slicesOf(const std::set<Voxel>& voxels)
{
    std::set<int> ks;
    for (const auto& v : voxels)
        ks.insert(std::get<2>(v));
    return QList<int>(ks.begin(), ks.end());
}

bool finite(const Vec3& v)
{
    return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

// The disc rule: the plane through the rounded centre, both ends rounded, the previous point
// moved into the plane, positions in millimetres.
std::set<Voxel> referenceDisc(const std::array<int, 3>& dims, const Vec3& spacing, VolumeOrientation orientation,
                              const Vec3& centre, const std::optional<Vec3>& previous, double radius)
{
    std::set<Voxel> out;
    // A negative radius has to be turned away here, since radius * radius below would make it
    // positive. NaN and infinite values stop here as well, before any rounding or comparison.
    if (!finite(centre) || (previous && !finite(*previous)) || !std::isfinite(radius) || radius < 0)
        return out;
    // The index axis the plane is perpendicular to: k for Axial, j for Coronal, i for what
    // remains, Sagittal.
    const int axis = orientation == VolumeOrientation::Axial ? 2 : orientation == VolumeOrientation::Coronal ? 1 : 0;
    Vec3 c, p;
    for (int a = 0; a < 3; ++a) {
        // std::round takes halves away from zero, so the centre (6.5, 4.5, 3.5) becomes (7, 5, 4).
        // Without a previous point both ends coincide and the stroke is a single disc.
        c[a] = std::round(centre[a]);
        p[a] = previous ? std::round((*previous)[a]) : c[a];
    }
    p[axis] = c[axis];
    // The centre is tested along the plane's axis alone; within the plane it may lie outside. At
    // spacing 1 and radius 1, the centre (-1, 5, 4) still paints (0, 5, 4) on the axial plane. The
    // test is done in double, so the cast to int further down sees a value that fits.
    if (c[axis] < 0 || c[axis] >= dims[axis])
        return out;
    Vec3 a, b;
    for (int i = 0; i < 3; ++i) {
        a[i] = p[i] * spacing[i];
        b[i] = c[i] * spacing[i];
    }
    for (int k = 0; k < dims[2]; ++k)
        for (int j = 0; j < dims[1]; ++j)
            for (int i = 0; i < dims[0]; ++i) {
                const int v[3] = {i, j, k};
                if (v[axis] != int(c[axis]))
                    continue;
                if (segmentDistanceSquared({i * spacing[0], j * spacing[1], k * spacing[2]}, a, b) <= radius * radius)
                    out.insert({i, j, k});
            }
    return out;
}

// Unlike the disc, the ball keeps both ends unrounded and lets the stroke run across slices.
// Radius 0 at a centre of halves therefore paints nothing, where the disc paints the rounded
// voxel.
std::set<Voxel> referenceBall(const std::array<int, 3>& dims, const Vec3& spacing, const Vec3& centre,
                              const std::optional<Vec3>& previous, double radius)
{
    std::set<Voxel> out;
    if (!finite(centre) || (previous && !finite(*previous)) || !std::isfinite(radius) || radius < 0)
        return out;
    for (int a = 0; a < 3; ++a) {
        // Rounding serves just to decide whether the centre is in the volume, here on all three
        // axes: k = 8.4 rounds to 8 and is accepted, j = 10.6 rounds to 11 and refuses the whole
        // stroke. The previous point may lie outside.
        const double c = std::round(centre[a]);
        if (c < 0 || c >= dims[a])
            return out;
    }
    Vec3 a, b;
    for (int i = 0; i < 3; ++i) {
        b[i] = centre[i] * spacing[i];
        a[i] = (previous ? (*previous)[i] : centre[i]) * spacing[i];
    }
    for (int k = 0; k < dims[2]; ++k)
        for (int j = 0; j < dims[1]; ++j)
            for (int i = 0; i < dims[0]; ++i)
                if (segmentDistanceSquared({i * spacing[0], j * spacing[1], k * spacing[2]}, a, b) <= radius * radius)
                    out.insert({i, j, k});
    return out;
}

QString describe(const Vec3& v)
{
    return QStringLiteral("(%1, %2, %3)").arg(v[0]).arg(v[1]).arg(v[2]);
}

struct Centre {
    const char* name;
    Vec3 point;
};

const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Points in voxel indices for kDims. They cover faces, halves and both sides of the rounding
// limit, then values whose conversion to int would be undefined, such as 4.0e12, and values that
// are not finite.
const Centre kCentres[] = {
    {"corner", {0.0, 0.0, 0.0}},
    {"far corner", {13.0, 10.0, 8.0}},
    {"inside, halves", {6.5, 4.5, 3.5}},
    {"on i face", {0.0, 5.2, 4.0}},
    {"on k face", {7.0, 5.0, 8.4}},
    {"one voxel outside i", {-1.0, 5.0, 4.0}},
    {"one voxel outside k", {7.0, 5.0, 9.0}},
    {"just outside by rounding", {6.0, 10.6, 4.0}},
    {"far outside", {1.0e6, -3.0e7, 2.0e9}},
    {"beyond int range", {4.0e12, 5.0, 4.0}},
    {"huge", {1.0e300, -1.0e300, 1.0e300}},
    {"nan", {kNan, 3.0, 3.0}},
    {"infinite", {2.0, kInf, 3.0}},
};

// No stroke, a short stroke inside the volume, one entering from outside on all three axes, and
// one whose squared length overflows double.
const std::optional<Vec3> kPrevious[] = {
    std::nullopt,
    Vec3{2.0, 2.0, 1.0},
    Vec3{-40.0, 30.0, -20.0},
    Vec3{1.0e300, 2.0, 3.0},
};

// With the second spacing a radius of 1 mm reaches two voxels along i and j from a voxel centre,
// but no neighbour along k, so a fill that measured in voxels would fail.
const Vec3 kSpacings[] = {{1.0, 1.0, 1.0}, {0.5, 0.5, 2.0}};
// Radius 0 keeps just voxel centres on the segment itself. 25 mm exceeds the volume's diagonal,
// about 18.2 mm at spacing 1 and 18.0 mm at the other, so a centre inside fills the whole plane or
// volume.
const double kRadii[] = {0.0, 1.0, 25.0};

} // namespace

TEST(BrushFill, DiscMatchesTheRuleOnEveryPlaneSpacingAndCentre)
{
    int compared = 0;
    for (const Vec3& spacing : kSpacings)
        for (double radius : kRadii)
            for (VolumeOrientation orientation :
                 {VolumeOrientation::Axial, VolumeOrientation::Coronal, VolumeOrientation::Sagittal})
                for (const Centre& centre : kCentres)
                    for (const auto& previous : kPrevious) {
                        SCOPED_TRACE(QStringLiteral("%1 r=%2 plane=%3 spacing=%4 previous=%5")
                                         .arg(QString::fromLatin1(centre.name))
                                         .arg(radius)
                                         .arg(int(orientation))
                                         .arg(describe(spacing), previous ? describe(*previous) : QStringLiteral("none"))
                                         .toStdString());
                        // A fresh zeroed buffer for each combination: every voxel the fill labels
                        // is then a change, so the returned slices must equal those of the whole
                        // reference set.
                        QList<int> voxels(kDims[0] * kDims[1] * kDims[2], 0);
                        const QList<int> slices = fill::fillVolumeCircle(voxels, kDims, spacing, orientation,
                                                                         centre.point, previous, radius, 3);
                        const auto want = referenceDisc(kDims, spacing, orientation, centre.point, previous, radius);
                        EXPECT_EQ(labelled(voxels, kDims, 3), want);
                        EXPECT_EQ(slices, slicesOf(want));
                        ++compared;
                    }
    // Guards against tables that shrink unnoticed: 2 spacings * 3 radii * 3 planes * 13 centres *
    // 4 previous points make 936 comparisons.
    EXPECT_GT(compared, 900);
}

TEST(BrushFill, BallMatchesTheRuleForEverySpacingAndCentre)
{
    for (const Vec3& spacing : kSpacings)
        for (double radius : kRadii)
            for (const Centre& centre : kCentres)
                for (const auto& previous : kPrevious) {
                    SCOPED_TRACE(QStringLiteral("%1 r=%2 spacing=%3 previous=%4")
                                     .arg(QString::fromLatin1(centre.name))
                                     .arg(radius)
                                     .arg(describe(spacing), previous ? describe(*previous) : QStringLiteral("none"))
                                     .toStdString());
                    QList<int> voxels(kDims[0] * kDims[1] * kDims[2], 0);
                    const QList<int> slices =
                        fill::fillVolumeSphere(voxels, kDims, spacing, centre.point, previous, radius, 5);
                    const auto want = referenceBall(kDims, spacing, centre.point, previous, radius);
                    EXPECT_EQ(labelled(voxels, kDims, 5), want);
                    EXPECT_EQ(slices, slicesOf(want));
                }
}

// Each case breaks one condition and leaves the others valid, so an accepted case points at the
// missing check. The three fills must return an empty list and leave the buffer without the label.
TEST(BrushFill, RefusedInputWritesNothing)
{
    const Vec3 spacing{1.0, 1.0, 1.0};
    const Vec3 centre{5.0, 5.0, 4.0};
    struct Case {
        const char* name;
        std::array<int, 3> dims;
        qsizetype size;
        double radius;
        Vec3 spacing;
    };
    // The short buffer lacks a single element, 1385 instead of 1386. In the last case 70000 *
    // 70000 is 4.9e9, above the int limit of 2147483647, so the size check has to multiply in a
    // wider type.
    const Case cases[] = {
        {"zero dimension", {14, 0, 9}, 14 * 11 * 9, 2.0, spacing},
        {"negative dimension", {14, 11, -9}, 14 * 11 * 9, 2.0, spacing},
        {"short buffer", kDims, 14 * 11 * 9 - 1, 2.0, spacing},
        {"negative radius", kDims, 14 * 11 * 9, -1.0, spacing},
        {"nan radius", kDims, 14 * 11 * 9, kNan, spacing},
        {"infinite radius", kDims, 14 * 11 * 9, kInf, spacing},
        {"nan spacing", kDims, 14 * 11 * 9, 2.0, {1.0, kNan, 1.0}},
        {"dimensions whose product overflows int", {70000, 70000, 9}, 14 * 11 * 9, 2.0, spacing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QList<int> voxels(c.size, 0);
        EXPECT_TRUE(fill::fillVolumeCircle(voxels, c.dims, c.spacing, VolumeOrientation::Axial, centre, std::nullopt,
                                           c.radius, 1)
                        .isEmpty());
        EXPECT_TRUE(fill::fillVolumeSphere(voxels, c.dims, c.spacing, centre, std::nullopt, c.radius, 1).isEmpty());
        // With identity directions this normal is parallel to no index axis, so the call asks for
        // a tilted plane rather than one of the index planes.
        EXPECT_TRUE(fill::fillVolumePlaneDisc(voxels, c.dims, c.spacing, {1, 0, 0, 0, 1, 0, 0, 0, 1},
                                              {0.3, 0.2, 0.9}, centre, std::nullopt, c.radius, 1)
                        .isEmpty());
        EXPECT_EQ(voxels.count(1), 0);
    }
    // An orientation value outside the three planes writes nothing.
    QList<int> voxels(14 * 11 * 9, 0);
    EXPECT_TRUE(fill::fillVolumeCircle(voxels, kDims, spacing, VolumeOrientation(7), centre, std::nullopt, 3.0, 1)
                    .isEmpty());
    EXPECT_EQ(voxels.count(1), 0);
}

TEST(BrushFill, UnchangedVoxelsAreNotReportedAndSharedCopiesKeepTheirVoxels)
{
    QList<int> voxels(14 * 11 * 9, 0);
    const QList<int> snapshot = voxels; // another holder of the same storage
    const Vec3 spacing{1.0, 1.0, 1.0};
    // Radius 1 around (6, 5, 5) on the plane j = 5 gives a cross of five voxels, on slices 4 to 6.
    // The write has to detach voxels from snapshot first, or the label would show up there too.
    EXPECT_EQ(fill::fillVolumeCircle(voxels, kDims, spacing, VolumeOrientation::Coronal, {6.0, 5.0, 5.0},
                                     std::nullopt, 1.0, 2),
              (QList<int>{4, 5, 6}));
    EXPECT_EQ(snapshot.count(2), 0);
    // The same fill again finds its value already in place, and a slice is reported only when one
    // of its voxels changes.
    EXPECT_TRUE(fill::fillVolumeCircle(voxels, kDims, spacing, VolumeOrientation::Coronal, {6.0, 5.0, 5.0},
                                       std::nullopt, 1.0, 2)
                    .isEmpty());
    // Erasing background changes nothing; erasing the disc clears it.
    EXPECT_TRUE(fill::fillVolumeSphere(voxels, kDims, spacing, {2.0, 2.0, 1.0}, std::nullopt, 1.0, 0).isEmpty());
    // The ball of radius 3 reaches slices 2 to 8, yet just 4, 5 and 6 held a label to clear.
    EXPECT_EQ(fill::fillVolumeSphere(voxels, kDims, spacing, {6.0, 5.0, 5.0}, std::nullopt, 3.0, 0),
              (QList<int>{4, 5, 6}));
    EXPECT_EQ(voxels.count(2), 0);

    // A read-only pass over a shared list does not copy it.
    QList<int> shared = voxels;
    // constData() does not detach, so equal pointers before and after show that the fill left the
    // storage shared. Taking data() here would make the copy itself and spoil the check.
    const int* storage = shared.constData();
    EXPECT_TRUE(fill::fillVolumeSphere(shared, kDims, spacing, {6.0, 5.0, 5.0}, std::nullopt, 3.0, 0).isEmpty());
    EXPECT_EQ(shared.constData(), storage);
}

TEST(BrushFill, WorldToVolumeIndexUsesDirectionsAndSpacing)
{
    render::cache::IImageVolume volume;
    volume.dimensions = {10, 10, 10};
    volume.spacing = {0.5, 2.0, 0.0}; // a zero spacing counts as 1e-6
    volume.origin = {10.0, 20.0, 30.0};
    // Three numbers per index axis: i runs along world y, j along -z, k along x. The point below
    // is offset (1, 1, -4) from the origin, giving i = 1 / 0.5 = 2, j = 4 / 2 = 2 and k = 1 / 1e-6
    // = 1e6. Read transposed, i would come out as -8.
    volume.direction = {0, 1, 0, 0, 0, -1, 1, 0, 0};
    const auto index = fill::worldToVolumeIndex(volume, {11.0, 21.0, 26.0});
    // ASSERT rather than EXPECT, because the lines below dereference the optional.
    ASSERT_TRUE(index);
    EXPECT_DOUBLE_EQ((*index)[0], 2.0);
    EXPECT_DOUBLE_EQ((*index)[1], 2.0);
    EXPECT_NEAR((*index)[2], 1.0e6, 1e-3);
    volume.dimensions = {10, 0, 10};
    EXPECT_FALSE(fill::worldToVolumeIndex(volume, {0, 0, 0}));
    // A segment of no length counts as a point: 1 + 1 = 2. In the next check the foot is clamped
    // to the end (4, 0, 0), giving 1 + 9 = 10; the endless line would give 9.
    EXPECT_DOUBLE_EQ(fill::distanceToSegmentSquared({1, 1, 0}, {0, 0, 0}, {0, 0, 0}), 2.0);
    EXPECT_DOUBLE_EQ(fill::distanceToSegmentSquared({5, 3, 0}, {0, 0, 0}, {4, 0, 0}), 10.0);
}

// An MPR plane along an index axis paints exactly the disc of that axis's plane, whichever
// world axis the volume's axes follow.
TEST(BrushFill, PlaneDiscAlongAnIndexAxisIsTheIndexPlaneDisc)
{
    const Vec3 spacing{0.5, 0.5, 2.0};
    // A sagittally acquired volume: i along world y, j along world -z, k along world x.
    const std::array<double, 9> sagittal{0, 1, 0, 0, 0, -1, 1, 0, 0};
    struct Case {
        Vec3 normal;
        VolumeOrientation indexPlane;
    };
    // Each normal matches one column of sagittal: world x is k, hence Axial; -z is j, hence
    // Coronal; y is i, hence Sagittal. The reversed x normal must give the same disc.
    const Case cases[] = {{{1, 0, 0}, VolumeOrientation::Axial},
                          {{-1, 0, 0}, VolumeOrientation::Axial},
                          {{0, 0, -1}, VolumeOrientation::Coronal},
                          {{0, 1, 0}, VolumeOrientation::Sagittal}};
    for (const Case& c : cases) {
        for (const auto& previous : kPrevious) {
            QList<int> plane(14 * 11 * 9, 0);
            QList<int> indexPlane(14 * 11 * 9, 0);
            const Vec3 centre{6.4, 4.6, 3.5};
            // Each call writes to its own buffer, so the order in which the two arguments are
            // evaluated does not matter. The slices alone could agree for different discs, so the
            // buffers are compared as well.
            EXPECT_EQ(fill::fillVolumePlaneDisc(plane, kDims, spacing, sagittal, c.normal, centre, previous, 2.0, 1),
                      fill::fillVolumeCircle(indexPlane, kDims, spacing, c.indexPlane, centre, previous, 2.0, 1));
            EXPECT_EQ(plane, indexPlane);
        }
    }
}

// A tilted plane paints the voxels whose cell it cuts within the radius: no voxel farther from
// the plane than half its cell's extent along the normal, and no hole where the display's
// nearest-voxel sampling of the plane looks inside the disc.
TEST(BrushFill, TiltedPlaneDiscCoversThePlaneWithoutHoles)
{
    const std::array<int, 3> dims{40, 36, 30};
    const Vec3 spacing{0.7, 0.7, 1.5};
    const double ca = std::cos(0.5), sa = std::sin(0.5), cb = std::cos(0.35), sb = std::sin(0.35);
    // Rotated about z, then about x: orthonormal columns.
    const std::array<double, 9> direction{ca, sa * cb, sa * sb, -sa, ca * cb, ca * sb, 0, -sb, cb};
    const Vec3 normal{0.0, 0.0, -1.0};
    const Vec3 centre{20.3, 17.6, 14.2};
    const Vec3 previous{14.0, 20.0, 15.1};
    const double radius = 4.0;
    QList<int> voxels(qsizetype(dims[0]) * dims[1] * dims[2], 0);
    const QList<int> slices =
        fill::fillVolumePlaneDisc(voxels, dims, spacing, direction, normal, centre, previous, radius, 1);
    ASSERT_FALSE(slices.isEmpty());

    // Index to world without an origin. The fill is given none either, and only differences
    // between points matter here.
    auto world = [&](const Vec3& index) {
        Vec3 w{0, 0, 0};
        for (int a = 0; a < 3; ++a)
            for (int r = 0; r < 3; ++r)
                w[r] += index[a] * spacing[a] * direction[3 * a + r];
        return w;
    };
    // Half the extent of a voxel's cell along the normal: its three edges projected onto world z,
    // halved and summed, about 0.87 mm with these numbers.
    double half = 0.0;
    for (int a = 0; a < 3; ++a)
        half += 0.5 * spacing[a] * std::fabs(direction[3 * a + 2]);
    const Vec3 c = world(centre);
    Vec3 p = world(previous);
    p[2] = c[2]; // the previous end projected onto the plane

    // Every painted voxel is within the slab and the radius; every voxel so placed is painted.
    std::set<int> expectedSlices;
    int painted = 0;
    for (int k = 0; k < dims[2]; ++k)
        for (int j = 0; j < dims[1]; ++j)
            for (int i = 0; i < dims[0]; ++i) {
                const Vec3 w = world({double(i), double(j), double(k)});
                const double along = -(w[2] - c[2]); // along the normal (0, 0, -1)
                // The slab is open on one side and closed on the other, so of two cells that meet
                // exactly at the plane just one counts. The radius is measured after moving the
                // voxel centre onto the plane, by giving it c's z.
                const bool inside = along > -half && along <= half
                                    && segmentDistanceSquared({w[0], w[1], c[2]}, p, c) <= radius * radius;
                const bool got = voxels[i + dims[0] * (j + dims[1] * k)] == 1;
                ASSERT_EQ(got, inside) << i << ' ' << j << ' ' << k;
                if (got) {
                    ++painted;
                    expectedSlices.insert(k);
                }
            }
    EXPECT_EQ(slices, QList<int>(expectedSlices.begin(), expectedSlices.end()));

    // Points of the plane within the radius: their nearest voxel is painted.
    int probes = 0;
    for (double x = -radius; x <= radius; x += 0.13)
        for (double y = -radius; y <= radius; y += 0.13) {
            // The nearest voxel's centre can lie up to about 0.72 mm from the probe when measured
            // within the plane. The margin of 0.8 mm keeps that centre inside the 4 mm radius, so
            // an unpainted voxel is a real hole.
            if (x * x + y * y > sq(radius - 0.8))
                continue;
            const Vec3 point{c[0] + x, c[1] + y, c[2]};
            Vec3 index{};
            for (int a = 0; a < 3; ++a) {
                double along = 0.0;
                // The directions are orthonormal, so a dot product with each axis inverts world().
                // Probes stay within 3.2 mm of a centre deep inside the volume, which is why the
                // lookup below needs no bounds check.
                for (int r = 0; r < 3; ++r)
                    along += point[r] * direction[3 * a + r];
                index[a] = std::round(along / spacing[a]);
            }
            ++probes;
            ASSERT_EQ(voxels[int(index[0]) + dims[0] * (int(index[1]) + dims[1] * int(index[2]))], 1)
                << "hole at " << x << ", " << y;
        }
    // Both counts keep the loops from passing while empty; a step of 0.13 mm over a disc of 3.2 mm
    // radius yields roughly 1900 probes.
    EXPECT_GT(probes, 1000);
    EXPECT_GT(painted, 50);
}

TEST(BrushFill, IntegerCircleWriters)
{
    using render::tools::segmentation::strategies::CircleBrushOperation;
    QList<int> image(9, 0);
    // Centre (0, 0) with radius 1 on a 3 by 3 image: the part of the disc off the image is
    // clipped, leaving indices 0, 1 and 3. The result tells whether a pixel changed, so the repeat
    // below returns false.
    EXPECT_TRUE(render::tools::segmentation::strategies::fillCircle(image, CircleBrushOperation{0, 0, 1, 3, 3, 4}));
    EXPECT_EQ(image, (QList<int>{4, 4, 0, 4, 0, 0, 0, 0, 0}));
    EXPECT_FALSE(render::tools::segmentation::strategies::fillCircle(image, CircleBrushOperation{0, 0, 1, 3, 3, 4}));
    // Radius 0 clears the single pixel at (1, 0), index 1.
    EXPECT_TRUE(render::tools::segmentation::strategies::eraseCircle(image, CircleBrushOperation{1, 0, 0, 3, 3, 4}));
    EXPECT_EQ(image, (QList<int>{4, 0, 0, 4, 0, 0, 0, 0, 0}));
    // Centres near the int limits neither wrap nor write.
    EXPECT_FALSE(render::tools::segmentation::strategies::fillCircle(
        image, CircleBrushOperation{2147483647, -2147483647 - 1, 5, 3, 3, 4}));
    // A 4 by 3 image needs 12 elements and the list has 9, so the operation is refused.
    EXPECT_FALSE(render::tools::segmentation::strategies::fillCircle(image, CircleBrushOperation{1, 1, 1, 4, 3, 4}));
}
