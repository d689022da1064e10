#pragma once

#include "render/cache/iimage_volume.h"
#include "render/core/events/render_event_target.h"
#include "render/core/view_records.h"
#include "ui/stack_viewport_overlay_data.h"
#include "ui/viewport_cell_support.h"

#include <QString>
#include <QWidget>

#include <QList>
#include <QPointF>

#include <functional>
#include <optional>
#include <tuple>

class LoadingSpinner;
class QDragEnterEvent;
class QDragMoveEvent;
class QDropEvent;
class QMimeData;
class QMouseEvent;
class StackViewportFrameWidget;
class StackViewportLeftBottomOverlay;
class StackViewportLeftOrientationOverlay;
class StackViewportLeftTopOverlay;
class StackViewportRightTopOverlay;
class StackViewportSegmentationOverlay;
class StackViewportTopOrientationOverlay;
class VolumeViewport;

// One cell of the three-plane MPR layout: a VolumeViewport of the rendering engine in one fixed
// orientation, framed and overlaid like a stack cell, with a spinner until its first volume shows.
// It shows whatever volume of the volume cache its owner names and reports clicks, drops and
// slice state by callbacks. GUI thread only.
class VolumeViewportWidget : public QWidget {
public:
    VolumeViewportWidget(int row, int col, render::cache::VolumeOrientation orientation, QWidget* parent);
    ~VolumeViewportWidget() override;

    int row() const { return gridRow; }
    int col() const { return gridColumn; }
    const QString& viewportId() const { return volumeViewportId; }
    render::cache::VolumeOrientation orientation() const { return viewOrientation; }
    const QString& volumeId() const { return currentVolumeId; }
    VolumeViewport* renderViewport() const;

    void loadView(const QString& volumeId);
    // The series' images in the stack view's order: a slice that is one of them is numbered as
    // the stack view numbers it.
    void updateStackImageIds(const QList<QString>& imageIds);
    // For a cell on its way out while a new one takes its place: unregisters the viewport id at
    // once (the new cell registers it again), drops pending loads and every report.
    void detachForRemoval();

    // Slice state, navigation and playback.
    int currentSliceIndex() const;
    int totalSliceCount() const;
    bool isPlaying() const;
    QString currentImageId() const;
    // Reports the current slice state at once.
    void updatePlaybackSliceStateChangedCallback(std::function<void(int, int, bool)> callback);
    void notifyPlaybackSliceStateChanged() const;
    void jumpSliceByOffset(int offset) const;
    void jumpToSliceIndex(int index) const;
    // The playback bar's numbering: the stack view's order where the cell's slices are the
    // series' images in the opposite order (the axial plane of a head-first series), so the bar
    // and the overlay's "Im:" agree; the slice index otherwise.
    int playbackSliceIndex() const;
    void jumpToPlaybackSliceIndex(int index) const;
    void jumpToFirstSlice() const;
    void jumpToLastSlice() const;
    void play(int fps);
    void pause();
    void updatePlaybackFps(int fps);

    // Inversion and view commands.
    void updateInvert(bool inverted);
    void updateInvertPresentation(bool inverted);
    bool invertedPresentation() const { return invertedPresentationFlag; }
    void zoomByFactor(double factor);
    void rotateClockwise90();
    void resetView();

    // Loading indicator, selection, frame, segmentation overlay.
    void updateLoadingVisible(bool visible);
    bool isLoadingVisible() const { return loadingVisible; }
    void updateSelected(bool selected);
    bool isSelected() const { return selected; }
    void updateFrameBorderVisible(bool visible);
    void updateSegmentationOverlay(const QString& text);
    void updateSegmentationOverlayClearClickedCallback(std::function<void()> callback);
    void refreshTexts() const;

    void updateViewportClickedCallback(std::function<void(int, int)> callback);
    void updateDisplaySetDroppedCallback(std::function<void(const QString&)> callback);

    static QString parseDroppedSeriesId(const QMimeData* mime);
    void handleDragEnterEvent(QDragEnterEvent* event) const;
    void handleDragMoveEvent(QDragMoveEvent* event) const;
    void handleDropEvent(QDropEvent* event) const;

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
    void updateOverlayDataForCurrentSlice();
    void updateMouseReadout(const QMouseEvent* event);
    void updateMouseReadoutAt(const QPointF& position);
    void clearMouseReadout();
    const StackViewportLeftBottomOverlayData& leftBottomData() const { return leftBottomOverlayData; }

    // The cell's parts, for its owner and for inspection.
    StackViewportFrameWidget* frameWidget() const { return frame; }
    QWidget* content() const { return contentWidget; }
    QWidget* loadingIndicatorWidget() const;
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
    void runLoadStep(const QString& volumeId);
    void hideViewportStatusLabels() const;
    void triggerAnnotationRender() const;
    viewport_cell::Overlays cellOverlays() const;
    // After a camera change or a render: the slice texts again when the slice, its image or the
    // slab changed.
    void refreshSliceOverlaysIfChanged();

    int gridRow = 0;
    int gridColumn = 0;
    QString volumeViewportId;
    render::cache::VolumeOrientation viewOrientation = render::cache::VolumeOrientation::Axial;
    QString currentVolumeId;
    VolumeViewport* viewport = nullptr;
    bool viewportIdRegistered = false;
    render::events::RenderEventTarget::Subscription newImageSubscription;
    render::events::RenderEventTarget::Subscription cameraSubscription;
    render::events::RenderEventTarget::Subscription voiSubscription;
    render::events::RenderEventTarget::Subscription imageRenderedSubscription;
    QList<QString> stackImageIds;
    bool stackOrderReversed = false;
    // What the slice texts last showed: slice index, count, image id and slab thickness.
    std::tuple<int, int, QString, double> shownSlice{-1, 0, QString(), 0.0};
    // The pointer's place over the viewport while it is inside, for the readout after a render.
    std::optional<QPointF> pointerPosition;
    QWidget* contentWidget = nullptr;
    StackViewportFrameWidget* frame = nullptr;
    StackViewportLeftTopOverlay* leftTopOverlay = nullptr;
    StackViewportLeftBottomOverlay* leftBottomOverlay = nullptr;
    StackViewportRightTopOverlay* rightTopOverlay = nullptr;
    StackViewportTopOrientationOverlay* topOrientationOverlay = nullptr;
    StackViewportLeftOrientationOverlay* leftOrientationOverlay = nullptr;
    StackViewportSegmentationOverlay* segmentationOverlay = nullptr;
    LoadingSpinner* loadingIndicator = nullptr;
    StackViewportOverlayVisibilityConfig overlayVisibilityConfig;
    StackViewportLeftBottomOverlayData leftBottomOverlayData;
    std::function<void(const QString&)> displaySetDroppedCallback;
    std::function<void(int, int)> viewportClickedCallback;
    bool selected = false;
    bool invertedPresentationFlag = false;
    bool loadingVisible = false;
    std::function<void(int, int, bool)> playbackSliceStateChangedCallback;
    viewport_cell::PressFilter pressFilter;
};
