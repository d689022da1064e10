/*
 * Drives the study list widgets through synthetic mouse, hover and text events and checks what
 * they report, store and paint. A panel shown at a fixed size is filled with small invented
 * studies; events go straight to its viewport, and the results are read from model roles, from
 * callbacks that append to lists, and from pixels of rendered images. The row delegate is also
 * tested without a panel, on a bare item model, once with a paint device that records text runs
 * instead of drawing them. The interface language is process-wide state, so the fixture class sets
 * it to English around each test. Some tests also save pictures for people to look at; the checks
 * do not read those files back.
 */
#include "ui/display_set_row_delegate.h"
#include "ui/empty_state_widget.h"
#include "ui/loading_state_widget.h"
#include "ui/standalone_left_panel.h"
#include "ui/standalone_series_search_header.h"
#include "ui/study_group_item_widget.h"
#include "ui/study_series_list_widget.h"

#include "common/utils/bidi_text.h"
#include "services/language_service.h"
#include "shown_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>

#include <QApplication>
#include <QDateTime>
#include <QEnterEvent>
#include <QFontMetrics>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QMouseEvent>
#include <QPaintEngine>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedLayout>
#include <QStandardItemModel>
#include <QTreeView>

using services::models::DisplaySet;
using services::models::StudyDisplaySetGroup;

namespace {

DisplaySet series(const QString& uid, const QString& modality, int images, const QString& description,
                  const QString& number)
{
    DisplaySet ds;
    ds.seriesInstanceUid = uid;
    ds.modality = modality;
    ds.seriesDescription = description;
    ds.seriesNumber = number;
    for (int i = 0; i < images; ++i)
        ds.imageIds.append(QStringLiteral("wadouri:file:///%1/%2.dcm?frame=1").arg(uid).arg(i));
    return ds;
}

// Returns equal data on each call, so a test can pass one copy to the panel and take keys or uids
// from another. The third series of the first study has no modality, description or number, which
// exercises the fallbacks; together the four series give four modality groups. Changing texts here
// can change which filters match in the tests below.
QList<StudyDisplaySetGroup> library()
{
    StudyDisplaySetGroup a;
    a.studyInstanceUid = QStringLiteral("1.2.840.1");
    a.patientName = QStringLiteral("DOE^JANE");
    a.patientId = QStringLiteral("P-001");
    a.studyDescription = QStringLiteral("PET/CT Whole Body");
    a.studyDate = QStringLiteral("20240131");
    a.displaySets = {series(QStringLiteral("1.1"), QStringLiteral("CT"), 312, QStringLiteral("CT WB 3.0 B31f"), QStringLiteral("2")),
                     series(QStringLiteral("1.2"), QStringLiteral("PT"), 311, QStringLiteral("PET WB AC"), QStringLiteral("3")),
                     series(QStringLiteral("1.3"), QString(), 1, QString(), QString())};
    StudyDisplaySetGroup b;
    b.studyInstanceUid = QStringLiteral("1.2.840.2");
    b.patientName = QStringLiteral("MÜLLER^Jörg");
    b.patientId = QStringLiteral("P-002");
    b.studyDescription = QStringLiteral("MRT Kopf");
    b.studyDate = QStringLiteral("20231105");
    b.displaySets = {series(QStringLiteral("2.1"), QStringLiteral("MR"), 24, QStringLiteral("t1_mprage_sag"), QStringLiteral("5"))};
    return {a, b};
}

// The folder from the environment wins; without it, or when it is set but empty, pictures go into
// a folder under the system's temp directory. The folder is created on demand, and the name is
// given without its extension.
QString screenshotPath(const QString& name)
{
    QString dir = qEnvironmentVariable("VELMORA_TEST_SCREENSHOTS");
    if (dir.isEmpty())
        dir = QDir::temp().filePath(QStringLiteral("velmora-screenshots"));
    QDir().mkpath(dir);
    return QDir(dir).filePath(name + QStringLiteral(".png"));
}

// Delivers the event synchronously, so its effects can be checked on the next line. The position
// is local to the target. As in Qt's own events, button is the one that changed and buttons are
// those held afterwards: a release passes the left button and then none, a drag move passes none
// and then the left button.
void sendMouse(QWidget* target, QEvent::Type type, const QPoint& pos, Qt::MouseButton button,
               Qt::MouseButtons buttons)
{
    QMouseEvent event(type, QPointF(pos), QPointF(target->mapToGlobal(pos)), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(target, &event);
}

// No move is sent between or before the two events, so a click alone does not tell the list that
// the pointer travelled. Tests that depend on hover call hover() first.
void click(QWidget* target, const QPoint& pos)
{
    sendMouse(target, QEvent::MouseButtonPress, pos, Qt::LeftButton, Qt::LeftButton);
    sendMouse(target, QEvent::MouseButtonRelease, pos, Qt::LeftButton, Qt::NoButton);
}

void hover(QWidget* target, const QPoint& pos)
{
    sendMouse(target, QEvent::MouseMove, pos, Qt::NoButton, Qt::NoButton);
}

// The device pixel ratio of 2.0 is deliberate: it differs from the 1.0 that the list is expected
// to store, so a ratio carried over unchanged shows up in the checks.
QImage thumbnail(const QColor& colour, int w = 64, int h = 32)
{
    QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
    image.fill(colour);
    image.setDevicePixelRatio(2.0);
    return image;
}

// A panel shown offscreen with a fixed size, plus handles on its inner widgets.
struct PanelFixture {
    // The callbacks capture this and only record what they were given, so a test sees a deletion
    // request without the library changing. Because of that capture the fixture has to stay where
    // it was constructed; it must not be copied or moved.
    PanelFixture()
        : panel(nullptr, [this](const DisplaySet& ds) { clicked.append(ds.seriesInstanceUid); },
                [this](const DisplaySet& ds) { deleted.append(ds.seriesInstanceUid); },
                [this](const QList<DisplaySet>& list) { groupDeleted.append(static_cast<int>(list.size())); })
    {
        panel.resize(288, 640);
        panel.show();
        // Lets the show and layout events run, so that the row rectangles the tests click on are
        // real ones.
        QApplication::processEvents();
        list = panel.seriesListWidget();
        // Finds the layout that switches pages. The tests read its current index: 0 is the empty
        // page, 1 is the list.
        stack = panel.findChild<QStackedLayout*>();
        search = panel.findChild<QLineEdit*>(QStringLiteral("standaloneSeriesSearchEdit"));
    }

    QTreeView* view() const { return list->treeView; }
    QWidget* viewport() const { return list->treeView->viewport(); }
    // Looks the index up in the current model each time. Call it again after anything that
    // rebuilds the list, since an index kept from before belongs to the old rows.
    QModelIndex row(int g, int r) const { return list->model->index(r, 0, list->model->index(g, 0)); }
    QRect rect(const QModelIndex& index) const { return view()->visualRect(index); }
    // Goes from the row's rectangle to its card and from there to the small delete control, in
    // viewport coordinates. For a row at (0, 0) of 270 by 64 the control is 18 by 18 at (238, 40),
    // so the point is (246, 48). That point also lies inside the wider confirm area, which spans x
    // 214 to 255, so the same spot serves for both clicks.
    QPoint deletePoint(const QModelIndex& index) const
    {
        return DisplaySetRowDelegate::buildDeleteRect(DisplaySetRowDelegate::buildCardRect(rect(index), {})).center();
    }

    QStringList clicked;
    QStringList deleted;
    QList<int> groupDeleted;
    // Must stay below the three lists: members are built in declaration order and destroyed in
    // reverse, so the lists that the panel's callbacks append to exist for as long as the panel
    // does.
    StandaloneLeftPanel panel;
    StudySeriesListWidget* list = nullptr;
    QStackedLayout* stack = nullptr;
    QLineEdit* search = nullptr;
};

class StudyListWidgets : public ::testing::Test {
protected:
    // The language service is a single shared instance. Setting English before and after keeps a
    // test that switched language, or stopped early on a failed assertion, from changing the texts
    // another test expects.
    void SetUp() override { services::LanguageService::instance().applyConfiguredLanguage(QStringLiteral("en")); }
    void TearDown() override { services::LanguageService::instance().applyConfiguredLanguage(QStringLiteral("en")); }
};

} // namespace

// Follows the switch between the two pages through four causes: no data, a filter without a match,
// a study that has no series, and an emptied library.
TEST_F(StudyListWidgets, EmptyPanelAndFilterWithoutMatchShowTheEmptyPage)
{
    PanelFixture f;
    ASSERT_NE(f.list, nullptr);
    ASSERT_NE(f.stack, nullptr);
    EXPECT_EQ(f.stack->currentIndex(), 0);
    auto* empty = f.panel.emptyStateWidget();
    ASSERT_NE(empty, nullptr);
    QStringList texts;
    for (auto* label : empty->findChildren<QLabel*>())
        texts.append(label->text());
    EXPECT_TRUE(texts.contains(QStringLiteral("No image series")));

    f.panel.updateStudyDisplaySetGroups(library());
    EXPECT_EQ(f.stack->currentIndex(), 1);
    // The surrounding spaces are there to show that the filter is trimmed before it is stored and
    // applied.
    f.search->setText(QStringLiteral("  no such series "));
    EXPECT_EQ(f.panel.currentFilterText(), QStringLiteral("no such series"));
    EXPECT_EQ(f.stack->currentIndex(), 0);
    // Lower case finds the second study, whose texts are in upper case, so matching ignores case.
    // One of the two groups is left.
    f.search->setText(QStringLiteral("mr"));
    EXPECT_EQ(f.stack->currentIndex(), 1);
    EXPECT_EQ(f.list->model->rowCount(), 1);

    // A study without series still makes a card while nothing is filtered.
    StudyDisplaySetGroup bare;
    bare.studyInstanceUid = QStringLiteral("9");
    f.panel.clearFilterText();
    EXPECT_TRUE(f.search->text().isEmpty());
    f.panel.updateStudyDisplaySetGroups({bare});
    EXPECT_EQ(f.stack->currentIndex(), 1);
    EXPECT_EQ(f.list->model->rowCount(), 1);
    // The only row is a group row, and there is no series beneath it that could become current.
    EXPECT_FALSE(f.view()->currentIndex().isValid());
    // With a filter set, a study needs something that matches, so the card that was shown a moment
    // ago gives way to the empty page.
    f.panel.updateFilterText(QStringLiteral("x"));
    EXPECT_EQ(f.stack->currentIndex(), 0);
    f.panel.updateStudyDisplaySetGroups({});
    EXPECT_EQ(f.stack->currentIndex(), 0);
}

// Checks the data that the delegate and the view rely on for each row, then that switching the
// grouping drops the search.
TEST_F(StudyListWidgets, ModeChangeClearsSearchAndRowsCarryRoles)
{
    PanelFixture f;
    f.panel.updateStudyDisplaySetGroups(library());
    ASSERT_EQ(f.list->model->rowCount(), 2);
    const QModelIndex first = f.row(0, 0);
    EXPECT_TRUE(f.list->isDisplaySetIndex(first));
    EXPECT_FALSE(f.list->isDisplaySetIndex(f.list->model->index(0, 0)));
    EXPECT_EQ(first.data(SeriesNumberRole).toString(), QStringLiteral("2"));
    EXPECT_EQ(first.data(ModalityRole).toString(), QStringLiteral("CT"));
    EXPECT_EQ(first.data(SeriesDescriptionRole).toString(), QStringLiteral("CT WB 3.0 B31f"));
    EXPECT_EQ(first.data(ImageCountRole).toLongLong(), 312);
    // The two edge flags depend on the position in the group: of three series, row 0 is the first
    // and row 2 the last, and row 0 must not carry the last flag as well.
    EXPECT_TRUE(first.data(FirstInGroupRole).toBool());
    EXPECT_FALSE(first.data(LastInGroupRole).toBool());
    EXPECT_TRUE(f.row(0, 2).data(LastInGroupRole).toBool());
    // The height is fixed at 64; a width of 0 leaves the width to the view.
    EXPECT_EQ(first.data(Qt::SizeHintRole).toSize(), QSize(0, 64));
    // Group rows cannot be selected, so selection and the current index stay on series rows.
    EXPECT_FALSE(f.list->model->index(0, 0).flags().testFlag(Qt::ItemIsSelectable));
    EXPECT_TRUE(first.flags().testFlag(Qt::ItemIsSelectable));
    EXPECT_NE(dynamic_cast<StudyGroupItemWidget*>(f.view()->indexWidget(f.list->model->index(0, 0))), nullptr);
    EXPECT_TRUE(f.view()->isExpanded(f.list->model->index(1, 0)));
    // Filling an empty list makes the first series current without any click.
    EXPECT_EQ(f.view()->currentIndex(), first);
    // A group row yields an empty optional, so callers have to check the result before they use
    // it.
    EXPECT_FALSE(f.list->getDisplaySetByIndex(f.list->model->index(0, 0)).has_value());
    EXPECT_EQ(f.list->getDisplaySetByIndex(f.row(1, 0))->seriesInstanceUid, QStringLiteral("2.1"));

    // Matches "PET WB AC" but not "CT WB 3.0 B31f", because the filter is looked for as one piece
    // of text, including the space.
    f.search->setText(QStringLiteral("wb ac"));
    EXPECT_EQ(f.list->model->rowCount(f.list->model->index(0, 0)), 1);
    // The filter is still set here. If it outlived the mode change, only the PT group would be
    // left; four groups show that both the text field and the stored filter were cleared. The
    // series without a modality gets a group of its own.
    f.panel.updateGroupMode(StandaloneSeriesGroupMode::Modality);
    EXPECT_TRUE(f.search->text().isEmpty());
    EXPECT_TRUE(f.panel.currentFilterText().isEmpty());
    ASSERT_EQ(f.list->model->rowCount(), 4); // CT, MR, NA, PT
    auto* label = f.panel.findChild<QLabel*>(QStringLiteral("standaloneSeriesGroupModeLabel"));
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), QStringLiteral("By modality"));
}

// Filtering and refreshing build new rows, so selection, thumbnails and percentages have to be
// kept outside the rows and put back. This test changes each of them before, during and after a
// filter.
TEST_F(StudyListWidgets, RebuildKeepsSelectionThumbnailsAndProgress)
{
    PanelFixture f;
    f.panel.updateStudyDisplaySetGroups(library());
    // Thumbnails and progress are addressed by the first image id, while selection goes by series
    // uid.
    const QString ctKey = library()[0].displaySets[0].imageIds.first();
    const QString mrKey = library()[1].displaySets[0].imageIds.first();

    // Selecting from code moves the highlight but must not call the click callback; otherwise
    // showing a series could trigger showing it again.
    f.panel.selectDisplaySetBySeriesId(QStringLiteral("2.1"));
    EXPECT_TRUE(f.clicked.isEmpty());
    EXPECT_EQ(f.view()->currentIndex(), f.row(1, 0));

    f.panel.updateDisplaySetImage(ctKey, thumbnail(Qt::red));
    // Percentages are clamped to 0 to 100 before they are stored: 150 becomes 100, and -5 becomes
    // 0.
    f.panel.updateDisplaySetCachedProgress(ctKey, 150);
    EXPECT_EQ(f.row(0, 0).data(CachedProgressRole).toInt(), 100);
    f.panel.updateDisplaySetCachedProgress(ctKey, -5);
    EXPECT_EQ(f.row(0, 0).data(CachedProgressRole).toInt(), 0);
    f.panel.updateDisplaySetCachedProgress(ctKey, 40);
    // An empty key names no series; the call has to pass without effect, and the 40 set above is
    // still expected after the filter is cleared.
    f.panel.updateDisplaySetCachedProgress(QString(), 40);
    const QImage stored = f.row(0, 0).data(ThumbnailRole).value<QImage>();
    // The ratio is reset from 2.0 to 1.0 while the pixels stay as they were.
    EXPECT_EQ(stored.devicePixelRatio(), 1.0);
    EXPECT_EQ(stored.pixelColor(0, 0), QColor(Qt::red));

    // Filtered out: a thumbnail and a percentage are both kept for later.
    f.search->setText(QStringLiteral("ct wb"));
    // The shown MR series is hidden: no other series is highlighted in its place.
    EXPECT_FALSE(f.view()->currentIndex().isValid());
    // Checked besides the current index because a view keeps the two apart: a row could still be
    // selected when no index is current.
    EXPECT_TRUE(f.view()->selectionModel()->selectedIndexes().isEmpty());
    // The MR series has no row at this moment, so there is nowhere in the model to write to. The
    // values must wait in the list and appear once clearing the filter brings the row back.
    f.panel.updateDisplaySetImage(mrKey, thumbnail(Qt::green));
    f.panel.updateDisplaySetCachedProgress(mrKey, 70);
    f.panel.updateDisplaySetImage(ctKey, QImage()); // null image ignored
    f.search->clear();
    EXPECT_EQ(f.view()->currentIndex(), f.row(1, 0)) << "the shown series is highlighted again";
    EXPECT_EQ(f.row(0, 0).data(CachedProgressRole).toInt(), 40);
    EXPECT_EQ(f.row(0, 0).data(ThumbnailRole).value<QImage>().pixelColor(0, 0), QColor(Qt::red));
    EXPECT_EQ(f.row(1, 0).data(CachedProgressRole).toInt(), 70);
    const QImage kept = f.row(1, 0).data(ThumbnailRole).value<QImage>();
    ASSERT_FALSE(kept.isNull());
    EXPECT_EQ(kept.pixelColor(0, 0), QColor(Qt::green));
    EXPECT_EQ(kept.devicePixelRatio(), 1.0);

    // The current series survives a library refresh when still listed.
    f.panel.selectDisplaySetBySeriesId(QStringLiteral("1.2"));
    // The refresh replaces the rows with equal data, so the current series has to be found again
    // by its identity, not by its old index.
    f.panel.updateStudyDisplaySetGroups(library());
    EXPECT_EQ(f.view()->currentIndex(), f.row(0, 1));
    EXPECT_TRUE(f.clicked.isEmpty());
}

// Walks the two-click deletion through its states: offered on hover, armed by the first click,
// carried out by a second click in the same place, and disarmed by whatever comes between. The
// order of the steps matters, as each starts from the state the previous one left.
TEST_F(StudyListWidgets, TwoClickDeleteAndPlainClick)
{
    PanelFixture f;
    f.panel.updateStudyDisplaySetGroups(library());
    // These two indexes are kept for the whole test. That works because hover, clicks and progress
    // only change data on existing rows; a step added here that filters or refreshes would need to
    // fetch them again.
    const QModelIndex a = f.row(0, 0);
    const QModelIndex b = f.row(0, 1);
    ASSERT_TRUE(f.rect(a).isValid());

    // Hover shows the delete control and the pointing hand.
    hover(f.viewport(), f.deletePoint(a));
    EXPECT_TRUE(a.data(RowHoveredRole).toBool());
    EXPECT_TRUE(a.data(DeleteHoveredRole).toBool());
    EXPECT_EQ(f.viewport()->cursor().shape(), Qt::PointingHandCursor);

    // The first click only arms. It is used up by the delete control, so the series is not
    // reported as clicked either.
    click(f.viewport(), f.deletePoint(a));
    EXPECT_TRUE(a.data(DeleteConfirmingRole).toBool());
    EXPECT_TRUE(f.deleted.isEmpty());
    EXPECT_TRUE(f.clicked.isEmpty());

    // Arming B disarms A.
    hover(f.viewport(), f.deletePoint(b));
    click(f.viewport(), f.deletePoint(b));
    EXPECT_FALSE(a.data(DeleteConfirmingRole).toBool());
    EXPECT_TRUE(b.data(DeleteConfirmingRole).toBool());

    // Moving away disarms; the next click only arms again.
    hover(f.viewport(), f.rect(b).center());
    EXPECT_FALSE(b.data(DeleteConfirmingRole).toBool());
    click(f.viewport(), f.deletePoint(b));
    EXPECT_TRUE(f.deleted.isEmpty());
    // No move lies between this click and the one that armed the row, so it confirms. The row is
    // disarmed afterwards, or the next single click would delete again.
    click(f.viewport(), f.deletePoint(b));
    EXPECT_EQ(f.deleted, QStringList({"1.2"}));
    EXPECT_FALSE(b.data(DeleteConfirmingRole).toBool());

    // Press on a delete area, release on another row: nothing.
    sendMouse(f.viewport(), QEvent::MouseButtonPress, f.deletePoint(a), Qt::LeftButton, Qt::LeftButton);
    sendMouse(f.viewport(), QEvent::MouseButtonRelease, f.deletePoint(b), Qt::LeftButton, Qt::NoButton);
    EXPECT_FALSE(a.data(DeleteConfirmingRole).toBool());
    EXPECT_FALSE(b.data(DeleteConfirmingRole).toBool());
    EXPECT_EQ(f.deleted.size(), 1);
    EXPECT_TRUE(f.clicked.isEmpty());

    // While caching, the delete area is an ordinary part of the row: click reports the series.
    f.panel.updateDisplaySetCachedProgress(library()[0].displaySets[0].imageIds.first(), 50);
    // Between 1 and 99 percent the delete area is switched off, so the same point that armed rows
    // above now counts as part of the row.
    EXPECT_FALSE(f.list->rowDelegate->isDeleteHit(a, f.rect(a), f.deletePoint(a)));
    click(f.viewport(), f.deletePoint(a));
    EXPECT_EQ(f.clicked, QStringList({"1.1"}));
    EXPECT_FALSE(a.data(DeleteConfirmingRole).toBool());

    // Leaving the viewport clears hover, cursor and arming.
    click(f.viewport(), f.deletePoint(b));
    EXPECT_TRUE(b.data(DeleteConfirmingRole).toBool());
    // Synthetic mouse events never make the viewport notice that the pointer left, so the leave
    // event is sent by hand.
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(f.viewport(), &leave);
    EXPECT_FALSE(b.data(DeleteConfirmingRole).toBool());
    EXPECT_FALSE(b.data(RowHoveredRole).toBool());
    EXPECT_NE(f.viewport()->cursor().shape(), Qt::PointingHandCursor);
}

// Covers what a dragged series carries and the threshold that separates a drag from a click.
TEST_F(StudyListWidgets, DragPayloadAndShortMove)
{
    DisplaySet withUid = series(QStringLiteral("1.2.3"), QStringLiteral("CT"), 2, QString(), QString());
    // The caller owns the returned object, hence the unique_ptr. The uid is put in twice, under
    // the application's own type and as plain text.
    std::unique_ptr<QMimeData> mime(StudySeriesListWidget::buildDisplaySetMimeData(withUid));
    ASSERT_TRUE(mime);
    EXPECT_EQ(mime->data(QStringLiteral("application/x-dicom-display-set")), QByteArray("1.2.3"));
    EXPECT_EQ(mime->text(), QStringLiteral("1.2.3"));

    DisplaySet noUid = withUid;
    noUid.seriesInstanceUid.clear();
    // Without a uid the first image id takes its place. The umlaut and the space show that the id
    // is passed on as UTF-8 and is not percent-encoded.
    noUid.imageIds = {QStringLiteral("wadouri:file:///tmp/ä b.dcm?frame=1")};
    mime.reset(StudySeriesListWidget::buildDisplaySetMimeData(noUid));
    ASSERT_TRUE(mime);
    EXPECT_EQ(mime->data(QStringLiteral("application/x-dicom-display-set")),
              QStringLiteral("wadouri:file:///tmp/ä b.dcm?frame=1").toUtf8());
    EXPECT_EQ(mime->text(), QStringLiteral("wadouri:file:///tmp/ä b.dcm?frame=1"));
    EXPECT_EQ(StudySeriesListWidget::displaySetListKey(noUid), noUid.imageIds.first());

    noUid.imageIds.clear();
    // With neither a uid nor an image id there is nothing to identify the series by, so the result
    // is null and the key is empty. Callers have to check for null before starting a drag.
    EXPECT_EQ(StudySeriesListWidget::buildDisplaySetMimeData(noUid), nullptr);
    EXPECT_TRUE(StudySeriesListWidget::displaySetListKey(noUid).isEmpty());

    // A move shorter than the drag distance starts nothing; the release reports a click.
    PanelFixture f;
    f.panel.updateStudyDisplaySetGroups(library());
    // Forty pixels from the left edge is inside the card and far from the delete control on its
    // right, so the release counts as a plain click.
    const QPoint start = f.rect(f.row(1, 0)).topLeft() + QPoint(40, 20);
    sendMouse(f.viewport(), QEvent::MouseButtonPress, start, Qt::LeftButton, Qt::LeftButton);
    // A move with the left button held is what could start a drag; one pixel stays below Qt's drag
    // distance.
    sendMouse(f.viewport(), QEvent::MouseMove, start + QPoint(1, 0), Qt::NoButton, Qt::LeftButton);
    sendMouse(f.viewport(), QEvent::MouseButtonRelease, start + QPoint(1, 0), Qt::LeftButton, Qt::NoButton);
    EXPECT_EQ(f.clicked, QStringList({"2.1"}));
}

// Deleting a whole group must act on what the user sees: a filter narrows the series that are
// handed over.
TEST_F(StudyListWidgets, GroupCardDeleteSendsVisibleSeries)
{
    PanelFixture f;
    f.panel.updateStudyDisplaySetGroups(library());
    // Of the first study's three series only "PET WB AC" contains this text, so the callback later
    // receives a list of one, not three.
    f.search->setText(QStringLiteral("PET WB"));
    auto* card = dynamic_cast<StudyGroupItemWidget*>(f.view()->indexWidget(f.list->model->index(0, 0)));
    ASSERT_NE(card, nullptr);
    // Puts the card in the state where deletion is offered but not armed, which hovering does for
    // a user. The first call below then arms it and the second one reports.
    card->updateDeleteState(true, false);
    card->handleDeleteButtonClicked();
    EXPECT_TRUE(f.groupDeleted.isEmpty());
    card->handleDeleteButtonClicked();
    EXPECT_EQ(f.groupDeleted, QList<int>({1}));

    // The card's toggle folds the group.
    const QModelIndex group = f.list->model->index(0, 0);
    card->triggerToggle();
    EXPECT_FALSE(f.view()->isExpanded(group));
    card->triggerToggle();
    EXPECT_TRUE(f.view()->isExpanded(group));
}

// Card widgets are costly compared with plain rows, so only groups in or near the visible part
// have one. The test checks that this stays true through scrolling and a rebuild, and that a card
// made late works like one made at the start.
TEST_F(StudyListWidgets, OnlyGroupRowsNearTheScreenCarryCards)
{
    PanelFixture f;
    QList<StudyDisplaySetGroup> studies;
    // Each study has two series of 64 pixels, so a group takes more than 128 pixels of height. A
    // panel 640 pixels high can therefore show about five groups of the 200.
    for (int s = 0; s < 200; ++s) {
        StudyDisplaySetGroup study;
        study.studyInstanceUid = QStringLiteral("9.%1").arg(s);
        study.studyDescription = QStringLiteral("Study %1").arg(s);
        study.displaySets = {series(QStringLiteral("9.%1.1").arg(s), QStringLiteral("CT"), 2, QStringLiteral("A"), QStringLiteral("1")),
                             series(QStringLiteral("9.%1.2").arg(s), QStringLiteral("MR"), 3, QStringLiteral("B"), QStringLiteral("2"))};
        studies.append(study);
    }
    f.panel.updateStudyDisplaySetGroups(studies);
    const auto group = [&f](int g) { return f.list->model->index(g, 0); };
    // Gives null for a group without a card, which is the normal case here; check it before use.
    // The card is looked up on each call because scrolling and rebuilding replace it.
    const auto card = [&f, &group](int g) { return dynamic_cast<StudyGroupItemWidget*>(f.view()->indexWidget(group(g))); };
    const auto cardCount = [&f, &card] {
        int n = 0;
        for (int g = 0; g < f.list->model->rowCount(); ++g)
            n += card(g) ? 1 : 0;
        return n;
    };
    // Every card made in a pass sits on its own row, not at the top of the list.
    const auto cardsOffTheirRows = [&f, &card, &group] {
        QStringList off;
        for (int g = 0; g < f.list->model->rowCount(); ++g)
            if (card(g) && card(g)->geometry() != f.rect(group(g)))
                off << QStringLiteral("%1 at %2, row at %3").arg(g).arg(card(g)->geometry().top()).arg(f.rect(group(g)).top());
        return off.join(QStringLiteral("; "));
    };
    ASSERT_NE(card(0), nullptr);
    EXPECT_GT(cardCount(), 1);
    // About five groups fit on the screen, so 30 leaves room for cards prepared just outside it
    // while still failing if cards were made for the whole list.
    EXPECT_LT(cardCount(), 30);
    EXPECT_EQ(card(199), nullptr);
    // An empty string means that no card is misplaced. Joining the offenders into one text makes a
    // failure name the rows and their positions.
    EXPECT_EQ(cardsOffTheirRows(), QString());

    // A group row is as tall as its card whether it carries one or not.
    const int height = f.rect(group(0)).height();
    // Row heights must not depend on whether a card is present. If they did, the scroll range
    // would shift as cards come and go, and the list would jump.
    EXPECT_EQ(height, card(0)->sizeHint().height());
    EXPECT_EQ(f.rect(group(199)).height(), height);

    // Scrolling to the end moves the cards along; a rebuild keeps them where the list stays.
    QScrollBar* bar = f.view()->verticalScrollBar();
    // The checks follow without an event loop pass, so the cards have to be moved while the scroll
    // bar's value changes, not some time later.
    bar->setValue(bar->maximum());
    EXPECT_EQ(card(0), nullptr);
    ASSERT_NE(card(199), nullptr);
    EXPECT_LT(cardCount(), 30);
    // The full title is read from the tooltip through the shared helper, so the check also holds
    // where the label has no room for the whole title.
    EXPECT_EQ(velmora::test::shownToolTip(card(199)->findChild<QLabel*>(QStringLiteral("studyGroupTitle"))),
              QStringLiteral("Study 199"));
    EXPECT_EQ(card(199)->geometry().top(), f.rect(group(199)).top());
    EXPECT_EQ(cardsOffTheirRows(), QString());
    QApplication::processEvents();
    f.panel.grab().toImage().save(screenshotPath(QStringLiteral("study_list_scrolled_to_end")));
    f.panel.updateStudyDisplaySetGroups(studies);
    // The rebuild must keep the scroll position. Falling back to the top would bring back the card
    // of group 0 and drop that of group 199, which the next checks rule out.
    EXPECT_EQ(bar->value(), bar->maximum());
    ASSERT_NE(card(199), nullptr);
    EXPECT_EQ(card(0), nullptr);
    EXPECT_EQ(cardsOffTheirRows(), QString());

    // The card made late still folds its group and deletes its series.
    card(199)->triggerToggle();
    EXPECT_FALSE(f.view()->isExpanded(group(199)));
    card(199)->triggerToggle();
    EXPECT_TRUE(f.view()->isExpanded(group(199)));
    card(199)->updateDeleteState(true, false);
    card(199)->handleDeleteButtonClicked();
    card(199)->handleDeleteButtonClicked();
    // Without a filter both series of the study are handed over.
    EXPECT_EQ(f.groupDeleted, QList<int>({2}));
}

// Tests the card by itself: how dates and modalities are turned into text, which labels show in
// which grouping mode, and the deletion steps on the real button.
TEST_F(StudyListWidgets, GroupCardTexts)
{
    // A leading date is recognised in compact and in ISO form, and a time after it is dropped.
    // Text that fits neither is shown as it stands: seven digits are too few for a date. Blank
    // text becomes empty.
    const struct {
        const char* in;
        const char* shown;
    } dates[] = {{"20240131", "2024-01-31"}, {"20240131093015", "2024-01-31"}, {"2024-01-31T10", "2024-01-31"},
                 {"2024013", "2024013"},     {"abcdefgh", "abcdefgh"},         {"  ", ""}};
    for (const auto& d : dates)
        EXPECT_EQ(StudyGroupItemWidget::displayDate(QString::fromUtf8(d.in)), QString::fromUtf8(d.shown)) << d.in;
    const QString epochSeconds = StudyGroupItemWidget::displayDate(QStringLiteral("1700000000"));
    // The instant falls on 14 November 2023 at 22:13 UTC, so east of there the local date may
    // already be the 15th. The expected date is therefore computed in the machine's zone instead
    // of being written out.
    EXPECT_EQ(epochSeconds, QDateTime::fromSecsSinceEpoch(1700000000).toLocalTime().date().toString(Qt::ISODate));
    // Thirteen digits are read as milliseconds, ten as seconds, so both inputs mean the same
    // moment. The 14 digits in the table above are a compact date with a time and must not end up
    // here.
    EXPECT_EQ(StudyGroupItemWidget::displayDate(QStringLiteral("1700000000000")), epochSeconds);

    using standalone::ui::widgets::buildModalityRichText;
    using standalone::ui::widgets::modalityColors;
    EXPECT_EQ(buildModalityRichText({}), QStringLiteral("<span style=\"color:#A8B3C2;\">--</span>"));
    // Entries are trimmed and put in upper case, and the separator gets a colour of its own.
    EXPECT_EQ(buildModalityRichText({QStringLiteral("ct"), QStringLiteral(" mr ")}),
              QStringLiteral("<span style=\"color:#22d3ee;\">CT</span><span style=\"color:#8D98A8;\"> / </span>"
                             "<span style=\"color:#8ea7ff;\">MR</span>"));
    // The modality comes from data and ends up in rich text, so it is escaped; otherwise "<b>"
    // would be taken as markup and disappear.
    EXPECT_EQ(buildModalityRichText({QStringLiteral("<b>")}), QStringLiteral("<span style=\"color:#a8b3c2;\">&lt;B&gt;</span>"));
    EXPECT_EQ(modalityColors(QStringLiteral(" pt ")).background, QColor(0xF5, 0x9E, 0x0B, 28));
    // A modality without colours of its own falls back to the neutral grey.
    EXPECT_EQ(modalityColors(QStringLiteral("OT")).text, QColor(QStringLiteral("#A8B3C2")));

    StudyGroupItemWidget card;
    card.resize(260, 60);
    StandaloneSeriesGroup group;
    group.mode = StandaloneSeriesGroupMode::Time;
    // Spaces only count as no title, so the fallback for this mode is used.
    group.title = QStringLiteral("  ");
    group.latestStudyDate = QStringLiteral("20240131");
    group.modalities = {QStringLiteral("ct"), QStringLiteral(" mr ")};
    group.studyCount = 2;
    group.seriesCount = 3;
    group.imageCount = 40;
    card.update(group);
    auto* title = card.findChild<QLabel*>(QStringLiteral("studyGroupTitle"));
    auto* date = card.findChild<QLabel*>(QStringLiteral("studyGroupDate"));
    auto* counts = card.findChild<QLabel*>(QStringLiteral("studyGroupCounts"));
    auto* modalities = card.findChild<QLabel*>(QStringLiteral("studyGroupModalities"));
    auto* deleteButton = card.findChild<QPushButton*>(QStringLiteral("studyGroupDeleteButton"));
    EXPECT_EQ(velmora::test::shownToolTip(title), QStringLiteral("Unknown time"));
    EXPECT_TRUE(date->isHidden());
    EXPECT_EQ(counts->text(), QStringLiteral("2 studies / 3 series / 40 images"));
    // The tooltip joins the modalities as they were given, without trimming: "ct", " / " and " mr
    // " produce the double space and the trailing one.
    EXPECT_EQ(velmora::test::shownToolTip(modalities), QStringLiteral("ct /  mr "));
    group.mode = StandaloneSeriesGroupMode::Study;
    group.studyCount = 1;
    // The same card is updated again, which shows that the date label hidden in the previous mode
    // comes back. In this mode the count line also leaves out the number of studies.
    card.update(group);
    EXPECT_EQ(counts->text(), QStringLiteral("3 series / 40 images"));
    EXPECT_FALSE(date->isHidden());
    EXPECT_EQ(date->text(), QStringLiteral("2024-01-31"));
    group.mode = StandaloneSeriesGroupMode::Modality;
    card.update(group);
    EXPECT_TRUE(modalities->isHidden());

    // Offered, armed, left: the delete handler is never called without two clicks in a row.
    int deletes = 0;
    int toggles = 0;
    card.setDeleteHandler([&deletes] { ++deletes; });
    card.setToggleHandler([&toggles] { ++toggles; });
    card.show();
    QApplication::processEvents();
    // Entering and leaving are sent by hand, as no real pointer takes part. Both event objects are
    // reused further down.
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QApplication::sendEvent(&card, &enter);
    EXPECT_FALSE(deleteButton->isHidden());
    // The delete button takes the place of the counts, so the two are never shown together here.
    EXPECT_TRUE(counts->isHidden());
    EXPECT_EQ(deleteButton->size(), QSize(18, 18));
    auto* frame = deleteButton->parentWidget();
    // QRect::right() is the last pixel inside, so a right edge at width - 7 leaves six free pixels
    // to the frame's edge at width - 1.
    EXPECT_EQ(deleteButton->geometry().right(), frame->width() - 7);
    EXPECT_EQ(deleteButton->geometry().bottom(), frame->height() - 7);
    deleteButton->click();
    // Arming widens the button from 18 to 42 pixels. The right edge stays put, so the 24 extra
    // pixels grow to the left and the pointer is still on the button for the second click.
    EXPECT_EQ(deleteButton->size(), QSize(42, 18));
    EXPECT_EQ(deleteButton->text(), QStringLiteral("OK"));
    EXPECT_EQ(deleteButton->geometry().right(), frame->width() - 7);
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&card, &leave);
    EXPECT_TRUE(deleteButton->isHidden());
    QApplication::sendEvent(&card, &enter);
    // Back to the small size: leaving disarmed the button, so the click that follows is a first
    // click again.
    EXPECT_EQ(deleteButton->size(), QSize(18, 18));
    deleteButton->click();
    EXPECT_EQ(deletes, 0);
    deleteButton->click();
    EXPECT_EQ(deletes, 1);
    EXPECT_TRUE(deleteButton->isHidden());
    // None of the clicks on the button reached the card's own press handling, which would have
    // folded the group.
    EXPECT_EQ(toggles, 0);

    // A press on the card body toggles; on the visible delete button it does not.
    QApplication::sendEvent(&card, &enter);
    // The hit test expects card coordinates, while the button's rectangle is relative to the
    // button, hence the mapping.
    const QPoint onButton = deleteButton->mapTo(&card, deleteButton->rect().center());
    EXPECT_TRUE(card.isDeleteButtonHit(onButton));
    // The press alone toggles; no release is needed.
    sendMouse(&card, QEvent::MouseButtonPress, QPoint(3, 3), Qt::LeftButton, Qt::LeftButton);
    EXPECT_EQ(toggles, 1);
}

// Pins the row layout in numbers and checks that hit testing uses the same rectangles and the same
// state as painting.
TEST_F(StudyListWidgets, DelegateGeometryAndHits)
{
    QStandardItemModel model;
    auto* item = new QStandardItem();
    item->setData(true, DisplaySetRowRole);
    item->setData(QStringLiteral("CT"), ModalityRole);
    model.appendRow(item);
    const QModelIndex index = model.index(0, 0);
    DisplaySetRowDelegate delegate;
    const QRect row(0, 0, 270, 64);
    const QRect card = DisplaySetRowDelegate::buildCardRect(row, {});
    // Ten pixels are left free on the left and eight on the right: 270 - 10 - 8 = 252.
    EXPECT_EQ(card, QRect(10, 0, 252, 64));
    // The control keeps six pixels from the card's right and bottom edges: x is 10 + 252 - 6 - 18
    // = 238 and y is 64 - 6 - 18 = 40.
    EXPECT_EQ(DisplaySetRowDelegate::buildDeleteRect(card), QRect(238, 40, 18, 18));
    // Shares the right edge and the height with the small control; only x moves, to 10 + 252 - 6 -
    // 42 = 214.
    EXPECT_EQ(DisplaySetRowDelegate::buildDeleteConfirmRect(card), QRect(214, 40, 42, 18));
    // A row of 10 pixels would give 10 - 18 = -8; the width stops at zero instead of going
    // negative.
    EXPECT_EQ(DisplaySetRowDelegate::buildCardRect(QRect(0, 0, 10, 64), {}).width(), 0);

    // Deletion is possible when caching has not begun or is finished, so 0 and 100 hit and 1 to 99
    // do not. Values out of range count as the nearest end: -5 behaves like 0 and 250 like 100.
    const struct {
        int progress;
        bool hit;
    } progress[] = {{-5, true}, {0, true}, {1, false}, {50, false}, {99, false}, {100, true}, {250, true}};
    for (const auto& p : progress) {
        item->setData(p.progress, CachedProgressRole);
        EXPECT_EQ(delegate.isDeleteHit(index, row, QPoint(247, 49)), p.hit) << p.progress;
        EXPECT_EQ(delegate.buildPaintData(index, false).cachedProgress, std::clamp(p.progress, 0, 100));
    }
    item->setData(0, CachedProgressRole);
    // The point x 220 tells the two areas apart: it is left of the small control, which starts at
    // 238, but inside the confirm area, which starts at 214. Only an armed row reacts there.
    EXPECT_FALSE(delegate.isDeleteHit(index, row, QPoint(220, 49)));
    item->setData(true, DeleteConfirmingRole);
    EXPECT_TRUE(delegate.isDeleteHit(index, row, QPoint(220, 49)));
    EXPECT_TRUE(delegate.isDeleteHit(index, row, QPoint(214, 40))); // edges count
    // Group rows share the view with series rows, so the hit test has to refuse a row without this
    // role even while it is marked as armed.
    item->setData(false, DisplaySetRowRole);
    EXPECT_FALSE(delegate.isDeleteHit(index, row, QPoint(220, 49)));
    item->setData(true, DisplaySetRowRole);

    const auto data = delegate.buildPaintData(index, true);
    // The item has neither description nor number, and both are painted as dashes so the row keeps
    // its shape.
    EXPECT_EQ(data.description, QStringLiteral("--"));
    EXPECT_EQ(data.seriesNumber, QStringLiteral("--"));
    EXPECT_TRUE(data.selected);
    item->setData(-3, ImageCountRole);
    EXPECT_EQ(delegate.buildPaintData(index, false).imageCount, 0);
    // Line breaks and repeated spaces collapse to single spaces, and the ends are trimmed.
    item->setData(QStringLiteral("  a \n  b  "), SeriesDescriptionRole);
    EXPECT_EQ(delegate.buildPaintData(index, false).description, QStringLiteral("a b"));

    // A width of zero is raised to one, since a pixmap without width is a null pixmap and could
    // not be painted on.
    EXPECT_EQ(delegate.buildDragPreviewPixmap(index, 0).size(), QSize(1, 64));
    EXPECT_EQ(delegate.buildDragPreviewPixmap(index, 200).size(), QSize(200, 64));
    QFont font;
    font.setPixelSize(12);
    EXPECT_EQ(delegate.measureDescriptionLineCount(QStringLiteral("anything"), font, 0), 1);
    // Two hundred letters need far more lines than four at this width, so the count is capped. A
    // width of zero, just above, counts as one line.
    EXPECT_EQ(delegate.measureDescriptionLineCount(QString(200, QLatin1Char('w')), font, 40), 4);
    EXPECT_EQ(delegate.measureDescriptionLineCount(QStringLiteral("short"), font, 400), 1);
}

// Paints two rows into an image and reads single pixels whose colour does not depend on the
// machine's fonts.
TEST_F(StudyListWidgets, DelegatePaintsCardsBadgesAndSelection)
{
    QStandardItemModel model;
    const auto addRow = [&model](const QString& modality, int progress, bool hovered) {
        auto* item = new QStandardItem();
        item->setData(true, DisplaySetRowRole);
        item->setData(modality, ModalityRole);
        item->setData(QStringLiteral("Series"), SeriesDescriptionRole);
        item->setData(progress, CachedProgressRole);
        item->setData(hovered, RowHoveredRole);
        // The picture is four times as wide as it is high and has one colour. The pixel near the
        // slot's corner checked below would show the background if the picture were fitted in with
        // its proportions kept.
        QImage wide(80, 20, QImage::Format_ARGB32_Premultiplied);
        wide.fill(QColor(200, 40, 40));
        item->setData(wide, ThumbnailRole);
        model.appendRow(item);
    };
    addRow(QStringLiteral("CT"), 0, false);
    // The second row combines what the first lacks: no modality, caching under way, and the
    // pointer over it.
    addRow(QString(), 50, true);
    DisplaySetRowDelegate delegate;
    QImage canvas(270, 128, QImage::Format_ARGB32_Premultiplied);
    canvas.fill(QColor(QStringLiteral("#1A1E21")));
    {
        // The inner scope ends the painter before the image is saved and read.
        QPainter painter(&canvas);
        QStyleOptionViewItem option;
        option.rect = QRect(0, 0, 270, 64);
        option.state = QStyle::State_Selected;
        delegate.paint(&painter, option, model.index(0, 0));
        option.rect = QRect(0, 64, 270, 64);
        option.state = QStyle::State_None;
        delegate.paint(&painter, option, model.index(1, 0));
    }
    canvas.save(screenshotPath(QStringLiteral("study_list_delegate_rows")));
    EXPECT_EQ(canvas.pixelColor(140, 4), QColor(QStringLiteral("#1D2227")));  // selected fill
    EXPECT_EQ(canvas.pixelColor(140, 0), QColor(QStringLiteral("#20D7E5")));  // outline on top edge
    EXPECT_EQ(canvas.pixelColor(140, 68), QColor(QStringLiteral("#1B2025"))); // hovered fill
    EXPECT_EQ(canvas.pixelColor(5, 30), QColor(QStringLiteral("#1A1E21")));   // outside the card
    EXPECT_EQ(canvas.pixelColor(42, 32), QColor(200, 40, 40));                // stretched thumbnail centre
    EXPECT_EQ(canvas.pixelColor(20, 12), QColor(200, 40, 40));                // thumbnail fills the slot
    // Badge backgrounds: CT tint, and grey "NA" for an empty modality.
    const auto badgeFill = [](const QColor& under, const QColor& tint) {
        // Ordinary blending of a translucent tint over an opaque fill. For the CT tint, alpha 26
        // gives a = 0.102: red is 34 * 0.102 + 29 * 0.898, rounded to 30, and blue is 238 * 0.102
        // + 39 * 0.898, rounded to 59.
        const double a = tint.alphaF();
        return QColor(qRound(tint.red() * a + under.red() * (1 - a)), qRound(tint.green() * a + under.green() * (1 - a)),
                      qRound(tint.blue() * a + under.blue() * (1 - a)));
    };
    QFont titleFont = QApplication::font();
    titleFont.setPixelSize(12);
    titleFont.setWeight(QFont::DemiBold);
    // The badge sits below the title, whose height depends on the font, so y is computed from the
    // same font settings the title uses.
    const QColor ctBadge = canvas.pixelColor(80, 18 + QFontMetrics(titleFont).height() + 9);
    const QColor expectedCt = badgeFill(QColor(QStringLiteral("#1D2227")), QColor(0x22, 0xD3, 0xEE, 26));
    // A small tolerance, because premultiplied storage and blending may round differently from the
    // formula.
    EXPECT_LE(std::abs(ctBadge.red() - expectedCt.red()) + std::abs(ctBadge.blue() - expectedCt.blue()), 4);
    // The caching chip sits at the right; no trash while caching.
    int chipTextPixels = 0;
    // Looks at the strip at the second row's lower right, offset by the 64 pixels of the first
    // row. The hovered fill has a blue value of 0x25, far below 0xA0, so only bright chip pixels
    // are counted. A minimum number is used because the glyph shapes vary with the font.
    for (int y = 64 + 39; y < 64 + 57; ++y)
        for (int x = 150; x < 256; ++x)
            chipTextPixels += canvas.pixelColor(x, y).blue() > 0xA0 ? 1 : 0;
    EXPECT_GT(chipTextPixels, 10);
}

// What a painter was asked to draw as text: each run of one direction where its baseline starts.
// The order a person reads comes from these runs and their direction, whatever glyphs the
// machine's fonts give them.
class TextRunRecorder : public QPaintDevice {
public:
    struct Run {
        // In device coordinates, with the painter's transform already applied, so runs painted
        // under different translations can be compared.
        QPointF baseline;
        QString text;
        bool rightToLeft = false;
    };

    explicit TextRunRecorder(QSize size)
        : size(size)
    {
    }
    QPaintEngine* paintEngine() const override { return &engine; }
    const QList<Run>& runs() const { return engine.runs; }

    // The runs at one baseline, left to right, each in the order its glyphs stand; bidi controls,
    // which show nothing in most fonts, left out.
    QString shownLine(qreal baselineY) const
    {
        QList<Run> line;
        for (const Run& run : engine.runs) {
            // Runs of one line can differ by rounding, so half a pixel still counts as the same
            // baseline.
            if (qAbs(run.baseline.y() - baselineY) < 0.5)
                line.append(run);
        }
        std::sort(line.begin(), line.end(), [](const Run& a, const Run& b) { return a.baseline.x() < b.baseline.x(); });
        QString shown;
        for (const Run& run : line) {
            QString text = run.text;
            // A right-to-left run holds its text in stored order while its glyphs stand the other
            // way round. Reversing gives what a reader sees: stored "gpj.zip" in such a run comes
            // out as "piz.jpg".
            if (run.rightToLeft)
                std::reverse(text.begin(), text.end());
            shown += text;
        }
        return velmora::text::withoutBidiControls(shown);
    }

protected:
    // A painter needs these answers to lay out text. With a fixed 96 dots per inch, font sizes do
    // not depend on the screen, and the millimetres follow from it: 270 pixels * 254 / 960 gives
    // 71.
    int metric(PaintDeviceMetric metric) const override
    {
        switch (metric) {
        case PdmWidth: return size.width();
        case PdmHeight: return size.height();
        case PdmWidthMM: return size.width() * 254 / 960;
        case PdmHeightMM: return size.height() * 254 / 960;
        case PdmNumColors: return INT_MAX;
        case PdmDepth: return 32;
        case PdmDpiX:
        case PdmDpiY:
        case PdmPhysicalDpiX:
        case PdmPhysicalDpiY: return 96;
        case PdmDevicePixelRatio: return 1;
        // Qt expects the ratio multiplied by its fixed scale here, so a ratio of 1 is not reported
        // as plain 1.
        case PdmDevicePixelRatioScaled: return int(devicePixelRatioFScale());
        default: break;
        }
        return 0;
    }

private:
    class Engine : public QPaintEngine {
    public:
        Engine()
            : QPaintEngine(AllFeatures)
        {
        }
        bool begin(QPaintDevice*) override { return true; }
        bool end() override { return true; }
        void updateState(const QPaintEngineState& state) override
        {
            // Qt passes only what changed, so the transform is kept until the next change;
            // drawTextItem needs it to turn its logical point into a device position.
            if (state.state() & DirtyTransform)
                transform = state.transform();
        }
        // Pictures and shapes are accepted and dropped, as only text is of interest.
        void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override {}
        void drawImage(const QRectF&, const QImage&, const QRectF&, Qt::ImageConversionFlags) override {}
        void drawPath(const QPainterPath&) override {}
        void drawPolygon(const QPointF*, int, PolygonDrawMode) override {}
        void drawTextItem(const QPointF& p, const QTextItem& item) override
        {
            // Runs are kept in the order they are painted. The test relies on that when it takes
            // the first one as the title.
            runs.append({transform.map(p), item.text(), bool(item.renderFlags() & QTextItem::RightToLeft)});
        }
        Type type() const override { return User; }

        QTransform transform;
        QList<Run> runs;
    };

    QSize size;
    // Mutable because paintEngine() is const in Qt's interface but has to return a pointer through
    // which painting changes the engine.
    mutable Engine engine;
};

// A description holding U+202E (RIGHT-TO-LEFT OVERRIDE) reads in its stored order: the row shows
// "gpj.zip" as the same description without the override does, never "piz.jpg". Judged from the
// text runs the delegate paints and their direction, so no installed font can change the verdict;
// and the title stands where the plain one does, so nothing the controls bring in (a fallback
// font's taller line, a visible glyph) moves it.
TEST_F(StudyListWidgets, DelegatePaintsAnOverriddenDescriptionInItsStoredOrder)
{
    QStandardItemModel model;
    // Row 0 carries the override, row 1 is the plain text that serves as the reference, and row 2
    // wraps its first part in a right-to-left embedding, U+202B, closed by U+202C. Without the
    // controls all three read "gpj.zip".
    for (const QString& description :
         {QString(QChar(0x202E)) + QStringLiteral("gpj.zip"), QStringLiteral("gpj.zip"),
          QString(QChar(0x202B)) + QStringLiteral("gpj") + QChar(0x202C) + QStringLiteral(".zip")}) {
        auto* item = new QStandardItem();
        item->setData(true, DisplaySetRowRole);
        item->setData(QStringLiteral("CT"), ModalityRole);
        item->setData(description, SeriesDescriptionRole);
        model.appendRow(item);
    }
    DisplaySetRowDelegate delegate;
    // The painter lives only inside the lambda, so painting has ended and the recorded runs are
    // complete when it returns.
    const auto paintRow = [&](int row, TextRunRecorder& device) {
        QPainter painter(&device);
        QStyleOptionViewItem option;
        option.rect = QRect(0, 0, 270, 64);
        delegate.paint(&painter, option, model.index(row, 0));
    };
    TextRunRecorder plain(QSize(270, 64));
    paintRow(1, plain);
    ASSERT_FALSE(plain.runs().isEmpty());
    // The title is the first text painted.
    const TextRunRecorder::Run plainTitle = plain.runs().first();
    ASSERT_EQ(plain.shownLine(plainTitle.baseline.y()), QStringLiteral("gpj.zip"));

    for (int row : {0, 2}) {
        SCOPED_TRACE(row);
        TextRunRecorder overridden(QSize(270, 64));
        paintRow(row, overridden);
        ASSERT_FALSE(overridden.runs().isEmpty());
        const TextRunRecorder::Run title = overridden.runs().first();
        EXPECT_EQ(overridden.shownLine(title.baseline.y()), QStringLiteral("gpj.zip"));
        EXPECT_EQ(title.baseline, plainTitle.baseline) << "the title moved";
        for (const TextRunRecorder::Run& run : overridden.runs()) {
            // Checked on the raw runs, because shownLine() strips the controls and would hide one
            // that was painted.
            EXPECT_FALSE(std::any_of(run.text.cbegin(), run.text.cend(), velmora::text::isBidiControl))
                << "a control character was painted: " << run.text.toStdString();
        }
    }

    // What a person sees, for the record.
    QImage canvas(270, 64, QImage::Format_ARGB32_Premultiplied);
    canvas.fill(Qt::black);
    QPainter painter(&canvas);
    QStyleOptionViewItem option;
    option.rect = QRect(0, 0, 270, 64);
    delegate.paint(&painter, option, model.index(0, 0));
    // Ends painting before the image is saved. This last part checks nothing; it only leaves a
    // picture.
    painter.end();
    canvas.save(screenshotPath(QStringLiteral("study_list_row_bidi_override")));
}

// Renders the whole panel with a selected, a caching and a hovered row, and samples a few colours
// that hold regardless of fonts.
TEST_F(StudyListWidgets, PanelScreenshotLooksLikeADarkStudyList)
{
    PanelFixture f;
    f.panel.updateStudyDisplaySetGroups(library());
    const QString ptKey = library()[0].displaySets[1].imageIds.first();
    QImage gradient(64, 64, QImage::Format_RGB32);
    // The colour varies along both axes, so a flipped or turned thumbnail is visible in the
    // picture. The largest value is 63 * 3 = 189, within a colour channel's range.
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x)
            gradient.setPixel(x, y, qRgb(x * 3, x * 3, y * 3));
    f.panel.updateDisplaySetImage(library()[0].displaySets[0].imageIds.first(), gradient);
    f.panel.updateDisplaySetCachedProgress(ptKey, 42);
    hover(f.viewport(), f.rect(f.row(1, 0)).center());
    QApplication::processEvents();
    const QImage shot = f.panel.grab().toImage();
    shot.save(screenshotPath(QStringLiteral("study_list_panel")));
    // The pixel positions below assume one image pixel per logical pixel; a scaled grab would be
    // wider than 288 and stops here.
    ASSERT_EQ(shot.width(), 288);
    EXPECT_EQ(shot.pixelColor(2, 300), QColor(QStringLiteral("#111418")));   // panel margin
    EXPECT_EQ(shot.pixelColor(150, 2), QColor(QStringLiteral("#1A1E21")));   // frame behind the header
    // Row rectangles are relative to the viewport while the picture shows the panel, so they are
    // shifted by the viewport's position in it.
    const QRect selected = f.rect(f.row(0, 0)).translated(f.viewport()->mapTo(&f.panel, QPoint(0, 0)));
    EXPECT_EQ(shot.pixelColor(selected.left() + 140, selected.top()), QColor(QStringLiteral("#20D7E5")));
    const QRect groupCard = f.view()->indexWidget(f.list->model->index(0, 0))->geometry().translated(
        f.viewport()->mapTo(&f.panel, QPoint(0, 0)));
    EXPECT_EQ(shot.pixelColor(groupCard.center().x(), groupCard.top() + 10), QColor(QStringLiteral("#1F2326")));
}

// Tests the search field and the grouping label without a list behind them.
TEST_F(StudyListWidgets, SearchHeaderHandlersAndTexts)
{
    StandaloneSeriesSearchHeader header;
    QStringList texts;
    header.setSearchTextChangedHandler([&texts](const QString& text) { texts.append(text); });
    auto* edit = header.findChild<QLineEdit*>(QStringLiteral("standaloneSeriesSearchEdit"));
    auto* label = header.findChild<QLabel*>(QStringLiteral("standaloneSeriesGroupModeLabel"));
    ASSERT_NE(edit, nullptr);
    // Clearing a field that is already empty changes nothing, so the handler must stay silent.
    // Once there is text, clearing reports an empty string, which is how a list learns that the
    // filter is gone.
    header.clearSearchText();
    EXPECT_TRUE(texts.isEmpty());
    edit->insert(QStringLiteral("ß"));
    EXPECT_EQ(texts, QStringList({QStringLiteral("ß")}));
    header.clearSearchText();
    EXPECT_EQ(texts, QStringList({QStringLiteral("ß"), QString()}));

    StandaloneSeriesSearchHeaderState state;
    state.groupMode = StandaloneSeriesGroupMode::Patient;
    // With no title in the state, the label falls back to the translated name of the grouping
    // mode; a title that is given wins over it.
    header.update(state);
    EXPECT_EQ(label->text(), QStringLiteral("By patient"));
    state.groupModeTitle = QStringLiteral("Custom");
    header.update(state);
    EXPECT_EQ(label->text(), QStringLiteral("Custom"));
    EXPECT_EQ(edit->placeholderText(), QStringLiteral("Search studies or series"));
    EXPECT_FALSE(header.buildSearchHelpIcon(true).isNull());

    services::LanguageService::instance().applyConfiguredLanguage(QStringLiteral("zh-Hans"));
    header.refreshTexts();
    // Refreshing goes back to the translated name of the mode, although the last state had a title
    // of its own. The comparison with the English text shows that a translation was really found.
    EXPECT_EQ(label->text(), services::LanguageService::instance().text(QStringLiteral("left.group.patient")));
    EXPECT_NE(label->text(), QStringLiteral("By patient"));
    EXPECT_NE(edit->placeholderText(), QStringLiteral("Search studies or series"));
}

// A card and the empty page both take their texts when they are built, so a language change has to
// reach the visible card as well as the page hidden behind it.
TEST_F(StudyListWidgets, RefreshTextsFollowsTheLanguage)
{
    PanelFixture f;
    StudyDisplaySetGroup bare;
    bare.studyInstanceUid = QStringLiteral("7");
    f.panel.updateStudyDisplaySetGroups({bare});
    auto* title = f.panel.findChild<QLabel*>(QStringLiteral("studyGroupTitle"));
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(velmora::test::shownToolTip(title), QStringLiteral("Unnamed study"));

    auto& language = services::LanguageService::instance();
    language.applyConfiguredLanguage(QStringLiteral("de"));
    f.panel.refreshTexts();
    const QString german = language.text(QStringLiteral("left.fallback.unnamedStudy"));
    // Guards the check below: if the German text were missing and English came back, the
    // comparison would pass without proving anything.
    ASSERT_NE(german, QStringLiteral("Unnamed study"));
    title = f.panel.findChild<QLabel*>(QStringLiteral("studyGroupTitle"));
    // Cards of the old model are deleted later; the live one is on the tree.
    auto* card = f.view()->indexWidget(f.list->model->index(0, 0));
    // The card is taken from the tree by its index, because a search by name through the panel
    // could still find the label of a replaced card.
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(velmora::test::shownToolTip(card->findChild<QLabel*>(QStringLiteral("studyGroupTitle"))), german);
    auto* empty = f.panel.emptyStateWidget();
    QStringList texts;
    for (auto* label : empty->findChildren<QLabel*>())
        texts.append(label->text());
    EXPECT_TRUE(texts.contains(language.text(QStringLiteral("left.empty.series"))));
}

TEST_F(StudyListWidgets, EmptyAndLoadingStates)
{
    EmptyStateWidget empty(QStringLiteral("Nothing"));
    QLabel* message = nullptr;
    for (auto* label : empty.findChildren<QLabel*>())
        if (label->text() == QStringLiteral("Nothing"))
            message = label;
    ASSERT_NE(message, nullptr);
    // An empty message is shown as such; no default text steps in.
    empty.update(QString());
    EXPECT_TRUE(message->text().isEmpty());

    // The offset swings from 8 to 12 and back over one cycle, passing 10 at a quarter. Start and
    // end are equal, so the animation repeats without a jump.
    EXPECT_DOUBLE_EQ(loadingGlyphPulseOffset(0.0), 8.0);
    EXPECT_DOUBLE_EQ(loadingGlyphPulseOffset(0.5), 12.0);
    EXPECT_DOUBLE_EQ(loadingGlyphPulseOffset(1.0), 8.0);
    EXPECT_DOUBLE_EQ(loadingGlyphPulseOffset(0.25), 10.0);

    LoadingStateWidget loading;
    loading.resize(200, 120);
    auto* glyph = loading.findChild<QWidget*>(QStringLiteral("loadingGlyph"));
    ASSERT_NE(glyph, nullptr);
    EXPECT_EQ(glyph->size(), QSize(92, 72));
    QStringList texts;
    for (auto* label : loading.findChildren<QLabel*>())
        texts.append(label->text());
    EXPECT_TRUE(texts.contains(QStringLiteral("Loading")));
    QImage image(92, 72, QImage::Format_ARGB32_Premultiplied);
    // Starting from transparent shows which pixels the glyph leaves alone; the corner is still
    // transparent at the end.
    image.fill(Qt::transparent);
    glyph->render(&image);
    EXPECT_EQ(image.pixelColor(46, 37), QColor(QStringLiteral("#5ACCE6"))); // middle diamond below the upper one
    EXPECT_EQ(image.pixelColor(46, 24), QColor(QStringLiteral("#8E97AB"))); // upper diamond
    EXPECT_EQ(image.pixelColor(2, 2).alpha(), 0);
}

// A row's badge holds its whole modality, and the line beside it shows the image count and the
// series number whole, or the count alone: never a number cut down to a bare "#". In the left
// panel's width, in languages with short and long counts, with and without the caching chip.
TEST_F(StudyListWidgets, BadgesHoldTheirModalityAndSeriesNumbersAreWholeOrLeftOut)
{
    // Mixes short and long modalities, numbers that are missing or long, and rows with the caching
    // chip, so that some lines fit whole and others have to drop the number.
    const struct {
        const char* modality;
        const char* number;
        int progress;
    } cases[] = {
        {"PT", "4", 0},         {"RTDOSE", "4", 0},    {"RTDOSE", "", 0},   {"RTSTRUCT", "1203", 0},
        {"SEG", "", 0},         {"", "", 0},           {"PT", "3", 42},     {"RTDOSE", "17", 42},
        {"MR", "100001", 0},    {"ABCDEFGHIJKLMNOP", "2", 0},
    };
    QFont base = QApplication::font();
    QFont badgeFont = base;
    // These sizes, weights and spacings have to match what the delegate uses for the badge and the
    // line beside it. If they drift apart, the widths measured here no longer describe what is
    // painted.
    badgeFont.setPixelSize(10);
    badgeFont.setWeight(QFont::DemiBold);
    badgeFont.setLetterSpacing(QFont::AbsoluteSpacing, 0);
    QFont infoFont = base;
    infoFont.setPixelSize(11);
    infoFont.setWeight(QFont::Normal);
    infoFont.setLetterSpacing(QFont::AbsoluteSpacing, 0);
    const QFontMetrics badgeMetrics(badgeFont);
    const QFontMetrics infoMetrics(infoFont);
    auto& language = services::LanguageService::instance();
    DisplaySetRowDelegate delegate;
    for (const char* code : {"en", "es", "de", "ja"}) {
        language.applyConfiguredLanguage(QString::fromLatin1(code));
        QStandardItemModel model;
        for (const auto& c : cases) {
            auto* item = new QStandardItem();
            item->setData(true, DisplaySetRowRole);
            item->setData(QString::fromLatin1(c.modality), ModalityRole);
            item->setData(QStringLiteral("Series"), SeriesDescriptionRole);
            item->setData(QString::fromLatin1(c.number), SeriesNumberRole);
            item->setData(128, ImageCountRole);
            item->setData(c.progress, CachedProgressRole);
            model.appendRow(item);
        }
        // The rows as wide as the left panel's list shows them.
        const int width = 270;
        QImage canvas(width, 64 * model.rowCount(), QImage::Format_ARGB32_Premultiplied);
        canvas.fill(QColor(QStringLiteral("#1A1E21")));
        QPainter painter(&canvas);
        painter.setFont(base);
        // Rows were appended in the order of the table, so one index serves both the model and the
        // cases.
        for (int row = 0; row < model.rowCount(); ++row) {
            const auto& c = cases[row];
            const std::string what = std::string(code) + " " + c.modality + " #" + c.number;
            const QRect rowRect(0, row * 64, width, 64);
            const auto data = delegate.buildPaintData(model.index(row, 0), false);
            const auto line = DisplaySetRowDelegate::buildBadgeLine(rowRect, data, base);
            const QString modality = QString::fromLatin1(c.modality);
            // An empty modality is shown as "NA", so the badge is never blank.
            EXPECT_EQ(line.badgeText, modality.isEmpty() ? QStringLiteral("NA") : modality) << what;
            // The letters' ink, centred, stays inside the badge with room to spare.
            const int ink = std::max(badgeMetrics.tightBoundingRect(line.badgeText).width(),
                                     badgeMetrics.horizontalAdvance(line.badgeText));
            // Eight pixels more than the text means at least four on each side when it is centred.
            EXPECT_LE(ink + 8, line.badgeRect.width()) << what;

            const QString count = language.countText(QStringLiteral("left.count.images"), 128);
            // A missing number is shown as "#--" and follows the same rule as a real one: whole or
            // left out.
            const QString number = QStringLiteral("#%1").arg(*c.number ? QString::fromLatin1(c.number) : QStringLiteral("--"));
            const QString whole = count + QStringLiteral("   ") + number;
            EXPECT_LE(infoMetrics.horizontalAdvance(line.infoText), line.infoRect.width()) << what;
            // The expectation follows from the measured widths, not from the language. Where the
            // whole line fits it must be used in full, so the number cannot be dropped without
            // need.
            if (infoMetrics.horizontalAdvance(whole) <= line.infoRect.width()) {
                EXPECT_EQ(line.infoText, whole) << what;
            } else {
                EXPECT_FALSE(line.infoText.contains(QLatin1Char('#'))) << what << ": " << line.infoText.toStdString();
                // What may remain is nothing, the count in full, or a count shortened with an
                // ellipsis, U+2026.
                EXPECT_TRUE(line.infoText.isEmpty() || line.infoText == count || line.infoText.endsWith(QChar(0x2026)))
                    << what << ": " << line.infoText.toStdString();
            }
            delegate.paintDisplaySetRow(&painter, rowRect, data);
        }
        painter.end();
        canvas.save(screenshotPath(QStringLiteral("study_list_badges_%1").arg(QString::fromLatin1(code))));
    }
    language.applyConfiguredLanguage(QStringLiteral("en"));
}

// A row that came under a resting pointer (a series deleted above it, another imported in the
// background) was never aimed at: a press there, and a double click, act on nothing until the
// pointer moves on; then the click acts on what lies there. A change that leaves the row under
// the pointer as it was, or one the hand made itself (a search typed), leaves the next click
// acting at once.
TEST_F(StudyListWidgets, ARowThatCameUnderTheRestingPointerIsClickedOnlyOnceThePointerMoves)
{
    // Each value is one way the list can change while the pointer rests: two put another series
    // under it, one changes a row elsewhere, and one comes from the user's own typing.
    enum class Change { SeriesAboveDeleted, SeriesImportedAbove, NothingUnderThePointer, SearchTyped };
    struct Case {
        const char* name;
        Change change;
        bool guarded;
    };
    const std::vector<Case> cases = {
        {"a series above deleted", Change::SeriesAboveDeleted, true},
        {"a series imported above", Change::SeriesImportedAbove, true},
        {"a change elsewhere", Change::NothingUnderThePointer, false},
        {"a search the hand typed", Change::SearchTyped, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PanelFixture f;
        f.panel.updateStudyDisplaySetGroups(library());
        // Worked out once and used for the whole case: the place on screen stays the same while
        // the rows move beneath it.
        const QPoint place = f.rect(f.row(0, 1)).center();
        hover(f.viewport(), place);
        const auto seriesAt = [&f](const QPoint& at) {
            // Asks the view what lies at the point now, so it stays valid after a rebuild. A point
            // on a group row or on empty space gives an empty string.
            const auto displaySet = f.list->getDisplaySetByIndex(f.view()->indexAt(at));
            return displaySet ? displaySet->seriesInstanceUid : QString();
        };
        ASSERT_EQ(seriesAt(place), QStringLiteral("1.2"));

        QList<StudyDisplaySetGroup> changed = library();
        switch (c.change) {
        // Without series 1.1 the rows below move up, and 1.3 comes to lie where 1.2 was.
        case Change::SeriesAboveDeleted: changed[0].displaySets.removeFirst(); break;
        case Change::SeriesImportedAbove:
            // A new first row pushes the others down, so 1.1 now lies where 1.2 was.
            changed[0].displaySets.prepend(series(QStringLiteral("1.0"), QStringLiteral("CT"), 2, QStringLiteral("Scout"), QStringLiteral("1")));
            break;
        // Takes away the last image, not the first, so the series keeps its key and only its count
        // differs.
        case Change::NothingUnderThePointer: changed[1].displaySets[0].imageIds.removeLast(); break;
        case Change::SearchTyped: f.panel.updateFilterText(QStringLiteral("PET")); break;
        }
        // For the typed search the filter is the whole change; a refresh on top of it would mix
        // two causes.
        if (c.change != Change::SearchTyped)
            f.panel.updateStudyDisplaySetGroups(changed);
        const QString now = seriesAt(place);
        ASSERT_FALSE(now.isEmpty());
        if (c.change == Change::SeriesAboveDeleted || c.change == Change::SeriesImportedAbove)
            ASSERT_NE(now, QStringLiteral("1.2")) << "the list did not move under the pointer";

        // Together these lines send the sequence Qt delivers for a double click: press, release,
        // double click, release. A guard that covered only the first press would still let the
        // second one act.
        click(f.viewport(), place);
        sendMouse(f.viewport(), QEvent::MouseButtonDblClick, place, Qt::LeftButton, Qt::LeftButton);
        sendMouse(f.viewport(), QEvent::MouseButtonRelease, place, Qt::LeftButton, Qt::NoButton);
        if (c.guarded) {
            EXPECT_TRUE(f.clicked.isEmpty()) << "a click on the row that came under the resting pointer acted";
            // The hand moves on (over another widget: the search field) and comes back: now it
            // aims at what lies there.
            hover(f.search, f.search->rect().center());
            hover(f.viewport(), place);
            click(f.viewport(), place);
        }
        ASSERT_FALSE(f.clicked.isEmpty()) << "the click did not act";
        // Only the first report is compared, because in the unguarded cases the double click may
        // add another one.
        EXPECT_EQ(f.clicked.first(), now);
    }
}
