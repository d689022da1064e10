// Measurement service wiring of the application controller: the service's resolvers and changed
// callback, the measurement panel's callbacks, and the restore after the library has loaded.

#include "app/standalone/controllers/standalone_app_controller.h"

#include "data/dicom/metadata/modules.h"
#include "services/measurement_service.h"
#include "services/metadata_service.h"
#include "ui/standalone_measurement_panel_view.h"
#include "ui/standalone_right_panel.h"

#include <cmath>
#include <exception>
#include <limits>
#include <variant>

namespace app::standalone::controllers {

namespace {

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
    if (const auto displaySet = findDisplaySetByImageId(imageId)) {
        bool ok = false;
        const int seriesNumber = displaySet->seriesNumber.trimmed().toInt(&ok);
        context.seriesNumber = ok ? seriesNumber : 0;
        context.seriesDescription = displaySet->seriesDescription;
        context.modality = displaySet->modality;
    }
    std::optional<data::dicom::ModuleMetadata> image;
    try {
        image = services::MetaDataService::instance().get(
            QString::fromLatin1(data::dicom::metadataModules::generalImageModule), imageId);
    } catch (const std::exception&) {
        // A file that cannot be read gives no instance number; the record keeps 0.
    }
    if (image) {
        if (const auto* module = std::get_if<data::dicom::GeneralImageModuleMetadata>(&*image)) {
            if (module->instanceNumber)
                context.instanceNumber = boundedInt(*module->instanceNumber);
        }
    }
    return context;
}

void StandaloneAppController::initializeMeasurementService()
{
    services::MeasurementService& service = services::MeasurementService::instance();
    service.init();
    service.updateImageContextResolver([this](const QString& imageId) { return resolveMeasurementImageContext(imageId); });
    service.updateImageStudySeriesResolver(
        [this](const QString& imageId) { return resolveStudySeriesForImageId(imageId); });
    service.updateMeasurementsChangedCallback([this](const ::standalone::services::models::MeasurementListData& list) {
        if (StandaloneRightPanel* right = mainWindow.rightPanel()) {
            if (StandaloneMeasurementPanelView* panel = right->measurementPanelView())
                panel->updateMeasurements(list);
        }
    });
}

void StandaloneAppController::installMeasurementPanelCallbacks()
{
    StandaloneRightPanel* right = mainWindow.rightPanel();
    StandaloneMeasurementPanelView* panel = right ? right->measurementPanelView() : nullptr;
    if (!panel)
        return;
    panel->updateNoteChangedCallback([](const QString& recordId, const QString& note) {
        services::MeasurementService::instance().updateNote(recordId, note);
    });
    panel->updateMeasurementDeleteRequestedCallback(
        [](const QString& recordId) { services::MeasurementService::instance().deleteMeasurement(recordId); });
    panel->updateMeasurementSelectedCallback(
        [this](const QString& recordId) { handleMeasurementRecordSelected(recordId); });
}

void StandaloneAppController::restoreAllMeasurements() const
{
    services::MeasurementService::instance().restoreAllMeasurements();
}

void StandaloneAppController::handleMeasurementRecordSelected(const QString& measurementId)
{
    // Bringing the record's image into a viewport belongs to the controller's measurement navigation.
    services::MeasurementService::instance().selectMeasurement(measurementId);
}

} // namespace app::standalone::controllers
