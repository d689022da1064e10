// Window/level, pan, zoom, the wheel, the scale bars and the region tools through the real
// widgets: the tool service set up as the program does it, a stack viewport and three MPR
// viewports made by the engine, QTest input on the VTK host widgets, and what the screen shows.
#include "gl_test_support.h"
#include "tool_service_gl_support.h"
#include "render/core/annotation_overlay.h"
#include "render/core/events/render_events.h"
#include "render/core/rendering_engine.h"
#include "render/core/stack_viewport.h"
#include "render/core/volume_viewport.h"
#include "render/tools/get_annotation_group_selector_for_viewport.h"
#include "render/tools/state.h"
#include "render/tools/stateManagement/annotation_state.h"
#include "render/tools/stateManagement/annotation_rendering_engine.h"
#include "render/tools/tool_group.h"
#include "render/tools/tool_group_manager.h"
#include "services/tool_service.h"
#include "support/render_fixtures.h"

#include <gtest/gtest.h>

#include <QGridLayout>
#include <QMouseEvent>
#include <QTest>
#include <QWheelEvent>

#include <algorithm>
#include <functional>
#include <numbers>
#include <cmath>
#include <vector>

namespace {

namespace gl = velmora::test::gl;
using render::core::VoiRange;
using services::ToolService;
using velmora::test::render::Geometry;
using Vec3 = std::array<double, 3>;

// The window is two cells wide and high with no gaps, so each viewport should come out 400 pixels
// square. The zoom test's arithmetic relies on that canvas height.
constexpr int kCell = 400;
constexpr int kVoxels = 100;
constexpr double kSpacing = 5.0;           // 500 mm across and down
constexpr int kLandmarkI = 70;
constexpr int kLandmarkJ = 30;
constexpr double kLandmarkValue = 3000.0;  // white in every window used here

// A ramp that rises by 10 per column, from 0 to 990, and is the same in each row except at the
// landmark. A probe therefore needs only its column to know the value, for example 400 at column
// 40, as long as it stays off row 30 at column 70.
double stackValue(int i, int j)
{
    return i == kLandmarkI && j == kLandmarkJ ? kLandmarkValue : 10.0 * i;
}

// 256 equal bins over the range, black to white, clamped at both ends.
int expectedGrey(double value, const VoiRange& range)
{
    // With the range 0 to 1000, value 5 gives 1.28 and so grey 1, and value 900 gives 230.4 and so
    // grey 230. The upper bound itself gives 256, which the clamp brings back to 255, as it does
    // the landmark's 768.
    return std::clamp(int(std::floor((value - range.lower) * 256.0 / (range.upper - range.lower))), 0, 255);
}

// Delivers the queued calls that are waiting, without running the event loop. Only MetaCall events
// are taken, so other posted events, such as deferred deletes, stay in the queue.
void runRenderPasses()
{
    // Several rounds, so that anything still queued after one round is taken up by the next.
    for (int i = 0; i < 3; ++i)
        QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
}

// Fixture with a two by two window: the stack top left, the axial MPR top right, the coronal
// bottom left and the sagittal bottom right. A test drags or wheels on one of these widgets, reads
// the viewport's or overlay's state, and then checks the same result in a screen grab. Positions
// are computed through the viewport's current camera, so they stay right after a pan or zoom.
class ViewToolsWidgets : public ::testing::Test {
protected:
    void SetUp() override
    {
        // As the program starts: the service first, then the viewports the cells make.
        ASSERT_TRUE(gl::startToolServiceWithFreshGroups());

        auto* layout = new QGridLayout(&window);
        // Margins or spacing would take pixels from the cells, and they would no longer be 400
        // pixels each in the 800 pixel window.
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        auto* engine = RenderingEngine::instance();
        engine->addViewport(stackId, RenderViewportType::Stack);
        stack = engine->getStackViewport(stackId);
        // Adding the widget to the layout makes the window its parent. TearDown still deletes it
        // explicitly, which also takes it out of the window before the window itself is destroyed.
        layout->addWidget(stack, 0, 0);
        // The order fixes the indices in mprs: the wheel test takes mprs[1] as the coronal
        // viewport and listens for events under the id mpr-2-1.
        const std::pair<const char*, render::cache::VolumeOrientation> cells[] = {
            {"mpr-1-1", render::cache::VolumeOrientation::Axial},
            {"mpr-2-1", render::cache::VolumeOrientation::Coronal},
            {"mpr-1-2", render::cache::VolumeOrientation::Sagittal}};
        // Each point holds a grid row in x and a grid column in y, which is how they are passed to
        // addWidget below.
        const QPoint places[] = {{0, 1}, {1, 0}, {1, 1}};
        Geometry volumeGeometry;
        volumeGeometry.dims = {32, 32, 32};
        volumeGeometry.spacing = {2.0, 2.0, 2.0};
        // A single cached volume, 32 voxels of 2 mm along each axis, serves all three
        // orientations. Its values run from 0 to 93.
        const QString volumeId = velmora::test::render::cacheTestVolume(
            volumeGeometry, [](int i, int j, int k) { return i + j + k; });
        for (int n = 0; n < 3; ++n) {
            const QString id = QString::fromLatin1(cells[n].first);
            engine->addViewport(id, RenderViewportType::Volume);
            VolumeViewport* volume = engine->getVolumeViewport(id);
            volume->setOrientation(cells[n].second);
            layout->addWidget(volume, places[n].x(), places[n].y());
            mprs.push_back(volume);
            volumeIds.append(volumeId);
        }
        window.resize(2 * kCell, 2 * kCell);
        // The window is shown before any viewport is given data, so that the volumes and the stack
        // arrive in widgets that already have their place and size in the grid.
        ASSERT_TRUE(gl::showAndWait(window));
        window.raise();
        window.activateWindow();
        for (VolumeViewport* volume : mprs)
            volume->setVolumes({render::cache::VolumeInput{volumeIds.front()}});

        Geometry geometry;
        geometry.dims = {kVoxels, kVoxels, 1};
        geometry.spacing = {kSpacing, kSpacing, 1.0};
        // Image 0 is the ramp with the landmark and image 1 is flat at 5, so a grab tells which
        // one is shown. Width 1001 and centre 500.5 give both the range 0 to 1000: 500.5 - 0.5 -
        // 500 = 0 and 500.5 - 0.5 + 500 = 1000.
        for (int n = 0; n < 2; ++n)
            imageIds.append(velmora::test::render::cacheStackImage(
                geometry, [n](int i, int j) { return n == 0 ? stackValue(i, j) : 5.0; }, 1001.0, 500.5));
        stack->setStack(imageIds, 0);
        runRenderPasses();
    }

    void TearDown() override
    {
        // The tool state and the service are singletons that outlive the fixture, so a drag that
        // was cut off or scale bars left on would carry over into the next test.
        render::tools::State::instance().setInteractingWithTool(false);
        ToolService::instance().updateDefaultScaleOverlayVisible(false);
        window.hide();
        for (Viewport* viewport : std::vector<Viewport*>{stack, mprs[0], mprs[1], mprs[2]}) {
            // The engine forgets the viewport before it is deleted, and the id has to be read
            // while the object still exists.
            RenderingEngine::instance()->removeViewport(viewport->id());
            delete viewport;
        }
        // No event loop runs between tests, so objects handed to deleteLater are destroyed here by
        // sending their events directly.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // Voxel indices become millimetres in the image plane, so the landmark (70, 30) lies at world
    // (350, 150, 0). The result follows the present camera: call it again after a pan or zoom, and
    // keep an earlier result to compare with.
    QPointF canvasOfVoxel(double i, double j) const
    {
        return *stack->worldToCanvas(Vec3{i * kSpacing, j * kSpacing, 0.0});
    }

    // The modifier key is held down through the whole drag, as a user does: the drag steps read
    // the application's keyboard state.
    void drag(QWidget* widget, Qt::KeyboardModifiers modifiers, QPoint from, QPoint to)
    {
        // One key at most is pressed, with Ctrl taking precedence over Alt and Alt over Shift. A
        // combination of modifiers would still reach the mouse events but not the key events.
        const Qt::Key key = modifiers & Qt::ControlModifier ? Qt::Key_Control
                            : modifiers & Qt::AltModifier   ? Qt::Key_Alt
                            : modifiers & Qt::ShiftModifier ? Qt::Key_Shift
                                                            : Qt::Key_unknown;
        if (key != Qt::Key_unknown)
            QTest::keyPress(widget, key, modifiers);
        QTest::mousePress(widget, Qt::LeftButton, modifiers, from);
        // The whole distance is covered in a single move. The window and zoom tests compute their
        // expected values for exactly one step of that size.
        QTest::mouseMove(widget, to);
        QTest::mouseRelease(widget, Qt::LeftButton, modifiers, to);
        if (key != Qt::Key_unknown)
            QTest::keyRelease(widget, key, Qt::NoModifier);
        // QTest's events leave their modifiers as the application's keyboard state.
        QTest::mouseMove(widget, to);
        runRenderPasses();
    }

    // Grabs the whole window but hands accept only the viewport's part, so positions from
    // canvasOfVoxel can be used in it directly. The saved screenshot shows all four cells, while
    // the returned image is cropped. Callers repeat their check on the returned image.
    QImage screenOf(QWidget* viewport, const QString& name, const std::function<bool(const QImage&)>& accept)
    {
        runRenderPasses();
        const QPoint origin = viewport->mapTo(&window, QPoint(0, 0));
        QImage image = gl::grabFromScreen(window, [&](const QImage& grab) {
            return accept(grab.copy(QRect(origin, viewport->size())));
        });
        gl::saveScreenshot(image, name);
        return image.copy(QRect(origin, viewport->size()));
    }

    const QString stackId = QStringLiteral("stack-1-1");
    QWidget window;
    StackViewport* stack = nullptr;
    std::vector<VolumeViewport*> mprs;
    QList<QString> volumeIds;
    QList<QString> imageIds;
};

} // namespace

// Nothing here adds a viewport to a group. The membership comes from the service, which was
// started before SetUp made the viewports.
TEST_F(ViewToolsWidgets, ViewportsJoinTheServiceGroups)
{
    auto& manager = render::tools::ToolGroupManager::instance();
    EXPECT_EQ(manager.getToolGroupForViewport(stackId)->id(), ToolService::defaultToolGroupId());
    for (const VolumeViewport* volume : mprs)
        EXPECT_EQ(manager.getToolGroupForViewport(volume->id())->id(), ToolService::mprToolGroupId());
}

TEST_F(ViewToolsWidgets, CtrlDragChangesTheWindowOnScreen)
{
    const VoiRange before = *stack->getProperties().voiRange;
    // The later arithmetic starts from width 1001 and centre 500.5, so the test stops here if the
    // image was opened with another window.
    ASSERT_EQ(before, (VoiRange{0.0, 1000.0}));
    const int dx = 10;
    const int dy = 5;
    const QPoint from(200, 200);
    drag(stack, Qt::ControlModifier, from, from + QPoint(dx, dy));

    // LINEAR: width 1001 + 4dx, centre 500.5 + 4dy.
    const double width = 1001.0 + 4.0 * dx;
    const double centre = 500.5 + 4.0 * dy;
    // With dx = 10 and dy = 5 the width is 1041 and the centre 520.5, which gives the range 0 to
    // 1040. The lower bound stays at 0 because the half width and the centre both grow by 20.
    const VoiRange expected{centre - 0.5 - (width - 1.0) / 2.0, centre - 0.5 + (width - 1.0) / 2.0};
    ASSERT_TRUE(stack->getProperties().voiRange);
    EXPECT_DOUBLE_EQ(stack->getProperties().voiRange->lower, expected.lower);
    EXPECT_DOUBLE_EQ(stack->getProperties().voiRange->upper, expected.upper);

    // Row 60 is well away from the landmark's row, so these columns hold plain ramp values: 100,
    // 400, 600 and 900.
    const std::vector<int> probes{10, 40, 60, 90};
    const QImage screen = screenOf(stack, QStringLiteral("view_tools_window_level"), [&](const QImage& image) {
        const QPointF at = canvasOfVoxel(probes[1], 60);
        // Column 40 holds 400, which is grey 102 in the old range and 98 in the new one. With a
        // tolerance of 2, a frame drawn before the drag is not accepted.
        return std::abs(gl::greyAt(image, int(at.x()), int(at.y())) - expectedGrey(10.0 * probes[1], expected)) <= 2;
    });
    for (const int i : probes) {
        const QPointF at = canvasOfVoxel(i, 60);
        EXPECT_NEAR(gl::greyAt(screen, int(at.x()), int(at.y())), expectedGrey(10.0 * i, expected), 2) << i;
    }
}

TEST_F(ViewToolsWidgets, AltDragMovesTheLandmarkAndShiftDragZooms)
{
    // Taken before the drag, because the same call afterwards gives the moved position.
    const QPointF landmark = canvasOfVoxel(kLandmarkI, kLandmarkJ);
    const QPoint shift(30, 40);
    drag(stack, Qt::AltModifier, QPoint(100, 300), QPoint(100, 300) + shift);
    const QPointF moved = canvasOfVoxel(kLandmarkI, kLandmarkJ);
    EXPECT_NEAR(moved.x() - landmark.x(), shift.x(), 0.75);
    EXPECT_NEAR(moved.y() - landmark.y(), shift.y(), 0.75);
    const QImage panned = screenOf(stack, QStringLiteral("view_tools_pan"), [&](const QImage& image) {
        return gl::greyAt(image, int(moved.x()), int(moved.y())) > 245;
    });
    EXPECT_GT(gl::greyAt(panned, int(moved.x()), int(moved.y())), 245);
    // The image moved to the right, so the landmark's old place now shows a column left of 70. Its
    // value is below 700, which is grey 179 at most in the range 0 to 1000.
    EXPECT_LT(gl::greyAt(panned, int(landmark.x()), int(landmark.y())), 245);

    // One drag step of dy = 40 on a 400 pixel canvas scales by 1 - 5 * 40 / 400 = 0.5: the
    // landmark's distance from the view centre doubles.
    const QPointF centre(stack->width() / 2.0, stack->height() / 2.0);
    // Measured from the landmark's position after the pan, since the zoom starts from that camera.
    const double before = std::hypot(moved.x() - centre.x(), moved.y() - centre.y());
    drag(stack, Qt::ShiftModifier, QPoint(200, 100), QPoint(200, 140));
    const QPointF zoomed = canvasOfVoxel(kLandmarkI, kLandmarkJ);
    const double after = std::hypot(zoomed.x() - centre.x(), zoomed.y() - centre.y());
    EXPECT_NEAR(after / before, 2.0, 0.02);
    const QImage screen = screenOf(stack, QStringLiteral("view_tools_zoom"), [&](const QImage& image) {
        return gl::greyAt(image, int(zoomed.x()), int(zoomed.y())) > 245;
    });
    EXPECT_GT(gl::greyAt(screen, int(zoomed.x()), int(zoomed.y())), 245);
}

TEST_F(ViewToolsWidgets, WheelShowsTheNextImageAndStepsAnMprSlice)
{
    // Collects the slice events of the coronal viewport alone; the other two MPR viewports are
    // filtered out by id. It is declared before the subscription because the listener writes to it
    // by reference.
    std::vector<std::array<int, 3>> seen;
    auto subscription =
        RenderingEngine::instance()->eventTarget().addEventListener<render::events::MprViewportActiveSliceChangedEvent>(
            [&](const render::events::MprViewportActiveSliceChangedEvent& event) {
                if (event.viewportId == QLatin1String("mpr-2-1"))
                    seen.push_back({event.row, event.column, event.sliceIndex});
            });
    // One notch is an angle of 120, and there is no pixel delta. sendEvent delivers the event
    // before it returns, so the caller can check the viewport's index straight away.
    auto wheel = [](QWidget* widget, int angle) {
        const QPointF at(200, 200);
        QWheelEvent event(at, widget->mapToGlobal(at), QPoint(), QPoint(0, angle), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QApplication::sendEvent(widget, &event);
    };
    QTest::mouseMove(stack, QPoint(200, 200));
    // One step backward (towards the user) shows the next image.
    wheel(stack, -120);
    EXPECT_EQ(stack->getCurrentImageIdIndex(), 1);
    const QImage screen = screenOf(stack, QStringLiteral("view_tools_wheel"), [&](const QImage& image) {
        const QPointF at = canvasOfVoxel(50, 50);
        // The flat second image is grey 1 (5 * 256 / 1000 = 1.28), while the first image has grey
        // 128 at column 50. A grab that still shows the first image is therefore refused.
        return std::abs(gl::greyAt(image, int(at.x()), int(at.y())) - expectedGrey(5.0, {0.0, 1000.0})) <= 2;
    });
    const QPointF at = canvasOfVoxel(50, 50);
    EXPECT_NEAR(gl::greyAt(screen, int(at.x()), int(at.y())), expectedGrey(5.0, {0.0, 1000.0}), 2);

    VolumeViewport* coronal = mprs[1];
    QTest::mouseMove(coronal, QPoint(200, 200));
    const int slice = coronal->getSliceIndex();
    // At slice 0 the wheel is turned the other way, so that there is a slice to step to. For that
    // reason the check below compares only the distance, not the direction.
    wheel(coronal, slice > 0 ? 120 : -120);
    EXPECT_EQ(std::abs(coronal->getSliceIndex() - slice), 1);
    ASSERT_EQ(seen.size(), 1u);
    // Row 2 and column 1 match the id mpr-2-1, and the event must carry the index the viewport has
    // now. The size check above also makes sure that one notch sends a single event.
    EXPECT_EQ(seen[0], (std::array<int, 3>{2, 1, coronal->getSliceIndex()}));
}

TEST_F(ViewToolsWidgets, ScaleBarsOnFiveHundredMillimetres)
{
    // The square stack cell shows 500 mm across and down.
    ASSERT_EQ(stack->width(), stack->height());
    auto camera = *stack->getCamera();
    // The parallel scale is half the visible height in millimetres, so 250 shows 500 mm from top
    // to bottom. The width is the same only because the cell is square, which is asserted first.
    camera.parallelScale = 250.0;
    stack->setCamera(camera);
    stack->refreshRenderWindow();
    // Reads the world points under the two bottom corners, to confirm the 500 mm across from the
    // viewport itself before any bar length is judged.
    const auto corners = [&] {
        return std::make_pair(*stack->canvasToWorld(QPointF(0, stack->height())),
                              *stack->canvasToWorld(QPointF(stack->width(), stack->height())));
    }();
    ASSERT_NEAR(std::abs(corners.second[0] - corners.first[0]), 500.0, 1.0)
        << corners.first[0] << " " << corners.first[1] << " " << corners.second[0] << " " << corners.second[1];
    ToolService::instance().updateDefaultScaleOverlayVisible(true);
    runRenderPasses();
    const auto& texts = stack->overlay()->texts();
    const QString bottom = QStringLiteral("ScaleOverlay-%1-bottom").arg(stackId);
    const QString right = QStringLiteral("ScaleOverlay-%1-right").arg(stackId);
    ASSERT_TRUE(texts.contains(bottom + "-text-text"));
    EXPECT_EQ(texts.value(bottom + "-text-text").lines, QList<QString>{"25 cm"});
    EXPECT_EQ(texts.value(right + "-text-text").lines, QList<QString>{"10 cm"});
    const auto& lines = stack->overlay()->lines();
    // A copy, not a reference, so it still holds the old position when the bar is compared after
    // the pan.
    const auto bar = lines.value(bottom + "-line");
    EXPECT_NEAR(bar.start.y(), stack->height() - 12.0, 1e-9);
    // 250 mm of 500 mm across: half the canvas, centred.
    EXPECT_NEAR(bar.end.x() - bar.start.x(), stack->width() / 2.0, 2.0);
    // Tick 23 is the last for the 25 cm bar, which fits one tick at each inner centimetre counted
    // from 0. By the same count the 10 cm bar reaches tick 8.
    EXPECT_TRUE(lines.contains(bottom + "-tick-23"));
    EXPECT_FALSE(lines.contains(bottom + "-tick-24"));
    EXPECT_TRUE(lines.contains(right + "-tick-8"));

    // A one-pixel line on a half-pixel row spreads over two rows: the brightest of the rows
    // around the bar, on the dark left part of the image.
    const int barX = stack->width() / 4 + 7;
    const int barY = stack->height() - 12;
    // Returns the brightest or darkest grey in the five rows centred on the bar at column barX.
    // The start value is the opposite extreme, so the first row read replaces it or equals it.
    const auto extremeAcross = [&](const QImage& image, bool brightest) {
        int value = brightest ? 0 : 255;
        for (int y = barY - 2; y <= barY + 2; ++y)
            value = brightest ? std::max(value, gl::greyAt(image, barX, y)) : std::min(value, gl::greyAt(image, barX, y));
        return value;
    };
    const QImage screen = screenOf(stack, QStringLiteral("view_tools_scale_bars"),
                                   [&](const QImage& image) { return extremeAcross(image, true) > 180; });
    // Twenty rows above the bar the bare image shows. Column 107 of a 400 pixel canvas falls near
    // voxel column 26, whose value of 260 is grey 66, so a bar above 180 stands out clearly.
    EXPECT_LT(gl::greyAt(screen, barX, barY - 20), 90);
    EXPECT_GT(extremeAcross(screen, true), 180);
    const QRgb whitish = screen.pixel(barX, barY);
    EXPECT_NEAR(qRed(whitish), qBlue(whitish), 4) << "white, not tinted";

    // Panning leaves the bars where they are.
    drag(stack, Qt::AltModifier, QPoint(100, 200), QPoint(160, 230));
    // The bar is laid out on the canvas and not in the image, so a pan of 60 by 30 pixels must
    // leave both coordinates unchanged.
    const auto panned = stack->overlay()->lines().value(bottom + "-line");
    EXPECT_NEAR(panned.start.x(), bar.start.x(), 1e-6);
    EXPECT_NEAR(panned.start.y(), bar.start.y(), 1e-6);

    // Inverted: dark bars on the light background.
    auto properties = stack->getProperties();
    properties.invert = true;
    stack->setProperties(properties, false);
    // Asks for the annotations of this viewport to be drawn again, so that the overlay's line is
    // read after the inversion has been set.
    render::tools::triggerAnnotationRenderForViewportIds({stackId});
    runRenderPasses();
    EXPECT_EQ(stack->overlay()->lines().value(bottom + "-line").color, QColor(18, 23, 30));
    const QImage inverted = screenOf(stack, QStringLiteral("view_tools_scale_bars_inverted"),
                                     [&](const QImage& image) { return extremeAcross(image, false) < 120; });
    // After the pan the image under barX is darker still, near voxel column 11 and grey 28.
    // Inverted, that is about 227, well above the bound, and the bar is now the darkest thing in
    // its rows.
    EXPECT_GT(gl::greyAt(inverted, barX, barY - 20), 170);
    EXPECT_LT(extremeAcross(inverted, false), 120);
}

TEST_F(ViewToolsWidgets, PlainLeftDragStillDrawsALength)
{
    const QString selector = render::tools::getAnnotationGroupSelectorForViewport(stackId);
    // Counted before the drag, so that the test asks for one more length instead of relying on an
    // empty state.
    const auto before = render::tools::stateManagement::getAnnotations(QStringLiteral("Length"), selector).size();
    const VoiRange range = *stack->getProperties().voiRange;
    const Vec3 focal = stack->getCamera()->focalPoint;
    // Without a modifier the drag must go to the primary tool, so the window range and the focal
    // point saved above serve to show that no view tool took it.
    drag(stack, Qt::NoModifier, QPoint(80, 120), QPoint(220, 260));
    const auto lengths = render::tools::stateManagement::getAnnotations(QStringLiteral("Length"), selector);
    ASSERT_EQ(lengths.size(), before + 1);
    EXPECT_EQ(lengths.last()->handlePoints.size(), 2);
    // Neither the window nor the camera moved.
    EXPECT_EQ(*stack->getProperties().voiRange, range);
    EXPECT_EQ(stack->getCamera()->focalPoint, focal);
    // Annotations live in global state, so the drawn length is removed before another test counts
    // or draws.
    render::tools::stateManagement::removeAllAnnotations();
}

namespace {

// A region tool made primary through the service and dragged from `from` to `to` on the stack
// cell: the area (or lengths) it should store, from the drag's own geometry in millimetres, and a
// canvas point its outline passes through.
struct RegionDrawing {
    // Serves both as the name given to the service and as the name under which the annotations are
    // looked up.
    const char* toolName;
    const char* statKey;
    std::function<double(double dx, double dy)> expected; // dx, dy in mm
    std::function<QPointF(QPointF from, QPointF to)> onOutline;
};

} // namespace

TEST_F(ViewToolsWidgets, RegionToolsDrawThroughTheServiceGroups)
{
    const QString selector = render::tools::getAnnotationGroupSelectorForViewport(stackId);
    const auto lengthsBefore = render::tools::stateManagement::getAnnotations(QStringLiteral("Length"), selector).size();
    const QPoint from(140, 150);
    const QPoint to(230, 210);
    // The parallel scale is half the canvas height in millimetres. At 250 on 400 pixels, for
    // example, a pixel is 1.25 mm and the 90 by 60 pixel drag is 112.5 by 75 mm.
    const double mmPerPixel = 2.0 * stack->getCamera()->parallelScale / stack->height();
    const double dx = (to.x() - from.x()) * mmPerPixel;
    const double dy = (to.y() - from.y()) * mmPerPixel;
    // For this drag the outline points are: the circle's rightmost point, about (248, 150), with
    // the drag's length of 108 pixels as radius; the ellipse's lowest point (140, 210), with 90
    // and 60 as half axes; the middle of the rectangle's top edge (185, 150); and a quarter of the
    // way along the long axis (162.5, 165), short of its middle.
    const RegionDrawing drawings[] = {
        {"CircleROI", "area", [](double x, double y) { return std::numbers::pi * (x * x + y * y); },
         [](QPointF f, QPointF t) { return f + QPointF(std::hypot(t.x() - f.x(), t.y() - f.y()), 0.0); }},
        // Drawn from its centre out to a corner of its box.
        {"EllipticalROI", "area", [](double x, double y) { return std::numbers::pi * x * y; },
         [](QPointF f, QPointF t) { return QPointF(f.x(), t.y()); }},
        {"RectangleROI", "area", [](double x, double y) { return x * y; },
         [](QPointF f, QPointF t) { return QPointF((f.x() + t.x()) / 2.0, f.y()); }},
        {"Bidirectional", "length", [](double x, double y) { return std::hypot(x, y); },
         [](QPointF f, QPointF t) { return f + (t - f) / 4.0; }},
    };
    const QColor selected(26, 212, 255); // the service's selected and highlighted colour
    // Looks through the five by five pixels around the point, since an antialiased line may fall
    // beside it. The image's own greys cannot match: the red must be below 86 and the blue above
    // 195, and in a grey the two are equal.
    const auto colourAt = [&](const QImage& image, QPointF at) {
        for (int y = -2; y <= 2; ++y)
            for (int x = -2; x <= 2; ++x) {
                const QPoint p = at.toPoint() + QPoint(x, y);
                if (!image.rect().contains(p))
                    continue;
                const QColor c(image.pixel(p));
                if (std::abs(c.red() - selected.red()) < 60 && std::abs(c.green() - selected.green()) < 60
                    && std::abs(c.blue() - selected.blue()) < 60)
                    return true;
            }
        return false;
    };
    for (const RegionDrawing& row : drawings) {
        SCOPED_TRACE(row.toolName);
        const QString tool = QString::fromLatin1(row.toolName);
        ASSERT_TRUE(ToolService::instance().setPrimaryTool(tool));
        EXPECT_EQ(render::tools::ToolGroupManager::instance().getToolGroupForViewport(stackId)
                      ->getActivePrimaryMouseButtonTool(),
                  tool);
        drag(stack, Qt::NoModifier, from, to);
        const auto drawn = render::tools::stateManagement::getAnnotations(tool, selector);
        // Exactly one, because each round removes its annotations at the end. A leftover would
        // also make front() the wrong one.
        ASSERT_EQ(drawn.size(), 1);
        ASSERT_EQ(drawn.front()->cachedStats.size(), 1);
        const QVariantMap stats = drawn.front()->cachedStats.begin().value().toMap();
        const double expected = row.expected(dx, dy);
        // The tolerance of 2 percent is relative, so it suits areas in square millimetres as well
        // as the length in millimetres.
        EXPECT_NEAR(stats.value(QString::fromLatin1(row.statKey)).toDouble(), expected, 0.02 * expected);
        if (tool == QLatin1String("Bidirectional")) {
            // The short axis laid across the long one while drawing: two thirds of it.
            EXPECT_NEAR(stats.value(QStringLiteral("width")).toDouble(), expected * 2.0 / 3.0, 0.02 * expected);
        } else {
            // Pixel statistics over the region as well: the image's values run from 0 to 990.
            ASSERT_TRUE(stats.contains(QStringLiteral("mean")));
            // Loose bounds on purpose: they show that pixel values under the region were read,
            // without depending on which pixels at the edge are counted.
            EXPECT_GT(stats.value(QStringLiteral("mean")).toDouble(), 0.0);
            EXPECT_LT(stats.value(QStringLiteral("mean")).toDouble(), 990.0);
        }
        const QPointF outline = row.onOutline(QPointF(from), QPointF(to));
        const QImage screen = screenOf(stack, QStringLiteral("view_tools_region_%1").arg(tool),
                                       [&](const QImage& image) { return colourAt(image, outline); });
        EXPECT_TRUE(colourAt(screen, outline)) << "outline at " << outline.x() << "," << outline.y();
        // The next tool starts its drag at the same point, where this region would otherwise still
        // lie under the pointer.
        render::tools::stateManagement::removeAllAnnotations();
        runRenderPasses();
    }
    // A plain left drag drew a region each time, never a length.
    EXPECT_EQ(render::tools::stateManagement::getAnnotations(QStringLiteral("Length"), selector).size(), lengthsBefore);
    // The service is shared by the whole program, so the primary tool is set back to the length
    // tool that a plain drag uses in the other tests.
    ASSERT_TRUE(ToolService::instance().setPrimaryTool(QStringLiteral("Length")));
}
