// Measurement rows with their points: storing, notes, deletion and the two loads.

#include "standalone_database_fixture.h"

#include "support/future_wait.h"

#include <QThread>
#include <QtConcurrent/QtConcurrent>

using services::standalone::StandaloneMeasurementPointRecord;
using services::standalone::StandaloneMeasurementRecord;
using velmora::test::LogCapture;
using velmora::test::StandaloneDatabaseTest;

namespace {

// A fixed local time with zero milliseconds. Test times are offsets from it, so the expected
// orders do not depend on the clock.
const QDateTime kBase(QDate(2024, 3, 1), QTime(12, 0, 0, 0));

// Builds a complete record that the store accepts, so a test changes just the fields it is about.
// The note and contourClosed keep the defaults of the record type.
StandaloneMeasurementRecord measurement(const QString& id, const QString& imageId = "wadouri:file:///a.dcm?frame=1",
                                        int points = 2)
{
    StandaloneMeasurementRecord record;
    record.id = id;
    record.studyInstanceUid = "1.2.study";
    record.seriesInstanceUid = "1.2.series";
    record.frameOfReferenceUid = "1.2.for";
    record.referencedImageId = imageId;
    record.toolName = "Length";
    record.label = "label";
    record.cachedStatJson = R"({"length":12.5,"unit":"mm"})";
    record.createdAt = kBase;
    record.updatedAt = kBase;
    // Point 1 becomes (1.25, -0.5, 1e-9), and the tiny z would vanish if coordinates were rounded
    // on storing. With points set to 0 the list stays empty.
    for (int i = 0; i < points; ++i)
        record.points.append(StandaloneMeasurementPointRecord{i, i * 1.25, -i * 0.5, 1e-9 * i});
    return record;
}

// Compares every field, so a test can also show that nothing else changed. A null and an empty
// QString compare equal, so this does not tell NULL from empty text. The ASSERT on the point count
// leaves just this function, and the calling test goes on.
void expectSame(const StandaloneMeasurementRecord& actual, const StandaloneMeasurementRecord& expected)
{
    EXPECT_EQ(actual.id, expected.id);
    EXPECT_EQ(actual.studyInstanceUid, expected.studyInstanceUid);
    EXPECT_EQ(actual.seriesInstanceUid, expected.seriesInstanceUid);
    EXPECT_EQ(actual.frameOfReferenceUid, expected.frameOfReferenceUid);
    EXPECT_EQ(actual.referencedImageId, expected.referencedImageId);
    EXPECT_EQ(actual.toolName, expected.toolName);
    EXPECT_EQ(actual.label, expected.label);
    EXPECT_EQ(actual.note, expected.note);
    EXPECT_EQ(actual.contourClosed, expected.contourClosed);
    EXPECT_EQ(actual.cachedStatJson, expected.cachedStatJson);
    EXPECT_EQ(actual.createdAt, expected.createdAt);
    EXPECT_EQ(actual.updatedAt, expected.updatedAt);
    ASSERT_EQ(actual.points.size(), expected.points.size());
    for (qsizetype i = 0; i < actual.points.size(); ++i) {
        EXPECT_EQ(actual.points[i].pointIndex, expected.points[i].pointIndex);
        // Coordinates are compared exactly, without a tolerance, since a double must come back
        // unchanged from the database.
        EXPECT_EQ(actual.points[i].x, expected.points[i].x);
        EXPECT_EQ(actual.points[i].y, expected.points[i].y);
        EXPECT_EQ(actual.points[i].z, expected.points[i].z);
    }
}

// Reduces loaded records to their ids in load order, so that order and membership are checked
// together.
QStringList ids(const QList<StandaloneMeasurementRecord>& records)
{
    QStringList result;
    for (const auto& record : records)
        result.append(record.id);
    return result;
}

} // namespace

// Each odd text goes into several columns at once, including the id and the image id, so it is
// tested both as stored data and as a lookup key.
TEST_F(StandaloneDatabaseTest, MeasurementWithOddTextsRoundTripsExactly)
{
    const QString longText = QString(100000, QChar(u'é')) + QStringLiteral("end");
    const QString odd[] = {
        QStringLiteral("O'Brien \"quoted\" `back` \\ slash"),
        QStringLiteral("Ünïcödé 日本語 😀 ∑"),
        QStringLiteral("'); DROP TABLE standalone_measurements; --"),
        QStringLiteral("line\nbreak\ttab\r\n"),
        longText,
    };
    int n = 0;
    QList<StandaloneMeasurementRecord> stored;
    for (const QString& text : odd) {
        // The number in front keeps the ids distinct whatever the text is, and the text part is
        // cut to 40 characters.
        StandaloneMeasurementRecord record = measurement(QStringLiteral("id-%1 %2").arg(n).arg(text.left(40)),
                                                         QStringLiteral("wadouri:%1").arg(text), 3);
        record.label = text;
        record.note = text;
        record.toolName = text;
        record.cachedStatJson = text;
        record.frameOfReferenceUid = text;
        record.contourClosed = n % 2 == 0;
        // Each record is created one second after the one before, which fixes the load order. The
        // update times end in 1, 8, 15, 22 and 29 ms, so a format that drops milliseconds would
        // fail.
        record.createdAt = kBase.addSecs(n);
        record.updatedAt = kBase.addMSecs(n * 7 + 1);
        // The indexes 0 and 5 leave a gap, so they must be stored as given and not renumbered. The
        // coordinates need the full range and precision of a double.
        record.points = {StandaloneMeasurementPointRecord{0, -1.0 / 3.0, 1e300, -0.0},
                         StandaloneMeasurementPointRecord{5, 123456.789012345, -1e-300, 42.0}};
        ASSERT_TRUE(database().upsertMeasurement(record)) << n;
        stored.prepend(record); // loadAll gives the newest creation first
        ++n;
    }
    EXPECT_EQ(rowCount("standalone_measurements"), n);
    const auto loaded = database().loadAllMeasurements();
    ASSERT_EQ(loaded.size(), stored.size());
    for (qsizetype i = 0; i < loaded.size(); ++i)
        expectSame(loaded[i], stored[i]);

    // stored.first() is the record added last, the one with the very long text, so its image id of
    // over 100,000 characters has to match when bound as a lookup key.
    const auto byImage = database().loadMeasurementsForImageIds({stored.first().referencedImageId});
    ASSERT_EQ(byImage.size(), 1);
    expectSame(byImage.first(), stored.first());
}

// The id, image id, tool name and at least one point are required. Each case removes one of them
// from a complete record, and the final counts show that no refused record left a row in either
// table.
TEST_F(StandaloneDatabaseTest, MeasurementWithoutAKeyFieldIsRefusedWithAWarning)
{
    // Creates the tables up front, so the row counts at the end have something to query even if a
    // refused store does not open the database.
    ASSERT_TRUE(database().init());
    using Clear = void (*)(StandaloneMeasurementRecord&);
    const std::pair<const char*, Clear> cases[] = {
        {"id", [](StandaloneMeasurementRecord& r) { r.id.clear(); }},
        {"image", [](StandaloneMeasurementRecord& r) { r.referencedImageId.clear(); }},
        {"tool", [](StandaloneMeasurementRecord& r) { r.toolName.clear(); }},
        {"points", [](StandaloneMeasurementRecord& r) { r.points.clear(); }},
    };
    for (const auto& [name, clear] : cases) {
        StandaloneMeasurementRecord record = measurement("m1");
        clear(record);
        LogCapture log;
        EXPECT_FALSE(database().upsertMeasurement(record)) << name;
        EXPECT_TRUE(log.contains(QStringLiteral("单机测量记录入库失败：关键字段为空"))) << name;
    }
    EXPECT_EQ(rowCount("standalone_measurements"), 0);
    EXPECT_EQ(rowCount("standalone_measurement_points"), 0);
}

// Five points followed by two must leave two. Replacing matching indexes alone would keep points 2
// to 4 of the first version.
TEST_F(StandaloneDatabaseTest, StoringAMeasurementAgainReplacesAllItsPoints)
{
    ASSERT_TRUE(database().upsertMeasurement(measurement("m1", "img", 5)));
    EXPECT_EQ(rowCount("standalone_measurement_points"), 5);
    ASSERT_TRUE(database().upsertMeasurement(measurement("m1", "img", 2)));
    EXPECT_EQ(rowCount("standalone_measurement_points"), 2);
    EXPECT_EQ(rowCount("standalone_measurements"), 1);
}

// The store replaces the measurement and its points as one unit. The failure comes while points
// are being written, so the label and the old points must both be restored.
TEST_F(StandaloneDatabaseTest, MeasurementWithRepeatedPointIndexIsRefusedAndTheEarlierVersionStays)
{
    StandaloneMeasurementRecord first = measurement("m1", "img", 3);
    first.label = "first";
    ASSERT_TRUE(database().upsertMeasurement(first));

    StandaloneMeasurementRecord broken = measurement("m1", "img", 2);
    broken.label = "broken";
    // The helper has already made points 0 and 1, so this second index 1 collides within the same
    // measurement.
    broken.points.append(StandaloneMeasurementPointRecord{1, 9, 9, 9});
    LogCapture log;
    EXPECT_FALSE(database().upsertMeasurement(broken));
    EXPECT_TRUE(log.contains(QStringLiteral("单机测量点位入库失败")));

    const auto loaded = database().loadAllMeasurements();
    ASSERT_EQ(loaded.size(), 1);
    // The full comparison covers the label "first" and all three original points, which row counts
    // alone would not.
    expectSame(loaded.first(), first);
}

TEST_F(StandaloneDatabaseTest, MeasurementRowWithoutPointsIsNeverReturned)
{
    ASSERT_TRUE(database().upsertMeasurement(measurement("m1", "img")));
    // Written with raw SQL because upsertMeasurement refuses a record without points. It shares
    // the image id of m1, so the load by image would meet it too.
    rawExec("INSERT INTO standalone_measurements (id, referenced_image_id, tool_name, created_at, updated_at) "
            "VALUES ('bare', 'img', 'Length', '2024-01-01T00:00:00.000', '2024-01-01T00:00:00.000')");
    EXPECT_EQ(ids(database().loadAllMeasurements()), QStringList{"m1"});
    EXPECT_EQ(ids(database().loadMeasurementsForImageIds({"img"})), QStringList{"m1"});
}

// The expected record is built afresh and differs in the note and update time alone, so the
// comparison also proves that the points, label and creation time were left as they were.
TEST_F(StandaloneDatabaseTest, NoteUpdateChangesOnlyNoteAndUpdateTime)
{
    ASSERT_TRUE(database().upsertMeasurement(measurement("m1")));
    const QDateTime later = kBase.addDays(1);
    ASSERT_TRUE(database().updateMeasurementNote("m1", "new 'note' ✓", later));
    auto loaded = database().loadAllMeasurements();
    ASSERT_EQ(loaded.size(), 1);
    StandaloneMeasurementRecord expected = measurement("m1");
    expected.note = "new 'note' ✓";
    expected.updatedAt = later;
    expectSame(loaded.first(), expected);

    // An id that matches no row counts as success and creates nothing, so true does not mean that
    // a note was changed. An empty id is refused.
    EXPECT_TRUE(database().updateMeasurementNote("missing", "x", later));
    EXPECT_EQ(rowCount("standalone_measurements"), 1);
    EXPECT_FALSE(database().updateMeasurementNote(QString(), "x", later));
}

// Deletion must take the points of m1 along and leave those of m2 untouched.
TEST_F(StandaloneDatabaseTest, DeletingAMeasurementRemovesItsPoints)
{
    ASSERT_TRUE(database().upsertMeasurement(measurement("m1", "img", 3)));
    ASSERT_TRUE(database().upsertMeasurement(measurement("m2", "img", 2)));
    EXPECT_TRUE(database().deleteMeasurement("m1"));
    EXPECT_EQ(rowCount("standalone_measurement_points", "record_id = ?", {"m1"}), 0);
    EXPECT_EQ(rowCount("standalone_measurement_points", "record_id = ?", {"m2"}), 2);
    // Deleting again still returns true, because the wanted state is already reached; false is the
    // answer to an empty id.
    EXPECT_TRUE(database().deleteMeasurement("m1"));
    EXPECT_FALSE(database().deleteMeasurement(QString()));
    EXPECT_EQ(ids(database().loadAllMeasurements()), QStringList{"m2"});
}

// The two loads sort differently: all measurements by creation time descending, those for given
// images by update time ascending.
TEST_F(StandaloneDatabaseTest, LoadsAreOrderedByCreationAndByUpdate)
{
    struct Row {
        const char* id;
        const char* image;
        int createdSecs;
        int updatedSecs;
    };
    // Rows b and a share a creation time, and a and c share an update time, so the tie-break on
    // the id is tested in both loads.
    const Row rows[] = {{"b", "img1", 10, 30}, {"a", "img1", 10, 20}, {"c", "img2", 5, 20},
                        {"d", "img3", 50, 1},  {"e", "img2", 1, 40}};
    for (const Row& row : rows) {
        StandaloneMeasurementRecord record = measurement(row.id, row.image);
        record.createdAt = kBase.addSecs(row.createdSecs);
        record.updatedAt = kBase.addSecs(row.updatedSecs);
        ASSERT_TRUE(database().upsertMeasurement(record));
    }
    // Newest creation first; equal creation times in descending id order.
    EXPECT_EQ(ids(database().loadAllMeasurements()), (QStringList{"d", "b", "a", "c", "e"}));
    // Least recently updated first, then id; duplicate ids in the request change nothing.
    EXPECT_EQ(ids(database().loadMeasurementsForImageIds({"img1", "img2", "img1", "nothing"})),
              (QStringList{"a", "c", "b", "e"}));
}

// An empty request must return before any connection is made. It runs on a new thread because the
// test's own thread may already have one.
TEST_F(StandaloneDatabaseTest, LoadForAnEmptyImageListOpensNoConnection)
{
    // Both variables start at values that fail the checks, so a thread body that never ran could
    // not pass.
    bool registered = true;
    int count = -1;
    QThread* thread = QThread::create([&] {
        count = int(database().loadMeasurementsForImageIds({}).size());
        registered = QSqlDatabase::contains(database().connectionName());
    });
    thread->start();
    // The wait must finish before count and registered are read, since the other thread writes
    // them.
    ASSERT_TRUE(thread->wait(30000));
    delete thread;
    EXPECT_EQ(count, 0);
    EXPECT_FALSE(registered);
}

// The ids have to be spread over several statements, and the rows must still come back as one list
// sorted by update time.
TEST_F(StandaloneDatabaseTest, LoadForMoreImageIdsThanOneStatementMayBindFindsEveryMeasurementInOrder)
{
    // More ids than SQLite binds in one statement (32766 in current builds).
    QList<QString> imageIds;
    for (int i = 0; i < 33000; ++i)
        imageIds.append(QStringLiteral("wadouri:file:///series/%1.dcm?frame=1").arg(i));
    // Spread over the whole list; update times run against list order.
    QStringList expected;
    // The picks cover both ends of the list, its middle and the two sides of position 500, so a
    // part skipped at a boundary or a lost last part would show.
    for (int i : {32999, 20000, 501, 499, 0}) {
        StandaloneMeasurementRecord record = measurement(QStringLiteral("m%1").arg(i), imageIds.at(i));
        // A higher position means an earlier update: id 32999 is the oldest and comes first.
        // Results merely joined part by part would follow the list order, the reverse of what is
        // expected.
        record.updatedAt = kBase.addSecs(-i);
        ASSERT_TRUE(database().upsertMeasurement(record));
        expected.append(record.id);
    }
    EXPECT_EQ(ids(database().loadMeasurementsForImageIds(imageIds)), expected);
}

// Both stores use the id m1, so the table holds one row and the scalar query reads the latest
// value.
TEST_F(StandaloneDatabaseTest, ContourClosedIsStoredAsZeroOrOneAndAnyNonZeroReadsTrue)
{
    StandaloneMeasurementRecord record = measurement("m1");
    record.contourClosed = true;
    ASSERT_TRUE(database().upsertMeasurement(record));
    EXPECT_EQ(rawScalar("SELECT contour_closed FROM standalone_measurements").toInt(), 1);
    record.contourClosed = false;
    ASSERT_TRUE(database().upsertMeasurement(record));
    EXPECT_EQ(rawScalar("SELECT contour_closed FROM standalone_measurements").toInt(), 0);
    // The store writes 0 or 1, so a 2 has to be set directly. It shows that reading tests for
    // non-zero and not for equality with 1.
    rawExec("UPDATE standalone_measurements SET contour_closed = 2");
    EXPECT_TRUE(database().loadAllMeasurements().first().contourClosed);
}

// A Qt SQL connection may be used only in the thread that created it, so the two threads need
// separate connections. The points must be committed when the store returns, or this thread would
// not see them.
TEST_F(StandaloneDatabaseTest, MeasurementsWrittenOnAPoolThreadAreReadOnTheGuiThread)
{
    QFuture<bool> future = QtConcurrent::run([] {
        return services::standalone::StandaloneDicomDatabase::instance().upsertMeasurement(measurement("pool", "img", 4));
    });
    ASSERT_TRUE(velmora::test::waitForFuture(future));
    EXPECT_TRUE(future.result());
    const auto loaded = database().loadMeasurementsForImageIds({"img"});
    ASSERT_EQ(loaded.size(), 1);
    EXPECT_EQ(loaded.first().points.size(), 4);
}
