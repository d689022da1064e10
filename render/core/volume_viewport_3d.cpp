/*
 * Draws a whole volume and segmentation surfaces in 3D. A volume taken from the cache becomes a
 * VTK volume actor with a ray-cast mapper, and a stored camera is derived from a view direction or
 * given by the caller. Drawing funnels through render() into one window pass, bracketed by two
 * renderer observers. Before the pass they decide whether a worker draws the volume; if so, the
 * actor is hidden for that pass and the worker's latest picture stands in. Finished frames come
 * back through showWorkerFrame, and serial numbers keep pictures of an earlier volume, preset or
 * direction off the screen. State belongs to the widget's thread, so the changing calls re-post
 * themselves there.
 */
#include "render/core/volume_viewport_3d.h"

#include "render/cache/iimage_volume_cache.h"
#include "render/core/events/render_events.h"
#include "render/core/image_data_vtk.h"
#include "render/core/rendering_engine.h"
#include "render/core/vec3.h"
#include "render/core/volume_render_worker.h"
#include "render/core/volume_viewport_3d_presets.h"
#include "render/core/volume_viewport_3d_surface_mesh.h"

#include <QDebug>
#include <QLabel>
#include <QMetaObject>
#include <QPointer>
#include <QResizeEvent>
#include <QThread>

#include <vtkActor.h>
#include <vtkCamera.h>
#include <vtkCommand.h>
#include <vtkDataArray.h>
#include <vtkGPUVolumeRayCastMapper.h>
#include <vtkGenericOpenGLRenderWindow.h>
#include <vtkImageData.h>
#include <vtkMatrix3x3.h>
#include <vtkPointData.h>
#include <vtkPolyData.h>
#include <vtkPolyDataMapper.h>
#include <vtkProperty.h>
#include <vtkRenderer.h>
#include <vtkTexture.h>
#include <vtkVolume.h>
#include <vtkVolumeProperty.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

using Vec3 = std::array<double, 3>;

// Doubles as the length below which a vector counts as zero and as the lower bound for parallel
// scales and sample steps, which must stay above zero.
constexpr double kEpsilon = 1e-6;

// Shared by the viewports of the process and read just when a view is about to create its worker,
// so a change leaves existing workers running. Atomic, because it may be set from a thread other
// than the one drawing.
std::atomic<bool> drawingOffThreadAllowed{true};

// The normal points from the focal point towards the camera, so the camera sits on the side the
// entry names. The name is the text setViewDirection compares with.
struct DirectionEntry {
    const char* name;
    VolumeViewport3DViewDirection direction;
    Vec3 normal;
    Vec3 viewUp;
};

// Each camera looks at the named side of the patient: the side views with the head up,
// Superior with the anterior side up, Inferior with the posterior side up.
constexpr DirectionEntry kDirections[] = {
    {"Anterior", VolumeViewport3DViewDirection::Anterior, {0.0, -1.0, 0.0}, {0.0, 0.0, 1.0}},
    {"Posterior", VolumeViewport3DViewDirection::Posterior, {0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}},
    {"Left", VolumeViewport3DViewDirection::Left, {1.0, 0.0, 0.0}, {0.0, 0.0, 1.0}},
    {"Right", VolumeViewport3DViewDirection::Right, {-1.0, 0.0, 0.0}, {0.0, 0.0, 1.0}},
    {"Superior", VolumeViewport3DViewDirection::Superior, {0.0, 0.0, 1.0}, {0.0, -1.0, 0.0}},
    {"Inferior", VolumeViewport3DViewDirection::Inferior, {0.0, 0.0, -1.0}, {0.0, 1.0, 0.0}},
};

// Finds the table entry by linear search; a direction absent from the table falls back to the
// first entry, Anterior.
const DirectionEntry& directionEntry(VolumeViewport3DViewDirection direction)
{
    for (const auto& entry : kDirections)
        if (entry.direction == direction)
            return entry;
    return kDirections[0];
}

using render::core::vec3::cross;
using render::core::vec3::dot;
using render::core::vec3::length;

// Returns v at unit length, or the fallback as given when v is too short to divide by its length.
Vec3 normalisedOr(const Vec3& v, const Vec3& fallback)
{
    const double norm = length(v);
    if (norm <= kEpsilon)
        return fallback;
    return {v[0] / norm, v[1] / norm, v[2] / norm};
}

// World width and height of the volume's voxel box seen along the normal with the view-up.
std::pair<double, double> cubeWorldSizeInView(vtkImageData* image, const Vec3& normal, const Vec3& viewUp)
{
    const Vec3 up = normalisedOr(viewUp, {0.0, 0.0, 1.0});
    // The sign does not matter here, since the extents are measured as maximum minus minimum. For
    // Anterior, (0,-1,0) x (0,0,1) gives (-1,0,0). The fallback serves a view-up parallel to the
    // normal.
    const Vec3 right = normalisedOr(cross(normal, up), {1.0, 0.0, 0.0});
    int dims[3];
    image->GetDimensions(dims);
    const int* extent = image->GetExtent();
    // Seeded the wrong way round, so the first corner replaces both limits of each axis.
    double minRight = std::numeric_limits<double>::max();
    double maxRight = std::numeric_limits<double>::lowest();
    double minUp = minRight;
    double maxUp = maxRight;
    // The box runs to dims, not dims - 1: the voxels' own extent counts.
    for (int corner = 0; corner < 8; ++corner) {
        // The three bits of the corner number choose the near or far end along i, j and k: corner
        // 5 is binary 101, so i and k lie at the far end and j at the near one. Starting from the
        // extent keeps images whose extent does not begin at 0 in place.
        const double ijk[3] = {double(extent[0] + ((corner & 1) ? dims[0] : 0)),
                               double(extent[2] + ((corner & 2) ? dims[1] : 0)),
                               double(extent[4] + ((corner & 4) ? dims[2] : 0))};
        double xyz[3];
        image->TransformContinuousIndexToPhysicalPoint(ijk, xyz);
        const Vec3 world{xyz[0], xyz[1], xyz[2]};
        // Projecting on the two view axes keeps the result right for rotated direction matrices,
        // where the box is not aligned with the world.
        const double r = dot(world, right);
        const double u = dot(world, up);
        minRight = std::min(minRight, r);
        maxRight = std::max(maxRight, r);
        minUp = std::min(minUp, u);
        maxUp = std::max(maxUp, u);
    }
    // At least 1.0 each way, so that a degenerate image cannot give a zero size to the scale
    // computed from it.
    return {std::max(1.0, maxRight - minRight), std::max(1.0, maxUp - minUp)};
}

// Half the diagonal of the image's world bounds, and at least 1.0. Negative sides, as
// uninitialised bounds have, count as zero.
double boundsRadius(vtkImageData* image)
{
    const double* b = image->GetBounds();
    const double dx = std::max(0.0, b[1] - b[0]);
    const double dy = std::max(0.0, b[3] - b[2]);
    const double dz = std::max(0.0, b[5] - b[4]);
    return std::max(1.0, 0.5 * std::sqrt(dx * dx + dy * dy + dz * dz));
}

// The ray caster steps through the volume between its first and last voxel centres along each
// axis: a volume one voxel thin (a single slice, row or column) spans no depth there, and rays
// that cross it never end (the software rasteriser spins on them for good). Such a volume is drawn
// as a slab one voxel thick: its voxels repeated once along each thin axis, centred on them.
vtkSmartPointer<vtkImageData> rayCastInput(vtkImageData* image)
{
    int dims[3];
    image->GetDimensions(dims);
    vtkDataArray* scalars = image->GetPointData()->GetScalars();
    // The image itself is returned, without a copy, when no axis is thin, and also when there are
    // no scalars or fewer than the dimensions call for, since the copy loop would read past their
    // end. The cast to vtkIdType comes first so that the product is not computed in int.
    if ((dims[0] > 1 && dims[1] > 1 && dims[2] > 1) || !scalars || dims[0] < 1 || dims[1] < 1 || dims[2] < 1
        || scalars->GetNumberOfTuples() < vtkIdType(dims[0]) * dims[1] * dims[2])
        return image;
    const double* spacing = image->GetSpacing();
    int extent[6];
    image->GetExtent(extent);
    // The slab's first voxel lies where the image's first voxel does, whatever its extent.
    double origin[3];
    image->TransformIndexToPhysicalPoint(extent[0], extent[2], extent[4], origin);
    vtkMatrix3x3* direction = image->GetDirectionMatrix();
    int padded[3];
    for (int axis = 0; axis < 3; ++axis) {
        padded[axis] = std::max(dims[axis], 2);
        if (dims[axis] > 1)
            continue;
        // Moves back half a voxel along the axis's own direction, the matching column of the
        // matrix, so the two copies straddle the real position. With a spacing of 3 they lie at
        // -1.5 and +1.5 from it.
        for (int i = 0; i < 3; ++i)
            origin[i] -= 0.5 * spacing[axis] * direction->GetElement(i, axis);
    }
    auto slab = vtkSmartPointer<vtkImageData>::New();
    slab->SetDimensions(padded);
    slab->SetSpacing(spacing);
    slab->SetOrigin(origin);
    slab->SetDirectionMatrix(direction);
    slab->AllocateScalars(scalars->GetDataType(), scalars->GetNumberOfComponents());
    // Voxels are copied as raw bytes, all components together, so the loop works for every scalar
    // type without a switch.
    const auto voxelBytes = std::size_t(scalars->GetDataTypeSize()) * std::size_t(scalars->GetNumberOfComponents());
    const auto* from = static_cast<const char*>(scalars->GetVoidPointer(0));
    auto* to = static_cast<char*>(slab->GetPointData()->GetScalars()->GetVoidPointer(0));
    // i runs fastest and k slowest, which is VTK's order in memory; this is why the target pointer
    // can simply advance by one voxel.
    for (int k = 0; k < padded[2]; ++k)
        for (int j = 0; j < padded[1]; ++j)
            for (int i = 0; i < padded[0]; ++i) {
                // The clamp repeats the single voxel on a thin axis and leaves the other axes
                // alone. For 512 x 512 x 1, voxel (5, 2, 1) of the slab reads source 5 + 512 * (2
                // + 512 * 0) = 1029, the same as (5, 2, 0).
                const std::size_t source = std::size_t(std::min(i, dims[0] - 1))
                                           + std::size_t(dims[0])
                                                 * (std::size_t(std::min(j, dims[1] - 1))
                                                    + std::size_t(dims[1]) * std::size_t(std::min(k, dims[2] - 1)));
                std::memcpy(to, from + source * voxelBytes, voxelBytes);
                to += voxelBytes;
            }
    return slab;
}

render::core::ImageScaling toImageScaling(const render::cache::IImagePrescale& prescale)
{
    return render::core::imageScalingOf(prescale);
}

} // namespace

// Builds the window and renderer without a volume; the mapper and volume actor are made anew by
// rebuildRenderPipeline for each volume shown, while the renderer and its observers stay.
VolumeViewport3D::VolumeViewport3D(QString id, QWidget* parent)
    : Viewport(std::move(id), RenderViewportType::Volume3D, parent)
{
    setStyleSheet(QStringLiteral("background-color: #05070B;"));
    setEnableTouchEventProcessing(false);

    window = vtkSmartPointer<vtkGenericOpenGLRenderWindow>::New();
    volumeRenderer = vtkSmartPointer<vtkRenderer>::New();
    volumeRenderer->SetBackground(0.02, 0.03, 0.04);
    window->AddRenderer(volumeRenderer);
    setRenderWindow(window);
    // The two observers work as a pair around each renderer pass: the first may hide the volume,
    // the second restores it. The tags are kept for the destructor to remove them.
    rendererStartTag = volumeRenderer->AddObserver(vtkCommand::StartEvent, this, &VolumeViewport3D::beforeRendererPass);
    rendererEndTag = volumeRenderer->AddObserver(vtkCommand::EndEvent, this, &VolumeViewport3D::afterRendererPass);

    statusLabel = new QLabel(this);
    statusLabel->setAlignment(Qt::AlignCenter);
    statusLabel->setStyleSheet(
        QStringLiteral("color: #DCE3EF; background-color: rgba(9, 11, 16, 170);border: 1px solid #2E3648; "
                       "border-radius: 6px; padding: 6px 10px;"));

    qInfo().noquote() << QStringLiteral("VolumeViewport3D 未加载 3D Volume，隐藏状态覆盖层");
    showStatusOverlay(QString(), false);
}

VolumeViewport3D::~VolumeViewport3D()
{
    // Does not wait for a frame being drawn; its picture is never shown.
    renderWorker.reset();
    // The observers call back into this object through a plain pointer. A renderer kept alive by
    // someone else would otherwise call a destroyed viewport.
    volumeRenderer->RemoveObserver(rendererStartTag);
    volumeRenderer->RemoveObserver(rendererEndTag);
}

// Holds back drawing while the batch lives. The holds are counted, so batches may be nested; a
// null viewport makes the batch do nothing.
VolumeViewport3D::RenderBatch::RenderBatch(VolumeViewport3D* held)
    : viewport(held)
{
    if (viewport)
        ++viewport->renderHolds;
}

VolumeViewport3D::RenderBatch::~RenderBatch()
{
    // Just the last batch to end draws, and just when a render was asked for meanwhile. With two
    // nested batches and three render() calls, the inner end lowers the count from 2 to 1 and
    // returns, and the outer end draws once.
    if (!viewport || --viewport->renderHolds > 0 || !viewport->renderHeld)
        return;
    // Cleared before drawing, so the request is not answered a second time by a later batch.
    viewport->renderHeld = false;
    viewport->render();
}

// Compares with the thread this QObject belongs to. The changing methods test it first and queue a
// copy of their arguments to that thread, so such a call returns before its effect is visible.
bool VolumeViewport3D::offWidgetThread() const
{
    return QThread::currentThread() != thread();
}

QString VolumeViewport3D::getViewReferenceId() const
{
    if (shownVolumeId.isEmpty())
        return {};
    return QStringLiteral("volumeId:%1").arg(shownVolumeId);
}

QString VolumeViewport3D::getFrameOfReferenceUID() const
{
    return shownVolume ? shownVolume->frameOfReferenceUID : QString();
}

// A pixel of a volume rendering stands for a whole ray and not for one depth, so there is no point
// to return.
std::optional<std::array<double, 3>> VolumeViewport3D::canvasToWorld(const QPointF&) const
{
    return std::nullopt;
}

// Projects with VTK's active camera, not the stored one. The two differ after a segmentation
// surface has refitted the view, and the result then matches what is drawn.
std::optional<QPointF> VolumeViewport3D::worldToCanvas(const std::array<double, 3>& world) const
{
    if (!volumeRenderer || !window || !imageData || width() <= 0 || height() <= 0)
        return std::nullopt;
    const int* windowSize = window->GetSize();
    if (windowSize[0] <= 0 || windowSize[1] <= 0)
        return std::nullopt;
    volumeRenderer->SetWorldPoint(world[0], world[1], world[2], 1.0);
    volumeRenderer->WorldToView();
    volumeRenderer->ViewToDisplay();
    const double* display = volumeRenderer->GetDisplayPoint();
    // Display y grows upwards from the window's bottom; canvas y downwards from its top.
    const double x = display[0] * width() / windowSize[0];
    // Scaling by widget size over window size turns device pixels into logical ones. For a 400 x
    // 300 widget over an 800 x 600 window, display point (200, 450) becomes x = 100 and y = 300 -
    // 225 = 75.
    const double y = height() - display[1] * height() / windowSize[1];
    return QPointF(x, y);
}

// Describes the volume as it came from the cache, not the thickened copy that may be drawn for a
// thin one. Empty without a volume.
std::optional<render::core::IImageData> VolumeViewport3D::getImageData() const
{
    if (!imageData || !shownVolume)
        return std::nullopt;
    render::core::IImageData record;
    render::core::fillImageDataGeometry(record, imageData);
    // The accessors read the image shown at call time; a destroyed viewport reads as none.
    QPointer<VolumeViewport3D> self(const_cast<VolumeViewport3D*>(this));
    render::core::bindImageDataAccessors(record, [self]() -> vtkImageData* {
        return self ? self->imageData.Get() : nullptr;
    });
    record.modality = shownVolume->modality;
    record.frameOfReferenceUID = shownVolume->frameOfReferenceUID;
    record.hasPixelSpacing = true;
    record.calibration = getCalibration();
    if (shownVolume->prescale)
        record.scaling = toImageScaling(*shownVolume->prescale);
    return record;
}

std::optional<render::core::Camera> VolumeViewport3D::getCamera() const
{
    return camera;
}

// Stores the camera, applies it, announces the change and draws, in that order, so listeners to
// the event already find the new camera in both places. The worker's last picture stays up until
// the one for the new camera arrives.
void VolumeViewport3D::setCamera(const render::core::Camera& value)
{
    if (offWidgetThread()) {
        QMetaObject::invokeMethod(this, [this, value] { setCamera(value); }, Qt::QueuedConnection);
        return;
    }
    const render::core::Camera previous = camera;
    camera = value;
    // A scale of zero or below would leave the parallel view without height.
    camera.parallelScale = std::max(camera.parallelScale, kEpsilon);
    applyCameraToRenderer();
    dispatchCameraModifiedEvent(previous, camera);
    render();
}

// Draws at once, without regard to RenderBatch holds. The rendered event is sent here just when no
// worker picture is outstanding; otherwise showWorkerFrame sends it on arrival.
void VolumeViewport3D::refreshRenderWindow()
{
    if (offWidgetThread()) {
        requestRenderWindow();
        return;
    }
    const bool pictureToCome = window && renderWindowNow();
    if (imageData && !pictureToCome)
        dispatchImageRenderedEvent();
}

// Takes the first input and ignores the rest. With an empty list, an empty id or an id missing
// from the cache, the volume shown so far stays.
void VolumeViewport3D::setVolumes(const QList<render::cache::VolumeInput>& inputs)
{
    if (offWidgetThread()) {
        QMetaObject::invokeMethod(this, [this, inputs] { setVolumes(inputs); }, Qt::QueuedConnection);
        return;
    }
    if (inputs.isEmpty() || inputs.first().volumeId.isEmpty())
        return;
    const QString requestedId = inputs.first().volumeId;
    const auto found = render::cache::IImageVolumeCache::instance().getVolume(requestedId);
    if (!found) {
        qWarning().noquote() << QStringLiteral("VolumeViewport3D 设置 Volume 失败：Volume 缓存未命中")
                             << QStringLiteral("volumeId=%1").arg(requestedId);
        showStatusOverlay(QString(), false);
        return;
    }
    shownVolumeId = requestedId;
    // The record is kept here, so the modality and frame of reference can be read later without
    // asking the cache again.
    shownVolume = *found;
    rebuildRenderPipeline(*shownVolume);
}

// Empties the view and lets go of this object's references to the volume. The chosen direction is
// kept and serves the next volume.
void VolumeViewport3D::clearVolume()
{
    if (offWidgetThread()) {
        QMetaObject::invokeMethod(this, [this] { clearVolume(); }, Qt::QueuedConnection);
        return;
    }
    // Frames the worker still draws of the old volume are refused from here on.
    startNewPicture();
    framePicture = QImage();
    // The shared voxels belong to the volume being dropped; the next volume to be drawn off-thread
    // shares its own.
    workerVoxels = nullptr;
    shownVolumeId.clear();
    shownVolume.reset();
    if (volumeRenderer)
        volumeRenderer->RemoveAllViewProps();
    surfaceActors.clear();
    volume = nullptr;
    mapper = nullptr;
    drawnImage = nullptr;
    imageData = nullptr;
    setStandInFrame(QImage());
    // The window is drawn directly, since render() returns at once when there is no image and the
    // old picture would stay up.
    if (window)
        window->Render();
    update();
}

void VolumeViewport3D::render()
{
    if (!window || !imageData)
        return;
    if (offWidgetThread()) {
        requestRenderWindow();
        return;
    }
    // Inside a RenderBatch the request is just noted; the end of the last batch carries it out.
    if (renderHolds > 0) {
        renderHeld = true;
        return;
    }
    // A picture still being drawn is announced when it is shown.
    if (!renderWindowNow())
        dispatchImageRenderedEvent();
}

// Runs one pass and tells whether its picture is still to come from the worker, in which case the
// caller must not announce it yet.
bool VolumeViewport3D::renderWindowNow()
{
    // A window not set up yet would draw nothing and the picture count as shown: a volume that
    // comes before the view's own set-up turn sets the view up now.
    if (isGraphicsSetUpUnderWay())
        prepareGraphics();
    // Set by beforeRendererPass during the Render call below. Clearing it first keeps the answer
    // of an earlier pass from being taken for this one.
    passUsedWorker = false;
    window->Render();
    return passUsedWorker && isFramePending();
}

bool VolumeViewport3D::drawsVolumeOffThread() const
{
    return renderWorker != nullptr;
}

// Applies to views that have not yet made a worker. One that was refused under false may still
// make its worker after a later true, since a refusal does not count as an attempt.
void VolumeViewport3D::setDrawingOffThreadAllowed(bool allowed)
{
    drawingOffThreadAllowed = allowed;
}

bool VolumeViewport3D::isFrameBeingDrawn() const
{
    return renderWorker && renderWorker->isDrawing();
}

// Decides for each pass who draws the volume, creating the worker and sharing the voxels on first
// need. The decision can change between passes, for instance when a surface is shown or hidden.
bool VolumeViewport3D::volumeGoesToWorker()
{
    if (!imageData || !volume || !mapper || !volume->GetVisibility())
        return false;
    // Surfaces inside a visible volume need its depth: both are drawn here then.
    for (const auto& actor : surfaceActors)
        if (actor && actor->GetVisibility())
            return false;
    // Made when a volume is first to be drawn, so a view that only shows surfaces has none.
    if (!renderWorker && !workerTried && drawingOffThreadAllowed) {
        // Marked before the attempt and not reset afterwards, so a worker that cannot be created,
        // or is stopped after a failed frame, is not tried again and this view goes on drawing on
        // its own thread.
        workerTried = true;
        renderWorker = render::core::VolumeRenderWorker::create(
            this, [this](const render::core::VolumeFrame& frame) { showWorkerFrame(frame); });
    }
    if (!renderWorker)
        return false;
    // Shared once per volume; rebuildRenderPipeline and clearVolume reset the pointer. If sharing
    // yields nothing, the volume is drawn here.
    if (!workerVoxels)
        workerVoxels = render::core::VolumeRenderWorker::shareVoxels(drawnImage);
    return workerVoxels != nullptr;
}

void VolumeViewport3D::beforeRendererPass()
{
    // Must run before the volume is hidden below, because the decision itself reads the volume's
    // visibility.
    passUsedWorker = volumeGoesToWorker();
    if (!passUsedWorker) {
        // The volume is drawn in this pass itself, so a leftover worker picture must be removed
        // from both places where one can stand in.
        volumeRenderer->TexturedBackgroundOff();
        setStandInFrame(QImage());
        return;
    }
    requestWorkerFrameIfChanged();
    // The worker's picture stands in for the volume in this pass.
    volume->SetVisibility(0);
    // Tells afterRendererPass that this pass did the hiding, so a volume hidden through
    // setMainVolumeVisible is not brought back.
    volumeHiddenForPass = true;
    // Where frames are painted as images the picture is painted as it is: drawn as VTK's textured
    // background, the first one would compile shaders on this thread, holding the window up for as
    // long as a software compiler takes.
    const bool paintedAsIs = setStandInFrame(frameOfVolumeShown ? framePicture : QImage());
    volumeRenderer->SetTexturedBackground(frameOfVolumeShown && !paintedAsIs);
}

// Undoes the hiding, so outside a pass the actor's visibility is what the caller set. The volume
// is checked for null before it is touched.
void VolumeViewport3D::afterRendererPass()
{
    if (!volumeHiddenForPass)
        return;
    volumeHiddenForPass = false;
    if (volume)
        volume->SetVisibility(1);
}

// Asks the worker for a frame when something in the key differs from the last request. This also
// ends the cycle: showing a finished frame runs another pass, which finds the same key and asks
// for nothing.
void VolumeViewport3D::requestWorkerFrameIfChanged()
{
    vtkCamera* vtkCam = volumeRenderer->GetActiveCamera();
    const int* size = window->GetSize();
    WorkerFrameKey key;
    key.voxels = workerVoxels.Get();
    // Modification times stand for the contents of the property and mapper, so a new preset or
    // blend mode changes the key. The actor's own time is left out, since hiding and showing it in
    // each pass would alter it.
    key.propertyTime = volume->GetProperty()->GetMTime();
    key.mapperTime = mapper->GetMTime();
    const double* position = vtkCam->GetPosition();
    const double* focalPoint = vtkCam->GetFocalPoint();
    const double* viewUp = vtkCam->GetViewUp();
    const double* clipping = vtkCam->GetClippingRange();
    // Values are compared and not the camera's modification time, so setting the same camera again
    // costs no new frame.
    key.camera = {position[0], position[1], position[2], focalPoint[0], focalPoint[1], focalPoint[2],
                  viewUp[0], viewUp[1], viewUp[2], vtkCam->GetParallelScale(), vtkCam->GetViewAngle(),
                  double(vtkCam->GetParallelProjection()), clipping[0], clipping[1]};
    key.width = size[0];
    key.height = size[1];
    if (requestedKey && *requestedKey == key)
        return;

    render::core::VolumeFrameRequest request;
    // Serials grow by one per request; showWorkerFrame and startNewPicture rely on that order.
    request.serial = ++requestedFrame;
    request.image = workerVoxels;
    request.voxelOwner = drawnImage;
    request.property = render::core::VolumeRenderWorker::copyProperty(volume->GetProperty());
    // Copying fills in VTK's default functions of the unused components, which counts as a change.
    key.propertyTime = volume->GetProperty()->GetMTime();
    // Stored after the time was read again; with the earlier time the next pass would see a
    // difference and request the same frame once more.
    requestedKey = key;
    request.blendMode = mapper->GetBlendMode();
    request.sampleDistance = mapper->GetSampleDistance();
    // Not part of the key, so a change of background alone does not ask for a new frame.
    volumeRenderer->GetBackground(request.background.data());
    std::copy(position, position + 3, request.position.begin());
    std::copy(focalPoint, focalPoint + 3, request.focalPoint.begin());
    std::copy(viewUp, viewUp + 3, request.viewUp.begin());
    request.clippingRange = {clipping[0], clipping[1]};
    request.parallelScale = vtkCam->GetParallelScale();
    request.viewAngle = vtkCam->GetViewAngle();
    request.parallelProjection = vtkCam->GetParallelProjection() != 0;
    request.width = size[0];
    request.height = size[1];
    renderWorker->request(std::move(request));
}

// Receives a finished frame, keeps its picture and runs a pass to put it on screen. Frames may
// answer requests that are out of date by now, hence the checks on the serial.
void VolumeViewport3D::showWorkerFrame(const render::core::VolumeFrame& frame)
{
    // Drops a frame that is no newer than one already answered. After stopWorker the answered
    // serial equals the last one requested, so late frames end here too.
    if (frame.serial <= answeredFrame)
        return;
    answeredFrame = frame.serial;
    if (frame.failed) {
        qWarning().noquote() << QStringLiteral("VolumeViewport3D: the volume is drawn on the GUI thread from now on");
        // With the worker gone, the render below draws the volume in the pass itself.
        stopWorker();
        render();
        return;
    }
    // A picture of an earlier volume, or none.
    // A picture of an earlier series, preset or direction, or none: the window names another.
    if (frame.serial < firstFrameOfPicture || !volume || frame.rgb.isEmpty())
        return;
    framePicture = frame.picture;
    if (!framesPaintedAsImages()) {
        auto picture = vtkSmartPointer<vtkImageData>::New();
        picture->SetDimensions(frame.width, frame.height, 1);
        picture->AllocateScalars(VTK_UNSIGNED_CHAR, 3);
        // Assumes tightly packed rows of three bytes per pixel: the buffer must hold no more than
        // width * height * 3 bytes, the size allocated above.
        std::memcpy(picture->GetScalarPointer(), frame.rgb.constData(), std::size_t(frame.rgb.size()));
        if (!frameTexture) {
            frameTexture = vtkSmartPointer<vtkTexture>::New();
            // Without interpolation the frame's pixels are shown as they are and not blended with
            // their neighbours.
            frameTexture->InterpolateOff();
        }
        frameTexture->SetInputData(picture);
        volumeRenderer->SetBackgroundTexture(frameTexture);
    }
    frameOfVolumeShown = true;
    shownFrame = frame.serial;
    // The frame is already stored, so the pass at the end of the batch shows it.
    if (renderHolds > 0) {
        renderHeld = true;
        return;
    }
    renderWindowNow();
    // Sent for the frame just shown, even if a newer one is still being drawn.
    dispatchImageRenderedEvent();
}

// Ends off-thread drawing and forgets its frames, so nothing from the worker can appear
// afterwards.
void VolumeViewport3D::stopWorker()
{
    renderWorker.reset();
    workerVoxels = nullptr;
    // Marks the outstanding requests as answered, which makes showWorkerFrame ignore whatever may
    // still arrive for them.
    answeredFrame = requestedFrame;
    requestedKey.reset();
    frameOfVolumeShown = false;
    framePicture = QImage();
    shownFrame = 0;
    volumeRenderer->TexturedBackgroundOff();
}

// Called when the next picture must not be preceded by the old one: another volume, preset or
// direction. A plain camera move does not come here, so the last frame stays up while the next is
// drawn.
void VolumeViewport3D::startNewPicture()
{
    // Frames requested so far are too old from now on. If the last request was 7, this becomes 8:
    // frame 7 is refused on arrival and frame 8 is accepted.
    firstFrameOfPicture = requestedFrame + 1;
    // Asked for again even when nothing the frame depends on differs.
    requestedKey.reset();
    // While this is false beforeRendererPass passes an empty picture, so the old one need not be
    // cleared.
    frameOfVolumeShown = false;
    shownFrame = 0;
    volumeRenderer->TexturedBackgroundOff();
}

// Names are matched exactly, including case; an unknown one changes nothing.
void VolumeViewport3D::setViewDirection(const QString& name)
{
    if (offWidgetThread()) {
        QMetaObject::invokeMethod(this, [this, name] { setViewDirection(name); }, Qt::QueuedConnection);
        return;
    }
    for (const auto& entry : kDirections) {
        if (name != QLatin1String(entry.name))
            continue;
        // Remembered even without a volume, and used when one is shown and when the widget is
        // resized.
        direction = entry.direction;
        if (imageData) {
            startNewPicture();
            resetCameraForViewDirection(direction, true);
            render();
        }
        return;
    }
}

QStringList VolumeViewport3D::availableViewDirectionNames()
{
    QStringList names;
    for (const auto& entry : kDirections)
        names.append(QLatin1String(entry.name));
    return names;
}

QList<QPair<QString, VolumeViewport3DViewDirection>> VolumeViewport3D::viewDirectionOptions()
{
    QList<QPair<QString, VolumeViewport3DViewDirection>> options;
    for (const auto& entry : kDirections)
        options.append({QLatin1String(entry.name), entry.direction});
    return options;
}

// Besides hiding the volume this affects who draws: a hidden volume is not given to the worker, so
// the pass shows the surfaces alone. A volume shown later starts out visible again.
void VolumeViewport3D::setMainVolumeVisible(bool visible)
{
    if (offWidgetThread()) {
        QMetaObject::invokeMethod(this, [this, visible] { setMainVolumeVisible(visible); }, Qt::QueuedConnection);
        return;
    }
    if (!volume)
        return;
    volume->SetVisibility(visible ? 1 : 0);
    render();
}

// Applies the named preset to the current volume; an unknown name changes nothing. The choice is
// not stored, so the next volume starts with the default preset again.
void VolumeViewport3D::setPreset(const QString& name)
{
    if (offWidgetThread()) {
        QMetaObject::invokeMethod(this, [this, name] { setPreset(name); }, Qt::QueuedConnection);
        return;
    }
    const auto presets = render::core::viewportPresets();
    for (const auto& preset : presets) {
        if (preset.name != name)
            continue;
        const render::core::VolumeViewportPreset chosen = preset;
        // Before the change, so that the picture with the old colours is not shown under the new
        // preset's name.
        if (volume)
            startNewPicture();
        render::core::applyPresetToVolumeActor(volume, chosen);
        // A "-MIP" preset is a maximum intensity projection: composited, its opacity plateau
        // hides everything behind the first dense voxels.
        if (mapper)
            mapper->SetBlendMode(chosen.name.endsWith(QLatin1String("-MIP")) ? vtkVolumeMapper::MAXIMUM_INTENSITY_BLEND
                                                                             : vtkVolumeMapper::COMPOSITE_BLEND);
        render();
        return;
    }
}

QStringList VolumeViewport3D::availablePresetNames()
{
    return render::core::viewportPresetNames();
}

void VolumeViewport3D::applyDefaultPreset()
{
    if (!volume || !imageData)
        return;
    // Opacity is defined per unit distance. With that distance equal to the mapper's sample step,
    // one step takes the opacity as the function gives it, without a correction for step length.
    if (vtkVolumeProperty* property = volume->GetProperty())
        property->SetScalarOpacityUnitDistance(0, volumeSampleDistance(imageData));
    const auto presets = render::core::viewportPresets();
    // The same start for every modality.
    auto chosen = presets.constFirst();
    for (const auto& preset : presets) {
        if (preset.name == QLatin1String(render::core::kDefaultVolumePresetName)) {
            chosen = preset;
            break;
        }
    }
    render::core::applyPresetToVolumeActor(volume, chosen);
}

// Turns the surface's points and polygons into a drawable mesh and passes it to the overload
// below. Segment indices start at 1; lower ones are ignored.
void VolumeViewport3D::addOrUpdateSegmentationSurface(
    const QString& segmentationId, const render::polymorphicSegmentation::surface::SurfaceData& surface,
    const std::array<double, 4>& rgba)
{
    if (offWidgetThread()) {
        QMetaObject::invokeMethod(
            this, [this, segmentationId, surface, rgba] { addOrUpdateSegmentationSurface(segmentationId, surface, rgba); },
            Qt::QueuedConnection);
        return;
    }
    if (!volumeRenderer || segmentationId.isEmpty() || surface.segmentIndex < 1)
        return;
    addOrUpdateSegmentationSurface(segmentationId, surface.segmentIndex,
                                   render::core::drawnSurfaceMesh(surface.points, surface.polys), surface.visible,
                                   rgba);
}

// Adds or replaces the surface of one segment, keyed by segmentation and index. Each accepted call
// refits VTK's camera; the stored one returns with the next setCamera, setViewDirection or resize.
void VolumeViewport3D::addOrUpdateSegmentationSurface(const QString& segmentationId, int segmentIndex,
                                                      const vtkSmartPointer<vtkPolyData>& drawn, bool visible,
                                                      const std::array<double, 4>& rgba)
{
    if (offWidgetThread()) {
        QMetaObject::invokeMethod(
            this,
            [this, segmentationId, segmentIndex, drawn, visible, rgba] {
                addOrUpdateSegmentationSurface(segmentationId, segmentIndex, drawn, visible, rgba);
            },
            Qt::QueuedConnection);
        return;
    }
    if (!volumeRenderer || segmentationId.isEmpty() || segmentIndex < 1 || !drawn)
        return;

    // One actor per key, so a second call for the same segment replaces its mesh and does not add
    // another actor.
    const QString key = surfaceActorKey(segmentationId, segmentIndex);
    vtkSmartPointer<vtkActor> actor = surfaceActors.value(key);
    if (actor) {
        // Keeps the actor, and so its place among the renderer's props.
        if (auto* polyMapper = vtkPolyDataMapper::SafeDownCast(actor->GetMapper())) {
            polyMapper->SetInputData(drawn);
            polyMapper->Modified();
        }
    } else {
        auto polyMapper = vtkSmartPointer<vtkPolyDataMapper>::New();
        polyMapper->SetInputData(drawn);
        actor = vtkSmartPointer<vtkActor>::New();
        actor->SetMapper(polyMapper);
        surfaceActors.insert(key, actor);
        volumeRenderer->AddActor(actor);
    }

    // Set for new and existing actors alike, so an update also carries visibility, colour and
    // opacity. A visible surface makes the next pass draw the volume on this thread.
    actor->SetVisibility(visible ? 1 : 0);
    vtkProperty* property = actor->GetProperty();
    property->SetColor(rgba[0], rgba[1], rgba[2]);
    property->SetOpacity(rgba[3]);
    property->SetLineWidth(2.0f);
    property->SetInterpolationToPhong();
    property->SetAmbient(0.25);
    property->SetDiffuse(0.75);
    property->SetSpecular(0.15);
    property->SetSpecularPower(20.0);

    // Fits VTK's camera to what is visible; the stored direction camera is left as it is.
    volumeRenderer->ResetCamera();
    volumeRenderer->ResetCameraClippingRange();
    render();
}

// Shows or hides one segment's surface without touching its mesh or the camera. An unknown key
// changes nothing and does not draw.
void VolumeViewport3D::setSegmentationSurfaceVisible(const QString& segmentationId, int segmentIndex, bool visible)
{
    if (offWidgetThread()) {
        QMetaObject::invokeMethod(
            this, [this, segmentationId, segmentIndex, visible] {
                setSegmentationSurfaceVisible(segmentationId, segmentIndex, visible);
            },
            Qt::QueuedConnection);
        return;
    }
    if (segmentationId.isEmpty() || segmentIndex < 1)
        return;
    const vtkSmartPointer<vtkActor> actor = surfaceActors.value(surfaceActorKey(segmentationId, segmentIndex));
    if (!actor)
        return;
    actor->SetVisibility(visible ? 1 : 0);
    render();
}

void VolumeViewport3D::setSegmentationSurfacesVisible(const QString& segmentationId, bool visible)
{
    if (offWidgetThread()) {
        QMetaObject::invokeMethod(
            this, [this, segmentationId, visible] { setSegmentationSurfacesVisible(segmentationId, visible); },
            Qt::QueuedConnection);
        return;
    }
    if (segmentationId.isEmpty() || surfaceActors.isEmpty())
        return;
    // The separator belongs to the prefix: with it "seg1|" matches "seg1|2" but not "seg10|2".
    const QString prefix = segmentationId + QLatin1Char('|');
    bool matched = false;
    for (auto it = surfaceActors.cbegin(); it != surfaceActors.cend(); ++it) {
        if (!it.key().startsWith(prefix, Qt::CaseSensitive) || !it.value())
            continue;
        it.value()->SetVisibility(visible ? 1 : 0);
        matched = true;
    }
    // One draw for the whole group, and none if no surface matched.
    if (matched)
        render();
}

// Removes the surfaces of one segmentation, or the surfaces of all of them when the id is empty.
void VolumeViewport3D::clearSegmentationSurfaces(const QString& segmentationId)
{
    if (offWidgetThread()) {
        QMetaObject::invokeMethod(
            this, [this, segmentationId] { clearSegmentationSurfaces(segmentationId); }, Qt::QueuedConnection);
        return;
    }
    if (!volumeRenderer)
        return;
    const QString prefix = segmentationId + QLatin1Char('|');
    for (auto it = surfaceActors.begin(); it != surfaceActors.end();) {
        if (!segmentationId.isEmpty() && !it.key().startsWith(prefix, Qt::CaseSensitive)) {
            ++it;
            continue;
        }
        // Taken out of the renderer as well, which holds its own reference and would go on drawing
        // the actor.
        if (it.value())
            volumeRenderer->RemoveActor(it.value());
        // erase returns the next entry, so the loop advances either here or in the branch that
        // skips, not in its header.
        it = surfaceActors.erase(it);
    }
    render();
}

// Joins id and index with a bar: "liver" and 2 give "liver|2". The group methods search by the
// part up to the bar, so the format must stay in step with their prefix.
QString VolumeViewport3D::surfaceActorKey(const QString& segmentationId, int segmentIndex)
{
    return QStringLiteral("%1|%2").arg(segmentationId).arg(segmentIndex);
}

vtkRenderer* VolumeViewport3D::renderer() const
{
    return volumeRenderer.Get();
}

vtkVolume* VolumeViewport3D::volumeActor() const
{
    return volume.Get();
}

vtkGPUVolumeRayCastMapper* VolumeViewport3D::volumeMapper() const
{
    return mapper.Get();
}

vtkActor* VolumeViewport3D::surfaceActor(const QString& key) const
{
    return surfaceActors.value(key).Get();
}

QStringList VolumeViewport3D::surfaceActorKeys() const
{
    QStringList keys = surfaceActors.keys();
    // Text order, for a stable result: "a|10" comes before "a|2".
    keys.sort();
    return keys;
}

// The volume counts as a single slice with index 0, so callers that work with slice counts can
// treat this view like the others.
int VolumeViewport3D::getNumberOfSlices() const
{
    return imageData ? 1 : 0;
}

int VolumeViewport3D::getCurrentImageIdIndex() const
{
    return imageData ? 0 : -1;
}

QString VolumeViewport3D::getCurrentImageId() const
{
    return {};
}

// Uses the image as given and not the thickened copy, whose origin is shifted by half a voxel on
// thin axes. The index may be fractional or lie outside the volume.
std::optional<std::array<double, 3>> VolumeViewport3D::worldToIndex(const std::array<double, 3>& world) const
{
    if (!imageData)
        return std::nullopt;
    const double xyz[3] = {world[0], world[1], world[2]};
    double ijk[3];
    imageData->TransformPhysicalPointToContinuousIndex(xyz, ijk);
    return std::array<double, 3>{ijk[0], ijk[1], ijk[2]};
}

std::optional<std::array<double, 3>> VolumeViewport3D::indexToWorld(const std::array<double, 3>& index) const
{
    if (!imageData)
        return std::nullopt;
    const double ijk[3] = {index[0], index[1], index[2]};
    double xyz[3];
    imageData->TransformContinuousIndexToPhysicalPoint(ijk, xyz);
    return std::array<double, 3>{xyz[0], xyz[1], xyz[2]};
}

void VolumeViewport3D::initializeCameraForVolume()
{
    if (imageData)
        resetCameraForViewDirection(direction, false);
}

// Points the stored camera at the centre of the volume from the given side, fits the scale to the
// widget and applies it. The result also becomes the initial camera. The event is left out for a
// new volume and sent for a change of direction or size.
void VolumeViewport3D::resetCameraForViewDirection(VolumeViewport3DViewDirection viewDirection, bool dispatchEvent)
{
    if (!imageData)
        return;
    const render::core::Camera previous = camera;
    const DirectionEntry& entry = directionEntry(viewDirection);
    camera.viewPlaneNormal = entry.normal;
    camera.viewUp = entry.viewUp;

    const double* b = imageData->GetBounds();
    camera.focalPoint = {(b[0] + b[1]) / 2.0, (b[2] + b[3]) / 2.0, (b[4] + b[5]) / 2.0};
    const double dx = b[1] - b[0];
    const double dy = b[3] - b[2];
    const double dz = b[5] - b[4];
    // A full diagonal from the centre puts the camera outside the box, whose corners lie half a
    // diagonal away. Sides of 300, 400 and 0 give 500. In parallel projection the distance does
    // not affect the size of the picture.
    const double distance = std::max(1.0, std::sqrt(dx * dx + dy * dy + dz * dz));
    for (int i = 0; i < 3; ++i)
        camera.position[i] = camera.focalPoint[i] + distance * camera.viewPlaneNormal[i];
    // After the normal and view-up are set, because the fitted scale is computed from them.
    camera.parallelScale = defaultCameraParallelScale();
    camera.parallelProjection = true;

    setInitialCamera(camera);
    applyCameraToRenderer();
    if (dispatchEvent)
        dispatchCameraModifiedEvent(previous, camera);
}

// VTK's parallel scale is half the visible world height, so both the box's height and its width,
// converted through the widget's aspect ratio, are turned into half heights and the larger one
// wins.
double VolumeViewport3D::defaultCameraParallelScale() const
{
    if (!imageData)
        return 1.0;
    const auto [w, h] = cubeWorldSizeInView(imageData, camera.viewPlaneNormal, camera.viewUp);
    const double* spacing = imageData->GetSpacing();
    const double sx = spacing[0];
    const double sy = spacing[1];
    // The box size counts whole voxels; one spacing is taken off again, but at least one spacing
    // is left for a very thin box.
    const double halfHeight = std::max(h - sy, sy) / 2.0;
    double widthTerm = std::max(w - sx, sx);
    if (width() > 0 && height() > 0) {
        // Dividing by the aspect ratio gives the world height at which the width just fits. Before
        // the widget has a size, the width is used undivided.
        const double aspect = double(width()) / double(height());
        if (aspect > kEpsilon)
            widthTerm /= aspect;
        else
            return std::max(1.0, 1.08 * halfHeight);
    }
    // The factor 1.08 leaves a margin. A box 256 wide and 200 high with spacing 0.5 in an 800 x
    // 400 widget gives 99.75 for the height and 255.5 / 2 / 2 = 63.875 for the width, so the scale
    // is 1.08 * 99.75 = 107.73.
    return std::max(1.0, 1.08 * std::max(halfHeight, widthTerm / 2.0));
}

// Copies the stored camera into VTK's active one and does nothing without a volume. It does not
// draw; the callers do.
void VolumeViewport3D::applyCameraToRenderer()
{
    if (!volumeRenderer || !imageData || !volumeRenderer->GetActiveCamera())
        return;
    vtkCamera* vtkCam = volumeRenderer->GetActiveCamera();
    vtkCam->SetParallelProjection(camera.parallelProjection ? 1 : 0);
    vtkCam->SetViewUp(camera.viewUp.data());
    vtkCam->SetFocalPoint(camera.focalPoint.data());
    vtkCam->SetPosition(camera.position.data());
    vtkCam->SetParallelScale(std::max(camera.parallelScale, kEpsilon));
    const double radius = boundsRadius(imageData);
    // A generous range first; the call below then fits it to the props that are visible.
    vtkCam->SetClippingRange(-20.0 * radius, 20.0 * radius);
    volumeRenderer->ResetCameraClippingRange();
}

// Replaces the image, mapper and volume actor for a new volume and draws it. Renderer, worker and
// view direction carry over; surfaces, preset and camera start afresh.
void VolumeViewport3D::rebuildRenderPipeline(const render::cache::IImageVolume& shown)
{
    if (!volumeRenderer || !window || !shown.imageData) {
        qWarning().noquote() << QStringLiteral("VolumeViewport3D 重建渲染管线失败：Volume 数据无效");
        showStatusOverlay(QString(), false);
        return;
    }
    imageData = shown.imageData;

    // Surfaces belong to the previous volume.
    volumeRenderer->RemoveAllViewProps();
    surfaceActors.clear();

    // May be the image itself or a thickened copy. The mapper and the worker use this one, while
    // geometry queries keep to imageData.
    drawnImage = rayCastInput(imageData);
    mapper = vtkSmartPointer<vtkGPUVolumeRayCastMapper>::New();
    mapper->SetInputData(drawnImage);
    // Otherwise the mapper would choose its own step by render speed and override the distance set
    // below.
    mapper->AutoAdjustSampleDistancesOff();
    mapper->SetSampleDistance(float(volumeSampleDistance(imageData)));
    mapper->SetBlendMode(vtkVolumeMapper::COMPOSITE_BLEND);
    // Every ray of a parallel view starts its samples at the same depths, so a smooth edge met by
    // a steep preset comes out as a barcode of columns; a per-pixel start offset breaks it up.
    mapper->UseJitteringOn();

    volume = vtkSmartPointer<vtkVolume>::New();
    volume->SetMapper(mapper);
    // Needs imageData and the volume actor, both set above.
    applyDefaultPreset();
    volumeRenderer->AddVolume(volume);

    // Makes the next pass share the new volume's voxels in place of the old ones.
    workerVoxels = nullptr;
    startNewPicture();

    // After the volume was added, so that fitting the clipping range takes it into account.
    resetCameraForViewDirection(direction, false);
    showStatusOverlay(QString(), false);
    render();
}

// Sets the text, then centres the label over the view. The size is adjusted before the move
// because the position depends on it.
void VolumeViewport3D::showStatusOverlay(const QString& text, bool visible)
{
    if (!statusLabel)
        return;
    statusLabel->setText(text);
    statusLabel->setVisible(visible);
    statusLabel->adjustSize();
    statusLabel->move((width() - statusLabel->width()) / 2, (height() - statusLabel->height()) / 2);
    statusLabel->raise();
}

// Sent to this viewport's own listeners first and then to those of the engine, with the same
// event.
void VolumeViewport3D::dispatchImageRenderedEvent()
{
    render::events::ImageRenderedEvent event;
    event.viewportId = id();
    eventTarget().dispatchEvent(event);
    RenderingEngine::instance()->eventTarget().dispatchEvent(event);
}

double VolumeViewport3D::volumeSampleDistance(vtkImageData* image)
{
    if (!image)
        return 0.5;
    const double* s = image->GetSpacing();
    return std::max(kEpsilon, (std::abs(s[0]) + std::abs(s[1]) + std::abs(s[2])) / 6.0);
}

void VolumeViewport3D::resizeEvent(QResizeEvent* event)
{
    Viewport::resizeEvent(event);
    // Called with its own text so that a visible label is centred in the new size, also when there
    // is no volume.
    if (statusLabel && !statusLabel->isHidden())
        showStatusOverlay(statusLabel->text(), true);
    if (!imageData)
        return;
    // The fitted scale depends on the widget's shape, so the camera is reset to the current
    // direction; a camera given through setCamera is replaced by this.
    resetCameraForViewDirection(direction, true);
    render();
    render::events::ViewportResizedEvent resized;
    resized.viewportId = id();
    resized.width = width();
    resized.height = height();
    RenderingEngine::instance()->eventTarget().dispatchEvent(resized);
}
