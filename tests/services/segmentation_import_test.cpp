// Reading label maps back: this system's own files, files made by nibabel, folders of masks,
// refused input, and the restore of stored segmentations with their voxels read on first use.

#include "common/utils/address_sanitizer.h"
#include "segmentation_fixture.h"

#include "render/cache/create_and_cache_volume.h"
#include "render/cache/volume_input.h"
#include "services/segmentation_import.h"
#include "services/segmentation_service_internal.h"
#include "support/child_test.h"

#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>

#include <zlib.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <vector>

namespace {

using namespace velmora::test;

using services::models::SegmentEntity;
using services::segmentationExport::exportNiftiLabelmap;
using services::segmentationExport::NiftiLabelmapExportInput;
using services::segmentationImport::importTotalSegmentatorLabelmap;
using services::segmentationImport::TotalSegmentatorLabelmapImportResult;

// (index, name) of each segment, in list order.
QList<std::pair<int, QString>> indexedNames(const QList<SegmentEntity>& segments)
{
    QList<std::pair<int, QString>> out;
    for (const SegmentEntity& s : segments)
        out.append({s.segmentIndex, s.label});
    return out;
}

QString thrownKey(const QString& path)
{
    try {
        importTotalSegmentatorLabelmap(path);
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    }
    return QStringLiteral("<nothing thrown>");
}

QByteArray bytesOf(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

bool writeGzip(const QString& path, const QByteArray& bytes)
{
    gzFile file = gzopen(QFile::encodeName(path).constData(), "wb");
    if (!file)
        return false;
    const int written = gzwrite(file, bytes.constData(), unsigned(bytes.size()));
    return gzclose(file) == Z_OK && written == bytes.size();
}

// The import request of the panel while a series is shown: the file and the current series.
services::SegmentationService::ImportTotalSegmentatorLabelmapInput importOnSeries(
    const QString& path, const services::models::DisplaySet& series)
{
    services::SegmentationService::ImportTotalSegmentatorLabelmapInput request;
    request.path = path;
    request.seriesId = series.seriesInstanceUid;
    request.volumeId = render::cache::seriesVolumeId(series.seriesInstanceUid);
    request.imageIds = series.imageIds;
    return request;
}

class LabelmapReaderTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString file(const QString& name) const { return dir.filePath(name); }

    NiftiLabelmapExportInput written(const QString& name, const std::array<int, 3>& dims, const QList<SegmentEntity>& segments,
                                     const QList<std::pair<qsizetype, int>>& values)
    {
        NiftiLabelmapExportInput input;
        input.path = file(name);
        input.dimensions = dims;
        input.voxels = QList<int>(qsizetype(dims[0]) * dims[1] * dims[2], 0);
        for (const auto& [at, value] : values)
            input.voxels[at] = value;
        input.segments = segments;
        EXPECT_TRUE(exportNiftiLabelmap(input));
        return input;
    }
};

SegmentEntity named(int index, const QString& label)
{
    return SegmentEntity{QString(), label, index, true, {}};
}

TEST_F(LabelmapReaderTest, OwnFilesReadBackVoxelForVoxel)
{
    const struct {
        const char* name;
        QString file;
        QList<SegmentEntity> segments;
        QList<std::pair<qsizetype, int>> values;
        QList<std::pair<int, QString>> expectedSegments;
        QList<std::pair<qsizetype, int>> expectedValues; // empty: the written values
        int firstNonZeroSlice;
    } cases[] = {
        {"named", "named.nii.gz", {named(1, "Liver"), named(3, "Kidney")}, {{5, 1}, {40, 3}, {41, 3}},
         {{1, "Liver"}, {3, "Kidney"}}, {}, 0},
        {"unnamed value", "seven.nii", {named(1, "Liver"), named(3, "Kidney")}, {{5, 1}, {30, 7}},
         {{1, "Liver"}, {7, "Label 7"}}, {}, 0},
        // No label table (the 352-byte header): mask mode, every label becomes the file's one segment.
        {"mask", "Organ.NII.GZ", {}, {{2, 1}, {70, 5}}, {{1, "Organ"}}, {{2, 1}, {70, 1}}, 0},
        {"late slice", "late.nii", {named(2, "Two")}, {{3 * 4 * 2 + 1, 2}}, {{2, "Two"}}, {}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto input = written(c.file, {3, 4, 6}, c.segments, c.values);
        const TotalSegmentatorLabelmapImportResult result = importTotalSegmentatorLabelmap(input.path);
        EXPECT_EQ(result.dimensions, input.dimensions);
        QList<int> expected = QList<int>(input.voxels.size(), 0);
        for (const auto& [at, value] : c.expectedValues.isEmpty() ? c.values : c.expectedValues)
            expected[at] = value;
        EXPECT_EQ(result.voxels, expected);
        EXPECT_EQ(indexedNames(result.segments), c.expectedSegments);
        EXPECT_EQ(result.hasLabelNames, !c.segments.isEmpty());
        EXPECT_EQ(result.nonZeroVoxels, c.values.size());
        // Slices are read from the file's first, which is the label map's last.
        EXPECT_GE(result.firstNonZeroSlice, 0);
        EXPECT_EQ(result.name, QFileInfo(c.file).fileName().left(QFileInfo(c.file).fileName().indexOf(u'.')));
    }
    const auto late = importTotalSegmentatorLabelmap(file("late.nii"));
    EXPECT_EQ(late.firstNonZeroSlice, 2);
}

TEST_F(LabelmapReaderTest, FoldersOfMasksBecomeOneSegmentPerStructure)
{
    QDir().mkpath(file("run"));
    written("run/liver.nii.gz", {4, 4, 3}, {}, {{1, 1}, {2, 1}});
    written("run/aorta.nii", {4, 4, 3}, {}, {{2, 1}, {9, 1}});
    written("run/spleen.nii.gz", {4, 4, 3}, {}, {});
    written("run/zz_empty_last.nii.gz", {4, 4, 3}, {}, {});
    writeFile(file("run/notes.txt"), "not a mask");
    const auto result = importTotalSegmentatorLabelmap(file("run"));
    EXPECT_EQ(result.name, u"TotalSegmentator run");
    EXPECT_EQ(indexedNames(result.segments), (QList<std::pair<int, QString>>{{1, "aorta"}, {2, "liver"}}));
    EXPECT_EQ(result.voxels[9], 1);
    EXPECT_EQ(result.voxels[1], 2);
    EXPECT_EQ(result.voxels[2], 2) << "a voxel in two masks keeps the later file's index";
    EXPECT_EQ(result.maxSegmentIndex, 2);

    // Masks of one size that lie in different places are no one label map.
    QDir().mkpath(file("placed"));
    NiftiLabelmapExportInput placedMask;
    placedMask.dimensions = {4, 4, 3};
    placedMask.voxels = QList<int>(48, 0);
    placedMask.voxels[5] = 1;
    placedMask.geometry = services::segmentationExport::NiftiLabelmapGeometry{{10.0, 20.0, 30.0}, {0.5, 0.5, 2.0}};
    placedMask.path = file("placed/a.nii");
    ASSERT_TRUE(exportNiftiLabelmap(placedMask));
    placedMask.path = file("placed/b.nii");
    ASSERT_TRUE(exportNiftiLabelmap(placedMask));
    const auto together = importTotalSegmentatorLabelmap(file("placed"));
    ASSERT_TRUE(together.labelmapToRas.has_value());
    EXPECT_EQ(indexedNames(together.segments), (QList<std::pair<int, QString>>{{1, "a"}, {2, "b"}}));
    placedMask.geometry->origin[2] += 1.0; // half a slice
    placedMask.path = file("placed/c.nii");
    ASSERT_TRUE(exportNiftiLabelmap(placedMask));
    EXPECT_EQ(thrownKey(file("placed")), u"dialog.niftiImport.error.dimensionMismatch");

    QDir().mkpath(file("mismatch"));
    written("mismatch/a.nii", {10, 10, 4}, {}, {{1, 1}});
    written("mismatch/b.nii", {10, 10, 5}, {}, {{1, 1}});
    EXPECT_EQ(thrownKey(file("mismatch")), u"dialog.niftiImport.error.dimensionMismatch");
    QDir().mkpath(file("empty"));
    EXPECT_EQ(thrownKey(file("empty")), u"dialog.niftiImport.error.emptyDirectory");
    EXPECT_EQ(thrownKey(file("run/spleen.nii.gz")), u"dialog.niftiImport.error.noValidMaskVoxel");
    EXPECT_EQ(thrownKey(file("absent.nii")), u"dialog.niftiImport.error.pathNotFound");
    EXPECT_EQ(thrownKey(file("run/notes.txt")), u"dialog.niftiImport.error.unsupportedFile");
}

// A header declaring the given image, followed by `payload` bytes of voxel data.
QByteArray handMadeFile(std::array<std::int16_t, 3> dims, std::int16_t datatype, std::int16_t bitpix, float voxOffset,
                        qsizetype payload, std::int32_t sizeofHdr = 348)
{
    QByteArray bytes(352 + payload, '\0');
    std::memcpy(bytes.data(), &sizeofHdr, 4);
    const std::int16_t dim[8] = {3, dims[0], dims[1], dims[2], 1, 1, 1, 1};
    std::memcpy(bytes.data() + 40, dim, 16);
    std::memcpy(bytes.data() + 70, &datatype, 2);
    std::memcpy(bytes.data() + 72, &bitpix, 2);
    std::memcpy(bytes.data() + 108, &voxOffset, 4);
    std::memcpy(bytes.data() + 344, "n+1\0", 4);
    return bytes;
}

// The same header with a fourth dimension of two time points.
QByteArray fourDimensional(QByteArray bytes)
{
    const std::int16_t rank = 4, timePoints = 2;
    std::memcpy(bytes.data() + 40, &rank, 2);
    std::memcpy(bytes.data() + 48, &timePoints, 2);
    return bytes;
}

TEST_F(LabelmapReaderTest, BadFilesAreRefusedWithTheirKeys)
{
    const QByteArray good = bytesOf(written("good.nii", {8, 8, 8}, {named(1, "A")}, {{3, 1}, {500, 1}}).path);
    QByteArray corruptGz = bytesOf(written("good.nii.gz", {64, 64, 32}, {}, {{3, 1}, {500, 1}}).path);
    for (qsizetype i = corruptGz.size() / 3; i < corruptGz.size() / 3 + 40; ++i)
        corruptGz[i] = char(corruptGz[i] ^ 0x5A);
    QByteArray nifti2 = good;
    const std::int32_t size540 = 540;
    std::memcpy(nifti2.data(), &size540, 4);

    const struct {
        const char* name;
        QString file;
        QByteArray bytes;
        bool compress;
        const char* key;
    } cases[] = {
        {"2000^3 float32 in 1 KB", "huge.nii", handMadeFile({2000, 2000, 2000}, 16, 32, 352, 600), false,
         "dialog.niftiImport.error.tooLarge"},
        {"2000^3 float32, gzip", "huge.nii.gz", handMadeFile({2000, 2000, 2000}, 16, 32, 352, 600), true,
         "dialog.niftiImport.error.tooLarge"},
        {"600^3 int32 in a tiny gzip", "claims.nii.gz", handMadeFile({600, 600, 600}, 8, 32, 352, 4096), true,
         "dialog.niftiImport.error.truncated"},
        {"truncated file", "cut.nii", good.left(good.size() - 10), false, "dialog.niftiImport.error.truncated"},
        {"truncated gzip", "cut.nii.gz", good.left(good.size() - 10), true, "dialog.niftiImport.error.truncated"},
        {"corrupt gzip", "corrupt.nii.gz", QByteArray(), false, "dialog.niftiImport.error.corruptFile"},
        {"vox_offset past the end", "offset.nii", handMadeFile({2, 2, 2}, 8, 32, 100000, 32), false,
         "dialog.niftiImport.error.truncated"},
        // A file without voxels is skipped, so a lone one leaves nothing to import.
        {"zero dimension", "zero.nii", handMadeFile({2, 0, 2}, 8, 32, 352, 0), false,
         "dialog.niftiImport.error.noValidMaskVoxel"},
        {"negative dimension", "negative.nii", handMadeFile({2, -2, 2}, 8, 32, 352, 0), false,
         "dialog.niftiImport.error.noValidMaskVoxel"},
        {"32767^3 uint8", "oversize.nii.gz", handMadeFile({32767, 32767, 32767}, 2, 8, 352, 64), true,
         "dialog.niftiImport.error.tooLarge"},
        {"two time points", "4d.nii", fourDimensional(handMadeFile({2, 2, 2}, 2, 8, 352, 16)), false,
         "dialog.niftiImport.error.multipleVolumes"},
        {"zero bytes", "empty.nii", QByteArray(), false, "dialog.niftiImport.error.emptyReaderOutput"},
        {"zero bytes, gzip name", "empty.nii.gz", QByteArray(), false, "dialog.niftiImport.error.emptyReaderOutput"},
        {"NIfTI-2", "two.nii", nifti2, false, "dialog.niftiImport.error.invalidHeader"},
        {"complex data", "complex.nii", handMadeFile({2, 2, 2}, 32, 64, 352, 64), false,
         "dialog.niftiImport.error.invalidHeader"},
        {"short header", "short.nii", good.left(200), false, "dialog.niftiImport.error.truncated"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.bytes.isEmpty())
            ASSERT_TRUE(c.compress ? writeGzip(file(c.file), c.bytes) : writeFile(file(c.file), c.bytes));
        else if (c.file.startsWith(u"empty"))
            ASSERT_TRUE(writeFile(file(c.file), QByteArray()));
        else
            ASSERT_TRUE(writeFile(file(c.file), corruptGz));
        EXPECT_EQ(thrownKey(file(c.file)), QString::fromLatin1(c.key));
    }

    // More data than declared: only the declared bytes are read.
    ASSERT_TRUE(writeGzip(file("long.nii.gz"), good + QByteArray(100000, '\x07')));
    const auto result = importTotalSegmentatorLabelmap(file("long.nii.gz"));
    EXPECT_EQ(result.nonZeroVoxels, 2);
}

// A 1024³ uint8 label map of zeros, with one labelled voxel unless it is all background,
// gzip-compressed while it is made (about 1 MB on disk, 1 GiB of voxels, 4 GiB as a label map).
bool writeHugeSparseGzip(const QString& path, bool labelled = true)
{
    gzFile file = gzopen(QFile::encodeName(path).constData(), "wb1");
    if (!file)
        return false;
    const QByteArray header = handMadeFile({1024, 1024, 1024}, 2, 8, 352, 0);
    bool ok = gzwrite(file, header.constData(), unsigned(header.size())) == header.size();
    QByteArray slab(1 << 20, '\0');
    slab[5] = labelled ? 1 : 0;
    for (int i = 0; ok && i < 1024; ++i) {
        ok = gzwrite(file, slab.constData(), unsigned(slab.size())) == slab.size();
        slab[5] = 0;
    }
    return gzclose(file) == Z_OK && ok;
}

// The child's side of childReadPeaks: reads each named file in a fork of its own ("result=..."),
// then prints that fork's peak resident memory in KiB as the kernel counts it (wait4) and its exit
// code: "peak <KiB> <code>". The forks start from the same process, so their peaks compare.
void readEachNamedFileInAFork(const std::function<std::string(const QString&)>& read)
{
    for (const QString& path : qEnvironmentVariable("VELMORA_NIFTI_CHILD_FILES").split(u'\n', Qt::SkipEmptyParts)) {
        std::cout.flush();
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0) << std::strerror(errno);
        if (pid == 0) {
            std::cout << "result=" << read(path) << std::endl;
            ::_exit(0);
        }
        int status = 0;
        struct rusage usage {};
        ASSERT_EQ(::wait4(pid, &status, 0, &usage), pid);
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::cout << "peak " << usage.ru_maxrss << ' ' << code << std::endl;
        EXPECT_EQ(code, 0) << "the read of " << path.toStdString() << " ended the process";
    }
}

// Reads each path in a process of its own (a fork of one child: this program, re-run with the
// child suite only) and measures its peak resident memory: per path the "result=" line and the
// peak in KiB.
std::vector<std::pair<QString, qint64>> childReadPeaks(const char* childSuite, const QStringList& paths)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VELMORA_NIFTI_CHILD_FILES"), paths.join(u'\n'));
    QProcess child;
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(),
                velmora::test::childTestArguments(QString::fromLatin1(childSuite) + QStringLiteral(".*")));
    std::vector<std::pair<QString, qint64>> peaks;
    if (!child.waitForFinished(300000))
        return std::vector<std::pair<QString, qint64>>(size_t(paths.size()), {QStringLiteral("<timed out>"), 0});
    QString result = QStringLiteral("result=<no result>");
    for (const QString& line : QString::fromUtf8(child.readAllStandardOutput()).split(u'\n')) {
        if (line.startsWith(u"result=")) {
            result = line.trimmed();
        } else if (line.startsWith(u"peak ")) {
            const QStringList fields = line.trimmed().split(u' ');
            if (fields.size() != 3 || fields.at(2) != u"0")
                peaks.emplace_back(QStringLiteral("<child failed: %1|%2>").arg(result, line), 0);
            else
                peaks.emplace_back(result, fields.at(1).toLongLong());
            result = QStringLiteral("result=<no result>");
        }
    }
    while (peaks.size() < size_t(paths.size()))
        peaks.emplace_back(QStringLiteral("<child failed: no peak>"), 0);
    return peaks;
}

// A header declaring 2000 × 2000 × 2000 float32 voxels (32 GB) is refused from the header: a child
// reads it while its peak resident memory is measured, beside a child that reads a small good file.

TEST(SegmentationHugeHeaderChild, DISABLED_ReadsTheNamedFiles)
{
    if (qEnvironmentVariableIsEmpty("VELMORA_NIFTI_CHILD_FILES"))
        GTEST_SKIP() << "runs only as the peak-memory test's child";
    readEachNamedFileInAFork([](const QString& path) { return thrownKey(path).toStdString(); });
}

TEST_F(LabelmapReaderTest, HugeHeadersAreRefusedWithoutTheirMemory)
{
    written("small.nii.gz", {64, 64, 16}, {named(1, "A")}, {{3, 1}});
    ASSERT_TRUE(writeFile(file("huge.nii"), handMadeFile({2000, 2000, 2000}, 16, 32, 352, 600)));
    ASSERT_TRUE(writeGzip(file("huge.nii.gz"), handMadeFile({2000, 2000, 2000}, 16, 32, 352, 600)));
    // A declared size under the memory cap of any machine that runs this, with nearly no data
    // behind it: the 256 MB label map is allocated but only what arrives is written. (Under
    // AddressSanitizer its release marks the shadow of the whole buffer, 32 MB.)
    ASSERT_TRUE(writeGzip(file("claims.nii.gz"), handMadeFile({400, 400, 400}, 2, 8, 352, 4096)));
    // 1024³ voxels of background only, whole (about 1 MB): read, but no label map made for it.
    ASSERT_TRUE(writeHugeSparseGzip(file("background.nii.gz"), false));
    EXPECT_LT(QFileInfo(file("background.nii.gz")).size(), 8 << 20);

    const struct {
        const char* file;
        const char* key;
    } cases[] = {
        {"huge.nii", "dialog.niftiImport.error.tooLarge"},
        {"huge.nii.gz", "dialog.niftiImport.error.tooLarge"},
        {"claims.nii.gz", "dialog.niftiImport.error.truncated"},
        {"background.nii.gz", "dialog.niftiImport.error.noValidMaskVoxel"},
    };
    QStringList paths{file(QStringLiteral("small.nii.gz"))};
    for (const auto& c : cases)
        paths.append(file(QString::fromLatin1(c.file)));
    const auto peaks = childReadPeaks("SegmentationHugeHeaderChild", paths);
    const auto [smallResult, baselineKiB] = peaks.front();
    ASSERT_EQ(smallResult.toStdString(), "result=<nothing thrown>");
    ASSERT_GT(baselineKiB, 0);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.file);
        const auto [result, peakKiB] = peaks.at(i + 1);
        EXPECT_EQ(result.toStdString(), std::string("result=") + c.key);
        // The file declares 32 GB (claims: 256 MB of label map; background: 4 GB, read with no series
        // known, so nothing bounds it but its lack of mask voxels); the child may use no more than a few buffers
        // beyond what reading the small file took.
        std::cout << c.file << ": peak " << peakKiB << " KiB, baseline " << baselineKiB << " KiB" << std::endl;
        EXPECT_LT(peakKiB - baselineKiB, 96 * 1024) << "peak " << peakKiB << " KiB, baseline " << baselineKiB << " KiB";
    }
}

// An import with no series selected: a label map larger than any series holds (1024³ voxels, one
// of them labelled, about 1 MB of file) is refused from its header, before a voxel buffer exists.

TEST(SegmentationUnboundImportChild, DISABLED_ImportsTheNamedFiles)
{
    if (qEnvironmentVariableIsEmpty("VELMORA_NIFTI_CHILD_FILES"))
        GTEST_SKIP() << "runs only as the unbound import test's child";
    readEachNamedFileInAFork([](const QString& path) {
        services::SegmentationService::ImportTotalSegmentatorLabelmapInput request;
        request.path = path;
        const auto imported = services::SegmentationService::instance().addVolumeSegmentationFromTotalSegmentatorPath(request);
        if (!waitForFuture(imported, 600000))
            return std::string("<timed out>");
        const QString key = failureText(imported);
        return (key.isEmpty() ? QStringLiteral("<imported>") : key).toStdString();
    });
}

TEST_F(LabelmapReaderTest, AnImportWithoutASeriesRefusesWhatNoSeriesHoldsWithoutItsMemory)
{
    using services::segmentationImport::kMaxVoxelsWithoutTarget;
    // The bound, from the header alone: at it the read goes on (and finds the data missing),
    // one slice more is refused.
    ASSERT_EQ(kMaxVoxelsWithoutTarget, std::int64_t(512) * 512 * 2048);
    ASSERT_TRUE(writeFile(file("at-bound.nii"), handMadeFile({512, 512, 2048}, 2, 8, 352, 0)));
    ASSERT_TRUE(writeFile(file("over-bound.nii"), handMadeFile({512, 512, 2049}, 2, 8, 352, 0)));
    const struct {
        const char* file;
        const char* key;
    } bounds[] = {
        {"at-bound.nii", "dialog.niftiImport.error.truncated"},
        {"over-bound.nii", "dialog.niftiImport.error.tooLarge"},
    };
    for (const auto& c : bounds) {
        SCOPED_TRACE(c.file);
        services::SegmentationService::ImportTotalSegmentatorLabelmapInput request;
        request.path = file(QString::fromLatin1(c.file));
        const auto imported =
            services::SegmentationService::instance().addVolumeSegmentationFromTotalSegmentatorPath(request);
        ASSERT_TRUE(waitForFuture(imported));
        EXPECT_EQ(failureText(imported), QString::fromLatin1(c.key));
    }

    written("small.nii.gz", {64, 64, 16}, {named(1, "A")}, {{3, 1}});
    ASSERT_TRUE(writeHugeSparseGzip(file("one-voxel.nii.gz")));
    EXPECT_LT(QFileInfo(file("one-voxel.nii.gz")).size(), 8 << 20);
    const auto peaks =
        childReadPeaks("SegmentationUnboundImportChild", {file("small.nii.gz"), file("one-voxel.nii.gz")});
    const auto [smallResult, baselineKiB] = peaks.front();
    ASSERT_EQ(smallResult.toStdString(), "result=<imported>");
    ASSERT_GT(baselineKiB, 0);
    const auto [result, peakKiB] = peaks.back();
    EXPECT_EQ(result.toStdString(), "result=dialog.niftiImport.error.tooLarge");
    // The file declares a 4 GiB label map; the child may use no more than a few buffers beyond what
    // importing the small file took.
    std::cout << "one-voxel.nii.gz: peak " << peakKiB << " KiB, baseline " << baselineKiB << " KiB" << std::endl;
    EXPECT_LT(peakKiB - baselineKiB, 96 * 1024) << "peak " << peakKiB << " KiB, baseline " << baselineKiB << " KiB";
}

// ---------------------------------------------------------------------------------------
// Files other tools write: made by nibabel with the types and byte orders it offers.

TEST_F(LabelmapReaderTest, NibabelFilesOfOtherTypesAndByteOrders)
{
    if (debianPython().isEmpty())
        GTEST_SKIP() << "python3 not installed";
    const QString script = QStringLiteral(R"(
import sys, numpy, nibabel
folder = sys.argv[1]
xml = b'<?xml version="1.0" encoding="UTF-8"?><CaretExtension><LabelTable><Label Key="1">One</Label><Label Key="3">Three</Label><Label Key="0">Zero</Label><Label Key="abc">Bad</Label><Label Key="5">  </Label></LabelTable></CaretExtension>\n'
def make(name, dtype, values, table):
    flat = numpy.zeros(12, dtype=dtype)
    flat[:len(values)] = values
    data = flat.reshape((3, 2, 2), order="F")  # i fastest, as the file stores it
    image = nibabel.Nifti1Image(data, numpy.eye(4))
    image.header.set_data_dtype(dtype)
    if table:
        image.header.extensions.append(nibabel.nifti1.Nifti1Extension(6, xml))
    nibabel.save(image, f"{folder}/{name}")
make("float.nii", numpy.float32, [0.4, 0.5, -3.0, 2.5], True)
make("bigendian.nii.gz", numpy.dtype(">i2"), [0, 3, 1], True)
make("bytes.nii", numpy.uint8, [0, 1, 5], False)
make("double.nii", numpy.float64, [0, 0, 1.49, 1.5], True)
)");
    const PythonRun python = runPythonScript(script, {dir.path()});
    ASSERT_TRUE(python.ran);
    ASSERT_EQ(python.exitCode, 0) << (python.output + python.errors).toStdString();

    // nibabel's file voxel (i, j, k) is label-map voxel (i, Y-1-j, Z-1-k); dims 3 x 2 x 2.
    const auto at = [](int i, int j, int k) { return qsizetype(i + 3 * ((1 - j) + 2 * (1 - k))); };
    const struct {
        const char* file;
        QList<std::pair<qsizetype, int>> voxels;
        QList<std::pair<int, QString>> segments;
    } cases[] = {
        {"float.nii", {{at(1, 0, 0), 1}, {at(0, 1, 0), 3}}, {{1, "One"}, {3, "Three"}}},
        {"bigendian.nii.gz", {{at(1, 0, 0), 3}, {at(2, 0, 0), 1}}, {{1, "One"}, {3, "Three"}}},
        {"bytes.nii", {{at(1, 0, 0), 1}, {at(2, 0, 0), 1}}, {{1, "bytes"}}},
        {"double.nii", {{at(2, 0, 0), 1}, {at(0, 1, 0), 2}}, {{1, "One"}, {2, "Label 2"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const auto result = importTotalSegmentatorLabelmap(file(QString::fromLatin1(c.file)));
        EXPECT_EQ(result.dimensions, (std::array<int, 3>{3, 2, 2}));
        QList<int> expected(12, 0);
        for (const auto& [position, value] : c.voxels)
            expected[position] = value;
        EXPECT_EQ(result.voxels, expected);
        EXPECT_EQ(indexedNames(result.segments), c.segments);
    }
}

// ---------------------------------------------------------------------------------------
// Restore at start-up and the first use of a restored segmentation.

class SegmentationRestoreTest : public SegmentationServiceFixture {};

TEST_F(SegmentationRestoreTest, RestoredShellsLoadTheirPaintedVoxelsOnFirstApply)
{
    const std::vector<DicomFile> files = writeCtSeries(source(QStringLiteral("ct")), 4);
    const services::models::DisplaySet series = importSeries(files);
    const QString first = createLocal(series);
    const QString second = createLocal(series);
    ASSERT_TRUE(service().addSegment(second));
    ASSERT_TRUE(service().renameSegment(second, 2, QStringLiteral("Kidney")));
    ASSERT_TRUE(service().setActiveSegment(second, 1));
    const std::array<int, 3> dims{16, 16, 4};
    paint(first, {{voxelIndex(dims, 1, 2, 3), 1}, {voxelIndex(dims, 15, 15, 0), 1}});
    paint(second, {{voxelIndex(dims, 4, 4, 1), 2}, {voxelIndex(dims, 5, 4, 1), 1}}, 2);
    ASSERT_TRUE(service().waitForLabelmapSaves(60000));
    const QList<int> firstVoxels = *state().volumeLabelmapScalarData(first);
    const QList<int> secondVoxels = *state().volumeLabelmapScalarData(second);

    // A stored row of a series not in the library, and one with a malformed segment list.
    services::standalone::StandaloneSegmentationRecord stray;
    stray.segmentationId = QStringLiteral("SEG_stray");
    stray.seriesInstanceUid = QStringLiteral("1.2.3.not-here");
    stray.segmentListJson = QStringLiteral("[]");
    ASSERT_TRUE(Database::instance().upsertSegmentation(stray));
    services::standalone::StandaloneSegmentationRecord malformed = stray;
    malformed.segmentationId = QStringLiteral("SEG_malformed");
    malformed.seriesInstanceUid = series.seriesInstanceUid;
    malformed.segmentListJson = QStringLiteral(R"([{"segmentIndex":true,"label":"x"}])");
    ASSERT_TRUE(Database::instance().upsertSegmentation(malformed));

    // The next start: nothing in memory, the library as stored.
    resetStores();
    LogCapture log;
    const int restored = service().restorePersistentSegmentations({{series.studyInstanceUid, series.seriesInstanceUid}});
    EXPECT_EQ(restored, 2);
    EXPECT_TRUE(log.contains(QStringLiteral("单机分割壳恢复跳过：当前资料库未找到对应序列 segmentationId=SEG_stray seriesId=1.2.3.not-here")));
    EXPECT_TRUE(log.contains(QStringLiteral("单机分割壳恢复完成 restoredCount=2 recordCount=4")));
    EXPECT_FALSE(log.contains(QStringLiteral("懒加载")));
    EXPECT_EQ(state().volumeLabelmapData(first), nullptr) << "no file is read at start-up";
    EXPECT_EQ(state().getSegmentation(second)->segments.value(2).label, u"Kidney");
    EXPECT_EQ(state().getActiveSegmentIndex(second), 1);

    for (const auto& [id, voxels] : {std::pair{first, firstVoxels}, std::pair{second, secondVoxels}}) {
        const QFuture<bool> applied = service().applySegmentationToViewports(
            {id, series.seriesInstanceUid, volumeIdOf(series), series.imageIds, {QStringLiteral("stack-1-1")}}, true);
        ASSERT_TRUE(waitForFuture(applied));
        EXPECT_TRUE(applied.result());
        EXPECT_EQ(*state().volumeLabelmapScalarData(id), voxels);
        EXPECT_EQ(state().volumeLabelmapData(id)->referencedVolumeId, volumeIdOf(series));
    }
    EXPECT_TRUE(log.contains(QStringLiteral("分割持久化体素懒加载完成 segmentationId=%1").arg(first)));
}

// A segment deleted from a segmentation whose voxels are still only in its file (not shown since
// the start) leaves the file too: nibabel finds none of its voxels, and a label added after the
// next start under the same number holds nothing.
TEST_F(SegmentationRestoreTest, ASegmentDeletedBeforeItsVoxelsWereReadLeavesTheFile)
{
    if (debianPython().isEmpty())
        GTEST_SKIP() << "python3 not installed";
    const services::models::DisplaySet series = importSeries(writeCtSeries(source(QStringLiteral("ct")), 4));
    auto request = createRequest(series, {QStringLiteral("stack-1-1")});
    for (int index : {1, 2, 3})
        request.segments.append(SegmentEntity{QString(), QStringLiteral("S%1").arg(index), index, true, {}});
    const QString id = createLocal(request);
    const std::array<int, 3> dims = state().volumeLabelmapData(id)->dimensions;
    const qsizetype kept = voxelIndex(dims, 1, 2, 0);
    paint(id, {{kept, 1}, {voxelIndex(dims, 3, 3, 2), 3}, {voxelIndex(dims, 5, 6, 3), 3}}, 3);
    ASSERT_TRUE(service().waitForLabelmapSaves(60000));
    const auto restart = [&] {
        resetStores();
        return service().restorePersistentSegmentations({{series.studyInstanceUid, series.seriesInstanceUid}});
    };
    const auto labelsInFile = [&] {
        const PythonRun python = runPythonScript(QStringLiteral(R"(
import sys, numpy, nibabel
data = numpy.asarray(nibabel.load(sys.argv[1]).dataobj)
values, counts = numpy.unique(data, return_counts=True)
print(" ".join(f"{int(v)}:{int(c)}" for v, c in zip(values, counts)))
)"),
                                                 {labelmapPath(id)});
        return (python.ran && python.exitCode == 0 ? python.output.trimmed() : python.errors).toStdString();
    };
    const int total = dims[0] * dims[1] * dims[2];
    ASSERT_EQ(labelsInFile(), QStringLiteral("0:%1 1:1 3:2").arg(total - 3).toStdString());

    ASSERT_EQ(restart(), 1);
    ASSERT_EQ(state().volumeLabelmapData(id), nullptr);
    const auto result = service().deleteSegment(id, 3);
    ASSERT_TRUE(result.deleted);
    EXPECT_TRUE(resultOnceFinished(result.voxelsCleared, "the clearing of segment 3"));
    ASSERT_TRUE(service().waitForLabelmapSaves(60000));
    EXPECT_EQ(labelsInFile(), QStringLiteral("0:%1 1:1").arg(total - 1).toStdString());

    ASSERT_EQ(restart(), 1);
    ASSERT_TRUE(service().addSegment(id));
    EXPECT_TRUE(state().getSegmentation(id)->segments.contains(3));
    const QFuture<bool> applied = service().applySegmentationToViewports(
        {id, series.seriesInstanceUid, volumeIdOf(series), series.imageIds, {QStringLiteral("stack-1-1")}}, true);
    ASSERT_TRUE(resultOnceFinished(applied, "the application after the restart"));
    const QList<int>& voxels = *state().volumeLabelmapScalarData(id);
    EXPECT_EQ(voxels.count(3), 0) << "the deleted segment's voxels came back under the new label";
    EXPECT_EQ(voxels.count(1), 1);
    EXPECT_EQ(voxels.at(kept), 1);
}

TEST_F(SegmentationRestoreTest, AnUnreadableFileIsKeptAndTheSegmentationNeverBoundNorSaved)
{
    const services::models::DisplaySet series = importSeries(writeCtSeries(source(QStringLiteral("ct")), 4));
    const QString id = createLocal(series);
    paint(id, {{7, 1}});
    ASSERT_TRUE(service().waitForLabelmapSaves(60000));
    QByteArray damaged = bytesOf(labelmapPath(id));
    damaged.truncate(damaged.size() / 2);
    ASSERT_TRUE(writeFile(labelmapPath(id), damaged));
    const QString storedPath = segmentationColumn(id, QStringLiteral("labelmap_path"));
    ASSERT_EQ(storedPath, labelmapPath(id));

    resetStores();
    ASSERT_EQ(service().restorePersistentSegmentations({{series.studyInstanceUid, series.seriesInstanceUid}}), 1);
    LogCapture log;
    const QFuture<bool> prepared =
        service().prepareSegmentationVolumeData({id, series.seriesInstanceUid, volumeIdOf(series), series.imageIds});
    ASSERT_TRUE(waitForFuture(prepared));
    EXPECT_EQ(failureText(prepared), u"dialog.niftiImport.error.truncated") << "reported, not bound to zeros";
    EXPECT_TRUE(log.contains(QStringLiteral("分割持久化体素懒加载失败：文件无法读取，保留原文件且不再保存此分割 segmentationId=%1").arg(id)));
    EXPECT_TRUE(service().isLabelmapUnreadable(id));
    EXPECT_EQ(state().volumeLabelmapData(id), nullptr);

    // Applying fails the same way without reading the file again; nothing can be painted or saved.
    const QFuture<bool> applied = service().applySegmentationToViewports(
        {id, series.seriesInstanceUid, volumeIdOf(series), series.imageIds, {QStringLiteral("stack-1-1")}}, true);
    ASSERT_TRUE(waitForFuture(applied));
    EXPECT_EQ(failureText(applied), u"dialog.niftiImport.error.truncated");
    EXPECT_EQ(log.count(QStringLiteral("文件无法读取")), 1);
    EXPECT_EQ(state().volumeLabelmapData(id), nullptr);
    service().requestAutosavePlaceholder({id, QStringLiteral("stack-1-1"), QStringLiteral("CircularBrush"), 1});
    ASSERT_TRUE(service().renameSegmentation(id, QStringLiteral("Renamed")));
    ASSERT_TRUE(service().waitForLabelmapSaves(60000));
    EXPECT_EQ(bytesOf(labelmapPath(id)), damaged) << "the unreadable file is never replaced";
    EXPECT_EQ(segmentationColumn(id, QStringLiteral("labelmap_path")), storedPath);
    EXPECT_EQ(segmentationColumn(id, QStringLiteral("label")), u"Renamed");

    // The next start tries the file afresh.
    resetStores();
    ASSERT_EQ(service().restorePersistentSegmentations({{series.studyInstanceUid, series.seriesInstanceUid}}), 1);
    EXPECT_FALSE(service().isLabelmapUnreadable(id));
}

// A library moved with its home keeps the old folder in its rows: the segmentation's own file in
// this library's folder is read; a row naming any other file outside it is not.
TEST_F(SegmentationRestoreTest, ARowNamingTheOldHomeReadsTheSegmentationsOwnFileHere)
{
    const services::models::DisplaySet series = importSeries(writeCtSeries(source(QStringLiteral("ct")), 4));
    const QString id = createLocal(series);
    paint(id, {{7, 1}});
    ASSERT_TRUE(service().waitForLabelmapSaves(60000));
    const QString fileName = QFileInfo(labelmapPath(id)).fileName();
    struct Case {
        const char* name;
        QString storedPath;
        bool read;
    };
    const Case cases[] = {
        {"the old home's folder, the same file name", QStringLiteral("/old-home/segmentations/") + fileName, true},
        {"another file outside", QStringLiteral("/old-home/segmentations/elsewhere.nii.gz"), false},
        {"another segmentation's name", QStringLiteral("/old-home/segmentations/SEG_other.nii.gz"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sqliteValue(QStringLiteral("UPDATE standalone_segmentations SET labelmap_path = '%1' WHERE segmentation_id = '%2';")
                        .arg(c.storedPath, id));
        ASSERT_EQ(segmentationColumn(id, QStringLiteral("labelmap_path")), c.storedPath);
        resetStores();
        ASSERT_EQ(service().restorePersistentSegmentations({{series.studyInstanceUid, series.seriesInstanceUid}}), 1);
        LogCapture log;
        const QFuture<bool> prepared = service().prepareSegmentationVolumeData(
            {id, series.seriesInstanceUid, volumeIdOf(series), series.imageIds});
        ASSERT_TRUE(waitForFuture(prepared));
        const QList<int>* voxels = state().volumeLabelmapScalarData(id);
        EXPECT_EQ(voxels && voxels->count(1) == 1 && voxels->at(7) == 1, c.read);
        EXPECT_EQ(log.contains(QStringLiteral("分割持久化体素懒加载跳过：文件不在分割目录内")), !c.read);
        // The save that follows a binding names the file here from then on; a row not read is left.
        ASSERT_TRUE(service().waitForLabelmapSaves(60000));
        EXPECT_EQ(segmentationColumn(id, QStringLiteral("labelmap_path")), c.read ? labelmapPath(id) : c.storedPath);
    }
}

TEST_F(SegmentationRestoreTest, AFileOfOnlyBackgroundComesBackAsAnEmptyLabelmap)
{
    const services::models::DisplaySet series = importSeries(writeCtSeries(source(QStringLiteral("ct")), 4));
    const QString id = createLocal(series);
    paint(id, {{7, 1}});
    paint(id, {{7, 0}}); // erased again: the saved file holds only background
    ASSERT_TRUE(service().waitForLabelmapSaves(60000));
    ASSERT_TRUE(QFile::exists(labelmapPath(id)));

    resetStores();
    ASSERT_EQ(service().restorePersistentSegmentations({{series.studyInstanceUid, series.seriesInstanceUid}}), 1);
    LogCapture log;
    const QFuture<bool> applied = service().applySegmentationToViewports(
        {id, series.seriesInstanceUid, volumeIdOf(series), series.imageIds, {QStringLiteral("stack-1-1")}}, true);
    ASSERT_TRUE(waitForFuture(applied));
    EXPECT_TRUE(applied.result());
    EXPECT_TRUE(log.contains(QStringLiteral("分割持久化体素懒加载失败：NIfTI 为空 segmentationId=%1").arg(id)));
    EXPECT_FALSE(service().isLabelmapUnreadable(id));
    EXPECT_EQ(*state().volumeLabelmapScalarData(id), QList<int>(16 * 16 * 4, 0));
}

class SegmentationImportExportTest : public SegmentationServiceFixture {};

// ---------------------------------------------------------------------------------------
// Label maps of other tools on a series: placed by their own affine (made by nibabel at the
// world positions pydicom gives), or refused when their grid is not the series' grid.

TEST_F(SegmentationImportExportTest, FilesOfOtherToolsLandOnTheirWorldPositionsOrAreRefused)
{
    if (debianPython().isEmpty())
        GTEST_SKIP() << "python3 not installed";
    const struct {
        const char* file;
        bool lands;
    } fileCases[] = {
        {"plain.nii.gz", true},    {"canonical.nii.gz", true}, {"qfac.nii", true},      {"sform_wins.nii.gz", true},
        {"nearly.nii.gz", true},   {"shifted.nii.gz", false},  {"half.nii.gz", false},  {"rotated.nii.gz", false},
        {"spacing.nii.gz", false}, {"short.nii.gz", false},
    };

    for (const PlacedSeriesCase& series : placedSeriesCases()) {
        SCOPED_TRACE(series.name);
        const QString name = QString::fromLatin1(series.name);
        const std::vector<DicomFile> files = writeDicomSeries(source(name), series.options, 5, 0.0, name, series.perSlice);
        const services::models::DisplaySet displaySet = importSeries(files);
        const render::cache::IImageVolume volume = builtVolume(displaySet);
        ASSERT_FALSE(volume.imageIds.isEmpty());
        const std::array<int, 3> dims{volume.dimensions[0], volume.dimensions[1], volume.dimensions[2]};

        // (file, column, row, value): corners and inner voxels, on several slices.
        const int marks[][4] = {{0, 0, 0, 1}, {4, dims[0] - 1, 0, 2}, {2, 1, dims[1] - 1, 3},
                                {1, dims[0] - 2, dims[1] - 3, 1}, {3, 3, 5, 2}, {4, dims[0] - 1, dims[1] - 1, 3}};
        QJsonArray markJson;
        QList<int> expected(qsizetype(dims[0]) * dims[1] * dims[2], 0);
        for (const auto& m : marks) {
            markJson.append(QJsonObject{{"dicom", files.at(size_t(m[0])).path}, {"column", m[1]}, {"row", m[2]}, {"value", m[3]}});
            // The display set lists images by instance number, the order the factory wrote them.
            const qsizetype slice = volume.imageIds.indexOf(displaySet.imageIds.at(m[0]));
            ASSERT_GE(slice, 0);
            expected[voxelIndex(dims, m[1], m[2], int(slice))] = m[3];
        }
        QJsonArray dicom;
        for (const DicomFile& f : files)
            dicom.append(f.path);
        const QString folder = root.filePath(QStringLiteral("foreign-") + name);
        ASSERT_TRUE(QDir().mkpath(folder));
        const QString requestPath = folder + QStringLiteral("/request.json");
        QFile requestFile(requestPath);
        ASSERT_TRUE(requestFile.open(QIODevice::WriteOnly));
        requestFile.write(QJsonDocument(QJsonObject{{"dicom", dicom}, {"folder", folder}, {"marks", markJson}}).toJson());
        requestFile.close();
        const PythonRun python =
            runPythonScript(sourceDir() + QStringLiteral("/tests/services/nifti_foreign_labelmaps.py"), {requestPath});
        ASSERT_TRUE(python.ran);
        ASSERT_EQ(python.exitCode, 0) << (python.output + python.errors).toStdString();

        // This system's own file, written with the volume's placement, lands the same whether it
        // is read as this system's (by index) or, with another description, by its affine.
        NiftiLabelmapExportInput own;
        own.path = folder + QStringLiteral("/own.nii");
        own.dimensions = dims;
        own.voxels = expected;
        own.segments = {named(1, QStringLiteral("One")), named(2, QStringLiteral("Two")), named(3, QStringLiteral("Three"))};
        own.geometry = services::segmentationExport::NiftiLabelmapGeometry{volume.origin, volume.spacing, volume.direction};
        ASSERT_TRUE(exportNiftiLabelmap(own));
        QByteArray otherTool = bytesOf(own.path);
        std::memcpy(otherTool.data() + 148, "written elsewhere", 17);
        ASSERT_TRUE(writeFile(folder + QStringLiteral("/own-elsewhere.nii"), otherTool));

        // This system's file placed elsewhere (written for another series of the same size) keeps
        // landing by index, as this system's files always have.
        NiftiLabelmapExportInput ownElsewhere = own;
        ownElsewhere.path = folder + QStringLiteral("/own-other-series.nii");
        ownElsewhere.geometry->origin[0] += 7.0;
        ASSERT_TRUE(exportNiftiLabelmap(ownElsewhere));

        QList<std::pair<QString, bool>> cases = {{QStringLiteral("own.nii"), true},
                                                 {QStringLiteral("own-elsewhere.nii"), true},
                                                 {QStringLiteral("own-other-series.nii"), true}};
        for (const auto& c : fileCases)
            cases.append({QString::fromLatin1(c.file), c.lands});
        for (const auto& [file, lands] : cases) {
            SCOPED_TRACE(file.toStdString());
            Service::ImportTotalSegmentatorLabelmapInput request;
            request.path = folder + QLatin1Char('/') + file;
            const auto imported = service().addVolumeSegmentationFromTotalSegmentatorPath(request);
            ASSERT_TRUE(waitForFuture(imported));
            ASSERT_TRUE(imported.result().success);
            const QString id = imported.result().segmentationId;
            const QList<int> read = *state().volumeLabelmapScalarData(id);

            LogCapture log;
            const QFuture<bool> applied = service().applySegmentationToViewports(
                {id, displaySet.seriesInstanceUid, volumeIdOf(displaySet), displaySet.imageIds, {QStringLiteral("stack-1-1")}},
                true);
            ASSERT_TRUE(waitForFuture(applied));
            EXPECT_EQ(applied.result(), lands);
            if (lands) {
                EXPECT_EQ(*state().volumeLabelmapScalarData(id), expected);
                EXPECT_EQ(state().volumeLabelmapData(id)->referencedVolumeId, volumeIdOf(displaySet));
            } else {
                EXPECT_TRUE(log.contains(
                    QStringLiteral("应用 NIfTI 分割失败：labelmap 空间位置与当前 volume 不一致 segmentationId=%1").arg(id)));
                EXPECT_TRUE(state().volumeLabelmapData(id)->referencedVolumeId.isEmpty()) << "left unbound";
                EXPECT_EQ(*state().volumeLabelmapScalarData(id), read) << "nothing resampled";
                EXPECT_EQ(segmentationColumn(id, QStringLiteral("segmentation_id")), u"<no row>");
                EXPECT_FALSE(QFile::exists(labelmapPath(id)));
            }
            ASSERT_TRUE(service().waitForLabelmapSaves(60000));
            ASSERT_TRUE(service().deleteSegmentation(id));

            // The series known at import: the grid is checked then, and a file that lands is
            // bound and stored at once; one that cannot be placed creates nothing.
            const QSet<QString> before = segmentationIds();
            const auto placed =
                service().addVolumeSegmentationFromTotalSegmentatorPath(importOnSeries(request.path, displaySet));
            ASSERT_TRUE(waitForFuture(placed));
            if (!lands) {
                EXPECT_EQ(failureText(placed), u"dialog.message.applySegmentationSeriesMismatch");
                EXPECT_EQ(segmentationIds(), before);
                continue;
            }
            ASSERT_TRUE(placed.result().success);
            const QString placedId = placed.result().segmentationId;
            EXPECT_EQ(*state().volumeLabelmapScalarData(placedId), expected);
            EXPECT_EQ(state().volumeLabelmapData(placedId)->referencedVolumeId, volumeIdOf(displaySet));
            ASSERT_TRUE(service().waitForLabelmapSaves(60000));
            EXPECT_EQ(segmentationColumn(placedId, QStringLiteral("labelmap_path")), labelmapPath(placedId));
            ASSERT_TRUE(service().deleteSegmentation(placedId));
        }
    }
}

// A series whose slice steps vary by about 1 % (as MR series do), and label maps as a DICOM-to-NIfTI
// converter writes them for it: the affine takes the first step, so by the last slice the
// label map stands a fifth of a slice off the even grid of the mean step, yet every slice lies on
// its own image. Placed voxel for voxel; a label map one slice off is refused.
TEST_F(SegmentationImportExportTest, ConverterLabelmapsOfUnevenlySpacedSeriesLandOnTheirSlices)
{
    if (debianPython().isEmpty())
        GTEST_SKIP() << "python3 not installed";
    DicomImageOptions options = ctOptions();
    options.modality = QStringLiteral("MR");
    options.columns = 12;
    options.rows = 10;
    // First step 7.07 mm, then 6.93 and 7.00 mm by turns (mean 6.97): 0.19 slice off at the end.
    const int slices = 20;
    std::vector<double> z{0.0};
    for (int i = 1; i < slices; ++i)
        z.push_back(z.back() + (i == 1 ? 7.07 : (i % 2 ? 6.93 : 7.0)));
    const std::vector<DicomFile> files = writeDicomSeries(
        source(QStringLiteral("uneven")), options, slices, 0.0, QStringLiteral("uneven"),
        [&z](int i, DicomImageOptions& o) { o.imagePositionPatient = std::array<double, 3>{-30.0, 12.0, z[size_t(i)]}; });
    const services::models::DisplaySet displaySet = importSeries(files);
    const render::cache::IImageVolume volume = builtVolume(displaySet);
    ASSERT_FALSE(volume.imageIds.isEmpty());
    const std::array<int, 3> dims{volume.dimensions[0], volume.dimensions[1], volume.dimensions[2]};
    ASSERT_EQ(dims[2], slices);

    // nibabel writes the converter's files from pydicom's positions: the first step for all.
    const QString script = QStringLiteral(R"(
import sys, numpy, nibabel, pydicom
out, files = sys.argv[1], sys.argv[2:]
ds = sorted((pydicom.dcmread(f, stop_before_pixels=True) for f in files), key=lambda d: float(d.ImagePositionPatient[2]))
p = [numpy.array([float(v) for v in d.ImagePositionPatient]) for d in ds]
row, col = (float(v) for v in ds[0].PixelSpacing)
lps = numpy.eye(4)
lps[:3, 0] = numpy.array([float(v) for v in ds[0].ImageOrientationPatient[:3]]) * col
lps[:3, 1] = numpy.array([float(v) for v in ds[0].ImageOrientationPatient[3:]]) * row
lps[:3, 2] = p[1] - p[0]
lps[:3, 3] = p[0]
affine = numpy.diag([-1.0, -1.0, 1.0, 1.0]) @ lps
data = numpy.zeros((int(ds[0].Columns), int(ds[0].Rows), len(ds)), dtype=numpy.uint8)
for k in range(len(ds)):
    data[k % int(ds[0].Columns), (3 * k) % int(ds[0].Rows), k] = 1
data[-1, -1, -1] = 1
nibabel.save(nibabel.Nifti1Image(data, affine), out + '/converter.nii.gz')
off = affine.copy()
off[:3, 3] += affine[:3, 2]
nibabel.save(nibabel.Nifti1Image(data, off), out + '/slice_off.nii.gz')
print('ok')
)");
    const QString folder = root.filePath(QStringLiteral("converter"));
    ASSERT_TRUE(QDir().mkpath(folder));
    QStringList arguments{folder};
    for (const DicomFile& f : files)
        arguments.append(f.path);
    const PythonRun python = runPythonScript(script, arguments);
    ASSERT_TRUE(python.ran);
    ASSERT_EQ(python.exitCode, 0) << (python.output + python.errors).toStdString();

    // The same marks on the volume's grid (its slices ascend as the positions do); a file without
    // a label table is one mask.
    QList<int> expected(qsizetype(dims[0]) * dims[1] * dims[2], 0);
    for (int k = 0; k < slices; ++k)
        expected[voxelIndex(dims, k % dims[0], (3 * k) % dims[1], k)] = 1;
    expected[voxelIndex(dims, dims[0] - 1, dims[1] - 1, slices - 1)] = 1;

    const struct {
        const char* file;
        bool lands;
    } cases[] = {{"converter.nii.gz", true}, {"slice_off.nii.gz", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const QSet<QString> before = segmentationIds();
        const auto placed = service().addVolumeSegmentationFromTotalSegmentatorPath(
            importOnSeries(folder + QLatin1Char('/') + QString::fromLatin1(c.file), displaySet));
        ASSERT_TRUE(waitForFuture(placed));
        if (!c.lands) {
            EXPECT_EQ(failureText(placed), u"dialog.message.applySegmentationSeriesMismatch");
            EXPECT_EQ(segmentationIds(), before);
            continue;
        }
        ASSERT_TRUE(placed.result().success) << failureText(placed).toStdString();
        const QString id = placed.result().segmentationId;
        EXPECT_TRUE(*state().volumeLabelmapScalarData(id) == expected);
        EXPECT_EQ(state().volumeLabelmapData(id)->referencedVolumeId, volumeIdOf(displaySet));
        ASSERT_TRUE(service().waitForLabelmapSaves(60000));
        ASSERT_TRUE(service().deleteSegmentation(id));
    }
}

// ---------------------------------------------------------------------------------------
// Label maps read for a known series: bounded by the series, decoded once, never a crash.

// This process's resident-set peak since the last reset, by the kernel (VmHWM); the reset
// (clear_refs 5) makes the peak of one call measurable. -1 when the kernel offers neither.
bool resetResidentPeak()
{
    QFile file(QStringLiteral("/proc/self/clear_refs"));
    return file.open(QIODevice::WriteOnly) && file.write("5") == 1;
}

std::int64_t statusKiB(const char* field)
{
    QFile file(QStringLiteral("/proc/self/status"));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(qsizetype(std::strlen(field))).trimmed().split(' ').front().toLongLong();
    }
    return -1;
}

TEST_F(SegmentationImportExportTest, LabelmapsReadForAKnownSeriesAreBoundedByIt)
{
    DicomImageOptions options = ctOptions();
    options.rows = 256;
    options.columns = 256;
    const std::vector<DicomFile> files = writeDicomSeries(source(QStringLiteral("big")), options, 40, 0.0, "big");
    const services::models::DisplaySet series = importSeries(files);
    const render::cache::IImageVolume volume = builtVolume(series);
    ASSERT_FALSE(volume.imageIds.isEmpty());
    const std::array<int, 3> dims{volume.dimensions[0], volume.dimensions[1], volume.dimensions[2]};
    const std::int64_t seriesVoxels = std::int64_t(dims[0]) * dims[1] * dims[2];
    const std::int64_t labelmapKiB = seriesVoxels * std::int64_t(sizeof(int)) / 1024;

    ASSERT_TRUE(writeHugeSparseGzip(root.filePath(QStringLiteral("huge.nii.gz"))));
    EXPECT_LT(QFileInfo(root.filePath(QStringLiteral("huge.nii.gz"))).size(), 8 << 20);
    NiftiLabelmapExportInput matching;
    matching.path = root.filePath(QStringLiteral("matching.nii.gz"));
    matching.dimensions = dims;
    matching.voxels = QList<int>(qsizetype(seriesVoxels), 0);
    matching.voxels[voxelIndex(dims, 3, 4, 5)] = 1;
    matching.voxels[voxelIndex(dims, 255, 255, 39)] = 2;
    matching.segments = {named(1, QStringLiteral("One")), named(2, QStringLiteral("Two"))};
    matching.geometry = services::segmentationExport::NiftiLabelmapGeometry{volume.origin, volume.spacing, volume.direction};
    ASSERT_TRUE(exportNiftiLabelmap(matching));
    NiftiLabelmapExportInput larger = matching;
    larger.path = root.filePath(QStringLiteral("larger.nii.gz"));
    larger.dimensions = {dims[0], dims[1], dims[2] + 1};
    larger.voxels = QList<int>(qsizetype(seriesVoxels + dims[0] * dims[1]), 0);
    larger.voxels[7] = 1;
    ASSERT_TRUE(exportNiftiLabelmap(larger));
    ASSERT_TRUE(writeFile(root.filePath(QStringLiteral("zero-dimension.nii")), handMadeFile({256, 0, 40}, 2, 8, 352, 0)));
    ASSERT_TRUE(writeFile(root.filePath(QStringLiteral("zero-bytes.nii.gz")), QByteArray()));
    ASSERT_TRUE(writeFile(root.filePath(QStringLiteral("4d.nii")),
                          fourDimensional(handMadeFile({256, 256, 40}, 2, 8, 352, 2 * 256 * 256 * 40))));

    const struct {
        const char* file;
        const char* key; // empty: imported
    } cases[] = {
        {"huge.nii.gz", "dialog.message.applySegmentationSeriesMismatch"},
        {"larger.nii.gz", "dialog.message.applySegmentationSeriesMismatch"},
        {"matching.nii.gz", ""},
        {"zero-dimension.nii", "dialog.niftiImport.error.noValidMaskVoxel"},
        {"zero-bytes.nii.gz", "dialog.niftiImport.error.emptyReaderOutput"},
        {"4d.nii", "dialog.niftiImport.error.multipleVolumes"},
    };
    const bool measurable = resetResidentPeak() && statusKiB("VmHWM:") > 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const QString path = root.filePath(QString::fromLatin1(c.file));
        const QString expectedKey = QString::fromLatin1(c.key);

        // The read alone, bounded by the series, measured in this process (no save of an
        // earlier case running beside it).
        ASSERT_TRUE(service().waitForLabelmapSaves(60000));
        const std::int64_t before = statusKiB("VmRSS:");
        ASSERT_TRUE(!measurable || resetResidentPeak());
        QString key;
        try {
            services::segmentationImport::importTotalSegmentatorLabelmap(path, {seriesVoxels});
        } catch (const std::exception& e) {
            key = QString::fromUtf8(e.what());
        }
        const std::int64_t peakKiB = statusKiB("VmHWM:") - before;
        EXPECT_EQ(key, expectedKey);
        if (measurable) {
            std::cout << c.file << ": read peak +" << peakKiB << " KiB, series label map " << labelmapKiB << " KiB"
                      << std::endl;
            EXPECT_LT(peakKiB, 2 * labelmapKiB);
        }

        // The import the panel starts, with the current series known.
        const QSet<QString> ids = segmentationIds();
        const auto imported = service().addVolumeSegmentationFromTotalSegmentatorPath(importOnSeries(path, series));
        ASSERT_TRUE(waitForFuture(imported));
        if (expectedKey.isEmpty()) {
            ASSERT_TRUE(imported.result().success);
            EXPECT_EQ(*state().volumeLabelmapScalarData(imported.result().segmentationId), matching.voxels);
        } else {
            EXPECT_EQ(failureText(imported), expectedKey);
            EXPECT_EQ(segmentationIds(), ids) << "nothing created";
        }
    }
    if (!measurable)
        std::cout << "peak memory not measured: /proc/self/clear_refs cannot be written here" << std::endl;
}

// The huge file read where nothing bounds it but the machine: a child process (this program) whose
// allocations are limited, so a failed allocation that were written through would crash it. A
// sanitizer build cannot run under an address-space limit (its shadow memory needs terabytes of
// address space), so there the sanitizer's own allocation limit is used instead, with failed
// allocations returning null as they would without it; a plain build gets RLIMIT_AS.
TEST_F(SegmentationImportExportTest, AnUnboundedHugeReadUnderAMemoryLimitIsRefusedNotACrash)
{
    ASSERT_TRUE(writeHugeSparseGzip(root.filePath(QStringLiteral("huge.nii.gz"))));
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("VELMORA_NIFTI_CHILD_FILES"), root.filePath(QStringLiteral("huge.nii.gz")));
    environment.remove(QStringLiteral("VELMORA_TEST_SHARD_COUNT"));
    environment.remove(QStringLiteral("VELMORA_TEST_SHARD_INDEX"));
#if VELMORA_ADDRESS_SANITIZER
    const QString asan = environment.value(QStringLiteral("ASAN_OPTIONS"));
    environment.insert(QStringLiteral("ASAN_OPTIONS"),
                       (asan.isEmpty() ? QString() : asan + u':')
                           + QStringLiteral("allocator_may_return_null=1:max_allocation_size_mb=1024"));
#else
    child.setChildProcessModifier([] {
        const rlimit limit{rlim_t(3) << 30, rlim_t(3) << 30};
        setrlimit(RLIMIT_AS, &limit);
    });
#endif
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                velmora::test::childTestArguments(QStringLiteral("SegmentationHugeHeaderChild.*")));
    ASSERT_TRUE(child.waitForFinished(300000));
    const QString output = QString::fromUtf8(child.readAll());
    ASSERT_EQ(child.exitStatus(), QProcess::NormalExit) << output.toStdString();
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("result=dialog.niftiImport.error.tooLarge"))) << output.toStdString();
}

// A 16 x 16 x 4 label map (the size of writeCtSeries(…, 4)) with segments 1 Liver and 3 Kidney.
NiftiLabelmapExportInput organsFile(const QString& path)
{
    NiftiLabelmapExportInput file;
    file.path = path;
    file.dimensions = {16, 16, 4};
    file.voxels = QList<int>(16 * 16 * 4, 0);
    file.voxels[20] = 1;
    file.voxels[300] = 3;
    file.voxels[301] = 3;
    file.segments = {named(1, QStringLiteral("Liver")), named(3, QStringLiteral("Kidney"))};
    EXPECT_TRUE(exportNiftiLabelmap(file));
    return file;
}

// An imported segmentation is kept like one made here: after a restart it is listed, and applying
// it shows its voxels.
TEST_F(SegmentationRestoreTest, AnImportedSegmentationNeverAppliedComesBackAfterARestart)
{
    const services::models::DisplaySet series = importSeries(writeCtSeries(source(QStringLiteral("ct")), 4));
    const NiftiLabelmapExportInput file = organsFile(root.filePath(QStringLiteral("organs.nii.gz")));
    const auto imported = service().addVolumeSegmentationFromTotalSegmentatorPath(importOnSeries(file.path, series));
    ASSERT_TRUE(waitForFuture(imported));
    ASSERT_TRUE(imported.result().success);
    const QString id = imported.result().segmentationId;
    ASSERT_TRUE(service().waitForLabelmapSaves(60000));

    resetStores();
    ASSERT_EQ(service().restorePersistentSegmentations({{series.studyInstanceUid, series.seriesInstanceUid}}), 1);
    const auto listed = service().segmentations();
    ASSERT_EQ(listed.size(), 1);
    EXPECT_EQ(listed.front().segmentationId, id);
    EXPECT_EQ(listed.front().label, u"organs");
    EXPECT_EQ(listed.front().seriesId, series.seriesInstanceUid);
    const QFuture<bool> applied = service().applySegmentationToViewports(
        {id, series.seriesInstanceUid, volumeIdOf(series), series.imageIds, {QStringLiteral("stack-1-1")}}, true);
    ASSERT_TRUE(waitForFuture(applied));
    EXPECT_TRUE(applied.result());
    EXPECT_EQ(*state().volumeLabelmapScalarData(id), file.voxels);
}

TEST_F(SegmentationImportExportTest, ImportedFileBecomesAnUnboundSegmentationThatBindsOnApply)
{
    const services::models::DisplaySet series = importSeries(writeCtSeries(source(QStringLiteral("ct")), 4));
    const NiftiLabelmapExportInput file = organsFile(root.filePath(QStringLiteral("organs.nii.gz")));

    const auto failedEmpty = service().addVolumeSegmentationFromTotalSegmentatorPath({});
    EXPECT_EQ(failureText(failedEmpty), u"dialog.niftiImport.error.importFailed");
    NiftiLabelmapExportInput zeros = file;
    zeros.path = root.filePath(QStringLiteral("zeros.nii"));
    zeros.voxels.fill(0);
    ASSERT_TRUE(exportNiftiLabelmap(zeros));
    Service::ImportTotalSegmentatorLabelmapInput request;
    request.path = zeros.path;
    const auto refused = service().addVolumeSegmentationFromTotalSegmentatorPath(request);
    ASSERT_TRUE(waitForFuture(refused));
    EXPECT_EQ(failureText(refused), u"dialog.niftiImport.error.noValidMaskVoxel") << "the reader's key, unwrapped";
    EXPECT_TRUE(state().getSegmentations().isEmpty());

    LogCapture log;
    request.path = file.path;
    const auto imported = service().addVolumeSegmentationFromTotalSegmentatorPath(request);
    ASSERT_TRUE(waitForFuture(imported));
    const auto result = imported.result();
    ASSERT_TRUE(result.success);
    const QString id = result.segmentationId;
    EXPECT_TRUE(id.startsWith(u"SEG_"));
    EXPECT_EQ(result.maxSegmentIndex, 3);
    EXPECT_TRUE(log.contains(QStringLiteral("TotalSegmentator 导入完成: segmentationId=%1 segments=2 maxSegmentIndex=3").arg(id)));
    const auto record = *state().getSegmentation(id);
    EXPECT_EQ(record.label, u"organs");
    EXPECT_EQ(record.segments.keys().size(), 3);
    EXPECT_EQ(state().getActiveSegmentIndex(id), 1);
    EXPECT_EQ(*state().volumeLabelmapScalarData(id), file.voxels);
    EXPECT_TRUE(state().volumeLabelmapData(id)->referencedVolumeId.isEmpty());
    EXPECT_EQ(segmentationColumn(id, QStringLiteral("segmentation_id")), u"<no row>");
    EXPECT_TRUE(service().segmentations().first().seriesId.isEmpty());

    const QFuture<bool> applied = service().applySegmentationToViewports(
        {id, series.seriesInstanceUid, volumeIdOf(series), series.imageIds, {QStringLiteral("stack-1-1")}}, true);
    ASSERT_TRUE(waitForFuture(applied));
    EXPECT_TRUE(applied.result());
    ASSERT_TRUE(service().waitForLabelmapSaves(60000));
    EXPECT_EQ(segmentationColumn(id, QStringLiteral("labelmap_path")), labelmapPath(id));
    EXPECT_EQ(*state().volumeLabelmapScalarData(id), file.voxels);
}

TEST_F(SegmentationImportExportTest, ExportWritesTheLabelmapOfTheMomentOfTheRequest)
{
    if (debianPython().isEmpty())
        GTEST_SKIP() << "python3 not installed";
    const services::models::DisplaySet series = importSeries(writeCtSeries(source(QStringLiteral("ct")), 4));
    const QString id = createLocal(series);
    ASSERT_TRUE(service().addSegment(id));
    ASSERT_TRUE(service().renameSegment(id, 2, QStringLiteral("Kidney")));
    const std::array<int, 3> dims{16, 16, 4};
    (*state().mutableVolumeLabelmapScalarData(id))[voxelIndex(dims, 3, 4, 1)] = 2;

    EXPECT_EQ(failureText(service().exportSegmentationToNifti({QString(), root.filePath("x.nii")})),
              u"exportSegmentationToNifti: segmentationId 和 path 不能为空");
    EXPECT_FALSE(service().exportSegmentationToNifti({QStringLiteral("SEG_none"), root.filePath("x.nii")}).result());

    const QString plain = root.filePath(QStringLiteral("export.nii"));
    const QString packed = root.filePath(QStringLiteral("export.nii.gz"));
    const QFuture<bool> first = service().exportSegmentationToNifti({id, plain});
    const QFuture<bool> second = service().exportSegmentationToNifti({id, packed});
    // Painting goes on while the files are written.
    (*state().mutableVolumeLabelmapScalarData(id))[voxelIndex(dims, 9, 9, 2)] = 1;
    ASSERT_TRUE(waitForFuture(first));
    ASSERT_TRUE(waitForFuture(second));
    EXPECT_TRUE(first.result());
    EXPECT_TRUE(second.result());
    EXPECT_TRUE(bytesOf(packed).startsWith("\x1f\x8b"));

    const QString unwritable = root.filePath(QStringLiteral("no/folder/x.nii"));
    const QFuture<bool> failed = service().exportSegmentationToNifti({id, unwritable});
    ASSERT_TRUE(waitForFuture(failed));
    EXPECT_EQ(failureText(failed), u"dialog.niftiExport.error.writeFileFailed") << "the writer's key, unwrapped";

    QJsonArray checks;
    for (const QString& path : {plain, packed}) {
        checks.append(QJsonObject{{"kind", "voxels"}, {"file", path}, {"dims", QJsonArray{16, 16, 4}},
                                  {"expected", QJsonArray{QJsonValue(QJsonArray{3, 4, 1, 2})}}});
        checks.append(QJsonObject{{"kind", "labels"}, {"file", path}, {"labels", QJsonObject{{"1", "Label 1"}, {"2", "Kidney"}}}});
    }
    const ScriptResult check = runNiftiCheck(QJsonObject{{"checks", checks}}, root.path());
    EXPECT_EQ(check.exitCode, 0) << check.output.toStdString();
}


// A stored segmentation whose series has since grown a slice: its label map no longer fits the
// volume the series builds. Applying it fails and says so with both sizes; the label map is not
// placed, and its file and row stay exactly as stored.
TEST_F(SegmentationRestoreTest, AStoredLabelmapThatNoLongerFitsItsSeriesIsKeptAndTold)
{
    const std::vector<DicomFile> files = writeCtSeries(source(QStringLiteral("ct")), 5);
    const services::models::DisplaySet four = importSeries({files.begin(), files.begin() + 4});
    const QString id = createLocal(four);
    ASSERT_FALSE(id.isEmpty());
    const std::array<int, 3> stored = state().volumeLabelmapData(id)->dimensions;
    paint(id, {{voxelIndex(stored, 3, 4, 1), 1}, {voxelIndex(stored, 5, 6, 2), 1}});
    ASSERT_TRUE(service().waitForLabelmapSaves(60000));
    const QString file = labelmapPath(id);
    const QByteArray bytes = bytesOf(file);
    ASSERT_FALSE(bytes.isEmpty());
    const QString row = segmentationColumn(id, QStringLiteral("label || '|' || segment_list_json || '|' || labelmap_path"));

    // The series now holds a fifth slice: a volume of another size.
    const services::models::DisplaySet five = importSeries(files);
    ASSERT_EQ(five.imageIds.size(), 5);
    resetStores();
    ASSERT_EQ(service().restorePersistentSegmentations({{five.studyInstanceUid, five.seriesInstanceUid}}), 1);
    const QFuture<bool> applied = service().applySegmentationToViewports(
        {id, five.seriesInstanceUid, volumeIdOf(five), five.imageIds, {QStringLiteral("stack-1-1")}}, true);
    ASSERT_TRUE(waitForFuture(applied));
    EXPECT_FALSE(applied.result());
    const auto misfit = service().storedLabelmapMisfit(id);
    ASSERT_TRUE(misfit.has_value());
    EXPECT_EQ(misfit->storedDimensions, stored);
    const ::render::cache::IImageVolume volume = builtVolume(five);
    const std::array<int, 3> grown{int(volume.dimensions[0]), int(volume.dimensions[1]), int(volume.dimensions[2])};
    EXPECT_EQ(misfit->seriesDimensions, grown);
    EXPECT_NE(grown, stored);
    // Not placed on the new volume, nor saved over.
    const auto* labelmap = state().volumeLabelmapData(id);
    EXPECT_TRUE(labelmap == nullptr || labelmap->referencedVolumeId.isEmpty());
    ASSERT_TRUE(service().waitForLabelmapSaves(60000));
    EXPECT_EQ(bytesOf(file), bytes);
    EXPECT_EQ(segmentationColumn(id, QStringLiteral("label || '|' || segment_list_json || '|' || labelmap_path")), row);
}

// ---------------------------------------------------------------------------------------
// A label-map import killed at each step of its first save: a child process (this program again,
// the child test alone) imports a series and a label map on it and is held at the step, then killed
// with SIGKILL. The library opened again holds the whole segmentation (its row, its file, its
// voxels) or none of it (no row, no file): never a row without its file.

const char* const kLabelmapKillStep = "VELMORA_LABELMAP_KILL_STEP";

class LabelmapImportKillChild : public SegmentationServiceFixture {};

TEST_F(LabelmapImportKillChild, DISABLED_Run)
{
    const QByteArray step = qgetenv(kLabelmapKillStep);
    if (step.isEmpty())
        GTEST_SKIP() << "runs only as the child of the label-map import kill test";
    const QString place = qEnvironmentVariable("VELMORA_LABELMAP_KILL_ROOT");
    qputenv("HOME", (place + QStringLiteral("/home")).toUtf8());
    Database::instance().setDatabasePath(place + QStringLiteral("/library.sqlite"));
    const QString seriesUid = qEnvironmentVariable("VELMORA_LABELMAP_KILL_SERIES");
    ASSERT_EQ(importNow({place + QStringLiteral("/ct")}).failedFileCount, 0);
    const auto groups = Database::instance().loadStudyDisplaySetGroups();
    const services::models::DisplaySet* series = findSeries(groups, seriesUid);
    ASSERT_NE(series, nullptr);
    services::segmentationInternal::setLabelmapImportStepHookForTests([step](const char* at, const QString&) {
        if (step != at)
            return;
        std::printf("at %s\n", at);
        std::fflush(stdout);
        for (;;)
            ::pause(); // until the parent's SIGKILL
    });
    const auto imported =
        service().addVolumeSegmentationFromTotalSegmentatorPath(importOnSeries(place + QStringLiteral("/organs.nii.gz"), *series));
    ASSERT_TRUE(waitForFuture(imported));
    ASSERT_TRUE(imported.result().success);
    ASSERT_TRUE(service().waitForLabelmapSaves(60000));
    std::printf("never held\n");
    std::fflush(stdout);
}

TEST_F(SegmentationRestoreTest, ALabelmapImportKilledAtAnyStepLeavesTheWholeSegmentationOrNone)
{
    const std::vector<DicomFile> files = writeCtSeries(source(QStringLiteral("ct")), 4);
    const struct {
        const char* step;
        bool whole; // the segmentation comes back; else nothing of it is left
    } cases[] = {{"written", false}, {"placed", false}, {"stored", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        const QString place = root.filePath(QStringLiteral("kill-") + QLatin1String(c.step));
        ASSERT_TRUE(QDir().mkpath(place + QStringLiteral("/ct")));
        for (const DicomFile& file : files)
            ASSERT_TRUE(QFile::copy(file.path, place + QStringLiteral("/ct/") + QFileInfo(file.path).fileName()));
        const NiftiLabelmapExportInput organs = organsFile(place + QStringLiteral("/organs.nii.gz"));

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(kLabelmapKillStep), QString::fromLatin1(c.step));
        environment.insert(QStringLiteral("VELMORA_LABELMAP_KILL_ROOT"), place);
        environment.insert(QStringLiteral("VELMORA_LABELMAP_KILL_SERIES"), files.front().seriesInstanceUid);
        environment.remove(QStringLiteral("VELMORA_TEST_SHARD_COUNT"));
        environment.remove(QStringLiteral("VELMORA_TEST_SHARD_INDEX"));
        QProcess child;
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QCoreApplication::applicationFilePath(),
                    velmora::test::childTestArguments(QStringLiteral("LabelmapImportKillChild.DISABLED_Run")));
        ASSERT_TRUE(child.waitForStarted(30000));
        QByteArray out;
        const QByteArray held = QByteArray("at ") + c.step;
        while (!out.contains(held) && child.state() == QProcess::Running) {
            child.waitForReadyRead(1000);
            out += child.readAllStandardOutput();
        }
        ASSERT_TRUE(out.contains(held)) << out.toStdString();
        ::kill(pid_t(child.processId()), SIGKILL);
        ASSERT_TRUE(child.waitForFinished(30000));
        ASSERT_EQ(child.exitStatus(), QProcess::CrashExit);

        // The next start in that library: its clean-up, then the stored segmentations.
        qputenv("HOME", (place + QStringLiteral("/home")).toUtf8());
        Database::instance().setDatabasePath(place + QStringLiteral("/library.sqlite"));
        finish(Import::instance().importPaths({})); // opens the library for a task, as the first one does
        resetStores();
        const auto groups = Database::instance().loadStudyDisplaySetGroups();
        const services::models::DisplaySet* series = findSeries(groups, files.front().seriesInstanceUid);
        ASSERT_NE(series, nullptr);
        const int restored =
            service().restorePersistentSegmentations({{series->studyInstanceUid, series->seriesInstanceUid}});
        const QStringList left = QDir(Import::instance().segmentationLabelmapDir()).entryList(QDir::Files | QDir::Hidden);
        const int rows = Database::instance().loadAllSegmentations().size();
        if (!c.whole) {
            EXPECT_EQ(restored, 0);
            EXPECT_EQ(rows, 0);
            EXPECT_TRUE(left.isEmpty()) << left.join(u',').toStdString();
            continue;
        }
        ASSERT_EQ(restored, 1);
        EXPECT_EQ(rows, 1);
        const QString id = service().segmentations().front().segmentationId;
        EXPECT_EQ(left, QStringList{QFileInfo(labelmapPath(id)).fileName()});
        const QFuture<bool> applied = service().applySegmentationToViewports(
            {id, series->seriesInstanceUid, volumeIdOf(*series), series->imageIds, {QStringLiteral("stack-1-1")}}, true);
        ASSERT_TRUE(waitForFuture(applied));
        EXPECT_TRUE(applied.result());
        EXPECT_EQ(*state().volumeLabelmapScalarData(id), organs.voxels);
    }
}

} // namespace
