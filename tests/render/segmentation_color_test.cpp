/*
 * Checks the default segment color table and the look-ups that read it. ensureDefaultColorLUT puts
 * the table into the state manager when index 0 is still free, getSegmentIndexColor reads one row
 * of a stored table, and getSegmentIndexColorHex turns such a row into text. The look-ups depend
 * on a table having been stored first and give an empty optional otherwise. Tests of the table
 * itself need no manager state.
 */
#include "segmentation_test_support.h"

#include "render/tools/stateManagement/segmentation/config/segmentation_color.h"

#include <cmath>

namespace {

using namespace velmora::test::segmentation;
namespace config = seg::config;

// Adds nothing to the base fixture; it gives these tests their own suite name.
class SegmentationColorTest : public SegmentationStateTest {};

// One table row with its expected red, green, blue and alpha, in the range 0 to 1.
struct RowCase {
    int row;
    std::array<double, 4> rgba;
};

TEST(SegmentationDefaultColorLUT, FixedAndComputedRows)
{
    const auto table = config::defaultColorLUT();
    ASSERT_EQ(table.size(), 256);
    // These values are whole multiples of 1/256, such as 221/256 = 0.86328125, which a double
    // holds exactly, so they can be compared without a tolerance.
    const RowCase exact[] = {
        {0, {0.0, 0.0, 0.0, 0.0}},
        {1, {0.86328125, 0.328125, 0.328125, 1.0}},
        {2, {0.30078125, 0.890625, 0.47265625, 1.0}},
        {3, {0.6484375, 0.2734375, 0.91796875, 1.0}},
        {4, {0.73828125, 0.703125, 0.453125, 1.0}},
        {5, {0.42578125, 0.7109375, 0.765625, 1.0}},
        {6, {0.796875, 0.39453125, 0.61328125, 1.0}},
    };
    for (const RowCase& c : exact)
        EXPECT_EQ(table[c.row], c.rgba) << "row " << c.row;

    // Expected values are rounded to six decimals, hence the tolerance of half a unit in the last
    // place.
    const RowCase computed[] = {
        {7, {0.469217, 0.910400, 0.449600, 1.0}},
        {8, {0.882400, 0.277600, 0.479826, 1.0}},
        {9, {0.449600, 0.738137, 0.910400, 1.0}},
        {255, {0.449600, 0.637605, 0.910400, 1.0}},
    };
    for (const RowCase& c : computed) {
        for (int ch = 0; ch < 4; ++ch)
            EXPECT_NEAR(table[c.row][ch], c.rgba[ch], 5e-7) << "row " << c.row << " channel " << ch;
    }
    // Covers the rows not listed above as well; row 0 was already matched exactly.
    for (int i = 1; i < 256; ++i) {
        for (int ch = 0; ch < 4; ++ch) {
            EXPECT_GE(table[i][ch], 0.0);
            EXPECT_LE(table[i][ch], 1.0);
        }
    }
}

TEST_F(SegmentationColorTest, EnsureAddsTheDefaultTableOnce)
{
    EXPECT_EQ(config::ensureDefaultColorLUT(), 0);
    EXPECT_EQ(config::ensureDefaultColorLUT(), 0);
    // Still 1 after two calls, so the second one found the table and appended nothing.
    EXPECT_EQ(manager().getNextColorLUTIndex(), 1);
    EXPECT_EQ(manager().getColorLUT(0)->size(), 256);

    // The reset drops the stored tables, so the check has to look at the manager's state and not
    // remember that it ran before.
    manager().resetState();
    EXPECT_EQ(config::ensureDefaultColorLUT(), 0); // again after a reset
    EXPECT_EQ(manager().getColorLUT(0)->size(), 256);
}

TEST_F(SegmentationColorTest, AnEarlierTableStaysAtIndexZero)
{
    // Any table at index 0 counts as present, so this two-row table is neither replaced nor
    // followed by the default one.
    manager().addColorLUT({{0, 0, 0, 0}, {1, 1, 1, 1}});
    EXPECT_EQ(config::ensureDefaultColorLUT(), 0);
    EXPECT_EQ(manager().getNextColorLUTIndex(), 1);
    EXPECT_EQ(manager().getColorLUT(0)->size(), 2);
}

TEST_F(SegmentationColorTest, LookUpsNeverCreateATableAndRejectIndicesOutside)
{
    EXPECT_FALSE(config::getSegmentIndexColor(0, 1).has_value());
    EXPECT_FALSE(config::getSegmentIndexColorHex(0, 1).has_value());
    // The failed look-ups must leave the manager as it was.
    EXPECT_EQ(manager().getNextColorLUTIndex(), 0);

    config::ensureDefaultColorLUT();
    EXPECT_EQ(config::getSegmentIndexColor(0, 0), (std::array<double, 4>{0, 0, 0, 0}));
    // Valid rows are 0 to 255, so 256 and -1 lie just outside; the next two lines do the same for
    // the table index.
    EXPECT_FALSE(config::getSegmentIndexColor(0, 256).has_value());
    EXPECT_FALSE(config::getSegmentIndexColor(0, -1).has_value());
    EXPECT_FALSE(config::getSegmentIndexColor(1, 1).has_value());
    EXPECT_FALSE(config::getSegmentIndexColor(-1, 1).has_value());
}

TEST_F(SegmentationColorTest, HexTexts)
{
    config::ensureDefaultColorLUT();
    // Channels are scaled by 255 and rounded to nearest: in row 1, 0.86328125 * 255 = 220.14 gives
    // DC and 0.328125 * 255 = 83.67 gives 54. Alpha does not appear in the text.
    const std::pair<int, const char*> cases[] = {
        {0, "#000000"}, {1, "#DC5454"}, {7, "#78E873"}, {8, "#E1477A"}, {255, "#73A3E8"}};
    for (const auto& [row, hex] : cases)
        EXPECT_EQ(config::getSegmentIndexColorHex(0, row), QString(hex)) << row;
}

TEST_F(SegmentationColorTest, HexClampsChannelsOutsideTheUnitRange)
{
    // Negative values and NaN become 00, values above 1 become FF. The others test rounding: 0.5
    // gives 127.5 and so 80, 0.0019 gives 0.48 and so 00, 0.998039 gives 254.49 and so FE,
    // 0.001961 gives 0.50006 and so 01.
    const int index = manager().addColorLUT(
        {{-0.5, 2.0, 0.5, 1.0}, {std::nan(""), 1.0000001, 0.0019, 1.0}, {0.998039, 0.001961, 0.5, 1.0}});
    EXPECT_EQ(config::getSegmentIndexColorHex(index, 0), QString("#00FF80"));
    EXPECT_EQ(config::getSegmentIndexColorHex(index, 1), QString("#00FF00"));
    EXPECT_EQ(config::getSegmentIndexColorHex(index, 2), QString("#FE0180"));
}

} // namespace
