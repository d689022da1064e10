// Lengths measured by the length tool on real viewports, against geometry the test computes
// from what it wrote into the files (position, orientation, spacing), never read back from the
// viewport: stack images of several geometries, an MPR plane of an oblique volume, an image
// without pixel spacing and one calibrated after it is shown; and a gantry-tilted series' MPR
// plane, its beads found on the screen, against the bead places pydicom and numpy give.
#include "annotation_gl_support.h"

#include "render/cache/create_and_cache_volume.h"
#include "support/python_fixture.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QUuid>
#include <QVariantMap>

#include <gdcmAttribute.h>
#include <gdcmItem.h>
#include <gdcmReader.h>
#include <gdcmSequenceOfItems.h>

#include <algorithm>
#include <random>

using namespace render::tools;
using namespace velmora::test::annotationgl;
using velmora::test::DicomFile;
using velmora::test::DicomImageOptions;
namespace sm = render::tools::stateManagement;

namespace {

constexpr QSize kView(300, 300);

// Ultrasound region deltas in centimetres per pixel, written into the file and read back.
constexpr double kRegionDeltaX = 0.05;
constexpr double kRegionDeltaY = 0.04;

void addUltrasoundRegion(gdcm::DataSet& dataSet)
{
    gdcm::Item item;
    item.SetVLToUndefined();
    gdcm::DataSet& nested = item.GetNestedDataSet();
    gdcm::Attribute<0x0018, 0x6024> unitsX{3}; // centimetres
    gdcm::Attribute<0x0018, 0x6026> unitsY{3};
    gdcm::Attribute<0x0018, 0x602c> deltaX{kRegionDeltaX};
    gdcm::Attribute<0x0018, 0x602e> deltaY{kRegionDeltaY};
    nested.Replace(unitsX.GetAsDataElement());
    nested.Replace(unitsY.GetAsDataElement());
    nested.Replace(deltaX.GetAsDataElement());
    nested.Replace(deltaY.GetAsDataElement());
    gdcm::SmartPointer<gdcm::SequenceOfItems> sequence = new gdcm::SequenceOfItems;
    sequence->SetLengthToUndefined();
    sequence->AddItem(item);
    gdcm::DataElement element(gdcm::Tag(0x0018, 0x6011));
    element.SetVR(gdcm::VR::SQ);
    element.SetValue(*sequence);
    element.SetVLToUndefined();
    dataSet.Replace(element);
}

// Millimetres per pixel along x (columns) and y (rows) from the file's first ultrasound region,
// read with GDCM: the deltas are in centimetres.
std::optional<std::array<double, 2>> regionSpacingMillimetres(const QString& path)
{
    gdcm::Reader reader;
    reader.SetFileName(path.toLocal8Bit().constData());
    if (!reader.Read())
        return std::nullopt;
    const gdcm::DataSet& dataSet = reader.GetFile().GetDataSet();
    const gdcm::Tag regions(0x0018, 0x6011);
    if (!dataSet.FindDataElement(regions))
        return std::nullopt;
    auto sequence = dataSet.GetDataElement(regions).GetValueAsSQ();
    if (!sequence || sequence->GetNumberOfItems() < 1)
        return std::nullopt;
    const gdcm::DataSet& item = sequence->GetItem(1).GetNestedDataSet();
    gdcm::Attribute<0x0018, 0x602c> deltaX;
    gdcm::Attribute<0x0018, 0x602e> deltaY;
    deltaX.SetFromDataElement(item.GetDataElement(deltaX.GetTag()));
    deltaY.SetFromDataElement(item.GetDataElement(deltaY.GetTag()));
    return std::array<double, 2>{deltaX.GetValue() * 10.0, deltaY.GetValue() * 10.0};
}

// An oblique CT whose cosines are exact in decimal text (a 3-4-5 rotation about z, then a
// 3-4-5 tilt), so the geometry in the file is orthonormal and a voxel-grid distance equals
// the Euclidean world distance.
DicomImageOptions exactObliqueOptions()
{
    auto o = velmora::test::ctOptions();
    o.imageOrientationPatient = std::array<double, 6>{0.6, 0.8, 0.0, -0.64, 0.48, 0.6};
    o.imageType = {QStringLiteral("ORIGINAL"), QStringLiteral("PRIMARY"), QStringLiteral("OBLIQUE")};
    return o;
}

class LengthMeasurement : public ::testing::Test {
protected:
    void SetUp() override { resetToolState(); }
    void TearDown() override
    {
        resetToolState();
        runRenderPasses();
    }

    // Draws a line from world point p to world point q on the viewport with the pointer.
    void drawLine(Viewport* viewport, const Vec3& p, const Vec3& q)
    {
        const auto from = viewport->worldToCanvas(p);
        const auto to = viewport->worldToCanvas(q);
        ASSERT_TRUE(from && to);
        pointer.send(Pointer::Kind::Down, viewport->id(), *from, p);
        pointer.send(Pointer::Kind::Drag, viewport->id(), *to, q);
        pointer.send(Pointer::Kind::Up, viewport->id(), *to, q);
        runRenderPasses();
    }

    static QVariantMap statsOn(const std::shared_ptr<sm::Annotation>& annotation, const Viewport* viewport)
    {
        return annotation->cachedStats.value(viewport->getViewReferenceId()).toMap();
    }

    QTemporaryDir directory;
    Pointer pointer;
};

} // namespace

TEST_F(LengthMeasurement, StackImagesInMillimetresOrPixels)
{
    struct Case {
        const char* name;
        std::function<DicomImageOptions()> options;
        bool calibrateFromRegion; // calibration set after the image is shown
        QString unit;
    };
    const std::vector<Case> cases{
        {"anisotropic axial CT", [] { return velmora::test::ctOptions(); }, false, "mm"},
        {"oblique CT", exactObliqueOptions, false, "mm"},
        {"no pixel spacing",
         [] {
             auto o = velmora::test::ctOptions();
             o.pixelSpacing.reset();
             return o;
         },
         false, "px"},
        {"ultrasound calibrated after it is shown",
         [] {
             auto o = velmora::test::ctOptions();
             o.modality = QStringLiteral("US");
             o.pixelSpacing.reset();
             o.editDataSet = addUltrasoundRegion;
             return o;
         },
         true, "mm"},
    };
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        resetToolState();
        auto options = k.options();
        options.rows = 40;
        options.columns = 32;
        const DicomFile file =
            velmora::test::writeDicomImage(directory.path(), QStringLiteral("image%1.dcm").arg(n++), options);
        ShownStack view(QStringLiteral("length-stack"), RenderViewportType::Stack, kView);
        ToolGroupGuard group(QStringLiteral("length-g"), QStringLiteral("Length"), {view.viewportId});
        ASSERT_TRUE(showStackImage(*view.get(), imageIdOf(file)));

        // Voxel centres (3, 4) and (27, 35); their world points from the file's geometry.
        const Vec3 p = voxelWorld(file, 3, 4);
        const Vec3 q = voxelWorld(file, 27, 35);
        double expected = distance(p, q);
        if (k.calibrateFromRegion) {
            const auto spacing = regionSpacingMillimetres(file.path);
            ASSERT_TRUE(spacing);
            view->setCalibration(render::core::IImageCalibration{(*spacing)[1], (*spacing)[0], std::nullopt, {}});
            expected = std::hypot(24 * (*spacing)[0], 31 * (*spacing)[1]);
        }
        drawLine(view.get(), p, q);
        const auto lines = sm::getAnnotations(QStringLiteral("Length"), view->getFrameOfReferenceUID());
        ASSERT_EQ(lines.size(), 1);
        const QVariantMap stats = statsOn(lines.front(), view.get());
        ASSERT_TRUE(stats.contains(QStringLiteral("length")));
        EXPECT_NEAR(stats.value(QStringLiteral("length")).toDouble(), expected, 1e-6);
        EXPECT_EQ(stats.value(QStringLiteral("unit")).toString(), k.unit);
        EXPECT_EQ(stats.size(), 2);
    }
}

TEST_F(LengthMeasurement, MprPlaneOfShuffledObliqueSlicesAndOneEntryPerView)
{
    auto first = exactObliqueOptions();
    first.rows = 24;
    first.columns = 20;
    const std::vector<DicomFile> files = velmora::test::writeDicomSeries(directory.path(), first, 6, 2.5);
    QList<QString> ids;
    for (const DicomFile& file : files)
        ids.append(imageIdOf(file));
    QList<QString> shuffled = ids;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
    // Of this run's files: the volume cache outlives the test, and a run repeated in one process
    // would otherwise be handed the volume of the files the last run wrote.
    const QString volumeId = QStringLiteral("lengthtest:oblique:") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    auto future = render::cache::createAndCacheVolume(volumeId, shuffled);
    ASSERT_TRUE(velmora::test::waitForFuture(future));

    ShownVolume mpr(QStringLiteral("length-mpr"), RenderViewportType::Volume, kView);
    ShownStack stack(QStringLiteral("length-stack-2"), RenderViewportType::Stack, kView);
    ToolGroupGuard group(QStringLiteral("length-g"), QStringLiteral("Length"), {mpr.viewportId, stack.viewportId});
    mpr->setOrientation(render::cache::VolumeOrientation::Axial);
    mpr->setVolumes({render::cache::VolumeInput{volumeId}});
    ASSERT_TRUE(velmora::test::waitUntil([&] { return mpr->getImageData().has_value(); }, 20000));

    // Two points in the shown plane, away from its centre, chosen with the camera's axes.
    const auto camera = *mpr->getCamera();
    const Vec3& f = camera.focalPoint;
    const Vec3& up = camera.viewUp;
    const Vec3& n = camera.viewPlaneNormal;
    const Vec3 right{up[1] * n[2] - up[2] * n[1], up[2] * n[0] - up[0] * n[2], up[0] * n[1] - up[1] * n[0]};
    auto inPlane = [&](double r, double u) {
        return Vec3{f[0] + r * right[0] + u * up[0], f[1] + r * right[1] + u * up[1], f[2] + r * right[2] + u * up[2]};
    };
    const Vec3 p = inPlane(-4.0, 3.0);
    const Vec3 q = inPlane(5.5, -2.25);
    drawLine(mpr.get(), p, q);
    auto lines = sm::getAnnotations(QStringLiteral("Length"), mpr->getFrameOfReferenceUID());
    ASSERT_EQ(lines.size(), 1);
    QVariantMap stats = statsOn(lines.front(), mpr.get());
    EXPECT_NEAR(stats.value(QStringLiteral("length")).toDouble(), distance(p, q), 1e-6);
    EXPECT_EQ(stats.value(QStringLiteral("unit")).toString(), QStringLiteral("mm"));
    sm::removeAllAnnotations();

    // A line on one slice shown by a stack viewport and by the MPR view of the same slice.
    const DicomFile& slice = files[2];
    ASSERT_TRUE(showStackImage(*stack.get(), imageIdOf(slice)));
    auto mprCamera = *mpr->getCamera();
    const Vec3 s = voxelWorld(slice, 8, 8);
    mprCamera.viewPlaneNormal = stack->getCamera()->viewPlaneNormal;
    mprCamera.viewUp = stack->getCamera()->viewUp;
    for (int r = 0; r < 3; ++r) {
        mprCamera.position[r] = s[r] + mprCamera.viewPlaneNormal[r] * 100.0;
        mprCamera.focalPoint[r] = s[r];
    }
    mpr->setCamera(mprCamera);
    const Vec3 a = voxelWorld(slice, 2, 3);
    const Vec3 b = voxelWorld(slice, 12, 14);
    drawLine(stack.get(), a, b);
    lines = sm::getAnnotations(QStringLiteral("Length"), stack->getFrameOfReferenceUID());
    ASSERT_EQ(lines.size(), 1);
    const auto& cached = lines.front()->cachedStats;
    EXPECT_EQ(cached.size(), 2);
    for (const Viewport* view : {static_cast<const Viewport*>(stack.get()), static_cast<const Viewport*>(mpr.get())}) {
        SCOPED_TRACE(view->id().toStdString());
        ASSERT_TRUE(cached.contains(view->getViewReferenceId()));
        EXPECT_NEAR(statsOn(lines.front(), view).value(QStringLiteral("length")).toDouble(), distance(a, b), 1e-6);
    }
}

// A 15 degree gantry-tilted CT (pydicom, beads at known places): its MPR view, cut through two
// beads, shows each bead where the files put it, and a Length drawn with the pointer between the
// two blobs on the screen reads the files' distance within half the smallest voxel size.
TEST_F(LengthMeasurement, MprLengthBetweenTwoBeadsOfATiltedSeriesIsTheFilesDistance)
{
    QString error;
    const std::optional<QByteArray> listing = velmora::test::runPythonFixture(
        QStringLiteral("volume_geometry_series.py"), directory.filePath(QStringLiteral("tilt15")), &error,
        {QStringLiteral("tilt15")});
    ASSERT_TRUE(listing) << error.toStdString();
    const QJsonObject series = QJsonDocument::fromJson(*listing).array().at(0).toObject();
    QList<QString> ids;
    for (const QJsonValue& path : series.value("files").toArray())
        ids.append(data::dicom::wadouri::buildFileImageId(path.toString(), 1));
    std::vector<Vec3> beads;
    for (const QJsonValue& bead : series.value("fileBeads").toArray()) {
        const QJsonArray b = bead.toArray();
        beads.push_back({b.at(0).toDouble(), b.at(1).toDouble(), b.at(2).toDouble()});
    }
    ASSERT_GE(beads.size(), 2u);
    // Of this run's files: the volume cache outlives the test, and a run repeated in one process
    // would otherwise be handed the volume of the files the last run wrote.
    const QString volumeId = QStringLiteral("lengthtest:tilt15:") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    const auto volume = velmora::test::resultOnceFinished(render::cache::createAndCacheVolume(volumeId, ids), "the volume");
    ASSERT_TRUE(volume.tiltCorrected);

    ShownVolume mpr(QStringLiteral("length-tilt-mpr"), RenderViewportType::Volume, kView);
    ToolGroupGuard group(QStringLiteral("length-tilt"), QStringLiteral("Length"), {mpr.viewportId});
    mpr->setVolumes({render::cache::VolumeInput{volumeId}});
    ASSERT_TRUE(velmora::test::waitUntil([&] { return mpr->getImageData().has_value(); }, 20000));

    // The plane through both beads, the line between them upright on the screen.
    const Vec3& a = beads[0];
    const Vec3& b = beads[1];
    const auto unit = [](Vec3 v) {
        const double length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        return Vec3{v[0] / length, v[1] / length, v[2] / length};
    };
    const Vec3 up = unit({b[0] - a[0], b[1] - a[1], b[2] - a[2]});
    const Vec3 normal = unit({0.0, up[2], -up[1]}); // up × (1, 0, 0)
    auto camera = *mpr->getCamera();
    camera.viewUp = up;
    camera.viewPlaneNormal = normal;
    for (int r = 0; r < 3; ++r) {
        camera.focalPoint[r] = (a[r] + b[r]) / 2.0;
        camera.position[r] = camera.focalPoint[r] + normal[r] * 100.0;
    }
    mpr->setCamera(camera);
    runRenderPasses();

    // Each bead's blob on the screen: the brightness-weighted centre of the pixels within 8 mm of
    // where the view maps the files' bead (the other bead is 18 mm away, blobs are 12 mm wide).
    const QImage frame = mpr->grabFramebuffer();
    ASSERT_FALSE(frame.isNull());
    const auto blob = [&](const Vec3& bead) { return beadOnScreen(*mpr.get(), frame, bead, up); };
    const auto from = blob(a);
    const auto to = blob(b);
    ASSERT_TRUE(from && to) << "a bead is missing from the plane";
    const auto p = mpr->canvasToWorld(*from);
    const auto q = mpr->canvasToWorld(*to);
    ASSERT_TRUE(p && q);
    drawLine(mpr.get(), *p, *q);
    const auto lines = sm::getAnnotations(QStringLiteral("Length"), mpr->getFrameOfReferenceUID());
    ASSERT_EQ(lines.size(), 1);
    const double half = 0.5 * std::min({volume.spacing[0], volume.spacing[1], volume.spacing[2]});
    EXPECT_NEAR(statsOn(lines.front(), mpr.get()).value(QStringLiteral("length")).toDouble(), distance(a, b), half);
    // Each blob where the files put its bead.
    EXPECT_LE(distance(*p, a), half);
    EXPECT_LE(distance(*q, b), half);
}
