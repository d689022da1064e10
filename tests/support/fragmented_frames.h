#pragma once

// Compressed images whose frames span several fragments, with and without a basic offset table,
// for JPEG baseline, extended and lossless, JPEG-LS, JPEG 2000 and RLE, single- and multi-frame,
// beside damaged ones and files of one frame cut short; written at test time by dcmtk's and GDCM's encoders and pydicom
// (tests/support/fragmented_frames.py), with the samples dcmtk (gdcmconv for JPEG 2000) decodes.

#include "support/python_fixture.h"

#include <QDir>
#include <QFile>
#include <QList>
#include <QString>

namespace velmora::test {

struct FragmentedFramesFile {
    QString path;   // absolute
    QString name;   // what the case is, for traces
    int frames = 0; // Number of Frames the file declares
    qsizetype frameBytes = 0;
    bool decodes = false;
    QByteArray reference; // decodes: every frame's samples, little endian
    QString reason;       // otherwise: a text the refusal's reason contains
    QString seriesInstanceUid;
    QList<int> brokenFrames; // decodes: frames (from 1) cut short, which fail to load; the others decode
};

// Writes the files into `folder`, and nothing else: of the named syntaxes ("jpegls_lossless", "rle"...,
// "dcmtk_fragments", "cut_frames", the names in the script; the damaged files come with "jpegls_lossless"), or of
// all (then also the files with empty fragments). An empty list,
// with the reason in *error, when Debian's python3 with pydicom, dcmtk or gdcmconv cannot make them.
inline QList<FragmentedFramesFile> writeFragmentedFrames(const QString& folder, QString* error,
                                                         const QStringList& syntaxes = {})
{
    const std::optional<QByteArray> output =
        runPythonFixture(QStringLiteral("fragmented_frames.py"), folder, error, syntaxes, 300000);
    if (!output)
        return {};
    QList<FragmentedFramesFile> files;
    QStringList references;
    for (const QString& line : QString::fromUtf8(*output).split(u'\n', Qt::SkipEmptyParts)) {
        const QStringList c = line.split(u'\t');
        FragmentedFramesFile file;
        file.path = QDir(folder).absoluteFilePath(c.value(0));
        file.name = c.value(1);
        file.frames = c.value(2).toInt();
        file.frameBytes = c.value(3).toLongLong();
        file.decodes = c.value(4) == QLatin1String("ok");
        if (file.decodes) {
            references.append(QDir(folder).absoluteFilePath(c.value(5)));
            QFile reference(references.last());
            if (reference.open(QIODevice::ReadOnly))
                file.reference = reference.readAll();
        } else {
            file.reason = c.value(5);
        }
        file.seriesInstanceUid = c.value(6);
        for (const QString& frame : c.value(7).split(u',', Qt::SkipEmptyParts))
            file.brokenFrames.append(frame.toInt());
        files.append(file);
    }
    // Only the DICOM files stay, for a folder import to take.
    for (const QString& reference : references)
        QFile::remove(reference);
    return files;
}

} // namespace velmora::test
