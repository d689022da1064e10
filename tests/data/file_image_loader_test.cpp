#include "data/dicom/dicom_file_check.h"
#include "data/dicom/encapsulated_frames.h"
#include "data/dicom/future_utils.h"
#include "data/dicom/image_id.h"
#include "data/dicom/metadata/metadata_manager.h"
#include "data/dicom/wadouri/data_set_cache_manager.h"
#include "data/dicom/wadouri/file_image_loader.h"

#include "support/dicom_factory.h"
#include "support/future_wait.h"
#include "support/jpegls_stream_forms.h"
#include "support/jpegls_streams.h"

#include <gtest/gtest.h>

#include <charls/charls.h>

#include <gdcmFragment.h>
#include <gdcmReader.h>
#include <gdcmSequenceOfFragments.h>
#include <gdcmWriter.h>

#include <QDir>
#include <QFile>
#include <QMutex>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <vector>

using data::dicom::MetaDataManager;
using data::dicom::cache::ImageFrame;
using data::dicom::loaders::ImageRequestIntent;
using data::dicom::wadouri::buildFileImageId;
using data::dicom::wadouri::DataSetCacheManager;
using data::dicom::wadouri::parseImageId;
namespace factory = velmora::test;

namespace {

const QString kExplicitLittle = QStringLiteral("1.2.840.10008.1.2.1");

// Counts file reads of the data-set cache while alive.
class ReadCounter {
public:
    ReadCounter()
    {
        DataSetCacheManager::setReadObserverForTesting([this](const QString&) {
            QMutexLocker locker(&mutex);
            ++reads;
        });
    }
    ~ReadCounter() { DataSetCacheManager::setReadObserverForTesting({}); }
    int count()
    {
        QMutexLocker locker(&mutex);
        return reads;
    }

private:
    QMutex mutex;
    int reads = 0;
};

class FileImageLoaderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        DataSetCacheManager::instance().purge();
    }
    void TearDown() override
    {
        DataSetCacheManager::setReadObserverForTesting({});
        DataSetCacheManager::instance().setMaxCacheSize(DataSetCacheManager::kDefaultMaxBytes);
        DataSetCacheManager::instance().purge();
    }

    QFuture<ImageFrame> request(const QString& imageId)
    {
        const auto load = loader(imageId, ImageRequestIntent::Display);
        EXPECT_NE(load, nullptr);
        EXPECT_TRUE(load->future.isStarted());
        return load->future;
    }
    ImageFrame frameOf(const QFuture<ImageFrame>& future)
    {
        return velmora::test::resultOnceFinished(future, "the frame load");
    }
    std::string failureOf(const QFuture<ImageFrame>& future)
    {
        if (!velmora::test::waitForFuture(future))
            return "the frame load never finished";
        try {
            data::dicom::futures::takeResult(future);
        } catch (const std::runtime_error& error) {
            return error.what();
        }
        return "(no failure)";
    }
    // Whether the file is cached without a pin: a one-byte budget evicts it.
    static bool cachedUnpinned(const QString& path)
    {
        auto& cache = DataSetCacheManager::instance();
        const QString url = parseImageId(buildFileImageId(path, 1)).url;
        if (!cache.isLoaded(url))
            return false;
        cache.setMaxCacheSize(1);
        const bool evicted = !cache.isLoaded(url);
        cache.setMaxCacheSize(DataSetCacheManager::kDefaultMaxBytes);
        return evicted;
    }

    QTemporaryDir dir;
    const data::dicom::loaders::ImageLoader loader = data::dicom::wadouri::createFileImageLoader();
};

QByteArray gdcmRawPixelData(const QString& dicomPath, const QString& outputPath)
{
    const QString tool = QStandardPaths::findExecutable(QStringLiteral("gdcmraw"));
    if (tool.isEmpty())
        return {};
    QProcess process;
    process.start(tool, {QStringLiteral("-i"), dicomPath, QStringLiteral("-o"), outputPath});
    if (!process.waitForFinished(30000) || process.exitCode() != 0)
        return {};
    QFile out(outputPath);
    return out.open(QIODevice::ReadOnly) ? out.readAll() : QByteArray();
}

} // namespace

TEST_F(FileImageLoaderTest, ThreeFramesAtOnceAreOneReadAndMatchGdcmraw)
{
    const auto file = factory::writeDicomImage(dir.path(), "three.dcm", factory::multiFrameOptions(3));
    const QByteArray raw = gdcmRawPixelData(file.path, QDir(dir.path()).filePath("three.raw"));
    ASSERT_FALSE(raw.isEmpty()) << "gdcmraw failed";

    ReadCounter reads;
    std::vector<QString> ids;
    std::vector<QFuture<ImageFrame>> futures;
    for (int frame = 1; frame <= 3; ++frame) {
        ids.push_back(buildFileImageId(file.path, frame));
        futures.push_back(request(ids.back()));
    }
    const qsizetype frameSize = raw.size() / 3;
    ASSERT_EQ(frameSize, qsizetype(16 * 16 * 2));
    for (int i = 0; i < 3; ++i) {
        const ImageFrame frame = frameOf(futures[i]);
        EXPECT_EQ(frame.imageId, ids[i]);
        EXPECT_EQ(frame.transferSyntaxUid, kExplicitLittle);
        EXPECT_EQ(frame.pixelData, raw.mid(i * frameSize, frameSize)) << "frame " << i + 1;
    }
    EXPECT_EQ(reads.count(), 1);

    // Every frame id maps to the file's one data set; no pin is left behind.
    const auto dataSet = MetaDataManager::instance().get(ids[0]);
    ASSERT_NE(dataSet, nullptr);
    EXPECT_EQ(MetaDataManager::instance().get(ids[1]), dataSet);
    EXPECT_EQ(MetaDataManager::instance().get(ids[2]), dataSet);
    EXPECT_TRUE(cachedUnpinned(file.path));
}

TEST_F(FileImageLoaderTest, FrameNumbersOutOfRange)
{
    const auto three = factory::writeDicomImage(dir.path(), "three.dcm", factory::multiFrameOptions(3));
    const auto single = factory::writeDicomImage(dir.path(), "single.dcm", factory::ctOptions());

    const QString fourth = buildFileImageId(three.path, 4);
    EXPECT_EQ(failureOf(request(fourth)), "DICOM 帧号越界: frame=4 total=3");
    // The failed cut still registered the data set and released the file.
    EXPECT_NE(MetaDataManager::instance().get(fourth), nullptr);
    EXPECT_TRUE(cachedUnpinned(three.path));

    const QString huge = "wadouri:" + parseImageId(buildFileImageId(three.path, 1)).url + "?frame=2147483647";
    EXPECT_EQ(failureOf(request(huge)), "DICOM 帧号越界: frame=2147483647 total=3");

    // A file without Number of Frames has one frame.
    EXPECT_EQ(failureOf(request(buildFileImageId(single.path, 2))), "DICOM 帧号越界: frame=2 total=1");
    const ImageFrame only = frameOf(request(buildFileImageId(single.path, 1)));
    EXPECT_EQ(only.pixelData, single.pixelBytes);

    // "frame=0" reads as frame 1.
    const QString zero = "wadouri:" + parseImageId(buildFileImageId(three.path, 1)).url + "?frame=0";
    EXPECT_EQ(frameOf(request(zero)).pixelData, three.frameBytes(0));
}

TEST_F(FileImageLoaderTest, CompressedFilesGiveTheUncompressedFrameBytes)
{
    struct Case {
        const char* name;
        factory::DicomImageOptions options;
    };
    auto rgb = factory::rgbOptions(0);
    rgb.frames = 2;
    // Negative samples below 16 bits stored: the bits above High Bit come back as copies of the sign.
    auto signed12 = factory::multiFrameOptions(3);
    signed12.bitsStored = 12;
    const std::vector<Case> cases = {{"ct16", factory::multiFrameOptions(3)}, {"rgb8", rgb}, {"signed12", signed12}};
    const std::vector<const char*> syntaxes = {factory::ts::JpegLsLossless, factory::ts::JpegLossless,
                                               factory::ts::JpegLosslessSV1, factory::ts::Rle};

    for (const Case& c : cases) {
        const auto original = factory::writeDicomImage(dir.path(), QString("%1.dcm").arg(c.name), c.options);
        for (const char* syntax : syntaxes) {
            SCOPED_TRACE(std::string(c.name) + " " + syntax);
            const auto compressed = factory::writeDicomImageAs(
                dir.path(), QString("%1-%2.dcm").arg(c.name, syntax), c.options, QString::fromLatin1(syntax));
            for (int frame = 1; frame <= original.frames; ++frame) {
                const ImageFrame decoded = frameOf(request(buildFileImageId(compressed.path, frame)));
                EXPECT_EQ(decoded.transferSyntaxUid, kExplicitLittle);
                EXPECT_EQ(decoded.pixelData.size(), original.frameByteCount());
                // GDCM hands RGB back interleaved even where the RLE file declares planes.
                EXPECT_EQ(decoded.pixelData, original.frameBytes(frame - 1)) << "frame " << frame;
            }
        }
    }
}

// JPEG-LS streams whose header disagrees with the data set, edited with dcmtk's dcmodify: an
// 8-bit stream in 16-bit words (Bits Stored 8 of 16, as real files have it) decodes widened;
// a stream of another size is a failed frame, never an abort in GDCM's codec.
TEST_F(FileImageLoaderTest, JpegLsStreamsThatDisagreeWithTheirDataSet)
{
    const QString dcmodify = QStandardPaths::findExecutable(QStringLiteral("dcmodify"));
    ASSERT_FALSE(dcmodify.isEmpty()) << "dcmtk's dcmodify is needed";
    const auto original = factory::writeDicomImage(dir.path(), QStringLiteral("grey8.dcm"), factory::eightBitOptions());
    struct Case {
        const char* name;
        QStringList edits;
        bool decodes;
    };
    const std::vector<Case> cases = {
        {"16 bits allocated", {QStringLiteral("(0028,0100)=16")}, true},
        {"one row more", {QStringLiteral("(0028,0010)=%1").arg(original.rows + 1)}, false},
        {"one column fewer", {QStringLiteral("(0028,0011)=%1").arg(original.columns - 1)}, false},
        {"16 bits allocated, three samples", {QStringLiteral("(0028,0100)=16"), QStringLiteral("(0028,0002)=3"),
                                              QStringLiteral("(0028,0004)=RGB"), QStringLiteral("(0028,0006)=0")}, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto compressed = factory::writeDicomImageAs(dir.path(), QStringLiteral("jls-%1.dcm").arg(++n),
                                                           factory::eightBitOptions(),
                                                           QString::fromLatin1(factory::ts::JpegLsLossless));
        QStringList arguments{QStringLiteral("-nb")};
        for (const QString& edit : c.edits)
            arguments << QStringLiteral("-i") << edit;
        arguments << compressed.path;
        QProcess process;
        process.start(dcmodify, arguments);
        ASSERT_TRUE(process.waitForFinished(30000));
        ASSERT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();

        const QFuture<ImageFrame> future = request(buildFileImageId(compressed.path, 1));
        if (!c.decodes) {
            EXPECT_NE(failureOf(future), "(no failure)");
            continue;
        }
        const ImageFrame decoded = frameOf(future);
        const QByteArray bytes = original.frameBytes(0);
        ASSERT_EQ(decoded.pixelData.size(), bytes.size() * 2);
        QByteArray widened;
        for (char byte : bytes)
            widened.append(byte).append('\0');
        EXPECT_EQ(decoded.pixelData, widened);
    }
}

TEST_F(FileImageLoaderTest, FailuresArriveThroughTheFuture)
{
    const auto file = factory::writeDicomImage(dir.path(), "gone.dcm", factory::ctOptions());
    const QString goneId = buildFileImageId(file.path, 1);
    ASSERT_TRUE(QFile::remove(file.path));
    const QString garbagePath = QDir(dir.path()).filePath("garbage.dcm");
    {
        QFile garbage(garbagePath);
        ASSERT_TRUE(garbage.open(QIODevice::WriteOnly));
        garbage.write(QByteArray(200, '\x01'));
    }

    struct Case {
        QString id;
        std::string message;
    };
    const std::vector<Case> cases = {
        {QString(), "无效的本地 DICOM imageId: "},
        {"wadors:http://127.0.0.1/frames/1", "无效的本地 DICOM imageId: wadors:http://127.0.0.1/frames/1"},
        {"WADOURI:file:///a.dcm?frame=1", "无效的本地 DICOM imageId: WADOURI:file:///a.dcm?frame=1"},
        {goneId, "本地 DICOM 文件不存在: " + file.path.toStdString()},
        {buildFileImageId(garbagePath, 1),
         "GDCM 读取 WADO-URI DataSet 失败: " + garbagePath.toStdString() + ": not a DICOM file: no file meta information"},
    };
    ReadCounter reads;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id.toStdString());
        EXPECT_EQ(failureOf(request(c.id)), c.message);
    }
    // Only the garbage file reached the data-set cache, and it left nothing behind.
    EXPECT_EQ(reads.count(), 1);
    EXPECT_EQ(DataSetCacheManager::instance().getInfo().entryCount, 0);
}

namespace {

// A copy of a JPEG-LS file with another stream as its only fragment.
QString withStream(const QString& path, const QString& out, const std::vector<std::uint8_t>& stream)
{
    gdcm::Reader reader;
    reader.SetFileName(path.toStdString().c_str());
    if (!reader.Read())
        return {};
    std::vector<char> even(stream.begin(), stream.end());
    if (even.size() % 2)
        even.push_back('\0');
    gdcm::SmartPointer<gdcm::SequenceOfFragments> fragments = new gdcm::SequenceOfFragments;
    gdcm::Fragment fragment;
    fragment.SetByteValue(even.data(), gdcm::VL(std::uint32_t(even.size())));
    fragments->AddFragment(fragment);
    reader.GetFile().GetDataSet().Replace(data::dicom::encapsulatedPixelData(*fragments));
    gdcm::Writer writer;
    writer.SetFile(reader.GetFile());
    writer.SetFileName(out.toStdString().c_str());
    return writer.Write() ? out : QString();
}

// The native pixel bytes of a file dcmtk decompressed.
QByteArray nativePixelBytes(const QString& path)
{
    gdcm::Reader reader;
    reader.SetFileName(path.toStdString().c_str());
    if (!reader.Read())
        return {};
    const gdcm::ByteValue* bytes = reader.GetFile().GetDataSet().GetDataElement(gdcm::Tag(0x7fe0, 0x0010)).GetByteValue();
    return bytes ? QByteArray(bytes->GetPointer(), qsizetype(bytes->GetLength())) : QByteArray();
}

bool runTool(const QString& name, const QStringList& arguments, QString* error)
{
    QProcess process;
    process.start(QStandardPaths::findExecutable(name), arguments);
    if (!process.waitForFinished(30000) || process.exitCode() != 0) {
        *error = name + ": " + QString::fromLocal8Bit(process.readAllStandardError());
        return false;
    }
    return true;
}

} // namespace

// JPEG-LS streams of every interleave and with coding parameters of their own, as the pixel data of
// files made here, read through the viewer's decode: what decodes shows the source image (within NEAR,
// and as CharLS or dcmtk decode it); what CharLS 2.4 would abort on or read past its buffers on is
// decoded by the viewer's own reader or refused with the frame's error, never handed to CharLS.
// Streams T.87 allows beyond what encoders commonly write, and streams dcmtk reads though T.87's
// parameters do not decode them (preset segments with a highest value of their own, mapping tables,
// component and table ids, point transforms, samples of fewer than 8 bits): shown as dcmtk shows them,
// or as their source where only T.87's reading decodes them; what neither reads fails alone.
TEST_F(FileImageLoaderTest, JpegLsStreamsWithinT87AndAsDcmtkReadsThemShowTheirSamples)
{
    QString error;
    const QList<velmora::test::JpegLsStreamForm> forms =
        velmora::test::writeJpegLsStreamForms(dir.path() + QStringLiteral("/forms"), &error);
    ASSERT_FALSE(forms.isEmpty()) << error.toStdString();
    for (const velmora::test::JpegLsStreamForm& form : forms) {
        SCOPED_TRACE(form.name.toStdString());
        const QFuture<ImageFrame> future = request(buildFileImageId(form.path, 1));
        if (form.decodes) {
            EXPECT_EQ(frameOf(future).pixelData, form.reference);
            // The check the import reads every file through takes it.
            const data::dicom::DicomFileCheckResult check = data::dicom::checkDicomFileStructure(form.path);
            EXPECT_TRUE(check.ok) << check.reason.toStdString();
        } else {
            EXPECT_EQ(failureOf(future), "GDCM 解码 WADO-URI 像素失败: " + form.path.toStdString());
        }
    }
}

TEST_F(FileImageLoaderTest, JpegLsStreamFormsDecodeToTheirSourceOrFailCleanly)
{
    // An RGB image of blocks, ramps and noise, and a 12-bit grey one.
    factory::DicomImageOptions rgb = factory::rgbOptions(0);
    rgb.rows = 21;
    rgb.columns = 27;
    factory::DicomImageOptions grey = factory::ctOptions();
    grey.rows = 19;
    grey.columns = 23;
    grey.bitsStored = 12;
    grey.pixelSigned = false;
    grey.rescaleIntercept = 0.0;
    std::srand(99);
    for (int i = 0; i < rgb.rows * rgb.columns * 3; ++i)
        rgb.pixelValues.push_back((i / 3) % 27 < 9 ? 40 + (i % 3) * 70 : (i / 3) % 27 < 18 ? (i * 5) % 256 : std::rand() % 256);
    for (int i = 0; i < grey.rows * grey.columns; ++i)
        grey.pixelValues.push_back(i % 23 < 8 ? 1000 : i % 23 < 16 ? (i * 37) % 4096 : std::rand() % 4096);
    const auto rgbSource = factory::writeDicomImage(dir.path(), QStringLiteral("rgb.dcm"), rgb);
    const auto greySource = factory::writeDicomImage(dir.path(), QStringLiteral("grey.dcm"), grey);
    const auto rgbJls = factory::writeDicomImageAs(dir.path(), QStringLiteral("rgb-jls.dcm"), rgb,
                                                   QString::fromLatin1(factory::ts::JpegLsLossless));
    const auto greyJls = factory::writeDicomImageAs(dir.path(), QStringLiteral("grey-jls.dcm"), grey,
                                                    QString::fromLatin1(factory::ts::JpegLsLossless));

    enum class Writer { Charls, Dcmtk, Fixture };
    enum class Expect { Source, Refused };
    struct Case {
        const char* name;
        bool colour;
        Writer writer;
        charls::interleave_mode interleave = charls::interleave_mode::none;
        int near = 0;
        charls::jpegls_pc_parameters presets{};
        charls::color_transformation transform = charls::color_transformation::none;
        QStringList dcmtkOptions;
        const char* fixture = nullptr;
        Expect expect = Expect::Source;
    };
    using IL = charls::interleave_mode;
    const std::vector<Case> cases = {
        {"colour, no interleave", true, Writer::Charls, IL::none},
        {"colour, lines", true, Writer::Charls, IL::line},
        {"colour, samples", true, Writer::Charls, IL::sample},
        {"colour, samples, near 3", true, Writer::Charls, IL::sample, 3},
        {"colour, lines, reset and thresholds of their own", true, Writer::Charls, IL::line, 0, {255, 5, 9, 40, 9}},
        {"colour, no interleave, near 2, reset 200", true, Writer::Charls, IL::none, 2, {255, 0, 0, 0, 200}},
        {"grey, reset 4 and thresholds", false, Writer::Charls, IL::none, 0, {4095, 18, 19, 400, 4}},
        {"grey, near 5", false, Writer::Charls, IL::none, 5},
        // CharLS reads past its line buffers on samples interleaved with a reset of their own, and its
        // encoder corrupts its heap writing them: dcmtk's encoder writes them (lossless only: near-
        // lossless, it corrupts its heap too).
        {"colour, samples, reset 7 and thresholds", true, Writer::Dcmtk, IL::sample, 0, {}, {},
         {"+is", "+rs", "7", "+t1", "5", "+t2", "9", "+t3", "30"}},
        {"colour, no interleave, reset 3", true, Writer::Dcmtk, IL::none, 0, {}, {}, {"+in", "+rs", "3"}},
        {"colour, lines, reset 5", true, Writer::Dcmtk, IL::line, 0, {}, {}, {"+il", "+rs", "5"}},
        // A form only CharLS reads (its own colour transform) with the default parameters.
        {"colour transform", true, Writer::Charls, IL::line, 0, {}, charls::color_transformation::hp1},
        // The same with a reset of its own: refused, as CharLS would be handed it.
        {"colour transform, reset 9", true, Writer::Charls, IL::line, 0, {255, 0, 0, 0, 9},
         charls::color_transformation::hp1, {}, nullptr, Expect::Refused},
        {"grey, aborts CharLS", false, Writer::Fixture, IL::none, 0, {}, {}, {}, velmora::test::kGreyStreamCharlsAbortsOn,
         Expect::Refused},
        {"aborts CharLS", true, Writer::Fixture, IL::line, 0, {}, {}, {}, velmora::test::kStreamCharlsAbortsOn, Expect::Refused},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const factory::DicomFile& source = c.colour ? rgbSource : greySource;
        const QString path = QDir(dir.path()).filePath(QStringLiteral("case%1.dcm").arg(++n));
        std::vector<std::uint8_t> stream;
        if (c.writer == Writer::Charls) {
            std::vector<std::uint8_t> samples(source.pixelBytes.begin(), source.pixelBytes.end());
            const int components = c.colour ? 3 : 1;
            if (c.colour && c.interleave == IL::none) { // CharLS takes planes for that
                std::vector<std::uint8_t> planes(samples.size());
                for (size_t i = 0; i < samples.size(); ++i)
                    planes[(i % 3) * (samples.size() / 3) + i / 3] = samples[i];
                samples = planes;
            }
            charls::jpegls_encoder encoder;
            encoder.frame_info({std::uint32_t(source.columns), std::uint32_t(source.rows), c.colour ? 8 : 12, components})
                .near_lossless(c.near)
                .interleave_mode(c.interleave)
                .preset_coding_parameters(c.presets)
                .color_transformation(c.transform);
            stream.resize(encoder.estimated_destination_size());
            encoder.destination(stream);
            stream.resize(encoder.encode(samples));
        } else if (c.writer == Writer::Fixture) {
            // CharLS 2.4.1 as Debian builds it aborts on this stream (an assertion); whether a
            // later CharLS does is not this program's concern, so it is not asked here.
            stream = velmora::test::hexBytes(c.fixture);
        }
        QString error;
        if (c.writer == Writer::Dcmtk) {
            ASSERT_TRUE(runTool(QStringLiteral("dcmcjpls"), c.dcmtkOptions + QStringList{source.path, path}, &error))
                << error.toStdString();
        } else if (c.writer == Writer::Fixture) {
            // A file of the stream's own size: 16 x 11 RGB samples of 10 bits, or 11 x 8 grey ones of 14.
            factory::DicomImageOptions options = c.colour ? factory::rgbOptions(0) : grey;
            options.rows = c.colour ? 11 : 8;
            options.columns = c.colour ? 16 : 11;
            options.bitsAllocated = 16;
            options.bitsStored = c.colour ? 10 : 14;
            options.pixelValues.clear();
            const auto base = factory::writeDicomImageAs(dir.path(), QStringLiteral("fixture-base%1.dcm").arg(n), options,
                                                         QString::fromLatin1(factory::ts::JpegLsLossless));
            ASSERT_FALSE(withStream(base.path, path, stream).isEmpty());
        } else {
            const factory::DicomFile& base = c.colour ? rgbJls : greyJls;
            ASSERT_FALSE(withStream(base.path, path, stream).isEmpty());
        }
        const QFuture<ImageFrame> future = request(buildFileImageId(path, 1));
        if (c.expect == Expect::Refused) {
            EXPECT_EQ(failureOf(future), "GDCM 解码 WADO-URI 像素失败: " + path.toStdString());
            continue;
        }
        const QByteArray decoded = frameOf(future).pixelData;
        const QByteArray& original = source.pixelBytes;
        ASSERT_EQ(decoded.size(), original.size());
        if (c.near == 0) {
            EXPECT_EQ(decoded, original);
            continue;
        }
        // Within NEAR of the source, and as an independent decoder gives it.
        const int bytes = c.colour ? 1 : 2;
        int worst = 0;
        for (qsizetype i = 0; i < original.size(); i += bytes) {
            const auto value = [bytes, i](const QByteArray& b) {
                return bytes == 1 ? int(uchar(b[i])) : int(uchar(b[i]) | (uchar(b[i + 1]) << 8));
            };
            worst = std::max(worst, std::abs(value(decoded) - value(original)));
        }
        EXPECT_LE(worst, c.near);
        QByteArray reference;
        if (c.writer == Writer::Charls) {
            std::vector<std::uint8_t> out;
            charls::jpegls_decoder::decode(stream, out);
            if (c.colour && c.interleave == IL::none) {
                reference.resize(qsizetype(out.size()));
                for (size_t i = 0; i < out.size(); ++i)
                    reference[qsizetype(i)] = char(out[(i % 3) * (out.size() / 3) + i / 3]);
            } else {
                reference = QByteArray(reinterpret_cast<const char*>(out.data()), qsizetype(out.size()));
            }
        } else {
            const QString plain = path + QStringLiteral(".plain.dcm");
            ASSERT_TRUE(runTool(QStringLiteral("dcmdjpls"), {path, plain}, &error)) << error.toStdString();
            reference = nativePixelBytes(plain);
        }
        EXPECT_EQ(decoded, reference);
    }
}
