#pragma once

// The stored report segmentation format: a JSON array of contour segmentations, read only.
// Readers follow the typed JSON field readers: missing and null are the same, numbers are
// read as text, numeric text as numbers.

#include "services/models/segmentation_entity.h"

#include <QList>
#include <QString>

#include <nlohmann/json_fwd.hpp>

#include <array>

namespace services::segmentationReport {

struct StoredContour {
    QString annotationUID;
    QString parentAnnotationUID; // empty for an outer contour
    QList<QString> childAnnotationUIDs;
    int segmentIndex = 0;
    QString referencedImageId;
    QString frameOfReferenceUID;
    QString toolName; // empty: "SplineContourSegmentationTool"
    QList<std::array<double, 3>> polyline;
    bool closed = true;
    QList<std::array<double, 3>> handles; // empty: the polyline
};

struct StoredSegmentation {
    QString segmentationId; // "SEGMENTATION_" + series instance UID
    QString label;
    QList<models::SegmentEntity> segments;
    QList<StoredContour> contours;
};

// One stored segmentation object. Throws std::runtime_error for an unusable "segmentIndex"
// ("数值字段类型不合法") or "closed" ("布尔字段类型不合法").
StoredSegmentation parseStoredSegmentation(const nlohmann::json& object);
// The points under key: arrays of at least three numbers (or numeric texts); others skipped.
// Never throws.
QList<std::array<double, 3>> parsePointList(const nlohmann::json& object, const char* key);

} // namespace services::segmentationReport
