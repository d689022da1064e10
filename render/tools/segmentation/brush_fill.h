#pragma once

#include "render/cache/iimage_volume.h"

#include <QList>

#include <array>
#include <optional>

// Pure voxel writers of the brush: a disc or a ball swept from the previous pointer position
// to the current one, written into a label buffer (x fastest, then y, then z). Each returns
// the slices (third index) in which a voxel changed, ascending. Bounds are worked out in
// doubles and clamped before any index is formed, so far-away or huge inputs cost nothing;
// a non-finite centre, previous point, radius or spacing writes nothing. They touch only the
// given buffer and take no locks.
namespace render::tools::segmentation::fill {

using Vec3 = std::array<double, 3>;

// Continuous (unrounded) voxel index of a world point in a cached volume's geometry.
std::optional<Vec3> worldToVolumeIndex(const render::cache::IImageVolume& volume, const Vec3& world);

double distanceToSegmentSquared(const Vec3& point, const Vec3& a, const Vec3& b);

// Disc in the index plane named by the orientation (Axial: k = c_k), centre and previous
// point rounded to voxels.
QList<int> fillVolumeCircle(QList<int>& voxels, const std::array<int, 3>& dimensions, const Vec3& spacing,
                            render::cache::VolumeOrientation orientation, const Vec3& centre,
                            const std::optional<Vec3>& previous, double radius, int value);

// Ball around the segment from the previous point to the centre, ends unrounded.
QList<int> fillVolumeSphere(QList<int>& voxels, const std::array<int, 3>& dimensions, const Vec3& spacing,
                            const Vec3& centre, const std::optional<Vec3>& previous, double radius, int value);

// Disc in a viewed plane of any orientation: the plane through the centre whose world normal
// is given. direction holds the world directions of the index axes i, j, k. When the normal
// lies along an index axis this is fillVolumeCircle in that axis's plane; otherwise it writes
// the voxels whose cell the plane cuts (centre within half the cell's extent along the
// normal) and whose centre, projected onto the plane, lies within the radius of the swept
// segment (both ends projected onto the plane, unrounded).
QList<int> fillVolumePlaneDisc(QList<int>& voxels, const std::array<int, 3>& dimensions, const Vec3& spacing,
                               const std::array<double, 9>& direction, const Vec3& viewPlaneNormal,
                               const Vec3& centre, const std::optional<Vec3>& previous, double radius, int value);

} // namespace render::tools::segmentation::fill
