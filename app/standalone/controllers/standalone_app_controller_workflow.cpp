// Study and series workflow of the application controller: the import choice, library refresh,
// library state and lookups (the library changes themselves are in the library-changes file). The flows of their own (thumbnails, prefetch, opening series, MPR and 3D,
// deletion, export, snapshots, DICOM attributes, notes, scaling) fill their named methods here.

#include "app/standalone/controllers/standalone_app_controller.h"

#include "render/cache/create_and_cache_volume.h"
#include "ui/volume_notice.h"

#include "app/standalone/controllers/standalone_app_controller_messages.h"
#include "render/core/rendering_engine.h"
#include "render/core/stack_viewport.h"
#include "services/standalone_setting_service.h"
#include "services/standalone/standalone_dicom_import_service.h"
#include "ui/center_view_panel.h"
#include "ui/standalone_import_choice_dialog.h"
#include "ui/standalone_left_panel.h"
#include "ui/volume_3d_window.h"
#include "ui/window_front.h"

#include <QDebug>
#include <QFileDialog>
#include <QScopeGuard>
#include <QTimer>

#include <algorithm>

namespace app::standalone::controllers {

using services::models::DisplaySet;
using services::models::StudyDisplaySetGroup;
using services::standalone::StandaloneDicomImportService;

namespace {

// Demands both a series UID and at least one image id. The methods that open a series, fill cells
// or build the stack list test this first, so the viewports are not given an empty stack or a
// series without an id.
bool isUsable(const DisplaySet& displaySet)
{
    return !displaySet.seriesInstanceUid.isEmpty() && !displaySet.imageIds.isEmpty();
}

} // namespace

// ---- import ------------------------------------------------------------------------------------

void StandaloneAppController::handleImportClicked()
{
    const int choice = app::standalone::ui::StandaloneImportChoiceDialog::showDialog(&mainWindow);
    if (choice == app::standalone::ui::StandaloneImportChoiceDialog::kFiles) {
        // A cancelled dialog gives an empty list here. A choice that is neither files nor folder
        // falls through both branches and imports nothing.
        importSelectedPaths(QFileDialog::getOpenFileNames(&mainWindow, QString(), QString(), QString()));
    } else if (choice == app::standalone::ui::StandaloneImportChoiceDialog::kFolder) {
        const QString folder =
            QFileDialog::getExistingDirectory(&mainWindow, QString(), QString(), QFileDialog::ShowDirsOnly);
        // A cancelled folder dialog returns an empty string. It is turned into an empty list, not
        // a list holding one empty path, so importSelectedPaths gets the same input as after a
        // cancelled file dialog.
        importSelectedPaths(folder.isEmpty() ? QList<QString>() : QList<QString>{folder});
    }
}

// ---- library refresh ---------------------------------------------------------------------------

void StandaloneAppController::refreshStudyDisplaySetGroups()
{
    // The whole list is replaced, but selectedDisplaySet is a copy and still holds the old series
    // data after this. It becomes current only when refreshSelectedDisplaySetAfterLibraryUpdate
    // looks it up again.
    studyDisplaySetGroups = StandaloneDicomImportService::instance().loadStudyDisplaySetGroups();
    ++libraryRevision;
    // The list goes out first: the rebuild reads PET files on the pool and evicts when done.
    if (StandaloneLeftPanel* left = mainWindow.leftPanel())
        left->updateStudyDisplaySetGroups(studyDisplaySetGroups);
    rebuildStandaloneScalingAndInvalidate(std::nullopt);
}

// Opens the first usable series through the same path as a click, so selection, information panel
// and segmentation handling stay the same for both. With no panel or no usable series it changes
// nothing.
void StandaloneAppController::loadFirstDisplaySetToDefaultViewport(const QString& /*seriesId*/)
{
    CenterViewPanel* center = mainWindow.centerViewPanel();
    if (!center)
        return;
    const std::optional<DisplaySet> first = firstDisplaySet();
    if (!first)
        return;
    handleDisplaySetClicked(*first);
    // In MPR mode the click has already sent the series to the MPR page, so the default cells are
    // left alone. Otherwise the panel gets the full stack list, and the segmentations are shown
    // again because the stacks were handed over after the click had shown them.
    if (!mprMode) {
        center->updateStackData(buildStackDataList());
        showSegmentationsOfShownSeries();
    }
}

// Swaps the stored copy of the selected series for the one now in the library, so that later users
// of the selection see its current image ids.
void StandaloneAppController::refreshSelectedDisplaySetAfterLibraryUpdate()
{
    if (!selectedDisplaySet)
        return;
    // The result is empty when the series is no longer in the library. The selection is then
    // dropped and the list is not told to highlight anything, but the information panel is still
    // refreshed, so it does not go on describing the removed series.
    selectedDisplaySet = findDisplaySetBySeriesId(selectedDisplaySet->seriesInstanceUid);
    if (selectedDisplaySet) {
        if (StandaloneLeftPanel* left = mainWindow.leftPanel())
            left->selectDisplaySetBySeriesId(selectedDisplaySet->seriesInstanceUid);
    }
    refreshRightPanelInformation();
}

// Hands the current image ids of each named series to the panel. A series that was removed, or
// that has no images left, is skipped, so no viewport receives an empty manifest from here.
void StandaloneAppController::updateDisplayedViewportFrameManifests(const QSet<QString>& seriesInstanceUids) const
{
    CenterViewPanel* center = mainWindow.centerViewPanel();
    if (!center || seriesInstanceUids.isEmpty())
        return;
    for (const QString& uid : seriesInstanceUids) {
        const std::optional<DisplaySet> displaySet = findDisplaySetBySeriesId(uid);
        if (displaySet && !displaySet->imageIds.isEmpty())
            center->updateDefaultViewportFrameManifestBySeriesId(uid, displaySet->imageIds);
    }
}

// Puts changed series into cells that show nothing, in library order, and leaves occupied cells as
// they are. With two empty cells and changed series A, B and C, of which A is already on screen, B
// and C fill the cells.
void StandaloneAppController::fillEmptyDefaultViewportsWithChangedSeries(const QSet<QString>& seriesInstanceUids) const
{
    CenterViewPanel* center = mainWindow.centerViewPanel();
    if (mprMode || !center || seriesInstanceUids.isEmpty())
        return;
    // Both collections are completed before any cell is filled. Filling during the scan could load
    // a series into cell (1, 1) that is already shown in cell (3, 3).
    QSet<QString> shown;
    QList<std::pair<int, int>> emptyCells;
    // Rows and columns count from 1, and 3 by 3 is the largest grid handleGridLayoutSelected
    // allows. A larger limit there needs the same change here, or the added cells would not be
    // filled.
    for (int row = 1; row <= 3; ++row) {
        for (int column = 1; column <= 3; ++column) {
            // A position without a viewport id is counted neither as empty nor as showing a
            // series, so nothing is loaded into it.
            if (center->getDefaultModeViewportId(row, column).isEmpty())
                continue;
            const QString seriesId = center->getDefaultModeViewportSeriesId(row, column);
            if (seriesId.isEmpty())
                emptyCells.append({row, column});
            else
                shown.insert(seriesId);
        }
    }
    qsizetype next = 0;
    for (const StudyDisplaySetGroup& group : studyDisplaySetGroups) {
        for (const DisplaySet& displaySet : group.displaySets) {
            // Tested before each series, so the at(next++) below cannot run past the list. It also
            // ends the search at once when there were no empty cells to begin with.
            if (next >= emptyCells.size())
                return;
            if (!isUsable(displaySet) || !seriesInstanceUids.contains(displaySet.seriesInstanceUid)
                || shown.contains(displaySet.seriesInstanceUid))
                continue;
            const auto [row, column] = emptyCells.at(next++);
            center->updateDefaultViewportStackData(row, column, displaySet.seriesInstanceUid, displaySet.imageIds, 0);
            // Recorded straight away, so a series UID that occurs twice in the library does not
            // take two cells.
            shown.insert(displaySet.seriesInstanceUid);
        }
    }
}

// ---- opening series in viewports ----------------------------------------------------------------

void StandaloneAppController::handleDisplaySetClicked(const DisplaySet& displaySet)
{
    // Rejected before any state changes, so clicking an unusable series keeps the earlier
    // selection and images.
    if (!isUsable(displaySet))
        return;
    CenterViewPanel* center = mainWindow.centerViewPanel();
    if (!center)
        return;
    selectedDisplaySet = displaySet;
    refreshRightPanelInformation();
    // In MPR mode the click replaces the series on the MPR page and returns, so the default grid
    // keeps its own cell contents for when the user goes back to it.
    if (mprMode) {
        // The cells must not keep the previous series' segmentation over the new images.
        clearMprSegmentationRepresentations();
        center->updateMprData(displaySet.seriesInstanceUid, displaySet.imageIds);
        applyMprSessionSegmentationIfAvailable(displaySet);
        // The page shows each series it takes without an inversion of the user's.
        refreshInvertButton();
        return;
    }
    // A cell not chosen yet is cell (1, 1); a cell the grid no longer has loads into the first one.
    selectedDefaultViewportRow = std::max(selectedDefaultViewportRow, 1);
    selectedDefaultViewportColumn = std::max(selectedDefaultViewportColumn, 1);
    center->selectDefaultViewport(selectedDefaultViewportRow, selectedDefaultViewportColumn);
    // Runs before the new stack is loaded, while the cell still holds the previous series. It is
    // given the incoming UID, so the change of series can be judged against what the cell shows.
    clearDefaultViewportSegmentationForSeriesChange(selectedDefaultViewportRow, selectedDefaultViewportColumn,
                                                    displaySet.seriesInstanceUid);
    center->updateDefaultViewportStackData(selectedDefaultViewportRow, selectedDefaultViewportColumn,
                                           displaySet.seriesInstanceUid, displaySet.imageIds, 0);
    showSegmentationsOfShownSeries();
}

// A drop names its target, so that cell becomes the selected one, whereas a click loads into the
// cell selected before. All checks come before the first assignment, so a rejected drop leaves
// selection and images untouched.
void StandaloneAppController::handleDefaultViewportDisplaySetDropped(int row, int column, const QString& seriesId)
{
    CenterViewPanel* center = mainWindow.centerViewPanel();
    if (!center || row < 1 || column < 1 || seriesId.isEmpty())
        return;
    const std::optional<DisplaySet> displaySet = findDisplaySetBySeriesId(seriesId);
    if (!displaySet || !isUsable(*displaySet))
        return;
    selectedDisplaySet = displaySet;
    selectedDefaultViewportRow = row;
    selectedDefaultViewportColumn = column;
    center->selectDefaultViewport(row, column);
    refreshInvertButton();
    clearDefaultViewportSegmentationForSeriesChange(row, column, displaySet->seriesInstanceUid);
    center->updateDefaultViewportStackData(row, column, displaySet->seriesInstanceUid, displaySet->imageIds, 0);
    showSegmentationsOfShownSeries();
    // A drop goes straight to a viewport, so the list highlight has to be moved here to match the
    // cell.
    if (StandaloneLeftPanel* left = mainWindow.leftPanel())
        left->selectDisplaySetBySeriesId(displaySet->seriesInstanceUid);
    refreshRightPanelInformation();
}

// Choosing a grid also leaves MPR mode. The steps build on each other: mode first, then the grid,
// then a valid selected cell, and only then the stacks and their segmentations.
void StandaloneAppController::handleGridLayoutSelected(int rows, int cols)
{
    CenterViewPanel* center = mainWindow.centerViewPanel();
    if (!center)
        return;
    if (mprMode) {
        mprMode = false;
        center->updateMode(CenterViewMode::Default);
    }
    // Counted and cleared on each grid choice, even if the MPR page was not open. Code that
    // compares mprViewClosings must therefore not read an increase as proof that the page had been
    // showing.
    ++mprViewClosings;
    mprSessionSegmentationIdsBySeriesId.clear();
    clearMprSegmentationRepresentations();
    // Sizes outside 1 to 3 are pulled to the nearest limit, so a request for 5 by 0 gives a 3 by 1
    // grid.
    const int gridRows = std::clamp(rows, 1, 3);
    const int gridCols = std::clamp(cols, 1, 3);
    center->updateDefaultGridLayout(gridRows, gridCols);
    // A stored cell outside the smaller grid would name no viewport: snapshot and invert would
    // refuse while a cell is visibly selected.
    if (selectedDefaultViewportRow > gridRows || selectedDefaultViewportColumn > gridCols) {
        // Raised to 1 first and then cut to the grid, because a cell not chosen yet is below 1.
        // Cell (3, 2) in a 2 by 2 grid becomes (2, 2), and row 3 with column 0 becomes (2, 1).
        selectedDefaultViewportRow = std::min(std::max(selectedDefaultViewportRow, 1), gridRows);
        selectedDefaultViewportColumn = std::min(std::max(selectedDefaultViewportColumn, 1), gridCols);
        center->selectDefaultViewport(selectedDefaultViewportRow, selectedDefaultViewportColumn);
    }
    // While restoringUiState is set, a layout applied by the program is not written back to the
    // settings.
    if (!restoringUiState)
        services::SettingService::instance().saveStandaloneDefaultGridLayout(rows, cols);
    // Sent only after the grid has its new size, so the stacks are spread over the cells that now
    // exist.
    center->updateStackData(buildStackDataList());
    showSegmentationsOfShownSeries();
    // Refit every stack viewport once the new cell sizes are laid out.
    QTimer::singleShot(0, [] { RenderingEngine::instance()->resizeAll(false); });
}

// Makes the given cell the selected one and brings the invert button, information panel and list
// highlight into line with it. fromClick is false when handleMprModeChanged calls this on leaving
// MPR, and the segmentation list is then not refreshed.
void StandaloneAppController::syncDefaultViewportSelection(int row, int column, bool fromClick)
{
    CenterViewPanel* center = mainWindow.centerViewPanel();
    if (!center || row < 1 || column < 1)
        return;
    selectedDefaultViewportRow = row;
    selectedDefaultViewportColumn = column;
    center->selectDefaultViewport(row, column);
    refreshInvertButton();
    const QString seriesId = center->getDefaultModeViewportSeriesId(row, column);
    // An empty cell can be selected too. It becomes the target for the next click in the list,
    // while selectedDisplaySet and the list highlight stay on the series chosen before.
    if (seriesId.isEmpty())
        return;
    selectedDisplaySet = findDisplaySetBySeriesId(seriesId);
    refreshRightPanelInformation();
    if (StandaloneLeftPanel* left = mainWindow.leftPanel())
        left->selectDisplaySetBySeriesId(seriesId);
    if (fromClick)
        refreshSegmentationList();
}

// Flips all viewports together on the MPR page, and only the selected cell on the default page.
// Each path refreshes the button, including those that flip nothing, so it cannot be left showing
// an inversion that did not happen.
void StandaloneAppController::toggleCurrentDefaultViewportInvert() const
{
    // A colour image is never inverted: the user's setting for the series' grey images stays as it is.
    if (workingViewShowsColour()) {
        refreshInvertButton();
        return;
    }
    CenterViewPanel* center = mainWindow.centerViewPanel();
    if (mprMode) {
        if (center)
            center->toggleMprInvertForAllViewports();
        refreshInvertButton();
        return;
    }
    if (center) {
        const QString viewportId = center->getDefaultModeViewportId(std::max(selectedDefaultViewportRow, 1),
                                                                    std::max(selectedDefaultViewportColumn, 1));
        // An id alone is not enough, because the engine may have no stack viewport under it. In
        // that case control falls through to the message asking for a valid view.
        if (!viewportId.isEmpty() && RenderingEngine::instance()->getStackViewport(viewportId)) {
            center->toggleSelectedDefaultViewportInvert();
            refreshInvertButton();
            return;
        }
    }
    refreshInvertButton();
    showStandaloneMessage(&mainWindow, app::standalone::ui::StandaloneMessageDialogType::Info,
                          QStringLiteral("dialog.message.invert"), QStringLiteral("dialog.message.selectValidViewFirst"));
}

// ---- MPR and 3D modes ---------------------------------------------------------------------------

void StandaloneAppController::handleMprModeChanged(bool enabled)
{
    // The invert button then shows the inversion of the page now worked on.
    const auto showInversion = qScopeGuard([this] { refreshInvertButton(); });
    // The scope guard is set up before this check, so the button is refreshed on each early return
    // below as well as at the end.
    CenterViewPanel* center = mainWindow.centerViewPanel();
    if (!center)
        return;
    if (!enabled) {
        mprMode = false;
        center->updateMode(CenterViewMode::Default);
        // One flag, cinePlaybackVisible, serves both pages. The controls are hidden on the page
        // being left and shown on the other only if the flag is set; entering MPR does the
        // reverse.
        center->updateDefaultCinePlaybackVisible(cinePlaybackVisible);
        center->updateMprCinePlaybackVisible(false);
        ++mprViewClosings;
        clearMprSegmentationRepresentations();
        mprSessionSegmentationIdsBySeriesId.clear();
        // The page may have shown another series than the selected cell: the list's highlight and
        // the information panel name the cell's series again.
        const int row = std::max(selectedDefaultViewportRow, 1);
        const int column = std::max(selectedDefaultViewportColumn, 1);
        // Checked first because syncDefaultViewportSelection would set selectedDisplaySet to
        // nothing for a series the library does not hold. If the cell is empty or its series is
        // gone, the series last used in MPR stays selected.
        if (findDisplaySetBySeriesId(center->getDefaultModeViewportSeriesId(row, column)))
            syncDefaultViewportSelection(row, column, false);
        return;
    }
    mprMode = true;
    center->updateMode(CenterViewMode::Mpr);
    center->updateDefaultCinePlaybackVisible(false);
    center->updateMprCinePlaybackVisible(cinePlaybackVisible);
    // Each visit to the MPR page starts with an empty map, so a segmentation noted on an earlier
    // visit is not carried over.
    mprSessionSegmentationIdsBySeriesId.clear();
    center->updateDefaultSegmentationToolPaletteVisible(false);
    center->selectMprViewport(1, 1);

    // The series in the selected cell comes first, so MPR opens on what the user is looking at.
    // The stored selection and then the first usable series in the library are fallbacks.
    const QString shownSeriesId = center->getDefaultModeViewportSeriesId(std::max(selectedDefaultViewportRow, 1),
                                                                         std::max(selectedDefaultViewportColumn, 1));
    std::optional<DisplaySet> candidate = findDisplaySetBySeriesId(shownSeriesId);
    if (!candidate)
        candidate = selectedDisplaySet;
    if (!candidate)
        candidate = firstDisplaySet();
    // The mode has already changed at this point. Without a usable series the MPR page stays open,
    // with no new images sent to it, until one is clicked or dropped.
    if (!candidate || !isUsable(*candidate))
        return;
    selectedDisplaySet = candidate;
    // The segmentation active in the selected cell is noted under the series UID before the volume
    // is requested, so that it is in the map when the session segmentation is applied at the end.
    const std::optional<QString> segmentationId =
        activeDefaultSegmentationIdForSelectedViewport(candidate->seriesInstanceUid);
    if (segmentationId && !segmentationId->isEmpty())
        mprSessionSegmentationIdsBySeriesId.insert(candidate->seriesInstanceUid, *segmentationId);
    refreshRightPanelInformation();
    center->updateMprData(candidate->seriesInstanceUid, candidate->imageIds);
    applyMprSessionSegmentationIfAvailable(*candidate);
}

void StandaloneAppController::handleMprDisplaySetDropped(const QString& seriesId)
{
    CenterViewPanel* center = mainWindow.centerViewPanel();
    if (!center || seriesId.isEmpty())
        return;
    // An id the library does not hold (a drag from another program) opens nothing.
    const std::optional<DisplaySet> displaySet = findDisplaySetBySeriesId(seriesId);
    if (!displaySet || !isUsable(*displaySet))
        return;
    // Comes after the checks, so a drop that is refused does not take the segmentation off the
    // images still shown. It comes before updateMprData for the same reason as in the click
    // handler.
    clearMprSegmentationRepresentations();
    selectedDisplaySet = displaySet;
    center->updateMprData(displaySet->seriesInstanceUid, displaySet->imageIds);
    applyMprSessionSegmentationIfAvailable(*displaySet);
    refreshInvertButton();
    if (StandaloneLeftPanel* left = mainWindow.leftPanel())
        left->selectDisplaySetBySeriesId(displaySet->seriesInstanceUid);
    refreshRightPanelInformation();
}

// The raw reason goes to the log only. The user sees a text chosen from its category, which
// volumeFailureKey works out.
void StandaloneAppController::handleMprVolumeLoadFailed(const QString& seriesId, const QString& reason) const
{
    qWarning().noquote() << QStringLiteral("MPR 加载失败") << QStringLiteral("seriesId=") + seriesId
                         << QStringLiteral("reason=") + reason;
    // Images of two sizes, or without a place, make no volume however often the user tries: say so.
    const QString failure = volumeFailureKey(reason);
    // This general text stays in place for unreadable images. Differing sizes have a dialog key of
    // their own, and other categories are passed on as translated sentences.
    QString message = QStringLiteral("dialog.message.operationFailedTryAgain");
    if (failure == QStringLiteral("volume.failure.sizesDiffer"))
        message = QStringLiteral("dialog.message.mprImageSizesDiffer");
    else if (failure != QStringLiteral("volume.failure.unreadable"))
        message = services::LanguageService::instance().text(failure); // a sentence, not a dialog key
    showStandaloneMessage(&mainWindow, app::standalone::ui::StandaloneMessageDialogType::Error,
                          QStringLiteral("dialog.message.displayFailed"), message);
}

void StandaloneAppController::handleVolume3DClicked()
{
    // The order differs from entering MPR: the stored selection wins over the series in the
    // selected cell, and the first usable series is the last resort.
    std::optional<DisplaySet> candidate = selectedDisplaySet;
    if (!candidate) {
        if (const CenterViewPanel* center = mainWindow.centerViewPanel())
            candidate = findDisplaySetBySeriesId(center->getDefaultModeViewportSeriesId(
                std::max(selectedDefaultViewportRow, 1), std::max(selectedDefaultViewportColumn, 1)));
    }
    if (!candidate)
        candidate = firstDisplaySet();
    // Usability is tested once, after the choice. A selected series without images therefore leads
    // to the message, not to a silent switch to another series.
    if (!candidate || !isUsable(*candidate)) {
        showStandaloneMessage(&mainWindow, app::standalone::ui::StandaloneMessageDialogType::Info,
                              QStringLiteral("dialog.message.volume3dView"),
                              QStringLiteral("dialog.message.selectValidSeriesFirst"));
        return;
    }
    // Built on first use and then kept. Its texts are refreshed on each opening, since the
    // language may have changed after it was built.
    if (!volume3DWindow)
        volume3DWindow = new Volume3DWindow(&mainWindow);
    volume3DWindow->refreshTexts();
    volume3DWindow->updateVolumeData(candidate->seriesInstanceUid, candidate->imageIds);
    ::standalone::ui::showInFront(volume3DWindow);
}

// Keeps library order and leaves out unusable series, so the first entry is the same series that
// firstDisplaySet returns.
QList<CenterStackData> StandaloneAppController::buildStackDataList() const
{
    QList<CenterStackData> stacks;
    for (const StudyDisplaySetGroup& group : studyDisplaySetGroups) {
        for (const DisplaySet& displaySet : group.displaySets) {
            if (isUsable(displaySet))
                stacks.append(CenterStackData{displaySet.seriesInstanceUid, displaySet.imageIds, 0});
        }
    }
    return stacks;
}

// ---- library state and lookups -----------------------------------------------------------------

std::optional<DisplaySet> StandaloneAppController::firstDisplaySet() const
{
    for (const StudyDisplaySetGroup& group : studyDisplaySetGroups) {
        for (const DisplaySet& displaySet : group.displaySets) {
            if (isUsable(displaySet))
                return displaySet;
        }
    }
    return std::nullopt;
}

// The key may be a series UID or the id of a series' first image, which are the two forms
// displaySetListKey produces. A series "S" with images "a" and "b" is found by "S" or "a", but not
// by "b"; findDisplaySetByImageId covers that case.
std::optional<DisplaySet> StandaloneAppController::findDisplaySetBySeriesId(const QList<StudyDisplaySetGroup>& groups,
                                                                             const QString& key) const
{
    // Needed because an empty key would otherwise match the first display set that has an empty
    // series UID.
    if (key.isEmpty())
        return std::nullopt;
    for (const StudyDisplaySetGroup& group : groups) {
        for (const DisplaySet& displaySet : group.displaySets) {
            if (displaySet.seriesInstanceUid == key)
                return displaySet;
            if (!displaySet.imageIds.isEmpty() && displaySet.imageIds.first() == key)
                return displaySet;
        }
    }
    return std::nullopt;
}

// Searches the current library and returns a copy, so the result stays valid, though possibly
// outdated, after the list is replaced.
std::optional<DisplaySet> StandaloneAppController::findDisplaySetBySeriesId(const QString& key) const
{
    return findDisplaySetBySeriesId(studyDisplaySetGroups, key);
}

// Matches an image at any position in a series, not just the first. It walks the image lists one
// by one, so its cost grows with the size of the library.
std::optional<DisplaySet> StandaloneAppController::findDisplaySetByImageId(const QString& imageId) const
{
    if (imageId.isEmpty())
        return std::nullopt;
    for (const StudyDisplaySetGroup& group : studyDisplaySetGroups) {
        for (const DisplaySet& displaySet : group.displaySets) {
            if (displaySet.imageIds.contains(imageId))
                return displaySet;
        }
    }
    return std::nullopt;
}

// Returns the study UID first and the series UID second. Both are empty when the id is empty or
// belongs to no series, so callers can test either one.
std::pair<QString, QString> StandaloneAppController::resolveStudySeriesForImageId(const QString& imageId) const
{
    if (imageId.isEmpty())
        return {};
    for (const StudyDisplaySetGroup& group : studyDisplaySetGroups) {
        for (const DisplaySet& displaySet : group.displaySets) {
            if (displaySet.imageIds.contains(imageId))
                return {group.studyInstanceUid, displaySet.seriesInstanceUid};
        }
    }
    return {};
}

// A row or column not chosen yet is read as 1 without being stored, so asking for the id does not
// change the selection. The result is empty when there is no panel.
QString StandaloneAppController::currentDefaultViewportId() const
{
    const CenterViewPanel* center = mainWindow.centerViewPanel();
    if (!center)
        return {};
    return center->getDefaultModeViewportId(std::max(selectedDefaultViewportRow, 1),
                                            std::max(selectedDefaultViewportColumn, 1));
}

// Prefers the first image id, so two display sets that share a series UID still get different keys
// as long as their first images differ. Keep it in step with findDisplaySetBySeriesId, which has
// to accept both forms.
QString StandaloneAppController::displaySetListKey(const DisplaySet& displaySet)
{
    return displaySet.imageIds.isEmpty() ? displaySet.seriesInstanceUid : displaySet.imageIds.first();
}

// ---- flows built by their own work --------------------------------------------------------------


} // namespace app::standalone::controllers
