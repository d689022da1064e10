#include "ui/volume_viewport_widget.h"

#include "render/core/events/render_events.h"
#include "render/core/rendering_engine.h"
#include "render/core/utilities/jump_to_slice.h"
#include "render/core/volume_viewport.h"
#include "render/tools/utilities/orientation/get_orientation_string_lps.h"
#include "render/tools/utilities/orientation/invert_orientation_string_lps.h"
#include "ui/loading_spinner.h"
#include "ui/stack_viewport_frame_widget.h"
#include "ui/stack_viewport_left_bottom_overlay.h"
#include "ui/stack_viewport_left_top_overlay.h"
#include "ui/stack_viewport_orientation_overlay.h"
#include "ui/stack_viewport_right_top_overlay.h"
#include "ui/stack_viewport_segmentation_overlay.h"

#include <QLabel>
#include <QTimer>

#include <cmath>
#include <initializer_list>

namespace {

// Top and left markers of a camera: the patient directions facing up and left on screen.
std::pair<QString, QString> markersOfCamera(const render::core::Camera& camera)
{
    namespace orientation = render::tools::utilities::orientation;
    const auto& n = camera.viewPlaneNormal;
    const auto& u = camera.viewUp;
    // Quarter turns leave noise (cos 90 degrees is not exactly 0), which would add letters.
    const auto clean = [](double value) {
        const double nearest = std::round(value);
        return std::fabs(value - nearest) < 1e-9 ? nearest : value;
    };
    const std::array<double, 3> down{clean(-u[0]), clean(-u[1]), clean(-u[2])};
    const std::array<double, 3> right{clean(u[1] * n[2] - u[2] * n[1]), clean(u[2] * n[0] - u[0] * n[2]),
                                      clean(u[0] * n[1] - u[1] * n[0])};
    return {orientation::invertOrientationStringLPS(orientation::getOrientationStringLPS(down)),
            orientation::invertOrientationStringLPS(orientation::getOrientationStringLPS(right))};
}

} // namespace

VolumeViewportWidget::VolumeViewportWidget(int row, int col, render::cache::VolumeOrientation orientation,
                                           QWidget* parent)
    : ViewportCellBase(row, col, QStringLiteral("mpr-%1-%2").arg(row).arg(col), 301, 150, parent)
    , viewOrientation(orientation)
{
    setStyleSheet(QStringLiteral("background-color: #090B10;"));
    buildFrame();

    RenderingEngine* engine = RenderingEngine::instance();
    viewportIdRegistered = engine->addViewport(cellViewportId, RenderViewportType::Volume);
    viewport = viewportIdRegistered ? engine->getVolumeViewport(cellViewportId) : nullptr;
    prepareViewport(viewport);
    if (viewport) {
        viewport->setOrientation(viewOrientation);
        newImageSubscription = viewport->eventTarget().addEventListener<render::events::VolumeNewImageEvent>(
            [this](const render::events::VolumeNewImageEvent& event) {
                if (event.viewportId != cellViewportId)
                    return;
                updateOverlayDataForCurrentSlice();
                notifyPlaybackSliceStateChanged();
            });
        viewport->updateSliceStateChangedCallback([this](int, int) { notifyPlaybackSliceStateChanged(); });
        cameraSubscription = viewport->eventTarget().addEventListener<render::events::CameraModifiedEvent>(
            [this](const render::events::CameraModifiedEvent& event) {
                if (event.viewportId != cellViewportId)
                    return;
                updateLeftTopOverlayZoom();
                // A crosshair drag or rotation moves the plane without a scroll: the slice texts
                // and the markers follow the camera.
                updateOrientationOverlayData();
                refreshSliceOverlaysIfChanged();
            });
        voiSubscription = viewport->eventTarget().addEventListener<render::events::VoiModifiedEvent>(
            [this](const render::events::VoiModifiedEvent& event) {
                if (event.viewportId == cellViewportId)
                    handleVoiModified(event);
            });
        imageRenderedSubscription = viewport->eventTarget().addEventListener<render::events::ImageRenderedEvent>(
            [this](const render::events::ImageRenderedEvent& event) {
                if (event.viewportId != cellViewportId)
                    return;
                refreshSliceOverlaysIfChanged();
                refreshReadoutUnderPointer();
            });
        // Empty until the layout sizes it: a GL widget put into a shown window initialises its
        // context and renders at once at whatever size it has, and again at its real size.
        viewport->resize(0, 0);
        placeViewportInFrame();
        hideViewportStatusLabels();
        loadingIndicator = new LoadingSpinner(this);
        loadingIndicator->setFixedSize(44, 44);
        loadingIndicator->hide();
        loadingVisible = true;
    }

    finishWidgetTree();
    createOverlays();

    updateOverlayData();
    scheduleOverlayPositionsUpdate();
}

VolumeViewportWidget::~VolumeViewportWidget()
{
    // The id goes first, so a cell built next for this position can register it again.
    if (viewportIdRegistered)
        RenderingEngine::instance()->removeViewport(cellViewportId);
    // The viewport outlives this body (a Qt child, deleted by the QWidget base): its slice
    // callback captures this cell and must not be called any more.
    if (viewport)
        viewport->updateSliceStateChangedCallback({});
}

VolumeViewport* VolumeViewportWidget::renderViewport() const
{
    return RenderingEngine::instance()->getVolumeViewport(cellViewportId);
}

QWidget* VolumeViewportWidget::loadingIndicatorWidget() const
{
    return loadingIndicator;
}

// ---- loading ----

void VolumeViewportWidget::loadView(const QString& volumeId)
{
    if (beginLoadView(volumeId))
        QTimer::singleShot(0, this, [this, volumeId] { runLoadStep(volumeId); });
}

bool VolumeViewportWidget::beginLoadView(const QString& volumeId)
{
    if (volumeId.isEmpty() || !viewport)
        return false;
    currentVolumeId = volumeId;
    // A new volume resets the viewport's inversion.
    userInverted = false;
    updateInvertPresentation(false);
    return true;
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
        // The cell is gone from sight: the next volume may take this one's block at once.
        viewport->releaseVolume();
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
        RenderingEngine::instance()->removeViewport(cellViewportId);
    }
}

void VolumeViewportWidget::runLoadStep(const QString& volumeId)
{
    // Only the newest request acts.
    if (!viewport || volumeId != currentVolumeId)
        return;
    // Showing a volume resets the viewport's inversion; an inversion asked for after loadView (the
    // owner's shared invert state) must survive the load.
    const bool keepInverted = userInverted;
    viewport->setOrientation(viewOrientation);
    viewport->setVolumes({render::cache::VolumeInput{volumeId}});
    presentShownPlane(keepInverted);
}

void VolumeViewportWidget::presentShownPlane(bool inverted)
{
    updateInvert(inverted);
    // A volume takes its window without a VOI event: the window line shows it from the first picture.
    const render::core::VolumeViewportProperties shown = viewport->getProperties();
    if (shown.voiRange)
        updateLeftTopOverlayVoi(*shown.voiRange, shown.voiLutFunction, viewport->showsImageVoiLut(), false);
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

// A plane along which the volume has no depth (a one-image series seen along its own normal) has
// no range to move through, yet shows that image: one slice, as the overlay's "Im:" numbers it.
bool VolumeViewportWidget::showsSliceWithoutDepth() const
{
    return viewport && viewport->getImageSlice() && viewport->getNumberOfSlices() == 0;
}

int VolumeViewportWidget::currentSliceIndex() const
{
    if (showsSliceWithoutDepth())
        return 0;
    return viewport ? viewport->getSliceIndex() : -1;
}

int VolumeViewportWidget::totalSliceCount() const
{
    if (showsSliceWithoutDepth())
        return 1;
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
        render::core::utilities::jumpToSlice(cellViewportId, 0);
}

void VolumeViewportWidget::jumpToLastSlice() const
{
    const int count = totalSliceCount();
    if (count > 0)
        render::core::utilities::jumpToSlice(cellViewportId, count - 1);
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

// ---- inversion ----

void VolumeViewportWidget::updateInvert(bool inverted)
{
    userInverted = inverted;
    if (viewport)
        viewport->setInvert(inverted, false);
    // The texts follow the picture, which a MONOCHROME1 volume shows inverted without the user's inversion.
    updateInvertPresentation(viewport ? viewport->showsInverted() : inverted);
}

// ---- frame, segmentation overlay, callbacks ----

void VolumeViewportWidget::updateFrameBorderVisible(bool visible)
{
    if (frame)
        frame->updateBorderVisible(visible);
}

void VolumeViewportWidget::updateSegmentationOverlayClearClickedCallback(std::function<void()> callback)
{
    if (segmentationOverlay)
        segmentationOverlay->updateClearClickedCallback(std::move(callback));
}

void VolumeViewportWidget::updateDisplaySetDroppedCallback(std::function<void(const QString&)> callback)
{
    displaySetDroppedCallback = std::move(callback);
}

// ---- drop target and resizing ----

void VolumeViewportWidget::reportDroppedSeries(const QString& seriesId) const
{
    // A copy: the owner may replace this cell (and this callback) while it runs.
    if (const auto callback = displaySetDroppedCallback)
        callback(seriesId);
}

void VolumeViewportWidget::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    hideViewportStatusLabels();
    updateOverlayPositions();
}

// ---- overlays ----

void VolumeViewportWidget::placeCellWidgets(int, int)
{
    for (QWidget* overlay : std::initializer_list<QWidget*>{leftTopOverlay, leftBottomOverlay, rightTopOverlay,
                                                            topOrientationOverlay, leftOrientationOverlay,
                                                            segmentationOverlay}) {
        if (overlay)
            overlay->raise();
    }
    if (loadingVisible)
        updateLoadingVisible(true);
}

// The window comes from the viewport's VOI events; a full recompute keeps the last one shown.
void VolumeViewportWidget::fillLeftBottomWindow(StackViewportLeftBottomOverlayData& record, const QString&) const
{
    record.windowWidth = leftBottomOverlayData.windowWidth;
    record.windowCenter = leftBottomOverlayData.windowCenter;
    record.imageVoiLut = leftBottomOverlayData.imageVoiLut;
}

void VolumeViewportWidget::fillRightTopPosition(StackViewportRightTopOverlayData& record, const QString& imageId)
{
    const int index = currentSliceIndex();
    const int count = totalSliceCount();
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
}

std::optional<std::pair<QString, QString>> VolumeViewportWidget::orientationMarkers() const
{
    if (!viewport)
        return std::nullopt;
    const std::optional<render::core::Camera> camera = viewport->getCamera();
    if (!camera)
        return std::nullopt;
    return markersOfCamera(*camera);
}

void VolumeViewportWidget::refreshSliceOverlaysIfChanged()
{
    if (!viewport)
        return;
    const std::tuple<int, int, QString, double> now{currentSliceIndex(), totalSliceCount(), currentImageId(),
                                                    viewport->getSlabThickness()};
    if (now == shownSlice)
        return;
    const bool sliceMoved = std::get<0>(now) != std::get<0>(shownSlice) || std::get<1>(now) != std::get<1>(shownSlice);
    updateOverlayDataForCurrentSlice();
    if (sliceMoved)
        notifyPlaybackSliceStateChanged();
}

QString VolumeViewportWidget::readoutPositionText(const std::array<int, 3>& index) const
{
    return QStringLiteral("I: %1  J: %2  K: %3").arg(index[0]).arg(index[1]).arg(index[2]);
}
