// GDCM falls back from its JPEG codec to one that writes the fragments to a temporary file and
// runs an outside program on them. Damaged JPEG files go through the viewer's loader in a child
// process that says that program is installed: nothing reaches it, and each load fails with its
// reason.
#include "data/dicom/future_utils.h"
#include "data/dicom/image_id.h"
#include "data/dicom/wadouri/data_set_cache_manager.h"
#include "data/dicom/wadouri/file_image_loader.h"
#include "tests/support/child_test.h"
#include "tests/support/damaged_jpeg.h"
#include "tests/support/future_wait.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

namespace {

constexpr const char* kFilesVariable = "VELMORA_DAMAGED_JPEG_FILES";
constexpr const char* kControlVariable = "VELMORA_OUTSIDE_DECODER_CONTROL";

// Frame 1 of the file through the loader: the failure's text, or empty when it decoded.
std::string loadFailure(const QString& path)
{
    data::dicom::wadouri::DataSetCacheManager::instance().purge();
    const auto loader = data::dicom::wadouri::createFileImageLoader();
    const auto load = loader(data::dicom::wadouri::buildFileImageId(path, 1),
                             data::dicom::loaders::ImageRequestIntent::Display);
    if (!load || !velmora::test::waitForFuture(load->future))
        return "no result";
    try {
        data::dicom::futures::takeResult(load->future);
    } catch (const std::exception& error) {
        return error.what()[0] ? error.what() : "empty failure";
    }
    return {};
}

} // namespace

// Run by the test below in a child process with the probe loaded.
TEST(OutsideDecoderChild, DISABLED_LoadsTheDamagedFiles)
{
    const QStringList paths = qEnvironmentVariable(kFilesVariable).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_FALSE(paths.isEmpty());
    ASSERT_TRUE(velmora::test::outsideDecoderProbeLoaded(qEnvironmentVariable(kControlVariable)));

    for (const QString& path : paths) {
        SCOPED_TRACE(path.toStdString());
        EXPECT_NE(loadFailure(path), "");
    }
}

TEST(OutsideDecoder, DamagedJpegFramesNeverReachAnOutsideProgram)
{
    ASSERT_TRUE(QFileInfo::exists(velmora::test::outsideDecoderProbePath()));
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QList<velmora::test::DamagedJpeg> files = velmora::test::writeDamagedJpegFiles(dir.path());
    QStringList paths;
    for (const velmora::test::DamagedJpeg& file : files)
        paths.append(file.path);
    const QString marker = dir.filePath(QStringLiteral("outside-program.log"));
    const QString control = dir.filePath(QStringLiteral("control.log"));

    QProcess child;
    QProcessEnvironment environment =
        velmora::test::withOutsideDecoderProbe(QProcessEnvironment::systemEnvironment(), marker);
    environment.insert(QString::fromLatin1(kFilesVariable), paths.join(QLatin1Char('\n')));
    environment.insert(QString::fromLatin1(kControlVariable), control);
    // What GDCM writes for the outside program stays in this folder.
    environment.insert(QStringLiteral("TMPDIR"), dir.path());
    environment.remove(QStringLiteral("VELMORA_TEST_SHARD_COUNT"));
    environment.remove(QStringLiteral("VELMORA_TEST_SHARD_INDEX"));
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                velmora::test::childTestArguments(QStringLiteral("OutsideDecoderChild.DISABLED_LoadsTheDamagedFiles")));
    ASSERT_TRUE(child.waitForFinished(300000));
    const QByteArray output = child.readAll();
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << output.toStdString();
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
    QFile log(marker);
    EXPECT_FALSE(log.exists()) << (log.open(QIODevice::ReadOnly) ? log.readAll().toStdString() : std::string());
}
