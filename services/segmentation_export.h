#pragma once

// The NIfTI-1 label-map file: one single-file image of signed 32-bit segment indices with
// an XML label table in a header extension, gzip-compressed when the path ends in ".gz".
// Every label map that leaves the segmentation state is written here.

#include "services/models/segmentation_entity.h"

#include <QList>
#include <QString>

#include <array>
#include <functional>
#include <optional>

namespace services::segmentationExport {

// Where the label map lies in the patient: the reference volume's geometry in DICOM's LPS
// world, for label-map voxel (x, y, z) = origin + x·sx·column + y·sy·row + z·sz·slice.
struct NiftiLabelmapGeometry {
    std::array<double, 3> origin{0.0, 0.0, 0.0};
    std::array<double, 3> spacing{1.0, 1.0, 1.0};
    // Column by column: world directions of increasing column, row and slice index.
    std::array<double, 9> direction{1, 0, 0, 0, 1, 0, 0, 0, 1};
    // Where each slice's first voxel lies, from its own image (series whose slice steps vary sit
    // off the even grid above); empty when not known. Not written to files.
    QList<std::array<double, 3>> slicePositions;
};

struct NiftiLabelmapExportInput {
    QString path;                                // ends in ".gz" (any case) for a compressed file
    std::array<int, 3> dimensions{0, 0, 0};      // columns, rows, slices
    QList<int> voxels;                           // voxel (x, y, z) at x + X·(y + Y·z)
    QList<services::models::SegmentEntity> segments; // named in the label table
    // Without it the header carries no placement (spacing 1, no qform or sform).
    std::optional<NiftiLabelmapGeometry> geometry;
};

// Writes the file (created or truncated). False without touching the disk for a
// non-positive dimension, an empty path or a voxel count other than X·Y·Z. Other failures
// throw std::runtime_error whose message is a text key ("dialog.niftiExport.error.*"),
// among them a dimension above 32767, which the header cannot hold. For an uncompressed
// file a failed flush or close gives false.
bool exportNiftiLabelmap(const NiftiLabelmapExportInput& input);

// "<folder>/<complete base name>.tmp.nii.gz" beside the final file.
QString temporaryLabelmapPath(const QString& finalPath);

// Writes the snapshot under the temporary name, makes it durable (fsync) and renames it
// over finalPath, then makes the rename durable (fsync of the folder). True when the final
// file holds the snapshot; on false the previous final file is untouched and the temporary
// file is gone. Writer exceptions pass through (the temporary file is removed first). A failure
// leaves its reason (the system's text for the disk's error when there is one) in failureReason.
// beforeRename runs once the temporary file is durable, just before its rename.
bool exportLabelmapSnapshotAtomically(const NiftiLabelmapExportInput& input, const QString& finalPath,
                                      QString* failureReason = nullptr,
                                      const std::function<void()>& beforeRename = {});

} // namespace services::segmentationExport
