/*
 * Builds pieces of the top bar: a row of button and menu groups, a popup for choosing a grid size,
 * and a logo slot. The group view creates its content once, in its constructor, giving each item
 * the shared click handler and then announcing it through a creation callback. The popup turns a
 * click into a row and column pair for its handler and then hides. Its placement is a separate
 * function of plain geometry, so it can be worked out without a window or a screen.
 */
#include "ui/top_nav_button_group_view.h"

#include "ui/top_nav_button_menu.h"

#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>

#include <algorithm>

// The handlers are stored before the body runs because createGroupWidget uses them there. The
// creation callbacks therefore run while this constructor is still working, before the caller
// holds a pointer to the view.
TopNavButtonGroupView::TopNavButtonGroupView(const QList<QList<TopNavItemData>>& groups,
                                             std::function<void(TopNavToolButton*)> onButtonCreated,
                                             std::function<void(TopNavButtonMenu*)> onMenuCreated,
                                             TopNavToolButton::ClickedHandler onButtonClicked, QWidget* parent)
    : QWidget(parent)
    , buttonCreatedHandler(std::move(onButtonCreated))
    , menuCreatedHandler(std::move(onMenuCreated))
    , buttonClickedHandler(std::move(onButtonClicked))
{
    layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    bool first = true;
    for (const QList<TopNavItemData>& group : groups) {
        // Skipped before the first flag changes, so an empty group leaves no line at the start and
        // no double line: A, empty, B gives A, one line, B.
        if (group.isEmpty())
            continue;
        if (!first) {
            layout->addSpacing(20);
            layout->addWidget(createSplitLine(), 0, Qt::AlignVCenter);
            layout->addSpacing(20);
        }
        first = false;
        layout->addWidget(createGroupWidget(group), 0, Qt::AlignVCenter);
    }
}

TopNavButtonGroupView::~TopNavButtonGroupView() = default;

QFrame* TopNavButtonGroupView::createSplitLine()
{
    auto* line = new QFrame(this);
    line->setFixedSize(1, 36);
    line->setStyleSheet(QStringLiteral("background-color: rgba(122, 135, 148, 0.24); border: none;"));
    return line;
}

// Puts the items into one row in list order; any type other than Menu becomes a plain button. The
// click handler is set before the creation callback runs, so the callback receives an item that is
// already wired. Either creation callback may be empty.
QWidget* TopNavButtonGroupView::createGroupWidget(const QList<TopNavItemData>& group)
{
    auto* widget = new QWidget(this);
    auto* row = new QHBoxLayout(widget);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    for (const TopNavItemData& item : group) {
        if (item.type == TopNavItemType::Menu) {
            auto* menu = new TopNavButtonMenu(item.menuData, widget);
            menu->setButtonClickedHandler(buttonClickedHandler);
            if (menuCreatedHandler)
                menuCreatedHandler(menu);
            row->addWidget(menu, 0, Qt::AlignVCenter);
        } else {
            auto* button = new TopNavToolButton(item.buttonData, widget);
            button->setButtonClickedHandler(buttonClickedHandler);
            if (buttonCreatedHandler)
                buttonCreatedHandler(button);
            row->addWidget(button, 0, Qt::AlignVCenter);
        }
    }
    return widget;
}

// ---------------------------------------------------------------------------------------------

GridLayoutPopup::GridLayoutPopup(QWidget* parent)
    : QFrame(parent, Qt::Popup | Qt::FramelessWindowHint)
{
    // Matches the buttons' minimum width of 150 plus the 4 pixel margin on each side.
    setFixedWidth(158);
    setFrameShape(QFrame::NoFrame);
    // The style sheet selects the frame by this name, which keeps the border and rounded corners
    // off the child widgets. Changing one without the other loses the frame's look.
    setObjectName(QStringLiteral("gridLayoutPopup"));
    setStyleSheet(QStringLiteral(
        "#gridLayoutPopup {  background-color: #151A1F;  border: 1px solid #28323A;  border-radius: 6px;}"
        "QPushButton {  min-height: 32px;  max-height: 32px;  padding: 0px 12px 0px 16px;  margin: 0px;  "
        "border: none;  border-radius: 0px;  background-color: #151A1F;  color: #D7DCE2;  font-size: 12px;  "
        "font-weight: 400;  text-align: left;}"
        "QPushButton:hover { background-color: #1F2930; color: #16D4E3; }"
        "QPushButton:pressed { background-color: #24313A; color: #16D4E3; }"));
    grid = new QGridLayout(this);
    grid->setContentsMargins(4, 4, 4, 4);
    grid->setSpacing(0);
    addLayoutOptionButtons();
}

GridLayoutPopup::~GridLayoutPopup() = default;

// Replaces any earlier handler; with an empty one a choice just closes the popup.
void GridLayoutPopup::setLayoutSelectedHandler(std::function<void(int, int)> handler)
{
    layoutSelectedHandler = std::move(handler);
}

void GridLayoutPopup::addLayoutOptionButtons()
{
    // Counts across both loops, so all nine choices stand in a single column with the columns
    // changing fastest: 1 X 3 is at row 2 and 2 X 1 at row 3.
    int row = 0;
    for (int r = 1; r <= 3; ++r) {
        for (int c = 1; c <= 3; ++c) {
            auto* button = new QPushButton(QStringLiteral("%1 X %2").arg(r).arg(c), this);
            button->setFixedHeight(32);
            button->setMinimumWidth(150);
            button->setFocusPolicy(Qt::NoFocus);
            button->setFlat(true);
            // The sizes are captured by value because the loop variables are gone by the time of a
            // click.
            connect(button, &QPushButton::clicked, this, [this, r, c] { onLayoutSelected(r, c); });
            grid->addWidget(button, row++, 0);
        }
    }
}

// The handler runs while the popup is still open, and it must not delete the popup, since hide()
// follows.
void GridLayoutPopup::onLayoutSelected(int rows, int cols)
{
    if (layoutSelectedHandler)
        layoutSelectedHandler(rows, cols);
    hide();
}

namespace top_nav {

// On the right the popup is pushed back to the edge, but at the bottom it flips above the anchor
// with 56 pixels between. With an available area of 1920 by 1040 at the origin and a popup of 158
// by 296, the anchor (1850, 1000) gives x = 1919 - 158 = 1761 and y = 1000 - 296 - 56 = 648. The
// left and top limits come last, so a popup too large for the area keeps its top left corner
// visible.
QPoint popupPosition(const QPoint& anchor, const QSize& size, const QRect& available)
{
    int x = anchor.x();
    if (x + size.width() > available.right())
        x = available.right() - size.width();
    x = std::max(x, available.left());
    int y = anchor.y();
    if (y + size.height() > available.bottom())
        y = anchor.y() - size.height() - 56;
    y = std::max(y, available.top());
    return {x, y};
}

} // namespace top_nav

void GridLayoutPopup::showAt(const QPoint& globalPos)
{
    // The placement needs the final size, so the popup is sized before it is moved and shown.
    adjustSize();
    // A point outside every screen, such as a gap between monitors, yields null here; the primary
    // screen then sets the limits, and with no screen at all the point is used as it is.
    QScreen* screen = QGuiApplication::screenAt(globalPos);
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    move(screen ? top_nav::popupPosition(globalPos, size(), screen->availableGeometry()) : globalPos);
    show();
    raise();
}

// ---------------------------------------------------------------------------------------------

TopNavLogoView::TopNavLogoView(QWidget* parent)
    : QWidget(parent)
{
    // The fixed size keeps the slot's room in the bar, since the hidden label takes none in the
    // layout.
    setFixedSize(234, 63);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(18, 0, 0, 0);
    row->setSpacing(0);
    row->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    label = new QLabel(this);
    label->setFixedSize(156, 22);
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    label->setStyleSheet(QStringLiteral("color: #C9CCD4; background-color: transparent; text-decoration: none;"));
    label->hide();
    row->addWidget(label);
}

TopNavLogoView::~TopNavLogoView() = default;
