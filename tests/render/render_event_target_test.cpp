/*
 * Exercises a typed event dispatcher that calls listeners in subscription order and ties a
 * registration to the handle returned for it. A table-driven part lets listeners change the
 * registrations from inside a running dispatch and compares the calls made then with those of the
 * next dispatch. The other tests cover matching by type, id numbering, exceptions and nested
 * dispatch, then release, move and destruction of handles, also after their target is gone.
 * Listeners write to a local log or counter, so the order and number of calls can be compared
 * directly.
 */
#include "render/core/events/render_event_target.h"
#include "render/core/events/render_events.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using render::events::RenderEventTarget;
using Subscription = RenderEventTarget::Subscription;
using namespace render::events;

namespace {

// ---------------------------------------------------------------------------------------
// Order and re-entrancy: three listeners A, B, C on one event type. During the first
// dispatch each listener may act on the registrations; the table gives the calls seen in
// that dispatch and in the next one.

enum class Action {
    None,
    ReleaseSelf,
    ReleaseA,
    ReleaseC,
    ReleaseAandC,
    // A listener added during a dispatch has to wait: D is missing from the first log and present
    // in the second.
    SubscribeD,
    // Drops the registration through move assignment from an empty handle instead of a call to
    // release().
    ResetSelfByAssign,
    MoveSelfAway,
    // Ends the target's life while its own dispatchEvent is still on the call stack.
    DestroyTarget
};

// The two strings hold one letter per call, in call order. For example "AB" and then "B", with B
// acting, means that C was released before its turn and A after it.
struct ReentrancyCase {
    std::string name;
    std::map<char, Action> actions; // listeners without an entry do nothing
    std::string firstDispatch;
    std::string secondDispatch;
};

// One run of a case: its own target, listeners and call log.
class ReentrancyRun {
public:
    // The subscription order A, B, C is the order the expected strings assume. The case is kept by
    // reference and must outlive the run.
    explicit ReentrancyRun(const ReentrancyCase& c)
        : c(c)
    {
        subscribe('A');
        subscribe('B');
        subscribe('C');
    }

    // Sends one event and returns the letters logged during it. Once a listener has destroyed the
    // target there is nothing to send to, and the result is an empty string.
    std::string dispatch()
    {
        log.clear();
        if (target) {
            // Through a plain pointer: a listener may destroy the target mid-dispatch.
            const RenderEventTarget* dispatcher = target.get();
            dispatcher->dispatchEvent(ImageRenderedEvent{QStringLiteral("stack-1-1"), QStringLiteral("img")});
        }
        // Cleared after the event, since the listeners read the flag while they run. From here on
        // they log without acting.
        firstDispatch = false;
        return log;
    }

private:
    // Used by the constructor and, for D, from inside a running listener. The closure captures
    // this, so the run must stay at its address while handles are active.
    void subscribe(char name)
    {
        subs[name] = target->addEventListener<ImageRenderedEvent>([this, name](const ImageRenderedEvent&) {
            // Logged before the action, so that a listener which releases itself or destroys the
            // target still counts as called.
            log += name;
            if (!firstDispatch)
                return;
            const auto found = c.actions.find(name);
            // The action may drop the registration this closure belongs to, so nothing captured is
            // read after the switch. The lookup uses find because the map is const here and
            // operator[] would need to insert.
            switch (found == c.actions.end() ? Action::None : found->second) {
            case Action::None: break;
            case Action::ReleaseSelf: subs[name].release(); break;
            case Action::ReleaseA: subs['A'].release(); break;
            case Action::ReleaseC: subs['C'].release(); break;
            case Action::ReleaseAandC:
                subs['A'].release();
                subs['C'].release();
                break;
            case Action::SubscribeD: subscribe('D'); break;
            case Action::ResetSelfByAssign: subs[name] = Subscription(); break;
            case Action::MoveSelfAway: {
                Subscription taken = std::move(subs[name]); // released when it goes out of scope
                break;
            }
            // The log and the flag belong to the run and not to the target, so B and C can still
            // write their letters when the dispatch goes on.
            case Action::DestroyTarget: target.reset(); break;
            }
        });
    }

    const ReentrancyCase& c;
    // Held by pointer so that a listener can destroy it in mid-dispatch.
    std::unique_ptr<RenderEventTarget> target = std::make_unique<RenderEventTarget>();
    // Declared after the target and therefore destroyed before it, so remaining handles
    // unsubscribe while the target still exists.
    std::map<char, Subscription> subs;
    std::string log;
    bool firstDispatch = true;
};

// Runs the table of actions. In "SubscribeThenReleaseSelf", A adds D and C releases itself during
// the first event, which still logs "ABC". The second event finds A, B and D and logs "ABD"; as
// actions are off by then, D is not added twice.
TEST(RenderEventTarget, CallsFollowSubscriptionOrderAndRegistrationChanges)
{
    const ReentrancyCase cases[] = {
        {"Plain", {}, "ABC", "ABC"},
        {"ListenerReleasesItself", {{'B', Action::ReleaseSelf}}, "ABC", "AC"},
        {"LastListenerReleasesItself", {{'C', Action::ReleaseSelf}}, "ABC", "AB"},
        {"ListenerReleasesOneAlreadyCalled", {{'C', Action::ReleaseA}}, "ABC", "BC"},
        // A released registration is never called again, not even by the running dispatch.
        {"ListenerReleasesOneNotYetReached", {{'A', Action::ReleaseC}}, "AB", "AB"},
        {"ListenerReleasesBothNeighbours", {{'B', Action::ReleaseAandC}}, "AB", "B"},
        {"ListenerSubscribesAnother", {{'B', Action::SubscribeD}}, "ABC", "ABCD"},
        {"SubscribeThenReleaseSelf", {{'A', Action::SubscribeD}, {'C', Action::ReleaseSelf}}, "ABC", "ABD"},
        {"HandleReassignedWhileCalled", {{'A', Action::ResetSelfByAssign}}, "ABC", "BC"},
        {"HandleMovedAwayWhileCalled", {{'B', Action::MoveSelfAway}}, "ABC", "AC"},
        // The running dispatch finishes; nothing can dispatch afterwards.
        {"TargetDestroyedWhileDispatching", {{'A', Action::DestroyTarget}}, "ABC", ""},
    };
    for (const ReentrancyCase& c : cases) {
        SCOPED_TRACE(c.name);
        ReentrancyRun run(c);
        // The second expectation depends on the registrations the first dispatch left behind, so
        // the two calls cannot change places.
        EXPECT_EQ(run.dispatch(), c.firstDispatch);
        EXPECT_EQ(run.dispatch(), c.secondDispatch);
    }
}

// ---------------------------------------------------------------------------------------

TEST(RenderEventTarget, DispatchWithoutListenersCreatesNoEntry)
{
    RenderEventTarget target;
    // Dispatching must look the type up without inserting it, or the type count below would be 1.
    target.dispatchEvent(CameraModifiedEvent{});
    EXPECT_EQ(target.eventTypeCount(), 0u);
    EXPECT_EQ(target.listenerCount<CameraModifiedEvent>(), 0u);
}

// Listens for three mouse event types and sends one MouseDownEvent. A listener for MouseEventBase
// stays silent, because the match is on the exact type and not on a base class.
TEST(RenderEventTarget, ListenersReceiveOnlyTheirExactType)
{
    RenderEventTarget target;
    std::vector<std::string> calls;
    // The handles are kept in variables because a discarded handle would unsubscribe at once.
    auto down = target.addEventListener<MouseDownEvent>([&](const MouseDownEvent& e) {
        calls.push_back("down " + e.viewportId.toStdString() + " " + std::to_string(e.currentPoints.canvas.x()));
    });
    auto up = target.addEventListener<MouseUpEvent>([&](const MouseUpEvent&) { calls.push_back("up"); });
    auto base = target.addEventListener<MouseEventBase>([&](const MouseEventBase&) { calls.push_back("base"); });

    MouseDownEvent event;
    event.viewportId = QStringLiteral("stack-1-2");
    event.currentPoints.canvas = QPointF(12, 4);
    target.dispatchEvent(event);
    // std::to_string prints a double with six decimals, hence 12 becomes "12.000000".
    EXPECT_EQ(calls, (std::vector<std::string>{"down stack-1-2 12.000000"}));
}

// Compares addresses: a copy made on the way to the listener would have a different one.
TEST(RenderEventTarget, ListenerSeesTheDispatchedObjectItself)
{
    RenderEventTarget target;
    const CameraModifiedEvent* seen = nullptr;
    auto sub = target.addEventListener<CameraModifiedEvent>([&](const CameraModifiedEvent& e) { seen = &e; });
    CameraModifiedEvent event;
    target.dispatchEvent(event);
    EXPECT_EQ(seen, &event);
}

// One counter per target serves all event types: the key listeners get 1, 2 and 3 although they
// belong to two types. Releasing 2 leaves a gap, and the next registration gets 4.
TEST(RenderEventTarget, IdsGrowAcrossTypesAndAreNeverReused)
{
    RenderEventTarget target;
    auto a = target.addEventListener<KeyDownEvent>([](const KeyDownEvent&) {});
    auto b = target.addEventListener<KeyUpEvent>([](const KeyUpEvent&) {});
    auto c = target.addEventListener<KeyDownEvent>([](const KeyDownEvent&) {});
    EXPECT_EQ(a.listenerId(), 1);
    EXPECT_EQ(b.listenerId(), 2);
    EXPECT_EQ(c.listenerId(), 3);
    b.release();
    auto d = target.addEventListener<KeyUpEvent>([](const KeyUpEvent&) {});
    EXPECT_EQ(d.listenerId(), 4);
    // A released type keeps its (now empty) list.
    auto e = target.addEventListener<ViewportEnabledEvent>([](const ViewportEnabledEvent&) {});
    e.release();
    // KeyDownEvent, KeyUpEvent and the released ViewportEnabledEvent make three lists.
    EXPECT_EQ(target.eventTypeCount(), 3u);
    EXPECT_EQ(target.listenerCount<ViewportEnabledEvent>(), 0u);
}

// An empty std::function gives an inactive handle and uses up no id, so the first real listener
// still gets 1.
TEST(RenderEventTarget, EmptyListenerRegistersNothing)
{
    RenderEventTarget target;
    auto empty = target.addEventListener<KeyDownEvent>(std::function<void(const KeyDownEvent&)>());
    EXPECT_FALSE(empty.isActive());
    EXPECT_EQ(target.listenerCount<KeyDownEvent>(), 0u);
    // Calling an empty std::function throws std::bad_function_call, so this line would fail if the
    // empty listener had been stored.
    target.dispatchEvent(KeyDownEvent{});
    auto real = target.addEventListener<KeyDownEvent>([](const KeyDownEvent&) {});
    EXPECT_EQ(real.listenerId(), 1);
}

// The exception leaves dispatchEvent, so C is not reached and the log stops at "AB". The
// registrations stay as they were, which the second event shows by reaching all three.
TEST(RenderEventTarget, ThrowingListenerStopsDispatchAndReachesCaller)
{
    RenderEventTarget target;
    std::string log;
    bool fail = true;
    auto a = target.addEventListener<ViewportResizedEvent>([&](const ViewportResizedEvent&) { log += 'A'; });
    auto b = target.addEventListener<ViewportResizedEvent>([&](const ViewportResizedEvent&) {
        log += 'B';
        if (fail)
            throw std::runtime_error("listener failed");
    });
    auto c = target.addEventListener<ViewportResizedEvent>([&](const ViewportResizedEvent&) { log += 'C'; });
    EXPECT_THROW(target.dispatchEvent(ViewportResizedEvent{}), std::runtime_error);
    EXPECT_EQ(log, "AB");
    fail = false;
    log.clear();
    target.dispatchEvent(ViewportResizedEvent{});
    EXPECT_EQ(log, "ABC");
}

// Index 0 makes the first listener send index 1, and that inner event runs to its end before the
// outer one goes on: a0, then a1 and b1, then b0.
TEST(RenderEventTarget, NestedDispatchOfTheSameTypeRunsInsideTheOuterOne)
{
    RenderEventTarget target;
    std::string log;
    auto a = target.addEventListener<VolumeNewImageEvent>([&](const VolumeNewImageEvent& e) {
        log += "a" + std::to_string(e.imageIndex);
        // Limits the nesting to one level; without the condition the listener would call itself
        // without end.
        if (e.imageIndex == 0)
            target.dispatchEvent(VolumeNewImageEvent{QString(), 1, 2});
    });
    auto b = target.addEventListener<VolumeNewImageEvent>(
        [&](const VolumeNewImageEvent& e) { log += "b" + std::to_string(e.imageIndex); });
    target.dispatchEvent(VolumeNewImageEvent{QString(), 0, 2});
    EXPECT_EQ(log, "a0a1b1b0");
}

// A subscriber torn down by another listener during a dispatch must not be called: its
// listener would run on a destroyed object.
TEST(RenderEventTarget, SubscriberDestroyedDuringDispatchIsNotCalled)
{
    // Its listener reads payload through this. The subscription is declared last, so it is set up
    // after payload exists and released before payload is destroyed.
    struct Widget {
        explicit Widget(RenderEventTarget& target, int& calls)
            : calls(calls)
            , payload(std::make_unique<int>(7))
            , subscription(target.addEventListener<ImageRenderedEvent>(
                  [this](const ImageRenderedEvent&) { this->calls += *payload; }))
        {
        }
        int& calls;
        std::unique_ptr<int> payload;
        Subscription subscription;
    };
    RenderEventTarget target;
    int calls = 0;
    std::unique_ptr<Widget> widget;
    // Subscribed before the widget, so it runs first and destroys the widget while the widget's
    // listener is still waiting for its turn. The pointer is captured by reference because it is
    // still null here.
    auto closer = target.addEventListener<ImageRenderedEvent>([&](const ImageRenderedEvent&) { widget.reset(); });
    widget = std::make_unique<Widget>(target, calls);
    target.dispatchEvent(ImageRenderedEvent{});
    // A call would have added the payload, 7.
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(target.listenerCount<ImageRenderedEvent>(), 1u);
}

// ---------------------------------------------------------------------------------------
// Handles: release, move and orphaned tables.

TEST(Subscription, ReleaseTwiceAndReleaseOfMovedFromDoNothing)
{
    RenderEventTarget target;
    std::string log;
    auto a = target.addEventListener<KeyDownEvent>([&](const KeyDownEvent&) { log += 'A'; });
    auto b = target.addEventListener<KeyDownEvent>([&](const KeyDownEvent&) { log += 'B'; });
    a.release();
    a.release();
    EXPECT_FALSE(a.isActive());
    // Ids start at 1, so 0 stands for a handle without a registration.
    EXPECT_EQ(a.listenerId(), 0);

    // Moving carries the registration over with its id, 2, and leaves the source looking like a
    // released handle.
    Subscription moved(std::move(b));
    EXPECT_FALSE(b.isActive());
    EXPECT_EQ(b.listenerId(), 0);
    b.release(); // must not remove what `moved` now owns
    target.dispatchEvent(KeyDownEvent{});
    EXPECT_EQ(log, "B");
    EXPECT_TRUE(moved.isActive());
    EXPECT_EQ(moved.listenerId(), 2);
}

TEST(Subscription, MoveAssignmentReleasesTheOverwrittenRegistration)
{
    RenderEventTarget target;
    std::string log;
    auto a = target.addEventListener<KeyUpEvent>([&](const KeyUpEvent&) { log += 'A'; });
    auto b = target.addEventListener<KeyUpEvent>([&](const KeyUpEvent&) { log += 'B'; });
    // Registration 1 is dropped and registration 2 changes owner, so A is no longer called.
    a = std::move(b);
    target.dispatchEvent(KeyUpEvent{});
    EXPECT_EQ(log, "B");
    EXPECT_EQ(a.listenerId(), 2);
    EXPECT_FALSE(b.isActive());

    // Self-assignment keeps the registration.
    auto& alias = a;
    // An assignment that released its own registration before taking over the source would lose B
    // here.
    a = std::move(alias);
    log.clear();
    target.dispatchEvent(KeyUpEvent{});
    EXPECT_EQ(log, "B");

    // Assigning an empty handle releases.
    a = Subscription();
    log.clear();
    target.dispatchEvent(KeyUpEvent{});
    EXPECT_EQ(log, "");
}

TEST(Subscription, DestroyedHandlesUnsubscribe)
{
    RenderEventTarget target;
    int calls = 0;
    {
        // Leaving this scope destroys 22 handles, two that count calls and twenty that only make
        // the vector grow.
        std::vector<Subscription> handles;
        handles.push_back(target.addEventListener<ViewportEnabledEvent>([&](const ViewportEnabledEvent&) { ++calls; }));
        handles.push_back(
            target.addEventListener<ViewportDisabledEvent>([&](const ViewportDisabledEvent&) { ++calls; }));
        // Growing the vector moves the handles; the registrations must survive that.
        for (int i = 0; i < 20; ++i)
            handles.push_back(target.addEventListener<ViewportResizedEvent>([](const ViewportResizedEvent&) {}));
        target.dispatchEvent(ViewportEnabledEvent{});
        target.dispatchEvent(ViewportDisabledEvent{});
        EXPECT_EQ(calls, 2);
    }
    target.dispatchEvent(ViewportEnabledEvent{});
    target.dispatchEvent(ViewportDisabledEvent{});
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(target.listenerCount<ViewportResizedEvent>(), 0u);
}

// The two flags select how an orphaned handle ends: with or without a move, and with or without a
// call to release().
struct OrphanCase {
    std::string name;
    bool releaseExplicitly;
    bool moveAfterTargetDies;
};

// A handle that outlives its target keeps the table alive; releasing, moving or
// destroying it later is harmless (AddressSanitizer checks the "harmless").
TEST(Subscription, OutlivingTheTargetIsHarmless)
{
    const OrphanCase cases[] = {{"DestroyedLater", false, false},
                                {"ReleasedLater", true, false},
                                {"MovedThenDestroyed", false, true},
                                {"MovedThenReleased", true, true}};
    for (const OrphanCase& c : cases) {
        SCOPED_TRACE(c.name);
        // After the local pointer is dropped, the copy inside the listener is the sole owner. The
        // weak pointer then tells whether the listener is still stored.
        auto captured = std::make_shared<int>(0);
        std::weak_ptr<int> watch = captured;
        // Optional, so that the handle can be declared outside the target's scope and destroyed at
        // a chosen point.
        std::optional<Subscription> handle;
        {
            RenderEventTarget target;
            handle
                = target.addEventListener<CameraModifiedEvent>([captured](const CameraModifiedEvent&) { ++*captured; });
            captured.reset();
            target.dispatchEvent(CameraModifiedEvent{});
            EXPECT_EQ(*watch.lock(), 1);
        }
        // The death of the target does not deactivate the handle.
        EXPECT_TRUE(handle->isActive());
        // The listener (and what it captured) lives as long as the orphaned table holds it.
        EXPECT_FALSE(watch.expired());
        if (c.moveAfterTargetDies) {
            // Without an explicit release, this local handle drops the registration at the end of
            // the block.
            Subscription other = std::move(*handle);
            EXPECT_FALSE(handle->isActive());
            if (c.releaseExplicitly) {
                other.release();
                EXPECT_TRUE(watch.expired());
            }
        } else if (c.releaseExplicitly) {
            handle->release();
            handle->release();
            // Releasing removes the entry from the orphaned table.
            EXPECT_TRUE(watch.expired());
        }
        handle.reset();
        EXPECT_TRUE(watch.expired());
    }
}

} // namespace
