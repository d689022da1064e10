#pragma once

#include "render/cache/iimage_volume_cache.h"

#include <QString>

#include <vtkImageData.h>
#include <vtkSmartPointer.h>

#include <array>
#include <cmath>
#include <cstdint>

namespace velmora::bench {

// A columns x rows x slices CT-like volume with structure in every direction (concentric shells
// and a slow ramp), spacing 0.8 x 0.8 x 1 mm, put in the volume cache under the id.
inline void cacheShellVolume(const QString& volumeId, int columns, int rows, int slices,
                             const std::array<double, 3>& origin)
{
    auto image = vtkSmartPointer<vtkImageData>::New();
    image->SetDimensions(columns, rows, slices);
    image->SetSpacing(0.8, 0.8, 1.0);
    image->SetOrigin(origin[0], origin[1], origin[2]);
    image->AllocateScalars(VTK_SHORT, 1);
    auto* voxels = static_cast<std::int16_t*>(image->GetScalarPointer());
    const double ci = columns / 2.0, cj = rows / 2.0, ck = slices / 2.0;
    for (int k = 0; k < slices; ++k)
        for (int j = 0; j < rows; ++j)
            for (int i = 0; i < columns; ++i) {
                const double r = std::sqrt((i - ci) * (i - ci) + (j - cj) * (j - cj) + (k - ck) * (k - ck));
                const double shells = 400.0 * std::sin(r / 6.0);
                voxels[(std::int64_t(k) * rows + j) * columns + i] = std::int16_t(shells + 2.0 * k - 200.0);
            }
    render::cache::IImageVolume volume;
    volume.volumeId = volumeId;
    volume.imageData = image;
    volume.dimensions = {columns, rows, slices};
    volume.spacing = {0.8, 0.8, 1.0};
    volume.origin = origin;
    volume.modality = QStringLiteral("CT");
    volume.sizeInBytes = std::int64_t(columns) * rows * slices * 2;
    render::cache::IImageVolumeCache::instance().putVolume(volume);
}

// A size^3 one.
inline void cacheShellVolume(const QString& volumeId, int size)
{
    cacheShellVolume(volumeId, size, size, size, {-100.0, -100.0, -120.0});
}

} // namespace velmora::bench
