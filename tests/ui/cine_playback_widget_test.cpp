/*
 * Drives the cine playback bar with mouse clicks, slider calls and hand-made enter and leave
 * events, then checks both what it shows and what it reports. CineFixture puts the bar in a 400 by
 * 300 parent and appends callback calls to toggles, rates and closes, so the tests count reports
 * as well as reading state. The phases of one test build on each other: the rate left by one is
 * the starting value of the next, and rates is cleared in between so that each count starts at
 * zero.
 */
#include "ui/cine_playback_widget.h"

#include "support/future_wait.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QEnterEvent>
#include <QLabel>
#include <QSlider>
#include <QTest>

#include <vector>

namespace {

// The parent is declared before the widget because the widget is built with its address. Members
// are destroyed in reverse, so the widget detaches first and the parent does not try to delete a
// child that is a member. The callbacks capture this, so a fixture has to stay where it was built.
struct CineFixture {
    CineFixture()
        : widget(&parent)
    {
        parent.resize(400, 300);
        parent.show();
        widget.show();
        widget.updatePlaybackToggledCallback([this](bool playing, int fps) { toggles.emplace_back(playing, fps); });
        widget.updateFpsChangedCallback([this](int fps) { rates.push_back(fps); });
        widget.updateCloseClickedCallback([this] { ++closes; });
        // No meta-object of its own: found by type, in creation order.
        QList<CineIconButton*> buttons;
        for (QWidget* child : widget.findChildren<QWidget*>())
            if (auto* button = dynamic_cast<CineIconButton*>(child))
                buttons.append(button);
        // value() gives a null pointer for an index past the end, so a missing button shows up as
        // null here instead of stopping on a bad index.
        play = buttons.value(0);
        decrease = buttons.value(1);
        increase = buttons.value(2);
        close = buttons.value(3);
        slider = widget.findChild<QSlider*>();
    }

    // Finds the rate label by its " FPS" suffix; if no label has it, the empty result fails the
    // comparison in the test.
    QString label() const
    {
        for (QLabel* l : widget.findChildren<QLabel*>())
            if (l->text().endsWith(QStringLiteral(" FPS")))
                return l->text();
        return QString();
    }

    QWidget parent;
    CinePlaybackWidget widget;
    CineIconButton* play = nullptr;
    CineIconButton* decrease = nullptr;
    CineIconButton* increase = nullptr;
    CineIconButton* close = nullptr;
    QSlider* slider = nullptr;
    std::vector<std::pair<bool, int>> toggles;
    std::vector<int> rates;
    int closes = 0;
};

} // namespace

TEST(CinePlaybackWidget, StepButtonsStopAtTheLimitsWithoutReporting)
{
    CineFixture f;
    ASSERT_NE(f.increase, nullptr);
    EXPECT_EQ(f.label(), QStringLiteral("50 FPS"));
    // From 50, the first 40 clicks climb to 90 and the last 5 meet the limit, hence 40 reports for
    // 45 clicks.
    for (int i = 0; i < 45; ++i)
        QTest::mouseClick(f.increase, Qt::LeftButton);
    EXPECT_EQ(f.widget.currentFps(), 90);
    ASSERT_EQ(f.rates.size(), 40u) << "no report once at 90";
    EXPECT_EQ(f.rates.back(), 90);
    EXPECT_EQ(f.slider->value(), 90);
    EXPECT_EQ(f.label(), QStringLiteral("90 FPS"));

    f.rates.clear();
    // Going from 90 to 1 takes 89 steps; the other 6 of the 95 change nothing and add no report.
    for (int i = 0; i < 95; ++i)
        f.widget.stepFps(-1);
    EXPECT_EQ(f.widget.currentFps(), 1);
    EXPECT_EQ(f.rates.size(), 89u);
    QTest::mouseClick(f.decrease, Qt::LeftButton);
    EXPECT_EQ(f.rates.size(), 89u);

    // A press dragged off the button and released outside does not click.
    QTest::mousePress(f.increase, Qt::LeftButton);
    QTest::mouseRelease(f.increase, Qt::LeftButton, {}, QPoint(-3, -3));
    EXPECT_EQ(f.widget.currentFps(), 1);
}

TEST(CinePlaybackWidget, SliderDragReportsOnPauseAndRelease)
{
    CineFixture f;
    // A drag without pausing: the label follows, one report at the release.
    f.slider->setSliderDown(true);
    // Starts at 51 because the slider stands at 50: setting an equal value emits no change, and
    // the label check would prove nothing.
    for (int v = 51; v <= 70; ++v) {
        f.slider->setValue(v);
        EXPECT_EQ(f.label(), QStringLiteral("%1 FPS").arg(v));
    }
    EXPECT_TRUE(f.rates.empty());
    f.slider->setSliderDown(false);
    EXPECT_EQ(f.rates, std::vector<int>{70});

    // Holding still for 500 ms after a change reports once; the release reports again.
    f.rates.clear();
    f.slider->setSliderDown(true);
    // The slider still stands at 70, so 60 is a real change and starts the hold.
    f.slider->setValue(60);
    ASSERT_TRUE(velmora::test::waitUntil([&] { return !f.rates.empty(); })) << "the held slider never reported";
    EXPECT_EQ(f.rates, std::vector<int>{60});
    f.slider->setSliderDown(false);
    EXPECT_EQ(f.rates, (std::vector<int>{60, 60}));

    // Pressing without moving reports nothing until the release, which reports the same value.
    f.rates.clear();
    f.slider->setSliderDown(true);
    velmora::test::runEventsFor(600); // longer than the 500 ms hold
    EXPECT_TRUE(f.rates.empty());
    f.slider->setSliderDown(false);
    EXPECT_EQ(f.rates, std::vector<int>{60});

    // A click on the groove (a page step) reports at once.
    f.rates.clear();
    // The slider is not down here, so there is no release to wait for. One page step moves 60 to
    // 61.
    f.slider->triggerAction(QAbstractSlider::SliderPageStepAdd);
    EXPECT_EQ(f.rates, std::vector<int>{61});
}

TEST(CinePlaybackWidget, PlayCloseAndOutsideUpdates)
{
    CineFixture f;
    QTest::mouseClick(f.play, Qt::LeftButton);
    EXPECT_TRUE(f.widget.isPlaying());
    EXPECT_EQ(f.play->iconKind(), int(CineIconKind::Pause));
    ASSERT_EQ(f.toggles.size(), 1u);
    EXPECT_EQ(f.toggles[0], std::make_pair(true, 50));

    // Closing while playing stops playback and hides the bar. It is told through the close
    // callback alone, so the toggle count stays at 1.
    QTest::mouseClick(f.close, Qt::LeftButton);
    EXPECT_FALSE(f.widget.isPlaying());
    EXPECT_EQ(f.play->iconKind(), int(CineIconKind::Play));
    EXPECT_EQ(f.closes, 1);
    EXPECT_FALSE(f.widget.isVisible());
    EXPECT_EQ(f.toggles.size(), 1u) << "closing is no toggle";

    f.widget.updatePlaying(true);
    EXPECT_EQ(f.play->iconKind(), int(CineIconKind::Pause));
    f.widget.updatePlaying(true);
    EXPECT_EQ(f.toggles.size(), 1u) << "outside updates are not reported";
}

TEST(CinePlaybackWidget, BubbleOpensUpwardAboveTheParentsBottom)
{
    CineFixture f;
    f.widget.updateSliderVisibility();
    const int barHeight = f.widget.height();
    // QRect::bottom() is top + height - 1, so 1 is added to get the true edge: 268, which leaves
    // 32 pixels below the bar. A bar 160 wide is centred at x = 120.
    EXPECT_EQ(f.widget.geometry().bottom() + 1, 300 - 32);
    EXPECT_EQ(f.widget.x(), (400 - 160) / 2);

    // The enter event is sent directly, so the test does not depend on where the real pointer is.
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QApplication::sendEvent(&f.widget, &enter);
    EXPECT_GT(f.widget.height(), barHeight);
    EXPECT_EQ(f.widget.geometry().bottom() + 1, 300 - 32) << "it grows upward";

    // A drag that leaves keeps the bubble until the release.
    f.slider->setSliderDown(true);
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&f.widget, &leave);
    EXPECT_GT(f.widget.height(), barHeight);
    f.slider->setSliderDown(false);
    EXPECT_EQ(f.widget.height(), barHeight);

    // Centring would give (100 - 160) / 2 = -30, which is raised to 0 so the left end of the bar
    // stays in view.
    f.parent.resize(100, 300);
    f.widget.updateSliderVisibility();
    EXPECT_EQ(f.widget.x(), 0) << "a narrow parent puts it at its left edge";
}
