/*
 * Shows one entry out of a list of alternatives as an icon, a caption and a small arrow. A left
 * release on the arrow area opens or closes a popup with the other entries; a release elsewhere
 * passes the current entry to the click handler. A pick in the popup goes through setCurrentButton
 * first and then reaches the same handler. currentButton and isSelected are the shared state: a
 * change to them has to refresh the cached icon, which is tinted for the selected state, and the
 * popup list, which leaves out the current entry.
 */
#include "ui/top_nav_button_menu.h"

#include "common/utils/resource_paths.h"
#include "ui/svg_icon.h"

#include <QEasingCurve>
#include <QEnterEvent>
#include <QFontMetrics>
#include <QFrame>
#include <QListWidget>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <algorithm>

namespace {

constexpr int kIdRole = Qt::UserRole + 1;
const QColor kSelectedForeground(QStringLiteral("#292C34"));
const QColor kForeground(QStringLiteral("#C9CCD4"));

} // namespace

TopNavButtonMenu::TopNavButtonMenu(const TopNavButtonMenuData& data, QWidget* parent)
    : QWidget(parent)
    , menuData(data)
{
    if (!menuData.items.isEmpty()) {
        currentButton = menuData.items.first();
        // The blank test trims the id, but the search below compares it as given. An id that
        // matches nothing leaves the first item current.
        if (!menuData.currentButtonId.trimmed().isEmpty()) {
            for (const TopNavButtonData& item : std::as_const(menuData.items)) {
                if (item.id == menuData.currentButtonId) {
                    currentButton = item;
                    break;
                }
            }
        }
    }
    setFixedSize(52, 50);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    setAttribute(Qt::WA_MouseTracking);
    setFocusPolicy(Qt::NoFocus);
    // A repeated id overwrites the earlier entry here, so lookups by id yield the last one, while
    // the search above stops at the first.
    for (const TopNavButtonData& item : std::as_const(menuData.items))
        buttonsById.insert(item.id, item);

    arrowAnimation = new QVariantAnimation(this);
    arrowAnimation->setDuration(200);
    arrowAnimation->setEasingCurve(QEasingCurve::InOutCubic);
    connect(arrowAnimation, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        arrowOffset = value.toDouble();
        // The arrow stays inside this rectangle for its whole travel: its lowest tip is at 10 + 4
        // + 5 = 19, within the height of 30, so a partial repaint is enough.
        update(dropDownRect());
    });
    updateCurrentButtonVisual();
}

TopNavButtonMenu::~TopNavButtonMenu() = default;

void TopNavButtonMenu::setButtonClickedHandler(TopNavToolButton::ClickedHandler handler)
{
    buttonClickedHandler = std::move(handler);
}

QList<QString> TopNavButtonMenu::buttonIds() const
{
    QList<QString> ids;
    for (const TopNavButtonData& item : menuData.items)
        ids.append(item.id);
    return ids;
}

// Changes the current entry and the selected flag together. The icon is tinted again because its
// colour depends on the flag, and the popup list is rebuilt because it leaves out the current
// entry. An unknown id changes nothing and returns false.
bool TopNavButtonMenu::setCurrentButton(const QString& id, bool selected)
{
    const auto it = buttonsById.constFind(id);
    if (it == buttonsById.constEnd())
        return false;
    currentButton = it.value();
    isSelected = selected;
    updateCurrentButtonVisual();
    rebuildPopupItems();
    update();
    return true;
}

bool TopNavButtonMenu::updateButtonSelected(const QString& id, bool selected)
{
    if (!buttonsById.contains(id))
        return false;
    if (selected)
        return setCurrentButton(id, true);
    // Deselecting an entry that is not current leaves the button alone and still counts as
    // success: with A current and selected, a deselect for B keeps A highlighted.
    if (id == currentButton.id)
        return setCurrentButton(id, false);
    return true;
}

QRect TopNavButtonMenu::dropDownRect() const
{
    return QRect(width() - 26, 0, 26, 30);
}

void TopNavButtonMenu::updateArrowHovered(bool value)
{
    if (value == arrowHovered)
        return;
    arrowHovered = value;
    arrowAnimation->stop();
    // Starting from the present offset keeps a reversal in mid-travel smooth: leaving at 2.5
    // animates from 2.5 to 0 instead of jumping to 4 first.
    arrowAnimation->setStartValue(arrowOffset);
    arrowAnimation->setEndValue(value ? 4.0 : 0.0);
    arrowAnimation->start();
}

QPixmap TopNavButtonMenu::tintIcon(const QString& path, const QSize& logicalSize, const QColor& color,
                                   double devicePixelRatio)
{
    return app::standalone::ui::tintedIconPixmap(path, logicalSize, color, devicePixelRatio);
}

void TopNavButtonMenu::updateCurrentButtonVisual()
{
    const QColor colour = isSelected ? kSelectedForeground : kForeground;
    iconPixmap = app::standalone::ui::trimTransparentPadding(tintIcon(
        common::utils::resolveIconPath(currentButton.iconPath), QSize(20, 20), colour, std::max(devicePixelRatioF(), 1.0)));
    update();
}

void TopNavButtonMenu::ensurePopup()
{
    if (popup)
        return;
    // The frame is a child of this widget and is destroyed with it, yet Qt::Popup makes it a
    // window of its own that closes on a press outside.
    popup = new QFrame(this, Qt::Popup | Qt::FramelessWindowHint);
    popup->setObjectName(QStringLiteral("topNavButtonMenuPopup"));
    popup->setStyleSheet(QStringLiteral(
        "#topNavButtonMenuPopup { background-color: transparent; border: none; }"
        "QListWidget { background-color: #292C34; border: none; outline: none; color: #C9CCD4; }"
        "QListWidget::item { height: 32px; padding-left: 16px; padding-right: 16px; }"
        "QListWidget::item:hover { background-color: #3C404B; }"));
    auto* layout = new QVBoxLayout(popup);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    popupList = new QListWidget(popup);
    popupList->setFocusPolicy(Qt::NoFocus);
    popupList->setAttribute(Qt::WA_MouseTracking);
    popupList->setSelectionMode(QAbstractItemView::NoSelection);
    popupList->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    popupList->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    layout->addWidget(popupList);
    connect(popupList, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) { onPopupItemClicked(item); });
}

void TopNavButtonMenu::rebuildPopupItems() const
{
    if (!popupList)
        return;
    popupList->clear();
    const double ratio = std::max(devicePixelRatioF(), 1.0);
    int count = 0;
    for (const TopNavButtonData& item : menuData.items) {
        if (item.id == currentButton.id)
            continue;
        const QPixmap icon = app::standalone::ui::trimTransparentPadding(
            tintIcon(common::utils::resolveIconPath(item.iconPath), QSize(18, 18), kForeground, ratio));
        auto* entry = new QListWidgetItem(QIcon(icon), item.title);
        entry->setData(kIdRole, item.id);
        entry->setSizeHint(QSize(158, 32));
        popupList->addItem(entry);
        ++count;
    }
    popupList->setIconSize(QSize(18, 18));
    // A row is 32 px in the size hint and the style sheet too, so three entries give a height of
    // 96 and need no scroll bar. With no other entry the height stays at one row rather than zero.
    popupList->setFixedSize(158, 32 * std::max(count, 1));
    popup->setFixedSize(popupList->size());
}

void TopNavButtonMenu::showPopup()
{
    ensurePopup();
    rebuildPopupItems();
    popup->move(mapToGlobal(QPoint(0, height() + 7)));
    popup->show();
    popup->raise();
}

void TopNavButtonMenu::hidePopup() const
{
    if (popup)
        popup->hide();
}

void TopNavButtonMenu::onPopupItemClicked(QListWidgetItem* item)
{
    if (!item)
        return;
    // The id is read before setCurrentButton runs, because that call clears the list and deletes
    // item, which must not be touched afterwards. The entry becomes current but unselected; the
    // highlight has to be set by a later call.
    if (!setCurrentButton(item->data(kIdRole).toString(), false))
        return;
    hidePopup();
    if (buttonClickedHandler)
        buttonClickedHandler(currentButton.id, currentButton.type);
}

void TopNavButtonMenu::mouseReleaseEvent(QMouseEvent* event)
{
    const QPoint position = event->position().toPoint();
    if (event->button() == Qt::LeftButton && rect().contains(position)) {
        if (dropDownRect().contains(position)) {
            if (popup && popup->isVisible())
                hidePopup();
            else
                showPopup();
        } else if (buttonClickedHandler) {
            buttonClickedHandler(currentButton.id, currentButton.type);
        }
    }
    QWidget::mouseReleaseEvent(event);
}

void TopNavButtonMenu::mouseMoveEvent(QMouseEvent* event)
{
    updateArrowHovered(event && dropDownRect().contains(event->position().toPoint()));
    QWidget::mouseMoveEvent(event);
}

void TopNavButtonMenu::enterEvent(QEnterEvent* event)
{
    hovered = true;
    update();
    QWidget::enterEvent(event);
}

void TopNavButtonMenu::leaveEvent(QEvent* event)
{
    hovered = false;
    // No move event follows once the pointer is outside, so the arrow has to be sent back here.
    if (arrowHovered)
        updateArrowHovered(false);
    update();
    QWidget::leaveEvent(event);
}

void TopNavButtonMenu::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setPen(Qt::NoPen);
    const int w = width();
    const int h = height();
    if (isSelected || hovered) {
        painter.setBrush(QColor(isSelected ? QStringLiteral("#5ACCE6") : QStringLiteral("#0F1115")));
        painter.drawRoundedRect(QRectF(0, 0, w, h), 2, 2);
    }
    const QColor foreground = isSelected ? kSelectedForeground : kForeground;
    const QFont font = top_nav::captionFont(this->font());
    const int lineHeight = QFontMetrics(font).height();
    const QSize icon = iconPixmap.isNull() ? QSize(20, 20) : top_nav::logicalSize(iconPixmap);
    // Icon, a gap of 2 and caption are centred as one block: a trimmed icon 16 high and a line of
    // 18 give (50 - 36) / 2 = 7 as the top.
    const int top = (h - (icon.height() + lineHeight + 2)) / 2;
    if (!iconPixmap.isNull())
        painter.drawPixmap(QRect(QPoint((w - icon.width()) / 2, top), icon), iconPixmap);
    painter.setFont(font);
    painter.setPen(foreground);
    painter.drawText(QRect(0, top + icon.height() + 2, w, lineHeight),
                     Qt::AlignCenter | Qt::TextSingleLine | Qt::TextHideMnemonic, currentButton.title);

    painter.setPen(Qt::NoPen);
    painter.setBrush(foreground);
    const double right = w - 4;
    const double y = 10.0 + arrowOffset;
    // At rest the corners are (40, 10), (48, 10) and (44, 15), a triangle pointing down; hovering
    // moves it down by up to 4 px.
    const QPointF arrow[] = {{right - 8, y}, {right, y}, {right - 4, y + 5}};
    painter.drawPolygon(arrow, 3);
}
