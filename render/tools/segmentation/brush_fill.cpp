/*
 * Paints a round brush into a flat list of voxel labels and reports which slices along the third
 * index axis changed. A stroke is the segment from the previous to the current centre, and a voxel
 * is painted when its distance to that segment is at most the radius, in millimetres. Each fill
 * validates its input, limits the scan to a box clamped to the volume, and tests every candidate
 * before writing. The circle stays in one index slice, the sphere covers three dimensions, and the
 * oblique disc works in its own plane but hands over to the circle when its normal follows an
 * index axis.
 */
#include "render/tools/segmentation/brush_fill.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace render::tools::segmentation::fill {

namespace {

// Spacing is used as a divisor, so zero is raised to this value.
constexpr double kMinimumSpacing = 1e-6;
// A normal within about 0.08 degrees of an index axis counts as that axis.
constexpr double kAlignedCosine = 1.0 - 1e-6;

// The sign is dropped too: spacing serves only as a step size here, and orientation comes from the
// direction vectors.
double effectiveSpacing(double spacing)
{
    return std::max(std::fabs(spacing), kMinimumSpacing);
}

bool isFinite(const Vec3& v)
{
    return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

double dot(const Vec3& a, const Vec3& b)
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// Common input checks; the effective spacing on success.
std::optional<Vec3> checkedSpacing(const QList<int>& voxels, const std::array<int, 3>& dimensions,
                                   const Vec3& spacing, const Vec3& centre, const std::optional<Vec3>& previous,
                                   double radius)
{
    if (dimensions[0] < 1 || dimensions[1] < 1 || dimensions[2] < 1)
        return std::nullopt;
    // The first factor is widened before multiplying, since a volume of 2048 x 2048 x 1024 has
    // 4294967296 voxels and would overflow an int.
    const std::int64_t count = std::int64_t(dimensions[0]) * dimensions[1] * dimensions[2];
    // A list longer than the volume is accepted; a shorter one is refused because VoxelWriter does
    // not check its index.
    if (std::int64_t(voxels.size()) < count)
        return std::nullopt;
    // A negative radius has to be refused here, as the fills compare squares and -3 would paint
    // like 3. Zero is valid and paints just the voxels lying on the segment.
    if (!std::isfinite(radius) || radius < 0.0 || !isFinite(spacing) || !isFinite(centre)
        || (previous && !isFinite(*previous)))
        return std::nullopt;
    return Vec3{effectiveSpacing(spacing[0]), effectiveSpacing(spacing[1]), effectiveSpacing(spacing[2])};
}

// Inclusive scan range [low, high] along one axis around the ends a and b grown by `grow`
// voxels, clamped to the volume; false when empty. Worked out in doubles before any cast.
bool scanRange(double a, double b, double grow, int dimension, int& low, int& high)
{
    // With ends 5 and 9, a growth of 2 and a dimension of 10, the range is 3 to 9: the upper end
    // 11 is clamped. A previous point may be far outside what an int holds, hence the clamping
    // before the casts.
    const double from = std::max(std::min(a, b) - grow, 0.0);
    const double to = std::min(std::max(a, b) + grow, double(dimension - 1));
    if (!(from <= to))
        return false;
    low = int(std::ceil(from));
    high = int(std::floor(to));
    // Rounding inwards can leave nothing: 3.2 to 3.8 becomes 4 to 3.
    return low <= high;
}

// Writes value at voxel index, marking its slice; reading stays on the shared data until the
// first change, which detaches the list (other holders keep the old voxels).
class VoxelWriter {
public:
    // Keeps a reference to the caller's list and raw pointers into it, so the list must outlive
    // the writer and must not be resized or otherwise detached while it is in use.
    VoxelWriter(QList<int>& voxels, const std::array<int, 3>& dimensions, int value)
        : voxels(voxels)
        , read(voxels.constData())
        , width(dimensions[0])
        , plane(std::int64_t(dimensions[0]) * dimensions[1])
        , marks(std::size_t(dimensions[2]), 0)
        , value(value)
    {
    }

    // Does no bounds check; the callers pass indices that were clamped to the volume.
    void set(int i, int j, int k)
    {
        // The i axis varies fastest, then j, then k. In a 10 x 20 x 5 volume voxel (3, 2, 1) is at
        // 3 + 10 * 2 + 200 = 223.
        const std::int64_t index = std::int64_t(i) + width * std::int64_t(j) + plane * std::int64_t(k);
        // A voxel that already holds the value leaves its slice unmarked, so repainting the same
        // spot reports no change and does not copy the list.
        if (read[index] == value)
            return;
        if (!write) {
            write = voxels.data();
            // Detaching can move the data, so reads must follow to the new buffer; otherwise later
            // comparisons would look at the old one.
            read = write;
        }
        write[index] = value;
        marks[std::size_t(k)] = 1;
    }

    // Slice numbers come out ascending and without duplicates, because there is one mark per
    // slice.
    QList<int> modifiedSlices() const
    {
        QList<int> slices;
        for (std::size_t k = 0; k < marks.size(); ++k) {
            if (marks[k])
                slices.append(int(k));
        }
        return slices;
    }

private:
    QList<int>& voxels;
    const int* read;
    int* write = nullptr;
    std::int64_t width;
    std::int64_t plane;
    std::vector<unsigned char> marks;
    int value;
};

// Declared ahead because the long-sweep test falls back on it, while its definition comes later in
// the file.
double plainDistanceSquared(const Vec3& point, const Vec3& a, const Vec3& b);

// The fills' inside test. A sweep longer than a metre (a previous point far off the image,
// or huge) is measured from each end along the unit direction, so the end inside the volume
// keeps its precision; shorter sweeps follow the plain rule.
double sweptDistanceSquared(const Vec3& point, const Vec3& a, const Vec3& b)
{
    const Vec3 d{a[0] - b[0], a[1] - b[1], a[2] - b[2]};
    // Nested hypot avoids the overflow that squaring very large differences would cause.
    const double length = std::hypot(std::hypot(d[0], d[1]), d[2]);
    if (!(length > 1000.0))
        return plainDistanceSquared(point, a, b);
    // The difference itself can overflow. Infinity exceeds any finite squared radius, so such a
    // sweep paints nothing.
    if (!std::isfinite(length))
        return std::numeric_limits<double>::infinity();
    const Vec3 u{d[0] / length, d[1] / length, d[2] / length};
    // Measured from the end nearer to the point's foot on the segment.
    const Vec3 fromB{point[0] - b[0], point[1] - b[1], point[2] - b[2]};
    const double alongB = dot(fromB, u);
    // Picks the end to measure from. With b at 0, a at (2000, 0, 0) and the point (1999, 3, 0),
    // the foot lies 1999 from b, beyond the middle at 1000, so a is used.
    const bool nearB = alongB <= 0.5 * length;
    const Vec3 rel = nearB ? fromB : Vec3{point[0] - a[0], point[1] - a[1], point[2] - a[2]};
    // The unit direction runs from b to a, so distances measured from a go against it. In the same
    // example the offset from a is (-1, 3, 0), t is 1, and the remainder (0, 3, 0) gives 9.
    const double sign = nearB ? 1.0 : -1.0;
    const double t = std::clamp(sign * dot(rel, u), 0.0, length);
    const Vec3 off{rel[0] - sign * t * u[0], rel[1] - sign * t * u[1], rel[2] - sign * t * u[2]};
    return dot(off, off);
}

// Writes every voxel of the inclusive box whose centre (in millimetres) lies within the radius
// of the segment a-b; k outer, then j, then i.
QList<int> fillBox(QList<int>& voxels, const std::array<int, 3>& dimensions, const Vec3& s,
                   const std::array<int, 3>& low, const std::array<int, 3>& high, const Vec3& a, const Vec3& b,
                   double radius, int value)
{
    const double radiusSquared = radius * radius;
    VoxelWriter writer(voxels, dimensions, value);
    for (int k = low[2]; k <= high[2]; ++k)
        for (int j = low[1]; j <= high[1]; ++j)
            for (int i = low[0]; i <= high[0]; ++i) {
                // Points here are index times spacing, without origin or direction, so a and b
                // must be given in the same frame.
                const Vec3 point{i * s[0], j * s[1], k * s[2]};
                // The comparison includes equality, so a voxel centre exactly on the rim is
                // painted.
                if (radiusSquared >= sweptDistanceSquared(point, a, b))
                    writer.set(i, j, k);
            }
    return writer.modifiedSlices();
}

} // namespace

// Returns a fractional index that may lie outside the volume; rounding and range checks are left
// to the caller.
std::optional<Vec3> worldToVolumeIndex(const render::cache::IImageVolume& volume, const Vec3& world)
{
    if (volume.dimensions[0] < 1 || volume.dimensions[1] < 1 || volume.dimensions[2] < 1)
        return std::nullopt;
    const Vec3 d{world[0] - volume.origin[0], world[1] - volume.origin[1], world[2] - volume.origin[2]};
    Vec3 index{};
    for (int axis = 0; axis < 3; ++axis) {
        const Vec3 u{volume.direction[3 * axis], volume.direction[3 * axis + 1], volume.direction[3 * axis + 2]};
        // Projects the offset from the origin onto each axis direction, which inverts the
        // index-to-world mapping when the directions are orthogonal unit vectors. An offset of 5
        // mm along an axis with spacing 2 gives index 2.5.
        index[axis] = dot(d, u) / effectiveSpacing(volume.spacing[axis]);
    }
    return index;
}

// Exposes the plain rule alone, without the separate treatment of sweeps over 1000 mm that the
// fills use.
double distanceToSegmentSquared(const Vec3& point, const Vec3& a, const Vec3& b)
{
    return plainDistanceSquared(point, a, b);
}

namespace {

double plainDistanceSquared(const Vec3& point, const Vec3& a, const Vec3& b)
{
    const Vec3 ab{b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    const Vec3 ap{point[0] - a[0], point[1] - a[1], point[2] - a[2]};
    const double length = dot(ab, ab);
    // Despite its name, length is the squared length. Equal ends, as in a click without a previous
    // point, would divide by zero below, so the segment is treated as a point.
    if (length <= 1e-12)
        return dot(ap, ap);
    // The clamp keeps the closest point between the ends and so rounds off the stroke. For a at
    // the origin, b = (4, 0, 0) and the point (6, 3, 0), 24 / 16 = 1.5 becomes 1, and the squared
    // distance is 4 + 9 = 13.
    const double t = std::clamp(dot(ap, ab) / length, 0.0, 1.0);
    const Vec3 closest{a[0] + t * ab[0] - point[0], a[1] + t * ab[1] - point[1], a[2] + t * ab[2] - point[2]};
    return dot(closest, closest);
}

} // namespace

// Works from voxel-centred ends: both are rounded to whole indices before use. An empty result
// means invalid input, an unsupported orientation, a stroke outside the volume, or no voxel that
// changed.
QList<int> fillVolumeCircle(QList<int>& voxels, const std::array<int, 3>& dimensions, const Vec3& spacing,
                            render::cache::VolumeOrientation orientation, const Vec3& centre,
                            const std::optional<Vec3>& previous, double radius, int value)
{
    const auto s = checkedSpacing(voxels, dimensions, spacing, centre, previous, radius);
    if (!s)
        return {};
    int planeAxis = 0;
    switch (orientation) {
    case render::cache::VolumeOrientation::Axial:
        planeAxis = 2;
        break;
    case render::cache::VolumeOrientation::Coronal:
        planeAxis = 1;
        break;
    case render::cache::VolumeOrientation::Sagittal:
        planeAxis = 0;
        break;
    default:
        return {};
    }
    // std::round takes halves away from zero.
    const Vec3 c{std::round(centre[0]), std::round(centre[1]), std::round(centre[2])};
    // Without a previous point both ends coincide and the sweep is a single disc.
    Vec3 p = c;
    if (previous)
        p = {std::round((*previous)[0]), std::round((*previous)[1]), std::round((*previous)[2])};
    // Only the slice has to be inside the volume. Within the slice the centre may lie beyond the
    // border, and the part of the disc that reaches in is still painted.
    if (!(c[planeAxis] >= 0.0 && c[planeAxis] < double(dimensions[planeAxis])))
        return {};
    // Moves the previous point into the current slice, so a stroke that changed slices in between
    // does not paint across them.
    p[planeAxis] = c[planeAxis];

    const Vec3 b{c[0] * (*s)[0], c[1] * (*s)[1], c[2] * (*s)[2]};
    const Vec3 a{p[0] * (*s)[0], p[1] * (*s)[1], p[2] * (*s)[2]};
    std::array<int, 3> low{};
    std::array<int, 3> high{};
    for (int axis = 0; axis < 3; ++axis) {
        // No growth along the plane axis keeps the scan to one slice. Elsewhere the radius is
        // converted to voxels and rounded up: 5 mm at a spacing of 2 gives 3.
        const double grow = axis == planeAxis ? 0.0 : std::ceil(radius / (*s)[axis]);
        if (!scanRange(c[axis], p[axis], grow, dimensions[axis], low[axis], high[axis]))
            return {};
    }
    return fillBox(voxels, dimensions, *s, low, high, a, b, radius, value);
}

// Distances use the exact ends, while the rounded ones only set up the scan box and the inside
// check.
QList<int> fillVolumeSphere(QList<int>& voxels, const std::array<int, 3>& dimensions, const Vec3& spacing,
                            const Vec3& centre, const std::optional<Vec3>& previous, double radius, int value)
{
    const auto s = checkedSpacing(voxels, dimensions, spacing, centre, previous, radius);
    if (!s)
        return {};
    const Vec3 c{std::round(centre[0]), std::round(centre[1]), std::round(centre[2])};
    // Unlike the circle, the sphere needs its centre inside the volume on all three axes; the
    // previous point may be outside.
    for (int axis = 0; axis < 3; ++axis) {
        if (!(c[axis] >= 0.0 && c[axis] < double(dimensions[axis])))
            return {};
    }
    Vec3 p = c;
    Vec3 a{centre[0] * (*s)[0], centre[1] * (*s)[1], centre[2] * (*s)[2]};
    if (previous) {
        p = {std::round((*previous)[0]), std::round((*previous)[1]), std::round((*previous)[2])};
        a = {(*previous)[0] * (*s)[0], (*previous)[1] * (*s)[1], (*previous)[2] * (*s)[2]};
    }
    const Vec3 b{centre[0] * (*s)[0], centre[1] * (*s)[1], centre[2] * (*s)[2]};
    std::array<int, 3> low{};
    std::array<int, 3> high{};
    for (int axis = 0; axis < 3; ++axis) {
        // Rounding the centre loses no voxel: centre 2.6 with a radius of 2 voxels reaches from
        // 0.6 to 4.6, and the box runs from 1 to 5.
        if (!scanRange(c[axis], p[axis], std::ceil(radius / (*s)[axis]), dimensions[axis], low[axis], high[axis]))
            return {};
    }
    return fillBox(voxels, dimensions, *s, low, high, a, b, radius, value);
}

QList<int> fillVolumePlaneDisc(QList<int>& voxels, const std::array<int, 3>& dimensions, const Vec3& spacing,
                               const std::array<double, 9>& direction, const Vec3& viewPlaneNormal,
                               const Vec3& centre, const std::optional<Vec3>& previous, double radius, int value)
{
    const auto s = checkedSpacing(voxels, dimensions, spacing, centre, previous, radius);
    if (!s || !isFinite(viewPlaneNormal))
        return {};
    const double normalLength = std::sqrt(dot(viewPlaneNormal, viewPlaneNormal));
    // A zero normal defines no plane and could not be normalised.
    if (!(normalLength > 1e-12))
        return {};
    const Vec3 n{viewPlaneNormal[0] / normalLength, viewPlaneNormal[1] / normalLength,
                 viewPlaneNormal[2] / normalLength};

    // Unit world direction of each index axis.
    std::array<Vec3, 3> u{};
    for (int axis = 0; axis < 3; ++axis) {
        const Vec3 d{direction[3 * axis], direction[3 * axis + 1], direction[3 * axis + 2]};
        const double length = std::sqrt(dot(d, d));
        if (!std::isfinite(length) || !(length > 1e-12))
            return {};
        u[axis] = {d[0] / length, d[1] / length, d[2] / length};
    }
    for (int axis = 0; axis < 3; ++axis) {
        // The absolute value accepts a normal pointing either way along the axis. The circle then
        // rounds the centre to a whole slice, whereas the oblique path below keeps it fractional.
        if (std::fabs(dot(u[axis], n)) >= kAlignedCosine) {
            const auto orientation = axis == 2   ? render::cache::VolumeOrientation::Axial
                                     : axis == 1 ? render::cache::VolumeOrientation::Coronal
                                                 : render::cache::VolumeOrientation::Sagittal;
            return fillVolumeCircle(voxels, dimensions, spacing, orientation, centre, previous, radius, value);
        }
    }

    // Millimetres along the normal per index step of each axis, and half the extent of one
    // voxel cell along the normal.
    Vec3 g{};
    double halfThickness = 0.0;
    for (int axis = 0; axis < 3; ++axis) {
        g[axis] = (*s)[axis] * dot(u[axis], n);
        // With unit spacing, axes along the world axes and the normal (0.6, 0.8, 0), the steps are
        // 0.6, 0.8 and 0, and the half thickness is 0.7.
        halfThickness += 0.5 * std::fabs(g[axis]);
    }
    // World offset (mm) of an index offset, and its part within the plane.
    auto worldOffset = [&](const Vec3& delta) {
        Vec3 w{0.0, 0.0, 0.0};
        for (int axis = 0; axis < 3; ++axis)
            for (int r = 0; r < 3; ++r)
                w[r] += delta[axis] * (*s)[axis] * u[axis][r];
        return w;
    };
    auto inPlane = [&](const Vec3& w) {
        const double along = dot(w, n);
        return Vec3{w[0] - along * n[0], w[1] - along * n[1], w[2] - along * n[2]};
    };
    // The plane test uses millimetre offsets from the centre, so the centre is the zero vector and
    // the plane passes through it.
    const Vec3 b{0.0, 0.0, 0.0}; // the centre itself
    Vec3 a = b;
    Vec3 p = centre;
    if (previous) {
        p = *previous;
        // The previous point is projected into the current plane, since voxels are compared by
        // their projections into that plane.
        a = inPlane(worldOffset({p[0] - centre[0], p[1] - centre[1], p[2] - centre[2]}));
    }

    // The axis most along the normal is solved per column; the other two are scanned.
    int m = 0;
    // The column solution divides by this step, so the largest one in magnitude is chosen.
    for (int axis = 1; axis < 3; ++axis) {
        if (std::fabs(g[axis]) > std::fabs(g[m]))
            m = axis;
    }
    const int q = (m + 1) % 3;
    const int r = (m + 2) % 3;
    // Any written voxel lies within radius + halfThickness (mm) of the segment.
    const double reach = radius + halfThickness;
    int lowQ = 0, highQ = 0, lowR = 0, highR = 0;
    // The extra voxel on each side leaves a margin; the exact tests in the loop decide what is
    // painted.
    if (!scanRange(centre[q], p[q], std::ceil(reach / (*s)[q]) + 1.0, dimensions[q], lowQ, highQ)
        || !scanRange(centre[r], p[r], std::ceil(reach / (*s)[r]) + 1.0, dimensions[r], lowR, highR))
        return {};

    const double radiusSquared = radius * radius;
    VoxelWriter writer(voxels, dimensions, value);
    std::array<int, 3> voxel{};
    for (int vr = lowR; vr <= highR; ++vr) {
        for (int vq = lowQ; vq <= highQ; ++vq) {
            // Offset along the normal is base + (v_m - c_m) * g_m; keep -h < offset <= h.
            const double base = (vq - centre[q]) * g[q] + (vr - centre[r]) * g[r];
            // Solves the slab condition for v_m. Continuing the numbers above with centre (10, 10,
            // 5) and i = 12, base is 1.2 and the bounds are 7.625 and 9.375, so j = 8 and 9 lie in
            // the slab.
            const double t1 = (-halfThickness - base) / g[m] + centre[m];
            const double t2 = (halfThickness - base) / g[m] + centre[m];
            // The bounds swap when g[m] is negative, hence min and max. One voxel of slack absorbs
            // rounding, as the exact check follows.
            const double from = std::max(std::min(t1, t2) - 1.0, 0.0);
            const double to = std::min(std::max(t1, t2) + 1.0, double(dimensions[m] - 1));
            // Only this column misses the volume; its neighbours can still cross it.
            if (!(from <= to))
                continue;
            for (int vm = int(std::ceil(from)); vm <= int(std::floor(to)); ++vm) {
                voxel[m] = vm;
                voxel[q] = vq;
                voxel[r] = vr;
                const Vec3 delta{voxel[0] - centre[0], voxel[1] - centre[1], voxel[2] - centre[2]};
                const Vec3 w = worldOffset(delta);
                const double along = dot(w, n);
                // One side is open and the other closed, so a voxel centre exactly on the border
                // between two adjoining slabs belongs to just one of them.
                if (!(along > -halfThickness && along <= halfThickness))
                    continue;
                const Vec3 projected{w[0] - along * n[0], w[1] - along * n[1], w[2] - along * n[2]};
                // Comparing the projection makes the brush a disc of constant radius through the
                // slab's thickness, not a ball.
                if (radiusSquared >= sweptDistanceSquared(projected, a, b))
                    writer.set(voxel[0], voxel[1], voxel[2]);
            }
        }
    }
    return writer.modifiedSlices();
}

} // namespace render::tools::segmentation::fill
