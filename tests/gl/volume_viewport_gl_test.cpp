#include "gl_test_support.h"
#include "render/cache/iimage_volume_cache.h"
#include "render/core/events/render_events.h"
#include "render/core/rendering_engine.h"
#include "render/core/slab_reslice.h"
#include "render/core/volume_viewport.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QUuid>

#include <vtkImageData.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <vector>

#include "support/future_wait.h"

using namespace velmora::test::gl;
using render::cache::VolumeOrientation;
using render::core::Camera;
using Vec3 = std::array<double, 3>;

namespace {

constexpr int kWidth = 480;
constexpr int kHeight = 360;

// Voxel (i, j, k) holds i + 6 j + 30 k: every voxel has its own value below 256, and the value is
// linear in the index, so any interpolation inside the volume gives the same formula back.
constexpr std::array<int, 3> kDims{6, 5, 7};

double encoded(double i, double j, double k)
{
    return i + 6.0 * j + 30.0 * k;
}

struct Geometry {
    const char* name;
    Vec3 spacing;
    Vec3 origin;
    std::array<double, 9> direction; // columns: world directions of i, j, k; k along +-z
};

const Geometry kTurned{"turned", {1.0, 1.5, 2.0}, {-20.0, 30.0, 5.0}, {0, 1, 0, 1, 0, 0, 0, 0, -1}};
const Geometry kMirrored{"mirrored", {1.2, 0.8, 2.5}, {4.0, -3.0, -10.0}, {-1, 0, 0, 0, 1, 0, 0, 0, 1}};

struct TestVolume {
    Geometry geometry;
    std::function<double(int, int, int)> value;
    QString volumeId;

    // The test's own world-to-index transform: index = D^T (world - origin) / spacing.
    Vec3 worldToIndex(const Vec3& world) const
    {
        const auto& d = geometry.direction;
        Vec3 index{};
        for (int axis = 0; axis < 3; ++axis) {
            double along = 0.0;
            for (int r = 0; r < 3; ++r)
                along += d[3 * axis + r] * (world[r] - geometry.origin[r]);
            index[axis] = along / geometry.spacing[axis];
        }
        return index;
    }

    Vec3 indexToWorld(const Vec3& index) const
    {
        const auto& d = geometry.direction;
        Vec3 world = geometry.origin;
        for (int axis = 0; axis < 3; ++axis)
            for (int r = 0; r < 3; ++r)
                world[r] += d[3 * axis + r] * index[axis] * geometry.spacing[axis];
        return world;
    }
};

TestVolume cacheVolume(const Geometry& geometry, std::function<double(int, int, int)> value)
{
    auto image = vtkSmartPointer<vtkImageData>::New();
    image->SetDimensions(kDims[0], kDims[1], kDims[2]);
    image->SetSpacing(geometry.spacing.data());
    image->SetOrigin(geometry.origin.data());
    const auto& d = geometry.direction;
    image->SetDirectionMatrix(d[0], d[3], d[6], d[1], d[4], d[7], d[2], d[5], d[8]);
    image->AllocateScalars(VTK_SHORT, 1);
    auto* voxels = static_cast<short*>(image->GetScalarPointer());
    for (int k = 0; k < kDims[2]; ++k)
        for (int j = 0; j < kDims[1]; ++j)
            for (int i = 0; i < kDims[0]; ++i)
                voxels[(k * kDims[1] + j) * kDims[0] + i] = short(value(i, j, k));

    render::cache::IImageVolume volume;
    volume.volumeId = QStringLiteral("mprgl:%1").arg(QUuid::createUuid().toString(QUuid::WithoutBraces));
    volume.imageData = image;
    volume.dimensions = kDims;
    volume.spacing = geometry.spacing;
    volume.origin = geometry.origin;
    volume.direction = geometry.direction;
    volume.sizeInBytes = std::int64_t(kDims[0]) * kDims[1] * kDims[2] * 2;
    render::cache::IImageVolumeCache::instance().putVolume(volume);
    return {geometry, std::move(value), volume.volumeId};
}

// The grey the viewport's 256-entry table gives a value under the VOI 0..255.
int expectedGrey(double value)
{
    return std::clamp(int(std::floor(value * 256.0 / 255.0)), 0, 255);
}

// World point under the centre of pixel (x, y), from the camera alone: parallel projection,
// 2 * parallelScale world units over the widget's height, right = viewUp x normal.
Vec3 pixelToWorld(const Camera& camera, int x, int y)
{
    const auto& n = camera.viewPlaneNormal;
    const auto& u = camera.viewUp;
    const Vec3 right{u[1] * n[2] - u[2] * n[1], u[2] * n[0] - u[0] * n[2], u[0] * n[1] - u[1] * n[0]};
    const double perPixel = 2.0 * camera.parallelScale / kHeight;
    const double dx = (x + 0.5 - kWidth / 2.0) * perPixel;
    const double dy = (kHeight / 2.0 - (y + 0.5)) * perPixel;
    Vec3 world{};
    for (int r = 0; r < 3; ++r)
        world[r] = camera.focalPoint[r] + right[r] * dx + u[r] * dy;
    return world;
}

struct Comparison {
    int compared = 0;
    int wrong = 0;
    QString firstWrong;
};

// Compares every 7th pixel whose index lies inside the volume (half a voxel away from its faces)
// with the expectation for that index.
Comparison compareImage(const QImage& image, const Camera& camera, const TestVolume& volume,
                        const std::function<std::optional<double>(const Vec3& index)>& expected, int tolerance = 1)
{
    Comparison result;
    for (int y = 3; y < kHeight; y += 7) {
        for (int x = 3; x < kWidth; x += 7) {
            const Vec3 index = volume.worldToIndex(pixelToWorld(camera, x, y));
            bool inside = true;
            for (int a = 0; a < 3; ++a)
                inside = inside && index[a] > 0.5 && index[a] < kDims[a] - 1.5;
            if (!inside)
                continue;
            const auto value = expected(index);
            if (!value)
                continue;
            ++result.compared;
            const int grey = greyAt(image, x, y);
            const int want = expectedGrey(*value);
            if (std::abs(grey - want) > tolerance) {
                if (result.wrong == 0)
                    result.firstWrong = QStringLiteral("pixel (%1, %2) index (%3, %4, %5): grey %6, expected %7")
                                            .arg(x)
                                            .arg(y)
                                            .arg(index[0], 0, 'f', 2)
                                            .arg(index[1], 0, 'f', 2)
                                            .arg(index[2], 0, 'f', 2)
                                            .arg(grey)
                                            .arg(want);
                ++result.wrong;
            }
        }
    }
    return result;
}

// One shown viewport for a whole test; each load shows a volume in a plane family afresh.
class MprView {
public:
    MprView()
        : viewport(QStringLiteral("mpr-1-1"), nullptr)
    {
        viewport.resize(kWidth, kHeight);
        shown = showAndWait(viewport);
    }

    void load(const TestVolume& volume, VolumeOrientation orientation)
    {
        viewport.setOrientation(orientation);
        viewport.setVolumes({render::cache::VolumeInput{volume.volumeId}});
        viewport.refitCameraToViewportSize();
        viewport.setVOI({0.0, 255.0}, true);
    }

    // Puts the plane through the world point, keeping direction and distance.
    void moveTo(const Vec3& world)
    {
        Camera camera = *viewport.getCamera();
        for (int r = 0; r < 3; ++r) {
            camera.position[r] += world[r] - camera.focalPoint[r];
            camera.focalPoint[r] = world[r];
        }
        viewport.setCamera(camera);
    }

    QImage renderAndGrab()
    {
        viewport.render();
        QApplication::processEvents();
        return viewport.grab().toImage();
    }

    VolumeViewport viewport;
    bool shown = false;
};

// Which index axis a plane family cuts, by the direction of the geometry.
int cutAxis(const Geometry& geometry, const Vec3& normal)
{
    int best = 0;
    double bestDot = 0.0;
    for (int axis = 0; axis < 3; ++axis) {
        const double d = std::fabs(geometry.direction[3 * axis] * normal[0] + geometry.direction[3 * axis + 1] * normal[1]
                                   + geometry.direction[3 * axis + 2] * normal[2]);
        if (d > bestDot) {
            bestDot = d;
            best = axis;
        }
    }
    return best;
}

QString orientationName(VolumeOrientation orientation)
{
    return render::cache::volumeOrientationName(orientation).toLower();
}

} // namespace

// Thin planes of an oriented volume: each pixel shows the value of the voxel position under
// it, with positions worked out here from the camera and the volume's own geometry.
TEST(VolumeViewportGl, ThinPlanesShowTheVoxelsUnderEachPixel)
{
    MprView view;
    ASSERT_TRUE(view.shown);
    for (const Geometry& geometry : {kTurned, kMirrored}) {
        const TestVolume volume = cacheVolume(geometry, [](int i, int j, int k) { return encoded(i, j, k); });
        for (VolumeOrientation orientation :
             {VolumeOrientation::Axial, VolumeOrientation::Coronal, VolumeOrientation::Sagittal}) {
            SCOPED_TRACE(testing::Message() << geometry.name << " " << orientationName(orientation).toStdString());
            view.load(volume, orientation);
            const int axis = cutAxis(geometry, view.viewport.getCamera()->viewPlaneNormal);
            if (orientation == VolumeOrientation::Axial) {
                EXPECT_EQ(axis, 2) << "axial planes are the acquired slices";
            }
            for (int plane : {1, kDims[axis] / 2, kDims[axis] - 2}) {
                Vec3 index{2.0, 2.0, 3.0};
                index[axis] = plane;
                view.moveTo(volume.indexToWorld(index));
                const QImage image = view.renderAndGrab();
                ASSERT_EQ(image.size(), QSize(kWidth, kHeight));
                if (plane == kDims[axis] / 2 && geometry.name == kTurned.name)
                    saveScreenshot(image, QStringLiteral("mpr_ramp_%1").arg(orientationName(orientation)));
                const Camera camera = *view.viewport.getCamera();
                const Comparison c = compareImage(image, camera, volume, [&](const Vec3& at) -> std::optional<double> {
                    // The cut axis's index is the plane's, wherever the pixel lies.
                    if (std::fabs(at[axis] - plane) > 1e-6)
                        return std::nullopt;
                    return encoded(at[0], at[1], at[2]);
                });
                EXPECT_GT(c.compared, 200) << "plane " << plane;
                EXPECT_EQ(c.wrong, 0) << "plane " << plane << ": " << c.firstWrong.toStdString();
                if (orientation == VolumeOrientation::Axial) {
                    // The value's slice part is the slice index: k = value / 30 at the plane's centre.
                    const auto centre = view.viewport.worldToCanvas(volume.indexToWorld(index));
                    ASSERT_TRUE(centre.has_value());
                    const int grey = greyAt(image, int(centre->x()), int(centre->y()));
                    EXPECT_EQ(int(std::lround(grey / 30.0 - (2.0 + 12.0) / 30.0)), plane);
                }
            }
        }
    }
}

// Per-index part of the slab volume's values: not monotonic, so a slab differs from its
// centre slice and from its end slices. Voxel (i, j, k) holds P(i) + P(j) + P(k).
constexpr double kProfile[7] = {0.0, 70.0, 20.0, 55.0, 5.0, 80.0, 35.0};

double profileAt(double index)
{
    const int below = std::clamp(int(std::floor(index)), 0, 5);
    const double f = index - below;
    return kProfile[below] * (1.0 - f) + kProfile[below + 1] * f;
}

// Slabs of thickness 2 m slice spacings centred on a slice c cover the slices c - m .. c + m.
// Maximum: the largest of them. Mean: the mean over the slab's thickness of the volume as it
// is interpolated between slices, so the two end slices, which lie on the slab's faces, count
// half. Worked out per pixel from the voxel position under it; the in-plane parts of the value
// are interpolated here as the viewport interpolates them.
TEST(VolumeViewportGl, SlabsShowMaximumAndMeanOfTheSlicesTheyCover)
{
    const TestVolume volume =
        cacheVolume(kTurned, [](int i, int j, int k) { return kProfile[i] + kProfile[j] + kProfile[k]; });
    struct Case {
        VolumeOrientation orientation;
        int plane;     // index on the cut axis
        int halfWidth; // m: slices on each side
    };
    const std::vector<Case> cases = {
        {VolumeOrientation::Axial, 3, 0},    {VolumeOrientation::Axial, 3, 1},    {VolumeOrientation::Axial, 3, 2},
        {VolumeOrientation::Axial, 2, 1},    {VolumeOrientation::Coronal, 2, 0},  {VolumeOrientation::Coronal, 2, 1},
        {VolumeOrientation::Coronal, 3, 2},  {VolumeOrientation::Sagittal, 2, 0}, {VolumeOrientation::Sagittal, 2, 1},
    };
    MprView view;
    ASSERT_TRUE(view.shown);
    std::optional<VolumeOrientation> loaded;
    for (const Case& c : cases) {
        if (loaded != c.orientation) {
            view.load(volume, c.orientation);
            view.viewport.setZoom(0.6, false); // the whole slice and some background
            loaded = c.orientation;
        }
        const Vec3 normal = view.viewport.getCamera()->viewPlaneNormal;
        const int axis = cutAxis(kTurned, normal);
        Vec3 centre{2.0, 2.0, 3.0};
        centre[axis] = c.plane;
        view.moveTo(volume.indexToWorld(centre));
        for (VolumeBlendMode mode : {VolumeBlendMode::MaximumIntensity, VolumeBlendMode::Average}) {
            const bool maximum = mode == VolumeBlendMode::MaximumIntensity;
            SCOPED_TRACE(testing::Message() << orientationName(c.orientation).toStdString() << " plane " << c.plane
                                            << " +-" << c.halfWidth << (maximum ? " max" : " mean"));
            view.viewport.setBlendMode(mode);
            view.viewport.setSlabThickness(c.halfWidth == 0 ? 0.05 : 2.0 * c.halfWidth * kTurned.spacing[axis]);
            // The cut axis's part of the value, over the slices the slab covers.
            double cutPart = kProfile[c.plane];
            if (c.halfWidth > 0) {
                double best = 0.0;
                double sum = 0.0;
                for (int m = -c.halfWidth; m <= c.halfWidth; ++m) {
                    const double v = kProfile[c.plane + m];
                    best = std::max(best, v);
                    sum += (std::abs(m) == c.halfWidth ? 0.5 : 1.0) * v;
                }
                cutPart = maximum ? best : sum / (2.0 * c.halfWidth);
            }
            const long ownSlabsBefore = render::core::slab::SlabResliceToColors::ownSamplerRunsInProcess();
            const QImage image = view.renderAndGrab();
            ASSERT_EQ(image.size(), QSize(kWidth, kHeight));
            // Thick slabs come from the own slab sampler, thin slices from VTK's reslice.
            EXPECT_EQ(render::core::slab::SlabResliceToColors::ownSamplerRunsInProcess() > ownSlabsBefore,
                      c.halfWidth > 0);
            if (c.plane == 2 || c.orientation == VolumeOrientation::Axial) {
                if (c.halfWidth == 0 && maximum)
                    saveScreenshot(image, QStringLiteral("mpr_thin_%1").arg(orientationName(c.orientation)));
                if (c.halfWidth == 1)
                    saveScreenshot(image, QStringLiteral("mpr_slab_%1_%2")
                                              .arg(maximum ? QStringLiteral("max") : QStringLiteral("mean"))
                                              .arg(orientationName(c.orientation)));
            }
            const Camera camera = *view.viewport.getCamera();
            const Comparison result = compareImage(image, camera, volume, [&](const Vec3& at) -> std::optional<double> {
                double value = cutPart;
                for (int a = 0; a < 3; ++a)
                    if (a != axis)
                        value += profileAt(at[a]);
                return value;
            });
            EXPECT_GT(result.compared, 150);
            EXPECT_EQ(result.wrong, 0) << result.firstWrong.toStdString();
        }
    }
}

TEST(VolumeViewportGl, ResizeKeepsTheZoomAndPointsMapBothWays)
{
    const TestVolume volume = cacheVolume(kTurned, [](int i, int j, int k) { return encoded(i, j, k); });
    MprView view;
    ASSERT_TRUE(view.shown);
    view.load(volume, VolumeOrientation::Coronal);
    VolumeViewport& viewport = view.viewport;
    std::vector<render::events::ViewportResizedEvent> resized;
    auto subscription = RenderingEngine::instance()->eventTarget().addEventListener<render::events::ViewportResizedEvent>(
        [&](const auto& e) { resized.push_back(e); });

    const Camera fitted = *viewport.getCamera();
    viewport.setZoom(2.0, false);
    EXPECT_NEAR(viewport.getZoom(), 2.0, 1e-9);
    EXPECT_NEAR(viewport.getCamera()->parallelScale, fitted.parallelScale / 2.0, 1e-9);

    viewport.resize(kWidth / 2, kHeight * 2);
    ASSERT_TRUE(velmora::test::waitUntil([&] { return !resized.empty(); }, 5000));
    EXPECT_EQ(resized.back().viewportId, QStringLiteral("mpr-1-1"));
    EXPECT_EQ(resized.back().width, kWidth / 2);
    EXPECT_EQ(resized.back().height, kHeight * 2);
    EXPECT_NEAR(viewport.getZoom(), 2.0, 1e-9);
    EXPECT_NEAR(viewport.getCamera()->parallelScale, viewport.defaultCameraParallelScale() / 2.0, 1e-9);
    EXPECT_GT(viewport.defaultCameraParallelScale(), fitted.parallelScale) << "a narrow widget needs more height";

    viewport.render();
    const Vec3 focal = viewport.getCamera()->focalPoint;
    const auto centre = viewport.worldToCanvas(focal);
    ASSERT_TRUE(centre.has_value());
    EXPECT_NEAR(centre->x(), viewport.width() / 2.0, 1e-6);
    EXPECT_NEAR(centre->y(), viewport.height() / 2.0, 1e-6);
    const auto back = viewport.canvasToWorld(QPointF(viewport.width() / 2.0, viewport.height() / 2.0));
    ASSERT_TRUE(back.has_value());
    for (int r = 0; r < 3; ++r)
        EXPECT_NEAR((*back)[r], focal[r], 1e-6);
    // Any canvas point maps onto the shown plane.
    const auto corner = viewport.canvasToWorld(QPointF(10.0, 20.0));
    ASSERT_TRUE(corner.has_value());
    const Vec3 n = viewport.getCamera()->viewPlaneNormal;
    EXPECT_NEAR(((*corner)[0] - focal[0]) * n[0] + ((*corner)[1] - focal[1]) * n[1] + ((*corner)[2] - focal[2]) * n[2],
                0.0, 1e-6);
    const auto again = viewport.worldToCanvas(*corner);
    ASSERT_TRUE(again.has_value());
    EXPECT_NEAR(again->x(), 10.0, 1e-6);
    EXPECT_NEAR(again->y(), 20.0, 1e-6);
}
