// Building one volume from a 512x512 CT series (300 slices; VELMORA_BENCH_SLICES
// overrides) from cold caches, against decoding the same files with plain
// gdcm::ImageReader one after another on one thread.
//
// Each iteration empties the volume, image, frame, data-set and metadata caches first
// (the files stay in the OS page cache for both sides). Peak memory is the process's
// VmHWM, reset through /proc/self/clear_refs before each measurement: it is
// process-wide, so it includes everything else the process holds at that moment.

#include "bench/support/phantom.h"
#include "data/dicom/cache/frame_cache.h"
#include "data/dicom/future_utils.h"
#include "data/dicom/image_id.h"
#include "data/dicom/metadata/metadata_manager.h"
#include "data/dicom/wadouri/data_set_cache_manager.h"
#include "render/cache/create_and_cache_volume.h"
#include "render/cache/iimage_cache.h"
#include "render/cache/iimage_volume_cache.h"
#include "tests/support/dicom_factory.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThreadPool>

#include <gdcmImageReader.h>

#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

using render::cache::IImageVolume;
using namespace velmora::test;

namespace {

struct Series {
    QStringList paths;
    QList<QString> imageIds;
};

const Series& series()
{
    static QTemporaryDir folder;
    static const Series written = [] {
        DicomImageOptions first = ctOptions();
        first.rows = 512;
        first.columns = 512;
        first.bitsStored = 12;
        first.pixelSigned = false;
        std::mt19937 random(12345);
        const std::vector<DicomFile> files =
            writeDicomSeries(folder.path(), first, velmora::bench::sliceCount(300), 1.25, QStringLiteral("ct"),
                             [&](int slice, DicomImageOptions& options) {
                                 options.pixelValues = velmora::bench::phantomSlice(512, slice, random);
                             });
        Series s;
        for (const DicomFile& file : files) {
            s.paths.append(file.path);
            s.imageIds.append(data::dicom::wadouri::buildFileImageId(file.path, 1));
        }
        return s;
    }();
    return written;
}

// Kilobytes of a "Name:   123 kB" line of /proc/self/status, or -1.
qint64 statusKb(const char* name)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray prefix = QByteArray(name) + ':';
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// Resets VmHWM to the current resident size (Linux 4.0 and later).
bool resetPeakResident()
{
    QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
    return clearRefs.open(QIODevice::WriteOnly) && clearRefs.write("5") == 1;
}

void emptyCaches()
{
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
    render::cache::IImageVolumeCache::instance().purgeCache();
    render::cache::IImageCache::instance().purgeCache();
    data::dicom::cache::Cache::instance().purgeCache();
    data::dicom::wadouri::DataSetCacheManager::instance().purge();
    data::dicom::MetaDataManager::instance().purge();
    QCoreApplication::processEvents();
    malloc_trim(0); // freed blocks back to the system, so the next peak starts low
}

struct Figures {
    double decodeSeconds = 0.0;    // per series, plain GDCM
    double decodePeakMiB = 0.0;
    double buildSeconds = 0.0;     // per volume
    double buildStartMiB = 0.0;    // resident size when the build started
    double buildPeakMiB = 0.0;
    double volumeMiB = 0.0;
};

Figures figureTable;

// Printed once at exit, after Google Benchmark's own report.
struct SummaryPrinter {
    ~SummaryPrinter()
    {
        const Figures& f = figureTable;
        if (f.buildSeconds <= 0.0 || f.decodeSeconds <= 0.0)
            return;
        std::printf("\nvolume of %d slices, 512x512: %.1f MiB of voxels\n", velmora::bench::sliceCount(300), f.volumeMiB);
        std::printf("%-28s %10s %14s %12s\n", "", "wall ms", "peak RSS MiB", "x volume");
        std::printf("%-28s %10.1f %14.1f %12.2f\n", "decode only (plain GDCM)", f.decodeSeconds * 1e3,
                    f.decodePeakMiB, f.decodePeakMiB / f.volumeMiB);
        std::printf("%-28s %10.1f %14.1f %12.2f\n", "volume build (cold caches)", f.buildSeconds * 1e3,
                    f.buildPeakMiB, f.buildPeakMiB / f.volumeMiB);
        std::printf("build / decode-only time: %.2f; resident at build start %.1f MiB, growth during build "
                    "%.1f MiB = %.2f x volume\n",
                    f.buildSeconds / f.decodeSeconds, f.buildStartMiB, f.buildPeakMiB - f.buildStartMiB,
                    (f.buildPeakMiB - f.buildStartMiB) / f.volumeMiB);
        std::printf("peak RSS is VmHWM of the whole process\n");
    }
};
SummaryPrinter summaryPrinter;

void decodeOnly(benchmark::State& state)
{
    const Series& s = series();
    emptyCaches();
    std::vector<char> buffer;
    double seconds = 0.0;
    qint64 peakKb = 0;
    for (auto _ : state) {
        resetPeakResident();
        QElapsedTimer timer;
        timer.start();
        for (const QString& path : s.paths) {
            gdcm::ImageReader reader;
            const QByteArray name = path.toLocal8Bit();
            reader.SetFileName(name.constData());
            if (!reader.Read()) {
                state.SkipWithError("plain GDCM could not read a file");
                return;
            }
            const gdcm::Image& image = reader.GetImage();
            buffer.resize(image.GetBufferLength());
            if (!image.GetBuffer(buffer.data())) {
                state.SkipWithError("plain GDCM could not decode a file");
                return;
            }
            benchmark::DoNotOptimize(buffer.data());
        }
        const double elapsed = timer.nsecsElapsed() / 1e9;
        seconds += elapsed;
        peakKb = std::max(peakKb, statusKb("VmHWM"));
        state.SetIterationTime(elapsed);
    }
    figureTable.decodeSeconds = seconds / double(state.iterations());
    figureTable.decodePeakMiB = peakKb / 1024.0;
    state.counters["frames_per_s"] = double(s.paths.size()) / figureTable.decodeSeconds;
    state.counters["peak_rss_MiB"] = figureTable.decodePeakMiB;
}

void buildVolume(benchmark::State& state)
{
    const Series& s = series();
    double seconds = 0.0;
    qint64 startKb = 0;
    qint64 peakKb = 0;
    qint64 volumeBytes = 0;
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        emptyCaches();
        resetPeakResident();
        startKb = std::max(startKb, statusKb("VmRSS"));
        state.ResumeTiming();

        QElapsedTimer timer;
        timer.start();
        const QFuture<IImageVolume> future =
            render::cache::createAndCacheVolume(QStringLiteral("bench:series%1").arg(n++), s.imageIds);
        while (!future.isFinished())
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
        const double elapsed = timer.nsecsElapsed() / 1e9;
        if (data::dicom::futures::failureOf(future)) {
            state.SkipWithError("the volume build failed");
            return;
        }
        volumeBytes = future.result().sizeInBytes;
        peakKb = std::max(peakKb, statusKb("VmHWM"));
        seconds += elapsed;
        state.SetIterationTime(elapsed);
    }
    emptyCaches();
    Figures& f = figureTable;
    f.buildSeconds = seconds / double(state.iterations());
    f.buildStartMiB = startKb / 1024.0;
    f.buildPeakMiB = peakKb / 1024.0;
    f.volumeMiB = volumeBytes / 1048576.0;
    state.counters["frames_per_s"] = double(s.imageIds.size()) / f.buildSeconds;
    state.counters["peak_rss_MiB"] = f.buildPeakMiB;
    state.counters["peak_x_volume"] = f.buildPeakMiB / f.volumeMiB;
    if (f.decodeSeconds > 0.0)
        state.counters["x_decode_only"] = f.buildSeconds / f.decodeSeconds;
}

// Decode-only first: the build reports its time as a multiple of it.
BENCHMARK(decodeOnly)->Name("DecodeOnlyPlainGdcm")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(buildVolume)->Name("VolumeBuildColdCaches")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
