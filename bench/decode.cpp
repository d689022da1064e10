// Decoding a CT series into display images through the decode queue, against plain
// GDCM decoding of the same files one after another on one thread.
//
// For each transfer syntax a 512x512 series (200 slices; VELMORA_BENCH_SLICES
// overrides) is written once into a temporary folder. Every pass starts from cold caches
// (image, frame, data-set and metadata caches emptied; the files stay in the OS page cache
// for both sides). The first pass of each side is reported apart from the measured ones.

#include "bench/support/phantom.h"
#include "data/dicom/cache/frame_cache.h"
#include "data/dicom/future_utils.h"
#include "data/dicom/image_id.h"
#include "data/dicom/metadata/metadata_manager.h"
#include "data/dicom/wadouri/data_set_cache_manager.h"
#include "render/cache/iimage_cache.h"
#include "render/cache/image_loader.h"
#include "tests/support/dicom_factory.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>
#include <QThreadPool>

#include <gdcmImageReader.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <random>
#include <sys/resource.h>
#include <string>
#include <thread>
#include <vector>

using data::dicom::loaders::ImageRequestIntent;
using render::cache::IImage;
using namespace velmora::test;

namespace {

struct SyntaxUnderTest {
    const char* name;
    const char* uid;
};

const SyntaxUnderTest kSyntaxes[] = {
    {"uncompressed", ts::ExplicitVrLittleEndian},
    {"jpeg_lossless", ts::JpegLosslessSV1},
    {"jpeg_ls", ts::JpegLsLossless},
    {"rle", ts::Rle},
};

struct Series {
    QStringList paths;
    QList<QString> imageIds;
};

QTemporaryDir& seriesFolder()
{
    static QTemporaryDir folder;
    return folder;
}

const Series& seriesFor(const SyntaxUnderTest& syntax)
{
    static std::map<std::string, Series> written;
    auto it = written.find(syntax.name);
    if (it != written.end())
        return it->second;

    DicomImageOptions first = ctOptions();
    first.rows = 512;
    first.columns = 512;
    first.bitsStored = 12;
    first.pixelSigned = false;
    first.transferSyntaxUid = QString::fromLatin1(syntax.uid);
    std::mt19937 random(12345);
    const QString folder = seriesFolder().path() + QLatin1Char('/') + QLatin1String(syntax.name);
    const std::vector<DicomFile> files =
        writeDicomSeries(folder, first, velmora::bench::sliceCount(200), 1.25, QStringLiteral("ct"),
                         [&](int slice, DicomImageOptions& options) {
                             options.pixelValues = velmora::bench::phantomSlice(512, slice, random);
                         });
    Series series;
    for (const DicomFile& file : files) {
        series.paths.append(file.path);
        series.imageIds.append(data::dicom::wadouri::buildFileImageId(file.path, 1));
    }
    return written.emplace(syntax.name, std::move(series)).first->second;
}

void emptyCaches()
{
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
    render::cache::IImageCache::instance().purgeCache();
    data::dicom::cache::Cache::instance().purgeCache();
    data::dicom::wadouri::DataSetCacheManager::instance().purge();
    data::dicom::MetaDataManager::instance().purge();
}

double processCpuMilliseconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// Runs the GUI event loop until every future has finished; false when one failed.
bool waitForAll(const QList<QFuture<IImage>>& futures)
{
    for (const QFuture<IImage>& future : futures) {
        while (!future.isFinished())
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    for (const QFuture<IImage>& future : futures) {
        if (data::dicom::futures::failureOf(future))
            return false;
    }
    return true;
}

// Minor page faults of the process so far: first writes to fresh memory, which cost far more
// than the decoding on some machines.
double minorPageFaults()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_minflt);
}

// Seconds to decode every file with gdcm::ImageReader, one after another. Each image
// gets a buffer of its own that stays alive to the end, as the decoded images do in
// the image cache; reusing one buffer would leave out the cost of fresh memory. The
// caller frees them after measuring, as the queue's images are freed outside its measure.
double decodeWithPlainGdcm(const Series& series, std::vector<std::vector<char>>& images)
{
    images.reserve(size_t(series.paths.size()));
    QElapsedTimer timer;
    timer.start();
    for (const QString& path : series.paths) {
        gdcm::ImageReader reader;
        const QByteArray name = path.toLocal8Bit();
        reader.SetFileName(name.constData());
        if (!reader.Read())
            return -1.0;
        const gdcm::Image& image = reader.GetImage();
        std::vector<char>& buffer = images.emplace_back(image.GetBufferLength());
        if (!image.GetBuffer(buffer.data()))
            return -1.0;
        benchmark::DoNotOptimize(buffer.data());
    }
    return timer.nsecsElapsed() / 1e9;
}

// Seconds for `threads` threads decoding the series with gdcm::ImageReader at once, each taking
// every threads-th file into buffers of its own kept to the end: what this machine gives plain
// GDCM on that many cores, the ceiling for any decoder built on GDCM's codecs.
double decodeWithPlainGdcmOnThreads(const Series& series, int threads)
{
    std::vector<std::vector<std::vector<char>>> images{size_t(threads)};
    std::vector<char> ok(size_t(threads), 1);
    QElapsedTimer timer;
    timer.start();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (qsizetype i = t; i < series.paths.size(); i += threads) {
                gdcm::ImageReader reader;
                const QByteArray name = series.paths.at(i).toLocal8Bit();
                reader.SetFileName(name.constData());
                if (!reader.Read()) {
                    ok[size_t(t)] = 0;
                    return;
                }
                const gdcm::Image& image = reader.GetImage();
                std::vector<char>& buffer = images[size_t(t)].emplace_back(image.GetBufferLength());
                if (!image.GetBuffer(buffer.data())) {
                    ok[size_t(t)] = 0;
                    return;
                }
                benchmark::DoNotOptimize(buffer.data());
            }
        });
    }
    for (std::thread& worker : workers)
        worker.join();
    const double seconds = timer.nsecsElapsed() / 1e9;
    return std::find(ok.begin(), ok.end(), 0) == ok.end() ? seconds : -1.0;
}

struct Figures {
    double pipelineFps = 0.0;
    double gdcmFps = 0.0;
    // Processor time per frame over all threads: the work each side does, which a machine shared
    // with other loads hides in the rates.
    double pipelineCpuMs = 0.0;
    double gdcmCpuMs = 0.0;
    double pipelineFaults = 0.0; // minor page faults per frame
    double gdcmFaults = 0.0;
    double displayMs = 0.0;
    double backgroundMs = 0.0;
    // The first pass of each side, apart.
    double firstPipelineFps = 0.0;
    double firstGdcmFps = 0.0;
    // Plain GDCM on as many threads as the queue has slots.
    double parallelGdcmFps = 0.0;
};

// At namespace scope and before the printer, so it outlives the printer at exit.
std::map<std::string, Figures> figureTable;

std::map<std::string, Figures>& figures()
{
    return figureTable;
}

// Printed once at exit, after Google Benchmark's own report.
struct SummaryPrinter {
    ~SummaryPrinter()
    {
        if (figures().empty())
            return;
        // The queue runs at most six loads at once: that, or the core count, is the most it can gain.
        const int parallel = std::min(6, QThread::idealThreadCount());
        const std::string perSlot = "ratio / " + std::to_string(parallel);
        const std::string threadsPerSlot = "gdcm x" + std::to_string(parallel) + " " + perSlot;
        std::printf("\n%-14s %14s %14s %8s %12s %14s %16s %16s %16s %14s %14s %18s %20s\n", "syntax", "queue fps",
                    "plain gdcm fps", "ratio", perSlot.c_str(), "display ms", "background ms", "queue cpu ms/f",
                    "gdcm cpu ms/f", "queue faults/f", "gdcm faults/f", "first pass ratio", threadsPerSlot.c_str());
        for (const SyntaxUnderTest& syntax : kSyntaxes) {
            const auto it = figures().find(syntax.name);
            if (it == figures().end())
                continue;
            const Figures& f = it->second;
            const double ratio = f.gdcmFps > 0 ? f.pipelineFps / f.gdcmFps : 0.0;
            const double firstRatio = f.firstGdcmFps > 0 ? f.firstPipelineFps / f.firstGdcmFps : 0.0;
            const double threadsRatio = f.gdcmFps > 0 ? f.parallelGdcmFps / f.gdcmFps : 0.0;
            std::printf("%-14s %14.1f %14.1f %8.2f %12.2f %14.1f %16.1f %16.2f %16.2f %14.0f %14.0f %18.2f %20.2f\n",
                        syntax.name, f.pipelineFps, f.gdcmFps, ratio, ratio / parallel, f.displayMs, f.backgroundMs,
                        f.pipelineCpuMs, f.gdcmCpuMs, f.pipelineFaults, f.gdcmFaults, firstRatio,
                        threadsRatio / parallel);
        }
        std::printf("ratio / min(6, %d cores): goal >= 0.9 for every syntax (passes after the first of each side)\n",
                    QThread::idealThreadCount());
        std::printf("last column: plain GDCM on as many threads at once, the same way: the machine's own ceiling\n");
        double load[3] = {0.0, 0.0, 0.0};
        if (getloadavg(load, 3) == 3)
            std::printf("load average at the end: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    }
};
SummaryPrinter summaryPrinter;

// One pass of each side over the series: plain GDCM, then the queue from cold caches.
struct Pass {
    bool ok = false;
    const char* error = nullptr;
    double gdcmSeconds = 0.0;
    double parallelGdcmSeconds = 0.0;
    double queueSeconds = 0.0;
    double gdcmCpu = 0.0;
    double queueCpu = 0.0;
    double gdcmFaults = 0.0;
    double queueFaults = 0.0;
};

Pass runPass(const Series& series)
{
    Pass pass;
    std::vector<std::vector<char>> plainImages;
    const double plainCpuStart = processCpuMilliseconds();
    const double plainFaultsStart = minorPageFaults();
    pass.gdcmSeconds = decodeWithPlainGdcm(series, plainImages);
    pass.gdcmCpu = processCpuMilliseconds() - plainCpuStart;
    pass.gdcmFaults = minorPageFaults() - plainFaultsStart;
    plainImages.clear();
    if (pass.gdcmSeconds < 0.0) {
        pass.error = "plain GDCM could not decode the series";
        return pass;
    }

    pass.parallelGdcmSeconds = decodeWithPlainGdcmOnThreads(series, std::min(6, QThread::idealThreadCount()));
    if (pass.parallelGdcmSeconds < 0.0) {
        pass.error = "plain GDCM could not decode the series on several threads";
        return pass;
    }

    emptyCaches();
    QElapsedTimer timer;
    timer.start();
    const double queueCpuStart = processCpuMilliseconds();
    const double queueFaultsStart = minorPageFaults();
    const QList<QFuture<IImage>> futures =
        render::cache::loadAndCacheIImages(series.imageIds, ImageRequestIntent::Prefetch);
    const bool ok = waitForAll(futures);
    pass.queueSeconds = timer.nsecsElapsed() / 1e9;
    pass.queueCpu = processCpuMilliseconds() - queueCpuStart;
    pass.queueFaults = minorPageFaults() - queueFaultsStart;
    if (!ok) {
        pass.error = "the decode queue failed an image";
        return pass;
    }
    pass.ok = true;
    return pass;
}

void decodeSeries(benchmark::State& state, SyntaxUnderTest syntax)
{
    const Series& series = seriesFor(syntax);
    const double frames = double(series.imageIds.size());
    Figures& f = figures()[syntax.name];

    // The first pass of each side pays what a process pays once (pool threads started, the
    // allocator's first pages, codec set-up); it is reported apart, and the ratio is taken over the
    // passes after it.
    const Pass first = runPass(series);
    if (!first.ok) {
        state.SkipWithError(first.error);
        return;
    }
    f.firstPipelineFps = frames / first.queueSeconds;
    f.firstGdcmFps = frames / first.gdcmSeconds;
    emptyCaches();

    Pass total;
    for (auto _ : state) {
        const Pass pass = runPass(series);
        if (!pass.ok) {
            state.SkipWithError(pass.error);
            return;
        }
        total.gdcmSeconds += pass.gdcmSeconds;
        total.parallelGdcmSeconds += pass.parallelGdcmSeconds;
        total.queueSeconds += pass.queueSeconds;
        total.gdcmCpu += pass.gdcmCpu;
        total.queueCpu += pass.queueCpu;
        total.gdcmFaults += pass.gdcmFaults;
        total.queueFaults += pass.queueFaults;
        state.SetIterationTime(pass.queueSeconds);
    }
    const double decoded = frames * double(state.iterations());
    f.pipelineFps = decoded / total.queueSeconds;
    f.gdcmFps = decoded / total.gdcmSeconds;
    f.parallelGdcmFps = decoded / total.parallelGdcmSeconds;
    f.pipelineCpuMs = total.queueCpu / decoded;
    f.gdcmCpuMs = total.gdcmCpu / decoded;
    f.pipelineFaults = total.queueFaults / decoded;
    f.gdcmFaults = total.gdcmFaults / decoded;
    state.counters["queue_fps"] = f.pipelineFps;
    state.counters["gdcm_fps"] = f.gdcmFps;
    state.counters["ratio"] = f.pipelineFps / f.gdcmFps;
    state.counters["ratio_per_slot"] = f.pipelineFps / f.gdcmFps / std::min(6, QThread::idealThreadCount());
    state.counters["first_pass_ratio"] = f.firstPipelineFps / f.firstGdcmFps;
    state.counters["plain_gdcm_threads_per_slot"] =
        f.parallelGdcmFps / f.gdcmFps / std::min(6, QThread::idealThreadCount());
    emptyCaches();
}

// Time until the last slice, asked for with the Display intent, is ready while a
// Background batch of the whole series waits ahead of it.
void displayWhileBackground(benchmark::State& state, SyntaxUnderTest syntax)
{
    const Series& series = seriesFor(syntax);
    double displaySeconds = 0.0;
    double backgroundSeconds = 0.0;
    for (auto _ : state) {
        emptyCaches();
        QElapsedTimer timer;
        timer.start();
        const QList<QFuture<IImage>> background =
            render::cache::loadAndCacheIImages(series.imageIds, ImageRequestIntent::Background);
        const QFuture<IImage> display =
            render::cache::loadAndCacheIImage(series.imageIds.last(), ImageRequestIntent::Display);
        const bool displayOk = waitForAll({display});
        const double untilDisplay = timer.nsecsElapsed() / 1e9;
        const bool backgroundOk = waitForAll(background);
        const double untilAll = timer.nsecsElapsed() / 1e9;
        if (!displayOk || !backgroundOk) {
            state.SkipWithError("the decode queue failed an image");
            return;
        }
        displaySeconds += untilDisplay;
        backgroundSeconds += untilAll;
        state.SetIterationTime(untilDisplay);
    }
    const double iterations = double(state.iterations());
    Figures& f = figures()[syntax.name];
    f.displayMs = displaySeconds / iterations * 1e3;
    f.backgroundMs = backgroundSeconds / iterations * 1e3;
    state.counters["display_ms"] = f.displayMs;
    state.counters["whole_batch_ms"] = f.backgroundMs;
    emptyCaches();
}

const bool registered = [] {
    for (const SyntaxUnderTest& syntax : kSyntaxes) {
        benchmark::RegisterBenchmark((std::string("DecodeSeries/") + syntax.name).c_str(), decodeSeries, syntax)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(3);
        benchmark::RegisterBenchmark((std::string("DisplayWhileBackground/") + syntax.name).c_str(),
                                     displayWhileBackground, syntax)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(3);
    }
    return true;
}();

} // namespace

