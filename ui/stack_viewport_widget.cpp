/*
 * Runs one grid cell that shows an image stack: it owns a viewport registered under the cell's id,
 * and fills the overlays and the cine bar from it. updateStackData files the outgoing series' view
 * in stateCache, sets the new stack and leaves the incoming view in pendingStackState. The first
 * render of the current image then applies that view through restorePendingStackStateIfReady. The
 * cache also carries whether a PT or NM series follows the default inversion setting. Navigation
 * and playback go to the viewport, whose frame callback refreshes the cine bar, the listener and
 * the overlay texts.
 */
#include "ui/stack_viewport_widget.h"

#include "data/dicom/metadata/metadata_registry.h"
#include "data/dicom/metadata/modules.h"
#include "render/core/events/render_events.h"
#include "render/core/rendering_engine.h"
#include "render/core/stack_viewport.h"
#include "render/core/utilities/jump_to_slice.h"
#include "render/tools/utilities/orientation/get_orientation_string_lps.h"
#include "render/tools/utilities/orientation/invert_orientation_string_lps.h"
#include "services/language_service.h"
#include "services/metadata_service.h"
#include "services/standalone_setting_service.h"
#include "ui/cine_playback_widget.h"
#include "ui/stack_viewport_frame_widget.h"
#include "ui/stack_viewport_segmentation_overlay.h"

#include <QEvent>

#include <algorithm>
#include <tuple>
#include <array>
#include <cmath>
#include <vector>

namespace {

using viewport_cell::moduleOf;

using Vec3 = std::array<double, 3>;

// Fewer than three components count as no direction; further ones are ignored.
std::optional<Vec3> buildPoint3FromCosines(const std::optional<std::vector<double>>& cosines)
{
    if (!cosines || cosines->size() < 3)
        return std::nullopt;
    return Vec3{(*cosines)[0], (*cosines)[1], (*cosines)[2]};
}

double dot(const Vec3& a, const Vec3& b)
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

Vec3 cross(const Vec3& a, const Vec3& b)
{
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

Vec3 combine(double a, const Vec3& x, double b, const Vec3& y)
{
    return {a * x[0] + b * y[0], a * x[1] + b * y[1], a * x[2] + b * y[2]};
}

// Screen right and screen down of a camera, in world coordinates.
std::pair<Vec3, Vec3> screenAxes(const render::core::Camera& camera)
{
    // The order of the product matters, as swapping it would point to the left. With up (0, -1, 0)
    // and normal (0, 0, -1) it gives right (1, 0, 0), and down is (0, 1, 0).
    const Vec3& up = camera.viewUp;
    const Vec3 right = cross(up, camera.viewPlaneNormal);
    return {right, Vec3{-up[0], -up[1], -up[2]}};
}

// Quarter turns leave noise (cos 90 degrees is not exactly 0), which would reorder or add letters.
double cleanComponent(double value)
{
    // 6e-17 becomes 0 and 0.9999999999 becomes 1, while 0.5 from an oblique turn passes unchanged.
    const double nearest = std::round(value);
    return std::fabs(value - nearest) < 1e-9 ? nearest : value;
}

// Every failure, whether no id, an exception, no answer or another module's record, gives an empty
// text, which the caller takes as neither PT nor NM.
QString modalityOf(const QString& imageId)
{
    if (imageId.isEmpty())
        return QString();
    std::optional<data::dicom::ModuleMetadata> answer;
    try {
        answer = services::MetaDataService::instance().get(QStringLiteral("generalSeriesModule"), imageId);
    } catch (const std::exception&) {
        return QString();
    }
    if (!answer)
        return QString();
    if (const auto* series = std::get_if<data::dicom::GeneralSeriesModuleMetadata>(&*answer))
        return series->modality.value_or(QString());
    return QString();
}

// The first image speaks for the whole series, as it does in shouldFollowDefaultInvertForPtNm.
bool hasGeneralSeriesMetadata(const QList<QString>& imageIds)
{
    return !imageIds.isEmpty() && moduleOf<data::dicom::GeneralSeriesModuleMetadata>(imageIds.first()).has_value();
}

// What the cell keeps of a series' display: a window the user set, with its function, and the
// inversion. The image's own window and function are its file's, taken again from the image shown
// when the series comes back; kept, they would be given to whatever image that is.
render::core::StackViewportProperties withoutDefaultVoi(render::core::StackViewportProperties properties)
{
    if (properties.voiFromImage) {
        properties.voiRange.reset();
        properties.voiLutFunction = 0;
    }
    return properties;
}

} // namespace

StackViewportWidget::StackViewportWidget(int row, int col, QWidget* parent, ViewportPlacement placement)
    : ViewportCellBase(row, col, QStringLiteral("stack-%1-%2").arg(row).arg(col), 241, 120, parent)
{
    buildFrame();

    RenderingEngine* engine = RenderingEngine::instance();
    engine->addViewport(cellViewportId, RenderViewportType::Stack);
    // May be null, which is why the methods below test viewport before using it.
    viewport = engine->getStackViewport(cellViewportId);
    prepareViewport(viewport);
    if (viewport) {
        voiSubscription = viewport->eventTarget().addEventListener<render::events::VoiModifiedEvent>(
            [this](const render::events::VoiModifiedEvent& event) { handleVoiModified(event); });
        cameraSubscription = viewport->eventTarget().addEventListener<render::events::CameraModifiedEvent>(
            [this](const render::events::CameraModifiedEvent&) {
                // The overlays are created further down in this constructor, so a camera change
                // before that finds none to update.
                if (leftBottomOverlay && viewport)
                    updateLeftTopOverlayZoom();
            });
        imageRenderedSubscription = viewport->eventTarget().addEventListener<render::events::ImageRenderedEvent>(
            [this](const render::events::ImageRenderedEvent& event) {
                // Renders reported for another viewport's id must not trigger this cell's restore.
                if (event.viewportId != cellViewportId)
                    return;
                // Restored first, so that the readout is taken with the view the series comes back
                // with.
                restorePendingStackStateIfReady(event.imageId);
                // A scroll under a still pointer: the readout follows the image now shown.
                refreshReadoutUnderPointer();
            });
    }
    // With any other placement the viewport is held without a Qt parent until updateStackData
    // brings images and attaches it.
    if (placement == ViewportPlacement::Attached)
        attachViewport();

    finishWidgetTree();

    if (viewport)
        viewport->updateFrameStateChangedCallback([this](int, int) { handleFrameStateChanged(); });
    refreshTexts();

    createOverlays();
    // segmentationOverlay is used without a check, so createOverlays has to run first. The cell
    // adds its row and column, which the overlay does not know.
    segmentationOverlay->updateClearClickedCallback([this] {
        if (segmentationOverlayClearClickedCallback)
            segmentationOverlayClearClickedCallback(gridRow, gridColumn);
    });

    cineWidget = new CinePlaybackWidget(contentWidget);
    cineWidget->updatePlaybackToggledCallback([this](bool playing, int fps) { handleCinePlaybackToggled(playing, fps); });
    cineWidget->updateFpsChangedCallback([this](int fps) { handleCineFpsChanged(fps); });
    cineWidget->updateCloseClickedCallback([this] { handleCineCloseClicked(); });
    // Hidden until updateCinePlaybackVisible; placeCellWidgets passes over it while it is hidden.
    cineWidget->hide();
    cineWidget->raise();

    updateOverlayPositions();
    scheduleOverlayPositionsUpdate();
    frame->updateSelected(selected);
}

StackViewportWidget::~StackViewportWidget()
{
    // The id goes first, so a cell built next for this position can register it again.
    RenderingEngine::instance()->removeViewport(cellViewportId);
    // The viewport outlives this body (it is a Qt child, deleted by the QWidget base): its frame
    // callback captures this cell and must not be called any more.
    if (viewport)
        viewport->updateFrameStateChangedCallback({});
    // A held viewport has no Qt parent to delete it.
    if (viewport && !viewportAttached)
        delete viewport;
}

// Can be called repeatedly: the flag makes later calls return at once. It also tells the
// destructor that a Qt parent now deletes the viewport.
void StackViewportWidget::attachViewport()
{
    if (!viewport || viewportAttached)
        return;
    viewportAttached = true;
    placeViewportInFrame();
    // The layout would show it only on a later turn of the loop.
    if (frameWidget()->isVisible())
        viewport->show();
}

void StackViewportWidget::refreshTexts() const
{
    ViewportCellBase::refreshTexts();
    if (viewport) {
        viewport->setLoadFailureText(
            services::LanguageService::instance().text(QStringLiteral("viewport.status.imageLoadFailed")));
        viewport->setUnusableLookupTableText(
            services::LanguageService::instance().text(QStringLiteral("viewport.status.lookupTableUnusable")));
    }
}

StackViewport* StackViewportWidget::renderViewport() const
{
    return RenderingEngine::instance()->getStackViewport(cellViewportId);
}

void StackViewportWidget::updateDisplaySetDroppedCallback(std::function<void(int, int, const QString&)> callback)
{
    displaySetDroppedCallback = std::move(callback);
}

void StackViewportWidget::updateSegmentationOverlayClearClickedCallback(std::function<void(int, int)> callback)
{
    segmentationOverlayClearClickedCallback = std::move(callback);
}

void StackViewportWidget::updatePlaybackFrameStateChangedCallback(std::function<void(int, int, bool)> callback)
{
    playbackFrameStateChangedCallback = std::move(callback);
    // The new listener is told the present state at once rather than at the next frame change.
    notifyPlaybackFrameStateChanged();
}

// ---- selection and snapshot ----

void StackViewportWidget::applySelectedStyle()
{
    if (frame)
        frame->updateSelected(selected);
}

QPixmap StackViewportWidget::grabViewportSnapshot() const
{
    if (!contentWidget)
        return QPixmap();
    // The selection mark is taken off for the grab and put back, so it does not appear in the
    // picture. The size (-1, -1) makes grab cover the whole widget.
    if (selected && frame) {
        frame->updateSelected(false);
        const QPixmap snapshot = contentWidget->grab(QRect(QPoint(0, 0), QSize(-1, -1)));
        frame->updateSelected(true);
        return snapshot;
    }
    return contentWidget->grab(QRect(QPoint(0, 0), QSize(-1, -1)));
}

// ---- drop target and event filter ----

void StackViewportWidget::reportDroppedSeries(const QString& seriesId) const
{
    if (displaySetDroppedCallback)
        displaySetDroppedCallback(gridRow, gridColumn, seriesId);
}

bool StackViewportWidget::eventFilter(QObject* watched, QEvent* event)
{
    // The overlays are placed from the content's size, so they follow its resizes.
    if (event && event->type() == QEvent::Resize && watched == contentWidget)
        updateOverlayPositions();
    return ViewportCellBase::eventFilter(watched, event);
}

// ---- series and view state ----

void StackViewportWidget::updateStackData(const QString& seriesId, const QList<QString>& imageIds, int initialIndex)
{
    if (!viewport)
        return;
    // A viewport held back so far joins the frame when there is something to show; an empty stack
    // does not attach it.
    if (!imageIds.isEmpty())
        attachViewport();
    // Must come before currentSeriesId changes, because the view is filed under that id.
    if (!currentSeriesId.isEmpty() && !viewport->imageIds().isEmpty())
        cacheCurrentStackState();

    // A missing id or an empty list clears the cell. The outgoing series' view has been cached
    // above, so it can come back later.
    if (seriesId.isEmpty() || imageIds.isEmpty()) {
        currentSeriesId.clear();
        // Without this a view waiting for the old series would survive into the empty cell.
        pendingStackState.reset();
        viewport->setStack({}, 0);
        if (segmentationOverlay)
            segmentationOverlay->update(QString());
        updateOverlayPositions();
        clearMouseReadout();
        if (cineWidget)
            cineWidget->updatePlaying(false);
        notifyPlaybackFrameStateChanged();
        updateOverlayDataForCurrentFrame();
        scheduleOverlayPositionsUpdate();
        return;
    }

    // The same series given again, for example with more images, keeps its segmentation name and
    // readout.
    if (seriesId != currentSeriesId) {
        if (segmentationOverlay)
            segmentationOverlay->update(QString());
        updateOverlayPositions();
        clearMouseReadout();
    }
    currentSeriesId = seriesId;
    // initialIndex counts only for a series without an entry. One first opened at 5 and left at 12
    // returns at 12, whatever index is passed.
    ensureStackPropertiesCache(seriesId, imageIds, initialIndex);
    const StackViewportStateCache entry = stateCache.value(seriesId);
    // Window and camera wait for the first render of the image; only the inversion and the image
    // index are used right away.
    pendingStackState = entry;
    const bool invert = entry.properties && entry.properties->invert ? *entry.properties->invert : false;
    // Set before the stack, so the new images do not start with the previous series' inversion.
    viewport->setInvert(invert, true);

    viewport->setStack(imageIds, entry.imageIndex);
    // The texts follow the picture drawn: the user's inversion turns the image's own polarity over.
    updateInvertPresentation(viewport->isInvertedDisplay());

    if (cineWidget)
        cineWidget->updatePlaying(false);
    notifyPlaybackFrameStateChanged();
    updateOverlayDataForCurrentFrame();
    scheduleOverlayPositionsUpdate();
}

// Replaces the image list of the series already shown. Unlike updateStackData it files no view,
// leaves a pending one in place and does not reset the cine bar.
void StackViewportWidget::updateFrameManifest(const QList<QString>& imageIds)
{
    if (!viewport || currentSeriesId.isEmpty())
        return;
    viewport->updateFrameManifest(imageIds);
    notifyPlaybackFrameStateChanged();
    updateOverlayDataForCurrentFrame();
    scheduleOverlayPositionsUpdate();
}

void StackViewportWidget::cacheCurrentStackState()
{
    if (!viewport || currentSeriesId.isEmpty() || viewport->imageIds().isEmpty())
        return;
    StackViewportStateCache entry;
    // The index can be -1 when there is no current image; the entry then starts at the first one.
    entry.imageIndex = std::max(viewport->currentImageIndex(), 0);
    entry.camera = viewport->getCamera();
    entry.zoom = viewport->getZoom();
    entry.properties = withoutDefaultVoi(viewport->getProperties());
    // The insert below replaces the whole entry, so the decision about the default inversion is
    // carried over. Deciding anew would lose an answer that redecideDefaultInvertAfterRender has
    // settled.
    const auto existing = stateCache.constFind(currentSeriesId);
    if (existing != stateCache.constEnd()) {
        entry.followsDefaultInvert = existing->followsDefaultInvert;
        entry.followsDefaultInvertUndecided = existing->followsDefaultInvertUndecided;
    } else {
        entry.followsDefaultInvert = shouldFollowDefaultInvertForPtNm(viewport->imageIds());
        entry.followsDefaultInvertUndecided = !hasGeneralSeriesMetadata(viewport->imageIds());
    }
    stateCache.insert(currentSeriesId, entry);
}

void StackViewportWidget::ensureStackPropertiesCache(const QString& seriesId, const QList<QString>& imageIds,
                                                     int initialIndex)
{
    // An existing entry holds what the user left and is not overwritten.
    if (seriesId.isEmpty() || stateCache.contains(seriesId))
        return;
    StackViewportStateCache entry;
    entry.imageIndex = std::max(initialIndex, 0);
    // No camera is stored, so the restore leaves the viewport's own camera alone for a series
    // shown for the first time.
    entry.zoom = 1.0;
    entry.followsDefaultInvert = shouldFollowDefaultInvertForPtNm(imageIds);
    entry.followsDefaultInvertUndecided = !hasGeneralSeriesMetadata(imageIds);
    render::core::StackViewportProperties properties;
    // True only when the series is PT or NM and the setting is on.
    properties.invert = entry.followsDefaultInvert && services::SettingService::instance().defaultInvertForPtNm();
    entry.properties = properties;
    stateCache.insert(seriesId, entry);
}

std::optional<StackViewportWidget::StackViewportStateCache> StackViewportWidget::cachedState(const QString& seriesId) const
{
    const auto found = stateCache.constFind(seriesId);
    if (found == stateCache.constEnd())
        return std::nullopt;
    return *found;
}

void StackViewportWidget::restorePendingStackStateIfReady(const QString& renderedImageId)
{
    if (!viewport)
        return;
    // Comes first because it may correct the inversion in pendingStackState, which is applied a
    // few lines below.
    redecideDefaultInvertAfterRender();
    if (!pendingStackState)
        return;
    // The render of another image leaves the view pending for the right one.
    if (currentImageId() != renderedImageId)
        return;
    const StackViewportStateCache state = *pendingStackState;
    // Taken out before it is applied, so a render caused by the calls below finds nothing pending
    // and cannot apply it twice.
    pendingStackState.reset();
    if (state.properties)
        viewport->setProperties(*state.properties, false);
    if (state.camera) {
        render::core::Camera camera = *state.camera;
        // The stored scale belonged to the cell's earlier size, so the zoom is applied to the
        // present scale instead: 200 now and a zoom of 2 give 100, half the height and twice the
        // magnification. The lower bound keeps a zoom of 0 from dividing by zero.
        if (const std::optional<render::core::Camera> now = viewport->getCamera())
            camera.parallelScale = now->parallelScale / std::max(state.zoom, 1e-6);
        viewport->setCamera(camera);
        viewport->refreshRenderWindow();
    }
    updateOverlayDataForCurrentFrame();
    triggerAnnotationRender();
}

// A PT or NM series shown before any of its images had metadata was taken as neither; once an
// image has rendered its metadata is known, so the series' rule is decided again, once.
void StackViewportWidget::redecideDefaultInvertAfterRender()
{
    if (currentSeriesId.isEmpty())
        return;
    auto entry = stateCache.find(currentSeriesId);
    if (entry == stateCache.end() || !entry->followsDefaultInvertUndecided)
        return;
    const QList<QString> ids = viewport->imageIds();
    // Still no metadata: the entry stays undecided and the next render tries again.
    if (!hasGeneralSeriesMetadata(ids))
        return;
    entry->followsDefaultInvertUndecided = false;
    entry->followsDefaultInvert = shouldFollowDefaultInvertForPtNm(ids);
    if (!entry->followsDefaultInvert)
        return;
    const bool value = services::SettingService::instance().defaultInvertForPtNm();
    if (!entry->properties)
        entry->properties = render::core::StackViewportProperties{};
    // Written to the cache in both cases below, so the decision also holds when the series comes
    // back.
    entry->properties->invert = value;
    // While a view is pending, its copy of the entry must change too, and the caller applies it
    // next. Otherwise the viewport is changed directly, and only if its inversion differs, which
    // spares a needless redraw.
    if (pendingStackState) {
        pendingStackState->followsDefaultInvert = true;
        pendingStackState->followsDefaultInvertUndecided = false;
        if (!pendingStackState->properties)
            pendingStackState->properties = render::core::StackViewportProperties{};
        pendingStackState->properties->invert = value;
    } else if (viewport->getProperties().invert.value_or(false) != value) {
        applyInvertAndCache(value);
    }
}

bool StackViewportWidget::shouldFollowDefaultInvertForPtNm(const QList<QString>& imageIds)
{
    if (imageIds.isEmpty())
        return false;
    // Trimmed and in upper case, so " pt" counts as PT. Unknown metadata gives an empty text and
    // so false, which the undecided flag keeps open for later.
    const QString modality = modalityOf(imageIds.first()).trimmed().toUpper();
    return modality == QLatin1String("PT") || modality == QLatin1String("NM");
}

void StackViewportWidget::applyInvertAndCache(bool invert)
{
    if (!viewport || currentSeriesId.isEmpty() || viewport->imageIds().isEmpty())
        return;
    // A window that came from the image is left out, so that only one set by the user is handed
    // back.
    render::core::StackViewportProperties properties = withoutDefaultVoi(viewport->getProperties());
    properties.invert = invert;
    viewport->setProperties(properties, false);
    // Reads the properties back from the viewport, so it has to follow setProperties.
    cacheCurrentStackState();
    // A view still waiting would otherwise bring the earlier inversion back at the next render.
    if (pendingStackState)
        pendingStackState->properties = properties;
    updateInvertPresentation(viewport->isInvertedDisplay());
    triggerAnnotationRender();
}

void StackViewportWidget::toggleInvertAndCache()
{
    if (!viewport || currentSeriesId.isEmpty() || viewport->imageIds().isEmpty())
        return;
    const std::optional<bool> current = viewport->getProperties().invert;
    // An unset inversion counts as off, so the first toggle turns it on. What is toggled is the
    // user's inversion, not the polarity drawn, which the image can also turn over.
    applyInvertAndCache(current ? !*current : true);
}

// Applies a changed setting to every cached series that follows it, shown or not, replacing an
// inversion toggled by hand. The series on screen is then changed through the viewport, as its
// cache entry alone would not alter the picture.
void StackViewportWidget::applyDefaultInvertForPtNmSetting()
{
    const bool value = services::SettingService::instance().defaultInvertForPtNm();
    for (auto it = stateCache.begin(); it != stateCache.end(); ++it) {
        if (!it->followsDefaultInvert)
            continue;
        if (!it->properties)
            it->properties = render::core::StackViewportProperties{};
        it->properties->invert = value;
    }
    if (viewport && shouldFollowDefaultInvertForPtNm(viewport->imageIds()))
        applyInvertAndCache(value);
}

void StackViewportWidget::afterInvertPresentationChanged()
{
    updateOverlayPositions();
}

// ---- queries ----

int StackViewportWidget::currentImageIndex() const
{
    // -1 stands for no viewport; listeners receive it as the index.
    return viewport ? viewport->currentImageIndex() : -1;
}

int StackViewportWidget::totalFrameCount() const
{
    return viewport ? int(viewport->imageIds().size()) : 0;
}

bool StackViewportWidget::isPlaying() const
{
    return viewport && viewport->isPlaying();
}

QString StackViewportWidget::currentImageId() const
{
    if (!viewport)
        return QString();
    const int index = viewport->currentImageIndex();
    const QList<QString>& ids = viewport->imageIds();
    // An index outside the list, such as -1 for no image, gives an empty id, which the callers
    // take as no current image.
    if (index < 0 || index >= ids.size())
        return QString();
    return ids.at(index);
}

QString StackViewportWidget::currentFrameImageId() const
{
    return currentImageId();
}

bool StackViewportWidget::containsImageId(const QString& imageId) const
{
    return viewport && !imageId.isEmpty() && viewport->imageIds().contains(imageId);
}

bool StackViewportWidget::isCurrentImageId(const QString& imageId) const
{
    return !imageId.isEmpty() && imageId == currentImageId();
}

// ---- frame state, navigation, playback ----

void StackViewportWidget::notifyPlaybackFrameStateChanged() const
{
    if (playbackFrameStateChangedCallback)
        playbackFrameStateChangedCallback(currentImageIndex(), totalFrameCount(), isPlaying());
}

void StackViewportWidget::handleFrameStateChanged()
{
    // Playback can end without the cine bar being used, for example through pause, and its button
    // must follow. The bar is still null if the callback fires early in construction.
    if (cineWidget && viewport && !viewport->isPlaying())
        cineWidget->updatePlaying(false);
    notifyPlaybackFrameStateChanged();
    updateOverlayDataForCurrentFrame();
}

void StackViewportWidget::jumpFrameByOffset(int offset, bool wrap)
{
    if (offset == 0 || !viewport)
        return;
    viewport->scroll(offset, wrap);
    notifyPlaybackFrameStateChanged();
}

void StackViewportWidget::jumpToFrameIndex(int index)
{
    if (!viewport || viewport->imageIds().isEmpty())
        return;
    render::core::utilities::jumpToSlice(cellViewportId, index);
    notifyPlaybackFrameStateChanged();
}

void StackViewportWidget::jumpToFirstFrame()
{
    jumpToFrameIndex(0);
}

void StackViewportWidget::jumpToLastFrame()
{
    if (!viewport || viewport->imageIds().isEmpty())
        return;
    // The last of 120 images has index 119; the test above keeps an empty stack from giving -1.
    jumpToFrameIndex(int(viewport->imageIds().size()) - 1);
}

bool StackViewportWidget::jumpToImageId(const QString& imageId)
{
    if (!viewport || imageId.isEmpty())
        return false;
    const qsizetype index = viewport->imageIds().indexOf(imageId);
    // An id outside this stack changes nothing and returns false, so the caller can look
    // elsewhere.
    if (index < 0)
        return false;
    render::core::utilities::jumpToSlice(cellViewportId, int(index));
    notifyPlaybackFrameStateChanged();
    updateOverlayDataForCurrentFrame();
    return true;
}

void StackViewportWidget::play(int fps)
{
    if (viewport && !viewport->imageIds().isEmpty())
        viewport->play(fps, true);
    // Sent even when an empty stack kept playback from starting; the listener then gets the real
    // state from isPlaying.
    notifyPlaybackFrameStateChanged();
}

void StackViewportWidget::pause()
{
    if (viewport)
        viewport->pause();
    notifyPlaybackFrameStateChanged();
}

void StackViewportWidget::updatePlaybackFps(int fps)
{
    if (viewport)
        viewport->setPlaybackFps(fps);
}

// With no images there is nothing to play, so the bar, which has already switched to playing, is
// set back.
void StackViewportWidget::handleCinePlaybackToggled(bool playing, int fps)
{
    if (!viewport)
        return;
    if (!playing)
        viewport->pause();
    else if (!viewport->imageIds().isEmpty())
        viewport->play(fps, true);
    else if (cineWidget)
        cineWidget->updatePlaying(false);
}

void StackViewportWidget::handleCineFpsChanged(int fps)
{
    // While paused the rate is not passed on; the bar hands it over with the next start in
    // handleCinePlaybackToggled.
    if (viewport && viewport->isPlaying())
        viewport->setPlaybackFps(fps);
}

void StackViewportWidget::handleCineCloseClicked()
{
    if (viewport)
        viewport->pause();
}

void StackViewportWidget::updateCinePlaybackVisible(bool visible)
{
    if (!cineWidget)
        return;
    cineWidget->setVisible(visible);
    if (visible) {
        // Placed on showing, because placeCellWidgets skipped the bar while it was hidden.
        updateOverlayPositions();
        scheduleOverlayPositionsUpdate();
        return;
    }
    // Hiding the bar also stops playback, so a stack does not keep running without its controls.
    if (viewport) {
        viewport->pause();
        cineWidget->updatePlaying(false);
        notifyPlaybackFrameStateChanged();
    }
}

// ---- view commands ----

void StackViewportWidget::refreshOverlaysAfterRotation()
{
    // Turning the picture changes which patient directions lie at the top and left edges.
    updateOrientationOverlayData();
    updateLeftTopOverlayData();
}

// Properties and the default invert of a PT or NM series come back with the camera, and the
// reset view is what the cell remembers for the series.
void StackViewportWidget::resetViewState()
{
    // The order matters: the reset properties are in place before the default inversion is put on
    // top, and the view is cached last, since the caching inside applyInvertAndCache still sees
    // the camera from before the reset. The caller must make sure there is a viewport.
    viewport->resetProperties(false);
    if (shouldFollowDefaultInvertForPtNm(viewport->imageIds()))
        applyInvertAndCache(services::SettingService::instance().defaultInvertForPtNm());
    viewport->resetCamera();
    if (!currentSeriesId.isEmpty() && !viewport->imageIds().isEmpty())
        cacheCurrentStackState();
}

// ---- overlays ----

void StackViewportWidget::placeCellWidgets(int W, int H)
{
    if (cineWidget && !cineWidget->isHidden()) {
        cineWidget->adjustSize();
        // Centred, 32 pixels above the bottom edge: in an 800 by 600 cell a bar of 300 by 40 goes
        // to (250, 528). In a cell smaller than the bar the position stops at 0, keeping its top
        // left corner visible.
        cineWidget->move(std::max(0, (W - cineWidget->width()) / 2), std::max(0, H - cineWidget->height() - 32));
        cineWidget->raise();
    }
}

void StackViewportWidget::runScheduledOverlayPass()
{
    applyViewportOverlayVisibility();
    updateOverlayPositions();
}

// ---- overlays: corner texts, markers, readout ----

void StackViewportWidget::fillLeftBottomWindow(StackViewportLeftBottomOverlayData& record,
                                               const QString& imageId) const
{
    // Colour is drawn as stored: there is no window to state, neither a hand-set one nor the file's.
    if (viewport && viewport->showsColour())
        return;
    const std::optional<render::core::StackViewportProperties> properties =
        viewport ? std::optional(viewport->getProperties()) : std::nullopt;
    // The window in use goes before the file's, which serves only while the viewport has none.
    if (properties && properties->voiRange) {
        const render::core::VoiRange& range = *properties->voiRange;
        // windowOf gives width before centre, matching the order of the tie, and needs the
        // function because it bears on how a range turns into a window.
        std::tie(record.windowWidth, record.windowCenter) = viewport_cell::windowOf(range, properties->voiLutFunction);
        record.imageVoiLut = viewport->showsImageVoiLut();
    } else if (const auto voi = moduleOf<data::dicom::VoiLutModuleMetadata>(imageId)) {
        // The attributes can hold several windows; the first width and the first centre are taken,
        // and an empty list leaves its field absent.
        if (voi->windowWidth && !voi->windowWidth->empty())
            record.windowWidth = voi->windowWidth->front();
        if (voi->windowCenter && !voi->windowCenter->empty())
            record.windowCenter = voi->windowCenter->front();
    }
}

// An empty cell shows no zoom: there is nothing it would describe.
bool StackViewportWidget::showsZoomPercent() const
{
    return !currentImageId().isEmpty();
}

void StackViewportWidget::fillRightTopPosition(StackViewportRightTopOverlayData& record, const QString&)
{
    if (!viewport)
        return;
    const int index = viewport->currentImageIndex();
    const int count = int(viewport->imageIds().size());
    // The index counts from 0 and the display from 1: index 0 of 120 shows as 1/120. Otherwise
    // both fields stay absent and the line is hidden.
    if (count > 0 && index >= 0) {
        record.imageNumber = index + 1;
        record.imageCount = count;
    }
}

// Returns the texts for the top and left edges, in that order, or nothing when the image or its
// orientation is unknown.
std::optional<std::pair<QString, QString>> StackViewportWidget::orientationMarkers() const
{
    namespace orientation = render::tools::utilities::orientation;
    const QString imageId = currentImageId();
    if (imageId.isEmpty())
        return std::nullopt;
    const auto plane = moduleOf<data::dicom::ImagePlaneModuleMetadata>(imageId);
    if (!plane)
        return std::nullopt;
    const std::optional<Vec3> rowCosines = buildPoint3FromCosines(plane->rowCosines);
    const std::optional<Vec3> columnCosines = buildPoint3FromCosines(plane->columnCosines);
    if (!rowCosines || !columnCosines)
        return std::nullopt;
    // The unrotated picture has the row cosines towards its right edge and the column cosines
    // towards its bottom edge. The markers follow the view's rotation: the camera's screen axes
    // are expressed in those of the camera the image was fitted with, and carried over to the
    // patient directions of the stored orientation.
    Vec3 right = *rowCosines;
    Vec3 down = *columnCosines;
    if (viewport) {
        const std::optional<render::core::Camera> current = viewport->getCamera();
        const std::optional<render::core::Camera> fitted = viewport->getInitialCamera();
        // Without both cameras the rotation cannot be told, and the stored directions are used as
        // for an unrotated picture.
        if (current && fitted) {
            const auto [r0, d0] = screenAxes(*fitted);
            const auto [r1, d1] = screenAxes(*current);
            // After a quarter turn in which the present right is the fitted down and the present
            // down is the opposite of the fitted right, the factors are 0 and 1, then -1 and 0.
            // Rows along (1, 0, 0) and columns along (0, 1, 0) then give right (0, 1, 0) and down
            // (-1, 0, 0).
            right = combine(cleanComponent(dot(r1, r0)), *rowCosines, cleanComponent(dot(r1, d0)), *columnCosines);
            down = combine(cleanComponent(dot(d1, r0)), *rowCosines, cleanComponent(dot(d1, d0)), *columnCosines);
        }
    }
    // The vectors point to the bottom and right edges but the markers stand at the opposite ones,
    // hence the inversion. An unrotated picture with rows towards the patient's left and columns
    // towards the back shows A at the top and R at the left.
    return std::pair{orientation::invertOrientationStringLPS(orientation::getOrientationStringLPS(down)),
                     orientation::invertOrientationStringLPS(orientation::getOrientationStringLPS(right))};
}

QString StackViewportWidget::readoutPositionText(const std::array<int, 3>& index) const
{
    // Shows the first two of the three indices; the third has no place in this line.
    return QStringLiteral("X: %1  Y: %2").arg(index[0]).arg(index[1]);
}
