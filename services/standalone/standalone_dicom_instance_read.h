#pragma once

// The import's look at one file: the structure check, the header read and the instance
// attributes the library stores, or why the file brings no image into the library.

#include "data/dicom/non_image_kind.h"
#include "services/standalone/standalone_dicom_database_records.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace services::standalone {

// Why a file gave no instance record.
struct DicomInstanceReadFailure {
    QString reason;       // for developers
    bool noImage = false; // a readable DICOM object that holds no image to show
    data::dicom::NonImageKind objectKind = data::dicom::NonImageKind::Other;
    QString sopClassUid;  // of a file with noImage, when it names one
    // Only with pixelDataRead false: GDCM must read the pixel data to judge the file.
    bool needsPixelData = false;
};

// The instance attributes of one file's bytes, or nothing (and why) when GDCM cannot, or must
// not, read them as an image. The path is only named in the log. With pixelDataRead false, the
// value of the top-level native Pixel Data element was left out of the bytes (they hold the
// file's size, the rest in place): should GDCM need it, nothing is returned and
// failure.needsPixelData says so.
std::optional<StandaloneDicomInstanceRecord> readDicomInstanceRecord(const QByteArray& bytes, const QString& path,
                                                                     DicomInstanceReadFailure& failure,
                                                                     bool pixelDataRead = true);

} // namespace services::standalone
