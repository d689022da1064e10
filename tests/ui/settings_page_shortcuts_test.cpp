/*
 * Tests the shortcuts section of the settings page, first its small controls on their own and then
 * the whole section on a live page. The section tests push row data with updateShortcutRows, act
 * on the resulting widgets with simulated input, and compare the callbacks recorded in the
 * fixture's log or the widgets shown afterwards. Several tests play the owner and push new rows
 * from inside a callback. A push replaces the row widgets, so flushDeletes runs and the widgets
 * are looked up again before the next widget check.
 */
#include "settings_page_test_support.h"

#include "common/utils/resource_paths.h"

#include <QEnterEvent>
#include <QFrame>
#include <QKeyEvent>

using namespace settings_test;

namespace {

using SettingsPageShortcuts = PageFixture;

// Without keys, the row gets Ctrl plus the id in upper case: id "a" shows Ctrl and A. An empty
// list means "use the default" here, so a test that wants no keycap texts must clear the field
// afterwards.
SettingsShortcutPreviewRowData keyboardRow(const QString& group, const QString& id, const QStringList& keys = {})
{
    SettingsShortcutPreviewRowData row;
    row.groupTitle = group;
    row.id = id;
    row.title = QStringLiteral("Title ") + id;
    row.description = QStringLiteral("Description ") + id;
    row.keycapTexts = keys.isEmpty() ? QStringList{QStringLiteral("Ctrl"), id.toUpper()} : keys;
    row.changeable = true;
    return row;
}

// The modifier values do not follow the list order: Alt stands third but has the value 3, and
// Shift stands last with 2. A test that picks by caption therefore has to expect the option's
// value, not its position. The action options give only value and caption; this helper names no
// icon for them.
SettingsShortcutPreviewRowData pointerRow(const QString& id, int modifier, int action, bool actionEnabled)
{
    SettingsShortcutPreviewRowData row;
    row.groupTitle = text("settings.shortcuts.group.image");
    row.id = id;
    row.title = QStringLiteral("Pointer ") + id;
    row.pointerRow = true;
    row.modifierValue = modifier;
    row.modifierOptions = {{0, QStringLiteral("None")}, {1, QStringLiteral("Ctrl")}, {3, QStringLiteral("Alt")},
                           {2, QStringLiteral("Shift")}};
    row.actionValue = action;
    row.actionOptions = {{0, QStringLiteral("Left drag")}, {1, QStringLiteral("Right drag")}};
    row.actionEnabled = actionEnabled;
    return row;
}

// The shortcut section's group containers, top to bottom: (heading, row titles).
std::vector<std::pair<QString, QStringList>> groupsShown(const SettingsPage& page)
{
    // An empty result means that the section itself was not found. A section without rows still
    // gives one entry, a heading with no titles.
    std::vector<std::pair<QString, QStringList>> groups;
    QWidget* section = nullptr;
    for (QStackedWidget* stack : page.findChildren<QStackedWidget*>())
        for (int i = 0; i < stack->count(); ++i)
            if (stack->widget(i)->property("sectionIndex").toInt() == 1)
                section = stack->widget(i);
    // A page without the sectionIndex property reads as 0 through toInt(), so it cannot be
    // mistaken for section 1.
    if (!section)
        return groups;
    QList<QLabel*> headings = section->findChildren<QLabel*>(QStringLiteral("settingsSectionGroupHeading"));
    // findChildren follows the object tree, which need not match the layout. The headings sit in
    // different parents, so their own y() values cannot be compared; mapping to the window gives
    // them a common origin.
    std::sort(headings.begin(), headings.end(), [](QLabel* a, QLabel* b) {
        return a->mapTo(a->window(), QPoint()).y() < b->mapTo(b->window(), QPoint()).y();
    });
    for (QLabel* heading : headings) {
        QStringList titles;
        // The card is searched for below the heading's parent, so this relies on each group having
        // its own container around heading and card. With a container shared by several groups,
        // every heading would find the same first card.
        auto* card = heading->parentWidget()->findChild<QFrame*>(QStringLiteral("settingsTable"));
        if (card)
            for (QLabel* title : card->findChildren<QLabel*>(QStringLiteral("settingsRowTitle")))
                titles.append(title->text());
        // Only the headings are sorted by position; the titles stay in the order in which the
        // card's children are found.
        groups.emplace_back(heading->text(), titles);
    }
    return groups;
}

// Finds the button through the row's title, so the row must have been made with the "Title "
// prefix. Returns null when the row is absent and also when it does not hold exactly one such
// button. The pointer is good only until the next push, so callers fetch it again instead of
// keeping it.
ShortcutActionButton* changeButtonOf(const SettingsPage& page, const QString& id)
{
    QWidget* row = rowOfTitle(page, QStringLiteral("Title ") + id);
    if (!row)
        return nullptr;
    const auto buttons = controlsOf<ShortcutActionButton>(*row);
    return buttons.size() == 1 ? buttons.first() : nullptr;
}

// Sorting by x() gives the reading order only while all keycaps of a row share one parent, because
// x() is relative to the parent.
QStringList keycapsOf(QWidget* row)
{
    QList<QLabel*> caps = row->findChildren<QLabel*>(QStringLiteral("settingsShortcutKeycap"));
    std::sort(caps.begin(), caps.end(), [](QLabel* a, QLabel* b) { return a->x() < b->x(); });
    QStringList texts;
    for (QLabel* cap : caps)
        texts.append(cap->text());
    return texts;
}

// Delivers the event straight to the widget, so the hover state changes without moving the real
// pointer.
void sendEnter(QWidget* widget)
{
    QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), widget->mapToGlobal(QPointF(2, 2)));
    QApplication::sendEvent(widget, &enter);
}

// A leave event has no position, so a plain QEvent of that type is enough.
void sendLeave(QWidget* widget)
{
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(widget, &leave);
}

} // namespace

// ---- Row controls ---------------------------------------------------------------------------

TEST(ShortcutRowControls, ShortcutTextSplitsIntoKeycaps)
{
    // The plus sign separates keys, blanks around a key are trimmed and empty parts are dropped.
    // Only a text that is nothing but a plus, after trimming, counts as the plus key: "+" gives
    // one keycap, while "Ctrl++" gives just Ctrl. A blank text gives no keycaps at all.
    const struct {
        const char* text;
        QStringList keys;
    } cases[] = {
        {"Ctrl+Shift+,", {"Ctrl", "Shift", ","}},
        {" Ctrl + Shift + , ", {"Ctrl", "Shift", ","}},
        {"Ctrl+T", {"Ctrl", "T"}},
        {"R", {"R"}},
        {"+", {"+"}},
        {" + ", {"+"}},
        {"Ctrl++", {"Ctrl"}},
        {"Ctrl+ +Alt", {"Ctrl", "Alt"}},
        {"", {}},
        {"   ", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(settings_page::splitShortcutTextToKeys(QString::fromUtf8(c.text)), c.keys) << c.text;
}

TEST(ShortcutRowControls, TintedIconFollowsTheRatioAndTakesOneColour)
{
    const QColor tint(QStringLiteral("#D7DCE2"));
    // The side is in device pixels: 14 logical pixels at ratio 1.5 must give a pixmap 21 pixels
    // wide, which still reports the ratio 1.5 so that it is drawn at 14.
    const struct {
        qreal ratio;
        int side;
    } cases[] = {{1.0, 14}, {1.5, 21}, {2.0, 28}};
    for (const auto& c : cases) {
        const QPixmap pixmap = settings_page::tintedSvgPixmap(QStringLiteral("mouse_left_click_outline.svg"), QSize(14, 14), tint, c.ratio);
        ASSERT_FALSE(pixmap.isNull()) << c.ratio;
        EXPECT_EQ(pixmap.size(), QSize(c.side, c.side)) << c.ratio;
        EXPECT_DOUBLE_EQ(pixmap.devicePixelRatio(), c.ratio);
        const QImage image = pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
        int opaque = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QColor colour = image.pixelColor(x, y);
                // Pixels on the edge of the drawing are only partly covered, and their colour can
                // shift by rounding when alpha is multiplied in and out again. Only almost opaque
                // pixels are compared with the tint.
                if (colour.alpha() < 250)
                    continue;
                ++opaque;
                EXPECT_EQ(colour.name(), tint.name().toLower());
            }
        // Without this count, a fully transparent image would pass the colour loop, since nothing
        // in it would be compared.
        EXPECT_GT(opaque, 0) << c.ratio;
    }
    // A name that resolves to no file and a missing name both give a null pixmap, not a blank one
    // of the requested size, so a caller can tell that there is no icon to make room for.
    EXPECT_TRUE(settings_page::tintedSvgPixmap(QStringLiteral("no_such_icon.svg"), QSize(14, 14), tint, 1.0).isNull());
    EXPECT_TRUE(settings_page::tintedSvgPixmap(QString(), QSize(14, 14), tint, 1.0).isNull());
}

TEST(ShortcutRowControls, KeycapFitsItsTextAndIsNeverNarrowerThanItsHeight)
{
    SettingsPage page; // keycaps take their font from the page's style sheet
    // The keycap needs a parent inside the page, because a style sheet only reaches the
    // descendants of the widget that carries it.
    QWidget* host = page.findChild<QWidget*>(QStringLiteral("settingsDetail"));
    for (const char* key : {"Ctrl", "PageDown", ",", "R"}) {
        QLabel* cap = settings_page::createShortcutKeycap(QString::fromUtf8(key), host);
        EXPECT_EQ(cap->objectName(), QStringLiteral("settingsShortcutKeycap"));
        EXPECT_EQ(cap->minimumHeight(), 28);
        EXPECT_EQ(cap->maximumHeight(), 28);
        EXPECT_EQ(cap->alignment(), Qt::AlignCenter);
        EXPECT_EQ(cap->font().pixelSize(), 12) << "the style sheet's font is applied before measuring";
        const int advance = cap->fontMetrics().horizontalAdvance(QString::fromUtf8(key));
        // The text gets 16 pixels of padding in total, with the keycap's height as the lower
        // bound. An advance of 7 would come to 23 and is raised to 28; an advance of 30 gives 46.
        EXPECT_EQ(cap->minimumWidth(), std::max(advance + 16, 28)) << key;
        EXPECT_EQ(cap->textInteractionFlags(), Qt::NoTextInteraction);
    }
}

TEST(ShortcutRowControls, ActionButtonClicksOnlyOnALeftPressAndReleaseInside)
{
    QWidget host;
    host.resize(200, 60);
    ShortcutActionButton button(QStringLiteral("Change"), &host);
    button.setGeometry(10, 10, 96, 28);
    int clicks = 0;
    button.clickedHandler = [&] { ++clicks; };
    host.show();
    QApplication::processEvents();

    // Both points are in the button's own coordinates. The button is 96 wide, so x = 48 is its
    // middle and x = 140 lies beyond its right edge.
    const QPoint inside(48, 14);
    const QPoint outside(140, 14);
    // All cases use the same button one after the other. The loop resets the count, and its check
    // that the button is no longer pressed also guarantees a neutral start for the next case.
    struct Case {
        const char* what;
        std::function<void()> act;
        int clicks;
    } cases[] = {
        {"left click", [&] { QTest::mouseClick(&button, Qt::LeftButton, {}, inside); }, 1},
        {"right click", [&] { QTest::mouseClick(&button, Qt::RightButton, {}, inside); }, 0},
        {"press inside, release outside",
         [&] {
             QTest::mousePress(&button, Qt::LeftButton, {}, inside);
             EXPECT_TRUE(button.isPressed());
             QTest::mouseRelease(&button, Qt::LeftButton, {}, outside);
         },
         0},
        {"press inside, leave, release inside",
         [&] {
             QTest::mousePress(&button, Qt::LeftButton, {}, inside);
             // Leaving cancels the press for good: coming back and releasing inside must not count
             // as a click.
             sendLeave(&button);
             EXPECT_FALSE(button.isPressed());
             QTest::mouseRelease(&button, Qt::LeftButton, {}, inside);
         },
         0},
        {"release without press", [&] { QTest::mouseRelease(&button, Qt::LeftButton, {}, inside); }, 0},
    };
    for (const Case& c : cases) {
        clicks = 0;
        c.act();
        EXPECT_EQ(clicks, c.clicks) << c.what;
        EXPECT_FALSE(button.isPressed()) << c.what;
    }
    button.clickedHandler = {};
    QTest::mouseClick(&button, Qt::LeftButton, {}, inside); // no handler: nothing happens

    // Hover and press change the fill.
    const auto fill = [&] { return button.grab().toImage().pixelColor(4, 14).name(); };
    // grab() renders the button in its present state, so each colour can be read right after the
    // event without waiting for a repaint.
    EXPECT_EQ(fill(), QStringLiteral("#242a32"));
    sendEnter(&button);
    EXPECT_EQ(fill(), QStringLiteral("#2a313a"));
    QTest::mousePress(&button, Qt::LeftButton, {}, inside);
    EXPECT_EQ(fill(), QStringLiteral("#303742"));
    // The release ends the pressed state and the leave ends the hover state; both are needed to
    // get back to the first colour.
    QTest::mouseRelease(&button, Qt::LeftButton, {}, inside);
    sendLeave(&button);
    EXPECT_EQ(fill(), QStringLiteral("#242a32"));
}

TEST(ShortcutRowControls, SelectButtonShowsChoosesAndReportsValues)
{
    // The caption offset and the icon checks below depend on both files being found. Stopping here
    // shows a missing resource as the cause, not a wrong layout.
    ASSERT_FALSE(common::utils::resolveIconPath(QStringLiteral("mouse_left_click_outline.svg")).isEmpty());
    ASSERT_FALSE(common::utils::resolveIconPath(QStringLiteral("mouse_right_click_outline.svg")).isEmpty());
    QWidget host;
    host.resize(300, 200);
    ShortcutSelectButton select({{0, QStringLiteral("Left drag"), QStringLiteral("mouse_left_click_outline.svg")},
                                 {1, QStringLiteral("Right drag"), QStringLiteral("mouse_right_click_outline.svg")}},
                                7, &host);
    select.setGeometry(20, 20, 116, 28);
    std::vector<int> chosen;
    select.valueChosenHandler = [&](int value) { chosen.push_back(value); };
    host.show();
    QApplication::processEvents();

    // No option has the value 7: the first is shown, with its icon.
    ASSERT_NE(select.shownOption(), nullptr);
    EXPECT_EQ(select.shownOption()->text, QStringLiteral("Left drag"));
    // 34 is the caption's start with an icon in front of it; without one it is 10, as the next
    // test shows.
    EXPECT_EQ(select.captionStart(), 34);

    // The popup does not exist before the first opening, so null proves here that the right button
    // did nothing. Once created it is kept and only hidden, which is why the later checks ask for
    // isVisible() instead.
    releaseInside(&select, Qt::RightButton);
    EXPECT_EQ(select.popupFrame(), nullptr);
    releaseInside(&select);
    ASSERT_NE(select.popupFrame(), nullptr);
    EXPECT_EQ(select.popupFrame()->objectName(), QStringLiteral("settingsShortcutSelectPopup"));
    // The popup is as wide as the button. Its height of 64 for two options matches 32 per option.
    EXPECT_EQ(select.popupFrame()->size(), QSize(116, 64));
    // The popup is placed in global coordinates: 28 is the button's height and 4 the gap below it.
    EXPECT_EQ(select.popupFrame()->pos(), select.mapToGlobal(QPoint(0, 28 + 4)));
    ASSERT_EQ(select.popupList()->count(), 2);
    EXPECT_FALSE(select.popupList()->item(1)->icon().isNull());
    // The option's value travels with the list item under this role, so a choice does not depend
    // on the item's row number.
    EXPECT_EQ(select.popupList()->item(1)->data(Qt::UserRole + 1).toInt(), 1);

    ASSERT_TRUE(clickPopupItem(select.popupList(), QStringLiteral("Right drag")));
    EXPECT_FALSE(select.popupFrame()->isVisible());
    EXPECT_EQ(select.value(), 1);
    // Choosing what is shown reports it again.
    releaseInside(&select);
    ASSERT_TRUE(clickPopupItem(select.popupList(), QStringLiteral("Right drag")));
    // The handler reports every choice, not every change, so an owner that only cares about
    // changes has to compare the values itself.
    EXPECT_EQ(chosen, (std::vector<int>{1, 1}));

    // Disabled: grey colours, no popup, no change.
    select.setEnabled(false);
    const QImage image = select.grab().toImage();
    // The first point samples the fill just inside the top left corner, the second the border line
    // along the top edge.
    EXPECT_EQ(image.pixelColor(6, 3).name(), QStringLiteral("#242a32"));
    EXPECT_EQ(image.pixelColor(60, 0).name(), QStringLiteral("#3f4854"));
    releaseInside(&select);
    EXPECT_FALSE(select.popupFrame()->isVisible());
    EXPECT_EQ(chosen.size(), 2u);
}

TEST(ShortcutRowControls, MissingIconLeavesNoGapAndAnEmptyListOpensOneRow)
{
    QWidget host;
    host.resize(300, 200);
    // One option names an icon that cannot be found and the other names none. Both must lay out
    // alike, with the caption at 10 instead of 34.
    ShortcutSelectButton missing({{0, QStringLiteral("None"), QStringLiteral("no_such_icon.svg")}}, 0, &host);
    ShortcutSelectButton plain({{0, QStringLiteral("None"), QString()}}, 0, &host);
    ShortcutSelectButton empty({}, 0, &host);
    empty.setGeometry(10, 100, 52, 28);
    host.show();
    EXPECT_EQ(missing.captionStart(), 10);
    EXPECT_EQ(plain.captionStart(), 10);
    // With no options there is nothing to fall back on, so shownOption() returns null and callers
    // must check it before reading text or icon.
    EXPECT_EQ(empty.shownOption(), nullptr);
    releaseInside(&empty);
    ASSERT_NE(empty.popupFrame(), nullptr);
    // The height stays at one row of 32 although the list has no items; otherwise the popup would
    // open with no height.
    EXPECT_EQ(empty.popupFrame()->size(), QSize(52, 32));
    EXPECT_EQ(empty.popupList()->count(), 0);
}

// ---- Section --------------------------------------------------------------------------------

TEST_F(SettingsPageShortcuts, HeaderAndRestoreButton)
{
    page->selectSection(1);
    EXPECT_TRUE(labelWithText(*currentSection(), QStringLiteral("Shortcuts")) != nullptr);
    auto* restore = page->findChild<QPushButton*>(QStringLiteral("settingsShortcutActionButton"));
    ASSERT_NE(restore, nullptr);
    EXPECT_EQ(restore->text(), QStringLiteral("Restore default shortcuts"));
    QTest::mouseClick(restore, Qt::LeftButton);
    ASSERT_EQ(log.calls.size(), 1u);
    EXPECT_EQ(log.calls[0].first, "restoreDefaults");

    // The owner answers with the default rows from inside the click.
    page->updateRestoreDefaultShortcutsClickedCallback([this] { page->updateShortcutRows(defaultShortcutRows()); });
    // The callback set above replaces the log's own, so this click is not recorded. It also
    // replaces the rows while the click is still being delivered.
    QTest::mouseClick(restore, Qt::LeftButton);
    flushDeletes();
    EXPECT_EQ(groupsShown(*page).size(), 2u);
    page->updateRestoreDefaultShortcutsClickedCallback({});
    QTest::mouseClick(restore, Qt::LeftButton);
    // Still the single entry from the first click: the second went to the replacement callback,
    // and the third found none.
    EXPECT_EQ(log.calls.size(), 1u);
}

TEST_F(SettingsPageShortcuts, RowsAreGroupedByTitleInTheOrderOfTheirFirstRow)
{
    const QString other = text("settings.shortcuts.group.other");
    EXPECT_EQ(other, QStringLiteral("Other"));
    // Rows with the same title are gathered even when another group stands between them, and a
    // group takes the place of its first row. In the last case "x" has no title and opens Other,
    // so "y" lands beside it, ahead of B. With no rows at all, Other remains as an empty group.
    const struct {
        const char* what;
        QList<SettingsShortcutPreviewRowData> rows;
        std::vector<std::pair<QString, QStringList>> groups;
    } cases[] = {
        {"no rows", {}, {{other, {}}}},
        {"A B A",
         {keyboardRow("A", "a1"), keyboardRow("B", "b1"), keyboardRow("A", "a2")},
         {{"A", {"Title a1", "Title a2"}}, {"B", {"Title b1"}}}},
        {"empty title joins Other",
         {keyboardRow("", "x"), keyboardRow("B", "b1"), keyboardRow(other, "y")},
         {{other, {"Title x", "Title y"}}, {"B", {"Title b1"}}}},
    };
    // The same page takes all the cases, so this also shows that a push replaces the earlier
    // groups and does not add to them.
    for (const auto& c : cases) {
        page->updateShortcutRows(c.rows);
        flushDeletes();
        EXPECT_EQ(groupsShown(*page), c.groups) << c.what;
    }
    // The empty state is a bordered card with no row.
    page->updateShortcutRows({});
    flushDeletes();
    const auto groups = groupsShown(*page);
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_TRUE(groups[0].second.isEmpty());
}

TEST_F(SettingsPageShortcuts, KnownGroupsCarryTheirDescriptions)
{
    page->updateShortcutRows(defaultShortcutRows());
    flushDeletes();
    const auto groups = groupsShown(*page);
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].first, QStringLiteral("General shortcuts"));
    EXPECT_EQ(groups[0].second.size(), 4);
    EXPECT_EQ(groups[1].first, QStringLiteral("Image shortcuts"));
    EXPECT_EQ(groups[1].second.size(), 6);
    // The search covers the whole page, so the comparison also proves that no other group shows a
    // description.
    const auto descriptions = page->findChildren<QLabel*>(QStringLiteral("settingsSectionGroupDescription"));
    QStringList texts;
    for (QLabel* label : descriptions)
        texts.append(label->text());
    // The order in which the labels are found does not matter here; sorting makes the comparison
    // depend on the texts alone.
    texts.sort();
    EXPECT_EQ(texts, (QStringList{
                         QStringLiteral("Controls the settings page, left and right side panels, and tool panel visibility."),
                         QStringLiteral("Used for reading navigation, view reset, and mouse drag operations on images.")}));
}

TEST_F(SettingsPageShortcuts, KeyboardRowsShowKeycapsPillConflictAndChange)
{
    SettingsShortcutPreviewRowData fromText = keyboardRow("G", "t");
    // With the id "t" the helper has already filled in Ctrl and T, the same keys as the text set
    // below. Unless they are cleared, the keycap check would pass without the text ever being
    // split.
    fromText.keycapTexts.clear();
    fromText.shortcutText = QStringLiteral("Ctrl+T");
    fromText.description.clear();
    SettingsShortcutPreviewRowData clash = keyboardRow("G", "c", {QStringLiteral("R")});
    clash.conflict = true;
    clash.pointerText = QStringLiteral("Drag");
    clash.pointerIconName = QStringLiteral("mouse_left_click_outline.svg");
    SettingsShortcutPreviewRowData fixed = keyboardRow("G", "f");
    // A fixed row keeps its keycaps and loses only the Change button.
    fixed.changeable = false;
    page->updateShortcutRows({fromText, clash, fixed});
    page->selectSection(1);
    flushDeletes();

    QWidget* textRow = rowOfTitle(*page, QStringLiteral("Title t"));
    ASSERT_NE(textRow, nullptr);
    // 58 is the full row height, so the title's centre is expected at 29 below; the tolerance of 1
    // absorbs rounding for odd and even label heights.
    EXPECT_EQ(textRow->height(), 58);
    EXPECT_EQ(keycapsOf(textRow), (QStringList{QStringLiteral("Ctrl"), QStringLiteral("T")}));
    EXPECT_TRUE(textRow->findChildren<QLabel*>(QStringLiteral("settingsShortcutDescription")).isEmpty());
    // A title alone sits in the middle of the row.
    QLabel* title = labelWithText(*textRow, QStringLiteral("Title t"));
    EXPECT_NEAR(title->mapTo(textRow, title->rect().center()).y(), 29, 1);
    EXPECT_TRUE(textRow->findChildren<QLabel*>(QStringLiteral("settingsConflictLabel")).isEmpty());
    ASSERT_NE(changeButtonOf(*page, QStringLiteral("t")), nullptr);
    EXPECT_EQ(changeButtonOf(*page, QStringLiteral("t"))->caption(), QStringLiteral("Change"));
    EXPECT_EQ(changeButtonOf(*page, QStringLiteral("t"))->size(), QSize(96, 28));

    QWidget* clashRow = rowOfTitle(*page, QStringLiteral("Title c"));
    ASSERT_NE(clashRow, nullptr);
    const auto conflicts = clashRow->findChildren<QLabel*>(QStringLiteral("settingsConflictLabel"));
    ASSERT_EQ(conflicts.size(), 1);
    EXPECT_EQ(conflicts[0]->text(), QStringLiteral("Conflict"));
    EXPECT_EQ(conflicts[0]->palette().color(QPalette::WindowText).name(), QStringLiteral("#ffb05c"));
    // Between the texts and the keycaps.
    QLabel* clashTitle = labelWithText(*clashRow, QStringLiteral("Title c"));
    QLabel* cap = clashRow->findChild<QLabel*>(QStringLiteral("settingsShortcutKeycap"));
    const int conflictX = conflicts[0]->mapTo(clashRow, QPoint()).x();
    // The label has to start at or beyond the first pixel after the title. With a title at 16 that
    // is 60 wide, the last title pixel is 75 and the label may start at 76.
    EXPECT_GT(conflictX, clashTitle->mapTo(clashRow, QPoint()).x() + clashTitle->width() - 1);
    // This row has the single key R, so the first keycap found is the only one and no sorting is
    // needed.
    EXPECT_LT(conflictX, cap->mapTo(clashRow, QPoint()).x());
    auto* pill = clashRow->findChild<QWidget*>(QStringLiteral("settingsShortcutPointerPill"));
    ASSERT_NE(pill, nullptr);
    EXPECT_GT(pill->mapTo(clashRow, QPoint()).x(), cap->mapTo(clashRow, QPoint()).x());
    auto* icon = pill->findChild<QLabel*>(QStringLiteral("settingsShortcutPointerIcon"));
    ASSERT_NE(icon, nullptr);
    EXPECT_FALSE(icon->pixmap().isNull());
    EXPECT_TRUE(labelWithText(*pill, QStringLiteral("Drag")) != nullptr);

    QWidget* fixedRow = rowOfTitle(*page, QStringLiteral("Title f"));
    EXPECT_TRUE(controlsOf<ShortcutActionButton>(*fixedRow).isEmpty());
    EXPECT_EQ(keycapsOf(fixedRow), (QStringList{QStringLiteral("Ctrl"), QStringLiteral("F")}));
}

TEST_F(SettingsPageShortcuts, CaptureForwardsEveryKeyUntilTheRowStopsCapturing)
{
    // A stand-in for the owner: Change starts capturing that row, a key ends it.
    QString capturing;
    const QList<SettingsShortcutPreviewRowData> base{keyboardRow("G", "a"), keyboardRow("G", "b")};
    const auto push = [&] {
        // Each push starts from the unmarked base rows, so at most one row is marked. While the
        // capturing id is empty no row is, because both rows have an id.
        QList<SettingsShortcutPreviewRowData> rows = base;
        for (auto& row : rows)
            row.capturing = row.id == capturing;
        page->updateShortcutRows(rows);
    };
    page->updateShortcutChangeClickedCallback([&](const QString& id) {
        // This callback replaces the log's own, so it has to record the click itself. The id must
        // be stored before push() runs, since push() reads it to mark the row.
        log.add("shortcutChange", {id});
        capturing = id;
        push(); // answered inside the click, which rebuilds the rows under the button
    });
    push();
    page->selectSection(1);
    flushDeletes();

    QTest::mouseClick(changeButtonOf(*page, QStringLiteral("a")), Qt::LeftButton);
    flushDeletes();
    EXPECT_EQ(page->editingShortcutId(), QStringLiteral("a"));
    EXPECT_EQ(page->window()->focusWidget(), page) << "key presses reach the page";
    EXPECT_EQ(changeButtonOf(*page, QStringLiteral("a"))->caption(), QStringLiteral("Press shortcut"));
    EXPECT_EQ(changeButtonOf(*page, QStringLiteral("b"))->caption(), QStringLiteral("Change"));

    log.clear();
    // Escape, Backspace and a lone Shift are in the list because a page might be tempted to treat
    // them itself. They must be passed on like other keys; what they mean is the owner's decision.
    const struct {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
    } keys[] = {{Qt::Key_Escape, Qt::NoModifier},
                {Qt::Key_A, Qt::ControlModifier | Qt::ShiftModifier},
                {Qt::Key_Shift, Qt::ShiftModifier},
                {Qt::Key_Backspace, Qt::NoModifier},
                {Qt::Key_5, Qt::NoModifier}};
    // The event's own modifiers are forwarded (Qt leaves a lone modifier key's own flag out).
    std::vector<QVariantList> expected;
    for (const auto& k : keys) {
        QKeyEvent press(QEvent::KeyPress, k.key, k.modifiers);
        // A new key event starts out accepted. Ignoring it first makes the later check prove that
        // the page accepted it.
        press.ignore();
        QApplication::sendEvent(page, &press);
        EXPECT_TRUE(press.isAccepted()) << k.key;
        // For the lone Shift press the event was built with the Shift flag, but modifiers()
        // returns none, so 0 is expected. Taking the constructor's argument from the table instead
        // would expect the wrong value.
        expected.push_back({QStringLiteral("a"), int(k.key), int(press.modifiers().toInt())});
    }
    ASSERT_EQ(log.calls.size(), std::size(keys));
    for (std::size_t i = 0; i < std::size(keys); ++i) {
        EXPECT_EQ(log.calls[i].first, "shortcutKey");
        EXPECT_EQ(log.calls[i].second, expected[i]) << keys[i].key;
    }
    // The expected values above come from the events themselves; this one is written out, so a
    // flag lost on both sides would still show.
    EXPECT_EQ(log.calls[1].second.value(2).toInt(), int((Qt::ControlModifier | Qt::ShiftModifier).toInt()));
    // Keys typed through the focus path arrive too.
    log.clear();
    QTest::keyClick(page, Qt::Key_K);
    // keyClick sends a press and a release, so one entry means that only the press is forwarded.
    ASSERT_EQ(log.calls.size(), 1u);
    EXPECT_EQ(log.calls[0].second, (QVariantList{QStringLiteral("a"), int(Qt::Key_K), 0}));

    // Change on another row moves the capture there.
    QTest::mouseClick(changeButtonOf(*page, QStringLiteral("b")), Qt::LeftButton);
    flushDeletes();
    EXPECT_EQ(page->editingShortcutId(), QStringLiteral("b"));
    log.clear();
    QTest::keyClick(page, Qt::Key_R);
    ASSERT_EQ(log.calls.size(), 1u);
    EXPECT_EQ(log.calls[0].second.value(0).toString(), QStringLiteral("b"));

    // The owner ends the capture: later keys are no longer forwarded.
    capturing.clear();
    push();
    flushDeletes();
    // A push in which no row is marked is how the owner ends a capture; the page needs no separate
    // call for it.
    EXPECT_TRUE(page->editingShortcutId().isEmpty());
    log.clear();
    QTest::keyClick(page, Qt::Key_R);
    EXPECT_TRUE(log.calls.empty());
    EXPECT_EQ(changeButtonOf(*page, QStringLiteral("b"))->caption(), QStringLiteral("Change"));
}

TEST_F(SettingsPageShortcuts, RememberedRowIsDroppedWhenPushesDoNotMarkIt)
{
    page->selectSection(1);
    // A click makes the page remember the row at once, before any answer from the owner. The next
    // push then decides: the id survives only if that same row is marked. If "b" is marked
    // instead, "a" is dropped and "b" is not taken over, because only a click on Change sets the
    // id.
    const struct {
        const char* what;
        QString capturingRow; // in the rows pushed after Change on "a"
        QString remembered;
    } cases[] = {
        {"the same row captures", QStringLiteral("a"), QStringLiteral("a")},
        {"another row captures", QStringLiteral("b"), QString()},
        {"no row captures", QString(), QString()},
    };
    for (const auto& c : cases) {
        page->updateShortcutChangeClickedCallback({}); // the owner does not answer the click
        // No row is marked in this push, so it also clears an id left over from the previous case.
        page->updateShortcutRows({keyboardRow("G", "a"), keyboardRow("G", "b")});
        flushDeletes();
        QTest::mouseClick(changeButtonOf(*page, QStringLiteral("a")), Qt::LeftButton);
        EXPECT_EQ(page->editingShortcutId(), QStringLiteral("a")) << c.what;
        QList<SettingsShortcutPreviewRowData> rows{keyboardRow("G", "a"), keyboardRow("G", "b")};
        for (auto& row : rows)
            row.capturing = row.id == c.capturingRow;
        page->updateShortcutRows(rows);
        // The id is state of the page and not of a row widget, so it can be read before the old
        // widgets are flushed.
        EXPECT_EQ(page->editingShortcutId(), c.remembered) << c.what;
    }
    // Without a key callback, presses go to the base class even while an id is remembered.
    flushDeletes();
    page->updateShortcutKeyPressedCallback({});
    QTest::mouseClick(changeButtonOf(*page, QStringLiteral("a")), Qt::LeftButton);
    QKeyEvent press(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier);
    QApplication::sendEvent(page, &press);
    // QWidget's own key handler ignores the event, so an unaccepted event shows that the page did
    // not keep the key.
    EXPECT_FALSE(press.isAccepted());
    // A row without id is never captured for.
    SettingsShortcutPreviewRowData anonymous = keyboardRow("G", "a");
    // The title stays "Title a", so the button can still be found after the id is gone.
    anonymous.id.clear();
    page->updateShortcutRows({anonymous});
    flushDeletes();
    // The key callback was removed above. It has to be back, or the empty log at the end would
    // prove nothing about the missing id.
    log.attach(*page);
    QTest::mouseClick(changeButtonOf(*page, QStringLiteral("a")), Qt::LeftButton);
    EXPECT_TRUE(page->editingShortcutId().isEmpty());
    log.clear();
    QTest::keyClick(page, Qt::Key_A);
    EXPECT_TRUE(log.calls.empty());
}

TEST_F(SettingsPageShortcuts, PointerRowsReportModifierAndActionChoices)
{
    // The owner pushes fresh rows from inside every choice, as the controller does.
    int modifier = 0;
    // The two variables hold the owner's state, and every push builds the row from them. The
    // action selector is enabled only while the modifier is not 0.
    int action = 0;
    const auto push = [&] { page->updateShortcutRows({pointerRow(QStringLiteral("Pan"), modifier, action, modifier != 0)}); };
    page->updatePointerModifierChangedCallback([&](const QString& id, int value) {
        log.add("pointerModifier", {id, value});
        // The value is stored before the push, or the rebuilt selector would show the old choice
        // again. The push replaces the very selector whose handler is running.
        modifier = value;
        push();
    });
    page->updatePointerActionChangedCallback([&](const QString& id, int value) {
        log.add("pointerAction", {id, value});
        action = value;
        push();
    });
    push();
    page->selectSection(1);
    flushDeletes();

    // Looks the selectors up anew on each call, because every choice rebuilds the row. The
    // modifier selector comes first, the action selector second.
    const auto selects = [&] {
        QWidget* row = rowOfTitle(*page, QStringLiteral("Pointer Pan"));
        return row ? controlsOf<ShortcutSelectButton>(*row) : QList<ShortcutSelectButton*>{};
    };
    ASSERT_EQ(selects().size(), 2);
    QWidget* row = rowOfTitle(*page, QStringLiteral("Pointer Pan"));
    EXPECT_TRUE(row->findChildren<QLabel*>(QStringLiteral("settingsShortcutKeycap")).isEmpty());
    EXPECT_TRUE(controlsOf<ShortcutActionButton>(*row).isEmpty());
    ShortcutSelectButton* modifierSelect = selects()[0];
    ShortcutSelectButton* actionSelect = selects()[1];
    EXPECT_EQ(modifierSelect->height(), 28);
    EXPECT_EQ(actionSelect->height(), 28);
    // Never narrower than 52 and 116, and every caption fits between its start and the chevron.
    EXPECT_GE(modifierSelect->width(), 52);
    EXPECT_GE(actionSelect->width(), 116);
    // The selector's font is set to the size and weight assumed for its captions, so that the
    // widths can be measured from outside.
    QFont captionFont = modifierSelect->font();
    captionFont.setPixelSize(13);
    captionFont.setWeight(QFont::Medium);
    const QFontMetrics metrics(captionFont);
    // The caption starts at 10 and has to end 25 before the right edge, which is kept for the
    // chevron. At the minimum width of 52 that leaves 17 pixels for the text, so longer captions
    // must widen the selector.
    for (const char* caption : {"None", "Ctrl", "Alt", "Shift"})
        EXPECT_LE(10 + metrics.horizontalAdvance(QString::fromLatin1(caption)), modifierSelect->width() - 25) << caption;
    for (const char* caption : {"Left drag", "Right drag"})
        EXPECT_LE(34 + metrics.horizontalAdvance(QString::fromLatin1(caption)), actionSelect->width() - 25) << caption;
    EXPECT_TRUE(modifierSelect->isEnabled());
    // Modifier None: the action selector is greyed and does not open.
    EXPECT_FALSE(actionSelect->isEnabled());
    EXPECT_EQ(actionSelect->cursor().shape(), Qt::ArrowCursor);
    releaseInside(actionSelect);
    EXPECT_EQ(actionSelect->popupFrame(), nullptr);
    EXPECT_EQ(actionSelect->captionStart(), 34) << "the left-click icon is drawn";

    releaseInside(modifierSelect);
    ASSERT_TRUE(clickPopupItem(modifierSelect->popupList(), QStringLiteral("Alt")));
    flushDeletes();
    ASSERT_EQ(log.calls.size(), 1u);
    EXPECT_EQ(log.calls[0].second, (QVariantList{QStringLiteral("Pan"), 3}));

    ASSERT_EQ(selects().size(), 2);
    EXPECT_EQ(selects()[0]->value(), 3);
    // The earlier pointer belongs to the row that the modifier choice replaced, so it has to be
    // fetched again before use.
    actionSelect = selects()[1];
    // The modifier is now 3, so the pushed row enables the action selector.
    EXPECT_TRUE(actionSelect->isEnabled());
    EXPECT_EQ(actionSelect->cursor().shape(), Qt::PointingHandCursor);
    releaseInside(actionSelect);
    ASSERT_NE(actionSelect->popupFrame(), nullptr);
    ASSERT_TRUE(clickPopupItem(actionSelect->popupList(), QStringLiteral("Right drag")));
    flushDeletes();
    ASSERT_EQ(log.calls.size(), 2u);
    EXPECT_EQ(log.calls[1].first, "pointerAction");
    EXPECT_EQ(log.calls[1].second, (QVariantList{QStringLiteral("Pan"), 1}));
    EXPECT_EQ(selects()[1]->value(), 1);
    // The icon follows the chosen value even though the row data above names none.
    EXPECT_EQ(selects()[1]->shownOption()->iconName, QStringLiteral("mouse_right_click_outline.svg"));
}

TEST_F(SettingsPageShortcuts, RowsSurviveARebuildOfTheWholePage)
{
    page->updateShortcutRows(defaultShortcutRows(QStringLiteral("ToggleLeftPanel")));
    page->selectSection(1);
    flushDeletes();
    // Marking the row in the push is not enough for the page to remember it, so Change is clicked
    // as well. The row is found by its translated title, which works only before the language
    // changes.
    QTest::mouseClick(controlsOf<ShortcutActionButton>(*rowOfTitle(*page, text("settings.shortcuts.rows.toggleLeftPanel.title")))[0],
                      Qt::LeftButton);
    EXPECT_EQ(page->editingShortcutId(), QStringLiteral("ToggleLeftPanel"));
    services::LanguageService::instance().applyConfiguredLanguage(QStringLiteral("es"));
    // The service's language is switched first, because the page takes its new texts from the
    // service when it rebuilds.
    page->refreshTexts();
    flushDeletes();
    EXPECT_EQ(page->currentSectionIndex(), 1);
    // The stored rows are shown again (still in the old language until the owner pushes new ones),
    // and the capture goes on.
    EXPECT_EQ(groupsShown(*page).size(), 2u);
    // The rebuild reuses the stored rows, in which this row is still marked, so the remembered id
    // has no reason to be dropped.
    EXPECT_EQ(page->editingShortcutId(), QStringLiteral("ToggleLeftPanel"));
    auto* restore = page->findChild<QPushButton*>(QStringLiteral("settingsShortcutActionButton"));
    ASSERT_NE(restore, nullptr);
    // text() now returns the new language, so this fails if the button kept its old caption.
    EXPECT_EQ(restore->text(), text("settings.shortcuts.restoreDefaults"));
    // Old-language group titles get no description.
    EXPECT_TRUE(page->findChildren<QLabel*>(QStringLiteral("settingsSectionGroupDescription")).isEmpty());
    // The new rows carry group titles in the current language, so they are recognised again and
    // both descriptions return. The row is marked once more because an unmarked push would end the
    // capture.
    page->updateShortcutRows(defaultShortcutRows(QStringLiteral("ToggleLeftPanel")));
    flushDeletes();
    EXPECT_EQ(page->findChildren<QLabel*>(QStringLiteral("settingsSectionGroupDescription")).size(), 2);
}
