// Pixel layouts of real-world files that GDCM alone gets wrong, loaded through the
// viewer's own road ("wadouri:" ids, data-set cache, file loader, frame decoding) and
// compared with independent readers: dcmtk's codecs and pydicom.
#include "data/dicom/future_utils.h"
#include "data/dicom/image_id.h"
#include "data/dicom/metadata/metadata_registry.h"
#include "data/dicom/metadata/modules.h"
#include "data/dicom/wadouri/data_set_cache_manager.h"
#include "render/cache/colour_pixels.h"
#include "render/cache/create_and_cache_volume.h"
#include "render/cache/iimage_cache.h"
#include "render/cache/iimage_volume.h"
#include "render/cache/image_loader.h"
#include "tests/support/damaged_jpeg.h"
#include "tests/support/dicom_factory.h"
#include "tests/support/fragmented_frames.h"
#include "tests/support/future_wait.h"
#include "tests/support/jpeg2000_files.h"
#include "tests/support/peer_read_files.h"
#include "tests/support/python_fixture.h"

#include <gtest/gtest.h>

#include <gdcmReader.h>
#include <gdcmSequenceOfItems.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <vtkImageData.h>
#include <vtkMatrix3x3.h>

#include <cmath>
#include <cstring>
#include <memory>

using data::dicom::loaders::ImageRequestIntent;
using render::cache::IImage;
using namespace velmora::test;

namespace {

const char* const kPython = "/usr/bin/python3";

// Pixels as pydicom decodes them, written by numpy in the given dtype: "plain" (the
// pixel array), "rgb" (YCbCr converted with pydicom's full-range formula) or
// "palette" (through apply_color_lut). One interpreter answers every request of the suite
// (a line "file<TAB>out<TAB>mode<TAB>dtype", answered "ok" or "error ..."): its start with
// numpy and pydicom costs more than most reads.
const char* const kPydicomScript = R"(
import sys, numpy as np, pydicom
from pydicom.pixel_data_handlers.util import apply_color_lut, convert_color_space
print('ready', flush=True)
for line in sys.stdin:
    try:
        file, out, mode, dtype = line.rstrip('\n').split('\t')
        ds = pydicom.dcmread(file)
        a = ds.pixel_array
        if mode == 'rgb':
            a = convert_color_space(a, 'YBR_FULL', 'RGB')
        elif mode == 'palette':
            a = apply_color_lut(a, ds)
        np.ascontiguousarray(a).astype(dtype).tofile(out)
        print('ok', flush=True)
    except Exception as error:
        print('error', type(error).__name__, str(error).replace('\n', ' '), flush=True)
)";

bool run(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        ADD_FAILURE() << program.toStdString() << " failed: " << process.readAllStandardError().toStdString();
        return false;
    }
    return true;
}

class PixelLayoutsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        render::cache::IImageCache::instance().purgeCache();
        data::dicom::wadouri::DataSetCacheManager::instance().purge();
    }

    QString path(const QString& name) const { return dir.filePath(name); }

    IImage load(const QString& file, int frame = 1)
    {
        const QString id = data::dicom::wadouri::buildFileImageId(file, frame);
        const QFuture<IImage> future = render::cache::loadAndCacheIImage(id, ImageRequestIntent::Display);
        return resultOnceFinished(future, "the image load");
    }

    QString loadFailure(const QString& file)
    {
        try {
            load(file);
        } catch (const std::exception& e) {
            return QString::fromUtf8(e.what());
        }
        return {};
    }

    static void TearDownTestSuite()
    {
        if (!reader)
            return;
        reader->closeWriteChannel();
        if (!reader->waitForFinished(60000))
            reader->kill();
        reader.reset();
    }

    // Whether python3 reads with numpy and pydicom: the reader, started once, says it is ready.
    static bool havePydicom()
    {
        if (reader)
            return true;
        if (!QFileInfo::exists(QString::fromLatin1(kPython)))
            return false;
        reader = std::make_unique<QProcess>();
        reader->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        reader->start(QString::fromLatin1(kPython), {QStringLiteral("-c"), QString::fromLatin1(kPydicomScript)});
        while (reader->waitForStarted(60000) && !reader->canReadLine() && reader->state() == QProcess::Running
               && reader->waitForReadyRead(60000)) {
        }
        if (reader->readLine().trimmed() != "ready") {
            TearDownTestSuite();
            return false;
        }
        return true;
    }

    QByteArray pydicom(const QString& file, const char* mode, const char* dtype)
    {
        if (!havePydicom()) {
            ADD_FAILURE() << "python3 with numpy and pydicom did not start";
            return {};
        }
        const QString out = path(QStringLiteral("pydicom.out"));
        QFile::remove(out);
        reader->write(QStringList{file, out, QString::fromLatin1(mode), QString::fromLatin1(dtype)}
                          .join(QLatin1Char('\t'))
                          .toUtf8()
                      + '\n');
        while (!reader->canReadLine() && reader->state() == QProcess::Running && reader->waitForReadyRead(60000)) {
        }
        const QByteArray answer = reader->readLine().trimmed();
        if (answer != "ok") {
            ADD_FAILURE() << "pydicom could not read " << file.toStdString() << ": " << answer.toStdString();
            reader.reset();
            return {};
        }
        QFile f(out);
        f.open(QIODevice::ReadOnly);
        return f.readAll();
    }

    static inline std::unique_ptr<QProcess> reader;
    QTemporaryDir dir;
};

// The image's scalars, interleaved, as bytes.
QByteArray scalars(const IImage& image)
{
    vtkImageData* d = image.imageData;
    const int* dims = d->GetDimensions();
    const qint64 n = qint64(dims[0]) * dims[1] * dims[2] * d->GetNumberOfScalarComponents() * d->GetScalarSize();
    return QByteArray(static_cast<const char*>(d->GetScalarPointer()), qsizetype(n));
}

int maxByteDifference(const QByteArray& a, const QByteArray& b)
{
    if (a.size() != b.size())
        return 1000;
    int worst = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        worst = std::max(worst, std::abs(int(quint8(a[i])) - int(quint8(b[i]))));
    return worst;
}

DicomImageOptions smoothRgb(int rows = 16, int columns = 20)
{
    DicomImageOptions o = rgbOptions(0);
    o.rows = rows;
    o.columns = columns;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) {
            o.pixelValues.push_back(40 + 8 * c);
            o.pixelValues.push_back(200 - 6 * r);
            o.pixelValues.push_back(90 + 3 * (r + c));
        }
    return o;
}

// Replaces the pixel description and data of a file about to be written.
void setPixels(gdcm::DataSet& ds, int bitsAllocated, int bitsStored, int representation, const QByteArray& bytes,
               const char* vr = "OW")
{
    ds.Replace(usElement(0x0028, 0x0100, {uint16_t(bitsAllocated)}));
    ds.Replace(usElement(0x0028, 0x0101, {uint16_t(bitsStored)}));
    ds.Replace(usElement(0x0028, 0x0102, {uint16_t(bitsStored - 1)}));
    ds.Replace(usElement(0x0028, 0x0103, {uint16_t(representation)}));
    ds.Replace(textElement(0x7FE0, 0x0010, vr, bytes));
}

} // namespace

// Many colours, a few of them where a conversion that rounds other than libjpeg's shows.
DicomImageOptions colourfulRgb(int rows, int columns)
{
    DicomImageOptions o = rgbOptions(0);
    o.rows = rows;
    o.columns = columns;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) {
            const int noise = int((quint32(r * 7919 + c * 104729) * 2654435761u) >> 28); // 0..15
            o.pixelValues.push_back(int(127.5 + 110.0 * std::sin(c * 0.11 + r * 0.03)) + noise / 2);
            o.pixelValues.push_back(int(127.5 + 110.0 * std::sin(r * 0.09 - c * 0.05 + 2.0)) + noise / 4);
            o.pixelValues.push_back(int(127.5 + 110.0 * std::cos((r + c) * 0.07)) + noise / 3);
        }
    return o;
}

// The file's Photometric Interpretation as written.
QString photometricOf(const QString& file)
{
    gdcm::Reader reader;
    reader.SetFileName(QFile::encodeName(file).constData());
    const gdcm::Tag tag(0x0028, 0x0004);
    if (!reader.Read() || !reader.GetFile().GetDataSet().FindDataElement(tag))
        return {};
    const gdcm::ByteValue* value = reader.GetFile().GetDataSet().GetDataElement(tag).GetByteValue();
    return value ? QString::fromLatin1(value->GetPointer(), qsizetype(value->GetLength())).trimmed() : QString();
}

// The 8-bit RGB pixels as a binary PPM, for ImageMagick.
bool writePpm(const QString& path, const DicomImageOptions& o)
{
    QByteArray bytes = QStringLiteral("P6\n%1 %2\n255\n").arg(o.columns).arg(o.rows).toLatin1();
    for (const int32_t value : o.pixelValues)
        bytes.append(char(value));
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// JPEG colour files come out of GDCM as YCbCr, upsampled by libjpeg: shown as RGB equal value for
// value to what dcmdjpeg decodes (its default converts YCbCr to RGB, with libjpeg's conversion).
// Baseline files of dcmtk's encoder, and JPEG files of ImageMagick's put in DICOM by img2dcm.
TEST_F(PixelLayoutsTest, ColourJpegInYbrIsShownAsTheRgbDcmtkDecodes)
{
    const DicomImageOptions colours = colourfulRgb(90, 121); // odd columns: the upsampling's edge
    const DicomFile source = writeDicomImage(dir.path(), QStringLiteral("rgb.dcm"), colours);
    const QString ppm = path(QStringLiteral("rgb.ppm"));
    ASSERT_TRUE(writePpm(ppm, colours));
    struct Case {
        const char* name;
        const char* dcmcjpeg;     // dcmcjpeg's sampling, or null
        const char* imageMagick;  // ImageMagick's sampling factor, or null
        const char* photometric;
    };
    const Case cases[] = {{"dcmcjpeg 4:2:2 as YBR_FULL_422", "+s2", nullptr, "YBR_FULL_422"},
                          {"dcmcjpeg 4:4:4 as YBR_FULL", "+s4", nullptr, "YBR_FULL"},
                          {"dcmcjpeg 4:2:2 as YBR_FULL", "+n2", nullptr, "YBR_FULL"},
                          {"dcmcjpeg 4:1:1 as YBR_FULL_422", "+np", nullptr, "YBR_FULL_422"},
                          {"ImageMagick 4:2:0 as YBR_FULL_422", nullptr, "2x2", "YBR_FULL_422"},
                          {"ImageMagick 4:2:2 as YBR_FULL_422", nullptr, "2x1", "YBR_FULL_422"},
                          {"ImageMagick 4:4:4 as YBR_FULL_422", nullptr, "1x1", "YBR_FULL_422"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString name = QString::fromLatin1(c.name).replace(QLatin1Char(' '), QLatin1Char('_')).remove(u':');
        const QString jpeg = path(name + QStringLiteral(".dcm"));
        const QString decoded = path(name + QStringLiteral("_dcmdjpeg.dcm"));
        if (c.dcmcjpeg) {
            ASSERT_TRUE(run(QStringLiteral("dcmcjpeg"), {QStringLiteral("+eb"), QString::fromLatin1(c.dcmcjpeg), source.path, jpeg}));
        } else {
            const QString jpg = path(name + QStringLiteral(".jpg"));
            ASSERT_TRUE(run(QStringLiteral("convert"), {ppm, QStringLiteral("-sampling-factor"), QString::fromLatin1(c.imageMagick),
                                                        QStringLiteral("-quality"), QStringLiteral("90"), jpg}));
            ASSERT_TRUE(run(QStringLiteral("img2dcm"), {jpg, jpeg}));
        }
        ASSERT_TRUE(run(QStringLiteral("dcmdjpeg"), {jpeg, decoded}));
        const IImage image = load(jpeg);
        EXPECT_EQ(image.photometricInterpretation, QStringLiteral("RGB"));
        EXPECT_TRUE(image.rgb);
        EXPECT_EQ(image.numberOfComponents, 3);
        EXPECT_EQ(image.imageData->GetScalarType(), VTK_UNSIGNED_CHAR);
        EXPECT_EQ(photometricOf(jpeg), QString::fromLatin1(c.photometric));
        if (!havePydicom())
            continue;
        // dcmdjpeg writes plain RGB; pydicom only reads it back.
        const QByteArray expected = pydicom(decoded, "plain", "uint8");
        ASSERT_EQ(expected.size(), 90 * 121 * 3);
        const QByteArray shown = scalars(image);
        ASSERT_EQ(shown.size(), expected.size());
        qsizetype differing = 0;
        for (qsizetype i = 0; i < shown.size(); ++i)
            differing += shown[i] != expected[i];
        EXPECT_EQ(differing, 0) << "values unlike dcmdjpeg's, largest difference " << maxByteDifference(shown, expected);
    }
}

// Compressed frames that break off halfway, made from dcmtk's encoders: the load fails instead of
// giving a frame as if it were whole. JPEG streams cut in their image data, their fragment ending
// there, or filled up with zero bytes, or ended with an end-of-image marker; JPEG-LS and RLE
// fragments cut in half; and each file cut off in its pixel data.
TEST_F(PixelLayoutsTest, CompressedFramesCutShortFailToLoad)
{
    const DicomFile source = writeDicomImage(dir.path(), QStringLiteral("rgb.dcm"), colourfulRgb(48, 64));
    DicomImageOptions grey = eightBitOptions();
    grey.rows = 48;
    grey.columns = 64;
    const DicomFile greySource = writeDicomImage(dir.path(), QStringLiteral("grey.dcm"), grey);
    const auto half = [](const QByteArray& fragment) { return fragment.left(fragment.size() / 2); };
    struct Case {
        const char* name;
        const char* encoder;
        QStringList options;
        const DicomFile* source;
        std::function<QByteArray(const QByteArray&)> cut;
    };
    const std::function<QByteArray(const QByteArray&)> noCut;
    const Case cases[] = {
        {"JPEG colour, stream cut", "dcmcjpeg", {"+eb"}, &source, cutMidway},
        {"JPEG colour, zero-filled", "dcmcjpeg", {"+eb"}, &source, cutMidwayZeroFilled},
        {"JPEG colour, end of image", "dcmcjpeg", {"+eb"}, &source, cutMidwayWithEndOfImage},
        {"JPEG colour, file cut", "dcmcjpeg", {"+eb"}, &source, noCut},
        {"JPEG grey, end of image", "dcmcjpeg", {"+eb"}, &greySource, cutMidwayWithEndOfImage},
        {"JPEG-LS, stream cut", "dcmcjpls", {}, &greySource, cutMidway},
        {"JPEG-LS, end of image", "dcmcjpls", {}, &greySource, cutMidwayWithEndOfImage},
        {"JPEG-LS, file cut", "dcmcjpls", {}, &greySource, noCut},
        {"RLE colour, fragment halved", "dcmcrle", {}, &source, half},
        {"RLE grey, fragment halved", "dcmcrle", {}, &greySource, half},
        {"RLE grey, file cut", "dcmcrle", {}, &greySource, noCut},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString whole = path(QStringLiteral("whole%1.dcm").arg(number));
        const QString cut = path(QStringLiteral("cut%1.dcm").arg(number++));
        ASSERT_TRUE(run(QString::fromLatin1(c.encoder), c.options + QStringList{c.source->path, whole}));
        QFile in(whole);
        ASSERT_TRUE(in.open(QIODevice::ReadOnly));
        const QByteArray bytes = in.readAll();
        const QByteArray damaged = c.cut ? withFirstFragment(bytes, c.cut) : truncatedInFirstFragment(bytes);
        ASSERT_FALSE(damaged.isEmpty());
        QFile out(cut);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly) && out.write(damaged) == damaged.size());
        out.close();
        EXPECT_EQ(loadFailure(whole), QString());
        EXPECT_NE(loadFailure(cut), QString());
    }
}

// Uncompressed 4:2:2: two samples per pixel in the file, RGB on screen, as pydicom
// upsamples and converts it.
TEST_F(PixelLayoutsTest, UncompressedYbrFull422IsSizedDecodedAndConverted)
{
    DicomImageOptions o = smoothRgb(6, 8);
    o.frames = 2;
    o.pixelValues.clear();
    QByteArray ybr;
    for (int f = 0; f < 2; ++f)
        for (int r = 0; r < 6; ++r)
            for (int pair = 0; pair < 4; ++pair) {
                ybr.append(char(30 + 20 * pair + r + f * 7)).append(char(40 + 20 * pair + r));
                ybr.append(char(100 + 10 * r)).append(char(160 - 9 * pair - f));
            }
    o.editDataSet = [ybr](gdcm::DataSet& ds) {
        ds.Replace(textElement(0x0028, 0x0004, "CS", "YBR_FULL_422"));
        ds.Replace(textElement(0x7FE0, 0x0010, "OB", ybr));
    };
    const DicomFile file = writeDicomImage(dir.path(), QStringLiteral("ybr422.dcm"), o);
    const IImage second = load(file.path, 2);
    EXPECT_TRUE(second.rgb);
    EXPECT_EQ(second.numberOfComponents, 3);
    if (!havePydicom())
        GTEST_SKIP() << "pydicom missing";
    const QByteArray expected = pydicom(file.path, "rgb", "uint8");
    ASSERT_EQ(expected.size(), 2 * 6 * 8 * 3);
    EXPECT_LE(maxByteDifference(scalars(load(file.path, 1)), expected.left(6 * 8 * 3)), 1);
    EXPECT_LE(maxByteDifference(scalars(second), expected.mid(6 * 8 * 3)), 1);
}

// RLE encoded by dcmtk, every layout the decoder takes, in one and several frames; the
// values equal what dcmdrle decodes.
TEST_F(PixelLayoutsTest, RleOfEveryLayoutEqualsDcmdrle)
{
    if (!havePydicom())
        GTEST_SKIP() << "pydicom missing";
    struct Case {
        const char* name;
        int frames;
        int samples;
        int bits;
        int representation;
    };
    const Case cases[] = {{"grey8", 1, 1, 8, 0},  {"grey8x2", 2, 1, 8, 0},   {"grey16", 1, 1, 16, 0},
                          {"signed16x3", 3, 1, 16, 1}, {"rgb8", 1, 3, 8, 0},  {"rgb8x2", 2, 3, 8, 0},
                          {"rgb16", 1, 3, 16, 0}, {"rgb16x3", 3, 3, 16, 0}, {"grey32", 2, 1, 32, 0},
                          {"rgb32", 1, 3, 32, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DicomImageOptions o = c.samples == 3 ? rgbOptions(0) : ctOptions();
        o.rows = 5;
        o.columns = 7;
        o.frames = c.frames;
        o.rescaleIntercept.reset();
        o.rescaleSlope.reset();
        QByteArray bytes;
        const qint64 count = qint64(c.frames) * 5 * 7 * c.samples;
        for (qint64 i = 0; i < count; ++i) {
            // Runs as well as literals, so both kinds of packet are decoded.
            const quint32 v = (i / 6) % 2 == 0 ? quint32(i * 977 + 13) * (c.bits == 32 ? 2654435761u : 1u) : 0x5A5A5A5Au;
            bytes.append(reinterpret_cast<const char*>(&v), c.bits / 8);
        }
        o.editDataSet = [bytes, c](gdcm::DataSet& ds) { setPixels(ds, c.bits, c.bits, c.representation, bytes); };
        const DicomFile native = writeDicomImage(dir.path(), QStringLiteral("%1.dcm").arg(c.name), o);
        const QString rle = path(QStringLiteral("%1_rle.dcm").arg(c.name));
        const QString back = path(QStringLiteral("%1_back.dcm").arg(c.name));
        ASSERT_TRUE(run(QStringLiteral("dcmcrle"), {native.path, rle}));
        ASSERT_TRUE(run(QStringLiteral("dcmdrle"), {rle, back}));
        const char* dtype = c.bits == 8 ? "u1" : c.bits == 16 ? (c.representation ? "<i2" : "<u2") : "<u4";
        const QByteArray expected = pydicom(back, "plain", dtype);
        ASSERT_EQ(expected, bytes); // dcmtk's round trip keeps the values
        const qint64 frameBytes = qint64(5) * 7 * c.samples * c.bits / 8;
        for (int f = 1; f <= c.frames; ++f) {
            const IImage image = load(rle, f);
            EXPECT_EQ(scalars(image), expected.mid(qsizetype((f - 1) * frameBytes), qsizetype(frameBytes))) << f;
        }
    }
}

// Multi-frame JPEG-LS whose frames span several fragments, with and without an offset table:
// every frame is shown, with the samples dcmtk decodes.
TEST_F(PixelLayoutsTest, JpegLsFramesOverSeveralFragmentsAreShownFrameByFrame)
{
    QString error;
    const QList<FragmentedFramesFile> files = writeFragmentedFrames(
        dir.path(), &error, {QStringLiteral("jpegls_lossless"), QStringLiteral("jpegls_near_lossless")});
    ASSERT_FALSE(files.isEmpty()) << error.toStdString();
    int shown = 0;
    for (const FragmentedFramesFile& file : files) {
        if (!file.decodes || file.frames < 2)
            continue;
        SCOPED_TRACE(file.name.toStdString());
        for (int frame = 1; frame <= file.frames; ++frame) {
            const IImage image = load(file.path, frame);
            EXPECT_TRUE(scalars(image) == file.reference.mid(qsizetype(frame - 1) * file.frameBytes, file.frameBytes))
                << frame;
            ++shown;
        }
    }
    EXPECT_EQ(shown, 16); // two codings, with and without the table, four frames each
}

// The data set says signed 13-bit, the JPEG 2000 stream unsigned: the data set holds.
TEST_F(PixelLayoutsTest, Jpeg2000FollowsTheDataSetsSign)
{
    // Large and smooth enough that GDCM's encoder fits its output buffer.
    DicomImageOptions o = mrOptions();
    o.rows = 32;
    o.columns = 32;
    o.bitsStored = 13;
    o.pixelSigned = false;
    o.pixelValues.clear();
    std::vector<int> signedValues;
    for (int i = 0; i < 32 * 32; ++i) {
        const int v = (i % 32) * 40 - (i / 32) * 90; // -2790 .. 1240
        signedValues.push_back(i == 5 ? -2000 : v);
        o.pixelValues.push_back(signedValues.back() & 0x1FFF); // as an unsigned 13-bit stream
    }
    const DicomFile file = writeDicomImageAs(dir.path(), QStringLiteral("j2k.dcm"), o,
                                             QStringLiteral("1.2.840.10008.1.2.4.90"));
    // Pixel Representation 0 -> 1 in the data set only.
    QFile f(file.path);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    QByteArray bytes = f.readAll();
    const qsizetype at = bytes.indexOf(QByteArray("\x28\x00\x03\x01US\x02\x00\x00\x00", 10));
    ASSERT_GT(at, 0);
    bytes[at + 8] = 1;
    f.seek(0);
    f.write(bytes);
    f.close();

    const IImage image = load(file.path);
    for (int i = 0; i < 32 * 32; ++i) {
        const double value = image.imageData->GetScalarComponentAsDouble(i % 32, i / 32, 0, 0);
        EXPECT_EQ(value, signedValues[size_t(i)]) << i;
    }
    EXPECT_EQ(image.imageData->GetScalarComponentAsDouble(5, 0, 0, 0), -2000.0);
}

// Explicit VR big endian 32-bit samples, made by dcmtk, equal pydicom's values.
TEST_F(PixelLayoutsTest, ThirtyTwoBitBigEndianSwapsWholeValues)
{
    if (!havePydicom())
        GTEST_SKIP() << "pydicom missing";
    for (const int representation : {0, 1}) {
        SCOPED_TRACE(representation);
        DicomImageOptions o = ctOptions();
        o.rows = 3;
        o.columns = 5;
        o.rescaleIntercept.reset();
        o.rescaleSlope.reset();
        QByteArray bytes;
        for (int i = 0; i < 15; ++i) {
            const qint32 v = (i - 7) * 100003 + (i << 20);
            bytes.append(reinterpret_cast<const char*>(&v), 4);
        }
        o.editDataSet = [bytes, representation](gdcm::DataSet& ds) { setPixels(ds, 32, 32, representation, bytes); };
        const DicomFile little = writeDicomImage(dir.path(), QStringLiteral("le32_%1.dcm").arg(representation), o);
        const QString big = path(QStringLiteral("be32_%1.dcm").arg(representation));
        ASSERT_TRUE(run(QStringLiteral("dcmconv"), {QStringLiteral("+tb"), little.path, big}));
        // dcmconv swaps OW in 16-bit words; each 32-bit value is written whole, most
        // significant byte first, as pydicom reads it.
        {
            QFile f(big);
            ASSERT_TRUE(f.open(QIODevice::ReadWrite));
            QByteArray file = f.readAll();
            const qsizetype header = file.lastIndexOf(QByteArray("\x7F\xE0\x00\x10OW\0\0", 8));
            ASSERT_GT(header, 0);
            for (qsizetype i = header + 12; i + 3 < file.size(); i += 4) {
                std::swap(file[i], file[i + 2]);
                std::swap(file[i + 1], file[i + 3]);
            }
            f.seek(0);
            f.write(file);
        }
        const QByteArray expected = pydicom(big, "plain", representation ? "<i4" : "<u4");
        ASSERT_EQ(expected, bytes);
        EXPECT_EQ(scalars(load(big)), expected);
    }
}

// Frames of an RT Dose grid lie at Image Position + offset[k] along the normal, for
// offsets relative to the first frame and for absolute ones; the volume's spacing follows.
TEST_F(PixelLayoutsTest, RtDoseFramesFollowTheGridFrameOffsetVector)
{
    const std::array<double, 3> first{-50.0, -60.0, 12.5};
    for (const bool absolute : {false, true}) {
        SCOPED_TRACE(absolute ? "absolute" : "relative");
        DicomImageOptions o = multiFrameOptions(15);
        o.modality = QStringLiteral("RTDOSE");
        o.sopClassUid = QStringLiteral("1.2.840.10008.5.1.4.1.1.481.2");
        o.rows = 6;
        o.columns = 5;
        o.imagePositionPatient = first;
        o.imageOrientationPatient = std::array<double, 6>{1, 0, 0, 0, 0, -1}; // coronal: normal (0, 1, 0)
        std::vector<double> offsets;
        for (int k = 0; k < 15; ++k)
            offsets.push_back((absolute ? first[1] : 0.0) + 3.0 * k);
        o.extraElements.push_back(textElement(0x3004, 0x000C, "DS", decimalString(offsets)));
        gdcm::DataElement pointer(gdcm::Tag(0x0028, 0x0009));
        pointer.SetVR(gdcm::VR::AT);
        const uint16_t at[2] = {0x3004, 0x000C};
        pointer.SetByteValue(reinterpret_cast<const char*>(at), 4);
        o.extraElements.push_back(pointer);
        const DicomFile file = writeDicomImage(dir.path(), QStringLiteral("dose_%1.dcm").arg(absolute), o);

        QList<QString> ids;
        for (int k = 1; k <= 15; ++k) {
            const IImage image = load(file.path, k);
            const double* origin = image.imageData->GetOrigin();
            EXPECT_NEAR(origin[0], first[0], 1e-9) << k;
            EXPECT_NEAR(origin[1], first[1] + 3.0 * (k - 1), 1e-9) << k;
            EXPECT_NEAR(origin[2], first[2], 1e-9) << k;
            ids.append(data::dicom::wadouri::buildFileImageId(file.path, k));
        }
        const QFuture<render::cache::IImageVolume> volume =
            render::cache::createAndCacheVolume(QStringLiteral("dose-volume-%1").arg(absolute), ids);
        ASSERT_TRUE(waitForFuture(volume));
        const render::cache::IImageVolume built = data::dicom::futures::takeResult(volume);
        EXPECT_NEAR(built.spacing[2], 3.0, 1e-6);
        EXPECT_EQ(built.imageData->GetDimensions()[2], 15);
    }
}

// A Modality LUT Sequence gives the modality values of the image and of the volume built from a
// series of such images: each block's value as numpy looks it up in the file's table.
TEST_F(PixelLayoutsTest, ModalityLutValuesReachTheImageAndTheVolume)
{
    QString error;
    const QStringList names{QStringLiteral("mlut_series_0"), QStringLiteral("mlut_series_1"),
                            QStringLiteral("mlut_series_2")};
    const std::optional<QByteArray> out =
        velmora::test::runPythonFixture(QStringLiteral("display_lut_files.py"), dir.path(), &error, names);
    ASSERT_TRUE(out.has_value()) << error.toStdString();
    const QJsonObject written = QJsonDocument::fromJson(*out).object();
    QList<QString> ids;
    std::vector<QJsonArray> expected;
    for (const QString& name : names) {
        const QJsonObject entry = written.value(name).toObject();
        const QString file = entry.value(QStringLiteral("path")).toString();
        expected.push_back(entry.value(QStringLiteral("modality")).toArray());
        ASSERT_EQ(expected.back().size(), 16);
        const IImage image = load(file);
        ASSERT_TRUE(image.prescale.applied);
        ASSERT_TRUE(image.prescale.parameters && image.prescale.parameters->modalityLut);
        for (int block = 0; block < 16; ++block)
            EXPECT_EQ(image.imageData->GetScalarComponentAsDouble((block % 4) * 4 + 2, (block / 4) * 4 + 2, 0, 0),
                      expected.back().at(block).toDouble())
                << name.toStdString() << " block " << block;
        ids.append(data::dicom::wadouri::buildFileImageId(file, 1));
    }
    render::cache::IImageCache::instance().purgeCache();
    const QFuture<render::cache::IImageVolume> volume = render::cache::createAndCacheVolume(QStringLiteral("mlut-volume"), ids);
    ASSERT_TRUE(waitForFuture(volume));
    const render::cache::IImageVolume built = data::dicom::futures::takeResult(volume);
    ASSERT_TRUE(built.imageData);
    ASSERT_EQ(built.imageData->GetDimensions()[2], 3);
    for (int k = 0; k < 3; ++k)
        for (int block = 0; block < 16; ++block)
            EXPECT_EQ(built.imageData->GetScalarComponentAsDouble((block % 4) * 4 + 2, (block / 4) * 4 + 2, k, 0),
                      expected[size_t(k)].at(block).toDouble())
                << "slice " << k << " block " << block;
}

// 1-bit images: packed bits, first pixel in the least significant bit, frames not on
// byte boundaries; every pixel checked.
TEST_F(PixelLayoutsTest, OneBitImagesAreUnpackedPixelByPixel)
{
    for (const int frames : {1, 3}) {
        SCOPED_TRACE(frames);
        const int rows = 5, columns = 7; // 35 bits a frame
        std::vector<int> bits;
        for (int i = 0; i < frames * rows * columns; ++i)
            bits.push_back((i * 7 + i / 3) % 5 < 2 ? 1 : 0);
        QByteArray packed((qsizetype(bits.size()) + 7) / 8, '\0');
        for (size_t i = 0; i < bits.size(); ++i)
            if (bits[i])
                packed[qsizetype(i / 8)] = char(packed[qsizetype(i / 8)] | (1 << (i % 8)));
        if (packed.size() % 2)
            packed.append('\0');
        DicomImageOptions o = eightBitOptions();
        o.modality = QStringLiteral("SEG");
        o.rows = rows;
        o.columns = columns;
        o.frames = frames;
        o.windowCenter.reset();
        o.windowWidth.reset();
        o.editDataSet = [packed](gdcm::DataSet& ds) { setPixels(ds, 1, 1, 0, packed, "OB"); };
        const DicomFile file = writeDicomImage(dir.path(), QStringLiteral("bits%1.dcm").arg(frames), o);
        for (int f = 0; f < frames; ++f) {
            const IImage image = load(file.path, f + 1);
            ASSERT_EQ(image.imageData->GetScalarType(), VTK_UNSIGNED_CHAR);
            for (int r = 0; r < rows; ++r)
                for (int c = 0; c < columns; ++c)
                    EXPECT_EQ(image.imageData->GetScalarComponentAsDouble(c, r, 0, 0),
                              bits[size_t(f * rows * columns + r * columns + c)])
                        << f << "," << r << "," << c;
        }
    }
}

// The first frame as dcmj2pnm writes it: 8-bit RGB, interleaved; empty when it fails.
QByteArray dcmj2pnmRgb(const QString& file, const QString& out)
{
    if (!run(QStringLiteral("dcmj2pnm"), {QStringLiteral("--write-raw-pnm"), file, out}))
        return {};
    QFile f(out);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    // "P6", width, height, maximum, each followed by one white space, then the samples.
    QByteArray bytes = f.readAll();
    int fields = 0;
    qsizetype pos = 0;
    while (fields < 4 && pos < bytes.size()) {
        while (pos < bytes.size() && QChar(bytes[pos]).isSpace())
            ++pos;
        while (pos < bytes.size() && !QChar(bytes[pos]).isSpace())
            ++pos;
        ++fields;
    }
    return bytes.startsWith("P6") ? bytes.mid(pos + 1) : QByteArray();
}

// Palette colour images through their tables, as pydicom's apply_color_lut gives them
// (16-bit entries shown by their high byte) and as dcmj2pnm shows them. Segmented tables and
// 8-bit entries in 16-bit words are ones GDCM aborts on: the reader hides them from it. A table's
// first mapped value may be any: values below it take the first entry, values past the last entry
// the last.
TEST_F(PixelLayoutsTest, PaletteColourIsShownThroughItsTables)
{
    if (!havePydicom())
        GTEST_SKIP() << "pydicom missing";
    enum class Table { Plain, EightBitWords, Segmented };
    struct Case {
        const char* name;
        int bits;      // of the indices
        int entries;   // descriptor's count; 65536 written as 0
        int entryBits; // 8 or 16
        int frames;
        bool rle;
        Table table;
        int firstMapped = 0;
    };
    const Case cases[] = {{"8-bit, 16-bit entries", 8, 256, 16, 1, false, Table::Plain},
                          {"8-bit, 8-bit entries", 8, 256, 8, 2, false, Table::Plain},
                          {"16-bit indices, 65536 entries", 16, 65536, 16, 1, false, Table::Plain},
                          {"8-bit RLE, several frames", 8, 256, 16, 3, true, Table::Plain},
                          {"8-bit entries in 16-bit words", 8, 256, 8, 1, false, Table::EightBitWords},
                          {"8-bit entries in 16-bit words, several frames", 8, 256, 8, 3, false,
                           Table::EightBitWords},
                          {"8-bit entries in 16-bit words, RLE", 8, 256, 8, 2, true, Table::EightBitWords},
                          {"segmented, 8-bit indices", 8, 256, 16, 1, false, Table::Segmented},
                          {"segmented, 8-bit indices, several frames", 8, 256, 16, 3, false, Table::Segmented},
                          {"segmented, 16-bit indices", 16, 65536, 16, 1, false, Table::Segmented},
                          {"segmented, 16-bit indices, several frames, RLE", 16, 65536, 16, 2, true,
                           Table::Segmented},
                          {"16-bit indices, 4096 16-bit entries from 1000", 16, 4096, 16, 1, false, Table::Plain, 1000},
                          {"16-bit indices, 256 16-bit entries from 1000", 16, 256, 16, 1, false, Table::Plain, 1000},
                          {"16-bit indices, 4096 8-bit entries from 1", 16, 4096, 8, 1, false, Table::Plain, 1},
                          {"8-bit indices, 200 16-bit entries from 1", 8, 200, 16, 1, false, Table::Plain, 1},
                          {"8-bit indices, 100 8-bit entries from 100", 8, 100, 8, 1, false, Table::Plain, 100},
                          {"8-bit indices, 256 16-bit entries from 0, RLE", 8, 256, 16, 1, true, Table::Plain, 0},
                          {"16-bit indices, 4096 16-bit entries from 1000, RLE", 16, 4096, 16, 2, true, Table::Plain,
                           1000}};
    int fileNumber = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DicomImageOptions o = c.bits == 8 ? eightBitOptions() : mrOptions();
        o.modality = QStringLiteral("OT");
        o.rows = 4;
        o.columns = 6;
        o.frames = c.frames;
        o.bitsStored = c.bits;
        o.pixelSigned = false;
        o.rescaleIntercept.reset();
        o.rescaleSlope.reset();
        o.pixelValues.clear();
        for (int i = 0; i < c.frames * 24; ++i)
            o.pixelValues.push_back((i * 37 + 11) % (c.bits == 8 ? 256 : 65536));
        // Segmented: a discrete run, a linear ramp, an indirect copy of the discrete run
        // and a second ramp, filling the descriptor's count.
        if (c.bits == 16 && c.table == Table::Segmented)
            o.pixelValues = {0, 1, 2, 3, 4, 5, 6, 700, 20000, 30005, 30006, 30007, 30008, 33000,
                             40000, 50000, 60000, 65535, 65534, 12345, 29999, 31, 32, 33};
        // Values below the first mapped one, at it, within, at the last entry and past it.
        if (c.firstMapped != 0) {
            const int first = c.firstMapped;
            const int last = first + c.entries - 1;
            const int top = c.bits == 8 ? 255 : 65535;
            o.pixelValues.clear();
            for (int v : {0, first - 1, first, first + 1, last - 1, last, std::min(last + 1, top), top})
                o.pixelValues.push_back(std::clamp(v, 0, top));
            for (int i = 0; int(o.pixelValues.size()) < c.frames * 24; ++i)
                o.pixelValues.push_back((first + (i * 97) % (c.entries + 40) - 20 + top + 1) % (top + 1));
        }
        while (int(o.pixelValues.size()) < c.frames * 24)
            o.pixelValues.push_back((int(o.pixelValues.size()) * 2741 + 7) % 65536);
        const int entries = c.entries;
        const int entryBits = c.entryBits;
        const Table kind = c.table;
        const int firstMapped = c.firstMapped;
        o.editDataSet = [entries, entryBits, kind, firstMapped](gdcm::DataSet& ds) {
            ds.Replace(textElement(0x0028, 0x0004, "CS", "PALETTE COLOR"));
            for (uint16_t k = 0; k < 3; ++k) {
                ds.Replace(usElement(0x0028, uint16_t(0x1101 + k),
                                     {uint16_t(entries == 65536 ? 0 : entries), uint16_t(firstMapped),
                                      uint16_t(entryBits)}));
                QByteArray table;
                auto word = [&table](int v) { table.append(char(v & 0xFF)).append(char(v >> 8)); };
                if (kind == Table::Segmented) {
                    const int ramp = entries == 256 ? 100 : 30000;
                    const int rest = entries - 3 - ramp - 3;
                    const int step1 = entries == 256 ? (k + 1) * 37 : 1;
                    const int step2 = entries == 256 ? -(int(k) + 1) * 40 : (k == 1 ? 0 : 1);
                    for (int v : {0, 3, int(k) * 1000, 60000 - int(k) * 5000, 20000})
                        word(v);
                    for (int v : {1, ramp, 20000 + ramp * step1})
                        word(v);
                    for (int v : {2, 1, 0, 0}) // one segment from word 0
                        word(v);
                    for (int v : {1, rest, 20000 + rest * step2})
                        word(v);
                    ds.Replace(textElement(0x0028, uint16_t(0x1221 + k), "OW", table));
                    continue;
                }
                for (int e = 0; e < entries; ++e) {
                    const int v = (e * (k + 3) * 53 + k * 1000) % (entryBits == 8 ? 256 : 65536);
                    if (entryBits == 8 && kind == Table::Plain)
                        table.append(char(v));
                    else
                        word(v);
                }
                ds.Replace(textElement(0x0028, uint16_t(0x1201 + k), "OW", table));
            }
        };
        ++fileNumber;
        DicomFile file = writeDicomImage(dir.path(), QStringLiteral("palette%1.dcm").arg(fileNumber), o);
        QString loaded = file.path;
        if (c.rle) {
            loaded = path(QStringLiteral("palette_rle%1.dcm").arg(fileNumber));
            ASSERT_TRUE(run(QStringLiteral("dcmcrle"), {file.path, loaded}));
        }
        // pydicom gives 8-bit entries read from 16-bit words as 16-bit values below 256.
        const QByteArray lut = pydicom(file.path, "palette", entryBits == 8 ? "uint8" : "<u2");
        QByteArray expected;
        if (entryBits == 8) {
            expected = lut;
        } else {
            for (qsizetype i = 0; i + 1 < lut.size(); i += 2)
                expected.append(lut[i + 1]); // high byte
        }
        const qsizetype frameBytes = 24 * 3;
        ASSERT_EQ(expected.size(), frameBytes * c.frames);
        // pydicom indexes 8-bit tables with 8-bit indices: past entry 255 it wraps (dcmtk alone
        // tells such a table's picture, below).
        const bool pydicomIndexes = entryBits == 16 || entries <= 256;
        for (int f = 1; f <= c.frames; ++f) {
            const IImage image = load(loaded, f);
            EXPECT_TRUE(image.rgb);
            EXPECT_EQ(image.numberOfComponents, 3);
            if (pydicomIndexes)
                EXPECT_EQ(scalars(image), expected.mid((f - 1) * frameBytes, frameBytes)) << f;
        }
        // dcmtk scales 16-bit entries to 8 bits where the viewer takes their high byte: within 1.
        if (c.table == Table::Plain) {
            const QByteArray shownByDcmtk = dcmj2pnmRgb(loaded, path(QStringLiteral("palette%1.ppm").arg(fileNumber)));
            EXPECT_LE(maxByteDifference(scalars(load(loaded, 1)), shownByDcmtk), entryBits == 8 ? 0 : 1);
        }
    }
}

TEST(ColourPixels, SegmentedTablesExpandLikeTheStandardSays)
{
    // Discrete 0, 10; linear to 40 over 3; discrete 41; indirect copy of the first segment.
    const std::vector<quint16> words = {0, 2, 0, 10, 1, 3, 40, 0, 1, 41, 2, 1, 0, 0};
    const std::vector<quint16> table = render::cache::colour_pixels::expandSegmentedTable(words, 10);
    const std::vector<quint16> expected = {0, 10, 20, 30, 40, 41, 0, 10, 10, 10};
    EXPECT_EQ(table, expected);
}

// An enhanced MR of 5 frames, each with its own window, one frame's functional group macro an
// empty sequence: that frame alone goes without (its window from the top level, its position
// from nowhere), the others keep theirs, and every frame shows the values pydicom reads.
TEST_F(PixelLayoutsTest, AnEmptyFunctionalGroupMacroFailsItsFrameAlone)
{
    QString error;
    const QList<PeerReadFile> files =
        peerReadFilesOf(writePeerReadFiles(path(QStringLiteral("peer")), &error), QStringLiteral("emptymacro"));
    ASSERT_EQ(files.size(), 4) << error.toStdString();
    for (const PeerReadFile& file : files) {
        SCOPED_TRACE(file.name.toStdString());
        ASSERT_EQ(file.frames.size(), 5);
        for (int f = 1; f <= 5; ++f) {
            SCOPED_TRACE(f);
            const IImage image = load(file.path, f);
            const bool bare = f == file.emptyFrame;
            const bool ownWindow = !(bare && file.emptyMacro == QLatin1String("FrameVOILUTSequence"));
            EXPECT_EQ(image.windowCenter, ownWindow ? 100.0 * f : 2000.0);
            EXPECT_EQ(image.windowWidth, ownWindow ? 50.0 * f : 4000.0);
            const bool ownPosition = !(bare && file.emptyMacro == QLatin1String("PlanePositionSequence"));
            EXPECT_EQ(image.imageData->GetOrigin()[2], ownPosition ? 2.0 * (f - 1) : 0.0);
            EXPECT_EQ(image.imageData->GetSpacing()[0], 0.5);
            QByteArray expected;
            for (const int v : file.frames.at(f - 1))
                expected.append(char(v & 0xFF)).append(char(v >> 8));
            EXPECT_EQ(scalars(image), expected);
        }
    }
}

// Enhanced MR: slope and intercept of the frame's Pixel Value Transformation (per-frame
// before shared) scale the values the frame's window is meant for.
TEST_F(PixelLayoutsTest, EnhancedFramesTakeTheirOwnRescale)
{
    DicomImageOptions o = enhancedCtOptions(3);
    o.modality = QStringLiteral("MR");
    o.rescaleSlope = 2.5;
    o.rescaleIntercept = 10.0;
    o.editDataSet = [](gdcm::DataSet& ds) {
        // Frame 3 has its own transformation.
        auto perFrame = ds.GetDataElement(gdcm::Tag(0x5200, 0x9230)).GetValueAsSQ();
        gdcm::DataSet transform;
        transform.Insert(textElement(0x0028, 0x1052, "DS", "-5"));
        transform.Insert(textElement(0x0028, 0x1053, "DS", "4"));
        perFrame->GetItem(3).GetNestedDataSet().Replace(sequenceElement(0x0028, 0x9145, {transform}));
    };
    const DicomFile file = writeDicomImage(dir.path(), QStringLiteral("emr.dcm"), o);
    const IImage shared = load(file.path, 2);
    EXPECT_TRUE(shared.prescale.applied);
    EXPECT_EQ(shared.prescale.parameters->rescaleSlope, 2.5);
    EXPECT_FLOAT_EQ(float(shared.imageData->GetScalarComponentAsDouble(1, 1, 0, 0)),
                    float(file.valueAt(1, 1, 1) * 2.5 + 10.0));
    EXPECT_EQ(shared.windowCenter, *o.windowCenter + 10.0);
    const IImage own = load(file.path, 3);
    EXPECT_EQ(own.prescale.parameters->rescaleSlope, 4.0);
    EXPECT_EQ(own.prescale.parameters->rescaleIntercept, -5.0);
    EXPECT_FLOAT_EQ(float(own.imageData->GetScalarComponentAsDouble(2, 1, 0, 0)), float(file.valueAt(2, 1, 2) * 4.0 - 5.0));
    EXPECT_EQ(own.windowCenter, *o.windowCenter + 20.0);
}

// Geometry that cannot be right is treated as absent: the image shows, in pixels.
TEST_F(PixelLayoutsTest, ImpossibleGeometryIsTreatedAsAbsent)
{
    DicomImageOptions o = ctOptions();
    o.imageOrientationPatient = std::array<double, 6>{0, 0, 0, 0, 0, 0};
    o.pixelSpacing = std::array<double, 2>{0, 0};
    o.editDataSet = [](gdcm::DataSet& ds) { ds.Replace(textElement(0x0028, 0x1053, "DS", "abc")); };
    const DicomFile file = writeDicomImage(dir.path(), QStringLiteral("odd.dcm"), o);
    const IImage image = load(file.path);
    EXPECT_FALSE(image.prescale.applied); // the intercept goes with the unusable slope
    EXPECT_EQ(image.imageData->GetScalarComponentAsDouble(3, 2, 0, 0), file.valueAt(0, 2, 3));
    const double* spacing = image.imageData->GetSpacing();
    EXPECT_EQ(spacing[0], 1.0);
    EXPECT_EQ(spacing[1], 1.0);
    vtkMatrix3x3* m = image.imageData->GetDirectionMatrix();
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            EXPECT_EQ(m->GetElement(i, j), i == j ? 1.0 : 0.0);
    const auto plane = data::dicom::MetaData::instance().get<data::dicom::ImagePlaneModuleMetadata>(
        data::dicom::wadouri::buildFileImageId(file.path, 1));
    ASSERT_TRUE(plane);
    EXPECT_TRUE(plane->usingDefaultValues);
    EXPECT_EQ(plane->rowPixelSpacing, 1.0);
    EXPECT_EQ(plane->rowCosines, (std::vector<double>{1, 0, 0}));
}

namespace {

// Stored values as dcmtk reads them, frame by frame: the file decoded by dcmtk's codecs
// (dcmdjpls first for JPEG-LS), then each frame written by dcmj2pnm as an ASCII PGM of
// Bits Stored bits, without modality or VOI transformation and without overlays. dcmtk
// writes signed values moved up by 2^(Bits Stored - 1); that is taken off again.
std::vector<qint64> dcmtkStoredValues(const QString& file, const QString& scratch, int bitsStored, bool isSigned,
                                      int frames, bool jpegLs)
{
    QString input = file;
    if (jpegLs) {
        input = scratch + QStringLiteral("_djpls.dcm");
        if (!run(QStringLiteral("dcmdjpls"), {file, input}))
            return {};
    }
    std::vector<qint64> values;
    for (int f = 0; f < frames; ++f) {
        const QString out = scratch + QStringLiteral("_%1.pgm").arg(f);
        if (!run(QStringLiteral("dcmj2pnm"), {QStringLiteral("-M"), QStringLiteral("-W"), QStringLiteral("-O"),
                                              QStringLiteral("+F"), QString::number(f + 1), QStringLiteral("+opn"),
                                              QString::number(bitsStored), input, out}))
            return {};
        QFile pgm(out);
        if (!pgm.open(QIODevice::ReadOnly))
            return {};
        const QList<QByteArray> tokens = pgm.readAll().simplified().split(' ');
        for (qsizetype i = 4; i < tokens.size(); ++i) // P2, width, height, maximum
            values.push_back(tokens[i].toLongLong() - (isSigned ? qint64(1) << (bitsStored - 1) : 0));
    }
    return values;
}


} // namespace

// Bits outside Bits Stored hold other data (overlays, garbage): a sample is the Bits Stored
// bits ending at High Bit, sign-extended when signed, as dcmtk reads it; the rescale, the default
// window and the volume see those values. Every sample size, both signs, High Bit at the top, at
// Bits Stored - 1 and between, overlays in the unused bits, uncompressed (little and big endian)
// and through dcmtk's RLE, JPEG lossless and JPEG-LS encoders and OpenJPEG's, which keep the bits
// as they are.
TEST_F(PixelLayoutsTest, UnusedHighBitsAreIgnoredAsDcmtkReadsThem)
{
    enum class Coding { Native, BigEndian, Rle, JpegLossless, JpegLs, Jpeg2000 };
    struct Case {
        int bitsAllocated;
        int bitsStored;
        int highBit;
        bool isSigned;
        int overlayBit; // an overlay in the pixels' unused bits, -1 for none
        Coding coding;
    };
    const Case cases[] = {
        {16, 12, 11, false, -1, Coding::Native}, {16, 12, 11, true, -1, Coding::Native},
        {16, 12, 15, false, -1, Coding::Native}, {16, 12, 15, true, -1, Coding::Native},
        {16, 12, 13, false, -1, Coding::Native}, {16, 10, 11, true, -1, Coding::Native},
        {16, 12, 11, false, 12, Coding::Native}, {16, 12, 11, true, 15, Coding::Native},
        {16, 12, 15, false, 0, Coding::Native},  {16, 15, 15, false, -1, Coding::Native},
        {16, 1, 15, true, -1, Coding::Native},   {8, 6, 5, false, -1, Coding::Native},
        {8, 6, 7, true, -1, Coding::Native},     {8, 7, 6, true, -1, Coding::Native},
        {8, 4, 5, false, 7, Coding::Native},     {32, 24, 23, false, -1, Coding::Native},
        {32, 24, 31, true, -1, Coding::Native},  {32, 20, 27, true, -1, Coding::Native},
        {32, 31, 31, false, -1, Coding::Native}, {16, 12, 15, true, -1, Coding::Rle},
        {16, 12, 11, false, 13, Coding::Rle},    {8, 6, 7, true, -1, Coding::Rle},
        {32, 24, 31, true, -1, Coding::Rle},     {32, 16, 15, false, -1, Coding::Rle},
        {16, 12, 15, false, -1, Coding::JpegLossless}, {16, 12, 11, true, 14, Coding::JpegLossless},
        {8, 6, 7, true, -1, Coding::JpegLossless},     {16, 12, 15, true, -1, Coding::JpegLs},
        {16, 12, 11, false, 12, Coding::JpegLs},       {8, 6, 5, false, -1, Coding::JpegLs},
        {16, 12, 15, false, -1, Coding::Jpeg2000},     {16, 12, 11, true, 13, Coding::Jpeg2000},
        {16, 10, 12, true, -1, Coding::Jpeg2000},      {8, 6, 7, false, -1, Coding::Jpeg2000},
        {8, 6, 7, true, -1, Coding::BigEndian},        {8, 5, 5, false, 7, Coding::BigEndian},
        {16, 12, 15, true, -1, Coding::BigEndian},     {16, 12, 11, false, 14, Coding::BigEndian},
    };
    const int rows = 5, columns = 8, frames = 2; // even frames: dcmtk reads the last byte of an odd one wrong
    int number = 0;
    for (const Case& c : cases) {
        const QString name = QStringLiteral("bits%1_%2_%3_%4_%5_%6")
                                 .arg(c.bitsAllocated)
                                 .arg(c.bitsStored)
                                 .arg(c.highBit)
                                 .arg(c.isSigned ? QStringLiteral("s") : QStringLiteral("u"))
                                 .arg(c.overlayBit)
                                 .arg(int(c.coding));
        SCOPED_TRACE(name.toStdString());
        // Every bit of every word set at random, the unused ones too.
        QByteArray words;
        quint64 state = 0x9E3779B97F4A7C15ull + quint64(++number);
        for (int i = 0; i < frames * rows * columns; ++i) {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            const quint32 word = quint32(state >> 32);
            words.append(reinterpret_cast<const char*>(&word), c.bitsAllocated / 8);
        }
        DicomImageOptions o = multiFrameOptions(frames);
        o.rows = rows;
        o.columns = columns;
        o.modality = QStringLiteral("OT");
        o.rescaleSlope = 2.0;
        o.rescaleIntercept = -7.0;
        o.windowCenter.reset();
        o.windowWidth.reset();
        o.editDataSet = [words, c](gdcm::DataSet& ds) {
            setPixels(ds, c.bitsAllocated, c.bitsStored, c.isSigned, words, c.bitsAllocated == 8 ? "OB" : "OW");
            // The frames share one position: the spacing between them makes them a volume.
            ds.Replace(textElement(0x0018, 0x0088, "DS", "2"));
            ds.Replace(usElement(0x0028, 0x0102, {uint16_t(c.highBit)}));
            if (c.overlayBit < 0)
                return;
            ds.Replace(usElement(0x6000, 0x0010, {5}));
            ds.Replace(usElement(0x6000, 0x0011, {8}));
            ds.Replace(textElement(0x6000, 0x0040, "CS", "G "));
            ds.Replace(ssElement(0x6000, 0x0050, {1, 1}));
            ds.Replace(usElement(0x6000, 0x0100, {uint16_t(c.bitsAllocated)}));
            ds.Replace(usElement(0x6000, 0x0102, {uint16_t(c.overlayBit)}));
        };
        const DicomFile native = writeDicomImage(dir.path(), name + QStringLiteral(".dcm"), o);
        QString file = native.path;
        if (c.coding == Coding::Jpeg2000) {
            // OpenJPEG's lossless coding of the whole words, one code stream per frame: dcmtk has no
            // JPEG 2000 decoder, so it reads the uncompressed file, which holds the same words.
            file = path(name + QStringLiteral("_coded.dcm"));
            std::vector<QByteArray> images;
            const int wordBytes = c.bitsAllocated / 8;
            for (int f = 0; f < frames; ++f) {
                QByteArray pgm = QStringLiteral("P5\n%1 %2\n%3\n").arg(columns).arg(rows).arg((1 << c.bitsAllocated) - 1).toLatin1();
                for (int i = 0; i < rows * columns; ++i)
                    for (int b = wordBytes - 1; b >= 0; --b) // most significant byte first
                        pgm.append(words[(f * rows * columns + i) * wordBytes + b]);
                images.push_back(pgm);
            }
            QString error;
            ASSERT_TRUE(writeJpeg2000Frames(native.path, file, images, {QStringLiteral("-n"), QStringLiteral("2")},
                                            QStringLiteral("1.2.840.10008.1.2.4.90"), QString(), &error))
                << error.toStdString();
        } else if (c.coding != Coding::Native) {
            file = path(name + QStringLiteral("_coded.dcm"));
            const QStringList encoder = c.coding == Coding::BigEndian      ? QStringList{QStringLiteral("dcmconv"), QStringLiteral("+tb")}
                                        : c.coding == Coding::Rle          ? QStringList{QStringLiteral("dcmcrle")}
                                        : c.coding == Coding::JpegLossless ? QStringList{QStringLiteral("dcmcjpeg"), QStringLiteral("+e1")}
                                                                           : QStringList{QStringLiteral("dcmcjpls")};
            ASSERT_TRUE(run(encoder.first(), encoder.mid(1) + QStringList{native.path, file}));
        }
        const std::vector<qint64> expected =
            dcmtkStoredValues(c.coding == Coding::Jpeg2000 ? native.path : file, path(name), c.bitsStored, c.isSigned,
                              frames, c.coding == Coding::JpegLs);
        ASSERT_EQ(expected.size(), size_t(frames * rows * columns));
        QList<QString> ids;
        for (int f = 0; f < frames; ++f) {
            IImage image;
            try {
                image = load(file, f + 1);
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
                break;
            }
            ids.append(data::dicom::wadouri::buildFileImageId(file, f + 1));
            ASSERT_TRUE(image.imageData);
            EXPECT_TRUE(image.prescale.applied);
            double low = 1e300, high = -1e300;
            int wrong = 0;
            QString firstWrong;
            for (int r = 0; r < rows; ++r)
                for (int col = 0; col < columns; ++col) {
                    const double stored = double(expected[size_t((f * rows + r) * columns + col)]);
                    const double shown = image.imageData->GetScalarComponentAsDouble(col, r, 0, 0);
                    const float value = float(stored * 2.0 - 7.0);
                    if (shown != value && wrong++ == 0)
                        firstWrong = QStringLiteral("(%1, %2) shows %3 for dcmtk's %4").arg(col).arg(r).arg(shown).arg(stored);
                    low = std::min(low, double(value));
                    high = std::max(high, double(value));
                }
            EXPECT_EQ(wrong, 0) << "frame " << f + 1 << ": " << firstWrong.toStdString();
            EXPECT_DOUBLE_EQ(image.windowCenter, (low + high + 1.0) * 0.5) << "frame " << f + 1; // dcmtk's min-max window
        }
        if (ids.size() < frames)
            continue;
        // The volume takes the same values.
        const QFuture<render::cache::IImageVolume> volume = render::cache::createAndCacheVolume(name, ids);
        ASSERT_TRUE(waitForFuture(volume));
        const render::cache::IImageVolume built = data::dicom::futures::takeResult(volume);
        ASSERT_TRUE(built.imageData);
        EXPECT_EQ(built.spacing[2], 2.0);
        int wrong = 0;
        for (int f = 0; f < frames; ++f)
            for (int r = 0; r < rows; ++r)
                for (int col = 0; col < columns; ++col)
                    wrong += built.imageData->GetScalarComponentAsDouble(col, r, f, 0)
                             != float(double(expected[size_t((f * rows + r) * columns + col)]) * 2.0 - 7.0);
        EXPECT_EQ(wrong, 0) << "in the volume";
    }
}

// JPEG 2000 with the colour transform in its code stream (OpenJPEG's encoder, as it does for
// three components) labelled YBR_RCT (reversible) or YBR_ICT (irreversible), as the standard
// prescribes, or YBR_FULL as some writers do: the decoder gives RGB, so the image is shown in
// colour, with the values GDCM's gdcmconv --raw decodes. A YBR_FULL code stream without the
// transform holds YCbCr, converted as pydicom converts it.
TEST_F(PixelLayoutsTest, Jpeg2000WithColourTransformIsShownInColour)
{
    if (!havePydicom())
        GTEST_SKIP() << "pydicom missing";
    const DicomImageOptions colours = colourfulRgb(24, 30);
    const DicomFile source = writeDicomImage(dir.path(), QStringLiteral("rgb.dcm"), colours);
    const QString ppm = path(QStringLiteral("rgb.ppm"));
    ASSERT_TRUE(writePpm(ppm, colours));
    QFile ppmFile(ppm);
    ASSERT_TRUE(ppmFile.open(QIODevice::ReadOnly));
    const QByteArray image = ppmFile.readAll();
    struct Case {
        const char* name;
        QStringList encoder; // opj_compress options
        const char* syntax;
        const char* label;
        const char* reference; // pydicom's reading of gdcmconv's output: "plain" or "rgb"
        int tolerance;
    };
    const QStringList irreversible = {QStringLiteral("-I"), QStringLiteral("-r"), QStringLiteral("8")};
    const Case cases[] = {
        {"reversible, lossless only", {}, "1.2.840.10008.1.2.4.90", "YBR_RCT", "plain", 0},
        {"reversible, lossless or lossy", {}, "1.2.840.10008.1.2.4.91", "YBR_RCT", "plain", 0},
        {"irreversible", irreversible, "1.2.840.10008.1.2.4.91", "YBR_ICT", "plain", 0},
        {"reversible as YBR_FULL", {}, "1.2.840.10008.1.2.4.90", "YBR_FULL", "plain", 0},
        {"irreversible as YBR_FULL_422", irreversible, "1.2.840.10008.1.2.4.91", "YBR_FULL_422", "plain", 0},
        {"YCbCr without the transform", {QStringLiteral("-mct"), QStringLiteral("0")}, "1.2.840.10008.1.2.4.90",
         "YBR_FULL", "rgb", 1},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString file = path(QStringLiteral("colour%1.dcm").arg(number));
        const QString raw = path(QStringLiteral("colour%1_raw.dcm").arg(number++));
        QString error;
        ASSERT_TRUE(writeJpeg2000Frames(source.path, file, {image}, c.encoder, QString::fromLatin1(c.syntax),
                                        QString::fromLatin1(c.label), &error))
            << error.toStdString();
        ASSERT_EQ(photometricOf(file), QString::fromLatin1(c.label));
        ASSERT_TRUE(run(QStringLiteral("gdcmconv"), {QStringLiteral("--raw"), file, raw}));
        const QByteArray expected = pydicom(raw, c.reference, "uint8");
        ASSERT_EQ(expected.size(), 24 * 30 * 3);
        const IImage image = load(file);
        EXPECT_TRUE(image.rgb);
        EXPECT_EQ(image.numberOfComponents, 3);
        EXPECT_EQ(image.photometricInterpretation, QStringLiteral("RGB"));
        EXPECT_EQ(image.imageData->GetScalarType(), VTK_UNSIGNED_CHAR);
        EXPECT_LE(maxByteDifference(scalars(image), expected), c.tolerance);
    }
}
