#pragma once

// The segmentation tab of the right panel: a header with the title, a create button and a menu,
// and a painted list with one card per segmentation and an empty-state row. While a label map is
// imported or written a processing card floats over the foot of the list, so that no card moves
// because work runs, and while the pointer is over the list nothing in it moves: what goes leaves
// its place empty until the pointer leaves. The view keeps the cards' UI state (expansion,
// hover, armed deletes, inline rename), rebuilds the rows from it, and reports every user action
// through callbacks the controller installs. GUI thread only.

#include "ui/segmentation_list_delegate.h"

#include <QHash>
#include <QList>
#include <QRect>
#include <QSet>
#include <QString>
#include <QWidget>

#include <functional>

class QAction;
class QLabel;
class QLineEdit;
class QListView;
class QModelIndex;
class QStandardItemModel;
class QToolButton;
class SegmentationPointerLeaveWatch;

class StandaloneSegmentationPanelView : public QWidget {
public:
    explicit StandaloneSegmentationPanelView(QWidget* parent = nullptr);
    ~StandaloneSegmentationPanelView() override;

    void updateSegmentations(const services::models::SegmentationListData& data);
    void updateProcessing(bool active, const QString& title, const QString& message);
    void updateImporting(bool active, const QString& message);
    void updateOpeningSegmentation3D(const QString& segmentationId);
    // Milliseconds of a steady clock, read by the guard against repeated clicks; replaceable so
    // that tests move time themselves.
    void updateClock(std::function<qint64()> clock);
    // How long a click on the place of a control that went acts on nothing.
    static constexpr qint64 kVacatedPlaceGuardMs = 500;
    void updateTexts();
    void refreshTexts();
    void refreshSegmentationCards();

    void updateCreateSegmentationCallback(std::function<void()> callback);
    void updateImportSegmentationCallback(std::function<void()> callback);
    void updateAiSegmentationCallback(std::function<void()> callback);
    void updateApplySegmentationCallback(std::function<void(const QString&)> callback);
    void updateExportSegmentationCallback(std::function<void(const QString&)> callback);
    void updateShowSegmentation3DCallback(std::function<void(const QString&)> callback);
    void updateDeleteSegmentationCallback(std::function<void(const QString&)> callback);
    void updateAddSegmentCallback(std::function<void(const QString&)> callback);
    void updateSelectSegmentCallback(std::function<void(const QString&, int)> callback);
    void updateRenameSegmentationCallback(std::function<void(const QString&, const QString&)> callback);
    void updateRenameSegmentCallback(std::function<void(const QString&, int, const QString&)> callback);
    void updateDeleteSegmentCallback(std::function<void(const QString&, int)> callback);
    void updateSegmentVisibilityCallback(std::function<void(const QString&, int, bool)> callback);

    QString segmentUiKey(const QString& segmentationId, int segmentIndex) const;

    // For tests and the window's own children.
    QListView* cardList() const { return listView; }
    QToolButton* createSegmentationButton() const { return createButton; }
    QToolButton* menuButton() const { return moreButton; }
    QAction* importAction() const { return importNiiAction; }
    QLineEdit* inlineRenameEditor() const { return inlineEditor; }
    QToolButton* inlineRenameConfirmButton() const { return inlineConfirmButton; }
    bool isProcessing() const { return processing; }
    // The processing card over the foot of the list (hidden when nothing runs) and its texts.
    QWidget* processingBanner() const { return banner; }
    QString shownProcessingTitle() const;
    QString shownProcessingMessage() const;
    // Row index of the card of a segmentation, or -1.
    int cardRow(const QString& segmentationId) const;
    // Whether the list is held still for the pointer over it (something went or came since it
    // came there), to close up when it leaves.
    bool isLayoutHeld() const { return layoutHeld; }
    // Whether the list takes the pointer to be over it.
    bool isPointerOverList() const { return pointerOverList; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void setupUi();
    void updateMenuState() const;
    void appendCardState(class QStandardItem* item, const SegmentationPreview& preview) const;
    void updateHoverState(const QPoint& viewportPos);
    void clearHoverState();
    void updateListRow(int row) const;
    void updateCardRows(const QString& segmentationId) const;
    void handleListClick(const QModelIndex& index, const QPoint& viewportPos);
    bool handleListWheelEvent(QEvent* event);
    void startInlineEdit(const QString& segmentationId, int segmentIndex, const QString& currentText,
                         const QRect& rect);
    void finishInlineEdit(bool commit);
    SegmentationCardState panelStateFor(const QString& segmentationId) const;
    void placeProcessingBanner() const;
    void refreshProcessingBanner() const;
    // Where every control of the cards lies now, in viewport coordinates, by a key naming it.
    QHash<QString, QRect> controlPlaces() const;
    // The places of controls that went since `before`.
    void noteVacatedPlaces(const QHash<QString, QRect>& before);
    void noteVacatedPlace(const QRect& rect);
    bool isGuardedPlace(const QPoint& viewportPos);
    qint64 now() const;
    void notePointerOverList(bool over);
    // Where the pointer is, asked of the window system: after a dialog or a window change no mouse
    // event tells the list that the pointer rests over it (or left it meanwhile), and a leave may
    // only mean that some program took the pointer for a moment.
    enum class PointerPlace { OnList, Elsewhere, NotKnown };
    PointerPlace wherePointerIs() const;
    void askWherePointerIs();
    // Asked once the events at hand are handled (a closing window is gone by then); asked once
    // however many signs come meanwhile.
    void postPointerQuestion();
    // An open rename editor goes with its row; where the row went or hid, the rename ends.
    void followInlineEditor();
    void placeInlineEditor(const QRect& rect);

    QListView* listView = nullptr;
    QStandardItemModel* model = nullptr;
    services::models::SegmentationListData segmentationListData;
    QToolButton* createButton = nullptr;
    QToolButton* moreButton = nullptr;
    QLabel* titleLabel = nullptr;
    QAction* importNiiAction = nullptr;
    QAction* aiSegmentationAction = nullptr;
    bool processing = false;
    bool importing = false; // the processing is a label-map import
    QString processingTitle;
    QString processingMessage;
    QString openingSegmentation3DId;
    QWidget* banner = nullptr;
    // A click repeated on the place of a control that just went would land on whatever came
    // there (the menu closed, or the list changed while the pointer was elsewhere); such places
    // take no click for a moment.
    struct VacatedPlace {
        QRect rect;
        qint64 at = 0;
    };
    QList<VacatedPlace> vacatedPlaces;
    // While the pointer is over the list nothing in it moves: a card or part that goes leaves its
    // place empty, one that comes takes an empty place or room below the pointer's control, and
    // the list closes up when the pointer leaves (as a browser's tab strip does after a close).
    struct ShownRow {
        QString segmentationId; // empty: an empty place
        int gapHeight = 0;
    };
    QList<ShownRow> shownRows;
    QHash<QString, CardSlots> shownSlots;
    bool pointerOverList = false;
    bool layoutHeld = false;
    bool rebuildingRows = false;
    bool pointerQuestionPosted = false;
    // A dialog of ours closed and the window system has told nothing of the pointer since.
    bool dialogJustClosed = false;
    SegmentationPointerLeaveWatch* pointerLeaveWatch = nullptr;
    // A card that came while the list was held, at its foot: shown once the list closes up.
    QString revealOnCloseUp;
    // The release of a double-click's second press acts on nothing.
    bool secondPressDown = false;
    std::function<qint64()> clock;
    QSet<QString> expandedSegmentationIds;
    QSet<QString> hoverMutedSegmentKeys;
    QSet<QString> hoverMutedSegmentationIds;
    QSet<QString> pendingDeleteSegmentKeys;
    QSet<QString> pendingDeleteSegmentationIds;
    QString hoveredSegmentationId;
    int hoveredSegmentIndex = 0;
    bool headerHovered = false;
    int hoveredAction = 0;
    int hoveredActionSegmentIndex = 0;
    QLineEdit* inlineEditor = nullptr;
    QToolButton* inlineConfirmButton = nullptr;
    QString editingSegmentationId;
    int editingSegmentIndex = 0;
    QString editingInitialText;
    double wheelRemainder = 0.0;

    std::function<void()> createSegmentationCallback;
    std::function<void()> importSegmentationCallback;
    std::function<void()> aiSegmentationCallback;
    std::function<void(const QString&)> applySegmentationCallback;
    std::function<void(const QString&)> exportSegmentationCallback;
    std::function<void(const QString&)> showSegmentation3DCallback;
    std::function<void(const QString&)> deleteSegmentationCallback;
    std::function<void(const QString&)> addSegmentCallback;
    std::function<void(const QString&, int)> selectSegmentCallback;
    std::function<void(const QString&, const QString&)> renameSegmentationCallback;
    std::function<void(const QString&, int, const QString&)> renameSegmentCallback;
    std::function<void(const QString&, int)> deleteSegmentCallback;
    std::function<void(const QString&, int, bool)> segmentVisibilityCallback;
};
