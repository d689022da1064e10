/*
 * Detached reader threads and the import meet in one shared State. Each reader claims the next
 * index under the lock, reads and parses that file without it, and parks the result in a map, from
 * which the import takes files by index. A single mutex and condition variable serve both sides:
 * readers wait for room in the window, the import for its file. The threads hold the State by
 * shared pointer, so it outlives the ReadAhead when a quit abandons reads in flight.
 */
#include "services/standalone/standalone_dicom_import_read_ahead.h"

#include "services/standalone/standalone_dicom_import_quit_watch.h"
#include "services/standalone/standalone_dicom_import_service.h"
#include "services/standalone/standalone_library_files.h"

#include <QUrl>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <thread>
#include <unordered_map>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

namespace services::standalone::detail {

namespace {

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
    // _exit skips the stdio flush of a normal exit, so buffered output is written out first.
    std::fflush(nullptr);
    ::_exit(status);
}

} // namespace

struct ReadAhead::State {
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
        // An index already taken, or one past the last file, never turns up in the results: only
        // abandon() would end the wait.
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
        // Exit handlers run in reverse order of registration, so registering this late puts it
        // ahead of the earlier ones; once is enough for several imports.
        std::call_once(registered, [] { ::on_exit(endProcessIfReadersBusy, nullptr); });
    }

    void stop()
    {
        std::unique_lock lock(mutex);
        stopping = true;
        changed.notify_all();
        // An abandoned State is not waited for, so the destructor returns at once after a quit.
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
                // With taken at 10, readers may start files up to index 265. Bytes count only once
                // a file is read, so reads in flight can carry the total past kWindowBytes. When
                // next equals taken nothing is ahead, and a file may start whatever the byte
                // count.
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
                // The results were cleared by abandon() and nobody will take this file, so it is
                // dropped here.
                if (abandoned)
                    break;
                aheadBytes += file.bytes.size();
                results.emplace(index, std::move(file));
            }
            changed.notify_all();
        }
        {
            // Changed under the lock, so stop() cannot miss the last reader leaving between its
            // check and its wait.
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
            // The first parse may work on bytes whose pixel data was left in the file. If it fails
            // for want of them, the range is read in and the parse repeated.
            if (!file.record && file.failure.needsPixelData) {
                file.error = readUnreadPart(source.native, file.bytes, file.stamp, file.unreadFrom, file.unreadTo);
                if (file.error != 0)
                    return file;
                file.record = readDicomInstanceRecord(file.bytes, source.path, file.failure);
            }
            if (!file.record) {
                // give() leaves the bytes empty, so a file without a record adds nothing to
                // aheadBytes.
                buffers->give(file.bytes);
                return file;
            }
            file.nameCopy(managed, file.record->studyInstanceUid, file.record->seriesInstanceUid,
                          file.record->sopInstanceUid);
        } catch (const std::exception&) {
            // Starting afresh drops half-filled fields, so the import sees only the error.
            file = ReadFile();
            file.error = ENOMEM;
        }
        return file;
    }

    // A copy, not a reference: after a quit the readers may outlast the caller's list.
    const QList<SourceFile> files;
    const QString managed;
    const std::shared_ptr<BufferPool> buffers;
    std::mutex mutex;
    std::condition_variable changed;
    std::unordered_map<qsizetype, ReadFile> results;
    qsizetype next = 0;  // the next index a reader takes up
    qsizetype taken = 0; // the next index the import takes
    qint64 aheadBytes = 0;
    // Set to the thread count before any thread starts, so stop() also waits for readers that have
    // yet to run.
    int running = 0;
    bool stopping = false;
    bool abandoned = false;
    const importing::ImportReadHook readHook; // the tests' hook when the import started
};

void ReadFile::nameCopy(const QString& managed, const QString& study, const QString& series, const QString& instance)
{
    target = managedCopyPath(managed, study, series, instance);
    // The import names a copy again when its instance key differs from the UID, so path and URL
    // must change together.
    targetUri = target.isEmpty() ? QString() : QUrl::fromLocalFile(target).toString(QUrl::FullyEncoded);
}

ReadAhead::ReadAhead(const QList<SourceFile>& files, const QString& managed, std::shared_ptr<BufferPool> buffers,
                     int threads)
    : state(std::make_shared<State>(files, managed, std::move(buffers), threads))
{
    for (int i = 0; i < threads; ++i)
        std::thread([held = state] { held->work(); }).detach();
    // A weak pointer, so that the watch does not keep the State and its buffers alive.
    quitWatchId = QuitWatch::instance().add([weak = std::weak_ptr<State>(state)] {
        if (const std::shared_ptr<State> held = weak.lock())
            held->abandon();
    });
}

ReadAhead::~ReadAhead()
{
    QuitWatch::instance().remove(quitWatchId);
    stop();
}

std::optional<ReadFile> ReadAhead::take(qsizetype index)
{
    return state->take(index);
}

void ReadAhead::abandon()
{
    state->abandon();
}

void ReadAhead::stop()
{
    state->stop();
}

} // namespace services::standalone::detail

namespace services::standalone::importing {

void setImportReadHookForTests(ImportReadHook hook)
{
    detail::importReadHook() = std::move(hook);
}

} // namespace services::standalone::importing
