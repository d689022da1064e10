// Scrolling a series with the wheel right after opening it, while the library prefetch runs.
//
// A library of three 512 x 512 CT series (a body phantom, as on a real CT disc): 300 JPEG-LS
// slices listed first, then the two series scrolled, 500 slices each (VELMORA_BENCH_IMAGES changes
// the count), JPEG lossless (process 14, selection value 1) and uncompressed. The controller shows
// the library in the real main window, 1 x 1 grid. Each round, from cold caches: the library
// prefetch started as at start-up, a click on the series, and as soon as its first image is drawn
// the wheel turns one notch per step over the cell at 30 or 60 steps per second, through the X
// server (the test extension) from a thread of its own, like a user's wheel, to the last image.
// The GUI thread records when each image is drawn (a render of the cell's window that finished
// showing it) and when the loading spinner shows or hides;
// each step is read at its end (when the next notch goes out): the cell shows the image of the
// step (the viewport's current image is the step's, decoded and rendered), the spinner, or
// something else (an earlier image the cell has not moved on from, or nothing). Prints, per
// transfer syntax and rate, the share of steps with the image of the step, with the spinner, with
// any image, the longest run of spinner steps, and the time from a notch to its image drawn
// (median and 90th percentile), medians of the rounds, with the load average.
// Goal on 2 cores (taskset -c 0,1): an image on screen, not the spinner, at every step at 30 steps/s
// and at most steps at 60. The image of the step at most steps at 60 is the stricter figure.
// Needs a display: LIBGL_ALWAYS_SOFTWARE=1 xvfb-run -a -s "-screen 0 1920x1080x24" build/release-bench/bench/bench_scroll_after_open

#include "app/application_launcher.h"
#include "app/standalone/controllers/standalone_app_controller.h"
#include "bench/support/generated_library.h"
#include "bench/support/pass_figures.h"
#include "bench/support/real_window.h"
#include "common/utils/work_pool.h"
#include "render/cache/cache_budgets.h"
#include "render/core/events/render_events.h"
#include "render/core/stack_viewport.h"
#include "ui/center_view_panel.h"
#include "ui/default_mode_view.h"
#include "ui/stack_viewport_widget.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QHash>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QtConcurrent/QtConcurrent>

#include <QLabel>

#include <vtkCallbackCommand.h>
#include <vtkCommand.h>
#include <vtkGenericOpenGLRenderWindow.h>
#include <vtkNew.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <vector>

namespace {

using app::standalone::controllers::StandaloneAppController;

struct ScrolledSyntax {
    const char* name;
    const char* uid;
};
// The scrolled series, in library order after the JPEG-LS series the prefetch starts with.
const ScrolledSyntax kScrolled[] = {{"JPEG lossless", velmora::test::ts::JpegLosslessSV1},
                                    {"uncompressed", velmora::test::ts::ExplicitVrLittleEndian}};

int scrolledImageCount()
{
    const int value = qEnvironmentVariableIntValue("VELMORA_BENCH_IMAGES");
    return value > 1 ? value : 500;
}

const QString& libraryDatabase()
{
    static QTemporaryDir folder;
    static QString database;
    if (!database.isEmpty())
        return database;
    QElapsedTimer timer;
    timer.start();
    velmora::bench::LibraryStudy study;
    study.studyInstanceUid = velmora::test::generateUid();
    study.studyDate = QStringLiteral("20240102");
    study.description = QStringLiteral("Scroll study");
    struct Planned {
        const char* uid;
        int slices;
    };
    const std::vector<Planned> planned = {{velmora::test::ts::JpegLsLossless, 300},
                                          {kScrolled[0].uid, scrolledImageCount()},
                                          {kScrolled[1].uid, scrolledImageCount()}};
    std::vector<velmora::bench::LibrarySeries> written(planned.size());
    QList<int> indices;
    for (int r = 0; r < int(planned.size()); ++r)
        indices.append(r);
    QtConcurrent::blockingMap(indices, [&](int r) {
        written[size_t(r)] = velmora::bench::writePhantomCtSeries(
            folder.filePath(QStringLiteral("s%1").arg(r)), study.studyInstanceUid, r + 1, planned[size_t(r)].slices,
            QString::fromLatin1(planned[size_t(r)].uid), 1234 + r, QStringLiteral("ct"));
    });
    study.series = std::move(written);
    database = folder.filePath(QStringLiteral("library.sqlite"));
    velmora::bench::writeLibraryRows(database, {study});
    std::printf("library of 300 + 2 x %d CT images 512 x 512 generated in %.1f s\n", scrolledImageCount(),
                timer.elapsed() / 1000.0);
    return database;
}

// The controller and its window, made once for every case.
struct Scene {
    StandaloneAppController controller{qApp};
    StackViewportWidget* cell = nullptr;
    QList<services::models::DisplaySet> sets;
    velmora::bench::Screen screen;
    QPoint cellCentre;

    Scene()
    {
        controller.initializeStandaloneFlow();
        controller.refreshStudyDisplaySetGroups();
        StandaloneBrowserWindow& window = controller.browserWindow();
        window.move(0, 0);
        window.resize(1280, 820);
        window.show();
        if (!QTest::qWaitForWindowExposed(&window, 10000))
            throw std::runtime_error("the window was not exposed");
        sets = controller.libraryGroups().value(0).displaySets;
        if (sets.size() != 3)
            throw std::runtime_error("the library did not read back with its three series");
        cell = window.centerViewPanel()->defaultPage()->findViewportWidgetByRowCol(1, 1);
        if (!cell)
            throw std::runtime_error("no cell (1, 1)");
    }

    StackViewport* viewport() const { return cell->renderViewport(); }

    const services::models::DisplaySet& scrolled(int syntax) const
    {
        for (const services::models::DisplaySet& set : sets)
            if (set.imageIds.size() == scrolledImageCount() && set.seriesNumber == QString::number(syntax + 2))
                return set;
        throw std::runtime_error("the scrolled series is not in the library");
    }

    // Clicks the series and turns the loop until the cell has drawn its first image.
    void open(const services::models::DisplaySet& series)
    {
        QElapsedTimer clock;
        clock.start();
        controller.handleDisplaySetClicked(series);
        while (clock.elapsed() < 120000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
            if (cell->seriesId() == series.seriesInstanceUid && viewport()
                && viewport()->getRenderedImageId() == series.imageIds.first())
                break;
        }
        if (viewport()->getRenderedImageId() != series.imageIds.first())
            throw std::runtime_error("the opened series was never drawn");
        // The wheel turns over the middle of the cell, where a user's pointer is.
        cellCentre = cell->mapToGlobal(QPoint(cell->width() / 2, cell->height() / 2));
        screen.pointTo(cellCentre.x(), cellCentre.y());
        QCoreApplication::processEvents();
    }
};

Scene& scene()
{
    static Scene* made = nullptr;
    if (!made) {
        services::standalone::StandaloneDicomDatabase::instance().setDatabasePath(libraryDatabase());
        // As the program sets itself up: its window's GL format and its caches' budgets.
        app::setUpDefaultSurfaceFormat();
        render::cache::applyCacheBudgets(render::cache::cacheBudgetsForMemory(render::cache::physicalMemoryBytes()));
        velmora::bench::coldCaches();
        made = new Scene; // lives to the end of the process, as the main window does
    }
    return *made;
}

enum class StepShows { ImageOfStep, Spinner, OtherImage, Nothing };

struct Pass {
    double imageShare = 0, spinnerShare = 0, anyImageShare = 0, stepsPerSecond = 0;
    int longestSpinnerRun = 0;
    // From a notch going out to its image drawn in the cell, for the steps whose image was drawn.
    double medianLatencyMs = 0, p90LatencyMs = 0;
    int drawnSteps = 0;
};

std::int64_t steadyNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Records on the GUI thread when the loading spinner of the viewport shows and hides.
class SpinnerWatch : public QObject {
public:
    explicit SpinnerWatch(StackViewport* viewport)
    {
        // The spinner is the viewport's child that lets the mouse through and turns on an 80 ms timer.
        for (QWidget* child : viewport->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            if (!child->testAttribute(Qt::WA_TransparentForMouseEvents) || qobject_cast<QLabel*>(child))
                continue;
            for (const QTimer* timer : child->findChildren<QTimer*>(Qt::FindDirectChildrenOnly))
                if (timer->interval() == 80) {
                    spinners.append(child);
                    break;
                }
        }
        if (spinners.size() != 1)
            throw std::runtime_error("the viewport's loading spinner was not found");
        spinners.first()->installEventFilter(this);
    }
    ~SpinnerWatch() override { spinners.first()->removeEventFilter(this); }
    bool visibleAt(std::int64_t ns) const
    {
        bool visible = false;
        for (const auto& [at, shown] : changes) {
            if (at > ns)
                break;
            visible = shown;
        }
        return visible;
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Show || event->type() == QEvent::Hide)
            changes.emplace_back(steadyNs(), event->type() == QEvent::Show);
        return false;
    }

private:
    QList<QWidget*> spinners;
    std::vector<std::pair<std::int64_t, bool>> changes;
};

// Turns a cell's finished renders and its image-rendered events into (when, step) of each image
// drawn. A render shows the step the viewport last put in place; the render the viewport runs while
// putting an image in place finishes just before its event names the step.
class DrawnWatch {
public:
    DrawnWatch(StackViewport* viewport, const QHash<QString, int>& stepOf, std::vector<std::pair<std::int64_t, int>>& drawn)
        : viewport(viewport), stepOf(stepOf), drawn(drawn)
    {
        observer->SetClientData(this);
        observer->SetCallback([](vtkObject*, unsigned long, void* self, void*) { static_cast<DrawnWatch*>(self)->renderEnded(); });
        tag = viewport->renderWindow()->AddObserver(vtkCommand::EndEvent, observer);
        listener = viewport->eventTarget().addEventListener<render::events::ImageRenderedEvent>(
            [this](const render::events::ImageRenderedEvent& event) { imagePlaced(this->stepOf.value(event.imageId, -1)); });
    }
    ~DrawnWatch() { viewport->renderWindow()->RemoveObserver(tag); }

private:
    void renderEnded()
    {
        const std::int64_t now = steadyNs();
        if (placedStep >= 0 && placedStep == viewport->currentImageIndex()) {
            drawn.emplace_back(now, placedStep);
            unclaimed.reset();
        } else {
            unclaimed = now;
        }
    }
    void imagePlaced(int step)
    {
        placedStep = step;
        if (unclaimed && step >= 0 && step == viewport->currentImageIndex())
            drawn.emplace_back(*unclaimed, step);
        unclaimed.reset();
    }

    StackViewport* viewport;
    const QHash<QString, int>& stepOf;
    std::vector<std::pair<std::int64_t, int>>& drawn;
    vtkNew<vtkCallbackCommand> observer;
    unsigned long tag = 0;
    render::events::RenderEventTarget::Subscription listener;
    int placedStep = -1;
    std::optional<std::int64_t> unclaimed; // a render that ended before any image event claimed it
};

// Turns the wheel one notch per step at the rate, from the first image to the last, from a thread
// of its own as a hand on a wheel does: the notches reach the X server on time whatever the GUI
// thread does. The GUI thread records when each image is drawn and when the spinner shows; each
// step is read afterwards at its end, the moment the next notch goes out.
Pass scrollPass(Scene& s, const services::models::DisplaySet& series, double rate)
{
    const int steps = int(series.imageIds.size()) - 1;
    QHash<QString, int> stepOf;
    for (int i = 0; i <= steps; ++i)
        stepOf.insert(series.imageIds.at(i), i);
    // An image counts as drawn when the cell's render window finished a render showing it. The
    // viewport's image-rendered event names the image it put in place; its render may have come
    // just before the event (drawn at once) or after it (a notch moved past while more wheel input
    // was queued, drawn once that input was through).
    std::vector<std::pair<std::int64_t, int>> drawn; // (when, step of the image)
    DrawnWatch watch(s.viewport(), stepOf, drawn);
    SpinnerWatch spinner(s.viewport());
    // sentNs[k]: when notch k went out (k = 1 .. steps); the end of step k is sentNs[k + 1].
    std::vector<std::int64_t> sentNs(size_t(steps) + 2, 0);
    std::atomic<bool> done{false};
    const std::int64_t periodNs = std::int64_t(1e9 / rate);
    std::thread hand([&] {
        const std::int64_t start = steadyNs();
        for (int k = 1; k <= steps + 1; ++k) {
            const std::int64_t due = start + (k - 1) * periodNs;
            while (steadyNs() < due)
                std::this_thread::sleep_for(std::chrono::nanoseconds(std::min<std::int64_t>(due - steadyNs(), 1000000)));
            if (k <= steps)
                s.screen.wheel(1);
            sentNs[size_t(k)] = steadyNs(); // for k = steps + 1: the end of the last step
        }
        done = true;
    });
    while (!done)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    hand.join();

    // Every notch reaches the cell: the last image becomes current.
    QElapsedTimer settle;
    settle.start();
    while (s.viewport()->currentImageIndex() != steps && settle.elapsed() < 30000)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    if (s.viewport()->currentImageIndex() != steps)
        throw std::runtime_error("the wheel did not bring the cell to its last image (index "
                                 + std::to_string(s.viewport()->currentImageIndex()) + ")");

    Pass pass;
    int run = 0, image = 0, spinning = 0, any = 0;
    std::size_t next = 0;
    int lastDrawn = 0; // the series' first image is on screen when the wheel starts
    std::vector<double> latencies;
    std::vector<bool> latencyTaken(size_t(steps) + 1, false);
    for (const auto& [at, step] : drawn)
        if (step >= 1 && !latencyTaken[size_t(step)] && at >= sentNs[size_t(step)]) {
            latencyTaken[size_t(step)] = true;
            latencies.push_back((at - sentNs[size_t(step)]) / 1e6);
        }
    for (int k = 1; k <= steps; ++k) {
        const std::int64_t end = sentNs[size_t(k) + 1];
        while (next < drawn.size() && drawn[next].first <= end)
            lastDrawn = drawn[next++].second;
        StepShows shows = StepShows::Nothing;
        if (spinner.visibleAt(end))
            shows = StepShows::Spinner;
        else if (lastDrawn == k)
            shows = StepShows::ImageOfStep;
        else if (lastDrawn >= 0)
            shows = StepShows::OtherImage;
        image += shows == StepShows::ImageOfStep;
        spinning += shows == StepShows::Spinner;
        any += shows == StepShows::ImageOfStep || shows == StepShows::OtherImage;
        run = shows == StepShows::Spinner ? run + 1 : 0;
        pass.longestSpinnerRun = std::max(pass.longestSpinnerRun, run);
    }
    const double count = std::max(1, steps);
    pass.imageShare = image / count;
    pass.spinnerShare = spinning / count;
    pass.anyImageShare = any / count;
    pass.stepsPerSecond = steps / std::max((sentNs[size_t(steps) + 1] - sentNs[1]) / 1e9, 1e-3);
    pass.drawnSteps = int(latencies.size());
    pass.medianLatencyMs = velmora::bench::median(latencies);
    if (!latencies.empty()) {
        std::sort(latencies.begin(), latencies.end());
        pass.p90LatencyMs = latencies[std::min(latencies.size() - 1, latencies.size() * 9 / 10)];
    }
    return pass;
}

void BM_ScrollAfterOpen(benchmark::State& state)
{
    Scene& s = scene();
    const int syntax = int(state.range(0));
    const double rate = double(state.range(1));
    const services::models::DisplaySet& series = s.scrolled(syntax);
    std::vector<Pass> passes;
    for (auto _ : state) {
        velmora::bench::coldCaches();
        s.controller.startDisplaySetFullPrefetch(std::nullopt);
        s.open(series);
        const Pass pass = scrollPass(s, series, rate);
        passes.push_back(pass);
        state.SetIterationTime(double(series.imageIds.size() - 1) / rate);
        // The next round opens the series at its first image again.
        s.viewport()->setCurrentImageIndex(0);
        std::printf("  %s at %.0f steps/s: image of the step %.0f %%, spinner %.0f %%, any image %.0f %%, longest "
                    "spinner run %d steps, notches at %.1f/s; %d images of the "
                    "steps drawn at all, notch to image %.1f ms (median), %.1f ms (90th percentile); %s\n",
                    kScrolled[syntax].name, rate, pass.imageShare * 100, pass.spinnerShare * 100,
                    pass.anyImageShare * 100, pass.longestSpinnerRun, pass.stepsPerSecond,
                    pass.drawnSteps, pass.medianLatencyMs, pass.p90LatencyMs, velmora::bench::loadAverageText().c_str());
    }
    const auto medianOf = [&](auto field) {
        std::vector<double> values;
        for (const Pass& pass : passes)
            values.push_back(double(field(pass)));
        return velmora::bench::median(values);
    };
    const double imageShare = medianOf([](const Pass& p) { return p.imageShare; });
    const double spinnerShare = medianOf([](const Pass& p) { return p.spinnerShare; });
    const double anyShare = medianOf([](const Pass& p) { return p.anyImageShare; });
    const double longestRun = medianOf([](const Pass& p) { return p.longestSpinnerRun; });
    state.counters["image_share"] = imageShare;
    state.counters["spinner_share"] = spinnerShare;
    state.counters["any_image_share"] = anyShare;
    state.counters["longest_spinner_run"] = longestRun;
    std::printf("%s, %d images, wheel at %.0f steps/s right after opening, library prefetch running: image of the "
                "step at %.0f %% of the steps, spinner at %.0f %%, an image at %.0f %%, longest spinner run %.0f "
                "steps (medians of %zu rounds); %d pool threads; %s\n",
                kScrolled[syntax].name, scrolledImageCount(), rate, imageShare * 100, spinnerShare * 100, anyShare * 100,
                longestRun, passes.size(), common::utils::workPool()->maxThreadCount(),
                velmora::bench::loadAverageText().c_str());
    velmora::bench::coldCaches();
}

BENCHMARK(BM_ScrollAfterOpen)
    ->ArgNames({"syntax", "steps_per_s"})
    ->Args({0, 30})
    ->Args({0, 60})
    ->Args({1, 30})
    ->Args({1, 60})
    ->Unit(benchmark::kSecond)
    ->UseManualTime()
    ->Iterations(3);

} // namespace
