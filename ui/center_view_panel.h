/*
 * Gives the controller a flat set of calls on the centre area. Many are const because they act on
 * child widgets reached through pointers and leave the panel's own fields alone. The state kept
 * here is small: the current mode, the tool panel's width, open flag and running animation, and
 * pointers to the children. Calls address a viewport by row and column, by series, image or
 * viewport id, or through the current selection. User actions travel the other way, through the
 * std::function callbacks handed in.
 */
#pragma once

#include "ui/center_stack_data.h"
#include "ui/center_tool_panel.h"
#include "ui/stack_viewport_overlay_data.h"

#include <QList>
#include <QPixmap>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

class CenterPlaybackPanel;
class DefaultModeView;
class MprModeView;
class QParallelAnimationGroup;
class QStackedLayout;
class QVariantAnimation;

// The underlying type and both values are spelled out, so reordering the entries does not change
// the number behind a mode.
enum class CenterViewMode : std::int32_t {
    Default = 0, // the stack grid
    Mpr = 1,
};

// The centre area of the main window: a page stack (stack grid, MPR), the shared cine bar under it
// and the tool panel on its right. The one interface through which the controller reaches the
// centre area; it forwards to the page, tool panel or bar that owns an operation and decides
// nothing itself. GUI thread only.
class CenterViewPanel : public QWidget {
public:
    using GridPosition = std::pair<int, int>; // (row, column), 1-based

    explicit CenterViewPanel(QWidget* parent);
    ~CenterViewPanel() override;

    // Modes and playback bar.
    void updateMode(CenterViewMode newMode);
    CenterViewMode currentMode() const { return mode; }
    // Takes no mode argument and so depends on the mode the panel holds at the time of the call; a
    // switch has to be recorded in the panel first.
    void bindPlaybackPanelToCurrentMode() const;
    // The mode to leave is an argument, so a caller can still name it after currentMode() has
    // moved on.
    void detachPlaybackPanelFromMode(CenterViewMode oldMode) const;
    void updatePlaybackPanelVisible(bool visible) const;
    void updateDefaultCinePlaybackVisible(bool visible) const;
    void updateMprCinePlaybackVisible(bool visible) const;
    void addDefaultModeView();
    void addMprModeView();

    // Tool panel.
    void updateToolPanelMode(CenterToolPanelMode toolMode);
    // Not const, in contrast to the callback setters below: the width, open flag and animation
    // pointer are fields of this panel, not of the tool panel.
    void animateToolPanelMode(CenterToolPanelMode toolMode);
    void setToolPanelModeImmediately(CenterToolPanelMode toolMode);
    // Callbacks are taken by value, so a caller can pass a temporary and the function can be moved
    // onwards. Whatever a lambda captures by pointer or reference must stay alive as long as the
    // callback can be called.
    void updateToolPanelMeasurementToolSelectedCallback(std::function<void(const QString&)> callback) const;
    void updateToolPanelSegmentationToolSelectedCallback(std::function<void(const QString&)> callback) const;
    void updateToolPanelSegmentationBrushSizeChangedCallback(std::function<void(int)> callback) const;
    void updateActiveToolSelection(const QString& toolId) const;
    void refreshTexts() const;

    // Default page (stack grid).
    void updateDefaultGridLayout(int rows, int cols) const;
    void updateStackData(const QList<CenterStackData>& stacks) const;
    void updateDefaultViewportStackData(int row, int col, const QString& seriesId, const QList<QString>& imageIds,
                                        int initialIndex) const;
    void updateDefaultViewportFrameManifestBySeriesId(const QString& seriesId, const QList<QString>& imageIds) const;
    void clearDefaultViewportsBySeriesId(const QString& seriesId) const;
    void updateDefaultViewportSegmentationOverlay(int row, int col, const QString& overlayText) const;
    void updateDefaultViewportClickedCallback(std::function<void(int, int)> callback) const;
    void updateDefaultViewportDisplaySetDroppedCallback(std::function<void(int, int, const QString&)> callback) const;
    void updateDefaultSegmentationOverlayClearClickedCallback(std::function<void(int, int)> callback) const;
    void updateDefaultSegmentationToolPaletteVisible(bool visible) const;
    void updateDefaultActiveToolSelection(const QString& toolId) const;
    void updateDefaultSegmentationToolSelectedCallback(std::function<void(const QString&)> callback) const;
    void updateDefaultSegmentationBrushSizeChangedCallback(std::function<void(int)> callback) const;
    void selectDefaultViewport(int row, int col) const;
    QString getDefaultModeViewportSeriesId(int row, int col) const;
    QString getDefaultModeViewportCurrentImageId(int row, int col) const;
    QString getSelectedDefaultModeViewportCurrentImageId() const;
    QString getDefaultModeViewportId(int row, int col) const;
    // Returns a list because one series can be shown in several viewports at once;
    // findDefaultViewportBySeriesId has room for only one position.
    QList<QString> getDefaultModeViewportIdsBySeriesId(const QString& seriesId) const;
    // The result is optional, so test it before reading the row and column. A found position is
    // 1-based: the top left cell is (1, 1), not (0, 0).
    std::optional<GridPosition> findDefaultViewportByViewportId(const QString& viewportId) const;
    std::optional<GridPosition> findDefaultViewportByCurrentImageId(const QString& imageId) const;
    std::optional<GridPosition> findDefaultViewportBySeriesId(const QString& seriesId) const;
    // This overload is told which cell to use and reports success as a bool. The one below gets
    // only the image id, so its result also has to say which cell was involved.
    bool jumpDefaultViewportToImageId(int row, int col, const QString& imageId) const;
    std::optional<GridPosition> jumpDefaultViewportToImageId(const QString& imageId) const;
    void jumpSelectedDefaultViewportFrameByOffset(int offset, bool wrap) const;
    void jumpSelectedDefaultViewportToFirstFrame() const;
    void jumpSelectedDefaultViewportToLastFrame() const;
    void zoomSelectedDefaultViewportByFactor(double factor) const;
    void rotateSelectedDefaultViewportClockwise90() const;
    void toggleSelectedDefaultViewportInvert() const;
    void resetSelectedDefaultViewportView() const;
    void applyDefaultInvertForPtNmSettingToDefaultViewports() const;
    QPixmap grabSelectedDefaultViewportSnapshot() const;

    // MPR page.
    void updateMprData(const QString& seriesId, const QList<QString>& imageIds) const;
    void clearMprData() const;
    void updateMprViewportSegmentationOverlay(const QString& overlayText) const;
    void updateMprDisplaySetDroppedCallback(std::function<void(const QString&)> callback) const;
    void updateMprViewportClickedCallback(std::function<void(int, int)> callback) const;
    void updateMprSegmentationOverlayClearClickedCallback(std::function<void()> callback) const;
    // Told (series id, reason) when the MPR page cannot build the volume it was asked for.
    void updateMprVolumeLoadFailedCallback(std::function<void(const QString&, const QString&)> callback) const;
    void selectMprViewport(int row, int col) const;
    // The keyboard focus to the selected cell's image (grid or MPR), so the image keys act at once.
    void focusSelectedViewport() const;
    // There is no wrap argument here, whereas the frame jump on the grid makes its caller choose.
    void jumpSelectedMprViewportSliceByOffset(int offset) const;
    void jumpSelectedMprViewportToSliceIndex(int index) const;
    void jumpSelectedMprViewportToFirstSlice() const;
    void jumpSelectedMprViewportToLastSlice() const;
    void zoomSelectedMprViewportByFactor(double factor) const;
    void rotateSelectedMprViewportClockwise90() const;
    void resetSelectedMprViewportView() const;
    void toggleMprInvertForAllViewports() const;
    QPixmap grabMprAreaSnapshotWithoutViewportBorders() const;

    // Both pages.
    void updateDefaultViewportOverlayVisibility(const StackViewportOverlayVisibilityConfig& config) const;

    // These accessors hand out the stored pointers as they are. The members start as null, so a
    // result is null until the matching child has been set.
    CenterPlaybackPanel* playbackBar() const { return playbackPanel; }
    CenterToolPanel* toolPanelWidget() const { return toolPanel; }
    DefaultModeView* defaultPage() const { return defaultModeView; }
    MprModeView* mprPage() const { return mprModeView; }
    // Typed as plain QWidget because the two page classes differ; use defaultPage() or mprPage()
    // when the page's own interface is needed.
    QWidget* currentPage() const;
    bool isToolPanelOpen() const { return toolPanelOpen; }
    // The animation pointer doubles as the running flag. It must return to null when an animation
    // finishes or is stopped, or this keeps answering true.
    bool isToolPanelAnimating() const { return toolPanelAnimation != nullptr; }
    int toolPanelFullWidth() const { return toolPanelExpandedWidth; }

private:
    // Being const, it cannot store the new animation in the panel; the caller receives it and must
    // keep track of it. A non-null parent deletes the animation together with itself, under the
    // usual QObject ownership.
    QVariantAnimation* createToolPanelWidthAnimation(int from, int to, QObject* parent) const;
    void stopToolPanelAnimation();

    // Raw pointers delete nothing by themselves, so the children's lifetime has to come from Qt
    // parent ownership or explicit deletion.
    QStackedLayout* stackedLayout = nullptr;
    CenterPlaybackPanel* playbackPanel = nullptr;
    CenterToolPanel* toolPanel = nullptr;
    // Stays 0 until a real width is stored, and toolPanelFullWidth() returns that 0 unchanged.
    int toolPanelExpandedWidth = 0;
    // Kept apart from the animation pointer, so open or closed can be asked independently of
    // whether a width change is still running.
    bool toolPanelOpen = false;
    QParallelAnimationGroup* toolPanelAnimation = nullptr;
    DefaultModeView* defaultModeView = nullptr;
    MprModeView* mprModeView = nullptr;
    CenterViewMode mode = CenterViewMode::Default;
};
