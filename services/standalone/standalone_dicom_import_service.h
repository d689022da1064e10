#pragma once

// Brings DICOM files into the local library (copies under the managed folder plus
// database rows) and takes series out of it again, each operation as one task on
// the program's work pool. Those tasks run one at a time in the order they were asked for, so
// an import, a deletion and a clear never interleave.

#include "data/dicom/non_image_kind.h"
#include "services/models/display_set.h"
#include "services/standalone/standalone_task.h"

#include <QFuture>
#include <QHash>
#include <QList>
#include <QSet>
#include <QStandardPaths>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

namespace services::standalone {

// Why a candidate file was not stored, as the user is told.
enum class StandaloneDicomImportFailureKind {
    NotDicom,   // not DICOM, damaged, or no image GDCM can read
    Unreadable, // the file cannot be opened or read
    MissingUid, // no Study, Series or SOP Instance UID
    Storage,    // the managed copy could not be written: read-only, blocked folder, file too large
    Database,   // the database refused the rows
    NoImage,    // a DICOM object with no image to show: a structured report, an RT plan, a waveform...
    DiskFull,   // no space (or quota) left for the copy or its rows
    NotCopied,  // this file's copy alone was refused (a name the file system refuses, a folder
                // blocked by a file, a file over the size limit); the import went on
    DuplicateSop, // an earlier file of the same import has its SOP Instance UID and other content:
                  // that one is kept (keptPath), this one is not stored
};

// With NotDicom: what is known of why the file was refused, as the user is told it.
enum class StandaloneDicomRefusal {
    Unknown,           // nothing more is known: "not DICOM or damaged"
    NotDicomFile,      // empty, or no DICOM data set at all
    CutShort,          // the file ends before its data does
    OddLength,         // a value of odd length that cannot be read as peers read it
    Structure,         // elements, items or sequences that do not fit together
    DamagedFrames,     // the compressed image data is damaged
    TransferSyntax,    // a transfer syntax the viewer does not read
    ImageFormat,       // an image layout the viewer does not show (samples, bits, colour model)
    FrameCount,        // the pixel data holds fewer frames or bytes than the image declares
    TooLarge,          // the image would not fit in memory
    Identity,          // every library key of its UIDs is held by another patient's images
};

// What the file check's and the reader's reason says of a refusal, for the user.
StandaloneDicomRefusal refusalOfReason(const QString& reason);

// One candidate file that was not stored, and why (a developer text).
struct StandaloneDicomImportFailure {
    QString path; // a path that is not UTF-8 shows its undecodable bytes as U+FFFD
    QString reason;
    StandaloneDicomImportFailureKind kind = StandaloneDicomImportFailureKind::NotDicom;
    // With NoImage: what the file holds, and its SOP Class UID (empty when it names none).
    data::dicom::NonImageKind objectKind = data::dicom::NonImageKind::Other;
    QString sopClassUid;
    // With NotCopied: the system's reason, in its words.
    QString systemReason;
    // With NotDicom: the reason in the user's terms.
    StandaloneDicomRefusal refusal = StandaloneDicomRefusal::Unknown;
    // With DuplicateSop: the file of the import that was kept.
    QString keptPath;
};

struct StandaloneDicomImportResult {
    int scannedFileCount = 0;  // distinct candidate files found
    int importedFileCount = 0; // stored (copied, or already stored with the same bytes)
    int failedFileCount = 0;   // unreadable, refused, missing UIDs, copy or database failure, or a
                               // later file of the import under a SOP Instance UID it holds already
    QList<services::models::StudyDisplaySetGroup> studyDisplaySetGroups; // library after the import
    QSet<QString> changedSeriesInstanceUids; // new series or series whose image ids changed
    QList<StandaloneDicomImportFailure> failures; // one per failed file, in walk order
    // Of the imported files: instances already stored with the same bytes (not rewritten), and
    // instances whose stored copy had other bytes and was replaced.
    int unchangedFileCount = 0;
    int replacedFileCount = 0;
    // Image ids whose pixels changed or that are gone: caches must drop them.
    QList<QString> replacedImageIds;
    // The import stopped early: asked to (the files after the stop were not looked at and are
    // in neither count), or at the first copy refused for the whole library: no room, a read-only
    // or failing disk, a managed folder that cannot be written (the rest count as failed; as
    // DiskFull when the disk had no space left). A copy refused for its own file only does not stop.
    bool cancelled = false;
    bool stoppedByStorage = false;
    // Entries of the walked folders that are no file and were not opened (pipes, sockets, devices,
    // links to nothing); in no count above.
    int passedOverEntryCount = 0;
};

// Set to true to stop a running import after the files it has handled: it walks and reads no
// further; what was stored stays. (The quit stops imports harder: stopImportsForQuit.)
using StandaloneDicomImportCancelFlag = std::shared_ptr<std::atomic<bool>>;

// The progress an import reports through its future: while the paths are walked the text is
// kImportProgressScanning and the value the number of files found (range 0..0); then the text
// is kImportProgressImporting, the range scanned..2*scanned and the value scanned + files done
// (a future's progress value can only grow).
inline constexpr const char* kImportProgressScanning = "scanning";
inline constexpr const char* kImportProgressImporting = "importing";

struct StandaloneDicomDeleteSeriesResult {
    bool success = false; // the database deletion succeeded
    QString seriesInstanceUid;
    int removedFileCount = 0;
    int failedFileCount = 0; // already missing, not removable, or outside the managed folder
    // The rows and files are gone, but the log could not be emptied (a reader held the file): the
    // deleted texts may stay readable in it until the next library task, start or quit empties it.
    bool unfinished = false;
    QList<services::models::StudyDisplaySetGroup> studyDisplaySetGroups;
};

struct StandaloneDicomDeleteSeriesBatchResult {
    QList<QString> deletedSeriesInstanceUids; // request order
    int removedFileCount = 0;
    int failedFileCount = 0;
    bool unfinished = false; // as for a single series
    QList<services::models::StudyDisplaySetGroup> studyDisplaySetGroups;
};

// Files and bytes in the program's data folders, for the storage summary.
struct StandaloneLocalDataFileUsage {
    int fileCount = 0;
    qint64 totalSizeBytes = 0;
};

inline constexpr int kMaxNamedLeftFiles = 100;

struct StandaloneDicomClearLocalDataResult {
    bool success = false; // the database was emptied
    int removedFileCount = 0;
    int failedFileCount = 0;
    // Files in the library's folders that are not of its layout (other names or places, links):
    // kept. Their number, and the paths of the first kMaxNamedLeftFiles of them.
    int leftFileCount = 0;
    QList<QString> leftFiles;
    // The rows are gone, but the clear's last steps (emptying the folders, then compacting the
    // file and emptying its log) did not finish: the next start finishes them.
    bool unfinished = false;
    QList<services::models::StudyDisplaySetGroup> studyDisplaySetGroups;
};

class StandaloneDicomImportService {
public:
    static StandaloneDicomImportService& instance();

    StandaloneDicomImportService(const StandaloneDicomImportService&) = delete;
    StandaloneDicomImportService& operator=(const StandaloneDicomImportService&) = delete;

    // Files and folders (walked recursively, hidden entries and names starting with
    // "." left out). Per-file failures only count; the future always has a result.
    QFuture<StandaloneDicomImportResult> importPaths(const QList<QString>& paths,
                                                     StandaloneDicomImportCancelFlag cancel = {});
    // The library as the database holds it, read on the calling thread.
    QList<services::models::StudyDisplaySetGroup> loadStudyDisplaySetGroups();
    // The same at start: read beside the library file's check (on a connection of its own that
    // only reads) and taken once the check has passed and the library has opened.
    QList<services::models::StudyDisplaySetGroup> loadStudyDisplaySetGroupsAtStart();

    QFuture<StandaloneDicomDeleteSeriesResult> deleteSeries(const QString& seriesInstanceUid);
    QFuture<StandaloneDicomDeleteSeriesBatchResult> deleteSeriesBatch(const QList<QString>& seriesInstanceUids);
    // Empties the database and removes the files its rows named and every file of the library's
    // layout in its managed and segmentations folders (a file of another name or place, or a
    // link, stays and is counted in leftFileCount), then empties the AI segmentation output
    // folder and the disk frame cache. Refused (success false,
    // nothing touched, a log line) when the platform names no application-data or cache
    // folder, since the folders would then lie in the working folder.
    QFuture<StandaloneDicomClearLocalDataResult> clearAllLocalData();
    // A clear cut short (the program killed midway) is finished when the library next opens: what
    // that finish removed, failed to remove and kept, once (empty afterwards, and when none was owed).
    std::optional<StandaloneDicomClearLocalDataResult> takeClearFinishedAtStart();

    // The program quits: every import running now stops walking and reading at once and stores
    // nothing more. Copies written for rows not yet stored stay on the journal, which the next
    // start settles (they are removed before the library is read); those files are in neither
    // count. Neither a flush of copies to the disk nor a read under way is waited for, and the
    // flush moves nothing more into place. Rows committed before stay with their files. Imports
    // started later are not affected.
    void stopImportsForQuit();
    quint64 quitCount() const { return quits.load(); }
    bool quitsSince(quint64 count) const { return quits.load() != count; }

    // Runs a short step that writes into the library's folders (a label-map save) on the task
    // queue, in order with imports, deletions and clears.
    QFuture<bool> runInLibraryOrder(std::function<bool()> step);
    // Clears started so far. A label-map save asked for before a clear that has started since
    // writes nothing: its row is gone, and its file would outlive it.
    quint64 clearCount() const { return clears.load(); }
    // A clear has started and not yet ended. What is asked of the library meanwhile belongs to
    // the library being cleared: stored after the clear's own steps, it would outlive them.
    bool isClearRunning() const { return clears.load() != clearsEnded.load(); }

    // Absolute managed folder "<app data>/managed-dicom", created when missing.
    QString managedDicomDir() const;
    // "<cache>/ai/totalsegmentator/outputs"; creates nothing.
    QString aiSegmentationOutputDir() const;
    // "<app data>/segmentations", where the segmentation label maps are kept; creates nothing.
    QString segmentationLabelmapDir() const;
    // Whether a path read from the database lies strictly inside the managed folder, or the
    // segmentations folder, with its folder's links resolved: a row edited to name another
    // file is not read, exported or removed through it.
    bool isInsideManagedDicomDir(const QString& path) const;
    bool isInsideSegmentationLabelmapDir(const QString& path) const;
    // The folders the storage summary measures and the clear empties: managed folder, disk
    // frame cache, AI segmentation outputs, segmentation label maps (the first is created).
    QList<QString> localDataFolders() const;
    // Files below those folders and their total size (readable, not hidden, any depth).
    StandaloneLocalDataFileUsage localDataFileUsage() const;

private:
    StandaloneDicomImportService() = default;

    // Import, deletion and clearing run one at a time, in the order asked for.
    detail::LibraryTaskQueue taskQueue;
    std::atomic<quint64> clears{0};
    std::atomic<quint64> quits{0};
    std::atomic<quint64> clearsEnded{0};
};

// Pieces of the service exposed for tests.
namespace importing {

// Replaces QStandardPaths::writableLocation for the service's folders; an empty function
// goes back to the platform's answer.
using StandardLocationLookup = std::function<QString(QStandardPaths::StandardLocation)>;
void setStandardLocationLookupForTests(StandardLocationLookup lookup);

// Called on the walking thread with what localDataFileUsage found, just before it returns, so a
// test can hold a walk unfinished. Set it while no walk runs; an empty function removes it.
using LocalDataFileUsageHook = std::function<void(const StandaloneLocalDataFileUsage&)>;
void setLocalDataFileUsageHookForTests(LocalDataFileUsageHook hook);

// Called on the clearing thread at each step of a clear: "rows" once the emptied rows committed,
// "folder" after each data folder, "files" once the folders are recorded empty, "done" at the end.
using ClearStepHook = std::function<void(const char* step)>;
void setClearStepHookForTests(ClearStepHook hook);

// Called on the import's thread after each file it has handled, with the number handled so far.
// Set it while no import runs; an empty function removes it.
using ImportFileHook = std::function<void(qsizetype handled)>;
void setImportFileHookForTests(ImportFileHook hook);

// Called on a reader thread of an import just before it reads the candidate file at index (in walk
// order). An import takes the function set when it starts; set it while no import runs.
using ImportReadHook = std::function<void(qsizetype index)>;
void setImportReadHookForTests(ImportReadHook hook);

// Called on an import's flushing thread: "flush" just before a batch's flush waits for the disk
// (after its copies were moved into place where one flush of the file system takes the batch,
// before that elsewhere), "ended" as the thread leaves. An import takes the function set when it
// starts; set it while no import runs.
using ImportFlushHook = std::function<void(const char* step)>;
void setImportFlushHookForTests(ImportFlushHook hook);
// Makes the imports started from now on flush with one flush of the whole file system (true) or
// file by file (false) whatever the file system; nothing goes back to the file system's kind.
void setWholeFileSystemFlushForTests(std::optional<bool> whole);

// Trimmed, every character other than ASCII letters, digits, ".", "_" and "-"
// replaced by "_"; a result made only of full stops becomes underscores, so a
// value can never name the current or parent folder, and a leading full stop
// becomes "_", so no name is hidden. When that changed the trimmed
// UID, or the result is only full stops and underscores, "~" and 16 hexadecimal
// digits of the UID's SHA-256 follow, so two UIDs never share a name; a conforming
// UID keeps its name as it is. A name longer than kMaxUidFileNameLength (no conforming UID is;
// they have at most 64 characters) is cut so that with "~" and the hash it has that length: its
// copy's name, with ".dcm" and the temporary suffix, stays well within the 255 bytes a file
// system allows.
inline constexpr qsizetype kMaxUidFileNameLength = 200;
QString sanitizeUidForFileName(const QString& uid);

// Series UID -> image ids, the later display set winning for a repeated UID.
QHash<QString, QList<QString>> buildSeriesFrameIndex(const QList<services::models::StudyDisplaySetGroup>& groups);

// Series of `after` that `before` lacks or holds with other image ids.
QSet<QString> diffChangedSeriesInstanceUids(const QList<services::models::StudyDisplaySetGroup>& before,
                                            const QList<services::models::StudyDisplaySetGroup>& after);

} // namespace importing

} // namespace services::standalone
