/*
 * Builds a ZIP archive record by record, with zlib doing the compression. writeZipArchive lays
 * down a local header, the name, the deflated data and a data descriptor for each input, then a
 * central directory and an end record. writeDeflatedFile streams one file and fills in its
 * checksum and sizes, which the descriptor and the central directory both repeat. Sizes and
 * offsets must fit in 32 bits, since only the classic records are written; beyond that the write
 * fails. uniqueEntryName is separate: the writer takes entry names as given and does not compare
 * them.
 */
#include "services/standalone/standalone_dicom_zip_writer.h"

#include <QFile>
#include <QIODevice>
#include <QSaveFile>
#include <QtEndian>

#include <zlib.h>

#include <array>
#include <limits>
#include <vector>

namespace services::standalone::zip {

namespace {

constexpr qint64 kChunkSize = 65536;
constexpr quint64 kMax32 = std::numeric_limits<quint32>::max();
constexpr quint16 kVersion = 20;
// 0x0008 (bit 3) announces the descriptor and 0x0800 (bit 11) the UTF-8 name. The local and
// central headers both carry this value, so a change here must match what is written after the
// data.
constexpr quint16 kFlags = 0x0808; // data descriptor follows, UTF-8 name
constexpr quint16 kMethodDeflate = 8;

// Fixes the byte order whatever the host's: 20 is appended as the bytes 14 00.
void putLe16(QByteArray& out, quint16 value)
{
    std::array<uchar, 2> bytes{};
    qToLittleEndian(value, bytes.data());
    out.append(reinterpret_cast<const char*>(bytes.data()), 2);
}

void putLe32(QByteArray& out, quint32 value)
{
    std::array<uchar, 4> bytes{};
    qToLittleEndian(value, bytes.data());
    out.append(reinterpret_cast<const char*>(bytes.data()), 4);
}

// The result is false in every case, so a caller can record the error and leave in one statement;
// a null error is accepted.
bool fail(ZipWriteError* error, int code, const QString& message = QString())
{
    if (error) {
        error->code = code;
        error->message = message;
    }
    return false;
}

// Replaces what some extractors read as a folder or drive separator, and control
// characters, so every entry stays a plain name inside the target folder.
QString plainNamePart(const QString& text)
{
    QString out = text;
    for (QChar& c : out) {
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c == QLatin1Char(':') || c.unicode() < 0x20
            || c.unicode() == 0x7f)
            c = QLatin1Char('_');
    }
    return out;
}

// True for empty text as well.
bool onlyDots(const QString& text)
{
    for (const QChar c : text) {
        if (c != QLatin1Char('.'))
            return false;
    }
    return true;
}

} // namespace

// Packs hours, minutes and halved seconds into 5, 6 and 5 bits: 13:45:30 gives 26624 + 1440 + 15 =
// 28079. An odd second is rounded down.
quint16 dosTimeOf(const QDateTime& localTime)
{
    if (!localTime.isValid())
        return 0;
    const QTime time = localTime.time();
    return quint16(time.hour() * 2048 + time.minute() * 32 + time.second() / 2);
}

quint16 dosDateOf(const QDateTime& localTime)
{
    // 0x0021 is month 1 and day 1 of 1980; a plain 0 would name month 0 and day 0.
    if (!localTime.isValid())
        return 0x0021;
    const QDate date = localTime.date();
    // The year has 7 bits counted from 1980, hence the upper bound of 2107. Only the year is
    // clamped; month and day stay.
    const int year = qBound(1980, date.year(), 2107);
    return quint16((year - 1980) * 512 + date.month() * 32 + date.day());
}

// Splits at the last dot, so a second "a.b.dcm" becomes "a.b-2.dcm". The chosen name is added to
// usedNames, so one set must serve all files of an archive.
QString uniqueEntryName(const QFileInfo& source, QSet<QString>& usedNames)
{
    QString base = plainNamePart(source.completeBaseName());
    const QString suffix = plainNamePart(source.suffix());
    // A file named "..." has the base ".." and no suffix: never let a name be a
    // parent-folder reference.
    if (base.isEmpty() || (suffix.isEmpty() && onlyDots(base)))
        base = QStringLiteral("dicom");

    QString candidate = suffix.isEmpty() ? base : QStringLiteral("%1.%2").arg(base, suffix);
    for (int n = 2; usedNames.contains(candidate); ++n) {
        candidate = suffix.isEmpty() ? QStringLiteral("%1-%2").arg(base).arg(n)
                                     : QStringLiteral("%1-%2.%3").arg(base).arg(n).arg(suffix);
    }
    usedNames.insert(candidate);
    return candidate;
}

// Needs both devices open. The entry's checksum and sizes are set only on success, after the
// compressor has been released.
bool writeDeflatedFile(QIODevice& archive, QFile& source, ZipEntryWritten& entry, ZipWriteError* error)
{
    z_stream stream{};
    // The negative window size asks for raw deflate data without zlib's own header and trailer,
    // which is what a ZIP entry holds.
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return fail(error, ZipCompressorInitFailed);

    const QString sourcePath = QFileInfo(source).absoluteFilePath();
    std::vector<char> input(kChunkSize);
    std::vector<char> output(kChunkSize);
    uLong crc = crc32(0L, Z_NULL, 0);
    quint64 uncompressed = 0;
    quint64 compressed = 0;

    // Once deflateInit2 has succeeded, every failure must go through here, or the compressor's
    // memory leaks.
    const auto failEnded = [&](int code, const QString& message = QString()) {
        deflateEnd(&stream);
        return fail(error, code, message);
    };

    for (;;) {
        const qint64 got = source.read(input.data(), kChunkSize);
        if (got < 0 || source.error() != QFileDevice::NoError)
            return failEnded(ZipReadSourceFailed, sourcePath);
        // Asked after the read, so the last chunk itself carries Z_FINISH. An empty file takes
        // this path too: zero bytes are read and deflate still emits a short, complete stream.
        const bool atEnd = source.atEnd();
        crc = crc32(crc, reinterpret_cast<const Bytef*>(input.data()), uInt(got));
        uncompressed += quint64(got);

        stream.next_in = reinterpret_cast<Bytef*>(input.data());
        stream.avail_in = uInt(got);
        const int flush = atEnd ? Z_FINISH : Z_NO_FLUSH;
        bool finished = false;
        // A full output buffer may mean more is pending, so deflate runs again until it leaves
        // room. By then the input is used up and the next read may overwrite it.
        do {
            stream.next_out = reinterpret_cast<Bytef*>(output.data());
            stream.avail_out = uInt(kChunkSize);
            const int result = deflate(&stream, flush);
            if (result == Z_STREAM_END) {
                finished = true;
            } else if (result != Z_OK && result != Z_BUF_ERROR) {
                // Z_BUF_ERROR only says no progress was possible this call (the last
                // call filled the buffer exactly and nothing was pending): not an error.
                return failEnded(ZipCompressFailed, sourcePath);
            }
            const qint64 produced = kChunkSize - qint64(stream.avail_out);
            compressed += quint64(produced);
            if (produced > 0 && archive.write(output.data(), produced) != produced)
                return failEnded(ZipWriteDataFailed);
        } while (stream.avail_out == 0);

        // Checked after each chunk and before the casts below, which would otherwise cut the
        // totals silently.
        if (compressed > kMax32 || uncompressed > kMax32)
            return failEnded(Zip32LimitExceeded);
        if (finished) {
            deflateEnd(&stream);
            entry.crc32 = quint32(crc);
            entry.compressedSize = quint32(compressed);
            entry.uncompressedSize = quint32(uncompressed);
            return true;
        }
    }
}

bool writeZipArchive(const QList<ZipEntryInput>& entries, const QString& zipFilePath, ZipWriteError* error)
{
    // Gives the reset below and the later calls a target when the caller passed null.
    ZipWriteError ownError;
    ZipWriteError* const err = error ? error : &ownError;
    *err = ZipWriteError{};

    // The end record counts entries in 16 bits; more would make a broken archive.
    if (entries.size() > 0xFFFF)
        return fail(err, Zip32LimitExceeded);

    // Dropping the save file without commit() discards its temporary file, so the
    // target keeps whatever it held before.
    QSaveFile archive(zipFilePath);
    if (!archive.open(QIODevice::WriteOnly))
        return fail(err, ZipCreateFailed, zipFilePath);

    QList<ZipEntryWritten> written;
    written.reserve(entries.size());
    for (const ZipEntryInput& input : entries) {
        QFile source(input.absolutePath);
        if (!source.open(QIODevice::ReadOnly))
            return fail(err, ZipReadSourceFailed, input.absolutePath);
        // Refuses an oversized source before compressing it; writeDeflatedFile still counts,
        // because the output can be larger than the input.
        if (quint64(source.size()) > kMax32)
            return fail(err, Zip32LimitExceeded);
        // Taken before the header is written, as the central directory must point at the header's
        // first byte.
        const qint64 offset = archive.pos();
        if (offset < 0 || quint64(offset) > kMax32)
            return fail(err, Zip32LimitExceeded);

        ZipEntryWritten entry;
        entry.entryName = input.entryName;
        entry.localHeaderOffset = quint32(offset);
        const QDateTime modified = QFileInfo(source).lastModified(); // local time
        entry.dosTime = dosTimeOf(modified);
        entry.dosDate = dosDateOf(modified);

        const QByteArray name = input.entryName.toUtf8();
        // The length field has 16 bits and counts UTF-8 bytes, not characters.
        if (name.size() > 0xFFFF)
            return fail(err, ZipWriteLocalHeaderFailed);
        QByteArray header;
        header.reserve(30);
        putLe32(header, 0x04034b50);
        putLe16(header, kVersion);
        putLe16(header, kFlags);
        putLe16(header, kMethodDeflate);
        putLe16(header, entry.dosTime);
        putLe16(header, entry.dosDate);
        // Checksum and both sizes are unknown until the data has been streamed, so they stay zero
        // here and follow in the descriptor.
        putLe32(header, 0);
        putLe32(header, 0);
        putLe32(header, 0);
        putLe16(header, quint16(name.size()));
        putLe16(header, 0);
        archive.write(header);
        if (archive.write(name) != name.size())
            return fail(err, ZipWriteLocalHeaderFailed);

        if (!writeDeflatedFile(archive, source, entry, err))
            return false;

        QByteArray descriptor;
        descriptor.reserve(16);
        putLe32(descriptor, 0x08074b50);
        putLe32(descriptor, entry.crc32);
        putLe32(descriptor, entry.compressedSize);
        putLe32(descriptor, entry.uncompressedSize);
        archive.write(descriptor);
        written.append(entry);
    }

    const qint64 centralOffset = archive.pos();
    if (centralOffset < 0 || quint64(centralOffset) > kMax32)
        return fail(err, Zip32LimitExceeded);
    // Works from the saved entries, so times, sizes and offsets agree with what was written before
    // the data directory.
    for (const ZipEntryWritten& entry : std::as_const(written)) {
        const QByteArray name = entry.entryName.toUtf8();
        QByteArray header;
        header.reserve(46);
        putLe32(header, 0x02014b50);
        putLe16(header, kVersion);
        putLe16(header, kVersion);
        putLe16(header, kFlags);
        putLe16(header, kMethodDeflate);
        putLe16(header, entry.dosTime);
        putLe16(header, entry.dosDate);
        putLe32(header, entry.crc32);
        putLe32(header, entry.compressedSize);
        putLe32(header, entry.uncompressedSize);
        putLe16(header, quint16(name.size()));
        putLe16(header, 0);
        putLe16(header, 0);
        putLe16(header, 0);
        putLe16(header, 0);
        putLe32(header, 0);
        putLe32(header, entry.localHeaderOffset);
        archive.write(header);
        if (archive.write(name) != name.size())
            return fail(err, ZipWriteCentralDirectoryFailed);
    }
    const qint64 centralEnd = archive.pos();
    if (centralEnd < 0 || quint64(centralEnd) > kMax32)
        return fail(err, Zip32LimitExceeded);

    QByteArray end;
    end.reserve(22);
    putLe32(end, 0x06054b50);
    putLe16(end, 0);
    putLe16(end, 0);
    // Entries on this disk and in total: equal, as the archive is a single volume. An empty list
    // still yields a valid archive of just this 22-byte record.
    putLe16(end, quint16(written.size()));
    putLe16(end, quint16(written.size()));
    putLe32(end, quint32(centralEnd - centralOffset));
    putLe32(end, quint32(centralOffset));
    putLe16(end, 0);
    archive.write(end);

    // Moves the finished file to its target name. It also fails if an earlier write to the save
    // file failed.
    if (!archive.commit())
        return fail(err, ZipSaveFailed, zipFilePath);
    return true;
}

} // namespace services::standalone::zip
