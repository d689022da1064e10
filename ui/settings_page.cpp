/*
 * Builds a settings page with a sidebar of section buttons and a stack of three scrollable
 * sections, and reports user changes through callbacks the host installs. The widgets are built
 * from cached data (general settings, storage figures, cache budgets, shortcut rows), so a
 * language change can discard and rebuild them without losing values. Host updates store the data
 * first and then push it to the current widgets. Shortcut capture spans several calls: a click on
 * a change button remembers the row id, the page takes the focus, and key presses go to the host
 * until it delivers rows where that row no longer captures.
 */
#include "ui/settings_page.h"

#include "services/language_service.h"
#include "ui/settings_page_controls.h"

#include <QFrame>
#include <QHash>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLayoutItem>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QStyle>
#include <QVBoxLayout>
#include <QVariant>

#include <array>
#include <utility>

using settings_page::createShortcutKeycap;
using settings_page::createTextLabel;
using settings_page::splitShortcutTextToKeys;
using settings_page::tintedSvgPixmap;

namespace {

// A sentence that may be longer than the page is wide in some languages: it breaks between
// words instead of being cut.
QLabel* wrappedTextLabel(const QString& text, QWidget* parent, const QString& objectName)
{
    QLabel* label = createTextLabel(text, parent, objectName);
    label->setWordWrap(true);
    return label;
}


// Ties a sidebar button to its page: both carry the same section id. The id is not the position in
// the stack; storage has id 3 but sits at index 2.
const char* const kSectionIndexProperty = "sectionIndex";
// The style sheet matches this name in its [overlayDependentDisabled="true"] selectors, so both
// must be renamed together.
const char* const kOverlayDisabledProperty = "overlayDependentDisabled";
constexpr int kContentWidth = 720;

// The text is looked up at call time and then stays fixed in the widget that received it, which is
// why refreshTexts() rebuilds the page. Keys must be plain Latin-1.
QString uiText(const char* key)
{
    return services::LanguageService::instance().text(QString::fromLatin1(key));
}

// Calls a copy, so a callback that replaces itself stays alive until it returns.
template <typename Function, typename... Args>
void fire(const Function& callback, Args&&... args)
{
    // Calling an empty std::function would throw, so an event without an installed callback does
    // nothing.
    if (!callback)
        return;
    const Function copy = callback;
    copy(std::forward<Args>(args)...);
}

// The rules find their widgets by object name, so renaming an object on one side silently drops
// its style. A switch has two names, one for each state, instead of a :checked rule;
// updateSwitchPreviewState() swaps them.
const QString kPageStyleSheet = QStringLiteral(R"(
#standaloneSettingsPage { background: #111418; }
#settingsSidebar { background: #191D22; border-right: 1px solid rgba(122, 135, 148, 46); }
#settingsDetail { background: #111418; }
QPushButton#settingsBackButton { min-height: 36px; max-height: 36px; padding: 0px 12px; border: none;
    border-radius: 6px; background: transparent; color: #AEB7C2; font-size: 12px; font-weight: 600; text-align: left; }
QPushButton#settingsBackButton:hover { background: #20262D; color: #E8EDF2; }
QPushButton#settingsSectionButton { min-height: 38px; max-height: 38px; padding: 0px 12px; border: none;
    border-radius: 5px; background: transparent; color: #AEB7C2; font-size: 13px; font-weight: 600; text-align: left; }
QPushButton#settingsSectionButton:hover { background: #20262D; color: #E8EDF2; }
QPushButton#settingsSectionButton:checked { background: #202B33; color: #16D4E3; }
#settingsSectionContent { background: transparent; }
#settingsSectionHeading { color: #E8EDF2; font-size: 20px; font-weight: 700; }
#settingsSectionGroupHeading { color: #B8C4CE; font-size: 12px; font-weight: 700; }
#settingsSectionGroupDescription { color: #7E8995; font-size: 11px; }
#settingsSectionSubheading { color: #8F9AA7; font-size: 12px; }
#settingsTable { background: #1A1F25; border: 1px solid #303640; border-radius: 6px; }
#settingsRowTitle { color: #D7DCE2; font-size: 13px; font-weight: 600; }
#settingsSettingDescription, #settingsCacheBudgets { color: #7E8995; font-size: 11px; }
#settingsRowTitle[overlayDependentDisabled="true"] { color: #697481; }
#settingsSettingDescription[overlayDependentDisabled="true"] { color: #59636F; }
#settingsShortcutDescription { color: #7E8995; font-size: 11px; }
#settingsShortcutKeycap, #settingsShortcutPointerPill { background: #2B3038; border: 1px solid #46505C;
    border-radius: 5px; color: #C9CCD4; font-size: 12px; font-weight: 600; }
#settingsShortcutPointerText { color: #C9CCD4; font-size: 12px; font-weight: 600; }
QPushButton#settingsShortcutActionButton { min-width: 52px; min-height: 28px; max-height: 28px; padding: 0px 10px;
    border: 1px solid #3E4651; border-radius: 5px; background: #242A32; color: #AEB7C2; font-size: 12px; font-weight: 600; }
QPushButton#settingsShortcutActionButton:hover { color: #E8EDF2; border-color: #566272; background: #2A313A; }
QPushButton#settingsSwitchPreview, QPushButton#settingsSwitchPreviewChecked { border-radius: 9px; background: #2A3038;
    border: 1px solid #424B57; padding: 0px; }
QPushButton#settingsSwitchPreview:hover { background: #303843; border-color: #566272; }
QPushButton#settingsSwitchPreviewChecked { background: #2BA8B5; border-color: #2BA8B5; }
QPushButton#settingsSwitchPreviewChecked:hover { background: #33B8C6; border-color: #33B8C6; }
#settingsSwitchKnob { border-radius: 7px; background: #EEF4F6; }
QPushButton#settingsSwitchPreview[overlayDependentDisabled="true"] { background: #242A31; border-color: #353D46; }
QPushButton#settingsSwitchPreviewChecked[overlayDependentDisabled="true"] { background: #145B63; border-color: #1C7A84; }
#settingsSwitchKnob[overlayDependentDisabled="true"] { background: #A8B1BA; }
#settingsConflictLabel { color: #FFB05C; font-size: 11px; }
QPushButton#settingsSecondaryActionButton { min-width: 76px; max-width: 76px; min-height: 28px; max-height: 28px; padding: 0px;
    border: 1px solid rgba(122, 135, 148, 70); border-radius: 4px; background: #252B33; color: #AEB7C2;
    font-size: 12px; font-weight: 600; }
QScrollArea { background: transparent; border: none; }
QScrollArea QWidget { background: transparent; }
QScrollBar:vertical { background: transparent; width: 8px; margin: 2px; }
QScrollBar::handle:vertical { background: rgba(124, 131, 151, 110); border-radius: 3px; min-height: 36px; }
QScrollBar::handle:vertical:hover { background: rgba(124, 131, 151, 160); }
QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0px; border: none; background: transparent; }
QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }
)");

// ---- General section helpers ----------------------------------------------------------------

struct StaticSettingRowSpec {
    QString title;
    QString description;
    QString value; // the language code, or the on/off text of a switch
    // Marks the row whose value decides whether the dependent rows of the same card look and act
    // disabled.
    bool overlayMasterSwitch = false;
    // Gives the row the object name by which updateOverlayDependentRows() finds it.
    bool overlayDependent = false;
    // May be null, which leaves a row with texts only. Otherwise the row's layout moves the
    // control from its first parent into the row.
    QWidget* control = nullptr;
};

// Also used to read the master row back: its value is compared with the "on" text, so the two
// texts must differ in each language.
QString onOffText(bool on)
{
    return on ? uiText("settings.common.on") : uiText("settings.common.off");
}

// Marks one widget as dependent on a hidden overlay, or clears the mark. A button is blocked
// through mouse transparency, not setEnabled(false), so its checked state and its own style rules
// stay in force.
void refreshOverlayDependentStyle(QWidget* widget, bool disabled)
{
    if (!widget)
        return;
    widget->setProperty(kOverlayDisabledProperty, disabled);
    if (auto* button = qobject_cast<QPushButton*>(widget)) {
        // Clicks fall through: the switch keeps its state and stays enabled but cannot be toggled.
        button->setAttribute(Qt::WA_TransparentForMouseEvents, disabled);
        button->setCursor(disabled ? Qt::ArrowCursor : Qt::PointingHandCursor);
    }
    // Qt evaluates property selectors when a widget is polished. Without this round trip the new
    // property value would not show.
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
    widget->update();
}

// Applies the state of the master switch to the dependent rows below a container. Their own values
// are not touched, so each switch shows its earlier state again when the overlay comes back.
void updateOverlayDependentRows(QWidget* container, bool overlayVisible)
{
    if (!container)
        return;
    const auto rows = container->findChildren<QWidget*>(QStringLiteral("settingsOverlayDependentRow"));
    for (QWidget* row : rows) {
        refreshOverlayDependentStyle(row, !overlayVisible);
        // The search is recursive and reaches the labels, the switch and the knob inside it. Each
        // needs the property itself, because the selectors test the styled widget and not its
        // parent.
        for (QWidget* child : row->findChildren<QWidget*>())
            refreshOverlayDependentStyle(child, !overlayVisible);
    }
}

// Brings checked state, object name and knob position into line. setChecked() emits toggled but
// not clicked, and the page listens to clicked, so calling this from code does not report a user
// change.
void updateSwitchPreviewState(QPushButton* toggle, QWidget* knob, bool checked)
{
    if (!toggle || !knob)
        return;
    toggle->setChecked(checked);
    toggle->setObjectName(checked ? QStringLiteral("settingsSwitchPreviewChecked") : QStringLiteral("settingsSwitchPreview"));
    // The switch is 34 by 18 and the knob 14 by 14. On the right the knob starts at 34 - 14 - 2 =
    // 18, which mirrors the gap of 2 on the left; vertically (18 - 14) / 2 = 2 centres it.
    knob->move(checked ? 18 : 2, 2);
    // The object name has just changed, and the style sheet rule for the new name is picked up
    // only by polishing again.
    toggle->style()->unpolish(toggle);
    toggle->style()->polish(toggle);
    toggle->update();
}

// Sets a switch for which only the button is at hand; the knob is found by its object name. A null
// button is ignored, so callers can pass members that are not built yet.
void updateSwitchPreviewChecked(QPushButton* toggle, bool checked)
{
    if (!toggle)
        return;
    // Set here as well, because the helper below returns without doing anything when no knob is
    // found.
    toggle->setChecked(checked);
    updateSwitchPreviewState(toggle, toggle->findChild<QWidget*>(QStringLiteral("settingsSwitchKnob")), checked);
}

QPushButton* createSwitchPreview(bool checked, QWidget* parent)
{
    auto* toggle = new QPushButton(parent);
    toggle->setCheckable(true);
    toggle->setFixedSize(34, 18);
    toggle->setCursor(Qt::PointingHandCursor);
    // A click must not take the keyboard focus away from the page, which needs it while a shortcut
    // is being captured.
    toggle->setFocusPolicy(Qt::NoFocus);
    toggle->setObjectName(checked ? QStringLiteral("settingsSwitchPreviewChecked") : QStringLiteral("settingsSwitchPreview"));
    auto* knob = new QWidget(toggle);
    knob->setObjectName(QStringLiteral("settingsSwitchKnob"));
    knob->setFixedSize(14, 14);
    // A press on the knob passes through to the button; otherwise that part of the switch would
    // not react.
    knob->setAttribute(Qt::WA_TransparentForMouseEvents);
    updateSwitchPreviewState(toggle, knob, checked);
    // Qt flips a checkable button before it emits clicked, so isChecked() is already the new state
    // here. The button itself is the context object, so the connection ends with it.
    QObject::connect(toggle, &QPushButton::clicked, toggle,
                     [toggle, knob] { updateSwitchPreviewState(toggle, knob, toggle->isChecked()); });
    return toggle;
}

// Mind the order: the button takes the options before the value.
SettingsSelectButton* createSelectPreview(const QString& value, const QList<SelectOptionSpec>& options, QWidget* parent)
{
    return new SettingsSelectButton(options, value, parent);
}

// Builds a heading with a framed table below it, one row for each entry. If a row is the master
// switch, its value is applied to the dependent rows once the table is complete.
QWidget* createStaticSettingGroupCard(const QString& title, const QList<StaticSettingRowSpec>& rows, QWidget* parent)
{
    auto* card = new QWidget(parent);
    card->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* cardLayout = new QVBoxLayout(card);
    cardLayout->setContentsMargins(0, 0, 0, 0);
    cardLayout->setSpacing(10);
    cardLayout->addWidget(createTextLabel(title, card, QStringLiteral("settingsSectionGroupHeading")));

    auto* table = new QFrame(card);
    table->setObjectName(QStringLiteral("settingsTable"));
    table->setFrameShape(QFrame::NoFrame);
    table->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* tableLayout = new QVBoxLayout(table);
    tableLayout->setContentsMargins(0, 0, 0, 0);
    tableLayout->setSpacing(0);

    // Kept apart from masterOn, so that a card without a master row is left alone instead of being
    // treated as switched off.
    bool masterSeen = false;
    bool masterOn = false;
    for (const StaticSettingRowSpec& rowSpec : rows) {
        auto* row = new QWidget(table);
        // Must be the exact name that updateOverlayDependentRows() searches for.
        if (rowSpec.overlayDependent)
            row->setObjectName(QStringLiteral("settingsOverlayDependentRow"));
        row->setFixedHeight(58);
        auto* rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(14, 0, 14, 0);
        rowLayout->setSpacing(12);
        auto* column = new QWidget(row);
        auto* columnLayout = new QVBoxLayout(column);
        columnLayout->setContentsMargins(0, 0, 0, 0);
        columnLayout->setSpacing(4);
        columnLayout->addWidget(createTextLabel(rowSpec.title, column, QStringLiteral("settingsRowTitle")));
        columnLayout->addWidget(wrappedTextLabel(rowSpec.description, column, QStringLiteral("settingsSettingDescription")));
        rowLayout->addWidget(column, 1, Qt::AlignVCenter);
        if (rowSpec.control)
            rowLayout->addWidget(rowSpec.control, 0, Qt::AlignRight | Qt::AlignVCenter);
        tableLayout->addWidget(row);
        if (rowSpec.overlayMasterSwitch) {
            masterSeen = true;
            // The row spec has no boolean, so the state is recovered from the text: the value is
            // "on" if it equals onOffText(true).
            masterOn = rowSpec.value == onOffText(true);
        }
    }
    // Runs after the loop because the dependent rows come after their master and do not exist yet
    // when it is added.
    if (masterSeen)
        updateOverlayDependentRows(table, masterOn);
    cardLayout->addWidget(table);
    return card;
}

// ---- Storage section helpers ----------------------------------------------------------------

QString formatStorageCount(int count)
{
    // A negative count means the figure is not known yet and shows the "calculating" text; 0 is a
    // real result and shows as "0".
    return count < 0 ? uiText("settings.storage.calculating") : QString::number(count);
}

// Writes a size in the largest binary unit that it reaches: 1023 gives "1023 B", 5242880 gives
// "5.0 MB" and 1610612736 gives "1.50 GB". A negative size means not known yet.
QString formatStorageSize(qint64 bytes)
{
    if (bytes < 0)
        return uiText("settings.storage.calculating");
    const double value = double(bytes);
    // QString::number never uses the locale: the decimal point is always ".".
    if (bytes >= 1073741824LL)
        return QStringLiteral("%1 GB").arg(QString::number(value / 1073741824.0, 'f', 2));
    // The unit is chosen before rounding, so values just below a limit keep the smaller unit:
    // 1048575 bytes is under this limit and comes out as "1024 KB".
    if (bytes >= 1048576LL)
        return QStringLiteral("%1 MB").arg(QString::number(value / 1048576.0, 'f', 1));
    if (bytes >= 1024LL)
        return QStringLiteral("%1 KB").arg(QString::number(value / 1024.0, 'f', 0));
    return QStringLiteral("%1 B").arg(QString::number(bytes));
}

QString formatStorageSummaryText(const SettingsStorageSummaryData& summary)
{
    // One multi-argument pass: a "%n" inside a value is never expanded again.
    // Each count with the word its number takes ("1 study", "1 Studie").
    const auto& language = services::LanguageService::instance();
    // Generic in the count, so integer fields of different widths can share it. The number picks
    // the word form, while the formatted text is what gets shown, so an unknown count reads
    // "calculating" in place of a number.
    const auto counted = [&](const char* key, auto count) {
        return language.countText(QString::fromLatin1(key), qint64(count), formatStorageCount(count));
    };
    // The arguments fill %1 to %6 in this order: studies, series, instances, markers, files, total
    // size. A translation may move the placeholders around but has to keep their numbers.
    return uiText("settings.storage.summaryOfCounts")
        .arg(counted("left.count.studies", summary.studyCount), counted("left.count.series", summary.seriesCount),
             counted("settings.storage.count.instances", summary.instanceCount),
             counted("settings.storage.count.markers", summary.measurementCount),
             counted("settings.storage.count.localFiles", summary.fileCount), formatStorageSize(summary.totalSizeBytes));
}

// Here 0 or less means the size is unknown. This differs from the storage summary, where 0 is a
// valid size and a negative one is still being calculated.
QString formatCacheBudgetText(const SettingsCacheBudgetData& budgets)
{
    const auto size = [](std::int64_t bytes) {
        // Testing for more than 0 first keeps negative values away from formatStorageSize(), which
        // would show them as "calculating".
        return bytes > 0 ? formatStorageSize(bytes) : uiText("settings.storage.sizeUnknown");
    };
    // The arguments fill %1 to %4: physical memory, images, volumes, then frames and files.
    return uiText("settings.storage.memory")
        .arg(size(budgets.physicalMemoryBytes), size(budgets.imageBytes), size(budgets.volumeBytes),
             size(budgets.frameAndFileBytes));
}

// Creates the column that holds a section's content. Its layout has to stay a QVBoxLayout, because
// the section builders cast content->layout() to that type without a check.
QWidget* createFixedWidthContent(QWidget* parent, int spacing)
{
    auto* content = new QWidget(parent);
    content->setObjectName(QStringLiteral("settingsSectionContent"));
    // Minimum and maximum are equal, so the column keeps its width whatever the window does; the
    // stretches in addScrollableSectionContainer() take up the rest.
    content->setMinimumWidth(kContentWidth);
    content->setMaximumWidth(kContentWidth);
    content->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return content;
}

// Removes every item of a layout; the widgets go on the next event-loop turn, because the
// rebuild usually runs inside a handler of one of them.
void clearLayoutDeferred(QLayout* layout)
{
    // takeAt() removes the item from the layout and hands it to the caller, so the loop ends when
    // the layout is empty and each item must be deleted here.
    while (QLayoutItem* item = layout->takeAt(0)) {
        // Null for spacers and stretches, which are done with once the item is deleted.
        if (QWidget* widget = item->widget()) {
            // The widget lives on until the event loop runs again. Hidden, it does not show next
            // to its replacement in the meantime.
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
}

} // namespace

// ---- Page frame -----------------------------------------------------------------------------

SettingsPage::SettingsPage(QWidget* parent)
    : QWidget(parent)
{
    setupUi();
}

SettingsPage::~SettingsPage() = default;

void SettingsPage::setupUi()
{
    setObjectName(QStringLiteral("standaloneSettingsPage"));
    // The page must be able to take the focus itself, since captured shortcut keys arrive at its
    // own event handlers.
    setFocusPolicy(Qt::StrongFocus);
    // Set on the page and not on its children, so widgets created by a later rebuild are styled
    // too and this is needed only once.
    setStyleSheet(kPageStyleSheet);
    rebuildContent(0);
}

// Forgets the widgets that a rebuild is about to replace; the list and the pointers do not own
// them. A new member that points to a widget belongs here too, or it would keep pointing to a
// deleted one after the next rebuild.
void SettingsPage::resetWidgetPointers()
{
    sectionButtons.clear();
    detailStack = nullptr;
    shortcutRowsLayout = nullptr;
    storageSummaryLabel = nullptr;
    cacheBudgetsLabel = nullptr;
    languageSelect = nullptr;
    defaultInvertForPtNmSwitch = nullptr;
    rulerVisibleSwitch = nullptr;
    viewportOverlaySwitch = nullptr;
    overlayPatientInfoSwitch = nullptr;
    overlayStudyInfoSwitch = nullptr;
    overlayViewportStatusSwitch = nullptr;
    overlayOrientationMarkerSwitch = nullptr;
    overlayMousePositionSwitch = nullptr;
    overlayMouseValueSwitch = nullptr;
    overlayGroupCard = nullptr;
}

// Replaces the whole page and then shows the section with the given id. Cached data and the id of
// the row being edited are left alone, so a running shortcut capture survives a language change.
void SettingsPage::rebuildContent(int id)
{
    if (QLayout* old = layout()) {
        clearLayoutDeferred(old);
        // Deleted at once, unlike the widgets: a widget can have only one layout, and Qt would
        // refuse the new one while the old one is still installed.
        delete old;
    }
    // Must come before the views are built, because their builders call update methods that write
    // through these pointers.
    resetWidgetPointers();
    auto* pageLayout = new QHBoxLayout(this);
    pageLayout->setContentsMargins(0, 0, 0, 0);
    pageLayout->setSpacing(0);
    pageLayout->addWidget(addSidebarView(this), 0);
    pageLayout->addWidget(addDetailView(this), 1);
    // Last, because it needs both the sidebar buttons and the filled stack.
    selectSection(id);
}

QWidget* SettingsPage::addSidebarView(QWidget* parent)
{
    auto* sidebar = new QWidget(parent);
    sidebar->setObjectName(QStringLiteral("settingsSidebar"));
    sidebar->setFixedWidth(268);
    auto* layout = new QVBoxLayout(sidebar);
    layout->setContentsMargins(14, 18, 14, 18);
    layout->setSpacing(0);

    auto* back = new QPushButton(uiText("settings.nav.back"), sidebar);
    back->setObjectName(QStringLiteral("settingsBackButton"));
    back->setCursor(Qt::PointingHandCursor);
    back->setFocusPolicy(Qt::NoFocus);
    // The lambda reads the member at the time of the click, so a callback installed or replaced
    // after the page was built still takes effect.
    connect(back, &QPushButton::clicked, this, [this] { fire(backClickedCallback); });
    layout->addWidget(back);
    layout->addSpacing(22);

    // These ids must match the ones addDetailView() puts on its pages. They need not be
    // consecutive: there is no section 2.
    const std::array<std::pair<int, const char*>, 3> sections{{
        {0, "settings.tabs.general"},
        {1, "settings.tabs.shortcuts"},
        {3, "settings.tabs.storage"},
    }};
    for (const auto& [id, key] : sections)
        sectionButtons.append(addSectionButton(uiText(key), id, sidebar));
    // as_const keeps the range loop from detaching the Qt list, which would copy it if it were
    // shared.
    for (QAbstractButton* button : std::as_const(sectionButtons)) {
        layout->addWidget(button);
        layout->addSpacing(6);
    }
    layout->addStretch();
    return sidebar;
}

// Creates a sidebar entry that carries its section id both as a property, read by selectSection(),
// and in the click handler.
QAbstractButton* SettingsPage::addSectionButton(const QString& title, int id, QWidget* parent)
{
    auto* button = new QPushButton(title, parent);
    button->setObjectName(QStringLiteral("settingsSectionButton"));
    button->setCheckable(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setFocusPolicy(Qt::NoFocus);
    button->setFixedHeight(38);
    button->setProperty(kSectionIndexProperty, id);
    // A click on the section already shown unchecks its button first, because the button is
    // checkable. selectSection() then sets the check marks of all buttons again, so the entry
    // stays marked.
    connect(button, &QPushButton::clicked, this, [this, id] { selectSection(id); });
    return button;
}

QWidget* SettingsPage::addDetailView(QWidget* parent)
{
    auto* detail = new QWidget(parent);
    detail->setObjectName(QStringLiteral("settingsDetail"));
    auto* layout = new QVBoxLayout(detail);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // Created before the sections, which take it as their parent.
    detailStack = new QStackedWidget(detail);
    layout->addWidget(detailStack, 1);

    // Each page gets its section id as a property. A page without one would read as 0 and be taken
    // for the general section.
    QWidget* general = addGeneralSectionView(detailStack);
    general->setProperty(kSectionIndexProperty, 0);
    detailStack->addWidget(general);
    QWidget* shortcuts = addShortcutSectionView(detailStack);
    shortcuts->setProperty(kSectionIndexProperty, 1);
    detailStack->addWidget(shortcuts);
    QWidget* storage = addStorageSectionView(detailStack);
    storage->setProperty(kSectionIndexProperty, 3);
    detailStack->addWidget(storage);
    return detail;
}

// Wraps a section's content in a vertical scroll area. The alignment decides on which sides
// stretches are placed: centred content gets one on both sides, left-aligned content only after
// it, right-aligned content only before it.
QScrollArea* SettingsPage::addScrollableSectionContainer(QWidget* content, QWidget* parent, Qt::Alignment alignment) const
{
    auto* scroll = new QScrollArea(parent);
    // Lets the inner widget grow with the visible area; without this the stretches would have no
    // spare room with which to place the content.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    auto* inner = new QWidget(scroll);
    auto* layout = new QVBoxLayout(inner);
    // With the content at 720 and margins of 42 on both sides, the inner widget asks for 720 + 42
    // + 42 = 804 pixels of width.
    layout->setContentsMargins(42, 28, 42, 34);
    layout->setSpacing(0);
    // A layout item aligned left, right or centre is asked its height for the whole row's
    // width, not for its own fixed one: wrapped texts would get the height of fewer lines and be
    // cut. Stretches beside the content place it instead, so it is measured at its own width.
    auto* row = new QHBoxLayout();
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    if (alignment & (Qt::AlignRight | Qt::AlignHCenter))
        row->addStretch();
    // Only the vertical part of the alignment is passed on. A horizontal flag here would bring
    // back the wrong height for wrapped texts.
    row->addWidget(content, 0, alignment & Qt::AlignVertical_Mask);
    if (alignment & (Qt::AlignLeft | Qt::AlignHCenter))
        row->addStretch();
    layout->addLayout(row);
    // Takes the spare height below short content, so the content stays at the top.
    layout->addStretch();
    // Qt wants the layout in place before the widget is handed over. From here on the scroll area
    // owns it.
    scroll->setWidget(inner);
    return scroll;
}

// Shows the page whose id property matches and marks the matching button. An id that no page has
// changes neither the page nor the buttons.
void SettingsPage::selectSection(int id)
{
    if (!detailStack)
        return;
    // Searches by property because ids and stack positions differ: id 3 is found at index 2.
    for (int i = 0; i < detailStack->count(); ++i) {
        QWidget* page = detailStack->widget(i);
        if (page->property(kSectionIndexProperty).toInt() != id)
            continue;
        detailStack->setCurrentWidget(page);
        for (QAbstractButton* button : std::as_const(sectionButtons))
            button->setChecked(button->property(kSectionIndexProperty).toInt() == id);
        return;
    }
}

// Returns the section id, not the index in the stack, so the result can go straight to
// selectSection() or rebuildContent(). Without a page it falls back to 0, the general section.
int SettingsPage::currentSectionIndex() const
{
    if (!detailStack || !detailStack->currentWidget())
        return 0;
    return detailStack->currentWidget()->property(kSectionIndexProperty).toInt();
}

void SettingsPage::refreshTexts()
{
    // The current id is read before the rebuild starts, while detailStack still points to the old
    // stack. The new widgets start fresh, so scroll positions are not kept.
    rebuildContent(currentSectionIndex());
}

void SettingsPage::updateSelectedSectionToGeneral()
{
    selectSection(0);
}

// ---- General section ------------------------------------------------------------------------

QWidget* SettingsPage::addGeneralSectionView(QWidget* parent)
{
    QWidget* content = createFixedWidthContent(parent, 14);
    // The cast relies on createFixedWidthContent() installing a QVBoxLayout.
    auto* layout = static_cast<QVBoxLayout*>(content->layout());
    layout->addWidget(createTextLabel(uiText("settings.general.title"), content, QStringLiteral("settingsSectionHeading")));
    layout->addWidget(wrappedTextLabel(uiText("settings.general.subtitle"), content, QStringLiteral("settingsSectionSubheading")));

    QList<SelectOptionSpec> languages;
    for (const services::LanguageOption& option : services::LanguageService::languageOptions()) {
        // Only the automatic choice has a translated caption; the other languages appear under the
        // display name that comes with the option.
        const bool automatic = option.code == QStringLiteral("auto");
        languages.append({option.code, automatic ? uiText("settings.general.language.option.auto") : option.displayName});
    }
    languageSelect = createSelectPreview(generalSettings.language, languages, content);
    // The code is stored before the callback runs. If the host answers with refreshTexts() inside
    // it, the rebuilt selector already starts with the new language.
    languageSelect->valueChosenHandler = [this](const QString& code) {
        generalSettings.language = code;
        fire(languageChangedCallback, code);
    };

    // Describes one switch through member pointers: the flag in the settings, the page's pointer
    // to the button and the callback to fire. One loop can so build and connect all the switches
    // without code for each.
    struct SwitchSpec {
        bool SettingsGeneralData::*flag;
        QPushButton* SettingsPage::*member;
        std::function<void(bool)> SettingsPage::*callback;
        const char* titleKey;
        const char* descriptionKey;
    };
    // The order matters, because the loop below goes by index: 0 and 1 belong to the image card, 2
    // is the overlay master, and 3 to 8 depend on it.
    const std::array<SwitchSpec, 9> switches{{
        {&SettingsGeneralData::defaultInvertForPtNm, &SettingsPage::defaultInvertForPtNmSwitch,
         &SettingsPage::defaultInvertForPtNmChangedCallback, "settings.general.defaultInvertForPtNm.title",
         "settings.general.defaultInvertForPtNm.description"},
        {&SettingsGeneralData::rulerVisible, &SettingsPage::rulerVisibleSwitch, &SettingsPage::rulerVisibleChangedCallback,
         "settings.general.rulerVisible.title", "settings.general.rulerVisible.description"},
        {&SettingsGeneralData::viewportOverlayVisible, &SettingsPage::viewportOverlaySwitch,
         &SettingsPage::viewportOverlayVisibleChangedCallback, "settings.general.viewportOverlay.title",
         "settings.general.viewportOverlay.description"},
        {&SettingsGeneralData::overlayPatientInfoVisible, &SettingsPage::overlayPatientInfoSwitch,
         &SettingsPage::overlayPatientInfoVisibleChangedCallback, "settings.general.overlayPatientInfo.title",
         "settings.general.overlayPatientInfo.description"},
        {&SettingsGeneralData::overlayStudyInfoVisible, &SettingsPage::overlayStudyInfoSwitch,
         &SettingsPage::overlayStudyInfoVisibleChangedCallback, "settings.general.overlayStudyInfo.title",
         "settings.general.overlayStudyInfo.description"},
        {&SettingsGeneralData::overlayViewportStatusVisible, &SettingsPage::overlayViewportStatusSwitch,
         &SettingsPage::overlayViewportStatusVisibleChangedCallback, "settings.general.overlayViewportStatus.title",
         "settings.general.overlayViewportStatus.description"},
        {&SettingsGeneralData::overlayOrientationMarkerVisible, &SettingsPage::overlayOrientationMarkerSwitch,
         &SettingsPage::overlayOrientationMarkerVisibleChangedCallback, "settings.general.overlayOrientationMarker.title",
         "settings.general.overlayOrientationMarker.description"},
        {&SettingsGeneralData::overlayMousePositionVisible, &SettingsPage::overlayMousePositionSwitch,
         &SettingsPage::overlayMousePositionVisibleChangedCallback, "settings.general.overlayMousePosition.title",
         "settings.general.overlayMousePosition.description"},
        {&SettingsGeneralData::overlayMouseValueVisible, &SettingsPage::overlayMouseValueSwitch,
         &SettingsPage::overlayMouseValueVisibleChangedCallback, "settings.general.overlayMouseValue.title",
         "settings.general.overlayMouseValue.description"},
    }};

    QList<StaticSettingRowSpec> imageRows;
    QList<StaticSettingRowSpec> overlayRows;
    for (std::size_t i = 0; i < switches.size(); ++i) {
        const SwitchSpec& rowSpec = switches[i];
        // Tied to the position in the table above. An entry inserted before the master shifts this
        // index and the two comparisons with 2 further down.
        const bool isMaster = i == 2;
        QPushButton* toggle = createSwitchPreview(generalSettings.*rowSpec.flag, content);
        // Stored in the page's own member, through which updateGeneralSettingControls() later
        // reaches the switch.
        this->*rowSpec.member = toggle;
        // Connected after the switch's own visual toggle, so it already shows its new state.
        connect(toggle, &QPushButton::clicked, this, [this, rowSpec, isMaster] {
            // rowSpec refers to a local table that is gone by the time of a click; the capture by
            // value copies the entry. The switch is looked up through the page's member, which may
            // be null and then counts as off.
            QPushButton* member = this->*rowSpec.member;
            generalSettings.*rowSpec.flag = member ? member->isChecked() : false;
            // Only the master affects other rows. They are refreshed before the callback runs, so
            // the host finds the page already consistent.
            if (isMaster)
                updateGeneralSettingControls();
            fire(this->*rowSpec.callback, generalSettings.*rowSpec.flag);
        });
        // For i = 2 this gives a master row that is not dependent, for i = 5 a dependent row that
        // is not the master. The toggle goes in as the row's control.
        StaticSettingRowSpec row{uiText(rowSpec.titleKey), uiText(rowSpec.descriptionKey), onOffText(generalSettings.*rowSpec.flag),
                                 isMaster, i > 2, toggle};
        (i < 2 ? imageRows : overlayRows).append(row);
    }

    // The language row is neither master nor dependent, so its value serves only as information in
    // the spec.
    QWidget* basicCard = createStaticSettingGroupCard(
        uiText("settings.general.group.basic"),
        {{uiText("settings.general.language.title"), uiText("settings.general.language.description"), generalSettings.language,
          false, false, languageSelect}},
        content);
    QWidget* imageCard = createStaticSettingGroupCard(uiText("settings.general.group.imageDisplay"), imageRows, content);
    overlayGroupCard = createStaticSettingGroupCard(uiText("settings.general.group.viewportOverlay"), overlayRows, content);
    // Needs all the switch pointers and overlayGroupCard to be set. If the overlay is hidden, this
    // dims the six dependent rows while their switches keep their own values.
    updateGeneralSettingControls();
    layout->addWidget(basicCard);
    layout->addWidget(imageCard);
    layout->addWidget(overlayGroupCard);
    layout->addStretch();
    return addScrollableSectionContainer(content, parent, Qt::AlignHCenter | Qt::AlignTop);
}

// Takes over a complete set of settings from the host. The switches move without firing their
// changed callbacks, because those hang on clicked.
void SettingsPage::updateGeneralSettings(const SettingsGeneralData& data)
{
    generalSettings = data;
    updateGeneralSettingControls();
}

// Pushes the cached settings into the controls. Members that are null are skipped, and the method
// can be const because it changes only the widgets behind the pointers.
void SettingsPage::updateGeneralSettingControls() const
{
    // Sets the selector only when the value differs, which saves a needless update and repaint.
    if (languageSelect && languageSelect->value() != generalSettings.language) {
        languageSelect->setValue(generalSettings.language);
        languageSelect->update();
    }
    // The pairs must list each switch with its own flag. A new switch has to be added here as well
    // as in the table in addGeneralSectionView(), or host updates would not reach it.
    const std::array<std::pair<QPushButton*, bool>, 9> switches{{
        {defaultInvertForPtNmSwitch, generalSettings.defaultInvertForPtNm},
        {rulerVisibleSwitch, generalSettings.rulerVisible},
        {viewportOverlaySwitch, generalSettings.viewportOverlayVisible},
        {overlayPatientInfoSwitch, generalSettings.overlayPatientInfoVisible},
        {overlayStudyInfoSwitch, generalSettings.overlayStudyInfoVisible},
        {overlayViewportStatusSwitch, generalSettings.overlayViewportStatusVisible},
        {overlayOrientationMarkerSwitch, generalSettings.overlayOrientationMarkerVisible},
        {overlayMousePositionSwitch, generalSettings.overlayMousePositionVisible},
        {overlayMouseValueSwitch, generalSettings.overlayMouseValueVisible},
    }};
    for (const auto& [toggle, checked] : switches)
        updateSwitchPreviewChecked(toggle, checked);
    // Uses the cached flag and not the button, so it is right both after a click and after an
    // update from the host.
    updateOverlayDependentRows(overlayGroupCard, generalSettings.viewportOverlayVisible);
}

// ---- Storage section ------------------------------------------------------------------------

QWidget* SettingsPage::addStorageSectionView(QWidget* parent)
{
    QWidget* content = createFixedWidthContent(parent, 14);
    auto* layout = static_cast<QVBoxLayout*>(content->layout());
    layout->addWidget(createTextLabel(uiText("settings.storage.title"), content, QStringLiteral("settingsSectionHeading")));
    layout->addWidget(wrappedTextLabel(uiText("settings.storage.subtitle"), content, QStringLiteral("settingsSectionSubheading")));

    auto* card = new QWidget(content);
    card->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* cardLayout = new QVBoxLayout(card);
    cardLayout->setContentsMargins(0, 0, 0, 0);
    cardLayout->setSpacing(10);
    auto* table = new QFrame(card);
    table->setObjectName(QStringLiteral("settingsTable"));
    table->setFrameShape(QFrame::NoFrame);
    auto* tableLayout = new QHBoxLayout(table);
    tableLayout->setContentsMargins(22, 18, 22, 18);
    tableLayout->setSpacing(16);

    auto* column = new QWidget(table);
    column->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* columnLayout = new QVBoxLayout(column);
    columnLayout->setContentsMargins(0, 0, 0, 0);
    columnLayout->setSpacing(7);
    columnLayout->addWidget(createTextLabel(uiText("settings.storage.imagingData"), column, QStringLiteral("settingsSectionGroupHeading")));
    // Starts from the cached summary, so a rebuilt page shows the last known figures at once
    // instead of waiting for the next update.
    storageSummaryLabel = createTextLabel(formatStorageSummaryText(storageSummary), column,
                                          QStringLiteral("settingsSettingDescription"));
    storageSummaryLabel->setWordWrap(true);
    columnLayout->addWidget(storageSummaryLabel);
    cacheBudgetsLabel = createTextLabel(formatCacheBudgetText(cacheBudgets), column,
                                        QStringLiteral("settingsSettingDescription"));
    // Replaces the name passed in just above. The style sheet gives both names the same look, and
    // this one tells the budget line apart from the summary.
    cacheBudgetsLabel->setObjectName(QStringLiteral("settingsCacheBudgets"));
    cacheBudgetsLabel->setWordWrap(true);
    columnLayout->addWidget(cacheBudgetsLabel);
    tableLayout->addWidget(column, 1, Qt::AlignVCenter);

    auto* clear = new QPushButton(uiText("settings.storage.clear"), table);
    clear->setObjectName(QStringLiteral("settingsSecondaryActionButton"));
    clear->setCursor(Qt::PointingHandCursor);
    clear->setFocusPolicy(Qt::NoFocus);
    // Only tells the host. The figures on the page change when the host sends a new summary.
    connect(clear, &QPushButton::clicked, this, [this] { fire(storageClearClickedCallback); });
    tableLayout->addWidget(clear, 0, Qt::AlignRight | Qt::AlignVCenter);
    cardLayout->addWidget(table);

    layout->addWidget(card);
    layout->addStretch();
    updateStorageSummaryLabels();
    return addScrollableSectionContainer(content, parent, Qt::AlignHCenter | Qt::AlignTop);
}

// Stored before the labels are touched, so the data is kept for the next rebuild even if no label
// exists right now.
void SettingsPage::updateStorageSummary(const SettingsStorageSummaryData& data)
{
    storageSummary = data;
    updateStorageSummaryLabels();
}

void SettingsPage::updateStorageSummaryLabels() const
{
    // Checked apart from the summary label, and first, so that a missing summary label does not
    // keep the budgets from being updated.
    if (cacheBudgetsLabel)
        cacheBudgetsLabel->setText(formatCacheBudgetText(cacheBudgets));
    if (!storageSummaryLabel)
        return;
    storageSummaryLabel->setText(formatStorageSummaryText(storageSummary));
}

void SettingsPage::updateCacheBudgets(const SettingsCacheBudgetData& data)
{
    cacheBudgets = data;
    // Rewrites the summary line too, from unchanged data, so its text stays the same.
    updateStorageSummaryLabels();
}

// ---- Shortcuts section ----------------------------------------------------------------------

QWidget* SettingsPage::addShortcutSectionView(QWidget* parent)
{
    // Spacing is 30 here against 14 in the other sections, as the header stands above whole groups
    // of rows.
    QWidget* content = createFixedWidthContent(parent, 30);
    auto* layout = static_cast<QVBoxLayout*>(content->layout());

    auto* header = new QWidget(content);
    auto* headerLayout = new QHBoxLayout(header);
    headerLayout->setContentsMargins(0, 0, 0, 0);
    headerLayout->setSpacing(12);
    headerLayout->addWidget(createTextLabel(uiText("settings.shortcuts.title"), header, QStringLiteral("settingsSectionHeading")),
                            1, Qt::AlignLeft | Qt::AlignVCenter);
    headerLayout->addWidget(addShortcutActionsView(header), 0, Qt::AlignRight | Qt::AlignVCenter);

    auto* rowsContainer = new QWidget(content);
    rowsContainer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // Kept as a member because the rows are replaced on their own, without the header or the rest
    // of the page.
    shortcutRowsLayout = new QVBoxLayout(rowsContainer);
    shortcutRowsLayout->setContentsMargins(0, 0, 0, 0);
    shortcutRowsLayout->setSpacing(28);

    layout->addWidget(header);
    layout->addWidget(rowsContainer);
    layout->addStretch(1);
    // Fills the new layout from the cached rows; it has to come after shortcutRowsLayout is set,
    // or it would return at once.
    rebuildShortcutRows();
    return addScrollableSectionContainer(content, parent, Qt::AlignHCenter | Qt::AlignTop);
}

QWidget* SettingsPage::addShortcutActionsView(QWidget* parent)
{
    auto* actions = new QWidget(parent);
    auto* layout = new QHBoxLayout(actions);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    auto* restore = new QPushButton(uiText("settings.shortcuts.restoreDefaults"), actions);
    restore->setObjectName(QStringLiteral("settingsShortcutActionButton"));
    restore->setCursor(Qt::PointingHandCursor);
    restore->setFocusPolicy(Qt::NoFocus);
    restore->setFixedHeight(28);
    // The page does not reset anything itself. It shows the defaults once the host passes them to
    // updateShortcutRows().
    connect(restore, &QPushButton::clicked, this, [this] { fire(restoreDefaultShortcutsClickedCallback); });
    layout->addWidget(restore);
    return actions;
}

// Replaces the rows and decides whether a running capture goes on. It does only if the row being
// edited is still in the list and still marked as capturing; if row "a" was being edited and now
// arrives with capturing false, the id is cleared and keys act normally again.
void SettingsPage::updateShortcutRows(const QList<SettingsShortcutPreviewRowData>& rows)
{
    shortcutRows = rows;
    bool keep = false;
    if (!editingShortcutRowId.isEmpty())
        for (const SettingsShortcutPreviewRowData& row : std::as_const(shortcutRows))
            if (row.id == editingShortcutRowId && row.capturing) {
                keep = true;
                break;
            }
    if (!keep)
        editingShortcutRowId.clear();
    rebuildShortcutRows();
}

// Rebuilds the groups from the cached rows. Does nothing while there is no rows layout, for
// example when the host sends rows during a rebuild.
void SettingsPage::rebuildShortcutRows()
{
    if (!shortcutRowsLayout)
        return;
    // This often runs inside the handler of a button in one of these rows, so the old widgets must
    // outlive the call.
    clearLayoutDeferred(shortcutRowsLayout);
    // The new containers get the widget that owns the layout as their parent.
    QWidget* holder = shortcutRowsLayout->parentWidget();
    const QString other = uiText("settings.shortcuts.group.other");

    // An empty list still shows a heading with an empty card, so the section does not look blank.
    if (shortcutRows.isEmpty()) {
        auto* container = new QWidget(holder);
        auto* layout = new QVBoxLayout(container);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(8);
        layout->addWidget(createTextLabel(other, container, QStringLiteral("settingsSectionGroupHeading")));
        layout->addWidget(addShortcutGroupCard(other, {}, container));
        shortcutRowsLayout->addWidget(container);
        return;
    }

    // QHash has no fixed order, so this list remembers the groups in the order they first appear.
    // Rows titled A, B, A give the keys A, B, with two rows under A.
    QStringList keys;
    QHash<QString, QList<SettingsShortcutPreviewRowData>> groups;
    for (const SettingsShortcutPreviewRowData& row : std::as_const(shortcutRows)) {
        // Rows without a title share one group with rows that already carry the translated "other"
        // title.
        const QString key = row.groupTitle.isEmpty() ? other : row.groupTitle;
        // Must be tested before the next access, because operator[] inserts the key and it would
        // then look known.
        if (!groups.contains(key))
            keys.append(key);
        groups[key].append(row);
    }
    // Groups are recognised by their translated titles. A description therefore appears only if
    // the host supplied the titles in the language now in use.
    const QString common = uiText("settings.shortcuts.group.common");
    const QString image = uiText("settings.shortcuts.group.image");
    for (const QString& key : std::as_const(keys)) {
        auto* container = new QWidget(holder);
        auto* layout = new QVBoxLayout(container);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(6);
        layout->addWidget(createTextLabel(key, container, QStringLiteral("settingsSectionGroupHeading")));
        QString description;
        if (key == common)
            description = uiText("settings.shortcuts.group.common.description");
        else if (key == image)
            description = uiText("settings.shortcuts.group.image.description");
        if (!description.isEmpty()) {
            layout->addWidget(createTextLabel(description, container, QStringLiteral("settingsSectionGroupDescription")));
            layout->addSpacing(2);
        }
        layout->addWidget(addShortcutGroupCard(key, groups.value(key), container));
        shortcutRowsLayout->addWidget(container);
    }
}

// Builds the framed table of one group. A conflict label, if there is one, stands between the
// texts and the shortcut. An empty list gives just the frame.
QFrame* SettingsPage::addShortcutGroupCard(const QString&, const QList<SettingsShortcutPreviewRowData>& rows,
                                           QWidget* parent)
{
    auto* card = new QFrame(parent);
    card->setObjectName(QStringLiteral("settingsTable"));
    card->setFrameShape(QFrame::NoFrame);
    card->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* cardLayout = new QVBoxLayout(card);
    cardLayout->setContentsMargins(0, 0, 0, 0);
    cardLayout->setSpacing(0);

    for (const SettingsShortcutPreviewRowData& row : rows) {
        auto* rowWidget = new QWidget(card);
        rowWidget->setFixedHeight(58);
        auto* rowLayout = new QHBoxLayout(rowWidget);
        rowLayout->setContentsMargins(14, 0, 14, 0);
        rowLayout->setSpacing(12);

        auto* column = new QWidget(rowWidget);
        auto* columnLayout = new QVBoxLayout(column);
        columnLayout->setContentsMargins(0, 0, 0, 0);
        columnLayout->setSpacing(4);
        columnLayout->addWidget(createTextLabel(row.title, column, QStringLiteral("settingsRowTitle")));
        // Without a description the title is alone in the column and is centred in the row; an
        // empty label would push it up.
        if (!row.description.isEmpty())
            columnLayout->addWidget(createTextLabel(row.description, column, QStringLiteral("settingsShortcutDescription")));
        rowLayout->addWidget(column, 1, Qt::AlignVCenter);

        if (row.conflict)
            rowLayout->addWidget(createTextLabel(uiText("settings.shortcuts.conflict"), rowWidget, QStringLiteral("settingsConflictLabel")),
                                 0, Qt::AlignRight | Qt::AlignVCenter);
        rowLayout->addWidget(addShortcutValueView(row, rowWidget), 0, Qt::AlignRight | Qt::AlignVCenter);
        cardLayout->addWidget(rowWidget);
    }
    return card;
}

// Builds the right-hand side of a row in one of two forms: two selectors for a pointer action, or
// keycaps with an optional pointer pill and a change button.
QWidget* SettingsPage::addShortcutValueView(const SettingsShortcutPreviewRowData& row, QWidget* parent)
{
    auto* value = new QWidget(parent);
    value->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    auto* layout = new QHBoxLayout(value);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    layout->addStretch(1);
    // The handlers outlive this call, and the row refers to list data that the next
    // updateShortcutRows() replaces, so they capture a copy of the id.
    const QString id = row.id;

    if (row.pointerRow) {
        QList<ShortcutSelectOption> modifiers;
        // The third field is an icon name, left empty because modifiers have no icon.
        for (const auto& [optionValue, caption] : row.modifierOptions)
            modifiers.append({optionValue, caption, QString()});
        auto* modifier = new ShortcutSelectButton(modifiers, row.modifierValue, value);
        // 52 pixels cut captions such as "Shift"; the selector grows to fit its longest one.
        modifier->setFixedSize(modifier->fittingWidth(52), 28);
        modifier->setCursor(Qt::PointingHandCursor);
        modifier->setFocusPolicy(Qt::NoFocus);
        modifier->setAttribute(Qt::WA_Hover);
        // Reports the row id and the chosen value but does not write to shortcutRows, so the
        // cached rows change only when the host sends new ones.
        modifier->valueChosenHandler = [this, id](int chosen) { fire(pointerModifierChangedCallback, id, chosen); };
        layout->addWidget(modifier, 0, Qt::AlignVCenter);

        QList<ShortcutSelectOption> actions;
        // Option value 1 gets the right-click icon and every other value the left-click icon.
        for (const auto& [optionValue, caption] : row.actionOptions)
            actions.append({optionValue, caption,
                            optionValue == 1 ? QStringLiteral("mouse_right_click_outline.svg")
                                             : QStringLiteral("mouse_left_click_outline.svg")});
        auto* action = new ShortcutSelectButton(actions, row.actionValue, value);
        action->setFixedSize(action->fittingWidth(116), 28);
        // A locked action still shows its value; the cursor set below matches, so it does not look
        // clickable.
        action->setEnabled(row.actionEnabled);
        action->setCursor(row.actionEnabled ? Qt::PointingHandCursor : Qt::ArrowCursor);
        action->setFocusPolicy(Qt::NoFocus);
        action->setAttribute(Qt::WA_Hover);
        action->valueChosenHandler = [this, id](int chosen) { fire(pointerActionChangedCallback, id, chosen); };
        layout->addWidget(action, 0, Qt::AlignVCenter);
        // A pointer row ends here, so it never gets keycaps or a change button, whatever
        // row.changeable says.
        return value;
    }

    auto* holder = new QWidget(value);
    holder->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    auto* holderLayout = new QHBoxLayout(holder);
    holderLayout->setContentsMargins(0, 0, 0, 0);
    holderLayout->setSpacing(0);
    holderLayout->addStretch(1);
    auto* strip = new QWidget(holder);
    auto* stripLayout = new QHBoxLayout(strip);
    stripLayout->setContentsMargins(0, 0, 0, 0);
    stripLayout->setSpacing(6);
    // Ready-made keycap texts take precedence; the shortcut text is split only when there are
    // none.
    const QStringList keys = row.keycapTexts.isEmpty() ? splitShortcutTextToKeys(row.shortcutText) : row.keycapTexts;
    for (const QString& key : keys)
        stripLayout->addWidget(createShortcutKeycap(key, strip), 0, Qt::AlignRight | Qt::AlignVCenter);
    // The pill follows the keycaps in the same strip, so a combination of keys and a pointer
    // gesture reads from left to right.
    if (!row.pointerText.isEmpty()) {
        auto* pill = new QWidget(strip);
        pill->setObjectName(QStringLiteral("settingsShortcutPointerPill"));
        pill->setFixedHeight(28);
        auto* pillLayout = new QHBoxLayout(pill);
        pillLayout->setContentsMargins(9, 0, 10, 0);
        pillLayout->setSpacing(5);
        // The icon is optional; without it the pill holds only the text.
        if (!row.pointerIconName.isEmpty()) {
            auto* icon = new QLabel(pill);
            icon->setObjectName(QStringLiteral("settingsShortcutPointerIcon"));
            icon->setFixedSize(14, 14);
            icon->setAlignment(Qt::AlignCenter);
            icon->setPixmap(tintedSvgPixmap(row.pointerIconName, QSize(14, 14), QColor(QStringLiteral("#D7DCE2")),
                                            pill->devicePixelRatioF()));
            pillLayout->addWidget(icon, 0, Qt::AlignVCenter);
        }
        pillLayout->addWidget(createTextLabel(row.pointerText, pill, QStringLiteral("settingsShortcutPointerText")), 0,
                              Qt::AlignVCenter);
        stripLayout->addWidget(pill, 0, Qt::AlignRight | Qt::AlignVCenter);
    }
    holderLayout->addWidget(strip, 0, Qt::AlignRight | Qt::AlignVCenter);
    layout->addWidget(holder, 0, Qt::AlignVCenter);

    if (row.changeable) {
        // The caption comes from the row data, not from the click. The button asks for a key press
        // once the host has sent the row back with capturing set.
        auto* change = new ShortcutActionButton(
            row.capturing ? uiText("settings.shortcuts.pressShortcut") : uiText("settings.shortcuts.change"), value);
        // One fixed size for both captions, so the keycaps beside the button do not move when
        // capture starts.
        change->setFixedSize(96, 28);
        change->setCursor(Qt::PointingHandCursor);
        change->setFocusPolicy(Qt::NoFocus);
        change->setAttribute(Qt::WA_Hover);
        change->clickedHandler = [this, id] {
            // Must be set before the callback. The host may call updateShortcutRows() from inside
            // it, which keeps the capture going only for an id that is already known. That call
            // also replaces this button, whose deferred deletion lets the handler run to its end.
            editingShortcutRowId = id;
            fire(shortcutChangeClickedCallback, id);
            // Key presses reach keyPressEvent only while the page has the focus.
            setFocus(Qt::MouseFocusReason);
        };
        layout->addWidget(change, 0, Qt::AlignVCenter);
    }
    return value;
}

bool SettingsPage::capturingShortcutKey() const
{
    // Both are needed: a row being edited, and a host callback to take the key. Without the
    // callback, keys keep their usual meaning even if a row id is set.
    return !editingShortcutRowId.isEmpty() && shortcutKeyPressedCallback;
}

// Steps in ahead of QWidget::event(), which would otherwise use Tab for moving the focus before
// keyPressEvent() sees it.
bool SettingsPage::event(QEvent* event)
{
    if (capturingShortcutKey()) {
        // The key being assigned (Down, Ctrl+L) is not a command: no window shortcut takes it.
        if (event->type() == QEvent::ShortcutOverride) {
            event->accept();
            // Accepting the override makes Qt deliver the key as an ordinary key press, which the
            // next branch picks up.
            return true;
        }
        // Tab and Backtab too reach the capture instead of moving the focus.
        if (event->type() == QEvent::KeyPress) {
            // The cast is valid because the type was just checked. Returning true stops further
            // handling, whatever the key was.
            keyPressEvent(static_cast<QKeyEvent*>(event));
            return true;
        }
    }
    // All other events, and key events outside a capture, take the usual path.
    return QWidget::event(event);
}

void SettingsPage::keyPressEvent(QKeyEvent* event)
{
    if (capturingShortcutKey()) {
        // A copy, because the host may call updateShortcutRows() from the callback, and that can
        // clear the member while the id is still in use.
        const QString id = editingShortcutRowId;
        // Each press is passed on, including a modifier key pressed alone, so the host decides
        // when a combination is complete. The capture does not end here but when the host sends
        // rows without the capturing mark.
        fire(shortcutKeyPressedCallback, id, event->key(), event->modifiers());
        event->accept();
        return;
    }
    // Outside a capture the base class handles the key, and Qt offers an ignored one to the parent
    // widget.
    QWidget::keyPressEvent(event);
}

// ---- Callback setters -----------------------------------------------------------------------

void SettingsPage::updateBackClickedCallback(std::function<void()> callback) { backClickedCallback = std::move(callback); }
// As with the other setters, a new callback replaces the old one and an empty one turns the
// notification off. They can be called at any time, since the handlers read the member when the
// event happens.
void SettingsPage::updateStorageClearClickedCallback(std::function<void()> callback)
{
    storageClearClickedCallback = std::move(callback);
}
// Called with the row id after the page has noted that row as being edited.
void SettingsPage::updateShortcutChangeClickedCallback(std::function<void(const QString&)> callback)
{
    shortcutChangeClickedCallback = std::move(callback);
}
// This callback also acts as a switch: while it is empty, capturingShortcutKey() is false and no
// key is captured.
void SettingsPage::updateShortcutKeyPressedCallback(std::function<void(const QString&, int, Qt::KeyboardModifiers)> callback)
{
    shortcutKeyPressedCallback = std::move(callback);
}
// Receives the row id and the value of the chosen modifier option, not its position in the list.
void SettingsPage::updatePointerModifierChangedCallback(std::function<void(const QString&, int)> callback)
{
    pointerModifierChangedCallback = std::move(callback);
}
// Receives the row id and the value of the chosen action option.
void SettingsPage::updatePointerActionChangedCallback(std::function<void(const QString&, int)> callback)
{
    pointerActionChangedCallback = std::move(callback);
}
void SettingsPage::updateRestoreDefaultShortcutsClickedCallback(std::function<void()> callback)
{
    restoreDefaultShortcutsClickedCallback = std::move(callback);
}
// Runs after the dependent rows have been dimmed or restored to match the new value.
void SettingsPage::updateViewportOverlayVisibleChangedCallback(std::function<void(bool)> callback)
{
    viewportOverlayVisibleChangedCallback = std::move(callback);
}
// Gets the language code, or "auto" for the automatic choice. By then the page has already stored
// it.
void SettingsPage::updateLanguageChangedCallback(std::function<void(const QString&)> callback)
{
    languageChangedCallback = std::move(callback);
}
// This and the switch callbacks below fire only on clicks, with the state after the click, and not
// when the host calls updateGeneralSettings(). A host can so write settings back without causing a
// loop.
void SettingsPage::updateDefaultInvertForPtNmChangedCallback(std::function<void(bool)> callback)
{
    defaultInvertForPtNmChangedCallback = std::move(callback);
}
void SettingsPage::updateRulerVisibleChangedCallback(std::function<void(bool)> callback)
{
    rulerVisibleChangedCallback = std::move(callback);
}
// This one and the five below belong to switches that depend on the overlay master. While the
// overlay is hidden, their buttons let clicks through and these callbacks stay silent.
void SettingsPage::updateOverlayPatientInfoVisibleChangedCallback(std::function<void(bool)> callback)
{
    overlayPatientInfoVisibleChangedCallback = std::move(callback);
}
void SettingsPage::updateOverlayStudyInfoVisibleChangedCallback(std::function<void(bool)> callback)
{
    overlayStudyInfoVisibleChangedCallback = std::move(callback);
}
void SettingsPage::updateOverlayViewportStatusVisibleChangedCallback(std::function<void(bool)> callback)
{
    overlayViewportStatusVisibleChangedCallback = std::move(callback);
}
void SettingsPage::updateOverlayOrientationMarkerVisibleChangedCallback(std::function<void(bool)> callback)
{
    overlayOrientationMarkerVisibleChangedCallback = std::move(callback);
}
void SettingsPage::updateOverlayMousePositionVisibleChangedCallback(std::function<void(bool)> callback)
{
    overlayMousePositionVisibleChangedCallback = std::move(callback);
}
void SettingsPage::updateOverlayMouseValueVisibleChangedCallback(std::function<void(bool)> callback)
{
    overlayMouseValueVisibleChangedCallback = std::move(callback);
}
