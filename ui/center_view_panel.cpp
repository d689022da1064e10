/*
 * Lays out the centre area: two pages stacked on each other, a playback bar below them and a tool
 * strip that slides in at the right. There is one playback bar for both pages, and updateMode
 * takes it from the page being left and gives it to the page being shown. The tool strip has its
 * own small state, an open flag and the running animation, which animateToolPanelMode and
 * setToolPanelModeImmediately keep in step. Most of the other methods pass a call on to one page
 * without asking which is in front, and do nothing or return an empty result if that page does not
 * exist.
 */
#include "ui/center_view_panel.h"

#include "render/core/stack_viewport.h"
#include "render/core/volume_viewport.h"
#include "ui/center_playback_panel.h"
#include "ui/default_mode_view.h"
#include "ui/mpr_grid_view.h"
#include "ui/mpr_mode_view.h"
#include "ui/stack_viewport_widget.h"
#include "ui/volume_viewport_widget.h"

#include <QEasingCurve>
#include <QHBoxLayout>
#include <QParallelAnimationGroup>
#include <QStackedLayout>
#include <QVBoxLayout>
#include <QVariantAnimation>

namespace {

// In milliseconds, for opening and closing alike. An interrupted slide takes the full time again,
// however short the way left.
constexpr int kToolPanelAnimationMs = 180;

} // namespace

CenterViewPanel::CenterViewPanel(QWidget* parent)
    : QWidget(parent)
{
    setStyleSheet(QStringLiteral("background-color: #111418;"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 10);
    row->setSpacing(6);

    auto* content = new QWidget(this);
    content->setStyleSheet(QStringLiteral("background: transparent;"));
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);

    auto* stackHost = new QWidget(content);
    stackHost->setStyleSheet(QStringLiteral("background: transparent;"));
    stackedLayout = new QStackedLayout(stackHost);
    stackedLayout->setContentsMargins(0, 0, 0, 0);
    stackedLayout->setSpacing(0);
    // The stretch factor of 1 gives the pages all spare height; the bar below has 0 and keeps its
    // own height.
    column->addWidget(stackHost, 1);

    playbackPanel = new CenterPlaybackPanel(content);
    // Hidden explicitly, because bindPlaybackPanelToCurrentMode reads isHidden() as the bar being
    // switched off.
    playbackPanel->hide();
    column->addWidget(playbackPanel, 0);

    toolPanel = new CenterToolPanel(this);
    // The open width must be read before the next line: setFixedWidth also changes the minimum,
    // and a stored width of 0 would make the animation methods return without doing anything.
    toolPanelExpandedWidth = toolPanel->minimumSize().width();
    toolPanel->setFixedWidth(0);

    row->addWidget(content, 1);
    row->addWidget(toolPanel, 0);

    addDefaultModeView();
    addMprModeView();
    // Needs both pages and the playback bar to exist already. It brings the default page to the
    // front and hands the bar to it.
    updateMode(CenterViewMode::Default);
}

CenterViewPanel::~CenterViewPanel() = default;

void CenterViewPanel::addDefaultModeView()
{
    if (!stackedLayout)
        return;
    // Adding the page to the stacked layout moves it to the host widget of that layout, so the
    // parent given here is only the first one.
    defaultModeView = new DefaultModeView(this);
    defaultModeView->setObjectName(QStringLiteral("centerDefaultPage"));
    stackedLayout->addWidget(defaultModeView);
}

void CenterViewPanel::addMprModeView()
{
    if (!stackedLayout)
        return;
    // A stacked layout shows the first page it was given, so being added second keeps this page in
    // the background until updateMode selects it.
    mprModeView = new MprModeView(this);
    mprModeView->setObjectName(QStringLiteral("centerMprPage"));
    stackedLayout->addWidget(mprModeView);
}

// The page in front, or null if there is no layout or it holds no page.
QWidget* CenterViewPanel::currentPage() const
{
    return stackedLayout ? stackedLayout->currentWidget() : nullptr;
}

// ---- modes and playback bar --------------------------------------------------------------------

void CenterViewPanel::updateMode(CenterViewMode newMode)
{
    if (!stackedLayout)
        return;
    // Runs while mode still names the page being left, so that this page lets go of the bar before
    // the other one receives it. With the same mode again nothing is detached, but the page and
    // the bar are still set up below, which the call in the constructor relies on.
    if (newMode != mode)
        detachPlaybackPanelFromMode(mode);
    mode = newMode;
    QWidget* page = nullptr;
    if (mode == CenterViewMode::Default)
        page = defaultModeView;
    else if (mode == CenterViewMode::Mpr)
        page = mprModeView;
    if (!page)
        return;
    stackedLayout->setCurrentWidget(page);
    // Comes last, since it picks the page to bind by the new mode.
    bindPlaybackPanelToCurrentMode();
}

// Gives the current page the bar first and then tells it whether the bar is on, so the page
// already has the widget when the flag arrives. Calling it again for the same mode passes the same
// values once more.
void CenterViewPanel::bindPlaybackPanelToCurrentMode() const
{
    if (!playbackPanel)
        return;
    // Whether the bar is switched on, also while this panel is out of sight (the settings page
    // shown, the window not yet shown): a view told it is off stops feeding the bar.
    const bool barOn = !playbackPanel->isHidden();
    if (mode == CenterViewMode::Mpr) {
        if (mprModeView) {
            mprModeView->updatePlaybackPanel(playbackPanel);
            mprModeView->updateCinePlaybackVisible(barOn);
        }
    } else if (defaultModeView) {
        defaultModeView->updatePlaybackPanel(playbackPanel);
        defaultModeView->updateCinePlaybackVisible(barOn);
    }
}

// Undoes the binding in reverse: the page is told that playback is off while it still has the bar,
// and only then loses it. The mode to leave comes as a parameter, so the result does not depend on
// whether the mode member has been changed yet.
void CenterViewPanel::detachPlaybackPanelFromMode(CenterViewMode oldMode) const
{
    if (oldMode == CenterViewMode::Mpr) {
        if (mprModeView) {
            mprModeView->updateCinePlaybackVisible(false);
            mprModeView->updatePlaybackPanel(nullptr);
            // Only the MPR page gives up its viewports on leaving; the default page keeps its
            // cells as they are.
            mprModeView->unloadMprViewportsForModeExit();
        }
    } else if (defaultModeView) {
        defaultModeView->updateCinePlaybackVisible(false);
        defaultModeView->updatePlaybackPanel(nullptr);
    }
}

// Tells only the page in front. The other one needs no notice, because binding it later reads the
// state from the bar itself.
void CenterViewPanel::updatePlaybackPanelVisible(bool visible) const
{
    if (playbackPanel)
        playbackPanel->setVisible(visible);
    if (mode == CenterViewMode::Mpr) {
        if (mprModeView)
            mprModeView->updateCinePlaybackVisible(visible);
    } else if (defaultModeView) {
        defaultModeView->updateCinePlaybackVisible(visible);
    }
}

// A request for the mode that is not in front is dropped, not remembered, so a late call for one
// page can't switch the bar of the other.
void CenterViewPanel::updateDefaultCinePlaybackVisible(bool visible) const
{
    if (mode == CenterViewMode::Default && defaultModeView)
        updatePlaybackPanelVisible(visible);
}

void CenterViewPanel::updateMprCinePlaybackVisible(bool visible) const
{
    if (mode == CenterViewMode::Mpr && mprModeView)
        updatePlaybackPanelVisible(visible);
}

// ---- tool panel ----------------------------------------------------------------------------------

void CenterViewPanel::updateToolPanelMode(CenterToolPanelMode toolMode)
{
    // The sliding way to change the strip; setToolPanelModeImmediately reaches the same end state
    // in one step.
    animateToolPanelMode(toolMode);
}

// Leaves the strip at the width it has reached, from where the next animation can go on. Stopping
// a group before its end does not emit finished, so the handler set in animateToolPanelMode does
// not run and the group has to be released here.
void CenterViewPanel::stopToolPanelAnimation()
{
    if (!toolPanelAnimation)
        return;
    toolPanelAnimation->stop();
    // Deleted from the event loop and not at once, so the call is also fine while the group is
    // still delivering a signal.
    toolPanelAnimation->deleteLater();
    toolPanelAnimation = nullptr;
}

// Animates the width as an integer. Each step sets a fixed width, which makes the row layout give
// the content the room the strip leaves. The result belongs to the parent passed in, here the
// animation group. OutCubic starts fast and slows towards the end.
QVariantAnimation* CenterViewPanel::createToolPanelWidthAnimation(int from, int to, QObject* parent) const
{
    auto* animation = new QVariantAnimation(parent);
    animation->setStartValue(from);
    animation->setEndValue(to);
    animation->setDuration(kToolPanelAnimationMs);
    animation->setEasingCurve(QEasingCurve::OutCubic);
    const QPointer<CenterToolPanel> panel = toolPanel;
    // The panel is also the context object of the connection, so the connection ends with it.
    connect(animation, &QVariantAnimation::valueChanged, panel, [panel](const QVariant& value) {
        if (panel)
            panel->setFixedWidth(value.toInt());
    });
    return animation;
}

void CenterViewPanel::animateToolPanelMode(CenterToolPanelMode toolMode)
{
    if (!toolPanel || toolPanelExpandedWidth <= 0)
        return;
    const bool open = toolMode != CenterToolPanelMode::Hidden;
    // Nothing to do if the strip is already in the wanted state and at rest. While a slide is
    // running the request goes through even in the same direction, and starts again from the
    // present width.
    if (open == toolPanelOpen && !toolPanelAnimation)
        return;
    // Stopped before the width is read, so that the old slide can't write to it alongside the new
    // one.
    stopToolPanelAnimation();
    // A hidden strip counts as 0 wide whatever its stored width. A slide turned round halfway goes
    // on from where it is: if closing had reached 20, opening runs from 20 to 42 without a jump.
    const int startWidth = toolPanel->isVisible() ? toolPanel->width() : 0;
    int endWidth = 0;
    if (open) {
        toolPanelOpen = true;
        endWidth = toolPanelExpandedWidth;
        // When opening, the strip has to be visible before it can be seen to grow, so the mode is
        // applied at the start.
        toolPanel->updateMode(toolMode);
        toolPanel->setFixedWidth(startWidth);
    } else {
        toolPanelOpen = false;
        // When closing, the strip must stay visible while it shrinks; it is hidden by the finished
        // handler at the end.
        toolPanel->show();
    }

    auto* group = new QParallelAnimationGroup(this);
    toolPanelAnimation = group;
    group->addAnimation(createToolPanelWidthAnimation(startWidth, endWidth, group));
    const QPointer<CenterToolPanel> panel = toolPanel;
    const QPointer<QParallelAnimationGroup> guardedGroup = group;
    // Settles the end state: the exact final width, and the mode, which for closing is the moment
    // the strip is really hidden. The flag and the widths are captured by value, so the handler
    // acts on the request that started this slide.
    connect(group, &QAbstractAnimation::finished, this, [this, panel, guardedGroup, open, endWidth, toolMode] {
        if (panel) {
            panel->setFixedWidth(endWidth);
            panel->updateMode(open ? toolMode : CenterToolPanelMode::Hidden);
        }
        if (guardedGroup)
            guardedGroup->deleteLater();
        // Marks the strip as at rest, which the early return above depends on, and keeps
        // stopToolPanelAnimation from touching a group that is about to be deleted. A stopped
        // group does not get here, so the pointer cleared is this group's own.
        toolPanelAnimation = nullptr;
    });
    group->start();
}

// Sets flag, width and mode together and applies them even if the strip is already in that state,
// so it also puts right a slide cut off halfway.
void CenterViewPanel::setToolPanelModeImmediately(CenterToolPanelMode toolMode)
{
    if (!toolPanel || toolPanelExpandedWidth <= 0)
        return;
    // Without this a running slide would overwrite the width at its next step.
    stopToolPanelAnimation();
    toolPanelOpen = toolMode != CenterToolPanelMode::Hidden;
    toolPanel->setFixedWidth(toolPanelOpen ? toolPanelExpandedWidth : 0);
    toolPanel->updateMode(toolMode);
}

// The strip holds one callback of each kind, so setting a new one replaces the last. The same goes
// for the two methods below.
void CenterViewPanel::updateToolPanelMeasurementToolSelectedCallback(std::function<void(const QString&)> callback) const
{
    if (toolPanel)
        toolPanel->updateMeasurementToolSelectedCallback(std::move(callback));
}

void CenterViewPanel::updateToolPanelSegmentationToolSelectedCallback(std::function<void(const QString&)> callback) const
{
    if (toolPanel)
        toolPanel->updateSegmentationToolSelectedCallback(std::move(callback));
}

void CenterViewPanel::updateToolPanelSegmentationBrushSizeChangedCallback(std::function<void(int)> callback) const
{
    if (toolPanel)
        toolPanel->updateSegmentationBrushSizeChangedCallback(std::move(callback));
}

// The strip and the default page each show the chosen tool by themselves, so both are told. The
// MPR page gets no such call.
void CenterViewPanel::updateActiveToolSelection(const QString& toolId) const
{
    if (toolPanel)
        toolPanel->updateActiveToolSelection(toolId);
    updateDefaultActiveToolSelection(toolId);
}

// Covers the page in the background too, so that switching modes after a language change does not
// bring up old texts.
void CenterViewPanel::refreshTexts() const
{
    if (toolPanel)
        toolPanel->refreshTexts();
    if (defaultModeView)
        defaultModeView->refreshTexts();
    if (mprModeView)
        mprModeView->refreshTexts();
}

// ---- default page ------------------------------------------------------------------------------

void CenterViewPanel::updateDefaultGridLayout(int rows, int cols) const
{
    // As in the methods that follow, the mode is not checked: the default page can be filled and
    // changed while the MPR page is in front, and shows the result when it comes back.
    if (defaultModeView)
        defaultModeView->updateGridLayout(rows, cols);
}

void CenterViewPanel::updateStackData(const QList<CenterStackData>& stacks) const
{
    if (defaultModeView)
        defaultModeView->updateStackData(stacks);
}

void CenterViewPanel::updateDefaultViewportStackData(int row, int col, const QString& seriesId,
                                                     const QList<QString>& imageIds, int initialIndex) const
{
    if (defaultModeView)
        defaultModeView->updateViewportStackData(row, col, seriesId, imageIds, initialIndex);
}

void CenterViewPanel::updateDefaultViewportFrameManifestBySeriesId(const QString& seriesId,
                                                                   const QList<QString>& imageIds) const
{
    // Addressed by series and not by row and column; the page works out which of its cells are
    // meant.
    if (defaultModeView)
        defaultModeView->updateViewportFrameManifestBySeriesId(seriesId, imageIds);
}

void CenterViewPanel::clearDefaultViewportsBySeriesId(const QString& seriesId) const
{
    if (defaultModeView)
        defaultModeView->clearViewportsBySeriesId(seriesId);
}

void CenterViewPanel::updateDefaultViewportSegmentationOverlay(int row, int col, const QString& overlayText) const
{
    if (defaultModeView)
        defaultModeView->updateViewportSegmentationOverlay(row, col, overlayText);
}

void CenterViewPanel::updateDefaultViewportClickedCallback(std::function<void(int, int)> callback) const
{
    // The callback is moved on, not copied, so after this call the page alone holds what it
    // captured.
    if (defaultModeView)
        defaultModeView->updateViewportClickedCallback(std::move(callback));
}

void CenterViewPanel::updateDefaultViewportDisplaySetDroppedCallback(
    std::function<void(int, int, const QString&)> callback) const
{
    if (defaultModeView)
        defaultModeView->updateViewportDisplaySetDroppedCallback(std::move(callback));
}

void CenterViewPanel::updateDefaultSegmentationOverlayClearClickedCallback(std::function<void(int, int)> callback) const
{
    if (defaultModeView)
        defaultModeView->updateSegmentationOverlayClearClickedCallback(std::move(callback));
}

// Concerns a palette within the default page; the strip at the right is controlled separately
// through its own mode.
void CenterViewPanel::updateDefaultSegmentationToolPaletteVisible(bool visible) const
{
    if (defaultModeView)
        defaultModeView->updateSegmentationToolPaletteVisible(visible);
}

// Updates the default page alone. Use updateActiveToolSelection to keep the strip in step as well.
void CenterViewPanel::updateDefaultActiveToolSelection(const QString& toolId) const
{
    if (defaultModeView)
        defaultModeView->updateActiveToolSelection(toolId);
}

// Separate from updateToolPanelSegmentationToolSelectedCallback: a caller who wants to hear from
// both the page and the strip has to set both.
void CenterViewPanel::updateDefaultSegmentationToolSelectedCallback(std::function<void(const QString&)> callback) const
{
    if (defaultModeView)
        defaultModeView->updateSegmentationToolSelectedCallback(std::move(callback));
}

// Here too the strip has its own callback. Nothing in this class carries a size from one slider to
// the other, so a change made in the strip is not passed to the page.
void CenterViewPanel::updateDefaultSegmentationBrushSizeChangedCallback(std::function<void(int)> callback) const
{
    if (defaultModeView)
        defaultModeView->updateSegmentationBrushSizeChangedCallback(std::move(callback));
}

void CenterViewPanel::selectDefaultViewport(int row, int col) const
{
    if (defaultModeView)
        defaultModeView->selectViewport(row, col);
}

// An empty string if there is no default page. The other getters for this page follow the same
// pattern with an empty string, list, optional or pixmap, so callers need not check for the page.
QString CenterViewPanel::getDefaultModeViewportSeriesId(int row, int col) const
{
    return defaultModeView ? defaultModeView->getDefaultModeViewportSeriesId(row, col) : QString();
}

QString CenterViewPanel::getDefaultModeViewportCurrentImageId(int row, int col) const
{
    return defaultModeView ? defaultModeView->getDefaultModeViewportCurrentImageId(row, col) : QString();
}

QString CenterViewPanel::getSelectedDefaultModeViewportCurrentImageId() const
{
    return defaultModeView ? defaultModeView->getSelectedViewportCurrentImageId() : QString();
}

QString CenterViewPanel::getDefaultModeViewportId(int row, int col) const
{
    return defaultModeView ? defaultModeView->getDefaultModeViewportId(row, col) : QString();
}

QList<QString> CenterViewPanel::getDefaultModeViewportIdsBySeriesId(const QString& seriesId) const
{
    return defaultModeView ? defaultModeView->getDefaultModeViewportIdsBySeriesId(seriesId) : QList<QString>();
}

// No value if there is no page, which callers can't tell apart from a search without a match.
std::optional<CenterViewPanel::GridPosition> CenterViewPanel::findDefaultViewportByViewportId(
    const QString& viewportId) const
{
    return defaultModeView ? defaultModeView->findViewportByViewportId(viewportId) : std::nullopt;
}

std::optional<CenterViewPanel::GridPosition> CenterViewPanel::findDefaultViewportByCurrentImageId(
    const QString& imageId) const
{
    return defaultModeView ? defaultModeView->findViewportByCurrentImageId(imageId) : std::nullopt;
}

std::optional<CenterViewPanel::GridPosition> CenterViewPanel::findDefaultViewportBySeriesId(
    const QString& seriesId) const
{
    return defaultModeView ? defaultModeView->findViewportBySeriesId(seriesId) : std::nullopt;
}

// Jumps in the one cell given and tells whether it worked; false also covers a missing page. The
// overload below takes no cell: the page picks it and the position of that cell is returned.
bool CenterViewPanel::jumpDefaultViewportToImageId(int row, int col, const QString& imageId) const
{
    return defaultModeView && defaultModeView->jumpViewportToImageId(row, col, imageId);
}

std::optional<CenterViewPanel::GridPosition> CenterViewPanel::jumpDefaultViewportToImageId(
    const QString& imageId) const
{
    return defaultModeView ? defaultModeView->jumpToImageId(imageId) : std::nullopt;
}

// Like the other methods for the selected viewport, this goes by the selection the default page
// keeps, whether or not that page is in front. A caller that reacts to keys has to choose between
// these and the MPR versions by the current mode.
void CenterViewPanel::jumpSelectedDefaultViewportFrameByOffset(int offset, bool wrap) const
{
    if (defaultModeView)
        defaultModeView->jumpSelectedViewportFrameByOffset(offset, wrap);
}

void CenterViewPanel::jumpSelectedDefaultViewportToFirstFrame() const
{
    if (defaultModeView)
        defaultModeView->jumpSelectedViewportToFirstFrame();
}

void CenterViewPanel::jumpSelectedDefaultViewportToLastFrame() const
{
    if (defaultModeView)
        defaultModeView->jumpSelectedViewportToLastFrame();
}

void CenterViewPanel::zoomSelectedDefaultViewportByFactor(double factor) const
{
    if (defaultModeView)
        defaultModeView->zoomSelectedViewportByFactor(factor);
}

void CenterViewPanel::rotateSelectedDefaultViewportClockwise90() const
{
    if (defaultModeView)
        defaultModeView->rotateSelectedViewportClockwise90();
}

void CenterViewPanel::toggleSelectedDefaultViewportInvert() const
{
    if (defaultModeView)
        defaultModeView->toggleSelectedViewportInvert();
}

void CenterViewPanel::resetSelectedDefaultViewportView() const
{
    if (defaultModeView)
        defaultModeView->resetSelectedViewportView();
}

void CenterViewPanel::applyDefaultInvertForPtNmSettingToDefaultViewports() const
{
    if (defaultModeView)
        defaultModeView->applyDefaultInvertForPtNmSetting();
}

// A null pixmap if there is no page, so check isNull() before saving or copying the result.
QPixmap CenterViewPanel::grabSelectedDefaultViewportSnapshot() const
{
    return defaultModeView ? defaultModeView->grabSelectedViewportSnapshot() : QPixmap();
}

// ---- MPR page -------------------------------------------------------------------------------------

void CenterViewPanel::updateMprData(const QString& seriesId, const QList<QString>& imageIds) const
{
    // Only hands over the data; bringing the page to the front is up to updateMode.
    if (mprModeView)
        mprModeView->updateMprData(seriesId, imageIds);
}

void CenterViewPanel::clearMprData() const
{
    if (mprModeView)
        mprModeView->clearMprData();
}

void CenterViewPanel::updateMprViewportSegmentationOverlay(const QString& overlayText) const
{
    if (mprModeView)
        mprModeView->updateSegmentationOverlay(overlayText);
}

// The callback gets no row or column, unlike the one for the default page: a drop counts for the
// MPR page as a whole.
void CenterViewPanel::updateMprDisplaySetDroppedCallback(std::function<void(const QString&)> callback) const
{
    if (mprModeView)
        mprModeView->updateDisplaySetDroppedCallback(std::move(callback));
}

void CenterViewPanel::updateMprViewportClickedCallback(std::function<void(int, int)> callback) const
{
    if (mprModeView)
        mprModeView->updateViewportClickedCallback(std::move(callback));
}

// Takes no cell either, in line with updateMprViewportSegmentationOverlay, which sets one text for
// the whole page.
void CenterViewPanel::updateMprSegmentationOverlayClearClickedCallback(std::function<void()> callback) const
{
    if (mprModeView)
        mprModeView->updateSegmentationOverlayClearClickedCallback(std::move(callback));
}

void CenterViewPanel::updateMprVolumeLoadFailedCallback(
    std::function<void(const QString&, const QString&)> callback) const
{
    if (mprModeView)
        mprModeView->updateVolumeLoadFailedCallback(std::move(callback));
}

// Gives keyboard focus to the widget inside the selected cell that does the rendering, not to the
// cell around it. Any step may come up empty, be it the page, the grid, the selection or the
// render widget; the focus then stays where it is.
void CenterViewPanel::focusSelectedViewport() const
{
    QWidget* target = nullptr;
    if (mode == CenterViewMode::Mpr) {
        if (mprModeView && mprModeView->grid())
            if (VolumeViewportWidget* cell = mprModeView->grid()->selectedViewportWidget())
                target = cell->renderViewport();
    } else if (defaultModeView) {
        if (StackViewportWidget* cell = defaultModeView->selectedViewportWidget())
            target = cell->renderViewport();
    }
    if (target)
        target->setFocus(Qt::OtherFocusReason);
}

void CenterViewPanel::selectMprViewport(int row, int col) const
{
    if (mprModeView)
        mprModeView->selectViewport(row, col);
}

void CenterViewPanel::jumpSelectedMprViewportSliceByOffset(int offset) const
{
    if (mprModeView)
        mprModeView->jumpSelectedViewportSliceByOffset(offset);
}

// The index goes to the page unchanged; no range is checked here.
void CenterViewPanel::jumpSelectedMprViewportToSliceIndex(int index) const
{
    if (mprModeView)
        mprModeView->jumpSelectedViewportToSliceIndex(index);
}

void CenterViewPanel::jumpSelectedMprViewportToFirstSlice() const
{
    if (mprModeView)
        mprModeView->jumpSelectedViewportToFirstSlice();
}

void CenterViewPanel::jumpSelectedMprViewportToLastSlice() const
{
    if (mprModeView)
        mprModeView->jumpSelectedViewportToLastSlice();
}

void CenterViewPanel::zoomSelectedMprViewportByFactor(double factor) const
{
    if (mprModeView)
        mprModeView->zoomSelectedViewportByFactor(factor);
}

void CenterViewPanel::rotateSelectedMprViewportClockwise90() const
{
    if (mprModeView)
        mprModeView->rotateSelectedViewportClockwise90();
}

void CenterViewPanel::resetSelectedMprViewportView() const
{
    if (mprModeView)
        mprModeView->resetSelectedViewportView();
}

// Changes every MPR viewport together, whereas toggleSelectedDefaultViewportInvert touches only
// the selected cell.
void CenterViewPanel::toggleMprInvertForAllViewports() const
{
    if (mprModeView)
        mprModeView->toggleInvertForAllViewports();
}

QPixmap CenterViewPanel::grabMprAreaSnapshotWithoutViewportBorders() const
{
    // Stricter than the snapshot of the default page: leaving the MPR mode unloads its viewports,
    // so outside that mode there is no picture to take and a null pixmap is returned.
    if (mode != CenterViewMode::Mpr || !mprModeView)
        return QPixmap();
    return mprModeView->grabMprAreaSnapshotWithoutViewportBorders();
}

// Despite its name this reaches both pages, so the same overlay settings hold in either mode.
void CenterViewPanel::updateDefaultViewportOverlayVisibility(const StackViewportOverlayVisibilityConfig& config) const
{
    if (defaultModeView)
        defaultModeView->updateViewportOverlayVisibility(config);
    if (mprModeView)
        mprModeView->updateViewportOverlayVisibility(config);
}
