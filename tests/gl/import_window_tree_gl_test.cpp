// An import through the controller of the shown main window, with its thumbnails rendered
// offscreen: the X server is asked to show no top-level window of this process but the main one,
// at any moment from the import's start to the last thumbnail. Every mapping of a top-level window
// is reported to a connection of the test's own, so a window shown for a moment is not missed.

#include "app/standalone/controllers/standalone_app_controller.h"
#include "ui/standalone_left_panel.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QTest>

#include "gl/gl_test_support.h"
#include "gl/series_list_rows.h"
#include "gl/x_top_level_watch.h"
#include "support/app_profile.h"
#include "support/dicom_factory.h"
#include "support/future_wait.h"

using app::standalone::controllers::StandaloneAppController;

TEST(ImportWindowTree, NoTopLevelWindowButTheMainOneAppearsDuringAnImport)
{
    velmora::test::AppProfile profile;
    ASSERT_TRUE(profile.isValid());
    // Two CT series and a PET one in one study: a thumbnail each.
    const QString study = velmora::test::generateUid();
    const QString folder = profile.path(QStringLiteral("in"));
    for (int series = 0; series < 2; ++series) {
        const QString seriesUid = velmora::test::generateUid();
        for (int i = 0; i < 3; ++i) {
            velmora::test::DicomImageOptions ct = velmora::test::ctOptions();
            ct.studyInstanceUid = study;
            ct.seriesInstanceUid = seriesUid;
            ct.seriesNumber = series + 1;
            ct.seriesDescription = QStringLiteral("CT %1").arg(series + 1);
            ct.instanceNumber = i + 1;
            ct.pixelValues.assign(16 * 16, 1024 + 100 * i);
            (*ct.imagePositionPatient)[2] = 2.5 * i;
            velmora::test::writeDicomImage(folder, QStringLiteral("ct%1_%2.dcm").arg(series).arg(i), ct);
        }
    }
    velmora::test::DicomImageOptions pet = velmora::test::petOptions();
    pet.studyInstanceUid = study;
    pet.seriesNumber = 3;
    pet.seriesDescription = QStringLiteral("PET");
    velmora::test::writeDicomImage(folder, QStringLiteral("pet.dcm"), pet);

    StandaloneAppController controller(qApp);
    QWidget& main = controller.browserWindow();
    ASSERT_TRUE(velmora::test::gl::showAndWait(main));
    ASSERT_TRUE(velmora::test::waitUntil([&] { return !controller.isLibraryReadPending(); }, 60000));

    velmora::test::gl::TopLevelWatch watch;
    ASSERT_TRUE(watch.isValid()) << "no X display";
    controller.importSelectedPaths({folder});
    bool thumbnailsStarted = false;
    ASSERT_TRUE(velmora::test::waitUntil([&] {
        watch.poll();
        thumbnailsStarted = thumbnailsStarted || controller.isRenderingThumbnails();
        return controller.pendingLibraryTaskCount() == 0 && !controller.isRenderingThumbnails();
    }, 120000)) << "the import or its thumbnails never ended";
    // Host windows of thumbnails go at the next turn after their picture.
    QCoreApplication::processEvents();
    watch.poll();
    EXPECT_TRUE(thumbnailsStarted);

    int rows = 0;
    int withThumbnail = 0;
    velmora::test::gl::forEachSeriesRow(*controller.browserWindow().leftPanel(), [&](const QModelIndex& index) {
        ++rows;
        withThumbnail += index.data(ThumbnailRole).value<QImage>().isNull() ? 0 : 1;
    });
    EXPECT_EQ(rows, 3);
    EXPECT_EQ(withThumbnail, 3) << "the thumbnails were not rendered";

    const unsigned long mainWindow = main.winId();
    for (const auto& window : watch.mappedByThisProcess(mainWindow))
        EXPECT_EQ(window.window, mainWindow) << "a top-level window appeared: " << watch.describe(window).toStdString();
    main.close();
}
