// The spline region and spline contour tools on an engine-registered stack viewport, driven by
// pointer events dispatched on the engine's target as the interactor style sends them (the tool
// framework's own listeners route them): drawing click by click, closing, the area, control-point
// edits, the contour segmentation behaviour and the end of a drawing when the tool is switched.
#include "annotation_test_support.h"
#include "segmentation_test_support.h"
#include "support/spline_area_reference.h"

#include "render/core/annotation_overlay.h"
#include "render/tools/init.h"
#include "render/tools/spline_geometry.h"
#include "render/tools/spline_contour_segmentation_tool.h"
#include "render/tools/spline_roi_tool.h"
#include "render/tools/state.h"
#include "render/tools/stateManagement/annotation_locking.h"
#include "render/tools/stateManagement/annotation_state.h"
#include "render/tools/stateManagement/annotation_visibility.h"
#include "render/tools/stateManagement/segmentation/config/segmentation_color.h"
#include "render/tools/stateManagement/segmentation/helpers/create_labelmap_segmentation.h"
#include "render/tools/tool_group.h"
#include "render/tools/tool_group_manager.h"
#include "render/tools/tool_registry.h"
#include "render/tools/utilities/contourSegmentation/convert_contour_segmentation.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

#include <cmath>

namespace {

using namespace render::tools;
namespace sm = render::tools::stateManagement;
namespace seg = render::tools::stateManagement::segmentation;
namespace at = velmora::test::annotation;
using Vec3 = std::array<double, 3>;

const QString kSpline = QStringLiteral("SplineROI");
const QString kContour = QStringLiteral("SplineContourSegmentationTool");
const QString kGroup = QStringLiteral("spline-tools-g");
// The test image is cached with this frame and annotations are looked up by it, so both sides must
// use the same value.
const QString kFrame = QStringLiteral("1.2.840.99.7");

// The first three whole numbers of a colour text such as "rgba(221, 84, 84, 1)".
QRgb rgbOf(const QString& text)
{
    QList<int> channels;
    // A fractional alpha such as 0.5 would match as two numbers, 0 and 5; stopping after three
    // channels keeps it out of the result.
    auto it = QRegularExpression(QStringLiteral("\\d+")).globalMatch(text);
    while (it.hasNext() && channels.size() < 3)
        channels.append(it.next().captured().toInt());
    // The fallback 0 has zero alpha, while qRgb and QColor::rgb() give opaque values, so a text
    // that could not be read never compares equal to a drawn colour.
    return channels.size() == 3 ? qRgb(channels[0], channels[1], channels[2]) : 0;
}

// Pointer events on the engine's target, world points from the viewport's own mapping.
class Pointer {
public:
    // Keeps the ID instead of a pointer: the fixture constructs this member before SetUp creates
    // the viewport, which is looked up again for each event.
    explicit Pointer(QString id) : viewportId(std::move(id)) {}

    // Builds one event at a canvas position and dispatches it synchronously on the engine's
    // target. The previous event's position carries over between calls, also from one click to the
    // next, so the way the pointer travelled shows up as the event's delta.
    template <typename Event>
    void send(QPointF canvas, MouseButton button = MouseButton::Primary, ModifierKey modifier = ModifierKey::None)
    {
        Viewport* viewport = RenderingEngine::instance()->getViewport(viewportId);
        Event event;
        event.viewportId = viewportId;
        event.mouseButton = button;
        event.modifierKey = modifier;
        event.currentPoints = {canvas, viewport->canvasToWorld(canvas)};
        // The first event has no predecessor and uses its own position, which makes its canvas
        // delta zero.
        event.lastPoints = last ? *last : event.currentPoints;
        event.startPoints = event.lastPoints;
        event.deltaPoints = {canvas - event.lastPoints.canvas, std::nullopt};
        last = event.currentPoints;
        RenderingEngine::instance()->eventTarget().dispatchEvent(event);
    }
    void down(QPointF p, MouseButton b = MouseButton::Primary, ModifierKey m = ModifierKey::None)
    {
        send<render::events::MouseDownEvent>(p, b, m);
    }
    // Releases carry no modifier, even after a Ctrl or Alt press, so the tools have to settle a
    // modified click on the press.
    void up(QPointF p, MouseButton b = MouseButton::Primary) { send<render::events::MouseUpEvent>(p, b); }
    void drag(QPointF p) { send<render::events::MouseDragEvent>(p); }
    void move(QPointF p) { send<render::events::MouseMoveEvent>(p); }
    // Press and release at the same spot without a move or drag between them; tests that need a
    // drag call the steps themselves.
    void click(QPointF p, MouseButton b = MouseButton::Primary, ModifierKey m = ModifierKey::None)
    {
        down(p, b, m);
        up(p, b);
    }

private:
    QString viewportId;
    std::optional<render::events::InteractionEventPoints> last;
};

// Shared setup for both spline tools on one 400 x 300 stack viewport. Tests send canvas positions
// through the pointer, the framework routes them to the active tool, and the results are read back
// from the annotation store, the tool state and the overlay. The state, the annotations, the
// segmentations and the tool groups are singletons, so they are cleared on the way in and on the
// way out.
class SplineTools : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Segmentations live in a singleton and could otherwise reach this test from an earlier
        // one in the same process.
        seg::SegmentationStateManager::instance().resetState();
        auto& registry = ToolRegistry::instance();
        registry.addTool<SplineROITool>();
        registry.addTool<SplineContourSegmentationTool>();
        render::tools::init();
        // Clears the interaction flags and the annotation store before the viewport exists, so
        // nothing left over can be drawn on it.
        reset();
        stack = std::make_unique<at::EngineViewport>(QStringLiteral("spline-stack"));
        // The click positions used in the tests lie within these 400 x 300 pixels, and the
        // pentagon is centred on them.
        stack->get()->resize(400, 300);
        showImage(true);
        group = ToolGroupManager::instance().createToolGroup(kGroup);
        // Both tools join the group at once, so that switching between them needs no further
        // setup; the one not in use stays passive.
        group->addTool(kSpline);
        group->addTool(kContour);
        group->addViewport(stack->id());
        State::instance().addEnabledElement(stack->id());
        activate(kSpline);
    }

    // The group goes first, while its viewport and annotations still exist, because a tool that is
    // torn down in the middle of a drawing still has that drawing to end. The viewport is released
    // after the annotations are gone.
    void TearDown() override
    {
        ToolGroupManager::instance().destroyToolGroup(kGroup);
        State::instance().removeEnabledElement(stack->id());
        reset();
        stack.reset();
        seg::SegmentationStateManager::instance().resetState();
        // Loads and renders this test queued finish here, not in a later test.
        at::drainEvents();
    }

    // Besides the annotations this clears the two interaction flags, which a test that stops
    // halfway through a drawing leaves set, and undoes locks and hiding. It is also called between
    // the passes of a loop inside one test.
    static void reset()
    {
        State::instance().setInteractingWithTool(false);
        State::instance().setMultiPartToolActive(false);
        sm::removeAllAnnotations();
        sm::unlockAllAnnotations();
        sm::showAllAnnotations();
    }

    // A 40 x 30 image of 0.6 x 0.9 mm pixels; without Pixel Spacing its pixels are 1 x 1 world
    // units, as the loader places such an image.
    void showImage(bool pixelSpacing)
    {
        // The pixels are deliberately not square, so swapped axes would change distances and
        // areas.
        velmora::test::render::Geometry g;
        g.dims = {40, 30, 1};
        g.spacing = pixelSpacing ? Vec3{0.6, 0.9, 2.0} : Vec3{1.0, 1.0, 2.0};
        g.origin = {-12.0, 7.0, 30.0};
        imageId = at::cacheTestImage(g, [](int i, int j) { return i + j; }, {kFrame, QStringLiteral("CT"), pixelSpacing});
        // Replaces the image in the same viewport. Annotations drawn before stay in the store with
        // their world points, which the area test relies on when it changes the spacing.
        stack->get()->setStack({imageId}, 0);
        ASSERT_EQ(stack->get()->getRenderedImageId(), imageId);
    }

    void activate(const QString& name)
    {
        // The named tool is set passive as well before it becomes active again. Calling this
        // during a drawing therefore ends that drawing, whichever tool is named.
        for (const QString& tool : group->toolNames())
            group->setToolPassive(tool);
        group->setToolActive(name, {{MouseButton::Primary, ModifierKey::None}});
    }

    // The contour tool can be fetched with the default type too, as a region tool; the cast gives
    // null when the named tool is not of the type asked for.
    template <typename T = SplineROITool>
    T* tool(const QString& name = kSpline) const
    {
        return dynamic_cast<T*>(group->getTool(name));
    }

    // Looks in the one frame of reference these tests use; drawClosed takes the last entry as the
    // newest.
    QList<std::shared_ptr<sm::Annotation>> annotations(const QString& name = kSpline) const
    {
        return sm::getAnnotations(name, kFrame);
    }

    // Control points are stored in world coordinates; converting them back lets tests aim clicks
    // and measure reaches in pixels.
    QPointF canvasOf(const Vec3& world) const { return *stack->get()->worldToCanvas(world); }

    // Clicks the points, then closes the spline by clicking its first point again.
    std::shared_ptr<sm::Annotation> drawClosed(const QList<QPointF>& points)
    {
        for (const QPointF& p : points)
            pointer.click(p);
        // This click closes only when at least three points were given; with fewer it would add
        // another point and leave the drawing open.
        pointer.click(points.front());
        // Lets the work queued by the clicks run before the annotation is handed to the test.
        at::runOneTurn();
        const auto all = annotations(currentName);
        // Null when nothing was drawn, so callers assert the result before using it.
        return all.isEmpty() ? nullptr : all.back();
    }

    // Five points around the middle of the canvas, starting at (280, 150). Neighbours are about 94
    // px apart, far beyond the 10 px closing reach, so no click before the last one closes the
    // spline early.
    QList<QPointF> pentagon() const
    {
        QList<QPointF> points;
        for (int k = 0; k < 5; ++k)
            points.append(QPointF(200, 150) + 80.0 * QPointF(std::cos(2 * M_PI * k / 5), std::sin(2 * M_PI * k / 5)));
        return points;
    }

    std::unique_ptr<at::EngineViewport> stack;
    // Owned by the tool group manager and valid until the group is destroyed by its name.
    ToolGroup* group = nullptr;
    QString imageId;
    // The tool whose annotations drawClosed returns; the contour fixture switches it.
    QString currentName = kSpline;
    // The ID must be the one SetUp gives the viewport, since it is resolved with each event.
    Pointer pointer{QStringLiteral("spline-stack")};
};

} // namespace

TEST_F(SplineTools, ClicksDrawTheSplineAndAClickOnTheFirstPointClosesIt)
{
    // Set up before the first click so that it records the whole drawing, from the first press to
    // the completion.
    at::AnnotationEventLog events;
    const QPointF a(150, 100), b(250, 110), c(200, 200);
    pointer.click(a);
    ASSERT_EQ(annotations().size(), 1);
    // The shared pointer is held throughout, so the same object is observed while the tool adds
    // points and closes it.
    const auto spline = annotations().front();
    // Both flags outlast the release: the drawing spans many clicks and has to keep receiving
    // events between them.
    EXPECT_TRUE(State::instance().isMultiPartToolActive());
    EXPECT_TRUE(State::instance().isInteractingWithTool());
    EXPECT_EQ(State::instance().interactingToolName(), kSpline);
    EXPECT_EQ(spline->cachedStats.value(QStringLiteral("splineClosed")), QVariant(false));
    EXPECT_EQ(tool()->previewCanvasPoint(), std::optional<QPointF>(a));

    // Drags and moves between clicks move the preview only.
    pointer.drag(QPointF(170, 90));
    pointer.move(QPointF(230, 120));
    EXPECT_EQ(spline->handlePoints.size(), 1);
    EXPECT_EQ(tool()->previewCanvasPoint(), std::optional<QPointF>(QPointF(230, 120)));
    pointer.click(b);
    // A press with a drag before its release: the point belongs to the press position, and what
    // follows only moves the preview.
    pointer.down(QPointF(240, 160));
    pointer.drag(QPointF(230, 170));
    pointer.up(QPointF(230, 170));
    EXPECT_EQ(spline->handlePoints.size(), 3) << "the press added a point, the drag and release nothing";
    // Drops the point added by the dragged press, leaving a and b, so the counts below start from
    // two.
    spline->handlePoints.removeLast();
    // Ctrl and Alt presses while drawing add nothing; Shift and secondary-button presses do.
    pointer.click(QPointF(300, 60), MouseButton::Primary, ModifierKey::Ctrl);
    pointer.click(QPointF(300, 60), MouseButton::Primary, ModifierKey::Alt);
    EXPECT_EQ(spline->handlePoints.size(), 2);
    EXPECT_TRUE(State::instance().isMultiPartToolActive());
    pointer.click(c, MouseButton::Secondary);
    EXPECT_EQ(spline->handlePoints.size(), 3);

    // The preview of three points within 10 px of the first runs through the closing join.
    pointer.move(a + QPointF(6, 8));
    at::runOneTurn();
    // A reference into the overlay, so the checks after the close see the redrawn lines. The
    // iterator found in it is used only before the next click, because a redraw can replace the
    // entries.
    const auto& polylines = stack->get()->overlay()->polylines();
    const auto preview = polylines.constFind(spline->annotationUID + QStringLiteral("-spline-preview"));
    ASSERT_NE(preview, polylines.constEnd());
    EXPECT_TRUE(preview->dashed);
    EXPECT_EQ(preview->color.rgb(), QColor(0x9E, 0xA0, 0xCA).rgb());
    // Three segments of 22 samples: with the pointer 10 px away the preview already shows the
    // closed shape.
    EXPECT_EQ(preview->points.size(), 66);

    // About 3.6 px from the first point, so the close does not depend on hitting it exactly.
    pointer.click(a + QPointF(3, -2));
    at::runOneTurn();
    EXPECT_EQ(spline->handlePoints.size(), 3) << "the closing click adds no point";
    // Three segments of 20 samples, the closing one included, with no repeated end point.
    EXPECT_EQ(spline->contourPolyline.size(), 60);
    EXPECT_TRUE(spline->contourClosed);
    EXPECT_EQ(spline->cachedStats.value(QStringLiteral("splineClosed")), QVariant(true));
    EXPECT_FALSE(State::instance().isMultiPartToolActive());
    EXPECT_FALSE(State::instance().isInteractingWithTool());
    EXPECT_FALSE(tool()->previewCanvasPoint());
    // Counts entries that begin with "completed:"; a press and release that both reported the end
    // would give 2.
    EXPECT_EQ(std::count_if(events.entries.begin(), events.entries.end(),
                            [](const std::string& e) { return e.rfind("completed:", 0) == 0; }),
              1);
    EXPECT_FALSE(polylines.contains(spline->annotationUID + QStringLiteral("-spline-preview")));
    ASSERT_TRUE(polylines.contains(spline->annotationUID + QStringLiteral("-spline")));
    EXPECT_TRUE(polylines.value(spline->annotationUID + QStringLiteral("-spline")).closed);
    // Its contour lies on the spline through the control points.
    for (int i = 0; i < 3; ++i) {
        // Sample i * 20 is the start of segment i, where t is 0 and the spline passes through
        // control point i. The comparison is made on the canvas, so the tolerance is in pixels.
        const QPointF onCanvas = canvasOf(spline->contourPolyline[i * 20]);
        const QPointF control = canvasOf(spline->handlePoints[i]);
        EXPECT_NEAR(onCanvas.x(), control.x(), 1e-6);
        EXPECT_NEAR(onCanvas.y(), control.y(), 1e-6);
    }
    // A later press starts a new spline.
    pointer.click(QPointF(50, 250));
    // This leaves a second drawing open on purpose; TearDown clears its flags and its annotation.
    EXPECT_EQ(annotations().size(), 2);
}

TEST_F(SplineTools, ClosingReachIsTenPixelsFromTheFirstPointWithThreeOrMorePoints)
{
    // A first point whose canvas x lies in [128, 246): adding 10 or 10.5 there is exact.
    const QPointF first(140.25, 150.0);
    pointer.click(first);
    const auto spline = annotations().front();
    // Measured from the stored control point and not from the click, since going to world
    // coordinates and back may shift the value slightly and the limit is tested to the exact
    // pixel.
    const QPointF c0 = canvasOf(spline->handlePoints[0]);
    ASSERT_GE(c0.x(), 128.0);
    // With two points a press on the first point adds a third.
    pointer.click(QPointF(220, 140));
    // Distance 0 but only two points so far: the minimum count takes precedence over the reach.
    pointer.click(c0);
    EXPECT_EQ(spline->handlePoints.size(), 3);
    // Half a pixel beyond the limit still adds a point; the click at exactly 10.0 below closes, so
    // the limit is inclusive.
    pointer.click(c0 + QPointF(10.5, 0));
    EXPECT_EQ(spline->handlePoints.size(), 4);
    EXPECT_TRUE(State::instance().isMultiPartToolActive());
    pointer.click(c0 + QPointF(10.0, 0));
    EXPECT_EQ(spline->handlePoints.size(), 4);
    EXPECT_TRUE(spline->contourClosed);
    EXPECT_FALSE(State::instance().isMultiPartToolActive());
}

TEST_F(SplineTools, AreaIsTheShoelaceAreaOfTheSampledSplineInMillimetresOrPixels)
{
    const QList<QPointF> clicks{{120, 90}, {290, 110}, {270, 230}, {140, 200}};
    const auto spline = drawClosed(clicks);
    ASSERT_TRUE(spline);
    ASSERT_EQ(spline->handlePoints.size(), 4);
    at::runOneTurn();
    // The text is requested before the statistics are read, so the stored area and the displayed
    // one are checked for the same state of the spline.
    const QList<QString> lines = tool()->textLines(spline, stack->get());
    ASSERT_EQ(lines.size(), 1);

    // python3: the closed Catmull-Rom spline through the control points' in-plane millimetres.
    QList<QPointF> inPlane;
    for (const Vec3& p : spline->handlePoints)
        inPlane.append(QPointF(p[0], p[1]));
    const auto reference = velmora::test::pythonClosedSplineArea(inPlane);
    // An empty optional means the python run gave no area; the test stops here and does not
    // dereference it.
    ASSERT_TRUE(reference);
    const double expected = *reference;
    // Guards the relative tolerance below, which would mean little for an area near zero.
    ASSERT_GT(expected, 100.0);

    // The map holds an entry per view reference ID next to the plain "splineClosed" flag, so the
    // area belongs to the image shown.
    const QVariantMap stats = spline->cachedStats.value(stack->get()->getViewReferenceId()).toMap();
    EXPECT_NEAR(stats.value(QStringLiteral("area")).toDouble(), expected, expected * 1e-9);
    EXPECT_EQ(stats.value(QStringLiteral("areaUnit")).toString(), QStringLiteral("mm2"));
    // Taking entry 0 of an empty list gives an invalid value, so a missing entry fails the
    // comparisons and does not crash.
    const QVariantMap entry = stats.value(QStringLiteral("statsArray")).toList().value(0).toMap();
    EXPECT_EQ(entry.value(QStringLiteral("name")).toString(), QStringLiteral("area"));
    EXPECT_EQ(entry.value(QStringLiteral("type")).toString(), QStringLiteral("Area"));
    EXPECT_EQ(lines[0], QStringLiteral("Area: %1 mm2").arg(expected, 0, 'f', 2));
    EXPECT_FALSE(spline->invalidated);

    // An image without Pixel Spacing: the same world area, in "px2".
    showImage(false);
    // The number does not change because the control points are world positions; the missing
    // spacing affects the unit alone.
    EXPECT_EQ(tool()->textLines(spline, stack->get()),
              QList<QString>{QStringLiteral("Area: %1 px2").arg(expected, 0, 'f', 2)});

    // Without its text flag a closed spline shows and stores nothing.
    tool()->mutableConfiguration().showText = false;
    // The entry is removed and the spline marked as out of date, so a calculation would leave
    // traces in both: a new entry and a cleared flag.
    spline->cachedStats.remove(stack->get()->getViewReferenceId());
    spline->invalidated = true;
    EXPECT_TRUE(tool()->textLines(spline, stack->get()).isEmpty());
    EXPECT_FALSE(spline->cachedStats.contains(stack->get()->getViewReferenceId()));
    EXPECT_TRUE(spline->invalidated);
    // Handles are drawn with radius 3 whatever the style says.
    EXPECT_EQ(tool()->handleRadiusForAnnotation(spline, QVariant(QStringLiteral("6"))).toString(), QStringLiteral("3"));
}

// Edits a closed spline through modifier clicks while its tool is passive. The clicks are aimed
// from the current control points, because each edit shifts the indices of the points after it.
TEST_F(SplineTools, CtrlClickInsertsAndAltClickDeletesControlPointsOfClosedSplines)
{
    const auto spline = drawClosed(pentagon());
    ASSERT_TRUE(spline);
    ASSERT_EQ(spline->handlePoints.size(), 5);
    activate(QStringLiteral("SplineContourSegmentationTool")); // the spline tool passive, its actions still on
    QList<QPointF> canvas;
    for (const Vec3& p : spline->handlePoints)
        canvas.append(canvasOf(p));

    // 7 px off the closing segment (from point 4 to point 0): nothing.
    const QPointF onClosing = render::tools::spline::closestSplineSample(canvas, (canvas[4] + canvas[0]) / 2).point;
    // The spline bulges outward from the straight line between points 4 and 0. The probe therefore
    // starts at a drawn sample near the middle and moves away from the pentagon's centre along a
    // unit vector, so its offsets are in pixels.
    const QPointF middle = (canvas[4] + canvas[0]) / 2;
    const QPointF outward = (middle - QPointF(200, 150)) / std::hypot(middle.x() - 200, middle.y() - 150);
    pointer.click(onClosing + 7.0 * outward, MouseButton::Primary, ModifierKey::Ctrl);
    EXPECT_EQ(spline->handlePoints.size(), 5);
    // Two pixels off the curve is near enough. The closing segment's insert index equals the point
    // count, 5, so the new point goes to the end of the list and not between two others.
    pointer.click(onClosing + 2.0 * outward, MouseButton::Primary, ModifierKey::Ctrl);
    ASSERT_EQ(spline->handlePoints.size(), 6);
    const QPointF added = canvasOf(spline->handlePoints[5]);
    EXPECT_LT(std::hypot(added.x() - onClosing.x(), added.y() - onClosing.y()), 4.0) << "appended as the sixth point";
    EXPECT_FALSE(State::instance().isInteractingWithTool());

    // Alt-click on a point: six, five, four, three points, then the spline is removed.
    for (int expected : {5, 4, 3}) {
        // The position is computed anew on each pass, since after a deletion another point has
        // index 1. The offset of about 2.8 px shows that the point need not be hit exactly.
        pointer.click(canvasOf(spline->handlePoints[1]) + QPointF(2, -2), MouseButton::Primary, ModifierKey::Alt);
        EXPECT_EQ(spline->handlePoints.size(), expected);
    }
    EXPECT_TRUE(spline->contourClosed);
    // Two points could not form a closed spline, so deleting one of the last three removes the
    // annotation.
    pointer.click(canvasOf(spline->handlePoints[0]), MouseButton::Primary, ModifierKey::Alt);
    EXPECT_TRUE(annotations().isEmpty());
}

// Each condition is set on its own, checked and undone, so a refusal can be traced to that one
// condition.
TEST_F(SplineTools, HiddenLockedUnclosedAndOtherToolsSplinesAreNeverTargets)
{
    const auto spline = drawClosed(pentagon());
    ASSERT_TRUE(spline);
    // None of the cases moves a point, so this position stays valid until the last click.
    const QPointF onPoint = canvasOf(spline->handlePoints[2]);
    struct Case {
        const char* name;
        std::function<void()> make;
        std::function<void()> undo;
    };
    // A spline carries its closed state twice, in contourClosed and in the statistics; the last
    // two cases clear one while leaving the other set, and either is enough to rule the spline
    // out.
    const Case cases[] = {
        {"hidden", [&] { sm::setAnnotationVisibility(spline->annotationUID, false); },
         [&] { sm::setAnnotationVisibility(spline->annotationUID, true); }},
        {"locked", [&] { sm::setAnnotationLocked(spline->annotationUID, true); },
         [&] { sm::setAnnotationLocked(spline->annotationUID, false); }},
        {"unclosed", [&] { spline->cachedStats.insert(QStringLiteral("splineClosed"), false); },
         [&] { spline->cachedStats.insert(QStringLiteral("splineClosed"), true); }},
        {"closed flag only in the statistics", [&] { spline->contourClosed = false; },
         [&] { spline->contourClosed = true; }},
    };
    activate(QStringLiteral("SplineContourSegmentationTool"));
    // Built by hand to ask the tool directly; the clicks in the loop then check the same through
    // the normal event routing.
    const ToolEvent onIt{stack->id(), MouseButton::Primary, ModifierKey::Alt, {}, {}, {onPoint, std::nullopt}};
    EXPECT_EQ(tool()->actionTargetAnnotation(onIt), spline);
    EXPECT_FALSE(tool(kContour)->actionTargetAnnotation(onIt)) << "another tool's spline";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.make();
        EXPECT_FALSE(tool()->actionTargetAnnotation(onIt));
        pointer.click(onPoint, MouseButton::Primary, ModifierKey::Alt);
        EXPECT_EQ(spline->handlePoints.size(), 5);
        c.undo();
    }
    // The same click now works, which shows that the undo steps restored the spline and that the
    // position was right all along.
    pointer.click(onPoint, MouseButton::Primary, ModifierKey::Alt);
    EXPECT_EQ(spline->handlePoints.size(), 4);
}

// Ends a drawing by making its tool passive, once with enough points for a closed shape and once
// with too few. Either way the shared interaction flags must be clear afterwards, or later presses
// would still go to the old tool.
TEST_F(SplineTools, SwitchingToolsEndsADrawingClosingItFromThreePointsAndDiscardingLess)
{
    for (int points : {3, 2}) {
        SCOPED_TRACE(points);
        // The first pass leaves a finished spline behind; without this the second pass could not
        // check for an empty list.
        reset();
        activate(kSpline);
        for (int i = 0; i < points; ++i)
            pointer.click(QPointF(120 + 60 * i, 100 + 50 * (i % 2)));
        ASSERT_TRUE(State::instance().isMultiPartToolActive());
        activate(kContour); // the spline tool becomes passive
        EXPECT_FALSE(State::instance().isMultiPartToolActive());
        EXPECT_FALSE(State::instance().isInteractingWithTool());
        EXPECT_FALSE(tool()->isDrawingSpline());
        const auto all = annotations();
        if (points == 3) {
            ASSERT_EQ(all.size(), 1);
            EXPECT_TRUE(all.front()->contourClosed);
            EXPECT_EQ(all.front()->handlePoints.size(), 3);
        } else {
            EXPECT_TRUE(all.isEmpty());
        }
    }
    // The next press reaches the new active tool, not the old spline: without an active
    // segmentation the contour tool creates nothing.
    pointer.click(QPointF(60, 60));
    EXPECT_TRUE(annotations(kContour).isEmpty());
    EXPECT_FALSE(State::instance().isInteractingWithTool());
    EXPECT_FALSE(State::instance().isMultiPartToolActive());
}

TEST(SplineToolsColour, SegmentColourText)
{
    EXPECT_EQ(segmentColorText(seg::config::defaultColorLUT().value(1)), QStringLiteral("rgba(221, 84, 84, 1)"));
    // Half intensity gives 128, and an alpha of 0.5 is written as a plain decimal.
    EXPECT_EQ(segmentColorText({1.0, 0.0, 0.5, 0.5}), QStringLiteral("rgba(255, 0, 128, 0.5)"));
    // Values outside 0 to 1 are limited: -0.2 gives 0 and an alpha of 1.7 gives 1. Rounding value
    // * 255 to the nearest number would not reproduce the other two channels: 0.998 * 255 is
    // 254.49 and 0.001953125 * 255 is 0.498, yet 255 and 1 are expected.
    EXPECT_EQ(segmentColorText({-0.2, 0.998, 0.001953125, 1.7}), QStringLiteral("rgba(0, 255, 1, 1)"));
    // The alpha is written with at most three decimals.
    EXPECT_EQ(segmentColorText({0.5, 0.5, 0.5, 0.12345}), QStringLiteral("rgba(128, 128, 128, 0.123)"));
}

// Adds a segmentation with active segment 2 to the base fixture and makes the contour tool active.
// The segmentation is not yet shown on the viewport; tests call represent() for that, so they can
// also press before there is an active segmentation.
class SplineContourTool : public SplineTools {
protected:
    void SetUp() override
    {
        // Must come first: it empties the segmentation manager and creates the group that
        // activate() works on.
        SplineTools::SetUp();
        currentName = kContour;
        activate(kContour);
        seg::config::ensureDefaultColorLUT();
        seg::Segmentation segmentation = seg::helpers::createLabelmapSegmentation(kSeg, QStringLiteral("Seg"));
        // A second segment lets the tests tell the active segment apart from the first one, which
        // would otherwise match by default.
        segmentation.segments.insert(2, seg::Segment{2, QStringLiteral("Two"), false, false, {}});
        ASSERT_TRUE(manager().addSegmentation(segmentation, true));
        ASSERT_TRUE(manager().hasContourData(kSeg));
        ASSERT_TRUE(manager().setActiveSegmentIndex(kSeg, 2, true));
    }

    static seg::SegmentationStateManager& manager() { return seg::SegmentationStateManager::instance(); }
    // Shows the segmentation on the viewport in the given form and makes it the viewport's active
    // one; from then on a press with the contour tool can draw.
    void represent(seg::SegmentationRepresentationType type)
    {
        ASSERT_TRUE(manager().addSegmentationRepresentation(stack->id(), kSeg, type, 0, true));
        ASSERT_TRUE(manager().setActiveSegmentation(stack->id(), kSeg, true));
    }
    // Asks the contour tool, not the style store, so a colour that comes from the segment is
    // visible in the answer.
    QVariant colourOf(const std::shared_ptr<sm::Annotation>& annotation) const
    {
        return tool(kContour)->annotationStyleProperty(QStringLiteral("color"),
                                                       {annotation->annotationUID, stack->id(), kGroup, kContour},
                                                       sm::config::AnnotationStyleState::Default, ToolMode::Active,
                                                       annotation);
    }

    const QString kSeg = QStringLiteral("seg-contours");
};

// Follows a contour from the refused press to the drawn line: creation needs an active
// segmentation, the annotation is stamped with the segmentation and segment, the manager lists it
// there, and the tool answers colour requests with the segment's colour.
TEST_F(SplineContourTool, ADrawnContourBelongsToTheActiveSegmentAndTakesItsColour)
{
    // Without an active segmentation a press creates nothing and leaves the state clear.
    pointer.click(QPointF(150, 100));
    EXPECT_TRUE(annotations(kContour).isEmpty());
    EXPECT_FALSE(State::instance().isInteractingWithTool());
    EXPECT_FALSE(State::instance().isMultiPartToolActive());

    represent(seg::SegmentationRepresentationType::Contour);
    const auto contour = drawClosed(pentagon());
    ASSERT_TRUE(contour);
    EXPECT_EQ(contour->toolName, kContour);
    EXPECT_EQ(contour->segmentationId, kSeg);
    EXPECT_EQ(contour->segmentIndex, std::optional<int>(2));
    EXPECT_EQ(manager().getContourAnnotationUIDs(kSeg, 2), QList<QString>{contour->annotationUID});
    EXPECT_TRUE(contour->contourClosed);
    EXPECT_EQ(contour->cachedStats.value(QStringLiteral("splineClosed")), QVariant(true));
    EXPECT_TRUE(tool(kContour)->textLines(contour, stack->get()).isEmpty());
    // The one remaining entry is the "splineClosed" flag.
    EXPECT_EQ(contour->cachedStats.size(), 1) << "no area statistics";
    const QString segmentTwo = segmentColorText(*seg::config::getSegmentIndexColor(0, 2));
    EXPECT_EQ(colourOf(contour).toString(), segmentTwo);
    // "color" and "textBoxColor" in every state; other keys from the style store.
    const StyleSpecifier specifier{contour->annotationUID, stack->id(), kGroup, kContour};
    for (const auto state : {sm::config::AnnotationStyleState::Highlighted, sm::config::AnnotationStyleState::Locked}) {
        EXPECT_EQ(tool(kContour)->annotationStyleProperty("textBoxColor", specifier, state, ToolMode::Passive, contour),
                  QVariant(segmentTwo));
        // The key is matched as a whole: "textBoxColorHighlighted" begins like an overridden key
        // but still gets the stored style.
        EXPECT_EQ(tool(kContour)->annotationStyleProperty("textBoxColorHighlighted", specifier, state,
                                                          ToolMode::Passive, contour),
                  sm::config::getStyleProperty("textBoxColorHighlighted", specifier, state, ToolMode::Passive));
    }
    at::runOneTurn();
    ASSERT_TRUE(tool(kContour)->renderAnnotation(stack->id()));
    const auto drawn = stack->get()->overlay()->polylines().value(contour->annotationUID + QStringLiteral("-spline"));
    // Checks the line on the overlay, so the colour has to come through the rendering and not just
    // the property lookup.
    EXPECT_EQ(drawn.color.rgb(), rgbOf(segmentTwo));
    // The spline region tool's contours are neither stamped nor coloured.
    EXPECT_EQ(tool(kSpline)->annotationStyleProperty(QStringLiteral("color"),
                                                     {contour->annotationUID, stack->id(), kGroup, kSpline},
                                                     sm::config::AnnotationStyleState::Default, ToolMode::Active,
                                                     contour),
              sm::config::getStyleProperty(QStringLiteral("color"), {contour->annotationUID, stack->id(), kGroup, kSpline},
                                           sm::config::AnnotationStyleState::Default, ToolMode::Active));
}

// The contour is drawn while the contour representation exists, then that is swapped for a label
// map. The annotation still names its segmentation, but on this viewport it has no segment colour
// and cannot be edited.
TEST_F(SplineContourTool, ALabelMapOnlyViewportDrawsInTheStyleColourAndOffersNothing)
{
    represent(seg::SegmentationRepresentationType::Contour);
    const auto contour = drawClosed(pentagon());
    ASSERT_TRUE(contour);
    ASSERT_TRUE(manager().removeSegmentationRepresentations(stack->id(), kSeg,
                                                            seg::SegmentationRepresentationType::Contour, true));
    represent(seg::SegmentationRepresentationType::Labelmap);
    const StyleSpecifier specifier{contour->annotationUID, stack->id(), kGroup, kContour};
    const auto style = sm::config::getStyleProperty(QStringLiteral("color"), specifier,
                                                    sm::config::AnnotationStyleState::Default, ToolMode::Active);
    EXPECT_EQ(colourOf(contour), style);
    EXPECT_TRUE(tool(kContour)->filterInteractableAnnotationsForViewport(stack->id(), {contour}).isEmpty());
    at::runOneTurn();
    EXPECT_TRUE(tool(kContour)->renderAnnotation(stack->id())) << "drawn all the same";
    const auto drawn = stack->get()->overlay()->polylines().value(contour->annotationUID + QStringLiteral("-spline"));
    // The style is read for the state the annotation is in at this moment, because the drawn
    // colour follows that state and need not be the default one.
    EXPECT_EQ(drawn.color.rgb(), rgbOf(sm::config::getStyleProperty(QStringLiteral("color"), specifier,
                                                                     tool(kContour)->styleStateForAnnotation(contour),
                                                                     ToolMode::Active)
                                            .toString()));
    const QPointF onPoint = canvasOf(contour->handlePoints[1]);
    pointer.click(onPoint, MouseButton::Primary, ModifierKey::Alt);
    // The same Alt-click deletes a point at the end of this test, so here it is the missing
    // contour representation that blocks it.
    EXPECT_EQ(contour->handlePoints.size(), 5);

    // A contour whose segmentation was removed is a plain spline again: style colour, editable.
    ASSERT_TRUE(manager().removeSegmentation(kSeg, true));
    EXPECT_EQ(colourOf(contour), style);
    EXPECT_EQ(tool(kContour)->filterInteractableAnnotationsForViewport(stack->id(), {contour}).size(), 1);
    pointer.click(onPoint, MouseButton::Primary, ModifierKey::Alt);
    EXPECT_EQ(contour->handlePoints.size(), 4);
}

// Deleting a point of a three-point spline removes the annotation, and the segment's list of
// contours must follow, or it would keep the UID of something that no longer exists.
TEST_F(SplineContourTool, DeletingAPointOfAThreePointContourRemovesItFromItsSegment)
{
    represent(seg::SegmentationRepresentationType::Contour);
    const auto contour = drawClosed({{150, 100}, {260, 120}, {200, 220}});
    ASSERT_TRUE(contour);
    ASSERT_EQ(manager().getContourAnnotationUIDs(kSeg, 2).size(), 1);
    pointer.click(canvasOf(contour->handlePoints[2]), MouseButton::Primary, ModifierKey::Alt);
    // Looked up by UID: the local shared pointer keeps the object alive after the store has
    // dropped it.
    EXPECT_FALSE(sm::getAnnotation(contour->annotationUID));
    EXPECT_TRUE(manager().getContourAnnotationUIDs(kSeg, 2).isEmpty());
}

TEST_F(SplineContourTool, OneCutMergeListenerWhileNotDisabledConvertingOwnContoursWhenAsked)
{
    auto& target = RenderingEngine::instance()->eventTarget();
    // SetUp has already made the contour tool active, so this count includes its listener. That is
    // why disabling the tool gives one less.
    const std::size_t before = target.listenerCount<AnnotationCutMergeProcessCompletedEvent>();
    auto* contourTool = tool<SplineContourSegmentationTool>(kContour);
    // Activating again without disabling in between must not register a second listener, which
    // would handle each event twice.
    contourTool->onSetToolActive();
    contourTool->onSetToolActive();
    EXPECT_EQ(target.listenerCount<AnnotationCutMergeProcessCompletedEvent>(), before);
    group->setToolDisabled(kContour);
    EXPECT_EQ(target.listenerCount<AnnotationCutMergeProcessCompletedEvent>(), before - 1);
    group->setToolEnabled(kContour);
    EXPECT_EQ(target.listenerCount<AnnotationCutMergeProcessCompletedEvent>(), before);

    represent(seg::SegmentationRepresentationType::Contour);
    // Enabling the tool did not bind it to the primary button again, so it is made active before
    // drawing.
    activate(kContour);
    const auto contour = drawClosed(pentagon());
    ASSERT_TRUE(contour);
    const QString uid = contour->annotationUID;
    // No annotation, another tool's, or the flag off: nothing changes.
    auto other = std::make_shared<sm::Annotation>(*contour);
    // The copy keeps the UID of the real contour; the tool name alone must make the listener leave
    // it.
    other->toolName = kSpline;
    for (const auto& annotation : {std::shared_ptr<sm::Annotation>(), other, contour})
        target.dispatchEvent(AnnotationCutMergeProcessCompletedEvent{stack->id(), annotation});
    // Compares the pointer and not just the presence, so a replacement under the same UID would be
    // noticed.
    EXPECT_EQ(sm::getAnnotation(uid), contour);

    // The second group's instance, also listening, does not convert the same contour twice.
    ToolGroup* second = ToolGroupManager::instance().createToolGroup(QStringLiteral("spline-tools-g2"));
    second->addTool(kContour);
    // Passive is enough for the second instance to listen, since a tool stops listening only when
    // disabled.
    second->setToolPassive(kContour);
    for (ToolGroup* g : {group, second})
        dynamic_cast<SplineContourSegmentationTool*>(g->getTool(kContour))->mutableConfiguration().convertAfterCutMerge =
            true;
    // One event reaches both instances. The first to handle it replaces the contour, and the other
    // must then notice that the annotation it was given is gone from the store.
    target.dispatchEvent(AnnotationCutMergeProcessCompletedEvent{stack->id(), contour});
    ToolGroupManager::instance().destroyToolGroup(QStringLiteral("spline-tools-g2"));
    EXPECT_FALSE(sm::getAnnotation(uid));
    const auto converted = sm::getAnnotations(render::tools::utilities::contourSegmentation::kDefaultContourSegToolName, kFrame);
    ASSERT_EQ(converted.size(), 1);
    // The converted annotation takes the original's place in segment 2, so the old UID must not
    // remain beside the new one.
    EXPECT_EQ(manager().getContourAnnotationUIDs(kSeg, 2), QList<QString>{converted.front()->annotationUID});
    // Destroying the second group also removed its listener, which brings the count back to the
    // start.
    EXPECT_EQ(target.listenerCount<AnnotationCutMergeProcessCompletedEvent>(), before);
}

// The group is destroyed while its tool holds an unfinished two-point drawing. The flags are
// shared state that outlives the tool, so the teardown itself must clear them.
TEST_F(SplineTools, ATorndownGroupMidDrawingLeavesNoPressRoutedToIt)
{
    pointer.click(QPointF(120, 100));
    pointer.click(QPointF(220, 140));
    ASSERT_TRUE(State::instance().isMultiPartToolActive());
    // The fixture's group pointer is not used after this; TearDown refers to the group by name.
    ToolGroupManager::instance().destroyToolGroup(kGroup);
    EXPECT_FALSE(State::instance().isMultiPartToolActive());
    EXPECT_FALSE(State::instance().isInteractingWithTool());
}
