// Compressed images whose frames span several fragments, as some writers store them: the import
// takes every file the decoder reads and refuses, with the reason, those whose frames cannot be
// found; every frame of the library's copy then decodes to the samples dcmtk decodes. A file with
// one frame cut short is taken too: that frame alone fails to load.

#include "library_fixture.h"
#include "support/fragmented_frames.h"

#include "data/dicom/future_utils.h"
#include "data/dicom/wadouri/data_set_cache_manager.h"
#include "data/dicom/wadouri/file_image_loader.h"

using namespace velmora::test;
using services::standalone::StandaloneDicomImportFailure;
using services::standalone::StandaloneDicomImportResult;

namespace {

class ImportFragmentedFramesTest : public LibraryFixture {};

TEST_F(ImportFragmentedFramesTest, EveryFileTheDecoderReadsImportsAndShowsEachFrame)
{
    QString error;
    const QList<FragmentedFramesFile> files = writeFragmentedFrames(source(QStringLiteral("fragments")), &error);
    ASSERT_FALSE(files.isEmpty()) << error.toStdString();

    const StandaloneDicomImportResult result = importNow({source(QStringLiteral("fragments"))});
    int decodable = 0;
    for (const FragmentedFramesFile& file : files)
        decodable += file.decodes ? 1 : 0;
    EXPECT_EQ(result.importedFileCount, decodable);
    EXPECT_EQ(result.failedFileCount, files.size() - decodable);

    const auto loader = data::dicom::wadouri::createFileImageLoader();
    for (const FragmentedFramesFile& file : files) {
        SCOPED_TRACE(file.name.toStdString());
        const services::models::DisplaySet* series = findSeries(result.studyDisplaySetGroups, file.seriesInstanceUid);
        const StandaloneDicomImportFailure* failure = nullptr;
        for (const StandaloneDicomImportFailure& f : result.failures)
            failure = f.path == file.path ? &f : failure;
        if (!file.decodes) {
            EXPECT_EQ(series, nullptr);
            ASSERT_NE(failure, nullptr);
            EXPECT_TRUE(failure->reason.contains(file.reason)) << failure->reason.toStdString();
            continue;
        }
        EXPECT_EQ(failure, nullptr) << failure->reason.toStdString();
        ASSERT_NE(series, nullptr);
        ASSERT_EQ(series->imageIds.size(), file.frames);
        data::dicom::wadouri::DataSetCacheManager::instance().purge();
        for (int frame = 0; frame < file.frames; ++frame) {
            SCOPED_TRACE(series->imageIds.at(frame).toStdString());
            const auto load = loader(series->imageIds.at(frame), data::dicom::loaders::ImageRequestIntent::Display);
            ASSERT_TRUE(load && waitForFuture(load->future));
            QByteArray pixels;
            QString failed;
            try {
                pixels = data::dicom::futures::takeResult(load->future).pixelData;
            } catch (const std::runtime_error& e) {
                failed = QString::fromUtf8(e.what());
            }
            // A frame cut short fails alone.
            if (file.brokenFrames.contains(frame + 1)) {
                EXPECT_FALSE(failed.isEmpty());
                continue;
            }
            EXPECT_TRUE(failed.isEmpty()) << failed.toStdString();
            EXPECT_TRUE(pixels == file.reference.mid(qsizetype(frame) * file.frameBytes, file.frameBytes));
        }
    }
}

} // namespace
