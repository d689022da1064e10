/*
 * Checks how the state manager stores what belongs to a segmentation: one voxel buffer per stack
 * image, a single volume buffer, references from source images to label map images, and contour
 * annotation uids. Tests usually add a segmentation, call an ensure method to create storage, then
 * write through the mutable accessors and read back through the const ones. The recorded events
 * show which calls notify listeners; take() hands over those gathered since it was last called, so
 * each check covers only the steps just before it.
 */
#include "segmentation_test_support.h"

#include <cstdint>

namespace {

using namespace velmora::test::segmentation;

// Adds nothing to the base fixture; it gives these tests their own suite name.
class SegmentationLabelmapStorageTest : public SegmentationStateTest {};

TEST_F(SegmentationLabelmapStorageTest, StackImageKeepsItsBufferButRecordsTheLatestSize)
{
    add(makeSegmentation("S", {1}));
    EXPECT_TRUE(manager().ensureStackLabelmapImage("S", "lm:1", 256, 256));
    (*manager().mutableStackLabelmapScalarData("S", "lm:1"))[5] = 3;
    // Ensuring an image that already exists succeeds without touching its voxels, even when the
    // size differs.
    EXPECT_TRUE(manager().ensureStackLabelmapImage("S", "lm:1", 512, 512));

    const auto* stack = manager().stackLabelmapData("S");
    ASSERT_NE(stack, nullptr);
    EXPECT_EQ(stack->rows, 512);
    EXPECT_EQ(stack->columns, 512);
    EXPECT_EQ(stack->imageIds, QList<QString>{"lm:1"}); // listed once
    const QList<int>* voxels = manager().stackLabelmapScalarData("S", "lm:1");
    ASSERT_NE(voxels, nullptr);
    // The buffer still has 65,536 voxels while rows and columns now say 512 by 512, so the
    // recorded size cannot be used to bound an index into this image.
    EXPECT_EQ(voxels->size(), 256 * 256);
    EXPECT_EQ(voxels->at(5), 3);

    EXPECT_TRUE(manager().ensureStackLabelmapImage("S", "lm:2", 2, 3));
    EXPECT_EQ(manager().stackLabelmapScalarData("S", "lm:2")->size(), 6);
    EXPECT_EQ(manager().getLabelmapImageIds("S"), (QList<QString>{"lm:1", "lm:2"}));
    // Image ids are case sensitive, and an unknown one gives a null pointer.
    EXPECT_EQ(manager().stackLabelmapScalarData("S", "LM:2"), nullptr);
    EXPECT_TRUE(events.take().isEmpty()); // ensuring storage dispatches nothing
}

// Covers an empty id, a zero or negative extent and an unknown segmentation, for both the stack
// and the volume form.
TEST_F(SegmentationLabelmapStorageTest, RefusedEnsureCallsCreateNothing)
{
    add(makeSegmentation("S", {1}));
    EXPECT_FALSE(manager().ensureStackLabelmapImage("S", "", 2, 2));
    EXPECT_FALSE(manager().ensureStackLabelmapImage("S", "lm", 0, 2));
    EXPECT_FALSE(manager().ensureStackLabelmapImage("S", "lm", 2, -1));
    EXPECT_FALSE(manager().ensureStackLabelmapImage("missing", "lm", 2, 2));
    EXPECT_FALSE(manager().ensureVolumeLabelmap("S", "vol", "ref", {512, 512, 0}));
    EXPECT_FALSE(manager().ensureVolumeLabelmap("S", "", "ref", {2, 2, 2}));
    EXPECT_FALSE(manager().ensureVolumeLabelmap("missing", "vol", "ref", {2, 2, 2}));
    // Arguments must be checked before the label map is created, otherwise a refused call would
    // leave an empty one behind.
    EXPECT_FALSE(manager().getSegmentation("S")->labelmap.has_value());
    EXPECT_EQ(manager().stackLabelmapData("S"), nullptr);
    EXPECT_EQ(manager().volumeLabelmapData("S"), nullptr);
    // Without a volume form both the const and the mutable accessor return null, so callers have
    // to test the pointer before using it.
    EXPECT_EQ(manager().volumeLabelmapScalarData("S"), nullptr);
    EXPECT_EQ(manager().mutableVolumeLabelmapScalarData("S"), nullptr);
    EXPECT_TRUE(manager().getLabelmapImageIds("S").isEmpty());
}

TEST_F(SegmentationLabelmapStorageTest, VolumeKeepsVoxelsForSameDimensionsAndClearsOnResize)
{
    add(makeSegmentation("S", {1}));
    ASSERT_TRUE(manager().ensureStackLabelmapImage("S", "lm:1", 2, 2));
    ASSERT_TRUE(manager().ensureVolumeLabelmap("S", "vol", "", {4, 3, 2}));
    EXPECT_NE(manager().stackLabelmapData("S"), nullptr); // the stack form stays
    // This pointer is used only until the next ensure call, which may replace the buffer; later
    // checks fetch it again.
    QList<int>* voxels = manager().mutableVolumeLabelmapScalarData("S");
    ASSERT_NE(voxels, nullptr);
    // 4 * 3 * 2 = 24, so index 23 written below is the last voxel.
    ASSERT_EQ(voxels->size(), 24);
    (*voxels)[23] = 1;

    // With equal dimensions only the volume id and the referenced volume id change.
    ASSERT_TRUE(manager().ensureVolumeLabelmap("S", "vol2", "ref", {4, 3, 2}));
    EXPECT_EQ(manager().volumeLabelmapScalarData("S")->at(23), 1);
    EXPECT_EQ(manager().volumeLabelmapData("S")->volumeId, "vol2");
    EXPECT_EQ(manager().volumeLabelmapData("S")->referencedVolumeId, "ref");

    // Same count, other shape: still replaced.
    ASSERT_TRUE(manager().ensureVolumeLabelmap("S", "vol2", "ref", {2, 3, 4}));
    EXPECT_EQ(manager().volumeLabelmapScalarData("S")->size(), 24);
    // The marker is gone. Comparing voxel counts alone would have kept it, although with other
    // dimensions an index generally means another position.
    EXPECT_EQ(manager().volumeLabelmapScalarData("S")->at(23), 0);
    EXPECT_EQ(manager().volumeLabelmapData("S")->dimensions, (std::array<int, 3>{2, 3, 4}));

    ASSERT_TRUE(manager().ensureVolumeLabelmap("S", "vol2", "ref", {5, 5, 5}));
    EXPECT_EQ(manager().volumeLabelmapScalarData("S")->size(), 125);
    // A resize leaves a buffer of zeros only, with nothing carried over from the old one.
    EXPECT_EQ(manager().volumeLabelmapScalarData("S")->count(0), 125);
}

TEST_F(SegmentationLabelmapStorageTest, VoxelCountsThatOverflowSixtyFourBitsAreRefused)
{
    add(makeSegmentation("S", {1}));
    // (2^31 - 1)^3 wraps in 64 bits; the product must be checked before it is formed.
    EXPECT_FALSE(manager().ensureVolumeLabelmap("S", "vol", "", {INT32_MAX, INT32_MAX, INT32_MAX}));
    // The first two factors alone still fit in 64 bits, so the check must cover the last
    // multiplication too. This product would wrap to a negative number while the one above wraps
    // to a positive one, so testing the sign of the result is not enough.
    EXPECT_FALSE(manager().ensureVolumeLabelmap("S", "vol", "", {INT32_MAX, INT32_MAX, 1 << 30}));
    EXPECT_EQ(manager().volumeLabelmapData("S"), nullptr);
}

// Code that copied a segmentation, for example to work on it elsewhere, must not see later edits
// to the stored one.
TEST_F(SegmentationLabelmapStorageTest, CopiesTakenEarlierKeepTheirVoxels)
{
    add(makeSegmentation("S", {1}));
    ASSERT_TRUE(manager().ensureVolumeLabelmap("S", "vol", "", {2, 2, 1}));
    ASSERT_TRUE(manager().ensureStackLabelmapImage("S", "lm", 2, 2));
    // Copied by value before the writes. QList shares its data between copies until one is
    // modified, so the mutable accessors have to detach the stored list first.
    const seg::Segmentation snapshot = *manager().getSegmentation("S");

    (*manager().mutableVolumeLabelmapScalarData("S"))[0] = 7;
    (*manager().mutableStackLabelmapScalarData("S", "lm"))[1] = 9;

    // The snapshot keeps its zeros in both the volume and the stack form, while the manager shows
    // the new values.
    EXPECT_EQ(snapshot.labelmap->volume->scalarData.at(0), 0);
    EXPECT_EQ(snapshot.labelmap->stack->scalarData.value("lm").at(1), 0);
    EXPECT_EQ(manager().volumeLabelmapScalarData("S")->at(0), 7);
    EXPECT_EQ(manager().stackLabelmapScalarData("S", "lm")->at(1), 9);
}

TEST_F(SegmentationLabelmapStorageTest, ReferencesAreKeyedBySegmentationAndImage)
{
    // The key joins both ids with a bar, so the same image can have separate references under
    // different segmentations.
    EXPECT_EQ(seg::SegmentationStateManager::labelmapReferenceKey("S", "I"), "S|I");
    manager().setLabelmapImageIdReference("S", "I", "lm:S:I"); // segmentation need not exist
    // The repeated reference is ignored and the different one after it is appended, so the list
    // keeps the order of insertion.
    manager().setLabelmapImageIdReference("S", "I", "lm:S:I");
    manager().setLabelmapImageIdReference("S", "I", "lm:S:I:b");
    // A reference with any of its three ids empty is dropped silently.
    manager().setLabelmapImageIdReference("S", "", "x");
    manager().setLabelmapImageIdReference("", "I", "x");
    manager().setLabelmapImageIdReference("S", "J", "");
    EXPECT_EQ(manager().getLabelmapImageIdsForImageId("S", "I"), (QList<QString>{"lm:S:I", "lm:S:I:b"}));
    EXPECT_TRUE(manager().getLabelmapImageIdsForImageId("S", "J").isEmpty());
    EXPECT_TRUE(manager().getLabelmapImageIdsForImageId("S", "").isEmpty());

    add(makeSegmentation("S", {1}));
    // Removing the segmentation also clears its references, even those set before it was added.
    ASSERT_TRUE(manager().removeSegmentation("S", true));
    EXPECT_TRUE(manager().getLabelmapImageIdsForImageId("S", "I").isEmpty());
}

TEST_F(SegmentationLabelmapStorageTest, DataModifiedGoesOutUnchangedOnlyForStoredSegmentations)
{
    // No segmentation is stored yet, so this call sends nothing.
    manager().triggerSegmentationDataModified("S", {1}, 1);
    EXPECT_TRUE(events.take().isEmpty());
    add(makeSegmentation("S", {1}));
    // The numbers must go out in the order given, 4 before 2. In the recorded text an empty list
    // leaves its field blank and an absent last value reads "none".
    manager().triggerSegmentationDataModified("S", {4, 2}, 3);
    manager().triggerSegmentationDataModified("S", {}, std::nullopt);
    EXPECT_EQ(events.take(), (QStringList{"data:S:4,2:3", "data:S::none"}));
}

TEST_F(SegmentationLabelmapStorageTest, ContourDataAndAnnotationUids)
{
    add(makeSegmentation("S", {1}));
    EXPECT_FALSE(manager().hasContourData("S"));
    EXPECT_TRUE(manager().ensureContourData("S", false));
    EXPECT_TRUE(manager().ensureContourData("S", false)); // existing: no event
    EXPECT_FALSE(manager().ensureContourData("missing", false));
    // Two successful calls but one event: only the call that created the data reports it.
    EXPECT_EQ(events.take(), QStringList{"modified:S"});

    add(makeSegmentation("T", {1}));
    // The contour data is created before the segment is looked up, so a refused call can still
    // change the segmentation, and it does so without an event.
    EXPECT_FALSE(manager().addContourAnnotation("T", 2, "u", false)); // no such segment
    EXPECT_TRUE(manager().hasContourData("T"));                      // but contour data stays
    // Index 0 and an empty uid are refused as well.
    EXPECT_FALSE(manager().addContourAnnotation("T", 0, "u", false));
    EXPECT_FALSE(manager().addContourAnnotation("T", 1, "", false));
    EXPECT_TRUE(events.take().isEmpty());

    EXPECT_TRUE(manager().addContourAnnotation("S", 1, "u", false));
    EXPECT_TRUE(manager().addContourAnnotation("S", 1, "u", false)); // recorded once, reported again
    EXPECT_TRUE(manager().addContourAnnotation("S", 1, "v", false));
    // Each successful add sends an event, including the repeated one, so the event count says
    // nothing about the number of uids.
    EXPECT_EQ(events.take(), (QStringList{"modified:S", "modified:S", "modified:S"}));
    EXPECT_EQ(manager().getContourAnnotationUIDs("S", 1), (QList<QString>{"u", "v"}));

    EXPECT_TRUE(manager().removeContourAnnotation("S", 1, "u", false));
    EXPECT_TRUE(manager().removeContourAnnotation("S", 1, "v", false));
    EXPECT_TRUE(manager().getContourAnnotationUIDs("S", 1).isEmpty());
    // Removing the last uid also erases the segment's entry from the map, so no empty list stays
    // behind.
    EXPECT_FALSE(manager().getSegmentation("S")->contour->annotationUIDsPerSegment.contains(1));
    EXPECT_EQ(events.take(), (QStringList{"modified:S", "modified:S"}));
    // The uid is already gone, so the call returns false and sends no event.
    EXPECT_FALSE(manager().removeContourAnnotation("S", 1, "v", false));
    EXPECT_FALSE(manager().removeContourAnnotation("missing", 1, "v", false));
    EXPECT_TRUE(events.take().isEmpty());
}

TEST_F(SegmentationLabelmapStorageTest, RemovingAnUnknownUidLeavesTheListAndReportsNothing)
{
    add(makeSegmentation("S", {1}));
    // Passing true here suppresses the event, so the empty check at the end concerns the failed
    // removal alone.
    ASSERT_TRUE(manager().addContourAnnotation("S", 1, "u", true));
    EXPECT_FALSE(manager().removeContourAnnotation("S", 1, "other", false));
    EXPECT_EQ(manager().getContourAnnotationUIDs("S", 1), QList<QString>{"u"});
    EXPECT_TRUE(events.take().isEmpty());
}

} // namespace
