/*
 * Drives a real StandaloneBrowserWindow and checks the widths, gutters and visibility its side
 * panels end up with after sliding, reversing and immediate changes. No test waits for a slide: it
 * asks the window to move a panel, finds the running animation group among the window's direct
 * children and sets that group's time by hand. The first test looks at a window that has not been
 * shown; the others start from a shown one, because Qt reports a child as visible only when its
 * ancestors are visible too.
 */
#include "app/standalone/standalone_browser_window.h"
#include "ui/center_view_panel.h"
#include "ui/settings_page.h"
#include "ui/standalone_left_panel.h"
#include "ui/standalone_right_panel.h"
#include "ui/top_panel.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QParallelAnimationGroup>

namespace {

// Picks the group by its state, so a stopped group that is still a child of the window is passed
// over; null means nothing is sliding.
QParallelAnimationGroup* runningSlide(StandaloneBrowserWindow& window)
{
    for (auto* group : window.findChildren<QParallelAnimationGroup*>(Qt::FindDirectChildrenOnly)) {
        if (group->state() == QAbstractAnimation::Running)
            return group;
    }
    return nullptr;
}

struct Shown {
    StandaloneBrowserWindow window;
    Shown() { window.show(); }
    QWidget& left() { return *window.leftPanel(); }
    QWidget& gutter() { return *window.leftGutterWidget(); }
};

} // namespace

TEST(StandaloneBrowserWindow, BuildsEveryPanelOnTheBrowserPage)
{
    StandaloneBrowserWindow window;
    EXPECT_EQ(window.size(), QSize(1280, 820));
    EXPECT_TRUE(window.windowTitle().isEmpty());
    EXPECT_FALSE(window.isVisible());
    // Fatal on null, because the size checks below dereference these panels.
    for (QWidget* w : std::initializer_list<QWidget*>{window.leftPanel(), window.centerViewPanel(), window.rightPanel(),
                                                      window.topPanel(), window.settingsPage()})
        ASSERT_NE(w, nullptr);
    EXPECT_EQ(window.leftPanel()->width(), 288);
    EXPECT_EQ(window.rightPanel()->width(), 288);
    EXPECT_EQ(window.topPanel()->height(), 64);
    EXPECT_FALSE(window.isSettingsPageVisible());
    window.showSettingsPage();
    EXPECT_TRUE(window.isSettingsPageVisible());
    window.showBrowserPage();
    EXPECT_FALSE(window.isSettingsPageVisible());
}

TEST(StandaloneBrowserWindow, SlidesEndAtTheirWidthsAndGutters)
{
    Shown s;
    s.window.updateLeftPanelVisible(false);
    QParallelAnimationGroup* hide = runningSlide(s.window);
    ASSERT_NE(hide, nullptr);
    // Halfway through the 180 ms slide. Only the open range 0 to 288 is checked, so the result
    // does not depend on the easing curve.
    hide->setCurrentTime(90);
    EXPECT_TRUE(s.left().isVisible()) << "visible until the slide ends";
    EXPECT_GT(s.left().width(), 0);
    EXPECT_LT(s.left().width(), 288);
    // Reaching the end time stops the group inside this call, so the end state can be checked
    // without running an event loop.
    hide->setCurrentTime(180);
    EXPECT_FALSE(s.left().isVisible());
    EXPECT_EQ(s.left().width(), 0);
    EXPECT_EQ(s.gutter().width(), 8);
    EXPECT_FALSE(s.window.isLeftPanelSliding());

    // Hiding again after the slide ended does nothing.
    s.window.updateLeftPanelVisible(false);
    EXPECT_FALSE(s.window.isLeftPanelSliding());

    s.window.updateLeftPanelVisible(true);
    runningSlide(s.window)->setCurrentTime(180);
    EXPECT_TRUE(s.left().isVisible());
    EXPECT_EQ(s.left().width(), 288);
    EXPECT_EQ(s.gutter().width(), 0);
}

TEST(StandaloneBrowserWindow, ReversalMidSlideStartsFromTheCurrentWidth)
{
    Shown s;
    s.window.updateLeftPanelVisible(false);
    runningSlide(s.window)->setCurrentTime(60);
    const int partial = s.left().width();
    ASSERT_GT(partial, 0);
    ASSERT_LT(partial, 288);
    s.window.updateLeftPanelVisible(true);
    QParallelAnimationGroup* back = runningSlide(s.window);
    ASSERT_NE(back, nullptr);
    // Time 0 applies the start values again, which reveals the width the reverse slide begins
    // from.
    back->setCurrentTime(0);
    EXPECT_EQ(s.left().width(), partial);
    back->setCurrentTime(180);
    EXPECT_EQ(s.left().width(), 288);
    EXPECT_EQ(s.gutter().width(), 0);

    // Hiding again while a hide slide runs restarts it from the current width.
    s.window.updateLeftPanelVisible(false);
    runningSlide(s.window)->setCurrentTime(60);
    const int first = s.left().width();
    s.window.updateLeftPanelVisible(false);
    QParallelAnimationGroup* again = runningSlide(s.window);
    ASSERT_NE(again, nullptr);
    again->setCurrentTime(0);
    EXPECT_EQ(s.left().width(), first);
}

TEST(StandaloneBrowserWindow, ImmediateCallEndsASlide)
{
    Shown s;
    s.window.updateRightPanelVisible(false);
    QParallelAnimationGroup* slide = runningSlide(s.window);
    ASSERT_NE(slide, nullptr);
    slide->setCurrentTime(60);
    s.window.setRightPanelVisibleImmediately(true);
    EXPECT_FALSE(s.window.isRightPanelSliding());
    // The group is read after the call that stopped it, so that call may schedule its deletion but
    // must not delete it at once.
    EXPECT_EQ(slide->state(), QAbstractAnimation::Stopped);
    EXPECT_EQ(s.window.rightPanel()->width(), 288);
    EXPECT_EQ(s.window.rightGutterWidget()->width(), 0);
    // Delivers pending deferred deletions now, since no event loop runs here; the panel must still
    // be visible once they are done.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(s.window.rightPanel()->isVisible()) << "the stopped slide's completion never ran";

    // With no slide running, the immediate call must reach the same end state as a finished hide:
    // width 0 and a gutter of 8.
    s.window.setLeftPanelVisibleImmediately(false);
    EXPECT_FALSE(s.left().isVisible());
    EXPECT_EQ(s.left().width(), 0);
    EXPECT_EQ(s.gutter().width(), 8);
    EXPECT_TRUE(s.gutter().isVisible());
}
