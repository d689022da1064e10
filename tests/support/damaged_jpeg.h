#pragma once

// JPEG files that the file check takes and GDCM's JPEG codec cannot decode, and the probe that
// tells whether anything was handed to the outside program GDCM falls back to
// (tests/support/probe/outside_decoder_probe.cpp, preloaded into a child process).

#include "tests/support/dicom_factory.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QList>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QString>

#include <gdcmSystem.h>

#include <stdexcept>

namespace velmora::test {

struct DamagedJpeg {
    QString name;
    QString path;
};

// The first occurrence of a JPEG marker after the file's Pixel Data element.
inline qsizetype jpegMarkerAfterPixelData(const QByteArray& file, uchar marker)
{
    const qsizetype pixelData = file.lastIndexOf(QByteArray("\xE0\x7F\x10\x00", 4));
    if (pixelData < 0)
        return -1;
    return file.indexOf(QByteArray("\xFF", 1) + char(marker), pixelData);
}

// JPEG baseline and lossless files made with the factory, then damaged in their first frame
// without changing a length:
// - the scan names a Huffman table the frame does not define: the header reads, the decoding fails;
// - a Huffman table holds more codes than it can: libjpeg refuses the header itself.
inline QList<DamagedJpeg> writeDamagedJpegFiles(const QString& folder)
{
    struct Source {
        const char* name;
        DicomImageOptions options;
        const char* syntax;
    };
    DicomImageOptions baseline = eightBitOptions();
    DicomImageOptions lossless = multiFrameOptions(2);
    baseline.seriesDescription = QStringLiteral("Damaged baseline");
    lossless.seriesDescription = QStringLiteral("Damaged lossless");
    const Source sources[] = {{"baseline", baseline, ts::JpegBaseline}, {"lossless", lossless, ts::JpegLossless}};
    QList<DamagedJpeg> files;
    for (Source source : sources) {
        source.options.transferSyntaxUid = QString::fromLatin1(source.syntax);
        const QString name = QString::fromLatin1(source.name);
        const QString written = writeDicomImage(folder, name + QStringLiteral("_source.dcm"), source.options).path;
        QFile in(written);
        if (!in.open(QIODevice::ReadOnly))
            throw std::runtime_error("cannot read the factory's file");
        const QByteArray bytes = in.readAll();
        in.close();
        QFile::remove(written);

        QByteArray undefinedTable = bytes;
        const qsizetype sos = jpegMarkerAfterPixelData(bytes, 0xDA);
        if (sos < 0)
            throw std::runtime_error("no scan header");
        undefinedTable[sos + 6] = char(0x33); // first component: DC and AC table 3
        QByteArray tooManyCodes = bytes;
        const qsizetype dht = jpegMarkerAfterPixelData(bytes, 0xC4);
        if (dht < 0)
            throw std::runtime_error("no Huffman table");
        for (int i = 0; i < 16; ++i)
            tooManyCodes[dht + 5 + i] = char(0x7F);

        const std::pair<const char*, QByteArray> damaged[] = {{"undefined_huffman_table", undefinedTable},
                                                             {"huffman_table_with_too_many_codes", tooManyCodes}};
        for (const auto& [damage, content] : damaged) {
            DamagedJpeg file{name + QLatin1Char('_') + QLatin1String(damage), QString()};
            file.path = QDir(folder).filePath(file.name + QStringLiteral(".dcm"));
            QFile out(file.path);
            if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(content) != content.size())
                throw std::runtime_error("cannot write a damaged file");
            files.append(file);
        }
    }
    return files;
}

// The probe library, built beside the test programs.
inline QString outsideDecoderProbePath()
{
    return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("libvelmora_outside_decoder_probe.so"));
}

// An environment whose processes load the probe, recording into `marker`.
inline QProcessEnvironment withOutsideDecoderProbe(QProcessEnvironment environment, const QString& marker)
{
    environment.insert(QStringLiteral("LD_PRELOAD"), outsideDecoderProbePath());
    environment.insert(QStringLiteral("VELMORA_OUTSIDE_DECODER_MARKER"), marker);
    return environment;
}

// In a process started with the probe: whether it is in place, asked about the outside program
// as GDCM asks. Records into `control`, not into the process's marker file.
inline bool outsideDecoderProbeLoaded(const QString& control)
{
    const QByteArray marker = qgetenv("VELMORA_OUTSIDE_DECODER_MARKER");
    qputenv("VELMORA_OUTSIDE_DECODER_MARKER", control.toLocal8Bit());
    const bool found = gdcm::System::FileExists("/usr/bin/pvrg-jpeg");
    qputenv("VELMORA_OUTSIDE_DECODER_MARKER", marker);
    return found && QFileInfo::exists(control);
}

} // namespace velmora::test
