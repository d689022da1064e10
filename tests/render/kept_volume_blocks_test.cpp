// Blocks of volumes that are gone are kept for later volumes, and a cached volume no one shows gives
// its block to the next volume: a later volume must never show what a block held before, the kept
// blocks must stay within the volume budget, and a volume still shown keeps its block.
#include "render/cache/create_and_cache_volume.h"

#include "common/utils/work_pool.h"
#include "data/dicom/image_id.h"
#include "data/dicom/metadata/metadata_manager.h"
#include "render/cache/iimage_cache.h"
#include "render/cache/iimage_volume_cache.h"
#include "render/cache/image_loader.h"
#include "render/cache/voxel_buffer.h"
#include "render/tools/stateManagement/segmentation/segmentation_state_manager.h"

#include "support/dicom_factory.h"
#include "support/future_wait.h"
#include "support/held_pool_thread.h"
#include "support/python_fixture.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QThreadPool>

#include <vtkImageData.h>
#include <vtkPointData.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using render::cache::createAndCacheVolume;
using render::cache::IImageCache;
using render::cache::IImageVolume;
using render::cache::IImageVolumeCache;
using render::cache::keptVolumeBlockBytes;
using render::cache::keptVolumeBlockCount;
using render::cache::VoxelBuffer;
namespace factory = velmora::test;
namespace seg = render::tools::stateManagement::segmentation;

namespace {

QList<QString> idsOf(const std::vector<factory::DicomFile>& files)
{
    QList<QString> ids;
    for (const auto& file : files)
        ids.append(data::dicom::wadouri::buildFileImageId(file.path, 1));
    return ids;
}

IImageVolume build(const QString& volumeId, const QList<QString>& ids)
{
    return velmora::test::resultOnceFinished(createAndCacheVolume(volumeId, ids), "the volume build");
}

std::shared_ptr<VoxelBuffer> blockOf(const IImageVolume& volume)
{
    return render::cache::voxelBufferOf(volume.imageData->GetPointData()->GetScalars());
}

std::vector<char> bytesOf(const IImageVolume& volume)
{
    const auto* first = static_cast<const char*>(volume.imageData->GetScalarPointer());
    return std::vector<char>(first, first + volume.sizeInBytes);
}

// The pool tasks and queued objects of finished builds, which may still hold their blocks, end.
void letBuildsEnd()
{
    common::utils::workPool()->waitForDone();
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    common::utils::workPool()->waitForDone();
}

// Everything that holds a volume's block lets it go: the cached volume and the slice images
// decoded into it.
void dropEverything(const QString& volumeId)
{
    letBuildsEnd();
    IImageVolumeCache::instance().removeVolumes({volumeId});
    IImageCache::instance().purgeCache();
}

void prefetch(const QList<QString>& ids)
{
    for (const QFuture<render::cache::IImage>& future :
         render::cache::loadAndCacheIImages(ids, data::dicom::loaders::ImageRequestIntent::Background))
        velmora::test::resultOnceFinished(future, "a prefetched slice");
}

class KeptVolumeBlocksTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    IImageVolumeCache& volumes = IImageVolumeCache::instance();

    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        reset();
    }
    void TearDown() override { reset(); }
    void reset()
    {
        letBuildsEnd(); // so no block comes free later
        volumes.purgeCache();
        volumes.setVolumesInUse({});
        volumes.setMaxCacheSize(IImageVolumeCache::kDefaultMaxCacheSize);
        IImageCache::instance().purgeCache();
        IImageCache::instance().setMaxCacheSize(IImageCache::kDefaultMaxCacheSize);
        render::cache::releaseKeptVolumeBlocks();
    }
    void expectWithinBudget(const char* step) const
    {
        EXPECT_LE(keptVolumeBlockBytes() + volumes.getCacheSize(), volumes.getMaxCacheSize()) << step;
        EXPECT_LE(keptVolumeBlockCount(), 2) << step;
    }
};

} // namespace

// A series built into the block an earlier series left holds its own voxels and nothing of the
// earlier one: the same bytes as when built into fresh memory. For a plain stack, decoded straight
// into the block or copied from decoded slices; for a resampled grid (uneven spacing, a gantry
// tilt, with corners no image covers); and into a block being made ready while the build runs.
TEST_F(KeptVolumeBlocksTest, ReusedBlockHoldsOnlyTheNewVolume)
{
    using Layout = std::function<void(int, factory::DicomImageOptions&)>;
    const auto shiftAlongColumns = [](int i, factory::DicomImageOptions& o) {
        (*o.imagePositionPatient)[1] += 0.7 * 0.8 * i; // most of a row per slice: a gantry tilt
    };
    const auto gapAfterThird = [](int i, factory::DicomImageOptions& o) {
        if (i >= 3)
            (*o.imagePositionPatient)[2] += 2.5;
    };
    // Far wider than any bridged gap: the grid slices between are left empty (the lowest value of
    // the first image), which must not be the earlier series' voxels.
    const auto wideGapAfterThird = [](int i, factory::DicomImageOptions& o) {
        if (i >= 3)
            (*o.imagePositionPatient)[2] += 20.0;
    };
    // The earlier volume let go before the build (its block kept), or still cached with no one
    // showing it (the build takes its block from the cache).
    enum class Start { KeptBlockDecodedInto, KeptBlockCopiedInto, IdleCachedVolume, IdleCachedVolumeCopiedInto };
    struct Case {
        const char* name;
        Layout layout;
        Start start;
    };
    const std::vector<Case> cases = {
        {"plain stack decoded into a kept block", {}, Start::KeptBlockDecodedInto},
        {"plain stack copied into a kept block", {}, Start::KeptBlockCopiedInto},
        {"uneven spacing, a kept block", gapAfterThird, Start::KeptBlockDecodedInto},
        {"uneven spacing from decoded slices, a kept block", gapAfterThird, Start::KeptBlockCopiedInto},
        {"gantry tilt, a kept block", shiftAlongColumns, Start::KeptBlockDecodedInto},
        {"gantry tilt from decoded slices, a kept block", shiftAlongColumns, Start::KeptBlockCopiedInto},
        {"wide gap left empty, a kept block", wideGapAfterThird, Start::KeptBlockDecodedInto},
        {"wide gap left empty from decoded slices, a kept block", wideGapAfterThird, Start::KeptBlockCopiedInto},
        {"plain stack into an idle cached volume's block", {}, Start::IdleCachedVolume},
        {"plain stack from decoded slices into an idle cached volume's block", {}, Start::IdleCachedVolumeCopiedInto},
        {"wide gap into an idle cached volume's block", wideGapAfterThird, Start::IdleCachedVolume},
        {"gantry tilt from decoded slices into an idle cached volume's block", shiftAlongColumns,
         Start::IdleCachedVolumeCopiedInto},
    };
    int caseNumber = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        const QString prefix = QStringLiteral("case%1").arg(caseNumber++);
        factory::DicomImageOptions options = factory::ctOptions();
        options.columns = 64;
        options.rows = 48;
        // The earlier series: every stored value 3000, which the new series' pattern never holds
        // in a whole slice.
        const Layout earlierLayout = [&c](int i, factory::DicomImageOptions& o) {
            if (c.layout)
                c.layout(i, o);
            o.pixelValues.assign(size_t(o.columns) * o.rows, 3000);
        };
        const QList<QString> newIds =
            idsOf(factory::writeDicomSeries(dir.filePath(prefix + "new"), options, 8, 0.0, "n", c.layout));
        const QList<QString> earlierIds =
            idsOf(factory::writeDicomSeries(dir.filePath(prefix + "old"), options, 8, 0.0, "o", earlierLayout));
        const QString newId = QStringLiteral("volume:new-") + prefix;
        const QString earlierId = QStringLiteral("volume:earlier-") + prefix;

        // The new series built into fresh memory: what it must hold.
        std::vector<char> expected;
        {
            const IImageVolume fresh = build(newId, newIds);
            ASSERT_FALSE(blockOf(fresh)->reused());
            expected = bytesOf(fresh);
        }
        dropEverything(newId);
        render::cache::releaseKeptVolumeBlocks();
        ASSERT_EQ(keptVolumeBlockCount(), 0);

        const bool idle = c.start == Start::IdleCachedVolume || c.start == Start::IdleCachedVolumeCopiedInto;
        const void* earlierVoxels = nullptr;
        {
            const IImageVolume earlier = build(earlierId, earlierIds);
            earlierVoxels = earlier.imageData->GetScalarPointer();
            ASSERT_EQ(earlier.sizeInBytes, qint64(expected.size()));
            ASSERT_NE(bytesOf(earlier), expected);
        }
        if (idle) {
            // Its slices (decoded into its block) go, the volume stays cached with no one holding it.
            letBuildsEnd();
            IImageCache::instance().purgeCache();
            ASSERT_TRUE(volumes.getVolume(earlierId));
            ASSERT_EQ(keptVolumeBlockCount(), 0);
        } else {
            dropEverything(earlierId);
            ASSERT_EQ(keptVolumeBlockCount(), 1) << "the earlier volume's block is kept";
        }
        if (c.start == Start::KeptBlockCopiedInto || c.start == Start::IdleCachedVolumeCopiedInto)
            prefetch(newIds);

        const IImageVolume again = build(newId, newIds);
        ASSERT_TRUE(blockOf(again));
        EXPECT_TRUE(blockOf(again)->reused());
        EXPECT_EQ(again.imageData->GetScalarPointer(), earlierVoxels) << "not the earlier volume's block";
        if (idle)
            EXPECT_FALSE(volumes.getVolume(earlierId)) << "the idle volume whose block was taken is still cached";
        ASSERT_EQ(again.sizeInBytes, qint64(expected.size()));
        EXPECT_TRUE(bytesOf(again) == expected) << "the volume differs from the one built into fresh memory";
    }
}

// A cached volume someone still holds (a view showing it, its pipeline sharing its voxels, a label
// map drawn over it) keeps its block and stays cached: the next volume takes fresh memory. Once the
// holder lets go, the next volume takes that block. (Slice images only the image cache holds do not
// keep it: see AnIdleSeriesGivesItsWrittenPagesToTheNextVolume.)
TEST_F(KeptVolumeBlocksTest, AVolumeStillHeldKeepsItsBlock)
{
    factory::DicomImageOptions options = factory::ctOptions();
    options.columns = 64;
    options.rows = 48;
    const auto allSame = [](int, factory::DicomImageOptions& o) { o.pixelValues.assign(size_t(o.columns) * o.rows, 3000); };
    const QList<QString> shownIds = idsOf(factory::writeDicomSeries(dir.filePath("shown"), options, 8, 0.0, "s", allSame));
    const QList<QString> secondIds = idsOf(factory::writeDicomSeries(dir.filePath("second"), options, 8, 0.0, "t"));
    const QList<QString> thirdIds = idsOf(factory::writeDicomSeries(dir.filePath("third"), options, 8, 0.0, "u"));
    const QString shownId = QStringLiteral("volume:held-shown");
    seg::SegmentationStateManager& segmentations = seg::SegmentationStateManager::instance();

    // A label map drawn over the volume refers to it by id only: it holds it as well.
    enum class Holder { VolumeCopy, SharedScalars, LabelMap };
    for (const Holder holder : {Holder::VolumeCopy, Holder::SharedScalars, Holder::LabelMap}) {
        SCOPED_TRACE(int(holder));
        reset();
        std::optional<IImageVolume> copy;
        vtkSmartPointer<vtkImageData> pipelineInput;
        const void* shownVoxels = nullptr;
        {
            const IImageVolume shown = build(shownId, shownIds);
            shownVoxels = shown.imageData->GetScalarPointer();
            if (holder == Holder::VolumeCopy)
                copy = shown;
            if (holder == Holder::LabelMap) {
                seg::Segmentation segmentation;
                segmentation.segmentationId = QStringLiteral("held-labels");
                ASSERT_TRUE(segmentations.addSegmentation(segmentation, true));
                ASSERT_TRUE(segmentations.ensureVolumeLabelmap(segmentation.segmentationId, QStringLiteral("held-labels-volume"),
                                                               shownId, shown.dimensions));
            }
            if (holder == Holder::SharedScalars) {
                // As a view's mapper input does: the same scalars under another image.
                pipelineInput = vtkSmartPointer<vtkImageData>::New();
                pipelineInput->ShallowCopy(shown.imageData);
            }
        }
        letBuildsEnd();
        IImageCache::instance().purgeCache();
        std::vector<char> shownBytes;
        {
            const std::optional<IImageVolume> cached = volumes.getVolume(shownId);
            ASSERT_TRUE(cached);
            shownBytes = bytesOf(*cached);
        }

        const QString secondId = QStringLiteral("volume:held-second-%1").arg(int(holder));
        {
            const IImageVolume second = build(secondId, secondIds);
            EXPECT_FALSE(blockOf(second)->reused()) << "a held volume's block was taken";
            EXPECT_NE(second.imageData->GetScalarPointer(), shownVoxels);
        }
        {
            const std::optional<IImageVolume> stillShown = volumes.getVolume(shownId);
            ASSERT_TRUE(stillShown) << "a held volume was let go";
            EXPECT_TRUE(bytesOf(*stillShown) == shownBytes) << "a held volume's voxels changed";
        }

        // The holder lets go: the next volume takes the block.
        copy.reset();
        pipelineInput = nullptr;
        segmentations.resetState();
        letBuildsEnd();
        IImageCache::instance().purgeCache();
        volumes.removeVolume(secondId);
        render::cache::releaseKeptVolumeBlocks();
        const IImageVolume third = build(QStringLiteral("volume:held-third-%1").arg(int(holder)), thirdIds);
        EXPECT_TRUE(blockOf(third)->reused());
        EXPECT_EQ(third.imageData->GetScalarPointer(), shownVoxels);
        EXPECT_FALSE(volumes.getVolume(shownId));
    }
}

// A kept block is cleared when zeros are asked for, and is not handed out for a volume far smaller
// than itself.
TEST_F(KeptVolumeBlocksTest, ZeroedBlocksAreClearedAndLargeBlocksWaitForLargeVolumes)
{
    constexpr std::int64_t kBytes = 3 * 1024 * 1024;
    const void* first = nullptr;
    {
        const auto block = VoxelBuffer::allocateVolume(kBytes, VoxelBuffer::Contents::Overwritten);
        EXPECT_FALSE(block->reused());
        std::memset(block->data(), 0xAB, size_t(kBytes));
        first = block->data();
    }
    EXPECT_EQ(keptVolumeBlockCount(), 1);
    {
        const auto block = VoxelBuffer::allocateVolume(kBytes - 4096, VoxelBuffer::Contents::Zeroed);
        ASSERT_TRUE(block->reused());
        EXPECT_EQ(static_cast<const void*>(block->data()), first);
        EXPECT_EQ(block->size(), kBytes - 4096);
        std::int64_t nonZero = 0;
        for (std::int64_t i = 0; i < block->size(); ++i)
            nonZero += block->data()[i] != 0;
        EXPECT_EQ(nonZero, 0);
        std::memset(block->data(), 0xCD, size_t(block->size()));
    }
    {
        const auto small = VoxelBuffer::allocateVolume(kBytes / 4, VoxelBuffer::Contents::Zeroed);
        EXPECT_FALSE(small->reused()) << "a block four times the volume's size was handed out";
        std::int64_t nonZero = 0;
        for (std::int64_t i = 0; i < small->size(); ++i)
            nonZero += small->data()[i] != 0;
        EXPECT_EQ(nonZero, 0);
    }
    // Buffers of plain allocate are never kept, and never handed out from the kept ones.
    const std::int64_t keptBefore = keptVolumeBlockBytes();
    {
        const auto plain = VoxelBuffer::allocate(kBytes);
        EXPECT_FALSE(plain->reused());
        EXPECT_NE(static_cast<const void*>(plain->data()), first);
    }
    EXPECT_EQ(keptVolumeBlockBytes(), keptBefore);
}

// Kept blocks count against the volume budget: the room left beside the cached
// volumes bounds them, blocks beyond it are given back as volumes are stored or the limit falls,
// and at most two are kept.
TEST_F(KeptVolumeBlocksTest, KeptBlocksStayWithinTheVolumeBudget)
{
    // 32 x 32 float voxels per slice: 4 KiB, so a block's mapped size is its volume's size.
    factory::DicomImageOptions options = factory::ctOptions();
    options.columns = 32;
    options.rows = 32;
    std::vector<QList<QString>> series;
    for (int s = 0; s < 6; ++s)
        series.push_back(idsOf(factory::writeDicomSeries(dir.filePath(QStringLiteral("s%1").arg(s)), options, 4, 0.0,
                                                         QStringLiteral("s%1").arg(s))));
    const auto volumeId = [](int s) { return QStringLiteral("volume:budget-%1").arg(s); };
    // Referred to as a label map would: no build gives them up for its block, only the limit evicts.
    volumes.setVolumesInUse({volumeId(0), volumeId(1), volumeId(2), volumeId(3), volumeId(4), volumeId(5)});
    const auto buildSeries = [&](int s) { return build(volumeId(s), series[size_t(s)]).sizeInBytes; };
    const std::int64_t size = buildSeries(0);
    ASSERT_EQ(size, 32 * 32 * 4 * 4);
    volumes.purgeCache();
    IImageCache::instance().purgeCache();
    render::cache::releaseKeptVolumeBlocks();

    volumes.setMaxCacheSize(size * 5 / 2);
    buildSeries(0);
    buildSeries(1);
    EXPECT_EQ(volumes.getCacheSize(), 2 * size);
    expectWithinBudget("two volumes cached");

    dropEverything(volumeId(0));
    EXPECT_EQ(keptVolumeBlockBytes(), size) << "room for the block of the volume that went";
    expectWithinBudget("one volume removed");

    buildSeries(2); // into the kept block
    EXPECT_EQ(keptVolumeBlockBytes(), 0);
    EXPECT_EQ(volumes.getCacheSize(), 2 * size);
    expectWithinBudget("the kept block reused");

    // Room again: the block of the volume that went is kept.
    dropEverything(volumeId(1));
    EXPECT_EQ(keptVolumeBlockBytes(), size);
    expectWithinBudget("room again");

    // A lower limit gives the kept blocks back before it evicts any volume.
    volumes.setMaxCacheSize(size);
    EXPECT_EQ(keptVolumeBlockBytes(), 0);
    EXPECT_EQ(volumes.getCacheSize(), size);
    expectWithinBudget("a lower limit");

    // A store that evicts the older volume: the budget is full, so its block is given back.
    buildSeries(3);
    EXPECT_FALSE(volumes.getVolume(volumeId(2)));
    EXPECT_EQ(keptVolumeBlockBytes(), 0);
    expectWithinBudget("an eviction on a full budget");

    // Plenty of room: of four blocks let go at once, two are kept.
    volumes.setMaxCacheSize(100 * size);
    for (int s : {0, 1, 2, 4, 5})
        buildSeries(s);
    volumes.purgeCache();
    IImageCache::instance().purgeCache();
    EXPECT_EQ(keptVolumeBlockCount(), 2);
    EXPECT_EQ(keptVolumeBlockBytes(), 2 * size);
    expectWithinBudget("many volumes let go");
}

// The library prefetch's header reads for a series' layout give the pool back every few files: a
// decode someone waits for, queued meanwhile, runs long before the last header is read. The layout
// still ends with the whole series laid out.
TEST_F(KeptVolumeBlocksTest, ALayoutsHeaderReadsLetOtherPoolWorkThroughAsTheyGo)
{
    constexpr int kFiles = 96;
    factory::DicomImageOptions options = factory::ctOptions();
    options.columns = 16;
    options.rows = 16;
    const QList<QString> ids = idsOf(factory::writeDicomSeries(dir.filePath(QStringLiteral("headers")), options, kFiles));
    const auto headersRead = [&ids] {
        return int(std::count_if(ids.cbegin(), ids.cend(),
                                 [](const QString& id) { return data::dicom::MetaDataManager::instance().get(id) != nullptr; }));
    };
    ASSERT_EQ(headersRead(), 0);

    QThreadPool* pool = common::utils::workPool();
    velmora::test::HeldPoolThread held(pool);
    const QFuture<std::shared_ptr<const void>> laidOut =
        render::cache::layOutSeriesSlots(ids, data::dicom::loaders::ImageRequestIntent::Background);
    std::atomic<int> seenByTheOtherTask{-1};
    pool->start([&] { seenByTheOtherTask = headersRead(); },
                data::dicom::loaders::poolPriority(data::dicom::loaders::ImageRequestIntent::Prefetch));
    held.release();
    const std::shared_ptr<const void> block = velmora::test::resultOnceFinished(laidOut, "the layout");
    pool->waitForDone();

    EXPECT_GE(seenByTheOtherTask.load(), 0);
    EXPECT_LT(seenByTheOtherTask.load(), kFiles / 2) << "the other task waited for the whole series' headers";
    EXPECT_EQ(headersRead(), kFiles);
    EXPECT_NE(block, nullptr) << "the series was not laid out";
}

// While a volume someone waits for is built (the prefetch paused), the library prefetch's layout
// of another series reads no header; it goes on when the pause ends, or at once when someone who
// waits asks for that same layout or a volume of that series, which must not wait for the pause.
TEST_F(KeptVolumeBlocksTest, TheLibrarysLayoutHoldsBackWhileThePrefetchIsPausedUnlessItsSeriesIsWaitedFor)
{
    enum class Then { PauseEnds, ShownStackAsks, VolumeAsked };
    struct Case {
        const char* name;
        Then then;
    };
    const std::vector<Case> cases = {
        {"the pause ends", Then::PauseEnds},
        {"a shown stack asks for the same layout", Then::ShownStackAsks},
        {"a volume of the series is asked for", Then::VolumeAsked},
    };
    int caseNumber = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        factory::DicomImageOptions options = factory::ctOptions();
        options.columns = 16;
        options.rows = 16;
        const QList<QString> ids = idsOf(
            factory::writeDicomSeries(dir.filePath(QStringLiteral("held%1").arg(caseNumber++)), options, 40));
        const auto headersRead = [&ids] {
            return int(std::count_if(ids.cbegin(), ids.cend(), [](const QString& id) {
                return data::dicom::MetaDataManager::instance().get(id) != nullptr;
            }));
        };

        auto pause = std::make_unique<render::cache::BackgroundLoadPause>();
        const QFuture<std::shared_ptr<const void>> laidOut =
            render::cache::layOutSeriesSlots(ids, data::dicom::loaders::ImageRequestIntent::Background);
        // Every task the layout queued has run (and found the pause).
        common::utils::workPool()->waitForDone();
        QCoreApplication::processEvents();
        EXPECT_EQ(headersRead(), 0) << "the library's layout read headers while the prefetch was paused";
        EXPECT_FALSE(laidOut.isFinished());

        switch (c.then) {
        case Then::PauseEnds: {
            pause.reset();
            EXPECT_NE(velmora::test::resultOnceFinished(laidOut, "the layout"), nullptr);
            break;
        }
        case Then::ShownStackAsks: {
            const QFuture<std::shared_ptr<const void>> asked =
                render::cache::layOutSeriesSlots(ids, data::dicom::loaders::ImageRequestIntent::Prefetch);
            EXPECT_NE(velmora::test::resultOnceFinished(asked, "the shown stack's layout"), nullptr);
            EXPECT_TRUE(laidOut.isFinished());
            break;
        }
        case Then::VolumeAsked: {
            const IImageVolume volume = build(QStringLiteral("volume:held-%1").arg(caseNumber), ids);
            ASSERT_TRUE(volume.imageData);
            EXPECT_EQ(volume.imageData->GetDimensions()[2], 40);
            EXPECT_TRUE(render::cache::areBackgroundLoadsPaused()) << "the volume came only after the pause ended";
            break;
        }
        }
        EXPECT_EQ(headersRead(), int(ids.size()));
        pause.reset();
        letBuildsEnd();
    }
}

// A series laid out ahead (as the library prefetch and a shown stack lay out theirs) has its slices
// decoded straight into their places in a block shaped as its volume: the volume is then that block
// itself, with no second copy into fresh memory, also where some slices were decoded elsewhere
// first (they are copied into their slots), where the build decodes the rest, and where the layout
// was asked with the ids in another order. Every voxel is the file's modality value as pydicom and
// numpy read it.
TEST_F(KeptVolumeBlocksTest, ASeriesLaidOutAheadIsDecodedIntoItsVolumesBlock)
{
    enum class Before { Nothing, TwoSlicesDecodedFirst };
    enum class Rest { AllPrefetched, HalfLeftToTheBuild };
    struct Case {
        const char* name;
        Before before;
        Rest rest;
        bool reversedLayoutOrder;
    };
    const std::vector<Case> cases = {
        {"every slice decoded after the layout", Before::Nothing, Rest::AllPrefetched, false},
        {"two slices decoded before the layout", Before::TwoSlicesDecodedFirst, Rest::AllPrefetched, false},
        {"half the slices left to the build", Before::TwoSlicesDecodedFirst, Rest::HalfLeftToTheBuild, false},
        {"laid out with the ids in reverse", Before::Nothing, Rest::AllPrefetched, true},
    };
    int caseNumber = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        const QString folder = dir.filePath(QStringLiteral("laid%1").arg(caseNumber++));
        factory::DicomImageOptions options = factory::ctOptions();
        options.columns = 64;
        options.rows = 48;
        options.rescaleSlope = 0.5;
        // Each file lies below the one before, so the files' order is not the volume's.
        const QList<QString> ids =
            idsOf(factory::writeDicomSeries(folder, options, 8, 0.0, QStringLiteral("s"), [](int i, factory::DicomImageOptions& o) {
                (*o.imagePositionPatient)[2] = 10.0 - 2.5 * i;
            }));
        QList<QString> layoutIds = ids;
        if (c.reversedLayoutOrder)
            std::reverse(layoutIds.begin(), layoutIds.end());

        if (c.before == Before::TwoSlicesDecodedFirst)
            prefetch({ids.at(0), ids.at(5)});
        const std::shared_ptr<const void> laidOut =
            velmora::test::resultOnceFinished(
                render::cache::layOutSeriesSlots(layoutIds, data::dicom::loaders::ImageRequestIntent::Prefetch), "the layout");
        ASSERT_TRUE(laidOut) << "a plain stack is laid out";
        prefetch(c.rest == Rest::AllPrefetched ? ids : ids.mid(0, 4));

        const IImageVolume volume = build(QStringLiteral("volume:laid-") + folder, ids);
        const std::shared_ptr<VoxelBuffer> block = blockOf(volume);
        ASSERT_TRUE(block);
        EXPECT_TRUE(block->isVolumeBlock());
        const qint64 bytesPerSlice = volume.sizeInBytes / volume.dimensions[2];
        // Every slice decoded after the layout views its slot of the volume's own block.
        int inPlace = 0;
        for (qsizetype k = 0; k < volume.imageIds.size(); ++k) {
            const std::optional<render::cache::IImage> slice = IImageCache::instance().getImage(volume.imageIds.at(k));
            ASSERT_TRUE(slice) << k;
            const bool decodedFirst = c.before == Before::TwoSlicesDecodedFirst
                                      && (volume.imageIds.at(k) == ids.at(0) || volume.imageIds.at(k) == ids.at(5));
            const void* pixels = slice->imageData->GetScalarPointer();
            if (decodedFirst) {
                EXPECT_NE(pixels, static_cast<const void*>(block->data() + bytesPerSlice * k)) << k;
                continue;
            }
            EXPECT_EQ(pixels, static_cast<const void*>(block->data() + bytesPerSlice * k))
                << "slice " << k << " was not decoded into its place in the volume's block";
            inPlace += pixels == block->data() + bytesPerSlice * k;
        }
        EXPECT_EQ(inPlace, c.before == Before::Nothing ? 8 : 6);

        // Every voxel against the file it came from.
        QString error;
        const std::optional<QByteArray> json = velmora::test::runPythonFixture(QStringLiteral("modality_values.py"), folder, &error);
        ASSERT_TRUE(json) << error.toStdString();
        const QJsonObject expected = QJsonDocument::fromJson(*json).object();
        ASSERT_EQ(volume.dimensions[0], 64);
        ASSERT_EQ(volume.dimensions[1], 48);
        ASSERT_EQ(volume.dimensions[2], 8);
        for (int z = 0; z < 8; ++z) {
            const QString file = QFileInfo(data::dicom::wadouri::parseImageId(volume.imageIds.at(z)).filePath).fileName();
            const QJsonArray values = expected.value(file).toArray();
            ASSERT_EQ(values.size(), 64 * 48) << file.toStdString();
            int differing = 0;
            for (int y = 0; y < 48; ++y)
                for (int x = 0; x < 64; ++x)
                    differing += volume.imageData->GetScalarComponentAsDouble(x, y, z, 0) != values.at(y * 64 + x).toDouble();
            EXPECT_EQ(differing, 0) << "voxels of " << file.toStdString() << " differ from pydicom's";
        }
    }
}

namespace {

// Which pages of [begin, begin + bytes) are in memory, as the kernel reports them (begin page-aligned).
std::vector<bool> residentPages(const char* begin, std::int64_t bytes)
{
    const std::int64_t page = sysconf(_SC_PAGESIZE);
    std::vector<unsigned char> states(size_t((bytes + page - 1) / page), 0);
    if (mincore(const_cast<char*>(begin), size_t(bytes), states.data()) != 0)
        return {};
    std::vector<bool> resident;
    for (unsigned char state : states)
        resident.push_back((state & 1) != 0);
    return resident;
}

// The voxels of a slice image that differ from pydicom's modality values of its file.
int differingFromFile(const render::cache::IImage& slice, const QJsonObject& expected)
{
    const QString file = QFileInfo(data::dicom::wadouri::parseImageId(slice.imageId).filePath).fileName();
    const QJsonArray values = expected.value(file).toArray();
    int dims[3] = {0, 0, 0};
    slice.imageData->GetDimensions(dims);
    if (values.size() != dims[0] * dims[1])
        return -1;
    int differing = 0;
    for (int y = 0; y < dims[1]; ++y)
        for (int x = 0; x < dims[0]; ++x)
            differing += slice.imageData->GetScalarComponentAsDouble(x, y, 0, 0) != values.at(y * dims[0] + x).toDouble();
    return differing;
}

} // namespace

// Slices of a laid-out series that the image cache evicts give their pages back while no volume views
// the block, though the other slices keep it: pages that only evicted slices cover leave memory (the
// kernel's own count), pages a live slice shares stay, and so does every page while a volume views the
// block, until the volume goes. The slices left, the volume meanwhile and the evicted slices decoded
// again into their slots hold pydicom's values.
TEST_F(KeptVolumeBlocksTest, SlicesTheImageCacheEvictsGiveTheirPagesBackWhenNoVolumeViewsTheirBlock)
{
    struct Case {
        const char* name;
        int columns;
        int rows;
        bool volumeFirst;
    };
    // 64 x 64 floats: four whole pages a slice. 60 x 50: slices share pages with their neighbours.
    const std::vector<Case> cases = {
        {"whole pages per slice", 64, 64, false},
        {"pages shared between slices", 60, 50, false},
        {"a volume views the block while slices go", 64, 64, true},
        {"pages shared, a volume views the block", 60, 50, true},
    };
    constexpr int kSlices = 12;
    int caseNumber = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        const QString folder = dir.filePath(QStringLiteral("evicted%1").arg(caseNumber++));
        factory::DicomImageOptions options = factory::ctOptions();
        options.columns = c.columns;
        options.rows = c.rows;
        options.rescaleSlope = 0.5;
        const QList<QString> ids = idsOf(factory::writeDicomSeries(
            folder, options, kSlices, 0.0, QStringLiteral("s"), [](int i, factory::DicomImageOptions& o) {
                o.pixelValues.resize(size_t(o.columns) * o.rows);
                for (int p = 0; p < o.columns * o.rows; ++p)
                    o.pixelValues[size_t(p)] = (p * 7 + i * 131) % 4000;
            }));
        QString error;
        const std::optional<QByteArray> json = velmora::test::runPythonFixture(QStringLiteral("modality_values.py"), folder, &error);
        ASSERT_TRUE(json) << error.toStdString();
        const QJsonObject expected = QJsonDocument::fromJson(*json).object();

        const std::shared_ptr<const void> laidOut = velmora::test::resultOnceFinished(
            render::cache::layOutSeriesSlots(ids, data::dicom::loaders::ImageRequestIntent::Prefetch), "the layout");
        ASSERT_TRUE(laidOut);
        prefetch(ids);
        const std::optional<render::cache::LiveSliceSlots> live = render::cache::liveSlotsOfSeries(ids);
        ASSERT_TRUE(live);
        const std::shared_ptr<VoxelBuffer> block = live->block;
        const std::int64_t sliceBytes = live->layout->bytesPerSlice;
        const std::int64_t page = sysconf(_SC_PAGESIZE);
        ASSERT_EQ(block->mappedSize() % page, 0);
        const auto pagesOfSlots = [&](const std::vector<int>& slotIndices) {
            std::vector<bool> any(size_t(block->mappedSize() / page), false);
            for (int k : slotIndices)
                for (std::int64_t p = sliceBytes * k / page; p < (sliceBytes * (k + 1) + page - 1) / page; ++p)
                    any[size_t(p)] = true;
            return any;
        };
        // The layout's order is the files' order here (positions rise with the file number).
        std::vector<int> kept, evicted;
        for (int k = 0; k < kSlices; ++k)
            ((k % 3 == 1) ? kept : evicted).push_back(k);
        for (int k = 0; k < kSlices; ++k)
            ASSERT_EQ(live->layout->offsets.value(ids.at(k)), sliceBytes * k);

        std::vector<bool> before = residentPages(block->data(), block->mappedSize());
        const std::vector<bool> keptPages = pagesOfSlots(kept);
        const std::vector<bool> allPages = pagesOfSlots([] {
            std::vector<int> all(kSlices);
            for (int k = 0; k < kSlices; ++k)
                all[size_t(k)] = k;
            return all;
        }());
        ASSERT_EQ(before.size(), allPages.size());
        for (size_t p = 0; p < allPages.size(); ++p)
            ASSERT_TRUE(!allPages[p] || before[p]) << "page " << p << " of a decoded slice is not in memory";

        std::optional<IImageVolume> volume;
        if (c.volumeFirst) {
            volume = build(QStringLiteral("volume:evicted-") + folder, ids);
            ASSERT_EQ(blockOf(*volume), block);
        }
        letBuildsEnd();
        // The image cache keeps the slices used last: the kept ones are touched after the others.
        for (int k : kept)
            IImageCache::instance().getImage(ids.at(k));
        IImageCache::instance().setMaxCacheSize(sliceBytes * qint64(kept.size()));
        for (int k = 0; k < kSlices; ++k)
            ASSERT_EQ(IImageCache::instance().containsImage(ids.at(k)), k % 3 == 1) << k;

        const auto expectOnlyLiveSlicesResident = [&](const char* step) {
            const std::vector<bool> now = residentPages(block->data(), block->mappedSize());
            int keptMissing = 0, evictedResident = 0;
            for (size_t p = 0; p < allPages.size(); ++p) {
                keptMissing += keptPages[p] && !now[p];
                evictedResident += allPages[p] && !keptPages[p] && now[p];
            }
            EXPECT_EQ(keptMissing, 0) << step << ": pages of live slices were given back";
            EXPECT_EQ(evictedResident, 0) << step << ": pages only evicted slices covered are still in memory";
        };
        if (c.volumeFirst) {
            const std::vector<bool> now = residentPages(block->data(), block->mappedSize());
            int missing = 0;
            for (size_t p = 0; p < allPages.size(); ++p)
                missing += allPages[p] && !now[p];
            EXPECT_EQ(missing, 0) << "pages a volume views were given back";
            for (int z = 0; z < kSlices; ++z) {
                render::cache::IImage planeOfVolume;
                planeOfVolume.imageId = volume->imageIds.at(z);
                planeOfVolume.imageData = vtkSmartPointer<vtkImageData>::New();
                planeOfVolume.imageData->SetExtent(0, c.columns - 1, 0, c.rows - 1, 0, 0);
                planeOfVolume.imageData->AllocateScalars(VTK_FLOAT, 1);
                std::memcpy(planeOfVolume.imageData->GetScalarPointer(), volume->imageData->GetScalarPointer(0, 0, z),
                            size_t(sliceBytes));
                EXPECT_EQ(differingFromFile(planeOfVolume, expected), 0) << "plane " << z << " of the volume";
            }
            volume.reset();
            IImageVolumeCache::instance().removeVolumes({QStringLiteral("volume:evicted-") + folder});
            letBuildsEnd();
        }
        expectOnlyLiveSlicesResident(c.volumeFirst ? "the volume gone" : "slices evicted");
        for (int k : kept) {
            const std::optional<render::cache::IImage> slice = IImageCache::instance().getImage(ids.at(k));
            ASSERT_TRUE(slice);
            EXPECT_EQ(slice->imageData->GetScalarPointer(), static_cast<void*>(block->data() + sliceBytes * k));
            EXPECT_EQ(differingFromFile(*slice, expected), 0) << "slice " << k << " left in the cache";
        }

        // Decoded again: into their slots, written anew.
        IImageCache::instance().setMaxCacheSize(IImageCache::kDefaultMaxCacheSize);
        prefetch(ids);
        for (int k : evicted) {
            const std::optional<render::cache::IImage> slice = IImageCache::instance().getImage(ids.at(k));
            ASSERT_TRUE(slice);
            EXPECT_EQ(slice->imageData->GetScalarPointer(), static_cast<void*>(block->data() + sliceBytes * k))
                << "slice " << k << " decoded again elsewhere than its slot";
            EXPECT_EQ(differingFromFile(*slice, expected), 0) << "slice " << k << " decoded again";
        }
    }
}

// The kernel moves a block's written pages into another: the pages no view of either block covers
// come over with what they hold (no copy, no fresh zeroed page), the donor reads zeros there
// afterwards and stays usable, and pages a view of either block covers stay where they were.
TEST_F(KeptVolumeBlocksTest, WrittenPagesMoveOnlyWhereNoViewOfEitherBlockLies)
{
    const std::int64_t page = sysconf(_SC_PAGESIZE);
    const std::int64_t bytes = 16 * page;
    const auto donor = VoxelBuffer::allocateVolume(bytes, VoxelBuffer::Contents::Overwritten, VoxelBuffer::IdleVolumes::Keep);
    const auto taker = VoxelBuffer::allocateVolume(bytes, VoxelBuffer::Contents::Overwritten, VoxelBuffer::IdleVolumes::Keep);
    for (std::int64_t i = 0; i < bytes; ++i) {
        donor->data()[i] = char(1 + i / page);
        taker->data()[i] = char(100 + i / page);
    }
    // Views: the donor's pages 2-3 (a slice someone shows), the taker's pages 5 and part of 9 (slices
    // decoded there).
    const auto donorView = render::cache::makeVoxelView(donor, 2 * page, VTK_FLOAT, 1, 2 * page / 4);
    const auto takerView = render::cache::makeVoxelView(taker, 5 * page, VTK_FLOAT, 1, page / 4);
    const auto takerPartView = render::cache::makeVoxelView(taker, 9 * page + 100, VTK_FLOAT, 1, 8);
    ASSERT_TRUE(donorView && takerView && takerPartView);
    const void* donorStart = donor->data();
    const void* takerStart = taker->data();

    EXPECT_EQ(taker->takeWrittenPagesFrom(*donor), 12 * page);
    EXPECT_EQ(static_cast<const void*>(donor->data()), donorStart);
    EXPECT_EQ(static_cast<const void*>(taker->data()), takerStart);
    for (std::int64_t p = 0; p < 16; ++p) {
        const bool viewedInDonor = p == 2 || p == 3;
        const bool viewedInTaker = p == 5 || p == 9;
        const char takerHolds = viewedInDonor || viewedInTaker ? char(100 + p) : char(1 + p);
        const char donorHolds = viewedInDonor || viewedInTaker ? char(1 + p) : char(0);
        int takerWrong = 0, donorWrong = 0;
        for (std::int64_t i = p * page; i < (p + 1) * page; ++i) {
            takerWrong += taker->data()[i] != takerHolds;
            donorWrong += donor->data()[i] != donorHolds;
        }
        EXPECT_EQ(takerWrong, 0) << "page " << p << " of the taker";
        EXPECT_EQ(donorWrong, 0) << "page " << p << " of the donor";
    }
    // The donor's moved range is memory again: written and read back.
    std::memset(donor->data(), 7, size_t(page));
    EXPECT_EQ(donor->data()[page - 1], 7);
}

// A series' volume no view shows gives up its block together with the slices only the image cache
// holds when a volume of another series is built and no kept block fits: the new volume is written
// into those pages instead of fresh ones, whether its slots are laid out in a block of their own
// already (a shown stack's, a few slices decoded) or not. A slice of the earlier series still shown
// keeps its pages and its voxels; a volume a label map refers to is not given up; a series whose slices
// are all decoded needs no memory and leaves the earlier one cached. Every voxel is pydicom's.
TEST_F(KeptVolumeBlocksTest, AnIdleSeriesGivesItsWrittenPagesToTheNextVolume)
{
    enum class Next { NotLaidOut, LaidOutAFewSlicesDecoded, AllDecoded };
    struct Case {
        const char* name;
        Next next;
        bool aSliceShown;
        bool inUse;
    };
    const std::vector<Case> cases = {
        {"the next series not laid out", Next::NotLaidOut, false, false},
        {"a slice of the earlier series still shown", Next::NotLaidOut, true, false},
        {"the next series laid out with a few slices decoded", Next::LaidOutAFewSlicesDecoded, false, false},
        {"laid out, a slice of the earlier series still shown", Next::LaidOutAFewSlicesDecoded, true, false},
        {"the earlier volume under a label map", Next::NotLaidOut, false, true},
        {"the next series all decoded", Next::AllDecoded, false, false},
    };
    int caseNumber = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        const QString prefix = QStringLiteral("idle%1").arg(caseNumber++);
        factory::DicomImageOptions options = factory::ctOptions();
        options.columns = 64;
        options.rows = 64;
        options.rescaleSlope = 0.5;
        const auto pattern = [](int offset) {
            return [offset](int i, factory::DicomImageOptions& o) {
                o.pixelValues.resize(size_t(o.columns) * o.rows);
                for (int p = 0; p < o.columns * o.rows; ++p)
                    o.pixelValues[size_t(p)] = (p * 5 + i * 97 + offset) % 4000;
            };
        };
        const QString earlierFolder = dir.filePath(prefix + "earlier");
        const QString nextFolder = dir.filePath(prefix + "next");
        const QList<QString> earlierIds = idsOf(factory::writeDicomSeries(earlierFolder, options, 12, 0.0, "e", pattern(11)));
        const QList<QString> nextIds = idsOf(factory::writeDicomSeries(nextFolder, options, 12, 0.0, "n", pattern(1234)));
        QString error;
        const std::optional<QByteArray> earlierJson =
            velmora::test::runPythonFixture(QStringLiteral("modality_values.py"), earlierFolder, &error);
        ASSERT_TRUE(earlierJson) << error.toStdString();
        const std::optional<QByteArray> nextJson = velmora::test::runPythonFixture(QStringLiteral("modality_values.py"), nextFolder, &error);
        ASSERT_TRUE(nextJson) << error.toStdString();
        const QJsonObject earlierExpected = QJsonDocument::fromJson(*earlierJson).object();
        const QJsonObject nextExpected = QJsonDocument::fromJson(*nextJson).object();

        // The earlier series decoded for its volume (its slices in the volume's block), then left.
        const QString earlierId = QStringLiteral("volume:earlier-") + prefix;
        const void* earlierVoxels = nullptr;
        {
            const IImageVolume earlier = build(earlierId, earlierIds);
            earlierVoxels = earlier.imageData->GetScalarPointer();
        }
        letBuildsEnd();
        if (c.inUse)
            volumes.setVolumesInUse({earlierId});
        std::optional<render::cache::IImage> shown;
        if (c.aSliceShown)
            shown = IImageCache::instance().getImage(earlierIds.at(3));

        std::shared_ptr<const void> laidOut;
        if (c.next != Next::NotLaidOut) {
            laidOut = velmora::test::resultOnceFinished(
                render::cache::layOutSeriesSlots(nextIds, data::dicom::loaders::ImageRequestIntent::Prefetch), "the layout");
            ASSERT_TRUE(laidOut);
            prefetch(c.next == Next::AllDecoded ? nextIds : nextIds.mid(4, 2));
        }
        const std::optional<render::cache::LiveSliceSlots> nextSlots = render::cache::liveSlotsOfSeries(nextIds);

        const IImageVolume next = build(QStringLiteral("volume:next-") + prefix, nextIds);
        const std::shared_ptr<VoxelBuffer> nextBlock = blockOf(next);
        ASSERT_TRUE(nextBlock);
        if (c.next != Next::NotLaidOut) {
            ASSERT_TRUE(nextSlots);
            EXPECT_EQ(nextBlock, nextSlots->block) << "the volume left the block its slices were laid out in";
        }
        const bool givenUp = !c.inUse && c.next != Next::AllDecoded;
        EXPECT_EQ(!volumes.getVolume(earlierId), givenUp) << "the earlier volume given up";
        int earlierCached = 0;
        for (const QString& id : earlierIds)
            earlierCached += IImageCache::instance().containsImage(id);
        EXPECT_EQ(earlierCached, givenUp ? (c.aSliceShown ? 1 : 0) : 12) << "the earlier series' cached slices";
        if (c.next == Next::NotLaidOut)
            EXPECT_EQ(nextBlock->reused(), givenUp) << "the next volume met fresh memory";
        if (!givenUp)
            EXPECT_NE(next.imageData->GetScalarPointer(), earlierVoxels);

        for (int z = 0; z < 12; ++z) {
            render::cache::IImage plane;
            plane.imageId = next.imageIds.at(z);
            plane.imageData = vtkSmartPointer<vtkImageData>::New();
            plane.imageData->SetExtent(0, 63, 0, 63, 0, 0);
            plane.imageData->AllocateScalars(VTK_FLOAT, 1);
            std::memcpy(plane.imageData->GetScalarPointer(), next.imageData->GetScalarPointer(0, 0, z), 64 * 64 * 4);
            EXPECT_EQ(differingFromFile(plane, nextExpected), 0) << "plane " << z << " of the next volume";
        }
        if (shown) {
            EXPECT_EQ(differingFromFile(*shown, earlierExpected), 0) << "the shown slice of the earlier series";
            EXPECT_EQ(shown->imageData->GetScalarPointer(), static_cast<const char*>(earlierVoxels) + 3 * 64 * 64 * 4);
        }
    }
}
