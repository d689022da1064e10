/*
 * Arranges three volume viewports, axial, coronal and sagittal, and lets the caller drive them as
 * one view. One cell is selected by row and column: navigation, zoom and playback calls go to it,
 * while loading, inversion, overlays and pausing go to every cell. Callbacks are stored here and
 * passed on to the cells; playback reports are filtered so that only those of the selected cell
 * reach the caller. A snapshot method grabs the cells without their borders.
 */
#include "ui/mpr_grid_view.h"

#include "render/cache/iimage_volume.h"
#include "ui/volume_viewport_widget.h"

#include <QHBoxLayout>
#include <QImage>
#include <QPainter>
#include <QPointer>
#include <QRegion>
#include <QTimer>
#include <QVBoxLayout>

MprGridView::MprGridView(QWidget* parent)
    : QWidget(parent)
{
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    addMprCells();
}

MprGridView::~MprGridView() = default;

// Runs once: when cells exist, or the layout is not the expected horizontal one, it returns
// without changes.
void MprGridView::addMprCells()
{
    auto* gridLayout = qobject_cast<QHBoxLayout*>(layout());
    if (!volumeViewportWidgets.isEmpty() || !gridLayout)
        return;
    const auto column = [this] {
        auto* widget = new QWidget(this);
        auto* columnLayout = new QVBoxLayout(widget);
        columnLayout->setContentsMargins(0, 0, 0, 0);
        columnLayout->setSpacing(6);
        return widget;
    };
    // Axial (1, 1) sits above coronal (2, 1) in the left column, and sagittal (1, 2) fills the
    // whole right column, so there is no cell at (2, 2).
    QWidget* left = column();
    QWidget* right = column();
    using render::cache::VolumeOrientation;
    auto* axial = new VolumeViewportWidget(1, 1, VolumeOrientation::Axial, left);
    auto* coronal = new VolumeViewportWidget(2, 1, VolumeOrientation::Coronal, left);
    auto* sagittal = new VolumeViewportWidget(1, 2, VolumeOrientation::Sagittal, right);
    left->layout()->addWidget(axial);
    // setStretchFactor finds only widgets already in the layout, so it follows addWidget. Equal
    // factors split the column height evenly.
    static_cast<QVBoxLayout*>(left->layout())->setStretchFactor(axial, 1);
    left->layout()->addWidget(coronal);
    static_cast<QVBoxLayout*>(left->layout())->setStretchFactor(coronal, 1);
    static_cast<QVBoxLayout*>(right->layout())->addWidget(sagittal, 1);
    gridLayout->addWidget(left, 1);
    gridLayout->addWidget(right, 1);
    volumeViewportWidgets = {axial, coronal, sagittal};

    // Passes the stored callbacks to the new cells. The list has to be filled before this, since
    // these methods and selectViewport work by walking it.
    updateDisplaySetDroppedCallback(displaySetDroppedCallback);
    updateViewportClickedCallback(viewportClickedCallback);
    updateSegmentationOverlayClearClickedCallback(segmentationOverlayClearClickedCallback);
    updatePlaybackSliceStateChangedCallback(playbackSliceStateChangedCallback);
    selectViewport(1, 1);
}

VolumeViewportWidget* MprGridView::findViewportWidgetByRowCol(int row, int col) const
{
    for (VolumeViewportWidget* cell : volumeViewportWidgets) {
        if (cell && cell->row() == row && cell->col() == col)
            return cell;
    }
    return nullptr;
}

// Falls back to the first cell when nothing is selected or the stored position matches no cell;
// null means there are no cells at all, and the callers below handle that.
VolumeViewportWidget* MprGridView::selectedViewportWidget() const
{
    if (hasSelectedViewport) {
        if (VolumeViewportWidget* cell = findViewportWidgetByRowCol(selectedRow, selectedCol))
            return cell;
    }
    for (VolumeViewportWidget* cell : volumeViewportWidgets) {
        if (cell)
            return cell;
    }
    return nullptr;
}

// -1 stands for no cell, as in notifySelectedPlaybackSliceState; the count below is then 0.
int MprGridView::selectedViewportSliceIndex() const
{
    const VolumeViewportWidget* cell = selectedViewportWidget();
    return cell ? cell->playbackSliceIndex() : -1;
}

int MprGridView::selectedViewportSliceCount() const
{
    const VolumeViewportWidget* cell = selectedViewportWidget();
    return cell ? cell->totalSliceCount() : 0;
}

bool MprGridView::isSelectedViewportPlaying() const
{
    const VolumeViewportWidget* cell = selectedViewportWidget();
    return cell && cell->isPlaying();
}

// Like the other forwarding methods below, does nothing when there is no cell to act on.
void MprGridView::jumpSelectedViewportSliceByOffset(int offset) const
{
    if (VolumeViewportWidget* cell = selectedViewportWidget())
        cell->jumpSliceByOffset(offset);
}

void MprGridView::jumpSelectedViewportToSliceIndex(int index) const
{
    if (VolumeViewportWidget* cell = selectedViewportWidget())
        cell->jumpToPlaybackSliceIndex(index);
}

void MprGridView::jumpSelectedViewportToFirstSlice() const
{
    if (VolumeViewportWidget* cell = selectedViewportWidget())
        cell->jumpToFirstSlice();
}

void MprGridView::jumpSelectedViewportToLastSlice() const
{
    if (VolumeViewportWidget* cell = selectedViewportWidget())
        cell->jumpToLastSlice();
}

void MprGridView::zoomSelectedViewportByFactor(double factor) const
{
    if (VolumeViewportWidget* cell = selectedViewportWidget())
        cell->zoomByFactor(factor);
}

void MprGridView::rotateSelectedViewportClockwise90() const
{
    if (VolumeViewportWidget* cell = selectedViewportWidget())
        cell->rotateClockwise90();
}

void MprGridView::resetSelectedViewportView() const
{
    if (VolumeViewportWidget* cell = selectedViewportWidget())
        cell->resetView();
}

// Starts only the selected cell; when selectViewport moves to another cell, it pauses all of them.
void MprGridView::playSelectedViewport(int fps) const
{
    if (VolumeViewportWidget* cell = selectedViewportWidget())
        cell->play(fps);
}

void MprGridView::updateSelectedViewportPlaybackFps(int fps) const
{
    if (VolumeViewportWidget* cell = selectedViewportWidget())
        cell->updatePlaybackFps(fps);
}

void MprGridView::pauseAllViewports() const
{
    for (VolumeViewportWidget* cell : volumeViewportWidgets) {
        if (cell)
            cell->pause();
    }
}

// Loads in two phases: beginLoadView runs on each cell at once, and runLoadStep follows from the
// event loop for the cells that returned true. If none did, shown is not called.
void MprGridView::loadVolumeInAllViewports(const QString& volumeId, std::function<void()> shown)
{
    // Cells can be deleted before the timer fires; QPointer turns those into null and the loop
    // skips them.
    QList<QPointer<VolumeViewportWidget>> cells;
    for (VolumeViewportWidget* cell : std::as_const(volumeViewportWidgets)) {
        if (cell && cell->beginLoadView(volumeId))
            cells.append(cell);
    }
    if (cells.isEmpty())
        return;
    // With this as context, the step is dropped if the grid is destroyed first. Each call keeps
    // its own volumeId, and a later call does not cancel one still pending. shown runs after the
    // last runLoadStep has returned.
    QTimer::singleShot(0, this, [cells, volumeId, shown = std::move(shown)] {
        for (const QPointer<VolumeViewportWidget>& cell : cells) {
            if (cell)
                cell->runLoadStep(volumeId);
        }
        if (shown)
            shown();
    });
}

void MprGridView::updateInvertForAllViewports(bool invert) const
{
    for (VolumeViewportWidget* cell : volumeViewportWidgets) {
        if (cell)
            cell->updateInvert(invert);
    }
}

void MprGridView::updateSegmentationOverlayForAllViewports(const QString& text) const
{
    for (VolumeViewportWidget* cell : volumeViewportWidgets) {
        if (cell)
            cell->updateSegmentationOverlay(text);
    }
}

void MprGridView::updateViewportOverlayVisibilityForAllViewports(const StackViewportOverlayVisibilityConfig& config) const
{
    for (VolumeViewportWidget* cell : volumeViewportWidgets) {
        if (cell)
            cell->updateViewportOverlayVisibility(config);
    }
}

void MprGridView::refreshTexts() const
{
    for (VolumeViewportWidget* cell : volumeViewportWidgets) {
        if (cell)
            cell->refreshTexts();
    }
}

// The position stored is that of the cell found, not the one asked for: (2, 2) has no cell, so the
// first one, axial at (1, 1), is selected.
void MprGridView::selectViewport(int row, int col)
{
    VolumeViewportWidget* target = findViewportWidgetByRowCol(row, col);
    if (!target)
        target = volumeViewportWidgets.isEmpty() ? nullptr : volumeViewportWidgets.first();
    if (!target)
        return;
    // Compared before the new position is stored, so selecting the same cell again leaves its
    // playback running. The very first selection pauses nothing.
    if (hasSelectedViewport && (target->row() != selectedRow || target->col() != selectedCol))
        pauseAllViewports();
    selectedRow = target->row();
    selectedCol = target->col();
    hasSelectedViewport = true;
    // Style and notification both read the stored position, so they come after it is set. They
    // also run when the selection has not changed.
    applySelectedViewportStyle();
    notifySelectedPlaybackSliceState();
}

void MprGridView::applySelectedViewportStyle() const
{
    for (VolumeViewportWidget* cell : volumeViewportWidgets) {
        // Every cell is told true or false, so the old highlight goes in the same pass that sets
        // the new one.
        if (cell)
            cell->updateSelected(hasSelectedViewport && cell->row() == selectedRow && cell->col() == selectedCol);
    }
}

void MprGridView::notifySelectedPlaybackSliceState() const
{
    if (!playbackSliceStateChangedCallback)
        return;
    // Without a cell the callback still gets a defined state, -1, 0 and false, so its receiver
    // does not keep old values.
    const VolumeViewportWidget* cell = selectedViewportWidget();
    if (cell)
        playbackSliceStateChangedCallback(cell->playbackSliceIndex(), cell->totalSliceCount(), cell->isPlaying());
    else
        playbackSliceStateChangedCallback(-1, 0, false);
}

void MprGridView::updateDisplaySetDroppedCallback(std::function<void(const QString&)> callback)
{
    displaySetDroppedCallback = std::move(callback);
    for (VolumeViewportWidget* cell : volumeViewportWidgets) {
        if (cell)
            cell->updateDisplaySetDroppedCallback(displaySetDroppedCallback);
    }
}

void MprGridView::updateViewportClickedCallback(std::function<void(int, int)> callback)
{
    viewportClickedCallback = std::move(callback);
    for (VolumeViewportWidget* cell : volumeViewportWidgets) {
        if (cell)
            cell->updateViewportClickedCallback(viewportClickedCallback);
    }
}

void MprGridView::updateSegmentationOverlayClearClickedCallback(std::function<void()> callback)
{
    segmentationOverlayClearClickedCallback = std::move(callback);
    for (VolumeViewportWidget* cell : volumeViewportWidgets) {
        if (cell)
            cell->updateSegmentationOverlayClearClickedCallback(segmentationOverlayClearClickedCallback);
    }
}

void MprGridView::updatePlaybackSliceStateChangedCallback(std::function<void(int, int, bool)> callback)
{
    playbackSliceStateChangedCallback = std::move(callback);
    for (VolumeViewportWidget* cell : volumeViewportWidgets) {
        if (!cell)
            continue;
        const int row = cell->row();
        const int col = cell->col();
        // The filter checks selection and callback when a report arrives, not when it is
        // installed. Changing the selection therefore needs no new registration, and a report from
        // an unselected cell is dropped.
        cell->updatePlaybackSliceStateChangedCallback([this, row, col](int index, int count, bool playing) {
            if (hasSelectedViewport && row == selectedRow && col == selectedCol && playbackSliceStateChangedCallback)
                playbackSliceStateChangedCallback(index, count, playing);
        });
    }
    // Gives the new callback the current state at once instead of at the next slice change.
    notifySelectedPlaybackSliceState();
}

void MprGridView::detachForRemoval()
{
    displaySetDroppedCallback = {};
    viewportClickedCallback = {};
    segmentationOverlayClearClickedCallback = {};
    // The filters installed in the cells read this member, so once it is empty a report made while
    // a cell detaches goes no further.
    playbackSliceStateChangedCallback = {};
    for (VolumeViewportWidget* cell : volumeViewportWidgets) {
        if (cell)
            cell->detachForRemoval();
    }
}

// Switches the borders and the highlight off for the grab and restores them at the end. The early
// return comes before any cell is touched; past it, every path has to reach the restoring loop.
QPixmap MprGridView::grabMprAreaSnapshotWithoutViewportBorders() const
{
    if (volumeViewportWidgets.isEmpty() || width() <= 0 || height() <= 0)
        return QPixmap();
    for (VolumeViewportWidget* cell : volumeViewportWidgets) {
        if (!cell)
            continue;
        cell->updateSelected(false);
        cell->updateFrameBorderVisible(false);
    }
    QPixmap result;
    // QWidget::grab is not const, hence the cast.
    const QPixmap grabbed = const_cast<MprGridView*>(this)->grab();
    if (!grabbed.isNull()) {
        // The format needs an alpha channel, as the area outside the cells becomes transparent.
        QImage image = grabbed.toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
        const qreal ratio = grabbed.devicePixelRatio();
        // The region below is in device pixels: paint on the image without its ratio's scaling.
        image.setDevicePixelRatio(1.0);
        QRegion cells;
        for (VolumeViewportWidget* cell : volumeViewportWidgets) {
            if (!cell)
                continue;
            // Cells are children of the column widgets, so their own positions are relative to a
            // column; mapTo gives them relative to the grid.
            const QPointF topLeft = QPointF(cell->mapTo(this, QPoint(0, 0))) * ratio;
            const QRectF area(topLeft, QSizeF(cell->width() * ratio, cell->height() * ratio));
            // Rounds outwards so that no partly covered pixel is lost: at ratio 1.5 a cell at x
            // 101 with width 200 covers 151.5 to 451.5 and is kept from 151 to 452. The
            // intersection keeps the result inside the image.
            cells += area.toAlignedRect().intersected(image.rect());
        }
        // With no cell area to keep, clearing would wipe the whole picture, so the grab is
        // returned as it is.
        if (cells.isEmpty()) {
            result = grabbed;
        } else {
            QPainter painter(&image);
            // Clear mode erases the pixels; filling with a transparent colour in the default mode
            // would leave them unchanged.
            painter.setCompositionMode(QPainter::CompositionMode_Clear);
            painter.setClipRegion(QRegion(image.rect()) - cells);
            painter.fillRect(image.rect(), Qt::transparent);
            painter.end();
            result = QPixmap::fromImage(image);
            // Restores the ratio set to 1 for painting, so the pixmap has the same logical size as
            // the grab.
            result.setDevicePixelRatio(ratio);
        }
    }
    // Also runs after a null grab. The highlight is worked out again from the stored position,
    // which the snapshot does not change.
    for (VolumeViewportWidget* cell : volumeViewportWidgets) {
        if (cell)
            cell->updateFrameBorderVisible(true);
    }
    applySelectedViewportStyle();
    return result;
}
