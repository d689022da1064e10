// Importing a folder through the controller, beside `cp -r` of the same folder.
//
// A folder of 3,000 CT files of 256 x 256 (10 series; VELMORA_BENCH_IMPORT_FILES changes the
// count) is generated once. Each iteration imports it into a fresh library (its own database
// and managed folder) through the controller, as the import button does, and times it until the
// completion has run on the GUI thread; then copies the same folder with `cp -r` to the same file
// system. Both are done twice, alternating. Prints files per second for both, the ratio (goal at
// least 0.8) and the longest gap between the firings of a 5 ms timer on the GUI thread during
// the import. The import flushes its copies to the disk before their rows commit and `cp -r` does
// not, so a third figure times `cp -r` followed by `sync -f` on the copy (the disk's share), printed
// beside the ratio without changing it.
// Needs a display: LIBGL_ALWAYS_SOFTWARE=1 xvfb-run -a -s "-screen 0 1920x1080x24" build/release-bench/bench/bench_import

#include "app/standalone/controllers/standalone_app_controller.h"
#include "bench/support/generated_library.h"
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
#include <cstdio>
#include <memory>
#include <stdexcept>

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
    const QString study = velmora::test::generateUid();
    QList<int> indices;
    for (int r = 0; r < kSeries; ++r)
        indices.append(r);
    QtConcurrent::blockingMap(indices, [&](int r) {
        const int count = files / kSeries + (r < files % kSeries ? 1 : 0);
        if (count == 0)
            return;
        velmora::test::DicomImageOptions options = velmora::test::ctOptions();
        options.rows = 256;
        options.columns = 256;
        options.studyInstanceUid = study;
        options.seriesNumber = r + 1;
        options.patternSeed = r;
        velmora::test::writeDicomSeries(QStringLiteral("%1/series%2").arg(source).arg(r), options, count, 0.0,
                                        QStringLiteral("i"));
    });
    std::printf("%d files of 256 x 256 generated in %.1f s\n", files, timer.elapsed() / 1000.0);
    return source;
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

void runTool(const QString& program, const QStringList& arguments)
{
    QProcess tool;
    tool.start(program, arguments);
    if (!tool.waitForFinished(30 * 60 * 1000) || tool.exitStatus() != QProcess::NormalExit || tool.exitCode() != 0)
        throw std::runtime_error((program + QStringLiteral(" failed")).toStdString());
}

// `cp -r` of the source folder beside the libraries, then with `sync` also `sync -f` of the copy's
// file system (what was dirty before is flushed first, untimed); seconds.
double copyFolder(const QString& name, bool sync)
{
    const QString target = workFolder().filePath(name);
    if (sync)
        runTool(QStringLiteral("sync"), {QStringLiteral("-f"), workFolder().path()});
    QElapsedTimer clock;
    clock.start();
    runTool(QStringLiteral("cp"), {QStringLiteral("-r"), sourceFolder(), target});
    if (sync)
        runTool(QStringLiteral("sync"), {QStringLiteral("-f"), target});
    return clock.nsecsElapsed() / 1e9;
}

void BM_Import(benchmark::State& state)
{
    const int files = fileCount();
    sourceFolder();
    const QByteArray home = qgetenv("HOME");
    double importSeconds = 0, copySeconds = 0, copySyncSeconds = 0, stallMs = 0;
    int round = 0;
    for (auto _ : state) {
        const ImportRound imported = importIntoFreshLibrary(round);
        const double copied = copyFolder(QStringLiteral("copy%1").arg(round), false);
        const double copiedSynced = copyFolder(QStringLiteral("synced-copy%1").arg(round), true);
        std::printf("round %d: import %.2f s (%.0f files/s, longest GUI stall %.1f ms), cp -r %.2f s (%.0f files/s), "
                    "cp -r + sync %.2f s (%.0f files/s)\n",
                    round + 1, imported.seconds, files / imported.seconds, imported.stallMs, copied, files / copied,
                    copiedSynced, files / copiedSynced);
        std::fflush(stdout);
        importSeconds += imported.seconds;
        copySeconds += copied;
        copySyncSeconds += copiedSynced;
        stallMs = std::max(stallMs, imported.stallMs);
        state.SetIterationTime(imported.seconds);
        ++round;
    }
    qputenv("HOME", home);
    services::standalone::StandaloneDicomDatabase::instance().setDatabasePath(QString());
    const double importRate = files * round / importSeconds;
    const double copyRate = files * round / copySeconds;
    const double copySyncRate = files * round / copySyncSeconds;
    state.counters["import_files_per_s"] = importRate;
    state.counters["cp_files_per_s"] = copyRate;
    state.counters["ratio"] = importRate / copyRate;
    state.counters["cp_sync_files_per_s"] = copySyncRate;
    state.counters["ratio_to_cp_sync"] = importRate / copySyncRate;
    state.counters["longest_stall_ms"] = stallMs;
    std::printf("import %.0f files/s, cp -r %.0f files/s, ratio %.2f (goal >= 0.8); beside cp -r + sync (%.0f files/s) "
                "%.2f; longest GUI stall during the import %.1f ms\n",
                importRate, copyRate, importRate / copyRate, copySyncRate, importRate / copySyncRate, stallMs);
}

BENCHMARK(BM_Import)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);

} // namespace
