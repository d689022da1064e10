#include "ui/volume_viewport_widget.h"

#include "render/core/events/render_events.h"
#include "render/core/rendering_engine.h"
#include "render/core/utilities/jump_to_slice.h"
#include "render/core/volume_viewport.h"
#include "render/tools/stateManagement/annotation_rendering_engine.h"
#include "ui/loading_spinner.h"
#include "ui/stack_viewport_frame_widget.h"
#include "ui/stack_viewport_left_bottom_overlay.h"
#include "ui/stack_viewport_left_top_overlay.h"
#include "ui/stack_viewport_orientation_overlay.h"
#include "ui/stack_viewport_right_top_overlay.h"
#include "ui/stack_viewport_segmentation_overlay.h"

#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <tuple>

VolumeViewportWidget::VolumeViewportWidget(int row, int col, render::cache::VolumeOrientation orientation,
                                           QWidget* parent)
    : QWidget(parent)
    , gridRow(row)
    , gridColumn(col)
    , volumeViewportId(QStringLiteral("mpr-%1-%2").arg(row).arg(col))
    , viewOrientation(orientation)
{
    setAcceptDrops(true);
    setStyleSheet(QStringLiteral("background-color: #090B10;"));

    auto* cellLayout = new QHBoxLayout(this);
    cellLayout->setContentsMargins(0, 0, 0, 0);
    cellLayout->setSpacing(0);
    contentWidget = new QWidget(this);
    auto* contentLayout = new QVBoxLayout(contentWidget);
    contentLayout->setContentsMargins(0, 0, 0, 0);
    contentLayout->setSpacing(0);
    frame = new StackViewportFrameWidget(contentWidget);
    auto* frameLayout = new QVBoxLayout(frame);
    frameLayout->setContentsMargins(0, 0, 0, 0);
    frameLayout->setSpacing(0);

    RenderingEngine* engine = RenderingEngine::instance();
    viewportIdRegistered = engine->addViewport(volumeViewportId, RenderViewportType::Volume);
    viewport = viewportIdRegistered ? engine->getVolumeViewport(volumeViewportId) : nullptr;
    if (viewport) {
        viewport->setAcceptDrops(true);
        viewport->setAttribute(Qt::WA_MouseTracking);
        viewport->installEventFilter(this);
        viewport->setOrientation(viewOrientation);
        newImageSubscription = viewport->eventTarget().addEventListener<render::events::VolumeNewImageEvent>(
            [this](const render::events::VolumeNewImageEvent& event) {
                if (event.viewportId != volumeViewportId)
                    return;
                updateOverlayDataForCurrentSlice();
                notifyPlaybackSliceStateChanged();
            });
        viewport->updateSliceStateChangedCallback([this](int, int) { notifyPlaybackSliceStateChanged(); });
        cameraSubscription = viewport->eventTarget().addEventListener<render::events::CameraModifiedEvent>(
            [this](const render::events::CameraModifiedEvent& event) {
                if (event.viewportId != volumeViewportId)
                    return;
                updateLeftTopOverlayZoom();
                // A crosshair drag or rotation moves the plane without a scroll: the slice texts
                // and the markers follow the camera.
                updateOrientationOverlayData();
                refreshSliceOverlaysIfChanged();
            });
        voiSubscription = viewport->eventTarget().addEventListener<render::events::VoiModifiedEvent>(
            [this](const render::events::VoiModifiedEvent& event) {
                if (event.viewportId != volumeViewportId)
                    return;
                if (leftBottomOverlay)
                    updateLeftTopOverlayVoi(event.range);
                updateInvertPresentation(event.invert);
            });
        imageRenderedSubscription = viewport->eventTarget().addEventListener<render::events::ImageRenderedEvent>(
            [this](const render::events::ImageRenderedEvent& event) {
                if (event.viewportId != volumeViewportId)
                    return;
                refreshSliceOverlaysIfChanged();
                if (pointerPosition)
                    updateMouseReadoutAt(*pointerPosition);
            });
        frameLayout->addWidget(viewport, 1);
        frame->raiseBorderOverlay();
        hideViewportStatusLabels();
        loadingIndicator = new LoadingSpinner(this);
        loadingIndicator->setFixedSize(44, 44);
        loadingIndicator->hide();
        loadingVisible = true;
    }

    contentLayout->addWidget(frame, 1);
    cellLayout->addWidget(contentWidget, 1);
    contentWidget->setAcceptDrops(true);
    frame->setAcceptDrops(true);
    contentWidget->installEventFilter(this);
    frame->installEventFilter(this);

    leftTopOverlay = new StackViewportLeftTopOverlay(contentWidget);
    leftBottomOverlay = new StackViewportLeftBottomOverlay(contentWidget);
    rightTopOverlay = new StackViewportRightTopOverlay(contentWidget);
    topOrientationOverlay = new StackViewportTopOrientationOverlay(contentWidget);
    leftOrientationOverlay = new StackViewportLeftOrientationOverlay(contentWidget);
    segmentationOverlay = new StackViewportSegmentationOverlay(contentWidget);
    segmentationOverlay->updateClearButtonHoverChangedCallback([this](bool hovered) {
        if (!hovered || !viewport)
            return;
        for (const char* tool : {"Brush", "SphereBrush", "Eraser", "SphereEraser"})
            viewport->removeBrushCursorActor(QString::fromLatin1(tool));
    });
    leftTopOverlay->raise();
    leftBottomOverlay->raise();
    rightTopOverlay->raise();
    topOrientationOverlay->raise();
    leftOrientationOverlay->raise();
    segmentationOverlay->raise();

    updateLeftTopOverlayData();
    updateLeftBottomOverlayData();
    updateRightTopOverlayData();
    updateOrientationOverlayData();
    scheduleOverlayPositionsUpdate();
}

VolumeViewportWidget::~VolumeViewportWidget()
{
    // The id goes first, so a cell built next for this position can register it again.
    if (viewportIdRegistered)
        RenderingEngine::instance()->removeViewport(volumeViewportId);
    // The viewport outlives this body (a Qt child, deleted by the QWidget base): its slice
    // callback captures this cell and must not be called any more.
    if (viewport)
        viewport->updateSliceStateChangedCallback({});
}

VolumeViewport* VolumeViewportWidget::renderViewport() const
{
    return RenderingEngine::instance()->getVolumeViewport(volumeViewportId);
}

QWidget* VolumeViewportWidget::loadingIndicatorWidget() const
{
    return loadingIndicator;
}

viewport_cell::Overlays VolumeViewportWidget::cellOverlays() const
{
    return {leftTopOverlay,         leftBottomOverlay,      rightTopOverlay,
            topOrientationOverlay, leftOrientationOverlay, segmentationOverlay};
}

// ---- loading ----

void VolumeViewportWidget::loadView(const QString& volumeId)
{
    if (volumeId.isEmpty() || !viewport)
        return;
    currentVolumeId = volumeId;
    // A new volume resets the viewport's inversion.
    updateInvertPresentation(false);
    QTimer::singleShot(0, this, [this, volumeId] { runLoadStep(volumeId); });
}

void VolumeViewportWidget::updateStackImageIds(const QList<QString>& imageIds)
{
    stackImageIds = imageIds;
    updateRightTopOverlayData();
}

void VolumeViewportWidget::detachForRemoval()
{
    if (viewport) {
        viewport->pause();
        viewport->updateSliceStateChangedCallback({});
    }
    newImageSubscription = {};
    cameraSubscription = {};
    voiSubscription = {};
    playbackSliceStateChangedCallback = {};
    viewportClickedCallback = {};
    displaySetDroppedCallback = {};
    if (segmentationOverlay)
        segmentationOverlay->updateClearClickedCallback({});
    currentVolumeId.clear();
    if (viewportIdRegistered) {
        viewportIdRegistered = false;
        RenderingEngine::instance()->removeViewport(volumeViewportId);
    }
}

void VolumeViewportWidget::runLoadStep(const QString& volumeId)
{
    // Only the newest request acts.
    if (!viewport || volumeId != currentVolumeId)
        return;
    // Showing a volume resets the viewport's inversion; an inversion asked for after loadView (the
    // owner's shared invert state) must survive the load.
    const bool keepInverted = invertedPresentationFlag;
    viewport->setOrientation(viewOrientation);
    viewport->setVolumes({render::cache::VolumeInput{volumeId}});
    if (keepInverted)
        updateInvert(true);
    viewport->refitCameraToViewportSize();
    viewport->render();
    if (loadingIndicator && frame)
        updateLoadingVisible(false);
    updateOverlayDataForCurrentSlice();
    notifyPlaybackSliceStateChanged();
    scheduleOverlayPositionsUpdate();
}

void VolumeViewportWidget::updateLoadingVisible(bool visible)
{
    if (!loadingIndicator || !frame)
        return;
    loadingVisible = visible;
    if (!visible) {
        loadingIndicator->hide();
        return;
    }
    const QRect area = frame->geometry();
    if (loadingIndicator->width() >= area.width() || loadingIndicator->height() >= area.height()) {
        loadingIndicator->hide();
        return;
    }
    loadingIndicator->move((area.left() + area.right()) / 2 - loadingIndicator->width() / 2,
                           (area.top() + area.bottom()) / 2 - loadingIndicator->height() / 2);
    loadingIndicator->show();
    loadingIndicator->raise();
}

void VolumeViewportWidget::hideViewportStatusLabels() const
{
    if (!viewport)
        return;
    // The cell's spinner stands for loading; the viewport's own status text never shows here.
    for (QLabel* label : viewport->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly))
        label->hide();
}

// ---- slice state, navigation, playback ----

int VolumeViewportWidget::currentSliceIndex() const
{
    return viewport ? viewport->getSliceIndex() : -1;
}

int VolumeViewportWidget::totalSliceCount() const
{
    return viewport ? viewport->getNumberOfSlices() : 0;
}

bool VolumeViewportWidget::isPlaying() const
{
    return viewport && viewport->isPlaying();
}

QString VolumeViewportWidget::currentImageId() const
{
    return viewport ? viewport->getCurrentImageId() : QString();
}

void VolumeViewportWidget::updatePlaybackSliceStateChangedCallback(std::function<void(int, int, bool)> callback)
{
    playbackSliceStateChangedCallback = std::move(callback);
    notifyPlaybackSliceStateChanged();
}

int VolumeViewportWidget::playbackSliceIndex() const
{
    const int index = currentSliceIndex();
    const int count = totalSliceCount();
    return stackOrderReversed && index >= 0 && index < count ? count - 1 - index : index;
}

void VolumeViewportWidget::notifyPlaybackSliceStateChanged() const
{
    if (playbackSliceStateChangedCallback)
        playbackSliceStateChangedCallback(playbackSliceIndex(), totalSliceCount(), isPlaying());
}

void VolumeViewportWidget::jumpSliceByOffset(int offset) const
{
    if (offset == 0 || !viewport)
        return;
    viewport->scroll(offset);
}

void VolumeViewportWidget::jumpToSliceIndex(int index) const
{
    if (viewport)
        viewport->jumpToSliceIndex(index);
}

void VolumeViewportWidget::jumpToPlaybackSliceIndex(int index) const
{
    const int count = totalSliceCount();
    jumpToSliceIndex(stackOrderReversed && index >= 0 && index < count ? count - 1 - index : index);
}

void VolumeViewportWidget::jumpToFirstSlice() const
{
    if (totalSliceCount() > 0)
        render::core::utilities::jumpToSlice(volumeViewportId, 0);
}

void VolumeViewportWidget::jumpToLastSlice() const
{
    const int count = totalSliceCount();
    if (count > 0)
        render::core::utilities::jumpToSlice(volumeViewportId, count - 1);
}

void VolumeViewportWidget::play(int fps)
{
    if (viewport && viewport->getNumberOfSlices() > 0)
        viewport->play(fps, true);
    else
        notifyPlaybackSliceStateChanged();
}

void VolumeViewportWidget::pause()
{
    if (viewport)
        viewport->pause();
    else
        notifyPlaybackSliceStateChanged();
}

void VolumeViewportWidget::updatePlaybackFps(int fps)
{
    if (viewport)
        viewport->setPlaybackFps(fps);
}

// ---- inversion and view commands ----

void VolumeViewportWidget::updateInvert(bool inverted)
{
    if (viewport)
        viewport->setInvert(inverted, false);
    updateInvertPresentation(inverted);
}

void VolumeViewportWidget::updateInvertPresentation(bool inverted)
{
    if (inverted == invertedPresentationFlag)
        return;
    invertedPresentationFlag = inverted;
    viewport_cell::applyInvertedStyle(cellOverlays(), inverted);
    // Restyling shows a block again; the switches keep hidden what they turn off.
    applyViewportOverlayVisibility();
}

void VolumeViewportWidget::zoomByFactor(double factor)
{
    if (!viewport || !(factor > 0.0))
        return;
    std::optional<render::core::Camera> camera = viewport->getCamera();
    if (!camera)
        return;
    camera->parallelScale = std::max(camera->parallelScale / factor, 1e-6);
    viewport->setCamera(*camera);
    viewport->refreshRenderWindow();
    updateLeftTopOverlayData();
}

void VolumeViewportWidget::rotateClockwise90()
{
    if (!viewport)
        return;
    viewport->rotateCameraViewUp(-90.0);
    updateOverlayDataForCurrentSlice();
    triggerAnnotationRender();
}

void VolumeViewportWidget::resetView()
{
    if (!viewport)
        return;
    viewport->resetCamera();
    updateOverlayDataForCurrentSlice();
    triggerAnnotationRender();
}

void VolumeViewportWidget::triggerAnnotationRender() const
{
    render::tools::triggerAnnotationRenderForViewportIds({volumeViewportId});
}

// ---- selection, frame, segmentation overlay, callbacks ----

void VolumeViewportWidget::updateSelected(bool value)
{
    if (value == selected)
        return;
    selected = value;
    if (frame)
        frame->updateSelected(selected);
}

void VolumeViewportWidget::updateFrameBorderVisible(bool visible)
{
    if (frame)
        frame->updateBorderVisible(visible);
}

void VolumeViewportWidget::updateSegmentationOverlay(const QString& text)
{
    if (!segmentationOverlay)
        return;
    segmentationOverlay->update(text);
    updateOverlayPositions();
}

void VolumeViewportWidget::updateSegmentationOverlayClearClickedCallback(std::function<void()> callback)
{
    if (segmentationOverlay)
        segmentationOverlay->updateClearClickedCallback(std::move(callback));
}

void VolumeViewportWidget::refreshTexts() const
{
    if (segmentationOverlay)
        segmentationOverlay->refreshTexts();
}

void VolumeViewportWidget::updateViewportClickedCallback(std::function<void(int, int)> callback)
{
    viewportClickedCallback = std::move(callback);
}

void VolumeViewportWidget::updateDisplaySetDroppedCallback(std::function<void(const QString&)> callback)
{
    displaySetDroppedCallback = std::move(callback);
}

// ---- drop target and event filter ----

QString VolumeViewportWidget::parseDroppedSeriesId(const QMimeData* mime)
{
    return viewport_cell::parseDroppedSeriesId(mime);
}

void VolumeViewportWidget::handleDragEnterEvent(QDragEnterEvent* event) const
{
    viewport_cell::acceptDisplaySetDrag(event);
}

void VolumeViewportWidget::handleDragMoveEvent(QDragMoveEvent* event) const
{
    viewport_cell::acceptDisplaySetDrag(event);
}

void VolumeViewportWidget::handleDropEvent(QDropEvent* event) const
{
    if (!event)
        return;
    const QString seriesId = parseDroppedSeriesId(event->mimeData());
    if (seriesId.isEmpty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    // A copy: the owner may replace this cell (and this callback) while it runs.
    if (const auto callback = displaySetDroppedCallback)
        callback(seriesId);
}

bool VolumeViewportWidget::eventFilter(QObject* watched, QEvent* event)
{
    if (!event)
        return QObject::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::DragEnter:
        handleDragEnterEvent(static_cast<QDragEnterEvent*>(event));
        return true;
    case QEvent::DragMove:
        handleDragMoveEvent(static_cast<QDragMoveEvent*>(event));
        return true;
    case QEvent::Drop:
        handleDropEvent(static_cast<QDropEvent*>(event));
        return true;
    case QEvent::MouseMove:
        if (viewport && watched == viewport)
            updateMouseReadout(static_cast<QMouseEvent*>(event));
        break;
    case QEvent::Leave:
        if (viewport && watched == viewport) {
            pointerPosition.reset();
            clearMouseReadout();
        }
        break;
    case QEvent::MouseButtonPress:
        // Reported, never consumed: the active tool still receives the press.
        if (pressFilter.isNewPress(watched, static_cast<QMouseEvent*>(event)) && viewportClickedCallback)
            viewportClickedCallback(gridRow, gridColumn);
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

void VolumeViewportWidget::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    hideViewportStatusLabels();
    updateOverlayPositions();
}

// ---- overlays ----

void VolumeViewportWidget::updateViewportOverlayVisibility(const StackViewportOverlayVisibilityConfig& config)
{
    if (config == overlayVisibilityConfig)
        return;
    overlayVisibilityConfig = config;
    updateOverlayDataForCurrentSlice();
    applyViewportOverlayVisibility();
    updateOverlayPositions();
}

void VolumeViewportWidget::applyViewportOverlayVisibility()
{
    viewport_cell::applyOverlayVisibility(cellOverlays(), overlayVisibilityConfig);
}

void VolumeViewportWidget::updateOverlayPositions()
{
    if (!contentWidget)
        return;
    viewport_cell::placeOverlays(cellOverlays(), contentWidget->width(), contentWidget->height(), 301, 150);
    for (QWidget* overlay : std::initializer_list<QWidget*>{leftTopOverlay, leftBottomOverlay, rightTopOverlay,
                                                            topOrientationOverlay, leftOrientationOverlay,
                                                            segmentationOverlay}) {
        if (overlay)
            overlay->raise();
    }
    if (loadingVisible)
        updateLoadingVisible(true);
}

void VolumeViewportWidget::scheduleOverlayPositionsUpdate()
{
    QTimer::singleShot(0, this, [this] { updateOverlayPositions(); });
}

void VolumeViewportWidget::updateLeftTopOverlayData()
{
    if (!leftTopOverlay)
        return;
    leftTopOverlay->update(viewport_cell::leftTopRecord(currentImageId()));
    applyViewportOverlayVisibility();
    updateOverlayPositions();
}

void VolumeViewportWidget::updateLeftBottomOverlayData()
{
    if (!leftBottomOverlay)
        return;
    StackViewportLeftBottomOverlayData record;
    // The window comes from the viewport's VOI events; a full recompute keeps the last one shown.
    record.windowWidth = leftBottomOverlayData.windowWidth;
    record.windowCenter = leftBottomOverlayData.windowCenter;
    viewport_cell::fillLeftBottomPlane(record, currentImageId());
    if (viewport)
        record.zoomPercent = viewport->getZoom() * 100.0;
    leftBottomOverlayData = record;
    leftBottomOverlay->update(leftBottomOverlayData);
    applyViewportOverlayVisibility();
    updateOverlayPositions();
}

void VolumeViewportWidget::updateRightTopOverlayData()
{
    if (!rightTopOverlay)
        return;
    StackViewportRightTopOverlayData record;
    const QString imageId = currentImageId();
    const int index = viewport ? viewport->getSliceIndex() : -1;
    const int count = viewport ? viewport->getNumberOfSlices() : 0;
    const double slab = viewport ? viewport->getSlabThickness() : 0.0;
    shownSlice = {index, count, imageId, slab};
    // The volume runs along the plane's normal, which may be the stack's order reversed: a slice
    // that is one of the series' images takes the stack view's number for it.
    const qsizetype stackIndex = imageId.isEmpty() ? -1 : stackImageIds.indexOf(imageId);
    if (stackIndex >= 0 && count == stackImageIds.size() && index >= 0)
        stackOrderReversed = stackIndex != index && stackIndex == count - 1 - index;
    if (stackIndex >= 0) {
        record.imageNumber = int(stackIndex) + 1;
        record.imageCount = int(stackImageIds.size());
    } else if (count > 0 && index >= 0) {
        record.imageNumber = index + 1;
        record.imageCount = count;
    }
    if (slab >= 0.1)
        record.slabThickness = slab;
    viewport_cell::fillRightTopFromImage(record, imageId);
    rightTopOverlay->update(record);
    applyViewportOverlayVisibility();
    updateOverlayPositions();
}

void VolumeViewportWidget::updateOrientationOverlayData()
{
    StackViewportTopOrientationOverlayData top;
    StackViewportLeftOrientationOverlayData left;
    if (viewport) {
        if (const std::optional<render::core::Camera> camera = viewport->getCamera()) {
            const auto [topMarker, leftMarker] = viewport_cell::markersOfCamera(*camera);
            top.orientation = topMarker;
            left.orientation = leftMarker;
        }
    }
    if (topOrientationOverlay)
        topOrientationOverlay->update(top);
    if (leftOrientationOverlay)
        leftOrientationOverlay->update(left);
    applyViewportOverlayVisibility();
    updateOverlayPositions();
}

void VolumeViewportWidget::updateLeftTopOverlayVoi(const render::core::VoiRange& range)
{
    if (!leftBottomOverlay)
        return;
    viewport_cell::showWindowAndZoom(leftBottomOverlay, leftBottomOverlayData, range,
                                     viewport ? std::optional(viewport->getZoom()) : std::nullopt);
    applyViewportOverlayVisibility();
    updateOverlayPositions();
}

void VolumeViewportWidget::updateLeftTopOverlayZoom()
{
    if (!leftBottomOverlay || !viewport)
        return;
    viewport_cell::showWindowAndZoom(leftBottomOverlay, leftBottomOverlayData, std::nullopt, viewport->getZoom());
    applyViewportOverlayVisibility();
    updateOverlayPositions();
}

void VolumeViewportWidget::updateOverlayDataForCurrentSlice()
{
    updateLeftTopOverlayData();
    updateLeftBottomOverlayData();
    updateRightTopOverlayData();
    updateOrientationOverlayData();
}

void VolumeViewportWidget::refreshSliceOverlaysIfChanged()
{
    if (!viewport)
        return;
    const std::tuple<int, int, QString, double> now{viewport->getSliceIndex(), viewport->getNumberOfSlices(),
                                                    currentImageId(), viewport->getSlabThickness()};
    if (now == shownSlice)
        return;
    const bool sliceMoved = std::get<0>(now) != std::get<0>(shownSlice) || std::get<1>(now) != std::get<1>(shownSlice);
    updateOverlayDataForCurrentSlice();
    if (sliceMoved)
        notifyPlaybackSliceStateChanged();
}

// ---- pointer readout ----

void VolumeViewportWidget::updateMouseReadout(const QMouseEvent* event)
{
    if (!event)
        return;
    pointerPosition = event->position();
    updateMouseReadoutAt(event->position());
}

void VolumeViewportWidget::updateMouseReadoutAt(const QPointF& position)
{
    if (!viewport || !segmentationOverlay)
        return;
    const std::optional<viewport_cell::Readout> readout =
        viewport_cell::readoutAt(viewport->canvasToWorld(position), viewport->getImageData());
    if (!readout) {
        clearMouseReadout();
        return;
    }
    const QString positionText = QStringLiteral("I: %1  J: %2  K: %3")
                                     .arg(readout->index[0])
                                     .arg(readout->index[1])
                                     .arg(readout->index[2]);
    viewport_cell::showReadout(segmentationOverlay, positionText, readout->valueText, overlayVisibilityConfig);
    updateOverlayPositions();
}

void VolumeViewportWidget::clearMouseReadout()
{
    if (!segmentationOverlay)
        return;
    segmentationOverlay->updateReadout(QString(), QString());
    updateOverlayPositions();
}
