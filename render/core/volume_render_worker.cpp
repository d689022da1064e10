#include "render/core/volume_render_worker.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDebug>
#include <QGuiApplication>
#include <QMetaObject>
#include <QMutex>
#include <QMutexLocker>
#include <QOpenGLContext>
#include <QThread>

#include <vtkCamera.h>
#include <vtkColorTransferFunction.h>
#include <vtkDataArray.h>
#include <vtkGPUVolumeRayCastMapper.h>
#include <vtkImageData.h>
#include <vtkPiecewiseFunction.h>
#include <vtkPointData.h>
#include <vtkRenderWindow.h>
#include <vtkRenderer.h>
#include <vtkUnsignedCharArray.h>
#include <vtkVolume.h>
#include <vtkVolumeProperty.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

// Xlib's two calls, declared here: its header's macros would reach every source batched with this one.
extern "C" {
struct _XDisplay;
_XDisplay* XOpenDisplay(const char* name);
int XCloseDisplay(_XDisplay* display);
}

namespace render::core {

namespace {

constexpr int kDrawingNice = 10;

// Set when the application has stopped waiting for workers still drawing: from then on such a
// worker touches nothing more, as the process exit is tearing down what it would use.
std::atomic<bool> applicationEnding{false};
std::atomic<int> parkedWorkers{0};

void parkIfApplicationEnding()
{
    if (!applicationEnding)
        return;
    ++parkedWorkers;
    for (;;)
        std::this_thread::sleep_for(std::chrono::hours(1));
}

QMutex drawStartHookLock;
std::function<void(const VolumeFrameRequest&)>& drawStartHook()
{
    static auto* hook = new std::function<void(const VolumeFrameRequest&)>;
    return *hook;
}

} // namespace

// Lives on the worker thread from the first draw to the last; the GUI thread only touches the
// request slot (under the lock) and the thread object.
//
// The worker draws through a display connection of its own: Mesa's software rasteriser serves all
// contexts of one connection with one set of threads, so a frame drawn in a context beside Qt's
// would hold up every repaint of the GUI until it is done.
struct VolumeRenderWorker::Private {
    QThread thread;
    QObject* drawer = nullptr; // lives on `thread`; its queue carries the draw calls
    QPointer<QObject> receiver;
    FrameHandler onFrame;
    _XDisplay* display = nullptr;

    QMutex lock;
    std::optional<VolumeFrameRequest> pending;
    bool drawQueued = false;
    bool retired = false; // the owner is gone: frames are no longer handed out

    // Worker thread only.
    vtkSmartPointer<vtkRenderWindow> window;
    vtkSmartPointer<vtkRenderer> renderer;
    vtkSmartPointer<vtkGPUVolumeRayCastMapper> mapper;
    vtkSmartPointer<vtkVolume> volume;
    vtkSmartPointer<vtkImageData> voxelOwner; // of the mapper's input
    bool broken = false;
    std::atomic<bool> drawing{false}; // read by any thread

    void ensureWindow()
    {
        if (window)
            return;
        // Below the GUI: a software ray cast keeps every core busy for seconds, and the
        // rasteriser's threads, which this thread's context starts, take this thread's nice value.
        // The windows' event loop and the X server then come first; the frame loses only the
        // little time they take.
        setpriority(PRIO_PROCESS, id_t(gettid()), kDrawingNice);
        window = vtkSmartPointer<vtkRenderWindow>::New();
        window->SetDisplayId(display);
        window->SetOffScreenRendering(1);
        window->SetMultiSamples(0);
        window->SetSize(1, 1);
        renderer = vtkSmartPointer<vtkRenderer>::New();
        window->AddRenderer(renderer);
    }

    void release()
    {
        parkIfApplicationEnding();
        if (window) {
            if (renderer)
                renderer->RemoveAllViewProps();
            volume = nullptr;
            mapper = nullptr;
            window->Finalize();
        }
        window = nullptr;
        renderer = nullptr;
        voxelOwner = nullptr;
        if (display)
            XCloseDisplay(display);
        display = nullptr;
    }

    VolumeFrame draw(const VolumeFrameRequest& request)
    {
        VolumeFrame frame;
        frame.serial = request.serial;
        frame.failed = broken;
        if (broken || !request.image || !request.property || request.width <= 0 || request.height <= 0)
            return frame;
        std::function<void(const VolumeFrameRequest&)> hook;
        {
            QMutexLocker locked(&drawStartHookLock);
            hook = drawStartHook();
        }
        if (hook)
            hook(request);
        ensureWindow();
        if (!mapper || mapper->GetInput() != request.image.Get()) {
            if (volume)
                renderer->RemoveVolume(volume);
            mapper = vtkSmartPointer<vtkGPUVolumeRayCastMapper>::New();
            mapper->SetInputData(request.image);
            mapper->AutoAdjustSampleDistancesOff();
            mapper->UseJitteringOn();
            volume = vtkSmartPointer<vtkVolume>::New();
            volume->SetMapper(mapper);
            renderer->AddVolume(volume);
            voxelOwner = request.voxelOwner;
        }
        mapper->SetSampleDistance(request.sampleDistance);
        mapper->SetBlendMode(request.blendMode);
        volume->SetProperty(request.property);
        renderer->SetBackground(request.background[0], request.background[1], request.background[2]);
        vtkCamera* camera = renderer->GetActiveCamera();
        camera->SetParallelProjection(request.parallelProjection ? 1 : 0);
        camera->SetViewUp(request.viewUp.data());
        camera->SetFocalPoint(request.focalPoint.data());
        camera->SetPosition(request.position.data());
        camera->SetParallelScale(request.parallelScale);
        camera->SetViewAngle(request.viewAngle);
        camera->SetClippingRange(request.clippingRange[0], request.clippingRange[1]);

        const int* size = window->GetSize();
        if (size[0] != request.width || size[1] != request.height)
            window->SetSize(request.width, request.height);
        drawing = true;
        window->Render();
        parkIfApplicationEnding();
        auto rgb = vtkSmartPointer<vtkUnsignedCharArray>::New();
        const bool read = window->GetPixelData(0, 0, request.width - 1, request.height - 1, 1, rgb, 0) != 0;
        parkIfApplicationEnding();
        drawing = false;
        if (!read || rgb->GetNumberOfValues() != vtkIdType(request.width) * request.height * 3) {
            broken = true;
            frame.failed = true;
            qWarning().noquote() << QStringLiteral("VolumeRenderWorker: the drawn frame cannot be read back");
            return frame;
        }
        frame.width = request.width;
        frame.height = request.height;
        frame.rgb = QByteArray(reinterpret_cast<const char*>(rgb->GetPointer(0)), rgb->GetNumberOfValues());
        // Here rather than on the GUI thread, which only paints it.
        frame.picture = QImage(reinterpret_cast<const uchar*>(frame.rgb.constData()), frame.width, frame.height,
                               frame.width * 3, QImage::Format_RGB888)
                            .mirrored(false, true)
                            .convertToFormat(QImage::Format_RGB32);
        return frame;
    }

    // Worker thread: draws the newest waiting request until none is left.
    void drawPending()
    {
        for (;;) {
            VolumeFrameRequest request;
            {
                QMutexLocker locked(&lock);
                if (!pending) {
                    drawQueued = false;
                    return;
                }
                request = std::move(*pending);
                pending.reset();
            }
            VolumeFrame frame = draw(request);
            // The request's shares are let go here, not on the GUI thread at some later time.
            request = {};
            // Under the lock: once the owner has retired the worker, its receiver may be gone.
            QMutexLocker locked(&lock);
            if (retired || !receiver)
                continue;
            QMetaObject::invokeMethod(
                receiver.data(), [handler = onFrame, frame = std::move(frame)] { handler(frame); },
                Qt::QueuedConnection);
        }
    }
};

namespace {

// Workers whose owner has gone while their thread still ends: each is let go on the GUI thread
// once its thread has finished. Never destroyed, as a thread left drawing at the process exit
// still uses its entry.
std::vector<std::shared_ptr<VolumeRenderWorker::Private>>& finishingWorkers()
{
    static auto* workers = new std::vector<std::shared_ptr<VolumeRenderWorker::Private>>;
    return *workers;
}

void letGoOfFinishedWorker(VolumeRenderWorker::Private* finished)
{
    auto& workers = finishingWorkers();
    const auto found = std::find_if(workers.begin(), workers.end(), [finished](const auto& w) {
        return w.get() == finished;
    });
    if (found == workers.end())
        return;
    (*found)->thread.wait(); // it has finished: returns at once
    workers.erase(found);
}

// Run first at the process exit, being registered last. A worker that has neither ended nor parked
// is still inside VTK, the driver or Qt (finishing its frame, or letting go of its window), whose
// static state the exit's destructors are about to free under it: the process then ends here,
// with its status and its output flushed.
void endProcessIfWorkersBusy(int status, void*)
{
    int running = 0;
    for (const auto& worker : finishingWorkers())
        running += worker->thread.isFinished() ? 0 : 1;
    if (running <= parkedWorkers)
        return;
    std::fflush(nullptr);
    _exit(status);
}

// Run as the application object goes. A software frame of a large volume takes seconds and
// cannot be cut short, so the quit does not wait for it beyond a short while.
void endFinishingWorkers()
{
    auto& workers = finishingWorkers();
    const QDeadlineTimer deadline(1000);
    for (auto it = workers.begin(); it != workers.end();)
        it = (*it)->thread.wait(deadline) ? workers.erase(it) : it + 1;
    if (workers.empty())
        return;
    applicationEnding = true;
    on_exit(endProcessIfWorkersBusy, nullptr);
}

} // namespace

VolumeRenderWorker::VolumeRenderWorker()
    : d(std::make_shared<Private>())
{
}

std::unique_ptr<VolumeRenderWorker> VolumeRenderWorker::create(QObject* receiver, FrameHandler onFrame)
{
    // VTK's windows here are X windows; elsewhere the caller draws on its own thread.
    if (!receiver || QGuiApplication::platformName() != QLatin1String("xcb")
        || !QOpenGLContext::supportsThreadedOpenGL())
        return nullptr;
    _XDisplay* display = XOpenDisplay(nullptr);
    if (!display)
        return nullptr;

    static std::once_flag atApplicationEnd;
    std::call_once(atApplicationEnd, [] { qAddPostRoutine(endFinishingWorkers); });

    std::unique_ptr<VolumeRenderWorker> worker(new VolumeRenderWorker());
    Private* d = worker->d.get();
    d->receiver = receiver;
    d->onFrame = std::move(onFrame);
    d->display = display;
    d->drawer = new QObject;
    d->thread.setObjectName(QStringLiteral("VolumeRenderWorker"));
    d->drawer->moveToThread(&d->thread);
    QObject::connect(&d->thread, &QThread::finished, d->drawer, &QObject::deleteLater);
    d->thread.start();
    return worker;
}

VolumeRenderWorker::~VolumeRenderWorker()
{
    {
        QMutexLocker locked(&d->lock);
        d->pending.reset();
        d->retired = true;
    }
    // A frame being drawn is not waited for. Its GL objects go in their own thread and context
    // after it; the thread then ends and is let go of on this thread.
    Private* p = d.get();
    finishingWorkers().push_back(d);
    if (QCoreApplication* application = QCoreApplication::instance())
        QObject::connect(&p->thread, &QThread::finished, application, [p] { letGoOfFinishedWorker(p); },
                         Qt::QueuedConnection);
    QMetaObject::invokeMethod(
        p->drawer,
        [p] {
            p->release();
            p->thread.quit();
        },
        Qt::QueuedConnection);
}

int VolumeRenderWorker::finishingCount()
{
    return int(finishingWorkers().size());
}

void VolumeRenderWorker::setDrawStartHookForTests(std::function<void(const VolumeFrameRequest&)> hook)
{
    QMutexLocker locked(&drawStartHookLock);
    drawStartHook() = std::move(hook);
}

bool VolumeRenderWorker::isDrawing() const
{
    return d->drawing;
}

void VolumeRenderWorker::request(VolumeFrameRequest request)
{
    QMutexLocker locked(&d->lock);
    d->pending = std::move(request);
    if (d->drawQueued)
        return;
    d->drawQueued = true;
    QMetaObject::invokeMethod(d->drawer, [p = d.get()] { p->drawPending(); }, Qt::QueuedConnection);
}

vtkSmartPointer<vtkVolumeProperty> VolumeRenderWorker::copyProperty(vtkVolumeProperty* property)
{
    if (!property)
        return nullptr;
    auto copy = vtkSmartPointer<vtkVolumeProperty>::New();
    copy->DeepCopy(property);
    // The copy must not share transfer functions the GUI thread goes on changing.
    auto colour = vtkSmartPointer<vtkColorTransferFunction>::New();
    colour->DeepCopy(property->GetRGBTransferFunction(0));
    copy->SetColor(0, colour);
    auto opacity = vtkSmartPointer<vtkPiecewiseFunction>::New();
    opacity->DeepCopy(property->GetScalarOpacity(0));
    copy->SetScalarOpacity(0, opacity);
    auto gradient = vtkSmartPointer<vtkPiecewiseFunction>::New();
    gradient->DeepCopy(property->GetGradientOpacity(0));
    copy->SetGradientOpacity(0, gradient);
    copy->SetDisableGradientOpacity(0, property->GetDisableGradientOpacity(0));
    return copy;
}

vtkSmartPointer<vtkImageData> VolumeRenderWorker::shareVoxels(vtkImageData* source)
{
    vtkDataArray* scalars = source ? source->GetPointData()->GetScalars() : nullptr;
    if (!scalars)
        return nullptr;
    auto shared = vtkSmartPointer<vtkDataArray>::Take(vtkDataArray::CreateDataArray(scalars->GetDataType()));
    if (!shared)
        return nullptr;
    shared->SetNumberOfComponents(scalars->GetNumberOfComponents());
    shared->SetName(scalars->GetName());
    // save = 1: the memory stays the source's.
    shared->SetVoidArray(scalars->GetVoidPointer(0), scalars->GetNumberOfValues(), 1);
    auto image = vtkSmartPointer<vtkImageData>::New();
    image->SetExtent(source->GetExtent());
    image->SetSpacing(source->GetSpacing());
    image->SetOrigin(source->GetOrigin());
    image->SetDirectionMatrix(source->GetDirectionMatrix());
    image->GetPointData()->SetScalars(shared);
    return image;
}

} // namespace render::core
