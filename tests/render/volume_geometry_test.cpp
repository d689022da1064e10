// The volume of a series puts every voxel where the files place its image: plain stacks as
// controls, gantry-tilted series, uneven spacing, a missing slice, a repeated position,
// localizers, images without a usable place, far images, two stations, two temporal positions,
// enhanced MR phases and echoes in a non-uniform frame order, images of another patient, study,
// frame of reference, modality, echo, phase or b-value (in a gap of the others, sharing or
// continuing their positions, as frames of one file), and series that make no volume,
// each made with pydicom, its beads measured in the built volume against the bead centres numpy
// reads from the files themselves.

#include "render/cache/create_and_cache_volume.h"

#include "data/dicom/image_id.h"
#include "render/cache/iimage_cache.h"
#include "render/cache/iimage_volume_cache.h"
#include "render/cache/volume_input.h"
#include "render/cache/voxel_buffer.h"
#include "services/language_service.h"
#include "ui/volume_notice.h"

#include "support/future_wait.h"
#include "support/python_fixture.h"

#include <gtest/gtest.h>

#include <QFile>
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
#include <map>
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
    QString failure;      // why: "noMajority", "noPlace", "onePosition"
    int leftOutUnplaced = 0;
    int leftOutFar = 0;
    int missingStretches = 0;
    std::vector<double> planes;  // the volume's images' positions along their normal
    std::vector<Vec3> beads;     // where the phantom put them
    std::vector<Vec3> fileBeads; // where the files' own pixels and geometry put them
    render::cache::LeftOutByIdentity identity;
    // Planes along the normal and what the volume holds there, as numpy finds it from the files.
    std::vector<std::pair<double, QString>> gapSlices;
    std::optional<double> oddAbove; // the images left out are plates at least this bright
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

double lowestVoxel(const IImageVolume& volume)
{
    double lowest = std::numeric_limits<double>::infinity();
    const auto& d = volume.dimensions;
    for (int k = 0; k < d[2]; ++k)
        for (int j = 0; j < d[1]; ++j)
            for (int i = 0; i < d[0]; ++i)
                lowest = std::min(lowest, volume.imageData->GetScalarComponentAsDouble(i, j, k, 0));
    return lowest;
}

// The weighted centre of the voxels within `window` mm of `near`, each voxel placed through the
// volume's own origin, spacing and direction; nothing when no bead is there.
std::optional<Vec3> beadCentre(const IImageVolume& volume, const Vec3& near, double window)
{
    vtkImageData* data = volume.imageData;
    const double lowest = lowestVoxel(volume);
    const auto& d = volume.dimensions;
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
            const QJsonArray files = o.value("files").toArray();
            const QJsonArray frames = o.value("frames").toArray();
            for (qsizetype f = 0; f < files.size(); ++f)
                for (int frame = 1; frame <= frames.at(f).toInt(1); ++frame)
                    c.imageIds.append(data::dicom::wadouri::buildFileImageId(files.at(f).toString(), frame));
            c.leftOut = o.value("leftOut").toInt();
            c.failure = o.value("failure").toString();
            c.leftOutUnplaced = o.value("leftOutUnplaced").toInt();
            c.leftOutFar = o.value("leftOutFar").toInt();
            c.missingStretches = o.value("missingStretches").toInt();
            for (const QJsonValue& plane : o.value("planes").toArray())
                c.planes.push_back(plane.toDouble());
            c.resampled = o.value("resampled").toBool();
            c.tilted = o.value("tilted").toBool();
            c.refused = o.value("refused").toBool();
            for (const QJsonValue& b : o.value("beads").toArray())
                c.beads.push_back(vec3(b));
            for (const QJsonValue& b : o.value("fileBeads").toArray())
                c.fileBeads.push_back(vec3(b));
            const QJsonObject identity = o.value("identity").toObject();
            c.identity.study = identity.value("study").toInt();
            c.identity.frame = identity.value("frame").toInt();
            c.identity.modality = identity.value("modality").toInt();
            c.identity.echo = identity.value("echo").toInt();
            c.identity.phase = identity.value("phase").toInt();
            c.identity.bValue = identity.value("bValue").toInt();
            c.identity.pixelForm = identity.value("pixelForm").toInt();
            for (const QJsonValue& g : o.value("gapSlices").toArray())
                c.gapSlices.push_back({g.toObject().value("along").toDouble(), g.toObject().value("file").toString()});
            if (o.value("oddAbove").isDouble())
                c.oddAbove = o.value("oddAbove").toDouble();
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
        EXPECT_EQ(volume.leftOutUnplaced, c.leftOutUnplaced);
        EXPECT_EQ(volume.leftOutFar, c.leftOutFar);
        EXPECT_EQ(volume.leftOutIdentity, c.identity)
            << "study " << volume.leftOutIdentity.study << ", frame " << volume.leftOutIdentity.frame << ", modality "
            << volume.leftOutIdentity.modality << ", echo " << volume.leftOutIdentity.echo << ", phase "
            << volume.leftOutIdentity.phase << ", b-value " << volume.leftOutIdentity.bValue << ", pixels "
            << volume.leftOutIdentity.pixelForm;
        EXPECT_EQ(int(volume.missingStretches.size()), c.missingStretches);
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
    for (const QString& name :
         {QStringLiteral("axial"), QStringLiteral("sagittal"), QStringLiteral("oblique"), QStringLiteral("jitter"),
          QStringLiteral("duplicate"), QStringLiteral("localizer-first"), QStringLiteral("localizer-last"),
          QStringLiteral("localizer-size"), QStringLiteral("unplaced"), QStringLiteral("phases"),
          QStringLiteral("far-km"), QStringLiteral("unplaced-first"), QStringLiteral("unplaced-middle"),
          QStringLiteral("unplaced-last"), QStringLiteral("unoriented-middle"), QStringLiteral("zero-orientation-first"),
          QStringLiteral("spacing-zero-middle"), QStringLiteral("spacing-huge-last"),
          QStringLiteral("position-1e308-middle"), QStringLiteral("position-nan-first"),
          QStringLiteral("mr-phases-mixed"), QStringLiteral("mr-echoes-mixed"), QStringLiteral("gap-echo-unsaid"),
          QStringLiteral("other-patient-shared"), QStringLiteral("other-patient-continuing"),
          QStringLiteral("dwi-directions"), QStringLiteral("modality-tie")}) {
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

// One phase makes the volume whatever the frame order: single images with a top-level temporal
// position, and enhanced MR frames whose temporal position or echo is in their own functional
// group, the later one listed first at every second position.
TEST_F(VolumeGeometryTest, OnlyTheFirstPhaseMakesTheVolumeInAnyFrameOrder)
{
    for (const auto& [name, slices] : {std::pair{QStringLiteral("phases"), 15}, std::pair{QStringLiteral("mr-phases-mixed"), 20},
                                       std::pair{QStringLiteral("mr-echoes-mixed"), 20}}) {
        SCOPED_TRACE(name.toStdString());
        reset();
        const SeriesCase& c = named(name);
        const IImageVolume volume = build(c);
        ASSERT_TRUE(volume.imageData);
        EXPECT_EQ(volume.dimensions[2], slices);
        // The second phase's beads, 8 mm to the side, are nowhere in the volume.
        for (const Vec3& bead : c.beads)
            EXPECT_FALSE(beadCentre(volume, Vec3{bead[0] + 8.0, bead[1], bead[2]}, 2.5).has_value());
    }
}

// Series that make no volume are refused with what is wrong with them: two planes of one size in
// equal numbers (as two series stored under one UID), images none of which has a usable position,
// orientation or pixel spacing (absent, not finite, 1e308 mm, all zero, negative, 1e-9 mm), and
// images all at one position or a nanometre apart.
TEST_F(VolumeGeometryTest, SeriesWithoutAStackAreRefusedForWhatTheyAre)
{
    const std::map<QString, const char*> reasons = {{QStringLiteral("noMajority"), render::cache::kSliceLayoutNoMajority},
                                                    {QStringLiteral("noPlace"), render::cache::kSliceLayoutNoPlace},
                                                    {QStringLiteral("onePosition"), render::cache::kSliceLayoutOnePosition}};
    int refused = 0;
    for (const SeriesCase& c : cases) {
        if (!c.refused)
            continue;
        SCOPED_TRACE(c.name.toStdString());
        ++refused;
        reset();
        ASSERT_TRUE(reasons.count(c.failure)) << c.failure.toStdString();
        const auto future = render::cache::createAndCacheVolume(render::cache::seriesVolumeId(c.name), c.imageIds);
        ASSERT_TRUE(velmora::test::waitForFuture(future, 60000));
        QString reason;
        try {
            data::dicom::futures::takeResult(future, c.name);
        } catch (const std::exception& error) {
            reason = QString::fromUtf8(error.what());
        }
        EXPECT_EQ(reason.toStdString(), std::string(reasons.at(c.failure)));
    }
    EXPECT_EQ(refused, 10);
}

// No grid slice shows a picture where no image is near: a slice farther than one slice gap from
// every image (in a gap between stations, before a far image) holds one value, the volume's
// lowest; gaps of up to two missing slices are bridged.
TEST_F(VolumeGeometryTest, NoSliceFartherThanASliceGapFromAnImageShowsData)
{
    int emptySlices = 0;
    for (const SeriesCase& c : cases) {
        if (c.refused)
            continue;
        SCOPED_TRACE(c.name.toStdString());
        reset();
        const IImageVolume volume = build(c);
        ASSERT_TRUE(volume.imageData);
        const Vec3 normal{volume.direction[6], volume.direction[7], volume.direction[8]};
        const double originAlong = normal[0] * volume.origin[0] + normal[1] * volume.origin[1] + normal[2] * volume.origin[2];
        const auto& d = volume.dimensions;
        const double lowest = lowestVoxel(volume);
        int empty = 0;
        for (int k = 0; k < d[2]; ++k) {
            const double along = originAlong + k * volume.spacing[2];
            double nearest = std::numeric_limits<double>::infinity();
            for (const double plane : c.planes)
                nearest = std::min(nearest, std::abs(plane - along));
            if (nearest <= volume.spacing[2] * (1.0 + 1e-6))
                continue;
            ++empty;
            for (int j = 0; j < d[1]; ++j)
                for (int i = 0; i < d[0]; ++i)
                    ASSERT_EQ(volume.imageData->GetScalarComponentAsDouble(i, j, k, 0), lowest)
                        << "slice " << k << " at " << along << " mm, " << nearest << " mm from an image";
        }
        EXPECT_EQ(empty > 0, c.missingStretches > 0) << empty << " empty slices";
        emptySlices += empty;
    }
    EXPECT_GT(emptySlices, 0);
}

// Every image of a series with a far one is placed on the series' own 1 mm grid (the far one too,
// the stretch between them empty); one a kilometre away is left out rather than stretching it.
TEST_F(VolumeGeometryTest, AFarImageNeverCoarsensTheGrid)
{
    for (const auto& [name, slices] : {std::pair{QStringLiteral("far"), 301}, std::pair{QStringLiteral("far-km"), 59},
                                       std::pair{QStringLiteral("stations"), 120}}) {
        SCOPED_TRACE(name.toStdString());
        reset();
        const IImageVolume volume = build(named(name));
        ASSERT_TRUE(volume.imageData);
        EXPECT_NEAR(volume.spacing[2], 1.0, 1e-9);
        EXPECT_EQ(volume.dimensions[2], slices);
    }
    reset();
    const IImageVolume stations = build(named(QStringLiteral("stations")));
    ASSERT_EQ(stations.missingStretches.size(), 1u);
    EXPECT_NEAR(stations.missingStretches[0][0], 49.0, 1e-6);
    EXPECT_NEAR(stations.missingStretches[0][1], 70.0, 1e-6);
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

// An image of another patient, study, frame of reference, modality, echo, phase or b-value, or whose
// pixels the volume's block cannot hold beside the others' (colour among grey, stored values among
// rescaled ones; the whole volume was refused for it before), is never a slice of the volume,
// wherever it lies: where it fills the one missing slice of the others, the
// volume holds there what numpy blends from the neighbouring images of the files; where it shares or
// continues their positions, their own images. None of its pixels (a bright plate) reaches the
// volume, and the notice line says how many were left out and why, in every language.
TEST_F(VolumeGeometryTest, AnImageOfAnotherKindIsLeftOutWhereverItLies)
{
    // Each reason's English sentence, singular and plural.
    using Identity = render::cache::LeftOutByIdentity;
    const std::vector<std::tuple<int Identity::*, const char*, const char*, const char*>> reasons = {
        {&Identity::study, "volume.notice.leftOutStudy", "belongs to another patient or study and is",
         "belong to another patient or study and are"},
        {&Identity::frame, "volume.notice.leftOutFrame", "lies in another frame of reference and is",
         "lie in another frame of reference and are"},
        {&Identity::modality, "volume.notice.leftOutModality", "is of another modality and is",
         "are of another modality and are"},
        {&Identity::echo, "volume.notice.leftOutEcho", "belongs to another echo and is", "belong to another echo and are"},
        {&Identity::phase, "volume.notice.leftOutPhase", "belongs to another phase and is",
         "belong to another phase and are"},
        {&Identity::bValue, "volume.notice.leftOutBValue", "has another b-value and is", "have another b-value and are"},
        {&Identity::pixelForm, "volume.notice.leftOutPixelForm",
         "stores its pixels in another form (colour, bit depth or scaling) and is",
         "store their pixels in another form (colour, bit depth or scaling) and are"}};
    auto& language = services::LanguageService::instance();
    int checkedSlices = 0;
    int withIdentity = 0;
    for (const SeriesCase& c : cases) {
        if (c.refused || (c.gapSlices.empty() && !c.oddAbove))
            continue;
        SCOPED_TRACE(c.name.toStdString());
        reset();
        const IImageVolume volume = build(c);
        ASSERT_TRUE(volume.imageData);
        EXPECT_EQ(volume.leftOutIdentity, c.identity);

        const Vec3 normal{volume.direction[6], volume.direction[7], volume.direction[8]};
        const double originAlong = normal[0] * volume.origin[0] + normal[1] * volume.origin[1] + normal[2] * volume.origin[2];
        const auto& d = volume.dimensions;
        for (const auto& [along, file] : c.gapSlices) {
            const int k = int(std::lround((along - originAlong) / volume.spacing[2]));
            ASSERT_GE(k, 0);
            ASSERT_LT(k, d[2]);
            ASSERT_NEAR(originAlong + k * volume.spacing[2], along, 1e-3) << "no grid slice at " << along << " mm";
            QFile expectedFile(file);
            ASSERT_TRUE(expectedFile.open(QIODevice::ReadOnly)) << file.toStdString();
            const QByteArray bytes = expectedFile.readAll();
            ASSERT_EQ(bytes.size(), qsizetype(sizeof(float)) * d[0] * d[1]) << "a plain axial grid of the images' size";
            const auto* expected = reinterpret_cast<const float*>(bytes.constData());
            for (int j = 0; j < d[1]; ++j)
                for (int i = 0; i < d[0]; ++i)
                    ASSERT_NEAR(volume.imageData->GetScalarComponentAsDouble(i, j, k, 0), expected[j * d[0] + i], 0.51)
                        << "voxel " << i << ", " << j << " of the slice at " << along << " mm";
            ++checkedSlices;
        }
        if (c.oddAbove) {
            double highest = -std::numeric_limits<double>::infinity();
            for (int k = 0; k < d[2]; ++k)
                for (int j = 0; j < d[1]; ++j)
                    for (int i = 0; i < d[0]; ++i)
                        highest = std::max(highest, volume.imageData->GetScalarComponentAsDouble(i, j, k, 0));
            EXPECT_LT(highest, *c.oddAbove) << "an odd image's pixels are in the volume";
        }

        if (c.identity.total() == 0)
            continue;
        ++withIdentity;
        language.applyConfiguredLanguage(QStringLiteral("en"));
        const QString english = volumeNoticeText(volume);
        for (const auto& [count, key, one, many] : reasons) {
            const int n = c.identity.*count;
            const std::string sentence = std::to_string(n) + (n == 1 ? " image of this series " : " images of this series ")
                                         + (n == 1 ? one : many) + " not in the volume.";
            EXPECT_EQ(english.contains(QString::fromStdString(sentence)), n > 0)
                << sentence << " in: " << english.toStdString();
        }
        EXPECT_FALSE(english.contains(QStringLiteral("are not in the volume (")))
            << "counted among the other reasons too: " << english.toStdString();
        for (const auto& option : services::LanguageService::languageOptions()) {
            if (option.code == QStringLiteral("auto"))
                continue;
            language.applyConfiguredLanguage(option.code);
            const QString notice = volumeNoticeText(volume);
            for (const auto& [count, key, one, many] : reasons) {
                const int n = c.identity.*count;
                if (n == 0)
                    continue;
                const QString sentence = language.countText(QString::fromLatin1(key), n);
                EXPECT_FALSE(sentence.startsWith(QStringLiteral("volume.")) || sentence.contains(u'%'))
                    << option.code.toStdString() << ": " << sentence.toStdString();
                EXPECT_TRUE(sentence.contains(QString::number(n))) << option.code.toStdString();
                EXPECT_TRUE(notice.contains(sentence)) << option.code.toStdString() << ": " << notice.toStdString();
            }
        }
        language.applyConfiguredLanguage(QStringLiteral("en"));
    }
    EXPECT_GE(withIdentity, 17);
    EXPECT_GE(checkedSlices, 20);
}
