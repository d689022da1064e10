// Start-up of the program on a large library.
//
// A library of 100,000 instances (1,000 series in 250 studies, 100 instances each; rows written in
// one transaction) is generated once. The first study (four CT series) and twenty PET series of
// other studies (2,000 instances) are backed by real files from the test factory; the other rows
// name files that do not exist. Each iteration starts the controller on cold caches and measures,
// from launch():
// - list_ms: until the left panel's study list is painted with its rows;
// - first_image_ms: until cell (1, 1) has drawn the first series' first image;
// both for the process's first start (cold_list_ms, cold_first_image_ms: the first window of the
// process also loads the GL driver, fonts and icons) and for the last of the runs after it;
// and, in the same run, select_ms: one plain SELECT of every frame row read to the end, and
// groups_ms: the library service's loadStudyDisplaySetGroups alone. rss_mib is the resident memory
// once the first image is drawn. The goal is the list within one second.
// Needs a display: LIBGL_ALWAYS_SOFTWARE=1 xvfb-run -a -s "-screen 0 1920x1080x24" build/release-bench/bench/bench_library_startup

#include "app/standalone/controllers/standalone_app_controller.h"
#include "bench/support/generated_library.h"
#include "render/core/stack_viewport.h"
#include "services/standalone/standalone_dicom_import_service.h"
#include "ui/center_view_panel.h"
#include "ui/default_mode_view.h"
#include "ui/stack_viewport_widget.h"
#include "ui/standalone_left_panel.h"
#include "ui/study_series_list_widget.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QStandardItemModel>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeView>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace {


void BM_LibraryStartup(benchmark::State& state)
{
    const QString& database = velmora::bench::largeLibraryDatabase();
    services::standalone::StandaloneDicomDatabase::instance().setDatabasePath(database);
    double listMs = 0, imageMs = 0, selectMs = 0, groupsMs = 0, rss = 0;
    double coldListMs = -1, coldImageMs = -1;
    qint64 frameRows = 0;
    for (auto _ : state) {
        velmora::bench::coldCaches();
        selectMs = velmora::bench::plainFrameSelectMs(database, &frameRows);
        {
            QElapsedTimer groups;
            groups.start();
            const auto loaded = services::standalone::StandaloneDicomImportService::instance().loadStudyDisplaySetGroups();
            groupsMs = groups.nsecsElapsed() / 1e6;
            if (loaded.size() != velmora::bench::kLargeLibraryStudies)
                throw std::runtime_error("the generated library did not read back whole");
        }

        auto controller = std::make_unique<app::standalone::controllers::StandaloneAppController>(qApp);
        StandaloneLeftPanel* left = controller->browserWindow().leftPanel();
        QElapsedTimer clock;
        velmora::bench::ListPaintWatch watch(left->seriesListWidget()->model, clock);
        left->seriesListWidget()->treeView->viewport()->installEventFilter(&watch);
        QTimer tick; // wakes the loop below at least every millisecond
        tick.start(1);
        clock.start();
        controller->launch();
        imageMs = -1;
        while (clock.elapsed() < 300000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
            StackViewportWidget* cell =
                controller->browserWindow().centerViewPanel()->defaultPage()->findViewportWidgetByRowCol(1, 1);
            if (imageMs < 0 && cell && cell->renderViewport() && !cell->currentImageId().isEmpty()
                && cell->renderViewport()->getRenderedImageId() == cell->currentImageId())
                imageMs = clock.nsecsElapsed() / 1e6;
            if (imageMs >= 0 && watch.paintedMs >= 0)
                break;
        }
        listMs = watch.paintedMs;
        rss = velmora::bench::residentMiB();
        left->seriesListWidget()->treeView->viewport()->removeEventFilter(&watch);
        std::printf("list painted %.1f ms, first image %.1f ms after launch()\n", listMs, imageMs);
        if (listMs < 0 || imageMs < 0)
            throw std::runtime_error("the list or the first image never came");
        if (coldListMs < 0) {
            coldListMs = listMs;
            coldImageMs = imageMs;
        }
        state.SetIterationTime(imageMs / 1000.0);
        state.PauseTiming();
        controller.reset();
        velmora::bench::coldCaches();
        state.ResumeTiming();
    }
    state.counters["list_ms"] = listMs;
    state.counters["first_image_ms"] = imageMs;
    state.counters["cold_list_ms"] = coldListMs;
    state.counters["cold_first_image_ms"] = coldImageMs;
    state.counters["select_ms"] = selectMs;
    state.counters["groups_ms"] = groupsMs;
    state.counters["rss_mib"] = rss;
    std::printf("frame rows %lld: plain SELECT %.1f ms, loadStudyDisplaySetGroups %.1f ms (%.1fx); list painted %.1f ms "
                "(%.1fx the SELECT), first image %.1f ms (first start of the process: %.1f ms and %.1f ms), "
                "resident %.0f MiB\n",
                static_cast<long long>(frameRows), selectMs, groupsMs, groupsMs / std::max(selectMs, 1e-3), listMs,
                listMs / std::max(selectMs, 1e-3), imageMs, coldListMs, coldImageMs, rss);
}

BENCHMARK(BM_LibraryStartup)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);

} // namespace
