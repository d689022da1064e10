/*
 * Builds synthetic images and volumes from a function of the voxel indices and puts them into the
 * process-wide render caches, where code under test can find them by id. The float helpers make up
 * a fresh id and return it, while the 16-bit ones store under the id the caller gives. In every
 * voxel buffer i runs fastest, then j, then k.
 */
#pragma once

#include "render/cache/iimage.h"
#include "render/cache/iimage_cache.h"
#include "render/cache/iimage_volume.h"
#include "render/cache/iimage_volume_cache.h"

#include <QString>
#include <QUuid>

#include <vtkImageData.h>

#include <array>
#include <algorithm>
#include <functional>
#include <vector>

namespace velmora::test::render {

using Vec3 = std::array<double, 3>;

// Image geometry: columns of `direction` are the world directions of i, j and k.
struct Geometry {
    std::array<int, 3> dims{4, 4, 4};
    Vec3 spacing{1.0, 1.0, 1.0};
    Vec3 origin{0.0, 0.0, 0.0};
    // Stored axis by axis: the first three values are the world direction of i, the next three of
    // j, the last three of k.
    std::array<double, 9> direction{1, 0, 0, 0, 1, 0, 0, 0, 1};
};

inline vtkSmartPointer<vtkImageData> makeFloatImage(const Geometry& g, const std::function<double(int, int, int)>& value)
{
    auto image = vtkSmartPointer<vtkImageData>::New();
    image->SetDimensions(g.dims[0], g.dims[1], g.dims[2]);
    image->SetSpacing(g.spacing.data());
    image->SetOrigin(g.origin.data());
    const auto& d = g.direction; // vtkMatrix3x3 is row-major
    // Transposes the array so that each axis becomes a matrix column. With i along world y,
    // direction starts 0, 1, 0, and these land in the first column as d[0], d[1], d[2].
    image->SetDirectionMatrix(d[0], d[3], d[6], d[1], d[4], d[7], d[2], d[5], d[8]);
    // Allocation takes its size from the dimensions, so they must be set first; the float type and
    // single component are what the cast and the index below rely on.
    image->AllocateScalars(VTK_FLOAT, 1);
    auto* voxels = static_cast<float*>(image->GetScalarPointer());
    // With dims 4, 4, 4 the voxel (1, 2, 3) goes to (3 * 4 + 2) * 4 + 1 = 57.
    for (int k = 0; k < g.dims[2]; ++k)
        for (int j = 0; j < g.dims[1]; ++j)
            for (int i = 0; i < g.dims[0]; ++i)
                voxels[(k * g.dims[1] + j) * g.dims[0] + i] = float(value(i, j, k));
    return image;
}

// The random UUID keeps entries of different tests apart in the shared caches; the scheme is the
// part before the colon.
inline QString uniqueTestId(const QString& scheme)
{
    return QStringLiteral("%1:%2").arg(scheme, QUuid::createUuid().toString(QUuid::WithoutBraces));
}

// Puts a one-slice CT image of modality values into the image cache; returns its id.
inline QString cacheStackImage(const Geometry& g, const std::function<double(int, int)>& value,
                               double windowWidth = 256.0, double windowCenter = 128.0)
{
    // Works on a copy cut to one slice, so the caller may pass the geometry of a whole volume;
    // spacing, origin and direction carry over.
    Geometry plane = g;
    plane.dims[2] = 1;
    ::render::cache::IImage image;
    image.imageId = uniqueTestId(QStringLiteral("rendertest"));
    image.imageData = makeFloatImage(plane, [&](int i, int j, int) { return value(i, j); });
    image.windowWidth = windowWidth;
    image.windowCenter = windowCenter;
    image.numberOfComponents = 1;
    image.photometricInterpretation = QStringLiteral("MONOCHROME2");
    // Four bytes per float voxel, so a 4 by 4 slice counts 64; the first factor is widened so that
    // the product is computed in 64 bits.
    image.sizeInBytes = qint64(plane.dims[0]) * plane.dims[1] * 4;
    // Marked as already prescaled, because `value` gives modality values directly.
    image.prescale.requested = true;
    image.prescale.applied = true;
    image.prescale.parameters = ::render::cache::IImagePrescaleParameters{QStringLiteral("CT"), 1.0, 0.0, {}};
    ::render::cache::IImageCache::instance().putImage(image);
    return image.imageId;
}

// Puts a volume into the volume cache; returns its id.
inline QString cacheTestVolume(const Geometry& g, const std::function<double(int, int, int)>& value)
{
    ::render::cache::IImageVolume volume;
    volume.volumeId = uniqueTestId(QStringLiteral("rendertestvolume"));
    volume.imageData = makeFloatImage(g, value);
    // The geometry is stored twice, in the VTK image and in these fields; both come from `g` and
    // must agree.
    volume.dimensions = g.dims;
    volume.spacing = g.spacing;
    volume.origin = g.origin;
    volume.direction = g.direction;
    volume.frameOfReferenceUID = QStringLiteral("1.2.3.4");
    volume.modality = QStringLiteral("CT");
    volume.sizeInBytes = std::int64_t(g.dims[0]) * g.dims[1] * g.dims[2] * 4;
    ::render::cache::IImageVolumeCache::instance().putVolume(volume);
    return volume.volumeId;
}

// The voxels of a volume of `dims` filled by `value`, x fastest.
inline std::vector<short> shortVoxels(const std::array<int, 3>& dims, const std::function<short(int, int, int)>& value)
{
    std::vector<short> voxels;
    // Multiplied as size_t to avoid int overflow; reserving the full count spares reallocations
    // while filling.
    voxels.reserve(std::size_t(dims[0]) * std::size_t(dims[1]) * std::size_t(dims[2]));
    for (int k = 0; k < dims[2]; ++k)
        for (int j = 0; j < dims[1]; ++j)
            for (int i = 0; i < dims[0]; ++i)
                voxels.push_back(value(i, j, k));
    return voxels;
}

// A CT volume of 16-bit voxels (identity direction, origin 0) holding `values` (x fastest), cached
// under `volumeId`, as the volume cache holds a series' volume.
inline void cacheShortVolume(const QString& volumeId, const std::array<int, 3>& dims, const Vec3& spacing,
                             const std::vector<short>& values)
{
    auto image = vtkSmartPointer<vtkImageData>::New();
    image->SetDimensions(dims[0], dims[1], dims[2]);
    image->SetSpacing(spacing.data());
    image->AllocateScalars(VTK_SHORT, 1);
    // The copy is not bounded by the image: `values` must hold exactly dims[0] * dims[1] * dims[2]
    // entries. More would write past the buffer, fewer would leave the last voxels uninitialised.
    std::copy(values.begin(), values.end(), static_cast<short*>(image->GetScalarPointer()));
    ::render::cache::IImageVolume volume;
    volume.volumeId = volumeId;
    volume.imageData = image;
    volume.dimensions = dims;
    volume.spacing = spacing;
    volume.modality = QStringLiteral("CT");
    // Two bytes per voxel here, against four in the float volumes.
    volume.sizeInBytes = std::int64_t(dims[0]) * dims[1] * dims[2] * 2;
    ::render::cache::IImageVolumeCache::instance().putVolume(volume);
}

// The same, filled by `value`.
inline void cacheShortVolume(const QString& volumeId, const std::array<int, 3>& dims, const Vec3& spacing,
                             const std::function<short(int, int, int)>& value)
{
    // shortVoxels returns a vector of exactly the size the copy needs, which also selects the
    // overload above rather than this one.
    cacheShortVolume(volumeId, dims, spacing, shortVoxels(dims, value));
}

} // namespace velmora::test::render
