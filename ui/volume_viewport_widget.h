#pragma once

#include "render/cache/iimage_volume.h"
#include "render/core/events/render_event_target.h"
#include "ui/viewport_cell_base.h"

#include <QList>
#include <QString>

#include <functional>
#include <tuple>

class LoadingSpinner;
class VolumeViewport;

// One cell of the three-plane MPR layout: a VolumeViewport of the rendering engine in one fixed
// orientation, framed and overlaid like a stack cell, with a spinner until its first volume shows.
// It shows whatever volume of the volume cache its owner names and reports clicks, drops and
// slice state by callbacks. GUI thread only.
class VolumeViewportWidget : public ViewportCellBase {
public:
    VolumeViewportWidget(int row, int col, render::cache::VolumeOrientation orientation, QWidget* parent);
    ~VolumeViewportWidget() override;

    render::cache::VolumeOrientation orientation() const { return viewOrientation; }
    const QString& volumeId() const { return currentVolumeId; }
    VolumeViewport* renderViewport() const;

    void loadView(const QString& volumeId);
    // loadView in two halves, for an owner that shows several cells in one step: the first names
    // the volume at once, the second (on a later turn, once the cell is laid out) shows it; the
    // second does nothing when a later request named another volume.
    bool beginLoadView(const QString& volumeId);
    void runLoadStep(const QString& volumeId);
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
    QString currentImageId() const override;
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

    void updateInvert(bool inverted);

    // Loading indicator, frame, segmentation overlay.
    void updateLoadingVisible(bool visible);
    bool isLoadingVisible() const { return loadingVisible; }
    void updateFrameBorderVisible(bool visible);
    void updateSegmentationOverlayClearClickedCallback(std::function<void()> callback);

    void updateDisplaySetDroppedCallback(std::function<void(const QString&)> callback);

    void updateOverlayDataForCurrentSlice() { updateOverlayData(); }

    QWidget* loadingIndicatorWidget() const;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    bool showsSliceWithoutDepth() const;
    void reportDroppedSeries(const QString& seriesId) const override;
    void fillLeftBottomWindow(StackViewportLeftBottomOverlayData& record, const QString& imageId) const override;
    void fillRightTopPosition(StackViewportRightTopOverlayData& record, const QString& imageId) override;
    std::optional<std::pair<QString, QString>> orientationMarkers() const override;
    QString readoutPositionText(const std::array<int, 3>& index) const override;
    void placeCellWidgets(int W, int H) override;

    // After the viewport took a volume: fit, render, spinner off, slice texts.
    void presentShownPlane(bool inverted);
    void hideViewportStatusLabels() const;
    // After a camera change or a render: the slice texts again when the slice, its image or the
    // slab changed.
    void refreshSliceOverlaysIfChanged();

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
    bool userInverted = false; // the inversion asked for since the last volume was asked for
    // What the slice texts last showed: slice index, count, image id and slab thickness.
    std::tuple<int, int, QString, double> shownSlice{-1, 0, QString(), 0.0};
    LoadingSpinner* loadingIndicator = nullptr;
    std::function<void(const QString&)> displaySetDroppedCallback;
    bool loadingVisible = false;
    std::function<void(int, int, bool)> playbackSliceStateChangedCallback;
};
