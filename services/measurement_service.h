#pragma once

// Turns finished measurement annotations into measurement records, keeps them in memory, stores
// them in the local library and tells the controller whenever the list changes. GUI thread only.

#include "render/core/events/render_event_target.h"
#include "render/tools/stateManagement/annotation.h"
#include "services/models/measurement_models.h"
#include "services/standalone/standalone_dicom_database_records.h"

#include <QHash>
#include <QSet>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace services {

// The "cached_stat_json" column text: empty, or one compact JSON object with sorted keys. Reading
// never fails: a blank, malformed or non-object text gives empty statistics.
QString cachedStatJsonText(const ::standalone::services::models::MeasurementCachedStat& stat);
::standalone::services::models::MeasurementCachedStat cachedStatFromJsonText(const QString& text);

class MeasurementService {
public:
    using Annotation = render::tools::stateManagement::Annotation;
    using ImageContextResolver = std::function<::standalone::services::models::MeasurementInstanceData(const QString&)>;
    using ImageStudySeriesResolver = std::function<std::pair<QString, QString>(const QString&)>;
    using ChangedCallback = std::function<void(const ::standalone::services::models::MeasurementListData&)>;

    static MeasurementService& instance();

    MeasurementService(const MeasurementService&) = delete;
    MeasurementService& operator=(const MeasurementService&) = delete;

    // Subscribes to the five annotation events once; later calls do nothing.
    void init();
    void updateImageContextResolver(ImageContextResolver resolver);
    void updateImageStudySeriesResolver(ImageStudySeriesResolver resolver);
    // The new listener is told the current list at once.
    void updateMeasurementsChangedCallback(ChangedCallback callback);
    // Called on the GUI thread when a measurement's change (a new one, a moved point, a note, a
    // removal) could not be written to the library: it lives in memory only.
    void updateSaveFailedCallback(std::function<void()> callback);
    // Writes again what the library could not store (measurements drawn, moved or noted, and
    // removals), from memory; true when nothing is left unstored.
    bool retryFailedSaves();

    ::standalone::services::models::MeasurementListData data() const;
    void updateNote(const QString& recordId, const QString& note);
    void deleteMeasurement(const QString& recordId);
    std::optional<::standalone::services::models::MeasurementRecord> selectMeasurement(const QString& recordId);
    // In-memory records first, then records found only in the database; each id once.
    QList<QString> measurementRecordIdsForImageIds(const QList<QString>& imageIds) const;
    // Puts every stored measurement back as annotation and record; writes nothing.
    void restoreAllMeasurements();

    static bool isMeasurementTool(const QString& toolName);

private:
    MeasurementService() = default;
    ~MeasurementService() = default;

    void scheduleUpsertMeasurement(const std::shared_ptr<Annotation>& annotation, const QString& viewportId,
                                   bool allowInsert);
    void upsertMeasurement(const std::shared_ptr<Annotation>& annotation, const QString& viewportId,
                           bool allowInsert);
    void removeMeasurement(const std::shared_ptr<Annotation>& annotation);
    void syncSelectionFromAnnotations();
    // False when the record (complete) could not be written.
    bool persistMeasurementRecord(const ::standalone::services::models::MeasurementRecord& record) const;
    void noteRemovalStored(const QString& recordId, bool stored);
    void emitChanged() const;

    bool restoreStoredMeasurementRecord(const ::services::standalone::StandaloneMeasurementRecord& row);
    std::shared_ptr<Annotation>
    buildAnnotationFromStoredRecord(const ::services::standalone::StandaloneMeasurementRecord& row) const;
    ::standalone::services::models::MeasurementRecord
    buildMeasurementRecordFromStoredRecord(const ::services::standalone::StandaloneMeasurementRecord& row) const;

    bool initialized = false;
    bool restoringMeasurements = false;
    render::events::RenderEventTarget::Subscription annotationAddedSubscription;
    render::events::RenderEventTarget::Subscription annotationModifiedSubscription;
    render::events::RenderEventTarget::Subscription annotationCompletedSubscription;
    render::events::RenderEventTarget::Subscription annotationRemovedSubscription;
    render::events::RenderEventTarget::Subscription annotationSelectionChangedSubscription;
    QHash<QString, ::standalone::services::models::MeasurementRecord> records;
    QList<QString> recordOrder; // newest first
    ImageContextResolver imageContextResolver;
    ImageStudySeriesResolver imageStudySeriesResolver;
    ChangedCallback measurementsChangedCallback;
    std::function<void()> saveFailedCallback;
    // Changes the library refused, by record id: records to write again, removals to make again.
    QSet<QString> unstoredRecordIds;
    QSet<QString> unstoredRemovalIds;
};

} // namespace services
