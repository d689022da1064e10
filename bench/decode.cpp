// Decoding a CT series into display images through the decode queue, beside plain GDCM
// decoding the same files, measured side by side in one run.
//
// For each transfer syntax a 512x512 series (200 slices; VELMORA_BENCH_SLICES overrides) is
// written once into a temporary folder. Each pass, in turn:
// - plain gdcm::ImageReader on one thread;
// - plain GDCM in as many separate processes as the queue has slots (children of this program,
//   started once and kept, each decoding every n-th file): what the machine gives GDCM's codecs
//   without sharing one process's allocator and locks, the goal's baseline;
// - plain GDCM on as many threads in this process;
// - for uncompressed and RLE, the least a viewer must do: the pixel bytes read from each file into
//   a fresh buffer of the decoded size, on as many threads;
// - the decode queue from cold caches (image, frame, data-set and metadata caches emptied).
// Every side keeps its images to the end of its pass, as the image cache does, and frees them
// outside its measure. Before the queue's pass its kept image blocks are given back to the
// allocator, so both sides start each pass with the allocator as the last pass left it and no
// memory set aside. The GUI thread sleeps between events while the queue works, as the viewer's
// does; its own processor time is printed too, as it delivers every load's outcome, one after
// another. The files stay in the OS page cache for all. The first pass is reported apart; the figures
// are medians over the passes after it.

#include "bench/support/pass_figures.h"
#include "bench/support/phantom.h"
#include "bench/support/wait_on_event_loop.h"
#include "common/utils/allocator_tuning.h"
#include "common/utils/work_pool.h"
#include "data/dicom/cache/frame_cache.h"
#include "data/dicom/future_utils.h"
#include "data/dicom/image_id.h"
#include "data/dicom/metadata/metadata_manager.h"
#include "data/dicom/wadouri/data_set_cache_manager.h"
#include "render/cache/iimage_cache.h"
#include "render/cache/image_loader.h"
#include "render/cache/voxel_buffer.h"
#include "tests/support/dicom_factory.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QThreadPool>

#include <gdcmImageReader.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

using data::dicom::loaders::ImageRequestIntent;
using render::cache::IImage;
using namespace velmora::test;

namespace {

constexpr int kPasses = 5; // counted passes after the first

struct SyntaxUnderTest {
    const char* name;
    const char* uid;
    bool bytesBaseline; // the pixel-bytes-only baseline applies
};

const SyntaxUnderTest kSyntaxes[] = {
    {"uncompressed", ts::ExplicitVrLittleEndian, true},
    {"jpeg_lossless", ts::JpegLosslessSV1, false},
    {"jpeg_ls", ts::JpegLsLossless, false},
    {"rle", ts::Rle, true},
};

// The queue's slots, or the cores when fewer: the parallel baselines run that many at once.
int slotCount()
{
    return std::min(6, QThread::idealThreadCount());
}

// ---- plain GDCM, shared by this process and its children ------------------------------------

// Decodes the files with gdcm::ImageReader into buffers of their own, kept in `images`; false
// when GDCM fails one.
bool decodeFiles(const std::vector<std::string>& paths, size_t first, size_t step,
                 std::vector<std::vector<char>>& images)
{
    for (size_t i = first; i < paths.size(); i += step) {
        gdcm::ImageReader reader;
        reader.SetFileName(paths[i].c_str());
        if (!reader.Read())
            return false;
        const gdcm::Image& image = reader.GetImage();
        std::vector<char>& buffer = images.emplace_back(image.GetBufferLength());
        if (!image.GetBuffer(buffer.data()))
            return false;
        benchmark::DoNotOptimize(buffer.data());
    }
    return true;
}

// A child process of plain GDCM: started with the file list in VELMORA_BENCH_DECODE_CHILD and
// its share ("index/count") in VELMORA_BENCH_DECODE_SHARE. Answers "ready", then decodes its
// share for every "go" line and answers "done 1" (or "done 0" when GDCM failed), freeing the
// images after answering; ends at the end of its input. Runs before main, so the child is plain
// GDCM and the allocator settings, nothing of Qt.
struct PlainGdcmChild {
    PlainGdcmChild()
    {
        const char* list = std::getenv("VELMORA_BENCH_DECODE_CHILD");
        const char* share = std::getenv("VELMORA_BENCH_DECODE_SHARE");
        if (!list || !share)
            return;
        common::utils::tuneAllocator(); // as the benchmark's own process
        unsigned index = 0;
        unsigned count = 1;
        if (std::sscanf(share, "%u/%u", &index, &count) != 2 || count == 0)
            _exit(2);
        std::vector<std::string> paths;
        if (FILE* file = std::fopen(list, "r")) {
            char line[4096];
            while (std::fgets(line, sizeof line, file)) {
                std::string path(line);
                while (!path.empty() && (path.back() == '\n' || path.back() == '\r'))
                    path.pop_back();
                if (!path.empty())
                    paths.push_back(path);
            }
            std::fclose(file);
        }
        std::printf("ready\n");
        std::fflush(stdout);
        char command[64];
        while (std::fgets(command, sizeof command, stdin)) {
            std::vector<std::vector<char>> images;
            const bool ok = decodeFiles(paths, index, count, images);
            std::printf("done %d\n", ok ? 1 : 0);
            std::fflush(stdout);
        }
        _exit(0);
    }
};
PlainGdcmChild plainGdcmChild;

// ---- the series --------------------------------------------------------------------------------

struct Series {
    QStringList paths;
    QList<QString> imageIds;
    std::vector<std::string> nativePaths;
    // Where each file's pixel data value starts and how long it is (to the end of the file).
    std::vector<qint64> pixelOffsets;
    std::vector<qint64> pixelLengths;
    qint64 decodedFrameBytes = 0;
};

QTemporaryDir& seriesFolder()
{
    static QTemporaryDir folder;
    return folder;
}

// Offset of the Pixel Data value in an explicit VR little endian file: after (7FE0,0010), its VR
// (OB or OW), two reserved bytes and the 32-bit length. The group sorts last, so its first match is
// the element; the pixels come after it.
qint64 pixelValueOffset(const QByteArray& bytes)
{
    const QByteArray tag("\xE0\x7F\x10\x00", 4);
    for (qsizetype at = bytes.indexOf(tag); at >= 0; at = bytes.indexOf(tag, at + 1)) {
        const QByteArray vr = bytes.mid(at + 4, 2);
        if (vr == "OB" || vr == "OW")
            return at + 12;
    }
    return -1;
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
    series.decodedFrameBytes = qint64(512) * 512 * 2;
    for (const DicomFile& file : files) {
        series.paths.append(file.path);
        series.imageIds.append(data::dicom::wadouri::buildFileImageId(file.path, 1));
        series.nativePaths.push_back(QFile::encodeName(file.path).toStdString());
        QFile bytes(file.path);
        const QByteArray content = bytes.open(QIODevice::ReadOnly) ? bytes.readAll() : QByteArray();
        const qint64 offset = pixelValueOffset(content);
        series.pixelOffsets.push_back(offset);
        series.pixelLengths.push_back(offset < 0 ? 0 : content.size() - offset);
    }
    return written.emplace(syntax.name, std::move(series)).first->second;
}

// ---- the measured sides ------------------------------------------------------------------------

void emptyCaches()
{
    common::utils::workPool()->waitForDone();
    QCoreApplication::processEvents();
    render::cache::IImageCache::instance().purgeCache();
    data::dicom::cache::Cache::instance().purgeCache();
    data::dicom::wadouri::DataSetCacheManager::instance().purge();
    data::dicom::MetaDataManager::instance().purge();
    QCoreApplication::processEvents();
    render::cache::releaseSpareImageBlocks();
}

double cpuMilliseconds(clockid_t clock)
{
    timespec t{};
    clock_gettime(clock, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

double processCpuMilliseconds()
{
    return cpuMilliseconds(CLOCK_PROCESS_CPUTIME_ID);
}

// The calling thread's processor time: the GUI thread's, which delivers every load's outcome.
double threadCpuMilliseconds()
{
    return cpuMilliseconds(CLOCK_THREAD_CPUTIME_ID);
}

// Minor page faults of the process so far: first writes to fresh memory.
double minorPageFaults()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_minflt);
}

// Runs the GUI event loop, sleeping between events, until every future has finished; false when
// one failed.
bool waitForAll(const QList<QFuture<IImage>>& futures)
{
    for (const QFuture<IImage>& future : futures)
        velmora::bench::waitOnEventLoop(future);
    for (const QFuture<IImage>& future : futures) {
        if (data::dicom::futures::failureOf(future))
            return false;
    }
    return true;
}

// Seconds for `threads` threads running work(t) at once; negative when one of them failed.
template <typename Work>
double onThreads(int threads, Work work)
{
    std::vector<char> ok(size_t(threads), 1);
    QElapsedTimer timer;
    timer.start();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] { ok[size_t(t)] = work(t) ? 1 : 0; });
    for (std::thread& worker : workers)
        worker.join();
    const double seconds = timer.nsecsElapsed() / 1e9;
    return std::find(ok.begin(), ok.end(), 0) == ok.end() ? seconds : -1.0;
}

// The least a viewer must do for a native or RLE frame: its pixel bytes read from the file into a
// fresh buffer of the decoded frame's size, kept to the end of the pass.
double readPixelBytesOnThreads(const Series& series, int threads)
{
    std::vector<std::vector<std::unique_ptr<char[]>>> images{size_t(threads)};
    return onThreads(threads, [&](int t) {
        for (size_t i = size_t(t); i < series.nativePaths.size(); i += size_t(threads)) {
            const qint64 length = series.pixelLengths[i];
            if (series.pixelOffsets[i] < 0 || length <= 0)
                return false;
            const int fd = ::open(series.nativePaths[i].c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                return false;
            std::unique_ptr<char[]>& buffer = images[size_t(t)].emplace_back(
                new char[size_t(std::max(length, series.decodedFrameBytes))]);
            const ssize_t read = ::pread(fd, buffer.get(), size_t(length), off_t(series.pixelOffsets[i]));
            ::close(fd);
            if (read != length)
                return false;
            benchmark::DoNotOptimize(buffer.get());
        }
        return true;
    });
}

// Plain GDCM in child processes of this program, started once per series and kept, so that
// after the first pass each decodes with a warm allocator, as the queue does.
class PlainGdcmProcesses {
public:
    PlainGdcmProcesses(const Series& series, int count)
    {
        listFile = seriesFolder().filePath(QStringLiteral("child-list-%1.txt").arg(quintptr(&series)));
        QFile list(listFile);
        if (!list.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return;
        for (const std::string& path : series.nativePaths)
            list.write(path.c_str(), qint64(path.size())), list.write("\n", 1);
        list.close();
        for (int i = 0; i < count; ++i) {
            auto child = std::make_unique<QProcess>();
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(QStringLiteral("VELMORA_BENCH_DECODE_CHILD"), listFile);
            environment.insert(QStringLiteral("VELMORA_BENCH_DECODE_SHARE"), QStringLiteral("%1/%2").arg(i).arg(count));
            child->setProcessEnvironment(environment);
            child->setProcessChannelMode(QProcess::SeparateChannels);
            child->start(QCoreApplication::applicationFilePath(), {});
            if (!child->waitForStarted(30000) || readLine(*child) != "ready")
                return;
            children.push_back(std::move(child));
        }
        started = true;
    }

    ~PlainGdcmProcesses()
    {
        for (const auto& child : children) {
            child->closeWriteChannel();
            if (!child->waitForFinished(30000))
                child->kill(), child->waitForFinished(5000);
        }
    }

    // Seconds from the first "go" to the last "done"; negative when a child failed.
    double pass()
    {
        if (!started)
            return -1.0;
        QElapsedTimer timer;
        timer.start();
        for (const auto& child : children)
            child->write("go\n");
        for (const auto& child : children)
            child->waitForBytesWritten(30000);
        bool ok = true;
        for (const auto& child : children)
            ok = readLine(*child) == "done 1" && ok;
        const double seconds = timer.nsecsElapsed() / 1e9;
        return ok ? seconds : -1.0;
    }

private:
    static QByteArray readLine(QProcess& child)
    {
        while (!child.canReadLine()) {
            if (!child.waitForReadyRead(120000))
                return QByteArray();
        }
        return child.readLine().trimmed();
    }

    QString listFile;
    std::vector<std::unique_ptr<QProcess>> children;
    bool started = false;
};

// One pass of every side.
struct Pass {
    const char* error = nullptr;
    double gdcmSeconds = 0.0;      // one thread
    double processesSeconds = 0.0; // separate processes
    double threadsSeconds = 0.0;   // threads of this process
    double bytesSeconds = 0.0;     // pixel bytes only, on threads
    double queueSeconds = 0.0;
    double gdcmCpu = 0.0;
    double queueCpu = 0.0;
    double queueGuiCpu = 0.0; // the GUI thread's share of queueCpu
    double gdcmFaults = 0.0;
    double queueFaults = 0.0;
};

Pass runPass(const SyntaxUnderTest& syntax, const Series& series, PlainGdcmProcesses& processes)
{
    Pass pass;
    {
        std::vector<std::vector<char>> images;
        const double cpu = processCpuMilliseconds();
        const double faults = minorPageFaults();
        QElapsedTimer timer;
        timer.start();
        const bool ok = decodeFiles(series.nativePaths, 0, 1, images);
        pass.gdcmSeconds = timer.nsecsElapsed() / 1e9;
        pass.gdcmCpu = processCpuMilliseconds() - cpu;
        pass.gdcmFaults = minorPageFaults() - faults;
        if (!ok) {
            pass.error = "plain GDCM could not decode the series";
            return pass;
        }
    }

    pass.processesSeconds = processes.pass();
    if (pass.processesSeconds < 0.0) {
        pass.error = "plain GDCM in separate processes could not decode the series";
        return pass;
    }

    {
        const int threads = slotCount();
        std::vector<std::vector<std::vector<char>>> images{size_t(threads)};
        pass.threadsSeconds = onThreads(threads, [&](int t) {
            return decodeFiles(series.nativePaths, size_t(t), size_t(threads), images[size_t(t)]);
        });
        if (pass.threadsSeconds < 0.0) {
            pass.error = "plain GDCM could not decode the series on several threads";
            return pass;
        }
    }

    if (syntax.bytesBaseline) {
        pass.bytesSeconds = readPixelBytesOnThreads(series, slotCount());
        if (pass.bytesSeconds < 0.0) {
            pass.error = "the pixel bytes could not be read";
            return pass;
        }
    }

    emptyCaches();
    const double cpu = processCpuMilliseconds();
    const double guiCpu = threadCpuMilliseconds();
    const double faults = minorPageFaults();
    QElapsedTimer timer;
    timer.start();
    const QList<QFuture<IImage>> futures =
        render::cache::loadAndCacheIImages(series.imageIds, ImageRequestIntent::Prefetch);
    const bool ok = waitForAll(futures);
    pass.queueSeconds = timer.nsecsElapsed() / 1e9;
    pass.queueGuiCpu = threadCpuMilliseconds() - guiCpu;
    pass.queueCpu = processCpuMilliseconds() - cpu;
    pass.queueFaults = minorPageFaults() - faults;
    if (!ok)
        pass.error = "the decode queue failed an image";
    return pass;
}

// ---- figures and their report ------------------------------------------------------------------

struct Figures {
    // Frames per second, medians over the counted passes.
    double queueFps = 0.0;
    double gdcmFps = 0.0;
    double processesFps = 0.0;
    double threadsFps = 0.0;
    double bytesFps = 0.0; // 0 where the baseline does not apply
    // The first pass, apart.
    double firstQueueFps = 0.0;
    double firstProcessesFps = 0.0;
    double firstGdcmFps = 0.0;
    // Processor time and minor page faults per frame (medians): the work, which a shared machine
    // hides in the rates, and the first writes to fresh memory.
    double queueCpuMs = 0.0;
    double queueGuiCpuMs = 0.0;
    double queueGuiBusy = 0.0; // the GUI thread's processor time over the queue's wall time
    double gdcmCpuMs = 0.0;
    double queueFaults = 0.0;
    double gdcmFaults = 0.0;
    double residentMiB = 0.0; // after the passes, caches emptied
    std::string load;
    double displayMs = 0.0;
    double backgroundMs = 0.0;
};

// At namespace scope and before the printer, so it outlives the printer at exit.
std::map<std::string, Figures> figureTable;

// Printed once at exit, after Google Benchmark's own report.
struct SummaryPrinter {
    ~SummaryPrinter()
    {
        if (figureTable.empty())
            return;
        const int n = slotCount();
        std::printf("\nframes per second, medians of %d passes after the first; %d slots, %d cores; glibc "
                    "allocator tuned (mmap threshold %ld MiB, trim threshold %ld MiB)\n",
                    kPasses, n, QThread::idealThreadCount(), common::utils::kAllocatorMmapThresholdBytes >> 20,
                    common::utils::kAllocatorTrimThresholdBytes >> 20);
        std::printf("%-14s %10s %10s %12s %12s %12s %13s %11s %15s %16s %12s %12s %12s %10s %10s %10s %9s\n", "syntax",
                    "queue", "gdcm 1t", "gdcm procs", "gdcm thrds", "bytes only", "queue/procs", "queue/bytes",
                    "first q/procs", "first q/gdcm 1t", "q cpu ms/f", "q gui ms/f", "g cpu ms/f", "gui busy", "q flt/f",
                    "g flt/f", "rss MiB");
        for (const SyntaxUnderTest& syntax : kSyntaxes) {
            const auto it = figureTable.find(syntax.name);
            if (it == figureTable.end() || it->second.queueFps <= 0.0)
                continue;
            const Figures& f = it->second;
            char bytes[32] = "-";
            char toBytes[32] = "-";
            if (f.bytesFps > 0.0) {
                std::snprintf(bytes, sizeof bytes, "%.1f", f.bytesFps);
                std::snprintf(toBytes, sizeof toBytes, "%.2f", f.queueFps / f.bytesFps);
            }
            std::printf("%-14s %10.1f %10.1f %12.1f %12.1f %12s %13.2f %11s %15.2f %16.2f %12.2f %12.3f %12.2f %10.2f "
                        "%10.0f %10.0f %9.0f\n",
                        syntax.name, f.queueFps, f.gdcmFps, f.processesFps, f.threadsFps, bytes,
                        f.queueFps / f.processesFps, toBytes, f.firstQueueFps / f.firstProcessesFps,
                        f.firstQueueFps / f.firstGdcmFps, f.queueCpuMs, f.queueGuiCpuMs, f.gdcmCpuMs, f.queueGuiBusy,
                        f.queueFaults, f.gdcmFaults, f.residentMiB);
        }
        std::printf("goal: queue/procs >= 0.9 for every syntax (the queue's %d slots against plain GDCM in %d "
                    "separate processes); gdcm thrds: plain GDCM on %d threads of this process; bytes only: the pixel "
                    "bytes read into fresh buffers on %d threads; q gui ms/f: the GUI thread's processor time per "
                    "frame, which delivers every outcome; gui busy: its processor time over the queue's wall time\n",
                    n, n, n, n);
        for (const SyntaxUnderTest& syntax : kSyntaxes) {
            const auto it = figureTable.find(syntax.name);
            if (it == figureTable.end())
                continue;
            const Figures& f = it->second;
            std::printf("%-14s measured at %s", syntax.name, f.load.c_str());
            if (f.displayMs > 0.0)
                std::printf("; Display image ready after %.1f ms behind a Background batch of the series (%.1f ms "
                            "for all)",
                            f.displayMs, f.backgroundMs);
            std::printf("\n");
        }
    }
};
SummaryPrinter summaryPrinter;

void decodeSeries(benchmark::State& state, SyntaxUnderTest syntax)
{
    const Series& series = seriesFor(syntax);
    const double frames = double(series.imageIds.size());
    Figures& f = figureTable[syntax.name];
    PlainGdcmProcesses processes(series, slotCount());

    // The first pass pays what a process pays once (threads started, the allocator's first
    // pages, codec set-up): apart.
    const Pass first = runPass(syntax, series, processes);
    if (first.error) {
        state.SkipWithError(first.error);
        return;
    }
    f.firstQueueFps = frames / first.queueSeconds;
    f.firstProcessesFps = frames / first.processesSeconds;
    f.firstGdcmFps = frames / first.gdcmSeconds;
    emptyCaches();

    std::vector<double> queue, gdcm, procs, threads, bytes, queueCpu, queueGuiCpu, queueGuiBusy, gdcmCpu, queueFaults,
        gdcmFaults;
    for (auto _ : state) {
        const Pass pass = runPass(syntax, series, processes);
        if (pass.error) {
            state.SkipWithError(pass.error);
            return;
        }
        queue.push_back(frames / pass.queueSeconds);
        gdcm.push_back(frames / pass.gdcmSeconds);
        procs.push_back(frames / pass.processesSeconds);
        threads.push_back(frames / pass.threadsSeconds);
        if (syntax.bytesBaseline)
            bytes.push_back(frames / pass.bytesSeconds);
        queueCpu.push_back(pass.queueCpu / frames);
        queueGuiCpu.push_back(pass.queueGuiCpu / frames);
        queueGuiBusy.push_back(pass.queueGuiCpu / (pass.queueSeconds * 1e3));
        gdcmCpu.push_back(pass.gdcmCpu / frames);
        queueFaults.push_back(pass.queueFaults / frames);
        gdcmFaults.push_back(pass.gdcmFaults / frames);
        state.SetIterationTime(pass.queueSeconds);
        emptyCaches();
    }
    using velmora::bench::median;
    f.queueFps = median(queue);
    f.gdcmFps = median(gdcm);
    f.processesFps = median(procs);
    f.threadsFps = median(threads);
    f.bytesFps = median(bytes);
    f.queueCpuMs = median(queueCpu);
    f.queueGuiCpuMs = median(queueGuiCpu);
    f.queueGuiBusy = median(queueGuiBusy);
    f.gdcmCpuMs = median(gdcmCpu);
    f.queueFaults = median(queueFaults);
    f.gdcmFaults = median(gdcmFaults);
    f.residentMiB = double(velmora::bench::statusKb("VmRSS")) / 1024.0;
    f.load = velmora::bench::loadAverageText();
    state.counters["queue_fps"] = f.queueFps;
    state.counters["gdcm_processes_fps"] = f.processesFps;
    state.counters["queue_per_processes"] = f.queueFps / f.processesFps;
    if (f.bytesFps > 0.0)
        state.counters["queue_per_bytes_only"] = f.queueFps / f.bytesFps;
}

// Time until the last slice, asked for with the Display intent, is ready while a Background
// batch of the whole series waits ahead of it.
void displayWhileBackground(benchmark::State& state, SyntaxUnderTest syntax)
{
    const Series& series = seriesFor(syntax);
    std::vector<double> display, background;
    for (auto _ : state) {
        emptyCaches();
        QElapsedTimer timer;
        timer.start();
        const QList<QFuture<IImage>> batch =
            render::cache::loadAndCacheIImages(series.imageIds, ImageRequestIntent::Background);
        const QFuture<IImage> shown = render::cache::loadAndCacheIImage(series.imageIds.last(), ImageRequestIntent::Display);
        const bool shownOk = waitForAll({shown});
        const double untilDisplay = timer.nsecsElapsed() / 1e9;
        const bool batchOk = waitForAll(batch);
        const double untilAll = timer.nsecsElapsed() / 1e9;
        if (!shownOk || !batchOk) {
            state.SkipWithError("the decode queue failed an image");
            return;
        }
        display.push_back(untilDisplay * 1e3);
        background.push_back(untilAll * 1e3);
        state.SetIterationTime(untilDisplay);
    }
    Figures& f = figureTable[syntax.name];
    f.displayMs = velmora::bench::median(display);
    f.backgroundMs = velmora::bench::median(background);
    state.counters["display_ms"] = f.displayMs;
    state.counters["whole_batch_ms"] = f.backgroundMs;
    emptyCaches();
}

const bool registered = [] {
    for (const SyntaxUnderTest& syntax : kSyntaxes) {
        benchmark::RegisterBenchmark((std::string("DecodeSeries/") + syntax.name).c_str(), decodeSeries, syntax)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(kPasses);
        benchmark::RegisterBenchmark((std::string("DisplayWhileBackground/") + syntax.name).c_str(),
                                     displayWhileBackground, syntax)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(3);
    }
    return true;
}();

} // namespace
