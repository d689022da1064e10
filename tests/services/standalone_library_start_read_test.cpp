// The library's start-up read: the list read beside the file's check counts only for a file the
// check passed and falls back to the regular read where it cannot run; the early read of the file
// into the page cache creates nothing and keeps nothing open.

#include "standalone_database_fixture.h"

#include "services/standalone/standalone_dicom_import_service.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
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
    // Close-on-exec keeps the descriptor out of any process started meanwhile, such as the python
    // one a test here runs.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {0, 0};
    // The end offset is the size in bytes. Moving the offset does no harm, since the mapping below
    // names its own start, 0.
    const off_t size = ::lseek(fd, 0, SEEK_END);
    // Mapping alone touches no page, so the measurement does not itself bring the file into the
    // cache. The mapping outlives the descriptor, which is therefore closed at once and cannot
    // show up in a later openDescriptors.
    void* map = ::mmap(nullptr, std::size_t(size), PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED)
        return {0, 0};
    // mincore wants one byte for each page, counting a last page that is only partly filled, hence
    // the rounding up. With 4096-byte pages, 8 MiB gives 2048 entries and one byte more would give
    // 2049.
    const std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> resident((std::size_t(size) + page - 1) / page);
    ::mincore(map, std::size_t(size), resident.data());
    ::munmap(map, std::size_t(size));
    // Only the lowest bit of each byte tells whether the page is resident; the other bits are
    // reserved and must be masked off.
    std::size_t in = 0;
    for (unsigned char flags : resident)
        in += flags & 1;
    // Equal numbers mean the whole file is cached; a smaller first number tells how much of it is.
    return {in, resident.size()};
}

// Descriptors of this process open on the file.
int openDescriptors(const QString& path)
{
    // The links under /proc/self/fd show resolved paths, so the path is resolved too; a symbolic
    // link in the temporary folder's path would otherwise hide a match. The file must exist, as
    // canonicalFilePath is empty for a missing one.
    const QString target = QFileInfo(path).canonicalFilePath();
    int count = 0;
    // Each entry is a symbolic link named after a descriptor. System also lists links that lead to
    // no ordinary file, such as sockets and pipes, and these simply never equal the target.
    for (const QFileInfo& link : QDir(QStringLiteral("/proc/self/fd")).entryInfoList(QDir::System | QDir::Files))
        count += link.symLinkTarget() == target ? 1 : 0;
    return count;
}

} // namespace

// Each case writes its own file, points the shared database at it, runs the start read and then
// compares both the check's verdict and the rows returned.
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
    // One start-up situation: the file to build and what the read must make of it.
    struct Case {
        const char* name;
        QString studiesTable; // empty: no file
        int userVersion;
        // The verdict expected of the file check once the read is over. A missing file counts as
        // usable, so this is not the same as having rows.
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
        // A new folder for each case, so that no database or side file of the case before is
        // found.
        QTemporaryDir caseDir;
        ASSERT_TRUE(caseDir.isValid());
        const QString path = caseDir.filePath(QStringLiteral("start.sqlite"));
        if (!c.studiesTable.isEmpty()) {
            // The raw connection writes the tables just as the case states them, which is how a
            // file with the old columns or a foreign version number can come about.
            withRawConnection(
                [&](QSqlDatabase& db) {
                    // The tables come before the rows. The rows form one chain, study 1.2.st,
                    // series 1.2.s, instance 1.2.i and a single frame, so a file that may be shown
                    // gives exactly one group with one display set and one image. The study row
                    // names only columns that both table shapes have.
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
                        // A failed ASSERT leaves only the lambda, not the test; the message then
                        // names the statement's error.
                        QSqlQuery query(db);
                        ASSERT_TRUE(query.exec(statement)) << query.lastError().text().toStdString();
                    }
                },
                path);
        }
        // The path must be set before the read. The capture starts after it, so the messages
        // checked below are those of the read and what follows.
        database().setDatabasePath(path);
        LogCapture log;
        const auto groups = StandaloneDicomImportService::instance().loadStudyDisplaySetGroupsAtStart();
        EXPECT_EQ(database().fileCheck().usable(), c.usable);
        ASSERT_EQ(groups.size(), c.groups);
        // first() needs a list that is not empty, so the contents are looked at only where a group
        // is expected.
        if (c.groups > 0) {
            EXPECT_EQ(groups.first().studyInstanceUid, QStringLiteral("1.2.st"));
            ASSERT_EQ(groups.first().displaySets.size(), 1);
            EXPECT_EQ(groups.first().displaySets.first().imageIds,
                      QList<QString>{QStringLiteral("wadouri:file:///x/1.dcm?frame=1")});
        }
        EXPECT_FALSE(log.contains(QStringLiteral("查询失败"))) << "a read that could not run beside the check is no failure";
        // The shared database leaves the case's file before the folder is deleted at the end of
        // this round.
        database().setDatabasePath(libraryPath());
    }
}

// A large library's start read goes in parts (two threads, each a range of the frame rows on a
// connection of its own, wherever the work pool has two threads): every image of every series is
// there, in the order SQLite itself gives (python's sqlite3 reading the same file), whatever part
// holds which rows of a series: here one series' instances were written first and last, others
// have instance numbers missing, written as text or with several frames each.
TEST_F(StandaloneDatabaseTest, ALargeLibrarysStartReadHoldsEveryImageInSqlitesOrder)
{
    QTemporaryDir caseDir;
    ASSERT_TRUE(caseDir.isValid());
    const QString path = caseDir.filePath(QStringLiteral("large.sqlite"));
    // init gives the new file the library's own current tables, so the script below only has to
    // insert rows.
    database().setDatabasePath(path);
    ASSERT_TRUE(database().init());
    // The database points elsewhere while the script writes and returns to the file only for the
    // read.
    database().setDatabasePath(libraryPath());

    // The first and the last frame rows belong to 1.8.split, so wherever the rows are cut in two,
    // that series lies on both sides. In 1.8.text, instance 1 is numbered "5999" and instance 3 "
    // 3 ", which sort right only as integers. In 1.8.none, missing numbers come first and equal
    // ones fall back to the image id as text: instances 1, 51 and 101 share number 1, and 101
    // comes before 51.
    const QString script = QString::fromUtf8(R"py(
import json, sqlite3, sys
c = sqlite3.connect(sys.argv[1])
def study(s):
    c.execute("INSERT INTO standalone_studies (study_instance_uid, study_date) VALUES (?, ?)", ("1.9.%d" % s, "2024010%d" % s))
def series(s, st, number):
    c.execute("INSERT INTO standalone_series (series_instance_uid, study_instance_uid, series_number) VALUES (?, ?, ?)",
              (s, "1.9.%d" % st, number))
def instances(s, first, count, frames=1, number=lambda i: str(i)):
    for i in range(first, first + count):
        sop = "%s.%d" % (s, i)
        c.execute("INSERT INTO standalone_instances VALUES (?, ?, NULL, ?, ?, ?, ?, NULL)",
                  (sop, s, number(i), frames, "/x/%s.dcm" % sop, "file:///x/%s.dcm" % sop))
        for f in range(frames):
            c.execute("INSERT INTO standalone_frames VALUES (?, ?, ?, ?)",
                      ("wadouri:file:///x/%s.dcm?frame=%d" % (sop, f + 1), sop, f + 1, f))
for st in range(3):
    study(st)
series("1.8.split", 0, "1"); series("1.8.plain", 0, "2"); series("1.8.text", 1, "1")
series("1.8.none", 1, "2"); series("1.8.multi", 2, "1")
instances("1.8.split", 0, 9000)
instances("1.8.plain", 0, 12000)
instances("1.8.text", 0, 6000, number=lambda i: "%d" % (6000 - i) if i % 3 else " %d " % i)
instances("1.8.none", 0, 4000, number=lambda i: None if i % 4 == 0 else str(i % 50))
instances("1.8.multi", 0, 2000, frames=3)
instances("1.8.split", 9000, 9000)
c.commit()
rows = c.execute("SELECT i.series_instance_uid, f.image_id FROM standalone_frames f JOIN standalone_instances i "
                 "ON i.sop_instance_uid = f.sop_instance_uid "
                 "ORDER BY i.series_instance_uid, CAST(i.instance_number AS INTEGER), f.sort_index, f.image_id")
expected = {}
for s, image in rows:
    expected.setdefault(s, []).append(image)
print(json.dumps(expected))
)py");
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), script, path});
    // This is false as well when python could not be started, so the test stops here instead of
    // comparing with nothing.
    ASSERT_TRUE(python.waitForFinished(120000));
    ASSERT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();
    // Output that is not JSON gives an empty object, which the count of the five series catches.
    const QJsonObject expected = QJsonDocument::fromJson(python.readAllStandardOutput()).object();
    ASSERT_EQ(expected.size(), 5);

    database().setDatabasePath(path);
    LogCapture log;
    const auto groups = StandaloneDicomImportService::instance().loadStudyDisplaySetGroupsAtStart();
    EXPECT_FALSE(log.contains(QStringLiteral("查询失败")));
    ASSERT_EQ(groups.size(), 3);
    int frames = 0;
    for (const auto& group : groups) {
        for (const auto& displaySet : group.displaySets) {
            SCOPED_TRACE(displaySet.seriesInstanceUid.toStdString());
            // A series the script did not report gives an empty list here and so fails on any
            // image.
            QList<QString> want;
            for (const QJsonValue& image : expected.value(displaySet.seriesInstanceUid).toArray())
                want.append(image.toString());
            // The sizes are compared first for a readable message; the lists are compared inside
            // EXPECT_TRUE so that a mismatch does not print thousands of ids.
            EXPECT_EQ(displaySet.imageIds.size(), want.size());
            EXPECT_TRUE(displaySet.imageIds == want);
            frames += int(displaySet.imageIds.size());
        }
    }
    // The loop visits only series that came back, so the total of 46000 is what reveals one left
    // out. The last 6000 are 2000 instances of three frames each.
    EXPECT_EQ(frames, 18000 + 12000 + 6000 + 4000 + 6000);
    // The regular read, one piece on the library's own connection, gives the same.
    const auto again = database().loadStudyDisplaySetGroups();
    // The sizes must agree before both lists are walked with the same index.
    ASSERT_EQ(again.size(), groups.size());
    for (qsizetype g = 0; g < groups.size(); ++g) {
        ASSERT_EQ(again[g].displaySets.size(), groups[g].displaySets.size());
        for (qsizetype d = 0; d < groups[g].displaySets.size(); ++d)
            EXPECT_TRUE(again[g].displaySets[d].imageIds == groups[g].displaySets[d].imageIds);
    }
    database().setDatabasePath(libraryPath());
}

TEST(StandaloneLibraryWarmUp, AMissingLibraryIsNeitherCreatedNorReported)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Not even the topmost folder exists, so looking for "data" alone notices a folder made at any
    // depth.
    const QString location = dir.filePath(QStringLiteral("data/fenwarden/ardenvue"));
    LogCapture log;
    // Joining the returned thread makes the checks below run after the warm-up has ended.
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
    // The write-ahead log that SQLite keeps beside the database has to be warmed as well.
    for (const QString& file : {path, path + QStringLiteral("-wal")}) {
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        ASSERT_EQ(out.write(QByteArray(8 << 20, 'v')), 8 << 20);
        // The order matters: flush hands Qt's buffer to the kernel, fdatasync writes the dirty
        // pages to disk, and only clean pages are dropped by POSIX_FADV_DONTNEED. Pages left in
        // the cache here would make the check below pass without any warm-up.
        out.flush();
        ::fdatasync(out.handle());
        ::posix_fadvise(out.handle(), 0, 0, POSIX_FADV_DONTNEED);
    }
    StandaloneDicomDatabase::startFileCacheWarmUp(location).join();
    for (const QString& file : {path, path + QStringLiteral("-wal")}) {
        SCOPED_TRACE(file.toStdString());
        // Taken right after the join and before anything else reads the file, since any read would
        // fill the cache too.
        const auto [in, all] = residentPages(file);
        EXPECT_EQ(in, all) << "pages of the file not read ahead";
        EXPECT_EQ(openDescriptors(file), 0);
    }
    // Nothing of the warm-up stands in the way of setting a refused file aside.
    EXPECT_TRUE(QFile::rename(path, path + QStringLiteral(".damaged")));
}
