/*
 * Runs the MPR page by turning a series into a volume request and a fresh grid of cells, then
 * handing the cells the volume when the request finishes. updateMprData starts the cycle, which
 * ends in showArrivedVolume or handleVolumeFailure; both ignore a result whose volume id is no
 * longer current or that finds no grid. The notice line is derived from two stored values, the
 * failure reason and the volume's notice fields, so those are changed first and the line is
 * redrawn after. Overlay settings and callbacks are stored here as well as forwarded, because each
 * grid is thrown away with its series. Playback commands go from the bar through this page to the
 * selected cell, and slice state comes back through a grid callback.
 */
#include "ui/mpr_mode_view.h"

#include "data/dicom/future_utils.h"
#include "render/cache/create_and_cache_volume.h"
#include "render/cache/image_loader.h"
#include "render/cache/volume_input.h"
#include "ui/center_playback_panel.h"
#include "ui/mpr_grid_view.h"
#include "ui/volume_3d_view_chrome.h"
#include "ui/volume_notice.h"
#include "ui/volume_viewport_widget.h"
#include "services/language_service.h"

#include <QDebug>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>

#include <exception>

MprModeView::MprModeView(QWidget* parent)
    : QWidget(parent)
    , volumeRequest(&render::cache::createAndCacheVolume)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    noticeLabel = new QLabel(this);
    noticeLabel->setObjectName(QStringLiteral("mprVolumeNotice"));
    // Failure reasons end up in this label, and Qt's automatic format would render text that looks
    // like markup instead of showing it literally.
    noticeLabel->setTextFormat(Qt::PlainText);
    // Wrapped: a long notice in one line would widen the window past the screen.
    noticeLabel->setWordWrap(true);
    noticeLabel->setStyleSheet(
        QStringLiteral("color: #E8C872; background-color: #1A1E21; border-bottom: 1px solid #303842; padding: 4px 10px;"));
    // Hidden, the label takes no height, so the grid gets the whole page while there is nothing to
    // report.
    noticeLabel->hide();
    layout->addWidget(noticeLabel);
}

MprModeView::~MprModeView() = default;

// Affects only later calls of updateMprData; a request already running keeps its own future. With
// an empty function, updateMprData still builds the grid but starts no load.
void MprModeView::updateVolumeRequest(VolumeRequest request)
{
    volumeRequest = std::move(request);
}

void MprModeView::updateVolumeLoadFailedCallback(std::function<void(const QString&, const QString&)> callback)
{
    volumeLoadFailedCallback = std::move(callback);
}

// ---- data and mode ----

void MprModeView::updateMprData(const QString& seriesId, const QList<QString>& imageIds)
{
    // An empty series or image list leaves the page exactly as it was, with the former grid and
    // notice; emptying it is clearMprData's job.
    if (seriesId.isEmpty() || imageIds.isEmpty())
        return;
    const QString volumeId = render::cache::seriesVolumeId(seriesId);
    // Set before the request starts: a result for another series that arrives later fails the
    // comparison with this id and is dropped.
    currentVolumeId = volumeId;
    invertAll = false;
    noticeOf = render::cache::IImageVolume();
    // Must be cleared before the notice is redrawn, since noticeText lets a failure reason win
    // over everything else.
    failureReason.clear();
    showVolumeNotice();
    // Removing the old grid also releases the prefetch pause, so the pause for the new request can
    // only be created after this call.
    removeMprGridView();
    addMprGridView();
    if (!gridView || !volumeRequest)
        return;
    // The prefetch of other series decodes into fresh memory on the same cores: it waits until the
    // planes are shown.
    backgroundLoadPause = std::make_shared<render::cache::BackgroundLoadPause>();
    const QFuture<render::cache::IImageVolume> future = volumeRequest(volumeId, imageIds);
    const QPointer<MprModeView> self(this);
    whenVolumeBuilt(
        future, this,
        [self, volumeId, imageIds, future] { self->showArrivedVolume(volumeId, imageIds, future.result()); },
        [self, volumeId, seriesId, future] { self->handleVolumeFailure(volumeId, seriesId, volumeBuildFailureText(future)); });
}

// Moves the prefetch pause out of the member into the callback given to the grid. The pause
// therefore ends when the planes have rendered, and also when the grid goes first and drops the
// callback unrun.
void MprModeView::showArrivedVolume(const QString& volumeId, const QList<QString>& imageIds,
                                    const render::cache::IImageVolume& volume)
{
    // Stale-result rule: only the newest request loads, and only while a grid is there.
    if (volumeId != currentVolumeId || !gridView)
        return;
    copyVolumeLayoutNotice(volume, noticeOf);
    noticeOf.unusableLookupTable = volume.unusableLookupTable;
    showVolumeNotice();
    for (VolumeViewportWidget* cell : gridView->orderedVolumeViewportWidgets()) {
        if (cell)
            cell->updateStackImageIds(imageIds);
    }
    // The three planes show together: one that needs only a slice does not go ahead of the
    // others, which need the whole volume. The prefetch goes on once they have rendered.
    gridView->loadVolumeInAllViewports(volumeId, [pause = std::move(backgroundLoadPause)]() mutable { pause.reset(); });
    // Covers a toggle made while the volume was still building: one press in that time left
    // invertAll true, and the planes come up inverted.
    gridView->updateInvertForAllViewports(invertAll);
    refreshPlaybackBarFromSelectedViewport();
}

// Leaves the empty grid in place, with the reason in the notice line above it. An empty reason is
// replaced by a fixed text before it is stored, because an empty failureReason means that nothing
// failed; the callback still receives the reason as it came.
void MprModeView::handleVolumeFailure(const QString& volumeId, const QString& seriesId, const QString& reason)
{
    if (volumeId != currentVolumeId || !gridView)
        return;
    qWarning().noquote() << QStringLiteral("MPR 体数据构建失败") << QStringLiteral("volumeId=") + volumeId
                         << QStringLiteral("reason=") + reason;
    backgroundLoadPause.reset();
    // The cells will show nothing: their spinners stop.
    for (VolumeViewportWidget* cell : gridView->orderedVolumeViewportWidgets()) {
        if (cell)
            cell->updateLoadingVisible(false);
    }
    // The empty cells say why until another series comes or the view is left, as the 3D window does.
    failureReason = reason.isEmpty() ? QStringLiteral("the volume could not be shown") : reason;
    showVolumeNotice();
    // Called last, when the page's own state is settled, so a callback that asks for another
    // series does not have its changes overwritten here.
    if (volumeLoadFailedCallback)
        volumeLoadFailedCallback(seriesId, reason);
}

// Keeps currentVolumeId and the notice, unlike clearMprData. A volume that arrives after this is
// turned away because there is no grid, not because of its id.
void MprModeView::unloadMprViewportsForModeExit()
{
    removeMprGridView();
    invertAll = false;
}

void MprModeView::clearMprData()
{
    // A volume still building for the old series is then nobody's to show.
    currentVolumeId.clear();
    noticeOf = render::cache::IImageVolume();
    failureReason.clear();
    showVolumeNotice();
    unloadMprViewportsForModeExit();
}

// Does nothing when a grid is already there, so a caller wanting a new one removes the old one
// first. The new grid starts with the settings and callbacks stored so far; the invert state
// follows only when the volume arrives.
void MprModeView::addMprGridView()
{
    auto* box = qobject_cast<QVBoxLayout*>(layout());
    if (gridView || !box)
        return;
    gridView = new MprGridView(this);
    gridView->updateDisplaySetDroppedCallback(displaySetDroppedCallback);
    gridView->updateViewportClickedCallback(viewportClickedCallback);
    gridView->updateSegmentationOverlayClearClickedCallback(segmentationOverlayClearClickedCallback);
    gridView->updateSegmentationOverlayForAllViewports(segmentationOverlayText);
    gridView->updateViewportOverlayVisibilityForAllViewports(overlayVisibilityConfig);
    // The bar is shared, so slice changes reach it only while cine playback is visible. Both
    // conditions are read at each call, so a panel set after the grid was built is served too.
    gridView->updatePlaybackSliceStateChangedCallback([this](int index, int count, bool playing) {
        if (!playbackPanel || !cinePlaybackVisible)
            return;
        playbackPanel->updateFrameState(index, count);
        playbackPanel->updatePlaying(playing);
    });
    // The stretch of 1 gives the grid all height the notice line does not use.
    box->addWidget(gridView, 1);
}

void MprModeView::removeMprGridView()
{
    // No grid, nothing to show: the prefetch goes on.
    backgroundLoadPause.reset();
    if (!gridView)
        return;
    // Often reached from a cell's own drop handler: the old grid is detached and hidden at once
    // and deleted on a later turn, so the cell whose handler still runs stays alive until then.
    MprGridView* old = gridView;
    // Cleared before the old grid is taken apart, so anything that calls back into the page
    // meanwhile finds no grid rather than a half-detached one.
    gridView = nullptr;
    old->detachForRemoval();
    // Taking the widget out of the layout does not delete it; it remains a child of this page,
    // which destroys it if the page goes before the timer fires.
    if (auto* box = qobject_cast<QVBoxLayout*>(layout()))
        box->removeWidget(old);
    old->hide();
    // A zero-delay step rather than deleteLater: it also runs where no event loop is entered.
    QTimer::singleShot(0, this, [old = QPointer<MprGridView>(old)] { delete old.data(); });
    if (playbackPanel) {
        // Index -1 with count 0 is how this page tells the bar that there is no slice to show.
        playbackPanel->updateFrameState(-1, 0);
        playbackPanel->updatePlaying(false);
    }
}

// ---- playback bar ----

void MprModeView::updatePlaybackPanel(CenterPlaybackPanel* panel)
{
    playbackPanel = panel;
    if (!panel)
        return;
    panel->updatePlaybackToggledCallback([this](bool playing, int fps) { handlePlaybackBarToggled(playing, fps); });
    panel->updateFrameIndexChangedCallback([this](int index) { handlePlaybackBarSliceIndexChanged(index); });
    panel->updateFpsChangedCallback([this](int fps) { handlePlaybackBarFpsChanged(fps); });
    refreshPlaybackBarFromSelectedViewport();
}

// The flag changes first, so slice reports sent while the cells are being paused no longer reach
// the bar.
void MprModeView::updateCinePlaybackVisible(bool visible)
{
    cinePlaybackVisible = visible;
    if (!visible) {
        if (playbackPanel)
            playbackPanel->updatePlaying(false);
        if (gridView)
            gridView->pauseAllViewports();
        return;
    }
    if (playbackPanel)
        refreshPlaybackBarFromSelectedViewport();
}

// Reads the state from the grid instead of waiting for its next report, for moments when the
// selection, the panel or the grid has changed. It does not look at cinePlaybackVisible.
void MprModeView::refreshPlaybackBarFromSelectedViewport() const
{
    if (!playbackPanel)
        return;
    if (!gridView) {
        playbackPanel->updateFrameState(-1, 0);
        playbackPanel->updatePlaying(false);
        return;
    }
    playbackPanel->updateFrameState(gridView->selectedViewportSliceIndex(), gridView->selectedViewportSliceCount());
    playbackPanel->updatePlaying(gridView->isSelectedViewportPlaying());
}

// Play starts only the selected cell, while pause stops all of them, so a cell still running after
// the selection moved on is stopped as well. The bar is then set from the cell's real state, not
// from the button that was pressed.
void MprModeView::handlePlaybackBarToggled(bool playing, int fps) const
{
    if (gridView) {
        if (playing)
            gridView->playSelectedViewport(fps);
        else
            gridView->pauseAllViewports();
    }
    refreshPlaybackBarFromSelectedViewport();
}

void MprModeView::handlePlaybackBarSliceIndexChanged(int index) const
{
    if (gridView)
        gridView->jumpSelectedViewportToSliceIndex(index);
    refreshPlaybackBarFromSelectedViewport();
}

// The rate is not stored here; the bar passes it again with the next play command.
void MprModeView::handlePlaybackBarFpsChanged(int fps) const
{
    if (gridView)
        gridView->updateSelectedViewportPlaybackFps(fps);
}

void MprModeView::pauseAllPlayback() const
{
    if (gridView)
        gridView->pauseAllViewports();
}

// ---- selection and view commands ----

void MprModeView::selectViewport(int row, int col) const
{
    if (!gridView)
        return;
    gridView->selectViewport(row, col);
    refreshPlaybackBarFromSelectedViewport();
}

// Like the other view commands below, this is silently ignored without a grid. It does not refresh
// the bar itself; a new slice position gets there through the grid's slice state callback.
void MprModeView::jumpSelectedViewportSliceByOffset(int offset) const
{
    if (gridView)
        gridView->jumpSelectedViewportSliceByOffset(offset);
}

void MprModeView::jumpSelectedViewportToSliceIndex(int index) const
{
    if (gridView)
        gridView->jumpSelectedViewportToSliceIndex(index);
}

void MprModeView::jumpSelectedViewportToFirstSlice() const
{
    if (gridView)
        gridView->jumpSelectedViewportToFirstSlice();
}

void MprModeView::jumpSelectedViewportToLastSlice() const
{
    if (gridView)
        gridView->jumpSelectedViewportToLastSlice();
}

void MprModeView::zoomSelectedViewportByFactor(double factor) const
{
    if (gridView)
        gridView->zoomSelectedViewportByFactor(factor);
}

void MprModeView::rotateSelectedViewportClockwise90() const
{
    if (gridView)
        gridView->rotateSelectedViewportClockwise90();
}

void MprModeView::resetSelectedViewportView() const
{
    if (gridView)
        gridView->resetSelectedViewportView();
}

// The flag flips even without a grid, but it lasts only for the current series: updateMprData and
// leaving the mode both set it back to false.
void MprModeView::toggleInvertForAllViewports()
{
    invertAll = !invertAll;
    if (gridView)
        gridView->updateInvertForAllViewports(invertAll);
}

QPixmap MprModeView::grabMprAreaSnapshotWithoutViewportBorders() const
{
    return gridView ? gridView->grabMprAreaSnapshotWithoutViewportBorders() : QPixmap();
}

// ---- settings pushed by the host ----

void MprModeView::updateSegmentationOverlay(const QString& text)
{
    // Stored trimmed, so later grids get the same text as the present one: "  liver " becomes
    // "liver", and a text of blanks only becomes empty.
    segmentationOverlayText = text.trimmed();
    if (gridView)
        gridView->updateSegmentationOverlayForAllViewports(segmentationOverlayText);
}

void MprModeView::updateViewportOverlayVisibility(const StackViewportOverlayVisibilityConfig& config)
{
    overlayVisibilityConfig = config;
    if (gridView)
        gridView->updateViewportOverlayVisibilityForAllViewports(overlayVisibilityConfig);
}

void MprModeView::updateDisplaySetDroppedCallback(std::function<void(const QString&)> callback)
{
    displaySetDroppedCallback = std::move(callback);
    if (gridView)
        gridView->updateDisplaySetDroppedCallback(displaySetDroppedCallback);
}

void MprModeView::updateViewportClickedCallback(std::function<void(int, int)> callback)
{
    viewportClickedCallback = std::move(callback);
    if (gridView)
        gridView->updateViewportClickedCallback(viewportClickedCallback);
}

void MprModeView::updateSegmentationOverlayClearClickedCallback(std::function<void()> callback)
{
    segmentationOverlayClearClickedCallback = std::move(callback);
    if (gridView)
        gridView->updateSegmentationOverlayClearClickedCallback(segmentationOverlayClearClickedCallback);
}

void MprModeView::refreshTexts() const
{
    if (gridView)
        gridView->refreshTexts();
    // isHidden is true only for a label hidden explicitly, so a notice on a page that is itself
    // out of sight is still translated. A hidden label can be skipped because showVolumeNotice
    // sets the text anew before showing it.
    if (noticeLabel && !noticeLabel->isHidden())
        noticeLabel->setText(noticeText());
}

QString MprModeView::noticeText() const
{
    // A failure takes precedence over the volume's own notice, and its text is put together at
    // each call so that it follows the current language.
    if (failureReason.isEmpty())
        return volumeNoticeText(noticeOf);
    return services::LanguageService::instance().text(QStringLiteral("dialog.message.displayFailed"))
           + QLatin1Char(' ') + volumeFailureText(failureReason);
}

void MprModeView::showVolumeNotice()
{
    const QString notice = noticeText();
    noticeLabel->setText(notice);
    noticeLabel->setVisible(!notice.isEmpty());
}
