#pragma once

#include "render/core/camera.h"
#include "render/core/events/render_event_target.h"
#include "render/core/view_records.h"
#include "ui/viewport_cell_base.h"

#include <QHash>
#include <QList>
#include <QPixmap>
#include <QString>

#include <functional>
#include <optional>

class CinePlaybackWidget;
class StackViewport;

// One cell of the stack grid: a StackViewport from the rendering engine in a rounded frame,
// with corner texts, orientation markers, pointer readout and a (hidden) cine control over it.
// Accepts series dragged from the study list and reports clicks, drops, segmentation-clear
// clicks and frame-state changes to its owner by (row, column). Keeps, per series, the view the
// user left and brings it back when that series returns to this cell. GUI thread only.
class StackViewportWidget : public ViewportCellBase {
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

    const QString& seriesId() const { return currentSeriesId; }
    StackViewport* renderViewport() const;

    void updateDisplaySetDroppedCallback(std::function<void(int, int, const QString&)> callback);
    void updateSegmentationOverlayClearClickedCallback(std::function<void(int, int)> callback);
    // Reports the current frame state at once.
    void updatePlaybackFrameStateChangedCallback(std::function<void(int, int, bool)> callback);

    void applySelectedStyle();
    void refreshTexts() const override;
    // The content (viewport and overlays) without the selection border.
    QPixmap grabViewportSnapshot() const;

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
    std::optional<StackViewportStateCache> cachedState(const QString& seriesId) const;

    // Stack queries.
    int currentImageIndex() const;
    int totalFrameCount() const;
    bool isPlaying() const;
    QString currentImageId() const override;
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

    void updateOverlayDataForCurrentFrame() { updateOverlayData(); }

    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void reportDroppedSeries(const QString& seriesId) const override;
    void fillLeftBottomWindow(StackViewportLeftBottomOverlayData& record, const QString& imageId) const override;
    void fillRightTopPosition(StackViewportRightTopOverlayData& record, const QString& imageId) override;
    std::optional<std::pair<QString, QString>> orientationMarkers() const override;
    QString readoutPositionText(const std::array<int, 3>& index) const override;
    bool showsZoomPercent() const override;
    void placeCellWidgets(int W, int H) override;
    void runScheduledOverlayPass() override;
    void afterInvertPresentationChanged() override;
    void refreshOverlaysAfterRotation() override;
    void resetViewState() override;

    void handleFrameStateChanged();
    void handleCinePlaybackToggled(bool playing, int fps);
    void handleCineFpsChanged(int fps);
    void handleCineCloseClicked();
    void redecideDefaultInvertAfterRender();

    QString currentSeriesId;
    StackViewport* viewport = nullptr;
    bool viewportAttached = false;
    render::events::RenderEventTarget::Subscription voiSubscription;
    render::events::RenderEventTarget::Subscription cameraSubscription;
    render::events::RenderEventTarget::Subscription imageRenderedSubscription;
    CinePlaybackWidget* cineWidget = nullptr;
    QHash<QString, StackViewportStateCache> stateCache;
    std::optional<StackViewportStateCache> pendingStackState;
    std::function<void(int, int, const QString&)> displaySetDroppedCallback;
    std::function<void(int, int)> segmentationOverlayClearClickedCallback;
    std::function<void(int, int, bool)> playbackFrameStateChangedCallback;
};
