#pragma once

#include "ui/stack_viewport_overlay_data.h"

#include <QList>
#include <QPixmap>
#include <QString>
#include <QWidget>

#include <functional>

class VolumeViewportWidget;

// The three-plane MPR layout: axial (1, 1) and coronal (2, 1) in the left column, sagittal (1, 2)
// over the full height of the right one. Keeps one cell selected, drives it, and reports its slice
// state. Loads nothing itself: its owner loads the cells. GUI thread only.
class MprGridView : public QWidget {
public:
    explicit MprGridView(QWidget* parent);
    ~MprGridView() override;

    QList<VolumeViewportWidget*> orderedVolumeViewportWidgets() const { return volumeViewportWidgets; }
    VolumeViewportWidget* findViewportWidgetByRowCol(int row, int col) const;
    VolumeViewportWidget* selectedViewportWidget() const;
    // In the playback bar's numbering (VolumeViewportWidget::playbackSliceIndex).
    int selectedViewportSliceIndex() const;
    int selectedViewportSliceCount() const;
    bool isSelectedViewportPlaying() const;

    void jumpSelectedViewportSliceByOffset(int offset) const;
    void jumpSelectedViewportToSliceIndex(int index) const;
    void jumpSelectedViewportToFirstSlice() const;
    void jumpSelectedViewportToLastSlice() const;
    void zoomSelectedViewportByFactor(double factor) const;
    void rotateSelectedViewportClockwise90() const;
    void resetSelectedViewportView() const;
    void playSelectedViewport(int fps) const;
    void updateSelectedViewportPlaybackFps(int fps) const;

    void pauseAllViewports() const;
    // The three planes of the volume in one step on the next turn: none shows before the others.
    // shown runs after that step, once the planes have rendered; it is dropped unrun when the grid
    // goes first.
    void loadVolumeInAllViewports(const QString& volumeId, std::function<void()> shown = {});
    void updateInvertForAllViewports(bool invert) const;
    void updateSegmentationOverlayForAllViewports(const QString& text) const;
    void updateViewportOverlayVisibilityForAllViewports(const StackViewportOverlayVisibilityConfig& config) const;
    void refreshTexts() const;

    void selectViewport(int row, int col);
    void applySelectedViewportStyle() const;
    void notifySelectedPlaybackSliceState() const;
    bool hasSelection() const { return hasSelectedViewport; }
    int selectedRowNumber() const { return selectedRow; }
    int selectedColumnNumber() const { return selectedCol; }

    void updateDisplaySetDroppedCallback(std::function<void(const QString&)> callback);
    void updateViewportClickedCallback(std::function<void(int, int)> callback);
    void updateSegmentationOverlayClearClickedCallback(std::function<void()> callback);
    void updatePlaybackSliceStateChangedCallback(std::function<void(int, int, bool)> callback);

    // The MPR area without the cells' frames and selection; the gaps between cells transparent.
    QPixmap grabMprAreaSnapshotWithoutViewportBorders() const;

    // The grid is on its way out while a new one may take its place: every callback of the grid
    // and its cells stops and the cells give their viewport ids back to the engine.
    void detachForRemoval();

private:
    void addMprCells();

    QList<VolumeViewportWidget*> volumeViewportWidgets;
    int selectedRow = 1;
    int selectedCol = 1;
    bool hasSelectedViewport = false;
    std::function<void(const QString&)> displaySetDroppedCallback;
    std::function<void(int, int)> viewportClickedCallback;
    std::function<void()> segmentationOverlayClearClickedCallback;
    std::function<void(int, int, bool)> playbackSliceStateChangedCallback;
};
