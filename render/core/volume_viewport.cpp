/*
 * Shows one plane through a cached volume by keeping a VTK reslice pipeline in step with a camera
 * held in world coordinates. Loading a volume builds the pipeline, places the camera and picks the
 * grey window; scrolling, jumping and cine playback then shift the camera along its normal, and
 * the mapper cuts where the focal point lies. Slice numbers are derived from the focal point's
 * projection on the volume's extent. Setters change the held state, sync it to VTK and report
 * changes as events. VTK work belongs to the GUI thread, so many entry points post themselves
 * there when called from another one.
 */
#include "render/core/volume_viewport.h"

#include "data/dicom/metadata/metadata_registry.h"
#include "render/cache/iimage_cache.h"
#include "render/cache/iimage_volume_cache.h"
#include "render/core/events/render_events.h"
#include "render/core/image_data_vtk.h"
#include "render/core/labelmap_overlay.h"
#include "render/core/rendering_engine.h"
#include "render/core/slab_reslice.h"
#include "render/core/vec3.h"
#include "render/core/tool_interactor_style.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QMetaObject>
#include <QResizeEvent>
#include <QThread>
#include <QTimer>
#include <QtDebug>

#include <vtkCamera.h>
#include <vtkGenericOpenGLRenderWindow.h>
#include <vtkGenericRenderWindowInteractor.h>
#include <vtkImageData.h>
#include <vtkImageProperty.h>
#include <vtkImageReslice.h>
#include <vtkImageResliceMapper.h>
#include <vtkImageSlice.h>
#include <vtkIntArray.h>
#include <vtkImageResliceToColors.h>
#include <vtkObjectFactory.h>
#include <vtkLookupTable.h>
#include <vtkMatrix3x3.h>
#include <vtkMatrix4x4.h>
#include <vtkPointData.h>
#include <vtkRenderer.h>

#include <algorithm>
#include <cmath>
#include <limits>

using render::core::Camera;
using render::core::VoiRange;
using Vec3 = std::array<double, 3>;

namespace {

// Shared tolerance for lengths, window bounds and denominators. It is also the floor for slice
// spacings and the parallel scale, so that dividing by a spacing never divides by zero.
constexpr double kEpsilon = 1e-6;
// Stands for "no slab" in slabThickness: setSlabThickness stores it for anything below 0.1. As
// 0.05 does not exceed kPlainSliceLimit, the mapper is then given 0.
constexpr double kPlainSliceThickness = 0.05;
// Thicknesses up to this reach the mapper as 0: a plain slice, not a slab.
constexpr double kPlainSliceLimit = 0.050001;
constexpr double kBackgroundNormal[3] = {0.02, 0.03, 0.04};

using render::core::vec3::cross;
using render::core::vec3::dot;
using render::core::vec3::length;
using render::core::vec3::normalisedOr;

// The normal points from the focal point towards the eye, as initializeCameraForVolume puts the
// camera at focalPoint + normal * distance. With the default (0, 0, -1) the eye therefore sits on
// the low z side and looks towards rising z.
Vec3 orientationNormal(render::cache::VolumeOrientation orientation)
{
    switch (orientation) {
    case render::cache::VolumeOrientation::Coronal:
        return {0.0, -1.0, 0.0};
    case render::cache::VolumeOrientation::Sagittal:
        return {1.0, 0.0, 0.0};
    default:
        return {0.0, 0.0, -1.0};
    }
}

// Perpendicular to the normal orientationNormal gives for the same orientation.
// defaultCameraParallelScale takes the cross product of the two as the view's horizontal axis,
// which would be zero if they were parallel.
Vec3 orientationViewUp(render::cache::VolumeOrientation orientation)
{
    switch (orientation) {
    case render::cache::VolumeOrientation::Coronal:
    case render::cache::VolumeOrientation::Sagittal:
        return {0.0, 0.0, 1.0};
    default:
        return {0.0, -1.0, 0.0};
    }
}

// World position of a continuous index counted from the image's first voxel.
Vec3 continuousIndexToWorld(vtkImageData* image, const Vec3& index)
{
    // An extent need not start at zero, while VTK's transform counts from the extent's own
    // numbers. With an x extent of 5 to 14, index 0 here is VTK's index 5.
    const int* extent = image->GetExtent();
    const double ijk[3] = {index[0] + extent[0], index[1] + extent[2], index[2] + extent[4]};
    double xyz[3];
    image->TransformContinuousIndexToPhysicalPoint(ijk, xyz);
    return {xyz[0], xyz[1], xyz[2]};
}

// The eight corner voxels' centres in world coordinates.
std::array<Vec3, 8> cornerPoints(vtkImageData* image)
{
    int dims[3];
    image->GetDimensions(dims);
    std::array<Vec3, 8> corners{};
    // Each of the three low bits of c picks the first or last voxel of one axis. c = 5 (binary
    // 101) takes the last x, the first y and the last z: index (511, 0, 99) in a volume of 512 x
    // 512 x 100.
    for (int c = 0; c < 8; ++c) {
        const Vec3 index{(c & 1) ? double(dims[0] - 1) : 0.0, (c & 2) ? double(dims[1] - 1) : 0.0,
                         (c & 4) ? double(dims[2] - 1) : 0.0};
        corners[c] = continuousIndexToWorld(image, index);
    }
    return corners;
}

// World direction of each index axis (column of the direction matrix).
std::array<Vec3, 3> axisDirections(vtkImageData* image)
{
    // World axes are the answer for a null image or one without a direction matrix, so callers
    // need no check of their own.
    std::array<Vec3, 3> axes{Vec3{1.0, 0.0, 0.0}, Vec3{0.0, 1.0, 0.0}, Vec3{0.0, 0.0, 1.0}};
    vtkMatrix3x3* matrix = image ? image->GetDirectionMatrix() : nullptr;
    if (!matrix)
        return axes;
    for (int i = 0; i < 3; ++i) {
        const Vec3 column{matrix->GetElement(0, i), matrix->GetElement(1, i), matrix->GetElement(2, i)};
        axes[i] = normalisedOr(column, {0.0, 0.0, 1.0});
    }
    return axes;
}

// Projections on the normal, measured from the world origin and not from the volume, so it is the
// differences between them that carry meaning. `current` is not clamped and may lie outside min to
// max when the focal point has left the volume; callers clamp the slice number instead.
struct SliceRange {
    double min = 0.0;
    double max = 0.0;
    double current = 0.0;
};

// Extent of the volume along the normal and where the point lies on it; empty for a volume
// without thickness along the normal or with non-finite geometry.
std::optional<SliceRange> volumeSliceRange(vtkImageData* image, const Vec3& normal, const Vec3& point)
{
    if (!image)
        return std::nullopt;
    int dims[3];
    image->GetDimensions(dims);
    if (dims[0] < 1 || dims[1] < 1 || dims[2] < 1)
        return std::nullopt;
    // The infinities make the first finite corner set both ends. std::min and std::max keep their
    // first argument against a NaN, so if every corner is NaN the infinities remain and the finite
    // check below turns the volume away.
    double lo = std::numeric_limits<double>::infinity();
    double hi = -std::numeric_limits<double>::infinity();
    for (const Vec3& corner : cornerPoints(image)) {
        const double projection = dot(corner, normal);
        lo = std::min(lo, projection);
        hi = std::max(hi, projection);
    }
    // A volume of one slice seen along its stacking axis also ends here, as its eight corners
    // project to the same value. Going on would make callers divide by max - min = 0.
    if (!std::isfinite(lo) || !std::isfinite(hi) || std::fabs(hi - lo) <= kEpsilon)
        return std::nullopt;
    return SliceRange{lo, hi, dot(normal, point)};
}

// Distance between neighbouring slices along the normal; an index axis's spacing for a normal along it.
double spacingInNormalDirection(vtkImageData* image, const Vec3& normal)
{
    if (!image)
        return std::max(length(normal), kEpsilon);
    const double* spacing = image->GetSpacing();
    const auto axes = axisDirections(image);
    double sum = 0.0;
    for (int i = 0; i < 3; ++i) {
        // The normal is split over the index axes, each part scaled by that axis's spacing. With
        // spacings 0.5, 0.5 and 2 a normal along the third axis gives 2; one halfway between the
        // first and third gives sqrt(0.354² + 1.414²), about 1.46.
        const double component = spacing[i] * dot(axes[i], normal);
        sum += component * component;
    }
    return std::max(std::sqrt(sum), kEpsilon);
}

QString imageIdToURI(const QString& imageId)
{
    // Cuts at the first colon and leaves later ones in place: "a:b:1" becomes "b:1". An id without
    // a colon is returned whole.
    const qsizetype colon = imageId.indexOf(QLatin1Char(':'));
    return colon < 0 ? imageId : imageId.mid(colon + 1);
}

bool crosshairsSlabTraceEnabled()
{
    // Read once, at the first call: changing the variable while the program runs has no effect.
    // Being set is enough, whatever its value.
    static const bool enabled = qEnvironmentVariableIsSet("DICOM_CROSSHAIRS_SLAB_TRACE");
    return enabled;
}

bool onGuiThread(const QObject* object)
{
    return QThread::currentThread() == object->thread();
}

vtkImageResliceMapper* resliceMapperOf(vtkImageSlice* slice)
{
    // Null while no pipeline is built, which is how the sync methods know there is nothing to set.
    // The IsA test is what makes the static_cast below valid.
    if (!slice || !slice->GetMapper() || !slice->GetMapper()->IsA("vtkImageResliceMapper"))
        return nullptr;
    return static_cast<vtkImageResliceMapper*>(slice->GetMapper());
}

std::optional<render::core::ImageScaling> toImageScaling(const std::optional<render::cache::IImagePrescale>& prescale)
{
    if (!prescale)
        return std::nullopt;
    return render::core::imageScalingOf(*prescale);
}

// The reslice mapper with two corrections of VTK 9.1's slabs and a faster slab sampler:
// - the reslice filter's optimised path misplaces the samples of a slab (off centre by up to
//   a sample spacing, unevenly), so slabs go through the generic path, which centres them on
//   the plane; thin slices keep the optimised path, which is right for them and faster;
// - the number of slab samples is worked out from the input spacing along the wrong axis when
//   the slice axes are not symmetric (every rotated volume, sagittal views), so samples miss
//   the slices; it is set again from the spacing along the slab's own direction, giving one
//   sample per slice spacing over the whole thickness;
// - VTK's generic path samples a slab through a virtual call per sample; its reslice filter is
//   replaced by one that samples thick slabs row by row on all cores, with VTK's results.
class SlabResliceMapper : public vtkImageResliceMapper {
public:
    static SlabResliceMapper* New();
    // Gives the class its own SafeDownCast, by which syncMapperSlabThickness tells this mapper
    // from a plain reslice mapper.
    vtkTypeMacro(SlabResliceMapper, vtkImageResliceMapper);

    void setResliceOptimization(bool enabled)
    {
        // The mapper is marked as changed here just when the flag flips, so setting the same value
        // again does not by itself cause another reslice.
        if (ImageReslice && bool(ImageReslice->GetOptimization()) != enabled) {
            ImageReslice->SetOptimization(enabled ? 1 : 0);
            Modified();
        }
    }

    vtkTypeBool ProcessRequest(vtkInformation* request, vtkInformationVector** inputs,
                               vtkInformationVector* outputs) override
    {
        // The base class goes first because it works out the slice axes, output spacing and sample
        // count for the current camera in this call. Corrections made earlier would be overwritten
        // by it.
        const vtkTypeBool result = vtkImageResliceMapper::ProcessRequest(request, inputs, outputs);
        correctSlabSampling();
        return result;
    }

protected:
    SlabResliceMapper()
    {
        // The base constructor has already made a filter and holds one reference to it, so that
        // one is given up before the pointer is replaced. New() returns the new filter with one
        // reference, which the base destructor releases; the destructor here has nothing to add.
        ImageReslice->Delete();
        ImageReslice = render::core::slab::SlabResliceToColors::New();
    }
    ~SlabResliceMapper() override = default;

private:
    SlabResliceMapper(const SlabResliceMapper&) = delete;
    void operator=(const SlabResliceMapper&) = delete;

    void correctSlabSampling()
    {
        auto* input = vtkImageData::SafeDownCast(GetInput());
        vtkMatrix4x4* axes = ImageReslice ? ImageReslice->GetResliceAxes() : nullptr;
        // Written as a negation so that a NaN thickness is turned away along with zero and
        // negative ones. Plain slices have thickness 0 and keep the values VTK worked out.
        if (!(SlabThickness > 0.0) || !input || !axes)
            return;
        // The slab runs along the reslice z axis, in the input's (unrotated) coordinates.
        const Vec3 along = normalisedOr({axes->GetElement(0, 2), axes->GetElement(1, 2), axes->GetElement(2, 2)},
                                        {0.0, 0.0, 1.0});
        // The same sum as in spacingInNormalDirection but without direction cosines: the mapper's
        // input was given an identity direction, so its index axes are the coordinate axes.
        const double* spacing = input->GetSpacing();
        double sum = 0.0;
        for (int i = 0; i < 3; ++i)
            sum += (spacing[i] * along[i]) * (spacing[i] * along[i]);
        const double sliceSpacing = std::max(std::sqrt(sum), kEpsilon);
        // A thickness of whole slice spacings, up to rounding, gets exactly one interval per slice.
        const double intervals = std::max(std::ceil(SlabThickness / sliceSpacing - 1e-6), 1.0);
        // One sample more than there are intervals, so both faces of the slab are sampled. A
        // thickness of 10 over a spacing of 2.5 gives 4 intervals and 5 samples; over a spacing of
        // 3, 10 / 3 is rounded up to 4 intervals, again 5 samples. The cap keeps the conversion to
        // int in range for an extreme ratio.
        const int samples = int(std::min(intervals * SlabSampleFactor, 100000.0)) + 1;
        double outputSpacing[3];
        ImageReslice->GetOutputSpacing(outputSpacing);
        // The sample factor is multiplied back, so the output spacing stays that of a slice
        // interval, not of a sample. Thickness 10 with 4 intervals gives 10 / 4 * 1 = 2.5; with a
        // factor of 2 there are 9 samples and 10 / 8 * 2 is 2.5 again.
        outputSpacing[2] = SlabThickness / double(samples - 1) * SlabSampleFactor;
        ImageReslice->SetSlabNumberOfSlices(samples);
        ImageReslice->SetOutputSpacing(outputSpacing);
    }
};

vtkStandardNewMacro(SlabResliceMapper);


} // namespace

VolumeViewport::VolumeViewport(QString id, QWidget* parent)
    : Viewport(std::move(id), RenderViewportType::Volume, parent)
{
    setStyleSheet(QStringLiteral("background-color: #05070B;"));
    setEnableTouchEventProcessing(false);

    window = vtkSmartPointer<vtkGenericOpenGLRenderWindow>::New();
    renderer = vtkSmartPointer<vtkRenderer>::New();
    renderer->SetBackground(kBackgroundNormal[0], kBackgroundNormal[1], kBackgroundNormal[2]);
    window->AddRenderer(renderer);
    setRenderWindow(window);

    statusLabel = new QLabel(this);
    statusLabel->setAlignment(Qt::AlignCenter);
    statusLabel->setStyleSheet(QStringLiteral(
        "color: #DCE3EF; background-color: rgba(9, 11, 16, 170);border: 1px solid #2E3648; border-radius: 6px; "
        "padding: 6px 10px;"));

    qInfo().noquote() << QStringLiteral("VolumeViewport 未加载 Volume，隐藏状态覆盖层");
    showStatusOverlay(QString(), false);

    playbackTimer = new QTimer(this);
    // Qt's default coarse timer may be off by some five percent of the interval, which would show
    // as uneven cine playback.
    playbackTimer->setTimerType(Qt::PreciseTimer);
    // `this` as the context object ends the connection with the viewport, so the lambda cannot run
    // on a destroyed one.
    QObject::connect(playbackTimer, &QTimer::timeout, this, [this] { playbackTick(); });
}

VolumeViewport::~VolumeViewport() = default;

// ---------------------------------------------------------------------------------------------
// Volume and pipeline

void VolumeViewport::setVolumes(const QList<render::cache::VolumeInput>& inputs)
{
    // From another thread the call is posted with a copy of the inputs and returns at once, so the
    // caller cannot count on the volume being shown yet. The volume must already be in the cache:
    // on a miss, an empty list or an empty id the current picture stays as it is. Of the list, the
    // first entry is the one used.
    if (!onGuiThread(this)) {
        QMetaObject::invokeMethod(this, [this, inputs] { setVolumes(inputs); }, Qt::QueuedConnection);
        return;
    }
    if (inputs.isEmpty() || inputs.first().volumeId.isEmpty())
        return;
    const QString requestedId = inputs.first().volumeId;
    auto cached = render::cache::IImageVolumeCache::instance().getVolume(requestedId);
    if (!cached)
        return;
    // Sent before anything changes, so listeners can still read the outgoing volume, camera and
    // slice.
    dispatchViewChangingEvent();
    pause();
    shownVolumeId = requestedId;
    volume = std::move(*cached);
    imagePositions.clear();
    imagePositionKnown.clear();
    invert = false;
    // A copy, as the rebuild assigns to `volume`: a reference taken straight from it would alias
    // the member being written.
    const render::cache::IImageVolume record = *volume;
    rebuildSliceRenderPipeline(record);
}

void VolumeViewport::releaseVolume()
{
    // Playback stops while the volume is still held, so the slice numbers pause() reports can
    // still be worked out.
    pause();
    if (renderer)
        renderer->RemoveAllViewProps();
    labelmapOverlayActors.clear();
    labelmapOverlayImages.clear();
    imageSlice = nullptr;
    mapperImageData = nullptr;
    // A null imageData is how the rest of the class knows that no volume is shown: slice numbers,
    // camera application and render() all turn back on it. shownVolumeId is kept, so
    // getViewReferenceId still names the volume.
    imageData = nullptr;
    volume.reset();
}

void VolumeViewport::setVolumeId(QString id)
{
    // Loads nothing and leaves the picture alone; setVolumes is the way to show a volume.
    shownVolumeId = std::move(id);
}

void VolumeViewport::rebuildSliceRenderPipeline(const render::cache::IImageVolume& record)
{
    if (!renderer || !window || !record.imageData) {
        qWarning().noquote() << QStringLiteral("VolumeViewport 重建切片渲染管线失败：Volume 数据无效");
        showStatusOverlay(QString(), false);
        return;
    }
    imageData = record.imageData;
    volume = record;
    imagePositions.clear();
    imagePositionKnown.clear();
    // No real slice has index -1, so the dispatch at the end of the rebuild sends its event even
    // if the new volume opens at the index the previous one was showing.
    lastNewImageSliceIndex = -1;

    // This takes the overlays out of the renderer too, so both of their maps are emptied with it.
    // An entry left behind would make hasLabelmapOverlayActor report an overlay that is no longer
    // drawn.
    renderer->RemoveAllViewProps();
    labelmapOverlayActors.clear();
    labelmapOverlayImages.clear();

    // The mapper sees the voxels in their own frame (zero origin, identity direction); the
    // actor's matrix carries them into the world.
    mapperImageData = vtkSmartPointer<vtkImageData>::New();
    // A shallow copy shares the voxel arrays and has geometry of its own: no voxels are
    // duplicated, and the changed origin and direction below do not reach imageData.
    mapperImageData->ShallowCopy(imageData);
    mapperImageData->SetOrigin(0.0, 0.0, 0.0);
    mapperImageData->SetDirectionMatrix(1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0);
    // Rotation from the direction matrix, shift from the origin. Spacing is left out because the
    // mapper's input still carries it: with an identity direction, spacing 2 and origin 100, voxel
    // 3 lies at 6 for the mapper and at 106 in the world.
    auto dataToWorld = vtkSmartPointer<vtkMatrix4x4>::New();
    vtkMatrix3x3* direction = imageData->GetDirectionMatrix();
    const double* origin = imageData->GetOrigin();
    for (int row = 0; row < 3; ++row) {
        for (int column = 0; column < 3; ++column)
            dataToWorld->SetElement(row, column, direction ? direction->GetElement(row, column) : (row == column));
        dataToWorld->SetElement(row, 3, origin[row]);
    }

    auto mapper = vtkSmartPointer<SlabResliceMapper>::New();
    mapper->SetInputData(mapperImageData);
    mapper->SliceFacesCameraOn();
    mapper->SliceAtFocalPointOn();
    // The plane is cut exactly at the focal point, with interpolation between slices. Jumping to
    // the nearest slice would show another plane than the one the camera and the coordinate
    // methods work with.
    mapper->JumpToNearestSliceOff();
    mapper->SetImageSampleFactor(1);
    mapper->AutoAdjustImageQualityOff();

    imageSlice = vtkSmartPointer<vtkImageSlice>::New();
    imageSlice->SetMapper(mapper);
    imageSlice->SetUserMatrix(dataToWorld);

    // These steps read imageSlice and imageData, so both must be set by now. The slice joins the
    // renderer only after them, fully configured.
    initializeCameraForVolume(record);
    syncMapperBlendMode();
    syncMapperSlabThickness();
    applyDefaultVoi(record);

    renderer->AddViewProp(imageSlice);
    // After AddViewProp, because the clipping range set in this call is fitted to the props the
    // renderer holds; before it, the new slice would not be counted.
    applyCameraToRenderer();
    syncMapperSliceFromCamera();
    dispatchVolumeNewImageEventIfNeeded();

    installToolInteractorStyle();
    showStatusOverlay(QString(), false);
}

void VolumeViewport::initializeCameraForVolume(const render::cache::IImageVolume&)
{
    if (!imageData)
        return;
    camera.viewPlaneNormal = orientationNormal(viewOrientation);
    camera.viewUp = orientationViewUp(viewOrientation);

    int dims[3];
    imageData->GetDimensions(dims);
    // A whole voxel index, so the first picture lies on a stored slice and not between two: 100
    // slices give 50, 101 give 50 as well, and a single one gives 0.
    Vec3 centre{};
    for (int i = 0; i < 3; ++i)
        centre[i] = dims[i] >= 2 ? double(dims[i] / 2) : 0.0;
    camera.focalPoint = continuousIndexToWorld(imageData, centre);

    double bounds[6];
    imageData->GetBounds(bounds);
    const double diagonal = std::sqrt((bounds[1] - bounds[0]) * (bounds[1] - bounds[0])
                                      + (bounds[3] - bounds[2]) * (bounds[3] - bounds[2])
                                      + (bounds[5] - bounds[4]) * (bounds[5] - bounds[4]));
    // The projection is parallel, so the distance does not affect the size of the picture; a full
    // diagonal just keeps the eye clear of the volume. A diagonal that is not finite, or is below
    // 1, becomes 1, so position and focal point never coincide.
    const double distance = std::isfinite(diagonal) ? std::max(diagonal, 1.0) : 1.0;
    for (int i = 0; i < 3; ++i)
        camera.position[i] = camera.focalPoint[i] + camera.viewPlaneNormal[i] * distance;
    // Worked out after the normal, view-up and focal point are set, since
    // defaultCameraParallelScale reads all three from `camera`.
    camera.parallelScale = defaultCameraParallelScale();
    camera.parallelProjection = true;
    setInitialCamera(camera);
}

// ---------------------------------------------------------------------------------------------
// Slices

int VolumeViewport::getNumberOfSlices() const
{
    if (!imageData)
        return 0;
    const auto range = volumeSliceRange(imageData, camera.viewPlaneNormal, camera.focalPoint);
    if (!range)
        return 0;
    const double spacing = spacingInNormalDirection(imageData, camera.viewPlaneNormal);
    // Corner voxel centres span one interval less than there are slices, hence the 1 added below.
    // 100 slices 2 apart span 198, which is 99 intervals and so 100 slices. Rounding absorbs the
    // small errors of the projection.
    const long intervals = std::lround((range->max - range->min) / spacing);
    return int(std::max(intervals, 0L)) + 1;
}

int VolumeViewport::getSliceIndex() const
{
    if (!imageData)
        return -1;
    const auto range = volumeSliceRange(imageData, camera.viewPlaneNormal, camera.focalPoint);
    if (!range)
        return -1;
    const double spacing = spacingInNormalDirection(imageData, camera.viewPlaneNormal);
    const long last = std::max(std::lround((range->max - range->min) / spacing), 0L);
    const double t = (range->current - range->min) / (range->max - range->min);
    // Splits the range into as many equal cells as there are slices. With 100 slices, slice 50 has
    // t = 50 / 99 and t * 100 = 50.5, giving 50; that surplus keeps rounding errors from dropping
    // a slice's own position into the cell before. At the far end t = 1 gives 100, which the clamp
    // brings back to 99.
    const double cell = std::floor(t * double(last + 1));
    // Converting a NaN to int is undefined, and clamp would let it through, so a focal point that
    // is not finite is answered with slice 0.
    if (!std::isfinite(cell))
        return 0;
    return int(std::clamp(cell, 0.0, double(last)));
}

int VolumeViewport::getCurrentImageIdIndex() const
{
    if (!imageData)
        return -1;
    const auto range = volumeSliceRange(imageData, camera.viewPlaneNormal, camera.focalPoint);
    if (!range)
        return -1;
    const double spacing = spacingInNormalDirection(imageData, camera.viewPlaneNormal);
    const long last = std::lround((range->max - range->min) / spacing);
    if (last <= 0)
        return 0;
    const double t = (range->current - range->min) / (range->max - range->min);
    // Rounds to the nearest slice, where getSliceIndex uses equal cells, so the two can differ
    // between slices: at 10.6 of 0 to 99 this gives 11, while getSliceIndex takes floor(10.71) =
    // 10.
    return int(std::clamp(std::lround(t * double(last)), 0L, last));
}

void VolumeViewport::scroll(int delta)
{
    if (!onGuiThread(this)) {
        QMetaObject::invokeMethod(this, [this, delta] { scroll(delta); }, Qt::QueuedConnection);
        return;
    }
    if (delta == 0 || !imageData || !volume)
        return;
    const auto range = volumeSliceRange(imageData, camera.viewPlaneNormal, camera.focalPoint);
    if (!range)
        return;
    const double spacing = spacingInNormalDirection(imageData, camera.viewPlaneNormal);
    const long last = std::lround((range->max - range->min) / spacing);
    if (last <= 0)
        return;
    const double t = (range->current - range->min) / (range->max - range->min);
    // Counting starts from the slice nearest the focal point, or from the end slice when the point
    // lies outside the volume. From slice 98 of 0 to 99, a delta of 5 stops at 99.
    const long current = std::clamp(std::lround(t * double(last)), 0L, last);
    const long target = std::clamp(current + long(delta), 0L, last);
    // At an end of the volume nothing moves, so no event goes out and nothing is drawn.
    if (target == current)
        return;
    moveToSlice(target, last, t, spacing);
}

void VolumeViewport::moveToSlice(long target, long last, double t, double spacing)
{
    // Announced while `camera` still holds the old position. Callers have made sure that `last` is
    // above zero and `target` lies within 0 to `last`.
    dispatchViewChangingEvent();
    // Onto the target slice's position, also when the focal point lay between slices or outside.
    const double shift = spacing * (double(target) - double(last) * t);
    // Position and focal point move by the same amount, which keeps the viewing direction and
    // distance. With spacing 2 and the focal point at slice 10.3, a target of 12 gives a shift of
    // 2 * (12 - 10.3) = 3.4.
    for (int i = 0; i < 3; ++i) {
        camera.focalPoint[i] += camera.viewPlaneNormal[i] * shift;
        camera.position[i] += camera.viewPlaneNormal[i] * shift;
    }
    syncMapperSliceFromCamera();
    applyCameraToRenderer();
    // Follows the camera update, so a listener that asks for the slice or converts coordinates
    // gets the new plane; the picture itself is drawn afterwards.
    dispatchVolumeNewImageEventIfNeeded();
    render();
}

void VolumeViewport::jumpToSliceIndex(int index)
{
    const auto range =
        imageData ? volumeSliceRange(imageData, camera.viewPlaneNormal, camera.focalPoint) : std::nullopt;
    // The state is reported even when there is nothing to move through, so a listener is told of
    // slice -1 with 0 slices.
    if (!range) {
        notifySliceStateChanged();
        return;
    }
    const double spacing = spacingInNormalDirection(imageData, camera.viewPlaneNormal);
    const long last = std::max(std::lround((range->max - range->min) / spacing), 0L);
    const long target = std::clamp(long(index), 0L, last);
    // The slice index (floor) and scroll's start (rounding) can differ by one while the focal
    // point lies between two slices, so the jump moves onto the target's position itself.
    const double t = last > 0 ? (range->current - range->min) / (range->max - range->min) : 0.0;
    // Within a millionth of a slice the view counts as already there: it is drawn again and its
    // state reported, without a view-changing event. Otherwise moveToSlice does both the drawing
    // and the reporting.
    if (last > 0 && std::isfinite(t) && std::fabs(double(last) * t - double(target)) > 1e-6) {
        moveToSlice(target, last, t, spacing);
        return;
    }
    render();
    notifySliceStateChanged();
}

void VolumeViewport::syncMapperSliceFromCamera()
{
    if (!imageData)
        return;
    vtkImageResliceMapper* mapper = resliceMapperOf(imageSlice);
    if (!mapper)
        return;
    // No position is handed over: with these two flags the mapper takes its plane from the
    // renderer's active camera when it draws. A camera change therefore shows only once
    // applyCameraToRenderer has run as well.
    mapper->SliceFacesCameraOn();
    mapper->SliceAtFocalPointOn();
    syncMapperSlabThickness();
}

void VolumeViewport::dispatchVolumeNewImageEventIfNeeded()
{
    const int index = getSliceIndex();
    const int count = getNumberOfSlices();
    // A move that stays within one slice's cell updates the callback but sends no new-image event.
    if (index == -1 || count == 0 || index == lastNewImageSliceIndex) {
        notifySliceStateChanged();
        return;
    }
    // Stored before the event goes out: a listener that moves the view again from within it is
    // then compared with this index and not with the old one.
    lastNewImageSliceIndex = index;
    notifySliceStateChanged();
    render::events::VolumeNewImageEvent event;
    event.viewportId = id();
    event.imageIndex = index;
    event.numberOfSlices = count;
    eventTarget().dispatchEvent(event);
    RenderingEngine::instance()->eventTarget().dispatchEvent(event);
}

void VolumeViewport::updateSliceStateChangedCallback(std::function<void(int, int)> callback)
{
    sliceStateChangedCallback = std::move(callback);
    // A new callback is told the current slice and count at once, so its owner need not ask for
    // them. An empty function removes the callback.
    if (sliceStateChangedCallback)
        notifySliceStateChanged();
}

void VolumeViewport::notifySliceStateChanged() const
{
    if (sliceStateChangedCallback)
        sliceStateChangedCallback(getSliceIndex(), getNumberOfSlices());
}

// ---------------------------------------------------------------------------------------------
// Cine

void VolumeViewport::play(int fps, bool loop)
{
    const bool hasRange =
        imageData && volumeSliceRange(imageData, camera.viewPlaneNormal, camera.focalPoint).has_value();
    if (playbackTimer && hasRange) {
        // The interval for the default of 20 frames a second. 30 frames give int(33.3) = 33 ms,
        // and rates above 1000 are held at 1 ms, as an interval of 0 would fire whenever the event
        // loop is idle. Starting a running timer restarts it with the new interval.
        int interval = 50;
        if (fps <= 0) {
            playbackFps = 20;
        } else {
            playbackFps = fps;
            interval = std::max(int(1000.0 / fps), 1);
        }
        playbackLoop = loop;
        playing = true;
        playbackTimer->start(interval);
    }
    notifySliceStateChanged();
}

void VolumeViewport::pause()
{
    // Speed and loop setting are kept, as is the camera, so the view stays on the slice it had
    // reached.
    if (playbackTimer)
        playbackTimer->stop();
    playing = false;
    notifySliceStateChanged();
}

void VolumeViewport::setPlaybackFps(int fps)
{
    if (fps < 1)
        fps = 20;
    playbackFps = fps;
    // Starting an idle timer would begin playback, so the new rate is just stored unless the cine
    // is running.
    if (playbackTimer && playing)
        playbackTimer->start(std::max(int(1000.0 / fps), 1));
}

void VolumeViewport::stopPlayback()
{
    if (playbackTimer)
        playbackTimer->stop();
    playing = false;
    notifySliceStateChanged();
}

void VolumeViewport::playbackTick()
{
    const int count = getNumberOfSlices();
    // Reached when the volume is gone or has no thickness along the normal; the timer would
    // otherwise go on ticking for nothing.
    if (count == 0) {
        stopPlayback();
        return;
    }
    const int index = getSliceIndex();
    // With three slices and looping on, the order is 0, 1, 2, 0. Without looping the last slice
    // stays for a full interval, and the tick after it stops the timer.
    if (index < count - 1)
        jumpToSliceIndex(index + 1);
    else if (playbackLoop)
        jumpToSliceIndex(0);
    else
        stopPlayback();
}

// ---------------------------------------------------------------------------------------------
// Image ids and view reference

const std::optional<Vec3>& VolumeViewport::imagePositionOf(int slice) const
{
    // The caller must have checked `volume` and keep `slice` within imageIds. The two lists are
    // filled on demand and are sized here after a rebuild has emptied them. The returned reference
    // points into the list, so it does not outlast the next resizing or clearing.
    const auto count = size_t(volume->imageIds.size());
    if (imagePositions.size() != count) {
        imagePositions.assign(count, std::nullopt);
        imagePositionKnown.assign(count, false);
    }
    if (!imagePositionKnown[slice]) {
        std::optional<data::dicom::ImagePlaneModuleMetadata> plane;
        try {
            plane = data::dicom::MetaData::instance().get<data::dicom::ImagePlaneModuleMetadata>(
                volume->imageIds.at(slice));
        } catch (const std::exception&) {
            // A failing metadata lookup counts as a missing position, so one bad image does not
            // end a search over the whole volume.
            plane.reset();
        }
        if (plane && plane->imagePositionPatient && plane->imagePositionPatient->size() >= 3) {
            const auto& position = *plane->imagePositionPatient;
            imagePositions[slice] = Vec3{position[0], position[1], position[2]};
            // Only a position that was found is marked as known. A missing one is looked up again
            // at the next call, so metadata that arrives later is still picked up.
            imagePositionKnown[slice] = true;
        }
    }
    return imagePositions[slice];
}

QString VolumeViewport::getClosestImageId(const Vec3& point, const Vec3& normal) const
{
    if (!volume || !imageData)
        return {};
    const Vec3 axis = axisDirections(imageData)[2];
    // Allows about 0.08 degrees between the stacking axis and the normal, pointing either way. A
    // more tilted plane crosses several images, so none of them can stand for it and the answer is
    // empty. Both vectors are expected to have unit length.
    if (std::fabs(dot(axis, normal)) < 0.999999)
        return {};
    // Half a slice spacing either way: with slices 2 apart, an image must lie less than 1 from the
    // point. A point exactly halfway between two images, or well beyond the ends, gets no image.
    return imageIdNearest(point, normal, spacingInNormalDirection(imageData, normal) / 2.0);
}

QString VolumeViewport::getNearestImageId(const Vec3& point) const
{
    if (!volume || !imageData)
        return {};
    // With no limit on the distance and the stacking axis in place of the view's normal, this also
    // answers for oblique views and for points beyond the volume's ends. It is empty when no image
    // has a known position.
    return imageIdNearest(point, axisDirections(imageData)[2], std::numeric_limits<double>::infinity());
}

// The image of the volume whose position lies nearest the point along the normal, if nearer
// than the limit; ties keep the earlier slice.
QString VolumeViewport::imageIdNearest(const Vec3& point, const Vec3& normal, double limit) const
{
    double best = std::numeric_limits<double>::infinity();
    QString closest;
    for (int slice = 0; slice < volume->imageIds.size(); ++slice) {
        const QString& imageId = volume->imageIds.at(slice);
        if (imageId.isEmpty())
            continue;
        const auto& position = imagePositionOf(slice);
        if (!position)
            continue;
        const Vec3 offset{point[0] - (*position)[0], point[1] - (*position)[1], point[2] - (*position)[2]};
        // Only the part along the normal counts. The recorded position is that of the image's
        // first voxel, so the offset within the plane says nothing about which slice is nearer.
        const double distance = std::fabs(dot(offset, normal));
        if (distance < limit && distance < best) {
            best = distance;
            closest = imageId;
        }
    }
    return closest;
}

QString VolumeViewport::getCurrentImageId() const
{
    // Empty when the view is not parallel to the stored images, as in a sagittal view of an axial
    // series.
    return getClosestImageId(camera.focalPoint, camera.viewPlaneNormal);
}

bool VolumeViewport::hasImageId(const QString& imageId) const
{
    if (!volume || imageId.isEmpty())
        return false;
    // Ids that differ just in the part before the first colon count as the same image.
    const QString uri = imageIdToURI(imageId);
    for (const QString& candidate : volume->imageIds) {
        if (candidate.isEmpty())
            continue;
        if (candidate == imageId || imageIdToURI(candidate) == uri)
            return true;
    }
    return false;
}

QString VolumeViewport::getViewReferenceId() const
{
    if (shownVolumeId.isEmpty())
        return {};
    // An id that already holds a query is extended with "&", another one starts its query with
    // "?".
    const QString separator = shownVolumeId.contains(QLatin1Char('?')) ? QStringLiteral("&") : QStringLiteral("?");
    const QString normal = QStringLiteral("%1,%2,%3")
                               .arg(QString::number(camera.viewPlaneNormal[0], 'f', 3),
                                    QString::number(camera.viewPlaneNormal[1], 'f', 3),
                                    QString::number(camera.viewPlaneNormal[2], 'f', 3));
    // For an id "v" at slice 12 seen along (0, 0, -1) this gives
    // "volumeId:v?sliceIndex=12&viewPlaneNormal=0.000,0.000,-1.000". The parts go in through one
    // arg call, so a percent sequence inside the volume id is not taken for a placeholder.
    return QStringLiteral("volumeId:%1%2sliceIndex=%3&viewPlaneNormal=%4")
        .arg(shownVolumeId, separator, QString::number(getSliceIndex()), normal);
}

// ---------------------------------------------------------------------------------------------
// Rendering

void VolumeViewport::render()
{
    if (!window || !imageData)
        return;
    if (!onGuiThread(this)) {
        requestRenderWindow();
        return;
    }
    renderWindowTraced(QStringLiteral("渲染"));
    // Sent once Render has returned, so listeners find the finished picture.
    dispatchImageRenderedEvent();
}

// Renders the window; with the slab trace on and a slab shown, logs how long VTK took.
void VolumeViewport::renderWindowTraced(const QString& what)
{
    if (!(slabThickness > kPlainSliceLimit && crosshairsSlabTraceEnabled())) {
        window->Render();
        return;
    }
    QElapsedTimer timer;
    timer.start();
    window->Render();
    const double elapsedMs = double(timer.nsecsElapsed()) / 1e6;
    qDebug().noquote() << QStringLiteral("CROSSHAIRS_SLAB_TRACE %1 视口=%2 厚层=%3 VTK渲染耗时ms=%4")
                              .arg(what, id(), QString::number(slabThickness, 'f', 3), QString::number(elapsedMs, 'f', 2));
}

void VolumeViewport::refreshRenderWindow()
{
    if (!onGuiThread(this)) {
        requestRenderWindow();
        return;
    }
    // Unlike render(), this draws without a volume too, so a window whose volume was released is
    // brought up to date. The rendered event still needs a volume.
    if (!window)
        return;
    renderWindowTraced(QStringLiteral("排队渲染"));
    if (imageData)
        dispatchImageRenderedEvent();
}

void VolumeViewport::dispatchImageRenderedEvent() const
{
    render::events::ImageRenderedEvent event;
    event.viewportId = id();
    // Empty for a plane that matches no stored image; listeners then have just the viewport id to
    // go by.
    event.imageId = getCurrentImageId();
    eventTarget().dispatchEvent(event);
    RenderingEngine::instance()->eventTarget().dispatchEvent(event);
}

void VolumeViewport::installToolInteractorStyle()
{
    vtkGenericRenderWindowInteractor* widgetInteractor = interactor();
    if (!widgetInteractor)
        return;
    // One style object serves the viewport for good: a later rebuild gives it the current id and
    // installs it again.
    if (!toolInteractorStyle)
        toolInteractorStyle = vtkSmartPointer<ToolInteractorStyle>::New();
    toolInteractorStyle->setViewportId(id());
    widgetInteractor->SetInteractorStyle(toolInteractorStyle);
}

void VolumeViewport::showStatusOverlay(const QString& text, bool visible)
{
    if (!statusLabel)
        return;
    statusLabel->setText(text);
    statusLabel->setVisible(visible);
    // The label is sized to the text before it is moved, as the centring uses its width and
    // height.
    statusLabel->adjustSize();
    statusLabel->move((width() - statusLabel->width()) / 2, (height() - statusLabel->height()) / 2);
    statusLabel->raise();
}

vtkRenderer* VolumeViewport::getRenderer() const
{
    return renderer.Get();
}

vtkImageSlice* VolumeViewport::getImageSlice() const
{
    return imageSlice.Get();
}

// ---------------------------------------------------------------------------------------------
// Camera

std::optional<Camera> VolumeViewport::getCamera() const
{
    return camera;
}

void VolumeViewport::setCamera(const Camera& value)
{
    if (!onGuiThread(this)) {
        QMetaObject::invokeMethod(this, [this, value] { setCamera(value); }, Qt::QueuedConnection);
        return;
    }
    const Camera previous = camera;
    Camera next = value;
    // A vector too short to normalise falls back to the orientation's own, so a camera record with
    // a zero normal or view-up still gives a usable view. Comparisons below use these cleaned
    // values, and a record that differs in length alone counts as no change.
    next.viewPlaneNormal = normalisedOr(next.viewPlaneNormal, orientationNormal(viewOrientation));
    next.viewUp = normalisedOr(next.viewUp, orientationViewUp(viewOrientation));
    next.parallelScale = std::max(next.parallelScale, kEpsilon);
    next.parallelProjection = true;
    // Sent before `camera` is replaced, so listeners can still read the old view.
    if (!render::core::sameCamera(previous, next))
        dispatchViewChangingEvent();
    camera = next;
    syncMapperSliceFromCamera();
    applyCameraToRenderer();
    // By now the renderer has the new camera, so listeners can convert coordinates with it.
    // Nothing has been drawn yet: that is left to the caller.
    if (!render::core::sameCamera(previous, camera))
        dispatchCameraModifiedEvent(previous, camera);
}

void VolumeViewport::applyCameraToRenderer()
{
    if (!renderer || !imageData)
        return;
    vtkCamera* active = renderer->GetActiveCamera();
    if (!active)
        return;
    active->ParallelProjectionOn();
    active->SetViewUp(camera.viewUp.data());
    active->SetFocalPoint(camera.focalPoint.data());
    active->SetPosition(camera.position.data());
    active->SetParallelScale(std::max(camera.parallelScale, kEpsilon));
    // The near and far planes are measured from the camera's position, so they are fitted after it
    // has moved; with the old range the slice could be clipped away.
    renderer->ResetCameraClippingRange();
}

double VolumeViewport::defaultCameraParallelScale() const
{
    if (!renderer || !imageData || !renderer->GetActiveCamera())
        return 1.0;
    // It does not matter which way along the horizontal this axis points, since the fit below
    // takes the larger of the two sides.
    const Vec3 right = normalisedOr(cross(camera.viewPlaneNormal, camera.viewUp), {1.0, 0.0, 0.0});
    double rightMin = std::numeric_limits<double>::infinity();
    double rightMax = -rightMin;
    double upMin = rightMin;
    double upMax = -rightMin;
    // Measured from the focal point, the centre of the view: with an even number of voxels it
    // lies half a voxel off the slice's middle. The slice is drawn out to its outer voxel centres,
    // and all of that stays in view.
    for (const Vec3& corner : cornerPoints(imageData)) {
        const Vec3 offset{corner[0] - camera.focalPoint[0], corner[1] - camera.focalPoint[1],
                          corner[2] - camera.focalPoint[2]};
        const double along = dot(offset, right);
        const double up = dot(offset, camera.viewUp);
        rightMin = std::min(rightMin, along);
        rightMax = std::max(rightMax, along);
        upMin = std::min(upMin, up);
        upMax = std::max(upMax, up);
    }
    // Twice the larger side, because the view is centred on the focal point. With 512 voxels of
    // size 1 the focal point is at 256 and the corners lie at -256 and 255, so the width is 512
    // and not 511.
    const double fitWidth = std::max(2.0 * std::max(-rightMin, rightMax), 1.0);
    const double fitHeight = std::max(2.0 * std::max(-upMin, upMax), 1.0);

    const double w = width();
    const double h = height();
    double scale = 0.0;
    if (w > 0 && h > 0) {
        const double aspect = w / h;
        // VTK's parallel scale is half the view's height in world units, so the width is converted
        // by the aspect ratio and the tighter of the two wins. A widget of 800 x 400 with a slice
        // 400 wide and 300 high gives max(400 / 4, 300 / 2) = 150.
        scale = aspect > kEpsilon ? std::max(fitWidth / (2.0 * aspect), fitHeight / 2.0) : fitHeight / 2.0;
    } else {
        // The widget has no size yet, so the larger half extent serves until a resize fits it
        // again.
        scale = std::max(fitWidth / 2.0, fitHeight / 2.0);
    }
    return std::isfinite(scale) ? std::max(scale, 1.0) : 1.0;
}

void VolumeViewport::resetCameraParallelScale()
{
    const Camera previous = camera;
    // Read before the scale changes, so the user's zoom can be put back on top of the new fit: a
    // fit of 200 at zoom 2 gives a scale of 100.
    const double zoom = getZoom();
    const double fitted = defaultCameraParallelScale();
    camera.parallelScale = fitted / std::max(zoom, kEpsilon);
    applyCameraToRenderer();
    // The initial camera gets the plain fit without the zoom, while the camera in use keeps it.
    Camera initial = camera;
    initial.parallelScale = fitted;
    setInitialCamera(initial);
    if (!render::core::sameCamera(previous, camera))
        dispatchCameraModifiedEvent(previous, camera);
}

void VolumeViewport::refitCameraToViewportSize()
{
    if (imageData)
        resetCameraParallelScale();
}

void VolumeViewport::resizeEvent(QResizeEvent* event)
{
    Viewport::resizeEvent(event);
    // The label is centred by the widget's size, so showing it again with its own text moves it to
    // the new middle.
    if (statusLabel && statusLabel->isVisible())
        showStatusOverlay(statusLabel->text(), true);
    if (!imageData)
        return;
    // The fit depends on the widget's aspect ratio, so it is redone before the redraw is asked
    // for.
    resetCameraParallelScale();
    requestRenderWindow();
    render::events::ViewportResizedEvent resized;
    resized.viewportId = id();
    resized.width = event->size().width();
    resized.height = event->size().height();
    RenderingEngine::instance()->eventTarget().dispatchEvent(resized);
}

// ---------------------------------------------------------------------------------------------
// Slab and blend mode

void VolumeViewport::setSlabThickness(double thickness)
{
    if (!onGuiThread(this)) {
        QMetaObject::invokeMethod(this, [this, thickness] { setSlabThickness(thickness); }, Qt::QueuedConnection);
        return;
    }
    // Anything below 0.1 becomes a plain slice; 0.1 itself is already a slab, as it exceeds
    // kPlainSliceLimit. The calls that follow mark the pipeline as changed and do not draw, so the
    // caller renders.
    slabThickness = thickness < 0.1 ? kPlainSliceThickness : thickness;
    syncMapperSlabThickness();
    markLabelmapOverlayActorsModified();
    if (imageSlice)
        imageSlice->Modified();
    if (renderer)
        renderer->Modified();
    if (window)
        window->Modified();
}

void VolumeViewport::resetSlabThickness()
{
    setBlendMode(VolumeBlendMode::Average);
    setSlabThickness(kPlainSliceThickness);
}

void VolumeViewport::syncMapperSlabThickness()
{
    if (!imageData)
        return;
    vtkImageResliceMapper* mapper = resliceMapperOf(imageSlice);
    if (!mapper)
        return;
    // Below the limit the mapper gets 0, which also keeps correctSlabSampling out of the way. The
    // reslice optimisation goes the opposite way from the slab: on for a plain slice, off for a
    // thick one.
    const bool slab = slabThickness > kPlainSliceLimit;
    mapper->SetSlabThickness(slab ? slabThickness : 0.0);
    mapper->SetSlabSampleFactor(1);
    // Null for a plain vtkImageResliceMapper, which has no such switch and keeps its own setting.
    if (auto* own = SlabResliceMapper::SafeDownCast(mapper))
        own->setResliceOptimization(!slab);
    mapper->Modified();
    imageSlice->Modified();
}

void VolumeViewport::setBlendMode(VolumeBlendMode mode)
{
    if (!onGuiThread(this)) {
        QMetaObject::invokeMethod(this, [this, mode] { setBlendMode(mode); }, Qt::QueuedConnection);
        return;
    }
    if (mode == blendMode)
        return;
    blendMode = mode;
    syncMapperBlendMode();
}

void VolumeViewport::syncMapperBlendMode()
{
    // Before the pipeline exists the mode is merely remembered; the rebuild calls this again once
    // there is a mapper. The slab type has a visible effect only while the slab is thick, as a
    // plain slice has no samples to combine.
    vtkImageResliceMapper* mapper = resliceMapperOf(imageSlice);
    if (!mapper)
        return;
    // VTK counts its slab types min 0, max 1, mean 2.
    switch (blendMode) {
    case VolumeBlendMode::Average:
        mapper->SetSlabTypeToMean();
        break;
    case VolumeBlendMode::MaximumIntensity:
        mapper->SetSlabTypeToMax();
        break;
    default:
        break;
    }
    mapper->Modified();
    imageSlice->Modified();
}

// ---------------------------------------------------------------------------------------------
// VOI and inversion

void VolumeViewport::applyBackground()
{
    if (!renderer)
        return;
    // Follows showsInverted() and not `invert` directly, so this must be called after a change to
    // either the user's inversion or the image's own polarity.
    if (showsInverted())
        renderer->SetBackground(1.0, 1.0, 1.0);
    else
        renderer->SetBackground(kBackgroundNormal[0], kBackgroundNormal[1], kBackgroundNormal[2]);
}

void VolumeViewport::applyDefaultVoi(const render::cache::IImageVolume& record)
{
    if (!imageSlice || !imageData)
        return;
    std::optional<std::pair<double, double>> windowing; // width, centre
    render::cache::VoiFunction function = render::cache::VoiFunction::Linear;
    // Cleared first, so the table of the volume shown before cannot be used with the new one's
    // range.
    imageVoiLut.reset();
    // The middle image's picture; the volume keeps it for when the image cache has let the image go.
    std::optional<render::cache::ImageDisplayDefaults> middle = record.middleImageDisplay;
    if (!record.imageIds.isEmpty()) {
        // The cached image takes precedence over the defaults stored with the volume. The middle
        // is size / 2, so image 50 of 100.
        if (const auto image = render::cache::IImageCache::instance().getImage(
                record.imageIds.at(record.imageIds.size() / 2)))
            middle = render::cache::displayDefaultsOf(*image);
    }
    // Every volume shows with its own polarity, whatever the one before had.
    imageInvert = middle && middle->invert;
    if (middle && middle->windowWidth > 0.0) {
        windowing = std::make_pair(middle->windowWidth, middle->windowCenter);
        function = middle->voiFunction;
        // The volume holds the images' modality values, which the VOI LUT takes as they are.
        imageVoiLut = middle->voiLut;
    }
    // Without a positive window width from the image, the window is made from the smallest and
    // largest voxel value of the first component. If the volume has no scalars, the range stays 0
    // to 1.
    if (!windowing) {
        double range[2] = {0.0, 1.0};
        if (imageData->GetPointData() && imageData->GetPointData()->GetScalars())
            imageData->GetPointData()->GetScalars()->GetRange(range, 0);
        const render::cache::MinMaxWindow window = render::cache::minMaxWindow(range[0], range[1]);
        windowing = std::make_pair(window.width, window.center);
    }
    const auto [windowWidth, windowCentre] = *windowing;
    voiLutFunction = int(function);
    // DICOM's linear function shifts the centre by half a unit and counts the width one less; the
    // exact form does neither. Width 400 and centre 40 give -160 to 239 for linear and -160 to 240
    // for exact.
    const bool exact = function == render::cache::VoiFunction::LinearExact;
    voiRange = exact ? VoiRange{windowCentre - windowWidth / 2.0, windowCentre + windowWidth / 2.0}
                     : VoiRange{windowCentre - 0.5 - (windowWidth - 1.0) / 2.0,
                                windowCentre - 0.5 + (windowWidth - 1.0) / 2.0};
    applyVoiToActor();
    applyBackground();
}

void VolumeViewport::applyVoiToActor()
{
    if (!imageSlice || !voiRange)
        return;
    // The table is filled before the property gets it, with the current function and inversion,
    // which is why a change to either of those comes through here too.
    rebuildGrayscaleLookupTable(*voiRange);
    vtkImageProperty* property = imageSlice->GetProperty();
    if (!property)
        return;
    // Turns the linear bounds back into width and centre: -160 to 239 gives a window of 399 + 1 =
    // 400 and a level of (79 + 1) / 2 = 40.
    property->SetColorWindow(std::fabs(voiRange->upper - voiRange->lower) + 1.0);
    property->SetColorLevel((voiRange->lower + voiRange->upper + 1.0) * 0.5);
    property->SetLookupTable(lookupTable);
    // The grey mapping takes its range from the lookup table, so the window and level above do not
    // stretch or shift the picture a second time.
    property->UseLookupTableScalarRangeOn();
    property->SetInterpolationTypeToLinear();
    property->Modified();
}

void VolumeViewport::rebuildGrayscaleLookupTable(const VoiRange& range)
{
    // One table object is kept and refilled, so the slice's property goes on pointing at the right
    // one.
    if (!lookupTable)
        lookupTable = vtkSmartPointer<vtkLookupTable>::New();
    render::cache::lookup_tables::fillGreyTable(lookupTable, range.lower, range.upper, voiLutFunction, showsInverted(),
                                                imageVoiLut.get());
}

void VolumeViewport::setVOI(const VoiRange& range, bool suppressEvents)
{
    // Written as a negation so that a range with a NaN bound is turned away as well as an empty or
    // reversed one.
    if (!(range.lower < range.upper))
        return;
    // Bounds that agree within kEpsilon are no change: nothing is drawn and no event goes out,
    // which stops two views that pass their window to each other from echoing it for ever.
    if (voiRange && std::fabs(voiRange->lower - range.lower) <= kEpsilon
        && std::fabs(voiRange->upper - range.upper) <= kEpsilon)
        return;
    voiRange = range;
    imageVoiLut.reset();
    if (imageSlice)
        applyVoiToActor();
    // Draws the window directly and not through render(), so no image-rendered event goes with it.
    // The VOI event follows the drawing.
    if (window)
        window->Render();
    if (!suppressEvents)
        dispatchVoiModifiedEvent(range, false);
}

void VolumeViewport::setInvert(bool value, bool suppressEvents)
{
    if (value == invert)
        return;
    invert = value;
    // The inversion is part of the grey table, so the table is rebuilt; without a range there is
    // none to rebuild yet.
    if (imageSlice && voiRange)
        applyVoiToActor();
    applyBackground();
    if (window)
        window->Render();
    // The event carries a range, so before there is one the inversion changes silently.
    if (!suppressEvents && voiRange)
        dispatchVoiModifiedEvent(*voiRange, true);
}

void VolumeViewport::setProperties(const render::core::VolumeViewportProperties& properties, bool suppressEvents)
{
    // The function belongs to the range it came with.
    if (properties.voiRange)
        voiLutFunction = properties.voiLutFunction;

    // Fields missing from the record leave the current state alone. Inversion and range are
    // applied one after the other, and the event waits until both are in place, so a listener
    // never sees half of the change.
    bool invertChanged = false;
    if (properties.invert && *properties.invert != invert) {
        invert = *properties.invert;
        if (imageSlice && voiRange)
            applyVoiToActor();
        applyBackground();
        if (window)
            window->Render();
        invertChanged = true;
    }

    bool voiChanged = false;
    if (properties.voiRange) {
        const VoiRange& range = *properties.voiRange;
        // An empty, reversed or NaN range is skipped, while an inversion in the same record still
        // takes effect.
        const bool valid = range.lower < range.upper;
        const bool same = voiRange && std::fabs(voiRange->lower - range.lower) <= kEpsilon
                          && std::fabs(voiRange->upper - range.upper) <= kEpsilon;
        // A window given replaces the image's VOI LUT, also when its range is the table's own.
        const bool lutLeft = valid && imageVoiLut;
        if (valid)
            imageVoiLut.reset();
        if (valid && (!same || lutLeft)) {
            voiRange = range;
            if (imageSlice)
                applyVoiToActor();
            if (window)
                window->Render();
            // The table gone is a new picture even over the same range: the overlay states it.
            voiChanged = !same || lutLeft;
        }
    }

    if (suppressEvents)
        return;
    if (voiChanged) {
        // Carries the new inversion too, so one event reports both.
        dispatchVoiModifiedEvent(*properties.voiRange, false);
    } else if (invertChanged && voiRange) {
        // Also when the record carried a VOI equal to the current one: the inversion still changed.
        dispatchVoiModifiedEvent(*voiRange, true);
    }
}

render::core::VolumeViewportProperties VolumeViewport::getProperties() const
{
    render::core::VolumeViewportProperties properties;
    properties.voiRange = voiRange;
    properties.voiLutFunction = voiLutFunction;
    properties.invert = invert;
    return properties;
}

void VolumeViewport::dispatchVoiModifiedEvent(const VoiRange& range, bool invertStateChanged) const
{
    render::events::VoiModifiedEvent event;
    event.viewportId = id();
    event.range = range;
    event.voiLutFunction = voiLutFunction;
    // What the picture shows, as the stack view's event says it.
    event.invert = showsInverted();
    event.imageVoiLut = showsImageVoiLut();
    event.invertStateChanged = invertStateChanged;
    eventTarget().dispatchEvent(event);
    RenderingEngine::instance()->eventTarget().dispatchEvent(event);
}

// ---------------------------------------------------------------------------------------------
// Coordinates and image data

std::optional<QPointF> VolumeViewport::worldToCanvas(const Vec3& world) const
{
    if (!renderer || !window || !imageData)
        return std::nullopt;
    const double w = width();
    const double h = height();
    const int* size = window->GetSize();
    if (w <= 0 || h <= 0 || !size || size[0] <= 0 || size[1] <= 0)
        return std::nullopt;
    // The conversion uses the renderer's active camera, so it matches `camera` only after
    // applyCameraToRenderer. Points off the plane are accepted and land where they project.
    renderer->SetWorldPoint(world[0], world[1], world[2], 1.0);
    renderer->WorldToDisplay();
    double display[3];
    renderer->GetDisplayPoint(display);
    // The render window may have more pixels than the widget has units, and VTK counts y from the
    // bottom. In a widget of 400 x 300 over a window of 800 x 600, display point (200, 450)
    // becomes (100, 300 - 225) = (100, 75).
    return QPointF(w * display[0] / size[0], h - h * display[1] / size[1]);
}

std::optional<Vec3> VolumeViewport::canvasToWorld(const QPointF& canvas) const
{
    if (!renderer || !window || !imageData)
        return std::nullopt;
    const double w = width();
    const double h = height();
    const int* size = window->GetSize();
    if (w <= 0 || h <= 0 || !size || size[0] <= 0 || size[1] <= 0)
        return std::nullopt;
    // The inverse of the scaling in worldToCanvas: canvas point (100, 75) in a widget of 400 x 300
    // over a window of 800 x 600 gives display point (200, 450).
    const double dx = size[0] * canvas.x() / w;
    const double dy = size[1] * (h - canvas.y()) / h;
    std::array<Vec3, 2> points{};
    // A pixel stands for a line through the scene. Its points at display depth 0 and 1, on the
    // near and far clipping planes, fix that line.
    for (int depth = 0; depth < 2; ++depth) {
        renderer->SetDisplayPoint(dx, dy, double(depth));
        renderer->DisplayToWorld();
        double homogeneous[4];
        renderer->GetWorldPoint(homogeneous);
        // The world point comes back in homogeneous form and must be divided by its fourth
        // component, which therefore may not be near zero.
        if (std::fabs(homogeneous[3]) <= kEpsilon)
            return std::nullopt;
        points[depth] = {homogeneous[0] / homogeneous[3], homogeneous[1] / homogeneous[3],
                         homogeneous[2] / homogeneous[3]};
    }
    const Vec3& near = points[0];
    const Vec3 d{points[1][0] - near[0], points[1][1] - near[1], points[1][2] - near[2]};
    const double denominator = dot(d, camera.viewPlaneNormal);
    // The line runs within the view plane or beside it, so there is no single crossing point.
    if (std::fabs(denominator) <= kEpsilon)
        return std::nullopt;
    const Vec3 toFocal{camera.focalPoint[0] - near[0], camera.focalPoint[1] - near[1], camera.focalPoint[2] - near[2]};
    // The fraction of the way from the near to the far point at which the line meets the plane
    // through the focal point. From z = 10 to z = -10 with the plane at z = 5 it is -5 / -20 =
    // 0.25, which gives 10 - 5 = 5.
    const double along = dot(toFocal, camera.viewPlaneNormal) / denominator;
    return Vec3{near[0] + d[0] * along, near[1] + d[1] * along, near[2] + d[2] * along};
}

std::optional<Vec3> VolumeViewport::worldToIndex(const Vec3& world) const
{
    if (!imageData)
        return std::nullopt;
    const double xyz[3] = {world[0], world[1], world[2]};
    double ijk[3];
    imageData->TransformPhysicalPointToContinuousIndex(xyz, ijk);
    const int* extent = imageData->GetExtent();
    // The extent's start is taken off again, which makes this the inverse of
    // continuousIndexToWorld. The result is neither rounded nor clamped: a point outside the
    // volume gives a negative index or one past the last voxel.
    return Vec3{ijk[0] - extent[0], ijk[1] - extent[2], ijk[2] - extent[4]};
}

std::optional<Vec3> VolumeViewport::indexToWorld(const Vec3& index) const
{
    if (!imageData)
        return std::nullopt;
    return continuousIndexToWorld(imageData, index);
}

std::optional<render::core::IImageData> VolumeViewport::getImageData() const
{
    if (!imageData || !volume)
        return std::nullopt;
    render::core::IImageData record;
    render::core::fillImageDataGeometry(record, imageData);
    // The accessor looks up imageData when it is called, so it follows a later volume change and
    // yields null after a release. It captures the viewport itself, so the record's accessors must
    // not be used after the viewport is gone.
    render::core::bindImageDataAccessors(record, [this]() -> vtkImageData* { return imageData.Get(); });
    record.modality = volume->modality;
    record.frameOfReferenceUID = volume->frameOfReferenceUID;
    record.hasPixelSpacing = true;
    record.calibration = getCalibration();
    record.scaling = toImageScaling(volume->prescale);
    return record;
}

QString VolumeViewport::getFrameOfReferenceUID() const
{
    // The record the view holds, not the cache: the view keeps showing a volume the cache dropped.
    if (shownVolumeId.isEmpty() || !volume)
        return {};
    return volume->frameOfReferenceUID;
}

// ---------------------------------------------------------------------------------------------
// Label-map overlays

namespace {

bool labelmapTraceEnabled()
{
    static const bool enabled = qEnvironmentVariableIsSet("DICOM_LABELMAP_TRACE");
    return enabled;
}

std::int64_t countNonZeroVoxels(const QList<int>& labels)
{
    return std::int64_t(std::count_if(labels.cbegin(), labels.cend(), [](int label) { return label != 0; }));
}

std::int64_t countNonZeroVoxelsOnAxisSlice(const QList<int>& labels, const std::array<int, 3>& dims, int axis,
                                           int sliceIndex)
{
    if (axis < 0 || axis > 2 || sliceIndex < 0 || sliceIndex >= dims[axis])
        return 0;
    // The product is taken in 64 bits, as dimensions such as 2048 x 2048 x 1024 exceed an int. The
    // match with the list's size is what keeps labels[index] below within bounds.
    if (dims[2] <= 0 || std::int64_t(dims[0]) * dims[1] * dims[2] != std::int64_t(labels.size()))
        return 0;
    std::int64_t count = 0;
    // Runs along with the loops, x fastest, and so equals x + dims[0] * (y + dims[1] * z) without
    // working that out for each voxel.
    std::int64_t index = 0;
    for (int z = 0; z < dims[2]; ++z)
        for (int y = 0; y < dims[1]; ++y)
            for (int x = 0; x < dims[0]; ++x, ++index) {
                const int along = axis == 0 ? x : (axis == 1 ? y : z);
                if (along == sliceIndex && labels[index] != 0)
                    ++count;
            }
    return count;
}

double firstVisibleAlpha(const QList<std::array<double, 4>>& colors)
{
    // Entry 0 is passed over: label 0 is the unlabelled background, which the voxel counts above
    // leave out as well.
    for (qsizetype i = 1; i < colors.size(); ++i) {
        if (colors[i][3] > 0.0)
            return colors[i][3];
    }
    return 0.0;
}

int labelmapAxisOf(render::cache::VolumeOrientation orientation)
{
    switch (orientation) {
    case render::cache::VolumeOrientation::Sagittal:
        return 0;
    case render::cache::VolumeOrientation::Coronal:
        return 1;
    default:
        return 2;
    }
}

} // namespace

void VolumeViewport::upsertLabelmapOverlayActor(const QString& segmentationId,
                                                const Viewport::LabelmapOverlayImage& overlayImage)
{
    if (!onGuiThread(this)) {
        // The posted call runs after this one has returned, and the record refers to its labels
        // through a pointer, so it is given labels that live as long as the posted copy.
        const Viewport::LabelmapOverlayImage record = render::core::labelmap::withOwnedLabels(overlayImage);
        QMetaObject::invokeMethod(
            this, [this, segmentationId, record] { upsertLabelmapOverlayActor(segmentationId, record); },
            Qt::QueuedConnection);
        return;
    }
    const auto& dims = overlayImage.dimensions;
    // The pipeline must exist first, as the overlay takes its spacing from imageData and its
    // matrix from imageSlice. Labels that do not fill the dimensions are refused before anything
    // is touched: 512 x 512 x 100 needs 26,214,400 of them.
    if (segmentationId.isEmpty() || !renderer || !imageData || !imageSlice || !overlayImage.scalarData
        || render::core::labelmap::labelCount(dims) != std::int64_t(overlayImage.scalarData->size()))
        return;

    const QList<int>& labels = *overlayImage.scalarData;
    // The labels another plane already shows are taken with its image: a copy per plane of a CT
    // label map held the GUI thread for seconds. A plane given labels again copies them.
    const render::core::labelmap::PlaneLabelImage planeImage =
        render::core::labelmap::planeLabelImageFor(labelmapOverlayImages, segmentationId, dims, labels);
    vtkImageData* image = planeImage.image;
    if (planeImage.copy) {
        // The overlay keeps its own copy: holding a share of the state's list would make the next
        // brush write copy the whole label volume.
        if (!render::core::labelmap::copyLabelsIntoImage(image, labels))
            return;
        // Registered after the copy has succeeded, so another plane that asks for these labels is
        // never handed an image that was not filled.
        render::core::labelmap::shareLabelImage(segmentationId, image, labels);
    }
    // The image's own frame, like the voxels' mapper input: the reslice mapper ignores the
    // direction matrix, so origin and direction come from the slice's matrix below.
    image->SetSpacing(imageData->GetSpacing());
    image->SetOrigin(0.0, 0.0, 0.0);
    image->SetDirectionMatrix(1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0);

    vtkImageSlice* slice = render::core::labelmap::overlaySliceFor(
        renderer, labelmapOverlayActors, segmentationId,
        [image](vtkImageSlice* existing) {
            // An overlay already in the renderer keeps its slice and mapper and is merely pointed
            // at the image; the second function makes both when there is none yet.
            if (auto* mapper = vtkImageResliceMapper::SafeDownCast(existing->GetMapper())) {
                mapper->SetInputData(image);
                mapper->SliceFacesCameraOn();
                mapper->SliceAtFocalPointOn();
                // Labels are cut as a plain slice even while the grey picture shows a slab, so
                // they mark the central plane and are not blended through the thickness.
                mapper->SetSlabThickness(0.0);
                mapper->Modified();
            }
        },
        [image] {
            auto mapper = vtkSmartPointer<vtkImageResliceMapper>::New();
            mapper->SetInputData(image);
            mapper->SliceFacesCameraOn();
            mapper->SliceAtFocalPointOn();
            mapper->JumpToNearestSliceOff();
            mapper->SetSlabThickness(0.0);
            mapper->SetImageSampleFactor(1);
            mapper->AutoAdjustImageQualityOff();
            mapper->ResampleToScreenPixelsOff();
            // Drawn after the plane's slice in the opaque pass, blended over it as the stack's
            // overlay is. Forced translucent, it made VTK set up its order-independent
            // translucency in each plane at the first label map: buffers of the view's size and
            // new shader variants, hundreds of milliseconds per plane in software OpenGL.
            auto created = vtkSmartPointer<vtkImageSlice>::New();
            created->SetMapper(mapper);
            // Picks pass through the overlay to the image slice beneath it.
            created->PickableOff();
            return created;
        });
    // The very matrix object of the image slice, so labels and voxels go through the same
    // transform into the world.
    slice->SetUserMatrix(imageSlice->GetUserMatrix());
    if (render::core::labelmap::applyLabelmapProperty(slice, overlayImage.colorTable))
        slice->GetProperty()->Modified();
    slice->Modified();
    renderer->Modified();
    if (labelmapTraceEnabled())
        traceLabelmapUpsert(segmentationId, overlayImage);
}

bool VolumeViewport::hasLabelmapOverlayActor(const QString& segmentationId) const
{
    return !segmentationId.isEmpty() && labelmapOverlayActors.contains(segmentationId);
}

void VolumeViewport::updateLabelmapOverlayActorData(const QString& segmentationId, const QList<int>& scalarData,
                                                    const QList<int>& modifiedSlices)
{
    if (!onGuiThread(this)) {
        QMetaObject::invokeMethod(
            this,
            [this, segmentationId, scalarData, modifiedSlices] {
                updateLabelmapOverlayActorData(segmentationId, scalarData, modifiedSlices);
            },
            Qt::QueuedConnection);
        return;
    }
    // The overlay must have been made by upsertLabelmapOverlayActor: an unknown id, an empty list
    // or a list of another size is ignored and leaves the shown labels as they are.
    vtkImageData* image = segmentationId.isEmpty() ? nullptr : labelmapOverlayImages.value(segmentationId).Get();
    if (!image || scalarData.isEmpty())
        return;
    int dims[3];
    image->GetDimensions(dims);
    const std::int64_t count = std::int64_t(dims[0]) * dims[1] * dims[2];
    if (count <= 0 || count != std::int64_t(scalarData.size()))
        return;
    auto* slice = vtkImageSlice::SafeDownCast(labelmapOverlayActors.value(segmentationId).Get());
    auto* mapper = slice ? vtkImageResliceMapper::SafeDownCast(slice->GetMapper()) : nullptr;
    // A new list whose image was made with it (on the pool) is shown from that image: copying a
    // CT label map here held the GUI thread for a large part of a second.
    vtkImageData* ready = modifiedSlices.isEmpty()
                              ? render::core::labelmap::sharedLabelImage(segmentationId, {dims[0], dims[1], dims[2]},
                                                                         scalarData)
                              : nullptr;
    // The mapper is switched to the ready image without copying labels. That image may not have
    // this overlay's geometry yet, so spacing, origin and direction are carried over before it is
    // shown.
    if (ready && ready != image && mapper) {
        ready->SetSpacing(image->GetSpacing());
        ready->SetOrigin(image->GetOrigin());
        ready->SetDirectionMatrix(image->GetDirectionMatrix());
        // The map must name the image now on screen, as the next update looks it up there and
        // writes its edited slices into it.
        labelmapOverlayImages.insert(segmentationId, ready);
        mapper->SetInputData(ready);
        mapper->Modified();
        slice->Modified();
        renderer->Modified();
        return;
    }
    // Only the slices an edit reports are copied; an update without slices copies all.
    if (!render::core::labelmap::copyLabelsIntoImage(image, scalarData, modifiedSlices))
        return;
    // The list may have moved to a buffer of its own (a write after a share of it was taken).
    if (render::core::labelmap::sharedLabelImage(segmentationId, {dims[0], dims[1], dims[2]}, scalarData) != image)
        render::core::labelmap::shareLabelImage(segmentationId, image, scalarData);
    if (vtkProp* prop = labelmapOverlayActors.value(segmentationId).Get())
        prop->Modified();
    if (mapper)
        mapper->Modified();
    renderer->Modified();
    if (labelmapTraceEnabled())
        traceLabelmapData(segmentationId, scalarData, dims, modifiedSlices.size());
}

void VolumeViewport::updateLabelmapOverlayActorColorTable(const QString& segmentationId,
                                                          const QList<std::array<double, 4>>& colorTable)
{
    if (!onGuiThread(this)) {
        QMetaObject::invokeMethod(
            this,
            [this, segmentationId, colorTable] { updateLabelmapOverlayActorColorTable(segmentationId, colorTable); },
            Qt::QueuedConnection);
        return;
    }
    auto* slice = vtkImageSlice::SafeDownCast(labelmapOverlayActors.value(segmentationId));
    if (!slice || segmentationId.isEmpty())
        return;
    // New colours change just the slice's property; the label image is neither copied nor touched.
    if (render::core::labelmap::applyLabelmapProperty(slice, colorTable))
        slice->GetProperty()->Modified();
    if (auto* mapper = vtkImageResliceMapper::SafeDownCast(slice->GetMapper()))
        mapper->Modified();
    slice->Modified();
    renderer->Modified();
    if (labelmapTraceEnabled())
        qInfo() << "Volume Labelmap overlay 颜色刷新:" << "viewportId=" << id() << "segmentationId=" << segmentationId
                << "firstVisibleAlpha=" << firstVisibleAlpha(colorTable);
}

void VolumeViewport::removeLabelmapOverlayActor(const QString& segmentationId)
{
    if (!onGuiThread(this)) {
        QMetaObject::invokeMethod(
            this, [this, segmentationId] { removeLabelmapOverlayActor(segmentationId); }, Qt::QueuedConnection);
        return;
    }
    if (!renderer || segmentationId.isEmpty())
        return;
    // The image first, then the labels its scalars point into.
    render::core::labelmap::removeOverlay(renderer, labelmapOverlayActors, labelmapOverlayImages, segmentationId);
}

void VolumeViewport::clearLabelmapOverlayActors()
{
    render::core::labelmap::clearOverlays(renderer, labelmapOverlayActors, labelmapOverlayImages);
}

void VolumeViewport::addLabelmapOverlayActorsToRenderer()
{
    render::core::labelmap::addOverlaysTo(renderer, labelmapOverlayActors);
}

void VolumeViewport::markLabelmapOverlayActorsModified()
{
    // as_const keeps the loop from detaching the Qt container, which would copy it if it were
    // shared.
    for (const vtkSmartPointer<vtkProp>& prop : std::as_const(labelmapOverlayActors)) {
        auto* slice = vtkImageSlice::SafeDownCast(prop);
        if (!slice)
            continue;
        if (auto* mapper = vtkImageResliceMapper::SafeDownCast(slice->GetMapper()))
            mapper->Modified();
        slice->Modified();
    }
}

vtkImageData* VolumeViewport::labelmapOverlayImage(const QString& segmentationId) const
{
    // Borrowed from the map, and null for an unknown id. A later update may replace the image, so
    // the pointer should not be kept.
    return labelmapOverlayImages.value(segmentationId).Get();
}

vtkImageSlice* VolumeViewport::labelmapOverlaySlice(const QString& segmentationId) const
{
    return vtkImageSlice::SafeDownCast(labelmapOverlayActors.value(segmentationId));
}

void VolumeViewport::traceLabelmapUpsert(const QString& segmentationId,
                                         const Viewport::LabelmapOverlayImage& overlayImage) const
{
    // upsertLabelmapOverlayActor has already checked that scalarData is set. The counts below walk
    // the entire label volume, so the call is made only with the trace switched on.
    const QList<int>& labels = *overlayImage.scalarData;
    const auto& d = overlayImage.dimensions;
    qInfo() << "Volume Labelmap overlay 已更新:" << "viewportId=" << id() << "segmentationId=" << segmentationId
            << "dimensions=" << d[0] << d[1] << d[2] << "nonZeroVoxels=" << countNonZeroVoxels(labels)
            << "currentPlaneNonZero="
            << countNonZeroVoxelsOnAxisSlice(labels, {d[0], d[1], d[2]}, labelmapAxisOf(viewOrientation),
                                             getSliceIndex())
            << "firstVisibleAlpha=" << firstVisibleAlpha(overlayImage.colorTable);
}

void VolumeViewport::traceLabelmapData(const QString& segmentationId, const QList<int>& scalarData, const int dims[3],
                                       qsizetype modifiedSlices) const
{
    const int sliceIndex = getSliceIndex();
    qInfo() << "Volume Labelmap overlay 数据刷新:" << "viewportId=" << id() << "segmentationId=" << segmentationId
            << "modifiedSlices=" << modifiedSlices << "nonZeroVoxels=" << countNonZeroVoxels(scalarData)
            << "currentPlaneNonZero="
            << countNonZeroVoxelsOnAxisSlice(scalarData, {dims[0], dims[1], dims[2]}, labelmapAxisOf(viewOrientation),
                                             sliceIndex)
            << "sliceIndex=" << sliceIndex;
}
