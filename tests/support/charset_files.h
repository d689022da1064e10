#pragma once

// One small CT image per Specific Character Set, written by pydicom at test time (tests/support/
// charset_files.py) with its texts encoded by pydicom's own encoder, each text with pydicom's
// reading of the file.

#include "support/python_fixture.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QString>

namespace velmora::test {

struct CharsetText {
    QString tag;      // eight hexadecimal digits
    QString expected; // the text written (pydicom's reading where only bytes were written)
    QString pydicom;  // pydicom's reading of the file
    bool pydicomChecked = true; // false where pydicom 2.3 is known to misread the bytes
};

struct CharsetFile {
    QString path;
    QString name;
    QString characterSet; // as written; empty when the file has none
    QList<CharsetText> texts;

    QString text(const QString& tag) const
    {
        for (const CharsetText& text : texts)
            if (text.tag == tag)
                return text.expected;
        return QString();
    }
};

// Writes the files into the folder; an empty list, with the reason in *error, when Debian's python3
// with pydicom cannot run the script.
inline QList<CharsetFile> writeCharsetFiles(const QString& folder, QString* error)
{
    static const QList<QPair<QString, QString>> tags = {{QStringLiteral("PatientName"), QStringLiteral("00100010")},
                                                        {QStringLiteral("StudyDescription"), QStringLiteral("00081030")},
                                                        {QStringLiteral("SeriesDescription"), QStringLiteral("0008103E")},
                                                        {QStringLiteral("ImageComments"), QStringLiteral("00204000")}};
    const std::optional<QByteArray> output = runPythonFixture(QStringLiteral("charset_files.py"), folder, error);
    if (!output)
        return {};
    QList<CharsetFile> files;
    for (const QByteArray& line : output->split('\n')) {
        if (line.trimmed().isEmpty())
            continue;
        const QJsonObject object = QJsonDocument::fromJson(line).object();
        CharsetFile file;
        file.path = object.value(QStringLiteral("path")).toString();
        file.name = object.value(QStringLiteral("name")).toString();
        file.characterSet = object.value(QStringLiteral("characterSet")).toString();
        const QJsonObject texts = object.value(QStringLiteral("texts")).toObject();
        for (const auto& [keyword, tag] : tags) {
            if (!texts.contains(keyword))
                continue;
            const QJsonObject text = texts.value(keyword).toObject();
            file.texts.append({tag, text.value(QStringLiteral("expected")).toString(),
                               text.value(QStringLiteral("pydicom")).toString(),
                               text.value(QStringLiteral("pydicomChecked")).toBool()});
        }
        files.append(file);
    }
    if (files.isEmpty())
        *error = QStringLiteral("the script wrote no file");
    return files;
}

} // namespace velmora::test
