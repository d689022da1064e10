/*
 * Checks that a jump to a slice index, asked by viewport id, ends on the right slice in stack and
 * volume viewports and does nothing harmful where there is no slice to reach. The fixture builds
 * viewports in the shared engine and records the frame changes and renders of a stack, so the
 * tests can tell a scroll from a plain render. For volumes, the two helpers below the fixture read
 * and shift the camera in slice steps, which lets a jump start between two slices. Results are
 * read straight after each jump, with no event loop in between.
 */
#include "render/core/utilities/jump_to_slice.h"

#include "render/core/events/render_events.h"
#include "render/core/rendering_engine.h"
#include "render/core/stack_viewport.h"
#include "render/core/volume_viewport.h"
#include "support/render_fixtures.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <cmath>
#include <vector>

using render::core::utilities::jumpToSlice;
using velmora::test::render::Geometry;

namespace {

// Viewports made through the engine, removed and deleted again after each test.
class JumpToSliceTest : public ::testing::Test {
protected:
    // Also called by hand between the cases of a loop, so it must work more than once per test;
    // with no viewports left the loop has nothing to do.
    void TearDown() override
    {
        // The subscriptions hang on the viewports' event targets, so they go while those still
        // exist.
        subscriptions.clear();
        for (const QString& id : engine->viewportIds()) {
            // The pointer is looked up before the removal, since the id is the only way to it
            // here.
            Viewport* viewport = engine->getViewport(id);
            engine->removeViewport(id);
            delete viewport;
        }
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // The viewport id is fixed, so a test that wants a second stack runs TearDown first. Every
    // pixel of image i holds i.
    StackViewport* stackOf(int images, int start)
    {
        EXPECT_TRUE(engine->addViewport(QStringLiteral("stack-jump"), RenderViewportType::Stack));
        StackViewport* stack = engine->getStackViewport(QStringLiteral("stack-jump"));
        QList<QString> ids;
        for (int i = 0; i < images; ++i)
            ids.append(velmora::test::render::cacheStackImage(Geometry{{4, 4, 1}}, [i](int, int) { return i; }));
        stack->setStack(ids, start);
        frames.clear();
        renders.clear();
        subscriptions.push_back(stack->eventTarget().addEventListener<render::events::ImageRenderedEvent>(
            [this](const render::events::ImageRenderedEvent& e) { renders.push_back(e.imageId); }));
        stack->updateFrameStateChangedCallback([this](int index, int) { frames.push_back(index); });
        // Cleared again so that a call made while the callback is being registered does not count
        // as a scroll.
        frames.clear();
        return stack;
    }

    // Six axial slices 2 mm apart along z.
    VolumeViewport* volumeWithSixSlices()
    {
        EXPECT_TRUE(engine->addViewport(QStringLiteral("mpr-jump"), RenderViewportType::Volume));
        VolumeViewport* volume = engine->getVolumeViewport(QStringLiteral("mpr-jump"));
        volume->resize(200, 200);
        Geometry geometry{{3, 3, 6}, {1.0, 1.0, 2.0}, {0.0, 0.0, 0.0}};
        volume->setVolumes({render::cache::VolumeInput{
            velmora::test::render::cacheTestVolume(geometry, [](int, int, int k) { return k; })}});
        return volume;
    }

    // One engine serves all the tests, so a viewport left behind would still be there for the next
    // one.
    RenderingEngine* engine = RenderingEngine::instance();
    std::vector<int> frames;
    std::vector<QString> renders;
    std::vector<render::events::RenderEventTarget::Subscription> subscriptions;
};

// Where the focal point lies along the view normal, in slice steps from the first slice.
double slicePosition(VolumeViewport& viewport)
{
    const auto camera = *viewport.getCamera();
    const auto& n = camera.viewPlaneNormal;
    // Only the part along the normal counts, so panning within the plane changes nothing. With the
    // normal at -z, a focal point at z = 10 gives -10, hence position 0, and z = 0 gives 0, hence
    // position 5.
    const double along = camera.focalPoint[0] * n[0] + camera.focalPoint[1] * n[1] + camera.focalPoint[2] * n[2];
    // Axial looks along -z: the first slice along the normal is the one at z = 10.
    return (along - (-10.0)) / 2.0;
}

// Focal point and position shift by the same vector, which keeps the view direction and distance.
// From slice 0, 0.8 slices is 1.6 mm, so z goes from 10 to 8.4; a negative count goes back.
void moveAlongNormal(VolumeViewport& viewport, double slices)
{
    auto camera = *viewport.getCamera();
    for (int i = 0; i < 3; ++i) {
        camera.focalPoint[i] += camera.viewPlaneNormal[i] * 2.0 * slices;
        camera.position[i] += camera.viewPlaneNormal[i] * 2.0 * slices;
    }
    viewport.setCamera(camera);
}

} // namespace

TEST_F(JumpToSliceTest, StackJumpsClampAndNeverWrap)
{
    // Ten images make 9 the last index, so 25 ends at 9 and -5 at 0. The pairs 9 to 0 and 0 to 9
    // cross the whole stack, where wrapping would be the shorter way.
    const struct {
        int start;
        int index;
        int expected;
    } cases[] = {
        {3, 7, 7}, {3, 25, 9}, {3, -5, 0}, {9, 0, 0}, {0, 9, 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "from " << c.start << " to " << c.index);
        StackViewport* stack = stackOf(10, c.start);
        ASSERT_EQ(stack->getCurrentImageIdIndex(), c.start);
        jumpToSlice(stack->id(), c.index);
        EXPECT_EQ(stack->getCurrentImageIdIndex(), c.expected);
        EXPECT_EQ(stack->getRenderedImageId(), stack->imageIds()[c.expected]);
        // A jump from 3 to 7 that passed through 4, 5 and 6 would record them here and fail.
        EXPECT_EQ(frames, std::vector<int>{c.expected}) << "one scroll step, straight to the target";
        TearDown();
    }
}

TEST_F(JumpToSliceTest, SameStackIndexRendersWithoutScrolling)
{
    StackViewport* stack = stackOf(10, 3);
    jumpToSlice(stack->id(), 3);
    EXPECT_EQ(stack->getCurrentImageIdIndex(), 3);
    EXPECT_TRUE(frames.empty()) << "no scroll happened";
    ASSERT_EQ(renders.size(), 1u);
    EXPECT_EQ(renders[0], stack->imageIds()[3]);
}

TEST_F(JumpToSliceTest, NothingToJumpChangesNothing)
{
    // A stack without images reports index -1, and the jump must neither change that nor render.
    StackViewport* empty = stackOf(0, 0);
    jumpToSlice(empty->id(), 4);
    EXPECT_EQ(empty->getCurrentImageIdIndex(), -1);
    EXPECT_TRUE(renders.empty());

    ASSERT_TRUE(engine->addViewport(QStringLiteral("mpr-empty"), RenderViewportType::Volume));
    jumpToSlice(QStringLiteral("mpr-empty"), 2);
    EXPECT_EQ(engine->getVolumeViewport(QStringLiteral("mpr-empty"))->getSliceIndex(), -1);

    // No state is compared for these three: the test only needs the calls to return for a 3D
    // viewport, an unknown id and a null id.
    ASSERT_TRUE(engine->addViewport(QStringLiteral("3d-1"), RenderViewportType::Volume3D));
    jumpToSlice(QStringLiteral("3d-1"), 2);
    jumpToSlice(QStringLiteral("nobody"), 2);
    jumpToSlice(QString(), 2);
}

TEST_F(JumpToSliceTest, MprJumpsLandOnTheTargetSlice)
{
    VolumeViewport* volume = volumeWithSixSlices();
    ASSERT_EQ(volume->getNumberOfSlices(), 6);
    const struct {
        const char* name;
        double offset; // from slice 0, in slices
        int index;
        int expected;
    } cases[] = {
        {"on a slice", 2.0, 4, 4},
        // Between two slices the shown index (floor over six cells) and the index a scroll
        // starts from (nearest slice) can differ by one: 0.8 shows 0 and scrolls from 1, 4.2
        // shows 5 and scrolls from 4.
        {"shown below the scroll start, forward", 0.8, 3, 3},
        {"shown below the scroll start, onto the next", 0.8, 1, 1},
        {"shown above the scroll start, back", 4.2, 1, 1},
        {"shown above the scroll start, onto the shown one", 4.2, 5, 5},
        {"between two slices, both rules agree", 2.6, 4, 4},
        {"below the first", 0.0, -3, 0},
        {"past the last", 0.0, 40, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        volume->jumpToSliceIndex(0);
        // Moves by the difference from the current position, so the start is exact wherever the
        // camera was.
        moveAlongNormal(*volume, c.offset - slicePosition(*volume));
        ASSERT_NEAR(slicePosition(*volume), c.offset, 1e-9);
        jumpToSlice(volume->id(), c.index);
        EXPECT_EQ(volume->getSliceIndex(), c.expected);
        // The index alone would miss a jump that keeps the fraction: three whole steps back from
        // 4.2 end at 1.2, which still shows slice 1 but lies off it.
        EXPECT_NEAR(slicePosition(*volume), c.expected, 1e-9) << "the plane sits on the slice";
    }
}

TEST_F(JumpToSliceTest, MprJumpToTheShownSliceOnlyRenders)
{
    VolumeViewport* volume = volumeWithSixSlices();
    volume->jumpToSliceIndex(3);
    const auto before = *volume->getCamera();
    int rendered = 0;
    int announced = 0;
    // Subscribed after the jump to slice 3, so only the second jump is counted. The handles are
    // locals declared after the counters, so they go before the counters their listeners refer to,
    // and before TearDown deletes the viewport.
    auto renderedSub = volume->eventTarget().addEventListener<render::events::ImageRenderedEvent>(
        [&](const render::events::ImageRenderedEvent&) { ++rendered; });
    auto announcedSub = volume->eventTarget().addEventListener<render::events::VolumeNewImageEvent>(
        [&](const render::events::VolumeNewImageEvent&) { ++announced; });
    jumpToSlice(volume->id(), 3);
    EXPECT_TRUE(render::core::sameCamera(before, *volume->getCamera()));
    EXPECT_EQ(rendered, 1);
    EXPECT_EQ(announced, 0);
}
