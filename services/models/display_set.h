#pragma once

// The local library as study groups and display sets: plain values, copied freely,
// holding no reference to the database they were read from.

#include <QList>
#include <QString>
#include <QtGlobal>

namespace services::models {

// The library's keys of studies and series are their UIDs, except where another patient's or
// study's images hold the same UID: then the UID, "~" and a hash of whose it is. The UID a key is
// made of, for showing.
inline QString uidOfLibraryKey(const QString& key)
{
    const qsizetype mark = key.lastIndexOf(QLatin1Char('~'));
    return mark > 0 ? key.left(mark) : key;
}

// One series as the library lists it.
struct DisplaySet {
    QString studyInstanceUid;  // the library's key of the study (see uidOfLibraryKey)
    QString seriesInstanceUid; // the library's key of the series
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
