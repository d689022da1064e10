// The segmentation 3D view: the label map bound to its series' volume, contours rasterised when
// nothing is painted, every segment meshed and shown in the one segmentation 3D window. The steps
// run as a chain of futures; every ending clears the card's opening mark.

#include "app/standalone/controllers/standalone_app_controller.h"

#include "app/standalone/controllers/standalone_app_controller_messages.h"
#include "common/utils/pool_tasks.h"
#include "render/cache/volume_input.h"
#include "services/segmentation_service.h"
#include "services/standalone/standalone_dicom_import_service.h"
#include "ui/segmentation_3d_window.h"
#include "ui/standalone_right_panel.h"
#include "ui/window_front.h"

#include <QDebug>

#include <exception>
#include <memory>

namespace app::standalone::controllers {

namespace {

using Kind = app::standalone::ui::StandaloneMessageDialogType;
using Surfaces = QList<render::polymorphicSegmentation::surface::SurfaceData>;

const QString kTitle = QStringLiteral("dialog.message.segmentation3dView");
const QString kPrepareFailed = QStringLiteral("dialog.message.segmentation3dPrepareFailed");
const QString kDisplayFailed = QStringLiteral("dialog.message.displayFailed");

} // namespace

// Each stage handles a cancellation before its failures: Qt 6.4's failure handlers read the value of
// a future that ended cancelled without one, and crash.
void StandaloneAppController::showSegmentationSurfaces(const services::models::DisplaySet& displaySet,
                                                       const QString& segmentationId, const Surfaces& surfaces)
{
    if (!segmentation3DWindow)
        segmentation3DWindow = new Segmentation3DWindow(&mainWindow);
    segmentation3DWindow->refreshTexts();
    segmentation3DWindow->updateSegmentationSurfaceData(displaySet.seriesInstanceUid, displaySet.imageIds,
                                                       segmentationId, surfaces);
    ::standalone::ui::showInFront(segmentation3DWindow);
}

void StandaloneAppController::handleShowSegmentation3DClicked(const QString& segmentationId)
{
    if (segmentationId.isEmpty())
        return;
    // One chain per segmentation: a second click while it runs would race the first.
    if (segmentation3DChains.contains(segmentationId))
        return;
    services::SegmentationService& service = services::SegmentationService::instance();
    QString seriesId;
    bool found = false;
    for (const services::models::SegmentationEntity& entity : service.segmentations()) {
        if (entity.segmentationId == segmentationId) {
            seriesId = entity.seriesId;
            found = true;
            break;
        }
    }
    if (!found || seriesId.isEmpty()) {
        showStandaloneMessage(&mainWindow, Kind::Warning, kTitle,
                              QStringLiteral("dialog.message.segmentationSeriesNotFound"));
        return;
    }
    const std::optional<services::models::DisplaySet> displaySet =
        findDisplaySetBySeriesId(studyDisplaySetGroups, seriesId);
    if (!displaySet || displaySet->seriesInstanceUid.isEmpty() || displaySet->imageIds.isEmpty()) {
        showStandaloneMessage(&mainWindow, Kind::Warning, kTitle,
                              QStringLiteral("dialog.message.segmentationImageSeriesNotFound"));
        return;
    }

    segmentation3DChains.insert(segmentationId);
    if (StandaloneRightPanel* panel = mainWindow.rightPanel())
        panel->updateOpeningSegmentation3D(segmentationId);
    // A segmentation restored at start-up has its voxels read from its file on the pool first.
    const bool loading = beginSegmentationVoxelLoad(segmentationId);

    // Every ending of the chain: the mark goes and the next request may start.
    const auto finish = [this, segmentationId, loading] {
        endSegmentationVoxelLoad(loading);
        segmentation3DChains.remove(segmentationId);
        if (StandaloneRightPanel* panel = mainWindow.rightPanel())
            panel->updateOpeningSegmentation3D(QString());
    };
    const quint64 clears = services::standalone::StandaloneDicomImportService::instance().clearCount();
    // The series deleted (or the library cleared) meanwhile: nothing is left to show, and the
    // failure that caused is no news to the user.
    const auto seriesGone = [this, seriesId, clears] {
        return isSeriesGoneSince(seriesId, clears) || isSeriesBeingDeleted(seriesId);
    };
    const auto fail = [this, finish, seriesGone](const QString& text) {
        if (!seriesGone())
            showStandaloneMessage(&mainWindow, Kind::Warning, kTitle, text);
        finish();
        return false;
    };
    const auto failWithLog = [fail](const char* heading, const QString& textKey) {
        return [fail, heading, textKey](const std::exception& e) {
            qWarning().noquote() << heading << QString::fromUtf8(e.what());
            return fail(textKey);
        };
    };
    const services::models::DisplaySet set = *displaySet;

    const auto surfaceStage = [this, service = &service, set, segmentationId, finish, fail, failWithLog, seriesGone] {
        // The surfaces end on the pool: their end is watched. The handlers below join a future that
        // only ends on this thread.
        const QFuture<bool> shown = common::utils::thenOn(
            service->computeSurfaceData(segmentationId), &mainWindow,
                  [this, service, set, segmentationId, finish, seriesGone](const Surfaces& surfaces) {
                      // Deleted meanwhile: its window is not to show it again.
                      if (seriesGone() || !service->hasSegmentation(segmentationId)) {
                          finish();
                          return false;
                      }
                      if (surfaces.isEmpty()) {
                          showStandaloneMessage(&mainWindow, Kind::Info, kTitle,
                                                QStringLiteral("dialog.message.noSegmentation3dSurface"));
                          finish();
                          return false;
                      }
                      showSegmentationSurfaces(set, segmentationId, surfaces);
                      finish();
                      return true;
                  });
        common::utils::whenFailedOrCanceled(
            shown, &mainWindow, [fail] { fail(kDisplayFailed); },
            failWithLog("单机版分割 3D Surface 计算失败，已屏蔽底层异常:", kDisplayFailed), [fail] { fail(kDisplayFailed); });
    };

    services::SegmentationService::PrepareSegmentationVolumeInput input;
    input.segmentationId = segmentationId;
    input.seriesId = set.seriesInstanceUid;
    input.volumeId = render::cache::seriesVolumeId(set.seriesInstanceUid);
    input.imageIds = set.imageIds;
    const QFuture<bool> prepared = common::utils::unwrapFinished(common::utils::thenOn(
        service.prepareSegmentationVolumeData(input), &mainWindow,
              [this, service = &service, segmentationId, fail, failWithLog, surfaceStage](bool ready) {
                  if (!ready)
                      return QtFuture::makeReadyFuture(fail(kPrepareFailed));
                  // The label map is scanned on the pool; the card shows the opening meanwhile.
                  return common::utils::thenOn(
                      service->scanNonZeroVolumeLabelmapData(segmentationId), &mainWindow,
                      [this, service, segmentationId, fail, failWithLog, surfaceStage](bool painted) {
                          if (painted) {
                              // Painted voxels are never replaced by the contours.
                              surfaceStage();
                              return true;
                          }
                          const QFuture<bool> converted = common::utils::thenOn(
                              service->convertContourToLabelmap(segmentationId), &mainWindow, [surfaceStage](bool) {
                                  surfaceStage();
                                  return true;
                              });
                          common::utils::whenFailedOrCanceled(
                              converted, &mainWindow, [fail] { fail(kDisplayFailed); },
                              failWithLog("单机版分割 3D 轮廓转换失败，已屏蔽底层异常:", kDisplayFailed),
                              [fail] { fail(kDisplayFailed); });
                          return true;
                      });
              }),
        &mainWindow);
    common::utils::whenFailedOrCanceled(
        prepared, &mainWindow, [fail] { fail(kPrepareFailed); },
        failWithLog("单机版分割 3D 数据准备失败，已屏蔽底层异常:", kPrepareFailed), [fail] { fail(kDisplayFailed); });
}

} // namespace app::standalone::controllers
