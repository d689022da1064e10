// An enhanced image whose orientation is nowhere while every frame has its position (written by
// pydicom at test time, tests/support/peer_read_files.py) is shown frame by frame with the values
// written, and no volume takes its frames: they say where they lie only in part.

#include "data/dicom/future_utils.h"
#include "data/dicom/image_id.h"
#include "render/cache/create_and_cache_volume.h"
#include "render/cache/iimage_cache.h"
#include "render/cache/iimage_volume_cache.h"
#include "render/cache/image_loader.h"
#include "render/cache/volume_input.h"
#include "support/future_wait.h"
#include "support/peer_read_files.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <vtkImageData.h>

#include <string>

namespace {

TEST(PlacelessFrames, AreShownOneByOneAndLeftOutOfVolumes)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QString error;
    const QList<velmora::test::PeerReadFile> files =
        velmora::test::peerReadFilesOf(velmora::test::writePeerReadFiles(dir.path(), &error), QStringLiteral("nogeometry"));
    ASSERT_EQ(files.size(), 8) << error.toStdString();
    for (const velmora::test::PeerReadFile& file : files) {
        SCOPED_TRACE(file.name.toStdString());
        render::cache::IImageVolumeCache::instance().purgeCache();
        render::cache::IImageCache::instance().purgeCache();
        QList<QString> ids;
        for (int frame = 1; frame <= int(file.frames.size()); ++frame)
            ids.append(data::dicom::wadouri::buildFileImageId(file.path, frame));
        ASSERT_EQ(ids.size(), 4);
        // The stack view's images: each frame with the values written.
        for (int f = 0; f < int(ids.size()); ++f) {
            const QFuture<render::cache::IImage> load =
                render::cache::loadAndCacheIImage(ids.at(f), data::dicom::loaders::ImageRequestIntent::Display);
            ASSERT_TRUE(velmora::test::waitForFuture(load));
            const render::cache::IImage image = data::dicom::futures::takeResult(load);
            ASSERT_TRUE(image.imageData);
            int wrong = 0;
            for (int j = 0; j < 4; ++j)
                for (int i = 0; i < 5; ++i)
                    wrong += image.imageData->GetScalarComponentAsDouble(i, j, 0, 0)
                             != double(qint16(file.frames.at(f).at(j * 5 + i)));
            EXPECT_EQ(wrong, 0) << "frame " << f + 1;
        }
        // No volume: without an orientation no frame has a place.
        const QFuture<render::cache::IImageVolume> volume =
            render::cache::createAndCacheVolume(render::cache::seriesVolumeId(file.name), ids);
        ASSERT_TRUE(velmora::test::waitForFuture(volume, 60000));
        std::string reason = "(no failure)";
        try {
            data::dicom::futures::takeResult(volume);
        } catch (const std::exception& e) {
            reason = e.what();
        }
        EXPECT_EQ(reason, std::string(render::cache::kSliceLayoutNoPlace));
    }
}

} // namespace
