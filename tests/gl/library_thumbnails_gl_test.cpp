// Series thumbnails rendered offscreen by the controller into the real left panel.

#include "app/standalone/controllers/standalone_app_controller.h"
#include "data/dicom/image_id.h"
#include "render/cache/image_loader.h"
#include "render/core/stack_viewport.h"
#include "services/standalone/standalone_dicom_import_service.h"
#include "services/standalone_setting_service.h"
#include "ui/center_view_panel.h"
#include "ui/default_mode_view.h"
#include "ui/stack_viewport_widget.h"
#include "ui/standalone_left_panel.h"
#include "ui/standalone_series_group.h"
#include "ui/study_series_list_widget.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QStandardItemModel>

#include <cmath>
#include <optional>

#include "gl/gl_test_support.h"
#include "gl/series_list_rows.h"
#include "support/app_profile.h"
#include "support/dicom_factory.h"
#include "support/future_wait.h"
#include "support/test_paths.h"

using app::standalone::controllers::StandaloneAppController;
using services::models::DisplaySet;

namespace {

// The thumbnail of each series row, by series description.
QHash<QString, QImage> thumbnails(const StandaloneLeftPanel& left)
{
    QHash<QString, QImage> out;
    velmora::test::gl::forEachSeriesRow(left, [&](const QModelIndex& index) {
        out.insert(index.data(SeriesDescriptionRole).toString(), index.data(ThumbnailRole).value<QImage>());
    });
    return out;
}

void setThumbnail(const StandaloneLeftPanel& left, const QString& description, const QImage& image)
{
    QStandardItemModel* model = left.seriesListWidget()->model;
    std::function<void(const QModelIndex&)> walk = [&](const QModelIndex& parent) {
        for (int row = 0; row < model->rowCount(parent); ++row) {
            const QModelIndex index = model->index(row, 0, parent);
            if (index.data(SeriesDescriptionRole).toString() == description)
                model->setData(index, image, ThumbnailRole);
            walk(index);
        }
    };
    walk(QModelIndex());
}

// A grey of the CT window (centre 40, width 400) for a stored value with intercept -1024.
double ctGrey(int stored)
{
    const double hu = stored - 1024.0;
    return std::clamp(((hu - 39.5) / 399.0 + 0.5) * 255.0, 0.0, 255.0);
}

int centreGrey(const QImage& image)
{
    return velmora::test::gl::greyAt(image, image.width() / 2, image.height() / 2);
}

} // namespace

TEST(LibraryThumbnails, MiddleImageInvertedForPetAndKeptForHiddenRows)
{
    velmora::test::AppProfile profile;
    ASSERT_TRUE(profile.isValid());
    const QString study = velmora::test::generateUid();
    // Four CT images of distinct constant values, a one-image CT series and a PET series.
    const std::array<int, 4> stored{1024 - 100, 1024, 1024 + 100, 1024 + 180};
    const QString seriesUid = velmora::test::generateUid();
    for (int i = 0; i < 4; ++i) {
        velmora::test::DicomImageOptions ct = velmora::test::ctOptions();
        ct.studyInstanceUid = study;
        ct.seriesInstanceUid = seriesUid;
        ct.seriesDescription = QStringLiteral("Four");
        ct.instanceNumber = i + 1;
        ct.pixelValues.assign(16 * 16, stored[i]);
        (*ct.imagePositionPatient)[2] = 2.5 * i;
        velmora::test::writeDicomImage(profile.path(QStringLiteral("in/four")), QStringLiteral("f%1.dcm").arg(i), ct);
    }
    velmora::test::DicomImageOptions one = velmora::test::ctOptions();
    one.studyInstanceUid = study;
    one.seriesDescription = QStringLiteral("One");
    one.seriesNumber = 2;
    one.pixelValues.assign(16 * 16, 1024 - 120);
    velmora::test::writeDicomImage(profile.path(QStringLiteral("in/one")), QStringLiteral("o.dcm"), one);
    velmora::test::DicomImageOptions pet = velmora::test::petOptions();
    pet.studyInstanceUid = study;
    pet.seriesDescription = QStringLiteral("Pet");
    pet.seriesNumber = 3;
    velmora::test::writeDicomImage(profile.path(QStringLiteral("in/pet")), QStringLiteral("p.dcm"), pet);
    ASSERT_TRUE(velmora::test::waitForFuture(
        services::standalone::StandaloneDicomImportService::instance().importPaths({profile.path(QStringLiteral("in"))}),
        120000));

    auto& settings = services::SettingService::instance();
    settings.setDefaultInvertForPtNm(false);
    StandaloneAppController controller(qApp);
    controller.browserWindow().show();
    controller.refreshStudyDisplaySetGroups();
    StandaloneLeftPanel& left = *controller.browserWindow().leftPanel();
    // A search hides every row while the thumbnails arrive.
    left.updateFilterText(QStringLiteral("no such series"));
    // Two queues at once (start-up and an import): the renders in flight stay at the cap.
    controller.startDisplaySetThumbnailRender(std::nullopt);
    controller.startDisplaySetThumbnailRender(std::nullopt);
    int mostInFlight = 0;
    ASSERT_TRUE(velmora::test::waitUntil([&] {
        mostInFlight = std::max(mostInFlight, controller.thumbnailRendersInFlightCount());
        return !controller.isRenderingThumbnails();
    }, 60000));
    EXPECT_GE(mostInFlight, 1);
    EXPECT_LE(mostInFlight, StandaloneAppController::kMaxThumbnailRendersInFlight);
    left.clearFilterText();
    ASSERT_TRUE(velmora::test::waitUntil([&] {
        const auto shown = thumbnails(left);
        return shown.size() == 3 && !shown.value("Four").isNull() && !shown.value("One").isNull()
            && !shown.value("Pet").isNull();
    }, 60000)) << "rows hidden by the search keep their thumbnails";

    const QHash<QString, QImage> plain = thumbnails(left);
    velmora::test::gl::saveScreenshot(plain.value("Four"), QStringLiteral("thumbnail_four"));
    // The third of four images (index 2) and the only image of one.
    const int four = centreGrey(plain.value("Four"));
    int nearest = 0;
    for (int i = 1; i < 4; ++i) {
        if (std::abs(ctGrey(stored[i]) - four) < std::abs(ctGrey(stored[nearest]) - four))
            nearest = i;
    }
    EXPECT_EQ(nearest, 2) << "grey " << four;
    EXPECT_NEAR(four, ctGrey(stored[2]), 3.0);
    EXPECT_NEAR(centreGrey(plain.value("One")), ctGrey(1024 - 120), 3.0);

    // The setting on: only PT and NM rows are rendered again, the PET one inverted.
    const int petPlain = centreGrey(plain.value("Pet"));
    QImage marker(8, 8, QImage::Format_RGB32);
    marker.fill(Qt::red);
    setThumbnail(left, QStringLiteral("Four"), marker);
    setThumbnail(left, QStringLiteral("One"), marker);
    setThumbnail(left, QStringLiteral("Pet"), marker);
    settings.setDefaultInvertForPtNm(true);
    controller.handleDefaultInvertForPtNmChanged(true);
    ASSERT_TRUE(velmora::test::waitUntil([&] { return thumbnails(left).value("Pet").size() != marker.size(); }, 60000));
    ASSERT_TRUE(velmora::test::waitUntil([&] { return !controller.isRenderingThumbnails(); }, 60000));
    const QHash<QString, QImage> inverted = thumbnails(left);
    EXPECT_NEAR(centreGrey(inverted.value("Pet")), 255 - petPlain, 3.0);
    EXPECT_EQ(inverted.value("Four").size(), marker.size()) << "CT rows are not rendered again";
    EXPECT_EQ(inverted.value("One").size(), marker.size());
    // A CT series renders plain with the setting on.
    controller.startDisplaySetThumbnailRender(std::nullopt);
    ASSERT_TRUE(velmora::test::waitUntil([&] { return !controller.isRenderingThumbnails(); }, 60000));
    EXPECT_NEAR(centreGrey(thumbnails(left).value("Four")), ctGrey(stored[2]), 3.0);
    settings.setDefaultInvertForPtNm(false);
}

// Two series of three 16×16 CT images in one study, "S0" and "S1", imported into the profile.
static void importTwoSmallSeries(velmora::test::AppProfile& profile)
{
    const QString study = velmora::test::generateUid();
    for (int series = 0; series < 2; ++series) {
        velmora::test::DicomImageOptions ct = velmora::test::ctOptions();
        ct.studyInstanceUid = study;
        ct.seriesNumber = series + 1;
        ct.seriesDescription = QStringLiteral("S%1").arg(series);
        ct.rows = ct.columns = 16;
        velmora::test::writeDicomSeries(profile.path(QStringLiteral("in/s%1").arg(series)), ct, 3, 2.5,
                                        QStringLiteral("s%1").arg(series));
    }
    ASSERT_TRUE(velmora::test::waitForFuture(
        services::standalone::StandaloneDicomImportService::instance().importPaths({profile.path(QStringLiteral("in"))}),
        120000));
}

// The program started on a library of those two series: its window shown, its list read.
struct StartedOnTwoSmallSeries {
    velmora::test::AppProfile profile;
    std::optional<StandaloneAppController> controller; // goes before the profile

    void start()
    {
        ASSERT_TRUE(profile.isValid());
        ASSERT_NO_FATAL_FAILURE(importTwoSmallSeries(profile));
        controller.emplace(qApp);
        controller->initializeStandaloneFlow();
        controller->browserWindow().show();
        controller->refreshStudyDisplaySetGroups();
    }
};

// A clicked series' first image goes first: no thumbnail render (a GL context and its shaders on
// the GUI thread) starts while the image the cell is to show is loading; the thumbnails follow.
TEST(LibraryThumbnails, NoneStartsWhileTheClickedSeriesFirstImageLoads)
{
    StartedOnTwoSmallSeries started;
    ASSERT_NO_FATAL_FAILURE(started.start());
    StandaloneAppController& controller = *started.controller;
    const QList<DisplaySet> sets = controller.libraryGroups().value(0).displaySets;
    ASSERT_EQ(sets.size(), 2);

    controller.handleDisplaySetClicked(sets.at(1));
    ASSERT_TRUE(render::cache::isShownImageLoading());
    StackViewportWidget* cell =
        controller.browserWindow().centerViewPanel()->defaultPage()->findViewportWidgetByRowCol(1, 1);
    ASSERT_TRUE(cell);
    controller.startDisplaySetThumbnailRender(std::nullopt);
    EXPECT_EQ(controller.thumbnailRendersInFlightCount(), 0) << "the queue's first step holds back";
    // Each later step holds back too, for as long as the image loads.
    ASSERT_TRUE(velmora::test::waitUntil([&] {
        if (render::cache::isShownImageLoading())
            EXPECT_EQ(controller.thumbnailRendersInFlightCount(), 0);
        return cell->renderViewport() && cell->renderViewport()->getRenderedImageId() == sets.at(1).imageIds.first();
    }, 60000));
    ASSERT_TRUE(velmora::test::waitUntil([&] { return !controller.isRenderingThumbnails(); }, 60000));
    ASSERT_TRUE(velmora::test::waitUntil([&] {
        const auto shown = thumbnails(*controller.browserWindow().leftPanel());
        return shown.size() == 2 && !shown.value("S0").isNull() && !shown.value("S1").isNull();
    }, 60000)) << "every row gets its thumbnail once the image is drawn";
}

// While a view holds the library prefetch back for a volume the user waits for, no thumbnail render
// starts either (its image would pass the volume's slices in the decode queue, its GL context the
// planes on the GUI thread); the queue waits and renders every row once the view lets go.
TEST(LibraryThumbnails, NoneStartsWhileAViewHoldsThePrefetchBack)
{
    StartedOnTwoSmallSeries started;
    ASSERT_NO_FATAL_FAILURE(started.start());
    StandaloneAppController& controller = *started.controller;
    ASSERT_EQ(controller.libraryGroups().value(0).displaySets.size(), 2);

    auto pause = std::make_unique<render::cache::BackgroundLoadPause>();
    controller.startDisplaySetThumbnailRender(std::nullopt);
    EXPECT_EQ(controller.thumbnailRendersInFlightCount(), 0) << "the queue's first step holds back";
    // Its later steps (one every 16 ms) hold back as well.
    QElapsedTimer steps;
    steps.start();
    while (steps.elapsed() < 300) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        ASSERT_EQ(controller.thumbnailRendersInFlightCount(), 0) << "a thumbnail started under the pause";
    }
    EXPECT_TRUE(controller.isRenderingThumbnails()) << "the queue gave up instead of waiting";
    const auto waiting = thumbnails(*controller.browserWindow().leftPanel());
    EXPECT_TRUE(waiting.value("S0").isNull() && waiting.value("S1").isNull());

    pause.reset();
    ASSERT_TRUE(velmora::test::waitUntil([&] { return !controller.isRenderingThumbnails(); }, 60000));
    const auto shown = thumbnails(*controller.browserWindow().leftPanel());
    EXPECT_FALSE(shown.value("S0").isNull());
    EXPECT_FALSE(shown.value("S1").isNull());
}

TEST(LibraryThumbnails, PtOrNmTestTrimsAndUpperCases)
{
    struct Case {
        const char* modality;
        bool expected;
    };
    for (const Case& c : {Case{" pt", true}, Case{"PT", true}, Case{"nm ", true}, Case{"CT", false}, Case{"", false},
                          Case{"PET", false}}) {
        DisplaySet displaySet;
        displaySet.modality = QString::fromLatin1(c.modality);
        EXPECT_EQ(app::standalone::controllers::isPtOrNmDisplaySet(displaySet), c.expected) << c.modality;
    }
}

// Managed files replaced by malformed ones after the import: their rows keep what they showed,
// their failed renders free their places, and the rows after them still get thumbnails.
TEST(LibraryThumbnails, MalformedManagedFilesKeepTheirRowsAndStopNothing)
{
    velmora::test::AppProfile profile;
    ASSERT_TRUE(profile.isValid());
    const QString study = velmora::test::generateUid();
    constexpr int kBroken = StandaloneAppController::kMaxThumbnailRendersInFlight + 2;
    for (int i = 0; i <= kBroken; ++i) {
        velmora::test::DicomImageOptions ct = velmora::test::ctOptions();
        ct.studyInstanceUid = study;
        ct.seriesNumber = i + 1;
        ct.seriesDescription = i < kBroken ? QStringLiteral("Broken %1").arg(i) : QStringLiteral("Good");
        ct.pixelValues.assign(16 * 16, 1024 + 60);
        velmora::test::writeDicomImage(profile.path(QStringLiteral("in/s%1").arg(i)), QStringLiteral("i.dcm"), ct);
    }
    ASSERT_TRUE(velmora::test::waitForFuture(
        services::standalone::StandaloneDicomImportService::instance().importPaths({profile.path(QStringLiteral("in"))}),
        120000));

    StandaloneAppController controller(qApp);
    controller.browserWindow().show();
    controller.refreshStudyDisplaySetGroups();
    const QString malformed =
        velmora::test::testDataDir() + QStringLiteral("/malformed/crash-imagehelper-197-6f927e62.dcm");
    for (const auto& group : controller.libraryGroups()) {
        for (const DisplaySet& series : group.displaySets) {
            if (!series.seriesDescription.startsWith(QStringLiteral("Broken")))
                continue;
            const QString managed = data::dicom::wadouri::parseImageId(series.imageIds.first()).filePath;
            ASSERT_TRUE(QFile::remove(managed) && QFile::copy(malformed, managed));
        }
    }
    StandaloneLeftPanel& left = *controller.browserWindow().leftPanel();
    QImage marker(8, 8, QImage::Format_RGB32);
    marker.fill(Qt::red);
    setThumbnail(left, QStringLiteral("Broken 0"), marker);

    controller.startDisplaySetThumbnailRender(std::nullopt);
    ASSERT_TRUE(velmora::test::waitUntil([&] { return !controller.isRenderingThumbnails(); }, 60000))
        << "failed renders free their places";
    const QHash<QString, QImage> shown = thumbnails(left);
    EXPECT_EQ(shown.value(QStringLiteral("Broken 0")).size(), marker.size()) << "the old thumbnail stays";
    for (int i = 1; i < kBroken; ++i)
        EXPECT_TRUE(shown.value(QStringLiteral("Broken %1").arg(i)).isNull()) << i;
    ASSERT_FALSE(shown.value(QStringLiteral("Good")).isNull());
    EXPECT_NEAR(centreGrey(shown.value(QStringLiteral("Good"))), ctGrey(1024 + 60), 3.0);
    // Nothing lost: the library still lists every series with its file.
    controller.refreshStudyDisplaySetGroups();
    EXPECT_EQ(velmora::test::shownSeries(left).size(), kBroken + 1);
}
