/*
 * Checks the Viewport base class through a small subclass whose camera is a plain value and whose
 * refresh only records that it ran. A render request becomes a queued call on the GUI thread; when
 * that call runs, the base class calls the subclass's refresh, which writes to a Probe shared with
 * the test. The tests step the event queue by hand, one turn at a time or several rounds at once,
 * and compare the recorded counts after each step. Rotating or resetting the camera refreshes
 * directly, so those tests run no event loop. The viewports are widgets, so a QApplication has to
 * exist before a test starts.
 */
#include "render/core/annotation_overlay.h"
#include "render/core/events/render_events.h"
#include "render/core/rendering_engine.h"
#include "render/core/viewport.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QPointer>
#include <QThread>

#include <atomic>
#include <cmath>
#include <memory>
#include <vector>

#include "support/future_wait.h"

using render::core::Camera;

namespace {

// What a test viewport did; kept outside the viewport so it can be read after its destruction.
struct Probe {
    int refreshes = 0;
    // Gets one entry per refresh, so its size matches the refresh count and its entries tell which
    // thread did the work.
    std::vector<QThread*> refreshThreads;
    // Holds only cameras that came through setCamera; a test that assigns the viewport's camera
    // member directly leaves no entry here.
    std::vector<Camera> setCameras;
    // Optional hook that runs inside a refresh, after the counters have been updated, so it can
    // tell the first refresh from later ones.
    std::function<void()> onRefresh;
};

// A viewport whose camera is a plain value.
class TestViewport : public Viewport {
public:
    explicit TestViewport(std::shared_ptr<Probe> probe, QString id = QStringLiteral("stack-1-1"))
        : Viewport(std::move(id), RenderViewportType::Stack, nullptr)
        , probe(std::move(probe))
    {
    }

    // These overrides return empty results because the tests here depend only on the camera and
    // the refresh.
    QString getFrameOfReferenceUID() const override { return {}; }
    std::optional<std::array<double, 3>> canvasToWorld(const QPointF&) const override { return std::nullopt; }
    std::optional<QPointF> worldToCanvas(const std::array<double, 3>&) const override { return std::nullopt; }
    std::optional<render::core::IImageData> getImageData() const override { return std::nullopt; }

    // Empty until a test assigns a camera, which is how the cases without a camera are set up.
    std::optional<Camera> getCamera() const override { return camera; }
    // Stores and records, but neither requests a render nor sends an event, so a refresh seen by a
    // test comes from the base class method under test.
    void setCamera(const Camera& value) override
    {
        camera = value;
        probe->setCameras.push_back(value);
    }
    void refreshRenderWindow() override
    {
        // Counting comes before the hook: a hook that checks for refresh number 1 relies on the
        // count already including the current refresh.
        ++probe->refreshes;
        probe->refreshThreads.push_back(QThread::currentThread());
        if (probe->onRefresh)
            probe->onRefresh();
    }

    // Public so that a test can seed the current camera without adding to the recorded setCamera
    // calls.
    std::optional<Camera> camera;
    // Shared with the test, so the counts stay readable after the viewport has been deleted.
    std::shared_ptr<Probe> probe;
};

// Sets only the parallel scale, the one value the zoom tests work with; the other fields keep the
// Camera defaults.
Camera cameraWithScale(double parallelScale)
{
    Camera camera;
    camera.parallelScale = parallelScale;
    return camera;
}

// Runs the queued calls posted so far, and only those.
void runOneTurn()
{
    // A null receiver means the queued calls of all objects in this thread. The MetaCall filter
    // leaves other posted events, such as layout or update requests, in the queue. Calls posted
    // while this runs wait for the next turn, which lets the tests count turns exactly.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
}

void drainEvents()
{
    // Several rounds, because a call that runs may post another one. The fixed number keeps a call
    // that reposts itself from hanging the test.
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}

class ViewportTest : public ::testing::Test {
protected:
    // Clears out events left by an earlier test, so that the first turn a test runs holds only its
    // own calls.
    void SetUp() override { drainEvents(); }

    // GoogleTest builds a new fixture object for each test, so the counts start at zero every
    // time.
    std::shared_ptr<Probe> probe = std::make_shared<Probe>();
};

} // namespace

TEST_F(ViewportTest, StartsWithBaseStateAndTracksTheMouse)
{
    TestViewport viewport(probe);
    EXPECT_EQ(viewport.id(), QStringLiteral("stack-1-1"));
    EXPECT_EQ(viewport.type(), RenderViewportType::Stack);
    EXPECT_TRUE(viewport.getHasPixelSpacing());
    EXPECT_FALSE(viewport.getCalibration().has_value());
    EXPECT_FALSE(viewport.getInitialCamera().has_value());
    EXPECT_FALSE(viewport.isRenderPending());
    // Mouse tracking makes Qt deliver move events even while no button is pressed.
    EXPECT_TRUE(viewport.hasMouseTracking());
    EXPECT_EQ(viewport.focusPolicy(), Qt::StrongFocus);
    EXPECT_TRUE(viewport.getViewReferenceId().isEmpty());
    EXPECT_FALSE(viewport.isInvertedDisplay());
    ASSERT_NE(viewport.overlay(), nullptr);
    EXPECT_EQ(viewport.overlay()->parentWidget(), &viewport);
    // The overlay has to cover the whole viewport from the start, before any resize event has been
    // delivered.
    EXPECT_EQ(viewport.overlay()->geometry(), QRect(QPoint(0, 0), viewport.size()));
    // The overlay lies on top of the viewport; without this attribute it would take the mouse
    // events meant for the viewport.
    EXPECT_TRUE(viewport.overlay()->testAttribute(Qt::WA_TransparentForMouseEvents));

    render::core::IImageCalibration calibration;
    calibration.scale = 2.0;
    viewport.setCalibration(calibration);
    ASSERT_TRUE(viewport.getCalibration().has_value());
    EXPECT_EQ(viewport.getCalibration()->scale, 2.0);
    // Passing nullopt removes the calibration rather than resetting it to default values.
    viewport.setCalibration(std::nullopt);
    EXPECT_FALSE(viewport.getCalibration().has_value());
}

TEST_F(ViewportTest, TenRequestsInOneTurnGiveOneRefreshInTheNext)
{
    TestViewport viewport(probe);
    for (int i = 0; i < 10; ++i)
        viewport.requestRenderWindow();
    // The first request sets the pending flag, and further requests while it is set add nothing;
    // the refresh clears it again.
    EXPECT_TRUE(viewport.isRenderPending());
    EXPECT_EQ(probe->refreshes, 0) << "a request never renders synchronously";

    runOneTurn();
    EXPECT_EQ(probe->refreshes, 1);
    EXPECT_FALSE(viewport.isRenderPending());
    // Running the queue dry shows that the other nine requests left no late refresh behind.
    drainEvents();
    EXPECT_EQ(probe->refreshes, 1);
}

TEST_F(ViewportTest, RequestDuringRefreshQueuesExactlyOneMore)
{
    TestViewport viewport(probe);
    probe->onRefresh = [&] {
        // Limiting the hook to the first refresh ends the chain; otherwise every refresh would ask
        // for another one.
        if (probe->refreshes == 1) {
            // As a listener of the image-rendered event would.
            viewport.requestRenderWindow();
            viewport.requestRenderWindow();
        }
    };
    viewport.requestRenderWindow();
    runOneTurn();
    EXPECT_EQ(probe->refreshes, 1);
    // The flag is set again although a refresh has just finished. So it must be cleared before the
    // refresh starts: if it were still set then, the requests made inside would count as
    // duplicates and be lost.
    EXPECT_TRUE(viewport.isRenderPending());
    runOneTurn();
    EXPECT_EQ(probe->refreshes, 2);
    drainEvents();
    EXPECT_EQ(probe->refreshes, 2);
}

TEST_F(ViewportTest, WorkerThreadRequestsGiveOneRefreshOnTheGuiThread)
{
    TestViewport viewport(probe);
    // Starts as true, so the check for false further down passes only if the worker really read
    // the flag and stored the result.
    std::atomic<bool> pendingSeenOnWorker{true};
    std::unique_ptr<QThread> worker(QThread::create([&] {
        for (int i = 0; i < 5; ++i)
            viewport.requestRenderWindow();
        pendingSeenOnWorker = viewport.isRenderPending();
    }));
    worker->start();
    // Waiting blocks the GUI thread without running its event loop, so the five requests are
    // posted but cannot refresh yet. That makes the zero count below certain rather than a matter
    // of timing.
    ASSERT_TRUE(worker->wait(10000));
    // A request from another thread only posts a call; the flag is set once that call runs on the
    // GUI thread. This keeps the flag a matter for one thread, so the worker still reads false
    // after its own five requests.
    EXPECT_FALSE(pendingSeenOnWorker) << "the worker must not touch the flag";
    EXPECT_EQ(probe->refreshes, 0);

    ASSERT_TRUE(velmora::test::waitUntil([&] { return probe->refreshes > 0; }, 10000));
    // The wait above ends at the first refresh; draining afterwards gives a wrongly queued second
    // one the chance to show up in the count.
    drainEvents();
    EXPECT_EQ(probe->refreshes, 1);
    ASSERT_EQ(probe->refreshThreads.size(), 1u);
    EXPECT_EQ(probe->refreshThreads.front(), QApplication::instance()->thread());
    EXPECT_FALSE(viewport.isRenderPending());
}

TEST_F(ViewportTest, DestroyedViewportsQueuedRefreshNeverRuns)
{
    {
        auto* viewport = new TestViewport(probe);
        viewport->requestRenderWindow();
        EXPECT_TRUE(viewport->isRenderPending());
        // The viewport goes away while its refresh is still queued. A call that ran after this
        // would use a deleted object, so the pending work has to end with the viewport.
        delete viewport;
    }
    drainEvents();
    EXPECT_EQ(probe->refreshes, 0);

    // The same for a request that is still on its way from a worker.
    auto* viewport = new TestViewport(probe);
    // The lambda holds a raw pointer, so the worker must have finished before the viewport is
    // deleted; the wait below ensures that. The posted request itself is still undelivered at the
    // time of the delete.
    std::unique_ptr<QThread> worker(QThread::create([viewport] { viewport->requestRenderWindow(); }));
    worker->start();
    ASSERT_TRUE(worker->wait(10000));
    delete viewport;
    drainEvents();
    EXPECT_EQ(probe->refreshes, 0);
}

// Viewports asked to render in turns of their own render one per turn, in the order asked, from the
// turn after next; a request of either kind meanwhile joins the line, and a viewport destroyed while
// it waits gives its turn to the next.
TEST_F(ViewportTest, ViewportsAskedForTurnsOfTheirOwnRenderOnePerTurn)
{
    // One probe per viewport, kept in its own list so that the count of a destroyed viewport can
    // still be read at the same index.
    std::vector<std::shared_ptr<Probe>> probes;
    std::vector<std::unique_ptr<TestViewport>> viewports;
    for (const char* id : {"mpr-1-1", "mpr-2-1", "mpr-1-2", "stack-1-1", "stack-1-2"}) {
        probes.push_back(std::make_shared<Probe>());
        viewports.push_back(std::make_unique<TestViewport>(probes.back(), QString::fromLatin1(id)));
    }
    // Takes the refresh counts in creation order, so each comparison below shows at once which
    // viewport rendered in that turn.
    const auto refreshes = [&] {
        std::vector<int> counts;
        for (const auto& p : probes)
            counts.push_back(p->refreshes);
        return counts;
    };
    for (int i = 0; i < 3; ++i)
        viewports[i]->requestRenderWindowInOwnTurn();
    // Viewports 0 and 1 are already in the line, so asking again, by either kind of request,
    // neither moves them nor earns a second render. Their counts stay at 1 until the line has
    // emptied.
    viewports[0]->requestRenderWindow();
    viewports[1]->requestRenderWindowInOwnTurn();
    // A plain request normally renders in the next turn, but while the line is not empty it goes
    // to the end. The order is now 0, 1, 2, 3, 4.
    viewports[3]->requestRenderWindow(); // behind the three
    viewports[4]->requestRenderWindow();
    EXPECT_TRUE(viewports[3]->isRenderPending());

    runOneTurn();
    EXPECT_EQ(refreshes(), (std::vector<int>{0, 0, 0, 0, 0})) << "the asking turn's own posts come first";
    runOneTurn();
    EXPECT_EQ(refreshes(), (std::vector<int>{1, 0, 0, 0, 0}));
    // Viewport 0 has rendered and 1 is next, so 2 is destroyed while still waiting. The turn after
    // 1 must then go to 3 with no empty turn between them.
    viewports[2].reset();
    runOneTurn();
    EXPECT_EQ(refreshes(), (std::vector<int>{1, 1, 0, 0, 0}));
    runOneTurn();
    EXPECT_EQ(refreshes(), (std::vector<int>{1, 1, 0, 1, 0})) << "the destroyed viewport's turn went to the next";
    runOneTurn();
    EXPECT_EQ(refreshes(), (std::vector<int>{1, 1, 0, 1, 1}));
    // The line is empty: a request renders in the next turn beside others again.
    viewports[0]->requestRenderWindow();
    viewports[1]->requestRenderWindow();
    runOneTurn();
    EXPECT_EQ(refreshes(), (std::vector<int>{2, 2, 0, 1, 1}));
    drainEvents();
    EXPECT_EQ(refreshes(), (std::vector<int>{2, 2, 0, 1, 1}));
    // The destroyed viewport is a null pointer here and passes without being looked at.
    for (const auto& viewport : viewports)
        EXPECT_TRUE(!viewport || !viewport->isRenderPending());
}

TEST_F(ViewportTest, ZoomIsInitialOverCurrentParallelScale)
{
    TestViewport viewport(probe);
    EXPECT_EQ(viewport.getZoom(), 1.0) << "no camera at all";
    viewport.camera = cameraWithScale(50.0);
    EXPECT_EQ(viewport.getZoom(), 1.0) << "no initial camera yet";
    // Zoom is the initial scale divided by the current one: 100 / 50 gives 2, and 100 / 400
    // further down gives 0.25. A smaller current scale means a larger zoom.
    viewport.setInitialCamera(cameraWithScale(100.0));
    EXPECT_DOUBLE_EQ(viewport.getZoom(), 2.0);
    // A current scale of exactly 1e-6 already counts as degenerate and gives 1; dividing would
    // give 100 / 1e-6, a zoom of a hundred million.
    viewport.camera = cameraWithScale(1e-6);
    EXPECT_EQ(viewport.getZoom(), 1.0) << "a degenerate current scale";
    viewport.camera = cameraWithScale(400.0);
    EXPECT_DOUBLE_EQ(viewport.getZoom(), 0.25);
}

TEST_F(ViewportTest, SetZoomCases)
{
    struct Case {
        const char* name;
        std::optional<double> initialScale;
        std::optional<double> currentScale;
        double zoom;
        bool store;
        int expectedSetCameraCalls;
        double expectedScale;              // current scale afterwards
        // Empty means that no initial camera may exist afterwards either.
        std::optional<double> expectedInitialScale;
    };
    // The target scale is the initial scale divided by the zoom: 100 / 2 is 50 and 100 / 4 is 25.
    // An initial scale of 0 gives a target of 0, which is raised to 1e-6. A camera already at the
    // target is not set again unless the store flag is on, as the last row shows. A zoom too close
    // to zero is ignored even with the flag on, so the initial scale stays at 100.
    const Case cases[] = {
        {"zoom 0 changes nothing", 100.0, 100.0, 0.0, false, 0, 100.0, 100.0},
        {"zoom 1e-7 changes nothing", 100.0, 100.0, 1e-7, true, 0, 100.0, 100.0},
        {"no initial camera", std::nullopt, 100.0, 2.0, false, 0, 100.0, std::nullopt},
        {"zoom 2 halves the initial scale", 100.0, 80.0, 2.0, false, 1, 50.0, 100.0},
        {"already at the target", 100.0, 50.0, 2.0, false, 0, 50.0, 100.0},
        {"zero initial scale applies the floor", 0.0, 1.0, 2.0, false, 1, 1e-6, 0.0},
        {"stored as initial", 100.0, 80.0, 4.0, true, 1, 25.0, 25.0},
        {"stored when already at the target", 100.0, 25.0, 4.0, true, 1, 25.0, 25.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto caseProbe = std::make_shared<Probe>();
        TestViewport viewport(caseProbe);
        // Both cameras are seeded without going through setCamera, so the call count below belongs
        // to setZoom alone.
        if (c.initialScale)
            viewport.setInitialCamera(cameraWithScale(*c.initialScale));
        if (c.currentScale)
            viewport.camera = cameraWithScale(*c.currentScale);
        viewport.setZoom(c.zoom, c.store);
        EXPECT_EQ(int(caseProbe->setCameras.size()), c.expectedSetCameraCalls);
        ASSERT_TRUE(viewport.camera.has_value());
        EXPECT_NEAR(viewport.camera->parallelScale, c.expectedScale, 1e-12);
        EXPECT_EQ(viewport.getInitialCamera().has_value(), c.expectedInitialScale.has_value());
        if (c.expectedInitialScale && viewport.getInitialCamera()) {
            EXPECT_NEAR(viewport.getInitialCamera()->parallelScale, *c.expectedInitialScale, 1e-12);
        }
        // Storing makes the new camera the initial one, so the zoom is measured from there: 25 /
        // 25 is 1, not the 4 that was asked for.
        if (c.store && c.expectedSetCameraCalls > 0) {
            EXPECT_DOUBLE_EQ(viewport.getZoom(), 1.0);
        }
        EXPECT_EQ(caseProbe->refreshes, 0) << "setZoom renders nothing itself";
    }

    // Without a camera nothing happens either.
    TestViewport viewport(probe);
    viewport.setInitialCamera(cameraWithScale(10.0));
    // With no current camera the store flag has no effect either, and the initial camera keeps its
    // scale of 10.
    viewport.setZoom(2.0, true);
    EXPECT_TRUE(probe->setCameras.empty());
    EXPECT_NEAR(viewport.getInitialCamera()->parallelScale, 10.0, 0.0);
}

TEST_F(ViewportTest, RotateCameraViewUpCases)
{
    struct Case {
        const char* name;
        std::array<double, 3> normal;
        std::array<double, 3> up;
        double degrees;
        std::array<double, 3> expectedUp;
    };
    // The expected values follow cos(a) * up + sin(a) * right, with right = up x normal and both
    // inputs scaled to unit length. In the first row right is (0,-1,0) x (0,0,1) = (-1,0,0), and
    // at 90 degrees only that part is left. When up and normal are parallel the cross product is
    // zero, hence the fixed right vector in that row.
    const Case cases[] = {
        {"quarter turn toward the screen's right", {0, 0, 1}, {0, -1, 0}, 90.0, {-1, 0, 0}},
        {"full turn", {0, 0, 1}, {0, -1, 0}, 360.0, {0, -1, 0}},
        {"negative quarter turn", {0, 0, 1}, {0, -1, 0}, -90.0, {1, 0, 0}},
        {"half turn", {0, 0, 1}, {0, 1, 0}, 180.0, {0, -1, 0}},
        {"unnormalised inputs", {0, 0, 5}, {0, -3, 0}, 90.0, {-1, 0, 0}},
        {"zero view-up falls back to (0,-1,0)", {0, 0, 1}, {0, 0, 0}, 90.0, {-1, 0, 0}},
        {"zero normal falls back to (0,0,1)", {0, 0, 0}, {0, -1, 0}, 90.0, {-1, 0, 0}},
        {"view-up along the normal uses (1,0,0) as right", {0, 0, 1}, {0, 0, 1}, 90.0, {1, 0, 0}},
        {"coronal view: right is +x", {0, -1, 0}, {0, 0, 1}, 90.0, {1, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto caseProbe = std::make_shared<Probe>();
        TestViewport viewport(caseProbe);
        Camera camera;
        // Goes in as given, even when it is zero or not of unit length, and is expected back
        // unchanged. Scaling and fallbacks serve the calculation only and must not leak into the
        // stored camera.
        camera.viewPlaneNormal = c.normal;
        camera.viewUp = c.up;
        camera.focalPoint = {1, 2, 3};
        camera.parallelScale = 7.0;
        viewport.camera = camera;
        viewport.rotateCameraViewUp(c.degrees);
        ASSERT_EQ(caseProbe->setCameras.size(), 1u);
        // No event has been processed since the call, so this refresh happened inside
        // rotateCameraViewUp and was not queued. Even the full turn, which ends at the same
        // view-up, sets the camera and refreshes once.
        EXPECT_EQ(caseProbe->refreshes, 1);
        // The tolerance absorbs rounding in the sine and cosine, which do not come out as exact
        // zeros at 90 or 180 degrees.
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(viewport.camera->viewUp[i], c.expectedUp[i], 1e-9) << "component " << i;
        // Nothing but the view-up changes.
        EXPECT_EQ(viewport.camera->viewPlaneNormal, c.normal);
        EXPECT_EQ(viewport.camera->focalPoint, camera.focalPoint);
        EXPECT_EQ(viewport.camera->parallelScale, 7.0);
    }

    TestViewport noCamera(probe);
    noCamera.rotateCameraViewUp(90.0);
    EXPECT_TRUE(probe->setCameras.empty());
    EXPECT_EQ(probe->refreshes, 0);
}

TEST_F(ViewportTest, ResetCameraRestoresTheInitialCameraOnlyWhenStored)
{
    TestViewport viewport(probe);
    viewport.camera = cameraWithScale(3.0);
    // With no initial camera stored, a reset leaves the current camera alone and does not refresh.
    viewport.resetCamera();
    EXPECT_TRUE(probe->setCameras.empty());
    EXPECT_EQ(probe->refreshes, 0);

    Camera initial = cameraWithScale(12.0);
    initial.focalPoint = {4, 5, 6};
    viewport.setInitialCamera(initial);
    viewport.resetCamera();
    // The reset passes the whole stored camera through setCamera, focal point included, and
    // refreshes at once without a turn of the event loop.
    ASSERT_EQ(probe->setCameras.size(), 1u);
    EXPECT_TRUE(render::core::sameCamera(probe->setCameras.front(), initial));
    EXPECT_EQ(probe->refreshes, 1);

    // Clearing the stored camera turns a reset back into a no-op, so the count stays at the one
    // call made before.
    viewport.clearInitialCamera();
    viewport.resetCamera();
    EXPECT_EQ(probe->setCameras.size(), 1u);
}

TEST_F(ViewportTest, CameraEventGoesToOwnTargetBeforeTheEngines)
{
    TestViewport viewport(probe, QStringLiteral("mpr-1-1"));
    std::vector<QString> order;
    render::core::Camera previous = cameraWithScale(1.0);
    render::core::Camera current = cameraWithScale(2.0);
    // The engine's listener is registered first, so the order checked at the end can only come
    // from the dispatch itself and not from the order of registration.
    auto engineSub = RenderingEngine::instance()->eventTarget().addEventListener<render::events::CameraModifiedEvent>(
        [&](const render::events::CameraModifiedEvent& e) {
            order.push_back(QStringLiteral("engine:") + e.viewportId);
            EXPECT_TRUE(render::core::sameCamera(e.previousCamera, previous));
            EXPECT_TRUE(render::core::sameCamera(e.camera, current));
        });
    auto ownSub = viewport.eventTarget().addEventListener<render::events::CameraModifiedEvent>(
        [&](const render::events::CameraModifiedEvent& e) { order.push_back(QStringLiteral("own:") + e.viewportId); });
    // Both listeners run before this call returns; the order is compared right away, without
    // processing events.
    viewport.dispatchCameraModifiedEvent(previous, current);
    EXPECT_EQ(order, (std::vector<QString>{QStringLiteral("own:mpr-1-1"), QStringLiteral("engine:mpr-1-1")}));
}

TEST_F(ViewportTest, SubscriptionOutlivesItsViewport)
{
    auto* viewport = new TestViewport(probe);
    int calls = 0;
    auto sub = viewport->eventTarget().addEventListener<render::events::ImageRenderedEvent>(
        [&](const render::events::ImageRenderedEvent&) { ++calls; });
    // Sent while the viewport is alive, this shows that the subscription works and accounts for
    // the single call expected at the end.
    viewport->eventTarget().dispatchEvent(render::events::ImageRenderedEvent{viewport->id(), {}});
    delete viewport;
    // The handle is released after the viewport has been deleted, which is the order this test is
    // about: releasing must cope with a target that is already gone.
    sub.release();
    EXPECT_EQ(calls, 1);
}

TEST_F(ViewportTest, AnnotationActorsReachTheOverlayWithClampedOpaqueColours)
{
    TestViewport viewport(probe);
    AnnotationOverlay* overlay = viewport.overlay();

    Viewport::AnnotationLineActorStyle line;
    // Two components lie outside 0 to 1 on purpose: 1.5 is clamped to 1 and -0.2 to 0, while 0.5
    // passes unchanged.
    line.color = {1.5, -0.2, 0.5};
    line.lineWidth = 3.0;
    line.opacity = 0.4;
    line.dashed = true;
    viewport.upsertLineAnnotationActor(QString(), {0, 0}, {1, 1}, line);
    EXPECT_TRUE(overlay->lines().isEmpty()) << "an empty id draws nothing";
    viewport.upsertLineAnnotationActor(QStringLiteral("l"), {1, 2}, {3, 4}, line);
    ASSERT_TRUE(overlay->lines().contains(QStringLiteral("l")));
    const auto& storedLine = overlay->lines()[QStringLiteral("l")];
    EXPECT_EQ(storedLine.color, QColor::fromRgbF(1.0f, 0.0f, 0.5f, 1.0f));
    // The colour stays fully opaque although the style has an opacity of 0.4. The opacity travels
    // in its own field; putting it into the alpha as well would risk applying it twice.
    EXPECT_EQ(storedLine.color.alphaF(), 1.0f);
    EXPECT_EQ(storedLine.start, QPointF(1, 2));
    EXPECT_EQ(storedLine.end, QPointF(3, 4));
    EXPECT_EQ(storedLine.lineWidth, 3.0);
    EXPECT_EQ(storedLine.opacity, 0.4);
    EXPECT_TRUE(storedLine.dashed);

    Viewport::AnnotationPolylineActorStyle polyline;
    polyline.color = {0.0, 1.0, 0.0};
    polyline.closed = true;
    viewport.upsertPolylineAnnotationActor(QStringLiteral("p"), {{0, 0}, {5, 0}, {5, 5}}, polyline);
    ASSERT_TRUE(overlay->polylines().contains(QStringLiteral("p")));
    EXPECT_TRUE(overlay->polylines()[QStringLiteral("p")].closed);
    EXPECT_EQ(overlay->polylines()[QStringLiteral("p")].points.size(), 3);

    Viewport::AnnotationPointActorStyle point;
    point.radius = 6.0;
    viewport.upsertPointAnnotationActor(QStringLiteral("h"), {9, 9}, point);
    ASSERT_TRUE(overlay->points().contains(QStringLiteral("h")));
    EXPECT_EQ(overlay->points()[QStringLiteral("h")].radius, 6.0);

    Viewport::AnnotationTextActorStyle text;
    // Text and background colours are clamped separately, and the background opacity also stays
    // out of the colour's alpha.
    text.color = {2.0, 2.0, -1.0};
    text.backgroundColor = {0.25, 0.5, 3.0};
    text.fontSize = 14;
    text.drawBackground = true;
    text.backgroundOpacity = 0.5;
    viewport.upsertTextAnnotationActor(QStringLiteral("t"), {10, 20}, {QStringLiteral("12.3 mm")}, text);
    ASSERT_TRUE(overlay->texts().contains(QStringLiteral("t")));
    const auto& storedText = overlay->texts()[QStringLiteral("t")];
    EXPECT_EQ(storedText.color, QColor::fromRgbF(1.0f, 1.0f, 0.0f, 1.0f));
    EXPECT_EQ(storedText.backgroundColor, QColor::fromRgbF(0.25f, 0.5f, 1.0f, 1.0f));
    EXPECT_EQ(storedText.fontSize, 14);
    EXPECT_TRUE(storedText.drawBackground);
    EXPECT_EQ(storedText.backgroundOpacity, 0.5);

    Viewport::BrushCursorActorStyle brush;
    brush.radius = 15.0;
    // Brush cursors follow the same rule as lines: an empty id is ignored.
    viewport.upsertBrushCursorActor(QString(), {1, 1}, brush);
    EXPECT_TRUE(overlay->brushCursors().isEmpty());
    viewport.upsertBrushCursorActor(QStringLiteral("Brush"), {1, 1}, brush);
    EXPECT_EQ(overlay->brushCursors().size(), 1);

    // A pass drops what it did not rewrite; brush cursors stay.
    viewport.beginAnnotationRenderPass();
    viewport.upsertLineAnnotationActor(QStringLiteral("l"), {1, 2}, {3, 4}, line);
    // Ending the pass removes the annotations not written since it began. Only the line "l" was
    // written again, so the polyline, the point and the text go. An annotation that should stay
    // visible must therefore be upserted in every pass.
    viewport.endAnnotationRenderPass();
    EXPECT_EQ(overlay->lines().size(), 1);
    EXPECT_TRUE(overlay->polylines().isEmpty());
    EXPECT_TRUE(overlay->points().isEmpty());
    EXPECT_TRUE(overlay->texts().isEmpty());
    EXPECT_EQ(overlay->brushCursors().size(), 1);

    // Brush cursors outlive a pass, so they need an explicit removal or a full clear.
    viewport.removeBrushCursorActor(QStringLiteral("Brush"));
    EXPECT_TRUE(overlay->brushCursors().isEmpty());
    viewport.upsertBrushCursorActor(QStringLiteral("Eraser"), {1, 1}, brush);
    // Unlike the end of a pass, this clears brush cursors along with the annotations.
    viewport.clearAnnotationActors();
    EXPECT_TRUE(overlay->lines().isEmpty());
    EXPECT_TRUE(overlay->brushCursors().isEmpty());
}

TEST_F(ViewportTest, BaseLabelmapOperationsDoNothing)
{
    TestViewport viewport(probe);
    // One label for each cell of the 2 x 2 x 1 image below.
    auto labels = std::make_shared<QList<int>>(QList<int>{0, 1, 1, 0});
    Viewport::LabelmapOverlayImage image;
    image.dimensions = {2, 2, 1};
    // The shared pointer keeps the list alive while the raw pointer set next refers to the same
    // list, so the two have to be set together.
    image.ownedScalarData = labels;
    image.scalarData = labels.get();
    image.colorTable = {{0, 0, 0, 0}, {1, 0, 0, 1}};
    viewport.upsertLabelmapOverlayActor(QStringLiteral("seg"), image);
    // The base class accepts the upsert but keeps nothing, so the actor is reported as absent
    // straight afterwards. The update and remove calls that follow therefore name an unknown actor
    // and must be harmless.
    EXPECT_FALSE(viewport.hasLabelmapOverlayActor(QStringLiteral("seg")));
    viewport.updateLabelmapOverlayActorData(QStringLiteral("seg"), *labels, {0});
    viewport.updateLabelmapOverlayActorColorTable(QStringLiteral("seg"), image.colorTable);
    viewport.removeLabelmapOverlayActor(QStringLiteral("seg"));
    EXPECT_EQ(probe->refreshes, 0);
}
