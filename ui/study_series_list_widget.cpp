/*
 * Shows study groups and their series as a two-level tree, and turns clicks, drags and two-click
 * deletes on the rows into callbacks. addTreeView builds the view, model and delegate and must run
 * before the other calls have any effect. rebuildTreeModel then fills the model from the groups,
 * so row r under group g stands for displaySets[r] of groups[g]. Thumbnails and caching progress
 * outlive a rebuild in rowStates, keyed by displaySetListKey. Mouse input passes through
 * eventFilter before the view gets it, and bindVisibleGroupRows keeps cards on the group rows near
 * the screen.
 */
#include "ui/study_series_list_widget.h"

#include "ui/display_set_row_delegate.h"
#include "ui/study_group_item_widget.h"

#include <QApplication>
#include <QDrag>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QMimeData>
#include <QMouseEvent>
#include <QScrollBar>
#include <QSet>
#include <QSignalBlocker>
#include <QStandardItemModel>
#include <QTimer>
#include <QTreeView>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

namespace {

// The scroll handle is transparent here too, so it stays unseen until a style set on the bar
// itself colours it.
const QString kTreeStyle = QStringLiteral(
    "QTreeView { background: transparent; border: none; color: #D7DCE2; outline: none; show-decoration-selected: 0; }"
    "QTreeView::viewport { background: transparent; }"
    "QTreeView::item { border: none; outline: none; }"
    "QTreeView::item:selected { background: transparent; border: none; outline: none; }"
    "QTreeView::item:hover { background: transparent; border: none; outline: none; }"
    "QTreeView::branch:selected { background: transparent; }"
    "QTreeView::branch:has-children:selected { background: transparent; }"
    "QTreeView QScrollBar:vertical { background: transparent; width: 6px; margin: 0 2px 0 0; }"
    "QTreeView QScrollBar::handle:vertical { background-color: transparent; border-radius: 3px; min-height: 32px; }"
    "QTreeView QScrollBar::handle:vertical:hover { background-color: transparent; }"
    "QTreeView QScrollBar:vertical:disabled { background: transparent; }"
    "QTreeView QScrollBar::add-line:vertical,QTreeView QScrollBar::sub-line:vertical { height: 0; background: "
    "transparent; border: none; }"
    "QTreeView QScrollBar::add-page:vertical,QTreeView QScrollBar::sub-page:vertical { background: transparent; }"
    "QTreeView QScrollBar:horizontal { height: 0; background: transparent; }");
// Differs from kHandleShown in colour alone: radius and minimum height match, so swapping the two
// never changes the handle's size.
const QString kHandleHidden = QStringLiteral(
    "QScrollBar::handle:vertical { background-color: transparent; border-radius: 3px; min-height: 32px; }"
    "QScrollBar::handle:vertical:hover { background-color: transparent; }");
const QString kHandleShown = QStringLiteral(
    "QScrollBar::handle:vertical { background-color: rgba(124,131,151,153); border-radius: 3px; min-height: 32px; }"
    "QScrollBar::handle:vertical:hover { background-color: rgba(124,131,151,199); }");

} // namespace

// The tree, with changes of the caching percentage collected and repainted together, each row in
// its own rectangle. Every other change reaches the view at once.
class SeriesTreeView : public QTreeView {
public:
    // The timer is single-shot and idle until a progress change arrives, so a list without caching
    // activity causes no wakeups.
    explicit SeriesTreeView(QWidget* parent)
        : QTreeView(parent)
    {
        repaintTimer.setSingleShot(true);
        repaintTimer.setInterval(StudySeriesListWidget::kCachedProgressRepaintIntervalMs);
        QObject::connect(&repaintTimer, &QTimer::timeout, this, [this] { flushProgressRepaints(); });
    }

    // Repaints the collected rows now and stops the timer, so a manual flush isn't followed by an
    // empty one. Rows removed since they were queued have invalid indexes and are skipped.
    void flushProgressRepaints()
    {
        repaintTimer.stop();
        // The list is taken out before the loop, so a change that arrives during the repaints is
        // queued for the next round instead of altering the list being walked.
        const QList<QPersistentModelIndex> changed = std::exchange(progressChanged, {});
        pendingProgress.clear();
        for (const QPersistentModelIndex& index : changed) {
            if (index.isValid())
                QTreeView::dataChanged(index, index, {CachedProgressRole});
        }
    }

    // Public because StudySeriesListWidget sets its interval through
    // setCachedProgressRepaintIntervalForTesting.
    QTimer repaintTimer;

protected:
    // Queues a change only if it covers one index and names CachedProgressRole as its single role;
    // an empty role list, which in Qt means that anything may have changed, goes straight through.
    // Forty progress steps spread over three rows within one interval end as three calls to the
    // base class.
    void dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight, const QList<int>& roles) override
    {
        if (topLeft != bottomRight || roles.size() != 1 || roles.first() != CachedProgressRole) {
            QTreeView::dataChanged(topLeft, bottomRight, roles);
            return;
        }
        // Persistent, because rows can move or vanish before the timer fires.
        const QPersistentModelIndex index(topLeft);
        if (!pendingProgress.contains(index)) {
            pendingProgress.insert(index);
            progressChanged.append(index);
        }
        // A running timer is not restarted: with changes arriving faster than the interval,
        // restarting would put the repaint off for as long as they kept coming.
        if (!repaintTimer.isActive())
            repaintTimer.start();
    }

private:
    // Answers quickly whether a row is queued already, while progressChanged keeps the order of
    // first change. Both must be filled and emptied together.
    QSet<QPersistentModelIndex> pendingProgress;
    QList<QPersistentModelIndex> progressChanged;
};

// Stores the callbacks and creates no tree. Each callback may be empty and is tested before it is
// called.
StudySeriesListWidget::StudySeriesListWidget(QWidget* parent, DisplaySetCallback clicked,
                                             DisplaySetCallback deleteClicked,
                                             DisplaySetListCallback groupDeleteClicked)
    : QWidget(parent)
    , displaySetClickedCallback(std::move(clicked))
    , displaySetDeleteClickedCallback(std::move(deleteClicked))
    , displaySetGroupDeleteClickedCallback(std::move(groupDeleteClicked))
{
}

StudySeriesListWidget::~StudySeriesListWidget() = default;

QString StudySeriesListWidget::displaySetMimeType()
{
    return QStringLiteral("application/x-dicom-display-set");
}

// The first image id comes before the series UID, so two display sets cut from one series keep
// separate thumbnails and progress as long as their first images differ. The result is empty when
// neither is present, and such a row is left out of rowIndexesByKey.
QString StudySeriesListWidget::displaySetListKey(const services::models::DisplaySet& displaySet)
{
    if (!displaySet.imageIds.isEmpty() && !displaySet.imageIds.first().isEmpty())
        return displaySet.imageIds.first();
    return displaySet.seriesInstanceUid;
}

// Prefers the series UID, the reverse of displaySetListKey, and falls back to the first image id.
// Returns null when both are empty; otherwise the caller owns the result until it hands it to a
// QDrag.
QMimeData* StudySeriesListWidget::buildDisplaySetMimeData(const services::models::DisplaySet& displaySet)
{
    QString payload = displaySet.seriesInstanceUid;
    if (payload.isEmpty() && !displaySet.imageIds.isEmpty())
        payload = displaySet.imageIds.first();
    if (payload.isEmpty())
        return nullptr;
    auto* mime = new QMimeData();
    mime->setData(displaySetMimeType(), payload.toUtf8());
    mime->setText(payload);
    return mime;
}

// Call once, before the first rebuildTreeModel. The signal connections rely on the order below:
// the model is set before selectionModel() is read, because setModel gives the view a new
// selection model.
void StudySeriesListWidget::addTreeView(QVBoxLayout* layout)
{
    if (!layout)
        return;
    treeView = new SeriesTreeView(this);
    treeView->setObjectName(QStringLiteral("studySeriesTree"));
    treeView->setHeaderHidden(true);
    treeView->setRootIsDecorated(false);
    treeView->setItemsExpandable(true);
    // Folding goes through the toggle handler of a group's card, so a double click on a row must
    // not fold it as well.
    treeView->setExpandsOnDoubleClick(false);
    treeView->setFocusPolicy(Qt::NoFocus);
    treeView->setSelectionBehavior(QAbstractItemView::SelectRows);
    treeView->setSelectionMode(QAbstractItemView::SingleSelection);
    // The bar always takes its width, so showing and hiding the handle never changes the width of
    // the rows.
    treeView->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    treeView->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    treeView->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    treeView->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    treeView->setIndentation(0);
    // Without tracking, moves arrive only while a button is held, and neither the row hover nor
    // the delete hover would update.
    treeView->setMouseTracking(true);
    treeView->viewport()->setMouseTracking(true);
    treeView->header()->setStretchLastSection(true);
    treeView->setStyleSheet(kTreeStyle);

    // The scroll handle shows while scrolling and fades 700 ms after.
    QScrollBar* bar = treeView->verticalScrollBar();
    auto* fadeTimer = new QTimer(treeView);
    fadeTimer->setSingleShot(true);
    fadeTimer->setInterval(700);
    bar->setStyleSheet(kHandleHidden);
    // Setting a style sheet makes Qt restyle the bar, so it is skipped while the shown style is
    // already in place; this runs on each scroll step.
    const auto showHandle = [bar] {
        if (bar->styleSheet() != kHandleShown)
            bar->setStyleSheet(kHandleShown);
    };
    QObject::connect(bar, &QScrollBar::valueChanged, this, [showHandle, fadeTimer] {
        showHandle();
        fadeTimer->start();
    });
    // Covers scroll actions that leave the value as it was, such as a step down at the very end,
    // where valueChanged stays silent.
    QObject::connect(bar, &QScrollBar::actionTriggered, this, [showHandle, fadeTimer] {
        showHandle();
        fadeTimer->start();
    });
    // A press stops the countdown; the next value change or the release starts it again.
    QObject::connect(bar, &QScrollBar::sliderPressed, this, [showHandle, fadeTimer] {
        showHandle();
        fadeTimer->stop();
    });
    QObject::connect(bar, &QScrollBar::sliderReleased, fadeTimer, [fadeTimer] { fadeTimer->start(); });
    QObject::connect(fadeTimer, &QTimer::timeout, bar, [bar] { bar->setStyleSheet(kHandleHidden); });

    model = new QStandardItemModel(treeView);
    treeView->setModel(model);
    rowDelegate = new DisplaySetRowDelegate(treeView);
    treeView->setItemDelegate(rowDelegate);
    // Mouse events of an item view are delivered to its viewport, so the filter goes there and not
    // on the tree.
    treeView->viewport()->installEventFilter(this);

    // A row away from the screen has no card and the cast gives null. Nothing is lost, since
    // bindGroupRowWidget reads the fold state when it makes the card.
    const auto setCardExpanded = [this](const QModelIndex& index, bool expanded) {
        if (auto* card = dynamic_cast<StudyGroupItemWidget*>(treeView->indexWidget(index)))
            card->updateExpanded(expanded);
    };
    // Unfolding pushes the groups below it down and folding pulls them up, so the set of rows that
    // need cards is worked out again in both cases.
    QObject::connect(treeView, &QTreeView::expanded, this, [this, setCardExpanded](const QModelIndex& index) {
        setCardExpanded(index, true);
        bindVisibleGroupRows();
    });
    QObject::connect(treeView, &QTreeView::collapsed, this, [this, setCardExpanded](const QModelIndex& index) {
        setCardExpanded(index, false);
        bindVisibleGroupRows();
    });
    // Only the group rows on and near the screen carry a card: a library of thousands of studies
    // would otherwise build thousands of widgets on every refresh.
    QObject::connect(bar, &QScrollBar::valueChanged, this, [this] { bindVisibleGroupRows(); });
    // Repaints the series row that lost the current mark and the one that gained it.
    // rebuildTreeModel blocks these signals and repaints the whole viewport instead.
    QObject::connect(treeView->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
                     [this](const QModelIndex& current, const QModelIndex& previous) {
                         for (const QModelIndex& index : {previous, current})
                             if (index.isValid() && !model->hasChildren(index) && index.parent().isValid())
                                 updateDisplaySetIndexRect(index);
                     });
    // Group rows give no display set here, so a click on one calls nothing.
    QObject::connect(treeView, &QTreeView::clicked, this, [this](const QModelIndex& index) {
        if (!displaySetClickedCallback)
            return;
        if (const auto displaySet = getDisplaySetByIndex(index))
            displaySetClickedCallback(*displaySet);
    });

    layout->addWidget(treeView, 1);
}

// Recreates the rows from groups, keeping scroll position, thumbnails and progress, but not
// folding: each group comes back unfolded. Pass handsOwnChange as true when the user's own action
// caused the rebuild; otherwise a list that shifts under a resting pointer makes the next press
// there count for nothing.
void StudySeriesListWidget::rebuildTreeModel(const QString& selectedSeriesUid, bool handsOwnChange) const
{
    if (!model || !treeView)
        return;
    QScrollBar* bar = treeView->verticalScrollBar();
    const int scrollValue = bar ? bar->value() : 0;
    // The row under the pointer has to be read now, while the old rows still exist, to be compared
    // after the rebuild.
    const bool pointerRests = pointerInViewport && !handsOwnChange;
    const QString underPointer = pointerRests ? rowIdentityAt(*pointerInViewport) : QString();

    QItemSelectionModel* selection = treeView->selectionModel();
    // The former blocking state is kept and put back at the end, so a caller that had blocked the
    // signals itself finds them still blocked.
    const bool wasBlocked = selection ? selection->blockSignals(true) : false;
    // Makes bindVisibleGroupRows return at once: scrolling and layout during the rebuild would
    // otherwise make cards for a half-built list.
    rebuilding = true;
    treeView->setUpdatesEnabled(false);
    treeView->viewport()->setUpdatesEnabled(false);

    // Saves what the rows show before the model is cleared. Rows that share a key are given the
    // same thumbnail, so the first valid one speaks for them. Entries of rowStates without a row
    // at present stay as they are.
    for (auto it = rowIndexesByKey.constBegin(); it != rowIndexesByKey.constEnd(); ++it) {
        for (const QPersistentModelIndex& index : it.value()) {
            if (!index.isValid())
                continue;
            DisplaySetRowState state;
            state.cachedProgress = std::clamp(index.data(CachedProgressRole).toInt(), 0, 100);
            state.image = index.data(ThumbnailRole).value<QImage>();
            rowStates.insert(it.key(), state);
            break;
        }
    }

    // These indexes belong to rows about to be destroyed. Hover, delete confirmation and a pending
    // drag therefore end with each rebuild.
    rowIndexesByKey.clear();
    rowIndexBySeriesUid.clear();
    hoveredRowIndex = QPersistentModelIndex();
    hoveredDeleteIndex = QPersistentModelIndex();
    deleteConfirmingIndex = QPersistentModelIndex();
    deletePressedIndex = QPersistentModelIndex();
    dragStartIndex = QPersistentModelIndex();
    dragStartPosition = QPoint(0, 0);
    model->clear();

    // The noted row numbers refer to the old list; row 3 may now be another group that has no card
    // yet.
    boundGroupRows.clear();
    const QSize groupSize(0, groupRowHeight());
    for (const StandaloneSeriesGroup& group : groups) {
        auto* groupItem = new QStandardItem();
        groupItem->setFlags(groupItem->flags() & ~(Qt::ItemIsEditable | Qt::ItemIsSelectable));
        // The height of the card a group row shows once it comes near the screen.
        groupItem->setData(groupSize, Qt::SizeHintRole);
        for (qsizetype i = 0; i < group.displaySets.size(); ++i) {
            auto* child = new QStandardItem();
            child->setFlags((child->flags() | Qt::ItemIsSelectable) & ~Qt::ItemIsEditable);
            child->setData(QSize(0, 64), Qt::SizeHintRole);
            groupItem->appendRow(child);
        }
        model->appendRow(groupItem);
    }

    // A second pass, because an item has a valid index only once it is part of the model, and the
    // persistent indexes collected here depend on that.
    for (int g = 0; g < groups.size(); ++g) {
        const StandaloneSeriesGroup& group = groups.at(g);
        const QModelIndex groupIndex = model->index(g, 0);
        const int n = static_cast<int>(group.displaySets.size());
        for (int i = 0; i < n; ++i) {
            const services::models::DisplaySet& displaySet = group.displaySets.at(i);
            QStandardItem* item = model->itemFromIndex(model->index(i, 0, groupIndex));
            item->setData(true, DisplaySetRowRole);
            item->setData(0, CachedProgressRole);
            item->setData(displaySet.seriesNumber, SeriesNumberRole);
            item->setData(displaySet.modality, ModalityRole);
            item->setData(displaySet.seriesDescription, SeriesDescriptionRole);
            item->setData(static_cast<qint64>(displaySet.imageIds.size()), ImageCountRole);
            // A lone series is both first and last in its group.
            item->setData(i == 0, FirstInGroupRole);
            item->setData(i == n - 1, LastInGroupRole);
            item->setData(false, DeleteHoveredRole);
            item->setData(false, DeleteConfirmingRole);
            item->setData(false, RowHoveredRole);
            const QString key = displaySetListKey(displaySet);
            // A row without a key can't be matched to a saved state and starts at progress 0 with
            // no thumbnail.
            const auto state = key.isEmpty() ? rowStates.constEnd() : rowStates.constFind(key);
            if (state != rowStates.constEnd()) {
                item->setData(state->cachedProgress, CachedProgressRole);
                if (!state->image.isNull())
                    item->setData(state->image, ThumbnailRole);
            }
            const QPersistentModelIndex persistent(item->index());
            if (!key.isEmpty())
                rowIndexesByKey[key].append(persistent);
            // One row per series UID: when several display sets share a UID, the last one inserted
            // wins and is the row selected for that UID. rowIndexesByKey, in contrast, keeps each
            // row of a key.
            if (!displaySet.seriesInstanceUid.isEmpty())
                rowIndexBySeriesUid.insert(displaySet.seriesInstanceUid, persistent);
        }
    }

    treeView->expandAll();

    // Falls back to the first series of the first group when the wanted UID is empty or not
    // listed. If that first group has no series, nothing is selected.
    QModelIndex current;
    const auto selected = rowIndexBySeriesUid.constFind(selectedSeriesUid);
    if (!selectedSeriesUid.isEmpty() && selected != rowIndexBySeriesUid.constEnd() && selected->isValid()) {
        current = *selected;
    } else {
        for (int g = 0; g < model->rowCount(); ++g) {
            const QModelIndex groupIndex = model->index(g, 0);
            if (model->rowCount(groupIndex) > 0) {
                current = model->index(0, 0, groupIndex);
                break;
            }
            break; // only the first group's first series counts
        }
    }
    if (selection) {
        if (current.isValid())
            selection->setCurrentIndex(current, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        else
            selection->clear();
    }

    // A shorter list may no longer reach the old position: with 900 saved and a maximum of 400,
    // the list ends up at 400.
    if (bar)
        bar->setValue(std::clamp(scrollValue, bar->minimum(), bar->maximum()));
    if (handsOwnChange)
        changedUnderPointer.reset();
    if (pointerRests) {
        // Laid out now rather than at the next paint, to tell what lies under the pointer.
        treeView->doItemsLayout();
        // If the same row is still there, a guard set by an earlier rebuild is left in place, not
        // cleared: the pointer has not moved on since then.
        if (rowIdentityAt(*pointerInViewport) != underPointer) {
            changedUnderPointer = pointerInViewport;
            // A move over a card or out of the list reaches other widgets: the application's moves
            // tell when the hand has moved on.
            QCoreApplication::instance()->removeEventFilter(const_cast<StudySeriesListWidget*>(this));
            QCoreApplication::instance()->installEventFilter(const_cast<StudySeriesListWidget*>(this));
        }
    }
    // Must be cleared before the next call, which does nothing while it is set. Updates are still
    // off at this point, so the cards are in place before the first paint.
    rebuilding = false;
    bindVisibleGroupRows();

    treeView->viewport()->setUpdatesEnabled(true);
    treeView->setUpdatesEnabled(true);
    treeView->viewport()->update();
    if (selection)
        selection->blockSignals(wasBlocked);
}

// Makes the card of one group row and hands it to the view, which owns it from then on. Row and
// group must belong together; the caller picks both by the same number.
void StudySeriesListWidget::bindGroupRowWidget(const QModelIndex& index, const StandaloneSeriesGroup& group) const
{
    if (!treeView)
        return;
    auto* card = new StudyGroupItemWidget(treeView);
    card->update(group);
    card->updateExpanded(treeView->isExpanded(index));
    // Persistent, so the handler still finds its group after other rows shift, and does nothing
    // once the row is gone.
    const QPersistentModelIndex row(index);
    QTreeView* view = treeView;
    card->setToggleHandler([view, row] {
        if (!view || !row.isValid())
            return;
        if (view->isExpanded(row))
            view->collapse(row);
        else
            view->expand(row);
    });
    // A copy, so the delete acts on the series this card was made for even if groups has been
    // replaced in the meantime.
    const QList<services::models::DisplaySet> displaySets = group.displaySets;
    card->setDeleteHandler([this, displaySets] {
        if (displaySetGroupDeleteClickedCallback && !displaySets.isEmpty())
            displaySetGroupDeleteClickedCallback(displaySets);
    });
    treeView->setIndexWidget(index, card);
}

// A negative cardHeight means not measured yet. Without a tree the result is 0 and nothing is
// stored, so a later call can still measure.
int StudySeriesListWidget::groupRowHeight() const
{
    if (cardHeight < 0 && treeView) {
        // Every card has the same height whatever it shows: measured once, on a card styled
        // where the real ones live.
        StudyGroupItemWidget probe(treeView->viewport());
        probe.ensurePolished();
        cardHeight = probe.sizeHint().height();
    }
    return std::max(cardHeight, 0);
}

// Gives cards to the group rows within one screen of the visible area and takes them from the
// others. Runs after scrolling, folding, resizing and a rebuild; a repeated call with nothing
// moved makes and removes no card.
void StudySeriesListWidget::bindVisibleGroupRows() const
{
    if (!treeView || !model || rebuilding)
        return;
    // Rows and groups can differ in number when groups already holds the next list; the smaller
    // count keeps both lookups in range.
    const int groupCount = std::min(model->rowCount(), static_cast<int>(groups.size()));
    QSet<int> wanted;
    const QRect area = treeView->viewport()->rect();
    if (groupCount > 0 && area.height() > 0) {
        // A screen above and below as well, so that a short scroll finds its cards made.
        const int top = area.top() - area.height();
        const int bottom = area.bottom() + area.height();
        // Starts from the row at the top edge, so a long library isn't scanned from its beginning.
        // A series row there leads to its group; with no row there the scan starts at group 0.
        QModelIndex first = treeView->indexAt(QPoint(area.center().x(), area.top()));
        if (first.parent().isValid())
            first = first.parent();
        int start = first.isValid() ? first.row() : 0;
        // Walks up through the groups that still reach into the screen above.
        while (start > 0 && treeView->visualRect(model->index(start - 1, 0)).bottom() >= top)
            --start;
        // Groups lie in row order, so the first one that starts below the span ends the scan.
        for (int g = start; g < groupCount; ++g) {
            const QRect rect = treeView->visualRect(model->index(g, 0));
            if (rect.top() > bottom)
                break;
            if (rect.isValid() && rect.bottom() >= top)
                wanted.insert(g);
        }
    }
    for (auto it = boundGroupRows.begin(); it != boundGroupRows.end();) {
        if (wanted.contains(*it)) {
            ++it;
            continue;
        }
        // The card is deleted later, not at once: folding a group from its own card leads here
        // through the collapsed signal, while that card's handler is still running.
        const QModelIndex index = model->index(*it, 0);
        if (QWidget* card = treeView->indexWidget(index)) {
            treeView->setIndexWidget(index, nullptr);
            card->deleteLater();
        }
        it = boundGroupRows.erase(it);
    }
    QList<int> made;
    for (const int g : std::as_const(wanted)) {
        if (boundGroupRows.contains(g))
            continue;
        bindGroupRowWidget(model->index(g, 0), groups.at(g));
        boundGroupRows.insert(g);
        made.append(g);
    }
    // Qt places only the first card of a pass at once and the others at its next layout; until
    // then they would sit at the top of the list. Placed once all are made: each new card asks
    // for a layout of every row, which placing it at once would run for every card.
    for (const int g : std::as_const(made)) {
        const QModelIndex index = model->index(g, 0);
        if (QWidget* card = treeView->indexWidget(index))
            card->setGeometry(treeView->visualRect(index));
    }
}

// Tells series rows from group rows. The role check also rejects a child row that has not been
// filled yet by rebuildTreeModel.
bool StudySeriesListWidget::isDisplaySetIndex(const QModelIndex& index) const
{
    return model && index.isValid() && index.parent().isValid() && !model->hasChildren(index)
        && index.data(DisplaySetRowRole).toBool();
}

// Looks the series up by position, so the answer is right only while the rows were built from the
// current groups. The range checks cover a list that has become shorter. The result is a copy and
// stays usable after a later rebuild.
std::optional<services::models::DisplaySet> StudySeriesListWidget::getDisplaySetByIndex(const QModelIndex& index) const
{
    if (!model || !index.isValid() || model->hasChildren(index) || !index.parent().isValid())
        return std::nullopt;
    const int g = index.parent().row();
    const int r = index.row();
    if (g < 0 || g >= groups.size())
        return std::nullopt;
    const auto& displaySets = groups.at(g).displaySets;
    if (r < 0 || r >= displaySets.size())
        return std::nullopt;
    return displaySets.at(r);
}

// Sets the thumbnail on each row with this key, and remembers it when no such row is listed. An
// empty key is ignored.
void StudySeriesListWidget::updateDisplaySetImage(const QString& listKey, const QImage& image) const
{
    if (listKey.isEmpty() || !treeView || !model)
        return;
    // With a ratio of 1.0 the image's logical size equals its pixel size. Changing it on a copy
    // leaves the caller's image untouched.
    QImage copy = image;
    copy.setDevicePixelRatio(1.0);
    // Kept also for a row the search hides now, as its caching progress is: the row shows
    // it when it is listed again.
    rowStates[listKey].image = copy;
    const auto rows = rowIndexesByKey.constFind(listKey);
    if (rows == rowIndexesByKey.constEnd())
        return;
    for (const QPersistentModelIndex& index : *rows) {
        if (!index.isValid() || !index.parent().isValid())
            continue;
        model->setData(index, copy, ThumbnailRole);
        updateDisplaySetIndexRect(index);
    }
}

void StudySeriesListWidget::setCachedProgressRepaintIntervalForTesting(int milliseconds) const
{
    if (auto* tree = dynamic_cast<SeriesTreeView*>(treeView))
        tree->repaintTimer.setInterval(milliseconds);
}

// Paints waiting progress changes without waiting for the timer; does nothing before the tree
// exists.
void StudySeriesListWidget::flushCachedProgressRepaints() const
{
    if (auto* tree = dynamic_cast<SeriesTreeView*>(treeView))
        tree->flushProgressRepaints();
}

// A row inside a folded group has an empty rectangle, so nothing is repainted for it.
void StudySeriesListWidget::updateDisplaySetIndexRect(const QModelIndex& index) const
{
    if (!index.isValid() || !treeView)
        return;
    treeView->viewport()->update(treeView->visualRect(index));
}

// Starts a copy drag for a series row and returns when the drag has ended. A series with neither a
// UID nor a first image id has no payload and can't be dragged.
void StudySeriesListWidget::startDisplaySetDrag(const QModelIndex& index) const
{
    if (!treeView || !rowDelegate || !isDisplaySetIndex(index))
        return;
    const auto displaySet = getDisplaySetByIndex(index);
    if (!displaySet)
        return;
    QMimeData* mime = buildDisplaySetMimeData(*displaySet);
    if (!mime)
        return;
    // The press selected the row it landed on; as a drag it shows the series only where it is
    // dropped, and the drop highlights it then.
    if (QItemSelectionModel* selection = treeView->selectionModel()) {
        if (currentBeforePress.isValid())
            selection->setCurrentIndex(currentBeforePress, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        else
            selection->clear();
    }
    // QDrag takes ownership of the mime data, so it isn't deleted here.
    auto* drag = new QDrag(treeView);
    drag->setMimeData(mime);
    drag->setPixmap(rowDelegate->buildDragPreviewPixmap(index, treeView->visualRect(index).width()));
    drag->setHotSpot(QPoint(20, 20));
    drag->exec(Qt::CopyAction);
}

// An invalid index is ignored, so callers can pass a hover or confirmation index that was never
// set or whose row is gone.
void StudySeriesListWidget::setRowFlag(const QPersistentModelIndex& index, int role, bool value) const
{
    if (!index.isValid() || !model)
        return;
    model->setData(index, value, role);
    updateDisplaySetIndexRect(index);
}

// Keeps at most one row and one delete button marked as hovered. A position over a group row or
// over empty space counts as no row and clears both marks.
void StudySeriesListWidget::updateHoveredActionIndices(const QPoint& pos)
{
    if (!treeView || !rowDelegate)
        return;
    QModelIndex rowIndex = treeView->indexAt(pos);
    if (!isDisplaySetIndex(rowIndex))
        rowIndex = QPersistentModelIndex();
    QModelIndex deleteIndex;
    if (rowIndex.isValid() && rowDelegate->isDeleteHit(rowIndex, treeView->visualRect(rowIndex), pos))
        deleteIndex = rowIndex;

    // A confirmation lasts only while the pointer stays on that same button. Checked ahead of the
    // early return, so it holds even when the hover state has not changed.
    if (deleteConfirmingIndex.isValid() && deleteConfirmingIndex != QPersistentModelIndex(deleteIndex))
        resetDeleteConfirmingIndex();

    if (hoveredRowIndex == QPersistentModelIndex(rowIndex) && hoveredDeleteIndex == QPersistentModelIndex(deleteIndex))
        return;

    // Old marks go before new ones are set: when the pointer moves from the button to the rest of
    // the same row, the row's mark is cleared and set again and so ends up true.
    setRowFlag(hoveredRowIndex, RowHoveredRole, false);
    setRowFlag(hoveredDeleteIndex, DeleteHoveredRole, false);
    hoveredRowIndex = rowIndex;
    hoveredDeleteIndex = deleteIndex;
    setRowFlag(hoveredRowIndex, RowHoveredRole, true);
    setRowFlag(hoveredDeleteIndex, DeleteHoveredRole, true);

    if (hoveredDeleteIndex.isValid())
        treeView->viewport()->setCursor(Qt::PointingHandCursor);
    else
        treeView->viewport()->unsetCursor();
}

// Clears the mark on the row as well as the index; dropping the index alone would leave the row
// showing a confirmation that no longer exists.
void StudySeriesListWidget::resetDeleteConfirmingIndex()
{
    if (deleteConfirmingIndex.isValid())
        setRowFlag(deleteConfirmingIndex, DeleteConfirmingRole, false);
    deleteConfirmingIndex = QPersistentModelIndex();
}

// Forgets the press and the pending drag. A delete confirmation is separate and survives this.
void StudySeriesListWidget::resetPointerInteractionState() const
{
    deletePressedIndex = QPersistentModelIndex();
    dragStartIndex = QPersistentModelIndex();
    dragStartPosition = QPoint(0, 0);
    currentBeforePress = QPersistentModelIndex();
}

// Names the row at a point by content, not by position, so the same series is recognised in a
// rebuilt model. A group holding series A and B gives "group:A" and "B" joined by a line break, so
// a group that gains or loses a series counts as changed. Empty space gives an empty string.
QString StudySeriesListWidget::rowIdentityAt(const QPoint& viewportPos) const
{
    // Read from the rows as built (the groups may already hold the next list's series).
    const QModelIndex index = treeView ? treeView->indexAt(viewportPos) : QModelIndex();
    if (!index.isValid())
        return QString();
    const auto seriesOf = [this](const QModelIndex& row) {
        for (auto it = rowIndexesByKey.constBegin(); it != rowIndexesByKey.constEnd(); ++it)
            if (it.value().contains(QPersistentModelIndex(row)))
                return it.key();
        // Rows without a list key are looked up by series UID instead.
        for (auto it = rowIndexBySeriesUid.constBegin(); it != rowIndexBySeriesUid.constEnd(); ++it)
            if (it.value() == QPersistentModelIndex(row))
                return it.key();
        return QString();
    };
    if (index.parent().isValid())
        return QStringLiteral("series:") + seriesOf(index);
    // A group row: known by its series.
    QStringList keys;
    for (int i = 0; i < model->rowCount(index); ++i)
        keys.append(seriesOf(model->index(i, 0, index)));
    return QStringLiteral("group:") + keys.join(QLatin1Char('\n'));
}

// Sees the viewport's events before the view does, and for a while also mouse moves sent to the
// whole application. Returning true keeps an event from the view. The first switch guards against
// presses on a row that changed under the pointer; the second handles delete, drag and hover.
bool StudySeriesListWidget::eventFilter(QObject* watched, QEvent* event)
{
    // Moves outside the viewport only serve to end the guard. They are compared in global
    // coordinates, because each widget reports positions in its own. Once the guard is gone, the
    // application filter takes itself out.
    if (treeView && watched != treeView->viewport() && event->type() == QEvent::MouseMove) {
        if (!changedUnderPointer) {
            QCoreApplication::instance()->removeEventFilter(this);
        } else if ((static_cast<QMouseEvent*>(event)->globalPosition().toPoint()
                    - treeView->viewport()->mapToGlobal(*changedUnderPointer))
                       .manhattanLength()
                   >= QApplication::startDragDistance()) {
            changedUnderPointer.reset();
            QCoreApplication::instance()->removeEventFilter(this);
        }
    }
    if (!treeView || !rowDelegate || watched != treeView->viewport())
        return QWidget::eventFilter(watched, event);

    // Where the list changed under the resting pointer: presses there act on nothing, with their
    // moves and release, until the pointer has moved on (or the list scrolled by the hand's turn).
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        // With a start-drag distance of 10, a press 4 right and 3 down from the guarded point has
        // length 7 and is dropped; at 6 and 4 the length is 10 and it goes through.
        if (changedUnderPointer
            && (mouse->position().toPoint() - *changedUnderPointer).manhattanLength() < QApplication::startDragDistance()) {
            droppedButtons |= mouse->button();
            return true;
        }
        changedUnderPointer.reset();
        break;
    }
    case QEvent::MouseButtonRelease: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        // A dropped press takes its release with it, button by button, so the view never gets a
        // release without its press.
        if (droppedButtons.testFlag(mouse->button())) {
            droppedButtons &= ~mouse->button();
            return true;
        }
        break;
    }
    case QEvent::MouseMove: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        // Remembered for rebuildTreeModel, which needs the pointer's place when no mouse event is
        // at hand.
        pointerInViewport = mouse->position().toPoint();
        if (changedUnderPointer
            && (*pointerInViewport - *changedUnderPointer).manhattanLength() >= QApplication::startDragDistance())
            changedUnderPointer.reset();
        // Holds until the dropped button is released, even if the pointer has already moved away,
        // so a dropped press can't turn into a drag or a hover change.
        if (droppedButtons != Qt::NoButton)
            return true;
        break;
    }
    case QEvent::Wheel:
        changedUnderPointer.reset();
        break;
    case QEvent::Leave:
        pointerInViewport.reset();
        changedUnderPointer.reset();
        break;
    default:
        break;
    }

    switch (event->type()) {
    case QEvent::Resize:
        bindVisibleGroupRows();
        break;
    // A double click arrives as its own event type and is not handled in this switch, so its
    // second press can't confirm a delete that its first click armed.
    case QEvent::MouseButtonPress: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() != Qt::LeftButton)
            break;
        const QPoint pos = mouse->position().toPoint();
        const QModelIndex index = treeView->indexAt(pos);
        if (!isDisplaySetIndex(index)) {
            resetPointerInteractionState();
            break;
        }
        // The view never sees a press on the delete button, so it neither selects the row nor
        // reports a click.
        if (rowDelegate->isDeleteHit(index, treeView->visualRect(index), pos)) {
            deletePressedIndex = index;
            return true;
        }
        dragStartIndex = index;
        dragStartPosition = pos;
        // Read before the view handles the press and moves the current row; startDisplaySetDrag
        // puts this row back.
        currentBeforePress = treeView->selectionModel()->currentIndex();
        break;
    }
    case QEvent::MouseButtonRelease: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() != Qt::LeftButton)
            break;
        // No delete was pressed, so the release only ends a possible drag and goes on to the view,
        // which reports the click.
        if (!deletePressedIndex.isValid()) {
            dragStartIndex = QPersistentModelIndex();
            break;
        }
        const QPoint pos = mouse->position().toPoint();
        const QModelIndex index = treeView->indexAt(pos);
        const QPersistentModelIndex pressed = deletePressedIndex;
        // The release has to land on the same button as the press; sliding off it cancels the
        // click.
        if (QPersistentModelIndex(index) != pressed || !isDisplaySetIndex(index)
            || !rowDelegate->isDeleteHit(index, treeView->visualRect(index), pos)) {
            resetPointerInteractionState();
            return true;
        }
        // Second click on an armed button. Press and confirmation are cleared before the callback
        // runs, so a callback that rebuilds the list meets no leftover state.
        if (deleteConfirmingIndex.isValid() && deleteConfirmingIndex == pressed) {
            resetPointerInteractionState();
            resetDeleteConfirmingIndex();
            if (displaySetDeleteClickedCallback) {
                if (const auto displaySet = getDisplaySetByIndex(index))
                    displaySetDeleteClickedCallback(*displaySet);
            }
            return true;
        }
        // First click: any earlier confirmation is dropped, then this row is armed and waits for
        // the second click.
        resetPointerInteractionState();
        resetDeleteConfirmingIndex();
        deleteConfirmingIndex = pressed;
        setRowFlag(deleteConfirmingIndex, DeleteConfirmingRole, true);
        return true;
    }
    case QEvent::MouseMove: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        const QPoint pos = mouse->position().toPoint();
        // Hover marks stay as they are while the left button is held.
        if (mouse->buttons().testFlag(Qt::LeftButton)) {
            if (dragStartIndex.isValid()
                && (pos - dragStartPosition).manhattanLength() >= QApplication::startDragDistance()) {
                // The start index is cleared before the drag begins, because the drag runs its own
                // event loop and a later move must not start a second one.
                const QModelIndex index = dragStartIndex;
                dragStartIndex = QPersistentModelIndex();
                startDisplaySetDrag(index);
                return true;
            }
            break;
        }
        updateHoveredActionIndices(pos);
        break;
    }
    // A point outside the viewport stands for a pointer that is gone, and a confirmation doesn't
    // outlast the pointer's stay.
    case QEvent::Leave:
        updateHoveredActionIndices(QPoint(-1, -1));
        resetDeleteConfirmingIndex();
        break;
    default:
        break;
    }
    return QWidget::eventFilter(watched, event);
}
