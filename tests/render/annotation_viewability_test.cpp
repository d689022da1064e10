// Which annotations belong on a viewport's current image or slice, and what a new annotation
// records of the viewport it was drawn on; real stack and MPR viewports registered with the engine.
#include "annotation_test_support.h"

#include "data/dicom/metadata/metadata_registry.h"
#include "render/cache/iimage_volume_cache.h"
#include "render/core/volume_viewport.h"
#include "render/tools/base_tool.h"
#include "render/tools/spline_contour_segmentation_tool.h"
#include "render/tools/stateManagement/annotation_state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

using namespace render::tools;
using render::tools::stateManagement::Annotation;
using render::tools::stateManagement::ReferencePlane;
using Vec3 = std::array<double, 3>;
namespace vt = velmora::test::render;
namespace at = velmora::test::annotation;

namespace {

// Adds only a constructor, so the tests run the behaviour of the base class itself.
class DisplayProbe : public AnnotationDisplayTool {
public:
    DisplayProbe()
        : AnnotationDisplayTool(ToolProps{QStringLiteral("Probe"), QStringLiteral("g"), {}})
    {
    }
};

// A unit vector in the x-z plane whose dot product with +z is exactly c.
Vec3 tiltedFromZ(double c)
{
    // The z part is c itself and not a computed value, so a case can sit exactly on a threshold.
    // For c = 0.9995 the x part is about 0.0316. The argument must lie within -1 to 1, or the root
    // is not a number.
    return {std::sqrt(1.0 - c * c), 0.0, c};
}

// A volume viewport registered with the engine for the life of the guard.
class EngineVolumeViewport {
public:
    // The viewport must be registered before it can be fetched, and the volume cached before its
    // id can be set. The voxel values do not matter to these tests; the geometry does.
    EngineVolumeViewport(const QString& id, const vt::Geometry& geometry)
        : viewportId(id)
    {
        RenderingEngine::instance()->addViewport(id, RenderViewportType::Volume);
        viewport = RenderingEngine::instance()->getVolumeViewport(id);
        viewport->resize(300, 200);
        volumeId = vt::cacheTestVolume(geometry, [](int i, int j, int k) { return i + j + k; });
        viewport->setVolumes({render::cache::VolumeInput{volumeId}});
    }
    ~EngineVolumeViewport()
    {
        // Taken out of the engine first, so the engine does not list a viewport that is already
        // deleted. The volume stays in the cache.
        RenderingEngine::instance()->removeViewport(viewportId);
        delete viewport;
    }
    VolumeViewport* operator->() const { return viewport; }
    VolumeViewport* get() const { return viewport; }

    QString viewportId;
    QString volumeId;
    VolumeViewport* viewport = nullptr;
};

class Viewability : public ::testing::Test {
protected:
    void SetUp() override
    {
        vt::Geometry g;
        g.dims = {8, 8, 1};
        g.spacing = {1.0, 1.0, 2.0};
        g.origin = {0.0, 0.0, 10.0};
        imageId = at::cacheTestImage(g, [](int i, int j) { return i + j; }, {QStringLiteral("1.2.3.4"), {}, true});
        // Held by pointer because the guard can be neither copied nor assigned and has to wait
        // until the image exists.
        stack = std::make_unique<at::EngineViewport>(QStringLiteral("viewability-stack"));
        stack->get()->setStack({imageId}, 0);
        // The cases below compare against the image on show, so a stack that failed to display it
        // would make their results meaningless. A fatal failure here keeps the test body from
        // running.
        ASSERT_EQ(stack->get()->getRenderedImageId(), imageId);
    }

    DisplayProbe tool;
    QString imageId;
    std::unique_ptr<at::EngineViewport> stack;
};

} // namespace

TEST_F(Viewability, StackSliceTestFollowsImageIdsPlanesAndHalfASliceSpacing)
{
    // The image plane is z = 10 with normal +z and slice spacing 2.
    struct Case {
        const char* name;
        // Edits a fresh annotation, so a case states only the fields that differ from the
        // defaults.
        std::function<void(Annotation&)> make;
        bool viewable;
    };
    // Cuts off the scheme: for "a:b" the colon is at 1 and mid(2) gives "b". Without a colon
    // indexOf returns -1 and mid(0) keeps the whole id.
    const QString uri = imageId.mid(imageId.indexOf(QLatin1Char(':')) + 1);
    const Case cases[] = {
        {"same image id", [&](Annotation& a) { a.referencedImageId = imageId; }, true},
        {"other scheme prefix, same image", [&](Annotation& a) { a.referencedImageId = "wadors:" + uri; }, true},
        {"another image", [&](Annotation& a) { a.referencedImageId = "rendertest:elsewhere"; }, false},
        {"other frame of reference", [&](Annotation& a) {
             // Even a matching image id does not help when the frames of reference differ.
             a.referencedImageId = imageId;
             a.frameOfReferenceUID = "9.9.9";
         }, false},
        {"empty frame of reference goes on to the slice test", [&](Annotation& a) { a.referencedImageId = imageId; },
         true},
        // An MPR drawing kept with its nearest image: it shows there only if it lies in its plane.
        {"same image, drawn on a plane across it", [&](Annotation& a) {
             // The dot product with the image normal is 0, so the matching image id is not enough.
             a.referencedImageId = imageId;
             a.viewPlaneNormal = Vec3{1.0, 0.0, 0.0};
         }, false},
        {"same image, drawn on a plane 15 degrees off it", [&](Annotation& a) {
             // The cosine of 15 degrees is about 0.966, well below the 0.999 that parallel planes
             // have to exceed.
             a.referencedImageId = imageId;
             a.viewPlaneNormal = tiltedFromZ(std::cos(15.0 * M_PI / 180.0));
         }, false},
        {"same image, plane normal |dot| 0.9995", [&](Annotation& a) {
             // The negative value checks that the sign is dropped before comparing: 0.9995 exceeds
             // 0.999 whichever way the normal points.
             a.referencedImageId = imageId;
             a.viewPlaneNormal = tiltedFromZ(-0.9995);
         }, true},
        {"normal |dot| 0.9995, point 0.49 spacings off", [&](Annotation& a) {
             // No image id is set, so plane and distance decide. The point lies at z = 10.98,
             // which is 0.98 from the image and under the limit of half a spacing, 1.0.
             a.viewPlaneNormal = tiltedFromZ(0.9995);
             a.handlePoints = {{1.0, 1.0, 10.0 + 0.49 * 2.0}};
         }, true},
        {"normal |dot| 0.9995, point 0.5 spacings off", [&](Annotation& a) {
             // The point at z = 11.0 is exactly 1.0 away, and the limit itself no longer counts as
             // on the slice.
             a.viewPlaneNormal = tiltedFromZ(0.9995);
             a.handlePoints = {{1.0, 1.0, 10.0 + 0.5 * 2.0}};
         }, false},
        {"normal |dot| exactly 0.999", [&](Annotation& a) {
             // The point is on the plane, so only the normal can fail it: the dot product has to
             // be greater than 0.999, not equal to it.
             a.viewPlaneNormal = tiltedFromZ(0.999);
             a.handlePoints = {{1.0, 1.0, 10.0}};
         }, false},
        {"antiparallel normal", [&](Annotation& a) {
             a.viewPlaneNormal = Vec3{0.0, 0.0, -1.0};
             a.handlePoints = {{1.0, 1.0, 10.0}};
         }, true},
        {"reference plane up·n exactly 0.001", [&](Annotation& a) {
             // Without a normal of its own, the annotation is judged by the in-plane vectors of
             // its reference plane. They must be perpendicular to the image normal, and a dot
             // product of 0.001 is still accepted. The missing right vector is not held against
             // it.
             a.referencePlane = ReferencePlane{{}, Vec3{0.0, 0.0, 10.0}, tiltedFromZ(0.001), std::nullopt};
         }, true},
        {"reference plane right·n 0.002", [&](Annotation& a) {
             // The same test for the right vector, with the up vector missing: 0.002 is beyond the
             // tolerance.
             a.referencePlane = ReferencePlane{{}, Vec3{0.0, 0.0, 10.0}, std::nullopt, tiltedFromZ(0.002)};
         }, false},
        {"reference plane point a slice away", [&](Annotation& a) {
             // Both vectors lie in the image plane, but the point at z = 12 is 2.0 away from z =
             // 10, twice the limit.
             a.referencePlane = ReferencePlane{{}, Vec3{0.0, 0.0, 12.0}, Vec3{0.0, -1.0, 0.0}, Vec3{1.0, 0.0, 0.0}};
         }, false},
        {"parallel normal without any point", [&](Annotation& a) { a.viewPlaneNormal = Vec3{0.0, 0.0, 1.0}; }, true},
        {"no normal at all", [&](Annotation& a) { a.handlePoints = {{1.0, 1.0, 10.0}}; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new object for each case, because the check may write to the annotation it is given.
        auto annotation = std::make_shared<Annotation>();
        c.make(*annotation);
        EXPECT_EQ(tool.isAnnotationReferenceViewable(stack->get(), annotation), c.viewable);
        // Asking by viewport id has to give the same answer as asking by pointer.
        EXPECT_EQ(tool.isAnnotationReferenceViewableForViewport(stack->id(), annotation), c.viewable);
    }
    // A null viewport or an id unknown to the engine gives false and does not fail.
    EXPECT_FALSE(tool.isAnnotationReferenceViewable(nullptr, std::make_shared<Annotation>()));
    EXPECT_FALSE(tool.isAnnotationReferenceViewableForViewport(QStringLiteral("no-such-viewport"),
                                                               std::make_shared<Annotation>()));
}

TEST_F(Viewability, VolumeSliceTestAdoptsTheShownPlaneOnlyForPointsInIt)
{
    vt::Geometry g;
    g.dims = {6, 6, 5};
    g.spacing = {1.0, 1.0, 2.0};
    EngineVolumeViewport volume(QStringLiteral("viewability-mpr"), g);
    const auto camera = volume->getCamera();
    ASSERT_TRUE(camera);
    // Normal and focal point are read from the camera, so the cases hold for whatever orientation
    // the viewport starts with.
    const Vec3 n = camera->viewPlaneNormal;
    const Vec3 f = camera->focalPoint;
    // A point at distance d from the shown plane, moved 1.0 along x so that it is not the focal
    // point itself. The shift stays within the plane only while the normal has no x part.
    auto along = [&](double d) { return Vec3{f[0] + 1.0 + n[0] * d, f[1] + n[1] * d, f[2] + n[2] * d}; };

    struct Case {
        const char* name;
        std::function<void(Annotation&)> make;
        bool viewable;
        // Tells whether the check is expected to write the shown plane into an annotation that
        // came without one.
        bool adopts;
    };
    const Case cases[] = {
        {"no normal, no image id, no points", [](Annotation& a) { a.frameOfReferenceUID = "1.2.3.4"; }, false, false},
        {"no normal, points in the plane", [&](Annotation& a) {
             a.frameOfReferenceUID = "1.2.3.4";
             // Both points are within the tolerance, 0.0009 being the farther one, so the
             // annotation is taken to belong to this plane.
             a.handlePoints = {along(0.0), along(0.0009)};
         }, true, true},
        {"no normal, a point 0.002 off the plane", [&](Annotation& a) {
             a.frameOfReferenceUID = "1.2.3.4";
             // One point 0.002 off is enough to refuse, although the first lies exactly in the
             // plane.
             a.handlePoints = {along(0.0), along(0.002)};
         }, false, false},
        {"no normal, no frame of reference", [&](Annotation& a) { a.handlePoints = {along(0.0)}; }, false, false},
        {"image id the volume lacks", [&](Annotation& a) {
             // The normal is parallel, so it is the image id alone that rules the annotation out.
             a.referencedImageId = "rendertest:not-in-volume";
             a.viewPlaneNormal = n;
         }, false, false},
        {"other volume id", [&](Annotation& a) {
             a.volumeId = "rendertestvolume:other";
             a.viewPlaneNormal = n;
         }, false, false},
        {"own volume, parallel normal, 0.49 spacings off", [&](Annotation& a) {
             a.volumeId = volume.volumeId;
             a.viewPlaneNormal = n;
             // The slice spacing is 2.0, so this point is 0.98 away and within the half spacing of
             // 1.0.
             a.handlePoints = {along(0.49 * 2.0)};
         }, true, false},
        {"own volume, parallel normal, 0.5 spacings off", [&](Annotation& a) {
             a.volumeId = volume.volumeId;
             a.viewPlaneNormal = n;
             // Exactly 1.0 away, which is already outside, as on a stack.
             a.handlePoints = {along(0.5 * 2.0)};
         }, false, false},
        {"parallel normal without any point", [&](Annotation& a) { a.viewPlaneNormal = n; }, true, false},
        {"other frame of reference", [&](Annotation& a) {
             a.frameOfReferenceUID = "9.9.9";
             a.viewPlaneNormal = n;
         }, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto annotation = std::make_shared<Annotation>();
        c.make(*annotation);
        // Read before the call, because afterwards an adopted normal could not be told from one
        // that was there from the start.
        const bool hadNormal = annotation->viewPlaneNormal.has_value();
        EXPECT_EQ(tool.isAnnotationReferenceViewable(volume.get(), annotation), c.viewable);
        if (c.adopts) {
            ASSERT_TRUE(annotation->viewPlaneNormal && annotation->cameraFocalPoint);
            // The camera's values are copied exactly, not recomputed from the points, hence the
            // comparison without a tolerance.
            EXPECT_EQ(*annotation->viewPlaneNormal, n);
            EXPECT_EQ(*annotation->cameraFocalPoint, f);
        } else if (!hadNormal) {
            // A refused annotation must stay without a normal, or it would be bound to a plane it
            // does not lie in.
            EXPECT_FALSE(annotation->viewPlaneNormal.has_value());
        }
    }
}

TEST_F(Viewability, CreatedAnnotationRecordsImageSliceAndCamera)
{
    ToolEvent event;
    event.viewportId = stack->id();
    // Differs from the handle point on purpose, so the reference plane shows which of the two was
    // used.
    event.currentPoints.world = Vec3{2.0, 3.0, 10.0};
    const Vec3 p{1.0, 2.0, 10.0};
    auto annotation = tool.createAnnotation(event, {p, p});
    ASSERT_TRUE(annotation);
    EXPECT_EQ(annotation->toolName, QStringLiteral("Probe"));
    EXPECT_TRUE(annotation->highlighted);
    EXPECT_TRUE(annotation->invalidated);
    EXPECT_TRUE(annotation->isVisible);
    EXPECT_FALSE(annotation->isSelected || annotation->isLocked);
    EXPECT_EQ(annotation->frameOfReferenceUID, QStringLiteral("1.2.3.4"));
    EXPECT_EQ(annotation->referencedImageId, imageId);
    EXPECT_EQ(annotation->sliceIndex, 0);
    EXPECT_EQ(annotation->handlePoints, (QList<Vec3>{p, p}));
    const auto camera = stack->get()->getCamera();
    // Both are optional, so they are checked before the lines below dereference them.
    ASSERT_TRUE(camera && annotation->referencePlane);
    EXPECT_EQ(annotation->viewPlaneNormal, camera->viewPlaneNormal);
    EXPECT_EQ(annotation->referencePlane->point, p) << "the first point, not the event's";
    EXPECT_TRUE(annotation->annotationUID.isEmpty()) << "a UID is given when stored";
    // Closes the circle: what creation records has to satisfy the viewability check on the same
    // viewport.
    EXPECT_TRUE(tool.isAnnotationReferenceViewable(stack->get(), annotation));

    // No point and no world position: the plane goes through the origin.
    ToolEvent blind;
    blind.viewportId = stack->id();
    EXPECT_EQ(tool.createAnnotation(blind, {})->referencePlane->point, (Vec3{0.0, 0.0, 0.0}));

    // A viewport the engine does not know: the group selector stands in for the frame.
    ToolEvent unknown;
    unknown.viewportId = QStringLiteral("viewability-unknown");
    auto loose = tool.createAnnotation(unknown, {p});
    ASSERT_TRUE(loose);
    // The selector returns an unknown viewport id unchanged, and that id ends up in the frame of
    // reference field.
    EXPECT_EQ(loose->frameOfReferenceUID, QStringLiteral("viewability-unknown"));
    EXPECT_TRUE(loose->referencedImageId.isEmpty());
    EXPECT_FALSE(loose->sliceIndex || loose->viewPlaneNormal || loose->referencePlane);
}

TEST_F(Viewability, CreatedOnAVolumeRecordsVolumeSliceAndClosestImage)
{
    vt::Geometry g;
    g.dims = {6, 6, 5};
    g.spacing = {1.0, 1.0, 2.0};
    EngineVolumeViewport volume(QStringLiteral("viewability-mpr-create"), g);
    const auto camera = volume->getCamera();
    ASSERT_TRUE(camera);
    ToolEvent event;
    event.viewportId = volume.viewportId;
    // The focal point lies on the slice being shown, so the annotation has to be viewable there at
    // the end.
    const Vec3 p = camera->focalPoint;
    auto annotation = tool.createAnnotation(event, {p});
    ASSERT_TRUE(annotation);
    EXPECT_EQ(annotation->volumeId, volume.volumeId);
    EXPECT_EQ(annotation->sliceIndex, volume->getSliceIndex());
    EXPECT_EQ(annotation->viewPlaneNormal, camera->viewPlaneNormal);
    EXPECT_EQ(annotation->cameraFocalPoint, camera->focalPoint);
    ASSERT_TRUE(annotation->referencePlane);
    const Vec3 up = camera->viewUp;
    const Vec3 n = camera->viewPlaneNormal;
    // The cross product of up and normal, in that order; swapping them would flip the sign and the
    // comparison would fail.
    const Vec3 right{up[1] * n[2] - up[2] * n[1], up[2] * n[0] - up[0] * n[2], up[0] * n[1] - up[1] * n[0]};
    EXPECT_EQ(annotation->referencePlane->rightVector, right);
    EXPECT_TRUE(tool.isAnnotationReferenceViewable(volume.get(), annotation));
}

// On a plane that is no image's own (sagittal here) a drawing references the image nearest where it
// starts, so that it can be stored and listed with it; a segmentation contour, stored without its
// plane, keeps none.
TEST_F(Viewability, CreatedOnAPlaneOfNoSingleImageReferencesTheNearestImage)
{
    // A static initialiser runs once per process, so repeating the test does not add a second
    // provider.
    static const bool registered = [] {
        data::dicom::MetaData::instance().addProvider(
            [](const QString& typeKey, const QString& imageId) -> std::optional<data::dicom::ModuleMetadata> {
                // Other ids and module types are left to the remaining providers, since the
                // registry is shared with the other tests.
                if (!imageId.startsWith(QStringLiteral("nearestplane:")) || typeKey != QStringLiteral("imagePlaneModule"))
                    return std::nullopt;
                data::dicom::ImagePlaneModuleMetadata plane;
                // The number after the colon gives the position: "nearestplane:3" lies at z = 6.0.
                plane.imagePositionPatient = std::vector<double>{0.0, 0.0, 2.0 * imageId.section(':', 1).toInt()};
                return data::dicom::ModuleMetadata{plane};
            },
            50000);
        return true;
    }();
    ASSERT_TRUE(registered);
    vt::Geometry g;
    g.dims = {6, 6, 5};
    g.spacing = {1.0, 1.0, 2.0};
    EngineVolumeViewport volume(QStringLiteral("viewability-mpr-nearest"), g);
    // Works on a copy of the cached record, so the image ids take effect only once it is put back.
    auto record = *render::cache::IImageVolumeCache::instance().getVolume(volume.volumeId);
    // One id for each of the 5 slices, at z = 0, 2, 4, 6 and 8, matching the volume's spacing of
    // 2.0.
    for (int k = 0; k < 5; ++k)
        record.imageIds.append(QStringLiteral("nearestplane:%1").arg(k));
    render::cache::IImageVolumeCache::instance().putVolume(record);
    // Set again after the cache entry was replaced, so the viewport works from the record that has
    // image ids.
    volume->setVolumes({render::cache::VolumeInput{volume.volumeId}});
    auto camera = *volume->getCamera();
    // Looking along x cuts across all five images, so none of them is the plane's own.
    camera.viewPlaneNormal = {1.0, 0.0, 0.0};
    camera.viewUp = {0.0, 0.0, 1.0};
    volume->setCamera(camera);

    ToolEvent event;
    event.viewportId = volume.viewportId;
    // The height 4.2 is 0.2 from image 2 at z = 4 and 1.8 from image 3 at z = 6.
    const Vec3 p{2.0, 3.0, 4.2};
    // The second point lies exactly on image 4 at z = 8, so using the wrong point would give a
    // different id.
    const auto drawn = tool.createAnnotation(event, {p, {2.0, 1.0, 8.0}});
    ASSERT_TRUE(drawn);
    EXPECT_EQ(drawn->referencedImageId, QStringLiteral("nearestplane:2")) << "the image nearest its first point";
    EXPECT_EQ(drawn->viewPlaneNormal, (Vec3{1.0, 0.0, 0.0}));

    SplineContourSegmentationTool contour(ToolProps{QStringLiteral("SplineContourSegmentationTool"), QStringLiteral("g"), {}});
    // The qualified call runs the version of ContourBaseTool even if the derived tool overrides
    // it.
    const auto outline = contour.ContourBaseTool::createAnnotation(event, {p});
    ASSERT_TRUE(outline);
    EXPECT_TRUE(outline->referencedImageId.isEmpty());

    // On the images' own plane the image there, as before.
    camera.viewPlaneNormal = {0.0, 0.0, -1.0};
    camera.viewUp = {0.0, -1.0, 0.0};
    volume->setCamera(camera);
    // The height 6.1 is 0.1 from image 3 at z = 6.0.
    EXPECT_EQ(tool.createAnnotation(event, {{2.0, 3.0, 6.1}})->referencedImageId, QStringLiteral("nearestplane:3"));
}

TEST(AnnotationDisplayToolState, StyleStateAndCanvasPointsOfFewHandles)
{
    DisplayProbe tool;
    auto a = std::make_shared<Annotation>();
    using S = AnnotationDisplayTool::AnnotationStyleState;
    EXPECT_EQ(tool.styleStateForAnnotation(nullptr), S::Default);
    EXPECT_EQ(tool.styleStateForAnnotation(a), S::Default);
    // The flags are switched on one after another and never cleared, so each check also proves
    // precedence: highlighted beats selected, and selected beats locked.
    a->isLocked = true;
    EXPECT_EQ(tool.styleStateForAnnotation(a), S::Locked);
    a->isSelected = true;
    EXPECT_EQ(tool.styleStateForAnnotation(a), S::Selected);
    a->highlighted = true;
    EXPECT_EQ(tool.styleStateForAnnotation(a), S::Highlighted);

    at::EngineViewport viewport(QStringLiteral("display-state"));
    a->handlePoints = {{0.0, 0.0, 0.0}};
    // One handle is fewer than the two asked for, so there is no result rather than a short list.
    EXPECT_FALSE(tool.canvasCoordinatesForAnnotation(viewport.get(), a, 2));
    // One handle would be enough here; the missing viewport is what leaves the result empty.
    EXPECT_FALSE(tool.canvasCoordinatesForAnnotation(nullptr, a, 1));
    EXPECT_TRUE(tool.filterInteractableAnnotationsForViewport(QStringLiteral("display-state"), {}).isEmpty());
}
