// Memory of a real library: N series of 300 CT slices of 512 x 512 (VELMORA_BENCH_SERIES, 8 by
// default) are generated, imported through the controller
// into a fresh library with the caches' budgets of this machine (VELMORA_BENCH_CACHE_MIB sets the
// image cache's instead), and the background prefetch the import starts runs to its end. Prints
// the peak and the idle resident memory (after the prefetch and two quiet seconds) divided by the
// library's pixel bytes and by the physical memory, the budgets, and the frame and image caches'
// byte counts. Goals: idle resident memory <= the caches' budget + 400 MB, and never more than
// half of the physical memory. Allow about 300 MB of temporary disk per series.
// Needs a display: LIBGL_ALWAYS_SOFTWARE=1 xvfb-run -a -s "-screen 0 1920x1080x24" build/release-bench/bench/bench_library_memory

#include "app/standalone/controllers/standalone_app_controller.h"
#include "bench/support/generated_library.h"
#include "common/utils/work_pool.h"
#include "data/dicom/cache/frame_cache.h"
#include "data/dicom/image_id.h"
#include "render/cache/cache_budgets.h"
#include "render/cache/create_and_cache_volume.h"
#include "render/cache/iimage_cache.h"
#include "render/cache/image_loader.h"
#include "services/standalone/standalone_dicom_database.h"
#include "services/standalone/standalone_dicom_import_service.h"
#include "tests/support/dicom_factory.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentMap>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <malloc.h>

namespace {

constexpr int kSlices = 300;
constexpr double kMiB = 1024.0 * 1024.0;

int seriesCount()
{
    const int given = qEnvironmentVariableIntValue("VELMORA_BENCH_SERIES");
    return given > 0 ? given : 8;
}

double statusMiB(const char* field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1.0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(qstrlen(field)).trimmed().split(' ').value(0).toDouble() / 1024.0;
    }
    return -1.0;
}

// Runs the event loop until the pool has been idle for a while and no thumbnail is rendering.
void waitForQuiet(const app::standalone::controllers::StandaloneAppController& controller, qint64 quietMs)
{
    QElapsedTimer quiet;
    quiet.start();
    QElapsedTimer total;
    total.start();
    while (quiet.elapsed() < quietMs) {
        if (total.elapsed() > 60 * 60 * 1000)
            throw std::runtime_error("the prefetch did not end within an hour");
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (common::utils::workPool()->activeThreadCount() > 0 || controller.isRenderingThumbnails()
            || controller.pendingLibraryTaskCount() > 0)
            quiet.restart();
    }
}

void BM_LibraryMemory(benchmark::State& state)
{
    const int series = seriesCount();
    QTemporaryDir work;
    const QString source = work.filePath(QStringLiteral("source"));
    QElapsedTimer timer;
    timer.start();
    velmora::bench::writeCtStudyFolder(source, series, 512, [](int) { return kSlices; });
    std::printf("%d series of %d slices of 512 x 512 generated in %.1f s\n", series, kSlices, timer.elapsed() / 1000.0);
    // The generator's freed buffers stay in the process's heap arenas; handed back, they are not
    // counted as the viewer's memory.
    malloc_trim(0);

    const std::int64_t physical = render::cache::physicalMemoryBytes();
    render::cache::CacheBudgets budgets = render::cache::cacheBudgetsForMemory(physical);
    if (const int mib = qEnvironmentVariableIntValue("VELMORA_BENCH_CACHE_MIB"); mib > 0)
        budgets.imageBytes = std::int64_t(mib) * 1024 * 1024;
    render::cache::applyCacheBudgets(budgets);
    const double pixelBytes = double(series) * kSlices * 512 * 512 * 2;

    const QString library = work.filePath(QStringLiteral("library"));
    QDir().mkpath(library + QStringLiteral("/home"));
    qputenv("HOME", QFile::encodeName(library + QStringLiteral("/home")));
    services::standalone::StandaloneDicomDatabase::instance().setDatabasePath(library + QStringLiteral("/library.sqlite"));

    double startMiB = 0, idleMiB = 0, peakMiB = 0, imageCacheMiB = 0, frameCacheMiB = 0, seconds = 0;
    for (auto _ : state) {
        app::standalone::controllers::StandaloneAppController controller(qApp);
        controller.launch();
        waitForQuiet(controller, 500);
        startMiB = statusMiB("VmRSS:");
        QElapsedTimer clock;
        clock.start();
        controller.importSelectedPaths({source});
        waitForQuiet(controller, 2000);
        seconds = clock.elapsed() / 1000.0;
        idleMiB = statusMiB("VmRSS:");
        peakMiB = statusMiB("VmHWM:");
        imageCacheMiB = render::cache::IImageCache::instance().getCacheSize() / kMiB;
        frameCacheMiB = data::dicom::cache::Cache::instance().getCacheSize() / kMiB;
        state.SetIterationTime(seconds);
    }
    const double budgetMiB = budgets.totalBytes() / kMiB;
    state.counters["idle_rss_mib"] = idleMiB;
    state.counters["peak_rss_mib"] = peakMiB;
    state.counters["idle_per_pixels"] = idleMiB * kMiB / pixelBytes;
    state.counters["peak_per_pixels"] = peakMiB * kMiB / pixelBytes;
    state.counters["idle_per_memory"] = idleMiB * kMiB / double(physical);
    state.counters["peak_per_memory"] = peakMiB * kMiB / double(physical);
    state.counters["budget_mib"] = budgetMiB;
    state.counters["image_cache_mib"] = imageCacheMiB;
    state.counters["frame_cache_mib"] = frameCacheMiB;
    double load[1] = {-1.0};
    getloadavg(load, 1);
    state.counters["load_avg"] = load[0];
    std::printf("library %.0f MiB of pixels, physical memory %.0f MiB; budgets: images %.0f, volumes %.0f, frames %.0f, "
                "data sets %.0f MiB (all %.0f MiB)\n"
                "resident before the import %.0f MiB, idle after the prefetch %.0f MiB, peak %.0f MiB "
                "(import and prefetch %.0f s); image cache %.0f MiB, frame cache %.0f MiB\n"
                "idle <= budget + 400 MB: %s; peak <= half the memory: %s; load average %.1f\n",
                pixelBytes / kMiB, physical / kMiB, budgets.imageBytes / kMiB, budgets.volumeBytes / kMiB,
                budgets.frameBytes / kMiB, budgets.dataSetBytes / kMiB, budgetMiB, startMiB, idleMiB, peakMiB,
                seconds, imageCacheMiB, frameCacheMiB, idleMiB <= budgetMiB + 400 ? "yes" : "no",
                peakMiB * kMiB <= physical / 2.0 ? "yes" : "no", load[0]);
}

// Six series shown at once, as a grid of six cells shows them (each cell holding its one slice),
// every series decoded whole into the block laid out as its volume, as a shown stack decodes it, with
// the image cache's budget at two and a half series: the cache evicts slices of every series while
// each block lives on through its shown slice. Prints the resident memory once all are decoded and
// the cache has evicted down to its budget, beside the cache's own bytes (series of
// VELMORA_BENCH_SHOWN_SLICES slices of 512 x 512, 300 by default).
void BM_ShownSeriesBeyondTheImageCache(benchmark::State& state)
{
    constexpr int kSeries = 6;
    const int slices = qEnvironmentVariableIntValue("VELMORA_BENCH_SHOWN_SLICES") > 0
                           ? qEnvironmentVariableIntValue("VELMORA_BENCH_SHOWN_SLICES")
                           : kSlices;
    QTemporaryDir work;
    const QString source = work.filePath(QStringLiteral("source"));
    velmora::bench::writeCtStudyFolder(source, kSeries, 512, [slices](int) { return slices; });
    malloc_trim(0);
    std::vector<QList<QString>> series;
    for (int r = 0; r < kSeries; ++r) {
        QList<QString> ids;
        const QDir folder(QStringLiteral("%1/series%2").arg(source).arg(r));
        for (const QString& name : folder.entryList(QDir::Files, QDir::Name))
            ids.append(data::dicom::wadouri::buildFileImageId(folder.filePath(name), 1));
        series.push_back(ids);
    }
    render::cache::IImageCache& cache = render::cache::IImageCache::instance();
    double residentMiB = 0, cacheMiB = 0, budgetMiB = 0, seconds = 0;
    for (auto _ : state) {
        cache.purgeCache();
        std::vector<render::cache::IImage> shown;
        std::vector<QFuture<std::shared_ptr<const void>>> layouts; // each cell's stack holds its layout
        QElapsedTimer clock;
        clock.start();
        for (const QList<QString>& ids : series) {
            const QFuture<std::shared_ptr<const void>> laidOut =
                render::cache::layOutSeriesSlots(ids, data::dicom::loaders::ImageRequestIntent::Prefetch);
            while (!laidOut.isFinished())
                QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            layouts.push_back(laidOut);
            const QList<QFuture<render::cache::IImage>> loads =
                render::cache::loadAndCacheIImages(ids, data::dicom::loaders::ImageRequestIntent::Prefetch);
            for (const QFuture<render::cache::IImage>& load : loads) {
                while (!load.isFinished())
                    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            }
            if (loads.last().resultCount() > 0)
                shown.push_back(loads.last().result());
            // The budget once the first series is in: two and a half series' slices.
            if (budgetMiB == 0) {
                budgetMiB = cache.getCacheSize() * 2.5 / (1024.0 * 1024.0);
                cache.setMaxCacheSize(std::int64_t(budgetMiB * 1024 * 1024));
            }
        }
        velmora::bench::drainLoads();
        seconds = clock.elapsed() / 1000.0;
        residentMiB = statusMiB("VmRSS:");
        cacheMiB = cache.getCacheSize() / kMiB;
        state.SetIterationTime(seconds);
        shown.clear();
        layouts.clear();
        cache.purgeCache();
        cache.setMaxCacheSize(render::cache::IImageCache::kDefaultMaxCacheSize);
    }
    state.counters["resident_mib"] = residentMiB;
    state.counters["image_cache_mib"] = cacheMiB;
    double load[1] = {-1.0};
    getloadavg(load, 1);
    std::printf("six series of %d slices of 512 x 512 shown, each decoded whole into its laid-out block; image cache "
                "budget %.0f MiB: resident %.0f MiB, image cache %.0f MiB; load average %.1f\n",
                slices, budgetMiB, residentMiB, cacheMiB, load[0]);
}

} // namespace

BENCHMARK(BM_LibraryMemory)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_ShownSeriesBeyondTheImageCache)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
