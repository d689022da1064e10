// Restore of the contour segmentations carried by report data. Kept for the run only: no row,
// no label-map file, no viewport representation.

#include "services/segmentation_service.h"

#include "render/cache/create_and_cache_volume.h"
#include "render/cache/iimage_volume_cache.h"
#include "render/tools/stateManagement/annotation_state.h"
#include "render/tools/stateManagement/segmentation/segment_index.h"
#include "render/tools/stateManagement/segmentation/segmentation_state_manager.h"
#include "render/tools/utilities/contourSegmentation/add_contour_segmentation_annotation.h"
#include "common/utils/json_read.h"
#include "common/utils/pool_tasks.h"
#include "services/segmentation_report_format.h"
#include "services/segmentation_service_internal.h"

#include <QCoreApplication>
#include <QDebug>
#include <QHash>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <exception>
#include <memory>

namespace services {

namespace {

namespace seg = render::tools::stateManagement::segmentation;
using segmentationReport::StoredContour;
using segmentationReport::StoredSegmentation;
using Annotation = render::tools::stateManagement::Annotation;

// Joins a segmentation to its series: "SEGMENTATION_1.2.3" belongs to the series "1.2.3". The
// prefix is cut off again when a matching display set is looked up.
const QString kSegmentationIdPrefix = QStringLiteral("SEGMENTATION_");

// Report ids become state ids that other code may turn into file names: no path parts.
bool isAcceptableStoredId(const QString& id)
{
    // Two dots are refused anywhere in the id, so "a..b" fails as well as "../a".
    if (id.contains(QStringLiteral("..")) || id.contains(QLatin1Char('/')) || id.contains(QLatin1Char('\\')))
        return false;
    // Control characters, from 0 to 0x1f, and delete (0x7f) are refused too.
    return std::none_of(id.cbegin(), id.cend(), [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7f; });
}

// Builds the annotation in memory only; restoreContourAnnotations decides whether it is added to
// the state. The segmentation id comes from the caller because a StoredContour does not carry one.
std::shared_ptr<Annotation> annotationFor(const QString& segmentationId, const StoredContour& contour)
{
    auto annotation = std::make_shared<Annotation>();
    annotation->annotationUID = contour.annotationUID;
    annotation->parentAnnotationUID = contour.parentAnnotationUID;
    annotation->childAnnotationUIDs = contour.childAnnotationUIDs;
    annotation->highlighted = false;
    annotation->isLocked = false;
    annotation->isVisible = true;
    annotation->invalidated = false;
    annotation->toolName =
        contour.toolName.isEmpty() ? QStringLiteral("SplineContourSegmentationTool") : contour.toolName;
    annotation->frameOfReferenceUID = contour.frameOfReferenceUID;
    annotation->referencedImageId = contour.referencedImageId;
    // A contour stored without handles gets every polyline point as a handle.
    annotation->handlePoints = contour.handles.isEmpty() ? contour.polyline : contour.handles;
    annotation->segmentationId = segmentationId;
    annotation->segmentIndex = contour.segmentIndex;
    annotation->contourPolyline = contour.polyline;
    annotation->contourClosed = contour.closed;
    return annotation;
}

// Adds the usable contours to the annotation state and returns how many outer contours were
// accepted as contour segmentations. Holes are added but not counted: one outer contour with two
// holes gives 1. The list is taken by value because it is completed and reordered here.
int restoreContourAnnotations(const QString& segmentationId, QList<StoredContour> contours)
{
    if (segmentationId.isEmpty() || contours.isEmpty())
        return 0;
    // A report may record the link between outer contour and hole only on the hole. This index,
    // from parent UID to child UIDs in stored order, lets the parent's side be filled in.
    QHash<QString, QList<QString>> childrenByParent;
    for (const StoredContour& contour : contours) {
        if (!contour.annotationUID.isEmpty() && !contour.parentAnnotationUID.isEmpty())
            childrenByParent[contour.parentAnnotationUID].append(contour.annotationUID);
    }
    for (StoredContour& contour : contours) {
        // A child list given by the report is kept as it is; only an empty one is derived. A
        // contour without a UID finds nothing, since empty parents are never entered in the index.
        if (contour.childAnnotationUIDs.isEmpty())
            contour.childAnnotationUIDs = childrenByParent.value(contour.annotationUID);
    }
    // Outer contours go first, so a parent is handled before its holes even if the report lists
    // them the other way round. The stable form keeps the stored order within both groups: hole B,
    // outer A, outer C becomes A, C, B.
    std::stable_partition(contours.begin(), contours.end(),
                          [](const StoredContour& contour) { return contour.parentAnnotationUID.isEmpty(); });
    int count = 0;
    for (const StoredContour& contour : contours) {
        // A contour needs points, an image, a frame of reference and a segment index of at least
        // 1. An index missing from the report is still 0 here, so that contour is left out.
        if (contour.polyline.isEmpty() || contour.referencedImageId.isEmpty() || contour.frameOfReferenceUID.isEmpty()
            || contour.segmentIndex < 1)
            continue;
        const std::shared_ptr<Annotation> annotation = annotationFor(segmentationId, contour);
        // An annotation already in the state under this UID is left untouched, so restoring the
        // same report again neither replaces it nor counts it. Contours without a UID skip this
        // test.
        if (!contour.annotationUID.isEmpty() && render::tools::stateManagement::getAnnotation(contour.annotationUID))
            continue;
        render::tools::stateManagement::addAnnotation(annotation, contour.frameOfReferenceUID);
        // Only outer contours are registered as contour segmentations. The test of the parent
        // comes first, so the call is not made for a hole.
        if (contour.parentAnnotationUID.isEmpty()
            && render::tools::utilities::contourSegmentation::addContourSegmentationAnnotation(annotation))
            ++count;
    }
    return count;
}

// Runs on the application's thread once the volume is built. The segmentation state, the label map
// sized to the volume and the references of its images are set up before any contour is added.
// Returns the number of outer contours restored, or 0 as soon as a step fails.
int restoreIntoVolume(const SegmentationService::AddSegmentationInput& request, const StoredSegmentation& stored)
{
    const QString name = request.label.isEmpty() ? QStringLiteral("Report Segmentation") : request.label;
    if (request.segmentationId.isEmpty())
        return 0;
    if (!segmentationInternal::ensureSegmentationState(request.segmentationId, name, request.segments))
        return 0;
    // The volume is looked up in the cache again by its id, as the caller's continuation does not
    // pass on the one it receives.
    const auto volume = render::cache::IImageVolumeCache::instance().getVolume(request.volumeId);
    if (!volume)
        return 0;
    const std::array<int, 3> dimensions{int(volume->dimensions[0]), int(volume->dimensions[1]),
                                        int(volume->dimensions[2])};
    auto& manager = seg::SegmentationStateManager::instance();
    if (!manager.ensureVolumeLabelmap(request.segmentationId, request.segmentationId, request.volumeId, dimensions))
        return 0;
    segmentationInternal::ensureStackLabelmapReferences(request.segmentationId, *volume);
    // Segment 1 is made active whichever indices the report lists.
    seg::segmentIndex::setActiveSegmentIndex(request.segmentationId, 1, true);
    // stored.segmentationId and request.segmentationId are the same text here;
    // restoreSingleStoredSegmentation copies one into the other.
    const int count = restoreContourAnnotations(stored.segmentationId, stored.contours);
    // Sent once, after all contours are in the state, instead of once per contour.
    manager.triggerSegmentationDataModified(stored.segmentationId, {}, std::nullopt);
    return count;
}

// Starts the volume build and returns a future for the number of contours restored. Cancellation
// and failure both become 0, so one segmentation that cannot be restored does not spoil the sum
// over the others.
QFuture<int> restoreSingleStoredSegmentation(const StoredSegmentation& stored,
                                             const SegmentationService::ReportRestoreDisplaySetInput& displaySet)
{
    SegmentationService::AddSegmentationInput request;
    request.volumeId = displaySet.volumeId;
    request.imageIds = displaySet.imageIds;
    request.label = stored.label.isEmpty() ? displaySet.label : stored.label;
    request.segmentationId = stored.segmentationId;
    request.segments = stored.segments;
    const QString segmentationId = stored.segmentationId;
    // The volume ends on the pool: its end is watched. The handlers below join a future that only
    // ends on this thread.
    return common::utils::thenOn(render::cache::createAndCacheVolume(displaySet.volumeId, displaySet.imageIds),
                                 QCoreApplication::instance(),
                                 [request, stored](const render::cache::IImageVolume&) {
                                     // Request and record are captured by value: the build may
                                     // finish long after the caller's list of records is gone.
                                     return restoreIntoVolume(request, stored);
                                 })
        // A cancelled volume build restores nothing. Handled before the failure handlers: Qt 6.4's
        // read the value of a cancelled future and crash.
        .onCanceled([] { return 0; })
        .onFailed([segmentationId](const std::exception& e) {
            qInfo().noquote() << "报告分割恢复失败:" << ("segmentationId=" + segmentationId)
                              << ("reason=" + QString::fromUtf8(e.what()));
            return 0;
        })
        .onFailed([segmentationId] {
            // Reached for exceptions not derived from std::exception, which the handler above lets
            // through.
            qInfo().noquote() << "报告分割恢复失败:" << ("segmentationId=" + segmentationId);
            return 0;
        });
}

} // namespace

// Parses the report, pairs each usable segmentation with the display set of its series and starts
// their restores together. The future gives the total of outer contours restored; it is ready at
// once with 0 when nothing can be started.
QFuture<int> SegmentationService::restoreSegmentationsFromReportData(
    const QString& reportData, const QList<ReportRestoreDisplaySetInput>& displaySets) const
{
    if (reportData.trimmed().isEmpty())
        return QtFuture::makeReadyFuture(0);
    const QByteArray text = reportData.toUtf8();
    // With exceptions switched off, malformed JSON gives a discarded value. That is not an array,
    // so the list of records stays empty and the result is 0.
    const nlohmann::json document =
        nlohmann::json::parse(text.constData(), text.constData() + text.size(), nullptr, false, false);
    QList<StoredSegmentation> records;
    if (document.is_array()) {
        qsizetype position = 0;
        for (const nlohmann::json& element : document) {
            // Counted before parsing, so the logged index is the element's position in the report
            // even when earlier elements were refused.
            const qsizetype index = position++;
            // One unusable stored segmentation is refused alone; the others are still restored.
            StoredSegmentation record;
            try {
                record = segmentationReport::parseStoredSegmentation(element);
            } catch (const std::exception& e) {
                qInfo().noquote() << "报告分割解析失败:" << ("index=" + QString::number(index))
                                  << ("segmentationId=" + common::utils::jsonRead::getQString(element, "segmentationId"))
                                  << ("reason=" + QString::fromUtf8(e.what()));
                continue;
            }
            // A record without an id or without contours has nothing to restore and is passed over
            // without a log line.
            if (record.segmentationId.isEmpty() || record.contours.isEmpty())
                continue;
            if (!isAcceptableStoredId(record.segmentationId)) {
                qInfo().noquote() << "报告分割恢复跳过：分割 ID 不合法" << ("segmentationId=" + record.segmentationId);
                continue;
            }
            records.append(std::move(record));
        }
    }
    if (records.isEmpty() || displaySets.isEmpty())
        return QtFuture::makeReadyFuture(0);

    QList<QFuture<int>> restores;
    for (const StoredSegmentation& record : records) {
        // An id without the prefix leaves the series empty, which matches no display set, so the
        // record is skipped below.
        const QString seriesId = record.segmentationId.startsWith(kSegmentationIdPrefix)
                                     ? record.segmentationId.mid(kSegmentationIdPrefix.size())
                                     : QString();
        // Points into displaySets, which outlives the loop; what the restore needs is copied from
        // it before the call returns. The first display set of the series wins.
        const ReportRestoreDisplaySetInput* match = nullptr;
        if (!seriesId.isEmpty()) {
            for (const ReportRestoreDisplaySetInput& displaySet : displaySets) {
                if (displaySet.seriesId == seriesId) {
                    match = &displaySet;
                    break;
                }
            }
        }
        // A display set without images counts as no match, since there would be nothing to build
        // the volume from.
        if (!match || match->imageIds.isEmpty()) {
            qInfo().noquote() << "报告分割恢复跳过：未找到匹配序列" << ("segmentationId=" + record.segmentationId)
                              << ("seriesId=" + seriesId);
            continue;
        }
        restores.append(restoreSingleStoredSegmentation(record, *match));
    }
    if (restores.isEmpty())
        return QtFuture::makeReadyFuture(0);
    // Waits for every restore, then adds up on the application's thread. Restores giving 2, 0 and
    // 3 make 5, the 0 being for example a volume that could not be built.
    return common::utils::thenOn(
        common::utils::whenAllFinished(restores), QCoreApplication::instance(), [](const QList<QFuture<int>>& finished) {
            int sum = 0;
            for (const QFuture<int>& future : finished) {
                // A chain that ended cancelled has no value: it restored nothing.
                if (!future.isCanceled() && future.resultCount() > 0)
                    sum += future.result();
            }
            return sum;
        });
}

} // namespace services
