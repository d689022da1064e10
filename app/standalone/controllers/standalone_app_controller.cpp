// Start-up and teardown of the application controller.

#include "app/standalone/controllers/standalone_app_controller.h"
#include "app/startup_trace.h"

#include "app/standalone/controllers/standalone_top_panel_controller.h"
#include "common/utils/work_pool.h"
#include "data/dicom/future_utils.h"
#include "render/core/load_image_to_qimage_feature.h"
#include "services/language_service.h"
#include "services/measurement_service.h"
#include "services/metadata_service.h"
#include "services/standalone/standalone_dicom_import_service.h"
#include "ui/center_view_panel.h"
#include "ui/default_mode_view.h"
#include "ui/second_press_guard.h"
#include "ui/standalone_left_panel.h"
#include "ui/standalone_right_panel.h"

#include <QApplication>
#include <QDebug>
#include <QFutureWatcher>
#include <QtConcurrent/QtConcurrentRun>
#include <QGuiApplication>
#include <QScreen>
#include <QShortcut>
#include <QTimer>

#include <algorithm>

namespace app::standalone::controllers {

using services::models::StudyDisplaySetGroup;

StandaloneAppController::StandaloneAppController(QApplication* app)
    : QObject(nullptr)
    , application(app)
    , mainWindow(nullptr)
{
    QCoreApplication::instance()->installEventFilter(new app::standalone::ui::SecondPressGuard(this));
}

StandaloneAppController::~StandaloneAppController()
{
    clearShortcutListeners();
    unregisterSaveFailureMessages();
    // The measurement service outlives the controller: its links back here go first.
    services::MeasurementService& measurements = services::MeasurementService::instance();
    measurements.updateMeasurementsChangedCallback(nullptr);
    measurements.updateSaveFailedCallback(nullptr);
    measurements.updateImageContextResolver(nullptr);
    measurements.updateImageStudySeriesResolver(nullptr);
    // The members then go in reverse order: subscriptions before the top-bar controller, and the
    // top-bar controller before the main window whose bar it drives.
}

void StandaloneAppController::launch()
{
    // The window shows before the library is read, with no series: its first frame needs no OpenGL.
    // Nor does the list of a large library: the cells take their GL viewports once it is filled
    // (or when one is given a series), so setting up OpenGL does not delay it.
    if (CenterViewPanel* center = mainWindow.centerViewPanel(); center && !mainWindow.isVisible())
        if (DefaultModeView* page = center->defaultPage()) {
            page->holdViewportsUntilFirstFrame();
            page->keepViewportsHeld();
        }
    // The library is read on the pool while the window is set up and shown (OpenGL's set-up for
    // its composition takes a while); a read still running then fills the list on a later turn.
    startLibraryRead();
    initializeStandaloneFlow();
    services::LanguageService::instance().applyConfiguredLanguage(services::SettingService::instance().language());
    const services::StandaloneUiState ui = services::SettingService::instance().savedStandaloneUiState();
    applyStandaloneUiStateImmediately(ui);

    createTopPanelController();
    installSettingsPageCallbacks();
    refreshSettingsPageTexts();
    refreshSettingsPageStorageSummary();
    registerShortcutListeners();
    applySavedImagingPointerShortcuts();
    registerRenderEventListeners();
    registerSaveFailureMessages();

    // While the saved layout is replayed nothing is written back to the settings store.
    restoringUiState = true;
    topPanelController->updatePersistedUiState(ui.primaryToolButtonId, ui.toolPanelVisible, ui.leftPanelVisible,
                                               ui.rightPanelVisible);
    topPanelController->refresh();
    refreshHomeTexts();
    if (!handlePrimaryToolClicked(ui.primaryToolButtonId))
        showPrimaryToolInForce();
    restoringUiState = false;

    if (!mainWindow.isVisible())
        centerWindowOnCurrentScreen(mainWindow);
    // The read ran while the window was built: when it has ended, the list is filled before the
    // window maps, so its first frame holds the rows. Otherwise the window maps with the loading
    // state in the list's place (never the empty page), paints it and answers; the rows follow when
    // the read ends. Nothing waits for the read here, nor fills the list between map and paint.
    if (libraryReadToTake && libraryRead.isFinished())
        takeLibraryRead();
    else if (StandaloneLeftPanel* left = mainWindow.leftPanel(); left && libraryReadToTake)
        left->updateLibraryLoading(true);
    app::traceStartup("window-show");
    mainWindow.show();
    app::traceStartup("window-shown");
    mainWindow.raise();
    mainWindow.activateWindow();
}

std::function<void()>& StandaloneAppController::libraryReadHook()
{
    static std::function<void()> hook;
    return hook;
}

void StandaloneAppController::updateLibraryReadHookForTesting(std::function<void()> hook)
{
    libraryReadHook() = std::move(hook);
}

QFuture<QList<StudyDisplaySetGroup>> StandaloneAppController::runLibraryRead()
{
    return QtConcurrent::run(common::utils::workPool(), [hook = libraryReadHook()] {
        app::traceStartup("library-read-begin");
        QList<StudyDisplaySetGroup> groups =
            services::standalone::StandaloneDicomImportService::instance().loadStudyDisplaySetGroupsAtStart();
        app::traceStartup("library-read");
        if (hook)
            hook();
        return groups;
    });
}

std::optional<QFuture<QList<StudyDisplaySetGroup>>>& StandaloneAppController::libraryReadAhead()
{
    static std::optional<QFuture<QList<StudyDisplaySetGroup>>> read;
    return read;
}

void StandaloneAppController::startLibraryReadAhead()
{
    libraryReadAhead() = runLibraryRead();
}

void StandaloneAppController::startLibraryRead()
{
    libraryReadPending = true;
    libraryReadToTake = true;
    libraryReadRevision = libraryRevision;
    // Nothing can have changed the library between the read ahead and here: no task runs before launch().
    libraryRead = libraryReadAhead() ? *std::exchange(libraryReadAhead(), std::nullopt) : runLibraryRead();
    // Owned by the window: a read finishing after it (and so the controller) is gone reaches nothing.
    auto* watcher = new QFutureWatcher<QList<StudyDisplaySetGroup>>(&mainWindow);
    connect(watcher, &QFutureWatcherBase::finished, &mainWindow, [this, watcher] {
        watcher->deleteLater();
        takeLibraryRead();
    });
    watcher->setFuture(libraryRead);
}

void StandaloneAppController::takeLibraryRead()
{
    if (!libraryReadToTake)
        return;
    libraryReadToTake = false;
    QList<StudyDisplaySetGroup> groups;
    try {
        groups = data::dicom::futures::takeResult(libraryRead);
    } catch (const std::exception& error) {
        qWarning().noquote() << QStringLiteral("单机库读取失败:") + QString::fromUtf8(error.what());
    }
    libraryRead = {};
    finishLibraryRead(std::move(groups), libraryReadRevision);
}

void StandaloneAppController::finishLibraryRead(QList<StudyDisplaySetGroup> groups, quint64 revision)
{
    app::traceStartup("library-received");
    StandaloneLeftPanel* left = mainWindow.leftPanel();
    // An import or deletion that completed meanwhile brought a newer library than this read.
    if (revision == libraryRevision) {
        studyDisplaySetGroups = std::move(groups);
        if (left)
            left->updateStudyDisplaySetGroups(studyDisplaySetGroups);
        app::traceStartup("list-filled");
        rebuildStandaloneScalingAndInvalidate(std::nullopt);
    }
    if (left)
        left->updateLibraryLoading(false);
    if (CenterViewPanel* center = mainWindow.centerViewPanel())
        if (DefaultModeView* page = center->defaultPage())
            page->releaseHeldViewports();
    restorePersistentSegmentations();
    refreshSegmentationList();
    loadSeriesNotes();
    restoreAllMeasurements();
    app::traceStartup("library-restored");

    // The first series, thumbnails and prefetch decode PET images: they wait for the factors.
    runAfterScalingRebuild([this] {
        libraryReadPending = false;
        loadFirstDisplaySetToDefaultViewport(QString());
        startDisplaySetThumbnailRender(std::nullopt);
        startDisplaySetFullPrefetch(std::nullopt);
    });
    // A library file refused at its check is reported over the shown window; the read waited for
    // the check, so asking for its outcome here does not block.
    QTimer::singleShot(0, &mainWindow, [this] {
        handleLibraryFileProblem();
        reportClearFinishedAtStart();
    });
}

void StandaloneAppController::initializeStandaloneFlow()
{
    services::MetaDataService::instance().init();
    initializeToolService();
    applySavedRulerVisible();
    initializeMeasurementService();

    if (CenterViewPanel* center = mainWindow.centerViewPanel()) {
        const services::StandaloneUiState ui = services::SettingService::instance().savedStandaloneUiState();
        // Clamped as everywhere else: a hand-edited store must not ask for a million cells.
        center->updateDefaultGridLayout(std::clamp(ui.defaultGridRows, 1, 3), std::clamp(ui.defaultGridCols, 1, 3));
        applySavedViewportOverlayVisible();
        installCenterViewPanelCallbacks();
    }
    if (mainWindow.leftPanel())
        installLeftPanelCallbacks();
    if (mainWindow.rightPanel()) {
        installRightPanelCallbacks();
        refreshSegmentationList();
    }
    // The library, and what is restored for its series, comes in startLibraryRead.
}

void StandaloneAppController::centerWindowOnCurrentScreen(QWidget& window) const
{
    QScreen* screen = window.screen();
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect available = screen->availableGeometry();
    const QRect own = window.geometry();
    window.move(available.left() + (available.width() - own.width()) / 2,
                available.top() + (available.height() - own.height()) / 2);
}

} // namespace app::standalone::controllers
