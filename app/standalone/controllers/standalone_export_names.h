#pragma once

#include "services/models/display_set.h"

#include <QDateTime>
#include <QString>

namespace app::standalone::controllers {

// A file name for the series' ZIP archive: its description, else "Series-<number>", else the
// Series UID its files carry (not the library's key), else "Series"; characters no file system takes become "_", control characters, bidi controls
// (which would show "\u202Egpj.zip" as "piz.jpg") and leading or
// trailing dots and spaces go, the stem is at most 120 characters, and ".zip" ends it.
QString safeSeriesExportFileName(const services::models::DisplaySet& series);

// The translated warning for an export failure code of the ZIP export service.
QString exportSeriesErrorText(int errorCode, const QString& errorDetail);

// A save-dialog answer as the path a snapshot is written to: ".png" added when the file name has
// no suffix; empty stays empty (cancelled).
QString normalizeSnapshotSavePath(const QString& path);

// "dicom-snapshot-%1.png" or "dicom-mpr-snapshot-%1.png" stamped with the local date and time.
QString snapshotFileName(bool mprArea, const QDateTime& when);

// The proposed file name of a segmentation's NIfTI export: the trimmed label without bidi
// controls (the first default
// segmentation name when blank) with \ / : * ? " < > | each replaced by "_", and ".nii" added
// unless it already ends so (any case).
QString safeNiftiFileName(const QString& label);

} // namespace app::standalone::controllers
