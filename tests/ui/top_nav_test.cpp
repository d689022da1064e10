/*
 * Drives the top navigation widgets as real Qt objects: single tool buttons, drop-down menus, the
 * view that arranges both in groups, and the grid layout popup. The helpers build input data,
 * record reported clicks, sample rendered pixels and fake the pointer entering or leaving. A
 * typical test builds a widget under a host, sends it mouse events, then compares its state, the
 * recorded clicks and the grabbed colours. Widgets need a live QApplication, and a host is
 * declared before its stack-allocated children so that they are destroyed first and leave its
 * child list.
 */
#include "ui/svg_icon.h"
#include "ui/top_nav_button_group_view.h"
#include "ui/top_nav_button_menu.h"
#include "ui/top_nav_tool_button.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QEnterEvent>
#include <QFontMetrics>
#include <QFrame>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QTest>

#include <vector>

#include "support/future_wait.h"

namespace {

// The tooltip is derived from the title, so a call without a title yields the caption "Pan" and
// the tooltip "Pan tool".
TopNavButtonData buttonData(const QString& id, TopNavButtonType type, const QString& title = QStringLiteral("Pan"))
{
    TopNavButtonData data;
    data.id = id;
    data.iconPath = QStringLiteral("icon_info.svg");
    data.title = title;
    data.toolTip = title + QStringLiteral(" tool");
    data.type = type;
    return data;
}

// Collects reports in the order they arrive, so the size of seen doubles as a click count. Several
// widgets may share one recorder, and their entries then follow each other in the same list.
struct Clicks {
    std::vector<std::pair<QString, TopNavButtonType>> seen;
    TopNavToolButton::ClickedHandler handler()
    {
        // Captures the recorder's address, so the recorder must stay in place for as long as a
        // widget can still report a click.
        return [this](const QString& id, TopNavButtonType type) { seen.emplace_back(id, type); };
    }
};

// Renders the widget off screen, so it also works for one that was not shown. name() yields
// lower-case #rrggbb without alpha, which is why the expected colours are written in lower case.
// The point addresses image pixels, which equal widget coordinates at a device pixel ratio of 1.
QString backgroundOf(QWidget& widget, QPoint at)
{
    return widget.grab().toImage().pixelColor(at).name();
}

// sendEvent delivers synchronously and does not take ownership, so the events can live on the
// stack. The real cursor does not move; the widget merely receives the notification.
void hover(QWidget& widget, bool inside)
{
    if (inside) {
        QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), QPointF(2, 2));
        QApplication::sendEvent(&widget, &enter);
    } else {
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(&widget, &leave);
    }
}

} // namespace

TEST(TopNavToolButton, WidthFollowsTheCaptionWithAMinimum)
{
    QWidget host;
    for (const QString& title : {QStringLiteral("W"), QStringLiteral("Window level"), QStringLiteral("A much longer caption")}) {
        TopNavToolButton button(buttonData(QStringLiteral("x"), TopNavButtonType::Action, title), &host);
        // The expectation is measured at run time with the button's own caption font, so it holds
        // whatever fonts the machine has.
        const int advance = QFontMetrics(top_nav::captionFont(button.font())).horizontalAdvance(title);
        // Eight pixels of padding with a floor of 46: an advance of 30 gives 38 and is raised to
        // 46, an advance of 100 gives 108. The floor stops mattering above an advance of 38.
        EXPECT_EQ(button.width(), std::max(advance + 8, 46)) << title.toStdString();
        EXPECT_EQ(button.height(), 50);
    }
}

TEST(TopNavToolButton, TrimKeepsOnlyOpaquePixels)
{
    QPixmap transparent(20, 20);
    transparent.fill(Qt::transparent);
    // With no opaque pixel there is no box to crop to, and the pixmap must come back at full size
    // rather than empty.
    EXPECT_EQ(app::standalone::ui::trimTransparentPadding(transparent).size(), QSize(20, 20));

    QImage image(40, 40, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    // The temporary painter ends with this statement, so painting is finished before the image is
    // converted to a pixmap.
    QPainter(&image).fillRect(QRect(6, 10, 8, 12), Qt::white);
    QPixmap framed = QPixmap::fromImage(image);
    framed.setDevicePixelRatio(2.0);
    const QPixmap trimmed = app::standalone::ui::trimTransparentPadding(framed);
    // Trimming works in device pixels: the 8 by 12 rectangle remains. The ratio of 2 must survive
    // the crop, because the logical size is derived from it: 8/2 by 12/2 gives 4 by 6.
    EXPECT_EQ(trimmed.size(), QSize(8, 12));
    EXPECT_DOUBLE_EQ(trimmed.devicePixelRatio(), 2.0);
    EXPECT_EQ(top_nav::logicalSize(trimmed), QSize(4, 6));
}

TEST(TopNavToolButton, SelectionByType)
{
    QWidget host;
    Clicks clicks;
    TopNavToolButton action(buttonData(QStringLiteral("reset"), TopNavButtonType::Action), &host);
    // An action button refuses selection through updateSelected, yet takes it through the second
    // argument of updateData. Even then the selected background must not appear, so the stored
    // flag and the painting are checked separately.
    action.updateSelected(true);
    EXPECT_FALSE(action.selected());
    action.updateData(buttonData(QStringLiteral("reset"), TopNavButtonType::Action), true);
    EXPECT_TRUE(action.selected());
    EXPECT_NE(backgroundOf(action, QPoint(3, 25)), QStringLiteral("#1a2025"))
        << "an action button never paints as selected";

    TopNavToolButton toggle(buttonData(QStringLiteral("invert"), TopNavButtonType::Toggle), &host);
    std::vector<bool> selectedWhenReported;
    // Samples selected() inside the callback, which proves that a toggle flips before it reports:
    // the first click is seen as true, the second as false. Checking after the clicks could not
    // show that order.
    toggle.setButtonClickedHandler([&](const QString& id, TopNavButtonType type) {
        clicks.seen.emplace_back(id, type);
        selectedWhenReported.push_back(toggle.selected());
    });
    host.show();
    QTest::mouseClick(&toggle, Qt::LeftButton);
    QTest::mouseClick(&toggle, Qt::LeftButton);
    EXPECT_EQ(selectedWhenReported, (std::vector<bool>{true, false}));
    ASSERT_EQ(clicks.seen.size(), 2u);
    EXPECT_EQ(clicks.seen[0], std::make_pair(QStringLiteral("invert"), TopNavButtonType::Toggle));

    TopNavToolButton primary(buttonData(QStringLiteral("pan"), TopNavButtonType::Primary), &host);
    primary.setButtonClickedHandler(clicks.handler());
    QTest::mouseClick(&primary, Qt::LeftButton);
    // A primary button reports the click but leaves its own flag alone; the highlight appears once
    // updateSelected is called from outside.
    EXPECT_FALSE(primary.selected()) << "the owner selects a primary button";
    primary.updateSelected(true);
    EXPECT_EQ(backgroundOf(primary, QPoint(3, 25)), QStringLiteral("#1a2025"));
}

TEST(TopNavToolButton, DisabledButtonsIgnoreClicksAndShowTheirState)
{
    QWidget host;
    host.show();
    Clicks clicks;
    TopNavToolButton button(buttonData(QStringLiteral("mpr"), TopNavButtonType::Primary), &host);
    button.setButtonClickedHandler(clicks.handler());
    // A child added to a parent that is already visible stays hidden until it is shown itself.
    button.show();
    button.updateButtonEnabled(false);
    EXPECT_EQ(button.cursor().shape(), Qt::ForbiddenCursor);
    // The enter event is sent while the button is disabled and no leave follows, so both colours
    // below are read after the same pointer event and differ through the enabled state.
    hover(button, true);
    EXPECT_EQ(backgroundOf(button, QPoint(3, 25)), QStringLiteral("#171b20"));
    QTest::mouseClick(&button, Qt::LeftButton);
    EXPECT_TRUE(clicks.seen.empty());
    button.updateButtonEnabled(true);
    EXPECT_EQ(button.cursor().shape(), Qt::PointingHandCursor);
    EXPECT_EQ(backgroundOf(button, QPoint(3, 25)), QStringLiteral("#14191e"));

    // A release outside or of another button reports nothing.
    QTest::mousePress(&button, Qt::LeftButton);
    // The x of -4 lies left of the button, so the press began inside but ends outside and must not
    // count as a click.
    QTest::mouseRelease(&button, Qt::LeftButton, {}, QPoint(-4, 10));
    QTest::mouseClick(&button, Qt::RightButton);
    EXPECT_TRUE(clicks.seen.empty());
    // An ordinary click still works after the abandoned press, and the count of exactly one shows
    // that the press left no late report behind.
    QTest::mouseClick(&button, Qt::LeftButton);
    EXPECT_EQ(clicks.seen.size(), 1u);
}

TEST(TopNavButtonMenu, CurrentAlternativeSelectionAndPopup)
{
    QWidget host;
    host.show();
    Clicks clicks;
    // The last field names the current alternative, here the second entry, so the test can tell it
    // apart from a fallback to the first.
    TopNavButtonMenuData data{QStringLiteral("layouts"),
                              {buttonData(QStringLiteral("a"), TopNavButtonType::Primary, QStringLiteral("A")),
                               buttonData(QStringLiteral("b"), TopNavButtonType::Toggle, QStringLiteral("B"))},
                              QStringLiteral("b")};
    TopNavButtonMenu menu(data, &host);
    menu.setButtonClickedHandler(clicks.handler());
    menu.show();
    EXPECT_EQ(menu.currentButtonId(), QStringLiteral("b"));
    EXPECT_EQ(menu.buttonIds(), (QList<QString>{QStringLiteral("a"), QStringLiteral("b")}));
    EXPECT_EQ(menu.size(), QSize(52, 50));

    menu.showPopup();
    ASSERT_NE(menu.popupListWidget(), nullptr);
    // The popup offers the alternatives other than the current one: with "b" current, the single
    // row is "A".
    ASSERT_EQ(menu.popupListWidget()->count(), 1);
    EXPECT_EQ(menu.popupListWidget()->item(0)->text(), QStringLiteral("A"));
    // The popup opens 7 pixels below the menu, whose height is 50, hence 57.
    EXPECT_EQ(menu.popupFrame()->pos(), menu.mapToGlobal(QPoint(0, 57)));
    menu.hidePopup();

    // Selecting an alternative by id also makes it current, and the popup rows are rebuilt to
    // match: "A" leaves the list and "B" takes its place, even though the popup is hidden at this
    // point.
    EXPECT_TRUE(menu.updateButtonSelected(QStringLiteral("a"), true));
    EXPECT_EQ(menu.currentButtonId(), QStringLiteral("a"));
    EXPECT_TRUE(menu.selected());
    EXPECT_EQ(backgroundOf(menu, QPoint(4, 45)), QStringLiteral("#5acce6"));
    EXPECT_EQ(menu.popupListWidget()->item(0)->text(), QStringLiteral("B"));

    // The return value tells whether the id belongs to this menu, not whether something changed.
    // Deselecting the non-current "b" answers true and leaves the highlight on "a"; an unknown id
    // answers false.
    EXPECT_TRUE(menu.updateButtonSelected(QStringLiteral("b"), false)) << "another alternative: no change";
    EXPECT_TRUE(menu.selected());
    EXPECT_TRUE(menu.updateButtonSelected(QStringLiteral("a"), false));
    EXPECT_FALSE(menu.selected());
    EXPECT_FALSE(menu.updateButtonSelected(QStringLiteral("zzz"), true));

    // A choice in the popup: reported once, popup hidden, menu unselected.
    menu.updateButtonSelected(QStringLiteral("a"), true);
    menu.showPopup();
    QListWidget* list = menu.popupListWidget();
    // Raises the list's own signal, so the choice does not depend on where the row is drawn.
    emit list->itemClicked(list->item(0));
    ASSERT_EQ(clicks.seen.size(), 1u);
    EXPECT_EQ(clicks.seen[0], std::make_pair(QStringLiteral("b"), TopNavButtonType::Toggle));
    EXPECT_FALSE(menu.popupFrame()->isVisible());
    EXPECT_FALSE(menu.selected());
    EXPECT_EQ(menu.currentButtonId(), QStringLiteral("b"));

    // The main area reports the current alternative; the arrow area opens the popup instead.
    QTest::mouseClick(&menu, Qt::LeftButton, {}, QPoint(10, 40));
    EXPECT_EQ(clicks.seen.size(), 2u);
    // This point lies in the arrow area near the top right corner. The unchanged count shows that
    // opening the popup is not reported as a click.
    QTest::mouseClick(&menu, Qt::LeftButton, {}, QPoint(45, 10));
    EXPECT_EQ(clicks.seen.size(), 2u);
    EXPECT_TRUE(menu.popupFrame()->isVisible());
}

TEST(TopNavButtonMenu, EmptyAndSingleMenusAndTheArrowSlide)
{
    QWidget host;
    host.show();
    Clicks clicks;
    // A menu without alternatives still reports its clicks, with an empty id and the Action type,
    // so a receiver must be ready for an empty id.
    TopNavButtonMenu empty(TopNavButtonMenuData{}, &host);
    empty.setButtonClickedHandler(clicks.handler());
    empty.show();
    QTest::mouseClick(&empty, Qt::LeftButton, {}, QPoint(10, 40));
    ASSERT_EQ(clicks.seen.size(), 1u);
    EXPECT_EQ(clicks.seen[0], std::make_pair(QString(), TopNavButtonType::Action));

    TopNavButtonMenu single(TopNavButtonMenuData{QStringLiteral("m"), {buttonData(QStringLiteral("a"), TopNavButtonType::Primary)}, {}},
                            &host);
    single.show();
    single.showPopup();
    // The only alternative is already the current one, so no rows remain, but the popup keeps its
    // width of 158 and a height of 32.
    EXPECT_EQ(single.popupListWidget()->count(), 0);
    EXPECT_EQ(single.popupFrame()->size(), QSize(158, 32));

    single.updateArrowHovered(true);
    // The offset is animated between 0 and 4, so the test polls and accepts a thousandth of
    // tolerance instead of comparing for equality at a fixed moment.
    ASSERT_TRUE(velmora::test::waitUntil([&] { return single.arrowOffsetValue() > 3.999; }, 3000));
    hover(single, false);
    ASSERT_TRUE(velmora::test::waitUntil([&] { return single.arrowOffsetValue() < 0.001; }, 3000));
}

TEST(TopNavButtonGroupView, GroupsSkipEmptyOnesAndAnnounceEachWidget)
{
    // Fills both the button and the menu data, so the type alone decides which half is used. The
    // menu's alternative gets the suffix "-1": an announced "b-1" proves that the menu data was
    // read.
    auto item = [](const QString& id, TopNavItemType type) {
        TopNavItemData data;
        data.type = type;
        data.buttonData = buttonData(id, TopNavButtonType::Primary);
        data.menuData.items = {buttonData(id + QStringLiteral("-1"), TopNavButtonType::Primary)};
        return data;
    };
    std::vector<QString> announced;
    Clicks clicks;
    // Three groups, the middle one empty. The value 7 is not a named item type, and the expected
    // "button:c" shows that such an item is built as a plain button.
    TopNavButtonGroupView view(
        {{item(QStringLiteral("a"), TopNavItemType::Button), item(QStringLiteral("b"), TopNavItemType::Menu)},
         {},
         {item(QStringLiteral("c"), TopNavItemType(7))}},
        [&](TopNavToolButton* b) { announced.push_back(QStringLiteral("button:") + b->id()); },
        [&](TopNavButtonMenu* m) { announced.push_back(QStringLiteral("menu:") + m->currentButtonId()); },
        clicks.handler(), nullptr);
    EXPECT_EQ(announced, (std::vector<QString>{QStringLiteral("button:a"), QStringLiteral("menu:b-1"),
                                               QStringLiteral("button:c")}));
    int lines = 0;
    // Separators are recognised by their size of 1 by 36. Two non-empty groups need one line
    // between them.
    for (QFrame* frame : view.findChildren<QFrame*>())
        if (frame->size() == QSize(1, 36))
            ++lines;
    EXPECT_EQ(lines, 1) << "the empty group adds no separator";
    // Every created widget reports through the view's click handler.
    view.show();
    QApplication::processEvents();
    for (QWidget* child : view.findChildren<QWidget*>()) {
        if (auto* button = dynamic_cast<TopNavToolButton*>(child))
            button->onButtonClicked();
    }
    // Buttons "a" and "c" report; the menu is not a TopNavToolButton, so the cast skips it.
    EXPECT_EQ(clicks.seen.size(), 2u);
    const QString dir = qEnvironmentVariable("VELMORA_TEST_SCREENSHOTS");
    // An unset variable reads as an empty string, so the picture is written only on request.
    if (!dir.isEmpty()) {
        QWidget backdrop;
        backdrop.setStyleSheet(QStringLiteral("background: #111418;"));
        view.setParent(&backdrop);
        backdrop.resize(view.sizeHint() + QSize(20, 20));
        view.move(10, 10);
        backdrop.show();
        QApplication::processEvents();
        backdrop.grab().save(dir + QStringLiteral("/top_nav_groups.png"));
        // Detaches the view before backdrop goes out of scope, since a QWidget deletes its
        // children and the view lives on the stack.
        view.setParent(nullptr);
    }

    // Null callbacks are accepted, and groups that are all empty create no child widgets.
    TopNavButtonGroupView none({{}, {}}, nullptr, nullptr, nullptr, nullptr);
    EXPECT_TRUE(none.findChildren<QWidget*>().isEmpty());
}

TEST(GridLayoutPopup, NineChoicesAndPlacementInsideTheScreen)
{
    GridLayoutPopup popup(nullptr);
    std::vector<std::pair<int, int>> chosen;
    popup.setLayoutSelectedHandler([&](int rows, int cols) { chosen.emplace_back(rows, cols); });
    // The children come back in creation order, row by row: index 3 is row 2, column 1, and index
    // 8 is row 3, column 3.
    const auto buttons = popup.findChildren<QPushButton*>();
    ASSERT_EQ(buttons.size(), 9);
    EXPECT_EQ(buttons[3]->text(), QStringLiteral("2 X 1"));
    EXPECT_EQ(buttons[8]->text(), QStringLiteral("3 X 3"));
    popup.show();
    buttons[8]->click();
    // click() also works on a hidden button, so the second choice is reported whether or not the
    // first one closed the popup.
    buttons[3]->click();
    EXPECT_EQ(chosen, (std::vector<std::pair<int, int>>{{3, 3}, {2, 1}}));
    EXPECT_FALSE(popup.isVisible());

    const QRect area(0, 0, 1000, 800); // right 999, bottom 799
    const QSize size(158, 300);
    // Worked with the area's right edge at 999 and bottom at 799. An anchor y of 699 plus 300
    // passes 799, so the popup flips to 699 - 300 - 56 = 343; an anchor y of 600 flips to 244 in
    // the same way. An x of 900 plus 158 passes 999 and is pulled back to 841, and an x of -40 is
    // raised to 0.
    const struct {
        const char* name;
        QPoint anchor;
        QPoint expected;
    } cases[] = {
        {"fits", {100, 100}, {100, 100}},
        {"near the bottom flips above", {100, 699}, {100, 699 - 300 - 56}},
        {"near the right edge", {900, 100}, {999 - 158, 100}},
        {"left of the area", {-40, 100}, {0, 100}},
        {"flipped above the top", {100, 600}, {100, 244}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(top_nav::popupPosition(c.anchor, size, area), c.expected) << c.name;
}
