// The MPR page on a sphere phantom written as DICOM files: the slab lines the crosshairs draw
// against the slab the projection covers (framebuffer probes), and the slice counters of the
// three cells after a crosshair drag against the slice the crosshair centre lies on, worked out
// here from the files' geometry.
#include "gl_projection.h"
#include "gl_test_support.h"
#include "tool_service_gl_support.h"
#include "data/dicom/image_id.h"
#include "render/cache/volume_input.h"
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
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <limits>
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

    // Where the line of `moved`'s plane must stand in `shown`: the point of `shown`'s plane that
    // lies on `moved`'s plane straight across from its focal point (the planes are orthogonal),
    // projected with `shown`'s camera alone.
    static QPointF expectedLinePoint(VolumeViewport* shown, VolumeViewport* moved)
    {
        const render::core::Camera b = *shown->getCamera();
        const render::core::Camera a = *moved->getCamera();
        const Vec3 onBoth = gl::add(b.focalPoint, a.viewPlaneNormal,
                                    gl::dot(sub(a.focalPoint, b.focalPoint), a.viewPlaneNormal));
        return gl::projectWithCamera(b, shown->size(), onBoth);
    }

    // The drawn pieces of `moved`'s line in `shown`, as the overlay holds them, and their colour.
    static QList<std::pair<QPointF, QPointF>> drawnPieces(VolumeViewport* shown, VolumeViewport* moved,
                                                          QColor* colour = nullptr)
    {
        QList<std::pair<QPointF, QPointF>> pieces;
        const auto& lines = shown->overlay()->lines();
        for (int i = 0; i < 2; ++i) {
            const QString id = QStringLiteral("crosshairs-%1-line-%2-line-%3").arg(shown->id(), moved->id()).arg(i);
            if (lines.contains(id)) {
                pieces.append({lines.value(id).start, lines.value(id).end});
                if (colour)
                    *colour = lines.value(id).color;
            }
        }
        return pieces;
    }

    // Canvas distance of the expected point from the drawn line; infinite when none is drawn.
    static double lineMiss(VolumeViewport* shown, VolumeViewport* moved)
    {
        const auto pieces = drawnPieces(shown, moved);
        if (pieces.isEmpty())
            return std::numeric_limits<double>::infinity();
        const QPointF q = expectedLinePoint(shown, moved);
        double worst = 0.0;
        for (const auto& [start, end] : pieces) {
            const QPointF d = end - start;
            const double length = std::hypot(d.x(), d.y());
            if (length < 1e-9)
                continue;
            const QPointF v = q - start;
            worst = std::max(worst, std::abs(v.x() * d.y() - v.y() * d.x()) / length);
        }
        return worst;
    }

    bool allLinesOnThePlanes() const
    {
        for (VolumeViewportWidget* shown : cells)
            for (VolumeViewportWidget* moved : cells)
                if (shown != moved && lineMiss(shown->renderViewport(), moved->renderViewport()) > 1.0)
                    return false;
        return true;
    }

    // The lines of every cell stand where the planes are, in the overlay and on the screen: the
    // line's colour within a pixel of where it must be, half way along its longer piece.
    void expectLinesOnThePlanes(const std::string& what)
    {
        SCOPED_TRACE(what);
        EXPECT_TRUE(velmora::test::waitUntil([&] { return allLinesOnThePlanes(); }, 20000))
            << "the lines never reached the planes";
        struct Probe {
            QPoint at;
            QPoint across;
            QColor colour;
            std::string name;
        };
        std::vector<Probe> probes;
        for (VolumeViewportWidget* shownCell : cells) {
            for (VolumeViewportWidget* movedCell : cells) {
                if (shownCell == movedCell)
                    continue;
                VolumeViewport* shown = shownCell->renderViewport();
                VolumeViewport* moved = movedCell->renderViewport();
                const std::string name = moved->id().toStdString() + " in " + shown->id().toStdString();
                EXPECT_LE(lineMiss(shown, moved), 1.0) << name;
                QColor colour;
                auto pieces = drawnPieces(shown, moved, &colour);
                if (pieces.isEmpty())
                    continue;
                std::sort(pieces.begin(), pieces.end(), [](const auto& x, const auto& y) {
                    const QPointF dx = x.second - x.first, dy = y.second - y.first;
                    return std::hypot(dx.x(), dx.y()) > std::hypot(dy.x(), dy.y());
                });
                const QPointF d = pieces.front().second - pieces.front().first;
                const QPointF normal = QPointF(-d.y(), d.x()) / std::hypot(d.x(), d.y());
                const QPointF q = expectedLinePoint(shown, moved);
                QPointF mid = (pieces.front().first + pieces.front().second) / 2.0;
                const QPointF off = mid - q;
                mid -= (off.x() * normal.x() + off.y() * normal.y()) * normal; // onto the expected line
                probes.push_back({shown->mapTo(&page, mid.toPoint()),
                                  QPoint(std::abs(normal.x()) > std::abs(normal.y()) ? 1 : 0,
                                         std::abs(normal.x()) > std::abs(normal.y()) ? 0 : 1),
                                  colour, name});
            }
        }
        // Within a pixel across the line the picture is the line's colour laid over what lies
        // beside it (four pixels off): the change from there points towards the line's colour.
        const auto seen = [](const QImage& image, const Probe& probe) {
            const auto rgb = [&](QPoint at) {
                const QColor c = image.pixelColor(at);
                return std::array<double, 3>{double(c.red()), double(c.green()), double(c.blue())};
            };
            const std::array<double, 3> line{double(probe.colour.red()), double(probe.colour.green()),
                                             double(probe.colour.blue())};
            for (const int side : {-4, 4}) {
                const auto under = rgb(probe.at + side * probe.across);
                const Vec3 towards = sub(line, under);
                const double span = gl::dot(towards, towards);
                if (span < 40.0 * 40.0)
                    continue;
                for (int k = -1; k <= 1; ++k) {
                    const Vec3 change = sub(rgb(probe.at + k * probe.across), under);
                    const double alpha = gl::dot(change, towards) / span;
                    const Vec3 rest = gl::add(change, towards, -alpha);
                    if (alpha >= 0.3 && std::sqrt(gl::dot(rest, rest)) <= 25.0)
                        return true;
                }
            }
            return false;
        };
        const QImage screen = gl::grabFromScreen(
            page,
            [&](const QImage& image) {
                return std::all_of(probes.cbegin(), probes.cend(), [&](const Probe& p) { return seen(image, p); });
            },
            1);
        bool missed = false;
        for (const Probe& probe : probes) {
            missed = missed || !seen(screen, probe);
            EXPECT_TRUE(seen(screen, probe)) << probe.name << " not drawn at (" << probe.at.x() << ", " << probe.at.y() << ")";
        }
        if (missed)
            gl::saveScreenshot(screen, QStringLiteral("mpr_lines_missed"));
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

// Every way a plane moves without the crosshairs: the wheel, the slice keys (the grid's selected
// cell moves by an offset), a cine step, a jump and a reset, in each cell in turn. The other
// cells' lines must follow each time, in the drawn overlay and on the screen.
TEST_F(MprSlabAndCounters, ReferenceLinesFollowTheWheelTheKeysCineJumpsAndResetsInEveryCell)
{
    expectLinesOnThePlanes("at the start");
    for (int index = 0; index < 3; ++index) {
        VolumeViewportWidget* cell = cells[index];
        VolumeViewport* viewport = cell->renderViewport();
        SCOPED_TRACE(viewport->id().toStdString());
        const auto focalAlongNormal = [viewport] {
            const auto camera = *viewport->getCamera();
            return gl::dot(camera.focalPoint, camera.viewPlaneNormal);
        };
        page.grid()->selectViewport(cell->row(), cell->col());
        settle();

        // Five wheel notches over the cell: the plane moves five slices, whichever way.
        double before = focalAlongNormal();
        const QPointF at(viewport->width() / 2.0 + 7, viewport->height() / 2.0 + 5);
        for (int notch = 0; notch < 5; ++notch) {
            QWheelEvent wheel(at, viewport->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                              Qt::NoScrollPhase, false);
            QApplication::sendEvent(viewport, &wheel);
        }
        EXPECT_NEAR(std::abs(focalAlongNormal() - before), 5 * kSpacing, 1e-6) << "the wheel moved the plane";
        expectLinesOnThePlanes("after five wheel notches");

        // Three slice-key steps the other way.
        before = focalAlongNormal();
        page.jumpSelectedViewportSliceByOffset(-3);
        EXPECT_NEAR(std::abs(focalAlongNormal() - before), 3 * kSpacing, 1e-6) << "the keys moved the plane";
        expectLinesOnThePlanes("after three key steps");

        // One cine step: played until the slice changes, then paused.
        before = focalAlongNormal();
        const int slice = cell->currentSliceIndex();
        cell->play(20);
        EXPECT_TRUE(velmora::test::waitUntil([&] { return cell->currentSliceIndex() != slice; }, 20000))
            << "cine never moved";
        cell->pause();
        EXPECT_GT(std::abs(focalAlongNormal() - before), 1.0) << "cine moved the plane";
        expectLinesOnThePlanes("after a cine step");

        // A jump to a slice near the end.
        page.jumpSelectedViewportToSliceIndex(kSide - 4);
        settle();
        expectLinesOnThePlanes("after a jump");

        // A reset brings the plane back to the volume's centre.
        viewport->resetCamera();
        viewport->render();
        expectLinesOnThePlanes("after a reset");
    }

    // A slab given to the coronal plane after it was scrolled: its outline in the axial cell
    // lies half the thickness each side of where the plane now is.
    page.grid()->selectViewport(cells[1]->row(), cells[1]->col());
    page.jumpSelectedViewportSliceByOffset(4);
    tool->setSlabThicknessForViewport(*coronal(), 12.0);
    coronal()->render();
    expectLinesOnThePlanes("after a scroll and a slab");
    const QPointF plane = expectedLinePoint(axial(), coronal());
    const double half = 6.0 * pixelsPerMillimetre(axial());
    const auto slabLinesAround = [&] {
        const auto& drawn = axial()->overlay()->lines();
        for (int i = 0; i < 2; ++i) {
            const QString id = QStringLiteral("crosshairs-%1-line-%2-slab-line-%3").arg(axial()->id(), coronal()->id()).arg(i);
            if (!drawn.contains(id))
                return false;
            // The coronal line is horizontal in the axial cell.
            if (std::abs(std::abs(drawn.value(id).start.y() - plane.y()) - half) > 1.0)
                return false;
        }
        return true;
    };
    EXPECT_TRUE(velmora::test::waitUntil(slabLinesAround)) << "the slab outline is not around the scrolled plane";
    gl::saveScreenshot(gl::grabFromScreen(page, [](const QImage&) { return true; }, 1),
                       QStringLiteral("mpr_lines_after_scrolls_and_a_slab"));
}

// A new series in the MPR view puts the planes at its own centre; the lines stand there too,
// not at the point the crosshair was dragged to on the previous series.
TEST_F(MprSlabAndCounters, ASeriesChangeStartsTheLinesAtTheNewVolumesCentre)
{
    // The centre dragged well away from the phantom's centre.
    const QPointF from = *axial()->worldToCanvas(*tool->getToolCenter());
    const QPointF to = from + QPointF(60, -45);
    PointerEvents pointer{axial()->id()};
    pointer.send<render::events::MouseDownEvent>(from, *axial()->canvasToWorld(from));
    ASSERT_EQ(tool->activeInteractionState().operation, CrosshairsTool::Operation::DragAll);
    pointer.send<render::events::MouseDragEvent>(to, *axial()->canvasToWorld(to));
    pointer.send<render::events::MouseUpEvent>(to, *axial()->canvasToWorld(to));
    settle();
    expectLinesOnThePlanes("after the centre was dragged");

    // A second series elsewhere in the same space: 20 slices, its first voxel moved.
    QTemporaryDir second;
    ASSERT_TRUE(second.isValid());
    factory::DicomImageOptions options = factory::ctOptions();
    options.rows = options.columns = kSide;
    options.pixelSpacing = std::array<double, 2>{kSpacing, kSpacing};
    options.sliceThickness = kSpacing;
    const Vec3 firstVoxel{kOrigin + 14.0, kOrigin - 10.0, kOrigin + 6.0};
    options.imagePositionPatient = firstVoxel;
    options.rescaleIntercept = 0.0;
    options.windowCenter = 500.0;
    options.windowWidth = 1000.0;
    options.frameOfReferenceUid = files.front().frameOfReferenceUid;
    constexpr int kSlices = 20;
    const auto moved = factory::writeDicomSeries(second.path(), options, kSlices, kSpacing, QStringLiteral("moved"));
    QList<QString> ids;
    for (const factory::DicomFile& file : moved)
        ids.append(data::dicom::wadouri::buildFileImageId(file.path, 1));
    const QString seriesId = QStringLiteral("moved.%1").arg(QUuid::createUuid().toString(QUuid::WithoutBraces));
    page.updateMprData(seriesId, ids);
    ASSERT_TRUE(velmora::test::waitUntil(
        [&] {
            // A new series builds the cells again.
            cells = page.grid() ? page.grid()->orderedVolumeViewportWidgets() : QList<VolumeViewportWidget*>{};
            return cells.size() == 3 && std::all_of(cells.cbegin(), cells.cend(), [&](VolumeViewportWidget* c) {
                       return !c->isLoadingVisible() && c->renderViewport()
                              && c->renderViewport()->volumeId() == render::cache::seriesVolumeId(seriesId);
                   });
        },
        60000))
        << "the second series never reached the cells";
    EXPECT_EQ(axial()->getNumberOfSlices(), kSlices);
    // Its centre voxel (16, 16, 10) from the files' geometry; every plane passes through it.
    const Vec3 centre = gl::add(firstVoxel, Vec3{kSide / 2 * kSpacing, kSide / 2 * kSpacing, kSlices / 2 * kSpacing});
    for (VolumeViewportWidget* cell : cells) {
        const auto camera = *cell->renderViewport()->getCamera();
        EXPECT_NEAR(gl::dot(sub(camera.focalPoint, centre), camera.viewPlaneNormal), 0.0, 1e-6)
            << cell->viewportId().toStdString();
    }
    expectLinesOnThePlanes("after the series change");
    ASSERT_TRUE(tool->getToolCenter());
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR((*tool->getToolCenter())[size_t(i)], centre[size_t(i)], 1e-6) << "centre axis " << i;
}

// A one-image series: the volume has no depth along the axial plane's normal, yet that cell shows
// the image as "Im:1/1". The playback bar counts the one image as the overlay does (it said
// "0 / 0"), has nothing to play through, and in the other planes numbers the slice as their overlays do.
TEST(MprOneImageSeries, ThePlaybackBarCountsTheImageEachCellShows)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    services::MetaDataService::instance().init();
    ASSERT_TRUE(gl::startToolServiceWithFreshGroups());
    const std::vector<factory::DicomFile> files = factory::writeCtSeries(dir.path(), 1, QStringLiteral("one"));
    ASSERT_EQ(files.size(), 1u);
    CenterPlaybackPanel bar(nullptr);
    MprModeView page(nullptr);
    page.resize(960, 720);
    ASSERT_TRUE(gl::showAndWait(page));
    page.updatePlaybackPanel(&bar);
    page.updateCinePlaybackVisible(true);
    page.updateMprData(QStringLiteral("one.%1").arg(QUuid::createUuid().toString(QUuid::WithoutBraces)),
                       {data::dicom::wadouri::buildFileImageId(files.front().path, 1)});
    QList<VolumeViewportWidget*> cells;
    ASSERT_TRUE(velmora::test::waitUntil(
        [&] {
            cells = page.grid() ? page.grid()->orderedVolumeViewportWidgets() : QList<VolumeViewportWidget*>{};
            return cells.size() == 3 && std::all_of(cells.cbegin(), cells.cend(), [](VolumeViewportWidget* c) {
                       return !c->isLoadingVisible() && c->renderViewport() && c->renderViewport()->getImageSlice()
                              && shownCounter(c).first > 0;
                   });
        },
        60000))
        << "the MPR cells never showed the image";
    const auto barNumber = [&bar]() -> std::pair<int, int> {
        static const QRegularExpression pattern(QStringLiteral("^(\\d+) / (\\d+)$"));
        const QRegularExpressionMatch match = pattern.match(bar.frameLabelWidget()->text());
        return match.hasMatch() ? std::pair{match.captured(1).toInt(), match.captured(2).toInt()} : std::pair{-1, -1};
    };

    ASSERT_EQ(cells[0]->renderViewport()->getNumberOfSlices(), 0) << "the axial plane has no depth to move through";
    for (int i = 2; i >= 0; --i) {
        SCOPED_TRACE(i);
        page.grid()->selectViewport(cells[i]->row(), cells[i]->col());
        settle();
        EXPECT_EQ(barNumber(), shownCounter(cells[i]));
    }
    EXPECT_EQ(barNumber(), (std::pair{1, 1}));
    EXPECT_FALSE(bar.frameSliderWidget()->isEnabled());
    bar.togglePlaying();
    settle();
    EXPECT_FALSE(cells[0]->isPlaying());
    EXPECT_FALSE(bar.isPlaying()) << "one image plays nothing";
    EXPECT_EQ(barNumber(), (std::pair{1, 1}));
    page.unloadMprViewportsForModeExit();
    settle();
}
