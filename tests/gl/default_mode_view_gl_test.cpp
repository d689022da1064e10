/*
 * Exercises the grid view that spreads image series over cells, keeps one cell selected and ties a
 * playback bar to it. The fixture writes small CT series into a temporary directory and turns
 * their paths into image ids. Each test then lays out a grid, hands series to the view or directly
 * to a cell, and reads the outcome back from the cells. Cells are addressed by row and column from
 * one and must exist before a test asks for them, so updateGridLayout comes first. Images load in
 * the background, so checks that depend on a drawn image wait for it. The last test runs the view
 * with no grid at all.
 */
#include "data/dicom/image_id.h"
#include "gl_test_support.h"
#include "render/core/stack_viewport.h"
#include "services/metadata_service.h"
#include "support/dicom_factory.h"
#include "support/future_wait.h"
#include "ui/center_grid_view.h"
#include "ui/center_playback_panel.h"
#include "ui/default_mode_view.h"
#include "ui/stack_viewport_widget.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QSlider>
#include <QTemporaryDir>

#include <memory>
#include <vector>

using namespace velmora::test::gl;
using GridPosition = DefaultModeView::GridPosition;
using velmora::test::DicomFile;
using velmora::test::waitUntil;
namespace factory = velmora::test;

namespace {

// Keeps the order of the files, so an index into the ids is the index of the written slice.
QList<QString> idsOf(const std::vector<DicomFile>& files)
{
    QList<QString> ids;
    for (const DicomFile& file : files)
        ids.append(data::dicom::wadouri::buildFileImageId(file.path, 1));
    return ids;
}

class DefaultModeViewTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        services::MetaDataService::instance().init();
        view = std::make_unique<DefaultModeView>(nullptr);
        view->resize(800, 600);
    }

    // The name serves as directory, series name and series id at once, so every series within a
    // test needs its own. The final 0 asks for the first image.
    CenterStackData series(const QString& name, int slices)
    {
        const auto files = factory::writeCtSeries(dir.filePath(name), slices, name);
        return CenterStackData{name, idsOf(files), 0};
    }

    StackViewportWidget* cellAt(int row, int col) const { return view->findViewportWidgetByRowCol(row, col); }

    // Series ids in row-major order, with an empty string for an empty cell. A 1 x 2 grid with C
    // in its first cell gives "C" and "".
    QStringList shown() const
    {
        QStringList ids;
        for (const StackViewportWidget* cell : view->orderedStackViewportWidgets())
            ids.append(cell->seriesId());
        return ids;
    }

    // Declared before the view and thus destroyed after it, so the files outlive the widgets that
    // read them.
    QTemporaryDir dir;
    std::unique_ptr<DefaultModeView> view;
};

} // namespace

TEST_F(DefaultModeViewTest, DistributionKeepsOfferedSeriesAndFillsFreeCellsInOrder)
{
    const CenterStackData a = series(QStringLiteral("A"), 1);
    const CenterStackData b = series(QStringLiteral("B"), 1);
    const CenterStackData c = series(QStringLiteral("C"), 3);

    // [A, B, A, C] on a 1 x 2 grid showing [C, empty]: C stays untouched, A fills the second cell.
    view->updateGridLayout(1, 2);
    // Index 2 acts as a marker: the offered C asks for index 0, so a reload of this cell would
    // show up as a changed index.
    cellAt(1, 1)->updateStackData(c.seriesId, c.imageIds, 2);
    ASSERT_EQ(cellAt(1, 1)->currentImageIndex(), 2);
    std::vector<QString> callsOnFirst;
    cellAt(1, 1)->updatePlaybackFrameStateChangedCallback([&](int, int, bool) { callsOnFirst.push_back(QString()); });
    // Drops whatever the registration itself may have reported, so that only calls made by the
    // distribution are counted.
    callsOnFirst.clear();
    // C already has its cell, and the single free one goes to A as the first entry not yet shown.
    // B and the second A find no room.
    view->updateStackData({a, b, a, c});
    EXPECT_EQ(shown(), (QStringList{QStringLiteral("C"), QStringLiteral("A")}));
    EXPECT_EQ(cellAt(1, 1)->currentImageIndex(), 2);
    EXPECT_TRUE(callsOnFirst.empty()); // no call reached the kept cell

    // [A] on a 2 x 2 grid showing [A, A, B, empty]: the first A stays, the rest is cleared.
    view->updateGridLayout(2, 2);
    cellAt(1, 1)->updateStackData(a.seriesId, a.imageIds, 0);
    cellAt(1, 2)->updateStackData(a.seriesId, a.imageIds, 0);
    cellAt(2, 1)->updateStackData(b.seriesId, b.imageIds, 0);
    ASSERT_EQ(shown(), (QStringList{QStringLiteral("A"), QStringLiteral("A"), QStringLiteral("B"), QString()}));
    // One A in the offer keeps one cell showing A. The second A and B have no entry left to match
    // and are emptied.
    view->updateStackData({a});
    EXPECT_EQ(shown(), (QStringList{QStringLiteral("A"), QString(), QString(), QString()}));

    // An entry without images is ignored even when its series is shown.
    CenterStackData emptyA = a;
    emptyA.imageIds.clear();
    // With its images gone, A no longer holds the first cell, and B moves in there.
    view->updateStackData({emptyA, b});
    EXPECT_EQ(shown(), (QStringList{QStringLiteral("B"), QString(), QString(), QString()}));
}

TEST_F(DefaultModeViewTest, SelectionFallsBackToTheFirstCellAfterAShrinkAndMovingItPauses)
{
    const CenterStackData a = series(QStringLiteral("A"), 6);
    view->updateGridLayout(2, 2);
    ASSERT_TRUE(showAndWait(*view));
    EXPECT_TRUE(view->hasSelection());
    EXPECT_TRUE(cellAt(1, 1)->isSelected()); // the first rebuild selects the first cell
    view->selectViewport(2, 2);
    EXPECT_TRUE(cellAt(2, 2)->isSelected());
    EXPECT_FALSE(cellAt(1, 1)->isSelected());

    view->updateGridLayout(1, 1);
    ASSERT_EQ(view->orderedStackViewportWidgets().size(), 1);
    StackViewportWidget* only = cellAt(1, 1);
    // After the shrink the stored position stays at (2, 2) and no cell is marked, yet the commands
    // below act on the first cell.
    EXPECT_FALSE(only->isSelected()); // the stored selection points outside the grid
    EXPECT_EQ(view->selectedPosition(), (GridPosition{2, 2}));
    view->updateViewportStackData(2, 2, a.seriesId, a.imageIds, 0); // lands in the first cell
    ASSERT_EQ(only->seriesId(), QStringLiteral("A"));
    // Waits until the image is really drawn, because the scale and the snapshot below are read
    // from the rendered view.
    ASSERT_TRUE(waitUntil([&] { return only->renderViewport()->getRenderedImageId() == a.imageIds.first(); }, 20000));
    view->jumpSelectedViewportFrameByOffset(2, false);
    EXPECT_EQ(only->currentImageIndex(), 2);
    const double scale = only->renderViewport()->getCamera()->parallelScale;
    view->zoomSelectedViewportByFactor(2.0);
    // The parallel scale is half the visible height, so a zoom by 2 halves it.
    EXPECT_NEAR(only->renderViewport()->getCamera()->parallelScale, scale / 2.0, scale * 1e-9);
    EXPECT_FALSE(view->grabSelectedViewportSnapshot().isNull());

    only->play(30);
    ASSERT_TRUE(only->isPlaying());
    view->selectViewport(1, 1); // the position changes from (2, 2): every cell pauses
    EXPECT_FALSE(only->isPlaying());
    EXPECT_TRUE(only->isSelected());
    only->play(30);
    view->selectViewport(1, 1); // the same cell again: nothing pauses
    EXPECT_TRUE(only->isPlaying());
    only->pause();

    view->updateGridLayout(1, 2);
    view->selectViewport(3, 3);
    // Position (3, 3) lies outside the 1 x 2 grid, so the selection remains on the first cell.
    EXPECT_EQ(view->selectedPosition(), (GridPosition{1, 1}));
}

TEST_F(DefaultModeViewTest, CallbacksReachCellsBuiltLaterAndQueriesAnswerByPosition)
{
    const CenterStackData a = series(QStringLiteral("A"), 3);
    std::vector<GridPosition> clicks;
    // Registered before any grid exists. The view has to remember the callback and pass it to the
    // cells it builds later.
    view->updateViewportClickedCallback([&](int row, int col) { clicks.emplace_back(row, col); });
    std::vector<QString> drops;
    view->updateViewportDisplaySetDroppedCallback([&](int, int, const QString& id) { drops.push_back(id); });
    view->updateGridLayout(1, 2);
    StackViewportOverlayVisibilityConfig config;
    config.overlayPatientInfoVisible = false;
    view->updateViewportOverlayVisibility(config);
    view->updateGridLayout(2, 2); // (2, 1) and (2, 2) are new
    cellAt(2, 1)->notifyViewportClicked();
    // The click comes from a cell made by the second layout and carries its own row and column.
    EXPECT_EQ(clicks, (std::vector<GridPosition>{{2, 1}}));

    cellAt(2, 2)->updateStackData(a.seriesId, a.imageIds, 1);
    EXPECT_EQ(view->getDefaultModeViewportSeriesId(2, 2), QStringLiteral("A"));
    EXPECT_EQ(view->getDefaultModeViewportCurrentImageId(2, 2), a.imageIds.at(1));
    EXPECT_EQ(view->getDefaultModeViewportId(2, 2), QStringLiteral("stack-2-2"));
    // A position outside the grid gives an empty string instead of an error.
    EXPECT_EQ(view->getDefaultModeViewportId(3, 3), QString());
    EXPECT_EQ(view->getDefaultModeViewportIdsBySeriesId(QStringLiteral("A")), QList<QString>{QStringLiteral("stack-2-2")});
    EXPECT_EQ(view->findViewportBySeriesId(QStringLiteral("A")), (GridPosition{2, 2}));
    EXPECT_EQ(view->findViewportByCurrentImageId(a.imageIds.at(1)), (GridPosition{2, 2}));
    EXPECT_EQ(view->findViewportByViewportId(QStringLiteral("stack-1-2")), (GridPosition{1, 2}));
    // Cell (1, 1) is empty and reports an empty series id, yet a search for an empty id must not
    // match it.
    EXPECT_FALSE(view->findViewportBySeriesId(QString()).has_value());

    // jumpToImageId acts on the first cell holding the id, in row-major order, and selects it.
    cellAt(1, 2)->updateStackData(a.seriesId, a.imageIds, 0);
    // Both (1, 2) and (2, 2) hold the image. Only the first of them jumps; the other keeps index
    // 1.
    EXPECT_EQ(view->jumpToImageId(a.imageIds.at(2)), (GridPosition{1, 2}));
    EXPECT_EQ(cellAt(1, 2)->currentImageIndex(), 2);
    EXPECT_EQ(cellAt(2, 2)->currentImageIndex(), 1);
    EXPECT_EQ(view->selectedPosition(), (GridPosition{1, 2}));

    view->clearViewportsBySeriesId(QStringLiteral("A"));
    EXPECT_EQ(shown(), (QStringList{QString(), QString(), QString(), QString()}));
    // Clearing must reach the render viewport as well, not just the series id the cell reports.
    EXPECT_TRUE(cellAt(1, 2)->renderViewport()->imageIds().isEmpty());
}

TEST_F(DefaultModeViewTest, ThePlaybackBarFollowsTheSelectedCell)
{
    const CenterStackData a = series(QStringLiteral("A"), 20);
    CenterPlaybackPanel bar(nullptr);
    // The bar is attached before the grid, so the view must keep it and connect it once a cell is
    // selected.
    view->updatePlaybackPanel(&bar); // no grid yet: no cell
    EXPECT_EQ(bar.frameLabelWidget()->text(), QStringLiteral("0 / 0"));
    view->updateGridLayout(1, 2);
    ASSERT_TRUE(showAndWait(*view));
    view->updateCinePlaybackVisible(true);
    view->updateViewportStackData(1, 2, a.seriesId, a.imageIds, 0);
    view->selectViewport(1, 2);
    // The label counts from one while the index counts from zero: index 0 of 20 images reads "1 /
    // 20".
    EXPECT_EQ(bar.frameLabelWidget()->text(), QStringLiteral("1 / 20"));

    bar.frameSliderWidget()->setValue(7); // the user moves the slider
    EXPECT_EQ(cellAt(1, 2)->currentImageIndex(), 7);
    EXPECT_EQ(bar.frameLabelWidget()->text(), QStringLiteral("8 / 20"));
    // From index 7 three frames on is index 10, which the label shows as 11 and the slider as 10.
    cellAt(1, 2)->jumpFrameByOffset(3, false); // a change in the cell reaches the bar
    EXPECT_EQ(bar.frameLabelWidget()->text(), QStringLiteral("11 / 20"));
    EXPECT_EQ(bar.frameSliderWidget()->value(), 10);

    bar.togglePlaying();
    EXPECT_TRUE(cellAt(1, 2)->isPlaying());
    // Hiding the playback stops the cell and resets the bar, so nothing goes on playing without a
    // visible control.
    view->updateCinePlaybackVisible(false);
    EXPECT_FALSE(cellAt(1, 2)->isPlaying());
    EXPECT_FALSE(bar.isPlaying());

    // Another cell selected: the bar shows it.
    view->updateCinePlaybackVisible(true);
    view->selectViewport(1, 1);
    // Cell (1, 1) never received a series, so the bar falls back to zero frames and locks its
    // slider.
    EXPECT_EQ(bar.frameLabelWidget()->text(), QStringLiteral("0 / 0"));
    EXPECT_FALSE(bar.frameSliderWidget()->isEnabled());
}

// A one-image series has nothing to play: the bar's play button stays a play button (it showed
// the pause bars while the one image stood still).
TEST_F(DefaultModeViewTest, PlayOnAOneImageSeriesLeavesTheBarStopped)
{
    const CenterStackData one = series(QStringLiteral("One"), 1);
    CenterPlaybackPanel bar(nullptr);
    view->updatePlaybackPanel(&bar);
    view->updateGridLayout(1, 1);
    ASSERT_TRUE(showAndWait(*view));
    view->updateCinePlaybackVisible(true);
    view->updateViewportStackData(1, 1, one.seriesId, one.imageIds, 0);
    view->selectViewport(1, 1);
    // Waits for the image first, so that the refusal to play comes from the single image and not
    // from a stack still loading.
    ASSERT_TRUE(waitUntil([&] { return cellAt(1, 1)->renderViewport()->getRenderedImageId() == one.imageIds.first(); },
                          20000));
    EXPECT_EQ(bar.frameLabelWidget()->text(), QStringLiteral("1 / 1"));

    bar.togglePlaying();
    EXPECT_FALSE(cellAt(1, 1)->isPlaying());
    EXPECT_FALSE(bar.isPlaying());
    EXPECT_EQ(bar.frameLabelWidget()->text(), QStringLiteral("1 / 1"));
}

TEST(DefaultModeViewWithoutGrid, CommandsDoNothingAndQueriesAnswerEmpty)
{
    // No layout call follows, so there are no cells. Each command must return quietly, including
    // the one that offers a series, and "x" is never loaded because no cell can take it.
    DefaultModeView view(nullptr);
    view.jumpSelectedViewportFrameByOffset(1, true);
    view.zoomSelectedViewportByFactor(2.0);
    view.rotateSelectedViewportClockwise90();
    view.toggleSelectedViewportInvert();
    view.resetSelectedViewportView();
    view.updateStackData({CenterStackData{QStringLiteral("A"), {QStringLiteral("x")}, 0}});
    EXPECT_TRUE(view.grabSelectedViewportSnapshot().isNull());
    EXPECT_EQ(view.getSelectedViewportCurrentImageId(), QString());
    EXPECT_FALSE(view.jumpToImageId(QStringLiteral("x")).has_value());
    EXPECT_FALSE(view.hasSelection());
}
