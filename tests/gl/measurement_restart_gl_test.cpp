// Measurements survive a restart of the program: this test program is started twice as a child
// process against one library folder. Run 1 shows a generated CT series in a stack viewport, draws
// a length and an angle with QTest mouse events, adds a note through the measurement panel's
// editor and exits. Run 2 restores: the records come back newest first with the same values, units,
// note and creation times, with one changed-callback and no database write, and the length is
// drawn again on its own image and on no other, and in an MPR view only on the plane of its image.
#include "annotation_gl_support.h"

#include "render/cache/create_and_cache_volume.h"
#include "render/core/annotation_overlay.h"
#include "render/tools/spline_roi_tool.h"

#include "services/measurement_service.h"
#include "services/standalone/standalone_dicom_database.h"
#include "services/standalone_database_fixture.h"
#include "ui/standalone_measurement_panel_view.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMouseEvent>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QToolButton>

#include <cmath>

using namespace render::tools;
using namespace velmora::test::annotationgl;
using services::MeasurementService;
using services::standalone::StandaloneDicomDatabase;
namespace sm = render::tools::stateManagement;
namespace gl = velmora::test::gl;
namespace models = standalone::services::models;

namespace {

constexpr char kDirVariable[] = "VELMORA_MEASUREMENT_RESTART_DIR";
constexpr char kPhaseVariable[] = "VELMORA_MEASUREMENT_RESTART_PHASE";
const QColor kUnselected(255, 255, 0); // the tools' colour of an annotation neither selected nor highlighted
const QColor kSelected(0, 220, 0);

// Stops at the first pixel that matches within 70 per channel, in a square of 2 * radius + 1
// pixels a side, so 25 pixels at the default radius. The tolerance lets blended edge pixels of a
// thin line count. For kUnselected a pixel needs red and green of at least 185 and blue of at most
// 70; kSelected needs red of at most 70, so no pixel matches both.
bool colourAround(const QImage& image, QPointF at, const QColor& colour, int radius = 2)
{
    for (int dy = -radius; dy <= radius; ++dy)
        for (int dx = -radius; dx <= radius; ++dx) {
            const int x = int(std::lround(at.x())) + dx;
            const int y = int(std::lround(at.y())) + dy;
            // QImage::pixel needs a coordinate inside the image. The fallback 0 is black, so the
            // condition below tests the bounds again; otherwise a point off the image would match
            // a dark colour such as the QColor(0, 0, 1) used in secondRun.
            const QRgb pixel = image.rect().contains(x, y) ? image.pixel(x, y) : 0;
            if (image.rect().contains(x, y) && std::abs(qRed(pixel) - colour.red()) <= 70 &&
                std::abs(qGreen(pixel) - colour.green()) <= 70 && std::abs(qBlue(pixel) - colour.blue()) <= 70)
                return true;
        }
    return false;
}

// Both runs build their records through this function, so the comparison is between like forms.
// The creation time is kept to the millisecond as text, and points enters as a count, not as
// coordinates.
QJsonObject recordJson(const models::MeasurementRecord& record)
{
    return QJsonObject{{"id", record.id},
                       {"tool", record.annotationData.toolName},
                       {"image", record.annotationData.referencedImageId},
                       {"stat", services::cachedStatJsonText(record.annotationData.cachedStat)},
                       {"note", record.note},
                       {"label", record.annotationData.label},
                       {"createdAt", record.createdAt.toString(Qt::ISODateWithMs)},
                       {"points", record.annotationData.points.size()}};
}

// One run of the program: a window with a stack viewport and the measurement panel, wired to the
// measurement service as the controller wires them.
class RestartRun {
public:
    explicit RestartRun(const QString& folder)
        : dir(folder)
    {
        StandaloneDicomDatabase::instance().setDatabasePath(QDir(dir).filePath(QStringLiteral("library.sqlite")));
        resetToolState();
        auto& service = MeasurementService::instance();
        service.init();
        // Reads imageIds when it is called, so ids appended after construction are found. The
        // instance number is the position counted from one: the image at index 1 gets 2, and an id
        // not in the list gets 0 because indexOf returns -1.
        service.updateImageContextResolver([this](const QString& imageId) {
            models::MeasurementInstanceData data;
            data.seriesNumber = 1;
            data.instanceNumber = int(imageIds.indexOf(imageId)) + 1;
            data.seriesDescription = QStringLiteral("Restart CT");
            return data;
        });
        service.updateMeasurementsChangedCallback([this](const models::MeasurementListData& list) {
            ++changedCount;
            panel->updateMeasurements(list);
        });
        // Zeroed after registration, so a call made while the callback is being set is left out of
        // the count that secondRun checks.
        changedCount = 0;
        // An edited note goes to the service, and the panel gets its list back through the
        // changed-callback above.
        panel->updateNoteChangedCallback(
            [](const QString& id, const QString& note) { MeasurementService::instance().updateNote(id, note); });
        panel->updateMeasurementSelectedCallback(
            [](const QString& id) { MeasurementService::instance().selectMeasurement(id); });

        viewport = addStackBeside(window, panel, viewportId, QSize(360, 320));
        ToolRegistry::instance().addTool<SplineROITool>();
        // Ties the viewport to the four tools the first run draws with; activate switches between
        // them by name.
        group = std::make_unique<ToolGroupGuard>(
            QStringLiteral("restart-g"), QStringLiteral("Length"), QList<QString>{viewportId},
            QList<QString>{QStringLiteral("Length"), QStringLiteral("Angle"), QStringLiteral("ArrowAnnotate"),
                           QStringLiteral("SplineROI")});
    }
    ~RestartRun()
    {
        // The changed-callback and the resolver capture this object, so the service must let go of
        // them before any member is destroyed.
        MeasurementService::instance().updateMeasurementsChangedCallback(nullptr);
        MeasurementService::instance().updateImageContextResolver(nullptr);
        // The group goes while its viewport still exists, and the viewport is taken out of State
        // and the rendering engine before it is deleted, so that neither is left with an id whose
        // widget is gone.
        group.reset();
        State::instance().removeEnabledElement(viewportId);
        RenderingEngine::instance()->removeViewport(viewportId);
        window.hide();
        viewport->setParent(nullptr);
        delete viewport;
        // Objects released with deleteLater wait for an event loop, which may not run again before
        // the process ends, so their deletion is carried out here.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // imageIds must already hold the index. Waits up to 20 seconds for the rendered image id to
    // become the requested one, then runs the render passes even after a timeout, and reports
    // whether the image arrived.
    bool show(int index)
    {
        if (!gl::showAndWait(window))
            return false;
        viewport->setStack(imageIds, index);
        const bool shown = velmora::test::waitUntil(
            [&] { return viewport->getRenderedImageId() == imageIds[index]; }, 20000);
        runRenderPasses();
        return shown;
    }
    void activate(const QString& toolName) { group->activateOnly(toolName); }
    // Sends a move with no button held, so that the tool sees a hover and not a drag. The event is
    // delivered directly and handled before this returns.
    void hover(QPoint at)
    {
        QMouseEvent move(QEvent::MouseMove, QPointF(at), viewport->mapToGlobal(QPointF(at)), Qt::NoButton,
                         Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(viewport, &move);
    }
    // The point is in window coordinates, not viewport coordinates, since the whole window is
    // grabbed. Callers test the returned image again, so a colour that was never found shows up in
    // their own expectation.
    QImage screen(QPointF at, const QColor& colour, const QString& name)
    {
        runRenderPasses();
        QImage image = gl::grabFromScreen(window, [&](const QImage& grab) { return colourAround(grab, at, colour); });
        gl::saveScreenshot(image, name);
        return image;
    }

    QString dir;
    // Empty until the phase function fills it, in series order; the index given to show and the
    // instance numbers refer to this order.
    QList<QString> imageIds;
    int changedCount = 0;
    const QString viewportId = QStringLiteral("restart-stack");
    QWidget window;
    // Owned by the window as its Qt parent, which is why window is declared first.
    StandaloneMeasurementPanelView* panel = new StandaloneMeasurementPanelView(&window);
    // The destructor detaches and deletes this itself and does not leave it to the window.
    StackViewport* viewport = nullptr;
    std::unique_ptr<ToolGroupGuard> group;
};

// A failed ASSERT returns from this function only, so the caller carries on. The file is flushed
// and closed when the QFile goes out of scope.
void writeJson(const QString& path, const QJsonObject& object)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QJsonDocument(object).toJson());
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. If the file does
// not open, the result is an empty object, and secondRun then stops at its check for three image
// ids.
QJsonObject readJson(const QString& path)
{
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    return QJsonDocument::fromJson(file.readAll()).object();
}

// Records are listed newest first, so indexes shift as drawing goes on. After three drawings the
// list is angle, length, spline; the arrow then makes it arrow, angle, length, spline. The checks
// below and in secondRun rely on these positions.
void firstRun(const QString& dir)
{
    const std::vector<velmora::test::DicomFile> files = velmora::test::writeCtSeries(dir, 3);
    RestartRun run(dir);
    for (const auto& file : files)
        run.imageIds.append(imageIdOf(file));
    ASSERT_TRUE(StandaloneDicomDatabase::instance().init());
    // The middle image of three, so that secondRun has a following image, index 2, on which the
    // length must be absent.
    ASSERT_TRUE(run.show(1));

    // Spline region: three clicks and a click on the first point close it.
    const QSize size = run.viewport->size();
    run.activate(QStringLiteral("SplineROI"));
    // Top right, away from where the length and the angle are drawn.
    const QList<QPoint> splineClicks{{size.width() * 3 / 4, size.height() / 12},
                                     {size.width() * 11 / 12, size.height() / 10},
                                     {size.width() * 17 / 20, size.height() / 5},
                                     {size.width() * 3 / 4, size.height() / 12}};
    // Each click follows a hover to the same spot, as with a real mouse, where a press comes after
    // a move.
    for (const QPoint& p : splineClicks) {
        run.hover(p);
        QTest::mouseClick(run.viewport, Qt::LeftButton, Qt::NoModifier, p);
    }
    // Takes the pointer to the bottom left corner, away from the drawing. The event processing
    // that follows lets posted record updates run before the service is read.
    run.hover(QPoint(2, size.height() - 2));
    QCoreApplication::processEvents();
    ASSERT_EQ(MeasurementService::instance().data().records.size(), 1);
    const QString splineId = MeasurementService::instance().data().records[0].id;
    const auto splineRecordArea = MeasurementService::instance().data().records[0].annotationData.cachedStat.area;
    // The area is optional and is dereferenced when expected.json is written, so the run stops
    // here if it is missing.
    ASSERT_TRUE(splineRecordArea);
    EXPECT_TRUE(MeasurementService::instance().data().records[0].annotationData.contourClosed);

    // Length: a drag with the mouse.
    const QPoint from(size.width() * 3 / 10, size.height() * 3 / 10);
    const QPoint to(size.width() * 7 / 10, size.height() * 6 / 10);
    run.activate(QStringLiteral("Length"));
    QTest::mousePress(run.viewport, Qt::LeftButton, Qt::NoModifier, from);
    QTest::mouseMove(run.viewport, (from + to) / 2);
    QTest::mouseMove(run.viewport, to);
    QTest::mouseRelease(run.viewport, Qt::LeftButton, Qt::NoModifier, to);
    run.hover(QPoint(2, size.height() - 2));
    QCoreApplication::processEvents();

    // Angle: three clicks.
    run.activate(QStringLiteral("Angle"));
    // The second click is the vertex. At 360 by 320 the points are (72, 256), (180, 240) and (288,
    // 256), a wide angle of about 163 degrees on screen.
    const QPoint a(size.width() / 5, size.height() * 4 / 5), v(size.width() / 2, size.height() * 3 / 4),
        b(size.width() * 4 / 5, size.height() * 4 / 5);
    QTest::mouseClick(run.viewport, Qt::LeftButton, Qt::NoModifier, a);
    run.hover((a + v) / 2);
    run.hover(v);
    QTest::mouseClick(run.viewport, Qt::LeftButton, Qt::NoModifier, v);
    run.hover((v + b) / 2);
    run.hover(b);
    QTest::mouseClick(run.viewport, Qt::LeftButton, Qt::NoModifier, b);
    run.hover(QPoint(2, size.height() - 2));
    QCoreApplication::processEvents();

    auto records = MeasurementService::instance().data().records;
    ASSERT_EQ(records.size(), 3);
    ASSERT_EQ(records[2].id, splineId);
    ASSERT_EQ(records[1].annotationData.toolName, QStringLiteral("Length"));
    const QString lengthId = records[1].id;

    // A note typed into the length card's editor and confirmed.
    QWidget* card = nullptr;
    // All cards share one object name, so the right one is picked by its signature property, which
    // starts with the measurement id.
    for (QWidget* candidate : run.panel->findChildren<QWidget*>(QStringLiteral("measurementCard"))) {
        if (candidate->property("measurementCardStaticSignature").toString().startsWith(lengthId))
            card = candidate;
    }
    // The card is dereferenced in the next lines, so a missing one must end the run here.
    ASSERT_TRUE(card);
    QTest::mouseClick(card->findChild<QToolButton*>(QStringLiteral("measurementNoteEditButton")), Qt::LeftButton);
    // Typed with spaces at both ends; the stored note is expected without them.
    QTest::keyClicks(card->findChild<QTextEdit*>(QStringLiteral("measurementNoteEdit")),
                     QStringLiteral("  follow up in 3 months  "));
    QTest::mouseClick(card->findChild<QPushButton*>(QStringLiteral("measurementNoteConfirmButton")), Qt::LeftButton);
    records = MeasurementService::instance().data().records;
    ASSERT_EQ(records[1].note, QStringLiteral("follow up in 3 months"));

    // Arrow, left of the length, with a note typed on its card: the note stays the note.
    run.activate(QStringLiteral("ArrowAnnotate"));
    // The press sets the tip and the release the tail: (36, 160) and (90, 128) at 360 by 320.
    const QPoint tip(size.width() / 10, size.height() / 2), tail(size.width() / 4, size.height() * 2 / 5);
    QTest::mousePress(run.viewport, Qt::LeftButton, Qt::NoModifier, tip);
    QTest::mouseMove(run.viewport, (tip + tail) / 2);
    QTest::mouseMove(run.viewport, tail);
    QTest::mouseRelease(run.viewport, Qt::LeftButton, Qt::NoModifier, tail);
    run.hover(QPoint(2, size.height() - 2));
    QCoreApplication::processEvents();
    records = MeasurementService::instance().data().records;
    ASSERT_EQ(records.size(), 4);
    ASSERT_EQ(records[0].annotationData.toolName, QStringLiteral("ArrowAnnotate"));
    const QString arrowId = records[0].id;
    card = nullptr;
    // Looked up afresh by the arrow's id, since the card found earlier belongs to the length.
    for (QWidget* candidate : run.panel->findChildren<QWidget*>(QStringLiteral("measurementCard"))) {
        if (candidate->property("measurementCardStaticSignature").toString().startsWith(arrowId))
            card = candidate;
    }
    ASSERT_TRUE(card);
    QTest::mouseClick(card->findChild<QToolButton*>(QStringLiteral("measurementNoteEditButton")), Qt::LeftButton);
    QTest::keyClicks(card->findChild<QTextEdit*>(QStringLiteral("measurementNoteEdit")), QStringLiteral(" check margin "));
    QTest::mouseClick(card->findChild<QPushButton*>(QStringLiteral("measurementNoteConfirmButton")), Qt::LeftButton);
    records = MeasurementService::instance().data().records;
    ASSERT_EQ(records[0].note, QStringLiteral("check margin"));
    EXPECT_TRUE(records[0].annotationData.label.isEmpty());

    // Midpoint of the length moved from viewport to window coordinates, because secondRun looks
    // for it in a grab of the window. At 360 by 320 it is (180, 144) plus the viewport's offset.
    // It holds in the second run because RestartRun builds the same layout.
    const QPointF middle = (QPointF(from) + QPointF(to)) / 2.0 + QPointF(run.viewport->mapTo(&run.window, QPoint()));
    QJsonArray expected;
    for (const auto& record : records)
        expected.append(recordJson(record));
    // The area text is formatted with two decimals, as the overlay is expected to show it: 12.5
    // becomes "Area: 12.50 mm2".
    writeJson(QDir(dir).filePath(QStringLiteral("expected.json")),
              QJsonObject{{"records", expected},
                          {"imageIds", QJsonArray::fromStringList(run.imageIds)},
                          {"splineId", splineId},
                          {"arrowId", arrowId},
                          {"splineText", QStringLiteral("Area: %1 mm2").arg(*splineRecordArea, 0, 'f', 2)},
                          {"middleX", middle.x()},
                          {"middleY", middle.y()}});
    MeasurementService::instance().selectMeasurement(QString());
    StandaloneDicomDatabase::instance().setDatabasePath(QString());
}

// The order of the checks matters: the stack is shown, the records are restored and compared, and
// only then is the viewport moved to another image and the MPR view opened.
void secondRun(const QString& dir)
{
    const QJsonObject expected = readJson(QDir(dir).filePath(QStringLiteral("expected.json")));
    RestartRun run(dir);
    for (const QJsonValue& id : expected["imageIds"].toArray())
        run.imageIds.append(id.toString());
    // Guards the use of indexes 1 and 2 below and catches an expected.json that could not be read.
    ASSERT_EQ(run.imageIds.size(), 3);
    ASSERT_TRUE(run.show(1));

    // Capture starts before the restore, so that messages logged during it are seen.
    velmora::test::LogCapture log;
    MeasurementService::instance().restoreAllMeasurements();
    QCoreApplication::processEvents();
    // One notification for the whole list, not one for each of the four records.
    EXPECT_EQ(run.changedCount, 1);
    // The three texts report a persistence result, a written record and a queued sync, so none of
    // them may appear while records are only being read back.
    EXPECT_FALSE(log.contains(QStringLiteral("单机测量持久化结果")));
    EXPECT_FALSE(log.contains(QStringLiteral("单机测量记录已写入")));
    EXPECT_FALSE(log.contains(QStringLiteral("单机测量同步排队")));

    const auto records = MeasurementService::instance().data().records;
    const QJsonArray stored = expected["records"].toArray();
    // The sizes must agree before the loop indexes both lists.
    ASSERT_EQ(records.size(), stored.size());
    for (int i = 0; i < records.size(); ++i)
        EXPECT_EQ(recordJson(records[i]), stored[i].toObject()) << "record " << i;
    EXPECT_EQ(records[0].annotationData.toolName, QStringLiteral("ArrowAnnotate")) << "newest first";
    EXPECT_EQ(records[1].annotationData.toolName, QStringLiteral("Angle"));
    EXPECT_EQ(run.panel->findChildren<QWidget*>(QStringLiteral("measurementCard")).size(), 4);

    // The spline region is closed again and shows its area once drawn.
    const auto spline = sm::getAnnotation(expected["splineId"].toString());
    ASSERT_TRUE(spline);
    EXPECT_TRUE(spline->contourClosed);
    EXPECT_TRUE(spline->cachedStats.value(QStringLiteral("splineClosed")).toBool());
    // The overlay is read after a render pass, since the texts and lines checked below come from
    // drawing the annotations.
    runRenderPasses();
    const auto& texts = run.viewport->overlay()->texts();
    // The overlay finds a text by the annotation's id plus a suffix. The same suffix is used below
    // to show that the arrow has none.
    const auto splineText = texts.constFind(spline->annotationUID + QStringLiteral("-text-1"));
    ASSERT_NE(splineText, texts.constEnd());
    EXPECT_EQ(splineText->lines, QList<QString>{expected["splineText"].toString()});

    // The arrow comes back with its note and no label: drawn, with no text beside it.
    const QString arrowId = expected["arrowId"].toString();
    const auto arrow = sm::getAnnotation(arrowId);
    ASSERT_TRUE(arrow);
    EXPECT_TRUE(arrow->label.isEmpty());
    EXPECT_EQ(records[0].note, QStringLiteral("check margin"));
    // Finding the line first shows that the arrow was drawn, so the missing text checked next is
    // not just an arrow that was never rendered.
    EXPECT_TRUE(run.viewport->overlay()->polylines().contains(arrowId + QStringLiteral("-arrow")));
    EXPECT_FALSE(texts.contains(arrowId + QStringLiteral("-text-1")));

    // The length is drawn again on its own image, in the colour of an unselected annotation.
    const QPointF middle(expected["middleX"].toDouble(), expected["middleY"].toDouble());
    QImage image = run.screen(middle, kUnselected, QStringLiteral("measurement_restart_own_image"));
    EXPECT_TRUE(colourAround(image, middle, kUnselected));

    // On the next image of the series it is not.
    run.viewport->setStack(run.imageIds, 2);
    // Without this wait the grab could still show the previous image with the length on it.
    ASSERT_TRUE(velmora::test::waitUntil([&] { return run.viewport->getRenderedImageId() == run.imageIds[2]; }, 20000));
    runRenderPasses();
    // The grab looks for near black, with each channel at about 70 or less, because the yellow
    // line is expected to be gone from this point.
    image = run.screen(middle, QColor(0, 0, 1), QStringLiteral("measurement_restart_other_image"));
    EXPECT_FALSE(colourAround(image, middle, kUnselected));
    // The selected colour is ruled out too, so a length drawn as selected would not slip through.
    EXPECT_FALSE(colourAround(image, middle, kSelected));

    // An MPR view of the series shows it on the plane of its image only.
    const QString volumeId = QStringLiteral("restart:series");
    // The volume is built from the same image ids and must be ready before setVolumes refers to it
    // by id.
    auto future = render::cache::createAndCacheVolume(volumeId, run.imageIds);
    ASSERT_TRUE(velmora::test::waitForFuture(future));
    ShownVolume mpr(QStringLiteral("restart-mpr"), RenderViewportType::Volume, QSize(300, 300));
    ASSERT_TRUE(mpr.shown);
    // Joins the MPR viewport to the group that holds the Length tool, and enables it in State.
    run.group->group->addViewport(mpr.viewportId);
    State::instance().addEnabledElement(mpr.viewportId);
    mpr->setOrientation(render::cache::VolumeOrientation::Axial);
    mpr->setVolumes({render::cache::VolumeInput{volumeId}});
    // The camera is read and dereferenced below, so the view must have its image data first.
    ASSERT_TRUE(velmora::test::waitUntil([&] { return mpr->getImageData().has_value(); }, 20000));
    // Index 2 is the length: arrow, angle, length, spline.
    const auto length = sm::getAnnotation(records[2].id);
    ASSERT_TRUE(length);
    const auto& points = length->handlePoints;
    const Vec3 mid{(points[0][0] + points[1][0]) / 2, (points[0][1] + points[1][1]) / 2, (points[0][2] + points[1][2]) / 2};
    auto camera = *mpr->getCamera();
    // Puts the view plane through the middle of the length and keeps the viewing direction. The
    // camera stands 100 units from that point along the plane normal: with a normal of (0, 0, 1)
    // and a middle at z = 5 it would be at z = 105.
    for (int r = 0; r < 3; ++r) {
        camera.focalPoint[r] = mid[r];
        camera.position[r] = mid[r] + camera.viewPlaneNormal[r] * 100.0;
    }
    mpr->setCamera(camera);
    runRenderPasses();
    const auto onCanvas = mpr->worldToCanvas(mid);
    ASSERT_TRUE(onCanvas);
    // This grabs the viewport itself, so the canvas point is used without the window offset that
    // the stack check needed.
    QImage mprImage = gl::grabFromScreen(*mpr.get(), [&](const QImage& grab) { return colourAround(grab, *onCanvas, kUnselected); });
    gl::saveScreenshot(mprImage, QStringLiteral("measurement_restart_mpr_own_slice"));
    EXPECT_TRUE(colourAround(mprImage, *onCanvas, kUnselected));
    mpr->scroll(1);
    runRenderPasses();
    // The condition is reversed here: the grab looks for an image in which the yellow is gone from
    // the same canvas point after one scroll step.
    mprImage = gl::grabFromScreen(*mpr.get(), [&](const QImage& grab) { return !colourAround(grab, *onCanvas, kUnselected); });
    gl::saveScreenshot(mprImage, QStringLiteral("measurement_restart_mpr_next_slice"));
    EXPECT_FALSE(colourAround(mprImage, *onCanvas, kUnselected));
    State::instance().removeEnabledElement(mpr.viewportId);
    StandaloneDicomDatabase::instance().setDatabasePath(QString());
}

} // namespace

// Run by MeasurementRestart below as a child process, once per phase.
TEST(MeasurementRestartChild, DISABLED_Run)
{
    // GoogleTest skips tests with the DISABLED_ prefix unless told to include them, so an ordinary
    // run does not enter a phase by itself. The functions are listed in phase order, firstRun for
    // 1 and secondRun for 2.
    velmora::test::gl::runChildPhase(kDirVariable, kPhaseVariable, {firstRun, secondRun});
}

TEST(MeasurementRestart, TwoRunsOfTheProgramAgainstOneLibrary)
{
    // The parent owns the folder across both children, so the files of the first run are still
    // there for the second. It is removed when this test ends.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    velmora::test::gl::runChildTestInPhases(QStringLiteral("MeasurementRestartChild.DISABLED_Run"), kDirVariable,
                                            kPhaseVariable, dir.path(), {1, 2});
}
