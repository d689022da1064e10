/*
 * Draws a single top-bar button and turns left releases inside it into handler calls. Methods that
 * change its look end in applyVisualState, which rebuilds the cached tinted icon, the cursor and
 * the tool tip; paintEvent then draws from the cached icon and the current flags. Because the tool
 * tip depends on whether the caption is cut, the width has to be set before applyVisualState runs.
 * The font and size helpers at the top also serve the menu button, so both kinds measure and paint
 * alike.
 */
#include "ui/top_nav_tool_button.h"

#include "common/utils/resource_paths.h"
#include "ui/svg_icon.h"

#include <QEnterEvent>
#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace top_nav {

QFont captionFont(const QFont& base)
{
    QFont font = base;
    font.setPixelSize(13);
    font.setWeight(QFont::Normal);
    font.setUnderline(false);
    return font;
}

QSize logicalSize(const QPixmap& pixmap)
{
    const double ratio = std::max(pixmap.devicePixelRatio(), 1.0);
    return {std::max(int(std::lround(pixmap.width() / ratio)), 1), std::max(int(std::lround(pixmap.height() / ratio)), 1)};
}

} // namespace top_nav

namespace {

const QColor kDisabledColor(QStringLiteral("#66707A"));
const QColor kSelectedColor(QStringLiteral("#16D4E3"));
const QColor kNormalColor(QStringLiteral("#D7DCE2"));

constexpr int kMinimumWidth = 46;

int buttonWidthForTitle(const QFont& font, const QString& title)
{
    // The caption is measured in the font it is painted with. Of the 8 px added, paintEvent holds
    // back 4 when eliding, so a button of this width shows its caption whole: a 60 px caption
    // gives 68, a 30 px one the minimum of 46.
    return std::max(QFontMetrics(top_nav::captionFont(font)).horizontalAdvance(title) + 8, kMinimumWidth);
}

} // namespace

TopNavToolButton::TopNavToolButton(const TopNavButtonData& data, QWidget* parent)
    : QWidget(parent)
    , buttonData(data)
{
    setFixedSize(naturalWidth(), 50);
    setAttribute(Qt::WA_Hover);
    setFocusPolicy(Qt::NoFocus);
    applyVisualState();
}

TopNavToolButton::~TopNavToolButton() = default;

void TopNavToolButton::setButtonClickedHandler(ClickedHandler handler)
{
    buttonClickedHandler = std::move(handler);
}

bool TopNavToolButton::showsSelected() const
{
    // updateData can store a selected flag for an Action button, so the type is tested here as
    // well as in updateSelected.
    return isSelected && buttonData.type != TopNavButtonType::Action;
}

void TopNavToolButton::updateSelected(bool value)
{
    if (buttonData.type == TopNavButtonType::Action || value == isSelected)
        return;
    isSelected = value;
    applyVisualState();
}

void TopNavToolButton::updateButtonEnabled(bool enabled)
{
    if (enabled == buttonData.enabled)
        return;
    buttonData.enabled = enabled;
    applyVisualState();
}

void TopNavToolButton::updateToolTip(const QString& text)
{
    if (text == buttonData.toolTip)
        return;
    buttonData.toolTip = text;
    applyVisualState();
}

void TopNavToolButton::updateData(const TopNavButtonData& data, bool selected)
{
    buttonData = data;
    isSelected = selected;
    setFixedWidth(widthCap > 0 ? std::max(std::min(naturalWidth(), widthCap), kMinimumWidth) : naturalWidth());
    applyVisualState();
}

int TopNavToolButton::naturalWidth() const
{
    return buttonWidthForTitle(font(), buttonData.title);
}

void TopNavToolButton::setWidthLimit(int limit)
{
    widthCap = std::max(limit, 0);
    // With a natural width of 90, a limit of 60 gives 60, a limit of 30 gives 46 and a limit of 0
    // gives 90.
    const int width = widthCap > 0 ? std::max(std::min(naturalWidth(), widthCap), kMinimumWidth) : naturalWidth();
    // The panel calls this on each resize; leaving early spares the icon work and another layout
    // pass when the width stays the same.
    if (width == this->width() && width == minimumWidth())
        return;
    setFixedWidth(width);
    applyVisualState();
}

void TopNavToolButton::onButtonClicked()
{
    // The enabled state is a flag in buttonData, not Qt's own, so an inactive button still
    // receives mouse events and this test is what keeps its clicks from being reported.
    if (!buttonData.enabled)
        return;
    if (buttonData.type == TopNavButtonType::Toggle) {
        // The flip comes before the report because TopPanel::onButtonClicked reads selected() to
        // pass on the new state.
        isSelected = !isSelected;
        applyVisualState();
    }
    if (buttonClickedHandler)
        buttonClickedHandler(buttonData.id, buttonData.type);
}

QPixmap TopNavToolButton::tintIcon(const QString& path, const QSize& logicalSize, const QColor& color,
                                   double devicePixelRatio)
{
    return app::standalone::ui::tintedIconPixmap(path, logicalSize, color, devicePixelRatio);
}

void TopNavToolButton::applyVisualState()
{
    const QColor colour = !buttonData.enabled ? kDisabledColor : (showsSelected() ? kSelectedColor : kNormalColor);
    const double ratio = std::max(devicePixelRatioF(), 1.0);
    iconPixmap = app::standalone::ui::trimTransparentPadding(
        tintIcon(common::utils::resolveIconPath(buttonData.iconPath), QSize(20, 20), colour, ratio));
    setCursor(buttonData.enabled ? Qt::PointingHandCursor : Qt::ForbiddenCursor);
    QString tip = buttonData.toolTip;
    // The title is put above the tip when it is cut and the tip does not already contain it: title
    // "Map" with tip "Open" becomes two lines, "Map" and "Open".
    if (captionElided() && !tip.contains(buttonData.title))
        tip = tip.isEmpty() ? buttonData.title : buttonData.title + QLatin1Char('\n') + tip;
    setToolTip(tip);
    update();
}

void TopNavToolButton::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        onButtonClicked();
    QWidget::mouseReleaseEvent(event);
}

void TopNavToolButton::enterEvent(QEnterEvent* event)
{
    hovered = true;
    setCursor(buttonData.enabled ? Qt::PointingHandCursor : Qt::ForbiddenCursor);
    update();
    QWidget::enterEvent(event);
}

void TopNavToolButton::leaveEvent(QEvent* event)
{
    hovered = false;
    update();
    QWidget::leaveEvent(event);
}

void TopNavToolButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setPen(Qt::NoPen);
    const int w = width();
    const int h = height();

    QColor background;
    QColor caption = kNormalColor;
    if (!buttonData.enabled) {
        caption = kDisabledColor;
        if (hovered)
            background = QColor(QStringLiteral("#171B20"));
    } else if (showsSelected()) {
        background = QColor(QStringLiteral("#1A2025"));
        caption = kSelectedColor;
    } else if (hovered) {
        background = QColor(QStringLiteral("#14191E"));
    }
    if (background.isValid()) {
        painter.setBrush(background);
        painter.drawRoundedRect(QRectF(1, 3, w - 2, h - 6), 4, 4);
    }

    const QFont font = top_nav::captionFont(this->font());
    const QFontMetrics metrics(font);
    const int lineHeight = metrics.height();
    const int top = (h - lineHeight - 22) / 2;
    if (!iconPixmap.isNull()) {
        const QSize size = top_nav::logicalSize(iconPixmap);
        // A trimmed icon is centred in a fixed 20 by 20 box, so captions keep the same height
        // across buttons whatever the icon's shape. At w = 68 the box starts at 24 and an icon 14
        // wide at 27.
        const int boxLeft = (w - 20) / 2;
        painter.drawPixmap(QRect(QPoint(boxLeft + (20 - size.width()) / 2, top + (20 - size.height()) / 2), size),
                           iconPixmap);
    }
    painter.setFont(font);
    painter.setPen(caption);
    painter.drawText(QRect(0, top + 22, w, lineHeight), Qt::AlignCenter | Qt::TextSingleLine | Qt::TextHideMnemonic,
                     metrics.elidedText(buttonData.title, Qt::ElideRight, w - 4));
}
