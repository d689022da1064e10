/*
 * Writes a segmentation label map as a single-file NIfTI-1 image, gzip-compressed when the path
 * ends in .gz. The header, with an optional XML table of segment names, is built in memory first;
 * the voxels then follow slice by slice through one reused buffer. Rows and slices are written in
 * reverse order, and writeGeometry describes exactly that reversed order, so the two must change
 * together. exportLabelmapSnapshotAtomically wraps the export for saving over an existing file: it
 * writes a temporary file, syncs it to disk and renames it into place.
 */
#include "services/segmentation_export.h"

#include "services/standalone/standalone_library_files.h"

#include <QByteArray>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QXmlStreamWriter>

#include <zlib.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace services::segmentationExport {

namespace {

constexpr qsizetype kHeaderSize = 348;
// The 348-byte header plus the four extension flag bytes, which are present even when no extension
// follows.
constexpr qsizetype kVoxelOffsetWithoutExtension = 352;
// The header stores each dimension as a signed 16-bit integer, and this is its largest value.
constexpr int kMaxDimension = 32767;
// gzwrite reports the bytes written as an int, so one call must not be given more than an int can
// hold.
constexpr std::int64_t kMaxGzwriteLength = 2147483647;

[[noreturn]] void fail(const char* key)
{
    throw std::runtime_error(key);
}

void writeInt32(QByteArray& buffer, qsizetype position, int value)
{
    // Shifting bits out one byte at a time gives little-endian output on any host: 348 is 0x15C
    // and becomes 5C 01 00 00. The position must lie inside the buffer, as these writers do not
    // extend it on purpose.
    const auto bits = static_cast<std::uint32_t>(value);
    for (int i = 0; i < 4; ++i)
        buffer[position + i] = char((bits >> (8 * i)) & 0xFFu);
}

void writeInt16(QByteArray& buffer, qsizetype position, int value)
{
    // Only the low 16 bits survive, which is why exportNiftiLabelmap rejects larger dimensions
    // before the header is built. 300 is 0x12C and becomes 2C 01.
    const auto bits = static_cast<std::uint16_t>(value);
    buffer[position] = char(bits & 0xFFu);
    buffer[position + 1] = char((bits >> 8) & 0xFFu);
}

void writeFloat32(QByteArray& buffer, qsizetype position, float value)
{
    std::uint32_t bits = 0;
    // Copying the bytes takes the float's bit pattern unchanged; a cast would convert the number
    // instead.
    std::memcpy(&bits, &value, sizeof bits);
    writeInt32(buffer, position, static_cast<int>(bits));
}

// The bit pattern of 1.0f: 00 00 80 3F.
void writeInt32(QByteArray& buffer, qsizetype position)
{
    writeFloat32(buffer, position, 1.0f);
}

// Lists the named labels by ascending index. The stable sort keeps segments with equal indices in
// their given order.
QByteArray buildLabelXml(const QList<services::models::SegmentEntity>& segments)
{
    QList<services::models::SegmentEntity> sorted = segments;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.segmentIndex < b.segmentIndex; });
    QByteArray xml;
    QXmlStreamWriter writer(&xml);
    writer.setAutoFormatting(false);
    writer.writeStartDocument(QStringLiteral("1.0"));
    writer.writeStartElement(QStringLiteral("CaretExtension"));
    writer.writeStartElement(QStringLiteral("LabelTable"));
    for (const auto& segment : sorted) {
        // Indices of zero and below get no entry in the table.
        if (segment.segmentIndex <= 0)
            continue;
        // An unnamed segment with index 3 is written as "Label 3".
        const QString name =
            segment.label.isEmpty() ? QStringLiteral("Label %1").arg(segment.segmentIndex) : segment.label;
        writer.writeStartElement(QStringLiteral("Label"));
        writer.writeAttribute(QStringLiteral("Key"), QString::number(segment.segmentIndex));
        writer.writeCharacters(name);
        writer.writeEndElement();
    }
    writer.writeEndElement();
    writer.writeEndElement();
    writer.writeEndDocument();
    if (!xml.endsWith('\n'))
        xml.append('\n');
    return xml;
}

using Matrix3 = std::array<std::array<double, 3>, 3>; // [row][column]

// Quaternion (b, c, d) of a proper rotation, as the NIfTI-1 reference library derives it.
std::array<double, 3> quaternionOf(const Matrix3& r)
{
    // For a rotation matrix, one plus the trace equals four times the square of the quaternion's
    // scalar part a. When that is large enough, dividing by a is accurate.
    double a = r[0][0] + r[1][1] + r[2][2] + 1.0;
    double b = 0.0, c = 0.0, d = 0.0;
    if (a > 0.5) {
        a = 0.5 * std::sqrt(a);
        b = 0.25 * (r[2][1] - r[1][2]) / a;
        c = 0.25 * (r[0][2] - r[2][0]) / a;
        d = 0.25 * (r[1][0] - r[0][1]) / a;
    } else {
        // Near a half turn a approaches zero and cannot be the divisor, so a sufficiently large
        // one of b, c and d is found first. For diag(-1, 1, -1), yd is 4, so c is 1 and the result
        // is (0, 1, 0).
        const double xd = 1.0 + r[0][0] - (r[1][1] + r[2][2]);
        const double yd = 1.0 + r[1][1] - (r[0][0] + r[2][2]);
        const double zd = 1.0 + r[2][2] - (r[0][0] + r[1][1]);
        if (xd > 1.0) {
            b = 0.5 * std::sqrt(xd);
            c = 0.25 * (r[0][1] + r[1][0]) / b;
            d = 0.25 * (r[0][2] + r[2][0]) / b;
            a = 0.25 * (r[2][1] - r[1][2]) / b;
        } else if (yd > 1.0) {
            c = 0.5 * std::sqrt(yd);
            b = 0.25 * (r[0][1] + r[1][0]) / c;
            d = 0.25 * (r[1][2] + r[2][1]) / c;
            a = 0.25 * (r[0][2] - r[2][0]) / c;
        } else {
            d = 0.5 * std::sqrt(zd);
            b = 0.25 * (r[0][2] + r[2][0]) / d;
            c = 0.25 * (r[1][2] + r[2][1]) / d;
            a = 0.25 * (r[1][0] - r[0][1]) / d;
        }
        // The file stores only b, c and d, and a reader rebuilds a as a non-negative root.
        // Negating all the parts describes the same rotation, so the sign is moved to make that
        // hold.
        if (a < 0.0) {
            b = -b;
            c = -c;
            d = -d;
        }
    }
    return {b, c, d};
}

double determinant(const Matrix3& m)
{
    return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0])
           + m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

// File voxel (i, j, k) holds label-map voxel (i, Y−1−j, Z−1−k), so in the LPS world
// p = origin + (Y−1)·sy·row + (Z−1)·sz·slice + i·sx·column − j·sy·row − k·sz·slice;
// RAS negates x and y. pixdim[0] carries the handedness (qfac).
void writeGeometry(QByteArray& header, const NiftiLabelmapGeometry& geometry, const std::array<int, 3>& dimensions)
{
    // The direction is nine numbers, three per axis: 0 to 2 for the column index, 3 to 5 for the
    // row index, 6 to 8 for the slice index.
    const auto& dir = geometry.direction;
    const auto& s = geometry.spacing;
    const std::array<double, 3> flip{-1.0, -1.0, 1.0};
    // The j and k axes point backwards because fillSlice and the slice loops run from last to
    // first.
    const std::array<double, 3> axisSign{1.0, -1.0, -1.0};

    Matrix3 rotation{}; // unit axes of the file's i, j, k in RAS, as columns
    for (int axis = 0; axis < 3; ++axis) {
        double length = 0.0;
        for (int w = 0; w < 3; ++w)
            length += dir[size_t(axis * 3 + w)] * dir[size_t(axis * 3 + w)];
        // A zero-length axis is divided by 1, which leaves a zero column in place of a division by
        // zero.
        length = length > 0.0 ? std::sqrt(length) : 1.0;
        for (int w = 0; w < 3; ++w)
            rotation[size_t(w)][size_t(axis)] = flip[size_t(w)] * axisSign[size_t(axis)] * dir[size_t(axis * 3 + w)] / length;
    }
    std::array<double, 3> offset{};
    for (int w = 0; w < 3; ++w) {
        // The file's first voxel is the label map's last row of its last slice. With identity
        // directions, unit spacing, origin 0 and 20 rows by 30 slices, that is y = 19 and z = 29
        // in LPS, so -19 and 29 in RAS.
        const double lps = geometry.origin[size_t(w)] + double(dimensions[1] - 1) * s[1] * dir[size_t(3 + w)]
                           + double(dimensions[2] - 1) * s[2] * dir[size_t(6 + w)];
        offset[size_t(w)] = flip[size_t(w)] * lps;
    }

    double qfac = 1.0;
    Matrix3 proper = rotation;
    // A quaternion cannot express a mirrored set of axes. The third axis is negated to make a
    // proper rotation, and qfac -1 tells the reader to negate it back.
    if (determinant(rotation) < 0.0) {
        qfac = -1.0;
        for (int w = 0; w < 3; ++w)
            proper[size_t(w)][2] = -proper[size_t(w)][2];
    }
    const std::array<double, 3> quaternion = quaternionOf(proper);

    writeFloat32(header, 76, float(qfac));
    for (int axis = 0; axis < 3; ++axis)
        writeFloat32(header, 80 + 4 * axis, float(s[size_t(axis)]));
    writeInt16(header, 252, 1); // qform_code: scanner
    writeInt16(header, 254, 1); // sform_code: scanner
    for (int n = 0; n < 3; ++n) {
        writeFloat32(header, 256 + 4 * n, float(quaternion[size_t(n)]));
        writeFloat32(header, 268 + 4 * n, float(offset[size_t(n)]));
    }
    for (int w = 0; w < 3; ++w) {
        const qsizetype row = 280 + 16 * w;
        // The sform rows use the unmodified rotation scaled by spacing, so they already contain
        // any mirroring and agree with the quaternion combined with qfac.
        for (int axis = 0; axis < 3; ++axis)
            writeFloat32(header, row + 4 * axis, float(rotation[size_t(w)][size_t(axis)] * s[size_t(axis)]));
        writeFloat32(header, row + 12, float(offset[size_t(w)]));
    }
}

QByteArray buildHeaderAndExtension(const NiftiLabelmapExportInput& input)
{
    QByteArray extension;
    if (!input.segments.isEmpty()) {
        const QByteArray xml = buildLabelXml(input.segments);
        if (!xml.isEmpty()) {
            // Eight bytes for size and code plus the XML, rounded up to a multiple of 16 as NIfTI
            // requires. 100 bytes of XML give 123 / 16 = 7 blocks, or 112 bytes; the remainder
            // stays zero.
            const qsizetype size = ((xml.size() + 23) / 16) * 16;
            extension = QByteArray(size, '\0');
            writeInt32(extension, 0, int(size));
            writeInt32(extension, 4, 6);
            std::memcpy(extension.data() + 8, xml.constData(), size_t(xml.size()));
        }
    }

    QByteArray bytes(kHeaderSize + 4, '\0');
    writeInt32(bytes, 0, 348);
    const int dims[8] = {3, input.dimensions[0], input.dimensions[1], input.dimensions[2], 1, 1, 1, 1};
    for (int i = 0; i < 8; ++i)
        writeInt16(bytes, 40 + 2 * i, dims[i]);
    // Datatype 8 is NIfTI's signed 32-bit integer, and the 32 bits per voxel match the four bytes
    // that fillSlice writes.
    writeInt16(bytes, 70, 8);
    writeInt16(bytes, 72, 32);
    // This overload writes 1.0f, giving unit voxel size and a positive qfac. writeGeometry
    // overwrites these four values when a geometry is given.
    for (int i = 0; i < 4; ++i)
        writeInt32(bytes, 76 + 4 * i);
    // Voxels begin after the extension, so a 112-byte extension moves the offset from 352 to 464.
    writeFloat32(bytes, 108, float(kVoxelOffsetWithoutExtension + extension.size()));
    writeInt32(bytes, 112);
    bytes[123] = char(2);
    static const char description[] = "ardenvue labelmap";
    std::memcpy(bytes.data() + 148, description, sizeof description - 1);
    std::memcpy(bytes.data() + 344, "n+1", 4);
    if (input.geometry)
        writeGeometry(bytes, *input.geometry, input.dimensions);
    // A non-zero first flag byte tells readers that an extension sits between the header and the
    // voxels.
    bytes[348] = extension.isEmpty() ? char(0) : char(1);
    bytes.append(extension);
    return bytes;
}

// One slice of file order: label-map rows from the last to the first, little-endian.
void fillSlice(QByteArray& buffer, const QList<int>& voxels, const std::array<int, 3>& dimensions, std::int64_t z)
{
    const std::int64_t columns = dimensions[0];
    const std::int64_t rows = dimensions[1];
    const int* source = voxels.constData();
    char* out = buffer.data();
    for (std::int64_t y = rows - 1; y >= 0; --y) {
        // With 4 columns and 3 rows, slice 1 starts at y = 2, which is voxel 4 * (2 + 3) = 20, and
        // ends with the row at voxel 12. The buffer must already hold columns * rows * 4 bytes.
        const int* row = source + columns * (y + rows * z);
        for (std::int64_t x = 0; x < columns; ++x) {
            const auto bits = static_cast<std::uint32_t>(row[x]);
            out[0] = char(bits & 0xFFu);
            out[1] = char((bits >> 8) & 0xFFu);
            out[2] = char((bits >> 16) & 0xFFu);
            out[3] = char((bits >> 24) & 0xFFu);
            out += 4;
        }
    }
}

QByteArray localPath(const QString& path)
{
    return QFile::encodeName(QFileInfo(path).absoluteFilePath());
}

// Every failure here throws, unlike writeUncompressed, which can also return false.
void writeCompressed(const NiftiLabelmapExportInput& input, const QByteArray& head, QByteArray& slice)
{
    gzFile file = gzopen(localPath(input.path).constData(), "wb");
    if (!file)
        fail("dialog.niftiExport.error.writeGzipFileFailed");
    // zlib accepts a new buffer size only before the first write.
    gzbuffer(file, 1 << 20);
    const auto write = [&](const QByteArray& bytes) {
        std::int64_t done = 0;
        const std::int64_t total = bytes.size();
        while (done < total) {
            const auto length = unsigned(std::min(total - done, kMaxGzwriteLength));
            const int written = gzwrite(file, bytes.constData() + done, length);
            // The total is above zero inside the loop, so a result of zero or less is an error.
            // The file is closed before throwing because gzFile has no destructor to do it.
            if (written <= 0) {
                gzclose(file);
                fail("dialog.niftiExport.error.gzipWriteInterrupted");
            }
            done += written;
        }
    };
    write(head);
    // Starts at the last slice, since the file's k = 0 is the label map's slice Z-1.
    for (std::int64_t z = input.dimensions[2] - 1; z >= 0; --z) {
        fillSlice(slice, input.voxels, input.dimensions, z);
        write(slice);
    }
    // Closing flushes the remaining compressed data and writes the gzip trailer, so a full disk
    // may show up only here.
    if (gzclose(file) != Z_OK)
        fail("dialog.niftiExport.error.gzipCloseFailed");
}

bool writeUncompressed(const NiftiLabelmapExportInput& input, const QByteArray& head, QByteArray& slice)
{
    QFile file(input.path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        fail("dialog.niftiExport.error.writeFileFailed");
    const auto write = [&](const QByteArray& bytes) {
        if (file.write(bytes) != bytes.size())
            fail("dialog.niftiExport.error.writeFileFailed");
    };
    write(head);
    for (std::int64_t z = input.dimensions[2] - 1; z >= 0; --z) {
        fillSlice(slice, input.voxels, input.dimensions, z);
        write(slice);
    }
    // QFile buffers writes, so successful write() calls do not prove the data reached the system;
    // the flush result and the final error state are checked too.
    if (!file.flush())
        return false;
    file.close();
    return file.error() == QFileDevice::NoError;
}

// Forces a file, or a directory when O_DIRECTORY is passed, to disk. On failure errno holds the
// reason for the caller.
bool syncPath(const QByteArray& path, int flags)
{
    const int fd = ::open(path.constData(), flags | O_CLOEXEC);
    if (fd < 0)
        return false;
    int result = 0;
    do {
        result = ::fsync(fd);
    } while (result != 0 && errno == EINTR);
    // close() may overwrite errno, so the fsync reason is saved and put back.
    const int error = errno;
    ::close(fd);
    errno = error;
    return result == 0;
}

QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace

// Returns false for empty dimensions, an empty path or a voxel count that does not match them,
// before touching the disk. Oversized dimensions and most write errors throw, so callers must
// handle both.
bool exportNiftiLabelmap(const NiftiLabelmapExportInput& input)
{
    const auto& d = input.dimensions;
    if (d[0] <= 0 || d[1] <= 0 || d[2] <= 0 || input.path.isEmpty())
        return false;
    const std::int64_t count = std::int64_t(d[0]) * std::int64_t(d[1]) * std::int64_t(d[2]);
    if (std::int64_t(input.voxels.size()) != count)
        return false;
    if (d[0] > kMaxDimension || d[1] > kMaxDimension || d[2] > kMaxDimension)
        fail("dialog.niftiExport.error.dimensionTooLarge");

    const QByteArray head = buildHeaderAndExtension(input);
    // The file goes out a slice at a time: the voxels are not copied whole a second time.
    QByteArray slice(qsizetype(std::int64_t(d[0]) * std::int64_t(d[1]) * 4), Qt::Uninitialized);
    if (input.path.endsWith(QStringLiteral(".gz"), Qt::CaseInsensitive)) {
        writeCompressed(input, head, slice);
        return true;
    }
    return writeUncompressed(input, head, slice);
}

QString temporaryLabelmapPath(const QString& finalPath)
{
    return standalone::detail::labelmapTemporaryPath(finalPath);
}

// Returns false or rethrows the writer's exception. Failures during the export, sync or rename
// leave the old final file in place and remove the temporary one.
bool exportLabelmapSnapshotAtomically(const NiftiLabelmapExportInput& input, const QString& finalPath,
                                      QString* failureReason, const std::function<void()>& beforeRename)
{
    const auto failed = [failureReason](const QString& reason) {
        if (failureReason != nullptr)
            *failureReason = reason;
        return false;
    };
    if (finalPath.isEmpty())
        return failed(QStringLiteral("no file path"));
    const QFileInfo finalInfo(finalPath);
    QDir folder = finalInfo.absoluteDir();
    if (const int error = folder.exists() ? 0 : standalone::detail::makeLibraryFolders(folder.absolutePath());
        error != 0) {
        qWarning().noquote() << "分割自动保存失败：无法创建目录" << folder.absolutePath();
        return failed(errnoText(error));
    }
    const QString tempPath = temporaryLabelmapPath(finalPath);
    QFile::remove(tempPath);
    // The label map is the library's: private to the user whatever the umask. The writer then
    // writes into this file, keeping its mode.
    if (const int fd = standalone::detail::createLibraryFile(localPath(tempPath), O_WRONLY); fd >= 0)
        ::close(fd);

    NiftiLabelmapExportInput temp = input;
    // The writer picks compression from the path it is given, so the ending of the temporary name
    // decides the format of the final file.
    temp.path = tempPath;
    bool written = false;
    // Cleared so that an error left by an earlier call is not reported as the reason for this
    // export.
    errno = 0;
    try {
        written = exportNiftiLabelmap(temp);
    } catch (...) {
        // The disk's reason (full, read-only) outlives the writer's own text.
        const int error = errno;
        QFile::remove(tempPath);
        // With errno at zero the reason is left untouched, and the caller still has the rethrown
        // exception's text.
        if (failureReason != nullptr && error != 0)
            *failureReason = errnoText(error);
        throw;
    }
    const QByteArray tempName = localPath(tempPath);
    // The contents must be on disk before the rename; otherwise a crash could leave the final name
    // pointing at incomplete data.
    if (!written || !syncPath(tempName, O_RDONLY)) {
        const int error = errno;
        QFile::remove(tempPath);
        return failed(error != 0 ? errnoText(error) : QStringLiteral("the file could not be written"));
    }
    if (beforeRename)
        beforeRename();
    // rename(2) replaces the final file in one step: a reader or a crash sees the old file
    // or the new one, never none.
    if (::rename(tempName.constData(), localPath(finalInfo.absoluteFilePath()).constData()) != 0) {
        const int error = errno;
        if (failureReason != nullptr)
            *failureReason = errnoText(error);
        QFile::remove(tempPath);
        qWarning().noquote() << "分割自动保存失败：临时文件替换失败" << ("tempPath=" + tempPath)
                             << ("finalPath=" + finalPath);
        return false;
    }
    // Syncing the folder makes the rename itself survive a crash. The result is ignored because
    // the new file is already in place.
    syncPath(QFile::encodeName(folder.absolutePath()), O_RDONLY | O_DIRECTORY);
    return true;
}

} // namespace services::segmentationExport
