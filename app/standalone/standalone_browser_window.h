/*
 * Keeps, for each side, a remembered width, a visible flag and a pointer to the running slide. The
 * immediate setters and the sliding updates write the same flag and pointer, and the query methods
 * read them back. The flag takes its new value when a slide starts, so a panel being hidden
 * already reports as not shown; check the sliding query too before relying on the final widths.
 */
#pragma once

#include <QMainWindow>
#include <QPointer>

class CenterViewPanel;
class QParallelAnimationGroup;
class QStackedWidget;
class SettingsPage;
class StandaloneLeftPanel;
class StandaloneRightPanel;
class TopPanel;

// The one main window: the browser page (top bar, the two side panels with their gutters and the
// centre area) and the settings page, with the side panels' slides. It decides nothing and talks
// to no service; the controller reaches the panels through the accessors. GUI thread only.
class StandaloneBrowserWindow : public QMainWindow {
public:
    // Pixels left in place of a hidden panel; the gutter is 0 wide while its panel is shown.
    static constexpr int kHiddenGutterWidth = 8;

    explicit StandaloneBrowserWindow(QWidget* parent = nullptr);
    ~StandaloneBrowserWindow() override;

    // The widgets belong to this window's object tree, so callers must not delete them.
    StandaloneLeftPanel* leftPanel() const { return leftPanelWidget; }
    CenterViewPanel* centerViewPanel() const { return centerViewPanelWidget; }
    StandaloneRightPanel* rightPanel() const { return rightPanelWidget; }
    TopPanel* topPanel() const { return topPanelWidget; }
    SettingsPage* settingsPage() const { return settingsPageWidget; }

    bool isSettingsPageVisible() const;
    void showBrowserPage() const;
    void showSettingsPage() const;

    void setLeftPanelVisibleImmediately(bool visible) const;
    void setRightPanelVisibleImmediately(bool visible) const;
    void updateLeftPanelVisible(bool visible) const;
    void updateRightPanelVisible(bool visible) const;

    QWidget* leftGutterWidget() const { return leftGutter; }
    QWidget* rightGutterWidget() const { return rightGutter; }
    // True from the start of a slide until it finishes or an immediate setter cancels it.
    bool isLeftPanelSliding() const { return leftPanelAnimation != nullptr; }
    bool isRightPanelSliding() const { return rightPanelAnimation != nullptr; }
    bool leftPanelShown() const { return leftPanelVisible; }
    bool rightPanelShown() const { return rightPanelVisible; }

private:
    void setPanelVisibilityImmediately(QWidget* panel, QWidget* gutter, QParallelAnimationGroup** animation,
                                       bool* visibleFlag, bool visible, int width) const;
    void animatePanelVisibility(QWidget* panel, QWidget* gutter, QParallelAnimationGroup** animation,
                                bool* visibleFlag, bool visible, int width) const;

    QStackedWidget* rootStack = nullptr;
    QWidget* browserPage = nullptr;
    SettingsPage* settingsPageWidget = nullptr;
    StandaloneLeftPanel* leftPanelWidget = nullptr;
    QWidget* leftGutter = nullptr;
    CenterViewPanel* centerViewPanelWidget = nullptr;
    QWidget* rightGutter = nullptr;
    StandaloneRightPanel* rightPanelWidget = nullptr;
    TopPanel* topPanelWidget = nullptr;
    // Width to return to when shown, taken once in the constructor.
    int leftPanelWidth = 0;
    int rightPanelWidth = 0;
    // Mutable because the const visibility methods write it through a pointer; true matches the
    // layout the constructor builds.
    mutable bool leftPanelVisible = true;
    mutable bool rightPanelVisible = true;
    // Null unless a slide is running. The group is a child of the window, and whoever ends the
    // slide must clear this.
    mutable QParallelAnimationGroup* leftPanelAnimation = nullptr;
    mutable QParallelAnimationGroup* rightPanelAnimation = nullptr;
};
