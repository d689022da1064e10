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

#include <atomic>
#include <optional>
#include <thread>
#include <utility>

namespace services::standalone {

// The schema this build writes, kept in the file's user_version. A file of a higher version was
// written by a newer program and is never written by this one.
// The rule for every change of the schema: an earlier build must find a file this build wrote
// either usable as it is or newer, never damaged. Its check calls a file of its own version with
// a table or column it does not know damaged (it would read such a file wrongly and write into
// it). So a new table or column raises this version, and the earlier build then leaves the file
// alone; what an earlier build should go on using is kept in forms it already reads (the plane a
// measurement was drawn on rides in its statistics text, which earlier builds read by key).
inline constexpr int kStandaloneLibrarySchemaVersion = 1;

// What the check of the library file found before its first use in the process.
enum class StandaloneLibraryFileState {
    Usable,      // sound, or missing, empty or without tables while the library's folders hold no
                 // file (a new library)
    NotDatabase, // not an SQLite file (foreign content, zeroed or cut header), or another program's
                 // database (none of its tables is the library's)
    Damaged,     // an SQLite file that fails its integrity check or cannot be read whole, tables of
                 // the library with other columns than its schema or beside another program's, or
                 // a missing, empty or table-less file while the library's folders hold files (its
                 // rows were lost)
    Newer,       // written by a newer version of the program
    Unopenable,  // the file cannot be opened (permissions, I/O error)
};

struct StandaloneLibraryFileCheck {
    StandaloneLibraryFileState state = StandaloneLibraryFileState::Usable;
    QString filePath;
    QString detail; // what SQLite or the check said, for the log
    // The file held the bytes the last clean quit left (recordCleanClose), with no log: its pages
    // were not checked one by one.
    bool asLeftAtQuit = false;
    bool usable() const { return state == StandaloneLibraryFileState::Usable; }
};

// A place of the library (its file or one of its folders) that cannot be written.
struct StandaloneLibraryUnwritablePlace {
    QString path;
    QString reason; // the system's text, for the log and a tool tip
};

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
    // A thread that reads the library file inside appDataLocation (as databasePathFor places it)
    // and its write-ahead log front to back, so that a start from a cold disk finds them in the
    // page cache: started before the application object, it overlaps the disk with Qt's and
    // OpenGL's set-up. Creates nothing and reports nothing (a missing file is a new library);
    // each file is open only while it is read. The caller joins or detaches it.
    static std::thread startFileCacheWarmUp(const QString& appDataLocation);
    // Statements every connection runs right after it opens (tests: "PRAGMA max_page_count = N"
    // makes the file full). Open connections reopen at their next operation.
    void setConnectionStatementsForTests(const QList<QString>& statements);

    // The check of the current library file: it runs once per file and process, on the first
    // call or the first connection to open the file (a read-only connection of its own: file
    // header, PRAGMA quick_check, schema version; the quick check is left out when the file holds
    // the bytes recordCleanClose kept and no log); later calls answer from memory. A refused file
    // is never opened: every operation fails, nothing is written, and the library reads empty.
    StandaloneLibraryFileCheck fileCheck() const;
    static StandaloneLibraryFileCheck checkFile(const QString& filePath);
    // Renames a refused library file, with its -wal, -shm and -journal files, to
    // "<name>.<damaged|newer>-<time>" beside it and lets an empty library start under the old
    // name. The library's folders (libraryFileFolders) go with it, renamed to "<set-aside
    // name>.managed-dicom" and "<set-aside name>.segmentations": the files its rows name stay
    // whole and out of the new library's reach (its imports, deletions and clears).
    // The set-aside file's path, or empty when a rename failed (everything is put back and the
    // file stays refused).
    QString setRefusedFileAside();
    // The first place of the library that cannot be written (a read-only home or mount, a folder
    // that cannot be made): the folder of its file and the file, the managed and segmentations
    // folders. Asked afresh on each call; nothing when every place can be written.
    std::optional<StandaloneLibraryUnwritablePlace> unwritablePlace() const;
    // At a clean quit, once nothing more is written: folds the log into the file and keeps the
    // file's size and digest in "<library file>.closed", so that the next start, finding the same
    // bytes and no log, need not check the file page by page. Nothing is kept for a file that was
    // refused or never checked, or whose log could not be emptied.
    void recordCleanClose();

    bool ensureOpen() const;
    QSqlDatabase currentDatabase() const;
    bool createTables() const;
    bool init();

    // Instances and display sets.
    bool upsertInstance(const StandaloneDicomInstanceRecord& record);
    QList<services::models::StudyDisplaySetGroup> loadStudyDisplaySetGroups() const;
    // The same read on a read-only connection of its own, without waiting for the file's check:
    // at start it runs beside the check, whose verdict then decides whether it counts. Empty
    // (nothing logged) when the file is missing or cannot be read so (a new library, tables or
    // columns still to be added); nothing is created or written.
    std::optional<QList<services::models::StudyDisplaySetGroup>> readStudyDisplaySetGroupsUnchecked() const;
    QList<QString> loadSeriesFilePaths(const QString& seriesInstanceUid) const;
    // Stored file path of each SOP Instance UID the library holds (absent ones left out).
    QHash<QString, QString> loadInstanceFilePaths(const QList<QString>& sopInstanceUids) const;
    // Patient ID and name of the study row of the key (in that order); nothing when there is none.
    std::optional<std::pair<QString, QString>> loadStudyPatient(const QString& studyKey) const;
    // The study key the series row of the key is filed under; nothing when there is none.
    std::optional<QString> loadSeriesStudy(const QString& seriesKey) const;
    // The series key each instance row of the keys is filed under (absent ones left out).
    QHash<QString, QString> loadInstanceSeries(const QList<QString>& instanceKeys) const;

    // One import batch in one transaction: every record's rows, the removal of series and
    // studies that the moved instances left empty, and the journal entries of settledPaths
    // (the batch's managed copies, referenced from now on). False (nothing stored) when any
    // statement or the commit fails.
    bool storeInstanceBatch(const QList<StandaloneDicomInstanceRecord>& records, const QList<QString>& settledPaths);
    // Pages of the write-ahead log past which a commit of the calling thread's connection copies
    // the log into the file and syncs both (SQLite's default without an argument). A writer of
    // many commits raises it, so fewer of them wait for that copy.
    void setLogCheckpointPages(int pages = 1000);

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
    // Empties every table; in the same transaction the files the rows named join the pending-files
    // journal and a marker records that the clear's files are still to be removed, so a clear cut
    // short is finished by the next library open.
    bool clearAllLocalData();
    enum class PendingClear {
        None,
        Files,      // the rows are gone; the data folders are still to be emptied
        Compaction, // the folders are empty; the freed pages are still to be written over
    };
    PendingClear pendingClear() const;
    bool setPendingClear(PendingClear stage);
    // Rebuilds the file without its free pages (VACUUM), then copies the write-ahead log into it
    // and truncates the log, so no text of deleted rows stays in either file. False when the
    // rebuild failed or a reader kept the checkpoint from completing.
    bool compact();
    // Copies the write-ahead log into the file and truncates the log to nothing: the log keeps
    // the pages of earlier commits, deleted rows among them, until then. Deleted rows are written
    // over with zeros in the file itself (secure_delete). False when a reader kept it from
    // completing (the log then empties at a later checkpoint or when the program ends).
    bool truncateLog();
    // Whether the last truncation of the log in this process did not complete: the deleted rows'
    // pages may still be in it. The next library task, clear, start or quit tries again.
    bool logTruncationOwed() const { return truncationOwed.load(); }
    // truncateLog when it is owed; true when nothing is owed afterwards.
    bool truncateLogIfOwed();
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
    // Raised when every open connection must reopen at its next operation (other statements, a
    // file set aside).
    int connectionStatementsGeneration = 0;
    // The check of the file at checkedPath; checkMutex lets one thread run it while the others wait.
    mutable QMutex checkMutex;
    mutable QString checkedPath;
    mutable StandaloneLibraryFileCheck checkResult;
    std::atomic<bool> truncationOwed{false};
};

} // namespace services::standalone
