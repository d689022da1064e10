#include "services/standalone/standalone_dicom_import_service.h"

#include "common/utils/work_pool.h"
#include "data/dicom/cache/disk_cache.h"
#include "data/dicom/dicom_file_check.h"
#include "data/dicom/image_id.h"
#include "services/standalone/standalone_dicom_database.h"
#include "services/standalone/standalone_dicom_instance_read.h"
#include "services/standalone/standalone_dicom_removal.h"
#include "services/standalone/standalone_library_files.h"
#include "services/standalone/standalone_library_lock.h"
#include "services/standalone/standalone_task.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QMutex>
#include <QMutexLocker>
#include <QPromise>
#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSet>
#include <QStandardPaths>
#include <QThreadPool>
#include <QUrl>
#include <QtConcurrent/QtConcurrentMap>
#include <QtConcurrent/QtConcurrentRun>


#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <istream>
#include <streambuf>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace services::standalone {

using services::models::StudyDisplaySetGroup;
using namespace detail;

namespace {

importing::LocalDataFileUsageHook& localDataFileUsageHook()
{
    static importing::LocalDataFileUsageHook hook;
    return hook;
}

// Starts writing a finished copy to the disk without waiting, so the disk works while the batch is
// still being put together and the batch's flush only waits for the rest. A hint: the flush is what
// makes the copy durable.
void startWriteback(int fd)
{
    ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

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

// A copy the batch's sync flushes, written under its temporary name. With `place` the sync then
// moves it to its final name, where nothing is stored yet. Named by the file system's bytes: the
// flushing thread uses nothing of Qt's (it may outlive the program's objects, see FlushQueue).
struct CopyToFlush {
    QByteArray temporary;
    QByteArray target;
    bool place = false;
};

// What the sync of a batch did.
struct FlushOutcome {
    int dataError = 0;      // the bytes of a copy may not be on the disk: nothing was moved into place
    int folderError = 0;    // the copies to place were moved, but they may not be on the disk
    QList<int> placeErrors; // per copy: the errno of a failed move (its temporary file is gone), or 0
};

// File systems whose flush of the whole file system writes and waits for every file's data and
// its own journal: one such flush replaces a flush of each copy. Others (FUSE, network file
// systems) may leave the flush of their files to the files' own sync.
bool flushesWholeFileSystem(int fd)
{
    struct statfs info {};
    if (fd < 0 || ::fstatfs(fd, &info) != 0)
        return false;
    constexpr unsigned long kExt4 = 0xEF53, kXfs = 0x58465342, kBtrfs = 0x9123683E, kF2fs = 0xF2F52010,
                            kTmpfs = 0x01021994;
    const auto type = static_cast<unsigned long>(info.f_type);
    return type == kExt4 || type == kXfs || type == kBtrfs || type == kF2fs || type == kTmpfs;
}

// Syncs of single files waiting at once: enough that a journal commit covers many of them.
constexpr std::size_t kFlushWaits = 8;

// Flushes each copy's data (0 or the errno of the first failure). Writeback of every file is
// started before the first wait, and the waits run on several threads at once, so one journal
// commit covers many files instead of one each.
int syncEachCopy(const std::vector<CopyToFlush>& copies)
{
    struct Wait {
        int fd = -1;
        int error = 0;
    };
    std::vector<Wait> waits;
    waits.reserve(copies.size());
    int error = 0;
    for (const CopyToFlush& copy : copies) {
        const int fd = ::open(copy.temporary.constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            error = error != 0 ? error : errno;
            continue;
        }
        startWriteback(fd); // where refused, fdatasync does it all
        waits.push_back(Wait{fd, 0});
    }
    std::atomic<std::size_t> next{0};
    const auto wait = [&waits, &next] {
        for (std::size_t i = next++; i < waits.size(); i = next++) {
            if (::fdatasync(waits[i].fd) != 0)
                waits[i].error = errno;
            ::close(waits[i].fd);
        }
    };
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < std::min(kFlushWaits, waits.size()); ++i)
        threads.emplace_back(wait);
    wait();
    for (std::thread& thread : threads)
        thread.join();
    for (const Wait& one : waits)
        error = error != 0 ? error : one.error;
    return error;
}

// Flushes a folder's own entries; 0 or the errno. Quiet: the import logs what the flush reports.
int syncFolderQuietly(const QByteArray& folder)
{
    const int fd = ::open(folder.constData(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
    int error = fd < 0 ? errno : 0;
    if (fd >= 0) {
        if (::fsync(fd) != 0)
            error = errno;
        ::close(fd);
    }
    return error;
}

// The flushes of an import's batches, one after another on a thread of their own, in the batches'
// order, while the import reads and writes the next ones. The quit does not wait for a flush under
// way (a flush of the whole file system can take many seconds on a busy disk): it abandons the
// queue, and the import ends at once, its uncommitted batches left on the journal. A gate keeps the
// two apart: a copy is moved into place only under the queue's lock and only while the queue is
// not abandoned, so once abandoned, the flush touches nothing of the library any more. The thread
// holds everything it uses and nothing of Qt's beyond byte arrays, so it may outlive the import,
// and even the program's end, still blocked in the disk's flush.
class FlushQueue {
public:
    struct Job {
        std::vector<CopyToFlush> copies;
        // The folders whose entries the moves change, up to the managed folder: flushed one by one
        // where the file system's flush does not take them.
        std::vector<QByteArray> folders;
        // Under the queue's lock: its outcome, and whether it has ended.
        FlushOutcome outcome;
        bool finished = false;
    };

    // Opens its own descriptor of the managed folder, so its flushes do not depend on the import's.
    static std::shared_ptr<FlushQueue> start(const QString& managed)
    {
        auto queue = std::make_shared<FlushQueue>();
        queue->fileSystem = ::open(QFile::encodeName(managed).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        queue->wholeFileSystem = flushesWholeFileSystem(queue->fileSystem);
        if (const std::optional<bool>& kind = wholeFileSystemFlushForTests())
            queue->wholeFileSystem = *kind;
        queue->held = hook();
        std::thread([queue] { queue->work(); }).detach();
        return queue;
    }

    std::shared_ptr<Job> submit(std::vector<CopyToFlush> copies, std::vector<QByteArray> folders)
    {
        auto job = std::make_shared<Job>();
        job->copies = std::move(copies);
        job->folders = std::move(folders);
        job->outcome.placeErrors.fill(0, qsizetype(job->copies.size()));
        {
            std::lock_guard lock(mutex);
            jobs.push_back(job);
        }
        changed.notify_all();
        return job;
    }

    // Waits until the job has ended (true), or the queue was abandoned first (false).
    bool wait(const Job& job)
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return job.finished || abandoned; });
        return job.finished;
    }

    // The job's state, read under the lock (final once it has ended or the queue is abandoned).
    template <typename Read>
    auto read(const Job& job, Read&& reading)
    {
        std::lock_guard lock(mutex);
        return reading(job);
    }

    // No copy is moved into place from now on, and every wait returns. Any thread may call it.
    void abandon()
    {
        {
            std::lock_guard lock(mutex);
            abandoned = true;
        }
        changed.notify_all();
    }

    // No more jobs: the thread ends once it has done those it has.
    void close()
    {
        {
            std::lock_guard lock(mutex);
            closed = true;
        }
        changed.notify_all();
    }

    ~FlushQueue()
    {
        if (fileSystem >= 0)
            ::close(fileSystem);
    }

    static std::optional<bool>& wholeFileSystemFlushForTests()
    {
        static std::optional<bool> kind;
        return kind;
    }
    static importing::ImportFlushHook& hook()
    {
        static importing::ImportFlushHook hook;
        return hook;
    }

private:
    void work()
    {
        for (;;) {
            std::shared_ptr<Job> job;
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return abandoned || closed || !jobs.empty(); });
                if (abandoned || jobs.empty())
                    break;
                job = std::move(jobs.front());
                jobs.pop_front();
            }
            FlushOutcome outcome = flush(*job);
            {
                std::lock_guard lock(mutex);
                if (abandoned)
                    break; // nobody takes its outcome
                job->outcome = std::move(outcome);
                job->finished = true;
            }
            changed.notify_all();
        }
        if (held)
            held("ended");
    }

    // Moves the copies to place into place, each under the gate; false once the queue is abandoned.
    bool place(Job& job, FlushOutcome& outcome)
    {
        for (std::size_t i = 0; i < job.copies.size(); ++i) {
            const CopyToFlush& copy = job.copies[i];
            if (!copy.place)
                continue;
            std::lock_guard lock(mutex);
            if (abandoned)
                return false;
            if (::rename(copy.temporary.constData(), copy.target.constData()) != 0) {
                outcome.placeErrors[qsizetype(i)] = errno;
                ::unlink(copy.temporary.constData());
            }
        }
        return true;
    }

    // Flushes the batch's copies to the disk, moves the new ones into place and flushes their
    // folders, before the rows that point to them commit. Where it can, one flush of the file system
    // takes the whole batch, names and bytes: one journal commit and one stream of writes, instead
    // of a wait per file and folder.
    FlushOutcome flush(Job& job)
    {
        FlushOutcome outcome;
        outcome.placeErrors.fill(0, qsizetype(job.copies.size()));
        const auto note = [](int& error, int failure) {
            if (error == 0)
                error = failure != 0 ? failure : EIO;
        };
        if (wholeFileSystem) {
            // The flush of the file system takes the new names with the bytes: no flush of each
            // folder. Nothing names the copies before it has returned.
            if (!place(job, outcome))
                return outcome;
            if (held)
                held("flush");
            if (::syncfs(fileSystem) != 0)
                note(outcome.folderError, errno);
        } else {
            if (held)
                held("flush");
            if (const int error = syncEachCopy(job.copies); error != 0)
                note(outcome.dataError, error);
            if (outcome.dataError == 0) {
                if (!place(job, outcome))
                    return outcome;
                for (const QByteArray& folder : job.folders) {
                    if (const int error = syncFolderQuietly(folder); error != 0)
                        note(outcome.folderError, error);
                }
            }
        }
        return outcome;
    }

    int fileSystem = -1;
    bool wholeFileSystem = false;
    importing::ImportFlushHook held; // the tests' hook when the import started
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::shared_ptr<Job>> jobs;
    bool abandoned = false;
    bool closed = false;
};

// What the quit stops at once in the imports running now: their flush queues and their waits.
class QuitWatch {
public:
    static QuitWatch& instance()
    {
        static auto* watch = new QuitWatch; // never destroyed: a quit may come during the exit
        return *watch;
    }

    // Called at the quit, under the watch's lock: once removed, never again.
    quint64 add(std::function<void()> stop)
    {
        std::lock_guard lock(mutex);
        stops.emplace(++lastId, std::move(stop));
        return lastId;
    }
    void remove(quint64 id)
    {
        std::lock_guard lock(mutex);
        stops.erase(id);
    }
    void stopAll()
    {
        std::lock_guard lock(mutex);
        for (const auto& [id, stop] : stops)
            stop();
    }

private:
    std::mutex mutex;
    std::unordered_map<quint64, std::function<void()>> stops;
    quint64 lastId = 0;
};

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

// A candidate file: opened by the bytes of its path, so a name that is not UTF-8 (Latin-1 from an
// old disc, stray bytes) is read as well as any; named to the user by its text.
struct SourceFile {
    QString path;      // absolute; bytes that are not UTF-8 show as U+FFFD
    QByteArray native; // absolute, as the file system names it
};

struct CandidateFiles {
    QList<SourceFile> files;          // first occurrence kept
    QList<QString> unreadableFolders; // folders the user may not list or enter: their files stay unknown
    int passedOver = 0; // entries that are no file: pipes, sockets, devices, links to nothing
};

// A folder whose entries the user may not list or reach.
bool folderUnreadable(const std::filesystem::path& folder)
{
    return ::access(folder.c_str(), R_OK | X_OK) != 0;
}

// A path's text: as Qt names it when it is UTF-8, else with its other bytes as U+FFFD.
QString pathText(const QByteArray& native)
{
    const QString text = QString::fromUtf8(native);
    return text.toUtf8() == native ? QFile::decodeName(native) : text;
}

// The paths on disk that a path's text names. Qt names a file whose name is not UTF-8 with U+FFFD for
// its other bytes (a file dialog, a dropped file's URL) and cannot open it by that name: a component
// that holds U+FFFD is matched against the raw names of its folder's entries, every entry that reads
// as it being taken (two such names read alike).
QList<QByteArray> nativePathsOf(const QString& absolute)
{
    const QByteArray encoded = QFile::encodeName(absolute);
    struct stat info {};
    if (!absolute.contains(QChar::ReplacementCharacter) || ::stat(encoded.constData(), &info) == 0)
        return {encoded};
    QList<QByteArray> found = {QByteArray()};
    for (const QString& part : absolute.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        QList<QByteArray> next;
        for (const QByteArray& folder : found) {
            if (!part.contains(QChar::ReplacementCharacter)) {
                next.append(folder + '/' + QFile::encodeName(part));
                continue;
            }
            DIR* entries = ::opendir(folder.isEmpty() ? "/" : folder.constData());
            if (entries == nullptr)
                continue;
            QList<QByteArray> matches;
            while (const dirent* entry = ::readdir(entries)) {
                const QByteArray name(entry->d_name);
                if (name != "." && name != ".." && pathText(name) == part)
                    matches.append(folder + '/' + name);
            }
            ::closedir(entries);
            std::sort(matches.begin(), matches.end());
            next.append(matches);
        }
        found = next;
    }
    return found;
}

// Every candidate file below the given paths. Folders are walked by their bytes, so a file below a
// name that is not UTF-8 is found and read like any other: files and readable only, hidden entries
// (names starting with ".") left out and not descended into, links to folders not followed.
// onFound is told the running count now and then.
CandidateFiles collectCandidateFiles(const QList<QString>& paths, const std::function<void(int)>& onFound,
                                     const std::function<bool()>& stopped = {})
{
    namespace fs = std::filesystem;
    CandidateFiles found;
    QSet<QByteArray> seen;
    const auto take = [&found, &seen](const QByteArray& native) {
        const qsizetype slash = native.lastIndexOf('/');
        if (native.mid(slash + 1).startsWith('.'))
            return;
        if (seen.contains(native))
            return;
        seen.insert(native);
        found.files.append({pathText(native), native});
    };
    QList<QByteArray> roots;
    for (const QString& path : paths)
        if (!path.isEmpty())
            roots.append(nativePathsOf(cleanAbsolutePath(path)));
    for (const QByteArray& root : roots) {
        struct stat info {};
        if (::stat(root.constData(), &info) != 0)
            continue;
        if (S_ISREG(info.st_mode)) {
            take(root);
            continue;
        }
        if (!S_ISDIR(info.st_mode)) {
            ++found.passedOver;
            continue;
        }
        if (folderUnreadable(fs::path(root.toStdString()))) {
            found.unreadableFolders.append(pathText(root));
            continue;
        }
        std::error_code error;
        fs::recursive_directory_iterator it(fs::path(root.toStdString()), fs::directory_options::skip_permission_denied,
                                            error);
        for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
            if (stopped && stopped())
                return found;
            const fs::path& entry = it->path();
            const std::string name = entry.filename().native();
            std::error_code typeError;
            const bool folder = it->is_directory(typeError);
            if (!name.empty() && name.front() == '.') {
                if (folder)
                    it.disable_recursion_pending();
                continue;
            }
            const QByteArray native = QByteArray::fromStdString(entry.native());
            // Unreadable files and folders are kept: the import reports them instead of passing over them.
            if (folder && folderUnreadable(entry)) {
                it.disable_recursion_pending();
                found.unreadableFolders.append(pathText(native));
                continue;
            }
            if (folder)
                continue;
            if (!it->is_regular_file(typeError)) {
                ++found.passedOver; // never opened: reading a pipe or a device could block
                continue;
            }
            take(native);
            const int count = int(found.files.size());
            if (onFound && count % 200 == 0)
                onFound(count);
        }
    }
    return found;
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

namespace {

// Reads an open file whole, from its current position (its start when only pread touched it);
// 0 or the errno of the failure.
int readWholeOpenFile(int fd, QByteArray& bytes)
{
    int error = 0;
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return errno;
    bytes.resize(qsizetype(std::max<off_t>(info.st_size, 0)));
    qsizetype got = 0;
    for (;;) {
        if (got == bytes.size()) {
            // The size fstat gave is read: one byte more tells the end from a file that grew.
            char extra = 0;
            const ssize_t more = ::read(fd, &extra, 1);
            if (more < 0 && errno == EINTR)
                continue;
            if (more < 0) {
                error = errno;
                break;
            }
            if (more == 0)
                break;
            bytes.append(extra);
            bytes.resize(got + 1 + 64 * 1024);
            ++got;
            continue;
        }
        const ssize_t count = ::read(fd, bytes.data() + got, size_t(bytes.size() - got));
        if (count < 0) {
            if (errno == EINTR)
                continue;
            error = errno;
            break;
        }
        if (count == 0)
            break;
        got += count;
    }
    bytes.truncate(got);
    if (error != 0)
        bytes.clear();
    return error;
}

// Reads a whole file, named by its path's bytes; 0 or the errno of the failure.
int readWholeFile(const QByteArray& native, QByteArray& bytes)
{
    const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    const int error = readWholeOpenFile(fd, bytes);
    ::close(fd);
    return error;
}

// What tells the content of a source file apart between its read and its copy.
struct SourceStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;
    struct timespec modified {};
};

SourceStamp stampOf(const struct stat& info)
{
    return SourceStamp{info.st_dev, info.st_ino, info.st_size, info.st_mtim};
}

bool sameStamp(const SourceStamp& a, const SourceStamp& b)
{
    return a.device == b.device && a.inode == b.inode && a.size == b.size && a.modified.tv_sec == b.modified.tv_sec
           && a.modified.tv_nsec == b.modified.tv_nsec;
}

// Opens a file to read and stamps it: the descriptor, or -1 with errno set.
int openStamped(const QByteArray& native, SourceStamp& stamp, bool* regular = nullptr)
{
    const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (fd >= 0 && ::fstat(fd, &info) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    if (fd >= 0) {
        stamp = stampOf(info);
        if (regular != nullptr)
            *regular = S_ISREG(info.st_mode);
    }
    return fd;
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

// A source file that is no longer the one that was read (replaced, written to, cut short).
constexpr int kSourceChanged = -1;

// Why a source file could not be read or copied.
QString sourceErrorText(int error)
{
    return error == kSourceChanged ? QStringLiteral("the file changed while it was imported") : errnoText(error);
}

// Reads count bytes at offset; 0, the errno, or kSourceChanged when the file ends first.
int readAt(int fd, char* into, qint64 offset, qint64 count)
{
    while (count > 0) {
        const ssize_t got = ::pread(fd, into, size_t(count), off_t(offset));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return errno;
        if (got == 0)
            return kSourceChanged;
        into += got;
        offset += got;
        count -= got;
    }
    return 0;
}

// How much of a file the import reads first to find its pixel data.
constexpr qint64 kHeadReadBytes = 16 * 1024;

bool isNativeLittleEndian(const QString& transferSyntaxUid)
{
    return transferSyntaxUid == QLatin1String("1.2.840.10008.1.2") || transferSyntaxUid == QLatin1String("1.2.840.10008.1.2.1");
}

// A candidate file as the import reads it. Where its header shows uncompressed little-endian pixel
// data, only the header and what follows the pixel data are read: the bytes have the file's size,
// and [unreadFrom, unreadTo) was not read (the managed copy takes those bytes from the file itself).
// Any other file is read whole, with unreadFrom == unreadTo. 0 or the errno.
int readForImport(const QByteArray& native, QByteArray& bytes, SourceStamp& stamp, qint64& unreadFrom,
                  qint64& unreadTo)
{
    unreadFrom = unreadTo = 0;
    bool regular = false;
    const int fd = openStamped(native, stamp, &regular);
    if (fd < 0)
        return errno;
    const auto closeFile = qScopeGuard([fd] { ::close(fd); });
    const qint64 size = stamp.size;
    if (regular && size > 2 * kHeadReadBytes) {
        bytes.resize(qsizetype(size));
        int error = readAt(fd, bytes.data(), 0, kHeadReadBytes);
        if (error == 0) {
            const data::dicom::DicomFileCheckResult head =
                data::dicom::checkDicomBytesHeaderStructure(QByteArrayView(bytes.constData(), kHeadReadBytes));
            const qint64 pixelsEnd = head.pixelDataOffset + head.pixelDataLength;
            if (head && head.pixelDataOffset >= 0 && head.pixelDataLength >= 0 && pixelsEnd > kHeadReadBytes
                && pixelsEnd <= size && isNativeLittleEndian(head.transferSyntaxUid)) {
                error = readAt(fd, bytes.data() + pixelsEnd, pixelsEnd, size - pixelsEnd);
                if (error == 0) {
                    unreadFrom = kHeadReadBytes;
                    unreadTo = pixelsEnd;
                    return 0;
                }
            }
        }
        if (error != 0 && error != kSourceChanged)
            return error;
    }
    // Small files, other encodings, and files whose size changed on the way are read whole, through
    // the descriptor already open (pread left its position at the start).
    return readWholeOpenFile(fd, bytes);
}

// Reads what readForImport left out, from the same file; 0, the errno or kSourceChanged.
int readUnreadPart(const QByteArray& native, QByteArray& bytes, const SourceStamp& stamp, qint64& unreadFrom,
                   qint64& unreadTo)
{
    if (unreadTo <= unreadFrom)
        return 0;
    SourceStamp now;
    const int fd = openStamped(native, now);
    if (fd < 0)
        return errno;
    const auto closeFile = qScopeGuard([fd] { ::close(fd); });
    if (!sameStamp(now, stamp))
        return kSourceChanged;
    if (const int error = readAt(fd, bytes.data() + unreadFrom, unreadFrom, unreadTo - unreadFrom); error != 0)
        return error;
    unreadFrom = unreadTo = 0;
    return 0;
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

// Buffers of files already written, handed back to the readers: a fresh buffer per file would
// cost the allocator's page faults and unmapping on every file.
class BufferPool {
public:
    QByteArray take()
    {
        std::lock_guard lock(mutex);
        if (buffers.empty())
            return QByteArray();
        QByteArray buffer = std::move(buffers.back());
        buffers.pop_back();
        return buffer;
    }
    void give(QByteArray& buffer)
    {
        if (buffer.capacity() > kLargestKept) {
            buffer = QByteArray();
            return;
        }
        buffer.resize(0); // keeps the allocation
        std::lock_guard lock(mutex);
        if (buffers.size() < kMostKept)
            buffers.push_back(std::move(buffer));
        buffer = QByteArray();
    }

private:
    static constexpr qsizetype kLargestKept = 4 * 1024 * 1024;
    static constexpr std::size_t kMostKept = 128;
    std::mutex mutex;
    std::vector<QByteArray> buffers;
};

// One candidate file as the readers left it.
struct ReadFile {
    int error = 0; // errno of the read (or kSourceChanged); 0 when read
    QByteArray bytes; // dropped when the file is no image
    SourceStamp stamp;
    qint64 unreadFrom = 0; // [unreadFrom, unreadTo): the pixel data left in the file
    qint64 unreadTo = 0;
    std::optional<StandaloneDicomInstanceRecord> record;
    DicomInstanceReadFailure failure; // why there is no record
    // The record's managed copy and its URL, worked out beside the read (empty when a UID gives no
    // file name).
    QString target;
    QString targetUri;
};

importing::ImportReadHook& importReadHook()
{
    static importing::ImportReadHook hook;
    return hook;
}

// Readers of an import still inside a file's read while the program ends: see ReadAhead::abandon.
std::atomic<int> readersInFlight{0};

void endProcessIfReadersBusy(int status, void*)
{
    if (readersInFlight.load() == 0)
        return;
    std::fflush(nullptr);
    ::_exit(status);
}

// Reads and parses the candidate files on threads of its own, ahead of the import that takes them
// in walk order, and names each one's managed copy below the managed folder. At most a window of
// files and bytes waits ahead of the taker. The readers hold what they use, so the quit need not
// wait for the reads in flight (a slow disk or a large file): see abandon().
class ReadAhead {
public:
    ReadAhead(const QList<SourceFile>& files, const QString& managed, std::shared_ptr<BufferPool> buffers, int threads)
        : state(std::make_shared<State>(files, managed, std::move(buffers), threads))
    {
        for (int i = 0; i < threads; ++i)
            std::thread([held = state] { held->work(); }).detach();
        quitWatchId = QuitWatch::instance().add([weak = std::weak_ptr<State>(state)] {
            if (const std::shared_ptr<State> held = weak.lock())
                held->abandon();
        });
    }
    ~ReadAhead()
    {
        QuitWatch::instance().remove(quitWatchId);
        stop();
    }
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // The file at index, waiting until it is read; indices are taken in order. Nothing once the
    // read-ahead is abandoned.
    std::optional<ReadFile> take(qsizetype index) { return state->take(index); }

    // The quit: every wait returns at once, and the reads in flight are not waited for. Their files
    // are dropped as they end; a reader still inside a read when the program ends ends it at
    // the exit's first step, before the libraries it reads with are torn down under it.
    void abandon() { state->abandon(); }

    // Lets the readers finish the file they are on and waits for them to leave (not once abandoned).
    void stop() { state->stop(); }

private:
    struct State {
        State(const QList<SourceFile>& files, const QString& managed, std::shared_ptr<BufferPool> buffers, int threads)
            : files(files)
            , managed(managed)
            , buffers(std::move(buffers))
            , running(threads)
            , readHook(importReadHook())
        {
        }

        std::optional<ReadFile> take(qsizetype index)
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return abandoned || results.count(index) != 0; });
            if (abandoned)
                return std::nullopt;
            ReadFile file = std::move(results.at(index));
            results.erase(index);
            taken = index + 1;
            aheadBytes -= file.bytes.size();
            lock.unlock();
            changed.notify_all();
            return file;
        }

        void abandon()
        {
            {
                std::lock_guard lock(mutex);
                abandoned = true;
                stopping = true;
                results.clear();
            }
            changed.notify_all();
            static std::once_flag registered;
            std::call_once(registered, [] { ::on_exit(endProcessIfReadersBusy, nullptr); });
        }

        void stop()
        {
            std::unique_lock lock(mutex);
            stopping = true;
            changed.notify_all();
            changed.wait(lock, [&] { return abandoned || running == 0; });
            results.clear();
        }

        void work()
        {
            ++readersInFlight;
            for (;;) {
                qsizetype index = 0;
                {
                    std::unique_lock lock(mutex);
                    changed.wait(lock, [&] {
                        return stopping || next >= files.size()
                               || (next - taken < kWindowFiles && (aheadBytes < kWindowBytes || next == taken));
                    });
                    if (stopping || next >= files.size())
                        break;
                    index = next++;
                }
                if (readHook)
                    readHook(index);
                ReadFile file = readOne(files.at(index));
                {
                    std::lock_guard lock(mutex);
                    if (abandoned)
                        break;
                    aheadBytes += file.bytes.size();
                    results.emplace(index, std::move(file));
                }
                changed.notify_all();
            }
            {
                std::lock_guard lock(mutex);
                --running;
            }
            changed.notify_all();
            --readersInFlight;
        }

        // Nothing may escape a reader thread: a file too large to hold counts as unreadable.
        ReadFile readOne(const SourceFile& source)
        {
            ReadFile file;
            try {
                file.bytes = buffers->take();
                file.error = readForImport(source.native, file.bytes, file.stamp, file.unreadFrom, file.unreadTo);
                if (file.error != 0)
                    return file;
                file.record =
                    readDicomInstanceRecord(file.bytes, source.path, file.failure, file.unreadTo <= file.unreadFrom);
                if (!file.record && file.failure.needsPixelData) {
                    file.error = readUnreadPart(source.native, file.bytes, file.stamp, file.unreadFrom, file.unreadTo);
                    if (file.error != 0)
                        return file;
                    file.record = readDicomInstanceRecord(file.bytes, source.path, file.failure);
                }
                if (!file.record) {
                    buffers->give(file.bytes);
                    return file;
                }
                file.target = managedCopyPath(managed, file.record->studyInstanceUid, file.record->seriesInstanceUid,
                                              file.record->sopInstanceUid);
                if (!file.target.isEmpty())
                    file.targetUri = QUrl::fromLocalFile(file.target).toString(QUrl::FullyEncoded);
            } catch (const std::exception&) {
                file = ReadFile();
                file.error = ENOMEM;
            }
            return file;
        }

        const QList<SourceFile> files;
        const QString managed;
        const std::shared_ptr<BufferPool> buffers;
        std::mutex mutex;
        std::condition_variable changed;
        std::unordered_map<qsizetype, ReadFile> results;
        qsizetype next = 0;  // the next index a reader takes up
        qsizetype taken = 0; // the next index the import takes
        qint64 aheadBytes = 0;
        int running = 0;
        bool stopping = false;
        bool abandoned = false;
        const importing::ImportReadHook readHook; // the tests' hook when the import started
    };

    static constexpr qsizetype kWindowFiles = 256;
    static constexpr qint64 kWindowBytes = qint64(64) * 1024 * 1024;

    std::shared_ptr<State> state;
    quint64 quitWatchId = 0;
};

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

    void fail(qsizetype index, const QString& file, const QString& reason, StandaloneDicomImportFailureKind kind)
    {
        failures.append({index, StandaloneDicomImportFailure{file, reason, kind, {}, {}, {}}});
    }
    void failNotCopied(qsizetype index, const QString& file, int error)
    {
        StandaloneDicomImportFailure failure{file,
                                             QStringLiteral("cannot write the managed copy: %1").arg(errnoText(error)),
                                             StandaloneDicomImportFailureKind::NotCopied,
                                             {},
                                             {},
                                             errnoText(error)};
        failures.append({index, failure});
    }
    void failNoImage(qsizetype index, const QString& file, const DicomInstanceReadFailure& read)
    {
        StandaloneDicomImportFailure failure{file, read.reason, StandaloneDicomImportFailureKind::NoImage, {}, {}, {}};
        failure.objectKind = read.objectKind;
        failure.sopClassUid = read.sopClassUid;
        failures.append({index, failure});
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

// An import: readers parse the files ahead (threads of its own, fewer than half of the global
// pool), the task's thread looks each batch's instances up and writes their copies under
// temporary names, and a syncing thread flushes the batches to the disk one after another and
// moves their new copies into place while the next ones are read and written. Once a batch is on
// the disk, the task's thread moves the copies that replace stored files into place and stores the
// batch's rows (while the next batch's copies are written), so a batch's rows commit only after its
// sync.
importing::ImportFileHook& importFileHook()
{
    static importing::ImportFileHook hook;
    return hook;
}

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
                tally.fail(index, file, read.failure.reason, StandaloneDicomImportFailureKind::NotDicom);
            return;
        }
        StandaloneDicomInstanceRecord& record = *read.record;
        if (record.studyInstanceUid.isEmpty() || record.seriesInstanceUid.isEmpty()
            || record.sopInstanceUid.isEmpty()) {
            tally.fail(index, file, QStringLiteral("Study, Series or SOP Instance UID missing"),
                       StandaloneDicomImportFailureKind::MissingUid);
            return;
        }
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

namespace importing {

void setImportFileHookForTests(ImportFileHook hook)
{
    importFileHook() = std::move(hook);
}

void setImportReadHookForTests(ImportReadHook hook)
{
    importReadHook() = std::move(hook);
}

void setImportFlushHookForTests(ImportFlushHook hook)
{
    FlushQueue::hook() = std::move(hook);
}

void setWholeFileSystemFlushForTests(std::optional<bool> whole)
{
    FlushQueue::wholeFileSystemFlushForTests() = whole;
}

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
            return ImportRun(&promise, cancel).run(paths);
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
