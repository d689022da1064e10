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
#include "render/cache/cache_budgets.h"
#include "render/cache/iimage_cache.h"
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
#include <stdexcept>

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

} // namespace

BENCHMARK(BM_LibraryMemory)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
