/*
 * Puts one process-wide object in front of the metadata registry and of the store that holds data
 * sets for described images. init adds the scaling provider to the registry, and get passes the
 * registry's answers through unchanged. The two rebuild paths feed that provider, while pool tasks
 * fill the store under the images' wadors ids.
 */
#include "services/metadata_service.h"

#include "common/utils/work_pool.h"
#include "data/dicom/image_id.h"
#include "data/dicom/metadata/metadata_manager.h"
#include "services/mapper/image_dataset_mapper.h"
#include "services/providers/scaling_module_provider.h"

#include <QFutureInterface>
#include <QThreadPool>

#include <exception>
#include <memory>

namespace services {

MetaDataService& MetaDataService::instance()
{
    // Constructed on the first call; the language makes concurrent first calls wait for that one
    // construction.
    static MetaDataService service;
    return service;
}

MetaDataService::MetaDataService()
    : metaData(&data::dicom::MetaData::instance())
{
}

void MetaDataService::init()
{
    // Without this guard a second call would register another scaling provider.
    if (initialized)
        return;
    metaData->addProvider(services::providers::createScalingModuleProvider(), 9999);
    initialized = true;
}

std::optional<data::dicom::ModuleMetadata> MetaDataService::get(const QString& type, const QString& imageId) const
{
    return metaData->get(type, imageId);
}

QSet<QString> MetaDataService::rebuildStandaloneScaling(const QList<services::models::StudyDisplaySetGroup>& groups,
                                                        const std::optional<QSet<QString>>& changedSeries) const
{
    return services::providers::ScalingModuleProvider::instance().rebuildStandaloneScaling(groups, changedSeries);
}

QFuture<void> MetaDataService::buildMetaDataFeature(const QList<services::SeriesImagesData>& series) const
{
    QFutureInterface<void> promise;
    promise.reportStarted();
    // Runs on the calling thread before the task is queued, so the index already covers these
    // series when the first data set is stored.
    services::providers::ScalingModuleProvider::instance().rebuildSeriesIndex(series);

    // Copies of the promise share one state, so the task's copy completes the future returned
    // below. The series list is captured by value and outlives the caller's.
    common::utils::workPool()->start(
        [promise, series]() mutable {
            try {
                for (const services::SeriesImagesData& record : series) {
                    for (const services::models::ImageDto& image : record.images) {
                        const QString imageId = data::dicom::buildWadorsImageIdFromStorageUrl(image.storageUrl);
                        if (imageId.isEmpty())
                            continue;
                        // Built whole before it is published: the store's readers share it
                        // across threads, and GDCM's reference counts are not atomic.
                        auto dataSet =
                            std::make_shared<const gdcm::DataSet>(services::mapper::buildDataSetFromImage(image));
                        data::dicom::MetaDataManager::instance().add(imageId, std::move(dataSet));
                    }
                }
            } catch (...) {
                // An exception ends both loops, and the finish report after it still releases
                // whoever waits on the future.
                promise.reportException(std::current_exception());
            }
            promise.reportFinished();
        },
        0);
    return promise.future();
}

} // namespace services
