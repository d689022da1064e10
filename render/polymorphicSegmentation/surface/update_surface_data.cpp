#include "render/polymorphicSegmentation/surface/update_surface_data.h"

#include "render/cache/iimage_volume_cache.h"
#include "render/tools/stateManagement/segmentation/segmentation_state_manager.h"

#include <QDebug>

#include <algorithm>

namespace render::polymorphicSegmentation::surface {

std::optional<ConvertLabelmapToSurfaceInput> createConvertLabelmapToSurfaceInput(const QString& segmentationId)
{
    if (segmentationId.isEmpty())
        return std::nullopt;
    auto& manager = render::tools::stateManagement::segmentation::SegmentationStateManager::instance();
    const auto* labelmap = manager.volumeLabelmapData(segmentationId);
    const QList<int>* voxels = manager.volumeLabelmapScalarData(segmentationId);
    if (!labelmap || !voxels || voxels->isEmpty() || labelmap->referencedVolumeId.isEmpty())
        return std::nullopt;

    QList<int> labels;
    int last = 0; // runs of one label are common: look the list up once per run
    for (int value : *voxels) {
        if (value < 1 || value == last)
            continue;
        last = value;
        if (!labels.contains(value))
            labels.append(value);
    }
    std::sort(labels.begin(), labels.end());
    if (labels.isEmpty()) {
        qInfo() << "Surface 计算跳过：Labelmap 没有非背景体素" << segmentationId;
        return std::nullopt;
    }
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
    input.segmentIndices = labels;
    return input;
}

QFuture<QList<SurfaceData>> updateSurfaceDataAsync(const QString& segmentationId)
{
    const std::optional<ConvertLabelmapToSurfaceInput> input = createConvertLabelmapToSurfaceInput(segmentationId);
    if (!input)
        return QtFuture::makeReadyFuture(QList<SurfaceData>());
    return convertLabelmapToSurfaceAsync(*input);
}

} // namespace render::polymorphicSegmentation::surface
