// Building one volume from a 512x512 CT series (300 slices; VELMORA_BENCH_SLICES
// overrides) from cold caches with 1, 2 and all cores in the thread pool, against two
// baselines of plain gdcm::ImageReader on one thread:
// - decode only: every file decoded into one reused buffer (no fresh memory at all);
// - fair: every file decoded and its rescaled values written into one volume buffer of the
//   volume's voxel type (float for this CT), allocated afresh for every pass the way the build
//   allocates its volume (one mapping, transparent huge pages where the kernel offers them): the
//   least any viewer must do to hold the volume.
//
// Each pass empties the volume, image, frame, data-set and metadata caches first (the files
// stay in the OS page cache for both sides). The first pass of each case is reported apart; the
// times are medians of the passes after it. Peak memory is the process's VmHWM, reset through
// /proc/self/clear_refs before each measurement: it is process-wide, so it includes everything
// else the process holds at that moment.

#include "bench/support/cold_caches.h"
#include "bench/support/ct_series_files.h"
#include "bench/support/pass_figures.h"
#include "bench/support/phantom.h"
#include "bench/support/wait_on_event_loop.h"
#include "common/utils/work_pool.h"
#include "data/dicom/cache/frame_cache.h"
#include "data/dicom/future_utils.h"
#include "data/dicom/image_id.h"
#include "data/dicom/metadata/metadata_manager.h"
#include "data/dicom/wadouri/data_set_cache_manager.h"
#include "render/cache/create_and_cache_volume.h"
#include "render/cache/iimage_cache.h"
#include "render/cache/iimage_volume_cache.h"
#include "render/cache/voxel_buffer.h"
#include "tests/support/dicom_factory.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <QThreadPool>

#include <gdcmImageReader.h>

#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

using render::cache::IImageVolume;
using namespace velmora::test;

namespace {

using Series = velmora::bench::CtSeriesFiles;

const Series& series()
{
    return velmora::bench::ctSeriesFiles();
}

// Resets VmHWM to the current resident size (Linux 4.0 and later).
bool resetPeakResident()
{
    QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
    return clearRefs.open(QIODevice::WriteOnly) && clearRefs.write("5") == 1;
}

void emptyCaches()
{
    velmora::bench::emptyViewerCaches();
}

struct BuildFigures {
    double seconds = 0.0;      // per volume, median of the passes after the first
    double firstSeconds = 0.0; // the first pass
    double startMiB = 0.0;     // resident size when the build started
    double peakMiB = 0.0;
};

struct Figures {
    double decodeSeconds = 0.0; // per series, plain GDCM into a reused buffer
    double decodeFirstSeconds = 0.0;
    double decodePeakMiB = 0.0;
    double fairSeconds = 0.0; // per series, plain GDCM into a fresh volume buffer
    double fairFirstSeconds = 0.0;
    double fairPeakMiB = 0.0;
    double volumeMiB = 0.0;
    std::map<int, BuildFigures> builds; // by thread count
    std::string load;
};

Figures figureTable;

// Printed once at exit, after Google Benchmark's own report.
struct SummaryPrinter {
    ~SummaryPrinter()
    {
        const Figures& f = figureTable;
        if (f.builds.empty() || f.decodeSeconds <= 0.0 || f.fairSeconds <= 0.0 || f.volumeMiB <= 0.0)
            return;
        std::printf("\nvolume of %d slices, 512x512: %.1f MiB of voxels; %d cores; medians of the passes after the "
                    "first\n",
                    velmora::bench::sliceCount(300), f.volumeMiB, QThread::idealThreadCount());
        std::printf("%-34s %10s %14s %14s %12s\n", "", "wall ms", "first pass ms", "peak RSS MiB", "x volume");
        std::printf("%-34s %10.1f %14.1f %14.1f %12.2f\n", "decode only (plain GDCM, 1 thread)", f.decodeSeconds * 1e3,
                    f.decodeFirstSeconds * 1e3, f.decodePeakMiB, f.decodePeakMiB / f.volumeMiB);
        std::printf("%-34s %10.1f %14.1f %14.1f %12.2f\n", "fair baseline (GDCM into volume)", f.fairSeconds * 1e3,
                    f.fairFirstSeconds * 1e3, f.fairPeakMiB, f.fairPeakMiB / f.volumeMiB);
        for (const auto& [threads, b] : f.builds) {
            const QString name = QStringLiteral("volume build, %1 thread(s)").arg(threads);
            std::printf("%-34s %10.1f %14.1f %14.1f %12.2f\n", qPrintable(name), b.seconds * 1e3, b.firstSeconds * 1e3,
                        b.peakMiB, b.peakMiB / f.volumeMiB);
        }
        std::printf("\n%-10s %14s %20s %16s %18s %18s\n", "threads", "build / fair", "first: build / fair",
                    "build / decode", "peak RSS / volume", "growth / volume");
        for (const auto& [threads, b] : f.builds) {
            std::printf("%-10d %14.2f %20.2f %16.2f %18.2f %18.2f\n", threads, b.seconds / f.fairSeconds,
                        b.firstSeconds / f.fairFirstSeconds, b.seconds / f.decodeSeconds, b.peakMiB / f.volumeMiB,
                        (b.peakMiB - b.startMiB) / f.volumeMiB);
        }
        std::printf("goals: build / fair <= 1.5 (1 thread), peak RSS / volume <= 2.0; peak RSS is VmHWM of the whole "
                    "process; measured at %s\n",
                    f.load.c_str());
    }
};
SummaryPrinter summaryPrinter;

// Decodes one file with plain gdcm::ImageReader into the buffer; false when GDCM fails.
bool decodeWithGdcm(const QString& path, std::vector<char>& buffer, double& slope, double& intercept)
{
    gdcm::ImageReader reader;
    const QByteArray name = path.toLocal8Bit();
    reader.SetFileName(name.constData());
    if (!reader.Read())
        return false;
    const gdcm::Image& image = reader.GetImage();
    buffer.resize(image.GetBufferLength());
    slope = image.GetSlope();
    intercept = image.GetIntercept();
    return image.GetBuffer(buffer.data());
}

// One pass of plain GDCM on one thread; seconds, or negative when GDCM failed. Decode only: every
// file into one reused buffer. Into the volume (the fair baseline): each file's rescaled values
// written straight into one volume buffer allocated afresh, as the build allocates its volume.
double plainGdcmPass(const Series& s, bool intoVolume, std::vector<char>& buffer)
{
    const size_t sliceValues = 512 * 512;
    QElapsedTimer timer;
    timer.start();
    std::shared_ptr<render::cache::VoxelBuffer> volume;
    if (intoVolume)
        volume = render::cache::VoxelBuffer::allocate(std::int64_t(sizeof(float) * sliceValues) * s.paths.size());
    for (qsizetype k = 0; k < s.paths.size(); ++k) {
        double slope = 1.0;
        double intercept = 0.0;
        if (!decodeWithGdcm(s.paths.at(k), buffer, slope, intercept) || buffer.size() < sliceValues * 2)
            return -1.0;
        if (!volume)
            continue;
        float* target = reinterpret_cast<float*>(volume->data()) + size_t(k) * sliceValues;
        for (size_t i = 0; i < sliceValues; ++i) {
            quint16 raw;
            std::memcpy(&raw, buffer.data() + 2 * i, 2);
            target[i] = float(double(raw) * slope + intercept);
        }
    }
    benchmark::DoNotOptimize(buffer.data());
    benchmark::DoNotOptimize(volume.get());
    return timer.nsecsElapsed() / 1e9;
}

void plainGdcm(benchmark::State& state, bool intoVolume)
{
    const Series& s = series();
    emptyCaches();
    std::vector<char> buffer;
    const double first = plainGdcmPass(s, intoVolume, buffer);
    if (first < 0.0) {
        state.SkipWithError("plain GDCM could not decode a file");
        return;
    }
    std::vector<double> passes;
    qint64 peakKb = 0;
    for (auto _ : state) {
        std::vector<char>().swap(buffer);
        emptyCaches();
        resetPeakResident();
        const double elapsed = plainGdcmPass(s, intoVolume, buffer);
        if (elapsed < 0.0) {
            state.SkipWithError("plain GDCM could not decode a file");
            return;
        }
        passes.push_back(elapsed);
        peakKb = std::max<qint64>(peakKb, velmora::bench::statusKb("VmHWM"));
        state.SetIterationTime(elapsed);
    }
    double& median = intoVolume ? figureTable.fairSeconds : figureTable.decodeSeconds;
    double& firstSeconds = intoVolume ? figureTable.fairFirstSeconds : figureTable.decodeFirstSeconds;
    double& peakMiB = intoVolume ? figureTable.fairPeakMiB : figureTable.decodePeakMiB;
    median = velmora::bench::median(passes);
    firstSeconds = first;
    peakMiB = peakKb / 1024.0;
    state.counters["frames_per_s"] = double(s.paths.size()) / median;
    state.counters["peak_rss_MiB"] = peakMiB;
}

// One build from cold caches; seconds, or negative when it failed.
double buildPass(const Series& s, std::int64_t* volumeBytes)
{
    static int n = 0;
    QElapsedTimer timer;
    timer.start();
    const QFuture<IImageVolume> future =
        render::cache::createAndCacheVolume(QStringLiteral("bench:series%1").arg(n++), s.imageIds);
    velmora::bench::waitOnEventLoop(future);
    const double elapsed = timer.nsecsElapsed() / 1e9;
    if (data::dicom::futures::failureOf(future))
        return -1.0;
    *volumeBytes = future.result().sizeInBytes;
    return elapsed;
}

// Argument: threads in the pool; 0 means every core.
void buildVolume(benchmark::State& state)
{
    const Series& s = series();
    const int threads = state.range(0) > 0 ? int(state.range(0)) : QThread::idealThreadCount();
    QThreadPool* pool = common::utils::workPool();
    const int previousThreads = pool->maxThreadCount();
    pool->setMaxThreadCount(threads);
    std::int64_t volumeBytes = 0;
    emptyCaches();
    const double first = buildPass(s, &volumeBytes);
    if (first < 0.0) {
        state.SkipWithError("the volume build failed");
        pool->setMaxThreadCount(previousThreads);
        return;
    }
    std::vector<double> passes;
    qint64 startKb = 0;
    qint64 peakKb = 0;
    for (auto _ : state) {
        emptyCaches();
        resetPeakResident();
        startKb = std::max<qint64>(startKb, velmora::bench::statusKb("VmRSS"));
        const double elapsed = buildPass(s, &volumeBytes);
        if (elapsed < 0.0) {
            state.SkipWithError("the volume build failed");
            pool->setMaxThreadCount(previousThreads);
            return;
        }
        peakKb = std::max<qint64>(peakKb, velmora::bench::statusKb("VmHWM"));
        passes.push_back(elapsed);
        state.SetIterationTime(elapsed);
    }
    emptyCaches();
    pool->setMaxThreadCount(previousThreads);
    Figures& f = figureTable;
    BuildFigures& b = f.builds[threads];
    b.seconds = velmora::bench::median(passes);
    b.firstSeconds = first;
    b.startMiB = startKb / 1024.0;
    b.peakMiB = peakKb / 1024.0;
    f.volumeMiB = volumeBytes / 1048576.0;
    f.load = velmora::bench::loadAverageText();
    state.counters["threads"] = threads;
    state.counters["frames_per_s"] = double(s.imageIds.size()) / b.seconds;
    state.counters["peak_x_volume"] = b.peakMiB / f.volumeMiB;
    if (f.fairSeconds > 0.0)
        state.counters["x_fair"] = b.seconds / f.fairSeconds;
    if (f.decodeSeconds > 0.0)
        state.counters["x_decode_only"] = b.seconds / f.decodeSeconds;
}

// Baselines first: the builds report their times as multiples of them.
BENCHMARK_CAPTURE(plainGdcm, DecodeOnly, false)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(plainGdcm, FairBaselineIntoVolume, true)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(buildVolume)
    ->Name("VolumeBuildColdCaches")
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(2)
    ->Arg(0)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

} // namespace
