// Contour rasterisation, surfaces and segment volumes through the segmentation service, on label
// maps bound to series made at test time. Geometry is taken from the files as written; volumes
// are checked with numpy and nibabel on the exported label map.

#include "segmentation_fixture.h"

#include "render/tools/stateManagement/annotation_state.h"
#include "render/tools/stateManagement/segmentation/add_segmentations.h"
#include "render/tools/stateManagement/segmentation/helpers/create_labelmap_segmentation.h"
#include "render/tools/utilities/contourSegmentation/add_contour_segmentation_annotation.h"
#include "render/tools/utilities/contourSegmentation/remove_contour_segmentation_annotation.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <cmath>
#include <map>

namespace {

using namespace velmora::test;

using render::polymorphicSegmentation::surface::SurfaceData;
using Vec3 = std::array<double, 3>;

// The order of the operands sets the sign. Row direction times column direction gives the slice
// normal: {1,0,0} and {0,1,0} give {0,0,1}, and swapping them would give {0,0,-1}.
Vec3 cross(const Vec3& a, const Vec3& b)
{
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double dot(const Vec3& a, const Vec3& b)
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}
// Index i runs fastest, then j, then k. With dims {26, 24, 16}, voxel (1, 2, 3) is at 1 + 26 * (2
// + 24 * 3) = 1925. It has the same layout as the fixture's voxelIndex, which is a protected
// member that the free functions here cannot call. The casts come before the products, so these
// are not computed in int.
qsizetype linearIndex(const std::array<int, 3>& d, int i, int j, int k)
{
    return qsizetype(i) + qsizetype(d[0]) * (qsizetype(j) + qsizetype(d[1]) * qsizetype(k));
}
// Points are stored flat as x, y, z, so n counts points and not list entries: point 2 starts at
// entry 6.
Vec3 pointOf(const SurfaceData& s, int n)
{
    return {s.points[3 * n], s.points[3 * n + 1], s.points[3 * n + 2]};
}

// The series' geometry as the files say it: slice k of the volume is the file its image id names.
struct SeriesGeometry {
    Vec3 rowDir{};    // direction of increasing column index i
    Vec3 columnDir{}; // direction of increasing row index j
    Vec3 normal{};
    double columnSpacing = 0; // along i
    double rowSpacing = 0;    // along j
    // The position of voxel (0, 0, k), taken from the file behind slice k; world() steps from
    // here.
    QList<Vec3> slicePositions; // per volume slice k
    std::array<int, 3> dims{};

    // Whole i and j give voxel centres, and fractions are allowed for contour corners. Index i
    // moves along the row direction by the column spacing, j along the column direction by the row
    // spacing. k must be an existing slice, because it looks up a measured position instead of
    // extrapolating one.
    Vec3 world(double i, double j, int k) const
    {
        Vec3 p = slicePositions[k];
        for (int a = 0; a < 3; ++a)
            p[a] += i * columnSpacing * rowDir[a] + j * rowSpacing * columnDir[a];
        return p;
    }
    // Needs at least two slices and takes the first gap for the whole stack. Projecting on the
    // normal drops any sideways offset between slices, and the absolute value keeps the result a
    // length when the stack runs against the normal.
    double sliceSpacing() const { return std::abs(dot(normal, slicePositions[1]) - dot(normal, slicePositions[0])); }
};

class SegmentationConversionsTest : public SegmentationServiceFixture {
protected:
    // Kept for the whole test, because geometry() and contour() read orientation, spacing and
    // frame of reference from the first file.
    std::vector<DicomFile> files;
    services::models::DisplaySet series;

    // Sets the grid to 26 columns by 24 rows whatever the options say. The two differ so that a
    // mix-up of i and j shows in the dimensions.
    void loadSeries(const QString& name, DicomImageOptions options, int slices, double spacing)
    {
        options.rows = 24;
        options.columns = 26;
        files = writeDicomSeries(source(name), options, slices, spacing, name);
        series = importSeries(files);
    }

    // Call it after the series is loaded and a segmentation is created on it: the cached volume
    // supplies the slice order and the label map the dimensions. Directions, spacings and
    // positions come from the written files, so an error in the volume's own geometry cannot hide
    // itself here.
    SeriesGeometry geometry(const QString& segmentationId) const
    {
        SeriesGeometry g;
        const auto volume = render::cache::IImageVolumeCache::instance().getVolume(volumeIdOf(series));
        EXPECT_TRUE(volume.has_value());
        if (!volume)
            return g;
        // In DICOM the first three values point along a row, towards higher column indices, and
        // the last three down a column.
        const auto& iop = *files.front().imageOrientationPatient;
        g.rowDir = {iop[0], iop[1], iop[2]};
        g.columnDir = {iop[3], iop[4], iop[5]};
        g.normal = cross(g.rowDir, g.columnDir);
        // DICOM pixel spacing lists the distance between rows first and between columns second,
        // hence row spacing from entry 0.
        g.rowSpacing = (*files.front().pixelSpacing)[0];
        g.columnSpacing = (*files.front().pixelSpacing)[1];
        // The outer loop follows the volume's order, so entry k belongs to slice k even when the
        // files were written in another order. The ".dcm" suffix keeps a UID ending in .1 from
        // matching one that ends in .10.
        for (const QString& imageId : volume->imageIds) {
            for (const DicomFile& file : files) {
                if (imageId.contains(file.sopInstanceUid + QStringLiteral(".dcm")))
                    g.slicePositions.append(file.framePositions.front());
            }
        }
        // An image id without a file would move the later slices down by one and falsify world().
        // This is an EXPECT because gtest's ASSERT macros cannot be used in a function that
        // returns a value.
        EXPECT_EQ(g.slicePositions.size(), qsizetype(files.size()));
        g.dims = state().volumeLabelmapData(segmentationId)->dimensions;
        return g;
    }

    // Calls label once per voxel and stores every result, so a 0 erases what was there before.
    // Callers may count inside the callback, as the sphere test does. The id must name a
    // segmentation with a label map, since neither lookup is checked.
    static void setVoxels(const QString& id, const std::function<int(int, int, int)>& label)
    {
        const std::array<int, 3> d = state().volumeLabelmapData(id)->dimensions;
        QList<int>* voxels = state().mutableVolumeLabelmapScalarData(id);
        for (int k = 0; k < d[2]; ++k)
            for (int j = 0; j < d[1]; ++j)
                for (int i = 0; i < d[0]; ++i)
                    (*voxels)[voxelIndex(d, i, j, k)] = label(i, j, k);
        // Sent once, after the last write, so that a listener sees the finished label map. It
        // names no slices and no segment, because any of them may have changed.
        state().triggerSegmentationDataModified(id, {}, std::nullopt);
    }

    QList<SurfaceData> surfaces(const QString& id) const
    {
        return finish(service().computeSurfaceData(id));
    }
};

// Every edge of the mesh is shared by exactly two triangles.
void expectClosed(const SurfaceData& surface)
{
    // Polygons are stored as a point count followed by that many point indices. With triangles
    // alone, that is runs of four entries such as 3, a, b, c.
    ASSERT_EQ(surface.polys.size() % 4, 0);
    std::map<std::pair<int, int>, int> edges;
    for (qsizetype t = 0; t < surface.polys.size(); t += 4) {
        ASSERT_EQ(surface.polys[t], 3);
        for (int e = 0; e < 3; ++e) {
            const int a = surface.polys[t + 1 + e];
            // The modulo leads the last corner back to the first: the edges are 0-1, 1-2 and 2-0.
            const int b = surface.polys[t + 1 + (e + 1) % 3];
            // Neighbouring triangles usually walk their common edge in opposite directions, so (5,
            // 9) and (9, 5) must land on one key.
            ++edges[{std::min(a, b), std::max(a, b)}];
        }
    }
    int open = 0;
    // A count of 1 marks the rim of a hole, and 3 or more marks sheets that meet along one edge.
    // Both are failures.
    for (const auto& [edge, count] : edges)
        open += count == 2 ? 0 : 1;
    EXPECT_EQ(open, 0) << "segment " << surface.segmentIndex << " has " << open << " edges not shared by two triangles";
}

// Volume enclosed by the triangles (divergence theorem), in mm³.
double enclosedVolume(const SurfaceData& surface)
{
    // Each triangle spans a tetrahedron with the origin, whose signed volume is a · (b × c) / 6;
    // corners (1,0,0), (0,1,0) and (0,0,1) give 1/6. The parts outside the mesh cancel if it is
    // closed and its triangles are wound the same way. The absolute value makes inward or outward
    // winding irrelevant.
    double sum = 0;
    for (qsizetype t = 0; t < surface.polys.size(); t += 4)
        sum += dot(pointOf(surface, surface.polys[t + 1]),
                   cross(pointOf(surface, surface.polys[t + 2]), pointOf(surface, surface.polys[t + 3])));
    return std::abs(sum) / 6.0;
}

// Along each volume axis the mesh's extent equals the labelled voxels' extent (their centres' extent
// grown by half a voxel) within half a voxel, and both are centred on the same place.
void expectPlacedOnItsVoxels(const SurfaceData& surface, const SeriesGeometry& g, const QList<int>& voxels)
{
    // Both arrays follow the order i, j, k, which is why the row direction is paired with the
    // column spacing.
    const std::array<Vec3, 3> axes{g.rowDir, g.columnDir, g.normal};
    const std::array<double, 3> spacing{g.columnSpacing, g.rowSpacing, g.sliceSpacing()};
    for (int a = 0; a < 3; ++a) {
        double voxelLo = INFINITY, voxelHi = -INFINITY;
        for (int k = 0; k < g.dims[2]; ++k)
            for (int j = 0; j < g.dims[1]; ++j)
                for (int i = 0; i < g.dims[0]; ++i)
                    if (voxels[linearIndex(g.dims, i, j, k)] == surface.segmentIndex) {
                        // The projection gives millimetres along the volume's own axis, so the
                        // same comparison holds for an oblique series, whose axes do not follow x,
                        // y and z.
                        const double t = dot(g.world(i, j, k), axes[a]);
                        voxelLo = std::min(voxelLo, t);
                        voxelHi = std::max(voxelHi, t);
                    }
        double meshLo = INFINITY, meshHi = -INFINITY;
        for (int n = 0; n < surface.points.size() / 3; ++n) {
            const double t = dot(pointOf(surface, n), axes[a]);
            meshLo = std::min(meshLo, t);
            meshHi = std::max(meshHi, t);
        }
        SCOPED_TRACE(testing::Message() << "segment " << surface.segmentIndex << " axis " << a);
        // For slices 0 to 6 at 2.5 mm the centres span 0 to 15 mm from the first slice. The mesh
        // should then span -1.25 to 16.25 mm, with 1.25 mm of tolerance at either end.
        EXPECT_NEAR(meshLo, voxelLo - spacing[a] / 2, spacing[a] / 2);
        EXPECT_NEAR(meshHi, voxelHi + spacing[a] / 2, spacing[a] / 2);
        // Tighter than the end checks on purpose: a mesh moved by half a voxel could still pass
        // both of those, but its centre would be off by twice this tolerance.
        EXPECT_NEAR((meshLo + meshHi) / 2, (voxelLo + voxelHi) / 2, spacing[a] / 4);
    }
}

struct SeriesCase {
    const char* name;
    std::function<DicomImageOptions()> options;
    double spacing;
};

TEST_F(SegmentationConversionsTest, SurfacesAreClosedAndSitOnTheirVoxelsOnAxialObliqueAndFlippedSeries)
{
    const SeriesCase cases[] = {
        {"axial", ctOptions, 2.5},
        {"oblique", obliqueCtOptions, 3.0},
        {"flipped", [] {
             DicomImageOptions o = ctOptions();
             // Both in-plane directions are reversed, and their cross product is still {0, 0, 1}.
             // The normal therefore stays as in an unrotated series.
             o.imageOrientationPatient = std::array<double, 6>{-1, 0, 0, 0, -1, 0};
             return o;
         }, -2.0},
    };
    for (const SeriesCase& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp clears the stores once per test, but the three cases share one test. Without this,
        // segmentations and cached volumes of one series would still be there for the next.
        resetStores();
        loadSeries(QString::fromLatin1(c.name), c.options(), 16, c.spacing);
        const QString id = createLocal(series);
        ASSERT_FALSE(id.isEmpty());
        const SeriesGeometry g = geometry(id);
        ASSERT_EQ(g.dims, (std::array<int, 3>{26, 24, 16}));
        // Label 3 fills a corner and touches three faces; label 1 runs through the volume along
        // i and touches both i faces; label 2 is inside. Each is at least 7 voxels thick, so the
        // smoothing keeps its faces.
        setVoxels(id, [&](int i, int j, int k) {
            // This box is 8 by 7 by 7 voxels. The three boxes do not overlap, so the order of the
            // tests does not matter; slice 7 stays empty between this one and the other two.
            if (i < 8 && j < 7 && k < 7)
                return 3;
            if (j >= 16 && j <= 22 && k >= 8)
                return 1;
            // 9 by 9 by 8 voxels. Rows 13 to 15 separate it from label 1, which begins at row 16.
            if (i >= 10 && i <= 18 && j >= 4 && j <= 12 && k >= 8 && k <= 15)
                return 2;
            return 0;
        });
        // A copy made before meshing, so the meshes are compared with what was painted.
        const QList<int> voxels = *state().volumeLabelmapScalarData(id);
        const QList<SurfaceData> meshes = surfaces(id);
        // Stops the test here if a mesh is missing, because the next lines index the list. The
        // meshes are expected in ascending label order, although label 3 comes first in the
        // volume.
        ASSERT_EQ(meshes.size(), 3);
        EXPECT_EQ(meshes[0].segmentIndex, 1);
        EXPECT_EQ(meshes[1].segmentIndex, 2);
        EXPECT_EQ(meshes[2].segmentIndex, 3);
        for (const SurfaceData& mesh : meshes) {
            EXPECT_TRUE(mesh.visible);
            EXPECT_EQ(mesh.points.size() % 3, 0);
            expectClosed(mesh);
            expectPlacedOnItsVoxels(mesh, g, voxels);
        }
    }
}

// Area of the triangles, in mm².
double surfaceArea(const SurfaceData& surface)
{
    double sum = 0;
    for (qsizetype t = 0; t < surface.polys.size(); t += 4) {
        const Vec3 a = pointOf(surface, surface.polys[t + 1]);
        const Vec3 b = pointOf(surface, surface.polys[t + 2]);
        const Vec3 c = pointOf(surface, surface.polys[t + 3]);
        // The cross product of two edges leaving the same corner is twice the triangle's area in
        // length. Lengths add up without a sign, so winding plays no part here, unlike in
        // enclosedVolume.
        const Vec3 n = cross({b[0] - a[0], b[1] - a[1], b[2] - a[2]}, {c[0] - a[0], c[1] - a[1], c[2] - a[2]});
        sum += std::sqrt(dot(n, n)) / 2;
    }
    return sum;
}

// With the smoothing's pass band of 0.001 the mesh of a voxel sphere of radius 10 loses about 5 %
// of the voxels' volume (VTK's own filters give the same; flying edges alone loses 0.5 %), so the
// mesh is held against the ideal sphere within 5 % and against its voxels within 6 %.
TEST_F(SegmentationConversionsTest, ASphereOfRadiusTenVoxelsEnclosesItsVolume)
{
    DicomImageOptions options = ctOptions();
    // Written directly instead of through loadSeries, which would force 26 columns. Equal spacing
    // of 1.1 mm on all three axes makes the voxel ball a true sphere in millimetres.
    files = writeDicomSeries(source(QStringLiteral("sphere")), [&] {
        options.rows = 24;
        options.columns = 24;
        options.pixelSpacing = std::array<double, 2>{1.1, 1.1};
        return options;
    }(), 24, 1.1, QStringLiteral("sphere"));
    series = importSeries(files);
    const QString id = createLocal(series);
    qint64 count = 0;
    setVoxels(id, [&](int i, int j, int k) {
        // 11.5 is the middle of indices 0 to 23. The ball reaches from index 2 to 21 on each axis,
        // which leaves two empty voxels on every side, so the volume's border does not cut it.
        const double r2 = (i - 11.5) * (i - 11.5) + (j - 11.5) * (j - 11.5) + (k - 11.5) * (k - 11.5);
        const bool inside = r2 <= 100.0;
        count += inside ? 1 : 0;
        return inside ? 1 : 0;
    });
    const QList<SurfaceData> meshes = surfaces(id);
    ASSERT_EQ(meshes.size(), 1);
    expectClosed(meshes[0]);
    // The radius is 11 mm, so the ideal volume is about 5575 mm³ and the area about 1521 mm². The
    // 5 % tolerances are about 279 mm³ and 76 mm².
    const double r = 10 * 1.1;
    const double sphereVolume = 4.0 / 3.0 * M_PI * r * r * r;
    const double voxelVolume = double(count) * 1.1 * 1.1 * 1.1;
    EXPECT_NEAR(enclosedVolume(meshes[0]), sphereVolume, 0.05 * sphereVolume);
    EXPECT_NEAR(enclosedVolume(meshes[0]), voxelVolume, 0.06 * voxelVolume);
    EXPECT_NEAR(surfaceArea(meshes[0]), 4 * M_PI * r * r, 0.05 * 4 * M_PI * r * r);
}

TEST_F(SegmentationConversionsTest, NothingToMeshGivesNoSurfaceAndSaysWhy)
{
    loadSeries(QStringLiteral("empty"), ctOptions(), 3, 2.5);
    const QString id = createLocal(series);
    LogCapture log;
    EXPECT_TRUE(surfaces(id).isEmpty());
    EXPECT_TRUE(log.contains(QStringLiteral("Surface 计算跳过：Labelmap 没有非背景体素 \"%1\"").arg(id)));
    EXPECT_TRUE(surfaces(QStringLiteral("no-such-segmentation")).isEmpty());

    // One labelled voxel removes the first reason for skipping, so the missing reference volume is
    // what stops the next run.
    setVoxels(id, [](int i, int j, int k) { return i == 3 && j == 3 && k == 1 ? 4 : 0; });
    render::cache::IImageVolumeCache::instance().removeVolume(volumeIdOf(series));
    EXPECT_TRUE(surfaces(id).isEmpty());
    EXPECT_TRUE(log.contains(QStringLiteral("Surface 计算跳过：reference volume 未命中或维度不一致 \"%1\" \"%2\"")
                                 .arg(id, volumeIdOf(series))));
}

// Counts and volumes per label of a NIfTI file, read with nibabel and numpy.
QJsonObject numpyVolumes(const QString& path)
{
    // Prints one JSON entry per label, a voxel count followed by the three voxel sizes. Background
    // is filtered out, and a label without voxels has no entry at all.
    const QString script = QStringLiteral(
        "import json, sys, numpy as np, nibabel as nib\n"
        "img = nib.load(sys.argv[1])\n"
        "data = np.asarray(img.dataobj).astype(np.int64)\n"
        "zooms = [float(z) for z in img.header.get_zooms()[:3]]\n"
        "labels, counts = np.unique(data[data > 0], return_counts=True)\n"
        "print(json.dumps({str(int(l)): [int(c), zooms]"
        " for l, c in zip(labels, counts)}))\n");
    const PythonRun run = runPythonScript(script, {path});
    EXPECT_TRUE(run.ran);
    EXPECT_EQ(run.exitCode, 0) << run.errors.toStdString();
    // Output that is not valid JSON becomes an empty object, which the caller's check on the
    // number of labels turns into a failure.
    return QJsonDocument::fromJson(run.output).object();
}

TEST_F(SegmentationConversionsTest, SegmentVolumesMatchNumpyOnTheExportedLabelMap)
{
    loadSeries(QStringLiteral("stats"), ctOptions(), 7, 2.5);
    const QString id = createLocal(series);
    ASSERT_TRUE(service().addSegment(id));
    ASSERT_TRUE(service().addSegment(id));
    setVoxels(id, [](int i, int j, int k) {
        // Scatters label 1 over roughly one voxel in eleven. It is tested first and so wins inside
        // label 3's region: voxel (22, 2, 5) gives 154 + 6 + 5 = 165 = 15 * 11 and becomes 1.
        if ((i * 7 + j * 3 + k) % 11 == 0)
            return 1;
        if (i > 20 && k > 2)
            return 3;
        return 0; // segment 2 stays empty
    });
    EXPECT_TRUE(finish(service().updateStatistics(id)));

    const QString path = root.filePath(QStringLiteral("stats.nii.gz"));
    ASSERT_TRUE(finish(service().exportSegmentationToNifti({id, path})));
    const QJsonObject expected = numpyVolumes(path);
    // Two labels for three segments, as segment 2 has no voxels to be counted.
    ASSERT_EQ(expected.size(), 2) << QJsonDocument(expected).toJson().toStdString();

    const auto entities = service().segmentations();
    ASSERT_EQ(entities.size(), 1);
    ASSERT_EQ(entities[0].segments.size(), 3);
    for (const auto& segment : entities[0].segments) {
        SCOPED_TRACE(segment.segmentIndex);
        ASSERT_TRUE(segment.volume.has_value());
        EXPECT_EQ(segment.volume->unit, QStringLiteral("mm\u00b3"));
        // numpy's count times the spacing the files were written with (the file keeps float32).
        const QJsonArray numpy = expected.value(QString::number(segment.segmentIndex)).toArray();
        // One voxel is 0.6 * 0.8 * 2.5 = 1.2 mm³, so 100 voxels would be 120 mm³. A label missing
        // from the file counts as zero.
        const double want = numpy.isEmpty() ? 0.0 : numpy[0].toDouble() * 0.6 * 0.8 * 2.5;
        if (!numpy.isEmpty()) {
            const QJsonArray zooms = numpy[1].toArray();
            // Comparing the product leaves the order of the axes open; the tolerance absorbs the
            // float32 rounding of the sizes.
            EXPECT_NEAR(zooms[0].toDouble() * zooms[1].toDouble() * zooms[2].toDouble(), 0.6 * 0.8 * 2.5, 1e-5);
        }
        // An empty segment must still carry a volume, and exactly 0. The tolerance below is
        // relative and would shrink to nothing here.
        if (want == 0.0)
            EXPECT_EQ(segment.volume->value, 0.0);
        else
            EXPECT_NEAR(segment.volume->value, want, 1e-9 * want);
    }

    // A second run replaces the values; it adds no second pair.
    setVoxels(id, [](int, int, int) { return 0; });
    EXPECT_TRUE(finish(service().updateStatistics(id)));
    const auto again = service().segmentations();
    for (const auto& segment : again[0].segments)
        EXPECT_EQ(segment.volume->value, 0.0);
    const auto segmentation = state().getSegmentation(id);
    // Statistics have now run twice on this segment; appended results would have left four
    // entries.
    EXPECT_EQ(segmentation->segments.value(1).cachedStats.size(), 2);
}

TEST_F(SegmentationConversionsTest, StatisticsNeedAStoredSegmentationWithABoundLabelMap)
{
    LogCapture log;
    EXPECT_FALSE(finish(service().updateStatistics(QStringLiteral("no-such"))));
    // An unknown id fails without a log line that names it, while the stored segmentation below
    // fails with a message.
    EXPECT_FALSE(log.contains(QStringLiteral("no-such")));
    // Added straight to the state and not through the service, so it exists but has no label map
    // bound to it.
    render::tools::stateManagement::segmentation::addSegmentations(
        {render::tools::stateManagement::segmentation::helpers::createLabelmapSegmentation(QStringLiteral("shell"),
                                                                                           QStringLiteral("Shell"))},
        true);
    EXPECT_FALSE(finish(service().updateStatistics(QStringLiteral("shell"))));
    EXPECT_TRUE(log.contains(QStringLiteral("分割统计未创建计算输入: \"shell\"")));
}

class ContourConversionTest : public SegmentationConversionsTest {
protected:
    // A contour in the plane of volume slice k, through the given (i, j) corners, as world points.
    std::shared_ptr<render::tools::stateManagement::Annotation>
    contour(const QString& segmentationId, int segmentIndex, const SeriesGeometry& g, int k,
            const QList<std::pair<double, double>>& corners, const QString& parent = QString())
    {
        auto annotation = std::make_shared<render::tools::stateManagement::Annotation>();
        annotation->toolName = QStringLiteral("SplineContourSegmentationTool");
        annotation->frameOfReferenceUID = files.front().frameOfReferenceUid;
        // The first image is used whatever k is. Contours on slices 2 and 4 share this id, so the
        // conversion has to find the slice from the points.
        annotation->referencedImageId = series.imageIds.front();
        annotation->segmentationId = segmentationId;
        annotation->segmentIndex = segmentIndex;
        annotation->parentAnnotationUID = parent;
        annotation->contourClosed = false; // filled like a closed one
        for (const auto& [i, j] : corners)
            annotation->contourPolyline.append(g.world(i, j, k));
        // Stores the annotation only. A test must also pass it to addContourSegmentationAnnotation
        // before the conversion takes it into account.
        render::tools::stateManagement::addAnnotation(annotation, annotation->frameOfReferenceUID);
        return annotation;
    }

    void TearDown() override
    {
        // The base class resets segmentations and caches but makes no call for annotations, so
        // contours would otherwise stay behind for the next test.
        render::tools::stateManagement::removeAllAnnotations();
        SegmentationConversionsTest::TearDown();
    }
};

TEST_F(ContourConversionTest, ContoursReplaceTheLabelMapOnObliqueGeometry)
{
    loadSeries(QStringLiteral("contours"), obliqueCtOptions(), 6, 2.5);
    const QString id = createLocal(series);
    ASSERT_TRUE(service().addSegment(id));
    const SeriesGeometry g = geometry(id);
    setVoxels(id, [](int i, int j, int k) { return i == 0 && j == 0 && k == 0 ? 1 : 0; }); // painted, then replaced

    const auto outer = contour(id, 1, g, 2, {{2, 2}, {8, 2}, {8, 7}, {2, 7}});
    // The hole is tied to the outer contour from both sides, by its parent UID here and by the
    // child list on the next line. It is not registered itself; both links are in place before the
    // outer contour is.
    const auto hole = contour(id, 1, g, 2, {{4, 4}, {6, 4}, {6, 5}, {4, 5}}, outer->annotationUID);
    outer->childAnnotationUIDs = {hole->annotationUID};
    const auto second = contour(id, 2, g, 4, {{10, 10}, {13, 10}, {13, 12}, {10, 12}});
    namespace cs = render::tools::utilities::contourSegmentation;
    ASSERT_TRUE(cs::addContourSegmentationAnnotation(outer));
    ASSERT_TRUE(cs::addContourSegmentationAnnotation(second));

    QList<seg::SegmentationDataModifiedEvent> events;
    // Subscribed after setVoxels, whose own notice would otherwise be counted as a second event.
    const auto subscription = RenderingEngine::instance()->eventTarget().addEventListener<seg::SegmentationDataModifiedEvent>(
        [&](const seg::SegmentationDataModifiedEvent& e) { events.append(e); });
    EXPECT_TRUE(finish(service().convertContourToLabelmap(id)));
    ASSERT_EQ(events.size(), 1);
    EXPECT_EQ(events[0].segmentationId, id);
    // No slices and no segment are named, since the conversion replaces the whole label map.
    EXPECT_TRUE(events[0].modifiedSlices.isEmpty());
    EXPECT_FALSE(events[0].segmentIndex.has_value());

    // Low edges are inside and high edges outside: corners 2 to 8 by 2 to 7 fill columns 2 to 7
    // and rows 2 to 6, 30 voxels. The hole removes (4, 4) and (5, 4), leaving 28. The second
    // contour fills 3 by 2 voxels. The painted voxel (0, 0, 0) is expected to be 0 again.
    QList<int> expected(qsizetype(g.dims[0]) * g.dims[1] * g.dims[2], 0);
    for (int j = 2; j <= 6; ++j)
        for (int i = 2; i <= 7; ++i)
            if (!(j == 4 && i >= 4 && i <= 5))
                expected[voxelIndex(g.dims, i, j, 2)] = 1;
    for (int j = 10; j <= 11; ++j)
        for (int i = 10; i <= 12; ++i)
            expected[voxelIndex(g.dims, i, j, 4)] = 2;
    EXPECT_EQ(*state().volumeLabelmapScalarData(id), expected);
}

TEST_F(ContourConversionTest, NothingToConvertLeavesTheVoxelsAndSaysWhy)
{
    loadSeries(QStringLiteral("nocontours"), ctOptions(), 4, 2.5);
    const QString id = createLocal(series);
    const SeriesGeometry g = geometry(id);
    // A labelled plane, so that clearing the label map would be noticed as well as writing to it.
    setVoxels(id, [](int i, int, int) { return i == 5 ? 1 : 0; });
    const QList<int> painted = *state().volumeLabelmapScalarData(id);
    LogCapture log;
    EXPECT_FALSE(finish(service().convertContourToLabelmap(id)));
    EXPECT_TRUE(log.contains(QStringLiteral("轮廓转 Labelmap 未创建计算输入: \"%1\"").arg(id)));
    EXPECT_FALSE(finish(service().convertContourToLabelmap(QStringLiteral("no-such"))));

    // A contour beyond the volume writes nothing: the label map stays as painted.
    namespace cs = render::tools::utilities::contourSegmentation;
    // In the plane of slice 0, but far beyond the 26 by 24 grid. The conversion has a contour to
    // work on and still covers no voxel, which must not replace the painting with an empty label
    // map.
    auto outside = contour(id, 1, g, 0, {{40, 40}, {50, 40}, {50, 50}, {40, 50}});
    ASSERT_TRUE(cs::addContourSegmentationAnnotation(outside));
    EXPECT_FALSE(finish(service().convertContourToLabelmap(id)));
    EXPECT_TRUE(log.contains(QStringLiteral("轮廓转 Labelmap 计算未写入体素: %1 writtenVoxelCount=0").arg(id)));
    EXPECT_EQ(*state().volumeLabelmapScalarData(id), painted);

    // A contour drawn on an image of another series writes nothing either.
    ASSERT_TRUE(cs::removeContourSegmentationAnnotation(outside));
    // The same rectangle that fills voxels in the oblique test, so its position is no reason to
    // skip it; the image id set next is. The earlier contour is removed first to leave this one
    // alone.
    auto foreign = contour(id, 1, g, 1, {{2, 2}, {8, 2}, {8, 7}, {2, 7}});
    foreign->referencedImageId = QStringLiteral("wadouri:file:///elsewhere/other.dcm?frame=1");
    ASSERT_TRUE(cs::addContourSegmentationAnnotation(foreign));
    EXPECT_FALSE(finish(service().convertContourToLabelmap(id)));
    EXPECT_TRUE(log.contains(QStringLiteral("轮廓转 Labelmap 跳过：轮廓不属于参考序列 segmentationId=%1 annotationUID=%2")
                                 .arg(id, foreign->annotationUID)));
    EXPECT_EQ(*state().volumeLabelmapScalarData(id), painted);
}

} // namespace
