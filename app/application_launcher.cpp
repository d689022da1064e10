#include "app/application_launcher.h"

#include "app/standalone/controllers/standalone_app_controller.h"
#include "app/standalone/controllers/standalone_app_controller_messages.h"
#include "app/startup_trace.h"
#include "app/view_trace.h"
#include "common/utils/resource_paths.h"
#include "common/utils/work_pool.h"
#include "render/cache/cache_budgets.h"
#include "render/core/vtk_host_widget.h"
#include "services/measurement_service.h"
#include "services/mixpanel_analytics_service.h"
#include "services/language_service.h"
#include "services/standalone/standalone_dicom_database.h"
#include "services/standalone/standalone_library_lock.h"
#include "services/standalone_setting_service.h"
#include "ui/standalone_left_panel.h"
#include "ui/study_series_list_widget.h"

#include <QApplication>
#include <QDebug>
#include <QFileOpenEvent>
#include <QIcon>
#include <QStandardPaths>
#include <QSurfaceFormat>
#include <QThreadPool>
#include <QTimer>
#include <QTreeView>

namespace app {

ApplicationLauncher::~ApplicationLauncher() = default;
StandaloneApplicationLauncher::~StandaloneApplicationLauncher() = default;

int StandaloneApplicationLauncher::run(QApplication& application)
{
    // One program per library: a second start says so in the user's language and leaves the
    // library, its files and its folders alone. The lock is held until the process ends, after
    // the last library task has.
    using services::standalone::StandaloneLibraryLock;
    auto& database = services::standalone::StandaloneDicomDatabase::instance();
    if (StandaloneLibraryLock::acquire(database.databasePath()) == StandaloneLibraryLock::Result::HeldElsewhere) {
        services::LanguageService::instance().applyConfiguredLanguage(services::SettingService::instance().language());
        app::standalone::controllers::showStandaloneMessage(
            nullptr, app::standalone::ui::StandaloneMessageDialogType::Warning,
            QStringLiteral("dialog.message.libraryInUseTitle"), QStringLiteral("dialog.message.libraryInUse"));
        return kLibraryInUseExitCode;
    }
    // The library file is checked on the pool while the window is built; the list's read, beside
    // it, counts once the check has passed.
    common::utils::workPool()->start([&database] {
        if (database.fileCheck().asLeftAtQuit)
            traceStartup("library-as-left");
        traceStartup("library-checked");
    });
    // The list's read runs beside the check, and both while the window is built and shown.
    app::standalone::controllers::StandaloneAppController::startLibraryReadAhead();

    auto controller = std::make_unique<app::standalone::controllers::StandaloneAppController>(&application);
    auto analytics = std::make_unique<app::standalone::services::MixpanelAnalyticsService>(&application);
    auto* controllerPtr = controller.get();
    auto* analyticsPtr = analytics.get();
    traceStartup("controller-created");
    if (startupTraceEnabled()) {
        StandaloneLeftPanel* left = controller->browserWindow().leftPanel();
        watchStartupPaints(&controller->browserWindow(),
                           left && left->seriesListWidget() ? left->seriesListWidget()->treeView : nullptr);
        watchViewGeometry(&controller->browserWindow());
    }
    QTimer::singleShot(0, &application, [controllerPtr] {
        traceStartup("launch-begin");
        controllerPtr->launch();
        traceStartup("launch-end");
    });
    QTimer::singleShot(0, &application, [analyticsPtr] { analyticsPtr->trackStandaloneAppStarted(); });
    const int exitCode = QApplication::exec();
    traceStartup("loop-ended");
    controller->stopBackgroundWorkForQuit();
    // Segmentations whose last save failed are saved again from memory and the last stroke's
    // save may still be running: they finish before the library and the process go, and one that
    // fails again is told, with the choice to retry.
    app::standalone::controllers::StandaloneAppController::finishLabelmapSavesBeforeQuit();
    // Measurement changes the library refused while it could not be written: a last try.
    services::MeasurementService::instance().retryFailedSaves();
    analytics.reset();
    controller.reset();
    // Last: it empties the log (a delete's texts leave it too, where a reader kept the delete from
    // emptying it), and a write after it only makes the next start check the file again.
    database.recordCleanClose();
    traceStartup("controller-destroyed");
    return exitCode;
}

bool StandaloneApplicationLauncher::handleFileOpenUrl(const QUrl& /*url*/)
{
    return false;
}

std::unique_ptr<ApplicationLauncher> createApplicationLauncher()
{
    return std::make_unique<StandaloneApplicationLauncher>();
}

void setUpDefaultSurfaceFormat()
{
    QSurfaceFormat::setDefaultFormat(render::core::VtkHostWidget::defaultFormat());
}

namespace {

// The platform derives the settings store and the data and cache folders from these two.
void nameApplication()
{
    QCoreApplication::setOrganizationName(QStringLiteral("fenwarden"));
    QCoreApplication::setApplicationName(QStringLiteral("ardenvue"));
}

} // namespace

void startLibraryFileWarmUp()
{
    nameApplication();
    services::standalone::StandaloneDicomDatabase::startFileCacheWarmUp(
        QStandardPaths::writableLocation(QStandardPaths::AppDataLocation))
        .detach();
}

void setUpApplication(QApplication& application)
{
    nameApplication();
    services::SettingService::makeStorePrivate();
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Velmora"));
    const QString iconPath = common::utils::resolveIconPath(QStringLiteral("AppIcon.ico"));
    QGuiApplication::setWindowIcon(iconPath.isEmpty() ? QIcon() : QIcon(iconPath));
    // The caches' defaults would let them ask for far more than an ordinary machine has.
    render::cache::applyCacheBudgets(render::cache::cacheBudgetsForMemory(render::cache::physicalMemoryBytes()));
}

bool offerFileOpenEvent(QEvent* event, const std::function<bool(const QUrl&)>& handler)
{
    if (!event || event->type() != QEvent::FileOpen || !handler)
        return false;
    const QUrl url = static_cast<QFileOpenEvent*>(event)->url();
    return handler(url);
}

} // namespace app
