/*
 * Checks the free functions that sit on top of the shared segmentation state: building a default
 * label map record, locking and choosing segments, and adding representations with their colour
 * table. Those functions and manager() work on the same state, so a test often changes it through
 * one and reads it through the other. The tests expect to begin with no colour table and an empty
 * log. The last one follows a whole sequence, from a new record through a voxel edit on a cached
 * volume to clearing the state.
 */
#include "segmentation_test_support.h"

#include "render/cache/iimage_volume_cache.h"
#include "render/tools/stateManagement/segmentation/active_segmentation.h"
#include "render/tools/stateManagement/segmentation/add_segmentation_representations_to_viewport.h"
#include "render/tools/stateManagement/segmentation/add_segmentations.h"
#include "render/tools/stateManagement/segmentation/helpers/create_labelmap_segmentation.h"
#include "render/tools/stateManagement/segmentation/segment_index.h"
#include "render/tools/stateManagement/segmentation/segment_locking.h"
#include "render/tools/stateManagement/segmentation/segmentation_state.h"
#include "support/render_fixtures.h"

namespace {

using namespace velmora::test::segmentation;
using seg::SegmentationRepresentationType;

class SegmentationStateFunctionsTest : public SegmentationStateTest {};

TEST_F(SegmentationStateFunctionsTest, CreateLabelmapSegmentationBuildsTwoDefaultSegments)
{
    const seg::Segmentation s = seg::helpers::createLabelmapSegmentation("S", "Seg");
    EXPECT_EQ(s.segmentationId, "S");
    EXPECT_EQ(s.label, "Seg");
    EXPECT_EQ(s.description, "Seg");
    ASSERT_TRUE(s.labelmap.has_value());
    // The record says it is a label map but holds no voxels yet; ensureVolumeLabelmap adds the
    // volume in a later test.
    EXPECT_FALSE(s.labelmap->stack.has_value());
    EXPECT_FALSE(s.labelmap->volume.has_value());
    ASSERT_TRUE(s.contour.has_value());
    EXPECT_TRUE(s.contour->annotationUIDsPerSegment.isEmpty());
    EXPECT_TRUE(s.cachedStats.isEmpty());
    ASSERT_EQ(s.segments.size(), 2);
    EXPECT_EQ(s.segments[0].label, "Background");
    EXPECT_TRUE(s.segments[0].locked);
    EXPECT_FALSE(s.segments[0].active);
    EXPECT_EQ(s.segments[1].label, "Segment 1");
    EXPECT_FALSE(s.segments[1].locked);
    EXPECT_TRUE(s.segments[1].active);
    EXPECT_FALSE(manager().hasSegmentation("S")); // not added by itself
}

TEST_F(SegmentationStateFunctionsTest, LockingAndActiveSegmentThroughTheLayer)
{
    seg::addSegmentations({seg::helpers::createLabelmapSegmentation("S", "Seg"), makeSegmentation("", {1}),
                           makeSegmentation("T", {1})},
                          false);
    EXPECT_EQ(seg::state::getSegmentations().size(), 2); // the empty id is dropped, the rest go on
    EXPECT_TRUE(seg::segmentLocking::isSegmentIndexLocked("S", 0));
    EXPECT_FALSE(seg::segmentLocking::isSegmentIndexLocked("S", 1));
    // An unknown segmentation reads as unlocked, so false does not prove that the segment exists.
    EXPECT_FALSE(seg::segmentLocking::isSegmentIndexLocked("missing", 0));
    EXPECT_TRUE(seg::segmentLocking::setSegmentIndexLocked("S", 1, true, false));
    EXPECT_TRUE(seg::segmentLocking::isSegmentIndexLocked("S", 1));
    EXPECT_EQ(seg::segmentIndex::getActiveSegmentIndex("S"), 1);

    EXPECT_FALSE(seg::segmentIndex::getActiveSegmentIndexForViewport("v").has_value());
    EXPECT_TRUE(seg::activeSegmentation::getActiveSegmentationId("v").isNull());
    ASSERT_TRUE(seg::addLabelmapRepresentationToViewport("v", "S", 0, false));
    EXPECT_EQ(seg::activeSegmentation::getActiveSegmentationId("v"), "S");
    // Resolved in two steps, from the viewport to its active segmentation S and from there to the
    // active segment 1.
    EXPECT_EQ(seg::segmentIndex::getActiveSegmentIndexForViewport("v"), 1);
    EXPECT_TRUE(seg::segmentIndex::setActiveSegmentIndex("S", 0, false)); // a stored index 0 is accepted
    EXPECT_EQ(seg::segmentIndex::getActiveSegmentIndexForViewport("v"), 0);
}

TEST_F(SegmentationStateFunctionsTest, RepresentationColorTableRule)
{
    add(makeSegmentation("S", {1}));
    EXPECT_TRUE(seg::addLabelmapRepresentationToViewport("v", "S", 3, false));
    // Index 3 is stored although there is no table, and none is added for it.
    EXPECT_EQ(manager().getNextColorLUTIndex(), 0); // other indices are passed on unchecked
    EXPECT_EQ(manager().getSegmentationRepresentations("v")[0].colorLUTIndex, 3);

    EXPECT_TRUE(seg::addLabelmapRepresentationToViewport("w", "S", -1, false));
    // -1 asks for a new table: it lands at position 0, which is the index stored for w.
    EXPECT_EQ(manager().getNextColorLUTIndex(), 1);
    EXPECT_EQ(manager().getColorLUT(0)->size(), 256);
    EXPECT_EQ(manager().getSegmentationRepresentations("w")[0].colorLUTIndex, 0);
}

TEST_F(SegmentationStateFunctionsTest, ContourRepresentationNeedsAStoredSegmentation)
{
    EXPECT_FALSE(seg::addContourRepresentationToViewport("v", "missing", 0, false));
    EXPECT_TRUE(manager().getSegmentationRepresentations("v").isEmpty());
    // Index 0 was asked for while there was no table, so one was added before the missing
    // segmentation made the call fail.
    EXPECT_EQ(manager().getNextColorLUTIndex(), 1); // the colour-table rule ran first
    EXPECT_TRUE(events.take().isEmpty());

    add(makeSegmentation("S", {1}));
    EXPECT_TRUE(seg::addContourRepresentationToViewport("v", "S", 0, false));
    EXPECT_TRUE(manager().hasContourData("S"));
    EXPECT_EQ(events.take(), QStringList{"repr:v:S:1"}); // contour data made silently
}

TEST_F(SegmentationStateFunctionsTest, AddSegmentationRepresentationsUsesOnlyIdTypeAndTable)
{
    add(makeSegmentation("S", {1}));
    seg::SegmentationRepresentation hidden;
    hidden.segmentationId = "S";
    hidden.type = SegmentationRepresentationType::Contour;
    hidden.visible = false;
    hidden.active = false;
    hidden.colorLUTIndex = 2;
    seg::addSegmentationRepresentations("v", {hidden}, false);
    const auto reps = seg::state::getViewportSegmentationRepresentations("v");
    ASSERT_EQ(reps.size(), 1);
    // The caller's hidden and inactive flags are dropped and the new representation starts visible
    // and active; the table index 2 is carried over.
    EXPECT_TRUE(reps[0].visible);
    EXPECT_TRUE(reps[0].active);
    EXPECT_EQ(reps[0].colorLUTIndex, 2);
    EXPECT_EQ(manager().getNextColorLUTIndex(), 0);
    EXPECT_EQ(seg::state::getViewportIdsWithSegmentation("S"), QList<QString>{"v"});
}

// The tool service's order for a viewport that needs a label map, then a volume label map
// sized from the series volume.
TEST_F(SegmentationStateFunctionsTest, LabelmapSegmentationOnACachedVolume)
{
    velmora::test::render::Geometry g;
    g.dims = {6, 5, 4};
    const QString volumeId = velmora::test::render::cacheTestVolume(g, [](int, int, int) { return 0.0; });
    const auto volume = render::cache::IImageVolumeCache::instance().getVolume(volumeId);
    ASSERT_TRUE(volume.has_value());

    ASSERT_TRUE(manager().addSegmentation(seg::helpers::createLabelmapSegmentation("S", "Segmentation"), false));
    EXPECT_TRUE(seg::segmentIndex::setActiveSegmentIndex("S", 1, true));
    EXPECT_TRUE(seg::addContourRepresentationToViewport("stack-1-1", "S", 0, false));
    EXPECT_TRUE(seg::addLabelmapRepresentationToViewport("stack-1-1", "S", 0, false));
    // S is already the active segmentation here, so the call succeeds without an event. The
    // suppressed setActiveSegmentIndex is missing from the log as well.
    EXPECT_TRUE(manager().setActiveSegmentation("stack-1-1", "S", false));
    EXPECT_EQ(events.take(), (QStringList{"added:S", "modified:S", "repr:stack-1-1:S:1", "repr:stack-1-1:S:0"}));

    ASSERT_TRUE(manager().ensureVolumeLabelmap("S", "labelmap:S", volumeId, volume->dimensions));
    // Points at the stored voxels. A write raises no event, so the change has to be reported by a
    // separate call.
    QList<int>* voxels = manager().mutableVolumeLabelmapScalarData("S");
    ASSERT_NE(voxels, nullptr);
    ASSERT_EQ(voxels->size(), 6 * 5 * 4);
    // Column 2, row 3, slice 1: 2 + 6 * (3 + 5 * 1) = 50. The slice list passed below names slice
    // 1 to match.
    const qsizetype at = 2 + 6 * (3 + 5 * std::int64_t(1));
    (*voxels)[at] = 1;
    manager().triggerSegmentationDataModified("S", {1}, 1);
    EXPECT_EQ(events.take(), QStringList{"data:S:1:1"});
    const auto snapshot = seg::state::getSegmentation("S");
    EXPECT_EQ(snapshot->labelmap->volume->referencedVolumeId, volumeId);
    EXPECT_EQ(snapshot->labelmap->volume->scalarData.at(at), 1);
    EXPECT_EQ(snapshot->labelmap->volume->scalarData.count(1), 1);

    seg::state::destroy();
    EXPECT_FALSE(seg::state::getSegmentation("S").has_value());
    // Colour tables were cleared as well, so the next one starts at position 0 again, and the
    // calls after it show that the state can be used after destroy().
    EXPECT_EQ(seg::state::addColorLUT({}), 0);
    EXPECT_TRUE(seg::state::getColorLUT(0).has_value());
    EXPECT_TRUE(seg::state::addSegmentation(makeSegmentation("X", {1}), true));
    EXPECT_TRUE(seg::state::removeSegmentation("X", true));
}

} // namespace
