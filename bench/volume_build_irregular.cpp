// Building the volume of a series that is not a plain stack, side by side with a plain one of the
// same size: three 512x512 CT series of the body phantom (300 images; VELMORA_BENCH_SLICES
// overrides), 1.25 mm apart along the table, written once:
// - regular: a plain stack (the control);
// - tilted: the images tilted 15 degrees about the left-right axis, positions stepping along the
//   table, as gantry-tilted CT stores them (resampled onto an upright grid covering every image);
// - uneven: one image in every 50 missing and one 2.5 mm gap (resampled to the common spacing).
// Each pass builds the three in turn from cold caches (the files stay in the OS page cache), with
// every core in the thread pool; the figures are medians of the passes after the first. Printed:
// each build's time and voxel count, the ratio to the regular build (goal at most 1.5), the same
// ratio per voxel of the grid, and each build's processor time with its ratio.

#include "bench/support/cold_caches.h"
#include "bench/support/ct_series_files.h"
#include "bench/support/pass_figures.h"
#include "bench/support/phantom.h"
#include "bench/support/wait_on_event_loop.h"
#include "data/dicom/future_utils.h"
#include "data/dicom/image_id.h"
#include "render/cache/create_and_cache_volume.h"
#include "tests/support/dicom_factory.h"

#include <benchmark/benchmark.h>

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

using render::cache::IImageVolume;

namespace {

enum class Kind { Regular, Tilted, Uneven };

const char* nameOf(Kind kind)
{
    switch (kind) {
    case Kind::Regular:
        return "regular";
    case Kind::Tilted:
        return "tilted 15 deg";
    case Kind::Uneven:
        return "uneven (missing, gap)";
    }
    return "";
}

QList<QString> writeSeries(const QString& folder, Kind kind)
{
    using namespace velmora::test;
    DicomImageOptions first = velmora::bench::benchCtOptions();
    const double tilt = 15.0 * M_PI / 180.0;
    if (kind == Kind::Tilted)
        first.imageOrientationPatient = std::array<double, 6>{1, 0, 0, 0, std::cos(tilt), std::sin(tilt)};
    std::mt19937 random(12345);
    const int count = velmora::bench::sliceCount(300);
    const std::vector<DicomFile> files =
        writeDicomSeries(folder, first, count, 0.0, QStringLiteral("ct"), [&](int slice, DicomImageOptions& options) {
            double z = 1.25 * slice;
            if (kind == Kind::Uneven && slice > count / 2)
                z += 1.25; // one gap of 2.5 mm
            options.imagePositionPatient = std::array<double, 3>{-160.0, -160.0, z};
            options.pixelValues = velmora::bench::phantomSlice(512, slice, random);
        });
    QList<QString> ids;
    for (size_t i = 0; i < files.size(); ++i) {
        // One image in every 50 missing.
        if (kind == Kind::Uneven && i % 50 == 25)
            continue;
        ids.append(data::dicom::wadouri::buildFileImageId(files[i].path, 1));
    }
    return ids;
}

const std::map<Kind, QList<QString>>& allSeries()
{
    static QTemporaryDir folder;
    static const std::map<Kind, QList<QString>> written = [] {
        std::map<Kind, QList<QString>> s;
        for (Kind kind : {Kind::Regular, Kind::Tilted, Kind::Uneven})
            s[kind] = writeSeries(folder.filePath(QString::fromLatin1(nameOf(kind)).left(6)), kind);
        return s;
    }();
    return written;
}

struct Figures {
    double seconds = 0.0;
    double firstSeconds = 0.0;
    double cpuMs = 0.0; // processor time of the whole process during the build
    std::int64_t voxels = 0;
    bool resampled = false;
};
std::map<Kind, Figures> figureTable;
std::string load;

struct SummaryPrinter {
    ~SummaryPrinter()
    {
        if (figureTable.size() < 3 || figureTable[Kind::Regular].seconds <= 0.0)
            return;
        const double regular = figureTable[Kind::Regular].seconds;
        std::printf("\n%d images of 512x512 per series, %d cores; medians of the passes after the first\n",
                    velmora::bench::sliceCount(300), QThread::idealThreadCount());
        std::printf("%-24s %9s %9s %9s %10s %10s %16s %8s %10s\n", "series", "wall ms", "first ms", "Mvoxels",
                    "resampled", "x regular", "x regular/voxel", "cpu ms", "cpu x reg");
        const double regularVoxels = double(figureTable[Kind::Regular].voxels);
        const double regularCpu = std::max(figureTable[Kind::Regular].cpuMs, 1e-3);
        for (const auto& [kind, f] : figureTable)
            std::printf("%-24s %9.1f %9.1f %9.1f %10s %10.2f %16.2f %8.0f %10.2f\n", nameOf(kind), f.seconds * 1e3,
                        f.firstSeconds * 1e3, double(f.voxels) / 1e6, f.resampled ? "yes" : "no", f.seconds / regular,
                        f.seconds / regular * regularVoxels / double(std::max<std::int64_t>(f.voxels, 1)), f.cpuMs,
                        f.cpuMs / regularCpu);
        std::printf("x regular: the whole build against the regular series' of the same image count and size (what\n"
                    "the user waits for); x regular/voxel: the same per voxel of the grid built (a tilted grid is\n"
                    "taller, to hold every shifted image); cpu: processor time of every thread during the build\n");
        std::printf("goal: tilted and uneven at most 1.5 x regular; measured at %s\n", load.c_str());
    }
};
SummaryPrinter summaryPrinter;

double buildPass(const QList<QString>& ids, Figures& figures, double& cpu)
{
    static int n = 0;
    velmora::bench::emptyViewerCaches();
    const double cpuStart = velmora::bench::processCpuMilliseconds();
    QElapsedTimer timer;
    timer.start();
    const QFuture<IImageVolume> future =
        render::cache::createAndCacheVolume(QStringLiteral("bench:irregular%1").arg(n++), ids);
    velmora::bench::waitOnEventLoop(future);
    const double elapsed = timer.nsecsElapsed() / 1e9;
    cpu = velmora::bench::processCpuMilliseconds() - cpuStart;
    if (data::dicom::futures::failureOf(future))
        return -1.0;
    const IImageVolume volume = future.result();
    figures.voxels = std::int64_t(volume.dimensions[0]) * volume.dimensions[1] * volume.dimensions[2];
    figures.resampled = volume.resampled;
    return elapsed;
}

// The three kinds in turn in each pass, so that a change of the machine's load touches all alike.
void buildSideBySide(benchmark::State& state)
{
    const auto& series = allSeries();
    std::map<Kind, std::vector<double>> passes;
    std::map<Kind, std::vector<double>> cpuPasses;
    int pass = 0;
    for (auto _ : state) {
        double total = 0.0;
        for (const auto& [kind, ids] : series) {
            double cpu = 0.0;
            const double seconds = buildPass(ids, figureTable[kind], cpu);
            if (seconds < 0.0) {
                state.SkipWithError("a volume build failed");
                return;
            }
            if (pass == 0)
                figureTable[kind].firstSeconds = seconds;
            else {
                passes[kind].push_back(seconds);
                cpuPasses[kind].push_back(cpu);
            }
            total += seconds;
        }
        ++pass;
        state.SetIterationTime(total);
    }
    for (auto& [kind, times] : passes)
        figureTable[kind].seconds = velmora::bench::median(times);
    for (auto& [kind, times] : cpuPasses)
        figureTable[kind].cpuMs = velmora::bench::median(times);
    load = velmora::bench::loadAverageText();
    velmora::bench::emptyViewerCaches();
}

} // namespace

BENCHMARK(buildSideBySide)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(6);
