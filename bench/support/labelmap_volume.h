#pragma once

// Label-map benchmarks: a series volume of the wanted size in the volume cache (one byte per
// voxel: only its size and image ids matter), and five ellipsoid organs in an empty body, as a
// real label map is mostly background.

#include "render/cache/iimage_volume_cache.h"

#include <QList>
#include <QString>

#include <vtkImageData.h>
#include <vtkNew.h>

#include <array>

namespace velmora::bench {

inline render::cache::IImageVolume putBlankVolume(const QString& volumeId, const std::array<int, 3>& dims,
                                                  const QString& imageIdPrefix)
{
    render::cache::IImageVolume volume;
    volume.volumeId = volumeId;
    vtkNew<vtkImageData> image;
    image->SetDimensions(dims[0], dims[1], dims[2]);
    image->AllocateScalars(VTK_UNSIGNED_CHAR, 1);
    volume.imageData = image.GetPointer();
    volume.dimensions = {dims[0], dims[1], dims[2]};
    volume.sizeInBytes = std::int64_t(dims[0]) * dims[1] * dims[2];
    for (int k = 0; k < dims[2]; ++k)
        volume.imageIds.append(QStringLiteral("%1:%2").arg(imageIdPrefix).arg(k));
    render::cache::IImageVolumeCache::instance().putVolume(volume);
    return volume;
}

// Organ s (1 to 5) labelled s, or every organ 1 when `oneLabel`; voxels in label-map order.
inline void fillOrgans(int* v, const std::array<int, 3>& dims, bool oneLabel = false)
{
    const double centres[5][3] = {{180, 200, 120}, {330, 210, 140}, {256, 320, 80}, {200, 330, 200}, {310, 300, 220}};
    const double radii[5][3] = {{70, 55, 60}, {45, 40, 50}, {30, 30, 40}, {25, 35, 30}, {28, 22, 35}};
    for (int z = 0; z < dims[2]; ++z)
        for (int y = 0; y < dims[1]; ++y)
            for (int x = 0; x < dims[0]; ++x, ++v)
                for (int s = 0; s < 5; ++s) {
                    const double dx = (x - centres[s][0]) / radii[s][0], dy = (y - centres[s][1]) / radii[s][1],
                                 dz = (z - centres[s][2]) / radii[s][2];
                    if (dx * dx + dy * dy + dz * dz <= 1.0) {
                        *v = oneLabel ? 1 : s + 1;
                        break;
                    }
                }
}

} // namespace velmora::bench
