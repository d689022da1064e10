/*
 * Checks what the annotation drawing functions hand to a viewport: colours, widths, dashes, item
 * ids and the geometry of lines, handles, circles, ellipses, rectangles, arrows and linked text
 * boxes. The tests draw into a RecordingViewport, which stores the arguments of each upsert call
 * by item id and then forwards them to the real Viewport and its overlay. Most checks read those
 * records, which hold canvas coordinates before any clamping. The last test also renders the
 * overlay into an image and probes single pixels, so it covers the path from options to paint.
 */
#include "render/core/annotation_overlay.h"
#include "render/core/viewport.h"
#include "render/tools/drawing/draw_arrow.h"
#include "render/tools/drawing/draw_circle.h"
#include "render/tools/drawing/draw_ellipse.h"
#include "render/tools/drawing/draw_handle.h"
#include "render/tools/drawing/draw_handles.h"
#include "render/tools/drawing/draw_line.h"
#include "render/tools/drawing/draw_polyline.h"
#include "render/tools/drawing/draw_rect.h"
#include "render/tools/drawing/draw_text_box.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QImage>

#include <cmath>
#include <map>
#include <numbers>

namespace drawing = render::tools::drawing;

namespace {

// A viewport with a real overlay that also records what the drawing functions handed it,
// before the viewport clamps anything.
class RecordingViewport : public Viewport {
public:
    // Both sizes are set by hand because the widget is never shown; paint() takes its image size
    // from the overlay.
    RecordingViewport()
        : Viewport(QStringLiteral("draw-test"), RenderViewportType::Stack, nullptr)
    {
        resize(320, 200);
        overlay()->setGeometry(0, 0, 320, 200);
    }

    // These overrides report no image and no world mapping: the tests pass canvas points directly,
    // so neither is needed.
    QString getFrameOfReferenceUID() const override { return {}; }
    std::optional<std::array<double, 3>> canvasToWorld(const QPointF&) const override { return std::nullopt; }
    std::optional<QPointF> worldToCanvas(const std::array<double, 3>&) const override { return std::nullopt; }
    std::optional<render::core::IImageData> getImageData() const override { return std::nullopt; }

    // Records first and forwards second, so the stored style is what the drawing function
    // produced. A second call with the same id replaces the entry, which means the maps count
    // distinct ids, not calls.
    void upsertLineAnnotationActor(const QString& id, const QPointF& start, const QPointF& end,
                                   const AnnotationLineActorStyle& style) override
    {
        lines[id] = {start, end, style};
        Viewport::upsertLineAnnotationActor(id, start, end, style);
    }
    void upsertPolylineAnnotationActor(const QString& id, const QList<QPointF>& points,
                                       const AnnotationPolylineActorStyle& style) override
    {
        polylines[id] = {points, style};
        Viewport::upsertPolylineAnnotationActor(id, points, style);
    }
    void upsertPointAnnotationActor(const QString& id, const QPointF& center,
                                    const AnnotationPointActorStyle& style) override
    {
        points[id] = {center, style};
        Viewport::upsertPointAnnotationActor(id, center, style);
    }

    struct Line {
        QPointF start, end;
        AnnotationLineActorStyle style;
    };
    struct Polyline {
        QList<QPointF> points;
        AnnotationPolylineActorStyle style;
    };
    struct Point {
        QPointF center;
        AnnotationPointActorStyle style;
    };
    // Tests hold references into these maps while drawing more items. That works because inserting
    // into a std::map leaves references to its existing elements valid.
    std::map<QString, Line> lines;
    std::map<QString, Polyline> polylines;
    std::map<QString, Point> points;

    QImage paint() const
    {
        QImage image(overlay()->size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::black);
        // Empty render flags leave out the window background and child widgets, which
        // QWidget::render draws by default. What the overlay doesn't paint therefore stays black,
        // and the pixel probes rely on that.
        overlay()->render(&image, QPoint(), QRegion(), QWidget::RenderFlags());
        return image;
    }
};

// The default tolerance suits expected values written to four decimals, such as the arrow head
// points.
void expectNear(const QPointF& actual, const QPointF& expected, double tolerance = 1e-4)
{
    EXPECT_NEAR(actual.x(), expected.x(), tolerance);
    EXPECT_NEAR(actual.y(), expected.y(), tolerance);
}

void expectColor(const std::array<double, 3>& actual, const std::array<double, 3>& expected)
{
    for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(actual[c], expected[c], 1e-9) << "channel " << c;
}

// Compares channel by channel and ignores alpha. Against pure yellow, a red of 215 still passes
// and 214 fails, which leaves room for antialiasing.
bool closeTo(const QColor& a, const QColor& b, int tolerance = 40)
{
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance
        && std::abs(a.blue() - b.blue()) <= tolerance;
}

// Thin antialiased strokes spread over neighbouring pixels: any pixel of the 3 x 3 block counts.
bool nearColor(const QImage& image, int x, int y, const QColor& color)
{
    // Reads one pixel beyond the given point on each side, so callers must keep the point at least
    // one pixel inside the image.
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx)
            if (closeTo(image.pixelColor(x + dx, y + dy), color))
                return true;
    return false;
}

void saveScreenshot(const QImage& image, const QString& name)
{
    // Nothing is written unless the variable names a folder that exists or can be created. The
    // result of the save is ignored, so a failed write doesn't fail the test.
    const QString folder = qEnvironmentVariable("VELMORA_TEST_SCREENSHOTS");
    if (folder.isEmpty() || !QDir().mkpath(folder))
        return;
    image.save(QDir(folder).filePath(name + QStringLiteral(".png")));
}

// The colours expected when a text can't be read: yellow for lines, green for handles.
const std::array<double, 3> kYellow{1, 1, 0};
const std::array<double, 3> kGreen{0, 1, 0};

} // namespace

// Sends each text through toRgbArray, drawLine and drawHandle. The first two share an expected
// column because toRgbArray is given the line's default as its fallback; handles need their own
// column because their default differs.
TEST(DrawingColours, TextRulesAndPerPrimitiveDefaults)
{
    struct Row {
        QVariant text;
        std::array<double, 3> line; // as drawLine resolves it
        std::array<double, 3> handle;
    };
    const std::vector<Row> rows{
        {"rgba(255, 0, 0, 0.5)", {1, 0, 0}, {1, 0, 0}},
        {"  rgb(0,0,255)  ", {0, 0, 1}, {0, 0, 1}},
        {"rgb(300, 0, 0)", {300.0 / 255, 0, 0}, {300.0 / 255, 0, 0}}, // not clamped here
        {"RGB(255, 0, 0)", kYellow, kGreen},                           // not the pattern, nor a Qt colour
        {"#0000ff", {0, 0, 1}, {0, 0, 1}},
        {"red", {1, 0, 0}, {1, 0, 0}},
        {"no colour", kYellow, kGreen},
        {QVariant(), kYellow, kGreen},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text.toString().toStdString());
        expectColor(drawing::toRgbArray(row.text, kYellow), row.line);
        // A fresh viewport for each row, since the ids repeat and a record left by the previous
        // row could hide a call that drew nothing.
        RecordingViewport viewport;
        drawing::DrawLineOptions lineOptions;
        lineOptions.color = row.text;
        drawing::drawLine(&viewport, "a", "l", {0, 0}, {1, 1}, lineOptions);
        drawing::DrawHandleOptions handleOptions;
        handleOptions.color = row.text;
        drawing::drawHandle(&viewport, "a", "h", {5, 5}, handleOptions, 0);
        expectColor(viewport.lines.at("a-line-l").style.color, row.line);
        // In the handle id, "hg" is a fixed part, followed by the group name passed in and the
        // index. A missing id makes at() throw, which fails the test.
        expectColor(viewport.points.at("a-handle-hg-h-index-0").style.color, row.handle);
    }
}

TEST(DrawingOptions, WidthOpacityAndDashRules)
{
    struct Row {
        const char* name;
        // An empty QVariant in a row stands for an option that was not set.
        QVariant width, lineWidth, opacity, lineDash;
        double expectedWidth, expectedOpacity;
        bool dashed;
    };
    // A lineWidth that is set hides width even when it can't be read: width 3 with lineWidth
    // "wide" gives 1, not 3. Opacity 0 falls back to 1, so it doesn't make a line invisible. For
    // the dash, a numeric 0 counts as set, and a text needn't be a valid pattern.
    const std::vector<Row> rows{
        {"defaults", {}, {}, {}, {}, 1, 1, false},
        {"width text", "3", {}, {}, {}, 3, 1, false},
        {"lineWidth wins", 3, "5", {}, {}, 5, 1, false},
        {"unreadable lineWidth gives the default", 3, "wide", {}, {}, 1, 1, false},
        {"zero and negative give defaults", 0, -2, 0, "", 1, 1, false},
        {"NaN gives the default", std::nan(""), {}, 0.25, "2,3", 1, 0.25, true},
        {"numeric dash counts", {}, {}, {}, 0, 1, 1, true},
        {"any dash text", {}, {}, {}, "x", 1, 1, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RecordingViewport viewport;
        drawing::DrawLineOptions options;
        options.width = row.width;
        options.lineWidth = row.lineWidth;
        options.opacity = row.opacity;
        options.lineDash = row.lineDash;
        drawing::drawLine(&viewport, "a", "l", {0, 0}, {10, 0}, options);
        const auto& style = viewport.lines.at("a-line-l").style;
        EXPECT_DOUBLE_EQ(style.lineWidth, row.expectedWidth);
        EXPECT_DOUBLE_EQ(style.opacity, row.expectedOpacity);
        EXPECT_EQ(style.dashed, row.dashed);
    }
}

// The first block holds calls that must draw nothing and the second holds calls that must draw.
// They share one viewport, so the emptiness check has to come between them.
TEST(DrawingPrimitives, GuardsAndItemIds)
{
    RecordingViewport viewport;
    drawing::drawLine(nullptr, "a", "l", {}, {}, {});
    drawing::drawLine(&viewport, "", "l", {}, {}, {});
    // One point is too few for a polyline; the two-point call further down draws.
    drawing::drawPolyline(&viewport, "a", "p", {{1, 1}}, {});
    drawing::drawHandle(&viewport, "", "h", {}, {}, 0);
    drawing::drawCircle(&viewport, "a", "c", {50, 50}, 0.0, {});
    drawing::drawEllipse(&viewport, "a", "e", {{0, 0}, {0, 10}, {5, 5}, {5, 5}}, {}); // flat
    // Three points, where the ellipse needs four; the rectangle call below lacks its fourth corner
    // in the same way.
    drawing::drawEllipse(&viewport, "a", "e", {{0, 0}, {0, 10}, {5, 5}}, {});
    drawing::drawRect(&viewport, "a", "r", {{0, 0}, {1, 0}, {0, 1}}, {});
    drawing::drawHandles(&viewport, "a", "h", {}, {});
    // One check covers the whole block above, so a failure here doesn't tell which call drew
    // something.
    EXPECT_TRUE(viewport.lines.empty() && viewport.polylines.empty() && viewport.points.empty());

    drawing::drawLine(&viewport, "a", "l", {3, 3}, {3, 3}, {}); // zero length still drawn
    // A caller's id replaces the built one entirely, with no annotation prefix.
    drawing::drawLine(&viewport, "a", "l2", {0, 0}, {1, 1}, {}, "custom-id");
    drawing::drawPolyline(&viewport, "a", "p", {{0, 0}, {5, 5}}, {});
    // The index in each id is the point's position in the list, so these three points end in 0, 1
    // and 2.
    drawing::drawHandles(&viewport, "a", "hg", {{1, 1}, {2, 2}, {3, 3}}, {});
    EXPECT_EQ(viewport.lines.count("a-line-l"), 1u);
    EXPECT_EQ(viewport.lines.count("custom-id"), 1u);
    EXPECT_EQ(viewport.polylines.at("a-polyline-p").points.size(), 2);
    EXPECT_FALSE(viewport.polylines.at("a-polyline-p").style.closed);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(viewport.points.count(QStringLiteral("a-handle-hg-hg-index-%1").arg(i)), 1u);
    expectNear(viewport.points.at("a-handle-hg-hg-index-2").center, {3, 3});
    // Counts on the real overlay show that the forwarded calls arrive there too: two lines and
    // three handle points.
    EXPECT_EQ(viewport.overlay()->lines().size(), 2);
    EXPECT_EQ(viewport.overlay()->points().size(), 3);
}

TEST(DrawingPrimitives, HandleShapesAndRadius)
{
    struct Row {
        QVariant type, radius;
        bool square;
        double r;
    };
    // The shape name is case sensitive, so "Rect" draws a circle. A radius may be given as text,
    // while unset, 0 and -1 all give 6.
    const std::vector<Row> rows{
        {"circle", {}, false, 6}, {"Rect", "4", false, 4}, {"rect", "4", true, 4}, {"rect", 0, true, 6}, {{}, -1, false, 6},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.type.toString().toStdString());
        RecordingViewport viewport;
        drawing::DrawHandleOptions options;
        options.type = row.type;
        options.handleRadius = row.radius;
        drawing::drawHandle(&viewport, "a", "h", {20, 30}, options, 7);
        // The index passed to drawHandle goes into the id unchanged.
        const QString id = "a-handle-hg-h-index-7";
        if (row.square) {
            const auto& square = viewport.polylines.at(id);
            ASSERT_EQ(square.points.size(), 4);
            // The radius is half the side of the square, with corners listed around from the top
            // left. Radius 4 at (20, 30) gives (16, 26), (24, 26), (24, 34) and (16, 34).
            expectNear(square.points[0], {20 - row.r, 30 - row.r});
            expectNear(square.points[1], {20 + row.r, 30 - row.r});
            expectNear(square.points[2], {20 + row.r, 30 + row.r});
            expectNear(square.points[3], {20 - row.r, 30 + row.r});
            EXPECT_TRUE(square.style.closed);
            EXPECT_FALSE(square.style.dashed);
            EXPECT_DOUBLE_EQ(square.style.lineWidth, 2);
        } else {
            const auto& point = viewport.points.at(id);
            EXPECT_DOUBLE_EQ(point.style.radius, row.r);
            EXPECT_DOUBLE_EQ(point.style.lineWidth, 2);
        }
    }
}

TEST(DrawingPrimitives, CircleEllipseAndRectangleOutlines)
{
    RecordingViewport viewport;
    drawing::drawCircle(&viewport, "a", "c", {50, 40}, 10.0, {});
    const auto& circle = viewport.polylines.at("a-polyline-c");
    // The outline has 96 points, 3.75 degrees apart, so index 24 is a quarter turn and 48 a half
    // turn.
    ASSERT_EQ(circle.points.size(), 96);
    EXPECT_TRUE(circle.style.closed);
    expectNear(circle.points[0], {60, 40});
    expectNear(circle.points[24], {50, 50}); // a quarter turn goes towards +y
    for (const QPointF& p : circle.points)
        EXPECT_NEAR(std::hypot(p.x() - 50, p.y() - 40), 10.0, 1e-9);

    // Points 0/1 give the vertical extent, 2/3 the horizontal one.
    drawing::drawEllipse(&viewport, "a", "e", {{0, 10}, {0, 30}, {100, 0}, {60, 0}}, {});
    const auto& ellipse = viewport.polylines.at("a-polyline-e");
    ASSERT_EQ(ellipse.points.size(), 96);
    // The centre takes its y from points 0 and 1, (10 + 30) / 2 = 20, and its x from points 2 and
    // 3, (100 + 60) / 2 = 80. The half axes are 20 and 10, and the outline starts at the end given
    // by point 2.
    expectNear(ellipse.points[0], {100, 20});
    expectNear(ellipse.points[24], {80, 30});
    expectNear(ellipse.points[48], {60, 20});

    drawing::drawRect(&viewport, "a", "r", {{0, 0}, {10, 0}, {0, 5}, {10, 5}}, {});
    const auto& rect = viewport.polylines.at("a-polyline-r");
    // The corners come in as top left, top right, bottom left, bottom right. The last two must
    // swap places in the outline, or its edges would cross.
    EXPECT_EQ(rect.points, (QList<QPointF>{{0, 0}, {10, 0}, {10, 5}, {0, 5}}));
    EXPECT_TRUE(rect.style.closed);
}

// The ellipse is read from the axes between its points, so the same ellipse written in a view
// turned by any angle, or mirrored, draws the same outline; a flat axis draws nothing.
TEST(DrawingPrimitives, EllipseFromItsAxesInAnyDirection)
{
    const QPointF c(80, 60);
    // Half lengths: a belongs to the axis from point 2 to point 3, b to the axis from point 0 to
    // point 1.
    const double a = 30, b = 12;
    struct Row {
        const char* name;
        double degrees; // direction of the axis from point 2 to point 3
        bool mirrored;  // point 0 on the other side
    };
    const Row rows[] = {{"along the canvas", 0, false}, {"quarter turn", 90, false}, {"half turn", 180, false},
                        {"30 degrees", 30, false},      {"mirrored", 0, true},       {"turned and mirrored", 247, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RecordingViewport viewport;
        const double t = row.degrees * std::numbers::pi / 180.0;
        const QPointF across(std::cos(t), std::sin(t));
        // Perpendicular to across, with its sign flipped when mirrored. At 0 degrees, points 0 and
        // 1 are (80, 48) and (80, 72); mirroring exchanges them, and the outline must stay the
        // same.
        const QPointF down = row.mirrored ? QPointF(across.y(), -across.x()) : QPointF(-across.y(), across.x());
        drawing::drawEllipse(&viewport, "a", "e", {c - down * b, c + down * b, c - across * a, c + across * a}, {});
        // Uses find with an assertion instead of at(), so a missing outline is reported under the
        // row's name rather than as an exception.
        const auto found = viewport.polylines.find("a-polyline-e");
        ASSERT_NE(found, viewport.polylines.end());
        ASSERT_EQ(found->second.points.size(), 96);
        EXPECT_TRUE(found->second.style.closed);
        double farthest = 0, nearest = 1e9;
        for (const QPointF& p : found->second.points) {
            const QPointF d = p - c;
            // Position along each axis in units of its half length, so that u * u + v * v is 1 on
            // the ellipse at any angle. The end of the long axis gives u = 1 and v = 0.
            const double u = QPointF::dotProduct(d, across) / a;
            const double v = QPointF::dotProduct(d, down) / b;
            EXPECT_NEAR(u * u + v * v, 1.0, 1e-9);
            farthest = std::max(farthest, std::hypot(d.x(), d.y()));
            nearest = std::min(nearest, std::hypot(d.x(), d.y()));
        }
        // The equation alone would also hold for points bunched on one part of the curve. The
        // extremes show that the outline reaches the ends of both axes, to within 1e-9.
        EXPECT_NEAR(farthest, a, 1e-9);
        EXPECT_NEAR(nearest, b, 1e-9);
    }
    // Flat: points 2 and 3 together, or both axes along one line.
    RecordingViewport flat;
    // Points 0 and 1 are 24 apart but points 2 and 3 coincide. In the next call both axes have
    // length, yet both lie on y = 60 and enclose no area.
    drawing::drawEllipse(&flat, "a", "e", {{80, 48}, {80, 72}, {80, 60}, {80, 60}}, {});
    drawing::drawEllipse(&flat, "a", "e", {{70, 60}, {90, 60}, {50, 60}, {110, 60}}, {});
    EXPECT_TRUE(flat.polylines.empty());
}

TEST(DrawingPrimitives, ArrowShaftAndHead)
{
    RecordingViewport viewport;
    drawing::drawArrow(&viewport, "a", "ar", {0, 0}, {100, 0}, {}, "caller-id");
    // The caller's id goes to the shaft, a two-point polyline rather than a line item.
    const auto& shaft = viewport.polylines.at("caller-id");
    EXPECT_EQ(shaft.points, (QList<QPointF>{{0, 0}, {100, 0}}));
    const auto& head = viewport.polylines.at("a-arrow-ar-head"); // ignores the caller's id
    ASSERT_EQ(head.points.size(), 3);
    // Each side of the head runs 14 back from the tip, turned 0.55 radians off the shaft: x = 100
    // - 14 cos 0.55 = 88.0647 and y = 14 sin 0.55 = 7.3176, either side of the shaft.
    expectNear(head.points[0], {88.0647, -7.3176});
    expectNear(head.points[1], {100, 0});
    expectNear(head.points[2], {88.0647, 7.3176});
    EXPECT_FALSE(head.style.closed);

    drawing::DrawArrowOptions options;
    options.headLength = "10";
    // With equal ends there is no direction to point the head along, but the shaft is still
    // recorded, here under its built id.
    drawing::drawArrow(&viewport, "b", "ar", {50, 50}, {50, 50}, options);
    EXPECT_EQ(viewport.polylines.count("b-arrow-ar-line"), 1u);
    EXPECT_EQ(viewport.polylines.count("b-arrow-ar-head"), 0u); // no length, no head

    drawing::drawArrow(&viewport, "c", "ar", {0, 0}, {0, 100}, options);
    const auto& head10 = viewport.polylines.at("c-arrow-ar-head");
    // Distance from the first head point to the tip at (0, 100), which must equal the headLength
    // given as text.
    EXPECT_NEAR(std::hypot(head10.points[0].x(), head10.points[0].y() - 100), 10.0, 1e-9);
}

// A drawn set on the real overlay, probed pixel by pixel and kept as a screenshot.
TEST(DrawingPrimitives, DrawnSetPaintsWhereItShould)
{
    RecordingViewport viewport;
    drawing::DrawLineOptions line;
    line.color = "rgb(255, 255, 0)";
    line.lineWidth = "3";
    // Line, handles and text box anchors share the points (20, 40) and (200, 40), so the probes
    // below must allow for overlapping items.
    drawing::drawLine(&viewport, "m", "l", {20, 40}, {200, 40}, line);
    drawing::DrawHandleOptions handle;
    handle.color = "rgb(0, 255, 0)";
    handle.handleRadius = "6";
    drawing::drawHandles(&viewport, "m", "h", {{20, 40}, {200, 40}}, handle);
    drawing::DrawHandleOptions squareHandle = handle;
    squareHandle.type = "rect";
    drawing::drawHandle(&viewport, "m", "sq", {110, 120}, squareHandle, 0);
    drawing::DrawPolylineOptions polyline;
    polyline.color = "#00ffff";
    polyline.lineWidth = "2";
    drawing::drawCircle(&viewport, "m", "c", {60, 110}, 25.0, polyline);
    drawing::DrawLinkedTextBoxOptions box;
    box.textBox.color = "rgb(255, 255, 255)";
    box.textBox.background = "rgb(40, 40, 160)";
    box.link.color = "rgb(255, 255, 0)";
    // The returned rectangle is where the box really landed, and the later probes are worked out
    // from it because its size isn't fixed here.
    const auto rect = drawing::drawLinkedTextBox(&viewport, "m", "t", {"12.34 mm", "second line"}, {130, 45},
                                                 {{20, 40}, {200, 40}}, box);
    const QImage image = viewport.paint();
    saveScreenshot(image, QStringLiteral("annotation_drawing_set"));

    const QColor yellow(255, 255, 0), green(0, 255, 0), cyan(0, 255, 255), black(0, 0, 0);
    EXPECT_TRUE(closeTo(image.pixelColor(100, 40), yellow));
    EXPECT_TRUE(closeTo(image.pixelColor(100, 44), black));
    // Handle rings: the outline at radius 6, the centre shows the line only.
    EXPECT_TRUE(closeTo(image.pixelColor(20, 34), green));
    // Six pixels left of the centre at (20, 40), as the probe before it is six above. The next
    // one, seven below, lies just beyond the ring.
    EXPECT_TRUE(closeTo(image.pixelColor(14, 40), green));
    EXPECT_TRUE(closeTo(image.pixelColor(20, 47), black));
    // Square handle edges, empty inside.
    EXPECT_TRUE(closeTo(image.pixelColor(104, 120), green));
    // The square is centred on (110, 120) with half side 6, so its left edge is at x = 104 and its
    // top edge at y = 114.
    EXPECT_TRUE(closeTo(image.pixelColor(110, 114), green));
    EXPECT_TRUE(closeTo(image.pixelColor(110, 120), black));
    // Circle outline at radius 25, empty inside.
    EXPECT_TRUE(nearColor(image, 85, 110, cyan));
    EXPECT_TRUE(nearColor(image, 60, 85, cyan));
    // The 3 x 3 block around this point reaches only x = 81, about 21 from the centre, well short
    // of the outline at 25.
    EXPECT_FALSE(nearColor(image, 80, 110, cyan));
    EXPECT_TRUE(closeTo(image.pixelColor(60, 110), black));
    // Text box placed 25 px right and down with a translucent blue background.
    EXPECT_NEAR(rect.x, 155, 1e-9);
    EXPECT_NEAR(rect.y, 70, 1e-9);
    const QColor inside = image.pixelColor(int(rect.x + 2), int(rect.y + rect.height - 2));
    // The translucent background mixes with black, so its exact colour isn't tested. Blue exceeds
    // red by 120 at full opacity, and the gap shrinks in proportion: half opacity would leave 60,
    // which still passes.
    EXPECT_GT(inside.blue(), inside.red() + 40);
    // Eight pixels right of the box at half its height, which shows that the background stops at
    // the returned rectangle.
    EXPECT_TRUE(closeTo(image.pixelColor(int(rect.x + rect.width + 8), int(rect.y + rect.height / 2)), black));
    // The link starts at the anchor nearest the box position and ends on the box's top middle.
    const auto& link = viewport.lines.at("m-link-t");
    // From the box position (155, 70), the anchor (200, 40) is about 54 away and (20, 40) about
    // 138, so the second is chosen.
    expectNear(link.start, {200, 40});
    expectNear(link.end, {rect.x + rect.width / 2, rect.y});
    // Only the link's colour was set above, so the dash comes from the link's own defaults.
    EXPECT_TRUE(link.style.dashed);
}
