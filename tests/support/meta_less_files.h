#pragma once

// CT slices stored without file meta information (alone, behind a preamble without "DICM", behind
// "DICM" without group 0002; implicit little, explicit little and explicit big endian), written by
// pydicom at test time (tests/support/meta_less_files.py), each with pydicom's reading of it.

#include "support/python_fixture.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QString>

namespace velmora::test {

struct MetaLessFile {
    QString path;
    QString name;
    QString transferSyntaxUid; // as pydicom tells it from the data set
    QString sopInstanceUid;
    QString seriesInstanceUid;
    QString studyInstanceUid;
    QString patientName;
    int rows = 0;
    int columns = 0;
    double intercept = 0;
    double slope = 1;
    QList<int> pixels; // stored values, row by row
};

// Writes the files into the folder; an empty list, with the reason in *error, when Debian's python3
// with pydicom cannot run the script.
inline QList<MetaLessFile> writeMetaLessFiles(const QString& folder, QString* error)
{
    const std::optional<QByteArray> output = runPythonFixture(QStringLiteral("meta_less_files.py"), folder, error);
    if (!output)
        return {};
    QList<MetaLessFile> files;
    for (const QByteArray& line : output->split('\n')) {
        if (line.trimmed().isEmpty())
            continue;
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        MetaLessFile file;
        file.path = o.value(QStringLiteral("path")).toString();
        file.name = o.value(QStringLiteral("name")).toString();
        file.transferSyntaxUid = o.value(QStringLiteral("transferSyntaxUid")).toString();
        file.sopInstanceUid = o.value(QStringLiteral("sopInstanceUid")).toString();
        file.seriesInstanceUid = o.value(QStringLiteral("seriesInstanceUid")).toString();
        file.studyInstanceUid = o.value(QStringLiteral("studyInstanceUid")).toString();
        file.patientName = o.value(QStringLiteral("patientName")).toString();
        file.rows = o.value(QStringLiteral("rows")).toInt();
        file.columns = o.value(QStringLiteral("columns")).toInt();
        file.intercept = o.value(QStringLiteral("intercept")).toDouble();
        file.slope = o.value(QStringLiteral("slope")).toDouble();
        for (const QJsonValue& v : o.value(QStringLiteral("pixels")).toArray())
            file.pixels.append(v.toInt());
        files.append(file);
    }
    if (files.isEmpty())
        *error = QStringLiteral("the script wrote no file");
    return files;
}

} // namespace velmora::test
