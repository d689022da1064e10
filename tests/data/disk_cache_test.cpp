/*
 * Exercises the on-disk image frame cache through its singleton, against real files in a temporary
 * home folder. Helpers build the expected bytes by hand and read or plant files directly, so the
 * stored format is checked apart from the cache's own reader and writer. Damaged, foreign or
 * mislabelled files must read as misses, and removal, purging and folder permissions are covered
 * too. The singleton is shared by all tests; isolation comes from the fixture, which redirects
 * HOME before a test touches the cache.
 */
#include "data/dicom/cache/disk_cache.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtEndian>

#include <memory>

#include <sys/stat.h>

using data::dicom::cache::DiskCache;
using data::dicom::cache::ImageFrame;

namespace {

const QString kWadorsId = QStringLiteral(
    "wadors:http://127.0.0.1:8042/dicom-web/studies/1.2/series/3.4/instances/5.6/frames/1");
// sha1sum of the id's UTF-8 bytes, computed outside the program.
const QString kWadorsIdSha1 = QStringLiteral("3127826a310887545dca05eb0f139e8bc603ced7");
// The percent escapes are ordinary ASCII characters here; fromUtf8 does not decode them, so the
// expected hash covers them as written.
const QString kFileId = QString::fromUtf8("wadouri:file:///data/CT%201/%C3%A4.dcm?frame=2");
const QString kFileIdSha1 = QStringLiteral("509d20ae8439109381aa4a306e78c59864829fe9");

// A file that cannot be opened gives an empty array, so comparing the result with a non-empty
// record fails instead of passing by accident.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Creates the parent folders first, which lets a test plant a file before the cache has made its
// folder. The fatal assertions require a void function, and a failure returns from this helper
// only.
void writeAll(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// Gives the same bytes on any host: 1 becomes 00 00 00 01.
void appendBigEndian32(QByteArray& out, quint32 value)
{
    char bytes[4];
    qToBigEndian(value, bytes);
    out.append(bytes, 4);
}

// The record as the format defines it, built by hand.
QByteArray expectedRecord(qint32 version, const QString& id, const QString& syntax, const QByteArray& pixels)
{
    // Layout: version, id, syntax, pixels, where each of the last three follows its own 32-bit
    // byte count. An empty string contributes just a count of 0.
    QByteArray out;
    appendBigEndian32(out, quint32(version));
    for (const QString& text : {id, syntax}) {
        // The count is in bytes, not characters: the 84 characters of kWadorsId give 168.
        appendBigEndian32(out, quint32(text.size() * 2));
        for (QChar c : text) {
            // High byte first, so 'w' (U+0077) becomes 00 77.
            out.append(char(c.unicode() >> 8));
            out.append(char(c.unicode() & 0xff));
        }
    }
    appendBigEndian32(out, quint32(pixels.size()));
    out.append(pixels);
    return out;
}

// Points the standard locations (already in test mode) into a fresh temporary home.
class DiskCacheTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(home.isValid());
        savedHome = qgetenv("HOME");
        qputenv("HOME", home.path().toUtf8());
        // Stops the test before its body if the cache still points outside the temporary home,
        // since the tests purge and overwrite whatever lies there.
        ASSERT_TRUE(cache.rootDirPath().startsWith(home.path())) << cache.rootDirPath().toStdString();
    }
    void TearDown() override { qputenv("HOME", savedHome); }

    // Each test gets a new fixture object, so this folder starts empty and is deleted with its
    // contents after TearDown.
    QTemporaryDir home;
    QByteArray savedHome;
    DiskCache& cache = DiskCache::instance();
};

} // namespace

TEST_F(DiskCacheTest, FolderIsTheCacheLocationsFrameFolder)
{
    const QString expected = QDir(QStandardPaths::writableLocation(QStandardPaths::CacheLocation))
                                 .filePath("dicom_frame_cache");
    EXPECT_EQ(cache.rootDirPath(), expected);
    EXPECT_EQ(cache.cacheDirPath(), expected);
    // Path operations never create the folder.
    cache.cacheFilePath(kWadorsId);
    EXPECT_FALSE(QFileInfo::exists(expected));
}

TEST_F(DiskCacheTest, FileNameIsTheSha1OfTheIdPlusBin)
{
    struct Case {
        QString id;
        QString sha1;
    };
    for (const Case& c : {Case{kWadorsId, kWadorsIdSha1}, Case{kFileId, kFileIdSha1}}) {
        EXPECT_EQ(DiskCache::hashKey(c.id), c.sha1);
        const QString name = QFileInfo(cache.cacheFilePath(c.id)).fileName();
        EXPECT_EQ(name, c.sha1 + ".bin");
        // 40 hex digits of SHA-1 plus the 4 characters of ".bin".
        EXPECT_EQ(name.size(), 44);
        EXPECT_EQ(QFileInfo(cache.cacheFilePath(c.id)).absolutePath(), cache.rootDirPath());
    }
}

TEST_F(DiskCacheTest, RoundTripWritesTheDefinedRecord)
{
    // Multiplying by 7 steps through all 256 byte values before repeating, so zero bytes and bytes
    // above 127 are both stored. The size, 4099, is 16 such cycles plus 3 bytes.
    QByteArray pixels(4099, '\0');
    for (int i = 0; i < pixels.size(); ++i)
        pixels[i] = char(i * 7);
    const ImageFrame frame{kWadorsId, pixels, QStringLiteral("1.2.840.10008.1.2.4.80")};

    ASSERT_TRUE(cache.putImage(frame));
    const QString path = cache.cacheFilePath(kWadorsId);
    EXPECT_EQ(readAll(path), expectedRecord(1, frame.imageId, frame.transferSyntaxUid, pixels));
    EXPECT_EQ(readAll(path).left(4), QByteArray::fromHex("00000001"));

    const auto back = cache.getImage(kWadorsId);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->imageId, frame.imageId);
    EXPECT_EQ(back->pixelData, pixels);
    EXPECT_EQ(back->transferSyntaxUid, frame.transferSyntaxUid);

    // A second write replaces the file whole.
    ASSERT_TRUE(cache.putImage(ImageFrame{kWadorsId, QByteArray("xy"), QString()}));
    EXPECT_EQ(cache.getImage(kWadorsId)->pixelData, QByteArray("xy"));
    // Both writes share one id and so one file name; a count of 1 also shows that no other visible
    // file is left beside it.
    EXPECT_EQ(QDir(cache.rootDirPath()).entryList(QDir::Files).size(), 1);
}

TEST_F(DiskCacheTest, NonAsciiIdRoundTrips)
{
    // One character lies below U+0100 and one above it, so both bytes of a UTF-16 unit have to
    // survive.
    const QString id = QString::fromUtf8("wadors:http://127.0.0.1/ä/幀/1");
    ASSERT_TRUE(cache.putImage(ImageFrame{id, QByteArray(3, 'p'), QString()}));
    const auto back = cache.getImage(id);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->imageId, id);
    EXPECT_TRUE(back->transferSyntaxUid.isEmpty());
}

TEST_F(DiskCacheTest, EmptyFramesAreNotWritten)
{
    EXPECT_FALSE(cache.putImage(ImageFrame{kWadorsId, QByteArray(), QStringLiteral("1.2")}));
    EXPECT_FALSE(cache.putImage(ImageFrame{QString(), QByteArray(8, 'x'), QStringLiteral("1.2")}));
    EXPECT_FALSE(QFileInfo::exists(cache.cacheFilePath(kWadorsId)));
    EXPECT_FALSE(cache.getImage(QString()).has_value());
}

TEST_F(DiskCacheTest, ForeignOrWrongVersionFilesAreMisses)
{
    const QString other = QStringLiteral("wadors:http://127.0.0.1/other/frames/1");
    // The record is complete and carries the right id, so the version number 2 is the only reason
    // for a miss.
    writeAll(cache.cacheFilePath(kWadorsId), expectedRecord(2, kWadorsId, "1.2", QByteArray(5, 'v')));
    EXPECT_FALSE(cache.getImage(kWadorsId).has_value());

    // A record for one id placed under another id's name.
    writeAll(cache.cacheFilePath(other), expectedRecord(1, kWadorsId, "1.2", QByteArray(5, 'v')));
    EXPECT_FALSE(cache.getImage(other).has_value());
    EXPECT_FALSE(cache.getImage(QStringLiteral("wadors:http://127.0.0.1/missing")).has_value());
}

TEST_F(DiskCacheTest, TruncatedFilesAreMissesAndStayOnDisk)
{
    const QByteArray full = expectedRecord(1, kWadorsId, "1.2.840.10008.1.2.1", QByteArray(1000, 'z'));
    // Offset just past the id: 4 for the version, 4 for the count and 168 for the text, 176 in
    // all.
    const qsizetype idEnd = 4 + 4 + kWadorsId.size() * 2;
    // The cuts fall at 0, 2, 4, 9, 176, 182, 222, 722 and 1221 of 1222 bytes: inside the version,
    // after it, one byte into the id, after the id, one character into the syntax, before the
    // first pixel, halfway through the pixels and one byte short.
    for (qsizetype length : {qsizetype(0), qsizetype(2), qsizetype(4), qsizetype(9), idEnd, idEnd + 6,
                             full.size() - 1000, full.size() - 500, full.size() - 1}) {
        SCOPED_TRACE(length);
        const QString path = cache.cacheFilePath(kWadorsId);
        writeAll(path, full.left(length));
        EXPECT_FALSE(cache.getImage(kWadorsId).has_value());
        EXPECT_TRUE(QFileInfo::exists(path));
    }
    // A length field far beyond the file is a miss too, without a huge allocation.
    QByteArray lying = full.left(full.size() - 1000 - 4);
    appendBigEndian32(lying, 0xFFFFFFF0u);
    lying.append("abc");
    writeAll(cache.cacheFilePath(kWadorsId), lying);
    EXPECT_FALSE(cache.getImage(kWadorsId).has_value());

    // The next write replaces the bad file.
    ASSERT_TRUE(cache.putImage(ImageFrame{kWadorsId, QByteArray(4, 'k'), QString()}));
    EXPECT_TRUE(cache.getImage(kWadorsId).has_value());
}

TEST_F(DiskCacheTest, TrailingBytesAreIgnored)
{
    QByteArray record = expectedRecord(1, kWadorsId, "1.2", QByteArray(6, 't'));
    record.append("trailing garbage");
    writeAll(cache.cacheFilePath(kWadorsId), record);
    const auto back = cache.getImage(kWadorsId);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->pixelData, QByteArray(6, 't'));
}

TEST_F(DiskCacheTest, RemoveAndPurge)
{
    // Purging a missing folder succeeds without creating it.
    EXPECT_TRUE(cache.purge());
    EXPECT_FALSE(QFileInfo::exists(cache.rootDirPath()));

    const QString other = QStringLiteral("wadors:http://127.0.0.1/b");
    ASSERT_TRUE(cache.putImage(ImageFrame{kWadorsId, QByteArray(4, 'a'), QString()}));
    ASSERT_TRUE(cache.putImage(ImageFrame{other, QByteArray(4, 'b'), QString()}));

    cache.removeImage(kWadorsId);
    cache.removeImage(kWadorsId); // a missing file is no error
    EXPECT_FALSE(cache.getImage(kWadorsId).has_value());
    EXPECT_TRUE(cache.getImage(other).has_value());

    // A subfolder with a file in it makes purge work recursively; deleting only the folder's
    // direct files would leave it behind.
    writeAll(QDir(cache.rootDirPath()).filePath("nested/stray.bin"), "x");
    EXPECT_TRUE(cache.purge());
    const QDir dir(cache.rootDirPath());
    EXPECT_TRUE(dir.exists());
    EXPECT_TRUE(dir.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
}

TEST_F(DiskCacheTest, UnwritableFolderFailsQuietly)
{
    // A file where the folder should be: the folder cannot be made.
    writeAll(cache.rootDirPath(), "not a folder");
    EXPECT_FALSE(cache.putImage(ImageFrame{kWadorsId, QByteArray(4, 'a'), QString()}));
    EXPECT_FALSE(cache.getImage(kWadorsId).has_value());
}

// The frames are patient pixels: under the usual umask the folder still shuts out other accounts,
// a folder an earlier version left open is closed at the next write, and a purge keeps it closed.
TEST_F(DiskCacheTest, TheFrameFolderIsTheUsersAloneWhateverTheUmask)
{
    // The umask belongs to the whole process, so the old value is kept and put back at the end.
    // With 022, a folder made with default permissions would get 0755.
    const mode_t savedMask = ::umask(022);
    const auto folderMode = [&] {
        struct stat info {};
        // The mask drops the file type bits and keeps the permission and special bits. A failed
        // stat yields -1, which cannot equal 0700.
        return ::stat(QFile::encodeName(cache.rootDirPath()).constData(), &info) == 0 ? (info.st_mode & 07777)
                                                                                      : mode_t(-1);
    };

    ASSERT_TRUE(cache.putImage(ImageFrame{kWadorsId, QByteArray(4, 'a'), QString()}));
    EXPECT_EQ(folderMode(), mode_t(0700));

    // Reopens the existing folder, so the next write has to tighten it rather than rely on the
    // mode set at creation.
    ASSERT_EQ(::chmod(QFile::encodeName(cache.rootDirPath()).constData(), 0755), 0);
    ASSERT_TRUE(cache.putImage(ImageFrame{kFileId, QByteArray(4, 'b'), QString()}));
    EXPECT_EQ(folderMode(), mode_t(0700));

    ASSERT_TRUE(cache.purge());
    EXPECT_EQ(folderMode(), mode_t(0700));
    ::umask(savedMask);
}
