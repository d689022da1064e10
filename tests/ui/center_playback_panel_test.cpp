/*
 * Drives a playback panel through its methods and child widgets, then checks what it shows and
 * which callbacks fire. Frame state set by the program must stay silent while a slider move is
 * reported. A typed rate reaches the panel through a delayed or a direct commit, and a play click
 * must take over a rate that is still waiting.
 */
#include "ui/center_playback_panel.h"

#include "support/future_wait.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QSlider>
#include <QToolButton>

TEST(CenterPlaybackPanel, FrameStates)
{
    CenterPlaybackPanel panel;
    EXPECT_EQ(panel.frameLabelWidget()->text(), QStringLiteral("0 / 0"));
    EXPECT_FALSE(panel.frameSliderWidget()->isEnabled());
    EXPECT_EQ(panel.frameSliderWidget()->cursor().shape(), Qt::ArrowCursor);
    EXPECT_EQ(panel.fpsFieldWidget()->text(), QStringLiteral("50"));
    EXPECT_EQ(panel.playButtonIconKind(), 0);

    QList<int> frames;
    panel.updateFrameIndexChangedCallback([&frames](int i) { frames.append(i); });
    // The index counts from 0 and the label from 1. Index 9 of 5 is clamped to the last frame, "5
    // / 5" with slider value 4. Index -1 of 12 reads "0 / 0" but leaves the slider enabled, while
    // a single frame disables it.
    const struct {
        int index, count;
        const char* label;
        bool enabled;
        int max, value;
    } cases[] = {{0, 1, "1 / 1", false, 0, 0}, {9, 5, "5 / 5", true, 4, 4}, {-1, 12, "0 / 0", true, 11, 0},
                 {3, 12, "4 / 12", true, 11, 3}, {2, 0, "0 / 0", false, 0, 0}};
    for (const auto& c : cases) {
        panel.updateFrameState(c.index, c.count);
        EXPECT_EQ(panel.frameLabelWidget()->text(), QString::fromLatin1(c.label));
        EXPECT_EQ(panel.frameSliderWidget()->isEnabled(), c.enabled);
        EXPECT_EQ(panel.frameSliderWidget()->maximum(), c.max);
        EXPECT_EQ(panel.frameSliderWidget()->value(), c.value);
    }
    // The slider moved several times above, yet setting the state must not call back; otherwise a
    // caller that answers the callback with a new state would feed itself.
    EXPECT_TRUE(frames.isEmpty());
    panel.updateFrameState(0, 12);
    panel.frameSliderWidget()->setValue(6);
    EXPECT_EQ(frames, QList<int>({6}));
}

TEST(CenterPlaybackPanel, FpsInputAndPlayToggle)
{
    CenterPlaybackPanel panel;
    QList<int> fpsChanges;
    QList<QPair<bool, int>> toggles;
    panel.updateFpsChangedCallback([&fpsChanges](int f) { fpsChanges.append(f); });
    panel.updatePlaybackToggledCallback([&toggles](bool p, int f) { toggles.append({p, f}); });

    QLineEdit* field = panel.fpsFieldWidget();
    field->setText(QStringLiteral("7"));
    panel.scheduleFpsInputCommit();
    // The scheduled commit arrives later through the event loop, so the test waits for its
    // callback.
    ASSERT_TRUE(velmora::test::waitUntil([&] { return !fpsChanges.isEmpty(); })) << "the typed rate was never committed";
    EXPECT_EQ(fpsChanges, QList<int>({7}));

    const struct {
        const char* typed;
        int fps;
    } typed[] = {{"0", 1}, {"99", 90}, {"abc", 1}, {" 12 ", 12}, {"99999999999", 1}};
    // Rates are held within 1 to 90. Text that is no number gives 1, and so does 99999999999: it
    // does not fit an int and is treated as unreadable, not as too large.
    for (const auto& t : typed) {
        field->setText(QString::fromLatin1(t.typed));
        panel.commitFpsInput(false);
        EXPECT_EQ(panel.currentFps(), t.fps) << t.typed;
        EXPECT_EQ(field->text(), QString::number(t.fps));
    }
    // With false an empty field stays empty and the rate keeps its last value, 1 from the loop
    // above; with true the default of 50 returns.
    field->clear();
    panel.commitFpsInput(false);
    EXPECT_TRUE(field->text().isEmpty());
    EXPECT_EQ(panel.currentFps(), 1);
    panel.commitFpsInput(true);
    EXPECT_EQ(panel.currentFps(), 50);

    // From 50, a step of -100 stops at 1 and is reported; the next -1 changes nothing and stays
    // silent; +1 reports 2.
    fpsChanges.clear();
    panel.stepFps(-100);
    panel.stepFps(-1);
    panel.stepFps(1);
    EXPECT_EQ(fpsChanges, QList<int>({1, 2}));

    // A typed value still waiting is taken over before the toggle reports.
    field->setText(QStringLiteral("30"));
    panel.scheduleFpsInputCommit();
    panel.playButtonWidget()->click();
    ASSERT_EQ(toggles.size(), 1);
    EXPECT_EQ(toggles[0], qMakePair(true, 30));
    EXPECT_EQ(fpsChanges.last(), 30);
    EXPECT_EQ(panel.playButtonIconKind(), 1);

    // Setting the state from outside changes the icon without reporting a toggle.
    panel.updatePlaying(false);
    EXPECT_EQ(panel.playButtonIconKind(), 0);
    EXPECT_EQ(toggles.size(), 1);
}
