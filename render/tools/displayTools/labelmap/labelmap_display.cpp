#include "render/tools/displayTools/labelmap/labelmap_display.h"

#include "data/dicom/metadata/metadata_registry.h"
#include "data/dicom/metadata/modules.h"
#include "render/cache/iimage_volume_cache.h"
#include "render/core/stack_viewport.h"
#include "render/core/viewport.h"
#include "render/core/volume_viewport.h"
#include "render/tools/stateManagement/segmentation/segmentation_state_manager.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>

namespace render::tools::displayTools::labelmap {

namespace {

using stateManagement::segmentation::SegmentationRepresentation;
using stateManagement::segmentation::SegmentationStateManager;
using stateManagement::segmentation::SegmentRepresentationState;
using ColorTable = QList<std::array<double, 4>>;

double unitChannel(double value)
{
    // NaN would otherwise pass through std::clamp unchanged.
    return std::isnan(value) ? 0.0 : std::clamp(value, 0.0, 1.0);
}

ColorTable buildColorTable(int colorLUTIndex, const QHash<int, SegmentRepresentationState>& segmentStates, bool active)
{
    const auto source = SegmentationStateManager::instance().getColorLUT(colorLUTIndex);
    if (!source)
        return {};
    ColorTable table = *source;
    const double factor = active ? 0.5 : 0.4;
    for (qsizetype i = 0; i < table.size(); ++i) {
        auto& entry = table[i];
        for (int channel = 0; channel < 3; ++channel)
            entry[channel] = unitChannel(entry[channel]);
        const auto state = segmentStates.constFind(int(i));
        if (state != segmentStates.cend() && !state->visible)
            entry[3] = 0.0;
        else
            entry[3] = unitChannel(entry[3]) * factor;
    }
    if (!table.isEmpty())
        table[0][3] = 0.0;
    return table;
}

// X*Y*Z in 64 bits; 0 unless every dimension is positive.
std::int64_t voxelCount(const std::array<int, 3>& dimensions)
{
    if (dimensions[0] <= 0 || dimensions[1] <= 0 || dimensions[2] <= 0)
        return 0;
    return std::int64_t(dimensions[0]) * dimensions[1] * dimensions[2];
}

// The volume voxels when the form, its list and its dimensions agree on at least X*Y*Z voxels.
const QList<int>* usableVolumeVoxels(const QString& segmentationId)
{
    auto& manager = SegmentationStateManager::instance();
    const auto* volume = manager.volumeLabelmapData(segmentationId);
    const QList<int>* voxels = manager.volumeLabelmapScalarData(segmentationId);
    if (!volume || !voxels || voxels->isEmpty())
        return nullptr;
    const std::int64_t count = voxelCount(volume->dimensions);
    if (count == 0 || std::int64_t(voxels->size()) < count)
        return nullptr;
    return voxels;
}

std::optional<Viewport::LabelmapOverlayImage> volumeOverlayImageForRepresentation(
    const SegmentationRepresentation& representation)
{
    const QList<int>* voxels = usableVolumeVoxels(representation.segmentationId);
    if (!voxels)
        return std::nullopt;
    Viewport::LabelmapOverlayImage image;
    image.dimensions = SegmentationStateManager::instance().volumeLabelmapData(representation.segmentationId)->dimensions;
    image.scalarData = voxels;
    image.colorTable = buildColorTable(representation.colorLUTIndex, representation.segmentStates,
                                       representation.active);
    return image;
}

// The slice of a resampled volume that is the image itself (its place and pixel grid), or -1: where
// a tilt was corrected, or the image lies between grid slices, no slice of the grid is the image.
qsizetype resampledSliceOf(const render::cache::IImageVolume& volume, const QString& imageId)
{
    if (volume.tiltCorrected)
        return -1;
    const auto plane = data::dicom::MetaData::instance().get<data::dicom::ImagePlaneModuleMetadata>(imageId);
    if (!plane || !plane->imagePositionPatient || plane->imagePositionPatient->size() < 3)
        return -1;
    double index[3];
    for (int axis = 0; axis < 3; ++axis) {
        double along = 0.0;
        for (int r = 0; r < 3; ++r)
            along += ((*plane->imagePositionPatient)[size_t(r)] - volume.origin[size_t(r)])
                     * volume.direction[size_t(axis * 3 + r)];
        index[axis] = along / volume.spacing[size_t(axis)];
    }
    const double slice = std::round(index[2]);
    if (std::abs(index[0]) > 1e-3 || std::abs(index[1]) > 1e-3 || std::abs(index[2] - slice) > 1e-3 || slice < 0
        || slice >= volume.dimensions[2])
        return -1;
    return qsizetype(slice);
}

// Slice k of the volume label map cut out for a stack image, or nothing.
std::optional<QList<int>> volumeSliceForImage(const QString& segmentationId, const QString& imageId,
                                              std::array<int, 3>& dimensions)
{
    auto& manager = SegmentationStateManager::instance();
    const auto* volume = manager.volumeLabelmapData(segmentationId);
    if (!volume || volume->referencedVolumeId.isEmpty())
        return std::nullopt;
    const auto referenced = render::cache::IImageVolumeCache::instance().getVolume(volume->referencedVolumeId);
    // A volume made again on another grid (images added to the series) numbers its slices
    // otherwise than the label map: a slice of it would show on the wrong image.
    if (!referenced || referenced->dimensions != volume->dimensions)
        return std::nullopt;
    const qsizetype k =
        referenced->resampled ? resampledSliceOf(*referenced, imageId) : referenced->imageIds.indexOf(imageId);
    const QList<int>* voxels = usableVolumeVoxels(segmentationId);
    dimensions = volume->dimensions;
    if (k < 0 || !voxels || k >= dimensions[2])
        return std::nullopt;
    const std::int64_t sliceSize = std::int64_t(dimensions[0]) * dimensions[1];
    const std::int64_t start = sliceSize * k;
    return QList<int>(voxels->cbegin() + start, voxels->cbegin() + start + sliceSize);
}

std::optional<Viewport::LabelmapOverlayImage> stackOverlayImageForViewport(
    const StackViewport& viewport, const SegmentationRepresentation& representation)
{
    const QString imageId = viewport.currentImageId();
    if (imageId.isEmpty())
        return std::nullopt;
    auto& manager = SegmentationStateManager::instance();
    const QString& segmentationId = representation.segmentationId;

    // The stack form records one size for all its images; a buffer made for another size
    // would be read past its end or with the wrong row length, so it is not used.
    const QList<int>* stackSlice = nullptr;
    int columns = 0;
    int rows = 0;
    const QList<QString> labelmapImageIds = manager.getLabelmapImageIdsForImageId(segmentationId, imageId);
    if (!labelmapImageIds.isEmpty()) {
        const auto* stack = manager.stackLabelmapData(segmentationId);
        const QList<int>* voxels = manager.stackLabelmapScalarData(segmentationId, labelmapImageIds.first());
        if (stack && voxels && !voxels->isEmpty() && stack->columns > 0 && stack->rows > 0
            && std::int64_t(voxels->size()) == std::int64_t(stack->columns) * stack->rows) {
            stackSlice = voxels;
            columns = stack->columns;
            rows = stack->rows;
        }
    }

    std::array<int, 3> volumeDimensions{0, 0, 0};
    std::optional<QList<int>> volumeSlice = volumeSliceForImage(segmentationId, imageId, volumeDimensions);

    Viewport::LabelmapOverlayImage image;
    if (stackSlice && volumeSlice && volumeDimensions[0] == columns && volumeDimensions[1] == rows) {
        auto merged = std::make_shared<QList<int>>(*stackSlice);
        int* out = merged->data();
        const int* fromVolume = volumeSlice->constData();
        for (qsizetype i = 0; i < merged->size(); ++i) {
            if (fromVolume[i] > 0)
                out[i] = fromVolume[i];
        }
        image.dimensions = {columns, rows, 1};
        image.scalarData = merged.get();
        image.ownedScalarData = std::move(merged);
    } else if (stackSlice) {
        image.dimensions = {columns, rows, 1};
        image.scalarData = stackSlice;
    } else if (volumeSlice) {
        auto owned = std::make_shared<QList<int>>(std::move(*volumeSlice));
        image.dimensions = {volumeDimensions[0], volumeDimensions[1], 1};
        image.scalarData = owned.get();
        image.ownedScalarData = std::move(owned);
    } else {
        return std::nullopt;
    }
    image.colorTable = buildColorTable(representation.colorLUTIndex, representation.segmentStates,
                                       representation.active);
    return image;
}

bool hasVolumeForm(const QString& segmentationId)
{
    return SegmentationStateManager::instance().volumeLabelmapData(segmentationId) != nullptr;
}

} // namespace

bool render(Viewport& viewport, const SegmentationRepresentation& representation)
{
    const QString& id = representation.segmentationId;
    auto* stackViewport = dynamic_cast<StackViewport*>(&viewport);
    auto* volumeViewport = dynamic_cast<VolumeViewport*>(&viewport);
    if ((!stackViewport && !volumeViewport) || !representation.visible) {
        viewport.removeLabelmapOverlayActor(id);
        return false;
    }
    if (stackViewport) {
        const auto image = stackOverlayImageForViewport(*stackViewport, representation);
        if (!image) {
            viewport.removeLabelmapOverlayActor(id);
            return false;
        }
        if (viewport.hasLabelmapOverlayActor(id)) {
            viewport.updateLabelmapOverlayActorData(id, *image->scalarData, {});
            viewport.updateLabelmapOverlayActorColorTable(id, image->colorTable);
        } else {
            viewport.upsertLabelmapOverlayActor(id, *image);
        }
        return true;
    }
    if (!hasVolumeForm(id)) {
        viewport.removeLabelmapOverlayActor(id);
        return false;
    }
    if (viewport.hasLabelmapOverlayActor(id)) {
        viewport.updateLabelmapOverlayActorColorTable(
            id, buildColorTable(representation.colorLUTIndex, representation.segmentStates, representation.active));
        return true;
    }
    const auto image = volumeOverlayImageForRepresentation(representation);
    if (!image) {
        viewport.removeLabelmapOverlayActor(id);
        return false;
    }
    viewport.upsertLabelmapOverlayActor(id, *image);
    return true;
}

bool updateRepresentationData(Viewport& viewport, const SegmentationRepresentation& representation,
                              const QList<int>& modifiedSlices)
{
    if (!representation.visible)
        return false;
    const QString& id = representation.segmentationId;
    if (auto* stackViewport = dynamic_cast<StackViewport*>(&viewport)) {
        const auto image = stackOverlayImageForViewport(*stackViewport, representation);
        if (!image)
            return false;
        if (viewport.hasLabelmapOverlayActor(id))
            viewport.updateLabelmapOverlayActorData(id, *image->scalarData, {});
        else
            viewport.upsertLabelmapOverlayActor(id, *image);
        return true;
    }
    if (dynamic_cast<VolumeViewport*>(&viewport)) {
        if (!viewport.hasLabelmapOverlayActor(id)) {
            const auto image = volumeOverlayImageForRepresentation(representation);
            if (!image)
                return false;
            viewport.upsertLabelmapOverlayActor(id, *image);
            return true;
        }
        const QList<int>* voxels = usableVolumeVoxels(id);
        if (!voxels)
            return false;
        viewport.updateLabelmapOverlayActorData(id, *voxels, modifiedSlices);
        return true;
    }
    return false;
}

void removeRepresentation(Viewport& viewport, const QString& segmentationId)
{
    viewport.removeLabelmapOverlayActor(segmentationId);
}

} // namespace render::tools::displayTools::labelmap
