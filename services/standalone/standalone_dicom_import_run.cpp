#include "services/standalone/standalone_dicom_import_run.h"

#include "common/utils/work_pool.h"
#include "data/dicom/image_id.h"
#include "services/standalone/standalone_dicom_database.h"
#include "services/standalone/standalone_dicom_import_candidates.h"
#include "services/standalone/standalone_dicom_import_flush_queue.h"
#include "services/standalone/standalone_dicom_import_identity.h"
#include "services/standalone/standalone_dicom_import_quit_watch.h"
#include "services/standalone/standalone_dicom_import_read_ahead.h"
#include "services/standalone/standalone_dicom_import_source.h"
#include "services/standalone/standalone_dicom_instance_read.h"
#include "services/standalone/standalone_dicom_removal.h"
#include "services/standalone/standalone_library_files.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QSet>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentMap>

#include <algorithm>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace services::standalone::detail {

using services::models::StudyDisplaySetGroup;

namespace {

// Writes the bytes into a new file (never through an existing one); 0 or the errno. No sync:
// the batch syncs once. A failed write leaves no file behind.
int writeNewFile(const QString& path, const QByteArray& bytes)
{
    const QByteArray native = QFile::encodeName(path);
    const int fd = createLibraryFile(native, O_WRONLY);
    if (fd < 0)
        return errno;
    const char* data = bytes.constData();
    qsizetype left = bytes.size();
    int error = 0;
    while (left > 0) {
        const ssize_t written = ::write(fd, data, size_t(left));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            error = errno;
            break;
        }
        if (written == 0) {
            error = EIO;
            break;
        }
        data += written;
        left -= written;
    }
    if (error == 0)
        startWriteback(fd);
    if (::close(fd) != 0 && error == 0)
        error = errno;
    if (error != 0)
        ::unlink(native.constData());
    return error;
}

QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Flushes a file or a folder's own entries (fsync); 0 or the errno of the failure, which is logged.
// A file that is not there is no failure with missingIsFine.
int syncPath(const QString& path, bool folder, bool missingIsFine = false)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | (folder ? O_DIRECTORY : 0));
    int error = fd < 0 ? errno : 0;
    if (fd >= 0) {
        if (::fsync(fd) != 0)
            error = errno;
        ::close(fd);
    }
    if (error == ENOENT && missingIsFine)
        return 0;
    if (error != 0)
        qWarning().noquote() << "单机 DICOM 导入同步失败" << ("path=" + path) << ("reason=" + errnoText(error));
    return error;
}

// The disk or the user's quota has no room left.
bool isSpaceError(int error)
{
    return error == ENOSPC || error == EDQUOT;
}

// Bytes the user may still write on the file system holding the path; nothing when unknown.
std::optional<qint64> freeBytesAt(const QString& path)
{
    struct statvfs info {};
    if (::statvfs(QFile::encodeName(path).constData(), &info) != 0)
        return std::nullopt;
    return qint64(info.f_bavail) * qint64(info.f_frsize);
}

// The path with every link resolved, by its bytes; empty when it cannot be resolved.
QByteArray canonicalNative(const QByteArray& native)
{
    char* resolved = ::realpath(native.constData(), nullptr);
    if (resolved == nullptr)
        return QByteArray();
    QByteArray canonical(resolved);
    std::free(resolved);
    return canonical;
}

// Why a source file could not be read or copied.
QString sourceErrorText(int error)
{
    return error == kSourceChanged ? QStringLiteral("the file changed while it was imported") : errnoText(error);
}

// Copies the source file into a new file (never through an existing one), in the kernel where the
// file systems allow it, else through a buffer. Returns 0 or the errno of writing the copy; a
// source that cannot be read, or is no longer the file that was read, is reported in sourceError
// (errno or kSourceChanged). A failed copy leaves no file behind.
int copyNewFile(const QString& path, const QByteArray& source, const SourceStamp& stamp, int& sourceError)
{
    sourceError = 0;
    SourceStamp now;
    const int from = openStamped(source, now);
    if (from < 0) {
        sourceError = errno;
        return 0;
    }
    const auto closeSource = qScopeGuard([from] { ::close(from); });
    if (!sameStamp(now, stamp)) {
        sourceError = kSourceChanged;
        return 0;
    }
    const QByteArray native = QFile::encodeName(path);
    const int to = createLibraryFile(native, O_WRONLY);
    if (to < 0)
        return errno;
    int error = 0;
    qint64 done = 0;
    bool inKernel = true;
    std::vector<char> buffer;
    while (done < stamp.size && error == 0 && sourceError == 0) {
        const size_t left = size_t(stamp.size - done);
        if (inKernel) {
            loff_t in = done;
            loff_t out = done;
            const ssize_t copied = ::copy_file_range(from, &in, to, &out, left, 0);
            if (copied > 0)
                done += copied;
            else if (copied == 0)
                sourceError = kSourceChanged; // ended before its size
            else if (errno != EINTR)
                inKernel = false; // not offered here, or a failure: the plain copy tells which side failed
            continue;
        }
        buffer.resize(1024 * 1024);
        const size_t chunk = std::min(left, buffer.size());
        if (const int readError = readAt(from, buffer.data(), done, qint64(chunk)); readError != 0) {
            sourceError = readError;
            break;
        }
        for (size_t written = 0; written < chunk;) {
            const ssize_t count = ::pwrite(to, buffer.data() + written, chunk - written, off_t(done + qint64(written)));
            if (count < 0 && errno == EINTR)
                continue;
            if (count <= 0) {
                error = count < 0 ? errno : EIO;
                break;
            }
            written += size_t(count);
        }
        done += qint64(chunk);
    }
    // Written to while it was copied.
    struct stat info {};
    if (error == 0 && sourceError == 0 && (::fstat(from, &info) != 0 || !sameStamp(stampOf(info), stamp)))
        sourceError = kSourceChanged;
    if (error == 0 && sourceError == 0)
        startWriteback(to);
    if (::close(to) != 0 && error == 0)
        error = errno;
    if (error != 0 || sourceError != 0)
        ::unlink(native.constData());
    return error;
}

// One file of the import on its way into the library.
struct PendingInstance {
    qsizetype index = 0; // walk position, for the order of the failures
    QString source;       // as the user is told it
    QByteArray sourceNative; // as it is opened
    StandaloneDicomInstanceRecord record;
    QByteArray bytes;
    SourceStamp stamp;
    qint64 unreadFrom = 0; // [unreadFrom, unreadTo) of the bytes were not read: the copy comes from the source
    qint64 unreadTo = 0;
    QString target;
    QString temporary;     // where the bytes are written before the rename; empty when not written
    QString movedFrom;     // the stored copy of the same SOP Instance UID in another folder
    bool replaced = false; // a stored copy with other bytes is replaced
    // Something lies under the final name: the copy takes its place only just before the rows
    // follow, on the task's thread, instead of as soon as its sync ends.
    bool overwrites = false;
    int placeError = 0; // errno of a failed move into place by the sync
};

// What the import counted; failures keep their walk position, so they are reported in walk order.
struct ImportTally {
    int imported = 0;
    int unchanged = 0;
    int replaced = 0;
    QList<QString> replacedImageIds;
    QList<std::pair<qsizetype, StandaloneDicomImportFailure>> failures; // walk position, failure

    static StandaloneDicomImportFailure failure(const QString& file, const QString& reason,
                                                StandaloneDicomImportFailureKind kind)
    {
        StandaloneDicomImportFailure made;
        made.path = file;
        made.reason = reason;
        made.kind = kind;
        return made;
    }
    void fail(qsizetype index, const QString& file, const QString& reason, StandaloneDicomImportFailureKind kind)
    {
        failures.append({index, failure(file, reason, kind)});
    }
    void failNotCopied(qsizetype index, const QString& file, int error)
    {
        StandaloneDicomImportFailure made =
            failure(file, QStringLiteral("cannot write the managed copy: %1").arg(errnoText(error)),
                    StandaloneDicomImportFailureKind::NotCopied);
        made.systemReason = errnoText(error);
        failures.append({index, made});
    }
    // Refused as no readable image, with what is known of why.
    void failRefused(qsizetype index, const QString& file, const QString& reason, StandaloneDicomRefusal refusal)
    {
        StandaloneDicomImportFailure made = failure(file, reason, StandaloneDicomImportFailureKind::NotDicom);
        made.refusal = refusal;
        failures.append({index, made});
    }
    // Not stored: the kept file of the import has the same SOP Instance UID and other content.
    void failDuplicate(qsizetype index, const QString& file, const QString& sopInstanceUid, const QString& kept)
    {
        StandaloneDicomImportFailure made =
            failure(file,
                    QStringLiteral("SOP Instance UID %1 also names %2, an earlier file of this import with other "
                                   "content, which is kept")
                        .arg(sopInstanceUid, kept),
                    StandaloneDicomImportFailureKind::DuplicateSop);
        made.keptPath = kept;
        failures.append({index, made});
    }
    void failNoImage(qsizetype index, const QString& file, const DicomInstanceReadFailure& read)
    {
        StandaloneDicomImportFailure made = failure(file, read.reason, StandaloneDicomImportFailureKind::NoImage);
        made.objectKind = read.objectKind;
        made.sopClassUid = read.sopClassUid;
        failures.append({index, made});
    }
};

// A batch whose copies are written, on its way to the disk and into the rows.
struct WrittenBatch {
    QList<PendingInstance> entries;
    QList<QString> unjournal; // journal entries of copies that were never made
    bool written = false;     // holds copies the sync must flush
    int syncError = 0;        // errno of a failed sync of the bytes: the batch fails, nothing placed
    int folderError = 0;      // errno of a failed sync after the copies were placed: the batch fails
};

importing::ImportFileHook& importFileHook()
{
    static importing::ImportFileHook hook;
    return hook;
}

// An import: readers parse the files ahead (threads of its own, fewer than half of the global
// pool), the task's thread looks each batch's instances up and writes their copies under
// temporary names, and a syncing thread flushes the batches to the disk one after another and
// moves their new copies into place while the next ones are read and written. Once a batch is on
// the disk, the task's thread moves the copies that replace stored files into place and stores the
// batch's rows (while the next batch's copies are written), so a batch's rows commit only after its
// sync.
class ImportRun {
public:
    ImportRun(QPromise<StandaloneDicomImportResult>* promise, StandaloneDicomImportCancelFlag cancel)
        : promise(promise)
        , cancel(std::move(cancel))
        , database(StandaloneDicomDatabase::instance())
        , pid(QCoreApplication::applicationPid())
        , quitsAtStart(StandaloneDicomImportService::instance().quitCount())
    {
    }

    StandaloneDicomImportResult run(const QList<QString>& paths)
    {
        openLibraryForTask(database);
        const QList<StudyDisplaySetGroup> before = database.loadStudyDisplaySetGroups();

        if (promise != nullptr)
            promise->setProgressValueAndText(0, QString::fromLatin1(kImportProgressScanning));
        const CandidateFiles candidates = collectCandidateFiles(
            paths,
            [this](int found) {
                if (promise != nullptr)
                    promise->setProgressValueAndText(found, QString::fromLatin1(kImportProgressScanning));
            },
            [this] { return cancelledNow(); });
        const QList<SourceFile>& files = candidates.files;
        const int scanned = int(files.size() + candidates.unreadableFolders.size());
        result.scannedFileCount = scanned;
        result.passedOverEntryCount = candidates.passedOver;
        if (promise != nullptr) {
            promise->setProgressRange(scanned, 2 * scanned);
            promise->setProgressValueAndText(scanned, QString::fromLatin1(kImportProgressImporting));
        }
        for (const QString& folder : candidates.unreadableFolders) {
            qWarning().noquote() << "单机 DICOM 目录无法读取" << ("folderPath=" + folder);
            tally.fail(done, folder, QStringLiteral("the folder cannot be read, so its files are unknown"),
                       StandaloneDicomImportFailureKind::Unreadable);
            ++done;
        }
        firstFileIndex = done;
        managed = resolveManagedDicomDir();
        managedRoot = QFileInfo(managed).canonicalFilePath();

        if (!files.isEmpty()) {
            // The flushes run one after another, in the batches' order, on a thread that only waits
            // for the disk. The quit abandons them (once registered, or here when it came first).
            flushes = FlushQueue::start(managed);
            const quint64 quitWatchId =
                QuitWatch::instance().add([queue = std::weak_ptr<FlushQueue>(flushes)] {
                    if (const std::shared_ptr<FlushQueue> held = queue.lock())
                        held->abandon();
                });
            if (quittingNow())
                flushes->abandon();
            const auto endFlushes = qScopeGuard([this, quitWatchId] {
                QuitWatch::instance().remove(quitWatchId);
                flushes->close();
                flushes.reset();
            });
            QThreadPool writers;
            writers.setMaxThreadCount(kCopyWriters);
            copyWriters = &writers;
            // Few of the rows' commits wait for the log's copy into the database file and its syncs.
            database.setLogCheckpointPages(kLogPagesBeforeCheckpoint);
            const auto defaultCheckpoints = qScopeGuard([this] { database.setLogCheckpointPages(); });
            {
                ReadAhead ahead(files, managed, bufferPool, readerThreadCount());
                if (quittingNow())
                    ahead.abandon(); // the quit came before the read-ahead could hear it
                for (qsizetype i = 0; i < files.size(); ++i) {
                    if (stopped || cancelledNow())
                        break;
                    std::optional<ReadFile> file = ahead.take(i);
                    if (!file) {
                        cancelledNow(); // the quit
                        break;
                    }
                    filesToCome = files.size() - i - 1;
                    ++handledCount;
                    accept(firstFileIndex + i, files.at(i), std::move(*file));
                    ++done;
                    reportProgress();
                    if (const importing::ImportFileHook& hook = importFileHook())
                        hook(handledCount);
                }
            }
            // Stopped by the quit, nothing more is stored: the files read but not yet handed on are
            // let go, and the batches under way are left to the next start (commitBatch). Stopped by the user,
            // the files already handled (shown done) are still stored.
            if (quittingNow()) {
                for (PendingInstance& entry : batch)
                    buffers.give(entry.bytes);
                batch.clear();
                batchSops.clear();
            } else {
                closeBatch();
            }
            commitSyncedBatch();
            copyWriters = nullptr;
            // The last rows reach the disk before the import reports them (the log is not synced at
            // each commit).
            if (committedRows)
                syncDatabaseFiles();
        }
        if (stopped) {
            // Files not reached once the disk or the database refused a write.
            for (qsizetype i = handledCount; i < files.size(); ++i)
                failAfterStop(firstFileIndex + i, files.at(i).path);
        }
        reportProgress();

        std::stable_sort(tally.failures.begin(), tally.failures.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (auto& [index, failure] : tally.failures)
            result.failures.append(std::move(failure));
        result.failedFileCount = int(result.failures.size());
        result.importedFileCount = tally.imported;
        result.unchangedFileCount = tally.unchanged;
        result.replacedFileCount = tally.replaced;
        result.replacedImageIds = std::move(tally.replacedImageIds);
        // At the quit nobody shows the library again: it is not read.
        if (!quittingNow()) {
            result.studyDisplaySetGroups = database.loadStudyDisplaySetGroups();
            result.changedSeriesInstanceUids =
                importing::diffChangedSeriesInstanceUids(before, result.studyDisplaySetGroups);
        }
        return result;
    }

private:
    static constexpr int kBatchFiles = 256;
    // Batches whose flushes may be under way while the next one is written.
    static constexpr std::size_t kBatchesSyncing = 2;
    static constexpr int kFirstBatchFiles = 32;
    static constexpr qint64 kBatchBytes = qint64(64) * 1024 * 1024;
    static constexpr qint64 kCommitReserveBaseBytes = qint64(1) * 1024 * 1024;
    // Copies written at once: mostly a wait for the file system too.
    static constexpr int kCopyWriters = 4;
    // Pages of the write-ahead log after which a commit copies it into the database file: about
    // 32 MB, the rows of several thousand files, instead of SQLite's 1,000.
    static constexpr int kLogPagesBeforeCheckpoint = 8000;

    // Readers such that they and the task's thread stay below half of the work pool, which
    // also decodes; the syncing thread waits for the disk.
    static int readerThreadCount()
    {
        const int pool = common::utils::workPool()->maxThreadCount();
        return std::max(1, (pool - 1) / 2 - 1);
    }

    // The database's write-ahead log, where the commits went, and its folder: only these, not the
    // whole file system. The database file itself is never opened here: closing any descriptor of
    // it would drop the locks SQLite's connections of this process hold on it. A copy of the log
    // into it syncs it already.
    void syncDatabaseFiles() const
    {
        const QString path = database.databasePath();
        syncPath(path + QStringLiteral("-wal"), false, true);
        syncPath(QFileInfo(path).absolutePath(), true);
    }

    void reportProgress()
    {
        if (promise != nullptr)
            promise->setProgressValueAndText(result.scannedFileCount + std::min(done, result.scannedFileCount),
                                             QString::fromLatin1(kImportProgressImporting));
    }

    // A file not copied because an earlier write was refused: by the disk, or by the database
    // (a full database refuses the journal of every later batch too).
    void failAfterStop(qsizetype index, const QString& file)
    {
        if (stoppedByDiskFull)
            tally.fail(index, file, QStringLiteral("not copied: the disk is full"),
                       StandaloneDicomImportFailureKind::DiskFull);
        else if (!unwritableReason.isEmpty())
            tally.fail(index, file, unwritableReason, StandaloneDicomImportFailureKind::Storage);
        else if (stoppedByDatabase)
            tally.fail(index, file, QStringLiteral("not stored: the database refused an earlier write"),
                       StandaloneDicomImportFailureKind::Database);
        else
            tally.fail(index, file, QStringLiteral("not copied: the managed folder refused an earlier copy"),
                       StandaloneDicomImportFailureKind::Storage);
    }

    // A read file joins the batch, or fails.
    void accept(qsizetype index, const SourceFile& source, ReadFile read)
    {
        const QString& file = source.path;
        if (read.error != 0) {
            tally.fail(index, file, sourceErrorText(read.error), StandaloneDicomImportFailureKind::Unreadable);
            return;
        }
        if (!read.record) {
            if (read.failure.noImage)
                tally.failNoImage(index, file, read.failure);
            else
                tally.failRefused(index, file, read.failure.reason, refusalOfReason(read.failure.reason));
            return;
        }
        StandaloneDicomInstanceRecord& record = *read.record;
        if (record.studyInstanceUid.isEmpty() || record.seriesInstanceUid.isEmpty()
            || record.sopInstanceUid.isEmpty()) {
            tally.fail(index, file, QStringLiteral("Study, Series or SOP Instance UID missing"),
                       StandaloneDicomImportFailureKind::MissingUid);
            return;
        }
        // The library's study, series and instance of the file's patient and study.
        const StandaloneDicomInstanceRecord fileUids = record;
        if (!identity.assign(record)) {
            tally.failRefused(index, file,
                              QStringLiteral("every library key of its Study, Series and SOP Instance UIDs is held "
                                             "by another patient's or study's images"),
                              StandaloneDicomRefusal::Identity);
            return;
        }
        // Two files of this import that are one instance of the library: the first stays; a later
        // one with other bytes would take its place unseen, so it is not stored and the report
        // names both.
        const auto earlier = importSops.constFind(record.sopInstanceUid);
        if (earlier != importSops.cend() && !sameFileBytes(earlier->native, source.native)) {
            tally.failDuplicate(index, file, fileUids.sopInstanceUid, earlier->path);
            return;
        }
        // Another patient's image holds the SOP Instance UID: the copy is named by the key, as the
        // file's own name is that image's.
        if (record.sopInstanceUid != fileUids.sopInstanceUid)
            read.nameCopy(managed, fileUids.studyInstanceUid, fileUids.seriesInstanceUid, record.sopInstanceUid);
        if (earlier == importSops.cend())
            importSops.insert(record.sopInstanceUid, source);
        // The same instance twice in one batch: the first lands before the second is compared.
        if (batchSops.contains(record.sopInstanceUid))
            closeBatch();
        if (stopped) {
            failAfterStop(index, file);
            return;
        }
        PendingInstance pending;
        pending.index = index;
        pending.source = file;
        pending.sourceNative = source.native;
        pending.record = std::move(record);
        pending.bytes = std::move(read.bytes);
        pending.stamp = read.stamp;
        pending.unreadFrom = read.unreadFrom;
        pending.unreadTo = read.unreadTo;
        pending.target = std::move(read.target);
        pending.record.fileUri = std::move(read.targetUri);
        batchBytes += pending.bytes.size();
        batchSops.insert(pending.record.sopInstanceUid);
        batch.append(std::move(pending));
        if (batch.size() >= batchFileLimit() || batchBytes >= kBatchBytes)
            closeBatch();
    }

    // The first batches are small, so the disk starts on the copies (and the first rows commit)
    // while the readers are still filling the pipeline; then they double up to the full size. The
    // last ones shrink again (each at most half of the files left), so the flush and the rows of
    // the last batch, which no other work overlaps, are short.
    qsizetype batchFileLimit() const
    {
        const qsizetype rising = std::min<qsizetype>(kBatchFiles, qsizetype(kFirstBatchFiles) << std::min(batchesClosed, 16));
        const qsizetype halfLeft = (batch.size() + filesToCome + 1) / 2;
        return std::min(rising, std::max<qsizetype>(kFirstBatchFiles, halfLeft));
    }

    // The patient the stored copy of an instance key names, as the import reads files.
    std::optional<PatientIdentity> storedPatient(const QString& instanceKey) const
    {
        const QString path = database.loadInstanceFilePaths({instanceKey}).value(instanceKey);
        QByteArray bytes;
        if (path.isEmpty() || readWholeFile(QFile::encodeName(path), bytes) != 0)
            return std::nullopt;
        DicomInstanceReadFailure failure;
        const std::optional<StandaloneDicomInstanceRecord> stored = readDicomInstanceRecord(bytes, path, failure);
        if (!stored)
            return std::nullopt;
        return PatientIdentity{stored->patientId, stored->patientName};
    }

    // Whether two files hold the same bytes, read whole (false when either cannot be read).
    static bool sameFileBytes(const QByteArray& first, const QByteArray& second)
    {
        if (first == second)
            return true;
        QByteArray one;
        QByteArray other;
        return readWholeFile(first, one) == 0 && readWholeFile(second, other) == 0 && one == other;
    }

    static bool sameBytes(const QString& path, const QByteArray& bytes)
    {
        QByteArray stored;
        return readWholeFile(QFile::encodeName(path), stored) == 0 && stored == bytes;
    }

    // Where the batch's instances go, and which of them need a new copy. False when the file
    // gets no managed path, or (with readError) when the rest of the file, needed to compare it with
    // its stored copy, cannot be read.
    bool placeEntry(PendingInstance& pending, const QHash<QString, QString>& storedPaths, int& unchanged,
                    int& readError)
    {
        readError = 0;
        // The target and its URL came with the read.
        if (pending.target.isEmpty())
            return false;
        pending.record.filePath = pending.target;

        const QString stored = storedPaths.value(pending.record.sopInstanceUid);
        if (!stored.isEmpty() && cleanAbsolutePath(stored) != pending.target) {
            pending.movedFrom = cleanAbsolutePath(stored);
            pending.replaced = true;
        }
        // Only a target that exists can be the source itself or hold the same bytes.
        const QByteArray nativeTarget = QFile::encodeName(pending.target);
        bool isTarget = pending.sourceNative == nativeTarget;
        bool present = false;
        bool link = false;
        struct stat info {};
        if (!isTarget && ::lstat(nativeTarget.constData(), &info) == 0) {
            link = S_ISLNK(info.st_mode);
            present = !link || QFileInfo::exists(pending.target);
            const QByteArray canonicalSource = canonicalNative(pending.sourceNative);
            isTarget = !canonicalSource.isEmpty() && canonicalSource == canonicalNative(nativeTarget);
        }
        if (present && !link && !isTarget) {
            readError = readUnreadPart(pending.sourceNative, pending.bytes, pending.stamp, pending.unreadFrom,
                                       pending.unreadTo);
            if (readError != 0)
                return false;
        }
        if (isTarget) {
            // The file already is the managed copy: only its rows are stored.
            buffers.give(pending.bytes);
        } else if (present && !link && sameBytes(pending.target, pending.bytes)) {
            // Already stored with these bytes: not rewritten.
            if (pending.movedFrom.isEmpty())
                ++unchanged;
            buffers.give(pending.bytes);
        } else {
            if (present || link) {
                pending.replaced = true;
                pending.overwrites = true;
            }
            pending.temporary = managedCopyTemporaryPath(pending.target, pid, ++temporaryCounter);
        }
        return true;
    }

    // Makes the folder of a managed copy, which must lie inside the managed folder; 0 or the errno.
    static int makeCopyFolder(const QString& target, const QString& managedRoot)
    {
        int error = makeLibraryFolders(QFileInfo(target).absolutePath());
        if (error == 0 && !strictlyInside(resolvedLocation(target), managedRoot))
            error = EXDEV;
        return error;
    }

    // Writes a managed copy under its temporary name, in a folder made already: from the bytes
    // read, or from the source file where the bytes left its pixel data out. 0 or the errno of the
    // write; a source that fails is reported in sourceError.
    static int writeCopy(const PendingInstance& entry, const QString& managedRoot, int& sourceError)
    {
        const auto write = [&entry, &sourceError] {
            return entry.unreadTo <= entry.unreadFrom ? writeNewFile(entry.temporary, entry.bytes)
                                                      : copyNewFile(entry.temporary, entry.sourceNative, entry.stamp,
                                                                    sourceError);
        };
        int error = write();
        if (error == ENOENT) {
            // The folder went with the last instance that moved out of it.
            error = makeCopyFolder(entry.target, managedRoot);
            if (error == 0)
                error = write();
        }
        return error;
    }

    // Copies being written on the writers' threads. Per entry 0 or the errno of the write, and in
    // sourceErrors what failed on the source's side; valid once the future has finished.
    struct CopiesInFlight {
        struct Job {
            const PendingInstance* entry;
            int* error;
            int* sourceError;
        };
        std::vector<int> errors;
        std::vector<int> sourceErrors;
        std::vector<Job> jobs;
        QString root;
        QFuture<void> future;

        CopiesInFlight() = default;
        CopiesInFlight(const CopiesInFlight&) = delete;
        CopiesInFlight& operator=(const CopiesInFlight&) = delete;
        // The writers use the jobs until they are done, also when the batch is left by an exception.
        ~CopiesInFlight() { future.waitForFinished(); }
    };

    // Starts writing the copies the entries need under their temporary names, several at a time;
    // the entries stay untouched until the copies have finished. What is written is decided in the
    // entries' order, as writing one by one would: the first refusal (a folder that cannot be made,
    // too little room) leaves the entries after it unwritten, and the room a copy needs counts the
    // copies before it as written.
    std::unique_ptr<CopiesInFlight> startCopies(const QList<PendingInstance>& entries)
    {
        auto copies = std::make_unique<CopiesInFlight>();
        std::vector<int>& errors = copies->errors;
        errors.assign(size_t(entries.size()), 0);
        copies->sourceErrors.assign(size_t(entries.size()), 0);
        if (stopped)
            return copies;
        std::vector<CopiesInFlight::Job>& jobs = copies->jobs;
        QHash<QString, std::optional<qint64>> freeAtStart;
        qint64 aheadBytes = 0;
        qint64 aheadEntries = 0;
        qint64 aheadFrames = 0;
        for (qsizetype i = 0; i < entries.size(); ++i) {
            const PendingInstance& entry = entries.at(i);
            if (entry.temporary.isEmpty())
                continue;
            const QString folder = QFileInfo(entry.target).absolutePath();
            int error = 0;
            if (!knownFolders.contains(folder)) {
                error = makeCopyFolder(entry.target, managedRoot);
                if (error == 0)
                    knownFolders.insert(folder);
            }
            // The copies written so far must still get their rows: a copy that would leave the disk
            // without room for those commits is not written.
            if (error == 0) {
                auto free = freeAtStart.find(folder);
                if (free == freeAtStart.end())
                    free = freeAtStart.insert(folder, freeBytesAt(folder));
                if (*free && **free - aheadBytes < entry.bytes.size() + commitReserveBytes(aheadEntries, aheadFrames))
                    error = ENOSPC;
            }
            if (error != 0) {
                errors[size_t(i)] = error;
                // Only this copy's folder refused: the copies after it are written.
                if (!refusesEveryCopy(error))
                    continue;
                break;
            }
            jobs.push_back(CopiesInFlight::Job{&entry, &errors[size_t(i)], &copies->sourceErrors[size_t(i)]});
            constexpr qint64 block = 4096;
            aheadBytes += (entry.bytes.size() + block - 1) / block * block;
            ++aheadEntries;
            aheadFrames += std::max(entry.record.numberOfFrames, 1);
        }
        copies->root = managedRoot;
        const QString* root = &copies->root;
        copies->future = QtConcurrent::map(copyWriters, jobs, [root](CopiesInFlight::Job& job) {
            try {
                *job.error = writeCopy(*job.entry, *root, *job.sourceError);
            } catch (const std::exception&) {
                *job.error = ENOMEM; // nothing may escape a pool thread
            }
        });
        copiesInFlight = copies->future;
        return copies;
    }

    // A folder emptied by a removal may be the one a copy in flight is about to be written into.
    void waitForCopiesInFlight()
    {
        copiesInFlight.waitForFinished();
        copiesInFlight = QFuture<void>();
    }

    // Looks the batch's instances up, journals its paths and writes its copies under temporary
    // names; then starts its sync and commits the batch before it, whose sync has ended. The
    // journal lists every path first, so a kill at any point leaves nothing the next library open
    // cannot put right.
    void closeBatch()
    {
        QList<PendingInstance> entries = std::move(batch);
        batch.clear();
        batchSops.clear();
        batchBytes = 0;
        if (quittingNow()) {
            // Nothing more is stored: the batch is let go before anything of it is written.
            for (PendingInstance& entry : entries)
                buffers.give(entry.bytes);
            return;
        }
        if (entries.isEmpty())
            return;
        ++batchesClosed;

        // An instance of the batch being synced must be in the rows before it is compared.
        QList<QString> sops;
        sops.reserve(entries.size());
        bool overlaps = false;
        for (const PendingInstance& entry : entries) {
            sops.append(entry.record.sopInstanceUid);
            overlaps = overlaps || syncingSops.contains(entry.record.sopInstanceUid);
        }
        if (overlaps)
            commitSyncedBatch();
        const QHash<QString, QString> storedPaths = database.loadInstanceFilePaths(sops);
        WrittenBatch written;
        QList<PendingInstance> placed;
        for (PendingInstance& entry : entries) {
            int readError = 0;
            if (!placeEntry(entry, storedPaths, tally.unchanged, readError)) {
                if (readError != 0)
                    tally.fail(entry.index, entry.source, sourceErrorText(readError),
                               StandaloneDicomImportFailureKind::Unreadable);
                else
                    tally.fail(entry.index, entry.source, QStringLiteral("no file name for its UIDs"),
                               StandaloneDicomImportFailureKind::Storage);
                buffers.give(entry.bytes);
                continue;
            }
            placed.append(std::move(entry));
        }

        QList<QString> journal;
        for (const PendingInstance& entry : std::as_const(placed)) {
            if (!entry.temporary.isEmpty())
                journal << entry.temporary << entry.target;
            if (!entry.movedFrom.isEmpty())
                journal << entry.movedFrom;
        }
        if (!database.addPendingFiles(journal)) {
            const bool full = diskFullNow();
            // A library that cannot be written (a read-only home or mount) refuses the journal
            // first: the cause is the place, not the database.
            if (!full) {
                if (const auto place = database.unwritablePlace())
                    unwritableReason =
                        QStringLiteral("not stored: the library cannot be written: %1 (%2)").arg(place->path, place->reason);
            }
            for (const PendingInstance& entry : std::as_const(placed)) {
                if (!unwritableReason.isEmpty())
                    tally.fail(entry.index, entry.source, unwritableReason, StandaloneDicomImportFailureKind::Storage);
                else
                    tally.fail(entry.index, entry.source,
                               full ? QStringLiteral("not stored: the disk is full")
                                    : QStringLiteral("the database refused the pending-files journal"),
                               full ? StandaloneDicomImportFailureKind::DiskFull : StandaloneDicomImportFailureKind::Database);
            }
            stopped = true;
            if (full)
                stopOnSpaceError(ENOSPC);
            else if (!unwritableReason.isEmpty())
                result.stoppedByStorage = true;
            else
                stoppedByDatabase = true;
            return;
        }

        // Copies under temporary names. While they are written, the oldest batch still syncing
        // commits once its flush has ended; the flush of the one after it keeps the disk busy.
        const std::unique_ptr<CopiesInFlight> copies = startCopies(placed);
        while (syncing.size() >= kBatchesSyncing) {
            WrittenBatch synced = waitForSync();
            commitBatch(std::move(synced));
        }
        waitForCopiesInFlight();
        const std::vector<int>& writeErrors = copies->errors;
        const std::vector<int>& sourceErrors = copies->sourceErrors;
        for (qsizetype i = 0; i < placed.size(); ++i) {
            PendingInstance& entry = placed[i];
            if (stopped) {
                // Written beside the copy that stopped the import: it goes again.
                if (!entry.temporary.isEmpty())
                    ::unlink(QFile::encodeName(entry.temporary).constData());
                failAfterStop(entry.index, entry.source);
                written.unjournal << entry.temporary << entry.target;
                continue;
            }
            if (!entry.temporary.isEmpty()) {
                const int error = writeErrors.at(size_t(i));
                if (const int sourceError = sourceErrors.at(size_t(i)); error == 0 && sourceError != 0) {
                    // Only this file failed: no copy was made.
                    tally.fail(entry.index, entry.source, sourceErrorText(sourceError),
                               StandaloneDicomImportFailureKind::Unreadable);
                    written.unjournal << entry.temporary;
                    if (!QFileInfo(entry.target).exists())
                        written.unjournal << entry.target;
                    buffers.give(entry.bytes);
                    continue;
                }
                if (error != 0 && !refusesEveryCopy(error)) {
                    // This file alone: it fails with its reason and the import goes on.
                    qWarning().noquote() << "单机 DICOM 文件复制失败" << ("filePath=" + entry.source)
                                         << ("reason=" + errnoText(error));
                    tally.failNotCopied(entry.index, entry.source, error);
                    written.unjournal << entry.temporary;
                    if (!QFileInfo(entry.target).exists())
                        written.unjournal << entry.target;
                    buffers.give(entry.bytes);
                    continue;
                }
                if (error != 0) {
                    qWarning().noquote() << "单机 DICOM 文件复制失败" << ("filePath=" + entry.source)
                                         << ("reason=" + errnoText(error));
                    tally.fail(entry.index, entry.source,
                               QStringLiteral("cannot write the managed copy: %1").arg(errnoText(error)),
                               isSpaceError(error) ? StandaloneDicomImportFailureKind::DiskFull
                                                   : StandaloneDicomImportFailureKind::Storage);
                    written.unjournal << entry.temporary;
                    if (!QFileInfo(entry.target).exists())
                        written.unjournal << entry.target;
                    // Full, over quota, read-only, a failing disk, a managed folder that cannot be
                    // written: every later copy would fail the same way.
                    stopped = true;
                    result.stoppedByStorage = true;
                    stoppedByDiskFull = stoppedByDiskFull || isSpaceError(error);
                    continue;
                }
                buffers.give(entry.bytes);
                written.written = true;
                ++outstandingEntries;
                outstandingFrames += std::max(entry.record.numberOfFrames, 1);
            }
            written.entries.append(std::move(entry));
        }

        startSync(std::move(written));
    }

    void startSync(WrittenBatch written)
    {
        SyncingBatch next;
        for (const PendingInstance& entry : std::as_const(written.entries))
            syncingSops.insert(entry.record.sopInstanceUid);
        if (written.written) {
            std::vector<CopyToFlush> copies;
            QSet<QString> folders;
            for (const PendingInstance& entry : std::as_const(written.entries)) {
                if (entry.temporary.isEmpty())
                    continue;
                copies.push_back(CopyToFlush{QFile::encodeName(entry.temporary), QFile::encodeName(entry.target),
                                             !entry.overwrites});
                // The new names' folders, up to the managed folder, as the copies may have made them.
                for (QString folder = QFileInfo(entry.target).absolutePath(); !folders.contains(folder);) {
                    folders.insert(folder);
                    const QString parent = QFileInfo(folder).absolutePath();
                    if (folder == managed || parent == folder || !parent.startsWith(managed))
                        break;
                    folder = parent;
                }
            }
            std::vector<QByteArray> nativeFolders;
            for (const QString& folder : std::as_const(folders))
                nativeFolders.push_back(QFile::encodeName(folder));
            next.flushed = flushes->submit(std::move(copies), std::move(nativeFolders));
        }
        next.batch = std::move(written);
        syncing.push_back(std::move(next));
    }

    // The oldest batch still syncing, once its sync has ended; at once when the quit has abandoned
    // the flushes (the batch is then left as it is, see commitBatch).
    WrittenBatch waitForSync()
    {
        SyncingBatch oldest = std::move(syncing.front());
        syncing.pop_front();
        syncingSops.clear();
        for (const SyncingBatch& later : syncing) {
            for (const PendingInstance& entry : later.batch.entries)
                syncingSops.insert(entry.record.sopInstanceUid);
        }
        if (quittingNow())
            flushes->abandon();
        FlushOutcome outcome;
        if (oldest.flushed && !flushes->wait(*oldest.flushed))
            return std::move(oldest.batch);
        if (oldest.flushed)
            outcome = flushes->read(*oldest.flushed, [](const FlushQueue::Job& job) { return job.outcome; });
        if (outcome.dataError != 0 || outcome.folderError != 0)
            qWarning().noquote() << "单机 DICOM 导入同步失败"
                                 << ("reason=" + errnoText(outcome.dataError != 0 ? outcome.dataError : outcome.folderError));
        WrittenBatch synced = std::move(oldest.batch);
        // A file system reports a failed writeback to one flush only, whichever batch the file
        // belongs to: after a failed flush no later one is trusted.
        if (flushError == 0)
            flushError = outcome.dataError != 0 ? outcome.dataError : outcome.folderError;
        else if (synced.written && outcome.dataError == 0 && outcome.folderError == 0)
            outcome.folderError = flushError;
        synced.syncError = outcome.dataError;
        synced.folderError = outcome.folderError;
        // The outcome lists the copies in the batch's order.
        qsizetype copy = 0;
        for (PendingInstance& entry : synced.entries) {
            if (!entry.temporary.isEmpty() && copy < outcome.placeErrors.size())
                entry.placeError = outcome.placeErrors.at(copy++);
        }
        return synced;
    }

    // Commits every batch still syncing, oldest first.
    void commitSyncedBatch()
    {
        while (!syncing.empty())
            commitBatch(waitForSync());
    }

    // A batch on the disk, its new copies in place: renames the copies that replace stored files into
    // place, flushes those renames, and stores the batch's rows
    // in one transaction (one by one when the batch is refused, so only the refused files fail; on
    // a full disk the newest copies give their room back until the rest commits); then removes the
    // old copies of moved instances and clears the journal.
    void commitBatch(WrittenBatch batch)
    {
        QList<QString>& unjournal = batch.unjournal;
        for (const PendingInstance& entry : std::as_const(batch.entries)) {
            if (!entry.temporary.isEmpty()) {
                --outstandingEntries;
                outstandingFrames -= std::max(entry.record.numberOfFrames, 1);
            }
        }
        if (quittingNow()) {
            // The quit: the batch's rows never commit, and its new copies (under their final name
            // where the flush placed them, else under their temporary one) stay on the journal, as a
            // kill would leave them: the next start removes them before the library is read. They
            // are not removed now: removing a file whose bytes are still being written out waits for
            // the disk, seconds for a few hundred copies on a busy one. A stored copy the batch would
            // have replaced stays with its row. Its files are in no count.
            return;
        }

        if (batch.syncError != 0) {
            // The copies may not be on the disk: none of them gets a row.
            failEntries(batch.entries, 0,
                        QStringLiteral("cannot flush the managed copies to the disk: %1").arg(errnoText(batch.syncError)),
                        storageKind(batch.syncError), false, unjournal);
            stopOnSpaceError(batch.syncError);
            database.removePendingFiles(unjournal);
            return;
        }
        if (batch.folderError != 0) {
            // The new copies are in place, but their names may not be on the disk.
            const QString reason =
                QStringLiteral("cannot flush the managed copies to the disk: %1").arg(errnoText(batch.folderError));
            for (qsizetype i = 0; i < batch.entries.size(); ++i) {
                const PendingInstance& entry = batch.entries.at(i);
                failEntries(batch.entries, i, reason, storageKind(batch.folderError),
                            !entry.overwrites && entry.placeError == 0, unjournal, i + 1);
            }
            stopOnSpaceError(batch.folderError);
            database.removePendingFiles(unjournal);
            return;
        }

        QList<PendingInstance> placed;
        for (PendingInstance& entry : batch.entries) {
            if (!entry.temporary.isEmpty() && !entry.overwrites && entry.placeError != 0) {
                // The sync could not move it into place; its temporary file is gone.
                tally.fail(entry.index, entry.source,
                           QStringLiteral("cannot place the managed copy: %1").arg(errnoText(entry.placeError)),
                           storageKind(entry.placeError));
                unjournal << entry.temporary;
                continue;
            }
            if (!entry.temporary.isEmpty() && entry.overwrites) {
                const QByteArray from = QFile::encodeName(entry.temporary);
                const QByteArray to = QFile::encodeName(entry.target);
                if (::rename(from.constData(), to.constData()) != 0) {
                    const int error = errno;
                    ::unlink(from.constData());
                    tally.fail(entry.index, entry.source,
                                 QStringLiteral("cannot place the managed copy: %1").arg(errnoText(error)),
                                 storageKind(error));
                    unjournal << entry.temporary;
                    continue;
                }
            }
            placed.append(std::move(entry));
        }

        // The renames reach the disk before the rows that name them.
        QSet<QString> renamedFolders;
        for (const PendingInstance& entry : std::as_const(placed)) {
            if (!entry.temporary.isEmpty() && entry.overwrites)
                renamedFolders.insert(QFileInfo(entry.target).absolutePath());
        }
        for (const QString& folder : std::as_const(renamedFolders)) {
            if (const int error = syncPath(folder, true); error != 0) {
                failEntries(placed, 0, QStringLiteral("cannot flush the managed copies to the disk: %1").arg(errnoText(error)),
                            storageKind(error), true, unjournal);
                stopOnSpaceError(error);
                database.removePendingFiles(unjournal);
                return;
            }
        }

        QList<bool> stored(placed.size(), false);
        bool shed = false; // the entries without a row have failed already
        if (!placed.isEmpty() && storeEntries(placed, placed.size())) {
            std::fill(stored.begin(), stored.end(), true);
        } else if (!placed.isEmpty() && diskFullNow()) {
            // Only room is missing: the newest copies go (as disk full) until the rest commits.
            qsizetype keep = placed.size();
            while (keep > 0) {
                const qsizetype next = keep - std::max<qsizetype>(1, keep / 4);
                failEntries(placed, next, QStringLiteral("not stored: the disk is full"),
                            StandaloneDicomImportFailureKind::DiskFull, true, unjournal, keep);
                keep = next;
                if (keep > 0 && storeEntries(placed, keep))
                    break;
            }
            std::fill(stored.begin(), stored.begin() + keep, true);
            shed = true;
            stopOnSpaceError(ENOSPC);
        } else {
            for (qsizetype i = 0; i < placed.size(); ++i) {
                const PendingInstance& entry = placed.at(i);
                const QList<QString> own = entry.temporary.isEmpty() ? QList<QString>()
                                                                     : QList<QString>{entry.temporary, entry.target};
                stored[i] = database.storeInstanceBatch({entry.record}, own);
                committedRows = committedRows || stored[i];
            }
        }

        QList<QString> movedAway;
        for (qsizetype i = 0; i < placed.size(); ++i) {
            const PendingInstance& entry = placed.at(i);
            if (!stored.at(i)) {
                if (shed)
                    continue;
                const bool full = diskFullNow();
                failEntries(placed, i,
                            full ? QStringLiteral("not stored: the disk is full")
                                 : QStringLiteral("the database refused the instance"),
                            full ? StandaloneDicomImportFailureKind::DiskFull : StandaloneDicomImportFailureKind::Database,
                            true, unjournal, i + 1);
                continue;
            }
            ++tally.imported;
            const int frames = std::max(entry.record.numberOfFrames, 1);
            if (entry.replaced) {
                ++tally.replaced;
                for (int frame = 1; frame <= frames; ++frame) {
                    tally.replacedImageIds.append(data::dicom::wadouri::buildFileImageId(entry.target, frame));
                    if (!entry.movedFrom.isEmpty())
                        tally.replacedImageIds.append(data::dicom::wadouri::buildFileImageId(entry.movedFrom, frame));
                }
            }
            if (!entry.movedFrom.isEmpty())
                movedAway.append(entry.movedFrom);
        }

        // The old copies of moved instances, unreferenced since the commit.
        for (const QString& old : std::as_const(movedAway)) {
            if (QFileInfo(old).isFile() && isInsideManagedDir(old, managed))
                removeManagedCopy(old);
        }
        unjournal << movedAway;
        unjournal.removeAll(QString());
        database.removePendingFiles(unjournal);
    }

    // The user or the quit asked the import to stop.
    bool cancelledNow()
    {
        if ((cancel && cancel->load()) || quittingNow())
            result.cancelled = true;
        return result.cancelled;
    }

    // The program quits: nothing more may be stored.
    bool quittingNow() const { return StandaloneDicomImportService::instance().quitsSince(quitsAtStart); }

    // Stores the rows of entries[0, count) in one transaction, settling their journal entries.
    bool storeEntries(const QList<PendingInstance>& entries, qsizetype count)
    {
        QList<StandaloneDicomInstanceRecord> records;
        QList<QString> settled;
        for (qsizetype i = 0; i < count; ++i) {
            const PendingInstance& entry = entries.at(i);
            records.append(entry.record);
            if (!entry.temporary.isEmpty())
                settled << entry.temporary << entry.target;
        }
        const bool ok = database.storeInstanceBatch(records, settled);
        if (ok)
            committedRows = true;
        return ok;
    }

    // entries[from, to) fail with the reason and get no row: a new copy nothing points to goes
    // again (placed: under its final name, else under its temporary one); a replaced copy keeps
    // its old row.
    void failEntries(const QList<PendingInstance>& entries, qsizetype from, const QString& reason,
                     StandaloneDicomImportFailureKind kind, bool placed, QList<QString>& unjournal,
                     qsizetype to = -1)
    {
        if (to < 0)
            to = entries.size();
        for (qsizetype i = from; i < to; ++i) {
            const PendingInstance& entry = entries.at(i);
            tally.fail(entry.index, entry.source, reason, kind);
            if (!entry.temporary.isEmpty()) {
                if (!placed)
                    ::unlink(QFile::encodeName(entry.temporary).constData());
                else if (!entry.replaced)
                    removeManagedCopy(entry.target);
                unjournal << entry.temporary << entry.target;
            }
            if (!entry.movedFrom.isEmpty())
                unjournal << entry.movedFrom;
        }
    }

    static StandaloneDicomImportFailureKind storageKind(int error)
    {
        return isSpaceError(error) ? StandaloneDicomImportFailureKind::DiskFull : StandaloneDicomImportFailureKind::Storage;
    }

    // A copy refused for the whole library: no room, a read-only or failing disk, or a managed
    // folder that cannot be written. Any other refusal (a name the file system refuses, a folder
    // blocked by a file, a file over the size limit) is its own file's.
    bool refusesEveryCopy(int error) const
    {
        if (isSpaceError(error) || error == EROFS || error == EIO)
            return true;
        return ::access(QFile::encodeName(managed).constData(), W_OK | X_OK) != 0;
    }

    void stopOnSpaceError(int error)
    {
        if (!isSpaceError(error))
            return;
        stopped = true;
        stoppedByDiskFull = true;
        result.stoppedByStorage = true;
    }

    // Room the rows of the copies written so far still need: the commits of two batches of rows and
    // their journal entries, the frames' rows, and the write-ahead log around them. The extra copies
    // and frames are ones about to be written.
    qint64 commitReserveBytes(qint64 extraEntries = 0, qint64 extraFrames = 0) const
    {
        return kCommitReserveBaseBytes + (outstandingEntries + extraEntries) * 4096
               + (outstandingFrames + extraFrames) * 512;
    }

    // The disk under the managed folder or under the database has no room left for a commit.
    bool diskFullNow() const
    {
        if (stoppedByDiskFull)
            return true;
        const qint64 needed = commitReserveBytes();
        for (const QString& folder : {managed, QFileInfo(database.databasePath()).absolutePath()}) {
            if (const std::optional<qint64> free = freeBytesAt(folder); free && *free < needed)
                return true;
        }
        return false;
    }

    // Removes a managed copy and the folders it leaves empty.
    void removeManagedCopy(const QString& path)
    {
        waitForCopiesInFlight();
        if (QFile::remove(path))
            cleanupManagedDicomEmptyParents(path);
    }

    QPromise<StandaloneDicomImportResult>* promise;
    StandaloneDicomImportCancelFlag cancel;
    StandaloneDicomDatabase& database;
    const qint64 pid;
    const quint64 quitsAtStart;
    StandaloneDicomImportResult result;
    ImportTally tally;
    // Files of this import by instance key: the first of each, which is kept.
    QHash<QString, SourceFile> importSops;
    LibraryIdentity identity{
        [this](const QString& key) -> std::optional<PatientIdentity> {
            const auto patient = database.loadStudyPatient(key);
            if (!patient)
                return std::nullopt;
            return PatientIdentity{patient->first, patient->second};
        },
        [this](const QString& key) { return database.loadSeriesStudy(key); },
        [this](const QList<QString>& keys) { return database.loadInstanceSeries(keys); },
        [this](const QString& key) { return storedPatient(key); }};
    QString managed;
    QString managedRoot;        // canonical
    QSet<QString> knownFolders; // folders made and found inside the managed folder
    std::shared_ptr<BufferPool> bufferPool = std::make_shared<BufferPool>(); // shared with the readers
    BufferPool& buffers = *bufferPool;
    std::shared_ptr<FlushQueue> flushes;
    QThreadPool* copyWriters = nullptr;
    QFuture<void> copiesInFlight;
    // Batches written, their syncs started one after another, their rows not stored; oldest first.
    struct SyncingBatch {
        WrittenBatch batch;
        std::shared_ptr<FlushQueue::Job> flushed; // none when nothing was written
    };
    std::deque<SyncingBatch> syncing;
    QSet<QString> syncingSops;
    int flushError = 0; // of the first failed flush
    QList<PendingInstance> batch;
    QSet<QString> batchSops;
    qint64 batchBytes = 0;
    int batchesClosed = 0; // batches handed on so far: the next one's size grows with it
    qsizetype filesToCome = 0; // candidate files after the one taken last
    int done = 0;
    qsizetype firstFileIndex = 0;
    qsizetype handledCount = 0;
    quint64 temporaryCounter = 0;
    bool stopped = false;
    bool stoppedByDatabase = false;
    QString unwritableReason; // the journal was refused because the library cannot be written
    bool stoppedByDiskFull = false;
    bool committedRows = false;
    // Copies written whose rows are not stored yet, and their frames: the room their commits need.
    qint64 outstandingEntries = 0;
    qint64 outstandingFrames = 0;
};

} // namespace

StandaloneDicomImportResult runImport(QPromise<StandaloneDicomImportResult>* promise,
                                      StandaloneDicomImportCancelFlag cancel, const QList<QString>& paths)
{
    return ImportRun(promise, std::move(cancel)).run(paths);
}

} // namespace services::standalone::detail

namespace services::standalone::importing {

void setImportFileHookForTests(ImportFileHook hook)
{
    detail::importFileHook() = std::move(hook);
}

} // namespace services::standalone::importing
