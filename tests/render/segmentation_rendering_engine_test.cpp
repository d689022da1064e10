// The segmentation rendering engine on engine-registered viewports: requests within one
// event-loop turn cost one pass, the immediate entry points bypass it, and the data-modified
// listener moves a worker's event to the GUI thread.
#include "annotation_test_support.h"
#include "segmentation_test_support.h"

#include "render/cache/iimage_volume_cache.h"
#include "render/cache/volume_input.h"
#include "render/core/volume_viewport.h"
#include "render/tools/eventListeners/segmentation/segmentation_event_listeners.h"
#include "render/tools/init.h"
#include "render/tools/state.h"
#include "render/tools/stateManagement/segmentation/config/segmentation_color.h"
#include "render/tools/stateManagement/segmentation/segmentation_rendering_engine.h"

#include <QThread>

#include <vtkImageData.h>
#include <vtkIntArray.h>
#include <vtkPointData.h>

namespace {

using namespace velmora::test::segmentation;
using velmora::test::annotation::runOneTurn;
using velmora::test::render::Geometry;
using seg::SegmentationRepresentationType;
namespace listeners = render::tools::eventListeners::segmentation;

// Four columns, three rows and two slices, so one slice holds 4 * 3 = 12 voxels and the flat index
// 12 + 1 used further down is the second voxel of slice 1.
const Geometry kVolume{{4, 3, 2}, {0.7, 0.9, 2.5}, {3.0, -4.0, 10.0}, {1, 0, 0, 0, 1, 0, 0, 0, 1}};

// Gives null when the image is null or its scalars are not a vtkIntArray. The pointer is borrowed
// from the image's array, so the tests fetch it again after an update instead of keeping an older
// one.
const int* labelsOf(vtkImageData* image)
{
    auto* ints = image ? vtkIntArray::SafeDownCast(image->GetPointData()->GetScalars()) : nullptr;
    return ints ? ints->GetPointer(0) : nullptr;
}

// Fixture that logs each SegmentationRenderedEvent as viewport:segmentation and keeps the ids of
// the viewports a test makes, so that TearDown can take them out of the shared RenderingEngine.
class SegmentationRenderingEngineTest : public SegmentationStateTest {
protected:
    void SetUp() override
    {
        SegmentationStateTest::SetUp();
        runOneTurn(); // nothing from earlier tests left queued
        volumeId = velmora::test::render::cacheTestVolume(kVolume, [](int i, int, int) { return i; });
        auto& target = RenderingEngine::instance()->eventTarget();
        subscription = target.addEventListener<seg::SegmentationRenderedEvent>(
            [this](const seg::SegmentationRenderedEvent& e) { rendered << e.viewportId + ":" + e.segmentationId; });
        seg::config::ensureDefaultColorLUT();
    }

    void TearDown() override
    {
        // The handler captures this fixture, so it is released before the viewports go and before
        // the last turn runs.
        subscription.release();
        for (const QString& id : created) {
            // The pointer is looked up while the id is still registered; after removeViewport the
            // test itself deletes the viewport.
            Viewport* viewport = RenderingEngine::instance()->getViewport(id);
            RenderingEngine::instance()->removeViewport(id);
            delete viewport;
        }
        runOneTurn();
        SegmentationStateTest::TearDown();
    }

    // Leaves the viewport sized, showing the fixture volume and with no repaint pending. The later
    // isRenderPending checks rely on that: a pending repaint then comes from the code under test.
    VolumeViewport* addMpr(const QString& id)
    {
        RenderingEngine::instance()->addViewport(id, RenderViewportType::Volume);
        created << id;
        VolumeViewport* viewport = RenderingEngine::instance()->getVolumeViewport(id);
        viewport->resize(200, 160);
        viewport->setVolumes({render::cache::VolumeInput{volumeId}});
        runOneTurn(); // the repaint the volume asked for
        return viewport;
    }

    // The label map has the same 4 x 3 x 2 size as kVolume, and segment 1 starts out active.
    void addLabelmapSegmentation(const QString& id)
    {
        add(makeSegmentation(id, {1, 2}, 1));
        ASSERT_TRUE(manager().ensureVolumeLabelmap(id, "labelmap:" + id, volumeId, {4, 3, 2}));
    }

    // The final true suppresses the representation event, so the tests decide themselves when
    // rendering is asked for.
    void show(const QString& viewportId, const QString& segmentationId,
              SegmentationRepresentationType type = SegmentationRepresentationType::Labelmap)
    {
        ASSERT_TRUE(manager().addSegmentationRepresentation(viewportId, segmentationId, type, 0, true));
    }

    seg::SegmentationRenderingEngine& engine() { return seg::SegmentationRenderingEngine::instance(); }

    QString volumeId;
    QStringList created;
    QStringList rendered;
    Events::Subscription subscription;
};

TEST_F(SegmentationRenderingEngineTest, RequestsInOneTurnCostOnePassAndOneRepaintPerViewport)
{
    VolumeViewport* a = addMpr("mpr-e-1");
    VolumeViewport* b = addMpr("mpr-e-2");
    addLabelmapSegmentation("S");
    show("mpr-e-1", "S");
    show("mpr-e-2", "S");

    // The flagged ids form a set, so ten requests for two viewports leave two entries, not twenty.
    for (int i = 0; i < 10; ++i)
        seg::triggerSegmentationRenderBySegmentationId("S");
    EXPECT_TRUE(rendered.isEmpty()) << "nothing before the event loop runs";
    EXPECT_TRUE(engine().isRenderQueued());
    // A request flags viewports and queues the pass; the repaint is asked for when the pass draws.
    EXPECT_FALSE(a->isRenderPending());

    runOneTurn();
    rendered.sort();
    EXPECT_EQ(rendered, (QStringList{"mpr-e-1:S", "mpr-e-2:S"}));
    EXPECT_TRUE(a->hasLabelmapOverlayActor("S"));
    EXPECT_TRUE(b->hasLabelmapOverlayActor("S"));
    EXPECT_TRUE(a->isRenderPending()); // one coalesced repaint each
    EXPECT_TRUE(b->isRenderPending());
    EXPECT_FALSE(engine().isRenderQueued());
    EXPECT_TRUE(engine().flaggedViewportIds().isEmpty());

    rendered.clear();
    runOneTurn();
    EXPECT_TRUE(rendered.isEmpty()) << "the pass ran once";
}

TEST_F(SegmentationRenderingEngineTest, EmptyIdFlagsViewportsWithRepresentationsAndNowBypassesThePass)
{
    addMpr("mpr-e-1");
    addMpr("mpr-e-2");
    VolumeViewport* bare = addMpr("mpr-e-3");
    addLabelmapSegmentation("S");
    show("mpr-e-1", "S");
    show("mpr-e-2", "S");

    seg::triggerSegmentationRender(QString());
    EXPECT_EQ(engine().flaggedViewportIds(), (QSet<QString>{"mpr-e-1", "mpr-e-2"}));
    // Renders synchronously and takes mpr-e-1 out of the pending work, which is why the turn below
    // adds mpr-e-2 alone.
    engine().renderSegmentationsForViewportNow("mpr-e-1");
    EXPECT_EQ(rendered, QStringList{"mpr-e-1:S"}) << "rendered at once";
    runOneTurn();
    EXPECT_EQ(rendered, (QStringList{"mpr-e-1:S", "mpr-e-2:S"})) << "the pass skips the viewport already rendered";
    EXPECT_FALSE(bare->isRenderPending());

    // Before-render: at once, without a repaint request.
    rendered.clear();
    // Runs the repaint that the pass asked for; otherwise the pending check after the
    // before-render call could not tell an old request from a new one.
    runOneTurn();
    VolumeViewport* second = RenderingEngine::instance()->getVolumeViewport("mpr-e-2");
    ASSERT_FALSE(second->isRenderPending());
    engine().renderSegmentationsForViewportBeforeRender("mpr-e-2");
    EXPECT_EQ(rendered, QStringList{"mpr-e-2:S"});
    EXPECT_FALSE(second->isRenderPending());
    // Unknown and empty ids end quietly.
    engine().renderSegmentationsForViewportNow("nowhere");
    engine().renderSegmentationsForViewportNow(QString());
    engine().renderSegmentationsForViewport("nowhere");
    runOneTurn();
    // The earlier entry is still the sole one, so the three calls raised no event, neither at once
    // nor after a turn.
    EXPECT_EQ(rendered, QStringList{"mpr-e-2:S"});
}

// The rendered event and the repaint request depend on a representation being present, not on a
// label map being drawn: mpr-e-1 gets both without an overlay actor, and mpr-e-2, with nothing to
// show, gets neither.
TEST_F(SegmentationRenderingEngineTest, ContourRepresentationsAreAnnouncedButNotDrawn)
{
    VolumeViewport* viewport = addMpr("mpr-e-1");
    VolumeViewport* empty = addMpr("mpr-e-2");
    add(makeSegmentation("C", {1}, 1));
    show("mpr-e-1", "C", SegmentationRepresentationType::Contour);

    engine().renderSegmentationsForViewportNow("mpr-e-1");
    engine().renderSegmentationsForViewportNow("mpr-e-2");
    EXPECT_EQ(rendered, QStringList{"mpr-e-1:C"});
    EXPECT_FALSE(viewport->hasLabelmapOverlayActor("C"));
    EXPECT_TRUE(viewport->isRenderPending());
    EXPECT_FALSE(empty->isRenderPending());
}

// A data-modified event raised on a worker arrives on the GUI thread with its slice list: the
// MPR overlay then takes over the named slice only.
TEST_F(SegmentationRenderingEngineTest, DataModifiedFromAWorkerIsHandledOnTheGuiThreadWithItsSlices)
{
    VolumeViewport* viewport = addMpr("mpr-e-1");
    addLabelmapSegmentation("S");
    show("mpr-e-1", "S");
    // Builds the overlay while the voxels still hold 0, so the values checked later show which
    // slices were copied afterwards.
    engine().renderSegmentationsForViewportNow("mpr-e-1");
    ASSERT_TRUE(viewport->hasLabelmapOverlayActor("S"));
    // A reference into the stored label map: writing through it changes the voxels but raises no
    // event, so the overlay stays behind until the listener is called.
    QList<int>& voxels = *manager().mutableVolumeLabelmapScalarData("S");
    voxels[1] = 2;      // slice 0
    voxels[12 + 1] = 2; // slice 1
    rendered.clear();

    QThread* thread = nullptr;
    QThread* worker = QThread::create([&thread] {
        thread = QThread::currentThread();
        listeners::segmentationDataModifiedEventListener({"S", {1}, 2});
    });
    worker->start();
    // wait() blocks this thread without running its event loop, so a call posted by the worker
    // cannot be handled before the checks that follow.
    ASSERT_TRUE(worker->wait(10000));
    delete worker;
    const int* labels = labelsOf(viewport->labelmapOverlayImage("S"));
    ASSERT_NE(labels, nullptr);
    EXPECT_EQ(labels[12 + 1], 0) << "nothing happens on the worker";

    runOneTurn(); // the re-posted listener: the overlay update, then a queued pass
    labels = labelsOf(viewport->labelmapOverlayImage("S"));
    EXPECT_EQ(labels[12 + 1], 2);
    EXPECT_EQ(labels[1], 0) << "only slice 1 was named";
    EXPECT_TRUE(rendered.isEmpty());
    runOneTurn();
    EXPECT_EQ(rendered, QStringList{"mpr-e-1:S"});
}

// After init the state's events drive the overlays: a representation change renders at once,
// a voxel report updates the overlay, and a stack viewport renders before a new image shows.
TEST_F(SegmentationRenderingEngineTest, FrameworkSubscribesTheListenersAndTheStackImageSteps)
{
    render::tools::init();
    VolumeViewport* viewport = addMpr("mpr-e-1");
    addLabelmapSegmentation("S");
    // show() would suppress the event; here it has to go out, as it is what starts the render.
    ASSERT_TRUE(manager().addSegmentationRepresentation("mpr-e-1", "S", SegmentationRepresentationType::Labelmap, 0,
                                                        false));
    EXPECT_TRUE(viewport->hasLabelmapOverlayActor("S")) << "representation change rendered at once";
    (*manager().mutableVolumeLabelmapScalarData("S"))[5] = 1;
    // Voxel 5 is column 1, row 1 of slice 0, since 5 = 1 + 4 * 1, so slice 0 is the one named. The
    // call is already on the GUI thread, and the overlay is up to date when it returns, without a
    // turn.
    manager().triggerSegmentationDataModified("S", {0}, 1);
    EXPECT_EQ(labelsOf(viewport->labelmapOverlayImage("S"))[5], 1);

    // Stack viewport: the overlay of the new image exists when the image is applied.
    RenderingEngine::instance()->addViewport("stack-e-1", RenderViewportType::Stack);
    created << "stack-e-1";
    StackViewport* stack = RenderingEngine::instance()->getStackViewport("stack-e-1");
    ASSERT_TRUE(render::tools::State::instance().isEnabledElement("stack-e-1"));
    const Geometry plane{{4, 3, 1}, {1, 1, 1}, {0, 0, 0}, {1, 0, 0, 0, 1, 0, 0, 0, 1}};
    const QString first = velmora::test::render::cacheStackImage(plane, [](int, int) { return 1.0; });
    const QString second = velmora::test::render::cacheStackImage(plane, [](int, int) { return 2.0; });
    add(makeSegmentation("T", {1}, 1));
    for (const QString& image : {first, second}) {
        // Each image gets its own label map, tied to it by the reference set next. The plane's
        // dims are 4, 3, while the size is passed here as 3, 4.
        ASSERT_TRUE(manager().ensureStackLabelmapImage("T", "labelmap:T:" + image, 3, 4));
        manager().setLabelmapImageIdReference("T", image, "labelmap:T:" + image);
    }
    // The first image's label map stays 0 and the second's becomes 1, so voxel 0 of the overlay
    // tells which image it belongs to.
    manager().mutableStackLabelmapScalarData("T", "labelmap:T:" + second)->fill(1);
    ASSERT_TRUE(manager().addSegmentationRepresentation("stack-e-1", "T", SegmentationRepresentationType::Labelmap, 0,
                                                        true));
    stack->setStack({first, second}, 0);
    runOneTurn();
    ASSERT_TRUE(stack->hasLabelmapOverlayActor("T"));
    EXPECT_EQ(labelsOf(stack->labelmapOverlayImage("T"))[0], 0);
    // -1 is neither label value, so an event that did not come is told apart from an overlay of
    // the wrong image.
    int seenWhenShown = -1;
    auto watch = RenderingEngine::instance()->eventTarget().addEventListener<render::events::ImageRenderedEvent>(
        [&](const render::events::ImageRenderedEvent& e) {
            // The overlay is read inside the event, at the moment the image is reported, because a
            // read after scroll() would not show the order of the two steps.
            if (e.viewportId == "stack-e-1")
                seenWhenShown = labelsOf(stack->labelmapOverlayImage("T"))[0];
        });
    stack->scroll(1, false);
    EXPECT_EQ(seenWhenShown, 1) << "the overlay followed the image before it was shown";
}

} // namespace
