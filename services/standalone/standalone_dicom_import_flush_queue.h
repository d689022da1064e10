#pragma once

// The flushes of an import's copies to the disk, on a thread of their own, in the batches' order.

#include "services/standalone/standalone_dicom_import_service.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace services::standalone::detail {

// Starts writing a finished copy to the disk without waiting, so the disk works while the batch is
// still being put together and the batch's flush only waits for the rest. A hint: the flush is what
// makes the copy durable.
void startWriteback(int fd);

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
    static std::shared_ptr<FlushQueue> start(const QString& managed);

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

    ~FlushQueue();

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
    void work();

    // Moves the copies to place into place, each under the gate; false once the queue is abandoned.
    bool place(Job& job, FlushOutcome& outcome);

    // Flushes the batch's copies to the disk, moves the new ones into place and flushes their
    // folders, before the rows that point to them commit. Where it can, one flush of the file system
    // takes the whole batch, names and bytes: one journal commit and one stream of writes, instead
    // of a wait per file and folder.
    FlushOutcome flush(Job& job);

    int fileSystem = -1;
    bool wholeFileSystem = false;
    importing::ImportFlushHook held; // the tests' hook when the import started
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::shared_ptr<Job>> jobs;
    bool abandoned = false;
    bool closed = false;
};

} // namespace services::standalone::detail
