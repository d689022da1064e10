/*
 * Exercises the process-wide engine as a registry that creates viewports by id and kind, looks
 * them up, announces them and forwards render and resize requests. A fixture empties the engine
 * after each test, since the instance is shared, and a small recorder turns enable and disable
 * events into a log of ids. The engine does not delete a viewport when it is removed, so a test
 * that removes one must delete it. The last two tests send requests from a worker thread and
 * deliver posted events by hand to watch the work move to the GUI thread.
 */
#include "render/core/events/render_events.h"
#include "render/core/rendering_engine.h"
#include "render/core/stack_viewport.h"
#include "render/core/volume_viewport.h"
#include "render/core/volume_viewport_3d.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QPointer>
#include <QThread>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

namespace {

using render::events::ViewportDisabledEvent;
using render::events::ViewportEnabledEvent;

// Records the engine's enable and disable events as "+id" and "-id".
class EngineEvents {
public:
    // Events sent before construction are not recorded. The closures capture this, so the recorder
    // must stay at its address.
    EngineEvents()
    {
        auto& target = RenderingEngine::instance()->eventTarget();
        subscriptions.push_back(target.addEventListener<ViewportEnabledEvent>(
            [this](const ViewportEnabledEvent& e) { log.push_back(QStringLiteral("+") + e.viewportId); }));
        subscriptions.push_back(target.addEventListener<ViewportDisabledEvent>(
            [this](const ViewportDisabledEvent& e) { log.push_back(QStringLiteral("-") + e.viewportId); }));
    }

    std::vector<QString> log;

private:
    // Declared after log and so destroyed first: no listener is left when the log goes away.
    std::vector<render::events::RenderEventTarget::Subscription> subscriptions;
};

// The engine is process-wide: each test leaves it empty, deleting what it created.
class RenderingEngineTest : public ::testing::Test {
protected:
    // Removal takes a viewport out of the registry without deleting it. The pointer is therefore
    // fetched before the removal, after which the id would give null.
    void TearDown() override
    {
        RenderingEngine* engine = RenderingEngine::instance();
        for (const QString& id : engine->viewportIds()) {
            Viewport* viewport = engine->getViewport(id);
            engine->removeViewport(id);
            delete viewport;
        }
        // Delivers what is still queued, so that the next test does not begin with leftover
        // events.
        QCoreApplication::sendPostedEvents();
    }

    RenderingEngine* engine = RenderingEngine::instance();
};

} // namespace

TEST_F(RenderingEngineTest, InstanceIsOneEngine)
{
    EXPECT_NE(RenderingEngine::instance(), nullptr);
    EXPECT_EQ(RenderingEngine::instance(), RenderingEngine::instance());
}

// Creates one viewport of each kind and checks that the typed and the general lookup give the same
// object. The creations are asserted because later lines dereference the results.
TEST_F(RenderingEngineTest, CreatesTheViewportOfEachKindWithoutParent)
{
    EngineEvents events;
    ASSERT_TRUE(engine->addViewport(QStringLiteral("stack-1-1"), RenderViewportType::Stack));
    ASSERT_TRUE(engine->addViewport(QStringLiteral("mpr-1-1"), RenderViewportType::Volume));
    ASSERT_TRUE(engine->addViewport(QStringLiteral("standalone-volume-3d-1"), RenderViewportType::Volume3D));

    StackViewport* stack = engine->getStackViewport(QStringLiteral("stack-1-1"));
    VolumeViewport* mpr = engine->getVolumeViewport(QStringLiteral("mpr-1-1"));
    VolumeViewport3D* volume3d = engine->getVolumeViewport3D(QStringLiteral("standalone-volume-3d-1"));
    ASSERT_NE(stack, nullptr);
    ASSERT_NE(mpr, nullptr);
    ASSERT_NE(volume3d, nullptr);
    EXPECT_EQ(stack->id(), QStringLiteral("stack-1-1"));
    EXPECT_EQ(stack->type(), RenderViewportType::Stack);
    EXPECT_EQ(mpr->type(), RenderViewportType::Volume);
    EXPECT_EQ(volume3d->type(), RenderViewportType::Volume3D);
    // Without a parent widget, Qt's ownership tree does not delete them; the fixture does.
    EXPECT_EQ(stack->parentWidget(), nullptr);
    EXPECT_EQ(mpr->parentWidget(), nullptr);
    EXPECT_EQ(volume3d->parentWidget(), nullptr);

    EXPECT_EQ(engine->getViewport(QStringLiteral("stack-1-1")), stack);
    EXPECT_EQ(engine->getViewport(QStringLiteral("mpr-1-1")), mpr);
    EXPECT_EQ(engine->getViewport(QStringLiteral("standalone-volume-3d-1")), volume3d);
    // Events follow the order of creation, one for each viewport.
    EXPECT_EQ(events.log, (std::vector<QString>{QStringLiteral("+stack-1-1"), QStringLiteral("+mpr-1-1"),
                                                QStringLiteral("+standalone-volume-3d-1")}));
    // Sorted because the test does not rely on the order in which the engine lists its ids.
    QList<QString> ids = engine->viewportIds();
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (QList<QString>{QStringLiteral("mpr-1-1"), QStringLiteral("stack-1-1"),
                                   QStringLiteral("standalone-volume-3d-1")}));
}

// Asking for a registered id as the wrong kind gives null, not a pointer cast to that kind.
TEST_F(RenderingEngineTest, TypedGettersAnswerOnlyForTheirKind)
{
    ASSERT_TRUE(engine->addViewport(QStringLiteral("mpr-2-1"), RenderViewportType::Volume));
    EXPECT_EQ(engine->getStackViewport(QStringLiteral("mpr-2-1")), nullptr);
    EXPECT_EQ(engine->getVolumeViewport3D(QStringLiteral("mpr-2-1")), nullptr);
    EXPECT_NE(engine->getVolumeViewport(QStringLiteral("mpr-2-1")), nullptr);
    // The cast converts to the base pointer, so that both sides are compared as the same type.
    EXPECT_EQ(engine->getViewport(QStringLiteral("mpr-2-1")),
              static_cast<Viewport*>(engine->getVolumeViewport(QStringLiteral("mpr-2-1"))));
    EXPECT_EQ(engine->getViewportType(QStringLiteral("mpr-2-1")), RenderViewportType::Volume);

    EXPECT_EQ(engine->getViewport(QStringLiteral("MPR-2-1")), nullptr) << "ids are case-sensitive";
    // The kind is optional, so an unknown id can be told from a real kind.
    EXPECT_FALSE(engine->getViewportType(QStringLiteral("nothing")).has_value());
    EXPECT_EQ(engine->getViewport(QString()), nullptr);
}

// Refused calls must leave no trace: no registration, no replaced viewport and no event.
TEST_F(RenderingEngineTest, RefusesEmptyAndRepeatedIds)
{
    EngineEvents events;
    EXPECT_FALSE(engine->addViewport(QString(), RenderViewportType::Stack));
    EXPECT_TRUE(engine->viewportIds().isEmpty());

    EXPECT_TRUE(engine->addViewport(QStringLiteral("stack-1-2"), RenderViewportType::Stack));
    StackViewport* first = engine->getStackViewport(QStringLiteral("stack-1-2"));
    EXPECT_FALSE(engine->addViewport(QStringLiteral("stack-1-2"), RenderViewportType::Stack));
    // A repeated id is refused even when another kind is asked for, as ids are shared by all
    // kinds.
    EXPECT_FALSE(engine->addViewport(QStringLiteral("stack-1-2"), RenderViewportType::Volume3D));
    EXPECT_EQ(engine->getStackViewport(QStringLiteral("stack-1-2")), first);
    EXPECT_EQ(engine->getVolumeViewport3D(QStringLiteral("stack-1-2")), nullptr);
    EXPECT_EQ(engine->getViewportType(QStringLiteral("stack-1-2")), RenderViewportType::Stack);
    EXPECT_EQ(engine->viewportIds().size(), 1);
    // Four calls were made, but only the one that succeeded was announced.
    EXPECT_EQ(events.log, (std::vector<QString>{QStringLiteral("+stack-1-2")}));
}

TEST_F(RenderingEngineTest, RemoveAnnouncesWhileStillRegisteredAndLeavesTheObject)
{
    ASSERT_TRUE(engine->addViewport(QStringLiteral("stack-2-2"), RenderViewportType::Stack));
    // QPointer becomes null when its object is deleted, which lets the test see whether the engine
    // destroyed the viewport.
    QPointer<StackViewport> viewport = engine->getStackViewport(QStringLiteral("stack-2-2"));

    Viewport* seenInListener = nullptr;
    std::optional<RenderViewportType> typeInListener;
    // Runs inside removeViewport. Looking the id up here shows that the event is sent before the
    // entry is erased, so listeners can still reach the viewport.
    auto sub = engine->eventTarget().addEventListener<ViewportDisabledEvent>([&](const ViewportDisabledEvent& e) {
        seenInListener = engine->getViewport(e.viewportId);
        typeInListener = engine->getViewportType(e.viewportId);
    });
    EXPECT_TRUE(engine->removeViewport(QStringLiteral("stack-2-2")));
    EXPECT_EQ(seenInListener, viewport.data());
    EXPECT_EQ(typeInListener, RenderViewportType::Stack);
    EXPECT_EQ(engine->getViewport(QStringLiteral("stack-2-2")), nullptr);
    EXPECT_EQ(engine->getStackViewport(QStringLiteral("stack-2-2")), nullptr);
    EXPECT_FALSE(engine->getViewportType(QStringLiteral("stack-2-2")).has_value());
    ASSERT_FALSE(viewport.isNull()) << "the owner deletes the viewport, not the engine";
    // The fixture can no longer find this viewport through the engine, so it has to be deleted
    // here.
    delete viewport.data();

    // Set up after the first removal, so the log stays empty unless the second, failing removal
    // announces something.
    EngineEvents events;
    EXPECT_FALSE(engine->removeViewport(QStringLiteral("stack-2-2")));
    EXPECT_TRUE(events.log.empty());

    // The id can be registered anew.
    EXPECT_TRUE(engine->addViewport(QStringLiteral("stack-2-2"), RenderViewportType::Volume));
    EXPECT_EQ(engine->getViewportType(QStringLiteral("stack-2-2")), RenderViewportType::Volume);
}

// An id beginning with "renderGPUViewport" causes no events, while the same beginning with a
// capital R does: the comparison is case-sensitive. The silent viewport is otherwise registered
// and listed like the others.
TEST_F(RenderingEngineTest, OffscreenThumbnailIdsAreNeverAnnounced)
{
    EngineEvents events;
    const QString offscreen = QStringLiteral("renderGPUViewport-wadouri:file:///a.dcm?frame=1-1234");
    const QString capitalised = QStringLiteral("RenderGPUViewport-x");
    ASSERT_TRUE(engine->addViewport(offscreen, RenderViewportType::Stack));
    ASSERT_TRUE(engine->addViewport(capitalised, RenderViewportType::Stack));
    EXPECT_NE(engine->getStackViewport(offscreen), nullptr);
    EXPECT_TRUE(engine->viewportIds().contains(offscreen));

    // Both pointers are taken before the removals, because the ids give null afterwards and the
    // objects still have to be deleted.
    Viewport* offscreenViewport = engine->getViewport(offscreen);
    Viewport* capitalisedViewport = engine->getViewport(capitalised);
    EXPECT_TRUE(engine->removeViewport(offscreen));
    EXPECT_TRUE(engine->removeViewport(capitalised));
    delete offscreenViewport;
    delete capitalisedViewport;
    EXPECT_EQ(events.log, (std::vector<QString>{QStringLiteral("+RenderGPUViewport-x"),
                                                QStringLiteral("-RenderGPUViewport-x")}));
}

// Follows one request through its stages: nothing is pending after the worker has finished, the
// renders are pending once the re-posted call has run, and they are done after the viewports' own
// events are delivered.
TEST_F(RenderingEngineTest, RenderViewportsFromWorkerRequestsOnTheGuiThread)
{
    ASSERT_TRUE(engine->addViewport(QStringLiteral("stack-1-1"), RenderViewportType::Stack));
    ASSERT_TRUE(engine->addViewport(QStringLiteral("mpr-1-1"), RenderViewportType::Volume));
    ASSERT_TRUE(engine->addViewport(QStringLiteral("mpr-1-2"), RenderViewportType::Volume));
    // Clears events left over from creating the viewports, which could otherwise be mistaken for
    // effects of the request.
    QCoreApplication::sendPostedEvents();
    Viewport* stack = engine->getViewport(QStringLiteral("stack-1-1"));
    Viewport* mpr = engine->getViewport(QStringLiteral("mpr-1-1"));
    // Its id is left out of the request, so it must stay without a pending render.
    Viewport* notAsked = engine->getViewport(QStringLiteral("mpr-1-2"));

    // The middle id is not registered. It must be skipped without keeping the id after it from
    // being rendered.
    std::unique_ptr<QThread> worker(QThread::create([this] {
        engine->renderViewports({QStringLiteral("stack-1-1"), QStringLiteral("gone-9-9"), QStringLiteral("mpr-1-1")});
    }));
    worker->start();
    // This thread blocks here and delivers no events, so the flags read next show what the worker
    // alone has done.
    ASSERT_TRUE(worker->wait(10000));
    EXPECT_FALSE(stack->isRenderPending()) << "nothing is requested on the worker";
    EXPECT_FALSE(mpr->isRenderPending());

    // The re-posted call runs on the application object first and requests one render each.
    QCoreApplication::sendPostedEvents(QCoreApplication::instance(), QEvent::MetaCall);
    EXPECT_TRUE(stack->isRenderPending());
    EXPECT_TRUE(mpr->isRenderPending());
    EXPECT_FALSE(notAsked->isRenderPending());

    // A null receiver means every object, so the viewports' queued renders run now and clear their
    // flags.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
    EXPECT_FALSE(stack->isRenderPending());
    EXPECT_FALSE(mpr->isRenderPending());
}

// Covers the three kinds and an offscreen id, which is left out of announcements but not out of
// resizing.
TEST_F(RenderingEngineTest, ResizeAllRequestsARenderOfEveryViewport)
{
    // Paired with the kinds below by index.
    const QString ids[] = {QStringLiteral("stack-1-1"), QStringLiteral("mpr-1-1"),
                           QStringLiteral("standalone-volume-3d-1"), QStringLiteral("renderGPUViewport-a-b")};
    const RenderViewportType types[] = {RenderViewportType::Stack, RenderViewportType::Volume,
                                        RenderViewportType::Volume3D, RenderViewportType::Stack};
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(engine->addViewport(ids[i], types[i]));
    // Called on the GUI thread, it takes effect at once: the flags are set without any event being
    // delivered.
    engine->resizeAll(false);
    for (const QString& id : ids)
        EXPECT_TRUE(engine->getViewport(id)->isRenderPending()) << id.toStdString();

    // From a worker it moves to the GUI thread first.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
    // The queue was emptied just before, so a pending flag seen later can come only from this
    // call.
    std::unique_ptr<QThread> worker(QThread::create([this] { engine->resizeAll(true); }));
    worker->start();
    ASSERT_TRUE(worker->wait(10000));
    for (const QString& id : ids)
        EXPECT_FALSE(engine->getViewport(id)->isRenderPending());
    // Delivers the moved call alone. Handing out events to all objects would also run the renders
    // and clear the flags checked next.
    QCoreApplication::sendPostedEvents(QCoreApplication::instance(), QEvent::MetaCall);
    for (const QString& id : ids)
        EXPECT_TRUE(engine->getViewport(id)->isRenderPending());
}
