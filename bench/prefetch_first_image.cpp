// A click on a series that is not cached yet while the full prefetch runs, and the prefetch's pace.
//
// In the process: a library of 20 series of 200 images 512 x 512, JPEG-LS lossless
// (VELMORA_BENCH_SERIES and VELMORA_BENCH_IMAGES change the counts), is generated once and written
// into the library's database. The controller shows it in a 1 x 1 grid. In the same run, from cold
// caches:
// - quiet: a click on a series with nothing else loading: time until its first image is drawn;
// - prefetch: the full prefetch of the whole library started, then a click on another series
//   the prefetch has not reached: time until its first image is drawn;
// Every click goes to a series no earlier step touched. The first round is reported apart; the
// figures are medians of the rounds after it.
// - stall: the longest gap between the firings of a 5 ms timer on the GUI thread while the
//   prefetch runs.
// Prints both times and their ratio. The goal is the first image within 100 ms.
//
// The real window (BM_RealWindowFirstImage): the built velmora as a child on a profile of ten
// 512 x 512 CT series of 250 uncompressed slices; as soon as its window shows the first series,
// the eighth series' row is clicked like a pointer (the X test extension) while the start-up
// prefetch is still on the series before it, and the screen is read every few milliseconds until
// the clicked series' first image shows in the cell: click -> screen, beside the program's own
// trace (click taken, image rendered). A fresh program each round. Goal: 100 ms from the click.
//
// The prefetch's pace (BM_PrefetchPace): the full prefetch of a library run by the controller in
// its shown window, until every queued series' row shows 100 %, beside the same images loaded
// through the decode queue alone (one batch at the prefetch's intent, no window), alternating in
// the same run on the same cores; images per second of both and their ratio (goal at least 0.5).
// Needs a display: LIBGL_ALWAYS_SOFTWARE=1 xvfb-run -a -s "-screen 0 1920x1080x24" build/release-bench/bench/bench_prefetch_first_image

#include "app/standalone/controllers/standalone_app_controller.h"
#include "bench/support/cold_caches.h"
#include "bench/support/generated_library.h"
#include "bench/support/pass_figures.h"
#include "bench/support/phantom.h"
#include "bench/support/real_window.h"
#include "bench/support/stall_probe.h"
#include "bench/support/wait_on_event_loop.h"
#include "render/cache/image_loader.h"
#include "render/core/stack_viewport.h"
#include "ui/center_view_panel.h"
#include "ui/default_mode_view.h"
#include "ui/standalone_left_panel.h"
#include "ui/standalone_series_group.h"
#include "ui/study_series_list_widget.h"
#include "ui/stack_viewport_widget.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardItemModel>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QtConcurrent/QtConcurrent>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <ctime>
#include <thread>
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

// The library's database in use, the image cache's limit (VELMORA_BENCH_CACHE_MIB, else
// defaultMiB) and cold caches.
void useLibrary(const QString& database, int defaultMiB)
{
    services::standalone::StandaloneDicomDatabase::instance().setDatabasePath(database);
    render::cache::IImageCache::instance().setMaxCacheSize(
        std::int64_t(countFromEnvironment("VELMORA_BENCH_CACHE_MIB", defaultMiB)) << 20);
    velmora::bench::coldCaches();
}

// The library as the start-up reads it, shown in the window, without the first series,
// thumbnails and prefetch that follow a start: the benchmarks start those themselves.
StandaloneBrowserWindow& showLibrary(app::standalone::controllers::StandaloneAppController& controller)
{
    controller.initializeStandaloneFlow();
    controller.refreshStudyDisplaySetGroups();
    StandaloneBrowserWindow& window = controller.browserWindow();
    window.resize(1280, 820);
    window.show();
    if (!QTest::qWaitForWindowExposed(&window, 10000))
        throw std::runtime_error("the window was not exposed");
    return window;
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
    // The prefetch queues what fits into half the image cache: 2 GiB unless the environment says.
    useLibrary(libraryDatabase(), 2048);
    app::standalone::controllers::StandaloneAppController controller(qApp);
    showLibrary(controller);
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

// ---- the real window -----------------------------------------------------------------------------

constexpr int kRealSeries = 10;
constexpr int kClickedRow = 7;

QString realSeriesPrefix(int series)
{
    return QStringLiteral("s%1").arg(series, 2, 10, QLatin1Char('0'));
}

// Ten CT series of the body phantom, 250 uncompressed slices of 512 x 512 each
// (VELMORA_BENCH_REAL_SLICES), files "sNN_<slice>.dcm"; the even-numbered series (the second, the
// fourth, ...) hold inverted values, so the clicked series looks unlike the first one on the screen.
const QString& realWindowProfile()
{
    static QTemporaryDir folder;
    static QString profile;
    if (!profile.isEmpty())
        return profile;
    // VELMORA_BENCH_REAL_PROFILE keeps the generated library in that folder for the next runs.
    const QString kept = qEnvironmentVariable("VELMORA_BENCH_REAL_PROFILE");
    const QString root = kept.isEmpty() ? folder.path() : kept;
    if (!kept.isEmpty() && QFileInfo::exists(root + QStringLiteral("/config/fenwarden/ardenvue.conf"))) {
        profile = root;
        return profile;
    }
    QElapsedTimer timer;
    timer.start();
    const int slices = countFromEnvironment("VELMORA_BENCH_REAL_SLICES", 250);
    velmora::bench::writeChildProfile(root, QStringLiteral("Prefetch study"), kRealSeries, slices, 4242,
                                      realSeriesPrefix, [](int seriesNumber, std::vector<int32_t>& values) {
                                          if (seriesNumber % 2 == 0) {
                                              for (int32_t& value : values)
                                                  value = 4095 - value;
                                          }
                                      });
    profile = root;
    std::printf("real-window library: %d series of %d uncompressed CT slices generated in %.1f s\n", kRealSeries,
                slices, timer.elapsed() / 1000.0);
    return profile;
}

QString realWindowDatabase()
{
    return realWindowProfile() + QStringLiteral("/data/fenwarden/ardenvue/standalone_dicom_library.sqlite");
}

struct RealRound {
    double screenMs = -1;   // click -> the image on the screen
    double takenMs = -1;    // click -> the program's click handler
    double renderedMs = -1; // click -> the program drew the image
    int cachedSeriesAtClick = 0;
};

// One round: a fresh program; once it shows the first series, the eighth row clicked and the
// cell's place on the screen read until it shows the clicked series' first image.
RealRound realWindowRound(const QString& program, velmora::bench::Screen& screen)
{
    using velmora::bench::epochMicroseconds;
    velmora::bench::TracedChild child(program, realWindowProfile());
    const std::string row = "series-row-" + std::to_string(kClickedRow);
    const std::string firstShown = "stack-rendered-" + realSeriesPrefix(0).toStdString() + "_001.dcm";
    const std::string clickedShown = "stack-rendered-" + realSeriesPrefix(kClickedRow).toStdString() + "_001.dcm";
    velmora::bench::waitForPlacedTarget(child, row);
    const velmora::bench::ScreenRect cell = child.waitFor(firstShown).rect;
    if (!cell.valid())
        throw std::runtime_error("the program did not say where the cell is");
    // What the cell shows before the click: the first series' image once it has reached the
    // screen (it shows against the empty cell) and two reads agree.
    const std::vector<std::uint8_t> empty(screen.grey(cell, 6).size(), 0);
    std::vector<std::uint8_t> before;
    const std::int64_t settle = epochMicroseconds() + 5'000'000;
    for (int unchanged = 0; unchanged < 2 && epochMicroseconds() < settle;) {
        std::vector<std::uint8_t> now = screen.grey(cell, 6);
        const bool shown = velmora::bench::showsNewImage(now, empty);
        unchanged = shown && now == before ? unchanged + 1 : 0;
        before = std::move(now);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    velmora::bench::waitForPlacedTarget(child, row);
    RealRound figures;
    if (const velmora::bench::TraceStep* cached = child.find("series-cached"))
        figures.cachedSeriesAtClick = cached->reports;
    const velmora::bench::ScreenRect target = child.find(row)->rect;
    std::int64_t clickUs = screen.click(target.centreX(), target.centreY());
    // A click the window did not take (still laying itself out) is given again, never one it took.
    int clicks = 1;
    const std::int64_t deadline = clickUs + 30'000'000;
    while (epochMicroseconds() < deadline) {
        if (velmora::bench::showsNewImage(screen.grey(cell, 6), before)) {
            figures.screenMs = (epochMicroseconds() - clickUs) / 1000.0;
            break;
        }
        child.pump();
        if (!child.has("series-row-clicked") && clicks < 3 && epochMicroseconds() > clickUs + 5'000'000) {
            const velmora::bench::ScreenRect again = child.find(row)->rect;
            clickUs = screen.click(again.centreX(), again.centreY());
            ++clicks;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const std::int64_t traceDeadline = epochMicroseconds() + 3'000'000;
    while (!child.has(clickedShown) && epochMicroseconds() < traceDeadline)
        child.pump(20);
    if (const velmora::bench::TraceStep* taken = child.find("series-row-clicked"))
        figures.takenMs = (taken->atUs - clickUs) / 1000.0;
    if (const velmora::bench::TraceStep* rendered = child.find(clickedShown))
        figures.renderedMs = (rendered->atUs - clickUs) / 1000.0;
    return figures;
}

void BM_RealWindowFirstImage(benchmark::State& state)
{
    const QString program = velmora::bench::watchedProgram();
    if (program.isEmpty()) {
        state.SkipWithError("velmora is not built beside the benchmark");
        return;
    }
    const int rounds = countFromEnvironment("VELMORA_BENCH_ROUNDS", 5);
    std::vector<double> screenMs, takenMs, renderedMs;
    std::vector<int> cachedAtClick;
    try {
        velmora::bench::Screen screen;
        for (auto _ : state) {
            for (int i = 0; i < rounds; ++i) {
                const RealRound r = realWindowRound(program, screen);
                if (r.screenMs < 0) {
                    state.SkipWithError("the clicked series' first image never showed on the screen");
                    return;
                }
                screenMs.push_back(r.screenMs);
                takenMs.push_back(r.takenMs);
                renderedMs.push_back(r.renderedMs);
                cachedAtClick.push_back(r.cachedSeriesAtClick);
            }
            state.SetIterationTime(velmora::bench::median(screenMs) / 1000.0);
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    using velmora::bench::median;
    state.counters["screen_ms"] = median(screenMs);
    state.counters["trace_rendered_ms"] = median(renderedMs);
    std::string each;
    for (std::size_t i = 0; i < screenMs.size(); ++i) {
        char line[160];
        std::snprintf(line, sizeof line, "  round %zu: screen %.0f ms, click taken %.0f ms, drawn %.0f ms; %d series cached "
                                         "at the click\n",
                      i + 1, screenMs[i], takenMs[i], renderedMs[i], cachedAtClick[i]);
        each += line;
    }
    std::printf("\nreal window, a click on the row of series %d (its first image not decoded, the start-up prefetch "
                "on the series before it), medians of %zu rounds (%s):\n"
                "  click -> the image on the screen %.0f ms (goal 100 ms); the program's trace: click taken %.0f ms, "
                "image drawn %.0f ms\n%s",
                kClickedRow + 1, screenMs.size(), velmora::bench::loadAverageText().c_str(), median(screenMs),
                median(takenMs), median(renderedMs), each.c_str());
}
BENCHMARK(BM_RealWindowFirstImage)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- the prefetch's pace -------------------------------------------------------------------------

double threadCpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

// Whether every series row of the list shows 100 %.
bool everyRowCached(const StudySeriesListWidget* list)
{
    const QStandardItemModel* model = list ? list->model : nullptr;
    if (!model)
        return false;
    for (int group = 0; group < model->rowCount(); ++group) {
        const QModelIndex parent = model->index(group, 0);
        for (int row = 0; row < model->rowCount(parent); ++row) {
            const QModelIndex index = model->index(row, 0, parent);
            if (index.data(DisplaySetRowRole).toBool() && index.data(CachedProgressRole).toInt() < 100)
                return false;
        }
    }
    return true;
}

// Both sides start as the program does: nothing of the files read yet (their data sets, metadata
// and frames forgotten), only the page cache warm.
void forgetEverything()
{
    velmora::bench::coldCaches();
    velmora::bench::emptyViewerCaches();
}

void BM_PrefetchPace(benchmark::State& state)
{
    // Room for the whole library in half the image cache, so the prefetch queues all of it.
    useLibrary(realWindowDatabase(), 8192);
    app::standalone::controllers::StandaloneAppController controller(qApp);
    StandaloneBrowserWindow& window = showLibrary(controller);
    qsizetype libraryImages = 0;
    for (const services::models::DisplaySet& set : controller.libraryGroups().value(0).displaySets)
        libraryImages += set.imageIds.size();
    QList<QString> queued;
    controller.updatePrefetchPartsForTesting(app::standalone::controllers::StandaloneAppController::kPrefetchImagesPerPart,
                                             [&queued](const QList<QString>& ids) { queued += ids; });
    const StudySeriesListWidget* list = window.leftPanel()->seriesListWidget();

    struct Pass {
        double windowPerS = 0, queuePerS = 0, windowGuiMsPerImage = 0, queueGuiMsPerImage = 0;
    };
    const auto pass = [&]() -> Pass {
        Pass p;
        // The prefetch in the window, until every row shows 100 %.
        forgetEverything();
        queued.clear();
        QTimer tick; // wakes the loop to look at the rows
        tick.start(10);
        double gui = threadCpuMs();
        QElapsedTimer clock;
        clock.start();
        controller.startDisplaySetFullPrefetch(std::nullopt);
        while (!(queued.size() >= libraryImages && everyRowCached(list))) {
            if (clock.elapsed() > 300000)
                throw std::runtime_error("the prefetch did not finish");
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        }
        double seconds = clock.nsecsElapsed() / 1e9;
        p.windowPerS = queued.size() / seconds;
        p.windowGuiMsPerImage = (threadCpuMs() - gui) / queued.size();
        tick.stop();
        // The same images through the decode queue alone, at the same intent.
        forgetEverything();
        gui = threadCpuMs();
        clock.restart();
        const QList<QFuture<render::cache::IImage>> futures =
            render::cache::loadAndCacheIImages(queued, data::dicom::loaders::ImageRequestIntent::Background);
        for (const QFuture<render::cache::IImage>& future : futures)
            velmora::bench::waitOnEventLoop(future);
        seconds = clock.nsecsElapsed() / 1e9;
        p.queuePerS = queued.size() / seconds;
        p.queueGuiMsPerImage = (threadCpuMs() - gui) / queued.size();
        return p;
    };
    const Pass first = pass();
    std::vector<double> windowRate, queueRate, ratio, windowGui, queueGui;
    for (auto _ : state) {
        const Pass p = pass();
        windowRate.push_back(p.windowPerS);
        queueRate.push_back(p.queuePerS);
        ratio.push_back(p.windowPerS / p.queuePerS);
        windowGui.push_back(p.windowGuiMsPerImage);
        queueGui.push_back(p.queueGuiMsPerImage);
        state.SetIterationTime(queued.size() / p.windowPerS);
    }
    controller.updatePrefetchPartsForTesting(app::standalone::controllers::StandaloneAppController::kPrefetchImagesPerPart,
                                             {});
    velmora::bench::coldCaches();
    using velmora::bench::median;
    state.counters["window_images_per_s"] = median(windowRate);
    state.counters["queue_images_per_s"] = median(queueRate);
    state.counters["window_per_queue"] = median(ratio);
    std::printf("\nprefetch pace, %zu uncompressed 512 x 512 CT images: in the window %.0f images/s, the decode queue "
                "alone %.0f images/s, ratio %.2f (goal at least 0.5); GUI thread processor time per image %.3f ms in "
                "the window, %.3f ms for the queue alone; medians of %zu passes; first pass %.0f and %.0f images/s; "
                "%s\n",
                size_t(queued.size()), median(windowRate), median(queueRate), median(ratio), median(windowGui),
                median(queueGui), windowRate.size(), first.windowPerS, first.queuePerS,
                velmora::bench::loadAverageText().c_str());
}
BENCHMARK(BM_PrefetchPace)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

} // namespace
