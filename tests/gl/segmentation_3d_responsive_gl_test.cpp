// Segmentation work on a large series (384 x 384 x 80) through the real controller, the series
// thumbnails rendered as the program renders them: opening the segmentation 3D window, "+" making
// a new label map, and the 3D window of a segmentation restored at the next start, whose voxels are
// read from its file. The work's pool part is held (every thread of the work pool taken) so it is
// known to be under way however fast the machine is: meanwhile its indicator shows and the event
// loop delivers a queued call; once let go, the work ends. The longest pause of a GUI-thread timer
// is printed for the reader. The series' files are written once for the suite.

#include "app/standalone/controllers/standalone_app_controller.h"
#include "app/standalone/controllers/standalone_app_controller_messages.h"
#include "data/dicom/future_utils.h"
#include "gl_test_support.h"
#include "render/cache/iimage_volume_cache.h"
#include "render/cache/volume_input.h"
#include "render/core/rendering_engine.h"
#include "render/core/volume_viewport.h"
#include "render/core/volume_viewport_3d.h"
#include "render/tools/stateManagement/segmentation/segmentation_events.h"
#include "render/tools/stateManagement/segmentation/segmentation_state_manager.h"
#include "services/segmentation_service.h"
#include "services/standalone/standalone_dicom_import_service.h"
#include "support/app_profile.h"
#include "support/controller_launch.h"
#include "support/dicom_factory.h"
#include "support/future_wait.h"
#include "support/gui_turns.h"
#include "support/mpr_brush_click.h"
#include "tool_service_gl_support.h"
#include "ui/center_view_panel.h"
#include "ui/segmentation_3d_window.h"
#include "ui/standalone_right_panel.h"
#include "ui/standalone_segmentation_panel_view.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTemporaryDir>
#include <QTimer>

#include <vtkCommand.h>
#include <vtkGenericOpenGLRenderWindow.h>
#include <vtkImageData.h>
#include <vtkImageMapper3D.h>
#include <vtkImageSlice.h>
#include <vtkVolume.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

namespace {

namespace seg = render::tools::stateManagement::segmentation;

// Large enough that work done on the GUI thread by mistake holds it for long (the printed pause
// shows it); the checks hold the pool work and do not depend on how long it takes.
constexpr int kSide = 384;
constexpr int kSlices = 80;

class Segmentation3DResponsiveGl : public ::testing::Test {
protected:
    static inline QTemporaryDir* seriesFolder = nullptr;

    static void SetUpTestSuite()
    {
        seriesFolder = new QTemporaryDir;
        velmora::test::DicomImageOptions options = velmora::test::ctOptions();
        options.rows = kSide;
        options.columns = kSide;
        options.pixelSpacing = std::array<double, 2>{0.7, 0.7};
        // Water in every slice: the file content does not matter here, only the series' size.
        options.pixelValues.assign(std::size_t(kSide) * kSide, 1024);
        velmora::test::writeDicomSeries(seriesFolder->filePath(QStringLiteral("ct")), options, kSlices, 1.0,
                                        QStringLiteral("ct"));
    }

    static void TearDownTestSuite()
    {
        delete seriesFolder;
        seriesFolder = nullptr;
    }

    velmora::test::AppProfile profile;
    QStringList messages;

    void SetUp() override
    {
        ASSERT_TRUE(profile.isValid());
        resetStores();
        velmora::test::recordDialogMessages(messages);
        ASSERT_TRUE(velmora::test::waitForFuture(
            services::standalone::StandaloneDicomImportService::instance().importPaths(
                {seriesFolder->filePath(QStringLiteral("ct"))}),
            300000));
    }

    void TearDown() override
    {
        app::standalone::controllers::setStandaloneDialogSeam({});
        services::SegmentationService::instance().waitForLabelmapSaves(60000);
        resetStores();
    }

    static void resetStores()
    {
        seg::SegmentationStateManager::instance().resetState();
        render::cache::IImageVolumeCache::instance().purgeCache();
    }

    static StandaloneSegmentationPanelView* panelOf(app::standalone::controllers::StandaloneAppController& controller)
    {
        return controller.browserWindow().rightPanel()->segmentationPanelView();
    }

    static QStringList mprCells() { return {"mpr-1-1", "mpr-2-1", "mpr-1-2"}; }

    // The three planes show the new label map from one image of its size, all zero; a brush click
    // at the centre of one plane then shows in that image, which every plane draws.
    static void expectOneLabelImageOnThePlanes(const QString& segmentationId)
    {
        vtkImageData* shared = nullptr;
        for (const QString& cell : mprCells()) {
            SCOPED_TRACE(cell.toStdString());
            VolumeViewport* plane = RenderingEngine::instance()->getVolumeViewport(cell);
            ASSERT_NE(plane, nullptr);
            vtkImageData* image = plane->labelmapOverlayImage(segmentationId);
            ASSERT_NE(image, nullptr) << "no label map on the plane";
            ASSERT_NE(plane->labelmapOverlaySlice(segmentationId), nullptr);
            EXPECT_EQ(plane->labelmapOverlaySlice(segmentationId)->GetMapper()->GetInputDataObject(0, 0), image);
            if (!shared)
                shared = image;
            EXPECT_EQ(image, shared) << "a copy of the label map of its own";
        }
        int d[3] = {0, 0, 0};
        shared->GetDimensions(d);
        ASSERT_EQ((std::array<int, 3>{d[0], d[1], d[2]}), (std::array<int, 3>{kSide, kSide, kSlices}));
        const auto* labels = static_cast<const int*>(shared->GetScalarPointer());
        ASSERT_NE(labels, nullptr);
        const std::int64_t centre = kSide / 2 + kSide * (kSide / 2 + std::int64_t(kSide) * (kSlices / 2));
        EXPECT_EQ(labels[0], 0);
        EXPECT_EQ(labels[centre], 0);

        // A plane whose render window has no size yet takes no click: nothing is painted then.
        ASSERT_TRUE(velmora::test::waitUntil([] { return velmora::test::clickMprBrushAtCentre(mprCells().front()); },
                                             60000))
            << "the plane never took the brush";
        const QList<int>* painted = seg::SegmentationStateManager::instance().volumeLabelmapScalarData(segmentationId);
        ASSERT_NE(painted, nullptr);
        const auto first = std::find_if(painted->cbegin(), painted->cend(), [](int v) { return v > 0; });
        ASSERT_NE(first, painted->cend()) << "the brush painted nothing";
        const qsizetype at = first - painted->cbegin();
        for (const QString& cell : mprCells())
            EXPECT_EQ(RenderingEngine::instance()->getVolumeViewport(cell)->labelmapOverlayImage(segmentationId), shared)
                << cell.toStdString();
        EXPECT_EQ(labels[at], *first) << "the stroke is not on the planes";
    }

    // Every new stack image of the label map shares one zero slice until it is painted.
    static bool stackImagesShareOneZeroSlice(const QString& segmentationId)
    {
        auto& state = seg::SegmentationStateManager::instance();
        const QList<QString> images = state.getLabelmapImageIds(segmentationId);
        if (images.size() != kSlices)
            return false;
        const QList<int>* first = state.stackLabelmapScalarData(segmentationId, images.front());
        const QList<int>* last = state.stackLabelmapScalarData(segmentationId, images.back());
        return first && last && first->isSharedWith(*last) && first->size() == kSide * kSide;
    }
};

TEST_F(Segmentation3DResponsiveGl, ALargeLabelMapOpensItsWindowWhileTheWindowAnswers)
{
    {
        app::standalone::controllers::StandaloneAppController controller(qApp);
        ASSERT_TRUE(velmora::test::launchAndReadLibrary(controller)) << "the library read never came back";
        const services::models::DisplaySet series = velmora::test::lastLibrarySeries(controller);
        ASSERT_EQ(series.imageIds.size(), kSlices);
        const QString segmentationId = QStringLiteral("SEG_large");
        ASSERT_TRUE(velmora::test::createLocalSegmentation(series, segmentationId));

        // Two segments: a ball of radius 90 voxels, cut by the first and last slices, and a slab
        // across nearly the whole section.
        auto& state = seg::SegmentationStateManager::instance();
        const std::array<int, 3> d = state.volumeLabelmapData(segmentationId)->dimensions;
        ASSERT_EQ(d, (std::array<int, 3>{kSide, kSide, kSlices}));
        QList<int>* voxels = state.mutableVolumeLabelmapScalarData(segmentationId);
        for (int k = 0; k < d[2]; ++k)
            for (int j = 0; j < d[1]; ++j)
                for (int i = 0; i < d[0]; ++i) {
                    const int di = i - kSide / 2, dj = j - kSide / 2, dk = k - kSlices / 2;
                    int label = di * di + dj * dj + dk * dk <= 90 * 90 ? 1 : 0;
                    if (k >= 5 && k < 15 && i > 20 && i < kSide - 20 && j > 20 && j < kSide - 20)
                        label = 2;
                    (*voxels)[i + d[0] * (j + std::int64_t(d[1]) * k)] = label;
                }
        state.triggerSegmentationDataModified(segmentationId, {}, std::nullopt);
        // The volume stays cached from the segmentation's creation: only the window's own work is timed.
        ASSERT_TRUE(render::cache::IImageVolumeCache::instance().getVolume(
            render::cache::seriesVolumeId(series.seriesInstanceUid)));
        for (int n = 0; n < 20; ++n)
            QApplication::processEvents();

        // The chain's label-map scan and surfaces wait for the pool; the card shows the opening.
        velmora::test::HeldWorkPool pool;
        ASSERT_TRUE(pool.isHeld());
        // Counted once the pool is held: taking it waits for the work already on it.
        velmora::test::GuiTurns turns;
        controller.handleShowSegmentation3DClicked(segmentationId);
        EXPECT_TRUE(velmora::test::answersWhile([&] {
            return controller.isSegmentation3DOpening(segmentationId) && !controller.segmentation3DView();
        })) << "the window did not answer while the surfaces were prepared";
        pool.release();
        // The window then makes its meshes on the pool behind its spinner. That stage is not held:
        // the steps that show the window run on the pool too, and a second hold would stop them.
        Segmentation3DWindow* window = nullptr;
        ASSERT_TRUE(velmora::test::waitUntilWhileWorking([&] {
            window = controller.segmentation3DView();
            return window && window->isVisible();
        })) << "the window never showed";
        Segmentation3DViewportWidget* view = window->viewportWidget();
        ASSERT_TRUE(velmora::test::waitUntilWhileWorking(
            [&] {
                return !view->loadingSpinner()->isVisible() && !controller.isSegmentation3DOpening(segmentationId)
                       && view->volumeViewport()->surfaceActorKeys().size() == 2;
            }))
            << "the surfaces never arrived";
        // One more turn of the timer, so a pause that ended with the surfaces is counted too.
        const int seen = turns.turns;
        ASSERT_TRUE(velmora::test::waitUntil([&] { return turns.turns > seen; }));
        std::printf("segmentation 3D window opened: longest GUI pause %lld ms\n", static_cast<long long>(turns.longest));
        EXPECT_TRUE(window->viewportWidget()->statusLine()->isHidden());
        VolumeViewport3D* viewport = window->viewportWidget()->volumeViewport();
        // Only the surfaces are drawn; the series volume is bound but hidden.
        ASSERT_NE(viewport->volumeActor(), nullptr);
        EXPECT_FALSE(viewport->volumeActor()->GetVisibility());
        const QImage shot = velmora::test::gl::grabFromScreen(*window, [](const QImage&) { return true; });
        velmora::test::gl::saveScreenshot(shot, QStringLiteral("segmentation_3d_large"));
        EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
    }
}

// Turns of the event loop counted by a zero timer (one tick per pass over the posted events) from
// the step that adds the new segmentation until each MPR plane has drawn its label map, and what
// the planes show at each: the turn of each plane's first render with the label map on it, and
// every turn at which some planes had it and others not.
class PlaneTurns {
public:
    explicit PlaneTurns(const QStringList& cells)
        : added(RenderingEngine::instance()->eventTarget().addEventListener<seg::SegmentationAddedEvent>(
              [this](const seg::SegmentationAddedEvent&) { timer.start(0); }))
    {
        for (const QString& cell : cells) {
            VolumeViewport* plane = RenderingEngine::instance()->getVolumeViewport(cell);
            planes.push_back(plane);
            observers.push_back(plane->renderWindow()->AddObserver(vtkCommand::EndEvent, this, &PlaneTurns::rendered));
        }
        QObject::connect(&timer, &QTimer::timeout, [this] {
            ++turn;
            int showing = 0;
            for (VolumeViewport* plane : planes)
                showing += showsNewLabelMap(plane) ? 1 : 0;
            if (showing > 0 && showing < int(planes.size()))
                ++halfTurns;
        });
    }
    ~PlaneTurns()
    {
        for (std::size_t i = 0; i < planes.size(); ++i)
            planes[i]->renderWindow()->RemoveObserver(observers[i]);
    }
    PlaneTurns(const PlaneTurns&) = delete;
    PlaneTurns& operator=(const PlaneTurns&) = delete;

    std::vector<int> firstRenderTurns() const
    {
        std::vector<int> turns;
        for (VolumeViewport* plane : planes)
            turns.push_back(firstRender.count(plane) ? firstRender.at(plane) : -1);
        return turns;
    }
    int turn = 0;
    int halfTurns = 0;

private:
    static bool showsNewLabelMap(VolumeViewport* plane)
    {
        const auto segmentations = services::SegmentationService::instance().segmentations();
        return segmentations.size() == 1 && plane->hasLabelmapOverlayActor(segmentations.front().segmentationId);
    }
    void rendered(vtkObject* window, unsigned long, void*)
    {
        for (VolumeViewport* plane : planes) {
            if (plane->renderWindow() == window && showsNewLabelMap(plane) && !firstRender.count(plane))
                firstRender[plane] = turn;
        }
        if (firstRender.size() == planes.size())
            timer.stop();
    }

    std::vector<VolumeViewport*> planes;
    std::vector<unsigned long> observers;
    std::map<VolumeViewport*, int> firstRender;
    QTimer timer;
    render::events::RenderEventTarget::Subscription added;
};

// "+" in View and in MPR mode: the series volume and its zero label map are made on the pool while
// the panel shows its processing row, and the event loop keeps turning; the new card comes in one
// step with its label map on the cells that show the series: the grid's cell, or the three MPR
// planes drawing from one image (a copy of the label map per plane held the window for seconds).
// A brush click on one plane then shows on all three.
TEST_F(Segmentation3DResponsiveGl, PlusOnALargeSeriesShowsItsIndicatorWhileTheWindowAnswers)
{
    struct Case {
        const char* name;
        bool mpr;
    };
    for (const Case& c : {Case{"View mode", false}, Case{"MPR mode", true}}) {
        SCOPED_TRACE(c.name);
        // The volume stays cached from the row before: MPR builds it once for the suite.
        seg::SegmentationStateManager::instance().resetState();
        // Groups as the program's first start builds them, whatever earlier tests of the program left:
        // the MPR brush lives in the service's MPR group.
        ASSERT_TRUE(velmora::test::gl::startToolServiceWithFreshGroups());
        app::standalone::controllers::StandaloneAppController controller(qApp);
        ASSERT_TRUE(velmora::test::launchAndReadLibrary(controller)) << "the library read never came back";
        const services::models::DisplaySet series = velmora::test::lastLibrarySeries(controller);
        ASSERT_EQ(series.imageIds.size(), kSlices);
        controller.handleDisplaySetClicked(series);
        CenterViewPanel* center = controller.browserWindow().centerViewPanel();
        ASSERT_TRUE(velmora::test::waitUntil(
            [&] { return center->getDefaultModeViewportSeriesId(1, 1) == series.seriesInstanceUid; }, 60000));
        controller.syncDefaultViewportSelection(1, 1, true);
        const QString volumeId = render::cache::seriesVolumeId(series.seriesInstanceUid);
        if (c.mpr) {
            controller.handleMprModeChanged(true);
            ASSERT_TRUE(velmora::test::waitUntilWhileWorking(
                [&] {
                    for (const QString& cell : mprCells()) {
                        VolumeViewport* plane = RenderingEngine::instance()->getVolumeViewport(cell);
                        if (!plane || plane->volumeId() != volumeId || !plane->getImageData())
                            return false;
                    }
                    return true;
                }))
                << "the MPR planes never showed the series";
        }
        StandaloneSegmentationPanelView* panel = panelOf(controller);
        ASSERT_FALSE(panel->isProcessing());

        std::unique_ptr<PlaneTurns> planeTurns = c.mpr ? std::make_unique<PlaneTurns>(mprCells()) : nullptr;
        // The volume and its zero label map wait for the pool; the processing row shows.
        velmora::test::HeldWorkPool pool;
        ASSERT_TRUE(pool.isHeld());
        // Counted once the pool is held: taking it waits for the work already on it.
        velmora::test::GuiTurns turns;
        controller.handleCreateSegmentationClicked();
        EXPECT_TRUE(panel->isProcessing()) << "no sign of the work from the click on";
        EXPECT_TRUE(velmora::test::answersWhile([&] {
            return panel->isProcessing() && services::SegmentationService::instance().segmentations().isEmpty();
        })) << "the window did not answer while the label map was made";
        pool.release();
        ASSERT_TRUE(velmora::test::waitUntilWhileWorking(
            [&] {
                return services::SegmentationService::instance().segmentations().size() == 1 && !panel->isProcessing();
            }))
            << "the segmentation never came";
        std::printf("\"+\" in %s on %dx%dx%d: longest GUI pause %lld ms\n", c.name, kSide, kSide, kSlices,
                    static_cast<long long>(turns.longest));
        const QString id = services::SegmentationService::instance().segmentations().front().segmentationId;
        const auto* labelmap = seg::SegmentationStateManager::instance().volumeLabelmapData(id);
        ASSERT_NE(labelmap, nullptr);
        EXPECT_EQ(labelmap->dimensions, (std::array<int, 3>{kSide, kSide, kSlices}));
        EXPECT_EQ(labelmap->referencedVolumeId, volumeId);
        EXPECT_TRUE(stackImagesShareOneZeroSlice(id));
        EXPECT_EQ(panel->cardRow(id), 0) << "the new card is listed";
        if (c.mpr) {
            // The planes take the label map in one step; each then draws it in a turn of its own,
            // so the window answers between the three first renders.
            ASSERT_TRUE(velmora::test::waitUntil([&] {
                const std::vector<int> first = planeTurns->firstRenderTurns();
                return std::find(first.begin(), first.end(), -1) == first.end();
            })) << "a plane never drew the new label map";
            const std::vector<int> first = planeTurns->firstRenderTurns();
            EXPECT_EQ(std::set<int>(first.begin(), first.end()).size(), first.size())
                << "planes drew the new label map in one turn: " << first[0] << " " << first[1] << " " << first[2];
            EXPECT_EQ(planeTurns->halfTurns, 0) << "turns with the label map on some planes only";
            planeTurns.reset();
            expectOneLabelImageOnThePlanes(id);
        }
        else
            EXPECT_TRUE(RenderingEngine::instance()
                            ->getViewport(center->getDefaultModeViewportId(1, 1))
                            ->hasLabelmapOverlayActor(id));
        EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
        // Its stored row would come back as a second card at the next row's start.
        ASSERT_TRUE(services::SegmentationService::instance().waitForLabelmapSaves(60000));
        EXPECT_TRUE(services::SegmentationService::instance().deleteSegmentation(id));
    }
}

// The next start: a segmentation painted and saved in the first run opens its 3D window, its voxels
// read from its file (for its 3D view, or as its series came back into its cell) and bound on the
// pool while the window answers.
TEST_F(Segmentation3DResponsiveGl, ARestoredSegmentationOpensIts3DWindowWhileTheWindowAnswers)
{
    const QString segmentationId = QStringLiteral("SEG_restored");
    {
        app::standalone::controllers::StandaloneAppController first(qApp);
        ASSERT_TRUE(velmora::test::launchAndReadLibrary(first)) << "the library read never came back";
        const services::models::DisplaySet series = velmora::test::lastLibrarySeries(first);
        ASSERT_TRUE(velmora::test::createLocalSegmentation(series, segmentationId));
        // A ball of radius 40 voxels, painted and saved as a stroke would be.
        auto& state = seg::SegmentationStateManager::instance();
        QList<int>* voxels = state.mutableVolumeLabelmapScalarData(segmentationId);
        ASSERT_NE(voxels, nullptr);
        for (int k = 1; k < kSlices - 1; ++k)
            for (int j = kSide / 2 - 40; j <= kSide / 2 + 40; ++j)
                for (int i = kSide / 2 - 40; i <= kSide / 2 + 40; ++i) {
                    const int di = i - kSide / 2, dj = j - kSide / 2, dk = k - kSlices / 2;
                    if (di * di + dj * dj + dk * dk <= 40 * 40)
                        (*voxels)[i + kSide * (j + std::int64_t(kSide) * k)] = 1;
                }
        services::SegmentationService::instance().requestAutosavePlaceholder(
            {segmentationId, QStringLiteral("stack-1-1"), QStringLiteral("CircularBrush"), 1});
        ASSERT_TRUE(services::SegmentationService::instance().waitForLabelmapSaves(300000));
    }
    resetStores();

    app::standalone::controllers::StandaloneAppController controller(qApp);
    ASSERT_TRUE(velmora::test::launchAndReadLibrary(controller)) << "the library read never came back";
    ASSERT_TRUE(services::SegmentationService::instance().hasSegmentation(segmentationId));
    ASSERT_EQ(seg::SegmentationStateManager::instance().volumeLabelmapData(segmentationId), nullptr);
    StandaloneSegmentationPanelView* panel = panelOf(controller);
    // The voxels' read from the file and the 3D preparation wait for the pool.
    velmora::test::HeldWorkPool pool;
    ASSERT_TRUE(pool.isHeld());
    for (int n = 0; n < 20; ++n)
        QApplication::processEvents();
    // Counted once the pool is held: taking it waits for the work already on it.
    velmora::test::GuiTurns turns;
    controller.handleShowSegmentation3DClicked(segmentationId);
    EXPECT_TRUE(controller.isSegmentation3DOpening(segmentationId)) << "no sign of the 3D view being prepared";
    EXPECT_TRUE(velmora::test::answersWhile([&] { return controller.isSegmentation3DOpening(segmentationId); }))
        << "the window did not answer while the voxels were read and the 3D view prepared";
    pool.release();
    ASSERT_TRUE(velmora::test::waitUntilWhileWorking(
        [&] {
            Segmentation3DWindow* window = controller.segmentation3DView();
            return window && window->isVisible() && !controller.isSegmentation3DOpening(segmentationId)
                   && window->viewportWidget()->volumeViewport()->surfaceActorKeys().size() == 1;
        }))
        << "the surface never arrived";
    std::printf("restored segmentation 3D window: longest GUI pause %lld ms\n", static_cast<long long>(turns.longest));
    EXPECT_FALSE(panel->isProcessing());
    EXPECT_TRUE(stackImagesShareOneZeroSlice(segmentationId));
    EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
}

} // namespace
