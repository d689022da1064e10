// The library's start-up read: the list read beside the file's check counts only for a file the
// check passed and falls back to the regular read where it cannot run; the early read of the file
// into the page cache creates nothing and keeps nothing open.

#include "standalone_database_fixture.h"

#include "services/standalone/standalone_dicom_import_service.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <vector>

using services::standalone::StandaloneDicomDatabase;
using services::standalone::StandaloneDicomImportService;
using velmora::test::LogCapture;
using velmora::test::StandaloneDatabaseTest;

namespace {

// Pages of the file in the page cache, and all its pages.
std::pair<std::size_t, std::size_t> residentPages(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {0, 0};
    const off_t size = ::lseek(fd, 0, SEEK_END);
    void* map = ::mmap(nullptr, std::size_t(size), PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED)
        return {0, 0};
    const std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> resident((std::size_t(size) + page - 1) / page);
    ::mincore(map, std::size_t(size), resident.data());
    ::munmap(map, std::size_t(size));
    std::size_t in = 0;
    for (unsigned char flags : resident)
        in += flags & 1;
    return {in, resident.size()};
}

// Descriptors of this process open on the file.
int openDescriptors(const QString& path)
{
    const QString target = QFileInfo(path).canonicalFilePath();
    int count = 0;
    for (const QFileInfo& link : QDir(QStringLiteral("/proc/self/fd")).entryInfoList(QDir::System | QDir::Files))
        count += link.symLinkTarget() == target ? 1 : 0;
    return count;
}

} // namespace

TEST_F(StandaloneDatabaseTest, StartReadCountsOnlyForAFileTheCheckPassedAndFallsBackWhereItCannotRun)
{
    const QString studiesNow = QStringLiteral(
        "CREATE TABLE standalone_studies (study_instance_uid TEXT PRIMARY KEY,patient_name TEXT,patient_id TEXT,"
        "study_description TEXT,study_date TEXT,study_time TEXT)");
    // Before the patient columns: the read beside the check fails on it; the regular read, after
    // the upgrade, gives the rows.
    const QString studiesOld = QStringLiteral(
        "CREATE TABLE standalone_studies (study_instance_uid TEXT PRIMARY KEY,study_description TEXT,"
        "study_date TEXT,study_time TEXT)");
    struct Case {
        const char* name;
        QString studiesTable; // empty: no file
        int userVersion;
        bool usable;
        int groups;
    };
    const Case cases[] = {
        {"a sound library", studiesNow, 1, true, 1},
        {"a file of an older program without the patient columns", studiesOld, 0, true, 1},
        // Its rows read fine, but the check refuses the file: none of them may show.
        {"a file of a newer program", studiesNow, 99, false, 0},
        {"no file yet", QString(), 0, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir caseDir;
        ASSERT_TRUE(caseDir.isValid());
        const QString path = caseDir.filePath(QStringLiteral("start.sqlite"));
        if (!c.studiesTable.isEmpty()) {
            withRawConnection(
                [&](QSqlDatabase& db) {
                    for (const QString& statement : {
                             c.studiesTable,
                             QStringLiteral("CREATE TABLE standalone_series (series_instance_uid TEXT PRIMARY KEY,"
                                            "study_instance_uid TEXT NOT NULL,frame_of_reference_uid TEXT,modality TEXT,"
                                            "series_number TEXT,series_description TEXT,series_date TEXT,series_time TEXT)"),
                             QStringLiteral("CREATE TABLE standalone_instances (sop_instance_uid TEXT PRIMARY KEY,"
                                            "series_instance_uid TEXT NOT NULL,sop_class_uid TEXT,instance_number TEXT,"
                                            "number_of_frames INTEGER NOT NULL,file_path TEXT NOT NULL,file_uri TEXT NOT NULL,"
                                            "transfer_syntax_uid TEXT)"),
                             QStringLiteral("CREATE TABLE standalone_frames (image_id TEXT PRIMARY KEY,"
                                            "sop_instance_uid TEXT NOT NULL,frame_number INTEGER NOT NULL,"
                                            "sort_index INTEGER NOT NULL)"),
                             QStringLiteral("INSERT INTO standalone_studies (study_instance_uid, study_date) "
                                            "VALUES ('1.2.st', '20240101')"),
                             QStringLiteral("INSERT INTO standalone_series (series_instance_uid, study_instance_uid, "
                                            "series_number) VALUES ('1.2.s', '1.2.st', '1')"),
                             QStringLiteral("INSERT INTO standalone_instances VALUES ('1.2.i', '1.2.s', NULL, '1', 1, "
                                            "'/x/1.dcm', 'file:///x/1.dcm', NULL)"),
                             QStringLiteral("INSERT INTO standalone_frames VALUES "
                                            "('wadouri:file:///x/1.dcm?frame=1', '1.2.i', 1, 1)"),
                             QStringLiteral("PRAGMA user_version = %1").arg(c.userVersion)}) {
                        QSqlQuery query(db);
                        ASSERT_TRUE(query.exec(statement)) << query.lastError().text().toStdString();
                    }
                },
                path);
        }
        database().setDatabasePath(path);
        LogCapture log;
        const auto groups = StandaloneDicomImportService::instance().loadStudyDisplaySetGroupsAtStart();
        EXPECT_EQ(database().fileCheck().usable(), c.usable);
        ASSERT_EQ(groups.size(), c.groups);
        if (c.groups > 0) {
            EXPECT_EQ(groups.first().studyInstanceUid, QStringLiteral("1.2.st"));
            ASSERT_EQ(groups.first().displaySets.size(), 1);
            EXPECT_EQ(groups.first().displaySets.first().imageIds,
                      QList<QString>{QStringLiteral("wadouri:file:///x/1.dcm?frame=1")});
        }
        EXPECT_FALSE(log.contains(QStringLiteral("查询失败"))) << "a read that could not run beside the check is no failure";
        database().setDatabasePath(libraryPath());
    }
}

TEST(StandaloneLibraryWarmUp, AMissingLibraryIsNeitherCreatedNorReported)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString location = dir.filePath(QStringLiteral("data/fenwarden/ardenvue"));
    LogCapture log;
    StandaloneDicomDatabase::startFileCacheWarmUp(location).join();
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("data")))) << "the warm-up created the data folder";
    EXPECT_EQ(log.count(QString()), 0) << log.warnings().join(QLatin1Char('\n')).toStdString();
}

TEST(StandaloneLibraryWarmUp, TheLibraryFileIsInThePageCacheAfterwardsAndNoLongerOpen)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString location = dir.filePath(QStringLiteral("data"));
    const QString path = StandaloneDicomDatabase::databasePathFor(location);
    for (const QString& file : {path, path + QStringLiteral("-wal")}) {
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        ASSERT_EQ(out.write(QByteArray(8 << 20, 'v')), 8 << 20);
        out.flush();
        ::fdatasync(out.handle());
        ::posix_fadvise(out.handle(), 0, 0, POSIX_FADV_DONTNEED);
    }
    StandaloneDicomDatabase::startFileCacheWarmUp(location).join();
    for (const QString& file : {path, path + QStringLiteral("-wal")}) {
        SCOPED_TRACE(file.toStdString());
        const auto [in, all] = residentPages(file);
        EXPECT_EQ(in, all) << "pages of the file not read ahead";
        EXPECT_EQ(openDescriptors(file), 0);
    }
    // Nothing of the warm-up stands in the way of setting a refused file aside.
    EXPECT_TRUE(QFile::rename(path, path + QStringLiteral(".damaged")));
}
