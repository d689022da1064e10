#pragma once

// Where a generated DICOM file puts its pixels, and where a camera shows a world point: worked out
// from the file's own geometry and the camera alone, independent of the viewports' mapping code.

#include "render/core/camera.h"
#include "support/dicom_factory.h"

#include <QPointF>
#include <QSize>

#include <array>

namespace velmora::test::gl {

using Vec3 = std::array<double, 3>;

inline Vec3 add(const Vec3& a, const Vec3& b, double scale = 1.0)
{
    return {a[0] + scale * b[0], a[1] + scale * b[1], a[2] + scale * b[2]};
}

inline double dot(const Vec3& a, const Vec3& b)
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

inline Vec3 cross(const Vec3& a, const Vec3& b)
{
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// Where the file puts voxel (i, j): the first position plus i column spacings along the row
// direction and j row spacings along the column direction.
inline Vec3 voxelWorld(const DicomFile& file, double i, double j)
{
    const auto& iop = *file.imageOrientationPatient;
    const auto& spacing = *file.pixelSpacing; // row spacing, column spacing
    const Vec3 rowDirection{iop[0], iop[1], iop[2]};
    const Vec3 columnDirection{iop[3], iop[4], iop[5]};
    return add(add(file.framePositions[0], rowDirection, i * spacing[1]), columnDirection, j * spacing[0]);
}

// Parallel projection worked out from the viewport's camera alone: logical canvas point of a
// world point in a widget of the given size.
inline QPointF projectWithCamera(const ::render::core::Camera& camera, QSize widget, const Vec3& world)
{
    const Vec3& up = camera.viewUp;
    const Vec3 right = cross(up, camera.viewPlaneNormal);
    const Vec3 offset = add(world, camera.focalPoint, -1.0);
    const double pixelsPerMillimetre = widget.height() / (2.0 * camera.parallelScale);
    return {widget.width() / 2.0 + dot(offset, right) * pixelsPerMillimetre,
            widget.height() / 2.0 - dot(offset, up) * pixelsPerMillimetre};
}

} // namespace velmora::test::gl
