#pragma once

#include "data/dicom/metadata/metadata_registry.h"
#include "data/dicom/metadata/modules.h"
#include "services/models/display_set.h"
#include "services/models/image_dto.h"
#include "services/providers/series_images_data.h"

#include <QHash>
#include <QList>
#include <QReadWriteLock>
#include <QSet>
#include <QString>

#include <optional>

namespace services::providers {

// The process-wide source of "scalingModule": the SUV factors of every indexed PET
// image. Reached through the metadata registry; the index comes from the local
// library's display sets (factors computed at once from the data sets) or from
// image descriptions (factors computed per series on first query).
class ScalingModuleProvider {
public:
    struct ImageEntry {
        QString seriesKey;
        std::optional<services::models::ImageDto> image; // empty for display-set entries
    };

    static ScalingModuleProvider& instance();

    // Calls get() on this instance; register it with the metadata registry.
    data::dicom::MetaDataProvider createProvider();

    // Replaces the index with the PT display sets of the groups and recomputes the
    // changed series (every PET series when changedSeries is empty). Reads data sets
    // on the calling thread. Returns the series it recomputed: display images of
    // those series decoded before or during the call may carry stale or no SUV, so
    // callers drop them from the image cache.
    QSet<QString> rebuildStandaloneScaling(const QList<services::models::StudyDisplaySetGroup>& groups,
                                           const std::optional<QSet<QString>>& changedSeries);

    // Replaces the index with the PT images of the descriptions and forgets every
    // factor; factors are computed per series on the first query.
    void rebuildSeriesIndex(const QList<services::SeriesImagesData>& series);

    // Lazy calculation of one described series; the caller holds lock for writing.
    void ensureSeriesCalculated(const QString& seriesKey);

    // Answers "scalingModule" only; nothing for any other type or unknown image.
    std::optional<data::dicom::ModuleMetadata> get(const QString& type, const QString& imageId);

    // Every access to the tables takes the lock for writing: get() may calculate.
    QReadWriteLock lock;
    QHash<QString, ImageEntry> imageEntries;
    QHash<QString, QList<QString>> seriesImageIds;
    QHash<QString, data::dicom::ScalingModuleMetadata> scalingByImageId;
    QSet<QString> calculatedSeries;

    ScalingModuleProvider(const ScalingModuleProvider&) = delete;
    ScalingModuleProvider& operator=(const ScalingModuleProvider&) = delete;

private:
    ScalingModuleProvider() = default;
};

// instance().createProvider(), for the metadata service to register.
data::dicom::MetaDataProvider createScalingModuleProvider();

} // namespace services::providers
