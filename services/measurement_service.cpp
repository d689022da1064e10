/*
 * Mirrors measurement annotations into records held in a hash by annotation UID, with a separate
 * id list for their display order. Annotation events reach a scheduler that defers the work to the
 * event loop; the upsert then rebuilds the record, writes it to the database and sends the whole
 * list to the listener. Writes and deletions the database refuses are kept in two id sets, which a
 * retry works through from memory. Restoring runs the other way, from stored rows to annotations
 * and records, with event handling switched off meanwhile. The rendering engine must exist before
 * init(), and the resolvers should be set before records are built, since their answers are copied
 * in then.
 */
#include "services/measurement_service.h"

#include "render/core/rendering_engine.h"
#include "render/core/viewport.h"
#include "render/tools/stateManagement/annotation_events.h"
#include "render/tools/stateManagement/annotation_selection.h"
#include "render/tools/stateManagement/annotation_state.h"
#include "services/standalone/standalone_dicom_database.h"

#include <QCoreApplication>
#include <QDebug>
#include <QSet>
#include <QTimer>
#include <QVariantMap>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace services {

namespace mm = ::standalone::services::models;
namespace state = render::tools::stateManagement;
using ::services::standalone::StandaloneDicomDatabase;
using ::services::standalone::StandaloneMeasurementPointRecord;
using ::services::standalone::StandaloneMeasurementRecord;

namespace {

const char* boolText(bool value)
{
    return value ? "true" : "false";
}

// The eleven numbers and five units, in member order, under the names the JSON text and the
// annotation's statistics use.
struct NumberField {
    const char* name;
    // A pointer to member, applied as stat.*field.member, so one loop can read or fill the numbers
    // without naming them.
    std::optional<double> mm::MeasurementCachedStat::*member;
};
struct UnitField {
    const char* name;
    QString mm::MeasurementCachedStat::*member;
};
// Both tables drive four conversions: statistics to and from a QVariantMap, and to and from JSON.
// A field added here is handled by all of them. Changing a name makes values already stored under
// the old name read back as absent.
constexpr NumberField kNumberFields[] = {
    {"length", &mm::MeasurementCachedStat::length},   {"width", &mm::MeasurementCachedStat::width},
    {"area", &mm::MeasurementCachedStat::area},       {"mean", &mm::MeasurementCachedStat::mean},
    {"max", &mm::MeasurementCachedStat::max},         {"min", &mm::MeasurementCachedStat::min},
    {"stdDev", &mm::MeasurementCachedStat::stdDev},   {"angle", &mm::MeasurementCachedStat::angle},
    {"diameter", &mm::MeasurementCachedStat::diameter}, {"radius", &mm::MeasurementCachedStat::radius},
    {"perimeter", &mm::MeasurementCachedStat::perimeter},
};
constexpr UnitField kUnitFields[] = {
    {"unit", &mm::MeasurementCachedStat::unit},
    {"radiusUnit", &mm::MeasurementCachedStat::radiusUnit},
    {"widthUnit", &mm::MeasurementCachedStat::widthUnit},
    {"areaUnit", &mm::MeasurementCachedStat::areaUnit},
    {"modalityUnit", &mm::MeasurementCachedStat::modalityUnit},
};

void insertOptionalNumber(nlohmann::json& object, const char* key, const std::optional<double>& value)
{
    if (value)
        object[key] = *value;
}

// Reads a number leniently. A missing key or null gives no value, 12.5 and the text "12.5" both
// give 12.5, and text that does not parse, such as "abc", gives no value rather than 0.
std::optional<double> optionalJsonDouble(const nlohmann::json& object, const char* key)
{
    const auto found = object.find(key);
    if (found == object.end() || found->is_null())
        return std::nullopt;
    if (found->is_number())
        return found->get<double>();
    if (found->is_string()) {
        bool ok = false;
        const double value = QString::fromStdString(found->get<std::string>()).toDouble(&ok);
        if (ok)
            return value;
    }
    return std::nullopt;
}

// A string comes back as it is; another JSON type comes back as its JSON text, so the number 5
// gives "5". A missing key and null both give an empty string.
QString jsonStringValue(const nlohmann::json& object, const char* key)
{
    const auto found = object.find(key);
    if (found == object.end() || found->is_null())
        return {};
    if (found->is_string())
        return QString::fromStdString(found->get<std::string>());
    // The replace handler puts a replacement character where bytes are not valid UTF-8; with the
    // default handler dump() would throw.
    return QString::fromStdString(found->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Keeps "not there" apart from zero: a missing entry or one that does not convert to double gives
// no value, while a stored 0 stays 0.
std::optional<double> numberValue(const QVariantMap& map, const QString& key)
{
    const auto found = map.constFind(key);
    if (found == map.constEnd())
        return std::nullopt;
    bool ok = false;
    const double value = found->toDouble(&ok);
    if (!ok)
        return std::nullopt;
    return value;
}

QString stringValue(const QVariantMap& map, const QString& key)
{
    return map.value(key).toString();
}

// Cached statistics also hold plain values, such as the "splineClosed" flag, which must not be
// taken for a statistics map.
bool holdsMap(const QVariant& value)
{
    return value.isValid() && value.canConvert<QVariantMap>();
}

// The statistics map a tool stored for the viewport that sent the event, else for the referenced
// image, else any map-valued entry.
QVariantMap statisticsMap(const state::Annotation& annotation, const QString& viewportId)
{
    const QHash<QString, QVariant>& stats = annotation.cachedStats;
    if (stats.isEmpty())
        return {};
    // Keys in order of preference: the sending viewport's own view reference, then the
    // annotation's image. Without a viewport id, an engine or a matching viewport, only the image
    // key is tried.
    QList<QString> candidates;
    if (!viewportId.isEmpty()) {
        if (RenderingEngine* engine = RenderingEngine::instance()) {
            if (const Viewport* viewport = engine->getViewport(viewportId)) {
                const QString reference = viewport->getViewReferenceId();
                if (!reference.isEmpty())
                    candidates.append(reference);
            }
        }
    }
    if (!annotation.referencedImageId.isEmpty())
        candidates.append(QStringLiteral("imageId:%1").arg(annotation.referencedImageId));
    for (const QString& key : candidates) {
        const auto found = stats.constFind(key);
        if (found != stats.constEnd() && holdsMap(*found))
            return found->toMap();
    }
    // Last resort. QHash has no defined order, so with several maps left the one returned is
    // arbitrary.
    for (auto it = stats.constBegin(); it != stats.constEnd(); ++it) {
        if (holdsMap(it.value()))
            return it.value().toMap();
    }
    return {};
}

// What the library needs to store a record: its id, image, tool and points.
bool storable(const mm::MeasurementRecord& record)
{
    const mm::MeasurementAnnotationData& data = record.annotationData;
    // The frame of reference is not required: a row without one is grouped by its image when
    // restored. buildAnnotationFromStoredRecord() asks for the same four values, so a record
    // refused here could not be restored either.
    return !record.id.isEmpty() && !data.referencedImageId.isEmpty() && !data.toolName.isEmpty()
           && !data.points.isEmpty();
}

// Fills every field, leaving numbers the map lacks without a value and units it lacks empty.
mm::MeasurementCachedStat cachedStatFromMap(const QVariantMap& map)
{
    mm::MeasurementCachedStat stat;
    for (const NumberField& field : kNumberFields)
        stat.*field.member = numberValue(map, QString::fromLatin1(field.name));
    for (const UnitField& field : kUnitFields)
        stat.*field.member = stringValue(map, QString::fromLatin1(field.name));
    return stat;
}

// The inverse of cachedStatFromMap(), except that absent numbers and empty units get no entry. A
// stat with only length 12.5 and unit "mm" gives a map of two entries, and an empty stat gives an
// empty map, which the restore code tests for.
QVariantMap mapFromCachedStat(const mm::MeasurementCachedStat& stat)
{
    QVariantMap map;
    for (const NumberField& field : kNumberFields) {
        if (const auto& value = stat.*field.member)
            map.insert(QString::fromLatin1(field.name), *value);
    }
    for (const UnitField& field : kUnitFields) {
        if (!(stat.*field.member).isEmpty())
            map.insert(QString::fromLatin1(field.name), stat.*field.member);
    }
    return map;
}

} // namespace

// Writes only what is present: length 12.5 with unit "mm" gives {"length":12.5,"unit":"mm"}. A NaN
// is dumped by the JSON library as null, which cachedStatFromJsonText() reads back as no value.
QString cachedStatJsonText(const mm::MeasurementCachedStat& stat)
{
    nlohmann::json object = nlohmann::json::object();
    for (const NumberField& field : kNumberFields)
        insertOptionalNumber(object, field.name, stat.*field.member);
    for (const UnitField& field : kUnitFields) {
        const QString& text = stat.*field.member;
        if (!text.isEmpty())
            object[field.name] = text.toStdString();
    }
    // Without this check empty statistics would be stored as "{}" instead of empty text.
    if (object.empty())
        return {};
    return QString::fromStdString(object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

mm::MeasurementCachedStat cachedStatFromJsonText(const QString& text)
{
    mm::MeasurementCachedStat stat;
    if (text.trimmed().isEmpty())
        return stat;
    // The last argument turns parse exceptions off; malformed text then gives a discarded value,
    // tested on the next line.
    const nlohmann::json parsed = nlohmann::json::parse(text.toStdString(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        return stat;
    for (const NumberField& field : kNumberFields)
        stat.*field.member = optionalJsonDouble(parsed, field.name);
    for (const UnitField& field : kUnitFields)
        stat.*field.member = jsonStringValue(parsed, field.name);
    return stat;
}

MeasurementService& MeasurementService::instance()
{
    // Built on the first call and kept until the program exits, so the listeners that capture this
    // stay valid while the program runs.
    static MeasurementService service;
    return service;
}

// Decides which annotations may become records; both the scheduler and the upsert ask it. The
// names are matched exactly, case included.
bool MeasurementService::isMeasurementTool(const QString& toolName)
{
    static const QSet<QString> tools = {
        QStringLiteral("Length"),       QStringLiteral("Bidirectional"), QStringLiteral("EllipticalROI"),
        QStringLiteral("RectangleROI"), QStringLiteral("CircleROI"),     QStringLiteral("SplineROI"),
        QStringLiteral("Angle"),        QStringLiteral("ArrowAnnotate"),
    };
    return tools.contains(toolName);
}

void MeasurementService::init()
{
    // Without this guard a second call would register the listeners again.
    if (initialized)
        return;
    auto& target = RenderingEngine::instance()->eventTarget();
    annotationAddedSubscription = target.addEventListener<render::tools::AnnotationAddedEvent>(
        [this](const render::tools::AnnotationAddedEvent& event) {
            // The false means an added or modified annotation only refreshes a record that exists.
            // While a new measurement is still being drawn it has no record, so these events
            // change nothing until the completed event, which passes true.
            scheduleUpsertMeasurement(event.annotation, event.viewportId, false);
        });
    annotationModifiedSubscription = target.addEventListener<render::tools::AnnotationModifiedEvent>(
        [this](const render::tools::AnnotationModifiedEvent& event) {
            scheduleUpsertMeasurement(event.annotation, event.viewportId, false);
        });
    annotationCompletedSubscription = target.addEventListener<render::tools::AnnotationCompletedEvent>(
        [this](const render::tools::AnnotationCompletedEvent& event) {
            scheduleUpsertMeasurement(event.annotation, event.viewportId, true);
        });
    annotationRemovedSubscription = target.addEventListener<render::tools::AnnotationRemovedEvent>(
        [this](const render::tools::AnnotationRemovedEvent& event) { removeMeasurement(event.annotation); });
    annotationSelectionChangedSubscription =
        target.addEventListener<render::tools::AnnotationSelectionChangedEvent>(
            [this](const render::tools::AnnotationSelectionChangedEvent&) { syncSelectionFromAnnotations(); });
    initialized = true;
}

// Applies to records built from now on; those already in memory keep the instance data they were
// given.
void MeasurementService::updateImageContextResolver(ImageContextResolver resolver)
{
    imageContextResolver = std::move(resolver);
}

// Asked only when a row is written, to fill in its study and series UIDs.
void MeasurementService::updateImageStudySeriesResolver(ImageStudySeriesResolver resolver)
{
    imageStudySeriesResolver = std::move(resolver);
}

void MeasurementService::updateSaveFailedCallback(std::function<void()> callback)
{
    saveFailedCallback = std::move(callback);
}

// An empty callback is allowed and turns the notifications off.
void MeasurementService::updateMeasurementsChangedCallback(ChangedCallback callback)
{
    measurementsChangedCallback = std::move(callback);
    emitChanged();
}

// Builds the list in two passes: first the ids in recordOrder, skipping repeats and ids without a
// record, then the records that recordOrder misses, latest createdAt first. So each record appears
// exactly once even if the order list and the hash disagree.
mm::MeasurementListData MeasurementService::data() const
{
    mm::MeasurementListData list;
    QSet<QString> listed;
    for (const QString& id : recordOrder) {
        const auto found = records.constFind(id);
        if (found == records.constEnd() || listed.contains(id))
            continue;
        listed.insert(id);
        list.records.append(*found);
    }
    QList<mm::MeasurementRecord> rest;
    for (auto it = records.constBegin(); it != records.constEnd(); ++it) {
        if (!listed.contains(it.key()))
            rest.append(it.value());
    }
    std::sort(rest.begin(), rest.end(), [](const mm::MeasurementRecord& a, const mm::MeasurementRecord& b) {
        return a.createdAt > b.createdAt;
    });
    list.records.append(rest);
    list.loading = false;
    return list;
}

// Checks the annotation, then puts the upsert off until control returns to the event loop. The log
// lines trace why a measurement was or was not taken over.
void MeasurementService::scheduleUpsertMeasurement(const std::shared_ptr<Annotation>& annotation,
                                                   const QString& viewportId, bool allowInsert)
{
    if (!annotation || annotation->annotationUID.isEmpty() || !isMeasurementTool(annotation->toolName)) {
        qInfo().noquote().nospace() << "单机测量同步跳过：annotation 无效或不是测量工具"
                          << " hasAnnotation=" << boolText(annotation != nullptr) << " viewportId=" << viewportId
                          << " allowInsert=" << boolText(allowInsert);
        return;
    }
    // Drops events raised while restoreAllMeasurements() adds annotations. Otherwise a deferred
    // upsert would find the restored record, give it a new updatedAt and write the row again.
    if (restoringMeasurements)
        return;
    qInfo().noquote().nospace() << "单机测量同步排队"
                      << " recordId=" << annotation->annotationUID << " toolName=" << annotation->toolName
                      << " viewportId=" << viewportId << " allowInsert=" << boolText(allowInsert)
                      << " referencedImageId=" << annotation->referencedImageId
                      << " frameOfReferenceUid=" << annotation->frameOfReferenceUID
                      << " pointCount=" << annotation->handlePoints.size();
    QCoreApplication* application = QCoreApplication::instance();
    // With no application object there is no event loop to fire the timer, so the work is done at
    // once.
    if (!application) {
        upsertMeasurement(annotation, viewportId, allowInsert);
        return;
    }
    // The captured shared pointer keeps the annotation alive until the timer fires, and the upsert
    // reads its values then, not those at the time of the event. With the application as context,
    // the call is dropped if the application is destroyed first.
    QTimer::singleShot(0, application, [this, annotation, viewportId, allowInsert]() {
        // The annotation may have been removed in the same turn; its record must not come back.
        if (state::getAnnotation(annotation->annotationUID) != annotation) {
            qInfo().noquote().nospace() << "单机测量同步跳过：annotation 已移除"
                              << " recordId=" << annotation->annotationUID;
            return;
        }
        upsertMeasurement(annotation, viewportId, allowInsert);
    });
}

// Rebuilds the whole record from the annotation instead of patching the old one. Only the note and
// the creation time are carried over, because the annotation does not supply them; another field
// that belongs to the record alone would have to be copied here too.
void MeasurementService::upsertMeasurement(const std::shared_ptr<Annotation>& annotation, const QString& viewportId,
                                           bool allowInsert)
{
    if (!annotation || annotation->annotationUID.isEmpty() || !isMeasurementTool(annotation->toolName)) {
        qInfo().noquote().nospace() << "单机测量同步跳过：upsert 入参无效";
        return;
    }
    const QDateTime now = QDateTime::currentDateTime();
    const QString id = annotation->annotationUID;

    mm::MeasurementRecord record;
    record.id = id;
    const auto existing = records.constFind(id);
    // Kept as a bool because inserting into the hash below may invalidate the iterator.
    const bool isNew = existing == records.constEnd();
    if (!isNew) {
        record.note = existing->note;
        record.createdAt = existing->createdAt;
    } else if (!allowInsert) {
        qInfo().noquote().nospace() << "单机测量同步跳过：非完成事件且记录尚不存在"
                          << " recordId=" << id << " toolName=" << annotation->toolName;
        return;
    } else {
        record.createdAt = now;
    }
    record.updatedAt = now;
    // Without a resolver the instance data keeps its default values.
    if (imageContextResolver)
        record.instanceData = imageContextResolver(annotation->referencedImageId);

    mm::MeasurementAnnotationData& data = record.annotationData;
    data.frameOfReferenceUID = annotation->frameOfReferenceUID;
    data.referencedImageId = annotation->referencedImageId;
    data.toolName = annotation->toolName;
    for (const auto& point : annotation->handlePoints)
        data.points.append(mm::MeasurementPoint3D{point[0], point[1], point[2]});
    data.cachedStat = cachedStatFromMap(statisticsMap(*annotation, viewportId));
    data.label = annotation->label;
    // Either source can mark the contour closed: the annotation's own flag or the "splineClosed"
    // entry in its statistics. A missing entry reads as false.
    data.contourClosed =
        annotation->contourClosed || annotation->cachedStats.value(QStringLiteral("splineClosed")).toBool();
    if (const auto& normal = annotation->viewPlaneNormal)
        data.planeNormal = mm::MeasurementPoint3D{(*normal)[0], (*normal)[1], (*normal)[2]};
    // Taken from the selection state, not from the old record, so a selection made before this
    // upsert is not lost.
    record.selected = state::isAnnotationSelected(id);
    // An incomplete record is still kept in memory and listed; the flag marks that it is not
    // written to the database.
    record.unstorable = !storable(record);

    records.insert(id, record);
    // A new record goes to the front. An existing one keeps its place, so moving a point does not
    // reorder the list; it is appended only if the order list has lost it.
    if (isNew) {
        recordOrder.removeAll(id);
        recordOrder.prepend(id);
    } else if (!recordOrder.contains(id)) {
        recordOrder.append(id);
    }
    // An incomplete record also returns true here, so it is not queued for retries that could not
    // succeed. The listener is told below whether or not the write worked.
    if (persistMeasurementRecord(record))
        unstoredRecordIds.remove(id);
    else
        unstoredRecordIds.insert(id);
    qInfo().noquote().nospace() << "单机测量内存记录已同步"
                      << " recordId=" << id << " toolName=" << data.toolName
                      << " referencedImageId=" << data.referencedImageId
                      << " frameOfReferenceUid=" << data.frameOfReferenceUID << " pointCount=" << data.points.size();
    emitChanged();
}

bool MeasurementService::persistMeasurementRecord(const mm::MeasurementRecord& record) const
{
    const mm::MeasurementAnnotationData& data = record.annotationData;
    if (!storable(record)) {
        qWarning().noquote().nospace() << "单机测量持久化跳过：关键字段为空"
                             << " recordId=" << record.id << " toolName=" << data.toolName
                             << " referencedImageId=" << data.referencedImageId
                             << " frameOfReferenceUid=" << data.frameOfReferenceUID
                             << " pointCount=" << data.points.size();
        // Counts as done, not as a failure: there is nothing to retry until a later upsert brings
        // the missing values, and the failure callback stays silent.
        return true;
    }
    StandaloneMeasurementRecord row;
    // Without a resolver the study and series UIDs stay empty and the row is written all the same.
    if (imageStudySeriesResolver) {
        const auto [study, series] = imageStudySeriesResolver(data.referencedImageId);
        row.studyInstanceUid = study;
        row.seriesInstanceUid = series;
    }
    row.id = record.id;
    row.frameOfReferenceUid = data.frameOfReferenceUID;
    row.referencedImageId = data.referencedImageId;
    row.toolName = data.toolName;
    row.label = data.label;
    row.note = record.note;
    row.contourClosed = data.contourClosed;
    row.cachedStatJson = cachedStatJsonText(data.cachedStat);
    row.createdAt = record.createdAt;
    row.updatedAt = record.updatedAt;
    // Each point is stored with its position, 0 for the first, 1 for the second, since the order
    // of the handles is part of the measurement.
    for (int i = 0; i < data.points.size(); ++i) {
        const mm::MeasurementPoint3D& point = data.points[i];
        row.points.append(StandaloneMeasurementPointRecord{i, point.x, point.y, point.z});
    }
    if (const auto& normal = data.planeNormal)
        row.planeNormal = std::array<double, 3>{normal->x, normal->y, normal->z};
    const bool saved = StandaloneDicomDatabase::instance().upsertMeasurement(row);
    // A failed write is a warning: the record then lives in memory only until the next start.
    (saved ? qInfo() : qWarning()).noquote().nospace()
        << "单机测量持久化结果"
        << " saved=" << boolText(saved) << " recordId=" << row.id << " toolName=" << row.toolName
        << " studyInstanceUid=" << row.studyInstanceUid << " seriesInstanceUid=" << row.seriesInstanceUid
        << " referencedImageId=" << row.referencedImageId << " frameOfReferenceUid=" << row.frameOfReferenceUid
        << " pointCount=" << row.points.size();
    // Called once for each failed write, so a retry over three records that all fail calls it
    // three times.
    if (!saved && saveFailedCallback)
        saveFailedCallback();
    return saved;
}

// Both removal paths end here. A pending write of the record is dropped first, because there is no
// longer a record to write; the id is then queued for another deletion attempt, or cleared if the
// deletion succeeded.
void MeasurementService::noteRemovalStored(const QString& recordId, bool stored)
{
    unstoredRecordIds.remove(recordId);
    if (stored) {
        unstoredRemovalIds.remove(recordId);
        return;
    }
    unstoredRemovalIds.insert(recordId);
    if (saveFailedCallback)
        saveFailedCallback();
}

bool MeasurementService::retryFailedSaves()
{
    // Loops over a copy because ids are removed from the member set inside the loop.
    for (const QString& id : QSet<QString>(unstoredRemovalIds)) {
        if (StandaloneDicomDatabase::instance().deleteMeasurement(id))
            unstoredRemovalIds.remove(id);
    }
    for (const QString& id : QSet<QString>(unstoredRecordIds)) {
        const auto found = records.constFind(id);
        // An id whose record is no longer in memory has nothing to write and leaves the set. Ids
        // that fail again stay for the next retry.
        if (found == records.cend() || persistMeasurementRecord(*found))
            unstoredRecordIds.remove(id);
    }
    return unstoredRecordIds.isEmpty() && unstoredRemovalIds.isEmpty();
}

// Sends a complete snapshot, not a difference, so the listener can replace its list. The test is
// needed because calling an empty std::function throws.
void MeasurementService::emitChanged() const
{
    if (measurementsChangedCallback)
        measurementsChangedCallback(data());
}

// Changes memory first, then writes just the note and its time. If that write fails the whole
// record is queued, and the retry then stores the new note with the rest. An unknown id is
// ignored.
void MeasurementService::updateNote(const QString& recordId, const QString& note)
{
    if (recordId.isEmpty())
        return;
    auto found = records.find(recordId);
    if (found == records.end())
        return;
    found->note = note.trimmed();
    found->updatedAt = QDateTime::currentDateTime();
    if (!StandaloneDicomDatabase::instance().updateMeasurementNote(recordId, found->note, found->updatedAt)) {
        qWarning().noquote().nospace() << "单机测量备注持久化失败"
                             << " recordId=" << recordId;
        unstoredRecordIds.insert(recordId);
        if (saveFailedCallback)
            saveFailedCallback();
    }
    emitChanged();
}

// Takes one of two paths. With a live annotation it only removes that annotation, and the record
// and row are left to removeMeasurement(), which handles the removal event. Without one it clears
// the memory and the database itself.
void MeasurementService::deleteMeasurement(const QString& recordId)
{
    if (recordId.isEmpty())
        return;
    if (state::getAnnotation(recordId)) {
        state::removeAnnotation(recordId);
        return;
    }
    const bool removed = records.remove(recordId) > 0;
    recordOrder.removeAll(recordId);
    // Run even when no record was in memory, so a measurement known only to the database can be
    // deleted by id. The listener is told only if the list in memory changed.
    const bool stored = StandaloneDicomDatabase::instance().deleteMeasurement(recordId);
    if (!stored)
        qWarning().noquote().nospace() << "单机测量记录删除持久化失败"
                             << " recordId=" << recordId;
    noteRemovalStored(recordId, stored);
    if (removed)
        emitChanged();
}

// Handles the removal event. An annotation without a record, such as one dropped before it was
// completed, is ignored. The record leaves memory even if the database refuses the deletion;
// noteRemovalStored() then keeps the id for a retry.
void MeasurementService::removeMeasurement(const std::shared_ptr<Annotation>& annotation)
{
    if (!annotation || annotation->annotationUID.isEmpty() || !records.contains(annotation->annotationUID))
        return;
    const QString id = annotation->annotationUID;
    records.remove(id);
    recordOrder.removeAll(id);
    const bool stored = StandaloneDicomDatabase::instance().deleteMeasurement(id);
    if (stored)
        qInfo().noquote().nospace() << "单机测量记录已删除持久化"
                          << " recordId=" << id;
    else
        qWarning().noquote().nospace() << "单机测量记录删除持久化失败"
                             << " recordId=" << id;
    noteRemovalStored(id, stored);
    emitChanged();
}

// Copies the selection state into the records and notifies once at the end, and only if a flag
// really changed, so repeated calls cost the listener nothing.
void MeasurementService::syncSelectionFromAnnotations()
{
    bool changed = false;
    for (auto it = records.begin(); it != records.end(); ++it) {
        const bool selected = state::isAnnotationSelected(it.key());
        if (it->selected != selected) {
            it->selected = selected;
            changed = true;
        }
    }
    if (changed)
        emitChanged();
}

std::optional<mm::MeasurementRecord> MeasurementService::selectMeasurement(const QString& recordId)
{
    if (recordId.isEmpty() || !records.contains(recordId))
        return std::nullopt;
    state::setAnnotationSelected(recordId, true, false);
    // Called directly so that the returned record carries the new flag without relying on the
    // selection event. If the event has already updated the flags, this finds no difference and
    // sends nothing.
    syncSelectionFromAnnotations();
    // Looked up again because the change callback may have run in between and altered the records.
    const auto found = records.constFind(recordId);
    if (found == records.constEnd())
        return std::nullopt;
    return *found;
}

QList<QString> MeasurementService::measurementRecordIdsForImageIds(const QList<QString>& imageIds) const
{
    if (imageIds.isEmpty())
        return {};
    // Empty ids are left out; otherwise an empty entry in the request would match records that
    // have no image.
    QSet<QString> wanted;
    for (const QString& imageId : imageIds) {
        if (!imageId.isEmpty())
            wanted.insert(imageId);
    }
    QList<QString> result;
    QSet<QString> seen;
    for (auto it = records.constBegin(); it != records.constEnd(); ++it) {
        if (wanted.contains(it->annotationData.referencedImageId) && !seen.contains(it.key())) {
            result.append(it.key());
            seen.insert(it.key());
        }
    }
    // Adds rows that memory does not have. With record a in memory and rows a and b in the
    // database, the result is a, b. The seen set prevents the second a.
    for (const StandaloneMeasurementRecord& row : StandaloneDicomDatabase::instance().loadMeasurementsForImageIds(imageIds)) {
        if (!row.id.isEmpty() && !seen.contains(row.id)) {
            result.append(row.id);
            seen.insert(row.id);
        }
    }
    return result;
}

// Restores all rows with one notification at the end instead of one for each row, and none if
// nothing was added. With three rows of which one is already in memory, the log shows
// storedCount=3 and restoredCount=2.
void MeasurementService::restoreAllMeasurements()
{
    // Must stay set until the last row has been added, because the scheduler tests it when an
    // event arrives.
    restoringMeasurements = true;
    const QList<StandaloneMeasurementRecord> rows = StandaloneDicomDatabase::instance().loadAllMeasurements();
    int restored = 0;
    for (const StandaloneMeasurementRecord& row : rows)
        restored += restoreStoredMeasurementRecord(row) ? 1 : 0;
    restoringMeasurements = false;
    if (restored != 0)
        emitChanged();
    qInfo().noquote().nospace() << "单机测量全量恢复完成"
                      << " storedCount=" << rows.size() << " restoredCount=" << restored;
}

bool MeasurementService::restoreStoredMeasurementRecord(const StandaloneMeasurementRecord& row)
{
    // A record already in memory wins over its stored row, so calling the restore again neither
    // duplicates nor overwrites anything.
    if (row.id.isEmpty() || records.contains(row.id))
        return false;
    // An annotation that already exists under this id is kept, and only the record is added.
    if (!state::getAnnotation(row.id)) {
        const std::shared_ptr<Annotation> annotation = buildAnnotationFromStoredRecord(row);
        if (!annotation) {
            qWarning().noquote().nospace() << "单机测量恢复失败：无法构造 annotation"
                                 << " recordId=" << row.id << " toolName=" << row.toolName
                                 << " referencedImageId=" << row.referencedImageId
                                 << " pointCount=" << row.points.size();
            return false;
        }
        // Annotations are grouped by frame of reference. A row without one gets its image as
        // group, for example "imageId:" followed by the image id.
        const QString groupKey = row.frameOfReferenceUid.isEmpty()
                                     ? QStringLiteral("imageId:%1").arg(row.referencedImageId)
                                     : row.frameOfReferenceUid;
        state::addAnnotation(annotation, groupKey);
    }
    records.insert(row.id, buildMeasurementRecordFromStoredRecord(row));
    if (!recordOrder.contains(row.id))
        recordOrder.append(row.id);
    return true;
}

// Turns a row back into an annotation, or returns null if the id, image, tool or points are
// missing or a coordinate is NaN or infinite. The caller then skips the row, so no record appears
// without an annotation.
std::shared_ptr<MeasurementService::Annotation>
MeasurementService::buildAnnotationFromStoredRecord(const StandaloneMeasurementRecord& row) const
{
    if (row.id.isEmpty() || row.referencedImageId.isEmpty() || row.toolName.isEmpty() || row.points.isEmpty())
        return nullptr;
    // A coordinate that is not a number cannot be drawn or edited: such a row counts as one without points.
    for (const StandaloneMeasurementPointRecord& point : row.points) {
        if (!std::isfinite(point.x) || !std::isfinite(point.y) || !std::isfinite(point.z))
            return nullptr;
    }
    auto annotation = std::make_shared<Annotation>();
    annotation->highlighted = false;
    annotation->isLocked = false;
    annotation->isVisible = true;
    annotation->invalidated = true;
    annotation->annotationUID = row.id;
    annotation->toolName = row.toolName;
    annotation->frameOfReferenceUID = row.frameOfReferenceUid;
    annotation->referencedImageId = row.referencedImageId;
    for (const StandaloneMeasurementPointRecord& point : row.points)
        annotation->handlePoints.append({point.x, point.y, point.z});
    annotation->label = row.label;
    annotation->contourClosed = row.contourClosed;
    // Drawn where the row's plane says (an MPR plane across its image); rows without one, on
    // their image's own plane.
    annotation->viewPlaneNormal = row.planeNormal;
    // The statistics go under the "imageId:" key that statisticsMap() also looks up, so a later
    // upsert of this annotation can find them again. Blank or unreadable text adds no entry.
    if (!row.cachedStatJson.trimmed().isEmpty()) {
        const QVariantMap map = mapFromCachedStat(cachedStatFromJsonText(row.cachedStatJson));
        if (!map.isEmpty())
            annotation->cachedStats.insert(QStringLiteral("imageId:%1").arg(row.referencedImageId), map);
    }
    // upsertMeasurement() reads this entry together with contourClosed, so both are restored to
    // the same value.
    if (row.toolName == QLatin1String("SplineROI"))
        annotation->cachedStats.insert(QStringLiteral("splineClosed"), row.contourClosed);
    return annotation;
}

// The counterpart of upsertMeasurement() with a row as source. The note and both times come from
// the row, so restoring does not make a measurement look newly edited.
mm::MeasurementRecord
MeasurementService::buildMeasurementRecordFromStoredRecord(const StandaloneMeasurementRecord& row) const
{
    mm::MeasurementRecord record;
    // Instance data is not part of the row and is resolved afresh, so the resolver has to be set
    // before restoring for it to be filled.
    if (imageContextResolver)
        record.instanceData = imageContextResolver(row.referencedImageId);
    record.id = row.id;
    mm::MeasurementAnnotationData& data = record.annotationData;
    data.frameOfReferenceUID = row.frameOfReferenceUid;
    data.referencedImageId = row.referencedImageId;
    data.toolName = row.toolName;
    for (const StandaloneMeasurementPointRecord& point : row.points)
        data.points.append(mm::MeasurementPoint3D{point.x, point.y, point.z});
    data.cachedStat = cachedStatFromJsonText(row.cachedStatJson);
    data.label = row.label;
    data.contourClosed = row.contourClosed;
    if (const auto& normal = row.planeNormal)
        data.planeNormal = mm::MeasurementPoint3D{(*normal)[0], (*normal)[1], (*normal)[2]};
    record.note = row.note;
    record.createdAt = row.createdAt;
    record.updatedAt = row.updatedAt;
    record.selected = state::isAnnotationSelected(row.id);
    return record;
}

} // namespace services
