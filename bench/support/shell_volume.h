#pragma once

#include "render/cache/iimage_volume_cache.h"

#include <QString>

#include <vtkImageData.h>
#include <vtkSmartPointer.h>

#include <cmath>
#include <cstdint>

namespace velmora::bench {

// A size^3 CT-like volume with structure in every direction (concentric shells and a slow ramp),
// spacing 0.8 x 0.8 x 1 mm, put in the volume cache under the id.
inline void cacheShellVolume(const QString& volumeId, int size)
{
    auto image = vtkSmartPointer<vtkImageData>::New();
    image->SetDimensions(size, size, size);
    image->SetSpacing(0.8, 0.8, 1.0);
    image->SetOrigin(-100.0, -100.0, -120.0);
    image->AllocateScalars(VTK_SHORT, 1);
    auto* voxels = static_cast<std::int16_t*>(image->GetScalarPointer());
    const double centre = size / 2.0;
    for (int k = 0; k < size; ++k)
        for (int j = 0; j < size; ++j)
            for (int i = 0; i < size; ++i) {
                const double r = std::sqrt((i - centre) * (i - centre) + (j - centre) * (j - centre)
                                           + (k - centre) * (k - centre));
                const double shells = 400.0 * std::sin(r / 6.0);
                voxels[(std::int64_t(k) * size + j) * size + i] = std::int16_t(shells + 2.0 * k - 200.0);
            }
    render::cache::IImageVolume volume;
    volume.volumeId = volumeId;
    volume.imageData = image;
    volume.dimensions = {size, size, size};
    volume.spacing = {0.8, 0.8, 1.0};
    volume.origin = {-100.0, -100.0, -120.0};
    volume.modality = QStringLiteral("CT");
    volume.sizeInBytes = std::int64_t(size) * size * size * 2;
    render::cache::IImageVolumeCache::instance().putVolume(volume);
}

} // namespace velmora::bench
