// Regions and bidirectional measurements drawn through the real widgets: QTest presses, moves
// and releases on the VTK host widget of a stack viewport showing a generated CT, checked on
// screen grabs and on the text box the overlay holds.
#include "uniform_ct_window.h"

#include "render/tools/bidirectional_tool.h"
#include "render/tools/circle_roi_tool.h"

#include <gtest/gtest.h>

#include <QTest>

using namespace velmora::test::annotationgl;

namespace {

// A place to read a line's colour across it: a point of the line and a unit step across it.
struct Across {
    QPointF at;
    QPoint step;
};

QPointF centreOf(const QList<QPointF>& points)
{
    QPointF sum;
    for (const QPointF& point : points)
        sum += point;
    return points.isEmpty() ? sum : sum / double(points.size());
}

// The points of an outline round `centre` whose reading across the line stays 6 pixels clear of
// every box in `keepOff` and inside `area`, each with the step across the line nearest its normal.
QList<Across> acrossClearOf(const QList<QPointF>& outline, QPointF centre, const QList<QRectF>& keepOff, QRect area)
{
    QList<Across> clear;
    for (const QPointF& point : outline) {
        const QPointF normal = point - centre;
        const QPoint step = std::abs(normal.x()) >= std::abs(normal.y()) ? QPoint(1, 0) : QPoint(0, 1);
        const QRectF reach = QRectF(point, QSizeF()).adjusted(-4 - 6, -4 - 6, 4 + 6, 4 + 6);
        if (!QRectF(area).contains(reach))
            continue;
        if (std::any_of(keepOff.cbegin(), keepOff.cend(), [&](const QRectF& box) { return box.intersects(reach); }))
            continue;
        clear.append({point, step});
    }
    return clear;
}

const QList<QString> kTools{QStringLiteral("CircleROI"), QStringLiteral("Bidirectional")};

class RegionWidgets : public UniformCtWindowTest {
protected:
    void SetUp() override
    {
        auto& registry = ToolRegistry::instance();
        registry.addTool<CircleROITool>();
        registry.addTool<BidirectionalTool>();
        ASSERT_NO_FATAL_FAILURE(setUpWindow(QStringLiteral("roi-widgets-g"), QStringLiteral("CircleROI"), kTools));
    }
};

} // namespace

TEST_F(RegionWidgets, CircleDrawnMovedAndMeasured)
{
    activate(QStringLiteral("CircleROI"));
    const QPoint centre = pixelOf(24, 24);
    const int radius = 60;
    dragLine(centre, centre + QPoint(radius, 0));
    EXPECT_FALSE(State::instance().isInteractingWithTool());
    hover(QPoint(5, 300));
    const auto circles = sm::getAnnotations(QStringLiteral("CircleROI"), viewport->getFrameOfReferenceUID());
    ASSERT_EQ(circles.size(), 1);
    const auto circle = circles.front();

    // The outline the tool drew: closed, round about the centre at the dragged radius, selected.
    runRenderPasses();
    const auto outline = outlineOf(circle, QStringLiteral("-circle"));
    ASSERT_TRUE(outline);
    EXPECT_TRUE(outline->closed);
    EXPECT_EQ(outline->color.rgb(), kSelected.rgb()) << outline->color.name().toStdString();
    const QPointF drawnCentre = centreOf(outline->points);
    EXPECT_NEAR(drawnCentre.x(), centre.x(), 1.5);
    EXPECT_NEAR(drawnCentre.y(), centre.y(), 1.5);
    for (const QPointF& point : outline->points)
        EXPECT_NEAR(QLineF(drawnCentre, point).length(), radius, 1.5);

    // On screen, the outline's colour across the line, summed so that it counts wherever the
    // antialiasing splits the line between pixels, at every point of the outline clear of the
    // statistics' box (which stands over part of the circle).
    const int grey = expectedGrey(kModality, windowWidth, windowCenter);
    const QRectF textBox = textBoxOf(circle);
    ASSERT_FALSE(textBox.isEmpty());
    // Over the image, whose grey is the background the colour is read against.
    const QRect image = QRect(pixelOf(0, 0), pixelOf(kImage - 1, kImage - 1)).normalized();
    const QList<Across> onOutline = acrossClearOf(outline->points, drawnCentre, {textBox}, image);
    ASSERT_GE(onOutline.size(), 8) << "too little of the outline clear of the text to check";
    const QPoint origin = viewport->mapTo(&window, QPoint(0, 0));
    runRenderPasses();
    QImage screen = gl::grabFromScreen(window, [&](const QImage& grab) {
        return coverageAcross(grab, onOutline.first().at + origin, onOutline.first().step, kSelected, grey) > 0.6;
    });
    gl::saveScreenshot(screen, QStringLiteral("circle_roi_drawn_with_mouse"));
    screen = screen.copy(QRect(origin, viewport->size()));
    for (const Across& across : onOutline)
        EXPECT_GT(coverageAcross(screen, across.at, across.step, kSelected, grey), 0.6)
            << "no outline at " << across.at.x() << ", " << across.at.y();
    // Inside the circle, off its outline and away from the text box: the image's own grey.
    for (const QPoint inside : {centre + QPoint(40, 15), centre + QPoint(35, -30)}) {
        ASSERT_FALSE(textBox.contains(QPointF(inside))) << "probe in the text box";
        EXPECT_NEAR(qRed(screen.pixel(inside)), grey, 2);
        EXPECT_NEAR(qGreen(screen.pixel(inside)), grey, 2);
    }

    const QList<QString> text = textOf(circle);
    ASSERT_EQ(text.size(), 6);
    const double radiusMm = radius * millimetresPerPixel();
    EXPECT_EQ(text[0].left(8), QStringLiteral("Radius: "));
    EXPECT_TRUE(text[0].endsWith(QStringLiteral(" mm")));
    EXPECT_NEAR(text[0].mid(8).chopped(3).toDouble(), radiusMm, 0.02);
    EXPECT_TRUE(text[1].startsWith(QStringLiteral("Area: ")) && text[1].endsWith(QStringLiteral(" mm2")));
    EXPECT_EQ(text[2], QStringLiteral("Mean: 100.00 HU"));
    EXPECT_EQ(text[3], QStringLiteral("Max: 100.00 HU"));
    EXPECT_EQ(text[4], QStringLiteral("Min: 100.00 HU"));
    EXPECT_EQ(text[5], QStringLiteral("Std Dev: 0.00 HU"));

    // Hovering the outline picks handle 1 for resizing.
    hover(centre + QPoint(radius, 0));
    runRenderPasses();
    EXPECT_EQ(circle->activeHandleIndex, std::optional<int>(1));
    hover(QPoint(5, 300));

    // A drag from inside moves the whole circle.
    const auto before = circle->handlePoints;
    const QPoint press = centre + QPoint(40, 0);
    dragLine(press, press + QPoint(20, 40));
    runRenderPasses();
    const auto movedCentre = viewport->worldToCanvas(circle->handlePoints[0]);
    ASSERT_TRUE(movedCentre);
    EXPECT_NEAR(movedCentre->x(), centre.x() + 20, 1.0);
    EXPECT_NEAR(movedCentre->y(), centre.y() + 40, 1.0);
    EXPECT_NEAR(distance(circle->handlePoints[0], circle->handlePoints[1]), distance(before[0], before[1]), 1e-6);
    hover(QPoint(5, 300));
    runRenderPasses();
    const auto moved = outlineOf(circle, QStringLiteral("-circle"));
    ASSERT_TRUE(moved);
    const QPointF movedDrawn = centreOf(moved->points);
    EXPECT_NEAR(movedDrawn.x(), movedCentre->x(), 1.5);
    EXPECT_NEAR(movedDrawn.y(), movedCentre->y(), 1.5);
    // On screen: the outline where it now is, and none left where it was, wherever either is
    // clear of the statistics and of the other outline.
    const QRectF movedText = textBoxOf(circle);
    const QList<Across> newOutline = acrossClearOf(moved->points, movedDrawn, {movedText}, image);
    QList<Across> oldOutline;
    for (const Across& across : acrossClearOf(outline->points, drawnCentre, {movedText}, image))
        if (std::abs(QLineF(movedDrawn, across.at).length() - radius) > 8.0)
            oldOutline.append(across);
    ASSERT_GE(newOutline.size(), 8);
    ASSERT_GE(oldOutline.size(), 8);
    runRenderPasses();
    screen = gl::grabFromScreen(window, [&](const QImage& grab) {
        return coverageAcross(grab, newOutline.first().at + origin, newOutline.first().step, kSelected, grey) > 0.6
               && coverageAcross(grab, oldOutline.first().at + origin, oldOutline.first().step, kSelected, grey) < 0.2;
    });
    gl::saveScreenshot(screen, QStringLiteral("circle_roi_moved"));
    screen = screen.copy(QRect(origin, viewport->size()));
    for (const Across& across : newOutline)
        EXPECT_GT(coverageAcross(screen, across.at, across.step, kSelected, grey), 0.6)
            << "the moved circle is not drawn at " << across.at.x() << ", " << across.at.y();
    for (const Across& across : oldOutline)
        EXPECT_LT(coverageAcross(screen, across.at, across.step, kSelected, grey), 0.2)
            << "the circle is still drawn at " << across.at.x() << ", " << across.at.y();
}

TEST_F(RegionWidgets, BidirectionalDrawnWithTheMouse)
{
    activate(QStringLiteral("Bidirectional"));
    const QPoint from = pixelOf(8, 20);
    const QPoint to = pixelOf(38, 26);
    dragLine(from, to);
    hover(QPoint(5, 300));
    const auto all = sm::getAnnotations(QStringLiteral("Bidirectional"), viewport->getFrameOfReferenceUID());
    ASSERT_EQ(all.size(), 1);
    const QPointF middle = (QPointF(from) + QPointF(to)) / 2.0;
    const QImage screen = settledScreen(middle + (QPointF(to) - QPointF(from)) / 4.0, kSelected,
                                        QStringLiteral("bidirectional_drawn_with_mouse"));
    EXPECT_TRUE(colourAround(screen, middle + (QPointF(to) - QPointF(from)) / 4.0, kSelected));
    const auto c2 = viewport->worldToCanvas(all.front()->handlePoints[2]);
    ASSERT_TRUE(c2);
    EXPECT_TRUE(colourAround(screen, (middle + *c2) / 2.0, kSelected));
    const QList<QString> text = textOf(all.front());
    ASSERT_EQ(text.size(), 2);
    const double longMm = distance(all.front()->handlePoints[0], all.front()->handlePoints[1]);
    EXPECT_EQ(text[0], QStringLiteral("L: %1 mm").arg(longMm, 0, 'f', 2));
    EXPECT_EQ(text[1], QStringLiteral("W: %1 mm").arg(longMm * 2.0 / 3.0, 0, 'f', 2));
}
