// Writing a 512x512x300 label map with 5 segments as ".nii.gz" and ".nii" through
// exportNiftiLabelmap, beside nibabel saving the same array from Debian's python3 in the same
// run (the script times its own saves and prints them), with the ratios; the time the GUI
// thread spends on one autosave request (the save itself runs on the pool and is waited for
// outside the measurement); reading the ".nii.gz" back (the import and restart road) beside
// nibabel loading it into an int32 array; and the time the GUI thread is blocked when a
// restored segmentation's voxels are loaded on first use.

#include "bench/support/labelmap_volume.h"
#include "render/cache/iimage_volume_cache.h"
#include "render/cache/volume_input.h"
#include "render/tools/stateManagement/segmentation/add_segmentations.h"
#include "render/tools/stateManagement/segmentation/helpers/create_labelmap_segmentation.h"
#include "render/tools/stateManagement/segmentation/segmentation_state_manager.h"
#include "services/segmentation_export.h"
#include "services/segmentation_import.h"
#include "services/segmentation_service.h"
#include "services/standalone/standalone_dicom_database.h"
#include "tests/support/future_wait.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>


#include <cstdio>
#include <cstring>

namespace {

namespace seg = render::tools::stateManagement::segmentation;
using services::segmentationExport::NiftiLabelmapExportInput;

constexpr std::array<int, 3> kDims{512, 512, 300};

QTemporaryDir& workFolder()
{
    static QTemporaryDir folder;
    return folder;
}

// Five ellipsoid organs in an empty body, as a real label map is mostly background.
const NiftiLabelmapExportInput& labelmap()
{
    static const NiftiLabelmapExportInput input = [] {
        NiftiLabelmapExportInput in;
        in.dimensions = kDims;
        in.voxels = QList<int>(qsizetype(kDims[0]) * kDims[1] * kDims[2], 0);
        velmora::bench::fillOrgans(in.voxels.data(), kDims);
        for (int s = 1; s <= 5; ++s)
            in.segments.append({QStringLiteral("SEG_bench"), QStringLiteral("Organ %1").arg(s), s, true, {}});
        in.geometry = services::segmentationExport::NiftiLabelmapGeometry{{-200, -180, -300}, {0.78, 0.78, 1.25}, {1, 0, 0, 0, 1, 0, 0, 0, 1}};
        return in;
    }();
    return input;
}

struct NibabelTimes {
    double gzSeconds = 0;
    double niiSeconds = 0;
    double loadSeconds = 0;
    bool ok = false;
    QString error;
};

// nibabel saves the same voxels (handed over as raw int32 in file order) and reports its times.
const NibabelTimes& nibabelTimes()
{
    static const NibabelTimes times = [] {
        NibabelTimes t;
        const NiftiLabelmapExportInput& in = labelmap();
        const QString raw = workFolder().filePath(QStringLiteral("labelmap.raw"));
        {
            QFile file(raw);
            if (!file.open(QIODevice::WriteOnly)) {
                t.error = QStringLiteral("cannot write the raw voxels");
                return t;
            }
            file.write(reinterpret_cast<const char*>(in.voxels.constData()), in.voxels.size() * qsizetype(sizeof(int)));
        }
        const QString script = QStringLiteral(R"(
import json, sys, time
import nibabel, numpy
raw, folder = sys.argv[1], sys.argv[2]
data = numpy.fromfile(raw, dtype=numpy.int32).reshape((%3, %2, %1)).transpose(2, 1, 0)[:, ::-1, ::-1]
image = nibabel.Nifti1Image(data, numpy.diag([0.78, 0.78, 1.25, 1.0]))
times = {}
# The viewer's own .nii.gz (written by the export benchmark before this script runs).
best = None
for _ in range(3):
    start = time.perf_counter()
    loaded = numpy.asarray(nibabel.load(f"{folder}/viewer.nii.gz").dataobj, dtype=numpy.int32)
    elapsed = time.perf_counter() - start
    best = elapsed if best is None else min(best, elapsed)
times["load"] = best
for suffix in ("nii.gz", "nii"):
    best = None
    for _ in range(3):
        start = time.perf_counter()
        nibabel.save(image, f"{folder}/nibabel.{suffix}")
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    times[suffix] = best
print(json.dumps(times))
)")
                                   .arg(kDims[0])
                                   .arg(kDims[1])
                                   .arg(kDims[2]);
        const QString python = QFileInfo::exists(QStringLiteral("/usr/bin/python3"))
                                   ? QStringLiteral("/usr/bin/python3")
                                   : QStandardPaths::findExecutable(QStringLiteral("python3"));
        QProcess process;
        process.start(python, {QStringLiteral("-c"), script, raw, workFolder().path()});
        if (!process.waitForFinished(600000) || process.exitCode() != 0) {
            t.error = QString::fromUtf8(process.readAllStandardError());
            return t;
        }
        const QJsonObject result = QJsonDocument::fromJson(process.readAllStandardOutput().trimmed()).object();
        t.gzSeconds = result.value(QStringLiteral("nii.gz")).toDouble();
        t.niiSeconds = result.value(QStringLiteral("nii")).toDouble();
        t.loadSeconds = result.value(QStringLiteral("load")).toDouble();
        t.ok = t.gzSeconds > 0 && t.niiSeconds > 0;
        return t;
    }();
    return times;
}

// Times `run` per iteration (manual time), then sets the counters beside nibabel's figure
// and prints "<what>: viewer …, nibabel …, ratio …".
template <typename Run>
void compareWithNibabel(benchmark::State& state, const char* what, Run&& run,
                        double NibabelTimes::*nibabelFigure)
{
    double seconds = 0;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        run();
        const double elapsed = double(timer.nsecsElapsed()) * 1e-9;
        seconds += elapsed;
        state.SetIterationTime(elapsed);
    }
    const double ours = seconds / double(state.iterations());
    const NibabelTimes& nib = nibabelTimes();
    if (!nib.ok) {
        state.SkipWithError(("nibabel: " + nib.error.toStdString()).c_str());
        return;
    }
    const double theirs = nib.*nibabelFigure;
    state.counters["viewer_s"] = ours;
    state.counters["nibabel_s"] = theirs;
    state.counters["viewer_over_nibabel"] = ours / theirs;
    std::printf("%s: viewer %.3f s, nibabel %.3f s, ratio %.2f\n", what, ours, theirs, ours / theirs);
}

void exportBench(benchmark::State& state, const QString& suffix)
{
    NiftiLabelmapExportInput in = labelmap();
    in.path = workFolder().filePath(QStringLiteral("viewer.") + suffix);
    const bool compressed = suffix.endsWith(QStringLiteral("gz"));
    compareWithNibabel(
        state, compressed ? "nii.gz" : "nii",
        [&] {
            if (!services::segmentationExport::exportNiftiLabelmap(in))
                state.SkipWithError("export failed");
        },
        compressed ? &NibabelTimes::gzSeconds : &NibabelTimes::niiSeconds);
    state.counters["file_MiB"] = double(QFileInfo(in.path).size()) / (1024.0 * 1024.0);
}

void BM_ExportNiftiGz(benchmark::State& state)
{
    exportBench(state, QStringLiteral("nii.gz"));
}
BENCHMARK(BM_ExportNiftiGz)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ExportNifti(benchmark::State& state)
{
    exportBench(state, QStringLiteral("nii"));
}
BENCHMARK(BM_ExportNifti)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// The GUI-thread part of an autosave of a bound 512x512x300 segmentation: a snapshot that
// shares the voxels, the file name and the hand-over to the pool.
void BM_AutosaveRequestOnGuiThread(benchmark::State& state)
{
    static bool prepared = false;
    const QString id = QStringLiteral("SEG_bench");
    if (!prepared) {
        prepared = true;
        qputenv("HOME", workFolder().filePath(QStringLiteral("home")).toUtf8());
        services::standalone::StandaloneDicomDatabase::instance().setDatabasePath(
            workFolder().filePath(QStringLiteral("library.sqlite")));
        const render::cache::IImageVolume volume =
            velmora::bench::putBlankVolume(render::cache::seriesVolumeId(QStringLiteral("1.2.3.bench")), kDims,
                                           QStringLiteral("bench"));
        seg::addSegmentations({seg::helpers::createLabelmapSegmentation(id, QStringLiteral("Bench"))}, true);
        const QFuture<bool> bound = services::SegmentationService::instance().prepareSegmentationVolumeData(
            {id, QStringLiteral("1.2.3.bench"), volume.volumeId, volume.imageIds});
        velmora::test::waitForFuture(bound);
        if (!bound.isFinished() || !bound.result()) {
            state.SkipWithError("binding failed");
            return;
        }
        *seg::SegmentationStateManager::instance().mutableVolumeLabelmapScalarData(id) = labelmap().voxels;
    }
    auto& service = services::SegmentationService::instance();
    for (auto _ : state) {
        // A stroke: one voxel changes (the live list detaches from the last snapshot here).
        state.PauseTiming();
        (*seg::SegmentationStateManager::instance().mutableVolumeLabelmapScalarData(id))[12345] ^= 1;
        state.ResumeTiming();
        service.requestAutosavePlaceholder({id, QStringLiteral("stack-1-1"), QStringLiteral("CircularBrush"), 1});
        state.PauseTiming();
        service.waitForLabelmapSaves(600000);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_AutosaveRequestOnGuiThread)->Unit(benchmark::kMicrosecond)->Iterations(5);

void BM_ImportNiftiGz(benchmark::State& state)
{
    NiftiLabelmapExportInput in = labelmap();
    in.path = workFolder().filePath(QStringLiteral("viewer.nii.gz")); // the file nibabel loads
    if (!services::segmentationExport::exportNiftiLabelmap(in)) {
        state.SkipWithError("export failed");
        return;
    }
    compareWithNibabel(
        state, "read nii.gz",
        [&] {
            const auto read = services::segmentationImport::importTotalSegmentatorLabelmap(in.path);
            benchmark::DoNotOptimize(read.voxels.constData());
        },
        &NibabelTimes::loadSeconds);
}
BENCHMARK(BM_ImportNiftiGz)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// A restored shell prepared for its volume: the GUI thread's part of the call (the stored file
// is read on the pool and the binding follows there; bench_segmentation_restore times the whole).
void BM_LazyLoadOnGuiThread(benchmark::State& state)
{
    const QString id = QStringLiteral("SEG_bench");
    auto& service = services::SegmentationService::instance();
    auto& segmentations = seg::SegmentationStateManager::instance();
    if (!segmentations.hasSegmentation(id)) {
        state.SkipWithError("run BM_AutosaveRequestOnGuiThread first (it stores the segmentation)");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        service.waitForLabelmapSaves(600000);
        segmentations.removeSegmentation(id, true);
        service.restorePersistentSegmentations({{QString(), QStringLiteral("1.2.3.bench")}});
        const auto volume = render::cache::IImageVolumeCache::instance().getVolume(render::cache::seriesVolumeId(QStringLiteral("1.2.3.bench")));
        state.ResumeTiming();
        const QFuture<bool> prepared =
            service.prepareSegmentationVolumeData({id, QStringLiteral("1.2.3.bench"), volume->volumeId, volume->imageIds});
        state.PauseTiming();
        velmora::test::waitForFuture(prepared);
        if (!prepared.result() || !service.hasNonZeroVolumeLabelmapData(id))
            state.SkipWithError("the stored voxels did not come back");
        state.ResumeTiming();
    }
}
BENCHMARK(BM_LazyLoadOnGuiThread)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
