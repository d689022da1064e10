#pragma once

// A study folder as real ones come, written by pydicom at test time (tests/support/
// study_folder_with_objects.py): a CT series of three slices beside a structured report, an RT
// plan, an RT structure set, a 12-lead ECG, an encapsulated PDF, a presentation state, a key
// object selection, and broken files. Each entry says what the viewer must make of the file.

#include "support/python_fixture.h"

#include <QDir>
#include <QFileInfo>
#include <QList>
#include <QString>

namespace velmora::test {

struct StudyFolderEntry {
    QString path;    // absolute
    QString outcome; // "image", "noimage" or "refused"
    QString kind;    // with "noimage": the object kind's key ("structuredReport", "noPixelData", ...)
};

// Writes the folder; an empty list, with the reason in *error, when Debian's python3 with pydicom
// cannot run the script.
inline QList<StudyFolderEntry> writeStudyFolderWithObjects(const QString& folder, QString* error)
{
    const std::optional<QByteArray> output =
        runPythonFixture(QStringLiteral("study_folder_with_objects.py"), folder, error);
    if (!output)
        return {};
    QList<StudyFolderEntry> entries;
    for (const QString& line : QString::fromUtf8(*output).split(u'\n', Qt::SkipEmptyParts)) {
        const QStringList columns = line.split(u'\t');
        const QStringList outcome = columns.value(1).split(u' ');
        entries.append({QDir(folder).absoluteFilePath(columns.value(0)), outcome.value(0), outcome.value(1)});
    }
    return entries;
}

} // namespace velmora::test
