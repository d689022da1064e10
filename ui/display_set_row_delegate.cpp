/*
 * Paints a series row as a card with thumbnail, title, modality badge and image count, plus a
 * caching chip or a delete control at the lower right. A row's values are first read from the
 * model's roles into a PaintData, which painting, hit testing and the drag preview then share.
 * They also use the same rectangle helpers, so a click is tested against the very area that was
 * drawn. Hover and confirm flags come from the model as well, and rows without DisplaySetRowRole
 * are left to QStyledItemDelegate.
 */
#include "ui/display_set_row_delegate.h"

#include "common/utils/bidi_text.h"
#include "common/utils/one_line_text.h"
#include "common/utils/resource_paths.h"
#include "services/language_service.h"
#include "ui/standalone_series_group.h"
#include "ui/study_group_item_widget.h"

#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>

#include <algorithm>

namespace {

// The fixed offsets used in painting add up to this: the thumbnail is 52 high with 6 pixels above
// and below it.
constexpr int kCardHeight = 64;

QString readDisplayText(const QModelIndex& index, int role)
{
    const QString text = index.data(role).toString();
    // The "--" also works as a marker: the badge and the title compare with it to choose their
    // fallback texts, so it has to change in all these places together.
    return text.isEmpty() ? QStringLiteral("--") : text;
}

bool isCaching(int progress)
{
    // Both 0 and 100 count as not caching. In between, the chip takes the place of the delete
    // control, which is then neither painted nor clickable.
    return progress >= 1 && progress <= 99;
}

QFont sizedFont(const QFont& base, int pixelSize, int weight)
{
    QFont font = base;
    // Sizes are in pixels because the card's offsets are too. Weights are on Qt's scale, where 400
    // is normal and 600 is demi-bold.
    font.setPixelSize(pixelSize);
    font.setWeight(static_cast<QFont::Weight>(weight));
    font.setLetterSpacing(QFont::AbsoluteSpacing, 0);
    return font;
}

QString chipText(int progress)
{
    return services::LanguageService::instance().formatText(QStringLiteral("left.cache.progress"), {progress});
}

// Where the title and the line under it end: before the delete control, and before the caching
// chip while there is one.
int textLimitOf(const QRect& card, const DisplaySetRowDelegate::PaintData& data, const QFont& chipFont)
{
    const int cardRight = card.x() + card.width() - 1;
    // For a card at x 10 and 282 wide, the last pixel is 291 and the text ends at 252. A chip with
    // text 60 wide takes 72 and a gap of 8, which moves the end to 172.
    if (!isCaching(data.cachedProgress))
        return cardRight - 39;
    const int chipWidth = QFontMetrics(chipFont).horizontalAdvance(chipText(data.cachedProgress)) + 12;
    return cardRight - 39 - (chipWidth + 8);
}

} // namespace

DisplaySetRowDelegate::DisplaySetRowDelegate(QObject* parent)
    : QStyledItemDelegate(parent)
{
    // If no path is found the icon stays null, and the delete control is painted as a short text
    // instead.
    const QString path = common::utils::resolveIconPath(QStringLiteral("icon_trash2.svg"));
    if (!path.isEmpty())
        trashIcon = QIcon(path);
}

DisplaySetRowDelegate::~DisplaySetRowDelegate() = default;

DisplaySetRowDelegate::PaintData DisplaySetRowDelegate::buildPaintData(const QModelIndex& index, bool selected) const
{
    PaintData data;
    data.selected = selected;
    data.deleteHovered = index.data(DeleteHoveredRole).toBool();
    data.deleteConfirming = index.data(DeleteConfirmingRole).toBool();
    data.rowHovered = index.data(RowHoveredRole).toBool();
    // A role without a number reads as 0, so such a row counts as not caching and shows no images.
    data.cachedProgress = std::clamp(index.data(CachedProgressRole).toInt(), 0, 100);
    data.imageCount = std::max(0, index.data(ImageCountRole).toInt());
    data.seriesNumber = readDisplayText(index, SeriesNumberRole);
    data.modality = readDisplayText(index, ModalityRole);
    // Bidi controls in the description would reverse the row's title: dropped, and the title is
    // painted in the direction an isolate would give it.
    const QString description =
        velmora::text::withoutBidiControls(velmora::text::oneLine(index.data(SeriesDescriptionRole).toString()));
    // Tested after the cleaning, since a description made only of removed characters ends up empty
    // too.
    data.description = description.isEmpty() ? QStringLiteral("--") : description;
    data.descriptionDirection = velmora::text::firstStrongDirection(data.description);
    const QVariant thumbnail = index.data(ThumbnailRole);
    // Without a value that converts to an image the thumbnail stays null, and only the slot's
    // background is painted.
    if (thumbnail.canConvert<QImage>())
        data.thumbnail = thumbnail.value<QImage>();
    return data;
}

DisplaySetRowDelegate::BadgeLine DisplaySetRowDelegate::buildBadgeLine(const QRect& rowRect, const PaintData& data,
                                                                       const QFont& base)
{
    // Measures with fonts of the same sizes and weights that paintDisplaySetRow() draws with; if
    // one side changes alone, the texts no longer fit their rectangles.
    const QRect card = buildCardRect(rowRect, data);
    const int textLimit = textLimitOf(card, data, sizedFont(base, 10, 600));
    const int titleHeight = QFontMetrics(sizedFont(base, 12, 600)).height();
    BadgeLine line;
    line.badgeText = data.modality == QLatin1String("--") ? QStringLiteral("NA") : data.modality.toUpper();
    // Wide enough for the letters' ink as well as their advance: a bold glyph may reach past it.
    const QFontMetrics badgeMetrics(sizedFont(base, 10, 600));
    const int textWidth =
        std::max(badgeMetrics.horizontalAdvance(line.badgeText), badgeMetrics.tightBoundingRect(line.badgeText).width());
    // The text gets 6 pixels on each side and the badge is at least 28 wide: text of 10 gives 28,
    // text of 30 gives 42. The title starts 10 pixels down the card, so the badge sits 8 below it.
    line.badgeRect = QRect(rowRect.x() + 78, card.y() + 18 + titleHeight, std::max(28, textWidth + 12), 18);

    const int infoLeft = line.badgeRect.x() + line.badgeRect.width() + 9;
    // In a narrow row the badge may reach past the text limit; the width is then 0 instead of
    // negative.
    line.infoRect = QRect(infoLeft, line.badgeRect.y(), std::max(0, textLimit - infoLeft), 18);
    // Whole, or the image count alone (elided when even that is too long): a series number is
    // left out rather than cut to a bare "#".
    const QString count =
        services::LanguageService::instance().countText(QStringLiteral("left.count.images"), data.imageCount);
    const QString whole = QStringLiteral("%1   %2").arg(count, QStringLiteral("#%1").arg(data.seriesNumber));
    const QFontMetrics infoMetrics(sizedFont(base, 11, 400));
    if (infoMetrics.horizontalAdvance(whole) <= line.infoRect.width())
        line.infoText = whole;
    else
        line.infoText = infoMetrics.elidedText(count, Qt::ElideRight, line.infoRect.width());
    return line;
}

QRect DisplaySetRowDelegate::buildCardRect(const QRect& rowRect, const PaintData& data)
{
    // Leaves 10 pixels on the left and 8 on the right, so a row 300 wide has a card of 282.
    return QRect(rowRect.x() + 10, rowRect.y() + data.topInset, std::max(0, rowRect.width() - 18), kCardHeight);
}

QRect DisplaySetRowDelegate::buildDeleteRect(const QRect& cardRect)
{
    // right() and bottom() are the last pixels inside the card. With right() at 291 the square
    // covers 268 to 285 and leaves 6 pixels to the edge.
    return QRect(QPoint(cardRect.right() - 23, cardRect.bottom() - 23), QSize(18, 18));
}

QRect DisplaySetRowDelegate::buildDeleteConfirmRect(const QRect& cardRect)
{
    // Ends at the same right and bottom pixels as the delete square but starts further left,
    // covering 244 to 285 for the same card. The spot where the icon was clicked is therefore
    // inside it.
    return QRect(QPoint(cardRect.right() - 47, cardRect.bottom() - 23), QSize(42, 18));
}

void DisplaySetRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                  const QModelIndex& index) const
{
    if (painter && index.data(DisplaySetRowRole).toBool()) {
        paintDisplaySetRow(painter, option.rect, buildPaintData(index, option.state.testFlag(QStyle::State_Selected)));
        return;
    }
    QStyledItemDelegate::paint(painter, option, index);
}

QSize DisplaySetRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    // The width of 0 makes no demand on the view; painting uses the width of the rectangle it is
    // given.
    if (index.data(DisplaySetRowRole).toBool())
        return QSize(0, kCardHeight);
    return QStyledItemDelegate::sizeHint(option, index);
}

void DisplaySetRowDelegate::paintDisplaySetRow(QPainter* painter, const QRect& rect, const PaintData& data) const
{
    if (!painter)
        return;
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    // Replaces the clip the painter came with, so that nothing spills into neighbouring rows. The
    // final restore() brings the old clip back.
    painter->setClipRect(rect, Qt::ReplaceClip);

    const QRect card = buildCardRect(rect, data);
    const int cardRight = card.x() + card.width() - 1;
    const int cardTop = card.y();

    // Card.
    QColor fill(QStringLiteral("#181C20"));
    if (data.selected)
        fill = QColor(QStringLiteral("#1D2227"));
    else if (data.rowHovered)
        fill = QColor(QStringLiteral("#1B2025"));
    painter->setPen(Qt::NoPen);
    painter->setBrush(fill);
    painter->drawRoundedRect(card, 7, 7);
    if (data.selected) {
        painter->setPen(QPen(QColor(QStringLiteral("#20D7E5")), 1));
        painter->setBrush(Qt::NoBrush);
        // The half-pixel shift puts the one-pixel pen on pixel centres, which keeps the outline
        // sharp and inside the card.
        painter->drawRoundedRect(QRectF(card.x() + 0.5, card.y() + 0.5, card.width() - 1, card.height() - 1), 7, 7);
    }

    // Thumbnail slot.
    const QRect thumbRect(rect.x() + 16, cardTop + 6, 52, 52);
    QPainterPath thumbPath;
    thumbPath.addRoundedRect(thumbRect, 5, 5);
    painter->setPen(Qt::NoPen);
    painter->fillPath(thumbPath, QColor(QStringLiteral("#161920")));
    if (!data.thumbnail.isNull()) {
        // Saved separately so that the rounded clip ends with the image and does not cut off the
        // text that follows.
        painter->save();
        painter->setClipPath(thumbPath, Qt::IntersectClip);
        painter->setRenderHint(QPainter::SmoothPixmapTransform);
        painter->drawImage(QRectF(thumbRect), data.thumbnail, QRectF(data.thumbnail.rect()));
        painter->restore();
    }

    const bool caching = isCaching(data.cachedProgress);
    const QFont chipFont = sizedFont(painter->font(), 10, 600);
    const int textLimit = textLimitOf(card, data, chipFont);
    QRect chipRect;
    QString chip;
    if (caching) {
        chip = chipText(data.cachedProgress);
        const int chipWidth = QFontMetrics(chipFont).horizontalAdvance(chip) + 12;
        // The chip's last pixel lies 9 before the card's: with cardRight at 291 and a width of 72
        // it covers 211 to 282.
        chipRect = QRect(cardRight - 9 - chipWidth + 1, cardTop + 39, chipWidth, 18);
    }

    // Title.
    const QFont titleFont = sizedFont(painter->font(), 12, 600);
    const QFontMetrics titleMetrics(titleFont);
    const int titleHeight = titleMetrics.height();
    const int textLeft = rect.x() + 78;
    const QRect titleRect(textLeft, cardTop + 10, std::max(0, textLimit - textLeft), titleHeight);
    const QString title = data.description == QLatin1String("--")
        ? services::LanguageService::instance().text(QStringLiteral("left.fallback.unnamedSeries"))
        : data.description;
    painter->setFont(titleFont);
    painter->setPen(QColor(QStringLiteral("#D7DCE2")));
    // AlignAbsolute keeps a right-to-left title at the left edge; without it Qt would mirror the
    // alignment. The text direction then affects only the order within the line.
    QTextOption titleOption(Qt::AlignAbsolute | Qt::AlignLeft | Qt::AlignVCenter);
    titleOption.setTextDirection(data.descriptionDirection);
    titleOption.setWrapMode(QTextOption::NoWrap);
    painter->drawText(titleRect, titleMetrics.elidedText(title, Qt::ElideRight, titleRect.width()), titleOption);

    // The painter holds the title font by now, which does not matter: sizedFont() overrides the
    // size, weight and letter spacing, the only things in which these fonts differ.
    const QFont infoFont = sizedFont(painter->font(), 11, 400);
    const QFont badgeFont = sizedFont(painter->font(), 10, 600);

    // Modality badge.
    const BadgeLine line = buildBadgeLine(rect, data, painter->font());
    const auto colours = standalone::ui::widgets::modalityColors(line.badgeText);
    painter->setPen(Qt::NoPen);
    painter->setBrush(colours.background);
    painter->drawRoundedRect(line.badgeRect, 4, 4);
    painter->setFont(badgeFont);
    painter->setPen(colours.text);
    painter->drawText(line.badgeRect, Qt::AlignCenter | Qt::TextDontClip, line.badgeText);

    // Image count and series number.
    auto& language = services::LanguageService::instance();
    painter->setFont(infoFont);
    painter->setPen(QColor(QStringLiteral("#A8B3C2")));
    painter->drawText(line.infoRect, Qt::AlignLeft | Qt::AlignVCenter, line.infoText);

    // Caching comes before hover and confirming, in step with isDeleteHit(), which refuses a row
    // that is being cached.
    if (caching) {
        QColor chipFill(QStringLiteral("#20D7E5"));
        chipFill.setAlpha(30);
        painter->setPen(Qt::NoPen);
        painter->setBrush(chipFill);
        painter->drawRoundedRect(chipRect, 4, 4);
        painter->setFont(chipFont);
        painter->setPen(QColor(QStringLiteral("#20D7E5")));
        painter->drawText(chipRect.adjusted(6, 0, -6, 0), Qt::AlignCenter, chip);
    } else if (data.rowHovered || data.deleteHovered || data.deleteConfirming) {
        // A row waiting for confirmation keeps its control even when the pointer has left it, and
        // shows the wider confirm text in place of the icon.
        if (data.deleteConfirming) {
            const QRect confirmRect = buildDeleteConfirmRect(card);
            painter->setPen(Qt::NoPen);
            painter->setBrush(QColor(124, 131, 151, 38));
            painter->drawRoundedRect(confirmRect, 3, 3);
            painter->setFont(sizedFont(painter->font(), 11, 600));
            painter->setPen(QColor(QStringLiteral("#F2C94C")));
            painter->drawText(confirmRect, Qt::AlignCenter, language.text(QStringLiteral("left.delete.confirm")));
        } else {
            const QRect deleteRect = buildDeleteRect(card);
            if (!trashIcon.isNull()) {
                trashIcon.paint(painter, deleteRect.adjusted(2, 2, -2, -2), Qt::AlignCenter, QIcon::Normal, QIcon::Off);
            } else {
                painter->setFont(infoFont);
                painter->setPen(QColor(QStringLiteral("#C9CCD4")));
                painter->drawText(deleteRect, Qt::AlignCenter, language.text(QStringLiteral("left.delete.short")));
            }
        }
    }

    painter->restore();
}

bool DisplaySetRowDelegate::isDeleteHit(const QModelIndex& index, const QRect& rect, const QPoint& point) const
{
    if (!index.data(DisplaySetRowRole).toBool())
        return false;
    if (isCaching(std::clamp(index.data(CachedProgressRole).toInt(), 0, 100)))
        return false;
    // The selected flag changes only colours and the outline, not the geometry, so false will do
    // here. rect has to be the row's rectangle in the same coordinates as point.
    const PaintData data = buildPaintData(index, false);
    const QRect card = buildCardRect(rect, data);
    const QRect hitArea = data.deleteConfirming ? buildDeleteConfirmRect(card) : buildDeleteRect(card);
    return hitArea.contains(point);
}

QPixmap DisplaySetRowDelegate::buildDragPreviewPixmap(const QModelIndex& index, int width) const
{
    const int height = kCardHeight;
    // A pixmap with no width or height is null and cannot be painted on, hence at least 1 pixel
    // each way.
    QPixmap pixmap(std::max(1, width), std::max(1, height));
    pixmap.fill(Qt::transparent);
    const PaintData data = buildPaintData(index, false);
    QPainter painter(&pixmap);
    paintDisplaySetRow(&painter, pixmap.rect(), data);
    return pixmap;
}

int DisplaySetRowDelegate::measureDescriptionLineCount(const QString& text, const QFont& font, int width) const
{
    if (width <= 0)
        return 1;
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    int lines = 0;
    layout.beginLayout();
    // Stops at four lines, so a long text costs no more to measure; one that would need six
    // reports 4.
    while (lines < 4) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        // The width has to be set before the next createLine(), because it decides where that
        // line's text begins.
        line.setLineWidth(width);
        ++lines;
    }
    layout.endLayout();
    return std::clamp(lines, 1, 4);
}
