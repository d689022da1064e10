/*
 * Builds the strip that shows the current group mode, opens the mode menu and holds the search
 * field with its help button. User input leaves through two stored callbacks: typed text goes to
 * the search handler, and a menu choice goes through applyChosenGroupMode to the group mode
 * handler. State pushed in with update changes the label without calling back. One eventFilter
 * serves the help button, the search field and, while that field has focus, the whole application,
 * so that a press elsewhere ends the search. Texts are copied into the widgets when set, so a
 * language change needs a call to refreshTexts.
 */
#include "ui/standalone_series_search_header.h"

#include "common/utils/resource_paths.h"
#include "services/language_service.h"

#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>

namespace {

// Looks the key up at every call, so the result follows the language in force at that moment. Keys
// must be plain Latin-1.
QString uiText(const char* key)
{
    return services::LanguageService::instance().text(QString::fromLatin1(key));
}

} // namespace

QString StandaloneSeriesSearchHeader::groupModeText(StandaloneSeriesGroupMode mode)
{
    // The case numbers are the enum's own values: 1 is Patient, 2 is Modality, 3 is Time. Study
    // (0) and any value outside the enum take the default branch, so a new mode needs its own case
    // here or it is labelled as Study.
    switch (static_cast<int>(mode)) {
    case 1: return uiText("left.group.patient");
    case 2: return uiText("left.group.modality");
    case 3: return uiText("left.group.time");
    default: return uiText("left.group.study");
    }
}

// Builds both rows and then connects the signals. The callbacks are still empty here and may be
// set later, or not at all, because each one is tested before it is called.
StandaloneSeriesSearchHeader::StandaloneSeriesSearchHeader(QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("standaloneSeriesSearchHeader"));
    setAttribute(Qt::WA_StyledBackground, false);
    setFixedHeight(68);
    setStyleSheet(QStringLiteral("#standaloneSeriesSearchHeader {  background: transparent;  border: none;}"));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 7, 8, 5);
    layout->setSpacing(5);

    auto* topRow = new QWidget(this);
    topRow->setObjectName(QStringLiteral("standaloneSeriesSearchHeaderTopRow"));
    topRow->setAttribute(Qt::WA_StyledBackground, false);
    topRow->setFixedHeight(24);
    topRow->setStyleSheet(
        QStringLiteral("#standaloneSeriesSearchHeaderTopRow {  background: transparent;  border: none;}"));
    auto* topLayout = new QHBoxLayout(topRow);
    topLayout->setContentsMargins(0, 0, 0, 0);
    topLayout->setSpacing(6);

    groupModeLabel = new QLabel(groupModeText(groupMode), topRow);
    groupModeLabel->setObjectName(QStringLiteral("standaloneSeriesGroupModeLabel"));
    groupModeLabel->setMinimumHeight(20);
    groupModeLabel->setStyleSheet(
        QStringLiteral("color: #D7DCE2; font-size: 13px; font-weight: 600; background: transparent;"));
    // The stretch added after the label takes the spare width, which keeps the mode button at the
    // right edge however long the translated mode name is.
    topLayout->addWidget(groupModeLabel, 0, Qt::AlignLeft | Qt::AlignVCenter);
    topLayout->addStretch();

    groupModeButton = new QPushButton(topRow);
    groupModeButton->setObjectName(QStringLiteral("standaloneSeriesGroupModeButton"));
    groupModeButton->setFixedSize(20, 20);
    groupModeButton->setCursor(Qt::PointingHandCursor);
    // Without focus on click, opening the menu does not by itself take the keyboard focus from the
    // search field.
    groupModeButton->setFocusPolicy(Qt::NoFocus);
    const QString treeIcon = common::utils::resolveIconPath(QStringLiteral("icon_folder_tree.svg"));
    if (!treeIcon.isEmpty())
        groupModeButton->setIcon(QIcon(treeIcon));
    groupModeButton->setIconSize(QSize(14, 14));
    groupModeButton->setToolTip(uiText("left.group.tooltip"));
    groupModeButton->setStyleSheet(QStringLiteral(
        "QPushButton {  background-color: transparent;  border: none;  border-radius: 4px;  padding: 0;}"
        "QPushButton:hover { background-color: rgba(122, 135, 148, 0.14); }"
        "QPushButton:pressed { background-color: rgba(122, 135, 148, 0.20); }"));
    topLayout->addWidget(groupModeButton, 0, Qt::AlignRight | Qt::AlignVCenter);
    QObject::connect(groupModeButton, &QPushButton::clicked, this, [this] { showGroupModeMenu(); });
    layout->addWidget(topRow);

    searchBox = new QWidget(this);
    searchBox->setObjectName(QStringLiteral("standaloneSeriesSearchBox"));
    // A plain QWidget needs this attribute for its style sheet background and border to be painted
    // reliably.
    searchBox->setAttribute(Qt::WA_StyledBackground);
    searchBox->setFixedHeight(28);
    searchBox->setStyleSheet(QStringLiteral(
        "#standaloneSeriesSearchBox {  background-color: #0E1114;  border: 1px solid rgba(122, 135, 148, 0.20);"
        "  border-radius: 4px;}"));
    auto* boxLayout = new QHBoxLayout(searchBox);
    boxLayout->setContentsMargins(7, 0, 8, 0);
    boxLayout->setSpacing(4);

    auto* magnifier = new QLabel(searchBox);
    magnifier->setObjectName(QStringLiteral("standaloneSeriesSearchIcon"));
    magnifier->setFixedSize(13, 13);
    magnifier->setStyleSheet(QStringLiteral("background: transparent;"));
    const QString searchIcon = common::utils::resolveIconPath(QStringLiteral("icon_search.svg"));
    if (!searchIcon.isEmpty())
        magnifier->setPixmap(QIcon(searchIcon).pixmap(13, 13));
    boxLayout->addWidget(magnifier, 0, Qt::AlignVCenter);

    searchEdit = new QLineEdit(searchBox);
    searchEdit->setObjectName(QStringLiteral("standaloneSeriesSearchEdit"));
    searchEdit->setFixedHeight(24);
    searchEdit->setPlaceholderText(uiText("left.search.placeholder"));
    searchEdit->setFrame(false);
    searchEdit->setFocusPolicy(Qt::StrongFocus);
    searchEdit->setStyleSheet(QStringLiteral(
        "QLineEdit {  background: transparent;  border: none;  color: #D7DCE2;  font-size: 12px;  padding: 0;}"
        "QLineEdit::placeholder { color: #5F6B76; }"));
    // Qt style sheets ignore ::placeholder; the palette carries the placeholder colour.
    QPalette editPalette = searchEdit->palette();
    editPalette.setColor(QPalette::PlaceholderText, QColor(QStringLiteral("#5F6B76")));
    searchEdit->setPalette(editPalette);
    boxLayout->addWidget(searchEdit, 1);

    searchHelpButton = new QToolButton(searchBox);
    searchHelpButton->setObjectName(QStringLiteral("standaloneSeriesSearchHelpButton"));
    searchHelpButton->setFixedSize(18, 18);
    searchHelpButton->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    searchHelpButton->setCursor(Qt::ArrowCursor);
    // Keeps a click on the help button from taking focus out of the search field, which would also
    // end the dismiss filter.
    searchHelpButton->setFocusPolicy(Qt::NoFocus);
    searchHelpButton->setToolButtonStyle(Qt::ToolButtonIconOnly);
    searchHelpButton->setIcon(buildSearchHelpIcon(false));
    searchHelpButton->setIconSize(QSize(13, 13));
    searchHelpButton->setToolTip(uiText("left.search.tooltip"));
    searchHelpButton->setStyleSheet(QStringLiteral(
        "QToolButton {  background-color: transparent;  border: none;  border-radius: 3px;  padding: 0;}"
        "QToolButton:hover { background-color: transparent; }QToolButton:pressed { background-color: transparent; }"));
    boxLayout->addWidget(searchHelpButton, 0, Qt::AlignVCenter);
    layout->addWidget(searchBox);

    // These two filters stay for the life of the header. The filter on the application comes and
    // goes with the focus of the search field, and it is the field's own filter that reports the
    // focus changes.
    searchHelpButton->installEventFilter(this);
    searchEdit->installEventFilter(this);

    QObject::connect(searchEdit, &QLineEdit::textChanged, this, [this](const QString& text) {
        if (searchTextChangedHandler)
            searchTextChangedHandler(text);
    });
    // Return does not start a search, since the handler has already received each text change. It
    // gives up the focus, and the resulting FocusOut removes the application filter.
    QObject::connect(searchEdit, &QLineEdit::returnPressed, this, [this] {
        if (searchEdit->hasFocus())
            searchEdit->clearFocus();
    });
}

StandaloneSeriesSearchHeader::~StandaloneSeriesSearchHeader()
{
    // The application outlives this widget, so its filter is taken off before the members that
    // eventFilter reads are destroyed.
    removeSearchDismissEventFilter();
    // The help label is a top-level window without a parent, so Qt's parent-child cleanup does not
    // reach it and it must be deleted here.
    if (searchHelpTooltip)
        searchHelpTooltip->deleteLater();
    groupModeChangedHandler = nullptr;
    searchTextChangedHandler = nullptr;
}

void StandaloneSeriesSearchHeader::setSearchTextChangedHandler(std::function<void(const QString&)> handler)
{
    searchTextChangedHandler = std::move(handler);
}

void StandaloneSeriesSearchHeader::setGroupModeChangedHandler(std::function<void(StandaloneSeriesGroupMode)> handler)
{
    groupModeChangedHandler = std::move(handler);
}

// Takes over the panel's state without calling groupModeChangedHandler, so the panel can push its
// state back from inside that handler without a loop. An empty title falls back to the translated
// name of the mode. This overload hides QWidget::update, so a repaint request must name the base
// class.
void StandaloneSeriesSearchHeader::update(const StandaloneSeriesSearchHeaderState& state)
{
    groupMode = state.groupMode;
    if (groupModeLabel)
        groupModeLabel->setText(state.groupModeTitle.isEmpty() ? groupModeText(groupMode) : state.groupModeTitle);
}

// Clearing goes through the field's textChanged signal, so the search handler is called with an
// empty text, just as if the user had deleted it.
void StandaloneSeriesSearchHeader::clearSearchText() const
{
    if (searchEdit && !searchEdit->text().isEmpty())
        searchEdit->clear();
}

void StandaloneSeriesSearchHeader::refreshTexts()
{
    // Writes the mode's own name, so a special title given earlier through update has to be pushed
    // again after a language change.
    if (groupModeLabel)
        groupModeLabel->setText(groupModeText(groupMode));
    if (groupModeButton)
        groupModeButton->setToolTip(uiText("left.group.tooltip"));
    if (searchEdit)
        searchEdit->setPlaceholderText(uiText("left.search.placeholder"));
    if (searchHelpButton)
        searchHelpButton->setToolTip(uiText("left.search.tooltip"));
    // The help label exists once it has been shown for the first time. If it is open now, the new
    // text may need another size.
    if (searchHelpTooltip) {
        searchHelpTooltip->setText(uiText("left.search.tooltip"));
        searchHelpTooltip->adjustSize();
    }
}

void StandaloneSeriesSearchHeader::clearSearchFocus() const
{
    if (searchEdit && searchEdit->hasFocus())
        searchEdit->clearFocus();
}

// The flag pairs one install with one removal, so repeated FocusIn events have no further effect.
// Without an application object nothing is installed and the flag stays false.
void StandaloneSeriesSearchHeader::installSearchDismissEventFilter()
{
    if (searchDismissFilterInstalled || !QCoreApplication::instance())
        return;
    QCoreApplication::instance()->installEventFilter(this);
    searchDismissFilterInstalled = true;
}

// May be called at any time, and does nothing unless the filter is installed. FocusOut can reach
// eventFilter twice, once through the application filter and once through the field's own; the
// flag turns the second call into a no-op.
void StandaloneSeriesSearchHeader::removeSearchDismissEventFilter()
{
    if (!searchDismissFilterInstalled)
        return;
    if (QCoreApplication::instance())
        QCoreApplication::instance()->removeEventFilter(this);
    searchDismissFilterInstalled = false;
}

// Walks up the parent chain, so the magnifier and the help button count as part of the search area
// because they are children of searchBox. A null widget, as for a press outside the application's
// windows, gives false.
bool StandaloneSeriesSearchHeader::isSearchAreaWidget(const QWidget* widget) const
{
    for (const QWidget* w = widget; w; w = w->parentWidget())
        if (w == searchBox || w == searchEdit)
            return true;
    return false;
}

void StandaloneSeriesSearchHeader::updateSearchHelpIcon(bool hovered) const
{
    if (searchHelpButton)
        searchHelpButton->setIcon(buildSearchHelpIcon(hovered));
}

// Choosing the current mode again changes nothing and calls nobody. Otherwise the mode and label
// are set before the handler runs, so a handler that calls update or refreshTexts finds the new
// mode in place.
void StandaloneSeriesSearchHeader::applyChosenGroupMode(StandaloneSeriesGroupMode mode)
{
    if (mode == groupMode)
        return;
    groupMode = mode;
    if (groupModeLabel)
        groupModeLabel->setText(groupModeText(mode));
    if (groupModeChangedHandler)
        groupModeChangedHandler(mode);
}

void StandaloneSeriesSearchHeader::showGroupModeMenu()
{
    if (!groupModeButton)
        return;
    QMenu menu(groupModeButton);
    menu.setObjectName(QStringLiteral("standaloneSeriesGroupModeMenu"));
    menu.setStyleSheet(QStringLiteral(
        "QMenu {  background-color: #22272B;  border: 1px solid rgba(122, 135, 148, 0.22);  border-radius: 6px;"
        "  padding: 4px;  color: #D7DCE2;}QMenu::item {  min-width: 104px;  padding: 6px 22px 6px 10px;"
        "  border-radius: 4px;  font-size: 12px;}QMenu::item:selected { background-color: rgba(122, 135, 148, 0.18); }"
        "QMenu::indicator { width: 12px; height: 12px; }"));
    // The menu is built anew at each opening, so the check mark and the translated names are
    // current. Each action carries its mode as an int, which is turned back into the enum after
    // the choice.
    for (const auto mode : {StandaloneSeriesGroupMode::Study, StandaloneSeriesGroupMode::Patient,
                            StandaloneSeriesGroupMode::Modality, StandaloneSeriesGroupMode::Time}) {
        QAction* action = menu.addAction(groupModeText(mode));
        action->setCheckable(true);
        action->setChecked(mode == groupMode);
        action->setData(static_cast<int>(mode));
    }
    // Blocks in its own event loop until the menu closes, 4 pixels below the button. The result is
    // null when the user dismisses it, and the mode then stays as it was.
    QAction* chosen = menu.exec(groupModeButton->mapToGlobal(QPoint(0, groupModeButton->height() + 4)));
    if (chosen)
        applyChosenGroupMode(static_cast<StandaloneSeriesGroupMode>(chosen->data().toInt()));
}

void StandaloneSeriesSearchHeader::showSearchHelpTooltip() const
{
    if (!searchHelpButton)
        return;
    // Created at first use and then kept for reuse; the member is mutable so that this const
    // method can fill it. Showing without activation leaves the keyboard focus where it is.
    if (!searchHelpTooltip) {
        searchHelpTooltip = new QLabel(nullptr, Qt::ToolTip | Qt::FramelessWindowHint);
        searchHelpTooltip->setObjectName(QStringLiteral("standaloneSeriesSearchHelpTooltip"));
        searchHelpTooltip->setAttribute(Qt::WA_ShowWithoutActivating);
        searchHelpTooltip->setWordWrap(false);
        searchHelpTooltip->setStyleSheet(QStringLiteral(
            "#standaloneSeriesSearchHelpTooltip {  background-color: #1D2226;  border: 1px solid rgba(122, 135, 148, "
            "0.48);  color: #D7DCE2;  font-size: 12px;  font-weight: 600;  padding: 3px 5px;}"));
    }
    // The text is set again at each showing to follow the language, and the size is fitted before
    // the window is moved and shown.
    searchHelpTooltip->setText(uiText("left.search.tooltip"));
    searchHelpTooltip->adjustSize();
    searchHelpTooltip->move(searchHelpButton->mapToGlobal(QPoint(0, searchHelpButton->height() + 4)));
    searchHelpTooltip->show();
}

QIcon StandaloneSeriesSearchHeader::buildSearchHelpIcon(bool hovered) const
{
    const QString path = common::utils::resolveIconPath(QStringLiteral("icon_info.svg"));
    if (path.isEmpty())
        return {};
    // The pixmap is made in device pixels but painted in logical ones. At a ratio of 1.5 the side
    // is 19.5, rounded to 20 pixels, while the drawing code still works in a 13 by 13 square.
    const qreal ratio = devicePixelRatioF();
    const int side = static_cast<int>(std::lround(ratio * 13));
    QPixmap pixmap(side, side);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    {
        // The inner scope ends the painter before the pixmap is copied into the icon; a pixmap
        // should not be copied while it is being painted on.
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        const QRect target(0, 0, 13, 13);
        QIcon(path).paint(&painter, target, Qt::AlignCenter, QIcon::Normal, QIcon::Off);
        // SourceIn keeps the alpha already drawn and replaces the colour, so the fill tints the
        // icon's shape and leaves the transparent surroundings empty.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(target, QColor(hovered ? QStringLiteral("#20D7E5") : QStringLiteral("#EAFBFF")));
    }
    return QIcon(pixmap);
}

bool StandaloneSeriesSearchHeader::eventFilter(QObject* watched, QEvent* event)
{
    // Enter, Leave and ToolTip are consumed here. Passing ToolTip on would let Qt show its
    // standard tooltip on top of the header's own label.
    if (searchHelpButton && watched == searchHelpButton) {
        switch (event->type()) {
        case QEvent::Enter:
            updateSearchHelpIcon(true);
            showSearchHelpTooltip();
            return true;
        case QEvent::Leave:
            updateSearchHelpIcon(false);
            if (searchHelpTooltip)
                searchHelpTooltip->hide();
            return true;
        case QEvent::ToolTip:
            showSearchHelpTooltip();
            return true;
        default:
            return QWidget::eventFilter(watched, event);
        }
    }
    // Events of the field itself return from this branch, so a press inside it never reaches the
    // dismiss check below.
    if (searchEdit && watched == searchEdit) {
        if (event->type() == QEvent::FocusIn)
            installSearchDismissEventFilter();
        else if (event->type() == QEvent::FocusOut)
            removeSearchDismissEventFilter();
        return QWidget::eventFilter(watched, event);
    }
    if (searchDismissFilterInstalled && searchEdit && searchEdit->hasFocus()
        && event->type() == QEvent::MouseButtonPress) {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        // The widget is looked up by screen position, since the application filter sees events for
        // all kinds of objects, and watched need not be the widget under the pointer.
        const QWidget* target = QApplication::widgetAt(mouse->globalPosition().toPoint());
        if (!isSearchAreaWidget(target))
            searchEdit->clearFocus();
    }
    // The press is not consumed, so the same click that ends the search also acts on whatever was
    // clicked.
    return QWidget::eventFilter(watched, event);
}
