/*
 * Gives tools their default event handling, and gives annotation tools the shared work of stamping
 * new records, deciding which belong on a viewport, choosing a style state and projecting handles.
 * A new record takes its frame of reference, image, slice and plane from the viewport, and the
 * later viewability test compares those fields with what is shown, so the two must change
 * together. Stack viewports match by image first and by geometry otherwise; volume viewports match
 * by source and then by camera plane. Some tests write a derived plane back into the shared
 * record.
 */
#include "render/tools/base_tool.h"

#include "data/dicom/metadata/metadata_registry.h"
#include "render/core/rendering_engine.h"
#include "render/core/stack_viewport.h"
#include "render/core/vec3.h"
#include "render/core/viewport.h"
#include "render/core/volume_viewport.h"
#include "render/tools/get_annotation_group_selector_for_viewport.h"
#include "render/tools/stateManagement/annotation_visibility.h"

#include <cmath>
#include <exception>
#include <utility>

namespace render::tools {

BaseTool::BaseTool(ToolProps props)
    : toolName(std::move(props.name))
    , groupId(std::move(props.toolGroupId))
    , toolConfiguration(props.configuration)
{
}

BaseTool::~BaseTool() = default;

// Defaults for the event hooks: the mouse-down steps report false and the others do nothing.
bool BaseTool::preMouseDownCallback(const ToolEvent&) { return false; }
bool BaseTool::mouseDownAnnotationAction(const ToolEvent&) { return false; }
bool BaseTool::mouseDownCallback(const ToolEvent&) { return false; }
void BaseTool::mouseDragCallback(const ToolEvent&) {}
void BaseTool::mouseMoveCallback(const ToolEvent&) {}
void BaseTool::mouseUpCallback(const ToolEvent&) {}
void BaseTool::mouseWheelCallback(const ToolEvent&) {}
void BaseTool::onSetToolActive() {}
void BaseTool::onSetToolEnabled() {}
void BaseTool::onSetToolPassive() {}
void BaseTool::onSetToolDisabled() {}

AnnotationDisplayTool::AnnotationDisplayTool(ToolProps props)
    : BaseTool(std::move(props))
{
}

bool AnnotationDisplayTool::renderAnnotation(const QString&) { return false; }

// ---- Annotation creation and viewability -------------------------------------------------

namespace {

using render::core::vec3::Vec3;
using render::core::vec3::cross;
using render::core::vec3::dot;
using render::core::vec3::length;
using Annotation = stateManagement::Annotation;

// Serves both as the largest dot product of a plane's vector with a normal and as the largest
// distance of a point from a plane, in world units.
constexpr double inPlaneTolerance = 0.001;
constexpr double parallelThreshold = 0.999;

Vec3 minus(const Vec3& a, const Vec3& b)
{
    return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}

// The direction array holds three consecutive values per axis, so axis 2 reads entries 6 to 8. The
// stack tests use that axis as the slice normal.
Vec3 directionVector(const render::core::IImageData& image, int axis)
{
    return {image.direction[3 * axis], image.direction[3 * axis + 1], image.direction[3 * axis + 2]};
}

// Spacing of the image along the normal n, from its three axis directions and spacings.
double sliceSpacingAlong(const render::core::IImageData& image, const Vec3& n)
{
    double sum = 0.0;
    for (int axis = 0; axis < 3; ++axis) {
        // Squared projections weight the squared spacings. With orthonormal axes and spacings 0.5,
        // 0.5 and 3, a normal along axis 2 gives 3, and one halfway between axes 0 and 2 gives
        // sqrt(0.125 + 4.5), about 2.15.
        const double projected = dot(directionVector(image, axis), n);
        sum += projected * projected * image.spacing[axis] * image.spacing[axis];
    }
    return std::sqrt(sum);
}

bool withinHalfSlice(const Vec3& n, const Vec3& planePoint, const Vec3& referencePoint, double sliceSpacing)
{
    // The bound is strict: at spacing 3 an offset of 1.4 passes and 1.5 fails, so a point exactly
    // midway between two slices belongs to neither. The floor of 1e-6 lets a point exactly in the
    // plane pass even when the spacing is zero.
    return std::abs(dot(n, minus(planePoint, referencePoint))) < std::max(sliceSpacing, 1e-6) * 0.5;
}

// The same image may be reached through different schemes; compare what follows the first ":".
QString imageIdToURI(const QString& imageId)
{
    // Only the first colon splits, so "a:b:c" gives "b:c"; an id without a colon is compared
    // whole.
    const qsizetype colon = imageId.indexOf(QLatin1Char(':'));
    return colon < 0 ? imageId : imageId.mid(colon + 1);
}

std::optional<Vec3> imagePlaneNormalForImageId(const QString& imageId)
{
    if (imageId.isEmpty())
        return std::nullopt;
    std::optional<data::dicom::ImagePlaneModuleMetadata> plane;
    try {
        // Providers read the file on demand and throw for one that cannot be read; the tools ask
        // during render passes, where such an image has no plane like any other without one.
        plane = data::dicom::MetaData::instance().get<data::dicom::ImagePlaneModuleMetadata>(imageId);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!plane)
        return std::nullopt;
    Vec3 row;
    Vec3 column;
    // Separate row and column cosines are preferred; the six-value orientation is used when either
    // of them is absent or has fewer than three values.
    if (plane->rowCosines && plane->columnCosines && plane->rowCosines->size() >= 3 &&
        plane->columnCosines->size() >= 3) {
        row = {(*plane->rowCosines)[0], (*plane->rowCosines)[1], (*plane->rowCosines)[2]};
        column = {(*plane->columnCosines)[0], (*plane->columnCosines)[1], (*plane->columnCosines)[2]};
    } else if (plane->imageOrientationPatient && plane->imageOrientationPatient->size() >= 6) {
        const auto& o = *plane->imageOrientationPatient;
        row = {o[0], o[1], o[2]};
        column = {o[3], o[4], o[5]};
    } else {
        return std::nullopt;
    }
    const Vec3 m = cross(row, column);
    const double norm = length(m);
    // Written as a negated comparison so that a NaN length is rejected along with zero or parallel
    // cosines, before the division below.
    if (!(norm > 1e-6))
        return std::nullopt;
    return Vec3{m[0] / norm, m[1] / norm, m[2] / norm};
}

// The annotation's own normal, else that of its image (cached into the record for later calls).
std::optional<Vec3> annotationViewPlaneNormal(const std::shared_ptr<Annotation>& annotation)
{
    if (annotation->viewPlaneNormal)
        return annotation->viewPlaneNormal;
    if (annotation->referencedImageId.isEmpty())
        return std::nullopt;
    const auto normal = imagePlaneNormalForImageId(annotation->referencedImageId);
    // A failed lookup is not stored, so the next call asks the metadata again.
    if (normal)
        annotation->viewPlaneNormal = normal;
    return normal;
}

// The recorded plane point wins over the handles, so moving a handle alone does not change the
// slice a record is matched to by distance while that point is set.
std::optional<Vec3> referencePointForAnnotation(const Annotation& annotation)
{
    if (annotation.referencePlane && annotation.referencePlane->point)
        return annotation.referencePlane->point;
    if (!annotation.handlePoints.isEmpty())
        return annotation.handlePoints.first();
    if (!annotation.contourPolyline.isEmpty())
        return annotation.contourPolyline.first();
    return std::nullopt;
}

// The annotation's reference point lies less than half the image's slice spacing along n from
// the plane through planePoint; an annotation without any point passes.
bool liesWithinHalfASlice(const render::core::IImageData& image, const Vec3& n, const Vec3& planePoint,
                          const Annotation& annotation)
{
    const auto reference = referencePointForAnnotation(annotation);
    if (!reference)
        return true;
    return withinHalfSlice(n, planePoint, *reference, sliceSpacingAlong(image, n));
}

// False when the plane's up or right vector leaves the plane of normal n.
bool referencePlaneLiesIn(const stateManagement::ReferencePlane& plane, const Vec3& n)
{
    // A vector that is unset is not tested, so a plane with neither passes and the caller's
    // distance test decides.
    if (plane.upVector && std::abs(dot(*plane.upVector, n)) > inPlaneTolerance)
        return false;
    if (plane.rightVector && std::abs(dot(*plane.rightVector, n)) > inPlaneTolerance)
        return false;
    return true;
}

// With an image id the record is matched by image and, where known, by normal; the half-slice
// distance is tested just for records without one.
bool isAnnotationWithinStackSlice(const StackViewport* viewport, const std::shared_ptr<Annotation>& annotation)
{
    if (!annotation)
        return false;
    if (!annotation->referencedImageId.isEmpty()) {
        const QString current = viewport->currentImageId();
        if (current.isEmpty())
            return false;
        if (current != annotation->referencedImageId &&
            imageIdToURI(current) != imageIdToURI(annotation->referencedImageId))
            return false;
        // Drawn on an MPR plane across its image (sagittal, or any plane of a tilted series):
        // it does not lie in the image.
        const auto image = viewport->getImageData();
        // The ids already match here, so a missing image or normal is no reason to hide the
        // record.
        if (!image || !annotation->viewPlaneNormal)
            return true;
        return std::abs(dot(*annotation->viewPlaneNormal, directionVector(*image, 2))) > parallelThreshold;
    }
    const auto image = viewport->getImageData();
    if (!image)
        return false;
    const Vec3 n = directionVector(*image, 2);
    // A recorded plane settles the orientation by its up and right vectors; without one the normal
    // must be parallel to the slice axis, and a record that yields no normal is rejected.
    if (annotation->referencePlane) {
        if (!referencePlaneLiesIn(*annotation->referencePlane, n))
            return false;
    } else {
        const auto normal = annotationViewPlaneNormal(annotation);
        if (!normal || std::abs(dot(*normal, n)) <= parallelThreshold)
            return false;
    }
    return liesWithinHalfASlice(*image, n, image->origin, *annotation);
}

// Empty input passes, so the caller checks beforehand that at least one point exists.
bool pointsLieInPlane(const QList<Vec3>& points, const Vec3& focal, const Vec3& n)
{
    for (const Vec3& p : points) {
        if (std::abs(dot(minus(p, focal), n)) > inPlaneTolerance)
            return false;
    }
    return true;
}

// Checks source, then orientation, then distance from the focal plane. It can write into the
// record, so a call made only to ask about visibility may leave it changed.
bool isAnnotationWithinVolumeSlice(const VolumeViewport* viewport, const std::shared_ptr<Annotation>& annotation)
{
    if (!annotation)
        return false;
    // A volume id, when set, decides the source alone and the image id is not consulted. A record
    // with neither goes on to the geometric tests.
    if (!annotation->volumeId.isEmpty()) {
        if (annotation->volumeId != viewport->volumeId())
            return false;
    } else if (!annotation->referencedImageId.isEmpty() && !viewport->hasImageId(annotation->referencedImageId)) {
        return false;
    }
    const auto camera = viewport->getCamera();
    if (!camera)
        return false;
    const Vec3 n = camera->viewPlaneNormal;
    const Vec3 f = camera->focalPoint;
    if (annotation->referencePlane) {
        if (!referencePlaneLiesIn(*annotation->referencePlane, n))
            return false;
    } else if (const auto normal = annotationViewPlaneNormal(annotation)) {
        if (std::abs(dot(*normal, n)) <= parallelThreshold)
            return false;
    } else {
        // Without any normal the annotation may still lie in the shown plane; it then adopts it.
        if (annotation->frameOfReferenceUID.isEmpty())
            return false;
        if (annotation->handlePoints.isEmpty() && annotation->contourPolyline.isEmpty())
            return false;
        if (!pointsLieInPlane(annotation->handlePoints, f, n) || !pointsLieInPlane(annotation->contourPolyline, f, n))
            return false;
        // Storing the normal sends later calls through the parallel test above instead of this
        // one, so the record stays tied to this orientation when the camera turns.
        annotation->viewPlaneNormal = n;
        annotation->cameraFocalPoint = f;
    }
    const auto image = viewport->getImageData();
    if (!image)
        return false;
    return liesWithinHalfASlice(*image, n, f, *annotation);
}

// The frame of reference must already be set on the record, because it is copied into the
// reference plane here. The plane's right vector is derived as up cross normal.
void setCameraFields(Annotation& annotation, const render::core::Camera& camera, const Vec3& referencePoint)
{
    annotation.cameraFocalPoint = camera.focalPoint;
    annotation.viewPlaneNormal = camera.viewPlaneNormal;
    annotation.viewUp = camera.viewUp;
    annotation.cameraPosition = camera.position;
    annotation.referencePlane = stateManagement::ReferencePlane{annotation.frameOfReferenceUID, referencePoint,
                                                                camera.viewUp,
                                                                cross(camera.viewUp, camera.viewPlaneNormal)};
}

// The viewability test with the viewport's frame of reference already looked up, so a walk
// over many annotations asks the metadata once.
bool isReferenceViewable(const Viewport* viewport, const QString& viewportFrame,
                         const std::shared_ptr<Annotation>& annotation)
{
    if (!viewport || !annotation)
        return false;
    // Frames are compared only when both are known; an empty one on either side leaves the
    // decision to the tests below.
    if (!annotation->frameOfReferenceUID.isEmpty() && !viewportFrame.isEmpty() &&
        annotation->frameOfReferenceUID != viewportFrame)
        return false;
    if (const auto* stack = dynamic_cast<const StackViewport*>(viewport))
        return isAnnotationWithinStackSlice(stack, annotation);
    if (const auto* volume = dynamic_cast<const VolumeViewport*>(viewport))
        return isAnnotationWithinVolumeSlice(volume, annotation);
    // A viewport of neither kind accepts the record once the frames agree or one is unknown.
    return true;
}


} // namespace

// Fills the record in the order its parts depend on each other: the frame of reference first, then
// image, slice and plane by viewport kind, and the handles last. Without a viewport just the frame
// is known, so no plane or image is set.
std::shared_ptr<Annotation> AnnotationDisplayTool::createAnnotation(const ToolEvent& event,
                                                                    const QList<std::array<double, 3>>& points) const
{
    auto annotation = std::make_shared<Annotation>();
    annotation->highlighted = true;
    annotation->isLocked = false;
    annotation->isVisible = true;
    annotation->invalidated = true;
    annotation->isSelected = false;
    annotation->toolName = getToolName();

    Viewport* viewport = RenderingEngine::instance()->getViewport(event.viewportId);
    if (!viewport) {
        annotation->frameOfReferenceUID = getAnnotationGroupSelectorForViewport(event.viewportId);
    } else {
        annotation->frameOfReferenceUID = viewport->getFrameOfReferenceUID();
        // The first handle anchors the plane, else the pointer's world position, else the world
        // origin.
        Vec3 referencePoint{0.0, 0.0, 0.0};
        if (!points.isEmpty())
            referencePoint = points.first();
        else if (event.currentPoints.world)
            referencePoint = *event.currentPoints.world;
        const auto camera = viewport->getCamera();
        if (auto* stack = dynamic_cast<StackViewport*>(viewport)) {
            annotation->referencedImageId = stack->currentImageId();
            annotation->sliceIndex = stack->getCurrentImageIdIndex();
            if (camera) {
                setCameraFields(*annotation, *camera, referencePoint);
            } else if (const auto image = stack->getImageData()) {
                // With no camera the plane comes from the image axes: axis 2 is the normal and the
                // reversed axis 1 is up. The camera position and focal point stay unset.
                const Vec3 normal = directionVector(*image, 2);
                const Vec3 column = directionVector(*image, 1);
                const Vec3 up{-column[0], -column[1], -column[2]};
                annotation->viewPlaneNormal = normal;
                annotation->viewUp = up;
                annotation->referencePlane = stateManagement::ReferencePlane{
                    annotation->frameOfReferenceUID, referencePoint, up, cross(up, normal)};
            }
        } else if (auto* volume = dynamic_cast<VolumeViewport*>(viewport)) {
            // The plane of a volume drawing comes from the camera alone, so no record is made
            // without one.
            if (!camera)
                return {};
            annotation->volumeId = volume->volumeId();
            annotation->referencedImageId = volume->getClosestImageId(referencePoint, camera->viewPlaneNormal);
            // A plane of no single image (sagittal, or any plane of a tilted series): the image
            // nearest the drawing; its own plane, kept with it, still says where it lies.
            if (annotation->referencedImageId.isEmpty() && referencesNearestImageOffItsPlane())
                annotation->referencedImageId = volume->getNearestImageId(referencePoint);
            annotation->sliceIndex = volume->getSliceIndex();
            setCameraFields(*annotation, *camera, referencePoint);
        }
    }
    annotation->handlePoints = points;
    annotation->activeHandleIndex.reset();
    annotation->label.clear();
    return annotation;
}

QList<std::shared_ptr<Annotation>> AnnotationDisplayTool::filterInteractableAnnotationsForViewport(
    const QString& viewportId, const QList<std::shared_ptr<Annotation>>& annotations) const
{
    QList<std::shared_ptr<Annotation>> kept;
    const Viewport* viewport = RenderingEngine::instance()->getViewport(viewportId);
    if (!viewport || annotations.isEmpty())
        return kept;
    const QString viewportFrame = viewport->getFrameOfReferenceUID();
    for (const auto& annotation : annotations) {
        if (annotation && stateManagement::isAnnotationVisible(annotation->annotationUID) &&
            isReferenceViewable(viewport, viewportFrame, annotation))
            kept.append(annotation);
    }
    return kept;
}

AnnotationDisplayTool::AnnotationStyleState AnnotationDisplayTool::styleStateForAnnotation(
    const std::shared_ptr<Annotation>& annotation) const
{
    if (!annotation)
        return AnnotationStyleState::Default;
    // The order sets the precedence: a highlighted record that is also selected and locked reports
    // Highlighted, and Locked is reported only when neither of the others holds.
    if (annotation->highlighted)
        return AnnotationStyleState::Highlighted;
    if (annotation->isSelected)
        return AnnotationStyleState::Selected;
    if (annotation->isLocked)
        return AnnotationStyleState::Locked;
    return AnnotationStyleState::Default;
}

// The result is all or nothing: dropping one bad point would shift the later ones, and the tools
// address canvas points by handle index.
std::optional<QList<QPointF>> AnnotationDisplayTool::canvasCoordinatesForAnnotation(
    const Viewport* viewport, const std::shared_ptr<Annotation>& annotation, int minimumPointCount) const
{
    if (!viewport || !annotation || annotation->handlePoints.size() < minimumPointCount)
        return std::nullopt;
    QList<QPointF> canvasPoints;
    canvasPoints.reserve(annotation->handlePoints.size());
    for (const auto& point : annotation->handlePoints) {
        const auto canvas = viewport->worldToCanvas(point);
        // A non-finite point cannot be drawn or hit.
        if (!canvas || !std::isfinite(canvas->x()) || !std::isfinite(canvas->y()))
            return std::nullopt;
        canvasPoints.append(*canvas);
    }
    return canvasPoints;
}


bool AnnotationDisplayTool::isAnnotationReferenceViewable(const Viewport* viewport,
                                                          const std::shared_ptr<Annotation>& annotation) const
{
    if (!viewport || !annotation)
        return false;
    return isReferenceViewable(viewport, viewport->getFrameOfReferenceUID(), annotation);
}

bool AnnotationDisplayTool::isAnnotationReferenceViewableForViewport(
    const QString& viewportId, const std::shared_ptr<Annotation>& annotation) const
{
    const Viewport* viewport = RenderingEngine::instance()->getViewport(viewportId);
    if (!viewport || !annotation)
        return false;
    return isAnnotationReferenceViewable(viewport, annotation);
}

} // namespace render::tools
