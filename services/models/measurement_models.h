#pragma once

// The system's own copy of finished measurement annotations, as the measurement service keeps
// them, stores them and hands them to the measurement panel. Plain values, copied freely.

#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

namespace standalone::services::models {

struct MeasurementPoint3D {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
};

// Numbers and units a tool computed; an absent number or empty unit was not provided.
struct MeasurementCachedStat {
    std::optional<double> length;
    std::optional<double> width;
    std::optional<double> area;
    std::optional<double> mean;
    std::optional<double> max;
    std::optional<double> min;
    std::optional<double> stdDev;
    std::optional<double> angle;
    std::optional<double> diameter;
    std::optional<double> radius;
    std::optional<double> perimeter;
    QString unit;
    QString radiusUnit;
    QString widthUnit;
    QString areaUnit;
    QString modalityUnit;
};

struct MeasurementAnnotationData {
    QString frameOfReferenceUID; // may be empty
    QString referencedImageId;
    QString toolName;
    QList<MeasurementPoint3D> points; // world coordinates, in handle order
    MeasurementCachedStat cachedStat;
    QString label;
    bool contourClosed = false;
    // Normal of the plane drawn on (an MPR plane may be no image's own); absent when unknown.
    std::optional<MeasurementPoint3D> planeNormal;
};

// Image context for display, from the controller's resolver; defaults when there is none.
struct MeasurementInstanceData {
    int seriesNumber = 0;
    int instanceNumber = 0;
    QString seriesDescription;
    QString modality;
    QString contextText;
};

struct MeasurementRecord {
    QString id; // the UID of the annotation it was made from
    MeasurementAnnotationData annotationData;
    MeasurementInstanceData instanceData;
    QString note; // trimmed; empty when none
    QDateTime createdAt;
    QDateTime updatedAt;
    bool selected = false;
    // It lacks what the library needs to store it (an image, points): it is gone at the next start.
    bool unstorable = false;
};

struct MeasurementListData {
    QList<MeasurementRecord> records; // newest first
    bool loading = false;
};

// One row of a measurement card: caption and formatted value ("12.35 mm").
struct MeasurementDisplayValue {
    QString key;
    QString value;
};

} // namespace standalone::services::models
