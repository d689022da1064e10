/*
 * Lays out, paints and hit-tests the rows of a segmentation list, mainly cards with a header,
 * segment rows, an add row and an action bar. Model data becomes a preview and a card state;
 * buildRects turns both into rectangles that painting, hit testing and editor placement share, so
 * what is drawn and what is clicked agree. A card's body is a list of slots, either the natural
 * one or one from heldSlots, which keeps rows in place while segments come and go. Row heights are
 * summed from the same slots, so sizeHint and buildRects must change together.
 */
#include "ui/segmentation_list_delegate.h"

#include "common/utils/resource_paths.h"
#include "render/tools/stateManagement/segmentation/config/segmentation_color.h"
#include "services/language_service.h"
#include "ui/svg_icon.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QHelpEvent>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>
#include <QToolTip>

#include <algorithm>
#include <cmath>

namespace {

namespace config = render::tools::stateManagement::segmentation::config;
using segmentation_panel::pixelFont;

// Pixel sizes shared by the height sums and by buildRects. A 32 px row in a 40 px pitch leaves 8
// px free below it. If the sums and the rectangles stop agreeing, the controls at the foot move
// out of the card.
constexpr int kHeaderHeight = 43;
constexpr int kRowPitch = 40;
constexpr int kRowHeight = 32;
constexpr int kToggleHeight = 26;

const QColor kSecondary(QStringLiteral("#8D98A8"));
const QColor kText(QStringLiteral("#D7DCE2"));
const QColor kAccent(QStringLiteral("#20D7E5"));

// Looks the key up on every call and keeps no copy, so a repaint picks up whatever the language
// service returns at that time. Keys must be plain Latin-1 literals.
QString text(const char* key)
{
    return services::LanguageService::instance().text(QString::fromLatin1(key));
}

QPen plainPen(const QColor& color, qreal width = 1.0)
{
    return QPen(QBrush(color), width, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin);
}

// Indices below 1 are not segments and get the neutral grey, as does an index with no table entry
// or with a text that QColor cannot parse. The result is therefore a valid colour in every case.
QColor segmentColor(int segmentIndex)
{
    if (segmentIndex < 1)
        return kSecondary;
    // Must come before the lookup, which reads table 0.
    config::ensureDefaultColorLUT();
    if (const auto hex = config::getSegmentIndexColorHex(0, segmentIndex)) {
        const QColor color(*hex);
        if (color.isValid())
            return color;
    }
    return kSecondary;
}

// Expanded shows every segment; collapsed caps the count at kCollapsedSegmentRows, and a shorter
// list is shown whole.
int shownRowCount(int segmentCount, bool expanded)
{
    return expanded ? segmentCount : std::min(segmentCount, SegmentationListDelegate::kCollapsedSegmentRows);
}

// The pointer goes into preview.segments, so it lasts only as long as that list is alive and
// unchanged. Null means that the preview has no segment with this index.
const SegmentLabelPreview* findSegment(const SegmentationPreview& preview, int segmentIndex)
{
    for (const SegmentLabelPreview& segment : preview.segments) {
        if (segment.segmentIndex == segmentIndex)
            return &segment;
    }
    return nullptr;
}

// Icons are rendered for this ratio so that they stay sharp on scaled displays. A missing painter
// or device gives 1, and a ratio below 1 is raised to 1.
qreal devicePixelRatioOf(const QPainter* painter)
{
    return painter && painter->device() ? std::max<qreal>(1.0, painter->device()->devicePixelRatioF()) : 1.0;
}

void drawPixmapCentered(QPainter* painter, const QRect& rect, const QPixmap& pixmap)
{
    // Uses the logical size, not the raw pixel count: a 28 px pixmap at ratio 2 counts as 14, so
    // in a 24 px box it starts 5 px in. With raw pixels it would land up and to the left of the
    // centre.
    const QSizeF size = pixmap.deviceIndependentSize();
    const int x = rect.left() + int(std::lround((rect.width() - size.width()) / 2.0));
    const int y = rect.top() + int(std::lround((rect.height() - size.height()) / 2.0));
    painter->drawPixmap(QPoint(x, y), pixmap);
}

} // namespace

// Builds the key that the hover-muted list and the pending delete are compared with, for example
// "abc:2" for segment 2 of "abc". The index alone would not do, as two segmentations can both have
// a segment 2.
QString segmentUiKey(const QString& segmentationId, int segmentIndex)
{
    return QStringLiteral("%1:%2").arg(segmentationId).arg(segmentIndex);
}

// Copies what the delegate needs into plain values, in the order of the source lists, and fills in
// fallbacks for empty labels and missing colours. Painting then needs no access to the entities. A
// segmentation without segments still yields a preview, with an empty segment list.
QList<SegmentationPreview> buildSegmentationPreviews(const services::models::SegmentationListData& data)
{
    QList<SegmentationPreview> previews;
    previews.reserve(data.segmentations.size());
    for (const services::models::SegmentationEntity& entity : data.segmentations) {
        SegmentationPreview preview;
        preview.segmentationId = entity.segmentationId;
        preview.label = entity.label.isEmpty() ? QStringLiteral("--") : entity.label;
        preview.active = entity.segmentationId == data.activeSegmentationId;
        preview.segments.reserve(entity.segments.size());
        for (const services::models::SegmentEntity& segment : entity.segments) {
            SegmentLabelPreview row;
            row.segmentationId = entity.segmentationId;
            row.segmentIndex = segment.segmentIndex;
            row.label = segment.label.isEmpty()
                            ? services::LanguageService::instance().formatText(
                                  QStringLiteral("segmentation.naming.segment"), {segment.segmentIndex})
                            : segment.label;
            row.color = segmentColor(segment.segmentIndex);
            // Needs both the active segmentation and a set active index. Without the first test,
            // the same index would light up in other cards too.
            row.active = preview.active && data.activeSegmentIndex && *data.activeSegmentIndex == segment.segmentIndex;
            row.visible = segment.visible;
            preview.segments.append(row);
        }
        previews.append(preview);
    }
    return previews;
}

namespace segmentation_panel {

// Sets the size in pixels, not points, because the layout around the text is in fixed pixels; the
// family and other traits of the given font are kept.
QFont pixelFont(const QFont& font, int pixelSize, QFont::Weight weight)
{
    QFont result(font);
    result.setPixelSize(pixelSize);
    result.setWeight(weight);
    result.setLetterSpacing(QFont::AbsoluteSpacing, 0);
    return result;
}

// Returns a null pixmap when the icon name does not resolve. drawPixmapVisualCentered and
// createHeaderToolButton both test for that, so a missing icon leaves an empty spot and the rest
// is still drawn.
QPixmap tintedIconPixmap(const QString& iconName, const QSize& size, const QColor& color, qreal devicePixelRatio)
{
    const QString path = common::utils::resolveIconPath(iconName);
    if (path.isEmpty())
        return {};
    return app::standalone::ui::tintedIconPixmap(path, size, color, devicePixelRatio);
}

// Trims the transparent border first, so the visible shape is centred and not the icon's canvas.
// An icon with uneven margins would otherwise look shifted.
void drawPixmapVisualCentered(QPainter* painter, const QRect& rect, const QPixmap& pixmap)
{
    if (!painter || pixmap.isNull())
        return;
    drawPixmapCentered(painter, rect, app::standalone::ui::trimTransparentPadding(pixmap));
}

// The parent owns the button; with a null parent the caller does. The tint is rendered once here,
// so a later change of colour or display ratio needs a new icon.
QToolButton* createHeaderToolButton(QWidget* parent, const QString& iconName, const QColor& iconColor,
                                    const QString& toolTip)
{
    auto* button = new QToolButton(parent);
    button->setFixedSize(20, 20);
    button->setCursor(Qt::PointingHandCursor);
    button->setFocusPolicy(Qt::NoFocus);
    button->setToolTip(toolTip);
    button->setToolButtonStyle(Qt::ToolButtonIconOnly);
    button->setAutoRaise(true);
    button->setStyleSheet(QStringLiteral(
        "QToolButton {  background: transparent;  border: none;  border-radius: 4px;  padding: 0;}"
        "QToolButton:hover { background-color: rgba(141, 152, 168, 0.14); }"
        "QToolButton:pressed { background-color: rgba(141, 152, 168, 0.20); }"));
    // Takes the ratio from the parent, since the new button has not been placed on a screen yet.
    const QPixmap icon = tintedIconPixmap(iconName, QSize(13, 13), iconColor, parent ? parent->devicePixelRatioF() : 1.0);
    if (!icon.isNull()) {
        button->setIcon(QIcon(icon));
        button->setIconSize(QSize(13, 13));
    }
    return button;
}

// Uses the same cardRect as the segmentation cards, so both kinds line up in the list. The
// painter's state is saved and restored, which lets a caller go on with its own pen and font.
void paintProcessingCard(QPainter* painter, const QRect& rowRect, const QString& title, const QString& message)
{
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing, true);
    const QRect card = SegmentationListDelegate::cardRect(rowRect);
    const int x = card.left();
    const int y = card.top();
    const int width = card.width() - 20;
    painter->setPen(plainPen(QColor(QStringLiteral("#34414A"))));
    painter->setBrush(QColor(QStringLiteral("#20272D")));
    painter->drawRoundedRect(card, 6, 6);
    painter->setFont(pixelFont(QApplication::font(), 12, QFont::Bold));
    painter->setPen(kText);
    painter->drawText(QRect(x + 10, y + 8, width, 18), Qt::AlignLeft | Qt::AlignVCenter, title);
    painter->setFont(pixelFont(QApplication::font(), 11, QFont::Normal));
    painter->setPen(kSecondary);
    painter->drawText(QRect(x + 10, y + 32, width, 18), Qt::AlignLeft | Qt::AlignVCenter, message);
    // The track sits near the foot of the card and half of its width is filled, whatever the state
    // of the work; no progress value is passed in.
    const QRect track(x + 10, y + card.height() - 13, width, 3);
    painter->fillRect(track, QColor(QStringLiteral("#151A1F")));
    painter->fillRect(QRect(track.left(), track.top(), track.width() / 2, 3), kAccent);
    painter->restore();
}

namespace {

// Merges with a gap just before it, so a removed row (40) followed by a removed toggle (26)
// becomes one gap of 66. heldSlots relies on this: a new row needs 40 px in a single gap, and
// split gaps would be passed over.
void appendGap(CardSlots& parts, int height)
{
    if (!parts.isEmpty() && parts.back().kind == CardSlot::Gap)
        parts.back().height += height;
    else
        parts.append({CardSlot::Gap, 0, height});
}

// Segments must match by index as well as by kind; for other kinds the first slot of that kind is
// taken and segmentIndex is ignored. Returns -1 when nothing matches.
qsizetype indexOfKind(const CardSlots& parts, CardSlot::Kind kind, int segmentIndex = 0)
{
    for (qsizetype i = 0; i < parts.size(); ++i) {
        if (parts.at(i).kind == kind && (kind != CardSlot::Segment || parts.at(i).segmentIndex == segmentIndex))
            return i;
    }
    return -1;
}

} // namespace

// Works out a layout that shows the content of `now` while moving as little as possible of
// `shown`. First, slots that are gone turn into gaps of the same height; then new segments are
// placed, into a gap where one fits. For example, rows 1, 2, 3 with 2 deleted give row 1, a 40 px
// gap, row 3, so row 3 stays under the pointer.
CardSlots heldSlots(const CardSlots& shown, const CardSlots& now)
{
    // Nothing is on screen yet, so there is nothing to keep in place.
    if (shown.isEmpty())
        return now;
    CardSlots held;
    for (const CardSlot& slot : shown) {
        // The add row is kept without looking at `now`. Old gaps pass through appendGap again, so
        // they join up with newly freed room next to them.
        const bool stays = slot.kind == CardSlot::Add || (slot.kind != CardSlot::Gap && indexOfKind(now, slot.kind, slot.segmentIndex) >= 0);
        if (slot.kind == CardSlot::Gap || !stays)
            appendGap(held, SegmentationListDelegate::slotHeight(slot));
        else
            held.append(slot);
    }
    // The add row marks the end of the parts: cardHeight and buildRects stop at it, and a new
    // toggle is inserted before it.
    if (indexOfKind(held, CardSlot::Add) < 0)
        held.append({CardSlot::Add, 0, 0});
    int previous = 0; // the segment row before the one placed next, in the order of `now`
    for (const CardSlot& slot : now) {
        if (slot.kind != CardSlot::Segment)
            continue;
        // A segment already held keeps its place and becomes the anchor for the next new one.
        if (indexOfKind(held, CardSlot::Segment, slot.segmentIndex) >= 0) {
            previous = slot.segmentIndex;
            continue;
        }
        // Aims for the spot right after the preceding segment, or the top if there is none. That
        // segment was either found or inserted in an earlier pass, so the lookup succeeds.
        qsizetype at = previous > 0 ? indexOfKind(held, CardSlot::Segment, previous) + 1 : 0;
        const qsizetype toggle = indexOfKind(held, CardSlot::Toggle);
        const int pitch = SegmentationListDelegate::slotHeight(slot);
        // True for a gap with room for a whole row; a smaller one, such as the 26 px left by a
        // toggle, is not used. The bounds test comes first because `at` can be one past the end.
        const auto fits = [&held, pitch](qsizetype i) {
            return i < held.size() && held.at(i).kind == CardSlot::Gap && held.at(i).height >= pitch;
        };
        // When no gap fits above the toggle, the row goes below it, so the toggle does not move
        // away from the pointer that has just clicked it. Rows that follow then anchor on this one
        // and also stay below.
        if (!fits(at) && toggle >= 0 && at <= toggle)
            at = toggle + 1;
        // The row takes its 40 px out of the gap, so everything below stays where it was. A 66 px
        // gap leaves 26 after the new row, and one of exactly 40 is removed. Without a gap the
        // insert pushes the lower parts down.
        if (fits(at) && (held[at].height -= pitch) == 0)
            held.removeAt(at);
        held.insert(at, slot);
        previous = slot.segmentIndex;
    }
    // A toggle that has become necessary goes to the end of the parts, just before the add row,
    // where it moves none of the segment rows.
    if (indexOfKind(now, CardSlot::Toggle) >= 0 && indexOfKind(held, CardSlot::Toggle) < 0)
        held.insert(indexOfKind(held, CardSlot::Add), {CardSlot::Toggle, 0, 0});
    // Room left empty at the foot of the parts, before the add row, stays: the add row and the
    // action bar stay where they are.
    return held;
}

} // namespace segmentation_panel

SegmentationListDelegate::SegmentationListDelegate(QObject* parent)
    : QStyledItemDelegate(parent)
{
}

SegmentationListDelegate::~SegmentationListDelegate() = default;

// Height of a whole list row for a card in its natural layout. Two segments without a toggle give
// 90 + 80 + 35 = 205; an empty card gives 90 + 43 = 133. The toggle's 26 px depend on the total
// count, not on expansion, since an expanded card still needs it to collapse.
int SegmentationListDelegate::cardHeight(int segmentCount, bool expanded)
{
    const int shown = shownRowCount(segmentCount, expanded);
    return 90 + (shown > 0 ? kRowPitch * shown + 35 : 43) + (segmentCount > kCollapsedSegmentRows ? kToggleHeight : 0);
}

// Vertical room a slot takes among the parts. The add row counts as 0 because its height is part
// of the constant at the foot of cardHeight; counting it here would add it twice. A negative gap
// is treated as 0.
int SegmentationListDelegate::slotHeight(const CardSlot& slot)
{
    switch (slot.kind) {
    case CardSlot::Segment: return kRowPitch;
    case CardSlot::Toggle: return kToggleHeight;
    case CardSlot::Gap: return std::max(0, slot.height);
    case CardSlot::Add: return 0;
    }
    return 0;
}

// Sums the slots up to the add row and ignores whatever follows it. Gaps count like rows: a card
// whose one segment was deleted but whose 40 px gap is held stays at 43 + 40 + 82 = 165, the
// height it had with the row.
int SegmentationListDelegate::cardHeight(const CardSlots& parts)
{
    int above = 0;
    for (const CardSlot& slot : parts) {
        if (slot.kind == CardSlot::Add)
            break;
        above += slotHeight(slot);
    }
    // As cardHeight(count, expanded) gives for the same room: 43 for the header, then the parts,
    // then the add row and the action bar.
    return kHeaderHeight + above + (above > 0 ? 82 : 90);
}

// The layout without any held gaps: visible segments in preview order, the toggle if there are
// more than the collapsed limit, then the add row. Its heights add up to the same total as
// cardHeight(count, expanded).
CardSlots SegmentationListDelegate::naturalSlots(const SegmentationPreview& preview, bool expanded)
{
    CardSlots parts;
    const int n = int(preview.segments.size());
    const int shown = shownRowCount(n, expanded);
    for (int i = 0; i < shown; ++i)
        parts.append({CardSlot::Segment, preview.segments.at(i).segmentIndex, 0});
    if (n > kCollapsedSegmentRows)
        parts.append({CardSlot::Toggle, 0, 0});
    parts.append({CardSlot::Add, 0, 0});
    return parts;
}

// Leaves 8 px free at the right and 10 px at the bottom of the list row, which separates stacked
// cards. Every caller must go through this, or clicks and drawing would be offset from each other.
// Tiny rows give a size of 0, not a negative one.
QRect SegmentationListDelegate::cardRect(const QRect& rowRect)
{
    return QRect(rowRect.left(), rowRect.top(), std::max(0, rowRect.width() - 8), std::max(0, rowRect.height() - 10));
}

// Yields a default-constructed preview when the role holds no SegmentationPreview, so callers get
// an empty card and not an error.
SegmentationPreview SegmentationListDelegate::previewOf(const QModelIndex& index)
{
    return qvariant_cast<SegmentationPreview>(index.data(SegmentationPreviewRole));
}

// Gathers the per-card interface state from the model's roles, so painting and tooltips see one
// consistent set. Missing roles fall back to false, an empty string or 0.
SegmentationCardState SegmentationListDelegate::cardStateOf(const QModelIndex& index)
{
    SegmentationCardState state;
    state.expanded = index.data(CardExpandedRole).toBool();
    state.hoveredSegmentationId = index.data(HoveredSegmentationIdRole).toString();
    state.hoveredSegmentIndex = index.data(HoveredSegmentIndexRole).toInt();
    state.headerHovered = index.data(HeaderHoveredRole).toBool();
    state.headerHoverMuted = index.data(HeaderHoverMutedRole).toBool();
    state.hoverMutedSegmentKeys = index.data(HoverMutedSegmentKeysRole).toStringList();
    state.editingSegmentationId = index.data(EditingSegmentationIdRole).toString();
    // Needs its own test: toInt on a missing value gives 0, and 0 here stands for the
    // segmentation's own name. -1 matches neither the name nor a segment.
    const QVariant editingIndex = index.data(EditingSegmentIndexRole);
    state.editingSegmentIndex = editingIndex.isValid() ? editingIndex.toInt() : -1;
    state.pendingDeleteSegmentKey = index.data(PendingDeleteSegmentKeyRole).toString();
    state.cardPendingDelete = index.data(CardPendingDeleteRole).toBool();
    state.parts = index.data(CardSlotsRole).value<CardSlots>();
    return state;
}

// Gives heights only and leaves the width at 0. Held slots take precedence over the natural
// layout, the same choice that buildRects makes, so the row has room for exactly what is drawn in
// it.
QSize SegmentationListDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const
{
    switch (index.data(SegmentationRowTypeRole).toInt()) {
    case SegmentationProcessingRow:
        return QSize(0, kProcessingRowHeight);
    case SegmentationEmptyRow:
        return QSize(0, kEmptyRowHeight);
    case SegmentationGapRow:
        return QSize(0, index.data(GapHeightRole).toInt());
    // Card rows, and any row type not listed above, are measured as cards; paint has the same
    // default.
    default: {
        const CardSlots parts = index.data(CardSlotsRole).value<CardSlots>();
        if (!parts.isEmpty())
            return QSize(0, cardHeight(parts));
        return QSize(0, cardHeight(int(previewOf(index).segments.size()), index.data(CardExpandedRole).toBool()));
    }
    }
}

// Computes every clickable area of a card from its content and state, and is the one source for
// painting, hit testing and editor placement. Buttons that the state hides get no rectangle, so
// they can be neither drawn nor hit. The add row always gets one; the name, toggle and segment
// rectangles may be missing.
SegmentationCardRects SegmentationListDelegate::buildRects(const QRect& card, const SegmentationPreview& preview,
                                                           const SegmentationCardState& state)
{
    SegmentationCardRects rects;
    const int x = card.left();
    const int y = card.top();
    const int cw = card.width();
    const int right = card.right();
    const int contentWidth = cw - 20;
    const bool cardHovered = state.hoveredSegmentationId == preview.segmentationId;
    // Segment index 0 means that the card's name is being edited, not a segment. The pencil is
    // then left out so that it does not lie under the editor.
    const bool nameEdited = state.editingSegmentationId == preview.segmentationId && state.editingSegmentIndex == 0;
    if (state.headerHovered && cardHovered && !nameEdited && !state.headerHoverMuted)
        rects.nameEditRect = QRect(right - 29, y + 12, 20, 20);

    // An empty list means that no layout is being held for this card.
    const CardSlots parts = state.parts.isEmpty() ? naturalSlots(preview, state.expanded) : state.parts;
    int top = y + kHeaderHeight;
    for (const CardSlot& slot : parts) {
        if (slot.kind == CardSlot::Add)
            break;
        // A slot whose segment is not in the preview gets no rectangle, but its height is still
        // added below, so the rows after it do not jump.
        if (slot.kind == CardSlot::Segment && findSegment(preview, slot.segmentIndex))
            rects.segmentRows.append({slot.segmentIndex, QRect(x + 10, top, contentWidth, kRowHeight)});
        else if (slot.kind == CardSlot::Toggle)
            rects.toggleRect = QRect(x + 10, top, contentWidth, 22);
        top += slotHeight(slot);
    }
    // The add row starts where the slots end, and the action bar is placed relative to it, so both
    // follow the rows and any held gaps.
    const int addTop = top;
    rects.addSegmentRect = QRect(x + 10, addTop, contentWidth, 30);

    for (const auto& [segmentIndex, row] : rects.segmentRows) {
        const QString key = segmentUiKey(preview.segmentationId, segmentIndex);
        const bool edited =
            state.editingSegmentationId == preview.segmentationId && state.editingSegmentIndex == segmentIndex;
        // A row being edited or muted gets no buttons, so a click there counts as a click on the
        // row itself.
        if (edited || state.hoverMutedSegmentKeys.contains(key))
            continue;
        const int top = row.top() + 6;
        // A pending delete replaces the three buttons with one and, unlike them, does not depend
        // on hover. Both layouts end at the same right edge: right - 56 with 40 px and right - 36
        // with 20 px each stop at right - 17.
        if (key == state.pendingDeleteSegmentKey) {
            rects.actionRects.append({SegmentationHitAction::ConfirmDeleteSegment, QRect(right - 56, top, 40, 20)});
        } else if (cardHovered && state.hoveredSegmentIndex == segmentIndex) {
            rects.actionRects.append({SegmentationHitAction::ToggleSegmentVisibility, QRect(right - 80, top, 20, 20)});
            rects.actionRects.append({SegmentationHitAction::RenameSegment, QRect(right - 58, top, 20, 20)});
            rects.actionRects.append({SegmentationHitAction::RequestDeleteSegment, QRect(right - 36, top, 20, 20)});
        }
    }

    // While deletion of the card awaits confirmation, the other four card actions have no
    // rectangle and so cannot be triggered. The confirm button shares the right edge and vertical
    // centre of the delete button it replaces.
    if (state.cardPendingDelete) {
        rects.actionRects.append({SegmentationHitAction::ConfirmDeleteSegmentation, QRect(right - 49, addTop + 40, 40, 20)});
    } else {
        // The buttons are laid out from right to left in steps of 29 px: 24 px of button and 5 px
        // of space.
        const int top = addTop + 38;
        rects.actionRects.append({SegmentationHitAction::RequestDeleteSegmentation, QRect(right - 33, top, 24, 24)});
        rects.actionRects.append({SegmentationHitAction::ApplySegmentation, QRect(right - 62, top, 24, 24)});
        rects.actionRects.append({SegmentationHitAction::ExportSegmentation, QRect(right - 91, top, 24, 24)});
        rects.actionRects.append({SegmentationHitAction::ShowSegmentation3D, QRect(right - 120, top, 24, 24)});
    }
    return rects;
}

// Maps an action to a language key, not to finished text. Actions without a tooltip, such as
// selecting a row, give an empty string, which helpEvent reads as a sign to hide the tooltip.
QString SegmentationListDelegate::toolTipKey(SegmentationHitAction action, bool segmentVisible)
{
    switch (action) {
    case SegmentationHitAction::ShowSegmentation3D: return QStringLiteral("right.segmentation.show3d");
    case SegmentationHitAction::ExportSegmentation: return QStringLiteral("right.segmentation.exportNii");
    case SegmentationHitAction::ApplySegmentation: return QStringLiteral("right.segmentation.applyCurrentView");
    case SegmentationHitAction::RequestDeleteSegmentation: return QStringLiteral("right.segmentation.deleteSegmentation");
    case SegmentationHitAction::ConfirmDeleteSegmentation:
        return QStringLiteral("right.segmentation.confirmDeleteSegmentation");
    case SegmentationHitAction::ToggleSegmentVisibility:
        return segmentVisible ? QStringLiteral("right.segmentation.hideLabel")
                              : QStringLiteral("right.segmentation.showLabel");
    case SegmentationHitAction::RenameSegment: return QStringLiteral("right.segmentation.editLabelName");
    case SegmentationHitAction::RequestDeleteSegment: return QStringLiteral("right.segmentation.deleteLabel");
    case SegmentationHitAction::ConfirmDeleteSegment: return QStringLiteral("right.segmentation.confirmDeleteLabel");
    case SegmentationHitAction::RenameSegmentation: return QStringLiteral("right.segmentation.editSegmentationName");
    default: return {};
    }
}

// Tooltips belong to the single painted controls inside a row, so the position is run through the
// same hit test as a click. Other help events go to the base class.
bool SegmentationListDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view,
                                         const QStyleOptionViewItem& option, const QModelIndex& index)
{
    if (!event || !view || event->type() != QEvent::ToolTip)
        return QStyledItemDelegate::helpEvent(event, view, option, index);
    const SegmentationHitResult hit = hitTestWithState(index, option.rect, event->pos(), cardStateOf(index));
    // A visibility hit carries the state the click would set: the segment is visible when that is false.
    const QString key = toolTipKey(hit.action, !hit.visible);
    // Clears a tooltip left over from a neighbouring button when the pointer has moved to a spot
    // without one.
    if (key.isEmpty()) {
        QToolTip::hideText();
        event->ignore();
        return true;
    }
    QToolTip::showText(event->globalPos(), services::LanguageService::instance().text(key), view->viewport());
    return true;
}

// Finds the control at a point, using the state passed in and not the one in the model. The order
// matters, because buttons lie inside segment rows and have to be tested before them. The row
// buttons exist only for the hovered segment, so a state without hover reports a row selection at
// the same spot.
SegmentationHitResult SegmentationListDelegate::hitTestWithState(const QModelIndex& index, const QRect& itemRect,
                                                                 const QPoint& point,
                                                                 const SegmentationCardState& state) const
{
    SegmentationHitResult result;
    if (index.data(SegmentationRowTypeRole).toInt() != SegmentationCardRow)
        return result;
    const SegmentationPreview preview = previewOf(index);
    result.segmentationId = preview.segmentationId;
    const SegmentationCardRects rects = buildRects(cardRect(itemRect), preview, state);

    if (!rects.nameEditRect.isNull() && rects.nameEditRect.contains(point)) {
        result.action = SegmentationHitAction::RenameSegmentation;
        result.label = preview.label;
        return result;
    }
    if (!rects.toggleRect.isNull() && rects.toggleRect.contains(point)) {
        result.action = SegmentationHitAction::ToggleExpanded;
        return result;
    }
    if (rects.addSegmentRect.contains(point)) {
        result.action = SegmentationHitAction::AddSegment;
        return result;
    }
    // The action rectangles carry no segment index, so the owning row is found by position
    // afterwards. For the buttons in the action bar no row contains the point, and no segment
    // details are filled in.
    for (const auto& [action, rect] : rects.actionRects) {
        if (!rect.contains(point))
            continue;
        result.action = action;
        for (const auto& [segmentIndex, row] : rects.segmentRows) {
            if (row.adjusted(0, -2, 0, 2).contains(point)) {
                result.segmentIndex = segmentIndex;
                break;
            }
        }
        if (const SegmentLabelPreview* segment = findSegment(preview, result.segmentIndex)) {
            // Reports the visibility to set, not the current one: a visible segment gives false. A
            // rename carries the present label, for the editor to start from.
            if (action == SegmentationHitAction::ToggleSegmentVisibility)
                result.visible = !segment->visible;
            else if (action == SegmentationHitAction::RenameSegment)
                result.label = segment->label;
        }
        return result;
    }
    // Reached only when no button was hit, so the rest of the row selects its segment.
    for (const auto& [segmentIndex, row] : rects.segmentRows) {
        if (row.contains(point)) {
            result.action = SegmentationHitAction::SelectSegment;
            result.segmentIndex = segmentIndex;
            return result;
        }
    }
    // A point on the card but on no control still returns the segmentation's id, with the action
    // left at its default.
    return result;
}

// Index 0 asks for the place of the card's name, other values for a segment's label. The rectangle
// is empty when the row is not a card or the segment has no visible row, for instance because the
// card is collapsed.
QRect SegmentationListDelegate::editorRectFor(const QModelIndex& index, const QRect& itemRect, int segmentIndex) const
{
    if (index.data(SegmentationRowTypeRole).toInt() != SegmentationCardRow)
        return {};
    const QRect card = cardRect(itemRect);
    if (segmentIndex == 0)
        return QRect(card.left() + 10, card.top() + 11, std::max(80, card.width() - 20), 22);
    // Only expansion and held slots are filled in, as hover and pending deletes do not move the
    // rows. The slots are needed here, or the editor would ignore held gaps and open on the wrong
    // row.
    SegmentationCardState state;
    state.expanded = index.data(CardExpandedRole).toBool();
    state.parts = index.data(CardSlotsRole).value<CardSlots>();
    const SegmentationCardRects rects = buildRects(card, previewOf(index), state);
    for (const auto& [rowIndex, row] : rects.segmentRows) {
        // Starts at 70 px and ends 6 px before the row's right edge, the span in which the label
        // is painted, so the swatch and most of the number column stay visible beside the editor.
        if (rowIndex == segmentIndex)
            return QRect(row.left() + 70, row.top() + 4, std::max(80, row.width() - 76), 24);
    }
    return {};
}

void SegmentationListDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                     const QModelIndex& index) const
{
    if (!painter)
        return;
    // Must tell the same row types apart as sizeHint, since each kind is painted into the height
    // given there. A gap row is plain empty space and paints nothing.
    switch (index.data(SegmentationRowTypeRole).toInt()) {
    case SegmentationProcessingRow:
        paintProcessingRow(painter, option.rect, index);
        return;
    case SegmentationEmptyRow:
        painter->save();
        painter->setPen(QColor(QStringLiteral("#6F7A86")));
        painter->setFont(pixelFont(QApplication::font(), 12, QFont::Normal));
        painter->drawText(option.rect.adjusted(0, 0, -8, 0), Qt::AlignCenter, text("right.segmentation.empty"));
        painter->restore();
        return;
    case SegmentationGapRow:
        return;
    default:
        paintSegmentationCard(painter, option, index);
    }
}

void SegmentationListDelegate::paintProcessingRow(QPainter* painter, const QRect& rect, const QModelIndex& index) const
{
    segmentation_panel::paintProcessingCard(painter, rect, index.data(ProcessingTitleRole).toString(),
                                            index.data(ProcessingMessageRole).toString());
}

// Paints in layers: the card, its header, the segment rows, the toggle, the add row and the action
// bar. Positions come from buildRects, and the hovered action only changes colours. The single
// save and restore around it all means that the helpers may leave pen, brush and font changed.
void SegmentationListDelegate::paintSegmentationCard(QPainter* painter, const QStyleOptionViewItem& option,
                                                     const QModelIndex& index) const
{
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing, true);
    // Keeps drawing inside this list row, so a card whose content is taller than its row cannot
    // paint over its neighbour.
    painter->setClipRect(option.rect);
    const SegmentationPreview preview = previewOf(index);
    const SegmentationCardState state = cardStateOf(index);
    const int hoveredAction = index.data(HoveredActionRole).toInt();
    const int hoveredActionSegment = index.data(HoveredActionSegmentIndexRole).toInt();
    const QString openingId = index.data(OpeningSegmentation3DIdRole).toString();
    const QFont appFont = QApplication::font();

    const QRect card = cardRect(option.rect);
    const int x = card.left();
    const int y = card.top();
    const int right = card.right();
    painter->setPen(plainPen(QColor(preview.active ? QStringLiteral("#20D7E5") : QStringLiteral("#2A3036"))));
    painter->setBrush(QColor(QStringLiteral("#1F2326")));
    painter->drawRoundedRect(card, 6, 6);

    const SegmentationCardRects rects = buildRects(card, preview, state);
    const int n = int(preview.segments.size());

    const bool nameEdited = state.editingSegmentationId == preview.segmentationId && state.editingSegmentIndex == 0;
    // While the name is edited, the title, the pencil and the count are all left out, because the
    // name editor spans the header.
    if (!nameEdited) {
        const bool editIconShown = !rects.nameEditRect.isNull() && !state.headerHoverMuted;
        // Room kept at the right for what shares the line with the title. In a card 300 px wide,
        // the title gets 250 px beside the pencil but 194 px beside the label count.
        const int reserved = editIconShown ? 30 : 86;
        const int titleWidth = std::max(0, card.width() - 20 - reserved);
        const QFont titleFont = pixelFont(appFont, 13, QFont::Bold);
        painter->setFont(titleFont);
        painter->setPen(kText);
        painter->drawText(QRect(x + 10, y + 9, titleWidth, 26), Qt::AlignLeft | Qt::AlignVCenter,
                          QFontMetrics(titleFont).elidedText(preview.label, Qt::ElideRight, titleWidth));
        if (editIconShown) {
            paintSmallIcon(painter, rects.nameEditRect, QStringLiteral("icon_edit.svg"), kSecondary,
                           hoveredAction == int(SegmentationHitAction::RenameSegmentation));
        } else {
            painter->setFont(pixelFont(appFont, 11, QFont::Normal));
            painter->setPen(kSecondary);
            painter->drawText(QRect(right - 101, y + 9, 92, 26), Qt::AlignRight | Qt::AlignVCenter,
                              services::LanguageService::instance().countText(
                                  QStringLiteral("right.segmentation.labelCount"), n));
        }
    }

    for (const auto& [segmentIndex, row] : rects.segmentRows) {
        const SegmentLabelPreview* segment = findSegment(preview, segmentIndex);
        if (!segment)
            continue;
        // The active segment gets translucent accent colours, so the card's background shows
        // through; the others get an opaque fill.
        if (segment->active) {
            painter->setPen(plainPen(QColor(32, 215, 229, 166)));
            painter->setBrush(QColor(32, 215, 229, 20));
        } else {
            painter->setPen(plainPen(QColor(QStringLiteral("#303842"))));
            painter->setBrush(QColor(QStringLiteral("#242A30")));
        }
        painter->drawRoundedRect(row, 5, 5);

        const QRectF swatch(row.left() + 10, row.top() + (row.height() - 12) / 2, 12, 12);
        painter->setPen(plainPen(QColor(QStringLiteral("#111418"))));
        // A hidden segment's swatch is dimmed, so it reads as hidden without hovering.
        QColor swatchColor = segment->color;
        // Scales the colour's own alpha, so a colour that is already translucent becomes fainter
        // still.
        if (!segment->visible)
            swatchColor.setAlphaF(swatchColor.alphaF() * 0.3);
        painter->setBrush(swatchColor);
        // The half-pixel inset puts the 1 px outline on pixel centres; with antialiasing on, it
        // would otherwise blur over two pixels.
        painter->drawRoundedRect(swatch.adjusted(0.5, 0.5, -0.5, -0.5), 3, 3);
        painter->setBrush(Qt::NoBrush);

        painter->setFont(pixelFont(appFont, 11, QFont::Bold));
        painter->setPen(kText);
        painter->drawText(QRect(row.left() + 30, row.top(), 42, row.height()), Qt::AlignLeft | Qt::AlignVCenter,
                          QStringLiteral("#%1").arg(segment->segmentIndex));

        const QString key = segmentUiKey(segment->segmentationId, segment->segmentIndex);
        const bool edited =
            state.editingSegmentationId == preview.segmentationId && state.editingSegmentIndex == segmentIndex;
        const bool hovered = segment->segmentationId == state.hoveredSegmentationId &&
                             state.hoveredSegmentIndex == segment->segmentIndex;
        // The swatch and the number are already drawn; the label and buttons are skipped because
        // the editor takes their place.
        if (edited)
            continue;
        // On a hovered row the buttons take the place of the label. A muted row falls through and
        // shows its label even under the pointer.
        if (hovered && !state.hoverMutedSegmentKeys.contains(key)) {
            // The list also holds the actions of the card and perhaps another segment's confirm
            // button. The tests below let through only what belongs to this row, and
            // paintActionBar handles the card's own buttons.
            for (const auto& [action, rect] : rects.actionRects) {
                const bool actionHovered =
                    hoveredAction == int(action) && hoveredActionSegment == segment->segmentIndex;
                if (key == state.pendingDeleteSegmentKey) {
                    if (action == SegmentationHitAction::ConfirmDeleteSegment)
                        paintConfirmButton(painter, rect);
                } else if (action == SegmentationHitAction::ToggleSegmentVisibility) {
                    paintSmallIcon(painter, rect,
                                   segment->visible ? QStringLiteral("icon_eye_open.svg")
                                                    : QStringLiteral("icon_eye_close.svg"),
                                   kSecondary, actionHovered);
                } else if (action == SegmentationHitAction::RenameSegment) {
                    paintSmallIcon(painter, rect, QStringLiteral("icon_edit.svg"), kSecondary, actionHovered);
                } else if (action == SegmentationHitAction::RequestDeleteSegment) {
                    paintSmallIcon(painter, rect, QStringLiteral("icon_trash2.svg"), kSecondary, actionHovered);
                }
            }
            continue;
        }
        const QFont labelFont = pixelFont(appFont, 12, QFont::Medium);
        painter->setFont(labelFont);
        painter->setPen(segment->visible ? kText : kSecondary);
        // A hidden segment also shows the crossed eye before its (dimmed) label.
        const int eyeSpace = segment->visible ? 0 : 22;
        // The pen for the label is already set at this point. It survives because the icon is
        // drawn with hovered false; with true, paintSmallIcon would switch the pen off and the
        // label would not appear.
        if (!segment->visible)
            paintSmallIcon(painter, QRect(row.right() - 26, row.top() + (row.height() - 20) / 2, 20, 20),
                           QStringLiteral("icon_eye_close.svg"), kSecondary, false);
        // Equals the width of the text rectangle below, so the elided label fits it exactly. A row
        // 280 px wide leaves 204 px for a visible segment and 182 px for a hidden one, whose eye
        // takes 22.
        const int labelWidth = std::max(0, row.right() - row.left() - 75 - eyeSpace);
        painter->drawText(QRect(QPoint(row.left() + 70, row.top()), QPoint(row.right() - 6 - eyeSpace, row.bottom())),
                          Qt::AlignRight | Qt::AlignVCenter,
                          QFontMetrics(labelFont).elidedText(segment->label, Qt::ElideRight, labelWidth));
    }

    if (!rects.toggleRect.isNull()) {
        painter->setFont(pixelFont(appFont, 11, QFont::Medium));
        painter->setPen(hoveredAction == int(SegmentationHitAction::ToggleExpanded) ? kText : kSecondary);
        // The expand text is given the total number of segments, not the number still hidden.
        const QString toggleText = state.expanded ? text("right.segmentation.collapseLabels")
                                                  : services::LanguageService::instance().formatText(
                                                        QStringLiteral("right.segmentation.expandAllLabels"), {n});
        painter->drawText(rects.toggleRect, Qt::AlignLeft | Qt::AlignVCenter, toggleText);
    }

    {
        const QRect add = rects.addSegmentRect;
        const bool hovered = hoveredAction == int(SegmentationHitAction::AddSegment);
        painter->setRenderHint(QPainter::Antialiasing, true);
        QPen dashed(QBrush(hovered ? kAccent : QColor(QStringLiteral("#4A5662"))), 1.0, Qt::DashLine, Qt::SquareCap,
                    Qt::BevelJoin);
        // The pattern counts in pen widths, so with a 1 px pen it gives dashes of 4 px and spaces
        // of 3 px.
        dashed.setDashPattern({4, 3});
        painter->setPen(dashed);
        painter->setBrush(Qt::NoBrush);
        painter->drawRoundedRect(QRectF(add).adjusted(0.5, 0.5, -0.5, -0.5), 5, 5);
        const QPixmap plus = segmentation_panel::tintedIconPixmap(QStringLiteral("icon_plus.svg"), QSize(14, 14),
                                                                  kAccent, devicePixelRatioOf(painter));
        segmentation_panel::drawPixmapVisualCentered(
            painter, QRect(add.left() + 10, add.top() + (add.height() - 14) / 2, 14, 14), plus);
        painter->setFont(pixelFont(appFont, 12, QFont::Medium));
        painter->setPen(hovered ? kAccent : kSecondary);
        painter->drawText(QRect(add.left() + 30, add.top(), add.width() - 40, add.height()),
                          Qt::AlignLeft | Qt::AlignVCenter, text("right.segmentation.addLabel"));
    }

    paintActionBar(painter, rects.actionRects, openingId, preview.segmentationId, state.cardPendingDelete,
                   hoveredAction);
    painter->restore();
}

// Paints the card's own buttons from the shared list. Segment actions in that list fall to the
// default branch, because their rows have already drawn them. Which buttons appear was settled in
// buildRects.
void SegmentationListDelegate::paintActionBar(QPainter* painter,
                                              const QList<std::pair<SegmentationHitAction, QRect>>& actionRects,
                                              const QString& openingSegmentation3DId, const QString& segmentationId,
                                              bool cardPendingDelete, int hoveredAction) const
{
    for (const auto& [action, rect] : actionRects) {
        const bool hovered = hoveredAction == int(action);
        switch (action) {
        case SegmentationHitAction::ShowSegmentation3D:
            // The accent colour marks the card whose id matches the one recorded as opening in 3D.
            paintCardActionIcon(painter, rect, QStringLiteral("icon_box.svg"),
                                openingSegmentation3DId == segmentationId ? kAccent : kSecondary, hovered);
            break;
        case SegmentationHitAction::ExportSegmentation:
            paintCardActionIcon(painter, rect, QStringLiteral("tool_export.svg"), kSecondary, hovered);
            break;
        case SegmentationHitAction::ApplySegmentation:
            paintCardActionIcon(painter, rect, QStringLiteral("tool_apply_current_view.svg"), kAccent, hovered);
            break;
        case SegmentationHitAction::RequestDeleteSegmentation:
            paintCardActionIcon(painter, rect, QStringLiteral("icon_trash2.svg"), QColor(QStringLiteral("#F56C6C")),
                                hovered);
            break;
        case SegmentationHitAction::ConfirmDeleteSegmentation:
            if (cardPendingDelete)
                paintConfirmButton(painter, rect);
            break;
        default:
            break;
        }
    }
}

// Unlike paintSmallIcon, draws a framed box in both states, and hover only lightens it. The pen
// and brush stay changed afterwards.
void SegmentationListDelegate::paintCardActionIcon(QPainter* painter, const QRect& rect, const QString& iconName,
                                                   const QColor& color, bool hovered) const
{
    painter->setPen(plainPen(QColor(hovered ? QStringLiteral("#4A5662") : QStringLiteral("#303842"))));
    painter->setBrush(QColor(hovered ? QStringLiteral("#29313A") : QStringLiteral("#242A30")));
    painter->drawRoundedRect(rect, 5, 5);
    segmentation_panel::drawPixmapVisualCentered(
        painter, rect,
        segmentation_panel::tintedIconPixmap(iconName, QSize(14, 14), color, devicePixelRatioOf(painter)));
}

void SegmentationListDelegate::paintSmallIcon(QPainter* painter, const QRect& rect, const QString& iconName,
                                              const QColor& color, bool hovered) const
{
    // A background is drawn only on hover, and only then are the pen and brush changed. A caller
    // that draws text after a hovered icon has to set its pen again.
    if (hovered) {
        painter->setPen(Qt::NoPen);
        painter->setBrush(QColor(141, 152, 168, 36));
        painter->drawRoundedRect(rect, 4, 4);
    }
    segmentation_panel::drawPixmapVisualCentered(
        painter, rect,
        segmentation_panel::tintedIconPixmap(iconName, QSize(13, 13), color, devicePixelRatioOf(painter)));
}

// Used for both a segment and a whole card, so the two confirmations look alike. The pen is off
// for the box, to avoid an outline, and has to be set again before the text.
void SegmentationListDelegate::paintConfirmButton(QPainter* painter, const QRect& rect) const
{
    painter->setPen(Qt::NoPen);
    painter->setBrush(QColor(124, 131, 151, 38));
    painter->drawRoundedRect(rect, 3, 3);
    painter->setPen(QColor(QStringLiteral("#F2C94C")));
    painter->setFont(pixelFont(QApplication::font(), 11, QFont::Bold));
    painter->drawText(rect, Qt::AlignCenter, text("right.segmentation.confirm"));
}
