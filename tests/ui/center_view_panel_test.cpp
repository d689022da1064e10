/*
 * Checks how a centre panel switches between its default and MPR pages, shows the playback bar,
 * and opens or closes the tool panel by animating its width. The animation tests fetch the running
 * animation group and set its time by hand, which makes the widths at a given moment testable
 * without waiting. Each test starts from a freshly shown panel of fixed size.
 */
#include "ui/center_playback_panel.h"
#include "ui/center_tool_panel.h"
#include "ui/center_view_panel.h"
#include "ui/default_mode_view.h"
#include "ui/mpr_mode_view.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QParallelAnimationGroup>

namespace {

// The running tool-panel animation; its clock is driven by the test.
QParallelAnimationGroup* runningAnimation(CenterViewPanel& panel)
{
    // Looks at the state because a group that has ended may still be a child until it is deleted.
    // Gives null when nothing runs.
    for (auto* group : panel.findChildren<QParallelAnimationGroup*>()) {
        if (group->state() == QAbstractAnimation::Running)
            return group;
    }
    return nullptr;
}

// The panel has to be shown because isVisible is false for a child as long as an ancestor is
// hidden.
struct ShownPanel {
    CenterViewPanel panel{nullptr};
    ShownPanel()
    {
        panel.resize(900, 700);
        panel.show();
    }
    CenterToolPanel& tools() { return *panel.toolPanelWidget(); }
};

} // namespace

TEST(CenterViewPanel, StartsOnTheDarkDefaultPageWithBarHiddenAndToolPanelClosed)
{
    ShownPanel s;
    EXPECT_EQ(s.panel.currentMode(), CenterViewMode::Default);
    EXPECT_EQ(s.panel.currentPage(), static_cast<QWidget*>(s.panel.defaultPage()));
    EXPECT_FALSE(s.panel.playbackBar()->isVisible());
    EXPECT_EQ(s.panel.toolPanelFullWidth(), 42);
    EXPECT_EQ(s.tools().width(), 0);
    EXPECT_FALSE(s.panel.isToolPanelOpen());
    s.panel.updateMode(CenterViewMode::Mpr);
    EXPECT_EQ(s.panel.currentPage(), static_cast<QWidget*>(s.panel.mprPage()));
    EXPECT_TRUE(s.panel.grabMprAreaSnapshotWithoutViewportBorders().isNull());
}

// Each mode keeps its own flag for the bar. Turning on the default one in MPR mode shows nothing,
// and the MPR one, still on, must not keep the bar visible after the switch back.
TEST(CenterViewPanel, CineBarFollowsTheModeItIsShownFor)
{
    ShownPanel s;
    s.panel.updateMode(CenterViewMode::Mpr);
    s.panel.updateDefaultCinePlaybackVisible(true);
    EXPECT_FALSE(s.panel.playbackBar()->isVisible()) << "the default bar is not shown in MPR mode";
    s.panel.updateMprCinePlaybackVisible(true);
    EXPECT_TRUE(s.panel.playbackBar()->isVisible());
    s.panel.updateMode(CenterViewMode::Default);
    s.panel.updateDefaultCinePlaybackVisible(false);
    EXPECT_FALSE(s.panel.playbackBar()->isVisible());
}

TEST(CenterViewPanel, ToolPanelOpensFromZeroToFullAndHidesOnlyWhenClosed)
{
    ShownPanel s;
    s.panel.updateToolPanelMode(CenterToolPanelMode::Visible);
    EXPECT_TRUE(s.tools().isVisible()) << "shown at once";
    EXPECT_EQ(s.tools().width(), 0);
    QParallelAnimationGroup* open = runningAnimation(s.panel);
    ASSERT_NE(open, nullptr);
    EXPECT_EQ(open->duration(), 180);
    // An out-cubic curve at half time has covered 1 - 0.5^3 = 0.875 of the way, about 37 of 42
    // pixels; a linear one would give 21.
    open->setCurrentTime(90);
    const int halfWay = s.tools().width();
    EXPECT_GT(halfWay, 21) << "out-cubic is past half at half time";
    EXPECT_LT(halfWay, 42);
    // Reaching the full duration ends the group within this call, so the final state can be
    // checked at once.
    open->setCurrentTime(180);
    EXPECT_EQ(s.tools().width(), 42);
    EXPECT_FALSE(s.panel.isToolPanelAnimating());
    EXPECT_EQ(s.tools().currentMode(), CenterToolPanelMode::Visible);

    s.panel.updateToolPanelMode(CenterToolPanelMode::Hidden);
    QParallelAnimationGroup* close = runningAnimation(s.panel);
    ASSERT_NE(close, nullptr);
    // At 120 of 180 ms the panel must still be visible; it is hidden only at the end, or the
    // narrowing could not be seen.
    close->setCurrentTime(120);
    EXPECT_TRUE(s.tools().isVisible()) << "visible while it narrows";
    EXPECT_LT(s.tools().width(), 42);
    close->setCurrentTime(180);
    EXPECT_EQ(s.tools().width(), 0);
    EXPECT_FALSE(s.tools().isVisible());
    EXPECT_FALSE(s.panel.isToolPanelOpen());

    // Closing a closed panel starts nothing.
    s.panel.updateToolPanelMode(CenterToolPanelMode::Hidden);
    EXPECT_FALSE(s.panel.isToolPanelAnimating());
}

// Reversing a closing must not make the width jump: the new animation starts at the width reached
// so far, not at 0.
TEST(CenterViewPanel, ReopeningHalfWayThroughAClosingStartsFromTheCurrentWidth)
{
    ShownPanel s;
    s.panel.setToolPanelModeImmediately(CenterToolPanelMode::Visible);
    EXPECT_EQ(s.tools().width(), 42);
    s.panel.updateToolPanelMode(CenterToolPanelMode::Hidden);
    runningAnimation(s.panel)->setCurrentTime(60);
    const int partial = s.tools().width();
    ASSERT_GT(partial, 0);
    ASSERT_LT(partial, 42);
    s.panel.updateToolPanelMode(CenterToolPanelMode::Visible);
    QParallelAnimationGroup* reopen = runningAnimation(s.panel);
    ASSERT_NE(reopen, nullptr);
    // Time 0 applies the start value of the new animation, which must equal the partial width.
    reopen->setCurrentTime(0);
    EXPECT_EQ(s.tools().width(), partial);
    // An immediate call ends the running animation at once; its completion never runs.
    s.panel.setToolPanelModeImmediately(CenterToolPanelMode::Hidden);
    EXPECT_FALSE(s.panel.isToolPanelAnimating());
    EXPECT_EQ(s.tools().width(), 0);
    EXPECT_FALSE(s.tools().isVisible());
    // Runs pending deleteLater calls now, which processEvents would leave waiting here, so that
    // the search below sees what remains after the clean-up.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(runningAnimation(s.panel), nullptr);
}
