#pragma once

#include "services/models/image_dto.h"

#include <QList>
#include <QString>

namespace services {

// The images of one series as described by an image source.
struct SeriesImagesData {
    int datasetIndex = 0;       // the source the series came from
    QString seriesInstanceUID;  // trimmed before use
    QString modality;           // as the source lists it; informational
    QString seriesDescription;  // informational
    int numberOfImages = 0;     // as the source counts them; informational
    QList<services::models::ImageDto> images;
};

} // namespace services
