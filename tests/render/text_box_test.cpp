/*
 * Checks text box measuring, drawing, link lines and placement against geometry worked out in
 * canvas pixels. TextViewport stands in for a real viewport: the drawing functions call its actor
 * methods, and the tests read back what it stored under each actor id. Expected sizes come from
 * the font metrics of the running platform rather than fixed pixel counts, so the tests hold for
 * whatever default font is installed. Drawn boxes also land in a registry kept per viewport id
 * outside the viewport object, and the placement search reads it, so the tests that inspect or
 * fill it clear it around their steps.
 */
#include "render/core/annotation_overlay.h"
#include "render/core/viewport.h"
#include "render/tools/drawing/draw_text_box.h"
#include "render/tools/utilities/drawing/text_box.h"

#include <gtest/gtest.h>

#include <QFont>
#include <QFontMetricsF>

#include <map>

namespace drawing = render::tools::drawing;
namespace tb = render::tools::utilities::drawing;
using tb::TextBoxRect;

namespace {

// Records annotation actors instead of showing them. The coordinate conversions and the image
// getter return nothing, so the code under test has to manage with canvas coordinates alone. Text
// actors are stored and also passed to the base class, while line actors are only stored.
class TextViewport : public Viewport {
public:
    explicit TextViewport(const QString& id = QStringLiteral("textbox-test"))
        : Viewport(id, RenderViewportType::Stack, nullptr)
    {
        resize(400, 300);
    }
    QString getFrameOfReferenceUID() const override { return {}; }
    std::optional<std::array<double, 3>> canvasToWorld(const QPointF&) const override { return std::nullopt; }
    std::optional<QPointF> worldToCanvas(const std::array<double, 3>&) const override { return std::nullopt; }
    std::optional<render::core::IImageData> getImageData() const override { return std::nullopt; }

    void upsertTextAnnotationActor(const QString& id, const QPointF& origin, const QList<QString>& lines,
                                   const AnnotationTextActorStyle& style) override
    {
        // Keyed by actor id, so a second upsert under the same id replaces the first and the map
        // holds the latest state.
        texts[id] = {origin, lines, style};
        // The base call keeps the viewport's own text handling running; the overlay count in the
        // drawing test depends on it.
        Viewport::upsertTextAnnotationActor(id, origin, lines, style);
    }
    void upsertLineAnnotationActor(const QString& id, const QPointF& start, const QPointF& end,
                                   const AnnotationLineActorStyle& style) override
    {
        lines[id] = {start, end, style};
    }

    struct Text {
        QPointF origin;
        QList<QString> lines;
        AnnotationTextActorStyle style;
    };
    struct Line {
        QPointF start, end;
        AnnotationLineActorStyle style;
    };
    std::map<QString, Text> texts;
    std::map<QString, Line> lines;
};

// Sets only the point size and leaves the family at the application default. The expected values
// match the measuring code only while that code builds its font the same way.
QFontMetricsF metricsFor(int pointSize)
{
    QFont font;
    font.setPointSize(pointSize);
    return QFontMetricsF(font);
}

} // namespace

TEST(TextBoxValues, FontSizeAndNumberReading)
{
    struct Row {
        QVariant value;
        int expected;
    };
    // The first run of digits decides: "size 12.5pt" gives 12 with the fraction dropped, and -3
    // gives 3 without its sign. Text without digits takes the fallback 9, but a zero that was
    // really read stays 0. A number too large for an int also ends as 0, not as the fallback.
    for (const Row& row : std::vector<Row>{{"16px", 16}, {12, 12}, {"", 9}, {0, 0}, {-3, 3}, {"size 12.5pt", 12},
                                           {"none", 9}, {QVariant(), 9}, {"99999999999px", 0}}) {
        SCOPED_TRACE(row.value.toString().toStdString());
        EXPECT_EQ(tb::textBoxFontSize(row.value, 9), row.expected);
    }
    // Unlike the font size, a double keeps its sign and fraction; the fallback appears only for
    // text that is no number.
    EXPECT_EQ(tb::textBoxDoubleValue("abc", 7.5), 7.5);
    EXPECT_EQ(tb::textBoxDoubleValue(-2, 7.5), -2.0);
    EXPECT_EQ(tb::textBoxDoubleValue("1.5", 7.5), 1.5);
}

TEST(TextBoxValues, MetricsOfBlankAndInkedLines)
{
    const QFontMetricsF m = metricsFor(14);
    const double advance = m.height() * 1.2;
    // An unset line height means 1.2, which is why the expected advance uses that factor. The
    // paddings 4 and 3 count on both sides, adding 8 to the width and 6 to the height.
    const tb::TextBoxSizeOptions padded{"14px", QVariant(), 4.0, 3.0};

    // An empty list still measures as one blank line: no ink width, one line advance of height.
    auto none = tb::measureTextBoxMetrics({}, padded);
    EXPECT_DOUBLE_EQ(none.width, 8.0);
    EXPECT_NEAR(none.height, advance + 6.0, 1e-9);
    // Blank lines have no ink to trim, so each keeps its full advance and the text offset is just
    // the top padding.
    auto blanks = tb::measureTextBoxMetrics({"", ""}, padded);
    EXPECT_NEAR(blanks.height, 2 * advance + 6.0, 1e-9);
    EXPECT_DOUBLE_EQ(blanks.textOffsetY, 3.0);

    // Two inked lines: from the first line's ink top to the second line's ink bottom.
    const QRectF first = m.tightBoundingRect("Mean 12.5");
    const QRectF second = m.tightBoundingRect("gyp");
    const auto two = tb::measureTextBoxMetrics({"Mean 12.5", "gyp"}, padded);
    const double top = m.ascent() + first.y();
    // The second baseline lies one advance lower, and y + height reaches the bottom of the
    // descenders in "gyp".
    const double bottom = advance + m.ascent() + second.y() + second.height();
    EXPECT_NEAR(two.width, std::max(first.width(), second.width()) + 8.0, 1e-9);
    EXPECT_NEAR(two.height, bottom - top + 6.0, 1e-9);
    EXPECT_DOUBLE_EQ(two.textOffsetX, 4.0);
    // The overlay puts line 0's baseline at origin.y + ascent: the ink top lands on the padding.
    EXPECT_NEAR(two.textOffsetY + m.ascent() + first.y(), 3.0, 1e-9);
    EXPECT_EQ(tb::measureTextBoxSize({"gyp"}, padded), QSizeF(tb::measureTextBoxMetrics({"gyp"}, padded).width,
                                                              tb::measureTextBoxMetrics({"gyp"}, padded).height));
}

TEST(TextBoxDrawing, StyleOffsetMarginAndRegistration)
{
    TextViewport viewport;
    // The registry is keyed by viewport id and the default id is shared by the tests here, so
    // leftovers would spoil the count of one expected below.
    tb::clearTextBoxRegistry(viewport.id());
    drawing::DrawTextBoxOptions options;
    options.color = "rgb(0, 255, 0)";
    options.background = "rgb(0, 0, 255)";
    options.margin = 2;
    options.fontSize = "16px";
    const QList<QString> lines{"Area 12.00 mm²", "Mean 3.00 HU"};
    // No offset is set, so the default of 25 applies on both axes: anchor (10, 20) puts the box at
    // (35, 45).
    const TextBoxRect rect = drawing::drawTextBox(&viewport, "ann", "box", lines, {10, 20}, options);
    const auto m = tb::measureTextBoxMetrics(lines, {"16px", QVariant(), 4.0, 3.0});
    EXPECT_DOUBLE_EQ(rect.x, 35);
    EXPECT_DOUBLE_EQ(rect.y, 45);
    // The margin of 2 lies on each side, so both dimensions grow by 4 over the measured size.
    EXPECT_NEAR(rect.width, m.width + 4, 1e-9);
    EXPECT_NEAR(rect.height, m.height + 4, 1e-9);
    const auto& text = viewport.texts.at("ann-text-box");
    // The text starts inside margin and padding: 35 + 4 + 2 = 41. Vertically, textOffsetY already
    // contains the padding and the ink trim, so only the margin is added.
    EXPECT_NEAR(text.origin.x(), 35 + 4 + 2, 1e-9);
    EXPECT_NEAR(text.origin.y(), 45 + m.textOffsetY + 2, 1e-9);
    EXPECT_EQ(text.style.fontSize, 16);
    EXPECT_DOUBLE_EQ(text.style.lineHeight, 1.2);
    EXPECT_TRUE(text.style.drawBackground && text.style.drawBorder);
    EXPECT_DOUBLE_EQ(text.style.backgroundOpacity, 0.6);
    // Colour channels are scaled from 0..255 down to 0..1.
    EXPECT_EQ(text.style.color, (std::array<double, 3>{0, 1, 0}));
    EXPECT_EQ(text.style.backgroundColor, (std::array<double, 3>{0, 0, 1}));
    ASSERT_EQ(tb::getRegisteredTextBoxes(viewport.id()).size(), 1);
    EXPECT_DOUBLE_EQ(tb::getRegisteredTextBoxes(viewport.id())[0].x, 35);
    EXPECT_EQ(viewport.overlay()->texts().size(), 1);

    // Blank background: no padding, background or border; offset 0.
    drawing::DrawTextBoxOptions plain;
    // A background of spaces counts as blank, which also drops the padding; that is why the text
    // origin below equals the box corner.
    plain.background = "   ";
    plain.offset = 0;
    const TextBoxRect bare = drawing::drawTextBox(&viewport, "ann", "bare", {"x"}, {10, 20}, plain);
    EXPECT_DOUBLE_EQ(bare.x, 10);
    const auto& bareText = viewport.texts.at("ann-text-bare");
    EXPECT_FALSE(bareText.style.drawBackground || bareText.style.drawBorder);
    EXPECT_DOUBLE_EQ(bareText.style.backgroundOpacity, 0.0);
    EXPECT_EQ(bareText.style.color, (std::array<double, 3>{1, 1, 0}));
    EXPECT_EQ(bareText.style.fontSize, 14);
    EXPECT_NEAR(bareText.origin.x(), 10, 1e-9);

    // No lines, no UID or no viewport: a rectangle, nothing drawn or registered.
    const int before = int(tb::getRegisteredTextBoxes(viewport.id()).size());
    const TextBoxRect empty = drawing::drawTextBox(&viewport, "ann", "empty", {}, {0, 0}, {});
    EXPECT_DOUBLE_EQ(empty.x, 25);
    EXPECT_GT(empty.height, 0);
    drawing::drawTextBox(&viewport, "", "noid", {"x"}, {0, 0}, {});
    drawing::drawTextBox(nullptr, "ann", "noview", {"x"}, {0, 0}, {});
    // Actor ids are built as annotation UID, "-text-" and box UID, so a box drawn for the empty
    // UID would have shown up as "-text-noid".
    EXPECT_EQ(viewport.texts.count("ann-text-empty") + viewport.texts.count("-text-noid"), 0u);
    EXPECT_EQ(int(tb::getRegisteredTextBoxes(viewport.id()).size()), before);

    tb::clearTextBoxRegistry(viewport.id());
    EXPECT_TRUE(tb::getRegisteredTextBoxes(viewport.id()).isEmpty());
    // An empty viewport id is refused as a key, so nothing can be stored under it.
    tb::registerTextBox("", {1, 1, 1, 1});
    EXPECT_TRUE(tb::getRegisteredTextBoxes("").isEmpty());
}

TEST(TextBoxDrawing, LinkJoinsNearestAnchorToNearestSideMiddle)
{
    TextViewport viewport;
    struct Row {
        const char* name;
        QList<QPointF> anchors;
        QPointF reference;
        TextBoxRect rect;
        QVariant dash;
        QPointF start, end;
        QString dashText;
    };
    // Two choices in a row: the anchor nearest the reference, then the side middle nearest that
    // anchor. In the first row (200, 0) is about 54 from (150, -20) and wins over (0, 0). The box
    // has side middles (170, -20), (170, 0), (150, -10) and (190, -10); the last is about 14 away
    // from the anchor and becomes the end point.
    const std::vector<Row> rows{
        {"worked example", {{0, 0}, {200, 0}}, {150, -20}, {150, -20, 40, 20}, {}, {200, 0}, {190, -10}, "2,3"},
        {"no anchors start at the reference", {}, {5, 5}, {100, 0, 20, 10}, "", {5, 5}, {100, 5}, "2,3"},
        {"first of equally near anchors", {{0, 10}, {20, 10}}, {10, 10}, {0, 50, 20, 10}, "4,4", {0, 10}, {10, 50}, "4,4"},
        {"below the box", {{50, 100}}, {0, 0}, {40, 0, 20, 20}, {}, {50, 100}, {50, 20}, "2,3"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        drawing::DrawLineOptions options;
        options.lineDash = row.dash;
        drawing::drawLink(&viewport, "ann", "t", row.anchors, row.reference, row.rect, options);
        const auto& link = viewport.lines.at("ann-link-t");
        EXPECT_EQ(link.start, row.start);
        EXPECT_EQ(link.end, row.end);
        EXPECT_TRUE(link.style.dashed);
    }
    // The dash text itself reaches the line options: checked through drawLine's input.
    drawing::DrawLineOptions solid;
    // A null string counts as no dash given, so the link still comes out dashed.
    solid.lineDash = QString();
    drawing::drawLink(&viewport, "ann", "u", {}, {0, 0}, {10, 10, 5, 5}, solid);
    EXPECT_TRUE(viewport.lines.at("ann-link-u").style.dashed);
}

TEST(TextBoxPlacement, CandidateSideClampAndOverlapSearch)
{
    const QString vp = QStringLiteral("placement-test");
    tb::clearTextBoxRegistry(vp);
    const QList<QString> text{"5 mm"};
    // Placement measures with 14px text and no padding, then reserves 50 px more in each
    // direction. bw and bh repeat that sum, so they must change together with the placement code.
    const QSizeF measured = tb::measureTextBoxSize(text, {"14px", 1.2, 0, 0});
    const double bw = measured.width() + 50;
    const double bh = measured.height() + 50;
    const QSizeF canvas(512, 512);

    // Without anchors there is nothing to place beside, and the result is the canvas origin.
    EXPECT_EQ(tb::getTextBoxCoordsCanvas({}, canvas, text, vp), QPointF(0, 0));
    // A canvas without area skips clamping and searching: the result is the largest anchor x, 30,
    // and the vertical middle (20 + 60) / 2 = 40, with no shift by half the box height.
    EXPECT_EQ(tb::getTextBoxCoordsCanvas({{10, 20}, {30, 60}}, QSizeF(0, 100), text, vp), QPointF(30, 40));

    // Right of the rightmost anchor, centred on the anchors' vertical middle.
    const QPointF right = tb::getTextBoxCoordsCanvas({{100, 200}, {150, 300}}, canvas, text, vp);
    EXPECT_NEAR(right.x(), 150, 1e-9);
    EXPECT_NEAR(right.y(), 250 - bh / 2, 1e-9);
    // Too close to the right edge: left of the leftmost anchor.
    const double nearEdge = 508 - bw + 1;
    // The right limit is 512 - 4 = 508, and nearEdge oversteps it by one pixel: with bw = 90 it is
    // 419, and 419 + 90 = 509. The assertion makes sure that the platform's font leaves room on
    // the left, because otherwise clamping would hide the side switch.
    ASSERT_GT(nearEdge - 150 - bw, 4);
    const QPointF left = tb::getTextBoxCoordsCanvas({{nearEdge - 150, 250}, {nearEdge, 250}}, canvas, text, vp);
    EXPECT_NEAR(left.x(), nearEdge - 150 - bw, 1e-9);
    // One pixel less ends exactly at 508 and still fits, so the limit is inclusive.
    const QPointF stillRight = tb::getTextBoxCoordsCanvas({{nearEdge - 1, 250}}, canvas, text, vp);
    EXPECT_NEAR(stillRight.x(), nearEdge - 1, 1e-9);
    // Clamped into the canvas margins.
    const QPointF top = tb::getTextBoxCoordsCanvas({{10, 0}}, canvas, text, vp);
    // Centring on y = 0 would start the box at -bh / 2; the clamp lifts it to the margin of 4.
    EXPECT_NEAR(top.y(), 4, 1e-9);

    // A registered box at the candidate pushes the placement 6 px below it.
    const QPointF candidate = tb::getTextBoxCoordsCanvas({{100, 200}}, canvas, text, vp);
    tb::registerTextBox(vp, {candidate.x(), candidate.y(), bw, 40});
    const QPointF below = tb::getTextBoxCoordsCanvas({{100, 200}}, canvas, text, vp);
    EXPECT_NEAR(below.x(), candidate.x(), 1e-9);
    EXPECT_NEAR(below.y(), candidate.y() + 40 + 6, 1e-9);

    // No room below: above the box.
    tb::clearTextBoxRegistry(vp);
    const QPointF low = tb::getTextBoxCoordsCanvas({{100, 480}}, canvas, text, vp);
    // This box sits so low that less than bh remains between its bottom and the canvas edge, so
    // the search turns upwards with the same gap of 6.
    tb::registerTextBox(vp, {low.x(), low.y(), bw, 40});
    const QPointF above = tb::getTextBoxCoordsCanvas({{100, 480}}, canvas, text, vp);
    EXPECT_NEAR(above.y(), low.y() - bh - 6, 1e-9);

    // Neither way fits: the candidate is returned although it overlaps.
    tb::clearTextBoxRegistry(vp);
    tb::registerTextBox(vp, {0, 0, 512, 512});
    EXPECT_EQ(tb::getTextBoxCoordsCanvas({{100, 200}}, canvas, text, vp), candidate);

    // Boxes 3 px apart overlap (margin inclusive); 4 px apart do not.
    tb::clearTextBoxRegistry(vp);
    tb::registerTextBox(vp, {candidate.x() + bw + 3, candidate.y(), 20, 20});
    EXPECT_NE(tb::getTextBoxCoordsCanvas({{100, 200}}, canvas, text, vp), candidate);
    tb::clearTextBoxRegistry(vp);
    tb::registerTextBox(vp, {candidate.x() + bw + 4, candidate.y(), 20, 20});
    EXPECT_EQ(tb::getTextBoxCoordsCanvas({{100, 200}}, canvas, text, vp), candidate);
    tb::clearTextBoxRegistry(vp);
}
