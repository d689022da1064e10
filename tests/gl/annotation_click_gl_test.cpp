// Clicks without pointer movement through the real widgets: two stack cells side by side, QTest
// presses and releases on the VTK host widgets, and what the measurement service then holds.
// A click opens a drawing that only a real pointer movement can give a size; a click that selects
// another cell drops it instead of storing a measurement without size.
#include "annotation_gl_support.h"

#include "render/tools/bidirectional_tool.h"
#include "render/tools/circle_roi_tool.h"
#include "render/tools/elliptical_roi_tool.h"
#include "render/tools/rectangle_roi_tool.h"
#include "services/measurement_service.h"
#include "services/standalone/standalone_dicom_database.h"

#include <gtest/gtest.h>

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>

using namespace render::tools;
using namespace velmora::test::annotationgl;
using services::MeasurementService;
using services::standalone::StandaloneDicomDatabase;
using velmora::test::DicomFile;
namespace sm = render::tools::stateManagement;
namespace gl = velmora::test::gl;

namespace {

// Both tests loop over this list, and it is also the tool order of the group. Its first entry,
// Length, is the tool that SetUp binds to the primary button.
const QList<QString> kTools{QStringLiteral("Length"),       QStringLiteral("Bidirectional"),
                            QStringLiteral("ArrowAnnotate"), QStringLiteral("RectangleROI"),
                            QStringLiteral("EllipticalROI"), QStringLiteral("CircleROI")};

// SetUp shows one CT file in two stack cells that share a window and a tool group. The tests click
// on the cells with QTest, then compare the completion count, the annotation state and the
// service's records. Because both cells show the same file, they have the same frame of reference,
// so a lookup through either cell finds the same annotations.
class ClickingCells : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(directory.isValid());
        // These four types have to be registered before ToolGroupGuard adds tools by name. The
        // guard itself registers Length and ArrowAnnotate.
        auto& registry = ToolRegistry::instance();
        registry.addTool<BidirectionalTool>();
        registry.addTool<RectangleROITool>();
        registry.addTool<EllipticalROITool>();
        registry.addTool<CircleROITool>();
        resetToolState();
        // The path is set before init() so that the database is created in the temporary directory
        // of this test.
        StandaloneDicomDatabase::instance().setDatabasePath(directory.filePath(QStringLiteral("library.sqlite")));
        ASSERT_TRUE(StandaloneDicomDatabase::instance().init());
        MeasurementService::instance().init();

        auto options = velmora::test::ctOptions();
        options.rows = 40;
        options.columns = 40;
        file = velmora::test::writeDicomImage(directory.path(), QStringLiteral("ct.dcm"), options);
        auto* layout = new QHBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        for (const QString& id : viewportIds) {
            RenderingEngine::instance()->addViewport(id, RenderViewportType::Stack);
            cells.append(RenderingEngine::instance()->getStackViewport(id));
            layout->addWidget(cells.back());
        }
        // With no margins, two equal cells get a little under 320 pixels of width each, so points
        // such as (220, 230) fall inside a cell.
        window.resize(640, 320);
        group = std::make_unique<ToolGroupGuard>(QStringLiteral("click-g"), kTools.front(), viewportIds, kTools);
        ASSERT_TRUE(gl::showAndWait(window));
        window.raise();
        window.activateWindow();
        // The tests map canvas points to world points, so each cell must have rendered its image
        // before any click.
        for (StackViewport* cell : cells)
            ASSERT_TRUE(showStackImage(*cell, imageIdOf(file)));
        runRenderPasses();
        // The callback captures the fixture, so the subscription must not outlive it; TearDown
        // drops it first.
        completions = RenderingEngine::instance()->eventTarget().addEventListener<AnnotationCompletedEvent>(
            [this](const AnnotationCompletedEvent&) { ++completed; });
    }

    void TearDown() override
    {
        completions = {};
        QCoreApplication::processEvents();
        resetToolState();
        QCoreApplication::processEvents();
        for (const auto& record : MeasurementService::instance().data().records)
            MeasurementService::instance().deleteMeasurement(record.id);
        group.reset();
        // GoogleTest runs TearDown even after a fatal failure in SetUp, so the loop counts the
        // cells really made. Cells are appended in the order of viewportIds, so one index fits
        // both lists.
        for (int i = 0; i < cells.size(); ++i) {
            State::instance().removeEnabledElement(viewportIds[i]);
            RenderingEngine::instance()->removeViewport(viewportIds[i]);
        }
        window.hide();
        // Deleting the cells here also takes them out of the window, so the window's destructor
        // does not delete them a second time.
        qDeleteAll(cells);
        // processEvents() does not handle deferred deletions, so they are delivered explicitly.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        StandaloneDicomDatabase::instance().setDatabasePath(QString());
    }

    void activate(const QString& toolName)
    {
        // Every tool is made passive first, so that the tool of the previous round does not keep
        // the primary button.
        for (const QString& name : group->group->toolNames())
            group->group->setToolPassive(name);
        group->group->setToolActive(toolName, {{MouseButton::Primary, ModifierKey::None}});
    }

    void hover(QWidget* cell, QPoint at)
    {
        // No button is held, so this is a plain move between two clicks and not a drag.
        QMouseEvent move(QEvent::MouseMove, QPointF(at), cell->mapToGlobal(QPointF(at)), Qt::NoButton, Qt::NoButton,
                         Qt::NoModifier);
        QApplication::sendEvent(cell, &move);
    }

    // Lets the posted upserts and render passes run.
    QList<standalone::services::models::MeasurementRecord> settledRecords()
    {
        runRenderPasses();
        QCoreApplication::processEvents();
        return MeasurementService::instance().data().records;
    }

    QTemporaryDir directory;
    DicomFile file;
    const QList<QString> viewportIds{QStringLiteral("stack-click-1"), QStringLiteral("stack-click-2")};
    QWidget window;
    QList<StackViewport*> cells;
    std::unique_ptr<ToolGroupGuard> group;
    render::events::RenderEventTarget::Subscription completions;
    int completed = 0;
};

// Largest distance between any two points, whatever their order: (0,0,0) and (3,4,0) give 5. An
// empty list or a single point gives 0.
double spread(const QList<standalone::services::models::MeasurementPoint3D>& points)
{
    double largest = 0.0;
    for (const auto& a : points)
        for (const auto& b : points)
            largest = std::max(largest, std::hypot(a.x - b.x, a.y - b.y, a.z - b.z));
    return largest;
}

} // namespace

TEST_F(ClickingCells, ClickAgainOnTheSameSpotStoresNothingUntilThePointerMoves)
{
    const QPoint a(90, 100), b(220, 230);
    for (const QString& tool : kTools) {
        SCOPED_TRACE(tool.toStdString());
        activate(tool);
        completed = 0;
        QTest::mouseClick(cells[0], Qt::LeftButton, Qt::NoModifier, a);
        // The second click would end the drawing if the pointer had moved; at the same spot it
        // must neither complete nor store anything.
        QTest::mouseClick(cells[0], Qt::LeftButton, Qt::NoModifier, a);
        EXPECT_EQ(completed, 0);
        EXPECT_TRUE(settledRecords().isEmpty());

        // Click, move, click still draws, from the first click to the last.
        hover(cells[0], b);
        QTest::mouseClick(cells[0], Qt::LeftButton, Qt::NoModifier, b);
        EXPECT_EQ(completed, 1);
        EXPECT_FALSE(State::instance().isInteractingWithTool());
        const auto records = settledRecords();
        ASSERT_EQ(records.size(), 1);
        const auto& data = records.first().annotationData;
        EXPECT_EQ(data.toolName, tool);
        const auto from = cells[0]->canvasToWorld(QPointF(a));
        const auto to = cells[0]->canvasToWorld(QPointF(b));
        ASSERT_TRUE(from && to);
        const double drawn = distance(*from, *to);
        // parallelScale is half the visible world height, so this is the world size of one pixel:
        // scale 20 in a cell 320 high gives 0.125.
        const double pixel = 2.0 * cells[0]->getCamera()->parallelScale / cells[0]->height();
        // The clicks lie 130 pixels apart on both axes, about 184 in all, so the stored points
        // must span more than about 92. The bound is loose because it serves every tool's layout
        // of points.
        EXPECT_GT(spread(data.points), 0.5 * drawn);
        if (tool == QLatin1String("Length")) {
            ASSERT_TRUE(data.cachedStat.length);
            EXPECT_NEAR(*data.cachedStat.length, drawn, 3.0 * pixel);
        }
        // The record is removed so that the next tool again starts from none and the count of 1
        // holds.
        MeasurementService::instance().deleteMeasurement(records.first().id);
        ASSERT_TRUE(settledRecords().isEmpty());
    }
}

// A click in another cell leaves the drawing begun with one click: one clicked point is no shape, so
// it goes; the click acts in its cell as any click there and starts that cell's drawing.
TEST_F(ClickingCells, ClickInAnotherCellDropsTheUnsizedDrawingAndDrawsThere)
{
    for (const QString& tool : kTools) {
        SCOPED_TRACE(tool.toStdString());
        activate(tool);
        completed = 0;
        QTest::mouseClick(cells[0], Qt::LeftButton, Qt::NoModifier, QPoint(120, 140));
        // Holding the shared pointers keeps the dropped annotation's address from being reused, so
        // the later contains() check cannot match a new drawing by accident.
        const auto begun = sm::getAnnotations(tool, cells[0]->getFrameOfReferenceUID());
        ASSERT_EQ(begun.size(), 1);
        QTest::mouseClick(cells[1], Qt::LeftButton, Qt::NoModifier, QPoint(150, 160));
        EXPECT_EQ(completed, 0);
        EXPECT_FALSE(sm::getAnnotations(tool, cells[0]->getFrameOfReferenceUID()).contains(begun.front()));
        EXPECT_TRUE(settledRecords().isEmpty());
        EXPECT_NE(cells[0]->cursor().shape(), Qt::BlankCursor);
        // The interaction still runs because the second click has begun a drawing of its own.
        EXPECT_TRUE(State::instance().isInteractingWithTool());
        QList<std::shared_ptr<sm::Annotation>> drawn = sm::getAnnotations(tool, cells[1]->getFrameOfReferenceUID());
        // With the shared frame of reference, a leftover from the first cell would make this 2.
        ASSERT_EQ(drawn.size(), 1);
        EXPECT_LT(distance(drawn.front()->handlePoints.front(), *cells[1]->canvasToWorld(QPointF(150, 160))),
                  3.0 * cells[1]->getCamera()->parallelScale / cells[1]->height()); // a pixel and a half
        // The second drawing is still open, so its annotation and the interaction flag are cleared
        // before the next tool.
        resetToolState();
    }
}
