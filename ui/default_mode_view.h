#pragma once

#include "ui/center_stack_data.h"
#include "ui/stack_viewport_overlay_data.h"

#include <QList>
#include <QPixmap>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <utility>

class CenterGridView;
class CenterPlaybackPanel;
class QOpenGLWidget;
class QWindow;
class SegmentationToolPalette;
class StackViewportWidget;

// The stack page of the centre area: a grid of StackViewportWidget cells, the selected cell the
// commands and the shared playback bar act on, and the spreading of series over the cells. It
// opens nothing of its own accord; cells report clicks and drops through the stored callbacks.
// GUI thread only.
class DefaultModeView : public QWidget {
public:
    using GridPosition = std::pair<int, int>; // (row, column), counted from 1

    explicit DefaultModeView(QWidget* parent);
    ~DefaultModeView() override;

    // Layout and cells.
    // Cells made from now until the window has shown its first frame with this page keep their GL
    // viewport out of the window and get it just after that frame, or when one is given a series
    // first: the first frame then waits for no viewport's OpenGL set-up. The window is composed
    // through OpenGL from that frame on, so nothing changes on screen when they join.
    void holdViewportsUntilFirstFrame();
    // Held viewports wait, beyond the first frame, until releaseHeldViewports(): the window's
    // first read of the library then fills and paints the list before OpenGL starts.
    void keepViewportsHeld();
    void releaseHeldViewports();
    void updateGridLayout(int rows, int cols);
    void addDefaultGridView(int rows, int cols);
    void rebuildOrderedStackViewportWidgets();
    CenterGridView* gridView() const { return grid; }
    const QList<StackViewportWidget*>& orderedStackViewportWidgets() const { return cellWidgets; }

    // Selection.
    void selectViewport(int row, int col);
    void applySelectedViewportStyle() const;
    StackViewportWidget* selectedViewportWidget() const;
    StackViewportWidget* resolveViewportForSelection(int row, int col) const;
    StackViewportWidget* findViewportWidgetByRowCol(int row, int col) const;
    bool hasSelection() const { return hasSelectedViewport; }
    GridPosition selectedPosition() const { return {selectedRow, selectedCol}; }

    // Series in cells.
    void updateStackData(const QList<CenterStackData>& stacks) const;
    void updateViewportStackData(int row, int col, const QString& seriesId, const QList<QString>& imageIds,
                                 int initialIndex);
    void updateViewportFrameManifestBySeriesId(const QString& seriesId, const QList<QString>& imageIds) const;
    void clearViewportsBySeriesId(const QString& seriesId) const;
    void updateViewportSegmentationOverlay(int row, int col, const QString& text) const;

    // Queries.
    QString getDefaultModeViewportSeriesId(int row, int col) const;
    QString getDefaultModeViewportCurrentImageId(int row, int col) const;
    QString getSelectedViewportCurrentImageId() const;
    QString getDefaultModeViewportId(int row, int col) const;
    QList<QString> getDefaultModeViewportIdsBySeriesId(const QString& seriesId) const;
    std::optional<GridPosition> findViewportByViewportId(const QString& viewportId) const;
    std::optional<GridPosition> findViewportByCurrentImageId(const QString& imageId) const;
    std::optional<GridPosition> findViewportBySeriesId(const QString& seriesId) const;
    bool jumpViewportToImageId(int row, int col, const QString& imageId) const;
    std::optional<GridPosition> jumpToImageId(const QString& imageId);

    // Commands on the selected cell.
    void jumpSelectedViewportFrameByOffset(int offset, bool wrap) const;
    void jumpSelectedViewportToFirstFrame() const;
    void jumpSelectedViewportToLastFrame() const;
    void zoomSelectedViewportByFactor(double factor) const;
    void rotateSelectedViewportClockwise90() const;
    void toggleSelectedViewportInvert() const;
    void resetSelectedViewportView() const;
    QPixmap grabSelectedViewportSnapshot() const;

    // Playback bar.
    void updatePlaybackPanel(CenterPlaybackPanel* panel);
    void updateCinePlaybackVisible(bool visible);
    void refreshPlaybackBarFromSelectedViewport() const;
    void pauseAllStackPlayback() const;
    void handlePlaybackBarToggled(bool playing, int fps);
    void handlePlaybackBarFrameIndexChanged(int index);
    void handlePlaybackBarFpsChanged(int fps);

    // Callbacks from the cells.
    void updateViewportClickedCallback(std::function<void(int, int)> callback);
    void updateViewportDisplaySetDroppedCallback(std::function<void(int, int, const QString&)> callback);
    void updateSegmentationOverlayClearClickedCallback(std::function<void(int, int)> callback);

    // Fan-out.
    void updateViewportOverlayVisibility(const StackViewportOverlayVisibilityConfig& config);
    void applyDefaultInvertForPtNmSetting() const;
    void refreshTexts() const;

    // The floating segmentation palette over the grid.
    void updateSegmentationToolPaletteVisible(bool visible);
    void updateActiveToolSelection(const QString& toolId) const;
    void updateSegmentationToolSelectedCallback(std::function<void(const QString&)> callback) const;
    void updateSegmentationBrushSizeChangedCallback(std::function<void(int)> callback) const;
    void repositionSegmentationToolPalette() const;
    SegmentationToolPalette* segmentationToolPalette() const { return palette; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void attachHeldViewportsAfterFirstFrame();
    void attachHeldViewports();

    CenterGridView* grid = nullptr;
    CenterPlaybackPanel* playbackPanel = nullptr;
    SegmentationToolPalette* palette = nullptr;
    QList<StackViewportWidget*> cellWidgets;
    int selectedRow = 1;
    int selectedCol = 1;
    bool hasSelectedViewport = false;
    bool cinePlaybackVisible = false;
    bool holdViewports = false;
    bool keptHeld = false;
    bool attachQueued = false;
    QPointer<QWindow> watchedWindow;
    QOpenGLWidget* glCompositionKeeper = nullptr;
    StackViewportOverlayVisibilityConfig overlayVisibilityConfig;
    std::function<void(int, int)> viewportClickedCallback;
    std::function<void(int, int, const QString&)> displaySetDroppedCallback;
    std::function<void(int, int)> segmentationOverlayClearClickedCallback;
};
