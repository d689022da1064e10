/*
 * Drives ToastWidget through its public calls and checks the outcome on real Qt widgets. The
 * helpers in the unnamed namespace reach the toast's labels, timer and opacity effect through the
 * Qt object tree, so they depend on how the toast parents its children. Each test shows a toast
 * over an anchor of its own, then looks it up again among the anchor's children. Cases that must
 * not be disturbed by automatic hiding pass a duration of 0, which leaves the hide timer stopped.
 * The fade test needs the event loop to run, so it polls with waitUntil instead of checking
 * straight after a call.
 */
#include "common/utils/resource_paths.h"
#include "ui/svg_icon.h"
#include "ui/toast_widget.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include "support/future_wait.h"

#include <algorithm>

using app::standalone::ui::ToastOptions;
using app::standalone::ui::ToastWidget;
using velmora::test::waitUntil;

namespace {

QList<ToastWidget*> toastsOf(QWidget& anchor)
{
    QList<ToastWidget*> toasts;
    // The toast is a QObject child of the anchor even though it is positioned in global
    // coordinates, so the anchor's child list finds it whether it is visible or hidden.
    for (QObject* child : anchor.children())
        if (auto* toast = dynamic_cast<ToastWidget*>(child))
            toasts.append(toast);
    return toasts;
}

QLabel* messageLabelOf(ToastWidget& toast)
{
    // The labels are told apart only by child order, icon first and message second. Any other
    // count gives nullptr, so adding a direct QLabel child to the toast means changing both label
    // helpers.
    const auto labels = toast.findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly);
    return labels.size() == 2 ? labels[1] : nullptr;
}

QLabel* iconLabelOf(ToastWidget& toast)
{
    const auto labels = toast.findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly);
    return labels.size() == 2 ? labels[0] : nullptr;
}

QTimer* hideTimerOf(ToastWidget& toast)
{
    return toast.findChild<QTimer*>(QString(), Qt::FindDirectChildrenOnly);
}

double opacityOf(ToastWidget& toast)
{
    // The cast is unchecked: the toast must already carry a QGraphicsOpacityEffect as its graphics
    // effect.
    return static_cast<QGraphicsOpacityEffect*>(toast.graphicsEffect())->opacity();
}

ToastOptions options(int kind, int durationMs, int topOffset = -1, QString icon = QString())
{
    // Positional initialisation, so the argument order has to follow the member order of
    // ToastOptions.
    return ToastOptions{kind, durationMs, topOffset, std::move(icon)};
}

} // namespace

TEST(ToastWidget, OneToastPerAnchorAndBlankMessagesAreIgnored)
{
    QWidget anchor;
    anchor.resize(800, 600);
    ToastWidget::showToast(&anchor, QStringLiteral("   "), options(0, 1000));
    EXPECT_TRUE(toastsOf(anchor).isEmpty());
    // There is no anchor to inspect here; the call passes by returning without a crash.
    ToastWidget::showToast(nullptr, QStringLiteral("x"), options(0, 1000));

    ToastWidget::showToast(&anchor, QStringLiteral("  first  "), options(0, 1000));
    ToastWidget::showToast(&anchor, QStringLiteral("second"), options(0, 1000));
    // An assertion that aborts the test, because the next line indexes the list.
    ASSERT_EQ(toastsOf(anchor).size(), 1);
    ToastWidget& toast = *toastsOf(anchor)[0];
    EXPECT_EQ(toast.objectName(), QStringLiteral("standaloneToastWidget"));
    EXPECT_EQ(messageLabelOf(toast)->text(), QStringLiteral("second"));
    ToastWidget::showToast(&anchor, QStringLiteral(" "), options(0, 1000));
    EXPECT_EQ(messageLabelOf(toast)->text(), QStringLiteral("second"));
    // The anchor itself was never shown. An ordinary child widget would report itself invisible
    // then, so this holds only because the toast is a window of its own.
    EXPECT_TRUE(toast.isVisible());
    EXPECT_FALSE(toast.focusPolicy() != Qt::NoFocus);
}

TEST(ToastWidget, DurationRules)
{
    QWidget anchor;
    anchor.resize(800, 600);
    // Zero and negative durations start no timer, 100 is raised to the minimum of 600, and 3000
    // passes unchanged.
    const struct {
        int duration;
        bool active;
        int interval;
    } cases[] = {{0, false, 0}, {-5, false, 0}, {100, true, 600}, {3000, true, 3000}};
    for (const auto& c : cases) {
        ToastWidget::showToast(&anchor, QStringLiteral("notice"), options(0, c.duration));
        QTimer* timer = hideTimerOf(*toastsOf(anchor)[0]);
        ASSERT_NE(timer, nullptr);
        EXPECT_EQ(timer->isActive(), c.active) << c.duration;
        if (c.active)
            EXPECT_EQ(timer->interval(), c.interval) << c.duration;
    }
}

// Width between 250 and 460, centred over the anchor and topOffset (20 when negative) below its top.
TEST(ToastWidget, PlacementOverTheAnchor)
{
    const struct {
        int anchorWidth;
        QString message;
        int topOffset;
    } cases[] = {
        {1000, QStringLiteral("ok"), -1},
        {1000, QString(60, QLatin1Char('W')), 8},
        {1000, QStringLiteral("a medium length notice"), 0},
        {200, QStringLiteral("narrow anchor"), -3},
    };
    for (const auto& c : cases) {
        QWidget anchor;
        anchor.resize(c.anchorWidth, 400);
        anchor.move(37, 53);
        anchor.show();
        ToastWidget::showToast(&anchor, c.message, options(0, 0, c.topOffset));
        ToastWidget& toast = *toastsOf(anchor)[0];
        const int hint = messageLabelOf(toast)->sizeHint().width();
        // The floor of 250 is applied last and so beats the anchor limit: for the 200 wide anchor
        // the limit is 176, yet the width is 250. The spare room is then -50, and the toast starts
        // at the anchor's left edge instead of left of it.
        const int expectedWidth = std::max(std::min({hint + 100, 460, c.anchorWidth - 24}), 250);
        EXPECT_EQ(toast.width(), expectedWidth) << c.message.toStdString();
        const QPoint global = anchor.mapToGlobal(QPoint(0, 0));
        const int spare = c.anchorWidth - expectedWidth;
        EXPECT_EQ(toast.pos(), QPoint(global.x() + (spare > 0 ? spare / 2 : 0),
                                      global.y() + (c.topOffset < 0 ? 20 : c.topOffset)));

        // The toast follows its anchor.
        anchor.resize(c.anchorWidth + 100, 400);
        QApplication::processEvents();
        // Uses the toast's current width, as the resize may have changed it. A 250 wide toast over
        // the anchor grown from 200 to 300 has 50 to spare and sits 25 in.
        const int spareAfter = c.anchorWidth + 100 - toast.width();
        EXPECT_EQ(toast.pos().x(), anchor.mapToGlobal(QPoint(0, 0)).x() + (spareAfter > 0 ? spareAfter / 2 : 0));
    }
}

TEST(ToastWidget, IconByKindOrName)
{
    QWidget anchor;
    anchor.resize(600, 400);
    auto iconAfter = [&](const ToastOptions& o) {
        ToastWidget::showToast(&anchor, QStringLiteral("notice"), o);
        return iconLabelOf(*toastsOf(anchor)[0])->pixmap().toImage();
    };
    const QImage alert = app::standalone::ui::renderSvgIcon(
                             common::utils::resolveIconPath(QStringLiteral("icon_triangle_alert.svg")), 16, 1.0)
                             .toImage();
    const QImage info =
        app::standalone::ui::renderSvgIcon(common::utils::resolveIconPath(QStringLiteral("icon_info.svg")), 16, 1.0)
            .toImage();
    EXPECT_EQ(iconAfter(options(2, 0)), alert);
    // A given name is trimmed and wins over the icon that kind 2 would bring.
    EXPECT_EQ(iconAfter(options(2, 0, -1, QStringLiteral("  icon_info.svg "))), info);
    EXPECT_TRUE(iconAfter(options(0, 0)).isNull());
    EXPECT_TRUE(iconAfter(options(1, 0, -1, QStringLiteral("missing.svg"))).isNull());
}

TEST(ToastWidget, FadesInAndOutAndCloseTurnsBack)
{
    QWidget anchor;
    anchor.resize(600, 400);
    anchor.show();
    ToastWidget::showToast(&anchor, QStringLiteral("notice"), options(0, 600));
    ToastWidget& toast = *toastsOf(anchor)[0];
    EXPECT_TRUE(toast.isVisible());
    // It fades in fully, then the timer fades it out and hides it, without deleting it. The
    // highest opacity seen on the way, not the opacity at one look: a loaded machine may turn the
    // loop only once between the end of the fade-in and the timer.
    double highest = 0;
    ASSERT_TRUE(waitUntil([&] {
        highest = std::max(highest, opacityOf(toast));
        return !toast.isVisible();
    })) << "the timer never hid the toast";
    EXPECT_GT(highest, 0.999) << "it faded in fully";
    EXPECT_LT(opacityOf(toast), 0.001);

    // Close during the fade-in: it fades out from where it was and hides.
    ToastWidget::showToast(&anchor, QStringLiteral("again"), options(0, 0));
    EXPECT_TRUE(toast.isVisible());
    // Clicked before the event loop runs again, so the fade-in has barely begun. With duration 0
    // no timer can hide the toast, which leaves the click as the only cause.
    toast.findChild<QToolButton*>()->click();
    ASSERT_TRUE(waitUntil([&] { return !toast.isVisible(); }, 5000));
    // Closing hides the toast but keeps the object, so the reference taken at the start remains
    // valid for the next step.
    EXPECT_EQ(toastsOf(anchor).size(), 1);

    // A new notice during the fade-out is never hidden by the old fade's end.
    ToastWidget::showToast(&anchor, QStringLiteral("third"), options(0, 0));
    ASSERT_TRUE(waitUntil([&] { return opacityOf(toast) > 0.999; }, 5000));
    // No events run between this call and the next, so the new notice arrives while the fade-out
    // is still pending.
    toast.hideAnimated();
    ToastWidget::showToast(&anchor, QStringLiteral("fourth"), options(0, 0));
    ASSERT_TRUE(waitUntil([&] { return opacityOf(toast) > 0.999; }, 5000));
    velmora::test::runEventsFor(2 * 140); // past the end the old fade-out would have had
    EXPECT_TRUE(toast.isVisible());
}
