#pragma once

#include "app/standalone/controllers/standalone_app_controller.h"
#include "app/standalone/controllers/standalone_app_controller_messages.h"
#include "render/cache/volume_input.h"
#include "services/segmentation_service.h"
#include "services/standalone/standalone_dicom_import_service.h"
#include "support/app_profile.h"
#include "support/dicom_factory.h"
#include "support/future_wait.h"

#include <vector>

namespace velmora::test {

// launch() and the library read it starts on the pool: the controller as a start of the
// program has it once the list is in. False when the read never came back.
inline bool launchAndReadLibrary(app::standalone::controllers::StandaloneAppController& controller,
                                 int timeoutMs = 60000)
{
    controller.launch();
    return waitUntil([&controller] { return !controller.isLibraryReadPending(); }, timeoutMs);
}

// A small CT series (40 x 36, slices 2 mm apart) written into the profile's folder "ct" and imported
// before the program starts; its files, empty when the import never ended.
inline std::vector<DicomFile> importSmallCtSeries(const AppProfile& profile, int slices)
{
    DicomImageOptions options = ctOptions();
    options.rows = 40;
    options.columns = 36;
    const QString folder = profile.path(QStringLiteral("ct"));
    std::vector<DicomFile> files = writeDicomSeries(folder, options, slices, 2.0, QStringLiteral("ct"));
    if (!waitForFuture(::services::standalone::StandaloneDicomImportService::instance().importPaths({folder}), 120000))
        return {};
    return files;
}

// Every message box the controller would show goes into messages as "title | text" instead.
inline void recordDialogMessages(QStringList& messages)
{
    app::standalone::controllers::StandaloneDialogSeam seam;
    seam.showMessage = [&messages](auto, const QString& title, const QString& text) {
        messages << title + " | " + text;
    };
    app::standalone::controllers::setStandaloneDialogSeam(seam);
}

// The last series of the controller's library, or an empty one.
inline ::services::models::DisplaySet lastLibrarySeries(const app::standalone::controllers::StandaloneAppController& controller)
{
    ::services::models::DisplaySet series;
    for (const auto& group : controller.libraryGroups())
        for (const auto& displaySet : group.displaySets)
            series = displaySet;
    return series;
}

// A new segmentation of the series under that id, bound to the series volume, as the panel's
// create button makes it. False when it was refused or never made.
inline bool createLocalSegmentation(const ::services::models::DisplaySet& series, const QString& segmentationId)
{
    ::services::SegmentationService::AddSegmentationInput input;
    input.seriesId = series.seriesInstanceUid;
    input.volumeId = ::render::cache::seriesVolumeId(series.seriesInstanceUid);
    input.imageIds = series.imageIds;
    input.viewportIds = {QStringLiteral("stack-1-1")};
    input.segmentationId = segmentationId;
    const QFuture<bool> created = ::services::SegmentationService::instance().addLocalSegmentation(input);
    return waitForFuture(created, 300000) && data::dicom::futures::takeResult(created);
}

} // namespace velmora::test
