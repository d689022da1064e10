// Measurements drawn in MPR on a gantry-tilted series are kept as those on a plain one: this test
// program is started twice as a child process against one library folder. Run 1 builds the
// series' volume (pydicom wrote it, beads at known places) and draws with the pointer a Length and
// a Circle on an axial and on a sagittal plane, each between two beads as the view shows them:
// none of these planes is an image's own. Each is stored with the image nearest where it was
// started (its row read back with sqlite3: that image, the plane, the points) and its card names
// that image's series and instance as pydicom reads them. Run 2 restores: the cards come back the
// same, and a new MPR view of the series draws each measurement on its own plane over the beads
// it was drawn on, reading the files' distance, and on no other plane nor on its image in a stack.
#include "annotation_gl_support.h"

#include "data/dicom/metadata/metadata_registry.h"
#include "render/cache/create_and_cache_volume.h"
#include "render/core/annotation_overlay.h"
#include "render/tools/circle_roi_tool.h"
#include "services/measurement_service.h"
#include "services/standalone/standalone_dicom_database.h"
#include "support/python_fixture.h"
#include "ui/standalone_measurement_panel_view.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLayout>
#include <QProcess>
#include <QTemporaryDir>

#include <cmath>
#include <exception>

using namespace render::tools;
using namespace velmora::test::annotationgl;
using services::MeasurementService;
using services::standalone::StandaloneDicomDatabase;
namespace sm = render::tools::stateManagement;
namespace gl = velmora::test::gl;
namespace models = standalone::services::models;

namespace {

constexpr char kDirVariable[] = "VELMORA_MPR_MEASUREMENT_RESTART_DIR";
constexpr char kPhaseVariable[] = "VELMORA_MPR_MEASUREMENT_RESTART_PHASE";
constexpr QSize kView(320, 320);

struct Bead {
    Vec3 centre;
    QString imageId; // of the file whose plane lies nearest the bead
    int series = 0;
    int instance = 0;
};

struct Series {
    QList<QString> imageIds;
    std::vector<Bead> beads;
};

Series readFixture(const QString& dir)
{
    QFile file(QDir(dir).filePath(QStringLiteral("fixture.json")));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    const QJsonObject listing = QJsonDocument::fromJson(file.readAll()).object();
    Series series;
    for (const QJsonValue& path : listing["files"].toArray())
        series.imageIds.append(data::dicom::wadouri::buildFileImageId(path.toString(), 1));
    for (const QJsonValue& value : listing["beads"].toArray()) {
        const QJsonObject b = value.toObject();
        const QJsonArray c = b["centre"].toArray();
        series.beads.push_back({{c[0].toDouble(), c[1].toDouble(), c[2].toDouble()},
                                data::dicom::wadouri::buildFileImageId(b["file"].toString(), 1),
                                b["series"].toInt(), b["instance"].toInt()});
    }
    return series;
}

// The planes drawn on: the view's normal and up, and the two beads each plane holds.
struct Plane {
    const char* name;
    Vec3 normal;
    Vec3 up;
    int bead1;
    int bead2;
};
const Plane kPlanes[] = {
    {"axial", {0.0, 0.0, -1.0}, {0.0, -1.0, 0.0}, 0, 1},
    {"sagittal", {1.0, 0.0, 0.0}, {0.0, 0.0, 1.0}, 0, 2},
};

// What is drawn: a Length from one bead to the other, a Circle centred on one through the other.
struct Drawing {
    const char* tool;
    int plane;
    int from;
    int to;
};
const Drawing kDrawings[] = {
    {"Length", 0, 0, 1},
    {"CircleROI", 0, 1, 0},
    {"Length", 1, 2, 0},
    {"CircleROI", 1, 0, 2},
};

Vec3 unit(const Vec3& v)
{
    const double length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    return {v[0] / length, v[1] / length, v[2] / length};
}

// The image context the program's controller gives a record: the referenced file's own numbers.
models::MeasurementInstanceData fileContext(const QString& imageId)
{
    models::MeasurementInstanceData context;
    try {
        if (const auto series = data::dicom::MetaData::instance().get<data::dicom::GeneralSeriesModuleMetadata>(imageId)) {
            context.seriesNumber = series->seriesNumber ? int(std::lround(*series->seriesNumber)) : 0;
            context.seriesDescription = series->seriesDescription.value_or(QString());
        }
        if (const auto image = data::dicom::MetaData::instance().get<data::dicom::GeneralImageModuleMetadata>(imageId))
            context.instanceNumber = image->instanceNumber ? int(std::lround(*image->instanceNumber)) : 0;
    } catch (const std::exception&) {
    }
    return context;
}

// The texts of a card's context row in layout order: "S:", series, "·", "I:", instance, "·", ...
QStringList contextTexts(QWidget* card)
{
    QStringList texts;
    QWidget* row = card->findChild<QWidget*>(QStringLiteral("measurementContextRow"));
    if (!row || !row->layout())
        return texts;
    for (int i = 0; i < row->layout()->count(); ++i) {
        if (auto* label = qobject_cast<QLabel*>(row->layout()->itemAt(i)->widget()))
            texts.append(label->text());
    }
    return texts.mid(0, 6);
}

// One start of the program: the library, the measurement service wired as the controller wires
// it, the measurement panel and an MPR view of the tilted series.
class Session {
public:
    explicit Session(const QString& folder)
        : dir(folder)
        , series(readFixture(folder))
    {
        StandaloneDicomDatabase::instance().setDatabasePath(QDir(dir).filePath(QStringLiteral("library.sqlite")));
        resetToolState();
        auto& service = MeasurementService::instance();
        service.init();
        service.updateImageContextResolver(fileContext);
        service.updateMeasurementsChangedCallback([this](const models::MeasurementListData& list) {
            ++changedCount;
            panel.updateMeasurements(list);
        });
        panel.resize(288, 700);
        panel.show();
        ToolRegistry::instance().addTool<CircleROITool>();
        group = std::make_unique<ToolGroupGuard>(QStringLiteral("mpr-restart-g"), QStringLiteral("Length"),
                                                 QList<QString>{mpr.viewportId},
                                                 QList<QString>{QStringLiteral("Length"), QStringLiteral("CircleROI")});
    }
    ~Session()
    {
        MeasurementService::instance().updateMeasurementsChangedCallback(nullptr);
        MeasurementService::instance().updateImageContextResolver(nullptr);
        group.reset();
        StandaloneDicomDatabase::instance().setDatabasePath(QString());
    }

    // The series' volume built and shown; false when it could not be.
    bool showVolume()
    {
        const QString volumeId = QStringLiteral("mpr-restart:tilted");
        volume = velmora::test::resultOnceFinished(render::cache::createAndCacheVolume(volumeId, series.imageIds),
                                                   "the volume");
        if (!volume.imageData || !mpr.shown)
            return false;
        mpr->setVolumes({render::cache::VolumeInput{volumeId}});
        return velmora::test::waitUntil([&] { return mpr->getImageData().has_value(); }, 20000);
    }

    // The view on the plane through the two beads of `plane`, rendered.
    void look(const Plane& plane)
    {
        const Vec3& a = series.beads[size_t(plane.bead1)].centre;
        const Vec3& b = series.beads[size_t(plane.bead2)].centre;
        auto camera = *mpr->getCamera();
        camera.viewPlaneNormal = plane.normal;
        camera.viewUp = plane.up;
        for (int r = 0; r < 3; ++r) {
            camera.focalPoint[r] = (a[r] + b[r]) / 2.0;
            camera.position[r] = camera.focalPoint[r] + plane.normal[r] * 100.0;
        }
        mpr->setCamera(camera);
        mpr->render();
        runRenderPasses();
    }

    // Each bead of the plane where the view shows it, in canvas coordinates.
    std::pair<std::optional<QPointF>, std::optional<QPointF>> beadsOnScreen(const Plane& plane)
    {
        const QImage frame = mpr->grabFramebuffer();
        const Vec3& a = series.beads[size_t(plane.bead1)].centre;
        const Vec3& b = series.beads[size_t(plane.bead2)].centre;
        const Vec3 along = unit({b[0] - a[0], b[1] - a[1], b[2] - a[2]});
        return {beadOnScreen(*mpr.get(), frame, a, along), beadOnScreen(*mpr.get(), frame, b, along)};
    }

    // What a person sees of the view: the picture with the drawings over it.
    QImage screen() { return gl::grabFromScreen(*mpr.get(), [](const QImage&) { return true; }, 1); }

    QWidget* card(const QString& id) const
    {
        for (QWidget* candidate : panel.findChildren<QWidget*>(QStringLiteral("measurementCard"))) {
            if (candidate->property("measurementCardStaticSignature").toString().startsWith(id))
                return candidate;
        }
        return nullptr;
    }

    // Half the smallest voxel size of the volume: how far a place on screen may be from the files'.
    double half() const { return 0.5 * std::min({volume.spacing[0], volume.spacing[1], volume.spacing[2]}); }

    QString dir;
    Series series;
    int changedCount = 0;
    StandaloneMeasurementPanelView panel;
    ShownVolume mpr{QStringLiteral("mpr-restart-view"), RenderViewportType::Volume, kView};
    std::unique_ptr<ToolGroupGuard> group;
    render::cache::IImageVolume volume;
    Pointer pointer;
};

// The rows of the library file as the sqlite3 tool reads them, by id; the plane drawn on is the
// statistics text's key "planeNormal".
QHash<QString, QJsonObject> storedRows(const QString& dir)
{
    QProcess sqlite;
    sqlite.start(QStringLiteral("sqlite3"),
                 {QStringLiteral("-json"), QDir(dir).filePath(QStringLiteral("library.sqlite")),
                  QStringLiteral("SELECT m.id, m.referenced_image_id, m.tool_name, "
                                 "json_extract(m.cached_stat_json, '$.planeNormal[0]') AS plane_normal_x, "
                                 "json_extract(m.cached_stat_json, '$.planeNormal[1]') AS plane_normal_y, "
                                 "json_extract(m.cached_stat_json, '$.planeNormal[2]') AS plane_normal_z, "
                                 "p.point_index, p.x, p.y, p.z FROM standalone_measurements m "
                                 "JOIN standalone_measurement_points p ON p.record_id = m.id "
                                 "ORDER BY m.id, p.point_index")});
    EXPECT_TRUE(sqlite.waitForFinished(30000) && sqlite.exitCode() == 0) << sqlite.readAllStandardError().toStdString();
    QHash<QString, QJsonObject> rows;
    for (const QJsonValue& value : QJsonDocument::fromJson(sqlite.readAllStandardOutput()).array()) {
        const QJsonObject point = value.toObject();
        QJsonObject& row = rows[point["id"].toString()];
        for (const char* key : {"referenced_image_id", "tool_name", "plane_normal_x", "plane_normal_y", "plane_normal_z"})
            row[key] = point[key];
        QJsonArray points = row["points"].toArray();
        points.append(QJsonArray{point["x"], point["y"], point["z"]});
        row["points"] = points;
    }
    return rows;
}

void drawRun(const QString& dir)
{
    QString error;
    const auto listing = velmora::test::runPythonFixture(QStringLiteral("tilted_bead_pairs.py"),
                                                         QDir(dir).filePath(QStringLiteral("series")), &error);
    ASSERT_TRUE(listing) << error.toStdString();
    {
        QFile file(QDir(dir).filePath(QStringLiteral("fixture.json")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(*listing);
    }
    Session run(dir);
    ASSERT_EQ(run.series.beads.size(), 3u);
    ASSERT_TRUE(StandaloneDicomDatabase::instance().init());
    ASSERT_TRUE(run.showVolume());
    ASSERT_TRUE(run.volume.tiltCorrected) << "the series must be one that is resampled";

    QJsonArray drawn;
    for (const Drawing& d : kDrawings) {
        const Plane& plane = kPlanes[d.plane];
        SCOPED_TRACE(QStringLiteral("%1 on the %2 plane").arg(d.tool, plane.name).toStdString());
        run.look(plane);
        ASSERT_TRUE(run.mpr->getClosestImageId(run.mpr->getCamera()->focalPoint, plane.normal).isEmpty())
            << "a plane of no single image";
        const auto [first, second] = run.beadsOnScreen(plane);
        ASSERT_TRUE(first && second) << "a bead is missing from the plane";
        const QPointF from = d.from == plane.bead1 ? *first : *second;
        const QPointF to = d.to == plane.bead1 ? *first : *second;
        // The other tool only draws: a press on a bead where its drawing ends starts a new one.
        for (const QString& name : run.group->group->toolNames())
            run.group->group->setToolEnabled(name);
        run.group->group->setToolActive(QString::fromLatin1(d.tool), {{MouseButton::Primary, ModifierKey::None}});
        const auto before = MeasurementService::instance().data().records.size();
        run.pointer.send(Pointer::Kind::Down, run.mpr.viewportId, from);
        run.pointer.send(Pointer::Kind::Drag, run.mpr.viewportId, (from + to) / 2.0);
        run.pointer.send(Pointer::Kind::Drag, run.mpr.viewportId, to);
        run.pointer.send(Pointer::Kind::Up, run.mpr.viewportId, to);
        runRenderPasses();
        QCoreApplication::processEvents();

        const auto records = MeasurementService::instance().data().records;
        ASSERT_EQ(records.size(), before + 1);
        const models::MeasurementRecord& record = records.first();
        const Bead& start = run.series.beads[size_t(d.from)];
        EXPECT_EQ(record.annotationData.toolName, QString::fromLatin1(d.tool));
        EXPECT_FALSE(record.unstorable);
        EXPECT_EQ(record.annotationData.referencedImageId, start.imageId) << "the image nearest where it starts";
        EXPECT_EQ(record.instanceData.seriesNumber, start.series);
        EXPECT_EQ(record.instanceData.instanceNumber, start.instance);
        QWidget* card = run.card(record.id);
        ASSERT_TRUE(card);
        EXPECT_EQ(contextTexts(card), (QStringList{QStringLiteral("S:"), QString::number(start.series),
                                                   QStringLiteral("\u00B7"), QStringLiteral("I:"),
                                                   QString::number(start.instance), QStringLiteral("\u00B7")}));
        EXPECT_FALSE(card->findChild<QLabel*>(QStringLiteral("measurementNotStoredLabel")));
        drawn.append(QJsonObject{{"id", record.id}, {"tool", d.tool}, {"plane", d.plane}, {"from", d.from},
                                 {"to", d.to}});
    }
    gl::saveScreenshot(run.screen(), QStringLiteral("mpr_measurement_restart_drawn"));

    // Every one in the library file: its nearest image, the plane it was drawn on, its points.
    const auto rows = storedRows(dir);
    ASSERT_EQ(rows.size(), 4);
    for (const auto& record : MeasurementService::instance().data().records) {
        SCOPED_TRACE(record.annotationData.toolName.toStdString());
        const QJsonObject row = rows.value(record.id);
        EXPECT_EQ(row["referenced_image_id"].toString(), record.annotationData.referencedImageId);
        ASSERT_TRUE(record.annotationData.planeNormal);
        EXPECT_EQ(row["plane_normal_x"].toDouble(), record.annotationData.planeNormal->x);
        EXPECT_EQ(row["plane_normal_y"].toDouble(), record.annotationData.planeNormal->y);
        EXPECT_EQ(row["plane_normal_z"].toDouble(), record.annotationData.planeNormal->z);
        const QJsonArray points = row["points"].toArray();
        ASSERT_EQ(points.size(), record.annotationData.points.size());
        for (qsizetype i = 0; i < points.size(); ++i) {
            const QJsonArray p = points[i].toArray();
            const auto& q = record.annotationData.points[i];
            EXPECT_EQ((std::array<double, 3>{p[0].toDouble(), p[1].toDouble(), p[2].toDouble()}),
                      (std::array<double, 3>{q.x, q.y, q.z}));
        }
    }
    QFile file(QDir(dir).filePath(QStringLiteral("drawn.json")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QJsonDocument(drawn).toJson());
}

void restoreRun(const QString& dir)
{
    QFile file(QDir(dir).filePath(QStringLiteral("drawn.json")));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QJsonArray drawn = QJsonDocument::fromJson(file.readAll()).array();
    ASSERT_EQ(drawn.size(), 4);
    Session run(dir);
    run.changedCount = 0;
    MeasurementService::instance().restoreAllMeasurements();
    QCoreApplication::processEvents();
    EXPECT_EQ(run.changedCount, 1);
    ASSERT_EQ(MeasurementService::instance().data().records.size(), 4);
    ASSERT_TRUE(run.showVolume());

    for (const QJsonValue& value : drawn) {
        const QJsonObject d = value.toObject();
        const Plane& plane = kPlanes[d["plane"].toInt()];
        const QString id = d["id"].toString();
        const bool isLength = d["tool"].toString() == QLatin1String("Length");
        SCOPED_TRACE(QStringLiteral("%1 on the %2 plane").arg(d["tool"].toString(), plane.name).toStdString());
        const Bead& start = run.series.beads[size_t(d["from"].toInt())];
        const Bead& end = run.series.beads[size_t(d["to"].toInt())];

        // Its card as before the restart.
        QWidget* card = run.card(id);
        ASSERT_TRUE(card);
        EXPECT_EQ(contextTexts(card).mid(0, 5), (QStringList{QStringLiteral("S:"), QString::number(start.series),
                                                             QStringLiteral("\u00B7"), QStringLiteral("I:"),
                                                             QString::number(start.instance)}));
        const auto annotation = sm::getAnnotation(id);
        ASSERT_TRUE(annotation);
        EXPECT_EQ(annotation->referencedImageId, start.imageId);

        // Drawn on its plane, over the beads where the view shows them, with the files' distance.
        run.look(plane);
        const auto& overlay = *run.mpr->overlay();
        const QString key = id + (isLength ? QStringLiteral("-line") : QStringLiteral("-circle"));
        const bool shown = isLength ? overlay.lines().contains(key) : overlay.polylines().contains(key);
        ASSERT_TRUE(shown) << "not drawn where it was drawn";
        const auto [first, second] = run.beadsOnScreen(plane);
        ASSERT_TRUE(first && second);
        const QPointF from = d["from"].toInt() == plane.bead1 ? *first : *second;
        const QPointF to = d["to"].toInt() == plane.bead1 ? *first : *second;
        const auto fromWorld = run.mpr->canvasToWorld(from);
        const auto toWorld = run.mpr->canvasToWorld(to);
        ASSERT_TRUE(fromWorld && toWorld);
        const auto& points = annotation->handlePoints;
        ASSERT_EQ(points.size(), 2);
        EXPECT_LE(distance(points[0], *fromWorld), run.half()) << "its first point off its bead";
        EXPECT_LE(distance(points[1], *toWorld), run.half()) << "its second point off its bead";
        const QVariantMap stats = annotation->cachedStats.value(run.mpr->getViewReferenceId()).toMap();
        EXPECT_NEAR(stats.value(isLength ? QStringLiteral("length") : QStringLiteral("radius")).toDouble(),
                    distance(start.centre, end.centre), run.half());
        if (isLength) {
            const auto& line = overlay.lines().value(key);
            EXPECT_LE(std::hypot(line.start.x() - from.x(), line.start.y() - from.y()), 2.0);
            EXPECT_LE(std::hypot(line.end.x() - to.x(), line.end.y() - to.y()), 2.0);
        } else {
            const auto& circle = overlay.polylines().value(key).points;
            ASSERT_FALSE(circle.isEmpty());
            QPointF centre;
            for (const QPointF& p : circle)
                centre += p / double(circle.size());
            EXPECT_LE(std::hypot(centre.x() - from.x(), centre.y() - from.y()), 2.0) << "centred on its bead";
            EXPECT_NEAR(std::hypot(circle.first().x() - centre.x(), circle.first().y() - centre.y()),
                        std::hypot(to.x() - from.x(), to.y() - from.y()), 2.0)
                << "through the other bead";
        }
        gl::saveScreenshot(run.screen(),
                           QStringLiteral("mpr_measurement_restart_%1_%2").arg(plane.name, d["tool"].toString()));

        // Three slices on, and on the other orientation through its first point, it is not drawn.
        run.mpr->scroll(3);
        runRenderPasses();
        EXPECT_FALSE(run.mpr->overlay()->lines().contains(key) || run.mpr->overlay()->polylines().contains(key))
            << "drawn three slices away";
        const Plane& other = kPlanes[1 - d["plane"].toInt()];
        auto camera = *run.mpr->getCamera();
        camera.viewPlaneNormal = other.normal;
        camera.viewUp = other.up;
        for (int r = 0; r < 3; ++r) {
            camera.focalPoint[r] = points[0][r];
            camera.position[r] = points[0][r] + other.normal[r] * 100.0;
        }
        run.mpr->setCamera(camera);
        run.mpr->render();
        runRenderPasses();
        EXPECT_FALSE(run.mpr->overlay()->lines().contains(key) || run.mpr->overlay()->polylines().contains(key))
            << "drawn on a plane across the one it was drawn on";
    }

    // The image each is kept with shows none of them: none lies in an image's plane.
    ShownStack stack(QStringLiteral("mpr-restart-stack"), RenderViewportType::Stack, kView);
    ASSERT_TRUE(stack.shown);
    run.group->group->addViewport(stack.viewportId);
    State::instance().addEnabledElement(stack.viewportId);
    for (const Bead& bead : run.series.beads) {
        ASSERT_TRUE(showStackImage(*stack.get(), bead.imageId));
        runRenderPasses();
        for (const QJsonValue& value : drawn) {
            const QString id = value.toObject()["id"].toString();
            EXPECT_FALSE(stack->overlay()->lines().contains(id + QStringLiteral("-line")) ||
                         stack->overlay()->polylines().contains(id + QStringLiteral("-circle")))
                << "drawn on a stack image it does not lie in";
        }
    }
}

} // namespace

// Run by MprMeasurementRestart below as a child process, once per phase.
TEST(MprMeasurementRestartChild, DISABLED_Run)
{
    gl::runChildPhase(kDirVariable, kPhaseVariable, {drawRun, restoreRun});
}

TEST(MprMeasurementRestart, MeasurementsOnATiltedSeriesAreKeptAndComeBackWhereDrawn)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    gl::runChildTestInPhases(QStringLiteral("MprMeasurementRestartChild.DISABLED_Run"), kDirVariable, kPhaseVariable,
                             dir.path(), {1, 2});
}
