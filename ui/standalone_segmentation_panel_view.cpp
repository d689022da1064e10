/*
 * Shows the segmentations as a scrolling list of painted cards under a small header, and turns
 * clicks on them into callbacks. updateSegmentations stores the data; refreshSegmentationCards
 * rebuilds the model rows from it and from the view's own state (expanded, hovered, armed for
 * deletion, edited), which item roles carry to the delegate. Mouse events of the list's viewport
 * pass through eventFilter to updateHoverState and handleListClick, which ask the delegate what
 * lies under the point. While the pointer is over the list, shown cards keep their places and
 * removed ones leave gaps; once it has gone, another rebuild closes the list up.
 */
#include "ui/standalone_segmentation_panel_view.h"

#include "services/language_service.h"
#include "ui/second_press_guard.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QElapsedTimer>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScopedValueRollback>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <cmath>
#include <utility>

namespace {

// Looked up anew on each call, so a caller that sets its texts again after a language change gets
// the new language. Keys must be Latin-1.
QString text(const char* key)
{
    return services::LanguageService::instance().text(QString::fromLatin1(key));
}

// A QSet has no defined order, so the result is fit for membership tests but not for anything that
// depends on position.
QStringList stringSetToList(const QSet<QString>& set)
{
    return QStringList(set.cbegin(), set.cend());
}

// Which element comes back is undefined for a larger set. The delete set it is used on holds one
// key at most, because handleListClick clears it before each insert.
QString firstOrEmpty(const QSet<QString>& set)
{
    return set.isEmpty() ? QString() : *set.cbegin();
}

// Every card and segment key of a list, in order.
QStringList segmentKeysOf(const services::models::SegmentationListData& data)
{
    // A card's id is followed by the keys of its segments, so two such lists differ when something
    // was added, removed or reordered, but not when a name or a visibility changed.
    QStringList keys;
    for (const services::models::SegmentationEntity& entity : data.segmentations) {
        keys.append(entity.segmentationId);
        for (const services::models::SegmentEntity& segment : entity.segments)
            keys.append(segmentUiKey(entity.segmentationId, segment.segmentIndex));
    }
    return keys;
}

// The processing card over the foot of the list. It takes the clicks and wheel turns that land on
// it, so nothing under it acts unseen.
class ProcessingBanner : public QWidget {
public:
    explicit ProcessingBanner(QWidget* parent)
        : QWidget(parent)
    {
        setObjectName(QStringLiteral("segmentationProcessingBanner"));
    }

    // Plain fields: setting them repaints nothing, so refreshProcessingBanner calls update() after
    // it has filled them.
    QString title;
    QString message;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        segmentation_panel::paintProcessingCard(&painter, rect(), title, message);
    }
    // An ignored mouse event would travel on to the parent widget; accepting it ends its way here.
    void mousePressEvent(QMouseEvent* event) override { event->accept(); }
    void mouseReleaseEvent(QMouseEvent* event) override { event->accept(); }
    void mouseDoubleClickEvent(QMouseEvent* event) override { event->accept(); }
    void wheelEvent(QWheelEvent* event) override { event->accept(); }
};

// Milliseconds since the first call, taken from an elapsed timer rather than the time of day, so
// that setting the system clock does not stretch or cut a guard period. Only differences between
// two results mean anything.
qint64 steadyMilliseconds()
{
    static const QElapsedTimer started = [] {
        QElapsedTimer timer;
        timer.start();
        return timer;
    }();
    return started.elapsed();
}

// Set on the scroll bar itself, where it wins over the transparent handle in the list's own style
// sheet.
const char* const kScrollHandleShown =
    "QScrollBar::handle:vertical { background-color: rgba(124,131,151,153); border-radius: 3px; min-height: 32px; }"
    "QScrollBar::handle:vertical:hover { background-color: rgba(124,131,151,199); }";
// Differs from the shown style in colour alone. Radius and minimum height are equal, so hiding the
// handle moves nothing.
const char* const kScrollHandleHidden =
    "QScrollBar::handle:vertical { background-color: transparent; border-radius: 3px; min-height: 32px; }"
    "QScrollBar::handle:vertical:hover { background-color: transparent; }";

} // namespace

// A window that a modal dialog unblocks under a resting pointer gets no enter, and Qt then knows
// no widget under the pointer: its first move elsewhere reaches that widget as a plain move, with
// no leave for the list. While the list takes the pointer to rest on it, a move outside the list,
// or an enter or leave of another widget of its window, is the sign to ask again. Only a move says
// the pointer moved: an enter or leave can be one the window system queued before a dialog closed.
class SegmentationPointerLeaveWatch : public QObject {
public:
    // The list is the parent, so the watch cannot outlive the widget it compares against. The
    // callback may capture a longer chain of objects; whoever passes it must delete the watch
    // before those go.
    SegmentationPointerLeaveWatch(QWidget* list, std::function<void(bool moved)> ask)
        : QObject(list)
        , list(list)
        , ask(std::move(ask))
    {
    }
    ~SegmentationPointerLeaveWatch() override { watch(false); }

    void watch(bool on)
    {
        // The filter sits on the whole application and sees every event of the thread, so it is
        // installed just while needed, and once at most. There is no application object left to
        // talk to late in shutdown.
        if (on == watching || !qApp)
            return;
        watching = on;
        if (on)
            qApp->installEventFilter(this);
        else
            qApp->removeEventFilter(this);
    }

protected:
    // Returns false throughout: the watch listens and holds nothing back from its receiver.
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        switch (event->type()) {
        case QEvent::MouseMove:
        case QEvent::Enter:
        case QEvent::Leave: {
            // Widgets only: a window's own enter and leave come before Qt shares them out, and a
            // modal dialog's opening gives one that the list hears of anyway. The enters and leaves
            // Qt makes up for a closing dialog's widgets say nothing of where the pointer is.
            auto* widget = qobject_cast<QWidget*>(watched);
            // Moves count from widgets of any window, enters and leaves just from the list's own
            // window. A move over the header's button asks with true, the enter of that button
            // asks with false, and an enter in a separate dialog asks nothing.
            if (widget && widget != list && !list->isAncestorOf(widget)
                && (event->type() == QEvent::MouseMove || widget->window() == list->window()))
                ask(event->type() == QEvent::MouseMove);
            break;
        }
        default:
            break;
        }
        return false;
    }

private:
    QWidget* list;
    std::function<void(bool)> ask;
    bool watching = false;
};

StandaloneSegmentationPanelView::StandaloneSegmentationPanelView(QWidget* parent)
    : QWidget(parent)
{
    // Done before a card row can put a preview into a QVariant.
    qRegisterMetaType<SegmentationPreview>("SegmentationPreview");
    setupUi();
}

StandaloneSegmentationPanelView::~StandaloneSegmentationPanelView()
{
    // The editor's filter must not reach a half-destroyed view.
    if (inlineEditor)
        inlineEditor->removeEventFilter(this);
    // The viewport is destroyed by the base class, after this class's members. Events it gets on
    // the way, such as a hide, must not arrive in eventFilter by then.
    if (listView && listView->viewport())
        listView->viewport()->removeEventFilter(this);
    // Its callback uses this view, yet its parent is the viewport, which lives longer than the
    // view's members. Deleting it here also takes it off that parent, so it is not deleted twice.
    delete pointerLeaveWatch;
}

// Builds header, list and processing card in that order. The model and the list must exist before
// the closing refresh, which puts the first row in.
void StandaloneSegmentationPanelView::setupUi()
{
    setStyleSheet(QStringLiteral("background: transparent;"));
    auto* layout = new QVBoxLayout(this);
    // The right margin is small to leave the list's scroll bar near the edge. The header adds 14
    // of its own, and 4 + 14 = 18 matches the left margin.
    layout->setContentsMargins(18, 16, 4, 16);
    layout->setSpacing(12);

    auto* header = new QWidget(this);
    header->setFixedHeight(24);
    header->setStyleSheet(QStringLiteral("background: transparent;"));
    auto* headerLayout = new QHBoxLayout(header);
    headerLayout->setContentsMargins(0, 0, 14, 0);
    headerLayout->setSpacing(6);

    titleLabel = new QLabel(text("right.segmentation.title"), header);
    titleLabel->setFixedHeight(24);
    titleLabel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // Keeps a translated text from being read as rich text.
    titleLabel->setTextFormat(Qt::PlainText);
    titleLabel->setStyleSheet(
        QStringLiteral("color: #D7DCE2; font-size: 13px; font-weight: 600; background: transparent;"));
    headerLayout->addWidget(titleLabel, 1);

    createButton = segmentation_panel::createHeaderToolButton(header, QStringLiteral("icon_plus.svg"),
                                                              QColor(QStringLiteral("#20D7E5")),
                                                              text("right.segmentation.create"));
    createButton->setObjectName(QStringLiteral("segmentationCreateButton"));
    // The callback is tested at the click, not here, so it may be set, replaced or emptied after
    // the view is built.
    connect(createButton, &QToolButton::clicked, this, [this] {
        if (createSegmentationCallback)
            createSegmentationCallback();
    });
    headerLayout->addWidget(createButton, 0, Qt::AlignRight | Qt::AlignVCenter);

    moreButton = segmentation_panel::createHeaderToolButton(header, QStringLiteral("icon_more_horizontal.svg"),
                                                            QColor(QStringLiteral("#D7DCE2")),
                                                            text("right.segmentation.more"));
    moreButton->setObjectName(QStringLiteral("segmentationMoreButton"));
    headerLayout->addWidget(moreButton, 0, Qt::AlignRight | Qt::AlignVCenter);

    auto* menu = new QMenu(moreButton);
    menu->setStyleSheet(QStringLiteral(
        "QMenu {  background-color: #242A30;  border: 1px solid #303842;  border-radius: 5px;  padding: 4px;  "
        "color: #D7DCE2;  font-size: 12px;}"
        "QMenu::item {  min-width: 116px;  min-height: 24px;  padding: 4px 10px;  border-radius: 4px;}"
        "QMenu::item:selected {  background-color: #29313A;  color: #FFFFFF;}"));
    importNiiAction = menu->addAction(text("right.segmentation.importNii"));
    connect(menu, &QMenu::triggered, this, [this](QAction* action) {
        if (action == importNiiAction && importSegmentationCallback)
            importSegmentationCallback();
    });
    // The menu's entries lie over the list; a click repeated there would reach a card.
    connect(menu, &QMenu::aboutToHide, this, [this, menu] {
        // The menu is a window of its own, so its geometry is in screen coordinates and has to be
        // mapped to the viewport, in which vacated places are kept. Its size needs no mapping.
        if (listView)
            noteVacatedPlace(QRect(listView->viewport()->mapFromGlobal(menu->geometry().topLeft()), menu->size()));
    });
    connect(moreButton, &QToolButton::clicked, this, [this, menu] {
        // Lines up the right edges of menu and button. With a button 24 wide and a menu 130 wide,
        // x is 24 - 130 = -106, so the menu reaches out to the left and stays inside the panel's
        // side. It opens 6 pixels below the button.
        const QPoint anchor(moreButton->width() - menu->sizeHint().width(), moreButton->height() + 6);
        menu->popup(moreButton->mapToGlobal(anchor));
    });
    // "+" and the menu act once for a double-click.
    app::standalone::ui::SecondPressGuard::markSinglePress(header);
    layout->addWidget(header, 0);

    model = new QStandardItemModel(this);
    listView = new QListView(this);
    listView->setObjectName(QStringLiteral("segmentationCardList"));
    // A view does not own its delegate; the parent given here is what deletes it.
    listView->setItemDelegate(new SegmentationListDelegate(listView));
    listView->setModel(model);
    // Without tracking, moves arrive just while a button is held, and hovering would go unnoticed.
    listView->setMouseTracking(true);
    listView->viewport()->setMouseTracking(true);
    // The filter sees the viewport's events before the list does. Left presses and releases are
    // consumed there, so clicks are handled by this view alone.
    listView->viewport()->installEventFilter(this);
    // A real move ends the doubt left by a closed dialog; an enter or leave does not. The question
    // is posted rather than asked on the spot, because this runs in the middle of another widget's
    // event delivery.
    pointerLeaveWatch = new SegmentationPointerLeaveWatch(listView->viewport(), [this](bool moved) {
        if (moved)
            dialogJustClosed = false;
        postPointerQuestion();
    });
    listView->setFrameShape(QFrame::NoFrame);
    listView->setSelectionMode(QAbstractItemView::NoSelection);
    listView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    listView->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The bar keeps its room even when nothing can be scrolled, so the cards do not change width
    // as the list grows. The handle is hidden by colour instead.
    listView->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Makes the bar's values pixels, which handleListWheelEvent counts on.
    listView->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    listView->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    // Card heights depend on their segments and on whether they are expanded, and gap rows have
    // heights of their own.
    listView->setUniformItemSizes(false);
    listView->setSpacing(0);
    listView->setStyleSheet(QStringLiteral(
        "QListView { background: transparent; border: none; outline: none; }"
        "QListView::viewport { background: transparent; }"
        "QListView::item { background: transparent; border: none; }"
        "QScrollBar:vertical { background: transparent; width: 6px; margin: 0 2px 0 0; }"
        "QScrollBar::handle:vertical { background: transparent; border-radius: 3px; min-height: 32px; }"
        "QScrollBar::handle:vertical:hover { background: transparent; }"
        "QScrollBar:vertical:disabled { background: transparent; }"
        "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }"
        "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; background: transparent; }"));

    if (QScrollBar* bar = listView->verticalScrollBar()) {
        bar->setSingleStep(12);
        bar->setStyleSheet(QString::fromLatin1(kScrollHandleHidden));
        auto* fade = new QTimer(listView);
        fade->setSingleShot(true);
        fade->setInterval(700);
        // Starting a running timer restarts it, so the handle stays until 700 ms after the last
        // scroll: with scrolls at 0 and 500 ms it goes at 1200 ms.
        const auto show = [bar, fade] {
            bar->setStyleSheet(QString::fromLatin1(kScrollHandleShown));
            fade->start();
        };
        connect(bar, &QScrollBar::valueChanged, fade, show);
        connect(bar, &QScrollBar::actionTriggered, fade, show);
        // Stopping the timer keeps the handle visible while it is pressed and held still. The
        // release starts the countdown again.
        connect(bar, &QScrollBar::sliderPressed, fade, [bar, fade] {
            bar->setStyleSheet(QString::fromLatin1(kScrollHandleShown));
            fade->stop();
        });
        connect(bar, &QScrollBar::sliderReleased, fade, [fade] { fade->start(); });
        connect(fade, &QTimer::timeout, bar, [bar] { bar->setStyleSheet(QString::fromLatin1(kScrollHandleHidden)); });
        // A list scrolled by keys or by the bar slides under a pointer that need not have moved.
        connect(bar, &QScrollBar::valueChanged, this, [this] {
            // Besides being needless during a rebuild, the question could call
            // refreshSegmentationCards from within itself.
            if (!rebuildingRows)
                askWherePointerIs();
        });
    }
    layout->addWidget(listView, 1);
    // Left out of the layout so that it can float over the list. That makes placeProcessingBanner
    // responsible for its geometry.
    banner = new ProcessingBanner(this);
    banner->hide();
    refreshSegmentationCards();
}

// The order of steps matters: the old and the new list are compared before the old one is
// replaced, and the places of the controls are read before and after the rebuild to find those
// that went.
void StandaloneSegmentationPanelView::updateSegmentations(const services::models::SegmentationListData& data)
{
    // An armed delete names a segment by its index; once segmentations or segments come or go,
    // that index may name another segment, so the confirm button must be earned again.
    if (segmentKeysOf(segmentationListData) != segmentKeysOf(data)) {
        pendingDeleteSegmentKeys.clear();
        pendingDeleteSegmentationIds.clear();
    }
    // A card that gained segments opens to show them: going from 2 to 3 expands it. A card that is
    // new to the list, or that lost segments, keeps the state it has.
    for (const services::models::SegmentationEntity& entity : data.segmentations) {
        for (const services::models::SegmentationEntity& old : segmentationListData.segmentations) {
            if (old.segmentationId == entity.segmentationId) {
                if (old.segments.size() < entity.segments.size())
                    expandedSegmentationIds.insert(entity.segmentationId);
                break;
            }
        }
    }
    // Must be read while the model still holds the old rows; after the rebuild the places of
    // removed controls can no longer be found.
    const QHash<QString, QRect> before = controlPlaces();
    segmentationListData = data;
    refreshSegmentationCards();
    noteVacatedPlaces(before);
}

// Besides the banner, the rows are rebuilt too, because the "empty" row of a list without cards is
// left out while work runs.
void StandaloneSegmentationPanelView::updateProcessing(bool active, const QString& title, const QString& message)
{
    processing = active;
    // The end of the work ends the import as well. While work is active the flag stays as
    // updateImporting set it, which is why that method sets it before calling here.
    importing = importing && active;
    processingTitle = active ? title : QString();
    processingMessage = active ? message : QString();
    if (createButton)
        createButton->setEnabled(!processing);
    updateMenuState();
    refreshSegmentationCards();
    refreshProcessingBanner();
}

void StandaloneSegmentationPanelView::refreshProcessingBanner() const
{
    // setupUi creates the banner as a ProcessingBanner, which makes the static cast valid.
    auto* shown = static_cast<ProcessingBanner*>(banner);
    if (!shown)
        return;
    shown->title = shownProcessingTitle();
    shown->message = shownProcessingMessage();
    // Placed before it is shown, so it does not flash up at an old position. raise() then puts it
    // above the list.
    placeProcessingBanner();
    shown->setVisible(processing);
    shown->raise();
    shown->update();
}

QString StandaloneSegmentationPanelView::shownProcessingTitle() const
{
    if (!processing)
        return {};
    // The fallback is fetched at the time of asking and not stored, so it follows a change of
    // language.
    return processingTitle.isEmpty() ? text("right.segmentation.processing") : processingTitle;
}

QString StandaloneSegmentationPanelView::shownProcessingMessage() const
{
    if (!processing)
        return {};
    return processingMessage.isEmpty() ? text("right.segmentation.writeLabelmap") : processingMessage;
}

// Must run again whenever the viewport is resized, since no layout moves the banner.
void StandaloneSegmentationPanelView::placeProcessingBanner() const
{
    if (!banner || !listView)
        return;
    const QWidget* viewport = listView->viewport();
    // The banner is a child of this view and not of the viewport, hence the mapping. With the
    // viewport's top at 16 + 24 + 12 = 52, a height of 400 and a card 60 high, the banner would
    // start at 52 + 400 - 60 = 392.
    const QPoint origin = viewport->mapTo(this, QPoint(0, 0));
    const int height = SegmentationListDelegate::kProcessingRowHeight;
    banner->setGeometry(origin.x(), origin.y() + viewport->height() - height, viewport->width(), height);
}

// An empty function brings the built-in clock back. Places noted already keep the times of the
// former clock, so a replacement is best set before the list is used.
void StandaloneSegmentationPanelView::updateClock(std::function<qint64()> replacement)
{
    clock = std::move(replacement);
}

qint64 StandaloneSegmentationPanelView::now() const
{
    return clock ? clock() : steadyMilliseconds();
}

// Maps a lasting name for each noted control to its rectangle in viewport coordinates. The names
// do not depend on row numbers, so a control can be found again after a rebuild even if its card
// moved.
QHash<QString, QRect> StandaloneSegmentationPanelView::controlPlaces() const
{
    QHash<QString, QRect> places;
    if (!model || !listView)
        return places;
    for (int row = 0; row < model->rowCount(); ++row) {
        const QModelIndex index = model->index(row, 0);
        // Gaps and the "empty" row have no controls.
        if (index.data(SegmentationRowTypeRole).toInt() != SegmentationCardRow)
            continue;
        const SegmentationPreview preview = SegmentationListDelegate::previewOf(index);
        const QString& id = preview.segmentationId;
        const QRect card = SegmentationListDelegate::cardRect(listView->visualRect(index));
        const SegmentationCardRects rects =
            SegmentationListDelegate::buildRects(card, preview, SegmentationListDelegate::cardStateOf(index));
        // The top 43 pixels of a card go under the bare id, so they count as gone only when the
        // whole card is.
        places.insert(id, QRect(card.left(), card.top(), card.width(), 43));
        for (const auto& [segmentIndex, rect] : rects.segmentRows)
            places.insert(::segmentUiKey(id, segmentIndex), rect);
        for (const auto& [action, rect] : rects.actionRects) {
            // Relies on the order of SegmentationHitAction: values from ShowSegmentation3D on are
            // noted here. The place of a new value in that enum decides whether its button is
            // included.
            if (int(action) >= int(SegmentationHitAction::ShowSegmentation3D))
                places.insert(QStringLiteral("%1|%2").arg(id).arg(int(action)), rect);
        }
        if (!rects.toggleRect.isNull())
            places.insert(id + QStringLiteral("|toggle"), rects.toggleRect);
        if (!rects.addSegmentRect.isNull())
            places.insert(id + QStringLiteral("|add"), rects.addSegmentRect);
    }
    return places;
}

// Call it after the rebuild, with the places read before it. If segment 3 of a card is deleted,
// its key is in the old map alone and its rectangle is noted; segment 4 still has its key and is
// not, wherever it now stands.
void StandaloneSegmentationPanelView::noteVacatedPlaces(const QHash<QString, QRect>& before)
{
    const QHash<QString, QRect> after = controlPlaces();
    // Only what went: a control that came or moved is where the list shows it.
    for (auto it = before.cbegin(); it != before.cend(); ++it) {
        if (!after.contains(it.key()))
            noteVacatedPlace(it.value());
    }
}

void StandaloneSegmentationPanelView::noteVacatedPlace(const QRect& rect)
{
    // A place scrolled out of view could not be clicked, so there is nothing to guard.
    if (!listView || !rect.intersects(listView->viewport()->rect()))
        return;
    vacatedPlaces.append({rect, now()});
}

// Tells whether a click at this point may have been meant for a control that has just gone.
// eventFilter drops such a click.
bool StandaloneSegmentationPanelView::isGuardedPlace(const QPoint& pos)
{
    const qint64 time = now();
    // Only for a moment: work that runs is no reason to drop a click on what the user sees there
    // (under the pointer, the list leaves such places empty).
    vacatedPlaces.removeIf([time](const VacatedPlace& place) { return time - place.at >= kVacatedPlaceGuardMs; });
    for (const VacatedPlace& place : std::as_const(vacatedPlaces)) {
        if (place.rect.contains(pos))
            return true;
    }
    return false;
}

void StandaloneSegmentationPanelView::notePointerOverList(bool over)
{
    // Called for each mouse move, so the usual case, no change, must cost nothing.
    if (over == pointerOverList)
        return;
    // Set before the refresh below, which reads it to choose between holding the places and
    // closing up.
    pointerOverList = over;
    if (pointerLeaveWatch)
        pointerLeaveWatch->watch(over);
    // The list closes up once the pointer is gone.
    if (!over && (layoutHeld || !revealOnCloseUp.isEmpty()))
        refreshSegmentationCards();
}

// Asks the window system for the present position instead of trusting the last event, which may be
// stale after a dialog or a popup.
StandaloneSegmentationPanelView::PointerPlace StandaloneSegmentationPanelView::wherePointerIs() const
{
    if (!listView || !listView->isVisible())
        return PointerPlace::Elsewhere;
    QWidget* viewport = listView->viewport();
    const QPoint global = QCursor::pos();
    // The plain rectangle test comes first, as it settles most positions without a search through
    // the windows.
    if (!viewport->rect().contains(viewport->mapFromGlobal(global)))
        return PointerPlace::Elsewhere;
    // Not where another window (a dialog, the 3D window, another program's) or the processing
    // card lies over the list.
    if (QWidget* top = QApplication::widgetAt(global))
        return top == viewport || viewport->isAncestorOf(top) ? PointerPlace::OnList : PointerPlace::Elsewhere;
    // No window of ours there. Just after a dialog of ours closed, that may be the window manager
    // not yet done taking its frame away: the pointer has not left, it is not known yet.
    return dialogJustClosed ? PointerPlace::NotKnown : PointerPlace::Elsewhere;
}

// Brings the hover state and the held layout in line with where the pointer is now. It may rebuild
// the rows, so it must not run during a rebuild.
void StandaloneSegmentationPanelView::askWherePointerIs()
{
    const PointerPlace place = wherePointerIs();
    if (place == PointerPlace::NotKnown) {
        // Held as for a resting pointer until the window system next tells of it (an enter or
        // leave, a move, the window activated).
        notePointerOverList(true);
        // dialogJustClosed stays set, so that the next question may again end without an answer.
        return;
    }
    // A definite answer ends the doubt; from here on, finding no window of ours under the pointer
    // means it has left.
    dialogJustClosed = false;
    if (place == PointerPlace::Elsewhere && listView) {
        // Hover goes first, because the next call may rebuild the rows and would otherwise write
        // the old hover into them.
        clearHoverState();
        listView->viewport()->unsetCursor();
    }
    notePointerOverList(place == PointerPlace::OnList);
}

void StandaloneSegmentationPanelView::postPointerQuestion()
{
    // Several events in a row, such as an unblock followed by an activation, lead to one question.
    // It is asked when control is back in the event loop, and dropped if the view is gone by then.
    if (!std::exchange(pointerQuestionPosted, true)) {
        QTimer::singleShot(0, this, [this] {
            // Cleared before asking, so that anything the answer sets off can post a new question.
            pointerQuestionPosted = false;
            askWherePointerIs();
        });
    }
}

void StandaloneSegmentationPanelView::updateImporting(bool active, const QString& message)
{
    // Comes before updateProcessing, which keeps the flag just while work is active and words the
    // menu entry by it.
    importing = active;
    updateProcessing(active, text("right.segmentation.importingNii"),
                     message.isEmpty() ? text("right.segmentation.writeLabelmap") : message);
}

// During an import the menu still opens: its entry says that an import runs, and choosing it
// tells so again instead of starting a second one.
void StandaloneSegmentationPanelView::updateMenuState() const
{
    // A button that work disables says, on hovering, what runs.
    if (createButton)
        createButton->setToolTip(processing ? shownProcessingTitle() : text("right.segmentation.create"));
    if (moreButton) {
        // Enabled when idle and during an import, disabled during other work.
        moreButton->setEnabled(!processing || importing);
        // Reads the state set one line above, so the two calls must stay in this order.
        moreButton->setToolTip(moreButton->isEnabled() ? text("right.segmentation.more") : shownProcessingTitle());
    }
    if (importNiiAction)
        importNiiAction->setText(text(importing ? "right.segmentation.importingNii" : "right.segmentation.importNii"));
}

void StandaloneSegmentationPanelView::updateOpeningSegmentation3D(const QString& segmentationId)
{
    // Saves a rebuild of the rows when the same id is reported again.
    if (segmentationId == openingSegmentation3DId)
        return;
    openingSegmentation3DId = segmentationId;
    refreshSegmentationCards();
}

void StandaloneSegmentationPanelView::updateTexts()
{
    if (titleLabel)
        titleLabel->setText(text("right.segmentation.title"));
    // Picks the words by the present state, so a language change during an import keeps the import
    // wording.
    updateMenuState();
    if (aiSegmentationAction)
        aiSegmentationAction->setText(text("right.segmentation.ai"));
    refreshSegmentationCards();
    refreshProcessingBanner();
}

void StandaloneSegmentationPanelView::refreshTexts()
{
    updateTexts();
}

// Writes the view's state for one card into its item. It serves new rows and single-row updates
// alike, so both carry the same set of roles. shownSlots must already hold the card's present
// slots.
void StandaloneSegmentationPanelView::appendCardState(QStandardItem* item, const SegmentationPreview& preview) const
{
    const QString& id = preview.segmentationId;
    const bool hovered = id == hoveredSegmentationId;
    const bool edited = id == editingSegmentationId;
    item->setData(QVariant::fromValue(preview), SegmentationPreviewRole);
    item->setData(hoveredSegmentationId, HoveredSegmentationIdRole);
    // Cards that are not hovered get 0, which wipes the value left from an earlier hover.
    item->setData(hovered ? hoveredSegmentIndex : 0, HoveredSegmentIndexRole);
    item->setData(firstOrEmpty(pendingDeleteSegmentKeys), PendingDeleteSegmentKeyRole);
    item->setData(pendingDeleteSegmentationIds.contains(id), CardPendingDeleteRole);
    item->setData(expandedSegmentationIds.contains(id), CardExpandedRole);
    item->setData(openingSegmentation3DId, OpeningSegmentation3DIdRole);
    item->setData(hovered && headerHovered, HeaderHoveredRole);
    item->setData(hovered ? hoveredAction : 0, HoveredActionRole);
    item->setData(hovered ? hoveredActionSegmentIndex : 0, HoveredActionSegmentIndexRole);
    item->setData(hoverMutedSegmentationIds.contains(id), HeaderHoverMutedRole);
    item->setData(stringSetToList(hoverMutedSegmentKeys), HoverMutedSegmentKeysRole);
    item->setData(editingSegmentationId, EditingSegmentationIdRole);
    // -1 stands for "not edited here", since 0 already means that the name of the card itself is
    // being edited.
    item->setData(edited ? editingSegmentIndex : -1, EditingSegmentIndexRole);
    item->setData(QVariant::fromValue(shownSlots.value(id)), CardSlotsRole);
}

// Rebuilds the rows from the stored data. With the pointer over the list it starts from the rows
// shown so far, turns missing cards into gaps and puts new cards at the end; otherwise the cards
// stand in the order of the data. shownRows, shownSlots and layoutHeld record the result for the
// next call.
void StandaloneSegmentationPanelView::refreshSegmentationCards()
{
    if (!model)
        return;
    // The scroll bar moves with the rebuild, not with the user: no reason to ask about the pointer.
    const QScopedValueRollback<bool> rebuilding(rebuildingRows, true);
    QScrollBar* bar = listView ? listView->verticalScrollBar() : nullptr;
    // Clearing the model loses the scroll position, so it is kept here and put back at the end.
    const int scroll = bar ? bar->value() : 0;
    model->clear();
    // The processing card floats over the list (updateProcessing): as a row it would push every
    // card down and back while the pointer is on them.
    const QList<SegmentationPreview> previews = buildSegmentationPreviews(segmentationListData);
    // Holds pointers into previews, which is const and must stay untouched until the rows are
    // built.
    QHash<QString, const SegmentationPreview*> previewById;
    for (const SegmentationPreview& preview : previews)
        previewById.insert(preview.segmentationId, &preview);
    QList<ShownRow> rows;
    QHash<QString, CardSlots> parts;
    // The slots a card has when nothing is held open for the pointer; a card whose slots differ
    // from these counts as held.
    const auto natural = [this](const SegmentationPreview& preview) {
        return SegmentationListDelegate::naturalSlots(preview,
                                                      expandedSegmentationIds.contains(preview.segmentationId));
    };
    // Becomes true as soon as the rows differ from what a closed-up list would show.
    // notePointerOverList reads it to decide whether a rebuild is due when the pointer leaves.
    bool held = false;
    bool cardsShown = false;
    // With no cards left there is nothing to hold in place, and the list empties at once even
    // under the pointer.
    if (pointerOverList && !previews.isEmpty()) {
        for (const ShownRow& row : std::as_const(shownRows)) {
            const SegmentationPreview* preview = previewById.value(row.segmentationId);
            if (!row.segmentationId.isEmpty() && preview) {
                cardsShown = true;
                rows.append(row);
                const CardSlots now = natural(*preview);
                // Joins the slots shown so far with the natural ones, so that a part which went
                // can leave its space open inside the card.
                parts.insert(row.segmentationId, segmentation_panel::heldSlots(shownSlots.value(row.segmentationId), now));
                held = held || parts.value(row.segmentationId) != now;
                continue;
            }
            // A card that went is replaced by a gap of the height it had. That height comes from
            // the old shownSlots, which is why the field is overwritten only after this loop.
            const int height = row.segmentationId.isEmpty()
                                   ? row.gapHeight
                                   : SegmentationListDelegate::cardHeight(shownSlots.value(row.segmentationId));
            // Neighbouring gaps become one row: a card of 120 that goes just below a gap of 43
            // leaves a single gap of 163.
            if (!rows.isEmpty() && rows.back().segmentationId.isEmpty())
                rows.back().gapHeight += height;
            else
                rows.append({QString(), height});
            held = true;
        }
    }
    // Cards that came go below those shown, where they may be out of view until the list closes up.
    for (const SegmentationPreview& preview : previews) {
        // A card not placed by the loop above is new, or the pointer is away and no card was
        // placed at all.
        if (!parts.contains(preview.segmentationId)) {
            rows.append({preview.segmentationId, 0});
            parts.insert(preview.segmentationId, natural(preview));
            // Only when older cards kept their places can a new one end up out of its order. If
            // several came, the last one is brought into view.
            if (cardsShown)
                revealOnCloseUp = preview.segmentationId;
        }
    }
    // Held too where the cards stand in another order than the list gives them.
    QStringList shownOrder;
    // Example: A and B are shown and the data now gives C, A, B. The rows read A, B, C, so the
    // list counts as held though it has no gap, and it is put in order when the pointer leaves.
    for (const ShownRow& row : std::as_const(rows)) {
        if (!row.segmentationId.isEmpty())
            shownOrder.append(row.segmentationId);
    }
    QStringList listOrder;
    for (const SegmentationPreview& preview : previews)
        listOrder.append(preview.segmentationId);
    held = held || shownOrder != listOrder;
    // The old values were needed up to here; appendCardState below already reads the new slots.
    shownRows = rows;
    shownSlots = parts;
    layoutHeld = held;
    for (const ShownRow& row : std::as_const(rows)) {
        auto* item = new QStandardItem;
        item->setEditable(false);
        if (row.segmentationId.isEmpty()) {
            item->setData(int(SegmentationGapRow), SegmentationRowTypeRole);
            item->setData(row.gapHeight, GapHeightRole);
        } else {
            item->setData(int(SegmentationCardRow), SegmentationRowTypeRole);
            // The lookup cannot fail: the id of each card row was found in previews or taken from
            // it.
            appendCardState(item, *previewById.value(row.segmentationId));
        }
        model->appendRow(item);
    }
    // While work runs, the processing card tells what goes on, and the "empty" row stays away.
    if (previews.isEmpty() && !processing) {
        auto* item = new QStandardItem;
        item->setEditable(false);
        item->setData(int(SegmentationEmptyRow), SegmentationRowTypeRole);
        model->appendRow(item);
    }
    // The bar limits the value to its range, so a list that became shorter ends at its foot.
    if (bar)
        bar->setValue(scroll);
    if (!pointerOverList && !revealOnCloseUp.isEmpty()) {
        // The id is cleared as it is taken, so later rebuilds do not scroll the user back to the
        // card. If the card has gone in the meantime, the row is -1 and nothing scrolls.
        const int row = cardRow(std::exchange(revealOnCloseUp, QString()));
        if (row >= 0 && listView)
            listView->scrollTo(model->index(row, 0), QAbstractItemView::EnsureVisible);
    }
    // Comes last: it may end the edit and run the rename callback, which may lead back into this
    // method, and by now the rows and fields are complete.
    followInlineEditor();
}

// Searches the model, because gap rows make a card's row differ from its position in the data.
// Gives -1 for a card that is not shown.
int StandaloneSegmentationPanelView::cardRow(const QString& segmentationId) const
{
    if (!model)
        return -1;
    for (int row = 0; row < model->rowCount(); ++row) {
        const QModelIndex index = model->index(row, 0);
        if (index.data(SegmentationRowTypeRole).toInt() == SegmentationCardRow &&
            SegmentationListDelegate::previewOf(index).segmentationId == segmentationId)
            return row;
    }
    return -1;
}

// Renews the view state of one row and leaves its preview as it is. Changed segmentation data
// needs refreshSegmentationCards instead.
void StandaloneSegmentationPanelView::updateListRow(int row) const
{
    if (!model || row < 0 || row >= model->rowCount())
        return;
    QStandardItem* item = model->item(row, 0);
    // Gaps and the "empty" row must not receive card roles.
    if (!item || item->data(SegmentationRowTypeRole).toInt() != SegmentationCardRow)
        return;
    // setData signals dataChanged for the row, so only this row repaints.
    appendCardState(item, SegmentationListDelegate::previewOf(item->index()));
}

void StandaloneSegmentationPanelView::updateCardRows(const QString& segmentationId) const
{
    const int row = cardRow(segmentationId);
    if (row >= 0)
        updateListRow(row);
}

// The card's state straight from the fields, for use before it has been written to the row. Hover
// members are left at their defaults; updateHoverState fills them in for the point it tests.
SegmentationCardState StandaloneSegmentationPanelView::panelStateFor(const QString& segmentationId) const
{
    SegmentationCardState state;
    state.expanded = expandedSegmentationIds.contains(segmentationId);
    state.headerHoverMuted = hoverMutedSegmentationIds.contains(segmentationId);
    state.hoverMutedSegmentKeys = stringSetToList(hoverMutedSegmentKeys);
    state.editingSegmentationId = editingSegmentationId;
    state.editingSegmentIndex = editingSegmentationId == segmentationId ? editingSegmentIndex : -1;
    state.pendingDeleteSegmentKey = firstOrEmpty(pendingDeleteSegmentKeys);
    state.cardPendingDelete = pendingDeleteSegmentationIds.contains(segmentationId);
    state.parts = shownSlots.value(segmentationId);
    return state;
}

// Serves two widgets: the inline editor, for keys and loss of focus, and the list's viewport, for
// the pointer. The editor comes first and returns on its own.
bool StandaloneSegmentationPanelView::eventFilter(QObject* watched, QEvent* event)
{
    if (inlineEditor && watched == inlineEditor) {
        if (event->type() == QEvent::KeyPress) {
            const int key = static_cast<QKeyEvent*>(event)->key();
            if (key == Qt::Key_Escape) {
                // Escape and Return are consumed, so they do not go on to the line edit or trigger
                // something in the window around it.
                finishInlineEdit(false);
                return true;
            }
            if (key == Qt::Key_Return || key == Qt::Key_Enter) {
                finishInlineEdit(true);
                return true;
            }
        } else if (event->type() == QEvent::FocusOut) {
            // A click elsewhere keeps what was typed. The event then still goes to the editor,
            // which finishInlineEdit has only marked for later deletion.
            finishInlineEdit(true);
        }
        return QObject::eventFilter(watched, event);
    }
    if (listView && watched == listView->viewport()) {
        switch (event->type()) {
        case QEvent::Enter:
            dialogJustClosed = false;
            notePointerOverList(true);
            break;
        case QEvent::MouseMove:
            dialogJustClosed = false;
            notePointerOverList(true);
            updateHoverState(static_cast<QMouseEvent*>(event)->position().toPoint());
            break;
        case QEvent::Wheel:
            // The result says whether the wheel was used up; if not, the list handles the event
            // itself.
            return handleListWheelEvent(event);
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
            // A press proves that the pointer is here, even where no enter or move came before it.
            notePointerOverList(true);
            if (static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
                // A double-click arrives as press, release, double-click, release. The flag set at
                // the third event makes the fourth one do nothing.
                secondPressDown = event->type() == QEvent::MouseButtonDblClick;
                return true;
            }
            break;
        case QEvent::Leave:
            clearHoverState();
            listView->viewport()->unsetCursor();
            dialogJustClosed = false;
            // Not always gone: a program that takes the pointer (a popup's grab, ours or another
            // program's) makes the window system report a leave though the pointer rests where it
            // was, and the list must not close up under it. Wayland tells no pointer position
            // outside our own windows: there a leave is taken as it comes.
            if (QGuiApplication::platformName().startsWith(QLatin1String("wayland")))
                notePointerOverList(false);
            else
                askWherePointerIs();
            break;
        case QEvent::Hide:
            clearHoverState();
            listView->viewport()->unsetCursor();
            // A hidden list closes up at once, with no need to ask for the position.
            notePointerOverList(false);
            break;
        case QEvent::MouseButtonRelease: {
            auto* mouse = static_cast<QMouseEvent*>(event);
            // Other buttons go on to the list untouched.
            if (mouse->button() != Qt::LeftButton)
                break;
            const QPoint pos = mouse->position().toPoint();
            // A double-click is one click: its second press acts on nothing.
            const bool second = std::exchange(secondPressDown, false);
            // The click acts at the release, on what lies under that point.
            if (!second && !isGuardedPlace(pos))
                handleListClick(listView->indexAt(pos), pos);
            return true;
        }
        // The banner and the editor are placed by hand, so both have to follow a new viewport
        // size.
        case QEvent::Resize:
            placeProcessingBanner();
            followInlineEditor();
            break;
        // A dialog closed, or another window came or went: the pointer may rest over the list, or
        // have left it, without a mouse event saying so. Asked once the window system has taken the
        // closing window away.
        case QEvent::WindowUnblocked:
            // Lets wherePointerIs answer "not known" until a mouse event or a definite answer
            // clears the flag.
            dialogJustClosed = true;
            postPointerQuestion();
            break;
        case QEvent::WindowActivate:
        case QEvent::WindowDeactivate:
            postPointerQuestion();
            break;
        default:
            break;
        }
    }
    return QObject::eventFilter(watched, event);
}

// Works out what lies under the point, sets the cursor and, if the hover changed, updates the
// cards involved.
void StandaloneSegmentationPanelView::updateHoverState(const QPoint& pos)
{
    if (!listView || !model)
        return;
    // These defaults describe "nothing hovered" and stay in force over gaps and empty space.
    QString newId;
    int newSegmentIndex = 0;
    bool newHeader = false;
    int newAction = 0;
    int newActionSegmentIndex = 0;
    const QModelIndex index = listView->indexAt(pos);
    if (index.isValid() && index.data(SegmentationRowTypeRole).toInt() == SegmentationCardRow) {
        const SegmentationPreview preview = SegmentationListDelegate::previewOf(index);
        newId = preview.segmentationId;
        const QRect itemRect = listView->visualRect(index);
        const QRect card = SegmentationListDelegate::cardRect(itemRect);
        // Used twice: without hover to find the segment row under the point, then with the hover
        // that follows from this point for the hit test. The row's own roles would still hold the
        // hover of the previous event.
        SegmentationCardState state = panelStateFor(newId);
        const SegmentationCardRects rows = SegmentationListDelegate::buildRects(card, preview, state);
        for (const auto& [segmentIndex, row] : rows.segmentRows) {
            if (row.contains(pos)) {
                newSegmentIndex = segmentIndex;
                break;
            }
        }
        // The header band lies 10 pixels in from the sides and is 26 high. For a card at 0,0 with
        // a width of 260 it covers x from 10 to 249 and y from 9 to 34.
        newHeader = QRect(card.left() + 10, card.top() + 9, card.width() - 20, 26).contains(pos);
        state.hoveredSegmentationId = newId;
        state.hoveredSegmentIndex = newSegmentIndex;
        state.headerHovered = newHeader;
        auto* delegate = dynamic_cast<SegmentationListDelegate*>(listView->itemDelegate());
        if (delegate) {
            const SegmentationHitResult hit = delegate->hitTestWithState(index, itemRect, pos, state);
            newAction = int(hit.action);
            newActionSegmentIndex = hit.segmentIndex;
        }
    }
    if (newAction != int(SegmentationHitAction::None))
        listView->viewport()->setCursor(Qt::PointingHandCursor);
    else
        listView->viewport()->unsetCursor();

    // Most moves stay on the same control; returning here avoids a repaint for each of them.
    if (newId == hoveredSegmentationId && newSegmentIndex == hoveredSegmentIndex && newHeader == headerHovered &&
        newAction == hoveredAction && newActionSegmentIndex == hoveredActionSegmentIndex)
        return;
    const QString oldId = hoveredSegmentationId;
    const int oldSegmentIndex = hoveredSegmentIndex;
    const bool oldHeader = headerHovered;
    hoveredSegmentationId = newId;
    hoveredSegmentIndex = newSegmentIndex;
    headerHovered = newHeader;
    hoveredAction = newAction;
    hoveredActionSegmentIndex = newActionSegmentIndex;
    if (!oldId.isEmpty()) {
        // A rename mutes the hover look of its row. The muting ends once the pointer has left that
        // row or, for a card's name, the header.
        if (oldId != newId || oldSegmentIndex != newSegmentIndex)
            hoverMutedSegmentKeys.remove(::segmentUiKey(oldId, oldSegmentIndex));
        if (oldHeader && (oldId != newId || !newHeader))
            hoverMutedSegmentationIds.remove(oldId);
    }
    for (int row = 0; row < model->rowCount(); ++row) {
        const QModelIndex rowIndex = model->index(row, 0);
        if (rowIndex.data(SegmentationRowTypeRole).toInt() != SegmentationCardRow)
            continue;
        const QString id = SegmentationListDelegate::previewOf(rowIndex).segmentationId;
        // The card left loses its hover look and the card entered gains it; the others need no
        // repaint.
        if (id == oldId || id == newId)
            updateListRow(row);
    }
}

void StandaloneSegmentationPanelView::clearHoverState()
{
    if (hoveredSegmentIndex == 0 && !headerHovered && hoveredSegmentationId.isEmpty() && hoveredAction == 0 &&
        hoveredActionSegmentIndex == 0)
        return;
    // Kept, because the card must still be found after the fields are cleared, to be repainted
    // without hover.
    const QString oldId = hoveredSegmentationId;
    const int oldSegmentIndex = hoveredSegmentIndex;
    hoveredSegmentationId.clear();
    hoveredSegmentIndex = 0;
    hoveredAction = 0;
    hoveredActionSegmentIndex = 0;
    headerHovered = false;
    if (!oldId.isEmpty()) {
        hoverMutedSegmentKeys.remove(::segmentUiKey(oldId, oldSegmentIndex));
        hoverMutedSegmentationIds.remove(oldId);
    }
    if (listView)
        listView->viewport()->unsetCursor();
    updateCardRows(oldId);
}

// Turns a click into a change of the view's own state or into a callback. Expanding and arming a
// delete are settled here with a rebuild; changes to the segmentations are left to the owner, who
// answers with a new list.
void StandaloneSegmentationPanelView::handleListClick(const QModelIndex& index, const QPoint& pos)
{
    // A click below the last row has no valid index.
    if (!index.isValid() || !listView)
        return;
    auto* delegate = dynamic_cast<SegmentationListDelegate*>(listView->itemDelegate());
    if (!delegate)
        return;
    const QRect itemRect = listView->visualRect(index);
    // Tests against the state kept in the row, which is the one the card was painted with.
    const SegmentationHitResult hit =
        delegate->hitTestWithState(index, itemRect, pos, SegmentationListDelegate::cardStateOf(index));
    // Refers to the local result and not to the model, so it stays valid when a rebuild clears the
    // rows.
    const QString& id = hit.segmentationId;
    switch (hit.action) {
    case SegmentationHitAction::ToggleExpanded:
        // remove() returns false if the id was not in the set, which makes the two lines a toggle.
        if (!expandedSegmentationIds.remove(id))
            expandedSegmentationIds.insert(id);
        refreshSegmentationCards();
        break;
    case SegmentationHitAction::AddSegment:
        if (addSegmentCallback)
            addSegmentCallback(id);
        break;
    case SegmentationHitAction::SelectSegment:
        // Segment indices start at 1; 0 means that no segment was hit.
        if (selectSegmentCallback && hit.segmentIndex > 0)
            selectSegmentCallback(id, hit.segmentIndex);
        break;
    case SegmentationHitAction::ToggleSegmentVisibility:
        if (segmentVisibilityCallback && hit.segmentIndex > 0)
            segmentVisibilityCallback(id, hit.segmentIndex, hit.visible);
        break;
    case SegmentationHitAction::RenameSegment:
        if (renameSegmentCallback && hit.segmentIndex > 0) {
            const QRect editor = delegate->editorRectFor(index, itemRect, hit.segmentIndex);
            // An empty rectangle has its right edge left of its left edge, so this lets through
            // just those that have room for an editor.
            if (editor.right() >= editor.left() && editor.bottom() >= editor.top())
                startInlineEdit(id, hit.segmentIndex, hit.label, editor);
        }
        break;
    case SegmentationHitAction::RequestDeleteSegment:
        // Deleting takes two clicks: the first arms the control, the second arrives as
        // ConfirmDeleteSegment. Clearing both sets first means that at most one thing in the whole
        // list is armed.
        pendingDeleteSegmentKeys.clear();
        pendingDeleteSegmentationIds.clear();
        pendingDeleteSegmentKeys.insert(::segmentUiKey(id, hit.segmentIndex));
        refreshSegmentationCards();
        break;
    case SegmentationHitAction::ConfirmDeleteSegment:
        if (deleteSegmentCallback && hit.segmentIndex > 0)
            deleteSegmentCallback(id, hit.segmentIndex);
        break;
    case SegmentationHitAction::RenameSegmentation:
        if (renameSegmentationCallback) {
            // Index 0 asks for the place of the card's own name.
            const QRect editor = delegate->editorRectFor(index, itemRect, 0);
            if (editor.right() >= editor.left() && editor.bottom() >= editor.top())
                startInlineEdit(id, 0, hit.label, editor);
        }
        break;
    case SegmentationHitAction::ShowSegmentation3D:
        if (showSegmentation3DCallback)
            showSegmentation3DCallback(id);
        break;
    case SegmentationHitAction::ExportSegmentation:
        if (exportSegmentationCallback)
            exportSegmentationCallback(id);
        break;
    case SegmentationHitAction::ApplySegmentation:
        if (applySegmentationCallback)
            applySegmentationCallback(id);
        break;
    case SegmentationHitAction::RequestDeleteSegmentation:
        // Arming a card disarms a segment as well, just as arming a segment disarms a card.
        pendingDeleteSegmentKeys.clear();
        pendingDeleteSegmentationIds.clear();
        pendingDeleteSegmentationIds.insert(id);
        refreshSegmentationCards();
        break;
    case SegmentationHitAction::ConfirmDeleteSegmentation:
        if (deleteSegmentationCallback)
            deleteSegmentationCallback(id);
        break;
    case SegmentationHitAction::None:
        break;
    }
}

// Scrolls by fractions of the wheel's amount and returns true if it used the event. False leaves
// it to the list.
bool StandaloneSegmentationPanelView::handleListWheelEvent(QEvent* event)
{
    if (!listView || !event || event->type() != QEvent::Wheel)
        return false;
    QScrollBar* bar = listView->verticalScrollBar();
    // Nothing to scroll.
    if (!bar || bar->minimum() == bar->maximum())
        return false;
    auto* wheel = static_cast<QWheelEvent*>(event);
    double amount = 0.0;
    // Pixel distances are scaled down: 100 pixels move the list by 42. Devices that give angles
    // move it by 34 pixels per notch of 120.
    if (!wheel->pixelDelta().isNull())
        amount = wheel->pixelDelta().y() * 0.42;
    else if (!wheel->angleDelta().isNull())
        amount = wheel->angleDelta().y() / 120.0 * 34.0;
    else
        return false;
    // A purely horizontal turn has no vertical amount.
    if (std::abs(amount) <= 1e-12)
        return false;
    // Carries the fraction over, so slow scrolling is not lost. Steps of 0.42: the first rounds to
    // 0; the second makes 0.84, moves one pixel and leaves -0.16.
    wheelRemainder += amount;
    const int steps = int(std::lround(wheelRemainder));
    if (steps != 0) {
        wheelRemainder -= steps;
        // A positive amount means turning away from the user, which goes towards the top, hence
        // the minus.
        bar->setValue(bar->value() - steps);
    }
    // Consumed even if no whole pixel came together yet; otherwise the list would scroll by its
    // own measure on top.
    wheel->accept();
    return true;
}

void StandaloneSegmentationPanelView::startInlineEdit(const QString& segmentationId, int segmentIndex,
                                                      const QString& currentText, const QRect& rect)
{
    if (!listView || !listView->viewport() || segmentationId.isEmpty() || !rect.isValid())
        return;
    // An edit still open is committed first. This must come before the fields are set, because
    // finishing clears them.
    finishInlineEdit(true);
    editingSegmentationId = segmentationId;
    editingSegmentIndex = segmentIndex;
    editingInitialText = currentText;

    QWidget* viewport = listView->viewport();
    inlineEditor = new QLineEdit(viewport);
    inlineEditor->setObjectName(QStringLiteral("segmentationInlineEditor"));
    inlineEditor->setStyleSheet(QStringLiteral(
        "QLineEdit {  background-color: #151A1F;  border: 1px solid #20D7E5;  border-radius: 4px;  color: #D7DCE2;  "
        "font-size: 12px;  font-weight: 600;  padding: 0 6px;  selection-background-color: rgba(32, 215, 229, 0.45);}"
        "QLineEdit:focus { border-color: #20D7E5; }"));
    inlineEditor->setText(currentText);
    // Segment names are edited right-aligned, card names left-aligned.
    inlineEditor->setAlignment(segmentIndex > 0 ? (Qt::AlignRight | Qt::AlignVCenter)
                                                : (Qt::AlignLeft | Qt::AlignVCenter));
    inlineEditor->installEventFilter(this);

    inlineConfirmButton = new QToolButton(viewport);
    inlineConfirmButton->setObjectName(QStringLiteral("segmentationInlineConfirmButton"));
    inlineConfirmButton->setFixedSize(22, 22);
    inlineConfirmButton->setCursor(Qt::PointingHandCursor);
    // If the button took the focus, the editor's FocusOut would finish the edit and hide the
    // button before its click came through.
    inlineConfirmButton->setFocusPolicy(Qt::NoFocus);
    inlineConfirmButton->setToolButtonStyle(Qt::ToolButtonIconOnly);
    inlineConfirmButton->setAutoRaise(true);
    inlineConfirmButton->setStyleSheet(QStringLiteral(
        "QToolButton {  background: transparent;  border: none;  border-radius: 4px;  padding: 0;}"
        "QToolButton:hover { background-color: rgba(141, 152, 168, 0.14); }"
        "QToolButton:pressed { background-color: rgba(141, 152, 168, 0.20); }"));
    const QPixmap check = segmentation_panel::tintedIconPixmap(QStringLiteral("icon_check.svg"), QSize(13, 13),
                                                               QColor(QStringLiteral("#20D7E5")),
                                                               viewport->devicePixelRatioF());
    // Without the icon the button still works, only blank.
    if (!check.isNull()) {
        inlineConfirmButton->setIcon(QIcon(check));
        inlineConfirmButton->setIconSize(QSize(13, 13));
    }
    connect(inlineConfirmButton, &QToolButton::clicked, this, [this] { finishInlineEdit(true); });
    placeInlineEditor(rect);
    inlineEditor->show();
    inlineConfirmButton->show();

    // Focus and selection come after show(), so typing replaces the old name at once.
    inlineEditor->setFocus(Qt::MouseFocusReason);
    inlineEditor->selectAll();
    // Tells the card that its name is under edit now.
    updateCardRows(segmentationId);
}

void StandaloneSegmentationPanelView::placeInlineEditor(const QRect& rect)
{
    // 26 is the button's 22 plus a gap of 4. For a rectangle from x = 100 with a width of 160, the
    // editor covers 100 to 233 and the button 238 to 259. The editor stays at least 40 wide.
    if (inlineEditor)
        inlineEditor->setGeometry(rect.left(), rect.top(), std::max(40, rect.width() - 26), rect.height());
    if (inlineConfirmButton)
        inlineConfirmButton->move(rect.right() - 22 + 1, (rect.top() + rect.bottom()) / 2 - 11);
}

// Keeps the editor over its name after a rebuild or resize, or ends the edit when the name has no
// place any more.
void StandaloneSegmentationPanelView::followInlineEditor()
{
    if (!inlineEditor || !listView)
        return;
    auto* delegate = dynamic_cast<SegmentationListDelegate*>(listView->itemDelegate());
    const int row = cardRow(editingSegmentationId);
    if (delegate && row >= 0) {
        const QModelIndex index = model->index(row, 0);
        const QRect rect = delegate->editorRectFor(index, listView->visualRect(index), editingSegmentIndex);
        if (rect.isValid()) {
            placeInlineEditor(rect);
            return;
        }
    }
    // The name's row went (its segment or card deleted): nothing is left to rename. A row hidden by
    // its card's collapse keeps what was typed, as a click elsewhere does.
    bool named = false;
    if (row >= 0) {
        const SegmentationPreview preview = SegmentationListDelegate::previewOf(model->index(row, 0));
        // An index below 1 means the card's own name, which exists as long as the card does. A
        // segment must still be listed in its card.
        named = editingSegmentIndex < 1;
        for (const SegmentLabelPreview& segment : preview.segments)
            named = named || segment.segmentIndex == editingSegmentIndex;
    }
    finishInlineEdit(named);
}

// Ends the edit and, if asked to commit, reports the new name. Calling it with no edit open does
// nothing, so callers need not check.
void StandaloneSegmentationPanelView::finishInlineEdit(bool commit)
{
    if (!inlineEditor && !inlineConfirmButton)
        return;
    QLineEdit* editor = inlineEditor;
    QToolButton* confirm = inlineConfirmButton;
    // Cleared before the widgets are hidden: hiding a focused editor takes its focus away, and a
    // call coming back from that finds no edit and returns.
    inlineEditor = nullptr;
    inlineConfirmButton = nullptr;

    // Copies, since the fields are reset before the callback runs and may be set anew by it.
    const QString id = editingSegmentationId;
    const int index = editingSegmentIndex;
    const QString initial = editingInitialText;
    const QString newText = editor ? editor->text().trimmed() : QString();
    editingSegmentationId.clear();
    editingInitialText.clear();
    editingSegmentIndex = 0;

    if (editor) {
        editor->removeEventFilter(this);
        editor->hide();
        // Deleted later and not here, because this may run inside an event handler of the editor
        // or in the button's own click.
        editor->deleteLater();
    }
    if (confirm) {
        confirm->hide();
        confirm->deleteLater();
    }
    if (listView)
        listView->viewport()->update();
    updateCardRows(id);

    // Spaces at the ends do not count: " Liver " typed over "Liver" is no change. An emptied field
    // keeps the old name.
    if (!commit || newText.isEmpty() || newText == initial)
        return;
    if (index >= 1) {
        // The pointer is often still on the renamed row; its hover look stays muted until the
        // pointer has moved off it.
        hoverMutedSegmentKeys.insert(::segmentUiKey(id, index));
        updateCardRows(id);
        // The callback comes last, as the owner may answer it with a new list and thereby a
        // rebuild.
        if (renameSegmentCallback)
            renameSegmentCallback(id, index, newText);
    } else {
        hoverMutedSegmentationIds.insert(id);
        updateCardRows(id);
        if (renameSegmentationCallback)
            renameSegmentationCallback(id, newText);
    }
}

QString StandaloneSegmentationPanelView::segmentUiKey(const QString& segmentationId, int segmentIndex) const
{
    // The leading :: picks the free function; without it the method would call itself without end.
    return ::segmentUiKey(segmentationId, segmentIndex);
}

// As with the setters below, a new function replaces the former one and an empty one turns the
// action off, since it is tested before each call. The create button is disabled while work runs.
void StandaloneSegmentationPanelView::updateCreateSegmentationCallback(std::function<void()> callback)
{
    createSegmentationCallback = std::move(callback);
}
// The menu entry stays usable during an import, so this callback can come while one is running.
void StandaloneSegmentationPanelView::updateImportSegmentationCallback(std::function<void()> callback)
{
    importSegmentationCallback = std::move(callback);
}
void StandaloneSegmentationPanelView::updateAiSegmentationCallback(std::function<void()> callback)
{
    aiSegmentationCallback = std::move(callback);
}
void StandaloneSegmentationPanelView::updateApplySegmentationCallback(std::function<void(const QString&)> callback)
{
    applySegmentationCallback = std::move(callback);
}
void StandaloneSegmentationPanelView::updateExportSegmentationCallback(std::function<void(const QString&)> callback)
{
    exportSegmentationCallback = std::move(callback);
}
void StandaloneSegmentationPanelView::updateShowSegmentation3DCallback(std::function<void(const QString&)> callback)
{
    showSegmentation3DCallback = std::move(callback);
}
void StandaloneSegmentationPanelView::updateDeleteSegmentationCallback(std::function<void(const QString&)> callback)
{
    deleteSegmentationCallback = std::move(callback);
}
// When the owner answers with a list in which the card has more segments, updateSegmentations
// expands that card.
void StandaloneSegmentationPanelView::updateAddSegmentCallback(std::function<void(const QString&)> callback)
{
    addSegmentCallback = std::move(callback);
}
// The index passed on is 1 or more.
void StandaloneSegmentationPanelView::updateSelectSegmentCallback(std::function<void(const QString&, int)> callback)
{
    selectSegmentCallback = std::move(callback);
}
// Gets the trimmed name, which is neither empty nor equal to the one the edit began with. Without
// this callback the editor for a card's name does not open.
void StandaloneSegmentationPanelView::updateRenameSegmentationCallback(
    std::function<void(const QString&, const QString&)> callback)
{
    renameSegmentationCallback = std::move(callback);
}
void StandaloneSegmentationPanelView::updateRenameSegmentCallback(
    std::function<void(const QString&, int, const QString&)> callback)
{
    renameSegmentCallback = std::move(callback);
}
// Runs on the second, confirming click. The control stays armed until updateSegmentations brings a
// list with other keys or another delete is armed.
void StandaloneSegmentationPanelView::updateDeleteSegmentCallback(std::function<void(const QString&, int)> callback)
{
    deleteSegmentCallback = std::move(callback);
}
void StandaloneSegmentationPanelView::updateSegmentVisibilityCallback(
    std::function<void(const QString&, int, bool)> callback)
{
    segmentVisibilityCallback = std::move(callback);
}
