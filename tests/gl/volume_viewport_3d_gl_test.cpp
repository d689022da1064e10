#include "gl_test_support.h"
#include "render/cache/iimage_volume_cache.h"
#include "render/core/events/render_events.h"
#include "render/core/rendering_engine.h"
#include "render/core/volume_viewport_3d.h"
#include "support/future_wait.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include <vtkGPUVolumeRayCastMapper.h>
#include <vtkGenericOpenGLRenderWindow.h>
#include <vtkImageData.h>
#include <vtkPointData.h>
#include <vtkVolume.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

using namespace velmora::test::gl;
using render::polymorphicSegmentation::surface::SurfaceData;

namespace {

using Vec3 = std::array<double, 3>;

constexpr int kSize = 64; // voxels per axis; ray casting runs on the CPU under Mesa
constexpr int kViewSize = 300;

// A 64^3 CT volume with 1 mm voxels whose first voxel sits at `origin`, its axes along the
// columns of `direction` (identity by default), filled by `value` at each voxel's world position.
vtkSmartPointer<vtkImageData> makePhantom(const Vec3& origin, const std::function<short(const Vec3&)>& value,
                                          const std::array<double, 9>& direction = {1, 0, 0, 0, 1, 0, 0, 0, 1})
{
    auto image = vtkSmartPointer<vtkImageData>::New();
    image->SetDimensions(kSize, kSize, kSize);
    image->SetSpacing(1.0, 1.0, 1.0);
    image->SetOrigin(origin.data());
    // vtkImageData keeps the axes as matrix columns, row-major elements.
    image->SetDirectionMatrix(direction[0], direction[3], direction[6], direction[1], direction[4], direction[7],
                              direction[2], direction[5], direction[8]);
    image->AllocateScalars(VTK_SHORT, 1);
    auto* voxels = static_cast<short*>(image->GetScalarPointer());
    for (int k = 0; k < kSize; ++k)
        for (int j = 0; j < kSize; ++j)
            for (int i = 0; i < kSize; ++i) {
                Vec3 world;
                for (int r = 0; r < 3; ++r)
                    world[r] = origin[r] + i * direction[r] + j * direction[3 + r] + k * direction[6 + r];
                *voxels++ = value(world);
            }
    return image;
}

double distance(const Vec3& a, const Vec3& b)
{
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

void cacheVolume(const QString& id, vtkSmartPointer<vtkImageData> image)
{
    render::cache::IImageVolume volume;
    volume.volumeId = id;
    volume.imageData = image;
    volume.dimensions = {kSize, kSize, kSize};
    volume.modality = QStringLiteral("CT");
    volume.sizeInBytes = std::int64_t(kSize) * kSize * kSize * 2;
    render::cache::IImageVolumeCache::instance().putVolume(volume);
}

bool isBright(QRgb pixel)
{
    return qGray(pixel) > 60;
}

struct Blob {
    int count = 0;
    QPointF centroid;
};

Blob findBlob(const QImage& image, const std::function<bool(QRgb)>& inside)
{
    Blob blob;
    double sx = 0;
    double sy = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (inside(image.pixel(x, y))) {
                ++blob.count;
                sx += x + 0.5;
                sy += y + 0.5;
            }
    if (blob.count > 0)
        blob.centroid = QPointF(sx / blob.count, sy / blob.count);
    return blob;
}

// Where a world point lands on the canvas, from the stored camera alone. The eye looks against
// the normal, so the picture's right is up x normal.
QPointF expectedCanvas(const render::core::Camera& camera, const Vec3& world, int width, int height)
{
    const Vec3& n = camera.viewPlaneNormal;
    const Vec3& u = camera.viewUp;
    const Vec3 right{u[1] * n[2] - u[2] * n[1], u[2] * n[0] - u[0] * n[2], u[0] * n[1] - u[1] * n[0]};
    const Vec3 d{world[0] - camera.focalPoint[0], world[1] - camera.focalPoint[1], world[2] - camera.focalPoint[2]};
    const double pixelsPerMm = (height / 2.0) / camera.parallelScale;
    const double r = d[0] * right[0] + d[1] * right[1] + d[2] * right[2];
    const double up = d[0] * u[0] + d[1] * u[1] + d[2] * u[2];
    return {width / 2.0 + r * pixelsPerMm, height / 2.0 - up * pixelsPerMm};
}

class VolumeViewport3DGl : public ::testing::Test {
protected:
    void SetUp() override
    {
        viewport = std::make_unique<VolumeViewport3D>(QStringLiteral("standalone-volume-3d-9"), nullptr);
        viewport->resize(kViewSize, kViewSize);
    }

    void TearDown() override
    {
        viewport.reset();
        render::cache::IImageVolumeCache::instance().removeVolumes(ids);
    }

    void show(const QString& id, vtkSmartPointer<vtkImageData> image)
    {
        cacheVolume(id, image);
        ids.append(id);
        viewport->setVolumes({{id}});
    }

    // The picture of the volume as it is now; one drawn on the worker thread is waited for.
    QImage frame()
    {
        viewport->render();
        QApplication::processEvents();
        EXPECT_TRUE(velmora::test::waitUntil([&] { return !viewport->isFramePending(); }, 60000))
            << "the volume's picture never arrived";
        return viewport->grabFramebuffer();
    }

    std::unique_ptr<VolumeViewport3D> viewport;
    QList<QString> ids;
};

// Sphere of bone density, off the volume's centre: towards the patient's left (+x),
// anterior (-y) and the head (+z).
const Vec3 kOrigin{-100.0, 40.0, 250.0};
const Vec3 kSphereCentre{kOrigin[0] + 44.0, kOrigin[1] + 18.0, kOrigin[2] + 42.0};
constexpr double kSphereRadius = 7.0;

TEST_F(VolumeViewport3DGl, OffCentreSphereAppearsWhereItsWorldPositionSays)
{
    ASSERT_TRUE(showAndWait(*viewport));
    show(QStringLiteral("phantom:sphere"),
         makePhantom(kOrigin, [](const Vec3& p) { return short(distance(p, kSphereCentre) <= kSphereRadius ? 1000 : -1000); }));
    ASSERT_NE(viewport->volumeMapper(), nullptr);

    struct Case {
        const char* direction;
        // Where the sphere must sit against the picture's centre: +1 right/below, -1 left/above.
        int horizontal;
        int vertical;
    };
    // From the left the anterior side is on the left, head up; from above the patient's left
    // is on the left, anterior side up; from below it is on the left too, anterior side down.
    const Case cases[] = {{"Left", -1, -1}, {"Superior", -1, -1}, {"Inferior", -1, +1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.direction);
        viewport->setViewDirection(QString::fromLatin1(c.direction));
        const QImage image = frame();
        saveScreenshot(image, QStringLiteral("volume3d_sphere_%1").arg(QString::fromLatin1(c.direction).toLower()));
        ASSERT_EQ(image.width(), kViewSize);

        const Blob blob = findBlob(image, isBright);
        // A disc of radius 7 mm at about 4.4 px per mm.
        const double pixelsPerMm = (kViewSize / 2.0) / viewport->getCamera()->parallelScale;
        const double discArea = M_PI * std::pow(kSphereRadius * pixelsPerMm, 2);
        ASSERT_GT(blob.count, 0.6 * discArea) << "the sphere is not drawn";
        EXPECT_LT(blob.count, 1.3 * discArea);

        const QPointF expected = expectedCanvas(*viewport->getCamera(), kSphereCentre, kViewSize, kViewSize);
        EXPECT_NEAR(blob.centroid.x(), expected.x(), 2.5);
        EXPECT_NEAR(blob.centroid.y(), expected.y(), 2.5);
        EXPECT_EQ(blob.centroid.x() > kViewSize / 2.0 ? 1 : -1, c.horizontal);
        EXPECT_EQ(blob.centroid.y() > kViewSize / 2.0 ? 1 : -1, c.vertical);

        const auto mapped = viewport->worldToCanvas(kSphereCentre);
        ASSERT_TRUE(mapped.has_value());
        EXPECT_NEAR(mapped->x(), expected.x(), 0.5);
        EXPECT_NEAR(mapped->y(), expected.y(), 0.5);

        // The background is the viewport's dark blue-grey.
        const QRgb corner = image.pixel(2, 2);
        EXPECT_NEAR(qRed(corner), 5, 2);
        EXPECT_NEAR(qBlue(corner), 10, 2);
    }
}

// A body-like cylinder of soft tissue (40 HU) along z with a bone ball (700 HU) in its middle.
short bodyPhantom(const Vec3& p, const Vec3& centre)
{
    const double radial = std::hypot(p[0] - centre[0], p[1] - centre[1]);
    if (distance(p, centre) <= 9.0)
        return 700;
    if (radial <= 26.0 && std::abs(p[2] - centre[2]) <= 24.0)
        return 40;
    return -1000;
}

TEST_F(VolumeViewport3DGl, PresetsChangeWhatTissueShows)
{
    ASSERT_TRUE(showAndWait(*viewport));
    const Vec3 origin{0.0, 0.0, 0.0};
    const Vec3 centre{31.5, 31.5, 31.5};
    show(QStringLiteral("phantom:body"), makePhantom(origin, [&](const Vec3& p) { return bodyPhantom(p, centre); }));

    // Seen from the front: the cylinder's edge at 20 mm beside the axis holds soft tissue only.
    const QImage aaa = frame();
    saveScreenshot(aaa, QStringLiteral("volume3d_preset_ct_aaa"));
    viewport->setPreset(QStringLiteral("CT-Muscle"));
    const QImage muscle = frame();
    saveScreenshot(muscle, QStringLiteral("volume3d_preset_ct_muscle"));

    const auto canvasOf = [&](const Vec3& world) {
        return expectedCanvas(*viewport->getCamera(), world, kViewSize, kViewSize).toPoint();
    };
    const QPoint tissue = canvasOf({centre[0] + 20.0, centre[1], centre[2]});
    const QPoint ball = canvasOf(centre);
    const QPoint air = canvasOf({centre[0] + 30.5, centre[1], centre[2]});

    // CT-AAA hides soft tissue (no opacity below 143 HU) and shows bone.
    EXPECT_LT(qGray(aaa.pixel(tissue)), 15);
    EXPECT_GT(qGray(aaa.pixel(ball)), 60);
    // CT-Muscle shows soft tissue in its red-brown.
    const QRgb tissueColour = muscle.pixel(tissue);
    EXPECT_GT(qRed(tissueColour), 40);
    EXPECT_GT(qRed(tissueColour), qBlue(tissueColour) + 15);
    EXPECT_LT(qGray(muscle.pixel(air)), 15);
}

TEST_F(VolumeViewport3DGl, CtMipShowsTheBrightestVoxelAlongEachRay)
{
    ASSERT_TRUE(showAndWait(*viewport));
    // Seen from the front (anterior, -y): a 300 HU cylinder along z in front, a 1000 HU cube
    // behind it and partly hidden by it, air elsewhere.
    const Vec3 centre{31.5, 31.5, 31.5};
    const Vec3 cube{centre[0] + 8.0, centre[1] + 14.0, centre[2]}; // posterior, to the patient's left
    show(QStringLiteral("phantom:mip"), makePhantom({0.0, 0.0, 0.0}, [&](const Vec3& p) -> short {
             if (std::abs(p[0] - cube[0]) <= 7.0 && std::abs(p[1] - cube[1]) <= 7.0 && std::abs(p[2] - cube[2]) <= 7.0)
                 return 1000;
             if (std::hypot(p[0] - centre[0], p[1] - (centre[1] - 12.0)) <= 12.0 && std::abs(p[2] - centre[2]) <= 26.0)
                 return 300;
             return -1000;
         }));
    viewport->setViewDirection(QStringLiteral("Anterior"));
    viewport->setPreset(QStringLiteral("CT-MIP"));
    EXPECT_EQ(viewport->volumeMapper()->GetBlendMode(), vtkVolumeMapper::MAXIMUM_INTENSITY_BLEND);
    const QImage image = frame();
    saveScreenshot(image, QStringLiteral("volume3d_preset_ct_mip"));
    const auto canvasOf = [&](const Vec3& world) {
        return expectedCanvas(*viewport->getCamera(), world, kViewSize, kViewSize).toPoint();
    };
    const QPoint cubeBehindCylinder = canvasOf({cube[0] - 3.0, cube[1], cube[2]});
    const QPoint cubeAlone = canvasOf({cube[0] + 5.0, cube[1], cube[2]});
    const QPoint cylinderAlone = canvasOf({centre[0] - 8.0, centre[1], centre[2] + 18.0});
    const QPoint air = canvasOf({centre[0] - 25.0, centre[1], centre[2] + 28.0});
    // The cube's projection, also where the cylinder lies in front of it, is the brightest
    // region; the cylinder shows darker but visible; air stays dark.
    const int cubeGrey = std::min(qGray(image.pixel(cubeBehindCylinder)), qGray(image.pixel(cubeAlone)));
    EXPECT_GT(cubeGrey, 200);
    EXPECT_GT(cubeGrey, qGray(image.pixel(cylinderAlone)) + 30);
    EXPECT_GT(qGray(image.pixel(cylinderAlone)), 60);
    EXPECT_LT(qGray(image.pixel(air)), 15);
    int brightest = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            brightest = std::max(brightest, qGray(image.pixel(x, y)));
    EXPECT_GE(cubeGrey, brightest - 3) << "something outside the cube is brighter";
    // Another preset goes back to compositing.
    viewport->setPreset(QStringLiteral("CT-AAA"));
    EXPECT_EQ(viewport->volumeMapper()->GetBlendMode(), vtkVolumeMapper::COMPOSITE_BLEND);
}

TEST_F(VolumeViewport3DGl, GpuRayCastingIsSupportedOnThisDriver)
{
    ASSERT_TRUE(showAndWait(*viewport));
    show(QStringLiteral("phantom:support"), makePhantom({0, 0, 0}, [](const Vec3&) { return short(0); }));
    viewport->makeCurrent();
    const int supported =
        viewport->volumeMapper()->IsRenderSupported(viewport->renderWindow(), viewport->volumeActor()->GetProperty());
    viewport->doneCurrent();
    EXPECT_EQ(supported, 1);
}

TEST_F(VolumeViewport3DGl, ResizeRefitsAndAnnouncesInOrder)
{
    ASSERT_TRUE(showAndWait(*viewport));
    std::vector<std::string> order;
    auto& engine = RenderingEngine::instance()->eventTarget();
    auto cameraSub = engine.addEventListener<render::events::CameraModifiedEvent>(
        [&](const render::events::CameraModifiedEvent&) { order.push_back("camera"); });
    auto renderedSub = engine.addEventListener<render::events::ImageRenderedEvent>(
        [&](const render::events::ImageRenderedEvent&) { order.push_back("rendered"); });
    int resizedWidth = 0;
    int resizedHeight = 0;
    auto resizedSub = engine.addEventListener<render::events::ViewportResizedEvent>(
        [&](const render::events::ViewportResizedEvent& event) {
            order.push_back("resized");
            resizedWidth = event.width;
            resizedHeight = event.height;
        });

    // Empty: nothing goes out.
    viewport->resize(240, 320);
    QApplication::processEvents();
    EXPECT_TRUE(order.empty());

    show(QStringLiteral("phantom:resize"),
         makePhantom(kOrigin, [](const Vec3& p) { return short(distance(p, kSphereCentre) <= kSphereRadius ? 1000 : -1000); }));
    const double scaleBefore = viewport->getCamera()->parallelScale;
    order.clear();
    viewport->resize(480, 240);
    QApplication::processEvents();
    // A picture drawn on the worker thread is announced when it is shown, after the resize.
    ASSERT_TRUE(velmora::test::waitUntil(
        [&] { return std::find(order.begin(), order.end(), "rendered") != order.end() && order.size() >= 3; },
        60000));
    const std::vector<std::string> expectedOrder =
        viewport->drawsVolumeOffThread() ? std::vector<std::string>{"camera", "resized", "rendered"}
                                         : std::vector<std::string>{"camera", "rendered", "resized"};
    EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 3), expectedOrder);
    EXPECT_EQ(resizedWidth, 480);
    EXPECT_EQ(resizedHeight, 240);
    // From tall to wide: the width limited the fit, now the height does.
    EXPECT_LT(viewport->getCamera()->parallelScale, scaleBefore);

    // The picture follows: the sphere is still where the camera puts it.
    const QImage image = frame();
    ASSERT_EQ(image.width(), 480);
    const Blob blob = findBlob(image, isBright);
    ASSERT_GT(blob.count, 100);
    const QPointF expected = expectedCanvas(*viewport->getCamera(), kSphereCentre, 480, 240);
    EXPECT_NEAR(blob.centroid.x(), expected.x(), 2.5);
    EXPECT_NEAR(blob.centroid.y(), expected.y(), 2.5);
}

// A latitude-longitude sphere written as the surface conversion writes meshes: triangles only.
SurfaceData sphereSurface(int segmentIndex, const Vec3& centre, double radius)
{
    constexpr int kRings = 16;
    constexpr int kSegments = 24;
    SurfaceData surface;
    surface.segmentIndex = segmentIndex;
    for (int ring = 0; ring <= kRings; ++ring) {
        const double theta = M_PI * ring / kRings;
        for (int seg = 0; seg < kSegments; ++seg) {
            const double phi = 2.0 * M_PI * seg / kSegments;
            surface.points << float(centre[0] + radius * std::sin(theta) * std::cos(phi))
                           << float(centre[1] + radius * std::sin(theta) * std::sin(phi))
                           << float(centre[2] + radius * std::cos(theta));
        }
    }
    const auto index = [](int ring, int seg) { return ring * kSegments + (seg % kSegments); };
    for (int ring = 0; ring < kRings; ++ring)
        for (int seg = 0; seg < kSegments; ++seg) {
            surface.polys << 3 << index(ring, seg) << index(ring + 1, seg) << index(ring + 1, seg + 1);
            surface.polys << 3 << index(ring, seg) << index(ring + 1, seg + 1) << index(ring, seg + 1);
        }
    return surface;
}

TEST_F(VolumeViewport3DGl, SurfacesShowInTheirColoursBesideAHiddenVolume)
{
    ASSERT_TRUE(showAndWait(*viewport));
    show(QStringLiteral("phantom:surfaces"), makePhantom({0, 0, 0}, [](const Vec3&) { return short(-1000); }));
    viewport->setMainVolumeVisible(false);
    viewport->clearSegmentationSurfaces(QString());
    viewport->addOrUpdateSegmentationSurface(QStringLiteral("seg"), sphereSurface(1, {20, 32, 32}, 8), {1, 0, 0, 1});
    viewport->addOrUpdateSegmentationSurface(QStringLiteral("seg"), sphereSurface(2, {44, 32, 32}, 8), {0, 1, 0, 1});
    const auto isRed = [](QRgb p) { return qRed(p) > 80 && qGreen(p) < 40 && qBlue(p) < 40; };
    const auto isGreen = [](QRgb p) { return qGreen(p) > 80 && qRed(p) < 40 && qBlue(p) < 40; };

    QImage image = frame();
    saveScreenshot(image, QStringLiteral("volume3d_surfaces"));
    const Blob red = findBlob(image, isRed);
    const Blob green = findBlob(image, isGreen);
    ASSERT_GT(red.count, 200);
    ASSERT_GT(green.count, 200);
    // From the front the patient's left (+x) is on the picture's right.
    EXPECT_LT(red.centroid.x(), green.centroid.x());
    EXPECT_NEAR(red.centroid.y(), green.centroid.y(), 3.0);

    viewport->setSegmentationSurfaceVisible(QStringLiteral("seg"), 1, false);
    image = frame();
    EXPECT_EQ(findBlob(image, isRed).count, 0);
    EXPECT_GT(findBlob(image, isGreen).count, 200);

    viewport->clearSegmentationSurfaces(QStringLiteral("seg"));
    image = frame();
    EXPECT_EQ(findBlob(image, isGreen).count, 0);
}

TEST_F(VolumeViewport3DGl, OrientedVolumeIsDrawnInWorldPosition)
{
    ASSERT_TRUE(showAndWait(*viewport));
    // Stored as a coronal series: columns along +x, rows towards the feet (-z), slices towards
    // posterior (+y). The first voxel is the top-left of the most anterior slice.
    const std::array<double, 9> coronal{1, 0, 0, 0, 0, -1, 0, 1, 0};
    const Vec3 origin{-100.0, 40.0, 313.0};
    const Vec3 centre{origin[0] + 44.0, origin[1] + 18.0, origin[2] - 21.0};
    show(QStringLiteral("phantom:coronal"),
         makePhantom(origin, [&](const Vec3& p) { return short(distance(p, centre) <= kSphereRadius ? 1000 : -1000); },
                     coronal));
    for (const char* direction : {"Left", "Superior"}) {
        SCOPED_TRACE(direction);
        viewport->setViewDirection(QString::fromLatin1(direction));
        const QImage image = frame();
        saveScreenshot(image, QStringLiteral("volume3d_coronal_%1").arg(QString::fromLatin1(direction).toLower()));
        const Blob blob = findBlob(image, isBright);
        ASSERT_GT(blob.count, 100) << "the sphere is not drawn";
        const QPointF expected = expectedCanvas(*viewport->getCamera(), centre, kViewSize, kViewSize);
        EXPECT_NEAR(blob.centroid.x(), expected.x(), 2.5);
        EXPECT_NEAR(blob.centroid.y(), expected.y(), 2.5);
    }
}

} // namespace
