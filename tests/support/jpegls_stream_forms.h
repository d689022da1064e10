#pragma once

// JPEG-LS images whose streams take the forms T.87 allows beyond what encoders commonly write, and forms
// dcmtk reads though T.87's parameters do not decode them (preset segments, mapping tables, component
// and table ids, point transforms, samples of fewer than 8 bits), with the samples each decodes to:
// dcmtk's where dcmtk reads it, else the source's; written at test time from dcmtk's encoder, byte
// edits and a small T.87 encoder (tests/support/jpegls_stream_forms.py, jpegls_writer.py).

#include "support/python_fixture.h"

#include <QDir>
#include <QFile>
#include <QList>
#include <QString>

namespace velmora::test {

struct JpegLsStreamForm {
    QString path; // the DICOM file, absolute
    QString name;
    bool decodes = false;
    QByteArray reference; // decodes: the frame's samples, little endian
    QByteArray stream;    // the bare JPEG-LS stream
    int bytesPerSample = 1;
};

// Writes the files into `folder`; an empty list, with the reason in *error, when Debian's python3 with
// pydicom or dcmtk cannot make them.
inline QList<JpegLsStreamForm> writeJpegLsStreamForms(const QString& folder, QString* error)
{
    const std::optional<QByteArray> output = runPythonFixture(QStringLiteral("jpegls_stream_forms.py"), folder, error);
    if (!output)
        return {};
    const auto contents = [&folder](const QString& relative) {
        QFile file(QDir(folder).absoluteFilePath(relative));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    QList<JpegLsStreamForm> forms;
    for (const QString& line : QString::fromUtf8(*output).split(u'\n', Qt::SkipEmptyParts)) {
        const QStringList c = line.split(u'\t');
        JpegLsStreamForm form;
        form.path = QDir(folder).absoluteFilePath(c.value(0));
        form.name = c.value(1);
        form.decodes = c.value(2) == QLatin1String("ok");
        if (form.decodes)
            form.reference = contents(c.value(3));
        form.stream = contents(c.value(4));
        form.bytesPerSample = c.value(5).toInt();
        forms.append(form);
    }
    return forms;
}

} // namespace velmora::test
