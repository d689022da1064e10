#include "render/cache/create_and_cache_volume.h"

#include "data/dicom/future_utils.h"
#include "data/dicom/image_id.h"
#include "render/cache/iimage_cache.h"
#include "render/cache/iimage_volume_cache.h"
#include "render/cache/image_loader.h"
#include "render/cache/voxel_buffer.h"

#include "support/dicom_factory.h"
#include "support/child_test.h"
#include "support/future_wait.h"
#include "support/python_fixture.h"
#include "common/utils/pool_tasks.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <vtkImageData.h>
#include <vtkMatrix3x3.h>
#include <vtkPointData.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

using render::cache::createAndCacheVolume;
using render::cache::IImageCache;
using render::cache::IImageVolume;
using render::cache::IImageVolumeCache;
namespace factory = velmora::test;

namespace {

using Vec3 = std::array<double, 3>;

Vec3 cross(const Vec3& a, const Vec3& b)
{
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

double dot(const Vec3& a, const Vec3& b)
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

QList<QString> idsOf(const std::vector<factory::DicomFile>& files)
{
    QList<QString> ids;
    for (const auto& file : files)
        ids.append(data::dicom::wadouri::buildFileImageId(file.path, 1));
    return ids;
}

IImageVolume resultOf(const QFuture<IImageVolume>& future)
{
    return velmora::test::resultOnceFinished(future, "the volume build");
}

std::string failureOf(const QFuture<IImageVolume>& future)
{
    if (!velmora::test::waitForFuture(future))
        return "(timed out)";
    try {
        data::dicom::futures::takeResult(future);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no failure)";
}

// The volume and image caches are process-wide: each test starts from cold caches
// at the default limit.
class VolumeBuildTest : public ::testing::Test {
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
        volumes.purgeCache();
        volumes.setMaxCacheSize(IImageVolumeCache::kDefaultMaxCacheSize);
        IImageCache::instance().purgeCache();
    }
    QString folder(const QString& name) const { return dir.filePath(name); }
};

} // namespace

TEST_F(VolumeBuildTest, ShuffledObliqueSeriesBuildsSortedGeometryAndVoxels)
{
    const std::vector<factory::DicomFile> files = factory::writeObliqueSeries(folder("oblique"), 12);
    const QList<QString> ids = idsOf(files);

    // Expected geometry from what was written, not from the viewer's readers.
    const auto& o = *files[0].imageOrientationPatient;
    const Vec3 row = {o[0], o[1], o[2]};
    const Vec3 column = {o[3], o[4], o[5]};
    Vec3 normal = cross(row, column);
    const double length = std::sqrt(dot(normal, normal));
    for (double& v : normal)
        v /= length;
    std::vector<int> byPosition(files.size());
    std::iota(byPosition.begin(), byPosition.end(), 0);
    std::sort(byPosition.begin(), byPosition.end(), [&](int a, int b) {
        return dot(files[size_t(a)].framePositions[0], normal) < dot(files[size_t(b)].framePositions[0], normal);
    });
    QList<QString> expectedIds;
    for (int i : byPosition)
        expectedIds.append(ids[i]);
    const Vec3 expectedOrigin = files[size_t(byPosition.front())].framePositions[0];
    const double expectedGap = (dot(files[size_t(byPosition.back())].framePositions[0], normal)
                                - dot(expectedOrigin, normal))
                               / double(files.size() - 1);

    std::vector<int> shuffled(files.size());
    std::iota(shuffled.begin(), shuffled.end(), 0);
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(12));
    QList<QString> request;
    for (int i : shuffled)
        request.append(ids[i]);
    ASSERT_NE(request, expectedIds);

    const QString volumeId = QStringLiteral("volume:oblique");
    const IImageVolume volume = resultOf(createAndCacheVolume(volumeId, request));

    EXPECT_EQ(volume.volumeId, volumeId);
    EXPECT_EQ(volume.imageIds, expectedIds);
    EXPECT_NEAR(expectedGap, 2.5, 1e-4) << "the factory's slice step";
    const int rows = files[0].rows, columns = files[0].columns, n = int(files.size());
    EXPECT_EQ(volume.dimensions, (std::array<int32_t, 3>{columns, rows, n}));
    const auto& pixelSpacing = *files[0].pixelSpacing; // row spacing, column spacing
    const Vec3 expectedSpacing = {pixelSpacing[1], pixelSpacing[0], expectedGap};
    const Vec3 expectedDirection[3] = {row, column, normal};
    for (int a = 0; a < 3; ++a) {
        EXPECT_NEAR(volume.origin[a], expectedOrigin[size_t(a)], 1e-6) << "origin " << a;
        EXPECT_NEAR(volume.spacing[a], expectedSpacing[size_t(a)], 1e-6) << "spacing " << a;
        EXPECT_NEAR(volume.imageData->GetOrigin()[a], expectedOrigin[size_t(a)], 1e-6);
        EXPECT_NEAR(volume.imageData->GetSpacing()[a], expectedSpacing[size_t(a)], 1e-6);
        for (int c = 0; c < 3; ++c) {
            EXPECT_NEAR(volume.direction[size_t(3 * a + c)], expectedDirection[a][size_t(c)], 1e-5)
                << "direction column " << a << " component " << c;
            EXPECT_NEAR(volume.imageData->GetDirectionMatrix()->GetElement(c, a), expectedDirection[a][size_t(c)], 1e-5);
        }
    }
    // Voxel (i, j, k) in world space is the written position of slice k moved along rows and columns.
    double world[3];
    volume.imageData->TransformIndexToPhysicalPoint(3, 5, 7, world);
    const Vec3& p7 = files[size_t(byPosition[7])].framePositions[0];
    for (int a = 0; a < 3; ++a)
        EXPECT_NEAR(world[a], p7[size_t(a)] + 3 * expectedSpacing[0] * row[size_t(a)] + 5 * expectedSpacing[1] * column[size_t(a)], 1e-4);

    EXPECT_EQ(volume.frameOfReferenceUID, files[0].frameOfReferenceUid);
    EXPECT_EQ(volume.modality, QStringLiteral("CT"));
    ASSERT_TRUE(volume.prescale);
    EXPECT_TRUE(volume.prescale->applied);
    ASSERT_TRUE(volume.prescale->parameters);
    EXPECT_DOUBLE_EQ(volume.prescale->parameters->rescaleIntercept, files[0].rescaleIntercept);

    // Rescaled CT: float voxels holding value * slope + intercept of each source frame.
    ASSERT_EQ(volume.imageData->GetScalarType(), VTK_FLOAT);
    EXPECT_EQ(volume.sizeInBytes, qint64(columns) * rows * n * 4);
    for (int k = 0; k < n; ++k) {
        const factory::DicomFile& file = files[size_t(byPosition[k])];
        const auto image = IImageCache::instance().getImage(expectedIds[k]);
        ASSERT_TRUE(image) << "slice " << k;
        EXPECT_EQ(std::memcmp(volume.imageData->GetScalarPointer(0, 0, k), image->imageData->GetScalarPointer(),
                              size_t(image->sizeInBytes)),
                  0)
            << "slice " << k << " differs from its decoded frame";
        int wrong = 0;
        for (int j = 0; j < rows; ++j)
            for (int i = 0; i < columns; ++i)
                wrong += volume.imageData->GetScalarComponentAsDouble(i, j, k, 0) != file.modalityValueAt(0, j, i);
        EXPECT_EQ(wrong, 0) << "slice " << k;
    }

    const auto cached = volumes.getVolume(volumeId);
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->imageData.Get(), volume.imageData.Get());
    EXPECT_EQ(volumes.getCacheSize(), volume.sizeInBytes);
    EXPECT_FALSE(volumes.getVolumeLoadObject(volumeId));
}

TEST_F(VolumeBuildTest, RequestsShareOneBuildAndThenTheCachedVolume)
{
    const QList<QString> ids = idsOf(factory::writeCtSeries(folder("ct"), 4));
    const QString volumeId = QStringLiteral("volume:shared");

    QFuture<IImageVolume> first = createAndCacheVolume(volumeId, ids);
    EXPECT_FALSE(first.isFinished());
    ASSERT_TRUE(volumes.getVolumeLoadObject(volumeId));
    QFuture<IImageVolume> second = createAndCacheVolume(volumeId, ids);
    // Each requester chains a step of its own to its request, the later one after the earlier:
    // both steps run (on one shared future the later step would cancel the earlier one's).
    const QFuture<int> firstStep = first.then([](const IImageVolume& volume) { return volume.dimensions[2]; });
    const QFuture<int> secondStep = second.then([](const IImageVolume& volume) { return volume.dimensions[2]; });
    const IImageVolume a = resultOf(first);
    const IImageVolume b = resultOf(second);
    EXPECT_EQ(a.imageData.Get(), b.imageData.Get()) << "one build for both requests";
    for (const auto& [step, which] : {std::pair{firstStep, "first"}, std::pair{secondStep, "second"}}) {
        ASSERT_TRUE(velmora::test::waitForFuture(step)) << which;
        EXPECT_FALSE(step.isCanceled()) << "the " << which << " requester's step was dropped";
        EXPECT_EQ(step.resultCount() > 0 ? step.result() : 0, 4) << which;
    }
    EXPECT_EQ(a.dimensions[2], 4);
    EXPECT_FALSE(volumes.getVolumeLoadObject(volumeId));

    // Later requests get the cached volume at once, and it becomes the most recently used.
    const QString other = QStringLiteral("volume:other");
    resultOf(createAndCacheVolume(other, ids));
    volumes.setMaxCacheSize(a.sizeInBytes * 2);
    const QFuture<IImageVolume> third = createAndCacheVolume(volumeId, ids);
    ASSERT_TRUE(third.isFinished());
    EXPECT_EQ(data::dicom::futures::takeResult(third).imageData.Get(), a.imageData.Get());
    IImageVolume filler = a;
    filler.volumeId = QStringLiteral("volume:filler");
    volumes.putVolume(filler);
    EXPECT_TRUE(volumes.getVolume(volumeId));
    EXPECT_FALSE(volumes.getVolume(other));
}

TEST_F(VolumeBuildTest, MismatchedSliceFailsAndLeavesNoBuildRegistered)
{
    struct Case {
        const char* name;
        std::function<void(int, factory::DicomImageOptions&)> perSlice;
    };
    const Case cases[] = {
        // Half of the images of another size: no stack of one size to keep (a single image of
        // another size, a localizer, is left out instead).
        {"another size", [](int i, factory::DicomImageOptions& o) { if (i >= 2) o.rows = 20; }},
        // Without a clear majority of rows the layout cannot tell which is the stack.
        {"three sizes", [](int i, factory::DicomImageOptions& o) { o.rows = 16 + 2 * (i % 3); }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QList<QString> ids = idsOf(factory::writeDicomSeries(folder(QStringLiteral("mismatch%1").arg(n)),
                                                                   factory::ctOptions(), 4, 0.0,
                                                                   QStringLiteral("s"), c.perSlice));
        const QString volumeId = QStringLiteral("volume:mismatch%1").arg(n++);
        EXPECT_EQ(failureOf(createAndCacheVolume(volumeId, ids)), "buildVolumeFromImages: 切片尺寸或标量类型不一致");
        EXPECT_FALSE(volumes.getVolumeLoadObject(volumeId));
        EXPECT_FALSE(volumes.getVolume(volumeId));

        // The next request starts a new build instead of receiving the old failure.
        const QFuture<IImageVolume> retry = createAndCacheVolume(volumeId, ids);
        EXPECT_FALSE(retry.isFinished());
        EXPECT_EQ(failureOf(retry), "buildVolumeFromImages: 切片尺寸或标量类型不一致");
        EXPECT_FALSE(volumes.getVolumeLoadObject(volumeId));
    }

    // One slice without a rescale keeps signed 16-bit values while the others are float: it is left
    // out and counted, as an image of another size is, rather than the whole volume refused.
    const QList<QString> ids = idsOf(factory::writeDicomSeries(
        folder(QStringLiteral("scalar")), factory::ctOptions(), 4, 0.0, QStringLiteral("s"),
        [](int i, factory::DicomImageOptions& o) {
            if (i == 1) {
                o.rescaleIntercept = 0.0;
                o.rescaleSlope = 1.0;
            }
        }));
    const IImageVolume volume = resultOf(createAndCacheVolume(QStringLiteral("volume:scalar"), ids));
    EXPECT_FALSE(volume.imageIds.contains(ids[1]));
    EXPECT_TRUE(volume.resampled) << "the missing slice is blended from its neighbours";
    EXPECT_EQ(volume.leftOutImages, 1);
    EXPECT_EQ(volume.leftOutIdentity.pixelForm, 1);
}

TEST_F(VolumeBuildTest, FailuresKeepTheirOwnMessages)
{
    const QList<QString> ids = idsOf(factory::writeCtSeries(folder("ct"), 3));
    const std::string invalid = "createAndCacheVolume: volumeId 和 imageIds 不能为空";
    for (const auto& [volumeId, list] : {std::pair{QString(), ids}, std::pair{QStringLiteral("volume:none"), QList<QString>{}}}) {
        const QFuture<IImageVolume> future = createAndCacheVolume(volumeId, list);
        EXPECT_TRUE(future.isFinished());
        EXPECT_EQ(failureOf(future), invalid);
    }
    EXPECT_FALSE(volumes.getVolumeLoadObject(QStringLiteral("volume:none")));

    // A slice that cannot be loaded fails the build with the loader's own message.
    const QString missing = data::dicom::wadouri::buildFileImageId(folder("absent.dcm"), 1);
    const QFuture<render::cache::IImage> direct =
        render::cache::loadAndCacheIImage(missing, data::dicom::loaders::ImageRequestIntent::Display);
    ASSERT_TRUE(velmora::test::waitForFuture(direct));
    const std::exception_ptr loadError = data::dicom::futures::failureOf(direct);
    ASSERT_TRUE(loadError);
    std::string loadMessage;
    try {
        std::rethrow_exception(loadError);
    } catch (const std::exception& e) {
        loadMessage = e.what();
    }
    EXPECT_EQ(failureOf(createAndCacheVolume(QStringLiteral("volume:missing"), QList<QString>{ids[0], missing, ids[1]})),
              loadMessage);
    EXPECT_FALSE(volumes.getVolumeLoadObject(QStringLiteral("volume:missing")));

    // Only empty ids: every slice fails at once, before the build could register late.
    const QString blanks = QStringLiteral("volume:blanks");
    EXPECT_EQ(failureOf(createAndCacheVolume(blanks, QList<QString>{QString(), QString()})),
              "loadAndCacheIImage: imageId 不能为空");
    EXPECT_FALSE(volumes.getVolumeLoadObject(blanks));
}

TEST_F(VolumeBuildTest, SingleSliceGivesAVolumeOneSliceDeep)
{
    const auto files = factory::writeCtSeries(folder("one"), 1);
    const IImageVolume volume = resultOf(createAndCacheVolume(QStringLiteral("volume:one"), idsOf(files)));
    EXPECT_EQ(volume.dimensions, (std::array<int32_t, 3>{files[0].columns, files[0].rows, 1}));
    int extent[6];
    volume.imageData->GetExtent(extent);
    EXPECT_EQ(extent[5], 0);
    EXPECT_DOUBLE_EQ(volume.spacing[2], 2.5) << "the slice thickness";
    for (int a = 0; a < 3; ++a)
        EXPECT_DOUBLE_EQ(volume.origin[a], files[0].framePositions[0][size_t(a)]);
}

// Of the volume's own images: an image left out of it (here one of another modality, first in the
// caller's order) never names the volume's modality or frame of reference.
TEST_F(VolumeBuildTest, MetadataComesFromTheFirstImageInTheCallersOrder)
{
    const auto files = factory::writeDicomSeries(
        folder("meta"), factory::ctOptions(), 4, 0.0, QStringLiteral("m"), [](int i, factory::DicomImageOptions& o) {
            o.frameOfReferenceUid = QStringLiteral("1.2.826.0.1.3680043.2.7");
            if (i == 2)
                o.removedTags.push_back(gdcm::Tag(0x0020, 0x0052));
            if (i == 1)
                o.removedTags.push_back(gdcm::Tag(0x0008, 0x0060));
            o.modality = i == 3 ? QStringLiteral("OT") : QStringLiteral("CT");
        });
    const QList<QString> ids = idsOf(files);
    // Caller order top to bottom: the other modality's image first, then one without a frame of
    // reference, then one without a modality.
    const IImageVolume volume = resultOf(
        createAndCacheVolume(QStringLiteral("volume:meta"), QList<QString>{ids[3], ids[2], ids[1], ids[0]}));
    EXPECT_EQ(volume.imageIds, ids.mid(0, 3)) << "sorted bottom to top";
    EXPECT_EQ(volume.leftOutIdentity.modality, 1);
    EXPECT_EQ(volume.frameOfReferenceUID, QStringLiteral("1.2.826.0.1.3680043.2.7"));
    EXPECT_EQ(volume.modality, QStringLiteral("CT"));

    // The same when every image was decoded before (the build takes them from the image cache).
    const QFuture<render::cache::IImage> other =
        render::cache::loadAndCacheIImage(ids[3], data::dicom::loaders::ImageRequestIntent::Display);
    ASSERT_TRUE(velmora::test::waitForFuture(other));
    ASSERT_TRUE(IImageCache::instance().getImage(ids[3]));
    IImageVolumeCache::instance().purgeCache();
    const IImageVolume again = resultOf(
        createAndCacheVolume(QStringLiteral("volume:meta"), QList<QString>{ids[3], ids[2], ids[1], ids[0]}));
    EXPECT_EQ(again.imageIds, ids.mid(0, 3));
    EXPECT_EQ(again.modality, QStringLiteral("CT"));
}

// The volume records the picture its middle image asks for (window, polarity), so the MPR view can
// show it after the image cache has let that image go; the middle image is the middle of the
// volume's sorted images, not of the caller's order.
TEST_F(VolumeBuildTest, TheVolumeRecordsItsMiddleImagesPicture)
{
    const auto files = factory::writeDicomSeries(
        folder("middle"), factory::ctOptions(), 3, 0.0, QStringLiteral("mid"), [](int i, factory::DicomImageOptions& o) {
            o.windowCenter = 100.0 * (i + 1);
            o.windowWidth = 1000.0 * (i + 1);
            o.photometric = i == 1 ? factory::Photometric::Monochrome1 : factory::Photometric::Monochrome2;
        });
    const QList<QString> ids = idsOf(files);
    const IImageVolume volume =
        resultOf(createAndCacheVolume(QStringLiteral("volume:middle"), QList<QString>{ids[2], ids[0], ids[1]}));
    ASSERT_EQ(volume.imageIds, ids);
    ASSERT_TRUE(volume.middleImageDisplay.has_value());
    EXPECT_DOUBLE_EQ(volume.middleImageDisplay->windowCenter, 200.0);
    EXPECT_DOUBLE_EQ(volume.middleImageDisplay->windowWidth, 2000.0);
    EXPECT_TRUE(volume.middleImageDisplay->invert) << "MONOCHROME1";
}

TEST_F(VolumeBuildTest, VolumeAboveTheLimitIsDeliveredButNotCached)
{
    const QList<QString> ids = idsOf(factory::writeCtSeries(folder("big"), 3));
    volumes.setMaxCacheSize(16 * 16 * 4 * 3 - 1);
    const QString volumeId = QStringLiteral("volume:big");
    const IImageVolume volume = resultOf(createAndCacheVolume(volumeId, ids));
    EXPECT_EQ(volume.sizeInBytes, 16 * 16 * 4 * 3);
    EXPECT_EQ(volume.dimensions[2], 3);
    EXPECT_FALSE(volumes.getVolume(volumeId));
    EXPECT_FALSE(volumes.getVolumeLoadObject(volumeId));
    EXPECT_EQ(volumes.getCacheSize(), 0);

    const QFuture<IImageVolume> again = createAndCacheVolume(volumeId, ids);
    EXPECT_FALSE(again.isFinished()) << "built again";
    EXPECT_NE(resultOf(again).imageData.Get(), volume.imageData.Get());
}

TEST_F(VolumeBuildTest, BuildInvalidatedWhileRunningAnswersButDoesNotStore)
{
    const QList<QString> ids = idsOf(factory::writeCtSeries(folder("stale"), 3));
    const std::function<void(IImageVolumeCache&, const QString&)> invalidations[] = {
        [](IImageVolumeCache& cache, const QString& id) { cache.removeVolumes({id}); },
        [](IImageVolumeCache& cache, const QString&) { cache.purgeCache(); },
    };
    int n = 0;
    for (const auto& invalidate : invalidations) {
        SCOPED_TRACE(n);
        const QString volumeId = QStringLiteral("volume:stale%1").arg(n++);
        const QFuture<IImageVolume> old = createAndCacheVolume(volumeId, ids);
        invalidate(volumes, volumeId);
        // A request after the invalidation starts its own build.
        const QFuture<IImageVolume> fresh = createAndCacheVolume(volumeId, ids);
        const IImageVolume oldVolume = resultOf(old);
        const IImageVolume freshVolume = resultOf(fresh);
        EXPECT_EQ(oldVolume.dimensions[2], 3) << "the old build still answers its callers";
        EXPECT_NE(oldVolume.imageData.Get(), freshVolume.imageData.Get());
        const auto cached = volumes.getVolume(volumeId);
        ASSERT_TRUE(cached);
        EXPECT_EQ(cached->imageData.Get(), freshVolume.imageData.Get());
        EXPECT_EQ(volumes.getCacheSize(), freshVolume.sizeInBytes);
        EXPECT_FALSE(volumes.getVolumeLoadObject(volumeId));
        volumes.purgeCache();

        // Invalidated with no new request: nothing is stored at all.
        const QFuture<IImageVolume> lone = createAndCacheVolume(volumeId, ids);
        invalidate(volumes, volumeId);
        EXPECT_EQ(resultOf(lone).dimensions[2], 3);
        EXPECT_FALSE(volumes.getVolume(volumeId));
    }
}

TEST_F(VolumeBuildTest, ShuffledSlicesWithOneFailingLeaveNoHalfWrittenVolume)
{
    // The last slice has no High Bit: its header sorts like the others, its decode fails. (The
    // last: without it the others are still an even stack.)
    constexpr int kFailing = 5;
    const auto files = factory::writeDicomSeries(
        folder("failing"), factory::ctOptions(), 6, 0.0, QStringLiteral("f"),
        [](int i, factory::DicomImageOptions& o) {
            if (i == kFailing)
                o.removedTags.push_back(gdcm::Tag(0x0028, 0x0102));
        });
    const QList<QString> ids = idsOf(files);
    QList<QString> shuffled = ids;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
    ASSERT_NE(shuffled, ids);

    const QString volumeId = QStringLiteral("volume:failing");
    const std::string failure = failureOf(createAndCacheVolume(volumeId, shuffled));
    EXPECT_FALSE(volumes.getVolumeLoadObject(volumeId));
    EXPECT_FALSE(volumes.getVolume(volumeId));
    EXPECT_EQ(volumes.getCacheSize(), 0);

    // The failure is the slice's own, as a plain load of it reports it.
    const QFuture<render::cache::IImage> direct =
        render::cache::loadAndCacheIImage(ids[kFailing], data::dicom::loaders::ImageRequestIntent::Display);
    ASSERT_TRUE(velmora::test::waitForFuture(direct));
    std::string sliceMessage = "(no failure)";
    try {
        data::dicom::futures::takeResult(direct);
    } catch (const std::exception& e) {
        sliceMessage = e.what();
    }
    EXPECT_EQ(failure, sliceMessage);
    EXPECT_NE(sliceMessage, "(no failure)");

    // The other slices stay cached, each with voxels of its own and the right values.
    for (int s = 0; s < int(files.size()); ++s) {
        if (s == kFailing)
            continue;
        const auto image = IImageCache::instance().getImage(ids[s]);
        ASSERT_TRUE(image) << "slice " << s;
        EXPECT_FALSE(render::cache::voxelBufferOf(image->imageData->GetPointData()->GetScalars()))
            << "slice " << s << " still views the failed build's voxel block";
        int wrong = 0;
        for (int j = 0; j < files[size_t(s)].rows; ++j)
            for (int i = 0; i < files[size_t(s)].columns; ++i)
                wrong += image->imageData->GetScalarComponentAsDouble(i, j, 0, 0)
                         != files[size_t(s)].modalityValueAt(0, j, i);
        EXPECT_EQ(wrong, 0) << "slice " << s;
    }

    // Without the failing slice and from cold display images the slices are decoded
    // straight into the volume: each cached slice image views its place in the block.
    QList<QString> good = shuffled;
    good.removeAll(ids[kFailing]);
    IImageCache::instance().purgeCache();
    const IImageVolume volume = resultOf(createAndCacheVolume(volumeId, good));
    ASSERT_EQ(volume.dimensions[2], 5);
    ASSERT_TRUE(render::cache::voxelBufferOf(volume.imageData->GetPointData()->GetScalars()));
    for (int k = 0; k < 5; ++k) {
        const auto image = IImageCache::instance().getImage(volume.imageIds[k]);
        ASSERT_TRUE(image) << "slice " << k;
        EXPECT_EQ(image->imageData->GetScalarPointer(), volume.imageData->GetScalarPointer(0, 0, k)) << "slice " << k;
    }
}

namespace {

constexpr char kBuildAtExitChild[] = "VELMORA_VOLUME_BUILD_AT_EXIT_CHILD";

// The image ids of a regular axial CT series made with pydicom, in its files' order.
QList<QString> pydicomSeries(const QString& folder)
{
    QString error;
    const std::optional<QByteArray> listing =
        velmora::test::runPythonFixture(QStringLiteral("volume_geometry_series.py"), folder, &error, {QStringLiteral("axial")});
    EXPECT_TRUE(listing) << error.toStdString();
    QList<QString> ids;
    if (listing)
        for (const QJsonValue& file :
             QJsonDocument::fromJson(*listing).array().at(0).toObject().value(QStringLiteral("files")).toArray())
            ids.append(data::dicom::wadouri::buildFileImageId(file.toString(), 1));
    return ids;
}

} // namespace

// The program ends while a volume build's answer still waits for the GUI thread's event loop (a
// build of decoded slices, and one still decoding, each with a second requester): it must end,
// not wait forever at its end. Run in a child process that must exit on its own.
TEST(VolumeBuildAtExit, TheProgramEndsWhileABuildsAnswerWaits)
{
    if (qEnvironmentVariableIsSet(kBuildAtExitChild))
        GTEST_SKIP() << "this is the child";
    for (const char* when : {"decoded", "decoding"}) {
        SCOPED_TRACE(when);
        const velmora::test::ChildRun child =
            velmora::test::runChildTests(QStringLiteral("VolumeBuildAtExitChild.*"), kBuildAtExitChild,
                                         QString::fromLatin1(when), int(velmora::test::stateDeadline(120000).remainingTime()));
        const std::string output = child.output.toStdString();
        EXPECT_TRUE(child.ended) << "the program never ended\n" << output;
        if (!child.ended)
            continue;
        EXPECT_EQ(child.status, QProcess::NormalExit) << output;
        EXPECT_EQ(child.exitCode, 0) << output;
        EXPECT_TRUE(child.output.contains("[  PASSED  ] 1 test.")) << output;
        EXPECT_TRUE(child.output.contains("answer waiting")) << output;
    }
}

TEST(VolumeBuildAtExitChild, DISABLED_EndsWithABuildsAnswerWaiting)
{
    if (!qEnvironmentVariableIsSet(kBuildAtExitChild))
        GTEST_SKIP() << "runs in a child process";
    const bool decoded = qEnvironmentVariable(kBuildAtExitChild) == u"decoded";
    static QTemporaryDir dir; // outlives the test: the build may still read its files at exit
    ASSERT_TRUE(dir.isValid());
    const QList<QString> ids = pydicomSeries(dir.filePath(QStringLiteral("series")));
    ASSERT_GT(ids.size(), 3);
    const QString volumeId = QStringLiteral("volume:at-exit");
    if (decoded) {
        // Every slice decoded and cached; the volume itself is not kept.
        resultOf(createAndCacheVolume(volumeId, ids));
        IImageVolumeCache::instance().purgeCache();
        for (const QString& id : ids)
            ASSERT_TRUE(IImageCache::instance().getImage(id)) << "the slices are cached";
    }
    const QFuture<IImageVolume> first = createAndCacheVolume(volumeId, ids);
    const QFuture<IImageVolume> second = createAndCacheVolume(volumeId, ids);
    // The pool's part done; the answer waits for an event loop this thread never turns again.
    ASSERT_TRUE(common::utils::waitForPoolSteps(velmora::test::kShortestStateDeadlineMs));
    EXPECT_FALSE(first.isFinished());
    EXPECT_FALSE(second.isFinished());
    std::fprintf(stderr, "answer waiting\n");
}
