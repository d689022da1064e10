/*
 * Decides which segmentation, segment and voxel buffer a stroke in a viewport may write, and looks
 * the buffer up again when a write is due. createEditData branches on the viewport type into the
 * stack or the volume path; both need a visible active segmentation with an active segment, and a
 * volume label map must also belong to the series on show. The resulting context holds ids next to
 * a raw pointer into the segmentation state. currentScalarData uses the ids to repeat the checks
 * and fetch a fresh pointer. A refusal comes back as nullopt or null.
 */
#include "render/tools/segmentation/labelmap_base_tool.h"

#include "render/cache/iimage_volume_cache.h"
#include "render/core/rendering_engine.h"
#include "render/core/stack_viewport.h"
#include "render/core/volume_viewport.h"
#include "render/tools/stateManagement/segmentation/segment_index.h"
#include "render/tools/stateManagement/segmentation/segmentation_state_manager.h"

#include <QDebug>

#include <cmath>

namespace render::tools {

namespace {

namespace seg = stateManagement::segmentation;

bool brushTraceEnabled()
{
    // Evaluated once, on the first call: changing the variable later in the process has no effect.
    // Its presence alone counts, so an empty value also turns the trace on.
    static const bool enabled = qEnvironmentVariableIsSet("DICOM_BRUSH_TRACE");
    return enabled;
}

void logLabelmapEditDataFailure(const QString& viewportId, const QString& reason, const QString& segmentationId)
{
    if (!brushTraceEnabled())
        return;
    QMessageLogger().info() << "BRUSH_DIAG 创建 Labelmap 编辑上下文失败" << "viewportId=" << viewportId
                            << "segmentationId=" << segmentationId << "reason=" << reason;
}

std::optional<QString> visibleActiveSegmentationIdForViewport(const QString& viewportId)
{
    const auto representation = seg::SegmentationStateManager::instance().getActiveSegmentation(viewportId);
    // No active segmentation, a hidden one and one without an id all give nullopt, so a caller
    // that gets a value holds a non-empty id of something the user can see.
    if (!representation || !representation->visible || representation->segmentationId.isEmpty())
        return std::nullopt;
    return representation->segmentationId;
}

std::int64_t voxelCount(const std::array<int, 3>& d)
{
    // Non-positive sizes give 0 instead of a negative or misleading product; two negative sizes
    // would otherwise multiply to a positive count.
    if (d[0] < 1 || d[1] < 1 || d[2] < 1)
        return 0;
    // The cast on the first factor makes the whole product 64-bit. 2048 x 2048 x 1024 is
    // 4294967296, which a 32-bit int cannot hold.
    return std::int64_t(d[0]) * d[1] * d[2];
}

// A volume label map is written only through a viewport that shows the volume it is bound to:
// one of the same size but of another series must never receive the stroke. Compared by id:
// MPR cells by the shown volume id, stack cells by the shown image belonging to that volume.
bool labelmapBelongsToViewport(const QString& segmentationId, const seg::LabelmapSegmentationDataVolume& labelmap,
                               const QString& viewportId)
{
    // Without an engine, without a referenced volume id, or when the id names neither a volume nor
    // a stack viewport, belongs stays false and the write is refused.
    RenderingEngine* engine = RenderingEngine::instance();
    QString shown;
    bool belongs = false;
    if (!labelmap.referencedVolumeId.isEmpty() && engine) {
        if (VolumeViewport* volumeViewport = engine->getVolumeViewport(viewportId)) {
            shown = volumeViewport->volumeId();
            belongs = shown == labelmap.referencedVolumeId;
        } else if (StackViewport* stackViewport = engine->getStackViewport(viewportId)) {
            shown = stackViewport->currentImageId();
            const auto& manager = seg::SegmentationStateManager::instance();
            // May be null when the cache does not hold the volume. The state manager's image
            // mapping then decides alone, and the comparison of dimensions below is skipped.
            const auto reference = render::cache::IImageVolumeCache::instance().getVolume(labelmap.referencedVolumeId);
            // First route for a stack cell: the state manager already maps the shown image to
            // label-map images of this segmentation. Only when it does not is the volume's own
            // image list searched.
            belongs = !shown.isEmpty() && !manager.getLabelmapImageIdsForImageId(segmentationId, shown).isEmpty();
            if (!belongs && !shown.isEmpty())
                belongs = reference && reference->imageIds.contains(shown);
            // The series' volume made again on another grid (images added to the series): the
            // pointer would be placed on that grid and the voxels written on the label map's.
            if (reference && reference->dimensions != labelmap.dimensions)
                belongs = false;
        }
    }
    // Logged whether or not the brush trace is on. An empty "shown" in the message means that no
    // viewport was found or that it shows nothing.
    if (!belongs) {
        qInfo().noquote() << "Labelmap 写入被拒绝：labelmap 不属于该视图显示的序列" << ("viewportId=" + viewportId)
                          << ("segmentationId=" + segmentationId)
                          << ("referencedVolumeId=" + labelmap.referencedVolumeId) << ("shown=" + shown);
    }
    return belongs;
}

} // namespace

LabelmapBaseTool::LabelmapBaseTool(ToolProps props)
    : BaseTool(std::move(props))
{
}

LabelmapBaseTool::~LabelmapBaseTool() = default;

std::optional<LabelmapBaseTool::LabelmapEditData> LabelmapBaseTool::createEditData(const QString& viewportId) const
{
    RenderingEngine* engine = RenderingEngine::instance();
    // The type is itself optional: a missing engine and an id the engine gives no type for both
    // end in nullopt here, before either path is tried.
    const auto type = engine ? engine->getViewportType(viewportId) : std::nullopt;
    if (!type)
        return std::nullopt;
    switch (*type) {
    case RenderViewportType::Stack:
        return createStackEditData(viewportId);
    case RenderViewportType::Volume:
        return createVolumeEditData(viewportId);
    default:
        return std::nullopt;
    }
}

// Builds the context for the shown image. A volume label map takes precedence; only a segmentation
// without one falls back to label-map images kept per stack image. The checks run before the
// writable buffer is asked for, so a refused viewport never requests it.
std::optional<LabelmapBaseTool::LabelmapEditData> LabelmapBaseTool::createStackEditData(
    const QString& viewportId) const
{
    RenderingEngine* engine = RenderingEngine::instance();
    StackViewport* viewport = engine ? engine->getStackViewport(viewportId) : nullptr;
    if (!viewport)
        return std::nullopt;
    const auto segmentationId = visibleActiveSegmentationIdForViewport(viewportId);
    if (!segmentationId)
        return std::nullopt;
    const auto segmentIndex = seg::segmentIndex::getActiveSegmentIndex(*segmentationId);
    if (!segmentIndex)
        return std::nullopt;
    const QString imageId = viewport->currentImageId();
    if (imageId.isEmpty())
        return std::nullopt;

    auto& manager = seg::SegmentationStateManager::instance();
    LabelmapEditData context;
    // Stays 0 even when the label map found below is a volume. currentScalarData therefore
    // recognises a volume label map by its id and not by this field.
    context.viewportType = 0;
    context.viewportId = viewportId;
    context.segmentationId = *segmentationId;
    context.segmentIndex = *segmentIndex;
    context.referencedId = imageId;
    if (const auto* volume = manager.volumeLabelmapData(*segmentationId)) {
        if (!labelmapBelongsToViewport(*segmentationId, *volume, viewportId))
            return std::nullopt;
        // Copied before the writable buffer is requested: volume points into the state and is not
        // read after that call, so nothing here depends on the pointer outliving it.
        const QString volumeId = volume->volumeId;
        QList<int>* buffer = manager.mutableVolumeLabelmapScalarData(*segmentationId);
        if (!buffer)
            return std::nullopt;
        const auto image = viewport->getImageData();
        if (!image || image->dimensions[0] < 1 || image->dimensions[1] < 1)
            return std::nullopt;
        // Rows and columns describe the one shown image, while the buffer spans the whole volume.
        // Dimension 0 is the column count and dimension 1 the row count.
        context.rows = image->dimensions[1];
        context.columns = image->dimensions[0];
        context.labelmapId = volumeId;
        context.scalarData = buffer;
        return context;
    }
    const QList<QString> labelmapImageIds = manager.getLabelmapImageIdsForImageId(*segmentationId, imageId);
    const auto* stack = manager.stackLabelmapData(*segmentationId);
    if (labelmapImageIds.isEmpty() || !stack)
        return std::nullopt;
    // Taken by value for the same reason as the volume id above: stack is not read again once the
    // mutable buffer has been fetched.
    const int rows = stack->rows;
    const int columns = stack->columns;
    // When several label-map images match the shown image, the first one receives the stroke. Its
    // id is stored so that later writes fetch the same image.
    context.labelmapId = labelmapImageIds.first();
    QList<int>* buffer = manager.mutableStackLabelmapScalarData(*segmentationId, context.labelmapId);
    // The buffer must hold the full image, 262144 values for 512 x 512; a larger one is accepted.
    // The product is computed in 64 bits so that it cannot wrap and pass the test.
    if (!buffer || rows < 1 || columns < 1 || std::int64_t(rows) * columns > std::int64_t(buffer->size()))
        return std::nullopt;
    context.rows = rows;
    context.columns = columns;
    context.scalarData = buffer;
    return context;
}

// Builds the context for an MPR cell. Only a volume label map will do, on the same grid as the
// viewport's image. Each refusal names its reason in the trace, except the series check, which
// writes its own message.
std::optional<LabelmapBaseTool::LabelmapEditData> LabelmapBaseTool::createVolumeEditData(
    const QString& viewportId) const
{
    RenderingEngine* engine = RenderingEngine::instance();
    VolumeViewport* viewport = engine ? engine->getVolumeViewport(viewportId) : nullptr;
    if (!viewport) {
        logLabelmapEditDataFailure(viewportId, QStringLiteral("VolumeViewport 不存在"), QString());
        return std::nullopt;
    }
    const auto segmentationId = visibleActiveSegmentationIdForViewport(viewportId);
    if (!segmentationId) {
        logLabelmapEditDataFailure(viewportId, QStringLiteral("没有可见 active segmentation"), QString());
        return std::nullopt;
    }
    const auto segmentIndex = seg::segmentIndex::getActiveSegmentIndex(*segmentationId);
    if (!segmentIndex) {
        logLabelmapEditDataFailure(viewportId, QStringLiteral("没有 active segmentIndex"), *segmentationId);
        return std::nullopt;
    }
    const auto image = viewport->getImageData();
    if (!image) {
        logLabelmapEditDataFailure(viewportId, QStringLiteral("viewport 没有 imageData"), *segmentationId);
        return std::nullopt;
    }
    const auto& d = image->dimensions;
    if (d[0] < 1 || d[1] < 1 || d[2] < 1) {
        logLabelmapEditDataFailure(viewportId, QStringLiteral("imageData dimensions 无效"), *segmentationId);
        return std::nullopt;
    }
    int rows = 0;
    int columns = 0;
    // The size of the viewed plane follows the orientation. For a 512 x 400 x 100 volume, axial
    // gives 400 rows by 512 columns, coronal 100 by 512 and sagittal 100 by 400. An orientation
    // outside these three is refused.
    switch (viewport->orientation()) {
    case render::cache::VolumeOrientation::Axial:
        rows = d[1];
        columns = d[0];
        break;
    case render::cache::VolumeOrientation::Coronal:
        rows = d[2];
        columns = d[0];
        break;
    case render::cache::VolumeOrientation::Sagittal:
        rows = d[2];
        columns = d[1];
        break;
    default:
        logLabelmapEditDataFailure(viewportId, QStringLiteral("当前方向 rows/columns 无效"), *segmentationId);
        return std::nullopt;
    }
    auto& manager = seg::SegmentationStateManager::instance();
    const auto* volume = manager.volumeLabelmapData(*segmentationId);
    if (!volume) {
        logLabelmapEditDataFailure(viewportId, QStringLiteral("segmentation 没有 volume labelmap"), *segmentationId);
        return std::nullopt;
    }
    // Dimensions must match exactly, since an index computed on the image's grid would name
    // another voxel on a different one. The buffer must also cover each voxel; d was checked to be
    // positive above, so the required count is at least 1.
    if (volume->volumeId.isEmpty() || volume->dimensions != d
        || std::int64_t(volume->scalarData.size()) < voxelCount(d)) {
        logLabelmapEditDataFailure(viewportId, QStringLiteral("volume labelmap 元数据或 scalarData 尺寸不匹配"),
                                   *segmentationId);
        return std::nullopt;
    }
    if (!labelmapBelongsToViewport(*segmentationId, *volume, viewportId))
        return std::nullopt;
    // Both ids are copied out before the mutable access below, after which volume is no longer
    // used.
    const QString volumeId = volume->volumeId;
    const QString referencedVolumeId = volume->referencedVolumeId;
    QList<int>* buffer = manager.mutableVolumeLabelmapScalarData(*segmentationId);
    if (!buffer) {
        logLabelmapEditDataFailure(viewportId, QStringLiteral("volume labelmap scalarData 为空"), *segmentationId);
        return std::nullopt;
    }
    return LabelmapEditData{.viewportType = 1,
                            .viewportId = viewportId,
                            .segmentationId = *segmentationId,
                            .segmentIndex = *segmentIndex,
                            .referencedId = referencedVolumeId,
                            .labelmapId = volumeId,
                            .rows = rows,
                            .columns = columns,
                            .scalarData = buffer};
}

// The result is not clamped to the image: a pointer beside it gives a negative index or one past
// the last pixel, so callers must test the range themselves.
std::optional<std::pair<std::int32_t, std::int32_t>> LabelmapBaseTool::currentPointToImageIndex(
    const ToolEvent& event) const
{
    if (!event.currentPoints.world)
        return std::nullopt;
    RenderingEngine* engine = RenderingEngine::instance();
    StackViewport* viewport = engine ? engine->getStackViewport(event.viewportId) : nullptr;
    if (!viewport)
        return std::nullopt;
    const auto index = viewport->worldToIndex(*event.currentPoints.world);
    if (!index)
        return std::nullopt;
    // A half moves away from zero: 2.5 becomes 3 and -0.5 becomes -1, so a pointer exactly on the
    // outer edge of pixel 0 already counts as outside.
    const double column = std::round((*index)[0]);
    const double row = std::round((*index)[1]);
    // Outside the int range there is no pixel to name.
    constexpr double limit = 2147483647.0;
    // Written as a negated "within" test so that NaN, for which each comparison is false, is
    // refused too. Converting such a value to an integer would be undefined behaviour.
    if (!(std::fabs(column) <= limit && std::fabs(row) <= limit))
        return std::nullopt;
    return std::pair<std::int32_t, std::int32_t>{std::int32_t(column), std::int32_t(row)};
}

// Keeps the fraction, unlike the stack version, and does not check the index against the volume's
// dimensions.
std::optional<std::array<double, 3>> LabelmapBaseTool::currentPointToVolumeIndex(const ToolEvent& event) const
{
    if (!event.currentPoints.world)
        return std::nullopt;
    RenderingEngine* engine = RenderingEngine::instance();
    VolumeViewport* viewport = engine ? engine->getVolumeViewport(event.viewportId) : nullptr;
    if (!viewport)
        return std::nullopt;
    const auto image = viewport->getImageData();
    // worldToIndex is a callable held by the image and may be unset, so it is tested before the
    // call.
    if (!image || !image->worldToIndex)
        return std::nullopt;
    return image->worldToIndex(*event.currentPoints.world);
}

bool LabelmapBaseTool::hasVolumeLabelmapData(const QString& segmentationId) const
{
    return seg::SegmentationStateManager::instance().volumeLabelmapData(segmentationId) != nullptr;
}

void LabelmapBaseTool::triggerLabelmapModified(const QString& segmentationId, const QList<int>& modifiedSlices,
                                               std::optional<int> segmentIndex) const
{
    seg::SegmentationStateManager::instance().triggerSegmentationDataModified(segmentationId, modifiedSlices,
                                                                              segmentIndex);
}

// Ignores context.scalarData, which may be stale, and finds the buffer again through the ids. Call
// it before each write and do not keep the result across a state change. Having no visible active
// segmentation counts as a mismatch, because an empty optional never equals the context's id.
QList<int>* LabelmapBaseTool::currentScalarData(const LabelmapEditData& context) const
{
    auto& manager = seg::SegmentationStateManager::instance();
    // While the state reports a segmentation as pending for this viewport, writing is refused
    // before anything else is looked up.
    if (manager.isSegmentationPending(context.viewportId))
        return nullptr;
    // The cell may show another segmentation since the press, or none: the one the stroke began
    // in is hidden there, and a voxel written into it would not be seen.
    if (visibleActiveSegmentationIdForViewport(context.viewportId) != context.segmentationId)
        return nullptr;
    // A volume label map under another id is not the one the stroke began in. A volume context
    // then ends in null below, while a stack context still tries its id among the per-image label
    // maps.
    const auto* volume = manager.volumeLabelmapData(context.segmentationId);
    if (volume && volume->volumeId == context.labelmapId) {
        // The viewport may have changed series since the press.
        if (!labelmapBelongsToViewport(context.segmentationId, *volume, context.viewportId))
            return nullptr;
        QList<int>* buffer = manager.mutableVolumeLabelmapScalarData(context.segmentationId);
        // The fills also check the buffer against the dimensions they are given.
        if (!buffer || std::int64_t(buffer->size()) < voxelCount(volume->dimensions))
            return nullptr;
        return buffer;
    }
    if (context.viewportType != 0)
        return nullptr;
    QList<int>* buffer = manager.mutableStackLabelmapScalarData(context.segmentationId, context.labelmapId);
    // Rows and columns date from the creation of the context, so a buffer that has since become
    // smaller is refused instead of being written past its end.
    if (!buffer || std::int64_t(context.rows) * context.columns > std::int64_t(buffer->size()))
        return nullptr;
    return buffer;
}

} // namespace render::tools
