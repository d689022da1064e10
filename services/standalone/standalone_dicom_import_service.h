#pragma once

// Brings DICOM files into the local library (copies under the managed folder plus
// database rows) and takes series out of it again, each operation as one task on
// Qt's global thread pool. Those tasks run one at a time in the order they were asked
// for, so an import, a deletion and a clear never interleave.

#include "services/models/display_set.h"
#include "services/standalone/standalone_task.h"

#include <QFuture>
#include <QHash>
#include <QList>
#include <QSet>
#include <QStandardPaths>
#include <QString>

#include <functional>

namespace services::standalone {

// One candidate file that was not stored, and why (a developer text).
struct StandaloneDicomImportFailure {
    QString path; // a path that is not UTF-8 shows its undecodable bytes as U+FFFD
    QString reason;
};

struct StandaloneDicomImportResult {
    int scannedFileCount = 0;  // distinct candidate files found
    int importedFileCount = 0; // copied and stored
    int failedFileCount = 0;   // unreadable, refused, missing UIDs, copy or database failure
    QList<services::models::StudyDisplaySetGroup> studyDisplaySetGroups; // library after the import
    QSet<QString> changedSeriesInstanceUids; // new series or series whose image ids changed
    QList<StandaloneDicomImportFailure> failures; // one per failed file, in walk order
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

// Files and bytes in the program's data folders, for the storage summary.
struct StandaloneLocalDataFileUsage {
    int fileCount = 0;
    qint64 totalSizeBytes = 0;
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
    // Empties the database, the managed folder, the AI segmentation output folder, the
    // segmentation label-map folder and the disk frame cache. Refused (success false,
    // nothing touched, a log line) when the platform names no application-data or cache
    // folder, since the folders would then lie in the working folder.
    QFuture<StandaloneDicomClearLocalDataResult> clearAllLocalData();

    // Absolute managed folder "<app data>/managed-dicom", created when missing.
    QString managedDicomDir() const;
    // "<cache>/ai/totalsegmentator/outputs"; creates nothing.
    QString aiSegmentationOutputDir() const;
    // "<app data>/segmentations", where the segmentation label maps are kept; creates nothing.
    QString segmentationLabelmapDir() const;
    // The folders the storage summary measures and the clear empties: managed folder, disk
    // frame cache, AI segmentation outputs, segmentation label maps (the first is created).
    QList<QString> localDataFolders() const;
    // Files below those folders and their total size (readable, not hidden, any depth).
    StandaloneLocalDataFileUsage localDataFileUsage() const;

private:
    StandaloneDicomImportService() = default;

    // Import, deletion and clearing run one at a time, in the order asked for.
    detail::LibraryTaskQueue taskQueue;
};

// Pieces of the service exposed for tests.
namespace importing {

// Replaces QStandardPaths::writableLocation for the service's folders; an empty function
// goes back to the platform's answer.
using StandardLocationLookup = std::function<QString(QStandardPaths::StandardLocation)>;
void setStandardLocationLookupForTests(StandardLocationLookup lookup);

// Trimmed, every character other than ASCII letters, digits, ".", "_" and "-"
// replaced by "_"; a result made only of full stops becomes underscores, so a
// value can never name the current or parent folder. When that changed the trimmed
// UID, or the result is only full stops and underscores, "~" and 16 hexadecimal
// digits of the UID's SHA-256 follow, so two UIDs never share a name; a conforming
// UID keeps its name as it is.
QString sanitizeUidForFileName(const QString& uid);

// Series UID -> image ids, the later display set winning for a repeated UID.
QHash<QString, QList<QString>> buildSeriesFrameIndex(const QList<services::models::StudyDisplaySetGroup>& groups);

// Series of `after` that `before` lacks or holds with other image ids.
QSet<QString> diffChangedSeriesInstanceUids(const QList<services::models::StudyDisplaySetGroup>& before,
                                            const QList<services::models::StudyDisplaySetGroup>& after);

} // namespace importing

} // namespace services::standalone
