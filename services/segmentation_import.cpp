#include "services/segmentation_import.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMap>
#include <QXmlStreamReader>

#include <zlib.h>

#include <cmath>
#include <limits>
#include <memory>
#include <set>
#include <stdexcept>

namespace services::segmentationImport {

namespace {

constexpr std::int64_t kMaxVoxels = std::int64_t(1) << 30; // 4 GiB of label map
constexpr std::int64_t kChunk = std::int64_t(64) << 20;

[[noreturn]] void fail(const char* key)
{
    throw std::runtime_error(key);
}

bool isCompressedName(const QString& path)
{
    return path.endsWith(QStringLiteral(".gz"), Qt::CaseInsensitive);
}

// Sequential reads of a plain or gzip-compressed file. read() gives the bytes it got (fewer at
// the end of the data) or -1 when the stream is corrupt.
class ByteSource {
public:
    explicit ByteSource(const QString& path) : compressed(isCompressedName(path)), file(path)
    {
        if (compressed) {
            gz = gzopen(QFile::encodeName(QFileInfo(path).absoluteFilePath()).constData(), "rb");
            opened = gz != nullptr;
            if (gz)
                gzbuffer(gz, 1 << 20);
        } else {
            opened = file.open(QIODevice::ReadOnly);
        }
    }
    ~ByteSource()
    {
        if (gz)
            gzclose(gz);
    }
    ByteSource(const ByteSource&) = delete;
    ByteSource& operator=(const ByteSource&) = delete;

    bool isOpen() const { return opened; }
    // Known only for a plain file.
    std::int64_t plainSize() const { return compressed ? -1 : file.size(); }

    std::int64_t read(char* target, std::int64_t length)
    {
        std::int64_t done = 0;
        while (done < length) {
            const std::int64_t step = std::min<std::int64_t>(length - done, kChunk);
            std::int64_t got = 0;
            if (compressed) {
                got = gzread(gz, target + done, unsigned(step));
                if (got < 0)
                    return -1;
            } else {
                got = file.read(target + done, step);
                if (got < 0)
                    return -1;
            }
            if (got == 0)
                break;
            done += got;
        }
        return done;
    }

private:
    bool compressed;
    QFile file;
    gzFile gz = nullptr;
    bool opened = false;
};

void readExactly(ByteSource& source, char* target, std::int64_t length)
{
    const std::int64_t got = source.read(target, length);
    if (got < 0)
        fail("dialog.niftiImport.error.corruptFile");
    if (got != length)
        fail("dialog.niftiImport.error.truncated");
}

int bytesPerVoxelOf(int datatype)
{
    switch (datatype) {
    case 2: case 256: return 1;
    case 4: case 512: return 2;
    case 8: case 16: case 768: return 4;
    case 64: case 1024: case 1280: return 8;
    default: return 0;
    }
}

// Label tables of this system's files: the XML in the header extension, found within the
// first 64 KiB of the (decompressed) file.
QMap<int, QString> readLabelMap(const QFileInfo& info)
{
    QMap<int, QString> table;
    QByteArray bytes(65536, Qt::Uninitialized);
    ByteSource source(info.absoluteFilePath());
    if (!source.isOpen())
        return table;
    const std::int64_t got = source.read(bytes.data(), bytes.size());
    if (got <= 0)
        return table;
    bytes.truncate(qsizetype(got));
    if (bytes.size() <= 352 || bytes.at(348) == 0)
        return table;
    const qsizetype start = bytes.indexOf("<?xml", 352);
    if (start < 0)
        return table;
    const QByteArray closing("</CaretExtension>");
    const qsizetype end = bytes.indexOf(closing, start);
    if (end < 0)
        return table;
    QXmlStreamReader xml(QString::fromUtf8(bytes.mid(start, end + closing.size() - start)));
    while (!xml.atEnd() && !xml.hasError()) {
        if (xml.readNext() != QXmlStreamReader::StartElement || xml.name() != QStringLiteral("Label"))
            continue;
        bool ok = false;
        const int key = xml.attributes().value(QStringLiteral("Key")).toString().toInt(&ok, 10);
        const QString name = xml.readElementText(QXmlStreamReader::IncludeChildElements).trimmed();
        if (ok && key > 0 && !name.isEmpty())
            table.insert(key, name);
    }
    return table;
}

QString labelFromMaskFile(const QFileInfo& info)
{
    const QString name = info.fileName();
    if (name.endsWith(QStringLiteral(".nii.gz"), Qt::CaseInsensitive))
        return name.left(name.size() - 7);
    if (name.endsWith(QStringLiteral(".nii"), Qt::CaseInsensitive))
        return name.left(name.size() - 4);
    return name;
}

bool isNiftiName(const QString& name)
{
    return name.endsWith(QStringLiteral(".nii"), Qt::CaseInsensitive)
           || name.endsWith(QStringLiteral(".nii.gz"), Qt::CaseInsensitive);
}

} // namespace

NiftiImage readNiftiImage(const QString& path)
{
    ByteSource source(path);
    if (!source.isOpen())
        fail("dialog.niftiImport.error.importFailed");
    QByteArray header(348, '\0');
    readExactly(source, header.data(), header.size());
    const char* h = header.constData();

    NiftiImage image;
    const std::int32_t sizeLittle = loadSwapped<std::int32_t>(h, false);
    if (sizeLittle == 348)
        image.swapBytes = false;
    else if (loadSwapped<std::int32_t>(h, true) == 348)
        image.swapBytes = true;
    else
        fail("dialog.niftiImport.error.invalidHeader"); // NIfTI-2 (540) and anything else
    if (std::memcmp(h + 344, "n+1\0", 4) != 0)
        fail("dialog.niftiImport.error.invalidHeader");
    const bool swap = image.swapBytes;
    const int rank = loadSwapped<std::int16_t>(h + 40, swap);
    if (rank < 1 || rank > 7)
        fail("dialog.niftiImport.error.invalidHeader");
    for (int axis = 0; axis < 3; ++axis) {
        const int size = axis < rank ? loadSwapped<std::int16_t>(h + 42 + 2 * axis, swap) : 1;
        if (size < 1)
            fail("dialog.niftiImport.error.invalidHeader");
        image.dimensions[size_t(axis)] = size;
    }
    image.datatype = loadSwapped<std::int16_t>(h + 70, swap);
    image.bytesPerVoxel = bytesPerVoxelOf(image.datatype);
    if (image.bytesPerVoxel == 0)
        fail("dialog.niftiImport.error.invalidHeader");
    const float voxOffset = loadSwapped<float>(h + 108, swap);
    if (!std::isfinite(voxOffset) || voxOffset < 352.0f || voxOffset > float(1 << 30))
        fail("dialog.niftiImport.error.invalidHeader");
    const std::int64_t offset = std::int64_t(voxOffset);

    // Everything below is checked against the header before a voxel buffer exists.
    const std::int64_t count = image.voxelCount();
    if (count > kMaxVoxels)
        fail("dialog.niftiImport.error.tooLarge");
    const std::int64_t byteCount = count * image.bytesPerVoxel;
    if (source.plainSize() >= 0 && source.plainSize() < offset + byteCount)
        fail("dialog.niftiImport.error.truncated");

    QByteArray skipped(qsizetype(offset - 348), Qt::Uninitialized);
    readExactly(source, skipped.data(), skipped.size());
    // Grows as data arrives, so a small compressed file that claims a large image never
    // costs the claimed size.
    std::int64_t done = 0;
    while (done < byteCount) {
        const std::int64_t step = std::min(byteCount - done, kChunk);
        image.bytes.resize(qsizetype(done + step));
        readExactly(source, image.bytes.data() + done, step);
        done += step;
    }
    return image;
}

TotalSegmentatorLabelmapImportResult importTotalSegmentatorLabelmap(const QString& path)
{
    const QFileInfo target(path);
    if (path.isEmpty() || !target.exists())
        fail("dialog.niftiImport.error.pathNotFound");
    TotalSegmentatorLabelmapImportResult result;
    QList<QFileInfo> files;
    if (target.isDir()) {
        QDir folder(target.absoluteFilePath());
        QStringList matching;
        for (const QString& name : folder.entryList(QDir::Files | QDir::NoDotAndDotDot)) {
            if (isNiftiName(name))
                matching.append(name);
        }
        std::sort(matching.begin(), matching.end(), [](const QString& a, const QString& b) {
            return std::lexicographical_compare(a.cbegin(), a.cend(), b.cbegin(), b.cend(),
                                                [](QChar x, QChar y) { return x.unicode() < y.unicode(); });
        });
        if (matching.isEmpty())
            fail("dialog.niftiImport.error.emptyDirectory");
        for (const QString& name : matching)
            files.append(QFileInfo(folder.absoluteFilePath(name)));
        result.name = QStringLiteral("TotalSegmentator %1").arg(target.fileName());
    } else {
        if (!isNiftiName(target.fileName()))
            fail("dialog.niftiImport.error.unsupportedFile");
        files.append(target);
        result.name = labelFromMaskFile(target);
    }

    int fileCounter = 1;
    for (const QFileInfo& info : files) {
        const NiftiImage image = readNiftiImage(info.absoluteFilePath());
        const QMap<int, QString> labels = readLabelMap(info);
        if (!labels.isEmpty())
            result.hasLabelNames = true;
        const auto [X, Y, Z] = image.dimensions;
        if (result.voxels.isEmpty()) {
            result.dimensions = image.dimensions;
            result.voxels = QList<int>(qsizetype(image.voxelCount()), 0);
        } else if (result.dimensions != image.dimensions) {
            fail("dialog.niftiImport.error.dimensionMismatch");
        }
        const bool multiLabel = files.size() == 1 && !labels.isEmpty();
        std::set<int> indices;
        std::int64_t labelled = 0;
        int* voxels = result.voxels.data();
        const std::int64_t sliceSize = std::int64_t(X) * Y;
        image.forEachNonZero([&](std::int64_t i, double value) {
            const double rounded = std::round(value);
            if (!(rounded > 0.0))
                return;
            if (rounded > double(std::numeric_limits<int>::max()))
                fail("dialog.niftiImport.error.invalidHeader");
            const int index = multiLabel ? int(rounded) : fileCounter;
            const std::int64_t z = i / sliceSize;
            const std::int64_t rest = i - z * sliceSize;
            const std::int64_t y = rest / X;
            const std::int64_t x = rest - y * X;
            const std::int64_t flippedZ = Z - 1 - z;
            voxels[x + std::int64_t(X) * ((Y - 1 - y) + std::int64_t(Y) * flippedZ)] = index;
            indices.insert(index);
            if (result.firstNonZeroSlice < 0)
                result.firstNonZeroSlice = int(flippedZ);
            ++labelled;
        });
        if (labelled == 0)
            continue;
        result.nonZeroVoxels += labelled;
        result.maxSegmentIndex = std::max(result.maxSegmentIndex, *indices.rbegin());
        for (int index : indices) {
            services::models::SegmentEntity segment;
            segment.segmentIndex = index;
            segment.visible = true;
            segment.label = multiLabel ? labels.value(index, QStringLiteral("Label %1").arg(index)) : labelFromMaskFile(info);
            result.segments.append(segment);
        }
        if (!multiLabel)
            ++fileCounter;
    }
    if (result.voxels.isEmpty() || result.segments.isEmpty())
        fail("dialog.niftiImport.error.noValidMaskVoxel");
    return result;
}

} // namespace services::segmentationImport
