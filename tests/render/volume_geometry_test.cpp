// The volume of a series puts every voxel where the files place its image: plain stacks as
// controls, gantry-tilted series, uneven spacing, a missing slice, a repeated position,
// localizers, an image without a position, two temporal positions and two planes in equal
// numbers, each made with pydicom, its beads measured in the
// built volume against the bead centres numpy reads from the files themselves.

#include "render/cache/create_and_cache_volume.h"

#include "data/dicom/image_id.h"
#include "render/cache/iimage_cache.h"
#include "render/cache/iimage_volume_cache.h"
#include "render/cache/volume_input.h"
#include "render/cache/voxel_buffer.h"

#include "support/future_wait.h"
#include "support/python_fixture.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QTemporaryDir>

#include <vtkImageData.h>
#include <vtkMatrix3x3.h>
#include <vtkPointData.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

using render::cache::IImageVolume;
using render::cache::IImageVolumeCache;

namespace {

using Vec3 = std::array<double, 3>;

struct SeriesCase {
    QString name;
    QList<QString> imageIds;
    int leftOut = 0;
    bool resampled = false;
    bool tilted = false;
    bool refused = false; // no volume can be built of it
    std::vector<Vec3> beads;     // where the phantom put them
    std::vector<Vec3> fileBeads; // where the files' own pixels and geometry put them
};

Vec3 vec3(const QJsonValue& value)
{
    const QJsonArray a = value.toArray();
    return {a.at(0).toDouble(), a.at(1).toDouble(), a.at(2).toDouble()};
}

double distance(const Vec3& a, const Vec3& b)
{
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

// The weighted centre of the voxels within `window` mm of `near`, each voxel placed through the
// volume's own origin, spacing and direction; nothing when no bead is there.
std::optional<Vec3> beadCentre(const IImageVolume& volume, const Vec3& near, double window)
{
    vtkImageData* data = volume.imageData;
    double lowest = std::numeric_limits<double>::infinity();
    const auto& d = volume.dimensions;
    for (int k = 0; k < d[2]; ++k)
        for (int j = 0; j < d[1]; ++j)
            for (int i = 0; i < d[0]; ++i)
                lowest = std::min(lowest, data->GetScalarComponentAsDouble(i, j, k, 0));
    Vec3 sum{0, 0, 0};
    double weight = 0.0;
    for (int k = 0; k < d[2]; ++k) {
        for (int j = 0; j < d[1]; ++j) {
            for (int i = 0; i < d[0]; ++i) {
                const double step[3] = {i * volume.spacing[0], j * volume.spacing[1], k * volume.spacing[2]};
                Vec3 p = volume.origin;
                for (int axis = 0; axis < 3; ++axis)
                    for (int r = 0; r < 3; ++r)
                        p[size_t(r)] += volume.direction[size_t(axis * 3 + r)] * step[axis];
                if (distance(p, near) >= window)
                    continue;
                const double w = data->GetScalarComponentAsDouble(i, j, k, 0) - lowest;
                for (int r = 0; r < 3; ++r)
                    sum[size_t(r)] += w * p[size_t(r)];
                weight += w;
            }
        }
    }
    if (weight < 1000.0) // a bead's peak alone is 2000 above air
        return std::nullopt;
    return Vec3{sum[0] / weight, sum[1] / weight, sum[2] / weight};
}

class VolumeGeometryTest : public ::testing::Test {
protected:
    static inline std::unique_ptr<QTemporaryDir> dir;
    static inline std::vector<SeriesCase> cases;
    static inline QString fixtureError;

    static void SetUpTestSuite()
    {
        dir = std::make_unique<QTemporaryDir>();
        const std::optional<QByteArray> listing =
            velmora::test::runPythonFixture(QStringLiteral("volume_geometry_series.py"), dir->path(), &fixtureError);
        if (!listing)
            return;
        for (const QJsonValue& entry : QJsonDocument::fromJson(*listing).array()) {
            const QJsonObject o = entry.toObject();
            SeriesCase c;
            c.name = o.value("name").toString();
            for (const QJsonValue& file : o.value("files").toArray())
                c.imageIds.append(data::dicom::wadouri::buildFileImageId(file.toString(), 1));
            c.leftOut = o.value("leftOut").toInt();
            c.resampled = o.value("resampled").toBool();
            c.tilted = o.value("tilted").toBool();
            c.refused = o.value("refused").toBool();
            for (const QJsonValue& b : o.value("beads").toArray())
                c.beads.push_back(vec3(b));
            for (const QJsonValue& b : o.value("fileBeads").toArray())
                c.fileBeads.push_back(vec3(b));
            cases.push_back(c);
        }
    }
    static void TearDownTestSuite() { dir.reset(); }

    void SetUp() override
    {
        ASSERT_FALSE(cases.empty()) << fixtureError.toStdString();
        reset();
    }
    void TearDown() override { reset(); }
    static void reset()
    {
        IImageVolumeCache::instance().purgeCache();
        render::cache::IImageCache::instance().purgeCache();
    }

    static const SeriesCase& named(const QString& name)
    {
        const auto it = std::find_if(cases.begin(), cases.end(), [&](const SeriesCase& c) { return c.name == name; });
        EXPECT_NE(it, cases.end()) << name.toStdString();
        return *it;
    }

    static IImageVolume build(const SeriesCase& c)
    {
        return velmora::test::resultOnceFinished(
            render::cache::createAndCacheVolume(render::cache::seriesVolumeId(c.name), c.imageIds), "the volume build");
    }
};

} // namespace

TEST_F(VolumeGeometryTest, EveryBeadLiesWhereTheFilesPutIt)
{
    for (const SeriesCase& c : cases) {
        if (c.refused)
            continue;
        SCOPED_TRACE(c.name.toStdString());
        reset();
        const IImageVolume volume = build(c);
        ASSERT_TRUE(volume.imageData);

        // The grid is what the volume says it is: a regular orthogonal box.
        double vtkSpacing[3];
        volume.imageData->GetSpacing(vtkSpacing);
        double vtkOrigin[3];
        volume.imageData->GetOrigin(vtkOrigin);
        int dims[3];
        volume.imageData->GetDimensions(dims);
        for (int i = 0; i < 3; ++i) {
            EXPECT_DOUBLE_EQ(vtkSpacing[i], volume.spacing[size_t(i)]);
            EXPECT_DOUBLE_EQ(vtkOrigin[i], volume.origin[size_t(i)]);
            EXPECT_EQ(dims[i], volume.dimensions[size_t(i)]);
            for (int r = 0; r < 3; ++r)
                EXPECT_NEAR(volume.imageData->GetDirectionMatrix()->GetElement(r, i),
                            volume.direction[size_t(i * 3 + r)], 1e-12);
        }
        for (int a = 0; a < 3; ++a)
            for (int b = a + 1; b < 3; ++b) {
                double product = 0.0;
                for (int r = 0; r < 3; ++r)
                    product += volume.direction[size_t(a * 3 + r)] * volume.direction[size_t(b * 3 + r)];
                EXPECT_NEAR(product, 0.0, 1e-9) << "axes " << a << " and " << b;
            }
        EXPECT_EQ(int(volume.imageIds.size()), volume.dimensions[2]);
        EXPECT_EQ(volume.leftOutImages, c.leftOut);
        EXPECT_EQ(volume.resampled, c.resampled);
        EXPECT_EQ(volume.tiltCorrected, c.tilted);

        const double tolerance =
            0.5 * std::min({volume.spacing[0], volume.spacing[1], volume.spacing[2]});
        std::vector<Vec3> measured;
        for (size_t b = 0; b < c.beads.size(); ++b) {
            const std::optional<Vec3> centre = beadCentre(volume, c.beads[b], 5.0);
            ASSERT_TRUE(centre) << "no bead near bead " << b;
            EXPECT_LE(distance(*centre, c.fileBeads[b]), tolerance)
                << "bead " << b << " at " << (*centre)[0] << ", " << (*centre)[1] << ", " << (*centre)[2]
                << "; the files put it at " << c.fileBeads[b][0] << ", " << c.fileBeads[b][1] << ", "
                << c.fileBeads[b][2];
            measured.push_back(*centre);
        }
        // A Length between two beads is the distance the files give.
        for (size_t b = 1; b < measured.size(); ++b)
            EXPECT_NEAR(distance(measured[0], measured[b]), distance(c.fileBeads[0], c.fileBeads[b]), tolerance)
                << "beads 0 and " << b;
    }
}

TEST_F(VolumeGeometryTest, PlainStacksKeepTheirImagesAsSlices)
{
    // Controls and series whose extra images are left out: the volume is the stack of the
    // remaining images, slice k being image k's own pixels.
    for (const QString& name : {QStringLiteral("axial"), QStringLiteral("sagittal"), QStringLiteral("oblique"),
                                QStringLiteral("jitter"), QStringLiteral("duplicate"), QStringLiteral("localizer-first"),
                                QStringLiteral("localizer-last"), QStringLiteral("localizer-size"),
                                QStringLiteral("unplaced"), QStringLiteral("phases")}) {
        SCOPED_TRACE(name.toStdString());
        reset();
        const SeriesCase& c = named(name);
        const IImageVolume volume = build(c);
        ASSERT_TRUE(volume.imageData);
        EXPECT_FALSE(volume.resampled);
        EXPECT_EQ(int(volume.imageIds.size()) + c.leftOut, int(QSet<QString>(c.imageIds.begin(), c.imageIds.end()).size()));
        const std::optional<render::cache::IImage> middle =
            render::cache::IImageCache::instance().getImage(volume.imageIds.at(volume.imageIds.size() / 2));
        ASSERT_TRUE(middle && middle->imageData);
        const int k = int(volume.imageIds.size() / 2);
        for (int j = 0; j < volume.dimensions[1]; j += 7)
            for (int i = 0; i < volume.dimensions[0]; i += 5)
                ASSERT_EQ(volume.imageData->GetScalarComponentAsDouble(i, j, k, 0),
                          middle->imageData->GetScalarComponentAsDouble(i, j, 0, 0))
                    << i << ", " << j;
    }
}

TEST_F(VolumeGeometryTest, OnlyTheFirstTemporalPositionMakesTheVolume)
{
    const SeriesCase& c = named(QStringLiteral("phases"));
    const IImageVolume volume = build(c);
    ASSERT_TRUE(volume.imageData);
    EXPECT_EQ(volume.dimensions[2], 15);
    // The second phase's beads, 8 mm to the side, are nowhere in the volume.
    for (const Vec3& bead : c.beads)
        EXPECT_FALSE(beadCentre(volume, Vec3{bead[0] + 8.0, bead[1], bead[2]}, 2.5).has_value());
}

// Two planes of one size in equal numbers (as two series stored under one UID): neither is the
// series' stack, and the build says that rather than that the images differ in size.
TEST_F(VolumeGeometryTest, TwoPlanesInEqualNumbersAreRefusedForWhatTheyAre)
{
    const SeriesCase& c = named(QStringLiteral("two-planes"));
    ASSERT_TRUE(c.refused);
    const auto future = render::cache::createAndCacheVolume(render::cache::seriesVolumeId(c.name), c.imageIds);
    ASSERT_TRUE(velmora::test::waitForFuture(future, 60000));
    QString reason;
    try {
        data::dicom::futures::takeResult(future, c.name);
    } catch (const std::exception& error) {
        reason = QString::fromUtf8(error.what());
    }
    EXPECT_EQ(reason.toStdString(), std::string(render::cache::kSliceLayoutNoMajority));
}

TEST_F(VolumeGeometryTest, UnevenStacksDecodeTheImagesOnTheGridIntoTheVolume)
{
    // Every image of these series lies on a slice of the resampled grid: it is decoded straight
    // into that slice (the cached image views the volume's voxels, which are its own), and only the
    // slices in the gap are blended.
    for (const auto& [name, blended] : {std::pair{QStringLiteral("gap"), 2}, std::pair{QStringLiteral("missing"), 1}}) {
        SCOPED_TRACE(name.toStdString());
        reset();
        const SeriesCase& c = named(name);
        const IImageVolume volume = build(c);
        ASSERT_TRUE(volume.imageData);
        ASSERT_TRUE(volume.resampled);
        const QSet<QString> distinct(c.imageIds.begin(), c.imageIds.end());
        EXPECT_EQ(volume.dimensions[2], int(distinct.size()) + blended);
        const auto block = render::cache::voxelBufferOf(volume.imageData->GetPointData()->GetScalars());
        ASSERT_TRUE(block);
        int inPlace = 0;
        for (int k = 0; k < volume.dimensions[2]; ++k) {
            const std::optional<render::cache::IImage> image =
                render::cache::IImageCache::instance().getImage(volume.imageIds.at(k));
            ASSERT_TRUE(image && image->imageData);
            if (image->imageData->GetScalarPointer() != volume.imageData->GetScalarPointer(0, 0, k))
                continue; // a blended slice names its nearest image
            ++inPlace;
            EXPECT_EQ(render::cache::voxelBufferOf(image->imageData->GetPointData()->GetScalars()), block);
        }
        EXPECT_EQ(inPlace, int(distinct.size()));
    }
}

TEST_F(VolumeGeometryTest, TiltedImagesShareOneBlockBesideTheGrid)
{
    // No image of a tilted series is a grid slice: all of them are decoded into one block of their
    // own (not the volume's), which the cached images keep.
    const SeriesCase& c = named(QStringLiteral("tilt15"));
    const IImageVolume volume = build(c);
    ASSERT_TRUE(volume.imageData);
    ASSERT_TRUE(volume.tiltCorrected);
    const auto grid = render::cache::voxelBufferOf(volume.imageData->GetPointData()->GetScalars());
    std::shared_ptr<render::cache::VoxelBuffer> images;
    for (const QString& imageId : QSet<QString>(c.imageIds.begin(), c.imageIds.end())) {
        const std::optional<render::cache::IImage> image = render::cache::IImageCache::instance().getImage(imageId);
        ASSERT_TRUE(image && image->imageData);
        const auto block = render::cache::voxelBufferOf(image->imageData->GetPointData()->GetScalars());
        ASSERT_TRUE(block);
        EXPECT_NE(block, grid);
        if (!images)
            images = block;
        EXPECT_EQ(block, images);
    }
}
