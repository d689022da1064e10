// A click on a series that is not cached yet while the full prefetch runs.
//
// A library of 20 series of 200 images 512 x 512, JPEG-LS lossless (VELMORA_BENCH_SERIES and
// VELMORA_BENCH_IMAGES change the counts), is generated once and written into the library's
// database. The controller shows it in a 1 x 1 grid. In the same run, from cold caches:
// - quiet: a click on a series with nothing else loading: time until its first image is drawn;
// - prefetch: the full prefetch of the whole library started, then a click on another series
//   the prefetch has not reached: time until its first image is drawn;
// Every click goes to a series no earlier step touched. The first round is reported apart; the
// figures are medians of the rounds after it.
// - stall: the longest gap between the firings of a 5 ms timer on the GUI thread while the
//   prefetch runs.
// Prints both times and their ratio. The goal is the first image within 100 ms.
// Needs a display: LIBGL_ALWAYS_SOFTWARE=1 xvfb-run -a -s "-screen 0 1920x1080x24" build/release-bench/bench/bench_prefetch_first_image

#include "app/standalone/controllers/standalone_app_controller.h"
#include "bench/support/generated_library.h"
#include "bench/support/pass_figures.h"
#include "bench/support/stall_probe.h"
#include "render/core/stack_viewport.h"
#include "ui/center_view_panel.h"
#include "ui/default_mode_view.h"
#include "ui/stack_viewport_widget.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QtConcurrent/QtConcurrent>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

int countFromEnvironment(const char* name, int fallback)
{
    const int value = qEnvironmentVariableIntValue(name);
    return value > 0 ? value : fallback;
}

const QString& libraryDatabase()
{
    static QTemporaryDir folder;
    static QString database;
    if (!database.isEmpty())
        return database;
    const int seriesCount = countFromEnvironment("VELMORA_BENCH_SERIES", 20);
    const int images = countFromEnvironment("VELMORA_BENCH_IMAGES", 200);
    QElapsedTimer timer;
    timer.start();
    velmora::bench::LibraryStudy study;
    study.studyInstanceUid = velmora::test::generateUid();
    study.studyDate = QStringLiteral("20240102");
    study.description = QStringLiteral("Prefetch study");
    QList<int> indices;
    for (int r = 0; r < seriesCount; ++r)
        indices.append(r);
    std::vector<velmora::bench::LibrarySeries> written(static_cast<size_t>(seriesCount));
    // The series are compressed in parallel: several thousand JPEG-LS files.
    QtConcurrent::blockingMap(indices, [&](int r) {
        velmora::test::DicomImageOptions options = velmora::test::ctOptions();
        options.rows = 512;
        options.columns = 512;
        options.studyInstanceUid = study.studyInstanceUid;
        options.seriesNumber = r + 1;
        options.transferSyntaxUid = QString::fromLatin1(velmora::test::ts::JpegLsLossless);
        options.patternSeed = r;
        const auto files = velmora::test::writeDicomSeries(folder.filePath(QStringLiteral("r%1").arg(r)), options,
                                                           images, 0.0, QStringLiteral("i"));
        written[size_t(r)] = velmora::bench::seriesFromFiles(files, QStringLiteral("CT"), r + 1,
                                                            QStringLiteral("Series %1").arg(r));
    });
    study.series = std::move(written);
    database = folder.filePath(QStringLiteral("library.sqlite"));
    velmora::bench::writeLibraryRows(database, {study});
    std::printf("%d series of %d JPEG-LS images generated in %.1f s\n", seriesCount, images, timer.elapsed() / 1000.0);
    return database;
}

// Clicks the series and turns the loop until cell (1, 1) has drawn its first image; milliseconds.
double clickUntilDrawn(app::standalone::controllers::StandaloneAppController& controller,
                       const services::models::DisplaySet& series)
{
    StackViewportWidget* cell = controller.browserWindow().centerViewPanel()->defaultPage()->findViewportWidgetByRowCol(1, 1);
    if (!cell)
        throw std::runtime_error("no cell (1, 1)");
    QTimer tick;
    tick.start(1);
    QElapsedTimer clock;
    clock.start();
    controller.handleDisplaySetClicked(series);
    while (clock.elapsed() < 120000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        if (cell->seriesId() == series.seriesInstanceUid && cell->renderViewport()
            && cell->renderViewport()->getRenderedImageId() == series.imageIds.first())
            return clock.nsecsElapsed() / 1e6;
    }
    throw std::runtime_error("the clicked series was never drawn");
}

void BM_PrefetchFirstImage(benchmark::State& state)
{
    const QString& database = libraryDatabase();
    services::standalone::StandaloneDicomDatabase::instance().setDatabasePath(database);
    // The prefetch queues what fits into half the image cache: 2 GiB unless the environment says.
    render::cache::IImageCache::instance().setMaxCacheSize(
        std::int64_t(countFromEnvironment("VELMORA_BENCH_CACHE_MIB", 2048)) << 20);
    velmora::bench::coldCaches();
    app::standalone::controllers::StandaloneAppController controller(qApp);
    controller.initializeStandaloneFlow();
    // The library as the start-up reads it, without the first series, thumbnails and prefetch
    // that follow a start: the rounds start those themselves.
    controller.refreshStudyDisplaySetGroups();
    StandaloneBrowserWindow& window = controller.browserWindow();
    window.resize(1280, 820);
    window.show();
    if (!QTest::qWaitForWindowExposed(&window, 10000))
        throw std::runtime_error("the window was not exposed");
    const QList<services::models::DisplaySet> sets = controller.libraryGroups().value(0).displaySets;
    if (sets.size() < 8)
        throw std::runtime_error("the library did not read back with the 8 series the rounds click");

    // Every click goes to a series no earlier step touched, from the end of the library, which the
    // prefetch (in library order, what fits into half the cache) does not reach: neither its
    // metadata nor its frames are known before the click.
    int next = int(sets.size()) - 1;
    const auto untouched = [&]() -> const services::models::DisplaySet& {
        if (next < 0)
            throw std::runtime_error("more rounds than series");
        return sets.at(next--);
    };
    struct Round {
        double quietMs = 0, prefetchMs = 0, stallMs = 0;
    };
    const auto round = [&] {
        Round r;
        // Without prefetch, on cold caches.
        velmora::bench::coldCaches();
        r.quietMs = clickUntilDrawn(controller, untouched());
        // With the whole library being prefetched.
        velmora::bench::coldCaches();
        velmora::bench::StallProbe probe;
        controller.startDisplaySetFullPrefetch(std::nullopt);
        QElapsedTimer settle;
        settle.start();
        while (settle.elapsed() < 300)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        r.prefetchMs = clickUntilDrawn(controller, untouched());
        // The probe runs on while the prefetch goes on, for a few seconds at most.
        settle.restart();
        while (settle.elapsed() < 3000)
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
        r.stallMs = probe.longestMs;
        return r;
    };

    const Round first = round(); // the process's first clicks, apart
    std::vector<double> quiet, prefetch, stall;
    for (auto _ : state) {
        const Round r = round();
        quiet.push_back(r.quietMs);
        prefetch.push_back(r.prefetchMs);
        stall.push_back(r.stallMs);
        state.SetIterationTime(r.prefetchMs / 1000.0);
    }
    velmora::bench::coldCaches();
    using velmora::bench::median;
    const double quietMs = median(quiet);
    const double prefetchMs = median(prefetch);
    const double stallMs = median(stall);
    state.counters["quiet_ms"] = quietMs;
    state.counters["prefetch_ms"] = prefetchMs;
    state.counters["longest_stall_ms"] = stallMs;
    std::printf("first image of a clicked series: %.1f ms during the prefetch, %.1f ms without (%.2fx); longest GUI "
                "stall during the prefetch %.1f ms; medians of %zu rounds, each click on a series nothing touched "
                "before; first round %.1f ms, %.1f ms, stall %.1f ms; %s\n",
                prefetchMs, quietMs, prefetchMs / std::max(quietMs, 1e-3), stallMs, prefetch.size(), first.prefetchMs,
                first.quietMs, first.stallMs, velmora::bench::loadAverageText().c_str());
}

BENCHMARK(BM_PrefetchFirstImage)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

} // namespace
