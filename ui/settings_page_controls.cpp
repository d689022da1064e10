/*
 * Paints and runs the small dark controls of a settings view: two drop-down buttons, a push
 * button, and helpers for labels, tinted icons and keycaps. A drop-down keeps its options and
 * current value, paints the matching caption, and on a left release inside it fills a popup list
 * placed below itself. Picking a row stores the value, hides the popup, asks for a repaint and
 * then calls the handler, if one is set. Hover and press flags are changed by the mouse events and
 * read by the paint code, so each change is followed by update().
 */
#include "ui/settings_page_controls.h"

#include "common/utils/resource_paths.h"
#include "ui/svg_icon.h"

#include <QEnterEvent>
#include <QFontMetrics>
#include <QFrame>
#include <QIcon>
#include <QLabel>
#include <QListWidget>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

namespace {

// Item data role that carries an option's value from filling the list to the click on a row: a
// string for SettingsSelectButton, an int for ShortcutSelectButton.
constexpr int kValueRole = Qt::UserRole + 1;
// Must equal the item height written in popupStyleSheet(), because showPopupBelow() computes the
// list's height from it and the list has no scroll bars to reach rows that don't fit.
constexpr int kItemHeight = 32;

QFont captionFont(QFont font)
{
    font.setPixelSize(13);
    font.setWeight(QFont::Medium);
    return font;
}

// The arrow occupies x from width - 18 to width - 10, clear of the captions, which end at width -
// 25. In a button 156 pixels wide that is 138 to 146, with the caption ending at 131.
void drawChevron(QPainter& painter, int width, int height, const QColor& colour)
{
    const qreal middle = height / 2.0;
    QPainterPath path;
    path.moveTo(width - 18, middle - 1);
    path.lineTo(width - 14, middle + 3);
    path.lineTo(width - 10, middle - 1);
    QPen pen(colour, 1.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    // The box drawn earlier leaves its fill brush in the painter; without this reset the open path
    // would be filled as a triangle.
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(path);
}

void drawRoundedBox(QPainter& painter, const QWidget& widget, const QColor& fill, const QColor& border)
{
    painter.setPen(QPen(border, 1));
    painter.setBrush(fill);
    // A one-pixel pen is centred on the outline, so the half-pixel offset puts it exactly on the
    // edge pixels. At width 156 the outline runs from 0.5 to 155.5, which keeps the right border
    // inside the widget.
    painter.drawRoundedRect(QRectF(0.5, 0.5, widget.width() - 1, widget.height() - 1), 5, 5);
}

// A popup list below its button, shared by both select buttons.
QListWidget* buildPopupList(QFrame* popup)
{
    // The layout and the list both belong to the popup and are destroyed with it.
    auto* layout = new QVBoxLayout(popup);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* list = new QListWidget(popup);
    list->setFont(captionFont(list->font()));
    list->setFocusPolicy(Qt::NoFocus);
    list->setMouseTracking(true);
    // No row stays marked as selected; a choice is taken from the itemClicked signal alone.
    list->setSelectionMode(QAbstractItemView::NoSelection);
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    layout->addWidget(list);
    return list;
}

// Sizes the list to show all rows at once: 3 options give 96 pixels, and an empty list still gets
// the height of one row, 32. The list is sized first because the popup copies its size.
void showPopupBelow(QWidget& button, QFrame& popup, QListWidget& list, int optionCount)
{
    list.setFixedSize(button.width(), kItemHeight * std::max(optionCount, 1));
    popup.setFixedSize(list.size());
    // The popup is a window of its own, so its position must be in global coordinates; it starts 4
    // pixels below the button.
    popup.move(button.mapToGlobal(QPoint(0, button.height() + 4)));
    popup.show();
    popup.raise();
}

// The name limits the frame rule to the popup itself, so it must be the object name set on that
// frame.
QString popupStyleSheet(const QString& name)
{
    return QStringLiteral("#%1 { background: #252B33; border: 1px solid #46505C; border-radius: 5px; }"
                          "QListWidget { background: transparent; border: none; outline: none; color: #D7DCE2; }"
                          "QListWidget::item { height: 32px; padding-left: 10px; padding-right: 10px; }"
                          "QListWidget::item:hover { background: #303742; }")
        .arg(name);
}

} // namespace

namespace settings_page {

QLabel* createTextLabel(const QString& text, QWidget* parent, const QString& objectName)
{
    auto* label = new QLabel(text, parent);
    // An empty name leaves the label without an object name, so only rules that don't select by
    // name reach it.
    if (!objectName.isEmpty())
        label->setObjectName(objectName);
    label->setTextInteractionFlags(Qt::NoTextInteraction);
    return label;
}

// Returns a null pixmap when the icon name resolves to no path. Callers test isNull() and then lay
// out the caption as if there were no icon.
QPixmap tintedSvgPixmap(const QString& iconName, const QSize& logicalSize, const QColor& colour,
                        qreal devicePixelRatio)
{
    const QString path = common::utils::resolveIconPath(iconName);
    if (path.isEmpty())
        return QPixmap();
    // Ratios below 1 are raised to 1, so the icon is not rendered with fewer pixels than its
    // logical size.
    return app::standalone::ui::tintedIconPixmap(path, logicalSize, colour, std::max<qreal>(devicePixelRatio, 1.0));
}

QLabel* createShortcutKeycap(const QString& text, QWidget* parent)
{
    QLabel* label = createTextLabel(text, parent, QStringLiteral("settingsShortcutKeycap"));
    label->setAlignment(Qt::AlignCenter);
    label->setFixedHeight(28);
    // The width must come from the style sheet's font, which polishing applies.
    label->ensurePolished();
    // Leaves 8 pixels on each side of the text but is at least as wide as the cap is high. A text
    // 9 pixels wide gives 25, raised to 28; one of 30 pixels gives 46.
    label->setMinimumWidth(std::max(label->fontMetrics().horizontalAdvance(text) + 16, 28));
    return label;
}

// Cuts a shortcut text into the captions of its keycaps, trimming blanks: "Ctrl + Shift+A" becomes
// "Ctrl", "Shift", "A". Blank text gives an empty list.
QStringList splitShortcutTextToKeys(const QString& text)
{
    QStringList keys;
    for (const QString& part : text.split(QLatin1Char('+'), Qt::SkipEmptyParts, Qt::CaseSensitive)) {
        const QString key = part.trimmed();
        if (!key.isEmpty())
            keys.append(key);
    }
    // Reached when the text holds nothing but separators and blanks. A lone "+" splits into no
    // parts, so the trimmed text itself becomes the single key.
    if (keys.isEmpty()) {
        const QString whole = text.trimmed();
        if (!whole.isEmpty())
            keys.append(whole);
    }
    return keys;
}

} // namespace settings_page

// ---- SettingsSelectButton -------------------------------------------------------------------

SettingsSelectButton::SettingsSelectButton(QList<SelectOptionSpec> options, QString value, QWidget* parent)
    : QWidget(parent)
    , options(std::move(options))
    , currentValue(std::move(value))
{
    // The initial value isn't checked against the options; shownLabel() deals with one that
    // matches none.
    setFixedHeight(30);
    setMinimumWidth(156);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_Hover);
}

SettingsSelectButton::~SettingsSelectButton() = default;

// Falls back to the first option's label when no option has the current value, and to an empty
// string when there are no options. The fallback only affects what is shown: currentValue keeps
// the unmatched value.
QString SettingsSelectButton::shownLabel() const
{
    for (const SelectOptionSpec& option : options)
        if (option.value == currentValue)
            return option.label;
    return options.isEmpty() ? QString() : options.first().label;
}

void SettingsSelectButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    const QColor fill(hovered ? QStringLiteral("#303742") : QStringLiteral("#2B3038"));
    const QColor border(hovered ? QStringLiteral("#667284") : QStringLiteral("#4A5461"));
    const QColor textColour(hovered ? QStringLiteral("#E8EDF2") : QStringLiteral("#C9CCD4"));
    drawRoundedBox(painter, *this, fill, border);
    painter.setFont(captionFont(painter.font()));
    painter.setPen(textColour);
    // The rectangle is given by its two corners, both included, so the caption runs from x = 10 to
    // width - 25 and leaves the rest to the arrow.
    painter.drawText(QRect(QPoint(10, 0), QPoint(width() - 25, height() - 1)),
                     Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shownLabel());
    drawChevron(painter, width(), height(), textColour);
}

void SettingsSelectButton::mouseReleaseEvent(QMouseEvent* event)
{
    // A release can arrive after the pointer was dragged off the button, hence the test of the
    // position.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        openPopup();
    QWidget::mouseReleaseEvent(event);
}

void SettingsSelectButton::enterEvent(QEnterEvent* event)
{
    hovered = true;
    update();
    QWidget::enterEvent(event);
}

void SettingsSelectButton::leaveEvent(QEvent* event)
{
    hovered = false;
    update();
    QWidget::leaveEvent(event);
}

// Builds the popup at the first opening and keeps it for later ones. The early return also keeps
// the click signal connected just once, so one click leads to one handler call. As a child of the
// button, the popup is destroyed with it, though it is shown as a separate window.
void SettingsSelectButton::ensurePopup()
{
    if (popup)
        return;
    popup = new QFrame(this, Qt::Popup | Qt::FramelessWindowHint);
    popup->setObjectName(QStringLiteral("settingsSelectPopup"));
    // Reads the object name back, so the name has to be set before this line.
    popup->setStyleSheet(popupStyleSheet(popup->objectName()));
    list = buildPopupList(popup);
    connect(list, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) { choose(item); });
}

void SettingsSelectButton::openPopup()
{
    ensurePopup();
    // The rows are rebuilt from the options at every opening; clear() deletes the old items, which
    // the list owns.
    list->clear();
    for (const SelectOptionSpec& option : std::as_const(options)) {
        auto* item = new QListWidgetItem(option.label);
        item->setData(kValueRole, option.value);
        item->setSizeHint(QSize(width(), kItemHeight));
        list->addItem(item);
    }
    showPopupBelow(*this, *popup, *list, int(options.size()));
}

// Stores the value, hides the popup and requests the repaint before calling the handler, so that
// choose() uses no member once the handler has returned. Picking the value already shown calls the
// handler as well.
void SettingsSelectButton::choose(QListWidgetItem* item)
{
    if (!item)
        return;
    currentValue = item->data(kValueRole).toString();
    popup->hide();
    update();
    if (valueChosenHandler) {
        // The handler may rebuild the page; keep the value apart from this button.
        const QString chosen = currentValue;
        valueChosenHandler(chosen);
    }
}

// ---- ShortcutActionButton -------------------------------------------------------------------

ShortcutActionButton::ShortcutActionButton(QString text, QWidget* parent)
    : QWidget(parent)
    , text(std::move(text))
{
}

ShortcutActionButton::~ShortcutActionButton() = default;

// Only arms the button; the action waits for the release.
void ShortcutActionButton::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
        pressed = true;
        update();
    }
    QWidget::mousePressEvent(event);
}

void ShortcutActionButton::mouseReleaseEvent(QMouseEvent* event)
{
    // Computed before the flag is cleared below. A click needs a left press and a left release,
    // both inside the button, with no leave event between them.
    const bool click = pressed && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
    // Cleared on the release of whichever button, so letting go of the right button while the left
    // is held also cancels the click.
    pressed = false;
    update();
    if (click && clickedHandler)
        clickedHandler();
    QWidget::mouseReleaseEvent(event);
}

void ShortcutActionButton::enterEvent(QEnterEvent* event)
{
    hovered = true;
    update();
    QWidget::enterEvent(event);
}

void ShortcutActionButton::leaveEvent(QEvent* event)
{
    hovered = false;
    // Drops a started press, so a release after the pointer has left does not count as a click.
    pressed = false;
    update();
    QWidget::leaveEvent(event);
}

void ShortcutActionButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    // A press wins over hovering for the fill, while the border and the text colour depend on
    // hovering alone.
    const QColor fill(pressed ? QStringLiteral("#303742") : hovered ? QStringLiteral("#2A313A") : QStringLiteral("#242A32"));
    const QColor border(hovered ? QStringLiteral("#667284") : QStringLiteral("#4A5461"));
    drawRoundedBox(painter, *this, fill, border);
    painter.setFont(captionFont(painter.font()));
    painter.setPen(QColor(hovered ? QStringLiteral("#E8EDF2") : QStringLiteral("#AEB7C2")));
    painter.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, text);
}

// ---- ShortcutSelectButton -------------------------------------------------------------------

ShortcutSelectButton::ShortcutSelectButton(QList<ShortcutSelectOption> options, int currentValue, QWidget* parent)
    : QWidget(parent)
    , options(std::move(options))
    , currentValue(currentValue)
{
}

ShortcutSelectButton::~ShortcutSelectButton() = default;

// Returns a pointer into the options list, valid only while that list is unchanged. An unmatched
// value yields the first option; null means there are no options.
const ShortcutSelectOption* ShortcutSelectButton::shownOption() const
{
    for (const ShortcutSelectOption& option : options)
        if (option.value == currentValue)
            return &option;
    return options.isEmpty() ? nullptr : &options.first();
}

// One colour for the caption, its icon and the arrow, so all three turn grey together when the
// button is disabled.
QColor ShortcutSelectButton::captionColour() const
{
    return QColor(isEnabled() ? QStringLiteral("#C9CCD4") : QStringLiteral("#6F7884"));
}

// Must choose between 10 and 34 as paintEvent() does. With an icon the caption starts at 34: the
// icon begins at x = 12, is 14 wide, and 8 pixels of gap follow. An icon that can't be loaded
// counts as none, which is why the pixmap is produced here just to test it.
int ShortcutSelectButton::captionStart() const
{
    const ShortcutSelectOption* option = shownOption();
    if (!option || option->iconName.isEmpty())
        return 10;
    return settings_page::tintedSvgPixmap(option->iconName, QSize(14, 14), captionColour(), devicePixelRatioF()).isNull()
        ? 10
        : 34;
}

// Measures all options, not just the shown one, so the caption still fits after another choice. A
// text 60 pixels wide needs 10 + 60 + 2 + 25 = 97 without an icon and 121 with one; the result is
// at least the given minimum.
int ShortcutSelectButton::fittingWidth(int minimum) const
{
    // The same font as in paintEvent(); a different one would make the measured widths wrong.
    const QFontMetrics metrics(captionFont(font()));
    int widest = minimum;
    for (const ShortcutSelectOption& option : options) {
        // Goes by the icon's name alone, so room is reserved even for an icon that turns out not
        // to load.
        const int start = option.iconName.isEmpty() ? 10 : 34;
        // Caption area ends 25 pixels before the right edge (the chevron); keep 2 pixels of air.
        widest = std::max(widest, start + metrics.horizontalAdvance(option.text) + 2 + 25);
    }
    return widest;
}

void ShortcutSelectButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    const bool enabled = isEnabled();
    // The disabled look takes precedence over hovering, for the fill and the border alike.
    const QColor fill(!enabled ? QStringLiteral("#242A32") : hovered ? QStringLiteral("#303742") : QStringLiteral("#2B3038"));
    const QColor border(!enabled ? QStringLiteral("#3F4854") : hovered ? QStringLiteral("#667284") : QStringLiteral("#4A5461"));
    const QColor caption = captionColour();
    drawRoundedBox(painter, *this, fill, border);

    const ShortcutSelectOption* option = shownOption();
    int start = 10;
    if (option && !option->iconName.isEmpty()) {
        const QPixmap icon = settings_page::tintedSvgPixmap(option->iconName, QSize(14, 14), caption, devicePixelRatioF());
        if (!icon.isNull()) {
            // Centred vertically: in a button 30 pixels high the 14-pixel icon starts at y = 8.
            painter.drawPixmap(12, (height() - 14) / 2, icon);
            start = 34;
        }
    }
    painter.setFont(captionFont(painter.font()));
    painter.setPen(caption);
    painter.drawText(QRect(QPoint(start, 0), QPoint(width() - 25, height() - 1)),
                     Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, option ? option->text : QString());
    drawChevron(painter, width(), height(), caption);
}

void ShortcutSelectButton::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && isEnabled()) {
        ensurePopup();
        list->clear();
        // Row icons are rendered for the button's screen ratio and tinted in the list's text
        // colour, not in the caption's colour used on the button.
        const qreal ratio = std::max<qreal>(devicePixelRatioF(), 1.0);
        for (const ShortcutSelectOption& option : std::as_const(options)) {
            auto* item = new QListWidgetItem(option.text);
            if (!option.iconName.isEmpty()) {
                const QPixmap icon = settings_page::tintedSvgPixmap(option.iconName, QSize(14, 14),
                                                                    QColor(QStringLiteral("#D7DCE2")), ratio);
                // A row whose icon can't be loaded still appears, with its text alone.
                if (!icon.isNull())
                    item->setIcon(QIcon(icon));
            }
            item->setData(kValueRole, option.value);
            item->setSizeHint(QSize(width(), kItemHeight));
            list->addItem(item);
        }
        // Matches the size the pixmaps were made for, so the list doesn't scale them down.
        list->setIconSize(QSize(14, 14));
        showPopupBelow(*this, *popup, *list, int(options.size()));
    }
    QWidget::mouseReleaseEvent(event);
}

void ShortcutSelectButton::enterEvent(QEnterEvent* event)
{
    hovered = true;
    update();
    QWidget::enterEvent(event);
}

void ShortcutSelectButton::leaveEvent(QEvent* event)
{
    hovered = false;
    update();
    QWidget::leaveEvent(event);
}

void ShortcutSelectButton::ensurePopup()
{
    if (popup)
        return;
    popup = new QFrame(this, Qt::Popup | Qt::FramelessWindowHint);
    popup->setObjectName(QStringLiteral("settingsShortcutSelectPopup"));
    popup->setStyleSheet(popupStyleSheet(popup->objectName()));
    list = buildPopupList(popup);
    // Does the work of SettingsSelectButton::choose() with an int value, in the same order: value,
    // popup and repaint are settled first, and the handler comes last because it may rebuild the
    // widgets around this button.
    connect(list, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
        if (!item)
            return;
        currentValue = item->data(kValueRole).toInt();
        popup->hide();
        update();
        if (valueChosenHandler) {
            const int chosen = currentValue;
            valueChosenHandler(chosen);
        }
    });
}
