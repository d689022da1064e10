#pragma once

// The library's log index file (the "-shm" beside the library file) made a file nobody may write,
// as the system's administrator does with chattr +i: its pages are written back to the disk first,
// as the system does within half a minute, so the program's next write into its mapping of the
// file asks the kernel again, which refuses it. Needs root and a file system with the flag.

#include <QByteArray>
#include <QFile>
#include <QString>

#include <cerrno>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace velmora::test {

// Sets or clears the file's immutable flag: 0, or the errno of the failure.
inline int setFileImmutable(const QString& file, bool immutable)
{
    const int fd = ::open(QFile::encodeName(file).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    int flags = 0;
    int result = ::ioctl(fd, FS_IOC_GETFLAGS, &flags);
    if (result == 0) {
        flags = immutable ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        result = ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    const int error = result == 0 ? 0 : errno;
    ::close(fd);
    return error;
}

// Writes the library's log index back to the disk and marks it immutable: 0, or the errno of the
// failure (ENOENT: no index, the library is not in write-ahead-log mode).
inline int freezeLibraryIndex(const QString& databasePath)
{
    const QString index = databasePath + QStringLiteral("-shm");
    const int fd = ::open(QFile::encodeName(index).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    const int synced = ::fdatasync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return synced != 0 ? synced : setFileImmutable(index, true);
}

inline int thawLibraryIndex(const QString& databasePath)
{
    return setFileImmutable(databasePath + QStringLiteral("-shm"), false);
}

} // namespace velmora::test
