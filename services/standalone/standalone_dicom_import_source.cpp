#include "services/standalone/standalone_dicom_import_source.h"

#include "data/dicom/dicom_file_check.h"

#include <QScopeGuard>

#include <algorithm>

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace services::standalone::detail {

namespace {

// Reads an open file whole, from its current position (its start when only pread touched it);
// 0 or the errno of the failure.
int readWholeOpenFile(int fd, QByteArray& bytes)
{
    int error = 0;
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return errno;
    bytes.resize(qsizetype(std::max<off_t>(info.st_size, 0)));
    qsizetype got = 0;
    for (;;) {
        if (got == bytes.size()) {
            // The size fstat gave is read: one byte more tells the end from a file that grew.
            char extra = 0;
            const ssize_t more = ::read(fd, &extra, 1);
            if (more < 0 && errno == EINTR)
                continue;
            if (more < 0) {
                error = errno;
                break;
            }
            if (more == 0)
                break;
            bytes.append(extra);
            bytes.resize(got + 1 + 64 * 1024);
            ++got;
            continue;
        }
        const ssize_t count = ::read(fd, bytes.data() + got, size_t(bytes.size() - got));
        if (count < 0) {
            if (errno == EINTR)
                continue;
            error = errno;
            break;
        }
        if (count == 0)
            break;
        got += count;
    }
    bytes.truncate(got);
    if (error != 0)
        bytes.clear();
    return error;
}

// How much of a file the import reads first to find its pixel data.
constexpr qint64 kHeadReadBytes = 16 * 1024;

bool isNativeLittleEndian(const QString& transferSyntaxUid)
{
    return transferSyntaxUid == QLatin1String("1.2.840.10008.1.2") || transferSyntaxUid == QLatin1String("1.2.840.10008.1.2.1");
}

} // namespace

// Reads a whole file, named by its path's bytes; 0 or the errno of the failure.
int readWholeFile(const QByteArray& native, QByteArray& bytes)
{
    const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    const int error = readWholeOpenFile(fd, bytes);
    ::close(fd);
    return error;
}

SourceStamp stampOf(const struct stat& info)
{
    return SourceStamp{info.st_dev, info.st_ino, info.st_size, info.st_mtim};
}

bool sameStamp(const SourceStamp& a, const SourceStamp& b)
{
    return a.device == b.device && a.inode == b.inode && a.size == b.size && a.modified.tv_sec == b.modified.tv_sec
           && a.modified.tv_nsec == b.modified.tv_nsec;
}

// Opens a file to read and stamps it: the descriptor, or -1 with errno set.
int openStamped(const QByteArray& native, SourceStamp& stamp, bool* regular)
{
    const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (fd >= 0 && ::fstat(fd, &info) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    if (fd >= 0) {
        stamp = stampOf(info);
        if (regular != nullptr)
            *regular = S_ISREG(info.st_mode);
    }
    return fd;
}

// Reads count bytes at offset; 0, the errno, or kSourceChanged when the file ends first.
int readAt(int fd, char* into, qint64 offset, qint64 count)
{
    while (count > 0) {
        const ssize_t got = ::pread(fd, into, size_t(count), off_t(offset));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return errno;
        if (got == 0)
            return kSourceChanged;
        into += got;
        offset += got;
        count -= got;
    }
    return 0;
}

// A candidate file as the import reads it. Where its header shows uncompressed little-endian pixel
// data, only the header and what follows the pixel data are read: the bytes have the file's size,
// and [unreadFrom, unreadTo) was not read (the managed copy takes those bytes from the file itself).
// Any other file is read whole, with unreadFrom == unreadTo. 0 or the errno.
int readForImport(const QByteArray& native, QByteArray& bytes, SourceStamp& stamp, qint64& unreadFrom,
                  qint64& unreadTo)
{
    unreadFrom = unreadTo = 0;
    bool regular = false;
    const int fd = openStamped(native, stamp, &regular);
    if (fd < 0)
        return errno;
    const auto closeFile = qScopeGuard([fd] { ::close(fd); });
    const qint64 size = stamp.size;
    if (regular && size > 2 * kHeadReadBytes) {
        bytes.resize(qsizetype(size));
        int error = readAt(fd, bytes.data(), 0, kHeadReadBytes);
        if (error == 0) {
            const data::dicom::DicomFileCheckResult head =
                data::dicom::checkDicomBytesHeaderStructure(QByteArrayView(bytes.constData(), kHeadReadBytes));
            const qint64 pixelsEnd = head.pixelDataOffset + head.pixelDataLength;
            if (head && head.pixelDataOffset >= 0 && head.pixelDataLength >= 0 && pixelsEnd > kHeadReadBytes
                && pixelsEnd <= size && isNativeLittleEndian(head.transferSyntaxUid)) {
                error = readAt(fd, bytes.data() + pixelsEnd, pixelsEnd, size - pixelsEnd);
                if (error == 0) {
                    unreadFrom = kHeadReadBytes;
                    unreadTo = pixelsEnd;
                    return 0;
                }
            }
        }
        if (error != 0 && error != kSourceChanged)
            return error;
    }
    // Small files, other encodings, and files whose size changed on the way are read whole, through
    // the descriptor already open (pread left its position at the start).
    return readWholeOpenFile(fd, bytes);
}

// Reads what readForImport left out, from the same file; 0, the errno or kSourceChanged.
int readUnreadPart(const QByteArray& native, QByteArray& bytes, const SourceStamp& stamp, qint64& unreadFrom,
                   qint64& unreadTo)
{
    if (unreadTo <= unreadFrom)
        return 0;
    SourceStamp now;
    const int fd = openStamped(native, now);
    if (fd < 0)
        return errno;
    const auto closeFile = qScopeGuard([fd] { ::close(fd); });
    if (!sameStamp(now, stamp))
        return kSourceChanged;
    if (const int error = readAt(fd, bytes.data() + unreadFrom, unreadFrom, unreadTo - unreadFrom); error != 0)
        return error;
    unreadFrom = unreadTo = 0;
    return 0;
}

} // namespace services::standalone::detail
