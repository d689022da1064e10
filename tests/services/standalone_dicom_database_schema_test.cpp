// Library database file, per-thread connections, schema creation and upgrade of older files,
// and the behaviour when the file cannot be used.

#include "standalone_database_fixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStandardPaths>
#include <QThread>
#include <QtConcurrent/QtConcurrent>

#include <atomic>

using services::standalone::StandaloneDicomDatabase;
using services::standalone::StandaloneMeasurementPointRecord;
using services::standalone::StandaloneMeasurementRecord;
using velmora::test::LogCapture;
using velmora::test::StandaloneDatabaseTest;

namespace {

// Names beginning with sqlite_ are left out because SQLite creates such objects itself, for
// example the automatic indexes behind text primary keys. Without the filter the exact comparisons
// of table and index sets would fail.
QSet<QString> schemaNames(const QString& type, QSqlDatabase& db)
{
    QSet<QString> names;
    QSqlQuery query(db);
    query.prepare(QStringLiteral("SELECT name FROM sqlite_master WHERE type = ? AND name NOT LIKE 'sqlite_%'"));
    query.addBindValue(type);
    query.exec();
    while (query.next())
        names.insert(query.value(0).toString());
    return names;
}

// name -> notnull of every column of the table.
QHash<QString, int> columns(QSqlDatabase& db, const QString& table)
{
    QHash<QString, int> result;
    QSqlQuery query(db);
    query.exec(QStringLiteral("PRAGMA table_info(%1)").arg(table));
    while (query.next())
        result.insert(query.value(QStringLiteral("name")).toString(), query.value(QStringLiteral("notnull")).toInt());
    return result;
}

// No study is set, and the frame of reference is left to the caller: an empty one is the case that
// a table with the old NOT NULL column refuses.
StandaloneMeasurementRecord measurement(const QString& id, const QString& frameOfReference)
{
    StandaloneMeasurementRecord record;
    record.id = id;
    record.seriesInstanceUid = QStringLiteral("1.2.series");
    record.frameOfReferenceUid = frameOfReference;
    record.referencedImageId = QStringLiteral("wadouri:file:///x.dcm?frame=1");
    record.toolName = QStringLiteral("Length");
    record.createdAt = QDateTime::currentDateTime();
    record.updatedAt = record.createdAt;
    record.points = {StandaloneMeasurementPointRecord{0, 1.0, 2.0, 3.0}};
    return record;
}

} // namespace

TEST_F(StandaloneDatabaseTest, NewFileGetsEveryTableAndIndexAndKeepsRowsWhenReopened)
{
    ASSERT_TRUE(database().init());
    EXPECT_EQ(database().databasePath(), QFileInfo(libraryPath()).absoluteFilePath());
    EXPECT_TRUE(QFileInfo::exists(libraryPath()));

    withRawConnection([](QSqlDatabase& db) {
        // The sets are compared exactly, so a surplus table or index fails as well as a missing
        // one. Whoever adds one to the schema must add it here too.
        EXPECT_EQ(schemaNames(QStringLiteral("table"), db),
                  (QSet<QString>{"standalone_studies", "standalone_series", "standalone_instances", "standalone_frames",
                                 "standalone_measurements", "standalone_measurement_points", "standalone_series_notes",
                                 "standalone_segmentations", "standalone_pending_files", "standalone_pending_clear"}));
        EXPECT_EQ(schemaNames(QStringLiteral("index"), db),
                  (QSet<QString>{"idx_standalone_series_study", "idx_standalone_instances_series",
                                 "idx_standalone_instances_file_path",
                                 "idx_standalone_frames_instance", "idx_standalone_measurements_image",
                                 "idx_standalone_measurements_series", "idx_standalone_measurement_points_record",
                                 "idx_standalone_series_notes_study", "idx_standalone_segmentations_series",
                                 "idx_standalone_segmentations_study"}));
        EXPECT_EQ(columns(db, QStringLiteral("standalone_measurements")).value(QStringLiteral("frame_of_reference_uid")),
                  0);
    });

    ASSERT_TRUE(database().upsertInstance(instanceRecord("1.2.study", "1.2.series", "1.2.sop")));
    // Point the library elsewhere and back: the connection is closed and opened again on the file.
    database().setDatabasePath(dir.filePath(QStringLiteral("other/library.sqlite")));
    // The other file holds no studies, which proves that the results follow the path and that
    // nothing from the first file lingers.
    EXPECT_TRUE(database().loadStudyDisplaySetGroups().isEmpty());
    database().setDatabasePath(libraryPath());
    // Creating the tables has to be repeatable on a file that already has them, and the row stored
    // earlier must still be there afterwards.
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(database().createTables());
    const auto groups = database().loadStudyDisplaySetGroups();
    ASSERT_EQ(groups.size(), 1);
    EXPECT_EQ(groups.first().studyInstanceUid, QStringLiteral("1.2.study"));
}

TEST_F(StandaloneDatabaseTest, FileLiesInTheApplicationDataFolderOrInDataUnderTheWorkingDirectory)
{
    // An empty path selects the default file in the application data folder, and asking for it
    // also brings that folder into being.
    database().setDatabasePath(QString());
    const QString appData = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    EXPECT_EQ(database().databasePath(), QDir(appData).absoluteFilePath("standalone_dicom_library.sqlite"));
    EXPECT_TRUE(QFileInfo(appData).isDir());

    const QString previous = QDir::currentPath();
    // The working directory belongs to the whole process, so it is changed for this one call and
    // put back before the expectations run. The blank path resolves against the directory current
    // at the time of the call.
    ASSERT_TRUE(QDir::setCurrent(dir.path()));
    const QString blank = StandaloneDicomDatabase::databasePathFor(QStringLiteral("  \t"));
    QDir::setCurrent(previous);
    EXPECT_EQ(blank, QDir(dir.path()).absoluteFilePath("data/standalone_dicom_library.sqlite"));
    EXPECT_TRUE(QFileInfo(dir.filePath("data")).isDir());

    // databasePathFor() takes a folder, appends the file name and creates missing levels: neither
    // "a" nor "a/b" exists before this call.
    const QString nested = StandaloneDicomDatabase::databasePathFor(dir.filePath("a/b"));
    EXPECT_EQ(nested, dir.filePath("a/b/standalone_dicom_library.sqlite"));
    EXPECT_TRUE(QFileInfo(dir.filePath("a/b")).isDir());
}

TEST_F(StandaloneDatabaseTest, EachThreadHasItsOwnConnectionToTheSameFileRemovedWhenTheThreadEnds)
{
    const QString mainName = database().connectionName();
    // The name ends in the thread id in lowercase hexadecimal, so an id of 8000 would give
    // "standalone-dicom-library-1f40". One thread thus finds its own connection again on later
    // calls.
    EXPECT_EQ(mainName, QStringLiteral("standalone-dicom-library-%1")
                            .arg(QString::number(reinterpret_cast<quintptr>(QThread::currentThreadId()), 16)));
    ASSERT_TRUE(database().upsertInstance(instanceRecord("1.2.study", "1.2.series", "1.2.sop")));

    QString threadName;
    // Starts at -1 so that a thread that never got this far cannot be confused with one that read
    // an empty library.
    int seenGroups = -1;
    bool registeredWhileRunning = false;
    QThread* thread = QThread::create([&] {
        threadName = database().connectionName();
        seenGroups = int(database().loadStudyDisplaySetGroups().size());
        // The registration has to be checked from inside the thread, since the connection is
        // expected to be gone once the thread has ended.
        registeredWhileRunning = QSqlDatabase::contains(threadName);
    });
    thread->start();
    // wait() also makes the values written by the thread visible here, so they need no lock. On a
    // timeout the assertion leaves the test before delete, because destroying a running QThread
    // aborts the program.
    ASSERT_TRUE(thread->wait(30000));
    delete thread;

    EXPECT_NE(threadName, mainName);
    EXPECT_TRUE(threadName.startsWith(QStringLiteral("standalone-dicom-library-")));
    // The one study was stored through the main thread's connection, so seeing it from the other
    // thread shows that both connections use the same file.
    EXPECT_EQ(seenGroups, 1);
    EXPECT_TRUE(registeredWhileRunning);
    // Its id may be given to a later thread, which must not inherit a connection it cannot use.
    EXPECT_FALSE(QSqlDatabase::contains(threadName));
    EXPECT_TRUE(QSqlDatabase::contains(mainName));
}

TEST_F(StandaloneDatabaseTest, ConnectionLeftUnderThisThreadsNameByAnEndedThreadIsReplaced)
{
    // What an ended thread with the same id leaves behind when nothing removed its connection.
    const QString name = database().connectionName();
    // Frees the name that this thread has been given, so that the connection registered under it
    // next belongs to the other thread.
    QSqlDatabase::removeDatabase(name);
    QThread* thread = QThread::create([&] {
        // A Qt database connection may be used only from the thread that created it, so this one
        // is of no use to the test thread. Adding it directly, not through the library, leaves it
        // registered after the thread ends.
        QSqlDatabase stale = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        // A different file name makes the two connections distinguishable: databaseName() below
        // would return this path if the leftover were still in use.
        stale.setDatabaseName(dir.filePath(QStringLiteral("stale.sqlite")));
        stale.open();
    });
    thread->start();
    ASSERT_TRUE(thread->wait(30000));
    delete thread;
    // Confirms the starting point: without a leftover under this name the rest of the test would
    // prove nothing.
    ASSERT_TRUE(QSqlDatabase::contains(name));

    ASSERT_TRUE(database().init());
    ASSERT_TRUE(database().upsertInstance(instanceRecord("1.2.study", "1.2.series", "1.2.sop")));
    EXPECT_EQ(database().currentDatabase().databaseName(), libraryPath());
    EXPECT_EQ(rowCount("standalone_instances"), 1);
}

TEST_F(StandaloneDatabaseTest, InstancesWrittenFromSeveralPoolThreadsAtOnceAllArrive)
{
    // The schema is created before the tasks start, so they compete over rows and not over the
    // creation of tables.
    ASSERT_TRUE(database().init());
    constexpr int kTasks = 4;
    constexpr int kPerTask = 15;
    QList<QFuture<int>> futures;
    for (int t = 0; t < kTasks; ++t) {
        futures.append(QtConcurrent::run([this, t] {
            int stored = 0;
            for (int i = 0; i < kPerTask; ++i) {
                // Task and index together make the key unique, for example "1.2.sop.2.5" for the
                // sixth instance of the third task. The tasks share one study but write to
                // separate series, so they meet on the study.
                const QString sop = QStringLiteral("1.2.sop.%1.%2").arg(t).arg(i);
                stored += database().upsertInstance(instanceRecord("1.2.study", QStringLiteral("1.2.series.%1").arg(t),
                                                                   sop, i + 1, 2))
                    ? 1
                    : 0;
                // Readers run beside the writers, as the GUI thread does during an import.
                database().loadStudyDisplaySetGroups();
            }
            return stored;
        }));
    }
    // Adding up the results waits for the tasks one after another. The total of 60 accepted writes
    // is then compared with what the library counts, so a write reported as stored but lost would
    // be noticed.
    int stored = 0;
    for (QFuture<int>& future : futures)
        stored += future.result();
    EXPECT_EQ(stored, kTasks * kPerTask);
    EXPECT_EQ(database().localDataSummary().instanceCount, kTasks * kPerTask);
    // Each instance is stored with two frames, so 4 tasks with 15 instances give 120 frame rows.
    EXPECT_EQ(rowCount("standalone_frames"), kTasks * kPerTask * 2);
}

TEST_F(StandaloneDatabaseTest, OlderFileGainsMissingColumnsAndNullableFrameOfReferenceKeepingEveryRow)
{
    // The old tables are written before init() has seen the file. This one lacks the two patient
    // columns, which can be added in place without touching the existing row.
    rawExec("CREATE TABLE standalone_studies (study_instance_uid TEXT PRIMARY KEY,study_description TEXT,"
            "study_date TEXT,study_time TEXT)");
    rawExec("INSERT INTO standalone_studies VALUES ('1.2.old', 'Old study', '20200101', '080000')");
    // Two things are out of date here: cached_stat_json is missing, and frame_of_reference_uid is
    // NOT NULL. The second needs the table rebuilt and its rows copied, which is why the sample
    // row has a quoted note and a closed contour to lose.
    rawExec("CREATE TABLE standalone_measurements (id TEXT PRIMARY KEY,study_instance_uid TEXT,"
            "series_instance_uid TEXT,frame_of_reference_uid TEXT NOT NULL,referenced_image_id TEXT NOT NULL,"
            "tool_name TEXT NOT NULL,label TEXT,note TEXT,contour_closed INTEGER NOT NULL DEFAULT 0,"
            "created_at TEXT NOT NULL,updated_at TEXT NOT NULL)");
    rawExec("INSERT INTO standalone_measurements VALUES ('m-old', '1.2.old', '1.2.s', '1.2.for', 'img', 'Angle', "
            "'lbl', 'note ''quoted''', 1, '2020-01-01T08:00:00.000', '2020-01-01T08:00:00.000')");
    rawExec("CREATE TABLE standalone_measurement_points (record_id TEXT NOT NULL,point_index INTEGER NOT NULL,"
            "x REAL NOT NULL,y REAL NOT NULL,z REAL NOT NULL,PRIMARY KEY(record_id, point_index))");
    rawExec("INSERT INTO standalone_measurement_points VALUES ('m-old', 0, 1.5, 2.5, 3.5)");
    // Lacks the active segment, visibility and labelmap path. The old row must read back with
    // usable values for them: 1, visible and an empty path.
    rawExec("CREATE TABLE standalone_segmentations (segmentation_id TEXT PRIMARY KEY,study_instance_uid TEXT,"
            "series_instance_uid TEXT NOT NULL,label TEXT,segment_list_json TEXT NOT NULL,created_at TEXT NOT NULL,"
            "updated_at TEXT NOT NULL)");
    rawExec("INSERT INTO standalone_segmentations VALUES ('seg-old', '1.2.old', '1.2.s', 'Liver', '[{\"index\":1}]', "
            "'2020-01-01T08:00:00.000', '2020-01-01T08:00:00.000')");

    LogCapture log;
    ASSERT_TRUE(database().init());
    EXPECT_EQ(log.count(QStringLiteral("单机测量表结构迁移开始")), 1);
    EXPECT_EQ(log.count(QStringLiteral("单机测量表结构迁移完成")), 1);

    withRawConnection([](QSqlDatabase& db) {
        const auto studies = columns(db, QStringLiteral("standalone_studies"));
        EXPECT_TRUE(studies.contains(QStringLiteral("patient_name")));
        EXPECT_TRUE(studies.contains(QStringLiteral("patient_id")));
        const auto measurements = columns(db, QStringLiteral("standalone_measurements"));
        // The fallback of -1 keeps a missing column from passing as a nullable one, since value()
        // would otherwise return 0 for both.
        EXPECT_EQ(measurements.value(QStringLiteral("frame_of_reference_uid"), -1), 0);
        EXPECT_TRUE(measurements.contains(QStringLiteral("cached_stat_json")));
        // The old table has 11 columns and cached_stat_json makes 12, so a column too many is
        // caught as well.
        EXPECT_EQ(measurements.size(), 12) << "the columns every build of this schema version knows";
        const auto segmentations = columns(db, QStringLiteral("standalone_segmentations"));
        for (const char* column : {"active_segment_index", "visible", "labelmap_path"})
            EXPECT_TRUE(segmentations.contains(QString::fromLatin1(column))) << column;
        // SQLite drops the indexes of a table together with it, so the rebuild must create them
        // again. The intermediate table must be gone by the end.
        EXPECT_TRUE(schemaNames(QStringLiteral("index"), db).contains("idx_standalone_measurements_image"));
        EXPECT_FALSE(schemaNames(QStringLiteral("table"), db).contains("standalone_measurements_migration"));
    });
    // Old rows hold NULL in the added columns, not an empty text, so "not known" remains distinct
    // from "known to be empty".
    EXPECT_TRUE(rawScalar("SELECT patient_name FROM standalone_studies").isNull());
    EXPECT_TRUE(rawScalar("SELECT cached_stat_json FROM standalone_measurements").isNull());

    const auto old = database().loadAllMeasurements();
    ASSERT_EQ(old.size(), 1);
    EXPECT_EQ(old.first().note, QStringLiteral("note 'quoted'"));
    EXPECT_TRUE(old.first().contourClosed);
    ASSERT_EQ(old.first().points.size(), 1);
    EXPECT_EQ(old.first().points.first().y, 2.5);

    // Without a frame of reference, which the old table refused.
    auto sagittal = measurement("m-new", QString());
    // Only the new measurement has a plane. The comparison below expects no value for the old row,
    // so an absent plane must not turn into a vector of zeros.
    sagittal.planeNormal = std::array<double, 3>{1.0, 0.0, 0.0};
    ASSERT_TRUE(database().upsertMeasurement(sagittal));
    const auto both = database().loadAllMeasurements();
    ASSERT_EQ(both.size(), 2);
    for (const auto& record : both)
        EXPECT_EQ(record.planeNormal, record.id == QLatin1String("m-new") ? sagittal.planeNormal : std::nullopt)
            << record.id.toStdString();

    const auto segmentation = database().loadSegmentation(QStringLiteral("seg-old"));
    ASSERT_TRUE(segmentation.has_value());
    EXPECT_EQ(segmentation->activeSegmentIndex, 1);
    EXPECT_TRUE(segmentation->visible);
    EXPECT_TRUE(segmentation->labelmapPath.isEmpty());

    // Rebuilt once: the nullable table is never rebuilt again.
    LogCapture again;
    ASSERT_TRUE(database().init());
    database().loadAllMeasurements();
    EXPECT_FALSE(again.contains(QStringLiteral("单机测量表结构迁移开始")));
}

TEST_F(StandaloneDatabaseTest, OldMeasurementTableWithoutAnyRowsIsRebuiltToo)
{
    // cached_stat_json is present this time, so the NOT NULL on the frame of reference is the one
    // thing that calls for a rebuild. An empty table must not be taken as having nothing to
    // migrate.
    rawExec("CREATE TABLE standalone_measurements (id TEXT PRIMARY KEY,study_instance_uid TEXT,"
            "series_instance_uid TEXT,frame_of_reference_uid TEXT NOT NULL,referenced_image_id TEXT NOT NULL,"
            "tool_name TEXT NOT NULL,label TEXT,note TEXT,contour_closed INTEGER NOT NULL DEFAULT 0,"
            "cached_stat_json TEXT,created_at TEXT NOT NULL,updated_at TEXT NOT NULL)");
    // The measurement operations run the check themselves, without init().
    ASSERT_TRUE(database().upsertMeasurement(measurement("m1", QString())));
    EXPECT_EQ(database().loadAllMeasurements().size(), 1);
}

// Checks how each kind of call reports failure when there is no file to work on: writes and
// deletions return false, loaders return empty results, and the summary counts zero.
TEST_F(StandaloneDatabaseTest, UnwritableLocationFailsEveryOperationWithoutThrowing)
{
    // A plain file where the folder should be: nothing can be created below it, even as root.
    QFile blocker(dir.filePath("blocker"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    database().setDatabasePath(dir.filePath("blocker/library.sqlite"));

    LogCapture log;
    EXPECT_FALSE(database().init());
    EXPECT_TRUE(log.contains(QStringLiteral("单机 DICOM 数据库打开失败")));
    EXPECT_FALSE(database().upsertInstance(instanceRecord("1.2.study", "1.2.series", "1.2.sop")));
    EXPECT_TRUE(database().loadStudyDisplaySetGroups().isEmpty());
    EXPECT_TRUE(database().loadSeriesFilePaths("1.2.series").isEmpty());
    // The list starts with an entry so that the test can tell whether a failed deletion clears it.
    // A caller that removes the listed files must not be left with paths from before the call.
    QList<QString> paths{QStringLiteral("stale")};
    EXPECT_FALSE(database().deleteSeries("1.2.series", &paths));
    EXPECT_TRUE(paths.isEmpty());
    EXPECT_FALSE(database().clearAllLocalData());
    const auto summary = database().localDataSummary();
    EXPECT_EQ(summary.studyCount + summary.seriesCount + summary.instanceCount + summary.measurementCount, 0);
    EXPECT_FALSE(database().upsertMeasurement(measurement("m1", "1.2.for")));
    EXPECT_TRUE(database().loadAllMeasurements().isEmpty());
    EXPECT_FALSE(database().deleteMeasurement("m1"));
    // Series and text are filled in, so the refusal comes from the unusable file and not from the
    // check for empty fields.
    services::standalone::StandaloneSeriesNoteRecord note;
    note.seriesInstanceUid = "1.2.series";
    note.noteText = "text";
    EXPECT_FALSE(database().upsertSeriesNote(note));
    EXPECT_TRUE(database().loadAllSeriesNotes().isEmpty());
    EXPECT_TRUE(database().loadAllSegmentations().isEmpty());
    EXPECT_FALSE(database().loadSegmentation("seg").has_value());
}

TEST_F(StandaloneDatabaseTest, CorruptFileIsLeftAsItIsAndEveryOperationFails)
{
    // The bytes follow from a formula, starting 7, 138, 13, so the content is the same on each run
    // and can be compared later. A SQLite file begins with the text "SQLite format 3", which this
    // does not.
    QByteArray garbage;
    for (int i = 0; i < 8192; ++i)
        garbage.append(char((i * 131 + 7) & 0xff));
    {
        // The inner block closes the file, which flushes the bytes to disk before init() looks at
        // them.
        QFile file(libraryPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(garbage);
    }

    LogCapture log;
    EXPECT_FALSE(database().init());
    // Refused at the file's check, before any statement could write it.
    EXPECT_TRUE(log.contains(QStringLiteral("单机 DICOM 数据库文件检查未通过，已拒绝打开")));
    EXPECT_EQ(database().fileCheck().state, services::standalone::StandaloneLibraryFileState::NotDatabase);
    EXPECT_FALSE(database().upsertInstance(instanceRecord("1.2.study", "1.2.series", "1.2.sop")));
    EXPECT_TRUE(database().loadStudyDisplaySetGroups().isEmpty());
    EXPECT_FALSE(database().upsertMeasurement(measurement("m1", "1.2.for")));
    EXPECT_TRUE(database().loadAllMeasurements().isEmpty());
    EXPECT_TRUE(database().loadAllSegmentations().isEmpty());
    // Even clearing the library is refused, since it would have to write to a file that may be
    // something else entirely.
    EXPECT_FALSE(database().clearAllLocalData());

    QFile file(libraryPath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The full comparison covers all the calls above: none of them may have changed a single byte.
    EXPECT_EQ(file.readAll(), garbage);
}

TEST_F(StandaloneDatabaseTest, DateTimesKeepMillisecondsAndAnInvalidOneIsStoredAsTheTimeOfStoring)
{
    StandaloneMeasurementRecord record = measurement("m1", "1.2.for");
    record.createdAt = QDateTime(QDate(2023, 5, 6), QTime(7, 8, 9, 123));
    // One time is local and the other UTC. The stored text shows the difference: the local one has
    // no suffix and the UTC one ends in Z, which lets both be read back as the same moment.
    record.updatedAt = QDateTime(QDate(2023, 5, 6), QTime(7, 8, 9, 456), Qt::UTC);
    ASSERT_TRUE(database().upsertMeasurement(record));
    EXPECT_EQ(rawScalar("SELECT created_at FROM standalone_measurements").toString(),
              QStringLiteral("2023-05-06T07:08:09.123"));
    EXPECT_EQ(rawScalar("SELECT updated_at FROM standalone_measurements").toString(),
              QStringLiteral("2023-05-06T07:08:09.456Z"));
    auto loaded = database().loadAllMeasurements();
    ASSERT_EQ(loaded.size(), 1);
    EXPECT_EQ(loaded.first().createdAt, record.createdAt);
    EXPECT_EQ(loaded.first().updatedAt, record.updatedAt);

    // The window is widened by a millisecond at both ends, so a time stored right at its edge
    // still lies inside.
    const QDateTime before = QDateTime::currentDateTime().addMSecs(-1);
    // The record keeps its id, so this save replaces the row. For measurements the creation time
    // is replaced too: the 2023 value gives way to the time of storing, while notes and
    // segmentations keep their first one.
    record.createdAt = QDateTime();
    ASSERT_TRUE(database().upsertMeasurement(record));
    const QDateTime after = QDateTime::currentDateTime().addMSecs(1);
    loaded = database().loadAllMeasurements();
    ASSERT_EQ(loaded.size(), 1);
    ASSERT_TRUE(loaded.first().createdAt.isValid());
    EXPECT_GE(loaded.first().createdAt, before);
    EXPECT_LE(loaded.first().createdAt, after);

    // An empty column reads back as an invalid date-time.
    rawExec("UPDATE standalone_measurements SET updated_at = ''");
    loaded = database().loadAllMeasurements();
    ASSERT_EQ(loaded.size(), 1);
    EXPECT_FALSE(loaded.first().updatedAt.isValid());
}

TEST_F(StandaloneDatabaseTest, FilesCarryTheSchemaVersionOfThisBuildAndOlderFilesAreStamped)
{
    const auto userVersion = [this] {
        // -1 marks a version that could not be read. SQLite itself reports 0 for a file that was
        // never given one, which is the state the test starts from.
        int version = -1;
        withRawConnection([&version](QSqlDatabase& db) {
            QSqlQuery query(db);
            if (query.exec(QStringLiteral("PRAGMA user_version")) && query.next())
                version = query.value(0).toInt();
        });
        return version;
    };
    // A file of an older program: tables, no version.
    withRawConnection([](QSqlDatabase& db) {
        QSqlQuery query(db);
        ASSERT_TRUE(query.exec(QStringLiteral("CREATE TABLE standalone_studies (study_instance_uid TEXT PRIMARY KEY,"
                                              "study_description TEXT,study_date TEXT,study_time TEXT)")));
    });
    ASSERT_EQ(userVersion(), 0);
    database().setDatabasePath(libraryPath());
    // A file without a version passes the check as usable, and init() then stamps it with the
    // current number.
    EXPECT_TRUE(database().fileCheck().usable());
    ASSERT_TRUE(database().init());
    EXPECT_EQ(userVersion(), services::standalone::kStandaloneLibrarySchemaVersion);
}

// A build of this schema version kept the plane a measurement was drawn on in three columns of its
// own, which every earlier build calls damage. Such a file passes the check and its first use moves
// each usable normal into the row's statistics text and drops the columns; a column the other
// build's adding left out counts as empty.
TEST_F(StandaloneDatabaseTest, ThePlaneColumnsOfAnotherBuildAreFoldedIntoTheStatisticsText)
{
    // In the second case just the x column exists, as if adding the columns had stopped after the
    // first. Such a file must be accepted and cleaned up in the same way.
    const struct {
        const char* name;
        QStringList columns;
    } cases[] = {{"all three columns", {"x", "y", "z"}}, {"the adding cut after the first", {"x"}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Named after the number of columns, "3.sqlite" and "1.sqlite", so the second case starts
        // on a file of its own.
        const QString path = dir.filePath(QStringLiteral("%1.sqlite").arg(c.columns.size()));
        database().setDatabasePath(path);
        ASSERT_TRUE(database().init());
        withRawConnection(
            [&c](QSqlDatabase& db) {
                QSqlQuery query(db);
                for (const QString& axis : c.columns)
                    ASSERT_TRUE(query.exec(
                        QStringLiteral("ALTER TABLE standalone_measurements ADD COLUMN plane_normal_%1 REAL").arg(axis)));
                // The vector (0, 0, -3) is not of unit length, so the expected (0, 0, -1) shows
                // that folding normalizes it. With one column the x value alone makes no usable
                // normal.
                const QString values = c.columns.size() == 3 ? QStringLiteral("0, 0, -3") : QStringLiteral("0");
                const QString names = QStringLiteral("plane_normal_") + c.columns.join(QStringLiteral(", plane_normal_"));
                for (const char* id : {"m-normal", "m-none", "m-text"}) {
                    // The rows stand for a usable normal, no normal, and text in a number column.
                    // SQLite keeps 'up' as text even in a REAL column, so the folding must cope
                    // with it. With one column repeated(0) adds nothing, and the value list still
                    // matches the column list.
                    ASSERT_TRUE(query.exec(
                        QStringLiteral("INSERT INTO standalone_measurements (id, referenced_image_id, tool_name, "
                                       "cached_stat_json, created_at, updated_at, %1) VALUES ('%2', 'img', 'Length', "
                                       "'{\"length\":2.5,\"unit\":\"mm\"}', '2024', '2024', %3)")
                            .arg(names, QLatin1String(id),
                                 QLatin1String(id) == QLatin1String("m-normal") ? values
                                 : QLatin1String(id) == QLatin1String("m-text")
                                     ? QStringLiteral("'up'") + QStringLiteral(", 0").repeated(c.columns.size() - 1)
                                     : QStringLiteral("NULL") + QStringLiteral(", NULL").repeated(c.columns.size() - 1))));
                    ASSERT_TRUE(query.exec(QStringLiteral("INSERT INTO standalone_measurement_points VALUES "
                                                          "('%1', 0, 1, 2, 3)")
                                               .arg(QLatin1String(id))));
                }
            },
            path);
        // The additional columns are still in the file here, so this shows that they alone do not
        // make it count as damaged.
        EXPECT_TRUE(StandaloneDicomDatabase::checkFile(path).usable());

        // Away and back: the file is opened anew, as at a start.
        database().setDatabasePath(dir.filePath(QStringLiteral("elsewhere.sqlite")));
        ASSERT_TRUE(database().init());
        database().setDatabasePath(path);
        // Capturing begins right before the file's next use. The message is expected once for the
        // file, although it holds three rows.
        LogCapture log;
        ASSERT_TRUE(database().init());
        EXPECT_EQ(log.count(QStringLiteral("单机测量表平面法向已移入统计文本")), 1);
        withRawConnection(
            [&c](QSqlDatabase& db) {
                EXPECT_EQ(columns(db, QStringLiteral("standalone_measurements")).size(), 12);
                QSqlQuery query(db);
                ASSERT_TRUE(query.exec(QStringLiteral("SELECT id, cached_stat_json FROM standalone_measurements")));
                // Reads the text as it lies in the file. A usable normal is added under its own
                // key, between "length" and "unit", and the other rows keep their statistics as
                // they were.
                while (query.next())
                    EXPECT_EQ(query.value(1).toString().toStdString(),
                              query.value(0).toString() == QLatin1String("m-normal") && c.columns.size() == 3
                                  ? R"({"length":2.5,"planeNormal":[0.0,0.0,-1.0],"unit":"mm"})"
                                  : R"({"length":2.5,"unit":"mm"})");
            },
            path);
        QHash<QString, std::optional<std::array<double, 3>>> normals;
        // The loader takes the normal out of the text again: it arrives in planeNormal, and
        // cachedStatJson equals what was stored before the folding. Callers thus do not see the
        // additional key.
        for (const StandaloneMeasurementRecord& record : database().loadAllMeasurements()) {
            normals.insert(record.id, record.planeNormal);
            EXPECT_EQ(record.cachedStatJson.toStdString(), R"({"length":2.5,"unit":"mm"})");
        }
        // The count has to be checked first, because value() returns an empty optional for a
        // missing id too, and a lost row would look like one without a normal.
        ASSERT_EQ(normals.size(), 3);
        EXPECT_EQ(normals.value(QStringLiteral("m-normal")),
                  c.columns.size() == 3 ? std::optional(std::array<double, 3>{0.0, 0.0, -1.0}) : std::nullopt);
        EXPECT_EQ(normals.value(QStringLiteral("m-none")), std::nullopt);
        EXPECT_EQ(normals.value(QStringLiteral("m-text")), std::nullopt);
    }
}
