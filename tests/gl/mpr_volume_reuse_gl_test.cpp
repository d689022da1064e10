// The MPR page lets go of the volume it showed as soon as it shows another series or closes, so the
// next volume is written into that memory instead of fresh pages, and shows its own voxels only.

#include "gl_test_support.h"
#include "support/dicom_factory.h"
#include "support/future_wait.h"
#include "data/dicom/image_id.h"
#include "render/cache/create_and_cache_volume.h"
#include "render/cache/iimage_cache.h"
#include "render/cache/iimage_volume_cache.h"
#include "render/cache/image_loader.h"
#include "render/cache/volume_input.h"
#include "render/cache/voxel_buffer.h"
#include "render/core/events/render_events.h"
#include "render/core/rendering_engine.h"
#include "render/core/volume_viewport.h"
#include "ui/mpr_mode_view.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QSet>
#include <QTemporaryDir>

#include <array>

#include <vtkImageData.h>
#include <vtkPointData.h>

#include <memory>
#include <vector>

namespace {

namespace factory = velmora::test;
using render::cache::IImageVolume;
using render::cache::IImageVolumeCache;

QList<QString> writeSeries(const QString& folder, const QString& prefix, int value)
{
    factory::DicomImageOptions options = factory::ctOptions();
    options.columns = 64;
    options.rows = 48;
    QList<QString> ids;
    for (const auto& file : factory::writeDicomSeries(folder, options, 12, 0.0, prefix,
                                                      [value](int i, factory::DicomImageOptions& o) {
                                                          if (value >= 0)
                                                              o.pixelValues.assign(size_t(o.columns) * o.rows, value + i);
                                                      }))
        ids.append(data::dicom::wadouri::buildFileImageId(file.path, 1));
    return ids;
}

void prefetch(const QList<QString>& ids)
{
    for (const auto& future :
         render::cache::loadAndCacheIImages(ids, data::dicom::loaders::ImageRequestIntent::Background))
        velmora::test::resultOnceFinished(future, "a prefetched slice");
}

std::shared_ptr<render::cache::VoxelBuffer> blockOf(const QString& volumeId)
{
    const std::optional<IImageVolume> volume = IImageVolumeCache::instance().getVolume(volumeId);
    return volume ? render::cache::voxelBufferOf(volume->imageData->GetPointData()->GetScalars()) : nullptr;
}

std::vector<char> bytesOf(const QString& volumeId)
{
    const std::optional<IImageVolume> volume = IImageVolumeCache::instance().getVolume(volumeId);
    if (!volume)
        return {};
    const auto* first = static_cast<const char*>(volume->imageData->GetScalarPointer());
    return std::vector<char>(first, first + volume->sizeInBytes);
}

// The bytes of the series' volume built into fresh memory, the volume then let go.
std::vector<char> freshVolumeBytes(const QString& series, const QList<QString>& ids)
{
    const QString volumeId = render::cache::seriesVolumeId(series);
    velmora::test::resultOnceFinished(render::cache::createAndCacheVolume(volumeId, ids), "a fresh build");
    std::vector<char> bytes = bytesOf(volumeId);
    IImageVolumeCache::instance().removeVolume(volumeId);
    return bytes;
}

// Three series written with empty caches, and what the second and third volumes hold built into
// fresh memory; the caches emptied again.
struct ThreeSeries {
    QTemporaryDir dir;
    std::array<QList<QString>, 3> ids;
    std::array<QString, 3> series;
    std::vector<char> secondExpected;
    std::vector<char> thirdExpected;

    explicit ThreeSeries(const QString& name)
    {
        IImageVolumeCache::instance().purgeCache();
        render::cache::IImageCache::instance().purgeCache();
        render::cache::releaseKeptVolumeBlocks();
        ids = {writeSeries(dir.filePath("first"), "f", 3000), writeSeries(dir.filePath("second"), "s", -1),
               writeSeries(dir.filePath("third"), "t", 100)};
        series = {name + QStringLiteral(".first"), name + QStringLiteral(".second"), name + QStringLiteral(".third")};
        secondExpected = freshVolumeBytes(series[1], ids[1]);
        thirdExpected = freshVolumeBytes(series[2], ids[2]);
        render::cache::IImageCache::instance().purgeCache();
        render::cache::releaseKeptVolumeBlocks();
    }
};

// A shown MPR page whose show() gives it a series and waits until its three planes have rendered it.
struct ShownMprPage {
    MprModeView page{nullptr};
    QSet<QString> renderedOf;
    QString waitedVolume;
    render::events::RenderEventTarget::Subscription rendered;

    bool showUp()
    {
        page.resize(900, 600);
        if (!velmora::test::gl::showAndWait(page))
            return false;
        rendered = RenderingEngine::instance()->eventTarget().addEventListener<render::events::ImageRenderedEvent>(
            std::function<void(const render::events::ImageRenderedEvent&)>([this](const render::events::ImageRenderedEvent& event) {
                const VolumeViewport* viewport = RenderingEngine::instance()->getVolumeViewport(event.viewportId);
                if (viewport && viewport->volumeId() == waitedVolume)
                    renderedOf.insert(event.viewportId);
            }));
        return true;
    }
    bool show(const QString& series, const QList<QString>& ids)
    {
        renderedOf.clear();
        waitedVolume = render::cache::seriesVolumeId(series);
        page.updateMprData(series, ids);
        return velmora::test::waitUntil([&] { return renderedOf.size() == 3; }, 60000);
    }
};

} // namespace

TEST(MprVolumeReuseGl, ASeriesChosenWhileMprShowsAndMprAfterViewTakeTheShownVolumesMemory)
{
    const ThreeSeries made(QStringLiteral("reuse"));
    ASSERT_TRUE(made.dir.isValid());
    const auto& [first, second, third] = made.ids;
    const auto& [firstSeries, secondSeries, thirdSeries] = made.series;
    const std::vector<char>& secondExpected = made.secondExpected;
    const std::vector<char>& thirdExpected = made.thirdExpected;
    // The series prefetched, as the library's prefetch leaves them: slices decoded, no volume.
    prefetch(first);
    prefetch(second);
    prefetch(third);

    ShownMprPage mpr;
    ASSERT_TRUE(mpr.showUp());
    const auto show = [&mpr](const QString& series, const QList<QString>& ids) { return mpr.show(series, ids); };

    ASSERT_TRUE(show(firstSeries, first)) << "the first series' planes";
    const void* firstVoxels = blockOf(render::cache::seriesVolumeId(firstSeries))->data();

    // A series chosen while MPR shows: written into the first volume's memory, which leaves the cache.
    ASSERT_TRUE(show(secondSeries, second)) << "the second series' planes";
    auto secondBlock = blockOf(render::cache::seriesVolumeId(secondSeries));
    ASSERT_TRUE(secondBlock);
    EXPECT_TRUE(secondBlock->reused()) << "the second volume met fresh memory";
    EXPECT_EQ(static_cast<const void*>(secondBlock->data()), firstVoxels);
    EXPECT_FALSE(IImageVolumeCache::instance().getVolume(render::cache::seriesVolumeId(firstSeries)));
    EXPECT_TRUE(bytesOf(render::cache::seriesVolumeId(secondSeries)) == secondExpected)
        << "the second volume holds other voxels than its own";

    // MPR closed (View), then MPR on another series: the closed page's volume gives its memory.
    mpr.page.unloadMprViewportsForModeExit();
    const void* secondVoxels = secondBlock->data();
    secondBlock.reset(); // held here, the block would not be idle
    ASSERT_TRUE(show(thirdSeries, third)) << "the third series' planes";
    const auto thirdBlock = blockOf(render::cache::seriesVolumeId(thirdSeries));
    ASSERT_TRUE(thirdBlock);
    EXPECT_TRUE(thirdBlock->reused()) << "the third volume met fresh memory";
    EXPECT_EQ(static_cast<const void*>(thirdBlock->data()), secondVoxels);
    EXPECT_TRUE(bytesOf(render::cache::seriesVolumeId(thirdSeries)) == thirdExpected)
        << "the third volume holds other voxels than its own";
}

// As the library prefetch leaves a series: laid out as its volume, its slices decoded into that block,
// so the shown volume is its slices' memory. A series not decoded yet, chosen while MPR shows, takes
// those written pages (the shown series' volume and slices leave the caches) and shows its own voxels
// only; MPR after View likewise, with the next series' stack having laid it out and decoded a few.
TEST(MprVolumeReuseGl, ASeriesNotDecodedYetTakesThePagesOfTheSeriesMprShowedWithItsSlices)
{
    const ThreeSeries made(QStringLiteral("pages"));
    ASSERT_TRUE(made.dir.isValid());
    const auto& [first, second, third] = made.ids;
    const auto& [firstSeries, secondSeries, thirdSeries] = made.series;
    const std::vector<char>& secondExpected = made.secondExpected;
    const std::vector<char>& thirdExpected = made.thirdExpected;
    const auto layOut = [](const QList<QString>& ids) {
        return velmora::test::resultOnceFinished(
            render::cache::layOutSeriesSlots(ids, data::dicom::loaders::ImageRequestIntent::Prefetch), "a layout");
    };
    std::shared_ptr<const void> firstLaidOut = layOut(first);
    ASSERT_TRUE(firstLaidOut);
    prefetch(first);
    firstLaidOut.reset(); // the prefetch holds no layout once it is done

    ShownMprPage mpr;
    ASSERT_TRUE(mpr.showUp());
    const auto show = [&mpr](const QString& series, const QList<QString>& ids) { return mpr.show(series, ids); };
    const auto cachedSlicesOf = [](const QList<QString>& ids) {
        int cached = 0;
        for (const QString& id : ids)
            cached += render::cache::IImageCache::instance().containsImage(id);
        return cached;
    };

    ASSERT_TRUE(show(firstSeries, first)) << "the first series' planes";
    ASSERT_EQ(blockOf(render::cache::seriesVolumeId(firstSeries)), render::cache::liveSlotsOfSeries(first)->block)
        << "the first volume is not its slices' memory";

    // Chosen while MPR shows, not decoded yet: built into the first series' written pages.
    ASSERT_TRUE(show(secondSeries, second)) << "the second series' planes";
    auto secondBlock = blockOf(render::cache::seriesVolumeId(secondSeries));
    ASSERT_TRUE(secondBlock);
    EXPECT_TRUE(secondBlock->reused()) << "the second volume met fresh memory";
    EXPECT_FALSE(IImageVolumeCache::instance().getVolume(render::cache::seriesVolumeId(firstSeries)));
    EXPECT_EQ(cachedSlicesOf(first), 0) << "the first series' slices stayed cached beside the new volume";
    EXPECT_TRUE(bytesOf(render::cache::seriesVolumeId(secondSeries)) == secondExpected)
        << "the second volume holds other voxels than its own";
    secondBlock.reset();

    // View, the third series' stack lays it out and decodes two slices, then MPR on it.
    mpr.page.unloadMprViewportsForModeExit();
    std::shared_ptr<const void> stackHold = layOut(third);
    ASSERT_TRUE(stackHold);
    prefetch(third.mid(5, 2));
    ASSERT_TRUE(show(thirdSeries, third)) << "the third series' planes";
    EXPECT_EQ(blockOf(render::cache::seriesVolumeId(thirdSeries)), render::cache::liveSlotsOfSeries(third)->block);
    EXPECT_FALSE(IImageVolumeCache::instance().getVolume(render::cache::seriesVolumeId(secondSeries)))
        << "the second volume was not given up for the third";
    EXPECT_EQ(cachedSlicesOf(second), 0);
    EXPECT_EQ(cachedSlicesOf(third), 12);
    EXPECT_TRUE(bytesOf(render::cache::seriesVolumeId(thirdSeries)) == thirdExpected)
        << "the third volume holds other voxels than its own";
}
