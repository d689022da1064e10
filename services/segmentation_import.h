#pragma once

// Reading label maps: one NIfTI-1 file (".nii" or ".nii.gz", as this system writes them or as
// other tools do), or a folder of one mask file per structure as TotalSegmentator writes it,
// into one label map of segment indices with its segment list.

#include "services/models/segmentation_entity.h"
#include "services/segmentation_export.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

namespace services::segmentationImport {

struct TotalSegmentatorLabelmapImportResult {
    QString name;
    std::array<int, 3> dimensions{0, 0, 0};
    QList<services::models::SegmentEntity> segments;
    int maxSegmentIndex = 0;
    bool hasLabelNames = false;
    QList<int> voxels; // voxel (x, y, z) at x + X·(y + Y·z)
    int firstNonZeroSlice = -1;
    std::int64_t nonZeroVoxels = 0;
    // Where the file puts label-map voxel (x, y, z) in the patient (RAS millimetres, row-major
    // 3 × 4), from its sform or else its qform; empty when the file sets neither.
    std::optional<std::array<double, 12>> labelmapToRas;
    // The file carries this system's description: its voxels lie on the grid of the volume it was
    // written for, row and slice order reversed (see the writer).
    bool writtenByThisSystem = false;
};

// Reads the file or folder. Every refusal throws std::runtime_error whose message is a text
// key ("dialog.niftiImport.error.*"); no partial result is returned. Synchronous.
TotalSegmentatorLabelmapImportResult importTotalSegmentatorLabelmap(const QString& path);

// One decoded NIfTI-1 image: the first volume's bytes in file order (i fastest), as stored.
struct NiftiImage {
    std::array<int, 3> dimensions{0, 0, 0};
    int datatype = 0;
    int bytesPerVoxel = 0;
    bool swapBytes = false; // the file is big-endian
    QByteArray bytes;
    // File voxel (i, j, k) to RAS millimetres, row-major 3 × 4: the sform when its code is above
    // 0, else the qform when its code is above 0 (qfac −1 reverses k), as nibabel chooses.
    std::optional<std::array<double, 12>> indexToRas;
    bool writtenByThisSystem = false; // descrip is this system's

    std::int64_t voxelCount() const
    {
        return std::int64_t(dimensions[0]) * dimensions[1] * dimensions[2];
    }
    // Calls visit(file index, value) for every voxel whose value is not 0, not rescaled.
    template <typename Visit>
    void forEachNonZero(Visit&& visit) const;
};

// Decodes a NIfTI-1 file: both byte orders, data types uint8, int8, int16, uint16, int32,
// uint32, int64, uint64, float32 and float64, gzip when the name ends in ".gz". The header is
// checked before any voxel buffer is made, and only the declared bytes are read. Throws
// std::runtime_error with a text key.
NiftiImage readNiftiImage(const QString& path);

// The voxels of a label map placed by `labelmapToRas` (see the import result), re-indexed onto
// the grid of a volume (its geometry in DICOM's LPS world). Given only when the two grids
// coincide up to the order and direction of their axes: same size along matched axes and every
// corner of the volume within `tolerance` voxels of its label-map voxel. Nothing is
// interpolated; empty when the grids do not coincide.
std::optional<QList<int>> placeLabelmapOnVolumeGrid(const QList<int>& voxels, const std::array<int, 3>& dimensions,
                                                    const std::array<double, 12>& labelmapToRas,
                                                    const services::segmentationExport::NiftiLabelmapGeometry& volume,
                                                    const std::array<int, 3>& volumeDimensions,
                                                    double tolerance = 0.1);

template <typename T>
T loadSwapped(const char* p, bool swap)
{
    unsigned char b[sizeof(T)];
    std::memcpy(b, p, sizeof(T));
    if (swap)
        std::reverse(b, b + sizeof(T));
    T v;
    std::memcpy(&v, b, sizeof(T));
    return v;
}

template <typename Visit>
void NiftiImage::forEachNonZero(Visit&& visit) const
{
    const auto run = [&](auto zero) {
        using T = decltype(zero);
        const char* p = bytes.constData();
        const std::int64_t count = voxelCount();
        for (std::int64_t i = 0; i < count; ++i, p += sizeof(T)) {
            const T v = loadSwapped<T>(p, swapBytes);
            if (v != T(0))
                visit(i, double(v));
        }
    };
    switch (datatype) {
    case 2: run(std::uint8_t(0)); break;
    case 4: run(std::int16_t(0)); break;
    case 8: run(std::int32_t(0)); break;
    case 16: run(float(0)); break;
    case 64: run(double(0)); break;
    case 256: run(std::int8_t(0)); break;
    case 512: run(std::uint16_t(0)); break;
    case 768: run(std::uint32_t(0)); break;
    case 1024: run(std::int64_t(0)); break;
    case 1280: run(std::uint64_t(0)); break;
    default: break;
    }
}

} // namespace services::segmentationImport
