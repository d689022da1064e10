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
#include "render/cache/cache_budgets.h"
#include "render/cache/iimage_cache.h"
#include "render/cache/iimage_volume_cache.h"
#include "render/tools/stateManagement/annotation_state.h"
#include "render/tools/stateManagement/segmentation/segmentation_state_manager.h"
#include "services/language_service.h"
#include "services/measurement_service.h"
#include "services/segmentation_service.h"
#include "services/standalone_setting_service.h"
#include "services/standalone/standalone_dicom_database.h"
#include "services/standalone/standalone_dicom_import_service.h"
#include "ui/center_view_panel.h"
#include "ui/segmentation_3d_window.h"
#include "ui/settings_page.h"
#include "ui/standalone_left_panel.h"
#include "ui/standalone_right_panel.h"
#include "ui/volume_3d_window.h"

#include <QCoreApplication>
#include <QDebug>
#include <QEventLoop>
#include <QFutureWatcher>
#include <QProgressDialog>
#include <QThreadPool>
#include <QTimer>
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
    // Not the work pool: a walk of a large library would hold one of its few threads (two on a
    // two-core machine) beside a library task, and the images being opened would wait.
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
    const render::cache::CacheBudgets budgets = render::cache::currentCacheBudgets();
    page->updateCacheBudgets({render::cache::physicalMemoryBytes(), budgets.imageBytes, budgets.volumeBytes,
                              budgets.frameBytes + budgets.dataSetBytes});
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

void StandaloneAppController::handleLibraryFileProblem()
{
    using services::standalone::StandaloneLibraryFileState;
    auto& database = services::standalone::StandaloneDicomDatabase::instance();
    const services::standalone::StandaloneLibraryFileCheck check = database.fileCheck();
    if (check.usable()) {
        libraryReadOnlyReason.clear();
        // A sound file in a place that cannot be written (a read-only home): told now, not by
        // the first import that fails.
        if (!checkLibraryPlaceWritable())
            showLibraryUnwritable();
        return;
    }
    switch (check.state) {
    case StandaloneLibraryFileState::NotDatabase:
        libraryReadOnlyReason = QStringLiteral("dialog.message.libraryFileNotDatabase");
        break;
    case StandaloneLibraryFileState::Newer:
        libraryReadOnlyReason = QStringLiteral("dialog.message.libraryFileNewer");
        break;
    case StandaloneLibraryFileState::Unopenable:
        libraryReadOnlyReason = QStringLiteral("dialog.message.libraryFileUnopenable");
        break;
    default:
        libraryReadOnlyReason = QStringLiteral("dialog.message.libraryFileDamaged");
        break;
    }
    const auto& language = services::LanguageService::instance();
    const QString question = language.formatText(QStringLiteral("dialog.message.libraryFileStartEmpty"),
                                                 {language.text(libraryReadOnlyReason)});
    if (confirmStandaloneAction(&mainWindow, QStringLiteral("dialog.message.libraryFile"), question)) {
        if (!database.setRefusedFileAside().isEmpty()) {
            libraryReadOnlyReason.clear();
            refreshHomeTexts();
            refreshStudyDisplaySetGroups();
            refreshSettingsPageStorageSummary();
            return;
        }
        showStandaloneMessage(&mainWindow, StandaloneMessageDialogType::Warning,
                              QStringLiteral("dialog.message.libraryFile"),
                              QStringLiteral("dialog.message.libraryFileSetAsideFailed"));
    }
    refreshHomeTexts();
}

QString StandaloneAppController::libraryReadOnlyText() const
{
    const auto& language = services::LanguageService::instance();
    if (!libraryReadOnlyReason.isEmpty())
        return language.formatText(QStringLiteral("dialog.message.libraryReadOnly"), {language.text(libraryReadOnlyReason)});
    // No reason sentence before it: the place that cannot be written is named beside it.
    if (!libraryUnwritablePath.isEmpty())
        return language.formatText(QStringLiteral("dialog.message.libraryReadOnly"), {QString()}).trimmed();
    return QString();
}

bool StandaloneAppController::checkLibraryPlaceWritable()
{
    const auto place = services::standalone::StandaloneDicomDatabase::instance().unwritablePlace();
    const QString before = libraryUnwritablePath;
    libraryUnwritablePath = place ? place->path : QString();
    libraryUnwritableReason = place ? place->reason : QString();
    if (libraryUnwritablePath != before)
        refreshHomeTexts();
    if (!place && !before.isEmpty()) {
        // Writable again: the saves refused meanwhile are made now from memory.
        libraryChangeNotStoredTold = false;
        services::SegmentationService::instance().retryFailedLabelmapSaves();
        services::MeasurementService::instance().retryFailedSaves();
    }
    return !place;
}

void StandaloneAppController::tellLibraryChangeNotStored()
{
    // Queued: the failed write may come from inside an annotation event.
    QTimer::singleShot(0, this, [this] {
        if (libraryChangeNotStoredTold)
            return;
        libraryChangeNotStoredTold = true;
        const auto& language = services::LanguageService::instance();
        QString message = language.text(QStringLiteral("dialog.message.libraryChangeNotStored"));
        if (!checkLibraryPlaceWritable())
            message += QLatin1Char('\n') + libraryUnwritablePath;
        showStandaloneMessageVerbatim(&mainWindow, StandaloneMessageDialogType::Warning,
                                      QStringLiteral("dialog.message.libraryFile"), message);
    });
}

void StandaloneAppController::showLibraryUnwritable()
{
    showStandaloneMessageWithRows(&mainWindow, StandaloneMessageDialogType::Warning,
                                  QStringLiteral("dialog.message.libraryFile"), libraryReadOnlyText(),
                                  {libraryUnwritablePath}, {libraryUnwritablePath + QLatin1Char('\n') + libraryUnwritableReason});
}

bool StandaloneAppController::refuseLibraryChangeWhileReadOnly()
{
    if (libraryReadOnlyReason.isEmpty()) {
        // Asked again: the place may have become writable (or stopped being so) since start.
        if (checkLibraryPlaceWritable())
            return false;
        showLibraryUnwritable();
        return true;
    }
    showStandaloneMessageVerbatim(&mainWindow, StandaloneMessageDialogType::Warning,
                                  QStringLiteral("dialog.message.libraryFile"), libraryReadOnlyText());
    return true;
}

void StandaloneAppController::handleStorageClearClicked()
{
    // One clear at a time: a second click while one waits or runs would only clear again.
    if (isStorageClearPending())
        return;
    if (refuseLibraryChangeWhileReadOnly())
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
                reportClearedFiles(result);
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

void StandaloneAppController::reportClearedFiles(const StandaloneDicomClearLocalDataResult& result)
{
    if (result.failedFileCount > 0) {
        showStandaloneMessageVerbatim(
            &mainWindow, StandaloneMessageDialogType::Warning, kClearDataTitle,
            services::LanguageService::instance().countText(QStringLiteral("dialog.message.cleanupPartial"),
                                                            result.failedFileCount));
    }
    // Files in the library's folders that the program did not make: kept, and named.
    if (result.leftFileCount > 0) {
        QStringList paths = result.leftFiles;
        if (result.leftFileCount > paths.size())
            paths.append(QStringLiteral("…"));
        showStandaloneMessageWithRows(
            &mainWindow, StandaloneMessageDialogType::Warning, kClearDataTitle,
            services::LanguageService::instance().countText(QStringLiteral("dialog.message.cleanupLeftFiles"),
                                                            result.leftFileCount),
            paths, paths);
    }
    // Not a plain success: the removed data may still be readable in the file.
    if (result.unfinished) {
        showStandaloneMessage(&mainWindow, StandaloneMessageDialogType::Warning, kClearDataTitle,
                              QStringLiteral("dialog.message.cleanupUnfinished"));
    }
}

void StandaloneAppController::reportClearFinishedAtStart()
{
    // The library's open at start finished a clear the program was killed in; its report is the
    // one the clear would have given.
    if (const auto finished = StandaloneDicomImportService::instance().takeClearFinishedAtStart())
        reportClearedFiles(*finished);
}

void StandaloneAppController::resetStandaloneRuntimeAfterStorageCleared()
{
    const QList<StudyDisplaySetGroup> cleared = studyDisplaySetGroups;
    studyDisplaySetGroups.clear();
    ++libraryRevision;
    // The files are gone: what the prefetch has still to queue is dropped.
    ++*prefetchGeneration;

    // The clear took the notes it found; one saved after it had run goes too.
    for (auto it = seriesNotes.cbegin(); it != seriesNotes.cend(); ++it)
        services::standalone::StandaloneDicomDatabase::instance().deleteSeriesNote(it.key());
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
        refreshInvertButton();
    }

    render::tools::stateManagement::removeAllAnnotations();
    // The clear took the rows and files it found; a save or a row a segmentation wrote after it
    // had run goes now, with the segmentation.
    for (const services::models::SegmentationEntity& entity : services::SegmentationService::instance().segmentations())
        services::SegmentationService::instance().deleteSegmentation(entity.segmentationId);
    render::tools::stateManagement::segmentation::SegmentationStateManager::instance().resetState();
    // Nothing they showed is left.
    if (volume3DWindow)
        volume3DWindow->close();
    if (segmentation3DWindow)
        segmentation3DWindow->close();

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

// ---- failed saves -----------------------------------------------------------------------------

namespace {

// The segmentation as the user knows it: its label, or its id when it has none.
QString segmentationShownName(const QString& segmentationId)
{
    const std::optional<render::tools::stateManagement::segmentation::Segmentation> segmentation =
        render::tools::stateManagement::segmentation::SegmentationStateManager::instance().getSegmentation(
            segmentationId);
    return segmentation && !segmentation->label.trimmed().isEmpty() ? segmentation->label.trimmed() : segmentationId;
}

} // namespace

void StandaloneAppController::registerSaveFailureMessages()
{
    // A save that failed is kept in memory and tried again; the user hears of it once.
    services::SegmentationService::instance().setLabelmapSaveFailureHandler(
        [this](const QString& segmentationId, const QString& reason) {
            showStandaloneMessageVerbatim(
                &mainWindow, StandaloneMessageDialogType::Warning, QStringLiteral("dialog.message.editSegmentation"),
                services::LanguageService::instance().formatText(QStringLiteral("dialog.message.segmentationAutosaveFailed"),
                                                                 {segmentationShownName(segmentationId), reason}));
        });
    services::SettingService::setWriteFailureHandler([this](const QString& storePath) {
        // Queued: the failed write may come from inside a settings-page handler.
        QTimer::singleShot(0, this, [this, storePath] {
            showStandaloneMessageVerbatim(&mainWindow, StandaloneMessageDialogType::Warning,
                                          services::LanguageService::instance().text(QStringLiteral("top.settings")),
                                          services::LanguageService::instance().formatText(
                                              QStringLiteral("dialog.message.settingsSaveFailed"), {storePath}));
        });
    });
}

void StandaloneAppController::unregisterSaveFailureMessages()
{
    services::SegmentationService::instance().setLabelmapSaveFailureHandler(nullptr);
    services::SettingService::setWriteFailureHandler(nullptr);
}

bool StandaloneAppController::finishLabelmapSavesBeforeQuit()
{
    services::SegmentationService& service = services::SegmentationService::instance();
    const auto& language = services::LanguageService::instance();
    const QString title = QStringLiteral("dialog.message.editSegmentation");
    // The question below tells every failure at once; the running message would tell it again.
    service.setLabelmapSaveFailureHandler(nullptr);
    for (;;) {
        service.retryFailedLabelmapSaves();
        // A save that ends at once shows nothing; a longer one shows that the program is saving,
        // and lets the user stop waiting.
        if (!service.waitForLabelmapSaves(300)) {
            QProgressDialog progress(language.text(QStringLiteral("dialog.message.savingSegmentationsAtQuit")),
                                     language.text(QStringLiteral("dialog.common.quitAnyway")), 0, 0);
            progress.setObjectName(QStringLiteral("standaloneQuitSaveProgress"));
            progress.setWindowTitle(language.text(title));
            progress.setWindowModality(Qt::ApplicationModal);
            progress.setMinimumDuration(0);
            progress.setAutoClose(false);
            progress.setAutoReset(false);
            progress.show();
            while (!service.waitForLabelmapSaves(20)) {
                QCoreApplication::processEvents(QEventLoop::AllEvents, 30);
                if (progress.wasCanceled()) {
                    qWarning().noquote() << "退出时用户未等待分割自动保存完成";
                    return false;
                }
            }
        }
        const QList<QString> failed = service.segmentationsWithFailedSaves();
        if (failed.isEmpty())
            return true;
        QStringList names;
        for (const QString& id : failed)
            names.append(segmentationShownName(id));
        const QString message = language.formatText(
            QStringLiteral("dialog.message.quitSaveFailed"),
            {names.join(language.text(QStringLiteral("dialog.message.listSeparator"))),
             service.labelmapSaveFailureReason(failed.first())});
        if (!confirmStandaloneActionVerbatim(nullptr, StandaloneMessageDialogType::Warning, title, message,
                                             QStringLiteral("dialog.common.retry"),
                                             QStringLiteral("dialog.common.quitAnyway"))) {
            qWarning().noquote() << "退出时分割自动保存失败，用户选择直接退出" << ("segmentationIds=" + failed.join(','));
            return false;
        }
    }
}

} // namespace app::standalone::controllers
