#include "render/polymorphicSegmentation/surface/update_surface_data.h"

#include "common/utils/pool_tasks.h"
#include "render/cache/iimage_volume_cache.h"
#include "render/tools/stateManagement/segmentation/segmentation_state_manager.h"

#include <QDebug>

#include <algorithm>

namespace render::polymorphicSegmentation::surface {

namespace {

// GUI thread: the label map shared with the state manager and the reference volume's geometry;
// the labels are left to collectLabels.
std::optional<ConvertLabelmapToSurfaceInput> labelmapSnapshot(const QString& segmentationId)
{
    if (segmentationId.isEmpty())
        return std::nullopt;
    auto& manager = render::tools::stateManagement::segmentation::SegmentationStateManager::instance();
    const auto* labelmap = manager.volumeLabelmapData(segmentationId);
    const QList<int>* voxels = manager.volumeLabelmapScalarData(segmentationId);
    if (!labelmap || !voxels || voxels->isEmpty() || labelmap->referencedVolumeId.isEmpty())
        return std::nullopt;
    const auto volume = render::cache::IImageVolumeCache::instance().getVolume(labelmap->referencedVolumeId);
    if (!volume || volume->dimensions[0] != labelmap->dimensions[0] || volume->dimensions[1] != labelmap->dimensions[1]
        || volume->dimensions[2] != labelmap->dimensions[2]) {
        qInfo() << "Surface 计算跳过：reference volume 未命中或维度不一致" << segmentationId
                << labelmap->referencedVolumeId;
        return std::nullopt;
    }
    ConvertLabelmapToSurfaceInput input;
    input.dimensions = labelmap->dimensions;
    input.spacing = volume->spacing;
    input.origin = volume->origin;
    input.direction = volume->direction;
    input.scalarData = *voxels;
    return input;
}

// Any thread: the labels present, ascending; false (logged) when there is none.
bool collectLabels(ConvertLabelmapToSurfaceInput& input, const QString& segmentationId)
{
    QList<int> labels;
    int last = 0; // runs of one label are common: look the list up once per run
    for (int value : std::as_const(input.scalarData)) {
        if (value < 1 || value == last)
            continue;
        last = value;
        if (!labels.contains(value))
            labels.append(value);
    }
    std::sort(labels.begin(), labels.end());
    if (labels.isEmpty()) {
        qInfo() << "Surface 计算跳过：Labelmap 没有非背景体素" << segmentationId;
        return false;
    }
    input.segmentIndices = labels;
    return true;
}

} // namespace

std::optional<ConvertLabelmapToSurfaceInput> createConvertLabelmapToSurfaceInput(const QString& segmentationId)
{
    std::optional<ConvertLabelmapToSurfaceInput> input = labelmapSnapshot(segmentationId);
    if (!input || !collectLabels(*input, segmentationId))
        return std::nullopt;
    return input;
}

QFuture<QList<SurfaceData>> updateSurfaceDataAsync(const QString& segmentationId)
{
    const std::optional<ConvertLabelmapToSurfaceInput> input = labelmapSnapshot(segmentationId);
    if (!input)
        return QtFuture::makeReadyFuture(QList<SurfaceData>());
    // The label scan reads every voxel: on the pool with the meshing, not on the GUI thread.
    return common::utils::runOnPool(
        [segmentationId](ConvertLabelmapToSurfaceInput copy) {
            if (!collectLabels(copy, segmentationId))
                return QList<SurfaceData>();
            return convertLabelmapToSurface(copy);
        },
        *input);
}

} // namespace render::polymorphicSegmentation::surface
