#include "common/utils/work_pool.h"

#include <QThread>
#include <QThreadPool>

namespace common::utils {

namespace {

struct WorkPool : QThreadPool {
    WorkPool()
    {
        setObjectName(QStringLiteral("velmora-work"));
        setMaxThreadCount(QThread::idealThreadCount());
    }
};

// Destroyed with the other statics at exit, waiting for its running tasks, as the global pool is.
Q_GLOBAL_STATIC(WorkPool, pool)

} // namespace

QThreadPool* workPool()
{
    return pool();
}

} // namespace common::utils
