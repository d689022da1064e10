// Callbacks, render-event listeners and the top bar's action dispatch of the application controller.

#include "app/standalone/controllers/standalone_app_controller.h"

#include "ui/segmentation_3d_window.h"

#include "app/standalone/controllers/standalone_top_panel_controller.h"
#include "app/startup_trace.h"
#include "render/core/rendering_engine.h"
#include "render/core/stack_viewport.h"
#include "render/core/viewport.h"
#include "render/tools/stateManagement/segmentation/segmentation_events.h"
#include "render/tools/tool_group.h"
#include "render/tools/tool_group_manager.h"
#include "ui/center_view_panel.h"
#include "ui/mpr_mode_view.h"
#include "ui/segmentation_3d_window.h"
#include "ui/settings_page.h"
#include "ui/standalone_left_panel.h"
#include "ui/standalone_right_panel.h"

#include <QCoreApplication>
#include <QCursor>
#include <QDateTime>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPointingDevice>
#include <QTimer>

namespace app::standalone::controllers {

namespace segmentation = render::tools::stateManagement::segmentation;

namespace {

// Minimum gap in milliseconds between two accepted "missing segmentation" messages. A tool can be
// rejected many times in one gesture, and without the gap each rejection would ask for another
// dialog.
constexpr qint64 kMissingSegmentationMessageThrottleMs = 1500;
// A count, not a duration: it is handed on with the viewport id when the rejection handler asks
// for the dialog.
constexpr int kMissingSegmentationSettleAttempts = 60;

} // namespace

// The callbacks are matched by position, and several neighbours share the same bool signature
// (cine, MPR, tool panel, left and right panel), so swapping two of them still compiles and
// silently crosses the buttons. The primary tool and crosshairs callbacks return their handler's
// result to the top panel; the rest return nothing. Every lambda captures this, so the top panel
// controller must not call them once this object is gone.
void StandaloneAppController::createTopPanelController()
{
    topPanelController = std::make_unique<StandaloneTopPanelController>(
        mainWindow.topPanel(), [this] { handleImportClicked(); },
        [this](const QString& id) { return handlePrimaryToolClicked(id); },
        [this](int rows, int cols) { handleGridLayoutSelected(rows, cols); },
        [this](bool visible) { handleCinePlaybackVisibleChanged(visible); },
        [this](bool mpr) { handleMprModeChanged(mpr); },
        [this](bool visible) { handleToolPanelVisibleChanged(visible); },
        [this](bool visible) { handleLeftPanelVisibleChanged(visible); },
        [this](bool visible) { handleRightPanelVisibleChanged(visible); },
        [this](bool enabled) { return handleCrosshairsEnabledChanged(enabled); },
        [this](const QString& id) { handleStandaloneActionClicked(id); },
        [this](const QPoint& anchor) { handleSettingButtonClicked(anchor); });
}

// Does nothing when the window has no centre panel. Default mode callbacks carry a row and column
// to name the cell, while several of the MPR ones act on the view as a whole and carry none.
void StandaloneAppController::installCenterViewPanelCallbacks()
{
    CenterViewPanel* center = mainWindow.centerViewPanel();
    if (!center)
        return;
    // A click passes true as the last argument, whereas the frame-change listener in
    // registerRenderEventListeners passes false for the same selection update. Keep the two apart
    // when changing either.
    center->updateDefaultViewportClickedCallback(
        [this](int row, int column) { syncDefaultViewportSelection(row, column, true); });
    center->updateDefaultViewportDisplaySetDroppedCallback([this](int row, int column, const QString& seriesId) {
        handleDefaultViewportDisplaySetDropped(row, column, seriesId);
    });
    center->updateMprDisplaySetDroppedCallback([this](const QString& seriesId) { handleMprDisplaySetDropped(seriesId); });
    center->updateMprVolumeLoadFailedCallback(
        [this](const QString& seriesId, const QString& reason) { handleMprVolumeLoadFailed(seriesId, reason); });
    // The panel is fetched again when the click arrives instead of capturing the local pointer, so
    // the lambda depends only on this object and copes with a panel that is no longer there.
    center->updateMprViewportClickedCallback([this](int row, int column) {
        if (CenterViewPanel* panel = mainWindow.centerViewPanel())
            panel->selectMprViewport(row, column);
    });
    // In default mode the clear button belongs to one cell, so its position is passed on. The MPR
    // counterpart below has no position because it clears for the MPR view as a whole.
    center->updateDefaultSegmentationOverlayClearClickedCallback(
        [this](int row, int column) { handleViewportSegmentationClearClicked(row, column); });
    center->updateMprSegmentationOverlayClearClickedCallback([this] { handleMprSegmentationClearClicked(); });
    center->updateToolPanelMeasurementToolSelectedCallback(
        [this](const QString& toolId) { handleMeasurementToolSelected(toolId); });
    center->updateToolPanelSegmentationToolSelectedCallback(
        [this](const QString& toolId) { handleSegmentationToolSelected(toolId); });
    center->updateToolPanelSegmentationBrushSizeChangedCallback([this](int size) { handleSegmentationBrushSizeChanged(size); });
}

void StandaloneAppController::installLeftPanelCallbacks()
{
    StandaloneLeftPanel* left = mainWindow.leftPanel();
    if (!left)
        return;
    // The trace point is recorded before the check, so it marks every click on a row, even one
    // that leads nowhere. A display set without a series UID or without images is dropped here and
    // never reaches handleDisplaySetClicked.
    left->updateDisplaySetClickedCallback([this](const services::models::DisplaySet& displaySet) {
        app::traceStartup("series-row-clicked");
        if (!displaySet.seriesInstanceUid.isEmpty() && !displaySet.imageIds.isEmpty())
            handleDisplaySetClicked(displaySet);
    });
    left->updateDisplaySetDeleteClickedCallback(
        [this](const services::models::DisplaySet& displaySet) { handleDisplaySetDeleteClicked(displaySet); });
    left->updateDisplaySetGroupDeleteClickedCallback(
        [this](const QList<services::models::DisplaySet>& displaySets) {
            handleDisplaySetGroupDeleteClicked(displaySets);
        });
}

// Without a right panel nothing is installed, and that includes the measurement callbacks, which
// are set up from here and not by a separate caller.
void StandaloneAppController::installRightPanelCallbacks()
{
    StandaloneRightPanel* right = mainWindow.rightPanel();
    if (!right)
        return;
    right->updateViewDicomTagsCallback([this] { handleViewDicomTagsClicked(); });
    right->updateSeriesNoteChangedCallback([this](const QString& note) { handleSeriesNoteChanged(note); });
    installMeasurementPanelCallbacks();
    right->updateCreateSegmentationCallback([this] { handleCreateSegmentationClicked(); });
    right->updateImportSegmentationCallback([this] { handleImportSegmentationClicked(); });
    right->updateApplySegmentationCallback([this](const QString& id) { handleApplySegmentationClicked(id); });
    right->updateExportSegmentationCallback([this](const QString& id) { handleExportSegmentationClicked(id); });
    right->updateShowSegmentation3DCallback([this](const QString& id) { handleShowSegmentation3DClicked(id); });
    right->updateDeleteSegmentationCallback([this](const QString& id) { handleDeleteSegmentationRequested(id); });
    right->updateAddSegmentCallback([this](const QString& id) { handleAddSegmentClicked(id); });
    // A segment is addressed by the pair of segmentation id and index. The index alone is not
    // enough, so every segment callback below passes both.
    right->updateSelectSegmentCallback(
        [this](const QString& id, int index) { handleSelectSegmentRequested(id, index); });
    right->updateRenameSegmentationCallback(
        [this](const QString& id, const QString& name) { handleRenameSegmentationRequested(id, name); });
    right->updateRenameSegmentCallback(
        [this](const QString& id, int index, const QString& name) { handleRenameSegmentRequested(id, index, name); });
    right->updateDeleteSegmentCallback(
        [this](const QString& id, int index) { handleDeleteSegmentRequested(id, index); });
    right->updateSegmentVisibilityCallback(
        [this](const QString& id, int index, bool visible) { handleSegmentVisibilityRequested(id, index, visible); });
}

// Each control of the page is forwarded to its own handler with its value unchanged. Only the back
// button is dealt with on the spot, by switching the window to the browser page.
void StandaloneAppController::installSettingsPageCallbacks()
{
    SettingsPage* page = mainWindow.settingsPage();
    if (!page)
        return;
    page->updateBackClickedCallback([this] { mainWindow.showBrowserPage(); });
    page->updateShortcutChangeClickedCallback([this](const QString& id) { handleShortcutChangeClicked(id); });
    page->updateShortcutKeyPressedCallback([this](const QString& id, int key, Qt::KeyboardModifiers modifiers) {
        handleShortcutKeyPressed(id, key, modifiers);
    });
    page->updatePointerModifierChangedCallback(
        [this](const QString& id, int modifier) { handlePointerModifierChanged(id, modifier); });
    page->updatePointerActionChangedCallback(
        [this](const QString& id, int action) { handlePointerActionChanged(id, action); });
    page->updateRestoreDefaultShortcutsClickedCallback([this] { handleRestoreDefaultShortcutsClicked(); });
    page->updateStorageClearClickedCallback([this] { handleStorageClearClicked(); });
    page->updateLanguageChangedCallback([this](const QString& code) { handleLanguageChanged(code); });
    page->updateDefaultInvertForPtNmChangedCallback([this](bool on) { handleDefaultInvertForPtNmChanged(on); });
    page->updateRulerVisibleChangedCallback([this](bool on) { handleRulerVisibleChanged(on); });
    page->updateViewportOverlayVisibleChangedCallback([this](bool on) { handleViewportOverlayVisibleChanged(on); });
    page->updateOverlayPatientInfoVisibleChangedCallback(
        [this](bool on) { handleOverlayPatientInfoVisibleChanged(on); });
    page->updateOverlayStudyInfoVisibleChangedCallback([this](bool on) { handleOverlayStudyInfoVisibleChanged(on); });
    page->updateOverlayViewportStatusVisibleChangedCallback(
        [this](bool on) { handleOverlayViewportStatusVisibleChanged(on); });
    page->updateOverlayOrientationMarkerVisibleChangedCallback(
        [this](bool on) { handleOverlayOrientationMarkerVisibleChanged(on); });
    page->updateOverlayMousePositionVisibleChangedCallback(
        [this](bool on) { handleOverlayMousePositionVisibleChanged(on); });
    page->updateOverlayMouseValueVisibleChangedCallback(
        [this](bool on) { handleOverlayMouseValueVisibleChanged(on); });
}

// Connects the rendering engine's events to this controller. The returned subscriptions are kept
// in members, and the listeners use this, so none of them may still be registered after the
// controller is destroyed.
void StandaloneAppController::registerRenderEventListeners()
{
    auto& target = RenderingEngine::instance()->eventTarget();
    stackFrameChangedSubscription = target.addEventListener<render::events::StackViewportActiveFrameChangedEvent>(
        [this](const render::events::StackViewportActiveFrameChangedEvent& event) {
            syncDefaultViewportSelection(event.row, event.column, false);
        });
    // Slice events count only while MPR mode is on. One that arrives after the switch back to the
    // default layout is ignored and does not move the MPR selection.
    mprSliceChangedSubscription = target.addEventListener<render::events::MprViewportActiveSliceChangedEvent>(
        [this](const render::events::MprViewportActiveSliceChangedEvent& event) {
            CenterViewPanel* center = mainWindow.centerViewPanel();
            if (mprMode && center)
                center->selectMprViewport(event.row, event.column);
        });
    segmentationEditCompletedSubscription = target.addEventListener<segmentation::SegmentationEditCompletedEvent>(
        [this](const segmentation::SegmentationEditCompletedEvent& event) { handleSegmentationEditCompleted(event); });
    segmentationToolActionRejectedSubscription =
        target.addEventListener<segmentation::SegmentationToolActionRejectedEvent>(
            [this](const segmentation::SegmentationToolActionRejectedEvent& event) {
                handleSegmentationToolActionRejected(event);
            });
    // Every change of a view's inversion (a click, a reset, a series shown with its own) comes with one.
    voiModifiedSubscription = target.addEventListener<render::events::VoiModifiedEvent>(
        [this](const render::events::VoiModifiedEvent&) { refreshInvertButton(); });
    // Hidden, as its own close button hides it: the segments it draws are gone, whichever way the
    // segmentation went (its delete, its last segment's, its series').
    segmentationRemovedSubscription = target.addEventListener<segmentation::SegmentationRemovedEvent>(
        [this](const segmentation::SegmentationRemovedEvent& event) {
            if (segmentation3DWindow && segmentation3DWindow->viewportWidget()
                && segmentation3DWindow->viewportWidget()->shownSegmentationId() == event.segmentationId)
                segmentation3DWindow->close();
        });
}

// Called on every VOI change, which may come before createTopPanelController has run, hence the
// null check. In MPR mode there is no working stack viewport, so the colour test is false and the
// button stays available; the same holds for an empty cell. Only a stack view showing colour
// disables it.
void StandaloneAppController::refreshInvertButton() const
{
    if (!topPanelController)
        return;
    topPanelController->updateInvertSelected(workingViewInverted());
    topPanelController->updateInvertAvailable(!workingViewShowsColour());
}

// Finds the stack viewport that the top bar's state refers to. Null covers several cases alike: no
// centre panel, MPR mode, no viewport id for the cell, no such viewport in the engine, or a
// viewport without images. Callers need only one null test.
StackViewport* StandaloneAppController::workingStackViewport() const
{
    CenterViewPanel* center = mainWindow.centerViewPanel();
    if (!center || mprMode)
        return nullptr;
    // Rows and columns count from 1 here, and smaller values are raised to 1. A selection of row
    // 0, column 2 therefore looks up cell (1, 2), and with nothing selected (0, 0) the first cell
    // is used.
    const QString viewportId = center->getDefaultModeViewportId(std::max(selectedDefaultViewportRow, 1),
                                                                std::max(selectedDefaultViewportColumn, 1));
    StackViewport* viewport = viewportId.isEmpty() ? nullptr : RenderingEngine::instance()->getStackViewport(viewportId);
    return viewport && !viewport->imageIds().isEmpty() ? viewport : nullptr;
}

// MPR mode has one inversion flag for the whole page, so it is read from there;
// workingStackViewport would return null in that mode and always give false.
bool StandaloneAppController::workingViewInverted() const
{
    if (mprMode) {
        CenterViewPanel* center = mainWindow.centerViewPanel();
        return center && center->mprPage() && center->mprPage()->isInvertAll();
    }
    const StackViewport* viewport = workingStackViewport();
    return viewport && viewport->isInverted();
}

bool StandaloneAppController::workingViewShowsColour() const
{
    const StackViewport* viewport = workingStackViewport();
    return viewport && viewport->showsColour();
}

void StandaloneAppController::handleSegmentationToolActionRejected(
    const segmentation::SegmentationToolActionRejectedEvent& event)
{
    // Only rejections with reason 0 that name a viewport lead to the message. Others leave the
    // throttle time untouched.
    if (event.reason != 0 || event.viewportId.isEmpty())
        return;
    const qint64 now = currentTimeMs ? currentTimeMs() : QDateTime::currentMSecsSinceEpoch();
    // A stored time of 0 means no message yet, so the first one always passes. After one at 10000,
    // a rejection at 10900 is 900 ms later and is dropped without moving the stored time; one at
    // 11500 is exactly 1500 ms later and passes. Dropped rejections thus never extend the wait.
    if (lastMissingSegmentationMessageMs > 0 && now - lastMissingSegmentationMessageMs < kMissingSegmentationMessageThrottleMs)
        return;
    lastMissingSegmentationMessageMs = now;
    if (RenderingEngine::instance()->getViewport(event.viewportId))
        showMissingActiveSegmentationDialogAfterInputSettles(event.viewportId, kMissingSegmentationSettleAttempts);
}

// Replaces the clock used by the message throttle; an empty function brings back the system clock.
// The source must return milliseconds and should not start below a time already stored, since a
// negative difference also counts as too soon.
void StandaloneAppController::updateCurrentTimeSource(std::function<qint64()> source)
{
    currentTimeMs = std::move(source);
}

void StandaloneAppController::restoreViewportInteractionAfterModal(const QString& viewportId)
{
    if (viewportId.isEmpty())
        return;
    // Waits for the next pass of the event loop, so the code that closed the dialog can unwind
    // first. The controller is the timer's context, which cancels the call if it is destroyed. The
    // id is captured and looked up again because the viewport may be gone by then.
    QTimer::singleShot(0, this, [viewportId] {
        Viewport* viewport = RenderingEngine::instance()->getViewport(viewportId);
        if (!viewport)
            return;
        viewport->setFocus(Qt::MouseFocusReason);
        // The cursor is derived from the tool now active on the primary button. A viewport without
        // a tool group keeps the cursor it has.
        if (render::tools::ToolGroup* group = render::tools::ToolGroupManager::instance().getToolGroupForViewport(viewportId))
            group->setViewportCursorByToolName(viewportId, group->getActivePrimaryMouseButtonTool());
        const QPoint global = QCursor::pos();
        const QPoint local = viewport->mapFromGlobal(global);
        // With the pointer elsewhere no move is sent, but focus and cursor have already been
        // restored.
        if (!viewport->rect().contains(local))
            return;
        // Stands in for the mouse move the viewport would otherwise not get until the user moves
        // the pointer. It carries no buttons, so it reads as hovering and not as a drag, while the
        // modifier keys held at this moment are included.
        QMouseEvent move(QEvent::MouseMove, QPointF(local), QPointF(local), QPointF(global), Qt::NoButton,
                         Qt::NoButton, QGuiApplication::keyboardModifiers(), QPointingDevice::primaryPointingDevice());
        // sendEvent delivers at once and does not take ownership, which is why the event can live
        // on the stack; postEvent would need one allocated on the heap.
        QCoreApplication::sendEvent(viewport, &move);
    });
}

// Receives the ids passed through the callback given in createTopPanelController. They are
// compared exactly, including case, and an unknown id does nothing, so a new action needs a branch
// here as well as its button.
void StandaloneAppController::handleStandaloneActionClicked(const QString& actionId)
{
    if (actionId == u"snapshot")
        handleSnapshotClicked();
    else if (actionId == u"mpr-snapshot-test")
        handleMprSnapshotTestClicked();
    else if (actionId == u"export")
        handleExportSeriesClicked();
    else if (actionId == u"rotate-clockwise")
        rotateCurrentViewportClockwise90();
    else if (actionId == u"invert")
        toggleCurrentDefaultViewportInvert();
    else if (actionId == u"reset-view")
        resetCurrentViewportView();
    else if (actionId == u"volume-3d")
        handleVolume3DClicked();
}

} // namespace app::standalone::controllers
