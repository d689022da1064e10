// MPR mode entered through the real controller while the series' volume is still being built:
// every cell keeps its spinner until the volume is there, the axial one too (its plane is one of the
// series' slices, but it does not go ahead of the others), and then the three planes show in one
// step: between any two events the window handles, either none of the cells or all three show.

#include "gl_projection.h"
#include "gl_test_support.h"
#include "tool_service_gl_support.h"

#include "app/standalone/controllers/standalone_app_controller.h"
#include "app/standalone/standalone_browser_window.h"
#include "render/cache/create_and_cache_volume.h"
#include "render/core/volume_viewport.h"
#include "services/standalone/standalone_dicom_import_service.h"
#include "ui/center_view_panel.h"
#include "ui/mpr_grid_view.h"
#include "ui/mpr_mode_view.h"
#include "ui/top_nav_tool_button.h"
#include "ui/top_panel.h"
#include "ui/volume_viewport_widget.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QPromise>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <vector>

#include "support/app_profile.h"
#include "support/controller_launch.h"
#include "support/future_wait.h"

using app::standalone::controllers::StandaloneAppController;
using velmora::test::waitUntil;

namespace {

// 24 x 24 pixels in blocks of 4 x 4 of one value each; every slice has its own pattern, so a
// plane from another slice shows other values. Seven slices: the middle one is the same slice
// whichever way the viewer orders them.
constexpr int kSize = 24;
constexpr int kBlock = 4;
constexpr int kSlices = 7;
constexpr double kWindowCentre = 40.0;
constexpr double kWindowWidth = 400.0;

int blockHu(int column, int row, int slice)
{
    return -150 + ((column / kBlock) * 5 + (row / kBlock) * 11 + slice * 3) % 37 * 10;
}

std::vector<velmora::test::DicomFile> writeBlockSeries(const QString& folder)
{
    velmora::test::DicomImageOptions options = velmora::test::ctOptions();
    options.rows = kSize;
    options.columns = kSize;
    options.windowCenter = kWindowCentre;
    options.windowWidth = kWindowWidth;
    return velmora::test::writeDicomSeries(folder, options, kSlices, 2.0, QStringLiteral("blocks"),
                                           [](int slice, velmora::test::DicomImageOptions& each) {
                                               each.pixelValues.resize(size_t(kSize * kSize));
                                               for (int row = 0; row < kSize; ++row)
                                                   for (int column = 0; column < kSize; ++column)
                                                       each.pixelValues[size_t(row * kSize + column)] =
                                                           blockHu(column, row, slice) + 1024;
                                           });
}

// The grey a DICOM window gives a value on a 256-level ramp.
int greyFor(double value)
{
    const double lower = kWindowCentre - 0.5 - (kWindowWidth - 1.0) / 2.0;
    const double upper = kWindowCentre - 0.5 + (kWindowWidth - 1.0) / 2.0;
    return std::clamp(int(std::floor((value - lower) * 256.0 / (upper - lower))), 0, 255);
}

// Compares the cell's picture at the centre of each block of the file with the file's own values
// (blocks are uniform, so the interpolated value there is the block's); returns how many matched.
int blocksMatching(VolumeViewportWidget* cell, const velmora::test::DicomFile& file)
{
    VolumeViewport* viewport = cell->renderViewport();
    const render::core::Camera camera = *viewport->getCamera();
    viewport->render();
    QApplication::processEvents();
    const QImage frame = viewport->grab().toImage();
    int matching = 0;
    for (int row = 1; row < kSize; row += kBlock) {
        for (int column = 1; column < kSize; column += kBlock) {
            const QPointF at = velmora::test::gl::projectWithCamera(
                camera, viewport->size(), velmora::test::gl::voxelWorld(file, column + 0.5, row + 0.5));
            const int expected = greyFor(file.modalityValueAt(0, row, column));
            const int shown = frame.rect().contains(at.toPoint()) ? qGray(frame.pixel(at.toPoint())) : -1;
            EXPECT_NEAR(shown, expected, 1) << cell->viewportId().toStdString() << " block at column " << column
                                            << ", row " << row;
            matching += std::abs(shown - expected) <= 1 ? 1 : 0;
        }
    }
    return matching;
}

class MprPlanesTogetherTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(profile.isValid()); }
    void TearDown() override
    {
        // A test that stopped early still answers the held request, once no view is left to act on it.
        controller.reset();
        if (held && !held->future().isFinished()) {
            held->setException(std::make_exception_ptr(std::runtime_error("the test ended")));
            held->finish();
        }
    }

    velmora::test::AppProfile profile;
    std::unique_ptr<StandaloneAppController> controller;
    std::shared_ptr<QPromise<render::cache::IImageVolume>> held;
};

} // namespace

TEST_F(MprPlanesTogetherTest, TheThreePlanesWaitForTheVolumeAndShowInOneStep)
{
    const std::vector<velmora::test::DicomFile> files = writeBlockSeries(profile.path(QStringLiteral("blocks")));
    ASSERT_TRUE(velmora::test::waitForFuture(
        services::standalone::StandaloneDicomImportService::instance().importPaths({profile.path(QStringLiteral("blocks"))}),
        120000));
    ASSERT_TRUE(velmora::test::gl::startToolServiceWithFreshGroups());
    controller = std::make_unique<StandaloneAppController>(qApp);
    ASSERT_TRUE(velmora::test::launchAndReadLibrary(*controller)) << "the library read never came back";
    StandaloneBrowserWindow& window = controller->browserWindow();
    window.resize(1280, 860);
    ASSERT_TRUE(velmora::test::gl::showAndWait(window));
    ASSERT_TRUE(waitUntil([&] { return !controller->currentDefaultViewportId().isEmpty(); }, 60000))
        << "the series never opened in the grid";

    // The real build runs; the MPR view's answer is held until the cells have been seen waiting.
    MprModeView* page = window.centerViewPanel()->mprPage();
    auto build = std::make_shared<QFuture<render::cache::IImageVolume>>();
    held = std::make_shared<QPromise<render::cache::IImageVolume>>();
    held->start();
    page->updateVolumeRequest([build, held = held](const QString& volumeId, const QList<QString>& imageIds) {
        *build = render::cache::createAndCacheVolume(volumeId, imageIds);
        return held->future();
    });

    TopNavToolButton* mpr = window.topPanel()->registeredButton(QStringLiteral("mpr"));
    ASSERT_NE(mpr, nullptr);
    QTest::mouseClick(mpr, Qt::LeftButton);
    ASSERT_TRUE(controller->isMprMode());
    ASSERT_TRUE(page->grid());
    VolumeViewportWidget* axial = page->grid()->findViewportWidgetByRowCol(1, 1);
    VolumeViewportWidget* coronal = page->grid()->findViewportWidgetByRowCol(2, 1);
    VolumeViewportWidget* sagittal = page->grid()->findViewportWidgetByRowCol(1, 2);
    ASSERT_TRUE(axial && coronal && sagittal);

    // The slices decode and the first plane's slice is ready long before the volume is let go.
    ASSERT_TRUE(velmora::test::waitForFuture(*build, 60000)) << "the real build never finished";
    QApplication::processEvents();
    EXPECT_TRUE(axial->isLoadingVisible()) << "the axial plane waits for the others";
    EXPECT_TRUE(coronal->isLoadingVisible()) << "the coronal plane needs every slice";
    EXPECT_TRUE(sagittal->isLoadingVisible()) << "the sagittal plane needs every slice";

    // The volume arrives: every cell shows it, and the axial plane is the middle slice.
    held->addResult(build->result());
    held->finish();
    const auto showsVolume = [](VolumeViewportWidget* cell) {
        return !cell->volumeId().isEmpty() && !cell->isLoadingVisible() && cell->totalSliceCount() > 0;
    };
    // Between two turns of the event loop (when the window paints what it has) either none of the
    // cells shows a picture or all three do.
    int partlyShown = 0;
    ASSERT_TRUE(waitUntil(
        [&] {
            const int showing = (axial->isLoadingVisible() ? 0 : 1) + (coronal->isLoadingVisible() ? 0 : 1)
                                + (sagittal->isLoadingVisible() ? 0 : 1);
            partlyShown += showing == 1 || showing == 2 ? 1 : 0;
            return showsVolume(axial) && showsVolume(coronal) && showsVolume(sagittal);
        },
        60000))
        << "the cells never showed the volume";
    EXPECT_EQ(partlyShown, 0) << "turns that ended with some planes shown and others not";
    EXPECT_EQ(axial->totalSliceCount(), kSlices);
    const velmora::test::DicomFile& middle = files[size_t(kSlices / 2)];
    EXPECT_EQ(blocksMatching(axial, middle), (kSize / kBlock) * (kSize / kBlock));
}
