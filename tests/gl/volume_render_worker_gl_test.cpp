// The 3D render worker when the window it draws for goes, or changes its mind, while a frame is
// being drawn. The worker is held inside a frame by a gate the test opens, so nothing here depends
// on how long a frame takes: a window closed mid-frame is destroyed while the gate is still shut,
// and the frame then finishes unseen; a preset picked while the previous preset's frame is drawn
// is the only one whose picture is shown; and the program ends while a frame is being drawn.

#include "gl_test_support.h"
#include "render/cache/iimage_volume_cache.h"
#include "render/core/events/render_events.h"
#include "render/core/volume_render_worker.h"
#include "render/core/volume_viewport_3d.h"
#include "render/core/vtk_host_widget.h"
#include "support/child_test.h"
#include "support/future_wait.h"
#include "support/render_fixtures.h"
#include "ui/volume_3d_viewport_widget.h"
#include "ui/volume_3d_window.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QMutex>
#include <QMutexLocker>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QSemaphore>
#include <QUuid>

#include <vtkImageData.h>
#include <vtkVolumeProperty.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <vector>

using render::core::VolumeFrame;
using render::core::VolumeFrameRequest;
using render::core::VolumeRenderWorker;
using velmora::test::waitUntil;

namespace {

constexpr int kStateDeadlineMs = 180000; // only a bound for a failure: frames under ASan on a busy machine

// Holds the worker inside the drawing of a frame until opened; the first frame drawn after it is
// made is held, the others pass. Its state outlives it, as the worker may still be in the hook.
class DrawGate {
public:
    DrawGate()
    {
        VolumeRenderWorker::setDrawStartHookForTests([state = state](const VolumeFrameRequest& request) {
            {
                const QMutexLocker locked(&state->lock);
                state->started.push_back(request.serial);
            }
            if (!state->holding.exchange(false))
                return;
            state->entered = true;
            // A destructor that waited for the frame would hold the test here until this gives up.
            if (!state->open.tryAcquire(1, kStateDeadlineMs))
                state->gaveUp = true;
            state->left = true;
        });
    }
    ~DrawGate()
    {
        VolumeRenderWorker::setDrawStartHookForTests({});
        state->open.release();
    }
    DrawGate(const DrawGate&) = delete;
    DrawGate& operator=(const DrawGate&) = delete;

    // The event loop turns meanwhile: the GUI thread starts the frames.
    bool waitUntilHeld() { return waitUntil([this] { return bool(state->entered); }, kStateDeadlineMs); }
    bool waitUntilHeldWithoutEvents()
    {
        return velmora::test::waitUntilWithoutEvents([this] { return bool(state->entered); }, kStateDeadlineMs);
    }
    void openUp() { state->open.release(); }
    void passAll() { state->holding = false; }
    bool left() const { return state->left; }
    bool gaveUp() const { return state->gaveUp; }
    std::vector<quint64> started() const
    {
        const QMutexLocker locked(&state->lock);
        return state->started;
    }

private:
    struct State {
        QMutex lock;
        std::vector<quint64> started;
        QSemaphore open;
        std::atomic<bool> holding{true};
        std::atomic<bool> entered{false};
        std::atomic<bool> gaveUp{false};
        std::atomic<bool> left{false};
    };
    std::shared_ptr<State> state = std::make_shared<State>();
};

vtkSmartPointer<vtkImageData> ballVolume(int size)
{
    auto image = vtkSmartPointer<vtkImageData>::New();
    image->SetDimensions(size, size, size);
    image->AllocateScalars(VTK_SHORT, 1);
    auto* voxels = static_cast<short*>(image->GetScalarPointer());
    const double centre = size / 2.0;
    for (int k = 0; k < size; ++k)
        for (int j = 0; j < size; ++j)
            for (int i = 0; i < size; ++i)
                *voxels++ = short(std::hypot(i - centre, j - centre, k - centre) < size / 3.0 ? 1200 : 0);
    return image;
}

VolumeFrameRequest ballRequest(int size, quint64 serial)
{
    VolumeFrameRequest request;
    request.serial = serial;
    request.voxelOwner = ballVolume(size);
    request.image = VolumeRenderWorker::shareVoxels(request.voxelOwner);
    auto property = vtkSmartPointer<vtkVolumeProperty>::New();
    request.property = VolumeRenderWorker::copyProperty(property);
    const double c = size / 2.0;
    request.focalPoint = {c, c, c};
    request.position = {c, c, c + 4.0 * size};
    request.parallelScale = size;
    request.clippingRange = {1.0, 10.0 * size};
    request.width = 200;
    request.height = 200;
    return request;
}

QString cacheBallSeries()
{
    const QString seriesId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    velmora::test::render::cacheShortVolume(
        render::cache::seriesVolumeId(seriesId), {48, 48, 48}, {1.0, 1.0, 1.0},
        [](int i, int j, int k) { return short(std::hypot(i - 24.0, j - 24.0, k - 24.0) < 16.0 ? 1200 : -1000); });
    return seriesId;
}

// The ball shown in a shown 3D window, its picture drawn by the render worker.
void showBallOnTheWorker(Volume3DWindow& window, const QString& series)
{
    Volume3DViewportWidget* view = window.viewportWidget();
    VolumeViewport3D* viewport = view->volumeViewport();
    ASSERT_NE(viewport, nullptr);
    window.updateVolumeData(series, {QStringLiteral("cached:unused")});
    ASSERT_TRUE(waitUntil([&] { return viewport->volumeActor() && !view->loadingSpinner()->isVisible(); },
                          kStateDeadlineMs));
    ASSERT_TRUE(viewport->drawsVolumeOffThread());
    ASSERT_NE(viewport->shownFrameSerial(), 0u);
}

// Workers of windows closed before this test end on their own; the counts below are this test's.
bool othersFinished()
{
    return waitUntil([] { return VolumeRenderWorker::finishingCount() == 0; }, kStateDeadlineMs);
}

// Destroys while the gate holds the worker inside a frame: the destruction returns with the gate
// still shut, and once it opens the worker's thread ends.
void expectDestroyedWithoutWaiting(DrawGate& gate, const std::function<void()>& destroy)
{
    destroy();
    EXPECT_FALSE(gate.left()) << "the destruction waited for the frame being drawn";
    EXPECT_FALSE(gate.gaveUp());
    EXPECT_EQ(VolumeRenderWorker::finishingCount(), 1);

    gate.openUp();
    ASSERT_TRUE(waitUntil([] { return VolumeRenderWorker::finishingCount() == 0; }, kStateDeadlineMs))
        << "the worker's thread never ended after its frame";
    EXPECT_TRUE(gate.left());
}

} // namespace

TEST(VolumeRenderWorkerGl, DestroyedMidFrameWithoutWaitingAndTheFrameNeverArrives)
{
    ASSERT_TRUE(othersFinished());
    QObject receiver;
    int frames = 0;
    std::unique_ptr<VolumeRenderWorker> worker
        = VolumeRenderWorker::create(&receiver, [&frames](const VolumeFrame&) { ++frames; });
    ASSERT_NE(worker, nullptr) << "this X display draws OpenGL on other threads";
    DrawGate gate;

    // The request is the only holder of its voxels: the worker keeps them while it draws.
    worker->request(ballRequest(40, 1));
    ASSERT_TRUE(gate.waitUntilHeldWithoutEvents()) << "the worker never started the frame";
    expectDestroyedWithoutWaiting(gate, [&] { worker.reset(); });
    QCoreApplication::processEvents();
    EXPECT_EQ(frames, 0) << "a frame of a destroyed worker was handed out";
}

TEST(VolumeRenderWorkerGl, AWindowClosedWhileItsPictureIsDrawnIsDestroyedAtOnce)
{
    ASSERT_TRUE(othersFinished());
    const QString series = cacheBallSeries();
    DrawGate gate;
    auto* window = new Volume3DWindow(nullptr);
    window->resize(400, 400);
    ASSERT_TRUE(velmora::test::gl::showAndWait(*window));
    VolumeViewport3D* viewport = window->viewportWidget()->volumeViewport();
    ASSERT_NE(viewport, nullptr);
    window->updateVolumeData(series, {QStringLiteral("cached:unused")});
    ASSERT_TRUE(gate.waitUntilHeld()) << "the first picture was never started";
    ASSERT_TRUE(viewport->drawsVolumeOffThread());
    // Only the window and its worker hold the voxels now.
    render::cache::IImageVolumeCache::instance().removeVolumes({render::cache::seriesVolumeId(series)});

    expectDestroyedWithoutWaiting(gate, [window] {
        window->close();
        delete window;
    });
}

TEST(VolumeRenderWorkerGl, OnlyThePictureOfTheLastPresetPickedIsShown)
{
    const QString series = cacheBallSeries();
    Volume3DWindow window(nullptr);
    window.resize(400, 400);
    ASSERT_TRUE(velmora::test::gl::showAndWait(window));
    Volume3DViewportWidget* view = window.viewportWidget();
    VolumeViewport3D* viewport = view->volumeViewport();
    ASSERT_NE(viewport, nullptr);
    std::vector<quint64> shown;
    auto rendered = viewport->eventTarget().addEventListener<render::events::ImageRenderedEvent>(
        [&](const render::events::ImageRenderedEvent&) { shown.push_back(viewport->shownFrameSerial()); });
    ASSERT_NO_FATAL_FAILURE(showBallOnTheWorker(window, series));

    struct Step {
        const char* what;
        std::function<void()> first;
        std::function<void()> second;
    };
    const Step steps[] = {
        {"preset, then another preset", [&] { view->presetSelector()->setCurrentText(QStringLiteral("CT-Bone")); },
         [&] { view->presetSelector()->setCurrentText(QStringLiteral("CT-MIP")); }},
        {"direction, then a preset", [&] { view->viewDirectionSelector()->setCurrentText(QStringLiteral("Left")); },
         [&] { view->presetSelector()->setCurrentText(QStringLiteral("CT-Soft-Tissue")); }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        DrawGate gate;
        shown.clear();
        step.first();
        ASSERT_TRUE(gate.waitUntilHeld()) << "the first choice's picture was never started";
        const quint64 firstSerial = gate.started().back();
        EXPECT_EQ(viewport->shownFrameSerial(), 0u) << "the picture of the earlier choice stayed on screen";
        step.second();
        EXPECT_TRUE(view->loadingSpinner()->isVisible()) << "no busy sign while the picture is drawn";
        gate.openUp();
        ASSERT_TRUE(waitUntil([&] { return !viewport->isFramePending(); }, kStateDeadlineMs));
        ASSERT_GE(gate.started().size(), 2u) << "the second choice's picture was never drawn";
        const quint64 secondSerial = gate.started().back();
        EXPECT_GT(secondSerial, firstSerial);
        for (quint64 serial : shown)
            EXPECT_NE(serial, firstSerial) << "the first choice's picture was shown after the second was made";
        ASSERT_FALSE(shown.empty());
        EXPECT_EQ(shown.back(), secondSerial);
        EXPECT_EQ(viewport->shownFrameSerial(), secondSerial);
        EXPECT_FALSE(view->loadingSpinner()->isVisible());
    }
    velmora::test::gl::saveScreenshot(window.grab().toImage(), QStringLiteral("volume_3d_last_preset_only"));
    render::cache::IImageVolumeCache::instance().removeVolumes({render::cache::seriesVolumeId(series)});
}

// Where frames are painted as images, the worker's picture is painted as it came: the view's own
// context makes no shader program for it (drawn as VTK's textured background, the first picture
// compiled one on the GUI thread, which held every window of the program meanwhile), and the view
// shows the picture.
TEST(VolumeRenderWorkerGl, ThePictureIsPaintedAsItCameWithoutDrawingItAgain)
{
    if (!render::core::VtkHostWidget::framesPaintedAsImages())
        GTEST_SKIP() << "frames are drawn through the GPU widget here";
    const QString series = cacheBallSeries();
    Volume3DWindow window(nullptr);
    window.resize(400, 400);
    ASSERT_TRUE(velmora::test::gl::showAndWait(window));
    ASSERT_NO_FATAL_FAILURE(showBallOnTheWorker(window, series));
    VolumeViewport3D* viewport = window.viewportWidget()->volumeViewport();

    const QImage shown = viewport->grabFramebuffer().convertToFormat(QImage::Format_RGB32);
    viewport->makeCurrent();
    QOpenGLFunctions* gl = viewport->context()->functions();
    int programs = 0;
    for (GLuint id = 1; id < 256; ++id)
        programs += gl->glIsProgram(id) ? 1 : 0;
    viewport->doneCurrent();
    EXPECT_EQ(programs, 0) << "the worker's picture was drawn again in the view's own context";
    // The ball in the middle, the renderer's background in the corner.
    ASSERT_FALSE(shown.isNull());
    const QColor middle = shown.pixelColor(shown.width() / 2, shown.height() / 2);
    const QColor corner = shown.pixelColor(2, 2);
    EXPECT_GT(middle.red() + middle.green() + middle.blue(), corner.red() + corner.green() + corner.blue() + 60);
    velmora::test::gl::saveScreenshot(window.grab().toImage(), QStringLiteral("volume_3d_picture_as_it_came"));
    render::cache::IImageVolumeCache::instance().removeVolumes({render::cache::seriesVolumeId(series)});
}

namespace {

// The nice value of each thread of this process whose name (as /proc shortens it) is `name`, or
// of the main thread for an empty name; from field 19 of the thread's stat.
std::vector<int> niceOfThreads(const QByteArray& name)
{
    std::vector<int> values;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    const QString main = QString::number(QCoreApplication::applicationPid());
    for (const QString& tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(tid + QStringLiteral("/comm")));
        QFile stat(tasks.filePath(tid + QStringLiteral("/stat")));
        if (!comm.open(QIODevice::ReadOnly) || !stat.open(QIODevice::ReadOnly))
            continue;
        if (name.isEmpty() ? tid != main : comm.readAll().trimmed() != name)
            continue;
        const QByteArray line = stat.readAll();
        // After the name in parentheses: the state is field 3, the nice value field 19.
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 16)
            values.push_back(fields.at(16).toInt());
    }
    return values;
}

} // namespace

// A software ray cast keeps every core busy for seconds: the worker draws below the GUI thread, so
// the program's windows go on answering meanwhile.
TEST(VolumeRenderWorkerGl, DrawsBelowTheGuiThread)
{
    QObject receiver;
    std::atomic<int> frames{0};
    std::unique_ptr<VolumeRenderWorker> worker
        = VolumeRenderWorker::create(&receiver, [&frames](const VolumeFrame&) { ++frames; });
    if (!worker)
        GTEST_SKIP() << "no OpenGL on another thread here";
    worker->request(ballRequest(32, 1));
    ASSERT_TRUE(waitUntil([&] { return frames > 0; }, kStateDeadlineMs));
    const std::vector<int> drawing = niceOfThreads("VolumeRenderWor");
    const std::vector<int> gui = niceOfThreads({});
    ASSERT_FALSE(drawing.empty()) << "the worker's thread is not to be found";
    ASSERT_EQ(gui.size(), 1u);
    for (int nice : drawing)
        EXPECT_GT(nice, gui.front());
}

// The program ends while a worker, its owner gone, still draws: held in the frame for good, or
// in a real software ray cast of a volume too large to finish soon. The exit neither hangs on it
// nor crashes. Run in a child process of this program, which ends as any program does.
namespace {

const char* const kExitChildVariable = "VELMORA_WORKER_EXIT_CHILD";

} // namespace

TEST(VolumeRenderWorkerGl, TheProgramEndsWhileAFrameIsBeingDrawn)
{
    if (qEnvironmentVariableIsSet(kExitChildVariable))
        GTEST_SKIP() << "this is the child";
    for (const char* how : {"held", "drawing"}) {
        SCOPED_TRACE(how);
        const velmora::test::ChildRun child =
            velmora::test::runChildTests(QStringLiteral("VolumeRenderWorkerExitChild.*"), kExitChildVariable,
                                         QString::fromLatin1(how), kStateDeadlineMs);
        const QByteArray& output = child.output;
        ASSERT_TRUE(child.ended) << "the program did not end\n" << output.toStdString();
        EXPECT_EQ(child.status, QProcess::NormalExit) << output.toStdString();
        EXPECT_EQ(child.exitCode, 0) << output.toStdString();
        EXPECT_TRUE(output.contains("[  PASSED  ] 1 test.")) << output.toStdString();
    }
}

TEST(VolumeRenderWorkerExitChild, DISABLED_LetsGoOfAWorkerInTheMiddleOfAFrame)
{
    const QByteArray how = qgetenv(kExitChildVariable);
    if (how.isEmpty())
        GTEST_SKIP() << "runs in a child process";
    // Left to the process exit: the worker may still use them. The gate is never opened.
    static auto* receiver = new QObject;
    static auto* gate = new DrawGate;
    if (how != "held")
        gate->passAll();
    std::unique_ptr<VolumeRenderWorker> worker = VolumeRenderWorker::create(receiver, [](const VolumeFrame&) {});
    ASSERT_NE(worker, nullptr);
    VolumeFrameRequest request = ballRequest(how == "held" ? 32 : 256, 1);
    request.width = 1200;
    request.height = 1000;
    worker->request(std::move(request));
    if (how == "held")
        ASSERT_TRUE(gate->waitUntilHeldWithoutEvents());
    else
        ASSERT_TRUE(velmora::test::waitUntilWithoutEvents([&] { return worker->isDrawing(); }, kStateDeadlineMs));
    worker.reset();
    EXPECT_EQ(VolumeRenderWorker::finishingCount(), 1);
}
