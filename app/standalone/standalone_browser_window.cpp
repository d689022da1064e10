/*
 * Builds a window with two stacked pages, browser and settings, and shows or hides the browser
 * page's side panels either at once or with a short slide. Left and right share the same two
 * private methods: each public call passes its side's panel, gutter, remembered width, and the
 * addresses of its slide pointer and visible flag. Panel and gutter widths move in opposite
 * directions, and the centre takes whatever space is left. A new request cancels the slide still
 * running on that side before it touches any width.
 */
#include "app/standalone/standalone_browser_window.h"

#include "ui/center_view_panel.h"
#include "ui/settings_page.h"
#include "ui/standalone_left_panel.h"
#include "ui/standalone_right_panel.h"
#include "ui/tool_tip_look.h"
#include "ui/top_panel.h"

#include <QEasingCurve>
#include <QHBoxLayout>
#include <QParallelAnimationGroup>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <QVariantAnimation>

namespace {

constexpr int kSlideMs = 180;

// Drives the width through setFixedWidth, which sets minimum and maximum together, so the layout
// has to follow every step. The widget is the connection's context, so updates end if it is
// destroyed first; the parent owns the animation.
QVariantAnimation* createFixedWidthAnimation(QWidget* widget, int from, int to, QObject* parent)
{
    auto* animation = new QVariantAnimation(parent);
    animation->setStartValue(from);
    animation->setEndValue(to);
    animation->setDuration(kSlideMs);
    animation->setEasingCurve(QEasingCurve::OutCubic);
    QObject::connect(animation, &QVariantAnimation::valueChanged, widget,
                     [widget](const QVariant& value) { widget->setFixedWidth(value.toInt()); });
    return animation;
}

} // namespace

StandaloneBrowserWindow::StandaloneBrowserWindow(QWidget* parent)
    : QMainWindow(parent)
{
    setWindowTitle(QString());
    resize(1280, 820);
    standalone::ui::installToolTipLook();

    rootStack = new QStackedWidget(this);
    rootStack->setObjectName(QStringLiteral("standaloneRootStack"));
    // The id selector limits this background to the stack itself, so it does not cascade into the
    // pages.
    rootStack->setStyleSheet(QStringLiteral("#standaloneRootStack { background-color: #111418; }"));

    browserPage = new QWidget(rootStack);
    auto* pageLayout = new QVBoxLayout(browserPage);
    pageLayout->setContentsMargins(0, 0, 0, 0);
    pageLayout->setSpacing(0);

    topPanelWidget = new TopPanel(browserPage);

    auto* content = new QWidget(browserPage);
    content->setStyleSheet(QStringLiteral("background-color: #111418;"));
    auto* contentLayout = new QHBoxLayout(content);
    contentLayout->setContentsMargins(0, 0, 0, 0);
    contentLayout->setSpacing(0);

    leftPanelWidget = new StandaloneLeftPanel(content, {}, {}, {});
    centerViewPanelWidget = new CenterViewPanel(content);
    rightPanelWidget = new StandaloneRightPanel(content);
    // Read the widths before any show or hide: setFixedWidth also overwrites the minimum, so after
    // a hide this would give 0. A width of 0 makes both visibility methods return without doing
    // anything.
    leftPanelWidth = leftPanelWidget->minimumWidth();
    rightPanelWidth = rightPanelWidget->minimumWidth();

    // Both gutters start at 0 because both panels start shown, matching the initial flags.
    leftGutter = new QWidget(content);
    leftGutter->setFixedWidth(0);
    leftGutter->setStyleSheet(QStringLiteral("background-color: #111418;"));
    rightGutter = new QWidget(content);
    rightGutter->setFixedWidth(0);
    rightGutter->setStyleSheet(QStringLiteral("background-color: #111418;"));

    contentLayout->addWidget(leftPanelWidget, 0);
    contentLayout->addWidget(leftGutter, 0);
    // Only the centre has a stretch factor, so it absorbs the space a panel or gutter gives up or
    // takes.
    contentLayout->addWidget(centerViewPanelWidget, 1);
    contentLayout->addWidget(rightGutter, 0);
    contentLayout->addWidget(rightPanelWidget, 0);

    pageLayout->addWidget(topPanelWidget, 0);
    pageLayout->addWidget(content, 1);

    settingsPageWidget = new SettingsPage(rootStack);
    rootStack->addWidget(browserPage);
    rootStack->addWidget(settingsPageWidget);
    rootStack->setCurrentWidget(browserPage);
    setCentralWidget(rootStack);
}

StandaloneBrowserWindow::~StandaloneBrowserWindow() = default;

bool StandaloneBrowserWindow::isSettingsPageVisible() const
{
    return rootStack && settingsPageWidget && rootStack->currentWidget() == settingsPageWidget;
}

void StandaloneBrowserWindow::showBrowserPage() const
{
    if (rootStack && browserPage)
        rootStack->setCurrentWidget(browserPage);
}

void StandaloneBrowserWindow::showSettingsPage() const
{
    if (rootStack && settingsPageWidget)
        rootStack->setCurrentWidget(settingsPageWidget);
}

void StandaloneBrowserWindow::setLeftPanelVisibleImmediately(bool visible) const
{
    setPanelVisibilityImmediately(leftPanelWidget, leftGutter, &leftPanelAnimation, &leftPanelVisible, visible,
                                  leftPanelWidth);
}

void StandaloneBrowserWindow::setRightPanelVisibleImmediately(bool visible) const
{
    setPanelVisibilityImmediately(rightPanelWidget, rightGutter, &rightPanelAnimation, &rightPanelVisible, visible,
                                  rightPanelWidth);
}

void StandaloneBrowserWindow::updateLeftPanelVisible(bool visible) const
{
    animatePanelVisibility(leftPanelWidget, leftGutter, &leftPanelAnimation, &leftPanelVisible, visible,
                           leftPanelWidth);
}

void StandaloneBrowserWindow::updateRightPanelVisible(bool visible) const
{
    animatePanelVisibility(rightPanelWidget, rightGutter, &rightPanelAnimation, &rightPanelVisible, visible,
                           rightPanelWidth);
}

// Jumps straight to the end state. With a width of 300, showing gives panel 300 and gutter 0,
// while hiding gives panel 0 and gutter 8.
void StandaloneBrowserWindow::setPanelVisibilityImmediately(QWidget* panel, QWidget* gutter,
                                                            QParallelAnimationGroup** animation, bool* visibleFlag,
                                                            bool visible, int width) const
{
    if (!panel || !gutter || width <= 0)
        return;
    // A slide left running would overwrite the widths set below on its next step. Stopping it
    // midway does not emit finished, so the group must be released and the pointer cleared here.
    if (animation && *animation) {
        (*animation)->stop();
        (*animation)->deleteLater();
        *animation = nullptr;
    }
    if (visibleFlag)
        *visibleFlag = visible;
    panel->setFixedWidth(visible ? width : 0);
    panel->setVisible(visible);
    gutter->setFixedWidth(visible ? 0 : kHiddenGutterWidth);
    // The gutter stays visible in both states; its width alone decides whether it takes up room.
    gutter->setVisible(true);
}

// Slides from the widths on screen now, so a reversal continues without a jump. If a hide from 300
// is interrupted at panel 120 and gutter 4, showing again runs the panel from 120 to 300 and the
// gutter from 4 to 0.
void StandaloneBrowserWindow::animatePanelVisibility(QWidget* panel, QWidget* gutter,
                                                     QParallelAnimationGroup** animation, bool* visibleFlag,
                                                     bool visible, int width) const
{
    if (!panel || !gutter || !animation || !visibleFlag || width <= 0)
        return;
    // Nothing to do when the state already matches and no slide runs. During a slide even a
    // repeated request goes on, and restarts the full duration from the current widths.
    if (visible == *visibleFlag && !*animation)
        return;
    if (*animation) {
        (*animation)->stop();
        (*animation)->deleteLater();
        *animation = nullptr;
    }
    // Take the start widths before the setVisible calls below, since a hidden panel must count as
    // 0 wide.
    const int panelStart = panel->isVisible() ? panel->width() : 0;
    const int gutterStart = gutter->width();
    *visibleFlag = visible;
    const int panelEnd = visible ? width : 0;
    const int gutterEnd = visible ? 0 : kHiddenGutterWidth;
    // The panel must also be visible while it is being hidden, or there would be nothing to see
    // shrinking; the finished handler hides it at the end.
    panel->setVisible(true);
    gutter->setVisible(true);

    // The method is const, but the group needs a non-const parent and the connection a non-const
    // receiver.
    auto* self = const_cast<StandaloneBrowserWindow*>(this);
    auto* group = new QParallelAnimationGroup(self);
    *animation = group;
    group->addAnimation(createFixedWidthAnimation(panel, panelStart, panelEnd, group));
    group->addAnimation(createFixedWidthAnimation(gutter, gutterStart, gutterEnd, group));
    const QPointer<QWidget> guardedPanel = panel;
    const QPointer<QWidget> guardedGutter = gutter;
    const QPointer<QParallelAnimationGroup> guardedGroup = group;
    // Runs only when the slide reaches its end, not when a later call stops it. The captured slide
    // pointer's address lies inside this window, so the window is the context and the handler
    // cannot outlive it.
    connect(group, &QAbstractAnimation::finished, self,
            [guardedPanel, guardedGutter, guardedGroup, animation, visible, panelEnd, gutterEnd] {
                if (guardedPanel) {
                    guardedPanel->setFixedWidth(panelEnd);
                    guardedPanel->setVisible(visible);
                }
                if (guardedGutter)
                    guardedGutter->setFixedWidth(gutterEnd);
                // The group is still emitting its signal here, so it is deleted from the event
                // loop rather than directly.
                if (guardedGroup)
                    guardedGroup->deleteLater();
                *animation = nullptr;
            });
    group->start();
}
