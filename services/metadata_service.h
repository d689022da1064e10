#pragma once

#include "data/dicom/metadata/metadata_registry.h"
#include "data/dicom/metadata/modules.h"
#include "services/models/display_set.h"
#include "services/providers/series_images_data.h"

#include <QFuture>
#include <QList>
#include <QSet>
#include <QString>

#include <optional>

namespace services {

// Application entry to image metadata: registers the SUV scaling provider, answers
// module queries and keeps the PET scaling in step with the local library.
class MetaDataService {
public:
    static MetaDataService& instance();

    // Registers the scaling provider (priority 9999) once; call before loading images.
    void init();

    // The registry's answer for the module type key and image id.
    std::optional<data::dicom::ModuleMetadata> get(const QString& type, const QString& imageId) const;

    // Recomputes the SUV factors of the library's PET series (only changedSeries
    // when given) on the calling thread. Returns the series recomputed: drop their
    // images from the display-image cache, as images decoded before or during the
    // rebuild may lack SUV or carry old factors.
    QSet<QString> rebuildStandaloneScaling(const QList<services::models::StudyDisplaySetGroup>& groups,
                                           const std::optional<QSet<QString>>& changedSeries) const;

    // Indexes the PET images of the descriptions for scaling at once, then maps each
    // image to a data set in the metadata store on the thread pool. Failures travel
    // in the future; data sets stored before a failure stay.
    QFuture<void> buildMetaDataFeature(const QList<services::SeriesImagesData>& series) const;

    MetaDataService(const MetaDataService&) = delete;
    MetaDataService& operator=(const MetaDataService&) = delete;

private:
    MetaDataService();

    bool initialized = false;
    data::dicom::MetaData* metaData = nullptr;
};

} // namespace services
