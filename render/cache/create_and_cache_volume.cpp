#include "render/cache/create_and_cache_volume.h"

#include "common/utils/pool_tasks.h"
#include "common/utils/work_pool.h"
#include "data/dicom/frame_records.h"
#include "data/dicom/future_utils.h"
#include "data/dicom/image_id.h"
#include "data/dicom/metadata/metadata_manager.h"
#include "data/dicom/metadata/metadata_registry.h"
#include "data/dicom/wadouri/data_set_cache_manager.h"
#include "render/cache/frame_decoder.h"
#include "render/cache/iimage_cache.h"
#include "render/cache/iimage_volume_cache.h"
#include "render/cache/image_loader.h"
#include "render/cache/stack_layout.h"
#include "render/cache/volume_resample.h"
#include "render/cache/voxel_buffer.h"
#include "render/core/utilities/sort_image_ids.h"

#include <QCoreApplication>
#include <QFutureWatcher>
#include <QHash>
#include <QPointer>
#include <QPromise>
#include <QSet>
#include <QThread>
#include <QThreadPool>

#include <vtkDataArray.h>
#include <vtkImageData.h>
#include <vtkMatrix3x3.h>
#include <vtkNew.h>
#include <vtkPointData.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

namespace render::cache {

namespace {

[[noreturn]] void fail(const char* text)
{
    throw std::runtime_error(text);
}

QFuture<IImageVolume> makeFailedVolumeFuture(const char* text)
{
    QPromise<IImageVolume> promise;
    promise.start();
    promise.setException(std::make_exception_ptr(std::runtime_error(text)));
    promise.finish();
    return promise.future();
}

QFuture<IImageVolume> makeFinishedVolumeFuture(const IImageVolume& volume)
{
    QPromise<IImageVolume> promise;
    promise.start();
    promise.addResult(volume);
    promise.finish();
    return promise.future();
}

template <typename Module, typename Field>
QString firstPresent(const QList<IImage>& images, Field Module::*field)
{
    const data::dicom::MetaData& registry = data::dicom::MetaData::instance();
    for (const IImage& image : images) {
        if (image.imageId.isEmpty())
            continue;
        if (const std::optional<Module> record = registry.get<Module>(image.imageId); record && (*record.*field))
            return *(*record.*field);
    }
    return QString();
}


// The voxel block of a volume, laid out before any slice is decoded: the slices sorted
// by their metadata, one slot per id in that order, so each decode writes its voxels
// straight into place.
struct VolumePlan {
    // The images of the volume and their grid; a resampled layout has no block laid out.
    StackLayout layout;
    QList<QString> sortedIds;
    int columns = 0;
    int rows = 0;
    int scalarType = 0;
    int components = 0;
    qint64 bytesPerSlice = 0;
    std::shared_ptr<VoxelBuffer> buffer;
    QHash<QString, qint64> offsets; // byte offset of each id's slot
    // Resampled: fills the block's grid slices as the images come in.
    std::shared_ptr<GridFill> fill;
    // Resampled: the images that are not whole grid slices, one block for all of them.
    std::shared_ptr<VoxelBuffer> imageBuffer;
    QHash<QString, qint64> imageOffsets;

    std::optional<SliceTarget> targetFor(const QString& imageId) const
    {
        if (const auto it = offsets.constFind(imageId); it != offsets.constEnd())
            return SliceTarget{buffer, it.value(), columns, rows, scalarType, components};
        if (const auto it = imageOffsets.constFind(imageId); it != imageOffsets.constEnd())
            return SliceTarget{imageBuffer, it.value(), columns, rows, scalarType, components};
        return std::nullopt;
    }
};

// The local files among the ids that have no data set registered yet; their headers
// are read (pool tasks, no pixels) and registered before the layout is planned, so the
// sort and the layout need no pixels. A file that cannot be read stays unregistered:
// its load reports why.
QList<QString> idsWithoutDataSet(const QList<QString>& imageIds)
{
    QList<QString> missing;
    QSet<QString> seen;
    for (const QString& imageId : imageIds) {
        if (imageId.isEmpty() || seen.contains(imageId) || data::dicom::MetaDataManager::instance().get(imageId))
            continue;
        seen.insert(imageId);
        if (!data::dicom::wadouri::parseImageId(imageId).filePath.isEmpty())
            missing.append(imageId);
    }
    return missing;
}

bool registerHeader(const QString& imageId)
{
    const QString path = data::dicom::wadouri::parseImageId(imageId).filePath;
    std::shared_ptr<const gdcm::DataSet> header = data::dicom::wadouri::readDataSetHeader(path);
    if (!header)
        return false;
    data::dicom::MetaDataManager::instance().add(imageId, std::move(header));
    return true;
}

// The live slots laid out for exactly these slices in this order, with this slice layout.
std::optional<LiveSliceSlots> laidOutSlots(const QList<QString>& sortedIds, int columns, int rows, int scalarType,
                                           int components, qint64 bytesPerSlice)
{
    std::optional<LiveSliceSlots> live = liveSlotsOfSeries(sortedIds);
    if (!live)
        return std::nullopt;
    const SliceSlots& laid = *live->layout;
    if (laid.columns != columns || laid.rows != rows || laid.scalarType != scalarType
        || laid.components != components || laid.bytesPerSlice != bytesPerSlice
        || live->block->size() < bytesPerSlice * sortedIds.size())
        return std::nullopt;
    return live;
}

// Lays out the plan's voxel block and each decode's slot in it; false when the images are not all
// of one size, display type and component count (or their metadata is missing).
bool planBlock(const std::shared_ptr<VolumePlan>& plan, VoxelBuffer::IdleVolumes idle)
{
    plan->sortedIds = plan->layout.plain.sortedImageIds;
    for (qsizetype i = 0; i < plan->sortedIds.size(); ++i) {
        const QString& imageId = plan->sortedIds.at(i);
        const std::shared_ptr<const gdcm::DataSet> dataSet = data::dicom::MetaDataManager::instance().get(imageId);
        if (!dataSet)
            return false;
        const frame_decoding::DisplayScalars scalars = frame_decoding::decideDisplayScalars(*dataSet, imageId);
        if (i == 0) {
            plan->columns = scalars.columns;
            plan->rows = scalars.rows;
            plan->scalarType = scalars.displayType;
            plan->components = scalars.components;
        } else if (scalars.columns != plan->columns || scalars.rows != plan->rows
                   || scalars.displayType != plan->scalarType || scalars.components != plan->components) {
            return false;
        }
    }
    const int scalarSize = vtkDataArray::GetDataTypeSize(plan->scalarType);
    if (scalarSize <= 0)
        return false;
    plan->bytesPerSlice = qint64(plan->columns) * plan->rows * plan->components * scalarSize;
    if (plan->layout.resampled) {
        // The grid's block, laid out before any decode: the images that are whole grid slices (most
        // of an unevenly spaced series) are decoded straight into their slice, as a plain stack's
        // are; the others are blended in once decoded.
        const StackLayout& layout = plan->layout;
        if (plan->columns + layout.extraColumns != layout.columns || plan->rows + layout.extraRows != layout.rows)
            return false;
        const qint64 bytesPerGridSlice = qint64(layout.columns) * layout.rows * plan->components * scalarSize;
        const std::vector<int> inPlace = slicesTakenWhole(layout);
        // Zeroed: the grid's corners outside every image are left as they are.
        plan->buffer = VoxelBuffer::allocateVolume(bytesPerGridSlice * layout.slices, VoxelBuffer::Contents::Zeroed);
        qint64 apart = 0;
        for (size_t k = 0; k < inPlace.size(); ++k) {
            if (inPlace[k] >= 0)
                plan->offsets.insert(layout.imageIds.at(qsizetype(k)), bytesPerGridSlice * inPlace[k]);
            else
                plan->imageOffsets.insert(layout.imageIds.at(qsizetype(k)), plan->bytesPerSlice * apart++);
        }
        // The images only blended in (every image of a tilted series) share one block as well:
        // their first writes then fault once per huge page, as the grid's do, not once per small
        // page. The block lives as long as the cached images viewing it, as a plain stack's does.
        if (apart > 0)
            plan->imageBuffer = VoxelBuffer::allocate(plan->bytesPerSlice * apart);
        plan->fill = GridFill::create(layout, plan->buffer->data(), plan->scalarType, plan->components, layout.columns,
                                      layout.rows, plan->columns, plan->rows);
        return true;
    }
    // The series' slices laid out before (by the library prefetch, or an earlier volume): the same
    // block, so the slices already decoded into it stay where they are.
    if (const std::optional<LiveSliceSlots> live = laidOutSlots(plan->sortedIds, plan->columns, plan->rows,
                                                                 plan->scalarType, plan->components, plan->bytesPerSlice)) {
        plan->buffer = live->block;
        plan->offsets = live->layout->offsets;
        // The slots not decoded yet would meet fresh pages: written memory a kept block or an idle
        // volume leaves takes their place first (a volume is asked for, so one that waits may go).
        if (idle == VoxelBuffer::IdleVolumes::MayRelease && plan->buffer->unviewedBytes() >= plan->buffer->size() / 8)
            plan->buffer->fillUnviewedWithWrittenPages();
        return true;
    }
    // Every slot is written: decoded in place, or the slice copied there by the build, which fails
    // (and lets the block go) otherwise.
    plan->buffer = VoxelBuffer::allocateVolume(plan->bytesPerSlice * plan->sortedIds.size(),
                                               VoxelBuffer::Contents::Overwritten, idle);
    for (qsizetype i = 0; i < plan->sortedIds.size(); ++i) {
        if (!plan->offsets.contains(plan->sortedIds.at(i)))
            plan->offsets.insert(plan->sortedIds.at(i), plan->bytesPerSlice * i);
    }
    registerSliceSlots(plan->buffer, SliceSlots{plan->sortedIds, plan->offsets, plan->columns, plan->rows,
                                                plan->scalarType, plan->components, plan->bytesPerSlice});
    return true;
}

// Null when the images cannot be laid out (an empty id, missing metadata, no memory): the
// build then takes every image as it comes and reports what is wrong with them. Without a
// block (a resampled grid, slices of different layout) it names the images to load.
std::shared_ptr<const VolumePlan> planVolume(const QList<QString>& imageIds,
                                             VoxelBuffer::IdleVolumes idle = VoxelBuffer::IdleVolumes::MayRelease) noexcept
{
    try {
        for (const QString& imageId : imageIds) {
            if (imageId.isEmpty())
                return nullptr;
        }
        auto plan = std::make_shared<VolumePlan>();
        plan->layout = layoutStack(imageIds);
        const std::shared_ptr<VolumePlan> layoutOnly = std::make_shared<VolumePlan>();
        layoutOnly->layout = plan->layout;
        if (plan->layout.resampled) {
            // Without a block the images decode on their own and are all blended in.
            try {
                return planBlock(plan, idle) ? plan : layoutOnly;
            } catch (...) {
                return layoutOnly;
            }
        }
        return planBlock(plan, idle) ? plan : layoutOnly;
    } catch (...) {
        return nullptr;
    }
}

// Slice images of the image cache that still view a block no volume uses (a failed
// build, or one that had to lay its slices out anew) get voxels of their own, so
// nothing cached holds on to a half-written block.
void detachSliceImages(const VolumePlan& plan)
{
    IImageCache& cache = IImageCache::instance();
    for (auto it = plan.offsets.constBegin(); it != plan.offsets.constEnd(); ++it) {
        const std::optional<IImage> image = cache.getImage(it.key());
        if (!image || !image->imageData
            || voxelBufferOf(image->imageData->GetPointData()->GetScalars()) != plan.buffer)
            continue;
        IImage own = *image;
        own.imageData = vtkSmartPointer<vtkImageData>::New();
        own.imageData->DeepCopy(image->imageData);
        cache.putImage(own);
    }
}

QList<IImage> takeImages(const QList<QFuture<IImage>>& imageFutures)
{
    QList<IImage> images;
    images.reserve(imageFutures.size());
    for (const QFuture<IImage>& future : imageFutures)
        images.append(data::dicom::futures::takeResult(future, QStringLiteral("loadAndCacheIImage")));
    return images;
}

// Copies decoded slices into the volume's block, on threads of their own while the calling pool
// thread waits. Into a fresh block on half as many threads as the pool has: the first touch of each
// page costs more than the copy itself, and the other half of the cores stays for the GUI thread
// (a window opened or drawn meanwhile) and the X server. At the GUI's priority: someone waits for
// the volume, and a copy below the others' priority is starved by any busy process on the same
// cores (seconds for a 300 MiB volume beside a screen reader polling the window). Into a kept block
// (written before) the copy is short: on as many threads as the pool has.
void copySlices(const std::vector<std::pair<const char*, char*>>& copies, size_t bytesPerSlice, bool keptBlock)
{
    constexpr size_t kSlicesPerThread = 16;
    if (copies.empty())
        return;
    const int poolThreads = common::utils::workPool()->maxThreadCount();
    const size_t threads = std::min<size_t>(std::max(keptBlock ? poolThreads : poolThreads / 2, 1),
                                            std::max<size_t>(copies.size() / kSlicesPerThread, 1));
    std::atomic<size_t> next{0};
    const auto work = [&] {
        for (size_t i = next++; i < copies.size(); i = next++)
            std::memcpy(copies[i].second, copies[i].first, bytesPerSlice);
    };
    std::vector<std::thread> helpers;
    for (size_t t = 0; t < threads; ++t)
        helpers.emplace_back(work);
    for (std::thread& helper : helpers)
        helper.join();
}

// A slice's first voxel, after checking that the slice is laid out as the first one and holds
// a whole slice.
const char* slicePixels(vtkImageData* slice, int columns, int rows, int scalarType, int components,
                        qint64 bytesPerSlice)
{
    if (!slice)
        fail("buildVolumeFromImages: 切片 imageData 为空");
    int dims[3] = {0, 0, 0};
    slice->GetDimensions(dims);
    if (dims[0] != columns || dims[1] != rows || slice->GetScalarType() != scalarType
        || slice->GetNumberOfScalarComponents() != components)
        fail(kSliceLayoutMismatch);
    const auto* source = static_cast<const char*>(slice->GetScalarPointer(0, 0, 0));
    if (!source)
        fail("buildVolumeFromImages: 切片像素指针无效");
    // A slice whose scalar array is shorter than its extent says must not be read past its end.
    vtkDataArray* sliceScalars = slice->GetPointData()->GetScalars();
    const auto* sliceBegin = static_cast<const char*>(sliceScalars->GetVoidPointer(0));
    const qint64 sliceBytes = sliceScalars->GetNumberOfValues() * qint64(sliceScalars->GetDataTypeSize());
    if (source < sliceBegin || sliceBytes - (source - sliceBegin) < bytesPerSlice)
        fail("buildVolumeFromImages: 切片像素指针无效");
    return source;
}

bool anyUnusableLookupTable(const QList<IImage>& slices)
{
    return std::any_of(slices.cbegin(), slices.cend(), [](const IImage& slice) { return slice.unusableLookupTable; });
}

// The picture of the image at the middle of the volume's image ids.
std::optional<ImageDisplayDefaults> middleImageDisplay(const QList<IImage>& images, const QList<QString>& ids)
{
    if (ids.isEmpty())
        return std::nullopt;
    const QString& middle = ids.at(ids.size() / 2);
    for (const IImage& image : images) {
        if (image.imageId == middle)
            return displayDefaultsOf(image);
    }
    return std::nullopt;
}

// The volume of a layout that is not a plain stack: a grid of its own, filled by interpolation.
IImageVolume resampledVolume(const QString& volumeId, const QList<IImage>& images, const QList<IImage>& slices,
                             const StackLayout& layout, const VolumePlan* plan)
{
    vtkImageData* first = slices.first().imageData;
    int firstDims[3] = {0, 0, 0};
    if (first)
        first->GetDimensions(firstDims);
    if (!first || firstDims[0] <= 0 || firstDims[1] <= 0)
        fail("buildVolumeFromImages: 首帧尺寸无效");
    const int scalarType = first->GetScalarType();
    const int components = first->GetNumberOfScalarComponents();
    const qint64 bytesPerImage =
        qint64(firstDims[0]) * firstDims[1] * std::max(components, 1) * std::max(first->GetScalarSize(), 1);
    std::vector<vtkImageData*> sources;
    sources.reserve(size_t(slices.size()));
    for (const IImage& slice : slices) {
        slicePixels(slice.imageData, firstDims[0], firstDims[1], scalarType, components, bytesPerImage);
        sources.push_back(slice.imageData);
    }

    const int columns = firstDims[0] + layout.extraColumns;
    const int rows = firstDims[1] + layout.extraRows;
    const int count = layout.slices;
    const qint64 bytesPerSlice =
        qint64(columns) * rows * std::max(components, 1) * std::max(first->GetScalarSize(), 1);
    auto volumeData = vtkSmartPointer<vtkImageData>::New();
    volumeData->SetExtent(0, columns - 1, 0, rows - 1, 0, count - 1);
    volumeData->SetSpacing(layout.spacing.data());
    volumeData->SetOrigin(layout.origin.data());
    vtkNew<vtkMatrix3x3> direction;
    for (int column = 0; column < 3; ++column)
        for (int row = 0; row < 3; ++row)
            direction->SetElement(row, column, layout.direction[size_t(column * 3 + row)]);
    volumeData->SetDirectionMatrix(direction);
    // The planned block, into which the images that are whole grid slices were decoded and most
    // slices were filled as their images came in, when the images came out as planned.
    const bool asPlanned = plan && plan->buffer && plan->columns == firstDims[0] && plan->rows == firstDims[1]
                           && plan->scalarType == scalarType && plan->components == components
                           && plan->buffer->size() >= bytesPerSlice * count;
    const int threads = std::max(common::utils::workPool()->maxThreadCount(), 1);
    std::shared_ptr<VoxelBuffer> block = asPlanned ? plan->buffer : nullptr;
    bool filled = false;
    if (block && plan->fill) {
        filled = plan->fill->finish(sources, threads);
        if (!filled) // a refused fill's threads may still write there
            block = nullptr;
    }
    vtkSmartPointer<vtkDataArray> volumeScalars = makeVoxelView(
        block ? block : VoxelBuffer::allocateVolume(bytesPerSlice * count, VoxelBuffer::Contents::Zeroed), 0,
        scalarType, components,
        qint64(columns) * rows * count);
    if (!volumeScalars || volumeScalars->GetNumberOfValues() * qint64(volumeScalars->GetDataTypeSize())
                              < bytesPerSlice * count)
        fail("buildVolumeFromImages: 切片像素指针无效");
    volumeData->GetPointData()->SetScalars(volumeScalars);
    if (!filled)
        resampleStack(layout, sources, volumeData, threads);

    IImageVolume volume;
    volume.volumeId = volumeId;
    // Each grid slice names the image nearest to it.
    size_t nearest = 0;
    for (int slice = 0; slice < count; ++slice) {
        while (nearest + 1 < layout.sourceIndex.size()
               && std::abs(layout.sourceIndex[nearest + 1][2] - slice) <= std::abs(layout.sourceIndex[nearest][2] - slice))
            ++nearest;
        volume.imageIds.append(layout.imageIds.at(qsizetype(nearest)));
    }
    volume.imageData = volumeData;
    volume.dimensions = {columns, rows, count};
    volume.spacing = layout.spacing;
    volume.origin = layout.origin;
    volume.direction = layout.direction;
    volume.frameOfReferenceUID = firstPresent(images, &data::dicom::ImagePlaneModuleMetadata::frameOfReferenceUID);
    volume.modality = firstPresent(images, &data::dicom::GeneralSeriesModuleMetadata::modality);
    volume.prescale = slices.first().prescale;
    volume.unusableLookupTable = anyUnusableLookupTable(slices);
    volume.middleImageDisplay = middleImageDisplay(slices, volume.imageIds);
    volume.sizeInBytes = bytesPerSlice * count;
    volume.leftOutImages = layout.leftOut;
    volume.leftOutUnplaced = layout.leftOutUnplaced;
    volume.leftOutFar = layout.leftOutFar;
    volume.leftOutIdentity = layout.leftOutIdentity;
    volume.missingStretches = layout.missingStretches;
    volume.resampled = true;
    volume.tiltCorrected = layout.tiltCorrected;
    return volume;
}

IImageVolume buildVolumeFromImages(const QString& volumeId, const QList<IImage>& images, const VolumePlan* plan)
{
    if (volumeId.isEmpty() || images.isEmpty() || !images.first().imageData)
        fail("buildVolumeFromImages: volumeId 或 images 不能为空");

    QList<QString> loadedIds;
    QHash<QString, IImage> imagesById;
    loadedIds.reserve(images.size());
    for (const IImage& image : images) {
        loadedIds.append(image.imageId);
        imagesById.insert(image.imageId, image);
    }

    const StackLayout layout = plan ? plan->layout : layoutStack(loadedIds);
    const core::utilities::SortedImageIdsResult& sorted = layout.plain;
    // The volume's metadata come from its own images, in the caller's order: never from an image
    // left out of it (another modality or frame of reference).
    const QSet<QString> inVolume(layout.imageIds.begin(), layout.imageIds.end());
    QList<IImage> volumeImages;
    for (const IImage& image : images)
        if (inVolume.contains(image.imageId))
            volumeImages.append(image);

    QList<IImage> slices;
    slices.reserve(sorted.sortedImageIds.size());
    for (const QString& id : sorted.sortedImageIds) {
        const auto it = imagesById.constFind(id);
        if (it == imagesById.constEnd())
            fail("buildVolumeFromImages: 排序结果包含未加载 imageId");
        slices.append(it.value());
    }
    if (layout.resampled)
        return resampledVolume(volumeId, volumeImages, slices, layout, plan);
    const int count = int(slices.size());

    vtkImageData* first = slices.first().imageData;
    int firstDims[3] = {0, 0, 0};
    if (first)
        first->GetDimensions(firstDims); // the out-parameter form writes no member of the shared image
    const int columns = firstDims[0];
    const int rows = firstDims[1];
    if (!first || columns <= 0 || rows <= 0)
        fail("buildVolumeFromImages: 首帧尺寸无效");
    const int scalarType = first->GetScalarType();
    const int components = first->GetNumberOfScalarComponents();
    const int scalarSize = first->GetScalarSize();

    auto volumeData = vtkSmartPointer<vtkImageData>::New();
    volumeData->SetExtent(0, columns - 1, 0, rows - 1, 0, count - 1);

    double sliceSpacing[3] = {1.0, 1.0, 1.0};
    first->GetSpacing(sliceSpacing);
    volumeData->SetSpacing(sliceSpacing[0], sliceSpacing[1], sorted.spacing);
    volumeData->SetOrigin(sorted.origin.data());

    vtkNew<vtkMatrix3x3> direction;
    direction->Identity();
    if (vtkMatrix3x3* sliceDirection = first->GetDirectionMatrix())
        direction->DeepCopy(sliceDirection);
    volumeData->SetDirectionMatrix(direction);

    const qint64 bytesPerSlice = qint64(columns) * qint64(rows) * qint64(std::max(components, 1))
                                 * qint64(std::max(scalarSize, 1));

    // The planned block when the slices came out as planned; otherwise one of their own.
    const bool asPlanned = plan && plan->sortedIds == sorted.sortedImageIds && plan->columns == columns
                           && plan->rows == rows && plan->scalarType == scalarType
                           && plan->components == components && plan->bytesPerSlice == bytesPerSlice;
    // Otherwise the block the series' slices were laid out in, when they were (the slices decoded
    // there stay, the others are copied into their slots); else a block of its own gets every slice
    // copied into it.
    std::shared_ptr<VoxelBuffer> buffer = asPlanned ? plan->buffer : nullptr;
    if (!buffer) {
        if (const std::optional<LiveSliceSlots> live =
                laidOutSlots(sorted.sortedImageIds, columns, rows, scalarType, components, bytesPerSlice))
            buffer = live->block;
    }
    if (!buffer)
        buffer = VoxelBuffer::allocateVolume(bytesPerSlice * count, VoxelBuffer::Contents::Overwritten);
    vtkSmartPointer<vtkDataArray> volumeScalars =
        makeVoxelView(buffer, 0, scalarType, components, qint64(columns) * rows * count);
    if (!volumeScalars || volumeScalars->GetNumberOfValues() * qint64(volumeScalars->GetDataTypeSize())
                              < bytesPerSlice * count)
        fail("buildVolumeFromImages: 切片像素指针无效");
    volumeData->GetPointData()->SetScalars(volumeScalars);

    std::vector<std::pair<const char*, char*>> copies;
    copies.reserve(size_t(count));
    for (int i = 0; i < count; ++i) {
        const char* source =
            slicePixels(slices[i].imageData, columns, rows, scalarType, components, bytesPerSlice);
        auto* target = static_cast<char*>(volumeData->GetScalarPointer(0, 0, i));
        if (!target)
            fail("buildVolumeFromImages: 切片像素指针无效");
        if (source != target) // decoded in place otherwise
            copies.emplace_back(source, target);
    }
    copySlices(copies, size_t(bytesPerSlice), buffer->reused());

    IImageVolume volume;
    volume.volumeId = volumeId;
    volume.imageIds = sorted.sortedImageIds;
    volume.imageData = volumeData;
    volume.dimensions = {columns, rows, count};
    volume.spacing = {sliceSpacing[0], sliceSpacing[1], sorted.spacing};
    volume.origin = sorted.origin;
    for (int column = 0; column < 3; ++column)
        for (int row = 0; row < 3; ++row)
            volume.direction[size_t(column * 3 + row)] = direction->GetElement(row, column);
    volume.frameOfReferenceUID =
        firstPresent(volumeImages, &data::dicom::ImagePlaneModuleMetadata::frameOfReferenceUID);
    volume.modality = firstPresent(volumeImages, &data::dicom::GeneralSeriesModuleMetadata::modality);
    volume.prescale = slices.first().prescale;
    volume.unusableLookupTable = anyUnusableLookupTable(slices);
    volume.middleImageDisplay = middleImageDisplay(slices, volume.imageIds);
    volume.sizeInBytes = bytesPerSlice * count;
    volume.leftOutImages = layout.leftOut;
    volume.leftOutUnplaced = layout.leftOutUnplaced;
    volume.leftOutFar = layout.leftOutFar;
    volume.leftOutIdentity = layout.leftOutIdentity;
    return volume;
}

// One running build. It owns its in-flight entry through its token and withdraws the
// entry before its future finishes, so no finished future stays registered.
class VolumeBuild : public std::enable_shared_from_this<VolumeBuild> {
public:
    explicit VolumeBuild(const QString& volumeId)
        : volumeId(volumeId), token(IImageVolumeCache::nextBuildToken())
    {
        promise.reportStarted();
    }

    ~VolumeBuild()
    {
        // The build step never ran (its continuation was dropped): fail rather than
        // leave the callers waiting on a future without a result. Not once the program is ending:
        // then this runs as Qt deletes the answer it never delivered, holding the lock that
        // the failure's notices to the callers' watchers would wait for; no one takes them any more.
        if (!done.load() && !common::utils::programEnding())
            reportFailure(std::make_exception_ptr(std::runtime_error("createAndCacheVolume: unknown error")));
    }

    VolumeBuild(const VolumeBuild&) = delete;
    VolumeBuild& operator=(const VolumeBuild&) = delete;

    QFuture<IImageVolume> future() { return promise.future(); }
    std::uint64_t buildToken() const { return token; }

    void run(const QList<QFuture<IImage>>& imageFutures, const std::shared_ptr<const VolumePlan>& plan)
    {
        Outcome outcome = buildWith([&imageFutures] { return takeImages(imageFutures); }, plan);
        answer(std::move(outcome));
    }

    // Every slice was already in the image cache. The answer still comes through the event loop of
    // the thread that asked, as the answer of a build that decodes does: no caller sees the build
    // finished before its request has returned.
    void runFromImages(const QList<IImage>& images, QObject* answerContext)
    {
        auto outcome = std::make_shared<Outcome>(buildWith([&images] { return images; }, nullptr));
        // Nothing is posted to a program that is ending: no event loop would deliver it.
        if (!answerContext || common::utils::programEnding()) {
            answer(std::move(*outcome));
            return;
        }
        // The build is shared, so it outlives the queued answer.
        QMetaObject::invokeMethod(
            answerContext, [self = shared_from_this(), outcome] { self->answer(std::move(*outcome)); },
            Qt::QueuedConnection);
    }

private:
    struct Outcome {
        std::optional<IImageVolume> volume;
        std::exception_ptr error;
    };

    template <typename TakeImages>
    Outcome buildWith(TakeImages takeImages, const std::shared_ptr<const VolumePlan>& plan)
    {
        Outcome outcome;
        try {
            outcome.volume = buildVolumeFromImages(volumeId, takeImages(), plan.get());
        } catch (const std::exception&) {
            outcome.error = std::current_exception();
        } catch (...) {
            outcome.error = std::make_exception_ptr(std::runtime_error("createAndCacheVolume: unknown error"));
        }
        if (plan && (!outcome.volume
                     || voxelBufferOf(outcome.volume->imageData->GetPointData()->GetScalars()) != plan->buffer))
            detachSliceImages(*plan);
        return outcome;
    }

    void answer(Outcome outcome)
    {
        if (!outcome.volume) {
            reportFailure(outcome.error);
            return;
        }
        // Stored only while the entry is still this build's: a series invalidated while
        // it was building must not get the stale volume back. The callers get it anyway.
        IImageVolumeCache::instance().finishVolumeBuild(*outcome.volume, token);
        done = true;
        promise.reportResult(*outcome.volume);
        promise.reportFinished();
    }

    void reportFailure(std::exception_ptr error)
    {
        IImageVolumeCache::instance().removeVolumeLoadObject(volumeId, token);
        done = true;
        promise.reportException(error);
        promise.reportFinished();
    }

    const QString volumeId;
    const std::uint64_t token;
    std::atomic<bool> done{false};
    // Not a QPromise, whose destruction finishes what it has not (and so notifies watchers).
    QFutureInterface<IImageVolume> promise;
};

// Hands each image to the grid fill on the pool as soon as it is decoded (the futures finish on
// this thread); the build's own step waits for all of them and fills whatever is left.
void feedGridFill(const std::shared_ptr<const VolumePlan>& plan, const QList<QString>& requested,
                  const QList<QFuture<IImage>>& images)
{
    QHash<QString, size_t> indexOf;
    for (qsizetype k = 0; k < plan->layout.imageIds.size(); ++k)
        indexOf.insert(plan->layout.imageIds.at(k), size_t(k));
    const int priority = data::dicom::loaders::poolPriority(data::dicom::loaders::ImageRequestIntent::Prefetch);
    for (qsizetype i = 0; i < images.size() && i < requested.size(); ++i) {
        const auto index = indexOf.constFind(requested.at(i));
        if (index == indexOf.constEnd())
            continue;
        auto* watcher = new QFutureWatcher<IImage>();
        QObject::connect(watcher, &QFutureWatcherBase::finished, watcher, [watcher, plan, k = *index] {
            const QFuture<IImage> finished = watcher->future();
            watcher->deleteLater();
            if (finished.isCanceled() || finished.resultCount() == 0)
                return; // the build reports the failure
            const vtkSmartPointer<vtkImageData> image = finished.result().imageData;
            common::utils::workPool()->start([plan, k, image] { plan->fill->add(k, image); }, priority);
        });
        watcher->setFuture(images.at(i));
    }
}

void requestSlices(const std::shared_ptr<VolumeBuild>& build, const QList<QString>& imageIds,
                   const std::shared_ptr<const VolumePlan>& plan)
{
    SliceTargetFor targetFor;
    if (plan && plan->buffer)
        targetFor = [plan](const QString& imageId) { return plan->targetFor(imageId); };
    // Only the images the volume is made of, in the caller's order (which the volume's metadata
    // follows).
    QList<QString> requested = imageIds;
    if (plan && plan->layout.imageIds.size() != imageIds.size()) {
        // Each image once: removed from the set as it is taken.
        QSet<QString> used(plan->layout.imageIds.begin(), plan->layout.imageIds.end());
        requested.clear();
        for (const QString& imageId : imageIds)
            if (used.remove(imageId))
                requested.append(imageId);
    }
    QList<QFuture<IImage>> images =
        loadAndCacheIImages(requested, data::dicom::loaders::ImageRequestIntent::Prefetch, targetFor);
    if (plan && plan->fill)
        feedGridFill(plan, requested, images);
    // Someone waits for the volume: its last step passes the decodes still queued on the pool (an
    // earlier series' prefetch), which would otherwise hold it back until they have all run.
    common::utils::thenOnPool(
        common::utils::whenAllFinished(images),
        [build, plan](const QList<QFuture<IImage>>& finished) { build->run(finished, plan); },
        data::dicom::loaders::poolPriority(data::dicom::loaders::ImageRequestIntent::Display));
}

// The slices when the image cache holds every one of them, in the order given.
std::optional<QList<IImage>> cachedSlices(const QList<QString>& imageIds)
{
    QList<IImage> images;
    images.reserve(imageIds.size());
    IImageCache& cache = IImageCache::instance();
    for (const QString& imageId : imageIds) {
        std::optional<IImage> image = imageId.isEmpty() ? std::nullopt : cache.getImage(imageId);
        if (!image)
            return std::nullopt;
        images.append(std::move(*image));
    }
    return images;
}

} // namespace

namespace {

// Header reads a pool task makes before it queues again.
constexpr int kHeadersPerTurn = 16;

// A layout's header reads pass the decodes of their own intent (and nothing more urgent): a slice
// decoded before its series is laid out lands in memory of its own and is copied into the volume
// later.
int headerReadPriority(data::dicom::loaders::ImageRequestIntent intent)
{
    return data::dicom::loaders::poolPriority(intent) + 1;
}

// The header reads of one plan, shared by its pool tasks.
struct HeaderReads {
    QList<QString> imageIds;
    QList<QString> missing;
    VoxelBuffer::IdleVolumes idle = VoxelBuffer::IdleVolumes::MayRelease;
    std::atomic<int> priority{0};
    // The library prefetch's layouts hold back while a volume someone waits for is built, until
    // someone who waits asks for the same layout.
    std::atomic<bool> holdsBack{false};
    // Tasks that found the prefetch paused and wait to be queued again.
    std::atomic<int> parked{0};
    std::atomic<qsizetype> next{0};
    std::atomic<int> running{0};
    std::shared_ptr<const VolumePlan> plan;
    QPromise<void> done;
};

// Layouts of slots being made, by their image ids (GUI thread only): a second request for the same
// series, and a volume build of it, wait for the one running instead of laying out a block of their own.
struct LayoutInFlight {
    QFuture<std::shared_ptr<const void>> laidOut;
    std::shared_ptr<HeaderReads> reads;
};

QHash<QList<QString>, LayoutInFlight>& layoutsInFlight()
{
    static QHash<QList<QString>, LayoutInFlight> running;
    return running;
}

void readSomeHeaders(const std::shared_ptr<HeaderReads>& work);

void queueHeaderReads(const std::shared_ptr<HeaderReads>& work)
{
    common::utils::workPool()->start([work] { readSomeHeaders(work); }, work->priority);
}

void queueParkedHeaderReads(const std::shared_ptr<HeaderReads>& work)
{
    for (int parked = work->parked.exchange(0); parked > 0; --parked)
        queueHeaderReads(work);
}

// A paused prefetch's layout someone now waits for goes on at once, at the asker's priority.
void hurryHeaderReads(const LayoutInFlight& layout, data::dicom::loaders::ImageRequestIntent intent)
{
    const std::shared_ptr<HeaderReads>& work = layout.reads;
    if (!work)
        return;
    const int priority = headerReadPriority(intent);
    if (work->priority < priority)
        work->priority = priority;
    if (intent != data::dicom::loaders::ImageRequestIntent::Background) {
        work->holdsBack = false;
        queueParkedHeaderReads(work);
    }
}

// A few headers, then the task queues again: a series' worth of reads would hold a pool thread for
// long, and more urgent work (a slice someone waits for) queued meanwhile would wait for all of them.
// The last task to end plans the volume.
void readSomeHeaders(const std::shared_ptr<HeaderReads>& work)
{
    if (work->holdsBack) {
        ++work->parked;
        if (deferWhileBackgroundLoadsPaused([work] { queueParkedHeaderReads(work); })) {
            // Hurried between the check and the parking: nobody would queue it again.
            if (!work->holdsBack)
                queueParkedHeaderReads(work);
            return;
        }
        // Not paused: this task reads on, unless a hurry queued it again meanwhile.
        int parked = work->parked.load();
        while (parked > 0 && !work->parked.compare_exchange_weak(parked, parked - 1)) {
        }
        if (parked == 0)
            return;
    }
    for (int read = 0; read < kHeadersPerTurn; ++read) {
        const qsizetype i = work->next++;
        if (i >= work->missing.size())
            break;
        try {
            registerHeader(work->missing.at(i));
        } catch (...) {
            // An unreadable header: the plan finds its metadata missing.
        }
    }
    if (work->next < work->missing.size()) {
        queueHeaderReads(work);
        return;
    }
    if (--work->running > 0)
        return;
    work->plan = planVolume(work->imageIds, work->idle);
    work->done.finish();
}

// Reads the headers the ids lack (a few pool tasks at the intent's priority, so work a user waits
// for passes the library prefetch's) and plans the volume; the plan arrives on the GUI thread.
std::shared_ptr<HeaderReads> planAfterHeaders(const QList<QString>& imageIds,
                                              data::dicom::loaders::ImageRequestIntent intent,
                                              VoxelBuffer::IdleVolumes idle,
                                              std::function<void(const std::shared_ptr<const VolumePlan>&)> planned)
{
    auto work = std::make_shared<HeaderReads>();
    work->imageIds = imageIds;
    work->missing = idsWithoutDataSet(imageIds);
    work->idle = idle;
    work->priority = headerReadPriority(intent);
    work->holdsBack = intent == data::dicom::loaders::ImageRequestIntent::Background;
    work->done.start();
    const int tasks = int(std::clamp<qsizetype>(work->missing.size() / kHeadersPerTurn, 1,
                                                std::max(common::utils::workPool()->maxThreadCount(), 1)));
    work->running = tasks;
    QFuture<void> done = work->done.future();
    done.then(QCoreApplication::instance(), [work, planned = std::move(planned)] { planned(work->plan); });
    for (int t = 0; t < tasks; ++t)
        queueHeaderReads(work);
    return work;
}

} // namespace

QFuture<std::shared_ptr<const void>> layOutSeriesSlots(const QList<QString>& imageIds,
                                                        data::dicom::loaders::ImageRequestIntent intent)
{
    QObject* const context = QCoreApplication::instance();
    const bool onGuiThread = context && context->thread() == QThread::currentThread();
    if (onGuiThread && layoutsInFlight().contains(imageIds)) {
        const LayoutInFlight& running = layoutsInFlight()[imageIds];
        hurryHeaderReads(running, intent);
        return running.laidOut;
    }
    auto laidOut = std::make_shared<QPromise<std::shared_ptr<const void>>>();
    laidOut->start();
    const QFuture<std::shared_ptr<const void>> result = laidOut->future();
    if (imageIds.size() < 2 || !onGuiThread) {
        laidOut->addResult(std::shared_ptr<const void>()); // typed: a bare nullptr would be taken as no result
        laidOut->finish();
        return result;
    }
    // Laid out before and still held (a series prefetched again, a stack shown again): that block,
    // with no header read.
    if (const std::optional<LiveSliceSlots> live = liveSlotsOfImage(imageIds.first())) {
        const bool whole = std::all_of(imageIds.cbegin(), imageIds.cend(), [&live](const QString& imageId) {
            return live->layout->offsets.contains(imageId);
        });
        if (whole) {
            laidOut->addResult(std::shared_ptr<const void>(live->block));
            laidOut->finish();
            return result;
        }
    }
    layoutsInFlight().insert(imageIds, LayoutInFlight{result, nullptr});
    std::shared_ptr<HeaderReads> reads =
        planAfterHeaders(imageIds, intent, VoxelBuffer::IdleVolumes::Keep,
                         [laidOut, imageIds](const std::shared_ptr<const VolumePlan>& plan) {
                             layoutsInFlight().remove(imageIds);
                             const bool laid = plan && plan->buffer && !plan->layout.resampled;
                             laidOut->addResult(laid ? std::shared_ptr<const void>(plan) : std::shared_ptr<const void>());
                             laidOut->finish();
                         });
    // The plan arrives on this thread, a later turn: the entry is still there.
    layoutsInFlight()[imageIds].reads = std::move(reads);
    return result;
}

QFuture<IImageVolume> createAndCacheVolume(const QString& volumeId, const QList<QString>& imageIds)
{
    if (volumeId.isEmpty() || imageIds.isEmpty())
        return makeFailedVolumeFuture("createAndCacheVolume: volumeId 和 imageIds 不能为空");

    IImageVolumeCache& cache = IImageVolumeCache::instance();
    if (const std::optional<IImageVolume> cached = cache.getVolume(volumeId))
        return makeFinishedVolumeFuture(*cached);
    if (const std::optional<QFuture<IImageVolume>> running = cache.getVolumeLoadObject(volumeId)) {
        // Each caller chains its own steps to what it gets: on the shared future a second
        // caller's step would replace the first's, whose chain would end cancelled.
        const QObject* application = QCoreApplication::instance();
        if (application && application->thread() == QThread::currentThread())
            return data::dicom::futures::forwardedFuture(*running, QStringLiteral("createAndCacheVolume"));
        return *running;
    }

    // Registered before any slice is requested, so the build cannot finish (and
    // withdraw its entry) before the entry exists.
    auto build = std::make_shared<VolumeBuild>(volumeId);
    const QFuture<IImageVolume> result = build->future();
    cache.putVolumeLoadObject(volumeId, result, build->buildToken());

    // A series whose slices are all decoded (prefetched) builds at once on the pool: nothing is
    // left to decode, so nothing needs this thread's event loop.
    if (std::optional<QList<IImage>> images = cachedSlices(imageIds)) {
        // Someone waits for it: it passes the library prefetch's work waiting on the pool.
        common::utils::workPool()->start(
            [build, images = std::move(*images), context = QPointer<QObject>(QCoreApplication::instance())] {
                build->runFromImages(images, context);
            },
            data::dicom::loaders::poolPriority(data::dicom::loaders::ImageRequestIntent::Display));
        return result;
    }

    // The layout is planned on the pool; the slices are then requested from this
    // thread, whose event loop completes them.
    QObject* const context = QCoreApplication::instance();
    if (!context || context->thread() != QThread::currentThread()) {
        requestSlices(build, imageIds, nullptr);
        return result;
    }
    // Nothing here waits on the pool from inside it: the header reads and the plan are tasks of their
    // own, continued on this thread. Someone waits for the volume: its headers are read ahead of the library prefetch's
    // work on the pool.
    const auto plan = [build, imageIds] {
        planAfterHeaders(imageIds, data::dicom::loaders::ImageRequestIntent::Prefetch,
                         VoxelBuffer::IdleVolumes::MayRelease,
                         [build, imageIds](const std::shared_ptr<const VolumePlan>& plan) {
                             requestSlices(build, imageIds, plan);
                         });
    };
    // The series' slots being laid out already: the plan takes that block once it is there.
    if (layoutsInFlight().contains(imageIds)) {
        const LayoutInFlight& running = layoutsInFlight()[imageIds];
        hurryHeaderReads(running, data::dicom::loaders::ImageRequestIntent::Prefetch);
        common::utils::whenFinished(running.laidOut, context, plan);
        return result;
    }
    plan();
    return result;
}

} // namespace render::cache
