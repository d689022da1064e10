#include "support/test_paths.h"
#include "data/dicom/dicom_file_check.h"
#include "data/dicom/gdcm_readable_bytes.h"
#include "data/dicom/future_utils.h"
#include "data/dicom/palette_hiding_image_reader.h"
#include "data/dicom/image_id.h"
#include "data/dicom/wadouri/data_set_cache_manager.h"
#include "data/dicom/wadouri/file_image_loader.h"

#include "support/child_survival.h"
#include "support/dicom_factory.h"
#include "support/fragmented_frames.h"
#include "support/future_wait.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gdcmImage.h>
#include <gdcmImageReader.h>
#include <gdcmSequenceOfItems.h>
#include <gdcmTrace.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

using data::dicom::checkDicomBytesHeaderStructure;
using data::dicom::checkDicomBytesStructure;
using data::dicom::checkDicomFileStructure;
using data::dicom::DicomFileCheckResult;
using data::dicom::checkGdcmImageBeforeDecode;
namespace factory = velmora::test;

namespace {

QByteArray readFile(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

QString writeFile(const QString& folder, const QString& name, const QByteArray& bytes)
{
    const QString path = QDir(folder).filePath(name);
    QFile f(path);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(bytes);
    return path;
}

struct GdcmOutcome {
    bool read = false;
    bool decoded = false;
    std::vector<char> pixels;
};

// The read and decode the data-set cache does. Runs only on bytes the check let
// through: if GDCM aborted here, the whole test program would die.
GdcmOutcome readWithGdcm(const QByteArray& bytes)
{
    gdcm::Trace::SetWarning(false);
    gdcm::Trace::SetError(false);
    GdcmOutcome outcome;
    std::istringstream stream(std::string(bytes.constData(), size_t(bytes.size())));
    data::dicom::PaletteHidingImageReader reader;
    reader.SetStream(stream);
    try {
        outcome.read = reader.Read();
        if (!outcome.read)
            return outcome;
        const gdcm::Image& image = reader.GetImage();
        if (!checkGdcmImageBeforeDecode(image))
            return outcome;
        std::vector<char> buffer(image.GetBufferLength());
        outcome.decoded = buffer.empty() || image.GetBuffer(buffer.data());
        outcome.pixels = std::move(buffer);
    } catch (const std::exception&) {
    }
    return outcome;
}

quint16 le16(const QByteArray& b, qsizetype i) { return quint16(uchar(b[i]) | (uchar(b[i + 1]) << 8)); }
quint32 le32(const QByteArray& b, qsizetype i) { return le16(b, i) | (quint32(le16(b, i + 2)) << 16); }
void put16(QByteArray& b, qsizetype i, quint16 v)
{
    b[i] = char(v & 0xFF);
    b[i + 1] = char(v >> 8);
}
void put32(QByteArray& b, qsizetype i, quint32 v)
{
    put16(b, i, quint16(v & 0xFFFF));
    put16(b, i + 2, quint16(v >> 16));
}

// Offset of the first data-set byte: after preamble, "DICM" and the file meta group.
qsizetype dataSetStart(const QByteArray& file) { return 132 + 12 + qsizetype(le32(file, 140)); }

// Header offset of an element in an explicit VR little endian file.
qsizetype findExplicit(const QByteArray& file, quint16 group, quint16 element, const char* vr)
{
    QByteArray key(4, '\0');
    put16(key, 0, group);
    put16(key, 2, element);
    key.append(vr, 2);
    return file.indexOf(key, dataSetStart(file));
}

// Header offset of an element in an implicit VR little endian file.
qsizetype findImplicit(const QByteArray& file, quint16 group, quint16 element)
{
    QByteArray key(4, '\0');
    put16(key, 0, group);
    put16(key, 2, element);
    return file.indexOf(key, dataSetStart(file));
}

void setUs(QByteArray& file, quint16 group, quint16 element, quint16 value)
{
    const qsizetype at = findExplicit(file, group, element, "US");
    ASSERT_GT(at, 0) << group << "," << element;
    put16(file, at + 8, value);
}

QByteArray preamble()
{
    return QByteArray(128, '\0') + QByteArray("DICM");
}

QByteArray randomBytes(qsizetype n, quint32 seed)
{
    QRandomGenerator rng(seed);
    QByteArray b(n, Qt::Uninitialized);
    for (qsizetype i = 0; i < n; ++i)
        b[i] = char(rng.bounded(256));
    return b;
}

// Encapsulated pixel data of an explicit VR little endian file (it is the last
// element): the fragments after the basic offset table, and the file rebuilt
// around other fragments.
const QByteArray kEncapsulatedPixelData("\xE0\x7F\x10\x00OB\0\0\xFF\xFF\xFF\xFF", 12);

QList<QByteArray> dataFragments(const QByteArray& file)
{
    QList<QByteArray> fragments;
    qsizetype pos = file.lastIndexOf(kEncapsulatedPixelData) + kEncapsulatedPixelData.size();
    pos += 8 + qsizetype(le32(file, pos + 4)); // basic offset table
    while (le16(file, pos) == 0xFFFE && le16(file, pos + 2) == 0xE000) {
        const qsizetype length = qsizetype(le32(file, pos + 4));
        fragments.append(file.mid(pos + 8, length));
        pos += 8 + length;
    }
    return fragments;
}

QByteArray withFragments(const QByteArray& file, const QList<QByteArray>& fragments)
{
    auto item = [](quint16 element, const QByteArray& value) {
        QByteArray header(8, '\0');
        put16(header, 0, 0xFFFE);
        put16(header, 2, element);
        put32(header, 4, quint32(value.size()));
        return header + value;
    };
    QByteArray out = file.left(file.lastIndexOf(kEncapsulatedPixelData)) + kEncapsulatedPixelData + item(0xE000, {});
    for (QByteArray f : fragments) {
        if (f.size() % 2)
            f.append('\0');
        out += item(0xE000, f);
    }
    return out + item(0xE0DD, {});
}

// Offset of the first scan's entropy-coded data in a JPEG stream.
qsizetype jpegScanData(const QByteArray& jpeg)
{
    const qsizetype sos = jpeg.indexOf(QByteArray("\xFF\xDA", 2));
    return sos + 2 + qsizetype((uchar(jpeg[sos + 2]) << 8) | uchar(jpeg[sos + 3]));
}

// The file with a sequence nested `depth` levels (each in an undefined-length item)
// inserted before its pixel data.
QByteArray nestedSequences(const QByteArray& validFile, int depth)
{
    auto tag = [](quint16 g, quint16 e) {
        QByteArray t(4, '\0');
        put16(t, 0, g);
        put16(t, 2, e);
        return t;
    };
    const QByteArray undefined("\xFF\xFF\xFF\xFF", 4);
    QByteArray nested;
    for (int i = 0; i < depth; ++i) {
        nested += tag(0x0040, 0xA730) + QByteArray("SQ") + QByteArray(2, '\0') + undefined;
        nested += tag(0xFFFE, 0xE000) + undefined;
    }
    nested += tag(0x0040, 0xA160) + QByteArray("UT") + QByteArray(2, '\0') + QByteArray("\x04\0\0\0", 4) + "leaf";
    for (int i = 0; i < depth; ++i) {
        nested += tag(0xFFFE, 0xE00D) + QByteArray(4, '\0');
        nested += tag(0xFFFE, 0xE0DD) + QByteArray(4, '\0');
    }
    QByteArray out = validFile;
    const qsizetype pixelData = out.indexOf(tag(0x7FE0, 0x0010), dataSetStart(out));
    out.insert(pixelData, nested);
    return out;
}

// Where a JPEG family stream's last byte of data ends: at its end-of-image marker and the fill bytes
// before it.
qsizetype streamDataEnd(const QByteArray& stream)
{
    qsizetype end = stream.lastIndexOf(QByteArray("\xFF\xD9", 2));
    while (end > 0 && uchar(stream[end - 1]) == 0xFF)
        --end;
    return end;
}

// The image, 40 x 48 unsigned, with noise on a ramp up to top: long code streams of many code lengths.
factory::DicomImageOptions noisy(factory::DicomImageOptions o, int top)
{
    o.rows = 40;
    o.columns = 48;
    o.pixelSigned = false;
    const int samples = o.photometric == factory::Photometric::Rgb ? 3 : 1;
    quint32 state = 12345;
    for (int i = 0; i < o.rows * o.columns * samples * std::max(1, o.frames); ++i) {
        state = state * 1103515245u + 12345u;
        o.pixelValues.push_back(int32_t((i * 7 + int(state >> 16) % 200) % (top + 1)));
    }
    return o;
}

class DicomFileCheckTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }

    QByteArray write(const QString& name, factory::DicomImageOptions options, const QString& uid)
    {
        options.transferSyntaxUid = uid;
        return readFile(factory::writeDicomImage(dir.path(), name, options).path);
    }
    QByteArray ct(const QString& uid = QString::fromLatin1(factory::ts::ExplicitVrLittleEndian))
    {
        return write(QStringLiteral("ct.dcm"), factory::ctOptions(), uid);
    }

    QTemporaryDir dir;
};

TEST_F(DicomFileCheckTest, AcceptsValidFilesOfEveryTransferSyntaxAndGdcmDecodesThem)
{
    QStringList syntaxes = {QString::fromLatin1(factory::ts::ImplicitVrLittleEndian),
                            QString::fromLatin1(factory::ts::ExplicitVrLittleEndian),
                            QString::fromLatin1(factory::ts::ExplicitVrBigEndian)};
    syntaxes += factory::compressedTransferSyntaxes();
    struct Kind {
        const char* name;
        factory::DicomImageOptions options;
    };
    const Kind kinds[] = {{"ct", factory::ctOptions()},
                          {"multiframe", factory::multiFrameOptions(3)},
                          {"enhanced", factory::enhancedCtOptions(3)},
                          {"nm", factory::nmReconTomoOptions(2)},
                          {"pet", factory::petOptions()},
                          {"mono1", factory::monochrome1Options()},
                          {"rgb", factory::rgbOptions(0)},
                          {"rgb_planar", factory::rgbOptions(1)},
                          {"eight_bit", factory::eightBitOptions()}};
    int checkedFiles = 0;
    for (const QString& uid : syntaxes) {
        for (const Kind& kind : kinds) {
            const bool eightBitOnly = uid == QLatin1String(factory::ts::JpegBaseline);
            if (eightBitOnly && kind.options.bitsAllocated != 8)
                continue;
            SCOPED_TRACE(QStringLiteral("%1 %2").arg(QLatin1String(kind.name), uid).toStdString());
            QByteArray bytes;
            try {
                bytes = write(QStringLiteral("%1_%2.dcm").arg(QLatin1String(kind.name), uid), kind.options, uid);
            } catch (const std::runtime_error&) {
                continue; // a combination GDCM cannot write (planar RGB in some codecs)
            }
            const auto result = checkDicomBytesStructure(bytes);
            EXPECT_TRUE(result.ok) << result.reason.toStdString();
            EXPECT_TRUE(checkDicomFileStructure(QDir(dir.path()).filePath(
                            QStringLiteral("%1_%2.dcm").arg(QLatin1String(kind.name), uid))).ok);
            const GdcmOutcome gdcm = readWithGdcm(bytes);
            EXPECT_TRUE(gdcm.read);
            EXPECT_TRUE(gdcm.decoded);
            ++checkedFiles;
        }
    }
    EXPECT_GE(checkedFiles, 50);
}

// Both checks say where native pixel data stands (readers skip GDCM's copy of it by that): its
// value runs to the end of these files and holds every frame. Encapsulated pixel data has no
// defined length, so neither check gives one.
TEST_F(DicomFileCheckTest, BothChecksSayWhereNativePixelDataStands)
{
    struct Case {
        const char* syntax;
        factory::DicomImageOptions options;
        int elementHeader; // bytes of the Pixel Data element's tag, VR and length; 0: encapsulated
    };
    factory::DicomImageOptions rgb = factory::rgbOptions(0);
    const Case cases[] = {
        {factory::ts::ExplicitVrLittleEndian, factory::ctOptions(), 12},
        {factory::ts::ImplicitVrLittleEndian, factory::ctOptions(), 8},
        {factory::ts::ExplicitVrLittleEndian, factory::multiFrameOptions(3), 12},
        {factory::ts::ExplicitVrLittleEndian, rgb, 12},
        {factory::ts::ExplicitVrBigEndian, factory::ctOptions(), 12},
        {"1.2.840.10008.1.2.4.70", factory::ctOptions(), 0},
        {"1.2.840.10008.1.2.5", factory::ctOptions(), 0},
    };
    for (const Case& c : cases) {
        const QString uid = QString::fromLatin1(c.syntax);
        SCOPED_TRACE(uid.toStdString());
        const QByteArray bytes = write(QStringLiteral("where.dcm"), c.options, uid);
        const qint64 samples = c.options.photometric == factory::Photometric::Rgb ? 3 : 1;
        const qint64 valueLength =
            qint64(c.options.rows) * c.options.columns * c.options.frames * samples * (c.options.bitsAllocated / 8);
        for (const DicomFileCheckResult& result : {checkDicomBytesStructure(bytes), checkDicomBytesHeaderStructure(bytes)}) {
            ASSERT_TRUE(result.ok) << result.reason.toStdString();
            if (c.elementHeader == 0) {
                EXPECT_EQ(result.pixelDataOffset, -1);
                EXPECT_EQ(result.pixelDataLength, -1);
                continue;
            }
            EXPECT_EQ(result.pixelDataLength, valueLength);
            EXPECT_EQ(result.pixelDataOffset, bytes.size() - valueLength);
            const QByteArray tagBytes = uid == QLatin1String(factory::ts::ExplicitVrBigEndian)
                                            ? QByteArray::fromHex("7fe00010")
                                            : QByteArray::fromHex("e07f1000");
            EXPECT_EQ(bytes.mid(result.pixelDataOffset - c.elementHeader, 4), tagBytes);
        }
    }
}

// Zeros after the data set end it, in every uncompressed and compressed syntax: the check says
// where, so readers hand GDCM the data set alone. Other bytes there are refused as what they are.
TEST_F(DicomFileCheckTest, ZeroPaddingEndsTheDataSetAndOtherTrailingBytesAreRefused)
{
    QStringList syntaxes = {QString::fromLatin1(factory::ts::ImplicitVrLittleEndian),
                            QString::fromLatin1(factory::ts::ExplicitVrLittleEndian),
                            QString::fromLatin1(factory::ts::ExplicitVrBigEndian), QStringLiteral("1.2.840.10008.1.2.5")};
    for (const QString& uid : syntaxes) {
        SCOPED_TRACE(uid.toStdString());
        const QByteArray plain = write(QStringLiteral("padded.dcm"), factory::multiFrameOptions(2), uid);
        ASSERT_EQ(checkDicomBytesStructure(plain).dataSetEnd, plain.size());
        const struct {
            const char* name;
            QByteArray tail;
            const char* refusal; // nullptr: read up to the padding
        } cases[] = {
            {"3 zeros", QByteArray(3, '\0'), nullptr},
            {"1 KB of zeros", QByteArray(1024, '\0'), nullptr},
            {"1 MB of zeros", QByteArray(1024 * 1024, '\0'), nullptr},
            {"garbage", QByteArray(64, '\x5A'), "neither data elements nor zero padding"},
            {"zeros, then garbage", QByteArray(512, '\0') + QByteArray(8, '\x01'), "neither data elements nor zero padding"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const QByteArray bytes = plain + c.tail;
            const DicomFileCheckResult result = checkDicomBytesStructure(bytes);
            const DicomFileCheckResult fromFile = checkDicomFileStructure(writeFile(dir.path(), QStringLiteral("tail.dcm"), bytes));
            EXPECT_EQ(fromFile.ok, result.ok);
            EXPECT_EQ(fromFile.dataSetEnd, result.dataSetEnd);
            if (c.refusal) {
                EXPECT_FALSE(result.ok);
                EXPECT_TRUE(result.reason.contains(QLatin1String(c.refusal))) << result.reason.toStdString();
                continue;
            }
            ASSERT_TRUE(result.ok) << result.reason.toStdString();
            EXPECT_EQ(result.dataSetEnd, plain.size());
            EXPECT_TRUE(checkDicomBytesStructure(bytes.first(result.dataSetEnd)).ok);
        }
    }
}

TEST_F(DicomFileCheckTest, AcceptsFilesWithoutPreambleButRefusesBareDataSets)
{
    const QByteArray explicitFile = ct();
    const QByteArray implicitFile = ct(QString::fromLatin1(factory::ts::ImplicitVrLittleEndian));
    const QByteArray bigFile = ct(QString::fromLatin1(factory::ts::ExplicitVrBigEndian));
    const QByteArray accepted[] = {
        explicitFile.mid(132),                          // file meta, no preamble
        nestedSequences(explicitFile, 10),              // moderately nested sequences
    };
    for (const QByteArray& bytes : accepted) {
        const auto result = checkDicomBytesStructure(bytes);
        EXPECT_TRUE(result.ok) << result.reason.toStdString();
        EXPECT_TRUE(readWithGdcm(bytes).decoded);
    }
    // GDCM reads bare data sets through its ACR-NEMA reader, which asserts on many
    // inputs: they are refused although GDCM would read these well-formed ones. Behind the
    // meta information made for them they pass, and GDCM reads them as the files they came from.
    const QByteArray refused[] = {
        implicitFile.mid(dataSetStart(implicitFile)),
        explicitFile.mid(dataSetStart(explicitFile)),
        bigFile.mid(dataSetStart(bigFile)),
    };
    const QByteArray sources[] = {implicitFile, explicitFile, bigFile};
    for (int i = 0; i < 3; ++i) {
        const QByteArray& bytes = refused[i];
        EXPECT_FALSE(checkDicomBytesStructure(bytes).ok);
        QByteArray holder;
        const QByteArray readable = data::dicom::withFileMetaInformation(bytes, holder).toByteArray();
        const auto result = checkDicomBytesStructure(readable);
        EXPECT_TRUE(result.ok) << result.reason.toStdString();
        const auto read = readWithGdcm(readable);
        EXPECT_TRUE(read.decoded);
        EXPECT_EQ(read.pixels, readWithGdcm(sources[i]).pixels);
    }
}

TEST_F(DicomFileCheckTest, RefusesMalformedFilesWithAReason)
{
    const QByteArray valid = ct();
    const QByteArray implicitFile = ct(QString::fromLatin1(factory::ts::ImplicitVrLittleEndian));
    const QByteArray jpegLs = write(QStringLiteral("jls.dcm"), factory::multiFrameOptions(2),
                                    QString::fromLatin1(factory::ts::JpegLsLossless));
    const QByteArray rle = write(QStringLiteral("rle.dcm"), factory::ctOptions(), QString::fromLatin1(factory::ts::Rle));
    const QByteArray jpegLsRgb = write(QStringLiteral("jlsrgb.dcm"), factory::rgbOptions(0),
                                       QString::fromLatin1(factory::ts::JpegLsLossless));
    const QByteArray jpeg = write(QStringLiteral("jpeg.dcm"), factory::eightBitOptions(),
                                  QString::fromLatin1(factory::ts::JpegBaseline));
    const QByteArray jpegLossless = write(QStringLiteral("jpegll.dcm"), factory::multiFrameOptions(2),
                                          QString::fromLatin1(factory::ts::JpegLossless));
    const QByteArray jpegFrame = dataFragments(jpeg).value(0);
    ASSERT_EQ(dataFragments(jpegLossless).size(), 2);
    ASSERT_TRUE(jpegFrame.startsWith("\xFF\xD8"));
    const qsizetype jpegSplit = (jpegScanData(jpegFrame) + 8) & ~qsizetype(1); // inside the scan, even

    struct Case {
        const char* name;
        std::function<QByteArray()> make;
    };
    const std::vector<Case> cases = {
        {"empty file", [] { return QByteArray(); }},
        {"preamble and DICM only", [] { return preamble(); }},
        {"cut inside the file meta information", [&] { return valid.left(300); }},
        {"random bytes", [] { return randomBytes(4096, 17); }},
        {"random bytes after a valid preamble", [] { return preamble() + randomBytes(4000, 23); }},
        {"element length past the end of the file",
         [&] {
             QByteArray b = valid;
             put16(b, findExplicit(b, 0x0010, 0x0010, "PN") + 6, 0xFFF0);
             return b;
         }},
        {"implicit element length past the end of the file",
         [&] {
             QByteArray b = implicitFile;
             put32(b, findImplicit(b, 0x0010, 0x0010) + 4, 0x7FFFFFF0);
             return b;
         }},
        {"pixel data length past the end of the file",
         [&] {
             QByteArray b = valid;
             put32(b, findExplicit(b, 0x7FE0, 0x0010, "OW") + 8, quint32(b.size()));
             return b;
         }},
        {"sequence nested 300 levels deep", [&] { return nestedSequences(valid, 300); }},
        {"sequence without its delimiters",
         [&] {
             QByteArray b = nestedSequences(valid, 3);
             return b.remove(b.indexOf(QByteArray("leaf")) + 4, 16);
         }},
        {"Rows and Columns 0",
         [&] {
             QByteArray b = valid;
             setUs(b, 0x0028, 0x0010, 0);
             setUs(b, 0x0028, 0x0011, 0);
             return b;
         }},
        {"Rows and Columns 65535 with few pixel bytes",
         [&] {
             QByteArray b = valid;
             setUs(b, 0x0028, 0x0010, 65535);
             setUs(b, 0x0028, 0x0011, 65535);
             return b;
         }},
        {"Rows and Columns 65535 in RLE",
         [&] {
             QByteArray b = rle;
             setUs(b, 0x0028, 0x0010, 65535);
             setUs(b, 0x0028, 0x0011, 65535);
             return b;
         }},
        {"Rows that disagree with the JPEG-LS frames",
         [&] {
             QByteArray b = jpegLs;
             setUs(b, 0x0028, 0x0010, 65535);
             return b;
         }},
        {"Bits Allocated 0",
         [&] {
             QByteArray b = valid;
             setUs(b, 0x0028, 0x0100, 0);
             return b;
         }},
        {"High Bit 8 with Bits Allocated 8",
         [&] {
             QByteArray b = jpeg;
             setUs(b, 0x0028, 0x0101, 7);
             setUs(b, 0x0028, 0x0102, 8);
             return b;
         }},
        {"Bits Allocated 32 in JPEG",
         [&] {
             QByteArray b = jpeg;
             setUs(b, 0x0028, 0x0100, 32);
             return b;
         }},
        {"Samples per Pixel 2",
         [&] {
             QByteArray b = valid;
             setUs(b, 0x0028, 0x0002, 2);
             return b;
         }},
        {"Planar Configuration 2 in JPEG-LS",
         [&] {
             QByteArray b = jpegLsRgb;
             setUs(b, 0x0028, 0x0006, 2);
             return b;
         }},
        {"PALETTE COLOR without lookup tables",
         [&] {
             QByteArray b = valid;
             const qsizetype at = findExplicit(b, 0x0028, 0x0004, "CS");
             b.replace(at + 8, le16(b, at + 6), "PALETTE COLOR ");
             put16(b, at + 6, 14);
             return b;
         }},
        {"Rows with a VR the dictionary does not allow",
         [&] {
             QByteArray b = valid;
             const qsizetype at = findExplicit(b, 0x0028, 0x0010, "US");
             b[at + 4] = 'D';
             b[at + 5] = 'A';
             return b;
         }},
        // GDCM feeds libjpeg one fragment at a time: each fragment either starts an image
        // (whose header libjpeg must read without a warning) or continues the unfinished one.
        {"second JPEG image in a one-frame file", [&] { return withFragments(jpeg, {jpegFrame, jpegFrame}); }},
        {"JPEG fragment that neither starts nor continues an image",
         [&] { return withFragments(jpeg, {jpegFrame, QByteArray(8, '\x11')}); }},
        {"JPEG fragment that starts an image before the previous one ended",
         [&] { return withFragments(jpeg, {jpegFrame.left(jpegSplit), jpegFrame}); }},
        {"JPEG marker inside a fragment that continues an image",
         [&] {
             const qsizetype sof = jpegFrame.indexOf(QByteArray("\xFF\xC0", 2));
             const QByteArray frameHeader = jpegFrame.mid(sof, 2 + 11);
             return withFragments(jpeg, {jpegFrame.left(jpegSplit), frameHeader + jpegFrame.mid(jpegSplit)});
         }},
        {"JPEG image cut short across fragments",
         [&] {
             return withFragments(jpeg, {jpegFrame.left(jpegSplit),
                                         jpegFrame.mid(jpegSplit, jpegFrame.size() - jpegSplit - 4)});
         }},
        {"overlay data shorter than its Rows and Columns",
         [&] {
             factory::DicomImageOptions o = factory::ctOptions();
             o.extraElements = {factory::usElement(0x6000, 0x0010, {4096}), factory::usElement(0x6000, 0x0011, {4096}),
                                factory::textElement(0x6000, 0x0040, "CS", "G"), factory::ssElement(0x6000, 0x0050, {1, 1}),
                                factory::usElement(0x6000, 0x0100, {1}), factory::usElement(0x6000, 0x0102, {0}),
                                factory::textElement(0x6000, 0x3000, "OW", QByteArray(32, '\x5A'))};
             return write(QStringLiteral("overlay.dcm"), o, QString::fromLatin1(factory::ts::ExplicitVrLittleEndian));
         }},
        {"unknown transfer syntax",
         [&] {
             QByteArray b = valid;
             const qsizetype at = b.indexOf("1.2.840.10008.1.2.1\0", 132);
             b[at + 18] = '9';
             return b;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray bytes = c.make();
        const auto fromBytes = checkDicomBytesStructure(bytes);
        EXPECT_FALSE(fromBytes.ok);
        EXPECT_FALSE(fromBytes.reason.isEmpty());
        const auto fromFile = checkDicomFileStructure(
            writeFile(dir.path(), QString::fromLatin1(c.name).replace(QLatin1Char(' '), QLatin1Char('_')), bytes));
        EXPECT_FALSE(fromFile.ok);
        EXPECT_EQ(fromFile.reason, fromBytes.reason);
    }
    // Reading goes on: a good file after all of them still reads and decodes.
    EXPECT_TRUE(checkDicomBytesStructure(valid).ok);
    EXPECT_TRUE(readWithGdcm(valid).decoded);
}

// Writers may split a frame over several fragments: GDCM then resumes the decoder
// with each one, and the pixels are the same as from one fragment.
TEST_F(DicomFileCheckTest, JpegFramesSplitOverFragmentsAreAcceptedAndDecodeAlike)
{
    const QByteArray files[] = {
        write(QStringLiteral("jpeg.dcm"), factory::eightBitOptions(), QString::fromLatin1(factory::ts::JpegBaseline)),
        write(QStringLiteral("jpegll.dcm"), factory::multiFrameOptions(2), QString::fromLatin1(factory::ts::JpegLossless)),
    };
    for (const QByteArray& file : files) {
        const GdcmOutcome whole = readWithGdcm(file);
        ASSERT_TRUE(whole.decoded);
        const QList<QByteArray> frames = dataFragments(file);
        const QByteArray first = frames.first();
        for (qsizetype at = jpegScanData(first) + 1; at < first.size() - 1; at += 5) {
            const qsizetype even = at & ~qsizetype(1);
            SCOPED_TRACE(even);
            QList<QByteArray> split = frames;
            split.replace(0, first.mid(even));
            split.prepend(first.left(even));
            const QByteArray bytes = withFragments(file, split);
            const auto result = checkDicomBytesStructure(bytes);
            ASSERT_TRUE(result.ok) << result.reason.toStdString();
            const GdcmOutcome outcome = readWithGdcm(bytes);
            EXPECT_TRUE(outcome.decoded);
            EXPECT_EQ(outcome.pixels, whole.pixels);
        }
    }
}

// Frame 1 of a file through the viewer's file loader: its pixels, or the failure text.
struct LoadOutcome {
    QByteArray pixels;
    std::string failure;
};

// A frame of a file read already keeps the decode of the first.
LoadOutcome loadFrame(const QString& path, int frame)
{
    const auto loader = data::dicom::wadouri::createFileImageLoader();
    const auto load = loader(data::dicom::wadouri::buildFileImageId(path, frame),
                             data::dicom::loaders::ImageRequestIntent::Display);
    LoadOutcome outcome;
    if (!load || !velmora::test::waitForFuture(load->future)) {
        outcome.failure = "no result";
        return outcome;
    }
    try {
        outcome.pixels = data::dicom::futures::takeResult(load->future).pixelData;
    } catch (const std::runtime_error& error) {
        outcome.failure = error.what();
    }
    return outcome;
}

LoadOutcome loadFirstFrame(const QString& path)
{
    data::dicom::wadouri::DataSetCacheManager::instance().purge();
    return loadFrame(path, 1);
}

// The file's one frame cut at each offset and closed with its end marker: fails to load, with a reason.
void expectCutFramesFail(const QString& folder, const QByteArray& file, std::initializer_list<qsizetype> offsets)
{
    const QByteArray frame = dataFragments(file).value(0);
    for (const qsizetype at : offsets) {
        SCOPED_TRACE(at);
        const QByteArray cut = frame.left(at) + QByteArray("\xFF\xD9", 2);
        const LoadOutcome failed = loadFirstFrame(writeFile(folder, QStringLiteral("cut.dcm"), withFragments(file, {cut})));
        EXPECT_TRUE(failed.pixels.isEmpty()) << "tail " << frame.mid(at - 8).toHex(' ').toStdString();
        EXPECT_NE(failed.failure, "");
    }
}

bool runTool(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        ADD_FAILURE() << program.toStdString() << " failed: " << process.readAllStandardError().toStdString();
        return false;
    }
    return true;
}

// Every frame's samples as pydicom reads them from each file dcmtk decoded, in the dtype given with
// it: one python3 for all of them. Empty when python3 has no pydicom or numpy (`missing` is set).
QList<QByteArray> pydicomPixels(const QString& folder, const QList<std::pair<QString, const char*>>& files, bool* missing)
{
    *missing = false;
    QStringList arguments{QStringLiteral("-c"), QStringLiteral(
        "import sys\n"
        "try:\n"
        "    import numpy as np, pydicom\n"
        "except ImportError:\n"
        "    sys.exit(77)\n"
        "a = sys.argv[1:]\n"
        "for i in range(0, len(a), 3):\n"
        "    np.ascontiguousarray(pydicom.dcmread(a[i]).pixel_array).astype(a[i + 2]).tofile(a[i + 1])\n")};
    QStringList outputs;
    for (const auto& [file, dtype] : files) {
        outputs.append(QDir(folder).filePath(QStringLiteral("pydicom%1.raw").arg(outputs.size())));
        QFile::remove(outputs.last());
        arguments << file << outputs.last() << QString::fromLatin1(dtype);
    }
    QProcess process;
    process.start(QStringLiteral("/usr/bin/python3"), arguments);
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit) {
        ADD_FAILURE() << "python3 did not finish";
        return {};
    }
    if (process.exitCode() == 77) {
        *missing = true;
        return {};
    }
    if (process.exitCode() != 0) {
        ADD_FAILURE() << "python3 failed: " << process.readAllStandardError().toStdString();
        return {};
    }
    QList<QByteArray> pixels;
    for (const QString& output : outputs)
        pixels.append(readFile(output));
    return pixels;
}

// A fragment whose stream has odd length ends with EOI and one pad byte. Writers put any value
// there (dcmtk's JPEG-LS near-lossless encoder leaves what its buffer held), or instead put a
// fill byte before EOI (FF FF D9), which is moved here behind it. The pad byte of every such
// fragment gets one of these values in turn.
QList<QByteArray> withPadBytes(QList<QByteArray> fragments, int* padded)
{
    static const char kPads[] = {'\xD9', '\xFF', '\x5A', '\x01', '\x80'};
    const auto at = [](const QByteArray& f, qsizetype fromEnd) { return uchar(f[f.size() - fromEnd]); };
    *padded = 0;
    for (QByteArray& f : fragments) {
        if (f.size() < 4)
            continue;
        if (at(f, 3) == 0xFF && at(f, 2) == 0xFF && at(f, 1) == 0xD9)
            f = f.left(f.size() - 3) + QByteArray("\xFF\xD9", 2) + '\0';
        if (at(f, 3) == 0xFF && at(f, 2) == 0xD9)
            f[f.size() - 1] = kPads[(*padded)++ % sizeof kPads];
    }
    return fragments;
}

// JPEG-LS near-lossless frames written by dcmtk, JPEG baseline and lossless too, whose EOI is
// followed by a pad byte that is not zero: taken by the check and decoded, frame by frame
// through the viewer's loader, to the samples dcmtk decodes from the same file. JPEG 2000 (no
// dcmtk codec; lossless here) to the samples of the file it was made from.
TEST_F(DicomFileCheckTest, FramesWithAnyPadByteAfterTheirEndMarkerDecodeAsDcmtkDoes)
{
    struct Case {
        const char* name;
        const char* encoder;
        QStringList encoderOptions;
        const char* decoder; // dcmtk's; none: the codec is lossless, the source is the reference
        int bits;
    };
    const Case cases[] = {
        {"jpegls_near_lossless", "dcmcjpls", {QStringLiteral("--encode-nearlossless")}, "dcmdjpls", 16},
        {"jpegls_lossless", "dcmcjpls", {QStringLiteral("--encode-lossless")}, "dcmdjpls", 16},
        {"jpeg_baseline", "dcmcjpeg", {QStringLiteral("--encode-baseline")}, "dcmdjpeg", 8},
        {"jpeg_lossless", "dcmcjpeg", {QStringLiteral("--encode-lossless-sv1")}, "dcmdjpeg", 16},
        {"jpeg2000", "gdcmconv", {QStringLiteral("--j2k")}, nullptr, 16},
    };
    constexpr int kFrames = 12;
    // Each case's padded file; the files whose pixels pydicom reads as the reference beside them.
    struct Made {
        QString padded;
        qsizetype frameBytes = 0;
    };
    QList<Made> made;
    QList<std::pair<QString, const char*>> references;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        factory::DicomImageOptions o = factory::multiFrameOptions(kFrames);
        o.rows = 37;
        o.columns = 41;
        o.bitsAllocated = c.bits;
        o.bitsStored = c.bits == 8 ? 8 : 12;
        o.pixelSigned = false;
        o.rescaleIntercept.reset();
        o.rescaleSlope.reset();
        // Smooth ramps with noise: streams of many lengths, odd and even.
        QRandomGenerator rng(77);
        const int top = (1 << o.bitsStored) - 1;
        for (int f = 0; f < kFrames; ++f)
            for (int r = 0; r < o.rows; ++r)
                for (int col = 0; col < o.columns; ++col)
                    o.pixelValues.push_back(std::min(top, (col * 37 + r * 11 + f * 101) % (top - 64) + int(rng.bounded(64))));
        const QString name = QString::fromLatin1(c.name);
        const QString source = factory::writeDicomImage(dir.path(), name + QStringLiteral("_src.dcm"), o).path;
        const QString encoded = QDir(dir.path()).filePath(name + QStringLiteral("_enc.dcm"));
        ASSERT_TRUE(runTool(QString::fromLatin1(c.encoder), c.encoderOptions + QStringList{source, encoded}));
        const QByteArray original = readFile(encoded);
        ASSERT_EQ(dataFragments(original).size(), kFrames);
        int padded = 0;
        const QByteArray bytes = withFragments(original, withPadBytes(dataFragments(original), &padded));
        ASSERT_GE(padded, 3) << "too few frames with a pad byte to tell anything";
        const QString path = writeFile(dir.path(), name + QStringLiteral("_padded.dcm"), bytes);

        const DicomFileCheckResult check = checkDicomFileStructure(path);
        ASSERT_TRUE(check.ok) << check.reason.toStdString();
        QString decoded = source;
        if (c.decoder) {
            decoded = QDir(dir.path()).filePath(name + QStringLiteral("_dcmtk.dcm"));
            ASSERT_TRUE(runTool(QString::fromLatin1(c.decoder), {path, decoded}));
        }
        made.append({path, qsizetype(o.rows) * o.columns * (c.bits / 8)});
        references.append({decoded, c.bits == 8 ? "uint8" : "<u2"});
    }
    bool missing = false;
    const QList<QByteArray> expectedPixels = pydicomPixels(dir.path(), references, &missing);
    if (missing)
        GTEST_SKIP() << "pydicom missing";
    ASSERT_EQ(expectedPixels.size(), made.size());
    for (qsizetype n = 0; n < made.size(); ++n) {
        SCOPED_TRACE(cases[n].name);
        const QByteArray& expected = expectedPixels[n];
        const qsizetype frameBytes = made[n].frameBytes;
        ASSERT_EQ(expected.size(), frameBytes * kFrames);
        for (int frame = 1; frame <= kFrames; ++frame) {
            SCOPED_TRACE(frame);
            data::dicom::wadouri::DataSetCacheManager::instance().purge();
            const auto loader = data::dicom::wadouri::createFileImageLoader();
            const auto load = loader(data::dicom::wadouri::buildFileImageId(made[n].padded, frame),
                                     data::dicom::loaders::ImageRequestIntent::Display);
            ASSERT_TRUE(load && velmora::test::waitForFuture(load->future));
            QByteArray pixels;
            try {
                pixels = data::dicom::futures::takeResult(load->future).pixelData;
            } catch (const std::runtime_error& error) {
                FAIL() << error.what();
            }
            EXPECT_TRUE(pixels == expected.mid(qsizetype(frame - 1) * frameBytes, frameBytes));
        }
    }
}

// Writers split a frame's code stream over several fragments, with or without a basic offset
// table: every frame of every compressed syntax is found, taken by the check and decoded to the
// samples dcmtk (gdcmconv for JPEG 2000) decodes. Pixel data whose frames cannot be told apart, or
// whose offset table or frame count does not fit its fragments, is refused with the reason, by the
// check and by the loader alike. A file with one frame cut short is taken: that frame fails to
// load, the others decode as the uncut file's do.
TEST_F(DicomFileCheckTest, FramesOverSeveralFragmentsDecodeAsDcmtkDoes)
{
    QString error;
    const QList<factory::FragmentedFramesFile> files = factory::writeFragmentedFrames(dir.path(), &error);
    ASSERT_FALSE(files.isEmpty()) << error.toStdString();
    for (const factory::FragmentedFramesFile& file : files) {
        SCOPED_TRACE(file.name.toStdString());
        const DicomFileCheckResult check = checkDicomFileStructure(file.path);
        data::dicom::wadouri::DataSetCacheManager::instance().purge();
        if (!file.decodes) {
            EXPECT_FALSE(check.ok);
            EXPECT_TRUE(check.reason.contains(file.reason)) << check.reason.toStdString();
            const LoadOutcome loaded = loadFrame(file.path, 1);
            EXPECT_TRUE(loaded.pixels.isEmpty());
            EXPECT_TRUE(QString::fromStdString(loaded.failure).contains(file.reason)) << loaded.failure;
            continue;
        }
        ASSERT_TRUE(check.ok) << check.reason.toStdString();
        // The check names the frames it sees damaged (a cut its decoder alone finds it leaves out).
        for (const data::dicom::BrokenFrame& broken : check.brokenFrames)
            EXPECT_TRUE(file.brokenFrames.contains(broken.frame)) << broken.frame;
        ASSERT_EQ(file.reference.size(), file.frameBytes * file.frames);
        for (int frame = 1; frame <= file.frames; ++frame) {
            SCOPED_TRACE(frame);
            const LoadOutcome loaded = loadFrame(file.path, frame);
            if (file.brokenFrames.contains(frame)) {
                EXPECT_TRUE(loaded.pixels.isEmpty());
                EXPECT_NE(loaded.failure, "");
                continue;
            }
            EXPECT_EQ(loaded.failure, "");
            EXPECT_TRUE(loaded.pixels == file.reference.mid(qsizetype(frame - 1) * file.frameBytes, file.frameBytes));
        }
    }
}

// A frame cut anywhere in its code stream, and then closed with its end marker (RLE: cut), never
// loads as if whole, whatever the coding: every JPEG process the viewer reads (8- and 12-bit
// sequential and progressive, lossless, grey and colour), JPEG-LS, JPEG 2000 and RLE, as dcmtk's
// and GDCM's encoders write them.
TEST_F(DicomFileCheckTest, AFrameCutAnywhereNeverLoadsAsIfWhole)
{
    factory::DicomImageOptions twelve = factory::mrOptions();
    twelve.bitsStored = 12;
    const QString grey8 = factory::writeDicomImage(dir.path(), QStringLiteral("grey8.dcm"), noisy(factory::eightBitOptions(), 255)).path;
    const QString grey12 = factory::writeDicomImage(dir.path(), QStringLiteral("grey12.dcm"), noisy(twelve, 4095)).path;
    const QString rgb = factory::writeDicomImage(dir.path(), QStringLiteral("rgb.dcm"), noisy(factory::rgbOptions(), 255)).path;
    struct Case {
        const char* name;
        const char* encoder;
        QStringList options;
        QString source;
    };
    const Case cases[] = {
        {"baseline", "dcmcjpeg", {"--encode-baseline"}, grey8},
        {"extended 12-bit", "dcmcjpeg", {"--encode-extended"}, grey12},
        {"spectral selection", "dcmcjpeg", {"--encode-spectral"}, grey8},
        {"progressive", "dcmcjpeg", {"--encode-progressive"}, grey8},
        {"progressive 12-bit", "dcmcjpeg", {"--encode-progressive"}, grey12},
        {"lossless", "dcmcjpeg", {"--encode-lossless"}, grey12},
        {"lossless, selection value 1", "dcmcjpeg", {"--encode-lossless-sv1"}, grey12},
        {"lossless colour", "dcmcjpeg", {"--encode-lossless-sv1"}, rgb},
        {"JPEG-LS", "dcmcjpls", {"--encode-lossless"}, grey12},
        {"JPEG-LS near-lossless", "dcmcjpls", {"--encode-nearlossless"}, grey12},
        {"JPEG 2000", "gdcmconv", {"--j2k"}, grey12},
        {"JPEG 2000 lossy", "gdcmconv", {"--j2k", "--lossy", "--irreversible", "-q", "30"}, grey12},
        {"RLE", "dcmcrle", {}, grey12},
        {"RLE colour", "dcmcrle", {}, rgb},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString whole = dir.filePath(QStringLiteral("whole%1.dcm").arg(number++));
        ASSERT_TRUE(runTool(QString::fromLatin1(c.encoder), c.options + QStringList{c.source, whole}));
        ASSERT_EQ(loadFirstFrame(whole).failure, "");
        const QByteArray file = readFile(whole);
        const QList<QByteArray> fragments = dataFragments(file);
        ASSERT_EQ(fragments.size(), 1);
        const QByteArray frame = fragments.first();
        const bool rle = QByteArray(c.encoder) == "dcmcrle";
        // Where the stream's last needed byte ends: at its end marker and the fill bytes before it;
        // an RLE segment may end with a pad byte.
        const qsizetype end = rle ? frame.size() - 2 : streamDataEnd(frame);
        ASSERT_GT(end, 64);
        QList<qsizetype> cuts;
        for (qsizetype at = 2; at < end - 4; at += std::max<qsizetype>(1, end / 40))
            cuts.append(at);
        for (qsizetype at = end - 4; at < end; ++at)
            cuts.append(at);
        for (const qsizetype at : cuts) {
            SCOPED_TRACE(at);
            const QByteArray cut = frame.left(at) + (rle ? QByteArray() : QByteArray("\xFF\xD9", 2));
            const LoadOutcome loaded =
                loadFirstFrame(writeFile(dir.path(), QStringLiteral("cut.dcm"), withFragments(file, {cut})));
            EXPECT_TRUE(loaded.pixels.isEmpty()) << "stream end " << end << ", tail " << frame.mid(at - 8).toHex(' ').toStdString();
            EXPECT_NE(loaded.failure, "");
        }
    }
}

// JPEG-LS streams of every kind dcmtk writes (flat areas that CharLS codes as runs, noise, 8 to 16
// bits, near-lossless, thresholds and reset of their own, colour in lines or in scans of their own)
// load as dcmdjpls decodes them; each cut in its last byte or halfway, and closed with its end
// marker, fails to load. Colour interleaved by sample is left to CharLS alone.
TEST_F(DicomFileCheckTest, JpegLsStreamsOfEveryKindLoadWholeAndFailCut)
{
    // Flat top half, a ramp, then noise: run mode, regular mode and every context.
    const auto image = [](factory::DicomImageOptions o, int top) {
        o = noisy(o, top);
        const int samples = o.photometric == factory::Photometric::Rgb ? 3 : 1;
        for (int i = 0; i < o.rows * o.columns * samples / 2; ++i)
            o.pixelValues[size_t(i)] = i < o.columns * samples * 5 ? top / 3 : (i % 7 == 0 ? top : top / 3);
        return o;
    };
    factory::DicomImageOptions twelve = factory::mrOptions();
    twelve.bitsStored = 12;
    factory::DicomImageOptions sixteen = factory::mrOptions();
    sixteen.bitsStored = 16;
    const QString grey8 = factory::writeDicomImage(dir.path(), QStringLiteral("g8.dcm"), image(factory::eightBitOptions(), 255)).path;
    const QString grey12 = factory::writeDicomImage(dir.path(), QStringLiteral("g12.dcm"), image(twelve, 4095)).path;
    const QString grey16 = factory::writeDicomImage(dir.path(), QStringLiteral("g16.dcm"), image(sixteen, 65535)).path;
    const QString rgb = factory::writeDicomImage(dir.path(), QStringLiteral("rgb.dcm"), image(factory::rgbOptions(), 255)).path;
    struct Case {
        const char* name;
        QStringList options;
        QString source;
        bool checked; // read through here as well as by CharLS
    };
    const Case cases[] = {
        {"8-bit", {}, grey8, true},
        {"12-bit", {}, grey12, true},
        {"16-bit", {}, grey16, true},
        {"12-bit, cooked", {"+pc"}, grey12, true},
        {"near-lossless 1", {"+en", "+md", "1"}, grey12, true},
        {"near-lossless 5, 8-bit", {"+en", "+md", "5"}, grey8, true},
        {"thresholds and reset", {"+t1", "5", "+t2", "11", "+t3", "40", "+rs", "16"}, grey8, true},
        {"colour by lines", {"+il"}, rgb, true},
        {"colour by scans", {"+in"}, rgb, true},
        {"colour near-lossless by lines", {"+en", "+il"}, rgb, true},
        {"colour by samples", {"+is"}, rgb, false},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString whole = dir.filePath(QStringLiteral("ls%1.dcm").arg(number));
        const QString decoded = dir.filePath(QStringLiteral("ls%1_raw.dcm").arg(number++));
        ASSERT_TRUE(runTool(QStringLiteral("dcmcjpls"), c.options + QStringList{c.source, whole}));
        ASSERT_TRUE(runTool(QStringLiteral("dcmdjpls"), {whole, decoded}));
        const GdcmOutcome reference = readWithGdcm(readFile(decoded));
        ASSERT_TRUE(reference.decoded);
        const LoadOutcome loaded = loadFirstFrame(whole);
        EXPECT_EQ(loaded.failure, "");
        const QByteArray expected(reference.pixels.data(), qsizetype(reference.pixels.size()));
        EXPECT_EQ(loaded.pixels.size(), expected.size());
        qsizetype differing = 0;
        for (qsizetype i = 0; i < std::min(loaded.pixels.size(), expected.size()); ++i)
            differing += loaded.pixels[i] != expected[i];
        EXPECT_EQ(differing, 0);
        if (!c.checked)
            continue;
        const QByteArray file = readFile(whole);
        const QByteArray frame = dataFragments(file).value(0);
        const qsizetype end = streamDataEnd(frame);
        ASSERT_GT(end, 64);
        expectCutFramesFail(dir.path(), file, {end - 1, end / 2});
    }
}

// JPEG lossless streams of every predictor, with and without a point transform, of 8, 12 and signed 16
// bits (decoded by the viewer as it reads them to their end, not by GDCM): each frame loads as dcmdjpeg
// decodes it.
TEST_F(DicomFileCheckTest, JpegLosslessStreamsOfEveryPredictorLoadAsDcmdjpegDecodes)
{
    factory::DicomImageOptions twelve = factory::mrOptions();
    twelve.bitsStored = 12;
    factory::DicomImageOptions ct = noisy(factory::ctOptions(), 4095);
    ct.pixelSigned = true;
    for (int32_t& v : ct.pixelValues)
        v -= 2048;
    const QString sources[] = {
        factory::writeDicomImage(dir.path(), QStringLiteral("g8.dcm"), noisy(factory::eightBitOptions(), 255)).path,
        factory::writeDicomImage(dir.path(), QStringLiteral("g12.dcm"), noisy(twelve, 4095)).path,
        factory::writeDicomImage(dir.path(), QStringLiteral("ct.dcm"), ct).path,
    };
    // A scan naming a Huffman table no stream can hold (only 0 to 3 exist) fails to load.
    {
        const QString encoded = dir.filePath(QStringLiteral("lltable.dcm"));
        ASSERT_TRUE(runTool(QStringLiteral("dcmcjpeg"), {"+el", sources[1], encoded}));
        const QByteArray file = readFile(encoded);
        QByteArray frame = dataFragments(file).value(0);
        const qsizetype sos = frame.indexOf(QByteArray("\xFF\xDA", 2));
        ASSERT_GT(sos, 0);
        frame[sos + 6] = char(0xF0);
        const LoadOutcome loaded =
            loadFirstFrame(writeFile(dir.path(), QStringLiteral("lltable_bad.dcm"), withFragments(file, {frame})));
        EXPECT_TRUE(loaded.pixels.isEmpty());
    }
    int number = 0;
    for (const QString& source : sources) {
        for (const QStringList& options : {QStringList{"+sv", "1"}, QStringList{"+sv", "2"}, QStringList{"+sv", "3"},
                                           QStringList{"+sv", "4"}, QStringList{"+sv", "5"}, QStringList{"+sv", "6"},
                                           QStringList{"+sv", "7"}, QStringList{"+sv", "1", "+pt", "2"}}) {
            SCOPED_TRACE((QFileInfo(source).fileName() + u' ' + options.join(u' ')).toStdString());
            const QString encoded = dir.filePath(QStringLiteral("ll%1.dcm").arg(number));
            const QString decoded = dir.filePath(QStringLiteral("ll%1_raw.dcm").arg(number++));
            ASSERT_TRUE(runTool(QStringLiteral("dcmcjpeg"), QStringList{"+el"} + options + QStringList{source, encoded}));
            ASSERT_TRUE(runTool(QStringLiteral("dcmdjpeg"), {encoded, decoded}));
            const GdcmOutcome reference = readWithGdcm(readFile(decoded));
            ASSERT_TRUE(reference.decoded);
            const LoadOutcome loaded = loadFirstFrame(encoded);
            EXPECT_EQ(loaded.failure, "");
            EXPECT_TRUE(loaded.pixels == QByteArray(reference.pixels.data(), qsizetype(reference.pixels.size())));
        }
    }
}

// JPEG lossless streams of other precisions and shapes (2 to 16 bits stored, a single column or row,
// full 16-bit samples jumping across the whole range, which codes the difference 32768 without extra
// bits), each under a few predictors: every one loads as dcmdjpeg decodes it, and each cut in its data
// and closed with its end marker fails to load with a reason.
TEST_F(DicomFileCheckTest, JpegLosslessStreamsOfEveryPrecisionAndShapeLoadAsDcmdjpegDecodesAndFailCut)
{
    enum class Samples { Noise, Extremes };
    struct Case {
        const char* name;
        int bitsAllocated;
        int bitsStored;
        int rows;
        int columns;
        Samples samples;
    };
    const Case cases[] = {
        {"2 bits", 8, 2, 23, 31, Samples::Noise},
        {"5 bits", 8, 5, 23, 31, Samples::Noise},
        {"8 bits, one column", 8, 8, 37, 1, Samples::Noise},
        {"10 bits", 16, 10, 29, 17, Samples::Noise},
        {"15 bits, one row", 16, 15, 1, 53, Samples::Noise},
        {"16 bits", 16, 16, 33, 35, Samples::Noise},
        {"16 bits, whole range", 16, 16, 19, 21, Samples::Extremes},
    };
    int number = 0;
    for (const Case& c : cases) {
        factory::DicomImageOptions o = c.bitsAllocated == 8 ? factory::eightBitOptions() : factory::mrOptions();
        o.bitsAllocated = c.bitsAllocated;
        o.bitsStored = c.bitsStored;
        o.rows = c.rows;
        o.columns = c.columns;
        o.pixelSigned = false;
        o.rescaleIntercept.reset();
        o.rescaleSlope.reset();
        const int top = (1 << c.bitsStored) - 1;
        QRandomGenerator rng(quint32(number) + 5);
        o.pixelValues.clear();
        for (int i = 0; i < c.rows * c.columns; ++i) {
            if (c.samples == Samples::Extremes) {
                static const int kExtremes[] = {0, 65535, 32768, 0, 32767, 65535, 1};
                o.pixelValues.push_back(rng.bounded(3) == 0 ? int(rng.bounded(65536)) : kExtremes[rng.bounded(7)]);
            } else {
                o.pixelValues.push_back(std::min(top, (i * 5) % (top + 1) + int(rng.bounded(quint32(top / 8 + 2)))));
            }
        }
        const QString source = factory::writeDicomImage(dir.path(), QStringLiteral("pp%1.dcm").arg(number), o).path;
        for (const char* selection : {"1", "4", "6", "7"}) {
            SCOPED_TRACE(std::string(c.name) + ", selection value " + selection);
            const QString encoded = dir.filePath(QStringLiteral("pp%1_%2.dcm").arg(number).arg(QLatin1String(selection)));
            const QString decoded = dir.filePath(QStringLiteral("pp%1_%2_raw.dcm").arg(number).arg(QLatin1String(selection)));
            ASSERT_TRUE(runTool(QStringLiteral("dcmcjpeg"), {"+el", "+sv", selection, source, encoded}));
            ASSERT_TRUE(runTool(QStringLiteral("dcmdjpeg"), {encoded, decoded}));
            const GdcmOutcome reference = readWithGdcm(readFile(decoded));
            ASSERT_TRUE(reference.decoded);
            const QByteArray expected(reference.pixels.data(), qsizetype(reference.pixels.size()));
            ASSERT_EQ(expected.size(), qsizetype(c.rows) * c.columns * (c.bitsAllocated / 8));
            const LoadOutcome loaded = loadFirstFrame(encoded);
            EXPECT_EQ(loaded.failure, "");
            EXPECT_TRUE(loaded.pixels == expected);

            const QByteArray file = readFile(encoded);
            const QByteArray frame = dataFragments(file).value(0);
            const qsizetype data = jpegScanData(frame);
            const qsizetype end = streamDataEnd(frame);
            ASSERT_GT(end, data);
            expectCutFramesFail(dir.path(), file, {end - 1, data + (end - data) / 2, data + 1});
        }
        ++number;
    }
}

// JPEG 2000 frames written as JP2 files (OpenJPEG's encoder puts the code stream in boxes), as some
// writers store them: taken, and every frame decoded to the samples GDCM's own reader (gdcmconv)
// decodes from the file, which are the samples encoded.
TEST_F(DicomFileCheckTest, Jpeg2000FramesInJp2BoxesDecodeAsGdcmDoes)
{
    factory::DicomImageOptions options = factory::mrOptions();
    options.bitsStored = 12;
    options.frames = 2;
    options = noisy(options, 4095);
    const QString source = factory::writeDicomImage(dir.path(), QStringLiteral("source.dcm"), options).path;
    const QString j2k = dir.filePath(QStringLiteral("j2k.dcm"));
    ASSERT_TRUE(runTool(QStringLiteral("gdcmconv"), {QStringLiteral("--j2k"), source, j2k}));
    const qsizetype frameSamples = qsizetype(options.rows) * options.columns;
    QList<QByteArray> jp2Frames;
    for (int frame = 0; frame < options.frames; ++frame) {
        // A 16-bit PGM of the frame, big endian, for OpenJPEG's encoder.
        QByteArray pgm = QByteArrayLiteral("P5\n48 40\n4095\n");
        for (qsizetype i = 0; i < frameSamples; ++i) {
            const int value = options.pixelValues[size_t(frame * frameSamples + i)];
            pgm.append(char(value >> 8)).append(char(value & 0xFF));
        }
        const QString pgmPath = writeFile(dir.path(), QStringLiteral("frame%1.pgm").arg(frame), pgm);
        const QString jp2Path = dir.filePath(QStringLiteral("frame%1.jp2").arg(frame));
        ASSERT_TRUE(runTool(QStringLiteral("opj_compress"), {QStringLiteral("-i"), pgmPath, QStringLiteral("-o"), jp2Path}));
        jp2Frames.append(readFile(jp2Path));
        ASSERT_TRUE(jp2Frames.last().startsWith(QByteArray("\0\0\0\x0CjP  ", 8)));
    }
    const QString path = writeFile(dir.path(), QStringLiteral("jp2.dcm"), withFragments(readFile(j2k), jp2Frames));
    const DicomFileCheckResult check = checkDicomFileStructure(path);
    ASSERT_TRUE(check.ok) << check.reason.toStdString();
    EXPECT_TRUE(check.brokenFrames.isEmpty());
    const QString raw = dir.filePath(QStringLiteral("raw.dcm"));
    ASSERT_TRUE(runTool(QStringLiteral("gdcmconv"), {QStringLiteral("--raw"), path, raw}));
    const GdcmOutcome gdcm = readWithGdcm(readFile(raw));
    ASSERT_TRUE(gdcm.decoded);
    const QByteArray expected(gdcm.pixels.data(), qsizetype(gdcm.pixels.size()));
    ASSERT_EQ(expected.size(), frameSamples * 2 * options.frames);
    data::dicom::wadouri::DataSetCacheManager::instance().purge();
    for (int frame = 1; frame <= options.frames; ++frame) {
        SCOPED_TRACE(frame);
        const LoadOutcome loaded = loadFrame(path, frame);
        EXPECT_EQ(loaded.failure, "");
        EXPECT_TRUE(loaded.pixels == expected.mid((frame - 1) * frameSamples * 2, frameSamples * 2));
        // Lossless: the samples encoded.
        for (qsizetype i = 0; i < frameSamples && loaded.pixels.size() == frameSamples * 2; ++i)
            ASSERT_EQ(le16(loaded.pixels, 2 * i), options.pixelValues[size_t((frame - 1) * frameSamples + i)]) << i;
    }
}

// A multi-frame file with one damaged frame is taken: the check names that frame with the reason,
// the readers put another frame's stream in its place before GDCM meets it, and the loader fails
// that frame alone, while the others decode as those of the undamaged file do.
TEST_F(DicomFileCheckTest, ADamagedFrameOfAMultiFrameFileFailsAlone)
{
    const QByteArray file = write(QStringLiteral("jpegll.dcm"), factory::multiFrameOptions(3),
                                  QString::fromLatin1(factory::ts::JpegLossless));
    const QString wholePath = writeFile(dir.path(), QStringLiteral("whole.dcm"), file);
    data::dicom::wadouri::DataSetCacheManager::instance().purge();
    QList<QByteArray> expected;
    for (int frame = 1; frame <= 3; ++frame) {
        const LoadOutcome loaded = loadFrame(wholePath, frame);
        ASSERT_EQ(loaded.failure, "");
        expected.append(loaded.pixels);
    }
    struct Case {
        const char* name;
        int frame;
        std::function<void(QList<QByteArray>&)> damage;
        const char* reason;
    };
    const Case cases[] = {
        {"bytes before its scan header", 2,
         [](QList<QByteArray>& f) { f[1].insert(f[1].indexOf(QByteArray("\xFF\xDA", 2)), QByteArray(4, '\x5A')); },
         "extraneous bytes between JPEG markers"},
        // GDCM's codec carries one frame's precision into the next and asserts: never to be seen.
        {"a sample precision the others lack", 1,
         [](QList<QByteArray>& f) { f[0][f[0].indexOf(QByteArray("\xFF\xC3", 2)) + 4] = char(6); },
         "has sample precision 6"},
        {"cut short without its end marker", 3, [](QList<QByteArray>& f) { f[2] = f[2].left(f[2].size() / 2); },
         "does not end with an end-of-image marker"},
        {"rows the image does not have", 2,
         [](QList<QByteArray>& f) { f[1][f[1].indexOf(QByteArray("\xFF\xC3", 2)) + 6] = char(99); },
         "Rows and Columns say"},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QList<QByteArray> frames = dataFragments(file);
        ASSERT_EQ(frames.size(), 3);
        c.damage(frames);
        const QString path = writeFile(dir.path(), QStringLiteral("damaged%1.dcm").arg(number++), withFragments(file, frames));
        const DicomFileCheckResult check = checkDicomFileStructure(path);
        ASSERT_TRUE(check.ok) << check.reason.toStdString();
        ASSERT_EQ(check.brokenFrames.size(), 1);
        EXPECT_EQ(check.brokenFrames.first().frame, c.frame);
        EXPECT_TRUE(check.brokenFrames.first().reason.contains(QString::fromLatin1(c.reason)))
            << check.brokenFrames.first().reason.toStdString();
        data::dicom::wadouri::DataSetCacheManager::instance().purge();
        for (int frame = 1; frame <= 3; ++frame) {
            SCOPED_TRACE(frame);
            const LoadOutcome loaded = loadFrame(path, frame);
            if (frame == c.frame) {
                EXPECT_TRUE(loaded.pixels.isEmpty());
                EXPECT_TRUE(QString::fromStdString(loaded.failure).contains(QString::fromLatin1(c.reason))) << loaded.failure;
            } else {
                EXPECT_EQ(loaded.failure, "");
                EXPECT_TRUE(loaded.pixels == expected[frame - 1]);
            }
        }
    }
}

// Real files often carry a wrong VR on some element; only where GDCM's image reader
// asserts on the VR is the file refused (with the check's reason, as a failed read),
// elsewhere it loads.
TEST_F(DicomFileCheckTest, WrongVrsAreRefusedOnlyWhereGdcmAssertsOnThem)
{
    auto with = [](factory::DicomImageOptions o, std::vector<gdcm::DataElement> elements) {
        for (gdcm::DataElement& e : elements)
            o.extraElements.push_back(std::move(e));
        return o;
    };
    auto overlay = [](gdcm::DataElement rows) {
        return std::vector<gdcm::DataElement>{rows,
                                              factory::usElement(0x6000, 0x0011, {16}),
                                              factory::textElement(0x6000, 0x0040, "CS", "G"),
                                              factory::ssElement(0x6000, 0x0050, {1, 1}),
                                              factory::usElement(0x6000, 0x0100, {1}),
                                              factory::usElement(0x6000, 0x0102, {0}),
                                              factory::textElement(0x6000, 0x3000, "OW", QByteArray(32, '\x5A'))};
    };
    // Pixel Spacing inside the shared Pixel Measures macro of an enhanced file.
    auto sharedPixelSpacing = [](gdcm::DataElement spacing) {
        factory::DicomImageOptions o = factory::enhancedCtOptions(2);
        o.editDataSet = [spacing](gdcm::DataSet& ds) {
            auto shared = ds.GetDataElement(gdcm::Tag(0x5200, 0x9229)).GetValueAsSQ();
            gdcm::DataSet& groups = shared->GetItem(1).GetNestedDataSet();
            auto measures = groups.GetDataElement(gdcm::Tag(0x0028, 0x9110)).GetValueAsSQ();
            measures->GetItem(1).GetNestedDataSet().Replace(spacing);
        };
        return o;
    };
    auto ultrasoundRegion = [](gdcm::DataElement deltaX) {
        factory::DicomImageOptions o = factory::eightBitOptions();
        o.modality = QStringLiteral("US");
        o.sopClassUid = QStringLiteral("1.2.840.10008.5.1.4.1.1.6.1");
        gdcm::DataSet region;
        region.Insert(deltaX);
        region.Insert(factory::fdElement(0x0018, 0x602E, {0.1}));
        o.extraElements.push_back(factory::sequenceElement(0x0018, 0x6011, {region}));
        return o;
    };
    const factory::DicomImageOptions ct = factory::ctOptions();
    struct Case {
        const char* name;
        factory::DicomImageOptions options;
        const char* refusedTag; // nullptr: the file loads
    };
    const std::vector<Case> cases = {
        {"Patient's Weight as FD", with(ct, {factory::fdElement(0x0010, 0x1030, {70.0})}), nullptr},
        {"Study Date as LO", with(ct, {factory::textElement(0x0008, 0x0020, "LO", "20240102")}), nullptr},
        {"Slice Thickness as FD", with(ct, {factory::fdElement(0x0018, 0x0050, {2.5})}), nullptr},
        {"Window Center as FD", with(ct, {factory::fdElement(0x0028, 0x1050, {40.0})}), nullptr},
        {"Overlay with the dictionary's VRs", with(ct, overlay(factory::usElement(0x6000, 0x0010, {16}))), nullptr},
        {"Pixel Spacing as DS in the functional groups",
         sharedPixelSpacing(factory::textElement(0x0028, 0x0030, "DS", "0.8\\0.6")), nullptr},
        {"Physical Delta X as FD in an ultrasound region", ultrasoundRegion(factory::fdElement(0x0018, 0x602C, {0.1})),
         nullptr},
        // Image pixel description, image plane, modality LUT, overlay, functional group
        // contents, ultrasound region.
        {"Rows as SS", with(ct, {factory::ssElement(0x0028, 0x0010, {16})}), "(0028,0010)"},
        {"Bits Stored as UL", with(ct, {factory::ulElement(0x0028, 0x0101, {16})}), "(0028,0101)"},
        {"Lossy Image Compression as US", with(ct, {factory::usElement(0x0028, 0x2110, {0})}), "(0028,2110)"},
        {"Pixel Spacing as FD", with(ct, {factory::fdElement(0x0028, 0x0030, {0.8, 0.6})}), "(0028,0030)"},
        {"Image Orientation (Patient) as FD", with(ct, {factory::fdElement(0x0020, 0x0037, {1, 0, 0, 0, 1, 0})}),
         "(0020,0037)"},
        {"Image Position (Patient) as LO", with(ct, {factory::textElement(0x0020, 0x0032, "LO", "1\\2\\3")}),
         "(0020,0032)"},
        {"Rescale Slope as FD", with(ct, {factory::fdElement(0x0028, 0x1053, {1.0})}), "(0028,1053)"},
        {"Overlay Rows as UL", with(ct, overlay(factory::ulElement(0x6000, 0x0010, {16}))), "(6000,0010)"},
        {"Pixel Spacing as FD in the functional groups", sharedPixelSpacing(factory::fdElement(0x0028, 0x0030, {0.8, 0.6})),
         "(0028,0030)"},
        {"Physical Delta X as DS in an ultrasound region",
         ultrasoundRegion(factory::textElement(0x0018, 0x602C, "DS", "0.1")), "(0018,602C)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString name = QString::fromLatin1(c.name).replace(QLatin1Char(' '), QLatin1Char('_')) + ".dcm";
        const factory::DicomFile file = factory::writeDicomImage(dir.path(), name, c.options);
        const auto result = checkDicomFileStructure(file.path);
        const LoadOutcome loaded = loadFirstFrame(file.path);
        if (!c.refusedTag) {
            EXPECT_TRUE(result.ok) << result.reason.toStdString();
            EXPECT_EQ(loaded.failure, "");
            EXPECT_EQ(loaded.pixels, file.frameBytes(0));
            continue;
        }
        EXPECT_FALSE(result.ok);
        EXPECT_TRUE(result.reason.contains(QLatin1String(c.refusedTag))) << result.reason.toStdString();
        EXPECT_EQ(loaded.failure, "GDCM 读取 WADO-URI DataSet 失败: " + file.path.toStdString() + ": "
                                      + result.reason.toStdString());
        EXPECT_TRUE(loaded.pixels.isEmpty());
    }
}

// GDCM, dcmtk and pydicom read a data set without SOP Class UID with the class the file
// meta names; so does the viewer, as long as that is an image class.
TEST_F(DicomFileCheckTest, DataSetWithoutSopClassUidTakesTheMetaOne)
{
    const factory::DicomFile file = factory::writeDicomImage(dir.path(), QStringLiteral("noclass.dcm"), factory::ctOptions());
    QByteArray bytes = readFile(file.path);
    const qsizetype at = findExplicit(bytes, 0x0008, 0x0016, "UI");
    ASSERT_GT(at, 0);
    bytes.remove(at, 8 + le16(bytes, at + 6));
    writeFile(dir.path(), QStringLiteral("noclass.dcm"), bytes);
    const auto result = checkDicomFileStructure(file.path);
    EXPECT_TRUE(result.ok) << result.reason.toStdString();
    const LoadOutcome loaded = loadFirstFrame(file.path);
    EXPECT_EQ(loaded.failure, "");
    EXPECT_EQ(loaded.pixels, file.frameBytes(0));

    // The meta naming a class that is not an image (an RT Structure Set): GDCM's pixmap
    // reader asserts.
    factory::DicomImageOptions structureSet = factory::ctOptions();
    structureSet.sopClassUid = QStringLiteral("1.2.840.10008.5.1.4.1.1.481.3");
    QByteArray other = readFile(factory::writeDicomImage(dir.path(), QStringLiteral("rtss.dcm"), structureSet).path);
    const qsizetype inDataSet = findExplicit(other, 0x0008, 0x0016, "UI");
    ASSERT_GT(inDataSet, 0);
    other.remove(inDataSet, 8 + le16(other, inDataSet + 6));
    const auto refused = checkDicomBytesStructure(other);
    EXPECT_FALSE(refused.ok);
    EXPECT_TRUE(refused.reason.contains(QLatin1String("no image class"))) << refused.reason.toStdString();
}

// Palette tables: the image's own are hidden from GDCM while it reads, so segmented
// tables, 8-bit entries in 16-bit words and tables from any first mapped value pass; an icon's
// reach GDCM and do not.
TEST_F(DicomFileCheckTest, PaletteTablesPassWhereTheReaderHidesThemFromGdcm)
{
    auto word = [](QByteArray& b, int v) { b.append(char(v & 0xFF)).append(char(v >> 8)); };
    QByteArray segmented;
    for (int v : {0, 2, 0, 1000, 1, 254, 65000})
        word(segmented, v);
    QByteArray words, packed;
    for (int e = 0; e < 256; ++e) {
        word(words, e);
        packed.append(char(e));
    }
    // Descriptors and one of table data or segmented data for each colour.
    auto palette = [](gdcm::DataSet& ds, uint16_t entryBits, uint16_t dataElement, const QByteArray& table) {
        ds.Replace(factory::textElement(0x0028, 0x0004, "CS", "PALETTE COLOR"));
        for (uint16_t k = 0; k < 3; ++k) {
            ds.Replace(factory::usElement(0x0028, uint16_t(0x1101 + k), {256, 0, entryBits}));
            ds.Replace(factory::textElement(0x0028, uint16_t(dataElement + k), "OW", table));
        }
    };
    // A 2 x 2 palette icon with the given descriptor and table.
    auto paletteIcon = [](gdcm::DataSet& ds, std::vector<uint16_t> descriptor, uint16_t dataElement,
                          const QByteArray& table) {
        gdcm::DataSet icon;
        icon.Insert(factory::usElement(0x0028, 0x0002, {1}));
        icon.Insert(factory::textElement(0x0028, 0x0004, "CS", "PALETTE COLOR"));
        icon.Insert(factory::usElement(0x0028, 0x0010, {2}));
        icon.Insert(factory::usElement(0x0028, 0x0011, {2}));
        icon.Insert(factory::usElement(0x0028, 0x0100, {8}));
        icon.Insert(factory::usElement(0x0028, 0x0101, {8}));
        icon.Insert(factory::usElement(0x0028, 0x0102, {7}));
        icon.Insert(factory::usElement(0x0028, 0x0103, {0}));
        for (uint16_t k = 0; k < 3; ++k) {
            icon.Insert(factory::usElement(0x0028, uint16_t(0x1101 + k), descriptor));
            icon.Insert(factory::textElement(0x0028, uint16_t(dataElement + k), "OW", table));
        }
        icon.Insert(factory::textElement(0x7FE0, 0x0010, "OB", QByteArray(4, '\1')));
        ds.Replace(factory::sequenceElement(0x0088, 0x0200, {icon}));
    };
    struct Case {
        const char* name;
        std::function<void(gdcm::DataSet&)> edit;
        const char* refusal; // empty when accepted
    };
    const Case cases[] = {
        {"plain table", [&](gdcm::DataSet& ds) { palette(ds, 8, 0x1201, packed); }, ""},
        {"8-bit entries in 16-bit words", [&](gdcm::DataSet& ds) { palette(ds, 8, 0x1201, words); }, ""},
        {"segmented", [&](gdcm::DataSet& ds) { palette(ds, 16, 0x1221, segmented); }, ""},
        {"segmented of 8-bit entries", [&](gdcm::DataSet& ds) { palette(ds, 8, 0x1221, segmented); },
         "8-bit entries"},
        {"segmented and empty", [&](gdcm::DataSet& ds) { palette(ds, 16, 0x1221, QByteArray()); },
         "without its lookup tables"},
        {"table of 16-bit entries too short", [&](gdcm::DataSet& ds) { palette(ds, 16, 0x1201, packed); },
         "does not match its descriptor"},
        // GDCM's own table maps from 0 only; the viewer's any first mapped value and count.
        {"first mapped value 1000, 100 entries",
         [&](gdcm::DataSet& ds) {
             palette(ds, 8, 0x1201, packed.left(100));
             for (uint16_t k = 0; k < 3; ++k)
                 ds.Replace(factory::usElement(0x0028, uint16_t(0x1101 + k), {100, 1000, 8}));
         },
         ""},
        {"icon whose table starts at 5",
         [&](gdcm::DataSet& ds) {
             palette(ds, 8, 0x1201, packed);
             paletteIcon(ds, {256, 5, 8}, 0x1201, packed);
         },
         "does not match its descriptor"},
        {"segmented icon",
         [&](gdcm::DataSet& ds) {
             palette(ds, 8, 0x1201, packed);
             paletteIcon(ds, {256, 0, 16}, 0x1221, segmented);
         },
         "segmented palette lookup tables are not supported"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        factory::DicomImageOptions o = factory::eightBitOptions();
        o.editDataSet = c.edit;
        const QByteArray bytes = write(QStringLiteral("palette.dcm"), o, QString::fromLatin1(factory::ts::ExplicitVrLittleEndian));
        const auto result = checkDicomBytesStructure(bytes);
        if (*c.refusal) {
            EXPECT_FALSE(result.ok);
            EXPECT_TRUE(result.reason.contains(QLatin1String(c.refusal))) << result.reason.toStdString();
            continue;
        }
        ASSERT_TRUE(result.ok) << result.reason.toStdString();
        // The reader puts the file's tables back: the data set keeps them as written.
        std::istringstream stream(std::string(bytes.constData(), size_t(bytes.size())));
        data::dicom::PaletteHidingImageReader reader;
        reader.SetStream(stream);
        ASSERT_TRUE(reader.Read());
        const gdcm::DataSet& ds = reader.GetFile().GetDataSet();
        const uint16_t dataElement = ds.FindDataElement(gdcm::Tag(0x0028, 0x1221)) ? 0x1221 : 0x1201;
        for (uint16_t k = 0; k < 3; ++k) {
            const gdcm::Tag tag(0x0028, uint16_t(dataElement + k));
            ASSERT_TRUE(ds.FindDataElement(tag));
            const gdcm::ByteValue* value = ds.GetDataElement(tag).GetByteValue();
            ASSERT_NE(value, nullptr);
            const std::string name(c.name);
            const QByteArray expected = name == "segmented"                              ? segmented
                                        : name == "plain table"                          ? packed
                                        : name == "first mapped value 1000, 100 entries" ? packed.left(100)
                                                                                         : words;
            EXPECT_EQ(QByteArray(value->GetPointer(), qsizetype(value->GetLength())).left(expected.size()), expected);
            EXPECT_FALSE(ds.FindDataElement(gdcm::Tag(0x0028, uint16_t((dataElement == 0x1221 ? 0x1201 : 0x1221) + k))));
        }
        const GdcmOutcome gdcmOutcome = readWithGdcm(bytes);
        EXPECT_TRUE(gdcmOutcome.read);
        EXPECT_TRUE(gdcmOutcome.decoded);
    }
}

TEST_F(DicomFileCheckTest, MissingFileIsRefused)
{
    const auto result = checkDicomFileStructure(QDir(dir.path()).filePath(QStringLiteral("absent.dcm")));
    EXPECT_FALSE(result.ok);
    EXPECT_FALSE(result.reason.isEmpty());
}

// Every 7th cut of files of several encodings: refused, or (where the cut falls
// between whole elements) read by GDCM without taking the process down.
TEST_F(DicomFileCheckTest, FilesCutAtManyOffsetsNeverReachAnAbort)
{
    const QByteArray files[] = {
        ct(),
        ct(QString::fromLatin1(factory::ts::ImplicitVrLittleEndian)),
        ct(QString::fromLatin1(factory::ts::ExplicitVrBigEndian)),
        write(QStringLiteral("jls.dcm"), factory::multiFrameOptions(2), QString::fromLatin1(factory::ts::JpegLsLossless)),
        write(QStringLiteral("rle.dcm"), factory::rgbOptions(0), QString::fromLatin1(factory::ts::Rle)),
        write(QStringLiteral("jpeg.dcm"), factory::eightBitOptions(), QString::fromLatin1(factory::ts::JpegBaseline)),
        write(QStringLiteral("enh.dcm"), factory::enhancedCtOptions(2), QString::fromLatin1(factory::ts::JpegLossless)),
    };
    for (const QByteArray& file : files) {
        const qsizetype metaEnd = dataSetStart(file);
        int passed = 0;
        for (qsizetype n = 0; n < file.size(); n += 7) {
            SCOPED_TRACE(n);
            const QByteArray cut = file.left(n);
            const auto result = checkDicomBytesStructure(cut);
            if (n <= metaEnd) {
                EXPECT_FALSE(result.ok);
            }
            if (result.ok) {
                ++passed;
                readWithGdcm(cut);
            } else {
                EXPECT_FALSE(result.reason.isEmpty());
            }
        }
        // Cuts that land between elements are legal but image-less files: a few at most.
        EXPECT_LT(passed, file.size() / 7 / 4);
        EXPECT_TRUE(checkDicomBytesStructure(file).ok);
    }
}

// Inputs that once took GDCM down, kept as files: refused; or, where the damage lies in some frames
// of several, taken with those frames named, every frame loading or failing without GDCM aborting;
// or, where the viewer's reader keeps from GDCM what it aborted on, taken whole and read by GDCM
// without ending the process.
TEST(DicomFileCheckCorpus, RefusesEveryInputThatEverCrashedGdcm)
{
    const QDir folder((velmora::test::testDataDir() + QStringLiteral("/malformed")));
    const QStringList names = folder.entryList(QDir::Files);
    ASSERT_FALSE(names.isEmpty());
    QStringList takenWhole;
    for (const QString& name : names) {
        SCOPED_TRACE(name.toStdString());
        const auto result = checkDicomFileStructure(folder.filePath(name));
        if (!result.ok) {
            EXPECT_FALSE(result.reason.isEmpty());
            continue;
        }
        if (result.brokenFrames.isEmpty()) {
            takenWhole.append(name);
            continue;
        }
        data::dicom::wadouri::DataSetCacheManager::instance().purge();
        for (const data::dicom::BrokenFrame& broken : result.brokenFrames)
            EXPECT_NE(loadFrame(folder.filePath(name), broken.frame).failure, "");
    }
    // A stand-in orientation for an enhanced image that has none (crash-imagehelper-197-029ebef4,
    // crash-imagehelper-enhanced-ct-without-orientation).
    EXPECT_EQ(takenWhole.size(), 2) << takenWhole.join(' ').toStdString();
    for (const size_t deadly : velmora::test::inputsThatEndTheProcess(size_t(takenWhole.size()), [&](size_t i) {
             QFile file(folder.filePath(takenWhole.at(qsizetype(i))));
             if (!file.open(QIODevice::ReadOnly))
                 return;
             const QByteArray bytes = file.readAll();
             QByteArray holder;
             const data::dicom::GdcmReadableBytes readable = data::dicom::gdcmReadableBytes(bytes, holder);
             if (readable.check)
                 (void)readWithGdcm(readable.bytes.toByteArray());
         }))
        ADD_FAILURE() << takenWhole.value(qsizetype(deadly)).toStdString() << " ended the process";
}

TEST(DicomFileCheckImage, RefusesImagesGdcmCannotDecodeSafely)
{
    gdcm::Image good;
    good.SetNumberOfDimensions(2);
    good.SetDimension(0, 16);
    good.SetDimension(1, 16);
    good.SetPixelFormat(gdcm::PixelFormat(gdcm::PixelFormat::UINT16));
    EXPECT_TRUE(checkGdcmImageBeforeDecode(good).ok);

    gdcm::Image zero = good;
    zero.SetDimension(1, 0);
    EXPECT_FALSE(checkGdcmImageBeforeDecode(zero).ok);

    gdcm::Image huge = good;
    huge.SetNumberOfDimensions(3);
    huge.SetDimension(0, 65535);
    huge.SetDimension(1, 65535);
    huge.SetDimension(2, 4);
    const auto result = checkGdcmImageBeforeDecode(huge);
    EXPECT_FALSE(result.ok);
    EXPECT_FALSE(result.reason.isEmpty());

    gdcm::Image twelve = good;
    twelve.SetPixelFormat(gdcm::PixelFormat(gdcm::PixelFormat::UINT12));
    EXPECT_FALSE(checkGdcmImageBeforeDecode(twelve).ok);
}

} // namespace
