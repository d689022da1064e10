#pragma once

#include <QFuture>
#include <QList>
#include <QString>

#include <array>
#include <cstdint>
#include <optional>

// Fills a segmentation's contour annotations into a copy of its volume label map: a snapshot in
// continuous voxel indices taken on the GUI thread, an even-odd scan on the thread pool. Nothing
// here writes the segmentation state; the caller writes the result back.
namespace render::polymorphicSegmentation::labelmap {

struct ConvertContourToLabelmapOptions {
    bool clearLabelmap = false; // zero the whole label map before writing contours
};

// One outer contour of one segment, in continuous voxel indices (i, j, k).
struct ContourPolylineSnapshot {
    int segmentIndex = 0;
    QList<std::array<double, 3>> polyline; // closed from the last point back to the first
    QList<QList<std::array<double, 3>>> holes;
};

struct ConvertContourToLabelmapInput {
    QString segmentationId;
    std::array<int, 3> dimensions{0, 0, 0};
    QList<int> scalarData; // voxel (i, j, k) at (k * dimensions[1] + j) * dimensions[0] + i
    QList<ContourPolylineSnapshot> contours;
    bool clearLabelmap = false;
};

struct ConvertContourToLabelmapResult {
    bool success = false;         // at least one voxel written
    QList<int> scalarData;        // the whole label map after rasterisation
    QList<int> modifiedZSlices;   // distinct k of written voxels, ascending
    std::int64_t writtenVoxelCount = 0; // a voxel written by two contours counts twice
};

// GUI thread. Empty when the segmentation has no usable contour or its label map is not bound
// to a cached volume of the same size.
std::optional<ConvertContourToLabelmapInput>
createConvertContourToLabelmapInput(const QString& segmentationId, const ConvertContourToLabelmapOptions& options);
// Any thread; reads only its argument.
ConvertContourToLabelmapResult convertContourToLabelmap(const ConvertContourToLabelmapInput& input);
// Runs the conversion on a copy of the input on the work pool.
QFuture<ConvertContourToLabelmapResult> convertContourToLabelmapAsync(const ConvertContourToLabelmapInput& input);

} // namespace render::polymorphicSegmentation::labelmap
