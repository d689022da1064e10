// The segmentation tab end to end through the real main window, as a new user tries it: a CT
// series imported, the segmentation tab opened, a segmentation created, "Brush" picked in the side
// tool panel and a stroke painted with QTest mouse events in the stack cell, a segment renamed,
// hidden and shown, the segmentation exported (read back with nibabel), the program closed. A
// second start on the same data folder lists the segmentation and draws the painted voxels again
// without a click; hidden by the cell's button and applied again, it draws them the same
// (framebuffer probe). Only the dialogs answer through the controller's seam.
#include "gl_test_support.h"
#include "tool_service_gl_support.h"

#include "app/standalone/controllers/standalone_app_controller.h"
#include "app/standalone/controllers/standalone_app_controller_messages.h"
#include "render/cache/iimage_cache.h"
#include "render/cache/iimage_volume_cache.h"
#include "render/core/rendering_engine.h"
#include "render/core/stack_viewport.h"
#include "render/tools/stateManagement/segmentation/config/segmentation_color.h"
#include "render/tools/stateManagement/segmentation/segmentation_state_manager.h"
#include "services/language_service.h"
#include "services/segmentation_service.h"
#include "ui/center_tool_panel.h"
#include "ui/center_view_panel.h"
#include "ui/standalone_right_panel.h"
#include "ui/standalone_segmentation_panel_view.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>
#include <QFutureWatcher>
#include <QJsonArray>
#include <QJsonObject>
#include <QLineEdit>
#include <QListView>
#include <QTest>
#include <QToolButton>

#include "services/segmentation_fixture.h"
#include "support/app_profile.h"
#include "support/future_wait.h"
#include "support/controller_launch.h"
#include "support/series_thumbnails.h"

using app::standalone::controllers::StandaloneAppController;
using velmora::test::waitUntil;
namespace seg = render::tools::stateManagement::segmentation;
namespace gl = velmora::test::gl;

namespace {

// A pointer move delivered to the widget itself: a moved X cursor would reach whatever window
// lies on top.
void hover(QWidget* widget, const QPoint& pos)
{
    // No button is held, so the widget sees a plain hover and not a drag. sendEvent() delivers
    // before it returns, which the event on the stack needs.
    QMouseEvent move(QEvent::MouseMove, QPointF(pos), widget->mapToGlobal(QPointF(pos)), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    QCoreApplication::sendEvent(widget, &move);
}

using Service = services::SegmentationService;

// Gives the colour expected where a label is laid over a picture. For a channel of 1.0 at alpha
// 0.5 over 100 it is 127.5 + 50 = 177.5, rounded to 178. The table's own alpha in rgba[3] is not
// applied here; callers work it into the alpha argument.
QColor blend(const std::array<double, 4>& rgba, double alpha, QColor under)
{
    auto channel = [&](double c, int u) { return int(std::lround(c * 255.0 * alpha + u * (1.0 - alpha))); };
    return QColor(channel(rgba[0], under.red()), channel(rgba[1], under.green()), channel(rgba[2], under.blue()));
}

// Each channel may differ by the tolerance on its own, which leaves room for rounding and blending
// on the way to the screen.
bool near(QColor a, QColor b, int tolerance = 14)
{
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

// Turns a colour into text for the failure messages.
std::string text(QColor c)
{
    return QStringLiteral("(%1, %2, %3)").arg(c.red()).arg(c.green()).arg(c.blue()).toStdString();
}

// Runs the whole program on a private data folder that lasts for the test, so quit() and a second
// start() meet the same files. The in-memory stores are shared by the process and are emptied
// around each run. The controller is declared after the profile and so is destroyed before the
// folder goes.
class SegmentationPanelEndToEnd : public ::testing::Test {
protected:
    // Nothing here looks at the series thumbnails.
    velmora::test::SeriesThumbnails thumbnails{false};
    velmora::test::AppProfile profile;
    std::unique_ptr<StandaloneAppController> controller;
    QList<QString> messages;
    // Read when the program asks for a path, not when the dialog seam is installed, so a test can
    // set it just before exporting.
    QString savePath;

    void SetUp() override
    {
        ASSERT_TRUE(profile.isValid());
        // The export message is compared with its English wording.
        services::LanguageService::instance().applyConfiguredLanguage(QStringLiteral("en"));
        resetStores();
        gl::dropToolServiceGroups();
        app::standalone::controllers::StandaloneDialogSeam seam;
        // The dialog answers capture this fixture, so they must be removed in TearDown() before it
        // is destroyed.
        seam.showMessage = [this](auto, const QString&, const QString& message) { messages.append(message); };
        seam.confirm = [](const QString&, const QString&) { return true; };
        seam.chooseSaveFilePath = [this](const QString&, const QString&) { return savePath; };
        app::standalone::controllers::setStandaloneDialogSeam(seam);
    }

    void TearDown() override
    {
        // The controller goes first, while the dialog answers and the stores it may still use are
        // in place. If the test has already quit, this does nothing.
        quit();
        app::standalone::controllers::setStandaloneDialogSeam({});
        gl::dropToolServiceGroups();
        resetStores();
    }

    // Clears memory only; files in the profile folder stay.
    static void resetStores()
    {
        seg::SegmentationStateManager::instance().resetState();
        render::cache::IImageVolumeCache::instance().purgeCache();
        render::cache::IImageCache::instance().purgeCache();
    }

    // Starts the program on the profile's data folder and waits until cell (1, 1) shows a picture.
    void start()
    {
        // Groups as the program's first start builds them, whatever earlier tests left.
        ASSERT_TRUE(gl::startToolServiceWithFreshGroups());
        controller = std::make_unique<StandaloneAppController>(qApp);
        EXPECT_TRUE(velmora::test::launchAndReadLibrary(*controller)) << "the library read never came back";
        // A fixed size, set before the window is shown, keeps the layout the same for the pointer
        // positions used later.
        controller->browserWindow().resize(1500, 900);
        ASSERT_TRUE(gl::showAndWait(controller->browserWindow()));
        controller->browserWindow().activateWindow();
        // The inline rename takes keyboard input, so the window has to be active. The picture in
        // the cell is not awaited here; the test does that after each start.
        ASSERT_TRUE(QTest::qWaitForWindowActive(&controller->browserWindow(), velmora::test::kShortestStateDeadlineMs)) << "the window never became active";
    }

    // Leaves as the program does at quit: pending saves finish, the window goes, nothing of the
    // run stays in memory.
    void quit()
    {
        if (!controller)
            return;
        // The second start reads the labelmap from disk, so its save has to be complete before the
        // controller is destroyed.
        EXPECT_TRUE(Service::instance().waitForLabelmapSaves(60000));
        controller.reset();
        // Objects handed to deleteLater() would otherwise wait for an event loop; they are
        // destroyed here, before the stores are emptied.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        gl::dropToolServiceGroups();
        // With memory empty, whatever the next start shows must have come from the data folder.
        resetStores();
    }

    // Looked up on each call, because a restart replaces the viewport. It can be null until the
    // layout exists, so the waits test it first.
    StackViewport* cell() const { return RenderingEngine::instance()->getStackViewport(QStringLiteral("stack-1-1")); }
    StandaloneRightPanel* right() const { return controller->browserWindow().rightPanel(); }
    StandaloneSegmentationPanelView* panel() const { return right()->segmentationPanelView(); }
    // A list view receives its mouse events on its viewport, and item rectangles are in that
    // widget's coordinates.
    QWidget* listViewport() const { return panel()->cardList()->viewport(); }

    // Takes the controller's work as finished once it has no future watchers left among its
    // children. Watchers removed by deleteLater() would linger in the list, so each try carries
    // out the pending deletions first.
    bool waitForWatchers()
    {
        return waitUntil([&] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return controller->findChildren<QFutureWatcherBase*>().isEmpty();
        }, 60000);
    }

    // Asks the list's own delegate for the layout of the card in its present state, so clicks land
    // where the buttons are at that moment. The id has to be in the list.
    SegmentationCardRects rectsOf(const QString& id) const
    {
        const QModelIndex index = panel()->cardList()->model()->index(panel()->cardRow(id), 0);
        return SegmentationListDelegate::buildRects(
            SegmentationListDelegate::cardRect(panel()->cardList()->visualRect(index)),
            SegmentationListDelegate::previewOf(index), SegmentationListDelegate::cardStateOf(index));
    }
    // An action the card does not offer at the moment gives an empty rectangle.
    QRect actionRect(const QString& id, SegmentationHitAction action) const
    {
        for (const auto& [a, rect] : rectsOf(id).actionRects) {
            if (a == action)
                return rect;
        }
        return {};
    }
    // Searches by segment index, not by position in the card.
    QRect segmentRow(const QString& id, int index) const
    {
        for (const auto& [i, rect] : rectsOf(id).segmentRows) {
            if (i == index)
                return rect;
        }
        return {};
    }
    void clickList(const QPoint& pos)
    {
        // The pointer arrives before the press, as with a real mouse, so the hover state matches
        // the clicked place.
        hover(listViewport(), pos);
        QTest::mouseClick(listViewport(), Qt::LeftButton, Qt::NoModifier, pos);
    }

    // Pending events are run before rendering so that the picture includes the latest changes, and
    // again before it is copied from the widget.
    QImage grabCell()
    {
        for (int i = 0; i < 3; ++i)
            QApplication::processEvents();
        cell()->render();
        QApplication::processEvents();
        return cell()->grab().toImage();
    }
};

} // namespace

// Follows one segmentation through painting, renaming, hiding, exporting and a restart. The voxels
// and the name noted on the way are what the exported file and the second start are measured
// against.
TEST_F(SegmentationPanelEndToEnd, PaintRenameExportAndFindItAgainAfterARestart)
{
    const auto files = velmora::test::writeCtSeries(profile.path(QStringLiteral("source/ct")), 8);
    start();
    controller->importSelectedPaths({profile.path(QStringLiteral("source"))});
    // The import runs in the background; the library is read only once its watchers are gone.
    ASSERT_TRUE(waitForWatchers());
    ASSERT_EQ(controller->libraryGroups().size(), 1);
    const auto series = controller->libraryGroups().front().displaySets.front();
    ASSERT_TRUE(waitUntil([&] { return cell() && !cell()->getRenderedImageId().isEmpty(); }, 30000));
    controller->syncDefaultViewportSelection(1, 1, true);

    // The segmentation tab, by its caption.
    StandaloneRightPanelTabs* tabs = right()->tabs();
    QTest::mouseClick(tabs, Qt::LeftButton, Qt::NoModifier, tabs->tabRect(StandaloneRightPanel::kSegmentationTab).center());
    ASSERT_EQ(right()->currentTab(), StandaloneRightPanel::kSegmentationTab);

    QTest::mouseClick(panel()->createSegmentationButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return Service::instance().segmentations().size() == 1; }, 60000));
    ASSERT_TRUE(waitForWatchers());
    const QString id = Service::instance().segmentations().front().segmentationId;
    ASSERT_GE(panel()->cardRow(id), 0);

    // "Brush" in the side tool panel, then one stroke across the middle of the cell.
    QWidget* brushButton = controller->browserWindow().centerViewPanel()->toolPanelWidget()->buttonForTool(QStringLiteral("brush"));
    ASSERT_NE(brushButton, nullptr);
    QTest::mouseClick(brushButton, Qt::LeftButton, Qt::NoModifier, brushButton->rect().center());
    ASSERT_EQ(controller->currentPrimaryToolButtonId(), QStringLiteral("brush"));
    controller->handleSegmentationBrushSizeChanged(2); // a small brush: the stroke stays a band
    // Taken with the tool chosen but nothing painted, this is the background for the blending
    // check and the reference for untouched pixels.
    const QImage before = grabCell();
    const QPoint centre = cell()->rect().center();
    QTest::mouseMove(cell(), centre - QPoint(30, 0));
    QTest::mousePress(cell(), Qt::LeftButton, Qt::NoModifier, centre - QPoint(30, 0));
    // Six moves in steps of 10 continue the stroke from 30 pixels left of the centre to 30 right
    // of it. Step 0 passes the centre, which is why the colour is probed there.
    for (int step = -20; step <= 30; step += 10)
        QTest::mouseMove(cell(), centre + QPoint(step, 0));
    QTest::mouseRelease(cell(), Qt::LeftButton, Qt::NoModifier, centre + QPoint(30, 0));
    // Points into the state manager's own data, so it is valid only while the segmentation stays
    // loaded. The voxels are copied into the JSON list before the program quits.
    const QList<int>* voxels = seg::SegmentationStateManager::instance().volumeLabelmapScalarData(id);
    ASSERT_NE(voxels, nullptr);
    const auto dims = seg::SegmentationStateManager::instance().volumeLabelmapData(id)->dimensions;
    QJsonArray painted;
    for (qsizetype i = 0; i < voxels->size(); ++i) {
        if (voxels->at(i) != 0) {
            // x runs fastest, then y, then z. In a 10 by 20 slice, index 437 gives x = 7, y = 43 %
            // 20 = 3 and z = 437 / 200 = 2. The slice size is multiplied as qsizetype to keep it
            // out of int range trouble.
            const int x = int(i % dims[0]);
            const int y = int((i / dims[0]) % dims[1]);
            const int z = int(i / (qsizetype(dims[0]) * dims[1]));
            painted.append(QJsonArray{x, y, z, voxels->at(i)});
        }
    }
    ASSERT_FALSE(painted.isEmpty()) << "the stroke painted nothing";
    const QImage after = grabCell();
    gl::saveScreenshot(after, QStringLiteral("segmentation_painted"));
    const auto table = seg::config::defaultColorLUT();
    const QColor under = before.pixelColor(centre);
    // Segment 1 is drawn with its table alpha, held between 0 and 1, at half strength over the
    // picture seen before the stroke.
    const QColor want = blend(table[1], std::clamp(table[1][3], 0.0, 1.0) * 0.5, under);
    EXPECT_TRUE(near(after.pixelColor(centre), want)) << text(after.pixelColor(centre)) << " expected " << text(want);
    // The stroke is horizontal, so a point a quarter of the cell's height below it must keep
    // exactly its earlier colour.
    const QPoint away = centre + QPoint(0, cell()->height() / 4);
    EXPECT_EQ(after.pixelColor(away), before.pixelColor(away)) << "far from the stroke nothing is painted";
    // The voxel count over all slices stays under half of one slice, which rules out a stroke that
    // filled the picture.
    EXPECT_LT(painted.size(), qsizetype(dims[0]) * dims[1] / 2);

    // Rename segment 1 inline, hide it and show it again.
    hover(listViewport(), segmentRow(id, 1).center());
    clickList(actionRect(id, SegmentationHitAction::RenameSegment).center());
    ASSERT_NE(panel()->inlineRenameEditor(), nullptr);
    panel()->inlineRenameEditor()->setText(QStringLiteral("Tumour"));
    // Return commits the text; the new label must reach the service and not just the list.
    QTest::keyClick(panel()->inlineRenameEditor(), Qt::Key_Return);
    EXPECT_EQ(Service::instance().segmentations().front().segments.front().label, QStringLiteral("Tumour"));
    // Leaves the row and comes back, so the list gets a fresh hover after the editor has closed.
    hover(listViewport(), QPoint(2, 2));
    hover(listViewport(), segmentRow(id, 1).center());
    clickList(actionRect(id, SegmentationHitAction::ToggleSegmentVisibility).center());
    EXPECT_FALSE(Service::instance().segmentations().front().segments.front().visible);
    // One pixel lower than the last position, so this is a real change of place and not a repeated
    // move to the same point.
    hover(listViewport(), segmentRow(id, 1).center() + QPoint(0, 1));
    clickList(actionRect(id, SegmentationHitAction::ToggleSegmentVisibility).center());
    EXPECT_TRUE(Service::instance().segmentations().front().segments.front().visible);
    hover(listViewport(), segmentRow(id, 1).center() + QPoint(0, 2));
    QCoreApplication::processEvents();
    gl::saveScreenshot(controller->browserWindow().grab().toImage(), QStringLiteral("segmentation_panel"));

    // Export through the card's button; nibabel reads the voxels and the name back.
    savePath = profile.path(QStringLiteral("exported"));
    clickList(actionRect(id, SegmentationHitAction::ExportSegmentation).center());
    ASSERT_TRUE(waitForWatchers());
    ASSERT_FALSE(messages.isEmpty());
    EXPECT_EQ(messages.back(), QStringLiteral("Exported: ") + savePath + QStringLiteral(".nii"));
    // Compares the grid size and the painted voxels, as x, y, z and label value, with what the
    // file holds. The second check looks for the new name under label 1.
    const QJsonObject voxelCheck{{"kind", "voxels"},
                                 {"file", savePath + QStringLiteral(".nii")},
                                 {"dims", QJsonArray{dims[0], dims[1], dims[2]}},
                                 {"expected", painted}};
    const QJsonObject labelCheck{{"kind", "labels"},
                                 {"file", savePath + QStringLiteral(".nii")},
                                 {"labels", QJsonObject{{"1", "Tumour"}}}};
    const auto check =
        velmora::test::runNiftiCheck(QJsonObject{{"checks", QJsonArray{voxelCheck, labelCheck}}}, profile.path(QString()));
    // The external check reports through its exit code; its output is printed only on failure.
    EXPECT_EQ(check.exitCode, 0) << check.output.toStdString();

    // Quit and start again on the same data folder: the series comes back with its segmentation
    // drawn. Hidden by the cell's button and shown again by the card's Apply, it looks the same.
    quit();
    start();
    ASSERT_TRUE(waitUntil([&] { return cell() && !cell()->getRenderedImageId().isEmpty(); }, 30000));
    controller->syncDefaultViewportSelection(1, 1, true);
    right()->selectSegmentationTab();
    // Nothing was created in this run, so the card can only come from the stored data.
    ASSERT_EQ(panel()->cardRow(id), 0) << "the stored segmentation is listed";
    ASSERT_TRUE(waitForWatchers());
    // The overlay has to appear without a click on the card.
    ASSERT_TRUE(waitUntil([&] { return cell()->hasLabelmapOverlayActor(id); }, 20000))
        << "the series came back without its segmentation";
    const QImage broughtBack = grabCell();
    controller->handleViewportSegmentationClearClicked(1, 1);
    ASSERT_TRUE(waitUntil([&] { return !cell()->hasLabelmapOverlayActor(id); }, 20000));
    // The bare picture of this run, used as the background for both the overlay that came back and
    // the one applied by hand.
    const QImage unapplied = grabCell();
    clickList(actionRect(id, SegmentationHitAction::ApplySegmentation).center());
    ASSERT_TRUE(waitForWatchers());
    ASSERT_TRUE(waitUntil([&] { return cell()->hasLabelmapOverlayActor(id); }, 20000));
    const QImage applied = grabCell();
    gl::saveScreenshot(applied, QStringLiteral("segmentation_applied_after_restart"));
    const QColor again = blend(table[1], std::clamp(table[1][3], 0.0, 1.0) * 0.5, unapplied.pixelColor(centre));
    EXPECT_TRUE(near(applied.pixelColor(centre), again)) << text(applied.pixelColor(centre)) << " expected " << text(again);
    // The picture taken straight after the restart must match the same blend, so the automatic
    // overlay and the applied one look alike.
    EXPECT_TRUE(near(broughtBack.pixelColor(centre), again))
        << text(broughtBack.pixelColor(centre)) << " expected " << text(again);
    EXPECT_EQ(applied.pixelColor(away), unapplied.pixelColor(away));
    EXPECT_EQ(Service::instance().segmentations().front().segments.front().label, QStringLiteral("Tumour"));
    // The list survives the restart, as it belongs to the fixture. One entry means that the export
    // message was the only one shown in both runs.
    EXPECT_EQ(messages.size(), 1) << messages.back().toStdString();
}
