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

#include <functional>
#include <optional>
#include <utility>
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

// Where the first fragment of the file's encapsulated pixel data (the one after the offset table)
// starts, item header included, and its length; nothing when the file holds no such fragment.
inline std::optional<std::pair<qsizetype, qsizetype>> firstFragment(const QByteArray& file)
{
    const auto word = [&file](qsizetype at) {
        quint32 value = 0;
        for (int i = 3; i >= 0; --i)
            value = (value << 8) | quint8(file.at(at + i));
        return qsizetype(value);
    };
    const QByteArray item("\xFE\xFF\x00\xE0", 4);
    const qsizetype pixelData = file.lastIndexOf(QByteArray("\xE0\x7F\x10\x00OB\x00\x00\xFF\xFF\xFF\xFF", 12));
    if (pixelData < 0 || file.mid(pixelData + 12, 4) != item)
        return std::nullopt;
    const qsizetype fragment = pixelData + 12 + 8 + word(pixelData + 12 + 4);
    if (fragment + 8 > file.size() || file.mid(fragment, 4) != item || fragment + 8 + word(fragment + 4) > file.size())
        return std::nullopt;
    return std::make_pair(fragment, word(fragment + 4));
}

// The file with its first fragment changed, the item length set to the new size evened with a
// zero byte; empty when the file holds no fragment.
inline QByteArray withFirstFragment(const QByteArray& file, const std::function<QByteArray(const QByteArray&)>& change)
{
    const auto fragment = firstFragment(file);
    if (!fragment)
        return {};
    const auto [at, length] = *fragment;
    QByteArray changed = change(file.mid(at + 8, length));
    if (changed.size() % 2)
        changed.append('\0');
    QByteArray header = file.mid(at, 4);
    for (int i = 0; i < 4; ++i)
        header.append(char((quint32(changed.size()) >> (8 * i)) & 0xFF));
    return file.left(at) + header + changed + file.mid(at + 8 + length);
}

// The file cut off halfway through its first fragment.
inline QByteArray truncatedInFirstFragment(const QByteArray& file)
{
    const auto fragment = firstFragment(file);
    return fragment ? file.left(fragment->first + 8 + fragment->second / 2) : QByteArray();
}

// A JPEG stream that breaks off halfway through its image data (the bytes after its scan header),
// the rest of its fragment dropped, or filled with zero bytes, or ended with an end-of-image marker.
inline QByteArray cutMidway(const QByteArray& stream)
{
    const qsizetype scanHeader = stream.indexOf(QByteArray("\xFF\xDA", 2));
    const qsizetype end = stream.lastIndexOf(QByteArray("\xFF\xD9", 2));
    if (scanHeader < 0 || scanHeader + 4 > stream.size() || end < 0)
        throw std::runtime_error("no scan to cut");
    const qsizetype data = scanHeader + 2 + ((quint8(stream.at(scanHeader + 2)) << 8) | quint8(stream.at(scanHeader + 3)));
    if (end - data < 16)
        throw std::runtime_error("too little image data to cut");
    return stream.left(data + (end - data) / 2);
}
inline QByteArray cutMidwayZeroFilled(const QByteArray& stream)
{
    return cutMidway(stream) + QByteArray(stream.size() - cutMidway(stream).size(), '\0');
}
inline QByteArray cutMidwayWithEndOfImage(const QByteArray& stream)
{
    return cutMidway(stream) + QByteArray("\xFF\xD9", 2);
}

// The bytes of an 8-bit JPEG baseline file (written by the factory into the work folder) whose
// only frame does not start as a JPEG stream: the file check refuses it as a damaged frame.
inline QByteArray jpegFileWithoutStartOfImage(const QString& workFolder)
{
    DicomImageOptions options = eightBitOptions();
    options.transferSyntaxUid = QString::fromLatin1(ts::JpegBaseline);
    QFile in(writeDicomImage(workFolder, QStringLiteral("without_soi_source.dcm"), options).path);
    if (!in.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read the factory's file");
    return withFirstFragment(in.readAll(), [](QByteArray stream) {
        stream[0] = 0;
        stream[1] = 0;
        return stream;
    });
}

// JPEG baseline and lossless files made with the factory, then damaged in their first frame
// without changing a length:
// - the scan names a Huffman table the frame does not define: the header reads, the decoding fails;
// - a Huffman table holds more codes than it can: libjpeg refuses the header itself;
// and baseline files whose stream breaks off halfway, its fragment ending there, or filled up with
// zero bytes, or ended with an end-of-image marker (libjpeg's premature end of data, which GDCM's
// codec decodes without failing).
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
    // Each cut file a series of its own, with image data enough to cut halfway.
    const std::pair<const char*, QByteArray (*)(const QByteArray&)> cuts[] = {
        {"cut", cutMidway}, {"cut_zero_filled", cutMidwayZeroFilled}, {"cut_with_end_of_image", cutMidwayWithEndOfImage}};
    for (const auto& [cut, change] : cuts) {
        DicomImageOptions options = eightBitOptions();
        options.transferSyntaxUid = QString::fromLatin1(ts::JpegBaseline);
        options.rows = 64;
        options.columns = 64;
        DamagedJpeg file{QStringLiteral("baseline_") + QLatin1String(cut), QString()};
        options.seriesDescription = file.name;
        const QString written = writeDicomImage(folder, file.name + QStringLiteral("_source.dcm"), options).path;
        QFile in(written);
        if (!in.open(QIODevice::ReadOnly))
            throw std::runtime_error("cannot read the factory's file");
        const QByteArray content = withFirstFragment(in.readAll(), change);
        in.close();
        QFile::remove(written);
        if (content.isEmpty())
            throw std::runtime_error("no fragment to cut");
        file.path = QDir(folder).filePath(file.name + QStringLiteral(".dcm"));
        QFile out(file.path);
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(content) != content.size())
            throw std::runtime_error("cannot write a cut file");
        files.append(file);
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
