// The segmentation 3D action end to end: a sphere painted off the volume's centre into a label map
// of a series made at test time, shown by the controller in the real segmentation 3D window and
// found on screen where the series' own geometry puts it, from three directions.

#include "app/standalone/controllers/standalone_app_controller.h"
#include "app/standalone/controllers/standalone_app_controller_messages.h"
#include "data/dicom/future_utils.h"
#include "gl_projection.h"
#include "gl_test_support.h"
#include "render/cache/iimage_cache.h"
#include "render/cache/iimage_volume_cache.h"
#include "render/cache/volume_input.h"
#include "render/core/volume_viewport_3d.h"
#include "render/tools/stateManagement/segmentation/config/segmentation_color.h"
#include "render/tools/stateManagement/segmentation/segmentation_state_manager.h"
#include "services/segmentation_service.h"
#include "support/app_profile.h"
#include "support/future_wait.h"
#include "support/controller_launch.h"
#include "ui/segmentation_3d_window.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QColor>

namespace {

namespace seg = render::tools::stateManagement::segmentation;
using Vec3 = std::array<double, 3>;

// Pixels near the hue of the segment's colour-table entry, clearly coloured, and their centroid.
struct Blob {
    int count = 0;
    QPointF centroid;
};

// Finds the segment by colour alone: a pixel counts when it is clearly coloured and within 10
// degrees of the table entry's hue. Brightness is left free above a floor, so shading on the
// surface does not drop pixels. If nothing matches, the centroid stays at (0, 0), so callers check
// the count first.
Blob segmentBlob(const QImage& frame, int segmentIndex)
{
    // The table has to exist before the lookup, whose result is dereferenced unchecked below.
    seg::config::ensureDefaultColorLUT();
    const auto rgba = seg::config::getSegmentIndexColor(0, segmentIndex);
    const int hue = QColor::fromRgbF(float((*rgba)[0]), float((*rgba)[1]), float((*rgba)[2])).hsvHue();
    Blob blob;
    double sx = 0, sy = 0;
    for (int y = 0; y < frame.height(); ++y)
        for (int x = 0; x < frame.width(); ++x) {
            const QColor c(frame.pixel(x, y));
            // Greys have no usable hue (Qt reports -1), and near-black pixels have an unstable
            // one, so both are dropped before hues are compared.
            if (c.hsvSaturation() < 90 || c.value() < 40)
                continue;
            const int d = std::abs(c.hsvHue() - hue);
            // Hue is a circle: 355 against 5 gives d = 350, and min(350, 10) = 10 still matches.
            if (std::min(d, 360 - d) > 10)
                continue;
            ++blob.count;
            // Half a pixel is added so that the sums run over pixel centres, in the same
            // continuous coordinates expectedCanvas returns.
            sx += x + 0.5;
            sy += y + 0.5;
        }
    if (blob.count > 0)
        blob.centroid = {sx / blob.count, sy / blob.count};
    return blob;
}

// Parallel projection from the camera alone: the eye looks against the normal.
QPointF expectedCanvas(const render::core::Camera& camera, const Vec3& world, int width, int height)
{
    const Vec3& n = camera.viewPlaneNormal;
    const Vec3& u = camera.viewUp;
    // Screen right is viewUp x viewPlaneNormal. With up (0, 0, 1) and normal (0, -1, 0) it comes
    // out as (1, 0, 0); swapping the operands would mirror the expected point.
    const Vec3 right{u[1] * n[2] - u[2] * n[1], u[2] * n[0] - u[0] * n[2], u[0] * n[1] - u[1] * n[0]};
    const Vec3 d{world[0] - camera.focalPoint[0], world[1] - camera.focalPoint[1], world[2] - camera.focalPoint[2]};
    // parallelScale is half the visible height in world units: an image 600 pixels high at scale
    // 100 gives 3 pixels per mm. The same factor serves x, since pixels are square.
    const double pixelsPerMm = (height / 2.0) / camera.parallelScale;
    // The focal point lands in the middle of the image. The up component is subtracted because
    // image y grows downwards.
    return {width / 2.0 + (d[0] * right[0] + d[1] * right[1] + d[2] * right[2]) * pixelsPerMm,
            height / 2.0 - (d[0] * u[0] + d[1] * u[1] + d[2] * u[2]) * pixelsPerMm};
}

TEST(Segmentation3DActionGl, APaintedSphereIsSeenWhereTheSeriesPutsIt)
{
    velmora::test::AppProfile profile;
    ASSERT_TRUE(profile.isValid());
    // The state manager and the volume cache are process-wide, so leftovers from an earlier test
    // are cleared before the import.
    seg::SegmentationStateManager::instance().resetState();
    render::cache::IImageVolumeCache::instance().purgeCache();
    QStringList messages;
    velmora::test::recordDialogMessages(messages);

    const auto files = velmora::test::importSmallCtSeries(profile, 20);
    ASSERT_EQ(files.size(), 20u) << "the series was not imported";

    {
        // The controller lives in its own block so that it is destroyed before the shared state is
        // cleared at the end.
        app::standalone::controllers::StandaloneAppController controller(qApp);
        EXPECT_TRUE(velmora::test::launchAndReadLibrary(controller)) << "the library read never came back";
        const services::models::DisplaySet series = velmora::test::lastLibrarySeries(controller);
        ASSERT_EQ(series.imageIds.size(), 20);
        const QString segmentationId = QStringLiteral("SEG_sphere");
        ASSERT_TRUE(velmora::test::createLocalSegmentation(series, segmentationId));

        // A ball of radius 6 mm around voxel (24, 12) of slice 13: right, front and above the centre.
        const int ci = 24, cj = 12, ck = 13;
        const Vec3 centre = velmora::test::gl::voxelWorld(files[ck], ci, cj);
        auto& state = seg::SegmentationStateManager::instance();
        const std::array<int, 3> d = state.volumeLabelmapData(segmentationId)->dimensions;
        // The loops below index files[k] and the flat voxel list by these sizes, so a mismatch
        // must stop the test here.
        ASSERT_EQ(d, (std::array<int, 3>{36, 40, 20}));
        QList<int>* voxels = state.mutableVolumeLabelmapScalarData(segmentationId);
        for (int k = 0; k < d[2]; ++k)
            for (int j = 0; j < d[1]; ++j)
                for (int i = 0; i < d[0]; ++i) {
                    // Distance is measured between world positions, not indices, so the ball stays
                    // round in mm whatever the voxel spacing. The limit 36.0 is the 6 mm radius
                    // squared. The list runs i fastest, then j, then k: voxel (24, 12, 13) is at
                    // 24 + 36 * (12 + 40 * 13) = 19176.
                    const Vec3 p = velmora::test::gl::voxelWorld(files[k], i, j);
                    const double r2 = (p[0] - centre[0]) * (p[0] - centre[0]) + (p[1] - centre[1]) * (p[1] - centre[1])
                                      + (p[2] - centre[2]) * (p[2] - centre[2]);
                    (*voxels)[i + d[0] * (j + d[1] * k)] = r2 <= 36.0 ? 1 : 0;
                }
        // The voxels were written straight into the list, so the change has to be announced
        // separately.
        state.triggerSegmentationDataModified(segmentationId, {}, std::nullopt);

        controller.handleShowSegmentation3DClicked(segmentationId);
        Segmentation3DWindow* window = nullptr;
        ASSERT_TRUE(velmora::test::waitUntil(
            [&] {
                // Fetched anew at each poll, as the window may not exist yet; once the wait
                // succeeds, the pointer is set for the steps below.
                window = controller.segmentation3DView();
                return window && window->isVisible() && !controller.isSegmentation3DOpening(segmentationId)
                       && !window->viewportWidget()->volumeViewport()->surfaceActorKeys().isEmpty();
            },
            120000));
        EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
        window->resize(900, 700);
        // Lets the resize and the layout it causes be handled before any frame is grabbed.
        for (int n = 0; n < 20; ++n)
            QApplication::processEvents();

        VolumeViewport3D* viewport = window->viewportWidget()->volumeViewport();
        bool saved = false;
        for (const char* direction : {"Anterior", "Left", "Superior"}) {
            SCOPED_TRACE(direction);
            viewport->setViewDirection(QString::fromLatin1(direction));
            viewport->render();
            QApplication::processEvents();
            // Grabbed only after the new direction is rendered, so that the picture and the camera
            // read below describe the same view.
            const QImage image = viewport->grabFramebuffer();
            if (!saved) {
                const QImage whole = velmora::test::gl::grabFromScreen(
                    *window, [](const QImage& shot) { return segmentBlob(shot, 1).count > 50; });
                velmora::test::gl::saveScreenshot(whole, QStringLiteral("segmentation_3d"));
                saved = true;
            }
            velmora::test::gl::saveScreenshot(
                image, QStringLiteral("segmentation_3d_%1").arg(QString::fromLatin1(direction).toLower()));
            const Blob blob = segmentBlob(image, 1);
            ASSERT_GT(blob.count, 50);
            // A ball under parallel projection is a disc centred on its projected centre, so the
            // blob's centroid can be compared with that one point. The size comes from the grabbed
            // image, which keeps both in the same pixels.
            const QPointF expected = expectedCanvas(*viewport->getCamera(), centre, image.width(), image.height());
            EXPECT_NEAR(blob.centroid.x(), expected.x(), 2.5);
            EXPECT_NEAR(blob.centroid.y(), expected.y(), 2.5);
            // Off the centre, so a mirrored or shifted picture cannot pass.
            EXPECT_GT(std::hypot(expected.x() - image.width() / 2.0, expected.y() - image.height() / 2.0), 15.0);
        }
    }
    app::standalone::controllers::setStandaloneDialogSeam({});
    // Pending saves are finished before the state is reset, so none is still running while the
    // label maps are dropped.
    services::SegmentationService::instance().waitForLabelmapSaves(60000);
    seg::SegmentationStateManager::instance().resetState();
    render::cache::IImageVolumeCache::instance().purgeCache();
}

} // namespace
