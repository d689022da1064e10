/*
 * Exercises a ZIP writer from three sides: the conversion of timestamps to DOS fields, the choice
 * of flat entry names, and whole archives written to disk. The archive tests share a fixture that
 * gives each test its own temporary folder, with sources and output kept apart. They write source
 * files, hand path and name pairs to writeZipArchive, then judge the result through an external
 * reader, by reading header fields at fixed byte offsets, or by listing the output folder. The
 * error cases also check that a failed write leaves an earlier archive untouched.
 */
#include "services/standalone/standalone_dicom_zip_writer.h"
#include "zip_read_back.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

#include <zlib.h>

using namespace services::standalone::zip;
using velmora::test::readZipWithPython;
using velmora::test::unzipTestComplaint;

namespace {

// The same seed yields the same bytes on each run, so a failure can be reproduced. Random bytes
// hardly compress, which makes the deflated stream about as long as its input.
QByteArray randomBytes(qsizetype size, quint32 seed)
{
    QRandomGenerator generator(seed);
    // Leaving the buffer uninitialized is fine only because the loop below overwrites every byte.
    QByteArray bytes(size, Qt::Uninitialized);
    for (char& c : bytes)
        c = char(generator.bounded(256));
    return bytes;
}

// Creates missing parent folders, replaces an existing file and returns the absolute path. An
// empty string means that the open failed or the write came up short, so callers that depend on
// the file test for it.
QString writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return QString();
    file.close();
    return QFileInfo(path).absoluteFilePath();
}

// A file that cannot be opened gives the same empty array as an empty file, so comparisons are
// meaningful only against content known to be non-empty.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Reads two bytes at any alignment and returns them in host order. There is no bounds check: the
// caller must know that at + 2 does not pass the end, and le32 likewise needs four bytes.
quint16 le16(const QByteArray& bytes, qsizetype at)
{
    return qFromLittleEndian<quint16>(bytes.constData() + at);
}

quint32 le32(const QByteArray& bytes, qsizetype at)
{
    return qFromLittleEndian<quint32>(bytes.constData() + at);
}

// Hidden and system entries are listed too, so a leftover temporary file shows up even when its
// name starts with a dot.
QStringList filesIn(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

} // namespace

// DOS time packs hours * 2048 + minutes * 32 + seconds / 2, so 13:45:59 gives 26624 + 1440 + 29 =
// 28093 and the odd second is lost. The date packs (year - 1980) * 512 + month * 32 + day; the
// seven year bits hold 0 to 127, hence the limits 1980 and 2107. Clamping changes the year alone:
// month, day and time of day stay as they were.
TEST(ZipDosTime, FieldsFromLocalTime)
{
    struct Case {
        QDateTime time;
        quint16 dosTime;
        quint16 dosDate;
    };
    const Case cases[] = {
        {QDateTime(QDate(2024, 3, 7), QTime(13, 45, 59)), 28093, quint16((2024 - 1980) * 512 + 3 * 32 + 7)},
        {QDateTime(QDate(1975, 6, 15), QTime(0, 0, 1)), 0, quint16(6 * 32 + 15)},      // year clamped to 1980
        {QDateTime(QDate(2120, 12, 31), QTime(23, 59, 58)), quint16(23 * 2048 + 59 * 32 + 29),
         quint16(127 * 512 + 12 * 32 + 31)},                                            // clamped to 2107
        {QDateTime(), 0, 0x0021},                                                        // invalid: 1980-01-01
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.time.toString(Qt::ISODate).toStdString());
        EXPECT_EQ(dosTimeOf(c.time), c.dosTime);
        EXPECT_EQ(dosDateOf(c.time), c.dosDate);
    }
}

TEST(ZipEntryNames, UniqueFlatNames)
{
    struct Case {
        QString file;
        QString expected;
    };
    // One set of used names across the rows, as in one archive.
    const Case cases[] = {
        {QStringLiteral("/a/IM1.dcm"), QStringLiteral("IM1.dcm")},
        {QStringLiteral("/b/IM1.dcm"), QStringLiteral("IM1-2.dcm")},
        {QStringLiteral("/c/IM1.dcm"), QStringLiteral("IM1-3.dcm")},
        {QStringLiteral("/a/.dcm"), QStringLiteral("dicom.dcm")},
        {QStringLiteral("/b/.dcm"), QStringLiteral("dicom-2.dcm")},
        {QStringLiteral("/a/IMAGE"), QStringLiteral("IMAGE")},
        {QStringLiteral("/b/IMAGE"), QStringLiteral("IMAGE-2")},
        {QStringLiteral("/a/series.1.2.dcm"), QStringLiteral("series.1.2.dcm")},
        {QStringLiteral("/a/Ünïcødé 影像.dcm"), QStringLiteral("Ünïcødé 影像.dcm")},
        // Never a folder part nor a reference to a parent folder.
        {QStringLiteral("/a/..\\..\\evil.dcm"), QStringLiteral(".._.._evil.dcm")},
        {QStringLiteral("/a/c:name.dcm"), QStringLiteral("c_name.dcm")},
        {QStringLiteral("/a/..."), QStringLiteral("dicom")},
    };
    // Carries the taken names from row to row, so the order of the rows matters: the third IM1.dcm
    // becomes IM1-3.dcm only because the first two rows came before it. The counter goes before
    // the last extension, or at the end when there is none.
    QSet<QString> used;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file.toStdString());
        EXPECT_EQ(uniqueEntryName(QFileInfo(c.file), used), c.expected);
    }
    // Each call must add exactly one new name to the set; a name returned but not recorded, or
    // handed out twice, would make the count fall short of the rows.
    EXPECT_EQ(used.size(), qsizetype(std::size(cases)));
}

class ZipArchiveTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString sources() const { return dir.filePath(QStringLiteral("sources")); }
    QString outFolder() const { return dir.filePath(QStringLiteral("out")); }

    void SetUp() override
    {
        // A fatal failure here keeps the test body from running against a folder that does not
        // exist.
        ASSERT_TRUE(dir.isValid());
        QDir().mkpath(outFolder());
    }
};

TEST_F(ZipArchiveTest, ArchiveReadsBackInIndependentReaders)
{
    // A mix of sizes around the 64 KiB chunk, incompressible and compressible data,
    // an empty file and non-ASCII names.
    struct Source {
        QString name;
        QByteArray bytes;
    };
    // 65536 bytes end exactly on a chunk boundary and 65537 spill one byte into a second chunk.
    // The order is fixed, since the checks below refer to entries by index: 0 is the empty file
    // and 5 the zeros.
    const QList<Source> files = {
        {QStringLiteral("empty.dcm"), QByteArray()},
        {QStringLiteral("one.dcm"), QByteArray("x")},
        {QStringLiteral("chunk.dcm"), randomBytes(65536, 1)},
        {QStringLiteral("chunkplus.dcm"), randomBytes(65537, 2)},
        {QStringLiteral("big-random.dcm"), randomBytes(300000, 3)},
        {QStringLiteral("big-zeros.dcm"), QByteArray(700000, '\0')},
        {QStringLiteral("Ünïcødé 影像.dcm"), randomBytes(1000, 4)},
    };
    QList<ZipEntryInput> entries;
    for (const Source& s : files) {
        const QString path = writeFile(sources() + QLatin1Char('/') + s.name, s.bytes);
        ASSERT_FALSE(path.isEmpty());
        entries.append({path, s.name});
    }
    const QString archive = outFolder() + QStringLiteral("/series.zip");
    ZipWriteError error;
    ASSERT_TRUE(writeZipArchive(entries, archive, &error)) << error.code << error.message.toStdString();
    EXPECT_EQ(error.code, 0);
    // The finished archive must be the only entry, so no temporary file outlives a successful
    // write.
    EXPECT_EQ(filesIn(outFolder()), QStringList{QStringLiteral("series.zip")});

    const velmora::test::ZipReadBack back = readZipWithPython(archive);
    // The skip comes after the writer's own result and the folder listing have been checked, so
    // those checks count even where Python is absent.
    if (!back.readerFound)
        GTEST_SKIP() << "python3 not installed";
    ASSERT_TRUE(back.ok) << back.error.toStdString();
    // Must be fatal, because the loop indexes both lists with the same i.
    ASSERT_EQ(back.entries.size(), files.size());
    for (qsizetype i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i].name.toStdString());
        const velmora::test::ZipEntryReadBack& entry = back.entries[i];
        EXPECT_EQ(entry.name, files[i].name);
        EXPECT_EQ(entry.data, files[i].bytes);
        EXPECT_EQ(entry.size, files[i].bytes.size());
        // Method 8 is deflate, expected even for the empty file and for data that does not
        // compress.
        EXPECT_EQ(entry.method, 8);
        // Bit 3 (0x0008) says that CRC and sizes follow the data in a descriptor; bit 11 (0x0800)
        // marks the name as UTF-8, which the non-ASCII entry needs.
        EXPECT_EQ(entry.flags, 0x0808);
        EXPECT_EQ(entry.crc, quint32(crc32(0, reinterpret_cast<const Bytef*>(files[i].bytes.constData()),
                                           uInt(files[i].bytes.size()))));
    }
    // The empty deflate stream is the two bytes of one empty final block.
    EXPECT_EQ(back.entries[0].crc, 0u);
    EXPECT_EQ(back.entries[0].compressedSize, 2);
    EXPECT_LT(back.entries[5].compressedSize, 10000); // zeros did get deflated
    EXPECT_EQ(unzipTestComplaint(archive), QString());
}

TEST_F(ZipArchiveTest, HeadersFollowTheFixedLayout)
{
    const QString path = writeFile(sources() + QStringLiteral("/a.dcm"), QByteArray("hello"));
    {
        // The inner scope closes the file again before the archive is written from it.
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite)); // the time is set through an open file
        ASSERT_TRUE(file.setFileTime(QDateTime(QDate(2023, 5, 17), QTime(13, 45, 59)),
                                     QFileDevice::FileModificationTime));
    }
    const QString archive = outFolder() + QStringLiteral("/a.zip");
    ASSERT_TRUE(writeZipArchive({{path, QStringLiteral("é.dcm")}}, archive, nullptr));
    const QByteArray zip = readAll(archive);
    const QByteArray name = QStringLiteral("é.dcm").toUtf8();
    // Local header, name, descriptor, central entry, name and end record. The name takes 6 bytes
    // in UTF-8, as é needs two, so the minimum is 30 + 6 + 16 + 46 + 6 + 22 = 126 before any
    // compressed data. The check is fatal because the reads below have no bounds check.
    ASSERT_GE(zip.size(), 30 + name.size() + 16 + 46 + name.size() + 22);

    // Local header: sizes and CRC deferred to the data descriptor.
    EXPECT_EQ(le32(zip, 0), 0x04034b50u);
    EXPECT_EQ(le16(zip, 4), 20);
    EXPECT_EQ(le16(zip, 6), 0x0808);
    EXPECT_EQ(le16(zip, 8), 8);
    EXPECT_EQ(le16(zip, 10), 28093);
    EXPECT_EQ(le16(zip, 12), (2023 - 1980) * 512 + 5 * 32 + 17);
    EXPECT_EQ(le32(zip, 14), 0u);
    EXPECT_EQ(le32(zip, 18), 0u);
    EXPECT_EQ(le32(zip, 22), 0u);
    EXPECT_EQ(le16(zip, 26), name.size());
    EXPECT_EQ(le16(zip, 28), 0);
    EXPECT_EQ(zip.mid(30, name.size()), name);

    const quint32 crc = quint32(crc32(0, reinterpret_cast<const Bytef*>("hello"), 5));
    // The end record is exactly 22 bytes when the archive carries no comment, so it can be found
    // by counting back from the end; the zero comment length checked below confirms this.
    const qsizetype end = zip.size() - 22;
    EXPECT_EQ(le32(zip, end), 0x06054b50u);
    EXPECT_EQ(le16(zip, end + 8), 1);
    EXPECT_EQ(le16(zip, end + 10), 1);
    const quint32 centralSize = le32(zip, end + 12);
    const quint32 centralOffset = le32(zip, end + 16);
    EXPECT_EQ(centralSize, quint32(46 + name.size()));
    // The central directory must run right up to the end record, with no gap.
    EXPECT_EQ(centralOffset + centralSize, quint32(end));
    EXPECT_EQ(le16(zip, end + 20), 0);

    // Data descriptor right before the central directory.
    const qsizetype descriptor = qsizetype(centralOffset) - 16;
    EXPECT_EQ(le32(zip, descriptor), 0x08074b50u);
    EXPECT_EQ(le32(zip, descriptor + 4), crc);
    const quint32 compressed = le32(zip, descriptor + 8);
    // With a single entry, the compressed data starts after the 30-byte header and the name and
    // must end where the descriptor begins, which ties the recorded size to the real layout.
    EXPECT_EQ(qsizetype(30 + name.size() + compressed), descriptor);
    EXPECT_EQ(le32(zip, descriptor + 12), 5u);

    const qsizetype c = centralOffset;
    EXPECT_EQ(le32(zip, c), 0x02014b50u);
    EXPECT_EQ(le16(zip, c + 4), 20);
    EXPECT_EQ(le16(zip, c + 6), 20);
    EXPECT_EQ(le16(zip, c + 8), 0x0808);
    EXPECT_EQ(le16(zip, c + 10), 8);
    EXPECT_EQ(le16(zip, c + 12), 28093);
    // Unlike the local header, the central entry holds the real CRC and sizes, and they must agree
    // with the descriptor.
    EXPECT_EQ(le32(zip, c + 16), crc);
    EXPECT_EQ(le32(zip, c + 20), compressed);
    EXPECT_EQ(le32(zip, c + 24), 5u);
    EXPECT_EQ(le16(zip, c + 28), name.size());
    EXPECT_EQ(le32(zip, c + 38), 0u);
    EXPECT_EQ(le32(zip, c + 42), 0u); // local header offset
    EXPECT_EQ(zip.mid(c + 46, name.size()), name);
}

TEST_F(ZipArchiveTest, FailuresLeaveTheTargetAsItWas)
{
    const QString good = writeFile(sources() + QStringLiteral("/good.dcm"), randomBytes(5000, 7));
    const QString missing = sources() + QStringLiteral("/missing.dcm");
    const QString archive = outFolder() + QStringLiteral("/existing.zip");
    const QByteArray previous("an older archive");
    ASSERT_FALSE(writeFile(archive, previous).isEmpty());

    // A source that went missing after the entry list was made: code 3 with its path.
    ZipWriteError error;
    // The readable source is listed first, so the call has to fail as a whole although one of its
    // entries could be archived.
    EXPECT_FALSE(writeZipArchive({{good, QStringLiteral("good.dcm")}, {missing, QStringLiteral("missing.dcm")}},
                                 archive, &error));
    EXPECT_EQ(error.code, ZipReadSourceFailed);
    EXPECT_EQ(error.message, missing);
    EXPECT_EQ(readAll(archive), previous);
    EXPECT_EQ(filesIn(outFolder()), QStringList{QStringLiteral("existing.zip")}); // no temporary file left

    // A place that cannot hold a file: code 8 with the archive path, nothing created.
    const QString blocked = good + QStringLiteral("/series.zip"); // below a regular file
    // Clears the code and message of the first failure, so that they cannot satisfy the checks of
    // the second.
    error = {};
    EXPECT_FALSE(writeZipArchive({{good, QStringLiteral("good.dcm")}}, blocked, &error));
    EXPECT_EQ(error.code, ZipCreateFailed);
    EXPECT_EQ(error.message, blocked);
    EXPECT_FALSE(QFileInfo::exists(blocked));
    EXPECT_EQ(readAll(good).size(), 5000);
}

TEST_F(ZipArchiveTest, ReplacesAnExistingArchiveOnSuccess)
{
    const QString source = writeFile(sources() + QStringLiteral("/a.dcm"), QByteArray("new content"));
    const QString archive = outFolder() + QStringLiteral("/x.zip");
    ASSERT_FALSE(writeFile(archive, QByteArray("old")).isEmpty());
    // A null error pointer is allowed for callers that need only the result.
    ASSERT_TRUE(writeZipArchive({{source, QStringLiteral("a.dcm")}}, archive, nullptr));
    const velmora::test::ZipReadBack back = readZipWithPython(archive);
    if (!back.readerFound)
        GTEST_SKIP() << "python3 not installed";
    ASSERT_TRUE(back.ok) << back.error.toStdString();
    // Exactly one entry shows that the old file was replaced and not added to, and it makes the
    // index below valid.
    ASSERT_EQ(back.entries.size(), 1);
    EXPECT_EQ(back.entries[0].data, QByteArray("new content"));
}
