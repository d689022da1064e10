#include "services/standalone/standalone_dicom_import_flush_queue.h"

#include <QFile>

#include <algorithm>
#include <atomic>
#include <thread>

#include <cerrno>

#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace services::standalone::detail {

void startWriteback(int fd)
{
    ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

namespace {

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

} // namespace

std::shared_ptr<FlushQueue> FlushQueue::start(const QString& managed)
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

FlushQueue::~FlushQueue()
{
    if (fileSystem >= 0)
        ::close(fileSystem);
}

void FlushQueue::work()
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

bool FlushQueue::place(Job& job, FlushOutcome& outcome)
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

FlushOutcome FlushQueue::flush(Job& job)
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

} // namespace services::standalone::detail

namespace services::standalone::importing {

void setImportFlushHookForTests(ImportFlushHook hook)
{
    detail::FlushQueue::hook() = std::move(hook);
}

void setWholeFileSystemFlushForTests(std::optional<bool> whole)
{
    detail::FlushQueue::wholeFileSystemFlushForTests() = whole;
}

} // namespace services::standalone::importing
