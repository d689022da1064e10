// Every drawing tool, drawn with the mouse on a stack viewport beside the measurement panel, while
// the view changes between its clicks or during its drag: the next image (the step the next-image
// key takes), another series, a quarter turn. The drawing ends where the view changed, on the
// image and in the frame it was drawn in; back on that image, the numbers on the image, on its
// card and in its row of the library file (read on a connection of the test's own) are the same,
// and they are those of the shape drawn: numpy over the voxels of the file (read by pydicom) under
// it, the length, angle or spline area computed from the drawn points.
#include "roi_numpy.h"
#include "uniform_ct_window.h"

#include "render/cache/create_and_cache_volume.h"
#include "render/tools/bidirectional_tool.h"
#include "render/tools/circle_roi_tool.h"
#include "render/tools/elliptical_roi_tool.h"
#include "render/tools/rectangle_roi_tool.h"
#include "render/tools/spline_roi_tool.h"
#include "render/tools/pan_tool.h"
#include "render/tools/window_level_tool.h"
#include "render/tools/zoom_tool.h"
#include "services/imaging_pointer_tool_binding_config.h"
#include "services/measurement_service.h"
#include "services/standalone_setting_service.h"
#include "services/tool_service.h"
#include "services/standalone/standalone_dicom_database.h"
#include "support/spline_area_reference.h"
#include "ui/standalone_measurement_panel_view.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTest>
#include <QToolButton>
#include <QWindow>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>

using namespace velmora::test::annotationgl;
using services::MeasurementService;
using services::standalone::StandaloneDicomDatabase;
namespace models = standalone::services::models;

namespace {

const QList<QString> kTools{QStringLiteral("Length"),       QStringLiteral("Angle"),
                            QStringLiteral("ArrowAnnotate"), QStringLiteral("Bidirectional"),
                            QStringLiteral("CircleROI"),     QStringLiteral("EllipticalROI"),
                            QStringLiteral("RectangleROI"),  QStringLiteral("SplineROI")};

enum class Gesture { Clicks, Drag };
enum class Edit { Handle, Whole };
enum class Change { NextImage, Series, Turn, Cine, Layout, Hidden, SliceKey, SliceJump, CrossingPlane };

const char* nameOf(Change change)
{
    switch (change) {
    case Change::NextImage: return "next image";
    case Change::Series: return "another series";
    case Change::Turn: return "quarter turn";
    case Change::Cine: return "cine";
    case Change::Layout: return "another layout";
    case Change::Hidden: return "another mode's page";
    case Change::SliceKey: return "the next slice by key";
    case Change::SliceJump: return "a jump to another slice";
    case Change::CrossingPlane: return "the slice moved from a crossing plane";
    }
    return "";
}

// Every drawing tool, with each way it is drawn: clicked, or pressed and dragged.
struct ToolGesture {
    QString tool;
    Gesture gesture;
};
const ToolGesture kEveryToolGesture[] = {
    {"Length", Gesture::Clicks},        {"Length", Gesture::Drag},        {"Angle", Gesture::Clicks},
    {"ArrowAnnotate", Gesture::Clicks}, {"Bidirectional", Gesture::Drag}, {"CircleROI", Gesture::Clicks},
    {"EllipticalROI", Gesture::Clicks}, {"EllipticalROI", Gesture::Drag}, {"RectangleROI", Gesture::Clicks},
    {"SplineROI", Gesture::Clicks},
};

std::string nameOf(const ToolGesture& t, Change change)
{
    return t.tool.toStdString() + (t.gesture == Gesture::Drag ? " dragged" : " clicked") + ", " + nameOf(change)
           + " meanwhile";
}

// The numbers of text lines, each as shown with two decimals (thousands separators dropped).
QList<QString> numbersIn(const QList<QString>& lines)
{
    QList<QString> numbers;
    for (const QString& line : lines) {
        for (QString token : line.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
            token.remove(QLatin1Char(','));
            bool ok = false;
            const double value = token.toDouble(&ok);
            if (ok)
                numbers.append(QString::number(value, 'f', 2));
        }
    }
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

double angleAt(const Vec3& a, const Vec3& vertex, const Vec3& b)
{
    const Vec3 u{a[0] - vertex[0], a[1] - vertex[1], a[2] - vertex[2]};
    const Vec3 v{b[0] - vertex[0], b[1] - vertex[1], b[2] - vertex[2]};
    return std::acos(dot(u, v) / std::sqrt(dot(u, u) * dot(v, v))) * 180.0 / std::numbers::pi;
}

class DrawingAcrossViewChanges : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!pydicomAvailable())
            GTEST_SKIP() << "python3 cannot import numpy and pydicom: install python3-numpy and python3-pydicom";
        ASSERT_TRUE(dir.isValid());
        auto& registry = ToolRegistry::instance();
        registry.addTool<BidirectionalTool>();
        registry.addTool<CircleROITool>();
        registry.addTool<EllipticalROITool>();
        registry.addTool<RectangleROITool>();
        registry.addTool<SplineROITool>();
        resetToolState();
        databasePath = dir.filePath(QStringLiteral("library.sqlite"));
        StandaloneDicomDatabase::instance().setDatabasePath(databasePath);
        ASSERT_TRUE(StandaloneDicomDatabase::instance().init());
        auto& service = MeasurementService::instance();
        service.init();
        service.updateMeasurementsChangedCallback(
            [this](const models::MeasurementListData& list) { panel->updateMeasurements(list); });

        // Small CTs whose voxels differ from slice to slice and between the series.
        velmora::test::DicomImageOptions a = velmora::test::ctOptions();
        a.rows = 40;
        a.columns = 40;
        a.patternSeed = 5;
        seriesA = velmora::test::writeDicomSeries(dir.filePath(QStringLiteral("a")), a, 2, 2.5, QStringLiteral("a"));
        velmora::test::DicomImageOptions b = a;
        b.patternSeed = 11;
        b.seriesNumber = 2;
        b.imagePositionPatient = std::array<double, 3>{-18.0, -27.0, 40.0};
        seriesB = velmora::test::writeDicomSeries(dir.filePath(QStringLiteral("b")), b, 1, 2.5, QStringLiteral("b"));
        for (const auto& file : seriesA)
            idsA.append(imageIdOf(file));
        for (const auto& file : seriesB)
            idsB.append(imageIdOf(file));

        viewport = addStackBeside(window, panel, viewportId, QSize(300, 300));
        cell = viewport;
        group = std::make_unique<ToolGroupGuard>(QStringLiteral("view-change-g"), kTools.front(),
                                                 QList<QString>{viewportId}, kTools);
        ASSERT_TRUE(gl::showAndWait(window));
        window.raise();
        window.activateWindow();
        ASSERT_TRUE(showStack(idsA));
    }

    void TearDown() override
    {
        MeasurementService::instance().updateMeasurementsChangedCallback(nullptr);
        clearMeasurements();
        group.reset();
        State::instance().removeEnabledElement(viewportId);
        RenderingEngine::instance()->removeViewport(viewportId);
        window.hide();
        if (viewport) {
            viewport->setParent(nullptr);
            delete viewport;
        }
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        StandaloneDicomDatabase::instance().setDatabasePath(QString());
    }

    void clearMeasurements()
    {
        QCoreApplication::processEvents();
        for (const auto& record : MeasurementService::instance().data().records)
            MeasurementService::instance().deleteMeasurement(record.id);
        resetToolState();
        runRenderPasses();
        QCoreApplication::processEvents();
    }

    bool showStack(const QList<QString>& ids)
    {
        viewport->setStack(ids, 0);
        const bool shown = velmora::test::waitUntil([&] { return viewport->getRenderedImageId() == ids[0]; }, 20000);
        runRenderPasses();
        return shown;
    }

    bool stepImage(int offset)
    {
        // What the next- and previous-image keys of a cell do.
        const QString target = idsA[viewport->getCurrentImageIdIndex() + offset];
        viewport->scroll(offset, false);
        const bool shown = velmora::test::waitUntil([&] { return viewport->getRenderedImageId() == target; }, 20000);
        runRenderPasses();
        return shown;
    }

    void apply(Change change)
    {
        switch (change) {
        case Change::NextImage: ASSERT_TRUE(stepImage(1)); break;
        case Change::Series: ASSERT_TRUE(showStack(idsB)); break;
        case Change::Turn:
            // As the Rotate button turns the view.
            viewport->rotateCameraViewUp(-90.0);
            runRenderPasses();
            break;
        case Change::Cine:
            viewport->play(30, false);
            ASSERT_TRUE(velmora::test::waitUntil([&] { return !viewport->isPlaying(); }, 20000));
            ASSERT_EQ(viewport->getRenderedImageId(), idsA.back());
            runRenderPasses();
            break;
        case Change::Layout:
            // The cell narrows as the grid beside it takes more room.
            cellWidth = viewport->width();
            panel->setFixedWidth(408);
            ASSERT_TRUE(velmora::test::waitUntil([&] { return viewport->width() < cellWidth; }, 20000))
                << viewport->width();
            runRenderPasses();
            break;
        case Change::Hidden:
            viewport->hide();
            break;
        case Change::SliceKey:
            mpr->scroll(mprHomeSlice == 0 ? 1 : -1);
            runRenderPasses();
            break;
        case Change::SliceJump:
            mpr->jumpToSliceIndex(1 - mprHomeSlice);
            runRenderPasses();
            break;
        case Change::CrossingPlane: {
            // As the crosshairs dragged in another plane carry this plane's camera onto the second image.
            auto camera = *mpr->getCamera();
            const Vec3 step = shapemath::minus(seriesA[1].framePositions[0], seriesA[0].framePositions[0]);
            const double along = dot(step, camera.viewPlaneNormal);
            for (int r = 0; r < 3; ++r) {
                camera.focalPoint[r] += camera.viewPlaneNormal[r] * along;
                camera.position[r] += camera.viewPlaneNormal[r] * along;
            }
            mpr->setCamera(camera);
            runRenderPasses();
            break;
        }
        }
        if (mpr)
            ASSERT_NE(mpr->getViewReferenceId().toStdString(), mprHomeReference.toStdString());
    }

    // Back to the first image of the first series, as fitted.
    void undo(Change change)
    {
        switch (change) {
        case Change::NextImage: ASSERT_TRUE(stepImage(-1)); break;
        case Change::Series: ASSERT_TRUE(showStack(idsA)); break;
        case Change::Turn:
            viewport->resetCamera();
            runRenderPasses();
            break;
        case Change::Cine: ASSERT_TRUE(stepImage(-1)); break;
        case Change::Layout:
            panel->setFixedWidth(288);
            ASSERT_TRUE(velmora::test::waitUntil([&] { return viewport->width() == cellWidth; }, 20000));
            viewport->resetCamera();
            runRenderPasses();
            break;
        case Change::Hidden:
            viewport->show();
            ASSERT_TRUE(velmora::test::waitUntil([&] { return viewport->isVisible(); }, 20000));
            runRenderPasses();
            break;
        case Change::SliceKey:
        case Change::SliceJump:
        case Change::CrossingPlane:
            mpr->setCamera(mprHome);
            runRenderPasses();
            ASSERT_EQ(mpr->getViewReferenceId().toStdString(), mprHomeReference.toStdString());
            break;
        }
        QCoreApplication::processEvents();
        runRenderPasses();
        QCoreApplication::processEvents();
    }

    void hover(QPoint at)
    {
        QMouseEvent move(QEvent::MouseMove, QPointF(at), cell->mapToGlobal(QPointF(at)), Qt::NoButton,
                         Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(cell, &move);
    }

    void click(QPoint at)
    {
        QTest::mousePress(cell, Qt::LeftButton, Qt::NoModifier, at);
        QTest::mouseRelease(cell, Qt::LeftButton, Qt::NoModifier, at);
    }

    Vec3 worldAt(QPoint at) const { return *cell->canvasToWorld(QPointF(at)); }

    // One column of every row of a table for the record, in point order for the points.
    QList<QVariantList> storedRows(const QString& sql, const QString& id) const
    {
        QList<QVariantList> rows;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("view-change-test"));
            db.setDatabaseName(databasePath);
            if (db.open()) {
                QSqlQuery query(db);
                query.prepare(sql);
                query.addBindValue(id);
                if (query.exec()) {
                    while (query.next()) {
                        QVariantList row;
                        for (int i = 0; i < query.record().count(); ++i)
                            row.append(query.value(i));
                        rows.append(row);
                    }
                }
            }
            db.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("view-change-test"));
        return rows;
    }

    QList<QString> cardNumbers(const QString& id) const
    {
        QList<QString> lines;
        for (QWidget* card : panel->findChildren<QWidget*>(QStringLiteral("measurementCard"))) {
            if (!card->property("measurementCardStaticSignature").toString().startsWith(id))
                continue;
            for (const QLabel* label : card->findChildren<QLabel*>(QStringLiteral("measurementValuePrimaryLabel")))
                lines.append(label->text());
        }
        return numbersIn(lines);
    }

    QList<QString> labelOf(const std::shared_ptr<sm::Annotation>& annotation) const
    {
        const auto& texts = cell->overlay()->texts();
        const auto found = texts.constFind(annotation->annotationUID + QStringLiteral("-text-1"));
        return found == texts.constEnd() ? QList<QString>() : found->lines;
    }


    // The first image of the first series, as fitted, with no measurement, and the tool on the
    // primary button.
    void startOnFirstImage(const QString& tool)
    {
        if (mpr) {
            mpr->setCamera(mprHome);
        } else {
            if (viewport->getRenderedImageId() != idsA[0] || viewport->imageIds() != idsA)
                ASSERT_TRUE(showStack(idsA));
            viewport->resetCamera();
        }
        clearMeasurements();
        group->activateOnly(tool);
    }

    static QList<QPoint> pointsFor(const QString& tool)
    {
        if (tool == "Angle")
            return {{110, 120}, {160, 170}, {200, 110}};
        if (tool == "SplineROI")
            return {{120, 110}, {190, 120}, {180, 190}, {115, 175}};
        if (tool == "RectangleROI")
            return {{115, 120}, {185, 175}};
        return {{150, 148}, {192, 181}};
    }

    enum class Stage { Pressed, Sized };
    struct ToolAtStage {
        QString tool;
        Stage stage;
    };

    // Begins the tool's shape through its points and leaves it open: pressed once, or given its
    // size (every point placed but the last, where the pointer rests; a spline's points all
    // clicked). The world points of its handles.
    QList<Vec3> drawUpTo(const QString& tool, Stage stage)
    {
        const QList<QPoint> drawn = pointsFor(tool);
        QList<Vec3> expected;
        for (const QPoint& p : drawn)
            expected.append(worldAt(p));
        click(drawn[0]);
        if (stage == Stage::Sized) {
            for (int i = 1; i < drawn.size(); ++i) {
                hover((drawn[i - 1] + drawn[i]) / 2);
                hover(drawn[i]);
                if (i + 1 < drawn.size() || tool == "SplineROI")
                    click(drawn[i]);
            }
        }
        runRenderPasses();
        return expected;
    }

    // Draws the tool's shape through its points, click by click, and ends it.
    void drawComplete(const QString& tool, const QList<QPoint>& drawn)
    {
        if (tool == "SplineROI") {
            for (const QPoint& p : drawn)
                click(p);
            hover(drawn.front());
            click(drawn.front());
        } else {
            click(drawn[0]);
            for (int i = 1; i < drawn.size(); ++i) {
                hover((drawn[i - 1] + drawn[i]) / 2);
                hover(drawn[i]);
                click(drawn[i]);
            }
        }
        runRenderPasses();
        QCoreApplication::processEvents();
    }

    // Draws with the tool while the view changes, then checks the drawing back on its image.
    void drawAcross(const QString& tool, Gesture gesture, Change change)
    {
        ASSERT_NO_FATAL_FAILURE(startOnFirstImage(tool));
        // The points the pointer gave the drawing before the view changed, and where it goes after.
        const QList<QPoint> drawn = pointsFor(tool);
        const QPoint after(215, 225);
        QList<Vec3> expected;
        for (const QPoint& p : drawn)
            expected.append(worldAt(p));

        if (gesture == Gesture::Drag) {
            QTest::mousePress(cell, Qt::LeftButton, Qt::NoModifier, drawn[0]);
            QTest::mouseMove(cell, (drawn[0] + drawn[1]) / 2);
            QTest::mouseMove(cell, drawn[1]);
        } else if (tool == "SplineROI") {
            for (const QPoint& p : drawn)
                click(p);
            hover(drawn.back() + QPoint(-20, 0));
        } else {
            click(drawn[0]);
            for (int i = 1; i < drawn.size(); ++i) {
                hover((drawn[i - 1] + drawn[i]) / 2);
                hover(drawn[i]);
                if (i + 1 < drawn.size())
                    click(drawn[i]);
            }
        }
        runRenderPasses();
        ASSERT_NO_FATAL_FAILURE(apply(change));
        // A drawing waiting for its last click keeps only the points clicked: a spline closes on
        // them, every other shape has none without its last point and goes, on every image.
        if (gesture == Gesture::Clicks && tool != "SplineROI") {
            runRenderPasses();
            QCoreApplication::processEvents();
            ASSERT_NO_FATAL_FAILURE(undo(change));
            expectNothingStored(tool);
            return;
        }
        // The user goes on as if nothing had happened: on to the next point and a click, or the release.
        if (change == Change::Hidden) {
            // Nothing to click on.
        } else if (gesture == Gesture::Drag) {
            QTest::mouseMove(cell, after);
            QTest::mouseRelease(cell, Qt::LeftButton, Qt::NoModifier, after);
        } else {
            hover(after);
            click(after);
        }
        runRenderPasses();
        QCoreApplication::processEvents();
        ASSERT_NO_FATAL_FAILURE(undo(change));
        expectOneDrawing(tool, expected);
    }

    // Back on the first image of the first series: one drawing of the tool and one record, both
    // with the points expected (in the pointer's order of the drawing) and the numbers of them.
    void expectOneDrawing(const QString& tool, const QList<Vec3>& expected)
    {
        const velmora::test::DicomFile& first = seriesA[0];
        const auto& iop = *first.imageOrientationPatient;
        const Vec3 row{iop[0], iop[1], iop[2]};
        const Vec3 column{iop[3], iop[4], iop[5]};
        const Vec3 normal = cross(row, column);
        const auto annotations = sm::getAnnotations(tool, cell->getFrameOfReferenceUID());
        ASSERT_EQ(annotations.size(), 1) << "one drawing";
        const auto annotation = annotations.front();
        const auto records = MeasurementService::instance().data().records;
        ASSERT_EQ(records.size(), 1) << "one record";
        ASSERT_EQ(records.front().id, annotation->annotationUID);
        EXPECT_FALSE(State::instance().isInteractingWithTool());
        EXPECT_FALSE(State::instance().isMultiPartToolActive());

        // The row names the image the shape lies on, and its points are those drawn there.
        const auto stored = storedRows(QStringLiteral("SELECT referenced_image_id, cached_stat_json FROM "
                                                      "standalone_measurements WHERE id = ?"),
                                       annotation->annotationUID);
        ASSERT_EQ(stored.size(), 1);
        EXPECT_EQ(stored[0][0].toString().toStdString(), idsA[0].toStdString());
        const auto points = storedRows(QStringLiteral("SELECT x, y, z FROM standalone_measurement_points "
                                                      "WHERE record_id = ? ORDER BY point_index"),
                                       annotation->annotationUID);
        QList<Vec3> handles;
        for (const auto& p : points)
            handles.append({p[0].toDouble(), p[1].toDouble(), p[2].toDouble()});
        ASSERT_EQ(handles.size(), annotation->handlePoints.size());
        const double pixel = 2.0 * cell->getCamera()->parallelScale / cell->height();
        for (const Vec3& h : handles)
            EXPECT_NEAR(dot(Vec3{h[0] - first.framePositions[0][0], h[1] - first.framePositions[0][1],
                                 h[2] - first.framePositions[0][2]},
                            normal),
                        0.0, 1e-6)
                << "a point off the image it was drawn on";
        auto expectAt = [&](const Vec3& got, const Vec3& want, const char* what) {
            EXPECT_LT(distance(got, want), 1.5 * pixel) << what;
        };
        const QString kind = tool == "CircleROI" ? "circle" : tool == "EllipticalROI" ? "ellipse" : "rect";
        if (tool == "EllipticalROI" || tool == "CircleROI") {
            const Shape shape = spannedShape(kind, handles, normal);
            expectAt(shape.centre, expected[0], "centre");
            const double dx = std::abs(dot(shapemath::minus(expected[1], expected[0]), row));
            const double dy = std::abs(dot(shapemath::minus(expected[1], expected[0]), column));
            EXPECT_NEAR(shape.a, kind == "circle" ? std::hypot(dx, dy) : dx, 1.5 * pixel);
            EXPECT_NEAR(shape.b, kind == "circle" ? std::hypot(dx, dy) : dy, 1.5 * pixel);
        } else if (tool == "RectangleROI") {
            expectAt(handles[0], expected[0], "first corner");
            expectAt(handles[3], expected[1], "opposite corner");
        } else if (tool == "Bidirectional") {
            expectAt(handles[0], expected[0], "long axis start");
            expectAt(handles[1], expected[1], "long axis end");
        } else {
            ASSERT_EQ(handles.size(), expected.size());
            for (int i = 0; i < handles.size(); ++i)
                expectAt(handles[i], expected[i], "point");
        }

        // Label, card and row show the same numbers.
        const QList<QString> label = labelOf(annotation);
        const QList<QString> shown = numbersIn(label);
        const QJsonObject stat = QJsonDocument::fromJson(stored[0][1].toString().toUtf8()).object();
        QList<QString> rowNumbers;
        for (const char* key : {"length", "width", "diameter", "radius", "area", "mean", "max", "min", "stdDev",
                                "angle"}) {
            if (stat.contains(QLatin1String(key)))
                rowNumbers.append(QString::number(stat.value(QLatin1String(key)).toDouble(), 'f', 2));
        }
        std::sort(rowNumbers.begin(), rowNumbers.end());
        EXPECT_EQ(shown, cardNumbers(annotation->annotationUID)) << label.join(" | ").toStdString();
        EXPECT_EQ(shown, rowNumbers) << stored[0][1].toString().toStdString();
        if (tool == "ArrowAnnotate") {
            EXPECT_TRUE(shown.isEmpty());
            return;
        }
        ASSERT_FALSE(shown.isEmpty()) << "no numbers on the image";

        // And they are the drawn shape's.
        auto expectValue = [&](const char* key, double want) {
            EXPECT_NEAR(stat.value(QLatin1String(key)).toDouble(), want, 0.0051) << key;
        };
        if (tool == "Length") {
            expectValue("length", distance(handles[0], handles[1]));
        } else if (tool == "Bidirectional") {
            expectValue("length", distance(handles[0], handles[1]));
            expectValue("width", distance(handles[2], handles[3]));
        } else if (tool == "Angle") {
            expectValue("angle", angleAt(handles[0], handles[1], handles[2]));
        } else if (tool == "SplineROI") {
            QList<QPointF> inPlane;
            for (const Vec3& h : handles)
                inPlane.append(QPointF(dot(h, row), dot(h, column)));
            const auto area = velmora::test::pythonClosedSplineArea(inPlane);
            ASSERT_TRUE(area);
            // The tool samples its outline on the canvas: within a part in a thousand.
            EXPECT_NEAR(stat.value("area").toDouble(), *area, *area * 1e-3);
        } else {
            const Shape shape = spannedShape(kind, handles, normal);
            QJsonObject slice = sliceInput(iop, *first.pixelSpacing, first.framePositions[0]);
            slice.insert("file", first.path);
            const auto numpy = numpyStats(dir.path(), QJsonArray{slice}, shape);
            ASSERT_TRUE(numpy);
            ASSERT_GT(numpy->count, 20);
            expectValue("area", shapeArea(shape));
            expectValue("mean", numpy->mean);
            expectValue("max", numpy->max);
            expectValue("min", numpy->min);
            expectValue("stdDev", numpy->std);
        }
    }

    // Draws the tool's shape whole, then drags one of its handles (the first point drawn) or the
    // whole shape (pressed on its outline) while the view changes under the held button.
    void editAcross(const QString& tool, Edit edit, Change change)
    {
        ASSERT_NO_FATAL_FAILURE(startOnFirstImage(tool));
        const QList<QPoint> drawn = pointsFor(tool);
        drawComplete(tool, drawn);
        ASSERT_EQ(MeasurementService::instance().data().records.size(), 1);
        ASSERT_FALSE(State::instance().isInteractingWithTool());

        // The text box moved out of the way first, to the bottom left corner, below every shape.
        const auto annotation = sm::getAnnotations(tool, cell->getFrameOfReferenceUID()).front();
        const auto* annotationTool = dynamic_cast<AnnotationTool*>(group->group->getTool(tool));
        const auto boxCorner = cell->worldToCanvas(annotation->textBox.worldBoundingBox.topLeft);
        const auto boxOpposite = cell->worldToCanvas(annotation->textBox.worldBoundingBox.bottomRight);
        if (boxCorner && boxOpposite && *boxCorner != *boxOpposite) {
            const QPoint from = ((*boxCorner + *boxOpposite) / 2).toPoint();
            const QPoint to(std::abs(boxOpposite->x() - boxCorner->x()) / 2 + 2,
                            cell->height() - std::abs(boxOpposite->y() - boxCorner->y()) / 2 - 2);
            QTest::mousePress(cell, Qt::LeftButton, Qt::NoModifier, from);
            QTest::mouseMove(cell, (from + to) / 2);
            QTest::mouseMove(cell, to);
            QTest::mouseRelease(cell, Qt::LeftButton, Qt::NoModifier, to);
            runRenderPasses();
            QCoreApplication::processEvents();
        }
        QPoint grab = drawn.front();
        if (edit == Edit::Whole) {
            if (tool == "RectangleROI")
                grab = QPoint(drawn[0].x(), (drawn[0].y() + drawn[1].y()) / 2); // on the left edge
            else if (tool == "CircleROI" || tool == "EllipticalROI")
                grab = drawn[0] - (drawn[1] - drawn[0]) / 2; // inside, away from the outline (which resizes)
            else
                grab = drawn[0] + (drawn[1] - drawn[0]) / 4; // on the first line
        }
        ASSERT_FALSE(annotationTool->isPointInsideTextBox(cell, annotation, grab));
        const QPoint shift(14, 10);
        const QPoint end = grab + shift;
        QList<Vec3> expected;
        for (const QPoint& p : drawn)
            expected.append(worldAt(p));
        if (edit == Edit::Handle) {
            expected.front() = worldAt(end);
        } else {
            const Vec3 delta = shapemath::minus(worldAt(end), worldAt(grab));
            for (Vec3& p : expected)
                p = {p[0] + delta[0], p[1] + delta[1], p[2] + delta[2]};
        }

        QTest::mousePress(cell, Qt::LeftButton, Qt::NoModifier, grab);
        ASSERT_TRUE(State::instance().isInteractingWithTool()) << "nothing picked";
        QTest::mouseMove(cell, grab + shift / 2);
        QTest::mouseMove(cell, grab + shift);
        ASSERT_NO_FATAL_FAILURE(apply(change));
        QTest::mouseMove(cell, grab + shift * 3);
        QTest::mouseRelease(cell, Qt::LeftButton, Qt::NoModifier, grab + shift * 3);
        runRenderPasses();
        QCoreApplication::processEvents();
        ASSERT_NO_FATAL_FAILURE(undo(change));
        expectOneDrawing(tool, expected);
    }

    // A double click as Qt hands it to a widget: press, release, then the second press as the
    // double-click event, and its release.
    void doubleClick(QPoint at)
    {
        QTest::mousePress(cell, Qt::LeftButton, Qt::NoModifier, at);
        QTest::mouseRelease(cell, Qt::LeftButton, Qt::NoModifier, at);
        QTest::mouseDClick(cell, Qt::LeftButton, Qt::NoModifier, at);
        QTest::mouseRelease(cell, Qt::LeftButton, Qt::NoModifier, at);
    }

    // A left drag with a modifier key held from before the press to after the release, as a user
    // makes the pointer shortcuts; then the pointer rests where the drag ended.
    void modifiedDrag(Qt::KeyboardModifier modifier, QPoint from, QPoint to)
    {
        const Qt::Key key = modifier == Qt::ControlModifier ? Qt::Key_Control
                            : modifier == Qt::AltModifier   ? Qt::Key_Alt
                                                            : Qt::Key_Shift;
        QTest::keyPress(cell, key, modifier);
        QTest::mousePress(cell, Qt::LeftButton, modifier, from);
        QTest::mouseMove(cell, (from + to) / 2);
        QTest::mouseMove(cell, to);
        QTest::mouseRelease(cell, Qt::LeftButton, modifier, to);
        QTest::keyRelease(cell, key, Qt::NoModifier);
        hover(to);
        runRenderPasses();
        QCoreApplication::processEvents();
    }

    // The view tools on their pointer shortcuts as the program binds them: the settings' default
    // shortcut items, made into bindings by the binding config and applied by the tool service.
    void bindViewTools()
    {
        auto& registry = ToolRegistry::instance();
        registry.addTool<PanTool>();
        registry.addTool<ZoomTool>();
        registry.addTool<WindowLevelTool>();
        for (const QString& name : {QStringLiteral("WindowLevel"), QStringLiteral("Pan"), QStringLiteral("Zoom")}) {
            group->group->addTool(name);
            group->group->setToolPassive(name);
        }
        // The right button zooms in every group the tool service builds.
        group->group->setToolActive(QStringLiteral("Zoom"), {{MouseButton::Secondary, ModifierKey::None}});
        auto& tools = services::ToolService::instance();
        tools.applyImagingPointerShortcutItems(services::imagingPointerToolBindingsFromItems(
            services::SettingService::buildDefaultImagingPointerShortcutItems()));
        tools.applyCurrentImagingPointerBindings(group->group);
    }

    std::optional<render::core::VoiRange> voiRange() const
    {
        return mpr ? mpr->getProperties().voiRange : viewport->getProperties().voiRange;
    }

    // The drawing is still open, with nothing stored.
    void expectStillDrawing(const QString& tool)
    {
        runRenderPasses();
        QCoreApplication::processEvents();
        EXPECT_TRUE(State::instance().isInteractingWithTool());
        EXPECT_EQ(State::instance().interactingToolName(), tool);
        EXPECT_EQ(sm::getAnnotations(tool, cell->getFrameOfReferenceUID()).size(), 1);
        EXPECT_TRUE(MeasurementService::instance().data().records.isEmpty());
        EXPECT_TRUE(storedRows(QStringLiteral("SELECT id FROM standalone_measurements WHERE id <> ?"), QStringLiteral("-"))
                        .isEmpty());
    }

    // The drawing went: no drawing of the tool, no record, no row, no drawing under way.
    void expectNothingStored(const QString& tool)
    {
        runRenderPasses();
        QCoreApplication::processEvents();
        EXPECT_FALSE(State::instance().isInteractingWithTool());
        EXPECT_FALSE(State::instance().isMultiPartToolActive());
        EXPECT_TRUE(sm::getAnnotations(tool, cell->getFrameOfReferenceUID()).empty());
        EXPECT_TRUE(MeasurementService::instance().data().records.isEmpty());
        EXPECT_TRUE(storedRows(QStringLiteral("SELECT id FROM standalone_measurements WHERE id <> ?"), QStringLiteral("-"))
                        .isEmpty());
    }

    // The annotation being drawn with the tool, the only one.
    std::shared_ptr<sm::Annotation> drawingOf(const QString& tool) const
    {
        const auto annotations = sm::getAnnotations(tool, cell->getFrameOfReferenceUID());
        return annotations.size() == 1 ? annotations.front() : nullptr;
    }

    // Clicks back onto the point placed last at every offset within the click slack (3 px along
    // either axis), each after the pointer went out toward the next point: none places a point or
    // ends the drawing. Then the drawing is finished as drawn.
    void clickBacksWithinTheSlack(const QString& tool)
    {
        ASSERT_NO_FATAL_FAILURE(startOnFirstImage(tool));
        const QList<QPoint> drawn = pointsFor(tool);
        QList<Vec3> expected;
        for (const QPoint& p : drawn)
            expected.append(worldAt(p));
        const bool spline = tool == "SplineROI";
        // An angle's vertex, a spline's second point; the first point of the others.
        const int lead = tool == "Angle" || spline ? 2 : 1;
        for (int i = 0; i < lead; ++i) {
            if (i > 0) {
                hover((drawn[i - 1] + drawn[i]) / 2);
                hover(drawn[i]);
            }
            click(drawn[i]);
        }
        const auto annotation = drawingOf(tool);
        ASSERT_TRUE(annotation);
        const qsizetype points = annotation->handlePoints.size();
        const QPoint placed = drawn[lead - 1];
        for (int dy = -3; dy <= 3; ++dy) {
            for (int dx = -3; dx <= 3; ++dx) {
                SCOPED_TRACE("clicked back " + std::to_string(dx) + ", " + std::to_string(dy) + " px off");
                const QPoint back = placed + QPoint(dx, dy);
                hover((placed + drawn[lead]) / 2);
                hover(back);
                click(back);
                ASSERT_TRUE(State::instance().isInteractingWithTool()) << "the click ended the drawing";
                ASSERT_EQ(drawingOf(tool), annotation) << "another drawing";
                ASSERT_EQ(annotation->handlePoints.size(), points) << "a point added";
                ASSERT_TRUE(MeasurementService::instance().data().records.isEmpty());
            }
        }
        for (int i = lead; i < drawn.size(); ++i) {
            hover((drawn[i - 1] + drawn[i]) / 2);
            hover(drawn[i]);
            click(drawn[i]);
        }
        if (spline) {
            hover(drawn.front());
            click(drawn.front());
        }
        hover(QPoint(40, 250));
        hover(QPoint(60, 260));
        runRenderPasses();
        QCoreApplication::processEvents();
        expectOneDrawing(tool, expected);
    }

    // A right drag as a hand makes it, then the pointer rests where it ended.
    void rightDrag(QPoint from, QPoint to)
    {
        QTest::mousePress(cell, Qt::RightButton, Qt::NoModifier, from);
        QTest::mouseMove(cell, (from + to) / 2);
        QTest::mouseMove(cell, to);
        QTest::mouseRelease(cell, Qt::RightButton, Qt::NoModifier, to);
        hover(to);
        runRenderPasses();
        QCoreApplication::processEvents();
    }

    enum class ViewDrag { AltLeft, ShiftLeft, Right };

    // A pan or zoom drag while the drawing waits for its last point: the view follows the whole
    // drag, the drawing takes no point from it, and goes on to the point clicked next where the
    // image now shows it.
    void viewDragWhileDrawing(const QString& tool, ViewDrag drag)
    {
        ASSERT_NO_FATAL_FAILURE(startOnFirstImage(tool));
        bindViewTools();
        const QList<Vec3> placed = drawUpTo(tool, Stage::Sized);
        ASSERT_TRUE(State::instance().isInteractingWithTool());
        const qsizetype points = drawingOf(tool)->handlePoints.size();
        const QPoint from(60, 200), to(90, 240);
        const Vec3 underFrom = worldAt(from);
        const render::core::Camera camera = *cell->getCamera();
        const double scale = camera.parallelScale;
        if (drag == ViewDrag::Right)
            rightDrag(from, to);
        else
            modifiedDrag(drag == ViewDrag::AltLeft ? Qt::AltModifier : Qt::ShiftModifier, from, to);
        if (drag == ViewDrag::AltLeft) {
            EXPECT_LT(distance(worldAt(to), underFrom), 1e-3) << "the image under the pointer moved with it";
        } else {
            // Two drag steps of dy = 20 and 20 each scale by 1 - 5 dy / H.
            const double step = 1.0 - 5.0 * 20.0 / cell->height();
            EXPECT_NEAR(cell->getCamera()->parallelScale, scale * step * step, scale * 1e-9) << "no zoom";
        }
        ASSERT_NO_FATAL_FAILURE(expectStillDrawing(tool));
        ASSERT_NE(drawingOf(tool), nullptr) << "the drawing went";
        ASSERT_EQ(drawingOf(tool)->handlePoints.size(), points) << "a point added";

        // The user goes on: the last point clicked where the image shows it now, a spline closed
        // on its first.
        const bool spline = tool == "SplineROI";
        const auto shown = cell->worldToCanvas(spline ? placed.front() : placed.back());
        ASSERT_TRUE(shown);
        const QPoint last = shown->toPoint();
        ASSERT_TRUE(cell->rect().adjusted(4, 4, -4, -4).contains(last)) << last.x() << ", " << last.y();
        hover((to + last) / 2);
        hover(last);
        click(last);
        runRenderPasses();
        QCoreApplication::processEvents();
        QList<Vec3> expected = placed;
        if (!spline)
            expected.back() = worldAt(last);
        EXPECT_FALSE(State::instance().isInteractingWithTool());
        // Back to the view drawn in, where a pixel is the pixel the first points were placed with.
        cell->setCamera(camera);
        runRenderPasses();
        QCoreApplication::processEvents();
        expectOneDrawing(tool, expected);
    }

    // What the user's hand adds to a drawing that is no point of it, the drawing then finished.
    enum class Way { DoubleClickEveryPoint, BackOntoThePoint, InLineWithTheFirst };
    static const char* wayName(Way way)
    {
        return way == Way::DoubleClickEveryPoint ? ", every point double-clicked"
               : way == Way::BackOntoThePoint    ? ", clicked back on its last point"
                                                 : ", a corner in line with the first";
    }

    void pressOnThePointPlacedLast(const QString& tool, Way way)
    {
        ASSERT_NO_FATAL_FAILURE(startOnFirstImage(tool));
        const QList<QPoint> drawn = pointsFor(tool);
        QList<Vec3> expected;
        for (const QPoint& p : drawn)
            expected.append(worldAt(p));
        const bool spline = tool == "SplineROI";
        // The points the drawing has before its last, one click each.
        const int lead = way == Way::DoubleClickEveryPoint ? (spline ? int(drawn.size()) - 1 : 0)
                                                             : (tool == "Angle" || spline ? 2 : 1);
        for (int i = 0; i < lead; ++i) {
            if (i > 0) {
                hover((drawn[i - 1] + drawn[i]) / 2);
                hover(drawn[i]);
            }
            click(drawn[i]);
        }
        if (way == Way::DoubleClickEveryPoint) {
            for (int i = lead; i < drawn.size(); ++i) {
                if (i > 0) {
                    hover((drawn[i - 1] + drawn[i]) / 2);
                    hover(drawn[i]);
                }
                doubleClick(drawn[i]);
                if (i + 1 < drawn.size())
                    ASSERT_NO_FATAL_FAILURE(expectStillDrawing(tool));
            }
        } else {
            // Out to the next point and back (within a pixel or two) onto the last one, or out to
            // the next point's column on the first one's row; a click there.
            const QPoint placed = drawn[lead - 1];
            const QPoint next = drawn[lead];
            const QPoint target = way == Way::BackOntoThePoint ? placed + QPoint(1, -1)
                                                                 : QPoint(next.x(), placed.y() + 2);
            hover((placed + next) / 2);
            hover(next);
            hover(target);
            click(target);
            ASSERT_NO_FATAL_FAILURE(expectStillDrawing(tool));
            for (int i = lead; i < drawn.size(); ++i) {
                hover((target + drawn[i]) / 2);
                hover(drawn[i]);
                click(drawn[i]);
            }
            if (spline) {
                hover(drawn.front());
                click(drawn.front());
            }
        }
        // The pointer moves on: no drawing follows it.
        hover(QPoint(40, 250));
        hover(QPoint(60, 260));
        runRenderPasses();
        QCoreApplication::processEvents();
        EXPECT_FALSE(State::instance().isInteractingWithTool());
        EXPECT_NO_FATAL_FAILURE(expectOneDrawing(tool, expected));
    }

    // Ctrl and a left drag while the drawing waits for its last point: the window and level change
    // as the linear rule gives them for the whole drag, the drawing takes no point from it and goes
    // on to the point the user clicks next.
    void windowLevelWhileDrawing(const QString& tool)
    {
        ASSERT_NO_FATAL_FAILURE(startOnFirstImage(tool));
        bindViewTools();
        const QList<Vec3> expected = drawUpTo(tool, Stage::Sized);
        ASSERT_TRUE(State::instance().isInteractingWithTool());
        const auto before = voiRange();
        ASSERT_TRUE(before);
        const qsizetype points = sm::getAnnotations(tool, cell->getFrameOfReferenceUID()).front()->handlePoints.size();

        const QPoint from(60, 240), to(95, 255);
        modifiedDrag(Qt::ControlModifier, from, to);
        const auto after = voiRange();
        ASSERT_TRUE(after);
        const QPoint moved = to - from;
        EXPECT_NEAR((after->upper - after->lower) - (before->upper - before->lower), 4.0 * moved.x(), 1e-9) << "width";
        EXPECT_NEAR((after->upper + after->lower) / 2.0 - (before->upper + before->lower) / 2.0, 4.0 * moved.y(), 1e-9)
            << "centre";
        ASSERT_NO_FATAL_FAILURE(expectStillDrawing(tool));
        EXPECT_EQ(sm::getAnnotations(tool, cell->getFrameOfReferenceUID()).front()->handlePoints.size(), points)
            << "a point added";

        // The user goes on: the last point clicked, a spline closed on its first.
        const QList<QPoint> drawn = pointsFor(tool);
        const QPoint last = tool == "SplineROI" ? drawn.front() : drawn.back();
        hover((to + last) / 2);
        hover(last);
        click(last);
        runRenderPasses();
        QCoreApplication::processEvents();
        expectOneDrawing(tool, expected);
    }

    QTemporaryDir dir;
    QString databasePath;
    std::vector<velmora::test::DicomFile> seriesA;
    std::vector<velmora::test::DicomFile> seriesB;
    QList<QString> idsA;
    QList<QString> idsB;
    const QString viewportId = QStringLiteral("stack-view-change");
    QWidget window;
    StandaloneMeasurementPanelView* panel = new StandaloneMeasurementPanelView(&window);
    StackViewport* viewport = nullptr;
    // The cell drawn in: the stack viewport, or an MPR cell in its place.
    Viewport* cell = nullptr;
    VolumeViewport* mpr = nullptr;
    render::core::Camera mprHome;
    QString mprHomeReference;
    int mprHomeSlice = 0;
    int cellWidth = 0;
    std::unique_ptr<ToolGroupGuard> group;
};

} // namespace

TEST_F(DrawingAcrossViewChanges, EveryToolKeepsOneDrawingAndOneRecord)
{
    for (const Change change : {Change::NextImage, Change::Series, Change::Turn}) {
        for (const ToolGesture& t : kEveryToolGesture) {
            SCOPED_TRACE(nameOf(t, change));
            EXPECT_NO_FATAL_FAILURE(drawAcross(t.tool, t.gesture, change));
        }
    }
}

// The other ways a view changes under a drawing, with the ellipse: cine steps the image, a layout
// resizes the cell, a mode change takes its page off the screen.
TEST_F(DrawingAcrossViewChanges, EllipseEndsWithTheViewItIsDrawnIn)
{
    for (const Change change : {Change::Cine, Change::Layout, Change::Hidden}) {
        for (const Gesture gesture : {Gesture::Clicks, Gesture::Drag}) {
            if (change == Change::Hidden && gesture == Gesture::Drag)
                continue; // a release on a hidden cell goes nowhere
            SCOPED_TRACE(std::string(gesture == Gesture::Drag ? "dragged, " : "clicked, ") + nameOf(change) +
                         " meanwhile");
            EXPECT_NO_FATAL_FAILURE(drawAcross(QStringLiteral("EllipticalROI"), gesture, change));
        }
    }
}

// An edit of a drawn shape, a handle or the whole shape dragged, while the view changes under the
// held button: the edit ends where it was when the view changed, and the shape keeps its one record.
TEST_F(DrawingAcrossViewChanges, AnEditEndsWithTheViewItIsMadeIn)
{
    const struct {
        QString tool;
        Edit edit;
    } edits[] = {
        {"Length", Edit::Handle},       {"Length", Edit::Whole},       {"Angle", Edit::Handle},
        {"Angle", Edit::Whole},         {"ArrowAnnotate", Edit::Whole}, {"Bidirectional", Edit::Whole},
        {"CircleROI", Edit::Whole},     {"EllipticalROI", Edit::Whole}, {"RectangleROI", Edit::Handle},
        {"RectangleROI", Edit::Whole},  {"SplineROI", Edit::Handle},
    };
    for (const Change change : {Change::NextImage, Change::Series, Change::Turn}) {
        for (const auto& e : edits) {
            SCOPED_TRACE(e.tool.toStdString() + (e.edit == Edit::Handle ? " handle" : " whole shape") +
                         " dragged, " + nameOf(change) + " meanwhile");
            EXPECT_NO_FATAL_FAILURE(editAcross(e.tool, e.edit, change));
        }
    }
}

// An angle whose second arm has not left its vertex (the second click, with no move after it)
// is no angle: the view changing then removes it, with no record.
TEST_F(DrawingAcrossViewChanges, AnAngleWithoutItsSecondArmEndsWithNothing)
{
    for (const Change change :
         {Change::NextImage, Change::Series, Change::Turn, Change::Cine, Change::Layout, Change::Hidden}) {
        SCOPED_TRACE(std::string("second click, then ") + nameOf(change));
        ASSERT_NO_FATAL_FAILURE(startOnFirstImage(QStringLiteral("Angle")));
        const QList<QPoint> drawn = pointsFor(QStringLiteral("Angle"));
        click(drawn[0]);
        hover((drawn[0] + drawn[1]) / 2);
        hover(drawn[1]);
        click(drawn[1]);
        runRenderPasses();
        ASSERT_TRUE(State::instance().isInteractingWithTool());
        ASSERT_NO_FATAL_FAILURE(apply(change));
        runRenderPasses();
        QCoreApplication::processEvents();
        EXPECT_FALSE(State::instance().isInteractingWithTool());
        EXPECT_FALSE(State::instance().isMultiPartToolActive());
        EXPECT_TRUE(sm::getAnnotations(QStringLiteral("Angle"), viewport->getFrameOfReferenceUID()).empty());
        EXPECT_TRUE(MeasurementService::instance().data().records.isEmpty());
        EXPECT_TRUE(
            storedRows(QStringLiteral("SELECT id FROM standalone_measurements WHERE id <> ?"), QStringLiteral("-")).isEmpty());
        ASSERT_NO_FATAL_FAILURE(undo(change));
    }
}

// A press-drag whose release never reaches the view: a modal message opens over the window (the
// window system then drops the release), or another window becomes the active one (as a window is
// minimised or left). The drawing or the edit ends where the pointer last was; button-less moves
// afterwards move nothing, and the next press draws anew.
TEST_F(DrawingAcrossViewChanges, ADragThatLosesItsReleaseEndsWhereThePointerLeftIt)
{
    enum class Interruption { ModalMessage, OtherWindowActive };
    const struct {
        QString tool;
        Edit edit; // Whole: a new shape drawn by the drag; Handle: the first handle of a drawn shape
    } cases[] = {{"Length", Edit::Whole},     {"EllipticalROI", Edit::Whole}, {"RectangleROI", Edit::Whole},
                 {"Length", Edit::Handle},    {"SplineROI", Edit::Handle}};
    for (const Interruption interruption : {Interruption::ModalMessage, Interruption::OtherWindowActive}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.tool.toStdString() + (c.edit == Edit::Handle ? " handle dragged, " : " drawn by a drag, ") +
                         (interruption == Interruption::ModalMessage ? "a modal message opens"
                                                                     : "another window becomes active"));
            ASSERT_NO_FATAL_FAILURE(startOnFirstImage(c.tool));
            // Activation comes back to the window in turns of its own after the previous case.
            window.activateWindow();
            ASSERT_TRUE(velmora::test::waitUntil([&] { return window.isActiveWindow(); }, 20000));
            const QList<QPoint> drawn = pointsFor(c.tool);
            QList<Vec3> expected;
            for (const QPoint& p : drawn)
                expected.append(worldAt(p));
            QPoint from = drawn[0];
            QPoint to = drawn[1];
            if (c.edit == Edit::Handle) {
                drawComplete(c.tool, drawn);
                ASSERT_EQ(MeasurementService::instance().data().records.size(), 1);
                const auto annotation = sm::getAnnotations(c.tool, cell->getFrameOfReferenceUID()).front();
                const auto* tool = dynamic_cast<AnnotationTool*>(group->group->getTool(c.tool));
                ASSERT_FALSE(tool->isPointInsideTextBox(cell, annotation, from));
                to = from + QPoint(14, 10);
                expected.front() = worldAt(to);
            }
            QTest::mousePress(cell, Qt::LeftButton, Qt::NoModifier, from);
            ASSERT_TRUE(State::instance().isInteractingWithTool());
            QTest::mouseMove(cell, (from + to) / 2);
            QTest::mouseMove(cell, to);
            runRenderPasses();

            const QPoint after(215, 225);
            if (interruption == Interruption::ModalMessage) {
                QMessageBox message(QMessageBox::Information, QStringLiteral("Import"),
                                    QStringLiteral("2 files imported"), QMessageBox::Ok, &window);
                message.setWindowModality(Qt::ApplicationModal);
                message.show();
                // The release, as the window system hands it in: dropped for the blocked window.
                QTest::mouseRelease(window.windowHandle(), Qt::LeftButton, Qt::NoModifier,
                                    cell->mapTo(&window, after));
                message.close();
            } else {
                QWidget other;
                other.resize(120, 80);
                other.show();
                other.activateWindow();
                ASSERT_TRUE(velmora::test::waitUntil([&] { return !window.isActiveWindow(); }, 20000));
                other.hide();
            }
            // The pointer comes back without a button.
            hover(after);
            hover(after + QPoint(-30, 10));
            runRenderPasses();
            QCoreApplication::processEvents();
            EXPECT_NO_FATAL_FAILURE(expectOneDrawing(c.tool, expected));

            // The next press draws a shape of its own.
            const QPoint next(60, 60);
            QTest::mousePress(cell, Qt::LeftButton, Qt::NoModifier, next);
            QTest::mouseMove(cell, next + QPoint(15, 15));
            QTest::mouseMove(cell, next + QPoint(30, 30));
            QTest::mouseRelease(cell, Qt::LeftButton, Qt::NoModifier, next + QPoint(30, 30));
            if (c.tool == "SplineROI" || c.tool == "Angle")
                continue; // drawn click by click; the drag does not end it
            runRenderPasses();
            QCoreApplication::processEvents();
            EXPECT_EQ(sm::getAnnotations(c.tool, cell->getFrameOfReferenceUID()).size(), 2);
            EXPECT_FALSE(State::instance().isInteractingWithTool());
        }
    }
}

// The same for a zoom dragged with the right button, with a third way to lose the release: the view
// hidden under the held button (another page of the window shown by its key). The zoom stops where
// it was; the pointer's button-less moves afterwards leave the view alone, and the next left press
// draws.
TEST_F(DrawingAcrossViewChanges, AZoomDragThatLosesItsReleaseStopsThere)
{
    enum class Interruption { ModalMessage, OtherWindowActive, ViewHidden };
    ToolRegistry::instance().addTool<ZoomTool>();
    for (const Interruption interruption :
         {Interruption::ModalMessage, Interruption::OtherWindowActive, Interruption::ViewHidden}) {
        SCOPED_TRACE(interruption == Interruption::ModalMessage        ? "a modal message opens"
                     : interruption == Interruption::OtherWindowActive ? "another window becomes active"
                                                                       : "the view is hidden");
        ASSERT_NO_FATAL_FAILURE(startOnFirstImage(QStringLiteral("Length")));
        group->group->addTool(QStringLiteral("Zoom"));
        group->group->setToolActive(QStringLiteral("Zoom"), {{MouseButton::Secondary, ModifierKey::None}});
        window.activateWindow();
        ASSERT_TRUE(velmora::test::waitUntil([&] { return window.isActiveWindow(); }, 20000));

        const QPoint from(150, 100);
        const double fitted = cell->getCamera()->parallelScale;
        QTest::mousePress(cell, Qt::RightButton, Qt::NoModifier, from);
        QTest::mouseMove(cell, from + QPoint(0, 20));
        QTest::mouseMove(cell, from + QPoint(0, 40));
        const double scale = cell->getCamera()->parallelScale;
        ASSERT_NE(scale, fitted) << "the drag did not zoom";
        ASSERT_TRUE(State::instance().isInteractingWithTool()) << "no zoom under way";

        if (interruption == Interruption::ModalMessage) {
            QMessageBox message(QMessageBox::Information, QStringLiteral("Import"), QStringLiteral("2 files imported"),
                                QMessageBox::Ok, &window);
            message.setWindowModality(Qt::ApplicationModal);
            message.show();
            QTest::mouseRelease(window.windowHandle(), Qt::RightButton, Qt::NoModifier,
                                cell->mapTo(&window, from + QPoint(0, 60)));
            message.close();
        } else if (interruption == Interruption::OtherWindowActive) {
            QWidget other;
            other.resize(120, 80);
            other.show();
            other.activateWindow();
            ASSERT_TRUE(velmora::test::waitUntil([&] { return !window.isActiveWindow(); }, 20000));
            other.hide();
        } else {
            viewport->hide();
            // The release lands on what the window shows in the view's place.
            QTest::mouseRelease(window.windowHandle(), Qt::RightButton, Qt::NoModifier,
                                cell->mapTo(&window, from + QPoint(0, 60)));
            viewport->show();
            ASSERT_TRUE(velmora::test::waitUntil([&] { return viewport->isVisible(); }, 20000));
            runRenderPasses();
        }
        hover(from + QPoint(0, 80));
        hover(from + QPoint(0, 120));
        EXPECT_DOUBLE_EQ(cell->getCamera()->parallelScale, scale) << "the view zooms without a button held";
        EXPECT_FALSE(State::instance().isInteractingWithTool());

        const QPoint a(60, 60), b(110, 90);
        QTest::mousePress(cell, Qt::LeftButton, Qt::NoModifier, a);
        QTest::mouseMove(cell, (a + b) / 2);
        QTest::mouseMove(cell, b);
        QTest::mouseRelease(cell, Qt::LeftButton, Qt::NoModifier, b);
        runRenderPasses();
        QCoreApplication::processEvents();
        EXPECT_EQ(sm::getAnnotations(QStringLiteral("Length"), cell->getFrameOfReferenceUID()).size(), 1);
        EXPECT_FALSE(State::instance().isInteractingWithTool());
        group->group->setToolPassive(QStringLiteral("Zoom"));
    }
}

// Another tool chosen on the tool bar (or by its key) while a drawing waits for its next click: the
// drawing keeps only the points clicked, so a spline closes on them and every other shape, without
// its last point, leaves nothing (never the point that followed the pointer); the next press draws
// with the tool chosen, under that tool's cursor.
TEST_F(DrawingAcrossViewChanges, AnotherToolChosenEndsTheOpenDrawingWithItsClickedPoints)
{
    using enum Stage;
    const ToolAtStage cases[] = {
        {"Length", Pressed},    {"Length", Sized},        {"Angle", Pressed},         {"Angle", Sized},
        {"ArrowAnnotate", Sized}, {"CircleROI", Pressed}, {"EllipticalROI", Sized},   {"RectangleROI", Sized},
        {"SplineROI", Pressed}, {"SplineROI", Sized},
    };
    for (const auto& c : cases) {
        const QString next = c.tool == "RectangleROI" ? QStringLiteral("Length") : QStringLiteral("RectangleROI");
        SCOPED_TRACE(c.tool.toStdString() + (c.stage == Pressed ? " pressed once" : " with a size") + ", then " +
                     next.toStdString() + " chosen");
        ASSERT_NO_FATAL_FAILURE(startOnFirstImage(c.tool));
        const QList<Vec3> expected = drawUpTo(c.tool, c.stage);
        ASSERT_TRUE(State::instance().isInteractingWithTool());

        ASSERT_TRUE(services::ToolService::instance().setPrimaryToolForGroup(group->group, next));
        runRenderPasses();
        QCoreApplication::processEvents();
        EXPECT_FALSE(State::instance().isInteractingWithTool());
        EXPECT_FALSE(State::instance().isMultiPartToolActive());
        EXPECT_EQ(cell->cursor().shape(), group->group->getCursorForToolName(next).shape());
        if (c.stage == Sized && c.tool == "SplineROI") {
            EXPECT_NO_FATAL_FAILURE(expectOneDrawing(c.tool, expected));
        } else {
            EXPECT_TRUE(sm::getAnnotations(c.tool, cell->getFrameOfReferenceUID()).empty());
            EXPECT_TRUE(MeasurementService::instance().data().records.isEmpty());
        }
        const int before = MeasurementService::instance().data().records.size();

        // The next press draws with the tool chosen.
        const QPoint from(50, 60);
        const QPoint to(90, 100);
        QTest::mousePress(cell, Qt::LeftButton, Qt::NoModifier, from);
        QTest::mouseMove(cell, (from + to) / 2);
        QTest::mouseMove(cell, to);
        QTest::mouseRelease(cell, Qt::LeftButton, Qt::NoModifier, to);
        runRenderPasses();
        QCoreApplication::processEvents();
        EXPECT_FALSE(State::instance().isInteractingWithTool());
        const auto drawnNext = sm::getAnnotations(next, cell->getFrameOfReferenceUID());
        EXPECT_EQ(drawnNext.size(), 1);
        if (!drawnNext.isEmpty())
            EXPECT_LT(distance(drawnNext.front()->handlePoints.front(), worldAt(from)),
                      3.0 * cell->getCamera()->parallelScale / cell->height()); // a pixel and a half
        EXPECT_EQ(MeasurementService::instance().data().records.size(), before + 1);
    }
}

namespace {

// The same, with a second cell of the same tool group beside the first, showing the other series.
class DrawingInTwoCells : public DrawingAcrossViewChanges {
protected:
    void SetUp() override
    {
        DrawingAcrossViewChanges::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        RenderingEngine::instance()->addViewport(otherId, RenderViewportType::Stack);
        other = RenderingEngine::instance()->getStackViewport(otherId);
        static_cast<QBoxLayout*>(window.layout())->insertWidget(1, other, 1);
        group->group->addViewport(otherId);
        State::instance().addEnabledElement(otherId);
        window.resize(window.width() + 300, window.height());
        other->setStack(idsB, 0);
        ASSERT_TRUE(velmora::test::waitUntil(
            [&] { return other->getRenderedImageId() == idsB[0] && viewport->width() == other->width(); }, 20000))
            << viewport->width() << " " << other->width();
        runRenderPasses();
    }

    void TearDown() override
    {
        if (other) {
            group->group->removeViewport(otherId);
            State::instance().removeEnabledElement(otherId);
            RenderingEngine::instance()->removeViewport(otherId);
            other->setParent(nullptr);
            delete other;
        }
        DrawingAcrossViewChanges::TearDown();
    }

    // Starts a drawing in the first cell up to the stage, then clicks in the second.
    void drawThenClickAside(const QString& tool, Stage stage)
    {
        ASSERT_NO_FATAL_FAILURE(startOnFirstImage(tool));
        drawUpTo(tool, stage);
        ASSERT_TRUE(State::instance().isInteractingWithTool());
        const QPoint aside(150, 150);
        QTest::mousePress(other, Qt::LeftButton, Qt::NoModifier, aside);
        QTest::mouseRelease(other, Qt::LeftButton, Qt::NoModifier, aside);
        runRenderPasses();
        QCoreApplication::processEvents();
        // Nothing clicked makes a shape without the last point: the drawing went, with no record
        // and no row; the click began the tool's drawing in the other cell, as any click there.
        QList<std::shared_ptr<sm::Annotation>> drawings = sm::getAnnotations(tool, viewport->getFrameOfReferenceUID());
        if (other->getFrameOfReferenceUID() != viewport->getFrameOfReferenceUID())
            drawings += sm::getAnnotations(tool, other->getFrameOfReferenceUID());
        ASSERT_EQ(drawings.size(), 1);
        EXPECT_LT(distance(drawings.front()->handlePoints.front(), *other->canvasToWorld(QPointF(aside))),
                  3.0 * other->getCamera()->parallelScale / other->height())
            << "not the drawing begun in the other cell";
        EXPECT_TRUE(State::instance().isInteractingWithTool());
        EXPECT_TRUE(MeasurementService::instance().data().records.isEmpty());
        EXPECT_TRUE(storedRows(QStringLiteral("SELECT id FROM standalone_measurements WHERE id <> ?"), QStringLiteral("-")).isEmpty());
        // That one, a click alone, goes as well when another tool is chosen.
        ASSERT_TRUE(services::ToolService::instance().setPrimaryToolForGroup(
            group->group, tool == "Length" ? QStringLiteral("RectangleROI") : QStringLiteral("Length")));
        EXPECT_NO_FATAL_FAILURE(expectNothingStored(tool));
        EXPECT_TRUE(sm::getAnnotations(tool, other->getFrameOfReferenceUID()).empty());
    }

    const QString otherId = QStringLiteral("stack-view-change-other");
    StackViewport* other = nullptr;
};

} // namespace

// A drawing begun in one cell, then a click in another cell of the grid, before the drawing's last
// click: the drawing keeps only its clicked points, which make no shape, so it leaves nothing, an
// angle with its vertex placed as well; the click acts in the other cell as any click there.
TEST_F(DrawingInTwoCells, AClickInAnotherCellDropsTheDrawingLeftBeforeItsLastClick)
{
    using enum Stage;
    const ToolAtStage cases[] = {
        {"Length", Pressed},        {"Length", Sized},          {"Angle", Pressed},         {"Angle", Sized},
        {"ArrowAnnotate", Pressed}, {"ArrowAnnotate", Sized},   {"Bidirectional", Pressed}, {"Bidirectional", Sized},
        {"CircleROI", Pressed},     {"CircleROI", Sized},       {"EllipticalROI", Pressed}, {"EllipticalROI", Sized},
        {"RectangleROI", Pressed},  {"RectangleROI", Sized},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool.toStdString() + (c.stage == Pressed ? " pressed once" : " with a size") +
                     ", then a click in the other cell");
        EXPECT_NO_FATAL_FAILURE(drawThenClickAside(c.tool, c.stage));
    }
}

namespace {

// Two cells with a side bar to their left and a study list at the right edge of the window, past
// the measurement panel: the places the pointer goes to from a cell.
class DrawingLeftBeforeItsClick : public DrawingInTwoCells {
protected:
    enum class Place { SideBar, StudyList, MeasurementPanel, OtherCell };

    void SetUp() override
    {
        DrawingInTwoCells::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        sideBar = new QToolButton(&window);
        sideBar->setText(QStringLiteral("Length"));
        sideBar->setFixedWidth(48);
        studyList = new QListWidget(&window);
        studyList->addItems({QStringLiteral("New user"), QStringLiteral("Another study")});
        studyList->setFixedWidth(120);
        auto* layout = static_cast<QBoxLayout*>(window.layout());
        layout->insertWidget(0, sideBar);
        layout->addWidget(studyList);
        window.resize(window.width() + 48 + 120, window.height());
        ASSERT_TRUE(velmora::test::waitUntil(
            [&] { return sideBar->isVisible() && studyList->isVisible() && viewport->width() == other->width(); },
            20000))
            << viewport->width() << " " << other->width();
        runRenderPasses();
    }

    static const char* nameOf(Place place)
    {
        switch (place) {
        case Place::SideBar: return "the side bar";
        case Place::StudyList: return "the study list";
        case Place::MeasurementPanel: return "the measurement panel";
        case Place::OtherCell: return "the other cell";
        }
        return "";
    }

    // The drawing begun up to the stage; the pointer then on to the cell's edge toward the place
    // (the drawing's free point following it there), out to the place and, but in another cell, a
    // click there. Back over the cell without a button, nothing follows the pointer.
    void leaveBeforeTheClick(const QString& tool, Stage stage, Place place)
    {
        ASSERT_NO_FATAL_FAILURE(startOnFirstImage(tool));
        const QList<Vec3> drawn = drawUpTo(tool, stage);
        ASSERT_TRUE(State::instance().isInteractingWithTool());
        QWidget* target = place == Place::SideBar            ? static_cast<QWidget*>(sideBar)
                          : place == Place::StudyList        ? studyList->viewport()
                          : place == Place::MeasurementPanel ? static_cast<QWidget*>(panel)
                                                             : static_cast<QWidget*>(other);
        // Through the window, as the window system hands the moves in: the cell is left there.
        QWindow* handle = window.windowHandle();
        const QPoint edge(place == Place::SideBar ? 0 : cell->width() - 1, 150);
        QTest::mouseMove(handle, cell->mapTo(&window, (pointsFor(tool).back() + edge) / 2));
        QTest::mouseMove(handle, cell->mapTo(&window, edge));
        const QPoint at = target->mapTo(&window, target->rect().center());
        QTest::mouseMove(handle, at);
        if (place != Place::OtherCell)
            QTest::mouseClick(handle, Qt::LeftButton, Qt::NoModifier, at);
        hover(QPoint(40, 250));
        hover(QPoint(60, 260));
        runRenderPasses();
        QCoreApplication::processEvents();
        EXPECT_TRUE(sm::getAnnotations(tool, other->getFrameOfReferenceUID()).empty());
        if (tool == "SplineROI" && stage == Stage::Sized)
            EXPECT_NO_FATAL_FAILURE(expectOneDrawing(tool, drawn)); // closed on the points clicked
        else
            EXPECT_NO_FATAL_FAILURE(expectNothingStored(tool));
    }

    QToolButton* sideBar = nullptr;
    QListWidget* studyList = nullptr;
};

} // namespace

// A stray click, or a drawing up to its last point, then the pointer out of the cell before the
// next click: to the side bar, the study list or the measurement panel (and a click there), or into
// the other cell. The drawing keeps only the points clicked: a spline of four closes on them, every
// other drawing leaves nothing; never a point where the pointer left the cell.
TEST_F(DrawingLeftBeforeItsClick, TheDrawingKeepsOnlyItsClickedPoints)
{
    using enum Stage;
    const ToolAtStage drawings[] = {
        {"Length", Pressed},        {"Angle", Pressed},        {"Angle", Sized},     {"ArrowAnnotate", Pressed},
        {"Bidirectional", Pressed}, {"CircleROI", Pressed},    {"EllipticalROI", Pressed},
        {"RectangleROI", Pressed},  {"SplineROI", Pressed},    {"SplineROI", Sized},
    };
    for (const Place place : {Place::SideBar, Place::StudyList, Place::MeasurementPanel, Place::OtherCell}) {
        for (const auto& d : drawings) {
            SCOPED_TRACE(d.tool.toStdString() + (d.stage == Pressed ? " clicked once" : " clicked up to its last point") +
                         ", then " + nameOf(place));
            EXPECT_NO_FATAL_FAILURE(leaveBeforeTheClick(d.tool, d.stage, place));
        }
    }
}

namespace {

// The same with the first series shown as a volume on an axial MPR cell, in the stack's place, on
// the plane of its first image.
class DrawingInAnMprCell : public DrawingAcrossViewChanges {
protected:
    void SetUp() override
    {
        DrawingAcrossViewChanges::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // A volume of its own for every test: the cache keeps volumes by id.
        const QString volumeId = QStringLiteral("view-change:") + dir.path();
        auto future = render::cache::createAndCacheVolume(volumeId, idsA);
        ASSERT_TRUE(velmora::test::waitForFuture(future));
        RenderingEngine::instance()->addViewport(mprId, RenderViewportType::Volume);
        mpr = dynamic_cast<VolumeViewport*>(RenderingEngine::instance()->getViewport(mprId));
        ASSERT_TRUE(mpr);
        const int stackWidth = viewport->width();
        viewport->hide();
        static_cast<QBoxLayout*>(window.layout())->insertWidget(0, mpr, 1);
        group->group->addViewport(mprId);
        State::instance().addEnabledElement(mprId);
        mpr->show();
        ASSERT_TRUE(showPlaneThrough(*mpr, volumeId, render::cache::VolumeOrientation::Axial,
                                     voxelWorld(seriesA[0], 20, 20)));
        ASSERT_TRUE(velmora::test::waitUntil([&] { return mpr->isVisible() && mpr->width() == stackWidth; }, 20000))
            << mpr->width() << " " << stackWidth;
        runRenderPasses();
        mprHome = *mpr->getCamera();
        mprHomeReference = mpr->getViewReferenceId();
        mprHomeSlice = mpr->getSliceIndex();
        cell = mpr;
    }

    void TearDown() override
    {
        if (mpr) {
            group->group->removeViewport(mprId);
            State::instance().removeEnabledElement(mprId);
            RenderingEngine::instance()->removeViewport(mprId);
            mpr->setParent(nullptr);
            delete mpr;
            mpr = nullptr;
        }
        cell = viewport;
        DrawingAcrossViewChanges::TearDown();
    }

    const QString mprId = QStringLiteral("mpr-view-change");
};

} // namespace

// Every tool drawn on an MPR cell while its slice changes: by the slice keys, by a jump, by the
// crosshairs of a crossing plane. The drawing ends on the slice it was drawn on.
TEST_F(DrawingInAnMprCell, EveryToolEndsWithTheSliceItIsDrawnOn)
{
    for (const Change change : {Change::SliceKey, Change::SliceJump, Change::CrossingPlane}) {
        for (const ToolGesture& t : kEveryToolGesture) {
            SCOPED_TRACE(nameOf(t, change));
            EXPECT_NO_FATAL_FAILURE(drawAcross(t.tool, t.gesture, change));
        }
    }
}

// An edit on the MPR cell, a handle or the whole shape dragged, while the slice changes under the
// held button.
TEST_F(DrawingInAnMprCell, AnEditEndsWithTheSliceItIsMadeOn)
{
    const struct {
        QString tool;
        Edit edit;
    } edits[] = {
        {"Length", Edit::Handle},       {"Angle", Edit::Whole},       {"Bidirectional", Edit::Whole},
        {"EllipticalROI", Edit::Whole}, {"RectangleROI", Edit::Handle}, {"SplineROI", Edit::Handle},
    };
    for (const Change change : {Change::SliceKey, Change::CrossingPlane}) {
        for (const auto& e : edits) {
            SCOPED_TRACE(e.tool.toStdString() + (e.edit == Edit::Handle ? " handle" : " whole shape") +
                         " dragged, " + nameOf(change) + " meanwhile");
            EXPECT_NO_FATAL_FAILURE(editAcross(e.tool, e.edit, change));
        }
    }
}

// What the user's hand adds to a drawing that is no point of it: the second press of a double
// click, a click back on the point placed last, a corner clicked in line with the first. The drawing
// takes no point from it and waits for the next click (a spline's double click on its last point
// ends it as drawn); the double click that ends a drawing leaves no other open. Every drawing ends
// as the user drew it, with one record whose numbers are those of the points drawn.
TEST_F(DrawingAcrossViewChanges, APressOnThePointPlacedLastAddsNoPoint)
{
    const struct {
        QString tool;
        Way way;
    } cases[] = {
        {"Length", Way::DoubleClickEveryPoint},       {"Angle", Way::DoubleClickEveryPoint},
        {"ArrowAnnotate", Way::DoubleClickEveryPoint}, {"Bidirectional", Way::DoubleClickEveryPoint},
        {"CircleROI", Way::DoubleClickEveryPoint},    {"EllipticalROI", Way::DoubleClickEveryPoint},
        {"RectangleROI", Way::DoubleClickEveryPoint}, {"SplineROI", Way::DoubleClickEveryPoint},
        {"Length", Way::BackOntoThePoint},            {"Angle", Way::BackOntoThePoint},
        {"ArrowAnnotate", Way::BackOntoThePoint},     {"Bidirectional", Way::BackOntoThePoint},
        {"CircleROI", Way::BackOntoThePoint},         {"EllipticalROI", Way::BackOntoThePoint},
        {"RectangleROI", Way::BackOntoThePoint},      {"SplineROI", Way::BackOntoThePoint},
        {"EllipticalROI", Way::InLineWithTheFirst},   {"RectangleROI", Way::InLineWithTheFirst},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool.toStdString() + wayName(c.way));
        EXPECT_NO_FATAL_FAILURE(pressOnThePointPlacedLast(c.tool, c.way));
    }
}

// Ctrl and a left drag, the window/level shortcut, while a drawing waits for its last point.
TEST_F(DrawingAcrossViewChanges, AWindowLevelDragWhileDrawingChangesTheWindowAndAddsNoPoint)
{
    for (const QString& tool : {QStringLiteral("Length"), QStringLiteral("Angle"), QStringLiteral("ArrowAnnotate"),
                                QStringLiteral("Bidirectional"), QStringLiteral("CircleROI"),
                                QStringLiteral("EllipticalROI"), QStringLiteral("RectangleROI"),
                                QStringLiteral("SplineROI")}) {
        SCOPED_TRACE(tool.toStdString());
        EXPECT_NO_FATAL_FAILURE(windowLevelWhileDrawing(tool));
    }
}

// A right drag (the zoom's own button), and Alt or Shift with a left drag (the pan and zoom
// shortcuts), while a drawing waits for its last point: the view follows the whole drag, the
// drawing takes no point from it and goes on to the last point clicked in the moved view.
TEST_F(DrawingAcrossViewChanges, APanOrZoomDragWhileDrawingMovesTheViewAndTheDrawingGoesOn)
{
    for (const QString& tool : kTools) {
        SCOPED_TRACE(tool.toStdString() + ", right drag");
        EXPECT_NO_FATAL_FAILURE(viewDragWhileDrawing(tool, ViewDrag::Right));
    }
    for (const ViewDrag drag : {ViewDrag::AltLeft, ViewDrag::ShiftLeft}) {
        for (const QString& tool : {QStringLiteral("Length"), QStringLiteral("Angle"), QStringLiteral("EllipticalROI"),
                                    QStringLiteral("SplineROI")}) {
            SCOPED_TRACE(tool.toStdString() + (drag == ViewDrag::AltLeft ? ", pan" : ", zoom"));
            EXPECT_NO_FATAL_FAILURE(viewDragWhileDrawing(tool, drag));
        }
    }
}

// Clicks back onto the point placed last (a first point; an angle's vertex; a spline's second
// point) at every offset within the click slack: none ends the drawing or places a point.
TEST_F(DrawingAcrossViewChanges, NoClickWithinTheSlackOfThePointPlacedLastEndsTheDrawing)
{
    for (const QString& tool : kTools) {
        SCOPED_TRACE(tool.toStdString());
        EXPECT_NO_FATAL_FAILURE(clickBacksWithinTheSlack(tool));
    }
}

// Just past the slack a click is the user's point: a line of 4 px.
TEST_F(DrawingAcrossViewChanges, AClickJustPastTheSlackPlacesThePoint)
{
    for (const QPoint off : {QPoint(4, 0), QPoint(-2, 4), QPoint(-4, -4)}) {
        SCOPED_TRACE(std::to_string(off.x()) + ", " + std::to_string(off.y()) + " px off");
        ASSERT_NO_FATAL_FAILURE(startOnFirstImage(QStringLiteral("Length")));
        const QPoint first(150, 148);
        click(first);
        hover(first + QPoint(30, 20));
        hover(first + off);
        click(first + off);
        hover(QPoint(40, 250));
        runRenderPasses();
        QCoreApplication::processEvents();
        EXPECT_FALSE(State::instance().isInteractingWithTool());
        expectOneDrawing(QStringLiteral("Length"), {worldAt(first), worldAt(first + off)});
    }
}

// The same on an MPR cell.
TEST_F(DrawingInAnMprCell, AWindowLevelDragWhileDrawingChangesTheWindowAndAddsNoPoint)
{
    for (const QString& tool : {QStringLiteral("Length"), QStringLiteral("Angle"), QStringLiteral("EllipticalROI"),
                                QStringLiteral("SplineROI")}) {
        SCOPED_TRACE(tool.toStdString());
        EXPECT_NO_FATAL_FAILURE(windowLevelWhileDrawing(tool));
    }
}

// The same on an MPR cell: the slice stays, the drawing goes on.
TEST_F(DrawingInAnMprCell, APanOrZoomDragWhileDrawingMovesTheViewAndTheDrawingGoesOn)
{
    const struct {
        QString tool;
        ViewDrag drag;
    } cases[] = {{"Length", ViewDrag::Right},      {"Angle", ViewDrag::Right}, {"EllipticalROI", ViewDrag::Right},
                 {"SplineROI", ViewDrag::Right},   {"Length", ViewDrag::AltLeft}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool.toStdString() + (c.drag == ViewDrag::Right ? ", right drag" : ", pan"));
        EXPECT_NO_FATAL_FAILURE(viewDragWhileDrawing(c.tool, c.drag));
    }
}

// The same on an MPR cell.
TEST_F(DrawingInAnMprCell, APressOnThePointPlacedLastAddsNoPoint)
{
    const struct {
        QString tool;
        Way way;
    } cases[] = {
        {"Length", Way::BackOntoThePoint},          {"Angle", Way::DoubleClickEveryPoint},
        {"EllipticalROI", Way::InLineWithTheFirst}, {"RectangleROI", Way::BackOntoThePoint},
        {"SplineROI", Way::DoubleClickEveryPoint},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool.toStdString() + wayName(c.way));
        EXPECT_NO_FATAL_FAILURE(pressOnThePointPlacedLast(c.tool, c.way));
    }
}
