// Every kind of file the test factory makes must be a real DICOM file that GDCM
// reads back with the pixels the factory reports, and that an independent
// parser (dcmtk's dcmdump) accepts.

#include "support/dicom_factory.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gdcmAttribute.h>
#include <gdcmImage.h>
#include <gdcmImageReader.h>
#include <gdcmReader.h>

#include <cmath>
#include <functional>

using namespace velmora::test;

namespace {

// What GDCM makes of a file, copied out so that it outlives the reader. The other fields count
// only when ok is true: a failed decode returns with the dimensions already filled in but ok still
// false.
struct ReadBack {
    bool ok = false;
    std::vector<unsigned int> dims;
    gdcm::PixelFormat pixelFormat;
    QString photometric;
    QString transferSyntax;
    QByteArray buffer;
    std::vector<double> origin;
    std::vector<double> spacing;
    // Six numbers: the direction along a row, then the direction down a column.
    std::vector<double> direction;
    unsigned int planar = 0;
};

ReadBack readBack(const QString& path)
{
    ReadBack r;
    gdcm::ImageReader reader;
    reader.SetFileName(QFile::encodeName(path).constData());
    if (!reader.Read())
        return r;
    const gdcm::Image& image = reader.GetImage();
    // Columns come first, then rows, then the frame count if GDCM reports a third dimension.
    const unsigned int* d = image.GetDimensions();
    r.dims.assign(d, d + image.GetNumberOfDimensions());
    r.pixelFormat = image.GetPixelFormat();
    // GDCM's names can carry a padding space, which would break the comparison with the plain name
    // in the test cases.
    r.photometric = QString::fromLatin1(
                        gdcm::PhotometricInterpretation::GetPIString(image.GetPhotometricInterpretation()))
                        .trimmed();
    r.transferSyntax = QString::fromLatin1(image.GetTransferSyntax().GetString());
    // GetBuffer() writes into memory the caller provides, so the array must have its full length
    // first.
    r.buffer.resize(static_cast<qsizetype>(image.GetBufferLength()));
    if (!image.GetBuffer(r.buffer.data()))
        return r;
    r.origin.assign(image.GetOrigin(), image.GetOrigin() + 3);
    r.spacing.assign(image.GetSpacing(), image.GetSpacing() + 3);
    r.direction.assign(image.GetDirectionCosines(), image.GetDirectionCosines() + 6);
    r.planar = image.GetPlanarConfiguration();
    // Set last, so that every early return above reports a failure.
    r.ok = true;
    return r;
}

// Largest difference between decoded samples and the factory's values.
int maxSampleError(const DicomFile& f, const QByteArray& decoded, int planar)
{
    // Samples are taken as one byte or, for any other size, two. decoded has to hold every sample
    // of every frame, as it is indexed without a length check here.
    const int bytes = f.bitsAllocated / 8;
    const int pixels = f.rows * f.columns;
    int worst = 0;
    for (int fr = 0; fr < f.frames; ++fr)
        for (int p = 0; p < pixels; ++p)
            for (int s = 0; s < f.samplesPerPixel; ++s) {
                // Counts samples, not bytes. For RGB with 4 pixels a frame, frame 1, pixel 1,
                // sample 2 lies at 12 + 8 + 1 = 21 when the colours are in separate planes, and at
                // (4 + 1) * 3 + 2 = 17 when they alternate.
                const qsizetype index = planar == 1
                                            ? qsizetype(fr) * pixels * f.samplesPerPixel + qsizetype(s) * pixels + p
                                            : (qsizetype(fr) * pixels + p) * f.samplesPerPixel + s;
                int v;
                if (bytes == 1) {
                    v = static_cast<uint8_t>(decoded.at(index));
                } else {
                    // Puts the sample together from its low byte first, whatever the file's own
                    // byte order. The bytes 18 FC give 0xFC18, which is 64536 unsigned and -1000
                    // signed.
                    const auto lo = static_cast<uint8_t>(decoded.at(index * 2));
                    const auto hi = static_cast<uint8_t>(decoded.at(index * 2 + 1));
                    const uint16_t raw = uint16_t(lo | (hi << 8));
                    v = f.pixelSigned ? int(int16_t(raw)) : int(raw);
                }
                // The factory's values alternate by sample within a pixel whatever the planar
                // configuration, so this index does not depend on planar.
                const int expected = f.values[size_t(fr * pixels + p) * f.samplesPerPixel + s];
                worst = std::max(worst, std::abs(v - expected));
            }
    return worst;
}

// Tells a file that cannot be read, "<unreadable>", from an attribute that is missing or has no
// value, which gives an empty string. Two broken files would compare equal, so a test has to check
// readability by other means as well.
QString headerText(const QString& path, const gdcm::Tag& tag)
{
    gdcm::Reader reader;
    reader.SetFileName(QFile::encodeName(path).constData());
    if (!reader.Read())
        return QStringLiteral("<unreadable>");
    const gdcm::DataSet& ds = reader.GetFile().GetDataSet();
    if (!ds.FindDataElement(tag))
        return QString();
    const gdcm::ByteValue* bv = ds.GetDataElement(tag).GetByteValue();
    // trimmed() takes off padding spaces but not the NUL that pads UIDs, which remove() takes out.
    return bv ? QString::fromLatin1(bv->GetPointer(), int(bv->GetLength())).trimmed().remove(QChar(0)) : QString();
}

// Needs dcmdump on the search path. A program that does not start, runs longer than 30 s, crashes
// or exits with an error gives an empty string, so callers treat empty output as a rejected file.
QString dcmdump(const QString& path)
{
    QProcess process;
    process.start(QStringLiteral("dcmdump"), {QStringLiteral("-q"), path});
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return QString();
    return QString::fromUtf8(process.readAllStandardOutput());
}

// One file kind and what GDCM must report for it. The options are kept as a function, so they are
// built when the test runs, and both plain functions and lambdas fit.
struct KindCase {
    const char* name;
    std::function<DicomImageOptions()> make;
    const char* photometric;
    const char* transferSyntax;
};

// GoogleTest prints a parameter through this operator, so a failure shows the case's name instead
// of a dump of its bytes.
std::ostream& operator<<(std::ostream& os, const KindCase& c)
{
    return os << c.name;
}

// Takes the options by value, so the change stays in the copy that is returned.
DicomImageOptions withTs(DicomImageOptions o, const char* uid)
{
    o.transferSyntaxUid = QString::fromLatin1(uid);
    return o;
}

// ISO_IR 192 stands for UTF-8. The texts are spelled as UTF-8 bytes, so they do not depend on the
// encoding of the source, and the name has a second, ideographic group after the equals sign.
DicomImageOptions utf8Options()
{
    DicomImageOptions o = ctOptions();
    o.specificCharacterSet = QStringLiteral("ISO_IR 192");
    o.patientName = QString::fromUtf8("M\xC3\xBCller^J\xC3\xBCrgen=\xE5\xB1\xB1\xE7\x94\xB0^\xE5\xA4\xAA\xE9\x83\x8E");
    o.studyDescription = QString::fromUtf8("K\xC3\xB6rper \xE2\x80\x93 Thorax");
    return o;
}

// GoogleTest makes a new fixture for each case, so each one writes into a directory of its own
// that is removed afterwards.
class DicomFactoryKindTest : public ::testing::TestWithParam<KindCase> {
protected:
    QTemporaryDir dir;
};

TEST_P(DicomFactoryKindTest, GdcmReadsBackThePixelsWritten)
{
    const KindCase& c = GetParam();
    ASSERT_TRUE(dir.isValid());
    const DicomImageOptions options = c.make();
    const DicomFile file = writeDicomImage(dir.path(), QStringLiteral("%1.dcm").arg(QLatin1String(c.name)), options);

    const ReadBack r = readBack(file.path);
    ASSERT_TRUE(r.ok);
    // Checked with ASSERT because the next lines index the first two dimensions.
    ASSERT_GE(r.dims.size(), 2u);
    EXPECT_EQ(int(r.dims[0]), options.columns);
    EXPECT_EQ(int(r.dims[1]), options.rows);
    // With two dimensions the file counts as a single frame, so options.frames must then be 1.
    EXPECT_EQ(r.dims.size() == 3 ? int(r.dims[2]) : 1, options.frames);
    EXPECT_EQ(int(r.pixelFormat.GetBitsAllocated()), options.bitsAllocated);
    EXPECT_EQ(int(r.pixelFormat.GetBitsStored()), options.bitsStored);
    EXPECT_EQ(int(r.pixelFormat.GetPixelRepresentation()), options.pixelSigned ? 1 : 0);
    EXPECT_EQ(r.photometric, QLatin1String(c.photometric));
    EXPECT_EQ(r.transferSyntax, QLatin1String(c.transferSyntax));
    // Compared with the layout the factory reports, because pixelBytes are compared byte for byte
    // below and would differ in another layout.
    EXPECT_EQ(int(r.planar), file.planarConfiguration);
    EXPECT_EQ(r.buffer.size(), file.pixelBytes.size());
    EXPECT_TRUE(r.buffer == file.pixelBytes) << "largest sample error " << maxSampleError(file, r.buffer, int(r.planar));
    // Ties the factory's two records together: pixelBytes matched GDCM's buffer above, and here
    // they must match values. Tests may then rely on either one.
    EXPECT_EQ(maxSampleError(file, file.pixelBytes, file.planarConfiguration), 0);

    // Frame bytes split the buffer evenly, and the values are not all alike.
    EXPECT_EQ(file.frameBytes(options.frames - 1), r.buffer.right(file.frameByteCount()));
    // An image of one constant value would pass the comparisons above with its samples in any
    // order.
    EXPECT_NE(file.values.front(), file.values.back());

    // An independent parser accepts it too.
    const QString dump = dcmdump(file.path);
    // Asserted first, since each search in an empty dump would fail and hide the real cause.
    ASSERT_FALSE(dump.isEmpty()) << "dcmdump rejected " << c.name;
    EXPECT_TRUE(dump.contains(QStringLiteral("(0028,0010) US %1").arg(options.rows))) << dump.toStdString();
    EXPECT_TRUE(dump.contains(file.sopInstanceUid));
}

// The lambda at the end names each test after its case, so a case name must be unique and hold
// just letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Kinds, DicomFactoryKindTest,
    ::testing::Values(
        KindCase{"ct", ctOptions, "MONOCHROME2", ts::ExplicitVrLittleEndian},
        KindCase{"oblique", obliqueCtOptions, "MONOCHROME2", ts::ExplicitVrLittleEndian},
        KindCase{"mr", mrOptions, "MONOCHROME2", ts::ExplicitVrLittleEndian},
        KindCase{"multiframe", [] { return multiFrameOptions(3); }, "MONOCHROME2", ts::ExplicitVrLittleEndian},
        KindCase{"enhanced", [] { return enhancedCtOptions(4); }, "MONOCHROME2", ts::ExplicitVrLittleEndian},
        KindCase{"nm", [] { return nmReconTomoOptions(5); }, "MONOCHROME2", ts::ExplicitVrLittleEndian},
        KindCase{"pet_bqml", [] { return petOptions(QStringLiteral("BQML")); }, "MONOCHROME2",
                 ts::ExplicitVrLittleEndian},
        KindCase{"pet_cnts", [] { return petOptions(QStringLiteral("CNTS")); }, "MONOCHROME2",
                 ts::ExplicitVrLittleEndian},
        KindCase{"pet_gml", [] { return petOptions(QStringLiteral("GML")); }, "MONOCHROME2",
                 ts::ExplicitVrLittleEndian},
        KindCase{"mono1", monochrome1Options, "MONOCHROME1", ts::ExplicitVrLittleEndian},
        KindCase{"rgb_planar0", [] { return rgbOptions(0); }, "RGB", ts::ExplicitVrLittleEndian},
        KindCase{"rgb_planar1", [] { return rgbOptions(1); }, "RGB", ts::ExplicitVrLittleEndian},
        KindCase{"eight_bit", eightBitOptions, "MONOCHROME2", ts::ExplicitVrLittleEndian},
        KindCase{"implicit", [] { return withTs(ctOptions(), ts::ImplicitVrLittleEndian); }, "MONOCHROME2",
                 ts::ImplicitVrLittleEndian},
        KindCase{"big_endian", [] { return withTs(ctOptions(), ts::ExplicitVrBigEndian); }, "MONOCHROME2",
                 ts::ExplicitVrBigEndian},
        KindCase{"big_endian_rgb", [] { return withTs(rgbOptions(1), ts::ExplicitVrBigEndian); }, "RGB",
                 ts::ExplicitVrBigEndian},
        KindCase{"utf8", utf8Options, "MONOCHROME2", ts::ExplicitVrLittleEndian},
        KindCase{"large", [] {
                     // Rows and columns differ, so a mix-up of the two would show in the
                     // dimensions.
                     DicomImageOptions o = ctOptions();
                     o.rows = 48;
                     o.columns = 64;
                     return o;
                 }, "MONOCHROME2", ts::ExplicitVrLittleEndian}),
    [](const ::testing::TestParamInfo<KindCase>& info) { return std::string(info.param.name); });

// One encoding to try. maxError is the largest allowed difference of a single sample, and it also
// selects the checks: 0 demands exact samples, while a larger figure also demands the lossy flag
// in the header.
struct CompressedCase {
    const char* name;
    std::function<DicomImageOptions()> make;
    const char* transferSyntax;
    int maxError; // 0: lossless
};

std::ostream& operator<<(std::ostream& os, const CompressedCase& c)
{
    return os << c.name;
}

class DicomFactoryCompressedTest : public ::testing::TestWithParam<CompressedCase> {
protected:
    QTemporaryDir dir;
};

// Writes the same options twice, uncompressed and compressed, then checks the decoded samples
// against the factory's values and the compressed file's headers against those of the plain one.
TEST_P(DicomFactoryCompressedTest, DecodesToTheSamePixels)
{
    const CompressedCase& c = GetParam();
    ASSERT_TRUE(dir.isValid());
    DicomImageOptions options = c.make();
    // Fixed once before both writes, because the SOP Instance UID (0008,0018) is among the
    // attributes compared below.
    options.sopInstanceUid = generateUid();
    const DicomFile plain = writeDicomImage(dir.path(), QStringLiteral("plain.dcm"), options);
    const DicomFile packed =
        writeDicomImageAs(dir.path(), QStringLiteral("packed.dcm"), options, QString::fromLatin1(c.transferSyntax));

    // values hold the samples before compression, also for a lossy syntax; the error below is
    // therefore measured against the true input.
    EXPECT_EQ(packed.values, plain.values);
    EXPECT_EQ(packed.transferSyntaxUid, QLatin1String(c.transferSyntax));
    const ReadBack r = readBack(packed.path);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.transferSyntax, QLatin1String(c.transferSyntax));
    // maxSampleError() indexes every sample, so a short buffer has to stop the test here.
    ASSERT_EQ(r.buffer.size(), packed.pixelBytes.size());
    // GDCM reports the layout of its decoded buffer.
    const int error = maxSampleError(packed, r.buffer, int(r.planar));
    // Bytes can be compared directly just where GDCM decodes to the factory's layout; otherwise
    // equal samples sit in another order and the sample comparison has to do.
    if (c.maxError == 0) {
        EXPECT_EQ(error, 0);
        if (int(r.planar) == packed.planarConfiguration)
            EXPECT_TRUE(r.buffer == packed.pixelBytes);
    } else {
        // The flag (0028,2110), Lossy Image Compression, must be 01 once samples may have changed.
        EXPECT_LE(error, c.maxError);
        EXPECT_EQ(headerText(packed.path, gdcm::Tag(0x0028, 0x2110)), QStringLiteral("01"));
    }
    // The attributes around the pixels stay as they were.
    for (const gdcm::Tag& tag : {gdcm::Tag(0x0028, 0x0030), gdcm::Tag(0x0028, 0x1052), gdcm::Tag(0x0028, 0x1053),
                                gdcm::Tag(0x0020, 0x0032), gdcm::Tag(0x0020, 0x0037), gdcm::Tag(0x0008, 0x0018)})
        EXPECT_EQ(headerText(packed.path, tag).toStdString(), headerText(plain.path, tag).toStdString()) << tag;
    EXPECT_FALSE(dcmdump(packed.path).isEmpty());
}

// Lossless cases must give 0 as their bound and lossy ones a larger figure, as the bound decides
// which checks run.
INSTANTIATE_TEST_SUITE_P(
    Syntaxes, DicomFactoryCompressedTest,
    ::testing::Values(
        CompressedCase{"ct_jpeg_lossless", ctOptions, ts::JpegLossless, 0},
        CompressedCase{"ct_jpeg_lossless_sv1", ctOptions, ts::JpegLosslessSV1, 0},
        CompressedCase{"ct_jpegls", ctOptions, ts::JpegLsLossless, 0},
        CompressedCase{"ct_jpegls_near", ctOptions, ts::JpegLsNearLossless, 2},
        CompressedCase{"ct_rle", ctOptions, ts::Rle, 0},
        CompressedCase{"multiframe_rle", [] { return multiFrameOptions(3); }, ts::Rle, 0},
        CompressedCase{"multiframe_jpegls", [] { return multiFrameOptions(3); }, ts::JpegLsLossless, 0},
        CompressedCase{"mr_jpeg_lossless", mrOptions, ts::JpegLosslessSV1, 0},
        CompressedCase{"gray8_jpeg_baseline", eightBitOptions, ts::JpegBaseline, 6},
        CompressedCase{"gray8_jpeg_lossless", eightBitOptions, ts::JpegLosslessSV1, 0},
        CompressedCase{"gray8_jpegls", eightBitOptions, ts::JpegLsLossless, 0},
        CompressedCase{"gray8_rle", eightBitOptions, ts::Rle, 0},
        CompressedCase{"rgb_jpegls", [] { return rgbOptions(0); }, ts::JpegLsLossless, 0},
        CompressedCase{"rgb_rle", [] { return rgbOptions(0); }, ts::Rle, 0},
        CompressedCase{"rgb_planar1_rle", [] { return rgbOptions(1); }, ts::Rle, 0},
        CompressedCase{"mono1_jpegls", monochrome1Options, ts::JpegLsLossless, 0},
        CompressedCase{"large_jpeg_baseline", [] {
                           // 64 by 64 samples make 8 by 8 whole JPEG blocks. The case is granted
                           // an error of 16, more than the 6 of the other baseline case.
                           DicomImageOptions o = eightBitOptions();
                           o.rows = 64;
                           o.columns = 64;
                           return o;
                       }, ts::JpegBaseline, 16},
        CompressedCase{"rgb_planar1_jpeg_lossless", [] { return rgbOptions(1); }, ts::JpegLosslessSV1, 0}),
    [](const ::testing::TestParamInfo<CompressedCase>& info) { return std::string(info.param.name); });

// The table above uses six different syntaxes, and this count fails as soon as the factory offers
// another, so that a case gets added. The loop also pins down which two are lossy.
TEST(DicomFactory, EveryCompressedSyntaxHasACase)
{
    EXPECT_EQ(compressedTransferSyntaxes().size(), 6);
    for (const QString& uid : compressedTransferSyntaxes())
        EXPECT_EQ(isLossyTransferSyntax(uid),
                  uid == QLatin1String(ts::JpegBaseline) || uid == QLatin1String(ts::JpegLsNearLossless));
}

TEST(DicomFactory, EveryTransferSyntaxFromOnePixelSet)
{
    QTemporaryDir dir;
    // Two rounds share one directory; the bit depth handed to the factory differs between them.
    for (const DicomImageOptions& options : {ctOptions(), eightBitOptions()}) {
        const auto files = writeEveryTransferSyntax(dir.path(), options, QString::number(options.bitsAllocated));
        const bool eightBit = options.bitsAllocated == 8;
        // The 8-bit set has one file more because baseline JPEG takes 8-bit greyscale and refuses
        // the CT image, as BadOptionsThrow checks.
        ASSERT_EQ(files.size(), eightBit ? 9u : 8u);
        for (const DicomFile& f : files) {
            // Each file is compared with the first, so all of them stand for one image in
            // different encodings, under one SOP Instance UID.
            EXPECT_EQ(f.values, files.front().values);
            EXPECT_EQ(f.sopInstanceUid, files.front().sopInstanceUid);
            const ReadBack r = readBack(f.path);
            ASSERT_TRUE(r.ok) << f.path.toStdString();
            EXPECT_EQ(r.transferSyntax, f.transferSyntaxUid);
            // Lossless and uncompressed files must match exactly; a lossy one may be off by up to
            // 6 in a sample.
            EXPECT_LE(maxSampleError(f, r.buffer, int(r.planar)), isLossyTransferSyntax(f.transferSyntaxUid) ? 6 : 0)
                << f.transferSyntaxUid.toStdString();
        }
    }
}

class DicomFactoryGeometryTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
};

// The slices must form one series: shared study, series and frame of reference UIDs, with a
// different SOP Instance UID and different pixels from one slice to the next.
TEST_F(DicomFactoryGeometryTest, CtSeriesSharesUidsAndStepsAlongTheNormal)
{
    const auto files = writeCtSeries(dir.path(), 4);
    ASSERT_EQ(files.size(), 4u);
    for (size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(files[i].seriesInstanceUid, files[0].seriesInstanceUid);
        EXPECT_EQ(files[i].studyInstanceUid, files[0].studyInstanceUid);
        EXPECT_EQ(files[i].frameOfReferenceUid, files[0].frameOfReferenceUid);
        EXPECT_EQ(files[i].instanceNumber, int(i) + 1);
        if (i > 0) {
            EXPECT_NE(files[i].sopInstanceUid, files[i - 1].sopInstanceUid);
            EXPECT_NE(files[i].values, files[i - 1].values);
        }
        const ReadBack r = readBack(files[i].path);
        ASSERT_TRUE(r.ok);
        EXPECT_DOUBLE_EQ(r.origin[0], -20.0);
        EXPECT_DOUBLE_EQ(r.origin[1], -30.0);
        // Slices lie 2.5 apart from z = 10, so the last of the four is at 10 + 2.5 * 3 = 17.5.
        EXPECT_DOUBLE_EQ(r.origin[2], 10.0 + 2.5 * double(i));
        EXPECT_EQ(files[i].framePositions.at(0)[2], r.origin[2]);
        EXPECT_DOUBLE_EQ(r.spacing[0], 0.6); // column spacing first
        EXPECT_DOUBLE_EQ(r.spacing[1], 0.8);
        // Instance numbers start at 1 while the index starts at 0.
        EXPECT_EQ(headerText(files[i].path, gdcm::Tag(0x0020, 0x0013)), QString::number(i + 1));
        EXPECT_EQ(headerText(files[i].path, gdcm::Tag(0x0028, 0x1052)), QStringLiteral("-1024"));
        EXPECT_EQ(headerText(files[i].path, gdcm::Tag(0x0028, 0x1050)), QStringLiteral("40"));
        EXPECT_EQ(headerText(files[i].path, gdcm::Tag(0x0010, 0x1030)), QStringLiteral("70"));
    }
    // Modality values follow slope and intercept.
    EXPECT_DOUBLE_EQ(files[0].modalityValueAt(0, 1, 2), files[0].valueAt(0, 1, 2) - 1024.0);
}

// Checks the directions as geometry, not against fixed numbers: both must have length 1 and stand
// at right angles, and the slices must step along their normal.
TEST_F(DicomFactoryGeometryTest, ObliqueSeriesHasUnitOrthogonalDirections)
{
    const auto files = writeObliqueSeries(dir.path(), 2);
    const ReadBack r = readBack(files[1].path);
    ASSERT_TRUE(r.ok);
    const auto& d = r.direction;
    // The dot product of the row and column directions, zero when they are perpendicular.
    EXPECT_NEAR(d[0] * d[3] + d[1] * d[4] + d[2] * d[5], 0.0, 1e-6);
    EXPECT_NEAR(d[0] * d[0] + d[1] * d[1] + d[2] * d[2], 1.0, 1e-6);
    EXPECT_NEAR(d[3] * d[3] + d[4] * d[4] + d[5] * d[5], 1.0, 1e-6);
    // d[5] is the z part of the column direction, which is zero for an axial slice; without this
    // check an axial series would pass the test too.
    EXPECT_GT(std::abs(d[5]), 0.1); // out of the axial plane
    // Row direction cross column direction gives the slice normal. Moving from one file to the
    // next must shift the position by 2.5 times this vector, sign included, so a reversed stacking
    // order fails. The tolerance allows for directions stored as decimal text.
    const double n[3] = {d[1] * d[5] - d[2] * d[4], d[2] * d[3] - d[0] * d[5], d[0] * d[4] - d[1] * d[3]};
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(files[1].framePositions[0][k] - files[0].framePositions[0][k], 2.5 * n[k], 1e-5);
}

TEST_F(DicomFactoryGeometryTest, EnhancedFileCarriesFunctionalGroups)
{
    const DicomFile file = writeDicomImage(dir.path(), QStringLiteral("enh.dcm"), enhancedCtOptions(3));
    const QString dump = dcmdump(file.path);
    ASSERT_FALSE(dump.isEmpty());
    EXPECT_TRUE(dump.contains(QStringLiteral("(5200,9229) SQ"))); // shared
    EXPECT_TRUE(dump.contains(QStringLiteral("(5200,9230) SQ"))); // per frame
    // The file has three frames, and a count of 3 shows that the sequence is repeated in each
    // frame's item and not shared.
    EXPECT_EQ(dump.count(QStringLiteral("(0020,9113) SQ")), 3);    // plane position per frame
    EXPECT_EQ(dump.count(QStringLiteral("(0028,9132) SQ")), 3);    // frame VOI LUT per frame
    EXPECT_TRUE(dump.contains(QStringLiteral("(0028,9145) SQ")));  // pixel value transformation
    EXPECT_TRUE(dump.contains(QStringLiteral("(0028,9110) SQ")));  // pixel measures
    EXPECT_TRUE(dump.contains(QStringLiteral("(0020,9116) SQ")));  // plane orientation
    // Frames step by 2.5 from z = 10, so the third lies at 10 + 2 * 2.5 = 15.
    EXPECT_TRUE(dump.contains(QStringLiteral("[-20\\-30\\15]")));  // third frame position
    EXPECT_TRUE(dump.contains(QStringLiteral("(0028,1050) DS [60]"))); // third frame's window centre
    EXPECT_TRUE(dump.contains(QStringLiteral("(0008,0016) UI =EnhancedCTImageStorage")));
    EXPECT_FALSE(headerText(file.path, gdcm::Tag(0x0020, 0x0032)).size()); // no top-level position

    // With no top-level position in the file, GDCM has to take the origin from the functional
    // groups, and it gives that of the first frame.
    const ReadBack r = readBack(file.path);
    ASSERT_TRUE(r.ok);
    EXPECT_DOUBLE_EQ(r.origin[2], 10.0);
    EXPECT_DOUBLE_EQ(r.spacing[1], 0.8);
}

TEST_F(DicomFactoryGeometryTest, NmReconTomoKeepsGeometryInDetectorInformation)
{
    const DicomFile file = writeDicomImage(dir.path(), QStringLiteral("nm.dcm"), nmReconTomoOptions(4));
    const QString dump = dcmdump(file.path);
    EXPECT_TRUE(dump.contains(QStringLiteral("(0008,0008) CS [DERIVED\\PRIMARY\\RECON TOMO\\EMISSION]")));
    EXPECT_TRUE(dump.contains(QStringLiteral("(0054,0022) SQ")));
    EXPECT_TRUE(dump.contains(QStringLiteral("(0028,0008) IS [4]")));
    // The Frame Increment Pointer names the Slice Vector (0054,0080), which says how the frames
    // are ordered.
    EXPECT_TRUE(dump.contains(QStringLiteral("(0028,0009) AT (0054,0080)")));
    // There is no orientation at the top level, so a reader that looks just there finds none; the
    // geometry below comes out through GDCM all the same.
    EXPECT_TRUE(headerText(file.path, gdcm::Tag(0x0020, 0x0037)).isEmpty());
    const ReadBack r = readBack(file.path);
    ASSERT_TRUE(r.ok);
    EXPECT_DOUBLE_EQ(r.origin[0], -20.0);
    EXPECT_DOUBLE_EQ(r.spacing[0], 4.0);
}

TEST_F(DicomFactoryGeometryTest, PetSeriesCarriesRadiopharmaceuticalData)
{
    // The chosen values reappear in the dump below: the start date and time 20240102090000 is
    // expected whole in (0018,1078), and its time part 090000 in (0018,1072).
    PetAttributes pet;
    pet.units = QStringLiteral("CNTS");
    pet.philipsActivityConcentrationScaleFactor = 2.5;
    pet.radiopharmaceuticalStartDateTime = QStringLiteral("20240102090000");
    const auto files = writePetSeries(dir.path(), pet, 2);
    ASSERT_EQ(files.size(), 2u);
    const QString dump = dcmdump(files[1].path);
    // Taken from the second file, whose acquisition time 100001 is one second after the series
    // time 100000. The element (7053,0010) names the owner of the private block that (7053,1009)
    // belongs to, so the two have to appear together.
    for (const char* expected :
         {"(0054,1001) CS [CNTS]", "(0028,0051) CS [ATTN\\DECY]", "(0054,1102) CS [START]",
          "(0018,1072) TM [090000]", "(0018,1074) DS [370000000]", "(0018,1075) DS [6586.2]",
          "(0018,1078) DT [20240102090000]", "(0008,0032) TM [100001]", "(0008,0021) DA [20240102]",
          "(0008,0031) TM [100000]", "(0010,1030) DS [70]", "(0010,1020) DS [1.75]", "(0010,0040) CS [M]",
          "(7053,0010) LO [Philips PET Private Group]", "(7053,1009) DS [2.5]"})
        EXPECT_TRUE(dump.contains(QLatin1String(expected))) << expected << "\n" << dump.toStdString();
    // Just the activity concentration factor was set, so the other private element must be left
    // out, not written with a default.
    EXPECT_FALSE(dump.contains(QStringLiteral("(7053,1000)")));
}

TEST_F(DicomFactoryGeometryTest, TextsFollowTheCharacterSet)
{
    const DicomImageOptions utf8 = utf8Options();
    const DicomFile file = writeDicomImage(dir.path(), QStringLiteral("utf8.dcm"), utf8);
    gdcm::Reader reader;
    reader.SetFileName(QFile::encodeName(file.path).constData());
    ASSERT_TRUE(reader.Read());
    // Reads the raw bytes because headerText() decodes as Latin-1 and would garble UTF-8. The
    // pointer belongs to the reader, which must stay alive while it is used.
    const gdcm::ByteValue* bv = reader.GetFile().GetDataSet().GetDataElement(gdcm::Tag(0x0010, 0x0010)).GetByteValue();
    ASSERT_TRUE(bv);
    EXPECT_EQ(QString::fromUtf8(bv->GetPointer(), int(bv->GetLength())).trimmed(), utf8.patientName);

    // The same letter in a file without the UTF-8 character set: it comes in as the two UTF-8
    // bytes C3 BC and must be written as the single Latin-1 byte FC.
    DicomImageOptions latin1 = ctOptions();
    latin1.patientName = QString::fromUtf8("M\xC3\xBCller^Hans");
    const DicomFile plain = writeDicomImage(dir.path(), QStringLiteral("latin1.dcm"), latin1);
    gdcm::Reader reader2;
    reader2.SetFileName(QFile::encodeName(plain.path).constData());
    ASSERT_TRUE(reader2.Read());
    const gdcm::ByteValue* bv2 =
        reader2.GetFile().GetDataSet().GetDataElement(gdcm::Tag(0x0010, 0x0010)).GetByteValue();
    ASSERT_TRUE(bv2);
    // The name has 11 bytes, so a trailing space pads it to an even 12.
    EXPECT_EQ(QByteArray(bv2->GetPointer(), int(bv2->GetLength())), QByteArray("M\xFCller^Hans "));
}

TEST_F(DicomFactoryGeometryTest, ExtraAndRemovedElementsApply)
{
    DicomImageOptions o = ctOptions();
    // An extra element has to win over whatever the factory writes for the same tag, while a new
    // tag is simply added.
    o.extraElements.push_back(textElement(0x0008, 0x103E, "LO", "Replaced"));
    o.extraElements.push_back(usElement(0x0028, 0x0106, {7}));
    // Two ways to drop an element, through the list and through the edit callback; both must show
    // in the written file.
    o.removedTags.push_back(gdcm::Tag(0x0028, 0x1050));
    o.editDataSet = [](gdcm::DataSet& ds) { ds.Remove(gdcm::Tag(0x0028, 0x1051)); };
    const DicomFile file = writeDicomImage(dir.path(), QStringLiteral("extra.dcm"), o);
    const QString dump = dcmdump(file.path);
    EXPECT_TRUE(dump.contains(QStringLiteral("(0008,103e) LO [Replaced]")));
    EXPECT_TRUE(dump.contains(QStringLiteral("(0028,0106) US 7")));
    EXPECT_FALSE(dump.contains(QStringLiteral("(0028,1050)")));
    EXPECT_FALSE(dump.contains(QStringLiteral("(0028,1051)")));
}

TEST_F(DicomFactoryGeometryTest, BadOptionsThrow)
{
    DicomImageOptions o = ctOptions();
    // Three samples cannot fill the image, and the count has to be refused before a broken file is
    // written.
    o.pixelValues = {1, 2, 3};
    EXPECT_THROW(writeDicomImage(dir.path(), QStringLiteral("bad.dcm"), o), std::runtime_error);
    // A well-formed UID that names no transfer syntax the factory can write.
    EXPECT_THROW(writeDicomImageAs(dir.path(), QStringLiteral("bad.dcm"), ctOptions(), QStringLiteral("1.2.3")),
                 std::runtime_error);
    // JPEG baseline is 8-bit greyscale here.
    EXPECT_THROW(writeDicomImageAs(dir.path(), QStringLiteral("bad.dcm"), ctOptions(), QLatin1String(ts::JpegBaseline)),
                 std::runtime_error);
    // Here the samples have 8 bits but three colours, while the case above has one colour but more
    // bits; each must be refused for its own reason.
    EXPECT_THROW(writeDicomImageAs(dir.path(), QStringLiteral("bad.dcm"), rgbOptions(0), QLatin1String(ts::JpegBaseline)),
                 std::runtime_error);
}

} // namespace
