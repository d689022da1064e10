// Segmentations survive a restart of the program: this test program is started twice as a child
// process against one profile, each time through the real launcher. Run 1 imports a generated CT
// series, creates two segmentations on the series in the first cell, paints them stroke by stroke
// (each stroke ending as the brush ends it, which asks for the autosave) and quits at once after
// the last stroke. Run 2 starts: the controller restores both segmentations with their names, and
// the series, back in the first cell, brings them back: the newer shown and active, the older hidden
// (as "+" leaves an older one), each with exactly the painted voxels; applying each again changes none.
#include "app/application_launcher.h"
#include "app/standalone/standalone_browser_window.h"
#include "render/cache/volume_input.h"
#include "render/core/rendering_engine.h"
#include "render/core/viewport.h"
#include "render/tools/stateManagement/segmentation/segmentation_events.h"
#include "render/tools/stateManagement/segmentation/segmentation_state_manager.h"
#include "services/segmentation_service.h"
#include "services/standalone/standalone_dicom_database.h"
#include "services/standalone/standalone_dicom_import_service.h"
#include "services/standalone_database_fixture.h"
#include "ui/center_view_panel.h"
#include "ui/default_mode_view.h"
#include "ui/stack_viewport_widget.h"

#include "gl_test_support.h"
#include "support/dicom_factory.h"
#include "support/future_wait.h"
#include "support/recording_http_server.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QScopeGuard>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>

namespace {

namespace seg = render::tools::stateManagement::segmentation;
using services::SegmentationService;
using services::standalone::StandaloneDicomDatabase;

constexpr char kDirVariable[] = "VELMORA_SEGMENTATION_RESTART_DIR";
constexpr char kPhaseVariable[] = "VELMORA_SEGMENTATION_RESTART_PHASE";

StandaloneBrowserWindow* mainWindow()
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* window = dynamic_cast<StandaloneBrowserWindow*>(widget))
            return window;
    }
    return nullptr;
}

QString cellViewportId()
{
    StandaloneBrowserWindow* window = mainWindow();
    if (!window)
        return {};
    StackViewportWidget* cell = window->centerViewPanel()->defaultPage()->findViewportWidgetByRowCol(1, 1);
    return cell ? cell->viewportId() : QString();
}

services::models::DisplaySet theSeries()
{
    const auto groups = StandaloneDicomDatabase::instance().loadStudyDisplaySetGroups();
    if (groups.size() != 1 || groups.first().displaySets.size() != 1)
        return {};
    return groups.first().displaySets.first();
}

SegmentationService::ApplySegmentationInput applyRequest(const QString& id, const services::models::DisplaySet& series,
                                                         const QString& viewportId)
{
    return {id, series.seriesInstanceUid, render::cache::seriesVolumeId(series.seriesInstanceUid), series.imageIds, {viewportId}};
}

void firstRun(const QString& dir)
{
    velmora::test::DicomImageOptions options = velmora::test::ctOptions();
    options.columns = 40;
    options.rows = 32;
    velmora::test::writeDicomSeries(QDir(dir).filePath(QStringLiteral("source")), options, 12);

    velmora::test::gl::runProgramInProfile(dir, [dir] {
        // Every way out ends the program, a failed wait included, so a stuck step fails this
        // phase with its message instead of running into the parent's limit.
        const auto quitOnReturn = qScopeGuard([] { QApplication::quit(); });
        const QString viewportId = cellViewportId();
        auto& service = SegmentationService::instance();
        // The library is imported through the service the import flow uses.
        const auto imported = services::standalone::StandaloneDicomImportService::instance().importPaths(
            {QDir(dir).filePath(QStringLiteral("source"))});
        ASSERT_TRUE(velmora::test::waitForFuture(imported, 120000)) << "the import never finished";
        const services::models::DisplaySet series = theSeries();
        EXPECT_EQ(series.imageIds.size(), 12);
        if (viewportId.isEmpty() || series.imageIds.isEmpty())
            return;

        QJsonObject expected;
        const QList<std::pair<QString, int>> plans = {{QStringLiteral("Liver"), 3}, {QStringLiteral("Lesions"), 5}};
        for (const auto& [name, strokes] : plans) {
            SegmentationService::AddSegmentationInput request;
            request.seriesId = series.seriesInstanceUid;
            request.volumeId = render::cache::seriesVolumeId(series.seriesInstanceUid);
            request.imageIds = series.imageIds;
            request.viewportIds = {viewportId};
            request.label = name;
            request.segmentationId = QStringLiteral("SEG_restart_") + name.toLower();
            const QFuture<bool> created = service.addLocalSegmentation(request);
            ASSERT_TRUE(velmora::test::waitForFuture(created, 120000)) << name.toStdString() << " was never created";
            EXPECT_TRUE(created.result());
            EXPECT_TRUE(service.addSegment(request.segmentationId));
            auto& state = seg::SegmentationStateManager::instance();
            for (int stroke = 0; stroke < strokes; ++stroke) {
                QList<int>* voxels = state.mutableVolumeLabelmapScalarData(request.segmentationId);
                EXPECT_NE(voxels, nullptr);
                if (!voxels)
                    return;
                // A small block per stroke, segment 1 or 2, on its own slice.
                for (int y = 2 + stroke; y < 9 + stroke; ++y)
                    for (int x = 4 * stroke; x < 4 * stroke + 6; ++x)
                        (*voxels)[x + 40 * (y + 32 * (stroke * 2 + 1))] = 1 + stroke % 2;
                state.triggerSegmentationDataModified(request.segmentationId, {}, 1 + stroke % 2);
                RenderingEngine::instance()->eventTarget().dispatchEvent(seg::SegmentationEditCompletedEvent{
                    request.segmentationId, viewportId, QStringLiteral("CircularBrush"), 1 + stroke % 2});
            }
            QJsonArray painted;
            const QList<int> voxels = *state.volumeLabelmapScalarData(request.segmentationId);
            for (qsizetype i = 0; i < voxels.size(); ++i)
                if (voxels[i] != 0)
                    painted.append(QJsonArray{qint64(i), voxels[i]});
            expected.insert(request.segmentationId, QJsonObject{{"label", name}, {"count", voxels.size()}, {"painted", painted}});
        }
        QFile file(QDir(dir).filePath(QStringLiteral("expected.json")));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QJsonDocument(expected).toJson());
        // The program quits straight after the last stroke (the guard above): its save is still running.
    });
}

void secondRun(const QString& dir)
{
    QFile file(QDir(dir).filePath(QStringLiteral("expected.json")));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QJsonObject expected = QJsonDocument::fromJson(file.readAll()).object();
    ASSERT_EQ(expected.size(), 2);

    velmora::test::LogCapture log;
    velmora::test::gl::runProgramInProfile(dir, [&] {
        const auto quitOnReturn = qScopeGuard([] { QApplication::quit(); });
        auto& service = SegmentationService::instance();
        auto& state = seg::SegmentationStateManager::instance();
        const services::models::DisplaySet series = theSeries();
        // The library is read off the GUI thread; its segmentations come back with it.
        EXPECT_TRUE(velmora::test::waitUntil(
            [&] { return log.contains(QStringLiteral("单机控制器分割壳恢复完成")); }, 60000))
            << "the library read never came back; warnings: " << log.warnings().join(u'\n').toStdString();
        EXPECT_TRUE(log.contains(QStringLiteral("单机控制器分割壳恢复完成 restoredCount=2")));
        QStringList listed;
        for (const auto& entity : service.segmentations()) {
            listed.append(entity.segmentationId + QLatin1Char('=') + entity.label);
            EXPECT_EQ(entity.seriesId, series.seriesInstanceUid);
        }
        listed.sort();
        EXPECT_EQ(listed, (QStringList{QStringLiteral("SEG_restart_lesions=Lesions"), QStringLiteral("SEG_restart_liver=Liver")}));

        const QString viewportId = cellViewportId();
        const QString newer = QStringLiteral("SEG_restart_lesions");
        const QString older = QStringLiteral("SEG_restart_liver");
        EXPECT_TRUE(velmora::test::waitUntil([&] {
            const auto active = state.getActiveSegmentation(viewportId);
            const auto hidden =
                state.getSegmentationRepresentation(viewportId, older, seg::SegmentationRepresentationType::Labelmap);
            return active && active->segmentationId == newer && active->visible && hidden && !hidden->visible
                   && RenderingEngine::instance()->getViewport(viewportId)->hasLabelmapOverlayActor(newer);
        }, 120000)) << "the series came back without its segmentations as they were left";
        EXPECT_FALSE(RenderingEngine::instance()->getViewport(viewportId)->hasLabelmapOverlayActor(older));
        for (auto it = expected.constBegin(); it != expected.constEnd(); ++it) {
            SCOPED_TRACE(it.key().toStdString());
            const QFuture<bool> applied = service.applySegmentationToViewports(applyRequest(it.key(), series, viewportId), true);
            ASSERT_TRUE(velmora::test::waitForFuture(applied, 120000)) << "the stored voxels were never applied";
            EXPECT_TRUE(applied.result());
            const QList<int>* voxels = state.volumeLabelmapScalarData(it.key());
            EXPECT_NE(voxels, nullptr);
            if (!voxels)
                continue;
            const QJsonObject want = it.value().toObject();
            QList<int> wanted(want.value(QStringLiteral("count")).toInt(), 0);
            for (const QJsonValue& entry : want.value(QStringLiteral("painted")).toArray())
                wanted[entry.toArray().at(0).toInteger()] = entry.toArray().at(1).toInt();
            EXPECT_EQ(*voxels, wanted) << "the voxels of every stroke, the last one included";
            EXPECT_GT(want.value(QStringLiteral("painted")).toArray().size(), 0);
        }
    });
}

} // namespace

// Run by SegmentationRestart below as a child process, once per phase.
TEST(SegmentationRestartChild, DISABLED_Run)
{
    velmora::test::gl::runChildPhase(kDirVariable, kPhaseVariable, {firstRun, secondRun});
}

TEST(SegmentationRestart, TwoRunsOfTheProgramAgainstOneProfile)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    velmora::test::gl::runChildTestInPhases(QStringLiteral("SegmentationRestartChild.DISABLED_Run"), kDirVariable,
                                            kPhaseVariable, dir.path(), {1, 2});
    if (HasFailure())
        return;
    // No temporary label-map file was left behind at the quit.
    QStringList leftovers;
    QDirIterator it(QDir(dir.path()).filePath(QStringLiteral("home")), {QStringLiteral("*.tmp.nii.gz")}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        leftovers.append(it.next());
    EXPECT_TRUE(leftovers.isEmpty()) << leftovers.join(u' ').toStdString();
}
