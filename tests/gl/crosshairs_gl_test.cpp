// The MPR crosshairs on three real MPR viewports in the tool service's "mpr" group: reference
// lines against geometry computed here from the cameras, the press and drag operations through
// the engine's pointer events and the real widgets, the hover cursor and the slab trace.
#include "gl_test_support.h"
#include "tool_service_gl_support.h"
#include "render/core/annotation_overlay.h"
#include "render/core/events/render_events.h"
#include "render/core/rendering_engine.h"
#include "render/core/volume_viewport.h"
#include "render/tools/crosshairs_tool.h"
#include "render/tools/cursors/svg_cursor.h"
#include "render/tools/state.h"
#include "render/tools/stateManagement/annotation_rendering_engine.h"
#include "render/tools/tool_group.h"
#include "render/tools/tool_group_manager.h"
#include "services/tool_service.h"
#include "support/render_fixtures.h"
#include "support/child_test.h"

#include <gtest/gtest.h>

#include <QGridLayout>
#include <QMouseEvent>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include <vtkImageResliceMapper.h>
#include <vtkImageSlice.h>

#include <cmath>
#include <vector>

namespace {

namespace gl = velmora::test::gl;
using render::core::Camera;
using render::tools::CrosshairsTool;
using services::ToolService;
using velmora::test::render::Geometry;
using Vec3 = std::array<double, 3>;

// Shows one synthetic volume in three linked viewports and checks the crosshairs against camera
// maths done in the test. The fixture starts the tool service, caches the volume, builds and fills
// the viewports, and only then turns the crosshairs on, so each test body begins with a centre and
// cached line geometry. Tests take their press points from that geometry and send input either as
// real widget mouse events or as pointer events on the engine's event target. They then compare
// cameras, slab thickness, cursors or screen pixels with expected values. The slab trace needs its
// own environment, so one test starts this same program again as a child process.
constexpr int kCell = 360;

Vec3 sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Vec3 add(const Vec3& a, const Vec3& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
Vec3 mul(const Vec3& a, double s) { return {a[0] * s, a[1] * s, a[2] * s}; }
double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
// Right-handed product: swapping the arguments flips the sign, which matters for the screen axis
// in project and for the turning sense in rotated.
Vec3 cross(const Vec3& a, const Vec3& b)
{
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
// Divides by the length without a check, so the argument must not be the zero vector. Callers pass
// plane normals or the cross product of two planes that are not parallel.
Vec3 unit(const Vec3& a) { return mul(a, 1.0 / std::sqrt(dot(a, a))); }

// Parallel projection from the camera alone: the canvas point of a world point.
QPointF project(const Camera& camera, QSize widget, const Vec3& world)
{
    // Up cross normal points to the right of the screen: up (0, -1, 0) with normal (0, 0, -1)
    // gives (1, 0, 0). Both camera vectors must be perpendicular and of unit length, or the
    // projected offsets come out scaled.
    const Vec3 right = cross(camera.viewUp, camera.viewPlaneNormal);
    const Vec3 offset = sub(world, camera.focalPoint);
    // The parallel scale is half the visible height in world units. A widget 360 pixels high with
    // a scale of 60 therefore shows 120 mm, at 3 pixels per millimetre. The same factor serves
    // both axes because the pixels are square.
    const double perMillimetre = widget.height() / (2.0 * camera.parallelScale);
    // The focal point lands in the middle of the widget. Canvas y grows downwards, so the part
    // along the up vector is subtracted.
    return {widget.width() / 2.0 + dot(offset, right) * perMillimetre,
            widget.height() / 2.0 - dot(offset, camera.viewUp) * perMillimetre};
}

// Rodrigues' formula, written out here rather than taken from the tool.
Vec3 rotated(const Vec3& v, const Vec3& axis, double angle)
{
    // Normalised here, so a caller may pass an axis of any length except zero.
    const Vec3 k = unit(axis);
    // The three terms are the turned perpendicular part, its sideways part and the share along the
    // axis, which stays put. Turning (1, 0, 0) by 90 degrees about (0, 0, 1) gives (0, 1, 0): the
    // cosine term vanishes, the cross product supplies y and the axis share is zero.
    return add(add(mul(v, std::cos(angle)), mul(cross(k, v), std::sin(angle))), mul(k, dot(k, v) * (1 - std::cos(angle))));
}

// Delivers queued calls to their receivers at once, without running the event loop. Tests call it
// before reading geometry or handles that depend on work queued by an earlier step.
void runRenderPasses()
{
    for (int i = 0; i < 3; ++i)
        QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
}

// Pointer events as the interactor style sends them, with world points chosen by the test.
struct PointerEvents {
    QString viewportId;
    // The press point: set on a down event and sent unchanged with each later drag and up.
    render::events::InteractionEventPoints start;
    // The point of the previous event, from which the next deltas are measured. Tests also read it
    // to release exactly where the last drag ended.
    render::events::InteractionEventPoints last;

    // Fills one event of type E and hands it to the engine's event target, bypassing the widget.
    // Canvas and world points are separate arguments, so a test can hold one still while it moves
    // the other, as the slab tests do.
    template <typename E>
    void send(QPointF canvas, std::optional<Vec3> world)
    {
        E event;
        event.viewportId = viewportId;
        event.mouseButton = render::events::MouseButton::Primary;
        event.modifierKey = render::events::ModifierKey::None;
        render::events::InteractionEventPoints current{canvas, world};
        // A press starts a new gesture, so both stored points jump to it first and the deltas of
        // the down event come out as zero.
        if (std::is_same_v<E, render::events::MouseDownEvent>) {
            start = current;
            last = current;
        }
        event.startPoints = start;
        event.lastPoints = last;
        event.currentPoints = current;
        event.deltaPoints.canvas = canvas - last.canvas;
        // A world delta needs both ends. If either point has no world position, the delta keeps
        // its default value.
        if (world && last.world)
            event.deltaPoints.world = sub(*world, *last.world);
        RenderingEngine::instance()->eventTarget().dispatchEvent(event);
        // Updated only after the dispatch, so that the event still carried the previous point and
        // each delta covers a single step.
        last = current;
    }
    void down(QPointF canvas, std::optional<Vec3> world) { send<render::events::MouseDownEvent>(canvas, world); }
    void drag(QPointF canvas, std::optional<Vec3> world) { send<render::events::MouseDragEvent>(canvas, world); }
    void up(QPointF canvas, std::optional<Vec3> world) { send<render::events::MouseUpEvent>(canvas, world); }
};

// The parameter chooses the volume: false for one aligned with the world axes, true for one turned
// 30 degrees about z. Expected values come from the live cameras, so nearly all checks are shared
// by both cases.
class Crosshairs : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        const std::string testName = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // The parameterised name carries a suffix such as "/AxisAligned", hence the comparison by
        // prefix. The child body runs only with its environment variable set and only for the
        // aligned volume. The skip leaves before anything is created, yet TearDown still runs, so
        // TearDown must cope with an empty view list.
        if (testName.rfind("DISABLED_SlabTraceChild", 0) == 0 &&
            (!qEnvironmentVariableIsSet("VELMORA_CROSSHAIRS_TRACE_CHILD") || GetParam()))
            GTEST_SKIP() << "child of CrosshairsTrace.SlabLineInItsOwnProcess";
        // As the program starts: the service first, then the viewports the cells make.
        ASSERT_TRUE(gl::startToolServiceWithFreshGroups());

        // Forty voxels of 2 mm make an 80 mm cube that starts at -40 on each axis, so the world
        // origin lies inside the aligned volume.
        Geometry geometry;
        geometry.dims = {40, 40, 40};
        geometry.spacing = {2.0, 2.0, 2.0};
        geometry.origin = {-40.0, -40.0, -40.0};
        if (GetParam()) {
            // Oblique: rows and columns turned 30 degrees about z, slices along z.
            const double c = std::cos(M_PI / 6), s = std::sin(M_PI / 6);
            geometry.direction = {c, s, 0, -s, c, 0, 0, 0, 1};
        }
        // Blocks of five voxels, 10 mm wide, alternate between 0 and 300. Voxel (0, 0, 0) has
        // block sum 0 and gets 0, while voxel (5, 0, 0) has sum 1 and gets 300.
        volumeId = velmora::test::render::cacheTestVolume(
            geometry, [](int i, int j, int k) { return (i / 5 + j / 5 + k / 5) % 2 ? 300.0 : 0.0; });

        auto* layout = new QGridLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        const std::pair<const char*, render::cache::VolumeOrientation> cells[] = {
            {"mpr-1-1", render::cache::VolumeOrientation::Axial},
            {"mpr-2-1", render::cache::VolumeOrientation::Coronal},
            {"mpr-1-2", render::cache::VolumeOrientation::Sagittal}};
        // Here x is the row and y the column, in the order addWidget takes them. {1, 0} puts the
        // coronal view below the axial one and {0, 1} puts the sagittal view to its right; the
        // fourth cell stays empty.
        const QPoint places[] = {{0, 0}, {1, 0}, {0, 1}};
        for (int n = 0; n < 3; ++n) {
            const QString id = QString::fromLatin1(cells[n].first);
            RenderingEngine::instance()->addViewport(id, RenderViewportType::Volume);
            VolumeViewport* viewport = RenderingEngine::instance()->getVolumeViewport(id);
            viewport->setOrientation(cells[n].second);
            layout->addWidget(viewport, places[n].x(), places[n].y());
            // The position in this vector is what axial(), coronal() and sagittal() rely on, so
            // the order of the cells table must not change without them.
            views.push_back(viewport);
        }
        // With no margins or spacing, each of the four cells gets about 360 by 360 pixels. The
        // pixel offsets used by the tests must stay inside that.
        window.resize(2 * kCell, 2 * kCell);
        ASSERT_TRUE(gl::showAndWait(window));
        window.raise();
        window.activateWindow();
        for (VolumeViewport* viewport : views) {
            viewport->setVolumes({render::cache::VolumeInput{volumeId}});
            // The range spans exactly the two voxel values, 0 and 300.
            viewport->setProperties({render::core::VoiRange{0, 300}, 0, std::nullopt}, true);
            viewport->refreshRenderWindow();
        }
        // Comes after all three viewports hold the volume, and the tool is looked up only
        // afterwards.
        ASSERT_TRUE(ToolService::instance().setMprCrosshairsEnabled(true));
        tool = dynamic_cast<CrosshairsTool*>(
            render::tools::ToolGroupManager::instance().getToolGroup("mpr")->getTool("Crosshairs"));
        ASSERT_NE(tool, nullptr);
        // Lets queued work finish here, because the first test reads the cached geometry without a
        // pass of its own.
        runRenderPasses();
    }

    void TearDown() override
    {
        // The crosshairs go off while the viewports still exist, since they work on those
        // viewports.
        ToolService::instance().setMprCrosshairsEnabled(false);
        // This flag lives in a process-wide singleton. A test that stopped in the middle of a drag
        // would otherwise leave it set for the next one.
        render::tools::State::instance().setInteractingWithTool(false);
        window.hide();
        for (VolumeViewport* viewport : views) {
            // Unregistered before the delete, so the engine holds no entry for a dead viewport.
            // Deleting a child widget also takes it out of the window, which therefore does not
            // delete it a second time.
            RenderingEngine::instance()->removeViewport(viewport->id());
            delete viewport;
        }
        // Carries out pending deleteLater requests now rather than during the next test.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    VolumeViewport* axial() const { return views[0]; }
    VolumeViewport* coronal() const { return views[1]; }
    VolumeViewport* sagittal() const { return views[2]; }

    // Where the tool centre should appear, from the test's own projection. A centre must exist, as
    // the optional is read without a check.
    QPointF centreOn(VolumeViewport* viewport) const
    {
        return project(*viewport->getCamera(), viewport->size(), *tool->getToolCenter());
    }

    // Finds the line that the plane of the second viewport draws in the first. It returns a copy,
    // so tests keep the geometry from before the press while a drag changes the cached one.
    // Without a match it records a failure and returns a default geometry, and the test runs on.
    CrosshairsTool::ReferenceLineGeometry lineIn(VolumeViewport* viewport, VolumeViewport* other) const
    {
        for (const auto& g : tool->cachedGeometry(viewport->id())) {
            if (g.viewportId == other->id())
                return g;
        }
        ADD_FAILURE() << "no line of " << other->id().toStdString() << " in " << viewport->id().toStdString();
        return {};
    }

    QWidget window;
    QString volumeId;
    std::vector<VolumeViewport*> views;
    CrosshairsTool* tool = nullptr;
};

} // namespace

TEST_P(Crosshairs, LinesCrossAtTheCentreAlongThePlaneIntersections)
{
    ASSERT_TRUE(tool->getToolCenter());
    for (VolumeViewport* viewport : views) {
        const Camera camera = *viewport->getCamera();
        const QPointF centre = centreOn(viewport);
        const auto geometries = tool->cachedGeometry(viewport->id());
        // One line for each of the other two viewports, none for the viewport's own plane.
        ASSERT_EQ(geometries.size(), 2) << viewport->id().toStdString();
        for (const auto& g : geometries) {
            SCOPED_TRACE(viewport->id().toStdString() + " / " + g.viewportId.toStdString());
            VolumeViewport* other = RenderingEngine::instance()->getVolumeViewport(g.viewportId);
            EXPECT_NEAR(g.center.x(), centre.x(), 0.5);
            EXPECT_NEAR(g.center.y(), centre.y(), 0.5);
            // The intersection of the two planes, projected here by the test's own camera maths.
            const Vec3 along = cross(camera.viewPlaneNormal, other->getCamera()->viewPlaneNormal);
            // The 50 mm are arbitrary: the second point only gives the line a direction on the
            // canvas, and its length is divided out below.
            const QPointF far = project(camera, viewport->size(), add(*tool->getToolCenter(), mul(unit(along), 50.0)));
            QPointF expected = far - centre;
            expected /= std::hypot(expected.x(), expected.y());
            // A line has no sign, so the absolute value accepts either direction. A dot product of
            // 0.999 between unit vectors allows an angle of about 2.6 degrees.
            EXPECT_NEAR(std::abs(g.direction.x() * expected.x() + g.direction.y() * expected.y()), 1.0, 1e-3);
            // The colour belongs to the plane that is cut, not to the viewport that shows the
            // line.
            const QString colour = other->orientation() == render::cache::VolumeOrientation::Coronal
                                       ? "rgb(244, 169, 80)"
                                       : other->orientation() == render::cache::VolumeOrientation::Sagittal
                                             ? "rgb(99, 102, 241)"
                                             : "rgb(20, 184, 166)";
            EXPECT_EQ(g.color, colour);
            ASSERT_FALSE(g.segments.isEmpty());
            // The key names the viewport drawn in first, then the one whose plane is drawn. The
            // hex colours below equal the rgb strings above: F4A950 is 244, 169, 80.
            const auto& line = viewport->overlay()->lines().value(
                QStringLiteral("crosshairs-%1-line-%2-line-0").arg(viewport->id(), g.viewportId));
            EXPECT_EQ(line.color, QColor::fromString(colour == "rgb(244, 169, 80)"   ? "#F4A950"
                                                     : colour == "rgb(99, 102, 241)" ? "#6366F1"
                                                                                     : "#14B8A6"));
        }
    }
    if (!GetParam()) {
        // Axis-aligned: in the axial view the coronal line is horizontal, the sagittal vertical.
        EXPECT_NEAR(std::abs(lineIn(axial(), coronal()).direction.y()), 0.0, 1e-6);
        EXPECT_NEAR(std::abs(lineIn(axial(), sagittal()).direction.x()), 0.0, 1e-6);
    }
    const QPoint origin = axial()->mapTo(&window, QPoint(0, 0));
    const auto g = lineIn(axial(), coronal());
    // Thirty pixels from the centre along the line, well inside the cell.
    const QPointF onLine = g.center + g.direction * 30.0;
    // The one-pixel line may fall between two rows and blends with the image: look a pixel or
    // two across it for the line's hue.
    const auto lineColourAcross = [&](const QImage& image) {
        for (int k = -2; k <= 2; ++k) {
            const QRgb p = image.pixel((onLine + origin + k * g.normal).toPoint());
            // rgb(244, 169, 80) blended with black or white keeps red over green over blue.
            if (qRed(p) - qBlue(p) > 40 && qRed(p) >= qGreen(p) && qGreen(p) >= qBlue(p) && qGreen(p) - qBlue(p) > 20)
                return true;
        }
        return false;
    };
    const QImage screen = gl::grabFromScreen(window, lineColourAcross);
    // Saved before the check, so a failing run still leaves its picture.
    gl::saveScreenshot(screen, GetParam() ? QStringLiteral("crosshairs_oblique") : QStringLiteral("crosshairs_axis_aligned"));
    EXPECT_TRUE(lineColourAcross(screen));
}

TEST_P(Crosshairs, DragAllMovesEveryPlaneThroughThePointer)
{
    const QPointF centre = centreOn(axial());
    // About 3.6 pixels from the centre: close enough to take hold of the centre itself rather than
    // of one of the lines.
    QTest::mousePress(axial(), Qt::LeftButton, Qt::NoModifier, centre.toPoint() + QPoint(3, 2));
    EXPECT_EQ(tool->activeInteractionState().operation, CrosshairsTool::Operation::DragAll);
    const QPoint to = (centre + QPointF(40, -25)).toPoint();
    QTest::mouseMove(axial(), to);
    QTest::mouseRelease(axial(), Qt::LeftButton, Qt::NoModifier, to);
    QTest::mouseMove(axial(), to);
    EXPECT_FALSE(render::tools::State::instance().isInteractingWithTool());
    const Vec3 centreNow = *tool->getToolCenter();
    // Within a pixel of the release point: the interactor counts rows from the bottom.
    const Vec3 expected = *axial()->canvasToWorld(QPointF(to));
    // The inverse of the scale in project. It turns the pixel tolerance into millimetres for
    // whatever zoom the camera has.
    const double millimetresPerPixel = 2.0 * axial()->getCamera()->parallelScale / axial()->height();
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(centreNow[i], expected[i], 1.5 * millimetresPerPixel);
    for (VolumeViewport* viewport : views) {
        const Camera camera = *viewport->getCamera();
        // The dot product is the distance of the new centre from the viewing plane, so zero means
        // that the plane passes through it.
        EXPECT_NEAR(dot(sub(centreNow, camera.focalPoint), camera.viewPlaneNormal), 0.0, 1e-6)
            << viewport->id().toStdString();
    }
}

TEST_P(Crosshairs, DragMovesOnlyTheTargetPlaneAlongItsNormal)
{
    const auto g = lineIn(axial(), coronal());
    // Sixteen pixels along the line is far enough from the centre to start Drag instead of
    // DragAll.
    const QPointF press = g.center + 16.0 * g.direction;
    const Camera axialBefore = *axial()->getCamera();
    const Camera sagittalBefore = *sagittal()->getCamera();
    const Camera coronalBefore = *coronal()->getCamera();
    PointerEvents pointer{axial()->id()};
    pointer.down(press, axial()->canvasToWorld(press));
    ASSERT_EQ(tool->activeInteractionState().operation, CrosshairsTool::Operation::Drag);
    // The pointer also slides 10 pixels along the line. That part must have no effect, because
    // only movement along the normal of the target plane counts.
    const QPointF to = press + 24.0 * g.normal + 10.0 * g.direction;
    const Vec3 from = *axial()->canvasToWorld(press);
    const Vec3 toWorld = *axial()->canvasToWorld(to);
    pointer.drag(to, toWorld);
    pointer.up(to, toWorld);
    const Camera coronalAfter = *coronal()->getCamera();
    // The signed distance the coronal plane should travel: the world movement projected onto its
    // normal as it was before the drag.
    const double d = dot(sub(toWorld, from), coronalBefore.viewPlaneNormal);
    // Guards the comparison below. With a travel near zero, a tool that ignored the drag would
    // pass as well.
    EXPECT_GT(std::abs(d), 5.0);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(coronalAfter.focalPoint[i], coronalBefore.focalPoint[i] + d * coronalBefore.viewPlaneNormal[i], 1e-6);
        EXPECT_NEAR(axial()->getCamera()->focalPoint[i], axialBefore.focalPoint[i], 1e-9);
        EXPECT_NEAR(sagittal()->getCamera()->focalPoint[i], sagittalBefore.focalPoint[i], 1e-9);
    }
}

TEST_P(Crosshairs, RotateTurnsTheTargetNormalAboutTheSourceNormalBySlowSteps)
{
    runRenderPasses();
    const auto g = lineIn(axial(), coronal());
    ASSERT_FALSE(g.rotationHandles.isEmpty());
    const QPointF centre = g.center;
    const QPointF handle = g.rotationHandles.last();
    const Camera before = *coronal()->getCamera();
    const Vec3 axis = axial()->getCamera()->viewPlaneNormal;
    PointerEvents pointer{axial()->id()};
    pointer.down(handle, axial()->canvasToWorld(handle));
    ASSERT_EQ(tool->activeInteractionState().operation, CrosshairsTool::Operation::Rotate);
    // Thirty steps of 0.004 rad each: every one alone rounds to nothing.
    const QPointF arm = handle - centre;
    // Keeping the pointer on a circle through the handle makes every step a pure change of angle.
    const double radius = std::hypot(arm.x(), arm.y());
    const double start = std::atan2(arm.y(), arm.x());
    const int steps = 30;
    const double step = 0.004;
    for (int n = 1; n <= steps; ++n) {
        // Each angle is counted from the start rather than added to the previous point, so no
        // error builds up. The last step stands at 30 times 0.004, which is 0.12 rad or nearly 7
        // degrees.
        const QPointF p = centre + radius * QPointF(std::cos(start + n * step), std::sin(start + n * step));
        pointer.drag(p, axial()->canvasToWorld(p));
    }
    pointer.up(pointer.last.canvas, pointer.last.world);
    // A canvas turn of +a (y down) turns the plane by -a about the viewed normal.
    const Vec3 expected = rotated(before.viewPlaneNormal, axis, -steps * step);
    const Vec3 actual = coronal()->getCamera()->viewPlaneNormal;
    // Rounding can lift the dot product of two unit vectors slightly above 1, where acos gives
    // NaN, hence the min.
    EXPECT_LT(std::acos(std::min(1.0, dot(expected, actual))), 0.006);
    // Shows that the small steps really added up: the plane must have turned by more than 0.1 of
    // the 0.12 rad.
    EXPECT_GT(std::acos(std::min(1.0, dot(before.viewPlaneNormal, actual))), 0.1);
    // A turn about the axis leaves the angle between normal and axis as it was, so the plane must
    // not tilt.
    EXPECT_NEAR(dot(actual, axis), dot(before.viewPlaneNormal, axis), 1e-9);
}

TEST_P(Crosshairs, SlabDragsWidenFromTheThinnestSlabAndSetTheBlendMode)
{
    runRenderPasses();
    const auto g = lineIn(axial(), coronal());
    ASSERT_EQ(g.slabHandles.size(), 4);
    const Vec3 n = coronal()->getCamera()->viewPlaneNormal;
    PointerEvents pointer{axial()->id()};
    const QPointF handle = g.slabHandles[3];
    pointer.down(handle, axial()->canvasToWorld(handle));
    ASSERT_EQ(tool->activeInteractionState().operation, CrosshairsTool::Operation::Slab);
    // Slow steps of 0.02 mm away from the centre plane; the grabbed face follows the pointer, so
    // each asks for 0.04 mm more, less than 0.1; the pointer stays clear of the line, which would
    // collapse the slab.
    Vec3 world = *axial()->canvasToWorld(handle);
    // The normal, signed to point from the centre plane towards the grabbed handle, so that adding
    // it always means outwards whichever side the handle is on.
    const Vec3 side = dot(sub(world, *tool->getToolCenter()), n) >= 0 ? n : mul(n, -1.0);
    const QPointF clearOfLine = handle + 12.0 * g.normal;
    for (int i = 0; i < 100; ++i) {
        world = add(world, mul(side, 0.02));
        pointer.drag(clearOfLine, world);
    }
    // The pointer travels 100 times 0.02, or 2 mm. The slab grows on both faces, by 4 mm, from
    // 0.05 to 4.05.
    EXPECT_NEAR(coronal()->getSlabThickness(), 0.05 + 100 * 2 * 0.02, 1e-6);
    auto* mapper = vtkImageResliceMapper::SafeDownCast(coronal()->getImageSlice()->GetMapper());
    ASSERT_NE(mapper, nullptr);
    // A widened slab shows the maximum along its depth; the thin slice further down goes back to
    // the mean.
    EXPECT_EQ(mapper->GetSlabType(), VTK_IMAGE_SLAB_MAX);
    // Back towards the centre plane narrows it again, down to the thin slice.
    for (int i = 0; i < 2; ++i) {
        // Two steps of 1 mm undo the 2 mm of travel, and the doubled effect brings 4.05 back to
        // 0.05.
        world = sub(world, mul(side, 1.0));
        pointer.drag(clearOfLine, world);
    }
    EXPECT_NEAR(coronal()->getSlabThickness(), 0.05, 1e-6);
    EXPECT_EQ(mapper->GetSlabType(), VTK_IMAGE_SLAB_MEAN);
    pointer.up(pointer.last.canvas, pointer.last.world);
}

TEST_P(Crosshairs, HoverCursorFollowsTheGeometryAndStaysWithinThreePixels)
{
    runRenderPasses();
    const QPointF centre = centreOn(axial());
    // Sends the move straight to the widget with no button held. QTest::mouseMove takes whole
    // pixels only, while these positions are fractional.
    auto hover = [&](QPointF at) {
        QMouseEvent move(QEvent::MouseMove, at, axial()->mapToGlobal(at), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(axial(), &move);
    };
    const auto dragCursor =
        render::tools::cursors::getDefinedSVGCursor("CrosshairsDrag", false, QColor(255, 209, 102));
    ASSERT_TRUE(dragCursor);
    hover(centre + QPointF(2, 1));
    EXPECT_EQ(tool->hoverOperationName(axial()->id()), "DragAll");
    // Compares the cursor images pixel by pixel, because custom cursors all report the same shape.
    EXPECT_EQ(axial()->cursor().pixmap().toImage(), dragCursor->pixmap().toImage());
    const auto g = lineIn(axial(), coronal());
    const QPointF onLine = g.center + 40.0 * g.direction;
    hover(onLine);
    EXPECT_EQ(tool->hoverOperationName(axial()->id()), "Drag");
    EXPECT_EQ(axial()->cursor().shape(), Qt::ArrowCursor);
    // 2 pixels off the line and 8 from it beyond the hit distance: held; 4 off a point where
    // nothing is hit: dropped, the primary tool's cursor again.
    const QPointF clear = onLine + 12.0 * g.normal;
    hover(onLine + 10.0 * g.normal);
    hover(onLine + 10.0 * g.normal + 2.0 * g.normal);
    EXPECT_EQ(axial()->cursor().shape(), Qt::ArrowCursor);
    // Now 32 pixels across from the line and 40 along it from the centre.
    hover(clear + 20.0 * g.normal);
    EXPECT_EQ(tool->hoverOperationName(axial()->id()), "None");
    EXPECT_NE(axial()->cursor().shape(), Qt::ArrowCursor);
}

TEST_P(Crosshairs, FourViewportScreenshot)
{
    runRenderPasses();
    // The predicate accepts any image. This test checks only that a picture was taken and leaves
    // the look of it to whoever opens the file.
    const QImage screen = gl::grabFromScreen(window, [](const QImage&) { return true; });
    gl::saveScreenshot(screen, GetParam() ? "crosshairs_four_viewports_oblique" : "crosshairs_four_viewports");
    EXPECT_FALSE(screen.isNull());
}

// Runs only as the child of CrosshairsTrace.SlabLineInItsOwnProcess: the trace switch is read
// once per process.
TEST_P(Crosshairs, DISABLED_SlabTraceChild)
{
    runRenderPasses();
    const auto g = lineIn(axial(), coronal());
    ASSERT_EQ(g.slabHandles.size(), 4);
    const Vec3 n = coronal()->getCamera()->viewPlaneNormal;
    PointerEvents pointer{axial()->id()};
    pointer.down(g.slabHandles[3], axial()->canvasToWorld(g.slabHandles[3]));
    Vec3 world = *axial()->canvasToWorld(g.slabHandles[3]);
    const Vec3 side = dot(sub(world, *tool->getToolCenter()), n) >= 0 ? n : mul(n, -1.0);
    // A single outward step of 0.5 mm widens the slab by 1 mm, from 0.05 to 1.05. The parent
    // searches the trace for exactly these two values, so both tests must change together.
    pointer.drag(g.slabHandles[3] + 12.0 * g.normal, add(world, mul(side, 0.5)));
    pointer.up(pointer.last.canvas, pointer.last.world);
    EXPECT_NEAR(coronal()->getSlabThickness(), 1.05, 1e-6);
}

// The prefix and the generated suffixes are part of the full test names. The parent test asks for
// "Volumes/Crosshairs.DISABLED_SlabTraceChild/AxisAligned", so renaming either breaks it.
INSTANTIATE_TEST_SUITE_P(Volumes, Crosshairs, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("Oblique") : std::string("AxisAligned"); });

TEST(CrosshairsTrace, SlabLineInItsOwnProcess)
{
    // Keeps a child from starting a child of its own.
    if (qEnvironmentVariableIsSet("VELMORA_CROSSHAIRS_TRACE_CHILD"))
        GTEST_SKIP();
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DICOM_CROSSHAIRS_SLAB_TRACE"), QStringLiteral("1"));
    environment.insert(QStringLiteral("VELMORA_CROSSHAIRS_TRACE_CHILD"), QStringLiteral("1"));
    // The child has to run the one named test and must not inherit the parent's split of the
    // suite.
    environment.remove(QStringLiteral("VELMORA_TEST_SHARD_COUNT"));
    environment.remove(QStringLiteral("VELMORA_TEST_SHARD_INDEX"));
    child.setProcessEnvironment(environment);
    // Joins standard output and standard error, so the trace line is found whichever of the two it
    // is written to.
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                velmora::test::childTestArguments(QStringLiteral("Volumes/Crosshairs.DISABLED_SlabTraceChild/AxisAligned")));
    // Waits up to five minutes.
    ASSERT_TRUE(child.waitForFinished(300000));
    const QString output = QString::fromUtf8(child.readAll());
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    // The exit code alone is not enough: a run in which the test was skipped or not found also
    // ends with 0.
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test.")) << output.toStdString();
    // Expects the coronal viewport, mpr-2-1, with the old and new thickness to three decimals. The
    // elapsed time varies between runs, so only its form with two decimals is checked.
    const QRegularExpression line(
        QStringLiteral("CROSSHAIRS_SLAB_TRACE 厚层更新 目标视口=mpr-2-1 原厚层=0\\.050 新厚层=1\\.050 更新耗时ms=\\d+\\.\\d\\d"));
    EXPECT_TRUE(line.match(output).hasMatch()) << output.toStdString();
}
