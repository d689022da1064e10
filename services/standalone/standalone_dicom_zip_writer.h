#pragma once

// The ZIP writer behind the series export: flat entries, raw deflate streamed in
// 64 KiB chunks, data descriptors, 32-bit fields only. Kept apart from the export
// service so its pieces can be exercised without a library database.

#include <QDateTime>
#include <QFileInfo>
#include <QList>
#include <QSet>
#include <QString>
#include <QtGlobal>

class QFile;
class QIODevice;

namespace services::standalone::zip {

// Error codes of an export, as reported in StandaloneDicomExportSeriesResult::errorCode.
enum ZipErrorCode : int {
    ZipOk = 0,
    ZipInvalidParameters = 1,
    ZipCompressorInitFailed = 2,
    ZipReadSourceFailed = 3,
    ZipCompressFailed = 4,
    ZipWriteDataFailed = 5,
    Zip32LimitExceeded = 6,
    ZipNoExportableFiles = 7,
    ZipCreateFailed = 8,
    ZipWriteLocalHeaderFailed = 9,
    ZipWriteDescriptorFailed = 10,
    ZipWriteCentralDirectoryFailed = 11,
    ZipSaveFailed = 12,
    ZipExportFailed = 13,
};

struct ZipEntryInput {
    QString absolutePath;
    QString entryName;
};

struct ZipEntryWritten {
    QString entryName;
    quint32 crc32 = 0;
    quint32 compressedSize = 0;
    quint32 uncompressedSize = 0;
    quint32 localHeaderOffset = 0;
    quint16 dosTime = 0;
    quint16 dosDate = 0x0021;
};

struct ZipWriteError {
    int code = 0;
    QString message;
};

// MS-DOS time and date of a local modification time; an invalid time gives
// 00:00:00 on 1980-01-01, years outside 1980..2107 are clamped.
quint16 dosTimeOf(const QDateTime& localTime);
quint16 dosDateOf(const QDateTime& localTime);

// A flat name for the source that is not yet in usedNames ("name.dcm",
// "name-2.dcm", ...), added to usedNames. Never holds a folder part.
QString uniqueEntryName(const QFileInfo& source, QSet<QString>& usedNames);

// Streams the open source through raw deflate into the archive and fills the
// entry's CRC-32 and sizes. On failure fills error (when given) and returns false.
bool writeDeflatedFile(QIODevice& archive, QFile& source, ZipEntryWritten& entry, ZipWriteError* error);

// Writes the entries as one archive at zipFilePath through a save file that
// replaces the target only when everything succeeded. False with error filled
// (code 13 when nothing more specific applies) on failure.
bool writeZipArchive(const QList<ZipEntryInput>& entries, const QString& zipFilePath, ZipWriteError* error);

} // namespace services::standalone::zip
