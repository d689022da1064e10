// Start-up of the program on a large library.
//
// A library of 100,000 instances (1,000 series in 250 studies, 100 instances each; rows written in
// one transaction) is generated once. The first study (four CT series) and twenty PET series of
// other studies (2,000 instances) are backed by real files from the test factory; the other rows
// name files that do not exist. Each iteration starts the controller on cold caches and measures,
// from launch():
// - list_ms: until the left panel's study list is painted with its rows;
// - first_image_ms: until cell (1, 1) has drawn the first series' first image;
// both for the process's first start (cold_list_ms, cold_first_image_ms: the first window of the
// process also loads the GL driver, fonts and icons) and for the last of the runs after it;
// and, in the same run, select_ms: one plain SELECT of every frame row read to the end, and
// groups_ms: the library service's loadStudyDisplaySetGroups alone. rss_mib is the resident memory
// once the first image is drawn. The goal is the list within one second.
// Needs a display: LIBGL_ALWAYS_SOFTWARE=1 xvfb-run -a -s "-screen 0 1920x1080x24" build/release-bench/bench/bench_library_startup

#include "app/standalone/controllers/standalone_app_controller.h"
#include "bench/support/generated_library.h"
#include "render/core/stack_viewport.h"
#include "services/standalone/standalone_dicom_import_service.h"
#include "ui/center_view_panel.h"
#include "ui/default_mode_view.h"
#include "ui/stack_viewport_widget.h"
#include "ui/standalone_left_panel.h"
#include "ui/study_series_list_widget.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QStandardItemModel>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeView>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace {

constexpr int kStudies = 250;
constexpr int kSeriesPerStudy = 4;
constexpr int kInstancesPerSeries = 100;
constexpr int kPetSeries = 20;

QString uid(const char* kind, int a, int b = 0, int c = 0)
{
    return QStringLiteral("1.2.826.0.1.3680043.8.498.%1.%2.%3.%4").arg(QLatin1String(kind)).arg(a).arg(b).arg(c);
}

// The library's database file, generated on first use.
const QString& libraryDatabase()
{
    static QTemporaryDir folder;
    static QString database;
    if (!database.isEmpty())
        return database;
    QElapsedTimer timer;
    timer.start();
    std::vector<velmora::bench::LibraryStudy> studies;
    for (int s = 0; s < kStudies; ++s) {
        velmora::bench::LibraryStudy study;
        study.studyInstanceUid = uid("1", s);
        // Newest first in the list: study 0 carries the latest date.
        study.studyDate = QStringLiteral("%1").arg(20241231 - s);
        study.description = QStringLiteral("Study %1").arg(s);
        for (int r = 0; r < kSeriesPerStudy; ++r) {
            const bool pet = s >= 1 && s <= kPetSeries && r == 0;
            const QString path = folder.filePath(QStringLiteral("s%1/r%2").arg(s).arg(r));
            if (s == 0 || pet) {
                velmora::test::DicomImageOptions options = pet ? velmora::test::petOptions() : velmora::test::ctOptions();
                options.studyInstanceUid = study.studyInstanceUid;
                options.seriesInstanceUid = uid("2", s, r);
                options.seriesNumber = r + 1;
                if (!pet) {
                    options.rows = 256;
                    options.columns = 256;
                }
                const auto files = velmora::test::writeDicomSeries(path, options, kInstancesPerSeries, 0.0,
                                                                   QStringLiteral("i"));
                study.series.push_back(velmora::bench::seriesFromFiles(
                    files, pet ? QStringLiteral("PT") : QStringLiteral("CT"), r + 1, QStringLiteral("Series %1").arg(r)));
                continue;
            }
            velmora::bench::LibrarySeries series;
            series.studyInstanceUid = study.studyInstanceUid;
            series.seriesInstanceUid = uid("2", s, r);
            series.seriesNumber = r + 1;
            series.description = QStringLiteral("Series %1").arg(r);
            for (int i = 0; i < kInstancesPerSeries; ++i)
                series.instances.emplace_back(path + QStringLiteral("/missing%1.dcm").arg(i), uid("3", s, r, i));
            study.series.push_back(std::move(series));
        }
        studies.push_back(std::move(study));
    }
    database = folder.filePath(QStringLiteral("library.sqlite"));
    velmora::bench::writeLibraryRows(database, studies);
    std::printf("library of %d instances generated in %.1f s\n", kStudies * kSeriesPerStudy * kInstancesPerSeries,
                timer.elapsed() / 1000.0);
    return database;
}

// Notes the first paint of the list's viewport once the model holds rows.
class PaintWatch : public QObject {
public:
    PaintWatch(const QStandardItemModel* model, const QElapsedTimer& clock)
        : model(model)
        , clock(clock)
    {
    }
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && paintedMs < 0 && model->rowCount() > 0)
            paintedMs = clock.nsecsElapsed() / 1e6;
        return false;
    }
    double paintedMs = -1.0;

private:
    const QStandardItemModel* model;
    const QElapsedTimer& clock;
};

void BM_LibraryStartup(benchmark::State& state)
{
    const QString& database = libraryDatabase();
    services::standalone::StandaloneDicomDatabase::instance().setDatabasePath(database);
    double listMs = 0, imageMs = 0, selectMs = 0, groupsMs = 0, rss = 0;
    double coldListMs = -1, coldImageMs = -1;
    qint64 frameRows = 0;
    for (auto _ : state) {
        velmora::bench::coldCaches();
        selectMs = velmora::bench::plainFrameSelectMs(database, &frameRows);
        {
            QElapsedTimer groups;
            groups.start();
            const auto loaded = services::standalone::StandaloneDicomImportService::instance().loadStudyDisplaySetGroups();
            groupsMs = groups.nsecsElapsed() / 1e6;
            if (loaded.size() != kStudies)
                throw std::runtime_error("the generated library did not read back whole");
        }

        auto controller = std::make_unique<app::standalone::controllers::StandaloneAppController>(qApp);
        StandaloneLeftPanel* left = controller->browserWindow().leftPanel();
        QElapsedTimer clock;
        PaintWatch watch(left->seriesListWidget()->model, clock);
        left->seriesListWidget()->treeView->viewport()->installEventFilter(&watch);
        QTimer tick; // wakes the loop below at least every millisecond
        tick.start(1);
        clock.start();
        controller->launch();
        imageMs = -1;
        while (clock.elapsed() < 300000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
            StackViewportWidget* cell =
                controller->browserWindow().centerViewPanel()->defaultPage()->findViewportWidgetByRowCol(1, 1);
            if (imageMs < 0 && cell && cell->renderViewport() && !cell->currentImageId().isEmpty()
                && cell->renderViewport()->getRenderedImageId() == cell->currentImageId())
                imageMs = clock.nsecsElapsed() / 1e6;
            if (imageMs >= 0 && watch.paintedMs >= 0)
                break;
        }
        listMs = watch.paintedMs;
        rss = velmora::bench::residentMiB();
        left->seriesListWidget()->treeView->viewport()->removeEventFilter(&watch);
        std::printf("list painted %.1f ms, first image %.1f ms after launch()\n", listMs, imageMs);
        if (listMs < 0 || imageMs < 0)
            throw std::runtime_error("the list or the first image never came");
        if (coldListMs < 0) {
            coldListMs = listMs;
            coldImageMs = imageMs;
        }
        state.SetIterationTime(imageMs / 1000.0);
        state.PauseTiming();
        controller.reset();
        velmora::bench::coldCaches();
        state.ResumeTiming();
    }
    state.counters["list_ms"] = listMs;
    state.counters["first_image_ms"] = imageMs;
    state.counters["cold_list_ms"] = coldListMs;
    state.counters["cold_first_image_ms"] = coldImageMs;
    state.counters["select_ms"] = selectMs;
    state.counters["groups_ms"] = groupsMs;
    state.counters["rss_mib"] = rss;
    std::printf("frame rows %lld: plain SELECT %.1f ms, loadStudyDisplaySetGroups %.1f ms (%.1fx); list painted %.1f ms "
                "(%.1fx the SELECT), first image %.1f ms (first start of the process: %.1f ms and %.1f ms), "
                "resident %.0f MiB\n",
                static_cast<long long>(frameRows), selectMs, groupsMs, groupsMs / std::max(selectMs, 1e-3), listMs,
                listMs / std::max(selectMs, 1e-3), imageMs, coldListMs, coldImageMs, rss);
}

BENCHMARK(BM_LibraryStartup)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);

} // namespace
