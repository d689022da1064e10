#pragma once

// Files dcmtk and pydicom read but GDCM aborts on, or is not given as they stand, written by pydicom
// at test time (tests/support/peer_read_files.py), each with pydicom's reading of it: CT slices with
// a value of odd length inside a sequence item ("odd"; "oddun" in a private sequence stored as UN;
// "oddrefused" where it cannot be made even: a pad past a 16-bit length, a deflated data set), CT
// slices whose file meta information has no group length ("nogl"), enhanced MR files with one empty
// functional group macro ("emptymacro"), CT slices with a Referenced Image Sequence whose length
// misses its items by a few bytes ("seqlength"), CT slices with a private sequence stored as UN of
// undefined length, in little and in big endian ("unsequence"), enhanced CT files whose orientation
// is nowhere while every frame has its position ("nogeometry").

#include "support/python_fixture.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

namespace velmora::test {

struct PeerReadFile {
    QString path;
    QString name;
    QString kind; // "odd", "oddun", "oddrefused", "nogl", "emptymacro", "seqlength", "unsequence", "nogeometry"
    QString sopInstanceUid;
    QList<QList<int>> frames; // stored values of each frame, row by row
    QByteArray oddValue;      // odd: the odd value as pydicom reads it
    QStringList oddPath;      // odd: the sequences to it (item 1 of each) and its tag, "00081140"
    QString emptyMacro;       // emptymacro: the keyword of the empty sequence
    int emptyFrame = 0;       // emptymacro: the frame whose macro it is, from 1
    int shortBy = 0;          // seqlength: how many bytes the length misses its items by (< 0: longer)
    QString variant;          // nogeometry: where the orientation is missing
};

// Writes the files into the folder; an empty list, with the reason in *error, when Debian's python3
// with pydicom cannot run the script.
inline QList<PeerReadFile> writePeerReadFiles(const QString& folder, QString* error)
{
    const std::optional<QByteArray> output = runPythonFixture(QStringLiteral("peer_read_files.py"), folder, error);
    if (!output)
        return {};
    QList<PeerReadFile> files;
    for (const QByteArray& line : output->split('\n')) {
        if (line.trimmed().isEmpty())
            continue;
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        PeerReadFile file;
        file.path = o.value(QStringLiteral("path")).toString();
        file.name = o.value(QStringLiteral("name")).toString();
        file.kind = o.value(QStringLiteral("kind")).toString();
        file.sopInstanceUid = o.value(QStringLiteral("sopInstanceUid")).toString();
        for (const QJsonValue& frame : o.value(QStringLiteral("frames")).toArray()) {
            QList<int> values;
            for (const QJsonValue& v : frame.toArray())
                values.append(v.toInt());
            file.frames.append(values);
        }
        file.oddValue = QByteArray::fromHex(o.value(QStringLiteral("oddValue")).toString().toLatin1());
        for (const QJsonValue& tag : o.value(QStringLiteral("oddPath")).toArray())
            file.oddPath.append(tag.toString());
        file.emptyMacro = o.value(QStringLiteral("emptyMacro")).toString();
        file.emptyFrame = o.value(QStringLiteral("emptyFrame")).toInt();
        file.shortBy = o.value(QStringLiteral("shortBy")).toInt();
        file.variant = o.value(QStringLiteral("variant")).toString();
        files.append(file);
    }
    if (files.isEmpty())
        *error = QStringLiteral("the script wrote no file");
    return files;
}

inline QList<PeerReadFile> peerReadFilesOf(const QList<PeerReadFile>& files, const QString& kind)
{
    QList<PeerReadFile> chosen;
    for (const PeerReadFile& file : files)
        if (file.kind == kind)
            chosen.append(file);
    return chosen;
}

} // namespace velmora::test
