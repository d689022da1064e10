#pragma once

// The walk of the paths an import was given, down to its candidate files.

#include "services/standalone/standalone_dicom_import_source.h"

#include <QList>
#include <QString>

#include <functional>

namespace services::standalone::detail {

struct CandidateFiles {
    QList<SourceFile> files;          // first occurrence kept
    QList<QString> unreadableFolders; // folders the user may not list or enter: their files stay unknown
    int passedOver = 0; // entries that are no file: pipes, sockets, devices, links to nothing
};

// Every candidate file below the given paths. Folders are walked by their bytes, so a file below a
// name that is not UTF-8 is found and read like any other: files and readable only, hidden entries
// (names starting with ".") left out and not descended into, links to folders not followed.
// onFound is told the running count now and then.
CandidateFiles collectCandidateFiles(const QList<QString>& paths, const std::function<void(int)>& onFound,
                                     const std::function<bool()>& stopped = {});

} // namespace services::standalone::detail
