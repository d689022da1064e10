/*
 * Checks how a grid of cell widgets asks a factory for cells, deletes them and places them in its
 * layout when it is built and resized. The factory used here names each widget after its position
 * and logs calls and deletions. The helpers turn those names and the layout slots back into
 * positions counted from 1, so that both can be compared. One parameterised test runs the resize
 * cases, and the single tests cover clamping, an empty start, declined positions, a missing
 * factory and the key format.
 */
#include "ui/center_grid_view.h"

#include <gtest/gtest.h>

#include <QGridLayout>
#include <QList>
#include <QPointer>
#include <QWidget>

#include <utility>
#include <vector>

namespace {

using Position = std::pair<int, int>;

// A factory of plain widgets that records every call and every deletion.
struct RecordingFactory {
    // Declined positions are listed too, because the call is logged before the refusal.
    std::vector<Position> made;
    std::vector<Position> destroyed;
    QList<Position> declined;

    // The returned function captures this recorder, so the recorder must outlive the grid. The
    // tests declare it first: locals are destroyed in reverse order, and cells that die with the
    // grid can still write to the lists.
    CenterGridView::CellFactory factory()
    {
        return [this](int row, int col, QWidget* parent) -> QWidget* {
            made.emplace_back(row, col);
            if (declined.contains(Position{row, col}))
                return nullptr;
            auto* cell = new QWidget(parent);
            // The name is what ties a widget to its position later: positionsOf splits it at the
            // comma.
            cell->setObjectName(QStringLiteral("%1,%2").arg(row).arg(col));
            // The signal is emitted while the widget is being deleted, so a cell merely queued
            // with deleteLater is not listed until that event is handled.
            QObject::connect(cell, &QObject::destroyed, [this, row, col] { destroyed.emplace_back(row, col); });
            return cell;
        };
    }
};

// Keeps the order of the views, so comparing the result checks their order as well. A name "2,3"
// gives {2, 3}; a name without a comma would break the access to the second part.
std::vector<Position> positionsOf(const QList<QWidget*>& views)
{
    std::vector<Position> positions;
    for (QWidget* view : views) {
        const QStringList parts = view->objectName().split(QLatin1Char(','));
        positions.emplace_back(parts.at(0).toInt(), parts.at(1).toInt());
    }
    return positions;
}

// The layout slot a cell sits in, as (row, column) counted from 1.
Position layoutPosition(CenterGridView& grid, QWidget* view)
{
    auto* layout = static_cast<QGridLayout*>(grid.layout());
    const int index = layout->indexOf(view);
    // A view that is not in the layout keeps -1 and comes out as {0, 0}, which matches no cell
    // since positions start at 1.
    int row = -1;
    int column = -1;
    int rowSpan = 0;
    int columnSpan = 0;
    if (index >= 0)
        layout->getItemPosition(index, &row, &column, &rowSpan, &columnSpan);
    return {row + 1, column + 1};
}

} // namespace

// One resize with its expected outcome. The final size differs from the requested one where the
// grid clamps: {0, -3} ends as {1, 1}.
struct GridResizeCase {
    const char* name;
    Position from;
    Position to;
    std::vector<Position> madeOnResize;     // factory calls during the resize, in order
    std::vector<Position> destroyedOnResize; // cells deleted inside the call
    Position finalSize;
};

class CenterGridViewResize : public ::testing::TestWithParam<GridResizeCase> {};

TEST_P(CenterGridViewResize, KeepsSurvivorsDestroysTheRestAndAsksForTheNewPositions)
{
    const GridResizeCase& c = GetParam();
    RecordingFactory recorder;
    CenterGridView grid(c.from.first, c.from.second, recorder.factory(), nullptr);
    const QList<QWidget*> before = grid.orderedCellViews();
    // Building the grid has already called the factory for the starting cells; clearing leaves
    // just the calls of the resize.
    recorder.made.clear();

    grid.updateGridLayout(c.to.first, c.to.second);

    EXPECT_EQ(recorder.made, c.madeOnResize);
    EXPECT_EQ(recorder.destroyed, c.destroyedOnResize); // already gone when the call returns
    EXPECT_EQ(grid.rows(), c.finalSize.first);
    EXPECT_EQ(grid.cols(), c.finalSize.second);

    // Survivors are the same instances; every cell sits in its own layout slot.
    const QList<QWidget*> after = grid.orderedCellViews();
    for (QWidget* view : after) {
        const std::vector<Position> position = positionsOf({view});
        EXPECT_EQ(layoutPosition(grid, view), position.front()) << view->objectName().toStdString();
        // A position inside both the old and the new bounds must hold the old instance. From 2x1
        // to 1x2 that is {1, 1} alone, as {1, 2} lies beyond the old single column. Pointers of
        // deleted cells in the earlier list are compared but not dereferenced.
        if (position.front().first <= c.from.first && position.front().second <= c.from.second)
            EXPECT_TRUE(before.contains(view)) << view->objectName().toStdString();
    }
    // Equal counts show that no layout item of a deleted cell is left behind.
    EXPECT_EQ(grid.layout()->count(), after.size());
    std::vector<Position> expectedOrder;
    for (int r = 1; r <= c.finalSize.first; ++r)
        for (int col = 1; col <= c.finalSize.second; ++col)
            expectedOrder.emplace_back(r, col);
    EXPECT_EQ(positionsOf(after), expectedOrder);
}

// The last case keeps the number of cells at two but not their positions, so one cell goes and
// another is made. The case names become test name suffixes and may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, CenterGridViewResize,
    ::testing::Values(
        GridResizeCase{"ClampsToOneByOne", {2, 2}, {0, -3}, {}, {{1, 2}, {2, 1}, {2, 2}}, {1, 1}},
        GridResizeCase{"SameSizeTouchesNothing", {2, 3}, {2, 3}, {}, {}, {2, 3}},
        GridResizeCase{"ShrinkThreeByThreeToTwoByTwo",
                       {3, 3},
                       {2, 2},
                       {},
                       {{1, 3}, {2, 3}, {3, 1}, {3, 2}, {3, 3}},
                       {2, 2}},
        GridResizeCase{"GrowOneByOneToTwoByThree",
                       {1, 1},
                       {2, 3},
                       {{1, 2}, {1, 3}, {2, 1}, {2, 2}, {2, 3}},
                       {},
                       {2, 3}},
        GridResizeCase{"TwoByOneToOneByTwoDestroysFirst", {2, 1}, {1, 2}, {{1, 2}}, {{2, 1}}, {1, 2}}),
    [](const ::testing::TestParamInfo<GridResizeCase>& info) { return std::string(info.param.name); });

// The request (-5, 0) clamps to 1x1, the size the grid already has, so it must count as no change.
TEST(CenterGridView, SameSizeAfterClampingLeavesTheLayoutAlone)
{
    RecordingFactory recorder;
    CenterGridView grid(1, 1, recorder.factory(), nullptr);
    QWidget* only = grid.orderedCellViews().value(0);
    recorder.made.clear();
    grid.updateGridLayout(-5, 0);
    EXPECT_TRUE(recorder.made.empty());
    EXPECT_TRUE(recorder.destroyed.empty());
    EXPECT_EQ(grid.orderedCellViews(), QList<QWidget*>{only});
}

// The constructor takes 0 rows as given, whereas a resize clamps to at least one.
TEST(CenterGridView, ZeroRowsAtConstructionHasNoCellsUntilTheFirstResize)
{
    RecordingFactory recorder;
    CenterGridView grid(0, 2, recorder.factory(), nullptr);
    EXPECT_EQ(grid.rows(), 0);
    EXPECT_TRUE(grid.orderedCellViews().isEmpty());
    grid.updateGridLayout(1, 2);
    EXPECT_EQ(grid.orderedCellViews().size(), 2);
}

// A refusal leaves a gap rather than a placeholder. Growing to 2x2 asks for {1, 2} again along
// with the new row, but not for {1, 1}, which exists.
TEST(CenterGridView, DeclinedPositionsStayEmptyAndAreAskedForAgainOnTheNextChange)
{
    RecordingFactory recorder;
    recorder.declined = {Position{1, 2}};
    CenterGridView grid(1, 2, recorder.factory(), nullptr);
    EXPECT_EQ(positionsOf(grid.orderedCellViews()), (std::vector<Position>{{1, 1}}));
    EXPECT_EQ(grid.findCellIndex(1, 2), -1);

    recorder.declined.clear();
    recorder.made.clear();
    grid.updateGridLayout(2, 2);
    EXPECT_EQ(recorder.made, (std::vector<Position>{{1, 2}, {2, 1}, {2, 2}}));
    EXPECT_EQ(positionsOf(grid.orderedCellViews()), (std::vector<Position>{{1, 1}, {1, 2}, {2, 1}, {2, 2}}));
}

// An empty factory still lets the size change: the grid reports 3 rows while holding no cells.
TEST(CenterGridView, WithoutFactoryNothingIsMade)
{
    CenterGridView grid(2, 2, {}, nullptr);
    EXPECT_TRUE(grid.orderedCellViews().isEmpty());
    EXPECT_EQ(grid.createCellView(1, 1), nullptr);
    grid.updateGridLayout(3, 3);
    EXPECT_EQ(grid.rows(), 3);
    EXPECT_TRUE(grid.orderedCellViews().isEmpty());
}

// The separator keeps keys distinct: (1, 11) gives "1-11" and (11, 1) gives "11-1".
TEST(CenterGridView, CellKeys)
{
    EXPECT_EQ(CenterGridView::buildCellKey(2, 3), QStringLiteral("2-3"));
    EXPECT_EQ(CenterGridView::buildCellKey(10, 1), QStringLiteral("10-1"));
}
