/*
 * Builds label overlays (voxels, dimensions and colour table) from the segmentation state and
 * hands them to a viewport. A stack viewport gets one flat image: the stack form's slice, the
 * volume form's labels for the same image, or both merged. A volume viewport gets the volume
 * form's whole voxel list. render also removes an overlay that has nothing to show, while
 * updateRepresentationData sends voxels after an edit. On a volume viewport that already has its
 * overlay, render refreshes just the colours, so edited voxels have to come through the update.
 * Voxel lists are borrowed from the state manager unless one had to be built here.
 */
#include "render/tools/displayTools/labelmap/labelmap_display.h"

#include "data/dicom/metadata/metadata_registry.h"
#include "data/dicom/metadata/modules.h"
#include "render/cache/iimage_volume_cache.h"
#include "render/core/stack_viewport.h"
#include "render/core/viewport.h"
#include "render/core/volume_viewport.h"
#include "render/tools/segmentation/brush_fill.h"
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
using Vec3 = std::array<double, 3>;

// 67,108,864 pixels; an image of 8192 by 8192 just fits.
constexpr std::int64_t kLargestImagePixels = std::int64_t(1) << 26;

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
        // A segment without a recorded state counts as visible.
        if (state != segmentStates.cend() && !state->visible)
            entry[3] = 0.0;
        else
            entry[3] = unitChannel(entry[3]) * factor;
    }
    // Label 0 marks voxels without a segment, so it stays transparent whatever its table entry or
    // state says.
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
    // A longer list is accepted, as the readers index within X*Y*Z; a shorter one would be read
    // past its end.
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
    // The lookup can be dereferenced without a test because usableVolumeVoxels returned voxels,
    // which it does only when this data exists.
    image.dimensions = SegmentationStateManager::instance().volumeLabelmapData(representation.segmentationId)->dimensions;
    // Borrowed from the manager, with no owner set in the image, so the list must outlive the
    // image's use of it.
    image.scalarData = voxels;
    image.colorTable = buildColorTable(representation.colorLUTIndex, representation.segmentStates,
                                       representation.active);
    return image;
}

// A resampled volume's label map as one of its images shows it: each pixel takes the label of the
// grid voxel nearest to where the files put that pixel, the voxel a stroke at that pixel paints.
// Nothing when the image has no place or size.
std::optional<QList<int>> resampledLabelsForImage(const render::cache::IImageVolume& volume, const QList<int>& voxels,
                                                  const std::array<int, 3>& labelDimensions, const QString& imageId,
                                                  std::array<int, 3>& dimensions)
{
    const auto plane = data::dicom::MetaData::instance().get<data::dicom::ImagePlaneModuleMetadata>(imageId);
    // The size tests are written as negated comparisons so that NaN fails them too.
    if (!plane || !plane->imagePositionPatient || plane->imagePositionPatient->size() < 3 || !plane->rows
        || !plane->columns || !(*plane->rows >= 1.0) || !(*plane->columns >= 1.0))
        return std::nullopt;
    // Returns a unit vector, or the fallback when the values are missing, too few or of zero
    // length. Scaling to length 1 matters because the vector is later multiplied by a spacing to
    // make a step of exactly one pixel.
    const auto axis = [](const data::dicom::OptionalNumberList& values, Vec3 fallback) {
        if (!values || values->size() < 3)
            return fallback;
        const Vec3 v{(*values)[0], (*values)[1], (*values)[2]};
        const double length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        return length > 0.0 ? Vec3{v[0] / length, v[1] / length, v[2] / length} : fallback;
    };
    // Missing, zero, negative and NaN spacings all become 1, so a step never collapses to nothing.
    const auto spacing = [](const std::optional<double>& value) { return value && *value > 0.0 ? *value : 1.0; };
    // As the volume's layout reads them: columns step along the row direction.
    const Vec3 row = axis(plane->rowCosines, {1.0, 0.0, 0.0});
    const Vec3 column = axis(plane->columnCosines, {0.0, 1.0, 0.0});
    const double columnSpacing = spacing(plane->columnPixelSpacing);
    const double rowSpacing = spacing(plane->rowPixelSpacing);
    const int columns = int(*plane->columns);
    const int rows = int(*plane->rows);
    // The size comes from the file's tags: no image larger than any the volume could hold.
    if (std::int64_t(columns) * rows > kLargestImagePixels)
        return std::nullopt;
    const Vec3 position{(*plane->imagePositionPatient)[0], (*plane->imagePositionPatient)[1],
                        (*plane->imagePositionPatient)[2]};

    // The grid index of the first pixel and its steps per column and per row: the map is affine.
    const auto indexOf = [&volume](const Vec3& world) {
        return render::tools::segmentation::fill::worldToVolumeIndex(volume, world);
    };
    // Three conversions are enough for the whole image: the first pixel, its neighbour in the next
    // column and its neighbour in the next row. The differences give the index steps, and every
    // other pixel follows by multiplying them.
    const std::optional<Vec3> origin = indexOf(position);
    const std::optional<Vec3> nextColumn =
        indexOf({position[0] + columnSpacing * row[0], position[1] + columnSpacing * row[1],
                 position[2] + columnSpacing * row[2]});
    const std::optional<Vec3> nextRow = indexOf({position[0] + rowSpacing * column[0],
                                                 position[1] + rowSpacing * column[1],
                                                 position[2] + rowSpacing * column[2]});
    if (!origin || !nextColumn || !nextRow)
        return std::nullopt;
    Vec3 perColumn{};
    Vec3 perRow{};
    for (size_t a = 0; a < 3; ++a) {
        perColumn[a] = (*nextColumn)[a] - (*origin)[a];
        perRow[a] = (*nextRow)[a] - (*origin)[a];
    }

    // Starts as all zeros, so pixels that fall outside the grid show no label.
    QList<int> labels(qsizetype(columns) * rows, 0);
    int* out = labels.data();
    for (int j = 0; j < rows; ++j) {
        for (int i = 0; i < columns; ++i, ++out) {
            std::array<std::int64_t, 3> voxel{};
            bool inside = true;
            for (size_t a = 0; a < 3 && inside; ++a) {
                // Rounded as the brush rounds the voxel under the pointer.
                const double rounded = std::round((*origin)[a] + i * perColumn[a] + j * perRow[a]);
                // Tested while still a double, so a negative, huge or NaN index is rejected before
                // the conversion to an integer. An index of -0.4 still counts as voxel 0, while
                // -0.5 rounds to -1 and is outside.
                inside = rounded >= 0.0 && rounded < double(labelDimensions[a]);
                voxel[a] = inside ? std::int64_t(rounded) : 0;
            }
            // The first axis varies fastest, then the second, then the third. In a grid 4 wide and
            // 3 high, voxel (1, 2, 1) is at 1 + 4 * (2 + 3 * 1) = 21. The list is long enough
            // because the caller got it from usableVolumeVoxels.
            if (inside)
                *out = voxels[qsizetype(
                    voxel[0] + labelDimensions[0] * (voxel[1] + std::int64_t(labelDimensions[1]) * voxel[2]))];
        }
    }
    dimensions = {columns, rows, 1};
    return labels;
}

// Slice k of the volume label map cut out for a stack image, or nothing.
std::optional<QList<int>> volumeSliceForImage(const QString& segmentationId, const QString& imageId,
                                              std::array<int, 3>& dimensions)
{
    auto& manager = SegmentationStateManager::instance();
    const auto* volume = manager.volumeLabelmapData(segmentationId);
    if (!volume || volume->referencedVolumeId.isEmpty())
        return std::nullopt;
    // The label map itself doesn't say which image belongs to which slice; the referenced volume
    // does, so without it in the cache there is no slice to give.
    const auto referenced = render::cache::IImageVolumeCache::instance().getVolume(volume->referencedVolumeId);
    // A volume made again on another grid (images added to the series) numbers its slices
    // otherwise than the label map: a slice of it would show on the wrong image.
    if (!referenced || referenced->dimensions != volume->dimensions)
        return std::nullopt;
    const QList<int>* voxels = usableVolumeVoxels(segmentationId);
    if (!voxels)
        return std::nullopt;
    // A resampled volume's slices are grid slices, not its images.
    if (referenced->resampled)
        return resampledLabelsForImage(*referenced, *voxels, volume->dimensions, imageId, dimensions);
    // The position in the volume's image list is the slice number; an image from outside the
    // volume gives -1 and is turned away below.
    const qsizetype k = referenced->imageIds.indexOf(imageId);
    // Filled before the range check, so the caller may read it only when a slice is returned.
    dimensions = volume->dimensions;
    if (k < 0 || k >= dimensions[2])
        return std::nullopt;
    // Slices lie one after another: at 512 by 512, slice 3 starts at element 786,432. The 64-bit
    // product keeps large volumes from overflowing.
    const std::int64_t sliceSize = std::int64_t(dimensions[0]) * dimensions[1];
    const std::int64_t start = sliceSize * k;
    // A copy, so later edits of the volume reach the overlay only when the slice is cut again.
    return QList<int>(voxels->cbegin() + start, voxels->cbegin() + start + sliceSize);
}

// Gathers the labels for the image now shown from both forms the segmentation may have. Equal
// sizes are merged; if the sizes differ, the stack form is used and the volume's labels are left
// out.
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
        // When several label images belong to the shown image, the first one is used.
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
    // Both lists are walked with one index below, so they must have the same row length and row
    // count.
    if (stackSlice && volumeSlice && volumeDimensions[0] == columns && volumeDimensions[1] == rows) {
        // Merges into a copy, so that the volume's labels don't get written into the stored stack
        // slice.
        auto merged = std::make_shared<QList<int>>(*stackSlice);
        int* out = merged->data();
        const int* fromVolume = volumeSlice->constData();
        for (qsizetype i = 0; i < merged->size(); ++i) {
            // The volume's label wins wherever it has one, and its zeros leave the stack's label
            // alone: stack 1, 1, 0 and volume 0, 2, 3 give 1, 2, 3.
            if (fromVolume[i] > 0)
                out[i] = fromVolume[i];
        }
        image.dimensions = {columns, rows, 1};
        // The plain pointer is taken before the move, which empties merged. The list itself stays
        // where it is, kept alive by ownedScalarData.
        image.scalarData = merged.get();
        image.ownedScalarData = std::move(merged);
    } else if (stackSlice) {
        image.dimensions = {columns, rows, 1};
        // The manager's own list, used without a copy and so without an owner in the image.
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
    // Hiding a representation removes its overlay, so showing it again builds a new one from the
    // current voxels.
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
        // An existing overlay gets both voxels and colours, since the shown image may have changed
        // since the last render.
        if (viewport.hasLabelmapOverlayActor(id)) {
            // A merged or cut-out list belongs to the local image, so this reference is good only
            // until the block ends.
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
    // Colours and segment visibility are refreshed without going through the voxels again, which
    // for a whole volume would be costly.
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
        // Without a usable image the present overlay is left as it is; removing it is up to
        // render.
        const auto image = stackOverlayImageForViewport(*stackViewport, representation);
        if (!image)
            return false;
        // The stack path builds the shown slice again in full, so modifiedSlices plays no part
        // here.
        if (viewport.hasLabelmapOverlayActor(id))
            viewport.updateLabelmapOverlayActorData(id, *image->scalarData, {});
        else
            viewport.upsertLabelmapOverlayActor(id, *image);
        return true;
    }
    if (dynamic_cast<VolumeViewport*>(&viewport)) {
        // With no overlay to update, the whole image is sent, including its colour table; the
        // slice list is not needed then.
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
        // Passes the complete list along with the edited slices, so the viewport can tell which
        // part changed.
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
