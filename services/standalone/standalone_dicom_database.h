#pragma once

// The local library: one SQLite file of studies, series, instances, frames, measurements,
// series notes and segmentations. Every thread that calls in uses its own named connection
// to that file; operations run synchronously on the calling thread, never throw, and log
// the reason of a failure.

#include "services/models/display_set.h"
#include "services/standalone/standalone_dicom_database_records.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QSqlDatabase>
#include <QString>

#include <optional>

namespace services::standalone {

class StandaloneDicomDatabase {
public:
    static StandaloneDicomDatabase& instance();

    StandaloneDicomDatabase(const StandaloneDicomDatabase&) = delete;
    StandaloneDicomDatabase& operator=(const StandaloneDicomDatabase&) = delete;

    // "standalone-dicom-library-<thread id in lower-case hex>".
    QString connectionName() const;
    // Absolute path of the file, computed once (the application-data folder is created).
    QString databasePath() const;
    // Moves the library to another file (tests, other library locations); an empty path goes
    // back to the default. Each thread's connection follows at its next operation.
    void setDatabasePath(const QString& filePath);
    // The file inside appDataLocation, or inside "<working dir>/data" when that is blank;
    // creates the folder when missing.
    static QString databasePathFor(const QString& appDataLocation);
    // Statements every connection runs right after it opens (tests: "PRAGMA max_page_count = N"
    // makes the file full). Open connections reopen at their next operation.
    void setConnectionStatementsForTests(const QList<QString>& statements);

    bool ensureOpen() const;
    QSqlDatabase currentDatabase() const;
    bool createTables() const;
    bool init();

    // Instances and display sets.
    bool upsertInstance(const StandaloneDicomInstanceRecord& record);
    QList<services::models::StudyDisplaySetGroup> loadStudyDisplaySetGroups() const;
    QList<QString> loadSeriesFilePaths(const QString& seriesInstanceUid) const;
    // Stored file path of each SOP Instance UID the library holds (absent ones left out).
    QHash<QString, QString> loadInstanceFilePaths(const QList<QString>& sopInstanceUids) const;

    // One import batch in one transaction: every record's rows, the removal of series and
    // studies that the moved instances left empty, and the journal entries of settledPaths
    // (the batch's managed copies, referenced from now on). False (nothing stored) when any
    // statement or the commit fails.
    bool storeInstanceBatch(const QList<StandaloneDicomInstanceRecord>& records, const QList<QString>& settledPaths);

    // The pending-files journal: managed files being written or removed. A path still listed
    // when the library opens belongs to a task that did not finish; the service removes it
    // unless a row references it. Written before the files change, cleared in the
    // transaction that makes them referenced (or after they are gone).
    bool addPendingFiles(const QList<QString>& paths);
    bool removePendingFiles(const QList<QString>& paths);
    struct PendingFile {
        QString path;
        bool referenced = false; // an instance row or a segmentation's label-map path points to it
    };
    QList<PendingFile> loadPendingFiles() const;

    // Deletion, clearing and counts. deleteSeries hands back the absolute paths of the
    // series' files and of the label-map files of its segmentation rows, which the
    // database no longer references once it returns true; both are journaled in its commit.
    bool deleteSeries(const QString& seriesInstanceUid, QList<QString>* filePaths = nullptr,
                      QList<QString>* labelmapPaths = nullptr);
    bool clearAllLocalData();
    StandaloneLocalDataSummary localDataSummary() const;

    // Measurements.
    bool upsertMeasurement(const StandaloneMeasurementRecord& record);
    bool updateMeasurementNote(const QString& id, const QString& note, const QDateTime& updatedAt);
    bool deleteMeasurement(const QString& id);
    QList<StandaloneMeasurementRecord> loadAllMeasurements() const;
    QList<StandaloneMeasurementRecord> loadMeasurementsForImageIds(const QList<QString>& imageIds) const;

    // Series notes.
    bool upsertSeriesNote(const StandaloneSeriesNoteRecord& record);
    bool deleteSeriesNote(const QString& seriesInstanceUid);
    QList<StandaloneSeriesNoteRecord> loadAllSeriesNotes() const;

    // Segmentations.
    bool upsertSegmentation(const StandaloneSegmentationRecord& record);
    bool updateSegmentationLabelmapPath(const QString& segmentationId, const QString& labelmapPath,
                                        const QDateTime& updatedAt);
    bool deleteSegmentation(const QString& segmentationId);
    std::optional<StandaloneSegmentationRecord> loadSegmentation(const QString& segmentationId) const;
    QList<StandaloneSegmentationRecord> loadAllSegmentations() const;

private:
    StandaloneDicomDatabase() = default;

    mutable QMutex pathMutex;
    mutable QString cachedDatabasePath;
    QList<QString> connectionStatements;
    int connectionStatementsGeneration = 0;
};

} // namespace services::standalone
