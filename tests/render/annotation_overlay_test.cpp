#include "render/core/annotation_overlay.h"
#include "support/future_wait.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFontMetricsF>
#include <QImage>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QTest>
#include <QWheelEvent>
#include <QWindow>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>

namespace {

const QColor kBlack(0, 0, 0);
const QColor kRed(255, 0, 0);
const QColor kGreen(0, 255, 0);
const QColor kBlue(0, 0, 255);
const QColor kWhite(255, 255, 255);

bool closeTo(const QColor& a, const QColor& b, int tolerance = 8)
{
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance
        && std::abs(a.blue() - b.blue()) <= tolerance;
}

std::string describe(const QColor& c)
{
    return "(" + std::to_string(c.red()) + "," + std::to_string(c.green()) + "," + std::to_string(c.blue()) + ")";
}

// Kept for a person to look at when the test environment names a folder.
void saveScreenshot(const QImage& image, const QString& name)
{
    const QString folder = qEnvironmentVariable("VELMORA_TEST_SCREENSHOTS");
    if (folder.isEmpty() || !QDir().mkpath(folder))
        return;
    image.save(QDir(folder).filePath(name + QStringLiteral(".png")));
}

// An overlay on a plain host widget, painted offscreen over a black "image".
class OverlayFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        host.resize(200, 150);
        recreateOverlay();
    }

    // A fresh overlay for the next case of a table.
    void recreateOverlay()
    {
        delete overlay;
        overlay = new AnnotationOverlay(&host);
        overlay->setGeometry(0, 0, 200, 150);
        overlay->show();
    }

    QImage paint() const
    {
        QImage image(overlay->size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(kBlack);
        overlay->render(&image, QPoint(), QRegion(), QWidget::RenderFlags());
        return image;
    }

    static QColor at(const QImage& image, int x, int y) { return image.pixelColor(x, y); }

    // Font and metrics the overlay uses for a text item of this point size.
    QFontMetricsF metricsFor(int pointSize) const
    {
        QFont font = overlay->font();
        font.setPointSize(pointSize);
        return QFontMetricsF(font, overlay);
    }

    QWidget host;
    AnnotationOverlay* overlay = nullptr;
};

// ---------------------------------------------------------------------------------------
// What each kind of item draws.

using OverlayPainting = OverlayFixture;
using Overlay = OverlayFixture;

TEST_F(OverlayPainting, LineCoversItsRowsOnly)
{
    overlay->upsertLine("w1", {10, 20.5}, {190, 20.5}, kRed, 1.0, 1.0, false);
    overlay->upsertLine("w3", {10, 60.5}, {190, 60.5}, kGreen, 3.0, 1.0, false);
    const QImage image = paint();
    EXPECT_TRUE(closeTo(at(image, 100, 20), kRed)) << describe(at(image, 100, 20));
    EXPECT_TRUE(closeTo(at(image, 100, 19), kBlack));
    EXPECT_TRUE(closeTo(at(image, 100, 21), kBlack));
    for (int y : {59, 60, 61})
        EXPECT_TRUE(closeTo(at(image, 100, y), kGreen)) << y;
    EXPECT_TRUE(closeTo(at(image, 100, 58), kBlack));
    EXPECT_TRUE(closeTo(at(image, 100, 62), kBlack));
    // Beyond the end points (round caps reach half a width further, no more).
    EXPECT_TRUE(closeTo(at(image, 5, 20), kBlack));
    EXPECT_TRUE(closeTo(at(image, 195, 60), kBlack));
}

TEST_F(OverlayPainting, OpacityReplacesTheColoursAlpha)
{
    overlay->upsertLine("half", {10, 20.5}, {190, 20.5}, QColor(255, 0, 0, 10), 1.0, 0.5, false);
    overlay->upsertLine("opaque", {10, 40.5}, {190, 40.5}, QColor(0, 255, 0, 10), 1.0, 1.0, false);
    overlay->upsertLine("invalid", {10, 60.5}, {190, 60.5}, QColor(), 1.0, 1.0, false);
    const QImage image = paint();
    EXPECT_TRUE(closeTo(at(image, 100, 20), QColor(128, 0, 0))) << describe(at(image, 100, 20));
    EXPECT_TRUE(closeTo(at(image, 100, 40), kGreen)) << describe(at(image, 100, 40));
    // An invalid colour paints yellow.
    EXPECT_TRUE(closeTo(at(image, 100, 60), QColor(255, 255, 0))) << describe(at(image, 100, 60));
}

TEST_F(OverlayPainting, DashedLineRepeatsEveryFiveWidths)
{
    // Width 2: dash 4 and gap 6 pixels, round caps add 1 pixel at each dash end.
    overlay->upsertLine("dash", {20, 60}, {180, 60}, kWhite, 2.0, 1.0, true);
    overlay->upsertLine("solid", {20, 100}, {180, 100}, kWhite, 2.0, 1.0, false);
    const QImage image = paint();
    saveScreenshot(image, QStringLiteral("overlay_dashed_line"));
    for (int period = 0; period < 15; ++period) {
        const int x = 20 + 10 * period;
        // Dash 4 pixels from x, its caps reach to x - 1 and x + 5; gap up to the next dash's cap.
        for (int dx : {1, 2, 3})
            EXPECT_TRUE(closeTo(at(image, x + dx, 59), kWhite)) << "dash at " << x + dx;
        for (int dx : {6, 7, 8})
            EXPECT_TRUE(closeTo(at(image, x + dx, 59), kBlack)) << "gap at " << x + dx;
        EXPECT_TRUE(closeTo(at(image, x + 7, 99), kWhite)) << "solid at " << x + 7;
    }
}

TEST_F(OverlayPainting, PolylineIsStrokedNotFilledAndClosedOnlyWhenAsked)
{
    const QList<QPointF> box{{40.5, 40.5}, {140.5, 40.5}, {140.5, 100.5}, {40.5, 100.5}};
    overlay->upsertPolyline("open", box, kGreen, 1.0, 1.0, false, false);
    QImage image = paint();
    EXPECT_TRUE(closeTo(at(image, 90, 40), kGreen)); // first segment
    EXPECT_TRUE(closeTo(at(image, 140, 70), kGreen)); // second
    EXPECT_TRUE(closeTo(at(image, 90, 100), kGreen)); // third
    EXPECT_TRUE(closeTo(at(image, 40, 70), kBlack)); // no closing segment
    EXPECT_TRUE(closeTo(at(image, 90, 70), kBlack)); // no fill

    overlay->upsertPolyline("open", box, kGreen, 1.0, 1.0, true, false);
    image = paint();
    EXPECT_TRUE(closeTo(at(image, 40, 70), kGreen));
    EXPECT_TRUE(closeTo(at(image, 90, 70), kBlack));
}

TEST_F(OverlayPainting, PointAndBrushCursorAreUnfilledCircles)
{
    overlay->upsertPoint("p", {60.5, 75.5}, kRed, 20.0, 2.0, 1.0);
    overlay->upsertBrushCursor("b", {150.5, 75.5}, kBlue, 30.0, 3.0, 1.0);
    const QImage image = paint();
    saveScreenshot(image, QStringLiteral("overlay_circles"));
    // On the ring left, right, above and below; nothing at the centre or between.
    EXPECT_TRUE(closeTo(at(image, 80, 75), kRed)) << describe(at(image, 80, 75));
    EXPECT_TRUE(closeTo(at(image, 40, 75), kRed));
    EXPECT_TRUE(closeTo(at(image, 60, 55), kRed));
    EXPECT_TRUE(closeTo(at(image, 60, 95), kRed));
    EXPECT_TRUE(closeTo(at(image, 60, 75), kBlack));
    EXPECT_TRUE(closeTo(at(image, 70, 75), kBlack));
    EXPECT_TRUE(closeTo(at(image, 85, 75), kBlack));

    EXPECT_TRUE(closeTo(at(image, 180, 75), kBlue));
    EXPECT_TRUE(closeTo(at(image, 150, 45), kBlue));
    EXPECT_TRUE(closeTo(at(image, 150, 75), kBlack));
    EXPECT_TRUE(closeTo(at(image, 165, 75), kBlack));
}

// Bounding rectangle of the pixels whose colour is close to `color`, within `area`.
QRect pixelsOf(const QImage& image, const QColor& color, const QRect& area, int tolerance = 60)
{
    QRect found;
    for (int y = std::max(area.top(), 0); y <= std::min(area.bottom(), image.height() - 1); ++y)
        for (int x = std::max(area.left(), 0); x <= std::min(area.right(), image.width() - 1); ++x)
            if (closeTo(image.pixelColor(x, y), color, tolerance))
                found |= QRect(x, y, 1, 1);
    return found;
}

TEST_F(OverlayPainting, TextBoxGeometryFollowsTheFontMetrics)
{
    const QPointF anchor(40, 30);
    const QList<QString> lines{QStringLiteral("Length 12.3 mm"), QStringLiteral("Area")};
    const double lineHeight = 1.5;
    overlay->upsertText("t", anchor, lines, kWhite, kBlue, 12, lineHeight, 1.0, true, 1.0, false);
    const QImage image = paint();
    saveScreenshot(image, QStringLiteral("overlay_text_box"));

    const QFontMetricsF m = metricsFor(12);
    const double step = lineHeight * m.height();
    const double width = std::max(m.horizontalAdvance(lines[0]), m.horizontalAdvance(lines[1]));
    const QRectF box(anchor.x() - 4, anchor.y() - 3, width + 8, 2 * step + 6);
    ASSERT_LT(box.right() + 3, image.width());
    ASSERT_LT(box.bottom() + 3, image.height());

    // The filled box spans exactly the expected rectangle (edge pixels may be blended).
    const QRect blue = pixelsOf(image, kBlue, image.rect(), 20);
    EXPECT_NEAR(blue.left(), box.left(), 1.0);
    EXPECT_NEAR(blue.top(), box.top(), 1.0);
    EXPECT_NEAR(blue.right() + 1, box.right(), 1.0);
    EXPECT_NEAR(blue.bottom() + 1, box.bottom(), 1.0);

    // Each line's glyphs lie where its baseline puts them, and nowhere else.
    for (int i = 0; i < 2; ++i) {
        const double baseline = anchor.y() + m.ascent() + i * step;
        const QRectF glyphs = m.tightBoundingRect(lines[i]).translated(anchor.x(), baseline);
        const QRect band(int(box.left()), int(std::floor(baseline - m.ascent())), int(box.width()),
                         int(std::ceil(m.height())));
        const QRect white = pixelsOf(image, kWhite, band.intersected(box.toAlignedRect()));
        ASSERT_FALSE(white.isNull()) << "line " << i;
        EXPECT_NEAR(white.left(), glyphs.left(), 2.0) << "line " << i;
        EXPECT_NEAR(white.right() + 1, glyphs.right(), 2.0) << "line " << i;
        EXPECT_NEAR(white.top(), glyphs.top(), 2.0) << "line " << i;
        EXPECT_NEAR(white.bottom() + 1, glyphs.bottom(), 2.0) << "line " << i;
    }
    // Text pixels outside the box: none.
    const QRect all = pixelsOf(image, kWhite, image.rect());
    EXPECT_TRUE(box.adjusted(-1, -1, 1, 1).contains(QRectF(all)));
}

TEST_F(OverlayPainting, BorderWithoutBackgroundIsAnOutlineInTheTextColour)
{
    const QPointF anchor(50, 40);
    overlay->upsertText("t", anchor, {QStringLiteral("Mean 41 HU")}, kGreen, kBlue, 10, 1.0, 1.0, false, 1.0, true);
    const QImage image = paint();
    const QFontMetricsF m = metricsFor(10);
    const QRectF box(anchor.x() - 4, anchor.y() - 3, m.horizontalAdvance("Mean 41 HU") + 8, m.height() + 6);

    const QRect green = pixelsOf(image, kGreen, image.rect(), 140);
    EXPECT_NEAR(green.left(), box.left(), 1.0);
    EXPECT_NEAR(green.top(), box.top(), 1.0);
    EXPECT_NEAR(green.right() + 1, box.right(), 1.5);
    EXPECT_NEAR(green.bottom() + 1, box.bottom(), 1.5);
    // Between the border and the text: unfilled, and no blue anywhere.
    EXPECT_TRUE(closeTo(at(image, int(box.left()) + 2, int(box.center().y())), kBlack));
    EXPECT_TRUE(pixelsOf(image, kBlue, image.rect(), 20).isNull());
    // The border is one pixel wide: two pixels in from the top edge is empty too.
    EXPECT_TRUE(closeTo(at(image, int(box.center().x()), int(box.top()) + 2), kBlack));
}

TEST_F(OverlayPainting, TextBoxCoversEveryOtherKindWhateverTheOrder)
{
    const QPointF anchor(60, 60);
    auto text = [&] {
        overlay->upsertText("t", anchor, {QStringLiteral("W"), QStringLiteral("W"), QStringLiteral("W")}, kWhite, kBlue,
                            12, 1.2, 1.0, true, 1.0, false);
    };
    const QFontMetricsF m = metricsFor(12);
    // A probe inside the box, right of the narrow glyphs.
    const QPoint probe(int(anchor.x() + m.horizontalAdvance("W") + 2), int(anchor.y() + m.height()));
    ASSERT_LT(probe.x(), anchor.x() + m.horizontalAdvance("W") + 4);

    text();
    overlay->upsertLine("l", {0, probe.y() + 0.5}, {200, probe.y() + 0.5}, kRed, 1.0, 1.0, false);
    overlay->upsertPolyline("pl", {{probe.x() + 0.5, 0}, {probe.x() + 0.5, 150}}, kRed, 1.0, 1.0, false, false);
    overlay->upsertPoint("pt", QPointF(probe) + QPointF(0.5, 0.5), kRed, 1.0, 3.0, 1.0);
    overlay->upsertBrushCursor("b", QPointF(probe) + QPointF(0.5, 0.5), kRed, 1.0, 3.0, 1.0);
    QImage image = paint();
    saveScreenshot(image, QStringLiteral("overlay_text_covers_shapes"));
    EXPECT_TRUE(closeTo(at(image, probe.x(), probe.y()), kBlue)) << describe(at(image, probe.x(), probe.y()));
    EXPECT_TRUE(closeTo(at(image, 5, probe.y()), kRed)); // the line outside the box

    overlay->clearAnnotationItems();
    overlay->upsertLine("l", {0, probe.y() + 0.5}, {200, probe.y() + 0.5}, kRed, 1.0, 1.0, false);
    text();
    image = paint();
    EXPECT_TRUE(closeTo(at(image, probe.x(), probe.y()), kBlue));
}

// Inputs out of range paint exactly like their normalised values.
struct NormalisationCase {
    std::string name;
    std::function<void(AnnotationOverlay&)> given;
    std::function<void(AnnotationOverlay&)> equivalent;
};

const QPointF kA(30.5, 40.5);
const QPointF kB(170.5, 90.5);
const QPointF kC(100.5, 75.5);

TEST_F(Overlay, OutOfRangeInputsPaintAsTheirNormalisedValues)
{
    const NormalisationCase cases[] = {
        {"ThinLineIsOnePixel", [](AnnotationOverlay& o) { o.upsertLine("x", kA, kB, kRed, 0.5, 1.0, false); },
         [](AnnotationOverlay& o) { o.upsertLine("x", kA, kB, kRed, 1.0, 1.0, false); }},
        {"NanWidthIsOnePixel", [](AnnotationOverlay& o) { o.upsertLine("x", kA, kB, kRed, std::nan(""), 1.0, false); },
         [](AnnotationOverlay& o) { o.upsertLine("x", kA, kB, kRed, 1.0, 1.0, false); }},
        {"ZeroRadiusIsOne", [](AnnotationOverlay& o) { o.upsertPoint("x", kC, kRed, 0.0, 1.0, 1.0); },
         [](AnnotationOverlay& o) { o.upsertPoint("x", kC, kRed, 1.0, 1.0, 1.0); }},
        {"BrushRadiusAndWidthAtLeastOne",
         [](AnnotationOverlay& o) { o.upsertBrushCursor("x", kC, kRed, -4.0, 0.0, 1.0); },
         [](AnnotationOverlay& o) { o.upsertBrushCursor("x", kC, kRed, 1.0, 1.0, 1.0); }},
        {"OpacityAboveOneIsOpaque",
         [](AnnotationOverlay& o) {
             o.upsertPolyline("x", {kA, kB, kC}, kGreen, 2.0, 1.7, true, false);
         },
         [](AnnotationOverlay& o) {
             o.upsertPolyline("x", {kA, kB, kC}, kGreen, 2.0, 1.0, true, false);
         }},
        {"NegativeOpacityIsTransparent",
         [](AnnotationOverlay& o) { o.upsertLine("x", kA, kB, kRed, 3.0, -0.2, false); }, [](AnnotationOverlay&) {}},
        {"ZeroFontSizeIsOnePoint",
         [](AnnotationOverlay& o) {
             o.upsertText("x", kA, {"abc", "def"}, kWhite, kBlue, 0, 1.0, 1.0, true, 1.0, true);
         },
         [](AnnotationOverlay& o) {
             o.upsertText("x", kA, {"abc", "def"}, kWhite, kBlue, 1, 1.0, 1.0, true, 1.0, true);
         }},
        {"ZeroLineHeightIsATenth",
         [](AnnotationOverlay& o) {
             o.upsertText("x", kA, {"abc", "def"}, kWhite, kBlue, 12, 0.0, 1.0, true, 1.0, false);
         },
         [](AnnotationOverlay& o) {
             o.upsertText("x", kA, {"abc", "def"}, kWhite, kBlue, 12, 0.1, 1.0, true, 1.0, false);
         }},
        {"BackgroundOpacityClamped",
         [](AnnotationOverlay& o) { o.upsertText("x", kA, {"abc"}, kWhite, kBlue, 12, 1.0, 1.0, true, 5.0, false); },
         [](AnnotationOverlay& o) { o.upsertText("x", kA, {"abc"}, kWhite, kBlue, 12, 1.0, 1.0, true, 1.0, false); }}};
    for (const NormalisationCase& c : cases) {
        SCOPED_TRACE(c.name);
        recreateOverlay();
        c.given(*overlay);
        const QImage given = paint();
        recreateOverlay();
        c.equivalent(*overlay);
        const QImage equivalent = paint();
        EXPECT_EQ(given, equivalent);
        // The reference draws something, so equal images are not two empty ones by accident,
        // unless the reference is the empty picture itself.
        QImage empty(given.size(), given.format());
        empty.fill(kBlack);
        if (c.name != "NegativeOpacityIsTransparent") {
            EXPECT_NE(equivalent, empty);
        }
    }
}

TEST_F(Overlay, ZeroLineHeightStacksTheLinesAlmostOnTopOfEachOther)
{
    overlay->upsertText("x", {40, 40}, {"abc", "def", "ghi"}, kWhite, kBlue, 12, 0.0, 1.0, true, 1.0, false);
    const QFontMetricsF m = metricsFor(12);
    const QRect blue = pixelsOf(paint(), kBlue, QRect(0, 0, 200, 150), 20);
    EXPECT_NEAR(blue.height(), 3 * 0.1 * m.height() + 6, 1.5);
}

// ---------------------------------------------------------------------------------------
// Render passes: which items survive, seen in pixels. Five items at five places.

struct PassCase {
    std::string name;
    std::function<void(AnnotationOverlay&)> ops;
    std::set<char> visible;
};

void writeLineA(AnnotationOverlay& o)
{
    o.upsertLine("a", {10, 10.5}, {60, 10.5}, kRed, 1, 1, false);
}
void writePolylineB(AnnotationOverlay& o)
{
    o.upsertPolyline("b", {{100, 10.5}, {150, 10.5}, {150, 30}}, kRed, 1, 1, false, false);
}
void writePointC(AnnotationOverlay& o)
{
    o.upsertPoint("c", {35.5, 80.5}, kRed, 10, 2, 1);
}
void writeTextD(AnnotationOverlay& o)
{
    o.upsertText("d", {100, 80}, {"D"}, kRed, kRed, 12, 1, 1, true, 1, false);
}
void writeBrushE(AnnotationOverlay& o)
{
    o.upsertBrushCursor("e", {170.5, 130.5}, kRed, 10, 2, 1);
}

const std::map<char, QPoint> kProbes{
    {'a', {35, 10}}, {'b', {125, 10}}, {'c', {45, 80}}, {'d', {99, 80}}, {'e', {180, 130}}};

TEST_F(Overlay, RenderPassRemovesEveryAnnotationItemNotRewritten)
{
    const PassCase cases[] = {
        {"EmptyPassKeepsOnlyBrushCursors",
         [](AnnotationOverlay& o) {
             o.beginRenderPass();
             o.endRenderPass();
         },
         {'e'}},
        {"RewrittenItemSurvives",
         [](AnnotationOverlay& o) {
             o.beginRenderPass();
             writePolylineB(o);
             o.endRenderPass();
         },
         {'b', 'e'}},
        {"EverythingRewritten",
         [](AnnotationOverlay& o) {
             o.beginRenderPass();
             writeTextD(o);
             writePointC(o);
             writePolylineB(o);
             writeLineA(o);
             o.endRenderPass();
         },
         {'a', 'b', 'c', 'd', 'e'}},
        {"RestartForgetsEarlierMarks",
         [](AnnotationOverlay& o) {
             o.beginRenderPass();
             writeLineA(o);
             o.beginRenderPass();
             writePointC(o);
             o.endRenderPass();
         },
         {'c', 'e'}},
        {"TooShortPolylineIsNotAWrite",
         [](AnnotationOverlay& o) {
             o.beginRenderPass();
             writeLineA(o);
             o.upsertPolyline("b", {{100, 10}}, kRed, 1, 1, false, false);
             o.endRenderPass();
         },
         {'a', 'e'}},
        {"TextWithoutLinesIsNotAWrite",
         [](AnnotationOverlay& o) {
             o.beginRenderPass();
             o.upsertText("d", {100, 80}, {}, kRed, kRed, 12, 1, 1, true, 1, false);
             o.endRenderPass();
         },
         {'e'}},
        {"EmptyIdIsNotAWrite",
         [](AnnotationOverlay& o) {
             o.beginRenderPass();
             o.upsertLine("", {10, 10.5}, {60, 10.5}, kRed, 1, 1, false);
             o.endRenderPass();
         },
         {'e'}},
        {"MarkedWithoutRewriteSurvives",
         [](AnnotationOverlay& o) {
             o.beginRenderPass();
             o.markAnnotationItemDrawn("c");
             o.endRenderPass();
         },
         {'c', 'e'}},
        {"EndWithoutBeginRemovesNothing", [](AnnotationOverlay& o) { o.endRenderPass(); }, {'a', 'b', 'c', 'd', 'e'}},
        {"MarkOutsidePassIsIgnored",
         [](AnnotationOverlay& o) {
             o.markAnnotationItemDrawn("a");
             o.beginRenderPass();
             o.endRenderPass();
         },
         {'e'}},
        {"ClearInsidePassClosesIt",
         [](AnnotationOverlay& o) {
             o.beginRenderPass();
             writeLineA(o);
             o.clearAnnotationItems();
             writePointC(o); // outside any pass now
             o.endRenderPass();
         },
         {'c', 'e'}},
        {"BrushCursorRemovedDirectly",
         [](AnnotationOverlay& o) {
             o.beginRenderPass();
             writeLineA(o);
             writePolylineB(o);
             writePointC(o);
             writeTextD(o);
             o.removeBrushCursor("e");
             o.endRenderPass();
         },
         {'a', 'b', 'c', 'd'}},
        {"KindChangeInsidePass",
         [](AnnotationOverlay& o) {
             o.beginRenderPass();
             // "a" becomes a circle where "c" was; the old line goes with the kind change.
             o.upsertPoint("a", {35.5, 80.5}, kRed, 10, 2, 1);
             o.endRenderPass();
         },
         {'c', 'e'}}};
    for (const PassCase& c : cases) {
        SCOPED_TRACE(c.name);
        recreateOverlay();
        writeLineA(*overlay);
        writePolylineB(*overlay);
        writePointC(*overlay);
        writeTextD(*overlay);
        writeBrushE(*overlay);
        QImage image = paint();
        for (const auto& [name, probe] : kProbes)
            ASSERT_TRUE(closeTo(at(image, probe.x(), probe.y()), kRed, 40)) << name << " before the pass";

        c.ops(*overlay);
        image = paint();
        for (const auto& [name, probe] : kProbes) {
            const bool shown = closeTo(at(image, probe.x(), probe.y()), kRed, 40);
            EXPECT_EQ(shown, c.visible.count(name) == 1) << name;
            if (!shown) {
                EXPECT_TRUE(closeTo(at(image, probe.x(), probe.y()), kBlack)) << name;
            }
        }
        EXPECT_FALSE(overlay->isRenderPassActive());
    }
}

// ---------------------------------------------------------------------------------------
// Item bookkeeping.

TEST_F(Overlay, OneIdNamesOneAnnotationItemButMayAlsoNameABrushCursor)
{
    overlay->upsertLine("m", {0, 0}, {10, 10}, kRed, 1, 1, false);
    overlay->upsertBrushCursor("m", {5, 5}, kBlue, 4, 1, 1);
    overlay->upsertText("m", {5, 5}, {"x"}, kRed, kBlue, 10, 1, 1, false, 1, false);
    EXPECT_TRUE(overlay->lines().isEmpty());
    EXPECT_EQ(overlay->texts().size(), 1);
    EXPECT_EQ(overlay->brushCursors().size(), 1);
    overlay->upsertPolyline("m", {{0, 0}, {1, 1}}, kRed, 1, 1, false, false);
    overlay->upsertPoint("m", {0, 0}, kRed, 1, 1, 1);
    EXPECT_TRUE(overlay->texts().isEmpty());
    EXPECT_TRUE(overlay->polylines().isEmpty());
    EXPECT_EQ(overlay->points().size(), 1);
    EXPECT_EQ(overlay->brushCursors().size(), 1);
}

TEST_F(Overlay, RejectedUpsertsLeaveExistingItemsAlone)
{
    overlay->upsertPolyline("p", {{0, 0}, {10, 10}}, kRed, 1, 1, false, false);
    overlay->upsertText("t", {0, 0}, {"a"}, kRed, kBlue, 10, 1, 1, false, 1, false);
    overlay->upsertPolyline("p", {{5, 5}}, kGreen, 1, 1, false, false);
    overlay->upsertPolyline("p", {}, kGreen, 1, 1, false, false);
    overlay->upsertText("t", {0, 0}, {}, kGreen, kBlue, 10, 1, 1, false, 1, false);
    ASSERT_EQ(overlay->polylines().size(), 1);
    EXPECT_EQ(overlay->polylines()["p"].color, kRed);
    ASSERT_EQ(overlay->texts().size(), 1);
    EXPECT_EQ(overlay->texts()["t"].color, kRed);
    // A rejected write does not even clear other kinds of the same id.
    overlay->upsertText("p", {0, 0}, {}, kGreen, kBlue, 10, 1, 1, false, 1, false);
    EXPECT_EQ(overlay->polylines().size(), 1);
}

// A position that is not a number never reaches the painter, and the item's earlier position
// does not stay on screen as if it were current.
TEST_F(Overlay, NonFinitePositionsAreNotStoredAndDropTheEarlierItem)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        const char* name;
        std::function<void(AnnotationOverlay&)> write;
    } cases[] = {
        {"line start NaN", [&](AnnotationOverlay& o) { o.upsertLine("a", {nan, 5}, {10, 10}, kRed, 1, 1, false); }},
        {"line end infinite", [&](AnnotationOverlay& o) { o.upsertLine("a", {0, 0}, {10, inf}, kRed, 1, 1, false); }},
        {"polyline point NaN",
         [&](AnnotationOverlay& o) { o.upsertPolyline("a", {{0, 0}, {nan, nan}, {5, 5}}, kRed, 1, 1, true, false); }},
        {"point centre infinite", [&](AnnotationOverlay& o) { o.upsertPoint("a", {-inf, 3}, kRed, 3, 1, 1); }},
        {"point radius infinite", [&](AnnotationOverlay& o) { o.upsertPoint("a", {20, 20}, kRed, inf, 1, 1); }},
        {"text position NaN",
         [&](AnnotationOverlay& o) { o.upsertText("a", {3, nan}, {"x"}, kRed, kBlue, 10, 1, 1, true, 1, true); }},
    };
    for (const auto& c : cases) {
        for (const bool inPass : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (inPass ? " in a pass" : " outside a pass"));
            recreateOverlay();
            overlay->upsertLine("a", {0, 75}, {199, 75}, kGreen, 3, 1, false);
            if (inPass)
                overlay->beginRenderPass();
            c.write(*overlay);
            if (inPass)
                overlay->endRenderPass();
            EXPECT_TRUE(overlay->lines().isEmpty());
            EXPECT_TRUE(overlay->polylines().isEmpty());
            EXPECT_TRUE(overlay->points().isEmpty());
            EXPECT_TRUE(overlay->texts().isEmpty());
            const QImage image = paint();
            EXPECT_TRUE(closeTo(at(image, 100, 75), kBlack)) << describe(at(image, 100, 75));
        }
    }

    recreateOverlay();
    overlay->upsertBrushCursor("b", {50, 50}, kBlue, 5, 1, 1);
    overlay->upsertBrushCursor("b", {nan, 50}, kBlue, 5, 1, 1);
    EXPECT_TRUE(overlay->brushCursors().isEmpty());
}

TEST_F(Overlay, StoredValuesAreNormalised)
{
    overlay->upsertText("t", {0, 0}, {"a"}, kRed, kBlue, -3, 0.01, 2.0, true, -1.0, false);
    const auto& t = overlay->texts()["t"];
    EXPECT_EQ(t.fontSize, 1);
    EXPECT_DOUBLE_EQ(t.lineHeight, 0.1);
    EXPECT_DOUBLE_EQ(t.opacity, 1.0);
    EXPECT_DOUBLE_EQ(t.backgroundOpacity, 0.0);
    overlay->upsertPoint("p", {0, 0}, kRed, 0.2, 2.5, 0.25);
    EXPECT_DOUBLE_EQ(overlay->points()["p"].radius, 1.0);
    EXPECT_DOUBLE_EQ(overlay->points()["p"].lineWidth, 2.5);
    EXPECT_DOUBLE_EQ(overlay->points()["p"].opacity, 0.25);
}

TEST(AnnotationOverlayStatics, PenAndColourRules)
{
    const QColor c = AnnotationOverlay::colorWithOpacity(QColor(10, 20, 30, 40), 0.25);
    EXPECT_EQ(c.red(), 10);
    EXPECT_NEAR(c.alphaF(), 0.25, 1e-3);
    EXPECT_EQ(AnnotationOverlay::colorWithOpacity(QColor(), 3.0), QColor(255, 255, 0, 255));
    const QPen dashed = AnnotationOverlay::buildPen(kRed, 0.3, 1.0, true);
    EXPECT_DOUBLE_EQ(dashed.widthF(), 1.0);
    EXPECT_EQ(dashed.capStyle(), Qt::RoundCap);
    EXPECT_EQ(dashed.joinStyle(), Qt::RoundJoin);
    EXPECT_EQ(dashed.dashPattern(), (QList<qreal>{2.0, 3.0}));
    EXPECT_EQ(AnnotationOverlay::buildPen(kRed, 4.0, 1.0, false).style(), Qt::SolidLine);
}

// ---------------------------------------------------------------------------------------
// Repaint requests, counted as paint events of a shown overlay.

class PaintCounter : public QObject {
public:
    int paints = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

struct RepaintCase {
    std::string name;
    std::function<void(AnnotationOverlay&)> prepare;
    std::function<void(AnnotationOverlay&)> act;
    int repaints;
};

void nothing(AnnotationOverlay&) { }

TEST_F(Overlay, RequestsRepaintsOnlyWhenTheListChanges)
{
    const RepaintCase cases[]
        = {{"EmptyIds", nothing,
            [](AnnotationOverlay& o) {
                o.upsertLine("", {0, 0}, {9, 9}, kRed, 1, 1, false);
                o.upsertPolyline("", {{0, 0}, {9, 9}}, kRed, 1, 1, false, false);
                o.upsertPoint("", {0, 0}, kRed, 1, 1, 1);
                o.upsertText("", {0, 0}, {"a"}, kRed, kRed, 9, 1, 1, false, 1, false);
                o.upsertBrushCursor("", {0, 0}, kRed, 1, 1, 1);
                o.removeBrushCursor("");
            },
            0},
           {"RejectedShapes", nothing,
            [](AnnotationOverlay& o) {
                o.upsertPolyline("p", {{0, 0}}, kRed, 1, 1, false, false);
                o.upsertText("t", {0, 0}, {}, kRed, kRed, 9, 1, 1, false, 1, false);
            },
            0},
           {"UpsertsOutsideAPassMergeIntoOne", nothing,
            [](AnnotationOverlay& o) {
                for (int i = 0; i < 50; ++i)
                    o.upsertLine(QString::number(i), {0, 0}, {9, 9}, kRed, 1, 1, false);
            },
            1},
           {"UpsertsInsideAnOpenPass", nothing,
            [](AnnotationOverlay& o) {
                o.beginRenderPass();
                o.upsertLine("l", {0, 0}, {9, 9}, kRed, 1, 1, false);
                o.markAnnotationItemDrawn("l");
            },
            0},
           {"WholePass", nothing,
            [](AnnotationOverlay& o) {
                o.beginRenderPass();
                for (int i = 0; i < 200; ++i)
                    o.upsertPoint(QString::number(i), {10, 10}, kRed, 3, 1, 1);
                o.endRenderPass();
            },
            1},
           {"EndWithoutBegin", nothing, [](AnnotationOverlay& o) { o.endRenderPass(); }, 0},
           {"BrushCursorInsidePass", nothing,
            [](AnnotationOverlay& o) {
                o.beginRenderPass();
                o.upsertBrushCursor("b", {5, 5}, kRed, 3, 1, 1);
            },
            1},
           {"RemoveMissingBrushCursor", nothing, [](AnnotationOverlay& o) { o.removeBrushCursor("b"); }, 0},
           {"RemoveExistingBrushCursor",
            [](AnnotationOverlay& o) {
                o.upsertBrushCursor("b", {5, 5}, kRed, 3, 1, 1);
            },
            [](AnnotationOverlay& o) { o.removeBrushCursor("b"); }, 1},
           // The overlay is transparent over the whole image: a repaint of nothing over nothing
           // would repaint every widget beneath it, on every image step.
           {"ClearEmptyBrushCursors", nothing, [](AnnotationOverlay& o) { o.clearBrushCursorItems(); }, 0},
           {"ClearEmptyAnnotations", nothing, [](AnnotationOverlay& o) { o.clearAnnotationItems(); }, 0},
           {"EmptyPassOverNothing", nothing,
            [](AnnotationOverlay& o) {
                o.beginRenderPass();
                o.endRenderPass();
            },
            0},
           {"PassRemovingTheLastItem",
            [](AnnotationOverlay& o) { o.upsertLine("l", {0, 0}, {9, 9}, kRed, 1, 1, false); },
            [](AnnotationOverlay& o) {
                o.beginRenderPass();
                o.endRenderPass();
            },
            1},
           {"ClearExistingAnnotations",
            [](AnnotationOverlay& o) { o.upsertText("t", {5, 5}, {"a"}, kRed, kRed, 9, 1, 1, false, 1, false); },
            [](AnnotationOverlay& o) { o.clearAnnotationItems(); }, 1},
           {"ClearExistingBrushCursors",
            [](AnnotationOverlay& o) { o.upsertBrushCursor("b", {5, 5}, kRed, 3, 1, 1); },
            [](AnnotationOverlay& o) { o.clearBrushCursorItems(); }, 1},
           {"NonFiniteUpsertDroppingTheOnlyItem",
            [](AnnotationOverlay& o) { o.upsertPoint("p", {5, 5}, kRed, 3, 1, 1); },
            [](AnnotationOverlay& o) {
                o.upsertPoint("p", {std::numeric_limits<double>::quiet_NaN(), 5}, kRed, 3, 1, 1);
            },
            1},
           {"AddedThenRemovedBeforeAPaint", nothing,
            [](AnnotationOverlay& o) {
                o.upsertLine("l", {0, 0}, {9, 9}, kRed, 1, 1, false);
                o.clearAnnotationItems();
            },
            1}};
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host, velmora::test::kShortestStateDeadlineMs)) << "the window never became exposed";
    auto settle = [] {
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
    };
    for (const RepaintCase& c : cases) {
        SCOPED_TRACE(c.name);
        recreateOverlay();
        PaintCounter counter;
        overlay->installEventFilter(&counter);
        c.prepare(*overlay);
        settle();
        counter.paints = 0;
        c.act(*overlay);
        settle();
        EXPECT_EQ(counter.paints, c.repaints);
    }
}

// ---------------------------------------------------------------------------------------

class InputRecorder : public QWidget {
public:
    QList<QEvent::Type> received;

protected:
    void mousePressEvent(QMouseEvent*) override { received << QEvent::MouseButtonPress; }
    void mouseMoveEvent(QMouseEvent*) override { received << QEvent::MouseMove; }
    void wheelEvent(QWheelEvent*) override { received << QEvent::Wheel; }
};

TEST(AnnotationOverlayInput, PointerInputReachesTheWidgetBeneath)
{
    InputRecorder viewport;
    viewport.setMouseTracking(true);
    viewport.resize(120, 90);
    auto* overlay = new AnnotationOverlay(&viewport);
    overlay->setGeometry(viewport.rect());
    overlay->raise();
    viewport.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&viewport, velmora::test::kShortestStateDeadlineMs)) << "the window never became exposed";
    QWindow* window = viewport.windowHandle();
    ASSERT_NE(window, nullptr);

    QTest::mouseMove(window, QPoint(60, 45));
    QTest::mousePress(window, Qt::LeftButton, Qt::NoModifier, QPoint(60, 45));
    QTest::mouseRelease(window, Qt::LeftButton, Qt::NoModifier, QPoint(60, 45));
    QWheelEvent wheel(QPointF(60, 45), window->mapToGlobal(QPointF(60, 45)), QPoint(), QPoint(0, 120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(window, &wheel);
    QCoreApplication::processEvents();

    EXPECT_TRUE(viewport.received.contains(QEvent::MouseButtonPress));
    EXPECT_TRUE(viewport.received.contains(QEvent::MouseMove));
    EXPECT_TRUE(viewport.received.contains(QEvent::Wheel));
}

} // namespace
