#pragma once

// The import's readers: they read and parse the candidate files ahead of the import.

#include "services/standalone/standalone_dicom_database_records.h"
#include "services/standalone/standalone_dicom_import_source.h"
#include "services/standalone/standalone_dicom_instance_read.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace services::standalone::detail {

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

    // Names the managed copy "<managed>/<study>/<series>/<instance>.dcm" (see managedCopyPath).
    void nameCopy(const QString& managed, const QString& study, const QString& series, const QString& instance);
};

// Reads and parses the candidate files on threads of its own, ahead of the import that takes them
// in walk order, and names each one's managed copy below the managed folder. At most a window of
// files and bytes waits ahead of the taker. The readers hold what they use, so the quit need not
// wait for the reads in flight (a slow disk or a large file): see abandon().
class ReadAhead {
public:
    ReadAhead(const QList<SourceFile>& files, const QString& managed, std::shared_ptr<BufferPool> buffers, int threads);
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // The file at index, waiting until it is read; indices are taken in order. Nothing once the
    // read-ahead is abandoned.
    std::optional<ReadFile> take(qsizetype index);

    // The quit: every wait returns at once, and the reads in flight are not waited for. Their files
    // are dropped as they end; a reader still inside a read when the program ends ends it at
    // the exit's first step, before the libraries it reads with are torn down under it.
    void abandon();

    // Lets the readers finish the file they are on and waits for them to leave (not once abandoned).
    void stop();

private:
    struct State;

    static constexpr qsizetype kWindowFiles = 256;
    static constexpr qint64 kWindowBytes = qint64(64) * 1024 * 1024;

    std::shared_ptr<State> state;
    quint64 quitWatchId = 0;
};

} // namespace services::standalone::detail
