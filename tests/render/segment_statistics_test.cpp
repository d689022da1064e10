// Segment volumes from a label map snapshot, and the snapshot's refusals.

#include "render/tools/stateManagement/segmentation/add_segmentations.h"
#include "render/tools/stateManagement/segmentation/helpers/create_labelmap_segmentation.h"
#include "render/tools/stateManagement/segmentation/segmentation_state_manager.h"
#include "render/tools/utilities/segmentation/get_statistics.h"
#include "support/future_wait.h"
#include "support/render_fixtures.h"

#include "data/dicom/future_utils.h"

#include <gtest/gtest.h>

namespace {

namespace st = render::tools::utilities::segmentation;
namespace seg = render::tools::stateManagement::segmentation;

// Builds the input by hand, so the counting tests need neither the state manager nor a cached
// volume. Both lists are taken by value and moved in, which leaves the caller's copy usable.
st::GetStatisticsInput inputOf(QList<int> voxels, std::array<int, 3> d, std::array<double, 3> spacing,
                               QList<int> indices)
{
    st::GetStatisticsInput input;
    input.segmentationId = QStringLiteral("S");
    input.dimensions = d;
    input.scalarData = std::move(voxels);
    input.spacing = spacing;
    input.segmentIndices = std::move(indices);
    return input;
}

TEST(SegmentStatistics, CountsRequestedLabelsOnly)
{
    // 4 * 5 * 2 = 40 voxels, matching the dimensions passed below; a list of any other length is
    // refused.
    QList<int> voxels(4 * 5 * 2, 0);
    for (int n = 0; n < 10; ++n)
        voxels[n] = 2;
    voxels[20] = 3; // not requested
    voxels[21] = 1;
    // One voxel is 0.5 * 0.5 * 2.0 = 0.5 cubic mm, so ten voxels give 5.0. Of the requested
    // indices the repeated 2 counts once and 0 and -3 are dropped, which leaves 2, 1 and 5.
    const st::GetStatisticsResult result =
        st::getStatistics(inputOf(voxels, {4, 5, 2}, {0.5, 0.5, 2.0}, {2, 2, 0, 1, 5, -3}));
    ASSERT_TRUE(result.success);
    EXPECT_EQ(result.segments.keys().size(), 3);
    EXPECT_EQ(result.segments.value(2).voxelCount, 10);
    EXPECT_DOUBLE_EQ(result.segments.value(2).volume.value, 5.0);
    EXPECT_EQ(result.segments.value(2).volume.unit, QStringLiteral("mm\u00b3"));
    EXPECT_EQ(result.segments.value(2).volume.name, QStringLiteral("volume"));
    EXPECT_EQ(result.segments.value(1).voxelCount, 1);
    // A requested label without voxels still gets an entry with zeros, so callers can tell "empty"
    // from "not asked for", as with label 3.
    EXPECT_EQ(result.segments.value(5).voxelCount, 0);
    EXPECT_EQ(result.segments.value(5).volume.value, 0.0);
    EXPECT_FALSE(result.segments.contains(3));
}

TEST(SegmentStatistics, RefusesInconsistentInput)
{
    // 39 voxels cannot fill 4 * 5 * 2 = 40.
    EXPECT_FALSE(st::getStatistics(inputOf(QList<int>(39, 1), {4, 5, 2}, {1, 1, 1}, {1})).success);
    // 0 and -1 are both dropped, and a request with no positive index left fails as a whole.
    EXPECT_FALSE(st::getStatistics(inputOf(QList<int>(40, 1), {4, 5, 2}, {1, 1, 1}, {0, -1})).success);
    EXPECT_TRUE(st::getStatistics(inputOf(QList<int>(40, 1), {4, 5, 2}, {1, 1, 1}, {1})).segments.size() == 1);
}

TEST(SegmentStatistics, SnapshotNeedsTheReferenceVolumeAndRunsOnThePool)
{
    seg::SegmentationStateManager& state = seg::SegmentationStateManager::instance();
    // The manager is a process-wide singleton, so the test clears it before and after its work.
    state.resetState();
    velmora::test::render::Geometry g;
    g.dims = {6, 5, 4};
    g.spacing = {0.7, 0.9, 2.5};
    const QString volumeId = velmora::test::render::cacheTestVolume(g, [](int, int, int) { return 0.0; });
    seg::addSegmentations({seg::helpers::createLabelmapSegmentation(QStringLiteral("S"), QStringLiteral("S"))}, true);
    // Storing the label map succeeds with an uncached reference id; only building the statistics
    // input refuses it.
    ASSERT_TRUE(state.ensureVolumeLabelmap(QStringLiteral("S"), QStringLiteral("S"), QStringLiteral("missing"), g.dims));
    EXPECT_FALSE(st::createGetStatisticsInput(QStringLiteral("S"), {1}, st::StatisticsMode::Default));

    // The dimensions are unchanged, so this call just points the label map at the cached volume.
    ASSERT_TRUE(state.ensureVolumeLabelmap(QStringLiteral("S"), QStringLiteral("S"), volumeId, g.dims));
    (*state.mutableVolumeLabelmapScalarData(QStringLiteral("S")))[7] = 1;
    (*state.mutableVolumeLabelmapScalarData(QStringLiteral("S")))[8] = 1;
    // The voxels must be written before this call, because the input carries its own scalar data.
    // The repeated index collapses to one.
    const auto input = st::createGetStatisticsInput(QStringLiteral("S"), {1, 1}, st::StatisticsMode::Default);
    ASSERT_TRUE(input);
    EXPECT_EQ(input->segmentIndices, QList<int>{1});
    EXPECT_EQ(input->spacing, g.spacing);
    const auto future = st::getStatisticsAsync(*input);
    ASSERT_TRUE(velmora::test::waitForFuture(future));
    const st::GetStatisticsResult result = data::dicom::futures::takeResult(future);
    EXPECT_EQ(result.segments.value(1).voxelCount, 2);
    // 2 * 1.575 = 3.15 cubic mm; the tolerance allows for rounding when the factors are multiplied
    // in another order.
    EXPECT_NEAR(result.segments.value(1).volume.value, 2 * 0.7 * 0.9 * 2.5, 1e-12);
    state.resetState();
    render::cache::IImageVolumeCache::instance().removeVolume(volumeId);
}

} // namespace
