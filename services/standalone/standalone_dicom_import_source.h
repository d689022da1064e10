#pragma once

// A candidate file of an import on the disk: its name, the stamp that tells its content apart, and
// its reads, by the bytes of its path.

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <ctime>

#include <sys/stat.h>
#include <sys/types.h>

namespace services::standalone::detail {

// A candidate file: opened by the bytes of its path, so a name that is not UTF-8 (Latin-1 from an
// old disc, stray bytes) is read as well as any; named to the user by its text.
struct SourceFile {
    QString path;      // absolute; bytes that are not UTF-8 show as U+FFFD
    QByteArray native; // absolute, as the file system names it
};

// What tells the content of a source file apart between its read and its copy.
struct SourceStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;
    struct timespec modified {};
};

SourceStamp stampOf(const struct stat& info);
bool sameStamp(const SourceStamp& a, const SourceStamp& b);

// Opens a file to read and stamps it: the descriptor, or -1 with errno set.
int openStamped(const QByteArray& native, SourceStamp& stamp, bool* regular = nullptr);

// A source file that is no longer the one that was read (replaced, written to, cut short).
constexpr int kSourceChanged = -1;

// Reads count bytes at offset; 0, the errno, or kSourceChanged when the file ends first.
int readAt(int fd, char* into, qint64 offset, qint64 count);

// Reads a whole file, named by its path's bytes; 0 or the errno of the failure.
int readWholeFile(const QByteArray& native, QByteArray& bytes);

// A candidate file as the import reads it. Where its header shows uncompressed little-endian pixel
// data, only the header and what follows the pixel data are read: the bytes have the file's size,
// and [unreadFrom, unreadTo) was not read (the managed copy takes those bytes from the file itself).
// Any other file is read whole, with unreadFrom == unreadTo. 0 or the errno.
int readForImport(const QByteArray& native, QByteArray& bytes, SourceStamp& stamp, qint64& unreadFrom,
                  qint64& unreadTo);

// Reads what readForImport left out, from the same file; 0, the errno or kSourceChanged.
int readUnreadPart(const QByteArray& native, QByteArray& bytes, const SourceStamp& stamp, qint64& unreadFrom,
                   qint64& unreadTo);

} // namespace services::standalone::detail
