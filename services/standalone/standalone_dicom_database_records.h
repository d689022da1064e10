#pragma once

// Plain values written to and read from the local library database.

#include <QDateTime>
#include <QList>
#include <QString>

#include <array>
#include <optional>

namespace services::standalone {

// One imported DICOM file with its study and series, as the importer fills it.
struct StandaloneDicomInstanceRecord {
    QString studyInstanceUid;
    QString patientName;
    QString patientId;
    QString studyDescription;
    QString studyDate;
    QString studyTime;
    QString seriesInstanceUid;
    QString frameOfReferenceUid;
    QString modality;
    QString seriesNumber;
    QString seriesDescription;
    QString seriesDate;
    QString seriesTime;
    QString sopClassUid;
    QString sopInstanceUid;
    QString instanceNumber;
    int numberOfFrames = 1; // stored as at least 1
    QString filePath;       // the managed copy; also the source of the frames' image ids
    QString fileUri;
    QString transferSyntaxUid;
};

struct StandaloneMeasurementPointRecord {
    int pointIndex = 0;
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
};

struct StandaloneMeasurementRecord {
    QString id; // the annotation's UID
    QString studyInstanceUid;
    QString seriesInstanceUid;
    QString frameOfReferenceUid; // may be empty
    QString referencedImageId;
    QString toolName;
    QString label;
    QString note;
    bool contourClosed = false;
    QString cachedStatJson; // a JSON object, or empty; opaque to the database but for the normal
    QDateTime createdAt;
    QDateTime updatedAt;
    QList<StandaloneMeasurementPointRecord> points;
    // Normal of the plane it was drawn on, stored as one more key of the statistics text (its
    // readers take the keys they know); absent in rows of earlier versions.
    std::optional<std::array<double, 3>> planeNormal;
};

struct StandaloneSeriesNoteRecord {
    QString studyInstanceUid;
    QString seriesInstanceUid;
    QString noteText;
    QDateTime createdAt;
    QDateTime updatedAt;
};

struct StandaloneSegmentationRecord {
    QString segmentationId;
    QString studyInstanceUid;
    QString seriesInstanceUid;
    QString label;
    QString segmentListJson; // opaque to the database
    int activeSegmentIndex = 1;
    bool visible = true;
    QString labelmapPath;
    QDateTime createdAt;
    QDateTime updatedAt;
};

// Row counts for the storage summary; a count whose query failed stays 0.
struct StandaloneLocalDataSummary {
    int studyCount = 0;
    int seriesCount = 0;
    int instanceCount = 0;
    int measurementCount = 0;
};

} // namespace services::standalone
