// The bidirectional tool drawn and edited with the pointer on a stack viewport, in canvas
// pixels: the short axis laid across the long one, perpendicular drags, the crossing guard,
// the rigid turn about the fixed end and the reorder on release; its measurement text.
#include "annotation_gl_support.h"

#include "render/tools/bidirectional_tool.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QVariantMap>

#include <cmath>
#include <numbers>

using namespace render::tools;
using namespace velmora::test::annotationgl;
using velmora::test::DicomFile;
namespace sm = render::tools::stateManagement;

namespace {

// Checks the bidirectional tool by sending pointer events in canvas pixels and reading the four
// handles back in the same pixels. Handles 0 and 1 are the ends of the long axis, 2 and 3 those of
// the short one, and a release may renumber them. Four tests start from the same drag from (100,
// 150) to (190, 150), so expected positions can be worked out by hand. The other two skip the
// pointer: one calls the crossing guard with plain lines, the other builds an annotation and
// checks its text and statistics.
constexpr QSize kView(300, 300);

double canvasLength(const QPointF& p) { return std::hypot(p.x(), p.y()); }

class Bidirectional : public ::testing::Test {
protected:
    void SetUp() override
    {
        ToolRegistry::instance().addTool<BidirectionalTool>();
        resetToolState();
        auto options = velmora::test::ctOptions();
        options.rows = 64;
        options.columns = 64;
        options.pixelSpacing = std::array<double, 2>{0.5, 0.5};
        file = velmora::test::writeDicomImage(directory.path(), QStringLiteral("bidi.dcm"), options);
        view = std::make_unique<ShownStack>(QStringLiteral("bidi-stack"), RenderViewportType::Stack, kView);
        group = std::make_unique<ToolGroupGuard>(QStringLiteral("bidi-g"), QStringLiteral("Bidirectional"),
                                                 QList<QString>{view->viewportId},
                                                 QList<QString>{QStringLiteral("Bidirectional")});
        ASSERT_TRUE(showStackImage(*view->get(), imageIdOf(file)));
    }
    void TearDown() override
    {
        resetToolState();
        // Queued render passes run while the view and the group still exist; then the group goes
        // before the view whose id it was built with.
        runRenderPasses();
        group.reset();
        view.reset();
    }

    QString id() const { return view->viewportId; }

    // Null unless exactly one annotation exists in the view's frame of reference. canvasHandles
    // dereferences the result, so call that only once an axis has been drawn.
    std::shared_ptr<sm::Annotation> only() const
    {
        const auto all = sm::getAnnotations(QStringLiteral("Bidirectional"), view->get()->getFrameOfReferenceUID());
        return all.size() == 1 ? all.front() : nullptr;
    }

    QList<QPointF> canvasHandles() const
    {
        QList<QPointF> out;
        for (const auto& world : only()->handlePoints)
            out.append(*view->get()->worldToCanvas(world));
        return out;
    }

    // A long axis from a to b, drawn with one drag.
    void drawLongAxis(QPointF a, QPointF b)
    {
        pointer.down(id(), a);
        pointer.drag(id(), b);
        pointer.up(id(), b);
        runRenderPasses();
    }

    void dragHandle(QPointF from, QPointF to)
    {
        // The move comes before the press so that the pointer is already over the handle when the
        // button goes down.
        pointer.move(id(), from);
        pointer.down(id(), from);
        pointer.drag(id(), to);
        pointer.up(id(), to);
        runRenderPasses();
    }

    static void expectNear(const QPointF& actual, const QPointF& expected, double tolerance = 1e-6)
    {
        EXPECT_NEAR(actual.x(), expected.x(), tolerance);
        EXPECT_NEAR(actual.y(), expected.y(), tolerance);
    }

    QTemporaryDir directory;
    DicomFile file;
    std::unique_ptr<ShownStack> view;
    std::unique_ptr<ToolGroupGuard> group;
    Pointer pointer;
};

} // namespace

TEST_F(Bidirectional, DrawingLaysACentredPerpendicularShortAxis)
{
    drawLongAxis({100, 150}, {190, 150});
    ASSERT_TRUE(only());
    const auto c = canvasHandles();
    ASSERT_EQ(c.size(), 4);
    expectNear(c[0], {100, 150});
    expectNear(c[1], {190, 150});
    expectNear((c[2] + c[3]) / 2.0, {145, 150});
    // The long axis is 90 px and the short one two thirds of that, 60 px, centred at x = 145, so
    // its ends are at y = 120 and y = 180.
    EXPECT_NEAR(canvasLength(c[3] - c[2]), 60.0, 1e-6);
    EXPECT_NEAR(QPointF::dotProduct(c[3] - c[2], c[1] - c[0]), 0.0, 1e-6);
}

TEST_F(Bidirectional, ShortAxisDragsStayPerpendicularAndTheGuardRefusesNonCrossingOnes)
{
    drawLongAxis({100, 150}, {190, 150});
    const auto start = canvasHandles();
    const QPointF c2 = start[2];
    const QPointF c3 = start[3];
    struct Case {
        const char* name;
        QPointF to;     // where handle 2 is dragged
        bool accepted;
    };
    // The short axis starts at x = 145, from y = 120 to 180. The second case ends 5 px past the
    // long axis' end at 190 and is refused, although the guard called with its default extension
    // accepts that distance in the next test. The last case puts handle 2 12 px past handle 3,
    // which would leave both ends on one side of the long axis.
    const std::vector<Case> cases{
        {"along and across the long axis", c2 + QPointF(12, -7), true},
        {"beyond the long axis' end but within the 10 px extension", QPointF(195, c2.y()), false},
        {"beyond the extension", QPointF(215, c2.y()), false},
        {"across to beyond the other end of the short axis", c3 + 0.2 * (c3 - c2), false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Back to the drawn state.
        only()->handlePoints[2] = *view->get()->canvasToWorld(c2);
        only()->handlePoints[3] = *view->get()->canvasToWorld(c3);
        dragHandle(c2, k.to);
        const auto c = canvasHandles();
        if (!k.accepted) {
            expectNear(c[2], c2);
            expectNear(c[3], c3);
            continue;
        }
        // In the accepted case handle 2 moves by (12, -7) and handle 3 by (12, 0), so both end at
        // x = 157 and the axis stays perpendicular.
        expectNear(c[2], k.to);
        // The opposite end slid along the long axis by the pointer's movement along it.
        expectNear(c[3], c3 + QPointF((k.to - c2).x(), 0.0));
        EXPECT_NEAR(QPointF::dotProduct(c[3] - c[2], c[1] - c[0]), 0.0, 1e-6);
    }
}

TEST_F(Bidirectional, CrossingGuardWithAndWithoutExtension)
{
    const QLineF longAxis({100, 150}, {190, 150});
    struct Case {
        QLineF moved;
        bool refusedExtended;
        bool refusedPlain;
    };
    const std::vector<Case> cases{
        {QLineF({145, 120}, {145, 180}), false, false}, // crosses in the middle
        {QLineF({195, 120}, {195, 180}), false, true},  // beside the end, within the extension
        {QLineF({205, 120}, {205, 180}), true, true},   // beyond the extension
        {QLineF({145, 120}, {145, 140}), true, true},   // wholly on one side
        {QLineF({100, 160}, {190, 160}), true, true},   // parallel
        {QLineF({145, 150}, {145, 180}), false, false}, // an end on the line counts as crossing
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(QStringLiteral("(%1,%2)-(%3,%4)").arg(k.moved.x1()).arg(k.moved.y1()).arg(k.moved.x2()).arg(k.moved.y2()).toStdString());
        // The default extension lengthens the long axis at its ends: x = 195 lies 5 px beyond and
        // passes, x = 205 lies 15 px beyond and does not. The 0.0 in the next call takes the
        // extension away, so 195 is refused as well.
        EXPECT_EQ(movingLongAxisWouldPutItThroughShortAxis(k.moved, longAxis), k.refusedExtended);
        EXPECT_EQ(movingLongAxisWouldPutItThroughShortAxis(k.moved, longAxis, 0.0), k.refusedPlain);
    }
    // A long axis of zero length has nothing to cross, so the guard refuses the move.
    EXPECT_TRUE(movingLongAxisWouldPutItThroughShortAxis(QLineF({0, 0}, {1, 1}), QLineF({5, 5}, {5, 5})));
}

TEST_F(Bidirectional, LongAxisDragTurnsTheShortAxisRigidlyAboutTheFixedEnd)
{
    drawLongAxis({100, 150}, {190, 150});
    const auto before = canvasHandles();
    const double turn = std::numbers::pi / 6.0;
    // The target is 90 px from the fixed end, as the old end was, at about (177.94, 195). The drag
    // is then a pure 30 degree turn with no change of length.
    const QPointF target(100 + 90 * std::cos(turn), 150 + 90 * std::sin(turn));
    dragHandle(before[1], target);
    const auto after = canvasHandles();
    expectNear(after[0], before[0]);
    expectNear(after[1], target);
    // Canvas y points down, so a positive angle turns clockwise on the screen. The short axis end
    // at (145, 120) is (45, -30) from the fixed end and lands at about (153.97, 146.52).
    auto rotated = [&](const QPointF& p) {
        const QPointF d = p - before[0];
        return before[0] + QPointF(d.x() * std::cos(turn) - d.y() * std::sin(turn),
                                   d.x() * std::sin(turn) + d.y() * std::cos(turn));
    };
    expectNear(after[2], rotated(before[2]));
    expectNear(after[3], rotated(before[3]));
    EXPECT_NEAR(canvasLength(after[3] - after[2]), 60.0, 1e-6);
}

TEST_F(Bidirectional, ReleaseMakesHandlesZeroAndOneTheLongerAxis)
{
    drawLongAxis({100, 150}, {190, 150});
    const auto before = canvasHandles();
    // Moving handle 2 outwards by 1.5 times the 60 px axis makes that axis 150 px, longer than the
    // other one's 90 px, so the release has to swap the pairs.
    const QPointF stretched = before[2] + 1.5 * (before[2] - before[3]);
    dragHandle(before[2], stretched);
    const auto after = canvasHandles();
    // Old short axis (now 150 px) first, in an order that keeps the turn sense.
    EXPECT_GT(canvasLength(after[1] - after[0]), canvasLength(after[3] - after[2]));
    EXPECT_NEAR(canvasLength(after[1] - after[0]), canvasLength(before[3] - stretched), 1e-6);
    // The old short axis' ends, in either order, are handles 0 and 1 now.
    const bool same = canvasLength(after[0] - stretched) < 1e-6 && canvasLength(after[1] - before[3]) < 1e-6;
    const bool swapped = canvasLength(after[1] - stretched) < 1e-6 && canvasLength(after[0] - before[3]) < 1e-6;
    EXPECT_TRUE(same || swapped);
}

TEST_F(Bidirectional, TextLinesAndStatistics)
{
    // 12.5 mm along the rows and 7.25 mm along the columns, from the file's geometry.
    const Vec3 a = voxelWorld(file, 10, 20);
    const Vec3 b = voxelWorld(file, 10 + 25, 20);
    const Vec3 c = voxelWorld(file, 20, 14);
    const Vec3 d = voxelWorld(file, 20, 14 + 14.5);
    auto annotation = std::make_shared<sm::Annotation>();
    annotation->annotationUID = QStringLiteral("bidi-text");
    // The shorter axis sits in handles 0 and 1 here. L must still be the longer distance, 25
    // columns of 0.5 mm, and W the shorter, 14.5 rows of 0.5 mm.
    annotation->handlePoints = {c, d, a, b};
    const QList<QString> lines = getBidirectionalTextLines(annotation, view->get());
    EXPECT_EQ(lines, (QList<QString>{QStringLiteral("L: 12.50 mm"), QStringLiteral("W: 7.25 mm")}));
    // Asking for the text lines also fills cachedStats, under the view's reference id.
    const QVariantMap stats = annotation->cachedStats.value(view->get()->getViewReferenceId()).toMap();
    EXPECT_NEAR(stats.value("length").toDouble(), 12.5, 1e-9);
    EXPECT_NEAR(stats.value("width").toDouble(), 7.25, 1e-9);
    EXPECT_EQ(stats.value("unit").toString(), QStringLiteral("mm"));
    EXPECT_EQ(stats.value("widthUnit").toString(), QStringLiteral("mm"));
    const QList<QVariant> items = stats.value("statsArray").toList();
    ASSERT_EQ(items.size(), 2);
    EXPECT_EQ(items[0].toMap().value("name").toString(), QStringLiteral("height"));
    EXPECT_NEAR(items[0].toMap().value("value").toDouble(), 12.5, 1e-9);
    EXPECT_EQ(items[1].toMap().value("name").toString(), QStringLiteral("width"));
    EXPECT_NEAR(items[1].toMap().value("value").toDouble(), 7.25, 1e-9);
    for (const QVariant& item : items) {
        EXPECT_EQ(item.toMap().value("unit").toString(), QStringLiteral("mm"));
        EXPECT_EQ(item.toMap().value("type").toString(), QStringLiteral("Linear"));
    }

    annotation->label = QStringLiteral("Lesion 1");
    EXPECT_EQ(getBidirectionalTextLines(annotation, view->get()).value(0), QStringLiteral("Lesion 1"));
    // A restored handle that is not a finite point: no measurement.
    annotation->handlePoints[3] = {std::nan(""), 0.0, 0.0};
    // Without clearing, the cached 12.5 and 7.25 mm could still supply the text.
    annotation->cachedStats.clear();
    EXPECT_EQ(getBidirectionalTextLines(annotation, view->get()), QList<QString>{QStringLiteral("Lesion 1")});
}
