// Series notes and segmentation rows.

#include "standalone_database_fixture.h"

#include <QtConcurrent/QtConcurrent>

using services::standalone::StandaloneSegmentationRecord;
using services::standalone::StandaloneSeriesNoteRecord;
using velmora::test::LogCapture;
using velmora::test::StandaloneDatabaseTest;

namespace {

// The 250 ms part is deliberate: the tests compare stored times with plain equality, so a store
// that dropped milliseconds would fail them. addSecs() and addDays() carry the fraction along.
const QDateTime kBase(QDate(2024, 6, 1), QTime(9, 30, 0, 250));

// updatedSecs moves just the update time and leaves createdAt at kBase, so an order by update time
// cannot be mistaken for one by creation time.
StandaloneSeriesNoteRecord note(const QString& series, const QString& text, int updatedSecs = 0)
{
    StandaloneSeriesNoteRecord record;
    record.studyInstanceUid = "1.2.study";
    record.seriesInstanceUid = series;
    record.noteText = text;
    record.createdAt = kBase;
    record.updatedAt = kBase.addSecs(updatedSecs);
    return record;
}

// createdSecs moves both times, because updatedAt is copied from createdAt. The path is derived
// from the id, so a second call with the same id yields the same path and can serve as the
// expected value.
StandaloneSegmentationRecord segmentation(const QString& id, const QString& series = "1.2.series", int createdSecs = 0)
{
    StandaloneSegmentationRecord record;
    record.segmentationId = id;
    record.studyInstanceUid = "1.2.study";
    record.seriesInstanceUid = series;
    record.label = "Segmentation 1";
    record.segmentListJson = R"([{"segmentIndex":1,"label":"Liver","color":[255,0,0]}])";
    record.activeSegmentIndex = 1;
    record.visible = true;
    record.labelmapPath = "/data/segmentations/" + id + ".nii.gz";
    record.createdAt = kBase.addSecs(createdSecs);
    record.updatedAt = record.createdAt;
    return record;
}

// Keeps the order of the records, so one list comparison checks membership and sorting together.
QStringList segmentationIds(const QList<StandaloneSegmentationRecord>& records)
{
    QStringList ids;
    for (const auto& record : records)
        ids.append(record.segmentationId);
    return ids;
}

// Looks at captured warnings alone and matches a substring decoded from UTF-8, so a caller can
// pass the common beginning of a group of messages. The first hit ends the search.
bool warnedAbout(const LogCapture& log, const char* family)
{
    for (const QString& line : log.warnings()) {
        if (line.contains(QString::fromUtf8(family)))
            return true;
    }
    return false;
}

} // namespace

TEST_F(StandaloneDatabaseTest, SeriesNotesRoundTripAndComeMostRecentlyUpdatedFirst)
{
    // Each of these characters takes three bytes in UTF-8, so the note is about 600,000 bytes long
    // and would show a length limit or truncation on the way to the file and back.
    const QString longText = QString(200000, QChar(u'字'));
    // The offsets 10, 30 and 20 make the expected order b, c, a. That is neither the order of
    // insertion nor its reverse nor the order of the keys, so it can come from the update time
    // only.
    ASSERT_TRUE(database().upsertSeriesNote(note("1.2.a", "Befund: \"unauffällig\" it's fine 👍", 10)));
    ASSERT_TRUE(database().upsertSeriesNote(note("1.2.b", longText, 30)));
    ASSERT_TRUE(database().upsertSeriesNote(note("1.2.c", "   ", 20))); // blanks are the caller's choice

    const auto notes = database().loadAllSeriesNotes();
    ASSERT_EQ(notes.size(), 3);
    EXPECT_EQ(notes[0].seriesInstanceUid, QStringLiteral("1.2.b"));
    EXPECT_EQ(notes[0].noteText, longText);
    EXPECT_EQ(notes[1].noteText, QStringLiteral("   "));
    EXPECT_EQ(notes[2].noteText, QStringLiteral("Befund: \"unauffällig\" it's fine 👍"));
    EXPECT_EQ(notes[2].studyInstanceUid, QStringLiteral("1.2.study"));
    EXPECT_EQ(notes[2].createdAt, kBase);
    EXPECT_EQ(notes[2].updatedAt, kBase.addSecs(10));
}

TEST_F(StandaloneDatabaseTest, EmptyNoteIsRefusedAndResavingKeepsTheCreatedTime)
{
    ASSERT_TRUE(database().upsertSeriesNote(note("1.2.a", "first")));
    // The refused save uses the key of an existing row, so the check below also proves that the
    // refusal leaves the stored text "first" untouched.
    EXPECT_FALSE(database().upsertSeriesNote(note("1.2.a", QString())));
    EXPECT_FALSE(database().upsertSeriesNote(note(QString(), "text")));
    EXPECT_EQ(database().loadAllSeriesNotes().first().noteText, QStringLiteral("first"));

    const QDateTime firstCreated = database().loadAllSeriesNotes().first().createdAt;
    StandaloneSeriesNoteRecord again = note("1.2.a", "second");
    // The second save brings a creation time two days later than the stored one. Were both the
    // same, the test could not tell a kept value from an overwritten one.
    again.createdAt = kBase.addDays(2);
    again.updatedAt = kBase.addDays(2);
    ASSERT_TRUE(database().upsertSeriesNote(again));
    const auto notes = database().loadAllSeriesNotes();
    ASSERT_EQ(notes.size(), 1);
    EXPECT_EQ(notes.first().noteText, QStringLiteral("second"));
    EXPECT_EQ(notes.first().updatedAt, kBase.addDays(2));
    EXPECT_EQ(notes.first().createdAt, firstCreated) << "a later save keeps the time the note was first written";
    EXPECT_NE(notes.first().createdAt, kBase.addDays(2));
}

TEST_F(StandaloneDatabaseTest, NoteRowWithEmptyTextIsSkippedAndDeletionWorksWithOrWithoutANote)
{
    ASSERT_TRUE(database().upsertSeriesNote(note("1.2.a", "kept")));
    // Goes round upsertSeriesNote(), which refuses empty text. The insert names no columns, so the
    // values must follow the column order of the table: series, study, text, created, updated. The
    // table exists by now because the save above succeeded.
    rawExec("INSERT INTO standalone_series_notes VALUES ('1.2.empty', '1.2.study', '', "
            "'2024-01-01T00:00:00.000', '2024-01-01T00:00:00.000')");
    EXPECT_EQ(database().loadAllSeriesNotes().size(), 1);

    EXPECT_TRUE(database().deleteSeriesNote("1.2.a"));
    // Deleting a note that is already gone still counts as success, unlike deleteSegmentation(),
    // which returns false for an unknown id.
    EXPECT_TRUE(database().deleteSeriesNote("1.2.a"));
    EXPECT_FALSE(database().deleteSeriesNote(QString()));
    EXPECT_TRUE(database().loadAllSeriesNotes().isEmpty());
    // The remaining row is the raw one with empty text: loading leaves it out of the result but
    // does not remove it from the table.
    EXPECT_EQ(rowCount("standalone_series_notes"), 1);
}

TEST_F(StandaloneDatabaseTest, SegmentationWithOddTextsRoundTrips)
{
    // The id holds both kinds of quotes and is also the lookup key below, so it has to survive the
    // insert as well as the search condition.
    StandaloneSegmentationRecord record = segmentation("seg 'quoted' \"id\"");
    record.label = QStringLiteral("Leber ü 肝臟 '); DROP TABLE standalone_segmentations; --");
    // This is not valid JSON, yet the save must succeed: the segment list travels as plain text
    // and comes back character for character.
    record.segmentListJson = QStringLiteral("[") + QString(50000, QChar(u'x')) + QStringLiteral("]");
    record.labelmapPath = QStringLiteral("/tmp/Ordner mit Leerzeichen/ü/seg.nii.gz");
    // Index 3 and a hidden state differ from what segmentation() fills in, so a field that fell
    // back to 1 or true would be noticed.
    record.activeSegmentIndex = 3;
    record.visible = false;
    ASSERT_TRUE(database().upsertSegmentation(record));

    const auto loaded = database().loadSegmentation(record.segmentationId);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->segmentationId, record.segmentationId);
    EXPECT_EQ(loaded->studyInstanceUid, record.studyInstanceUid);
    EXPECT_EQ(loaded->seriesInstanceUid, record.seriesInstanceUid);
    EXPECT_EQ(loaded->label, record.label);
    EXPECT_EQ(loaded->segmentListJson, record.segmentListJson);
    EXPECT_EQ(loaded->activeSegmentIndex, 3);
    EXPECT_FALSE(loaded->visible);
    EXPECT_EQ(loaded->labelmapPath, record.labelmapPath);
    EXPECT_EQ(loaded->createdAt, record.createdAt);
    EXPECT_EQ(loaded->updatedAt, record.updatedAt);
    EXPECT_EQ(rawScalar("SELECT visible FROM standalone_segmentations").toInt(), 0);
}

TEST_F(StandaloneDatabaseTest, SegmentationWithoutKeyFieldsIsRefusedWithAWarning)
{
    // Every save in the loop is refused, so the tables are created up front for the row count at
    // the end to have something to query.
    ASSERT_TRUE(database().init());
    using Clear = void (*)(StandaloneSegmentationRecord&);
    // Lambdas without captures convert to a plain function pointer, which lets one array hold
    // them. The whitespace case shows that a segment list is judged after ignoring blanks, whereas
    // a note of three spaces is accepted.
    const std::pair<const char*, Clear> cases[] = {
        {"id", [](StandaloneSegmentationRecord& r) { r.segmentationId.clear(); }},
        {"series", [](StandaloneSegmentationRecord& r) { r.seriesInstanceUid.clear(); }},
        {"blank list", [](StandaloneSegmentationRecord& r) { r.segmentListJson = " \n\t "; }},
        {"empty list", [](StandaloneSegmentationRecord& r) { r.segmentListJson.clear(); }},
    };
    for (const auto& [name, clear] : cases) {
        StandaloneSegmentationRecord record = segmentation("seg");
        clear(record);
        // A new capture for each case keeps the warning of an earlier case from satisfying this
        // one.
        LogCapture log;
        EXPECT_FALSE(database().upsertSegmentation(record)) << name;
        EXPECT_TRUE(log.contains(QStringLiteral("单机分割元数据保存失败：关键字段为空"))) << name;
    }
    EXPECT_EQ(rowCount("standalone_segmentations"), 0);
}

TEST_F(StandaloneDatabaseTest, SegmentationUpdateKeepsCreationTimeAndTheStoredPathWhenNoneIsGiven)
{
    ASSERT_TRUE(database().upsertSegmentation(segmentation("seg")));
    const QString firstPath = segmentation("seg").labelmapPath;

    // The update differs from the stored row in path, label and both times. Label and update time
    // must be taken over, while the empty path and the later creation time must not replace what
    // is stored.
    StandaloneSegmentationRecord update = segmentation("seg");
    update.labelmapPath.clear();
    update.label = "Renamed";
    update.createdAt = kBase.addDays(5);
    update.updatedAt = kBase.addDays(5);
    ASSERT_TRUE(database().upsertSegmentation(update));
    auto loaded = database().loadSegmentation("seg");
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->labelmapPath, firstPath);
    EXPECT_EQ(loaded->label, QStringLiteral("Renamed"));
    EXPECT_EQ(loaded->createdAt, kBase);
    EXPECT_EQ(loaded->updatedAt, kBase.addDays(5));

    // The record still carries the creation time of five days later, so this save checks again
    // that a given path replaces the stored one without touching createdAt.
    update.labelmapPath = "/new/path.nii.gz";
    ASSERT_TRUE(database().upsertSegmentation(update));
    loaded = database().loadSegmentation("seg");
    EXPECT_EQ(loaded->labelmapPath, QStringLiteral("/new/path.nii.gz"));
    EXPECT_EQ(loaded->createdAt, kBase);
}

TEST_F(StandaloneDatabaseTest, SegmentationWithoutStudyTakesTheStudyOfItsSeriesInTheLibrary)
{
    // Storing an instance ties series 1.2.known to its study, which is what the segmentation
    // without a study is completed from. The other series has no such entry: its save succeeds too
    // and the study stays empty.
    ASSERT_TRUE(database().upsertInstance(instanceRecord("1.2.library.study", "1.2.known", "1.2.sop")));
    StandaloneSegmentationRecord known = segmentation("seg-known", "1.2.known");
    known.studyInstanceUid.clear();
    StandaloneSegmentationRecord unknown = segmentation("seg-unknown", "1.2.unknown");
    unknown.studyInstanceUid.clear();
    ASSERT_TRUE(database().upsertSegmentation(known));
    ASSERT_TRUE(database().upsertSegmentation(unknown));
    EXPECT_EQ(database().loadSegmentation("seg-known")->studyInstanceUid, QStringLiteral("1.2.library.study"));
    EXPECT_TRUE(database().loadSegmentation("seg-unknown")->studyInstanceUid.isEmpty());
}

TEST_F(StandaloneDatabaseTest, SegmentationPathUpdateAndDeletionReportWhetherARowChanged)
{
    ASSERT_TRUE(database().upsertSegmentation(segmentation("seg")));
    const QDateTime later = kBase.addSecs(90);
    EXPECT_TRUE(database().updateSegmentationLabelmapPath("seg", "/p/seg.nii.gz", later));
    auto loaded = database().loadSegmentation("seg");
    EXPECT_EQ(loaded->labelmapPath, QStringLiteral("/p/seg.nii.gz"));
    EXPECT_EQ(loaded->updatedAt, later);
    EXPECT_FALSE(database().updateSegmentationLabelmapPath("seg", QString(), later));
    EXPECT_FALSE(database().updateSegmentationLabelmapPath(QString(), "/p", later));

    // Capturing starts after the refused calls with an empty path or id, so the check covers just
    // the unknown id: a row that does not exist gives false or no value, without a warning.
    LogCapture log;
    EXPECT_FALSE(database().updateSegmentationLabelmapPath("missing", "/p", later));
    EXPECT_FALSE(database().deleteSegmentation("missing"));
    EXPECT_FALSE(database().loadSegmentation("missing").has_value());
    EXPECT_FALSE(warnedAbout(log, "单机分割")) << log.warnings().join('\n').toStdString();

    EXPECT_TRUE(database().deleteSegmentation("seg"));
    EXPECT_FALSE(database().loadSegmentation("seg").has_value());
    EXPECT_FALSE(database().deleteSegmentation(QString()));
}

TEST_F(StandaloneDatabaseTest, AllSegmentationsComeOldestFirstThenById)
{
    // Seconds 10, 5 and 10 put b first. The tie between a and c is settled by id, and since c was
    // stored before a, insertion order would give the wrong result.
    ASSERT_TRUE(database().upsertSegmentation(segmentation("c", "1.2.s", 10)));
    ASSERT_TRUE(database().upsertSegmentation(segmentation("b", "1.2.s", 5)));
    ASSERT_TRUE(database().upsertSegmentation(segmentation("a", "1.2.s", 10)));
    EXPECT_EQ(segmentationIds(database().loadAllSegmentations()), (QStringList{"b", "a", "c"}));
}

TEST_F(StandaloneDatabaseTest, LabelmapPathsUpdatedFromPoolThreadsAllLand)
{
    // The rows must exist before the tasks start, as a path update returns false when no row has
    // the id.
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(database().upsertSegmentation(segmentation(QStringLiteral("seg-%1").arg(i))));
    QList<QFuture<bool>> futures;
    for (int i = 0; i < 8; ++i) {
        // i is captured by value because the loop moves on while the task waits for a pool thread.
        futures.append(QtConcurrent::run([i] {
            return services::standalone::StandaloneDicomDatabase::instance().updateSegmentationLabelmapPath(
                QStringLiteral("seg-%1").arg(i), QStringLiteral("/autosave/%1.nii.gz").arg(i),
                QDateTime::currentDateTime());
        }));
    }
    // result() blocks until its task is done, so the table is read below after the last update has
    // finished.
    for (QFuture<bool>& future : futures)
        EXPECT_TRUE(future.result());
    // The expected path comes from the id of the row itself: "seg-3" without its first four
    // characters gives "/autosave/3.nii.gz". A path written to the wrong row would therefore show
    // up, not just a missing one.
    for (const auto& record : database().loadAllSegmentations())
        EXPECT_EQ(record.labelmapPath,
                  QStringLiteral("/autosave/%1.nii.gz").arg(record.segmentationId.mid(QStringLiteral("seg-").size())));
}
