// An import onto a disk that fills up on the way: a small tmpfs holds the whole library (its
// database, managed folder and caches), so the copies and the rows compete for the same space
// as they do on a real disk. The import must stop at the first "no space", keep what it stored,
// store the rows of the copies it has made, and call the rest "disk full".

#include "library_fixture.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

using namespace velmora::test;
using services::standalone::StandaloneDicomImportFailureKind;
using services::standalone::StandaloneDicomImportResult;

namespace {

constexpr int kEarlierFiles = 20;
constexpr int kNewFiles = 500;
// New files the disk has room for.
constexpr int kRoomFiles = 150;
// 128 x 128 x 2 bytes of pixels: about 32 KB a file.
constexpr int kSide = 128;
constexpr qint64 kFileBytes = qint64(kSide) * kSide * 2;

class ImportDiskFullTest : public LibraryFixture {
protected:
    void SetUp() override
    {
        LibraryFixture::SetUp();
        if (::geteuid() != 0)
            GTEST_SKIP() << "mounting the small disk needs root";
        ASSERT_TRUE(sources.isValid());
        // Room for the earlier files, the new ones it has room for and the database.
        const qint64 size = (kEarlierFiles + kRoomFiles) * (kFileBytes + 4096) + 2 * 1024 * 1024;
        const QByteArray options = QStringLiteral("size=%1,mode=0755").arg(size).toUtf8();
        if (::mount("tmpfs", QFile::encodeName(root.path()).constData(), "tmpfs", 0, options.constData()) != 0)
            GTEST_SKIP() << "cannot mount a tmpfs for the small disk: " << std::strerror(errno);
        mounted = true;
        // The mount hides the fixture's home folder.
        ASSERT_TRUE(QDir().mkpath(root.filePath(QStringLiteral("home"))));
    }

    void TearDown() override
    {
        if (mounted) {
            // Every connection to the file must go before the disk does.
            Database::instance().setDatabasePath(QString());
            Import::instance().loadStudyDisplaySetGroups();
            EXPECT_EQ(::umount2(QFile::encodeName(root.path()).constData(), MNT_DETACH), 0) << std::strerror(errno);
        }
        LibraryFixture::TearDown();
    }

    QString from(const QString& relative) const { return sources.filePath(relative); }

    static qint64 freeBytes(const QString& path)
    {
        struct statvfs info {};
        return ::statvfs(QFile::encodeName(path).constData(), &info) == 0 ? qint64(info.f_bavail) * info.f_frsize
                                                                           : -1;
    }

    QTemporaryDir sources;
    bool mounted = false;
};

TEST_F(ImportDiskFullTest, ImportStopsAtNoSpaceKeepsWhatItCopiedAndCallsTheRestDiskFull)
{
    DicomImageOptions earlierOptions = ctOptions();
    earlierOptions.rows = kSide;
    earlierOptions.columns = kSide;
    const std::vector<DicomFile> earlier = writeDicomSeries(from(QStringLiteral("earlier")), earlierOptions, kEarlierFiles);
    ASSERT_EQ(importNow({from(QStringLiteral("earlier"))}).importedFileCount, kEarlierFiles);

    DicomImageOptions options = ctOptions();
    options.rows = kSide;
    options.columns = kSide;
    options.studyInstanceUid = QStringLiteral("1.2.826.0.1.3680043.8.498.7100");
    options.seriesInstanceUid = QStringLiteral("1.2.826.0.1.3680043.8.498.7101");
    const std::vector<DicomFile> more = writeDicomSeries(from(QStringLiteral("more")), options, kNewFiles);
    ASSERT_LT(freeBytes(root.path()), qint64(kNewFiles) * kFileBytes / 2) << "the disk is not small enough";

    const StandaloneDicomImportResult result = importNow({from(QStringLiteral("more"))});

    RecordProperty("importedFileCount", result.importedFileCount);
    EXPECT_EQ(result.scannedFileCount, kNewFiles);
    EXPECT_TRUE(result.stoppedByStorage);
    EXPECT_GE(result.importedFileCount, kRoomFiles * 3 / 4) << "the import kept too little of what fitted";
    EXPECT_LT(result.importedFileCount, kNewFiles);
    EXPECT_EQ(result.importedFileCount + result.failedFileCount, kNewFiles);
    // Every file left out is disk full: none is blamed on the database or another reason.
    for (const auto& failure : result.failures)
        EXPECT_EQ(failure.kind, StandaloneDicomImportFailureKind::DiskFull)
            << failure.path.toStdString() << ": " << failure.reason.toStdString();

    // Consistent: every row beside its file with the source's bytes, every managed file with its
    // row, nothing temporary or pending.
    Import::instance().loadStudyDisplaySetGroups();
    EXPECT_EQ(rowCount(QStringLiteral("standalone_instances")), kEarlierFiles + result.importedFileCount);
    EXPECT_EQ(rowCount(QStringLiteral("standalone_pending_files")), 0);
    const QStringList managedFiles = filesBelow(managed());
    EXPECT_EQ(managedFiles.size(), kEarlierFiles + result.importedFileCount) << managedFiles.join(',').toStdString();
    for (const QString& file : managedFiles)
        EXPECT_TRUE(file.endsWith(QStringLiteral(".dcm"))) << file.toStdString();
    int stored = 0;
    for (const DicomFile& file : more) {
        if (!QFileInfo::exists(managedPathOf(file))) {
            EXPECT_EQ(instanceColumn(file.sopInstanceUid, QStringLiteral("file_path")), QStringLiteral("<no row>"));
            continue;
        }
        ++stored;
        EXPECT_EQ(bytesOf(managedPathOf(file)), bytesOf(file.path));
        EXPECT_EQ(instanceColumn(file.sopInstanceUid, QStringLiteral("file_path")), managedPathOf(file));
    }
    EXPECT_EQ(stored, result.importedFileCount);

    // The earlier library is untouched.
    for (const DicomFile& file : earlier) {
        EXPECT_EQ(bytesOf(managedPathOf(file)), bytesOf(file.path));
        EXPECT_EQ(instanceColumn(file.sopInstanceUid, QStringLiteral("file_path")), managedPathOf(file));
    }
    const auto* series = findSeries(result.studyDisplaySetGroups, options.seriesInstanceUid);
    ASSERT_NE(series, nullptr);
    EXPECT_EQ(series->imageIds.size(), result.importedFileCount);
}

} // namespace
