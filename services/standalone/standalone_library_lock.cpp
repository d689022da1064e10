#include "services/standalone/standalone_library_lock.h"

#include <QDebug>
#include <QFileInfo>
#include <QHash>
#include <QLockFile>
#include <QMutex>
#include <QMutexLocker>
#include <QSysInfo>

#include <memory>

#include <cerrno>
#include <csignal>

namespace services::standalone {

namespace {

struct HeldLocks {
    QMutex mutex;
    QHash<QString, std::shared_ptr<QLockFile>> locks; // by absolute library path
};

HeldLocks& heldLocks()
{
    static HeldLocks held;
    return held;
}

QString keyOf(const QString& databasePath)
{
    return QFileInfo(databasePath).absoluteFilePath();
}

} // namespace

QString StandaloneLibraryLock::lockFilePath(const QString& databasePath)
{
    return keyOf(databasePath) + QStringLiteral(".lock");
}

StandaloneLibraryLock::Result StandaloneLibraryLock::acquire(const QString& databasePath)
{
    const QString key = keyOf(databasePath);
    HeldLocks& held = heldLocks();
    QMutexLocker locker(&held.mutex);
    if (held.locks.contains(key))
        return Result::Acquired;
    auto lock = std::make_shared<QLockFile>(lockFilePath(key));
    // Only a dead owner makes a lock stale: a program may run for days on its library.
    lock->setStaleLockTime(0);
    if (lock->tryLock(0)) {
        held.locks.insert(key, std::move(lock));
        return Result::Acquired;
    }
    if (lock->error() == QLockFile::LockFailedError) {
        qint64 pid = 0;
        QString host;
        QString application;
        const bool known = lock->getLockInfo(&pid, &host, &application);
        // A lock whose owner has ended, left where it cannot be removed (a library on a
        // read-only mount): nobody holds the library, which this process can only read.
        if (known && pid > 0 && host == QSysInfo::machineHostName() && ::kill(pid_t(pid), 0) != 0 && errno == ESRCH) {
            qWarning().noquote() << "单机 DICOM 资料库锁文件已失效但无法移除" << ("pid=" + QString::number(pid))
                                 << ("lockFile=" + lockFilePath(key));
            return Result::Failed;
        }
        qInfo().noquote() << "单机 DICOM 资料库已被其他进程占用" << ("pid=" + QString::number(pid))
                          << ("databasePath=" + key);
        return Result::HeldElsewhere;
    }
    qWarning().noquote() << "单机 DICOM 资料库锁文件无法创建" << ("error=" + QString::number(int(lock->error())))
                         << ("lockFile=" + lockFilePath(key));
    return Result::Failed;
}

bool StandaloneLibraryLock::isHeld(const QString& databasePath)
{
    HeldLocks& held = heldLocks();
    QMutexLocker locker(&held.mutex);
    return held.locks.contains(keyOf(databasePath));
}

void StandaloneLibraryLock::release(const QString& databasePath)
{
    std::shared_ptr<QLockFile> lock;
    {
        HeldLocks& held = heldLocks();
        QMutexLocker locker(&held.mutex);
        lock = held.locks.take(keyOf(databasePath));
    }
    if (lock)
        lock->unlock();
}

} // namespace services::standalone
