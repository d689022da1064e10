// Storing imported instances and reading the library back as study groups and display sets.

#include "standalone_database_fixture.h"

#include "data/dicom/image_id.h"
#include "support/dicom_factory.h"

#include <QDir>
#include <QFileInfo>
#include <QUrl>

using services::models::DisplaySet;
using services::models::StudyDisplaySetGroup;
using services::standalone::StandaloneDicomInstanceRecord;
using velmora::test::LogCapture;
using velmora::test::StandaloneDatabaseTest;

namespace {

// Flattens a group to its series UIDs in the order the load returned them. Comparing that list
// with an expected one catches a missing, an extra and a misplaced series in a single check.
QStringList seriesOrder(const StudyDisplaySetGroup& group)
{
    QStringList uids;
    for (const DisplaySet& set : group.displaySets)
        uids.append(set.seriesInstanceUid);
    return uids;
}

QStringList studyOrder(const QList<StudyDisplaySetGroup>& groups)
{
    QStringList uids;
    for (const StudyDisplaySetGroup& group : groups)
        uids.append(group.studyInstanceUid);
    return uids;
}

} // namespace

// The test stores nothing before it loads, so the empty list has to come from a library without
// any study.
TEST_F(StandaloneDatabaseTest, EmptyLibraryHasNoGroups)
{
    EXPECT_TRUE(database().loadStudyDisplaySetGroups().isEmpty());
}

// One record with four frames must expand into four image ids in frame order, all naming the same
// file. The frame count and path are also checked in the raw columns, so an error in storing can
// be told from one in loading.
TEST_F(StandaloneDatabaseTest, MultiFrameFileGivesOneWadouriIdPerFrameThatNamesTheFile)
{
    // A real file in a folder whose name needs percent-encoding in the URL.
    const velmora::test::DicomImageOptions options = velmora::test::multiFrameOptions(4);
    // Left raw in a URL, the # would end the path and start a fragment, so the file name after it
    // would be lost.
    const velmora::test::DicomFile file =
        velmora::test::writeDicomImage(dir.filePath(QStringLiteral("Bild ü #1")), QStringLiteral("mf.dcm"), options);

    StandaloneDicomInstanceRecord record =
        instanceRecord(file.studyInstanceUid, file.seriesInstanceUid, file.sopInstanceUid, 1, 4);
    // The record must point at the file just written: canonicalFilePath gives an empty string for
    // a file that does not exist, and two empty strings would make the path comparison below pass
    // for nothing.
    record.filePath = file.path;
    record.fileUri = QUrl::fromLocalFile(file.path).toString(QUrl::FullyEncoded);
    ASSERT_TRUE(database().upsertInstance(record));

    const auto groups = database().loadStudyDisplaySetGroups();
    ASSERT_EQ(groups.size(), 1);
    ASSERT_EQ(groups.first().displaySets.size(), 1);
    const QList<QString> ids = groups.first().displaySets.first().imageIds;
    ASSERT_EQ(ids.size(), 4);
    for (int frame = 1; frame <= 4; ++frame) {
        // Frames count from 1 and the list from 0, so frame 1 is at index 0 and frame 4 at index
        // 3.
        const QString& id = ids.at(frame - 1);
        EXPECT_TRUE(id.startsWith(QStringLiteral("wadouri:"))) << id.toStdString();
        EXPECT_EQ(id, data::dicom::wadouri::buildFileImageId(file.path, frame));
        const auto parsed = data::dicom::wadouri::parseImageId(id);
        EXPECT_EQ(parsed.frame, frame);
        EXPECT_EQ(QFileInfo(parsed.filePath).canonicalFilePath(), QFileInfo(file.path).canonicalFilePath());
    }
    EXPECT_EQ(rawScalar("SELECT number_of_frames FROM standalone_instances").toInt(), 4);
    EXPECT_EQ(rawScalar("SELECT file_path FROM standalone_instances").toString(), QFileInfo(file.path).absoluteFilePath());
    // Four frames still give one path, because the list is per file and not per frame.
    EXPECT_EQ(database().loadSeriesFilePaths(file.seriesInstanceUid), QList<QString>{QFileInfo(file.path).absoluteFilePath()});
}

// Each text is compared after a full trip through the tables. Fields the test does not set, such
// as the study date and time, come from the values instanceRecord fills in.
TEST_F(StandaloneDatabaseTest, GroupAndDisplaySetCarryTheStoredFieldsAndNullTextsReadAsEmpty)
{
    StandaloneDicomInstanceRecord record = instanceRecord("1.2.study", "1.2.series", "1.2.sop");
    record.patientName = QStringLiteral("Müller^Zoë \"Jo\" 'x'");
    // The quotes above and the SQL fragment here must come back as plain text, as they do when
    // values are bound to the statement instead of pasted into it.
    record.seriesDescription = QStringLiteral("腹部 ; DROP TABLE standalone_series; --");
    record.studyDescription = QString(); // stored as NULL
    record.modality = QStringLiteral("PT");
    // The leading zeros must survive: the number is kept as text, even though the series order
    // reads it as an integer.
    record.seriesNumber = QStringLiteral("0007");
    ASSERT_TRUE(database().upsertInstance(record));
    // The raw column is checked because isEmpty() is true for a null and for an empty string
    // alike, so the loaded group cannot show which of the two was stored.
    EXPECT_TRUE(rawScalar("SELECT study_description FROM standalone_studies").isNull());

    const auto groups = database().loadStudyDisplaySetGroups();
    ASSERT_EQ(groups.size(), 1);
    const StudyDisplaySetGroup& group = groups.first();
    EXPECT_EQ(group.patientName, record.patientName);
    EXPECT_EQ(group.patientId, record.patientId);
    EXPECT_TRUE(group.studyDescription.isEmpty());
    EXPECT_EQ(group.studyDate, QStringLiteral("20240102"));
    EXPECT_EQ(group.studyTime, QStringLiteral("101500"));
    ASSERT_EQ(group.displaySets.size(), 1);
    const DisplaySet& set = group.displaySets.first();
    EXPECT_EQ(set.studyInstanceUid, QStringLiteral("1.2.study"));
    EXPECT_EQ(set.seriesInstanceUid, QStringLiteral("1.2.series"));
    EXPECT_EQ(set.frameOfReferenceUid, record.frameOfReferenceUid);
    EXPECT_EQ(set.modality, QStringLiteral("PT"));
    EXPECT_EQ(set.seriesNumber, QStringLiteral("0007"));
    EXPECT_EQ(set.seriesDescription, record.seriesDescription);
    EXPECT_EQ(set.contextNumber, 0);
    EXPECT_EQ(set.imageIds, QList<QString>{data::dicom::wadouri::buildFileImageId(record.filePath, 1)});
}

// The order is date descending, then time descending, then study UID ascending. An empty date
// counts as a value and a NULL date as none, and both end up behind the dated studies.
TEST_F(StandaloneDatabaseTest, StudiesComeNewestFirstThenByUidWithUndatedStudiesLast)
{
    struct Study {
        const char* uid;
        QString date;
        QString time;
    };
    // The rows are stored in an order unlike the expected one, so a load that merely followed
    // insertion would fail.
    const Study studies[] = {
        {"1.2.b", "20240102", "101500"}, {"1.2.undated", "", ""},          {"1.2.null", QString(), QString()},
        {"1.2.a", "20240102", "101500"}, {"1.2.later", "20240301", "000000"}, {"1.2.c", "20240102", "235959"},
    };
    int n = 0;
    for (const Study& study : studies) {
        // Each study gets its own series and SOP UID (sop.0 to sop.5), so no store replaces the
        // rows of an earlier one.
        StandaloneDicomInstanceRecord record =
            instanceRecord(study.uid, QStringLiteral("%1.s").arg(study.uid), QStringLiteral("sop.%1").arg(n++));
        record.studyDate = study.date;
        record.studyTime = study.time;
        ASSERT_TRUE(database().upsertInstance(record));
    }
    // 1.2.later leads by its date although its time is 000000, so the date decides before the
    // time. 1.2.c follows with 235959, and 1.2.a and 1.2.b tie at 101500 and fall back to the UID.
    // SQLite sorts NULL below an empty text, so descending order puts 1.2.undated before 1.2.null,
    // the reverse of their UID order.
    EXPECT_EQ(studyOrder(database().loadStudyDisplaySetGroups()),
              (QStringList{"1.2.later", "1.2.c", "1.2.a", "1.2.b", "1.2.undated", "1.2.null"}));
}

// Series numbers are stored as text, and sorting them as text would put "10" ahead of "2". Reading
// them as integers gives 2, 3, 10, with "3rd" counting as 3 by its leading digit.
TEST_F(StandaloneDatabaseTest, SeriesComeBySeriesNumberReadAsIntegerThenByUid)
{
    struct Series {
        const char* uid;
        QString number;
    };
    const Series series[] = {{"s.ten", "10"}, {"s.two", "2"},   {"s.empty", ""},    {"s.null", QString()},
                             {"s.text", "abc"}, {"s.two-b", "2"}, {"s.lead", "3rd"}};
    int n = 0;
    for (const Series& s : series) {
        // The shared study UID puts all seven series into one group, the only place where their
        // order can be compared.
        StandaloneDicomInstanceRecord record = instanceRecord("1.2.study", s.uid, QStringLiteral("sop.%1").arg(n++));
        record.seriesNumber = s.number;
        ASSERT_TRUE(database().upsertInstance(record));
    }
    const auto groups = database().loadStudyDisplaySetGroups();
    ASSERT_EQ(groups.size(), 1);
    // NULL first, then the texts without a leading number (0) by UID, then 2, 3, 10.
    EXPECT_EQ(seriesOrder(groups.first()),
              (QStringList{"s.null", "s.empty", "s.text", "s.two", "s.two-b", "s.lead", "s.ten"}));
}

// The sort keys are instance number, then frame number, then id, applied over the whole display
// set and not file by file.
TEST_F(StandaloneDatabaseTest, ImagesComeByInstanceNumberReadAsIntegerThenFrameThenId)
{
    // Instance 10 stored before instance 9: numeric order puts 9 first.
    ASSERT_TRUE(database().upsertInstance(instanceRecord("1.2.study", "1.2.series", "sop.ten", 10)));
    ASSERT_TRUE(database().upsertInstance(instanceRecord("1.2.study", "1.2.series", "sop.nine", 9)));
    // Two two-frame instances sharing number 20 interleave: both first frames, then both second.
    ASSERT_TRUE(database().upsertInstance(instanceRecord("1.2.study", "1.2.series", "sop.z", 20, 2)));
    ASSERT_TRUE(database().upsertInstance(instanceRecord("1.2.study", "1.2.series", "sop.y", 20, 2)));

    const auto groups = database().loadStudyDisplaySetGroups();
    ASSERT_EQ(groups.size(), 1);
    // Rebuilds the image id from the default path instanceRecord gives a SOP UID, files/<sop>.dcm
    // under the test folder. If that default changes, this lambda must change with it.
    const auto id = [this](const char* sop, int frame) {
        return data::dicom::wadouri::buildFileImageId(dir.filePath(QStringLiteral("files/%1.dcm").arg(sop)), frame);
    };
    // sop.z was stored before sop.y, yet sop.y comes first within each frame, so the id and not
    // the insertion order settles the tie.
    EXPECT_EQ(groups.first().displaySets.first().imageIds,
              (QList<QString>{id("sop.nine", 1), id("sop.ten", 1), id("sop.y", 1), id("sop.z", 1), id("sop.y", 2),
                              id("sop.z", 2)}));
}

// Zero and negative frame counts are raised to 1. Without that the instance would have no frame
// row, and a series without frames does not appear in the loaded groups.
TEST_F(StandaloneDatabaseTest, FrameCountBelowOneStoresOneFrame)
{
    for (int frames : {0, -3}) {
        // Each count gets its own SOP UID, sop.0 and sop.-3, so both instances stay in the tables
        // and the queries must filter by UID.
        const QString sop = QStringLiteral("sop.%1").arg(frames);
        ASSERT_TRUE(database().upsertInstance(instanceRecord("1.2.study", "1.2.series", sop, 1, frames)));
        EXPECT_EQ(rawScalar("SELECT number_of_frames FROM standalone_instances WHERE sop_instance_uid = ?", {sop}).toInt(),
                  1);
        EXPECT_EQ(rawScalar("SELECT frame_number FROM standalone_frames WHERE sop_instance_uid = ?", {sop}).toInt(), 1);
        EXPECT_EQ(rowCount("standalone_frames", "sop_instance_uid = ?", {sop}), 1);
    }
}

// Going from five frames to two shows that old frame rows are removed: with inserts or updates
// alone, frames 3 to 5 would remain and the maximum would still be 5.
TEST_F(StandaloneDatabaseTest, StoringAnInstanceAgainReplacesItsRowsAndTheStudyTakesTheLastValues)
{
    ASSERT_TRUE(database().upsertInstance(instanceRecord("1.2.study", "1.2.series", "1.2.sop", 1, 5)));
    StandaloneDicomInstanceRecord second = instanceRecord("1.2.study", "1.2.series", "1.2.sop", 1, 2);
    // A null name in the later record must reach the study row too, instead of being skipped as
    // "nothing to update".
    second.patientName = QString();
    ASSERT_TRUE(database().upsertInstance(second));

    EXPECT_EQ(rowCount("standalone_instances"), 1);
    EXPECT_EQ(rowCount("standalone_frames"), 2);
    EXPECT_EQ(rawScalar("SELECT MAX(frame_number) FROM standalone_frames").toInt(), 2);
    const auto groups = database().loadStudyDisplaySetGroups();
    ASSERT_EQ(groups.size(), 1);
    EXPECT_TRUE(groups.first().patientName.isEmpty());
    EXPECT_EQ(groups.first().displaySets.first().imageIds.size(), 2);
}

// Each case empties one field of an otherwise complete record, so a store that succeeds points to
// the one check that is missing. The lambdas capture nothing, which lets them convert to the plain
// function pointer type Clear.
TEST_F(StandaloneDatabaseTest, RecordWithoutAKeyFieldIsRefusedAndWritesNothing)
{
    using Clear = void (*)(StandaloneDicomInstanceRecord&);
    const std::pair<const char*, Clear> cases[] = {
        {"study", [](StandaloneDicomInstanceRecord& r) { r.studyInstanceUid.clear(); }},
        {"series", [](StandaloneDicomInstanceRecord& r) { r.seriesInstanceUid.clear(); }},
        {"sop", [](StandaloneDicomInstanceRecord& r) { r.sopInstanceUid.clear(); }},
        {"path", [](StandaloneDicomInstanceRecord& r) { r.filePath.clear(); }},
        {"uri", [](StandaloneDicomInstanceRecord& r) { r.fileUri.clear(); }},
    };
    for (const auto& [name, clear] : cases) {
        StandaloneDicomInstanceRecord record = instanceRecord("1.2.study", "1.2.series", "1.2.sop");
        clear(record);
        // A new capture for each case keeps a warning from an earlier case from satisfying this
        // one.
        LogCapture log;
        EXPECT_FALSE(database().upsertInstance(record)) << name;
        EXPECT_TRUE(log.contains(QStringLiteral("单机 DICOM 入库失败：关键 UID 或文件路径为空"))) << name;
    }
    for (const char* table : {"standalone_studies", "standalone_series", "standalone_instances", "standalone_frames"})
        EXPECT_EQ(rowCount(table), 0) << table;
}

// A store touches four tables, and a failure in the last of them must undo the changes to the
// other three.
TEST_F(StandaloneDatabaseTest, FailingFrameInsertLeavesTheDatabaseAsBefore)
{
    StandaloneDicomInstanceRecord first = instanceRecord("1.2.study", "1.2.series", "1.2.sop.1");
    first.patientName = QStringLiteral("Before");
    ASSERT_TRUE(database().upsertInstance(first));
    // RAISE(ABORT) undoes only the statement that failed and leaves an open transaction's earlier
    // changes in place, so the rollback has to come from the store itself.
    rawExec("CREATE TRIGGER fail_third_frame BEFORE INSERT ON standalone_frames WHEN NEW.frame_number = 3 "
            "BEGIN SELECT RAISE(ABORT, 'third frame refused'); END");

    // The second record shares the study but brings a new series, a new instance and four frames,
    // so every table would show a leftover.
    StandaloneDicomInstanceRecord second = instanceRecord("1.2.study", "1.2.series.new", "1.2.sop.2", 2, 4);
    second.patientName = QStringLiteral("After");
    LogCapture log;
    EXPECT_FALSE(database().upsertInstance(second));
    EXPECT_TRUE(log.contains(QStringLiteral("单机 DICOM Frame 入库失败")));

    // The study row existed before, so a count cannot reveal a half-done store here; the name
    // would read "After" if the study update had stayed.
    EXPECT_EQ(rawScalar("SELECT patient_name FROM standalone_studies").toString(), QStringLiteral("Before"));
    EXPECT_EQ(rowCount("standalone_series"), 1);
    EXPECT_EQ(rowCount("standalone_instances"), 1);
    EXPECT_EQ(rowCount("standalone_frames"), 1);
    EXPECT_EQ(rowCount("standalone_frames", "sop_instance_uid = ?", {"1.2.sop.2"}), 0);

    // The same call succeeds once the cause is gone: no transaction was left open.
    rawExec("DROP TRIGGER fail_third_frame");
    EXPECT_TRUE(database().upsertInstance(second));
    // One frame from the first record and four from the second.
    EXPECT_EQ(rowCount("standalone_frames"), 5);
}

// The list is built from series that still have frames. Study a keeps its study row, as the count
// of 2 shows, but has no image to offer, so the load skips it without deleting anything.
TEST_F(StandaloneDatabaseTest, StudyWhoseSeriesLostTheirFramesIsLeftOutOfTheList)
{
    ASSERT_TRUE(database().upsertInstance(instanceRecord("1.2.study.a", "1.2.series.a", "1.2.sop.a")));
    ASSERT_TRUE(database().upsertInstance(instanceRecord("1.2.study.b", "1.2.series.b", "1.2.sop.b")));
    rawExec("DELETE FROM standalone_frames WHERE sop_instance_uid = ?", {"1.2.sop.a"});

    EXPECT_EQ(studyOrder(database().loadStudyDisplaySetGroups()), QStringList{"1.2.study.b"});
    EXPECT_EQ(rowCount("standalone_studies"), 2);
}

// Two instances may name the same file, and the file must then appear once, at the place of its
// lowest instance number. File b has number 9, and the file shared by a and c has 10 and 11, so
// the result is b, then a.
TEST_F(StandaloneDatabaseTest, SeriesFilePathsComeByInstanceNumberOnceEach)
{
    StandaloneDicomInstanceRecord a = instanceRecord("1.2.study", "1.2.series", "sop.a", 10);
    StandaloneDicomInstanceRecord b = instanceRecord("1.2.study", "1.2.series", "sop.b", 9);
    StandaloneDicomInstanceRecord c = instanceRecord("1.2.study", "1.2.series", "sop.c", 11);
    c.filePath = a.filePath; // two rows naming one file
    for (const auto& record : {a, b, c})
        ASSERT_TRUE(database().upsertInstance(record));
    // An instance of another series in the same study, which must not appear in the result.
    ASSERT_TRUE(database().upsertInstance(instanceRecord("1.2.study", "1.2.other", "sop.d")));

    EXPECT_EQ(database().loadSeriesFilePaths("1.2.series"), (QList<QString>{b.filePath, a.filePath}));
    // The capture starts after the stores, so it covers just the two lookups that find nothing. An
    // unknown or empty series UID is an ordinary empty result and must not log a warning.
    LogCapture log;
    EXPECT_TRUE(database().loadSeriesFilePaths("1.2.unknown").isEmpty());
    EXPECT_TRUE(database().loadSeriesFilePaths(QString()).isEmpty());
    EXPECT_TRUE(log.warnings().isEmpty()) << log.warnings().join('\n').toStdString();
}
