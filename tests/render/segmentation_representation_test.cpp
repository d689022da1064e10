/*
 * Checks how the segmentation state keeps its list of representations per viewport, and which one
 * is active or visible after adding, activating, hiding or removing. The tests change the state
 * through manager(), read copies back, and compare the logged events, where repr:v:A:0 names the
 * viewport, the segmentation and the type. events.take() empties the log, so a check covers what
 * happened since the previous take. Passing true as the last argument of a changing call
 * suppresses its events, which keeps setup steps out of the log.
 */
#include "segmentation_test_support.h"

#include <algorithm>

namespace {

using namespace velmora::test::segmentation;
using seg::SegmentationRepresentationType;
// The type number that ends a logged event is 0 for a label map and 1 for a contour.
constexpr auto Labelmap = SegmentationRepresentationType::Labelmap;
constexpr auto Contour = SegmentationRepresentationType::Contour;

class SegmentationRepresentationTest : public SegmentationStateTest {
protected:
    // Gives a copy, so it has to be called again after a change. A missing representation is
    // recorded as a failure, and the default-made value lets the test go on without reading an
    // empty optional.
    seg::SegmentationRepresentation rep(const QString& viewport, const QString& id, SegmentationRepresentationType type)
    {
        const auto found = manager().getSegmentationRepresentation(viewport, id, type);
        EXPECT_TRUE(found.has_value());
        return found.value_or(seg::SegmentationRepresentation{});
    }
};

TEST_F(SegmentationRepresentationTest, AddingMakesTheNewSegmentationActiveWithOneEvent)
{
    add(makeSegmentation("A", {0, 1, 2}));
    add(makeSegmentation("B", {1}));
    ASSERT_TRUE(manager().addSegmentationRepresentation("v", "B", Labelmap, 0, false));
    events.take();
    EXPECT_TRUE(manager().addSegmentationRepresentation("v", "A", Labelmap, 5, false));
    // B loses its active flag in the same call, yet the one event is for A.
    EXPECT_EQ(events.take(), QStringList{"repr:v:A:0"});

    EXPECT_FALSE(rep("v", "B", Labelmap).active);
    const auto a = rep("v", "A", Labelmap);
    EXPECT_TRUE(a.active);
    EXPECT_TRUE(a.visible);
    EXPECT_EQ(a.colorLUTIndex, 5); // stored without a range check
    EXPECT_EQ(a.segmentStates.size(), 3); // index 0 included
    EXPECT_TRUE(std::all_of(a.segmentStates.cbegin(), a.segmentStates.cend(),
                            [](const seg::SegmentRepresentationState& s) { return s.visible; }));
    EXPECT_EQ(manager().getActiveSegmentation("v")->segmentationId, "A");

    // A contour representation beside the label map: both active.
    EXPECT_TRUE(manager().addSegmentationRepresentation("v", "A", Contour, 0, false));
    // Activity follows the segmentation id, so two types of A are active together.
    EXPECT_TRUE(rep("v", "A", Labelmap).active);
    EXPECT_TRUE(rep("v", "A", Contour).active);
    EXPECT_EQ(manager().getSegmentationRepresentations("v").size(), 3);
    events.take();

    // Refused in turn: a segmentation and type already in the viewport, an empty viewport id, and
    // an unknown segmentation.
    EXPECT_FALSE(manager().addSegmentationRepresentation("v", "A", Labelmap, 0, false));
    EXPECT_FALSE(manager().addSegmentationRepresentation("", "A", Labelmap, 0, false));
    EXPECT_FALSE(manager().addSegmentationRepresentation("v", "missing", Labelmap, 0, false));
    EXPECT_TRUE(events.take().isEmpty());
}

TEST_F(SegmentationRepresentationTest, SetActiveSegmentation)
{
    add(makeSegmentation("A", {1}));
    add(makeSegmentation("B", {1}));
    EXPECT_FALSE(manager().setActiveSegmentation("v", "A", false)); // no entry
    ASSERT_TRUE(manager().addSegmentationRepresentation("v", "A", Labelmap, 0, true));
    ASSERT_TRUE(manager().addSegmentationRepresentation("v", "B", Labelmap, 0, true));
    ASSERT_TRUE(manager().addSegmentationRepresentation("v", "B", Contour, 0, true));

    // The last add made B active, so this changes nothing: it succeeds without an event.
    EXPECT_TRUE(manager().setActiveSegmentation("v", "B", false)); // already active
    EXPECT_TRUE(events.take().isEmpty());

    EXPECT_TRUE(manager().setActiveSegmentation("v", "A", false));
    // A switch reports the whole list of the viewport in stored order, both the entry that gains
    // the flag and those that lose it.
    EXPECT_EQ(events.take(), (QStringList{"repr:v:A:0", "repr:v:B:0", "repr:v:B:1"}));
    EXPECT_EQ(manager().getActiveSegmentation("v")->segmentationId, "A");

    // Not shown here: refused, no event, and the viewport is left with nothing active.
    EXPECT_FALSE(manager().setActiveSegmentation("v", "C", false));
    EXPECT_TRUE(events.take().isEmpty());
    EXPECT_FALSE(manager().getActiveSegmentation("v").has_value());
}

TEST_F(SegmentationRepresentationTest, RemovingTheActiveSegmentationActivatesOnlyTheFirstRemaining)
{
    add(makeSegmentation("A", {1}));
    add(makeSegmentation("B", {1}));
    ASSERT_TRUE(manager().addSegmentationRepresentation("v", "A", Labelmap, 0, true));
    ASSERT_TRUE(manager().addSegmentationRepresentation("v", "B", Labelmap, 0, true));
    ASSERT_TRUE(manager().addSegmentationRepresentation("v", "B", Contour, 0, true));
    // Adding B made it active, so A has to be made active again before its removal can leave the
    // viewport without an active one.
    ASSERT_TRUE(manager().setActiveSegmentation("v", "A", true));

    EXPECT_TRUE(manager().removeSegmentationRepresentations("v", "A", std::nullopt, false));
    // The removed entry is reported first, then the one that becomes active. B's contour is
    // neither, and unlike setActiveSegmentation the removal does not activate both types of B.
    EXPECT_EQ(events.take(), (QStringList{"repr:v:A:0", "repr:v:B:0"}));
    EXPECT_TRUE(rep("v", "B", Labelmap).active);
    EXPECT_FALSE(rep("v", "B", Contour).active);

    EXPECT_FALSE(manager().removeSegmentationRepresentations("v", "A", std::nullopt, false));
    EXPECT_FALSE(manager().removeSegmentationRepresentations("", "B", std::nullopt, false));
    EXPECT_FALSE(manager().removeSegmentationRepresentations("v", "", std::nullopt, false));
    EXPECT_TRUE(events.take().isEmpty());

    EXPECT_TRUE(manager().removeSegmentationRepresentations("v", "B", Contour, false));
    EXPECT_EQ(events.take(), QStringList{"repr:v:B:1"}); // remaining one was not active-changed
    EXPECT_TRUE(manager().removeSegmentationRepresentations("v", "B", std::nullopt, false));
    // An empty id asks for the viewports that still have an entry, so the empty result shows that
    // removing the last representation removes the entry too.
    EXPECT_TRUE(manager().getViewportIdsWithSegmentation(QString()).isEmpty()); // entry gone
}

TEST_F(SegmentationRepresentationTest, SegmentVisibilityShowsHiddenRepresentationButHidingLeavesIt)
{
    add(makeSegmentation("A", {1, 2}));
    ASSERT_TRUE(manager().addSegmentationRepresentation("v", "A", Labelmap, 0, true));
    ASSERT_TRUE(manager().addSegmentationRepresentation("v", "A", Contour, 0, true));
    // Index 0 is refused, and so are a viewport and a segmentation without a representation.
    EXPECT_FALSE(manager().setSegmentIndexVisibility("v", "A", 0, false, std::nullopt, false));
    EXPECT_FALSE(manager().setSegmentIndexVisibility("w", "A", 1, false, std::nullopt, false));
    EXPECT_FALSE(manager().setSegmentIndexVisibility("v", "B", 1, false, std::nullopt, false));

    EXPECT_TRUE(manager().setSegmentIndexVisibility("v", "A", 2, false, Labelmap, false));
    EXPECT_EQ(events.take(), QStringList{"repr:v:A:0"});
    EXPECT_FALSE(rep("v", "A", Labelmap).segmentStates.value(2).visible);
    EXPECT_TRUE(rep("v", "A", Labelmap).visible);
    EXPECT_TRUE(rep("v", "A", Contour).segmentStates.value(2).visible);

    // Without a type the call covers label map and contour alike. It changes the representation's
    // own flag and leaves the segment states alone.
    ASSERT_TRUE(manager().setSegmentationRepresentationVisibility("v", "A", false, std::nullopt, false));
    EXPECT_EQ(events.take(), (QStringList{"repr:v:A:0", "repr:v:A:1"}));
    EXPECT_FALSE(rep("v", "A", Labelmap).visible);
    EXPECT_FALSE(rep("v", "A", Labelmap).segmentStates.value(2).visible); // kept
    EXPECT_TRUE(rep("v", "A", Labelmap).segmentStates.value(1).visible);  // kept

    // An index the segmentation does not have still gets a state.
    EXPECT_TRUE(manager().setSegmentIndexVisibility("v", "A", 9, false, Labelmap, true));
    // Hiding a segment leaves the hidden representation as it is; showing segment 1 below turns it
    // visible again.
    EXPECT_FALSE(rep("v", "A", Labelmap).visible);
    EXPECT_TRUE(rep("v", "A", Labelmap).segmentStates.contains(9));

    EXPECT_TRUE(manager().setSegmentIndexVisibility("v", "A", 1, true, Labelmap, true));
    EXPECT_TRUE(rep("v", "A", Labelmap).visible);
}

TEST_F(SegmentationRepresentationTest, HiddenRepresentationGivesNewSegmentsHiddenStates)
{
    seg::Segmentation s = makeSegmentation("A", {1});
    add(s);
    ASSERT_TRUE(manager().addSegmentationRepresentation("v", "A", Labelmap, 0, true));
    ASSERT_TRUE(manager().setSegmentationRepresentationVisibility("v", "A", false, std::nullopt, true));
    // A segment that arrives through a whole-record update has no state yet; the next
    // visibility call fills it from the representation's flag before the change.
    s.segments.insert(3, seg::Segment{3, "Three", false, false, {}});
    ASSERT_TRUE(manager().updateSegmentation(s, true));
    ASSERT_TRUE(manager().setSegmentationRepresentationVisibility("v", "A", true, std::nullopt, true));
    // Segment 3 got its state while the flag was still false, and the flag turned true afterwards,
    // so the representation is visible while segment 3 stays hidden.
    EXPECT_FALSE(rep("v", "A", Labelmap).segmentStates.value(3).visible);

    ASSERT_TRUE(manager().setSegmentationRepresentationVisibility("v", "A", false, std::nullopt, true));
    // Here the state is made by upsertSegment itself, from the flag as it stands, with no later
    // visibility call needed.
    ASSERT_TRUE(manager().upsertSegment("A", seg::Segment{4, "Four", false, false, {}}, false, true));
    EXPECT_FALSE(rep("v", "A", Labelmap).segmentStates.value(4).visible);
}

TEST_F(SegmentationRepresentationTest, ViewportIdsWithSegmentation)
{
    add(makeSegmentation("A", {1}));
    add(makeSegmentation("B", {1}));
    ASSERT_TRUE(manager().addSegmentationRepresentation("v1", "A", Labelmap, 0, true));
    ASSERT_TRUE(manager().addSegmentationRepresentation("v1", "A", Contour, 0, true));
    ASSERT_TRUE(manager().addSegmentationRepresentation("v2", "B", Labelmap, 0, true));
    EXPECT_EQ(manager().getViewportIdsWithSegmentation("A"), QList<QString>{"v1"}); // once
    QList<QString> all = manager().getViewportIdsWithSegmentation(QString());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, (QList<QString>{"v1", "v2"}));
    EXPECT_TRUE(manager().getViewportIdsWithSegmentation("C").isEmpty());
    EXPECT_TRUE(manager().getSegmentationRepresentations("none").isEmpty());
    // The type is part of the lookup: v2 shows B as a label map.
    EXPECT_FALSE(manager().getSegmentationRepresentation("v2", "B", Contour).has_value());
}

} // namespace
