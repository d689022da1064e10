#pragma once

// Rows of the segmentation panel's list: what each row carries (row types, item-data roles, card
// payloads), their heights, the card geometry and the painting. One geometry function serves both
// painting and the panel's hit test, so what is drawn and what is clickable coincide. The delegate
// keeps no state: it paints from the row's data only.

#include "services/models/segmentation_entity.h"

#include <QColor>
#include <QList>
#include <QMetaType>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QStyledItemDelegate>

#include <optional>
#include <utility>

class QToolButton;

namespace services::models {

// The segmentation list as the panel shows it: every segmentation, and the one active (and
// visible) in the viewport the user works in with its active segment.
struct SegmentationListData {
    QList<SegmentationEntity> segmentations;
    QString activeSegmentationId;
    std::optional<int> activeSegmentIndex;
};

} // namespace services::models

struct SegmentLabelPreview {
    QString segmentationId;
    int segmentIndex = 0;
    QString label;
    QColor color;
    bool active = false;
    bool visible = true;
};

struct SegmentationPreview {
    QString segmentationId;
    QString label;
    QList<SegmentLabelPreview> segments;
    bool active = false;
};
Q_DECLARE_METATYPE(SegmentationPreview)

// One payload per segmentation, in list order; every segment entity gives one segment row.
QList<SegmentationPreview> buildSegmentationPreviews(const services::models::SegmentationListData& data);

// "<segmentation id>:<segment index>".
QString segmentUiKey(const QString& segmentationId, int segmentIndex);

enum SegmentationListRowType : int {
    SegmentationProcessingRow = 0,
    SegmentationEmptyRow = 1,
    SegmentationCardRow = 2,
    // The empty place a card left while the list is held still (its height in GapHeightRole).
    SegmentationGapRow = 3,
};

enum SegmentationListRole : int {
    SegmentationRowTypeRole = 257,
    SegmentationPreviewRole = 258,
    ProcessingTitleRole = 259,
    ProcessingMessageRole = 260,
    HoveredSegmentationIdRole = 261,
    HoveredSegmentIndexRole = 262,
    PendingDeleteSegmentKeyRole = 263,
    CardPendingDeleteRole = 264,
    CardExpandedRole = 265,
    OpeningSegmentation3DIdRole = 266,
    HeaderHoveredRole = 267,
    HoveredActionRole = 268,
    HoveredActionSegmentIndexRole = 269,
    HeaderHoverMutedRole = 270,
    HoverMutedSegmentKeysRole = 271,
    EditingSegmentationIdRole = 272,
    EditingSegmentIndexRole = 273,
    GapHeightRole = 274,
    CardSlotsRole = 275,
};

enum class SegmentationHitAction : int {
    None = 0,
    ToggleExpanded = 1,
    AddSegment = 2,
    SelectSegment = 3,
    ToggleSegmentVisibility = 4,
    RenameSegment = 5,
    RequestDeleteSegment = 6,
    ConfirmDeleteSegment = 7,
    RenameSegmentation = 8,
    ShowSegmentation3D = 9,
    ExportSegmentation = 10,
    ApplySegmentation = 11,
    RequestDeleteSegmentation = 12,
    ConfirmDeleteSegmentation = 13,
};

struct SegmentationHitResult {
    SegmentationHitAction action = SegmentationHitAction::None;
    QString segmentationId;
    int segmentIndex = 0;
    bool visible = true;
    QString label;
};

// One part of a card below its header, top to bottom: a segment row, an empty place, the
// expand/collapse row, or the add row (the action bar follows it). The panel lays a card out from
// its parts while it holds the list still, so that nothing moves under the pointer.
struct CardSlot {
    enum Kind : int { Segment = 0, Gap = 1, Toggle = 2, Add = 3 };
    Kind kind = Gap;
    int segmentIndex = 0; // of a Segment
    int height = 0;       // of a Gap
    bool operator==(const CardSlot&) const = default;
};
Q_DECLARE_METATYPE(CardSlot)
using CardSlots = QList<CardSlot>;

// The panel's UI state as one card sees it (the values of the card's state roles).
struct SegmentationCardState {
    bool expanded = false;
    QString hoveredSegmentationId;
    int hoveredSegmentIndex = 0;
    bool headerHovered = false;
    bool headerHoverMuted = false;
    QStringList hoverMutedSegmentKeys;
    QString editingSegmentationId;
    int editingSegmentIndex = -1;
    QString pendingDeleteSegmentKey;
    bool cardPendingDelete = false;
    // The card's parts as held; empty: as the card lays itself out.
    CardSlots parts;
};

// Where every element of a card lies; a null rectangle is an absent element.
struct SegmentationCardRects {
    QRect nameEditRect;
    QList<std::pair<int, QRect>> segmentRows;
    QList<std::pair<SegmentationHitAction, QRect>> actionRects;
    QRect toggleRect;
    QRect addSegmentRect;
};

class SegmentationListDelegate : public QStyledItemDelegate {
public:
    static constexpr int kProcessingRowHeight = 86;
    static constexpr int kEmptyRowHeight = 46;
    static constexpr int kCollapsedSegmentRows = 5;

    explicit SegmentationListDelegate(QObject* parent = nullptr);
    ~SegmentationListDelegate() override;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    // Tool tips of the card's icons, in the user's language.
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;
    // The tool-tip key of an action's icon; empty for areas that are not icons.
    static QString toolTipKey(SegmentationHitAction action, bool segmentVisible);

    static int cardHeight(int segmentCount, bool expanded);
    static int cardHeight(const CardSlots& parts);
    // The parts of a card laid out by itself: the rows shown, the toggle, the add row.
    static CardSlots naturalSlots(const SegmentationPreview& preview, bool expanded);
    // The vertical room a part takes.
    static int slotHeight(const CardSlot& slot);
    // The card inside a row: 8 pixels kept free on the right and 10 below.
    static QRect cardRect(const QRect& rowRect);
    static SegmentationCardRects buildRects(const QRect& cardRect, const SegmentationPreview& preview,
                                            const SegmentationCardState& state);
    // The state roles of a card row.
    static SegmentationCardState cardStateOf(const QModelIndex& index);
    static SegmentationPreview previewOf(const QModelIndex& index);

    SegmentationHitResult hitTestWithState(const QModelIndex& index, const QRect& itemRect, const QPoint& point,
                                           const SegmentationCardState& state) const;
    // Where an inline editor goes over the card name (segment index 0) or a shown segment row;
    // null when there is no place for it.
    QRect editorRectFor(const QModelIndex& index, const QRect& itemRect, int segmentIndex) const;

private:
    void paintSegmentationCard(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const;
    void paintProcessingRow(QPainter* painter, const QRect& rect, const QModelIndex& index) const;
    void paintActionBar(QPainter* painter, const QList<std::pair<SegmentationHitAction, QRect>>& actionRects,
                        const QString& openingSegmentation3DId, const QString& segmentationId, bool cardPendingDelete,
                        int hoveredAction) const;
    void paintCardActionIcon(QPainter* painter, const QRect& rect, const QString& iconName, const QColor& color,
                             bool hovered) const;
    void paintSmallIcon(QPainter* painter, const QRect& rect, const QString& iconName, const QColor& color,
                        bool hovered) const;
    void paintConfirmButton(QPainter* painter, const QRect& rect) const;
};

namespace segmentation_panel {

// The application font at a pixel size and weight, letter spacing 0.
QFont pixelFont(const QFont& font, int pixelSize, QFont::Weight weight);
// The named icon of the icons folder at size, recoloured; null when it cannot be made.
QPixmap tintedIconPixmap(const QString& iconName, const QSize& size, const QColor& color, qreal devicePixelRatio = 1.0);
// Centred on what is visible of the pixmap rather than on its file's canvas.
void drawPixmapVisualCentered(QPainter* painter, const QRect& rect, const QPixmap& pixmap);
// The 20 x 20 icon-only button of the panel header.
QToolButton* createHeaderToolButton(QWidget* parent, const QString& iconName, const QColor& iconColor,
                                    const QString& toolTip);
// The processing card as a processing row of that rectangle shows it.
void paintProcessingCard(QPainter* painter, const QRect& rowRect, const QString& title, const QString& message);
// A card's parts as shown (`shown`) changed to what it holds now (`now`, its parts laid out by
// themselves) without moving any part that stays: a part that went leaves an empty place; a
// segment row that came takes the empty place where it belongs, or else its own place, but never
// one above the expand/collapse row (rows shown by expanding come below it, so the row under the
// pointer stays); an expand/collapse row that came goes above the add row.
CardSlots heldSlots(const CardSlots& shown, const CardSlots& now);

} // namespace segmentation_panel
