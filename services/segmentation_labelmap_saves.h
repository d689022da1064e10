#pragma once

// Label-map saves. Saves of one segmentation run one after another on the library's task
// queue (so a clear and a save never overlap); a save requested while one runs waits, and
// a newer request replaces the waiting one. Deleting the segmentation drops the waiting
// save, and a running save that completes afterwards takes its file away again.

#include "services/segmentation_export.h"
#include "services/segmentation_service.h"
#include "services/segmentation_service_internal.h"
#include "services/standalone/standalone_dicom_database_records.h"
#include "services/standalone/standalone_dicom_import_service.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QMutexLocker>
#include <QString>
#include <QWaitCondition>

#include <functional>
#include <optional>
#include <utility>

namespace services::segmentationInternal {

struct SaveJob {
    segmentationExport::NiftiLabelmapExportInput snapshot;
    QString finalPath;
    QString segmentationId;
    QString contextText; // empty: the autosave after an edit
    quint64 generation = 0;
    quint64 clearCount = 0; // the library's clears when the save was asked for
    bool askedDuringClear = false;
    // The segmentation's row, stored only once this file is in place (an import's first save).
    std::optional<standalone::StandaloneSegmentationRecord> row;
};

// Reports a step of an imported segmentation's first save to the tests' hook.
void labelmapImportStep(const char* step, const QString& path);

// Segmentations whose latest save failed; the user is told at the first failure of each.
class SaveFailures {
public:
    static SaveFailures& instance()
    {
        static SaveFailures failures;
        return failures;
    }

    void setHandler(SegmentationService::LabelmapSaveFailureHandler value)
    {
        QMutexLocker locker(&mutex);
        handler = std::move(value);
    }

    void failed(const QString& segmentationId, const QString& reason)
    {
        QMutexLocker locker(&mutex);
        const bool toldBefore = failing.contains(segmentationId);
        failing.insert(segmentationId, reason);
        if (toldBefore)
            return;
        SegmentationService::LabelmapSaveFailureHandler told = handler;
        locker.unlock();
        QCoreApplication* app = QCoreApplication::instance();
        if (!told || app == nullptr)
            return;
        QMetaObject::invokeMethod(app, [told, segmentationId, reason] { told(segmentationId, reason); },
                                  Qt::QueuedConnection);
    }

    void succeeded(const QString& segmentationId)
    {
        QMutexLocker locker(&mutex);
        failing.remove(segmentationId);
    }

    QList<QString> ids()
    {
        QMutexLocker locker(&mutex);
        return failing.keys();
    }

    QString reason(const QString& segmentationId)
    {
        QMutexLocker locker(&mutex);
        return failing.value(segmentationId);
    }

private:
    QMutex mutex;
    QHash<QString, QString> failing; // id -> the latest failure's reason
    SegmentationService::LabelmapSaveFailureHandler handler;
};

void runSaveJob(const SaveJob& job);

class LabelmapSaveQueue {
public:
    static LabelmapSaveQueue& instance()
    {
        static LabelmapSaveQueue queue;
        return queue;
    }

    void submit(SaveJob job)
    {
        QMutexLocker locker(&mutex);
        Entry& entry = entries[job.segmentationId];
        job.generation = entry.generation;
        if (entry.running) {
            entry.waiting = std::move(job);
            return;
        }
        entry.running = true;
        ++runningCount;
        locker.unlock();
        const QString id = job.segmentationId;
        // The future is not kept: nobody waits on a save but waitForIdle.
        (void)standalone::StandaloneDicomImportService::instance().runInLibraryOrder([this, id, job]() {
            runChain(id, job);
            return true;
        });
    }

    void discard(const QString& segmentationId)
    {
        QMutexLocker locker(&mutex);
        auto it = entries.find(segmentationId);
        if (it == entries.end())
            return;
        it->waiting.reset();
        ++it->generation;
    }

    // True while the job's segmentation has not been deleted since the job was queued.
    // Called with the final file in place, so a deletion racing the save removes it here. `andThen`
    // runs while no deletion can discard the job, so a row it stores is one the deletion removes.
    bool stillWanted(const SaveJob& job, const std::function<void()>& andThen = {})
    {
        QMutexLocker locker(&mutex);
        const auto it = entries.constFind(job.segmentationId);
        if (it != entries.cend() && it->generation == job.generation) {
            if (andThen)
                andThen();
            return true;
        }
        QFile::remove(job.finalPath);
        return false;
    }

    bool waitForIdle(int timeoutMs)
    {
        QDeadlineTimer deadline(timeoutMs);
        QMutexLocker locker(&mutex);
        while (runningCount > 0) {
            if (!idle.wait(&mutex, deadline))
                return runningCount == 0;
        }
        return true;
    }

private:
    struct Entry {
        bool running = false;
        std::optional<SaveJob> waiting;
        quint64 generation = 0;
    };

    void runChain(const QString& segmentationId, SaveJob job)
    {
        for (;;) {
            runSaveJob(job);
            QMutexLocker locker(&mutex);
            Entry& entry = entries[segmentationId];
            if (entry.waiting) {
                job = std::move(*entry.waiting);
                entry.waiting.reset();
                continue;
            }
            entries.remove(segmentationId);
            --runningCount;
            idle.wakeAll();
            return;
        }
    }

    QMutex mutex;
    QWaitCondition idle;
    QHash<QString, Entry> entries;
    int runningCount = 0;
};

} // namespace services::segmentationInternal
