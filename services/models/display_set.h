#pragma once

// The local library as study groups and display sets: plain values, copied freely,
// holding no reference to the database they were read from.

#include <QList>
#include <QString>
#include <QtGlobal>

namespace services::models {

// One series as the library lists it.
struct DisplaySet {
    QString studyInstanceUid;
    QString seriesInstanceUid;
    QString frameOfReferenceUid;
    QString modality;           // as stored, e.g. "PT"
    QString seriesNumber;       // as stored; parse as a decimal integer where a number is needed
    QString seriesDescription;
    qint64 contextNumber = 0;   // shown in measurement contexts when above 0; the library leaves it 0
    // One "wadouri:" id per frame, by instance number, then frame.
    QList<QString> imageIds;
};

// One study with its series in display order.
struct StudyDisplaySetGroup {
    QString studyInstanceUid;
    QString patientName;
    QString patientId;
    QString studyDescription;
    QString studyDate; // DICOM DA text as stored
    QString studyTime; // DICOM TM text as stored
    QList<DisplaySet> displaySets;
};

} // namespace services::models
