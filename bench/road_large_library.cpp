// The user's road through the real program on a large library, up to reading a CT in the grid.
//
// The start-up benchmark's library (100,000 instances, generated once) is opened by the real
// launcher, as `main` runs it (the analytics address points at a local recording server). From the
// call of the launcher's run() it measures:
// - startup_ms: until the main window is shown with the study list painted with its rows;
// - first_image_ms: until cell (1, 1) has drawn the first series' first image;
// then the road goes on as a user does: a 2 x 2 grid from the layout popup, a click on the fourth
// CT series of the first study, timed until that series' first image is drawn in the selected cell
// (open_ms), and the wheel, window/level, pan, zoom, invert, rotate and reset on it, timed together
// until the last of them is drawn (tools_ms). resident_mib is the resident memory at the end.
// Needs a display: LIBGL_ALWAYS_SOFTWARE=1 xvfb-run -a -s "-screen 0 1920x1080x24" build/release-bench/bench/bench_road_large_library

#include "app/application_launcher.h"
#include "app/standalone/standalone_browser_window.h"
#include "bench/support/generated_library.h"
#include "render/core/stack_viewport.h"
#include "tests/support/road_support.h"
#include "tests/support/recording_http_server.h"
#include "ui/center_view_panel.h"
#include "ui/default_mode_view.h"
#include "ui/stack_viewport_widget.h"
#include "ui/top_nav_button_group_view.h"
#include "ui/top_nav_tool_button.h"
#include "ui/top_panel.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <stdexcept>

namespace {

namespace road = velmora::test::road;


bool drawn(StackViewportWidget* cell, const QString& seriesId = QString())
{
    return cell && cell->renderViewport() && !cell->currentImageId().isEmpty()
           && (seriesId.isEmpty() || cell->seriesId() == seriesId)
           && cell->renderViewport()->getRenderedImageId() == cell->currentImageId();
}

// Runs the loop until the predicate holds; false after five minutes.
bool spinUntil(const std::function<bool()>& done)
{
    QElapsedTimer limit;
    limit.start();
    QTimer tick; // wakes the loop at least every millisecond
    tick.start(1);
    while (!done()) {
        if (limit.elapsed() > 300000)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

void BM_RoadOnLargeLibrary(benchmark::State& state)
{
    const QString& database = velmora::bench::largeLibraryDatabase();
    QTemporaryDir settings;
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settings.path());
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings.path());
    app::setUpApplication(*qApp);
    velmora::test::RecordingHttpServer server(
        [](const velmora::test::RecordedHttpRequest&) { return velmora::test::HttpAnswer::reply(200, "{}"); });
    if (!server.listen())
        throw std::runtime_error("no local analytics endpoint");
    QSettings().setValue(QStringLiteral("analytics/mixpanelTrackUrl"), server.baseUrl() + QStringLiteral("/track"));
    services::standalone::StandaloneDicomDatabase::instance().setDatabasePath(database);
    double startupMs = -1, imageMs = -1, openMs = -1, toolsMs = -1;
    for (auto _ : state) {
        velmora::bench::coldCaches();
        QElapsedTimer clock;
        std::unique_ptr<velmora::bench::ListPaintWatch> watch;
        QString failure;
        // The road, from the first turn of the launcher's loop.
        QTimer poll;
        poll.setInterval(1);
        QObject::connect(&poll, &QTimer::timeout, [&] {
            StandaloneBrowserWindow* window = road::mainWindow();
            if (!window)
                return;
            if (!watch) {
                watch = std::make_unique<velmora::bench::ListPaintWatch>(window->leftPanel()->seriesListWidget()->model, clock);
                window->leftPanel()->seriesListWidget()->treeView->viewport()->installEventFilter(watch.get());
            }
            if (!window->isVisible() || !window->topPanel()->registeredButton(QStringLiteral("mpr")))
                return;
            poll.stop();
            DefaultModeView* page = window->centerViewPanel()->defaultPage();
            if (!spinUntil([&] { return watch->paintedMs >= 0 && window->isVisible(); })) {
                failure = QStringLiteral("the study list was never painted");
            } else {
                startupMs = watch->paintedMs;
                if (!spinUntil([&] { return drawn(page->findViewportWidgetByRowCol(1, 1)); }))
                    failure = QStringLiteral("no first image");
                imageMs = clock.nsecsElapsed() / 1e6;
            }
            if (failure.isEmpty()) {
                window->topPanel()->showGridLayoutPopup();
                window->topPanel()->layoutPopup()->onLayoutSelected(2, 2);
                StackViewportWidget* cell = page->findViewportWidgetByRowCol(1, 1);
                const QModelIndex row = road::seriesRow(*window->leftPanel(), QStringLiteral("Series 3"));
                StudySeriesListWidget* list = window->leftPanel()->seriesListWidget();
                list->treeView->scrollTo(row);
                const QRect rect = list->treeView->visualRect(row);
                QElapsedTimer open;
                open.start();
                road::click(list->treeView->viewport(), QPoint(rect.left() + rect.width() / 3, rect.center().y()));
                const QString seriesId = QStringLiteral("1.2.826.0.1.3680043.8.498.2.0.3.0");
                if (!spinUntil([&] { return drawn(cell, seriesId); }))
                    failure = QStringLiteral("the clicked series never showed");
                openMs = open.nsecsElapsed() / 1e6;
                StackViewport* viewport = cell->renderViewport();
                const QPoint c = viewport->rect().center();
                QElapsedTimer tools;
                tools.start();
                road::wheel(viewport, c, -5);
                road::drag(viewport, c, c + QPoint(40, 20), Qt::ControlModifier);
                road::drag(viewport, c, c + QPoint(30, 20), Qt::AltModifier);
                road::drag(viewport, c, c + QPoint(0, -60), Qt::ShiftModifier);
                for (const char* id : {"invert", "rotate-clockwise", "reset-view"})
                    window->topPanel()->registeredButton(QString::fromLatin1(id))->onButtonClicked();
                if (!spinUntil([&] { return drawn(cell, seriesId) && cell->currentImageIndex() == 5; }))
                    failure = QStringLiteral("the scrolled image never showed");
                toolsMs = tools.nsecsElapsed() / 1e6;
            }
            window->close();
        });
        poll.start();
        clock.start();
        app::StandaloneApplicationLauncher launcher;
        const int exitCode = launcher.run(*qApp);
        if (!failure.isEmpty() || exitCode != 0)
            throw std::runtime_error(failure.isEmpty() ? "the program did not exit with 0" : failure.toStdString());
        state.SetIterationTime(imageMs / 1000.0);
        std::printf("start-up (list painted) %.1f ms, first image %.1f ms after run(); CT opened in the grid %.1f ms "
                    "after the click; wheel, window/level, pan, zoom, invert, rotate and reset drawn in %.1f ms\n",
                    startupMs, imageMs, openMs, toolsMs);
    }
    state.counters["startup_ms"] = startupMs;
    state.counters["first_image_ms"] = imageMs;
    state.counters["open_ms"] = openMs;
    state.counters["tools_ms"] = toolsMs;
    state.counters["resident_mib"] = velmora::bench::residentMiB();
}

BENCHMARK(BM_RoadOnLargeLibrary)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

} // namespace
