#pragma once

#include "app/standalone/standalone_browser_window.h"
#include "render/polymorphicSegmentation/surface/surface_data.h"
#include "render/core/events/render_event_target.h"
#include "services/models/display_set.h"
#include "services/models/measurement_models.h"
#include "ui/segmentation_list_delegate.h"
#include "services/imaging_pointer_tool_binding_config.h"
#include "services/standalone_setting_service.h"
#include "ui/center_stack_data.h"
#include "ui/settings_page.h"

#include <QFuture>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPoint>
#include <QSet>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

class QApplication;
class QShortcut;
class Segmentation3DWindow;
class StackViewport;
class Volume3DWindow;

namespace render::core {
class LoadImageToQImageFeature;
}

namespace render::tools::stateManagement::segmentation {
struct SegmentationEditCompletedEvent;
struct SegmentationToolActionRejectedEvent;
} // namespace render::tools::stateManagement::segmentation

class QThreadPool;

namespace services::standalone {
struct StandaloneDicomClearLocalDataResult;
}

namespace app::standalone::controllers {

class StandaloneTopPanelController;

// The modality, trimmed and upper-cased, is "PT" or "NM": the series the default-invert setting
// shows inverted.
bool isPtOrNmDisplaySet(const services::models::DisplaySet& displaySet);

// The threads the storage summary's folder walks run on.
QThreadPool& storageSummaryThreadPool();

// The one object that ties the program together: it owns the main window, installs every callback
// through which panels and services report user actions, holds the state the library, viewing and
// segmentation flows share, and handles every user action. Its methods come in families, one
// source file each: start-up, wiring, layout state, messages, workflow, settings, shortcuts and
// segmentation. GUI thread only.
class StandaloneAppController : public QObject {
public:
    explicit StandaloneAppController(QApplication* application);
    ~StandaloneAppController() override;

    StandaloneAppController(const StandaloneAppController&) = delete;
    StandaloneAppController& operator=(const StandaloneAppController&) = delete;

    StandaloneBrowserWindow& browserWindow() { return mainWindow; }
    const StandaloneBrowserWindow& browserWindow() const { return mainWindow; }
    StandaloneTopPanelController* topBarController() const { return topPanelController.get(); }
    const QList<services::models::StudyDisplaySetGroup>& libraryGroups() const { return studyDisplaySetGroups; }
    const std::optional<services::models::DisplaySet>& currentDisplaySet() const { return selectedDisplaySet; }
    bool isRestoringUiState() const { return restoringUiState; }
    bool isMprMode() const { return mprMode; }
    const QString& currentPrimaryToolButtonId() const { return primaryToolButtonId; }

    // ---- start-up --------------------------------------------------------------------------------
    // Shows the window without waiting for the library: it is read on the pool while the window is
    // set up; the first frame holds its list when the read has ended by then, the loading state
    // otherwise, and the list follows when the read ends.
    void launch();
    void initializeStandaloneFlow();
    // Reads the library on the pool (or takes over the read started ahead); finishLibraryRead takes
    // it on the GUI thread.
    void startLibraryRead();
    // Starts the start-up read before any controller exists (the launcher, right after the
    // application object), so it runs while the window is built; the next launch() takes it over.
    static void startLibraryReadAhead();
    void finishLibraryRead(QList<services::models::StudyDisplaySetGroup> groups, quint64 revision);
    // Hands the started read to finishLibraryRead once it has ended; later calls do nothing.
    void takeLibraryRead();
    // The start-up read of the library, or the first series it opens, has not come through yet.
    bool isLibraryReadPending() const { return libraryReadPending; }
    // Seam for tests: runs on the pool thread after every start-up read, before it is handed over.
    static void updateLibraryReadHookForTesting(std::function<void()> hook);
    void centerWindowOnCurrentScreen(QWidget& window) const;

    // ---- wiring ----------------------------------------------------------------------------------
    void registerRenderEventListeners();
    // Failed label-map autosaves and settings writes are told to the user (storage file).
    void registerSaveFailureMessages();
    void unregisterSaveFailureMessages();
    // At quit, once the window has closed: saves again the label maps whose last save failed and
    // waits for every running save, with a progress window when it takes a moment. A save that
    // still fails is told, with the choice to retry or to quit anyway. True when every edit is
    // on disk; false when the user chose to quit without it. Needs no controller: the window may
    // be gone.
    static bool finishLabelmapSavesBeforeQuit();
    // At quit, once the window has closed: the work nobody waits for any more stops, so the
    // process can end: the prefetch queues nothing more, loads not yet started are dropped and
    // imports stop at once, storing nothing more (rows committed before keep their files; a
    // deletion or a clear runs to its end). An import's completion then shows and starts nothing.
    void stopBackgroundWorkForQuit();
    void restoreViewportInteractionAfterModal(const QString& viewportId);
    void handleStandaloneActionClicked(const QString& actionId);
    void createTopPanelController();
    void installCenterViewPanelCallbacks();
    void installLeftPanelCallbacks();
    void installRightPanelCallbacks();
    void installSettingsPageCallbacks();
    void handleSegmentationToolActionRejected(
        const render::tools::stateManagement::segmentation::SegmentationToolActionRejectedEvent& event);

    // ---- saved UI state and panel visibility -----------------------------------------------------
    void applyStandaloneUiStateImmediately(const services::StandaloneUiState& ui);
    void handleCinePlaybackVisibleChanged(bool visible);
    void handleToolPanelVisibleChanged(bool visible);
    void handleLeftPanelVisibleChanged(bool visible);
    void handleRightPanelVisibleChanged(bool visible);
    void refreshHomeTexts() const;
    void applySavedViewportOverlayVisible() const;
    void applySavedRulerVisible() const;
    void applyDefaultInvertForPtNmSetting() const;
    void refreshSettingsPageAiModels() const;

    // ---- study and series workflow ---------------------------------------------------------------
    void handleImportClicked();
    void importSelectedPaths(const QList<QString>& paths);
    void refreshStudyDisplaySetGroups();
    void loadFirstDisplaySetToDefaultViewport(const QString& seriesId = QString());
    void refreshSelectedDisplaySetAfterLibraryUpdate();
    void updateDisplayedViewportFrameManifests(const QSet<QString>& seriesInstanceUids) const;
    void fillEmptyDefaultViewportsWithChangedSeries(const QSet<QString>& seriesInstanceUids) const;
    void startDisplaySetListBackgroundTasks(const std::optional<QSet<QString>>& seriesInstanceUids);
    void rebuildStandaloneScalingAndInvalidate(const std::optional<QSet<QString>>& seriesInstanceUids);
    void startDisplaySetThumbnailRender(const std::optional<QSet<QString>>& seriesInstanceUids);
    // Queues the first part at once and the rest a part per turn of the event loop; a prefetch of
    // the whole library, or a clear, stops the queueing an earlier one still had to do.
    void startDisplaySetFullPrefetch(const std::optional<QSet<QString>>& seriesInstanceUids);
    static constexpr int kPrefetchImagesPerPart = 256;
    // Seam for tests: images queued per turn, and a call with the ids of every part queued.
    void updatePrefetchPartsForTesting(int imagesPerPart, std::function<void(const QList<QString>&)> onPartQueued);
    // Thumbnails and prefetch of an import's changed series; PET series after their new factors.
    void startChangedSeriesBackgroundTasks(const QSet<QString>& changedSeriesInstanceUids);
    // Runs step on the GUI thread once every scaling rebuild started so far has evicted.
    void runAfterScalingRebuild(std::function<void()> step);
    void renderDisplaySetThumbnail(const services::models::DisplaySet& displaySet);
    // Re-renders the thumbnails of the PT and NM series, after the default-invert setting changed.
    void startPtNmThumbnailRender();
    static QString previewImageIdForDisplaySet(const services::models::DisplaySet& displaySet);
    static constexpr int kMaxThumbnailRendersInFlight = 1;
    // Seam for tests that do not look at thumbnails: false starts no thumbnail render (each costs
    // a hidden viewport and its GL contexts); true, the default, renders them.
    static void updateThumbnailsForTesting(bool rendered);
    // A thumbnail queue is still starting renders or a render is still in flight.
    bool isRenderingThumbnails() const { return *thumbnailRendersInFlight > 0 || *thumbnailQueuesRunning > 0; }
    int thumbnailRendersInFlightCount() const { return *thumbnailRendersInFlight; }
    void refreshRightPanelInformation() const;
    void loadSeriesNotes();
    void handleSeriesNoteChanged(const QString& note);
    bool hasSeriesNote(const QString& seriesInstanceUid) const;
    void handleDisplaySetClicked(const services::models::DisplaySet& displaySet);
    void handleDisplaySetDeleteClicked(const services::models::DisplaySet& displaySet);
    void handleDisplaySetGroupDeleteClicked(const QList<services::models::DisplaySet>& displaySets);
    // Empties the cells of a deleted series and, when it was selected, selects the first series left.
    void updateViewportStateAfterSeriesDeleted(const QString& seriesInstanceUid);
    // The series left the library, or the library was cleared, since `clears` (the library's
    // clear count then): work begun for it has nothing left to land on.
    bool isSeriesGoneSince(const QString& seriesInstanceUid, quint64 clears) const;
    // A delete of the series is asked for and has not completed.
    bool isSeriesBeingDeleted(const QString& seriesInstanceUid) const;
    // Drops what the caches hold of these image ids (decoded images, frames, metadata, data sets)
    // and of the volumes of these series: their files changed or are gone.
    static void evictImagesFromCaches(const QList<QString>& imageIds, const QSet<QString>& seriesInstanceUids);
    // Stops the running import (or the next one to start) after the files it has begun.
    void cancelLibraryImport();
    // Imports and deletions asked for and not yet completed, in request order.
    int pendingLibraryTaskCount() const { return int(libraryTasks.size()); }
    void handleDefaultViewportDisplaySetDropped(int row, int column, const QString& seriesId);
    void handleMprDisplaySetDropped(const QString& seriesId);
    void handleGridLayoutSelected(int rows, int cols);
    void handleMprModeChanged(bool enabled);
    void handleExportSeriesClicked();
    void handleSnapshotClicked();
    void handleMprSnapshotTestClicked();
    void handleViewDicomTagsClicked();
    void handleVolume3DClicked();
    void handleMprVolumeLoadFailed(const QString& seriesId, const QString& reason) const;
    void syncDefaultViewportSelection(int row, int column, bool fromClick);
    void toggleCurrentDefaultViewportInvert() const;
    // The top bar's invert button shows the user's inversion of the working view (the selected
    // cell, or the MPR page), and is disabled while that view shows a colour image, which is never
    // inverted.
    void refreshInvertButton() const;
    bool workingViewInverted() const;
    bool workingViewShowsColour() const;
    StackViewport* workingStackViewport() const;
    QList<CenterStackData> buildStackDataList() const;
    // Library state lookups.
    std::optional<services::models::DisplaySet> firstDisplaySet() const;
    std::optional<services::models::DisplaySet> findDisplaySetBySeriesId(
        const QList<services::models::StudyDisplaySetGroup>& groups, const QString& key) const;
    std::optional<services::models::DisplaySet> findDisplaySetBySeriesId(const QString& key) const;
    std::optional<services::models::DisplaySet> findDisplaySetByImageId(const QString& imageId) const;
    std::pair<QString, QString> resolveStudySeriesForImageId(const QString& imageId) const;
    QString currentDefaultViewportId() const;
    static QString displaySetListKey(const services::models::DisplaySet& displaySet);

    // ---- settings page ---------------------------------------------------------------------------
    void handleSettingButtonClicked(const QPoint& anchor);
    void refreshSettingsPageGeneralSettings() const;
    void refreshSettingsPageTexts() const;
    void handleLanguageChanged(const QString& code);
    void handleDefaultInvertForPtNmChanged(bool enabled);
    void handleRulerVisibleChanged(bool visible);
    void handleViewportOverlayVisibleChanged(bool visible);
    void handleOverlayPatientInfoVisibleChanged(bool visible);
    void handleOverlayStudyInfoVisibleChanged(bool visible);
    void handleOverlayViewportStatusVisibleChanged(bool visible);
    void handleOverlayOrientationMarkerVisibleChanged(bool visible);
    void handleOverlayMousePositionVisibleChanged(bool visible);
    void handleOverlayMouseValueVisibleChanged(bool visible);
    // Counts on the pool; the page shows the figures as being counted until the newest count is in.
    void refreshSettingsPageStorageSummary();
    // Storage counts asked for whose result has not come back yet (superseded ones included).
    int pendingStorageSummaryCount() const { return storageSummariesPending; }
    void handleStorageClearClicked();
    void resetStandaloneRuntimeAfterStorageCleared();
    // The messages of a clear whose rows are gone: files not removed, files kept, traces still on disk.
    void reportClearedFiles(const services::standalone::StandaloneDicomClearLocalDataResult& result);
    // After the first library read: when the library file was refused at its check (damaged, not
    // a database, written by a newer program), tells the user why and offers to keep the old file
    // aside and start an empty library; declined, the library stays read-only and the empty list
    // says so.
    void handleLibraryFileProblem();
    // After the first library read: a clear that the last run was killed in and that the library's
    // open has finished is reported as the clear would have been (files it could not remove, files
    // it kept, the compaction still owed).
    void reportClearFinishedAtStart();
    // The refused file's reason key while the library is read-only; empty otherwise.
    const QString& libraryReadOnlyReasonKey() const { return libraryReadOnlyReason; }
    // The place of the library found not writable at start or at the last change asked for (a
    // read-only home, a folder that cannot be made); empty while every place can be written.
    const QString& libraryUnwritablePlace() const { return libraryUnwritablePath; }
    // While read-only (a refused file, or a place of the library that cannot be written: asked
    // afresh each time), shows why and returns true: the caller changes nothing.
    bool refuseLibraryChangeWhileReadOnly();
    // A change made in the image (a measurement drawn, moved, noted or removed) could not be
    // stored: the user is told, on the next loop turn, once until the library can be written again.
    void tellLibraryChangeNotStored();
    // A clear of the local data was confirmed and has not completed yet.
    bool isStorageClearPending() const;
    QList<SettingsShortcutPreviewRowData> buildSettingsPageShortcutRows() const;
    QList<SettingsShortcutPreviewRowData> buildSettingsShortcutPreviewRows() const;
    void refreshSettingsPageShortcutPreview() const;
    void handleShortcutChangeClicked(const QString& rowId);
    void handleShortcutKeyPressed(const QString& rowId, int key, Qt::KeyboardModifiers modifiers);
    void handleRestoreDefaultShortcutsClicked();
    void persistSettingsPageShortcuts();
    void handlePointerModifierChanged(const QString& rowId, int modifier);
    void handlePointerActionChanged(const QString& rowId, int action);

    // ---- keyboard and pointer shortcuts ----------------------------------------------------------
    void registerShortcutListeners();
    void clearShortcutListeners();
    void handleShortcutTriggered(services::SettingShortcutEvent event);
    void zoomCurrentViewportByShortcut(double factor) const;
    void rotateCurrentViewportClockwise90() const;
    void resetCurrentViewportView() const;
    void jumpCurrentViewportByShortcut(int offset) const;
    void jumpCurrentViewportToFirstByShortcut() const;
    void jumpCurrentViewportToLastByShortcut() const;
    void activatePrimaryToolByShortcut(const QString& buttonId) const;
    void updateGridLayoutByShortcut(int rows, int cols) const;
    void selectRelativeSeriesByShortcut(int offset);
    // The series offset places from the selected one among the library's series with images,
    // wrapping at both ends; none for a zero offset or an empty library.
    static std::optional<services::models::DisplaySet> relativeSeriesForShortcut(
        const QList<services::models::StudyDisplaySetGroup>& groups,
        const std::optional<services::models::DisplaySet>& selected, int offset);
    // The live keyboard shortcuts, in the order of the saved items they were made for.
    const QList<QShortcut*>& shortcutListeners() const { return shortcutObjects; }
    // One tool binding per pointer item, in item order.
    QList<services::ImagingPointerToolBindingConfig> buildImagingPointerToolBindingConfigs(
        const QList<services::ImagingPointerShortcutItem>& items) const;
    void applySavedImagingPointerShortcuts() const;

    // ---- segmentation and tool actions -----------------------------------------------------------
    bool handlePrimaryToolClicked(const QString& buttonId);
    // The bar and the tool panel show the primary tool the tool service holds (a saved tool it
    // refused at start leaves the one the groups began with).
    void showPrimaryToolInForce();
    void handleMeasurementToolSelected(const QString& toolId);
    void handleSegmentationToolSelected(const QString& toolId);
    void handleMeasurementRecordSelected(const QString& measurementId);
    void handleCreateSegmentationClicked();
    void handleImportSegmentationClicked();
    void handleApplySegmentationClicked(const QString& segmentationId);
    void handleExportSegmentationClicked(const QString& segmentationId);
    void handleShowSegmentation3DClicked(const QString& segmentationId);
    // True while a 3D chain of the segmentation runs.
    bool isSegmentation3DOpening(const QString& segmentationId) const
    {
        return segmentation3DChains.contains(segmentationId);
    }
    Segmentation3DWindow* segmentation3DView() const { return segmentation3DWindow; }
    void handleDeleteSegmentationRequested(const QString& segmentationId);
    void handleAddSegmentClicked(const QString& segmentationId);
    void handleSelectSegmentRequested(const QString& segmentationId, int segmentIndex);
    void handleRenameSegmentationRequested(const QString& segmentationId, const QString& label);
    void handleRenameSegmentRequested(const QString& segmentationId, int segmentIndex, const QString& label);
    void handleDeleteSegmentRequested(const QString& segmentationId, int segmentIndex);
    void handleSegmentVisibilityRequested(const QString& segmentationId, int segmentIndex, bool visible);
    void handleMprSegmentationClearClicked();
    void handleViewportSegmentationClearClicked(int row, int column);
    void handleSegmentationEditCompleted(
        const render::tools::stateManagement::segmentation::SegmentationEditCompletedEvent& event) const;
    void refreshSegmentationList();
    void restorePersistentSegmentations() const;
    services::models::SegmentationListData buildSegmentationListData() const;
    QString segmentationLabelById(const QString& segmentationId) const;
    std::optional<QString> activeDefaultSegmentationIdForSelectedViewport(const QString& seriesId) const;
    void refreshDefaultViewportSegmentationOverlay(int row, int column) const;
    void refreshDefaultViewportSegmentationOverlays(const QString& segmentationId) const;
    void clearDefaultViewportSegmentationForSeriesChange(int row, int column, const QString& newSeriesId);
    // Every grid cell shows the segmentations of the series it holds as they were when the series
    // last left a cell (after a restart: the series' newest shown, the others hidden), and none
    // of another series.
    void showSegmentationsOfShownSeries();
    void applySegmentationToMprViewports(const QString& segmentationId, const services::models::DisplaySet& displaySet,
                                         bool askAndReport);
    void applyMprSessionSegmentationIfAvailable(const services::models::DisplaySet& displaySet);
    // "+" in MPR mode: a new segmentation of the series the MPR cells show, shown in the three.
    void createSegmentationForMprSeries();
    // The segmentation now has its representations in the MPR cells: shown there, the others of
    // `hidden` hidden, and remembered for the series, while the series is still the MPR series;
    // taken out of the cells when another series came in, or the MPR view was left, since the
    // request (`mprClosingsAtRequest`: `mprViewClosings` then), and false then.
    bool showSegmentationInMprViewports(const QString& segmentationId, const QString& seriesId,
                                        const QSet<QString>& hidden, quint64 mprClosingsAtRequest);
    void clearMprSegmentationRepresentations();
    const QHash<QString, QString>& mprSessionSegmentations() const { return mprSessionSegmentationIdsBySeriesId; }
    bool isImportingSegmentation() const { return segmentationImportInProgress; }
    // Removes every segmentation of a series that is gone (rows, files, cards and what the cells
    // show of them): one made or imported for it that arrived after its delete.
    void dropSegmentationsOfGoneSeries(const QString& seriesInstanceUid);
    bool isLoadingSegmentationVoxels() const { return segmentationVoxelLoadsInProgress > 0; }
    void handleAiSegmentationClicked();
    virtual void showMissingActiveSegmentationDialogAfterInputSettles(const QString& viewportId, int attempts);
    // Clock of the missing-segmentation message throttle, in milliseconds since the epoch.
    void updateCurrentTimeSource(std::function<qint64()> source);

    void handleSegmentationBrushSizeChanged(int size);
    bool handleCrosshairsEnabledChanged(bool enabled);

protected:
    // The last step of the 3D chain: the surfaces into the one segmentation 3D window, created
    // on first use, shown and raised. Replaceable, so a test can see what the chain delivers.
    virtual void showSegmentationSurfaces(const services::models::DisplaySet& displaySet,
                                          const QString& segmentationId,
                                          const QList<render::polymorphicSegmentation::surface::SurfaceData>& surfaces);

public:

    // ---- services not built yet: named here so their own work fills them ------------------------
    void initializeToolService() const;
    void initializeMeasurementService();
    void restoreAllMeasurements() const;
    void installMeasurementPanelCallbacks();
    ::standalone::services::models::MeasurementInstanceData resolveMeasurementImageContext(const QString& imageId) const;
    bool applyPrimaryToolToToolService(const QString& toolName) const;

private:
    // "The library is read-only…" with its reason while it is; empty otherwise.
    QString libraryReadOnlyText() const;
    // Asks whether every place of the library can be written and keeps the answer; true when so.
    bool checkLibraryPlaceWritable();
    void showLibraryUnwritable();
    static std::function<void()>& libraryReadHook();
    static QFuture<QList<services::models::StudyDisplaySetGroup>> runLibraryRead();
    static std::optional<QFuture<QList<services::models::StudyDisplaySetGroup>>>& libraryReadAhead();
    // What the progress line shows of one import or deletion.
    struct LibraryTaskView {
        bool import = true;
        bool clear = false; // clearing all local data
        QSet<QString> deletedSeries; // the series a delete removes
        bool started = false;
        bool scanning = true;
        int found = 0;
        int done = 0;
        int total = 0;
        std::shared_ptr<std::atomic<bool>> cancel;
    };
    void refreshLibraryTaskProgress();
    void removeSegmentationsOfDeletedSeries(const QSet<QString>& seriesInstanceUids);
    // What the completion of a delete leaves no longer needed: its series' notes written while it
    // ran and the 3D windows showing them.
    void dropLeftoversOfDeletedSeries(const QSet<QString>& seriesInstanceUids);
    // Removes every measurement of deleted images, stored or not yet recorded (a drawing that the
    // emptied cells ended is recorded only after this turn).
    static void removeMeasurementsOfDeletedImages(const QList<QString>& imageIds);
    void finishLibraryTask(const std::shared_ptr<LibraryTaskView>& task);
    template <typename Result>
    void watchLibraryTask(const std::shared_ptr<LibraryTaskView>& task, QFuture<Result> future,
                          std::function<void(const QFuture<Result>&)> completion);

    void startThumbnailQueue(QList<services::models::DisplaySet> displaySets);
    void evictRecomputedScalingSeries(const QList<services::models::StudyDisplaySetGroup>& groups,
                                      const QSet<QString>& recomputedSeries);

    QApplication* application = nullptr;
    StandaloneBrowserWindow mainWindow;
    std::unique_ptr<StandaloneTopPanelController> topPanelController;
    bool cinePlaybackVisible = false;
    QList<QShortcut*> shortcutObjects;
    std::optional<services::SettingShortcutEvent> shortcutCaptureEvent;
    render::events::RenderEventTarget::Subscription stackFrameChangedSubscription;
    render::events::RenderEventTarget::Subscription mprSliceChangedSubscription;
    render::events::RenderEventTarget::Subscription segmentationEditCompletedSubscription;
    render::events::RenderEventTarget::Subscription segmentationToolActionRejectedSubscription;
    render::events::RenderEventTarget::Subscription segmentationRemovedSubscription;
    render::events::RenderEventTarget::Subscription voiModifiedSubscription;
    std::unique_ptr<render::core::LoadImageToQImageFeature> thumbnailRenderer;
    // Shared with the callbacks of the renders, which may outlive the controller.
    std::shared_ptr<int> thumbnailRendersInFlight = std::make_shared<int>(0);
    std::shared_ptr<int> thumbnailQueuesRunning = std::make_shared<int>(0);
    // The last scaling rebuild's eviction; each rebuild waits for the one before.
    QFuture<void> scalingRebuildTail = QtFuture::makeReadyFuture();
    // Moves on when the prefetch of the whole library starts again or the library is cleared;
    // shared with the prefetch's pending parts, which may outlive the controller.
    std::shared_ptr<quint64> prefetchGeneration = std::make_shared<quint64>(0);
    bool quitStarted = false; // stopBackgroundWorkForQuit has run
    int prefetchImagesPerPart = kPrefetchImagesPerPart;
    std::function<void(const QList<QString>&)> prefetchPartObserver;
    Segmentation3DWindow* segmentation3DWindow = nullptr;
    // Segmentations whose 3D chain runs; a second request for one of them is ignored.
    QSet<QString> segmentation3DChains;
    Volume3DWindow* volume3DWindow = nullptr;
    QList<services::models::StudyDisplaySetGroup> studyDisplaySetGroups;
    // Moves on whenever a library change replaces studyDisplaySetGroups, so an older read is not
    // applied over it.
    quint64 libraryRevision = 0;
    bool libraryReadPending = false;
    // The start-up read on the pool, until takeLibraryRead has handed it over.
    QFuture<QList<services::models::StudyDisplaySetGroup>> libraryRead;
    bool libraryReadToTake = false;
    quint64 libraryReadRevision = 0;
    QList<std::shared_ptr<LibraryTaskView>> libraryTasks;
    QHash<QString, QString> seriesNotes;
    std::optional<services::models::DisplaySet> selectedDisplaySet;
    int selectedDefaultViewportRow = 0;
    int selectedDefaultViewportColumn = 0;
    bool mprMode = false;
    // Counts the times the MPR view was left (its cells' segmentations and memory dropped).
    quint64 mprViewClosings = 0;
    QHash<QString, QString> mprSessionSegmentationIdsBySeriesId;
    // What a grid cell held of a series' segmentations when the series left it: each one with its
    // visibility, in the cell's order, and the active one.
    struct HeldSegmentations {
        QList<std::pair<QString, bool>> visibleById;
        QString activeId;
    };
    QHash<QString, HeldSegmentations> defaultSegmentationsBySeriesId;
    // Cell viewport id and segmentation id of the segmentations being put back into cells.
    QSet<std::pair<QString, QString>> defaultSegmentationsComingBack;
    // Counts, per cell viewport id, what the user did to the cell's segmentations: one coming back
    // after that leaves the user's choice as it is.
    QHash<QString, quint64> defaultSegmentationActs;
    // Per cell viewport id, the segmentation the user last showed there (empty when the user hid
    // or is making one): a segmentation coming back beside it stays hidden.
    QHash<QString, QString> defaultSegmentationChoices;
    // Per cell viewport id, the series it shows and the act count when that series entered it: the
    // coming-back gives way to whatever the user did from that moment on.
    struct SeriesEntry {
        QString seriesId;
        quint64 acts = 0;
    };
    QHash<QString, SeriesEntry> defaultSegmentationSeriesEntries;
    void noteDefaultSegmentationAct(const QString& viewportId, const QString& shownId)
    {
        ++defaultSegmentationActs[viewportId];
        defaultSegmentationChoices.insert(viewportId, shownId);
    }
    // The act count when the cell's series entered it, noted now if it has just entered.
    quint64 actsSinceSeriesEntered(const QString& viewportId, const QString& seriesId);
    // Moves the segmentations of every series but `keptSeriesId` out of the viewport into the
    // memory above; true when one went.
    bool putAwaySegmentationsOfOtherSeries(const QString& viewportId, const QString& keptSeriesId);
    void bringBackSeriesSegmentations(int row, int column);
    void bringBackInTurn(int row, int column, const QString& viewportId, const services::models::DisplaySet& displaySet,
                         QList<std::pair<QString, bool>> queue, const QString& activeId, quint64 actsAtStart);
    // The newest storage summary asked for, and how many counts are still out.
    quint64 storageSummaryRequest = 0;
    int storageSummariesPending = 0;
    bool toolPanelVisible = false;
    bool restoringUiState = false;
    QString libraryReadOnlyReason;
    QString libraryUnwritablePath;
    QString libraryUnwritableReason;
    bool libraryChangeNotStoredTold = false;
    QString primaryToolButtonId;
    QString lastMeasurementToolButtonId;
    QString lastSegmentationToolButtonId;
    bool dicomTagReadInProgress = false;
    bool segmentationImportInProgress = false;
    // Segmentation work on the pool the user waits for (stored voxels read back, a new label map
    // made, an export); the panel shows its processing row meanwhile.
    int segmentationVoxelLoadsInProgress = 0;
    bool beginSegmentationVoxelLoad(const QString& segmentationId);
    void beginSegmentationWork();
    void endSegmentationVoxelLoad(bool begun);
    bool segmentationProcessingInProgress = false;
    qint64 lastMissingSegmentationMessageMs = 0;
    std::function<qint64()> currentTimeMs;
};

} // namespace app::standalone::controllers
