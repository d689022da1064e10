// The right panel's tab bar and the segmentation panel, offscreen: row heights and card geometry,
// the hit test against what is painted, and the panel driven through its list viewport with QTest:
// hover repaints, two-click deletes, inline rename, wheel carry-over, plain-text names; and a
// picture of the panel with several cards, one being renamed.

#include "services/language_service.h"
#include "ui/segmentation_list_delegate.h"
#include "ui/standalone_measurement_panel_view.h"
#include "ui/standalone_right_panel.h"
#include "ui/standalone_segmentation_panel_view.h"
#include "ui/second_press_guard.h"
#include "ui/standalone_message_dialog.h"
#include "support/future_wait.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QDeadlineTimer>
#include <QDialog>
#include <QDir>
#include <QImage>
#include <QLineEdit>
#include <QListView>
#include <QMap>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QPainter>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStackedLayout>
#include <QStyleHints>
#include <QStandardItemModel>
#include <QHelpEvent>
#include <QTest>
#include <QToolTip>
#include <QToolButton>
#include <QWindow>

using services::models::SegmentationEntity;
using services::models::SegmentationListData;
using services::models::SegmentEntity;

namespace {

struct EnglishTexts {
    EnglishTexts() { services::LanguageService::instance().applyConfiguredLanguage(QStringLiteral("en")); }
};

// A segmentation whose segments have the given numbers.
SegmentationEntity entityWith(const QString& id, const QString& label, const QList<int>& segmentIndices)
{
    SegmentationEntity e;
    e.segmentationId = id;
    e.label = label;
    for (const int i : segmentIndices) {
        SegmentEntity s;
        s.segmentationId = id;
        s.segmentIndex = i;
        s.label = QStringLiteral("Label %1").arg(i);
        e.segments.append(s);
    }
    return e;
}

SegmentationEntity entity(const QString& id, const QString& label, int segmentCount)
{
    QList<int> indices;
    for (int i = 1; i <= segmentCount; ++i)
        indices.append(i);
    return entityWith(id, label, indices);
}

SegmentationListData listOf(std::initializer_list<SegmentationEntity> entities, const QString& active = QString(),
                            std::optional<int> activeIndex = std::nullopt)
{
    SegmentationListData data;
    data.segmentations = entities;
    data.activeSegmentationId = active;
    data.activeSegmentIndex = activeIndex;
    return data;
}

void flushDeletes()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

void saveScreenshot(QWidget& widget, const QString& name)
{
    const QString folder = qEnvironmentVariable("VELMORA_TEST_SCREENSHOTS");
    if (folder.isEmpty())
        return;
    QDir().mkpath(folder);
    widget.grab().save(QDir(folder).filePath(name));
}

class SegmentationPanelTest : public ::testing::Test {
protected:
    EnglishTexts english;
    StandaloneSegmentationPanelView panel;

    struct Call {
        QString what;
        QString id;
        int index = 0;
        QString text;
        bool flag = false;
    };
    QList<Call> calls;

    SegmentationPanelTest()
    {
        panel.resize(274, 900);
        panel.updateAddSegmentCallback([this](const QString& id) { calls.append({"add", id}); });
        panel.updateSelectSegmentCallback([this](const QString& id, int i) { calls.append({"select", id, i}); });
        panel.updateSegmentVisibilityCallback(
            [this](const QString& id, int i, bool v) { calls.append({"visible", id, i, {}, v}); });
        panel.updateDeleteSegmentCallback([this](const QString& id, int i) { calls.append({"deleteSegment", id, i}); });
        panel.updateDeleteSegmentationCallback([this](const QString& id) { calls.append({"delete", id}); });
        panel.updateApplySegmentationCallback([this](const QString& id) { calls.append({"apply", id}); });
        panel.updateExportSegmentationCallback([this](const QString& id) { calls.append({"export", id}); });
        panel.updateShowSegmentation3DCallback([this](const QString& id) { calls.append({"3d", id}); });
        panel.updateRenameSegmentationCallback(
            [this](const QString& id, const QString& name) { calls.append({"renameSegmentation", id, 0, name}); });
        panel.updateRenameSegmentCallback([this](const QString& id, int i, const QString& name) {
            calls.append({"renameSegment", id, i, name});
        });
        // Away from every window: the offscreen pointer stays where an earlier test left it, and the
        // panel asks where it is.
        QCursor::setPos(QPoint(-500, -500));
        panel.show();
        QCoreApplication::processEvents();
    }

    QListView* list() const { return panel.cardList(); }
    QWidget* viewport() const { return panel.cardList()->viewport(); }
    QModelIndex cardIndex(const QString& id) const { return list()->model()->index(panel.cardRow(id), 0); }
    QRect cardRect(const QString& id) const
    {
        return SegmentationListDelegate::cardRect(list()->visualRect(cardIndex(id)));
    }
    SegmentationCardRects rectsOf(const QString& id) const
    {
        const QModelIndex index = cardIndex(id);
        return SegmentationListDelegate::buildRects(cardRect(id), SegmentationListDelegate::previewOf(index),
                                                    SegmentationListDelegate::cardStateOf(index));
    }
    QRect actionRect(const QString& id, SegmentationHitAction action, int nth = 0) const
    {
        for (const auto& [a, rect] : rectsOf(id).actionRects) {
            if (a == action && nth-- == 0)
                return rect;
        }
        return {};
    }
    QRect segmentRow(const QString& id, int segmentIndex) const
    {
        for (const auto& [i, rect] : rectsOf(id).segmentRows) {
            if (i == segmentIndex)
                return rect;
        }
        return {};
    }

    void move(const QPoint& pos) { QTest::mouseMove(viewport(), pos); }
    void hover(const QPoint& pos) { move(pos); }
    void click(const QPoint& pos)
    {
        move(pos);
        QTest::mouseClick(viewport(), Qt::LeftButton, Qt::NoModifier, pos);
    }
    // A double-click's second press and release, as Qt gives them after the first click.
    void secondPressOfADoubleClick(const QPoint& pos)
    {
        QTest::mouseDClick(viewport(), Qt::LeftButton, Qt::NoModifier, pos);
        QTest::mouseRelease(viewport(), Qt::LeftButton, Qt::NoModifier, pos);
    }
    // The pointer gone from the list, as the window system tells it: elsewhere, and a leave (a leave
    // alone may only mean that some program took the pointer for a moment).
    void leaveList()
    {
        QCursor::setPos(QPoint(-500, -500));
        QEvent leave(QEvent::Leave);
        QCoreApplication::sendEvent(viewport(), &leave);
    }
    // What a click at the place would do now.
    SegmentationHitAction actionAt(const QPoint& pos) const
    {
        const QModelIndex index = list()->indexAt(pos);
        if (!index.isValid())
            return SegmentationHitAction::None;
        return static_cast<SegmentationListDelegate*>(list()->itemDelegate())
            ->hitTestWithState(index, list()->visualRect(index), pos, SegmentationListDelegate::cardStateOf(index))
            .action;
    }
};

} // namespace

TEST(SegmentationListDelegateTest, RowHeightsFollowTheSegmentCount)
{
    EnglishTexts english;
    QStandardItemModel model;
    SegmentationListDelegate delegate;
    struct Case {
        const char* name;
        int rowType;
        int segments;
        bool expanded;
        int height;
    };
    const Case cases[] = {
        {"processing row", SegmentationProcessingRow, 0, false, 86},
        {"empty-state row", SegmentationEmptyRow, 0, false, 46},
        {"card without segments", SegmentationCardRow, 0, false, 133},
        {"card with 3 segments", SegmentationCardRow, 3, false, 245},
        {"card with 5 segments", SegmentationCardRow, 5, true, 325},
        {"card with 6 segments, collapsed", SegmentationCardRow, 6, false, 351},
        {"card with 6 segments, expanded", SegmentationCardRow, 6, true, 391},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto* item = new QStandardItem;
        item->setData(c.rowType, SegmentationRowTypeRole);
        const auto previews = buildSegmentationPreviews(listOf({entity("S", "Liver", c.segments)}));
        item->setData(QVariant::fromValue(previews.front()), SegmentationPreviewRole);
        item->setData(c.expanded, CardExpandedRole);
        model.appendRow(item);
        EXPECT_EQ(delegate.sizeHint(QStyleOptionViewItem(), item->index()).height(), c.height);
    }
}

TEST(SegmentationListDelegateTest, CardGeometryPlacesEveryElement)
{
    EnglishTexts english;
    const QRect card(0, 100, 266, 341); // a 274-pixel row: 8 pixels kept free on the right
    const int right = card.right();
    SegmentationCardState state;
    state.hoveredSegmentationId = "S";
    state.hoveredSegmentIndex = 2;
    state.headerHovered = true;

    const auto six = buildSegmentationPreviews(listOf({entity("S", "Liver", 6)})).front();
    const SegmentationCardRects rects = SegmentationListDelegate::buildRects(card, six, state);
    ASSERT_EQ(rects.segmentRows.size(), 5) << "collapsed: five rows";
    EXPECT_EQ(rects.segmentRows.at(0).second, QRect(10, 143, 246, 32));
    EXPECT_EQ(rects.segmentRows.at(4).second, QRect(10, 303, 246, 32));
    EXPECT_EQ(rects.toggleRect, QRect(10, 343, 246, 22));
    EXPECT_EQ(rects.addSegmentRect, QRect(10, 369, 246, 30));
    EXPECT_EQ(rects.nameEditRect, QRect(right - 29, 112, 20, 20));

    using A = SegmentationHitAction;
    const QList<std::pair<A, QRect>> expected = {
        {A::ToggleSegmentVisibility, QRect(right - 80, 189, 20, 20)},
        {A::RenameSegment, QRect(right - 58, 189, 20, 20)},
        {A::RequestDeleteSegment, QRect(right - 36, 189, 20, 20)},
        {A::RequestDeleteSegmentation, QRect(right - 33, 407, 24, 24)},
        {A::ApplySegmentation, QRect(right - 62, 407, 24, 24)},
        {A::ExportSegmentation, QRect(right - 91, 407, 24, 24)},
        {A::ShowSegmentation3D, QRect(right - 120, 407, 24, 24)},
    };
    EXPECT_EQ(rects.actionRects, expected);

    // No segments: the add row sits 43 pixels below the top; no toggle; the name being edited
    // hides the edit icon.
    const auto none = buildSegmentationPreviews(listOf({entity("S", "Liver", 0)})).front();
    state.editingSegmentationId = "S";
    state.editingSegmentIndex = 0;
    const SegmentationCardRects empty = SegmentationListDelegate::buildRects(card, none, state);
    EXPECT_EQ(empty.addSegmentRect.top(), 143);
    EXPECT_TRUE(empty.toggleRect.isNull());
    EXPECT_TRUE(empty.nameEditRect.isNull());

    // Armed deletes: one confirm button in place of the row's buttons or of the four card buttons.
    SegmentationCardState armed;
    armed.pendingDeleteSegmentKey = "S:3";
    armed.cardPendingDelete = true;
    const SegmentationCardRects confirm = SegmentationListDelegate::buildRects(card, six, armed);
    const QList<std::pair<A, QRect>> confirmExpected = {
        {A::ConfirmDeleteSegment, QRect(right - 56, 229, 40, 20)},
        {A::ConfirmDeleteSegmentation, QRect(right - 49, 409, 40, 20)},
    };
    EXPECT_EQ(confirm.actionRects, confirmExpected);
}

TEST(SegmentationListDelegateTest, PreviewsCarryLabelsColoursAndTheActiveSegment)
{
    EnglishTexts english;
    SegmentationEntity unnamed = entity("B", "", 0);
    SegmentEntity blank;
    blank.segmentIndex = 3;
    unnamed.segments = {blank};
    SegmentEntity outside;
    outside.segmentIndex = 300;
    unnamed.segments.append(outside);
    const auto previews = buildSegmentationPreviews(listOf({entity("A", "Liver", 2), unnamed}, "A", 2));
    ASSERT_EQ(previews.size(), 2);
    EXPECT_TRUE(previews[0].active);
    EXPECT_FALSE(previews[0].segments[0].active);
    EXPECT_TRUE(previews[0].segments[1].active);
    EXPECT_EQ(previews[1].label, "--");
    EXPECT_FALSE(previews[1].active);
    EXPECT_EQ(previews[1].segments[0].label, "Label 3");
    EXPECT_EQ(previews[1].segments[0].segmentationId, "B");
    EXPECT_NE(previews[0].segments[0].color, QColor("#8D98A8")) << "index 1 takes the colour table";
    EXPECT_EQ(previews[1].segments[1].color, QColor("#8D98A8")) << "no table entry for 300";
}

TEST_F(SegmentationPanelTest, HitTestMatchesThePaintedButtons)
{
    panel.updateSegmentations(listOf({entity("S", "Liver", 3)}));
    const QRect row2 = segmentRow("S", 2);
    move(row2.center());
    const QModelIndex index = cardIndex("S");
    const QRect itemRect = list()->visualRect(index);
    QImage image(viewport()->size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::black);
    {
        QPainter painter(&image);
        QStyleOptionViewItem option;
        option.rect = itemRect;
        list()->itemDelegate()->paint(&painter, option, index);
    }
    auto* delegate = static_cast<SegmentationListDelegate*>(list()->itemDelegate());
    const SegmentationCardState state = SegmentationListDelegate::cardStateOf(index);
    const SegmentationCardRects rects = rectsOf("S");
    ASSERT_EQ(rects.actionRects.size(), 7);
    for (const auto& [action, rect] : rects.actionRects) {
        SCOPED_TRACE(int(action));
        const SegmentationHitResult hit = delegate->hitTestWithState(index, itemRect, rect.center(), state);
        EXPECT_EQ(hit.action, action);
        if (rect.width() == 24) {
            // Card buttons: their own fill just inside the left edge, the card's just outside.
            EXPECT_EQ(image.pixelColor(rect.left() + 2, rect.top() + 4), QColor("#242A30"));
            EXPECT_EQ(image.pixelColor(rect.left() - 2, rect.top() + 4), QColor("#1F2326"));
        } else {
            EXPECT_EQ(hit.segmentIndex, 2);
        }
    }
    // The hovered row draws icons, not its label: some pixel of each small button is lit.
    for (const auto& [action, rect] : rects.actionRects) {
        if (rect.width() != 20)
            continue;
        bool lit = false;
        for (int y = rect.top(); y <= rect.bottom(); ++y) {
            for (int x = rect.left(); x <= rect.right(); ++x)
                lit = lit || image.pixelColor(x, y).red() > 100;
        }
        EXPECT_TRUE(lit) << int(action);
    }
}

TEST_F(SegmentationPanelTest, HoverRepaintsOnlyTheCardsItLeavesAndEnters)
{
    panel.updateSegmentations(listOf({entity("A", "Liver", 2), entity("B", "Spleen", 2), entity("C", "Kidney", 2)}));
    QSignalSpy changed(list()->model(), &QAbstractItemModel::dataChanged);
    move(segmentRow("A", 1).center());
    QSet<int> rows;
    for (const auto& args : changed)
        rows.insert(args.at(0).value<QModelIndex>().row());
    EXPECT_EQ(rows, QSet<int>{panel.cardRow("A")});

    changed.clear();
    move(segmentRow("A", 1).center() + QPoint(-3, 1)); // same row, same (no) button
    EXPECT_TRUE(changed.isEmpty());
    EXPECT_EQ(viewport()->cursor().shape(), Qt::PointingHandCursor);

    move(segmentRow("B", 2).center());
    rows.clear();
    for (const auto& args : changed)
        rows.insert(args.at(0).value<QModelIndex>().row());
    EXPECT_EQ(rows, (QSet<int>{panel.cardRow("A"), panel.cardRow("B")}));

    // Between cards: nothing clickable, the cursor is reset.
    const QRect b = list()->visualRect(cardIndex("B"));
    move(QPoint(b.center().x(), b.bottom() - 3));
    EXPECT_NE(viewport()->cursor().shape(), Qt::PointingHandCursor);
}

TEST_F(SegmentationPanelTest, DeletesTakeTwoClicksAndDisarmWhenTheListChanges)
{
    panel.updateSegmentations(listOf({entity("A", "Liver", 3), entity("B", "Spleen", 1)}));
    click(segmentRow("A", 2).center());
    ASSERT_EQ(calls.size(), 1);
    EXPECT_EQ(calls[0].what, "select");
    calls.clear();

    click(actionRect("A", SegmentationHitAction::RequestDeleteSegment).center());
    EXPECT_TRUE(calls.isEmpty()) << "the trash button only arms";
    const QRect confirm = actionRect("A", SegmentationHitAction::ConfirmDeleteSegment);
    ASSERT_FALSE(confirm.isNull());
    click(confirm.center());
    ASSERT_EQ(calls.size(), 1);
    EXPECT_EQ(calls[0].what, "deleteSegment");
    EXPECT_EQ(calls[0].id, "A");
    EXPECT_EQ(calls[0].index, 2);
    calls.clear();

    // Arming the card's delete disarms the segment's.
    click(actionRect("B", SegmentationHitAction::RequestDeleteSegmentation).center());
    EXPECT_TRUE(actionRect("A", SegmentationHitAction::ConfirmDeleteSegment).isNull());
    click(actionRect("B", SegmentationHitAction::ConfirmDeleteSegmentation).center());
    ASSERT_EQ(calls.size(), 1);
    EXPECT_EQ(calls[0].what, "delete");
    EXPECT_EQ(calls[0].id, "B");

    // A list whose segments changed takes the armed delete away: index 2 may now be another segment.
    click(actionRect("A", SegmentationHitAction::RequestDeleteSegmentation).center());
    EXPECT_FALSE(actionRect("A", SegmentationHitAction::ConfirmDeleteSegmentation).isNull());
    panel.updateSegmentations(listOf({entity("A", "Liver", 2), entity("B", "Spleen", 1)}));
    EXPECT_TRUE(actionRect("A", SegmentationHitAction::ConfirmDeleteSegmentation).isNull());
    EXPECT_FALSE(actionRect("A", SegmentationHitAction::RequestDeleteSegmentation).isNull());
}

TEST_F(SegmentationPanelTest, CardButtonsReportTheirSegmentation)
{
    panel.updateSegmentations(listOf({entity("A", "Liver", 1)}));
    const QRect row = segmentRow("A", 1);
    move(row.center());
    click(actionRect("A", SegmentationHitAction::ToggleSegmentVisibility).center());
    click(actionRect("A", SegmentationHitAction::ApplySegmentation).center());
    click(actionRect("A", SegmentationHitAction::ExportSegmentation).center());
    click(actionRect("A", SegmentationHitAction::ShowSegmentation3D).center());
    click(rectsOf("A").addSegmentRect.center());
    QStringList whats;
    for (const Call& c : calls) {
        whats << c.what;
        EXPECT_EQ(c.id, "A");
    }
    EXPECT_EQ(whats, (QStringList{"visible", "apply", "export", "3d", "add"}));
    EXPECT_FALSE(calls[0].flag) << "a visible segment is asked to hide";
    // Right-button clicks do nothing.
    QTest::mouseClick(viewport(), Qt::RightButton, Qt::NoModifier, actionRect("A", SegmentationHitAction::ApplySegmentation).center());
    EXPECT_EQ(calls.size(), 5);
}

// The icons say what they do, in the user's language; a hidden segment looks hidden without hovering.
TEST_F(SegmentationPanelTest, IconsHaveToolTipsAndHiddenSegmentsLookHidden)
{
    SegmentationEntity card = entity("A", "Liver", 2);
    card.segments[1].visible = false;
    panel.updateSegmentations(listOf({card}));
    const auto tipAt = [&](const QPoint& pos) {
        // A hidden tip lingers a moment; the next one starts from none.
        QToolTip::hideText();
        QDeadlineTimer deadline(5000);
        while (QToolTip::isVisible() && !deadline.hasExpired())
            QTest::qWait(10);
        EXPECT_FALSE(QToolTip::isVisible()) << "the previous tip never went";
        QHelpEvent help(QEvent::ToolTip, pos, viewport()->mapToGlobal(pos));
        QCoreApplication::sendEvent(viewport(), &help);
        return QToolTip::isVisible() ? QToolTip::text() : QString();
    };
    // Hover by a move sent to the list itself: a moved cursor would meet the tip's own window.
    const auto hoverAt = [&](const QPoint& pos) {
        QMouseEvent event(QEvent::MouseMove, QPointF(pos), viewport()->mapToGlobal(QPointF(pos)), Qt::NoButton,
                          Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(viewport(), &event);
    };
    auto& language = services::LanguageService::instance();
    for (const char* code : {"en", "de"}) {
        SCOPED_TRACE(code);
        language.applyConfiguredLanguage(QString::fromLatin1(code));
        const struct {
            SegmentationHitAction action;
            const char* key;
        } icons[] = {
            {SegmentationHitAction::ShowSegmentation3D, "right.segmentation.show3d"},
            {SegmentationHitAction::ExportSegmentation, "right.segmentation.exportNii"},
            {SegmentationHitAction::ApplySegmentation, "right.segmentation.applyCurrentView"},
            {SegmentationHitAction::RequestDeleteSegmentation, "right.segmentation.deleteSegmentation"},
        };
        for (const auto& icon : icons) {
            const QString expected = language.text(QString::fromLatin1(icon.key));
            EXPECT_FALSE(expected.isEmpty());
            EXPECT_EQ(tipAt(actionRect("A", icon.action).center()), expected) << icon.key;
        }
        hoverAt(segmentRow("A", 2).center());
        EXPECT_EQ(tipAt(actionRect("A", SegmentationHitAction::ToggleSegmentVisibility).center()),
                  language.text("right.segmentation.showLabel"));
        hoverAt(segmentRow("A", 1).center());
        EXPECT_EQ(tipAt(actionRect("A", SegmentationHitAction::ToggleSegmentVisibility).center()),
                  language.text("right.segmentation.hideLabel"));
        EXPECT_EQ(tipAt(rectsOf("A").addSegmentRect.center() + QPoint(0, 60)), QString()) << "no tip off the icons";
    }
    language.applyConfiguredLanguage(QStringLiteral("en"));
    EXPECT_NE(language.text("right.segmentation.show3d"), QString());

    // Away from both rows: the hidden one's swatch is dimmed and it shows a crossed eye.
    QToolTip::hideText();
    hoverAt(QPoint(cardRect("A").left() + 40, cardRect("A").bottom() - 4));
    QCoreApplication::processEvents();
    const QImage image = viewport()->grab().toImage();
    const auto swatchCentre = [&](int index) {
        const QRect row = segmentRow("A", index);
        return image.pixelColor(row.left() + 16, row.top() + row.height() / 2);
    };
    const QColor shown = swatchCentre(1);
    const QColor hidden = swatchCentre(2);
    const auto contrast = [](const QColor& c) { return std::abs(c.red() - 0x24) + std::abs(c.green() - 0x2A) + std::abs(c.blue() - 0x30); };
    EXPECT_LT(contrast(hidden) * 2, contrast(shown)) << "the hidden swatch is dimmed toward the row";
    const QRect eye(segmentRow("A", 2).right() - 26, segmentRow("A", 2).top() + 6, 20, 20);
    const auto inkIn = [&](const QRect& r) {
        int ink = 0;
        for (int y = r.top(); y <= r.bottom(); ++y)
            for (int x = r.left(); x <= r.right(); ++x)
                ink += image.pixelColor(x, y).lightness() > 90;
        return ink;
    };
    EXPECT_GT(inkIn(eye), 10) << "the crossed eye is drawn";
    saveScreenshot(panel, "segmentation_panel_hidden_segment.png");
}

TEST_F(SegmentationPanelTest, SixthSegmentExpandsAndCollapses)
{
    panel.updateSegmentations(listOf({entity("A", "Liver", 5)}));
    EXPECT_EQ(list()->visualRect(cardIndex("A")).height(), 325);
    panel.updateSegmentations(listOf({entity("A", "Liver", 6)}));
    EXPECT_EQ(list()->visualRect(cardIndex("A")).height(), 391) << "a card whose segment count grew opens";
    click(rectsOf("A").toggleRect.center());
    EXPECT_EQ(list()->visualRect(cardIndex("A")).height(), 391) << "the card closed up under the pointer";
    leaveList();
    EXPECT_EQ(list()->visualRect(cardIndex("A")).height(), 351);
    panel.updateSegmentations(listOf({entity("A", "Liver", 6), entity("B", "New", 7)}));
    EXPECT_EQ(list()->visualRect(cardIndex("B")).height(), 351) << "a new segmentation starts collapsed";
}

TEST_F(SegmentationPanelTest, InlineRenameCommitsOnReturnAndFocusOutOnly)
{
    panel.updateSegmentations(listOf({entity("A", "Liver", 2), entity("B", "Spleen", 1)}));
    const auto openSegmentEditor = [&] {
        move(segmentRow("A", 2).center());
        click(actionRect("A", SegmentationHitAction::RenameSegment).center());
        return panel.inlineRenameEditor();
    };

    struct Case {
        const char* name;
        QString typed;
        int key; // 0: focus moves away
        bool reported;
    };
    const Case cases[] = {
        {"Return commits", "Portal vein", Qt::Key_Return, true},
        {"keypad Enter commits", "Hepatic vein", Qt::Key_Enter, true},
        {"Escape cancels", "Cancelled", Qt::Key_Escape, false},
        {"blank is refused", "   ", Qt::Key_Return, false},
        {"unchanged is not reported", "Label 2", Qt::Key_Return, false},
        {"spaces at the ends only are not a change", "  Label 2 ", Qt::Key_Return, false},
        {"letter case is a change", "label 2", Qt::Key_Return, true},
        {"focus out commits", "Caudate", 0, true},
    };
    QLineEdit other(&panel);
    other.setGeometry(0, 0, 10, 10);
    other.show();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        calls.clear();
        QLineEdit* editor = openSegmentEditor();
        ASSERT_NE(editor, nullptr);
        panel.activateWindow();
        editor->setFocus();
        EXPECT_EQ(editor->text(), "Label 2");
        EXPECT_EQ(editor->alignment(), Qt::AlignRight | Qt::AlignVCenter);
        editor->setText(c.typed);
        if (c.key)
            QTest::keyClick(editor, Qt::Key(c.key));
        else
            other.setFocus(Qt::OtherFocusReason), QCoreApplication::processEvents();
        if (!c.key) {
            // Offscreen windows may not move focus; end the edit as a lost focus does.
            if (panel.inlineRenameEditor()) {
                QFocusEvent out(QEvent::FocusOut, Qt::OtherFocusReason);
                QCoreApplication::sendEvent(editor, &out);
            }
        }
        EXPECT_EQ(panel.inlineRenameEditor(), nullptr);
        flushDeletes();
        ASSERT_EQ(calls.size(), c.reported ? 1 : 0);
        if (c.reported) {
            EXPECT_EQ(calls[0].what, "renameSegment");
            EXPECT_EQ(calls[0].id, "A");
            EXPECT_EQ(calls[0].index, 2);
            EXPECT_EQ(calls[0].text, c.typed.trimmed());
        }
        move(QPoint(1, 1)); // leave the row so its buttons come back
    }
}

TEST_F(SegmentationPanelTest, RenameEndsOnceWhenTheCallbackRebuildsTheList)
{
    panel.updateSegmentations(listOf({entity("A", "Liver", 1), entity("B", "Spleen", 1)}));
    int renames = 0;
    panel.updateRenameSegmentationCallback([&](const QString& id, const QString& name) {
        ++renames;
        // The controller answers with a new list, from inside the commit.
        SegmentationEntity renamed = entity(id, name, 1);
        panel.updateSegmentations(listOf({renamed, entity("B", "Spleen", 1)}));
    });
    const QRect title = cardRect("A").adjusted(10, 9, -10, 0);
    move(QPoint(title.left() + 30, title.top() + 5));
    const QRect edit = rectsOf("A").nameEditRect;
    ASSERT_FALSE(edit.isNull()) << "hovering the header shows the edit icon";
    click(edit.center());
    QLineEdit* editor = panel.inlineRenameEditor();
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->text(), "Liver");
    editor->setText("Liver <b>arterial</b>");

    // Opening B's name editor commits A's first, whose callback rebuilds the rows mid-click.
    move(QPoint(cardRect("B").left() + 40, cardRect("B").top() + 15));
    click(rectsOf("B").nameEditRect.center());
    EXPECT_EQ(renames, 1);
    ASSERT_NE(panel.inlineRenameEditor(), nullptr);
    EXPECT_EQ(panel.inlineRenameEditor()->text(), "Spleen");
    // The focus leaving the closed editor and the confirm button end nothing twice.
    flushDeletes();
    panel.inlineRenameConfirmButton()->click();
    EXPECT_EQ(renames, 1) << "Spleen unchanged: nothing to report";
    EXPECT_EQ(panel.inlineRenameEditor(), nullptr);
    flushDeletes();
    EXPECT_EQ(SegmentationListDelegate::previewOf(cardIndex("A")).label, "Liver <b>arterial</b>")
        << "a name is kept as typed";
}

TEST_F(SegmentationPanelTest, WheelCarriesFractionsBetweenEvents)
{
    QList<SegmentationEntity> many;
    for (int i = 0; i < 8; ++i)
        many.append(entity(QStringLiteral("S%1").arg(i), QStringLiteral("Seg %1").arg(i), 3));
    SegmentationListData data;
    data.segmentations = many;
    panel.updateSegmentations(data);
    QCoreApplication::processEvents();
    QScrollBar* bar = list()->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 200);
    bar->setValue(200);
    const QPointF at(50, 50);
    const auto wheel = [&](QPoint pixel, QPoint angle) {
        QWheelEvent event(at, viewport()->mapToGlobal(at), pixel, angle, Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        return QCoreApplication::sendEvent(viewport(), &event) && event.isAccepted();
    };
    wheel(QPoint(0, 3), QPoint(0, 0));
    EXPECT_EQ(bar->value(), 199) << "3 x 0.42 = 1.26: one pixel, 0.26 carried";
    wheel(QPoint(0, 3), QPoint(0, 0));
    EXPECT_EQ(bar->value(), 197) << "0.26 + 1.26 = 1.52 rounds to two";
    wheel(QPoint(0, 0), QPoint(0, -120));
    EXPECT_EQ(bar->value(), 231) << "one notch is 34 pixels";

    // A list that fits leaves the wheel to others (closed up, the pointer having left it).
    panel.updateSegmentations(listOf({entity("A", "Liver", 1)}));
    leaveList();
    QCoreApplication::processEvents();
    QWheelEvent event(at, viewport()->mapToGlobal(at), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    auto* filter = static_cast<QObject*>(&panel);
    EXPECT_FALSE(filter->eventFilter(viewport(), &event));
}

TEST_F(SegmentationPanelTest, ProcessingRowAndHeaderButtons)
{
    ASSERT_EQ(list()->model()->rowCount(), 1);
    EXPECT_EQ(list()->model()->index(0, 0).data(SegmentationRowTypeRole).toInt(), int(SegmentationEmptyRow));
    EXPECT_TRUE(panel.createSegmentationButton()->isEnabled());

    int creates = 0;
    int imports = 0;
    panel.updateCreateSegmentationCallback([&] { ++creates; });
    panel.updateImportSegmentationCallback([&] { ++imports; });
    QTest::mouseClick(panel.createSegmentationButton(), Qt::LeftButton);
    panel.importAction()->trigger();
    EXPECT_EQ(creates, 1);
    EXPECT_EQ(imports, 1);

    panel.updateImporting(true, QString());
    EXPECT_EQ(list()->model()->rowCount(), 0) << "processing alone: no empty-state row";
    ASSERT_TRUE(panel.processingBanner()->isVisible());
    EXPECT_EQ(panel.shownProcessingTitle(), services::LanguageService::instance().text("right.segmentation.importingNii"));
    EXPECT_EQ(panel.shownProcessingMessage(),
              services::LanguageService::instance().text("right.segmentation.writeLabelmap"));
    EXPECT_FALSE(panel.createSegmentationButton()->isEnabled());
    // The menu answers during an import: its entry says that one runs.
    EXPECT_TRUE(panel.menuButton()->isEnabled());
    EXPECT_EQ(panel.importAction()->text(), services::LanguageService::instance().text("right.segmentation.importingNii"));
    panel.updateImporting(false, QString());
    EXPECT_TRUE(panel.createSegmentationButton()->isEnabled());
    EXPECT_EQ(panel.importAction()->text(), services::LanguageService::instance().text("right.segmentation.importNii"));
    EXPECT_EQ(list()->model()->rowCount(), 1);
    EXPECT_FALSE(panel.processingBanner()->isVisible());

    // Other work disables both header buttons; hovered, they say what runs.
    panel.updateProcessing(true, QString(), QString());
    EXPECT_FALSE(panel.createSegmentationButton()->isEnabled());
    EXPECT_FALSE(panel.menuButton()->isEnabled());
    const QString processingTitle = services::LanguageService::instance().text("right.segmentation.processing");
    EXPECT_EQ(panel.createSegmentationButton()->toolTip(), processingTitle);
    EXPECT_EQ(panel.menuButton()->toolTip(), processingTitle);
    panel.updateProcessing(false, QString(), QString());
    EXPECT_TRUE(panel.menuButton()->isEnabled());
    EXPECT_EQ(panel.createSegmentationButton()->toolTip(),
              services::LanguageService::instance().text("right.segmentation.create"));
    EXPECT_EQ(panel.menuButton()->toolTip(), services::LanguageService::instance().text("right.segmentation.more"));
}

// Work shows on a card floating over the foot of the list: no card, and neither header button,
// moves when it comes or goes, and a click on it reaches no card.
TEST_F(SegmentationPanelTest, WorkMovesNoControl)
{
    panel.updateSegmentations(listOf({entity("A", "Liver", 2), entity("B", "Spleen", 1), entity("C", "Kidney", 3),
                                      entity("D", "Aorta", 2)}));
    const auto places = [&] {
        QList<QRect> out;
        for (const QString id : {"A", "B", "C", "D"})
            out << list()->visualRect(cardIndex(id));
        for (QWidget* button : {static_cast<QWidget*>(panel.createSegmentationButton()),
                                static_cast<QWidget*>(panel.menuButton())})
            out << QRect(button->mapTo(&panel, QPoint(0, 0)), button->size());
        return out;
    };
    const QList<QRect> before = places();
    panel.updateProcessing(true, QString(), QString());
    QCoreApplication::processEvents();
    EXPECT_EQ(places(), before) << "processing";
    QWidget* banner = panel.processingBanner();
    ASSERT_TRUE(banner->isVisible());
    EXPECT_EQ(panel.shownProcessingTitle(), services::LanguageService::instance().text("right.segmentation.processing"));
    const QRect listArea(viewport()->mapTo(&panel, QPoint(0, 0)), viewport()->size());
    EXPECT_EQ(banner->geometry().bottom(), listArea.bottom());
    EXPECT_EQ(banner->geometry().left(), listArea.left());
    EXPECT_EQ(banner->width(), listArea.width());
    EXPECT_EQ(banner->height(), SegmentationListDelegate::kProcessingRowHeight);
    // The list is taller than the panel: the banner lies over a card, and takes the click.
    const QPoint onBanner = banner->rect().center();
    ASSERT_TRUE(list()->indexAt(viewport()->mapFrom(&panel, banner->geometry().center())).isValid());
    QTest::mouseClick(banner, Qt::LeftButton, Qt::NoModifier, onBanner);
    EXPECT_TRUE(calls.isEmpty());
    saveScreenshot(panel, "segmentation_panel_processing.png");

    panel.updateOpeningSegmentation3D("B");
    panel.updateImporting(true, QStringLiteral("liver.nii.gz"));
    EXPECT_EQ(panel.shownProcessingMessage(), "liver.nii.gz");
    EXPECT_EQ(places(), before) << "importing, a 3D view opening";
    panel.updateImporting(false, QString());
    panel.updateOpeningSegmentation3D(QString());
    EXPECT_EQ(places(), before) << "the work ended";
    EXPECT_FALSE(banner->isVisible());

    // The panel made shorter keeps the banner on the list's foot.
    panel.updateProcessing(true, QString(), QString());
    panel.resize(274, 600);
    QCoreApplication::processEvents();
    EXPECT_EQ(banner->geometry().bottom(), QRect(viewport()->mapTo(&panel, QPoint(0, 0)), viewport()->size()).bottom());
    panel.updateProcessing(false, QString(), QString());
}

// A click repeated where the first one acted, at any delay and with the pointer still or moved by
// a pixel, acts on nothing else while the pointer stays over the list: a card or row that went
// leaves its place empty, the expand/collapse row stays where it was (rows shown by expanding come
// below it), and the second press of a double-click acts on nothing. When the pointer leaves, the
// list closes up, and a click then acts on what lies there. While work runs, a control that did not
// move acts as usual. Time comes from the panel's replaceable clock.
TEST_F(SegmentationPanelTest, NothingMovesUnderThePointerUntilItLeavesTheList)
{
    qint64 clock = 1'000'000;
    panel.updateClock([&clock] { return clock; });
    struct Case {
        const char* name;
        SegmentationListData before;
        bool expanded; // the card A open before the first click
        // Makes the first click; gives its place.
        std::function<QPoint()> first;
        // What the controller sends back after the first click, when it sends anything.
        std::optional<SegmentationListData> after;
        bool workRuns;
        // For the expand/collapse row: the repeated click, a click of its own, acts on it again.
        bool aimsAtTheToggle;
        // What lies at the place once the list closed up.
        SegmentationHitAction closedUp;
    };
    const auto segmentConfirm = [this](const char* id, int index) {
        return [this, id, index] {
            move(segmentRow(id, index).center());
            click(actionRect(id, SegmentationHitAction::RequestDeleteSegment).center());
            const QPoint place = actionRect(id, SegmentationHitAction::ConfirmDeleteSegment).center();
            click(place);
            return place;
        };
    };
    const auto cardConfirm = [this](const char* id) {
        return [this, id] {
            click(actionRect(id, SegmentationHitAction::RequestDeleteSegmentation).center());
            const QPoint place = actionRect(id, SegmentationHitAction::ConfirmDeleteSegmentation).center();
            click(place);
            return place;
        };
    };
    const auto toggle = [this] {
        const QPoint place = rectsOf("A").toggleRect.center();
        click(place);
        return place;
    };
    using Action = SegmentationHitAction;
    const Case cases[] = {
        {"a segment's delete", listOf({entity("A", "Liver", 2)}), false, segmentConfirm("A", 2),
         listOf({entity("A", "Liver", 1)}), false, false, Action::AddSegment},
        {"a segment's delete while its voxels are cleared", listOf({entity("A", "Liver", 3)}), false,
         segmentConfirm("A", 2), listOf({entityWith("A", "Liver", {1, 3})}), true, false, Action::SelectSegment},
        {"the last segment's delete", listOf({entity("A", "Liver", 1), entity("B", "Spleen", 1)}), false,
         segmentConfirm("A", 1), listOf({entity("B", "Spleen", 1)}), false, false, Action::SelectSegment},
        {"a segmentation's delete", listOf({entity("A", "Liver", 1), entity("B", "Spleen", 1)}), false,
         cardConfirm("A"), listOf({entity("B", "Spleen", 1)}), false, false, Action::RequestDeleteSegmentation},
        {"Collapse labels", listOf({entity("A", "Liver", 6)}), true, toggle, std::nullopt, false, true,
         Action::AddSegment},
        {"Expand all", listOf({entity("A", "Liver", 6)}), false, toggle, std::nullopt, false, true,
         Action::SelectSegment},
    };
    for (const Case& c : cases) {
        for (const qint64 delay : {100, 600, 1000, 2000}) {
            for (const QPoint nudge : {QPoint(0, 0), QPoint(1, 0)}) {
                SCOPED_TRACE(std::string(c.name) + ", again after " + std::to_string(delay) + " ms"
                             + (nudge.isNull() ? ", the pointer still" : ", the pointer moved 1 px"));
                leaveList();
                panel.updateSegmentations({});
                panel.updateSegmentations(c.before);
                clock += 10 * StandaloneSegmentationPanelView::kVacatedPlaceGuardMs;
                const auto open = [this] { return SegmentationListDelegate::cardStateOf(cardIndex("A")).expanded; };
                if (open() != c.expanded) {
                    click(rectsOf("A").toggleRect.center());
                    leaveList();
                }
                clock += 10 * StandaloneSegmentationPanelView::kVacatedPlaceGuardMs;
                calls.clear();
                const QPoint place = c.first();
                const QList<Call> firstCalls = calls;
                calls.clear();
                panel.updateProcessing(c.workRuns, QString(), QString());
                if (c.after)
                    panel.updateSegmentations(*c.after);
                const bool openAfterTheFirst = open();
                const QPoint again = place + nudge;
                if (delay < 400) {
                    secondPressOfADoubleClick(again);
                } else {
                    clock += delay;
                    click(again);
                }
                EXPECT_TRUE(calls.isEmpty()) << calls.value(0).what.toStdString();
                for (const QString id : {"A", "B"}) {
                    if (panel.cardRow(id) >= 0)
                        EXPECT_TRUE(actionRect(id, Action::ConfirmDeleteSegmentation).isNull()) << "armed";
                }
                const Action there = actionAt(again);
                if (c.aimsAtTheToggle) {
                    EXPECT_EQ(there, Action::ToggleExpanded) << "the toggle moved";
                    EXPECT_EQ(panel.cardRow("A") >= 0 && !rectsOf("A").toggleRect.isNull(), true);
                    // Open or closed as a double-click's one click, or as a second click, leaves it.
                    const bool expectedOpen = delay < 400 ? openAfterTheFirst : !openAfterTheFirst;
                    EXPECT_EQ(open(), expectedOpen);
                } else {
                    EXPECT_EQ(there, Action::None) << "a control moved into the place";
                    EXPECT_EQ(firstCalls.size(), 1) << "the first click did not act";
                }
                if (c.workRuns) {
                    // "Add label" did not move: it acts while the work runs.
                    click(rectsOf("A").addSegmentRect.center());
                    EXPECT_TRUE(!calls.isEmpty() && calls.back().what == "add") << "a click on a still control dropped";
                    calls.clear();
                }
                panel.updateProcessing(false, QString(), QString());
                // Collapsed and expanded again, the card is as it lays itself out.
                EXPECT_EQ(panel.isLayoutHeld(), !(c.aimsAtTheToggle && c.expanded && delay >= 400));
                leaveList();
                EXPECT_FALSE(panel.isLayoutHeld());
                for (int row = 0; row < list()->model()->rowCount(); ++row)
                    EXPECT_NE(list()->model()->index(row, 0).data(SegmentationRowTypeRole).toInt(), SegmentationGapRow)
                        << "an empty place stayed after the pointer left";
                if (!c.aimsAtTheToggle || delay < 400)
                    EXPECT_EQ(actionAt(again), c.closedUp) << "the list did not close up";
            }
        }
    }
}

namespace {

// A window under a dialog that keeps what reaches it.
class Canvas : public QWidget {
public:
    QList<QEvent::Type> got;

protected:
    void mousePressEvent(QMouseEvent* event) override { got.append(event->type()); }
    void mouseDoubleClickEvent(QMouseEvent* event) override { got.append(event->type()); }
    void mouseReleaseEvent(QMouseEvent* event) override { got.append(event->type()); }
};

// A mouse event at a widget's point with the time stamp a window system gives it.
void sendMouse(QWidget* widget, QEvent::Type type, const QPoint& pos, quint64 timestamp)
{
    const Qt::MouseButtons buttons = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent event(type, QPointF(pos), widget->mapToGlobal(QPointF(pos)), Qt::LeftButton, buttons, Qt::NoModifier);
    event.setTimestamp(timestamp);
    QCoreApplication::sendEvent(widget, &event);
}

// The question "+" asks when a segmentation is shown.
app::standalone::ui::StandaloneMessageDialogOptions plusQuestion()
{
    app::standalone::ui::StandaloneMessageDialogOptions options;
    options.type = app::standalone::ui::StandaloneMessageDialogType::Question;
    options.title = QStringLiteral("New segmentation");
    options.message = QStringLiteral("Hide the shown one?");
    options.showCancelButton = true;
    return options;
}

// The pointer moved to a widget's point with no button held.
void sendPointerTo(QWidget* widget, const QPoint& pos, quint64 timestamp)
{
    QMouseEvent event(QEvent::MouseMove, QPointF(pos), widget->mapToGlobal(QPointF(pos)), Qt::NoButton, Qt::NoButton,
                      Qt::NoModifier);
    event.setTimestamp(timestamp);
    QCoreApplication::sendEvent(widget, &event);
}

} // namespace

// The second press of a double-click acts on nothing: on "+" (one segmentation is asked for), on a
// window other than the first press's (the dialog whose button the first click pressed has
// closed, and the window under it gets neither the second press nor its release, whether Qt gives
// it as a double-click or as a press within the double-click time and distance). A double-click
// within one window still arrives whole, and a press after the double-click time acts. The
// release of a double-click that closed its dialog acts on nothing under it.
TEST_F(SegmentationPanelTest, ASecondPressOfADoubleClickActsOnNothing)
{
    using app::standalone::ui::StandaloneMessageDialog;
    app::standalone::ui::SecondPressGuard guard;
    qApp->installEventFilter(&guard);
    int created = 0;
    panel.updateCreateSegmentationCallback([&created] { ++created; });
    QToolButton* plus = panel.createSegmentationButton();
    QTest::mouseClick(plus, Qt::LeftButton);
    QTest::mouseDClick(plus, Qt::LeftButton);
    QTest::mouseRelease(plus, Qt::LeftButton);
    EXPECT_EQ(created, 1) << "the second press of a double-click on + acted";

    Canvas canvas;
    canvas.setGeometry(100, 100, 500, 400);
    canvas.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&canvas));
    const auto interval = quint64(QGuiApplication::styleHints()->mouseDoubleClickInterval());
    quint64 time = 1'000'000;
    for (const char* name : {"standaloneMessageDialogConfirmButton", "standaloneMessageDialogCancelButton"}) {
        for (const bool asPress : {false, true}) {
            SCOPED_TRACE(std::string(name) + (asPress ? ", the second press as a press" : ", as a double-click"));
            StandaloneMessageDialog dialog(plusQuestion(), &canvas);
            dialog.show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
            auto* button = dialog.findChild<QPushButton*>(QString::fromLatin1(name));
            ASSERT_NE(button, nullptr);
            const QPoint at = button->rect().center();
            sendMouse(button, QEvent::MouseButtonPress, at, time);
            sendMouse(button, QEvent::MouseButtonRelease, at, time + 60);
            ASSERT_FALSE(dialog.isVisible()) << "the button did not close the dialog";
            const QPoint under = canvas.mapFromGlobal(button->mapToGlobal(at));
            canvas.got.clear();
            sendMouse(&canvas, asPress ? QEvent::MouseButtonPress : QEvent::MouseButtonDblClick, under, time + 150);
            sendMouse(&canvas, QEvent::MouseMove, under + QPoint(1, 0), time + 160);
            sendMouse(&canvas, QEvent::MouseButtonRelease, under, time + 200);
            EXPECT_TRUE(canvas.got.isEmpty()) << "the window under the dialog got the second press";
            // A press of its own, after the double-click time, arrives once the pointer has been
            // elsewhere (a press where the dialog was, the pointer still, acts on nothing).
            sendPointerTo(&canvas, under + QPoint(8, 0), time + 150 + interval);
            sendPointerTo(&canvas, under, time + 150 + interval);
            sendMouse(&canvas, QEvent::MouseButtonPress, under, time + 150 + interval + 1);
            sendMouse(&canvas, QEvent::MouseButtonRelease, under, time + 200 + interval + 1);
            EXPECT_EQ(canvas.got, (QList<QEvent::Type>{QEvent::MouseButtonPress, QEvent::MouseButtonRelease}));
            time += 10 * interval;
        }
    }
    // A double-click on the window itself arrives whole.
    canvas.got.clear();
    sendMouse(&canvas, QEvent::MouseButtonPress, QPoint(50, 50), time);
    sendMouse(&canvas, QEvent::MouseButtonRelease, QPoint(50, 50), time + 50);
    sendMouse(&canvas, QEvent::MouseButtonDblClick, QPoint(50, 50), time + 150);
    sendMouse(&canvas, QEvent::MouseButtonRelease, QPoint(50, 50), time + 200);
    EXPECT_EQ(canvas.got, (QList<QEvent::Type>{QEvent::MouseButtonPress, QEvent::MouseButtonRelease,
                                               QEvent::MouseButtonDblClick, QEvent::MouseButtonRelease}));

    // A double-click that accepts a dialog (a file list's entry): the release, which reaches the
    // window under it, acts on nothing there.
    class Entry : public QWidget {
    protected:
        void mouseDoubleClickEvent(QMouseEvent*) override { static_cast<QDialog*>(window())->accept(); }
    };
    QDialog dialog(&canvas);
    dialog.setGeometry(150, 150, 200, 100);
    auto* entry = new Entry;
    entry->setParent(&dialog);
    entry->setGeometry(0, 0, 200, 100);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    time += 10 * interval;
    sendMouse(entry, QEvent::MouseButtonPress, QPoint(50, 50), time);
    sendMouse(entry, QEvent::MouseButtonRelease, QPoint(50, 50), time + 60);
    sendMouse(entry, QEvent::MouseButtonDblClick, QPoint(50, 50), time + 150);
    ASSERT_FALSE(dialog.isVisible()) << "the entry's double-click did not accept";
    canvas.got.clear();
    sendMouse(&canvas, QEvent::MouseButtonRelease, canvas.mapFromGlobal(entry->mapToGlobal(QPoint(50, 50))), time + 200);
    EXPECT_TRUE(canvas.got.isEmpty()) << "the release of the double-click reached the window under the dialog";
    qApp->removeEventFilter(&guard);
}

// A press where a click closed a dialog acts on nothing until the pointer has moved away from that
// place by more than the click slack, however late it comes: the program's question over the list,
// closed by its OK or Cancel button, then presses 0.2, 0.6, 1 and 2 s later on the list's
// "Add label" under it, the pointer still and nudged by a pixel; once the pointer has moved away, a
// click acts as always, there and back at the same place. A window other than the list under the
// dialog is kept the same way. Closed by Return with the pointer only resting on OK, the first
// click acts: the hand never aimed at the dialog there.
TEST_F(SegmentationPanelTest, AClickWhereADialogWasActsOnNothingUntilThePointerMoves)
{
    using app::standalone::ui::StandaloneMessageDialog;
    app::standalone::ui::SecondPressGuard guard;
    qApp->installEventFilter(&guard);
    panel.updateSegmentations(listOf({entity("A", "Liver", 2)}));
    Canvas canvas;
    canvas.setGeometry(panel.geometry().right() + 40, panel.geometry().top(), 400, 300);
    canvas.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&canvas));
    quint64 time = 1'000'000;
    struct Way {
        const char* name;
        const char* button;
        bool byReturn;
    };
    const Way ways[] = {{"OK", "standaloneMessageDialogConfirmButton", false},
                        {"Cancel", "standaloneMessageDialogCancelButton", false},
                        {"Return, the pointer resting on OK", "standaloneMessageDialogConfirmButton", true}};
    // Shows the question with the button over a place of a window, and closes it.
    const auto closeOver = [&](const Way& way, QWidget* window, const QPoint& place) {
        StandaloneMessageDialog dialog(plusQuestion(), &panel);
        dialog.show();
        if (!QTest::qWaitForWindowExposed(&dialog))
            return false;
        auto* button = dialog.findChild<QPushButton*>(QString::fromLatin1(way.button));
        if (!button)
            return false;
        const QPoint centre = button->rect().center();
        dialog.move(dialog.pos() + window->mapToGlobal(place) - button->mapToGlobal(centre));
        sendPointerTo(button, centre, time);
        if (way.byReturn) {
            QTest::keyClick(&dialog, Qt::Key_Return);
        } else {
            sendMouse(button, QEvent::MouseButtonPress, centre, time + 10);
            sendMouse(button, QEvent::MouseButtonRelease, centre, time + 60);
        }
        time += 60;
        return !dialog.isVisible() && window->mapFromGlobal(button->mapToGlobal(centre)) == place;
    };
    const auto clickAt = [&](QWidget* window, const QPoint& pos, quint64 at) {
        sendMouse(window, QEvent::MouseButtonPress, pos, at);
        sendMouse(window, QEvent::MouseButtonRelease, pos, at + 50);
    };
    const QPoint add = rectsOf("A").addSegmentRect.center();
    for (const Way& way : ways) {
        for (const quint64 delay : {200, 600, 1000, 2000}) {
            SCOPED_TRACE(std::string(way.name) + ", again after " + std::to_string(delay) + " ms");
            ASSERT_TRUE(closeOver(way, viewport(), add)) << "the question did not close over Add label";
            calls.clear();
            clickAt(viewport(), add, time + delay);
            if (way.byReturn) {
                EXPECT_EQ(calls.size(), 1) << "a click after Return, the pointer resting, did nothing";
                ASSERT_TRUE(closeOver(way, &canvas, QPoint(200, 150))) << "the question did not close over the window";
                canvas.got.clear();
                clickAt(&canvas, QPoint(200, 150), time + delay);
                EXPECT_EQ(canvas.got, (QList<QEvent::Type>{QEvent::MouseButtonPress, QEvent::MouseButtonRelease}));
                time += 10'000;
                continue;
            }
            sendPointerTo(viewport(), add + QPoint(1, -1), time + delay + 100);
            clickAt(viewport(), add + QPoint(1, -1), time + delay + 200);
            EXPECT_TRUE(calls.isEmpty()) << "a click where the dialog's button was acted";
            sendPointerTo(viewport(), add + QPoint(5, 0), time + delay + 300);
            clickAt(viewport(), add + QPoint(5, 0), time + delay + 400);
            ASSERT_EQ(calls.size(), 1) << "a click once the pointer moved did nothing";
            EXPECT_EQ(calls[0].what, "add");
            sendPointerTo(viewport(), add, time + delay + 1500);
            clickAt(viewport(), add, time + delay + 1600);
            EXPECT_EQ(calls.size(), 2) << "back at the place, a click did nothing";

            ASSERT_TRUE(closeOver(way, &canvas, QPoint(200, 150))) << "the question did not close over the window";
            canvas.got.clear();
            clickAt(&canvas, QPoint(200, 150), time + delay);
            EXPECT_TRUE(canvas.got.isEmpty()) << "the window under the dialog got the press";
            sendPointerTo(&canvas, QPoint(196, 150), time + delay + 100);
            clickAt(&canvas, QPoint(196, 150), time + delay + 200);
            EXPECT_EQ(canvas.got, (QList<QEvent::Type>{QEvent::MouseButtonPress, QEvent::MouseButtonRelease}));
            time += 10'000;
        }
    }
    // The hand quick: the press dropped, the pointer away and back at once, and Qt pairs the next
    // press with the dropped one as a double-click's second. It is the hand's own press.
    ASSERT_TRUE(closeOver(ways[0], &canvas, QPoint(200, 150)));
    canvas.got.clear();
    clickAt(&canvas, QPoint(200, 150), time + 100);
    sendPointerTo(&canvas, QPoint(206, 150), time + 150);
    sendPointerTo(&canvas, QPoint(200, 150), time + 200);
    sendMouse(&canvas, QEvent::MouseButtonDblClick, QPoint(200, 150), time + 250);
    sendMouse(&canvas, QEvent::MouseButtonRelease, QPoint(200, 150), time + 300);
    EXPECT_EQ(canvas.got, (QList<QEvent::Type>{QEvent::MouseButtonDblClick, QEvent::MouseButtonRelease}))
        << "a press after the pointer moved away and back was dropped as a double-click's second";
    qApp->removeEventFilter(&guard);
}

// The pointer comes to rest on the list while a modal dialog is open, so the list hears nothing of
// it, and the dialog closes by Return: the list asks where the pointer is, so the card that comes
// next (the list gives it first, or last) goes to the foot of a long list and no card moves under
// the pointer; once the pointer leaves, the list closes up and shows the new card, scrolled into
// view. An X server sends no enter to a window when a dialog that was not under the pointer goes
// away, so Qt knows no widget under the pointer then, and the one move that takes the pointer off
// the list brings the list no leave: the list learns it from that move all the same. The other way
// round, a pointer that left the list while the dialog was open lets the list close up as the
// dialog closes.
TEST_F(SegmentationPanelTest, TheListAsksWhereThePointerRestsWhenADialogCloses)
{
    using app::standalone::ui::StandaloneMessageDialog;
    QList<SegmentationEntity> cards;
    for (int i = 0; i < 10; ++i)
        cards.append(entity(QStringLiteral("C%1").arg(i), QStringLiteral("Organ %1").arg(i), 2));
    const auto listWith = [](const QList<SegmentationEntity>& entities) {
        SegmentationListData data;
        data.segmentations = entities;
        return data;
    };
    const QPoint header = panel.mapToGlobal(QPoint(panel.width() / 2, 4));
    const auto question = [&] {
        app::standalone::ui::StandaloneMessageDialogOptions options;
        options.title = QStringLiteral("Import NII Segmentation");
        auto dialog = std::make_unique<StandaloneMessageDialog>(options, &panel);
        dialog->show();
        // Beside the panel, not over it.
        dialog->move(panel.mapToGlobal(QPoint(panel.width() + 60, 0)));
        return dialog;
    };
    const auto shown = [&](const QString& id) {
        return viewport()->rect().contains(list()->visualRect(cardIndex(id)));
    };
    // Drops the enter that Qt's offscreen platform, unlike X, gives the window under the pointer
    // when a dialog closes.
    struct DropEnter : QObject {
        bool on = false;
        bool eventFilter(QObject*, QEvent* event) override { return on && event->type() == QEvent::Enter; }
    } dropEnter;
    panel.windowHandle()->installEventFilter(&dropEnter);
    const struct {
        bool newFirst;
        bool enterComes;
    } ways[] = {{true, true}, {false, true}, {true, false}, {false, false}};
    for (const auto [newFirst, enterComes] : ways) {
        SCOPED_TRACE(std::string(newFirst ? "the new card first in the list" : "the new card last in the list")
                     + (enterComes ? "" : ", no enter as the dialog closes"));
        dropEnter.on = false;
        QCursor::setPos(header);
        QCoreApplication::processEvents();
        leaveList();
        panel.updateSegmentations({});
        panel.updateSegmentations(listWith(cards));
        list()->verticalScrollBar()->setValue(0);
        ASSERT_FALSE(panel.isPointerOverList());
        const QPoint rest = cardRect("C2").center();
        auto dialog = question();
        ASSERT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
        dropEnter.on = !enterComes;
        // The moves go to a window the dialog blocks: the list hears nothing of them.
        QCursor::setPos(viewport()->mapToGlobal(rest));
        QCoreApplication::processEvents();
        QTest::keyClick(dialog.get(), Qt::Key_Return);
        ASSERT_FALSE(dialog->isVisible());
        ASSERT_TRUE(velmora::test::waitUntil([&] { return panel.isPointerOverList(); }))
            << "the list never learnt that the pointer rests on it";
        QMap<QString, QRect> places;
        for (const SegmentationEntity& card : cards)
            places.insert(card.segmentationId, list()->visualRect(cardIndex(card.segmentationId)));
        QList<SegmentationEntity> more = cards;
        if (newFirst)
            more.prepend(entity("N", "Imported", 3));
        else
            more.append(entity("N", "Imported", 3));
        panel.updateSegmentations(listWith(more));
        for (auto it = places.cbegin(); it != places.cend(); ++it)
            EXPECT_EQ(list()->visualRect(cardIndex(it.key())), it.value()) << it.key().toStdString() << " moved";
        EXPECT_EQ(panel.cardRow("N"), list()->model()->rowCount() - 1) << "the new card is not at the foot";
        EXPECT_FALSE(shown("N")) << "a list this long shows its foot";
        QCursor::setPos(header);
        ASSERT_TRUE(velmora::test::waitUntil([&] { return !panel.isPointerOverList(); }));
        EXPECT_FALSE(panel.isLayoutHeld());
        EXPECT_EQ(panel.cardRow("N"), newFirst ? 0 : list()->model()->rowCount() - 1) << "the list did not close up";
        EXPECT_TRUE(shown("N")) << "the new card is out of view once the list closed up";
    }
    panel.windowHandle()->removeEventFilter(&dropEnter);

    // The pointer on the list, a card gone: its place stays empty.
    const auto holdOverAGap = [&] {
        leaveList();
        panel.updateSegmentations(listWith(cards));
        list()->verticalScrollBar()->setValue(0);
        move(cardRect("C2").center());
        QList<SegmentationEntity> fewer = cards;
        fewer.removeAt(1);
        panel.updateSegmentations(listWith(fewer));
        return panel.isLayoutHeld();
    };
    // A leave while the pointer rests on the list, as a program taking the pointer makes the window
    // system report: the list stays held; a leave with the pointer gone closes it up.
    ASSERT_TRUE(holdOverAGap());
    const QRect heldPlace = list()->visualRect(cardIndex("C2"));
    QEvent grabbed(QEvent::Leave);
    QCoreApplication::sendEvent(viewport(), &grabbed);
    EXPECT_TRUE(panel.isPointerOverList()) << "a leave with the pointer resting on the list let it go";
    EXPECT_TRUE(panel.isLayoutHeld());
    EXPECT_EQ(list()->visualRect(cardIndex("C2")), heldPlace) << "a card moved under the resting pointer";
    leaveList();
    EXPECT_FALSE(panel.isLayoutHeld()) << "the list did not close up once the pointer left";

    // Held over a gap, then the pointer away while a dialog is open: the list closes up when the
    // dialog closes.
    ASSERT_TRUE(holdOverAGap());
    auto dialog = question();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
    QCursor::setPos(panel.mapToGlobal(QPoint(panel.width() + 20, panel.height() / 2)));
    QCoreApplication::processEvents();
    QTest::keyClick(dialog.get(), Qt::Key_Return);
    ASSERT_TRUE(velmora::test::waitUntil([&] { return !panel.isLayoutHeld(); })) << "the list never closed up";
    EXPECT_FALSE(panel.isPointerOverList());
    for (int row = 0; row < list()->model()->rowCount(); ++row)
        EXPECT_NE(list()->model()->index(row, 0).data(SegmentationRowTypeRole).toInt(), SegmentationGapRow);
}

// An open rename editor moves with its row: a segment deleted above it leaves an empty place while
// the pointer is on the list, the row below is renamed, and when the pointer leaves and the rows
// close up, the editor (with what was typed) lies on its row, which Return then renames. A scroll
// takes it along too. A row deleted under an open editor ends the rename without a name reported;
// a row hidden by its card's collapse keeps what was typed.
TEST_F(SegmentationPanelTest, AnOpenRenameEditorMovesWithItsRow)
{
    const auto editorPlace = [&](const QString& id, int segmentIndex) {
        const QModelIndex index = cardIndex(id);
        const QRect rect = static_cast<SegmentationListDelegate*>(list()->itemDelegate())
                               ->editorRectFor(index, list()->visualRect(index), segmentIndex);
        return QRect(rect.left(), rect.top(), std::max(40, rect.width() - 26), rect.height());
    };
    const auto openEditor = [&](const QString& id, int segmentIndex) {
        move(segmentRow(id, segmentIndex).center());
        click(actionRect(id, SegmentationHitAction::RenameSegment).center());
        return panel.inlineRenameEditor();
    };
    const SegmentationEntity more[] = {entity("C", "Kidney", 7), entity("D", "Aorta", 7)};
    panel.updateSegmentations(listOf({entity("A", "Liver", 4), entity("B", "Spleen", 7), more[0], more[1]}));
    move(segmentRow("A", 2).center());
    click(actionRect("A", SegmentationHitAction::RequestDeleteSegment).center());
    click(actionRect("A", SegmentationHitAction::ConfirmDeleteSegment).center());
    ASSERT_EQ(calls.size(), 1);
    panel.updateSegmentations(listOf({entityWith("A", "Liver", {1, 3, 4}), entity("B", "Spleen", 7), more[0], more[1]}));
    ASSERT_TRUE(panel.isLayoutHeld()) << "the deleted row's place did not stay";
    const QRect heldRow = segmentRow("A", 3);
    QLineEdit* editor = openEditor("A", 3);
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->geometry(), editorPlace("A", 3));
    editor->setText(QStringLiteral("Portal vein"));
    QTest::mouseMove(&panel, QPoint(panel.width() / 2, 4));
    ASSERT_FALSE(panel.isLayoutHeld()) << "the rows did not close up";
    ASSERT_EQ(segmentRow("A", 3).top(), heldRow.top() - 40);
    ASSERT_EQ(panel.inlineRenameEditor(), editor);
    EXPECT_EQ(editor->geometry(), editorPlace("A", 3)) << "the editor stayed where its row was";
    EXPECT_EQ(panel.inlineRenameConfirmButton()->geometry().right(),
              static_cast<SegmentationListDelegate*>(list()->itemDelegate())
                  ->editorRectFor(cardIndex("A"), list()->visualRect(cardIndex("A")), 3)
                  .right());
    EXPECT_EQ(editor->text(), "Portal vein");
    // A scroll takes it along.
    const int scrolledBy = std::min(50, list()->verticalScrollBar()->maximum());
    ASSERT_GT(scrolledBy, 0);
    list()->verticalScrollBar()->setValue(scrolledBy);
    EXPECT_EQ(editor->geometry(), editorPlace("A", 3));
    list()->verticalScrollBar()->setValue(0);
    calls.clear();
    QTest::keyClick(editor, Qt::Key_Return);
    ASSERT_EQ(calls.size(), 1);
    EXPECT_EQ(calls[0].what, "renameSegment");
    EXPECT_EQ(calls[0].index, 3);
    EXPECT_EQ(calls[0].text, "Portal vein");
    flushDeletes();

    // The edited row deleted meanwhile: nothing is left to rename.
    leaveList();
    editor = openEditor("A", 4);
    ASSERT_NE(editor, nullptr);
    editor->setText(QStringLiteral("Hepatic vein"));
    calls.clear();
    panel.updateSegmentations(listOf({entityWith("A", "Liver", {1, 3}), entity("B", "Spleen", 7), more[0], more[1]}));
    EXPECT_EQ(panel.inlineRenameEditor(), nullptr);
    EXPECT_TRUE(calls.isEmpty());
    flushDeletes();

    // The edited row hidden by its card's collapse: what was typed is kept.
    leaveList();
    ASSERT_FALSE(rectsOf("B").toggleRect.isNull());
    click(rectsOf("B").toggleRect.center());
    leaveList();
    editor = openEditor("B", 7);
    ASSERT_NE(editor, nullptr);
    editor->setText(QStringLiteral("Splenic vein"));
    calls.clear();
    click(rectsOf("B").toggleRect.center());
    EXPECT_EQ(panel.inlineRenameEditor(), nullptr);
    ASSERT_EQ(calls.size(), 1);
    EXPECT_EQ(calls[0].what, "renameSegment");
    EXPECT_EQ(calls[0].index, 7);
    EXPECT_EQ(calls[0].text, "Splenic vein");
    flushDeletes();
}

// Work that begins after a place's half second does not guard it again: only the work that began
// with the change (the first click's) keeps the place from a second click.
TEST_F(SegmentationPanelTest, WorkBegunLaterDoesNotGuardAPlaceAgain)
{
    qint64 clock = 1'000'000;
    panel.updateClock([&clock] { return clock; });
    panel.updateSegmentations(listOf({entity("A", "Liver", 1), entity("B", "Spleen", 1)}));
    click(actionRect("A", SegmentationHitAction::RequestDeleteSegmentation).center());
    const QPoint place = actionRect("A", SegmentationHitAction::ConfirmDeleteSegmentation).center();
    panel.updateSegmentations(listOf({entity("B", "Spleen", 1)}));
    leaveList();
    clock += StandaloneSegmentationPanelView::kVacatedPlaceGuardMs + 100;
    panel.updateProcessing(true, QString(), QString());
    click(place);
    EXPECT_FALSE(actionRect("B", SegmentationHitAction::ConfirmDeleteSegmentation).isNull())
        << "the click on the next card's trash was taken";
    panel.updateProcessing(false, QString(), QString());
}

// The ⋯ menu's entry lies over the top card: a click repeated where it was, once it closed, acts
// on nothing for half a second.
TEST_F(SegmentationPanelTest, AClickWhereTheMenuWasActsOnNothingForHalfASecond)
{
    qint64 clock = 1'000'000;
    panel.updateClock([&clock] { return clock; });
    panel.updateSegmentations(listOf({entity("A", "Liver, gallbladder and the portal vein", 1)}));
    QTest::mouseClick(panel.menuButton(), Qt::LeftButton);
    QMenu* menu = panel.menuButton()->findChild<QMenu*>();
    ASSERT_NE(menu, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(menu));
    const QRect shown(viewport()->mapFromGlobal(menu->geometry().topLeft()), menu->size());
    menu->hide();
    // A control of the card under the menu (the name's edit icon shows on a hovered header): where
    // the repeated click lands.
    hover(QPoint(shown.center().x(), cardRect("A").top() + 20));
    auto* delegate = static_cast<SegmentationListDelegate*>(list()->itemDelegate());
    QPoint place;
    for (int y = shown.top(); y <= shown.bottom() && place.isNull(); ++y) {
        for (int x = shown.left(); x <= shown.right() && place.isNull(); ++x) {
            const QModelIndex index = list()->indexAt(QPoint(x, y));
            if (index.isValid()
                && delegate->hitTestWithState(index, list()->visualRect(index), QPoint(x, y),
                                              SegmentationListDelegate::cardStateOf(index))
                           .action != SegmentationHitAction::None)
                place = QPoint(x, y);
        }
    }
    ASSERT_FALSE(place.isNull()) << "no control of the card under the menu";
    hover(place);
    QTest::mouseClick(viewport(), Qt::LeftButton, Qt::NoModifier, place);
    EXPECT_TRUE(calls.isEmpty());
    EXPECT_EQ(panel.inlineRenameEditor(), nullptr);
    clock += StandaloneSegmentationPanelView::kVacatedPlaceGuardMs;
    QTest::mouseClick(viewport(), Qt::LeftButton, Qt::NoModifier, place);
    EXPECT_TRUE(!calls.isEmpty() || panel.inlineRenameEditor() || panel.cardRow("A") < 0
                || !actionRect("A", SegmentationHitAction::ConfirmDeleteSegmentation).isNull())
        << "the click after the guard did nothing";
}

TEST_F(SegmentationPanelTest, ScreenshotWithSeveralCardsOneBeingRenamed)
{
    SegmentationEntity liver = entity("A", "Liver <img src=x>", 3);
    liver.segments[0].label = "Right lobe";
    liver.segments[1].label = "Left lobe";
    liver.segments[2].visible = false;
    panel.updateSegmentations(
        listOf({liver, entity("B", "Kidneys", 2), entity("C", "Vessels", 7)}, "A", 1));
    panel.updateOpeningSegmentation3D("B");
    move(segmentRow("B", 1).center());
    move(QPoint(cardRect("A").left() + 40, cardRect("A").top() + 15));
    click(rectsOf("A").nameEditRect.center());
    ASSERT_NE(panel.inlineRenameEditor(), nullptr);
    EXPECT_EQ(panel.inlineRenameEditor()->text(), "Liver <img src=x>");
    move(segmentRow("B", 2).center());
    QCoreApplication::processEvents();
    saveScreenshot(panel, "segmentation_panel_cards.png");
}

TEST(RightPanelTabsTest, ThreeTabsSplitTheWidthAndSwitchTheViews)
{
    EnglishTexts english;
    StandaloneRightPanel panel(nullptr);
    panel.resize(288, 700);
    panel.show();
    QCoreApplication::processEvents();
    StandaloneRightPanelTabs* tabs = panel.tabs();
    ASSERT_EQ(tabs->width(), 274);
    EXPECT_EQ(tabs->tabRect(0), QRect(10, 10, 85, 42));
    EXPECT_EQ(tabs->tabRect(1), QRect(95, 10, 85, 42));
    EXPECT_EQ(tabs->tabRect(2), QRect(180, 10, 84, 42));
    EXPECT_TRUE(tabs->tabRect(3).isNull());
    const auto& language = services::LanguageService::instance();
    EXPECT_EQ(tabs->captions(), (QList<QString>{language.text("right.tabs.info"), language.text("right.tabs.measurements"),
                                                language.text("right.tabs.segmentation")}));
    EXPECT_EQ(panel.currentTab(), 0);

    QStackedLayout* stack = panel.findChild<QStackedLayout*>();
    ASSERT_NE(stack, nullptr);
    QTest::mouseClick(tabs, Qt::LeftButton, Qt::NoModifier, tabs->tabRect(2).center());
    EXPECT_EQ(panel.currentTab(), 2);
    EXPECT_EQ(tabs->selectedTab(), 2);
    EXPECT_EQ(stack->currentWidget(), static_cast<QWidget*>(panel.segmentationPanelView()));
    EXPECT_TRUE(panel.segmentationPanelView()->isVisible());
    saveScreenshot(panel, "right_panel_segmentation_tab.png");

    QTest::mouseClick(tabs, Qt::LeftButton, Qt::NoModifier, tabs->tabRect(1).center());
    EXPECT_EQ(stack->currentWidget(), static_cast<QWidget*>(panel.measurementPanelView()));
    QTest::mouseClick(tabs, Qt::LeftButton, Qt::NoModifier, QPoint(5, 30)); // left of every tab
    EXPECT_EQ(panel.currentTab(), 1);
    panel.selectSegmentationTab();
    EXPECT_EQ(tabs->selectedTab(), 2);
    panel.selectMeasurementTab();
    EXPECT_EQ(stack->currentWidget(), static_cast<QWidget*>(panel.measurementPanelView()));
    panel.selectTab(3);
    panel.selectTab(-1);
    EXPECT_EQ(panel.currentTab(), 1);
    tabs->updateSelectedTab(7);
    EXPECT_EQ(tabs->selectedTab(), 1);

    // A language change keeps the selection and replaces the captions.
    services::LanguageService::instance().applyConfiguredLanguage(QStringLiteral("zh-Hans"));
    panel.refreshTexts();
    EXPECT_EQ(tabs->selectedTab(), 1);
    EXPECT_EQ(tabs->captions().at(2), services::LanguageService::instance().text("right.tabs.segmentation"));
    services::LanguageService::instance().applyConfiguredLanguage(QStringLiteral("en"));
    panel.refreshTexts();
}
