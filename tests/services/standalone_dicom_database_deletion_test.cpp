// Deleting a series, clearing the library and counting what it holds.

#include "standalone_database_fixture.h"

#include "data/dicom/image_id.h"

#include <QFile>
#include <QSqlRecord>

#include <algorithm>

using services::standalone::StandaloneMeasurementPointRecord;
using services::standalone::StandaloneMeasurementRecord;
using services::standalone::StandaloneSegmentationRecord;
using services::standalone::StandaloneSeriesNoteRecord;
using velmora::test::LogCapture;
using velmora::test::StandaloneDatabaseTest;

namespace {

// Fills a library with two parallel series and counts or dumps its rows, so that a test can tell
// what a deletion removed from what it left. The helpers depend on one naming scheme: instance
// UIDs start with the series UID and a dot, and measurement ids are "m-" plus the series UID.
// seriesRows() finds frames and points by these names, so records named otherwise escape its
// count.
class StandaloneDeletionTest : public StandaloneDatabaseTest {
protected:
    // Series A (two instances, one of them two frames) and B of one study, each with a
    // measurement, a note and a segmentation.
    void fillTwoSeries()
    {
        ASSERT_TRUE(database().upsertInstance(instanceRecord("1.2.study", "1.2.a", "1.2.a.1", 1, 2)));
        ASSERT_TRUE(database().upsertInstance(instanceRecord("1.2.study", "1.2.a", "1.2.a.2", 2)));
        ASSERT_TRUE(database().upsertInstance(instanceRecord("1.2.study", "1.2.b", "1.2.b.1", 1)));
        for (const char* series : {"1.2.a", "1.2.b"}) {
            addMeasurement(QStringLiteral("m-%1").arg(series), series, imageOf(QStringLiteral("%1.1").arg(series)));
            StandaloneSeriesNoteRecord note;
            note.studyInstanceUid = "1.2.study";
            note.seriesInstanceUid = series;
            note.noteText = QStringLiteral("note of %1").arg(series);
            ASSERT_TRUE(database().upsertSeriesNote(note));
            StandaloneSegmentationRecord segmentation;
            segmentation.segmentationId = QStringLiteral("seg-%1").arg(series);
            segmentation.seriesInstanceUid = series;
            segmentation.segmentListJson = "[]";
            segmentation.labelmapPath = dir.filePath(QStringLiteral("seg-%1.nii.gz").arg(series));
            ASSERT_TRUE(database().upsertSegmentation(segmentation));
        }
    }

    // An empty series leaves the study UID empty too, so the image id is then the record's only
    // link to a series. Each measurement has two points, which means two rows in the points table.
    void addMeasurement(const QString& id, const QString& series, const QString& imageId)
    {
        StandaloneMeasurementRecord record;
        record.id = id;
        record.studyInstanceUid = series.isEmpty() ? QString() : QStringLiteral("1.2.study");
        record.seriesInstanceUid = series;
        record.referencedImageId = imageId;
        record.toolName = "Length";
        record.points = {StandaloneMeasurementPointRecord{0, 1, 2, 3}, StandaloneMeasurementPointRecord{1, 4, 5, 6}};
        ASSERT_TRUE(database().upsertMeasurement(record));
    }

    QString imageOf(const QString& sop, int frame = 1) const
    {
        // Uses the same path pattern as instanceRecord(), so the id refers to the file of the
        // stored instance with that UID.
        return data::dicom::wadouri::buildFileImageId(dir.filePath(QStringLiteral("files/%1.dcm").arg(sop)), frame);
    }

    // Adds up the rows of one series over seven tables. For series B that is one row each for
    // series, instance, measurement, note, segmentation and frame, plus two points: 8 in all.
    int seriesRows(const QString& series) const
    {
        int n = 0;
        for (const char* table : {"standalone_series", "standalone_instances", "standalone_measurements",
                                  "standalone_series_notes", "standalone_segmentations"})
            n += rowCount(table, "series_instance_uid = ?", {series});
        // Frames are looked up through their instance UID. The dot before the percent sign keeps a
        // series "1.2.a" from matching instances of a series "1.2.ab".
        n += rowCount("standalone_frames", "sop_instance_uid LIKE ?", {series + ".%"});
        n += rowCount("standalone_measurement_points", "record_id = ?", {"m-" + series});
        return n;
    }

    // Everything in the eight tables, to compare before and after a refused operation.
    QStringList dump() const
    {
        QStringList rows;
        withRawConnection([&](QSqlDatabase& db) {
            for (const char* table :
                 {"standalone_studies", "standalone_series", "standalone_instances", "standalone_frames",
                  "standalone_measurements", "standalone_measurement_points", "standalone_series_notes",
                  "standalone_segmentations"}) {
                QSqlQuery query(db);
                // The fixed order makes two dumps comparable with a plain list comparison.
                query.exec(QStringLiteral("SELECT * FROM %1 ORDER BY 1, 2").arg(table));
                while (query.next()) {
                    // The table name leads each line, so equal values in different tables do not
                    // look like the same row.
                    QStringList values{QString::fromLatin1(table)};
                    for (int i = 0; i < query.record().count(); ++i)
                        values.append(query.value(i).toString());
                    rows.append(values.join('|'));
                }
            }
        });
        return rows;
    }
};

} // namespace

TEST_F(StandaloneDeletionTest, DeletingASeriesRemovesEveryRowOfItAndHandsBackItsFilesOnce)
{
    fillTwoSeries();
    // A measurement stored without its series UID, drawn on a frame of series A.
    addMeasurement("m-unlinked", QString(), imageOf("1.2.a.1", 2));
    // A third instance row naming the same file as the first.
    auto shared = instanceRecord("1.2.study", "1.2.a", "1.2.a.3", 3);
    // Only the path is shared; the instance UID stays its own. Series A now has three instance
    // rows but two distinct files.
    shared.filePath = dir.filePath("files/1.2.a.1.dcm");
    ASSERT_TRUE(database().upsertInstance(shared));

    QList<QString> paths;
    ASSERT_TRUE(database().deleteSeries("1.2.a", &paths));
    // The order in which paths are handed back is not part of the check, so they are sorted first.
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (QList<QString>{dir.filePath("files/1.2.a.1.dcm"), dir.filePath("files/1.2.a.2.dcm")}));

    EXPECT_EQ(seriesRows("1.2.a"), 0);
    // This row has no series UID, so a deletion by that column alone would leave it behind. It has
    // to be found through its image id, which names frame 2 of a file in series A.
    EXPECT_EQ(rowCount("standalone_measurements", "id = ?", {"m-unlinked"}), 0);
    EXPECT_EQ(rowCount("standalone_measurement_points", "record_id = ?", {"m-unlinked"}), 0);
    // Series B and the study stay.
    EXPECT_EQ(seriesRows("1.2.b"), 1 + 1 + 1 + 1 + 1 + 1 + 2);
    EXPECT_EQ(rowCount("standalone_studies"), 1);
    const auto groups = database().loadStudyDisplaySetGroups();
    ASSERT_EQ(groups.size(), 1);
    ASSERT_EQ(groups.first().displaySets.size(), 1);
    EXPECT_EQ(groups.first().displaySets.first().seriesInstanceUid, QStringLiteral("1.2.b"));

    // The study goes with its last series.
    ASSERT_TRUE(database().deleteSeries("1.2.b", &paths));
    // The list still held the two paths of series A, so this also shows that the call replaces its
    // content instead of appending.
    EXPECT_EQ(paths, QList<QString>{dir.filePath("files/1.2.b.1.dcm")});
    EXPECT_EQ(rowCount("standalone_studies"), 0);
    EXPECT_TRUE(database().loadStudyDisplaySetGroups().isEmpty());
}

TEST_F(StandaloneDeletionTest, UnknownSeriesIsDeletedWithoutPathsAndAnEmptyUidIsRefused)
{
    fillTwoSeries();
    const QStringList before = dump();
    // Starts with a stale entry to show that the list is emptied even when there is nothing to
    // hand back. A caller that removes files from this list must not meet paths from an earlier
    // call.
    QList<QString> paths{"left over"};
    EXPECT_TRUE(database().deleteSeries("1.2.unknown", &paths));
    EXPECT_TRUE(paths.isEmpty());
    EXPECT_TRUE(database().deleteSeries("1.2.unknown"));

    paths = {"left over"};
    // Unlike an unknown UID, which counts as success, an empty one returns false. The list is
    // emptied in this case too.
    EXPECT_FALSE(database().deleteSeries(QString(), &paths));
    EXPECT_TRUE(paths.isEmpty());
    EXPECT_EQ(dump(), before);
}

TEST_F(StandaloneDeletionTest, InstanceRowWithAnEmptyPathContributesNoPath)
{
    ASSERT_TRUE(database().upsertInstance(instanceRecord("1.2.study", "1.2.a", "1.2.a.1")));
    // Inserted by raw SQL to put a row with an empty path straight into the table. The row must go
    // with its series, but an empty string must not be handed back as a file.
    rawExec("INSERT INTO standalone_instances (sop_instance_uid, series_instance_uid, number_of_frames, file_path, "
            "file_uri) VALUES ('1.2.a.empty', '1.2.a', 1, '', '')");
    QList<QString> paths;
    ASSERT_TRUE(database().deleteSeries("1.2.a", &paths));
    EXPECT_EQ(paths, QList<QString>{dir.filePath("files/1.2.a.1.dcm")});
    EXPECT_EQ(rowCount("standalone_instances"), 0);
}

TEST_F(StandaloneDeletionTest, FailedDeletionRollsBackEveryStep)
{
    fillTwoSeries();
    const QStringList before = dump();
    // The last step fails, after measurements, notes, segmentations, frames and instances went.
    rawExec("CREATE TRIGGER refuse_series_delete BEFORE DELETE ON standalone_series "
            "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    // RAISE(ABORT) undoes only the statement that fired the trigger and leaves the transaction
    // open. The rows removed by earlier steps come back only if the library rolls back itself,
    // which the comparison of dumps below checks.
    LogCapture log;
    QList<QString> paths{"left over"};
    EXPECT_FALSE(database().deleteSeries("1.2.a", &paths));
    EXPECT_TRUE(paths.isEmpty());
    // The message is matched literally, so rewording it in the library breaks this check.
    EXPECT_TRUE(log.contains(QStringLiteral("单机 DICOM Series 删除失败")));
    rawExec("DROP TRIGGER refuse_series_delete");
    EXPECT_EQ(dump(), before);

    // The same call succeeds once the trigger is gone, so the failed attempt left no open
    // transaction in the way.
    EXPECT_TRUE(database().deleteSeries("1.2.a", &paths));
    EXPECT_EQ(paths.size(), 2);
}

TEST_F(StandaloneDeletionTest, ClearingEmptiesEveryTableAndKeepsTheSchema)
{
    fillTwoSeries();
    const auto summary = database().localDataSummary();
    EXPECT_EQ(summary.studyCount, 1);
    EXPECT_EQ(summary.seriesCount, 2);
    EXPECT_EQ(summary.instanceCount, 3);
    EXPECT_EQ(summary.measurementCount, 2);

    ASSERT_TRUE(database().clearAllLocalData());
    EXPECT_TRUE(dump().isEmpty());
    const auto after = database().localDataSummary();
    EXPECT_EQ(after.studyCount + after.seriesCount + after.instanceCount + after.measurementCount, 0);
    EXPECT_TRUE(database().loadStudyDisplaySetGroups().isEmpty());
    // Counts tables by name, so the expected number must follow when a table is added to the
    // schema. It is two more than the eight tables dump() reads.
    EXPECT_EQ(rawScalar("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name LIKE 'standalone_%'").toInt(),
              10);
    // The library is usable straight away.
    EXPECT_TRUE(database().upsertInstance(instanceRecord("1.2.study", "1.2.a", "1.2.a.1")));
}

TEST_F(StandaloneDeletionTest, FailedClearRollsBackAndKeepsEveryRow)
{
    fillTwoSeries();
    const QStringList before = dump();
    // A row trigger fires only when there is a row to delete, so the library has to be filled
    // first.
    rawExec("CREATE TRIGGER refuse_study_delete BEFORE DELETE ON standalone_studies "
            "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    LogCapture log;
    EXPECT_FALSE(database().clearAllLocalData());
    EXPECT_TRUE(log.contains(QStringLiteral("单机本地数据库清理失败：已回滚")));
    EXPECT_EQ(dump(), before);
}

TEST_F(StandaloneDeletionTest, SummaryKeepsTheOtherCountsWhenOneTableCannotBeRead)
{
    fillTwoSeries();
    // Damage the pages of the series table and its index; every other table stays readable.
    QList<int> pages;
    withRawConnection([&](QSqlDatabase& db) {
        QSqlQuery query(db);
        // tbl_name matches the table and its indexes alike, and rootpage > 0 leaves out entries
        // without pages of their own, such as triggers.
        query.exec("SELECT rootpage FROM sqlite_master WHERE tbl_name = 'standalone_series' AND rootpage > 0");
        while (query.next())
            pages.append(query.value(0).toInt());
    });
    const int pageSize = rawScalar("PRAGMA page_size").toInt();
    // At least the table and one index are needed: SQLite may answer COUNT(*) from an index alone,
    // so damage to the table pages only could go unnoticed.
    ASSERT_GE(pages.size(), 2);
    // Drop the library's connection so it does not keep the damaged pages cached. The file check
    // runs before the damage: this is a page that goes bad while the program runs, not a damaged
    // file at the start, which is refused whole.
    database().setDatabasePath(dir.filePath("elsewhere.sqlite"));
    database().ensureOpen();
    database().setDatabasePath(libraryPath());
    ASSERT_TRUE(database().fileCheck().usable());
    {
        // The file object ends with this block, which flushes and closes it, so the damage is on
        // disk before the summary reads.
        QFile file(libraryPath());
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        for (int page : pages) {
            // SQLite numbers pages from 1, so page 5 with 4096-byte pages starts at 4 * 4096 =
            // 16384. The cast makes the product 64 bits wide.
            ASSERT_TRUE(file.seek(qint64(page - 1) * pageSize));
            // The first byte of a b-tree page gives its type, and 0xEE is none of the valid ones,
            // so SQLite reports the page as corrupt when it reads it.
            file.write(QByteArray(pageSize, char(0xEE)));
        }
    }

    LogCapture log;
    const auto summary = database().localDataSummary();
    EXPECT_TRUE(log.contains(QStringLiteral("单机序列数量统计失败")));
    // The failed count is reported as 0 although two series were stored, and the log line is what
    // tells it from an empty table. The remaining counts keep the values of fillTwoSeries().
    EXPECT_EQ(summary.seriesCount, 0);
    EXPECT_EQ(summary.studyCount, 1);
    EXPECT_EQ(summary.instanceCount, 3);
    EXPECT_EQ(summary.measurementCount, 2);
}
