#pragma once

// One import of files and folders into the library, as a task of the import service.

#include "services/standalone/standalone_dicom_import_service.h"

#include <QList>
#include <QPromise>
#include <QString>

namespace services::standalone::detail {

// Imports the paths; reports its progress through the promise (none without one).
StandaloneDicomImportResult runImport(QPromise<StandaloneDicomImportResult>* promise,
                                      StandaloneDicomImportCancelFlag cancel, const QList<QString>& paths);

} // namespace services::standalone::detail
