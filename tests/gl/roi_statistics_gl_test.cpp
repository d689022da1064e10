// Circle, ellipse and rectangle regions drawn with the pointer on real viewports; their pixel
// statistics checked against numpy (Debian's python3) over the same mask, computed from the
// geometry and voxel values the test wrote into the files, never read back from the viewport.
#include "annotation_gl_support.h"
#include "roi_numpy.h"

#include "render/cache/create_and_cache_volume.h"
#include "render/tools/circle_roi_tool.h"
#include "render/tools/elliptical_roi_tool.h"
#include "render/tools/rectangle_roi_tool.h"
#include "services/metadata_service.h"
#include "support/pydicom_suv.h"
#include "support/render_fixtures.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QVariantMap>

#include <cmath>
#include <limits>
#include <numbers>
#include <tuple>

using namespace render::tools;
using namespace velmora::test::annotationgl;
using velmora::test::DicomFile;
using velmora::test::DicomImageOptions;
namespace sm = render::tools::stateManagement;

namespace {

// In the volume test, the canvas point (160, 160) used to read the plane's axes is the middle of
// this size.
constexpr QSize kView(320, 320);

// One list serves both as the tools each group is given and as the order in which draw() looks for
// the new annotation, so a name toolFor() returns has to be in it.
const QList<QString> kRoiTools{QStringLiteral("CircleROI"), QStringLiteral("EllipticalROI"),
                               QStringLiteral("RectangleROI")};

// SetUp() calls this before each test, on the registry that the whole process shares through
// instance().
void registerRoiTools()
{
    auto& registry = ToolRegistry::instance();
    registry.addTool<CircleROITool>();
    registry.addTool<EllipticalROITool>();
    registry.addTool<RectangleROITool>();
}

// Steps from a along b by s; a negative s steps backwards, which is how draw() reaches the first
// corner of a rectangle. With a unit b, s is a distance in the units of a.
Vec3 add(const Vec3& a, const Vec3& b, double s = 1.0) { return {a[0] + s * b[0], a[1] + s * b[1], a[2] + s * b[2]}; }
// The order matters: right x down gives the normal, (1,0,0) x (0,1,0) = (0,0,1), and swapping the
// arguments flips its sign.
Vec3 crossOf(const Vec3& a, const Vec3& b)
{
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// Tool state and annotations live in process-wide singletons, so the fixture resets them on both
// sides of a test. The tests share one pattern: describe the shapes, get the expected numbers from
// one Python run, then draw each shape and compare the statistics cached on its annotation.
class RoiStatistics : public ::testing::Test {
protected:
    void SetUp() override
    {
        registerRoiTools();
        resetToolState();
    }
    void TearDown() override
    {
        resetToolState();
        runRenderPasses();
    }

    // Draws the shape with the pointer: the circle from its centre to a point right of it, the
    // ellipse from its centre to the corner of its box, the rectangle corner to corner.
    std::shared_ptr<sm::Annotation> draw(Viewport* viewport, const Shape& shape)
    {
        // These defaults serve the circle and also the "point" kind, whose a is 0, so that its
        // press and release fall on the same spot.
        Vec3 from = shape.centre;
        Vec3 to = add(shape.centre, shape.right, shape.a);
        if (shape.kind == QStringLiteral("ellipse")) {
            // `to` already lies a to the right of the centre, so adding b downwards reaches the
            // lower right corner of the ellipse's box.
            to = add(to, shape.down, shape.b);
        } else if (shape.kind == QStringLiteral("rect")) {
            from = add(add(shape.centre, shape.right, -shape.a), shape.down, -shape.b);
            to = add(add(shape.centre, shape.right, shape.a), shape.down, shape.b);
        }
        // The projection depends on what the viewport shows, so the image or plane has to be set
        // before draw() is called. A point that cannot be projected gives a null annotation, which
        // the callers assert on.
        const auto p = viewport->worldToCanvas(from);
        const auto q = viewport->worldToCanvas(to);
        if (!p || !q)
            return {};
        // Each event carries both the canvas point and the exact world point it came from. The
        // release repeats the position of the drag, so the shape's size is settled by the drag
        // alone.
        pointer.send(Pointer::Kind::Down, viewport->id(), *p, from);
        pointer.send(Pointer::Kind::Drag, viewport->id(), *q, to);
        pointer.send(Pointer::Kind::Up, viewport->id(), *q, to);
        // The passes must run before the annotation is handed back, because the callers read its
        // cached statistics straight away.
        runRenderPasses();
        // The first annotation found wins, whichever tool made it. Callers therefore clear the old
        // ones before each row: a circle left from an earlier row would be found before a new
        // rectangle, since CircleROI is searched first.
        for (const QString& name : kRoiTools) {
            const auto found = sm::getAnnotations(name, viewport->getFrameOfReferenceUID());
            if (!found.isEmpty())
                return found.front();
        }
        return {};
    }

    // Holds the generated DICOM files and is also the folder handed to the numpy run. It belongs
    // to the fixture, so it outlives the viewports and guards that are local to a test body.
    QTemporaryDir directory;
    Pointer pointer;
};

// "circle" and "point" both end at CircleROI, a point being a circle drawn with radius 0.
QString toolFor(const QString& kind)
{
    if (kind == QStringLiteral("ellipse"))
        return QStringLiteral("EllipticalROI");
    if (kind == QStringLiteral("rect"))
        return QStringLiteral("RectangleROI");
    return QStringLiteral("CircleROI");
}

// Here a and b are half extents, not full sides: a rectangle with a = 5.03 and b = 7.11 measures
// 10.06 by 14.22, giving 143.0532. A circle uses a alone, so 7.13 gives about 159.71.
double expectedArea(const Shape& s)
{
    if (s.kind == QStringLiteral("rect"))
        return 4.0 * s.a * s.b;
    if (s.kind == QStringLiteral("ellipse"))
        return std::numbers::pi * s.a * s.b;
    if (s.kind == QStringLiteral("point"))
        return 0.0;
    return std::numbers::pi * s.a * s.a;
}

// Compares one region's cached statistics with the reference. The area is that of the drawn
// geometry, not a count of voxels, so it is checked in full even for a region that lies partly or
// wholly off the image.
void expectAgreement(const QVariantMap& stats, const Shape& shape, const NumpyStats& expected, const QString& unit)
{
    // The tolerance is relative, with a floor of 1e-6 so that an expected area of 0 still has some
    // room.
    EXPECT_NEAR(stats.value("area").toDouble(), expectedArea(shape), 1e-6 * std::max(1.0, expectedArea(shape)));
    EXPECT_EQ(stats.value("areaUnit").toString(), unit + QStringLiteral("2"));
    // With no voxel inside, the mean must be absent altogether, not 0, and there is nothing
    // further to compare.
    if (expected.count == 0) {
        EXPECT_FALSE(stats.contains("mean"));
        return;
    }
    ASSERT_TRUE(stats.contains("mean"));
    const double tolerance = 1e-9 * std::max(1.0, std::abs(expected.mean));
    EXPECT_NEAR(stats.value("mean").toDouble(), expected.mean, tolerance);
    EXPECT_NEAR(stats.value("stdDev").toDouble(), expected.std, 1e-9 * std::max(1.0, expected.std));
    // Minimum and maximum are single voxel values picked out, not sums that gather rounding, so
    // they have to match exactly.
    EXPECT_EQ(stats.value("min").toDouble(), expected.min);
    EXPECT_EQ(stats.value("max").toDouble(), expected.max);
}

} // namespace

TEST_F(RoiStatistics, StackImagesAgainstNumpy)
{
    if (!numpyAvailable())
        GTEST_SKIP() << "python3 cannot import numpy: install python3-numpy to run the numpy comparison";
    auto oblique = [] {
        auto o = velmora::test::ctOptions();
        // Both directions have length 1 (0.36 + 0.64, and 0.4096 + 0.2304 + 0.36) and their dot
        // product is -0.384 + 0.384 = 0. That matters because shape.a and shape.b are multiplied
        // by them as lengths. The normal comes to (0.48, -0.36, 0.8), so the plane is tilted
        // against all three axes.
        o.imageOrientationPatient = std::array<double, 6>{0.6, 0.8, 0.0, -0.64, 0.48, 0.6};
        return o;
    };
    auto noSpacing = [] {
        auto o = velmora::test::ctOptions();
        // Without the spacing, sizes are counted in pixels, so the cases that use this give their
        // radii in pixels and expect the unit "px".
        o.pixelSpacing.reset();
        return o;
    };
    struct Case {
        const char* name;
        std::function<DicomImageOptions()> options;
        QString kind;
        double ci, cj; // centre, continuous voxel index (column, row)
        double a, b;   // mm (px without spacing)
        QString unit;
    };
    // Radii and boxes are chosen so no voxel centre lies on an edge.
    const std::vector<Case> cases{
        {"circle, anisotropic CT", [] { return velmora::test::ctOptions(); }, "circle", 15.3, 19.1, 7.13, 0, "mm"},
        {"ellipse, anisotropic CT", [] { return velmora::test::ctOptions(); }, "ellipse", 14.2, 20.3, 6.07, 9.13, "mm"},
        {"rectangle, anisotropic CT", [] { return velmora::test::ctOptions(); }, "rect", 16.1, 18.2, 5.03, 7.11, "mm"},
        {"circle, oblique CT", oblique, "circle", 15.3, 19.1, 7.13, 0, "mm"},
        {"ellipse, oblique CT", oblique, "ellipse", 14.2, 20.3, 6.07, 9.13, "mm"},
        {"rectangle, oblique CT", oblique, "rect", 16.1, 18.2, 5.03, 7.11, "mm"},
        {"circle partly outside", [] { return velmora::test::ctOptions(); }, "circle", 1.2, 2.3, 6.11, 0, "mm"},
        {"ellipse partly outside", [] { return velmora::test::ctOptions(); }, "ellipse", 30.7, 38.4, 4.07, 5.13, "mm"},
        {"rectangle partly outside", [] { return velmora::test::ctOptions(); }, "rect", 0.4, 20.2, 3.03, 4.11, "mm"},
        {"circle wholly outside", [] { return velmora::test::ctOptions(); }, "circle", -30.3, 19.1, 5.13, 0, "mm"},
        {"rectangle wholly outside", [] { return velmora::test::ctOptions(); }, "rect", 15.3, 90.1, 3.03, 4.11, "mm"},
        {"circle of radius 0", [] { return velmora::test::ctOptions(); }, "point", 7.2, 9.3, 0, 0, "mm"},
        {"circle without pixel spacing", noSpacing, "circle", 15.3, 19.1, 9.13, 0, "px"},
        {"ellipse without pixel spacing", noSpacing, "ellipse", 14.2, 20.3, 7.07, 11.13, "px"},
        {"rectangle without pixel spacing", noSpacing, "rect", 16.1, 18.2, 6.03, 8.11, "px"},
    };
    // Every case's file and shape first, so that one run of numpy answers them all.
    std::vector<DicomFile> files;
    std::vector<Shape> shapes;
    // files, shapes, jobs and the expectations that come back run parallel to cases: index n means
    // the same row in each, so every loop has to keep the table's order.
    QJsonArray jobs;
    for (const Case& k : cases) {
        auto options = k.options();
        // Columns run 0 to 31 and rows 0 to 39, and the table's "outside" rows rely on it: (30.7,
        // 38.4) sits at the last corner, while column -30.3 and row 90.1 are far beyond the edge.
        options.rows = 40;
        options.columns = 32;
        // files grows by one per case, so the seeds run from 11 to 25 and the names from roi0.dcm
        // to roi14.dcm. No two rows share a seed or overwrite each other's file.
        options.patternSeed = 11 + int(files.size());
        const DicomFile file = velmora::test::writeDicomImage(
            directory.path(), QStringLiteral("roi%1.dcm").arg(files.size()), options);
        // The first three values point along a row, towards higher columns, and the last three
        // down a column, as DICOM defines them; they become the shape's right and down.
        const auto& iop = *file.imageOrientationPatient;
        Shape shape;
        shape.kind = k.kind;
        shape.centre = voxelWorld(file, k.ci, k.cj);
        shape.right = {iop[0], iop[1], iop[2]};
        shape.down = {iop[3], iop[4], iop[5]};
        shape.normal = crossOf(shape.right, shape.down);
        shape.a = k.a;
        // A circle gets b = a, so both half extents are filled in even though the table gives it b
        // = 0.
        shape.b = k.kind == QStringLiteral("rect") || k.kind == QStringLiteral("ellipse") ? k.b : k.a;
        jobs.append(numpyJob({file}, shape));
        files.push_back(file);
        shapes.push_back(shape);
    }
    const std::vector<NumpyStats> expectations = numpyStatsOf(directory.path(), jobs);
    // The loop below indexes expectations by case number, so a short answer has to stop the test
    // here.
    ASSERT_EQ(expectations.size(), cases.size());
    // One viewport for every row, each row's file shown in it in turn: a window of its own per row
    // would only add its start.
    ShownStack view(QStringLiteral("roi-stack"), RenderViewportType::Stack, kView);
    ToolGroupGuard group(QStringLiteral("roi-g"), kRoiTools.front(), {view.viewportId}, kRoiTools);
    for (std::size_t n = 0; n < cases.size(); ++n) {
        const Case& k = cases[n];
        const DicomFile& file = files[n];
        const Shape& shape = shapes[n];
        const NumpyStats& expected = expectations[n];
        SCOPED_TRACE(k.name);
        // Removes the previous row's annotation, which draw() could otherwise return in place of
        // the new one. The tool is activated after the reset, not before it.
        resetToolState();
        group.activateOnly(toolFor(k.kind));
        ASSERT_TRUE(showStackImage(*view.get(), imageIdOf(file)));
        const auto annotation = draw(view.get(), shape);
        ASSERT_TRUE(annotation);
        // Statistics are stored per view reference, so the key is asked of the viewport while this
        // row's image is still showing.
        const QVariantMap stats = annotation->cachedStats.value(view->getViewReferenceId()).toMap();
        // A circle of radius 0 has no area but still takes in one voxel. Its deviation is
        // therefore 0, and expectAgreement() goes on to check the mean, minimum and maximum
        // against that voxel.
        if (k.kind == QStringLiteral("point")) {
            EXPECT_EQ(expected.count, 1);
            EXPECT_TRUE(stats.value("isEmptyArea").toBool());
            EXPECT_EQ(stats.value("stdDev").toDouble(), 0.0);
        }
        if (k.kind == QStringLiteral("circle")) {
            EXPECT_NEAR(stats.value("radius").toDouble(), k.a, 1e-6);
            // For the radius 7.13 this expects about 44.80.
            EXPECT_NEAR(stats.value("perimeter").toDouble(), 2.0 * std::numbers::pi * k.a, 1e-6);
        }
        // Stops a row from passing for lack of voxels: expectAgreement() checks little more than
        // the area when the count is 0, so just the two rows named here may have none. The names
        // must match the table's text exactly.
        EXPECT_EQ(expected.count > 0, k.name != std::string("circle wholly outside") &&
                                          k.name != std::string("rectangle wholly outside"));
        expectAgreement(stats, shape, expected, k.unit);
    }
}

// The same comparison on a plane cut through a volume built from eight slices, where the region's
// voxels come from several files at once instead of from one image.
TEST_F(RoiStatistics, MprPlaneAgainstNumpy)
{
    if (!numpyAvailable())
        GTEST_SKIP() << "python3 cannot import numpy: install python3-numpy to run the numpy comparison";
    auto first = velmora::test::ctOptions();
    first.rows = 24;
    first.columns = 20;
    const std::vector<DicomFile> files = velmora::test::writeDicomSeries(directory.path(), first, 8, 2.5);
    QList<QString> ids;
    for (const DicomFile& file : files)
        ids.append(imageIdOf(file));
    const QString volumeId = QStringLiteral("roitest:mpr");
    auto future = render::cache::createAndCacheVolume(volumeId, ids);
    // The volume is waited for before a viewport is asked to show a plane through it.
    ASSERT_TRUE(velmora::test::waitForFuture(future));

    ShownVolume mpr(QStringLiteral("roi-mpr"), RenderViewportType::Volume, kView);
    ToolGroupGuard group(QStringLiteral("roi-g"), QStringLiteral("CircleROI"), {mpr.viewportId}, kRoiTools);
    // The sagittal plane through a column of voxel centres; the circle's centre between them.
    const Vec3 onColumn = voxelWorld(files[3], 9, 11);
    ASSERT_TRUE(showPlaneThrough(*mpr.get(), volumeId, render::cache::VolumeOrientation::Sagittal, onColumn));
    // Three neighbouring canvas points give the on-screen directions of the plane: one pixel to
    // the right and one pixel down from the centre. draw() moves the pointer along these, so the
    // shape has to be described in them too.
    const auto frameOrigin = mpr->canvasToWorld(QPointF(160, 160));
    const auto frameX = mpr->canvasToWorld(QPointF(161, 160));
    const auto frameY = mpr->canvasToWorld(QPointF(160, 161));
    ASSERT_TRUE(frameOrigin && frameX && frameY);
    auto unit = [](const Vec3& a, const Vec3& b) {
        // Scaling to length 1 removes the zoom, leaving a direction along which millimetres can be
        // stepped.
        Vec3 d{b[0] - a[0], b[1] - a[1], b[2] - a[2]};
        const double l = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        return Vec3{d[0] / l, d[1] / l, d[2] / l};
    };
    Shape shape;
    shape.right = unit(*frameOrigin, *frameX);
    shape.down = unit(*frameOrigin, *frameY);
    // For this sagittal plane the normal lies along x, whatever its sign, so the half thickness
    // set next comes to 0.5 x 0.6 = 0.3 mm. The plane runs through voxel centres and the
    // neighbouring columns are 0.6 mm away, so one column alone falls within it.
    shape.normal = crossOf(shape.right, shape.down);
    // Half the volume's spacing along the normal: the columns lie 0.6 mm apart along x.
    shape.halfSlice = 0.5 * std::sqrt(std::pow(shape.normal[0] * 0.6, 2) + std::pow(shape.normal[1] * 0.8, 2) +
                                      std::pow(shape.normal[2] * 2.5, 2));
    // Both steps lie in the plane, so the centre stays on the sagittal cut while moving off the
    // voxel centre it started from.
    shape.centre = add(add(onColumn, shape.right, 0.37), shape.down, 0.41);
    const std::vector<std::pair<QString, std::array<double, 2>>> rows{
        {"circle", {4.13, 0}}, {"ellipse", {3.07, 6.11}}, {"rect", {4.03, 3.11}}};
    std::vector<Shape> shapes;
    QJsonArray jobs;
    for (const auto& [kind, size] : rows) {
        // One Shape is reused and copied into the list for each row: the axes, centre and half
        // thickness stay, while the kind and both half extents are set afresh each time.
        shape.kind = kind;
        shape.a = size[0];
        shape.b = kind == QStringLiteral("circle") ? size[0] : size[1];
        shapes.push_back(shape);
        // The whole series goes into the job, because a sagittal plane crosses every slice.
        jobs.append(numpyJob(files, shape));
    }
    const std::vector<NumpyStats> expectations = numpyStatsOf(directory.path(), jobs);
    ASSERT_EQ(expectations.size(), rows.size());
    for (std::size_t n = 0; n < rows.size(); ++n) {
        SCOPED_TRACE(rows[n].first.toStdString());
        // Clears the last row's shape so that draw() finds the new one.
        sm::removeAllAnnotations();
        for (const QString& name : kRoiTools)
            group.group->setToolPassive(name);
        // The other tools were made passive first, which leaves this one as the tool that answers
        // the primary button.
        group.group->setToolActive(toolFor(rows[n].first), {{MouseButton::Primary, ModifierKey::None}});
        const auto annotation = draw(mpr.get(), shapes[n]);
        ASSERT_TRUE(annotation);
        // Makes sure the comparison rests on real voxels and does not slip through the empty
        // branch of expectAgreement().
        EXPECT_GT(expectations[n].count, 10);
        expectAgreement(annotation->cachedStats.value(mpr->getViewReferenceId()).toMap(), shapes[n],
                        expectations[n], QStringLiteral("mm"));
    }
}

namespace {

// Fits images whose rows run along +x and columns along +y, since the axes are fixed here. For a
// circle b is ignored and replaced by a, so callers may pass 0.
Shape axialShape(const QString& kind, const Vec3& centre, double a, double b)
{
    Shape shape;
    shape.kind = kind;
    shape.centre = centre;
    shape.right = {1, 0, 0};
    shape.down = {0, 1, 0};
    shape.normal = {0, 0, 1};
    shape.a = a;
    shape.b = kind == QStringLiteral("circle") ? a : b;
    return shape;
}

} // namespace

// Float voxels that are NaN (a derived map, a resampled volume's outside) are left out of every
// statistic; a region over NaN only gives its area, and no line shows "NaN".
TEST_F(RoiStatistics, NanVoxelsAreLeftOut)
{
    if (!numpyAvailable())
        GTEST_SKIP() << "python3 cannot import numpy: install python3-numpy to run the numpy comparison";
    const double nan = std::numeric_limits<double>::quiet_NaN();
    velmora::test::render::Geometry geometry;
    geometry.dims = {24, 20, 1};
    geometry.origin = {-5.0, 3.0, 7.0};
    const std::function<double(int, int)> mixed = [nan](int i, int j) {
        // Scatters NaN over one voxel in five, for example (0,0), (3,1) and (1,2), so a region of
        // several voxels' width mixes both sorts. The others differ by place: (2,1) holds 10 + 6 -
        // 2 + 0.5 = 14.5.
        return (i + 2 * j) % 5 == 0 ? nan : 10.0 + 3.0 * i - 2.0 * j + 0.25 * i * j;
    };
    const std::function<double(int, int)> allNan = [nan](int, int) { return nan; };
    const QString frameOfReference = QStringLiteral("1.2.3.91");
    const QString mixedId = velmora::test::annotation::cacheTestImage(geometry, mixed, {frameOfReference, "CT", true});
    const QString nanId = velmora::test::annotation::cacheTestImage(geometry, allNan, {frameOfReference, "CT", true});

    // Builds the reference's input from the same function that filled the cached image, row by row
    // with j outermost, so both sides start from identical values.
    auto slicesOf = [&](const std::function<double(int, int)>& value) {
        QJsonArray rows;
        for (int j = 0; j < geometry.dims[1]; ++j) {
            QJsonArray row;
            for (int i = 0; i < geometry.dims[0]; ++i) {
                const double v = value(i, j);
                // JSON has no NaN, so such a voxel is written as null.
                row.append(std::isnan(v) ? QJsonValue() : QJsonValue(v));
            }
            rows.append(row);
        }
        QJsonObject slice = sliceInput({1, 0, 0, 0, 1, 0}, {1.0, 1.0}, geometry.origin);
        slice.insert("values", rows);
        return QJsonArray{slice};
    };
    struct Case {
        const char* name;
        bool onlyNan;
        QString kind;
        double ci, cj, a, b;
    };
    const std::vector<Case> cases{
        {"circle over some NaN", false, "circle", 11.3, 9.2, 6.13, 0},
        {"ellipse over some NaN", false, "ellipse", 12.4, 10.1, 7.07, 4.13},
        {"rectangle over some NaN", false, "rect", 10.2, 8.3, 5.03, 4.11},
        {"circle over NaN only", true, "circle", 11.3, 9.2, 6.13, 0},
    };
    // Every row's shape first, so that one run of numpy answers them all.
    std::vector<Shape> shapes;
    QJsonArray jobs;
    for (const Case& k : cases) {
        // The spacing is 1 mm and the axes are unaligned with nothing but x and y, so an index is
        // added straight to the origin: (11.3, 9.2) lands at (6.3, 12.2, 7).
        const Vec3 centre{geometry.origin[0] + k.ci, geometry.origin[1] + k.cj, geometry.origin[2]};
        shapes.push_back(axialShape(k.kind, centre, k.a, k.b));
        // The choice made on onlyNan has to agree with the image id picked by the same flag in the
        // drawing loop, or the two sides would describe different voxels.
        jobs.append(numpyJob(slicesOf(k.onlyNan ? allNan : mixed), shapes.back()));
    }
    const std::vector<NumpyStats> expectations = numpyStatsOf(directory.path(), jobs);
    ASSERT_EQ(expectations.size(), cases.size());
    ShownStack view(QStringLiteral("roi-nan"), RenderViewportType::Stack, kView);
    ToolGroupGuard group(QStringLiteral("roi-g"), kRoiTools.front(), {view.viewportId}, kRoiTools);
    for (std::size_t n = 0; n < cases.size(); ++n) {
        const Case& k = cases[n];
        SCOPED_TRACE(k.name);
        resetToolState();
        const QString tool = toolFor(k.kind);
        group.activateOnly(tool);
        ASSERT_TRUE(showStackImage(*view.get(), k.onlyNan ? nanId : mixedId));
        const Shape& shape = shapes[n];
        const auto annotation = draw(view.get(), shape);
        ASSERT_TRUE(annotation);
        const NumpyStats* expected = &expectations[n];
        // The reference must find no voxels exactly in the row that is NaN throughout; in the
        // others some must remain, so the mean really is compared.
        EXPECT_EQ(expected->count == 0, k.onlyNan);
        // The shown lines, computed by the tool as its render pass does.
        auto* drawn = dynamic_cast<AnnotationTool*>(group.group->getTool(tool));
        ASSERT_NE(drawn, nullptr);
        const QList<QString> lines = drawn->textLines(annotation, view.get());
        ASSERT_FALSE(lines.isEmpty());
        for (const QString& line : lines)
            EXPECT_FALSE(line.contains(QStringLiteral("NaN"), Qt::CaseInsensitive)) << line.toStdString();
        const QVariantMap stats = annotation->cachedStats.value(view->getViewReferenceId()).toMap();
        expectAgreement(stats, shape, *expected, QStringLiteral("mm"));
        // The mean line has to vanish with the statistics and not merely lose its number, so its
        // presence is tied to onlyNan in both directions.
        EXPECT_EQ(lines.join('\n').contains(QStringLiteral("Mean")), !k.onlyNan) << lines.join('\n').toStdString();
    }
}

// A region on a PET image reads SUV: stored value x slope + intercept times the body-weight
// factor pydicom's reading of the same tags gives; on CT it reads HU.
TEST_F(RoiStatistics, PetRegionShowsSuvOfTheFilesOwnTags)
{
    if (!pydicomAvailable())
        GTEST_SKIP() << "python3 cannot import numpy and pydicom: install python3-numpy and python3-pydicom";
    services::MetaDataService::instance().init();
    DicomImageOptions pet = velmora::test::petOptions();
    pet.rows = 24;
    pet.columns = 20;
    // A non-zero intercept makes the order of the steps count: (stored x slope + 3) x factor
    // differs from stored x slope x factor + 3, and from a result that drops the intercept.
    pet.rescaleIntercept = 3.0;
    const std::vector<DicomFile> files =
        velmora::test::writeDicomSeries(directory.filePath(QStringLiteral("pet")), pet, 3, 0.0, QStringLiteral("pet"),
                                        [](int i, DicomImageOptions& slice) {
                                            // Gives each slice its own acquisition time, one
                                            // second apart: i = 1 yields "100001", which DICOM
                                            // reads as 10:00:01.
                                            slice.acquisitionTime = QStringLiteral("1000%1").arg(i, 2, 10, QLatin1Char('0'));
                                        });
    services::models::DisplaySet set;
    set.seriesInstanceUid = files.front().seriesInstanceUid;
    set.modality = QStringLiteral("PT");
    for (const DicomFile& file : files)
        set.imageIds.append(imageIdOf(file));
    services::models::StudyDisplaySetGroup library;
    library.studyInstanceUid = files.front().studyInstanceUid;
    library.displaySets = {set};
    // The provider indexes the series as the library's start-up does.
    ASSERT_TRUE(services::MetaDataService::instance().rebuildStandaloneScaling({library}, std::nullopt)
                    .contains(set.seriesInstanceUid));
    // Undoes what the test put into process-wide services, even when a failed assertion returns
    // early. It is declared before the viewport and tool group, and locals are destroyed in
    // reverse order, so the images are removed after those two are gone.
    struct Cleanup {
        QList<QString> ids;
        ~Cleanup()
        {
            services::MetaDataService::instance().rebuildStandaloneScaling({}, std::nullopt);
            ::render::cache::IImageCache::instance().removeImages(ids);
        }
    } cleanup{set.imageIds};

    const DicomFile& shown = files[1];
    QJsonArray paths;
    for (const DicomFile& file : files)
        paths.append(file.path);
    QJsonObject slice = sliceInput(*shown.imageOrientationPatient, *shown.pixelSpacing, shown.framePositions[0]);
    slice.insert("file", shown.path);
    // Next to the one slice being measured, the job names the files of the whole series, whose
    // acquisition times differ from slice to slice.
    slice.insert("suvSeries", paths);
    const std::vector<std::tuple<QString, double, double>> rows{
        {"circle", 17.3, 0}, {"ellipse", 14.1, 22.7}, {"rect", 13.3, 18.9}};
    // Every row's shape first, so that one run of the interpreter answers them all.
    std::vector<Shape> shapes;
    QJsonArray jobs;
    for (const auto& [kind, a, b] : rows) {
        shapes.push_back(axialShape(kind, voxelWorld(shown, 9.3, 11.2), a, b));
        jobs.append(numpyJob(QJsonArray{slice}, shapes.back()));
    }
    const std::vector<NumpyStats> expectations = numpyStatsOf(directory.path(), jobs);
    ASSERT_EQ(expectations.size(), rows.size());
    // One viewport for the PET rows and the CT image after them.
    ShownStack view(QStringLiteral("roi-pet"), RenderViewportType::Stack, kView);
    ToolGroupGuard group(QStringLiteral("roi-g"), kRoiTools.front(), {view.viewportId}, kRoiTools);
    for (std::size_t n = 0; n < rows.size(); ++n) {
        const QString& kind = std::get<0>(rows[n]);
        SCOPED_TRACE(kind.toStdString());
        resetToolState();
        group.activateOnly(toolFor(kind));
        ASSERT_TRUE(showStackImage(*view.get(), imageIdOf(shown)));
        const Shape& shape = shapes[n];
        const auto annotation = draw(view.get(), shape);
        ASSERT_TRUE(annotation);
        const NumpyStats* expected = &expectations[n];
        // More than ten voxels are required before any value is compared.
        ASSERT_GT(expected->count, 10);
        const QVariantMap stats = annotation->cachedStats.value(view->getViewReferenceId()).toMap();
        EXPECT_EQ(stats.value("modalityUnit").toString(), QStringLiteral("SUV"));
        // expectAgreement() is not used for these rows, as its relative tolerance of 1e-9 is finer
        // than a float can hold, roughly 6e-8. The area does not depend on voxel values and keeps
        // its tight check; the other four share a tolerance scaled by the mean, so a mean of 5
        // allows 5e-6.
        EXPECT_NEAR(stats.value("area").toDouble(), expectedArea(shape), 1e-6 * expectedArea(shape));
        // The decoder keeps SUV values as floats: agreement to float precision.
        for (const auto& [key, value] : std::vector<std::pair<const char*, double>>{
                 {"mean", expected->mean}, {"min", expected->min}, {"max", expected->max}, {"stdDev", expected->std}})
            EXPECT_NEAR(stats.value(key).toDouble(), value, 1e-6 * std::max(1e-3, std::abs(expected->mean))) << key;
        const QList<QString> lines =
            dynamic_cast<AnnotationTool*>(group.group->getTool(toolFor(kind)))->textLines(annotation, view.get());
        EXPECT_TRUE(lines.join('\n').contains(QStringLiteral("SUV"))) << lines.join('\n').toStdString();
    }

    // The same circle on a CT image reads HU.
    resetToolState();
    // The CT image goes into the viewport that has just shown PET, so the unit must follow the
    // image and not stay at SUV.
    DicomImageOptions ctOptions = velmora::test::ctOptions();
    ctOptions.rows = 24;
    ctOptions.columns = 20;
    const DicomFile ct = velmora::test::writeDicomImage(directory.filePath(QStringLiteral("ct")), QStringLiteral("ct.dcm"),
                                                        ctOptions);
    group.activateOnly(QStringLiteral("CircleROI"));
    ASSERT_TRUE(showStackImage(*view.get(), imageIdOf(ct)));
    const auto annotation = draw(view.get(), axialShape(QStringLiteral("circle"), voxelWorld(ct, 9.3, 11.2), 5.13, 0));
    ASSERT_TRUE(annotation);
    // The view reference is asked for again, because the viewport now shows another image than in
    // the loop above.
    EXPECT_EQ(annotation->cachedStats.value(view->getViewReferenceId()).toMap().value("modalityUnit").toString(),
              QStringLiteral("HU"));
}
