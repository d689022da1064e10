#include "render/cache/create_and_cache_volume.h"

#include "data/dicom/frame_records.h"
#include "data/dicom/future_utils.h"
#include "data/dicom/metadata/metadata_registry.h"
#include "render/cache/iimage_volume_cache.h"
#include "render/cache/image_loader.h"
#include "render/core/utilities/sort_image_ids.h"

#include <QHash>
#include <QPromise>

#include <vtkDataArray.h>
#include <vtkImageData.h>
#include <vtkMatrix3x3.h>
#include <vtkNew.h>
#include <vtkPointData.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>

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

IImageVolume buildVolumeFromImages(const QString& volumeId, const QList<QFuture<IImage>>& imageFutures)
{
    QList<IImage> images;
    images.reserve(imageFutures.size());
    for (const QFuture<IImage>& future : imageFutures)
        images.append(data::dicom::futures::takeResult(future, QStringLiteral("loadAndCacheIImage")));

    if (volumeId.isEmpty() || images.isEmpty() || !images.first().imageData)
        fail("buildVolumeFromImages: volumeId 或 images 不能为空");

    QList<QString> loadedIds;
    QHash<QString, IImage> imagesById;
    loadedIds.reserve(images.size());
    for (const IImage& image : images) {
        loadedIds.append(image.imageId);
        imagesById.insert(image.imageId, image);
    }

    const core::utilities::SortedImageIdsResult sorted = core::utilities::sortImageIdsAndGetSpacing(loadedIds);

    QList<IImage> slices;
    slices.reserve(sorted.sortedImageIds.size());
    for (const QString& id : sorted.sortedImageIds) {
        const auto it = imagesById.constFind(id);
        if (it == imagesById.constEnd())
            fail("buildVolumeFromImages: 排序结果包含未加载 imageId");
        slices.append(it.value());
    }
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

    volumeData->AllocateScalars(scalarType, components);
    vtkDataArray* volumeScalars = volumeData->GetPointData()->GetScalars();
    if (!volumeScalars || volumeScalars->GetNumberOfValues() * qint64(volumeScalars->GetDataTypeSize())
                              < bytesPerSlice * count)
        fail("buildVolumeFromImages: 切片像素指针无效");

    for (int i = 0; i < count; ++i) {
        vtkImageData* slice = slices[i].imageData;
        if (!slice)
            fail("buildVolumeFromImages: 切片 imageData 为空");
        int dims[3] = {0, 0, 0};
        slice->GetDimensions(dims);
        if (dims[0] != columns || dims[1] != rows || slice->GetScalarType() != scalarType
            || slice->GetNumberOfScalarComponents() != components)
            fail("buildVolumeFromImages: 切片尺寸或标量类型不一致");
        const auto* source = static_cast<const char*>(slice->GetScalarPointer(0, 0, 0));
        auto* target = static_cast<char*>(volumeData->GetScalarPointer(0, 0, i));
        if (!source || !target)
            fail("buildVolumeFromImages: 切片像素指针无效");
        // A slice whose scalar array is shorter than its extent says must not be read past its end.
        vtkDataArray* sliceScalars = slice->GetPointData()->GetScalars();
        const auto* sliceBegin = static_cast<const char*>(sliceScalars->GetVoidPointer(0));
        const qint64 sliceBytes = sliceScalars->GetNumberOfValues() * qint64(sliceScalars->GetDataTypeSize());
        if (source < sliceBegin || sliceBytes - (source - sliceBegin) < bytesPerSlice)
            fail("buildVolumeFromImages: 切片像素指针无效");
        std::memcpy(target, source, size_t(bytesPerSlice));
    }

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
        firstPresent(images, &data::dicom::ImagePlaneModuleMetadata::frameOfReferenceUID);
    volume.modality = firstPresent(images, &data::dicom::GeneralSeriesModuleMetadata::modality);
    volume.prescale = slices.first().prescale;
    volume.sizeInBytes = bytesPerSlice * count;
    return volume;
}

// One running build. It owns its in-flight entry through its token and withdraws the
// entry before its future finishes, so no finished future stays registered.
class VolumeBuild {
public:
    explicit VolumeBuild(const QString& volumeId)
        : volumeId(volumeId), token(IImageVolumeCache::nextBuildToken())
    {
        promise.start();
    }

    ~VolumeBuild()
    {
        // The build step never ran (its continuation was dropped): fail rather than
        // leave the callers waiting on a future without a result.
        if (!done.load())
            reportFailure(std::make_exception_ptr(std::runtime_error("createAndCacheVolume: unknown error")));
    }

    VolumeBuild(const VolumeBuild&) = delete;
    VolumeBuild& operator=(const VolumeBuild&) = delete;

    QFuture<IImageVolume> future() { return promise.future(); }
    std::uint64_t buildToken() const { return token; }

    void run(const QList<QFuture<IImage>>& imageFutures)
    {
        IImageVolume volume;
        try {
            volume = buildVolumeFromImages(volumeId, imageFutures);
        } catch (const std::exception&) {
            reportFailure(std::current_exception());
            return;
        } catch (...) {
            reportFailure(std::make_exception_ptr(std::runtime_error("createAndCacheVolume: unknown error")));
            return;
        }
        // Stored only while the entry is still this build's: a series invalidated while
        // it was building must not get the stale volume back. The callers get it anyway.
        IImageVolumeCache::instance().finishVolumeBuild(volume, token);
        done = true;
        promise.addResult(volume);
        promise.finish();
    }

private:
    void reportFailure(std::exception_ptr error)
    {
        IImageVolumeCache::instance().removeVolumeLoadObject(volumeId, token);
        done = true;
        promise.setException(error);
        promise.finish();
    }

    const QString volumeId;
    const std::uint64_t token;
    std::atomic<bool> done{false};
    QPromise<IImageVolume> promise;
};

} // namespace

QFuture<IImageVolume> createAndCacheVolume(const QString& volumeId, const QList<QString>& imageIds)
{
    if (volumeId.isEmpty() || imageIds.isEmpty())
        return makeFailedVolumeFuture("createAndCacheVolume: volumeId 和 imageIds 不能为空");

    IImageVolumeCache& cache = IImageVolumeCache::instance();
    if (const std::optional<IImageVolume> cached = cache.getVolume(volumeId))
        return makeFinishedVolumeFuture(*cached);
    if (const std::optional<QFuture<IImageVolume>> running = cache.getVolumeLoadObject(volumeId))
        return *running;

    // Registered before any slice is requested, so the build cannot finish (and
    // withdraw its entry) before the entry exists.
    auto build = std::make_shared<VolumeBuild>(volumeId);
    const QFuture<IImageVolume> result = build->future();
    cache.putVolumeLoadObject(volumeId, result, build->buildToken());

    QList<QFuture<IImage>> images = loadAndCacheIImages(imageIds, data::dicom::loaders::ImageRequestIntent::Prefetch);
    QtFuture::whenAll(images.begin(), images.end())
        .then(QtFuture::Launch::Async,
              [build](const QList<QFuture<IImage>>& finished) { build->run(finished); });
    return result;
}

} // namespace render::cache
