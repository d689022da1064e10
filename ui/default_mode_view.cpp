/*
 * Lays image-stack cells out in a grid and passes work to them by position, series id, image id or
 * selection. The lookups and loops run on cellWidgets, a flat list rebuilt from the grid after a
 * layout change, while the selection is kept as a row and column, so it outlives the cells
 * themselves. Series, callbacks and overlay settings go down to the cells; their frame and
 * playback reports come back through a callback per cell, and only the selected cell's reach the
 * shared playback bar. New cells may have their viewport held back; these are attached together
 * from the event loop once the window is exposed.
 */
#include "ui/default_mode_view.h"

#include "ui/center_grid_view.h"
#include "ui/center_playback_panel.h"
#include "ui/segmentation_tool_palette.h"
#include "ui/stack_viewport_widget.h"
#include "render/core/vtk_host_widget.h"

#include <QOpenGLWidget>
#include <QSet>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

DefaultModeView::DefaultModeView(QWidget* parent)
    : QWidget(parent)
{
    setStyleSheet(QStringLiteral("background-color: #111418;"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    // The palette is a child of the page but not part of the layout, so it floats over the grid
    // and is placed by hand whenever the page changes size.
    palette = new SegmentationToolPalette(this);
    palette->hide();
}

DefaultModeView::~DefaultModeView() = default;

// ---- layout and cells ----

void DefaultModeView::updateGridLayout(int rows, int cols)
{
    // The first call creates the grid. addDefaultGridView also fills the cell list, so nothing
    // more is needed before returning.
    if (!grid) {
        addDefaultGridView(rows, cols);
        return;
    }
    // The grid deletes dropped cells inside the call: no pointer to them may stay listed meanwhile.
    cellWidgets.clear();
    // Cells the grid adds here know none of the stored callbacks or overlay settings; the rebuild
    // after it hands those over and refills the list emptied above.
    grid->updateGridLayout(rows, cols);
    rebuildOrderedStackViewportWidgets();
}

void DefaultModeView::holdViewportsUntilFirstFrame()
{
    // The cell factory in addDefaultGridView reads this flag, so it has to be set before the grid
    // is built or grown. Cells that already exist are not changed by it.
    holdViewports = true;
    // A window that shows without an OpenGL widget is composed without OpenGL; when the held
    // viewports join it later, Qt makes its native window anew, which shows black until the next
    // frame. This hidden widget (never painted, so it sets up no context of its own) has the
    // window composed through OpenGL from its first frame, so the viewports change nothing.
    // Views that paint their frames as images leave the window composed without OpenGL.
    if (!glCompositionKeeper && !render::core::VtkHostWidget::framesPaintedAsImages()) {
        glCompositionKeeper = new QOpenGLWidget(this);
        glCompositionKeeper->setObjectName(QStringLiteral("glCompositionKeeper"));
        glCompositionKeeper->setFixedSize(0, 0);
        glCompositionKeeper->hide();
    }
}

void DefaultModeView::keepViewportsHeld()
{
    // Takes effect only while a hold is running. Without one keptHeld becomes false, and
    // releaseHeldViewports() then has nothing to do.
    keptHeld = holdViewports;
}

void DefaultModeView::releaseHeldViewports()
{
    if (!keptHeld)
        return;
    // Cleared before the timer is set, because attachHeldViewportsAfterFirstFrame() returns early
    // while it is true.
    keptHeld = false;
    // After the paint the caller's changes asked for, which is posted at low priority.
    QTimer::singleShot(0, this, [this] {
        // Checked again when the timer fires, since the viewports may have been attached in the
        // meantime. With this page as the timer's context, the call is dropped if the page is
        // destroyed first.
        if (holdViewports)
            attachHeldViewportsAfterFirstFrame();
    });
}

void DefaultModeView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Tried on each show while the hold lasts, so a page that becomes visible later than its
    // window gets its viewports too.
    if (holdViewports)
        attachHeldViewportsAfterFirstFrame();
}

// The window paints its first frame inside the handling of its first expose; an attach queued
// from there comes after that frame. Inside the frame a GL widget joining would switch the
// window's composition halfway.
void DefaultModeView::attachHeldViewportsAfterFirstFrame()
{
    // windowHandle() is null until the top-level widget has a native window. Nothing is scheduled
    // then, and a later show or release tries again.
    QWindow* handle = window()->windowHandle();
    if (attachQueued || keptHeld || !handle)
        return;
    if (!handle->isExposed()) {
        // Only one window is watched at a time: if the page has moved to another window, the
        // filter leaves the old one first. A repeated call for the same window does not install it
        // again.
        if (watchedWindow != handle) {
            if (watchedWindow)
                watchedWindow->removeEventFilter(this);
            watchedWindow = handle;
            handle->installEventFilter(this);
        }
        return;
    }
    // Stops further calls from queueing a second attach before the first has run.
    // attachHeldViewports() clears it.
    attachQueued = true;
    QMetaObject::invokeMethod(this, [this] { attachHeldViewports(); }, Qt::QueuedConnection);
}

bool DefaultModeView::eventFilter(QObject* watched, QEvent* event)
{
    // Qt also sends an expose event when a window stops being visible, so the event alone is not
    // enough and the window's state is checked too. The filter is taken off after the first real
    // expose.
    if (watched == watchedWindow && event->type() == QEvent::Expose && watchedWindow->isExposed()) {
        watchedWindow->removeEventFilter(this);
        watchedWindow = nullptr;
        // While keptHeld is set this call does nothing. releaseHeldViewports() later finds the
        // window already exposed and queues the attach without needing the filter again.
        if (holdViewports)
            attachHeldViewportsAfterFirstFrame();
    }
    // The base lets the event go on to the window, which still has to paint the frame that the
    // queued attach waits for.
    return QWidget::eventFilter(watched, event);
}

void DefaultModeView::attachHeldViewports()
{
    // Ended before the cells are attached, so that a cell made by the factory from here on gets
    // its viewport at once.
    holdViewports = false;
    attachQueued = false;
    for (StackViewportWidget* cell : std::as_const(cellWidgets)) {
        if (cell)
            cell->attachViewport();
    }
}

void DefaultModeView::addDefaultGridView(int rows, int cols)
{
    grid = new CenterGridView(
        rows, cols,
        [this](int row, int col, QWidget* parent) -> QWidget* {
            // holdViewports is read through this each time the factory runs, not copied when the
            // factory is made. Cells added after the hold has ended are therefore created
            // attached.
            return new StackViewportWidget(row, col, parent,
                                           holdViewports ? StackViewportWidget::ViewportPlacement::Held
                                                         : StackViewportWidget::ViewportPlacement::Attached);
        },
        this);
    if (auto* box = qobject_cast<QVBoxLayout*>(layout()))
        box->addWidget(grid, 1);
    repositionSegmentationToolPalette();
    rebuildOrderedStackViewportWidgets();
}

// ---- floating segmentation palette ----

void DefaultModeView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    repositionSegmentationToolPalette();
}

// Centred 8 pixels below the top edge, never left of the page.
void DefaultModeView::repositionSegmentationToolPalette() const
{
    if (!palette)
        return;
    // The palette takes its natural size first, since the centring uses its width. On a page 1000
    // wide a palette of 300 leaves 700 spare and starts at x 350; on a page 200 wide the spare is
    // -100 and it starts at 0.
    palette->adjustSize();
    const int spare = width() - palette->width();
    palette->updateAnchorPosition(QPoint(spare > 1 ? spare / 2 : 0, 8));
}

void DefaultModeView::updateSegmentationToolPaletteVisible(bool visible)
{
    if (!palette)
        return;
    palette->setVisible(visible);
    if (!visible)
        return;
    repositionSegmentationToolPalette();
    // The grid is created after the palette and so stacks above it; without the raise the cells
    // would cover the palette.
    palette->raise();
    palette->playShowAnimation();
}

void DefaultModeView::updateActiveToolSelection(const QString& toolId) const
{
    if (palette)
        palette->updateActiveToolSelection(toolId);
}

void DefaultModeView::updateSegmentationToolSelectedCallback(std::function<void(const QString&)> callback) const
{
    if (palette)
        palette->updateToolSelectedCallback(std::move(callback));
}

void DefaultModeView::updateSegmentationBrushSizeChangedCallback(std::function<void(int)> callback) const
{
    if (palette)
        palette->updateBrushSizeChangedCallback(std::move(callback));
}

void DefaultModeView::rebuildOrderedStackViewportWidgets()
{
    // Makes the list match the grid and gives each cell the state this page keeps, so that new
    // cells behave like those already there. Views that are not StackViewportWidget are left out.
    cellWidgets.clear();
    if (!grid)
        return;
    for (QWidget* view : grid->orderedCellViews()) {
        auto* cell = dynamic_cast<StackViewportWidget*>(view);
        if (!cell)
            continue;
        cell->updateViewportClickedCallback(viewportClickedCallback);
        cell->updateDisplaySetDroppedCallback(displaySetDroppedCallback);
        cell->updateSegmentationOverlayClearClickedCallback(segmentationOverlayClearClickedCallback);
        cell->updateViewportOverlayVisibility(overlayVisibilityConfig);
        // A cell's report reaches the shared bar only if there is a bar, cine playback is visible
        // and the cell is the selected one. These are tested at each report, so a change of
        // selection needs no rewiring.
        cell->updatePlaybackFrameStateChangedCallback([this, cell](int index, int count, bool playing) {
            if (!playbackPanel || !cinePlaybackVisible || !hasSelectedViewport)
                return;
            if (cell->row() != selectedRow || cell->col() != selectedCol)
                return;
            playbackPanel->updateFrameState(index, count);
            playbackPanel->updatePlaying(playing);
        });
        cell->updateCinePlaybackVisible(false);
        cellWidgets.append(cell);
    }
    // The first cell becomes selected only when there has been no selection yet. An existing
    // selection keeps its row and column through a layout change.
    if (!hasSelectedViewport && !cellWidgets.isEmpty() && cellWidgets.first()) {
        selectedRow = cellWidgets.first()->row();
        selectedCol = cellWidgets.first()->col();
        hasSelectedViewport = true;
    }
    applySelectedViewportStyle();
    refreshPlaybackBarFromSelectedViewport();
}

// ---- selection ----

StackViewportWidget* DefaultModeView::findViewportWidgetByRowCol(int row, int col) const
{
    // Compares with the position each cell reports, counted from 1, so the result does not depend
    // on the order of the list or the grid's width.
    for (StackViewportWidget* cell : cellWidgets) {
        if (cell && cell->row() == row && cell->col() == col)
            return cell;
    }
    return nullptr;
}

StackViewportWidget* DefaultModeView::resolveViewportForSelection(int row, int col) const
{
    // A position outside the grid falls back to the first cell; null means there are no cells at
    // all. Callers that must not touch a different cell use findViewportWidgetByRowCol() instead.
    if (StackViewportWidget* exact = findViewportWidgetByRowCol(row, col))
        return exact;
    return cellWidgets.isEmpty() ? nullptr : cellWidgets.first();
}

StackViewportWidget* DefaultModeView::selectedViewportWidget() const
{
    // The stored position may have no cell after the grid has shrunk. With (2, 2) selected and a
    // grid cut to one cell, commands act on that cell while the stored position stays (2, 2).
    if (hasSelectedViewport) {
        if (StackViewportWidget* exact = findViewportWidgetByRowCol(selectedRow, selectedCol))
            return exact;
    }
    return cellWidgets.isEmpty() ? nullptr : cellWidgets.first();
}

void DefaultModeView::applySelectedViewportStyle() const
{
    // Every cell is told, not just the new one, which is what takes the mark off the cell selected
    // before.
    for (StackViewportWidget* cell : cellWidgets) {
        if (cell)
            cell->updateSelected(hasSelectedViewport && cell->row() == selectedRow && cell->col() == selectedCol);
    }
}

void DefaultModeView::selectViewport(int row, int col)
{
    StackViewportWidget* target = resolveViewportForSelection(row, col);
    if (!target)
        return;
    // Moving to another cell pauses all of them, so none plays on while the bar shows a different
    // one; selecting the same cell again leaves playback running. The target's own position is
    // compared and stored, not the arguments, because the lookup may have fallen back: asking for
    // (5, 5) in a 2 x 2 grid selects the first cell.
    if (hasSelectedViewport && (target->row() != selectedRow || target->col() != selectedCol))
        pauseAllStackPlayback();
    selectedRow = target->row();
    selectedCol = target->col();
    hasSelectedViewport = true;
    applySelectedViewportStyle();
    refreshPlaybackBarFromSelectedViewport();
}

// ---- series in cells ----

void DefaultModeView::updateStackData(const QList<CenterStackData>& stacks) const
{
    // Cells already showing a wanted series keep it, the others take the remaining series in list
    // order, and cells left over are emptied. With cells showing B, X and nothing, the list A, B,
    // C leaves B where it is, puts A in the second cell and C in the third.
    if (!grid)
        return;
    QList<CenterStackData> unique;
    QSet<QString> wanted;
    for (const CenterStackData& entry : stacks) {
        // Entries without a series id or images are dropped, and of entries with the same series
        // id the first one counts.
        if (entry.seriesId.isEmpty() || entry.imageIds.isEmpty() || wanted.contains(entry.seriesId))
            continue;
        wanted.insert(entry.seriesId);
        unique.append(entry);
    }

    QSet<QString> claimed;
    QList<StackViewportWidget*> freeCells;
    for (StackViewportWidget* cell : cellWidgets) {
        if (!cell)
            continue;
        const QString& shown = cell->seriesId();
        // Only the first cell showing a series keeps it; a second one with the same series becomes
        // free. A kept cell is not given the new entry, so its image list and frame stay as they
        // were. updateViewportFrameManifestBySeriesId() is the way to change the list.
        if (!shown.isEmpty() && wanted.contains(shown) && !claimed.contains(shown)) {
            claimed.insert(shown);
            continue;
        }
        freeCells.append(cell);
    }

    qsizetype next = 0;
    QSet<StackViewportWidget*> filled;
    for (StackViewportWidget* cell : freeCells) {
        // Passes over series that a cell has kept. next never goes back, so no series is placed
        // twice, and series still waiting when the free cells run out are not placed.
        while (next < unique.size() && claimed.contains(unique.at(next).seriesId))
            ++next;
        if (next >= unique.size())
            break;
        const CenterStackData& entry = unique.at(next);
        cell->updateStackData(entry.seriesId, entry.imageIds, entry.initialIndex);
        claimed.insert(entry.seriesId);
        filled.insert(cell);
        ++next;
    }
    // An empty id with no images clears a cell. Cells that are empty already are not touched.
    for (StackViewportWidget* cell : freeCells) {
        if (!filled.contains(cell) && !cell->seriesId().isEmpty())
            cell->updateStackData(QString(), {}, 0);
    }
}

void DefaultModeView::updateViewportStackData(int row, int col, const QString& seriesId,
                                              const QList<QString>& imageIds, int initialIndex)
{
    // Empty input is ignored rather than clearing the cell; clearing goes through
    // clearViewportsBySeriesId(). A position outside the grid fills the first cell.
    if (seriesId.isEmpty() || imageIds.isEmpty())
        return;
    if (StackViewportWidget* cell = resolveViewportForSelection(row, col))
        cell->updateStackData(seriesId, imageIds, initialIndex);
}

void DefaultModeView::updateViewportFrameManifestBySeriesId(const QString& seriesId,
                                                            const QList<QString>& imageIds) const
{
    if (seriesId.isEmpty() || imageIds.isEmpty())
        return;
    // Several cells may show the same series, so the loop goes on after a match.
    for (StackViewportWidget* cell : cellWidgets) {
        if (cell && cell->seriesId() == seriesId)
            cell->updateFrameManifest(imageIds);
    }
}

void DefaultModeView::clearViewportsBySeriesId(const QString& seriesId) const
{
    if (seriesId.isEmpty())
        return;
    for (StackViewportWidget* cell : cellWidgets) {
        if (cell && cell->seriesId() == seriesId)
            cell->updateStackData(QString(), {}, 0);
    }
}

void DefaultModeView::updateViewportSegmentationOverlay(int row, int col, const QString& text) const
{
    // An exact lookup, unlike updateViewportStackData(): the text for a position that has gone
    // must not appear over another cell's images.
    if (StackViewportWidget* cell = findViewportWidgetByRowCol(row, col))
        cell->updateSegmentationOverlay(text);
}

// ---- queries ----

QString DefaultModeView::getDefaultModeViewportSeriesId(int row, int col) const
{
    const StackViewportWidget* cell = findViewportWidgetByRowCol(row, col);
    // An empty result means either that there is no cell at this position or that the cell has no
    // series.
    return cell ? cell->seriesId() : QString();
}

QString DefaultModeView::getDefaultModeViewportCurrentImageId(int row, int col) const
{
    const StackViewportWidget* cell = findViewportWidgetByRowCol(row, col);
    return cell ? cell->currentFrameImageId() : QString();
}

QString DefaultModeView::getSelectedViewportCurrentImageId() const
{
    const StackViewportWidget* cell = selectedViewportWidget();
    return cell ? cell->currentFrameImageId() : QString();
}

QString DefaultModeView::getDefaultModeViewportId(int row, int col) const
{
    const StackViewportWidget* cell = findViewportWidgetByRowCol(row, col);
    return cell ? cell->viewportId() : QString();
}

QList<QString> DefaultModeView::getDefaultModeViewportIdsBySeriesId(const QString& seriesId) const
{
    QList<QString> ids;
    // Without this check an empty id would match the cells that show no series.
    if (seriesId.isEmpty())
        return ids;
    for (const StackViewportWidget* cell : cellWidgets) {
        if (cell && cell->seriesId() == seriesId)
            ids.append(cell->viewportId());
    }
    return ids;
}

std::optional<DefaultModeView::GridPosition> DefaultModeView::findViewportByViewportId(const QString& viewportId) const
{
    if (viewportId.isEmpty())
        return std::nullopt;
    for (const StackViewportWidget* cell : cellWidgets) {
        if (cell && cell->viewportId() == viewportId)
            return GridPosition{cell->row(), cell->col()};
    }
    return std::nullopt;
}

std::optional<DefaultModeView::GridPosition> DefaultModeView::findViewportByCurrentImageId(const QString& imageId) const
{
    if (imageId.isEmpty())
        return std::nullopt;
    for (const StackViewportWidget* cell : cellWidgets) {
        if (cell && cell->isCurrentImageId(imageId))
            return GridPosition{cell->row(), cell->col()};
    }
    return std::nullopt;
}

std::optional<DefaultModeView::GridPosition> DefaultModeView::findViewportBySeriesId(const QString& seriesId) const
{
    if (seriesId.isEmpty())
        return std::nullopt;
    // When several cells show the series, the first in grid order is returned.
    for (const StackViewportWidget* cell : cellWidgets) {
        if (cell && cell->seriesId() == seriesId)
            return GridPosition{cell->row(), cell->col()};
    }
    return std::nullopt;
}

bool DefaultModeView::jumpViewportToImageId(int row, int col, const QString& imageId) const
{
    if (imageId.isEmpty())
        return false;
    // Leaves the selection as it is, unlike jumpToImageId(). False covers both a missing cell and
    // a jump the cell refused.
    StackViewportWidget* cell = findViewportWidgetByRowCol(row, col);
    return cell && cell->jumpToImageId(imageId);
}

std::optional<DefaultModeView::GridPosition> DefaultModeView::jumpToImageId(const QString& imageId)
{
    if (imageId.isEmpty())
        return std::nullopt;
    for (StackViewportWidget* cell : cellWidgets) {
        if (!cell || !cell->containsImageId(imageId))
            continue;
        // Selected before the jump, because the frame callback passes on reports from the selected
        // cell only. If the jump then fails, the selection has still moved, and later cells
        // holding the image are not tried.
        selectViewport(cell->row(), cell->col());
        if (cell->jumpToImageId(imageId))
            return GridPosition{cell->row(), cell->col()};
        return std::nullopt;
    }
    return std::nullopt;
}

// ---- commands on the selected cell ----

void DefaultModeView::jumpSelectedViewportFrameByOffset(int offset, bool wrap) const
{
    // This and the commands below act on the first cell when the stored position has no cell, and
    // do nothing when there are no cells.
    if (StackViewportWidget* cell = selectedViewportWidget())
        cell->jumpFrameByOffset(offset, wrap);
}

void DefaultModeView::jumpSelectedViewportToFirstFrame() const
{
    if (StackViewportWidget* cell = selectedViewportWidget())
        cell->jumpToFirstFrame();
}

void DefaultModeView::jumpSelectedViewportToLastFrame() const
{
    if (StackViewportWidget* cell = selectedViewportWidget())
        cell->jumpToLastFrame();
}

void DefaultModeView::zoomSelectedViewportByFactor(double factor) const
{
    if (StackViewportWidget* cell = selectedViewportWidget())
        cell->zoomByFactor(factor);
}

void DefaultModeView::rotateSelectedViewportClockwise90() const
{
    if (StackViewportWidget* cell = selectedViewportWidget())
        cell->rotateClockwise90();
}

void DefaultModeView::toggleSelectedViewportInvert() const
{
    if (StackViewportWidget* cell = selectedViewportWidget())
        cell->toggleInvertAndCache();
}

void DefaultModeView::resetSelectedViewportView() const
{
    if (StackViewportWidget* cell = selectedViewportWidget())
        cell->resetView();
}

QPixmap DefaultModeView::grabSelectedViewportSnapshot() const
{
    const StackViewportWidget* cell = selectedViewportWidget();
    return cell ? cell->grabViewportSnapshot() : QPixmap();
}

// ---- playback bar ----

void DefaultModeView::updatePlaybackPanel(CenterPlaybackPanel* panel)
{
    // The panel is kept as a plain pointer and its callbacks capture this page, so each must stay
    // alive while the other may call it. Passing null detaches the bar.
    playbackPanel = panel;
    if (!playbackPanel)
        return;
    playbackPanel->updatePlaybackToggledCallback([this](bool playing, int fps) { handlePlaybackBarToggled(playing, fps); });
    playbackPanel->updateFrameIndexChangedCallback([this](int index) { handlePlaybackBarFrameIndexChanged(index); });
    playbackPanel->updateFpsChangedCallback([this](int fps) { handlePlaybackBarFpsChanged(fps); });
    refreshPlaybackBarFromSelectedViewport();
}

void DefaultModeView::updateCinePlaybackVisible(bool visible)
{
    // Set before the calls below, since the cells' frame callback tests it if one of them reports
    // a change meanwhile.
    cinePlaybackVisible = visible;
    if (!visible && playbackPanel)
        playbackPanel->updatePlaying(false);
    // The cells get false even when visible is true: playback is run from the shared bar.
    for (StackViewportWidget* cell : cellWidgets) {
        if (cell)
            cell->updateCinePlaybackVisible(false);
    }
    if (visible)
        refreshPlaybackBarFromSelectedViewport();
    else
        pauseAllStackPlayback();
}

void DefaultModeView::refreshPlaybackBarFromSelectedViewport() const
{
    if (!playbackPanel)
        return;
    const StackViewportWidget* cell = selectedViewportWidget();
    if (!cell) {
        // With no cell to show, the bar gets index -1 of 0 frames.
        playbackPanel->updateFrameState(-1, 0);
        playbackPanel->updatePlaying(false);
        return;
    }
    playbackPanel->updateFrameState(cell->currentImageIndex(), cell->totalFrameCount());
    playbackPanel->updatePlaying(cell->isPlaying());
}

void DefaultModeView::pauseAllStackPlayback() const
{
    for (StackViewportWidget* cell : cellWidgets) {
        if (cell)
            cell->pause();
    }
}

void DefaultModeView::handlePlaybackBarToggled(bool playing, int fps)
{
    if (StackViewportWidget* cell = selectedViewportWidget()) {
        if (playing)
            cell->play(fps);
        else
            cell->pause();
    }
    // The bar is set from the cell's own state and not from the request, so it does not go on
    // showing playback that the cell did not start.
    refreshPlaybackBarFromSelectedViewport();
}

void DefaultModeView::handlePlaybackBarFrameIndexChanged(int index)
{
    if (StackViewportWidget* cell = selectedViewportWidget())
        cell->jumpToFrameIndex(index);
    // Shows the frame the cell ended on, which need not be the index asked for.
    refreshPlaybackBarFromSelectedViewport();
}

void DefaultModeView::handlePlaybackBarFpsChanged(int fps)
{
    // No refresh follows, because it carries only the frame position and the playing state, not
    // the rate.
    if (StackViewportWidget* cell = selectedViewportWidget())
        cell->updatePlaybackFps(fps);
}

// ---- callbacks and fan-out ----

void DefaultModeView::updateViewportClickedCallback(std::function<void(int, int)> callback)
{
    // Stored as well as handed out, so that rebuildOrderedStackViewportWidgets() can give it to
    // cells made later. The other callbacks and the overlay settings below work the same way.
    viewportClickedCallback = std::move(callback);
    for (StackViewportWidget* cell : cellWidgets) {
        if (cell)
            cell->updateViewportClickedCallback(viewportClickedCallback);
    }
}

void DefaultModeView::updateViewportDisplaySetDroppedCallback(std::function<void(int, int, const QString&)> callback)
{
    displaySetDroppedCallback = std::move(callback);
    for (StackViewportWidget* cell : cellWidgets) {
        if (cell)
            cell->updateDisplaySetDroppedCallback(displaySetDroppedCallback);
    }
}

void DefaultModeView::updateSegmentationOverlayClearClickedCallback(std::function<void(int, int)> callback)
{
    segmentationOverlayClearClickedCallback = std::move(callback);
    for (StackViewportWidget* cell : cellWidgets) {
        if (cell)
            cell->updateSegmentationOverlayClearClickedCallback(segmentationOverlayClearClickedCallback);
    }
}

void DefaultModeView::updateViewportOverlayVisibility(const StackViewportOverlayVisibilityConfig& config)
{
    overlayVisibilityConfig = config;
    for (StackViewportWidget* cell : cellWidgets) {
        if (cell)
            cell->updateViewportOverlayVisibility(config);
    }
}

void DefaultModeView::applyDefaultInvertForPtNmSetting() const
{
    // Reaches only the cells that exist now; unlike the overlay settings, nothing is stored for
    // later ones.
    for (StackViewportWidget* cell : cellWidgets) {
        if (cell)
            cell->applyDefaultInvertForPtNmSetting();
    }
}

void DefaultModeView::refreshTexts() const
{
    // Done even while the palette is hidden, so its texts are already right when it is next shown.
    if (palette)
        palette->refreshTexts();
    for (StackViewportWidget* cell : cellWidgets) {
        if (cell)
            cell->refreshTexts();
    }
}
