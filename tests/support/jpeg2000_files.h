#pragma once

// JPEG 2000 files made at test time by OpenJPEG's encoder (opj_compress), which the other tools
// here do not write: colour with the component transform in the code stream, and whole words of
// samples whatever their unused bits hold. The code streams become the frames of a copy of a source
// file, in the syntax and with the Photometric Interpretation given (Debian's python3 with pydicom).

#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <vector>

namespace velmora::test {

namespace jpeg2000_detail {

inline bool run(const QString& program, const QStringList& arguments, QString* error)
{
    QProcess process;
    process.start(program, arguments);
    if (process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0)
        return true;
    if (error)
        *error = program + QStringLiteral(" failed: ") + QString::fromLocal8Bit(process.readAllStandardError());
    return false;
}

inline bool writeBytes(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

} // namespace jpeg2000_detail

// Encodes each image (a binary PGM or PPM, "P5" or "P6") with opj_compress and its options
// (three resolution levels unless given: the images are small), and writes `out`: `source` with
// these code streams as its frames. False, with the reason in *error, when a tool fails.
inline bool writeJpeg2000Frames(const QString& source, const QString& out, const std::vector<QByteArray>& images,
                                const QStringList& encoderOptions, const QString& transferSyntaxUid,
                                const QString& photometric, QString* error)
{
    const char* const wrap = R"(
import sys, pydicom
from pydicom.encaps import encapsulate
source, out, syntax, label = sys.argv[1:5]
ds = pydicom.dcmread(source)
ds.PixelData = encapsulate([open(f, 'rb').read() for f in sys.argv[5:]])
ds['PixelData'].VR = 'OB'
ds['PixelData'].is_undefined_length = True
ds.file_meta.TransferSyntaxUID = syntax
if label:
    ds.PhotometricInterpretation = label
ds.save_as(out, write_like_original=False)
)";
    QStringList streams;
    for (size_t i = 0; i < images.size(); ++i) {
        const QString image = out + QStringLiteral(".%1.%2").arg(i).arg(images[i].startsWith("P6") ? "ppm" : "pgm");
        streams.append(out + QStringLiteral(".%1.j2k").arg(i));
        if (!jpeg2000_detail::writeBytes(image, images[i])) {
            if (error)
                *error = QStringLiteral("cannot write ") + image;
            return false;
        }
        const QStringList levels = encoderOptions.contains(QStringLiteral("-n"))
                                       ? QStringList{}
                                       : QStringList{QStringLiteral("-n"), QStringLiteral("3")};
        if (!jpeg2000_detail::run(QStringLiteral("opj_compress"),
                                  levels + encoderOptions + QStringList{QStringLiteral("-i"), image, QStringLiteral("-o"), streams.last()},
                                  error))
            return false;
    }
    return jpeg2000_detail::run(QStringLiteral("/usr/bin/python3"),
                                QStringList{QStringLiteral("-c"), QString::fromLatin1(wrap), source, out, transferSyntaxUid,
                                            photometric} + streams,
                                error);
}

} // namespace velmora::test
