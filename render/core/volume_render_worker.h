#pragma once

#include <QByteArray>
#include <QImage>
#include <QObject>
#include <QPointer>

#include <vtkSmartPointer.h>

#include <array>
#include <functional>
#include <memory>

class QThread;
class vtkImageData;
class vtkVolumeProperty;

namespace render::core {

// One picture of a volume as the 3D viewport wants it drawn. Everything is a copy or a read-only
// share, so the request can be drawn on another thread while the GUI goes on.
struct VolumeFrameRequest {
    quint64 serial = 0;
    vtkSmartPointer<vtkImageData> image;      // shareVoxels of voxelOwner, handed to nobody else
    vtkSmartPointer<vtkImageData> voxelOwner; // keeps the shared voxel memory alive
    vtkSmartPointer<vtkVolumeProperty> property;
    int blendMode = 0;
    float sampleDistance = 0.5f;
    std::array<double, 3> background{0.0, 0.0, 0.0};
    std::array<double, 3> position{0.0, 0.0, 1.0};
    std::array<double, 3> focalPoint{0.0, 0.0, 0.0};
    std::array<double, 3> viewUp{0.0, 1.0, 0.0};
    std::array<double, 2> clippingRange{0.01, 1000.0};
    double parallelScale = 1.0;
    double viewAngle = 30.0;
    bool parallelProjection = true;
    int width = 0;  // device pixels
    int height = 0;
};

// A drawn frame: RGB rows from the bottom up, three bytes a pixel, no padding. Empty when there
// was nothing to draw, or when the worker cannot draw (`failed`; it draws nothing from then on).
struct VolumeFrame {
    quint64 serial = 0;
    int width = 0;
    int height = 0;
    QByteArray rgb;
    QImage picture; // the same pixels as an opaque image, top row first, made on the worker
    bool failed = false;
};

// Draws volume frames with VTK's GPU ray caster on a thread of its own, in an OpenGL context of
// its own, so a software ray cast that takes seconds never holds up the GUI. Only the newest
// request is drawn: one that is still waiting when a newer one comes is dropped. Finished frames
// reach `receiver`'s thread through its event queue; none arrives once the receiver is gone.
// Destruction does not wait for a frame being drawn: that frame is finished unseen, and the
// thread, its GL objects and the voxels it reads live until it ends. At the application's end a
// frame still being drawn is given a short while; the process then ends without running its
// static destructors under a worker that is still inside VTK or the driver.
// Create, request and destroy on the GUI thread.
class VolumeRenderWorker {
public:
    using FrameHandler = std::function<void(const VolumeFrame&)>;

    // Null when this platform cannot draw with OpenGL on another thread, or the display cannot be
    // opened; the caller then draws on its own thread.
    static std::unique_ptr<VolumeRenderWorker> create(QObject* receiver, FrameHandler onFrame);
    ~VolumeRenderWorker();

    VolumeRenderWorker(const VolumeRenderWorker&) = delete;
    VolumeRenderWorker& operator=(const VolumeRenderWorker&) = delete;

    void request(VolumeFrameRequest request);
    // The worker is inside VTK's render of a frame. Any thread.
    bool isDrawing() const;

    // A copy of `property` with transfer functions of its own.
    static vtkSmartPointer<vtkVolumeProperty> copyProperty(vtkVolumeProperty* property);
    // A second vtkImageData over the same voxel memory, with arrays (and so range caches) of its
    // own; `source` must stay alive and unchanged while the share is in use.
    static vtkSmartPointer<vtkImageData> shareVoxels(vtkImageData* source);

    // Workers already destroyed whose thread has not ended yet. GUI thread.
    static int finishingCount();
    // Tests only: called on the worker thread with each request as its drawing starts; empty to
    // remove. Set it while no worker draws.
    static void setDrawStartHookForTests(std::function<void(const VolumeFrameRequest&)> hook);

    struct Private;

private:
    VolumeRenderWorker();
    std::shared_ptr<Private> d;
};

} // namespace render::core
