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

    const QPointF onOutline = QPointF(centre) + QPointF(0, -radius);
    QImage screen = settledScreen(onOutline, kSelected, QStringLiteral("circle_roi_drawn_with_mouse"));
    EXPECT_TRUE(colourAround(screen, onOutline, kSelected));
    EXPECT_TRUE(colourAround(screen, QPointF(centre) + QPointF(radius, 0), kSelected));
    EXPECT_TRUE(colourAround(screen, QPointF(centre) + QPointF(0, radius), kSelected));
    // Inside the circle, off its outline and away from the text box: the image's own grey.
    const int grey = expectedGrey(kModality, windowWidth, windowCenter);
    // The text box sits to the left of the circle.
    for (const QPoint inside : {centre + QPoint(25, 15), centre + QPoint(10, 35)}) {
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
    dragLine(press, press + QPoint(30, 20));
    runRenderPasses();
    const auto movedCentre = viewport->worldToCanvas(circle->handlePoints[0]);
    ASSERT_TRUE(movedCentre);
    EXPECT_NEAR(movedCentre->x(), centre.x() + 30, 1.0);
    EXPECT_NEAR(movedCentre->y(), centre.y() + 20, 1.0);
    EXPECT_NEAR(distance(circle->handlePoints[0], circle->handlePoints[1]), distance(before[0], before[1]), 1e-6);
    hover(QPoint(5, 300));
    // The moved outline can fall between two pixel rows: half its colour on each.
    const QPointF movedTop = QPointF(centre) + QPointF(30, 20 - radius);
    screen = settledScreen(movedTop, kSelected, QStringLiteral("circle_roi_moved"), 100);
    EXPECT_TRUE(colourAround(screen, movedTop, kSelected, 2, 100)) << "the moved circle is not drawn at its new place";
    EXPECT_FALSE(colourAround(screen, onOutline, kSelected, 2, 100)) << "the circle is still drawn at its old place";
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
