/*
 * Lays out a bar with a left slot, a center host and a right slot, fills them from groups of
 * button data, and routes clicks to the owner's handlers. Group views hand their buttons and menus
 * back through callbacks, which fill hashes keyed by id; the update operations and toggle clicks
 * find their targets there. The hashes serve all three sections but are emptied when the center is
 * replaced, so the center has to be set before the sides. Filling a section and resizing the panel
 * both end in fitButtonsToWidth, which shares out the available width.
 */
#include "ui/top_panel.h"

#include "ui/top_nav_button_group_view.h"
#include "ui/top_nav_button_menu.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QSpacerItem>
#include <QResizeEvent>
#include <QVBoxLayout>

#include <algorithm>

namespace {

const QString kGridLayoutButtonId = QStringLiteral("grid-layout");
const QString kSettingButtonId = QStringLiteral("setting");
const QString kBarStyle = QStringLiteral("background-color: #111418;");
constexpr int kBarHeight = 64;
// The bar layout in the constructor uses the same 18 px on both sides, and fitButtonsToWidth
// counts on the two agreeing.
constexpr int kBarMargin = 18;
// Space on each side of a split line between groups, and how far it may close up when the
// captions would not otherwise fit.
constexpr int kGroupSpacing = 20;
constexpr int kTightGroupSpacing = 8;
// Has to equal the minimum width in the tool button's code, since setWidthLimit does not go below
// that; a smaller value here would make the computed bar width too small.
constexpr int kSmallestButton = 46;

const QSize kLeftSlotSize(44, 63);
const QSize kRightSlotSize(88, 63);

void setGroupSpacing(TopNavButtonGroupView* view, int spacing)
{
    QLayout* layout = view ? static_cast<QWidget*>(view)->layout() : nullptr;
    if (!layout)
        return;
    bool changed = false;
    for (int i = 0; i < layout->count(); ++i) {
        QSpacerItem* spacer = layout->itemAt(i)->spacerItem();
        if (spacer && spacer->sizeHint().width() != spacing) {
            spacer->changeSize(spacing, 0, QSizePolicy::Fixed, QSizePolicy::Minimum);
            changed = true;
        }
    }
    // changeSize alone does not reach a layout that already holds the spacer; the layout must be
    // invalidated to take up the new width. A resize that keeps the spacing skips this.
    if (changed)
        layout->invalidate();
}

QHBoxLayout* plainRow(QWidget* host)
{
    auto* layout = new QHBoxLayout(host);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    return layout;
}

// A slot at one end of the bar; the section's host sits in it against that end. It keeps its size
// unless longer captions need more, which would otherwise be cut at the slot's edge.
QWidget* createSideSlot(QWidget* bar, const QSize& size, Qt::Alignment side, QWidget*& host, QHBoxLayout*& hostLayout)
{
    auto* slot = new QWidget(bar);
    slot->setFixedHeight(size.height());
    slot->setMinimumWidth(size.width());
    slot->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    auto* slotLayout = plainRow(slot);
    slotLayout->setAlignment(side | Qt::AlignVCenter);
    host = new QWidget(slot);
    hostLayout = plainRow(host);
    slotLayout->addWidget(host, 0, side | Qt::AlignVCenter);
    return slot;
}

void dropView(QHBoxLayout* layout, TopNavButtonGroupView*& view)
{
    if (!view)
        return;
    // The view lives on until the event loop deletes it, so it has to leave the layout now;
    // otherwise it would take up room beside its successor.
    layout->removeWidget(view);
    // Deleted later: the button whose click led here is still running its handler.
    view->deleteLater();
    view = nullptr;
}

template <typename T>
T* lookUp(const QHash<QString, QPointer<T>>& hash, const QString& id)
{
    // Null can mean an unknown id or a widget already destroyed, since QPointer clears itself;
    // callers that must tell the two apart ask contains first.
    const auto it = hash.constFind(id);
    return it == hash.cend() ? nullptr : it.value().data();
}

} // namespace

TopPanel::TopPanel(QWidget* parent)
    : QWidget(parent)
{
    setFixedHeight(kBarHeight);
    setStyleSheet(kBarStyle);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    auto* bar = new QWidget(this);
    bar->setFixedHeight(kBarHeight);
    bar->setStyleSheet(kBarStyle);
    auto* barLayout = new QHBoxLayout(bar);
    barLayout->setContentsMargins(18, 0, 18, 0);
    barLayout->setSpacing(0);
    outer->addWidget(bar);

    QWidget* leftContainer = createSideSlot(bar, kLeftSlotSize, Qt::AlignLeft, leftHost, leftLayout);

    centerHost = new QWidget(bar);
    centerLayout = plainRow(centerHost);

    QWidget* rightContainer = createSideSlot(bar, kRightSlotSize, Qt::AlignRight, rightHost, rightLayout);

    barLayout->addWidget(leftContainer, 0, Qt::AlignVCenter);
    // Two equal stretches centre the middle section between the slots, not in the bar. With the
    // slots at 44 and 88 that puts it 22 px left of the bar's middle.
    barLayout->addStretch(1);
    barLayout->addWidget(centerHost, 0, Qt::AlignVCenter);
    barLayout->addStretch(1);
    barLayout->addWidget(rightContainer, 0, Qt::AlignVCenter);
}

TopPanel::~TopPanel() = default;

TopNavButtonGroupView* TopPanel::createGroupView(const QList<QList<TopNavItemData>>& groups, QWidget* host)
{
    return new TopNavButtonGroupView(
        groups, [this](TopNavToolButton* button) { registerButton(button); },
        [this](TopNavButtonMenu* menu) { registerButtonMenu(menu); },
        [this](const QString& id, TopNavButtonType type) { onButtonClicked(id, type); }, host);
}

void TopPanel::updateCenterButtonGroups(const QList<QList<TopNavItemData>>& groups)
{
    dropView(centerLayout, centerGroupView);
    // Runs before the new view is created, because the view's callbacks fill the hashes and
    // clearing later would lose the new buttons. It also forgets the buttons of both sides, which
    // have to be set again afterwards to be found by id.
    clearRegisteredButtons();
    if (gridLayoutPopup)
        gridLayoutPopup->hide();
    centerGroupView = createGroupView(groups, centerHost);
    centerLayout->addWidget(centerGroupView, 0, Qt::AlignLeft | Qt::AlignVCenter);
    fitButtonsToWidth();
}

void TopPanel::replaceSideGroups(const QList<QList<TopNavItemData>>& groups, QWidget* host, QHBoxLayout* layout,
                                 TopNavButtonGroupView*& view, Qt::Alignment alignment)
{
    // The hashes are not cleared for a side. The entry of a dropped button is overwritten by a new
    // one of the same id and type, or reads as null once the old button is destroyed.
    dropView(layout, view);
    if (groups.isEmpty()) {
        host->hide();
        return;
    }
    host->show();
    view = createGroupView(groups, host);
    layout->addWidget(view, 0, alignment | Qt::AlignVCenter);
    fitButtonsToWidth();
}

void TopPanel::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    fitButtonsToWidth();
}

// Measures what the three sections hold, then picks one group spacing and one caption cap for the
// whole bar. Buttons are measured by natural width, not present width, so caps from an earlier fit
// do not influence the result and are lifted when the bar grows again.
void TopPanel::fitButtonsToWidth()
{
    struct Section {
        QList<TopNavToolButton*> buttons;
        int lines = 0;
        int fixedPart = 0;
    };
    const auto sectionOf = [](TopNavButtonGroupView* view) {
        Section section;
        if (!view)
            return section;
        for (QObject* child : view->children()) {
            // QFrame is itself a QWidget, so split lines have to be tested first. A layout object
            // among the children fails both casts and is skipped.
            if (qobject_cast<QFrame*>(child))
                ++section.lines;
            else if (auto* group = qobject_cast<QWidget*>(child)) {
                for (QObject* item : group->children()) {
                    // TopNavToolButton has no Q_OBJECT macro, so qobject_cast could not tell it
                    // apart, but dynamic_cast can. Other widgets, such as a menu button of 52 px,
                    // are not capped and count at their present width.
                    if (auto* button = dynamic_cast<TopNavToolButton*>(item))
                        section.buttons.append(button);
                    else if (auto* other = qobject_cast<QWidget*>(item))
                        section.fixedPart += other->width();
                }
            }
        }
        return section;
    };
    const Section left = sectionOf(leftHost->isHidden() ? nullptr : leftGroupView);
    const Section center = sectionOf(centerGroupView);
    const Section right = sectionOf(rightHost->isHidden() ? nullptr : rightGroupView);
    const auto sectionWidth = [](const Section& section, int cap, int spacing) {
        // A split line is 1 px with the spacing on both sides: two lines take 82 px at a spacing
        // of 20 and 34 px at 8.
        int total = section.fixedPart + section.lines * (2 * spacing + 1);
        // Repeats the width rule of setWidthLimit; the two have to stay alike, or the chosen cap
        // would not give the computed width.
        for (const TopNavToolButton* button : section.buttons)
            total += cap > 0 ? std::max(std::min(button->naturalWidth(), cap), kSmallestButton) : button->naturalWidth();
        return total;
    };
    // Sides count with at least their slot width, even when empty. Five center buttons at 46 and
    // one line at spacing 8 then give 36 + 44 + 247 + 88 = 415.
    const auto barWidth = [&](int cap, int spacing) {
        return 2 * kBarMargin + std::max(kLeftSlotSize.width(), sectionWidth(left, cap, spacing)) +
               sectionWidth(center, cap, spacing) + std::max(kRightSlotSize.width(), sectionWidth(right, cap, spacing));
    };
    // The bar may not get narrower than the buttons at their smallest: below that they would overlap.
    // Its natural width is no floor, so a window too narrow for long captions elides them instead.
    setMinimumWidth(barWidth(kSmallestButton, kTightGroupSpacing));
    // Whole captions come first: the groups close up before any caption is cut, and the cap, the
    // largest that fits, trims only the widest captions.
    int spacing = kGroupSpacing;
    while (spacing > kTightGroupSpacing && barWidth(0, spacing) > width())
        --spacing;
    int cap = 0;
    if (barWidth(0, spacing) > width()) {
        int low = kSmallestButton;
        int high = kSmallestButton;
        for (const Section* section : {&left, &center, &right})
            for (const TopNavToolButton* button : section->buttons)
                high = std::max(high, button->naturalWidth());
        // Binary search for the largest cap that fits, possible because the total never shrinks as
        // the cap grows. Rounding middle up matters: with low 46 and high 47 it gives 47, while
        // rounding down would give 46 and, if that fits, loop forever. If not even 46 fits, the
        // result is still 46.
        while (low < high) {
            const int middle = (low + high + 1) / 2;
            if (barWidth(middle, spacing) <= width())
                low = middle;
            else
                high = middle - 1;
        }
        cap = low;
    }
    for (TopNavButtonGroupView* view : {leftGroupView, centerGroupView, rightGroupView})
        setGroupSpacing(view, spacing);
    for (const Section* section : {&left, &center, &right})
        for (TopNavToolButton* button : section->buttons)
            button->setWidthLimit(cap);
}

void TopPanel::updateLeftButtonGroups(const QList<QList<TopNavItemData>>& groups)
{
    replaceSideGroups(groups, leftHost, leftLayout, leftGroupView, Qt::AlignLeft);
}

void TopPanel::updateRightButtonGroups(const QList<QList<TopNavItemData>>& groups)
{
    replaceSideGroups(groups, rightHost, rightLayout, rightGroupView, Qt::AlignRight);
}

void TopPanel::registerButton(TopNavToolButton* button)
{
    if (!button)
        return;
    switch (button->type()) {
    case TopNavButtonType::Primary:
        primaryButtons.insert(button->id(), button);
        break;
    case TopNavButtonType::Toggle:
        toggleButtons.insert(button->id(), button);
        break;
    case TopNavButtonType::Action:
        actionButtons.insert(button->id(), button);
        break;
    }
    if (button->id() == kGridLayoutButtonId)
        gridLayoutButton = button;
    if (button->id() == kSettingButtonId)
        settingButton = button;
}

void TopPanel::registerButtonMenu(TopNavButtonMenu* menu)
{
    if (!menu)
        return;
    // One menu is entered under each of its ids, so a lookup by any entry leads to the menu that
    // holds it.
    for (const QString& id : menu->buttonIds()) {
        if (menu->containsButton(id))
            buttonMenus.insert(id, menu);
    }
}

void TopPanel::clearRegisteredButtons()
{
    primaryButtons.clear();
    buttonMenus.clear();
    toggleButtons.clear();
    actionButtons.clear();
    gridLayoutButton = nullptr;
    settingButton = nullptr;
}

bool TopPanel::updatePrimaryButtonSelected(const QString& id, bool selected) const
{
    // An id held as a primary button is not looked up among the menus, even when its button is
    // already gone.
    if (primaryButtons.contains(id)) {
        if (TopNavToolButton* button = lookUp(primaryButtons, id)) {
            button->updateSelected(selected);
            return true;
        }
        return false;
    }
    if (TopNavButtonMenu* menu = lookUp(buttonMenus, id))
        return menu->updateButtonSelected(id, selected);
    return false;
}

bool TopPanel::updateToggleButtonSelected(const QString& id, bool selected) const
{
    TopNavToolButton* button = lookUp(toggleButtons, id);
    if (!button)
        return false;
    button->updateSelected(selected);
    return true;
}

TopNavToolButton* TopPanel::registeredButton(const QString& id) const
{
    // The first hash holding the id decides, as the lookups of the update operations do.
    for (const auto* hash : {&primaryButtons, &toggleButtons, &actionButtons}) {
        if (hash->contains(id))
            return lookUp(*hash, id);
    }
    return nullptr;
}

TopNavButtonMenu* TopPanel::registeredMenu(const QString& id) const
{
    return lookUp(buttonMenus, id);
}

// registeredButton does not search the menus, so an id that exists only as a menu entry returns
// false.
bool TopPanel::updateButtonEnabled(const QString& id, bool enabled) const
{
    TopNavToolButton* button = registeredButton(id);
    if (!button)
        return false;
    button->updateButtonEnabled(enabled);
    return true;
}

bool TopPanel::updateButtonToolTip(const QString& id, const QString& toolTip) const
{
    TopNavToolButton* button = registeredButton(id);
    if (!button)
        return false;
    button->updateToolTip(toolTip);
    return true;
}

void TopPanel::setPrimaryButtonClickedHandler(std::function<void(const QString&)> handler)
{
    primaryButtonClickedHandler = std::move(handler);
}

void TopPanel::setActionButtonClickedHandler(std::function<void(const QString&)> handler)
{
    actionButtonClickedHandler = std::move(handler);
}

void TopPanel::setToggleButtonClickedHandler(std::function<void(const QString&, bool)> handler)
{
    toggleButtonClickedHandler = std::move(handler);
}

void TopPanel::setGridLayoutSelectedHandler(std::function<void(int, int)> handler)
{
    gridLayoutSelectedHandler = std::move(handler);
}

void TopPanel::setSettingButtonClickedHandler(std::function<void(const QPoint&)> handler)
{
    settingButtonClickedHandler = std::move(handler);
}

void TopPanel::onButtonClicked(const QString& id, TopNavButtonType type)
{
    switch (type) {
    case TopNavButtonType::Primary:
        if (primaryButtonClickedHandler)
            primaryButtonClickedHandler(id);
        return;
    case TopNavButtonType::Toggle: {
        // The button has already flipped itself, so selected() is the new state.
        TopNavToolButton* button = lookUp(toggleButtons, id);
        if (button && toggleButtonClickedHandler)
            toggleButtonClickedHandler(id, button->selected());
        return;
    }
    default:
        break;
    }
    if (id == kGridLayoutButtonId) {
        showGridLayoutPopup();
    } else if (id == kSettingButtonId) {
        onSettingButtonClicked();
    } else if (actionButtonClickedHandler) {
        actionButtonClickedHandler(id);
    }
}

void TopPanel::onSettingButtonClicked() const
{
    if (!settingButton || !settingButtonClickedHandler)
        return;
    // The handler gets a global point 516 px left of the button's left edge and 7 px below its
    // bottom.
    settingButtonClickedHandler(settingButton->mapToGlobal(QPoint(-516, settingButton->height() + 7)));
}

void TopPanel::showGridLayoutPopup()
{
    if (!gridLayoutButton)
        return;
    if (!gridLayoutPopup) {
        gridLayoutPopup = new GridLayoutPopup(this);
        gridLayoutPopup->setLayoutSelectedHandler([this](int rows, int cols) { onGridLayoutSelected(rows, cols); });
    }
    // Horizontally the popup follows the button, vertically the panel: 64 + 7 = 71 px below the
    // panel's top. mapTo requires the panel to be an ancestor of the button.
    const int x = gridLayoutButton->mapTo(this, QPoint(0, 0)).x();
    gridLayoutPopup->showAt(mapToGlobal(QPoint(x, height() + 7)));
}

void TopPanel::onGridLayoutSelected(int rows, int cols)
{
    if (gridLayoutSelectedHandler)
        gridLayoutSelectedHandler(rows, cols);
}
