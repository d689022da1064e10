#pragma once

#include "render/core/camera.h"
#include "render/core/events/render_event_target.h"
#include "render/core/view_records.h"
#include "ui/stack_viewport_overlay_data.h"
#include "ui/viewport_cell_support.h"

#include <QHash>
#include <QList>
#include <QPixmap>
#include <QPointF>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class CinePlaybackWidget;
class QDragEnterEvent;
class QDragMoveEvent;
class QDropEvent;
class QMimeData;
class QMouseEvent;
class StackViewport;
class StackViewportFrameWidget;
class StackViewportLeftBottomOverlay;
class StackViewportLeftOrientationOverlay;
class StackViewportLeftTopOverlay;
class StackViewportRightTopOverlay;
class StackViewportSegmentationOverlay;
class StackViewportTopOrientationOverlay;

// One cell of the stack grid: a StackViewport from the rendering engine in a rounded frame,
// with corner texts, orientation markers, pointer readout and a (hidden) cine control over it.
// Accepts series dragged from the study list and reports clicks, drops, segmentation-clear
// clicks and frame-state changes to its owner by (row, column). Keeps, per series, the view the
// user left and brings it back when that series returns to this cell. GUI thread only.
class StackViewportWidget : public QWidget {
public:
    // The view of one series in this cell.
    struct StackViewportStateCache {
        int imageIndex = 0;
        std::optional<render::core::Camera> camera;
        double zoom = 1.0;
        std::optional<render::core::StackViewportProperties> properties; // VOI only when set explicitly
        bool followsDefaultInvert = false;
        // Decided before any image of the series had metadata: decided again after the first render.
        bool followsDefaultInvertUndecided = false;
    };

    // Held: the GL viewport stays out of the window until attachViewport(). A window that holds a
    // GL widget when it is first shown is composed through OpenGL from its first frame on.
    enum class ViewportPlacement { Attached, Held };

    StackViewportWidget(int row, int col, QWidget* parent,
                        ViewportPlacement placement = ViewportPlacement::Attached);
    ~StackViewportWidget() override;

    // Puts a held viewport into the cell; nothing when it is there already.
    void attachViewport();
    bool isViewportAttached() const { return viewportAttached; }

    int row() const { return gridRow; }
    int col() const { return gridColumn; }
    const QString& viewportId() const { return stackViewportId; }
    const QString& seriesId() const { return currentSeriesId; }
    StackViewport* renderViewport() const;

    void updateViewportClickedCallback(std::function<void(int, int)> callback);
    void updateDisplaySetDroppedCallback(std::function<void(int, int, const QString&)> callback);
    void updateSegmentationOverlayClearClickedCallback(std::function<void(int, int)> callback);
    // Reports the current frame state at once.
    void updatePlaybackFrameStateChangedCallback(std::function<void(int, int, bool)> callback);

    void updateSelected(bool selected);
    void applySelectedStyle();
    void notifyViewportClicked() const;
    bool isSelected() const { return selected; }
    void refreshTexts() const;
    void updateSegmentationOverlay(const QString& text);
    // The content (viewport and overlays) without the selection border.
    QPixmap grabViewportSnapshot() const;

    static QString parseDroppedSeriesId(const QMimeData* mime);
    void handleDragEnterEvent(QDragEnterEvent* event) const;
    void handleDragMoveEvent(QDragMoveEvent* event) const;
    void handleDropEvent(QDropEvent* event) const;

    // Series and per-series view state.
    void updateStackData(const QString& seriesId, const QList<QString>& imageIds, int initialIndex);
    void updateFrameManifest(const QList<QString>& imageIds);
    void cacheCurrentStackState();
    void ensureStackPropertiesCache(const QString& seriesId, const QList<QString>& imageIds, int initialIndex);
    void restorePendingStackStateIfReady(const QString& renderedImageId);
    static bool shouldFollowDefaultInvertForPtNm(const QList<QString>& imageIds);
    void applyInvertAndCache(bool invert);
    void toggleInvertAndCache();
    void applyDefaultInvertForPtNmSetting();
    void updateInvertPresentation(bool inverted);
    bool invertedPresentation() const { return invertedPresentationFlag; }
    std::optional<StackViewportStateCache> cachedState(const QString& seriesId) const;

    // Stack queries.
    int currentImageIndex() const;
    int totalFrameCount() const;
    bool isPlaying() const;
    QString currentImageId() const;
    QString currentFrameImageId() const;
    bool containsImageId(const QString& imageId) const;
    bool isCurrentImageId(const QString& imageId) const;

    // Frame state, navigation and playback.
    void notifyPlaybackFrameStateChanged() const;
    void jumpFrameByOffset(int offset, bool wrap);
    void jumpToFrameIndex(int index);
    void jumpToFirstFrame();
    void jumpToLastFrame();
    bool jumpToImageId(const QString& imageId);
    void play(int fps);
    void pause();
    void updatePlaybackFps(int fps);
    void updateCinePlaybackVisible(bool visible);
    CinePlaybackWidget* cinePlaybackWidget() const { return cineWidget; }

    // View commands.
    void zoomByFactor(double factor);
    void rotateClockwise90();
    void resetView();

    // Overlays.
    void updateViewportOverlayVisibility(const StackViewportOverlayVisibilityConfig& config);
    void applyViewportOverlayVisibility();
    void updateOverlayPositions();
    void scheduleOverlayPositionsUpdate();
    void updateLeftTopOverlayData();
    void updateLeftBottomOverlayData();
    void updateRightTopOverlayData();
    void updateOrientationOverlayData();
    void updateLeftTopOverlayVoi(const render::core::VoiRange& range);
    void updateLeftTopOverlayZoom();
    void updateOverlayDataForCurrentFrame();
    void updateMouseReadout(const QMouseEvent* event);
    void updateMouseReadoutAt(const QPointF& position);
    void clearMouseReadout();
    const StackViewportLeftBottomOverlayData& leftBottomData() const { return leftBottomOverlayData; }

    // The cell's parts, for its owner's layout checks and for inspection.
    StackViewportFrameWidget* frameWidget() const { return frame; }
    QWidget* content() const { return contentWidget; }
    StackViewportLeftTopOverlay* leftTopOverlayWidget() const { return leftTopOverlay; }
    StackViewportLeftBottomOverlay* leftBottomOverlayWidget() const { return leftBottomOverlay; }
    StackViewportRightTopOverlay* rightTopOverlayWidget() const { return rightTopOverlay; }
    StackViewportTopOrientationOverlay* topOrientationOverlayWidget() const { return topOrientationOverlay; }
    StackViewportLeftOrientationOverlay* leftOrientationOverlayWidget() const { return leftOrientationOverlay; }
    StackViewportSegmentationOverlay* segmentationOverlayWidget() const { return segmentationOverlay; }

    bool eventFilter(QObject* watched, QEvent* event) override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void handleFrameStateChanged();
    void handleCinePlaybackToggled(bool playing, int fps);
    void handleCineFpsChanged(int fps);
    void handleCineCloseClicked();
    void triggerAnnotationRender() const;
    viewport_cell::Overlays cellOverlays() const;
    void redecideDefaultInvertAfterRender();

    int gridRow = 0;
    int gridColumn = 0;
    QString stackViewportId;
    QString currentSeriesId;
    StackViewport* viewport = nullptr;
    bool viewportAttached = false;
    bool invertedPresentationFlag = false;
    render::events::RenderEventTarget::Subscription voiSubscription;
    render::events::RenderEventTarget::Subscription cameraSubscription;
    render::events::RenderEventTarget::Subscription imageRenderedSubscription;
    // The pointer's place over the viewport while it is inside, for the readout after a render.
    std::optional<QPointF> pointerPosition;
    StackViewportFrameWidget* frame = nullptr;
    QWidget* contentWidget = nullptr;
    StackViewportLeftTopOverlay* leftTopOverlay = nullptr;
    StackViewportLeftBottomOverlay* leftBottomOverlay = nullptr;
    StackViewportLeftBottomOverlayData leftBottomOverlayData;
    StackViewportRightTopOverlay* rightTopOverlay = nullptr;
    StackViewportTopOrientationOverlay* topOrientationOverlay = nullptr;
    StackViewportLeftOrientationOverlay* leftOrientationOverlay = nullptr;
    StackViewportSegmentationOverlay* segmentationOverlay = nullptr;
    StackViewportOverlayVisibilityConfig overlayVisibilityConfig;
    CinePlaybackWidget* cineWidget = nullptr;
    bool selected = false;
    QHash<QString, StackViewportStateCache> stateCache;
    std::optional<StackViewportStateCache> pendingStackState;
    std::function<void(int, int)> viewportClickedCallback;
    std::function<void(int, int, const QString&)> displaySetDroppedCallback;
    std::function<void(int, int)> segmentationOverlayClearClickedCallback;
    std::function<void(int, int, bool)> playbackFrameStateChangedCallback;
    viewport_cell::PressFilter pressFilter;
};
