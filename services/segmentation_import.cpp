#include "services/segmentation_import.h"

#include "render/cache/cache_budgets.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMap>
#include <QXmlStreamReader>

#include <zlib.h>

#if defined(Q_OS_UNIX)
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <cmath>
#include <limits>
#include <memory>
#include <set>
#include <stdexcept>
#include <type_traits>

namespace services::segmentationImport {

namespace {

constexpr std::int64_t kChunk = std::int64_t(64) << 20;
// Across slices, in label-map slices: within 0.3 of a step every slice lies nearer its own
// slice than any other.
constexpr double kSliceTolerance = 0.3;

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
                gzbuffer(gz, 256 << 10);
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

using Affine = std::array<double, 12>; // row-major 3 × 4

// The header's index-to-RAS map, chosen as nibabel chooses: sform, else qform, else none.
std::optional<Affine> headerAffine(const char* h, bool swap)
{
    const auto f32 = [&](int offset) { return double(loadSwapped<float>(h + offset, swap)); };
    const int qformCode = loadSwapped<std::int16_t>(h + 252, swap);
    const int sformCode = loadSwapped<std::int16_t>(h + 254, swap);
    Affine a{};
    if (sformCode > 0) {
        for (int n = 0; n < 12; ++n)
            a[size_t(n)] = f32(280 + 4 * n);
    } else if (qformCode > 0) {
        // The quaternion's rotation, as the NIfTI-1 reference library rebuilds it.
        double b = f32(256), c = f32(260), d = f32(264);
        double w = 1.0 - (b * b + c * c + d * d);
        if (w < 1e-7) {
            w = 1.0 / std::sqrt(b * b + c * c + d * d);
            b *= w;
            c *= w;
            d *= w;
            w = 0.0;
        } else {
            w = std::sqrt(w);
        }
        const double r[3][3] = {{w * w + b * b - c * c - d * d, 2 * b * c - 2 * w * d, 2 * b * d + 2 * w * c},
                                {2 * b * c + 2 * w * d, w * w + c * c - b * b - d * d, 2 * c * d - 2 * w * b},
                                {2 * b * d - 2 * w * c, 2 * c * d + 2 * w * b, w * w + d * d - c * c - b * b}};
        double zoom[3] = {f32(80), f32(84), f32(88)};
        for (double& z : zoom)
            z = z > 0.0 ? z : 1.0;
        if (f32(76) < 0.0) // qfac: k runs against the rotation's third axis
            zoom[2] = -zoom[2];
        const double offset[3] = {f32(268), f32(272), f32(276)};
        for (int row = 0; row < 3; ++row) {
            for (int column = 0; column < 3; ++column)
                a[size_t(4 * row + column)] = r[row][column] * zoom[column];
            a[size_t(4 * row + 3)] = offset[row];
        }
    } else {
        return std::nullopt;
    }
    for (double v : a) {
        if (!std::isfinite(v))
            return std::nullopt;
    }
    return a;
}

// The file's affine moved onto label-map indices: file voxel (i, j, k) is label-map voxel
// (i, Y−1−j, Z−1−k).
Affine labelmapAffine(const Affine& file, const std::array<int, 3>& dimensions)
{
    Affine a{};
    for (int row = 0; row < 3; ++row) {
        const double* r = file.data() + 4 * row;
        a[size_t(4 * row + 0)] = r[0];
        a[size_t(4 * row + 1)] = -r[1];
        a[size_t(4 * row + 2)] = -r[2];
        a[size_t(4 * row + 3)] = r[3] + double(dimensions[1] - 1) * r[1] + double(dimensions[2] - 1) * r[2];
    }
    return a;
}

// Two placements of one grid agree when every corner lies within a tenth of a voxel.
bool sameAffine(const Affine& a, const Affine& b, const std::array<int, 3>& dimensions)
{
    // Measured against the smallest voxel edge of the first placement.
    double edge = std::numeric_limits<double>::max();
    for (int axis = 0; axis < 3; ++axis)
        edge = std::min(edge, std::hypot(a[size_t(axis)], a[size_t(4 + axis)], a[size_t(8 + axis)]));
    for (int corner = 0; corner < 8; ++corner) {
        const double v[3] = {corner & 1 ? double(dimensions[0] - 1) : 0.0, corner & 2 ? double(dimensions[1] - 1) : 0.0,
                             corner & 4 ? double(dimensions[2] - 1) : 0.0};
        for (int row = 0; row < 3; ++row) {
            double pa = a[size_t(4 * row + 3)], pb = b[size_t(4 * row + 3)];
            for (int axis = 0; axis < 3; ++axis) {
                pa += a[size_t(4 * row + axis)] * v[axis];
                pb += b[size_t(4 * row + axis)] * v[axis];
            }
            if (!(std::abs(pa - pb) <= 0.1 * edge))
                return false;
        }
    }
    return true;
}

bool isNiftiName(const QString& name)
{
    return name.endsWith(QStringLiteral(".nii"), Qt::CaseInsensitive)
           || name.endsWith(QStringLiteral(".nii.gz"), Qt::CaseInsensitive);
}

} // namespace

std::int64_t labelmapMemoryCapBytes()
{
    // Half of what the machine (or the process's control group) holds, as the cache budgets
    // count it, and of the address space the process may use.
    std::int64_t cap = std::int64_t(8) << 30;
    if (const std::int64_t memory = render::cache::physicalMemoryBytes(); memory > 0)
        cap = memory / 2;
#if defined(Q_OS_UNIX)
    struct rlimit limit {};
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        cap = std::min<std::int64_t>(cap, std::int64_t(limit.rlim_cur / 2));
#endif
    return cap;
}

namespace {

struct NiftiHeader {
    std::array<int, 3> dimensions{0, 0, 0};
    int datatype = 0;
    int bytesPerVoxel = 0;
    bool swapBytes = false;
    std::optional<std::array<double, 12>> indexToRas;
    bool writtenByThisSystem = false;
    std::int64_t voxelOffset = 352;

    bool hasVoxels() const { return dimensions[0] > 0 && dimensions[1] > 0 && dimensions[2] > 0; }
    std::int64_t voxelCount() const { return std::int64_t(dimensions[0]) * dimensions[1] * dimensions[2]; }
};

// Reads and checks the 348-byte header; the source is left just past it.
NiftiHeader readNiftiHeader(ByteSource& source)
{
    QByteArray header(348, '\0');
    const std::int64_t got = source.read(header.data(), header.size());
    if (got < 0)
        fail("dialog.niftiImport.error.corruptFile");
    if (got == 0)
        fail("dialog.niftiImport.error.emptyReaderOutput");
    if (got != header.size())
        fail("dialog.niftiImport.error.truncated");
    const char* h = header.constData();

    NiftiHeader image;
    if (loadSwapped<std::int32_t>(h, false) == 348)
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
    for (int axis = 0; axis < 3; ++axis)
        image.dimensions[size_t(axis)] = axis < rank ? loadSwapped<std::int16_t>(h + 42 + 2 * axis, swap) : 1;
    // Time points or vector components: a label map is one volume, and taking the first of
    // several silently would show the user something else than the file holds.
    for (int axis = 3; axis < rank; ++axis) {
        if (loadSwapped<std::int16_t>(h + 42 + 2 * axis, swap) > 1)
            fail("dialog.niftiImport.error.multipleVolumes");
    }
    image.datatype = loadSwapped<std::int16_t>(h + 70, swap);
    image.bytesPerVoxel = bytesPerVoxelOf(image.datatype);
    if (image.bytesPerVoxel == 0)
        fail("dialog.niftiImport.error.invalidHeader");
    image.indexToRas = headerAffine(h, swap);
    static const char kDescription[] = "ardenvue labelmap";
    image.writtenByThisSystem = std::memcmp(h + 148, kDescription, sizeof kDescription) == 0;
    const float voxOffset = loadSwapped<float>(h + 108, swap);
    if (!std::isfinite(voxOffset) || voxOffset < 352.0f || voxOffset > float(1 << 30))
        fail("dialog.niftiImport.error.invalidHeader");
    image.voxelOffset = std::int64_t(voxOffset);
    return image;
}

void skipBytes(ByteSource& source, std::int64_t length)
{
    char buffer[4096];
    while (length > 0) {
        const std::int64_t step = std::min<std::int64_t>(length, sizeof buffer);
        readExactly(source, buffer, step);
        length -= step;
    }
}

// The label-map buffer, allocated once at its final size and left uninitialised: the first
// file's decode writes every voxel. A failed allocation is the "too large" refusal.
QList<int> allocateLabelmap(std::int64_t count)
{
    if (count <= 0 || count > std::numeric_limits<qsizetype>::max() / qsizetype(sizeof(int)))
        fail("dialog.niftiImport.error.tooLarge");
    QArrayDataPointer<int> buffer(QTypedArrayData<int>::allocate(qsizetype(count)));
    if (!buffer.data() || buffer.constAllocatedCapacity() < count)
        fail("dialog.niftiImport.error.tooLarge");
    buffer.size = qsizetype(count);
    return QList<int>(std::move(buffer));
}

struct FileDecode {
    const NiftiHeader* header = nullptr;
    int* voxels = nullptr;      // the label map, in its layout; null: only look for a mask voxel
    bool writeBackground = false; // the first file initialises every voxel
    bool multiLabel = false;
    int fileCounter = 1;
    std::set<int> indices;
    std::int64_t labelled = 0;
    int firstNonZeroSlice = -1;
};

// Streams the file's voxels, row by row, straight into the label map: file row (y, z) is
// label-map row (Y−1−y, Z−1−z). No copy of the whole image is made.
template <typename T>
void decodeRows(ByteSource& source, FileDecode& decode)
{
    const auto [X, Y, Z] = decode.header->dimensions;
    const bool swap = decode.header->swapBytes;
    const std::int64_t rowBytes = std::int64_t(X) * sizeof(T);
    const std::int64_t rowsPerChunk = std::max<std::int64_t>(1, (std::int64_t(256) << 10) / rowBytes);
    QByteArray chunk(qsizetype(rowsPerChunk * rowBytes), Qt::Uninitialized);
    const std::int64_t rows = std::int64_t(Y) * Z;
    int lastIndex = 0;
    for (std::int64_t row = 0; row < rows;) {
        const std::int64_t count = std::min(rowsPerChunk, rows - row);
        readExactly(source, chunk.data(), count * rowBytes);
        for (std::int64_t r = 0; r < count; ++r, ++row) {
            const std::int64_t z = row / Y;
            const std::int64_t y = row - z * Y;
            const std::int64_t flippedZ = Z - 1 - z;
            int* target = decode.voxels ? decode.voxels + std::int64_t(X) * ((Y - 1 - y) + std::int64_t(Y) * flippedZ)
                                        : nullptr;
            const char* p = chunk.constData() + r * rowBytes;
            for (int x = 0; x < X; ++x, p += sizeof(T)) {
                const T value = loadSwapped<T>(p, swap);
                // Integers need no rounding; floating values round half away from zero.
                double rounded = 0.0;
                if constexpr (std::is_integral_v<T>)
                    rounded = value > T(0) ? double(value) : 0.0;
                else
                    rounded = value == T(0) ? 0.0 : std::round(double(value));
                if (!(rounded > 0.0)) {
                    if (decode.writeBackground)
                        target[x] = 0;
                    continue;
                }
                if (rounded > double(std::numeric_limits<int>::max()))
                    fail("dialog.niftiImport.error.invalidHeader");
                if (!target) {
                    ++decode.labelled;
                    return;
                }
                const int index = decode.multiLabel ? int(rounded) : decode.fileCounter;
                target[x] = index;
                if (index != lastIndex) {
                    decode.indices.insert(index);
                    lastIndex = index;
                }
                if (decode.firstNonZeroSlice < 0)
                    decode.firstNonZeroSlice = int(flippedZ);
                ++decode.labelled;
            }
        }
    }
}

void decodeFile(ByteSource& source, FileDecode& decode)
{
    switch (decode.header->datatype) {
    case 2: decodeRows<std::uint8_t>(source, decode); break;
    case 4: decodeRows<std::int16_t>(source, decode); break;
    case 8: decodeRows<std::int32_t>(source, decode); break;
    case 16: decodeRows<float>(source, decode); break;
    case 64: decodeRows<double>(source, decode); break;
    case 256: decodeRows<std::int8_t>(source, decode); break;
    case 512: decodeRows<std::uint16_t>(source, decode); break;
    case 768: decodeRows<std::uint32_t>(source, decode); break;
    case 1024: decodeRows<std::int64_t>(source, decode); break;
    case 1280: decodeRows<std::uint64_t>(source, decode); break;
    default: fail("dialog.niftiImport.error.invalidHeader");
    }
}

// Whether the file holds a mask voxel: its voxels streamed up to the first one, with no
// buffer of their size, so a header declaring a huge volume of background costs a read only.
bool holdsMaskVoxel(const QString& path, const NiftiHeader& header)
{
    ByteSource source(path);
    if (!source.isOpen())
        fail("dialog.niftiImport.error.importFailed");
    skipBytes(source, header.voxelOffset);
    FileDecode scan;
    scan.header = &header;
    decodeFile(source, scan);
    return scan.labelled > 0;
}

} // namespace

TotalSegmentatorLabelmapImportResult importTotalSegmentatorLabelmap(const QString& path, const LabelmapReadLimits& limits)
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

    const std::int64_t capBytes = labelmapMemoryCapBytes();
    int fileCounter = 1;
    bool gridKnown = false;
    for (const QFileInfo& info : files) {
        ByteSource source(info.absoluteFilePath());
        if (!source.isOpen())
            fail("dialog.niftiImport.error.importFailed");
        const NiftiHeader header = readNiftiHeader(source);
        const QMap<int, QString> labels = readLabelMap(info);
        if (!labels.isEmpty())
            result.hasLabelNames = true;
        // A file without a voxel adds nothing.
        if (!header.hasVoxels())
            continue;
        const std::int64_t count = header.voxelCount();
        // Everything below is decided from the header, before a voxel buffer exists. A known
        // target bounds the read first: what does not fit it is refused on any machine.
        if (limits.maxVoxels && count > *limits.maxVoxels)
            fail("dialog.message.applySegmentationSeriesMismatch");
        if (count > capBytes / std::int64_t(sizeof(int)) || (limits.capVoxels && count > *limits.capVoxels))
            fail("dialog.niftiImport.error.tooLarge");
        const std::int64_t byteCount = count * header.bytesPerVoxel;
        if (source.plainSize() >= 0 && source.plainSize() < header.voxelOffset + byteCount)
            fail("dialog.niftiImport.error.truncated");
        const std::optional<Affine> placement =
            header.indexToRas ? std::optional<Affine>(labelmapAffine(*header.indexToRas, header.dimensions))
                              : std::nullopt;
        if (!gridKnown) {
            gridKnown = true;
            result.dimensions = header.dimensions;
            result.labelmapToRas = placement;
            result.writtenByThisSystem = header.writtenByThisSystem;
        } else if (result.dimensions != header.dimensions || placement.has_value() != result.labelmapToRas.has_value()
                   || (placement && !sameAffine(*result.labelmapToRas, *placement, result.dimensions))) {
            // Masks of one structure each must lie on one grid.
            fail("dialog.niftiImport.error.dimensionMismatch");
        }
        skipBytes(source, header.voxelOffset - 348);
        // The label map is made for the first file that holds a mask voxel; files of background
        // before it add nothing.
        const bool first = result.voxels.isEmpty();
        if (first) {
            if (!holdsMaskVoxel(info.absoluteFilePath(), header))
                continue;
            result.voxels = allocateLabelmap(count);
        }
        FileDecode decode;
        decode.header = &header;
        decode.voxels = result.voxels.data();
        decode.writeBackground = first;
        decode.multiLabel = files.size() == 1 && !labels.isEmpty();
        decode.fileCounter = fileCounter;
        decodeFile(source, decode);
        if (decode.labelled == 0)
            continue;
        if (result.firstNonZeroSlice < 0)
            result.firstNonZeroSlice = decode.firstNonZeroSlice;
        result.nonZeroVoxels += decode.labelled;
        result.maxSegmentIndex = std::max(result.maxSegmentIndex, *decode.indices.rbegin());
        for (int index : decode.indices) {
            services::models::SegmentEntity segment;
            segment.segmentIndex = index;
            segment.visible = true;
            segment.label = decode.multiLabel ? labels.value(index, QStringLiteral("Label %1").arg(index))
                                              : labelFromMaskFile(info);
            result.segments.append(segment);
        }
        if (!decode.multiLabel)
            ++fileCounter;
    }
    if (result.voxels.isEmpty() || result.segments.isEmpty())
        fail("dialog.niftiImport.error.noValidMaskVoxel");
    return result;
}

std::optional<QList<int>> placeLabelmapOnVolumeGrid(const QList<int>& voxels, const std::array<int, 3>& dimensions,
                                                    const std::array<double, 12>& labelmapToRas,
                                                    const services::segmentationExport::NiftiLabelmapGeometry& volume,
                                                    const std::array<int, 3>& volumeDimensions, double tolerance)
{
    const std::int64_t count = std::int64_t(dimensions[0]) * dimensions[1] * dimensions[2];
    if (count <= 0 || voxels.size() != count)
        return std::nullopt;
    // Volume index to RAS: DICOM's LPS with x and y negated.
    const double flip[3] = {-1.0, -1.0, 1.0};
    double v[3][4];
    for (int row = 0; row < 3; ++row) {
        for (int axis = 0; axis < 3; ++axis)
            v[row][axis] = flip[row] * volume.direction[size_t(3 * axis + row)] * volume.spacing[size_t(axis)];
        v[row][3] = flip[row] * volume.origin[size_t(row)];
    }
    // Label-map index of a volume index: m = A⁻¹ · (V · index − a).
    const Affine& a = labelmapToRas;
    const double det = a[0] * (a[5] * a[10] - a[6] * a[9]) - a[1] * (a[4] * a[10] - a[6] * a[8])
                       + a[2] * (a[4] * a[9] - a[5] * a[8]);
    if (!std::isfinite(det) || std::abs(det) < 1e-12)
        return std::nullopt;
    const double inverse[3][3] = {{(a[5] * a[10] - a[6] * a[9]) / det, (a[2] * a[9] - a[1] * a[10]) / det, (a[1] * a[6] - a[2] * a[5]) / det},
                                  {(a[6] * a[8] - a[4] * a[10]) / det, (a[0] * a[10] - a[2] * a[8]) / det, (a[2] * a[4] - a[0] * a[6]) / det},
                                  {(a[4] * a[9] - a[5] * a[8]) / det, (a[1] * a[8] - a[0] * a[9]) / det, (a[0] * a[5] - a[1] * a[4]) / det}};
    double m[3][4];
    for (int row = 0; row < 3; ++row) {
        for (int column = 0; column < 4; ++column) {
            double sum = 0.0;
            for (int k = 0; k < 3; ++k)
                sum += inverse[row][k] * (v[k][column] - (column == 3 ? a[size_t(4 * k + 3)] : 0.0));
            m[row][column] = sum;
        }
    }
    // Each volume axis runs along one label-map axis, forwards or backwards, over the same count.
    std::array<int, 3> axisOf{};
    std::array<bool, 3> reversed{};
    std::array<bool, 3> used{};
    for (int axis = 0; axis < 3; ++axis) {
        int best = 0;
        for (int k = 1; k < 3; ++k) {
            if (std::abs(m[k][axis]) > std::abs(m[best][axis]))
                best = k;
        }
        if (used[size_t(best)] || dimensions[size_t(best)] != volumeDimensions[size_t(axis)])
            return std::nullopt;
        used[size_t(best)] = true;
        axisOf[size_t(axis)] = best;
        reversed[size_t(axis)] = m[best][axis] < 0.0;
    }
    // Label-map index where volume voxel (i, j, k) belongs by the axis matching.
    const auto expectedIndex = [&](const double (&index)[3], double (&expected)[3]) {
        for (int axis = 0; axis < 3; ++axis) {
            const int k = axisOf[size_t(axis)];
            expected[k] = reversed[size_t(axis)] ? double(dimensions[size_t(k)] - 1) - index[axis] : index[axis];
        }
    };
    if (volume.slicePositions.size() == volumeDimensions[2]) {
        // Each slice where its own image lies: series whose steps vary sit off the even grid, as
        // the label maps converters write for them do (their affine takes one step). In the plane
        // the tolerance holds; across slices each label-map slice must lie nearer its own slice
        // than any other.
        const int sliceAxis = axisOf[2];
        for (int slice = 0; slice < volumeDimensions[2]; ++slice) {
            const std::array<double, 3>& origin = volume.slicePositions[slice];
            for (int corner = 0; corner < 4; ++corner) {
                const double index[3] = {corner & 1 ? double(volumeDimensions[0] - 1) : 0.0,
                                         corner & 2 ? double(volumeDimensions[1] - 1) : 0.0, double(slice)};
                double ras[3];
                for (int row = 0; row < 3; ++row)
                    ras[row] = flip[row]
                               * (origin[size_t(row)] + index[0] * volume.spacing[0] * volume.direction[size_t(row)]
                                  + index[1] * volume.spacing[1] * volume.direction[size_t(3 + row)]);
                double expected[3];
                expectedIndex(index, expected);
                for (int row = 0; row < 3; ++row) {
                    double mapped = 0.0;
                    for (int k = 0; k < 3; ++k)
                        mapped += inverse[row][k] * (ras[k] - a[size_t(4 * k + 3)]);
                    const double allowed = row == sliceAxis ? kSliceTolerance : tolerance;
                    if (!(std::abs(mapped - expected[row]) <= allowed))
                        return std::nullopt;
                }
            }
        }
    } else {
        // The map is affine, so its largest departure from the whole-voxel map is at a corner.
        for (int corner = 0; corner < 8; ++corner) {
            double index[3];
            for (int axis = 0; axis < 3; ++axis)
                index[axis] = corner & (1 << axis) ? double(volumeDimensions[size_t(axis)] - 1) : 0.0;
            double expected[3];
            expectedIndex(index, expected);
            for (int row = 0; row < 3; ++row) {
                const double mapped = m[row][0] * index[0] + m[row][1] * index[1] + m[row][2] * index[2] + m[row][3];
                if (!(std::abs(mapped - expected[row]) <= tolerance))
                    return std::nullopt;
            }
        }
    }
    // Already on the volume's grid: the same buffer, shared, not a second label map.
    if (axisOf == std::array<int, 3>{0, 1, 2} && reversed == std::array<bool, 3>{false, false, false})
        return voxels;
    const std::int64_t labelmapStride[3] = {1, dimensions[0], std::int64_t(dimensions[0]) * dimensions[1]};
    std::int64_t step[3];
    std::int64_t base = 0;
    for (int axis = 0; axis < 3; ++axis) {
        const std::int64_t stride = labelmapStride[axisOf[size_t(axis)]];
        step[axis] = reversed[size_t(axis)] ? -stride : stride;
        if (reversed[size_t(axis)])
            base += stride * (volumeDimensions[size_t(axis)] - 1);
    }
    QList<int> placed = allocateLabelmap(count);
    int* out = placed.data();
    const int* in = voxels.constData();
    for (std::int64_t z = 0; z < volumeDimensions[2]; ++z) {
        for (std::int64_t y = 0; y < volumeDimensions[1]; ++y) {
            const std::int64_t rowStart = base + z * step[2] + y * step[1];
            for (std::int64_t x = 0; x < volumeDimensions[0]; ++x)
                *out++ = in[rowStart + x * step[0]];
        }
    }
    return placed;
}

} // namespace services::segmentationImport
