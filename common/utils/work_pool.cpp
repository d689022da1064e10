#include "common/utils/work_pool.h"

#include <QCoreApplication>
#include <QThread>
#include <QThreadPool>

namespace common::utils {

namespace {

void waitForWork();

struct WorkPool : QThreadPool {
    WorkPool()
    {
        setObjectName(QStringLiteral("velmora-work"));
        setMaxThreadCount(QThread::idealThreadCount());
        // As the application object does for Qt's global pool: its work ends before the
        // application goes, so no task outlives the objects it reports to.
        qAddPostRoutine(waitForWork);
    }
};

Q_GLOBAL_STATIC(WorkPool, pool)

void waitForWork()
{
    if (!pool.isDestroyed())
        pool()->waitForDone();
}

} // namespace

QThreadPool* workPool()
{
    return pool();
}

} // namespace common::utils
