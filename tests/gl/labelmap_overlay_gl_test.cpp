/*
 * Checks by pixel that labelmap overlays show the right colours over a uniform grey image, first
 * on a stack viewport and then on the planes of a volume viewport. A label function of voxel
 * indices is the common source: record() turns it into overlay data, and probeLabels() calls it
 * again to predict the colour at sampled pixels. To find the voxel under a pixel, the tests go
 * back through canvasToWorld and worldToIndex. The viewport must be shown and hold its image
 * before the overlay is added, and each change needs a new render before the next grab.
 */
#include "gl_test_support.h"
#include "render/core/stack_viewport.h"
#include "render/core/volume_viewport.h"
#include "support/future_wait.h"
#include "support/render_fixtures.h"

#include <gtest/gtest.h>

#include <QApplication>

#include <cmath>
#include <memory>
#include <optional>

using namespace velmora::test::gl;
using velmora::test::render::Geometry;
using velmora::test::render::Vec3;
using Overlay = Viewport::LabelmapOverlayImage;
using Rgba = std::array<double, 4>;

namespace {

constexpr double kImageValue = 128.0; // shown as grey 128 under the window 0..255

// 0 background, 1 opaque red, 2 half-transparent green, 3 opaque blue; labels above 3 show blue.
const QList<Rgba> kColors{{1, 1, 1, 0}, {1, 0, 0, 1}, {0, 1, 0, 0.5}, {0, 0, 1, 1}};

QColor expectedColor(int label, int grey)
{
    // Clamping gives labels past the table its last entry, so label 9 reads entry 3, blue. The
    // rest is a plain alpha blend: label 2 over grey 128 gives 0.5 * 128 = 64 for red and blue and
    // lround(127.5 + 64) = 192 for green. Label 0 has alpha 0 and leaves the grey as it is.
    const Rgba c = kColors[std::clamp(label, 0, int(kColors.size()) - 1)];
    auto channel = [&](double value) { return int(std::lround(value * 255.0 * c[3] + grey * (1.0 - c[3]))); };
    return QColor(channel(c[0]), channel(c[1]), channel(c[2]));
}

bool near(QColor a, QColor b, int tolerance = 4)
{
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance
           && std::abs(a.blue() - b.blue()) <= tolerance;
}

QString colorText(QColor c)
{
    return QStringLiteral("(%1, %2, %3)").arg(c.red()).arg(c.green()).arg(c.blue());
}

Overlay record(std::array<int, 3> dims, const std::function<int(int, int, int)>& label)
{
    auto labels = std::make_shared<QList<int>>();
    // The first axis runs fastest, then j, then k, so voxel (i, j, k) lands at i + dims[0] * (j +
    // dims[1] * k).
    for (int k = 0; k < dims[2]; ++k)
        for (int j = 0; j < dims[1]; ++j)
            for (int i = 0; i < dims[0]; ++i)
                labels->append(label(i, j, k));
    Overlay result;
    result.dimensions = dims;
    // The raw pointer is taken before the move on the next line empties labels; the shared owner
    // then keeps the list alive as long as the overlay or a copy of it exists.
    result.scalarData = labels.get();
    result.ownedScalarData = std::move(labels);
    result.colorTable = kColors;
    return result;
}

// World position of a continuous index under a geometry.
Vec3 indexToWorld(const Geometry& g, const Vec3& index)
{
    Vec3 world = g.origin;
    for (int axis = 0; axis < 3; ++axis)
        for (int r = 0; r < 3; ++r)
            world[r] += g.direction[3 * axis + r] * index[axis] * g.spacing[axis];
    return world;
}

Vec3 worldToIndex(const Geometry& g, const Vec3& world)
{
    // Undoes indexToWorld by projecting onto each direction row, which works as long as the rows
    // are orthogonal unit vectors, as in both geometries here.
    Vec3 index{};
    for (int axis = 0; axis < 3; ++axis) {
        double along = 0.0;
        for (int r = 0; r < 3; ++r)
            along += g.direction[3 * axis + r] * (world[r] - g.origin[r]);
        index[axis] = along / g.spacing[axis];
    }
    return index;
}

struct Probe {
    // The tests ask for a minimum here, so that a mapping which finds hardly any voxel cannot pass
    // with zero wrong pixels.
    int compared = 0;
    int wrong = 0;
    QString firstWrong;
};

// Every 5th pixel whose position lies clearly inside one voxel of the label grid (not within
// 0.15 of a voxel border) must show that voxel's label colour over the grey image.
Probe probeLabels(const QImage& image, const std::function<std::optional<Vec3>(QPointF)>& canvasToIndex,
                  const std::array<int, 3>& dims, const std::function<int(int, int, int)>& label)
{
    Probe probe;
    for (int y = 2; y < image.height(); y += 5) {
        for (int x = 2; x < image.width(); x += 5) {
            // Half a pixel is added because the pixel's centre, not its corner, is mapped to a
            // voxel.
            const std::optional<Vec3> index = canvasToIndex(QPointF(x + 0.5, y + 0.5));
            if (!index)
                continue;
            std::array<int, 3> voxel{};
            bool clear = true;
            for (int a = 0; a < 3; ++a) {
                const double v = (*index)[a];
                voxel[a] = int(std::lround(v));
                // Voxel centres sit at whole indices and borders at halves, so this is the
                // distance to the nearest border: 2.4 gives 0.1 and is left out, 2.1 gives 0.4 and
                // counts. An axis of one voxel skips this test but still needs an index of exactly
                // 0.
                const double frac = std::fabs(v - std::floor(v) - 0.5);
                // VTK draws an image from its first to its last voxel centre.
                clear = clear && v >= 0.0 && v <= dims[a] - 1 && (dims[a] == 1 || frac > 0.15);
            }
            if (!clear)
                continue;
            ++probe.compared;
            const QColor want = expectedColor(label(voxel[0], voxel[1], voxel[2]), int(kImageValue));
            const QColor got = image.pixelColor(x, y);
            if (!near(got, want)) {
                if (probe.wrong++ == 0)
                    probe.firstWrong = QStringLiteral("pixel (%1, %2) voxel (%3, %4, %5): %6, expected %7")
                                           .arg(x)
                                           .arg(y)
                                           .arg(voxel[0])
                                           .arg(voxel[1])
                                           .arg(voxel[2])
                                           .arg(colorText(got), colorText(want));
            }
        }
    }
    return probe;
}

QImage renderAndGrab(Viewport& viewport, const std::function<void()>& render)
{
    render();
    QApplication::processEvents();
    return viewport.grab().toImage();
}

} // namespace

// A label plane over a turned stack image: each label's colour over the voxels it covers,
// translucency blended with the grey under it, labels beyond the table in the last colour.
TEST(LabelmapOverlayGl, StackImageShowsEachLabelInItsColour)
{
    // The first axis points along +y and the second along -x, so a renderer that ignores the
    // direction puts the labels in the wrong place.
    const Geometry geometry{{12, 8, 1}, {1.0, 1.5, 1.0}, {-5.0, 3.0, 0.0}, {0, 1, 0, -1, 0, 0, 0, 0, 1}};
    auto label = [](int i, int j, int) { return j < 4 ? i / 3 : (i < 6 ? 9 : 0); }; // 0..3, then 9 and 0
    StackViewport viewport(QStringLiteral("stack-lm-gl"), nullptr);
    viewport.resize(360, 300);
    ASSERT_TRUE(showAndWait(viewport));
    const QString imageId =
        velmora::test::render::cacheStackImage(geometry, [](int, int) { return kImageValue; }, 256.0, 128.0);
    viewport.setStack({imageId}, 0);
    ASSERT_TRUE(velmora::test::waitUntil([&] { return viewport.getRenderedImageId() == imageId; }, 20000));
    viewport.setVOI({0.0, 255.0}, true);

    viewport.upsertLabelmapOverlayActor(QStringLiteral("seg"), record({12, 8, 1}, label));
    ASSERT_TRUE(viewport.hasLabelmapOverlayActor(QStringLiteral("seg")));
    QImage image = renderAndGrab(viewport, [&] { viewport.refreshRenderWindow(); });
    saveScreenshot(image, QStringLiteral("labelmap_stack"));

    auto canvasToIndex = [&](QPointF canvas) -> std::optional<Vec3> {
        const auto world = viewport.canvasToWorld(canvas);
        if (!world)
            return std::nullopt;
        Vec3 index = worldToIndex(geometry, *world);
        // The image has a single slice, and probeLabels accepts just index 0 on such an axis, so a
        // rounding error left by the projection is dropped here.
        index[2] = 0.0;
        return index;
    };
    Probe probe = probeLabels(image, canvasToIndex, geometry.dims, label);
    EXPECT_GT(probe.compared, 300);
    EXPECT_EQ(probe.wrong, 0) << probe.firstWrong.toStdString();

    // An edit refreshes the overlay in place; removing it leaves the grey image.
    auto edited = [](int i, int, int) { return i % 2 ? 1 : 3; };
    // Odd columns turn red and even ones blue, which leaves no background, so an overlay that was
    // not refreshed shows up in the comparison.
    const Overlay change = record({12, 8, 1}, edited);
    viewport.updateLabelmapOverlayActorData(QStringLiteral("seg"), *change.scalarData, {});
    image = renderAndGrab(viewport, [&] { viewport.refreshRenderWindow(); });
    probe = probeLabels(image, canvasToIndex, geometry.dims, edited);
    EXPECT_EQ(probe.wrong, 0) << "after the edit: " << probe.firstWrong.toStdString();

    viewport.removeLabelmapOverlayActor(QStringLiteral("seg"));
    image = renderAndGrab(viewport, [&] { viewport.refreshRenderWindow(); });
    probe = probeLabels(image, canvasToIndex, geometry.dims, [](int, int, int) { return 0; });
    EXPECT_EQ(probe.wrong, 0) << "after removal: " << probe.firstWrong.toStdString();
}

// A label volume over MPR planes of an oriented volume, on thin and slab images alike: the
// overlay shows the labels of the plane through the focal point.
TEST(LabelmapOverlayGl, MprSliceShowsTheLabelsOfThePlane)
{
    const Geometry geometry{{8, 6, 5}, {1.0, 1.2, 2.0}, {-20.0, 30.0, 5.0}, {0, 1, 0, 1, 0, 0, 0, 0, -1}};
    // Differs along every axis, so a wrong plane or a mirrored axis shows.
    auto label = [](int i, int j, int k) { return k == 2 ? (i < 3 ? 1 : (j < 2 ? 2 : 0)) : (i + j + k) % 5; };
    VolumeViewport viewport(QStringLiteral("mpr-lm-gl"), nullptr);
    viewport.resize(400, 320);
    ASSERT_TRUE(showAndWait(viewport));
    viewport.setOrientation(render::cache::VolumeOrientation::Axial);
    viewport.setVolumes({render::cache::VolumeInput{
        velmora::test::render::cacheTestVolume(geometry, [](int, int, int) { return kImageValue; })}});
    viewport.refitCameraToViewportSize();
    viewport.setVOI({0.0, 255.0}, true);
    viewport.upsertLabelmapOverlayActor(QStringLiteral("seg"), record(geometry.dims, label));

    auto canvasToIndex = [&](QPointF canvas) -> std::optional<Vec3> {
        const auto world = viewport.canvasToWorld(canvas);
        if (!world)
            return std::nullopt;
        return worldToIndex(geometry, *world);
    };
    for (int plane : {2, 1, 4}) {
        // A slab of 6.0 is three times the slice spacing of 2.0. The image has the same grey
        // throughout, so the slab changes nothing under the labels, while labels mixed in from
        // neighbouring slices would show as wrong colours.
        for (double slab : {0.0, 6.0}) {
            SCOPED_TRACE(testing::Message() << "plane " << plane << " slab " << slab);
            auto camera = *viewport.getCamera();
            // 3.5 and 2.5 are the middle indices of 8 columns and 6 rows, so the camera aims at
            // the centre of the chosen slice.
            const Vec3 centre = indexToWorld(geometry, {3.5, 2.5, double(plane)});
            for (int r = 0; r < 3; ++r) {
                // The position moves by the same offset as the focal point, which keeps view
                // direction and distance. It has to be set first, because it reads the old focal
                // point.
                camera.position[r] += centre[r] - camera.focalPoint[r];
                camera.focalPoint[r] = centre[r];
            }
            viewport.setCamera(camera);
            viewport.setSlabThickness(slab);
            const QImage image = renderAndGrab(viewport, [&] { viewport.render(); });
            if (slab == 0.0 && plane == 2)
                saveScreenshot(image, QStringLiteral("labelmap_mpr"));
            const Probe probe = probeLabels(image, canvasToIndex, geometry.dims, label);
            EXPECT_GT(probe.compared, 300);
            EXPECT_EQ(probe.wrong, 0) << probe.firstWrong.toStdString();
        }
    }
}
