// The 3D window of the real program on software GL, watched from outside: the built velmora runs
// as a child on a library of one 512 x 512 CT series of 300 slices, on a display with a window
// manager (openbox, started unless one runs; VELMORA_BENCH_WM=none goes without); once the prefetch
// has cached the series the benchmark clicks the 3D button of the top bar like a pointer, and later
// turns the wheel over the 3D window's preset selector (the next preset). From the click until a
// second after the preset's picture it moves the pointer on and off a button of the main window's
// top bar again and again and reads the button from the screen until its hover shows or goes: a GUI
// thread held shows neither, so the longest answer is the longest pause of the main window (goal
// 100 ms). Also the click -> first picture on screen (the child's trace) beside the plain python
// program of bench/peers (pydicom reads the files into one numpy volume, VTK's python bindings
// render it once with vtkGPUVolumeRayCastMapper, the default preset, the 3D view's sample distance
// and camera, in a visible window of the 3D view's size) run as a process of its own on the same
// cores once the preset's picture is in, the viewer idle beside it and its main window asked as
// before, from its start to its picture, with the ratio (goal at most 1.0); and beside a plain C++
// VTK program in the benchmark's own process after the child (GDCM into one float volume, one
// offscreen render), and the wheel -> preset's picture. A fresh program each round (three;
// VELMORA_BENCH_ROUNDS changes it), each round's load average printed. Other work on the cores
// throughout: three busy processes, each a session of its own (VELMORA_BENCH_LOAD sets the count,
// 0 for none). VELMORA_BENCH_OTHER_PROGRAM names another velmora (the build before a change), run
// alternately round by round beside the same work, its pauses and first picture printed beside
// this build's with the ratio. Run it on two cores with the X server:
// taskset -c 0,1 xvfb-run -a -s "-screen 0 1920x1080x24" build/release-bench/bench/bench_volume_3d_real_window
#include "bench/support/busy_processes.h"
#include "bench/support/generated_library.h"
#include "bench/support/pass_figures.h"
#include "bench/support/plain_vtk_volume.h"
#include "bench/support/real_window.h"
#include "render/core/volume_viewport_3d.h"
#include "render/core/volume_viewport_3d_presets.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <vtkCamera.h>
#include <vtkImageData.h>
#include <vtkVolume.h>
#include <vtkVolumeProperty.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>

namespace {

using velmora::bench::epochMicroseconds;
using velmora::bench::ScreenRect;

// Where VELMORA_BENCH_SHOTS names a folder, the screen's rectangle is saved there as a PNG.
void saveShot(velmora::bench::Screen& screen, const ScreenRect& rect, const QString& name)
{
    const QString folder = qEnvironmentVariable("VELMORA_BENCH_SHOTS");
    if (folder.isEmpty())
        return;
    const std::vector<std::uint32_t> pixels = screen.rgb(rect);
    if (pixels.size() != std::size_t(rect.width) * std::size_t(rect.height))
        return;
    QImage image(rect.width, rect.height, QImage::Format_RGB32);
    for (int y = 0; y < rect.height; ++y)
        std::memcpy(image.scanLine(y), pixels.data() + std::size_t(y) * std::size_t(rect.width), 4 * std::size_t(rect.width));
    image.save(QDir(folder).absoluteFilePath(name + QStringLiteral(".png")));
}

// VELMORA_BENCH_ROUNDS changes the count.
int rounds()
{
    bool ok = false;
    const int asked = qEnvironmentVariableIntValue("VELMORA_BENCH_ROUNDS", &ok);
    return ok && asked > 0 ? asked : 3;
}

// The window's creation: the first seconds after the click, before the volume is drawn.
constexpr double kCreationMs = 3000;

struct Figures {
    std::vector<double> longestPause, longestAt, idleAnswer, firstPicture, presetPicture, plainVtk;
    std::vector<double> openingLongest, openingAt, creationLongest, presetLongest, plainPython, plainPythonVolume;
    std::vector<std::string> loads;
};
bool windowManagerRunning = false;
int busyProcesses = 0;

const QString& profile()
{
    static QTemporaryDir folder;
    static QString path;
    if (path.isEmpty()) {
        velmora::bench::writeChildProfile(folder.path(), QStringLiteral("3D window"), 1, 300, 517,
                                          [](int) { return QStringLiteral("a"); });
        path = folder.path();
    }
    return path;
}

render::core::VolumeViewportPreset defaultPreset()
{
    for (const auto& preset : render::core::viewportPresets())
        if (preset.name == QLatin1String(render::core::kDefaultVolumePresetName))
            return preset;
    throw std::runtime_error("no default preset");
}

QStringList seriesFiles()
{
    const QDir files(profile() + QStringLiteral("/files/0"));
    QStringList paths;
    for (const QString& name : files.entryList({QStringLiteral("*.dcm")}, QDir::Files, QDir::Name))
        paths.append(files.absoluteFilePath(name));
    if (paths.size() < 2)
        throw std::runtime_error("the series' files are not where the benchmark wrote them");
    return paths;
}

// The picture both plain programs draw: the default preset, its opacity unit distance and sample
// distance, the anterior camera fitted to the volume as the 3D view fits it (its voxel box, axial
// slices, a margin of 8 %), at the 3D view's size.
velmora::bench::PlainVtkScene plainScene(vtkImageData* image, const ScreenRect& view)
{
    velmora::bench::PlainVtkScene scene;
    const double sampleDistance = VolumeViewport3D::volumeSampleDistance(image);
    auto volume = vtkSmartPointer<vtkVolume>::New();
    volume->GetProperty()->SetScalarOpacityUnitDistance(0, sampleDistance);
    render::core::applyPresetToVolumeActor(volume, defaultPreset());
    scene.property = volume->GetProperty();
    scene.sampleDistance = float(sampleDistance);
    scene.background = {0.02, 0.03, 0.04};
    scene.width = view.width;
    scene.height = view.height;
    const double* b = image->GetBounds();
    const double centre[3] = {(b[0] + b[1]) / 2, (b[2] + b[3]) / 2, (b[4] + b[5]) / 2};
    scene.camera = vtkSmartPointer<vtkCamera>::New();
    scene.camera->ParallelProjectionOn();
    scene.camera->SetFocalPoint(centre);
    scene.camera->SetPosition(centre[0], centre[1] - 2 * (b[3] - b[2] + b[5] - b[4]), centre[2]);
    scene.camera->SetViewUp(0, 0, 1);
    int dims[3];
    image->GetDimensions(dims);
    const double* spacing = image->GetSpacing();
    const double halfHeight = std::max(dims[2] * spacing[2] - spacing[1], spacing[1]) / 2;
    const double widthTerm = std::max(dims[0] * spacing[0] - spacing[0], spacing[0]) * view.height / view.width;
    scene.camera->SetParallelScale(std::max(1.0, 1.08 * std::max(halfHeight, widthTerm / 2)));
    scene.camera->SetClippingRange(1, 10 * (b[1] - b[0] + b[3] - b[2] + b[5] - b[4]));
    return scene;
}

// The plain C++ program in the benchmark's process: GDCM into one float volume, one offscreen render.
double plainVtkMs(const ScreenRect& view)
{
    QElapsedTimer clock;
    clock.start();
    const vtkSmartPointer<vtkImageData> image = velmora::bench::readPlainVtkVolume(seriesFiles());
    const auto window = velmora::bench::renderPlainVtkPicture(image, plainScene(image, view));
    const double ms = clock.nsecsElapsed() / 1e6;
    window->Finalize();
    return ms;
}

// The scene of the python peer: the preset's own number lists, the sample distance and the camera of
// plainScene, and where its window goes (where the 3D view is, clear of the main window's top bar).
QString plainPythonScene(const ScreenRect& view)
{
    const QStringList files = seriesFiles();
    const vtkSmartPointer<vtkImageData> image = velmora::bench::readPlainVtkVolume(files.mid(0, 2));
    // Two slices give the spacing; the bounds are those of the whole series.
    int dims[3];
    image->GetDimensions(dims);
    image->SetDimensions(dims[0], dims[1], int(files.size()));
    const velmora::bench::PlainVtkScene scene = plainScene(image, view);
    const render::core::VolumeViewportPreset preset = defaultPreset();
    const auto triple = [](const double* v) { return QJsonArray{v[0], v[1], v[2]}; };
    const QJsonObject json{
        {QStringLiteral("width"), view.width},
        {QStringLiteral("height"), view.height},
        {QStringLiteral("sampleDistance"), double(scene.sampleDistance)},
        {QStringLiteral("background"), QJsonArray{scene.background[0], scene.background[1], scene.background[2]}},
        {QStringLiteral("colorTransfer"), preset.colorTransfer},
        {QStringLiteral("scalarOpacity"), preset.scalarOpacity},
        {QStringLiteral("gradientOpacity"), preset.gradientOpacity},
        {QStringLiteral("shade"), preset.shade.toInt()},
        {QStringLiteral("ambient"), preset.ambient.toDouble()},
        {QStringLiteral("diffuse"), preset.diffuse.toDouble()},
        {QStringLiteral("specular"), preset.specular.toDouble()},
        {QStringLiteral("specularPower"), preset.specularPower.toDouble()},
        {QStringLiteral("focalPoint"), triple(scene.camera->GetFocalPoint())},
        {QStringLiteral("position"), triple(scene.camera->GetPosition())},
        {QStringLiteral("viewUp"), triple(scene.camera->GetViewUp())},
        {QStringLiteral("parallelScale"), scene.camera->GetParallelScale()},
        {QStringLiteral("x"), view.x},
        {QStringLiteral("y"), view.y},
    };
    QFile file(profile() + QStringLiteral("/plain-scene.json"));
    if (!file.open(QIODevice::WriteOnly) || file.write(QJsonDocument(json).toJson()) <= 0)
        throw std::runtime_error("the python peer's scene cannot be written");
    return file.fileName();
}

struct Round {
    double longestPause = 0, longestAt = 0, idleAnswer = 0, firstPicture = 0, presetPicture = 0;
    double openingLongest = 0, openingAt = 0, creationLongest = 0, presetLongest = 0, plainPython = 0,
           plainPythonVolume = 0;
    ScreenRect view;
};

// `withPeer`: the plain python program is run after the program's pictures.
Round round(const QString& program, velmora::bench::Screen& screen, bool withPeer)
{
    velmora::bench::TracedChild child(program, profile());
    velmora::bench::waitForPlacedTarget(child, "volume3d-button");
    velmora::bench::waitForPlacedTarget(child, "hover-probe");
    // The series shown and cached by the prefetch: the 3D window then builds its volume from memory.
    child.waitFor("stack-rendered-a_001.dcm");
    child.waitFor("series-cached", 300000);
    child.pump();
    velmora::bench::HoverProbe probe(screen, child.find("hover-probe")->rect);
    std::vector<double> idle;
    for (int n = 0; n < 10; ++n) {
        idle.push_back(probe.answer());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Round r;
    r.idleAnswer = velmora::bench::median(idle);

    const std::int64_t clickUs = velmora::bench::clickUntilTaken(screen, child, "volume3d-button", "volume3d-preset");
    // Answers until a second after the picture the step names has come (the main window's pauses),
    // or until the plain program's picture has come (the same asking, so both pictures are drawn
    // beside the same work). One question every 20 ms whatever the answers take: asked again at once
    // after each answer, a window that answers at once would be asked more often, and so draw its
    // picture beside more work, than one that answers late.
    const auto probeUntil = [&](velmora::bench::TracedChild& drawing, const char* step, int pictures,
                                double* longest) {
        std::int64_t until = 0;
        const std::int64_t startUs = epochMicroseconds();
        for (;;) {
            const std::int64_t askedUs = epochMicroseconds();
            const double answer = probe.answer();
            const double sinceClickMs = (askedUs - clickUs) / 1000.0;
            if (longest == &r.openingLongest) {
                if (answer > r.openingLongest)
                    r.openingAt = sinceClickMs;
                if (sinceClickMs < kCreationMs)
                    r.creationLongest = std::max(r.creationLongest, answer);
            }
            if (longest) {
                *longest = std::max(*longest, answer);
                if (answer > r.longestPause) {
                    r.longestPause = answer;
                    r.longestAt = sinceClickMs;
                }
            }
            child.pump();
            drawing.pump();
            const velmora::bench::TraceStep* shown = drawing.find(step);
            if (!until && shown && shown->reports >= pictures)
                until = longest ? shown->latestUs + 1'000'000 : shown->latestUs;
            if (!until && epochMicroseconds() - startUs > 600'000'000)
                throw std::runtime_error(std::string("never reported ") + step);
            if (until && epochMicroseconds() > until)
                return;
            const std::int64_t nextUs = askedUs + 20'000;
            if (const std::int64_t now = epochMicroseconds(); now < nextUs)
                std::this_thread::sleep_for(std::chrono::microseconds(nextUs - now));
        }
    };
    const auto probeUntilPicture = [&](int pictures, double& longest) {
        probeUntil(child, "volume3d-picture", pictures, &longest);
    };
    probeUntilPicture(1, r.openingLongest);
    r.firstPicture = (child.find("volume3d-picture")->atUs - clickUs) / 1000.0;
    r.view = child.find("volume3d-view")->rect;
    saveShot(screen, r.view, QStringLiteral("volume3d-first-picture"));

    // The next preset: the wheel over the selector, as a user turns it.
    const int picturesBefore = child.find("volume3d-picture")->reports;
    const ScreenRect presets = child.find("volume3d-preset")->rect;
    screen.pointTo(presets.centreX(), presets.centreY());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::int64_t wheelUs = epochMicroseconds();
    screen.wheel(1);
    probeUntilPicture(picturesBefore + 1, r.presetLongest);
    r.presetPicture = (child.find("volume3d-picture")->latestUs - wheelUs) / 1000.0;
    if (!withPeer)
        return r;

    // The plain python program as a process of its own on the same cores, the viewer left idle
    // beside it and its main window asked as before: from its start to its picture on the screen
    // (its own report, after the render has finished).
    const QString script = QStringLiteral(VELMORA_BENCH_PEERS_DIR "/plain_pydicom_vtk_volume.py");
    velmora::bench::TracedChild peer(QStringLiteral("/usr/bin/python3"), profile(),
                                     {script, profile() + QStringLiteral("/files/0"), plainPythonScene(r.view)});
    probeUntil(peer, "plain-picture", 1, nullptr);
    r.plainPython = (peer.find("plain-picture")->atUs - peer.startUs) / 1000.0;
    r.plainPythonVolume = (peer.waitFor("plain-volume").atUs - peer.startUs) / 1000.0;
    saveShot(screen, r.view, QStringLiteral("plain-python-picture"));
    return r;
}

Figures figures;
Figures otherFigures; // VELMORA_BENCH_OTHER_PROGRAM's rounds
std::string load;

void keep(Figures& f, const Round& r)
{
    f.longestPause.push_back(r.longestPause);
    f.longestAt.push_back(r.longestAt);
    f.idleAnswer.push_back(r.idleAnswer);
    f.firstPicture.push_back(r.firstPicture);
    f.presetPicture.push_back(r.presetPicture);
    f.openingLongest.push_back(r.openingLongest);
    f.openingAt.push_back(r.openingAt);
    f.creationLongest.push_back(r.creationLongest);
    f.presetLongest.push_back(r.presetLongest);
    f.loads.push_back(velmora::bench::loadAverageText());
    f.plainPython.push_back(r.plainPython);
    f.plainPythonVolume.push_back(r.plainPythonVolume);
}

void BM_Volume3DInTheRealWindow(benchmark::State& state)
{
    const QString program = velmora::bench::watchedProgram();
    if (program.isEmpty()) {
        state.SkipWithError("velmora is not built beside the benchmark");
        return;
    }
    const QString other = qEnvironmentVariable("VELMORA_BENCH_OTHER_PROGRAM");
    try {
        velmora::bench::Screen screen;
        const velmora::bench::WindowManager manager(screen);
        windowManagerRunning = manager.isRunning();
        // Profile written before the work starts, so both builds meet the same work from their start.
        profile();
        const velmora::bench::LoadGenerator busy(velmora::bench::loadProcesses(3));
        busyProcesses = busy.count();
        for (auto _ : state) {
            for (int n = 0; n < rounds(); ++n) {
                // This build, then the other one, on the same cores beside the same work.
                const Round r = round(program, screen, true);
                keep(figures, r);
                // The plain C++ program after the child has gone, on the same cores.
                figures.plainVtk.push_back(plainVtkMs(r.view));
                if (!other.isEmpty())
                    keep(otherFigures, round(other, screen, false));
            }
            state.SetIterationTime(velmora::bench::median(figures.openingLongest) / 1000.0);
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    load = velmora::bench::loadAverageText();
    state.counters["longest_pause_ms"] = velmora::bench::median(figures.longestPause);
    state.counters["opening_pause_ms"] = velmora::bench::median(figures.openingLongest);
    state.counters["creation_pause_ms"] = velmora::bench::median(figures.creationLongest);
    if (!otherFigures.openingLongest.empty()) {
        state.counters["other_opening_pause_ms"] = velmora::bench::median(otherFigures.openingLongest);
        state.counters["opening_pause_ratio"] = velmora::bench::median(figures.openingLongest)
                                                / std::max(1.0, velmora::bench::median(otherFigures.openingLongest));
    }
    state.counters["first_picture_ms"] = velmora::bench::median(figures.firstPicture);
    state.counters["plain_vtk_ms"] = velmora::bench::median(figures.plainVtk);
    state.counters["plain_python_ms"] = velmora::bench::median(figures.plainPython);
    state.counters["ratio"] =
        velmora::bench::median(figures.firstPicture) / std::max(1.0, velmora::bench::median(figures.plainVtk));
    state.counters["python_ratio"] =
        velmora::bench::median(figures.firstPicture) / std::max(1.0, velmora::bench::median(figures.plainPython));
}
BENCHMARK(BM_Volume3DInTheRealWindow)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The opening pauses of one build: median, rounds over 100 ms, each round's.
void printOpening(const char* build, const Figures& f)
{
    const auto over = [](const std::vector<double>& pauses) {
        return int(std::count_if(pauses.begin(), pauses.end(), [](double pause) { return pause > 100.0; }));
    };
    std::printf("  %s: the 3D window's opening (click -> first picture and a second after): longest pause %.0f ms "
                "(median), over 100 ms in %d of %zu rounds; in its first %.0f s (the window's creation) %.0f ms "
                "(median), over 100 ms in %d of %zu\n",
                build, velmora::bench::median(f.openingLongest), over(f.openingLongest), f.openingLongest.size(),
                kCreationMs / 1000, velmora::bench::median(f.creationLongest), over(f.creationLongest),
                f.creationLongest.size());
}

struct Summary {
    ~Summary()
    {
        if (figures.longestPause.empty())
            return;
        cpu_set_t cores;
        const int coreCount = sched_getaffinity(0, sizeof cores, &cores) == 0 ? CPU_COUNT(&cores) : 0;
        const double first = velmora::bench::median(figures.firstPicture);
        const double plain = velmora::bench::median(figures.plainVtk);
        const double python = velmora::bench::median(figures.plainPython);
        std::printf("\nreal window, the 3D window on a 512 x 512 x 300 CT series (%zu rounds, %d cores, %s, %d busy "
                    "processes, %s):\n"
                    "  longest main-window pause seen from outside %.0f ms (median; goal 100 ms), asked %.0f ms "
                    "after the click (median)\n"
                    "  hover answer with the window idle: %.0f ms (median)\n"
                    "  click -> first picture %.0f ms; plain python program (pydicom, VTK, a visible window) %.0f ms; "
                    "ratio %.3f (goal at most 1.0)\n"
                    "  plain C++ VTK read, build and offscreen render in the benchmark %.0f ms; ratio %.3f\n"
                    "  wheel on the preset selector -> its picture %.0f ms\n",
                    figures.longestPause.size(), coreCount,
                    windowManagerRunning ? "a window manager running" : "no window manager", busyProcesses,
                    load.c_str(), velmora::bench::median(figures.longestPause),
                    velmora::bench::median(figures.longestAt), velmora::bench::median(figures.idleAnswer), first,
                    python, first / std::max(1.0, python), plain, first / std::max(1.0, plain),
                    velmora::bench::median(figures.presetPicture));
        printOpening("this build", figures);
        if (!otherFigures.openingLongest.empty()) {
            printOpening("other build (VELMORA_BENCH_OTHER_PROGRAM)", otherFigures);
            std::printf("  opening pause this / other build %.3f, creation %.3f (medians); click -> first picture "
                        "this / other %.3f\n",
                        velmora::bench::median(figures.openingLongest)
                            / std::max(1.0, velmora::bench::median(otherFigures.openingLongest)),
                        velmora::bench::median(figures.creationLongest)
                            / std::max(1.0, velmora::bench::median(otherFigures.creationLongest)),
                        first / std::max(1.0, velmora::bench::median(otherFigures.firstPicture)));
        }
        for (std::size_t i = 0; i < figures.longestPause.size(); ++i) {
            std::printf("  round %zu (%s): longest %.0f ms at %.0f ms (opening %.0f at %.0f, creation %.0f, preset "
                        "%.0f); first picture %.0f ms, plain python %.0f ms (volume read after %.0f), ratio %.3f, "
                        "plain C++ %.0f ms, ratio %.3f; preset's picture %.0f ms\n",
                        i + 1, figures.loads[i].c_str(), figures.longestPause[i], figures.longestAt[i],
                        figures.openingLongest[i], figures.openingAt[i], figures.creationLongest[i],
                        figures.presetLongest[i], figures.firstPicture[i], figures.plainPython[i],
                        figures.plainPythonVolume[i], figures.firstPicture[i] / std::max(1.0, figures.plainPython[i]),
                        figures.plainVtk[i], figures.firstPicture[i] / std::max(1.0, figures.plainVtk[i]),
                        figures.presetPicture[i]);
            if (i < otherFigures.longestPause.size())
                std::printf("    other build (%s): longest %.0f ms at %.0f ms (opening %.0f at %.0f, creation %.0f, "
                            "preset %.0f); first picture %.0f ms; preset's picture %.0f ms\n",
                            otherFigures.loads[i].c_str(), otherFigures.longestPause[i], otherFigures.longestAt[i],
                            otherFigures.openingLongest[i], otherFigures.openingAt[i],
                            otherFigures.creationLongest[i], otherFigures.presetLongest[i],
                            otherFigures.firstPicture[i], otherFigures.presetPicture[i]);
        }
    }
} summary;

} // namespace
