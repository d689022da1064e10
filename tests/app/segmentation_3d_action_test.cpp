// The segmentation 3D action of the controller with the real segmentation service, library and
// volume cache; the window is replaced by a recorder of what the chain delivers.

#include "app/standalone/controllers/standalone_app_controller.h"
#include "app/standalone/controllers/standalone_app_controller_messages.h"
#include "data/dicom/future_utils.h"
#include "render/cache/iimage_cache.h"
#include "render/cache/iimage_volume_cache.h"
#include "render/cache/volume_input.h"
#include "render/tools/stateManagement/annotation_state.h"
#include "render/tools/stateManagement/segmentation/segmentation_state_manager.h"
#include "render/tools/utilities/contourSegmentation/add_contour_segmentation_annotation.h"
#include "services/language_service.h"
#include "services/segmentation_service.h"
#include "services/standalone/standalone_dicom_import_service.h"
#include "support/app_profile.h"
#include "support/future_wait.h"
#include "support/controller_launch.h"
#include "ui/standalone_right_panel.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QPromise>

using app::standalone::controllers::StandaloneAppController;
using render::polymorphicSegmentation::surface::SurfaceData;
using velmora::test::AppProfile;
using velmora::test::resultOnceFinished;
using velmora::test::waitForFuture;
using velmora::test::waitUntil;

namespace {

namespace seg = render::tools::stateManagement::segmentation;

// One recorded call of showSegmentationSurfaces. It holds copies, so a test can compare them after
// the chain has ended.
struct Shown {
    QString seriesId;
    QList<QString> imageIds;
    QString segmentationId;
    QList<SurfaceData> surfaces;
};

// Only the last step of the 3D action is overridden; lookup, volume build, surface making and the
// opening state run in the base class. The browser window still exists, since the opening mark is
// read from its right panel.
class RecordingController : public StandaloneAppController {
public:
    RecordingController()
        : StandaloneAppController(qApp)
    {
    }
    // One entry for each delivery, so the size tells how often a chain came to its end with
    // surfaces. It stays empty when the request ends in a message.
    QList<Shown> shown;

protected:
    void showSegmentationSurfaces(const services::models::DisplaySet& displaySet, const QString& segmentationId,
                                  const QList<SurfaceData>& surfaces) override
    {
        // Filled by position, so the order has to follow the fields of Shown.
        shown.append({displaySet.seriesInstanceUid, displaySet.imageIds, segmentationId, surfaces});
    }
};

// The state manager, caches, annotations and dialog seam are process-wide and outlive a test, so
// they are cleared around each one. The tests reuse fixed segmentation ids and depend on that.
class Segmentation3DActionTest : public ::testing::Test {
protected:
    // Declared first, so it is destroyed last of the members, after TearDown has waited for the
    // label map saves.
    AppProfile profile;
    QStringList messages;
    // The six files of the series that SetUp imports. The index is the slice: files[2] gives the
    // position of slice 2.
    std::vector<velmora::test::DicomFile> files;

    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, while TearDown still runs.
        ASSERT_TRUE(profile.isValid());
        seg::SegmentationStateManager::instance().resetState();
        render::cache::IImageVolumeCache::instance().purgeCache();
        render::cache::IImageCache::instance().purgeCache();
        app::standalone::controllers::StandaloneDialogSeam seam;
        // Records each dialog as "title | text", the same form message() builds for the expected
        // value. The lambda holds this, so it must not stay installed longer than the fixture
        // lives.
        seam.showMessage = [this](auto, const QString& title, const QString& message) {
            messages.append(title + QStringLiteral(" | ") + message);
        };
        app::standalone::controllers::setStandaloneDialogSeam(std::move(seam));
        velmora::test::DicomImageOptions options = velmora::test::ctOptions();
        files = velmora::test::writeDicomSeries(profile.path(QStringLiteral("ct")), options, 6, 2.5, QStringLiteral("ct"));
        importFolder(QStringLiteral("ct"));
    }
    void TearDown() override
    {
        // The test's controller is a local of the test body and is already gone here, so no dialog
        // of its can be missed by taking the recorder away.
        app::standalone::controllers::setStandaloneDialogSeam({});
        render::tools::stateManagement::removeAllAnnotations();
        // Saves may still be running in the background. They have to end before the state is reset
        // and the profile is destroyed.
        services::SegmentationService::instance().waitForLabelmapSaves(60000);
        seg::SegmentationStateManager::instance().resetState();
        render::cache::IImageVolumeCache::instance().purgeCache();
    }

    void importFolder(const QString& name)
    {
        // A failed ASSERT leaves only this helper. When a test body calls it, the test is marked
        // failed but goes on with its next line.
        ASSERT_TRUE(waitForFuture(
            services::standalone::StandaloneDicomImportService::instance().importPaths({profile.path(name)}), 120000));
    }

    // The expected text comes from the language service, not from a literal, so the checks hold in
    // whichever language is active.
    static QString message(const char* key)
    {
        return services::LanguageService::instance().text(QStringLiteral("dialog.message.segmentation3dView"))
               + QStringLiteral(" | ") + services::LanguageService::instance().text(QString::fromLatin1(key));
    }

    // Gives a copy, or an empty display set when the library has no series with this uid; callers
    // get no other sign of a miss.
    static services::models::DisplaySet seriesOf(const StandaloneAppController& controller, const QString& uid)
    {
        for (const auto& group : controller.libraryGroups())
            for (const auto& series : group.displaySets)
                if (series.seriesInstanceUid == uid)
                    return series;
        return {};
    }

    // A new segmentation of the series, bound to its volume, as the panel's create button makes it.
    static QString createSegmentation(const services::models::DisplaySet& series)
    {
        const QString id = QStringLiteral("SEG_3d");
        EXPECT_TRUE(velmora::test::createLocalSegmentation(series, id)) << "the local segmentation";
        return id;
    }

    // Fills columns 3 to 9, rows 4 to 8 and slices 1 to 3 with the label, 7 * 5 * 3 = 105 voxels.
    // The segmentation must already have its label map, because both pointers are used unchecked.
    static void paintBlock(const QString& id, int label)
    {
        auto& state = seg::SegmentationStateManager::instance();
        const std::array<int, 3> d = state.volumeLabelmapData(id)->dimensions;
        QList<int>* voxels = state.mutableVolumeLabelmapScalarData(id);
        // The list is flat with columns running fastest. In a 16 by 16 image the first voxel, (3,
        // 4, 1), is at 3 + 16 * (4 + 16 * 1) = 323.
        for (int k = 1; k <= 3; ++k)
            for (int j = 4; j <= 8; ++j)
                for (int i = 3; i <= 9; ++i)
                    (*voxels)[i + d[0] * (j + d[1] * k)] = label;
        // The voxels were written straight through the pointer, so the change has to be announced
        // by hand.
        state.triggerSegmentationDataModified(id, {}, std::nullopt);
    }

    // A registered contour of segment 1 in the plane of the series' slice 2.
    std::shared_ptr<render::tools::stateManagement::Annotation> addContour(const QString& id,
                                                                           const services::models::DisplaySet& series)
    {
        auto annotation = std::make_shared<render::tools::stateManagement::Annotation>();
        annotation->toolName = QStringLiteral("SplineContourSegmentationTool");
        annotation->frameOfReferenceUID = files.front().frameOfReferenceUid;
        annotation->referencedImageId = series.imageIds.front();
        annotation->segmentationId = id;
        annotation->segmentIndex = 1;
        const auto& p = files[2].framePositions.front();
        // DICOM pixel spacing gives the distance between rows first and between columns second. So
        // element 1 scales the step along i and element 0 the step along j.
        const double col = (*files.front().pixelSpacing)[1];
        const double row = (*files.front().pixelSpacing)[0];
        // The corners are pixel indices turned into patient positions from the slice's origin:
        // (12, 10) becomes p[0] + 12 * col, p[1] + 10 * row, with z unchanged. No orientation is
        // applied, so this fits only axial slices with rows along x and columns along y.
        for (const auto& [i, j] : QList<std::pair<double, double>>{{2, 2}, {12, 2}, {12, 10}, {2, 10}})
            annotation->contourPolyline.append({p[0] + i * col, p[1] + j * row, p[2]});
        // The annotation is registered first and then attached to its segmentation. TearDown
        // removes it with all the others.
        render::tools::stateManagement::addAnnotation(annotation, annotation->frameOfReferenceUID);
        EXPECT_TRUE(render::tools::utilities::contourSegmentation::addContourSegmentationAnnotation(annotation));
        return annotation;
    }

    // The id the right panel shows as opening, empty when there is none. The tests check it beside
    // the controller's own isSegmentation3DOpening.
    static QString openingMark(const StandaloneAppController& controller)
    {
        return controller.browserWindow().rightPanel()->openingSegmentation3D();
    }
};

TEST_F(Segmentation3DActionTest, PaintedVoxelsGoStraightToSurfacesAndContoursStayUnconverted)
{
    RecordingController controller;
    EXPECT_TRUE(velmora::test::launchAndReadLibrary(controller)) << "the library read never came back";
    const auto series = seriesOf(controller, files.front().seriesInstanceUid);
    const QString id = createSegmentation(series);
    paintBlock(id, 1);
    addContour(id, series);
    // A copy of the values before the action, for the comparison at the end.
    const QList<int> painted = *seg::SegmentationStateManager::instance().volumeLabelmapScalarData(id);

    velmora::test::HeldWorkPool pool; // the chain's scan of the label map waits for the checks below
    ASSERT_TRUE(pool.isHeld()) << "the work pool's threads never came free";
    controller.handleShowSegmentation3DClicked(id);
    // The mark is set inside the click itself, before any event is processed.
    EXPECT_EQ(openingMark(controller), id);
    EXPECT_TRUE(controller.isSegmentation3DOpening(id));
    controller.handleShowSegmentation3DClicked(id); // ignored while the first chain runs
    pool.release();
    ASSERT_TRUE(waitUntil([&] { return !controller.isSegmentation3DOpening(id); }, 60000));
    // Exactly one delivery, although the action was asked for twice.
    ASSERT_EQ(controller.shown.size(), 1);
    EXPECT_EQ(controller.shown[0].seriesId, series.seriesInstanceUid);
    EXPECT_EQ(controller.shown[0].imageIds, series.imageIds);
    EXPECT_EQ(controller.shown[0].segmentationId, id);
    ASSERT_EQ(controller.shown[0].surfaces.size(), 1);
    EXPECT_EQ(controller.shown[0].surfaces[0].segmentIndex, 1);
    EXPECT_TRUE(openingMark(controller).isEmpty());
    // The contour belongs to segment 1 as well, so the number of surfaces could not show whether
    // it was rasterised. The voxels can: on slice 2 the outline covers 80 pixels and the painted
    // block only 35, so burning it in would add 45.
    EXPECT_EQ(*seg::SegmentationStateManager::instance().volumeLabelmapScalarData(id), painted);
    EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
}

TEST_F(Segmentation3DActionTest, AnEmptyLabelMapWithContoursIsRasterisedFirst)
{
    RecordingController controller;
    EXPECT_TRUE(velmora::test::launchAndReadLibrary(controller)) << "the library read never came back";
    const auto series = seriesOf(controller, files.front().seriesInstanceUid);
    const QString id = createSegmentation(series);
    addContour(id, series);

    controller.handleShowSegmentation3DClicked(id);
    ASSERT_TRUE(waitUntil([&] { return !controller.isSegmentation3DOpening(id); }, 60000));
    ASSERT_EQ(controller.shown.size(), 1);
    ASSERT_EQ(controller.shown[0].surfaces.size(), 1);
    const QList<int>& voxels = *seg::SegmentationStateManager::instance().volumeLabelmapScalarData(id);
    // The outline spans 12 - 2 = 10 columns and 10 - 2 = 8 rows, so of two opposite edges only one
    // counts. The count runs over the whole volume, so a contour spread to a second slice would
    // fail here.
    EXPECT_EQ(std::count(voxels.cbegin(), voxels.cend(), 1), 10 * 8);
    // The count alone does not tell where the voxels are. This is column 5, row 5 of slice 2,
    // index 5 + 16 * (5 + 32) = 597, inside the outline.
    EXPECT_EQ(voxels[5 + 16 * (5 + 16 * 2)], 1);
    EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
}

// Two ways to have nothing to show: a segmentation with neither voxels nor contours, which is
// found empty only after the chain has run, and an id that belongs to no series.
TEST_F(Segmentation3DActionTest, NothingToShowGivesTheInformationMessage)
{
    RecordingController controller;
    EXPECT_TRUE(velmora::test::launchAndReadLibrary(controller)) << "the library read never came back";
    const QString id = createSegmentation(seriesOf(controller, files.front().seriesInstanceUid));

    controller.handleShowSegmentation3DClicked(id);
    ASSERT_TRUE(waitUntil([&] { return !controller.isSegmentation3DOpening(id); }, 60000));
    EXPECT_TRUE(controller.shown.isEmpty());
    EXPECT_EQ(messages, QStringList{message("dialog.message.noSegmentation3dSurface")});
    EXPECT_TRUE(openingMark(controller).isEmpty());

    messages.clear();
    // An unknown id is answered within the call, so there is no wait before the checks.
    controller.handleShowSegmentation3DClicked(QStringLiteral("no-such-segmentation"));
    EXPECT_EQ(messages, QStringList{message("dialog.message.segmentationSeriesNotFound")});
    EXPECT_TRUE(openingMark(controller).isEmpty());
}

TEST_F(Segmentation3DActionTest, AFailedVolumeBuildClearsTheMark)
{
    // A stored segmentation of a series whose files are gone: its shell binds on the first 3D
    // request, and the volume build fails.
    velmora::test::DicomImageOptions options = velmora::test::ctOptions();
    // A uid of its own keeps this series apart from the one SetUp imported, whose files must stay.
    options.seriesInstanceUid = velmora::test::generateUid();
    const auto lost = velmora::test::writeDicomSeries(profile.path(QStringLiteral("lost")), options, 3, 2.5,
                                                      QStringLiteral("lost"));
    importFolder(QStringLiteral("lost"));
    // The row goes straight into the database, so the segmentation service does not know the
    // segmentation until restorePersistentSegmentations is called below.
    services::standalone::StandaloneSegmentationRecord row;
    row.segmentationId = QStringLiteral("SEG_lost");
    row.studyInstanceUid = lost.front().studyInstanceUid;
    row.seriesInstanceUid = lost.front().seriesInstanceUid;
    row.label = QStringLiteral("Lost");
    row.segmentListJson = QStringLiteral("[{\"label\":\"Segment 1\",\"segmentIndex\":1}]");
    row.createdAt = row.updatedAt = QDateTime::currentDateTime();
    ASSERT_TRUE(services::standalone::StandaloneDicomDatabase::instance().upsertSegmentation(row));

    // Gone before the launch, so no read ahead of the first images can hold them in memory.
    const QString managed = services::standalone::StandaloneDicomImportService::instance().managedDicomDir();
    // The library's managed copies lie at study/series/instance.dcm. Each removal must succeed, or
    // the build could still read a slice and the test would not reach the failure it is about.
    for (const auto& file : lost)
        ASSERT_TRUE(QFile::remove(managed + QLatin1Char('/') + file.studyInstanceUid + QLatin1Char('/')
                                  + file.seriesInstanceUid + QLatin1Char('/') + file.sopInstanceUid
                                  + QStringLiteral(".dcm")));
    RecordingController controller;
    EXPECT_TRUE(velmora::test::launchAndReadLibrary(controller)) << "the library read never came back";
    const auto series = seriesOf(controller, lost.front().seriesInstanceUid);
    // The library still lists all three images without their files. The request therefore gets
    // past the search for the series, and it is the volume build that fails.
    ASSERT_EQ(series.imageIds.size(), 3);
    ASSERT_EQ(services::SegmentationService::instance().restorePersistentSegmentations(
                  {{lost.front().studyInstanceUid, lost.front().seriesInstanceUid}}),
              1);

    velmora::test::HeldWorkPool pool; // the build's first step waits for the check of the mark
    ASSERT_TRUE(pool.isHeld()) << "the work pool's threads never came free";
    controller.handleShowSegmentation3DClicked(QStringLiteral("SEG_lost"));
    EXPECT_EQ(openingMark(controller), QStringLiteral("SEG_lost"));
    pool.release();
    ASSERT_TRUE(waitUntil([&] { return !controller.isSegmentation3DOpening(QStringLiteral("SEG_lost")); }, 60000));
    // The user is told once, and the mark is cleared on this path as it is after a success.
    EXPECT_EQ(messages, QStringList{message("dialog.message.segmentation3dPrepareFailed")});
    EXPECT_TRUE(openingMark(controller).isEmpty());
    EXPECT_TRUE(controller.shown.isEmpty());
}

TEST_F(Segmentation3DActionTest, ACancelledVolumeBuildClearsTheMark)
{
    // A stored row is used instead of createSegmentation, which would bind the segmentation to its
    // volume at once. A restored one still needs the volume when 3D is asked for, so the chain has
    // to wait for the build.
    services::standalone::StandaloneSegmentationRecord row;
    row.segmentationId = QStringLiteral("SEG_cancel");
    row.studyInstanceUid = files.front().studyInstanceUid;
    row.seriesInstanceUid = files.front().seriesInstanceUid;
    row.label = QStringLiteral("Cancelled");
    row.segmentListJson = QStringLiteral("[{\"label\":\"Segment 1\",\"segmentIndex\":1}]");
    row.createdAt = row.updatedAt = QDateTime::currentDateTime();
    ASSERT_TRUE(services::standalone::StandaloneDicomDatabase::instance().upsertSegmentation(row));

    RecordingController controller;
    EXPECT_TRUE(velmora::test::launchAndReadLibrary(controller)) << "the library read never came back";
    ASSERT_EQ(services::SegmentationService::instance().restorePersistentSegmentations(
                  {{files.front().studyInstanceUid, files.front().seriesInstanceUid}}),
              1);
    // The series' volume build is already running; it ends cancelled.
    QPromise<render::cache::IImageVolume> build;
    // The test holds the promise and so decides when the build ends. Once started, its future
    // counts as running until finish is called.
    build.start();
    QFuture<render::cache::IImageVolume> running = build.future();
    // Placed under the series' volume id before the click, so the request joins this build instead
    // of starting one of its own.
    render::cache::IImageVolumeCache::instance().putVolumeLoadObject(
        render::cache::seriesVolumeId(files.front().seriesInstanceUid), running);

    controller.handleShowSegmentation3DClicked(QStringLiteral("SEG_cancel"));
    EXPECT_EQ(openingMark(controller), QStringLiteral("SEG_cancel"));
    QCoreApplication::processEvents();
    // Still opening after a round of events: the chain waits for the build and has not given up.
    EXPECT_TRUE(controller.isSegmentation3DOpening(QStringLiteral("SEG_cancel")));
    // Cancelling only marks the future; finish is what ends it. It then finishes with no result to
    // read, and the chain has to take that as a failure.
    running.cancel();
    build.finish();
    ASSERT_TRUE(waitUntil([&] { return !controller.isSegmentation3DOpening(QStringLiteral("SEG_cancel")); }, 60000));
    // A cancelled build gives the same message as a failed one.
    EXPECT_EQ(messages, QStringList{message("dialog.message.segmentation3dPrepareFailed")});
    EXPECT_TRUE(openingMark(controller).isEmpty());
    EXPECT_TRUE(controller.shown.isEmpty());
}

} // namespace
