// A stored 512x512x300 segmentation applied after a restart: its ".nii.gz" is read and decoded
// on the pool while the GUI thread runs its event loop. Measured: the time from the apply to the
// voxels being in the viewport's segmentation, and the GUI thread's longest stall meanwhile (a
// 5 ms timer's longest gap; goal < 100 ms); beside it, in the same run, reading the same file with
// zlib alone (decompression into one buffer, nothing decoded; goal: the apply <= 1.5x it).

#include "bench/support/labelmap_volume.h"
#include "bench/support/stall_probe.h"
#include "render/cache/iimage_volume_cache.h"
#include "render/cache/volume_input.h"
#include "render/tools/stateManagement/segmentation/add_segmentations.h"
#include "render/tools/stateManagement/segmentation/helpers/create_labelmap_segmentation.h"
#include "render/tools/stateManagement/segmentation/segmentation_state_manager.h"
#include "services/segmentation_service.h"
#include "services/standalone/standalone_dicom_database.h"
#include "tests/support/future_wait.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <zlib.h>

#include <cstdio>

namespace {

namespace seg = render::tools::stateManagement::segmentation;

constexpr std::array<int, 3> kDims{512, 512, 300};
const QString kSeries = QStringLiteral("1.2.3.restore.bench");
const QString kId = QStringLiteral("SEG_restore_bench");

QTemporaryDir& workFolder()
{
    static QTemporaryDir folder;
    return folder;
}

// The series' volume in the cache, a segmentation bound to it with five ellipsoid organs, stored
// by the autosave. Gives the path of its file, empty when something failed.
QString storedSegmentation()
{
    static const QString path = []() -> QString {
        qputenv("HOME", workFolder().filePath(QStringLiteral("home")).toUtf8());
        services::standalone::StandaloneDicomDatabase::instance().setDatabasePath(
            workFolder().filePath(QStringLiteral("library.sqlite")));
        const render::cache::IImageVolume volume = velmora::bench::putBlankVolume(
            render::cache::seriesVolumeId(kSeries), kDims, QStringLiteral("restorebench"));
        seg::addSegmentations({seg::helpers::createLabelmapSegmentation(kId, QStringLiteral("Bench"))}, true);
        auto& service = services::SegmentationService::instance();
        const QFuture<bool> bound =
            service.prepareSegmentationVolumeData({kId, kSeries, volume.volumeId, volume.imageIds});
        if (!velmora::test::waitForFuture(bound, 600000) || !bound.result())
            return {};
        velmora::bench::fillOrgans(
            seg::SegmentationStateManager::instance().mutableVolumeLabelmapScalarData(kId)->data(), kDims, true);
        service.requestAutosavePlaceholder({kId, QStringLiteral("stack-bench"), QStringLiteral("Brush"), 1});
        if (!service.waitForLabelmapSaves(600000))
            return {};
        const QString file = services::SegmentationService::persistentLabelmapPathForSegmentation(kId);
        return QFile::exists(file) ? file : QString();
    }();
    return path;
}

// zlib alone: the whole file decompressed into one buffer.
double zlibSeconds(const QString& path)
{
    QElapsedTimer timer;
    timer.start();
    gzFile file = gzopen(QFile::encodeName(path).constData(), "rb");
    if (!file)
        return -1.0;
    gzbuffer(file, 1 << 20);
    QByteArray buffer(qsizetype(kDims[0]) * kDims[1] * kDims[2] * 4 + (1 << 20), Qt::Uninitialized);
    qsizetype done = 0;
    for (;;) {
        const int got = gzread(file, buffer.data() + done, unsigned(std::min<qsizetype>(buffer.size() - done, 1 << 30)));
        if (got <= 0)
            break;
        done += got;
    }
    gzclose(file);
    benchmark::DoNotOptimize(buffer.constData());
    return done > 0 ? double(timer.nsecsElapsed()) * 1e-9 : -1.0;
}

void BM_RestoredSegmentationApplied(benchmark::State& state)
{
    const QString path = storedSegmentation();
    if (path.isEmpty()) {
        state.SkipWithError("the segmentation could not be stored");
        return;
    }
    auto& service = services::SegmentationService::instance();
    auto& segmentations = seg::SegmentationStateManager::instance();
    const auto volume = render::cache::IImageVolumeCache::instance().getVolume(render::cache::seriesVolumeId(kSeries));
    double applySeconds = 0.0;
    double zlibTotal = 0.0;
    double longestStallMs = 0.0;
    for (auto _ : state) {
        // The restart: the segmentation is a shell again, its voxels only in its file.
        segmentations.removeSegmentation(kId, true);
        if (service.restorePersistentSegmentations({{QString(), kSeries}}) != 1) {
            state.SkipWithError("restore failed");
            return;
        }
        QElapsedTimer timer;
        timer.start();
        velmora::bench::StallProbe probe;
        const QFuture<bool> applied = service.applySegmentationToViewports(
            {kId, kSeries, volume->volumeId, volume->imageIds, {QStringLiteral("stack-bench")}}, true);
        if (!velmora::test::waitForFuture(applied, 600000) || !applied.result()
            || !service.hasNonZeroVolumeLabelmapData(kId)) {
            state.SkipWithError("the stored voxels did not come back");
            return;
        }
        const double elapsed = double(timer.nsecsElapsed()) * 1e-9;
        longestStallMs = std::max(longestStallMs, probe.longestMs);
        applySeconds += elapsed;
        state.SetIterationTime(elapsed);
        state.PauseTiming();
        zlibTotal += zlibSeconds(path);
        state.ResumeTiming();
    }
    const double ours = applySeconds / double(state.iterations());
    const double zlib = zlibTotal / double(state.iterations());
    state.counters["apply_s"] = ours;
    state.counters["zlib_s"] = zlib;
    state.counters["apply_over_zlib"] = ours / zlib;
    state.counters["gui_longest_stall_ms"] = longestStallMs;
    std::printf("restored segmentation applied: %.3f s to voxels, zlib alone %.3f s, ratio %.2f (goal <= 1.5); "
                "longest GUI stall %.1f ms (goal < 100)\n",
                ours, zlib, ours / zlib, longestStallMs);
}
BENCHMARK(BM_RestoredSegmentationApplied)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
