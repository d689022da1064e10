// Start-up of the program on a large library.
//
// A library of 100,000 instances (1,000 series in 250 studies, 100 instances each; rows written in
// one transaction) is generated once. The first study (four CT series) and twenty PET series of
// other studies (2,000 instances) are backed by real files from the test factory; the other rows
// name files that do not exist. Each iteration starts the controller on cold caches and measures,
// from launch():
// - list_ms: until the left panel's study list is painted with its rows;
// - first_image_ms: until cell (1, 1) has drawn the first series' first image;
// both for the case's first start (cold_list_ms, cold_first_image_ms: the first window of the
// process also loads the GL driver, fonts and icons) and for the last of the runs after it;
// and, in the same run, select_ms: one plain SELECT of every frame row read to the end, and
// groups_ms: the library service's loadStudyDisplaySetGroups alone. rss_mib is the resident memory
// once the first image is drawn; launch_ms is the launch() call alone and stall_ms the longest gap
// between the firings of a 5 ms timer on the GUI thread from the return of launch() until two
// seconds after the first image (first series, thumbnails, the queueing of the full prefetch and
// the storage summary all fall in that window). The goal is the list within one second.
// The files/100000 case runs the same start with 100,000 small files in the managed folder, which
// the storage summary of the settings page walks; files/0 with that folder empty. Both point the
// program's data folders at a temporary folder of their own.
// Needs a display: LIBGL_ALWAYS_SOFTWARE=1 xvfb-run -a -s "-screen 0 1920x1080x24" build/release-bench/bench/bench_library_startup

#include "app/standalone/controllers/standalone_app_controller.h"
#include "bench/support/generated_library.h"
#include "bench/support/stall_probe.h"
#include "render/core/stack_viewport.h"
#include "services/standalone/standalone_dicom_import_service.h"
#include "ui/center_view_panel.h"
#include "ui/default_mode_view.h"
#include "ui/stack_viewport_widget.h"
#include "ui/standalone_left_panel.h"
#include "ui/study_series_list_widget.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QStandardItemModel>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeView>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <memory>
#include <stdexcept>

namespace {

constexpr qint64 kSettleAfterFirstImageMs = 2000;

// The program's data folders in a temporary folder of their own, the managed one holding count
// small files in folders of 1,000, as imported series would.
class DataFolders {
public:
    explicit DataFolders(int count)
    {
        const QString base = root.path();
        services::standalone::importing::setStandardLocationLookupForTests(
            [base](QStandardPaths::StandardLocation location) {
                return location == QStandardPaths::CacheLocation ? base + QStringLiteral("/cache")
                                                                 : base + QStringLiteral("/data");
            });
        const QString managed = services::standalone::StandaloneDicomImportService::instance().managedDicomDir();
        QElapsedTimer timer;
        timer.start();
        for (int i = 0; i < count; ++i) {
            const QString folder = managed + QStringLiteral("/study%1/series%2").arg(i / 10000).arg(i / 1000);
            if (i % 1000 == 0)
                QDir().mkpath(folder);
            QFile file(folder + QStringLiteral("/%1.dcm").arg(i));
            if (!file.open(QIODevice::WriteOnly) || file.write("DICM", 4) != 4)
                throw std::runtime_error("cannot write the managed folder's files");
        }
        if (count > 0)
            std::printf("%d files written into the managed folder in %.1f s\n", count, timer.elapsed() / 1000.0);
    }
    ~DataFolders() { services::standalone::importing::setStandardLocationLookupForTests({}); }
    DataFolders(const DataFolders&) = delete;
    DataFolders& operator=(const DataFolders&) = delete;

private:
    QTemporaryDir root;
};

void BM_LibraryStartup(benchmark::State& state)
{
    const QString& database = velmora::bench::largeLibraryDatabase();
    const int managedFiles = static_cast<int>(state.range(0));
    DataFolders folders(managedFiles);
    services::standalone::StandaloneDicomDatabase::instance().setDatabasePath(database);
    double listMs = 0, imageMs = 0, selectMs = 0, groupsMs = 0, rss = 0, launchMs = 0, stallMs = 0;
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
        launchMs = clock.nsecsElapsed() / 1e6;
        imageMs = -1;
        rss = -1;
        velmora::bench::StallProbe probe;
        while (clock.elapsed() < 300000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
            StackViewportWidget* cell =
                controller->browserWindow().centerViewPanel()->defaultPage()->findViewportWidgetByRowCol(1, 1);
            if (imageMs < 0 && cell && cell->renderViewport() && !cell->currentImageId().isEmpty()
                && cell->renderViewport()->getRenderedImageId() == cell->currentImageId())
                imageMs = clock.nsecsElapsed() / 1e6;
            if (imageMs >= 0 && rss < 0)
                rss = velmora::bench::residentMiB();
            if (imageMs >= 0 && watch.paintedMs >= 0 && clock.elapsed() >= imageMs + kSettleAfterFirstImageMs)
                break;
        }
        listMs = watch.paintedMs;
        stallMs = probe.longestMs;
        left->seriesListWidget()->treeView->viewport()->removeEventFilter(&watch);
        std::printf("list painted %.1f ms, first image %.1f ms after launch(); launch() %.1f ms, longest GUI stall "
                    "after it %.1f ms\n",
                    listMs, imageMs, launchMs, stallMs);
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
    state.counters["launch_ms"] = launchMs;
    state.counters["stall_ms"] = stallMs;
    state.counters["managed_files"] = managedFiles;
    std::printf("managed folder of %d files: frame rows %lld: plain SELECT %.1f ms, loadStudyDisplaySetGroups %.1f ms "
                "(%.1fx); list painted %.1f ms (%.1fx the SELECT), first image %.1f ms (first start of this case: "
                "%.1f ms and %.1f ms), launch() %.1f ms, longest GUI stall after it %.1f ms, resident %.0f MiB\n",
                managedFiles, static_cast<long long>(frameRows), selectMs, groupsMs, groupsMs / std::max(selectMs, 1e-3),
                listMs, listMs / std::max(selectMs, 1e-3), imageMs, coldListMs, coldImageMs, launchMs, stallMs, rss);
}

BENCHMARK(BM_LibraryStartup)
    ->ArgName("files")
    ->Arg(0)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(2);

// The full prefetch of the large library on its own (no first series, no thumbnails): the
// longest GUI stall over three seconds from its start, with the library queued at once (the
// former way, parts:0) and a part of 256 images per turn of the event loop (parts:256), side by
// side in one run.
void BM_PrefetchQueueStall(benchmark::State& state)
{
    const QString& database = velmora::bench::largeLibraryDatabase();
    DataFolders folders(0);
    services::standalone::StandaloneDicomDatabase::instance().setDatabasePath(database);
    const int imagesPerPart = state.range(0) > 0 ? static_cast<int>(state.range(0)) : std::numeric_limits<int>::max();
    double stallMs = 0;
    qsizetype queued = 0, partCount = 0;
    for (auto _ : state) {
        velmora::bench::coldCaches();
        auto controller = std::make_unique<app::standalone::controllers::StandaloneAppController>(qApp);
        controller->refreshStudyDisplaySetGroups();
        // The scaling rebuild's own work first, so the window holds the prefetch alone.
        velmora::bench::coldCaches();
        queued = 0;
        partCount = 0;
        controller->updatePrefetchPartsForTesting(imagesPerPart, [&](const QList<QString>& ids) {
            queued += ids.size();
            ++partCount;
        });
        QElapsedTimer clock;
        clock.start();
        velmora::bench::StallProbe probe;
        controller->startDisplaySetFullPrefetch(std::nullopt);
        while (clock.elapsed() < 3000)
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
        stallMs = probe.longestMs;
        state.SetIterationTime(stallMs / 1000.0);
        state.PauseTiming();
        controller.reset();
        velmora::bench::coldCaches();
        state.ResumeTiming();
    }
    state.counters["stall_ms"] = stallMs;
    state.counters["images_queued"] = static_cast<double>(queued);
    state.counters["parts"] = static_cast<double>(partCount);
    std::printf("prefetch %s: %lld images queued in %lld parts within 3 s, longest GUI stall %.1f ms\n",
                state.range(0) > 0 ? "in parts of 256" : "queued at once", static_cast<long long>(queued),
                static_cast<long long>(partCount), stallMs);
}

BENCHMARK(BM_PrefetchQueueStall)
    ->ArgName("parts")
    ->Arg(0)
    ->Arg(app::standalone::controllers::StandaloneAppController::kPrefetchImagesPerPart)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(2);

} // namespace

namespace {

// The start-up check of the library file (header, PRAGMA quick_check, schema version) at 100,000
// instances, beside a plain SELECT of every frame row and the library service's full read in the
// same run. The launcher runs the check on the pool while the window is built; the first library
// read waits only for what is left of it.
void BM_LibraryFileCheck(benchmark::State& state)
{
    const QString& database = velmora::bench::largeLibraryDatabase();
    const qint64 fileBytes = QFileInfo(database).size();
    double checkMs = 0, selectMs = 0, groupsMs = 0;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        const auto check = services::standalone::StandaloneDicomDatabase::checkFile(database);
        checkMs = timer.nsecsElapsed() / 1e6;
        if (!check.usable())
            throw std::runtime_error("the generated library failed its check");
        state.SetIterationTime(checkMs / 1000.0);
        state.PauseTiming();
        selectMs = velmora::bench::plainFrameSelectMs(database);
        services::standalone::StandaloneDicomDatabase::instance().setDatabasePath(database);
        timer.restart();
        const auto loaded = services::standalone::StandaloneDicomImportService::instance().loadStudyDisplaySetGroups();
        groupsMs = timer.nsecsElapsed() / 1e6;
        if (loaded.size() != velmora::bench::kLargeLibraryStudies)
            throw std::runtime_error("the generated library did not read back whole");
        state.ResumeTiming();
    }
    state.counters["check_ms"] = checkMs;
    state.counters["select_ms"] = selectMs;
    state.counters["groups_ms"] = groupsMs;
    state.counters["file_mib"] = fileBytes / (1024.0 * 1024.0);
    std::printf("library file of %.1f MiB: check %.1f ms, plain SELECT of the frames %.1f ms (check %.2fx), "
                "loadStudyDisplaySetGroups %.1f ms (check %.2fx)\n",
                fileBytes / (1024.0 * 1024.0), checkMs, selectMs, checkMs / std::max(selectMs, 1e-3), groupsMs,
                checkMs / std::max(groupsMs, 1e-3));
}

BENCHMARK(BM_LibraryFileCheck)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

} // namespace
