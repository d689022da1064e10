#pragma once

// The pieces of series deletion and clearing that opening the library also runs, to finish what
// a task killed midway left behind.

#include "services/standalone/standalone_dicom_import_service.h"

namespace services::standalone {

class StandaloneDicomDatabase;

namespace detail {

// Removes the journaled files no row points to (inside the managed or the segmentations folder
// only) and takes them off the journal; one that cannot be removed stays journaled for later.
void settleJournaledFiles(StandaloneDicomDatabase& database, int& removed, int& failed);
// Removes the temporary files of label-map saves that did not finish.
void removeLabelmapTemporaries(int& removed, int& failed);
// Files a clear found in the library's folders that are not of its layout, and kept.
struct ClearLeftFiles {
    int count = 0;
    QList<QString> paths; // the first kMaxNamedLeftFiles
};
// The rest of a clear whose rows are gone, as far as the clear marker says it is still owed. With
// left, the files the clear keeps are named, also when only the compaction was owed.
void finishClear(StandaloneDicomDatabase& database, int& removed, int& failed, ClearLeftFiles* left = nullptr);
// The same when the library opens after a clear was cut short; its outcome waits for
// StandaloneDicomImportService::takeClearFinishedAtStart.
void finishClearAtOpen(StandaloneDicomDatabase& database);

// Opens the library for a task that changes it (the import service's start-up recovery first).
void openLibraryForTask(StandaloneDicomDatabase& database);

} // namespace detail

} // namespace services::standalone
