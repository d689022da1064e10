// The NIfTI-1 label-map files: the writer's bytes, files read back by nibabel and placed on
// their series with pydicom, serialised saves, and crash safety of the autosave.

#include "segmentation_fixture.h"

#include "data/dicom/image_id.h"
#include "data/dicom/metadata/metadata_registry.h"
#include "data/dicom/metadata/modules.h"
#include "render/core/stack_viewport.h"
#include "render/tools/displayTools/labelmap/labelmap_display.h"
#include "render/tools/segmentation/brush_tool.h"
#include "render/tools/tool_group.h"
#include "render/tools/tool_group_manager.h"
#include "render/tools/utilities/segmentation/brush_size_for_tool_group.h"
#include "services/segmentation_export.h"
#include "support/child_test.h"
#include "support/python_fixture.h"

#include <QScopeGuard>

#include <vtkImageData.h>

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QProcessEnvironment>

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <cstring>
#include <iostream>

namespace {

using namespace velmora::test;

using services::models::SegmentEntity;
using services::segmentationExport::exportLabelmapSnapshotAtomically;
using services::segmentationExport::exportNiftiLabelmap;
using services::segmentationExport::NiftiLabelmapExportInput;
using services::segmentationExport::temporaryLabelmapPath;

// Copies the bytes out instead of casting the pointer, so the offset need not be aligned. The
// value comes out in the host's byte order and the offset is not checked, so the caller must know
// the array is long enough. The 16-bit and float readers work the same way.
std::int32_t int32At(const QByteArray& bytes, qsizetype at)
{
    std::int32_t v = 0;
    std::memcpy(&v, bytes.constData() + at, 4);
    return v;
}
std::int16_t int16At(const QByteArray& bytes, qsizetype at)
{
    std::int16_t v = 0;
    std::memcpy(&v, bytes.constData() + at, 2);
    return v;
}
float floatAt(const QByteArray& bytes, qsizetype at)
{
    float v = 0;
    std::memcpy(&v, bytes.constData() + at, 4);
    return v;
}

// A file that cannot be opened gives the same empty array as an empty file, so a test that
// compares two reads has to make sure first that one of them holds something.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Returns a marker instead of an empty string when nothing is thrown, so a missing exception
// cannot pass for an error key and shows up by name in the failure message. Anything not derived
// from std::exception passes through to the test framework.
QString thrownText(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    }
    return QStringLiteral("<nothing thrown>");
}

// Fills the map with a pattern of period 13 that runs from -2 to 10: voxel 0 holds -2, voxel 1
// holds 5, voxel 2 holds 14 % 13 - 2 = -1. Neighbours differ, so a flipped or swapped axis changes
// what is read back. The geometry stays unset, which is how the tests get a file without
// placement.
NiftiLabelmapExportInput labelmapInput(const QString& path, const std::array<int, 3>& dims,
                                       const QList<SegmentEntity>& segments = {})
{
    NiftiLabelmapExportInput input;
    input.path = path;
    input.dimensions = dims;
    // The first factor is widened before the multiplication, so the whole product is computed in
    // qsizetype. A zero dimension gives an empty voxel list.
    const qsizetype count = qsizetype(dims[0]) * dims[1] * dims[2];
    input.voxels.resize(count);
    for (qsizetype i = 0; i < count; ++i)
        input.voxels[i] = int(i * 7 % 13) - 2; // negative values too
    input.segments = segments;
    return input;
}

// Only the label and the index vary between callers; they are what the label table is built from.
SegmentEntity segment(int index, const QString& label)
{
    return SegmentEntity{QStringLiteral("SEG_x"), label, index, true, {}};
}

// The framework builds a new fixture for each test, so each one starts with its own empty folder.
// The test of refused input depends on that when it asserts that no file is there.
class NiftiWriterTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString file(const QString& name) const { return dir.filePath(name); }
};

TEST_F(NiftiWriterTest, LabelmapWithoutSegmentsIsThe448ByteFileOfTheFormat)
{
    const NiftiLabelmapExportInput input = labelmapInput(file("plain.nii"), {2, 3, 4});
    ASSERT_TRUE(exportNiftiLabelmap(input));
    const QByteArray bytes = readAll(input.path);
    // 348 bytes of header, 4 bytes of extension flag and 24 voxels of 4 bytes make 448. This is an
    // ASSERT because the reads below take fixed offsets without checking them.
    ASSERT_EQ(bytes.size(), 448);
    EXPECT_EQ(int32At(bytes, 0), 348);
    // The first entry is the number of dimensions, then come the three sizes; the unused
    // dimensions have to be 1, not 0.
    const std::int16_t dims[8] = {3, 2, 3, 4, 1, 1, 1, 1};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(int16At(bytes, 40 + 2 * i), dims[i]) << i;
    // Data type 8 is a signed 32-bit integer and the next field is its width in bits. The two must
    // agree, and the negative voxels of the input depend on the type being signed.
    EXPECT_EQ(int16At(bytes, 70), 8);
    EXPECT_EQ(int16At(bytes, 72), 32);
    // The input has no geometry, so the three voxel sizes fall back to 1, as does the sign factor
    // in front of them.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(floatAt(bytes, 76 + 4 * i), 1.0f) << i;
    // The voxels start right after header and flag when there is no extension. The field is a
    // float in this format, hence the float comparison. The slope of 1 after it leaves the stored
    // values unscaled.
    EXPECT_EQ(floatAt(bytes, 108), 352.0f);
    EXPECT_EQ(floatAt(bytes, 112), 1.0f);
    EXPECT_EQ(bytes[123], 2);
    // The description field is 80 bytes wide. The text takes 17 of them and the other 63 must be
    // zero, so the comparison is made with explicit lengths and not as a C string.
    EXPECT_EQ(QByteArray(bytes.constData() + 148, 80), QByteArray("ardenvue labelmap") + QByteArray(80 - 17, '\0'));
    // Both transform codes are 0 without a geometry: the file then claims no position in the
    // patient.
    EXPECT_EQ(int16At(bytes, 252), 0);
    EXPECT_EQ(int16At(bytes, 254), 0);
    // The length is given because the fourth byte of the magic is a zero that a plain string
    // conversion would drop.
    EXPECT_EQ(QByteArray(bytes.constData() + 344, 4), QByteArray("n+1\0", 4));
    EXPECT_EQ(bytes.mid(348, 4), QByteArray(4, '\0'));
    // File voxel (i, j, k) is label-map voxel (i, Y-1-j, Z-1-k): the first is (0, 2, 3).
    for (int k = 0; k < 4; ++k)
        for (int j = 0; j < 3; ++j)
            for (int i = 0; i < 2; ++i) {
                // For file voxel (0, 0, 0) the source is 0 + 2 * (2 + 3 * 3) = 22, whose value is
                // 154 % 13 - 2 = 9, read at byte 352. For the last one, (1, 2, 3), the source is
                // 1, value 5, read at 352 + 4 * 23 = 444. Columns keep their order; rows and
                // slices are reversed.
                const qsizetype source = i + 2 * ((2 - j) + 3 * (3 - k));
                EXPECT_EQ(int32At(bytes, 352 + 4 * (i + 2 * (j + 3 * k))), input.voxels[source]) << i << j << k;
            }
}

TEST_F(NiftiWriterTest, OneNamedSegmentGivesThe125ByteLabelTable)
{
    const NiftiLabelmapExportInput input = labelmapInput(file("liver.nii"), {2, 3, 4}, {segment(1, "Liver")});
    ASSERT_TRUE(exportNiftiLabelmap(input));
    const QByteArray bytes = readAll(input.path);
    const QByteArray xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><CaretExtension><LabelTable><Label Key=\"1\">Liver"
                           "</Label></LabelTable></CaretExtension>\n";
    // Checks the expected text itself: the offsets 485 and 496 below are worked out from this
    // length, so a change to the XML has to change them too.
    ASSERT_EQ(xml.size(), 125);
    EXPECT_EQ(bytes.mid(348, 4), QByteArray("\x01\0\0\0", 4));
    // The extension counts its own 8 bytes of size and code: 8 + 125 = 133, rounded up to the next
    // multiple of 16, is 144. The voxels therefore start at 352 + 144 = 496.
    EXPECT_EQ(int32At(bytes, 352), 144);
    EXPECT_EQ(int32At(bytes, 356), 6);
    EXPECT_EQ(bytes.mid(360, 125), xml);
    // The text ends at 360 + 125 = 485, and the 11 bytes up to 496 are zero padding.
    EXPECT_EQ(bytes.mid(485, 11), QByteArray(11, '\0'));
    EXPECT_EQ(floatAt(bytes, 108), 496.0f);
    EXPECT_EQ(bytes.size(), 496 + 96);
    // The first voxel in the file is still source voxel 22, so the label table moves the voxels
    // but does not change their order.
    EXPECT_EQ(int32At(bytes, 496), input.voxels[0 + 2 * (2 + 3 * 3)]);
}

TEST_F(NiftiWriterTest, LabelTableSortsNamesEscapesAndSkipsTheBackground)
{
    // The first case gives the indices as 3, 1, 2, 0 and expects 1, 2, 3: sorted by index, with 0
    // left out as background, and an empty label replaced by "Label" and its index. When only the
    // background is given, the table is still written, as an empty element.
    const struct {
        const char* name;
        QList<SegmentEntity> segments;
        QByteArray table;
    } cases[] = {
        {"sorted, unnamed, escaped",
         {segment(3, "a < b & c > d"), segment(1, "One"), segment(2, ""), segment(0, "Background")},
         "<LabelTable><Label Key=\"1\">One</Label><Label Key=\"2\">Label 2</Label>"
         "<Label Key=\"3\">a &lt; b &amp; c &gt; d</Label></LabelTable>"},
        {"background only", {segment(0, "Background")}, "<LabelTable/>"},
        {"utf-8", {segment(4, QStringLiteral("肝脏"))}, QByteArray("<LabelTable><Label Key=\"4\">") + "肝脏"
                                                               + "</Label></LabelTable>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const NiftiLabelmapExportInput input = labelmapInput(file("table.nii"), {2, 2, 2}, c.segments);
        ASSERT_TRUE(exportNiftiLabelmap(input));
        const QByteArray bytes = readAll(input.path);
        // The size read here covers the 8 bytes in front of the text and the zero padding after
        // it. The slice below thus still ends in padding, which is why the text is searched for
        // the table and not compared whole.
        const qsizetype size = int32At(bytes, 352);
        EXPECT_EQ(size % 16, 0);
        EXPECT_EQ(floatAt(bytes, 108), float(352 + size));
        const QByteArray xml = bytes.mid(360, size - 8);
        EXPECT_TRUE(xml.contains(c.table)) << xml.toStdString();
        EXPECT_TRUE(xml.contains("</CaretExtension>\n"));
    }
}

TEST_F(NiftiWriterTest, CompressionFollowsTheSuffixWhateverItsCase)
{
    const NiftiLabelmapExportInput plain = labelmapInput(file("m.nii"), {5, 4, 3}, {segment(1, "A")});
    ASSERT_TRUE(exportNiftiLabelmap(plain));
    // Both names end in the compressed suffix, one in capitals. Only path differs from the plain
    // input, so the unpacked bytes can be compared with the plain file one for one.
    for (const QString& name : {QStringLiteral("m.nii.gz"), QStringLiteral("M.NII.GZ")}) {
        NiftiLabelmapExportInput packed = plain;
        packed.path = file(name);
        ASSERT_TRUE(exportNiftiLabelmap(packed));
        // These two bytes open every gzip stream. Without this check a plain file under a
        // compressed name would show up only as a gzip error further down.
        EXPECT_TRUE(readAll(packed.path).startsWith("\x1f\x8b")) << name.toStdString();
        QProcess gunzip;
        // An outside program unpacks to standard output, so the result does not rest on the
        // library that packed it and the packed file stays as it was.
        gunzip.start(QStringLiteral("gzip"), {QStringLiteral("-dc"), packed.path});
        ASSERT_TRUE(gunzip.waitForFinished(30000));
        EXPECT_EQ(gunzip.exitCode(), 0);
        EXPECT_EQ(gunzip.readAllStandardOutput(), readAll(plain.path)) << name.toStdString();
    }
}

TEST_F(NiftiWriterTest, BadInputIsRefusedWithoutAFileOrAFalseHeader)
{
    // Dimensions of 2 x 2 x 3 ask for 12 voxels, and the list is cut to 8. Input that contradicts
    // itself, has a zero dimension or lacks a path gives false; a size the format cannot hold and
    // a failed write throw an error key instead.
    NiftiLabelmapExportInput shortList = labelmapInput(file("short.nii"), {2, 2, 3});
    shortList.voxels.resize(8);
    EXPECT_FALSE(exportNiftiLabelmap(shortList));
    EXPECT_FALSE(exportNiftiLabelmap(labelmapInput(file("zero.nii"), {2, 0, 3})));
    EXPECT_FALSE(exportNiftiLabelmap(labelmapInput(QString(), {2, 2, 2})));
    // The header stores each dimension as a signed 16-bit number, at most 32767, so 40000 would
    // wrap to a negative size. The refusal has to come before the file is opened, as the folder is
    // expected to be empty afterwards.
    EXPECT_EQ(thrownText([&] { exportNiftiLabelmap(labelmapInput(file("wide.nii.gz"), {40000, 1, 1})); }),
              u"dialog.niftiExport.error.dimensionTooLarge");
    EXPECT_TRUE(QDir(dir.path()).entryList(QDir::Files).isEmpty());

    // The writer does not create missing folders. The plain and the compressed road each report
    // their own key for a file that cannot be opened.
    EXPECT_EQ(thrownText([&] { exportNiftiLabelmap(labelmapInput(file("no/such/folder/x.nii"), {2, 2, 2})); }),
              u"dialog.niftiExport.error.writeFileFailed");
    EXPECT_EQ(thrownText([&] { exportNiftiLabelmap(labelmapInput(file("no/such/folder/x.nii.gz"), {2, 2, 2})); }),
              u"dialog.niftiExport.error.writeGzipFileFailed");
}

TEST_F(NiftiWriterTest, AFullDeviceIsAFailureNeverASuccess)
{
    // /dev/full fails every write with ENOSPC, as a full disk does.
    bool plainResult = true;
    // The result starts as true so that it cannot satisfy the check by itself: either the call
    // throws the expected key, or it returns and must have set the result to false. The map is 64
    // * 64 * 64 * 4 bytes, 1 MiB, so there is plenty to write.
    const QString plainText = thrownText([&] { plainResult = exportNiftiLabelmap(labelmapInput("/dev/full", {64, 64, 64})); });
    EXPECT_TRUE(plainText == u"dialog.niftiExport.error.writeFileFailed" || !plainResult) << plainText.toStdString();
    // The link gives the device a name with the compressed suffix, which is what selects the gzip
    // road.
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/full"), file("full.nii.gz")));
    const QString packedText = thrownText([&] { exportNiftiLabelmap(labelmapInput(file("full.nii.gz"), {64, 64, 64})); });
    // Either key is right: zlib holds packed data back in a buffer, so the device's error may
    // appear during a write or not until the close flushes the rest.
    EXPECT_TRUE(packedText == u"dialog.niftiExport.error.gzipWriteInterrupted"
                || packedText == u"dialog.niftiExport.error.gzipCloseFailed")
        << packedText.toStdString();
}

// A file size limit makes every write past it fail with EFBIG, like a disk that filled up
// during the save.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        // The default action of this signal ends the process. It has to be ignored before the
        // limit is lowered, so that a write past the limit returns an error the writer can report.
        previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &previous);
        rlimit limited = previous;
        // Only the soft limit is lowered. The hard limit stays, so an ordinary process may raise
        // the soft one again in the destructor. The limit holds for the whole process, so an
        // object of this class should live no longer than the save under test.
        limited.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit()
    {
        // The limit goes back first and the handler second: in the other order a write in between
        // could raise the signal with its default action in force.
        setrlimit(RLIMIT_FSIZE, &previous);
        std::signal(SIGXFSZ, previousHandler);
    }

private:
    rlimit previous{};
    void (*previousHandler)(int) = nullptr;
};

TEST_F(NiftiWriterTest, FailedAtomicSavesLeaveThePreviousFileInPlace)
{
    const QString finalPath = file("segmentations/SEG_a.nii.gz");
    NiftiLabelmapExportInput first = labelmapInput(finalPath, {32, 32, 16}, {segment(1, "A")});
    // The folder does not exist yet. Unlike the plain writer, the atomic save creates it.
    ASSERT_TRUE(exportLabelmapSnapshotAtomically(first, finalPath));
    const QByteArray kept = readAll(finalPath);
    ASSERT_FALSE(kept.isEmpty());
    // The temporary file lies beside the final one, so replacing it stays within one folder, and
    // it keeps the compressed suffix because the writer chooses compression by name.
    EXPECT_EQ(temporaryLabelmapPath(finalPath), file("segmentations/SEG_a.nii.tmp.nii.gz"));

    // Below, each index is multiplied modulo 2 to the 32nd and shifted right by 12, which leaves
    // scattered values from 0 to 1048575. There are 32 * 32 * 16 = 16384 of them, 64 KiB before
    // packing, against a limit of 2048 bytes.
    NiftiLabelmapExportInput second = first;
    // Values that do not compress away below the limit.
    for (qsizetype i = 0; i < second.voxels.size(); ++i)
        second.voxels[i] = int((std::uint32_t(i) * 2654435761u) >> 12);
    {
        // The limit lives in its own block so that it is lifted before the checks below and before
        // the later saves.
        const FileSizeLimit limit(2048);
        const QString text = thrownText([&] { exportLabelmapSnapshotAtomically(second, finalPath); });
        EXPECT_TRUE(text.startsWith(u"dialog.niftiExport.error.gzip")) << text.toStdString();
    }
    // The failed save must leave the old bytes as they were and take its own half-written
    // temporary file away.
    EXPECT_EQ(readAll(finalPath), kept);
    EXPECT_FALSE(QFile::exists(temporaryLabelmapPath(finalPath)));

    // A temporary name that cannot be written (a folder sits there).
    ASSERT_TRUE(QDir().mkpath(temporaryLabelmapPath(finalPath)));
    EXPECT_EQ(thrownText([&] { exportLabelmapSnapshotAtomically(second, finalPath); }),
              u"dialog.niftiExport.error.writeGzipFileFailed");
    EXPECT_EQ(readAll(finalPath), kept);
    // The obstacle is removed so that the last save shows that the two failures left nothing
    // behind that blocks a later one.
    ASSERT_TRUE(QDir(temporaryLabelmapPath(finalPath)).removeRecursively());

    EXPECT_TRUE(exportLabelmapSnapshotAtomically(second, finalPath));
    EXPECT_NE(readAll(finalPath), kept);
    EXPECT_EQ(QDir(file("segmentations")).entryList(QDir::Files), QStringList{QStringLiteral("SEG_a.nii.gz")});
}

// ---------------------------------------------------------------------------------------
// Files of real segmentations, placed by an independent reader.

class SegmentationFilesTest : public SegmentationServiceFixture {
protected:
    // The z here counts slices of the volume, not DICOM instance numbers; the check request below
    // translates one into the other.
    struct Painted {
        int x, y, z, value;
    };

    // The check request for one file of a segmentation painted on the series.
    static QJsonObject worldCheck(const QString& path, const std::vector<DicomFile>& files,
                                  const services::models::DisplaySet& displaySet, const QList<QString>& volumeImageIds,
                                  const QList<Painted>& painted, const QJsonObject& labels)
    {
        QJsonArray dicom;
        for (const DicomFile& f : files)
            dicom.append(f.path);
        QJsonArray voxels;
        for (const Painted& p : painted) {
            // Volume slice z comes from this image; the display set lists images by instance
            // number, which the factory gave in the order it wrote the files.
            const qsizetype instance = displaySet.imageIds.indexOf(volumeImageIds.at(p.z));
            // The checker gets the DICOM file, column and row of each painted voxel, so it can
            // work out the expected position without the volume. An image the display set does not
            // list gives index -1, which the cast makes huge, and at() then throws instead of
            // picking a wrong file.
            voxels.append(QJsonObject{{"dicom", files.at(size_t(instance)).path},
                                      {"column", p.x},
                                      {"row", p.y},
                                      {"value", p.value}});
        }
        return QJsonObject{{"kind", "world"}, {"file", path},       {"gzip", path.endsWith(QStringLiteral(".gz"))},
                           {"dicom", dicom},  {"painted", voxels}, {"labels", labels}};
    }

    // One series of the geometry fixture (tilted, uneven...) made with pydicom and imported: its
    // listing entry and its display set.
    void importGeometrySeries(const QString& name, QJsonObject& series,
                              std::optional<services::models::DisplaySet>& displaySet)
    {
        // The results come back through reference parameters because the ASSERT macros need a
        // function returning void. They leave only this helper, so callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE to stop as well.
        QString error;
        const std::optional<QByteArray> listing = runPythonFixture(QStringLiteral("volume_geometry_series.py"),
                                                                   root.filePath(name), &error, {name});
        ASSERT_TRUE(listing) << error.toStdString();
        series = QJsonDocument::fromJson(*listing).array().at(0).toObject();
        QList<QString> paths;
        for (const QJsonValue& path : series.value("files").toArray())
            paths.append(path.toString());
        importNow(paths);
        const auto groups = Database::instance().loadStudyDisplaySetGroups();
        const services::models::DisplaySet* found = findSeries(groups, series.value("seriesUid").toString());
        ASSERT_NE(found, nullptr);
        // The pointer leads into the local list of groups, so the display set is copied before
        // that list goes away.
        displaySet = *found;
    }

    // A local segmentation of the series shown in the viewports, and the resampled volume its
    // label map lies on.
    void segmentResampled(const services::models::DisplaySet& displaySet, const QList<QString>& viewportIds,
                          QString& id, std::optional<render::cache::IImageVolume>& volume)
    {
        // The last assertion matters to the callers: on a volume that was not resampled, their
        // label map would lie on the plain stack of images and the tests would not reach the case
        // they are about.
        id = createLocal(displaySet, viewportIds);
        ASSERT_FALSE(id.isEmpty());
        volume = render::cache::IImageVolumeCache::instance().getVolume(volumeIdOf(displaySet));
        ASSERT_TRUE(volume.has_value());
        ASSERT_TRUE(volume->resampled);
    }
};

TEST_F(SegmentationFilesTest, AutosavedAndExportedFilesLieOnTheirSeriesInNibabel)
{
    if (debianPython().isEmpty())
        GTEST_SKIP() << "python3 not installed";
    QJsonArray checks;
    for (const PlacedSeriesCase& c : placedSeriesCases()) {
        SCOPED_TRACE(c.name);
        const std::vector<DicomFile> files =
            writeDicomSeries(source(QString::fromLatin1(c.name)), c.options, 5, 0.0, QString::fromLatin1(c.name), c.perSlice);
        const services::models::DisplaySet displaySet = importSeries(files);
        const QString id = createLocal(displaySet);
        ASSERT_FALSE(id.isEmpty());
        // The label holds the characters that XML has to escape, so the checker also shows that
        // they come back unchanged.
        ASSERT_TRUE(service().renameSegment(id, 1, QStringLiteral("Liver <core> & rim")));
        ASSERT_TRUE(service().addSegment(id));
        ASSERT_TRUE(service().addSegment(id));
        const auto* labelmap = state().volumeLabelmapData(id);
        ASSERT_NE(labelmap, nullptr);
        const std::array<int, 3> dims = labelmap->dimensions;
        // The voxels lie in different corners and at uneven distances from the edges, on several
        // slices and with three values, so a mirrored or swapped axis puts at least one of them in
        // the wrong place.
        const QList<Painted> painted = {{0, 0, 0, 1},
                                        {dims[0] - 1, 0, 1, 2},
                                        {1, dims[1] - 1, 2, 3},
                                        {dims[0] - 2, dims[1] - 3, dims[2] - 1, 1},
                                        {3, 5, 3, 2}};
        QList<std::pair<qsizetype, int>> writes;
        for (const Painted& p : painted)
            writes.append({voxelIndex(dims, p.x, p.y, p.z), p.value});
        paint(id, writes);
        // Painting starts a save in the background, so the stored file may be read only after this
        // wait.
        ASSERT_TRUE(service().waitForLabelmapSaves(60000));
        const QString autosaved = labelmapPath(id);
        ASSERT_TRUE(QFile::exists(autosaved));

        // The export path: the same writer, uncompressed, with the volume's placement.
        const auto volume = render::cache::IImageVolumeCache::instance().getVolume(volumeIdOf(displaySet));
        ASSERT_TRUE(volume.has_value());
        NiftiLabelmapExportInput exported;
        exported.path = root.filePath(QStringLiteral("export-%1.nii").arg(QString::fromLatin1(c.name)));
        exported.dimensions = dims;
        exported.voxels = *state().volumeLabelmapScalarData(id);
        for (const auto& entity : service().segmentations())
            if (entity.segmentationId == id)
                exported.segments = entity.segments;
        // Origin, spacing and axes are taken from the volume the label map lies on. Without them
        // the writer would leave the file unplaced and the position check would have nothing to go
        // by.
        exported.geometry = services::segmentationExport::NiftiLabelmapGeometry{volume->origin, volume->spacing,
                                                                                 volume->direction};
        ASSERT_TRUE(exportNiftiLabelmap(exported));

        // The user's export road: the service's snapshot of the segmentation.
        const QString viaService = root.filePath(QStringLiteral("service-export-%1.nii.gz").arg(QString::fromLatin1(c.name)));
        const QFuture<bool> serviceExport = service().exportSegmentationToNifti({id, viaService});
        ASSERT_TRUE(waitForFuture(serviceExport));
        ASSERT_TRUE(serviceExport.result());

        const QJsonObject labels{{"1", "Liver <core> & rim"}, {"2", "Label 2"}, {"3", "Label 3"}};
        // Three roads, one expectation: the autosave, the direct call of the writer and the
        // service's export must all put the same voxels at the same places with the same labels.
        checks.append(worldCheck(autosaved, files, displaySet, volume->imageIds, painted, labels));
        checks.append(worldCheck(exported.path, files, displaySet, volume->imageIds, painted, labels));
        checks.append(worldCheck(viaService, files, displaySet, volume->imageIds, painted, labels));
    }
    const ScriptResult result = runNiftiCheck(QJsonObject{{"checks", checks}}, root.path());
    EXPECT_EQ(result.exitCode, 0) << result.output.toStdString();
    // The count is checked as well as the exit code: four series with three files each make 12, so
    // a script that skipped some of them does not pass.
    EXPECT_TRUE(result.output.contains(QStringLiteral("checked 12 failures 0"))) << result.output.toStdString();
}

// A gantry-tilted series: its volume is resampled onto an upright grid, and the label map painted
// on it is exported on that grid. The voxel holding each bead's peak in the volume lies, by the
// exported file's own affine read with nibabel, where the files put the bead (numpy from pydicom).
TEST_F(SegmentationFilesTest, ATiltedSeriesLabelmapLiesWhereTheFilesPutIt)
{
    QJsonObject series;
    std::optional<services::models::DisplaySet> displaySet;
    ASSERT_NO_FATAL_FAILURE(importGeometrySeries(QStringLiteral("tilt30"), series, displaySet));
    QString id;
    std::optional<render::cache::IImageVolume> volume;
    ASSERT_NO_FATAL_FAILURE(segmentResampled(*displaySet, {QStringLiteral("stack-1-1")}, id, volume));
    ASSERT_TRUE(volume->tiltCorrected);
    const auto* labelmap = state().volumeLabelmapData(id);
    ASSERT_NE(labelmap, nullptr);
    // The label map has the volume's own dimensions, so an index found in the image data below can
    // be painted without converting it.
    ASSERT_EQ(labelmap->dimensions, (std::array<int, 3>{volume->dimensions[0], volume->dimensions[1],
                                                        volume->dimensions[2]}));

    // Each bead's brightest voxel within 4 mm of where the files put it.
    const auto& d = volume->dimensions;
    // Half the voxel diagonal is the farthest a point can be from the centre of the voxel it lies
    // in. For a 1 mm cube this is 0.5 * sqrt(3), about 0.87 mm.
    const double within = 0.5 * std::sqrt(volume->spacing[0] * volume->spacing[0]
                                          + volume->spacing[1] * volume->spacing[1]
                                          + volume->spacing[2] * volume->spacing[2]);
    QList<std::pair<qsizetype, int>> writes;
    QJsonArray points;
    int value = 0;
    for (const QJsonValue& bead : series.value("fileBeads").toArray()) {
        const QJsonArray b = bead.toArray();
        double best = -std::numeric_limits<double>::infinity();
        qsizetype bestIndex = -1;
        for (int k = 0; k < d[2]; ++k)
            for (int j = 0; j < d[1]; ++j)
                for (int i = 0; i < d[0]; ++i) {
                    double distance2 = 0.0;
                    for (int r = 0; r < 3; ++r) {
                        // The centre of voxel (i, j, k) in patient millimetres: the origin plus
                        // each index times its spacing along its axis. The nine direction numbers
                        // hold the three axes one after the other, so component r of them is at r,
                        // 3 + r and 6 + r.
                        const double p = volume->origin[size_t(r)] + i * volume->spacing[0] * volume->direction[size_t(r)]
                                         + j * volume->spacing[1] * volume->direction[size_t(3 + r)]
                                         + k * volume->spacing[2] * volume->direction[size_t(6 + r)];
                        distance2 += (p - b.at(r).toDouble()) * (p - b.at(r).toDouble());
                    }
                    const double v = volume->imageData->GetScalarComponentAsDouble(i, j, k, 0);
                    // The distance is compared squared, so 16 stands for the 4 mm. Limiting the
                    // search keeps a brighter bead elsewhere from being taken, and the strict
                    // comparison keeps the first of equally bright voxels.
                    if (distance2 < 16.0 && v > best) {
                        best = v;
                        bestIndex = voxelIndex(labelmap->dimensions, i, j, k);
                    }
                }
        // Still -1 when no voxel lies within 4 mm, that is, when the grid does not cover the bead.
        ASSERT_GE(bestIndex, 0);
        // Each bead gets a value of its own, starting at 1. It is raised here, before the point
        // below is built, so both carry the same number and the checker can tell the beads apart.
        writes.append({bestIndex, ++value});
        points.append(QJsonObject{{"value", value}, {"lps", b}, {"within", within + 0.05}});
    }
    paint(id, writes);
    const QString exported = root.filePath(QStringLiteral("tilted.nii.gz"));
    const QFuture<bool> serviceExport = service().exportSegmentationToNifti({id, exported});
    ASSERT_TRUE(waitForFuture(serviceExport));
    ASSERT_TRUE(serviceExport.result());
    const QJsonArray checks{QJsonObject{{"kind", "near"}, {"file", exported}, {"points", points}}};
    const ScriptResult result = runNiftiCheck(QJsonObject{{"checks", checks}}, root.path());
    EXPECT_EQ(result.exitCode, 0) << result.output.toStdString();
    EXPECT_TRUE(result.output.contains(QStringLiteral("checked 1 failures 0"))) << result.output.toStdString();
}

// A stroke on one image of a 15 degree tilted series (a stack view) lands in the label map of the
// resampled volume, the one MPR, 3D and the export use, where the files put the pixel: read with
// nibabel from the export, each painted pixel placed with pydicom. And the volume's labels show on
// the image at the pixels the files put there, whether painted on the image or in the volume.
TEST_F(SegmentationFilesTest, StrokesOnATiltedSeriesImageAndItsVolumeMeetWhereTheFilesPutThePixel)
{
    QJsonObject series;
    std::optional<services::models::DisplaySet> displaySet;
    ASSERT_NO_FATAL_FAILURE(importGeometrySeries(QStringLiteral("tilt15"), series, displaySet));
    const QString viewportId = QStringLiteral("stack-tilt-1");
    RenderingEngine::instance()->addViewport(viewportId, RenderViewportType::Stack);
    StackViewport* viewport = RenderingEngine::instance()->getStackViewport(viewportId);
    ASSERT_NE(viewport, nullptr);
    // Runs on every way out, including a failed ASSERT. The engine lets go of the viewport before
    // it is deleted, so it is not left with a pointer to a deleted object.
    const auto closeViewport = qScopeGuard([&] {
        RenderingEngine::instance()->removeViewport(viewportId);
        delete viewport;
    });
    // An image far from the first: the tilt has moved it most of a pixel or more in the plane.
    const int shown = int(displaySet->imageIds.size()) * 2 / 3;
    const QString imageId = displaySet->imageIds.at(shown);
    viewport->setStack(displaySet->imageIds, shown);
    // The image arrives some time after the stack is set. The clicks need it, since their
    // positions are worked out from pixel indices of the shown image.
    ASSERT_TRUE(waitUntil([&] { return viewport->getImageData().has_value(); }));
    ASSERT_EQ(viewport->currentImageId(), imageId);
    QString id;
    std::optional<render::cache::IImageVolume> volume;
    ASSERT_NO_FATAL_FAILURE(segmentResampled(*displaySet, {viewportId}, id, volume));
    ASSERT_TRUE(volume->tiltCorrected);
    const std::array<int, 3> dims = state().volumeLabelmapData(id)->dimensions;

    // Two clicks of a 1 mm brush on the image, of two segments.
    render::tools::addBrushToolInstancesToToolGroups();
    namespace sizes = render::tools::utilities::segmentation;
    sizes::setBrushSizeForToolGroup(QStringLiteral("default"), 1);
    // The tool group is shared by the whole process, so a changed brush size would carry over into
    // later tests.
    const auto resetSize = qScopeGuard(
        [] { sizes::setBrushSizeForToolGroup(QStringLiteral("default"), sizes::kDefaultBrushSize); });
    auto* brush = dynamic_cast<render::tools::BrushTool*>(
        render::tools::ToolGroupManager::instance().getToolGroup(QStringLiteral("default"))->getTool(
            QStringLiteral("Brush")));
    ASSERT_NE(brush, nullptr);
    ASSERT_TRUE(service().addSegment(id));
    // The pixels lie off the centre and off the diagonal of the image, and each click uses another
    // segment, so a swapped row and column or a mixed-up segment shows.
    const std::array<std::array<int, 3>, 2> clicks{{{17, 29, 1}, {41, 9, 2}}}; // column, row, segment
    for (const auto& [column, row, segment] : clicks) {
        ASSERT_TRUE(state().setActiveSegmentIndex(id, segment, true));
        render::tools::ToolEvent event;
        event.viewportId = viewportId;
        event.currentPoints.world = viewport->indexToWorld({double(column), double(row), 0.0});
        ASSERT_TRUE(event.currentPoints.world.has_value());
        // Start, last and current point are the same: a click without a drag, which paints one
        // brush print.
        event.startPoints = event.lastPoints = event.currentPoints;
        ASSERT_TRUE(brush->preMouseDownCallback(event));
        brush->mouseUpCallback(event);
    }

    // The volume's label map holds them where the files put the pixels.
    const QString exported = root.filePath(QStringLiteral("tilt-strokes.nii.gz"));
    const QFuture<bool> serviceExport = service().exportSegmentationToNifti({id, exported});
    ASSERT_TRUE(waitForFuture(serviceExport));
    ASSERT_TRUE(serviceExport.result());
    const QString dicom = data::dicom::wadouri::parseImageId(imageId).filePath;
    QJsonArray points;
    // The checker is told the DICOM file and pixel, not the voxel the brush hit, so it finds the
    // expected place by itself. The radius is that of the brush set above.
    for (const auto& [column, row, segment] : clicks)
        points.append(QJsonObject{{"dicom", dicom}, {"column", column}, {"row", row}, {"value", segment}, {"radius", 1.0}});
    const ScriptResult result =
        runNiftiCheck(QJsonObject{{"checks", QJsonArray{QJsonObject{{"kind", "pixels"}, {"file", exported}, {"points", points}}}}},
                      root.path());
    EXPECT_EQ(result.exitCode, 0) << result.output.toStdString();
    EXPECT_TRUE(result.output.contains(QStringLiteral("checked 1 failures 0"))) << result.output.toStdString();

    // A voxel painted in the volume (as an MPR stroke paints it): the one nearest a third pixel.
    const int column = 28;
    const int row = 37;
    const std::optional<std::array<double, 3>> world = viewport->indexToWorld({double(column), double(row), 0.0});
    ASSERT_TRUE(world.has_value());
    std::array<int, 3> voxel{};
    for (int axis = 0; axis < 3; ++axis) {
        double along = 0.0;
        // The dot product of the offset from the origin with one axis gives the distance along it.
        // Divided by the spacing and rounded, it is the nearest voxel: 7.4 mm at a spacing of 2 mm
        // is 3.7, so voxel 4. This works because the axes are unit vectors at right angles.
        for (int r = 0; r < 3; ++r)
            along += ((*world)[size_t(r)] - volume->origin[size_t(r)]) * volume->direction[size_t(axis * 3 + r)];
        voxel[size_t(axis)] = int(std::lround(along / volume->spacing[size_t(axis)]));
        ASSERT_GE(voxel[size_t(axis)], 0);
        ASSERT_LT(voxel[size_t(axis)], dims[size_t(axis)]);
    }
    // The segmentation has two segments, so value 3 belongs to neither click and marks this voxel
    // alone.
    paint(id, {{voxelIndex(dims, voxel[0], voxel[1], voxel[2]), 3}});

    // The image shows all three at their pixels, at the image's own size.
    const auto representation =
        state().getSegmentationRepresentation(viewportId, id, seg::SegmentationRepresentationType::Labelmap);
    ASSERT_TRUE(representation.has_value());
    // Drawn by a direct call after the volume was painted, so the overlay read next already
    // includes the third voxel.
    ASSERT_TRUE(render::tools::displayTools::labelmap::render(*viewport, *representation));
    vtkImageData* overlay = viewport->labelmapOverlayImage(id);
    ASSERT_NE(overlay, nullptr);
    int extent[6];
    overlay->GetExtent(extent);
    // The overlay has the size of the DICOM image, 56 columns by 48 rows, not that of the
    // resampled grid, so it can be read at the image's own pixel positions.
    ASSERT_EQ(extent[1] + 1, 56);
    ASSERT_EQ(extent[3] + 1, 48);
    const auto labelAt = [&](int i, int j) { return int(overlay->GetScalarComponentAsDouble(i, j, 0, 0)); };
    for (const auto& [c, r, segment] : clicks)
        EXPECT_EQ(labelAt(c, r), segment) << c << ", " << r;
    // The pixel itself must show the value. The loop after it also allows its direct and diagonal
    // neighbours: pixels are 0.9 by 1.1 mm, so the bound is about 1.42 mm, while a pixel two
    // columns away is already at 1.8 mm.
    EXPECT_EQ(labelAt(column, row), 3);
    // One voxel covers at most the pixels around its nearest: never a far one.
    for (int j = 0; j < 48; ++j)
        for (int i = 0; i < 56; ++i)
            if (labelAt(i, j) == 3)
                EXPECT_LE(std::hypot((i - column) * 0.9, (j - row) * 1.1), std::hypot(0.9, 1.1) + 1e-6)
                    << i << ", " << j;
}

// A label map stored before its series' volume was resampled, of the very size of the resampled
// grid but placed as the plain stack of the images lay (at their average step, over a gap): kept
// as stored and told, never applied by index. The same voxels stored on the grid's own placement
// are applied as stored.
TEST_F(SegmentationFilesTest, AStoredLabelmapOfTheGridsSizeLyingElsewhereIsKeptAndTold)
{
    QJsonObject series;
    std::optional<services::models::DisplaySet> displaySet;
    ASSERT_NO_FATAL_FAILURE(importGeometrySeries(QStringLiteral("gap"), series, displaySet));
    QString id;
    std::optional<render::cache::IImageVolume> volume;
    ASSERT_NO_FATAL_FAILURE(segmentResampled(*displaySet, {QStringLiteral("stack-1-1")}, id, volume));
    const std::array<int, 3> dims = state().volumeLabelmapData(id)->dimensions;
    paint(id, {{voxelIndex(dims, 20, 22, 10), 1}, {voxelIndex(dims, 31, 5, 17), 1}});
    ASSERT_TRUE(service().waitForLabelmapSaves(60000));
    // A copy, because the stores it comes from are emptied before the comparison.
    const QList<int> painted = *state().volumeLabelmapScalarData(id);
    const QString file = labelmapPath(id);
    ASSERT_FALSE(bytesOf(file).isEmpty());

    // Plays a new start: empties the memory, restores the one stored segmentation and applies it
    // to the viewport. It returns a bool, so it cannot use ASSERT; a wrong restore count is
    // reported and the rest still runs.
    const auto restoreAndApply = [&] {
        resetStores();
        EXPECT_EQ(service().restorePersistentSegmentations(
                      {{displaySet->studyInstanceUid, displaySet->seriesInstanceUid}}),
                  1);
        const QFuture<bool> applied = service().applySegmentationToViewports(
            {id, displaySet->seriesInstanceUid, volumeIdOf(*displaySet), displaySet->imageIds,
             {QStringLiteral("stack-1-1")}},
            true);
        return waitForFuture(applied) && applied.result();
    };
    // The first round runs with the file as it was saved. It shows that a fitting placement is
    // accepted, so the refusal further down can be put down to the changed placement.
    ASSERT_TRUE(restoreAndApply());
    EXPECT_FALSE(service().storedLabelmapMisfit(id).has_value());
    ASSERT_NE(state().volumeLabelmapScalarData(id), nullptr);
    EXPECT_EQ(*state().volumeLabelmapScalarData(id), painted);
    // No save may be left running here, or it could replace the file that is about to be rewritten
    // by hand.
    ASSERT_TRUE(service().waitForLabelmapSaves(60000));

    // The plain stack's placement: the first image's corner and axes, its pixel spacing, and the
    // average step between the images, as the volume was built before it was resampled.
    const auto planeOf = [](const QString& imageId) {
        return data::dicom::MetaData::instance().get<data::dicom::ImagePlaneModuleMetadata>(imageId);
    };
    const auto first = planeOf(volume->imageIds.first());
    const auto last = planeOf(volume->imageIds.last());
    ASSERT_TRUE(first && first->imagePositionPatient && first->rowCosines && first->columnCosines && last
                && last->imagePositionPatient);
    // Counted without repeats, as one image can be listed for several slices of the resampled
    // grid, and the average step needs the number of real images.
    const qsizetype images = QSet<QString>(volume->imageIds.begin(), volume->imageIds.end()).size();
    ASSERT_GT(images, 1);
    services::segmentationExport::NiftiLabelmapGeometry stack;
    const auto& p = *first->imagePositionPatient;
    const auto& r = *first->rowCosines;
    const auto& c = *first->columnCosines;
    // The cross product of the row and column directions: for rows along x and columns along y it
    // is (0, 0, 1), the direction in which the slices are stacked.
    const std::array<double, 3> normal{r[1] * c[2] - r[2] * c[1], r[2] * c[0] - r[0] * c[2], r[0] * c[1] - r[1] * c[0]};
    double extent = 0.0;
    // Sums the offset between the two positions along the normal, which leaves out any shift
    // within the image plane. Its sign depends on the order of the images, so the spacing below
    // takes the absolute value.
    for (int a = 0; a < 3; ++a)
        extent += ((*last->imagePositionPatient)[size_t(a)] - p[size_t(a)]) * normal[size_t(a)];
    stack.origin = {p[0], p[1], p[2]};
    stack.direction = {r[0], r[1], r[2], c[0], c[1], c[2], normal[0], normal[1], normal[2]};
    // Moving along a row crosses columns, so the column spacing comes first. A number of images
    // has one step fewer: 10 images over 45 mm give 45 / 9 = 5 mm.
    stack.spacing = {*first->columnPixelSpacing, *first->rowPixelSpacing, std::abs(extent) / double(images - 1)};
    // Makes sure the two placements really differ. With 41 slices at 2.1 mm against 2 mm, the last
    // ones are 40 * 0.1 = 4 mm apart, more than a slice. With a smaller difference the stored map
    // could rightly be taken as fitting.
    ASSERT_GT((dims[2] - 1) * std::abs(stack.spacing[2] - volume->spacing[2]), volume->spacing[2])
        << "the fixture's gap puts the plain stack's last slice a voxel or more off the grid";
    // Overwrites the stored file with the same dimensions and voxels; the placement is moved and
    // the segment list left empty.
    ASSERT_TRUE(exportNiftiLabelmap({file, dims, painted, {}, stack}));
    const QByteArray bytes = bytesOf(file);
    const QString row = segmentationColumn(id, QStringLiteral("label || '|' || segment_list_json || '|' || labelmap_path"));

    EXPECT_FALSE(restoreAndApply());
    const auto misfit = service().storedLabelmapMisfit(id);
    ASSERT_TRUE(misfit.has_value());
    // Both sizes are equal, which shows that the misfit was found by placement and not by
    // dimensions.
    EXPECT_EQ(misfit->storedDimensions, dims);
    EXPECT_EQ(misfit->seriesDimensions, dims);
    const auto* labelmap = state().volumeLabelmapData(id);
    // Two outcomes are accepted: no label map in memory, or one that is held but not tied to a
    // volume.
    EXPECT_TRUE(labelmap == nullptr || labelmap->referencedVolumeId.isEmpty()) << "applied by index";
    ASSERT_TRUE(service().waitForLabelmapSaves(60000));
    // Refusing the map must not start a save either: the file and the library row are the same as
    // before the attempt.
    EXPECT_EQ(bytesOf(file), bytes);
    EXPECT_EQ(segmentationColumn(id, QStringLiteral("label || '|' || segment_list_json || '|' || labelmap_path")), row);
}

// The next start exports a segmentation it has not used yet: the voxels come from its stored file,
// placed as before, and nibabel reads the same file as the export made before the restart. A file
// that is gone or damaged is told as such.
TEST_F(SegmentationFilesTest, ASegmentationExportedRightAfterARestartEqualsItsExportBefore)
{
    if (debianPython().isEmpty())
        GTEST_SKIP() << "python3 not installed";
    QJsonArray checks;
    for (const PlacedSeriesCase& c : placedSeriesCases()) {
        SCOPED_TRACE(c.name);
        const QString name = QString::fromLatin1(c.name);
        const std::vector<DicomFile> files = writeDicomSeries(source(name), c.options, 5, 0.0, name, c.perSlice);
        const services::models::DisplaySet displaySet = importSeries(files);
        const QString id = createLocal(displaySet);
        ASSERT_FALSE(id.isEmpty());
        ASSERT_TRUE(service().renameSegment(id, 1, QStringLiteral("Liver")));
        ASSERT_TRUE(service().addSegment(id));
        const std::array<int, 3> dims = state().volumeLabelmapData(id)->dimensions;
        const QList<Painted> painted = {{0, 0, 0, 1}, {dims[0] - 1, dims[1] - 2, dims[2] - 1, 2}, {2, 3, 1, 2}};
        QList<std::pair<qsizetype, int>> writes;
        for (const Painted& p : painted)
            writes.append({voxelIndex(dims, p.x, p.y, p.z), p.value});
        paint(id, writes);
        ASSERT_TRUE(service().waitForLabelmapSaves(60000));
        // Read before the restart is played, while the volume is still in the cache; the checker
        // needs these ids afterwards to match slices with files.
        const QList<QString> volumeImageIds =
            render::cache::IImageVolumeCache::instance().getVolume(volumeIdOf(displaySet))->imageIds;
        const QString before = root.filePath(QStringLiteral("before-%1.nii.gz").arg(name));
        ASSERT_TRUE(resultOnceFinished(service().exportSegmentationToNifti({id, before}), "the export before"));

        // The next start: nothing in memory, the library and its files as stored.
        resetStores();
        ASSERT_EQ(service().restorePersistentSegmentations({{displaySet.studyInstanceUid, displaySet.seriesInstanceUid}}),
                  1);
        // Restoring brings back the segmentation but not its voxels, so the export that follows
        // has to read them from the stored file.
        ASSERT_EQ(state().volumeLabelmapData(id), nullptr);
        const QString after = root.filePath(QStringLiteral("after-%1.nii.gz").arg(name));
        const QFuture<bool> exported = service().exportSegmentationToNifti({id, after});
        ASSERT_TRUE(waitForFuture(exported));
        // The failure is looked at before the result, since asking a failed future for its result
        // throws the stored exception again.
        ASSERT_EQ(failureText(exported), QString());
        EXPECT_TRUE(exported.result());
        EXPECT_EQ(state().volumeLabelmapData(id)->referencedVolumeId, QString()) << "read, not bound to a volume";

        const QJsonObject labels{{"1", "Liver"}, {"2", "Label 2"}};
        checks.append(worldCheck(after, files, displaySet, volumeImageIds, painted, labels));
        // The new export is compared both with the one made before the restart and with the
        // autosaved file. With the position check this makes three for each series, 12 in all.
        checks.append(QJsonObject{{"kind", "same"}, {"file", after}, {"reference", before}});
        checks.append(QJsonObject{{"kind", "same"}, {"file", after}, {"reference", labelmapPath(id)}});
    }
    const ScriptResult result = runNiftiCheck(QJsonObject{{"checks", checks}}, root.path());
    EXPECT_EQ(result.exitCode, 0) << result.output.toStdString();
    EXPECT_TRUE(result.output.contains(QStringLiteral("checked 12 failures 0"))) << result.output.toStdString();
}

TEST_F(SegmentationFilesTest, AnExportAfterARestartTellsAMissingOrDamagedStoredFile)
{
    const std::vector<DicomFile> files = writeDicomSeries(source(QStringLiteral("ct")), ctOptions(), 4);
    const services::models::DisplaySet displaySet = importSeries(files);
    // Each case damages one stored file in its own way and names the error expected from the
    // export; the untouched file is there for comparison.
    const struct {
        const char* name;
        std::function<void(const QString& file)> damage;
        const char* key; // empty: exported
    } cases[] = {
        {"kept", [](const QString&) {}, ""},
        {"removed", [](const QString& file) { QFile::remove(file); }, "dialog.message.exportLabelmapFileMissing"},
        {"truncated",
         [](const QString& file) {
             QFile stored(file);
             ASSERT_TRUE(stored.open(QIODevice::ReadWrite));
             ASSERT_TRUE(stored.resize(stored.size() / 2));
         },
         "dialog.message.exportLabelmapFileUnreadable"},
        {"garbage",
         [](const QString& file) {
             QFile stored(file);
             ASSERT_TRUE(stored.open(QIODevice::WriteOnly | QIODevice::Truncate));
             // The file is longer than the 352 bytes in front of the voxels of a plain label map,
             // but its content is neither a gzip stream nor a header.
             stored.write(QByteArray(400, 'x'));
         },
         "dialog.message.exportLabelmapFileUnreadable"},
    };
    QList<QString> ids;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const QString id = createLocal(displaySet);
        ASSERT_FALSE(id.isEmpty());
        paint(id, {{5, 1}});
        ids.append(id);
    }
    // The saves have to end before the files are damaged, or a late one would write a good file
    // over the damage.
    ASSERT_TRUE(service().waitForLabelmapSaves(60000));
    for (qsizetype i = 0; i < ids.size(); ++i)
        cases[i].damage(labelmapPath(ids.at(i)));

    resetStores();
    // All four come back, even the one whose file is gone: the damage is not told at the restore
    // but at the export.
    ASSERT_EQ(service().restorePersistentSegmentations({{displaySet.studyInstanceUid, displaySet.seriesInstanceUid}}), 4);
    for (qsizetype i = 0; i < ids.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const QString target = root.filePath(QStringLiteral("export-%1.nii").arg(QString::fromLatin1(cases[i].name)));
        const QFuture<bool> exported = service().exportSegmentationToNifti({ids.at(i), target});
        ASSERT_TRUE(waitForFuture(exported));
        EXPECT_EQ(failureText(exported), QString::fromLatin1(cases[i].key));
        // A refused export must not leave a file at the target, since it would look like a
        // finished one.
        EXPECT_EQ(QFile::exists(target), *cases[i].key == '\0');
        if (*cases[i].key == '\0')
            EXPECT_TRUE(exported.result());
    }
}

class SegmentationSaveOrderTest : public SegmentationFilesTest {
protected:
    std::vector<DicomFile> files;
    services::models::DisplaySet displaySet;
    QString id;
    std::array<int, 3> dims{};

    void SetUp() override
    {
        // The base fixture has to be set up first, as the series below is written and imported
        // through it. If an ASSERT fails here, the framework does not run the test body.
        SegmentationFilesTest::SetUp();
        DicomImageOptions options = ctOptions();
        options.columns = 96;
        options.rows = 80;
        files = writeDicomSeries(source(QStringLiteral("big")), options, 40);
        displaySet = importSeries(files);
        id = createLocal(displaySet);
        ASSERT_FALSE(id.isEmpty());
        dims = state().volumeLabelmapData(id)->dimensions;
    }

    // Describes the stored file as it is when the script runs, so the caller has to wait for the
    // saves first. The expected labels are those of a segmentation with its single first segment.
    QJsonObject check(const QList<Painted>& painted) const
    {
        const auto volume = render::cache::IImageVolumeCache::instance().getVolume(volumeIdOf(displaySet));
        return worldCheck(labelmapPath(id), files, displaySet, volume->imageIds, painted, {{"1", "Label 1"}});
    }
};

TEST_F(SegmentationSaveOrderTest, TwentyQuickSavesLeaveTheLastSnapshotAndNoTemporaryFile)
{
    if (debianPython().isEmpty())
        GTEST_SKIP() << "python3 not installed";
    QList<Painted> painted;
    for (int i = 0; i < 20; ++i) {
        // The steps spread the voxels over the volume; with 96 columns, 37 gives 20 different
        // columns, and for i = 3 the column is 111 % 96 = 15. Each save holds all voxels painted
        // so far, so an older snapshot written last would lack the later ones.
        const Painted p{(i * 37) % dims[0], (i * 11) % dims[1], (i * 7) % dims[2], 1};
        painted.append(p);
        paint(id, {{voxelIndex(dims, p.x, p.y, p.z), 1}});
    }
    ASSERT_TRUE(service().waitForLabelmapSaves(120000));
    EXPECT_FALSE(QFile::exists(temporaryLabelmapPath(labelmapPath(id))));
    const QDir folder(services::standalone::StandaloneDicomImportService::instance().segmentationLabelmapDir());
    EXPECT_EQ(folder.entryList(QDir::Files),
              QStringList{QFileInfo(labelmapPath(id)).fileName()});
    const ScriptResult result = runNiftiCheck(QJsonObject{{"checks", QJsonArray{check(painted)}}}, root.path());
    EXPECT_EQ(result.exitCode, 0) << result.output.toStdString();
}

TEST_F(SegmentationSaveOrderTest, PaintingDuringASaveLeavesThatSavesFileUnchanged)
{
    if (debianPython().isEmpty())
        GTEST_SKIP() << "python3 not installed";
    const Painted saved{10, 20, 30, 1};
    // The save has to work on the voxels as they were when the stroke ended. The direct write
    // after it changes the live list, and the request below names only the first voxel.
    paint(id, {{voxelIndex(dims, saved.x, saved.y, saved.z), 1}});
    // Painted while that save runs, without a stroke end: no save of its own.
    (*state().mutableVolumeLabelmapScalarData(id))[voxelIndex(dims, 50, 60, 5)] = 1;
    ASSERT_TRUE(service().waitForLabelmapSaves(120000));
    const ScriptResult result = runNiftiCheck(QJsonObject{{"checks", QJsonArray{check({saved})}}}, root.path());
    EXPECT_EQ(result.exitCode, 0) << result.output.toStdString();
}

TEST_F(SegmentationSaveOrderTest, DeletingASegmentationDuringItsSavesLeavesNoFileAndNoRow)
{
    for (int i = 0; i < 3; ++i)
        paint(id, {{voxelIndex(dims, i, i, i), 1}});
    // Deleted with no wait, so saves may still be queued or running. After the wait neither the
    // final nor the temporary file may exist: a late save must not bring the segmentation back.
    ASSERT_TRUE(service().deleteSegmentation(id));
    ASSERT_TRUE(service().waitForLabelmapSaves(120000));
    EXPECT_FALSE(QFile::exists(labelmapPath(id)));
    EXPECT_FALSE(QFile::exists(temporaryLabelmapPath(labelmapPath(id))));
    EXPECT_EQ(segmentationColumn(id, QStringLiteral("segmentation_id")), u"<no row>");
}

// ---------------------------------------------------------------------------------------
// Crash safety: a process saves two known label maps in turn; it is killed at twelve moments.
// Each is a fork of one child (this program, re-run with the child test only), so that one start
// serves every kill.

constexpr std::array<int, 3> kCrashDims{64, 64, 48};

// Pattern A: (x + 3y + 7z) mod 11; pattern B: 9 where (5x + y + 2z) mod 13 is 0. A row
// depends only on (3y + 7z) mod 11 or (y + 2z) mod 13, so rows are copied from templates.
NiftiLabelmapExportInput patternInput(char kind)
{
    // The path stays empty, as the atomic save gets the final path as an argument of its own.
    NiftiLabelmapExportInput input;
    input.dimensions = kCrashDims;
    const auto [X, Y, Z] = kCrashDims;
    const int period = kind == 'A' ? 11 : 13;
    std::vector<std::vector<int>> rows(static_cast<size_t>(period), std::vector<int>(static_cast<size_t>(X)));
    // Builds one row for each possible remainder c. For pattern A, voxel (5, 2, 1) has c = (6 + 7)
    // % 11 = 2 and value (5 + 2) % 11 = 7, the same as (5 + 6 + 7) % 11. For pattern B, voxel (1,
    // 4, 2) has c = 8, and 5 + 8 = 13 gives 9.
    for (int c = 0; c < period; ++c)
        for (int x = 0; x < X; ++x)
            rows[size_t(c)][size_t(x)] = kind == 'A' ? (x + c) % 11 : ((5 * x + c) % 13 == 0 ? 9 : 0);
    input.voxels.resize(qsizetype(X) * Y * Z);
    int* v = input.voxels.data();
    for (int z = 0; z < Z; ++z)
        for (int y = 0; y < Y; ++y, v += X) {
            const int c = kind == 'A' ? (3 * y + 7 * z) % 11 : (y + 2 * z) % 13;
            std::memcpy(v, rows[size_t(c)].data(), size_t(X) * sizeof(int));
        }
    input.segments = {segment(1, "One")};
    return input;
}

// For each line of the parent, a fork that saves in a loop ("started <pid>", "saved <n>") until
// the parent kills it; then "ended <signal>" (0 when it was not a signal).
TEST(SegmentationAutosaveCrashChild, DISABLED_SavesInALoop)
{
    const QString finalPath = qEnvironmentVariable("VELMORA_AUTOSAVE_CHILD_PATH");
    if (finalPath.isEmpty())
        GTEST_SKIP() << "runs only as the crash test's child";
    // Built once before any fork, so each forked process starts saving at once. The two patterns
    // alternate, so a file mixed from two saves would match neither.
    const NiftiLabelmapExportInput contents[2] = {patternInput('B'), patternInput('A')};
    for (std::string line; std::getline(std::cin, line);) {
        // Output still buffered at the fork would be copied into the new process and printed
        // twice.
        std::cout.flush();
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0) << std::strerror(errno);
        if (pid == 0) {
            // Gone with its parent, should the test end before its kill.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // The parent may have died before the request above took effect, and then no signal
            // would come. A changed parent id tells this case, so the fork does not save on
            // forever. This is why the parent's id is taken before the fork.
            if (::getppid() != parent)
                ::_exit(1);
            std::cout << "started " << ::getpid() << std::endl;
            for (int n = 0;; ++n) {
                if (!exportLabelmapSnapshotAtomically(contents[n % 2], finalPath)) {
                    std::cout << "save failed" << std::endl;
                    ::_exit(1);
                }
                // The flush sends the line through the pipe at once. Without it the line could sit
                // in the buffer and be lost with the kill.
                std::cout << "saved " << n << std::endl;
            }
        }
        int status = 0;
        // Waits until the killed process is gone. The line printed after it therefore tells the
        // test that nobody is writing the file any more.
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        std::cout << "ended " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << std::endl;
    }
}

// The child's lines, read one at a time.
class ChildLines {
public:
    explicit ChildLines(QProcess& process)
        : process(process)
    {
    }
    // The next line starting with the prefix (earlier lines kept in `seen`), or empty when none
    // came in time.
    QByteArray startingWith(const QByteArray& prefix, int timeoutMs = 60000)
    {
        QDeadlineTimer deadline(timeoutMs);
        for (;;) {
            // Takes only lines that have their line break; a partial one stays pending until the
            // rest arrives. Lines after the match stay there too, for the next call.
            for (qsizetype end; (end = pending.indexOf('\n')) >= 0;) {
                const QByteArray line = pending.left(end);
                pending.remove(0, end + 1);
                seen += line + '\n';
                if (line.startsWith(prefix))
                    return line;
            }
            if (deadline.hasExpired() || process.state() == QProcess::NotRunning)
                return QByteArray();
            // At least 1 ms, so that a deadline running out right here does not turn into a zero
            // wait.
            process.waitForReadyRead(int(std::max<qint64>(1, deadline.remainingTime())));
            pending += process.readAllStandardOutput();
        }
    }
    // What arrived until the moment, taken in.
    void readUntil(const QDeadlineTimer& moment)
    {
        // Serves as the delay before a kill and keeps the pipe empty meanwhile. The lines are only
        // stored; the next search goes through them.
        while (!moment.hasExpired()) {
            process.waitForReadyRead(int(std::max<qint64>(1, moment.remainingTime())));
            pending += process.readAllStandardOutput();
        }
    }
    QByteArray seen;

private:
    QProcess& process;
    QByteArray pending;
};

TEST(SegmentationAutosaveCrash, KilledSavesLeaveOneCompleteFile)
{
    if (debianPython().isEmpty())
        GTEST_SKIP() << "python3 not installed";
    QTemporaryDir dir;
    const QString finalPath = dir.filePath(QStringLiteral("segmentations/SEG_crash.nii.gz"));
    const NiftiLabelmapExportInput a = patternInput('A');
    const NiftiLabelmapExportInput b = patternInput('B');

    QElapsedTimer timer;
    timer.start();
    ASSERT_TRUE(exportLabelmapSnapshotAtomically(a, finalPath));
    // Not less than 20 ms, so that the kill moments below stay apart even when the first save is
    // very quick.
    const qint64 saveMs = std::max<qint64>(timer.elapsed(), 20);

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VELMORA_AUTOSAVE_CHILD_PATH"), finalPath);
    QProcess child;
    child.setProcessEnvironment(env);
    // Standard output alone is read for the protocol lines; error output goes straight to this
    // test's own.
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Starts this same program again, limited to the child test. The path in the environment is
    // what makes that test run instead of skipping.
    child.start(QCoreApplication::applicationFilePath(),
                velmora::test::childTestArguments(QStringLiteral("SegmentationAutosaveCrashChild.*")));
    ASSERT_TRUE(child.waitForStarted(30000));
    ChildLines lines(child);
    QJsonArray copies;
    constexpr int kKills = 12;
    for (int kill = 0; kill < kKills; ++kill) {
        child.write("save\n");
        const QByteArray started = lines.startingWith("started ");
        ASSERT_FALSE(started.isEmpty()) << lines.seen.toStdString();
        // The prefix with its space is 8 characters long. The number must be positive, since
        // kill() takes 0 and negative values as groups of processes.
        const pid_t saver = pid_t(started.mid(8).toInt());
        ASSERT_GT(saver, 0);
        // Moments spread over one and a half save cycles: in the write, the sync, the rename, between saves.
        const qint64 delay = (kill * 3 * saveMs) / (2 * kKills);
        lines.readUntil(QDeadlineTimer(delay));
        ::kill(saver, SIGKILL);
        // Besides confirming that the kill ended the process, this waits until it is gone, so the
        // copy below is not taken while something still writes.
        EXPECT_EQ(lines.startingWith("ended "), QByteArray("ended ") + QByteArray::number(SIGKILL)) << lines.seen.toStdString();

        const QString copy = dir.filePath(QStringLiteral("after-kill-%1.nii.gz").arg(kill));
        // Each kill's outcome is set aside, because the next save replaces the final file. The
        // copy itself already shows that a file is there at this moment.
        ASSERT_TRUE(QFile::copy(finalPath, copy)) << "kill " << kill;
        copies.append(copy);
        // The next save succeeds, leftovers of the killed one notwithstanding.
        ASSERT_TRUE(exportLabelmapSnapshotAtomically(kill % 2 ? a : b, finalPath)) << "kill " << kill;
        EXPECT_FALSE(QFile::exists(temporaryLabelmapPath(finalPath)));
    }
    // The end of input ends the child's loop over lines, so it finishes its test and exits by
    // itself.
    child.closeWriteChannel();
    EXPECT_TRUE(child.waitForFinished(30000));
    EXPECT_EQ(child.exitCode(), 0) << lines.seen.toStdString();
    copies.append(finalPath);
    // All copies and the last saved file go into one check with the dimensions, so that they can
    // be compared with the two known patterns.
    const QJsonObject check{{"kind", "patterns"},
                            {"files", copies},
                            {"dims", QJsonArray{kCrashDims[0], kCrashDims[1], kCrashDims[2]}}};
    const ScriptResult result = runNiftiCheck(QJsonObject{{"checks", QJsonArray{check}}}, dir.path());
    EXPECT_EQ(result.exitCode, 0) << result.output.toStdString();
}

} // namespace
