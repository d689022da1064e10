// The segmentation tab driven through its widgets against the real controller, segmentation
// service and state, a real library of DICOM series made at test time; only the dialogs answer
// through the controller's seam. Exported files are read back with nibabel.

#include "app/standalone/controllers/standalone_app_controller.h"
#include "app/standalone/controllers/standalone_app_controller_messages.h"
#include "app/standalone/controllers/standalone_export_names.h"
#include "render/cache/create_and_cache_volume.h"
#include "render/cache/iimage_cache.h"
#include "render/cache/iimage_volume_cache.h"
#include "render/cache/volume_input.h"
#include "render/core/rendering_engine.h"
#include "render/core/volume_viewport.h"
#include "render/tools/segmentation/brush_tool.h"
#include "render/tools/state.h"
#include "render/tools/utilities/segmentation/brush_size_for_tool_group.h"
#include "render/tools/tool_group.h"
#include "render/tools/tool_group_manager.h"
#include "render/tools/stateManagement/annotation_events.h"
#include "render/tools/stateManagement/annotation_state.h"
#include "services/measurement_service.h"
#include "render/tools/stateManagement/segmentation/segmentation_events.h"
#include "render/tools/stateManagement/segmentation/segmentation_state_manager.h"
#include "services/language_service.h"
#include "services/segmentation_service.h"
#include "services/standalone/standalone_dicom_import_service.h"
#include "render/core/annotation_overlay.h"
#include "render/tools/displayTools/labelmap/labelmap_display.h"
#include "render/tools/stateManagement/segmentation/config/segmentation_color.h"
#include "ui/center_tool_panel.h"
#include "ui/center_view_panel.h"
#include "ui/default_mode_view.h"
#include "ui/mpr_mode_view.h"
#include "ui/stack_viewport_segmentation_overlay.h"
#include "ui/stack_viewport_widget.h"
#include "ui/standalone_right_panel.h"
#include "ui/standalone_segmentation_panel_view.h"
#include "ui/segmentation_3d_window.h"
#include "ui/volume_3d_window.h"
#include "ui/settings_page.h"
#include "support/frozen_library_index.h"

#include <algorithm>
#include <cstring>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <iostream>
#include <thread>
#include <vector>
#include <gtest/gtest.h>

#include <QApplication>
#include <QCryptographicHash>
#include <QCursor>
#include <QDialog>
#include <QFileDialog>
#include <QFileInfo>
#include <QUrl>
#include <QScrollBar>
#include <QDir>
#include <QPixmap>
#include <QProcess>
#include <QPushButton>
#include <QStyleHints>
#include <QSemaphore>
#include <QMouseEvent>
#include <QFile>
#include <QFutureWatcher>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QListView>
#include <QMap>
#include <QMenu>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <vtkDataArray.h>
#include <vtkImageData.h>
#include <vtkImageMapper3D.h>
#include <vtkImageSlice.h>
#include <vtkPointData.h>

#include "services/segmentation_fixture.h"
#include "support/app_profile.h"
#include "support/dicom_factory.h"
#include "support/future_wait.h"
#include "support/controller_launch.h"
#include "support/mpr_brush_click.h"
#include "../gl/gl_test_support.h"

using app::standalone::controllers::StandaloneAppController;
using app::standalone::ui::StandaloneMessageDialogType;
using velmora::test::AppProfile;
using velmora::test::waitUntil;

namespace {

// A pointer move delivered to the widget itself: a moved X cursor would reach whatever window
// lies on top.
void hover(QWidget* widget, const QPoint& pos)
{
    QMouseEvent move(QEvent::MouseMove, QPointF(pos), widget->mapToGlobal(QPointF(pos)), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    QCoreApplication::sendEvent(widget, &move);
}

namespace seg = render::tools::stateManagement::segmentation;
using Service = services::SegmentationService;

// The voxels as "position:value" of every labelled one.
QStringList labelledVoxels(const QList<int>& voxels)
{
    QStringList held;
    for (qsizetype i = 0; i < voxels.size(); ++i) {
        if (voxels[i] != 0)
            held.append(QStringLiteral("%1:%2").arg(i).arg(voxels[i]));
    }
    return held;
}

// The segmentation's stored file read with nibabel, in the label map's voxel order, as
// labelledVoxels gives them.
QStringList storedLabelledVoxels(const QString& segmentationId)
{
    QProcess read;
    read.setProcessChannelMode(QProcess::MergedChannels);
    read.start(velmora::test::debianPython(),
               {QStringLiteral("-c"),
                QStringLiteral("import nibabel, numpy, sys\n"
                               "from nibabel.orientations import apply_orientation, axcodes2ornt, io_orientation, "
                               "ornt_transform\n"
                               "image = nibabel.load(sys.argv[1])\n"
                               "d = numpy.asanyarray(image.dataobj)\n"
                               "# the voxels in DICOM's patient axes, the order the label map keeps them in\n"
                               "d = apply_orientation(d, ornt_transform(io_orientation(image.affine), "
                               "axcodes2ornt(('L', 'P', 'S'))))\n"
                               "flat = d.transpose(2, 1, 0).ravel()\n"
                               "print(' '.join(f'{i}:{int(flat[i])}' for i in numpy.flatnonzero(flat)))"),
                Service::persistentLabelmapPathForSegmentation(segmentationId)});
    if (!read.waitForFinished(120000))
        return {QStringLiteral("python did not finish")};
    return QString::fromUtf8(read.readAll()).trimmed().split(u' ', Qt::SkipEmptyParts);
}

struct Message {
    StandaloneMessageDialogType kind;
    QString title;
    QString text;
};

QString tr(const char* key)
{
    return services::LanguageService::instance().text(QString::fromLatin1(key));
}

class SegmentationPanelControllerTest : public ::testing::Test {
protected:
    AppProfile profile;
    std::unique_ptr<StandaloneAppController> controller;
    services::models::DisplaySet series;
    QList<Message> messages;
    QList<QString> questions;
    bool answer = true;
    QString openPath;
    QString savePath;
    QStringList saveAnswers; // answered first, one per question, before savePath
    QStringList proposedSavePaths;

    void SetUp() override
    {
        ASSERT_TRUE(profile.isValid());
        services::LanguageService::instance().applyConfiguredLanguage(QStringLiteral("en"));
        resetStores();
        app::standalone::controllers::StandaloneDialogSeam seam;
        seam.showMessage = [this](StandaloneMessageDialogType kind, const QString& title, const QString& text) {
            messages.append({kind, title, text});
        };
        seam.confirm = [this](const QString&, const QString& text) {
            questions.append(text);
            return answer;
        };
        seam.chooseOpenFilePath = [this](const QString&) { return openPath; };
        seam.chooseSaveFilePath = [this](const QString& proposed, const QString&) {
            proposedSavePaths.append(proposed);
            return saveAnswers.isEmpty() ? savePath : saveAnswers.takeFirst();
        };
        app::standalone::controllers::setStandaloneDialogSeam(seam);

        const auto files = velmora::test::writeCtSeries(profile.path(QStringLiteral("source/ct")), 4);
        // An older study, so the CT's study comes first in the library and opens in cell (1, 1):
        // studies of the same date would be ordered by their random UIDs.
        velmora::test::DicomImageOptions mr = velmora::test::mrOptions();
        mr.studyDate = QStringLiteral("20230102");
        velmora::test::writeDicomSeries(profile.path(QStringLiteral("source/mr")), mr, 3, 3.5, QStringLiteral("mr"));
        const auto imported = velmora::test::waitForFuture(
            services::standalone::StandaloneDicomImportService::instance().importPaths({profile.path("source")}), 120000);
        ASSERT_TRUE(imported);
        controller = std::make_unique<StandaloneAppController>(qApp);
        EXPECT_TRUE(velmora::test::launchAndReadLibrary(*controller)) << "the library read never came back";
        ASSERT_FALSE(controller->libraryGroups().isEmpty());
        series = controller->libraryGroups().front().displaySets.front();
        ASSERT_EQ(series.modality, QStringLiteral("CT"));
        ASSERT_TRUE(waitUntil([&] { return center()->getDefaultModeViewportSeriesId(1, 1) == series.seriesInstanceUid; }));
        controller->syncDefaultViewportSelection(1, 1, true);
        // Inline editors take the keyboard focus; an inactive window would take it away again.
        controller->browserWindow().activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&controller->browserWindow(), velmora::test::kShortestStateDeadlineMs)) << "the window never became active";
    }

    void TearDown() override
    {
        controller.reset();
        EXPECT_TRUE(Service::instance().waitForLabelmapSaves(60000));
        app::standalone::controllers::setStandaloneDialogSeam({});
        resetStores();
    }

    static void resetStores()
    {
        seg::SegmentationStateManager::instance().resetState();
        render::cache::IImageVolumeCache::instance().purgeCache();
        render::cache::IImageCache::instance().purgeCache();
    }

    CenterViewPanel* center() const { return controller->browserWindow().centerViewPanel(); }
    StandaloneSegmentationPanelView* panel() const
    {
        return controller->browserWindow().rightPanel()->segmentationPanelView();
    }
    QWidget* listViewport() const { return panel()->cardList()->viewport(); }
    static QList<services::models::SegmentationEntity> listed() { return Service::instance().segmentations(); }
    static seg::SegmentationStateManager& state() { return seg::SegmentationStateManager::instance(); }

    QString overlayText(int row = 1, int column = 1) const
    {
        StackViewportWidget* cell = center()->defaultPage()->findViewportWidgetByRowCol(row, column);
        if (!cell || !cell->segmentationOverlayWidget() || !cell->segmentationOverlayWidget()->isVisibleTo(cell))
            return {};
        for (QLabel* label : cell->segmentationOverlayWidget()->findChildren<QLabel*>()) {
            if (label->isVisibleTo(cell) && !label->text().isEmpty())
                return label->text();
        }
        return {};
    }

    // Clicks the create button and waits until the service lists one more segmentation.
    QString createThroughPanel()
    {
        const QList<QString> before = ids();
        QTest::mouseClick(panel()->createSegmentationButton(), Qt::LeftButton);
        if (!waitUntil([&] { return ids().size() > before.size(); }, 60000))
            return {};
        for (const QString& id : ids()) {
            if (!before.contains(id))
                return id;
        }
        return {};
    }

    static QList<QString> ids()
    {
        QList<QString> out;
        for (const auto& entity : listed())
            out.append(entity.segmentationId);
        return out;
    }

    static std::optional<services::models::SegmentationEntity> entityOf(const QString& id)
    {
        for (const auto& entity : listed()) {
            if (entity.segmentationId == id)
                return entity;
        }
        return std::nullopt;
    }

    // Card geometry as the panel lays it out now.
    SegmentationCardRects rectsOf(const QString& id) const
    {
        const QModelIndex index = panel()->cardList()->model()->index(panel()->cardRow(id), 0);
        return SegmentationListDelegate::buildRects(
            SegmentationListDelegate::cardRect(panel()->cardList()->visualRect(index)),
            SegmentationListDelegate::previewOf(index), SegmentationListDelegate::cardStateOf(index));
    }
    QRect actionRect(const QString& id, SegmentationHitAction action) const
    {
        for (const auto& [a, rect] : rectsOf(id).actionRects) {
            if (a == action)
                return rect;
        }
        return {};
    }
    QRect segmentRow(const QString& id, int index) const
    {
        for (const auto& [i, rect] : rectsOf(id).segmentRows) {
            if (i == index)
                return rect;
        }
        return {};
    }
    void click(const QPoint& pos)
    {
        hover(listViewport(), pos);
        QTest::mouseClick(listViewport(), Qt::LeftButton, Qt::NoModifier, pos);
    }
    void waitForWatchers()
    {
        ASSERT_TRUE(waitUntil([&] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return controller->findChildren<QFutureWatcherBase*>().isEmpty();
        }, 60000));
    }
};

} // namespace

TEST_F(SegmentationPanelControllerTest, CreateRenameHideAndDeleteFromThePanel)
{
    qint64 clock = 0;
    panel()->updateClock([&clock] { return clock; });
    controller->browserWindow().rightPanel()->selectSegmentationTab();
    const QString first = createThroughPanel();
    ASSERT_FALSE(first.isEmpty());
    waitForWatchers();
    EXPECT_TRUE(questions.isEmpty()) << "nothing shown yet: no question";
    EXPECT_EQ(entityOf(first)->label, series.seriesDescription.trimmed());
    EXPECT_EQ(overlayText(), series.seriesDescription.trimmed());
    ASSERT_GE(panel()->cardRow(first), 0);
    EXPECT_TRUE(SegmentationListDelegate::previewOf(panel()->cardList()->model()->index(panel()->cardRow(first), 0)).active);

    // A second creation over a visible segmentation asks; cancel changes nothing.
    answer = false;
    QTest::mouseClick(panel()->createSegmentationButton(), Qt::LeftButton);
    QCoreApplication::processEvents();
    EXPECT_EQ(questions.size(), 1);
    EXPECT_EQ(ids().size(), 1);
    answer = true;
    const QString second = createThroughPanel();
    ASSERT_FALSE(second.isEmpty());
    waitForWatchers();
    EXPECT_EQ(questions.size(), 2);
    EXPECT_FALSE(state().getSegmentationRepresentation("stack-1-1", first, seg::SegmentationRepresentationType::Labelmap)->visible)
        << "the previous segmentation is hidden, not removed";
    EXPECT_EQ(state().getActiveSegmentation("stack-1-1")->segmentationId, second);

    // Rename the second card inline; markup stays text.
    const QRect card = SegmentationListDelegate::cardRect(
        panel()->cardList()->visualRect(panel()->cardList()->model()->index(panel()->cardRow(second), 0)));
    hover(listViewport(), QPoint(card.left() + 30, card.top() + 15));
    click(rectsOf(second).nameEditRect.center());
    ASSERT_NE(panel()->inlineRenameEditor(), nullptr);
    panel()->inlineRenameEditor()->setText(QStringLiteral("Liver <b>arterial</b>"));
    QTest::keyClick(panel()->inlineRenameEditor(), Qt::Key_Return);
    EXPECT_EQ(entityOf(second)->label, QStringLiteral("Liver <b>arterial</b>"));
    EXPECT_EQ(overlayText(), QStringLiteral("Liver <b>arterial</b>"));

    // Hide and show segment 1 through the eye button.
    hover(listViewport(), segmentRow(second, 1).center());
    click(actionRect(second, SegmentationHitAction::ToggleSegmentVisibility).center());
    EXPECT_FALSE(entityOf(second)->segments.front().visible);
    hover(listViewport(), segmentRow(second, 1).center() + QPoint(0, 1));
    click(actionRect(second, SegmentationHitAction::ToggleSegmentVisibility).center());
    EXPECT_TRUE(entityOf(second)->segments.front().visible);

    // Deleting the only segment removes the segmentation, its representation and the cell's text.
    hover(listViewport(), segmentRow(second, 1).center());
    click(actionRect(second, SegmentationHitAction::RequestDeleteSegment).center());
    click(actionRect(second, SegmentationHitAction::ConfirmDeleteSegment).center());
    EXPECT_FALSE(entityOf(second));
    EXPECT_TRUE(state().getViewportIdsWithSegmentation(second).isEmpty());
    EXPECT_EQ(overlayText(), QString()) << "no stale overlay after the last segment went";
    EXPECT_EQ(panel()->cardRow(second), -1);

    // The whole first segmentation, by its armed trash button. The card that went left its place
    // empty, so the first stays where it was.
    click(actionRect(first, SegmentationHitAction::RequestDeleteSegmentation).center());
    click(actionRect(first, SegmentationHitAction::ConfirmDeleteSegmentation).center());
    EXPECT_TRUE(listed().isEmpty());
    EXPECT_TRUE(messages.isEmpty()) << (messages.isEmpty() ? QString() : messages.front().text).toStdString();
    panel()->updateClock({});
}

// Deleting a segment: its row and the armed confirm button go at once; its voxels are cleared on
// the pool (held here, however fast the machine) while the processing card shows and the event
// loop turns. The work moves no card and the row leaves its place empty: a second click on the
// confirm button's place acts on nothing, a click on "Add label" acts. A stroke of the other
// segment over the deleted one's voxels made meanwhile stays; the deleted voxels do not come
// back, and the stored file (read with nibabel) ends equal to the voxels shown.
TEST_F(SegmentationPanelControllerTest, ASegmentDeletedOnThePoolLeavesTheCardsStillAndKeepsAStrokeMadeMeanwhile)
{
    controller->browserWindow().rightPanel()->selectSegmentationTab();
    const QString id = createThroughPanel();
    ASSERT_FALSE(id.isEmpty());
    waitForWatchers();
    controller->handleAddSegmentClicked(id);
    ASSERT_EQ(entityOf(id)->segments.size(), 2);
    const std::array<int, 3> dims = state().volumeLabelmapData(id)->dimensions;
    const auto at = [&](int x, int y, int z) {
        return qsizetype(x) + qsizetype(dims[0]) * (qsizetype(y) + qsizetype(dims[1]) * qsizetype(z));
    };
    const auto paint = [&](const QList<std::pair<qsizetype, int>>& voxels, int segmentIndex) {
        QList<int>* buffer = state().mutableVolumeLabelmapScalarData(id);
        for (const auto& [position, value] : voxels)
            (*buffer)[position] = value;
        state().triggerSegmentationDataModified(id, {}, segmentIndex);
        RenderingEngine::instance()->eventTarget().dispatchEvent(seg::SegmentationEditCompletedEvent{
            id, QStringLiteral("stack-1-1"), QStringLiteral("CircularBrush"), segmentIndex});
    };
    paint({{at(1, 1, 0), 1}, {at(2, 1, 0), 1}}, 1);
    paint({{at(3, 3, 1), 2}, {at(4, 3, 1), 2}, {at(5, 5, 3), 2}}, 2);
    ASSERT_TRUE(Service::instance().waitForLabelmapSaves(60000));

    hover(listViewport(), segmentRow(id, 2).center());
    click(actionRect(id, SegmentationHitAction::RequestDeleteSegment).center());
    const QPoint confirm = actionRect(id, SegmentationHitAction::ConfirmDeleteSegment).center();
    ASSERT_FALSE(actionRect(id, SegmentationHitAction::ConfirmDeleteSegment).isNull());
    const int cardTop = panel()->cardList()->visualRect(panel()->cardList()->model()->index(panel()->cardRow(id), 0)).top();
    const QRect addLabel = rectsOf(id).addSegmentRect;
    {
        velmora::test::HeldWorkPool pool;
        ASSERT_TRUE(pool.isHeld());
        click(confirm);
        ASSERT_TRUE(entityOf(id));
        EXPECT_EQ(entityOf(id)->segments.size(), 1) << "the row waits for the voxels";
        EXPECT_TRUE(actionRect(id, SegmentationHitAction::ConfirmDeleteSegment).isNull()) << "the chip stays";
        EXPECT_TRUE(panel()->isProcessing()) << "no sign of the work";
        bool answered = false;
        QTimer::singleShot(0, panel(), [&answered] { answered = true; });
        EXPECT_TRUE(waitUntil([&] { return answered; })) << "the event loop stands still";
        EXPECT_EQ(state().volumeLabelmapScalarData(id)->count(2), 3) << "the voxels were not left to the pool";

        // A second click on the chip's place acts on nothing: the row left its place empty and
        // "Add label" stays where it was. A click on it acts as usual during the work, and the new
        // label does not take the number whose voxels are being cleared.
        click(confirm);
        QCoreApplication::processEvents();
        EXPECT_EQ(entityOf(id)->segments.size(), 1) << "the second click landed on a control";
        EXPECT_EQ(rectsOf(id).addSegmentRect, addLabel) << "\"Add label\" moved";
        click(addLabel.center());
        ASSERT_EQ(entityOf(id)->segments.size(), 2) << "a click on \"Add label\" during the work was dropped";
        EXPECT_NE(entityOf(id)->segments.back().segmentIndex, 2);
        EXPECT_EQ(panel()->cardList()->visualRect(panel()->cardList()->model()->index(panel()->cardRow(id), 0)).top(),
                  cardTop)
            << "the work moved the card";

        // Segment 1 painted over one of segment 2's voxels meanwhile.
        paint({{at(3, 3, 1), 1}, {at(6, 6, 2), 1}}, 1);
    }
    ASSERT_TRUE(waitUntil([&] { return !panel()->isProcessing(); }, 120000)) << "the work never ended";
    waitForWatchers();
    ASSERT_TRUE(Service::instance().waitForLabelmapSaves(60000));
    const QList<int>& shown = *state().volumeLabelmapScalarData(id);
    QStringList expected;
    for (const qsizetype position : {at(1, 1, 0), at(2, 1, 0), at(3, 3, 1), at(6, 6, 2)})
        expected.append(QStringLiteral("%1:1").arg(position));
    std::sort(expected.begin(), expected.end());
    QStringList held = labelledVoxels(shown);
    std::sort(held.begin(), held.end());
    EXPECT_EQ(held, expected) << "the voxels shown";
    QStringList stored = storedLabelledVoxels(id);
    std::sort(stored.begin(), stored.end());
    EXPECT_EQ(stored, expected) << "the stored file";
    EXPECT_TRUE(messages.isEmpty()) << (messages.isEmpty() ? QString() : messages.front().text).toStdString();
}

// The library's log index marked immutable after a stroke (a file nobody may write, its pages
// already written back): opening Preferences reads the library for its storage summary and the
// program lives on; a stroke made meanwhile is told as not stored and kept in memory; once the
// mark is gone, the next opening of Preferences stores it, and the stored file holds both strokes.
TEST_F(SegmentationPanelControllerTest, AStrokeOutlivesALibraryIndexNobodyMayWriteAndIsStoredOnceItCanBe)
{
    controller->browserWindow().rightPanel()->selectSegmentationTab();
    const QString id = createThroughPanel();
    ASSERT_FALSE(id.isEmpty());
    waitForWatchers();
    const std::array<int, 3> dims = state().volumeLabelmapData(id)->dimensions;
    const auto paint = [&](int x, int y, int z) {
        const qsizetype position = qsizetype(x) + qsizetype(dims[0]) * (qsizetype(y) + qsizetype(dims[1]) * qsizetype(z));
        (*state().mutableVolumeLabelmapScalarData(id))[position] = 1;
        state().triggerSegmentationDataModified(id, {}, 1);
        RenderingEngine::instance()->eventTarget().dispatchEvent(
            seg::SegmentationEditCompletedEvent{id, QStringLiteral("stack-1-1"), QStringLiteral("CircularBrush"), 1});
        return QStringLiteral("%1:1").arg(position);
    };
    const QString first = paint(1, 1, 0);
    ASSERT_TRUE(Service::instance().waitForLabelmapSaves(60000));
    ASSERT_EQ(storedLabelledVoxels(id), QStringList{first});

    const QString library = profile.path(QStringLiteral("library.sqlite"));
    if (const int error = velmora::test::freezeLibraryIndex(library)) {
        velmora::test::thawLibraryIndex(library);
        GTEST_SKIP() << "the library's log index cannot be marked immutable here (needs root and a file system "
                        "with the flag): "
                     << std::strerror(error);
    }
    struct Thaw {
        QString library;
        ~Thaw() { velmora::test::thawLibraryIndex(library); }
    } thaw{library};

    SettingsPage* page = controller->browserWindow().settingsPage();
    ASSERT_NE(page, nullptr);
    const auto summaryShown = [&] {
        return waitUntil([&] { return page->storageSummaryData().seriesCount >= 0; }, 60000);
    };
    controller->handleSettingButtonClicked(QPoint());
    ASSERT_TRUE(summaryShown()) << "the storage summary never came";
    EXPECT_EQ(page->storageSummaryData().seriesCount, 2);
    EXPECT_EQ(page->storageSummaryData().instanceCount, 7);
    EXPECT_TRUE(messages.isEmpty()) << messages.front().text.toStdString();

    const QString second = paint(2, 1, 0);
    ASSERT_TRUE(Service::instance().waitForLabelmapSaves(60000));
    ASSERT_TRUE(waitUntil([&] { return !messages.isEmpty(); })) << "the stroke not stored was not told";
    EXPECT_EQ(messages.size(), 1);
    EXPECT_EQ(messages.back().title, tr("dialog.message.editSegmentation"));
    EXPECT_TRUE(messages.back().text.contains(entityOf(id)->label)) << messages.back().text.toStdString();
    EXPECT_EQ(storedLabelledVoxels(id), QStringList{first}) << "stored while the library could not be written";
    QStringList both{first, second};
    std::sort(both.begin(), both.end());
    QStringList held = labelledVoxels(*state().volumeLabelmapScalarData(id));
    std::sort(held.begin(), held.end());
    EXPECT_EQ(held, both) << "the stroke is not kept in memory";

    ASSERT_EQ(velmora::test::thawLibraryIndex(library), 0);
    controller->handleSettingButtonClicked(QPoint());
    ASSERT_TRUE(summaryShown()) << "the storage summary never came";
    ASSERT_TRUE(Service::instance().waitForLabelmapSaves(60000));
    QStringList stored = storedLabelledVoxels(id);
    std::sort(stored.begin(), stored.end());
    EXPECT_EQ(stored, both) << "the kept stroke was not stored once the library could be written";
    EXPECT_EQ(messages.size(), 1) << messages.back().text.toStdString();
}

TEST_F(SegmentationPanelControllerTest, ApplyShowsAHiddenSegmentationAndMprReentryReapplies)
{
    const QString id = createThroughPanel();
    ASSERT_FALSE(id.isEmpty());
    waitForWatchers();
    controller->handleViewportSegmentationClearClicked(1, 1);
    EXPECT_EQ(overlayText(), QString());
    EXPECT_FALSE(state().getActiveSegmentation("stack-1-1")->visible);

    click(actionRect(id, SegmentationHitAction::ApplySegmentation).center());
    waitForWatchers();
    EXPECT_TRUE(questions.isEmpty()) << "the same segmentation, hidden: nothing to ask";
    EXPECT_TRUE(state().getActiveSegmentation("stack-1-1")->visible);
    EXPECT_EQ(overlayText(), entityOf(id)->label);

    controller->handleApplySegmentationClicked(QStringLiteral("SEG_missing"));
    ASSERT_EQ(messages.size(), 1);
    EXPECT_EQ(messages.back().text, tr("dialog.message.noSegmentationToApply"));

    // The three MPR cells: applied, remembered for the series, cleared, and back on re-entry.
    controller->applySegmentationToMprViewports(id, series, true);
    waitForWatchers();
    for (const char* viewport : {"mpr-1-1", "mpr-2-1", "mpr-1-2"})
        EXPECT_TRUE(state().getSegmentationRepresentation(viewport, id, seg::SegmentationRepresentationType::Labelmap))
            << viewport;
    EXPECT_EQ(controller->mprSessionSegmentations().value(series.seriesInstanceUid), id);
    controller->clearMprSegmentationRepresentations();
    EXPECT_TRUE(state().getSegmentationRepresentations("mpr-1-1").isEmpty());
    controller->applyMprSessionSegmentationIfAvailable(series);
    waitForWatchers();
    EXPECT_TRUE(state().getActiveSegmentation("mpr-2-1").has_value());
    EXPECT_EQ(messages.size(), 1);
}

TEST_F(SegmentationPanelControllerTest, ExportAndImportThroughTheDialogSeam)
{
    const QString id = createThroughPanel();
    ASSERT_FALSE(id.isEmpty());
    waitForWatchers();
    ASSERT_TRUE(Service::instance().renameSegment(id, 1, QStringLiteral("Tumour")));
    const auto labelmap = state().volumeLabelmapData(id);
    ASSERT_TRUE(labelmap);
    const std::array<int, 3> dims = labelmap->dimensions;
    QList<int>* voxels = state().mutableVolumeLabelmapScalarData(id);
    ASSERT_NE(voxels, nullptr);
    const QList<std::array<int, 4>> painted = {{3, 4, 1, 1}, {5, 6, 2, 1}, {7, 2, 3, 1}};
    for (const auto& v : painted)
        (*voxels)[v[0] + dims[0] * (v[1] + dims[1] * v[2])] = v[3];

    // A name typed with another extension gets ".nii"; when that file exists the dialog asks again
    // with the written name, and an existing file is never replaced unasked.
    const QString folder = profile.path(QStringLiteral("export"));
    QDir().mkpath(folder);
    savePath = folder + QStringLiteral("/liver.seg");
    QFile existing(savePath + QStringLiteral(".nii"));
    ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
    existing.write("keep");
    existing.close();
    controller->handleExportSegmentationClicked(id);
    waitForWatchers();
    ASSERT_EQ(proposedSavePaths.size(), 3) << "asked again each time, then given up";
    EXPECT_EQ(proposedSavePaths.at(1), savePath + QStringLiteral(".nii"));
    QFile kept(savePath + QStringLiteral(".nii"));
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), QByteArray("keep"));
    kept.close();
    EXPECT_TRUE(messages.isEmpty());

    // Through the card's button: the proposal is the safe label in the home folder; the second
    // question is answered with the name the dialog proposed, which the real dialog confirms.
    proposedSavePaths.clear();
    saveAnswers = {savePath};
    savePath = savePath + QStringLiteral(".nii");
    click(actionRect(id, SegmentationHitAction::ExportSegmentation).center());
    waitForWatchers();
    ASSERT_EQ(proposedSavePaths.size(), 2);
    EXPECT_EQ(proposedSavePaths.front(),
              QDir(QDir::homePath()).filePath(app::standalone::controllers::safeNiftiFileName(entityOf(id)->label)));
    ASSERT_EQ(messages.size(), 1);
    EXPECT_EQ(messages.back().kind, StandaloneMessageDialogType::Info);
    EXPECT_EQ(messages.back().text, QStringLiteral("Exported: ") + savePath);
    savePath.chop(4); // the checks below add the extension

    QJsonArray expected;
    for (const auto& v : painted)
        expected.append(QJsonArray{v[0], v[1], v[2], v[3]});
    QJsonObject voxelCheck{{"kind", "voxels"},
                           {"file", savePath + QStringLiteral(".nii")},
                           {"dims", QJsonArray{dims[0], dims[1], dims[2]}},
                           {"expected", expected}};
    QJsonObject labelCheck{{"kind", "labels"},
                           {"file", savePath + QStringLiteral(".nii")},
                           {"labels", QJsonObject{{"1", "Tumour"}}}};
    const auto check = velmora::test::runNiftiCheck(QJsonObject{{"checks", QJsonArray{voxelCheck, labelCheck}}}, folder);
    EXPECT_EQ(check.exitCode, 0) << check.output.toStdString();

    // Importing that file gives one more, unbound segmentation and no message.
    messages.clear();
    openPath = savePath + QStringLiteral(".nii");
    panel()->importAction()->trigger();
    EXPECT_TRUE(controller->isImportingSegmentation());
    EXPECT_TRUE(panel()->isProcessing());
    // A second request while one runs starts nothing and is told that one runs.
    panel()->importAction()->trigger();
    ASSERT_EQ(messages.size(), 1);
    EXPECT_EQ(messages.back().kind, StandaloneMessageDialogType::Info);
    EXPECT_EQ(messages.back().title, tr("dialog.message.importNiiSegmentation"));
    EXPECT_EQ(messages.back().text, tr("dialog.message.importNiiSegmentationRunning"));
    EXPECT_TRUE(controller->isImportingSegmentation());
    waitForWatchers();
    EXPECT_FALSE(controller->isImportingSegmentation());
    EXPECT_FALSE(panel()->isProcessing());
    EXPECT_EQ(messages.size(), 1) << "the import itself ends silently";
    EXPECT_EQ(listed().size(), 2);
    messages.clear();

    // A file that is no NIfTI: the reader's own translated key, and the flag is cleared.
    const QString bad = folder + QStringLiteral("/bad.nii");
    QFile badFile(bad);
    ASSERT_TRUE(badFile.open(QIODevice::WriteOnly));
    badFile.write("not a nifti file at all");
    badFile.close();
    openPath = bad;
    controller->handleImportSegmentationClicked();
    waitForWatchers();
    ASSERT_EQ(messages.size(), 1);
    EXPECT_EQ(messages.back().title, tr("dialog.message.importNiiSegmentation"));
    EXPECT_NE(messages.back().text, tr("dialog.niftiImport.error.importFailed"));
    QStringList readerTexts;
    for (const char* key : {"dialog.niftiImport.error.invalidHeader", "dialog.niftiImport.error.truncated",
                            "dialog.niftiImport.error.corruptFile", "dialog.niftiImport.error.unsupportedFile"})
        readerTexts << tr(key);
    EXPECT_TRUE(readerTexts.contains(messages.back().text)) << messages.back().text.toStdString();
    EXPECT_FALSE(messages.back().text.startsWith(QStringLiteral("dialog."))) << "translated, not the key";
    EXPECT_FALSE(controller->isImportingSegmentation());
    EXPECT_EQ(listed().size(), 2);

    // A cancelled open dialog starts nothing.
    openPath.clear();
    controller->handleImportSegmentationClicked();
    EXPECT_FALSE(controller->isImportingSegmentation());
}

TEST(SegmentationExportNames, UnsafeCharactersBecomeUnderscores)
{
    services::LanguageService::instance().applyConfiguredLanguage(QStringLiteral("en"));
    using app::standalone::controllers::safeNiftiFileName;
    EXPECT_EQ(safeNiftiFileName(QStringLiteral("Liver: arterial?")), QStringLiteral("Liver_ arterial_.nii"));
    EXPECT_EQ(safeNiftiFileName(QStringLiteral("  ")), QStringLiteral("Segmentation 1.nii"));
    EXPECT_EQ(safeNiftiFileName(QStringLiteral("seg.NII")), QStringLiteral("seg.NII"));
    EXPECT_EQ(safeNiftiFileName(QStringLiteral("seg.nii.gz")), QStringLiteral("seg.nii.gz"));
    EXPECT_EQ(safeNiftiFileName(QStringLiteral("a\\b/c*d\"e<f>g|h")), QStringLiteral("a_b_c_d_e_f_g_h.nii"));
}

TEST_F(SegmentationPanelControllerTest, RefusedStrokeMessageThrottledByTheInjectedClock)
{
    qint64 now = 5'000'000;
    controller->updateCurrentTimeSource([&] { return now; });
    const auto refuse = [&] {
        controller->handleSegmentationToolActionRejected({QStringLiteral("stack-1-1"), QStringLiteral("Brush"), 0});
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
    };
    refuse();
    ASSERT_TRUE(waitUntil([&] { return messages.size() == 1; }));
    EXPECT_EQ(messages.back().kind, StandaloneMessageDialogType::Error);
    EXPECT_EQ(messages.back().title, tr("dialog.common.operationFailed"));
    EXPECT_EQ(messages.back().text, tr("dialog.segmentation.missingActive"));
    now += 1499;
    refuse();
    EXPECT_EQ(messages.size(), 1);
    now += 1;
    refuse();
    ASSERT_TRUE(waitUntil([&] { return messages.size() == 2; }));
    now += 5000;
    controller->handleSegmentationToolActionRejected({QStringLiteral("stack-1-1"), QStringLiteral("Brush"), 1});
    QCoreApplication::processEvents();
    EXPECT_EQ(messages.size(), 2) << "only reason 0 is a missing segmentation";
}

TEST_F(SegmentationPanelControllerTest, ToolPanelChoicesShowTheirTab)
{
    StandaloneRightPanel* right = controller->browserWindow().rightPanel();
    EXPECT_EQ(right->currentTab(), StandaloneRightPanel::kInfoTab);
    controller->handleSegmentationToolSelected(QStringLiteral("brush"));
    EXPECT_EQ(right->currentTab(), StandaloneRightPanel::kSegmentationTab);
    EXPECT_EQ(right->tabs()->selectedTab(), StandaloneRightPanel::kSegmentationTab);
    controller->handleMeasurementToolSelected(QStringLiteral("length"));
    EXPECT_EQ(right->currentTab(), StandaloneRightPanel::kMeasurementTab);
    EXPECT_FALSE(controller->handlePrimaryToolClicked(QStringLiteral("Length")));
    EXPECT_FALSE(controller->handlePrimaryToolClicked(QStringLiteral(" length")));
}

TEST_F(SegmentationPanelControllerTest, MeasurementNavigationBringsTheImageIntoView)
{
    namespace state = render::tools::stateManagement;
    std::optional<services::models::DisplaySet> other;
    for (const auto& group : controller->libraryGroups()) {
        for (const auto& displaySet : group.displaySets) {
            if (displaySet.seriesInstanceUid != series.seriesInstanceUid)
                other = displaySet;
        }
    }
    ASSERT_TRUE(other);
    ASSERT_GE(other->imageIds.size(), 3);
    const auto drawLength = [](const QString& imageId) {
        auto annotation = std::make_shared<state::Annotation>();
        annotation->toolName = QStringLiteral("Length");
        annotation->frameOfReferenceUID = QStringLiteral("1.2.840.for");
        annotation->referencedImageId = imageId;
        annotation->handlePoints = {{1.0, 1.0, 0.0}, {5.0, 4.0, 0.0}};
        const QString uid = state::addAnnotation(annotation, annotation->frameOfReferenceUID);
        state::triggerAnnotationModified(annotation, QString());
        state::triggerAnnotationCompleted(annotation, QString());
        // Its own record, not any record: one left by an earlier test would pass at once.
        const auto recorded = [&] {
            const auto records = services::MeasurementService::instance().data().records;
            return std::any_of(records.cbegin(), records.cend(), [&](const auto& record) { return record.id == uid; });
        };
        EXPECT_TRUE(waitUntil(recorded))
            << "no measurement record was made for " << imageId.toStdString();
        return uid;
    };

    // No cell shows the series: the selected cell loads it at the measured image.
    const QString onOther = drawLength(other->imageIds.at(2));
    controller->handleMeasurementRecordSelected(onOther);
    EXPECT_EQ(center()->getDefaultModeViewportSeriesId(1, 1), other->seriesInstanceUid);
    ASSERT_TRUE(waitUntil([&] { return center()->getDefaultModeViewportCurrentImageId(1, 1) == other->imageIds.at(2); }));
    EXPECT_EQ(controller->currentDisplaySet()->seriesInstanceUid, other->seriesInstanceUid);

    // The cell shows the series at another image: it jumps there, nothing reloads.
    const QString onFirst = drawLength(other->imageIds.at(0));
    controller->handleMeasurementRecordSelected(onFirst);
    ASSERT_TRUE(waitUntil([&] { return center()->getDefaultModeViewportCurrentImageId(1, 1) == other->imageIds.at(0); }));

    // An image the library does not hold: one information message.
    const QString stray = drawLength(QStringLiteral("wadouri:/nowhere/missing.dcm"));
    controller->handleMeasurementRecordSelected(stray);
    ASSERT_EQ(messages.size(), 1);
    EXPECT_EQ(messages.back().kind, StandaloneMessageDialogType::Info);
    EXPECT_EQ(messages.back().text, tr("dialog.message.measurementImageNotFound"));
    for (const QString& uid : {onOther, onFirst, stray})
        services::MeasurementService::instance().deleteMeasurement(uid);
    state::removeAllAnnotations();
}

namespace {

// Two CT series of the same size: a label map of the one would fit the other by size alone.
class SegmentationSeriesOwnershipTest : public SegmentationPanelControllerTest {
protected:
    services::models::DisplaySet twin;

    void SetUp() override
    {
        ASSERT_TRUE(profile.isValid());
        velmora::test::writeCtSeries(profile.path(QStringLiteral("source/twin")), 4, QStringLiteral("twin"));
        SegmentationPanelControllerTest::SetUp();
        for (const auto& group : controller->libraryGroups()) {
            for (const auto& displaySet : group.displaySets) {
                if (displaySet.modality == u"CT" && displaySet.seriesInstanceUid != series.seriesInstanceUid)
                    twin = displaySet;
            }
        }
        ASSERT_FALSE(twin.seriesInstanceUid.isEmpty());
        ASSERT_EQ(twin.imageIds.size(), series.imageIds.size());
    }

    static QStringList mprCells() { return {"mpr-1-1", "mpr-2-1", "mpr-1-2"}; }

    bool mprShows(const services::models::DisplaySet& displaySet) const
    {
        auto* viewport = RenderingEngine::instance()->getVolumeViewport("mpr-1-1");
        return viewport && viewport->volumeId() == render::cache::seriesVolumeId(displaySet.seriesInstanceUid)
               && viewport->getImageData();
    }

    // Texts the MPR cells' segmentation overlays show.
    QStringList mprOverlayTexts() const
    {
        QStringList texts;
        // The overlay class has no meta-object of its own: found by its C++ type.
        for (QWidget* widget : center()->mprPage()->findChildren<QWidget*>()) {
            auto* overlay = dynamic_cast<StackViewportSegmentationOverlay*>(widget);
            if (!overlay)
                continue;
            for (QLabel* label : overlay->findChildren<QLabel*>()) {
                if (label->isVisibleTo(center()->mprPage()) && !label->text().isEmpty())
                    texts << label->text();
            }
        }
        return texts;
    }

    // One click of the MPR brush at the centre of the cell, through the tool's own callbacks.
    void paintAtCentre(const QString& viewportId)
    {
        ASSERT_TRUE(velmora::test::clickMprBrushAtCentre(viewportId));
    }

    // A segmentation of series A made in the grid, then MPR mode on with A: its id, or empty.
    QString createAndShowInMpr()
    {
        const QString id = createThroughPanel();
        waitForWatchers();
        controller->handleMprModeChanged(true);
        if (id.isEmpty() || !waitUntil([&] { return mprShows(series); }, 60000))
            return {};
        waitForWatchers();
        return id;
    }

    static QByteArray fileHash(const QString& path)
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex();
    }

    static std::int64_t labelled(const QString& id)
    {
        const QList<int>* voxels = state().volumeLabelmapScalarData(id);
        return voxels ? std::count_if(voxels->cbegin(), voxels->cend(), [](int v) { return v > 0; }) : -1;
    }

    // The segmentation is on none of the MPR cells nor in their overlays, and a stroke leaves its
    // label map and its file as they were.
    void expectGoneAndUntouched(const QString& id, const QByteArray& hash, const QList<int>& voxels)
    {
        for (const QString& cell : mprCells())
            EXPECT_FALSE(state().getSegmentationRepresentation(cell, id, seg::SegmentationRepresentationType::Labelmap))
                << cell.toStdString();
        EXPECT_FALSE(mprOverlayTexts().contains(entityOf(id)->label)) << mprOverlayTexts().join(u',').toStdString();
        paintAtCentre("mpr-1-1");
        paintAtCentre("mpr-2-1");
        ASSERT_TRUE(Service::instance().waitForLabelmapSaves(60000));
        EXPECT_TRUE(*state().volumeLabelmapScalarData(id) == voxels) << "the other series' stroke reached the label map";
        EXPECT_EQ(fileHash(Service::persistentLabelmapPathForSegmentation(id)), hash);
    }
};

} // namespace

TEST_F(SegmentationSeriesOwnershipTest, AnotherSeriesInTheMprViewNeitherShowsNorReceivesTheSegmentation)
{
    const QString id = createThroughPanel();
    ASSERT_FALSE(id.isEmpty());
    waitForWatchers();
    // A name of its own: by default it is named after the series, which both series share.
    ASSERT_TRUE(Service::instance().renameSegmentation(id, QStringLiteral("Liver of A")));
    controller->handleMprModeChanged(true);
    ASSERT_TRUE(waitUntil([&] { return mprShows(series); }, 60000)) << "series A never reached the MPR cells";
    waitForWatchers();
    ASSERT_EQ(state().getActiveSegmentation("mpr-1-1")->segmentationId, id) << "seeded from the grid cell";
    EXPECT_TRUE(mprOverlayTexts().contains(entityOf(id)->label));

    paintAtCentre("mpr-1-1");
    ASSERT_GT(labelled(id), 0) << "the brush paints series A's own segmentation";
    ASSERT_TRUE(Service::instance().waitForLabelmapSaves(60000));
    const QList<int> painted = *state().volumeLabelmapScalarData(id);
    const QByteArray hash = fileHash(Service::persistentLabelmapPathForSegmentation(id));
    ASSERT_FALSE(hash.isEmpty());

    // A click on series B's row.
    controller->handleDisplaySetClicked(twin);
    ASSERT_TRUE(waitUntil([&] { return mprShows(twin); }, 60000)) << "series B never reached the MPR cells";
    waitForWatchers();
    expectGoneAndUntouched(id, hash, painted);

    // Back to A: its segmentation comes back by itself.
    controller->handleDisplaySetClicked(series);
    ASSERT_TRUE(waitUntil([&] { return mprShows(series); }, 60000));
    waitForWatchers();
    for (const QString& cell : mprCells()) {
        const auto active = state().getActiveSegmentation(cell);
        ASSERT_TRUE(active) << cell.toStdString();
        EXPECT_EQ(active->segmentationId, id);
        EXPECT_TRUE(active->visible);
    }
    EXPECT_TRUE(mprOverlayTexts().contains(entityOf(id)->label));

    // The next-series shortcut goes the same way.
    controller->selectRelativeSeriesByShortcut(1);
    ASSERT_TRUE(controller->currentDisplaySet());
    const auto next = *controller->currentDisplaySet();
    ASSERT_NE(next.seriesInstanceUid, series.seriesInstanceUid);
    ASSERT_TRUE(waitUntil([&] { return mprShows(next); }, 60000));
    waitForWatchers();
    expectGoneAndUntouched(id, hash, painted);
}

// "+" while the MPR cells show another series than the grid's selected cell: the segmentation is
// made for the series the user sees, shown in the three cells, and the first stroke paints into
// its own file.
TEST_F(SegmentationSeriesOwnershipTest, PlusInMprMakesTheShownSeriesSegmentationAndTheFirstStrokeLandsInIt)
{
    controller->handleMprModeChanged(true);
    ASSERT_TRUE(waitUntil([&] { return mprShows(series); }, 60000)) << "series A never reached the MPR cells";
    controller->handleDisplaySetClicked(twin);
    ASSERT_TRUE(waitUntil([&] { return mprShows(twin); }, 60000)) << "series B never reached the MPR cells";
    waitForWatchers();
    ASSERT_EQ(center()->getDefaultModeViewportSeriesId(1, 1), series.seriesInstanceUid) << "the grid cell keeps A";

    const QString id = createThroughPanel();
    ASSERT_FALSE(id.isEmpty());
    waitForWatchers();
    EXPECT_TRUE(messages.isEmpty()) << messages.front().text.toStdString();
    ASSERT_TRUE(entityOf(id));
    EXPECT_EQ(entityOf(id)->seriesId.toStdString(), twin.seriesInstanceUid.toStdString())
        << "made for the series the MPR cells show";
    for (const QString& cell : mprCells()) {
        const auto active = state().getActiveSegmentation(cell);
        ASSERT_TRUE(active) << cell.toStdString();
        EXPECT_EQ(active->segmentationId, id) << cell.toStdString();
        EXPECT_TRUE(active->visible) << cell.toStdString();
    }
    EXPECT_TRUE(mprOverlayTexts().contains(entityOf(id)->label)) << mprOverlayTexts().join(u',').toStdString();
    EXPECT_EQ(controller->mprSessionSegmentations().value(twin.seriesInstanceUid), id);

    // The first stroke paints: no refusal, voxels in the label map and in the stored file.
    paintAtCentre("mpr-1-1");
    QCoreApplication::processEvents();
    EXPECT_TRUE(messages.isEmpty()) << messages.front().text.toStdString();
    const std::int64_t painted = labelled(id);
    ASSERT_GT(painted, 0) << "the first stroke painted nothing";
    ASSERT_TRUE(Service::instance().waitForLabelmapSaves(60000));
    QProcess count;
    count.setProcessChannelMode(QProcess::MergedChannels);
    count.start(velmora::test::debianPython(),
                {QStringLiteral("-c"), QStringLiteral("import nibabel, numpy, sys; "
                                                      "d = numpy.asanyarray(nibabel.load(sys.argv[1]).dataobj); "
                                                      "print(int((d > 0).sum()))"),
                 Service::persistentLabelmapPathForSegmentation(id)});
    ASSERT_TRUE(count.waitForFinished(120000));
    EXPECT_EQ(QString::fromUtf8(count.readAll()).trimmed().toLongLong(), painted) << "the stored file holds the stroke";
}

// Back on a series in MPR, its remembered segmentation is drawn as soon as its volume is shown:
// no stroke, no click on the card.
TEST_F(SegmentationSeriesOwnershipTest, BackOnASeriesInMprItsVoxelsShowWithoutAStroke)
{
    const QString id = createAndShowInMpr();
    ASSERT_FALSE(id.isEmpty());
    // Looked up each time: a series change builds the MPR cells again.
    const auto axial = [] { return RenderingEngine::instance()->getVolumeViewport(QStringLiteral("mpr-1-1")); };
    ASSERT_NE(axial(), nullptr);
    const QPoint centre(axial()->width() / 2, axial()->height() / 2);
    const auto grabbed = [axial] {
        axial()->render();
        QCoreApplication::processEvents();
        return axial()->grab().toImage();
    };
    // The picture under the centre before any paint: the segment colour is blended over it.
    const QColor under = grabbed().pixelColor(centre);
    paintAtCentre("mpr-1-1");
    ASSERT_GT(labelled(id), 0);
    const auto table = seg::config::defaultColorLUT();
    const double alpha = std::clamp(table[1][3], 0.0, 1.0) * 0.5;
    const QColor want(int(std::lround(table[1][0] * 255.0 * alpha + under.red() * (1.0 - alpha))),
                      int(std::lround(table[1][1] * 255.0 * alpha + under.green() * (1.0 - alpha))),
                      int(std::lround(table[1][2] * 255.0 * alpha + under.blue() * (1.0 - alpha))));
    const auto painted = [&](const QImage& image) {
        const QColor got = image.pixelColor(centre);
        return std::abs(got.red() - want.red()) <= 14 && std::abs(got.green() - want.green()) <= 14 &&
               std::abs(got.blue() - want.blue()) <= 14;
    };
    ASSERT_TRUE(waitUntil([&] { return painted(grabbed()); }, 20000)) << "the stroke is not shown";

    controller->handleDisplaySetClicked(twin);
    ASSERT_TRUE(waitUntil([&] { return mprShows(twin); }, 60000));
    waitForWatchers();
    controller->handleDisplaySetClicked(series);
    ASSERT_TRUE(waitUntil([&] { return mprShows(series); }, 60000));
    waitForWatchers();
    // Only waiting from here on: no stroke, no apply.
    const bool shown = waitUntil([&] { return painted(grabbed()); }, 20000);
    const QImage back = grabbed();
    velmora::test::gl::saveScreenshot(back, QStringLiteral("mpr_segmentation_back_on_series"));
    EXPECT_TRUE(shown) << "centre shows (" << back.pixelColor(centre).red() << ", " << back.pixelColor(centre).green()
                       << ", " << back.pixelColor(centre).blue() << "), painted is (" << want.red() << ", "
                       << want.green() << ", " << want.blue() << ")";
    for (const QString& cell : mprCells())
        EXPECT_TRUE(RenderingEngine::instance()->getViewport(cell)->hasLabelmapOverlayActor(id)) << cell.toStdString();
}

// A segment deleted while the MPR cells show its segmentation: the three planes take the label map
// made without it on the pool as one image (no copy of it on the GUI thread), and that image holds
// the state's voxels: segment 1's stroke, nothing of segment 2.
TEST_F(SegmentationSeriesOwnershipTest, ASegmentDeletedInMprLeavesThePlanesOneImageWithoutIt)
{
    const QString id = createAndShowInMpr();
    ASSERT_FALSE(id.isEmpty());
    paintAtCentre("mpr-1-1");
    controller->handleAddSegmentClicked(id);
    ASSERT_EQ(state().getActiveSegmentIndex(id), 2);
    QList<int>* voxels = state().mutableVolumeLabelmapScalarData(id);
    ASSERT_NE(voxels, nullptr);
    for (qsizetype i = 0; i < voxels->size(); i += 7)
        (*voxels)[i] = (*voxels)[i] == 0 ? 2 : (*voxels)[i];
    state().triggerSegmentationDataModified(id, {}, 2);
    const auto planeImage = [&](const QString& cell) {
        return RenderingEngine::instance()->getVolumeViewport(cell)->labelmapOverlayImage(id);
    };
    vtkImageData* before = planeImage("mpr-1-1");
    ASSERT_NE(before, nullptr);
    ASSERT_GT(static_cast<const int*>(before->GetScalarPointer())[0], 0);

    // A label map this small may be cleared before the call returns: no processing card is owed.
    controller->handleDeleteSegmentRequested(id, 2);
    ASSERT_TRUE(waitUntil([&] { return !panel()->isProcessing(); }, 120000)) << "the work never ended";
    waitForWatchers();
    const QList<int>& shown = *state().volumeLabelmapScalarData(id);
    EXPECT_EQ(shown.count(2), 0);
    EXPECT_GT(shown.count(1), 0) << "the stroke of segment 1 went too";
    vtkImageData* after = planeImage("mpr-1-1");
    ASSERT_NE(after, nullptr);
    EXPECT_NE(after, before) << "the planes' old image was rewritten on the GUI thread";
    for (const QString& cell : mprCells()) {
        SCOPED_TRACE(cell.toStdString());
        ASSERT_EQ(planeImage(cell), after) << "a plane shows another image";
        EXPECT_EQ(RenderingEngine::instance()->getVolumeViewport(cell)->labelmapOverlaySlice(id)->GetMapper()->GetInputDataObject(0, 0),
                  after);
    }
    const auto* labels = static_cast<const int*>(after->GetScalarPointer());
    ASSERT_EQ(after->GetNumberOfPoints(), shown.size());
    EXPECT_TRUE(std::equal(shown.cbegin(), shown.cend(), labels)) << "the planes draw other voxels than the state holds";
    EXPECT_TRUE(messages.isEmpty()) << messages.front().text.toStdString();
}

// The size on the slider is the size the MPR brush paints and outlines: a disc of that radius
// (counted in the stored file with nibabel, the spacing read from the DICOM with pydicom) and a
// cursor circle of that radius on the screen.
TEST_F(SegmentationSeriesOwnershipTest, TheSliderSizeIsTheSizeTheMprBrushPaintsAndOutlines)
{
    const QString id = createAndShowInMpr();
    ASSERT_FALSE(id.isEmpty());
    ASSERT_EQ(state().getActiveSegmentation("mpr-1-1")->segmentationId, id);
    CenterToolPanel* tools = center()->toolPanelWidget();
    QWidget* brushButton = tools->buttonForTool(QStringLiteral("brush"));
    ASSERT_NE(brushButton, nullptr);
    QTest::mouseClick(brushButton, Qt::LeftButton, Qt::NoModifier, brushButton->rect().center());
    ASSERT_EQ(controller->currentPrimaryToolButtonId(), QStringLiteral("brush"));
    auto* axial = RenderingEngine::instance()->getVolumeViewport(QStringLiteral("mpr-1-1"));
    ASSERT_NE(axial, nullptr);

    QList<int> sizes;
    for (const int size : {4, 2}) {
        SCOPED_TRACE(size);
        // The slider pressed where it gives that size.
        QWidget* slider = tools->brushSlider();
        int y = -1;
        for (int at = 0; at < slider->height() && y < 0; ++at)
            if (CenterToolPanel::brushSizeForPosition(at, slider->height()) == size)
                y = at;
        ASSERT_GE(y, 0) << "no place on the slider gives " << size;
        QTest::mouseClick(slider, Qt::LeftButton, Qt::NoModifier, QPoint(slider->width() / 2, y));
        ASSERT_EQ(tools->brushSizeText()->text(), QString::number(size));

        // The cursor circle: the radius in millimetres at the view's scale.
        const QPoint centre(axial->width() / 2, axial->height() / 2);
        QTest::mouseMove(axial, centre + QPoint(1, 0));
        QTest::mouseMove(axial, centre);
        ASSERT_TRUE(waitUntil([&] { return !axial->overlay()->brushCursors().isEmpty(); }))
            << "no brush cursor over the MPR cell";
        const double pixelsPerMillimetre = axial->height() / (2.0 * axial->getCamera()->parallelScale);
        EXPECT_NEAR(axial->overlay()->brushCursors().begin()->radius, size * pixelsPerMillimetre, 0.5);

        // One click paints a disc on this slice; the next size goes on the next slice.
        QTest::mouseClick(axial, Qt::LeftButton, Qt::NoModifier, centre);
        sizes.append(size);
        axial->scroll(1);
        QCoreApplication::processEvents();
    }
    ASSERT_TRUE(Service::instance().waitForLabelmapSaves(60000));
    QStringList radii;
    for (const int size : sizes)
        radii << QString::number(size);
    QProcess check;
    check.setProcessChannelMode(QProcess::MergedChannels);
    check.start(velmora::test::debianPython(),
                {QStringLiteral("-c"),
                 QStringLiteral("import sys, nibabel, numpy, pydicom\n"
                                "d = numpy.asanyarray(nibabel.load(sys.argv[1]).dataobj)\n"
                                "rows, columns = (float(v) for v in pydicom.dcmread(sys.argv[2]).PixelSpacing)\n"
                                "def disc(r, slack):\n"
                                "    n = int(r / min(rows, columns)) + 1\n"
                                "    return sum(1 for i in range(-n, n + 1) for j in range(-n, n + 1)\n"
                                "               if (i * columns) ** 2 + (j * rows) ** 2 <= r * r + slack)\n"
                                "got = sorted(int(c) for c in (d > 0).sum(axis=(0, 1)) if c)\n"
                                "radii = sorted(float(r) for r in sys.argv[3].split(','))\n"
                                "# voxels whose centre lies on the rim itself may go either way\n"
                                "want = [(disc(r, -1e-6), disc(r, 1e-6)) for r in radii]\n"
                                "print('per slice', got, 'discs (strict, with rim)', want)\n"
                                "sys.exit(0 if len(got) == len(want) and all(lo <= g <= hi for g, (lo, hi) in zip(got, want)) else 1)\n"),
                 Service::persistentLabelmapPathForSegmentation(id),
                 QDir(profile.path(QStringLiteral("source/ct"))).entryInfoList(QDir::Files).front().absoluteFilePath(),
                 radii.join(u',')});
    ASSERT_TRUE(check.waitForFinished(120000));
    const QString output = QString::fromUtf8(check.readAll());
    EXPECT_EQ(check.exitCode(), 0) << output.toStdString();
}

// After a restart, applying a stored segmentation reads its voxels on the pool: the apply only
// starts, the panel shows its processing card, a click on another cell is handled meanwhile, and
// the painted voxels come back exactly.
TEST_F(SegmentationPanelControllerTest, StoredVoxelsLoadOnThePoolWhileTheWindowAnswers)
{
    const QString id = createThroughPanel();
    ASSERT_FALSE(id.isEmpty());
    waitForWatchers();
    QList<int>* buffer = state().mutableVolumeLabelmapScalarData(id);
    ASSERT_NE(buffer, nullptr);
    (*buffer)[5] = 1;
    (*buffer)[buffer->size() - 3] = 1;
    state().triggerSegmentationDataModified(id, {}, std::nullopt);
    RenderingEngine::instance()->eventTarget().dispatchEvent(
        seg::SegmentationEditCompletedEvent{id, QStringLiteral("stack-1-1"), QStringLiteral("Brush"), 1});
    ASSERT_TRUE(Service::instance().waitForLabelmapSaves(60000));
    const QList<int> painted = *buffer;

    // The next start.
    controller.reset();
    resetStores();
    controller = std::make_unique<StandaloneAppController>(qApp);
    controller->launch();
    ASSERT_TRUE(waitUntil([&] { return center()->getDefaultModeViewportSeriesId(1, 1) == series.seriesInstanceUid; }));
    controller->handleGridLayoutSelected(1, 2);
    ASSERT_TRUE(waitUntil([&] { return !center()->getDefaultModeViewportSeriesId(1, 2).isEmpty(); }));
    const QString otherSeries = center()->getDefaultModeViewportSeriesId(1, 2);
    ASSERT_NE(otherSeries, series.seriesInstanceUid);
    controller->syncDefaultViewportSelection(1, 1, true);
    ASSERT_TRUE(entityOf(id)) << "restored as a shell";
    ASSERT_EQ(state().volumeLabelmapData(id), nullptr) << "no voxels read at start-up";

    // The apply only starts the read: when it returns, before the event loop runs again, nothing
    // is read yet (a GUI thread that waited would have the voxels already), the panel shows its
    // processing card, and a click on another cell is handled at once.
    controller->handleApplySegmentationClicked(id);
    EXPECT_EQ(state().volumeLabelmapData(id), nullptr) << "the voxels are read on the pool";
    EXPECT_TRUE(controller->isLoadingSegmentationVoxels());
    EXPECT_TRUE(panel()->processingBanner()->isVisibleTo(panel()));
    controller->syncDefaultViewportSelection(1, 2, true); // what a click on the cell calls
    ASSERT_TRUE(controller->currentDisplaySet());
    EXPECT_EQ(controller->currentDisplaySet()->seriesInstanceUid, otherSeries) << "the click was handled meanwhile";

    waitForWatchers();
    EXPECT_FALSE(controller->isLoadingSegmentationVoxels());
    ASSERT_NE(state().volumeLabelmapScalarData(id), nullptr);
    EXPECT_TRUE(*state().volumeLabelmapScalarData(id) == painted) << "the painted voxels come back exactly";
    const auto active = state().getActiveSegmentation("stack-1-1");
    ASSERT_TRUE(active);
    EXPECT_EQ(active->segmentationId, id);
    EXPECT_FALSE(panel()->processingBanner()->isVisibleTo(panel()));
    EXPECT_TRUE(messages.isEmpty()) << (messages.isEmpty() ? QString() : messages.front().text).toStdString();
}

namespace {

// "+" pressed over a shown segmentation while the pool is held, so the new one is still being
// made when the brush presses on the cell.
class StrokeWhilePlusPreparesTest : public SegmentationSeriesOwnershipTest {
protected:
    Viewport* viewportOf(const QString& cell) const { return RenderingEngine::instance()->getViewport(cell); }

    // A press and release of the active brush at the centre of the cell, through the widget. The
    // moves go to the widget without turning the event loop: a repaint with the pool held would
    // wait for the pool's threads (Qt fills large areas on them).
    void strokeAtCentre(const QString& cell)
    {
        Viewport* viewport = viewportOf(cell);
        ASSERT_NE(viewport, nullptr) << cell.toStdString();
        const QPoint centre(viewport->width() / 2, viewport->height() / 2);
        hover(viewport, centre + QPoint(1, 0));
        hover(viewport, centre);
        QTest::mouseClick(viewport, Qt::LeftButton, Qt::NoModifier, centre);
    }

    std::optional<QColor> brushOutlineColour(const QString& cell) const
    {
        Viewport* viewport = viewportOf(cell);
        if (!viewport || viewport->overlay()->brushCursors().isEmpty())
            return std::nullopt;
        return viewport->overlay()->brushCursors().begin()->color;
    }

    // The stroke is refused while the new segmentation is made: no voxel of it reaches the
    // segmentation shown before (nor its stored file), the panel shows its processing card, the
    // brush outline changes colour, no "create one first" message comes; once the new one is
    // there it is shown and active in `cells` and the next stroke paints into it.
    void expectStrokeRefusedWhilePlusPrepares(const QString& previous, const QStringList& cells)
    {
        // The previous segmentation holds a voxel away from the centre, stored in its file.
        QList<int>* buffer = state().mutableVolumeLabelmapScalarData(previous);
        ASSERT_NE(buffer, nullptr);
        (*buffer)[0] = 1;
        state().triggerSegmentationDataModified(previous, {}, std::nullopt);
        RenderingEngine::instance()->eventTarget().dispatchEvent(
            seg::SegmentationEditCompletedEvent{previous, cells.front(), QStringLiteral("Brush"), 1});
        ASSERT_TRUE(Service::instance().waitForLabelmapSaves(60000));
        const QList<int> voxels = *state().volumeLabelmapScalarData(previous);
        const QString file = Service::persistentLabelmapPathForSegmentation(previous);
        const QByteArray hash = fileHash(file);
        ASSERT_FALSE(hash.isEmpty());

        QWidget* brushButton = center()->toolPanelWidget()->buttonForTool(QStringLiteral("brush"));
        ASSERT_NE(brushButton, nullptr);
        QTest::mouseClick(brushButton, Qt::LeftButton, Qt::NoModifier, brushButton->rect().center());
        const QList<QString> before = ids();
        {
            velmora::test::HeldWorkPool pool;
            ASSERT_TRUE(pool.isHeld());
            QTest::mouseClick(panel()->createSegmentationButton(), Qt::LeftButton);
            ASSERT_EQ(questions.size(), 1) << "asked to switch from the shown segmentation";
            ASSERT_EQ(ids(), before) << "the new segmentation is still being made";
            EXPECT_TRUE(panel()->processingBanner()->isVisibleTo(panel()));
            strokeAtCentre(cells.front());
            const auto waitingColour = brushOutlineColour(cells.front());
            ASSERT_EQ(ids(), before);
            EXPECT_TRUE(*state().volumeLabelmapScalarData(previous) == voxels)
                << "the stroke reached the segmentation being replaced";
            pool.release();
            waitForWatchers();
            strokeAtCentre(cells.front());
            const auto readyColour = brushOutlineColour(cells.front());
            ASSERT_TRUE(waitingColour && readyColour);
            EXPECT_NE(waitingColour->rgb(), readyColour->rgb()) << "the outline looks the same while refused";
        }
        ASSERT_EQ(ids().size(), before.size() + 1);
        QString created;
        for (const QString& id : ids()) {
            if (!before.contains(id))
                created = id;
        }
        for (const QString& cell : cells) {
            const auto active = state().getActiveSegmentation(cell);
            ASSERT_TRUE(active) << cell.toStdString();
            EXPECT_EQ(active->segmentationId, created) << cell.toStdString();
            EXPECT_TRUE(active->visible) << cell.toStdString();
        }
        // The stroke made once the new segmentation is shown paints into it, and only into it.
        EXPECT_GT(labelled(created), 0) << "the brush does not paint once the new segmentation is there";
        ASSERT_TRUE(Service::instance().waitForLabelmapSaves(60000));
        EXPECT_TRUE(*state().volumeLabelmapScalarData(previous) == voxels);
        EXPECT_EQ(fileHash(file), hash) << "the previous segmentation's file was written";
        EXPECT_TRUE(messages.isEmpty()) << messages.front().text.toStdString();
    }
};

} // namespace

TEST_F(StrokeWhilePlusPreparesTest, InTheGridCell)
{
    const QString previous = createThroughPanel();
    ASSERT_FALSE(previous.isEmpty());
    waitForWatchers();
    expectStrokeRefusedWhilePlusPrepares(previous, {QStringLiteral("stack-1-1")});
}

TEST_F(StrokeWhilePlusPreparesTest, InTheMprCells)
{
    const QString previous = createAndShowInMpr();
    ASSERT_FALSE(previous.isEmpty());
    ASSERT_EQ(state().getActiveSegmentation("mpr-1-1")->segmentationId, previous);
    expectStrokeRefusedWhilePlusPrepares(previous, mprCells());
}

// Every label-map tool of the tool panel is refused while "+" makes the new segmentation: the
// erasers too, over voxels the segmentation being replaced holds at the centre. Each round paints
// the shown segmentation there with the brush first, then presses "+" and strokes with the tool.
TEST_F(StrokeWhilePlusPreparesTest, EveryLabelMapToolInTheGridAndTheMprCells)
{
    const auto selectTool = [&](const QString& tool) {
        QWidget* button = center()->toolPanelWidget()->buttonForTool(tool);
        ASSERT_NE(button, nullptr) << tool.toStdString();
        QTest::mouseClick(button, Qt::LeftButton, Qt::NoModifier, button->rect().center());
    };
    const QStringList tools = {"brush", "sphere-brush", "eraser", "sphere-eraser"};
    for (const bool mpr : {false, true}) {
        const QString cell = mpr ? QStringLiteral("mpr-1-1") : QStringLiteral("stack-1-1");
        if (mpr) {
            ASSERT_FALSE(createAndShowInMpr().isEmpty());
        } else {
            ASSERT_FALSE(createThroughPanel().isEmpty());
            waitForWatchers();
        }
        for (const QString& tool : tools) {
            SCOPED_TRACE((cell + u' ' + tool).toStdString());
            const auto active = state().getActiveSegmentation(cell);
            ASSERT_TRUE(active && active->visible);
            const QString shown = active->segmentationId;
            selectTool(QStringLiteral("brush"));
            strokeAtCentre(cell);
            ASSERT_GT(labelled(shown), 0) << "the brush does not paint the shown segmentation";
            ASSERT_TRUE(Service::instance().waitForLabelmapSaves(60000));
            const QList<int> voxels = *state().volumeLabelmapScalarData(shown);
            const QByteArray hash = fileHash(Service::persistentLabelmapPathForSegmentation(shown));
            ASSERT_FALSE(hash.isEmpty());

            selectTool(tool);
            const QList<QString> before = ids();
            {
                velmora::test::HeldWorkPool pool;
                ASSERT_TRUE(pool.isHeld());
                QTest::mouseClick(panel()->createSegmentationButton(), Qt::LeftButton);
                ASSERT_EQ(ids(), before) << "the new segmentation is still being made";
                strokeAtCentre(cell);
                EXPECT_TRUE(*state().volumeLabelmapScalarData(shown) == voxels)
                    << "the stroke reached the segmentation being replaced";
            }
            ASSERT_TRUE(waitUntil([&] { return ids().size() == before.size() + 1; }, 60000)) << "never made";
            waitForWatchers();
            ASSERT_TRUE(Service::instance().waitForLabelmapSaves(60000));
            EXPECT_TRUE(*state().volumeLabelmapScalarData(shown) == voxels);
            EXPECT_EQ(fileHash(Service::persistentLabelmapPathForSegmentation(shown)), hash)
                << "the replaced segmentation's file was written";
        }
    }
    EXPECT_TRUE(messages.isEmpty()) << messages.front().text.toStdString();
}

// A segment deleted in the MPR view, its voxels cleared on the held pool, while a real brush
// stroke of the other segment crosses them: the stroke stays, none of the deleted segment's
// voxels comes back, and the three planes, the label map and the stored file (read with nibabel)
// end holding the same voxels.
TEST_F(StrokeWhilePlusPreparesTest, AnMprStrokeWhileASegmentIsClearedEndsTheSameInThePlanesAndTheFile)
{
    const QString id = createAndShowInMpr();
    ASSERT_FALSE(id.isEmpty());
    QWidget* brushButton = center()->toolPanelWidget()->buttonForTool(QStringLiteral("brush"));
    ASSERT_NE(brushButton, nullptr);
    QTest::mouseClick(brushButton, Qt::LeftButton, Qt::NoModifier, brushButton->rect().center());
    controller->handleAddSegmentClicked(id);
    ASSERT_EQ(state().getActiveSegmentIndex(id), 2);
    strokeAtCentre(QStringLiteral("mpr-1-1"));
    const QList<int> beforeDelete = *state().volumeLabelmapScalarData(id);
    ASSERT_GT(beforeDelete.count(2), 0) << "segment 2 was not painted";
    controller->handleSelectSegmentRequested(id, 1);
    ASSERT_EQ(state().getActiveSegmentIndex(id), 1);
    ASSERT_TRUE(Service::instance().waitForLabelmapSaves(60000));

    {
        velmora::test::HeldWorkPool pool;
        ASSERT_TRUE(pool.isHeld());
        controller->handleDeleteSegmentRequested(id, 2);
        ASSERT_TRUE(panel()->isProcessing()) << "the voxels were not left to the pool";
        ASSERT_EQ(state().volumeLabelmapScalarData(id)->count(2), beforeDelete.count(2));
        strokeAtCentre(QStringLiteral("mpr-2-1"));
        ASSERT_GT(state().volumeLabelmapScalarData(id)->count(1), 0) << "the stroke during the clear painted nothing";
    }
    ASSERT_TRUE(waitUntil([&] { return !panel()->isProcessing(); }, 120000)) << "the work never ended";
    waitForWatchers();
    ASSERT_TRUE(Service::instance().waitForLabelmapSaves(60000));
    const QList<int> shown = *state().volumeLabelmapScalarData(id);
    EXPECT_EQ(shown.count(2), 0) << "the deleted segment's voxels came back";
    EXPECT_GT(shown.count(1), 0) << "the stroke made during the clear was lost";
    qsizetype crossed = 0;
    for (qsizetype i = 0; i < shown.size(); ++i)
        crossed += beforeDelete[i] == 2 && shown[i] == 1 ? 1 : 0;
    EXPECT_GT(crossed, 0) << "the stroke did not cross the deleted segment's voxels";

    for (const QString& cell : mprCells()) {
        auto* plane = RenderingEngine::instance()->getVolumeViewport(cell);
        ASSERT_NE(plane, nullptr) << cell.toStdString();
        const auto planeHolds = [&] {
            plane->render();
            vtkImageData* image = plane->labelmapOverlayImage(id);
            if (!image || !image->GetPointData()->GetScalars()
                || image->GetPointData()->GetScalars()->GetNumberOfTuples() != shown.size())
                return false;
            vtkDataArray* scalars = image->GetPointData()->GetScalars();
            for (qsizetype i = 0; i < shown.size(); ++i) {
                if (int(scalars->GetTuple1(i)) != shown[i])
                    return false;
            }
            return true;
        };
        EXPECT_TRUE(waitUntil(planeHolds)) << cell.toStdString() << ": the plane shows other voxels";
    }

    const QStringList held = labelledVoxels(shown);
    const QStringList stored = storedLabelledVoxels(id);
    EXPECT_EQ(stored, held) << "the stored file differs from the label map shown";
    EXPECT_TRUE(messages.isEmpty()) << messages.front().text.toStdString();
}

// "+" for the grid cell, and the cell given another series before the new segmentation arrives
// (by a click on the series' row, or by a drop on the cell): the new segmentation belongs to the
// first series, so it is listed but the cell neither names it nor shows it, the panel does not
// mark it active, and a stroke there leaves its voxels and its file alone.
TEST_F(StrokeWhilePlusPreparesTest, TheCellTakesAnotherSeriesBeforeTheNewSegmentationArrives)
{
    struct Change {
        const char* name;
        std::function<void()> apply;
    };
    const std::vector<Change> changes = {
        {"a click on the other series' row", [&] { controller->handleDisplaySetClicked(twin); }},
        {"a drop of the other series on the cell",
         [&] { controller->handleDefaultViewportDisplaySetDropped(1, 1, twin.seriesInstanceUid); }},
    };
    const auto shows = [&](const services::models::DisplaySet& displaySet) {
        auto* viewport = RenderingEngine::instance()->getStackViewport(QStringLiteral("stack-1-1"));
        return center()->getDefaultModeViewportSeriesId(1, 1) == displaySet.seriesInstanceUid && viewport &&
               displaySet.imageIds.contains(viewport->currentImageId());
    };
    controller->browserWindow().rightPanel()->selectSegmentationTab();
    QWidget* brushButton = center()->toolPanelWidget()->buttonForTool(QStringLiteral("brush"));
    ASSERT_NE(brushButton, nullptr);
    QTest::mouseClick(brushButton, Qt::LeftButton, Qt::NoModifier, brushButton->rect().center());
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        controller->handleDisplaySetClicked(series);
        ASSERT_TRUE(waitUntil([&] { return shows(series); }, 60000)) << "series A never came back to the cell";
        waitForWatchers();
        const QList<QString> before = ids();
        {
            velmora::test::HeldWorkPool pool;
            ASSERT_TRUE(pool.isHeld());
            QTest::mouseClick(panel()->createSegmentationButton(), Qt::LeftButton);
            ASSERT_EQ(ids(), before) << "the new segmentation is still being made";
            change.apply();
        }
        ASSERT_TRUE(waitUntil([&] { return ids().size() == before.size() + 1; }, 60000)) << "never made";
        waitForWatchers();
        ASSERT_TRUE(waitUntil([&] { return shows(twin); }, 60000)) << "series B never reached the cell";
        QString created;
        for (const QString& id : ids()) {
            if (!before.contains(id))
                created = id;
        }
        ASSERT_EQ(entityOf(created)->seriesId, series.seriesInstanceUid);

        EXPECT_FALSE(state().getSegmentationRepresentation(QStringLiteral("stack-1-1"), created,
                                                           seg::SegmentationRepresentationType::Labelmap))
            << "series A's segmentation sits on the cell showing series B";
        const auto active = state().getActiveSegmentation(QStringLiteral("stack-1-1"));
        EXPECT_FALSE(active && active->segmentationId == created);
        QStringList named;
        StackViewportWidget* cell = center()->defaultPage()->findViewportWidgetByRowCol(1, 1);
        ASSERT_NE(cell, nullptr);
        for (QLabel* label : cell->segmentationOverlayWidget()->findChildren<QLabel*>()) {
            if (label->isVisibleTo(cell))
                named.append(label->text());
        }
        EXPECT_FALSE(named.contains(entityOf(created)->label)) << "the cell names a segmentation it does not show";
        EXPECT_FALSE(SegmentationListDelegate::previewOf(
                         panel()->cardList()->model()->index(panel()->cardRow(created), 0))
                         .active)
            << "the panel marks as active a segmentation the cell does not show";

        strokeAtCentre(QStringLiteral("stack-1-1"));
        ASSERT_TRUE(Service::instance().waitForLabelmapSaves(60000));
        EXPECT_EQ(labelled(created), 0) << "the stroke on series B reached series A's segmentation";
        EXPECT_FALSE(QFile::exists(Service::persistentLabelmapPathForSegmentation(created)));
    }
}

// The MPR view left while a segmentation is on its way to its cells ("+" made on the held pool, or
// an apply whose answer comes on the next turn): the hidden cells do not take it, so when the MPR
// view opens again on another series they neither show it nor let a stroke reach it.
TEST_F(SegmentationSeriesOwnershipTest, LeavingMprBeforeASegmentationArrivesLeavesTheMprCellsWithoutIt)
{
    const QString applied = createThroughPanel();
    ASSERT_FALSE(applied.isEmpty());
    waitForWatchers();
    ASSERT_TRUE(Service::instance().renameSegmentation(applied, QStringLiteral("Applied in MPR")));
    // Hidden in the grid cell, so that the MPR view opens without it.
    controller->handleViewportSegmentationClearClicked(1, 1);

    struct Arrival {
        const char* name;
        // Starts the segmentation on its way to the MPR cells; gives its id, or empty to take the
        // new one from the list.
        std::function<QString()> start;
    };
    const std::vector<Arrival> arrivals = {
        {"a new segmentation",
         [&] {
             velmora::test::HeldWorkPool pool;
             EXPECT_TRUE(pool.isHeld());
             QTest::mouseClick(panel()->createSegmentationButton(), Qt::LeftButton);
             controller->handleMprModeChanged(false);
             return QString();
         }},
        {"an applied segmentation",
         [&] {
             controller->handleApplySegmentationClicked(applied);
             controller->handleMprModeChanged(false);
             return applied;
         }},
    };
    for (const Arrival& arrival : arrivals) {
        SCOPED_TRACE(arrival.name);
        controller->handleDisplaySetClicked(series);
        controller->handleMprModeChanged(true);
        ASSERT_TRUE(waitUntil([&] { return mprShows(series); }, 60000)) << "series A never reached the MPR cells";
        waitForWatchers();
        const QList<QString> before = ids();
        QString id = arrival.start();
        waitForWatchers();
        if (id.isEmpty()) {
            for (const QString& listedId : ids()) {
                if (!before.contains(listedId))
                    id = listedId;
            }
        }
        ASSERT_FALSE(id.isEmpty()) << "never made";
        for (const QString& cell : mprCells())
            EXPECT_FALSE(state().getSegmentationRepresentation(cell, id, seg::SegmentationRepresentationType::Labelmap))
                << cell.toStdString() << ": taken while the MPR view was closed";
        EXPECT_TRUE(controller->mprSessionSegmentations().isEmpty()) << "remembered for an MPR view that was left";

        // The MPR view again, on series B.
        controller->handleDisplaySetClicked(twin);
        ASSERT_TRUE(waitUntil([&] { return center()->getDefaultModeViewportSeriesId(1, 1) == twin.seriesInstanceUid; }));
        controller->handleMprModeChanged(true);
        ASSERT_TRUE(waitUntil([&] { return mprShows(twin); }, 60000)) << "series B never reached the MPR cells";
        waitForWatchers();
        const QList<int> voxels = *state().volumeLabelmapScalarData(id);
        const QString file = Service::persistentLabelmapPathForSegmentation(id);
        const QByteArray hash = fileHash(file);
        for (const QString& cell : mprCells()) {
            const auto active = state().getActiveSegmentation(cell);
            EXPECT_FALSE(active && active->segmentationId == id) << cell.toStdString() << ": series A's on series B";
        }
        EXPECT_FALSE(mprOverlayTexts().contains(entityOf(id)->label)) << mprOverlayTexts().join(u',').toStdString();
        paintAtCentre("mpr-1-1");
        ASSERT_TRUE(Service::instance().waitForLabelmapSaves(60000));
        EXPECT_TRUE(*state().volumeLabelmapScalarData(id) == voxels) << "series B's stroke reached series A's label map";
        EXPECT_EQ(fileHash(file), hash);
        controller->handleMprModeChanged(false);
    }
}

// "+" in the MPR view, and another series clicked into it before the new segmentation arrives:
// made for the first series and listed, but not shown, remembered or painted on the second.
TEST_F(SegmentationSeriesOwnershipTest, PlusInMprThenAnotherSeriesBeforeItArrivesKeepsItOffThatSeries)
{
    controller->handleMprModeChanged(true);
    ASSERT_TRUE(waitUntil([&] { return mprShows(series); }, 60000)) << "series A never reached the MPR cells";
    waitForWatchers();
    const QList<QString> before = ids();
    {
        velmora::test::HeldWorkPool pool;
        ASSERT_TRUE(pool.isHeld());
        QTest::mouseClick(panel()->createSegmentationButton(), Qt::LeftButton);
        ASSERT_EQ(ids(), before) << "the new segmentation is still being made";
        controller->handleDisplaySetClicked(twin);
    }
    ASSERT_TRUE(waitUntil([&] { return ids().size() == before.size() + 1; }, 60000)) << "never made";
    ASSERT_TRUE(waitUntil([&] { return mprShows(twin); }, 60000)) << "series B never reached the MPR cells";
    waitForWatchers();
    QString created;
    for (const QString& id : ids()) {
        if (!before.contains(id))
            created = id;
    }
    ASSERT_EQ(entityOf(created)->seriesId, series.seriesInstanceUid);
    ASSERT_TRUE(Service::instance().renameSegmentation(created, QStringLiteral("Made for A")));
    for (const QString& cell : mprCells())
        EXPECT_FALSE(state().getSegmentationRepresentation(cell, created, seg::SegmentationRepresentationType::Labelmap))
            << cell.toStdString();
    EXPECT_FALSE(controller->mprSessionSegmentations().values().contains(created));
    controller->refreshSegmentationList();
    EXPECT_FALSE(mprOverlayTexts().contains(QStringLiteral("Made for A"))) << mprOverlayTexts().join(u',').toStdString();
    paintAtCentre("mpr-1-1");
    ASSERT_TRUE(Service::instance().waitForLabelmapSaves(60000));
    EXPECT_EQ(labelled(created), 0) << "series B's stroke reached series A's segmentation";
    EXPECT_FALSE(QFile::exists(Service::persistentLabelmapPathForSegmentation(created)));
}

// After a restart a stored segmentation comes back to the grid cell showing its series (and is
// applied again by hand), its voxels read on the pool, and the cell takes another series before
// they are in: the segmentation is bound to the series it was applied to, but does not sit on the
// cell showing the other one, and a stroke there leaves its voxels and its file as they were.
TEST_F(SegmentationSeriesOwnershipTest, AnApplyArrivingAfterTheCellTookAnotherSeriesLeavesTheCellWithoutIt)
{
    const QString id = createThroughPanel();
    ASSERT_FALSE(id.isEmpty());
    waitForWatchers();
    ASSERT_TRUE(Service::instance().renameSegmentation(id, QStringLiteral("Stored for A")));
    QList<int>* buffer = state().mutableVolumeLabelmapScalarData(id);
    ASSERT_NE(buffer, nullptr);
    (*buffer)[3] = 1;
    state().triggerSegmentationDataModified(id, {}, std::nullopt);
    RenderingEngine::instance()->eventTarget().dispatchEvent(
        seg::SegmentationEditCompletedEvent{id, QStringLiteral("stack-1-1"), QStringLiteral("Brush"), 1});
    ASSERT_TRUE(Service::instance().waitForLabelmapSaves(60000));
    const QList<int> painted = *buffer;
    const QString file = Service::persistentLabelmapPathForSegmentation(id);
    const QByteArray hash = fileHash(file);
    ASSERT_FALSE(hash.isEmpty());

    // The next start.
    controller.reset();
    resetStores();
    controller = std::make_unique<StandaloneAppController>(qApp);
    controller->launch();
    ASSERT_TRUE(waitUntil([&] { return center()->getDefaultModeViewportSeriesId(1, 1) == series.seriesInstanceUid; }));
    controller->syncDefaultViewportSelection(1, 1, true);
    QWidget* brushButton = center()->toolPanelWidget()->buttonForTool(QStringLiteral("brush"));
    ASSERT_NE(brushButton, nullptr);
    QTest::mouseClick(brushButton, Qt::LeftButton, Qt::NoModifier, brushButton->rect().center());

    controller->handleApplySegmentationClicked(id);
    controller->handleDisplaySetClicked(twin);
    waitForWatchers();
    ASSERT_TRUE(waitUntil([&] {
        auto* viewport = RenderingEngine::instance()->getStackViewport(QStringLiteral("stack-1-1"));
        return center()->getDefaultModeViewportSeriesId(1, 1) == twin.seriesInstanceUid && viewport &&
               twin.imageIds.contains(viewport->currentImageId());
    }, 60000)) << "series B never reached the cell";
    ASSERT_NE(state().volumeLabelmapScalarData(id), nullptr) << "the apply never read the voxels";
    EXPECT_TRUE(*state().volumeLabelmapScalarData(id) == painted);

    EXPECT_FALSE(state().getSegmentationRepresentation(QStringLiteral("stack-1-1"), id,
                                                       seg::SegmentationRepresentationType::Labelmap))
        << "series A's segmentation sits on the cell showing series B";
    QStringList named;
    StackViewportWidget* cell = center()->defaultPage()->findViewportWidgetByRowCol(1, 1);
    ASSERT_NE(cell, nullptr);
    for (QLabel* label : cell->segmentationOverlayWidget()->findChildren<QLabel*>()) {
        if (label->isVisibleTo(cell))
            named.append(label->text());
    }
    EXPECT_FALSE(named.contains(QStringLiteral("Stored for A"))) << "the cell names a segmentation it does not show";
    Viewport* viewport = RenderingEngine::instance()->getViewport(QStringLiteral("stack-1-1"));
    const QPoint centre(viewport->width() / 2, viewport->height() / 2);
    hover(viewport, centre + QPoint(1, 0));
    hover(viewport, centre);
    QTest::mouseClick(viewport, Qt::LeftButton, Qt::NoModifier, centre);
    ASSERT_TRUE(Service::instance().waitForLabelmapSaves(60000));
    EXPECT_TRUE(*state().volumeLabelmapScalarData(id) == painted) << "series B's stroke reached series A's label map";
    EXPECT_EQ(fileHash(file), hash);

    // Nothing to paint into on B, and the user is told so.
    ASSERT_TRUE(waitUntil([&] { return !messages.isEmpty(); })) << "the refused stroke went unexplained";
    EXPECT_EQ(messages.front().text, tr("dialog.segmentation.missingActive"));
    messages.clear();

    // Back on series A, the apply shows it there.
    controller->handleDisplaySetClicked(series);
    ASSERT_TRUE(waitUntil([&] { return center()->getDefaultModeViewportSeriesId(1, 1) == series.seriesInstanceUid; }));
    controller->handleApplySegmentationClicked(id);
    waitForWatchers();
    const auto active = state().getActiveSegmentation(QStringLiteral("stack-1-1"));
    ASSERT_TRUE(active);
    EXPECT_EQ(active->segmentationId, id);
    EXPECT_TRUE(active->visible);
    EXPECT_TRUE(messages.isEmpty()) << messages.front().text.toStdString();
}

// The selected series deleted while the MPR cells show it: the next series comes in as a click on
// its row brings it, with the segmentation applied to it there before and its overlay text.
TEST_F(SegmentationSeriesOwnershipTest, AfterADeleteTheMprCellsShowTheNextSeriesWithItsSegmentation)
{
    std::optional<services::models::DisplaySet> next;
    for (const auto& group : controller->libraryGroups()) {
        for (const auto& displaySet : group.displaySets) {
            if (!next && !displaySet.imageIds.isEmpty())
                next = displaySet;
        }
    }
    ASSERT_TRUE(next);
    const services::models::DisplaySet deleted =
        next->seriesInstanceUid == series.seriesInstanceUid ? twin : series;

    controller->handleMprModeChanged(true);
    controller->handleDisplaySetClicked(*next);
    ASSERT_TRUE(waitUntil([&] { return mprShows(*next); }, 60000));
    waitForWatchers();
    const QString id = createThroughPanel();
    ASSERT_FALSE(id.isEmpty());
    waitForWatchers();
    ASSERT_TRUE(Service::instance().renameSegmentation(id, QStringLiteral("Kept for the next series")));
    paintAtCentre("mpr-1-1");
    ASSERT_GT(labelled(id), 0);
    ASSERT_EQ(controller->mprSessionSegmentations().value(next->seriesInstanceUid), id);

    controller->handleDisplaySetClicked(deleted);
    ASSERT_TRUE(waitUntil([&] { return mprShows(deleted); }, 60000));
    waitForWatchers();
    ASSERT_FALSE(mprOverlayTexts().contains(QStringLiteral("Kept for the next series")));

    controller->handleDisplaySetDeleteClicked(deleted);
    ASSERT_TRUE(waitUntil([&] { return mprShows(*next); }, 60000)) << "the next series never reached the MPR cells";
    waitForWatchers();
    ASSERT_TRUE(controller->currentDisplaySet());
    EXPECT_EQ(controller->currentDisplaySet()->seriesInstanceUid, next->seriesInstanceUid);
    for (const QString& cell : mprCells()) {
        const auto active = state().getActiveSegmentation(cell);
        ASSERT_TRUE(active) << cell.toStdString() << ": no segmentation";
        EXPECT_EQ(active->segmentationId, id) << cell.toStdString();
        EXPECT_TRUE(active->visible) << cell.toStdString();
        EXPECT_TRUE(waitUntil([&] { return RenderingEngine::instance()->getViewport(cell)->hasLabelmapOverlayActor(id); }))
            << cell.toStdString() << ": the painted voxels are not drawn";
    }
    EXPECT_TRUE(mprOverlayTexts().contains(QStringLiteral("Kept for the next series")))
        << mprOverlayTexts().join(u',').toStdString();
    EXPECT_TRUE(messages.isEmpty()) << messages.front().text.toStdString();
}

// Every thread of the work pool busy (here held; in use, decoding or a long segmentation step)
// while a series opens: the window still paints, its loading spinner included. Qt 6.4 splits the
// spinner's antialiased arc over its global pool and waits for it on the GUI thread, so work of
// ours there would hold the paint. Should the paint wait, a watchdog lets the pool go and the
// test fails instead of hanging.
TEST_F(SegmentationPanelControllerTest, TheWindowPaintsItsSpinnerWhileEveryThreadOfTheWorkPoolIsBusy)
{
    std::optional<services::models::DisplaySet> mr;
    for (const auto& group : controller->libraryGroups())
        for (const auto& displaySet : group.displaySets)
            if (displaySet.modality == QStringLiteral("MR"))
                mr = displaySet;
    ASSERT_TRUE(mr);
    StackViewportWidget* cell = center()->defaultPage()->findViewportWidgetByRowCol(1, 1);
    ASSERT_NE(cell, nullptr);

    velmora::test::HeldWorkPool pool;
    ASSERT_TRUE(pool.isHeld());
    render::cache::IImageCache::instance().purgeCache();
    controller->handleDisplaySetClicked(*mr);
    ASSERT_TRUE(waitUntil([&] { return cell->renderViewport()->isLoadingIndicatorVisible(); }))
        << "the series never started loading";

    QSemaphore painted;
    std::atomic<bool> paintWaited{false};
    std::thread watchdog([&] {
        if (!painted.tryAcquire(1, velmora::test::stateDeadline(60000).remainingTime())) {
            paintWaited = true;
            pool.release();
        }
    });
    const QPixmap picture = controller->browserWindow().grab();
    painted.release();
    watchdog.join();
    EXPECT_FALSE(paintWaited) << "the window's paint waited for the work pool";
    EXPECT_FALSE(picture.isNull());
    EXPECT_TRUE(cell->renderViewport()->isLoadingIndicatorVisible()) << "the held decode ended early";

    pool.release();
    EXPECT_TRUE(waitUntil([&] { return !cell->renderViewport()->isLoadingIndicatorVisible(); }, 60000))
        << "the series never arrived once the pool was free";
}

// While a label map is imported the menu still opens; its entry says so, and choosing it tells
// the user that an import runs.
TEST_F(SegmentationPanelControllerTest, TheMenuAnswersDuringALabelMapImport)
{
    controller->browserWindow().rightPanel()->selectSegmentationTab();
    const auto openMenu = [&]() -> QMenu* {
        QTest::mouseClick(panel()->menuButton(), Qt::LeftButton);
        return qobject_cast<QMenu*>(QApplication::activePopupWidget());
    };
    const auto choose = [](QMenu* menu) {
        ASSERT_EQ(menu->actions().size(), 1);
        QTest::mouseClick(menu, Qt::LeftButton, Qt::NoModifier, menu->actionGeometry(menu->actions().front()).center());
    };
    openPath = profile.path(QStringLiteral("nowhere/labels.nii.gz"));
    {
        velmora::test::HeldWorkPool pool;
        ASSERT_TRUE(pool.isHeld());
        QMenu* menu = openMenu();
        ASSERT_NE(menu, nullptr) << "the menu does not open";
        EXPECT_EQ(menu->actions().front()->text(), tr("right.segmentation.importNii"));
        choose(menu);
        ASSERT_TRUE(controller->isImportingSegmentation());

        menu = openMenu();
        ASSERT_NE(menu, nullptr) << "the menu does not open during the import";
        EXPECT_EQ(menu->actions().front()->text(), tr("right.segmentation.importingNii"));
        choose(menu);
        ASSERT_EQ(messages.size(), 1);
        EXPECT_EQ(messages.back().kind, StandaloneMessageDialogType::Info);
        EXPECT_EQ(messages.back().text, tr("dialog.message.importNiiSegmentationRunning"));
        EXPECT_TRUE(controller->isImportingSegmentation());
        EXPECT_FALSE(panel()->createSegmentationButton()->isEnabled());
    }
    waitForWatchers();
    EXPECT_FALSE(controller->isImportingSegmentation());
    EXPECT_EQ(panel()->importAction()->text(), tr("right.segmentation.importNii"));
    ASSERT_EQ(messages.size(), 2) << "the missing file is reported";
    EXPECT_EQ(messages.back().title, tr("dialog.message.importNiiSegmentation"));
}

namespace {

// A count from the library file, read by python3's sqlite3 module.
int storedRowsOfSeries(const QString& database, const QString& table, const QString& seriesUid)
{
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"),
                 {QStringLiteral("-c"),
                  QStringLiteral("import sqlite3,sys\n"
                                 "c=sqlite3.connect(sys.argv[1])\n"
                                 "print(c.execute('select count(*) from %1 where series_instance_uid=?',"
                                 "(sys.argv[2],)).fetchone()[0])")
                      .arg(table),
                  database, seriesUid});
    python.waitForFinished(30000);
    bool ok = false;
    const int count = QString::fromUtf8(python.readAllStandardOutput()).trimmed().toInt(&ok);
    return ok ? count : -1;
}

// The 3D volume window, once made: a child window of the main window.
QMainWindow* volumeWindowOf(StandaloneAppController& controller)
{
    for (QMainWindow* window : controller.browserWindow().findChildren<QMainWindow*>()) {
        if (dynamic_cast<Volume3DWindow*>(window))
            return window;
    }
    return nullptr;
}

} // namespace

// The series the MPR cells and both 3D windows show is deleted. Alone, the MPR cells take the next
// series; with every other series (its group), nothing is left and the MPR cells go, as when the
// view opens on no series. Either way neither 3D window stays open on the deleted series.
TEST_F(SegmentationSeriesOwnershipTest, DeletingTheSeriesOfTheMprCellsAndThe3DWindowsLeavesNoViewOfIt)
{
    controller->handleMprModeChanged(true);
    for (const bool everySeries : {false, true}) {
        SCOPED_TRACE(everySeries ? "every series" : "the series alone");
        ASSERT_TRUE(controller->currentDisplaySet());
        const services::models::DisplaySet shown = *controller->currentDisplaySet();
        ASSERT_TRUE(waitUntil([&] { return mprShows(shown); }, 60000));
        waitForWatchers();
        const QString id = createThroughPanel();
        ASSERT_FALSE(id.isEmpty());
        waitForWatchers();
        paintAtCentre("mpr-1-1");
        ASSERT_GT(labelled(id), 0);
        controller->handleVolume3DClicked();
        QMainWindow* volumeWindow = volumeWindowOf(*controller);
        ASSERT_NE(volumeWindow, nullptr);
        ASSERT_TRUE(volumeWindow->isVisible());
        controller->handleShowSegmentation3DClicked(id);
        ASSERT_TRUE(waitUntil([&] {
            return !controller->isSegmentation3DOpening(id) && controller->segmentation3DView()
                   && controller->segmentation3DView()->isVisible();
        }, 60000)) << "the segmentation 3D window never opened";

        if (everySeries) {
            QList<services::models::DisplaySet> all;
            for (const auto& group : controller->libraryGroups())
                all.append(group.displaySets);
            controller->handleDisplaySetGroupDeleteClicked(all);
        } else {
            controller->handleDisplaySetDeleteClicked(shown);
        }
        ASSERT_TRUE(waitUntil([&] { return controller->pendingLibraryTaskCount() == 0; }, 120000));
        waitForWatchers();
        ASSERT_FALSE(controller->findDisplaySetBySeriesId(shown.seriesInstanceUid));
        EXPECT_FALSE(volumeWindow->isVisible()) << "the 3D window still shows the deleted series";
        EXPECT_FALSE(controller->segmentation3DView()->isVisible())
            << "the segmentation 3D window still shows the deleted series";
        if (everySeries) {
            EXPECT_FALSE(controller->currentDisplaySet());
            EXPECT_TRUE(center()->mprPage()->volumeId().isEmpty());
            EXPECT_TRUE(waitUntil([] { return !RenderingEngine::instance()->getVolumeViewport("mpr-1-1"); }))
                << "the MPR cells still show the deleted series";
        } else {
            ASSERT_TRUE(controller->currentDisplaySet());
            EXPECT_NE(controller->currentDisplaySet()->seriesInstanceUid, shown.seriesInstanceUid);
            EXPECT_TRUE(waitUntil([&] { return mprShows(*controller->currentDisplaySet()); }, 60000));
        }
        EXPECT_TRUE(messages.isEmpty()) << messages.front().text.toStdString();
    }
}

// The MPR view and the 3D window asked for the shown series after its delete has gone through on
// the pool, before it came back: their volume is built (from the images still in memory, or not at
// all from the gone files) for a series that is leaving. Once the delete is back the MPR cells show
// the next series, as a click on it would, the 3D window is closed, no volume of the deleted series
// is kept or building, and nothing is reported to the user who deleted it.
TEST_F(SegmentationSeriesOwnershipTest, TheMprViewAnd3DWindowOpenedWhileTheSeriesIsDeletedShowTheNextSeries)
{
    ASSERT_TRUE(controller->currentDisplaySet());
    const services::models::DisplaySet shown = *controller->currentDisplaySet();
    const QString volumeId = render::cache::seriesVolumeId(shown.seriesInstanceUid);
    controller->handleDisplaySetDeleteClicked(shown);
    services::standalone::StandaloneDicomImportService::instance().runInLibraryOrder([] { return true; }).waitForFinished();
    ASSERT_TRUE(controller->findDisplaySetBySeriesId(shown.seriesInstanceUid)) << "the delete came back already";
    controller->handleMprModeChanged(true);
    controller->handleVolume3DClicked();
    QMainWindow* volumeWindow = volumeWindowOf(*controller);
    ASSERT_NE(volumeWindow, nullptr);

    ASSERT_TRUE(waitUntil([&] { return controller->pendingLibraryTaskCount() == 0; }, 120000));
    waitForWatchers();
    ASSERT_FALSE(controller->findDisplaySetBySeriesId(shown.seriesInstanceUid));
    ASSERT_TRUE(controller->currentDisplaySet());
    const services::models::DisplaySet next = *controller->currentDisplaySet();
    EXPECT_NE(next.seriesInstanceUid, shown.seriesInstanceUid);
    EXPECT_TRUE(waitUntil([&] { return mprShows(next); }, 60000)) << "the MPR cells do not show the next series";
    EXPECT_TRUE(waitUntil([&] {
        return !render::cache::IImageVolumeCache::instance().getVolumeLoadObject(volumeId).has_value();
    }, 60000));
    waitForWatchers();
    EXPECT_TRUE(mprShows(next)) << "the deleted series' volume came back into the MPR cells";
    EXPECT_FALSE(render::cache::IImageVolumeCache::instance().getVolume(volumeId).has_value());
    EXPECT_FALSE(volumeWindow->isVisible()) << "the 3D window still shows the deleted series";
    EXPECT_TRUE(messages.isEmpty()) << messages.front().text.toStdString();
}

// A segmentation begun for a series whose delete has gone through on the pool but not yet come
// back ("+" with its volume built or still to build from the gone files, a label-map import):
// it arrives after the series left the library and is not kept, no card, row or label-map file,
// and no failure is reported for work the user's own delete made moot.
TEST_F(SegmentationSeriesOwnershipTest, WorkBegunForASeriesWhoseDeleteIsUnderWayLeavesNothingOfIt)
{
    services::models::DisplaySet mr;
    for (const auto& group : controller->libraryGroups())
        for (const auto& displaySet : group.displaySets)
            if (displaySet.modality == u"MR")
                mr = displaySet;
    ASSERT_FALSE(mr.seriesInstanceUid.isEmpty());
    // A label map on the CT's grid, written outside the library before anything else.
    const QString labelFile = profile.path(QStringLiteral("outside/labels.nii"));
    {
        const QString made = createThroughPanel();
        ASSERT_FALSE(made.isEmpty());
        waitForWatchers();
        (*state().mutableVolumeLabelmapScalarData(made))[5] = 1;
        QDir().mkpath(QFileInfo(labelFile).absolutePath());
        ASSERT_TRUE(velmora::test::resultOnceFinished(Service::instance().exportSegmentationToNifti({made, labelFile}),
                                                      "the export", 60000));
        controller->handleDeleteSegmentationRequested(made);
        ASSERT_TRUE(Service::instance().waitForLabelmapSaves(60000));
        ASSERT_TRUE(ids().isEmpty());
    }
    struct Case {
        const char* name;
        services::models::DisplaySet target;
        enum { PlusWithVolume, PlusWithoutVolume, Import } action;
    };
    const Case cases[] = {
        {"\"+\", its volume built before", twin, Case::PlusWithVolume},
        {"\"+\", its volume still to build", mr, Case::PlusWithoutVolume},
        {"a label-map import", series, Case::Import},
    };
    const QString labelmaps = services::standalone::StandaloneDicomImportService::instance().segmentationLabelmapDir();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString uid = c.target.seriesInstanceUid;
        controller->handleDisplaySetClicked(c.target);
        ASSERT_TRUE(waitUntil([&] {
            auto* viewport = RenderingEngine::instance()->getStackViewport(QStringLiteral("stack-1-1"));
            return center()->getDefaultModeViewportSeriesId(1, 1) == uid && viewport
                   && c.target.imageIds.contains(viewport->currentImageId());
        }, 60000));
        waitForWatchers();
        if (c.action == Case::PlusWithoutVolume) {
            StandaloneAppController::evictImagesFromCaches(c.target.imageIds, {uid});
        } else {
            ASSERT_TRUE(velmora::test::waitForFuture(
                render::cache::createAndCacheVolume(render::cache::seriesVolumeId(uid), c.target.imageIds), 60000));
        }
        controller->handleDisplaySetDeleteClicked(c.target);
        // The library's tasks run in order: once this one has run, the delete's rows and files
        // are gone, while its completion still waits for this thread's event loop.
        services::standalone::StandaloneDicomImportService::instance()
            .runInLibraryOrder([] { return true; })
            .waitForFinished();
        ASSERT_EQ(storedRowsOfSeries(profile.path(QStringLiteral("library.sqlite")),
                                     QStringLiteral("standalone_instances"), uid),
                  0);
        ASSERT_TRUE(controller->findDisplaySetBySeriesId(uid)) << "the delete came back already";
        if (c.action == Case::Import) {
            openPath = labelFile;
            controller->handleImportSegmentationClicked();
        } else {
            QTest::mouseClick(panel()->createSegmentationButton(), Qt::LeftButton);
        }
        ASSERT_TRUE(waitUntil([&] { return controller->pendingLibraryTaskCount() == 0; }, 120000));
        waitForWatchers();
        ASSERT_TRUE(Service::instance().waitForLabelmapSaves(60000));
        ASSERT_FALSE(controller->findDisplaySetBySeriesId(uid));

        // Every segmentation made in this test went with its series: none may be listed.
        for (const auto& entity : listed())
            ADD_FAILURE() << "a card is left: " << entity.segmentationId.toStdString() << " of series '"
                          << entity.seriesId.toStdString() << "'";
        EXPECT_EQ(storedRowsOfSeries(profile.path(QStringLiteral("library.sqlite")),
                                     QStringLiteral("standalone_segmentations"), uid),
                  0);
        EXPECT_TRUE(QDir(labelmaps).entryList(QDir::Files).isEmpty())
            << QDir(labelmaps).entryList(QDir::Files).join(u',').toStdString();
        EXPECT_FALSE(state().getActiveSegmentation(QStringLiteral("stack-1-1"))
                     && entityOf(state().getActiveSegmentation(QStringLiteral("stack-1-1"))->segmentationId))
            << "the cell holds a segmentation";
        EXPECT_TRUE(messages.isEmpty()) << messages.front().text.toStdString();
        messages.clear();
    }
}

// A clear of the local data whose work has run on the pool but not yet come back, while the user
// paints, renames a segmentation and has the 3D window open: the label-map save and the renamed
// row written after the clear go with the segmentation when it comes back, and the 3D window
// closes; the library's segmentation folder and table end empty.
TEST_F(SegmentationPanelControllerTest, WhatASegmentationWritesWhileTheLibraryIsClearedGoesWithIt)
{
    const QString id = createThroughPanel();
    ASSERT_FALSE(id.isEmpty());
    waitForWatchers();
    controller->handleVolume3DClicked();
    QMainWindow* volumeWindow = volumeWindowOf(*controller);
    ASSERT_TRUE(volumeWindow && volumeWindow->isVisible());

    controller->handleStorageClearClicked();
    ASSERT_TRUE(controller->isStorageClearPending());
    // The library's tasks run in order: once this one has run, the clear's rows and files are
    // gone, while its completion still waits for this thread's event loop.
    services::standalone::StandaloneDicomImportService::instance().runInLibraryOrder([] { return true; }).waitForFinished();
    ASSERT_TRUE(controller->isStorageClearPending()) << "the clear came back already";
    (*state().mutableVolumeLabelmapScalarData(id))[0] = 1;
    state().triggerSegmentationDataModified(id, {}, std::nullopt);
    RenderingEngine::instance()->eventTarget().dispatchEvent(
        seg::SegmentationEditCompletedEvent{id, QStringLiteral("stack-1-1"), QStringLiteral("Brush"), 1});
    ASSERT_TRUE(Service::instance().renameSegmentation(id, QStringLiteral("Renamed during the clear")));

    ASSERT_TRUE(waitUntil([&] { return !controller->isStorageClearPending(); }, 120000));
    waitForWatchers();
    ASSERT_TRUE(Service::instance().waitForLabelmapSaves(60000));
    const QString labelmaps = services::standalone::StandaloneDicomImportService::instance().segmentationLabelmapDir();
    EXPECT_TRUE(QDir(labelmaps).entryList(QDir::Files).isEmpty())
        << QDir(labelmaps).entryList(QDir::Files).join(u',').toStdString();
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"),
                 {QStringLiteral("-c"),
                  QStringLiteral("import sqlite3,sys\n"
                                 "print(sqlite3.connect(sys.argv[1]).execute('select count(*) from "
                                 "standalone_segmentations').fetchone()[0])"),
                  profile.path(QStringLiteral("library.sqlite"))});
    ASSERT_TRUE(python.waitForFinished(30000));
    EXPECT_EQ(QString::fromUtf8(python.readAllStandardOutput()).trimmed(), QStringLiteral("0"));
    EXPECT_TRUE(ids().isEmpty());
    EXPECT_FALSE(volumeWindow->isVisible()) << "the 3D window still shows the cleared series";
}

// The 3D view asked for a segmentation whose series' delete has gone through on the pool but not
// yet come back: the delete comes back first and takes the segmentation; the chain then ends
// without a window on the deleted series and without a failure the delete caused.
TEST_F(SegmentationSeriesOwnershipTest, The3DViewOfASegmentationWhoseSeriesIsBeingDeletedOpensNothing)
{
    const QString id = createThroughPanel();
    ASSERT_FALSE(id.isEmpty());
    waitForWatchers();
    QList<int>* voxels = state().mutableVolumeLabelmapScalarData(id);
    ASSERT_NE(voxels, nullptr);
    for (int i = 0; i < std::min<int>(64, int(voxels->size())); ++i)
        (*voxels)[i] = 1;
    state().triggerSegmentationDataModified(id, {}, std::nullopt);

    controller->handleDisplaySetDeleteClicked(series);
    services::standalone::StandaloneDicomImportService::instance().runInLibraryOrder([] { return true; }).waitForFinished();
    ASSERT_TRUE(controller->findDisplaySetBySeriesId(series.seriesInstanceUid)) << "the delete came back already";
    controller->handleShowSegmentation3DClicked(id);
    ASSERT_TRUE(waitUntil([&] {
        return controller->pendingLibraryTaskCount() == 0 && !controller->isSegmentation3DOpening(id);
    }, 120000));
    waitForWatchers();
    ASSERT_FALSE(controller->findDisplaySetBySeriesId(series.seriesInstanceUid));
    EXPECT_TRUE(ids().isEmpty());
    EXPECT_FALSE(controller->segmentation3DView() && controller->segmentation3DView()->isVisible())
        << "a 3D window opened on the deleted series";
    for (const Message& message : std::as_const(messages))
        ADD_FAILURE() << "told: " << message.text.toStdString();
}

namespace {

// A real brush stroke in a cell, press, drags and release delivered to the cells' widgets, with
// something else happening between two of its drags. A small brush, so the part of the stroke
// after the change paints voxels the part before it did not.
class StrokeAcrossChangesTest : public StrokeWhilePlusPreparesTest {
protected:
    void SetUp() override
    {
        StrokeWhilePlusPreparesTest::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        controller->browserWindow().rightPanel()->selectSegmentationTab();
        QWidget* brushButton = center()->toolPanelWidget()->buttonForTool(QStringLiteral("brush"));
        ASSERT_NE(brushButton, nullptr);
        QTest::mouseClick(brushButton, Qt::LeftButton, Qt::NoModifier, brushButton->rect().center());
        for (const char* group : {"default", "mpr"})
            render::tools::utilities::segmentation::setBrushSizeForToolGroup(QString::fromLatin1(group), 1);
    }

    static void send(QWidget* widget, QEvent::Type type, const QPointF& pos, Qt::MouseButton button,
                     Qt::MouseButtons buttons)
    {
        QMouseEvent event(type, pos, widget->mapToGlobal(pos), button, buttons, Qt::NoModifier);
        QCoreApplication::sendEvent(widget, &event);
    }

    // A point of the cell along its middle row: -1 at the image's left, 1 at its right.
    QPointF along(const QString& cell, double at) const
    {
        Viewport* viewport = viewportOf(cell);
        const double half = std::min(viewport->width(), viewport->height()) / 2.0;
        return {viewport->width() / 2.0 + at * half * 0.8, viewport->height() / 2.0};
    }

    void press(const QString& cell, double at)
    {
        Viewport* viewport = viewportOf(cell);
        hover(viewport, along(cell, at).toPoint());
        send(viewport, QEvent::MouseButtonPress, along(cell, at), Qt::LeftButton, Qt::LeftButton);
    }
    void dragTo(const QString& cell, double at)
    {
        send(viewportOf(cell), QEvent::MouseMove, along(cell, at), Qt::NoButton, Qt::LeftButton);
    }
    void release(const QString& cell, double at)
    {
        send(viewportOf(cell), QEvent::MouseButtonRelease, along(cell, at), Qt::LeftButton, Qt::NoButton);
    }

    // The label map as "position:value" of every labelled voxel.
    static QStringList heldVoxels(const QString& id)
    {
        const QList<int>* voxels = state().volumeLabelmapScalarData(id);
        return voxels ? labelledVoxels(*voxels) : QStringList();
    }

    static QStringList storedVoxels(const QString& id) { return storedLabelledVoxels(id); }

    // Questions and the file dialog as the program shows them; messages and the export's target
    // stay answered by the test.
    void showDialogsAsTheProgramDoes()
    {
        app::standalone::controllers::StandaloneDialogSeam seam;
        seam.showMessage = [this](StandaloneMessageDialogType kind, const QString& title, const QString& text) {
            messages.append({kind, title, text});
        };
        seam.chooseSaveFilePath = [this](const QString&, const QString&) { return savePath; };
        app::standalone::controllers::setStandaloneDialogSeam(seam);
    }
};

} // namespace

// The second press of a double-click on a button of "+"'s question, as the program shows it, acts
// on nothing: the question closed at the first click, and the image under the button gets neither
// the second press (given as a double-click, or as a press within the double-click time) nor its
// release, so the brush paints nothing; the label maps held and the stored files (nibabel) hold no
// voxel. A double-click on the image itself still paints.
TEST_F(StrokeAcrossChangesTest, ADoubleClickOnADialogButtonOverTheImagePaintsNothing)
{
    const QString cell = QStringLiteral("stack-1-1");
    ASSERT_FALSE(createThroughPanel().isEmpty());
    waitForWatchers();
    showDialogsAsTheProgramDoes();
    const auto interval = quint64(QGuiApplication::styleHints()->mouseDoubleClickInterval());
    quint64 time = 1'000'000;
    const auto send = [](QWidget* widget, QEvent::Type type, const QPoint& pos, Qt::MouseButtons buttons, quint64 at) {
        QMouseEvent event(type, QPointF(pos), widget->mapToGlobal(QPointF(pos)), Qt::LeftButton, buttons, Qt::NoModifier);
        event.setTimestamp(at);
        QCoreApplication::sendEvent(widget, &event);
    };
    const auto noVoxels = [&] {
        for (const QString& id : ids()) {
            EXPECT_TRUE(heldVoxels(id).isEmpty()) << "painted into " << id.toStdString();
            if (QFile::exists(Service::persistentLabelmapPathForSegmentation(id)))
                EXPECT_TRUE(storedVoxels(id).isEmpty()) << "stored in " << id.toStdString();
        }
    };
    for (const char* name : {"standaloneMessageDialogConfirmButton", "standaloneMessageDialogCancelButton"}) {
        for (const bool asPress : {false, true}) {
            SCOPED_TRACE(std::string(name) + (asPress ? ", the second press as a press" : ", as a double-click"));
            const qsizetype made = ids().size();
            bool answered = false;
            QWidget* under = nullptr;
            // Runs inside the question's own event loop.
            std::function<void()> answer = [&] {
                auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
                auto* button = dialog ? dialog->findChild<QPushButton*>(QString::fromLatin1(name)) : nullptr;
                if (!button || !button->isVisible()) {
                    QTimer::singleShot(10, qApp, answer);
                    return;
                }
                const QPoint at = button->rect().center();
                const QPoint global = button->mapToGlobal(at);
                send(button, QEvent::MouseButtonPress, at, Qt::LeftButton, time);
                send(button, QEvent::MouseButtonRelease, at, Qt::NoButton, time + 60);
                answered = !dialog->isVisible();
                QMainWindow& window = controller->browserWindow();
                under = window.childAt(window.mapFromGlobal(global));
                if (under != viewportOf(cell))
                    return;
                const QPoint pos = under->mapFromGlobal(global);
                send(under, asPress ? QEvent::MouseButtonPress : QEvent::MouseButtonDblClick, pos, Qt::LeftButton,
                     time + 150);
                send(under, QEvent::MouseMove, pos + QPoint(3, 0), Qt::LeftButton, time + 170);
                send(under, QEvent::MouseButtonRelease, pos + QPoint(3, 0), Qt::NoButton, time + 200);
            };
            QTimer::singleShot(0, qApp, answer);
            QTest::mouseClick(panel()->createSegmentationButton(), Qt::LeftButton);
            ASSERT_TRUE(answered) << "the question did not close at the first click";
            ASSERT_EQ(under, viewportOf(cell)) << "the button does not lie over the image";
            if (QString::fromLatin1(name).contains(QLatin1String("Confirm")))
                ASSERT_TRUE(waitUntil([&] { return ids().size() == made + 1; }, 60000)) << "OK made nothing";
            waitForWatchers();
            ASSERT_TRUE(Service::instance().waitForLabelmapSaves(60000));
            noVoxels();
            time += 10 * interval;
        }
    }
    EXPECT_TRUE(messages.isEmpty()) << (messages.isEmpty() ? QString() : messages.front().text).toStdString();
    // On the image itself, the same double-click paints.
    Viewport* viewport = viewportOf(cell);
    const QPoint centre(viewport->width() / 2, viewport->height() / 2);
    hover(viewport, centre);
    send(viewport, QEvent::MouseButtonPress, centre, Qt::LeftButton, time);
    send(viewport, QEvent::MouseButtonRelease, centre, Qt::NoButton, time + 60);
    const QString active = state().getActiveSegmentation(cell)->segmentationId;
    const QStringList afterOneClick = heldVoxels(active);
    send(viewport, QEvent::MouseButtonDblClick, centre + QPoint(40, 0), Qt::LeftButton, time + 150);
    send(viewport, QEvent::MouseButtonRelease, centre + QPoint(40, 0), Qt::NoButton, time + 200);
    EXPECT_FALSE(afterOneClick.isEmpty()) << "a click on the image paints nothing";
    EXPECT_NE(heldVoxels(active), afterOneClick) << "the second press on the image itself painted nothing";
}

// A brush stroke in the grid cell with the second segment active, and between its drags: the
// segment deleted, the segmentation cleared from the cell, a new one made with "+", or a label
// added. The rest of the stroke paints only what the cell shows: nothing of a deleted segment
// (whose number the next label added takes), nothing into a segmentation the cell no longer
// shows, and the outline turns grey; a label added leaves the stroke painting its own segment.
// Each time the label maps held and the stored files (read with nibabel) end the same.
TEST_F(StrokeAcrossChangesTest, TheRestOfAStrokeLandsOnlyInTheSegmentTheCellShows)
{
    struct Change {
        const char* name;
        std::function<void(const QString&)> apply;
        bool strokeGoesOn;
    };
    const std::vector<Change> changes = {
        {"the stroke's segment deleted",
         [&](const QString& id) {
             controller->handleDeleteSegmentRequested(id, 2);
             ASSERT_TRUE(waitUntil([&] { return !panel()->isProcessing(); }, 120000)) << "the clear never ended";
             ASSERT_TRUE(Service::instance().waitForLabelmapSaves(60000));
         },
         false},
        {"the segmentation cleared from the cell",
         [&](const QString&) { controller->handleViewportSegmentationClearClicked(1, 1); }, false},
        {"a new segmentation made with \"+\"",
         [&](const QString&) {
             const QList<QString> before = ids();
             QTest::mouseClick(panel()->createSegmentationButton(), Qt::LeftButton);
             ASSERT_TRUE(waitUntil([&] { return ids().size() == before.size() + 1; }, 60000)) << "never made";
             waitForWatchers();
         },
         false},
        {"a label added", [&](const QString& id) { controller->handleAddSegmentClicked(id); }, true},
    };
    const QString cell = QStringLiteral("stack-1-1");
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        const QString id = createThroughPanel();
        ASSERT_FALSE(id.isEmpty());
        waitForWatchers();
        controller->handleAddSegmentClicked(id);
        ASSERT_EQ(state().getActiveSegmentIndex(id), 2);
        const QList<QString> before = ids();

        press(cell, -0.7);
        dragTo(cell, -0.5);
        dragTo(cell, -0.3);
        const QStringList painted = heldVoxels(id);
        ASSERT_FALSE(painted.isEmpty()) << "the stroke painted nothing before the change";
        const auto paintingColour = brushOutlineColour(cell);
        change.apply(id);
        if (HasFatalFailure())
            return;
        const QStringList afterChange = heldVoxels(id);
        dragTo(cell, 0.3);
        const auto laterColour = brushOutlineColour(cell);
        dragTo(cell, 0.5);
        release(cell, 0.7);
        EXPECT_FALSE(render::tools::State::instance().isInteractingWithTool()) << "the stroke never ended";
        ASSERT_TRUE(paintingColour && laterColour);

        const QStringList held = heldVoxels(id);
        if (change.strokeGoesOn) {
            EXPECT_GT(held.size(), afterChange.size()) << "the stroke stopped painting its shown segment";
            EXPECT_EQ(laterColour->rgb(), paintingColour->rgb());
        } else {
            EXPECT_EQ(held.join(u' ').toStdString(), afterChange.join(u' ').toStdString())
                << "the rest of the stroke painted what the cell does not show";
            EXPECT_NE(laterColour->rgb(), paintingColour->rgb()) << "no sign that the stroke paints no more";
        }
        // A label added now takes the deleted segment's number: it holds nothing.
        controller->handleAddSegmentClicked(id);
        const int added = *state().getActiveSegmentIndex(id);
        EXPECT_EQ(state().volumeLabelmapScalarData(id)->count(added), 0) << "the new label shows voxels";
        for (const QString& shown : ids()) {
            if (before.contains(shown) && shown != id)
                continue;
            ASSERT_TRUE(Service::instance().waitForLabelmapSaves(60000));
            QStringList stored = storedVoxels(shown);
            QStringList expected = heldVoxels(shown);
            std::sort(stored.begin(), stored.end());
            std::sort(expected.begin(), expected.end());
            if (expected.isEmpty() && !QFile::exists(Service::persistentLabelmapPathForSegmentation(shown)))
                continue;
            EXPECT_EQ(stored.join(u' ').toStdString(), expected.join(u' ').toStdString())
                << shown.toStdString() << ": the stored file differs from the label map";
        }
        // The next round starts on a cell without segmentations.
        for (const QString& shown : ids())
            controller->handleDeleteSegmentationRequested(shown);
        waitForWatchers();
        ASSERT_TRUE(listed().isEmpty());
    }
    EXPECT_TRUE(messages.isEmpty()) << messages.front().text.toStdString();
}

// The cell switched to the MPR view during a stroke, and the button released over an MPR cell
// that shows the same segmentation: the stroke ends as it was when its cell went, it is saved
// (the stored file, read with nibabel, holds what the label map holds), and the release paints
// nothing into the MPR cell.
TEST_F(StrokeAcrossChangesTest, ACellSwitchedToMprDuringAStrokeEndsItSavedAndTheReleasePaintsNothing)
{
    const QString id = createThroughPanel();
    ASSERT_FALSE(id.isEmpty());
    waitForWatchers();
    const QString cell = QStringLiteral("stack-1-1");
    press(cell, -0.6);
    dragTo(cell, -0.3);
    dragTo(cell, 0.0);
    const QStringList painted = heldVoxels(id);
    ASSERT_FALSE(painted.isEmpty()) << "the stroke painted nothing";

    controller->handleMprModeChanged(true);
    ASSERT_TRUE(waitUntil([&] { return mprShows(series); }, 60000));
    waitForWatchers();
    ASSERT_TRUE(state().getActiveSegmentation(QStringLiteral("mpr-1-1")));
    ASSERT_EQ(state().getActiveSegmentation(QStringLiteral("mpr-1-1"))->segmentationId, id);
    ASSERT_FALSE(viewportOf(cell)->isVisible());
    release(QStringLiteral("mpr-1-1"), 0.0);
    EXPECT_FALSE(render::tools::State::instance().isInteractingWithTool()) << "the stroke never ended";
    EXPECT_EQ(heldVoxels(id).join(u' ').toStdString(), painted.join(u' ').toStdString())
        << "the release painted into the MPR cell";

    ASSERT_TRUE(Service::instance().waitForLabelmapSaves(60000));
    QStringList stored = storedVoxels(id);
    QStringList expected = heldVoxels(id);
    std::sort(stored.begin(), stored.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(stored.join(u' ').toStdString(), expected.join(u' ').toStdString()) << "the stroke was not saved";

    // The next stroke, in the MPR cell, paints there.
    strokeAtCentre(QStringLiteral("mpr-2-1"));
    EXPECT_GT(heldVoxels(id).size(), painted.size()) << "the brush does not paint after the switch";
    EXPECT_TRUE(messages.isEmpty()) << messages.front().text.toStdString();
}

namespace {

// The slices (third voxel index) in which the two label maps differ.
QList<int> changedSlices(const QList<int>& before, const QList<int>& after, const std::array<int, 3>& dimensions)
{
    QList<int> slices;
    const qsizetype plane = qsizetype(dimensions[0]) * dimensions[1];
    for (qsizetype i = 0; i < std::min(before.size(), after.size()); ++i) {
        const int slice = int(i / plane);
        if (before[i] != after[i] && !slices.contains(slice))
            slices.append(slice);
    }
    std::sort(slices.begin(), slices.end());
    return slices;
}

QString joined(const QList<int>& values)
{
    QStringList texts;
    for (int value : values)
        texts << QString::number(value);
    return texts.join(u',');
}

} // namespace

// A brush stroke in the grid cell whose release never reaches the cell: a modal dialog opens in
// its middle (an import's message) and takes the release, or the window loses the focus to
// another one, which gets it. The user comes back by moving over the cell, or by pressing in the
// other cell of the grid, which shows another series' segmentation. The stroke ends as it stood
// and is saved (the stored file, read with nibabel, holds what the label map holds), the pointer
// moving over the cell with no button held paints nothing, and the next press paints.
TEST_F(StrokeAcrossChangesTest, AStrokeWhoseReleaseGoesElsewhereEndsSavedAndTheNextPressPaints)
{
    struct Interruption {
        const char* name;
        bool modal;              // else another window takes the focus
        bool backInTheOtherCell; // else over the stroke's own cell
    };
    const std::vector<Interruption> interruptions = {
        {"a modal dialog takes the release", true, false},
        {"another window takes the focus and the release", false, false},
        {"another window takes the release, the next press is in the other cell", false, true},
    };
    controller->handleGridLayoutSelected(1, 2);
    ASSERT_TRUE(waitUntil([&] { return !center()->getDefaultModeViewportSeriesId(1, 2).isEmpty(); }, 60000));
    ASSERT_NE(center()->getDefaultModeViewportSeriesId(1, 2), series.seriesInstanceUid);
    const QString cell = QStringLiteral("stack-1-1");
    const QString otherCell = QStringLiteral("stack-1-2");
    ASSERT_NE(viewportOf(otherCell), nullptr);
    const auto sameAsStored = [&](const QString& id) {
        QStringList expected = heldVoxels(id);
        // A segmentation never painted has no file yet.
        if (expected.isEmpty() && !QFile::exists(Service::persistentLabelmapPathForSegmentation(id)))
            return true;
        QStringList stored = storedVoxels(id);
        std::sort(stored.begin(), stored.end());
        std::sort(expected.begin(), expected.end());
        return stored.join(u' ').toStdString() == expected.join(u' ').toStdString();
    };
    for (const Interruption& interruption : interruptions) {
        SCOPED_TRACE(interruption.name);
        controller->syncDefaultViewportSelection(1, 2, true);
        const QString other = createThroughPanel();
        ASSERT_FALSE(other.isEmpty());
        waitForWatchers();
        controller->syncDefaultViewportSelection(1, 1, true);
        const QString id = createThroughPanel();
        ASSERT_FALSE(id.isEmpty());
        waitForWatchers();
        ASSERT_EQ(state().getActiveSegmentation(cell)->segmentationId, id);
        ASSERT_EQ(state().getActiveSegmentation(otherCell)->segmentationId, other);

        press(cell, -0.6);
        dragTo(cell, -0.4);
        dragTo(cell, -0.2);
        const QStringList painted = heldVoxels(id);
        ASSERT_FALSE(painted.isEmpty()) << "the stroke painted nothing";
        if (interruption.modal) {
            QDialog dialog(&controller->browserWindow());
            dialog.setWindowModality(Qt::ApplicationModal);
            dialog.resize(240, 120);
            dialog.show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog, velmora::test::kShortestStateDeadlineMs));
            // Ended, and its save asked for, while the dialog is up.
            EXPECT_FALSE(render::tools::State::instance().isInteractingWithTool()) << "the stroke stays open";
            QTest::mouseRelease(&dialog, Qt::LeftButton, Qt::NoModifier, QPoint(20, 20));
            dialog.accept();
        } else {
            QWidget elsewhere;
            elsewhere.resize(240, 120);
            elsewhere.show();
            elsewhere.activateWindow();
            ASSERT_TRUE(QTest::qWaitForWindowActive(&elsewhere, velmora::test::kShortestStateDeadlineMs));
            QTest::mouseRelease(&elsewhere, Qt::LeftButton, Qt::NoModifier, QPoint(20, 20));
        }
        controller->browserWindow().activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&controller->browserWindow(), velmora::test::kShortestStateDeadlineMs));

        if (interruption.backInTheOtherCell) {
            const QStringList otherBefore = heldVoxels(other);
            press(otherCell, -0.2);
            dragTo(otherCell, 0.0);
            dragTo(otherCell, 0.2);
            release(otherCell, 0.2);
            EXPECT_GT(heldVoxels(other).size(), otherBefore.size()) << "the press in the other cell painted nothing";
        } else {
            for (const double at : {-0.1, 0.1, 0.3})
                hover(viewportOf(cell), along(cell, at).toPoint());
            EXPECT_EQ(heldVoxels(id).join(u' ').toStdString(), painted.join(u' ').toStdString())
                << "the pointer painted with no button held";
            press(cell, 0.4);
            dragTo(cell, 0.5);
            release(cell, 0.6);
            EXPECT_GT(heldVoxels(id).size(), painted.size()) << "the next press painted nothing";
        }
        EXPECT_FALSE(render::tools::State::instance().isInteractingWithTool()) << "a stroke is left open";
        ASSERT_TRUE(Service::instance().waitForLabelmapSaves(60000));
        for (const QString& shown : {id, other})
            EXPECT_TRUE(sameAsStored(shown)) << shown.toStdString() << ": the stored file differs from the label map";

        for (const QString& shown : ids())
            controller->handleDeleteSegmentationRequested(shown);
        waitForWatchers();
        ASSERT_TRUE(listed().isEmpty());
    }
    EXPECT_TRUE(messages.isEmpty()) << messages.front().text.toStdString();
}

// A sphere brush or sphere eraser stroke whose cell changes slice between two drags (a slice step
// of the keyboard while the button is held), in the grid cell and in the axial MPR cell: the ball
// paints on the slice the stroke began on and on the slice it goes on in, never on the slices in
// between, which the user did not see. The stored file holds what the label map holds.
TEST_F(StrokeAcrossChangesTest, ASphereStrokeAcrossASliceChangeLeavesTheSlicesBetweenAlone)
{
    const auto selectTool = [&](const QString& tool) {
        QWidget* button = center()->toolPanelWidget()->buttonForTool(tool);
        ASSERT_NE(button, nullptr) << tool.toStdString();
        QTest::mouseClick(button, Qt::LeftButton, Qt::NoModifier, button->rect().center());
    };
    for (const bool mpr : {false, true}) {
        for (const QString& tool : {QStringLiteral("sphere-brush"), QStringLiteral("sphere-eraser")}) {
            SCOPED_TRACE(((mpr ? QStringLiteral("MPR ") : QStringLiteral("grid ")) + tool).toStdString());
            QString id;
            if (mpr) {
                id = createAndShowInMpr();
            } else {
                id = createThroughPanel();
                waitForWatchers();
            }
            ASSERT_FALSE(id.isEmpty());
            QString cell = QStringLiteral("stack-1-1");
            if (mpr) {
                for (const QString& candidate : mprCells()) {
                    auto* plane = RenderingEngine::instance()->getVolumeViewport(candidate);
                    if (plane && plane->orientation() == render::cache::VolumeOrientation::Axial)
                        cell = candidate;
                }
                ASSERT_TRUE(cell.startsWith(u"mpr-"));
                RenderingEngine::instance()->getVolumeViewport(cell)->jumpToSliceIndex(0);
            } else {
                RenderingEngine::instance()->getStackViewport(cell)->scroll(-100, false);
            }
            const seg::LabelmapSegmentationDataVolume* labelmap = state().volumeLabelmapData(id);
            ASSERT_NE(labelmap, nullptr);
            const std::array<int, 3> dimensions = labelmap->dimensions;
            ASSERT_GE(dimensions[2], 4);
            if (tool.contains(u"eraser")) {
                QList<int>* voxels = state().mutableVolumeLabelmapScalarData(id);
                std::fill(voxels->begin(), voxels->end(), 1);
                state().triggerSegmentationDataModified(id, {}, std::nullopt);
            }
            const QList<int> before = *state().volumeLabelmapScalarData(id);
            selectTool(tool);

            press(cell, -0.6);
            dragTo(cell, -0.4);
            dragTo(cell, -0.2);
            const QList<int> first = changedSlices(before, *state().volumeLabelmapScalarData(id), dimensions);
            ASSERT_EQ(first.size(), 1) << "the first part of the stroke touched slices " << joined(first).toStdString();
            if (mpr)
                RenderingEngine::instance()->getVolumeViewport(cell)->jumpToSliceIndex(3);
            else
                RenderingEngine::instance()->getStackViewport(cell)->scroll(3, false);
            dragTo(cell, 0.0);
            dragTo(cell, 0.2);
            release(cell, 0.2);
            EXPECT_FALSE(render::tools::State::instance().isInteractingWithTool()) << "the stroke never ended";

            const QList<int> touched = changedSlices(before, *state().volumeLabelmapScalarData(id), dimensions);
            ASSERT_EQ(touched.size(), 2) << "the stroke touched slices " << joined(touched).toStdString();
            EXPECT_EQ(std::abs(touched[1] - touched[0]), 3) << joined(touched).toStdString();

            ASSERT_TRUE(Service::instance().waitForLabelmapSaves(60000));
            QStringList stored = storedVoxels(id);
            QStringList expected = heldVoxels(id);
            std::sort(stored.begin(), stored.end());
            std::sort(expected.begin(), expected.end());
            EXPECT_TRUE(stored == expected) << "the stored file differs from the label map";

            controller->handleDeleteSegmentationRequested(id);
            waitForWatchers();
            ASSERT_TRUE(listed().isEmpty());
        }
    }
    EXPECT_TRUE(messages.isEmpty()) << messages.front().text.toStdString();
}

namespace {

// The world position (patient axes, hundredths of a millimetre) and value of every labelled
// voxel of a label map laid on a volume's grid.
QStringList labelledWorld(const QList<int>& voxels, const render::cache::IImageVolume& volume)
{
    QStringList held;
    const auto& d = volume.dimensions;
    for (qsizetype n = 0; n < voxels.size(); ++n) {
        if (voxels[n] == 0)
            continue;
        const qsizetype i = n % d[0];
        const qsizetype j = (n / d[0]) % d[1];
        const qsizetype k = n / (qsizetype(d[0]) * d[1]);
        QStringList axes;
        for (int a = 0; a < 3; ++a) {
            const double world = volume.origin[a] + volume.direction[a] * volume.spacing[0] * double(i)
                                 + volume.direction[3 + a] * volume.spacing[1] * double(j)
                                 + volume.direction[6 + a] * volume.spacing[2] * double(k);
            axes << QString::number(qRound64(world * 100.0));
        }
        held << axes.join(u',') + u':' + QString::number(voxels[n]);
    }
    std::sort(held.begin(), held.end());
    return held;
}

// The same of the segmentation's stored file, read with nibabel through its affine.
QStringList storedLabelledWorld(const QString& segmentationId)
{
    QProcess read;
    read.setProcessChannelMode(QProcess::MergedChannels);
    read.start(velmora::test::debianPython(),
               {QStringLiteral("-c"),
                QStringLiteral("import nibabel, numpy, sys\n"
                               "image = nibabel.load(sys.argv[1])\n"
                               "d = numpy.asanyarray(image.dataobj)\n"
                               "out = []\n"
                               "for ijk in numpy.argwhere(d != 0):\n"
                               "    x, y, z = image.affine[:3, :3] @ ijk + image.affine[:3, 3]\n"
                               "    lps = (-x, -y, z)\n"
                               "    out.append(','.join(str(int(numpy.rint(v * 100))) for v in lps) + ':' + "
                               "str(int(d[tuple(ijk)])))\n"
                               "print(' '.join(out))"),
                Service::persistentLabelmapPathForSegmentation(segmentationId)});
    if (!read.waitForFinished(120000))
        return {QStringLiteral("python did not finish")};
    QStringList stored = QString::fromUtf8(read.readAll()).trimmed().split(u' ', Qt::SkipEmptyParts);
    std::sort(stored.begin(), stored.end());
    return stored;
}

// An attribute of a file by its keyword, as pydicom reads it.
QString attributeOf(const QString& file, const QString& keyword)
{
    QProcess read;
    read.start(velmora::test::debianPython(),
               {QStringLiteral("-c"), QStringLiteral("import pydicom, sys\n"
                                                     "print(getattr(pydicom.dcmread(sys.argv[1]), sys.argv[2]))"),
                file, keyword});
    read.waitForFinished(60000);
    return QString::fromUtf8(read.readAllStandardOutput()).trimmed();
}

} // namespace

// More images of a series imported while it has a segmentation: one before its first slice and
// one after its last. The label map shown and the stored file (read with nibabel through its
// affine) keep the voxels where they were drawn, and a stroke on any image of the cell lands on
// that image or nowhere, also once the series' volume was evicted (as the cache does when others
// need the room) and made again with the added images by the MPR view.
TEST_F(StrokeAcrossChangesTest, ImagesAddedToTheSeriesLeaveTheSegmentationOnTheVoxelsItWasDrawnOn)
{
    const QString id = createThroughPanel();
    ASSERT_FALSE(id.isEmpty());
    waitForWatchers();
    const QString cell = QStringLiteral("stack-1-1");
    press(cell, -0.5);
    dragTo(cell, -0.2);
    dragTo(cell, 0.2);
    release(cell, 0.2);
    ASSERT_TRUE(Service::instance().waitForLabelmapSaves(60000));
    const auto shownWorld = [&] {
        const seg::LabelmapSegmentationDataVolume* labelmap = state().volumeLabelmapData(id);
        const auto volume = labelmap ? render::cache::IImageVolumeCache::instance().getVolume(labelmap->referencedVolumeId)
                                     : std::nullopt;
        return volume ? labelledWorld(labelmap->scalarData, *volume) : QStringList{QStringLiteral("no label map")};
    };
    const QStringList drawn = shownWorld();
    ASSERT_FALSE(drawn.isEmpty());
    ASSERT_EQ(storedLabelledWorld(id), drawn);

    // A stored file of the series itself (the source folder holds other series' files too).
    QString source;
    for (const auto& group : controller->libraryGroups())
        for (const auto& displaySet : group.displaySets)
            if (displaySet.seriesInstanceUid == series.seriesInstanceUid && !displaySet.imageIds.isEmpty())
                source = QUrl(displaySet.imageIds.front().mid(QStringLiteral("wadouri:").size())).toLocalFile();
    ASSERT_TRUE(QFileInfo::exists(source)) << source.toStdString();
    velmora::test::DicomImageOptions added = velmora::test::ctOptions();
    // The series' own patient, study and frame of reference: images of another are never its images.
    added.patientId = attributeOf(source, QStringLiteral("PatientID"));
    added.patientName = attributeOf(source, QStringLiteral("PatientName"));
    added.studyInstanceUid = attributeOf(source, QStringLiteral("StudyInstanceUID"));
    added.seriesInstanceUid = series.seriesInstanceUid;
    added.frameOfReferenceUid = attributeOf(source, QStringLiteral("FrameOfReferenceUID"));
    ASSERT_FALSE(added.patientId.isEmpty());
    ASSERT_FALSE(added.studyInstanceUid.isEmpty());
    ASSERT_FALSE(added.frameOfReferenceUid.isEmpty());
    const QString folder = profile.path(QStringLiteral("source/added"));
    QDir().mkpath(folder);
    added.imagePositionPatient = std::array<double, 3>{-20.0, -30.0, 10.0 - 2.5};
    added.instanceNumber = 0;
    velmora::test::writeDicomImage(folder, QStringLiteral("before.dcm"), added);
    added.imagePositionPatient = std::array<double, 3>{-20.0, -30.0, 10.0 + 4 * 2.5};
    added.instanceNumber = 5;
    velmora::test::writeDicomImage(folder, QStringLiteral("after.dcm"), added);
    controller->importSelectedPaths({folder});
    const auto seriesImages = [&] {
        for (const auto& group : controller->libraryGroups())
            for (const auto& displaySet : group.displaySets)
                if (displaySet.seriesInstanceUid == series.seriesInstanceUid)
                    return displaySet.imageIds.size();
        return qsizetype(0);
    };
    ASSERT_TRUE(waitUntil([&] { return seriesImages() == 6; }, 120000)) << seriesImages();
    waitForWatchers();
    ASSERT_TRUE(Service::instance().waitForLabelmapSaves(60000));
    EXPECT_EQ(shownWorld(), drawn) << "the label map moved";
    EXPECT_EQ(storedLabelledWorld(id), drawn) << "the stored file moved";

    // A click on each image of the cell: what it adds to the stored file lies on that image.
    const auto clickEveryImage = [&](double at) {
        StackViewport* stack = RenderingEngine::instance()->getStackViewport(cell);
        ASSERT_NE(stack, nullptr);
        ASSERT_EQ(stack->imageIds().size(), 6);
        stack->scroll(-100, false);
        for (int image = 0; image < 6; ++image) {
            SCOPED_TRACE(image);
            ASSERT_TRUE(waitUntil([&] {
                return stack->currentImageIndex() == image && viewportOf(cell)->canvasToWorld(along(cell, at));
            }));
            const QStringList before = storedLabelledWorld(id);
            const qint64 z = qRound64((*viewportOf(cell)->canvasToWorld(along(cell, at)))[2] * 100.0);
            // The cell shows the voxels stored on this image, or none: never another image's.
            const auto representation =
                state().getSegmentationRepresentation(cell, id, seg::SegmentationRepresentationType::Labelmap);
            ASSERT_TRUE(representation);
            if (render::tools::displayTools::labelmap::render(*stack, *representation)) {
                vtkImageData* overlay = stack->labelmapOverlayImage(id);
                ASSERT_TRUE(overlay && overlay->GetPointData()->GetScalars());
                vtkDataArray* scalars = overlay->GetPointData()->GetScalars();
                qsizetype shownHere = 0;
                for (vtkIdType n = 0; n < scalars->GetNumberOfTuples(); ++n)
                    shownHere += scalars->GetTuple1(n) != 0 ? 1 : 0;
                const qsizetype storedHere = std::count_if(before.cbegin(), before.cend(), [&](const QString& voxel) {
                    return voxel.section(u',', 2).section(u':', 0, 0).toLongLong() == z;
                });
                if (shownHere > 0)
                    EXPECT_EQ(shownHere, storedHere) << "the cell shows the voxels of another image";
            }
            press(cell, at);
            release(cell, at);
            ASSERT_TRUE(Service::instance().waitForLabelmapSaves(60000));
            for (const QString& voxel : storedLabelledWorld(id)) {
                if (!before.contains(voxel))
                    EXPECT_EQ(voxel.section(u',', 2).section(u':', 0, 0).toLongLong(), z)
                        << voxel.toStdString() << ": painted off the image shown";
            }
            stack->scroll(1, false);
        }
    };
    clickEveryImage(0.6);
    if (HasFatalFailure())
        return;

    render::cache::IImageVolumeCache::instance().removeVolume(render::cache::seriesVolumeId(series.seriesInstanceUid));
    controller->handleMprModeChanged(true);
    ASSERT_TRUE(waitUntil([&] {
        auto* viewport = RenderingEngine::instance()->getVolumeViewport("mpr-1-1");
        return viewport && viewport->getImageData() && viewport->getImageData()->dimensions[2] == 6;
    }, 60000)) << "the MPR view never showed the six images";
    waitForWatchers();
    controller->handleMprModeChanged(false);
    waitForWatchers();
    ASSERT_TRUE(waitUntil([&] { return viewportOf(cell) && viewportOf(cell)->isVisible(); }));
    const QStringList beforeRebuilt = storedLabelledWorld(id);
    clickEveryImage(-0.6);
    if (HasFatalFailure())
        return;
    // Nothing drawn earlier moved in the file.
    const QStringList stored = storedLabelledWorld(id);
    for (const QString& voxel : beforeRebuilt)
        EXPECT_TRUE(stored.contains(voxel)) << voxel.toStdString() << " is gone from the stored file";
}

namespace {

// Every stored segmentation as "label: active index: segment labels", read with python's sqlite3.
QMap<QString, QString> storedSegmentations(const QString& database)
{
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"),
                 {QStringLiteral("-c"),
                  QStringLiteral("import json,sqlite3,sys\n"
                                 "rows=sqlite3.connect(sys.argv[1]).execute('select segmentation_id,label,"
                                 "active_segment_index,segment_list_json from standalone_segmentations')\n"
                                 "for i,l,a,s in rows:\n"
                                 "  labels=[x['label'] for x in sorted(json.loads(s),key=lambda x:x['segmentIndex'])]\n"
                                 "  print(i+'\\t'+l+': '+str(a)+': '+'|'.join(labels))"),
                  database});
    python.waitForFinished(30000);
    QMap<QString, QString> rows;
    for (const QString& line : QString::fromUtf8(python.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts))
        rows.insert(line.section(u'\t', 0, 0), line.section(u'\t', 1));
    return rows;
}

} // namespace

// A second click at the place of the first acts on nothing else, at once or while the work the
// first started runs: the second press of a double-click, and clicks of their own 0.6, 1 and 2 s
// after the first, the pointer still and moved by a pixel by turns, the other way round while the
// work runs (the panel's own test takes every case at every delay both ways). After a segment's delete (its voxels
// cleared on the pool, or none painted), the last segment's (its card goes), a segmentation's, "+",
// "Collapse labels" and "Expand all" (a click of its own acts on the row again, which stays under
// the pointer); and for the second press of a double-click after a label-map import (its menu
// entry lay over the top card) and a 3D view's opening. The stored rows (python's sqlite3) and
// the label-map file (nibabel) hold only what the first click did; no card is armed, no rename
// opens. Time is the panel's clock, moved by the test.
TEST_F(SegmentationPanelControllerTest, ASecondClickAtTheSamePlaceActsOnlyOnTheAimedControl)
{
    controller->browserWindow().rightPanel()->selectSegmentationTab();
    qint64 clock = 1'000'000;
    panel()->updateClock([&clock] { return clock; });
    const QString database = profile.path(QStringLiteral("library.sqlite"));
    const auto paintLabels = [&](const QString& id, const QList<int>& labels) {
        QList<int>* buffer = state().mutableVolumeLabelmapScalarData(id);
        ASSERT_NE(buffer, nullptr);
        for (int i = 0; i < labels.size(); ++i)
            (*buffer)[7 * (i + 1)] = labels[i];
        state().triggerSegmentationDataModified(id, {}, labels.back());
        RenderingEngine::instance()->eventTarget().dispatchEvent(seg::SegmentationEditCompletedEvent{
            id, QStringLiteral("stack-1-1"), QStringLiteral("CircularBrush"), labels.back()});
        ASSERT_TRUE(Service::instance().waitForLabelmapSaves(60000));
    };
    const auto withSegments = [&](int count) {
        const QString id = createThroughPanel();
        waitForWatchers();
        for (int i = 1; i < count; ++i)
            controller->handleAddSegmentClicked(id);
        return id;
    };
    // The first click of a case: on what widget and where; the second goes to the same place.
    struct Place {
        QWidget* widget = nullptr;
        QPoint pos;
    };
    const auto confirmSegmentDelete = [&](const QString& id, int index) {
        hover(listViewport(), segmentRow(id, index).center());
        click(actionRect(id, SegmentationHitAction::RequestDeleteSegment).center());
        return Place{listViewport(), actionRect(id, SegmentationHitAction::ConfirmDeleteSegment).center()};
    };
    QString imported;
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::function<Place()> first; // readies the click, returns its place
        bool hasWork;
        std::function<void()> expect;
        bool hidesTheShownSegmentation = false;
        // Clicks of their own at later times too, not only a double-click's second press.
        bool repeatedLater = true;
    };
    const auto leaveList = [&] {
        QCursor::setPos(QPoint(-500, -500));
        QEvent leave(QEvent::Leave);
        QCoreApplication::sendEvent(listViewport(), &leave);
    };
    const auto toggleOf = [&](const QString& id) {
        return Place{listViewport(), rectsOf(id).toggleRect.center()};
    };
    const auto cardPlaces = [&] {
        QMap<QString, QRect> out;
        for (const QString& id : ids()) {
            if (panel()->cardRow(id) >= 0) // listed by the service, not yet by the panel
                out.insert(id, panel()->cardList()->visualRect(panel()->cardList()->model()->index(panel()->cardRow(id), 0)));
        }
        return out;
    };
    // Whether each segment is shown, by "id:index".
    const auto visibility = [&] {
        QMap<QString, bool> out;
        for (const auto& entity : listed()) {
            for (const auto& segment : entity.segments)
                out.insert(QStringLiteral("%1:%2").arg(entity.segmentationId).arg(segment.segmentIndex), segment.visible);
        }
        return out;
    };
    QString a;
    QString b;
    // The card that goes is the upper one: the other moves up into its place.
    const auto upperFirst = [&] {
        if (panel()->cardRow(a) > panel()->cardRow(b))
            std::swap(a, b);
    };
    QMap<QString, QString> before;
    const Case cases[] = {
        {"a segment's delete, its voxels cleared on the pool",
         [&] {
             a = withSegments(2);
             paintLabels(a, {1, 2, 2});
         },
         [&] { return confirmSegmentDelete(a, 2); }, true,
         [&] {
             EXPECT_EQ(storedSegmentations(database).value(a), entityOf(a)->label + QStringLiteral(": 1: Label 1"));
             const QStringList stored = storedLabelledVoxels(a);
             EXPECT_EQ(stored, QStringList{QStringLiteral("7:1")}) << "the stored file";
         }},
        {"a segment's delete, nothing painted, a row below it",
         [&] { a = withSegments(3); }, [&] { return confirmSegmentDelete(a, 2); }, true,
         [&] {
             EXPECT_EQ(storedSegmentations(database).value(a),
                       entityOf(a)->label + QStringLiteral(": 1: Label 1|Label 3"));
         }},
        {"the last segment's delete, a card below it",
         [&] {
             a = withSegments(1);
             b = withSegments(1);
             upperFirst();
         },
         [&] { return confirmSegmentDelete(a, 1); }, false,
         [&] {
             before.remove(a);
             EXPECT_EQ(storedSegmentations(database), before);
         }},
        {"a segmentation's delete, a card below it",
         [&] {
             a = withSegments(1);
             b = withSegments(1);
             upperFirst();
         },
         [&] {
             click(actionRect(a, SegmentationHitAction::RequestDeleteSegmentation).center());
             return Place{listViewport(), actionRect(a, SegmentationHitAction::ConfirmDeleteSegmentation).center()};
         },
         false,
         [&] {
             before.remove(a);
             EXPECT_EQ(storedSegmentations(database), before);
         }},
        {"\"+\"", [&] { a = withSegments(2); },
         [&] {
             QToolButton* create = panel()->createSegmentationButton();
             return Place{create, create->rect().center()};
         },
         true,
         [&] {
             const QMap<QString, QString> after = storedSegmentations(database);
             ASSERT_EQ(after.size(), 2) << "one segmentation made";
             EXPECT_EQ(after.value(a), before.value(a));
         },
         true},
        {"a label-map import, its menu entry over the top card",
         [&] {
             a = withSegments(1);
             paintLabels(a, {1});
             const QString folder = profile.path(QStringLiteral("export"));
             QDir().mkpath(folder);
             savePath = folder + QStringLiteral("/second-click.nii");
             QFile::remove(savePath);
             controller->handleExportSegmentationClicked(a);
             waitForWatchers();
             openPath = savePath;
             messages.clear();
             // A long name puts the name's edit icon under the menu's entry.
             controller->handleRenameSegmentationRequested(a, QStringLiteral("Liver, gallbladder and the portal vein"));
         },
         [&] {
             const QRect card = SegmentationListDelegate::cardRect(
                 panel()->cardList()->visualRect(panel()->cardList()->model()->index(panel()->cardRow(a), 0)));
             hover(listViewport(), QPoint(card.center().x(), card.top() + 20));
             QTest::mouseClick(panel()->menuButton(), Qt::LeftButton);
             QMenu* menu = panel()->menuButton()->findChild<QMenu*>();
             EXPECT_TRUE(menu && QTest::qWaitForWindowExposed(menu, velmora::test::kShortestStateDeadlineMs));
             if (!menu)
                 return Place{};
             const QRect entry = menu->actionGeometry(panel()->importAction());
             // A point of the entry over a control of the card.
             auto* delegate = static_cast<SegmentationListDelegate*>(panel()->cardList()->itemDelegate());
             QPoint onCard;
             for (int y = entry.top(); y <= entry.bottom() && onCard.isNull(); ++y) {
                 for (int x = entry.left(); x <= entry.right() && onCard.isNull(); ++x) {
                     const QPoint at = listViewport()->mapFromGlobal(menu->mapToGlobal(QPoint(x, y)));
                     const QModelIndex index = panel()->cardList()->indexAt(at);
                     if (index.isValid()
                         && delegate->hitTestWithState(index, panel()->cardList()->visualRect(index), at,
                                                       SegmentationListDelegate::cardStateOf(index))
                                    .action != SegmentationHitAction::None) {
                         onCard = at;
                         QTest::mouseClick(menu, Qt::LeftButton, Qt::NoModifier, QPoint(x, y));
                     }
                 }
             }
             EXPECT_FALSE(onCard.isNull()) << "no control of the card under the entry";
             return Place{listViewport(), onCard};
         },
         true,
         [&] {
             const QMap<QString, QString> after = storedSegmentations(database);
             ASSERT_EQ(after.size(), 2) << "one segmentation imported";
             EXPECT_EQ(after.value(a), before.value(a));
             EXPECT_EQ(panel()->inlineRenameEditor(), nullptr);
         },
         false, false},
        {"a 3D view's opening",
         [&] {
             a = withSegments(2);
             paintLabels(a, {1, 2});
         },
         [&] { return Place{listViewport(), actionRect(a, SegmentationHitAction::ShowSegmentation3D).center()}; }, true,
         [&] {
             EXPECT_EQ(storedSegmentations(database), before);
             ASSERT_TRUE(waitUntil([&] {
                 return controller->segmentation3DView() && controller->segmentation3DView()->isVisible();
             }, 60000)) << "the 3D window never opened";
             EXPECT_EQ(controller->segmentation3DView()->viewportWidget()->shownSegmentationId(), a);
             controller->segmentation3DView()->close();
         },
         false, false},
        {"\"Collapse labels\"",
         [&] {
             a = withSegments(6);
             ASSERT_TRUE(SegmentationListDelegate::cardStateOf(panel()->cardList()->model()->index(panel()->cardRow(a), 0)).expanded)
                 << "the card opened as its labels grew";
         },
         [&] { return toggleOf(a); }, false, [&] { EXPECT_EQ(storedSegmentations(database), before); }},
        {"\"Expand all\"",
         [&] {
             a = withSegments(6);
             clock += 10'000;
             click(toggleOf(a).pos);
             leaveList();
             ASSERT_FALSE(SegmentationListDelegate::cardStateOf(panel()->cardList()->model()->index(panel()->cardRow(a), 0)).expanded);
         },
         [&] { return toggleOf(a); }, false, [&] { EXPECT_EQ(storedSegmentations(database), before); }},
    };
    for (const Case& c : cases) {
        for (const bool whileWorkRuns : {false, true}) {
            if (whileWorkRuns && !c.hasWork)
                continue;
            SCOPED_TRACE(std::string(c.name) + (whileWorkRuns ? ", the second click while the work runs" : ", at once"));
            // The pointer still and moved by a pixel by turns, the other way round while work runs.
            const auto nudge = [whileWorkRuns](int step) {
                return (step + int(whileWorkRuns)) % 2 == 0 ? QPoint(0, 0) : QPoint(1, 0);
            };
            leaveList();
            for (const QString& id : ids())
                controller->handleDeleteSegmentationRequested(id);
            ASSERT_TRUE(ids().isEmpty());
            c.prepare();
            waitForWatchers();
            ASSERT_TRUE(Service::instance().waitForLabelmapSaves(60000));
            before = storedSegmentations(database);
            const QMap<QString, bool> visibleBefore = visibility();
            clock += 10'000;
            const QList<Message> messagesBefore = messages;
            QMap<QString, QRect> placesAfterTheClick;
            {
                std::optional<velmora::test::HeldWorkPool> pool;
                if (whileWorkRuns) {
                    pool.emplace();
                    ASSERT_TRUE(pool->isHeld());
                }
                const Place place = c.first();
                ASSERT_NE(place.widget, nullptr);
                if (place.widget == listViewport())
                    hover(place.widget, place.pos);
                QTest::mouseClick(place.widget, Qt::LeftButton, Qt::NoModifier, place.pos);
                if (whileWorkRuns)
                    EXPECT_TRUE(panel()->isProcessing() || controller->isSegmentation3DOpening(a)) << "no work runs";
                const qint64 firstAt = clock;
                const QPoint twice = place.pos + nudge(0);
                if (place.widget == listViewport())
                    hover(place.widget, twice);
                QTest::mouseDClick(place.widget, Qt::LeftButton, Qt::NoModifier, twice);
                QTest::mouseRelease(place.widget, Qt::LeftButton, Qt::NoModifier, twice);
                int step = 0;
                for (const qint64 delay : {600, 1000, 2000}) {
                    if (!c.repeatedLater)
                        break;
                    clock = firstAt + delay;
                    const QPoint again = place.pos + nudge(++step);
                    if (place.widget == listViewport())
                        hover(place.widget, again);
                    QTest::mouseClick(place.widget, Qt::LeftButton, Qt::NoModifier, again);
                }
                placesAfterTheClick = cardPlaces();
                // Looked at now: the work's end takes the focus, which would close an editor.
                EXPECT_EQ(panel()->inlineRenameEditor(), nullptr) << "a rename opened";
            }
            ASSERT_TRUE(waitUntil([&] { return !panel()->isProcessing(); }, 120000)) << "the work never ended";
            waitForWatchers();
            ASSERT_TRUE(Service::instance().waitForLabelmapSaves(60000));
            // The cards stay where they were after the click, but for the room a card made by the
            // work takes above them.
            const QMap<QString, QRect> placesAfterTheWork = cardPlaces();
            for (auto it = placesAfterTheClick.cbegin(); it != placesAfterTheClick.cend(); ++it) {
                QRect place = placesAfterTheWork.value(it.key());
                for (auto made = placesAfterTheWork.cbegin(); made != placesAfterTheWork.cend(); ++made) {
                    if (!placesAfterTheClick.contains(made.key()) && made.value().top() < place.top())
                        place.translate(0, -made.value().height());
                }
                EXPECT_EQ(place, it.value()) << "a card moved when the work ended";
            }
            for (const QString& id : ids()) {
                const QModelIndex index = panel()->cardList()->model()->index(panel()->cardRow(id), 0);
                const SegmentationCardState armed = SegmentationListDelegate::cardStateOf(index);
                EXPECT_FALSE(armed.cardPendingDelete) << "a card's delete armed";
                EXPECT_TRUE(armed.pendingDeleteSegmentKey.isEmpty()) << "a segment's delete armed";
            }
            // "+" hides the segmentation shown before; nothing else changes what is shown.
            if (!c.hidesTheShownSegmentation) {
                const QMap<QString, bool> visibleAfter = visibility();
                for (auto it = visibleAfter.cbegin(); it != visibleAfter.cend(); ++it)
                    EXPECT_EQ(it.value(), visibleBefore.value(it.key(), it.value())) << "shown or hidden: " << it.key().toStdString();
            }
            c.expect();
            EXPECT_EQ(messages.size(), messagesBefore.size())
                << (messages.isEmpty() ? QString() : messages.back().text).toStdString();
        }
    }
    panel()->updateClock({});
}

// The segmentation 3D window goes with the segmentation it draws, whichever way that goes: its
// delete on the card, its last segment's delete, a delete while the window is still being
// opened (it then never shows), and the library's clear. Another segmentation's delete leaves it.
TEST_F(SegmentationPanelControllerTest, TheSegmentation3DWindowGoesWithItsSegmentation)
{
    controller->browserWindow().rightPanel()->selectSegmentationTab();
    qint64 clock = 0;
    panel()->updateClock([&clock] { return clock; });
    const auto painted = [&] {
        const QString id = createThroughPanel();
        waitForWatchers();
        QList<int>* buffer = state().mutableVolumeLabelmapScalarData(id);
        if (!buffer)
            return QString();
        for (int i = 1; i <= 3; ++i)
            (*buffer)[buffer->size() / 2 + i] = 1;
        state().triggerSegmentationDataModified(id, {}, 1);
        return id;
    };
    const auto open3D = [&](const QString& id) {
        clock += 1000; // past the guard of the place of a card that went
        click(actionRect(id, SegmentationHitAction::ShowSegmentation3D).center());
        return waitUntil([&] {
            return !controller->isSegmentation3DOpening(id) && controller->segmentation3DView()
                   && controller->segmentation3DView()->isVisible()
                   && controller->segmentation3DView()->viewportWidget()->shownSegmentationId() == id;
        }, 60000);
    };
    const auto shown = [&] { return controller->segmentation3DView() && controller->segmentation3DView()->isVisible(); };

    // Another segmentation's delete leaves the window; its own takes it.
    const QString other = painted();
    const QString id = painted();
    ASSERT_TRUE(open3D(id)) << "the window never opened";
    clock += 1000;
    click(actionRect(other, SegmentationHitAction::RequestDeleteSegmentation).center());
    click(actionRect(other, SegmentationHitAction::ConfirmDeleteSegmentation).center());
    ASSERT_FALSE(entityOf(other));
    EXPECT_TRUE(shown()) << "another segmentation's delete closed the window";
    clock += 1000;
    click(actionRect(id, SegmentationHitAction::RequestDeleteSegmentation).center());
    click(actionRect(id, SegmentationHitAction::ConfirmDeleteSegmentation).center());
    ASSERT_FALSE(entityOf(id));
    EXPECT_FALSE(shown()) << "the window still draws the deleted segmentation";

    // Its last segment's delete.
    const QString single = painted();
    ASSERT_TRUE(open3D(single));
    clock += 1000;
    hover(listViewport(), segmentRow(single, 1).center());
    click(actionRect(single, SegmentationHitAction::RequestDeleteSegment).center());
    click(actionRect(single, SegmentationHitAction::ConfirmDeleteSegment).center());
    ASSERT_FALSE(entityOf(single));
    EXPECT_FALSE(shown()) << "the window still draws the segmentation whose last segment went";

    // Deleted while its window is being opened: the window does not come.
    const QString opening = painted();
    clock += 1000;
    {
        velmora::test::HeldWorkPool pool;
        ASSERT_TRUE(pool.isHeld());
        click(actionRect(opening, SegmentationHitAction::ShowSegmentation3D).center());
        ASSERT_TRUE(controller->isSegmentation3DOpening(opening));
        controller->handleDeleteSegmentationRequested(opening);
        ASSERT_FALSE(entityOf(opening));
    }
    ASSERT_TRUE(waitUntil([&] { return !controller->isSegmentation3DOpening(opening); }, 60000));
    waitForWatchers();
    EXPECT_FALSE(shown()) << "the window opened on a deleted segmentation";

    // The library's clear.
    const QString cleared = painted();
    ASSERT_TRUE(open3D(cleared));
    controller->handleStorageClearClicked();
    ASSERT_TRUE(waitUntil([&] { return !controller->isStorageClearPending(); }, 120000));
    waitForWatchers();
    EXPECT_FALSE(shown()) << "the window still draws a segmentation of the cleared library";
    panel()->updateClock({});
}

namespace {

// The brush pressed where a dialog closed under the pointer, through the program's own dialogs:
// "+"'s question and the label-map import's file dialog. The X pointer is taken to the places the
// events go to, so the window system says the same as the events.
class ClickWhereADialogClosedTest : public StrokeAcrossChangesTest {
protected:
    static void send(QWidget* widget, QEvent::Type type, const QPoint& pos, quint64 at)
    {
        const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
        const Qt::MouseButtons buttons =
            type == QEvent::MouseButtonPress || type == QEvent::MouseButtonDblClick ? Qt::LeftButton : Qt::NoButton;
        QMouseEvent event(type, QPointF(pos), widget->mapToGlobal(QPointF(pos)), button, buttons, Qt::NoModifier);
        event.setTimestamp(at);
        QCoreApplication::sendEvent(widget, &event);
    }

    // The pointer to a place of the screen over a widget: the X pointer, and the widget's move.
    static void pointTo(QWidget* widget, const QPoint& global, quint64 at)
    {
        QCursor::setPos(global);
        send(widget, QEvent::MouseMove, widget->mapFromGlobal(global), at);
    }

    // A place over the image of the cell, off its centre.
    QPoint imagePlace() const
    {
        Viewport* viewport = viewportOf(QStringLiteral("stack-1-1"));
        return viewport->mapToGlobal(QPoint(viewport->width() / 2 + 30, viewport->height() / 2 + 20));
    }

    // A dialog moved so that its widget's point lies at a place of the screen.
    static void bringOver(QWidget* dialog, QWidget* widget, const QPoint& point, const QPoint& global)
    {
        dialog->move(dialog->pos() + global - widget->mapToGlobal(point));
    }

    // The label map of the segmentation the cell shows.
    QStringList cellVoxels() const
    {
        const auto active = state().getActiveSegmentation(QStringLiteral("stack-1-1"));
        return active ? heldVoxels(active->segmentationId) : QStringList{QStringLiteral("no segmentation shown")};
    }

    // Presses at the place `delay` ms after the dialog closed: the pointer still, then nudged by a
    // pixel, paint nothing; once it went 6 pixels away and came back, the brush paints there. The
    // stored file (nibabel) holds what the cell holds.
    void expectNothingPaintedUntilThePointerMoves(const QPoint& place, quint64 closedAt, quint64 delay)
    {
        Viewport* viewport = viewportOf(QStringLiteral("stack-1-1"));
        QMainWindow& window = controller->browserWindow();
        ASSERT_EQ(window.childAt(window.mapFromGlobal(place)), viewport) << "the place is not over the image";
        const auto id = state().getActiveSegmentation(QStringLiteral("stack-1-1"))->segmentationId;
        const QStringList before = cellVoxels();
        const auto press = [&](const QPoint& global, quint64 at) {
            const QPoint local = viewport->mapFromGlobal(global);
            send(viewport, QEvent::MouseButtonPress, local, at);
            send(viewport, QEvent::MouseButtonRelease, local, at + 50);
        };
        quint64 at = closedAt + delay;
        press(place, at);
        send(viewport, QEvent::MouseMove, viewport->mapFromGlobal(place + QPoint(1, 0)), at + 100);
        press(place + QPoint(1, 0), at + 200);
        EXPECT_EQ(cellVoxels(), before) << "a press where the dialog was painted";
        ASSERT_TRUE(Service::instance().waitForLabelmapSaves(60000));
        if (QFile::exists(Service::persistentLabelmapPathForSegmentation(id)))
            EXPECT_EQ(storedVoxels(id), before) << "the stored file";
        // Away and back: the place takes a press again.
        pointTo(viewport, place + QPoint(6, 0), at + 300);
        pointTo(viewport, place, at + 400);
        press(place, at + 500);
        EXPECT_NE(cellVoxels(), before) << "a press once the pointer moved painted nothing";
        ASSERT_TRUE(Service::instance().waitForLabelmapSaves(60000));
        EXPECT_EQ(storedVoxels(id), cellVoxels()) << "the stored file";
    }

    // The panel's import entry, answered in the real file dialog once it lists the file.
    void importThroughTheFileDialog(const QString& file,
                                    const std::function<void(QFileDialog*, QAbstractItemView*, const QModelIndex&)>& answer)
    {
        showDialogsAsTheProgramDoes();
        bool answered = false;
        auto over = std::make_shared<bool>(false);
        std::function<void()> poll = [&, over] {
            if (*over)
                return;
            auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            QAbstractItemView* view = nullptr;
            QModelIndex entry;
            if (dialog) {
                if (QDir(dialog->directory()) != QFileInfo(file).dir())
                    dialog->setDirectory(QFileInfo(file).dir());
                for (const char* name : {"listView", "treeView"}) {
                    auto* candidate = dialog->findChild<QAbstractItemView*>(QString::fromLatin1(name));
                    if (candidate && candidate->isVisible())
                        view = candidate;
                }
                for (int row = 0; view && row < view->model()->rowCount(view->rootIndex()); ++row) {
                    const QModelIndex index = view->model()->index(row, 0, view->rootIndex());
                    if (index.data().toString() == QFileInfo(file).fileName())
                        entry = index;
                }
            }
            if (!entry.isValid()) {
                QTimer::singleShot(10, qApp, poll);
                return;
            }
            answer(dialog, view, entry);
            answered = true;
            if (dialog->isVisible())
                dialog->reject();
        };
        QTimer::singleShot(0, qApp, poll);
        panel()->importAction()->trigger();
        *over = true;
        ASSERT_TRUE(answered) << "the file dialog never listed the file";
        ASSERT_TRUE(waitUntil([&] { return !panel()->isProcessing(); }, 120000)) << "the import never ended";
        waitForWatchers();
    }

    // A label map file to import: the shown segmentation's, exported.
    QString labelMapFile(const QString& name)
    {
        const auto active = state().getActiveSegmentation(QStringLiteral("stack-1-1"));
        if (!active)
            return {};
        // A voxel labelled, for a map to hold something.
        QList<int>* voxels = state().mutableVolumeLabelmapScalarData(active->segmentationId);
        if (!voxels || voxels->size() < 8)
            return {};
        (*voxels)[7] = 1;
        state().triggerSegmentationDataModified(active->segmentationId, {}, 1);
        const QString folder = profile.path(QStringLiteral("maps"));
        QDir().mkpath(folder);
        savePath = folder + u'/' + name;
        controller->handleExportSegmentationClicked(active->segmentationId);
        waitForWatchers();
        return QFile::exists(savePath) ? savePath : QString();
    }
};

} // namespace

// "+"'s question as the program shows it, its OK button over the image: once a click on OK closed
// it, presses 0.2, 0.6, 1 and 2 s later at the same place paint nothing into the new segmentation
// shown in the cell, the pointer still or nudged by a pixel; once the pointer has moved, the brush
// paints as always.
TEST_F(ClickWhereADialogClosedTest, PlusQuestionOverTheImage)
{
    ASSERT_FALSE(createThroughPanel().isEmpty());
    waitForWatchers();
    showDialogsAsTheProgramDoes();
    const QPoint place = imagePlace();
    quint64 time = 1'000'000;
    for (const quint64 delay : {200, 600, 1000, 2000}) {
        SCOPED_TRACE("again after " + std::to_string(delay) + " ms");
        const qsizetype made = ids().size();
        bool answered = false;
        std::function<void()> answer = [&] {
            auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            auto* button = dialog ? dialog->findChild<QPushButton*>(QStringLiteral("standaloneMessageDialogConfirmButton"))
                                  : nullptr;
            if (!button || !button->isVisible()) {
                QTimer::singleShot(10, qApp, answer);
                return;
            }
            const QPoint centre = button->rect().center();
            bringOver(dialog, button, centre, place);
            pointTo(button, place, time);
            send(button, QEvent::MouseButtonPress, centre, time + 10);
            send(button, QEvent::MouseButtonRelease, centre, time + 60);
            answered = !dialog->isVisible();
        };
        QTimer::singleShot(0, qApp, answer);
        QTest::mouseClick(panel()->createSegmentationButton(), Qt::LeftButton);
        ASSERT_TRUE(answered) << "OK did not close the question";
        ASSERT_TRUE(waitUntil([&] { return ids().size() == made + 1; }, 60000)) << "OK made nothing";
        waitForWatchers();
        ASSERT_TRUE(cellVoxels().isEmpty()) << "the new segmentation is not the one shown";
        expectNothingPaintedUntilThePointerMoves(place, time + 60, delay);
        time += 100'000;
    }
    EXPECT_TRUE(messages.isEmpty()) << (messages.isEmpty() ? QString() : messages.front().text).toStdString();
}

// The label-map import's file dialog, its file entry over the image, chosen by a double-click: presses
// at the entry's place 0.2, 0.6, 1 and 2 s later paint nothing into the segmentation shown in the
// cell until the pointer moves. Chosen by a click and Return with the pointer resting on it, the
// dialog was closed by a key: the first press there paints.
TEST_F(ClickWhereADialogClosedTest, NiftiFileDialogOverTheImage)
{
    ASSERT_FALSE(createThroughPanel().isEmpty());
    waitForWatchers();
    const QString file = labelMapFile(QStringLiteral("chosen.nii"));
    ASSERT_FALSE(file.isEmpty()) << "no label map to import";
    messages.clear(); // the export's own
    quint64 time = 1'000'000;
    int round = 0;
    for (const bool byDoubleClick : {true, false}) {
        for (const quint64 delay : {200, 600, 1000, 2000}) {
            // Each round at a place of its own, where the brush has not painted yet.
            const QPoint place = imagePlace() + QPoint(-40 * (round % 4), -40 * (round / 4));
            ++round;
            SCOPED_TRACE(std::string(byDoubleClick ? "a double-click" : "a click and Return") + ", again after "
                         + std::to_string(delay) + " ms");
            const qsizetype made = ids().size();
            quint64 closedAt = 0;
            importThroughTheFileDialog(file, [&](QFileDialog* dialog, QAbstractItemView* view, const QModelIndex& entry) {
                QWidget* list = view->viewport();
                const QPoint at = view->visualRect(entry).center();
                bringOver(dialog, list, at, place);
                pointTo(list, place, time);
                send(list, QEvent::MouseButtonPress, at, time + 10);
                send(list, QEvent::MouseButtonRelease, at, time + 60);
                if (byDoubleClick) {
                    send(list, QEvent::MouseButtonDblClick, at, time + 150);
                    closedAt = time + 150;
                    // The release goes to what lies under the pointer once the dialog is gone.
                    QMainWindow& window = controller->browserWindow();
                    if (QWidget* under = window.childAt(window.mapFromGlobal(place)); under && !dialog->isVisible())
                        send(under, QEvent::MouseButtonRelease, under->mapFromGlobal(place), time + 200);
                } else {
                    QTest::keyClick(dialog, Qt::Key_Return);
                    closedAt = time + 60;
                }
                EXPECT_FALSE(dialog->isVisible()) << "the dialog did not take the file";
            });
            ASSERT_EQ(ids().size(), made + 1)
                << "nothing imported: " << (messages.isEmpty() ? QString() : messages.back().text).toStdString();
            if (byDoubleClick) {
                expectNothingPaintedUntilThePointerMoves(place, closedAt, delay);
            } else {
                // Closed by a key: the pointer only rested there, and the first press paints, with
                // no move over the image before it.
                Viewport* viewport = viewportOf(QStringLiteral("stack-1-1"));
                const QStringList before = cellVoxels();
                const QPoint local = viewport->mapFromGlobal(place);
                // Past the double-click time after the click on the entry (a press within it is a
                // double-click's second on another window, dropped for that).
                const quint64 at =
                    closedAt + std::max<quint64>(delay, QGuiApplication::styleHints()->mouseDoubleClickInterval() + 100);
                send(viewport, QEvent::MouseButtonPress, local, at);
                send(viewport, QEvent::MouseButtonRelease, local, at + 50);
                EXPECT_NE(cellVoxels(), before) << "a press after Return, the pointer resting, painted nothing";
            }
            time += 100'000;
        }
    }
    EXPECT_TRUE(messages.isEmpty()) << (messages.isEmpty() ? QString() : messages.front().text).toStdString();
}

// A label map chosen in the file dialog by a click on its entry and Return,
// with the pointer come to rest on the segmentation list while the dialog was open (the list hears
// no mouse event of it). The imported card comes at the foot of the list, out of view, and no card
// moves under the pointer; once the pointer leaves, the list closes up and the new card is scrolled
// into view. Rows are read with python's sqlite3: the import adds its own and changes no other.
TEST_F(ClickWhereADialogClosedTest, TheListHoldsStillForThePointerRestingOnItWhenTheFileDialogCloses)
{
    controller->browserWindow().rightPanel()->selectSegmentationTab();
    QString tall;
    for (int card = 0; card < 3; ++card) {
        tall = createThroughPanel();
        ASSERT_FALSE(tall.isEmpty());
        waitForWatchers();
        for (int segment = 1; segment < 7; ++segment)
            controller->handleAddSegmentClicked(tall);
    }
    const QString file = labelMapFile(QStringLiteral("resting.nii"));
    ASSERT_FALSE(file.isEmpty());
    const QString database = profile.path(QStringLiteral("library.sqlite"));
    ASSERT_TRUE(Service::instance().waitForLabelmapSaves(60000));
    const QMap<QString, QString> rows = storedSegmentations(database);
    ASSERT_EQ(rows.size(), 3);
    QListView* list = panel()->cardList();
    ASSERT_GT(list->verticalScrollBar()->maximum(), 0) << "the list fits: nothing can be out of view";
    list->verticalScrollBar()->setValue(0);
    const QString top = SegmentationListDelegate::previewOf(list->model()->index(0, 0)).segmentationId;
    const QPoint rest = listViewport()->mapToGlobal(rectsOf(top).addSegmentRect.center());
    QMap<QString, QRect> places;
    const QList<QString> before = ids();
    importThroughTheFileDialog(file, [&](QFileDialog* dialog, QAbstractItemView* view, const QModelIndex& entry) {
        QWidget* fileList = view->viewport();
        const QPoint at = view->visualRect(entry).center();
        send(fileList, QEvent::MouseButtonPress, at, 10);
        send(fileList, QEvent::MouseButtonRelease, at, 60);
        // The pointer goes to the segmentation list, beside the dialog.
        ASSERT_FALSE(dialog->frameGeometry().contains(rest)) << "the dialog lies over the list";
        QCursor::setPos(rest);
        ASSERT_TRUE(waitUntil([&] { return QCursor::pos() == rest; }));
        for (const QString& id : before)
            places.insert(id, list->visualRect(list->model()->index(panel()->cardRow(id), 0)));
        QTest::keyClick(dialog, Qt::Key_Return);
        EXPECT_FALSE(dialog->isVisible()) << "Return did not take the file";
    });
    ASSERT_EQ(ids().size(), before.size() + 1);
    QString imported;
    for (const QString& id : ids()) {
        if (!before.contains(id))
            imported = id;
    }
    for (auto it = places.cbegin(); it != places.cend(); ++it)
        EXPECT_EQ(list->visualRect(list->model()->index(panel()->cardRow(it.key()), 0)), it.value()) << "a card moved";
    EXPECT_EQ(panel()->cardRow(imported), list->model()->rowCount() - 1) << "the new card is not at the foot";
    const auto shown = [&] {
        return listViewport()->rect().contains(list->visualRect(list->model()->index(panel()->cardRow(imported), 0)));
    };
    EXPECT_FALSE(shown()) << "the foot of the list is in view";
    // The import's row is written after its card shows.
    QMap<QString, QString> after;
    EXPECT_TRUE(waitUntil([&] {
        after = storedSegmentations(database);
        return after.size() == rows.size() + 1;
    }, 60000)) << after.size();
    for (auto it = rows.cbegin(); it != rows.cend(); ++it)
        EXPECT_EQ(after.value(it.key()), it.value());
    // The pointer leaves the list for the image.
    QCursor::setPos(imagePlace());
    ASSERT_TRUE(waitUntil([&] { return !panel()->isPointerOverList(); })) << "the list never saw the pointer go";
    EXPECT_FALSE(panel()->isLayoutHeld());
    EXPECT_TRUE(shown()) << "the new card stayed out of view";
}

// A segmentation comes back with its series. Series A in the cell holds two segmentations, the
// newer shown and the older hidden (as "+" leaves them), each with a stroke on every image. The
// cell takes series B and A again, A is hidden by the cell's clear button and brought back, and
// the program starts again: each time A is in the cell, what each card says (its eyes open or
// closed, the active card) is what the cell draws (the label-map picture of the shown image), and
// on B nothing of A is drawn or named.
TEST_F(SegmentationSeriesOwnershipTest, ASegmentationComesBackWithItsSeriesAsItsCardSaysAfterSeriesChangesAndARestart)
{
    const QString cellId = QStringLiteral("stack-1-1");
    controller->browserWindow().rightPanel()->selectSegmentationTab();
    // Every image gets the same 4 × 3 block, so whatever image the cell shows draws 12 voxels.
    const auto paintBlock = [&](const QString& id, int label) {
        const auto labelmap = state().volumeLabelmapData(id);
        ASSERT_TRUE(labelmap);
        const std::array<int, 3> d = labelmap->dimensions;
        QList<int>* voxels = state().mutableVolumeLabelmapScalarData(id);
        ASSERT_NE(voxels, nullptr);
        for (int z = 0; z < d[2]; ++z)
            for (int y = 2 + label; y < 5 + label; ++y)
                for (int x = 2; x < 6; ++x)
                    (*voxels)[x + d[0] * (y + d[1] * z)] = 1;
        state().triggerSegmentationDataModified(id, {}, std::nullopt);
        RenderingEngine::instance()->eventTarget().dispatchEvent(
            seg::SegmentationEditCompletedEvent{id, cellId, QStringLiteral("Brush"), 1});
        ASSERT_TRUE(Service::instance().waitForLabelmapSaves(60000));
    };
    const QString older = createThroughPanel();
    ASSERT_FALSE(older.isEmpty());
    waitForWatchers();
    controller->handleRenameSegmentationRequested(older, QStringLiteral("Older"));
    paintBlock(older, 0);
    const QString newer = createThroughPanel();
    ASSERT_FALSE(newer.isEmpty());
    waitForWatchers();
    controller->handleRenameSegmentationRequested(newer, QStringLiteral("Newer"));
    paintBlock(newer, 4);
    const QList<int> olderVoxels = *state().volumeLabelmapScalarData(older);
    const QList<int> newerVoxels = *state().volumeLabelmapScalarData(newer);

    // Voxels the cell draws of a segmentation on its shown image; 0 without its picture.
    const auto drawn = [&](const QString& id) -> qsizetype {
        auto* stack = RenderingEngine::instance()->getStackViewport(cellId);
        vtkImageData* image = stack && stack->hasLabelmapOverlayActor(id) ? stack->labelmapOverlayImage(id) : nullptr;
        if (!image || !image->GetPointData()->GetScalars())
            return 0;
        vtkDataArray* scalars = image->GetPointData()->GetScalars();
        qsizetype count = 0;
        for (vtkIdType n = 0; n < scalars->GetNumberOfTuples(); ++n)
            count += scalars->GetTuple1(n) != 0 ? 1 : 0;
        return count;
    };
    struct CardSays {
        bool shown = false;
        bool active = false;
        bool operator==(const CardSays&) const = default;
    };
    const auto cardSays = [&](const QString& id) {
        const int row = panel()->cardRow(id);
        if (row < 0)
            return std::optional<CardSays>();
        const SegmentationPreview preview =
            SegmentationListDelegate::previewOf(panel()->cardList()->model()->index(row, 0));
        const bool anyShown = std::any_of(preview.segments.cbegin(), preview.segments.cend(),
                                          [](const SegmentLabelPreview& segment) { return segment.visible; });
        return std::optional<CardSays>(CardSays{anyShown, preview.active});
    };
    // Series A in the cell: each card says what the cell draws, and the cell shows `shown` (or none).
    const auto expectCardsAsDrawn = [&](const QString& shown, const char* when) {
        SCOPED_TRACE(when);
        ASSERT_TRUE(waitUntil([&] { return center()->getDefaultModeViewportSeriesId(1, 1) == series.seriesInstanceUid; }));
        waitForWatchers();
        for (const QString& id : {older, newer}) {
            const qsizetype want = id == shown ? 12 : 0;
            EXPECT_TRUE(waitUntil([&] { return drawn(id) == want; }, 60000))
                << entityOf(id)->label.toStdString() << " draws " << drawn(id) << " voxels, " << want << " wanted";
            const std::optional<CardSays> says = cardSays(id);
            ASSERT_TRUE(says) << "no card";
            EXPECT_EQ(says->shown, drawn(id) > 0) << entityOf(id)->label.toStdString() << ": the card's eyes say "
                                                  << (says->shown ? "shown" : "hidden");
            EXPECT_EQ(says->active, id == shown) << entityOf(id)->label.toStdString();
        }
        EXPECT_EQ(overlayText(), shown.isEmpty() ? QString() : entityOf(shown)->label);
        EXPECT_TRUE(*state().volumeLabelmapScalarData(older) == olderVoxels);
        EXPECT_TRUE(*state().volumeLabelmapScalarData(newer) == newerVoxels);
    };
    const auto expectNothingOfAOnB = [&](const char* when) {
        SCOPED_TRACE(when);
        ASSERT_TRUE(waitUntil([&] {
            auto* viewport = RenderingEngine::instance()->getStackViewport(cellId);
            return center()->getDefaultModeViewportSeriesId(1, 1) == twin.seriesInstanceUid && viewport
                   && twin.imageIds.contains(viewport->currentImageId());
        }, 60000));
        waitForWatchers();
        for (const QString& id : {older, newer}) {
            EXPECT_FALSE(state().getSegmentationRepresentation(cellId, id, seg::SegmentationRepresentationType::Labelmap));
            EXPECT_EQ(drawn(id), 0);
            // Drawn nowhere (A is in no cell): no card says it is shown.
            EXPECT_FALSE(cardSays(id)->shown) << entityOf(id)->label.toStdString() << ": the card's eyes say shown";
            EXPECT_FALSE(cardSays(id)->active);
        }
        EXPECT_EQ(overlayText(), QString());
    };

    expectCardsAsDrawn(newer, "as made");
    for (int round = 0; round < 2; ++round) {
        controller->handleDisplaySetClicked(twin);
        expectNothingOfAOnB("on B");
        controller->handleDisplaySetClicked(series);
        expectCardsAsDrawn(newer, "back on A");
    }

    // Hidden by the cell's button: still hidden when A comes back, then shown by its card's Apply.
    controller->handleViewportSegmentationClearClicked(1, 1);
    expectCardsAsDrawn(QString(), "hidden");
    controller->handleDisplaySetClicked(twin);
    expectNothingOfAOnB("on B after the hide");
    controller->handleDisplaySetClicked(series);
    expectCardsAsDrawn(QString(), "back on A after the hide");
    click(actionRect(newer, SegmentationHitAction::ApplySegmentation).center());
    expectCardsAsDrawn(newer, "applied again");
    EXPECT_TRUE(messages.isEmpty()) << messages.front().text.toStdString();

    // The next start: the series in the cell shows its newest segmentation, the older hidden.
    const auto restart = [&] {
        controller.reset();
        resetStores();
        controller = std::make_unique<StandaloneAppController>(qApp);
        EXPECT_TRUE(velmora::test::launchAndReadLibrary(*controller)) << "the library read never came back";
        ASSERT_TRUE(waitUntil([&] { return center()->getDefaultModeViewportSeriesId(1, 1) == series.seriesInstanceUid; }));
        controller->syncDefaultViewportSelection(1, 1, true);
    };
    restart();
    expectCardsAsDrawn(newer, "after the restart");
    controller->handleDisplaySetClicked(twin);
    expectNothingOfAOnB("on B after the restart");
    controller->handleDisplaySetClicked(series);
    expectCardsAsDrawn(newer, "back on A after the restart");
    EXPECT_TRUE(messages.isEmpty()) << messages.front().text.toStdString();

    // Another start, and the hand acts on the cell while the series' own are still coming back
    // (started as the series entered the cell, none of them in it yet): the user's choice stands,
    // whichever of the two applies of the older one reads its file first.
    struct HandAct {
        const char* what;
        std::function<void()> act;
        QString shown;
    };
    const HandAct acts[] = {
        {"applied by hand while coming back", [&] { controller->handleApplySegmentationClicked(older); }, older},
        {"hidden by the cell's button while coming back",
         [&] { controller->handleViewportSegmentationClearClicked(1, 1); }, QString()},
    };
    for (const HandAct& hand : acts) {
        SCOPED_TRACE(hand.what);
        restart();
        ASSERT_TRUE(state().getSegmentationRepresentations(cellId).isEmpty()) << "the coming-back ended before the hand";
        ASSERT_TRUE(panel()->isProcessing()) << "nothing is coming back";
        hand.act();
        expectCardsAsDrawn(hand.shown, hand.what);
        EXPECT_TRUE(messages.isEmpty()) << messages.front().text.toStdString();
    }
}

// The export writes the file the user named: ".nii.gz" (any case) gzip-compressed under that
// name, ".nii" plain, anything else with ".nii" added. Each file is told by its first bytes (the
// gzip magic, or NIfTI-1's "n+1" at byte 344) and read back with nibabel.
TEST_F(SegmentationPanelControllerTest, TheExportKeepsTheNameTypedAndCompressesAsItSays)
{
    const QString id = createThroughPanel();
    ASSERT_FALSE(id.isEmpty());
    waitForWatchers();
    const auto labelmap = state().volumeLabelmapData(id);
    ASSERT_TRUE(labelmap);
    const std::array<int, 3> dims = labelmap->dimensions;
    QList<int>* voxels = state().mutableVolumeLabelmapScalarData(id);
    ASSERT_NE(voxels, nullptr);
    (*voxels)[2 + dims[0] * (3 + dims[1] * 1)] = 1;
    const QString folder = profile.path(QStringLiteral("named"));
    ASSERT_TRUE(QDir().mkpath(folder));

    struct Case {
        const char* typed;
        const char* written;
        bool gzip;
    };
    const Case cases[] = {
        {"seg1.nii.gz", "seg1.nii.gz", true},
        {"seg1.nii", "seg1.nii", false},
        {"Seg2.NII.GZ", "Seg2.NII.GZ", true},
        {"seg3", "seg3.nii", false},
        {"seg4.gz", "seg4.gz.nii", false},
    };
    QJsonArray painted;
    painted.append(QJsonArray{2, 3, 1, 1});
    QJsonArray checks;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        messages.clear();
        savePath = QDir(folder).filePath(QString::fromUtf8(c.typed));
        controller->handleExportSegmentationClicked(id);
        waitForWatchers();
        const QString written = QDir(folder).filePath(QString::fromUtf8(c.written));
        ASSERT_EQ(messages.size(), 1);
        EXPECT_EQ(messages.back().text, QStringLiteral("Exported: ") + written);
        QFile file(written);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << "not written under " << c.written;
        const QByteArray bytes = file.readAll();
        EXPECT_EQ(bytes.startsWith(QByteArray("\x1f\x8b", 2)), c.gzip);
        if (!c.gzip) {
            ASSERT_GT(bytes.size(), 352);
            EXPECT_EQ(bytes.mid(344, 4), QByteArray("n+1\0", 4));
        }
        checks.append(QJsonObject{{"kind", "voxels"},
                                  {"file", written},
                                  {"dims", QJsonArray{dims[0], dims[1], dims[2]}},
                                  {"expected", painted}});
    }
    QStringList files = QDir(folder).entryList(QDir::Files, QDir::Name);
    QStringList wanted;
    for (const Case& c : cases)
        wanted.append(QString::fromUtf8(c.written));
    wanted.sort();
    EXPECT_EQ(files, wanted) << "a file under another name than the one typed";
    const auto check = velmora::test::runNiftiCheck(QJsonObject{{"checks", checks}}, folder);
    EXPECT_EQ(check.exitCode, 0) << check.output.toStdString();
}
