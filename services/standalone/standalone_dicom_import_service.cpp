#include "services/standalone/standalone_dicom_import_service.h"

#include "data/dicom/cache/disk_cache.h"
#include "services/standalone/standalone_dicom_database.h"
#include "services/standalone/standalone_dicom_import_quit_watch.h"
#include "services/standalone/standalone_dicom_import_run.h"
#include "services/standalone/standalone_dicom_removal.h"
#include "services/standalone/standalone_library_files.h"
#include "services/standalone/standalone_library_lock.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <optional>
#include <utility>

namespace services::standalone {

using services::models::StudyDisplaySetGroup;
using namespace detail;

namespace {

importing::LocalDataFileUsageHook& localDataFileUsageHook()
{
    static importing::LocalDataFileUsageHook hook;
    return hook;
}

// Removes what a task killed in the middle left behind: journaled files no row points to
// (copies whose rows never committed, files of a deleted series) and the files of a clear
// whose rows were emptied. Runs once per library file and process, before its first task, so
// no task of this process is writing then, and only under the library's lock, so no other
// process is either.
void recoverPendingFiles(StandaloneDicomDatabase& database)
{
    static QMutex mutex;
    static QSet<QString> recovered;
    {
        QMutexLocker locker(&mutex);
        const QString path = database.databasePath();
        if (recovered.contains(path))
            return;
        recovered.insert(path);
    }
    // A library written before its folders and files were private becomes so now.
    tightenLibraryModes(database.databasePath());
    if (database.pendingClear() != StandaloneDicomDatabase::PendingClear::None)
        finishClearAtOpen(database);
    int removed = 0;
    int failed = 0;
    settleJournaledFiles(database, removed, failed);
    removeLabelmapTemporaries(removed, failed);
    if (removed + failed > 0)
        qInfo().noquote() << "单机 DICOM 已清理未完成任务留下的文件" << ("removedFileCount=" + QString::number(removed))
                          << ("failedFileCount=" + QString::number(failed));
    // A log the last process left behind (killed, or its last truncation kept from completing by
    // a reader) may still hold deleted rows' pages.
    if (QFileInfo(database.databasePath() + QStringLiteral("-wal")).size() > 0)
        database.truncateLog();
}

// Opens the library for a task: tables, then, for the library's owner, the clean-up of an
// earlier killed task. Files another running program is writing look just like leftovers of a
// killed one, so a process without the lock settles nothing.
void openLibrary(StandaloneDicomDatabase& database)
{
    if (!database.init())
        return;
    if (StandaloneLibraryLock::acquire(database.databasePath()) != StandaloneLibraryLock::Result::Acquired)
        return;
    recoverPendingFiles(database);
}

} // namespace

// The same for a task that changes the library (on the pool, never the window's thread): first the
// log truncation an earlier task could not finish while another program read the file.
void detail::openLibraryForTask(StandaloneDicomDatabase& database)
{
    openLibrary(database);
    database.truncateLogIfOwed();
}

namespace importing {

QString sanitizeUidForFileName(const QString& uid)
{
    static const QRegularExpression unsafe(QStringLiteral("[^0-9A-Za-z._-]"));
    const QString trimmed = uid.trimmed();
    QString out = trimmed;
    // Most UIDs are digits and dots: the expression only where something is to be replaced.
    const bool allSafe = std::all_of(out.cbegin(), out.cend(), [](QChar c) {
        return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c == u'.'
               || c == u'_' || c == u'-';
    });
    if (!allSafe)
        out.replace(unsafe, QStringLiteral("_"));
    // "." and ".." would name the folder itself or its parent.
    if (!out.isEmpty() && out.count(QLatin1Char('.')) == out.size())
        out.fill(QLatin1Char('_'));
    // A name starting with "." is hidden, and the user's own: the library never gives one.
    if (out.startsWith(QLatin1Char('.')))
        out[0] = QLatin1Char('_');
    const bool onlyDotsOrUnderscores =
        !out.isEmpty()
        && std::all_of(out.cbegin(), out.cend(), [](QChar c) { return c == u'.' || c == u'_'; });
    if (out == trimmed && !onlyDotsOrUnderscores && out.size() <= kMaxUidFileNameLength)
        return out;
    // The replacement maps many UIDs onto one text ("1.2.3 4" and "1.2.3_4"); the hash of the
    // UID itself keeps their files apart. "~" never occurs in a name left unchanged, so a
    // conforming UID cannot take the name of a changed one.
    const QByteArray digest = QCryptographicHash::hash(trimmed.toUtf8(), QCryptographicHash::Sha256);
    const QString hash = QLatin1Char('~') + QString::fromLatin1(digest.left(8).toHex());
    // A name too long for the file system (with its copy's ".dcm" and temporary suffix) keeps its
    // head: the hash tells it apart from every other UID of that head.
    if (out.size() + hash.size() > kMaxUidFileNameLength)
        out.truncate(kMaxUidFileNameLength - hash.size());
    return out + hash;
}

QHash<QString, QList<QString>> buildSeriesFrameIndex(const QList<StudyDisplaySetGroup>& groups)
{
    QHash<QString, QList<QString>> index;
    for (const StudyDisplaySetGroup& group : groups) {
        for (const services::models::DisplaySet& displaySet : group.displaySets) {
            if (!displaySet.seriesInstanceUid.isEmpty())
                index.insert(displaySet.seriesInstanceUid, displaySet.imageIds);
        }
    }
    return index;
}

QSet<QString> diffChangedSeriesInstanceUids(const QList<StudyDisplaySetGroup>& before,
                                            const QList<StudyDisplaySetGroup>& after)
{
    const QHash<QString, QList<QString>> beforeIndex = buildSeriesFrameIndex(before);
    const QHash<QString, QList<QString>> afterIndex = buildSeriesFrameIndex(after);
    QSet<QString> changed;
    for (auto it = afterIndex.cbegin(); it != afterIndex.cend(); ++it) {
        const auto previous = beforeIndex.constFind(it.key());
        if (previous != beforeIndex.cend() && previous.value() == it.value())
            continue;
        changed.insert(it.key());
    }
    return changed;
}

} // namespace importing

StandaloneDicomImportService& StandaloneDicomImportService::instance()
{
    static StandaloneDicomImportService service;
    return service;
}

void StandaloneDicomImportService::stopImportsForQuit()
{
    // Counted first: an import that registers after this call sees the count instead.
    ++quits;
    QuitWatch::instance().stopAll();
}

QFuture<StandaloneDicomImportResult> StandaloneDicomImportService::importPaths(const QList<QString>& paths,
                                                                               StandaloneDicomImportCancelFlag cancel)
{
    return taskQueue.enqueue<StandaloneDicomImportResult>(
        [paths, cancel](QPromise<StandaloneDicomImportResult>& promise) {
            return runImport(&promise, cancel, paths);
        });
}

QList<StudyDisplaySetGroup> StandaloneDicomImportService::loadStudyDisplaySetGroups()
{
    StandaloneDicomDatabase& database = StandaloneDicomDatabase::instance();
    openLibrary(database);
    return database.loadStudyDisplaySetGroups();
}

QList<StudyDisplaySetGroup> StandaloneDicomImportService::loadStudyDisplaySetGroupsAtStart()
{
    StandaloneDicomDatabase& database = StandaloneDicomDatabase::instance();
    // What opening the library settles of an earlier killed task changes no row the list reads (a
    // clear's rows went in the commit that left its marker), so the read need not wait for it.
    std::optional<QList<StudyDisplaySetGroup>> groups = database.readStudyDisplaySetGroupsUnchecked();
    openLibrary(database);
    if (groups && database.fileCheck().usable() && database.createTables())
        return std::move(*groups);
    return database.loadStudyDisplaySetGroups();
}

QFuture<bool> StandaloneDicomImportService::runInLibraryOrder(std::function<bool()> step)
{
    return taskQueue.enqueue<bool>(std::move(step));
}

QString StandaloneDicomImportService::managedDicomDir() const
{
    return resolveManagedDicomDir();
}

QString StandaloneDicomImportService::aiSegmentationOutputDir() const
{
    return aiSegmentationOutputDirPath();
}

QString StandaloneDicomImportService::segmentationLabelmapDir() const
{
    return segmentationLabelmapDirPath();
}

bool StandaloneDicomImportService::isInsideManagedDicomDir(const QString& path) const
{
    return !path.isEmpty() && isInsideManagedDir(path, resolveManagedDicomDir());
}

bool StandaloneDicomImportService::isInsideSegmentationLabelmapDir(const QString& path) const
{
    return !path.isEmpty() && isInsideLabelmapDir(path);
}

QList<QString> StandaloneDicomImportService::localDataFolders() const
{
    return {resolveManagedDicomDir(), data::dicom::cache::DiskCache::instance().cacheDirPath(),
            aiSegmentationOutputDirPath(), segmentationLabelmapDirPath()};
}

StandaloneLocalDataFileUsage StandaloneDicomImportService::localDataFileUsage() const
{
    StandaloneLocalDataFileUsage usage;
    for (const QString& folder : localDataFolders()) {
        const QFileInfo info(folder);
        if (!info.exists() || !info.isDir())
            continue;
        QDirIterator it(info.absoluteFilePath(), QDir::Files | QDir::Readable | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            it.next();
            ++usage.fileCount;
            usage.totalSizeBytes += it.fileInfo().size();
        }
    }
    if (const importing::LocalDataFileUsageHook& hook = localDataFileUsageHook())
        hook(usage);
    return usage;
}

namespace importing {


void setLocalDataFileUsageHookForTests(LocalDataFileUsageHook hook)
{
    localDataFileUsageHook() = std::move(hook);
}


} // namespace importing

} // namespace services::standalone
