// The brush end to end under X: DICOM series written at test time, volumes built by the viewer,
// real stack and MPR viewports, strokes sent through the real interactor style. The label map
// is checked against the series geometry as written into the files, and the framebuffer of the
// painted view and of the other two MPR views shows the segment colour where it was painted.
#include "gl_test_support.h"

#include "data/dicom/future_utils.h"
#include "data/dicom/image_id.h"
#include "render/cache/create_and_cache_volume.h"
#include "render/cache/iimage_volume_cache.h"
#include "render/cache/volume_input.h"
#include "render/core/rendering_engine.h"
#include "render/core/stack_viewport.h"
#include "render/core/tool_interactor_style.h"
#include "render/core/volume_viewport.h"
#include "render/tools/init.h"
#include "render/tools/segmentation/brush_tool.h"
#include "render/tools/state.h"
#include "render/tools/stateManagement/segmentation/config/segmentation_color.h"
#include "render/tools/stateManagement/segmentation/segmentation_events.h"
#include "render/tools/stateManagement/segmentation/segmentation_state_manager.h"
#include "render/tools/tool_group.h"
#include "render/tools/tool_group_manager.h"
#include "render/tools/utilities/segmentation/brush_size_for_tool_group.h"
#include "support/dicom_factory.h"
#include "support/future_wait.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTemporaryDir>
#include <QUuid>

#include <vtkGenericRenderWindowInteractor.h>

#include <cmath>
#include <functional>
#include <memory>

using namespace velmora::test::gl;
namespace seg = render::tools::stateManagement::segmentation;
using render::cache::VolumeOrientation;
using Vec3 = std::array<double, 3>;

namespace {

// Paints with the brush and eraser on real viewports and compares the label map and the pixels
// with values worked out from the DICOM files. geometryOf turns the written series into voxel
// geometry, buildVolume loads the same files into the cache, and stroke sends a press, six moves
// and a release through the viewport's interactor style. expectBand then checks which voxels were
// labelled, and expectPainted checks the colour in screenshots taken before and after. The label
// map lives in the shared segmentation manager under the id S, so it has to be created before
// labels or clearLabels is used.
constexpr int kSlices = 16;
constexpr double kRadius = 2.0; // mm, the "mpr" and "default" groups' brush size here
constexpr int kSide = 300;

double sq(double v)
{
    return v * v;
}

double dot(const Vec3& a, const Vec3& b)
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// With f = -1 this is the difference a - b, and with a fraction it gives a point part of the way
// along b.
Vec3 add(const Vec3& a, const Vec3& b, double f = 1.0)
{
    return {a[0] + f * b[0], a[1] + f * b[1], a[2] + f * b[2]};
}

// Voxel geometry of a series as written into its files: slice k is the k-th file.
struct SeriesGeometry {
    std::array<int, 3> dims{};
    Vec3 origin{};
    std::array<Vec3, 3> axes{}; // unit world direction of i, j, k
    Vec3 spacing{};

    Vec3 world(const Vec3& index) const
    {
        Vec3 w = origin;
        for (int a = 0; a < 3; ++a)
            w = add(w, axes[a], index[a] * spacing[a]);
        return w;
    }
    // The inverse of world. Plain dot products are enough because the three axes are unit vectors
    // at right angles to each other. The result is fractional, and callers round it to the nearest
    // voxel.
    Vec3 index(const Vec3& world) const
    {
        const Vec3 d = add(world, origin, -1.0);
        return {dot(d, axes[0]) / spacing[0], dot(d, axes[1]) / spacing[1], dot(d, axes[2]) / spacing[2]};
    }
};

// Needs at least two files in slice order, because the slice spacing is measured between the first
// two positions. The first three orientation values point along increasing column index i, the
// last three along increasing row index j, as DICOM orders them.
SeriesGeometry geometryOf(const std::vector<velmora::test::DicomFile>& files)
{
    const auto& o = *files[0].imageOrientationPatient;
    SeriesGeometry g;
    g.dims = {files[0].columns, files[0].rows, int(files.size())};
    g.origin = files[0].framePositions[0];
    g.axes[0] = {o[0], o[1], o[2]};
    g.axes[1] = {o[3], o[4], o[5]};
    // The slice direction is the cross product of the i and j directions, so the files must step
    // along it and not against it; otherwise index would give negative k for real slices.
    g.axes[2] = {g.axes[0][1] * g.axes[1][2] - g.axes[0][2] * g.axes[1][1],
                 g.axes[0][2] * g.axes[1][0] - g.axes[0][0] * g.axes[1][2],
                 g.axes[0][0] * g.axes[1][1] - g.axes[0][1] * g.axes[1][0]};
    const double n = std::sqrt(dot(g.axes[2], g.axes[2]));
    for (double& v : g.axes[2])
        v /= n;
    const Vec3 step = add(files[1].framePositions[0], files[0].framePositions[0], -1.0);
    // DICOM gives the distance between rows first, and that is the step along j. The step along i
    // is therefore the second value.
    g.spacing = {(*files[0].pixelSpacing)[1], (*files[0].pixelSpacing)[0], std::sqrt(dot(step, step))};
    return g;
}

QList<QString> idsOf(const std::vector<velmora::test::DicomFile>& files)
{
    QList<QString> ids;
    for (const auto& file : files)
        ids.append(data::dicom::wadouri::buildFileImageId(file.path, 1));
    return ids;
}

QColor blend(const std::array<double, 4>& rgba, double alpha, QColor under)
{
    // For a colour value of 1.0 at alpha 0.5 over grey 100 a channel is 127.5 + 50, rounded to
    // 178.
    auto channel = [&](double c, int u) { return int(std::lround(c * 255.0 * alpha + u * (1.0 - alpha))); };
    return QColor(channel(rgba[0], under.red()), channel(rgba[1], under.green()), channel(rgba[2], under.blue()));
}

bool near(QColor a, QColor b, int tolerance = 12)
{
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance
           && std::abs(a.blue() - b.blue()) <= tolerance;
}

std::string text(QColor c)
{
    return QStringLiteral("(%1, %2, %3)").arg(c.red()).arg(c.green()).arg(c.blue()).toStdString();
}

class BrushGl : public ::testing::Test {
protected:
    static void SetUpTestSuite() { render::tools::init(); }

    void SetUp() override
    {
        ASSERT_TRUE(directory.isValid());
        // Every test of this program starts without the "default" and "mpr" groups.
        render::tools::addBrushToolInstancesToToolGroups();
        // The manager is a singleton, so segmentations left by another test would otherwise still
        // be there, S among them.
        seg::SegmentationStateManager::instance().resetState();
        seg::config::ensureDefaultColorLUT();
        render::tools::utilities::segmentation::setBrushSizeForToolGroup("mpr", int(kRadius));
        render::tools::utilities::segmentation::setBrushSizeForToolGroup("default", int(kRadius));
        auto& target = RenderingEngine::instance()->eventTarget();
        subscriptions.push_back(target.addEventListener<seg::SegmentationEditCompletedEvent>(
            [this](const seg::SegmentationEditCompletedEvent& e) { completed << e.viewportId + ":" + e.toolName; }));
        subscriptions.push_back(target.addEventListener<seg::SegmentationToolActionRejectedEvent>(
            [this](const seg::SegmentationToolActionRejectedEvent& e) {
                rejected << QStringLiteral("%1:%2").arg(e.viewportId).arg(e.reason);
            }));
    }

    // Each viewport leaves both tool groups before it is removed and deleted. Its pointer is
    // fetched before removeViewport because it is looked up by id, and the fixture then deletes
    // the viewport itself.
    void TearDown() override
    {
        subscriptions.clear();
        for (const QString& id : created) {
            for (const char* group : {"default", "mpr"})
                render::tools::ToolGroupManager::instance().getToolGroup(group)->removeViewport(id);
            Viewport* viewport = RenderingEngine::instance()->getViewport(id);
            RenderingEngine::instance()->removeViewport(id);
            delete viewport;
        }
        // A test that stopped in the middle of a stroke could leave this flag set, and the state
        // is shared by the whole program.
        render::tools::State::instance().setInteractingWithTool(false);
        seg::SegmentationStateManager::instance().resetState();
        QApplication::processEvents();
    }

    QString buildVolume(const QList<QString>& ids)
    {
        ++volumeCount;
        // A fresh id for each build keeps the cache from handing back a volume made from other
        // files. volumeCount goes into the MPR viewport names, so those differ per series too.
        const QString volumeId = QStringLiteral("brushvolume:%1").arg(QUuid::createUuid().toString(QUuid::WithoutBraces));
        const auto future = render::cache::createAndCacheVolume(volumeId, ids);
        velmora::test::resultOnceFinished(future, "the brush test's volume");
        return volumeId;
    }

    VolumeViewport* addMpr(const QString& id, VolumeOrientation orientation, const QString& volumeId)
    {
        RenderingEngine::instance()->addViewport(id, RenderViewportType::Volume);
        created << id;
        VolumeViewport* viewport = RenderingEngine::instance()->getVolumeViewport(id);
        viewport->resize(kSide, kSide);
        // created already holds this id, so the first view sits at x = 20, the second at 330 and
        // the third at 640, side by side without overlapping.
        viewport->move(20 + (created.size() - 1) * (kSide + 10), 20);
        EXPECT_TRUE(showAndWait(*viewport));
        viewport->setOrientation(orientation);
        viewport->setVolumes({render::cache::VolumeInput{volumeId}});
        viewport->refitCameraToViewportSize();
        viewport->installToolInteractorStyle();
        render::tools::ToolGroupManager::instance().getToolGroup("mpr")->addViewport(id);
        return viewport;
    }

    // Only one tool should answer the left button, so the others in the group are made passive
    // before this one gets the binding.
    void activate(const char* group, const char* toolName)
    {
        auto* tools = render::tools::ToolGroupManager::instance().getToolGroup(group);
        for (const QString& name : tools->toolNames()) {
            if (name != QLatin1String(toolName))
                tools->setToolPassive(name);
        }
        tools->replaceToolActiveBindings(toolName, {{render::tools::MouseButton::Primary,
                                                     render::tools::ModifierKey::None}});
    }

    // Press at `from`, drag in steps to `to`, release there: canvas positions of world points.
    void stroke(Viewport* viewport, const Vec3& from, const Vec3& to)
    {
        vtkGenericRenderWindowInteractor* interactor = viewport->interactor();
        auto* style = ToolInteractorStyle::SafeDownCast(interactor->GetInteractorStyle());
        ASSERT_NE(style, nullptr);
        // Canvas y counts from the top and VTK's event y from the bottom, so y is flipped: in a
        // 300 px view canvas y 100 becomes 200.
        auto pointerAt = [&](const Vec3& world) {
            const auto canvas = viewport->worldToCanvas(world);
            ASSERT_TRUE(canvas);
            interactor->SetEventInformation(int(std::lround(canvas->x())),
                                            viewport->height() - int(std::lround(canvas->y())), 0, 0, 0, 0, nullptr);
        };
        pointerAt(from);
        style->OnLeftButtonDown();
        // Six moves at sixths of the way. The last is at the end point itself, so the release
        // below needs no position of its own.
        for (int step = 1; step <= 6; ++step)
        {
            pointerAt(add(from, add(to, from, -1.0), step / 6.0));
            style->OnMouseMove();
        }
        style->OnLeftButtonUp();
    }

    QImage grab(Viewport* viewport)
    {
        QApplication::processEvents();
        QApplication::processEvents();
        // The explicit render comes after the pending events, so changes they still bring to the
        // scene are in the picture.
        if (auto* volume = dynamic_cast<VolumeViewport*>(viewport))
            volume->render();
        if (auto* stack = dynamic_cast<StackViewport*>(viewport))
            stack->render();
        QApplication::processEvents();
        return viewport->grab().toImage();
    }

    // Refers to the manager's own data and makes no copy, and S must already have its volume label
    // map.
    const QList<int>& labels() const
    {
        return *seg::SegmentationStateManager::instance().volumeLabelmapScalarData("S");
    }

    void clearLabels()
    {
        auto& manager = seg::SegmentationStateManager::instance();
        manager.mutableVolumeLabelmapScalarData("S")->fill(0);
        // The fill goes straight into the stored voxels, which notifies nobody; without this call
        // the views could go on showing the old labels.
        manager.triggerSegmentationDataModified("S", {}, std::nullopt);
        QApplication::processEvents();
    }

    // The label map holds the band of radius r around from..to in the plane with that normal:
    // the nearest voxel of every plane point well inside the band is labelled, and no labelled
    // voxel lies outside the band or farther from the plane than half its cell.
    void expectBand(const SeriesGeometry& g, const Vec3& from, const Vec3& to, const Vec3& normal)
    {
        const QList<int>& voxels = labels();
        // i runs fastest, then j, then k, so the voxels of one slice lie together and the slices
        // follow each other.
        auto at = [&](int i, int j, int k) { return voxels[i + g.dims[0] * (j + g.dims[1] * k)]; };
        const Vec3 a = add(to, from, -1.0);
        const double length = std::sqrt(dot(a, a));
        // from and to must differ, or this divides by zero. u points along the stroke and v lies
        // across it in the same plane. Flipping the normal only flips v, and the checks below are
        // symmetric in it.
        const Vec3 u{a[0] / length, a[1] / length, a[2] / length};
        const Vec3 v{normal[1] * u[2] - normal[2] * u[1], normal[2] * u[0] - normal[0] * u[2],
                     normal[0] * u[1] - normal[1] * u[0]};
        // Distance to the stroke's segment within the plane; clamping along gives the band its
        // round ends. For a 3 mm stroke, a point 4 mm along and 0 across is 1 mm away.
        auto bandDistance = [&](const Vec3& p) {
            const Vec3 d = add(p, from, -1.0);
            const double along = std::clamp(dot(d, u), 0.0, length);
            const double across = dot(d, v);
            return std::hypot(dot(d, u) - along, across);
        };
        // A voxel whose cell holds a point of the band may have its centre outside the band by
        // up to half the cell's diagonal within the plane.
        double diagonal = 0.0;
        for (int axis = 0; axis < 3; ++axis) {
            // The length of the axis' shadow on the plane: 1 for an axis lying in it, 0 for one
            // along the normal. max keeps rounding from putting a negative number under the root.
            const double inPlane = std::sqrt(std::max(0.0, 1.0 - sq(dot(g.axes[axis], normal))));
            diagonal += sq(g.spacing[axis] * inPlane);
        }
        const double inPlaneHalfDiagonal = 0.5 * std::sqrt(diagonal);
        int probes = 0;
        for (double s = -kRadius; s <= length + kRadius; s += 0.1)
            for (double t = -kRadius; t <= kRadius; t += 0.1) {
                const Vec3 p = add(add(from, u, s), v, t);
                // Only points well inside are probed. With 1 mm square cells in the plane the half
                // diagonal is about 0.71, so for a radius of 2 the limit is 2 - 0.71 - 0.1, about
                // 1.19 mm.
                if (bandDistance(p) > kRadius - inPlaneHalfDiagonal - 0.1)
                    continue;
                const Vec3 index = g.index(p);
                const int i = int(std::lround(index[0])), j = int(std::lround(index[1])), k = int(std::lround(index[2]));
                if (i < 0 || j < 0 || k < 0 || i >= g.dims[0] || j >= g.dims[1] || k >= g.dims[2])
                    continue;
                ++probes;
                ASSERT_EQ(at(i, j, k), 1) << "hole at voxel " << i << ", " << j << ", " << k;
            }
        // Guards against a loop that skipped nearly every point and so proved nothing.
        EXPECT_GT(probes, 20);
        // The cell's reach along the normal. A 1 by 1 by 3 mm cell seen along k reaches 1.5 mm,
        // while in an oblique plane all three axes can add to it.
        double half = 0.0;
        for (int axis = 0; axis < 3; ++axis)
            half += 0.5 * g.spacing[axis] * std::fabs(dot(g.axes[axis], normal));
        int labelled = 0;
        for (int k = 0; k < g.dims[2]; ++k)
            for (int j = 0; j < g.dims[1]; ++j)
                for (int i = 0; i < g.dims[0]; ++i) {
                    if (at(i, j, k) == 0)
                        continue;
                    ++labelled;
                    const Vec3 w = g.world({double(i), double(j), double(k)});
                    const double off = dot(add(w, from, -1.0), normal);
                    ASSERT_LE(std::fabs(off), half + 0.05) << i << ", " << j << ", " << k;
                    // Taking off the part along the normal drops the voxel centre onto the plane
                    // before its distance is measured. The 0.35 mm lets a centre lie slightly
                    // outside the band when its cell still touches it.
                    ASSERT_LE(bandDistance(add(w, normal, -off)), kRadius + 0.35) << i << ", " << j << ", " << k;
                }
        EXPECT_GT(labelled, 5);
    }

    // The pixel at the world point shows the segment colour over what it showed before.
    void expectPainted(Viewport* viewport, const QImage& before, const QImage& after, const Vec3& world,
                       const char* what)
    {
        const auto canvas = viewport->worldToCanvas(world);
        ASSERT_TRUE(canvas);
        // Cutting off the fraction picks the pixel that contains the point; rounding could pick
        // its neighbour.
        const int x = int(canvas->x()), y = int(canvas->y());
        const auto table = seg::config::defaultColorLUT();
        const QColor under = before.pixelColor(x, y);
        // The expected opacity is half the table's alpha for segment 1, held to 0..1, over the
        // colour this very pixel had before the stroke.
        const QColor want = blend(table[1], std::clamp(table[1][3], 0.0, 1.0) * 0.5, under);
        const QColor got = after.pixelColor(x, y);
        EXPECT_TRUE(near(got, want)) << what << ": " << text(got) << ", expected " << text(want) << " over "
                                     << text(under);
    }

    QTemporaryDir directory;
    QStringList created;
    QStringList completed;
    QStringList rejected;
    std::vector<render::events::RenderEventTarget::Subscription> subscriptions;
    int volumeCount = 0;
};

struct SeriesCase {
    const char* name;
    std::function<std::vector<velmora::test::DicomFile>(const QString&, int)> write;
};

} // namespace

// Axial, oblique and sagittally acquired series in three MPR views: a stroke in each view
// paints the band in that view's plane, shown in all three views.
TEST_F(BrushGl, MprStrokesPaintTheViewedPlaneOfEverySeries)
{
    const SeriesCase cases[] = {
        {"axial CT", [](const QString& f, int n) { return velmora::test::writeCtSeries(f, n); }},
        {"oblique", [](const QString& f, int n) { return velmora::test::writeObliqueSeries(f, n); }},
        {"sagittal", [](const QString& f, int n) { return velmora::test::writeSagittalSeries(f, n); }},
    };
    activate("mpr", "Brush");
    for (const SeriesCase& series : cases) {
        SCOPED_TRACE(series.name);
        const auto files = series.write(directory.filePath(QString::fromLatin1(series.name)), kSlices);
        const SeriesGeometry g = geometryOf(files);
        const QString volumeId = buildVolume(idsOf(files));
        // The viewports of earlier series stay alive until TearDown, so each series needs its own
        // ids.
        const QString suffix = QString::number(volumeCount);
        VolumeViewport* views[3] = {addMpr("mpr-1-1-" + suffix, VolumeOrientation::Axial, volumeId),
                                    addMpr("mpr-2-1-" + suffix, VolumeOrientation::Coronal, volumeId),
                                    addMpr("mpr-1-2-" + suffix, VolumeOrientation::Sagittal, volumeId)};
        auto& manager = seg::SegmentationStateManager::instance();
        seg::Segmentation segmentation;
        segmentation.segmentationId = "S";
        segmentation.segments.insert(1, seg::Segment{1, "one", false, true, {}});
        segmentation.segments.insert(2, seg::Segment{2, "two", false, false, {}});
        ASSERT_TRUE(manager.addSegmentation(segmentation, true));
        ASSERT_TRUE(manager.setActiveSegmentIndex("S", 1, true));
        ASSERT_TRUE(manager.ensureVolumeLabelmap("S", "labelmap:S", volumeId, g.dims));
        for (VolumeViewport* view : views)
            ASSERT_TRUE(manager.addSegmentationRepresentation(view->id(), "S",
                                                              seg::SegmentationRepresentationType::Labelmap, 0, false));

        // The volume centre lies on all three planes.
        const Vec3 centre = g.world({double(g.dims[0] / 2), double(g.dims[1] / 2), double(g.dims[2] / 2)});
        // These are world directions, not those of the acquisition: an oblique series is still cut
        // along the patient's axes. The sign of a normal does not matter to expectBand, which
        // compares absolute distances.
        const Vec3 normals[3] = {{0, 0, -1}, {0, -1, 0}, {1, 0, 0}};
        const Vec3 inPlane[3] = {{1, 0, 0}, {1, 0, 0}, {0, 1, 0}};
        for (int painted = 0; painted < 3; ++painted) {
            SCOPED_TRACE(views[painted]->id().toStdString());
            clearLabels();
            QImage before[3];
            // Taken after the labels are cleared, so these show the bare image that expectPainted
            // blends over.
            for (int v = 0; v < 3; ++v)
                before[v] = grab(views[v]);
            const Vec3 from = add(centre, inPlane[painted], -1.5);
            const Vec3 to = add(centre, inPlane[painted], 1.5);
            completed.clear();
            stroke(views[painted], from, to);
            // A whole stroke yields one completed event, not one for each move.
            EXPECT_EQ(completed, QStringList{views[painted]->id() + ":Brush"});
            expectBand(g, from, to, normals[painted]);
            for (int v = 0; v < 3; ++v) {
                const QImage after = grab(views[v]);
                if (v == painted && painted == 0 && QLatin1String(series.name) == QLatin1String("oblique"))
                    saveScreenshot(after, QStringLiteral("brush_mpr"));
                expectPainted(views[v], before[v], after, centre, v == painted ? "painted view" : "other view");
            }
            // The same stroke again changes nothing and completes nothing.
            completed.clear();
            stroke(views[painted], from, to);
            EXPECT_TRUE(completed.isEmpty());
        }
        // The lock, eraser and visibility checks run for the axial series only. S must be removed
        // on both ways out of the loop body, since the next series adds it again.
        if (QLatin1String(series.name) != QLatin1String("axial CT")) {
            manager.removeSegmentation("S", true);
            continue;
        }

        // Locked: nothing. Hidden: refused. Eraser: clears both segments under it.
        const Vec3 from = add(centre, inPlane[0], -1.5);
        const Vec3 to = add(centre, inPlane[0], 1.5);
        clearLabels();
        ASSERT_TRUE(manager.setSegmentLocked("S", 1, true, true));
        completed.clear();
        stroke(views[0], from, to);
        EXPECT_EQ(labels().count(0), labels().size());
        EXPECT_TRUE(completed.isEmpty());
        ASSERT_TRUE(manager.setSegmentLocked("S", 1, false, true));

        stroke(views[0], from, to);
        const int paintedCount = int(labels().count(1));
        const Vec3 index = g.index(centre);
        auto& voxels = *manager.mutableVolumeLabelmapScalarData("S");
        const int k = int(std::lround(index[2]));
        // This row along i passes through the centre voxel, so part of it lies under the eraser
        // and its ends outside.
        for (int i = 0; i < g.dims[0]; ++i)
            voxels[i + g.dims[0] * (int(std::lround(index[1])) + g.dims[1] * k)] = 2; // a row of segment 2
        activate("mpr", "Eraser");
        completed.clear();
        stroke(views[0], from, to);
        EXPECT_EQ(completed, QStringList{views[0]->id() + ":Eraser"});
        EXPECT_EQ(labels().count(1), 0) << paintedCount << " painted before";
        const int centreVoxel = int(std::lround(index[0])) + g.dims[0] * (int(std::lround(index[1])) + g.dims[1] * k);
        EXPECT_EQ(labels()[centreVoxel], 0) << "segment 2 under the eraser is cleared too";
        // Voxel i = 0 of the same row lies beyond the eraser's reach and keeps its 2, so the
        // eraser did not clear the whole row.
        EXPECT_EQ(labels()[g.dims[0] * (int(std::lround(index[1])) + g.dims[1] * k)], 2) << "outside the eraser";
        // The next series expects the brush to be active, as does the stroke on the hidden segment
        // below.
        activate("mpr", "Brush");

        ASSERT_TRUE(manager.setSegmentationRepresentationVisibility(views[0]->id(), "S", false, std::nullopt, true));
        rejected.clear();
        stroke(views[0], from, to);
        EXPECT_EQ(rejected, QStringList{views[0]->id() + ":0"});
        manager.removeSegmentation("S", true);
    }
}

// A stack viewport showing one image of a CT series whose segmentation has a volume label map:
// the stroke paints the image's slice.
TEST_F(BrushGl, StackStrokePaintsTheShownSlice)
{
    const auto files = velmora::test::writeCtSeries(directory.filePath("ct"), kSlices);
    const SeriesGeometry g = geometryOf(files);
    const QList<QString> ids = idsOf(files);
    const QString volumeId = buildVolume(ids);
    RenderingEngine::instance()->addViewport("stack-1-1", RenderViewportType::Stack);
    created << "stack-1-1";
    StackViewport* viewport = RenderingEngine::instance()->getStackViewport("stack-1-1");
    viewport->resize(kSide, kSide);
    ASSERT_TRUE(showAndWait(*viewport));
    const int shown = 6;
    viewport->setStack(ids, shown);
    // The image may not be drawn at once after setStack, so the test waits up to 20 seconds until
    // the one asked for is.
    ASSERT_TRUE(velmora::test::waitUntil([&] { return viewport->getRenderedImageId() == ids[shown]; }, 20000));
    viewport->installToolInteractorStyle();
    render::tools::ToolGroupManager::instance().getToolGroup("default")->addViewport("stack-1-1");
    activate("default", "Brush");

    auto& manager = seg::SegmentationStateManager::instance();
    seg::Segmentation segmentation;
    segmentation.segmentationId = "S";
    segmentation.segments.insert(1, seg::Segment{1, "one", false, true, {}});
    ASSERT_TRUE(manager.addSegmentation(segmentation, true));
    ASSERT_TRUE(manager.setActiveSegmentIndex("S", 1, true));
    ASSERT_TRUE(manager.ensureVolumeLabelmap("S", "labelmap:S", volumeId, g.dims));
    ASSERT_TRUE(
        manager.addSegmentationRepresentation("stack-1-1", "S", seg::SegmentationRepresentationType::Labelmap, 0, false));

    const Vec3 centre = g.world({double(g.dims[0] / 2), double(g.dims[1] / 2), double(shown)});
    const Vec3 from = add(centre, {1, 0, 0}, -1.5);
    const Vec3 to = add(centre, {1, 0, 0}, 1.5);
    const auto volume = render::cache::IImageVolumeCache::instance().getVolume(volumeId);
    ASSERT_TRUE(volume);
    // Slice 6 of the label map is the shown image only if the volume kept the images in the order
    // given.
    EXPECT_EQ(volume->imageIds.indexOf(viewport->currentImageId()), shown);
    EXPECT_TRUE(viewport->hasLabelmapOverlayActor("S"));
    const QImage before = grab(viewport);
    stroke(viewport, from, to);
    EXPECT_EQ(completed, QStringList{"stack-1-1:Brush"});
    expectBand(g, from, to, {0, 0, 1});
    for (int i = 0; i < labels().size(); ++i) {
        // Whole division by the voxels in one slice gives the slice number: with 64 by 64 voxels,
        // index 24576 would be the first voxel of slice 6.
        if (labels()[i] != 0) {
            ASSERT_EQ(i / (g.dims[0] * g.dims[1]), shown) << "only the shown slice";
        }
    }
    const QImage after = grab(viewport);
    saveScreenshot(after, QStringLiteral("brush_stack"));
    ASSERT_TRUE(viewport->hasLabelmapOverlayActor("S"));
    expectPainted(viewport, before, after, centre, "stack view");
}
