#pragma once

// Brings DICOM files into the local library (copies under the managed folder plus
// database rows) and takes series out of it again, each operation as one task on
// Qt's global thread pool.

#include "services/models/display_set.h"

#include <QFuture>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

namespace services::standalone {

struct StandaloneDicomImportResult {
    int scannedFileCount = 0;  // distinct candidate files found
    int importedFileCount = 0; // copied and stored
    int failedFileCount = 0;   // unreadable, refused, missing UIDs, copy or database failure
    QList<services::models::StudyDisplaySetGroup> studyDisplaySetGroups; // library after the import
    QSet<QString> changedSeriesInstanceUids; // new series or series whose image ids changed
};

struct StandaloneDicomDeleteSeriesResult {
    bool success = false; // the database deletion succeeded
    QString seriesInstanceUid;
    int removedFileCount = 0;
    int failedFileCount = 0; // already missing, not removable, or outside the managed folder
    QList<services::models::StudyDisplaySetGroup> studyDisplaySetGroups;
};

struct StandaloneDicomDeleteSeriesBatchResult {
    QList<QString> deletedSeriesInstanceUids; // request order
    int removedFileCount = 0;
    int failedFileCount = 0;
    QList<services::models::StudyDisplaySetGroup> studyDisplaySetGroups;
};

struct StandaloneDicomClearLocalDataResult {
    bool success = false; // the database was emptied
    int removedFileCount = 0;
    int failedFileCount = 0;
    QList<services::models::StudyDisplaySetGroup> studyDisplaySetGroups;
};

class StandaloneDicomImportService {
public:
    static StandaloneDicomImportService& instance();

    StandaloneDicomImportService(const StandaloneDicomImportService&) = delete;
    StandaloneDicomImportService& operator=(const StandaloneDicomImportService&) = delete;

    // Files and folders (walked recursively, hidden entries and names starting with
    // "." left out). Per-file failures only count; the future always has a result.
    QFuture<StandaloneDicomImportResult> importPaths(const QList<QString>& paths);
    // The library as the database holds it, read on the calling thread.
    QList<services::models::StudyDisplaySetGroup> loadStudyDisplaySetGroups();

    QFuture<StandaloneDicomDeleteSeriesResult> deleteSeries(const QString& seriesInstanceUid);
    QFuture<StandaloneDicomDeleteSeriesBatchResult> deleteSeriesBatch(const QList<QString>& seriesInstanceUids);
    // Empties the database, the managed folder, the AI segmentation output folder and
    // the disk frame cache.
    QFuture<StandaloneDicomClearLocalDataResult> clearAllLocalData();

    // Absolute managed folder "<app data>/managed-dicom", created when missing.
    QString managedDicomDir() const;
    // "<cache>/ai/totalsegmentator/outputs"; creates nothing.
    QString aiSegmentationOutputDir() const;

private:
    StandaloneDicomImportService() = default;
};

// Pieces of the service exposed for tests.
namespace importing {

// Trimmed, every character other than ASCII letters, digits, ".", "_" and "-"
// replaced by "_"; a result made only of full stops becomes underscores, so a
// value can never name the current or parent folder.
QString sanitizeUidForFileName(const QString& uid);

// Series UID -> image ids, the later display set winning for a repeated UID.
QHash<QString, QList<QString>> buildSeriesFrameIndex(const QList<services::models::StudyDisplaySetGroup>& groups);

// Series of `after` that `before` lacks or holds with other image ids.
QSet<QString> diffChangedSeriesInstanceUids(const QList<services::models::StudyDisplaySetGroup>& before,
                                            const QList<services::models::StudyDisplaySetGroup>& after);

} // namespace importing

} // namespace services::standalone
