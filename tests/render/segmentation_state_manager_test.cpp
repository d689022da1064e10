/*
 * Checks the rules of the segmentation state manager for segmentations, their segments, colour
 * tables and label map references. A test changes the state through manager(), reads copies back
 * and compares the log gathered in events; take() empties that log, and add() in setup leaves
 * nothing in it. A refused change returns false and raises no event, while the final bool argument
 * of an accepted one turns its events off without changing the result. Segmentation events name
 * the segmentation, and representation events also name the viewport and the type.
 */
#include "segmentation_test_support.h"

#include <QSet>

namespace {

using namespace velmora::test::segmentation;
using seg::SegmentationRepresentationType;

class SegmentationStateManagerTest : public SegmentationStateTest {};

TEST_F(SegmentationStateManagerTest, AddListsNewestFirstAndRefusesEmptyOrDuplicateIds)
{
    EXPECT_FALSE(manager().addSegmentation(makeSegmentation(QString(), {1}), false));
    EXPECT_TRUE(manager().addSegmentation(makeSegmentation("A", {1}), false));
    // A new record is reported twice, first as added and then as modified.
    EXPECT_EQ(events.take(), (QStringList{"added:A", "modified:A"}));
    EXPECT_TRUE(manager().addSegmentation(makeSegmentation("B", {1}), false));
    events.take();

    // Differs from the stored A in label and segments, so the checks below show that a duplicate
    // id is refused and not merged or written over the first record.
    seg::Segmentation different = makeSegmentation("A", {1, 2, 3});
    different.label = "other";
    EXPECT_FALSE(manager().addSegmentation(different, false));
    EXPECT_TRUE(events.take().isEmpty());
    EXPECT_EQ(manager().getSegmentation("A")->label, "A");
    EXPECT_EQ(manager().getSegmentation("A")->segments.size(), 1);

    const auto all = manager().getSegmentations();
    ASSERT_EQ(all.size(), 2);
    EXPECT_EQ(all[0].segmentationId, "B");
    EXPECT_EQ(all[1].segmentationId, "A");
    EXPECT_TRUE(manager().hasSegmentation("A"));
    EXPECT_FALSE(manager().hasSegmentation("a")); // ids are case-sensitive
    EXPECT_FALSE(manager().getSegmentation("missing").has_value());
}

TEST_F(SegmentationStateManagerTest, ActiveSegmentIndexComesFromRecordFlagsOrStaysEmpty)
{
    add(makeSegmentation("A", {1, 2}));
    // No segment carries the active flag, and no index is picked from the stored ones instead.
    // With a flag on segment 2, as in B, the index is taken from it.
    EXPECT_FALSE(manager().getActiveSegmentIndex("A").has_value());
    add(makeSegmentation("B", {1, 2}, 2));
    EXPECT_EQ(manager().getActiveSegmentIndex("B"), 2);

    EXPECT_TRUE(manager().setActiveSegmentIndex("A", 1, false));
    EXPECT_EQ(events.take(), QStringList{"modified:A"});
    EXPECT_EQ(manager().getActiveSegmentIndex("A"), 1);
    // Choosing an index also moves the flags inside the record, so both ways of asking agree.
    EXPECT_TRUE(manager().getSegmentation("A")->segments[1].active);
    EXPECT_FALSE(manager().getSegmentation("A")->segments[2].active);

    EXPECT_FALSE(manager().setActiveSegmentIndex("A", 7, false));
    EXPECT_FALSE(manager().setActiveSegmentIndex("missing", 1, false));
    EXPECT_TRUE(events.take().isEmpty());
    EXPECT_FALSE(manager().getActiveSegmentIndex("missing").has_value());
}

TEST_F(SegmentationStateManagerTest, UpdateReplacesTheRecordInPlace)
{
    // A is added first, so it stands at position 1 behind B; the update below must not move it to
    // the front.
    add(makeSegmentation("A", {1}));
    add(makeSegmentation("B", {1}));
    seg::Segmentation replacement = makeSegmentation("A", {1, 4});
    replacement.label = "new";
    replacement.description = "desc";
    replacement.cachedStats.insert("volume", 12.5);
    EXPECT_TRUE(manager().updateSegmentation(replacement, false));
    EXPECT_EQ(events.take(), QStringList{"modified:A"});
    const auto stored = manager().getSegmentation("A");
    EXPECT_EQ(stored->label, "new");
    EXPECT_EQ(stored->description, "desc");
    EXPECT_EQ(stored->segments.size(), 2);
    EXPECT_EQ(stored->cachedStats.value("volume").toDouble(), 12.5);
    EXPECT_EQ(manager().getSegmentations()[1].segmentationId, "A"); // keeps its position

    EXPECT_FALSE(manager().updateSegmentation(makeSegmentation("C", {1}), false));
    EXPECT_FALSE(manager().updateSegmentation(makeSegmentation(QString(), {1}), false));
    EXPECT_TRUE(events.take().isEmpty());
}

TEST_F(SegmentationStateManagerTest, LabelsTrimSegmentationLabelButTakeSegmentLabelAsIs)
{
    seg::Segmentation s = makeSegmentation("A", {1});
    s.description = "kept";
    add(s);
    EXPECT_TRUE(manager().updateSegmentationLabel("A", "  Liver \t", false));
    EXPECT_EQ(manager().getSegmentation("A")->label, "Liver");
    EXPECT_EQ(manager().getSegmentation("A")->description, "kept");
    EXPECT_FALSE(manager().updateSegmentationLabel("A", "   ", false));
    EXPECT_FALSE(manager().updateSegmentationLabel("missing", "x", false));
    EXPECT_EQ(events.take(), QStringList{"modified:A"});

    // Segment labels follow another rule: empty text is stored as given, but the segment has to
    // exist, and A holds segment 1 alone.
    EXPECT_TRUE(manager().updateSegmentLabel("A", 1, "", false));
    EXPECT_EQ(manager().getSegmentation("A")->segments[1].label, "");
    EXPECT_FALSE(manager().updateSegmentLabel("A", 2, "x", false));
    EXPECT_FALSE(manager().updateSegmentLabel("A", 0, "x", false));
    EXPECT_EQ(events.take(), QStringList{"modified:A"});
}

TEST_F(SegmentationStateManagerTest, LockingAcceptsAnyStoredIndexIncludingZero)
{
    add(makeSegmentation("A", {0, 1, 2}));
    EXPECT_TRUE(manager().setSegmentLocked("A", 0, true, false));
    EXPECT_TRUE(manager().setSegmentLocked("A", 2, true, false));
    EXPECT_TRUE(manager().setSegmentLocked("A", 2, true, false)); // same value still reports
    EXPECT_FALSE(manager().setSegmentLocked("A", 5, true, false));
    EXPECT_EQ(events.take(), (QStringList{"modified:A", "modified:A", "modified:A"}));
    QList<int> locked = manager().getLockedSegmentIndices("A");
    std::sort(locked.begin(), locked.end());
    EXPECT_EQ(locked, (QList<int>{0, 2}));
    EXPECT_TRUE(manager().getLockedSegmentIndices("missing").isEmpty());
}

TEST_F(SegmentationStateManagerTest, UpsertSegmentReportsModifiedThenEveryRepresentation)
{
    add(makeSegmentation("A", {1}, 1));
    ASSERT_TRUE(manager().addSegmentationRepresentation("v1", "A", SegmentationRepresentationType::Labelmap, 0, true));
    ASSERT_TRUE(manager().addSegmentationRepresentation("v1", "A", SegmentationRepresentationType::Contour, 0, true));
    ASSERT_TRUE(manager().addSegmentationRepresentation("v2", "A", SegmentationRepresentationType::Labelmap, 0, true));
    // v2 is hidden so that the new segment's state can be compared between a hidden and a visible
    // representation.
    ASSERT_TRUE(manager().setSegmentationRepresentationVisibility("v2", "A", false, std::nullopt, true));

    EXPECT_TRUE(manager().upsertSegment("A", seg::Segment{2, "Two", false, false, {}}, true, false));
    const QStringList log = events.take();
    ASSERT_EQ(log.size(), 4);
    EXPECT_EQ(log[0], "modified:A");
    // The order between viewports is left open, so the last three entries are compared as a set;
    // the order within v1 is checked separately.
    EXPECT_EQ(QSet<QString>(log.begin() + 1, log.end()),
              (QSet<QString>{"repr:v1:A:0", "repr:v1:A:1", "repr:v2:A:0"}));
    EXPECT_LT(log.indexOf("repr:v1:A:0"), log.indexOf("repr:v1:A:1")); // list order within a viewport

    EXPECT_EQ(manager().getActiveSegmentIndex("A"), 2);
    // makeActive moves the flag: segment 1 loses it and segment 2 gets it, although the passed
    // segment came with the flag off.
    EXPECT_FALSE(manager().getSegmentation("A")->segments[1].active);
    EXPECT_TRUE(manager().getSegmentation("A")->segments[2].active);
    // A hidden representation gets a hidden state for the new segment.
    EXPECT_FALSE(manager().getSegmentationRepresentation("v2", "A", SegmentationRepresentationType::Labelmap)
                     ->segmentStates.value(2).visible);
    EXPECT_TRUE(manager().getSegmentationRepresentation("v1", "A", SegmentationRepresentationType::Labelmap)
                    ->segmentStates.value(2).visible);

    // Without makeActive the recorded index and other flags stay.
    EXPECT_TRUE(manager().upsertSegment("A", seg::Segment{3, "Three", false, true, {}}, false, true));
    // Segment 3 arrives with its own active flag set, and that flag is stored as given. The
    // recorded index is kept apart from the flags, so it stays 2.
    EXPECT_EQ(manager().getActiveSegmentIndex("A"), 2);
    EXPECT_TRUE(manager().getSegmentation("A")->segments[3].active);

    // Index 0 cannot be written this way, although setSegmentLocked accepts a stored segment 0.
    EXPECT_FALSE(manager().upsertSegment("A", seg::Segment{0, "bg", false, false, {}}, false, false));
    EXPECT_FALSE(manager().upsertSegment("missing", seg::Segment{1, "x", false, false, {}}, false, false));
    EXPECT_FALSE(manager().upsertSegment(QString(), seg::Segment{1, "x", false, false, {}}, false, false));
    EXPECT_TRUE(events.take().isEmpty());
}

// One removal of segment 2 from a record with segments 1, 2 and 3: the index offered as the new
// active one, and what must be active afterwards.
struct RemoveSegmentCase {
    // Becomes part of the test name, so GoogleTest needs it unique and free of spaces and
    // punctuation.
    const char* name;
    std::optional<int> newActive;
    std::optional<int> expectedActive;
    bool threeActive;
};

// WithParamInterface adds the parameter to the existing fixture, so these cases keep its manager()
// and event log.
class RemoveSegmentTest : public SegmentationStateManagerTest,
                          public ::testing::WithParamInterface<RemoveSegmentCase> {};

TEST_P(RemoveSegmentTest, ActiveIndexFollowsTheNewIndexOnlyWhenItNamesARemainingSegment)
{
    const RemoveSegmentCase& c = GetParam();
    // Segment 2 is both the active one and the one removed, so its index cannot stay and each case
    // shows what replaces it.
    seg::Segmentation s = makeSegmentation("A", {1, 2, 3}, 2);
    // Gives segment 2 an annotation, so the test can see that its contour entry goes along with
    // the segment and its representation state.
    s.contour = seg::ContourSegmentationData{};
    s.contour->annotationUIDsPerSegment.insert(2, {"u1"});
    add(s);
    ASSERT_TRUE(manager().addSegmentationRepresentation("v", "A", SegmentationRepresentationType::Labelmap, 0, true));

    EXPECT_TRUE(manager().removeSegment("A", 2, c.newActive, false));
    EXPECT_EQ(events.take(), (QStringList{"modified:A", "repr:v:A:0"}));
    const auto stored = manager().getSegmentation("A");
    EXPECT_FALSE(stored->segments.contains(2));
    EXPECT_FALSE(stored->contour->annotationUIDsPerSegment.contains(2));
    EXPECT_FALSE(manager().getSegmentationRepresentations("v")[0].segmentStates.contains(2));
    EXPECT_EQ(manager().getActiveSegmentIndex("A"), c.expectedActive);
    EXPECT_EQ(stored->segments[3].active, c.threeActive);
    EXPECT_FALSE(stored->segments[1].active);
}

// 2 names the segment being removed and 0 is not in the record, so these two end without an active
// index, as does offering none. 3 names a segment that remains and becomes active.
INSTANTIATE_TEST_SUITE_P(Cases, RemoveSegmentTest,
                         ::testing::Values(RemoveSegmentCase{"RemovedIndex", 2, std::nullopt, false},
                                           RemoveSegmentCase{"NoIndex", std::nullopt, std::nullopt, false},
                                           RemoveSegmentCase{"Zero", 0, std::nullopt, false},
                                           RemoveSegmentCase{"Remaining", 3, 3, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SegmentationStateManagerTest, RemoveSegmentRefusals)
{
    // Segment 0 is stored here, so its refusal comes from the index itself and not from a missing
    // segment.
    add(makeSegmentation("A", {0, 1}));
    EXPECT_FALSE(manager().removeSegment("A", 0, std::nullopt, false));
    EXPECT_FALSE(manager().removeSegment("A", 4, std::nullopt, false));
    EXPECT_FALSE(manager().removeSegment("missing", 1, std::nullopt, false));
    EXPECT_FALSE(manager().removeSegment(QString(), 1, std::nullopt, false));
    EXPECT_TRUE(events.take().isEmpty());
    EXPECT_EQ(manager().getSegmentation("A")->segments.size(), 2);
}

TEST_F(SegmentationStateManagerTest, RemoveSegmentationDropsRepresentationsAndReferencesWithoutRepresentationEvents)
{
    add(makeSegmentation("A", {1}, 1));
    // The id AB starts with A and shares the image img, so matching ids by prefix would wrongly
    // take its representation and reference along.
    add(makeSegmentation("AB", {1}));
    ASSERT_TRUE(manager().addSegmentationRepresentation("v1", "A", SegmentationRepresentationType::Labelmap, 0, true));
    ASSERT_TRUE(manager().addSegmentationRepresentation("v2", "AB", SegmentationRepresentationType::Labelmap, 0, true));
    ASSERT_TRUE(manager().addSegmentationRepresentation("v2", "A", SegmentationRepresentationType::Contour, 0, true));
    manager().setLabelmapImageIdReference("A", "img", "labelmap:A:img");
    manager().setLabelmapImageIdReference("AB", "img", "labelmap:AB:img");

    EXPECT_TRUE(manager().removeSegmentation("A", false));
    EXPECT_EQ(events.take(), QStringList{"removed:A"});
    EXPECT_FALSE(manager().hasSegmentation("A"));
    EXPECT_FALSE(manager().getActiveSegmentIndex("A").has_value());
    EXPECT_TRUE(manager().getSegmentationRepresentations("v1").isEmpty());
    // v1 showed A alone, so its entry goes; v2 keeps AB.
    EXPECT_EQ(manager().getViewportIdsWithSegmentation(QString()), QList<QString>{"v2"});
    ASSERT_EQ(manager().getSegmentationRepresentations("v2").size(), 1);
    EXPECT_TRUE(manager().getLabelmapImageIdsForImageId("A", "img").isEmpty());
    EXPECT_EQ(manager().getLabelmapImageIdsForImageId("AB", "img"), QList<QString>{"labelmap:AB:img"});

    EXPECT_FALSE(manager().removeSegmentation("A", false));
    EXPECT_TRUE(events.take().isEmpty());
}

TEST_F(SegmentationStateManagerTest, ColorTablesAreAddressedByPositionAndClearedByReset)
{
    EXPECT_EQ(manager().getNextColorLUTIndex(), 0);
    EXPECT_EQ(manager().addColorLUT({{1, 0, 0, 1}}), 0);
    EXPECT_EQ(manager().addColorLUT({}), 1); // length is not checked
    EXPECT_EQ(manager().getNextColorLUTIndex(), 2);
    ASSERT_TRUE(manager().getColorLUT(0).has_value());
    EXPECT_EQ(manager().getColorLUT(0)->at(0), (std::array<double, 4>{1, 0, 0, 1}));
    // Two tables are stored, so positions 0 and 1 are valid; -1 and 2 give an empty optional.
    EXPECT_FALSE(manager().getColorLUT(-1).has_value());
    EXPECT_FALSE(manager().getColorLUT(2).has_value());

    add(makeSegmentation("A", {1}));
    ASSERT_TRUE(manager().addSegmentationRepresentation("v", "A", SegmentationRepresentationType::Labelmap, 0, true));
    manager().resetState();
    EXPECT_TRUE(events.take().isEmpty());
    EXPECT_EQ(manager().getNextColorLUTIndex(), 0);
    EXPECT_TRUE(manager().getSegmentations().isEmpty());
    EXPECT_TRUE(manager().getViewportIdsWithSegmentation(QString()).isEmpty());
}

TEST_F(SegmentationStateManagerTest, SuppressedMutatorsChangeStateAlikeAndDispatchNothing)
{
    // Runs one sequence with and without events; the state checks inside the loop are the same for
    // both rounds, and the log alone may differ.
    for (bool suppress : {false, true}) {
        // Frees id A and viewport v for the next round; what was logged so far is thrown away so
        // that the emptiness checks cover this round.
        manager().resetState();
        events.take();
        EXPECT_TRUE(manager().addSegmentation(makeSegmentation("A", {1}), suppress));
        EXPECT_TRUE(manager().addSegmentationRepresentation("v", "A", SegmentationRepresentationType::Labelmap, 0,
                                                            suppress));
        EXPECT_TRUE(manager().upsertSegment("A", seg::Segment{2, "Two", false, false, {}}, true, suppress));
        EXPECT_TRUE(manager().setSegmentLocked("A", 1, true, suppress));
        EXPECT_TRUE(manager().updateSegmentationLabel("A", "L", suppress));
        EXPECT_TRUE(manager().addContourAnnotation("A", 1, "u", suppress));
        EXPECT_TRUE(manager().setSegmentIndexVisibility("v", "A", 1, false, std::nullopt, suppress));
        // Segment 2 became active in the upsert above; removing it with 1 as the new index brings
        // the active one back to 1.
        EXPECT_TRUE(manager().removeSegment("A", 2, 1, suppress));

        const auto stored = manager().getSegmentation("A");
        EXPECT_EQ(stored->label, "L");
        EXPECT_EQ(manager().getActiveSegmentIndex("A"), 1);
        EXPECT_TRUE(stored->segments[1].locked);
        EXPECT_EQ(manager().getContourAnnotationUIDs("A", 1), QList<QString>{"u"});
        EXPECT_FALSE(manager().getSegmentationRepresentations("v")[0].segmentStates.value(1).visible);
        // Reads as: empty exactly when suppress is true, so the round with events must have logged
        // something.
        EXPECT_EQ(events.take().isEmpty(), suppress);
        EXPECT_TRUE(manager().removeSegmentation("A", suppress));
        EXPECT_EQ(events.take().isEmpty(), suppress);
    }
}

TEST_F(SegmentationStateManagerTest, ListenersSeeTheFinishedChangeAndCannotAlterTheEventsStillDue)
{
    add(makeSegmentation("A", {1}));
    ASSERT_TRUE(manager().addSegmentationRepresentation("v1", "A", SegmentationRepresentationType::Labelmap, 0, true));
    ASSERT_TRUE(manager().addSegmentationRepresentation("v2", "A", SegmentationRepresentationType::Labelmap, 0, true));

    // Starts false, so the test also fails when the listener is not called.
    bool sawStates = false;
    events.onModified = [&](const seg::SegmentationModifiedEvent& e) {
        // Every representation already holds the new segment's state when the first event arrives.
        sawStates = manager().getSegmentationRepresentations("v1")[0].segmentStates.contains(2)
                    && manager().getSegmentationRepresentations("v2")[0].segmentStates.contains(2);
        events.onModified = nullptr;
        // Removes the segmentation while two representation events are still due, without adding
        // events of its own.
        manager().removeSegmentation(e.segmentationId, true);
    };
    EXPECT_TRUE(manager().upsertSegment("A", seg::Segment{2, "Two", false, false, {}}, false, false));
    EXPECT_TRUE(sawStates);
    const QStringList log = events.take();
    // One modified event and one for each of v1 and v2: the events to send were settled before the
    // first listener ran, so the removal inside it does not cancel them.
    EXPECT_EQ(log.size(), 3); // both representation events still go out
    EXPECT_FALSE(manager().hasSegmentation("A"));
}

} // namespace
