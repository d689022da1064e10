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

// What the label map will be used for bounds what is read. The label map of a known target
// volume can hold no more voxels than it ("dialog.message.applySegmentationSeriesMismatch").
struct LabelmapReadLimits {
    std::optional<std::int64_t> maxVoxels;
    // Without a target: above this the file is "dialog.niftiImport.error.tooLarge".
    std::optional<std::int64_t> capVoxels;
};

// The largest label map an import without a target series reads: 512 × 512 × 2048 voxels (2 GiB
// as segment indices), more than a CT series holds. A header declaring more is refused before any
// voxel buffer is made, whatever the file's own size.
constexpr std::int64_t kMaxVoxelsWithoutTarget = std::int64_t(512) * 512 * 2048;

// The largest label map, in bytes, a read may allocate: half the machine's memory and half the
// process's address-space limit. A larger header is "dialog.niftiImport.error.tooLarge".
std::int64_t labelmapMemoryCapBytes();

// Reads the file or folder. Every refusal throws std::runtime_error whose message is a text
// key ("dialog.niftiImport.error.*"); no partial result is returned. Synchronous. Both byte
// orders; data types uint8, int8, int16, uint16, int32, uint32, int64, uint64, float32 and
// float64; gzip when the name ends in ".gz". Each header is checked before any voxel buffer is
// made; voxels are decoded straight into the one label-map buffer, whose allocation is checked.
TotalSegmentatorLabelmapImportResult importTotalSegmentatorLabelmap(const QString& path,
                                                                    const LabelmapReadLimits& limits = {});

// The voxels of a label map placed by `labelmapToRas` (see the import result), re-indexed onto
// the grid of a volume (its geometry in DICOM's LPS world). Given only when the two grids
// coincide up to the order and direction of their axes: same size along matched axes and every
// corner of the volume within `tolerance` voxels of its label-map voxel. When the volume's slice
// positions are known, the corners of every slice are taken where its own image lies, and across
// slices each may lie within 0.3 of a label-map slice. Nothing is interpolated; empty when the
// grids do not coincide.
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

} // namespace services::segmentationImport
