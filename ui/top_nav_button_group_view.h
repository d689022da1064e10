#pragma once

#include "ui/top_nav_tool_button.h"

#include <QFrame>
#include <QWidget>

#include <functional>

class QGridLayout;
class QHBoxLayout;
class QLabel;
class TopNavButtonMenu;

// One top-bar section: groups of buttons and menus left to right, separated by thin lines.
// Every created button and menu is handed to the owner through the creation callbacks.
class TopNavButtonGroupView : public QWidget {
public:
    TopNavButtonGroupView(const QList<QList<TopNavItemData>>& groups,
                          std::function<void(TopNavToolButton*)> onButtonCreated,
                          std::function<void(TopNavButtonMenu*)> onMenuCreated,
                          TopNavToolButton::ClickedHandler onButtonClicked, QWidget* parent);
    ~TopNavButtonGroupView() override;

private:
    QWidget* createGroupWidget(const QList<TopNavItemData>& group);
    QFrame* createSplitLine();

    QHBoxLayout* layout = nullptr;
    std::function<void(TopNavToolButton*)> buttonCreatedHandler;
    std::function<void(TopNavButtonMenu*)> menuCreatedHandler;
    TopNavToolButton::ClickedHandler buttonClickedHandler;
};

// The grid-size picker, 1 X 1 to 3 X 3; every choice hides it.
class GridLayoutPopup : public QFrame {
public:
    explicit GridLayoutPopup(QWidget* parent);
    ~GridLayoutPopup() override;

    void setLayoutSelectedHandler(std::function<void(int rows, int cols)> handler);
    // Placed at the point, kept inside the screen's available area; flips above when it would
    // run past its bottom.
    void showAt(const QPoint& globalPos);
    void onLayoutSelected(int rows, int cols);

private:
    void addLayoutOptionButtons();

    QGridLayout* grid = nullptr;
    std::function<void(int, int)> layoutSelectedHandler;
};

// Logo slot for the left end of the bar; its caption stays hidden.
class TopNavLogoView : public QWidget {
public:
    explicit TopNavLogoView(QWidget* parent);
    ~TopNavLogoView() override;

private:
    QLabel* label = nullptr;
};

namespace top_nav {
// Where showAt puts a popup of the size at the anchor inside the available area.
QPoint popupPosition(const QPoint& anchor, const QSize& size, const QRect& available);
} // namespace top_nav
