#pragma once

// A file's bytes rewritten so that GDCM may read them: what peers read and GDCM would abort on, or
// read otherwise than they do, is mended in a copy; the structural check (dicom_file_check.h) then
// passes or refuses the copy.

#include "data/dicom/dicom_file_check.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QStringList>

namespace data::dicom {

// A data set stored without file meta information (alone, after a preamble without "DICM", or after "DICM"
// without group 0002) is read as dcmtk reads it: in the encoding its first element shows. The checks
// (dicom_file_check.h) refuse such bytes, since GDCM would take its ACR-NEMA road, which asserts on much of
// what it meets; this gives a copy of them in holder, behind a preamble and a file meta information naming
// that encoding (*metaMade set), which the checks and GDCM then read like any file (what GDCM finds in the
// data set stays as it is). File meta information without its group length (0002,0000) gets one the same
// way. Any other bytes come back as they are, holder emptied.
QByteArrayView withFileMetaInformation(QByteArrayView bytes, QByteArray& holder, bool* metaMade = nullptr);

// A file's bytes as GDCM may be given them, and their check. Besides withFileMetaInformation, what
// GDCM asserts on where dcmtk and pydicom read on, and the checks refuse, is edited away, the
// lengths of the items and sequences around it grown or shrunk to match:
// - a value of odd length inside a sequence item is made even as dcmtk reads it: text and bytes
//   padded as the standard pads, numbers without the odd byte that holds no whole number;
// - an empty functional group macro that GDCM reads (Pixel Measures, Plane Position, Plane
//   Orientation, Pixel Value Transformation) is left out: the frame then has none, as it means.
// The bytes point into holder or fileBytes.
struct GdcmReadableBytes {
    QByteArrayView bytes;
    DicomFileCheckResult check;
    bool fileMetaMade = false; // the file has no file meta information of its own
    QStringList edited;        // what was edited, one line each
};
GdcmReadableBytes gdcmReadableBytes(QByteArrayView fileBytes, QByteArray& holder, bool headerOnly = false);

} // namespace data::dicom
