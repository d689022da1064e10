// Start-up of the real program from exec, watched from outside: the built velmora runs as a child
// with a profile whose library holds 0 or 100,000 instances (rows naming files that do not exist;
// the list is what is timed), beside a bare Qt main window whose one widget is an OpenGL (VTK) view
// (bench_peer_bare_window), started the same way and alternately with it. The benchmark is an X
// client: it sees the child's top-level window mapped (its _NET_WM_PID; under a window manager the
// client window inside the frame the manager maps), then reads the screen every few milliseconds:
// - the viewer's left panel: its study list shows rows once series-row cards (fill #181C20, or the
//   hovered or selected fills) with their thumbnail slots (#161920) are on the screen; the panel is
//   painted once its frame (#1A1E21) is (colours the list and panel paint, whatever the fonts);
// - the peer's view: the middle of the window shows the view's grey.
// Reported as medians over the starts (exec is the clock just before posix_spawn):
// - rows_ms: exec to the list's rows on the screen (with an empty library: to the painted panel);
// - bare_ms: exec to the peer's view on the screen; ratio = rows_ms / bare_ms;
// - map_ms: exec to the viewer's window mapped; first_frame_ms: to its first painted frame;
// - first_frame_rows: the share of starts whose first painted frame already held rows;
// - empty_list_grabs: screen reads that showed the painted panel without rows before the rows came;
// - black_grabs: reads after the first frame whose panel area was all black;
// - window_ms, list_ms, gl_ms, launch_ms and the library read's steps: the child's own start-up trace
//   (VELMORA_STARTUP_TRACE), printed beside for where the time went.
// The viewer's first start is closed as a user closes it, so the timed starts find the library as a
// quit leaves it (no page-by-page check of the file); after_kill=1 takes away what that quit kept
// before each start, as after a crash or a kill, and the file is checked page by page.
// Warm: both programs started once before the timed starts (their libraries and the library file in
// the page cache). Cold (VELMORA_BENCH_COLD=1, needs root): `sync` and every clean page of the
// machine dropped (/proc/sys/vm/drop_caches) before each start of either program; without it the
// cold case is skipped. wm=1: the same warm starts under openbox, as on a user's desktop (the window
// manager reparents each window into its frame and places it). Goals at 100,000 instances: the first frame (the rows or the list's loading
// state) within 100 ms of the map; rows_ms <= 1.0 x bare_ms warm and <= 1.25 x cold.
// The library of 100,000 instances is written once into bench-cache/ beside the benchmark (another
// folder with VELMORA_BENCH_CACHE) and copied into each case's profile; remove the folder when the
// library's tables change. VELMORA_BENCH_PROGRAM names another velmora to start (an earlier build).
// The child's start-up event goes to a closed local port.
// Needs a display: LIBGL_ALWAYS_SOFTWARE=1 xvfb-run -a -s "-screen 0 1920x1080x24" build/release-bench/bench/bench_startup_exec

#include "bench/support/generated_library.h"
#include "bench/support/pass_figures.h"
#include "bench/support/real_window.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using velmora::bench::epochMicroseconds;
using velmora::bench::median;
using velmora::bench::Screen;
using velmora::bench::ScreenRect;
using velmora::bench::TracedChild;

constexpr int kRuns = 5;
constexpr int kTimeoutMs = 60000;
constexpr int kReadPauseMs = 3;
constexpr int kSampleStep = 2; // every second pixel in both directions
constexpr char kDropCaches[] = "/proc/sys/vm/drop_caches";

QString siblingProgram(const QString& relative, const char* overrideVariable)
{
    if (const char* given = std::getenv(overrideVariable))
        return QString::fromLocal8Bit(given);
    return QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(relative);
}

// What the screen showed of the watched area in one read.
enum class Seen { Nothing, Black, Painted, Ready };

// The left panel's area of the viewer's window: rows once series cards with their thumbnail slots
// show, painted once the panel's frame does.
Seen viewerList(const std::vector<std::uint32_t>& pixels, bool rowsWanted)
{
    if (pixels.empty())
        return Seen::Nothing;
    std::size_t frame = 0, card = 0, slot = 0, black = 0;
    for (const std::uint32_t p : pixels) {
        frame += p == 0x1A1E21 ? 1 : 0;
        card += (p == 0x181C20 || p == 0x1B2025 || p == 0x1D2227) ? 1 : 0;
        slot += p == 0x161920 ? 1 : 0;
        black += p == 0 ? 1 : 0;
    }
    // One card is 64 pixels high with a 52 x 52 slot: a quarter of its samples at this step.
    if (rowsWanted && card >= 1500 && slot >= 300)
        return Seen::Ready;
    if (frame >= 2000)
        return rowsWanted ? Seen::Painted : Seen::Ready;
    return black == pixels.size() ? Seen::Black : Seen::Nothing;
}

// The middle of the peer's window: ready once most of it shows the view's grey.
Seen peerView(const std::vector<std::uint32_t>& pixels)
{
    if (pixels.empty())
        return Seen::Nothing;
    std::size_t grey = 0, black = 0;
    for (const std::uint32_t p : pixels) {
        const int r = int(p >> 16) & 0xff, g = int(p >> 8) & 0xff, b = int(p) & 0xff;
        grey += (r == g && g == b && r >= 24 && r <= 27) ? 1 : 0;
        black += p == 0 ? 1 : 0;
    }
    if (grey * 10 >= pixels.size() * 9)
        return Seen::Ready;
    return black == pixels.size() ? Seen::Black : Seen::Nothing;
}

// One start, seen from outside, with the child's own trace beside.
struct Start {
    double mapMs = -1, firstFrameMs = -1, readyMs = -1;
    bool firstFrameReady = false;
    int paintedNotReady = 0; // reads of the painted window before it was ready
    int blackAfterFirst = 0;
    int reads = 0;
    std::map<std::string, double> steps;
};

// Starts the program and watches `area` (relative to its window) until `classify` says ready.
// With closeAfter, its window is then closed as a window manager closes it and the process waited
// for, so the library is left as a user's quit leaves it.
Start watchStart(Screen& screen, const QString& program, const QString& profile, const ScreenRect& area,
                 const std::function<Seen(const std::vector<std::uint32_t>&)>& classify, bool closeAfter = false)
{
    screen.watchTopLevelMaps();
    TracedChild child(program, profile);
    Start out;
    const std::int64_t deadline = child.startUs + std::int64_t(kTimeoutMs) * 1000;
    const auto ms = [&child](std::int64_t us) { return (us - child.startUs) / 1000.0; };
    Screen::MappedWindow window;
    while (!window.window && epochMicroseconds() < deadline) {
        window = screen.waitForMapOf(child.processId(), 20);
        child.pump();
    }
    if (!window.window)
        throw std::runtime_error(program.toStdString() + " never mapped a window");
    out.mapMs = ms(window.seenUs);
    const ScreenRect watched{window.rect.x + area.x, window.rect.y + area.y, std::min(area.width, window.rect.width),
                             std::min(area.height, window.rect.height)};
    while (epochMicroseconds() < deadline) {
        const std::vector<std::uint32_t> pixels = screen.rgb(watched, kSampleStep);
        const std::int64_t at = epochMicroseconds();
        ++out.reads;
        const Seen seen = classify(pixels);
        const bool painted = seen == Seen::Painted || seen == Seen::Ready;
        if (painted && out.firstFrameMs < 0) {
            out.firstFrameMs = ms(at);
            out.firstFrameReady = seen == Seen::Ready;
        }
        if (seen == Seen::Black && out.firstFrameMs >= 0)
            ++out.blackAfterFirst;
        if (seen == Seen::Painted)
            ++out.paintedNotReady;
        if (seen == Seen::Ready) {
            out.readyMs = ms(at);
            break;
        }
        child.pump(kReadPauseMs);
    }
    if (out.readyMs < 0)
        throw std::runtime_error(program.toStdString() + " never showed what was watched for");
    // The trace lines of what is on the screen were printed before it showed.
    const std::int64_t settle = epochMicroseconds() + 300'000;
    while (epochMicroseconds() < settle && !child.has("gl-view-painted"))
        child.pump(20);
    for (const auto& [name, report] : child.withPrefix(std::string()))
        out.steps[name] = ms(report.atUs);
    if (closeAfter) {
        if (screen.closeWindowsOf(child.processId()) == 0)
            throw std::runtime_error(program.toStdString() + " shows no window to close");
        if (!child.waitForExit(120000))
            throw std::runtime_error(program.toStdString() + " still ran 120 s after its window was closed");
    }
    return out;
}

// Both programs centre a window of 1280 x 820; the viewer's left panel is its first 288 pixels.
const ScreenRect kViewerListArea{0, 0, 296, 820};
const ScreenRect kPeerViewArea{520, 290, 240, 240};

bool canDropCaches()
{
    return access(kDropCaches, W_OK) == 0;
}

void dropCaches()
{
    sync();
    FILE* file = std::fopen(kDropCaches, "w");
    if (!file || std::fputs("3\n", file) < 0 || std::fclose(file) != 0)
        throw std::runtime_error("cannot drop the page cache (run as root)");
}

// A library of `instances` rows in studies of four series of 100, written once per cache folder.
QString cachedLibrary(int instances)
{
    const QString root = qEnvironmentVariableIsSet("VELMORA_BENCH_CACHE")
                             ? qEnvironmentVariable("VELMORA_BENCH_CACHE")
                             : QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(QStringLiteral("bench-cache"));
    const QString folder = root + QStringLiteral("/startup-library-%1-v1").arg(instances);
    const QString file = folder + QStringLiteral("/standalone_dicom_library.sqlite");
    if (QFileInfo::exists(file))
        return file;
    QDir().mkpath(folder);
    const QString part = folder + QStringLiteral("/writing.sqlite");
    QFile::remove(part);
    const auto uid = [](const char* kind, int a, int b = 0, int c = 0) {
        return QStringLiteral("1.2.826.0.1.3680043.8.498.%1.%2.%3.%4").arg(QLatin1String(kind)).arg(a).arg(b).arg(c);
    };
    std::vector<velmora::bench::LibraryStudy> studies;
    const int seriesCount = instances / 100;
    for (int s = 0; s * 4 < seriesCount; ++s) {
        velmora::bench::LibraryStudy study;
        study.studyInstanceUid = uid("1", s);
        study.studyDate = QStringLiteral("%1").arg(20241231 - s);
        study.description = QStringLiteral("Study %1").arg(s);
        for (int r = 0; r < 4 && s * 4 + r < seriesCount; ++r) {
            velmora::bench::LibrarySeries series;
            series.studyInstanceUid = study.studyInstanceUid;
            series.seriesInstanceUid = uid("2", s, r);
            series.seriesNumber = r + 1;
            series.description = QStringLiteral("Series %1").arg(r);
            for (int i = 0; i < 100; ++i)
                series.instances.emplace_back(folder + QStringLiteral("/missing/%1/%2/%3.dcm").arg(s).arg(r).arg(i),
                                              uid("3", s, r, i));
            study.series.push_back(std::move(series));
        }
        studies.push_back(std::move(study));
    }
    velmora::bench::writeLibraryRows(part, studies);
    // The benchmark's own connection lets go of the file before it is renamed and copied.
    services::standalone::StandaloneDicomDatabase::instance().setDatabasePath(folder + QStringLiteral("/bench-own.sqlite"));
    if (!QFile::rename(part, file))
        throw std::runtime_error("cannot keep the benchmark library in " + folder.toStdString());
    return file;
}

// A profile whose library is a copy of the cached one, its start-up event sent to a closed local port.
void writeProfile(const QString& profile, int instances)
{
    const QString folder = profile + QStringLiteral("/data/fenwarden/ardenvue");
    QDir().mkpath(folder);
    if (instances > 0 && !QFile::copy(cachedLibrary(instances), folder + QStringLiteral("/standalone_dicom_library.sqlite")))
        throw std::runtime_error("cannot copy the benchmark library into the profile");
    QSettings settings(profile + QStringLiteral("/config/fenwarden/ardenvue.conf"), QSettings::IniFormat);
    settings.setValue(QStringLiteral("analytics/mixpanelTrackUrl"), QStringLiteral("http://127.0.0.1:9/track"));
    settings.sync();
}

double step(const Start& start, const char* name)
{
    const auto it = start.steps.find(name);
    return it == start.steps.end() ? -1.0 : it->second;
}

void BM_StartupExec(benchmark::State& state)
{
    const int instances = static_cast<int>(state.range(0));
    const bool cold = state.range(1) != 0;
    const bool afterKill = state.range(2) != 0;
    const bool underWindowManager = state.range(3) != 0;
    const QString viewer = siblingProgram(QStringLiteral("../app/velmora"), "VELMORA_BENCH_PROGRAM");
    const QString peer = siblingProgram(QStringLiteral("bench_peer_bare_window"), "VELMORA_BENCH_PEER");
    if (!QFileInfo(viewer).isExecutable() || !QFileInfo(peer).isExecutable()) {
        state.SkipWithError("velmora or bench_peer_bare_window not built beside the benchmark");
        return;
    }
    if (cold && (!qEnvironmentVariableIsSet("VELMORA_BENCH_COLD") || !canDropCaches())) {
        state.SkipWithError("cold starts need VELMORA_BENCH_COLD=1 and root (they drop the machine's page cache)");
        return;
    }
    const bool rowsWanted = instances > 0;
    std::vector<Start> viewerStarts, peerStarts;
    try {
        Screen screen;
        std::optional<velmora::bench::WindowManager> manager;
        if (underWindowManager) {
            manager.emplace(screen);
            if (!manager->isRunning())
                throw std::runtime_error("no window manager (VELMORA_BENCH_WM=none)");
        } else if (screen.hasWindowManager()) {
            throw std::runtime_error("a window manager already runs on the display; the bare case needs none");
        }
        QTemporaryDir profile;
        writeProfile(profile.path(), instances);
        const auto viewerClassify = [rowsWanted](const std::vector<std::uint32_t>& p) { return viewerList(p, rowsWanted); };
        // The viewer's first start is closed as a user closes it: the later starts find the library
        // as a quit left it.
        watchStart(screen, viewer, profile.path(), kViewerListArea, viewerClassify, true);
        if (!cold)
            watchStart(screen, peer, profile.path(), kPeerViewArea, peerView);
        const QString closedStamp = profile.path() + QStringLiteral("/data/fenwarden/ardenvue/standalone_dicom_library.sqlite.closed");
        if (instances > 0 && !QFileInfo::exists(closedStamp))
            throw std::runtime_error("the viewer's quit left no record of the library it closed");
        for (auto _ : state) {
            for (int run = 0; run < kRuns; ++run) {
                if (afterKill)
                    QFile::remove(closedStamp);
                // Alternating, so both see the same load of a shared machine.
                if (cold)
                    dropCaches();
                viewerStarts.push_back(watchStart(screen, viewer, profile.path(), kViewerListArea, viewerClassify));
                if (cold)
                    dropCaches();
                peerStarts.push_back(watchStart(screen, peer, profile.path(), kPeerViewArea, peerView));
                const Start& v = viewerStarts.back();
                if (qEnvironmentVariableIsSet("VELMORA_BENCH_STEPS")) {
                    for (const Start* s : std::vector<const Start*>{&v, &peerStarts.back()}) {
                        std::printf("   ");
                        std::vector<std::pair<double, std::string>> ordered;
                        for (const auto& [name, at] : s->steps)
                            ordered.emplace_back(at, name);
                        std::sort(ordered.begin(), ordered.end());
                        for (const auto& [at, name] : ordered)
                            std::printf(" %s %.0f", name.c_str(), at);
                        std::printf("\n");
                    }
                }
                std::printf("  start %d: viewer mapped %.0f, first frame %.0f (%s), %s %.0f ms, %d reads without rows, "
                            "%d black; traced: launch() %.0f-%.0f, read %.0f-%.0f, received %.0f, window painted %.0f, "
                            "list row painted %.0f; bare window mapped %.0f, view shown %.0f ms\n",
                            run + 1, v.mapMs, v.firstFrameMs, v.firstFrameReady ? "ready" : "not ready",
                            rowsWanted ? "rows" : "panel", v.readyMs, v.paintedNotReady, v.blackAfterFirst,
                            step(v, "launch-begin"), step(v, "launch-end"), step(v, "library-read-begin"),
                            step(v, "library-read"), step(v, "library-received"), step(v, "window-painted"),
                            step(v, "list-row-painted"), peerStarts.back().mapMs, peerStarts.back().readyMs);
            }
            std::vector<double> ready;
            for (const Start& s : viewerStarts)
                ready.push_back(s.readyMs);
            state.SetIterationTime(median(ready) / 1000.0);
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    const auto over = [](const std::vector<Start>& starts, const std::function<double(const Start&)>& value) {
        std::vector<double> values;
        for (const Start& s : starts)
            values.push_back(value(s));
        return median(values);
    };
    const double readyMs = over(viewerStarts, [](const Start& s) { return s.readyMs; });
    const double bareMs = over(peerStarts, [](const Start& s) { return s.readyMs; });
    const double firstReady =
        double(std::count_if(viewerStarts.begin(), viewerStarts.end(), [](const Start& s) { return s.firstFrameReady; }))
        / double(std::max<std::size_t>(viewerStarts.size(), 1));
    state.counters[rowsWanted ? "rows_ms" : "panel_ms"] = readyMs;
    state.counters["bare_ms"] = bareMs;
    state.counters["ratio"] = bareMs > 0 ? readyMs / bareMs : -1.0;
    state.counters["map_ms"] = over(viewerStarts, [](const Start& s) { return s.mapMs; });
    state.counters["first_frame_ms"] = over(viewerStarts, [](const Start& s) { return s.firstFrameMs; });
    state.counters["first_frame_rows"] = firstReady;
    state.counters["empty_list_grabs"] = over(viewerStarts, [](const Start& s) { return double(s.paintedNotReady); });
    state.counters["black_grabs"] = over(viewerStarts, [](const Start& s) { return double(s.blackAfterFirst); });
    state.counters["bare_map_ms"] = over(peerStarts, [](const Start& s) { return s.mapMs; });
    for (const char* name : {"launch-begin", "launch-end", "window-painted", "list-row-painted", "gl-view-painted"})
        state.counters[std::string("traced_") + name] = over(viewerStarts, [name](const Start& s) { return step(s, name); });
    std::printf("%d instances, %s%s%s: %s on the screen %.0f ms, the bare OpenGL window's view %.0f ms (ratio %.2f); "
                "first frame %.0f ms, with rows in %.0f %% of the starts; %s\n",
                instances, cold ? "cold (page cache dropped before each start)" : "warm",
                afterKill ? ", after a killed session (the file checked page by page)" : "",
                underWindowManager ? ", under openbox" : "", rowsWanted ? "rows" : "panel",
                readyMs, bareMs, bareMs > 0 ? readyMs / bareMs : -1.0,
                over(viewerStarts, [](const Start& s) { return s.firstFrameMs; }), firstReady * 100.0,
                velmora::bench::loadAverageText().c_str());
}

} // namespace

BENCHMARK(BM_StartupExec)
    ->Args({0, 0, 0, 0})
    ->Args({100000, 0, 0, 0})
    ->Args({100000, 0, 1, 0})
    ->Args({100000, 1, 0, 0})
    ->Args({0, 0, 0, 1})
    ->Args({100000, 0, 0, 1})
    ->ArgNames({"instances", "cold", "after_kill", "wm"})
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
