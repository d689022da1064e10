// Files stored without file meta information (a data set alone, behind a preamble without "DICM",
// behind "DICM" without group 0002), written by pydicom at test time: every reader of the viewer
// takes them as pydicom reads their data set, while the structural check keeps refusing the bare
// bytes that GDCM would read through its ACR-NEMA reader.

#include "data/dicom/dicom_file_check.h"
#include "data/dicom/gdcm_readable_bytes.h"
#include "data/dicom/image_id.h"
#include "data/dicom/tag_read.h"
#include "data/dicom/wadouri/data_set_cache_manager.h"
#include "support/cached_file.h"
#include "support/meta_less_files.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>

#include <gdcmFile.h>

using namespace data::dicom;
using data::dicom::wadouri::DataSetCacheManager;

namespace {

QByteArray bytesOf(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// pydicom's stored values as the little-endian samples a decode gives.
QByteArray littleEndianSamples(const QList<int>& values)
{
    QByteArray bytes(values.size() * 2, Qt::Uninitialized);
    for (qsizetype i = 0; i < values.size(); ++i)
        qToLittleEndian(qint16(values.at(i)), bytes.data() + 2 * i);
    return bytes;
}

TEST(MetaLessFiles, EveryReaderTakesTheDataSetAsPydicomReadsIt)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QString error;
    const QList<velmora::test::MetaLessFile> files = velmora::test::writeMetaLessFiles(dir.path(), &error);
    ASSERT_EQ(files.size(), 12) << error.toStdString();
    for (const velmora::test::MetaLessFile& file : files) {
        SCOPED_TRACE(file.name.toStdString());
        const QByteArray raw = bytesOf(file.path);
        // The bare bytes stay refused; the copy behind its own meta information passes.
        EXPECT_FALSE(checkDicomBytesStructure(raw).ok);
        QByteArray holder;
        const QByteArrayView readable = withFileMetaInformation(raw, holder);
        ASSERT_FALSE(holder.isEmpty());
        const DicomFileCheckResult check = checkDicomBytesStructure(readable);
        ASSERT_TRUE(check.ok) << check.reason.toStdString();
        EXPECT_EQ(check.transferSyntaxUid, file.transferSyntaxUid);

        QString readError;
        const std::shared_ptr<const wadouri::LoadedDataSet> loaded =
            velmora::test::readThroughDataSetCache(file.path, &readError);
        ASSERT_TRUE(loaded) << readError.toStdString();
        EXPECT_EQ(loaded->transferSyntaxUid, file.transferSyntaxUid);
        EXPECT_EQ(tagRead::readTagRawString(*loaded->dataSet, QStringLiteral("00080018")), file.sopInstanceUid);
        EXPECT_EQ(tagRead::readTagRawString(*loaded->dataSet, QStringLiteral("0020000E")), file.seriesInstanceUid);
        EXPECT_EQ(tagRead::readTagRawString(*loaded->dataSet, QStringLiteral("00100010")), file.patientName);
        EXPECT_EQ(tagRead::readTagNumberValue(*loaded->dataSet, QStringLiteral("00280010"), 0), file.rows);
        EXPECT_EQ(tagRead::readTagNumberValue(*loaded->dataSet, QStringLiteral("00280011"), 0), file.columns);
        EXPECT_EQ(tagRead::readTagNumberValue(*loaded->dataSet, QStringLiteral("00281052"), 0), file.intercept);
        EXPECT_EQ(loaded->pixelData, littleEndianSamples(file.pixels));

        // The header read (volumes) and the whole file as it is (the tag dialog), which shows no
        // file meta information the file does not have.
        const std::shared_ptr<const gdcm::DataSet> header = wadouri::readDataSetHeader(file.path);
        ASSERT_TRUE(header);
        EXPECT_EQ(tagRead::readTagRawString(*header, QStringLiteral("00080018")), file.sopInstanceUid);
        const std::shared_ptr<const gdcm::File> asItIs = wadouri::readDicomFileAsItIs(file.path);
        ASSERT_TRUE(asItIs);
        EXPECT_TRUE(asItIs->GetHeader().IsEmpty());
        EXPECT_EQ(tagRead::readTagRawString(asItIs->GetDataSet(), QStringLiteral("00080018")), file.sopInstanceUid);
    }
}

TEST(MetaLessFiles, OnlyDataSetsWithoutMetaInformationAreGivenOne)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QString error;
    const QList<velmora::test::MetaLessFile> files = velmora::test::writeMetaLessFiles(dir.path(), &error);
    ASSERT_FALSE(files.isEmpty()) << error.toStdString();
    QByteArray implicitAlone;
    for (const velmora::test::MetaLessFile& file : files)
        if (file.name == QLatin1String("alone_implicit.dcm"))
            implicitAlone = bytesOf(file.path);
    ASSERT_FALSE(implicitAlone.isEmpty());
    QByteArray withMeta;
    const QByteArray wellFormed = withFileMetaInformation(implicitAlone, withMeta).toByteArray();
    ASSERT_FALSE(withMeta.isEmpty());

    struct Case {
        const char* name;
        QByteArray bytes;
    };
    const Case cases[] = {
        {"a file with its meta information", wellFormed},
        {"its meta information without the preamble", wellFormed.mid(132)},
        {"text", QByteArray("Patient list\nM\xfcller, Meta\n").repeated(20)},
        {"zeros", QByteArray(4096, '\0')},
        {"a preamble, DICM and text", QByteArray(128, '\0') + "DICM" + QByteArray("not a data set ").repeated(20)},
        {"a data set in another group first", QByteArray("\x10\x00\x10\x00\x04\x00\x00\x00" "ab^c", 12)},
        {"a short file", QByteArray("\x08\x00", 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QByteArray holder("left over");
        const QByteArrayView given = withFileMetaInformation(c.bytes, holder);
        EXPECT_TRUE(holder.isEmpty());
        EXPECT_EQ(given.data(), c.bytes.constData());
        EXPECT_EQ(given.size(), c.bytes.size());
    }
}

} // namespace
