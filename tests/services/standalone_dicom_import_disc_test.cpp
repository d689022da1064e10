// Discs and older exports: a folder with its DICOMDIR (made by dcmmkdir), images carrying curves
// (added by dcmodify), images padded with zeros after their data set, and one followed by
// garbage. Every file the independent readers read is imported and shows their pixels; the index
// is named as the disc's index; the garbage is refused with a reason that says so.

#include "library_fixture.h"
#include "python_runner.h"

#include "data/dicom/image_id.h"
#include "data/dicom/non_image_kind.h"
#include "data/dicom/wadouri/data_set_cache_manager.h"
#include "render/cache/iimage_cache.h"
#include "render/cache/image_loader.h"
#include "support/test_paths.h"

#include <QProcess>
#include <QRandomGenerator>

#include <vtkImageData.h>

#include <functional>

using namespace velmora::test;
using services::standalone::StandaloneDicomImportFailure;
using services::standalone::StandaloneDicomImportFailureKind;
using services::standalone::StandaloneDicomImportResult;

namespace {


// Every frame as pydicom decodes it, as little-endian bytes of the file's own sample type.
const char* const kPixelsScript = R"(
import sys, numpy as np, pydicom
ds = pydicom.dcmread(sys.argv[1])
a = ds.pixel_array
np.ascontiguousarray(a).astype(a.dtype.newbyteorder('<')).tofile(sys.argv[2])
print(int(getattr(ds, 'NumberOfFrames', 1)))
)";

// A python3 script's output, or empty with its errors.
QString runPython(const QString& script, const QStringList& arguments, QString* error)
{
    const PythonRun run = runPythonScript(script, arguments);
    if (!run.ran || run.exitCode != 0) {
        *error = QStringLiteral("python3: ") + QString::fromLocal8Bit(run.errors);
        return {};
    }
    return QString::fromUtf8(run.output);
}

QString runTool(const QString& program, const QStringList& arguments, QString* error)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        *error = program + QStringLiteral(": ") + QString::fromLocal8Bit(process.readAllStandardError());
        return {};
    }
    return QString::fromUtf8(process.readAllStandardOutput());
}

bool appendBytes(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::Append) && file.write(bytes) == bytes.size();
}

class ImportDiscTest : public LibraryFixture {
protected:
    void SetUp() override
    {
        LibraryFixture::SetUp();
        render::cache::IImageCache::instance().purgeCache();
        data::dicom::wadouri::DataSetCacheManager::instance().purge();
    }

    // The plain images, written by pydicom; false with the reason when the tools are missing.
    bool writeImages(const QString& folder)
    {
        const QString out =
            runPython(sourceDir() + QStringLiteral("/tests/services/disc_export_files.py"), {folder}, &toolError);
        return out.contains(QStringLiteral("XACINE")) && out.contains(QStringLiteral("MRSLICE"));
    }

    // All frames of a file as pydicom decodes them, and the frame count.
    std::pair<QByteArray, int> pydicomPixels(const QString& file)
    {
        const QString out = root.filePath(QStringLiteral("pixels.raw"));
        QFile::remove(out);
        const QString frames = runPython(QString::fromLatin1(kPixelsScript), {file, out}, &toolError);
        QFile f(out);
        if (frames.isEmpty() || !f.open(QIODevice::ReadOnly))
            return {};
        return {f.readAll(), frames.trimmed().toInt()};
    }

    // All frames of a stored file as the viewer shows them (its own loading road).
    QByteArray viewerPixels(const QString& file, int frames)
    {
        QByteArray all;
        for (int frame = 1; frame <= frames; ++frame) {
            const QString id = data::dicom::wadouri::buildFileImageId(file, frame);
            const render::cache::IImage image = resultOnceFinished(
                render::cache::loadAndCacheIImage(id, data::dicom::loaders::ImageRequestIntent::Display),
                "the image load");
            vtkImageData* data = image.imageData;
            const int* d = data->GetDimensions();
            all.append(static_cast<const char*>(data->GetScalarPointer()),
                       qsizetype(d[0]) * d[1] * d[2] * data->GetNumberOfScalarComponents() * data->GetScalarSize());
        }
        return all;
    }

    QString storedCopyOf(const StandaloneDicomImportResult& result, const QString& modality)
    {
        for (const auto& group : result.studyDisplaySetGroups)
            for (const auto& displaySet : group.displaySets)
                if (displaySet.modality == modality && !displaySet.imageIds.isEmpty())
                    return data::dicom::wadouri::parseImageId(displaySet.imageIds.first()).filePath;
        return {};
    }

    QString toolError;
};

const StandaloneDicomImportFailure* failureFor(const StandaloneDicomImportResult& result, const QString& path)
{
    for (const StandaloneDicomImportFailure& failure : result.failures)
        if (failure.path == path)
            return &failure;
    return nullptr;
}

} // namespace

// The disc's index is named as what it is; the images it lists come in from the folder walk.
TEST_F(ImportDiscTest, DiscFolderImportsItsImagesAndNamesItsIndex)
{
    const QString disc = source(QStringLiteral("DISC"));
    ASSERT_TRUE(writeImages(disc)) << toolError.toStdString();
    QProcess dcmmkdir;
    dcmmkdir.setWorkingDirectory(disc);
    dcmmkdir.start(QStringLiteral("dcmmkdir"), {QStringLiteral("+r"), QStringLiteral("--invent"),
                                                QStringLiteral("XACINE"), QStringLiteral("MRSLICE")});
    ASSERT_TRUE(dcmmkdir.waitForFinished(120000) && dcmmkdir.exitCode() == 0)
        << dcmmkdir.readAllStandardError().toStdString();
    const QString index = disc + QStringLiteral("/DICOMDIR");
    ASSERT_TRUE(QFileInfo(index).isFile());

    const StandaloneDicomImportResult result = importNow({disc});
    EXPECT_EQ(result.scannedFileCount, 3);
    EXPECT_EQ(result.importedFileCount, 2);
    ASSERT_EQ(result.failures.size(), 1);
    const StandaloneDicomImportFailure& failure = result.failures.first();
    EXPECT_EQ(failure.path, index);
    EXPECT_EQ(failure.kind, StandaloneDicomImportFailureKind::NoImage) << failure.reason.toStdString();
    EXPECT_EQ(failure.objectKind, data::dicom::NonImageKind::Directory) << failure.reason.toStdString();
    EXPECT_EQ(failure.sopClassUid, QStringLiteral("1.2.840.10008.1.3.10"));
    EXPECT_EQ(seriesCount(result.studyDisplaySetGroups), 2);
}

// Curves, an overlay, zero padding (small and large) and garbage after the data set: each row of the report
// says what became of the file, and every imported file shows pydicom's pixels.
TEST_F(ImportDiscTest, CurvesAndPaddingCostNoImageAndGarbageIsNamed)
{
    const QString made = root.filePath(QStringLiteral("made"));
    ASSERT_TRUE(writeImages(made)) << toolError.toStdString();
    const QString cine = made + QStringLiteral("/XACINE");
    const QString slice = made + QStringLiteral("/MRSLICE");

    QByteArray garbage(1024, '\0');
    for (char& b : garbage)
        b = char(1 + QRandomGenerator::global()->bounded(255));
    struct Case {
        const char* name;
        QString original;
        std::function<bool(const QString&)> change;
        const char* refusal; // nullptr: imported
    };
    const QString curveData = root.filePath(QStringLiteral("curve.bin"));
    {
        QFile f(curveData);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        const qint16 points[8] = {0, 0, 10, 5, 20, 15, 31, 23};
        f.write(reinterpret_cast<const char*>(points), sizeof points);
    }
    const QString overlayData = root.filePath(QStringLiteral("overlay.bin"));
    {
        QFile f(overlayData);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(24 * 32 / 8, '\x0F'));
    }
    const QList<Case> cases = {
        {"curves", cine,
         [&](const QString& file) {
             QString error;
             runTool(QStringLiteral("dcmodify"),
                     {QStringLiteral("-nb"), QStringLiteral("-i"), QStringLiteral("(5000,0005)=2"), QStringLiteral("-i"),
                      QStringLiteral("(5000,0010)=4"), QStringLiteral("-i"), QStringLiteral("(5000,0020)=POLY"),
                      QStringLiteral("-i"), QStringLiteral("(5000,0022)=ECG"), QStringLiteral("-i"),
                      QStringLiteral("(5000,0103)=3"), QStringLiteral("-if"), QStringLiteral("(5000,3000)=") + curveData,
                      file},
                     &error);
             return error.isEmpty();
         },
         nullptr},
        // An overlay plane the viewer does not draw, with its activation layer (an element GDCM's
        // overlay reader does not know).
        {"overlay", cine,
         [&](const QString& file) {
             QString error;
             runTool(QStringLiteral("dcmodify"),
                     {QStringLiteral("-nb"), QStringLiteral("-i"), QStringLiteral("(6000,0010)=24"), QStringLiteral("-i"),
                      QStringLiteral("(6000,0011)=32"), QStringLiteral("-i"), QStringLiteral("(6000,0040)=G"),
                      QStringLiteral("-i"), QStringLiteral("(6000,0050)=1\\1"), QStringLiteral("-i"),
                      QStringLiteral("(6000,0100)=1"), QStringLiteral("-i"), QStringLiteral("(6000,0102)=0"),
                      QStringLiteral("-i"), QStringLiteral("(6000,1001)=USER"), QStringLiteral("-if"),
                      QStringLiteral("(6000,3000)=") + overlayData, file},
                     &error);
             return error.isEmpty();
         },
         nullptr},
        {"zeros1k", slice, [](const QString& file) { return appendBytes(file, QByteArray(1024, '\0')); }, nullptr},
        {"zeros1m", slice, [](const QString& file) { return appendBytes(file, QByteArray(1024 * 1024, '\0')); },
         nullptr},
        {"garbage", slice, [&](const QString& file) { return appendBytes(file, garbage); },
         "neither data elements nor zero padding"},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString folder = source(QString::fromLatin1(c.name));
        QDir().mkpath(folder);
        const QString file = folder + QLatin1Char('/') + QFileInfo(c.original).fileName();
        ASSERT_TRUE(QFile::copy(c.original, file));
        ASSERT_TRUE(c.change(file));

        const StandaloneDicomImportResult result = importNow({folder});
        EXPECT_EQ(result.scannedFileCount, 1);
        if (c.refusal) {
            EXPECT_EQ(result.importedFileCount, 0);
            const StandaloneDicomImportFailure* failure = failureFor(result, file);
            ASSERT_NE(failure, nullptr);
            EXPECT_EQ(failure->kind, StandaloneDicomImportFailureKind::NotDicom);
            EXPECT_TRUE(failure->reason.contains(QLatin1String(c.refusal))) << failure->reason.toStdString();
            continue;
        }
        ASSERT_EQ(result.importedFileCount, 1)
            << (result.failures.isEmpty() ? std::string() : result.failures.first().reason.toStdString());
        const QString stored = storedCopyOf(result, QFileInfo(c.original).fileName() == u"XACINE" ? u"XA"_qs : u"MR"_qs);
        ASSERT_FALSE(stored.isEmpty());
        // pydicom reads the changed file as it read the plain one; the viewer shows the same.
        const auto [expected, frames] = pydicomPixels(file);
        ASSERT_FALSE(expected.isEmpty()) << toolError.toStdString();
        EXPECT_EQ(pydicomPixels(c.original).first, expected);
        const QByteArray shown = viewerPixels(stored, frames);
        EXPECT_EQ(shown.size(), expected.size());
        EXPECT_TRUE(shown == expected) << "frames " << frames;
        // The stored copy is the file as it came.
        QFile a(file), b(stored);
        ASSERT_TRUE(a.open(QIODevice::ReadOnly) && b.open(QIODevice::ReadOnly));
        EXPECT_TRUE(a.readAll() == b.readAll());
    }
}
