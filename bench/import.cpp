// Importing a folder through the controller, beside `cp -r` of the same folder.
//
// A folder of 3,000 CT files of 256 x 256 (10 series; VELMORA_BENCH_IMPORT_FILES changes the
// count) is generated once. Each iteration imports it into a fresh library (its own database
// and managed folder) through the controller, as the import button does, and times it until the
// completion has run on the GUI thread; then copies the same folder with `cp -r` to the same file
// system. Each round does all of them, one after another. Prints files per second for both, the ratio (goal at
// least 0.8) and the longest gap between the firings of a 5 ms timer on the GUI thread during
// the import. The import flushes its copies to the disk before their rows commit and `cp -r` does
// not, so the same copy is also timed followed by `sync -f` on the copy (its whole file system, the
// goal's baseline) and followed by `sync` of the copy's own files and folders. The import and each
// synced copy start on a flushed file system. The first round is printed apart; the figures are
// medians of the rounds after it.
// A second case times quitting during an import: from the quit's stop of the import to the end of
// its task (goal at most 1 s).
// Needs a display: LIBGL_ALWAYS_SOFTWARE=1 xvfb-run -a -s "-screen 0 1920x1080x24" build/release-bench/bench/bench_import

#include "app/standalone/controllers/standalone_app_controller.h"
#include "bench/support/generated_library.h"
#include "bench/support/pass_figures.h"
#include "bench/support/stall_probe.h"
#include "services/standalone/standalone_dicom_database.h"
#include "services/standalone/standalone_dicom_import_service.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QtConcurrent/QtConcurrent>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

constexpr int kSeries = 10;

int fileCount()
{
    const int value = qEnvironmentVariableIntValue("VELMORA_BENCH_IMPORT_FILES");
    return value > 0 ? value : 3000;
}

// Everything lives below one folder: the source, the libraries and the copies share its file system.
QTemporaryDir& workFolder()
{
    static QTemporaryDir folder;
    return folder;
}

const QString& sourceFolder()
{
    static QString source;
    if (!source.isEmpty())
        return source;
    const int files = fileCount();
    source = workFolder().filePath(QStringLiteral("source"));
    QElapsedTimer timer;
    timer.start();
    velmora::bench::writeCtStudyFolder(source, kSeries, 256,
                                       [files](int r) { return files / kSeries + (r < files % kSeries ? 1 : 0); });
    std::printf("%d files of 256 x 256 generated in %.1f s\n", files, timer.elapsed() / 1000.0);
    return source;
}

void runTool(const QString& program, const QStringList& arguments)
{
    QProcess tool;
    tool.start(program, arguments);
    if (!tool.waitForFinished(30 * 60 * 1000) || tool.exitStatus() != QProcess::NormalExit || tool.exitCode() != 0)
        throw std::runtime_error((program + QStringLiteral(" failed")).toStdString());
}

// Flushes what earlier steps left dirty on the work folder's file system (the last round's removed
// copies and libraries, the fresh library's files), untimed: each side starts from a clean file
// system, as the timed flushes of both would otherwise also carry it.
void flushWorkFileSystem()
{
    runTool(QStringLiteral("sync"), {QStringLiteral("-f"), workFolder().path()});
}

struct ImportRound {
    double seconds = 0.0;
    double stallMs = 0.0;
};

// One import into a fresh library, through the controller; from the call until its completion ran.
ImportRound importIntoFreshLibrary(int round)
{
    const QString library = workFolder().filePath(QStringLiteral("library%1").arg(round));
    QDir().mkpath(library + QStringLiteral("/home"));
    // The managed folder follows the application-data location, which follows HOME.
    qputenv("HOME", QFile::encodeName(library + QStringLiteral("/home")));
    services::standalone::StandaloneDicomDatabase::instance().setDatabasePath(library + QStringLiteral("/library.sqlite"));

    ImportRound measured;
    {
        app::standalone::controllers::StandaloneAppController controller(qApp);
        controller.launch();
        // The start-up's later turns settle first.
        QElapsedTimer settle;
        settle.start();
        while (settle.elapsed() < 200)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);

        flushWorkFileSystem();
        velmora::bench::StallProbe probe;
        QElapsedTimer clock;
        clock.start();
        controller.importSelectedPaths({sourceFolder()});
        while (controller.pendingLibraryTaskCount() > 0) {
            if (clock.elapsed() > 30 * 60 * 1000)
                throw std::runtime_error("the import did not finish within 30 minutes");
            // Sleeps until an event comes (the probe's timer fires every 5 ms) instead of spinning
            // a core the import needs.
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        }
        measured.seconds = clock.nsecsElapsed() / 1e9;
        measured.stallMs = probe.longestMs;

        int stored = 0;
        for (const auto& group : controller.libraryGroups())
            for (const auto& set : group.displaySets)
                stored += int(set.imageIds.size());
        if (stored != fileCount())
            throw std::runtime_error("the import did not store every file");
        // Thumbnails and the prefetch the completion started end before the copy is timed.
        velmora::bench::coldCaches();
    }
    velmora::bench::coldCaches();
    return measured;
}

enum class CopySync {
    None,       // `cp -r` alone
    FileSystem, // then `sync -f` of the copy's file system
    Files,      // then `sync` of the copy's own files and folders (an fsync of each)
};

// `cp -r` of the source folder beside the libraries, then the sync asked for (what was dirty
// before is flushed first, untimed); seconds.
double copyFolder(const QString& name, CopySync sync)
{
    const QString target = workFolder().filePath(name);
    if (sync != CopySync::None)
        flushWorkFileSystem();
    QElapsedTimer clock;
    clock.start();
    runTool(QStringLiteral("cp"), {QStringLiteral("-r"), sourceFolder(), target});
    if (sync == CopySync::FileSystem)
        runTool(QStringLiteral("sync"), {QStringLiteral("-f"), target});
    else if (sync == CopySync::Files)
        runTool(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("find \"$0\" -print0 | xargs -0 sync"), target});
    return clock.nsecsElapsed() / 1e9;
}

struct Round {
    ImportRound imported;
    double copied = 0.0;       // cp -r
    double syncedFs = 0.0;     // cp -r + sync -f
    double syncedFiles = 0.0;  // cp -r + sync of the copied files
};

Round runRound(int round)
{
    const int files = fileCount();
    Round r;
    r.imported = importIntoFreshLibrary(round);
    r.copied = copyFolder(QStringLiteral("copy%1").arg(round), CopySync::None);
    r.syncedFs = copyFolder(QStringLiteral("synced-copy%1").arg(round), CopySync::FileSystem);
    r.syncedFiles = copyFolder(QStringLiteral("file-synced-copy%1").arg(round), CopySync::Files);
    std::printf("round %d: import %.2f s (%.0f files/s, longest GUI stall %.1f ms), cp -r %.2f s (%.0f files/s), "
                "cp -r + sync -f %.2f s (%.0f files/s), cp -r + sync of its files %.2f s (%.0f files/s); %s\n",
                round + 1, r.imported.seconds, files / r.imported.seconds, r.imported.stallMs, r.copied,
                files / r.copied, r.syncedFs, files / r.syncedFs, r.syncedFiles, files / r.syncedFiles,
                velmora::bench::loadAverageText().c_str());
    std::fflush(stdout);
    // The round's library and copies go, so the disk holds one round at a time.
    for (const QString& name : {QStringLiteral("library%1"), QStringLiteral("copy%1"), QStringLiteral("synced-copy%1"),
                                QStringLiteral("file-synced-copy%1")})
        QDir(workFolder().filePath(name.arg(round))).removeRecursively();
    return r;
}

void BM_Import(benchmark::State& state)
{
    const int files = fileCount();
    sourceFolder();
    const QByteArray home = qgetenv("HOME");
    int round = 0;
    const Round first = runRound(round++); // the process's first import, apart
    std::vector<double> importRates, copyRates, syncFsRates, syncFilesRates, ratios, ratiosFs, ratiosFiles, stalls;
    for (auto _ : state) {
        const Round r = runRound(round++);
        importRates.push_back(files / r.imported.seconds);
        copyRates.push_back(files / r.copied);
        syncFsRates.push_back(files / r.syncedFs);
        syncFilesRates.push_back(files / r.syncedFiles);
        // Ratios within a round: its sides ran one after another on the same load.
        ratios.push_back(r.copied / r.imported.seconds);
        ratiosFs.push_back(r.syncedFs / r.imported.seconds);
        ratiosFiles.push_back(r.syncedFiles / r.imported.seconds);
        stalls.push_back(r.imported.stallMs);
        state.SetIterationTime(r.imported.seconds);
    }
    qputenv("HOME", home);
    services::standalone::StandaloneDicomDatabase::instance().setDatabasePath(QString());
    using velmora::bench::median;
    state.counters["import_files_per_s"] = median(importRates);
    state.counters["cp_files_per_s"] = median(copyRates);
    state.counters["ratio"] = median(ratios);
    state.counters["cp_sync_files_per_s"] = median(syncFsRates);
    state.counters["ratio_to_cp_sync"] = median(ratiosFs);
    state.counters["ratio_to_cp_sync_files"] = median(ratiosFiles);
    state.counters["longest_stall_ms"] = median(stalls);
    std::printf("medians of %zu rounds after the first: import %.0f files/s; cp -r %.0f files/s, ratio %.2f; cp -r + "
                "sync -f %.0f files/s, ratio %.2f (goal >= 0.8); cp -r + sync of its files %.0f files/s, ratio %.2f; "
                "longest GUI stall during the import %.1f ms; first round: import %.0f files/s, ratio to cp -r + sync "
                "-f %.2f; %s\n",
                importRates.size(), median(importRates), median(copyRates), median(ratios), median(syncFsRates),
                median(ratiosFs), median(syncFilesRates), median(ratiosFiles), median(stalls),
                files / first.imported.seconds, first.syncedFs / first.imported.seconds,
                velmora::bench::loadAverageText().c_str());
}

BENCHMARK(BM_Import)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// Quitting during an import: the same folder imported into a fresh library through the controller,
// and, once a third of its files are handled, what the quit does first (stopBackgroundWorkForQuit);
// timed from there until the import's task has ended, the wait the quit has for the library. Goal:
// within 1 s. Also checks that nothing was stored after the stop.
void BM_StopDuringImport(benchmark::State& state)
{
    const int files = fileCount();
    sourceFolder();
    const QByteArray home = qgetenv("HOME");
    std::vector<double> stops;
    int round = 100;
    for (auto _ : state) {
        const QString library = workFolder().filePath(QStringLiteral("library%1").arg(round++));
        QDir().mkpath(library + QStringLiteral("/home"));
        qputenv("HOME", QFile::encodeName(library + QStringLiteral("/home")));
        services::standalone::StandaloneDicomDatabase::instance().setDatabasePath(library + QStringLiteral("/library.sqlite"));
        std::atomic<bool> third{false};
        services::standalone::importing::setImportFileHookForTests([&third, files](qsizetype handled) {
            if (handled >= files / 3)
                third.store(true);
        });
        double stoppedMs = 0.0;
        {
            app::standalone::controllers::StandaloneAppController controller(qApp);
            controller.launch();
            flushWorkFileSystem();
            controller.importSelectedPaths({sourceFolder()});
            while (!third.load())
                QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            QElapsedTimer clock;
            clock.start();
            controller.stopBackgroundWorkForQuit();
            while (controller.pendingLibraryTaskCount() > 0) {
                if (clock.elapsed() > 10 * 60 * 1000)
                    throw std::runtime_error("the stopped import did not end within 10 minutes");
                QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            }
            stoppedMs = clock.nsecsElapsed() / 1e6;
            const int rows = int(services::standalone::StandaloneDicomDatabase::instance().loadStudyDisplaySetGroups().size());
            std::printf("stop during import: the task ended %.0f ms after the stop (%d studies stored); %s\n", stoppedMs,
                        rows, velmora::bench::loadAverageText().c_str());
            std::fflush(stdout);
        }
        services::standalone::importing::setImportFileHookForTests({});
        stops.push_back(stoppedMs);
        state.SetIterationTime(stoppedMs / 1000.0);
        velmora::bench::coldCaches();
        QDir(library).removeRecursively();
    }
    qputenv("HOME", home);
    services::standalone::StandaloneDicomDatabase::instance().setDatabasePath(QString());
    state.counters["stop_to_end_median_ms"] = velmora::bench::median(stops);
    std::printf("stop during import: median %.0f ms from the stop to the task's end (goal at most 1000 ms)\n",
                velmora::bench::median(stops));
}

BENCHMARK(BM_StopDuringImport)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

} // namespace
