/*
 * Passes a load's finished future to each listener once: `ended`, guarded by the mutex, decides
 * whether a listener queues in `waiting` or runs at once.
 */
#include "data/dicom/frame_records.h"

#include <QMutexLocker>

#include <utility>

namespace data::dicom::cache {

void FrameReadListeners::add(Listener listener)
{
    if (!listener)
        return;
    QMutexLocker locker(&mutex);
    if (!ended) {
        waiting.push_back(std::move(listener));
        return;
    }
    const QFuture<ImageFrame> finished = finishedFuture;
    // Listeners run unlocked, since one that calls add again would deadlock on this non-recursive
    // mutex.
    locker.unlock();
    listener(finished);
}

void FrameReadListeners::readEnded(const QFuture<ImageFrame>& finished)
{
    std::vector<Listener> toRun;
    {
        QMutexLocker locker(&mutex);
        if (ended)
            return;
        ended = true;
        finishedFuture = finished;
        toRun.swap(waiting);
    }
    for (const Listener& listener : toRun)
        listener(finished);
}

} // namespace data::dicom::cache
