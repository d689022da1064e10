// Regions read in every view orientation. A circle, ellipse or rectangle is dragged out with the
// mouse on a stack viewport, in the view as fitted or turned or mirrored; the view is then turned
// by quarter turns and by an odd angle, mirrored either way and reset. Each time the outline on
// the overlay must lie on the shape the test dragged out (unprojected with the camera alone), and
// the text box must show its area and the statistics numpy computes over the voxels of the file
// (read by pydicom) inside that shape. Ellipses stored by an earlier version, drawn with the view
// as fitted or turned, read back the same way; an ellipse drawn on each MPR plane too.
#include "roi_numpy.h"
#include "uniform_ct_window.h"

#include "render/cache/create_and_cache_volume.h"
#include "render/tools/circle_roi_tool.h"
#include "render/tools/elliptical_roi_tool.h"
#include "render/tools/rectangle_roi_tool.h"
#include "services/measurement_service.h"
#include "services/standalone/standalone_dicom_database.h"

#include <gtest/gtest.h>

#include <QTest>

#include <functional>
#include <numbers>

using namespace velmora::test::annotationgl;
using services::MeasurementService;
using services::standalone::StandaloneDicomDatabase;

namespace {

const QList<QString> kRegionTools{QStringLiteral("CircleROI"), QStringLiteral("EllipticalROI"),
                                  QStringLiteral("RectangleROI")};

Vec3 along(const Vec3& p, const Vec3& d, double s) { return {p[0] + s * d[0], p[1] + s * d[1], p[2] + s * d[2]}; }
Vec3 minus(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }

// A change of the view, applied to the camera as the view's own buttons and a mirrored reading
// would: turns go through the viewport's turn of the view-up, as the Rotate button does.
struct Turn {
    const char* name;
    std::function<void(Viewport&)> apply;
};

void mirror(Viewport& viewport, bool upDown)
{
    auto camera = *viewport.getCamera();
    for (int r = 0; r < 3; ++r) {
        camera.position[r] = 2.0 * camera.focalPoint[r] - camera.position[r];
        if (upDown)
            camera.viewUp[r] = -camera.viewUp[r];
    }
    viewport.setCamera(camera);
}

const std::vector<Turn>& readTurns()
{
    static const std::vector<Turn> turns{
        {"as fitted", [](Viewport&) {}},
        {"quarter turn", [](Viewport& v) { v.rotateCameraViewUp(-90.0); }},
        {"half turn", [](Viewport& v) { v.rotateCameraViewUp(-180.0); }},
        {"three quarter turns", [](Viewport& v) {
             for (int i = 0; i < 3; ++i)
                 v.rotateCameraViewUp(-90.0);
         }},
        {"mirrored left to right", [](Viewport& v) { mirror(v, false); }},
        {"mirrored top to bottom", [](Viewport& v) { mirror(v, true); }},
        {"turned 30 degrees", [](Viewport& v) { v.rotateCameraViewUp(-30.0); }},
        {"quarter turn, mirrored", [](Viewport& v) {
             v.rotateCameraViewUp(-90.0);
             mirror(v, false);
         }},
    };
    return turns;
}

const Turn& turnNamed(const char* name)
{
    for (const Turn& turn : readTurns())
        if (std::string(turn.name) == name)
            return turn;
    throw std::logic_error(name);
}

// The world point under a canvas point, from the camera alone (parallel projection).
Vec3 unproject(const ::render::core::Camera& camera, QSize widget, const QPointF& canvas)
{
    const Vec3 right = cross(camera.viewUp, camera.viewPlaneNormal);
    const double perMillimetre = widget.height() / (2.0 * camera.parallelScale);
    const double x = (canvas.x() - widget.width() / 2.0) / perMillimetre;
    const double y = (widget.height() / 2.0 - canvas.y()) / perMillimetre;
    Vec3 world = camera.focalPoint;
    for (int r = 0; r < 3; ++r)
        world[r] += x * right[r] + y * camera.viewUp[r];
    return world;
}

QString itemIdOf(const Shape& shape, const QString& uid)
{
    if (shape.kind == QStringLiteral("ellipse"))
        return uid + QStringLiteral("-ellipse");
    if (shape.kind == QStringLiteral("rect"))
        return uid + QStringLiteral("-rect");
    return uid + QStringLiteral("-circle");
}

// The number after the caption of a text line such as "Mean: 12.50 HU".
double numberIn(const QString& line) { return line.section(QLatin1Char(' '), 1, 1).toDouble(); }

// What the view shows of the region now: its outline on the shape, its text the numbers.
void expectShownIn(Viewport& view, const std::shared_ptr<sm::Annotation>& annotation, const Shape& shape,
                   const NumpyStats& expected)
{
    const auto camera = *view.getCamera();
    const auto& outlines = view.overlay()->polylines();
    const auto outline = outlines.constFind(itemIdOf(shape, annotation->annotationUID));
    ASSERT_NE(outline, outlines.constEnd()) << "no outline drawn";
    ASSERT_EQ(outline->points.size(), shape.kind == QStringLiteral("rect") ? 4 : 96);
    // Half a pixel, in millimetres.
    const double slack = camera.parallelScale / view.height();
    for (const QPointF& p : outline->points) {
        const Vec3 rel = minus(unproject(camera, view.size(), p), shape.centre);
        const double x = dot(rel, shape.right);
        const double y = dot(rel, shape.down);
        if (shape.kind == QStringLiteral("rect")) {
            EXPECT_NEAR(std::abs(x), shape.a, slack) << "corner " << p.x() << "," << p.y();
            EXPECT_NEAR(std::abs(y), shape.b, slack) << "corner " << p.x() << "," << p.y();
        } else {
            // The radius of the shape towards the point, against the point's distance.
            const double angle = std::atan2(y / shape.b, x / shape.a);
            const double radius = std::hypot(shape.a * std::cos(angle), shape.b * std::sin(angle));
            EXPECT_NEAR(std::hypot(x, y), radius, slack) << "outline point " << p.x() << "," << p.y();
        }
    }
    const auto& texts = view.overlay()->texts();
    const auto text = texts.constFind(annotation->annotationUID + QStringLiteral("-text-1"));
    ASSERT_NE(text, texts.constEnd()) << "no text box";
    const QList<QString> lines = text->lines;
    ASSERT_EQ(lines.size(), shape.kind == QStringLiteral("circle") ? 6 : 5) << lines.join(" | ").toStdString();
    const QString area = lines[lines.size() - 5];
    EXPECT_TRUE(area.startsWith(QStringLiteral("Area: ")) && area.endsWith(QStringLiteral(" mm2")))
        << area.toStdString();
    EXPECT_NEAR(numberIn(area), shapeArea(shape), 0.006) << area.toStdString();
    const struct {
        const char* caption;
        double value;
    } rows[] = {{"Mean:", expected.mean}, {"Max:", expected.max}, {"Min:", expected.min}, {"Std Dev:", expected.std}};
    for (int i = 0; i < 4; ++i) {
        const QString& line = lines[lines.size() - 4 + i];
        EXPECT_TRUE(line.startsWith(QLatin1String(rows[i].caption)) && line.endsWith(QStringLiteral(" HU")))
            << line.toStdString();
        EXPECT_NEAR(line.section(QLatin1Char(':'), 1).trimmed().section(QLatin1Char(' '), 0, 0).toDouble(),
                    rows[i].value, 0.0051)
            << line.toStdString();
    }
}

class RegionOrientation : public UniformCtWindowTest {
protected:
    void SetUp() override
    {
        if (!pydicomAvailable())
            GTEST_SKIP() << "python3 cannot import numpy and pydicom: install python3-numpy and python3-pydicom";
        auto& registry = ToolRegistry::instance();
        registry.addTool<CircleROITool>();
        registry.addTool<EllipticalROITool>();
        registry.addTool<RectangleROITool>();
        velmora::test::DicomImageOptions options = velmora::test::ctOptions(); // pixel spacing 0.8 x 0.6 mm
        options.rows = kImage;
        options.columns = kImage;
        options.patternSeed = 7;
        ASSERT_NO_FATAL_FAILURE(setUpWindow(QStringLiteral("orientation-g"), QStringLiteral("EllipticalROI"),
                                            kRegionTools, options));
    }

    void turnTo(const Turn& turn)
    {
        viewport->resetCamera();
        turn.apply(*viewport);
        triggerAnnotationRenderForViewportIds({viewportId});
        runRenderPasses();
    }

    // The shape a drag from `from` to `to` gives in the view as it is now: the circle from its
    // centre, the ellipse from its centre to a corner of its box, the rectangle corner to corner.
    Shape dragged(const QString& kind, QPoint from, QPoint to) const
    {
        const auto camera = *viewport->getCamera();
        const QSize size = viewport->size();
        const double perMillimetre = size.height() / (2.0 * camera.parallelScale);
        Shape shape;
        shape.kind = kind;
        shape.right = cross(camera.viewUp, camera.viewPlaneNormal);
        shape.down = {-camera.viewUp[0], -camera.viewUp[1], -camera.viewUp[2]};
        shape.normal = camera.viewPlaneNormal;
        const QPointF d = QPointF(to - from);
        if (kind == QStringLiteral("rect")) {
            shape.centre = unproject(camera, size, (QPointF(from) + QPointF(to)) / 2.0);
            shape.a = std::abs(d.x()) / 2.0 / perMillimetre;
            shape.b = std::abs(d.y()) / 2.0 / perMillimetre;
        } else if (kind == QStringLiteral("ellipse")) {
            shape.centre = unproject(camera, size, from);
            shape.a = std::abs(d.x()) / perMillimetre;
            shape.b = std::abs(d.y()) / perMillimetre;
        } else {
            shape.centre = unproject(camera, size, from);
            shape.a = shape.b = std::hypot(d.x(), d.y()) / perMillimetre;
        }
        return shape;
    }

    std::optional<NumpyStats> numpyOver(const Shape& shape)
    {
        QJsonObject slice = sliceInput(*file.imageOrientationPatient, *file.pixelSpacing, file.framePositions[0]);
        slice.insert("file", file.path);
        return numpyStats(directory.path(), QJsonArray{slice}, shape);
    }

    std::shared_ptr<sm::Annotation> drawWithMouse(const QString& tool, QPoint from, QPoint to)
    {
        sm::removeAllAnnotations();
        activate(tool);
        dragLine(from, to);
        hover(QPoint(2, viewport->height() - 2));
        runRenderPasses();
        const auto all = sm::getAnnotations(tool, viewport->getFrameOfReferenceUID());
        return all.size() == 1 ? all.front() : nullptr;
    }

    void expectShown(const std::shared_ptr<sm::Annotation>& annotation, const Shape& shape, const NumpyStats& expected)
    {
        expectShownIn(*viewport, annotation, shape, expected);
    }
};

} // namespace

TEST_F(RegionOrientation, DrawnInOneOrientationReadInEveryOther)
{
    const struct {
        QString kind;
        const char* drawnIn;
    } cases[] = {
        {"ellipse", "as fitted"},
        {"ellipse", "quarter turn"},
        {"ellipse", "mirrored left to right"},
        {"ellipse", "turned 30 degrees"},
        {"rect", "as fitted"},
        {"rect", "turned 30 degrees"},
        {"circle", "quarter turn"},
    };
    const QString tools[] = {"EllipticalROI", "RectangleROI", "CircleROI"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind.toStdString() + " drawn " + c.drawnIn);
        turnTo(turnNamed(c.drawnIn));
        const QString tool = c.kind == "ellipse" ? tools[0] : c.kind == "rect" ? tools[1] : tools[2];
        const QPoint from(176, 158);
        const QPoint to = from + (c.kind == "rect" ? QPoint(67, 41) : QPoint(53, 33));
        const QPoint start = c.kind == "rect" ? from - QPoint(30, 18) : from;
        const auto annotation = drawWithMouse(tool, start, c.kind == "rect" ? to - QPoint(30, 18) : to);
        ASSERT_TRUE(annotation);
        // The pointer's pixel may land a pixel off in the view's event mapping: the shape is
        // the one its stored world points span, and it must be about the one dragged out.
        const auto& iop = *file.imageOrientationPatient;
        const Shape shape = spannedShape(c.kind, annotation->handlePoints, cross({iop[0], iop[1], iop[2]}, {iop[3], iop[4], iop[5]}));
        const Shape drag = dragged(c.kind, start, c.kind == "rect" ? to - QPoint(30, 18) : to);
        const double pixel = 2.0 * viewport->getCamera()->parallelScale / viewport->height();
        EXPECT_LT(std::sqrt(dot(minus(shape.centre, drag.centre), minus(shape.centre, drag.centre))), 1.5 * pixel);
        EXPECT_NEAR(shape.a, drag.a, 1.5 * pixel);
        EXPECT_NEAR(shape.b, drag.b, 1.5 * pixel);
        if (c.kind != "circle")
            EXPECT_NEAR(std::abs(dot(shape.right, drag.right)), 1.0, 1e-6) << "its axes lie along the screen's";
        const auto expected = numpyOver(shape);
        ASSERT_TRUE(expected);
        ASSERT_GT(expected->count, 20);
        for (const Turn& turn : readTurns()) {
            SCOPED_TRACE(std::string("read ") + turn.name);
            turnTo(turn);
            ASSERT_NO_FATAL_FAILURE(expectShown(annotation, shape, *expected));
        }
        turnTo(turnNamed("quarter turn"));
        gl::saveScreenshot(gl::grabFromScreen(window, [](const QImage&) { return true; }),
                           QStringLiteral("region_%1_drawn_%2_read_turned").arg(c.kind, QString(c.drawnIn).replace(' ', '_')));
    }
}

// After a quarter turn the ellipse's right end lies below its centre: dragging it further down
// lengthens that axis about the same centre and leaves the other one as it was.
TEST_F(RegionOrientation, EllipseResizedByItsEndAfterAQuarterTurn)
{
    // Room on the left for the text box, whatever the fonts, so it covers neither end.
    window.resize(640, 320);
    ASSERT_TRUE(velmora::test::waitUntil([&] { return viewport->width() == 640; }, 20000));
    turnTo(turnNamed("as fitted"));
    const QPoint from(viewport->width() / 2 + 60, 158);
    const auto annotation = drawWithMouse(QStringLiteral("EllipticalROI"), from, from + QPoint(53, 33));
    ASSERT_TRUE(annotation);
    const auto& iop = *file.imageOrientationPatient;
    const Vec3 normal = cross({iop[0], iop[1], iop[2]}, {iop[3], iop[4], iop[5]});
    const Shape before = spannedShape(QStringLiteral("ellipse"), annotation->handlePoints, normal);

    turnTo(turnNamed("quarter turn"));
    const auto camera = *viewport->getCamera();
    const QPointF end = projectWithCamera(camera, viewport->size(), annotation->handlePoints[3]);
    const QPointF centre = projectWithCamera(camera, viewport->size(), before.centre);
    ASSERT_NEAR(end.x(), centre.x(), 0.5) << "the right end is below the centre";
    ASSERT_GT(end.y(), centre.y() + 40);
    const QPoint press(int(std::lround(end.x())), int(std::lround(end.y())));
    hover(press);
    runRenderPasses();
    EXPECT_EQ(annotation->activeHandleIndex, std::optional<int>(3));
    dragLine(press, press + QPoint(0, 20));
    hover(QPoint(2, viewport->height() - 2));
    runRenderPasses();

    const Shape after = spannedShape(QStringLiteral("ellipse"), annotation->handlePoints, normal);
    const double pixel = 2.0 * camera.parallelScale / viewport->height();
    EXPECT_NEAR(after.a, before.a + 20 * pixel, 1.5 * pixel);
    EXPECT_NEAR(after.b, before.b, 1e-6);
    EXPECT_LT(std::sqrt(dot(minus(after.centre, before.centre), minus(after.centre, before.centre))), 1e-6);
    EXPECT_NEAR(std::abs(dot(after.right, before.right)), 1.0, 1e-9);
    const auto expected = numpyOver(after);
    ASSERT_TRUE(expected);
    for (const char* turn : {"quarter turn", "as fitted"}) {
        SCOPED_TRACE(turn);
        turnTo(turnNamed(turn));
        ASSERT_NO_FATAL_FAILURE(expectShown(annotation, after, *expected));
    }
}

// Rows an earlier version wrote into the library: an ellipse drawn with the view as fitted has
// handles 0 and 1 along the image's columns, one drawn after a quarter turn along its rows.
TEST_F(RegionOrientation, StoredEllipsesOfEitherOrientationReadBack)
{
    QTemporaryDir library;
    ASSERT_TRUE(library.isValid());
    StandaloneDicomDatabase::instance().setDatabasePath(library.filePath(QStringLiteral("library.sqlite")));
    ASSERT_TRUE(StandaloneDicomDatabase::instance().init());
    struct Restore {
        ~Restore()
        {
            for (const auto& record : MeasurementService::instance().data().records)
                MeasurementService::instance().deleteMeasurement(record.id);
            sm::removeAllAnnotations();
            QCoreApplication::processEvents();
            StandaloneDicomDatabase::instance().setDatabasePath(QString());
        }
    } restore;
    MeasurementService::instance().init();

    const auto& iop = *file.imageOrientationPatient;
    const Vec3 row{iop[0], iop[1], iop[2]};
    const Vec3 column{iop[3], iop[4], iop[5]};
    const Vec3 centre = voxelWorld(file, 23.4, 21.7);
    const double a = 6.37, b = 4.21; // mm, along handles 2-3 and 0-1
    const struct {
        const char* id;
        Vec3 across; // from handle 2 to handle 3
        Vec3 down;   // from handle 0 to handle 1
    } rows[] = {
        {"drawn-as-fitted", row, column},
        // A quarter turn clockwise puts the image's rows down the screen and its columns leftwards.
        {"drawn-turned", {-column[0], -column[1], -column[2]}, row},
    };
    for (const auto& r : rows) {
        services::standalone::StandaloneMeasurementRecord stored;
        stored.id = QString::fromLatin1(r.id);
        stored.studyInstanceUid = file.studyInstanceUid;
        stored.seriesInstanceUid = file.seriesInstanceUid;
        stored.frameOfReferenceUid = viewport->getFrameOfReferenceUID();
        stored.referencedImageId = imageIdOf(file);
        stored.toolName = QStringLiteral("EllipticalROI");
        stored.cachedStatJson = QStringLiteral(R"({"area":84.24,"areaUnit":"mm2","mean":1.0,"modalityUnit":"HU"})");
        stored.createdAt = QDateTime::currentDateTime();
        stored.updatedAt = stored.createdAt;
        const Vec3 handles[] = {along(centre, r.down, -b), along(centre, r.down, b), along(centre, r.across, -a),
                                along(centre, r.across, a)};
        for (int i = 0; i < 4; ++i)
            stored.points.append({i, handles[i][0], handles[i][1], handles[i][2]});
        ASSERT_TRUE(StandaloneDicomDatabase::instance().upsertMeasurement(stored));
    }
    MeasurementService::instance().restoreAllMeasurements();
    QCoreApplication::processEvents();
    for (const auto& r : rows) {
        SCOPED_TRACE(r.id);
        const auto annotation = sm::getAnnotation(QString::fromLatin1(r.id));
        ASSERT_TRUE(annotation);
        for (const auto& other : rows)
            sm::setAnnotationVisibility(QString::fromLatin1(other.id), std::string(other.id) == r.id);
        Shape shape;
        shape.kind = QStringLiteral("ellipse");
        shape.centre = centre;
        shape.right = r.across;
        shape.down = r.down;
        shape.normal = cross(row, column);
        shape.a = a;
        shape.b = b;
        const auto expected = numpyOver(shape);
        ASSERT_TRUE(expected);
        ASSERT_GT(expected->count, 20);
        for (const char* turn : {"as fitted", "quarter turn", "mirrored top to bottom"}) {
            SCOPED_TRACE(turn);
            turnTo(turnNamed(turn));
            ASSERT_NO_FATAL_FAILURE(expectShown(annotation, shape, *expected));
        }
    }
}

// On each MPR plane of a series: an ellipse dragged out with the mouse, then the view turned; the
// statistics over the voxels within half a slice of the plane.
TEST(RegionOrientationMpr, EllipseOnEveryPlaneReadTurned)
{
    if (!pydicomAvailable())
        GTEST_SKIP() << "python3 cannot import numpy and pydicom: install python3-numpy and python3-pydicom";
    ToolRegistry::instance().addTool<EllipticalROITool>();
    resetToolState();
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    velmora::test::DicomImageOptions first = velmora::test::ctOptions(); // 0.6 mm along x, 0.8 along y
    first.rows = 24;
    first.columns = 20;
    first.patternSeed = 3;
    const std::vector<velmora::test::DicomFile> files =
        velmora::test::writeDicomSeries(directory.path(), first, 8, 2.5);
    QList<QString> ids;
    QJsonArray slices;
    for (const velmora::test::DicomFile& f : files) {
        ids.append(imageIdOf(f));
        QJsonObject slice = sliceInput(*f.imageOrientationPatient, *f.pixelSpacing, f.framePositions[0]);
        slice.insert("file", f.path);
        slices.append(slice);
    }
    const QString volumeId = QStringLiteral("orientation:mpr");
    auto future = ::render::cache::createAndCacheVolume(volumeId, ids);
    ASSERT_TRUE(velmora::test::waitForFuture(future));

    const ::render::cache::VolumeOrientation planes[] = {::render::cache::VolumeOrientation::Axial,
                                                        ::render::cache::VolumeOrientation::Coronal,
                                                        ::render::cache::VolumeOrientation::Sagittal};
    // One viewport turned to each plane in turn.
    ShownVolume mpr(QStringLiteral("orientation-mpr"), RenderViewportType::Volume, QSize(320, 320));
    ASSERT_TRUE(mpr.shown);
    ToolGroupGuard group(QStringLiteral("orientation-mpr-g"), QStringLiteral("EllipticalROI"), {mpr.viewportId},
                         kRegionTools);
    for (const auto plane : planes) {
        SCOPED_TRACE(int(plane));
        resetToolState();
        ASSERT_TRUE(showPlaneThrough(*mpr.get(), volumeId, plane, voxelWorld(files[3], 9, 11)));
        const auto camera = *mpr->getCamera();

        const QPoint from(163, 158), to(221, 201);
        QTest::mousePress(mpr.get(), Qt::LeftButton, Qt::NoModifier, from);
        QTest::mouseMove(mpr.get(), (from + to) / 2);
        QTest::mouseMove(mpr.get(), to);
        QTest::mouseRelease(mpr.get(), Qt::LeftButton, Qt::NoModifier, to);
        runRenderPasses();
        const auto all = sm::getAnnotations(QStringLiteral("EllipticalROI"), mpr->getFrameOfReferenceUID());
        ASSERT_EQ(all.size(), 1);
        const auto annotation = all.front();
        Shape shape = spannedShape(QStringLiteral("ellipse"), annotation->handlePoints, camera.viewPlaneNormal);
        const double pixel = 2.0 * camera.parallelScale / mpr->height();
        EXPECT_NEAR(shape.a, (to.x() - from.x()) * pixel, 1.5 * pixel);
        EXPECT_NEAR(shape.b, (to.y() - from.y()) * pixel, 1.5 * pixel);
        const Vec3& n = camera.viewPlaneNormal;
        shape.halfSlice = 0.5 * std::sqrt(std::pow(n[0] * 0.6, 2) + std::pow(n[1] * 0.8, 2) + std::pow(n[2] * 2.5, 2));
        const auto expected = numpyStats(directory.path(), slices, shape);
        ASSERT_TRUE(expected);
        ASSERT_GT(expected->count, 6);
        const struct {
            const char* name;
            std::function<void(Viewport&)> apply;
        } turns[] = {
            {"as drawn", [](Viewport&) {}},
            {"quarter turn", [](Viewport& v) { v.rotateCameraViewUp(-90.0); }},
            {"half turn", [](Viewport& v) { v.rotateCameraViewUp(-180.0); }},
            {"turned 30 degrees", [](Viewport& v) { v.rotateCameraViewUp(-30.0); }},
        };
        for (const auto& turn : turns) {
            SCOPED_TRACE(turn.name);
            mpr->setCamera(camera);
            turn.apply(*mpr.get());
            triggerAnnotationRenderForViewportIds({mpr.viewportId});
            runRenderPasses();
            ASSERT_NO_FATAL_FAILURE(expectShownIn(*mpr.get(), annotation, shape, *expected));
        }
    }
    resetToolState();
}
