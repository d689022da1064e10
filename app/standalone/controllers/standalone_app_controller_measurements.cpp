// Measurement service wiring of the application controller: the service's resolvers and changed
// callback, the measurement panel's callbacks, and the restore after the library has loaded.

#include "app/standalone/controllers/standalone_app_controller.h"

#include "data/dicom/metadata/modules.h"
#include "services/measurement_service.h"
#include "services/metadata_service.h"
#include "render/tools/stateManagement/annotation_rendering_engine.h"
#include "app/standalone/controllers/standalone_app_controller_messages.h"
#include "ui/center_view_panel.h"
#include "ui/standalone_left_panel.h"
#include "ui/standalone_measurement_panel_view.h"
#include "ui/standalone_right_panel.h"

#include <cmath>
#include <exception>
#include <limits>
#include <variant>

namespace app::standalone::controllers {

namespace {

// Turns a metadata number into an int without the undefined behaviour C++ has for casting a double
// that does not fit. NaN, the infinities and values beyond the int range, such as 2147483648.0,
// give 0. The cast drops the fraction, so callers round first: 2.6 becomes 3, where the bare cast
// would give 2.
int boundedInt(double value)
{
    if (!std::isfinite(value) || value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
        return 0;
    return static_cast<int>(value);
}

} // namespace

::standalone::services::models::MeasurementInstanceData
StandaloneAppController::resolveMeasurementImageContext(const QString& imageId) const
{
    ::standalone::services::models::MeasurementInstanceData context;
    if (imageId.isEmpty())
        return context;
    int fallbackInstanceNumber = 0;
    if (const auto displaySet = findDisplaySetByImageId(imageId)) {
        bool ok = false;
        // Library series numbers are text. Surrounding blanks are accepted, while text that is not
        // a whole number, such as "3a", gives 0.
        const int seriesNumber = displaySet->seriesNumber.trimmed().toInt(&ok);
        context.seriesNumber = ok ? seriesNumber : 0;
        context.seriesDescription = displaySet->seriesDescription;
        context.modality = displaySet->modality;
        fallbackInstanceNumber = int(displaySet->imageIds.indexOf(imageId)) + 1;
    }
    // The file's own attributes win over the library's columns; a file that cannot be read (gone
    // with its series) leaves them.
    std::optional<data::dicom::ModuleMetadata> series;
    try {
        series = services::MetaDataService::instance().get(
            QString::fromLatin1(data::dicom::metadataModules::generalSeriesModule), imageId);
    } catch (const std::exception&) {
        series.reset();
    }
    if (series) {
        // The lookup returns a variant, so a module of another type gives null here and the
        // library's values stay. Each attribute below is then taken by itself: one that is absent
        // or empty does not disturb the others.
        if (const auto* module = std::get_if<data::dicom::GeneralSeriesModuleMetadata>(&*series)) {
            if (module->seriesNumber)
                context.seriesNumber = boundedInt(std::round(*module->seriesNumber));
            if (module->seriesDescription && !module->seriesDescription->isEmpty())
                context.seriesDescription = *module->seriesDescription;
            if (module->modality && !module->modality->isEmpty())
                context.modality = *module->modality;
            // Unlike the three fields above, this one has no library value to fall back on, so it
            // keeps its default when the series has no date.
            if (module->seriesDate && !module->seriesDate->isEmpty())
                context.contextText = *module->seriesDate;
        }
    }
    std::optional<data::dicom::ModuleMetadata> image;
    try {
        // Queried in its own try block, so a failure for the series module does not stop the
        // instance number from being read.
        image = services::MetaDataService::instance().get(
            QString::fromLatin1(data::dicom::metadataModules::generalImageModule), imageId);
    } catch (const std::exception&) {
        // A file that cannot be read gives no instance number; the record keeps 0.
    }
    if (image) {
        if (const auto* module = std::get_if<data::dicom::GeneralImageModuleMetadata>(&*image)) {
            if (module->instanceNumber)
                context.instanceNumber = boundedInt(std::round(*module->instanceNumber));
        }
    }
    // Catches every way of having no usable number: an absent module or attribute, a failed read,
    // an out-of-range value that boundedInt turned into 0, and zero or negative numbers in the
    // file. The third image of its display set then gets 3.
    if (context.instanceNumber < 1)
        context.instanceNumber = fallbackInstanceNumber;
    return context;
}

// Hands the service the lookups it cannot do itself, since display sets belong to the controller.
// The lambdas keep a plain pointer to this controller while the service is a shared instance, so
// the controller must be alive whenever the service calls one of them.
void StandaloneAppController::initializeMeasurementService()
{
    services::MeasurementService& service = services::MeasurementService::instance();
    service.init();
    service.updateImageContextResolver([this](const QString& imageId) { return resolveMeasurementImageContext(imageId); });
    service.updateImageStudySeriesResolver(
        [this](const QString& imageId) { return resolveStudySeriesForImageId(imageId); });
    service.updateMeasurementsChangedCallback([this](const ::standalone::services::models::MeasurementListData& list) {
        // The panel is fetched on each change instead of being captured, so a change that arrives
        // while there is no right panel is simply not shown.
        if (StandaloneRightPanel* right = mainWindow.rightPanel())
            right->updateMeasurements(list);
    });
    service.updateSaveFailedCallback([this] { tellLibraryChangeNotStored(); });
}

// Covers the direction from panel to service. Without a right panel nothing is installed and
// nothing is retried, so the call belongs after the panel has been created. Note edits and
// deletions go straight to the service; selection goes through the controller because it also has
// to bring the image into view.
void StandaloneAppController::installMeasurementPanelCallbacks()
{
    StandaloneRightPanel* right = mainWindow.rightPanel();
    if (!right)
        return;
    right->updateMeasurementNoteChangedCallback([](const QString& recordId, const QString& note) {
        services::MeasurementService::instance().updateNote(recordId, note);
    });
    right->updateMeasurementDeleteRequestedCallback(
        [](const QString& recordId) { services::MeasurementService::instance().deleteMeasurement(recordId); });
    right->updateMeasurementSelectedCallback(
        [this](const QString& recordId) { handleMeasurementRecordSelected(recordId); });
}

void StandaloneAppController::restoreAllMeasurements() const
{
    services::MeasurementService::instance().restoreAllMeasurements();
}

// Brings the image of a chosen record into view, trying the least disruptive way first: a cell
// that already shows the image, then a cell that shows its series, and last a fresh load into the
// selected cell. The service is told of the selection before these checks, so that has happened
// even when the image turns out to be missing.
void StandaloneAppController::handleMeasurementRecordSelected(const QString& measurementId)
{
    const auto record = services::MeasurementService::instance().selectMeasurement(measurementId);
    if (!record)
        return;
    CenterViewPanel* center = mainWindow.centerViewPanel();
    if (!center)
        return;
    const QString imageId = record->annotationData.referencedImageId;
    if (imageId.isEmpty())
        return;
    const auto displaySet = findDisplaySetByImageId(imageId);
    // The series UID and the image list are both needed below to find or fill a cell, so a display
    // set lacking either is treated like one that was not found.
    if (!displaySet || displaySet->seriesInstanceUid.isEmpty() || displaySet->imageIds.isEmpty()) {
        showStandaloneMessage(&mainWindow, app::standalone::ui::StandaloneMessageDialogType::Info,
                              QStringLiteral("dialog.message.measurementRecord"),
                              QStringLiteral("dialog.message.measurementImageNotFound"));
        return;
    }
    selectedDisplaySet = displaySet;
    if (StandaloneLeftPanel* left = mainWindow.leftPanel())
        left->selectDisplaySetBySeriesId(displaySet->seriesInstanceUid);

    std::optional<CenterViewPanel::GridPosition> cell = center->findDefaultViewportByCurrentImageId(imageId);
    if (!cell) {
        const auto showing = center->findDefaultViewportBySeriesId(displaySet->seriesInstanceUid);
        // The cell counts only if the jump succeeds; otherwise the series is loaded afresh below.
        if (showing && center->jumpDefaultViewportToImageId(showing->first, showing->second, imageId))
            cell = showing;
    }
    if (!cell) {
        // Cells count from 1, so a selected row or column below that is raised: row 0, column 2
        // becomes row 1, column 2.
        const int row = std::max(selectedDefaultViewportRow, 1);
        const int column = std::max(selectedDefaultViewportColumn, 1);
        const int position = int(displaySet->imageIds.indexOf(imageId));
        // The order matters: the old segmentation is cleared while the cell still has its previous
        // stack, and segmentations are shown again once the new stack is in place. An image
        // missing from the list has index -1, which is raised to 0 so the stack opens on its first
        // image.
        clearDefaultViewportSegmentationForSeriesChange(row, column, displaySet->seriesInstanceUid);
        center->updateDefaultViewportStackData(row, column, displaySet->seriesInstanceUid, displaySet->imageIds,
                                               std::max(position, 0));
        showSegmentationsOfShownSeries();
        cell = CenterViewPanel::GridPosition{row, column};
    }
    // The cell is always set here, because the block above fills it whenever both searches failed.
    syncDefaultViewportSelection(cell->first, cell->second, true);
    const QString viewportId = center->getDefaultModeViewportId(cell->first, cell->second);
    // Rendering is requested explicitly because a cell that already showed the image has had
    // neither a jump nor a stack load.
    if (!viewportId.isEmpty())
        render::tools::triggerAnnotationRenderForViewportIds({viewportId});
}

} // namespace app::standalone::controllers
