/*
 * Runs external ZIP readers on an archive and turns their verdicts into values a test can compare.
 * One path passes a script to Python, which prints a single JSON object, and the C++ side parses
 * that into one record per archive entry. The other path runs a command-line tester and reduces
 * its result to a string. The two share no state and can be called in either order.
 */
#pragma once

// Reads a ZIP archive back with readers that share no code with the viewer:
// python3's zipfile module (CRC of every entry checked, names and bytes returned)
// and, where installed, Info-ZIP's "unzip -t".

#include "python_runner.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QStandardPaths>
#include <QString>

namespace velmora::test {

struct ZipEntryReadBack {
    QString name;
    int flags = 0;
    int method = 0;
    quint32 crc = 0;
    qint64 compressedSize = 0;
    qint64 size = 0;
    QList<int> dateTime; // year, month, day, hour, minute, second
    QByteArray data;
};

// With readerFound false nothing was checked and error stays empty; with it true, ok is set only
// after every entry has been copied, so an early return leaves ok false and entries empty.
struct ZipReadBack {
    bool readerFound = false;
    bool ok = false;
    QString error;
    QList<ZipEntryReadBack> entries;
};

inline ZipReadBack readZipWithPython(const QString& archivePath)
{
    ZipReadBack out;
    if (debianPython().isEmpty())
        return out;
    out.readerFound = true;
    static const char* script = R"PY(
import sys, zipfile, json, base64
with zipfile.ZipFile(sys.argv[1]) as z:
    bad = z.testzip()
    entries = []
    for i in z.infolist():
        entries.append({"name": i.filename, "flags": i.flag_bits, "method": i.compress_type, "crc": i.CRC,
                        "csize": i.compress_size, "size": i.file_size, "date": list(i.date_time),
                        "data": base64.b64encode(z.read(i)).decode("ascii")})
print(json.dumps({"bad": bad, "entries": entries}))
)PY";
    const PythonRun run = runPythonScript(QString::fromUtf8(script), {archivePath});
    if (!run.ran || run.exitCode != 0) {
        out.error = QString::fromUtf8(run.errors);
        return out;
    }
    const QJsonObject root = QJsonDocument::fromJson(run.output).object();
    // testzip() gives None for a good archive, which arrives as JSON null. Output that does not
    // parse yields an undefined value, not null, so it also ends here as an error.
    if (!root.value(QStringLiteral("bad")).isNull()) {
        out.error = QStringLiteral("bad CRC in ") + root.value(QStringLiteral("bad")).toString();
        return out;
    }
    for (const QJsonValue& value : root.value(QStringLiteral("entries")).toArray()) {
        const QJsonObject e = value.toObject();
        ZipEntryReadBack entry;
        entry.name = e.value(QStringLiteral("name")).toString();
        entry.flags = e.value(QStringLiteral("flags")).toInt();
        entry.method = e.value(QStringLiteral("method")).toInt();
        // Goes through double because a CRC can reach 4294967295, beyond int, where toInt() would
        // return 0; a double holds integers exactly up to 2^53.
        entry.crc = quint32(e.value(QStringLiteral("crc")).toDouble());
        entry.compressedSize = qint64(e.value(QStringLiteral("csize")).toDouble());
        entry.size = qint64(e.value(QStringLiteral("size")).toDouble());
        for (const QJsonValue& part : e.value(QStringLiteral("date")).toArray())
            entry.dateTime.append(part.toInt());
        // The bytes travel as base64 because JSON strings cannot carry arbitrary binary data.
        entry.data = QByteArray::fromBase64(e.value(QStringLiteral("data")).toString().toLatin1());
        out.entries.append(entry);
    }
    out.ok = true;
    return out;
}

// Empty when unzip is not installed or accepts the archive; else its complaint.
inline QString unzipTestComplaint(const QString& archivePath)
{
    const QString unzip = QStandardPaths::findExecutable(QStringLiteral("unzip"));
    if (unzip.isEmpty())
        return QString();
    QProcess process;
    process.start(unzip, {QStringLiteral("-t"), QStringLiteral("-qq"), archivePath});
    // Also false when the process could not start, so that case gives the same text as a run
    // exceeding 60 seconds.
    if (!process.waitForFinished(60000))
        return QStringLiteral("unzip did not finish");
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return QString::fromUtf8(process.readAllStandardOutput() + process.readAllStandardError());
    return QString();
}

} // namespace velmora::test
