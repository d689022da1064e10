// The 3D window on series of unusual shape, read from DICOM files made here and drawn by the
// window's worker on software GL, one after another in one window as a user opens them: a single
// slice, row, column or pixel, a non-square series of anisotropic voxels and a tilted one. Each
// must bring its picture, with the bright ball the files hold at its centre and the background in
// the corners; none may leave the spinner turning or the worker drawing for good.

#include "data/dicom/image_id.h"
#include "gl_test_support.h"
#include "render/cache/iimage_volume_cache.h"
#include "render/cache/volume_input.h"
#include "render/core/volume_viewport_3d.h"
#include "support/dicom_factory.h"
#include "support/future_wait.h"
#include "ui/volume_3d_viewport_widget.h"
#include "ui/volume_3d_window.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QTemporaryDir>
#include <QUuid>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <vector>

using velmora::test::waitUntilWhileWorking;

namespace {


struct OddSeries {
    const char* name;
    int rows;
    int columns;
    int slices;
    const char* direction;
    bool tilted;
    std::array<double, 2> pixelSpacing; // row, column
    double sliceSpacing;
};

// Bone (2200 stored, 1176 HU) inside an ellipsoid filling the middle of the series, water-dark
// (0 stored) elsewhere; a side one voxel long lies wholly inside it.
std::vector<velmora::test::DicomFile> writeBallSeries(const QString& folder, const OddSeries& series)
{
    velmora::test::DicomImageOptions options =
        series.tilted ? velmora::test::obliqueCtOptions() : velmora::test::ctOptions();
    options.rows = series.rows;
    options.columns = series.columns;
    options.pixelSpacing = series.pixelSpacing;
    options.sliceThickness = series.sliceSpacing;
    const auto offset = [](int index, int count) {
        return (index - (count - 1) / 2.0) / std::max(1.0, count / 2.0);
    };
    return velmora::test::writeDicomSeries(
        folder, options, series.slices, series.sliceSpacing, QStringLiteral("ball"),
        [&](int slice, velmora::test::DicomImageOptions& file) {
            file.pixelValues.assign(std::size_t(series.rows) * series.columns, 0);
            for (int row = 0; row < series.rows; ++row)
                for (int column = 0; column < series.columns; ++column) {
                    const double x = offset(column, series.columns);
                    const double y = offset(row, series.rows);
                    const double z = offset(slice, series.slices);
                    if (x * x + y * y + z * z < 0.5)
                        file.pixelValues[std::size_t(row) * series.columns + column] = 2200;
                }
        });
}

bool differs(QRgb a, QRgb b)
{
    return std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) + std::abs(qBlue(a) - qBlue(b)) > 30;
}

// The share of the picture's central 7 x 7 pixels that is not background: a slice seen edge-on is
// a line a few pixels thick through the centre.
double drawnShareAtCentre(const QImage& picture)
{
    const QRgb background = picture.pixel(3, 3);
    const int half = 3;
    int drawn = 0;
    int all = 0;
    for (int y = picture.height() / 2 - half; y <= picture.height() / 2 + half; ++y)
        for (int x = picture.width() / 2 - half; x <= picture.width() / 2 + half; ++x, ++all)
            drawn += differs(picture.pixel(x, y), background) ? 1 : 0;
    return double(drawn) / all;
}

} // namespace

TEST(Volume3DOddSeriesGl, EverySeriesShapeBringsItsPictureAndFreesTheWindow)
{
    const OddSeries cases[] = {
        {"a single slice seen from above", 32, 32, 1, "Superior", false, {1.0, 1.0}, 1.0},
        {"a single slice seen from the front", 32, 32, 1, "Anterior", false, {1.0, 1.0}, 1.0},
        {"a single row seen from the front", 1, 32, 20, "Anterior", false, {1.0, 1.0}, 1.0},
        {"a single column seen from the left", 32, 1, 20, "Left", false, {1.0, 1.0}, 1.0},
        {"a single pixel in a few slices", 1, 1, 5, "Anterior", false, {1.0, 1.0}, 1.0},
        {"a single pixel", 1, 1, 1, "Superior", false, {1.0, 1.0}, 1.0},
        {"two slices seen from above", 32, 32, 2, "Superior", false, {1.0, 1.0}, 1.0},
        {"non-square with anisotropic voxels", 24, 64, 30, "Anterior", false, {0.5, 1.5}, 3.0},
        {"tilted", 48, 48, 40, "Superior", true, {1.0, 1.0}, 1.0},
    };
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    Volume3DWindow window(nullptr);
    window.resize(500, 400);
    ASSERT_TRUE(velmora::test::gl::showAndWait(window));
    Volume3DViewportWidget* view = window.viewportWidget();
    VolumeViewport3D* viewport = view->volumeViewport();
    ASSERT_NE(viewport, nullptr);

    int number = 0;
    for (const OddSeries& series : cases) {
        SCOPED_TRACE(series.name);
        QList<QString> imageIds;
        for (const auto& file : writeBallSeries(folder.filePath(QString::number(++number)), series))
            imageIds.append(data::dicom::wadouri::buildFileImageId(file.path, 1));
        ASSERT_EQ(imageIds.size(), series.slices);
        view->viewDirectionSelector()->setCurrentText(QString::fromLatin1(series.direction));
        const QString seriesId = QUuid::createUuid().toString(QUuid::WithoutBraces);
        window.updateVolumeData(seriesId, imageIds);

        // As long as the picture is being drawn: a software frame takes minutes on a busy machine.
        ASSERT_TRUE(waitUntilWhileWorking([&] {
            return viewport->volumeId() == render::cache::seriesVolumeId(seriesId)
                   && !view->loadingSpinner()->isVisible() && !viewport->isFramePending();
        }))
            << "the picture never came: the spinner turns on";
        EXPECT_TRUE(view->statusLine()->isHidden()) << view->statusLine()->text().toStdString();
        EXPECT_FALSE(viewport->isFrameBeingDrawn());
        if (viewport->drawsVolumeOffThread())
            EXPECT_NE(viewport->shownFrameSerial(), 0u) << "no picture of the worker is shown";

        const QImage picture = viewport->grabFramebuffer();
        velmora::test::gl::saveScreenshot(picture, QStringLiteral("volume_3d_odd_series_%1").arg(number));
        ASSERT_FALSE(picture.isNull());
        const double drawn = drawnShareAtCentre(picture);
        std::printf("%s: %.0f %% of the centre drawn\n", series.name, 100.0 * drawn);
        EXPECT_GT(drawn, 0.5) << "no ball at the centre of the picture";
        EXPECT_LT(qGray(picture.pixel(3, 3)), 20) << "no background in the corner";
        render::cache::IImageVolumeCache::instance().removeVolumes({render::cache::seriesVolumeId(seriesId)});
    }
}
