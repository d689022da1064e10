#pragma once

#include "render/cache/iimage_volume.h"
#include "ui/stack_viewport_overlay_data.h"

#include <QFuture>
#include <QList>
#include <QPixmap>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>

namespace render::cache {
class BackgroundLoadPause;
}

class CenterPlaybackPanel;
class MprGridView;
class QLabel;

// The MPR page of the centre area: at most one MprGridView, rebuilt for every series shown; asks
// the volume cache for the series' volume and loads it into the three cells when it arrives (only
// the newest request loads); the library prefetch waits meanwhile, so the build and the planes' first
// renders have the cores to themselves. Keeps what the host pushes to the cells for grids built later and
// binds the shared playback bar to the selected cell. GUI thread only.
class MprModeView : public QWidget {
public:
    using VolumeRequest =
        std::function<QFuture<render::cache::IImageVolume>(const QString& volumeId, const QList<QString>& imageIds)>;

    explicit MprModeView(QWidget* parent);
    ~MprModeView() override;

    // Data and mode.
    void updateMprData(const QString& seriesId, const QList<QString>& imageIds);
    void unloadMprViewportsForModeExit();
    // The series shown is gone: the cells go, as when the view opens with nothing to show.
    void clearMprData();
    void addMprGridView();
    void removeMprGridView();
    // The volume builder; the volume cache's by default.
    void updateVolumeRequest(VolumeRequest request);
    // Told (series id, reason) when the volume of the current request cannot be built.
    void updateVolumeLoadFailedCallback(std::function<void(const QString&, const QString&)> callback);

    // Playback bar.
    void updatePlaybackPanel(CenterPlaybackPanel* panel);
    void updateCinePlaybackVisible(bool visible);
    void refreshPlaybackBarFromSelectedViewport() const;
    void handlePlaybackBarToggled(bool playing, int fps) const;
    void handlePlaybackBarSliceIndexChanged(int index) const;
    void handlePlaybackBarFpsChanged(int fps) const;
    void pauseAllPlayback() const;

    // Selection and view commands.
    void selectViewport(int row, int col) const;
    void jumpSelectedViewportSliceByOffset(int offset) const;
    void jumpSelectedViewportToSliceIndex(int index) const;
    void jumpSelectedViewportToFirstSlice() const;
    void jumpSelectedViewportToLastSlice() const;
    void zoomSelectedViewportByFactor(double factor) const;
    void rotateSelectedViewportClockwise90() const;
    void resetSelectedViewportView() const;
    void toggleInvertForAllViewports();
    QPixmap grabMprAreaSnapshotWithoutViewportBorders() const;

    // Settings pushed by the host, kept for later grids.
    void updateSegmentationOverlay(const QString& text);
    void updateViewportOverlayVisibility(const StackViewportOverlayVisibilityConfig& config);
    void updateDisplaySetDroppedCallback(std::function<void(const QString&)> callback);
    void updateViewportClickedCallback(std::function<void(int, int)> callback);
    void updateSegmentationOverlayClearClickedCallback(std::function<void()> callback);
    void refreshTexts() const;

    MprGridView* grid() const { return gridView; }
    // Whether the page holds the library prefetch back: from a series asked for until its three
    // planes have rendered (or its volume failed, or the page went on to another series or none).
    bool isHoldingBackgroundLoads() const { return backgroundLoadPause != nullptr; }
    const QString& volumeId() const { return currentVolumeId; }
    QLabel* volumeNoticeLine() const { return noticeLabel; }
    bool isInvertAll() const { return invertAll; }
    bool isCinePlaybackVisible() const { return cinePlaybackVisible; }

private:
    void showArrivedVolume(const QString& volumeId, const QList<QString>& imageIds,
                           const render::cache::IImageVolume& volume);
    void showVolumeNotice();
    // The notice line: why the series gave no volume, or what its volume leaves out.
    QString noticeText() const;
    void handleVolumeFailure(const QString& volumeId, const QString& seriesId, const QString& reason);

    MprGridView* gridView = nullptr;
    CenterPlaybackPanel* playbackPanel = nullptr;
    // One line above the planes when the volume is not the plain stack of the series' images.
    QLabel* noticeLabel = nullptr;
    render::cache::IImageVolume noticeOf; // the shown volume's notice fields, without its voxels
    QString failureReason;                // why the current series gave no volume; empty otherwise
    QString currentVolumeId;
    QString segmentationOverlayText;
    StackViewportOverlayVisibilityConfig overlayVisibilityConfig;
    bool cinePlaybackVisible = false;
    bool invertAll = false;
    std::function<void(const QString&)> displaySetDroppedCallback;
    std::function<void(int, int)> viewportClickedCallback;
    std::function<void()> segmentationOverlayClearClickedCallback;
    std::function<void(const QString&, const QString&)> volumeLoadFailedCallback;
    VolumeRequest volumeRequest;
    std::shared_ptr<render::cache::BackgroundLoadPause> backgroundLoadPause;
};
