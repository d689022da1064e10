#include "services/segmentation_service.h"

#include "common/utils/pool_tasks.h"
#include "common/utils/work_pool.h"
#include "data/dicom/metadata/metadata_registry.h"
#include "data/dicom/metadata/modules.h"
#include "render/cache/create_and_cache_volume.h"
#include "render/cache/iimage_volume_cache.h"
#include "render/cache/volume_input.h"
#include "render/core/labelmap_overlay.h"
#include "render/core/rendering_engine.h"
#include "render/core/volume_viewport.h"
#include "render/tools/stateManagement/segmentation/add_segmentation_representations_to_viewport.h"
#include "render/tools/stateManagement/segmentation/add_segmentations.h"
#include "render/tools/stateManagement/segmentation/helpers/create_labelmap_segmentation.h"
#include "render/tools/stateManagement/segmentation/segment_index.h"
#include "render/tools/stateManagement/segmentation/segmentation_events.h"
#include "render/tools/stateManagement/segmentation/segmentation_rendering_engine.h"
#include "render/tools/stateManagement/segmentation/segmentation_state_manager.h"
#include "services/language_service.h"
#include "common/utils/json_read.h"
#include "services/segmentation_export.h"
#include "services/segmentation_import.h"
#include "services/segmentation_labelmap_saves.h"
#include "services/segmentation_service_internal.h"
#include "services/standalone/standalone_dicom_database.h"
#include "services/standalone/standalone_dicom_import_service.h"
#include "services/standalone/standalone_library_files.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDebug>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QPromise>
#include <QSet>
#include <QThreadPool>
#include <QUuid>
#include <QWaitCondition>
#include <QtConcurrent/QtConcurrentRun>

#include <nlohmann/json.hpp>

#include <vtkImageData.h>
#include <vtkSmartPointer.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

namespace services {

namespace {

namespace seg = render::tools::stateManagement::segmentation;
using services::models::SegmentationEntity;
using services::models::SegmentEntity;
using services::segmentationExport::NiftiLabelmapExportInput;
using services::segmentationExport::NiftiLabelmapGeometry;
using segmentationInternal::LabelmapSaveQueue;
using segmentationInternal::SaveFailures;
using segmentationInternal::SaveJob;

seg::SegmentationStateManager& state()
{
    return seg::SegmentationStateManager::instance();
}

// Segmentation id → series instance UID; GUI thread only, never stored.
QHash<QString, QString>& localSegmentationSeriesIds()
{
    static QHash<QString, QString> table;
    return table;
}

// Segmentation id → placement of its reference volume, noted when a label map is bound so
// that saved files can be placed on the series even after the volume left the cache.
QHash<QString, NiftiLabelmapGeometry>& labelmapGeometries()
{
    static QHash<QString, NiftiLabelmapGeometry> table;
    return table;
}

// Segmentation id → where an imported, still unbound label map lies in the patient, from its
// file's affine; the binding places the voxels on the volume by it.
struct ImportedPlacement {
    std::array<double, 12> labelmapToRas{};
    bool writtenByThisSystem = false;
};

QHash<QString, ImportedPlacement>& importedPlacements()
{
    static QHash<QString, ImportedPlacement> table;
    return table;
}

// Imported segmentations whose row is not stored yet: it is stored with their first label-map file,
// once that file is in place, so a kill at any moment of an import leaves the whole segmentation or
// none. GUI thread only.
QSet<QString>& rowsAwaitingFirstFile()
{
    static QSet<QString> ids;
    return ids;
}

// Segmentations whose voxels came from their stored file and are not yet bound to a volume.
QSet<QString>& labelmapsFromStoredFiles()
{
    static QSet<QString> ids;
    return ids;
}

// Segmentation id → its stored label map's size and the size of its series' volume, for a stored
// label map that does not fit the volume its series now builds. It is kept as it is (file and row),
// never placed on that volume, and the user is told.
QHash<QString, std::pair<std::array<int, 3>, std::array<int, 3>>>& storedLabelmapMisfits()
{
    static QHash<QString, std::pair<std::array<int, 3>, std::array<int, 3>>> table;
    return table;
}

// Segmentation id → the reader's text key for a stored label-map file that exists but cannot be
// read. Such a segmentation is never bound nor saved in this run, so the file stays as it is.
QHash<QString, QString>& unreadableLabelmaps()
{
    static QHash<QString, QString> table;
    return table;
}

NiftiLabelmapGeometry geometryOf(const render::cache::IImageVolume& volume)
{
    NiftiLabelmapGeometry geometry{volume.origin, volume.spacing, volume.direction, {}};
    // A resampled volume is its even grid: its slices are not its images.
    if (volume.resampled)
        return geometry;
    // Each slice's own position, when every slice's image has one.
    for (const QString& imageId : volume.imageIds) {
        const std::optional<data::dicom::ImagePlaneModuleMetadata> plane =
            data::dicom::MetaData::instance().get<data::dicom::ImagePlaneModuleMetadata>(imageId);
        if (!plane || !plane->imagePositionPatient || plane->imagePositionPatient->size() < 3) {
            geometry.slicePositions.clear();
            break;
        }
        const auto& p = *plane->imagePositionPatient;
        geometry.slicePositions.append({p[0], p[1], p[2]});
    }
    return geometry;
}

void recordGeometry(const QString& segmentationId, const render::cache::IImageVolume& volume)
{
    labelmapGeometries().insert(segmentationId, geometryOf(volume));
}

QFuture<bool> makeFailedBoolFuture(const QString& text)
{
    QPromise<bool> promise;
    promise.start();
    promise.setException(std::make_exception_ptr(std::runtime_error(text.toUtf8().toStdString())));
    promise.finish();
    return promise.future();
}

QFuture<bool> makeReadyBoolFuture(bool value)
{
    return QtFuture::makeReadyFuture(value);
}

QObject* continuationContext()
{
    return QCoreApplication::instance();
}

QString createLocalSegmentationId()
{
    return QStringLiteral("SEG_") + QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
}

QList<SegmentEntity> createInitialLocalSegments(const QString& segmentationId)
{
    SegmentEntity segment;
    segment.segmentationId = segmentationId;
    segment.label = LanguageService::instance().formatText(QStringLiteral("segmentation.naming.segment"), {1});
    segment.segmentIndex = 1;
    segment.visible = true;
    return {segment};
}

QList<int> positiveSegmentIndices(const seg::Segmentation& segmentation)
{
    QList<int> indices;
    for (auto it = segmentation.segments.cbegin(); it != segmentation.segments.cend(); ++it) {
        if (it.key() > 0)
            indices.append(it.key());
    }
    std::sort(indices.begin(), indices.end());
    return indices;
}

QList<SegmentEntity> segmentListFromSegmentation(const seg::Segmentation& segmentation)
{
    QList<SegmentEntity> list;
    for (int index : positiveSegmentIndices(segmentation)) {
        const seg::Segment& segment = segmentation.segments.value(index);
        SegmentEntity entity;
        entity.segmentationId = segmentation.segmentationId;
        entity.label = segment.label;
        entity.segmentIndex = segment.segmentIndex;
        entity.visible = true;
        list.append(entity);
    }
    return list;
}

void applySegmentListToToolState(seg::Segmentation& segmentation, const QList<SegmentEntity>& segments)
{
    if (segments.isEmpty())
        return;
    segmentation.segments.clear();
    segmentation.segments.insert(0, seg::Segment{0, QStringLiteral("Background"), true, false, {}});
    bool first = true;
    for (const SegmentEntity& entry : segments) {
        if (entry.segmentIndex <= 0)
            continue;
        segmentation.segments.insert(entry.segmentIndex, seg::Segment{entry.segmentIndex, entry.label, false, first, {}});
        first = false;
    }
}

bool ensureSegmentationState(const QString& segmentationId, const QString& label, const QList<SegmentEntity>& segments)
{
    if (std::optional<seg::Segmentation> existing = state().getSegmentation(segmentationId)) {
        if (!label.isEmpty()) {
            existing->label = label;
            existing->description = label;
        }
        applySegmentListToToolState(*existing, segments);
        return state().updateSegmentation(*existing, false);
    }
    seg::Segmentation created = seg::helpers::createLabelmapSegmentation(segmentationId, label);
    applySegmentListToToolState(created, segments);
    seg::addSegmentations({created}, false);
    return state().hasSegmentation(segmentationId);
}

std::optional<seg::SegmentationRepresentation> firstLabelmapRepresentationForSegmentation(const QString& segmentationId)
{
    for (const QString& viewportId : state().getViewportIdsWithSegmentation(segmentationId)) {
        if (auto representation = state().getSegmentationRepresentation(viewportId, segmentationId,
                                                                         seg::SegmentationRepresentationType::Labelmap))
            return representation;
    }
    return std::nullopt;
}

QString displayLabel(const seg::Segmentation& segmentation)
{
    return segmentation.label.isEmpty() ? segmentation.description : segmentation.label;
}

bool isInsideSegmentationsFolder(const QString& path)
{
    return standalone::StandaloneDicomImportService::instance().isInsideSegmentationLabelmapDir(path);
}

// ---------------------------------------------------------------------------------------
// Metadata row.

QString segmentListJson(const seg::Segmentation& segmentation)
{
    nlohmann::json array = nlohmann::json::array();
    for (const SegmentEntity& entry : segmentListFromSegmentation(segmentation)) {
        if (entry.segmentIndex < 1)
            continue;
        array.push_back({{"label", entry.label.toUtf8().toStdString()},
                         {"segmentIndex", entry.segmentIndex},
                         {"segmentationId", entry.segmentationId.toUtf8().toStdString()},
                         {"visible", entry.visible}});
    }
    const std::string text = array.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// The segmentation's row as its state holds it now; none when it has no state, no series, or a
// segment list that cannot be written.
std::optional<standalone::StandaloneSegmentationRecord> segmentationRecord(const QString& segmentationId,
                                                                           const QString& labelmapPath)
{
    const std::optional<seg::Segmentation> segmentation = state().getSegmentation(segmentationId);
    if (!segmentation)
        return std::nullopt;
    standalone::StandaloneSegmentationRecord record;
    record.activeSegmentIndex = 1;
    record.visible = true;
    record.segmentationId = segmentation->segmentationId;
    record.seriesInstanceUid = localSegmentationSeriesIds().value(segmentation->segmentationId);
    record.label = displayLabel(*segmentation);
    try {
        record.segmentListJson = segmentListJson(*segmentation);
    } catch (const std::exception& e) {
        qWarning().noquote() << "单机分割元数据保存失败：分割列表无法序列化" << ("segmentationId=" + segmentationId)
                             << ("reason=" + QString::fromUtf8(e.what()));
        return std::nullopt;
    }
    if (const std::optional<int> active = state().getActiveSegmentIndex(segmentationId))
        record.activeSegmentIndex = *active;
    if (const auto representation = firstLabelmapRepresentationForSegmentation(segmentationId))
        record.visible = representation->visible;
    record.labelmapPath = labelmapPath;
    const QDateTime now = QDateTime::currentDateTime();
    record.createdAt = now;
    record.updatedAt = now;
    if (record.seriesInstanceUid.isEmpty()) {
        qInfo().noquote() << "单机分割元数据保存跳过：未找到所属序列" << ("segmentationId=" + segmentationId);
        return std::nullopt;
    }
    return record;
}

void persistSegmentationMetadata(const QString& segmentationId, const QString& labelmapPath)
{
    // A row written while the library is cleared could land after the clear removed the rows.
    if (standalone::StandaloneDicomImportService::instance().isClearRunning()) {
        qInfo().noquote() << "单机分割元数据保存跳过：本地数据正在清除" << ("segmentationId=" + segmentationId);
        return;
    }
    // An import's row comes with its file.
    if (rowsAwaitingFirstFile().contains(segmentationId))
        return;
    if (const std::optional<standalone::StandaloneSegmentationRecord> record =
            segmentationRecord(segmentationId, labelmapPath))
        standalone::StandaloneDicomDatabase::instance().upsertSegmentation(*record);
}

// The label map as it is now, sharing the live voxel buffer (the next write to the live
// list detaches it); empty when there is nothing to save.
std::optional<NiftiLabelmapExportInput> snapshotLabelmap(const QString& segmentationId)
{
    const std::optional<seg::Segmentation> segmentation = state().getSegmentation(segmentationId);
    const seg::LabelmapSegmentationDataVolume* volume = state().volumeLabelmapData(segmentationId);
    const QList<int>* voxels = state().volumeLabelmapScalarData(segmentationId);
    if (!segmentation || !volume || !voxels || voxels->isEmpty())
        return std::nullopt;
    NiftiLabelmapExportInput input;
    input.dimensions = volume->dimensions;
    input.voxels = *voxels;
    input.segments = segmentListFromSegmentation(*segmentation);
    const auto recorded = labelmapGeometries().constFind(segmentationId);
    if (recorded != labelmapGeometries().cend()) {
        input.geometry = *recorded;
    } else if (!volume->referencedVolumeId.isEmpty()) {
        const auto reference = render::cache::IImageVolumeCache::instance().getVolume(volume->referencedVolumeId);
        if (reference && reference->dimensions == volume->dimensions)
            input.geometry = geometryOf(*reference);
    }
    return input;
}

void submitSave(const QString& segmentationId, NiftiLabelmapExportInput snapshot, const QString& contextText)
{
    if (unreadableLabelmaps().contains(segmentationId))
        return;
    SaveJob job;
    job.finalPath = SegmentationService::persistentLabelmapPathForSegmentation(segmentationId);
    snapshot.path = job.finalPath;
    job.snapshot = std::move(snapshot);
    job.segmentationId = segmentationId;
    job.contextText = contextText;
    job.clearCount = standalone::StandaloneDicomImportService::instance().clearCount();
    job.askedDuringClear = standalone::StandaloneDicomImportService::instance().isClearRunning();
    if (rowsAwaitingFirstFile().contains(segmentationId)) {
        job.row = segmentationRecord(segmentationId, QString());
        if (!job.row)
            return;
    }
    LabelmapSaveQueue::instance().submit(std::move(job));
}

void persistCurrentLabelmapAsync(const QString& segmentationId, const QString& contextText)
{
    std::optional<NiftiLabelmapExportInput> snapshot = snapshotLabelmap(segmentationId);
    if (!snapshot)
        return;
    submitSave(segmentationId, std::move(*snapshot), contextText);
}

// ---------------------------------------------------------------------------------------
// Binding and representations.

void ensureStackLabelmapReferences(const QString& segmentationId, const QList<QString>& imageIds,
                                   const std::array<int, 3>& dimensions)
{
    if (imageIds.isEmpty() || dimensions[0] <= 0 || dimensions[1] <= 0)
        return;
    // One zero slice shared by every new image: a buffer per image would zero a whole volume here.
    const QList<int> zeroSlice(qsizetype(dimensions[0]) * dimensions[1], 0);
    for (const QString& imageId : imageIds) {
        if (imageId.isEmpty())
            continue;
        const QString labelmapImageId = QStringLiteral("labelmap:%1:%2").arg(segmentationId, imageId);
        state().ensureStackLabelmapImage(segmentationId, labelmapImageId, dimensions[1], dimensions[0], zeroSlice);
        state().setLabelmapImageIdReference(segmentationId, imageId, labelmapImageId);
    }
}

void ensureStackLabelmapReferences(const QString& segmentationId, const render::cache::IImageVolume& volume)
{
    std::array<int, 3> dimensions{int(volume.dimensions[0]), int(volume.dimensions[1]), int(volume.dimensions[2])};
    if (!volume.resampled) {
        ensureStackLabelmapReferences(segmentationId, volume.imageIds, dimensions);
        return;
    }
    QList<QString> images;
    for (const QString& imageId : volume.imageIds)
        if (images.isEmpty() || images.back() != imageId)
            images.append(imageId);
    const auto plane = images.isEmpty() ? std::nullopt
                                        : data::dicom::MetaData::instance().get<data::dicom::ImagePlaneModuleMetadata>(
                                              images.first());
    if (!plane || !plane->columns || !plane->rows)
        return;
    dimensions = {int(*plane->columns), int(*plane->rows), int(images.size())};
    ensureStackLabelmapReferences(segmentationId, images, dimensions);
}

std::array<int, 3> dimensionsOf(const render::cache::IImageVolume& volume)
{
    return {int(volume.dimensions[0]), int(volume.dimensions[1]), int(volume.dimensions[2])};
}

// A built volume with, when asked for, a zero label map of its size made on the pool: for a CT
// series that is hundreds of megabytes, too much to zero on the GUI thread. The holder is
// emptied by the one who takes the list, so no copy in a future's result keeps a share of it
// (the first brush write would copy the whole label map).
struct VolumeWithZeroLabelmap {
    struct Zeros {
        QList<int> voxels;
        // The MPR planes' image of those zeros, made on the pool too: copying the label map into
        // the planes' image on the GUI thread would hold it as long as zeroing the list. No copy
        // of the result may keep it either: planes share it only while it follows the list.
        vtkSmartPointer<vtkImageData> image;
    };
    render::cache::IImageVolume volume;
    std::shared_ptr<Zeros> zeros;

    QList<int> takeZeros() const { return zeros ? std::exchange(zeros->voxels, QList<int>()) : QList<int>(); }
    vtkSmartPointer<vtkImageData> takeZeroImage() const
    {
        return zeros ? std::exchange(zeros->image, vtkSmartPointer<vtkImageData>()) : nullptr;
    }
};

QFuture<VolumeWithZeroLabelmap> buildVolumeWithZeroLabelmap(const QString& volumeId, const QList<QString>& imageIds,
                                                            bool withZeros, bool withZeroImage = false)
{
    return common::utils::thenOnPool(
        render::cache::createAndCacheVolume(volumeId, imageIds),
        [withZeros, withZeroImage](const render::cache::IImageVolume& volume) {
            VolumeWithZeroLabelmap built{volume, std::make_shared<VolumeWithZeroLabelmap::Zeros>()};
            const std::array<int, 3> d = dimensionsOf(volume);
            if (withZeros && d[0] > 0 && d[1] > 0 && d[2] > 0) {
                built.zeros->voxels = QList<int>(qsizetype(d[0]) * d[1] * d[2], 0);
                if (withZeroImage)
                    built.zeros->image = render::core::labelmap::makeZeroLabelImage(d);
            }
            return built;
        });
}

// ensureVolumeLabelmap's effect: a label map of these dimensions bound to the volume, its voxels
// kept when it already had this size, else zero; a zero list of the right size is taken instead
// of allocating one here.
bool ensureZeroVolumeLabelmap(const QString& segmentationId, const QString& referencedVolumeId,
                              const std::array<int, 3>& dimensions, QList<int> zeros)
{
    const seg::LabelmapSegmentationDataVolume* existing = state().volumeLabelmapData(segmentationId);
    const qsizetype count = qsizetype(dimensions[0]) * dimensions[1] * dimensions[2];
    const bool keeps = existing && existing->dimensions == dimensions && existing->scalarData.size() == count;
    if (keeps || zeros.size() != count || !state().hasSegmentation(segmentationId))
        return state().ensureVolumeLabelmap(segmentationId, segmentationId, referencedVolumeId, dimensions);
    return state().setVolumeLabelmap(segmentationId, segmentationId, referencedVolumeId, dimensions, std::move(zeros));
}

bool addSegmentationToViewports(const QString& segmentationId, const QList<QString>& viewportIds, bool activate)
{
    if (segmentationId.isEmpty() || viewportIds.isEmpty())
        return false;
    // A segment the user hid stays hidden in a view that takes the segmentation later (the MPR
    // cells, another cell): the list shows the segments as the first view holds them.
    QList<int> hiddenSegments;
    if (const auto shown = firstLabelmapRepresentationForSegmentation(segmentationId)) {
        for (auto it = shown->segmentStates.cbegin(); it != shown->segmentStates.cend(); ++it)
            if (!it->visible)
                hiddenSegments.append(it.key());
    }
    bool any = false;
    for (const QString& viewportId : viewportIds) {
        if (viewportId.isEmpty())
            continue;
        any = true;
        const std::optional<seg::SegmentationRepresentation> previous = state().getActiveSegmentation(viewportId);
        seg::addContourRepresentationToViewport(viewportId, segmentationId, 0, false);
        if (seg::addLabelmapRepresentationToViewport(viewportId, segmentationId, 0, false))
            for (const int segmentIndex : hiddenSegments)
                state().setSegmentIndexVisibility(viewportId, segmentationId, segmentIndex, false, std::nullopt, false);
        if (activate) {
            state().setActiveSegmentation(viewportId, segmentationId, false);
            state().setSegmentationRepresentationVisibility(viewportId, segmentationId, true, std::nullopt, false);
        } else if (previous) {
            state().setActiveSegmentation(viewportId, previous->segmentationId, false);
        }
    }
    return any;
}

// "<heading> segmentationId=… referencedVolumeId=… targetVolumeId=…" at info level.
void logReferenceMismatch(const char* heading, const QString& segmentationId, const QString& referencedVolumeId,
                          const QString& targetVolumeId)
{
    qInfo().noquote() << heading << ("segmentationId=" + segmentationId) << ("referencedVolumeId=" + referencedVolumeId)
                      << ("targetVolumeId=" + targetVolumeId);
}

// What both bindings do once the label map references the volume: note its placement, give
// it stack images, record its series, redraw it and store its row.
void finishBinding(const QString& segmentationId, const QString& seriesId, const render::cache::IImageVolume& volume)
{
    recordGeometry(segmentationId, volume);
    ensureStackLabelmapReferences(segmentationId, volume);
    if (!seriesId.isEmpty())
        localSegmentationSeriesIds().insert(segmentationId, seriesId);
    state().triggerSegmentationDataModified(segmentationId, {}, std::nullopt);
    persistSegmentationMetadata(segmentationId, QString());
}

bool bindEmptySegmentationShellToReferenceVolume(const QString& segmentationId, const QString& seriesId,
                                                 const QString& volumeId, const render::cache::IImageVolume& volume,
                                                 QList<int> zeros)
{
    if (!state().hasSegmentation(segmentationId))
        return false;
    const std::array<int, 3> dimensions = dimensionsOf(volume);
    if (!ensureZeroVolumeLabelmap(segmentationId, volumeId, dimensions, std::move(zeros)))
        return false;
    finishBinding(segmentationId, seriesId, volume);
    return true;
}

QString dimensionsText(const std::array<int, 3>& d)
{
    return QStringLiteral("%1,%2,%3").arg(d[0]).arg(d[1]).arg(d[2]);
}

// The voxels of an unbound label map on the volume's grid: by the file's affine when it has one,
// by index only for this system's own imported files of the volume's size. A stored file goes
// where its affine puts it within half a voxel, or nowhere: the series' volume may be built on
// another grid now than when it was saved (a tilt or uneven spacing resampled), of the same size.
// Empty when they cannot be placed. Touches no state, so it also runs on the pool.
std::optional<QList<int>> placeOnVolumeGrid(const QList<int>& voxels, const std::array<int, 3>& dimensions,
                                            const std::optional<ImportedPlacement>& placement,
                                            const NiftiLabelmapGeometry& geometry,
                                            const std::array<int, 3>& volumeDimensions, bool stored = false)
{
    if (placement) {
        if (std::optional<QList<int>> placed = segmentationImport::placeLabelmapOnVolumeGrid(
                voxels, dimensions, placement->labelmapToRas, geometry, volumeDimensions, stored ? 0.5 : 0.1))
            return placed;
        // A file of another tool goes where its affine puts it, or nowhere: never by index.
        if (!placement->writtenByThisSystem || stored)
            return std::nullopt;
    }
    if (dimensions != volumeDimensions)
        return std::nullopt;
    return voxels;
}

std::optional<ImportedPlacement> placementOf(const segmentationImport::TotalSegmentatorLabelmapImportResult& read)
{
    if (!read.labelmapToRas)
        return std::nullopt;
    return ImportedPlacement{*read.labelmapToRas, read.writtenByThisSystem};
}

bool bindImportedSegmentationToReferenceVolume(const QString& segmentationId, const QString& seriesId,
                                               const QString& volumeId, const render::cache::IImageVolume& volume)
{
    const seg::LabelmapSegmentationDataVolume* labelmap = state().volumeLabelmapData(segmentationId);
    const QList<int>* voxels = state().volumeLabelmapScalarData(segmentationId);
    if (!labelmap || !voxels || voxels->isEmpty())
        return false;
    if (!labelmap->referencedVolumeId.isEmpty()) {
        if (labelmap->referencedVolumeId == volumeId)
            return true;
        logReferenceMismatch("应用分割失败：分割已绑定到其他 volume", segmentationId, labelmap->referencedVolumeId,
                             volumeId);
        return false;
    }
    const std::array<int, 3> dimensions = dimensionsOf(volume);
    const auto recorded = importedPlacements().constFind(segmentationId);
    const std::optional<ImportedPlacement> placement =
        recorded != importedPlacements().cend() ? std::optional<ImportedPlacement>(*recorded) : std::nullopt;
    const bool stored = labelmapsFromStoredFiles().contains(segmentationId);
    std::optional<QList<int>> placed =
        placeOnVolumeGrid(*voxels, labelmap->dimensions, placement, geometryOf(volume), dimensions, stored);
    if (!placed) {
        if (stored)
            storedLabelmapMisfits().insert(segmentationId, {labelmap->dimensions, dimensions});
        qInfo().noquote() << (placement && (!placement->writtenByThisSystem || labelmap->dimensions == dimensions)
                                  ? "应用 NIfTI 分割失败：labelmap 空间位置与当前 volume 不一致"
                                  : "应用 NIfTI 分割失败：labelmap 维度与当前 volume 不一致")
                          << ("segmentationId=" + segmentationId)
                          << ("labelmap=" + dimensionsText(labelmap->dimensions))
                          << ("volume=" + dimensionsText(dimensions));
        return false;
    }
    if (!state().setVolumeLabelmap(segmentationId, segmentationId, volumeId, dimensions, std::move(*placed)))
        return false;
    importedPlacements().remove(segmentationId);
    // An imported label map bound for the first time has no row yet: it comes with its file.
    if (!labelmapsFromStoredFiles().remove(segmentationId)
        && !standalone::StandaloneDicomDatabase::instance().loadSegmentation(segmentationId))
        rowsAwaitingFirstFile().insert(segmentationId);
    storedLabelmapMisfits().remove(segmentationId);
    finishBinding(segmentationId, seriesId, volume);
    persistCurrentLabelmapAsync(segmentationId, QStringLiteral("导入分割绑定后持久化保存"));
    return true;
}

// An unbound label map keeps its voxels; a shell gets a zero label map of the volume's size.
bool bindToReferenceVolume(bool unbound, const QString& segmentationId, const QString& seriesId,
                           const QString& volumeId, const VolumeWithZeroLabelmap& built)
{
    return unbound ? bindImportedSegmentationToReferenceVolume(segmentationId, seriesId, volumeId, built.volume)
                   : bindEmptySegmentationShellToReferenceVolume(segmentationId, seriesId, volumeId, built.volume,
                                                                 built.takeZeros());
}

// Puts the voxels read from a stored segmentation's file into an unbound volume label map.
void installPersistentLabelmap(const QString& segmentationId, const QString& path,
                               segmentationImport::TotalSegmentatorLabelmapImportResult result)
{
    if (result.voxels.isEmpty()) {
        qInfo().noquote() << "分割持久化体素懒加载失败：NIfTI 为空" << ("segmentationId=" + segmentationId)
                          << ("path=" + path);
        return;
    }
    const std::int64_t nonZero = result.nonZeroVoxels;
    if (!state().setVolumeLabelmap(segmentationId, segmentationId, QString(), result.dimensions,
                                   std::move(result.voxels)))
        return;
    labelmapsFromStoredFiles().insert(segmentationId);
    // Where the file lies decides where it is applied, not only its size.
    if (const std::optional<ImportedPlacement> placement = placementOf(result))
        importedPlacements().insert(segmentationId, *placement);
    else
        importedPlacements().remove(segmentationId);
    qInfo().noquote() << "分割持久化体素懒加载完成" << ("segmentationId=" + segmentationId) << ("path=" + path)
                      << ("nonZeroVoxels=" + QString::number(nonZero));
}

// The reader's failure for a stored file: a file of only background is no failure (the shell is
// then rightly empty); anything else marks the segmentation, which then stays a shell and is
// neither bound to a zero label map nor saved, so the file is never replaced. Gives the key.
std::optional<QString> noteStoredFileFailure(const QString& segmentationId, const QString& path, const QString& key)
{
    if (key == u"dialog.niftiImport.error.noValidMaskVoxel") {
        qInfo().noquote() << "分割持久化体素懒加载失败：NIfTI 为空" << ("segmentationId=" + segmentationId)
                          << ("path=" + path);
        return std::nullopt;
    }
    qWarning().noquote() << "分割持久化体素懒加载失败：文件无法读取，保留原文件且不再保存此分割"
                         << ("segmentationId=" + segmentationId) << ("path=" + path) << ("reason=" + key);
    unreadableLabelmaps().insert(segmentationId, key);
    return key;
}

// What the first use of a shell found of its stored voxels.
struct StoredVoxels {
    enum class Kind {
        InPlace,    // the label map is in the state, or nothing was stored (no row, no file named)
        Missing,    // the row names a file that is not there (or not in the segmentations folder)
        Unreadable, // the file is there but cannot be read: `key` is the reader's text key
    };
    Kind kind = Kind::InPlace;
    QString key;
};

QFuture<StoredVoxels> readyStoredVoxels(StoredVoxels::Kind kind, const QString& key = QString())
{
    return QtFuture::makeReadyFuture(StoredVoxels{kind, key});
}

// The placement a file of this system records, as the geometry it was written from: an export
// of voxels read back from their file, still unbound, is then placed as the file was.
std::optional<NiftiLabelmapGeometry> geometryOfStoredFile(
    const segmentationImport::TotalSegmentatorLabelmapImportResult& read)
{
    if (!read.labelmapToRas || !read.writtenByThisSystem)
        return std::nullopt;
    const std::array<double, 12>& a = *read.labelmapToRas;
    const std::array<double, 3> rasToLps{-1.0, -1.0, 1.0};
    NiftiLabelmapGeometry geometry;
    for (int w = 0; w < 3; ++w)
        geometry.origin[size_t(w)] = rasToLps[size_t(w)] * a[size_t(4 * w + 3)];
    for (int axis = 0; axis < 3; ++axis) {
        const double x = a[size_t(axis)], y = a[size_t(4 + axis)], z = a[size_t(8 + axis)];
        const double length = std::sqrt(x * x + y * y + z * z);
        if (!(length > 0.0))
            return std::nullopt;
        geometry.spacing[size_t(axis)] = length;
        for (int w = 0; w < 3; ++w)
            geometry.direction[size_t(axis * 3 + w)] = rasToLps[size_t(w)] * a[size_t(4 * w + axis)] / length;
    }
    return geometry;
}

// Stored voxels are read back the first time a shell is prepared, applied or exported: the file
// is read and decoded on the pool, the label map installed on the GUI thread. Every use of a
// shell's voxels goes through here.
QFuture<StoredVoxels> loadStoredVoxelsIfNeeded(const QString& segmentationId)
{
    using Kind = StoredVoxels::Kind;
    if (const auto marked = unreadableLabelmaps().constFind(segmentationId); marked != unreadableLabelmaps().cend())
        return readyStoredVoxels(Kind::Unreadable, *marked);
    if (state().volumeLabelmapData(segmentationId))
        return readyStoredVoxels(Kind::InPlace);
    const auto row = standalone::StandaloneDicomDatabase::instance().loadSegmentation(segmentationId);
    if (!row || row->labelmapPath.isEmpty())
        return readyStoredVoxels(Kind::InPlace);
    QString path = row->labelmapPath;
    // The row names the file; only a file of the segmentations folder is read through it. A library
    // moved with its home (copied, restored) keeps the old folder in its rows: the segmentation's own
    // file of that name in this library's folder is the one.
    const auto& library = standalone::StandaloneDicomImportService::instance();
    if (!library.isInsideSegmentationLabelmapDir(path)) {
        const QString fileName = QFileInfo(path).fileName();
        const QString here = QDir(library.segmentationLabelmapDir()).filePath(fileName);
        if (fileName.startsWith(segmentationId + QLatin1Char('.')) && library.isInsideSegmentationLabelmapDir(here)
            && QFileInfo::exists(here)) {
            path = here;
        } else {
            qWarning().noquote() << "分割持久化体素懒加载跳过：文件不在分割目录内" << ("segmentationId=" + segmentationId)
                                 << ("path=" + path);
            return readyStoredVoxels(Kind::Missing);
        }
    }
    if (!QFileInfo::exists(path)) {
        qInfo().noquote() << "分割持久化体素懒加载跳过：文件不存在" << ("segmentationId=" + segmentationId)
                          << ("path=" + path);
        return readyStoredVoxels(Kind::Missing);
    }
    using Read = segmentationImport::TotalSegmentatorLabelmapImportResult;
    // The continuation is attached before the read starts: a continuation attached to a read that
    // has already ended would install the label map inside this call, on a fast or busy machine,
    // instead of through the event loop.
    // The read travels in a holder the GUI thread empties: a copy left in the future's result would
    // share the label map, and the first brush write would then copy all of it.
    using ReadHolder = std::shared_ptr<Read>;
    auto promise = std::make_shared<QPromise<ReadHolder>>();
    QFuture<ReadHolder> reading = promise->future();
    promise->start();
    auto install = [segmentationId, path](const ReadHolder& holder) {
        Read result = std::exchange(*holder, Read());
        // Deleted, or given voxels another way, while the file was read.
        if (state().hasSegmentation(segmentationId) && !state().volumeLabelmapData(segmentationId)) {
            if (const std::optional<NiftiLabelmapGeometry> geometry = geometryOfStoredFile(result))
                labelmapGeometries().insert(segmentationId, *geometry);
            installPersistentLabelmap(segmentationId, path, std::move(result));
        }
        return StoredVoxels{};
    };
    auto noteFailure = [segmentationId, path](const std::exception& e) {
        if (!state().hasSegmentation(segmentationId))
            return StoredVoxels{};
        const std::optional<QString> key = noteStoredFileFailure(segmentationId, path, QString::fromUtf8(e.what()));
        return key ? StoredVoxels{StoredVoxels::Kind::Unreadable, *key} : StoredVoxels{};
    };
    // The read ends on the pool: its end is watched. The failure handler joins a future that only
    // ends on this thread.
    QFuture<StoredVoxels> installed = common::utils::thenOn(reading, continuationContext(), std::move(install))
                                          .onFailed(continuationContext(), std::move(noteFailure));
    common::utils::workPool()->start([promise, path] {
        try {
            promise->addResult(std::make_shared<Read>(segmentationImport::importTotalSegmentatorLabelmap(path)));
        } catch (...) {
            promise->setException(std::current_exception());
        }
        promise->finish();
    });
    return installed;
}

// Runs `next` (giving a QFuture<bool>) once the stored voxels are in; an unreadable file fails
// the returned future with its key.
template <typename Next>
QFuture<bool> afterStoredVoxels(const QString& segmentationId, Next next)
{
    return common::utils::unwrapFinished(
        common::utils::thenOn(loadStoredVoxelsIfNeeded(segmentationId), continuationContext(),
                              [next = std::move(next)](const StoredVoxels& stored) -> QFuture<bool> {
                                  if (stored.kind == StoredVoxels::Kind::Unreadable)
                                      return makeFailedBoolFuture(stored.key);
                                  return next();
                              }),
        continuationContext());
}

// A stored "visible": booleans, numbers, and the texts 1, 0, true and false in any case.
bool storedVisibleFlag(const nlohmann::json* member)
{
    using namespace common::utils::jsonRead;
    if (!member)
        return true;
    if (member->is_boolean())
        return member->get<bool>();
    if (member->is_number())
        return jsonValueToInt(*member) != 0;
    if (member->is_string()) {
        const QString text = utf8Text(*member).trimmed().toLower();
        if (text == u"1" || text == u"true")
            return true;
        if (text == u"0" || text == u"false")
            return false;
    }
    throw std::runtime_error("布尔字段类型不合法");
}

QList<SegmentEntity> storedSegmentList(const standalone::StandaloneSegmentationRecord& row)
{
    using namespace common::utils::jsonRead;
    QList<SegmentEntity> segments;
    if (row.segmentListJson.trimmed().isEmpty())
        return segments;
    const QByteArray text = row.segmentListJson.toUtf8();
    const nlohmann::json list = nlohmann::json::parse(text.constData(), text.constData() + text.size(), nullptr,
                                                      false, false);
    if (!list.is_array())
        return segments;
    for (const nlohmann::json& element : list) {
        if (!element.is_object())
            continue;
        SegmentEntity entry;
        entry.segmentationId = getQString(element, "segmentationId");
        if (entry.segmentationId.isEmpty())
            entry.segmentationId = row.segmentationId;
        entry.label = getQString(element, "label");
        const nlohmann::json* index = findPresentField(element, "segmentIndex");
        entry.segmentIndex = index ? jsonValueToInt(*index) : 0;
        entry.visible = storedVisibleFlag(findPresentField(element, "visible"));
        if (entry.segmentIndex >= 1)
            segments.append(entry);
    }
    return segments;
}

bool addVolumeBackedSegmentation(const SegmentationService::AddSegmentationInput& request, const QString& idPrefix,
                                 const QString& defaultLabel, bool withStackReferences, QList<int> zeros,
                                 vtkSmartPointer<vtkImageData> zeroImage)
{
    const QString id = request.segmentationId.isEmpty()
                           ? QStringLiteral("%1-segmentation:%2")
                                 .arg(idPrefix)
                                 .arg(QDateTime::currentMSecsSinceEpoch())
                           : request.segmentationId;
    const QString label = request.label.isEmpty() ? defaultLabel : request.label;
    // The volume may have left the cache meanwhile (its series deleted): then nothing is made,
    // rather than a segmentation without label map or series.
    const std::optional<render::cache::IImageVolume> volume =
        render::cache::IImageVolumeCache::instance().getVolume(request.volumeId);
    if (!volume)
        return false;
    const bool existed = state().hasSegmentation(id);
    // A step that fails or throws (a listener reading the images of a series deleted meanwhile)
    // takes back the record made here.
    const auto undo = [&id, existed] {
        if (!existed)
            SegmentationService::instance().deleteSegmentation(id);
        return false;
    };
    try {
        if (!ensureSegmentationState(id, label, request.segments))
            return undo();
        const std::array<int, 3> dimensions = dimensionsOf(*volume);
        const int* zeroBuffer = zeros.constData();
        if (!ensureZeroVolumeLabelmap(id, request.volumeId, dimensions, std::move(zeros)))
            return undo();
        // The planes take the image made with the zeros while the label map is still those zeros.
        const QList<int>* voxels = state().volumeLabelmapScalarData(id);
        std::optional<render::core::labelmap::HeldLabelImage> held;
        if (zeroImage && voxels && !voxels->isEmpty() && voxels->constData() == zeroBuffer)
            held.emplace(id, std::move(zeroImage), *voxels);
        // The planes' first pictures with the new label map come one per event-loop turn, so the
        // window answers between them: asked for before the state changes, so that the repaints its
        // listeners ask for below join them rather than draw every plane in one turn.
        if (held)
            seg::SegmentationRenderingEngine::instance().requestRendersInTurns(request.viewportIds);
        recordGeometry(id, *volume);
        if (withStackReferences)
            ensureStackLabelmapReferences(id, *volume);
        if (!addSegmentationToViewports(id, request.viewportIds, true))
            return undo();
        // Taken by the planes in this step, together, while the held image is theirs to take; their
        // pictures follow in the turns asked for above.
        if (held) {
            for (const QString& viewportId : request.viewportIds)
                seg::SegmentationRenderingEngine::instance().renderSegmentationsForViewportBeforeRender(viewportId);
        }
        seg::segmentIndex::setActiveSegmentIndex(id, 1, true);
        if (!request.seriesId.isEmpty())
            localSegmentationSeriesIds().insert(id, request.seriesId);
    } catch (...) {
        undo();
        throw;
    }
    return true;
}

QFuture<bool> createVolumeBacked(const SegmentationService::AddSegmentationInput& request, const QString& message,
                                 const QString& idPrefix, const QString& defaultLabel, bool withStackReferences)
{
    if (request.volumeId.isEmpty() || request.imageIds.isEmpty() || request.viewportIds.isEmpty())
        return makeFailedBoolFuture(message);
    // The label map is zeroed on the pool with the volume; the GUI thread only takes it in. A clear
    // of the library meanwhile drops the late result.
    const quint64 clears = standalone::StandaloneDicomImportService::instance().clearCount();
    // MPR planes among the cells: their image of the zeros is made on the pool too.
    const bool forPlanes = std::any_of(request.viewportIds.cbegin(), request.viewportIds.cend(), [](const QString& id) {
        RenderingEngine* engine = RenderingEngine::instance();
        return engine && engine->getVolumeViewport(id);
    });
    return common::utils::thenOn(
        buildVolumeWithZeroLabelmap(request.volumeId, request.imageIds, true, forPlanes), continuationContext(),
        [request, idPrefix, defaultLabel, withStackReferences, clears](const VolumeWithZeroLabelmap& built) {
            if (standalone::StandaloneDicomImportService::instance().clearCount() != clears)
                return false;
            return addVolumeBackedSegmentation(request, idPrefix, defaultLabel, withStackReferences,
                                               built.takeZeros(), built.takeZeroImage());
        });
}

// A deleted segment's voxels as they were when its deletion started: the label maps shared, not
// copied. Kept until the cleared lists are taken, so that a list whose buffer is still the one
// seen here is known unchanged.
struct ClearedSegmentVoxels {
    QString segmentationId;
    int segmentIndex = 0;
    std::array<int, 3> dimensions{0, 0, 0};
    QList<int> volume;
    QList<std::pair<QString, QList<int>>> stackImages;
    // Made on the pool: the lists that held the segment, its voxels 0, and the MPR planes' image
    // of the volume's, when a plane shows it.
    bool withImage = false;
    std::optional<QList<int>> clearedVolume;
    QHash<QString, QList<int>> clearedStackImages;
    vtkSmartPointer<vtkImageData> image;
    // The planes' images of the old voxels, let go with the rest on the pool.
    QList<vtkSmartPointer<vtkImageData>> replacedImages;
};

// Indices of segments whose voxels are being cleared, per segmentation: not handed out again
// meanwhile, or the clearing would take a new segment's voxels with it.
QHash<QString, QList<int>>& segmentsBeingCleared()
{
    static QHash<QString, QList<int>> indices;
    return indices;
}

bool planeShowsLabelmap(const QString& segmentationId)
{
    RenderingEngine* engine = RenderingEngine::instance();
    for (const QString& viewportId : state().getViewportIdsWithSegmentation(segmentationId)) {
        VolumeViewport* plane = engine ? engine->getVolumeViewport(viewportId) : nullptr;
        if (plane && plane->hasLabelmapOverlayActor(segmentationId))
            return true;
    }
    return false;
}

std::shared_ptr<ClearedSegmentVoxels> snapshotSegmentVoxels(const QString& segmentationId, int segmentIndex)
{
    auto snapshot = std::make_shared<ClearedSegmentVoxels>();
    snapshot->segmentationId = segmentationId;
    snapshot->segmentIndex = segmentIndex;
    if (const seg::LabelmapSegmentationDataVolume* volume = state().volumeLabelmapData(segmentationId)) {
        snapshot->dimensions = volume->dimensions;
        snapshot->volume = volume->scalarData;
    }
    for (const QString& imageId : state().getLabelmapImageIds(segmentationId)) {
        if (const QList<int>* voxels = state().stackLabelmapScalarData(segmentationId, imageId))
            snapshot->stackImages.append({imageId, *voxels});
    }
    snapshot->withImage = !snapshot->volume.isEmpty() && planeShowsLabelmap(segmentationId);
    return snapshot;
}

// On the pool: copies of the lists holding the segment with its voxels 0 (many stack images share
// one buffer: each buffer is looked at once).
void clearSnapshotVoxels(ClearedSegmentVoxels& voxels)
{
    const int index = voxels.segmentIndex;
    const QList<int>& volume = voxels.volume;
    const std::int64_t count = std::int64_t(voxels.dimensions[0]) * voxels.dimensions[1] * voxels.dimensions[2];
    if (volume.contains(index)) {
        QList<int> cleared(volume.cbegin(), volume.cend());
        std::replace(cleared.begin(), cleared.end(), index, 0);
        if (voxels.withImage && count == volume.size()) {
            auto image = vtkSmartPointer<vtkImageData>::New();
            image->SetExtent(0, voxels.dimensions[0] - 1, 0, voxels.dimensions[1] - 1, 0, voxels.dimensions[2] - 1);
            if (render::core::labelmap::copyLabelsIntoImage(image, cleared))
                voxels.image = image;
        }
        voxels.clearedVolume = std::move(cleared);
    }
    QHash<const int*, QList<int>> clearedBuffers;
    for (const auto& [imageId, list] : voxels.stackImages) {
        auto found = clearedBuffers.find(list.constData());
        if (found == clearedBuffers.end()) {
            QList<int> cleared;
            if (list.contains(index)) {
                cleared = QList<int>(list.cbegin(), list.cend());
                std::replace(cleared.begin(), cleared.end(), index, 0);
            }
            found = clearedBuffers.insert(list.constData(), cleared);
        }
        if (!found->isEmpty())
            voxels.clearedStackImages.insert(imageId, *found);
    }
}

// Whether the state still holds the lists the snapshot saw (a stroke, a binding or another
// deletion since then gave it others).
bool stateHoldsSnapshot(const ClearedSegmentVoxels& voxels)
{
    const QList<int>* volume = state().volumeLabelmapScalarData(voxels.segmentationId);
    if ((volume ? volume->constData() : nullptr) != (voxels.volume.isEmpty() ? nullptr : voxels.volume.constData())
        && !(volume && volume->isEmpty() && voxels.volume.isEmpty()))
        return false;
    const QList<QString> imageIds = state().getLabelmapImageIds(voxels.segmentationId);
    if (imageIds.size() != voxels.stackImages.size())
        return false;
    for (const auto& [imageId, list] : voxels.stackImages) {
        const QList<int>* now = state().stackLabelmapScalarData(voxels.segmentationId, imageId);
        if (!now || now->constData() != list.constData())
            return false;
    }
    return true;
}

// Large buffers are let go on the pool: freeing hundreds of megabytes holds a thread for tens of
// milliseconds. The holder is emptied here, since copies of it may still be alive in futures.
template <typename Held>
void releaseOnPool(Held& held)
{
    auto owned = std::make_shared<Held>(std::move(held));
    common::utils::workPool()->start([owned = std::move(owned)]() mutable { owned.reset(); });
}

void clearSegmentVoxelsOnPool(const QString& segmentationId, int segmentIndex,
                              const std::shared_ptr<QPromise<bool>>& promise);

void finishClearing(const QString& segmentationId, int segmentIndex, const std::shared_ptr<QPromise<bool>>& promise,
                    bool changed)
{
    auto found = segmentsBeingCleared().find(segmentationId);
    if (found != segmentsBeingCleared().end()) {
        found->removeOne(segmentIndex);
        if (found->isEmpty())
            segmentsBeingCleared().erase(found);
    }
    promise->addResult(changed);
    promise->finish();
}

// GUI thread: the cleared lists replace the state's when nothing changed them meanwhile; otherwise
// the clearing runs again on what the state holds now, so no voxel painted meanwhile is lost and
// none of the segment comes back.
void takeClearedVoxels(std::shared_ptr<ClearedSegmentVoxels> voxels, const std::shared_ptr<QPromise<bool>>& promise)
{
    const QString id = voxels->segmentationId;
    const int index = voxels->segmentIndex;
    if (!state().hasSegmentation(id)) {
        releaseOnPool(*voxels);
        finishClearing(id, index, promise, false);
        return;
    }
    if (!stateHoldsSnapshot(*voxels)) {
        releaseOnPool(*voxels);
        clearSegmentVoxelsOnPool(id, index, promise);
        return;
    }
    if (!voxels->clearedVolume && voxels->clearedStackImages.isEmpty()) {
        releaseOnPool(*voxels);
        finishClearing(id, index, promise, false);
        return;
    }
    const QList<QString> viewportIds = state().getViewportIdsWithSegmentation(id);
    std::optional<render::core::labelmap::HeldLabelImage> held;
    if (voxels->clearedVolume) {
        const seg::LabelmapSegmentationDataVolume* volume = state().volumeLabelmapData(id);
        state().setVolumeLabelmap(id, volume->volumeId, volume->referencedVolumeId, volume->dimensions,
                                  std::exchange(*voxels->clearedVolume, QList<int>()));
        if (voxels->image) {
            // The planes take the image made with the list instead of copying the list, each
            // drawing it in a turn of its own, asked for before the state reports the change.
            held.emplace(id, voxels->image, *state().volumeLabelmapScalarData(id));
            RenderingEngine* engine = RenderingEngine::instance();
            for (const QString& viewportId : viewportIds) {
                if (VolumeViewport* plane = engine ? engine->getVolumeViewport(viewportId) : nullptr)
                    voxels->replacedImages.append(plane->labelmapOverlayImage(id));
            }
            seg::SegmentationRenderingEngine::instance().requestRendersInTurns(viewportIds);
        }
    }
    for (auto it = voxels->clearedStackImages.begin(); it != voxels->clearedStackImages.end(); ++it) {
        if (QList<int>* list = state().mutableStackLabelmapScalarData(id, it.key()))
            *list = std::exchange(it.value(), QList<int>());
    }
    state().triggerSegmentationDataModified(id, {}, index);
    held.reset();
    // Taken by no plane: its shared entry still names it, which only this thread may clear.
    if (voxels->image && voxels->image->GetReferenceCount() == 1)
        voxels->image = nullptr;
    persistCurrentLabelmapAsync(id, QStringLiteral("分割标签删除自动保存"));
    releaseOnPool(*voxels);
    finishClearing(id, index, promise, true);
}

void clearSegmentVoxelsOnPool(const QString& segmentationId, int segmentIndex,
                              const std::shared_ptr<QPromise<bool>>& promise)
{
    std::shared_ptr<ClearedSegmentVoxels> snapshot = snapshotSegmentVoxels(segmentationId, segmentIndex);
    const QFuture<std::shared_ptr<ClearedSegmentVoxels>> cleared =
        QtConcurrent::run(common::utils::workPool(), [snapshot]() {
            clearSnapshotVoxels(*snapshot);
            return snapshot;
        });
    // The failure handler joins a future that only ends on this thread.
    common::utils::thenOn(cleared, continuationContext(),
                          [promise](std::shared_ptr<ClearedSegmentVoxels> voxels) {
                              takeClearedVoxels(std::move(voxels), promise);
                          })
        .onFailed(continuationContext(), [segmentationId, segmentIndex, promise] {
            // Out of memory for the copies: the voxels stay as they are, and so does the file.
            finishClearing(segmentationId, segmentIndex, promise, false);
        });
}

} // namespace

SegmentationService& SegmentationService::instance()
{
    static SegmentationService service;
    return service;
}

QString SegmentationService::persistentLabelmapPathForSegmentation(const QString& segmentationId)
{
    if (segmentationId.isEmpty())
        return QString();
    const QString folder = standalone::StandaloneDicomImportService::instance().segmentationLabelmapDir();
    standalone::detail::makeLibraryFolders(folder);
    return QDir(folder).filePath(standalone::detail::labelmapFileName(segmentationId));
}

bool SegmentationService::hasSegmentation(const QString& segmentationId) const
{
    return state().hasSegmentation(segmentationId);
}

bool SegmentationService::hasVolumeLabelmapData(const QString& segmentationId) const
{
    const QList<int>* voxels = state().volumeLabelmapScalarData(segmentationId);
    return state().volumeLabelmapData(segmentationId) && voxels && !voxels->isEmpty();
}

bool SegmentationService::isLabelmapUnreadable(const QString& segmentationId) const
{
    return unreadableLabelmaps().contains(segmentationId);
}

std::optional<SegmentationService::StoredLabelmapMisfit>
SegmentationService::storedLabelmapMisfit(const QString& segmentationId) const
{
    const auto found = storedLabelmapMisfits().constFind(segmentationId);
    if (found == storedLabelmapMisfits().cend())
        return std::nullopt;
    return StoredLabelmapMisfit{found->first, found->second};
}

bool SegmentationService::hasNonZeroVolumeLabelmapData(const QString& segmentationId) const
{
    const QList<int>* voxels = state().volumeLabelmapScalarData(segmentationId);
    if (!voxels)
        return false;
    return std::any_of(voxels->cbegin(), voxels->cend(), [](int v) { return v > 0; });
}

QFuture<bool> SegmentationService::scanNonZeroVolumeLabelmapData(const QString& segmentationId) const
{
    const QList<int>* voxels = state().volumeLabelmapScalarData(segmentationId);
    if (!voxels || voxels->isEmpty())
        return makeReadyBoolFuture(false);
    return QtConcurrent::run(common::utils::workPool(), [snapshot = *voxels]() {
        return std::any_of(snapshot.cbegin(), snapshot.cend(), [](int v) { return v > 0; });
    });
}

QList<SegmentationEntity> SegmentationService::segmentations() const
{
    const QList<seg::Segmentation> records = state().getSegmentations();
    QList<SegmentationEntity> result;
    result.reserve(records.size());
    for (const seg::Segmentation& record : records) {
        const auto representation = firstLabelmapRepresentationForSegmentation(record.segmentationId);
        SegmentationEntity entity;
        entity.segmentationId = record.segmentationId;
        entity.seriesId = localSegmentationSeriesIds().value(record.segmentationId);
        entity.label = displayLabel(record);
        entity.visible = representation ? representation->visible : true;
        entity.segments = segmentListFromSegmentation(record);
        for (SegmentEntity& entry : entity.segments) {
            if (representation) {
                entry.visible = representation->visible;
                const auto state = representation->segmentStates.constFind(entry.segmentIndex);
                if (state != representation->segmentStates.cend())
                    entry.visible = entry.visible && state->visible;
            }
            const seg::Segment& segment = record.segments.value(entry.segmentIndex);
            bool converted = false;
            const double value = segment.cachedStats.value(QStringLiteral("volumeValue")).toDouble(&converted);
            const QString unit = segment.cachedStats.value(QStringLiteral("volumeUnit")).toString();
            if (converted && !unit.isEmpty())
                entry.volume = models::SegmentVolume{value, unit};
        }
        result.append(entity);
    }
    return result;
}

QFuture<bool> SegmentationService::addLocalSegmentation(const AddSegmentationInput& input) const
{
    if (input.seriesId.isEmpty() || input.volumeId.isEmpty() || input.imageIds.isEmpty()
        || input.viewportIds.isEmpty()) {
        return makeFailedBoolFuture(
            QStringLiteral("addLocalSegmentation: seriesId、volumeId、imageIds 和 viewportIds 不能为空"));
    }
    AddSegmentationInput request = input;
    if (request.segmentationId.isEmpty())
        request.segmentationId = createLocalSegmentationId();
    if (request.label.isEmpty()) {
        QList<QString> used;
        for (const seg::Segmentation& segmentation : state().getSegmentations()) {
            const QString name = displayLabel(segmentation);
            if (!name.isEmpty())
                used.append(name);
        }
        for (qint64 n = 1;; ++n) {
            const QString candidate =
                LanguageService::instance().formatText(QStringLiteral("segmentation.naming.segmentation"), {n});
            if (!used.contains(candidate)) {
                request.label = candidate;
                break;
            }
        }
    }
    if (request.segments.isEmpty())
        request.segments = createInitialLocalSegments(request.segmentationId);
    for (SegmentEntity& segment : request.segments)
        segment.segmentationId = request.segmentationId;

    const QString segmentationId = request.segmentationId;
    return common::utils::thenOn(addStackSegmentation(request), continuationContext(), [segmentationId](bool created) {
        if (created)
            persistSegmentationMetadata(segmentationId, QString());
        return created;
    });
}

QFuture<bool> SegmentationService::addStackSegmentation(const AddSegmentationInput& input) const
{
    return createVolumeBacked(input, QStringLiteral("addStackSegmentation: volumeId、imageIds 和 viewportIds 不能为空"),
                              QStringLiteral("stack"), QStringLiteral("Stack Segmentation"), true);
}

QFuture<bool> SegmentationService::addVolumeSegmentation(const AddSegmentationInput& input) const
{
    return createVolumeBacked(input, QStringLiteral("addVolumeSegmentation: volumeId、imageIds 和 viewportIds 不能为空"),
                              QStringLiteral("volume"), QStringLiteral("Volume Segmentation"), false);
}

namespace {

// Once the stored voxels are in: the label map bound to the volume (built when needed), then
// what `whenBound` gives; false when it is bound to another volume or cannot be bound.
template <typename WhenBound>
QFuture<bool> bindThen(const QString& segmentationId, const QString& seriesId, const QString& volumeId,
                       const QList<QString>& imageIds, const char* mismatchHeading, WhenBound whenBound)
{
    return afterStoredVoxels(segmentationId, [=]() -> QFuture<bool> {
        if (!state().hasSegmentation(segmentationId))
            return makeReadyBoolFuture(false);
        if (const seg::LabelmapSegmentationDataVolume* labelmap = state().volumeLabelmapData(segmentationId);
            labelmap && !labelmap->referencedVolumeId.isEmpty()) {
            if (labelmap->referencedVolumeId == volumeId)
                return makeReadyBoolFuture(whenBound());
            logReferenceMismatch(mismatchHeading, segmentationId, labelmap->referencedVolumeId, volumeId);
            return makeReadyBoolFuture(false);
        }
        if (volumeId.isEmpty() || imageIds.isEmpty())
            return makeReadyBoolFuture(false);
        // A shell's zero label map is made on the pool with the volume.
        const bool shell = state().volumeLabelmapData(segmentationId) == nullptr;
        return common::utils::thenOn(
            buildVolumeWithZeroLabelmap(volumeId, imageIds, shell), continuationContext(),
            [=](const VolumeWithZeroLabelmap& built) {
                // Chosen when the volume has arrived: the label map may have changed meanwhile.
                const bool unbound = state().volumeLabelmapData(segmentationId) != nullptr;
                return bindToReferenceVolume(unbound, segmentationId, seriesId, volumeId, built) && whenBound();
            });
    });
}

} // namespace

QFuture<bool> SegmentationService::prepareSegmentationVolumeData(const PrepareSegmentationVolumeInput& input) const
{
    if (input.segmentationId.isEmpty() || !state().hasSegmentation(input.segmentationId))
        return makeReadyBoolFuture(false);
    return bindThen(input.segmentationId, input.seriesId, input.volumeId, input.imageIds,
                    "准备分割体数据失败：分割参考 volume 与目标序列不一致", [] { return true; });
}

QFuture<bool> SegmentationService::applySegmentationToViewports(const ApplySegmentationInput& input,
                                                                bool activate) const
{
    if (input.segmentationId.isEmpty() || input.viewportIds.isEmpty() || !state().hasSegmentation(input.segmentationId))
        return makeReadyBoolFuture(false);
    return bindThen(input.segmentationId, input.seriesId, input.volumeId, input.imageIds,
                    "应用分割失败：分割参考 volume 与当前视图不一致", [input, activate] {
                        return addSegmentationToViewports(input.segmentationId, input.viewportIds, activate);
                    });
}

bool SegmentationService::addSegmentationRepresentationsToViewports(const QString& segmentationId,
                                                                    const QList<QString>& viewportIds,
                                                                    bool activate) const
{
    if (!state().hasSegmentation(segmentationId))
        return false;
    return addSegmentationToViewports(segmentationId, viewportIds, activate);
}

bool SegmentationService::addSegment(const QString& segmentationId) const
{
    const std::optional<seg::Segmentation> segmentation = state().getSegmentation(segmentationId);
    if (!segmentation)
        return false;
    QList<int> indices = positiveSegmentIndices(*segmentation);
    indices += segmentsBeingCleared().value(segmentationId);
    const int index = indices.isEmpty() ? 1 : *std::max_element(indices.cbegin(), indices.cend()) + 1;
    const seg::Segment segment{
        index, LanguageService::instance().formatText(QStringLiteral("segmentation.naming.segment"), {index}), false,
        true, {}};
    const bool added = state().upsertSegment(segmentationId, segment, true, false);
    if (added)
        persistSegmentationMetadata(segmentationId, QString());
    return added;
}

bool SegmentationService::setActiveSegment(const QString& segmentationId, int segmentIndex) const
{
    const bool changed = state().setActiveSegmentIndex(segmentationId, segmentIndex, false);
    if (changed)
        persistSegmentationMetadata(segmentationId, QString());
    return changed;
}

bool SegmentationService::renameSegment(const QString& segmentationId, int segmentIndex, const QString& name) const
{
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty())
        return false;
    const bool changed = state().updateSegmentLabel(segmentationId, segmentIndex, trimmed, false);
    if (changed)
        persistSegmentationMetadata(segmentationId, QString());
    return changed;
}

bool SegmentationService::renameSegmentation(const QString& segmentationId, const QString& name) const
{
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty())
        return false;
    const bool changed = state().updateSegmentationLabel(segmentationId, trimmed, false);
    if (changed)
        persistSegmentationMetadata(segmentationId, QString());
    return changed;
}

bool SegmentationService::setSegmentVisibility(const QString& segmentationId, int segmentIndex, bool visible) const
{
    if (segmentIndex < 1 || !state().hasSegmentation(segmentationId))
        return false;
    bool changed = false;
    for (const QString& viewportId : state().getViewportIdsWithSegmentation(segmentationId))
        changed = state().setSegmentIndexVisibility(viewportId, segmentationId, segmentIndex, visible, std::nullopt, false)
                  || changed;
    if (changed)
        persistSegmentationMetadata(segmentationId, QString());
    return changed;
}

bool SegmentationService::setSegmentationVisibility(const QString& segmentationId, bool visible) const
{
    if (!state().hasSegmentation(segmentationId))
        return false;
    bool changed = false;
    for (const QString& viewportId : state().getViewportIdsWithSegmentation(segmentationId))
        changed = state().setSegmentationRepresentationVisibility(viewportId, segmentationId, visible, std::nullopt,
                                                                  false)
                  || changed;
    if (changed)
        persistSegmentationMetadata(segmentationId, QString());
    return changed;
}

SegmentationService::DeleteSegmentResult SegmentationService::deleteSegment(const QString& segmentationId,
                                                                            int segmentIndex) const
{
    const std::optional<seg::Segmentation> segmentation = state().getSegmentation(segmentationId);
    if (!segmentation || segmentIndex < 1 || !segmentation->segments.contains(segmentIndex))
        return {};
    const QList<int> indices = positiveSegmentIndices(*segmentation);
    if (indices.size() == 1) {
        if (!deleteSegmentation(segmentationId))
            return {};
        return {true, true, 0, {}};
    }
    const qsizetype position = indices.indexOf(segmentIndex);
    const int nextActive = position > 0 ? indices.at(position - 1) : indices.at(position + 1);
    if (!state().removeSegment(segmentationId, segmentIndex, nextActive, false))
        return {};
    persistSegmentationMetadata(segmentationId, QString());
    // The segment leaves the list at once; its voxels, hundreds of megabytes to go through in a
    // CT label map, are cleared on the pool and the label map saved once they are.
    segmentsBeingCleared()[segmentationId].append(segmentIndex);
    auto promise = std::make_shared<QPromise<bool>>();
    promise->start();
    DeleteSegmentResult result{true, false, nextActive, promise->future()};
    // Voxels still only in the file (not shown since the start) are read first: the file would
    // otherwise keep the segment, and a label added later under its number would show them.
    // Voxels in place give a finished future, whose continuation runs inside this call.
    common::utils::thenOn(loadStoredVoxelsIfNeeded(segmentationId), continuationContext(),
                          [segmentationId, segmentIndex, promise](const StoredVoxels& stored) {
                              if (stored.kind == StoredVoxels::Kind::Unreadable)
                                  finishClearing(segmentationId, segmentIndex, promise, false);
                              else
                                  clearSegmentVoxelsOnPool(segmentationId, segmentIndex, promise);
                          });
    return result;
}

bool SegmentationService::deleteSegmentation(const QString& segmentationId) const
{
    if (segmentationId.isEmpty())
        return false;
    const QString path = persistentLabelmapPathForSegmentation(segmentationId);
    // The voxels go with the state's record; the last share of them is let go on the pool.
    QList<int> voxels;
    if (const QList<int>* held = state().volumeLabelmapScalarData(segmentationId))
        voxels = *held;
    if (!state().removeSegmentation(segmentationId, false))
        return false;
    releaseOnPool(voxels);
    localSegmentationSeriesIds().remove(segmentationId);
    labelmapGeometries().remove(segmentationId);
    importedPlacements().remove(segmentationId);
    unreadableLabelmaps().remove(segmentationId);
    LabelmapSaveQueue::instance().discard(segmentationId);
    rowsAwaitingFirstFile().remove(segmentationId);
    labelmapsFromStoredFiles().remove(segmentationId);
    storedLabelmapMisfits().remove(segmentationId);
    SaveFailures::instance().succeeded(segmentationId);
    standalone::StandaloneDicomDatabase::instance().deleteSegmentation(segmentationId);
    if (!path.isEmpty() && isInsideSegmentationsFolder(path))
        QFile::remove(path);
    return true;
}

int SegmentationService::restorePersistentSegmentations(
    const QList<PersistentSegmentationDisplaySetInput>& displaySets) const
{
    QSet<QString> seriesIds;
    for (const auto& displaySet : displaySets) {
        if (!displaySet.seriesInstanceUid.isEmpty())
            seriesIds.insert(displaySet.seriesInstanceUid);
    }
    const QList<standalone::StandaloneSegmentationRecord> rows =
        standalone::StandaloneDicomDatabase::instance().loadAllSegmentations();
    int restored = 0;
    for (const auto& row : rows) {
        if (!seriesIds.contains(row.seriesInstanceUid)) {
            qInfo().noquote() << "单机分割壳恢复跳过：当前资料库未找到对应序列" << ("segmentationId=" + row.segmentationId)
                              << ("seriesId=" + row.seriesInstanceUid);
            continue;
        }
        if (row.segmentationId.isEmpty())
            continue;
        QList<SegmentEntity> segments;
        try {
            segments = storedSegmentList(row);
        } catch (const std::exception& e) {
            // One malformed row must not stop the start-up: it stays stored, unrestored.
            qWarning().noquote() << "单机分割壳恢复跳过：分割列表字段不合法" << ("segmentationId=" + row.segmentationId)
                                 << ("reason=" + QString::fromUtf8(e.what()));
            continue;
        }
        if (segments.isEmpty())
            segments = createInitialLocalSegments(row.segmentationId);
        const QString label =
            row.label.isEmpty()
                ? LanguageService::instance().formatText(QStringLiteral("segmentation.naming.segmentation"), {1})
                : row.label;
        if (!ensureSegmentationState(row.segmentationId, label, segments))
            continue;
        // A new shell: its file is tried afresh at its first use, and placed as it says.
        unreadableLabelmaps().remove(row.segmentationId);
        labelmapsFromStoredFiles().remove(row.segmentationId);
        storedLabelmapMisfits().remove(row.segmentationId);
        importedPlacements().remove(row.segmentationId);
        labelmapGeometries().remove(row.segmentationId);
        localSegmentationSeriesIds().insert(row.segmentationId, row.seriesInstanceUid);
        seg::segmentIndex::setActiveSegmentIndex(row.segmentationId,
                                                 row.activeSegmentIndex > 0 ? row.activeSegmentIndex : 1, true);
        ++restored;
    }
    qInfo().noquote() << "单机分割壳恢复完成" << ("restoredCount=" + QString::number(restored))
                      << ("recordCount=" + QString::number(rows.size()));
    return restored;
}

namespace {

using ImportRead = segmentationImport::TotalSegmentatorLabelmapImportResult;
using ImportOutcome = SegmentationService::ImportTotalSegmentatorLabelmapResult;

// Reads on the pool; the reader's text key reaches the caller unwrapped.
QFuture<ImportRead> readLabelmapOnPool(const QString& path, segmentationImport::LabelmapReadLimits limits = {})
{
    return QtConcurrent::run(common::utils::workPool(), [path, limits](QPromise<ImportRead>& promise) {
        try {
            promise.addResult(segmentationImport::importTotalSegmentatorLabelmap(path, limits));
        } catch (...) {
            promise.setException(std::current_exception());
        }
    });
}

// A read label map with the series volume it was placed on (when the series was known).
struct PlacedImport {
    ImportRead read;
    std::optional<render::cache::IImageVolume> volume;
};

void logImportDone(const QString& id, const QList<SegmentEntity>& segments, const ImportRead& read)
{
    qInfo().noquote() << "TotalSegmentator 导入完成:" << ("segmentationId=" + id)
                      << ("segments=" + QString::number(segments.size()))
                      << ("maxSegmentIndex=" + QString::number(read.maxSegmentIndex))
                      << ("hasLabelNames=" + (read.hasLabelNames ? QStringLiteral("true") : QStringLiteral("false")))
                      << ("nonZeroVoxels=" + QString::number(read.nonZeroVoxels))
                      << ("firstNonZeroSlice=" + QString::number(read.firstNonZeroSlice));
}

// GUI thread: the read (and, with a known series, placed) label map becomes a segmentation.
ImportOutcome finishImport(const SegmentationService::ImportTotalSegmentatorLabelmapInput& input, PlacedImport placed)
{
    ImportRead& read = placed.read;
    ImportOutcome result;
    const QString id = input.segmentationId.isEmpty() ? createLocalSegmentationId() : input.segmentationId;
    result.segmentationId = id;
    result.firstNonZeroSlice = read.firstNonZeroSlice;
    result.nonZeroVoxels = read.nonZeroVoxels;
    result.maxSegmentIndex = read.maxSegmentIndex;
    result.hasLabelNames = read.hasLabelNames;
    QList<SegmentEntity> segments = read.segments;
    for (SegmentEntity& segment : segments)
        segment.segmentationId = id;
    const QString label = input.label.isEmpty() ? read.name : input.label;
    const bool existed = state().hasSegmentation(id);
    // A step that fails or throws (a listener reading the images of a series deleted meanwhile)
    // takes back what was made here: no segmentation without label map or series, no row, no save.
    const auto undo = [&id, existed, &result] {
        if (!existed)
            SegmentationService::instance().deleteSegmentation(id);
        return result;
    };
    try {
        if (!ensureSegmentationState(id, label, segments))
            return undo();
        // The row is stored with the label map's file, once that is in place: a new segmentation
        // killed before shows nothing at the next start, never a row without its voxels.
        if (!existed && !input.seriesId.isEmpty())
            rowsAwaitingFirstFile().insert(id);
        if (placed.volume) {
            // On the series' grid already: bound now, and stored like a segmentation made here.
            if (!state().setVolumeLabelmap(id, id, input.volumeId, read.dimensions, std::move(read.voxels)))
                return undo();
            importedPlacements().remove(id);
            finishBinding(id, input.seriesId, *placed.volume);
        } else {
            if (!input.imageIds.isEmpty())
                ensureStackLabelmapReferences(id, input.imageIds, read.dimensions);
            if (!state().setVolumeLabelmap(id, id, QString(), read.dimensions, std::move(read.voxels)))
                return undo();
            if (const std::optional<ImportedPlacement> placement = placementOf(read))
                importedPlacements().insert(id, *placement);
            else
                importedPlacements().remove(id);
        }
        if (!input.viewportIds.isEmpty() && !addSegmentationToViewports(id, input.viewportIds, true))
            return undo();
        if (!input.seriesId.isEmpty())
            localSegmentationSeriesIds().insert(id, input.seriesId);
        seg::segmentIndex::setActiveSegmentIndex(id, segments.isEmpty() ? 1 : segments.first().segmentIndex, true);
        state().triggerSegmentationDataModified(id, {}, std::nullopt);
        persistSegmentationMetadata(id, QString());
        if (!localSegmentationSeriesIds().value(id).isEmpty())
            persistCurrentLabelmapAsync(id, QStringLiteral("导入分割持久化保存"));
    } catch (...) {
        undo();
        throw;
    }
    result.success = true;
    logImportDone(id, segments, read);
    return result;
}

} // namespace

namespace {

// Writes the snapshot on the pool; false when there is nothing to write.
QFuture<bool> writeExportSnapshot(std::optional<NiftiLabelmapExportInput> snapshot, const QString& path)
{
    if (!snapshot)
        return makeReadyBoolFuture(false);
    snapshot->path = path;
    // Through a promise, so the writer's text key reaches the caller unwrapped.
    return QtConcurrent::run(common::utils::workPool(), [snapshot = std::move(*snapshot)](QPromise<bool>& promise) {
        try {
            promise.addResult(segmentationExport::exportNiftiLabelmap(snapshot));
        } catch (...) {
            promise.setException(std::current_exception());
        }
    });
}

} // namespace

QFuture<SegmentationService::ImportTotalSegmentatorLabelmapResult>
SegmentationService::addVolumeSegmentationFromTotalSegmentatorPath(const ImportTotalSegmentatorLabelmapInput& input) const
{
    if (input.path.isEmpty()) {
        QPromise<ImportTotalSegmentatorLabelmapResult> promise;
        promise.start();
        promise.setException(std::make_exception_ptr(std::runtime_error("dialog.niftiImport.error.importFailed")));
        promise.finish();
        return promise.future();
    }
    const QString path = input.path;
    // A clear of the library while the file is read empties what the import was made for: the
    // late result would store a row and a file in the cleared library. It fails instead.
    const quint64 clears = standalone::StandaloneDicomImportService::instance().clearCount();
    const auto clearedMeanwhile = [clears] {
        if (standalone::StandaloneDicomImportService::instance().clearCount() != clears)
            throw std::runtime_error("dialog.message.importFailed");
    };
    const auto finish = [input, clearedMeanwhile](const PlacedImport& placed) {
        clearedMeanwhile();
        return finishImport(input, placed);
    };
    const bool seriesKnown = !input.seriesId.isEmpty() && !input.volumeId.isEmpty() && !input.imageIds.isEmpty();
    if (!seriesKnown) {
        segmentationImport::LabelmapReadLimits limits;
        limits.capVoxels = segmentationImport::kMaxVoxelsWithoutTarget;
        return common::utils::thenOn(readLabelmapOnPool(path, limits), continuationContext(),
                                     [input, clearedMeanwhile](const ImportRead& read) {
                                         clearedMeanwhile();
                                         return finishImport(input, PlacedImport{read, std::nullopt});
                                     });
    }
    // The series' volume first: its size bounds the read, and its grid is checked on the pool
    // before anything is created, so a file that cannot be placed is refused at import.
    const QFuture<PlacedImport> placed = common::utils::thenOnPool(
        render::cache::createAndCacheVolume(input.volumeId, input.imageIds),
               [path](const render::cache::IImageVolume& volume) {
                   const std::array<int, 3> dimensions = dimensionsOf(volume);
                   segmentationImport::LabelmapReadLimits limits;
                   limits.maxVoxels = std::int64_t(dimensions[0]) * dimensions[1] * dimensions[2];
                   ImportRead read = segmentationImport::importTotalSegmentatorLabelmap(path, limits);
                   std::optional<QList<int>> placed = placeOnVolumeGrid(read.voxels, read.dimensions,
                                                                        placementOf(read), geometryOf(volume), dimensions);
                   if (!placed)
                       throw std::runtime_error("dialog.message.applySegmentationSeriesMismatch");
                   read.voxels = std::move(*placed);
                   read.dimensions = dimensions;
                   return PlacedImport{std::move(read), volume};
               });
    return common::utils::thenOn(placed, continuationContext(), finish);
}

QFuture<bool> SegmentationService::exportSegmentationToNifti(const ExportSegmentationInput& input) const
{
    if (input.segmentationId.isEmpty() || input.path.isEmpty())
        return makeFailedBoolFuture(QStringLiteral("exportSegmentationToNifti: segmentationId 和 path 不能为空"));
    if (!state().hasSegmentation(input.segmentationId))
        return makeReadyBoolFuture(false);
    // Voxels in memory are taken as they are at the request.
    if (state().volumeLabelmapData(input.segmentationId))
        return writeExportSnapshot(snapshotLabelmap(input.segmentationId), input.path);
    // A shell restored at start-up has its voxels in its stored file only: they are read first, so
    // an export never reports "no data" while the file holds some.
    return common::utils::unwrapFinished(common::utils::thenOn(
        loadStoredVoxelsIfNeeded(input.segmentationId), continuationContext(),
        [input](const StoredVoxels& stored) -> QFuture<bool> {
            if (stored.kind == StoredVoxels::Kind::Missing)
                return makeFailedBoolFuture(QStringLiteral("dialog.message.exportLabelmapFileMissing"));
            if (stored.kind == StoredVoxels::Kind::Unreadable)
                return makeFailedBoolFuture(QStringLiteral("dialog.message.exportLabelmapFileUnreadable"));
            return writeExportSnapshot(snapshotLabelmap(input.segmentationId), input.path);
        }),
        continuationContext());
}

void SegmentationService::requestAutosavePlaceholder(const SegmentationAutosavePlaceholderInput& input) const
{
    if (input.segmentationId.isEmpty())
        return;
    qInfo().noquote() << "分割自动保存触发：准备保存当前 labelmap" << ("segmentationId=" + input.segmentationId)
                      << ("viewportId=" + input.viewportId) << ("toolName=" + input.toolName)
                      << ("segmentIndex=" + QString::number(input.segmentIndex));
    std::optional<NiftiLabelmapExportInput> snapshot = snapshotLabelmap(input.segmentationId);
    if (!snapshot) {
        qInfo().noquote() << "分割自动保存跳过：当前分割没有可保存的 Volume labelmap"
                          << ("segmentationId=" + input.segmentationId);
        return;
    }
    const QString seriesId = localSegmentationSeriesIds().value(input.segmentationId);
    if (seriesId.isEmpty()) {
        qInfo().noquote() << "分割自动保存跳过：当前分割没有所属序列" << ("segmentationId=" + input.segmentationId);
        return;
    }
    // Only a label map on its own series' volume is that segmentation's: anything else would
    // store another series' voxels under its name.
    const seg::LabelmapSegmentationDataVolume* labelmap = state().volumeLabelmapData(input.segmentationId);
    if (!labelmap || labelmap->referencedVolumeId != render::cache::seriesVolumeId(seriesId)) {
        qWarning().noquote() << "分割自动保存跳过：labelmap 不属于分割所属序列" << ("segmentationId=" + input.segmentationId)
                             << ("seriesId=" + seriesId)
                             << ("referencedVolumeId=" + (labelmap ? labelmap->referencedVolumeId : QString()));
        return;
    }
    submitSave(input.segmentationId, std::move(*snapshot), QString());
}

bool SegmentationService::waitForLabelmapSaves(int timeoutMs) const
{
    // A deleted segment whose voxels are still being cleared has its save to come, asked for on
    // the GUI thread once they are: not idle until then.
    return LabelmapSaveQueue::instance().waitForIdle(timeoutMs) && segmentsBeingCleared().isEmpty();
}

void SegmentationService::setLabelmapSaveFailureHandler(LabelmapSaveFailureHandler handler) const
{
    SaveFailures::instance().setHandler(std::move(handler));
}

QList<QString> SegmentationService::segmentationsWithFailedSaves() const
{
    return SaveFailures::instance().ids();
}

QString SegmentationService::labelmapSaveFailureReason(const QString& segmentationId) const
{
    return SaveFailures::instance().reason(segmentationId);
}

void SegmentationService::retryFailedLabelmapSaves() const
{
    for (const QString& id : SaveFailures::instance().ids()) {
        if (state().hasSegmentation(id))
            persistCurrentLabelmapAsync(id, QString());
        else
            SaveFailures::instance().succeeded(id); // gone: nothing left to save
    }
}

void handleSegmentationEditCompleted(const seg::SegmentationEditCompletedEvent& event)
{
    SegmentationService::instance().requestAutosavePlaceholder(
        {event.segmentationId, event.viewportId, event.toolName, event.segmentIndex.value_or(0)});
}

} // namespace services

namespace services::segmentationInternal {

bool ensureSegmentationState(const QString& segmentationId, const QString& label,
                             const QList<models::SegmentEntity>& segments)
{
    return services::ensureSegmentationState(segmentationId, label, segments);
}

void ensureStackLabelmapReferences(const QString& segmentationId, const QList<QString>& imageIds,
                                   const std::array<int, 3>& dimensions)
{
    services::ensureStackLabelmapReferences(segmentationId, imageIds, dimensions);
}

void rowStoredWithFirstFile(const QString& id)
{
    if (services::rowsAwaitingFirstFile().remove(id) && services::state().hasSegmentation(id))
        services::persistSegmentationMetadata(id, QString());
}

void ensureStackLabelmapReferences(const QString& segmentationId, const render::cache::IImageVolume& volume)
{
    services::ensureStackLabelmapReferences(segmentationId, volume);
}

} // namespace services::segmentationInternal
