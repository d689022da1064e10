// Measurements drawn with the length tool on a real stack viewport become records of the
// measurement service and rows of a real library file: created only when the completed event's
// posted upsert runs, updated in place by a later handle drag, deleted with the annotation.
#include "annotation_gl_support.h"

#include "services/measurement_service.h"
#include "services/standalone/standalone_dicom_database.h"
#include "services/standalone/standalone_dicom_database_sql.h"

#include <gtest/gtest.h>

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QVariantMap>

using namespace render::tools;
using namespace velmora::test::annotationgl;
using services::MeasurementService;
using services::standalone::StandaloneDicomDatabase;
using velmora::test::DicomFile;
namespace sm = render::tools::stateManagement;

namespace {

// Follows one length from the first pointer event to its removal and compares three places at each
// stage: the annotation, the service's record and the database row. The fixture gives each test a
// library in its own temporary folder and reads rows through a separate connection, so the
// comparison is with what reached the file. After drawing and after editing, the test sends
// pointer events, runs render passes and then processes posted events, because the record follows
// the annotation only in that last step.
constexpr QSize kView(300, 300);

class MeasurementServiceGl : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(directory.isValid());
        // The path must be set before init, which opens the library for the test.
        StandaloneDicomDatabase::instance().setDatabasePath(directory.filePath(QStringLiteral("library.sqlite")));
        ASSERT_TRUE(StandaloneDicomDatabase::instance().init());
        resetToolState();
        MeasurementService::instance().init();
        MeasurementService::instance().updateMeasurementsChangedCallback(
            [this](const standalone::services::models::MeasurementListData&) { ++changedCount; });
        changedCount = 0;
    }
    void TearDown() override
    {
        // Lets updates still posted by the test run while the library is in place.
        QCoreApplication::processEvents();
        // The callback captures this fixture, so it is dropped before the fixture goes away.
        MeasurementService::instance().updateMeasurementsChangedCallback(nullptr);
        for (const auto& record : MeasurementService::instance().data().records)
            MeasurementService::instance().deleteMeasurement(record.id);
        resetToolState();
        runRenderPasses();
        QCoreApplication::processEvents();
        // Comes last, after the deletions and the events they may have posted, which still belong
        // to this test's library.
        StandaloneDicomDatabase::instance().setDatabasePath(QString());
    }

    // One column of the measurement row, read on a connection of the test's own.
    QVariant storedValue(const QString& column, const QString& id) const
    {
        QVariant value;
        {
            // The inner block ends the life of the connection object and the query before
            // removeDatabase, which Qt requires to be called with no open use of the connection.
            // Removing it lets the next call add the same name again.
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("measurement-gl-test"));
            db.setDatabaseName(directory.filePath(QStringLiteral("library.sqlite")));
            if (db.open()) {
                QSqlQuery query(db);
                query.prepare(QStringLiteral("SELECT %1 FROM standalone_measurements WHERE id = ?").arg(column));
                query.addBindValue(id);
                if (query.exec() && query.next())
                    value = query.value(0);
            }
            db.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("measurement-gl-test"));
        return value;
    }

    // The stored statistics text without the plane the drawing lies in, which rides along in it.
    QString storedStatistics(const QString& id) const
    {
        QString text = storedValue(QStringLiteral("cached_stat_json"), id).toString();
        // Cuts the plane out of the text in place. Left in, it would make the text differ from
        // cachedStatJsonText, with which the test compares it.
        services::standalone::sql::takePlaneNormal(text);
        return text;
    }

    QTemporaryDir directory;
    Pointer pointer;
    int changedCount = 0;
};

TEST_F(MeasurementServiceGl, LengthDrawnEditedAndRemovedThroughTheToolCycle)
{
    // The image is not square, so swapped axes would show: of the voxel (27, 35) used below, 35
    // fits the 40 rows but not the 32 columns.
    auto options = velmora::test::ctOptions();
    options.rows = 40;
    options.columns = 32;
    const DicomFile file = velmora::test::writeDicomImage(directory.path(), QStringLiteral("ct.dcm"), options);
    ShownStack view(QStringLiteral("measurement-stack"), RenderViewportType::Stack, kView);
    ToolGroupGuard group(QStringLiteral("measurement-g"), QStringLiteral("Length"), {view.viewportId});
    ASSERT_TRUE(showStackImage(*view.get(), imageIdOf(file)));

    const Vec3 p = voxelWorld(file, 3, 4);
    const Vec3 q = voxelWorld(file, 27, 35);
    const auto from = view->worldToCanvas(p);
    const auto to = view->worldToCanvas(q);
    // Either conversion may give no value, and both are dereferenced in the pointer events.
    ASSERT_TRUE(from && to);
    pointer.send(Pointer::Kind::Down, view.viewportId, *from, p);
    pointer.send(Pointer::Kind::Drag, view.viewportId, *to, q);
    pointer.send(Pointer::Kind::Up, view.viewportId, *to, q);
    EXPECT_TRUE(MeasurementService::instance().data().records.isEmpty()) << "the upsert waits for the next turn";
    runRenderPasses();
    const auto lines = sm::getAnnotations(QStringLiteral("Length"), view->getFrameOfReferenceUID());
    ASSERT_EQ(lines.size(), 1);
    const auto line = lines.front();

    // Runs the posted upsert, which creates the record and its row.
    QCoreApplication::processEvents();
    auto records = MeasurementService::instance().data().records;
    ASSERT_EQ(records.size(), 1);
    const auto created = records.first();
    // The record takes the annotation's id, so the same id later removes the annotation and finds
    // the row.
    EXPECT_EQ(created.id, line->annotationUID);
    EXPECT_EQ(created.annotationData.referencedImageId, imageIdOf(file));
    ASSERT_TRUE(created.annotationData.cachedStat.length);
    // The voxels lie 24 columns and 31 rows apart. With a spacing of 1 mm that would be about 39.2
    // mm.
    EXPECT_NEAR(*created.annotationData.cachedStat.length, distance(p, q), 1e-6);
    EXPECT_EQ(created.annotationData.cachedStat.unit, QStringLiteral("mm"));
    EXPECT_EQ(storedStatistics(created.id), services::cachedStatJsonText(created.annotationData.cachedStat));
    // Set before the edit, to show that an update of the geometry leaves the note alone.
    MeasurementService::instance().updateNote(created.id, QStringLiteral("kept"));

    // Drag the far handle to another voxel centre.
    const Vec3 r = voxelWorld(file, 10, 30);
    const auto moved = view->worldToCanvas(r);
    ASSERT_TRUE(moved);
    // A move without a button comes first, so the tool can find the handle under the pointer
    // before the press. The press must take hold of that handle and not begin a new length, which
    // the single record checked below confirms.
    pointer.send(Pointer::Kind::Move, view.viewportId, *to, q);
    pointer.send(Pointer::Kind::Down, view.viewportId, *to, q);
    pointer.send(Pointer::Kind::Drag, view.viewportId, *moved, r);
    pointer.send(Pointer::Kind::Up, view.viewportId, *moved, r);
    runRenderPasses();
    QCoreApplication::processEvents();
    records = MeasurementService::instance().data().records;
    ASSERT_EQ(records.size(), 1);
    // created is a copy taken before the edit, so this compares the old time with the updated
    // record.
    EXPECT_EQ(records.first().createdAt, created.createdAt);
    EXPECT_EQ(records.first().note, QStringLiteral("kept"));
    // The start point stays at p and only the far end moves: 7 columns and 26 rows apart, about
    // 26.9 mm at a spacing of 1 mm.
    EXPECT_NEAR(*records.first().annotationData.cachedStat.length, distance(p, r), 1e-6);
    EXPECT_EQ(storedValue(QStringLiteral("note"), created.id).toString(), QStringLiteral("kept"));
    EXPECT_EQ(storedStatistics(created.id), services::cachedStatJsonText(records.first().annotationData.cachedStat));

    // Removes the annotation itself without calling the service, which has to follow by dropping
    // its record and row.
    sm::removeAnnotation(created.id);
    QCoreApplication::processEvents();
    EXPECT_TRUE(MeasurementService::instance().data().records.isEmpty());
    // An invalid value here means that no row was found; the same helper read the row by this id
    // earlier in the test.
    EXPECT_FALSE(storedValue(QStringLiteral("id"), created.id).isValid());
}

} // namespace
