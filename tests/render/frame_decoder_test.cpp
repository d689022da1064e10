/*
 * Checks that native and compressed DICOM frames become images with the right values, scalar type,
 * geometry, window and cache state. Some tests write files and request them by image id through
 * the loading queue; others register a data set with the metadata manager under a fresh id and
 * hand frame bytes straight to decodeImageFrame. Registration has to come before decoding, because
 * the decoder finds a frame's attributes by image id and fails without them. Expected values come
 * from the samples the factory wrote or from an external tool's output. The image cache, metadata
 * and SUV table are shared by the whole process, so unique ids keep tests apart.
 */
#include "render/cache/frame_decoder.h"

#include "data/dicom/future_utils.h"
#include "data/dicom/image_id.h"
#include "data/dicom/metadata/metadata_manager.h"
#include "data/dicom/metadata/metadata_registry.h"
#include "data/dicom/wadouri/data_set_cache_manager.h"
#include "render/cache/iimage_cache.h"
#include "render/cache/image_loader.h"
#include "tests/support/dicom_factory.h"
#include "tests/support/future_wait.h"
#include "tests/support/jpegls_stream_forms.h"
#include "tests/support/jpegls_streams.h"
#include "tests/support/meta_less_files.h"
#include "tests/support/study_folder_with_objects.h"

#include <gtest/gtest.h>

#include <QHash>
#include <QMutex>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gdcmReader.h>
#include <gdcmSequenceOfFragments.h>

#include <vtkDataArray.h>
#include <vtkMatrix3x3.h>
#include <vtkPointData.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>

using data::dicom::cache::ImageFrame;
using data::dicom::loaders::ImageRequestIntent;
using render::cache::IImage;
using render::cache::decodeImageFrame;
using namespace velmora::test;
namespace fd = render::cache::frame_decoding;

namespace {

// The prefix marks the ids made by these tests, which lets the scaling provider below ignore every
// other image id in the process.
const QString kDecodeScheme = QStringLiteral("vmdecode:");

// SUV factors a test hands to the decoder through the metadata registry.
QMutex& suvMutex()
{
    // Guards the factor table, which the tests fill while the provider callback reads it from
    // whichever thread asks for metadata.
    static QMutex mutex;
    return mutex;
}

// The table tells three states apart: an id that is absent has no scaling module, an id with an
// empty optional has a module without a factor, and an id with a number has both.
QHash<QString, std::optional<double>>& suvFactors()
{
    static QHash<QString, std::optional<double>> factors;
    return factors;
}

void registerScalingProviderOnce()
{
    // The initialiser of a local static runs once, so the provider is added a single time although
    // SetUp calls this function before each test.
    static const bool registered = [] {
        data::dicom::MetaData::instance().addProvider(
            [](const QString& typeKey, const QString& imageId) -> std::optional<data::dicom::ModuleMetadata> {
                // Returning nullopt for other module types and foreign ids means this provider has
                // no answer for them.
                if (typeKey != QLatin1String("scalingModule") || !imageId.startsWith(kDecodeScheme))
                    return std::nullopt;
                // The lock is held until the lambda returns, as the iterator found below points
                // into the shared table.
                QMutexLocker locker(&suvMutex());
                const auto it = suvFactors().constFind(imageId);
                if (it == suvFactors().constEnd())
                    return std::nullopt;
                data::dicom::ScalingModuleMetadata module;
                // The stored optional may itself be empty; the module is then returned without a
                // factor, which is a different case from no module.
                module.suvBodyWeightFactor = *it;
                return module;
            },
            10000);
        return true;
    }();
    (void)registered;
}

QString nextDecodeId(const QString& suffix = QString())
{
    // Ids must not repeat, since the decoder returns an already cached image for an id it knows.
    // The first call gives "vmdecode:1"; a suffix such as "/frames/0" is appended after the
    // number.
    static std::atomic_int counter{0};
    return kDecodeScheme + QString::number(++counter) + suffix;
}

std::shared_ptr<gdcm::DataSet> readDataSet(const QString& path)
{
    gdcm::Reader reader;
    // The converted name is kept in a variable so that the pointer handed to the reader stays
    // valid.
    const QByteArray name = path.toLocal8Bit();
    reader.SetFileName(name.constData());
    if (!reader.Read())
        throw std::runtime_error("cannot read " + path.toStdString());
    // The data set is copied out, because the reader and the file it holds go away when this
    // function returns.
    return std::make_shared<gdcm::DataSet>(reader.GetFile().GetDataSet());
}

// The first fragment after the offset table: the frame's compressed stream.
QByteArray firstFragment(const gdcm::DataSet& dataSet)
{
    // (7FE0,0010) is Pixel Data.
    const gdcm::DataElement& pixelData = dataSet.GetDataElement(gdcm::Tag(0x7fe0, 0x0010));
    const gdcm::SequenceOfFragments* fragments = pixelData.GetSequenceOfFragments();
    // Native pixel data has no fragment sequence, so a null pointer here means the file was not
    // encapsulated. Throwing makes the test fail at once with a reason.
    if (!fragments || fragments->GetNumberOfFragments() == 0)
        throw std::runtime_error("no fragments");
    // Only fragment 0 is read, so the result is the whole frame just when the writer put the frame
    // into a single fragment.
    const gdcm::ByteValue* value = fragments->GetFragment(0).GetByteValue();
    // This constructor copies the bytes, so the result stays valid after the data set is gone.
    return QByteArray(value->GetPointer(), qsizetype(value->GetLength()));
}

// The decoded pixel data as gdcmraw writes it.
QByteArray gdcmrawPixels(const QString& path, const QString& outputFolder)
{
    const QString output = outputFolder + QStringLiteral("/gdcmraw.out");
    // Output of an earlier call is removed first; otherwise a run that wrote nothing could be
    // taken for a success with the previous file's pixels.
    QFile::remove(output);
    QProcess process;
    process.start(QStringLiteral("gdcmraw"), {QStringLiteral("-i"), path, QStringLiteral("-o"), output,
                                              QStringLiteral("-P")});
    // waitForFinished also returns false when the program could not be started, so a missing
    // gdcmraw ends up in this error as well.
    if (!process.waitForFinished(30000) || process.exitCode() != 0)
        throw std::runtime_error("gdcmraw failed on " + path.toStdString());
    QFile file(output);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("no gdcmraw output");
    return file.readAll();
}

// The index counts samples, not bytes: with 16 bits allocated, index 5 starts at byte 10. Samples
// of several bytes are read in the host's byte order.
double storedValue(const QByteArray& raw, qint64 index, int bitsAllocated, bool isSigned)
{
    const char* p = raw.constData() + index * (bitsAllocated / 8);
    switch (bitsAllocated) {
    case 8: return isSigned ? double(qint8(*p)) : double(quint8(*p));
    case 16: {
        quint16 v;
        // memcpy reads the sample without needing p to be aligned.
        std::memcpy(&v, p, 2);
        // The same two bytes F0 F0 give 61680 unsigned and 61680 - 65536 = -3856 signed.
        return isSigned ? double(qint16(v)) : double(v);
    }
    // Every other width is read as four bytes, so callers may pass only 8, 16 or 32.
    default: {
        quint32 v;
        std::memcpy(&v, p, 4);
        return isSigned ? double(qint32(v)) : double(v);
    }
    }
}

// The pixel is a VTK point id, row * columns + column. The value comes back as a double whatever
// the array's scalar type is.
double scalarAt(const IImage& image, qint64 pixel, int component)
{
    return image.imageData->GetPointData()->GetScalars()->GetComponent(pixel, component);
}

// Every value of the image against stored values laid out as raw describes them.
void expectValuesFromRaw(const IImage& image, const QByteArray& raw, const DicomFile& file, bool rawPlanar,
                         double tolerance, const std::string& label)
{
    const qint64 pixels = qint64(file.rows) * file.columns;
    const int samples = file.samplesPerPixel;
    // Checked before any sample is read from raw. A failing ASSERT leaves only this helper; the
    // calling test goes on.
    ASSERT_GE(raw.size(), pixels * samples * (file.bitsAllocated / 8)) << label;
    // The image's own flag decides whether the rescale is expected, so this helper checks values
    // but not whether prescaling was the right choice. Tests that care check the flag themselves.
    const double slope = image.prescale.applied ? file.rescaleSlope : 1.0;
    const double intercept = image.prescale.applied ? file.rescaleIntercept : 0.0;
    int mismatches = 0;
    // Reporting stops soon after five mismatches, so a completely wrong image does not flood the
    // log. The samples of the current pixel are still finished.
    for (qint64 p = 0; p < pixels && mismatches < 5; ++p) {
        for (int s = 0; s < samples; ++s) {
            // For 24 by 18 = 432 pixels of three samples, sample 2 of pixel 5 is at 2 * 432 + 5 =
            // 869 in planar order and at 5 * 3 + 2 = 17 when interleaved.
            const qint64 index = rawPlanar ? s * pixels + p : p * samples + s;
            const double expected = storedValue(raw, index, file.bitsAllocated, file.pixelSigned) * slope + intercept;
            const double actual = scalarAt(image, p, s);
            // The expected value is rounded to float first, because prescaled images hold floats
            // and the double could differ from them by rounding alone.
            if (std::abs(actual - float(expected)) > tolerance) {
                ADD_FAILURE() << label << ": pixel " << p << " sample " << s << " is " << actual << ", expected "
                              << expected << " within " << tolerance;
                ++mismatches;
            }
        }
    }
}

// Every value against the values the factory wrote.
double maxErrorAgainstWritten(const IImage& image, const DicomFile& file)
{
    const double slope = image.prescale.applied ? file.rescaleSlope : 1.0;
    const double intercept = image.prescale.applied ? file.rescaleIntercept : 0.0;
    // The largest error is returned instead of being checked here, so each caller can set its own
    // bound. The result is 0.0 when every sample matches exactly.
    double worst = 0.0;
    for (int r = 0; r < file.rows; ++r) {
        for (int c = 0; c < file.columns; ++c) {
            for (int s = 0; s < file.samplesPerPixel; ++s) {
                // Compares with frame 0 only; tests on later frames of a file do their own
                // comparison.
                const double expected = file.valueAt(0, r, c, s) * slope + intercept;
                // Points run row by row: row 2, column 3 of an 18-column image is point 39.
                worst = std::max(worst, std::abs(scalarAt(image, qint64(r) * file.columns + c, s) - expected));
            }
        }
    }
    return worst;
}

// Turns the outcome into text, so one EXPECT_EQ checks both that the action threw and what it
// said. An action that does not throw yields the marker below, which matches no expected message.
// Exceptions not derived from std::exception pass through.
std::string what(const std::function<void()>& action)
{
    try {
        action();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no failure>";
}

class FrameDecoderTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so the folder and the file count start
    // afresh, while the registered provider remains for the whole run.
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        registerScalingProviderOnce();
    }

    // Writes a file, registers its (optionally edited) data set under a fresh id.
    struct Prepared {
        QString imageId;
        // Describes the file as it was written. It is not updated by an edit of the data set, so
        // its rows, values and bytes can differ on purpose from what the decoder is told.
        DicomFile file;
        std::shared_ptr<gdcm::DataSet> dataSet;
    };

    // The edit changes only the data set in memory. The file on disk and the frame bytes taken
    // from it keep their first form, which lets a test pair unchanged pixels with missing or
    // contradictory attributes.
    Prepared prepare(const DicomImageOptions& options, const std::function<void(gdcm::DataSet&)>& edit = {},
                     const QString& idSuffix = QString())
    {
        Prepared prepared;
        prepared.file = writeDicomImage(dir.path(), QStringLiteral("f%1.dcm").arg(++fileCount), options);
        prepared.dataSet = readDataSet(prepared.file.path);
        // Editing comes before registration, since the manager is handed the data set as const.
        if (edit)
            edit(*prepared.dataSet);
        // A fresh id keeps the decoder from finding an image cached by an earlier case. The suffix
        // lets a test put a frame number into the id.
        prepared.imageId = nextDecodeId(idSuffix);
        data::dicom::MetaDataManager::instance().add(prepared.imageId,
                                                     std::shared_ptr<const gdcm::DataSet>(prepared.dataSet));
        return prepared;
    }

    // The syntax is the caller's claim about the bytes and need not be the one the file was
    // written with; tests use this to mislabel streams. The default is Explicit VR Little Endian.
    static IImage decode(const Prepared& prepared, const QByteArray& bytes,
                         const QString& syntax = QStringLiteral("1.2.840.10008.1.2.1"))
    {
        return decodeImageFrame(ImageFrame{prepared.imageId, bytes, syntax});
    }

    // Takes the bytes of the first frame and the default syntax.
    static IImage decode(const Prepared& prepared) { return decode(prepared, prepared.file.frameBytes(0)); }

    QTemporaryDir dir;
    int fileCount = 0;
};

void replaceElement(gdcm::DataSet& dataSet, const gdcm::DataElement& element)
{
    // GDCM's Replace also inserts the element when the tag is absent, so this serves for adding
    // attributes too.
    dataSet.Replace(element);
}

void removeElement(gdcm::DataSet& dataSet, uint16_t group, uint16_t element)
{
    dataSet.Remove(gdcm::Tag(group, element));
}

DicomImageOptions plainOptions()
{
    DicomImageOptions o = mrOptions(); // unsigned 16-bit, no rescale
    // Without the rescale pair the image keeps the stored integers and their scalar type, so tests
    // can compare samples directly.
    o.rescaleSlope.reset();
    o.rescaleIntercept.reset();
    return o;
}

// ---- the whole road: file on disk, decode queue, file loader, decoder ------------------

struct SyntaxCase {
    const char* name;
    std::function<DicomImageOptions()> options;
};

class FileDecodeTest : public FrameDecoderTest {
protected:
    IImage loadFile(const DicomFile& file)
    {
        // Frame numbers in image ids start at 1, so this asks for the first frame.
        const QString id = data::dicom::wadouri::buildFileImageId(file.path, 1);
        // The image goes through the queue and into the image cache, so a second call for the same
        // file is answered from the cache unless it was purged.
        const QFuture<IImage> future = render::cache::loadAndCacheIImage(id, ImageRequestIntent::Display);
        return resultOnceFinished(future, "the image load");
    }
};

TEST_F(FileDecodeTest, DecodedValuesEqualGdcmrawForEveryLosslessSyntaxAndStayWithinLossyBounds)
{
    const SyntaxCase cases[] = {
        {"ct_signed16_prescaled", [] { return ctOptions(); }},
        {"mr_unsigned12", [] { return plainOptions(); }},
        {"unsigned8", [] { return eightBitOptions(); }},
        {"rgb_interleaved", [] { return rgbOptions(0); }},
        {"rgb_planar", [] { return rgbOptions(1); }},
        {"monochrome1", [] { return monochrome1Options(); }},
    };
    // These seven syntaxes must give back the written samples, not only agree with gdcmraw. Big
    // endian counts among them, since it changes just the byte order.
    const QStringList lossless = {QString::fromLatin1(ts::ImplicitVrLittleEndian),
                                  QString::fromLatin1(ts::ExplicitVrLittleEndian),
                                  QString::fromLatin1(ts::ExplicitVrBigEndian),
                                  QString::fromLatin1(ts::JpegLossless),
                                  QString::fromLatin1(ts::JpegLosslessSV1),
                                  QString::fromLatin1(ts::JpegLsLossless),
                                  QString::fromLatin1(ts::Rle)};
    int checkedLossless = 0;
    int checkedLossy = 0;
    for (const SyntaxCase& c : cases) {
        DicomImageOptions options = c.options();
        options.rows = 24; // non-square: catches swapped rows and columns
        options.columns = 18;
        // A folder for each option set keeps the files of one set from overwriting those of
        // another.
        const QString folder = dir.path() + QLatin1Char('/') + QLatin1String(c.name);
        for (const DicomFile& file : writeEveryTransferSyntax(folder, options)) {
            const std::string label = std::string(c.name) + " " + file.transferSyntaxUid.toStdString();
            SCOPED_TRACE(label);
            const IImage image = loadFile(file);
            // Ends the whole test on a missing image, as the lines below dereference it.
            ASSERT_TRUE(image.imageData);
            const int* dims = image.imageData->GetDimensions();
            EXPECT_EQ(dims[0], file.columns);
            EXPECT_EQ(dims[1], file.rows);
            EXPECT_EQ(dims[2], 1);
            EXPECT_EQ(image.numberOfComponents, file.samplesPerPixel);

            // gdcmraw keeps the planes of a native planar file one after another.
            const bool native = !file.transferSyntaxUid.startsWith(QLatin1String("1.2.840.10008.1.2.4"))
                && file.transferSyntaxUid != QLatin1String(ts::Rle);
            // Only native files keep separate planes in gdcmraw's output. For compressed ones the
            // samples are read as interleaved, whatever planar configuration the options asked
            // for.
            const bool rawPlanar = native && file.samplesPerPixel == 3 && file.planarConfiguration == 1;
            const QByteArray raw = gdcmrawPixels(file.path, dir.path());
            // The same GDCM decoder on both sides: equal up to float rounding.
            expectValuesFromRaw(image, raw, file, rawPlanar, 1e-3, label);

            if (lossless.contains(file.transferSyntaxUid)) {
                // Comparing with the written samples as well catches an error that the decoder and
                // gdcmraw would share.
                EXPECT_LE(maxErrorAgainstWritten(image, file), 1e-3);
                ++checkedLossless;
            } else if (file.transferSyntaxUid == QLatin1String(ts::JpegLsNearLossless)) {
                // The permitted error applies to stored samples, so it grows with the slope: an
                // error of 2 at slope 1.5 allows 3, plus the margin for float rounding.
                EXPECT_LE(maxErrorAgainstWritten(image, file), options.nearLosslessError * file.rescaleSlope + 1e-3);
                ++checkedLossy;
            } else if (file.transferSyntaxUid == QLatin1String(ts::JpegBaseline)) {
                // Quality 95 on a smooth pattern: a few grey levels at most.
                EXPECT_LE(maxErrorAgainstWritten(image, file), 8.0);
                ++checkedLossy;
            }
        }
    }
    // The exact count, 6 option sets times 7 syntaxes = 42, fails the test if the writer leaves
    // out a syntax, which the loop alone would not notice.
    EXPECT_EQ(checkedLossless, 6 * 7);
    EXPECT_GE(checkedLossy, 6 + 1);
}

// Files stored without file meta information take the road of every image (the one thumbnails
// and viewports take): values and geometry as pydicom reads their data sets.
TEST_F(FileDecodeTest, FilesWithoutFileMetaInformationDecodeAsPydicomReadsThem)
{
    QString error;
    const QList<MetaLessFile> files = writeMetaLessFiles(dir.path() + QStringLiteral("/old"), &error);
    // The exact count keeps the loop from passing on an empty or shortened list; the writer's
    // error text is shown when it is off.
    ASSERT_EQ(files.size(), 12) << error.toStdString();
    for (const MetaLessFile& file : files) {
        SCOPED_TRACE(file.name.toStdString());
        const QString id = data::dicom::wadouri::buildFileImageId(file.path, 1);
        const IImage image = resultOnceFinished(render::cache::loadAndCacheIImage(id, ImageRequestIntent::Thumbnail),
                                                "the image load");
        ASSERT_TRUE(image.imageData);
        const int* dims = image.imageData->GetDimensions();
        EXPECT_EQ(dims[0], file.columns);
        EXPECT_EQ(dims[1], file.rows);
        const double slope = image.prescale.applied ? file.slope : 1.0;
        const double intercept = image.prescale.applied ? file.intercept : 0.0;
        // Checked before the loop, which uses one index for both the reference pixels and the
        // image.
        ASSERT_EQ(file.pixels.size(), qsizetype(file.rows) * file.columns);
        int mismatches = 0;
        for (qsizetype p = 0; p < file.pixels.size() && mismatches < 5; ++p) {
            const double expected = file.pixels.at(p) * slope + intercept;
            // Component 0 is enough here, as the size check above allows one reference value for
            // each pixel.
            if (std::abs(scalarAt(image, p, 0) - expected) > 1e-3) {
                ADD_FAILURE() << "pixel " << p << " is " << scalarAt(image, p, 0) << ", expected " << expected;
                ++mismatches;
            }
        }
    }
}

// The transfer syntax a file decodes with is its file meta's, whatever (0008,3002) it carries:
// native planar colour read as if encapsulated would come out with its planes unmixed.
TEST_F(FileDecodeTest, AFilesOwnSourceTransferSyntaxElementDoesNotChangeDecoding)
{
    // The two claimed syntaxes are JPEG Baseline and RLE, both encapsulated, while the written
    // file is native.
    for (const char* claimed : {"1.2.840.10008.1.2.4.50", "1.2.840.10008.1.2.5"}) {
        SCOPED_TRACE(claimed);
        // Planar colour shows a wrong choice clearly: its 432 red samples come first, and reading
        // them as interleaved would mix neighbouring pixels into one.
        DicomImageOptions options = rgbOptions(1);
        options.rows = 24;
        options.columns = 18;
        options.extraElements.push_back(textElement(0x0008, 0x3002, "UI", QByteArray(claimed)));
        const DicomFile file =
            writeDicomImage(dir.path(), QStringLiteral("own3002-%1.dcm").arg(QLatin1String(claimed)), options);
        const IImage image = loadFile(file);
        ASSERT_TRUE(image.imageData);
        EXPECT_EQ(image.numberOfComponents, 3);
        // The written samples are the reference, so planes left unmixed would show up as large
        // errors.
        EXPECT_LE(maxErrorAgainstWritten(image, file), 1e-3);
    }
}

// Once a file's display image exists, the data-set cache keeps a one-frame file's data set but not
// its pixels, which are read from the file again when needed; a file of several frames keeps its
// pixels for the frames still to come.
TEST_F(FileDecodeTest, DecodedOneFrameFilesKeepTheirDataSetButNotTheirPixels)
{
    struct Case {
        const char* name;
        DicomImageOptions options;
        bool pixelsKept;
    };
    const Case cases[] = {{"one-frame", ctOptions(), false}, {"three-frames", multiFrameOptions(3), true}};
    auto& dataSets = data::dicom::wadouri::DataSetCacheManager::instance();
    // Copies the scalar array byte by byte, so two images compare equal only if every component
    // has the same bits. A missing image or array gives an empty result.
    const auto scalars = [](const IImage& image) {
        vtkDataArray* array = image.imageData ? image.imageData->GetPointData()->GetScalars() : nullptr;
        return array ? QByteArray(static_cast<const char*>(array->GetVoidPointer(0)),
                                  qsizetype(array->GetNumberOfValues()) * array->GetDataTypeSize())
                     : QByteArray();
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DicomFile file = writeDicomImage(dir.path(), QStringLiteral("%1.dcm").arg(QLatin1String(c.name)), c.options);
        // The data-set cache is looked up by the URL inside the image id, which leaves out the
        // frame, so the frames of one file share an entry.
        const QString url = data::dicom::wadouri::parseImageId(data::dicom::wadouri::buildFileImageId(file.path, 1)).url;
        // Atomic, so the observer can count from whichever thread does the reading.
        std::atomic<int> reads{0};
        // Installed before the first load, so that the first read is counted too.
        data::dicom::wadouri::DataSetCacheManager::setReadObserverForTesting([&reads](const QString&) { ++reads; });

        const IImage first = loadFile(file);
        ASSERT_TRUE(first.imageData);
        // Looked up only after the load has finished, because the pixels are dropped once the
        // display image exists.
        const auto kept = dataSets.get(url);
        ASSERT_NE(kept, nullptr);
        ASSERT_TRUE(kept->dataSet);
        EXPECT_TRUE(kept->dataSet->FindDataElement(gdcm::Tag(0x0028, 0x0010))) << "the data set stays for metadata";
        // Pixels and the headerOnly flag must change together: a one-frame entry is empty and
        // marked as header only, a three-frame entry is neither.
        EXPECT_EQ(kept->pixelData.isEmpty(), !c.pixelsKept);
        EXPECT_EQ(kept->headerOnly, !c.pixelsKept);
        EXPECT_EQ(reads.load(), 1);

        // Clears the decoded images. Without this the second load would be answered from the image
        // cache, and the read count would say nothing about the data set.
        render::cache::IImageCache::instance().purgeCache();
        const IImage again = loadFile(file);
        // The one-frame file has to be opened again for its pixels, which makes two reads. The
        // file of three frames decodes from the bytes it kept, so the count stays at one.
        EXPECT_EQ(reads.load(), c.pixelsKept ? 1 : 2);
        // Two missing arrays would both be empty and compare equal below, so the result is first
        // checked to hold data.
        EXPECT_FALSE(scalars(again).isEmpty());
        EXPECT_EQ(scalars(again), scalars(first));
        // The observer refers to this pass's counter and is taken off before the counter goes out
        // of scope.
        data::dicom::wadouri::DataSetCacheManager::setReadObserverForTesting(nullptr);
    }
}

// A real study folder through the decode path: each file's image id is requested; the CT slices
// decode, every other file fails with a message saying why, and the process lives.
TEST_F(FileDecodeTest, StudyFolderObjectsFailWithTheirReasonInsteadOfAborting)
{
    QString error;
    const QList<StudyFolderEntry> entries = writeStudyFolderWithObjects(dir.path() + QStringLiteral("/study"), &error);
    // An empty folder would let the loop below pass without checking anything.
    ASSERT_FALSE(entries.isEmpty()) << error.toStdString();
    int decoded = 0;
    for (const StudyFolderEntry& entry : entries) {
        SCOPED_TRACE(entry.path.toStdString());
        const QString id = data::dicom::wadouri::buildFileImageId(entry.path, 1);
        const QFuture<IImage> future = render::cache::loadAndCacheIImage(id, ImageRequestIntent::Display);
        // Waiting comes first, so that a load which never ends fails here with the entry's path in
        // the trace.
        ASSERT_TRUE(waitForFuture(future));
        QString message;
        std::optional<IImage> image;
        try {
            // A failed load comes out of takeResult as an exception; its text is kept, and image
            // stays empty.
            image = data::dicom::futures::takeResult(future);
        } catch (const std::exception& e) {
            message = QString::fromUtf8(e.what());
        }
        if (entry.outcome == QLatin1String("image")) {
            // The message is printed on failure, so an unexpected refusal shows its reason.
            ASSERT_TRUE(image && image->imageData) << message.toStdString();
            EXPECT_EQ(image->imageData->GetDimensions()[0], 12);
            EXPECT_EQ(image->imageData->GetDimensions()[1], 16);
            ++decoded;
            continue;
        }
        // From here on the entry is one that must fail: no image, and a message that is not empty.
        EXPECT_FALSE(image.has_value());
        EXPECT_FALSE(message.isEmpty());
        // Entries marked "noimage" must give this particular reason; the remaining ones may fail
        // with any text.
        if (entry.outcome == QLatin1String("noimage"))
            EXPECT_TRUE(message.contains(QStringLiteral("no image to show"))) << message.toStdString();
    }
    // Counts the decoded slices, so an entry list without images cannot pass.
    EXPECT_EQ(decoded, 3);
}

TEST_F(FileDecodeTest, FlagsPrescaleAndWindowOfLoadedFiles)
{
    const DicomFile ct = writeDicomImage(dir.path(), QStringLiteral("ct.dcm"), ctOptions());
    const IImage ctImage = loadFile(ct);
    EXPECT_EQ(ctImage.imageData->GetScalarType(), VTK_FLOAT); // intercept -1024
    EXPECT_TRUE(ctImage.prescale.requested);
    // requested and applied are separate flags: a rescale can be asked for and still be left out
    // when it changes nothing beyond the tolerance.
    EXPECT_TRUE(ctImage.prescale.applied);
    ASSERT_TRUE(ctImage.prescale.parameters);
    EXPECT_EQ(ctImage.prescale.parameters->modality, QStringLiteral("CT"));
    EXPECT_EQ(ctImage.prescale.parameters->rescaleIntercept, -1024.0);
    EXPECT_FALSE(ctImage.prescale.parameters->suvFactor);
    EXPECT_EQ(ctImage.windowWidth, 400.0);
    EXPECT_EQ(ctImage.windowCenter, 40.0);
    EXPECT_FALSE(ctImage.invert);
    EXPECT_FALSE(ctImage.rgb);
    EXPECT_EQ(ctImage.photometricInterpretation, QStringLiteral("MONOCHROME2"));
    // Prescaling made the pixels four-byte floats, and the size given to the cache must follow the
    // decoded form, not the file's.
    EXPECT_EQ(ctImage.sizeInBytes, qint64(ct.rows) * ct.columns * 4);
    // The decoded image is what the cache holds.
    const auto cached = render::cache::IImageCache::instance().getImage(ctImage.imageId);
    ASSERT_TRUE(cached);
    // Compares the pointers: the caller and the cache share one vtkImageData rather than two equal
    // copies.
    EXPECT_EQ(cached->imageData.Get(), ctImage.imageData.Get());

    const DicomFile mono1 = writeDicomImage(dir.path(), QStringLiteral("m1.dcm"), monochrome1Options());
    const IImage mono1Image = loadFile(mono1);
    // Inversion is reported as a flag for display.
    EXPECT_TRUE(mono1Image.invert);
    EXPECT_EQ(mono1Image.photometricInterpretation, QStringLiteral("MONOCHROME1"));

    const DicomFile rgb = writeDicomImage(dir.path(), QStringLiteral("rgb.dcm"), rgbOptions(0));
    const IImage rgbImage = loadFile(rgb);
    EXPECT_TRUE(rgbImage.rgb);
    EXPECT_EQ(rgbImage.numberOfComponents, 3);
    EXPECT_EQ(rgbImage.imageData->GetNumberOfScalarComponents(), 3);
    EXPECT_EQ(rgbImage.imageData->GetScalarType(), VTK_UNSIGNED_CHAR);
    // Three samples of one byte each; colour is not turned into floats.
    EXPECT_EQ(rgbImage.sizeInBytes, qint64(rgb.rows) * rgb.columns * 3);
}

// ---- the decoder on registered data sets ----------------------------------------------

TEST_F(FrameDecoderTest, JpegLsFramesDecodeThroughTheCodec)
{
    DicomImageOptions options = ctOptions();
    // Odd sizes that differ from each other make a swap of rows and columns visible.
    options.rows = 21;
    options.columns = 19;
    for (const char* syntax : {ts::JpegLsLossless, ts::JpegLsNearLossless}) {
        SCOPED_TRACE(syntax);
        const DicomFile file = writeDicomImageAs(dir.path(), QStringLiteral("jls%1.dcm").arg(++fileCount), options,
                                                 QString::fromLatin1(syntax));
        const std::shared_ptr<gdcm::DataSet> dataSet = readDataSet(file.path);
        // The compressed bytes are taken out once and then decoded under three different labels.
        const QByteArray stream = firstFragment(*dataSet);
        const QByteArray raw = gdcmrawPixels(file.path, dir.path());
        // Converting one side to std::string compares the text; two const char pointers would
        // compare addresses.
        const double bound = syntax == std::string(ts::JpegLsLossless) ? 1e-3 : options.nearLosslessError + 1e-3;

        // Labelled with its own syntax, blank with the syntax in (0008,3002), and
        // mislabelled as native: all three reach the JPEG-LS codec.
        const auto withStoredSyntax = [&](gdcm::DataSet& ds) {
            ds.Replace(textElement(0x0008, 0x3002, "UI", QByteArray(syntax)));
        };
        struct Labelled {
            const char* name;
            QString frameSyntax;
            // When set, the syntax is put into the data set at (0008,3002), for a frame whose own
            // label is blank.
            bool storedSyntax;
        } labels[] = {{"own", QString::fromLatin1(syntax), false},
                      {"blank", QStringLiteral("  "), true},
                      {"mislabelled", QString::fromLatin1(ts::ExplicitVrLittleEndian), false}};
        // The blank label sends the decoder to the stored syntax. The native label reaches the
        // codec by another way: bytes too short for a native image are tried again as JPEG-LS.
        for (const Labelled& label : labels) {
            SCOPED_TRACE(label.name);
            Prepared prepared;
            prepared.file = file;
            // Each label works on its own copy, so the element added for one label is not seen by
            // the next.
            prepared.dataSet = std::make_shared<gdcm::DataSet>(*dataSet);
            if (label.storedSyntax)
                withStoredSyntax(*prepared.dataSet);
            // A new id for each label; with a shared one, the second and third decode would return
            // the first one's cached image.
            prepared.imageId = nextDecodeId();
            data::dicom::MetaDataManager::instance().add(prepared.imageId,
                                                         std::shared_ptr<const gdcm::DataSet>(prepared.dataSet));
            const IImage image = decode(prepared, stream, label.frameSyntax);
            expectValuesFromRaw(image, raw, file, false, 1e-3, label.name);
            // The check above ties the result to gdcmraw, this one to the samples written before
            // compression.
            EXPECT_LE(maxErrorAgainstWritten(image, file), bound);
        }
    }
}

// Colour streams in each interleave and with a reset and thresholds of their own (written by dcmtk's
// encoder: CharLS reads past its buffers on samples interleaved so) decode, once, to the written
// samples; a stream CharLS aborts on is a failed frame.
TEST_F(FrameDecoderTest, JpegLsColourStreamsAndCodingParametersOfTheirOwn)
{
    DicomImageOptions rgb = rgbOptions(0);
    rgb.rows = 13;
    rgb.columns = 17;
    // This native file serves twice: as input for the encoder and as the reference for the decoded
    // samples.
    const Prepared colour = prepare(rgb);
    // findExecutable returns an empty string when the program is not on the search path, and the
    // test then fails with a clear message.
    const QString dcmcjpls = QStandardPaths::findExecutable(QStringLiteral("dcmcjpls"));
    ASSERT_FALSE(dcmcjpls.isEmpty()) << "dcmtk's dcmcjpls is needed";
    const QString syntax = QString::fromLatin1(ts::JpegLsLossless);
    // The rows cover sample, plane and line interleave in this order. The first two also set a
    // reset value, and the first its three thresholds as well.
    const std::vector<QStringList> encodings = {{"+is", "+rs", "7", "+t1", "5", "+t2", "9", "+t3", "30"},
                                                {"+in", "+rs", "3"},
                                                {"+il"}};
    for (const QStringList& encoding : encodings) {
        SCOPED_TRACE(encoding.join(' ').toStdString());
        const QString path = QDir(dir.path()).filePath(QStringLiteral("dcmtk%1.dcm").arg(++fileCount));
        QProcess process;
        process.start(dcmcjpls, encoding + QStringList{colour.file.path, path});
        ASSERT_TRUE(process.waitForFinished(30000) && process.exitCode() == 0) << process.readAllStandardError().toStdString();
        // The copy shares the native file's data set, whose rows, columns and samples also
        // describe the compressed stream. Only the id has to be new.
        Prepared prepared = colour;
        prepared.imageId = nextDecodeId();
        data::dicom::MetaDataManager::instance().add(prepared.imageId,
                                                     std::shared_ptr<const gdcm::DataSet>(prepared.dataSet));
        // The temporary data set lives until the whole expression ends, and firstFragment returns
        // a copy of the bytes.
        const IImage image = decode(prepared, firstFragment(*readDataSet(path)), syntax);
        // Lossless 8-bit colour is neither rescaled nor rounded, so the error must be exactly
        // zero.
        EXPECT_EQ(maxErrorAgainstWritten(image, colour.file), 0.0);
    }

    DicomImageOptions tenBits = rgbOptions(0);
    tenBits.rows = 11;
    tenBits.columns = 16;
    tenBits.bitsAllocated = 16;
    // Ten bits stored in sixteen, so the data set describes samples of two bytes.
    tenBits.bitsStored = 10;
    const Prepared hostile = prepare(tenBits);
    const std::vector<std::uint8_t> bytes = velmora::test::hexBytes(velmora::test::kStreamCharlsAbortsOn);
    const QByteArray stream(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()));
    EXPECT_EQ(what([&] { decode(hostile, stream, syntax); }), "JPEGLS 解压失败");
    // A frame that failed must leave nothing in the cache, or the next request would be answered
    // with a broken image.
    EXPECT_FALSE(render::cache::IImageCache::instance().getImage(hostile.imageId));

    DicomImageOptions fourteenBits = plainOptions();
    fourteenBits.rows = 8;
    fourteenBits.columns = 11;
    fourteenBits.bitsStored = 14;
    fourteenBits.pixelSigned = false;
    const Prepared grey = prepare(fourteenBits);
    const std::vector<std::uint8_t> greyBytes = velmora::test::hexBytes(velmora::test::kGreyStreamCharlsAbortsOn);
    const QByteArray greyStream(reinterpret_cast<const char*>(greyBytes.data()), qsizetype(greyBytes.size()));
    // The same outcome for a single-sample stream, so the failure path does not depend on colour.
    EXPECT_EQ(what([&] { decode(grey, greyStream, syntax); }), "JPEGLS 解压失败");
}

// The stream forms T.87 allows beyond what encoders commonly write, and those dcmtk reads though T.87's
// parameters do not decode them, as the DICOMweb loader hands them over: each frame decodes to dcmtk's
// samples (the source's where dcmtk does not read it); what neither reads is a failed frame.
TEST_F(FrameDecoderTest, JpegLsStreamFormsDecodeAsDcmtkOrT87DecodesThem)
{
    QString error;
    const QList<velmora::test::JpegLsStreamForm> forms =
        velmora::test::writeJpegLsStreamForms(dir.path() + QStringLiteral("/forms"), &error);
    ASSERT_FALSE(forms.isEmpty()) << error.toStdString();
    const QString syntax = QString::fromLatin1(ts::JpegLsLossless);
    for (const velmora::test::JpegLsStreamForm& form : forms) {
        SCOPED_TRACE(form.name.toStdString());
        // The file member stays at its defaults, as the stream is passed to decode explicitly and
        // the expected samples come from the form.
        Prepared prepared;
        prepared.dataSet = readDataSet(form.path);
        prepared.imageId = nextDecodeId();
        data::dicom::MetaDataManager::instance().add(prepared.imageId,
                                                     std::shared_ptr<const gdcm::DataSet>(prepared.dataSet));
        if (!form.decodes) {
            // Forms marked as not decoding must end in the ordinary failure message.
            EXPECT_EQ(what([&] { decode(prepared, form.stream, syntax); }), "JPEGLS 解压失败");
            continue;
        }
        const IImage image = decode(prepared, form.stream, syntax);
        ASSERT_TRUE(image.imageData);
        const int components = image.numberOfComponents;
        // The reference is a plain run of bytes; dividing by the sample size gives the number of
        // samples over all components.
        const qsizetype count = form.reference.size() / form.bytesPerSample;
        // Guards the loop, which derives pixel and component from the reference index.
        ASSERT_EQ(qint64(count), qint64(image.imageData->GetNumberOfPoints()) * components);
        int mismatches = 0;
        for (qsizetype i = 0; i < count && mismatches < 5; ++i) {
            // Without uchar a byte of 0x80 or more would become negative where char is signed, and
            // spoil the combined value.
            const auto byte = [&form](qsizetype at) { return int(uchar(form.reference[at])); };
            // Two-byte samples are stored low byte first: 0x34, 0x12 gives 0x34 | 0x12 << 8 =
            // 0x1234.
            const int expected = form.bytesPerSample == 1 ? byte(i) : byte(2 * i) | (byte(2 * i + 1) << 8);
            // Samples are interleaved: with three components, index 7 is component 1 of pixel 2.
            const double actual = scalarAt(image, i / components, int(i % components));
            if (actual != expected) {
                ADD_FAILURE() << "sample " << i << " is " << actual << ", dcmtk's " << expected;
                ++mismatches;
            }
        }
    }
}

TEST_F(FrameDecoderTest, BlankSyntaxWithoutStoredSyntaxPassesBytesThrough)
{
    const Prepared prepared = prepare(plainOptions());
    // With no syntax on the frame and none in (0008,3002), the bytes are taken as native, so the
    // samples must match exactly.
    const IImage image = decode(prepared, prepared.file.frameBytes(0), QString());
    EXPECT_EQ(image.imageData->GetScalarType(), VTK_UNSIGNED_SHORT);
    EXPECT_EQ(maxErrorAgainstWritten(image, prepared.file), 0.0);
}

TEST_F(FrameDecoderTest, RefusesEncapsulatedSyntaxesOtherThanJpegLs)
{
    const Prepared prepared = prepare(plainOptions());
    // The bytes are native ones in each case, so the refusal rests on the label alone. The message
    // ends with the refused UID.
    for (const char* syntax : {ts::JpegBaseline, ts::JpegLossless, ts::Rle, "1.2.840.10008.1.2.4.90"}) {
        EXPECT_EQ(what([&] { decode(prepared, prepared.file.frameBytes(0), QString::fromLatin1(syntax)); }),
                  std::string("暂不支持的压缩 TransferSyntax: ") + syntax);
    }
}

TEST_F(FrameDecoderTest, ReportsEachFailureWithItsMessage)
{
    struct FailureCase {
        const char* name;
        // May be empty, in which case the data set is registered as written.
        std::function<void(gdcm::DataSet&)> edit;
        // A function rather than bytes, because the file exists only after the case has been
        // prepared.
        std::function<QByteArray(const DicomFile&)> bytes;
        QString syntax;
        std::string message;
    };
    // Hands over the full first frame, for the cases whose fault lies in the attributes.
    const auto frame = [](const DicomFile& f) { return f.frameBytes(0); };
    const QString le = QString::fromLatin1(ts::ExplicitVrLittleEndian);
    const QString be = QString::fromLatin1(ts::ExplicitVrBigEndian);
    const FailureCase cases[] = {
        {"missing high bit, native", [](gdcm::DataSet& ds) { removeElement(ds, 0x0028, 0x0102); }, frame, le,
         "缺失必需标签 HighBit(00280102)"},
        {"missing high bit, big endian", [](gdcm::DataSet& ds) { removeElement(ds, 0x0028, 0x0102); }, frame, be,
         "缺失必需标签 HighBit(00280102)"},
        {"missing rows", [](gdcm::DataSet& ds) { removeElement(ds, 0x0028, 0x0010); }, frame, le,
         "缺失必需标签 Rows(00280010)"},
        {"missing bits stored", [](gdcm::DataSet& ds) { removeElement(ds, 0x0028, 0x0101); }, frame, be,
         "缺失必需标签 BitsStored(00280101)"},
        {"bits allocated 12",
         [](gdcm::DataSet& ds) {
             // The three bit attributes are changed together (12 allocated, 12 stored, high bit
             // 11), so that the width itself is what gets refused and not a contradiction between
             // them.
             replaceElement(ds, usElement(0x0028, 0x0100, {12}));
             replaceElement(ds, usElement(0x0028, 0x0101, {12}));
             replaceElement(ds, usElement(0x0028, 0x0102, {11}));
         },
         frame, le, "不支持的像素类型: bitsAllocated=12 pixelRepresentation=0"},
        {"zero columns", [](gdcm::DataSet& ds) { replaceElement(ds, usElement(0x0028, 0x0011, {0})); }, frame, be,
         "不支持的图像尺寸: rows=16 columns=0"},
        // Too short but not one of the two native syntaxes: no JPEG-LS attempt.
        {"short big endian", {}, [](const DicomFile& f) { return f.frameBytes(0).left(100); }, be,
         "像素字节长度不足，无法填充 vtkImageData"},
        // Too short and native: read again as JPEG-LS, which is not what the bytes are.
        {"short native", {}, [](const DicomFile& f) { return f.frameBytes(0).left(100); }, le, "JPEGLS 解压失败"},
        {"empty bytes", {}, [](const DicomFile&) { return QByteArray(); }, le, ""},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        // For the short cases, 100 bytes stand against the 16 * 16 * 2 = 512 that the image needs.
        const Prepared prepared = prepare(plainOptions(), c.edit);
        std::string expected = c.message;
        // This message contains the image id, which is not known until prepare has run, so the
        // table leaves it empty and it is put together here.
        if (expected.empty())
            expected = "像素二进制为空: " + prepared.imageId.toStdString();
        EXPECT_EQ(what([&] { decode(prepared, c.bytes(prepared.file), c.syntax); }), expected);
        EXPECT_FALSE(render::cache::IImageCache::instance().getImage(prepared.imageId)); // nothing cached
    }

    // An id that was never registered. The lookup fails before the eight bytes matter.
    const QString unknown = nextDecodeId();
    EXPECT_EQ(what([&] { decodeImageFrame(ImageFrame{unknown, QByteArray(8, 'x'), le}); }),
              "未找到元数据: " + unknown.toStdString());
}

TEST_F(FrameDecoderTest, HostileJpegLsInputFailsInsteadOfAborting)
{
    DicomImageOptions options = plainOptions();
    // Written as JPEG-LS to obtain a stream. The cases below register native files made from the
    // same options, so the attributes fit the stream until an edit changes them.
    const DicomFile jls = writeDicomImageAs(dir.path(), QStringLiteral("h.dcm"), options,
                                            QString::fromLatin1(ts::JpegLsLossless));
    const QByteArray stream = firstFragment(*readDataSet(jls.path));
    const QString syntax = QString::fromLatin1(ts::JpegLsLossless);

    // An empty message: the stream still decodes into the data set's image.
    struct HostileCase {
        const char* name;
        std::function<void(gdcm::DataSet&)> edit;
        QByteArray bytes;
        std::string message;
    };
    // Leaves the first 20 bytes alone and alters every seventh one after them, so the stream still
    // begins like a proper one and goes wrong further in.
    QByteArray flipped = stream;
    for (qsizetype i = 20; i < flipped.size(); i += 7)
        flipped[i] = char(flipped[i] ^ 0x5a);
    // Builds an edit that sets (0028,0004). The inner lambda keeps only the pointer, which is fine
    // for the string literals passed in.
    const auto photometric = [](const char* name) {
        return [name](gdcm::DataSet& ds) { replaceElement(ds, textElement(0x0028, 0x0004, "CS", QByteArray(name))); };
    };
    // The stream without the last byte of its data (fill bytes before the end marker aside).
    qsizetype dataEnd = stream.lastIndexOf(QByteArray("\xFF\xD9", 2));
    // Steps back over fill bytes: in A1 FF FF D9 the marker is found at index 2 and dataEnd moves
    // to 1, just behind A1.
    while (dataEnd > 0 && uchar(stream[dataEnd - 1]) == 0xFF)
        --dataEnd;
    // Drops the last data byte and puts the end marker back, so the loss cannot be noticed by a
    // missing marker.
    const QByteArray lastByteCut = stream.left(dataEnd - 1) + QByteArray("\xFF\xD9", 2);
    const HostileCase cases[] = {
        {"planar configuration 2", [](gdcm::DataSet& ds) { replaceElement(ds, usElement(0x0028, 0x0006, {2})); },
         stream, "JPEGLS 解压失败: PlanarConfiguration=2"},
        {"samples per pixel 2", [](gdcm::DataSet& ds) { replaceElement(ds, usElement(0x0028, 0x0002, {2})); },
         stream, "JPEGLS 解压失败: SamplesPerPixel=2"},
        {"bits allocated 32",
         [](gdcm::DataSet& ds) {
             // All three attributes agree on 32 bits, so only the codec's limit on the sample size
             // is at issue.
             replaceElement(ds, usElement(0x0028, 0x0100, {32}));
             replaceElement(ds, usElement(0x0028, 0x0101, {32}));
             replaceElement(ds, usElement(0x0028, 0x0102, {31}));
         },
         stream, "JPEGLS 解压失败: BitsAllocated=32"},
        {"zero rows", [](gdcm::DataSet& ds) { replaceElement(ds, usElement(0x0028, 0x0010, {0})); }, stream,
         "JPEGLS 解压失败: rows=0 columns=16"},
        {"garbage", {}, QByteArray(301, '\x7f'), "JPEGLS 解压失败"},
        // CharLS would spend seconds on a stream that lost its last bytes.
        {"truncated stream", {}, stream.left(stream.size() - 10), "JPEGLS 解压失败"},
        // CharLS takes the bits of a last byte cut off for zeros.
        {"last byte cut, end marker kept", {}, lastByteCut, "JPEGLS 解压失败"},
        {"stream cut to its header", {}, stream.left(40), "JPEGLS 解压失败"},
        {"no start of image", {}, stream.mid(2), "JPEGLS 解压失败"},
        {"corrupted stream", {}, flipped, "JPEGLS 解压失败"},
        // GDCM normalises a Bits Stored above Bits Allocated away.
        {"bits stored above allocated", [](gdcm::DataSet& ds) { replaceElement(ds, usElement(0x0028, 0x0101, {20})); },
         stream, ""},
        {"odd length", {}, stream + QByteArray(1, '\0'), ""},
        // Photometric interpretations that do not fit the samples reach the codec unharmed.
        {"palette colour", photometric("PALETTE COLOR"), stream, ""},
        {"rgb on grey", photometric("RGB"), stream, ""},
        {"ybr 422 on grey", photometric("YBR_FULL_422"), stream, ""},
        {"unknown name", photometric("FOO"), stream, ""},
        {"three planar samples on a grey stream",
         [](gdcm::DataSet& ds) {
             // The codec yields one sample per pixel, 16 * 16 * 2 = 512 bytes, while three samples
             // would need 1536. The failure therefore comes from the length check after decoding
             // and not from the codec.
             replaceElement(ds, usElement(0x0028, 0x0002, {3}));
             replaceElement(ds, usElement(0x0028, 0x0006, {1}));
         },
         stream, "像素字节长度不足，无法填充 vtkImageData"},
        {"stream larger than the data set says",
         [](gdcm::DataSet& ds) {
             // The data set now speaks of 4 by 4 pixels and the stream still holds 16 by 16; the
             // image takes its size from the data set.
             replaceElement(ds, usElement(0x0028, 0x0010, {4}));
             replaceElement(ds, usElement(0x0028, 0x0011, {4}));
         },
         stream, ""},
    };
    for (const HostileCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Prepared prepared = prepare(options, c.edit);
        // A message in the table means that the decode must fail with exactly this text.
        if (!c.message.empty()) {
            EXPECT_EQ(what([&] { decode(prepared, c.bytes, syntax); }), c.message);
            continue;
        }
        const IImage image = decode(prepared, c.bytes, syntax);
        ASSERT_TRUE(image.imageData);
        // Only this case changes the row count and still decodes.
        const int rows = c.name == std::string("stream larger than the data set says") ? 4 : jls.rows;
        EXPECT_EQ(image.imageData->GetDimensions()[1], rows);
        // The top left sample is the same in the full and in the reduced image, so one comparison
        // serves all cases.
        EXPECT_EQ(scalarAt(image, 0, 0), jls.valueAt(0, 0, 0));
    }
}

TEST_F(FrameDecoderTest, ScalarTypeFollowsBitsAllocatedAndPixelRepresentation)
{
    struct TypeCase {
        int bits;
        int representation;
        int vtkType;
    };
    // The last row has a Pixel Representation of 3: any value other than 0 among these cases gives
    // the signed type.
    const TypeCase cases[] = {{8, 0, VTK_UNSIGNED_CHAR},  {8, 1, VTK_SIGNED_CHAR}, {16, 0, VTK_UNSIGNED_SHORT},
                              {16, 1, VTK_SHORT},         {32, 0, VTK_UNSIGNED_INT}, {32, 1, VTK_INT},
                              {16, 3, VTK_SHORT}};
    for (const TypeCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.bits) + "/" + std::to_string(c.representation));
        // The high bit is kept at bits - 1, so each combination is consistent and only the type
        // choice is tested. The edit runs inside prepare, while c is still alive.
        const Prepared prepared = prepare(plainOptions(), [&](gdcm::DataSet& ds) {
            replaceElement(ds, usElement(0x0028, 0x0100, {uint16_t(c.bits)}));
            replaceElement(ds, usElement(0x0028, 0x0101, {uint16_t(c.bits)}));
            replaceElement(ds, usElement(0x0028, 0x0102, {uint16_t(c.bits - 1)}));
            replaceElement(ds, usElement(0x0028, 0x0103, {uint16_t(c.representation)}));
        });
        const qint64 count = qint64(prepared.file.rows) * prepared.file.columns;
        // Every byte 0xF0: the top value of each type, negative when signed.
        const QByteArray bytes(qsizetype(count * c.bits / 8 + 3), '\xf0');
        // The buffer is three bytes longer than the image needs; surplus bytes must not disturb
        // the decode.
        const IImage image = decode(prepared, bytes);
        EXPECT_EQ(image.imageData->GetScalarType(), c.vtkType);
        EXPECT_FALSE(image.prescale.applied);
        // Looking at the last pixel shows that the buffer was filled to its end. For 8 bits the
        // byte 0xF0 is 240 unsigned and -16 signed.
        const double expected = storedValue(bytes, count - 1, c.bits, c.representation != 0);
        EXPECT_EQ(scalarAt(image, count - 1, 0), expected);
        // The size counts the image's own bytes and not the three surplus ones.
        EXPECT_EQ(image.sizeInBytes, count * c.bits / 8);
    }
}

TEST_F(FrameDecoderTest, PrescalesToFloatOnlyBeyondTheTolerance)
{
    struct RescaleCase {
        double slope;
        double intercept;
        bool applied;
        // The default lets rows that do not name it test signed pixels; the unsigned ones say
        // false.
        bool pixelSigned = true;
    };
    // Whole intercepts with slope 1 take an integer path; the rest, and intercepts too large for
    // it, the double one. Both must give the float of the double sum.
    const RescaleCase cases[] = {{1.0000005, 0.0000005, false}, {1.00001, 0.0, true},
                                 {1.0, -0.00001, true},         {2.5, -1000.0, true},
                                 {1.0, 0.0, false},             {1.0, -1024.0, true},
                                 {1.0, -1024.0, true, false},   {1.0, 1048576.0, true},
                                 {1.0, 16777215.0, true},       {1.0, -1024.5, true, false},
                                 {-1.0, 100.0, true}};
    for (const RescaleCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.slope) + " " + std::to_string(c.intercept) + (c.pixelSigned ? " signed" : " unsigned"));
        DicomImageOptions options = ctOptions();
        // A pixel count that is not a multiple of the conversion's block.
        options.rows = 17;
        // 17 * 15 = 255 pixels.
        options.columns = 15;
        options.pixelSigned = c.pixelSigned;
        options.rescaleSlope = c.slope;
        options.rescaleIntercept = c.intercept;
        const Prepared prepared = prepare(options);
        const IImage image = decode(prepared);
        EXPECT_EQ(image.prescale.applied, c.applied);
        // Stays true in the rows where nothing is applied, so a caller can tell "not needed" from
        // "not asked for".
        EXPECT_TRUE(image.prescale.requested);
        EXPECT_EQ(image.imageData->GetScalarType(), c.applied ? VTK_FLOAT : c.pixelSigned ? VTK_SHORT : VTK_UNSIGNED_SHORT);
        ASSERT_TRUE(image.prescale.parameters);
        // The parameters keep the file's slope and intercept even when they are not applied to the
        // pixels.
        EXPECT_DOUBLE_EQ(image.prescale.parameters->rescaleSlope, c.slope);
        EXPECT_DOUBLE_EQ(image.prescale.parameters->rescaleIntercept, c.intercept);
        for (int r = 0; r < prepared.file.rows; ++r) {
            for (int col = 0; col < prepared.file.columns; ++col) {
                const double stored = prepared.file.valueAt(0, r, col);
                // The sum is formed in double and rounded to float once. Rounding the product
                // first could give a neighbouring float, and the comparison below is exact.
                const double expected = c.applied ? double(float(stored * c.slope + c.intercept)) : stored;
                // ASSERT stops at the first wrong pixel instead of reporting all 255.
                ASSERT_EQ(scalarAt(image, qint64(r) * prepared.file.columns + col, 0), expected);
            }
        }
    }
}

TEST_F(FrameDecoderTest, UnsignedThirtyTwoBitValuesPrescaleAsUnsigned)
{
    // The edit turns the data set into unsigned 32 bits with slope 1 and intercept -10, a whole
    // intercept that leads to floats.
    const Prepared prepared = prepare(plainOptions(), [](gdcm::DataSet& ds) {
        replaceElement(ds, usElement(0x0028, 0x0100, {32}));
        replaceElement(ds, usElement(0x0028, 0x0101, {32}));
        replaceElement(ds, usElement(0x0028, 0x0102, {31}));
        replaceElement(ds, usElement(0x0028, 0x0103, {0}));
        replaceElement(ds, textElement(0x0028, 0x1053, "DS", "1"));
        replaceElement(ds, textElement(0x0028, 0x1052, "DS", "-10"));
    });
    const qint64 count = qint64(prepared.file.rows) * prepared.file.columns;
    QByteArray bytes(qsizetype(count * 4), '\0');
    // 0xFFFFFF00 is 4294967040 unsigned but -256 when read as signed, so a wrong sign would give
    // -266.
    const quint32 big = 0xFFFFFF00u;
    std::memcpy(bytes.data(), &big, 4);
    const IImage image = decode(prepared, bytes);
    EXPECT_EQ(image.imageData->GetScalarType(), VTK_FLOAT);
    // Floats of this size lie 256 apart, so 4294967030 rounds back to 4294967040. The expected
    // value goes through the same rounding.
    EXPECT_EQ(scalarAt(image, 0, 0), double(float(4294967040.0 - 10.0)));
    // The remaining pixels are zero, which leaves the bare intercept.
    EXPECT_EQ(scalarAt(image, 1, 0), -10.0);
}

TEST_F(FrameDecoderTest, PetImagesBecomeSuvWithTheBodyWeightFactor)
{
    struct PetCase {
        const char* name;
        QString modality;
        std::optional<std::optional<double>> factor; // outer empty: no scaling module at all
        bool suv;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Two rows look alike but differ: std::optional<double>() fills the outer optional with an
    // empty inner one, so a module without a factor is registered, while std::nullopt leaves the
    // outer one empty and registers nothing.
    const PetCase cases[] = {
        {"factor", QStringLiteral("PT"), std::optional<double>(0.002), true},
        {"lower-case modality", QStringLiteral("pt"), std::optional<double>(0.002), false},
        {"module without factor", QStringLiteral("PT"), std::optional<double>(), false},
        {"no module", QStringLiteral("PT"), std::nullopt, false},
        {"NaN factor", QStringLiteral("PT"), std::optional<double>(nan), false},
        {"CT with a factor", QStringLiteral("CT"), std::optional<double>(0.002), false},
    };
    for (const PetCase& c : cases) {
        SCOPED_TRACE(c.name);
        DicomImageOptions options = petOptions();
        options.modality = c.modality;
        options.rescaleSlope = 2.0;
        options.rescaleIntercept = 0.0;
        options.windowCenter = 500.0;
        options.windowWidth = 800.0;
        options.pixelSigned = false;
        // A constant image apart from pixel 1, so two samples are enough to check the scale.
        options.pixelValues.assign(size_t(options.rows * options.columns), 1000);
        options.pixelValues[1] = 10;
        const Prepared prepared = prepare(options);
        if (c.factor) {
            // The lock ends with this block. The provider takes the same mutex, which is not
            // recursive, so holding it across the decode would block the lookup.
            QMutexLocker locker(&suvMutex());
            suvFactors().insert(prepared.imageId, *c.factor);
        }
        const IImage image = decode(prepared);
        ASSERT_TRUE(image.prescale.parameters);
        EXPECT_EQ(image.prescale.parameters->modality, c.modality);
        EXPECT_TRUE(image.prescale.applied); // slope 2 alone asks for floats
        if (c.suv) {
            // Rescale and factor multiply: 1000 * 2 * 0.002 = 4, and for pixel 1 it is 10 * 2 *
            // 0.002 = 0.04.
            EXPECT_FLOAT_EQ(float(scalarAt(image, 0, 0)), 4.0f);
            EXPECT_FLOAT_EQ(float(scalarAt(image, 1, 0)), 0.04f);
            // The file's window of 800 around 500 is in the unit before conversion, so SUV images
            // get a fixed window from 0 to 6 instead.
            EXPECT_EQ(image.windowWidth, 6.0);
            EXPECT_EQ(image.windowCenter, 3.0);
            // Its ends are SUV 0 and 6 exactly, as the overlay states the window.
            EXPECT_EQ(image.voiFunction, render::cache::VoiFunction::LinearExact);
            EXPECT_EQ(image.prescale.parameters->suvFactor, 0.002);
        } else {
            // Without a usable factor only the slope acts, 1000 * 2 = 2000, and the file's window
            // still fits the values.
            EXPECT_EQ(scalarAt(image, 0, 0), 2000.0);
            EXPECT_EQ(image.windowWidth, 800.0);
            EXPECT_EQ(image.windowCenter, 500.0);
            EXPECT_EQ(image.voiFunction, render::cache::VoiFunction::Linear);
        }
        // The values' unit is the file's (Units BQML), for PT only.
        EXPECT_EQ(image.prescale.parameters->units, c.modality == QLatin1String("PT") ? QStringLiteral("Bq/ml") : QString());
    }
}

TEST_F(FrameDecoderTest, DefaultWindowRules)
{
    struct WindowCase {
        const char* name;
        std::optional<double> center;
        std::optional<double> width;
        bool constant;
        double expectedWidth;  // NaN: scalar range of the pattern
        double expectedCenter;
    };
    // NaN marks the rows whose window is worked out from the pixels. It must be tested with isnan,
    // as NaN is not equal even to itself.
    const double range = std::numeric_limits<double>::quiet_NaN();
    // A width of zero or less, or a missing centre, makes the whole pair unusable; the remaining
    // half is not kept. For the constant image of sevens the width is 7 - 7 + 1 = 1 and the centre
    // (7 + 7 + 1) / 2 = 7.5.
    const WindowCase cases[] = {
        {"attributes", 40.0, 400.0, false, 400.0, 40.0},
        {"zero width", 40.0, 0.0, false, range, range},
        {"negative width", 40.0, -5.0, false, range, range},
        {"no center", std::nullopt, 400.0, false, range, range},
        {"constant image", std::nullopt, std::nullopt, true, 1.0, 7.5},
    };
    for (const WindowCase& c : cases) {
        SCOPED_TRACE(c.name);
        DicomImageOptions options = plainOptions();
        options.windowCenter = c.center;
        options.windowWidth = c.width;
        if (c.constant)
            options.pixelValues.assign(size_t(options.rows * options.columns), 7);
        const Prepared prepared = prepare(options);
        const IImage image = decode(prepared);
        if (std::isnan(c.expectedWidth)) {
            // Starts beyond any pixel value, so the first sample replaces both ends.
            double low = 1e300, high = -1e300;
            for (int v : prepared.file.values) {
                low = std::min(low, double(v));
                high = std::max(high, double(v));
            }
            // The window takes in both end values: a range of 10 to 109 gives a width of 100 and a
            // centre of (10 + 109 + 1) / 2 = 60.
            EXPECT_EQ(image.windowWidth, high - low + 1.0);
            EXPECT_EQ(image.windowCenter, (low + high + 1.0) * 0.5);
        } else {
            EXPECT_EQ(image.windowWidth, c.expectedWidth);
            EXPECT_EQ(image.windowCenter, c.expectedCenter);
        }
    }

    // Multi-valued attributes: only the first value counts.
    const Prepared multi = prepare(plainOptions(), [](gdcm::DataSet& ds) {
        // A backslash separates the values of a DICOM attribute; it is doubled here only for the
        // C++ string.
        replaceElement(ds, textElement(0x0028, 0x1050, "DS", "30\\60"));
        replaceElement(ds, textElement(0x0028, 0x1051, "DS", "300\\600"));
    });
    const IImage image = decode(multi);
    EXPECT_EQ(image.windowCenter, 30.0);
    EXPECT_EQ(image.windowWidth, 300.0);
}

TEST_F(FrameDecoderTest, EnhancedFramesTakeGeometryAndWindowFromTheirFunctionalGroups)
{
    const DicomImageOptions options = enhancedCtOptions(4);
    // The number in the id counts from 1, while the factory's lists count from 0, so frame 3 goes
    // with index 2 in the lines below.
    const Prepared third = prepare(options, {}, QStringLiteral("/frames/3/rendered"));
    const IImage image = decode(third, third.file.frameBytes(2));
    const double* origin = image.imageData->GetOrigin();
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(origin[i], third.file.framePositions[2][size_t(i)], 1e-9);
    // A centre 20 above the one in the options shows that the window was read for this frame.
    EXPECT_EQ(image.windowCenter, *options.windowCenter + 20.0);
    EXPECT_EQ(image.windowWidth, *options.windowWidth);
    const double* spacing = image.imageData->GetSpacing();
    // Pixel Spacing lists the distance between rows first, and VTK wants x first, so the two
    // values change places.
    EXPECT_EQ(spacing[0], (*options.pixelSpacing)[1]);
    EXPECT_EQ(spacing[1], (*options.pixelSpacing)[0]);
    // The functional groups' Pixel Value Transformation rescales the frame.
    EXPECT_TRUE(image.prescale.applied);
    EXPECT_EQ(image.prescale.parameters->rescaleIntercept, *options.rescaleIntercept);
    // VTK takes x before y, the factory takes row before column: (3, 2) here is row 2, column 3
    // there.
    EXPECT_FLOAT_EQ(image.imageData->GetScalarComponentAsFloat(3, 2, 0, 0),
                    float(third.file.valueAt(2, 2, 3) * *options.rescaleSlope + *options.rescaleIntercept));

    // Frame 0 names no frame: no functional groups, and the enhanced file has no
    // top-level window or position.
    const Prepared none = prepare(options, {}, QStringLiteral("/frames/0"));
    const IImage noFrame = decode(none, none.file.frameBytes(0));
    // With no position to be found, the origin falls back to zero.
    EXPECT_EQ(noFrame.imageData->GetOrigin()[0], 0.0);
    // The window then comes from the pixel range, so the centre given in the options must not
    // appear.
    EXPECT_NE(noFrame.windowCenter, *options.windowCenter);
}

TEST_F(FrameDecoderTest, GeometryFromSpacingPositionAndOrientation)
{
    {
        DicomImageOptions options = plainOptions();
        // Two different values, 0.5 between rows and 0.8 between columns, so a missed swap shows
        // in the checks below.
        options.pixelSpacing = std::array<double, 2>{0.5, 0.8};
        options.imagePositionPatient = std::array<double, 3>{-12.5, 7.0, 33.0};
        const IImage image = decode(prepare(options));
        const double* spacing = image.imageData->GetSpacing();
        EXPECT_EQ(spacing[0], 0.8);
        EXPECT_EQ(spacing[1], 0.5);
        // A single slice has no neighbour to measure to, so its thickness in the image is 1.
        EXPECT_EQ(spacing[2], 1.0);
        const double* origin = image.imageData->GetOrigin();
        EXPECT_EQ(origin[0], -12.5);
        EXPECT_EQ(origin[1], 7.0);
        EXPECT_EQ(origin[2], 33.0);
        vtkMatrix3x3* direction = image.imageData->GetDirectionMatrix();
        EXPECT_TRUE(direction->IsIdentity());
    }
    {
        // Each attribute is incomplete in its own way: one spacing value instead of two, five
        // orientation numbers instead of six, and no position. Each then falls back to its
        // default, and the parts that are present are not used.
        const IImage image = decode(prepare(plainOptions(), [](gdcm::DataSet& ds) {
            replaceElement(ds, textElement(0x0028, 0x0030, "DS", "0.5"));
            replaceElement(ds, textElement(0x0020, 0x0037, "DS", "0\\1\\0\\0\\0"));
            removeElement(ds, 0x0020, 0x0032);
        }));
        const double* spacing = image.imageData->GetSpacing();
        EXPECT_EQ(spacing[0], 1.0);
        EXPECT_EQ(spacing[1], 1.0);
        EXPECT_TRUE(image.imageData->GetDirectionMatrix()->IsIdentity());
        EXPECT_EQ(image.imageData->GetOrigin()[0], 0.0);
    }
    // Values that place nothing (not finite, kilometres away, spacing of 1e308 or 1e-9 mm): the
    // image is still shown, at the origin and measured in pixels, with nothing non-finite in view.
    struct Extreme {
        const char* name;
        const char* position;
        const char* spacing;
    };
    // Positions are in millimetres, so 1e8 is a hundred kilometres. The last row also covers
    // spacings of zero and below.
    for (const Extreme& e : {Extreme{"1e308", "1e308\\1e308\\-1e308", "1e308\\1e308"},
                             Extreme{"nan, inf", "nan\\inf\\-inf", "1e-9\\1e-9"},
                             Extreme{"a hundred km", "1e8\\0\\0", "0\\-1"}}) {
        SCOPED_TRACE(e.name);
        const IImage image = decode(prepare(plainOptions(), [&e](gdcm::DataSet& ds) {
            replaceElement(ds, textElement(0x0020, 0x0032, "DS", e.position));
            replaceElement(ds, textElement(0x0028, 0x0030, "DS", e.spacing));
        }));
        ASSERT_TRUE(image.imageData);
        // All three axes are checked, so one bad component also resets those that would have been
        // usable, such as the zeros in the last row.
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(image.imageData->GetOrigin()[i], 0.0) << i;
            EXPECT_EQ(image.imageData->GetSpacing()[i], 1.0) << i;
        }
    }
    {
        DicomImageOptions options = plainOptions();
        options.imageOrientationPatient = std::array<double, 6>{0, 1, 0, 0, 0, -1}; // sagittal
        const IImage image = decode(prepare(options));
        // The third column is the cross product of the row and column directions: (0, 1, 0) x (0,
        // 0, -1) = (-1, 0, 0).
        vtkMatrix3x3* m = image.imageData->GetDirectionMatrix();
        const double expected[3][3] = {{0, 0, -1}, {1, 0, 0}, {0, -1, 0}}; // columns: row, column, normal
        // Checking all nine elements tells the matrix from its transpose, which holds the same
        // numbers in other places.
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                EXPECT_EQ(m->GetElement(i, j), expected[i][j]) << i << "," << j;
    }
}

TEST_F(FrameDecoderTest, PhotometricFlags)
{
    struct PhotometricCase {
        const char* written;
        int samples;
        const char* stored;
        bool invert;
        bool rgb;
    };
    // The name is trimmed and put in upper case, and a missing one counts as MONOCHROME2. YBR_FULL
    // is reported as RGB. The rgb flag needs three samples as well as the name, so RGB on a single
    // sample leaves it false.
    const PhotometricCase cases[] = {
        {"MONOCHROME1", 1, "MONOCHROME1", true, false}, {" rgb ", 3, "RGB", false, true},
        {"YBR_FULL", 3, "RGB", false, true},             {"RGB", 1, "RGB", false, false},
        {"", 1, "MONOCHROME2", false, false},
    };
    for (const PhotometricCase& c : cases) {
        SCOPED_TRACE(c.written);
        // The sample count comes from the written file; the edit changes only the name, which
        // makes mismatched pairs possible.
        DicomImageOptions options = c.samples == 3 ? rgbOptions(0) : eightBitOptions();
        const Prepared prepared = prepare(options, [&](gdcm::DataSet& ds) {
            // An empty string in the table stands for a removed element, not for one with an empty
            // value.
            if (*c.written)
                replaceElement(ds, textElement(0x0028, 0x0004, "CS", QByteArray(c.written)));
            else
                removeElement(ds, 0x0028, 0x0004);
        });
        const IImage image = decode(prepared);
        EXPECT_EQ(image.photometricInterpretation, QString::fromLatin1(c.stored));
        EXPECT_EQ(image.invert, c.invert);
        EXPECT_EQ(image.rgb, c.rgb);
        EXPECT_EQ(image.numberOfComponents, c.samples);
    }
}

TEST_F(FrameDecoderTest, AnImageAlreadyCachedIsReturnedUnchanged)
{
    const Prepared prepared = prepare(plainOptions());
    // Built by hand to differ from what the frame would decode to: 2 by 2 pixels of one byte, 4
    // bytes in all, with a window width of its own.
    IImage cachedImage;
    cachedImage.imageId = prepared.imageId;
    cachedImage.imageData = vtkSmartPointer<vtkImageData>::New();
    cachedImage.imageData->SetDimensions(2, 2, 1);
    cachedImage.imageData->AllocateScalars(VTK_UNSIGNED_CHAR, 1);
    cachedImage.windowWidth = 123.0;
    cachedImage.sizeInBytes = 4;
    // Has to be in the cache before decode is called, under the same id as the registered data
    // set.
    render::cache::IImageCache::instance().putImage(cachedImage);
    const IImage image = decode(prepared);
    // The same pointer shows that the frame was not decoded again, although its data set and bytes
    // were available.
    EXPECT_EQ(image.imageData.Get(), cachedImage.imageData.Get());
    EXPECT_EQ(image.windowWidth, 123.0);
}

TEST(FrameDecodingHelpers, FrameNumberOfAnImageId)
{
    // The space in the path checks that the frame number is still found in an id whose path needs
    // special care.
    const QString file = data::dicom::wadouri::buildFileImageId(QStringLiteral("/tmp/a b.dcm"), 3);
    struct IdCase {
        QString id;
        std::optional<int> frame;
    };
    // A file id built for frame 0 reads as frame 1, whereas "/frames/0" in a DICOMweb id gives no
    // frame. What follows the number, another path part or a query, is ignored. The word "frames"
    // must be in lower case, and ids of other schemes have no frame number.
    const IdCase cases[] = {
        {file, 3},
        {data::dicom::wadouri::buildFileImageId(QStringLiteral("/tmp/a.dcm"), 0), 1},
        {QStringLiteral("wadors:http://h/studies/1/series/2/instances/3/frames/3/rendered"), 3},
        {QStringLiteral("wadors:http://h/instances/3/frames/12?accept=x"), 12},
        {QStringLiteral("wadors:http://h/instances/3/frames/7"), 7},
        {QStringLiteral("wadors:http://h/instances/3/frames/0"), std::nullopt},
        {QStringLiteral("wadors:http://h/instances/3/frames/-2"), std::nullopt},
        {QStringLiteral("wadors:http://h/instances/3/frames/abc"), std::nullopt},
        {QStringLiteral("wadors:http://h/instances/3/Frames/4"), std::nullopt},
        {QStringLiteral("local:/tmp/a.dcm"), std::nullopt},
        {QString(), std::nullopt},
    };
    for (const IdCase& c : cases)
        EXPECT_EQ(fd::imageIdFrameNumber(c.id), c.frame) << c.id.toStdString();
}

TEST(FrameDecodingHelpers, OnlyLittleEndianSyntaxesCountAsUncompressed)
{
    // The answer decides whether bytes that are too short get a second try as JPEG-LS, which is
    // why big endian, though native, must not count.
    EXPECT_TRUE(fd::isUncompressedTransferSyntax(QStringLiteral("1.2.840.10008.1.2")));
    EXPECT_TRUE(fd::isUncompressedTransferSyntax(QStringLiteral("1.2.840.10008.1.2.1")));
    // The UID has to match exactly: a leading blank, a longer UID that starts with an accepted
    // one, and an empty string are all refused.
    for (const char* other : {"1.2.840.10008.1.2.2", "1.2.840.10008.1.2.4.80", "1.2.840.10008.1.2.5",
                              " 1.2.840.10008.1.2", "1.2.840.10008.1.2.1.99", ""})
        EXPECT_FALSE(fd::isUncompressedTransferSyntax(QString::fromLatin1(other))) << other;
}

} // namespace
