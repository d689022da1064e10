// Study and series workflow of the application controller: import, library refresh, library
// state and lookups. The flows of their own (thumbnails, prefetch, opening series, MPR and 3D,
// deletion, export, snapshots, DICOM attributes, notes, scaling) fill their named methods here.

#include "app/standalone/controllers/standalone_app_controller.h"

#include "data/dicom/future_utils.h"
#include "services/standalone/standalone_dicom_import_service.h"
#include "ui/center_view_panel.h"
#include "ui/standalone_import_choice_dialog.h"
#include "ui/standalone_left_panel.h"

#include <QDebug>
#include <QFileDialog>
#include <QFutureWatcher>

#include <algorithm>

namespace app::standalone::controllers {

using services::models::DisplaySet;
using services::models::StudyDisplaySetGroup;
using services::standalone::StandaloneDicomImportResult;
using services::standalone::StandaloneDicomImportService;

namespace {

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
        importSelectedPaths(QFileDialog::getOpenFileNames(&mainWindow, QString(), QString(), QString()));
    } else if (choice == app::standalone::ui::StandaloneImportChoiceDialog::kFolder) {
        const QString folder =
            QFileDialog::getExistingDirectory(&mainWindow, QString(), QString(), QFileDialog::ShowDirsOnly);
        importSelectedPaths(folder.isEmpty() ? QList<QString>() : QList<QString>{folder});
    }
}

void StandaloneAppController::importSelectedPaths(const QList<QString>& paths)
{
    if (paths.isEmpty())
        return;
    auto* watcher = new QFutureWatcher<StandaloneDicomImportResult>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher] {
        try {
            const StandaloneDicomImportResult result = data::dicom::futures::takeResult(watcher->future());
            studyDisplaySetGroups = result.studyDisplaySetGroups;
            rebuildStandaloneScalingAndInvalidate(result.changedSeriesInstanceUids);
            if (StandaloneLeftPanel* left = mainWindow.leftPanel()) {
                if (result.importedFileCount > 0)
                    left->clearFilterText();
                left->updateStudyDisplaySetGroups(studyDisplaySetGroups);
            }
            updateDisplayedViewportFrameManifests(result.changedSeriesInstanceUids);
            if (!result.changedSeriesInstanceUids.isEmpty()) {
                startDisplaySetThumbnailRender(result.changedSeriesInstanceUids);
                startDisplaySetFullPrefetch(result.changedSeriesInstanceUids);
            }
            if (selectedDisplaySet) {
                fillEmptyDefaultViewportsWithChangedSeries(result.changedSeriesInstanceUids);
                if (selectedDisplaySet)
                    refreshSelectedDisplaySetAfterLibraryUpdate();
            } else {
                loadFirstDisplaySetToDefaultViewport();
            }
            refreshRightPanelInformation();
        } catch (const std::exception& error) {
            // The library and the panels keep their state; the import shows no message.
            qWarning().noquote() << QStringLiteral("导入失败") << ("reason=" + QString::fromUtf8(error.what()));
        } catch (...) {
            qWarning().noquote() << QStringLiteral("导入失败") << QStringLiteral("reason=unknown");
        }
        watcher->deleteLater();
    });
    watcher->setFuture(StandaloneDicomImportService::instance().importPaths(paths));
}

// ---- library refresh ---------------------------------------------------------------------------

void StandaloneAppController::refreshStudyDisplaySetGroups()
{
    studyDisplaySetGroups = StandaloneDicomImportService::instance().loadStudyDisplaySetGroups();
    rebuildStandaloneScalingAndInvalidate(std::nullopt);
    if (StandaloneLeftPanel* left = mainWindow.leftPanel())
        left->updateStudyDisplaySetGroups(studyDisplaySetGroups);
}

void StandaloneAppController::loadFirstDisplaySetToDefaultViewport(const QString& /*seriesId*/)
{
    CenterViewPanel* center = mainWindow.centerViewPanel();
    if (!center)
        return;
    const std::optional<DisplaySet> first = firstDisplaySet();
    if (!first)
        return;
    handleDisplaySetClicked(*first);
    if (!mprMode)
        center->updateStackData(buildStackDataList());
}

void StandaloneAppController::refreshSelectedDisplaySetAfterLibraryUpdate()
{
    if (!selectedDisplaySet)
        return;
    selectedDisplaySet = findDisplaySetBySeriesId(selectedDisplaySet->seriesInstanceUid);
    if (selectedDisplaySet) {
        if (StandaloneLeftPanel* left = mainWindow.leftPanel())
            left->selectDisplaySetBySeriesId(selectedDisplaySet->seriesInstanceUid);
    }
    refreshRightPanelInformation();
}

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

void StandaloneAppController::fillEmptyDefaultViewportsWithChangedSeries(const QSet<QString>& seriesInstanceUids) const
{
    CenterViewPanel* center = mainWindow.centerViewPanel();
    if (mprMode || !center || seriesInstanceUids.isEmpty())
        return;
    QSet<QString> shown;
    QList<std::pair<int, int>> emptyCells;
    for (int row = 1; row <= 3; ++row) {
        for (int column = 1; column <= 3; ++column) {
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
            if (next >= emptyCells.size())
                return;
            if (!isUsable(displaySet) || !seriesInstanceUids.contains(displaySet.seriesInstanceUid)
                || shown.contains(displaySet.seriesInstanceUid))
                continue;
            const auto [row, column] = emptyCells.at(next++);
            center->updateDefaultViewportStackData(row, column, displaySet.seriesInstanceUid, displaySet.imageIds, 0);
            shown.insert(displaySet.seriesInstanceUid);
        }
    }
}

void StandaloneAppController::startDisplaySetListBackgroundTasks(const std::optional<QSet<QString>>& seriesInstanceUids)
{
    if (seriesInstanceUids && seriesInstanceUids->isEmpty())
        return;
    startDisplaySetThumbnailRender(seriesInstanceUids);
    startDisplaySetFullPrefetch(seriesInstanceUids);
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

std::optional<DisplaySet> StandaloneAppController::findDisplaySetBySeriesId(const QList<StudyDisplaySetGroup>& groups,
                                                                             const QString& key) const
{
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

std::optional<DisplaySet> StandaloneAppController::findDisplaySetBySeriesId(const QString& key) const
{
    return findDisplaySetBySeriesId(studyDisplaySetGroups, key);
}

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

QString StandaloneAppController::currentDefaultViewportId() const
{
    const CenterViewPanel* center = mainWindow.centerViewPanel();
    if (!center)
        return {};
    return center->getDefaultModeViewportId(std::max(selectedDefaultViewportRow, 1),
                                            std::max(selectedDefaultViewportColumn, 1));
}

QString StandaloneAppController::displaySetListKey(const DisplaySet& displaySet)
{
    return displaySet.imageIds.isEmpty() ? displaySet.seriesInstanceUid : displaySet.imageIds.first();
}

// ---- flows built by their own work --------------------------------------------------------------

void StandaloneAppController::rebuildStandaloneScalingAndInvalidate(const std::optional<QSet<QString>>& seriesInstanceUids)
{
}
void StandaloneAppController::startDisplaySetThumbnailRender(const std::optional<QSet<QString>>& seriesInstanceUids) {}
void StandaloneAppController::startDisplaySetFullPrefetch(const std::optional<QSet<QString>>& seriesInstanceUids) {}
void StandaloneAppController::refreshRightPanelInformation() const {}
void StandaloneAppController::loadSeriesNotes() {}
void StandaloneAppController::handleSeriesNoteChanged(const QString& note) {}
void StandaloneAppController::handleDisplaySetClicked(const DisplaySet& displaySet) {}
void StandaloneAppController::handleDisplaySetDeleteClicked(const DisplaySet& displaySet) {}
void StandaloneAppController::handleDisplaySetGroupDeleteClicked(const QList<DisplaySet>& displaySets) {}
void StandaloneAppController::handleDefaultViewportDisplaySetDropped(int row, int column, const QString& seriesId) {}
void StandaloneAppController::handleMprDisplaySetDropped(const QString& seriesId) {}
void StandaloneAppController::handleGridLayoutSelected(int rows, int cols) {}
void StandaloneAppController::handleMprModeChanged(bool mpr) {}
void StandaloneAppController::handleExportSeriesClicked() {}
void StandaloneAppController::handleSnapshotClicked() {}
void StandaloneAppController::handleMprSnapshotTestClicked() {}
void StandaloneAppController::handleViewDicomTagsClicked() {}
void StandaloneAppController::handleVolume3DClicked() {}
void StandaloneAppController::syncDefaultViewportSelection(int row, int column, bool fromClick) {}
void StandaloneAppController::toggleCurrentDefaultViewportInvert() const {}
QList<CenterStackData> StandaloneAppController::buildStackDataList() const { return {}; }

} // namespace app::standalone::controllers
