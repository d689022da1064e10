/*
 * Counts the voxels of the requested segments and turns the counts into volumes, in two stages.
 * createGetStatisticsInput checks the stored label map against the cached reference volume and
 * gathers what the count needs into a plain input. getStatistics then works from that input alone,
 * which lets getStatisticsAsync run it away from the GUI thread. It repeats the size and index
 * checks, because an input can also be put together without the first stage.
 */
#include "render/tools/utilities/segmentation/get_statistics.h"

#include "common/utils/pool_tasks.h"
#include "render/cache/iimage_volume_cache.h"
#include "render/tools/stateManagement/segmentation/segmentation_state_manager.h"

#include <QDebug>
#include <QSet>
#include <QThreadPool>

#include <algorithm>

namespace render::tools::utilities::segmentation {

namespace {

// Drops label 0 and negative indices and keeps each remaining one once, so {3, 1, 3, 0} becomes
// {1, 3}. Applying it to a list that is already normalised changes nothing.
QList<int> normalizedSegmentIndices(const QList<int>& indices)
{
    QList<int> result;
    for (int index : indices) {
        if (index >= 1 && !result.contains(index))
            result.append(index);
    }
    std::sort(result.begin(), result.end());
    return result;
}

std::int64_t voxelCountOf(const std::array<int, 3>& dimensions)
{
    // Each factor is widened before multiplying: 2048 x 2048 x 1024 is 4294967296, which no longer
    // fits a 32-bit int.
    return std::int64_t(dimensions[0]) * std::int64_t(dimensions[1]) * std::int64_t(dimensions[2]);
}

} // namespace

std::optional<GetStatisticsInput> createGetStatisticsInput(const QString& segmentationId,
                                                           const QList<int>& segmentIndices, StatisticsMode mode)
{
    const QList<int> indices = normalizedSegmentIndices(segmentIndices);
    if (segmentationId.isEmpty() || indices.isEmpty())
        return std::nullopt;
    auto& manager = stateManagement::segmentation::SegmentationStateManager::instance();
    const auto* labelmap = manager.volumeLabelmapData(segmentationId);
    const QList<int>* voxels = manager.volumeLabelmapScalarData(segmentationId);
    if (!labelmap || !voxels || labelmap->referencedVolumeId.isEmpty())
        return std::nullopt;
    const std::int64_t count = voxelCountOf(labelmap->dimensions);
    // Two negative dimensions multiply to a positive count, so the first two are tested on their
    // own. With both positive and the count above 0, the third must be positive as well.
    if (count <= 0 || labelmap->dimensions[0] <= 0 || labelmap->dimensions[1] <= 0 || count != voxels->size())
        return std::nullopt;
    const auto volume = render::cache::IImageVolumeCache::instance().getVolume(labelmap->referencedVolumeId);
    // The spacing below is taken from this volume, so its grid must match the label map's;
    // otherwise the voxel size would belong to a different grid.
    if (!volume || volume->dimensions[0] != labelmap->dimensions[0] || volume->dimensions[1] != labelmap->dimensions[1]
        || volume->dimensions[2] != labelmap->dimensions[2]) {
        qInfo() << "分割统计跳过：reference volume 未命中或维度不一致" << segmentationId << labelmap->referencedVolumeId;
        return std::nullopt;
    }
    GetStatisticsInput input;
    input.segmentationId = segmentationId;
    input.segmentIndices = indices;
    input.dimensions = labelmap->dimensions;
    input.scalarData = *voxels;
    input.spacing = volume->spacing;
    input.mode = mode;
    return input;
}

GetStatisticsResult getStatistics(const GetStatisticsInput& input)
{
    GetStatisticsResult result;
    const QList<int> indices = normalizedSegmentIndices(input.segmentIndices);
    const std::int64_t count = voxelCountOf(input.dimensions);
    if (input.segmentationId.isEmpty() || indices.isEmpty() || input.dimensions[0] <= 0 || input.dimensions[1] <= 0
        || count <= 0 || count != input.scalarData.size())
        return result;
    const QSet<int> wanted(indices.cbegin(), indices.cend());
    for (int index : indices)
        result.segments.insert(index, {index, 0, {QStringLiteral("volume"), QStringLiteral("Volume"), 0.0,
                                                  QStringLiteral("mm³")}});
    // Counts per label first; the hash is touched once per requested label, not per voxel.
    QHash<int, std::int64_t> counts;
    for (int label : input.scalarData) {
        // The plain comparison runs first, so background voxels skip the set lookup.
        if (label >= 1 && wanted.contains(label))
            ++counts[label];
    }
    // Spacing 0.5 x 0.5 x 2.0 gives 0.5 mm³ per voxel, so 1000 voxels make 500 mm³.
    const double voxelVolume = input.spacing[0] * input.spacing[1] * input.spacing[2];
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        // counts holds only wanted labels, so the entry already exists with its name and unit, and
        // only the numbers are filled in.
        SegmentStatistics& entry = result.segments[it.key()];
        entry.voxelCount = it.value();
        entry.volume.value = double(it.value()) * voxelVolume;
    }
    result.success = true;
    qInfo().noquote() << "分割体积统计完成:" << ("segmentationId=" + input.segmentationId)
                      << ("segments=" + QString::number(result.segments.size()));
    return result;
}

QFuture<GetStatisticsResult> getStatisticsAsync(const GetStatisticsInput& input)
{
    return common::utils::runOnPool([](const GetStatisticsInput& copy) { return getStatistics(copy); }, input);
}

} // namespace render::tools::utilities::segmentation
