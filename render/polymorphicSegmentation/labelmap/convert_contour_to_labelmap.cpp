/*
 * Turns a segmentation's contour annotations into voxels in two stages that share only the input
 * struct. The first reads the segmentation state, the volume cache and the annotations, and
 * converts world points to continuous voxel indices. The second works on that snapshot alone: for
 * each contour it finds the slice it lies in, then walks the rows of that slice and fills between
 * the sorted edge crossings, leaving holes out. Because the snapshot holds its own label values
 * and points, the state may change while the second stage runs on the pool.
 */
#include "render/polymorphicSegmentation/labelmap/convert_contour_to_labelmap.h"

#include "common/utils/pool_tasks.h"
#include "render/cache/iimage_volume_cache.h"
#include "render/tools/stateManagement/annotation_state.h"
#include "render/tools/stateManagement/segmentation/segmentation_state_manager.h"

#include <QDebug>
#include <QSet>
#include <QThreadPool>

#include <vtkImageData.h>

#include <algorithm>
#include <cmath>

namespace render::polymorphicSegmentation::labelmap {

namespace {

using Point3 = std::array<double, 3>;
using Point2 = std::array<double, 2>;

// The factors are widened before multiplying: 2000 x 2000 x 1000 is 4,000,000,000, which a 32-bit
// int cannot hold.
std::int64_t productOf(const std::array<int, 3>& d)
{
    return std::int64_t(d[0]) * std::int64_t(d[1]) * std::int64_t(d[2]);
}

QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// World points of the annotation's contour as continuous voxel indices of the volume.
QList<Point3> contourIndexPoints(const render::cache::IImageVolume& volume,
                                 const std::shared_ptr<render::tools::stateManagement::Annotation>& annotation)
{
    QList<Point3> points;
    // An empty list is the one failure signal here, for a missing annotation, fewer than three
    // points (no area to fill) or a volume without image data; callers test the size and drop the
    // contour or hole.
    if (!annotation || annotation->contourPolyline.size() < 3 || !volume.imageData)
        return points;
    points.reserve(annotation->contourPolyline.size());
    for (const Point3& world : annotation->contourPolyline) {
        Point3 index{0.0, 0.0, 0.0};
        volume.imageData->TransformPhysicalPointToContinuousIndex(world.data(), index.data());
        points.append(index);
    }
    return points;
}

// The contour was drawn on an image of the volume's series, or at least in its frame of reference.
bool belongsToVolume(const render::tools::stateManagement::Annotation& annotation,
                     const render::cache::IImageVolume& volume)
{
    // A contour that names an image must name one of this volume's, even if the frame of reference
    // matches. One that names none is judged by the frame alone, where an empty UID on either side
    // counts as a match.
    if (!annotation.referencedImageId.isEmpty() && !volume.imageIds.contains(annotation.referencedImageId))
        return false;
    return annotation.frameOfReferenceUID.isEmpty() || volume.frameOfReferenceUID.isEmpty()
           || annotation.frameOfReferenceUID == volume.frameOfReferenceUID;
}

// Drops the slice coordinate. The order of axes fixes which index becomes u and which v, so outer
// contour and holes must be projected with the same pair.
QList<Point2> projectToPlane(const QList<Point3>& points, const std::array<int, 2>& axes)
{
    QList<Point2> projected;
    projected.reserve(points.size());
    for (const Point3& p : points)
        projected.append({p[axes[0]], p[axes[1]]});
    return projected;
}

// NaN or infinity must not get past this check: the slice position and the scan bounds are cast
// from double to int, which is undefined for such values.
bool allFinite(const QList<Point3>& points)
{
    return std::all_of(points.cbegin(), points.cend(), [](const Point3& p) {
        return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
    });
}

// The u positions where the polygon's edges cross the row through vc, sorted. A cell centre uc is
// inside (even-odd) when an odd number of them lie strictly right of it: the same edges and the
// same crossing formula as a per-cell walk of the polygon, taken once per row.
void rowCrossings(const QList<Point2>& polygon, double vc, std::vector<double>& crossings)
{
    crossings.clear();
    const qsizetype m = polygon.size();
    for (qsizetype k = 0; k < m; ++k) {
        const Point2& prev = polygon[k == 0 ? m - 1 : k - 1];
        const Point2& cur = polygon[k];
        // A point exactly on the row counts as below it, so a vertex shared by two edges is not
        // counted twice on a pass through, and a horizontal edge gives no crossing. A closed
        // polygon thus gives an even number per row. For a rectangle with u from 1 to 4 and v from
        // 1 to 3, the row at 1.5 gives 1 and 4.
        if ((cur[1] > vc) != (prev[1] > vc))
            crossings.push_back((vc - cur[1]) * (prev[0] - cur[0]) / (prev[1] - cur[1] + 1e-6) + cur[0]);
    }
    std::sort(crossings.begin(), crossings.end());
}

// Sweeps cell centres left to right over one row's sorted crossings.
struct RowCursor {
    const std::vector<double>* crossings = nullptr;
    std::size_t next = 0; // first crossing not strictly right of the last centre asked

    bool inside(double uc)
    {
        // The cursor never moves back, so uc must not decrease between calls; a whole row then
        // costs one pass over its crossings. With crossings 1 and 4, uc 0.5 leaves two to the
        // right (outside), 1.5 leaves one (inside) and 4.5 leaves none (outside).
        while (next < crossings->size() && (*crossings)[next] <= uc)
            ++next;
        return ((crossings->size() - next) & 1u) != 0;
    }
};

} // namespace

// Checks run from cheap lookups to the cached volume, and each failure returns nullopt before
// anything is copied. The pointers from the manager are used only within this call; what outlives
// it is copied into the input.
std::optional<ConvertContourToLabelmapInput>
createConvertContourToLabelmapInput(const QString& segmentationId, const ConvertContourToLabelmapOptions& options)
{
    namespace seg = render::tools::stateManagement::segmentation;
    auto& manager = seg::SegmentationStateManager::instance();
    const std::optional<seg::Segmentation> segmentation = manager.getSegmentation(segmentationId);
    if (!segmentation || !segmentation->contour)
        return std::nullopt;
    const seg::LabelmapSegmentationDataVolume* labelmap = manager.volumeLabelmapData(segmentationId);
    const QList<int>* voxels = manager.volumeLabelmapScalarData(segmentationId);
    if (!labelmap || !voxels || labelmap->referencedVolumeId.isEmpty())
        return std::nullopt;
    const std::array<int, 3>& dimensions = labelmap->dimensions;
    // The sign of each dimension is tested as well as the product, since two negative ones would
    // cancel: -2 x -3 x 4 also gives 24.
    if (dimensions[0] <= 0 || dimensions[1] <= 0 || dimensions[2] <= 0 || productOf(dimensions) != voxels->size())
        return std::nullopt;
    const auto volume = render::cache::IImageVolumeCache::instance().getVolume(labelmap->referencedVolumeId);
    if (!volume || !volume->imageData)
        return std::nullopt;
    // Contour points are converted with the volume's geometry and later address the label map
    // directly, so both grids must have the same size on every axis.
    if (volume->dimensions[0] != dimensions[0] || volume->dimensions[1] != dimensions[1]
        || volume->dimensions[2] != dimensions[2])
        return std::nullopt;

    ConvertContourToLabelmapInput input;
    input.segmentationId = segmentationId;
    input.dimensions = dimensions;
    // QList shares its data until one side writes, so this copy is cheap, and a later edit of
    // either list leaves the other unchanged.
    input.scalarData = *voxels;
    input.clearLabelmap = options.clearLabelmap;

    const auto& perSegment = segmentation->contour->annotationUIDsPerSegment;
    for (auto it = perSegment.cbegin(); it != perSegment.cend(); ++it) {
        const int segmentIndex = it.key();
        for (const QString& uid : it.value()) {
            const auto annotation = render::tools::stateManagement::getAnnotation(uid);
            qInfo().noquote() << "轮廓转 Labelmap 快照检查:" << ("segmentationId=" + segmentationId)
                              << ("segmentIndex=" + QString::number(segmentIndex)) << ("annotationUID=" + uid)
                              << ("annotationExists=" + boolText(annotation != nullptr))
                              << ("closed=" + boolText(annotation && annotation->contourClosed))
                              << ("polylinePoints="
                                  + QString::number(annotation ? annotation->contourPolyline.size() : -1));
            // A child annotation is a hole of its parent and is collected below through that
            // parent; taken here as well it would be filled as a contour of its own. Indices below
            // 1 are left out because 0 is the background value. An open polyline is not rejected:
            // contourClosed is only logged, and the scan joins the last point to the first.
            if (!annotation || !annotation->parentAnnotationUID.isEmpty() || segmentIndex < 1)
                continue;
            // World points of a contour drawn on another series would land on this one by accident.
            if (!belongsToVolume(*annotation, *volume)) {
                qInfo().noquote() << "轮廓转 Labelmap 跳过：轮廓不属于参考序列" << ("segmentationId=" + segmentationId)
                                  << ("annotationUID=" + uid);
                continue;
            }
            ContourPolylineSnapshot snapshot;
            snapshot.segmentIndex = segmentIndex;
            snapshot.polyline = contourIndexPoints(*volume, annotation);
            if (snapshot.polyline.size() < 3)
                continue;
            // A child that no longer exists or has fewer than three points comes back as a short
            // list and is dropped, while the outer contour is kept.
            for (const QString& childUid : annotation->childAnnotationUIDs) {
                QList<Point3> hole =
                    contourIndexPoints(*volume, render::tools::stateManagement::getAnnotation(childUid));
                if (hole.size() >= 3)
                    snapshot.holes.append(std::move(hole));
            }
            input.contours.append(std::move(snapshot));
        }
    }
    // The conversion would reject an input without contours anyway; returning nullopt lets the
    // caller skip starting a task.
    if (input.contours.isEmpty()) {
        qInfo().noquote() << "轮廓转 Labelmap 快照为空:" << ("segmentationId=" + segmentationId)
                          << ("segmentCount=" + QString::number(perSegment.size()));
        return std::nullopt;
    }
    qInfo().noquote() << "轮廓转 Labelmap 快照创建成功:" << ("segmentationId=" + segmentationId)
                      << ("contours=" + QString::number(input.contours.size()))
                      << QStringLiteral("dimensions=%1,%2,%3").arg(dimensions[0]).arg(dimensions[1]).arg(dimensions[2]);
    return input;
}

// Starts from a copy of the label map and paints the contours in list order, so where two overlap
// the later one's segment index stays. Rejected input gives a result with success false and no
// scalar data. If the input is valid but no voxel is hit, success is also false, yet scalarData
// holds the copy, zeroed when clearLabelmap was set.
ConvertContourToLabelmapResult convertContourToLabelmap(const ConvertContourToLabelmapInput& input)
{
    ConvertContourToLabelmapResult result;
    const std::array<int, 3>& dims = input.dimensions;
    if (input.segmentationId.isEmpty() || dims[0] <= 0 || dims[1] <= 0 || dims[2] <= 0 || input.scalarData.isEmpty()
        || input.contours.isEmpty())
        return result;
    result.scalarData = input.scalarData;
    const std::int64_t voxelCount = productOf(dims);
    if (voxelCount != result.scalarData.size()) {
        result.scalarData.clear();
        return result;
    }
    if (input.clearLabelmap)
        result.scalarData.fill(0);

    QSet<int> modifiedSlices;
    // Both buffers live outside the loops so that their memory is reused from row to row;
    // rowCrossings clears each one before filling it.
    std::vector<double> outerCrossings;
    std::vector<std::vector<double>> holeCrossings;
    int* voxels = nullptr; // detached on the first write only

    for (const ContourPolylineSnapshot& contour : input.contours) {
        const qsizetype n = contour.polyline.size();
        if (contour.segmentIndex < 1 || n < 3 || !allFinite(contour.polyline))
            continue;
        std::array<double, 3> lo{contour.polyline[0]};
        std::array<double, 3> hi{contour.polyline[0]};
        std::array<double, 3> sum{0.0, 0.0, 0.0};
        for (const Point3& p : contour.polyline) {
            for (int a = 0; a < 3; ++a) {
                lo[a] = std::min(lo[a], p[a]);
                hi[a] = std::max(hi[a], p[a]);
                sum[a] += p[a];
            }
        }
        // The flattest axis is the slice axis; ties go to the lower axis.
        int axis = 0;
        // The extents are compared in turn: with 40, 30 and 0 along i, j and k, the axis moves
        // from 0 to 1 and then to 2. The strict comparisons are what keep the lower axis on a tie.
        if (hi[1] - lo[1] < hi[0] - lo[0])
            axis = 1;
        if (hi[2] - lo[2] < std::min(hi[0] - lo[0], hi[1] - lo[1]))
            axis = 2;
        // The mean absorbs small rounding errors of the world-to-index transform: positions 11.9,
        // 12.0 and 12.1 all go to slice 12. The range test below is done on the double, before the
        // cast to int.
        const double slice = std::round(sum[axis] / double(n));
        // A contour wholly beyond the volume along its slice axis writes nothing.
        if (slice < 0.0 || slice > double(dims[axis] - 1))
            continue;
        const int s = int(slice);
        const std::array<int, 2> plane = axis == 0 ? std::array<int, 2>{1, 2}
                                         : axis == 1 ? std::array<int, 2>{0, 2}
                                                     : std::array<int, 2>{0, 1};
        const QList<Point2> outer = projectToPlane(contour.polyline, plane);
        QList<QList<Point2>> holes;
        for (const QList<Point3>& hole : contour.holes) {
            // A bad hole is skipped on its own, whereas a bad outer contour is skipped as a whole
            // above.
            if (hole.size() > 2 && allFinite(hole))
                holes.append(projectToPlane(hole, plane));
        }
        const double uFloor = std::floor(lo[plane[0]]);
        const double uCeil = std::ceil(hi[plane[0]]);
        const double vFloor = std::floor(lo[plane[1]]);
        const double vCeil = std::ceil(hi[plane[1]]);
        // Contours wholly outside the slice are rejected while the bounds are still doubles, so
        // the casts below only see values within the grid. With u from 2.3 to 7.6 and 6 columns,
        // the floor 2 and the ceiling 8 become the range 2 to 5.
        if (uFloor > double(dims[plane[0]] - 1) || uCeil < 0.0 || vFloor > double(dims[plane[1]] - 1) || vCeil < 0.0)
            continue;
        const int uMin = int(std::max(0.0, uFloor));
        const int uMax = int(std::min(uCeil, double(dims[plane[0]] - 1)));
        const int vMin = int(std::max(0.0, vFloor));
        const int vMax = int(std::min(vCeil, double(dims[plane[1]] - 1)));

        holeCrossings.resize(std::size_t(holes.size()));
        for (int v = vMin; v <= vMax; ++v) {
            const double vc = v + 0.5;
            rowCrossings(outer, vc, outerCrossings);
            // Without outer crossings no cell of the row can be inside, so the holes need not be
            // examined.
            if (outerCrossings.empty())
                continue;
            for (qsizetype h = 0; h < holes.size(); ++h)
                rowCrossings(holes[h], vc, holeCrossings[std::size_t(h)]);
            // Cursors hold pointers into the crossing buffers and a position within the row, so
            // they are made anew once the buffers are filled for this row.
            RowCursor outerCursor{&outerCrossings};
            std::vector<RowCursor> holeCursors;
            holeCursors.reserve(holeCrossings.size());
            for (const auto& crossings : holeCrossings)
                holeCursors.push_back({&crossings});
            for (int u = uMin; u <= uMax; ++u) {
                const double uc = u + 0.5;
                bool inside = outerCursor.inside(uc);
                for (RowCursor& hole : holeCursors) {
                    // Every cursor advances on every cell, so later cells see the right count.
                    if (hole.inside(uc))
                        inside = false;
                }
                if (!inside)
                    continue;
                std::array<std::int64_t, 3> ijk{0, 0, 0};
                ijk[axis] = s;
                ijk[plane[0]] = u;
                ijk[plane[1]] = v;
                // The layout runs i fastest, then j, then k, whichever axis the contour lies
                // across. With dimensions 4, 3, 2 the voxel (1, 2, 1) is at (1 * 3 + 2) * 4 + 1 =
                // 21.
                const std::int64_t index = (ijk[2] * dims[1] + ijk[1]) * dims[0] + ijk[0];
                if (index < 0 || index >= voxelCount)
                    continue;
                // data() detaches the list from the input's copy. The pointer stays valid for the
                // remaining contours because nothing resizes or copies result.scalarData inside
                // the loop.
                if (!voxels)
                    voxels = result.scalarData.data();
                voxels[index] = contour.segmentIndex;
                // This records k, not the contour's own slice: a contour lying across i or j marks
                // every k in which it wrote a voxel.
                modifiedSlices.insert(int(ijk[2]));
                ++result.writtenVoxelCount;
            }
        }
    }
    result.success = result.writtenVoxelCount > 0;
    // A QSet has no defined order, hence the sort that follows.
    result.modifiedZSlices = QList<int>(modifiedSlices.cbegin(), modifiedSlices.cend());
    std::sort(result.modifiedZSlices.begin(), result.modifiedZSlices.end());
    qInfo().noquote() << "轮廓转 Labelmap 栅格化完成:" << ("segmentationId=" + input.segmentationId)
                      << ("contours=" + QString::number(input.contours.size()))
                      << ("writtenVoxelCount=" + QString::number(result.writtenVoxelCount))
                      << ("modifiedZSlices=" + QString::number(result.modifiedZSlices.size()));
    return result;
}

QFuture<ConvertContourToLabelmapResult> convertContourToLabelmapAsync(const ConvertContourToLabelmapInput& input)
{
    // The lambda captures nothing and works on the argument passed beside it, so the task holds no
    // reference to the caller's variables.
    return common::utils::runOnPool([](const ConvertContourToLabelmapInput& copy) { return convertContourToLabelmap(copy); }, input);
}

} // namespace render::polymorphicSegmentation::labelmap
