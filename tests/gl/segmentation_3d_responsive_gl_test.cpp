// Opening the segmentation 3D window on a CT-sized label map (512 x 512 x 300) through the real
// controller: the window answers while the surfaces are made and the volume is bound, and the
// surfaces arrive. The event loop must keep turning while the window shows its spinner; the
// longest pause of a GUI-thread timer is printed for the reader.

#include "app/standalone/controllers/standalone_app_controller.h"
#include "app/standalone/controllers/standalone_app_controller_messages.h"
#include "data/dicom/future_utils.h"
#include "gl_test_support.h"
#include "render/cache/iimage_volume_cache.h"
#include "render/cache/volume_input.h"
#include "render/core/volume_viewport_3d.h"
#include "render/tools/stateManagement/segmentation/segmentation_state_manager.h"
#include "services/segmentation_service.h"
#include "services/standalone/standalone_dicom_import_service.h"
#include "support/app_profile.h"
#include "support/controller_launch.h"
#include "support/dicom_factory.h"
#include "support/future_wait.h"
#include "support/gui_turns.h"
#include "ui/segmentation_3d_window.h"

#include <gtest/gtest.h>

#include <QApplication>

#include <vtkVolume.h>

#include <cstdio>

namespace {

namespace seg = render::tools::stateManagement::segmentation;

TEST(Segmentation3DResponsiveGl, ALargeLabelMapOpensItsWindowWhileTheWindowAnswers)
{
    velmora::test::AppProfile profile;
    ASSERT_TRUE(profile.isValid());
    seg::SegmentationStateManager::instance().resetState();
    render::cache::IImageVolumeCache::instance().purgeCache();
    QStringList messages;
    velmora::test::recordDialogMessages(messages);

    constexpr int kSide = 512;
    constexpr int kSlices = 300;
    velmora::test::DicomImageOptions options = velmora::test::ctOptions();
    options.rows = kSide;
    options.columns = kSide;
    options.pixelSpacing = std::array<double, 2>{0.7, 0.7};
    // Water in every slice: the file content does not matter here, only the series' size.
    options.pixelValues.assign(std::size_t(kSide) * kSide, 1024);
    velmora::test::writeDicomSeries(profile.path(QStringLiteral("ct")), options, kSlices, 1.0, QStringLiteral("ct"));
    ASSERT_TRUE(velmora::test::waitForFuture(
        services::standalone::StandaloneDicomImportService::instance().importPaths({profile.path(QStringLiteral("ct"))}),
        300000));

    {
        app::standalone::controllers::StandaloneAppController controller(qApp);
        ASSERT_TRUE(velmora::test::launchAndReadLibrary(controller)) << "the library read never came back";
        const services::models::DisplaySet series = velmora::test::lastLibrarySeries(controller);
        ASSERT_EQ(series.imageIds.size(), kSlices);
        const QString segmentationId = QStringLiteral("SEG_large");
        ASSERT_TRUE(velmora::test::createLocalSegmentation(series, segmentationId));

        // Two segments: a ball of radius 90 voxels and a slab across the whole section.
        auto& state = seg::SegmentationStateManager::instance();
        const std::array<int, 3> d = state.volumeLabelmapData(segmentationId)->dimensions;
        ASSERT_EQ(d, (std::array<int, 3>{kSide, kSide, kSlices}));
        QList<int>* voxels = state.mutableVolumeLabelmapScalarData(segmentationId);
        for (int k = 0; k < d[2]; ++k)
            for (int j = 0; j < d[1]; ++j)
                for (int i = 0; i < d[0]; ++i) {
                    const int di = i - 256, dj = j - 256, dk = k - 150;
                    int label = di * di + dj * dj + dk * dk <= 90 * 90 ? 1 : 0;
                    if (k >= 20 && k < 30 && i > 40 && i < 470 && j > 40 && j < 470)
                        label = 2;
                    (*voxels)[i + d[0] * (j + std::int64_t(d[1]) * k)] = label;
                }
        state.triggerSegmentationDataModified(segmentationId, {}, std::nullopt);
        // The volume stays cached from the segmentation's creation: only the window's own work is timed.
        ASSERT_TRUE(render::cache::IImageVolumeCache::instance().getVolume(
            render::cache::seriesVolumeId(series.seriesInstanceUid)));
        for (int n = 0; n < 20; ++n)
            QApplication::processEvents();

        velmora::test::GuiTurns turns;
        controller.handleShowSegmentation3DClicked(segmentationId);
        Segmentation3DWindow* window = nullptr;
        // Turns of the event loop while the window shows its spinner: the meshes are finished on
        // the pool meanwhile, and the window must keep answering.
        int turnsWhileLoading = 0;
        ASSERT_TRUE(velmora::test::waitUntil(
            [&] {
                window = controller.segmentation3DView();
                if (!window || !window->isVisible())
                    return false;
                Segmentation3DViewportWidget* view = window->viewportWidget();
                if (view->loadingSpinner()->isVisible()) {
                    ++turnsWhileLoading;
                    return false;
                }
                return !controller.isSegmentation3DOpening(segmentationId)
                       && view->volumeViewport()->surfaceActorKeys().size() == 2;
            },
            300000))
            << "the surfaces never arrived";
        // One more turn of the timer, so a pause that ended with the surfaces is counted too.
        const int seen = turns.turns;
        ASSERT_TRUE(velmora::test::waitUntil([&] { return turns.turns > seen; }));
        std::printf("segmentation 3D window opened: %d event-loop turns with the spinner shown, longest GUI pause "
                    "%lld ms\n",
                    turnsWhileLoading, static_cast<long long>(turns.longest));
        EXPECT_GE(turnsWhileLoading, 5) << "the window did not answer while its surfaces were prepared";
        EXPECT_TRUE(window->viewportWidget()->statusLine()->isHidden());
        VolumeViewport3D* viewport = window->viewportWidget()->volumeViewport();
        // Only the surfaces are drawn; the series volume is bound but hidden.
        ASSERT_NE(viewport->volumeActor(), nullptr);
        EXPECT_FALSE(viewport->volumeActor()->GetVisibility());
        const QImage shot = velmora::test::gl::grabFromScreen(*window, [](const QImage&) { return true; });
        velmora::test::gl::saveScreenshot(shot, QStringLiteral("segmentation_3d_large"));
        EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
    }
    app::standalone::controllers::setStandaloneDialogSeam({});
    services::SegmentationService::instance().waitForLabelmapSaves(60000);
    seg::SegmentationStateManager::instance().resetState();
    render::cache::IImageVolumeCache::instance().purgeCache();
}

} // namespace
