#pragma once

#include "ui/standalone_series_group.h"

#include <QHash>
#include <QImage>
#include <QPersistentModelIndex>
#include <QPoint>
#include <QSet>
#include <QWidget>

#include <functional>
#include <optional>

class DisplaySetRowDelegate;
class QMimeData;
class QStandardItemModel;
class QTreeView;
class QVBoxLayout;
class SeriesTreeView;

// The left panel's two-level tree: one card per group, one painted row per series. Keeps thumbnails
// and caching progress per list key across rebuilds, arms deletes on the first click of a row's
// delete area and confirms on the second, and drags a series onto viewport cells.
class StudySeriesListWidget : public QWidget {
public:
    struct DisplaySetRowState {
        int cachedProgress = 0;
        QImage image;
    };

    using DisplaySetCallback = std::function<void(const services::models::DisplaySet&)>;
    using DisplaySetListCallback = std::function<void(const QList<services::models::DisplaySet>&)>;

    StudySeriesListWidget(QWidget* parent, DisplaySetCallback clicked, DisplaySetCallback deleteClicked,
                          DisplaySetListCallback groupDeleteClicked);
    ~StudySeriesListWidget() override;

    void addTreeView(QVBoxLayout* layout);
    // The hand's own change (a search typed, the grouping chosen) guards no place under the pointer:
    // the hand saw it come.
    void rebuildTreeModel(const QString& selectedSeriesUid, bool handsOwnChange = false) const;
    std::optional<services::models::DisplaySet> getDisplaySetByIndex(const QModelIndex& index) const;
    bool isDisplaySetIndex(const QModelIndex& index) const;
    void updateDisplaySetImage(const QString& listKey, const QImage& image) const;
    void updateDisplaySetIndexRect(const QModelIndex& index) const;
    void startDisplaySetDrag(const QModelIndex& index) const;
    void updateHoveredActionIndices(const QPoint& pos);
    void resetDeleteConfirmingIndex();
    void resetPointerInteractionState() const;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void bindGroupRowWidget(const QModelIndex& index, const StandaloneSeriesGroup& group) const;
    // Gives the group rows on and near the screen their cards and takes them from rows far away.
    void bindVisibleGroupRows() const;
    // Caching percentages repaint their rows at most once per interval (they change with every
    // prefetched image, and each repaint re-composes the whole window). Tests drive the flush
    // themselves: a long interval keeps the timer out of the way.
    static constexpr int kCachedProgressRepaintIntervalMs = 100;
    void setCachedProgressRepaintIntervalForTesting(int milliseconds) const;
    void flushCachedProgressRepaints() const;

    // The key thumbnails and progress are addressed by: first image id, else the series UID.
    static QString displaySetListKey(const services::models::DisplaySet& displaySet);
    // The drag payload of a series; null when it has neither a series UID nor an image id.
    static QMimeData* buildDisplaySetMimeData(const services::models::DisplaySet& displaySet);
    static QString displaySetMimeType();

    QTreeView* treeView = nullptr;
    DisplaySetRowDelegate* rowDelegate = nullptr;
    QStandardItemModel* model = nullptr;
    QList<StandaloneSeriesGroup> groups;
    mutable QHash<QString, QList<QPersistentModelIndex>> rowIndexesByKey;
    mutable QHash<QString, QPersistentModelIndex> rowIndexBySeriesUid;
    mutable QHash<QString, DisplaySetRowState> rowStates;
    DisplaySetCallback displaySetClickedCallback;
    DisplaySetCallback displaySetDeleteClickedCallback;
    DisplaySetListCallback displaySetGroupDeleteClickedCallback;

private:
    void setRowFlag(const QPersistentModelIndex& index, int role, bool value) const;
    int groupRowHeight() const;

    // Model rows of the groups that carry a card now.
    mutable QSet<int> boundGroupRows;
    mutable int cardHeight = -1;
    mutable bool rebuilding = false;

    mutable QPersistentModelIndex deletePressedIndex;
    mutable QPersistentModelIndex dragStartIndex;
    mutable QPoint dragStartPosition;
    // The highlighted row before the press that may become a drag: a drag is no click and leaves
    // the highlight with the series shown.
    mutable QPersistentModelIndex currentBeforePress;
    // What the rows under a resting pointer are, by series key or group: a rebuild that puts
    // another one there (an import, a delete, a library change) leaves that place guarded, and a
    // press there acts on nothing until the pointer moves: the hand was aimed at what lay there.
    QString rowIdentityAt(const QPoint& viewportPos) const;
    std::optional<QPoint> pointerInViewport;
    mutable std::optional<QPoint> changedUnderPointer;
    Qt::MouseButtons droppedButtons;
    mutable QPersistentModelIndex hoveredDeleteIndex;
    mutable QPersistentModelIndex hoveredRowIndex;
    mutable QPersistentModelIndex deleteConfirmingIndex;
};
