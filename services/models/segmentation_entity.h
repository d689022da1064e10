#pragma once

#include <QList>
#include <QString>

#include <cstdint>
#include <optional>

namespace services::models {

// A segment's cached volume; present only when both the value and its unit are known.
struct SegmentVolume {
    double value = 0.0;
    QString unit;
};

// One segment of a segmentation as lists and stored rows carry it.
struct SegmentEntity {
    QString segmentationId;
    QString label;
    std::int32_t segmentIndex = 0;
    bool visible = true;
    std::optional<SegmentVolume> volume;
};

// One entry of the segmentation list; segments in ascending index, background left out.
struct SegmentationEntity {
    QString segmentationId;
    QString seriesId;
    QString label;
    bool visible = true;
    QList<SegmentEntity> segments;
};

} // namespace services::models
