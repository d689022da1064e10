// The Storage section of the settings page: what the local library holds, and clearing all of it.
// The clear is a library task like an import or a deletion, so it waits for the running ones and
// the ones asked for later wait for it; afterwards everything the program holds in memory about the
// former library goes, so it looks as after a start with an empty library.

#include "app/standalone/controllers/standalone_app_controller.h"

#include "app/standalone/controllers/standalone_app_controller_messages.h"
#include "app/standalone/controllers/standalone_top_panel_buttons.h"
#include "app/standalone/controllers/standalone_top_panel_controller.h"
#include "data/dicom/cache/frame_cache.h"
#include "data/dicom/future_utils.h"
#include "data/dicom/metadata/metadata_manager.h"
#include "data/dicom/wadouri/data_set_cache_manager.h"
#include "render/cache/iimage_cache.h"
#include "render/cache/iimage_volume_cache.h"
#include "render/tools/stateManagement/annotation_state.h"
#include "render/tools/stateManagement/segmentation/segmentation_state_manager.h"
#include "services/language_service.h"
#include "services/measurement_service.h"
#include "services/standalone/standalone_dicom_database.h"
#include "services/standalone/standalone_dicom_import_service.h"
#include "ui/center_view_panel.h"
#include "ui/settings_page.h"
#include "ui/standalone_left_panel.h"
#include "ui/standalone_right_panel.h"

#include <QDebug>
#include <QFutureWatcher>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>

namespace app::standalone::controllers {

using services::models::DisplaySet;
using services::models::StudyDisplaySetGroup;
using services::standalone::StandaloneDicomClearLocalDataResult;
using services::standalone::StandaloneDicomImportService;
using app::standalone::ui::StandaloneMessageDialogType;

namespace {

const QString kClearDataTitle = QStringLiteral("dialog.message.clearData");

} // namespace

QThreadPool& storageSummaryThreadPool()
{
    // Not Qt's global pool: Qt 6.4 fills large areas of a widget's paint with that pool's help
    // and waits for it on the GUI thread, so a walk of a large library holding one of its few
    // threads (two on a two-core machine) beside a library task would freeze the window.
    static QThreadPool pool;
    return pool;
}

void StandaloneAppController::refreshSettingsPageStorageSummary()
{
    SettingsPage* page = mainWindow.settingsPage();
    if (!page)
        return;
    // Walking every file of a large library takes seconds: the counts run on the pool and the
    // page shows them as being counted meanwhile, never as stale or zero. Only the newest
    // request's figures are shown, so an older count finishing late (one taken before a clear)
    // cannot replace them.
    const quint64 request = ++storageSummaryRequest;
    page->updateStorageSummary(SettingsStorageSummaryData{});
    // The page owns the watcher: a count finishing after the page (or the controller) is gone
    // reaches nothing.
    auto* watcher = new QFutureWatcher<SettingsStorageSummaryData>(page);
    ++storageSummariesPending;
    connect(watcher, &QFutureWatcherBase::finished, page, [this, watcher, request] {
        watcher->deleteLater();
        --storageSummariesPending;
        if (request != storageSummaryRequest)
            return;
        SettingsPage* page = mainWindow.settingsPage();
        if (!page)
            return;
        try {
            page->updateStorageSummary(data::dicom::futures::takeResult(watcher->future()));
        } catch (const std::exception& error) {
            qWarning().noquote() << QStringLiteral("单机版存储统计失败:") + QString::fromUtf8(error.what());
        }
    });
    watcher->setFuture(QtConcurrent::run(&storageSummaryThreadPool(), [] {
        const services::standalone::StandaloneLocalDataSummary counts =
            services::standalone::StandaloneDicomDatabase::instance().localDataSummary();
        // Managed copies, frame cache, AI outputs and segmentation label maps: readable files that
        // are not hidden, at any depth.
        const services::standalone::StandaloneLocalDataFileUsage files =
            StandaloneDicomImportService::instance().localDataFileUsage();
        SettingsStorageSummaryData summary;
        summary.studyCount = counts.studyCount;
        summary.seriesCount = counts.seriesCount;
        summary.instanceCount = counts.instanceCount;
        summary.measurementCount = counts.measurementCount;
        summary.fileCount = files.fileCount;
        summary.totalSizeBytes = files.totalSizeBytes;
        return summary;
    }));
}

bool StandaloneAppController::isStorageClearPending() const
{
    return std::any_of(libraryTasks.cbegin(), libraryTasks.cend(),
                       [](const std::shared_ptr<LibraryTaskView>& task) { return task->clear; });
}

void StandaloneAppController::handleStorageClearClicked()
{
    // One clear at a time: a second click while one waits or runs would only clear again.
    if (isStorageClearPending())
        return;
    if (!confirmStandaloneAction(&mainWindow, kClearDataTitle, QStringLiteral("dialog.message.clearDataConfirm")))
        return;

    auto task = std::make_shared<LibraryTaskView>();
    task->import = false;
    task->clear = true;
    const QFuture<StandaloneDicomClearLocalDataResult> future = StandaloneDicomImportService::instance().clearAllLocalData();
    watchLibraryTask<StandaloneDicomClearLocalDataResult>(
        task, future, [this](const QFuture<StandaloneDicomClearLocalDataResult>& done) {
            try {
                const StandaloneDicomClearLocalDataResult result = data::dicom::futures::takeResult(done);
                if (!result.success) {
                    // Nothing was touched: the library in memory is still what the database holds.
                    showStandaloneMessage(&mainWindow, StandaloneMessageDialogType::Warning, kClearDataTitle,
                                          QStringLiteral("dialog.message.databaseCleanupFailed"));
                    refreshSettingsPageStorageSummary();
                    return;
                }
                resetStandaloneRuntimeAfterStorageCleared();
                refreshSettingsPageStorageSummary();
                if (result.failedFileCount > 0) {
                    showStandaloneMessageVerbatim(
                        &mainWindow, StandaloneMessageDialogType::Warning, kClearDataTitle,
                        services::LanguageService::instance().countText(QStringLiteral("dialog.message.cleanupPartial"),
                                                                        result.failedFileCount));
                }
            } catch (const std::exception& error) {
                qWarning().noquote() << QStringLiteral("单机版清理数据失败，已屏蔽底层异常:")
                                            + QString::fromUtf8(error.what());
                showStandaloneMessage(&mainWindow, StandaloneMessageDialogType::Warning, kClearDataTitle,
                                      QStringLiteral("dialog.message.cleanupFailed"));
            } catch (...) {
                showStandaloneMessage(&mainWindow, StandaloneMessageDialogType::Warning, kClearDataTitle,
                                      QStringLiteral("dialog.message.cleanupFailed"));
            }
        });
}

void StandaloneAppController::resetStandaloneRuntimeAfterStorageCleared()
{
    const QList<StudyDisplaySetGroup> cleared = studyDisplaySetGroups;
    studyDisplaySetGroups.clear();
    // The files are gone: what the prefetch has still to queue is dropped.
    ++*prefetchGeneration;

    seriesNotes.clear();
    selectedDisplaySet.reset();
    selectedDefaultViewportRow = 0;
    selectedDefaultViewportColumn = 0;
    segmentationImportInProgress = false;

    if (StandaloneLeftPanel* left = mainWindow.leftPanel())
        left->updateStudyDisplaySetGroups(studyDisplaySetGroups);

    if (CenterViewPanel* center = mainWindow.centerViewPanel()) {
        // Leave MPR mode the way the bar's own button does, so the bar, the crosshairs and the
        // centre agree afterwards.
        if (topPanelController && topPanelController->isMprModeActive())
            topPanelController->activatePrimaryButton(kBrowseModeButtonId);
        mprMode = false;
        mprSessionSegmentationIdsBySeriesId.clear();
        center->updateMode(CenterViewMode::Default);
        for (const StudyDisplaySetGroup& group : cleared) {
            for (const DisplaySet& displaySet : group.displaySets)
                center->clearDefaultViewportsBySeriesId(displaySet.seriesInstanceUid);
        }
        center->updateStackData({});
    }

    render::tools::stateManagement::removeAllAnnotations();
    render::tools::stateManagement::segmentation::SegmentationStateManager::instance().resetState();

    render::cache::IImageCache::instance().purgeCache();
    render::cache::IImageVolumeCache::instance().purgeCache();
    data::dicom::cache::Cache::instance().purgeCache();
    data::dicom::wadouri::DataSetCacheManager::instance().purge();
    data::dicom::MetaDataManager::instance().purge();

    rebuildStandaloneScalingAndInvalidate(std::nullopt);

    refreshRightPanelInformation();
    refreshSegmentationList();
    if (StandaloneRightPanel* right = mainWindow.rightPanel()) {
        right->updateMeasurements(services::MeasurementService::instance().data());
        right->updateSegmentationProcessing(false, QString(), QString());
        right->updateSegmentationImporting(false, QString());
    }
}

} // namespace app::standalone::controllers
