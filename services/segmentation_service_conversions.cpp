// The segmentation service's hand-offs to the conversions: contour rasterisation into the label
// map, surfaces for the 3D view and segment volumes. Snapshots are taken and results written on
// the GUI thread; the work runs on the work pool.

#include "services/segmentation_service.h"

#include "common/utils/pool_tasks.h"
#include "render/polymorphicSegmentation/labelmap/compute_labelmap_data.h"
#include "render/polymorphicSegmentation/surface/update_surface_data.h"
#include "render/tools/stateManagement/segmentation/segmentation_state_manager.h"
#include "render/tools/utilities/segmentation/get_statistics.h"

#include <QCoreApplication>
#include <QDebug>

#include <algorithm>

namespace services {

namespace {

namespace seg = render::tools::stateManagement::segmentation;
namespace labelmap = render::polymorphicSegmentation::labelmap;
namespace statistics = render::tools::utilities::segmentation;

// Shorthand for the one shared state manager. The continuations below call it again rather than
// keep anything from the first look-up, because the state may have changed while the work ran.
seg::SegmentationStateManager& state()
{
    return seg::SegmentationStateManager::instance();
}

} // namespace

// Gives true only once the new voxels are in the label map. Each refusal before the work starts is
// an already finished future holding false, so callers handle it like a late failure.
QFuture<bool> SegmentationService::convertContourToLabelmap(const QString& segmentationId) const
{
    if (!state().hasSegmentation(segmentationId))
        return QtFuture::makeReadyFuture(false);
    labelmap::ComputeLabelmapDataOptions options;
    options.clearLabelmap = true;
    const std::optional<labelmap::ConvertContourToLabelmapInput> input =
        labelmap::createComputeLabelmapDataInput(segmentationId, options);
    if (!input) {
        qInfo() << "轮廓转 Labelmap 未创建计算输入:" << segmentationId;
        return QtFuture::makeReadyFuture(false);
    }
    // The continuation captures the id alone, neither this nor a pointer into the state, so a
    // segmentation removed meanwhile is noticed at the look-up below.
    return common::utils::thenOn(
        labelmap::computeLabelmapDataAsync(*input), QCoreApplication::instance(), [segmentationId](const labelmap::ConvertContourToLabelmapResult& result) {
            // An empty voxel list counts as failure even when success is set; the existing label
            // map is then left untouched.
            if (!result.success || result.scalarData.isEmpty()) {
                qInfo().noquote() << "轮廓转 Labelmap 计算未写入体素:" << segmentationId
                                  << ("writtenVoxelCount=" + QString::number(result.writtenVoxelCount));
                return false;
            }
            // Looked up only now, and the sizes must match: a result of 512 x 512 x 100 = 26214400
            // voxels is dropped if the label map now holds 23592960.
            QList<int>* voxels = state().mutableVolumeLabelmapScalarData(segmentationId);
            if (!voxels || voxels->size() != result.scalarData.size())
                return false;
            *voxels = result.scalarData;
            // The voxels were replaced through a pointer, so the change is announced here, after
            // the assignment, for listeners to read the new values.
            state().triggerSegmentationDataModified(segmentationId, {}, std::nullopt);
            return true;
        });
}

QFuture<QList<render::polymorphicSegmentation::surface::SurfaceData>>
SegmentationService::computeSurfaceData(const QString& segmentationId) const
{
    // An unknown id gives a finished future with an empty list.
    if (!state().hasSegmentation(segmentationId))
        return QtFuture::makeReadyFuture(QList<render::polymorphicSegmentation::surface::SurfaceData>());
    return render::polymorphicSegmentation::surface::updateSurfaceDataAsync(segmentationId);
}

// Reads the segmentation twice: first to choose the segments to measure, then again when the
// numbers arrive, to store them.
QFuture<bool> SegmentationService::updateStatistics(const QString& segmentationId) const
{
    const std::optional<seg::Segmentation> segmentation = state().getSegmentation(segmentationId);
    if (!segmentation)
        return QtFuture::makeReadyFuture(false);
    QList<int> indices;
    for (auto it = segmentation->segments.cbegin(); it != segmentation->segments.cend(); ++it) {
        // Keys of 0 and below are not measured: 3, 0, 1 becomes 3, 1 here and 1, 3 after the sort.
        // A list left empty is still passed on.
        if (it.key() > 0)
            indices.append(it.key());
    }
    std::sort(indices.begin(), indices.end());
    const std::optional<statistics::GetStatisticsInput> input =
        statistics::createGetStatisticsInput(segmentationId, indices, statistics::StatisticsMode::Default);
    if (!input) {
        qInfo() << "分割统计未创建计算输入:" << segmentationId;
        return QtFuture::makeReadyFuture(false);
    }
    return common::utils::thenOn(
        statistics::getStatisticsAsync(*input), QCoreApplication::instance(), [segmentationId](const statistics::GetStatisticsResult& result) {
            if (!result.success) {
                qInfo() << "分割统计计算无结果:" << segmentationId;
                return false;
            }
            // A fresh copy: whatever changed meanwhile stays, segments gone meanwhile are skipped.
            std::optional<seg::Segmentation> current = state().getSegmentation(segmentationId);
            if (!current)
                return false;
            for (auto it = result.segments.cbegin(); it != result.segments.cend(); ++it) {
                auto segment = current->segments.find(it.key());
                if (segment == current->segments.end())
                    continue;
                // Replaces just these two entries; other cached statistics of the segment stay.
                segment->cachedStats.insert(QStringLiteral("volumeValue"), it->volume.value);
                segment->cachedStats.insert(QStringLiteral("volumeUnit"), it->volume.unit);
            }
            // The edits so far are in a local copy, so without this call they would be lost. Its
            // answer becomes the future's result.
            return state().updateSegmentation(*current, false);
        });
}

} // namespace services
