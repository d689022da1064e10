#pragma once

// What stored files say they are, as pydicom reads them: patient, study, series and the owner of
// their pixels, for tests of whose images the library keeps where.

#include <gtest/gtest.h>

#include <QHash>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <tuple>

namespace velmora::test {

// The owner is the value of the first pixel divided by 1000 (tests/support/identity_series.py
// writes the patient's number times 1000 plus the slice number).
struct FileIdentity {
    QString patientId;
    QString patientName; // without trailing carets, group separators and spaces
    QString study;
    QString series;
    int owner = 0;
    auto key() const { return std::tuple(patientId, patientName, study, series); }
};

// By path; a failure to read is a test failure and gives an empty table.
inline QHash<QString, FileIdentity> fileIdentities(const QStringList& paths)
{
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"),
                 QStringList{QStringLiteral("-c"),
                             QStringLiteral("import sys, pydicom\n"
                                            "for p in sys.argv[1:]:\n"
                                            "    d = pydicom.dcmread(p)\n"
                                            "    name = str(d.PatientName).rstrip('^= ')\n"
                                            "    print('\\t'.join([p, str(d.PatientID), name, d.StudyInstanceUID, "
                                            "d.SeriesInstanceUID, str(int(d.pixel_array[0, 0]) // 1000)]))\n")}
                     + paths);
    QHash<QString, FileIdentity> files;
    if (!python.waitForFinished(120000) || python.exitCode() != 0) {
        ADD_FAILURE() << python.readAllStandardError().toStdString();
        return files;
    }
    for (const QString& line : QString::fromUtf8(python.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts)) {
        const QStringList c = line.split(u'\t');
        files.insert(c.value(0), FileIdentity{c.value(1), c.value(2), c.value(3), c.value(4), c.value(5).toInt()});
    }
    return files;
}

} // namespace velmora::test
