// Taking data out of the local library: deleting series (one or a batch) and clearing it all.
// Both run as library tasks, in order with imports, and remove only what lies in the library's
// own folders.

#include "services/standalone/standalone_dicom_removal.h"

#include "data/dicom/cache/disk_cache.h"
#include "services/standalone/standalone_dicom_database.h"
#include "services/standalone/standalone_dicom_import_service.h"
#include "services/standalone/standalone_library_files.h"

#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QScopeGuard>
#include <QSet>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace services::standalone {

namespace detail {

namespace {

importing::ClearStepHook& clearStepHook()
{
    static importing::ClearStepHook hook;
    return hook;
}

void reachClearStep(const char* step)
{
    if (const importing::ClearStepHook& hook = clearStepHook())
        hook(step);
}

// Whether nothing is at the path (with follow, through a link); a path that cannot be looked at
// (a folder the user may not enter) is not missing.
bool isMissing(const QString& path, bool follow)
{
    struct stat info {};
    const QByteArray native = QFile::encodeName(path);
    if ((follow ? ::stat(native.constData(), &info) : ::lstat(native.constData(), &info)) == 0)
        return false;
    return errno == ENOENT || errno == ENOTDIR;
}

// Removes the files of a deleted series; only files inside the managed folder are
// touched, whatever path the database held. The delete journaled them; the paths that
// are gone leave the journal, the rest stay for the next library open to settle.
void removeSeriesFiles(StandaloneDicomDatabase& database, const QList<QString>& filePaths, int& removed,
                       int& failed)
{
    const QString managed = resolveManagedDicomDir();
    QList<QString> gone;
    for (const QString& path : filePaths) {
        const QString filePath = cleanAbsolutePath(path);
        if (isMissing(filePath, true)) {
            gone.append(path);
            ++failed;
            continue;
        }
        if (!isInsideManagedDir(filePath, managed)) {
            qWarning().noquote() << "单机 DICOM 文件不在托管目录内，未删除" << ("filePath=" + filePath);
            ++failed;
            continue;
        }
        if (!QFile::remove(filePath)) {
            ++failed;
            continue;
        }
        ++removed;
        gone.append(path);
        cleanupManagedDicomEmptyParents(filePath);
    }
    if (!gone.isEmpty())
        database.removePendingFiles(gone);
}

// Removes the label maps of a deleted series' segmentations. Only files inside the
// segmentations folder are touched; a segmentation that was never saved has no file, so
// a missing one is no failure. The delete journaled them; the ones settled here leave it.
void removeLabelmapFiles(StandaloneDicomDatabase& database, const QList<QString>& filePaths, int& removed,
                         int& failed)
{
    QList<QString> settled;
    for (const QString& path : filePaths) {
        const QString filePath = cleanAbsolutePath(path);
        if (isMissing(filePath, false)) {
            settled.append(path);
            continue;
        }
        if (!isInsideLabelmapDir(filePath)) {
            qWarning().noquote() << "单机分割文件不在分割目录内，未删除" << ("filePath=" + filePath);
            settled.append(path);
            ++failed;
            continue;
        }
        if (QFile::remove(filePath)) {
            ++removed;
            settled.append(path);
        } else {
            ++failed;
        }
    }
    if (!settled.isEmpty())
        database.removePendingFiles(settled);
}

} // namespace

// Removes the journaled files no row points to (inside the managed or the segmentations folder
// only) and takes them off the journal; one that cannot be removed stays journaled for later.
void settleJournaledFiles(StandaloneDicomDatabase& database, int& removed, int& failed)
{
    const QList<StandaloneDicomDatabase::PendingFile> pending = database.loadPendingFiles();
    if (pending.isEmpty())
        return;
    const QString managed = resolveManagedDicomDir();
    QList<QString> settled;
    for (const StandaloneDicomDatabase::PendingFile& file : pending) {
        const QString path = cleanAbsolutePath(file.path);
        const bool managedCopy = isInsideManagedDir(path, managed);
        if (!file.referenced && QFileInfo(path).isFile() && (managedCopy || isInsideLabelmapDir(path))) {
            if (!QFile::remove(path)) {
                qWarning().noquote() << "单机 DICOM 未完成任务的文件无法删除" << ("filePath=" + path);
                ++failed;
                continue;
            }
            ++removed;
            if (managedCopy)
                cleanupManagedDicomEmptyParents(path);
        }
        settled.append(file.path);
    }
    database.removePendingFiles(settled);
}

// Removes the temporary files of label-map saves that did not finish ("<name>.tmp.nii.gz" in the
// segmentations folder, the name the save writes under before its rename): a save killed midway
// leaves one.
void removeLabelmapTemporaries(int& removed, int& failed)
{
    QDirIterator it(segmentationLabelmapDirPath(), QDir::Files | QDir::Hidden | QDir::NoSymLinks | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        const QString path = it.next();
        if (!isLabelmapTemporaryFileName(it.fileName()))
            continue;
        if (QFile::remove(path))
            ++removed;
        else
            ++failed;
    }
}

namespace {

StandaloneDicomDeleteSeriesResult runDeleteSeries(const QString& seriesInstanceUid)
{
    StandaloneDicomDeleteSeriesResult result;
    result.seriesInstanceUid = seriesInstanceUid;
    StandaloneDicomDatabase& database = StandaloneDicomDatabase::instance();
    openLibraryForTask(database);
    QList<QString> filePaths;
    QList<QString> labelmapPaths;
    result.success = database.deleteSeries(seriesInstanceUid, &filePaths, &labelmapPaths);
    if (result.success) {
        removeSeriesFiles(database, filePaths, result.removedFileCount, result.failedFileCount);
        removeLabelmapFiles(database, labelmapPaths, result.removedFileCount, result.failedFileCount);
        // The deleted patient's texts leave the log now, not when the program ends.
        result.unfinished = !database.truncateLog();
    }
    result.studyDisplaySetGroups = database.loadStudyDisplaySetGroups();
    return result;
}

StandaloneDicomDeleteSeriesBatchResult runDeleteSeriesBatch(const QList<QString>& seriesInstanceUids)
{
    StandaloneDicomDeleteSeriesBatchResult result;
    StandaloneDicomDatabase& database = StandaloneDicomDatabase::instance();
    openLibraryForTask(database);
    QList<QString> uids;
    QSet<QString> seen;
    for (const QString& uid : seriesInstanceUids) {
        if (!seen.contains(uid)) {
            seen.insert(uid);
            uids.append(uid);
        }
    }
    for (const QString& uid : std::as_const(uids)) {
        if (uid.isEmpty())
            continue;
        QList<QString> filePaths;
        QList<QString> labelmapPaths;
        if (!database.deleteSeries(uid, &filePaths, &labelmapPaths))
            continue;
        result.deletedSeriesInstanceUids.append(uid);
        removeSeriesFiles(database, filePaths, result.removedFileCount, result.failedFileCount);
        removeLabelmapFiles(database, labelmapPaths, result.removedFileCount, result.failedFileCount);
    }
    if (!result.deletedSeriesInstanceUids.isEmpty())
        result.unfinished = !database.truncateLog();
    result.studyDisplaySetGroups = database.loadStudyDisplaySetGroups();
    return result;
}

void emptyFolder(const QString& folder, int& removed, int& failed)
{
    const int count = directoryFileCount(folder);
    QDir dir(folder);
    if (dir.exists() && !dir.removeRecursively()) {
        // What the removal took stays gone; only the files still there failed.
        const int left = std::min(directoryFileCount(folder), count);
        removed += count - left;
        failed += left;
        return;
    }
    if (makeLibraryFolders(folder) == 0)
        removed += count;
    else
        failed += count;
}

// Without the platform's folders the data folders fall back to the working folder, and a
// clear would remove folders there recursively: it refuses instead.
bool platformDataFoldersKnown()
{
    for (const auto& [location, name] : {std::pair{QStandardPaths::AppDataLocation, "AppDataLocation"},
                                         std::pair{QStandardPaths::CacheLocation, "CacheLocation"}}) {
        if (standardLocation(location).trimmed().isEmpty()) {
            qWarning().noquote() << "单机本地数据清理已拒绝：平台数据目录为空"
                                 << ("location=" + QString::fromLatin1(name));
            return false;
        }
    }
    return true;
}

void noteLeftFile(ClearLeftFiles* left, const QString& path)
{
    if (left == nullptr)
        return;
    ++left->count;
    if (left->paths.size() < kMaxNamedLeftFiles)
        left->paths.append(path);
}

// Removes every file of the library's layout in the managed and segmentations folders, and the
// study and series folders that leaves empty. Other entries stay and are counted as left. The
// journal's files were tried already: one still there is counted as failed once, not again.
void removeLayoutFiles(const QSet<QString>& tried, int& removed, int& failed, ClearLeftFiles* left)
{
    walkLibraryFolders([&](int folderFd, const QByteArray& name, const QString& path, LibraryEntry kind,
                           const struct stat&) {
        switch (kind) {
        case LibraryEntry::File:
            if (tried.contains(path))
                break;
            if (::unlinkat(folderFd, name.constData(), 0) == 0)
                ++removed;
            else if (errno != ENOENT)
                ++failed;
            break;
        case LibraryEntry::Folder:
            ::unlinkat(folderFd, name.constData(), AT_REMOVEDIR); // stays while it holds anything
            break;
        case LibraryEntry::ForeignFile:
            noteLeftFile(left, path);
            break;
        case LibraryEntry::ForeignFolder:
            break;
        }
    });
}

StandaloneDicomClearLocalDataResult runClearAllLocalData()
{
    StandaloneDicomClearLocalDataResult result;
    StandaloneDicomDatabase& database = StandaloneDicomDatabase::instance();
    openLibraryForTask(database);
    if (!platformDataFoldersKnown()) {
        result.studyDisplaySetGroups = database.loadStudyDisplaySetGroups();
        return result;
    }
    result.success = database.clearAllLocalData();
    if (result.success) {
        reachClearStep("rows");
        ClearLeftFiles left;
        finishClear(database, result.removedFileCount, result.failedFileCount, &left);
        result.leftFileCount = left.count;
        result.leftFiles = left.paths;
        // What the marker still names is done again by the next library open; the user hears
        // of it now.
        result.unfinished = database.pendingClear() != StandaloneDicomDatabase::PendingClear::None;
    }
    result.studyDisplaySetGroups = database.loadStudyDisplaySetGroups();
    return result;
}

} // namespace

// The rest of a clear whose rows are gone, in stages the marker records: the data folders are
// emptied, then the freed pages written over in the file and the log emptied. A stage cut short
// is done again by the next library open; the marker goes once nothing is left.
void finishClear(StandaloneDicomDatabase& database, int& removed, int& failed, ClearLeftFiles* left)
{
    using Stage = StandaloneDicomDatabase::PendingClear;
    const Stage stage = database.pendingClear();
    if (stage == Stage::Compaction && left != nullptr) {
        // The folders were emptied by the clear that was cut short: what they hold now is what it
        // kept, to be named as a clear names it.
        walkLibraryFolders([left](int, const QByteArray&, const QString& path, LibraryEntry kind, const struct stat&) {
            if (kind == LibraryEntry::ForeignFile)
                noteLeftFile(left, path);
        });
    }
    if (stage == Stage::Files) {
        if (!platformDataFoldersKnown())
            return;
        // Of the library's folders the files it made go: the ones its rows named (journaled by the
        // clear's commit) and every other file of its layout; a file of another name stays.
        settleJournaledFiles(database, removed, failed);
        reachClearStep("folder");
        // Rows back in the library mean the marker is not this library's: its files and the
        // caches stay.
        const bool emptied =
            database.localDataSummary().instanceCount == 0 && database.loadAllSegmentations().isEmpty();
        if (emptied) {
            resolveManagedDicomDir(); // the clear leaves it, empty, also when it had gone
            QSet<QString> tried;
            for (const StandaloneDicomDatabase::PendingFile& file : database.loadPendingFiles())
                tried.insert(cleanAbsolutePath(file.path));
            removeLayoutFiles(tried, removed, failed, left);
        }
        reachClearStep("folder");
        if (emptied) {
            emptyFolder(aiSegmentationOutputDirPath(), removed, failed);
            reachClearStep("folder");
            data::dicom::cache::DiskCache& diskCache = data::dicom::cache::DiskCache::instance();
            const int cached = directoryFileCount(diskCache.cacheDirPath());
            if (diskCache.purge())
                removed += cached;
            else
                failed += cached;
            reachClearStep("folder");
        } else {
            qWarning().noquote() << "单机本地数据清理标记与现有数据不符，未删除文件";
        }
        if (!database.setPendingClear(Stage::Compaction))
            return;
        reachClearStep("files");
    }
    if (database.compact())
        database.setPendingClear(Stage::None);
    reachClearStep("done");
}

namespace {

struct FinishedAtOpen {
    QMutex mutex;
    std::optional<StandaloneDicomClearLocalDataResult> result;
};

FinishedAtOpen& clearFinishedAtOpen()
{
    static FinishedAtOpen finished;
    return finished;
}

} // namespace

void finishClearAtOpen(StandaloneDicomDatabase& database)
{
    StandaloneDicomClearLocalDataResult result;
    ClearLeftFiles left;
    finishClear(database, result.removedFileCount, result.failedFileCount, &left);
    result.success = true;
    result.leftFileCount = left.count;
    result.leftFiles = left.paths;
    result.unfinished = database.pendingClear() != StandaloneDicomDatabase::PendingClear::None;
    qInfo().noquote() << "单机本地数据清理已在启动时完成" << ("removedFileCount=" + QString::number(result.removedFileCount))
                      << ("failedFileCount=" + QString::number(result.failedFileCount))
                      << ("leftFileCount=" + QString::number(result.leftFileCount));
    FinishedAtOpen& finished = clearFinishedAtOpen();
    QMutexLocker locker(&finished.mutex);
    finished.result = std::move(result);
}

} // namespace detail

std::optional<StandaloneDicomClearLocalDataResult> StandaloneDicomImportService::takeClearFinishedAtStart()
{
    detail::FinishedAtOpen& finished = detail::clearFinishedAtOpen();
    QMutexLocker locker(&finished.mutex);
    return std::exchange(finished.result, std::nullopt);
}

QFuture<StandaloneDicomDeleteSeriesResult> StandaloneDicomImportService::deleteSeries(const QString& seriesInstanceUid)
{
    return taskQueue.enqueue<StandaloneDicomDeleteSeriesResult>(
        [seriesInstanceUid] { return detail::runDeleteSeries(seriesInstanceUid); });
}

QFuture<StandaloneDicomDeleteSeriesBatchResult>
StandaloneDicomImportService::deleteSeriesBatch(const QList<QString>& seriesInstanceUids)
{
    return taskQueue.enqueue<StandaloneDicomDeleteSeriesBatchResult>(
        [seriesInstanceUids] { return detail::runDeleteSeriesBatch(seriesInstanceUids); });
}

QFuture<StandaloneDicomClearLocalDataResult> StandaloneDicomImportService::clearAllLocalData()
{
    return taskQueue.enqueue<StandaloneDicomClearLocalDataResult>([this] {
        ++clears;
        const auto ended = qScopeGuard([this] { ++clearsEnded; });
        return detail::runClearAllLocalData();
    });
}

namespace importing {

void setClearStepHookForTests(ClearStepHook hook)
{
    detail::clearStepHook() = std::move(hook);
}

} // namespace importing

} // namespace services::standalone
