/*
 * Drives a StackViewport through stacks of images and checks what it shows, which events it sends
 * and in what order, and what its accessors answer. Apart from two tests that write real DICOM
 * files, images are synthetic: cached ones appear inside the call, while uncached ids reach
 * ControlledLoads, whose futures stay open until a test calls succeed or fail. Such results come
 * back through the event loop, so tests wait before checking. EventLog records the viewport's and
 * the engine's events; WarningCapture records logged failures. Loader, image cache and engine
 * outlive each test, hence unique ids and a TearDown that fails leftover loads.
 */
#include "common/utils/work_pool.h"
#include "data/dicom/frame_records.h"
#include "data/dicom/image_id.h"
#include "data/dicom/loaders/image_loaders.h"
#include "render/cache/iimage_cache.h"
#include "render/cache/image_loader.h"
#include "render/core/events/render_events.h"
#include "render/core/rendering_engine.h"
#include "render/core/stack_viewport.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QHash>
#include <QPromise>
#include <QThreadPool>
#include <QTemporaryDir>
#include <QThread>

#include <vtkImageData.h>
#include <vtkImageProperty.h>
#include <vtkImageSlice.h>
#include <vtkLookupTable.h>
#include <vtkPropCollection.h>
#include <vtkRenderer.h>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/dicom_factory.h"
#include "support/future_wait.h"

using data::dicom::cache::ImageFrame;
using data::dicom::cache::ImageLoadObject;
using render::cache::IImage;
using render::core::StackViewportProperties;
using render::core::VoiRange;
using velmora::test::waitUntil;

namespace {

// The prefix that routes an id to ControlledLoads: uniqueId puts it before the colon and install
// registers the loader under it, so both must use this one constant.
const QString kScheme = QStringLiteral("stacktest");

// Loads of "stacktest:" ids wait until the test answers them, one promise per id.
class ControlledLoads {
public:
    // One object for the whole run, because the registered loader captures its address and goes on
    // being called from test to test.
    static ControlledLoads& instance()
    {
        static ControlledLoads loads;
        return loads;
    }

    void install()
    {
        // SetUp calls this before each test, so the flag keeps the loader from being registered
        // again.
        if (installed)
            return;
        installed = true;
        data::dicom::loaders::registerImageLoader(kScheme, [this](const QString& imageId,
                                                                  data::dicom::loaders::ImageRequestIntent intent) {
            // Shared, because the hash has to hold the promise after this lambda returns and
            // QPromise cannot be copied. It is started here so that the future counts as running
            // until succeed or fail finishes it.
            auto promise = std::make_shared<QPromise<ImageFrame>>();
            promise->start();
            // Asking again for an id that still waits would replace its promise. The dropped one,
            // destroyed unfinished, would leave its future cancelled.
            pending.insert(imageId, promise);
            // Logged in the order the loads start, not the order they were queued; the tests on
            // load priority compare exactly this order.
            requests.append({imageId, intent});
            return std::make_shared<ImageLoadObject>(ImageLoadObject{promise->future()});
        });
    }

    bool isPending(const QString& imageId) const { return pending.contains(imageId); }

    // The decoded image goes into the image cache just before the frame arrives, so the
    // decode step of the queue hands exactly this image on.
    void succeed(const IImage& image)
    {
        // Taking the promise out means an id can be answered once per request. For an id nobody
        // requested, take returns a null pointer and the assertion fails; it returns from this
        // function only, so the calling test runs on.
        auto promise = pending.take(image.imageId);
        ASSERT_TRUE(promise) << image.imageId.toStdString();
        render::cache::IImageCache::instance().putImage(image);
        promise->addResult(ImageFrame{image.imageId, QByteArray("frame"), QString()});
        promise->finish();
    }

    void fail(const QString& imageId, const char* text)
    {
        auto promise = pending.take(imageId);
        ASSERT_TRUE(promise) << imageId.toStdString();
        // The text travels with the exception and turns up again in the viewport's warning, where
        // a test looks for "reason=" followed by it.
        promise->setException(std::make_exception_ptr(std::runtime_error(text)));
        promise->finish();
    }

    // Fails every load still waiting, including those that start while the queue drains,
    // so no test leaves the decode queue's slots taken. A slot comes back only after the failed
    // decode has ended on the pool and its notification has run here, so each round waits for
    // the pool before it turns the event loop.
    void failAll()
    {
        // Failing a load frees its slot, which may start a queued load, so one pass is not enough.
        // The bound on rounds keeps TearDown from looping without end.
        for (int round = 0; round < 50; ++round) {
            // A copy of the keys, because fail removes entries from the hash while the loop below
            // runs.
            const QList<QString> ids = pending.keys();
            for (const QString& id : ids)
                fail(id, "test over");
            common::utils::workPool()->waitForDone(velmora::test::kShortestStateDeadlineMs);
            for (int i = 0; i < 20; ++i)
                QCoreApplication::processEvents();
            // Both must be empty. If this round failed something, its notifications may still
            // start further loads, so another round has to find nothing before the queue counts as
            // drained.
            if (ids.isEmpty() && pending.isEmpty())
                return;
        }
    }

    struct Request {
        QString imageId;
        data::dicom::loaders::ImageRequestIntent intent;
    };
    // Grows over the whole run and is not cleared between tests. A test notes the size before it
    // acts and reads from there, or looks at the last entry.
    QList<Request> requests;

private:
    bool installed = false;
    // Loads the viewport or a test has asked for and nobody has answered yet, by image id.
    QHash<QString, std::shared_ptr<QPromise<ImageFrame>>> pending;
};

// The counter makes an id differ from the ones before it even for equal names: the first call with
// "a" gives "stacktest:a/1", a second "stacktest:a/2". Without it an image cached by an earlier
// test would be found where a test expects a load.
QString uniqueId(const QString& name)
{
    static int counter = 0;
    return QStringLiteral("%1:%2/%3").arg(kScheme, name).arg(++counter);
}

// A decoded 8 x 6 grey image of float modality values.
IImage makeImage(const QString& imageId, double windowWidth = 400.0, double windowCenter = 40.0,
                 bool monochrome1 = false, int width = 8, int height = 6)
{
    // The width and height arguments set the grid; the accessor and camera tests pass other sizes
    // to tell two images apart.
    auto data = vtkSmartPointer<vtkImageData>::New();
    data->SetDimensions(width, height, 1);
    // Spacing and origin differ per axis so that swapped axes show up. Index (2, 1, 0) lies at x =
    // -10 + 2 * 0.5 = -9 and y = 5 + 1 * 0.7 = 5.7, which the accessor test checks.
    data->SetSpacing(0.5, 0.7, 1.0);
    data->SetOrigin(-10.0, 5.0, 2.0);
    data->AllocateScalars(VTK_FLOAT, 1);
    auto* scalars = static_cast<float*>(data->GetScalarPointer());
    // Values rise by 10 per pixel in row order from -200, so the pixel at (1, 0) holds -190 and
    // the last of the 48 holds 270.
    for (int i = 0; i < width * height; ++i)
        scalars[i] = float(i * 10 - 200);
    IImage image;
    image.imageId = imageId;
    image.imageData = data;
    image.windowWidth = windowWidth;
    image.windowCenter = windowCenter;
    // The flag and the photometric interpretation set below have to agree: a MONOCHROME1 image is
    // one whose low values show white.
    image.invert = monochrome1;
    image.numberOfComponents = 1;
    image.photometricInterpretation = monochrome1 ? QStringLiteral("MONOCHROME1") : QStringLiteral("MONOCHROME2");
    // Four bytes per float, 192 for the default 8 x 6. Width is widened first so that the product
    // is computed in 64 bits.
    image.sizeInBytes = qint64(width) * height * 4;
    // Marks the floats as already converted to modality values. The intercept of -1024 is a record
    // for getImageData to report; the scalars above are not shifted by it.
    image.prescale.requested = true;
    image.prescale.applied = true;
    image.prescale.parameters = render::cache::IImagePrescaleParameters{QStringLiteral("CT"), 1.0, -1024.0, {}};
    return image;
}

// Puts the images where the viewport finds them without a load and returns their ids in the same
// order, so ids[i] belongs to images[i].
QList<QString> cacheImages(const QList<IImage>& images)
{
    QList<QString> ids;
    for (const IImage& image : images) {
        render::cache::IImageCache::instance().putImage(image);
        ids.append(image.imageId);
    }
    return ids;
}

// Every event of interest, in dispatch order, as a short text: "own:" for the viewport's
// own target, "engine:" for the engine's.
class EventLog {
public:
    // The listeners capture this, so the log has to stay at its address while subscribed. The
    // engine's target serves all viewports and needs the id filter; the viewport's own target does
    // not.
    explicit EventLog(StackViewport& viewport)
    {
        subscribe(viewport.eventTarget(), "own:");
        subscribe(RenderingEngine::instance()->eventTarget(), "engine:", viewport.id());
        // Subscribed on the engine's target alone, so one scroll gives one entry. It is written as
        // "frame:", which of() returns for neither "own:" nor "engine:".
        subscriptions.push_back(RenderingEngine::instance()->eventTarget().addEventListener<
                                render::events::StackViewportActiveFrameChangedEvent>(
            [this, id = viewport.id()](const render::events::StackViewportActiveFrameChangedEvent& e) {
                if (e.viewportId != id)
                    return;
                frames.push_back(e);
                entries.push_back("frame:" + e.imageId.toStdString());
            }));
    }

    // The entries of one target only.
    std::vector<std::string> of(const std::string& prefix) const
    {
        std::vector<std::string> result;
        for (const std::string& entry : entries) {
            // Searching backwards from position 0 can match only at the start, so this is a
            // starts-with test that does not scan the entry. "own:rendered:x" comes back as
            // "rendered:x".
            if (entry.rfind(prefix, 0) == 0)
                result.push_back(entry.substr(prefix.size()));
        }
        return result;
    }

    // Forgets what was recorded but keeps the subscriptions, so a test can look at one step at a
    // time.
    void clear()
    {
        entries.clear();
        vois.clear();
        frames.clear();
    }

    // Both targets write into this one list, which is what lets a test check that the own target
    // hears an event before the engine's does.
    std::vector<std::string> entries;
    std::vector<render::events::VoiModifiedEvent> vois; // own target only
    std::vector<render::events::StackViewportActiveFrameChangedEvent> frames;

private:
    void subscribe(render::events::RenderEventTarget& target, const std::string& prefix, QString onlyId = QString())
    {
        // An empty id lets all events through. It is captured by value because the listeners
        // outlive this call.
        auto mine = [onlyId](const QString& id) { return onlyId.isEmpty() || id == onlyId; };
        subscriptions.push_back(target.addEventListener<render::events::VoiModifiedEvent>(
            [this, prefix, mine](const render::events::VoiModifiedEvent& e) {
                if (!mine(e.viewportId))
                    return;
                // The same event also arrives through the engine's target. Storing it from one of
                // them keeps the size of vois equal to the number of changes.
                if (prefix == "own:")
                    vois.push_back(e);
                // One event type carries both kinds of change; the flag tells whether an inversion
                // or the window caused it.
                entries.push_back(prefix + (e.invertStateChanged ? "invert" : "voi"));
            }));
        subscriptions.push_back(target.addEventListener<render::events::ImageRenderedEvent>(
            [this, prefix, mine](const render::events::ImageRenderedEvent& e) {
                if (mine(e.viewportId))
                    entries.push_back(prefix + "rendered:" + e.imageId.toStdString());
            }));
        subscriptions.push_back(target.addEventListener<render::events::PreStackNewImageEvent>(
            [this, prefix, mine](const render::events::PreStackNewImageEvent& e) {
                // The index is added so that a test can check the event names the new position, as
                // in "pre:" + id + "#1" after a scroll from 0 to 1.
                if (mine(e.viewportId))
                    entries.push_back(prefix + "pre:" + e.imageId.toStdString() + "#"
                                      + std::to_string(e.imageIdIndex));
            }));
    }

    std::vector<render::events::RenderEventTarget::Subscription> subscriptions;
};

// Returns the whole id, not a part of it, in the same conversion the log uses for its entries.
std::string tail(const QString& imageId)
{
    return imageId.toStdString();
}

// Collects warnings written while it lives.
class WarningCapture {
public:
    // Qt takes a plain function pointer as message handler, so the lambda cannot capture and the
    // state sits in static functions. Captures must not overlap: a second one would store this
    // same handler as its predecessor, which would then call itself.
    WarningCapture()
    {
        captured().clear();
        previous() = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context, const QString& text) {
            if (type == QtWarningMsg)
                captured().append(text);
            // Passes each message on, so capturing does not hide it from the test output.
            if (previous())
                previous()(type, context, text);
        });
    }
    // Puts the earlier handler back. Tests that need two captures give each its own block, because
    // constructing one empties the shared list.
    ~WarningCapture() { qInstallMessageHandler(previous()); }

    static QStringList& captured()
    {
        static QStringList lines;
        return lines;
    }

    // A substring search, so a test can look for an id or a reason without fixing the rest of the
    // wording.
    bool mentions(const QString& text) const
    {
        for (const QString& line : captured()) {
            if (line.contains(text))
                return true;
        }
        return false;
    }

private:
    static QtMessageHandler& previous()
    {
        static QtMessageHandler handler = nullptr;
        return handler;
    }
};

// Looks at the renderer's first prop. Null when nothing is shown or when that prop is not an image
// slice, so callers that go on to use it check first or rely on an image being up.
vtkImageSlice* shownSlice(StackViewport& viewport)
{
    vtkPropCollection* props = viewport.getRenderer()->GetViewProps();
    return props->GetNumberOfItems() > 0 ? vtkImageSlice::SafeDownCast(props->GetItemAsObject(0)) : nullptr;
}

// Each test has a viewport of its own, while requests, cached images and the engine's event target
// carry over from the tests before.
class StackViewportTest : public ::testing::Test {
protected:
    void SetUp() override { ControlledLoads::instance().install(); }

    void TearDown() override
    {
        // Runs while the viewport member still exists, so the failures it provokes reach a living
        // viewport.
        ControlledLoads::instance().failAll();
        // Plain processEvents leaves deferred deletions alone when no event loop is running, so
        // objects given to deleteLater have to be flushed by name.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // Lets queued continuations run.
    static void settle()
    {
        // Many turns, because a continuation may queue another one that only the next turn runs.
        for (int i = 0; i < 30; ++i)
            QCoreApplication::processEvents();
    }

    // The id names a grid cell, row 2 and column 3. With an id that does not parse as one, no
    // active-frame event would be sent and the tests that count them would fail.
    StackViewport viewport{QStringLiteral("stack-2-3"), nullptr};
};

} // namespace

TEST_F(StackViewportTest, CachedImageIsShownInsideTheCallWithoutAnEventLoopTurn)
{
    const QList<QString> ids = cacheImages({makeImage(uniqueId("a")), makeImage(uniqueId("b"))});
    EventLog log(viewport);
    std::vector<std::pair<int, int>> frameStates;
    viewport.updateFrameStateChangedCallback([&](int index, int count) { frameStates.emplace_back(index, count); });

    viewport.setStack(ids, 0);
    // No event loop turn lies between the call and these checks, so an image delivered by a queued
    // continuation would not be there yet.
    EXPECT_EQ(viewport.getRenderedImageId(), ids[0]);
    EXPECT_EQ(log.of("own:"), (std::vector<std::string>{"voi", "rendered:" + tail(ids[0])}));
    EXPECT_FALSE(viewport.isLoadingIndicatorVisible());

    viewport.scroll(1, false);
    EXPECT_EQ(viewport.getRenderedImageId(), ids[1]);
    // The callback gets a zero-based index and the number of images: the second of two is (1, 2).
    EXPECT_EQ(frameStates.back(), std::make_pair(1, 2));
    EXPECT_TRUE(viewport.getImageData().has_value());
}

TEST_F(StackViewportTest, EventOrderHasNoPreNewImageEventForTheFirstOrALoadedImage)
{
    const QString a = uniqueId("a");
    const QString b = uniqueId("b");
    const QString c = uniqueId("c");
    cacheImages({makeImage(a), makeImage(b)});
    EventLog log(viewport);

    // Only a and b are cached; c stays with the controlled loader so that the last scroll has to
    // wait for it.
    viewport.setStack({a, b, c}, 0);
    // Own target first, then the engine's, for each event.
    EXPECT_EQ(log.entries, (std::vector<std::string>{"own:voi", "engine:voi", "own:rendered:" + tail(a),
                                                     "engine:rendered:" + tail(a)}));
    log.clear();

    // Same geometry, cached: the fast way announces the new image before drawing it.
    viewport.scroll(1, false);
    EXPECT_EQ(log.of("own:"), (std::vector<std::string>{"pre:" + tail(b) + "#1", "voi", "rendered:" + tail(b)}));
    EXPECT_EQ(log.of("engine:"), (std::vector<std::string>{"pre:" + tail(b) + "#1", "voi", "rendered:" + tail(b)}));
    // One entry, although the image was announced and rendered on both targets.
    ASSERT_EQ(log.frames.size(), 1u);
    EXPECT_EQ(log.frames[0].imageId, b);
    log.clear();

    // Not cached: the view is cleared for the load, so the arriving image rebuilds the
    // pipeline and no pre-new-image event goes out.
    viewport.scroll(1, false);
    EXPECT_TRUE(viewport.isLoadingIndicatorVisible());
    EXPECT_TRUE(viewport.getRenderedImageId().isEmpty());
    EXPECT_FALSE(viewport.getImageData().has_value());
    // Without a waiting promise, succeed below would have nothing to answer and the wait would run
    // to its deadline.
    ASSERT_TRUE(ControlledLoads::instance().isPending(c));
    ControlledLoads::instance().succeed(makeImage(c));
    // The decode runs on the pool and its result is delivered through the event loop, so the
    // arrival has to be waited for.
    ASSERT_TRUE(waitUntil([&] { return viewport.getRenderedImageId() == c; }, 10000));
    EXPECT_EQ(log.of("own:"), (std::vector<std::string>{"voi", "rendered:" + tail(c)}));
    EXPECT_FALSE(viewport.isLoadingIndicatorVisible());
}

TEST_F(StackViewportTest, CurrentImageIsRequestedForDisplayBeforeTheStackPrefetch)
{
    const QString a = uniqueId("a");
    const QString b = uniqueId("b");
    auto& loads = ControlledLoads::instance();
    // Earlier tests have left their requests in the list; this one's start at this index.
    const qsizetype before = loads.requests.size();
    // Starting on the second image makes the two possible orders differ: going by stack position,
    // a would be asked for first.
    viewport.setStack({a, b}, 1);
    ASSERT_GE(loads.requests.size(), before + 2);
    EXPECT_EQ(loads.requests[before].imageId, b);
    EXPECT_EQ(loads.requests[before].intent, data::dicom::loaders::ImageRequestIntent::Display);
    EXPECT_EQ(loads.requests[before + 1].imageId, a);
    EXPECT_EQ(loads.requests[before + 1].intent, data::dicom::loaders::ImageRequestIntent::Prefetch);
}

// A scroll past what the stack's prefetch has decoded: the images ahead of the new position, in
// the direction of travel, are decoded next, before the prefetch's images the user has passed.
TEST_F(StackViewportTest, AStepPastThePrefetchQueuesTheImagesAheadBeforeThoseBehind)
{
    // In the forward case, images 0 to 5 hold the slots when the scroll goes to 9. Plain stack
    // order would start 6 next; expected are 9, 10, 11 and 12. In the backward case the user goes
    // from 19 to 10, so travel runs downwards: 10, 9, 8, 7.
    struct Case {
        const char* name;
        int count, start, delta;
        std::vector<int> expectedNext; // the loads started next, by stack position, as slots free
    };
    // All six slots are taken by the shown image and the first five of the prefetch when the
    // user scrolls; then one slot frees at a time.
    const Case cases[] = {
        {"forwards", 16, 0, 9, {9, 10, 11, 12}},
        {"backwards", 20, 19, -9, {10, 9, 8, 7}},
    };
    auto& loads = ControlledLoads::instance();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Whatever earlier loads still wait has started and ended once a load of the lowest
        // priority, queued last, has.
        const auto last = render::cache::loadAndCacheIImage(uniqueId(QStringLiteral("last")),
                                                            data::dicom::loaders::ImageRequestIntent::Background);
        // Each poll also fails the marker load once it is waiting. A future that ends with an
        // exception counts as finished too, so the loop ends when the queue has worked down to it.
        ASSERT_TRUE(waitUntil([&] {
            loads.failAll();
            return last.isFinished();
        }, 10000));

        QList<QString> ids;
        for (int i = 0; i < c.count; ++i)
            ids.append(uniqueId(QStringLiteral("s%1-").arg(i)));
        const qsizetype before = loads.requests.size();
        viewport.setStack(ids, c.start);
        // Waiting accepts six or more; the exact comparison below then shows that no seventh load
        // has started.
        ASSERT_TRUE(waitUntil([&] { return loads.requests.size() >= before + 6; }, 10000))
            << "six loads run, the rest waits";
        // The loads that hold a slot, oldest first. Answering one and appending what starts in its
        // place keeps this list in step with the queue.
        QList<QString> running;
        for (qsizetype r = before; r < loads.requests.size(); ++r)
            running.append(loads.requests[r].imageId);
        ASSERT_EQ(running.size(), 6);

        // Moves the position while all slots are taken, so the image now current cannot start at
        // once and the queue has to reorder what waits.
        viewport.scroll(c.delta, false);
        ASSERT_TRUE(viewport.isLoadingIndicatorVisible());
        std::vector<int> started;
        while (started.size() < c.expectedNext.size()) {
            // Read before the answer, so that a load started by the freed slot counts as new
            // whenever it comes.
            const qsizetype seen = loads.requests.size();
            loads.succeed(makeImage(running.takeFirst()));
            ASSERT_TRUE(waitUntil([&] { return loads.requests.size() > seen; }, 10000)) << "no load started";
            for (qsizetype r = seen; r < loads.requests.size(); ++r) {
                started.push_back(int(ids.indexOf(loads.requests[r].imageId)));
                running.append(loads.requests[r].imageId);
            }
        }
        // A single wait may see more than one new load, so the list can run past the expected
        // length; only the first ones are compared.
        started.resize(c.expectedNext.size());
        EXPECT_EQ(started, c.expectedNext);
        // The viewport is shared by both cases, and an empty stack leaves it with no current image
        // before the next one begins.
        viewport.setStack({}, 0);
    }
}

TEST_F(StackViewportTest, StaleResultAndStaleFailureAfterScrollingAreIgnored)
{
    const QString a = uniqueId("a");
    const QString b = uniqueId("b");
    const QString c = uniqueId("c");
    const QString d = uniqueId("d");
    cacheImages({makeImage(a)});
    EventLog log(viewport);
    viewport.setStack({a, b, c, d}, 0);
    // Each scroll changes the current image at once, loaded or not, so b and c are passed while
    // their loads still wait.
    viewport.scroll(1, false); // b loads
    viewport.scroll(1, false); // c loads
    viewport.scroll(1, false); // d loads
    ASSERT_EQ(viewport.currentImageId(), d);
    ASSERT_TRUE(ControlledLoads::instance().isPending(b));
    ASSERT_TRUE(ControlledLoads::instance().isPending(c));
    log.clear();

    {
        WarningCapture warnings;
        // Futures of the same loads, to know when their results have been delivered.
        const auto doneB = render::cache::loadAndCacheIImage(b, data::dicom::loaders::ImageRequestIntent::Background);
        const auto doneC = render::cache::loadAndCacheIImage(c, data::dicom::loaders::ImageRequestIntent::Background);
        ControlledLoads::instance().succeed(makeImage(b));
        ControlledLoads::instance().fail(c, "c is broken");
        ASSERT_TRUE(velmora::test::waitForFuture(doneB, 10000));
        ASSERT_TRUE(velmora::test::waitForFuture(doneC, 10000));
        // The test's futures may finish before the viewport's own continuations on the same loads
        // have run. Without these turns the checks below could pass merely by being early.
        settle();
        EXPECT_FALSE(warnings.mentions(c)) << "a failure of an image no longer current is not logged";
    }
    EXPECT_TRUE(log.entries.empty()) << "nothing is shown for a stale result";
    EXPECT_TRUE(viewport.getRenderedImageId().isEmpty());
    EXPECT_TRUE(viewport.isLoadingIndicatorVisible()) << "d is still loading";

    // The stale load filled the cache: going back shows b at once.
    viewport.scroll(-2, false);
    EXPECT_EQ(viewport.getRenderedImageId(), b);
    EXPECT_FALSE(viewport.isLoadingIndicatorVisible());

    // A failure of the image that is current is reported and ends the spinner.
    viewport.scroll(2, false);
    ASSERT_TRUE(viewport.isLoadingIndicatorVisible());
    log.clear();
    {
        // A new capture begins with an empty list, so these warnings can come only from d's
        // failure onwards.
        WarningCapture warnings;
        ControlledLoads::instance().fail(d, "d is broken");
        ASSERT_TRUE(waitUntil([&] { return !viewport.isLoadingIndicatorVisible(); }, 10000));
        EXPECT_TRUE(warnings.mentions(QStringLiteral("imageId=") + d));
        EXPECT_TRUE(warnings.mentions(QStringLiteral("reason=d is broken")));
    }
    EXPECT_TRUE(viewport.getRenderedImageId().isEmpty());
    EXPECT_TRUE(log.of("own:").empty());
}

TEST_F(StackViewportTest, CancelledLoadEndsTheSpinnerAndASingleRenderWithANullImage)
{
    const QString a = uniqueId("a");
    int calls = 0;
    // Starts as a real 1 x 1 image, so finding it null afterwards proves the callback delivered a
    // null one.
    QImage delivered(1, 1, QImage::Format_RGB32);
    viewport.renderSingleImage(a, [&](const QImage& image) {
        ++calls;
        delivered = image;
    });
    ASSERT_TRUE(viewport.isLoadingIndicatorVisible());
    EXPECT_EQ(ControlledLoads::instance().requests.back().imageId, a);
    EXPECT_EQ(ControlledLoads::instance().requests.back().intent, data::dicom::loaders::ImageRequestIntent::Thumbnail);

    {
        QPromise<IImage> promise;
        promise.start();
        // Takes over for the same id. The load asked for above stays unanswered until TearDown, so
        // it is the cancelled future that ends the spinner and the single render.
        viewport.startRenderFuture(promise.future(), a);
        // Dropped unfinished: the future ends cancelled, without result or exception.
    }
    ASSERT_TRUE(waitUntil([&] { return calls > 0; }, 10000));
    // A caller waits for its callback exactly once, also when the load is cancelled.
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(delivered.isNull());
    EXPECT_FALSE(viewport.isLoadingIndicatorVisible());
}

TEST_F(StackViewportTest, SecondSingleRenderEndsTheFirstWithANullImage)
{
    const QString a = uniqueId("a");
    const QString b = uniqueId("b");
    cacheImages({makeImage(b)});
    std::vector<std::string> calls;
    // The image is not cached, so this request is still open when the second one arrives and has
    // to be ended by it.
    viewport.renderSingleImage(a, [&](const QImage& image) { calls.push_back(image.isNull() ? "a:null" : "a:image"); });
    viewport.renderSingleImage(b, [&](const QImage&) { calls.push_back("b"); });
    ASSERT_GE(calls.size(), 1u);
    EXPECT_EQ(calls[0], "a:null");
    // b was cached: its frame was captured inside the call.
    EXPECT_EQ(calls, (std::vector<std::string>{"a:null", "b"}));

    int emptyIdCalls = 0;
    // With no id there is nothing to load: the callback runs inside the call, with a null image.
    viewport.renderSingleImage(QString(), [&](const QImage& image) {
        ++emptyIdCalls;
        EXPECT_TRUE(image.isNull());
    });
    EXPECT_EQ(emptyIdCalls, 1);
}

TEST_F(StackViewportTest, DefaultVoiRangeFollowsTheWindowAndTheVoiFunction)
{
    // DICOM linear gives centre - 0.5 -/+ (width - 1) / 2, so 400 / 40 becomes 39.5 -/+ 199.5,
    // that is -160 to 239. Function 1 gives centre -/+ width / 2, that is -160 to 240.
    struct Case {
        double width;
        double center;
        int voiLutFunction;
        VoiRange expected;
        // The window and level set on the VTK property come from the range by the linear rule for
        // both functions: upper - lower + 1 and (lower + upper + 1) / 2. For -160 to 240 that is
        // 401 and 40.5, not the image's own 400 and 40.
        double actorWindow;
        double actorLevel;
    };
    const Case cases[] = {
        {400.0, 40.0, 0, {-160.0, 239.0}, 400.0, 40.0},
        {400.0, 40.0, 1, {-160.0, 240.0}, 401.0, 40.5},
        {255.0, 127.5, 0, {0.0, 254.0}, 255.0, 127.5},
        {2000.0, 500.0, 0, {-500.0, 1499.0}, 2000.0, 500.0},
        {1.0, 100.0, 1, {99.5, 100.5}, 2.0, 100.5},
        {3.0, -5.0, 7, {-6.5, -4.5}, 3.0, -5.0}, // any selector other than 1 (and 2, sigmoid) is DICOM linear
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "W " << c.width << " C " << c.center << " f " << c.voiLutFunction);
        // A fresh viewport per case, so that a function set in one cannot carry over to the next.
        StackViewport view(QStringLiteral("stack-1-1"), nullptr);
        StackViewportProperties properties;
        properties.voiLutFunction = c.voiLutFunction;
        // Set while no image is there. The first image must be shown with this function and its
        // event must report the number as given, even 7, which draws like 0.
        view.setProperties(properties, true);
        const IImage image = makeImage(uniqueId("voi"), c.width, c.center);
        const VoiRange range = view.getDefaultVoiRange(image);
        EXPECT_DOUBLE_EQ(range.lower, c.expected.lower);
        EXPECT_DOUBLE_EQ(range.upper, c.expected.upper);

        // Created after the properties are set, so the single event counted below is the one for
        // the first image.
        EventLog log(view);
        cacheImages({image});
        view.setStack({image.imageId}, 0);
        ASSERT_TRUE(view.getProperties().voiRange.has_value());
        EXPECT_EQ(*view.getProperties().voiRange, c.expected);
        EXPECT_TRUE(view.getProperties().voiFromImage);
        ASSERT_EQ(log.vois.size(), 1u);
        EXPECT_EQ(log.vois[0].range, c.expected);
        EXPECT_EQ(log.vois[0].voiLutFunction, c.voiLutFunction);
        vtkImageSlice* slice = shownSlice(view);
        ASSERT_NE(slice, nullptr);
        EXPECT_DOUBLE_EQ(slice->GetProperty()->GetColorWindow(), c.actorWindow);
        EXPECT_DOUBLE_EQ(slice->GetProperty()->GetColorLevel(), c.actorLevel);
        vtkLookupTable* table = vtkLookupTable::SafeDownCast(slice->GetProperty()->GetLookupTable());
        ASSERT_NE(table, nullptr);
        EXPECT_EQ(table->GetNumberOfTableValues(), 256);
        // The lookup table spans the range itself, unlike the widened window on the property.
        EXPECT_DOUBLE_EQ(table->GetTableRange()[0], c.expected.lower);
        EXPECT_DOUBLE_EQ(table->GetTableRange()[1], c.expected.upper);
    }
}

TEST_F(StackViewportTest, InvalidOrRepeatedRangesChangeNothing)
{
    const QList<QString> ids = cacheImages({makeImage(uniqueId("a"))});
    viewport.setStack(ids, 0);
    EventLog log(viewport);
    const VoiRange shown = *viewport.getProperties().voiRange;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // An empty range, a reversed one and two with NaN are refused. The last is valid, but its ends
    // lie 5e-7 from the shown ones, close enough to count as the same range, so it sends no event
    // either.
    for (const VoiRange& bad : {VoiRange{5.0, 5.0}, VoiRange{6.0, 5.0}, VoiRange{nan, 5.0}, VoiRange{0.0, nan},
                                VoiRange{shown.lower + 5e-7, shown.upper - 5e-7}}) {
        viewport.setVOI(bad, false);
        EXPECT_EQ(*viewport.getProperties().voiRange, shown);
    }
    EXPECT_TRUE(log.entries.empty());

    // A real change goes through, which shows that the silence above came from the ranges and not
    // from a dead listener.
    viewport.setVOI({-100.0, 100.0}, false);
    EXPECT_EQ(log.of("own:"), std::vector<std::string>{"voi"});
    EXPECT_TRUE(viewport.getProperties().voiFromImage) << "setVOI does not make the range explicit";
}

TEST_F(StackViewportTest, ExplicitRangeSurvivesScrollingWhileASetVoiRangeDoesNot)
{
    const IImage a = makeImage(uniqueId("a"), 400.0, 40.0);
    const IImage b = makeImage(uniqueId("b"), 1000.0, 300.0);
    const QList<QString> ids = cacheImages({a, b});
    viewport.setStack(ids, 0);

    // The range still counts as the image's own after setVOI, so the next image replaces it: b's
    // 1000 / 300 gives 299.5 -/+ 499.5, that is -200 to 799.
    viewport.setVOI({-50.0, 50.0}, false);
    viewport.scroll(1, false);
    EXPECT_EQ(*viewport.getProperties().voiRange, viewport.getDefaultVoiRange(b));

    StackViewportProperties properties = viewport.getProperties();
    properties.voiRange = VoiRange{-20.0, 80.0};
    // Together with the range this marks it as the user's, and it then holds for the images
    // scrolled to.
    properties.voiFromImage = false;
    viewport.setProperties(properties, false);
    EXPECT_FALSE(viewport.getProperties().voiFromImage);
    viewport.scroll(-1, false);
    EXPECT_EQ(*viewport.getProperties().voiRange, (VoiRange{-20.0, 80.0}));

    // A new stack forgets both.
    viewport.setStack(ids, 1);
    EXPECT_EQ(*viewport.getProperties().voiRange, viewport.getDefaultVoiRange(b));
    EXPECT_TRUE(viewport.getProperties().voiFromImage);
}

// The grey the shown image's table gives a value.
double greyOf(StackViewport& viewport, double value)
{
    vtkImageSlice* slice = shownSlice(viewport);
    vtkLookupTable* table = slice ? vtkLookupTable::SafeDownCast(slice->GetProperty()->GetLookupTable()) : nullptr;
    // Lies outside the greys 0 to 1, so a comparison with an expected grey fails when no table is
    // shown.
    if (!table)
        return -1.0;
    double rgb[3];
    table->GetColor(value, rgb);
    return rgb[0];
}

// Works on its own copy, so an image passed in keeps the function it had.
IImage withFunction(IImage image, render::cache::VoiFunction function)
{
    image.voiFunction = function;
    return image;
}

// What each image's file asks for its picture (its VOI LUT Function, its VOI LUT) is that image's
// alone: the next stack, the next image of a stack, and a reset show their images' own, whatever
// came before and whether a window was dragged or not. A dragged window keeps the function it was
// dragged in while it stands.
TEST_F(StackViewportTest, EachImageShowsWithItsOwnFunctionAndTableWhateverCameBefore)
{
    using render::cache::VoiFunction;
    // Window 400 / 40 everywhere: LINEAR draws [-160, 239], white at 239; SIGMOID is 0.88 grey at
    // the centre plus half the width; LINEAR_EXACT draws [-160, 240].
    const IImage sigmoid = withFunction(makeImage(uniqueId("sigmoid")), VoiFunction::Sigmoid);
    const IImage linear = makeImage(uniqueId("linear"));
    const IImage exact = withFunction(makeImage(uniqueId("exact")), VoiFunction::LinearExact);
    // The linear range of 4 / 102 is 101.5 -/+ 1.5, that is 100 to 103: exactly the four values
    // the table below maps.
    IImage table = makeImage(uniqueId("table"), 4.0, 102.0);
    auto lut = std::make_shared<render::cache::LookupTable>();
    lut->firstMapped = 100;
    lut->bits = 8;
    // Values 100 to 103 give 255, 0, 128 and 64. The order goes up and down, which no window can
    // produce, so a grey read back tells table from window.
    lut->entries = {255, 0, 128, 64};
    table.voiLut = lut;
    // The same window without a table, so a difference between the two pictures can come only from
    // the table.
    const IImage other = makeImage(uniqueId("other"), 4.0, 102.0);
    cacheImages({sigmoid, linear, exact, table, other});
    // The sigmoid is 1 / (1 + exp(-4 (x - centre) / width)). At 240 with 400 / 40 the exponent is
    // -4 * 200 / 400 = -2, giving about 0.88.
    const double sigmoidAtUpper = 1.0 / (1.0 + std::exp(-2.0));
    // Changes nothing but the range in the copy. The properties also carry the function, so a
    // dragged window goes back with the one it was shown in.
    const auto drag = [&](VoiRange range) {
        StackViewportProperties properties = viewport.getProperties(); // as the window/level tool does
        properties.voiRange = range;
        viewport.setProperties(properties, false);
    };
    // 240 is at or above the upper end for both linear functions, so both give white and the
    // function number is what tells them apart. The sigmoid stays clearly below 1 there.
    const auto expectShown = [&](int function, double greyAt240, const char* what) {
        SCOPED_TRACE(what);
        EXPECT_EQ(viewport.getProperties().voiLutFunction, function);
        EXPECT_NEAR(greyOf(viewport, 240.0), greyAt240, 0.01);
    };

    // A new stack after a SIGMOID image, without and with a dragged window.
    viewport.setStack({sigmoid.imageId}, 0);
    expectShown(2, sigmoidAtUpper, "SIGMOID image");
    viewport.setStack({linear.imageId}, 0);
    expectShown(0, 1.0, "LINEAR image after the SIGMOID one");
    viewport.setStack({sigmoid.imageId}, 0);
    drag({-100.0, 199.0});
    // The range -100 to 199 means width 199 + 100 + 1 = 300 and centre (-100 + 199 + 1) / 2 = 50,
    // which puts 240 at about 0.93.
    expectShown(2, 1.0 / (1.0 + std::exp(-4.0 * (240.0 - 50.0) / 300.0)), "dragged SIGMOID window");
    viewport.setStack({linear.imageId}, 0);
    expectShown(0, 1.0, "LINEAR image after a dragged SIGMOID window");
    EXPECT_EQ(viewport.getProperties().voiRange, (VoiRange{-160.0, 239.0}));
    EXPECT_TRUE(viewport.getProperties().voiFromImage);
    viewport.setStack({exact.imageId}, 0);
    expectShown(1, 1.0, "LINEAR_EXACT image");
    EXPECT_EQ(viewport.getProperties().voiRange, (VoiRange{-160.0, 240.0}));

    // One stack whose images differ: each its own, a dragged window keeps its function over the
    // others until a reset.
    viewport.setStack({sigmoid.imageId, linear.imageId, exact.imageId}, 0);
    expectShown(2, sigmoidAtUpper, "first image");
    viewport.scroll(1, false);
    expectShown(0, 1.0, "second image");
    viewport.scroll(1, false);
    expectShown(1, 1.0, "third image");
    viewport.scroll(-2, false);
    // Dragged on the sigmoid image, so moving on to the linear one keeps both the range and
    // function 2. The reset then drops both.
    drag({-160.0, 239.0 + 100.0});
    viewport.scroll(1, false);
    EXPECT_EQ(viewport.getProperties().voiRange, (VoiRange{-160.0, 339.0}));
    EXPECT_EQ(viewport.getProperties().voiLutFunction, 2) << "the dragged window's function";
    viewport.resetProperties(false);
    expectShown(0, 1.0, "second image after a reset");

    // A VOI LUT is its image's picture only; the events say which picture is drawn.
    EventLog log(viewport);
    viewport.setStack({table.imageId}, 0);
    EXPECT_TRUE(viewport.showsImageVoiLut());
    ASSERT_EQ(log.vois.size(), 1u);
    EXPECT_TRUE(log.vois.back().imageVoiLut);
    EXPECT_NEAR(greyOf(viewport, 101.0), 0.0, 1e-6) << "the table's second entry";
    viewport.setStack({other.imageId}, 0);
    EXPECT_FALSE(viewport.showsImageVoiLut());
    EXPECT_FALSE(log.vois.back().imageVoiLut);
    // Over 100 to 103 a window draws 100 black and 101 a third of the way to white. The table
    // would draw them the other way round, 255 and 0.
    EXPECT_LT(greyOf(viewport, 100.0), greyOf(viewport, 101.0)) << "a window over the same range";
    viewport.setStack({table.imageId}, 0);
    // A window of the table's own range replaces the table: said though the range stayed.
    log.clear();
    // Unlike a repeated setVOI, this sends an event although the numbers are equal, because the
    // picture changes from the table to a window.
    drag(*viewport.getProperties().voiRange);
    ASSERT_EQ(log.vois.size(), 1u);
    EXPECT_FALSE(log.vois.back().imageVoiLut);
    EXPECT_FALSE(viewport.showsImageVoiLut());
    log.clear();
    viewport.resetProperties(false);
    ASSERT_EQ(log.vois.size(), 1u);
    EXPECT_TRUE(log.vois.back().imageVoiLut);
    EXPECT_NEAR(greyOf(viewport, 101.0), 0.0, 1e-6);
}

TEST_F(StackViewportTest, InversionEventsWithMonochrome1)
{
    const IImage mono1 = makeImage(uniqueId("m1"), 400.0, 40.0, true);
    const IImage mono2 = makeImage(uniqueId("m2"), 400.0, 40.0, false);
    cacheImages({mono1, mono2});
    EventLog log(viewport);

    // No range yet: inversion changes dispatch nothing.
    viewport.setInvert(true, false);
    EXPECT_TRUE(log.vois.empty());
    viewport.setInvert(false, false);

    viewport.setStack({mono1.imageId, mono2.imageId}, 0);
    ASSERT_EQ(log.vois.size(), 1u);
    EXPECT_TRUE(log.vois[0].invert) << "MONOCHROME1 shows inverted";
    EXPECT_FALSE(log.vois[0].invertStateChanged);
    // Two inversions combine: the image's own and the user's. One of them alone shows inverted,
    // both together show upright. Here only the image's is on, so getProperties reports false
    // while the display is inverted.
    EXPECT_TRUE(viewport.isInvertedDisplay());
    EXPECT_FALSE(*viewport.getProperties().invert);
    const double* background = viewport.getRenderer()->GetBackground();
    EXPECT_DOUBLE_EQ(background[0], 1.0);
    // The pointer is read again after the inversion and the reset below, so those checks rely on
    // the viewport rewriting this table in place. After the scroll to the other image it is
    // fetched anew.
    vtkLookupTable* table = vtkLookupTable::SafeDownCast(shownSlice(viewport)->GetProperty()->GetLookupTable());
    ASSERT_NE(table, nullptr);
    EXPECT_DOUBLE_EQ(table->GetTableValue(0)[0], 1.0);
    EXPECT_DOUBLE_EQ(table->GetTableValue(255)[0], 0.0);

    // The user's inversion turns the image's over: drawn upright, on the normal background.
    log.clear();
    viewport.setInvert(true, false);
    ASSERT_EQ(log.vois.size(), 1u);
    // The invert field describes the drawn result, not the user's switch, which isInverted reports
    // as true a few lines on.
    EXPECT_FALSE(log.vois[0].invert) << "the event states the picture drawn";
    EXPECT_TRUE(log.vois[0].invertStateChanged);
    EXPECT_DOUBLE_EQ(table->GetTableValue(0)[0], 0.0);
    EXPECT_DOUBLE_EQ(table->GetTableValue(255)[0], 1.0);
    // The dark background, 0.02, goes with an upright picture and white with an inverted one, so
    // it follows the drawn result too.
    EXPECT_DOUBLE_EQ(viewport.getRenderer()->GetBackground()[0], 0.02);
    EXPECT_TRUE(viewport.isInverted());
    EXPECT_TRUE(*viewport.getProperties().invert);
    EXPECT_FALSE(viewport.isInvertedDisplay());
    viewport.setInvert(true, false);
    EXPECT_EQ(log.vois.size(), 1u) << "unchanged inversion sends nothing";

    // Reset on MONOCHROME1: the user's inversion goes, the file's own inverted picture comes back.
    log.clear();
    viewport.resetProperties(false);
    EXPECT_FALSE(*viewport.getProperties().invert);
    EXPECT_TRUE(viewport.isInvertedDisplay());
    ASSERT_EQ(log.vois.size(), 1u);
    EXPECT_TRUE(log.vois[0].invertStateChanged);
    EXPECT_TRUE(log.vois[0].invert);
    EXPECT_DOUBLE_EQ(table->GetTableValue(0)[0], 1.0);
    EXPECT_DOUBLE_EQ(viewport.getRenderer()->GetBackground()[0], 1.0);

    // On MONOCHROME2 with the user's inversion, a reset reports one inversion event.
    viewport.scroll(1, false);
    EXPECT_FALSE(viewport.isInvertedDisplay());
    EXPECT_DOUBLE_EQ(viewport.getRenderer()->GetBackground()[0], 0.02);
    // Suppressing the event does not suppress the change: the background still turns white.
    viewport.setInvert(true, true);
    EXPECT_DOUBLE_EQ(viewport.getRenderer()->GetBackground()[0], 1.0);
    log.clear();
    viewport.resetProperties(false);
    // The reset handles window and inversion together, yet listeners get a single event, marked as
    // an inversion change.
    ASSERT_EQ(log.vois.size(), 1u);
    EXPECT_TRUE(log.vois[0].invertStateChanged);
    EXPECT_FALSE(log.vois[0].invert);
    EXPECT_DOUBLE_EQ(viewport.getRenderer()->GetBackground()[0], 0.02);
    table = vtkLookupTable::SafeDownCast(shownSlice(viewport)->GetProperty()->GetLookupTable());
    EXPECT_DOUBLE_EQ(table->GetTableValue(0)[0], 0.0);

    // Suppressed events stay suppressed.
    log.clear();
    viewport.setInvert(true, true);
    viewport.resetProperties(true);
    EXPECT_TRUE(log.vois.empty());
}

// A colour image of 8-bit samples (its record's window spans them, as the decoder gives colour).
IImage makeColourImage(const QString& imageId)
{
    auto data = vtkSmartPointer<vtkImageData>::New();
    data->SetDimensions(8, 6, 1);
    data->SetSpacing(0.5, 0.7, 1.0);
    data->SetOrigin(-10.0, 5.0, 2.0);
    // Three components per pixel, matching numberOfComponents and the size of 8 * 6 * 3 = 144
    // bytes below.
    data->AllocateScalars(VTK_UNSIGNED_CHAR, 3);
    IImage image;
    image.imageId = imageId;
    image.imageData = data;
    // By the linear rule 256 / 128 is 127.5 -/+ 127.5, that is 0 to 255, the full span of a byte.
    image.windowWidth = 256.0;
    image.windowCenter = 128.0;
    image.numberOfComponents = 3;
    image.rgb = true;
    image.photometricInterpretation = QStringLiteral("RGB");
    image.sizeInBytes = 8 * 6 * 3;
    return image;
}

// A colour image in a stack of grey ones takes neither a window given for them nor the user's
// inversion: its samples map 0..255 onto the screen's, the events say no window is drawn, and the
// grey images keep the window given for them.
TEST_F(StackViewportTest, AColourImageTakesNoWindowAndNoInversion)
{
    const IImage grey = makeImage(uniqueId("grey"));
    const IImage colour = makeColourImage(uniqueId("colour"));
    cacheImages({grey, colour});
    EventLog log(viewport);
    // Fetches the slice on each call, since scrolling may put up another one.
    const auto colourWindow = [&] {
        vtkImageProperty* property = shownSlice(viewport)->GetProperty();
        return std::pair{property->GetColorWindow(), property->GetColorLevel()};
    };
    // Width 479 + 400 + 1 = 880 and centre (-400 + 479 + 1) / 2 = 40: far from what a colour image
    // may show, so a leak would be visible.
    const VoiRange given{-400.0, 479.0}; // 880 / 40

    viewport.setStack({grey.imageId, colour.imageId}, 0);
    StackViewportProperties properties = viewport.getProperties();
    properties.voiRange = given;
    viewport.setProperties(properties, false);
    viewport.scroll(1, false);
    ASSERT_EQ(viewport.getRenderedImageId(), colour.imageId);
    EXPECT_TRUE(viewport.showsColour());
    // 127.5 -/+ 127.5 covers 0 to 255 exactly. The one added to the width for grey images is not
    // applied here.
    EXPECT_EQ(colourWindow(), (std::pair{255.0, 127.5})) << "the samples as stored";
    ASSERT_FALSE(log.vois.empty());
    EXPECT_TRUE(log.vois.back().colour);

    // A window given while colour is shown leaves it as stored.
    log.clear();
    properties.voiRange = VoiRange{100.0, 120.0};
    viewport.setProperties(properties, false);
    EXPECT_EQ(colourWindow(), (std::pair{255.0, 127.5}));
    // An event still goes out although the picture stays the same; its colour flag tells listeners
    // that no window is drawn.
    ASSERT_EQ(log.vois.size(), 1u);
    EXPECT_TRUE(log.vois.back().colour) << "no window line for it";

    // The user's inversion: the colour stays, the background stays dark; the grey image turns.
    viewport.setInvert(true, false);
    EXPECT_EQ(colourWindow(), (std::pair{255.0, 127.5}));
    EXPECT_TRUE(viewport.isInverted());
    EXPECT_FALSE(viewport.isInvertedDisplay());
    EXPECT_DOUBLE_EQ(viewport.getRenderer()->GetBackground()[0], 0.02);
    // The inversion set over the colour image was kept, so it takes effect as soon as a grey image
    // is shown.
    viewport.scroll(-1, false);
    EXPECT_FALSE(viewport.showsColour());
    EXPECT_TRUE(viewport.isInvertedDisplay());
    EXPECT_FALSE(log.vois.back().colour);
    EXPECT_DOUBLE_EQ(viewport.getRenderer()->GetBackground()[0], 1.0);
}

TEST_F(StackViewportTest, ActiveFrameEventParsesTheGridCellFromTheViewportId)
{
    struct Case {
        const char* id;
        bool dispatched;
        int row;
        int column;
    };
    // Accepted is "stack-" in this exact case, then two whole numbers from 1 up joined by a dash.
    // A zero, an extra dash, a letter, or too few or too many parts silences the event. Row and
    // column are not compared for the silent ids.
    const Case cases[] = {
        {"stack-2-3", true, 2, 3},
        {"stack-10-12", true, 10, 12},
        {"stack-1-1", true, 1, 1},
        {"stack-0-1", false, 0, 0},
        {"stack-1-0", false, 0, 0},
        {"stack--1-2", false, 0, 0},
        {"stack-a-1", false, 0, 0},
        {"stack-1-1-1", false, 0, 0},
        {"stack-1", false, 0, 0},
        {"stack-1-", false, 0, 0},
        {"Stack-1-1", false, 0, 0},
        {"mpr-1-1", false, 0, 0},
        {"renderGPUViewport-x-y", false, 0, 0},
    };
    const QList<QString> ids = cacheImages({makeImage(uniqueId("a")), makeImage(uniqueId("b"))});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        StackViewport view(QString::fromLatin1(c.id), nullptr);
        view.setStack(ids, 0);
        // Subscribed after the stack is set, so the count covers the scroll alone.
        EventLog log(view);
        view.scroll(1, false);
        ASSERT_EQ(log.frames.size(), c.dispatched ? 1u : 0u);
        if (c.dispatched) {
            EXPECT_EQ(log.frames[0].row, c.row);
            EXPECT_EQ(log.frames[0].column, c.column);
            EXPECT_EQ(log.frames[0].imageId, ids[1]);
        }
        // Only on the engine's target: the viewport's own target has no such listener to reach.
        view.scroll(1, false); // past the end: no move, no event
        EXPECT_EQ(log.frames.size(), c.dispatched ? 1u : 0u);
    }
}

TEST_F(StackViewportTest, ScrollClampsOrWraps)
{
    QList<IImage> images;
    for (int i = 0; i < 5; ++i)
        images.append(makeImage(uniqueId("s")));
    const QList<QString> ids = cacheImages(images);
    struct Case {
        int start;
        int delta;
        bool loop;
        int expected;
    };
    // With looping the target is taken modulo 5 and brought back to 0..4: 2 + 6 = 8 gives 3, 0 - 1
    // gives 4 and 2 - 7 = -5 gives 0. Without it the target stops at 0 or 4.
    const Case cases[] = {
        {4, 1, false, 4}, {0, -1, false, 0}, {4, 1, true, 0}, {0, -1, true, 4},  {2, 5, true, 2},
        {2, 6, true, 3},  {2, -7, true, 0},  {1, 100, false, 4}, {3, -100, false, 0}, {2, 0, true, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.start << " + " << c.delta << (c.loop ? " loop" : ""));
        viewport.setStack(ids, c.start);
        EventLog log(viewport);
        viewport.scroll(c.delta, c.loop);
        EXPECT_EQ(viewport.currentImageIndex(), c.expected);
        EXPECT_EQ(viewport.getRenderedImageId(), ids[c.expected]);
        // What counts is where the scroll ends, not its delta: five steps with looping return to 2
        // and announce nothing.
        EXPECT_EQ(log.frames.size(), c.expected == c.start ? 0u : 1u);
    }
}

TEST_F(StackViewportTest, SetStackClampsTheStartAndAnEmptyStackClearsTheView)
{
    const QList<QString> ids = cacheImages({makeImage(uniqueId("a")), makeImage(uniqueId("b"))});
    const StackViewportProperties fresh = viewport.getProperties();
    EXPECT_FALSE(fresh.voiRange.has_value());
    EXPECT_TRUE(fresh.voiFromImage);
    EXPECT_EQ(fresh.invert, std::optional<bool>(false));
    std::vector<std::pair<int, int>> states;
    // Registering reports the current state at once, (-1, 0) for an empty viewport. Tests that
    // count later reports clear their list after this call.
    viewport.updateFrameStateChangedCallback([&](int index, int count) { states.emplace_back(index, count); });
    ASSERT_EQ(states.back(), std::make_pair(-1, 0));

    EventLog log(viewport);
    viewport.setStack(ids, -5);
    EXPECT_EQ(viewport.currentImageIndex(), 0);
    EXPECT_EQ(states.back(), std::make_pair(0, 2));
    viewport.setStack(ids, 99);
    EXPECT_EQ(viewport.currentImageIndex(), 1);
    EXPECT_EQ(viewport.getRenderedImageId(), ids[1]);
    EXPECT_EQ(log.entries.back(), "engine:rendered:" + tail(ids[1]));

    // Leaves a user inversion and a running cine behind, so that the empty stack has something to
    // end.
    viewport.setInvert(true, true);
    viewport.play(30, true);
    viewport.setStack({}, 0);
    EXPECT_FALSE(viewport.isPlaying());
    EXPECT_EQ(viewport.currentImageIndex(), -1);
    EXPECT_EQ(states.back(), std::make_pair(-1, 0));
    EXPECT_FALSE(viewport.getImageData().has_value());
    EXPECT_TRUE(viewport.getViewReferenceId().isEmpty());
    // The user's inversion was on, but with no image there is no picture that could be inverted.
    EXPECT_FALSE(viewport.isInvertedDisplay());
    EXPECT_FALSE(viewport.getProperties().voiRange.has_value());
}

TEST_F(StackViewportTest, NewStackKeepsTheUsersInversionAndFitsANewInitialCamera)
{
    const QList<QString> ids = cacheImages({makeImage(uniqueId("a"))});
    viewport.setStack(ids, 0);
    ASSERT_TRUE(viewport.getInitialCamera().has_value());
    viewport.setInvert(true, true);
    auto camera = *viewport.getCamera();
    // Zoom is the reference scale divided by the current one, so a quarter of the scale reads as
    // 4.
    camera.parallelScale *= 0.25;
    // Focal point and position move by the same amount, which pans. Moving one alone would tilt
    // the view.
    camera.focalPoint[0] += 3.0;
    camera.position[0] += 3.0;
    viewport.setCamera(camera);
    EXPECT_NEAR(viewport.getZoom(), 4.0, 1e-9);

    // Another size, 20 x 30, so that the old stack's scale cannot pass as a fit for this image.
    const IImage other = makeImage(uniqueId("other"), 400.0, 40.0, false, 20, 30);
    cacheImages({other});
    viewport.setStack({other.imageId}, 0);
    EXPECT_TRUE(*viewport.getProperties().invert);
    EXPECT_NEAR(viewport.getZoom(), 1.0, 1e-9) << "the old stack's reference camera must not survive";
    EXPECT_EQ(viewport.getViewReferenceId(), QStringLiteral("imageId:") + other.imageId);
    const auto data = viewport.getImageData();
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(data->dimensions, (std::array<int, 3>{20, 30, 1}));
}

TEST_F(StackViewportTest, UpdateFrameManifestKeepsTheCurrentImage)
{
    QList<IImage> images;
    for (int i = 0; i < 4; ++i)
        images.append(makeImage(uniqueId("m")));
    const QList<QString> ids = cacheImages(images);
    // Shows the third image at position 1, so the fuller list later has to move the index to stay
    // on it.
    viewport.setStack({ids[0], ids[2]}, 1);
    std::vector<std::pair<int, int>> states;
    viewport.updateFrameStateChangedCallback([&](int index, int count) { states.emplace_back(index, count); });
    states.clear();

    viewport.updateFrameManifest({ids[0], ids[2]});
    EXPECT_TRUE(states.empty()) << "an equal list changes nothing";

    // The current image keeps its place by id: ids[2] goes from position 1 to 2, and the callback
    // reports (2, 4).
    viewport.updateFrameManifest(ids);
    EXPECT_EQ(viewport.currentImageId(), ids[2]);
    EXPECT_EQ(states.back(), std::make_pair(2, 4));

    // The current image is no longer in the list, so the old position 2 is held to the last one,
    // 1, and that image is shown.
    viewport.updateFrameManifest({ids[0], ids[1]});
    EXPECT_EQ(viewport.currentImageIndex(), 1) << "clamped";
    EXPECT_EQ(viewport.getRenderedImageId(), ids[1]);

    viewport.updateFrameManifest({});
    EXPECT_EQ(viewport.currentImageIndex(), -1);
    EXPECT_EQ(states.back(), std::make_pair(-1, 0));
    EXPECT_FALSE(viewport.getImageData().has_value());
}

TEST_F(StackViewportTest, CineStopsOnTheLastImageWithoutLoopAndScrollEndsIt)
{
    QList<IImage> images;
    for (int i = 0; i < 3; ++i)
        images.append(makeImage(uniqueId("cine")));
    const QList<QString> ids = cacheImages(images);
    viewport.setStack(ids, 0);
    std::vector<std::pair<int, int>> states;
    viewport.updateFrameStateChangedCallback([&](int index, int count) { states.emplace_back(index, count); });
    // Drops the report made on registering, so the list below holds the cine ticks alone.
    states.clear();
    EventLog log(viewport);

    viewport.play(500, false);
    EXPECT_TRUE(viewport.isPlaying());
    ASSERT_TRUE(waitUntil([&] { return !viewport.isPlaying(); }, 10000));
    EXPECT_EQ(viewport.currentImageIndex(), 2);
    // The first tick moves from 0 to 1 and the second to 2. The third finds no next image, so it
    // stops playback and reports no state.
    EXPECT_EQ(states, (std::vector<std::pair<int, int>>{{1, 3}, {2, 3}})) << "the stopping tick reports nothing";
    EXPECT_TRUE(log.frames.empty()) << "cine ticks never announce an active-frame change";

    viewport.play(500, true);
    // Called without an event loop turn after play, so no tick has moved the image yet and it is
    // the scroll that ends playback.
    viewport.scroll(1, false); // on the last image: no move, but playback ends
    EXPECT_FALSE(viewport.isPlaying());

    StackViewport empty(QStringLiteral("stack-1-1"), nullptr);
    empty.play(20, true);
    EXPECT_FALSE(empty.isPlaying());
    // One image has nothing to play through.
    viewport.setStack({ids[1]}, 0);
    viewport.play(20, true);
    EXPECT_FALSE(viewport.isPlaying());
}

TEST_F(StackViewportTest, ImageDataAccessorsReadTheImageShownWhenCalled)
{
    const IImage small = makeImage(uniqueId("small"), 400.0, 40.0, false, 8, 6);
    const IImage large = makeImage(uniqueId("large"), 400.0, 40.0, false, 12, 10);
    const QList<QString> ids = cacheImages({small, large});
    EXPECT_FALSE(viewport.getImageData().has_value());
    viewport.setStack(ids, 0);
    // The record has two sides: its fields are copied when it is made, while its methods ask for
    // the image shown at the time of the call. It is kept across the scroll and the empty stack
    // below to show both.
    const auto record = viewport.getImageData();
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->dimensions, (std::array<int, 3>{8, 6, 1}));
    EXPECT_EQ(record->getScalarValue(1, 0, 0), std::optional<double>(-190.0));
    // 8 is one past the last column. Indexes outside the grid give no value rather than a
    // neighbouring pixel's.
    EXPECT_FALSE(record->getScalarValue(8, 0, 0).has_value());
    EXPECT_FALSE(record->getScalarValue(-1, 0, 0).has_value());
    ASSERT_TRUE(record->scaling.has_value());
    EXPECT_TRUE(record->scaling->applied);
    ASSERT_TRUE(record->scaling->parameters.has_value());
    EXPECT_DOUBLE_EQ(record->scaling->parameters->rescaleIntercept, -1024.0);
    const auto world = record->indexToWorld({2.0, 1.0, 0.0});
    ASSERT_TRUE(world.has_value());
    EXPECT_NEAR((*world)[0], -9.0, 1e-9);
    EXPECT_NEAR((*world)[1], 5.7, 1e-9);
    // The inverse of indexToWorld, so it has to lead back to (2, 1).
    const auto index = viewport.worldToIndex(*world);
    ASSERT_TRUE(index.has_value());
    EXPECT_NEAR((*index)[0], 2.0, 1e-9);
    EXPECT_NEAR((*index)[1], 1.0, 1e-9);

    viewport.scroll(1, false);
    EXPECT_EQ(record->getDimensions(), (std::array<int, 3>{12, 10, 1}));
    EXPECT_EQ(record->dimensions, (std::array<int, 3>{8, 6, 1})) << "the snapshot stays";
    viewport.setStack({}, 0);
    // With nothing shown, the live side answers zeros and no values, and the record stays usable.
    EXPECT_EQ(record->getDimensions(), (std::array<int, 3>{0, 0, 0}));
    EXPECT_FALSE(record->getScalarValue(0, 0, 0).has_value());
}

TEST_F(StackViewportTest, CameraSettersDispatchOnlyRealChangesAndRotationFallsBackBeforeAFit)
{
    std::vector<render::events::CameraModifiedEvent> cameras;
    auto subscription = viewport.eventTarget().addEventListener<render::events::CameraModifiedEvent>(
        [&](const render::events::CameraModifiedEvent& e) { cameras.push_back(e); });

    // Before any image: the renderer has no camera, so rotation changes nothing.
    viewport.rotateCameraViewUp(90.0);
    EXPECT_TRUE(cameras.empty());

    const QList<QString> ids = cacheImages({makeImage(uniqueId("a"))});
    viewport.setStack(ids, 0);
    const auto fitted = viewport.getCamera();
    ASSERT_TRUE(fitted.has_value());
    EXPECT_TRUE(fitted->parallelProjection);
    // Identity direction: looking along +z with the first row at the top.
    EXPECT_NEAR(fitted->viewPlaneNormal[2], -1.0, 1e-9);
    EXPECT_NEAR(fitted->viewUp[1], -1.0, 1e-9);

    // The list is still empty after this, so neither the fit made by setStack nor setting an equal
    // camera sent a camera event.
    viewport.setCamera(*fitted);
    EXPECT_TRUE(cameras.empty()) << "the same camera is no change";

    auto zero = *fitted;
    zero.parallelScale = 0.0;
    viewport.setCamera(zero);
    // A scale of zero would show nothing, so it is raised to a small positive floor. That is a
    // real change and sends one event.
    EXPECT_DOUBLE_EQ(viewport.getCamera()->parallelScale, 1e-6);
    ASSERT_EQ(cameras.size(), 1u);
    EXPECT_NEAR(cameras[0].previousCamera.parallelScale, fitted->parallelScale, 1e-9);

    // Rotation turns about the fitted centre: a panned view keeps its distance to it.
    viewport.resetCamera();
    auto panned = *viewport.getCamera();
    panned.focalPoint[0] += 2.0;
    panned.position[0] += 2.0;
    viewport.setCamera(panned);
    viewport.rotateCameraViewUp(90.0);
    const auto turned = *viewport.getCamera();
    EXPECT_NEAR(turned.viewUp[0], 1.0, 1e-9) << "view-up turned toward the screen's right (+x)";
    EXPECT_NEAR(turned.viewUp[1], 0.0, 1e-9);
    // The turn moves the focal point round the centre, so its x and y offsets change. The
    // distance, the 2.0 of the pan, is what stays.
    const double dx = turned.focalPoint[0] - fitted->focalPoint[0];
    const double dy = turned.focalPoint[1] - fitted->focalPoint[1];
    EXPECT_NEAR(std::hypot(dx, dy), 2.0, 1e-9);
    EXPECT_NEAR(turned.parallelScale, fitted->parallelScale, 1e-9);
}

TEST_F(StackViewportTest, RealFilesAnswerSpacingFrameOfReferenceAndModalityFromTheirMetadata)
{
    QTemporaryDir folder;
    velmora::test::DicomImageOptions withSpacing = velmora::test::ctOptions();
    withSpacing.frameOfReferenceUid = QStringLiteral("1.2.3.4.5");
    velmora::test::DicomImageOptions withoutSpacing = velmora::test::ctOptions();
    // Leaves the file without Pixel Spacing, the case in which the viewport must not claim
    // millimetres.
    withoutSpacing.pixelSpacing.reset();
    const auto spaced = velmora::test::writeDicomImage(folder.path(), QStringLiteral("spaced.dcm"), withSpacing);
    const auto plain = velmora::test::writeDicomImage(folder.path(), QStringLiteral("plain.dcm"), withoutSpacing);
    const QString spacedId = data::dicom::wadouri::buildFileImageId(spaced.path, 1);
    const QString plainId = data::dicom::wadouri::buildFileImageId(plain.path, 1);

    viewport.setStack({spacedId, plainId}, 0);
    // These ids go to the file loader and are really read and decoded, so the image cannot be
    // there when setStack returns.
    ASSERT_TRUE(waitUntil([&] { return viewport.getRenderedImageId() == spacedId; }, 20000));
    auto data = viewport.getImageData();
    ASSERT_TRUE(data.has_value());
    EXPECT_TRUE(data->hasPixelSpacing);
    EXPECT_TRUE(viewport.getHasPixelSpacing());
    EXPECT_EQ(data->modality, QStringLiteral("CT"));
    EXPECT_EQ(data->frameOfReferenceUID, QStringLiteral("1.2.3.4.5"));
    EXPECT_EQ(viewport.getFrameOfReferenceUID(), QStringLiteral("1.2.3.4.5"));
    EXPECT_EQ(viewport.getViewReferenceId(), QStringLiteral("imageId:") + spacedId);
    // DICOM's Pixel Spacing lists the distance between rows first and between columns second, so
    // the x axis takes the second value.
    EXPECT_NEAR(data->spacing[0], 0.6, 1e-9) << "column spacing along a row";
    EXPECT_NEAR(data->spacing[1], 0.8, 1e-9);

    viewport.scroll(1, false);
    ASSERT_TRUE(waitUntil([&] { return viewport.getRenderedImageId() == plainId; }, 20000));
    data = viewport.getImageData();
    ASSERT_TRUE(data.has_value());
    EXPECT_FALSE(data->hasPixelSpacing) << "default spacings of 1 are not millimetres";
    EXPECT_FALSE(viewport.getHasPixelSpacing());
}

TEST_F(StackViewportTest, ResizeToFitFromAWorkerThreadRefitsOnTheGuiThread)
{
    const QList<QString> ids = cacheImages({makeImage(uniqueId("fit"))});
    viewport.setStack(ids, 0);
    const auto fitted = *viewport.getCamera();
    // Both panned and zoomed, so that a resize that keeps the camera can be told from one that
    // fits again.
    auto panned = fitted;
    panned.focalPoint[0] += 4.0;
    panned.position[0] += 4.0;
    panned.parallelScale *= 0.5;
    viewport.setCamera(panned);

    std::vector<QThread*> resizedOn;
    auto subscription = RenderingEngine::instance()->eventTarget().addEventListener<render::events::ViewportResizedEvent>(
        [&](const render::events::ViewportResizedEvent& e) {
            // The engine's target carries the resize events of all viewports.
            if (e.viewportId == viewport.id())
                resizedOn.push_back(QThread::currentThread());
        });
    QThread* worker = QThread::create([&] { viewport.resizeToFit(true); });
    worker->start();
    // Blocks this thread without turning its event loop, so a resize the worker has queued for it
    // is still waiting when the next check runs.
    worker->wait();
    delete worker;
    EXPECT_TRUE(resizedOn.empty()) << "nothing happens on the worker thread";
    ASSERT_TRUE(waitUntil([&] { return !resizedOn.empty(); }, 5000));
    EXPECT_EQ(resizedOn.front(), QThread::currentThread());
    EXPECT_NEAR(viewport.getCamera()->parallelScale, panned.parallelScale, 1e-9) << "keepCamera keeps the view";

    // Called on the GUI thread the resize runs inside the call, so the camera can be checked
    // without waiting.
    viewport.resizeToFit(false);
    EXPECT_NEAR(viewport.getCamera()->parallelScale, fitted.parallelScale, 1e-9);
    EXPECT_NEAR(viewport.getCamera()->focalPoint[0], fitted.focalPoint[0], 1e-9);
    EXPECT_NEAR(viewport.getZoom(), 1.0, 1e-9) << "the refitted view is the new reference";
}

// A series with one file the viewer refuses (an RT Dose grid without Number of Frames,
// which would take GDCM down): the viewport fails that image, its metadata questions
// about it answer nothing instead of throwing, and the next image shows.
TEST_F(StackViewportTest, BrokenFileInASeriesFailsAloneWithoutEndingTheProgram)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    velmora::test::DicomImageOptions good = velmora::test::ctOptions();
    const auto first = velmora::test::writeDicomImage(dir.path(), QStringLiteral("a.dcm"), good);
    // A copy of the working options, so the file differs from its neighbours only in what makes it
    // a dose grid.
    velmora::test::DicomImageOptions dose = good;
    dose.sopClassUid = QStringLiteral("1.2.840.10008.5.1.4.1.1.481.2");
    dose.modality = QStringLiteral("RTDOSE");
    // Adds the Grid Frame Offset Vector. The options give no Number of Frames, and this
    // combination is what the viewer refuses.
    dose.extraElements.push_back(velmora::test::textElement(0x3004, 0x000C, "DS", "0"));
    const auto broken = velmora::test::writeDicomImage(dir.path(), QStringLiteral("b.dcm"), dose);
    good.instanceNumber = 3;
    const auto third = velmora::test::writeDicomImage(dir.path(), QStringLiteral("c.dcm"), good);
    const QList<QString> ids = {data::dicom::wadouri::buildFileImageId(first.path, 1),
                                data::dicom::wadouri::buildFileImageId(broken.path, 1),
                                data::dicom::wadouri::buildFileImageId(third.path, 1)};

    // Lives to the end of the test, because the broken file may be reported at a moment the test
    // does not control.
    WarningCapture warnings;
    viewport.setStack(ids, 0);
    ASSERT_TRUE(waitUntil([&] { return viewport.getImageData().has_value(); }));
    EXPECT_EQ(viewport.getFrameOfReferenceUID(), first.frameOfReferenceUid);

    viewport.scroll(1, false);
    // The warning has to name the image that failed, so that one bad file can be found in a
    // series.
    ASSERT_TRUE(waitUntil([&] { return warnings.mentions(ids[1]); }));
    EXPECT_TRUE(warnings.mentions(QStringLiteral("RT Dose with a Grid Frame Offset Vector but no Number of Frames")));
    // The broken image is current now, so this asks for metadata of a refused file. The answer
    // must be an empty string, not the first image's value and not an exception.
    EXPECT_NO_THROW(EXPECT_EQ(viewport.getFrameOfReferenceUID(), QString()));
    EXPECT_NO_THROW((void)viewport.getImageData());

    viewport.scroll(1, false);
    // The cache shows that the third file was decoded. The viewport takes the image over in a
    // queued continuation, which settle lets run.
    ASSERT_TRUE(waitUntil([&] { return render::cache::IImageCache::instance().getImage(ids[2]).has_value(); }));
    settle();
    EXPECT_EQ(viewport.getFrameOfReferenceUID(), third.frameOfReferenceUid);
}
