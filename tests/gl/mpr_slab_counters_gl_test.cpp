// The MPR page on a sphere phantom written as DICOM files: the slab lines the crosshairs draw
// against the slab the projection covers (framebuffer probes), and the slice counters of the
// three cells after a crosshair drag against the slice the crosshair centre lies on, worked out
// here from the files' geometry.
#include "gl_projection.h"
#include "gl_test_support.h"
#include "tool_service_gl_support.h"
#include "data/dicom/image_id.h"
#include "render/core/annotation_overlay.h"
#include "render/core/events/render_events.h"
#include "render/core/rendering_engine.h"
#include "render/core/volume_viewport.h"
#include "render/tools/crosshairs_tool.h"
#include "render/tools/state.h"
#include "render/tools/tool_group.h"
#include "render/tools/tool_group_manager.h"
#include "services/metadata_service.h"
#include "services/tool_service.h"
#include "support/dicom_factory.h"
#include "support/future_wait.h"
#include "ui/center_playback_panel.h"
#include "ui/mpr_grid_view.h"
#include "ui/mpr_mode_view.h"
#include "ui/stack_viewport_right_top_overlay.h"
#include "ui/volume_viewport_widget.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QRegularExpression>
#include <QSlider>
#include <QTemporaryDir>
#include <QUuid>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

namespace gl = velmora::test::gl;
namespace factory = velmora::test;
using gl::Vec3;
using render::tools::CrosshairsTool;

constexpr int kSide = 32;          // rows, columns and slices
constexpr double kSpacing = 2.0;   // millimetres, in every direction
constexpr double kOrigin = -32.0;  // first voxel centre on every axis
// The sphere: off the volume's centre (voxel 16, 16, 16) by +4 columns and -6 rows.
constexpr int kSphereColumn = 20, kSphereRow = 10, kSphereSlice = 16;
constexpr double kSphereRadius = 5.0;

Vec3 voxelCentre(double column, double row, double slice)
{
    return {kOrigin + column * kSpacing, kOrigin + row * kSpacing, kOrigin + slice * kSpacing};
}

Vec3 sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }

void settle(int turns = 4)
{
    for (int i = 0; i < turns; ++i) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
        QApplication::processEvents();
    }
}

// Pointer events as the interactor style sends them, with world points chosen by the test.
struct PointerEvents {
    QString viewportId;
    render::events::InteractionEventPoints start;
    render::events::InteractionEventPoints last;

    template <typename E>
    void send(QPointF canvas, Vec3 world)
    {
        E event;
        event.viewportId = viewportId;
        event.mouseButton = render::events::MouseButton::Primary;
        event.modifierKey = render::events::ModifierKey::None;
        const render::events::InteractionEventPoints current{canvas, world};
        if (std::is_same_v<E, render::events::MouseDownEvent>)
            start = last = current;
        event.startPoints = start;
        event.lastPoints = last;
        event.currentPoints = current;
        event.deltaPoints.canvas = canvas - last.canvas;
        event.deltaPoints.world = sub(world, *last.world);
        RenderingEngine::instance()->eventTarget().dispatchEvent(event);
        last = current;
    }
};

// "Im:<span ...>12</span>/32" of a cell's top-right block, as (12, 32); (-1, -1) when not shown.
std::pair<int, int> shownCounter(VolumeViewportWidget* cell)
{
    static const QRegularExpression pattern(QStringLiteral("^Im:<span[^>]*>(\\d+)</span>/(\\d+)$"));
    for (const QLabel* label : cell->rightTopOverlayWidget()->findChildren<QLabel*>()) {
        const QRegularExpressionMatch match = pattern.match(label->text());
        if (match.hasMatch() && label->isVisibleTo(cell))
            return {match.captured(1).toInt(), match.captured(2).toInt()};
    }
    return {-1, -1};
}

QString shownSlabText(VolumeViewportWidget* cell)
{
    for (const QLabel* label : cell->rightTopOverlayWidget()->findChildren<QLabel*>())
        if (label->text().contains(QLatin1String("Slab: ")) && label->isVisibleTo(cell))
            return label->text();
    return QString();
}

class MprSlabAndCounters : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        services::MetaDataService::instance().init();
        ASSERT_TRUE(gl::startToolServiceWithFreshGroups());

        factory::DicomImageOptions options = factory::ctOptions();
        options.rows = options.columns = kSide;
        options.pixelSpacing = std::array<double, 2>{kSpacing, kSpacing};
        options.sliceThickness = kSpacing;
        options.imagePositionPatient = voxelCentre(0, 0, 0);
        options.rescaleIntercept = 0.0;
        options.windowCenter = 500.0;
        options.windowWidth = 1000.0;
        files = factory::writeDicomSeries(dir.path(), options, kSide, kSpacing, QStringLiteral("sphere"),
                                          [](int slice, factory::DicomImageOptions& o) {
                                              o.pixelValues.assign(size_t(kSide * kSide), 0);
                                              const Vec3 centre = voxelCentre(kSphereColumn, kSphereRow, kSphereSlice);
                                              for (int row = 0; row < kSide; ++row)
                                                  for (int column = 0; column < kSide; ++column) {
                                                      const Vec3 d = sub(voxelCentre(column, row, slice), centre);
                                                      if (gl::dot(d, d) <= kSphereRadius * kSphereRadius)
                                                          o.pixelValues[size_t(row * kSide + column)] = 1000;
                                                  }
                                          });
        QList<QString> ids;
        for (const factory::DicomFile& file : files)
            ids.append(data::dicom::wadouri::buildFileImageId(file.path, 1));

        page.resize(960, 720);
        ASSERT_TRUE(gl::showAndWait(page));
        // A series id of its own: the volume cache keeps a volume per series id.
        page.updateMprData(QStringLiteral("sphere.%1").arg(QUuid::createUuid().toString(QUuid::WithoutBraces)), ids);
        ASSERT_TRUE(velmora::test::waitUntil(
            [&] {
                if (!page.grid())
                    return false;
                const auto cells = page.grid()->orderedVolumeViewportWidgets();
                return cells.size() == 3 && std::all_of(cells.cbegin(), cells.cend(), [](VolumeViewportWidget* c) {
                           return !c->isLoadingVisible() && c->renderViewport()
                                  && c->renderViewport()->getNumberOfSlices() == kSide;
                       });
            },
            60000))
            << "the MPR cells never showed the phantom";
        cells = page.grid()->orderedVolumeViewportWidgets();
        ASSERT_TRUE(services::ToolService::instance().setMprCrosshairsEnabled(true));
        tool = dynamic_cast<CrosshairsTool*>(
            render::tools::ToolGroupManager::instance().getToolGroup("mpr")->getTool("Crosshairs"));
        ASSERT_NE(tool, nullptr);
        settle();
        ASSERT_TRUE(tool->getToolCenter());
    }

    void TearDown() override
    {
        services::ToolService::instance().setMprCrosshairsEnabled(false);
        render::tools::State::instance().setInteractingWithTool(false);
        page.unloadMprViewportsForModeExit();
        settle();
    }

    VolumeViewport* axial() const { return cells[0]->renderViewport(); }
    VolumeViewport* coronal() const { return cells[1]->renderViewport(); }
    VolumeViewport* sagittal() const { return cells[2]->renderViewport(); }

    CrosshairsTool::ReferenceLineGeometry lineIn(VolumeViewport* viewport, VolumeViewport* other) const
    {
        for (const auto& g : tool->cachedGeometry(viewport->id()))
            if (g.viewportId == other->id())
                return g;
        ADD_FAILURE() << "no line of " << other->id().toStdString() << " in " << viewport->id().toStdString();
        return {};
    }

    double pixelsPerMillimetre(VolumeViewport* viewport) const
    {
        return viewport->height() / (2.0 * viewport->getCamera()->parallelScale);
    }

    // The coronal slab dragged in the axial view by its handle until the handle lies `half`
    // millimetres from the centre plane.
    void dragCoronalSlabTo(double half)
    {
        const auto g = lineIn(axial(), coronal());
        ASSERT_EQ(g.slabHandles.size(), 4);
        const Vec3 n = coronal()->getCamera()->viewPlaneNormal;
        const Vec3 centre = *tool->getToolCenter();
        PointerEvents pointer{axial()->id()};
        const QPointF handle = g.slabHandles[3];
        const Vec3 pressed = *axial()->canvasToWorld(handle);
        pointer.send<render::events::MouseDownEvent>(handle, pressed);
        ASSERT_EQ(tool->activeInteractionState().operation, CrosshairsTool::Operation::Slab);
        const double side = gl::dot(sub(pressed, centre), n) >= 0 ? 1.0 : -1.0;
        // The pointer's world point `half` from the centre plane, through the press point.
        const Vec3 target = gl::add(pressed, n, side * half - gl::dot(sub(pressed, centre), n));
        const QPointF canvas = *axial()->worldToCanvas(target);
        pointer.send<render::events::MouseDragEvent>(canvas, target);
        settle();
        // While the handle is held its thickness is written beside it.
        bool labelled = false;
        for (const auto& text : axial()->overlay()->texts())
            labelled = labelled || text.lines.contains(CrosshairsTool::slabThicknessText(coronal()->getSlabThickness()));
        EXPECT_TRUE(labelled) << "no thickness beside the dragged handle";
        pointer.send<render::events::MouseUpEvent>(canvas, target);
        settle();
    }

    QTemporaryDir dir;
    std::vector<factory::DicomFile> files;
    // Outlives the page's teardown, which still reports to a bar it was given.
    CenterPlaybackPanel bar{nullptr};
    MprModeView page{nullptr};
    QList<VolumeViewportWidget*> cells;
    CrosshairsTool* tool = nullptr;
};

} // namespace

TEST_F(MprSlabAndCounters, SlabLinesLieOnTheSlabFacesAndTheProjectionHoldsTheSphereExactlyWhenTheyEncloseIt)
{
    const Vec3 sphere = voxelCentre(kSphereColumn, kSphereRow, kSphereSlice);
    struct Case {
        double half;   // millimetres from the centre plane to each slab line
        bool contains; // the sphere's nearest voxels (8 mm from the plane) lie between the lines
    };
    for (const Case c : {Case{5.0, false}, Case{10.0, true}, Case{20.0, true}, Case{3.0, false}}) {
        SCOPED_TRACE(testing::Message() << "lines at +/-" << c.half << " mm");
        dragCoronalSlabTo(c.half);
        const double thickness = coronal()->getSlabThickness();
        EXPECT_NEAR(thickness, 2.0 * c.half, 1e-6) << "the grabbed line follows the pointer";
        EXPECT_EQ(shownSlabText(cells[1]).contains(CrosshairsTool::slabThicknessText(thickness)), true)
            << shownSlabText(cells[1]).toStdString();

        // Where the lines are drawn: half the thickness each side of the centre, within a pixel.
        const auto g = lineIn(axial(), coronal());
        const double expected = c.half * pixelsPerMillimetre(axial());
        const auto& drawn = axial()->overlay()->lines();
        for (int i = 0; i < 2; ++i) {
            const QString id =
                QStringLiteral("crosshairs-%1-line-%2-slab-line-%3").arg(axial()->id(), coronal()->id()).arg(i);
            ASSERT_TRUE(drawn.contains(id)) << id.toStdString();
            for (const QPointF& p : {drawn.value(id).start, drawn.value(id).end}) {
                const QPointF offset = p - g.center;
                EXPECT_NEAR(std::abs(offset.x() * g.normal.x() + offset.y() * g.normal.y()), expected, 1.0);
            }
        }

        // The coronal projection at the sphere's place: bright only when the slab reaches it.
        // 2 mm above the sphere's centre, clear of the axial line through the centre.
        const QPointF probe = gl::projectWithCamera(*coronal()->getCamera(), coronal()->size(),
                                                    gl::add(sphere, Vec3{0.0, 0.0, 2.0}));
        const QPoint at = coronal()->mapTo(&page, probe.toPoint());
        const auto bright = [&](const QImage& image) { return gl::greyAt(image, at.x(), at.y()) > 200; };
        const QImage screen = gl::grabFromScreen(page, [&](const QImage& image) { return bright(image) == c.contains; });
        gl::saveScreenshot(screen, QStringLiteral("mpr_slab_%1mm").arg(int(2 * c.half)));
        EXPECT_EQ(bright(screen), c.contains) << "grey " << gl::greyAt(screen, at.x(), at.y());
    }
}

TEST_F(MprSlabAndCounters, CountersOfAllCellsNameTheSliceUnderTheCrosshairAfterADrag)
{
    // The slice of the centre along each cell's normal, counted from the lowest position along
    // it, as worked out from the files' geometry; the axial cell numbers like the stack view,
    // by instance number.
    const auto expectedCounter = [&](int cellIndex) -> std::pair<int, int> {
        const Vec3 centre = *tool->getToolCenter();
        if (cellIndex == 0) {
            const auto nearest = std::min_element(files.cbegin(), files.cend(), [&](const auto& a, const auto& b) {
                return std::abs(a.framePositions[0][2] - centre[2]) < std::abs(b.framePositions[0][2] - centre[2]);
            });
            return {nearest->instanceNumber, kSide};
        }
        const int axis = cellIndex == 1 ? 1 : 0; // coronal: rows along y; sagittal: columns along x
        const Vec3 n = cells[cellIndex]->renderViewport()->getCamera()->viewPlaneNormal;
        std::vector<std::pair<double, int>> positions;
        for (int k = 0; k < kSide; ++k) {
            Vec3 p = voxelCentre(0, 0, 0);
            p[size_t(axis)] += k * kSpacing;
            positions.emplace_back(gl::dot(p, n), k);
        }
        std::sort(positions.begin(), positions.end());
        const double at = gl::dot(centre, n);
        int best = 0;
        for (int r = 1; r < kSide; ++r)
            if (std::abs(positions[size_t(r)].first - at) < std::abs(positions[size_t(best)].first - at))
                best = r;
        return {best + 1, kSide};
    };
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(shownCounter(cells[i]), expectedCounter(i)) << "before the drag, cell " << i;

    // The coronal line dragged 5 slices in the axial view, then the sagittal line 3 slices the
    // other way in the coronal view, then the axial line in the sagittal view: no wheel, no click.
    const std::vector<std::tuple<int, int, double>> drags{{0, 1, 10.0}, {1, 2, -6.0}, {2, 0, 8.0}};
    for (const auto& [source, target, millimetres] : drags) {
        VolumeViewport* from = cells[source]->renderViewport();
        VolumeViewport* to = cells[target]->renderViewport();
        const auto g = lineIn(from, to);
        const QPointF press = g.center + 30.0 * g.direction;
        const Vec3 pressed = *from->canvasToWorld(press);
        PointerEvents pointer{from->id()};
        pointer.send<render::events::MouseDownEvent>(press, pressed);
        ASSERT_EQ(tool->activeInteractionState().operation, CrosshairsTool::Operation::Drag);
        const Vec3 moved = gl::add(pressed, to->getCamera()->viewPlaneNormal, millimetres);
        pointer.send<render::events::MouseDragEvent>(*from->worldToCanvas(moved), moved);
        pointer.send<render::events::MouseUpEvent>(*from->worldToCanvas(moved), moved);
        settle();
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(shownCounter(cells[i]), expectedCounter(i))
                << "after dragging " << to->id().toStdString() << ", cell " << i;
    }
    // The axial cell's number is the stack view's for the image shown.
    const QString shownImage = cells[0]->currentImageId();
    const auto shown = shownCounter(cells[0]);
    ASSERT_GT(shown.first, 0);
    EXPECT_EQ(shownImage.toStdString(),
              data::dicom::wadouri::buildFileImageId(files[size_t(shown.first - 1)].path, 1).toStdString());
}

TEST_F(MprSlabAndCounters, PlaybackBarNumbersTheSelectedCellsSliceAsItsOverlayDoes)
{
    page.updatePlaybackPanel(&bar);
    page.updateCinePlaybackVisible(true);
    const auto barNumber = [this]() -> std::pair<int, int> {
        static const QRegularExpression pattern(QStringLiteral("^(\\d+) / (\\d+)$"));
        const QRegularExpressionMatch match = pattern.match(bar.frameLabelWidget()->text());
        return match.hasMatch() ? std::pair{match.captured(1).toInt(), match.captured(2).toInt()} : std::pair{-1, -1};
    };
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        page.grid()->selectViewport(cells[i]->row(), cells[i]->col());
        settle();
        EXPECT_EQ(barNumber(), shownCounter(cells[i])) << "as selected";
        // Moving the bar's slider shows the slice of that number.
        for (const int value : {0, 5, kSide - 1}) {
            bar.frameSliderWidget()->setValue(value);
            settle();
            EXPECT_EQ(shownCounter(cells[i]), (std::pair{value + 1, kSide})) << "slider at " << value;
            EXPECT_EQ(barNumber(), (std::pair{value + 1, kSide})) << "slider at " << value;
        }
        // And a scroll in the cell moves the bar with the overlay.
        cells[i]->jumpSliceByOffset(3);
        settle();
        EXPECT_EQ(barNumber(), shownCounter(cells[i])) << "after a scroll";
    }
}
