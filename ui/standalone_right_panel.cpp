/*
 * Shows three views, one at a time, under a tab bar that paints itself and does its own hit
 * testing. A click updates the bar first and then reaches the panel through a callback, which
 * switches the stacked layout; a switch made from code starts at the panel and updates the bar
 * afterwards. Both rely on one shared index, so the captions and the stacked views must stay in
 * the same order. The remaining panel methods mostly pass data, texts and callbacks on to the view
 * concerned.
 */
#include "ui/standalone_right_panel.h"

#include "services/language_service.h"
#include "ui/standalone_info_panel_view.h"
#include "ui/standalone_measurement_panel_view.h"
#include "ui/standalone_segmentation_panel_view.h"

#include <QLabel>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStackedLayout>
#include <QToolTip>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// Used by both the frame and the tab bar, so that the bar blends into the panel behind it.
const QColor kPanelColour(QStringLiteral("#1A1E21"));
const QColor kAccent(QStringLiteral("#20D7E5"));
const QColor kSecondary(QStringLiteral("#8D98A8"));

// The rounded panel behind the tab bar and the views.
class StandaloneRightPanelFrame : public QWidget {
public:
    using QWidget::QWidget;

protected:
    // Radius 8 is in pixels because of Qt::AbsoluteSize. The rectangle is one pixel short each
    // way, which leaves the last column and row unpainted.
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing, true);
        painter.setPen(Qt::NoPen);
        painter.setBrush(kPanelColour);
        painter.drawRoundedRect(QRect(0, 0, width() - 1, height() - 1), 8, 8, Qt::AbsoluteSize);
    }
};

} // namespace

StandaloneRightPanelTabs::StandaloneRightPanelTabs(QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("standaloneRightPanelTabs"));
    // Matches the fixed geometry used below: tabs start at y = 10 and are 42 high, which ends
    // exactly at 52.
    setFixedHeight(52);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_StyledBackground, false);
    setAutoFillBackground(false);
    refreshTexts();
}

void StandaloneRightPanelTabs::updateTabChangedCallback(std::function<void(int)> callback)
{
    tabChangedCallback = std::move(callback);
}

// Changes the highlight without calling the tab callback, which is what lets showTab() call it
// from inside that callback without a loop. An index out of range or already selected is ignored.
void StandaloneRightPanelTabs::updateSelectedTab(int index)
{
    if (index < 0 || index >= tabTexts.size() || index == selectedIndex)
        return;
    selectedIndex = index;
    update();
}

// Splits the width, less 10 pixels on each side, into equal shares and gives the leftover pixels
// to the first tabs. At width 330 there are 310 to share: base 103, remainder 1, so the tabs start
// at 10, 114 and 217 with widths 104, 103 and 103, ending at 320. The range check also keeps an
// empty caption list from dividing by zero.
QRect StandaloneRightPanelTabs::tabRect(int index) const
{
    const int count = int(tabTexts.size());
    if (index < 0 || index >= count)
        return {};
    const int usable = std::max(0, width() - 20);
    const int base = usable / count;
    const int remainder = usable % count;
    int left = 10;
    for (int i = 0; i < index; ++i)
        left += base + (i < remainder ? 1 : 0);
    return QRect(left, 10, base + (index < remainder ? 1 : 0), 42);
}

// Returns -1 for the side margins and the 10 pixels above the tabs, which belong to no tab.
// Callers have to handle that value.
int StandaloneRightPanelTabs::tabIndexAt(const QPoint& point) const
{
    for (int i = 0; i < tabTexts.size(); ++i) {
        if (tabRect(i).contains(point))
            return i;
    }
    return -1;
}

// The position in this list is the tab index, so it must follow the order in which setupUi() adds
// the views to the stack. The selected index is left alone, so a language change keeps the current
// tab.
void StandaloneRightPanelTabs::refreshTexts()
{
    const auto& language = services::LanguageService::instance();
    tabTexts = {language.text(QStringLiteral("right.tabs.info")),
                language.text(QStringLiteral("right.tabs.measurements")),
                language.text(QStringLiteral("right.tabs.segmentation"))};
    update();
}

// Only a left-button release on a tab that is not selected switches; other releases go to the base
// class.
void StandaloneRightPanelTabs::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    const int hit = tabIndexAt(event->position().toPoint());
    if (hit < 0 || hit == selectedIndex) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    // Set before the callback runs. Clicking tab 2 while tab 0 is selected stores 2 and calls
    // showTab(2), whose updateSelectedTab(2) then finds the index unchanged and returns at once.
    selectedIndex = hit;
    update();
    if (tabChangedCallback)
        tabChangedCallback(hit);
    event->accept();
}

void StandaloneRightPanelTabs::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(Qt::NoPen);
    painter.setBrush(kPanelColour);
    // Reaches below the bar so only the two top corners show rounded.
    painter.drawRoundedRect(QRect(0, 0, width(), height() + 8), 8, 8, Qt::AbsoluteSize);
    painter.setRenderHint(QPainter::Antialiasing, false);
    const QFont font = captionFont();
    const QFontMetrics metrics(font);
    painter.setFont(font);
    for (int i = 0; i < tabTexts.size(); ++i) {
        const QRect tab = tabRect(i);
        if (i == selectedIndex) {
            // The accent line fills rows 50 and 51, the last two of the bar. The caption box
            // covers rows 10 to 49, so text and line do not overlap.
            painter.fillRect(QRect(tab.left(), 50, tab.width(), 2), kAccent);
            painter.setPen(kAccent);
        } else {
            painter.setPen(kSecondary);
        }
        painter.drawText(QRect(tab.left(), 10, tab.width(), 40), Qt::AlignCenter,
                         metrics.elidedText(tabTexts.at(i), Qt::ElideRight, captionSpace(i)));
    }
}

// Shared by painting and by captionElided(), so that the measured width is the width actually
// drawn.
QFont StandaloneRightPanelTabs::captionFont() const
{
    QFont font = this->font();
    font.setPixelSize(13);
    font.setWeight(QFont::Medium);
    return font;
}

// Keeps 4 pixels of the tab free: a 103-pixel tab leaves 99 for its caption.
int StandaloneRightPanelTabs::captionSpace(int index) const
{
    return std::max(0, tabRect(index).width() - 4);
}

// Uses the same font and space as paintEvent(), so the answer agrees with what is drawn. The -1
// from tabIndexAt() gives false, so event() can pass its result on unchecked.
bool StandaloneRightPanelTabs::captionElided(int index) const
{
    if (index < 0 || index >= tabTexts.size())
        return false;
    return QFontMetrics(captionFont()).horizontalAdvance(tabTexts.at(index)) > captionSpace(index);
}

bool StandaloneRightPanelTabs::event(QEvent* event)
{
    // Tabs share the bar equally; a caption too long for its share is elided and shown whole here.
    if (event->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(event);
        const int index = tabIndexAt(help->pos());
        // Passing the tab rectangle makes Qt hide the tip once the cursor leaves that tab.
        if (captionElided(index))
            QToolTip::showText(help->globalPos(), tabTexts.at(index), this, tabRect(index));
        else {
            // Removes a tip still showing from a neighbouring tab. The event is marked as ignored,
            // yet true is returned because the request has been dealt with here.
            QToolTip::hideText();
            event->ignore();
        }
        return true;
    }
    return QWidget::event(event);
}

// The equal stretches above and below the label keep the text vertically centred at any height.
StandalonePlaceholderPanelView::StandalonePlaceholderPanelView(const QString& text, QWidget* parent)
    : QWidget(parent)
{
    setStyleSheet(QStringLiteral("background: transparent;"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(18, 16, 18, 16);
    layout->setSpacing(0);
    layout->addStretch(1);
    auto* label = new QLabel(text, this);
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignCenter);
    label->setStyleSheet(
        QStringLiteral("QLabel { color: #8D98A8; font-size: 12px; font-weight: 400; background: transparent; }"));
    layout->addWidget(label);
    layout->addStretch(1);
}

// The views must exist before a tab can be chosen, so setupUi() comes first. Stack and bar are
// then both set to index 0 to start in step.
StandaloneRightPanel::StandaloneRightPanel(QWidget* parent)
    : QWidget(parent)
{
    setupUi();
    if (stackedLayout && stackedLayout->count() > 0) {
        stackedLayout->setCurrentIndex(0);
        tabBar->updateSelectedTab(0);
    }
}

StandaloneRightPanel::~StandaloneRightPanel() = default;

void StandaloneRightPanel::setupUi()
{
    setObjectName(QStringLiteral("standaloneRightPanel"));
    setFixedWidth(kPanelWidth);
    // The sheet has no selector, so it also applies to child widgets. The container below
    // therefore sets its own transparent background to let the rounded frame show through.
    setStyleSheet(QStringLiteral("background-color: #111418;"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(6, 0, 8, 10);
    layout->setSpacing(0);

    auto* frame = new StandaloneRightPanelFrame(this);
    frame->setAttribute(Qt::WA_StyledBackground, false);
    frame->setAutoFillBackground(false);
    auto* frameLayout = new QVBoxLayout(frame);
    frameLayout->setContentsMargins(0, 0, 0, 0);
    frameLayout->setSpacing(0);

    tabBar = new StandaloneRightPanelTabs(frame);
    // Capturing this is fine for lifetime: the bar is a child of the frame, which is a child of
    // this panel.
    tabBar->updateTabChangedCallback([this](int index) { showTab(index); });
    frameLayout->addWidget(tabBar, 0);

    auto* container = new QWidget(frame);
    container->setStyleSheet(QStringLiteral("background: transparent;"));
    stackedLayout = new QStackedLayout(container);
    stackedLayout->setContentsMargins(0, 0, 0, 0);
    stackedLayout->setSpacing(0);
    infoView = new app::standalone::ui::StandaloneInfoPanelView(container);
    measurementView = new StandaloneMeasurementPanelView(container);
    segmentationView = new StandaloneSegmentationPanelView(container);
    // The order of these calls fixes the stack indices and must match the captions in
    // StandaloneRightPanelTabs::refreshTexts() as well as kMeasurementTab and kSegmentationTab.
    stackedLayout->addWidget(infoView);
    stackedLayout->addWidget(measurementView);
    stackedLayout->addWidget(segmentationView);
    frameLayout->addWidget(container, 1);
    layout->addWidget(frame, 1);
}

// Tab clicks and the select methods all come through here, which keeps the visible view and the
// highlighted tab together. An invalid index changes neither. It can be const because only the
// objects behind the pointers change.
void StandaloneRightPanel::showTab(int index) const
{
    if (!stackedLayout || index < 0 || index >= stackedLayout->count())
        return;
    stackedLayout->setCurrentIndex(index);
    tabBar->updateSelectedTab(index);
}

void StandaloneRightPanel::selectTab(int index) const
{
    showTab(index);
}

void StandaloneRightPanel::selectMeasurementTab() const
{
    if (stackedLayout && stackedLayout->count() > kMeasurementTab)
        showTab(kMeasurementTab);
}

void StandaloneRightPanel::selectSegmentationTab() const
{
    if (stackedLayout && stackedLayout->count() > kSegmentationTab)
        showTab(kSegmentationTab);
}

// Returns -1 when there is no stack; QStackedLayout also reports -1 when it holds no widgets.
int StandaloneRightPanel::currentTab() const
{
    return stackedLayout ? stackedLayout->currentIndex() : -1;
}

// Each part fetches its own texts again. For the measurements this rebuilds every card, so it
// costs more than an ordinary list update.
void StandaloneRightPanel::refreshTexts() const
{
    if (tabBar)
        tabBar->refreshTexts();
    if (infoView)
        infoView->refreshTexts();
    if (measurementView)
        measurementView->refreshTexts();
    if (segmentationView)
        segmentationView->refreshTexts();
}

void StandaloneRightPanel::updateInformation(const services::models::DisplaySet& displaySet,
                                             const QString& imageId) const
{
    if (infoView)
        infoView->updateInformation(displaySet, imageId);
}

void StandaloneRightPanel::updateInformationEmpty() const
{
    if (infoView)
        infoView->updateInformationEmpty();
}

void StandaloneRightPanel::updateSeriesNote(const QString& note, bool editable) const
{
    if (infoView)
        infoView->updateSeriesNote(note, editable);
}

void StandaloneRightPanel::updateViewDicomTagsCallback(std::function<void()> callback) const
{
    if (infoView)
        infoView->updateViewDicomTagsCallback(std::move(callback));
}

void StandaloneRightPanel::updateSeriesNoteChangedCallback(std::function<void(const QString&)> callback) const
{
    if (infoView)
        infoView->updateSeriesNoteChangedCallback(std::move(callback));
}

// Can be called with an unchanged list at little cost, since the view compares it with the cards
// it already has.
void StandaloneRightPanel::updateMeasurements(const standalone::services::models::MeasurementListData& list) const
{
    if (measurementView)
        measurementView->updateMeasurements(list);
}

void StandaloneRightPanel::updateMeasurementNoteChangedCallback(
    std::function<void(const QString&, const QString&)> callback) const
{
    if (measurementView)
        measurementView->updateNoteChangedCallback(std::move(callback));
}

void StandaloneRightPanel::updateMeasurementSelectedCallback(std::function<void(const QString&)> callback) const
{
    if (measurementView)
        measurementView->updateMeasurementSelectedCallback(std::move(callback));
}

void StandaloneRightPanel::updateMeasurementDeleteRequestedCallback(std::function<void(const QString&)> callback) const
{
    if (measurementView)
        measurementView->updateMeasurementDeleteRequestedCallback(std::move(callback));
}

void StandaloneRightPanel::updateSegmentations(const services::models::SegmentationListData& data) const
{
    if (segmentationView)
        segmentationView->updateSegmentations(data);
}

void StandaloneRightPanel::updateSegmentationImporting(bool active, const QString& message) const
{
    if (segmentationView)
        segmentationView->updateImporting(active, message);
}

void StandaloneRightPanel::updateSegmentationProcessing(bool active, const QString& title, const QString& message) const
{
    if (segmentationView)
        segmentationView->updateProcessing(active, title, message);
}

// Keeps the id in the panel as well as handing it to the view. The member has to be mutable, as
// this method is const.
void StandaloneRightPanel::updateOpeningSegmentation3D(const QString& segmentationId) const
{
    openingSegmentation3DId = segmentationId;
    if (segmentationView)
        segmentationView->updateOpeningSegmentation3D(segmentationId);
}

// Defines a panel method that hands its callback to the view's method of the same name, so the
// name must exist in both classes and be declared const in the panel. Commas inside the
// signature's parentheses do not split the macro arguments, so void(const QString&, int) arrives
// as one.
#define VELMORA_FORWARD_SEGMENTATION_CALLBACK(name, signature)                                                        \
    void StandaloneRightPanel::name(std::function<signature> callback) const                                          \
    {                                                                                                                 \
        if (segmentationView)                                                                                         \
            segmentationView->name(std::move(callback));                                                              \
    }

// Expands to StandaloneRightPanel::updateCreateSegmentationCallback(std::function<void()>
// callback) const, which moves the callback into the segmentation view. The lines below differ
// only in name and in the arguments the callback receives.
VELMORA_FORWARD_SEGMENTATION_CALLBACK(updateCreateSegmentationCallback, void())
VELMORA_FORWARD_SEGMENTATION_CALLBACK(updateImportSegmentationCallback, void())
VELMORA_FORWARD_SEGMENTATION_CALLBACK(updateAiSegmentationCallback, void())
VELMORA_FORWARD_SEGMENTATION_CALLBACK(updateApplySegmentationCallback, void(const QString&))
VELMORA_FORWARD_SEGMENTATION_CALLBACK(updateExportSegmentationCallback, void(const QString&))
VELMORA_FORWARD_SEGMENTATION_CALLBACK(updateShowSegmentation3DCallback, void(const QString&))
VELMORA_FORWARD_SEGMENTATION_CALLBACK(updateDeleteSegmentationCallback, void(const QString&))
VELMORA_FORWARD_SEGMENTATION_CALLBACK(updateAddSegmentCallback, void(const QString&))
VELMORA_FORWARD_SEGMENTATION_CALLBACK(updateSelectSegmentCallback, void(const QString&, int))
VELMORA_FORWARD_SEGMENTATION_CALLBACK(updateRenameSegmentationCallback, void(const QString&, const QString&))
VELMORA_FORWARD_SEGMENTATION_CALLBACK(updateRenameSegmentCallback, void(const QString&, int, const QString&))
VELMORA_FORWARD_SEGMENTATION_CALLBACK(updateDeleteSegmentCallback, void(const QString&, int))
VELMORA_FORWARD_SEGMENTATION_CALLBACK(updateSegmentVisibilityCallback, void(const QString&, int, bool))

#undef VELMORA_FORWARD_SEGMENTATION_CALLBACK
