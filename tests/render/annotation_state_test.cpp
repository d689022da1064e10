/*
 * Exercises storing, linking, invalidating and removing annotations, together with the events and
 * viewport redraws that go with them. The store, the engine's event target and the redraw flags
 * are shared by the whole process, so the fixture swaps in a new manager and drains queued work
 * around its tests. A test builds records, calls the free functions, then compares the event log
 * and the flagged viewports. The log has to exist before the call it observes, and earlier redraws
 * must be drained before new ones are counted. The last two tests need no fixture, as they trigger
 * events directly.
 */
#include "annotation_test_support.h"

#include "render/tools/get_annotation_group_selector_for_viewport.h"
#include "render/tools/stateManagement/annotation_events.h"
#include "render/tools/stateManagement/annotation_rendering_engine.h"
#include "render/tools/stateManagement/annotation_state.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

#include <algorithm>

namespace sm = render::tools::stateManagement;
using sm::Annotation;
using velmora::test::annotation::AnnotationEventLog;
using velmora::test::annotation::EngineViewport;

namespace {

// The record is built but not stored. Without a frame of reference, the group key passed to
// addAnnotation decides where it is filed.
std::shared_ptr<Annotation> record(const QString& uid, const QString& tool, const QString& frameOfReference = {})
{
    auto annotation = std::make_shared<Annotation>();
    annotation->annotationUID = uid;
    annotation->toolName = tool;
    annotation->frameOfReferenceUID = frameOfReference;
    return annotation;
}

// Takes its list by value, so it can sort in place. Comparisons of flagged viewports sort both
// sides because the order in which they were flagged is not part of the contract.
QList<QString> sorted(QList<QString> list)
{
    std::sort(list.begin(), list.end());
    return list;
}

// Each test works on a fresh manager and starts with no redraw waiting.
class AnnotationState : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Queued redraws from before this test run out here, so flagged() shows only what the test
        // itself causes.
        velmora::test::annotation::drainEvents();
        sm::setAnnotationManager(std::make_shared<sm::FrameOfReferenceSpecificAnnotationManager>("T"));
    }
    // Runs after the viewports local to the test body are destroyed, so queued work does not carry
    // over into the next test.
    void TearDown() override { velmora::test::annotation::drainEvents(); }

    static QList<QString> flagged() { return sorted(sm::AnnotationRenderingEngine::instance().flaggedViewports().values()); }
};

} // namespace

TEST_F(AnnotationState, AddGivesAnEmptyUidABracelessUuidAndKeepsAGivenOne)
{
    AnnotationEventLog log;
    const auto fresh = record("", "Length", "FOR-A");
    const QString uid = sm::addAnnotation(fresh, QString());
    // 32 hexadecimal digits plus 4 hyphens make 36; the braced form of a UUID would have 38
    // characters.
    EXPECT_EQ(uid.size(), 36);
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$").match(uid).hasMatch())
        << uid.toStdString();
    // The generated UID is written back into the caller's own record, and the next check shows
    // that the store hands out that same object and not a copy.
    EXPECT_EQ(fresh->annotationUID, uid);
    EXPECT_EQ(sm::getAnnotation(uid), fresh);
    EXPECT_EQ(sm::addAnnotation(record("given", "Length", "FOR-A"), QString()), QStringLiteral("given"));
    EXPECT_EQ(log.entries, (std::vector<std::string>{"added:" + uid.toStdString() + "@", "added:given@"}));
}

TEST_F(AnnotationState, NullOrRefusedRecordIsNeitherAnnouncedNorRedrawn)
{
    // The viewport's id doubles as the group key below, so a redraw requested by mistake would
    // show up in flagged().
    EngineViewport viewport("annot-state-null");
    AnnotationEventLog log;
    EXPECT_TRUE(sm::addAnnotation(nullptr, viewport.id()).isEmpty());
    EXPECT_TRUE(log.entries.empty());
    EXPECT_TRUE(flagged().isEmpty());

    // No tool name, or no key and no frame of reference: the manager refuses the record, so
    // nothing is announced or redrawn and no UID is handed out for it.
    EXPECT_TRUE(sm::addAnnotation(record("nameless", ""), viewport.id()).isEmpty());
    // Both possible sources of a group are empty here: the key argument and the record's frame of
    // reference.
    EXPECT_TRUE(sm::addAnnotation(record("keyless", "Length", ""), QString()).isEmpty());
    EXPECT_TRUE(log.entries.empty());
    EXPECT_EQ(sm::getAnnotation("nameless"), nullptr);
    EXPECT_EQ(sm::getAnnotation("keyless"), nullptr);
    EXPECT_TRUE(flagged().isEmpty());

    // The same record with a tool name is stored, announced and redrawn.
    EXPECT_EQ(sm::addAnnotation(record("named", "Length"), viewport.id()), QStringLiteral("named"));
    // Nothing follows the "@" although a key was given: the key selects the group and is not
    // passed on as the event's viewport id.
    EXPECT_EQ(log.entries, std::vector<std::string>{"added:named@"});
    EXPECT_EQ(flagged(), QList<QString>{viewport.id()});
}

TEST_F(AnnotationState, ListenerOfAddedFindsTheRecordStoredAndOfRemovedFindsItGone)
{
    // Declared before the subscriptions whose callbacks capture it by reference, so it outlives
    // them.
    std::vector<bool> storedDuringDispatch;
    auto added = RenderingEngine::instance()->eventTarget().addEventListener<render::tools::AnnotationAddedEvent>(
        [&](const auto& e) { storedDuringDispatch.push_back(sm::getAnnotation(e.annotation->annotationUID) != nullptr); });
    auto removed = RenderingEngine::instance()->eventTarget().addEventListener<render::tools::AnnotationRemovedEvent>(
        [&](const auto& e) { storedDuringDispatch.push_back(sm::getAnnotation(e.annotation->annotationUID) != nullptr); });
    sm::addAnnotation(record("a", "Length", "F"), QString());
    sm::removeAnnotation("a");
    // The first entry comes from the added event and the second from the removed one. Listeners
    // may thus look up a new UID at once, but must take a removed record from the event.
    EXPECT_EQ(storedDuringDispatch, (std::vector<bool>{true, false}));
}

TEST_F(AnnotationState, GroupKeyOfViewportFollowsFrameOfReferenceThenImageThenId)
{
    using velmora::test::annotation::cacheImageWithFrameOfReference;
    // An id the engine does not know comes back unchanged as its own key.
    EXPECT_EQ(render::tools::getAnnotationGroupSelectorForViewport("no-such-viewport"), QStringLiteral("no-such-viewport"));

    EngineViewport viewport("annot-state-key");
    EXPECT_EQ(render::tools::getAnnotationGroupSelectorForViewport(viewport.id()), viewport.id()); // nothing shown

    const QString plainA = cacheImageWithFrameOfReference({});
    const QString plainB = cacheImageWithFrameOfReference({});
    const QString withFrame = cacheImageWithFrameOfReference("1.2.840.99.7");
    // Three images, one viewport: moving the index changes the key from image to image, so the key
    // must be asked for again after scrolling and not kept.
    viewport->setStack({plainA, plainB, withFrame}, 0);
    EXPECT_EQ(render::tools::getAnnotationGroupSelectorForViewport(viewport.id()), "imageId:" + plainA);
    viewport->setCurrentImageIndex(1);
    EXPECT_EQ(render::tools::getAnnotationGroupSelectorForViewport(viewport.id()), "imageId:" + plainB);
    viewport->setCurrentImageIndex(2);
    // This image has an id too, yet its frame of reference wins and the key carries no "imageId:"
    // prefix.
    EXPECT_EQ(render::tools::getAnnotationGroupSelectorForViewport(viewport.id()), QStringLiteral("1.2.840.99.7"));
}

TEST_F(AnnotationState, AddRedrawsViewportsOfTheGroupAndTheViewportNamedByTheKeyOnce)
{
    using velmora::test::annotation::cacheImageWithFrameOfReference;
    EngineViewport first("annot-state-g1");
    EngineViewport second("annot-state-g2");
    EngineViewport other("annot-state-g3");
    // Shows no image, so it can be reached only through its id and not through a frame of
    // reference.
    EngineViewport named("FOR-SHARED"); // its own id is the key
    const QString image1 = cacheImageWithFrameOfReference("FOR-SHARED");
    const QString image2 = cacheImageWithFrameOfReference("FOR-SHARED");
    const QString image3 = cacheImageWithFrameOfReference("FOR-OTHER");
    first->setStack({image1}, 0);
    second->setStack({image2}, 0);
    other->setStack({image3}, 0);
    // Clears whatever creating the viewports and setting their stacks may have flagged, so that
    // the next check counts the redraws of the add alone.
    velmora::test::annotation::drainEvents();

    sm::addAnnotation(record("a", "Length", "FOR-SHARED"), QStringLiteral("FOR-SHARED"));
    // The viewport showing FOR-OTHER stays out, and each of the others appears once in the list.
    EXPECT_EQ(flagged(), sorted({first.id(), second.id(), named.id()}));
    velmora::test::annotation::drainEvents();

    // An empty key files under the frame of reference but redraws nothing.
    sm::addAnnotation(record("b", "Length", "FOR-SHARED"), QString());
    EXPECT_TRUE(flagged().isEmpty());
    // Records "a" and "b" share one group although one was added with a key and the other without.
    EXPECT_EQ(sm::getAnnotations("Length", "FOR-SHARED").size(), 2);

    // Removal redraws the group of the record's frame of reference.
    sm::removeAnnotation("a");
    EXPECT_EQ(flagged(), sorted({first.id(), second.id(), named.id()}));
}

TEST_F(AnnotationState, RemovalWithoutFrameOfReferenceRedrawsTheImagesViewports)
{
    using velmora::test::annotation::cacheImageWithFrameOfReference;
    EngineViewport viewport("annot-state-img");
    const QString image = cacheImageWithFrameOfReference({});
    viewport->setStack({image}, 0);
    velmora::test::annotation::drainEvents();
    // With no frame of reference, the referenced image is what ties this record to the viewport,
    // whose own key is "imageId:" plus the same id.
    auto a = record("img", "Length");
    a->referencedImageId = image;
    sm::addAnnotation(a, "imageId:" + image);
    velmora::test::annotation::drainEvents();
    // Removal receives only a UID, so the viewports to redraw have to be worked out from what is
    // stored.
    sm::removeAnnotation("img");
    EXPECT_EQ(flagged(), QList<QString>{viewport.id()});
}

TEST_F(AnnotationState, RemovingUnknownOrEmptyUidAnnouncesAndRedrawsNothing)
{
    AnnotationEventLog log;
    sm::removeAnnotation("");
    sm::removeAnnotation("never-stored");
    EXPECT_TRUE(log.entries.empty());
    EXPECT_TRUE(flagged().isEmpty());
}

TEST_F(AnnotationState, RemoveManyAnnouncesEachEntryWithoutRedraw)
{
    // Named like the group, so a redraw of group "G" would reach it by id.
    EngineViewport viewport("G");
    sm::addAnnotation(record("l1", "Length"), "G");
    sm::addAnnotation(record("a1", "Angle"), "G");
    sm::addAnnotation(record("l2", "Length"), "H");
    velmora::test::annotation::drainEvents();
    AnnotationEventLog log;
    sm::removeAnnotations("Length", "G");
    // Only "l1" matches both arguments: "a1" has another tool and "l2" lies in another group.
    EXPECT_EQ(log.entries, std::vector<std::string>{"removed:l1@"});
    // An empty tool name stands for every tool of the group, which leaves "a1" to be counted.
    EXPECT_EQ(sm::getAnnotations("", "G").size(), 1);
    sm::removeAllAnnotations();
    // One entry from the first removal plus one each for "a1" and "l2" makes three. Only the count
    // is checked, so the order across groups stays open.
    EXPECT_EQ(log.entries.size(), 3u);
    EXPECT_TRUE(sm::getAllAnnotations().isEmpty());
    EXPECT_TRUE(flagged().isEmpty());
}

TEST_F(AnnotationState, RemovedEventKeepsTheRecordAlive)
{
    std::shared_ptr<Annotation> kept;
    auto sub = RenderingEngine::instance()->eventTarget().addEventListener<render::tools::AnnotationRemovedEvent>(
        [&](const auto& e) { kept = e.annotation; });
    {
        // The inner scope drops the test's own reference, so after removal nothing but the event's
        // copy can keep the record alive.
        auto a = record("alive", "Length", "F");
        a->label = "still here";
        sm::addAnnotation(a, QString());
    }
    sm::removeAnnotation("alive");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->label, QStringLiteral("still here"));
    // A count of 1 means that neither the manager nor the dispatch still holds the record.
    EXPECT_EQ(kept.use_count(), 1);
}

TEST_F(AnnotationState, ArgumentOrderIsToolFirstOverTheManagersGroupFirst)
{
    sm::addAnnotation(record("l", "Length"), "K");
    EXPECT_EQ(sm::getAnnotations("Length", "K"), sm::getAnnotationManager()->getAnnotations("K", "Length"));
    EXPECT_EQ(sm::getNumberOfAnnotations("Length", "K"), 1);
    // Swapping two strings still compiles, so a wrong order shows up only as an empty result: no
    // tool is called "K".
    EXPECT_TRUE(sm::getAnnotations("K", "Length").isEmpty());
}

TEST_F(AnnotationState, InvalidateWalksUpStoredParentsOnly)
{
    auto parent = record("p", "Length", "F");
    auto child = record("c", "Length", "F");
    auto orphan = record("o", "Length", "F");
    // Points to a UID that is not stored; the walk ends there, after the orphan itself has been
    // marked.
    orphan->parentAnnotationUID = "nobody";
    for (const auto& a : {parent, child, orphan})
        sm::addAnnotation(a, QString());
    // Sets the link on both records, which is what lets invalidating the child reach the parent.
    sm::addChildAnnotation(parent, child);
    sm::invalidateAnnotation(child);
    EXPECT_TRUE(child->invalidated && parent->invalidated);
    sm::invalidateAnnotation(orphan);
    EXPECT_TRUE(orphan->invalidated);

    // A loop of parent links ends instead of spinning.
    auto x = record("x", "Length", "F");
    auto y = record("y", "Length", "F");
    sm::addAnnotation(x, QString());
    sm::addAnnotation(y, QString());
    // The links are written directly into the stored records, giving the path x, y, x. The walk
    // has to notice that it is back at x and stop.
    x->parentAnnotationUID = "y";
    y->parentAnnotationUID = "x";
    sm::invalidateAnnotation(x);
    EXPECT_TRUE(x->invalidated && y->invalidated);
}

TEST_F(AnnotationState, ChildLinksStayConsistent)
{
    auto p = record("p", "Length", "F");
    auto q = record("q", "Length", "F");
    auto c = record("c", "Length", "F");
    for (const auto& a : {p, q, c})
        sm::addAnnotation(a, QString());
    sm::addChildAnnotation(p, c);
    // Adding the same child again changes nothing: the list holds "c" once, not twice.
    sm::addChildAnnotation(p, c);
    EXPECT_EQ(p->childAnnotationUIDs, QList<QString>{"c"});
    EXPECT_EQ(sm::getParentAnnotation(c), p);
    // A child has one parent at a time, so linking "c" to "q" also takes it off the list of "p".
    sm::addChildAnnotation(q, c);
    EXPECT_TRUE(p->childAnnotationUIDs.isEmpty());
    EXPECT_EQ(q->childAnnotationUIDs, QList<QString>{"c"});
    EXPECT_EQ(c->parentAnnotationUID, QStringLiteral("q"));

    // A child UID with no stored record is skipped in the result but stays in the list, as the
    // check after clearing shows.
    q->childAnnotationUIDs.append("ghost");
    EXPECT_EQ(sm::getChildAnnotations(q), QList<std::shared_ptr<Annotation>>{c});

    sm::clearParentAnnotation(c);
    EXPECT_TRUE(c->parentAnnotationUID.isEmpty());
    EXPECT_EQ(q->childAnnotationUIDs, QList<QString>{"ghost"});
    EXPECT_EQ(sm::getParentAnnotation(c), nullptr);
    EXPECT_TRUE(sm::getChildAnnotations(nullptr).isEmpty());
}

TEST_F(AnnotationState, ManagerReplacementAndReset)
{
    const auto current = sm::getAnnotationManager();
    // A null manager is ignored, so there is always a current one to work with.
    sm::setAnnotationManager(nullptr);
    EXPECT_EQ(sm::getAnnotationManager(), current);

    sm::resetAnnotationManager();
    const auto resetManager = sm::getAnnotationManager();
    EXPECT_EQ(resetManager->uid(), QStringLiteral("DEFAULT"));
    sm::addAnnotation(record("kept", "Length", "F"), QString());
    sm::setAnnotationManager(std::make_shared<sm::FrameOfReferenceSpecificAnnotationManager>("other"));
    // Each manager holds its own records; swapping hides them without deleting them.
    EXPECT_EQ(sm::getAnnotation("kept"), nullptr);
    sm::resetAnnotationManager();
    // Reset returns to the same default manager, contents included, rather than making a new one.
    EXPECT_EQ(sm::getAnnotationManager(), resetManager);
    EXPECT_NE(sm::getAnnotation("kept"), nullptr);
    // The default manager outlives this test, so its record is removed here and not left for later
    // ones.
    sm::removeAllAnnotations();
}

// Event delivery: the triggers as a table of (trigger, event type received).
TEST(AnnotationEvents, EachTriggerReachesOnlyItsOwnListenersInOrder)
{
    AnnotationEventLog log;
    auto a = std::make_shared<Annotation>();
    // This record is never stored: the triggers work on the object they are given and need no
    // manager.
    a->annotationUID = "ev";
    sm::triggerAnnotationAdded(a, "vp-1");
    sm::triggerAnnotationModified(a, "vp-2");
    sm::triggerAnnotationCompleted(a, "vp-3");
    sm::triggerAnnotationRemoved(a, "");
    sm::triggerAnnotationSelectionChanged({});
    sm::triggerAnnotationSelectionChanged({"ev"});
    // Null annotations dispatch nothing.
    sm::triggerAnnotationAdded(nullptr, "vp");
    sm::triggerAnnotationModified(nullptr, "vp");
    sm::triggerAnnotationCompleted(nullptr, "vp");
    sm::triggerAnnotationRemoved(nullptr, "vp");
    EXPECT_EQ(log.entries, (std::vector<std::string>{"added:ev@vp-1", "modified:ev@vp-2", "completed:ev@vp-3",
                                                     "removed:ev@", "selection", "selection"}));
    ASSERT_EQ(log.selections.size(), 2u);
    // Clearing the selection is announced as well, with an empty list.
    EXPECT_TRUE(log.selections[0].isEmpty());
    EXPECT_EQ(log.selections[1], QList<QString>{"ev"});
}

TEST(AnnotationEvents, ListenerUnsubscribingItselfDoesNotStopTheOthers)
{
    auto& target = RenderingEngine::instance()->eventTarget();
    std::vector<int> calls;
    // Declared ahead of the assignment so that the callback can capture it by reference and
    // release it while it is being called.
    render::events::RenderEventTarget::Subscription first;
    first = target.addEventListener<render::tools::AnnotationModifiedEvent>([&](const auto&) {
        calls.push_back(1);
        first.release();
    });
    auto second = target.addEventListener<render::tools::AnnotationModifiedEvent>([&](const auto&) { calls.push_back(2); });
    auto a = std::make_shared<Annotation>();
    sm::triggerAnnotationModified(a, "vp");
    sm::triggerAnnotationModified(a, "vp");
    // The first trigger reaches both listeners, giving 1 and 2; the second reaches only the one
    // still subscribed, giving the last 2.
    EXPECT_EQ(calls, (std::vector<int>{1, 2, 2}));
}
