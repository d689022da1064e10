// Measuring through the real widgets: a window with a stack viewport showing a generated CT,
// QTest presses, moves and releases on the VTK host widget, and what the screen then shows.
#include "uniform_ct_window.h"

#include <gtest/gtest.h>

#include <QTest>

using namespace velmora::test::annotationgl;

namespace {

// Draws a length, an angle and an arrow with the mouse on a shown CT, then checks both the stored
// annotation and the screen. Each test activates a tool, turns voxel positions into widget pixels
// with pixelOf, drags or clicks there, moves the pointer away and only then reads the annotation
// and a screenshot. Expected millimetres and degrees come from voxelWorld, so the file's geometry
// is the reference and not the text the viewer shows. SetUp has to finish first, since the tests
// use the window, viewport and file it prepares.
class MeasuringWidgets : public UniformCtWindowTest {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(setUpWindow(QStringLiteral("widgets-g"), QStringLiteral("Length"),
                                            {QStringLiteral("Length"), QStringLiteral("Angle"),
                                             QStringLiteral("ArrowAnnotate")}));
    }
};

} // namespace

TEST_F(MeasuringWidgets, LengthDrawnWithTheMouseShowsItsLineAndMillimetres)
{
    activate(QStringLiteral("Length"));
    const QPoint from = pixelOf(8, 10);
    const QPoint to = pixelOf(36, 30);
    dragLine(from, to);
    EXPECT_FALSE(State::instance().isInteractingWithTool());
    EXPECT_NE(viewport->cursor().shape(), Qt::BlankCursor);
    hover(QPoint(5, 300));

    const auto lines = sm::getAnnotations(QStringLiteral("Length"), viewport->getFrameOfReferenceUID());
    ASSERT_EQ(lines.size(), 1);
    const QPointF middle = (QPointF(from) + QPointF(to)) / 2.0;
    const QImage screen = settledScreen(middle, kSelected, QStringLiteral("length_drawn_with_mouse"));
    EXPECT_TRUE(colourAround(screen, middle, kSelected));
    // Beside the line: the image's own grey.
    const int grey = expectedGrey(kModality, windowWidth, windowCenter);
    // Fifteen pixels straight down is only about 12 pixels away measured across the line, 15 times
    // 28 / sqrt(28 * 28 + 20 * 20), given square pixels. That keeps the line's own pixels out of
    // the sample.
    const QPoint beside = (middle + QPointF(0, 15)).toPoint();
    EXPECT_NEAR(qRed(screen.pixel(beside)), grey, 2);
    EXPECT_NEAR(qGreen(screen.pixel(beside)), grey, 2);

    // The text reads the length of the voxels' geometry within what whole pixels allow.
    const double expected = distance(voxelWorld(file, 8, 10), voxelWorld(file, 36, 30));
    const QList<QString> text = textOf(lines.front());
    ASSERT_EQ(text.size(), 1);
    ASSERT_TRUE(text.front().endsWith(QStringLiteral(" mm"))) << text.front().toStdString();
    const double shown = text.front().chopped(3).toDouble();
    // Both ends may be 1.5 pixels off, which makes 3 pixels of length at millimetresPerPixel. The
    // extra 0.005 covers rounding to two decimals.
    EXPECT_NEAR(shown, expected, 2.0 * 1.5 * millimetresPerPixel() + 0.005) << text.front().toStdString();
}

TEST_F(MeasuringWidgets, AngleDrawnWithClicksShowsItsArmsAndDegrees)
{
    activate(QStringLiteral("Angle"));
    const QPoint armA = pixelOf(6, 36);
    const QPoint vertex = pixelOf(24, 20);
    const QPoint armB = pixelOf(40, 38);
    QTest::mouseClick(viewport, Qt::LeftButton, Qt::NoModifier, armA);
    hover((armA + vertex) / 2);
    hover(vertex);
    QTest::mouseClick(viewport, Qt::LeftButton, Qt::NoModifier, vertex);
    hover((vertex + armB) / 2);
    hover(armB);
    QTest::mouseClick(viewport, Qt::LeftButton, Qt::NoModifier, armB);
    EXPECT_FALSE(State::instance().isInteractingWithTool());
    EXPECT_FALSE(State::instance().isMultiPartToolActive());
    hover(QPoint(5, 300));

    const auto angles = sm::getAnnotations(QStringLiteral("Angle"), viewport->getFrameOfReferenceUID());
    ASSERT_EQ(angles.size(), 1);
    ASSERT_EQ(angles.front()->handlePoints.size(), 3);
    const QPointF middleA = (QPointF(armA) + QPointF(vertex)) / 2.0;
    const QPointF middleB = (QPointF(vertex) + QPointF(armB)) / 2.0;
    const QImage screen = settledScreen(middleA, kSelected, QStringLiteral("angle_drawn_with_clicks"));
    EXPECT_TRUE(colourAround(screen, middleA, kSelected));
    EXPECT_TRUE(colourAround(screen, middleB, kSelected));

    const Vec3 a = voxelWorld(file, 6, 36), v = voxelWorld(file, 24, 20), b = voxelWorld(file, 40, 38);
    const Vec3 da{a[0] - v[0], a[1] - v[1], a[2] - v[2]}, db{b[0] - v[0], b[1] - v[1], b[2] - v[2]};
    // The dot product of the arms divided by both their lengths is the cosine of the angle at the
    // vertex, so neither arm may have zero length.
    const double expected = std::acos(dot(da, db) / (std::sqrt(dot(da, da)) * std::sqrt(dot(db, db)))) * 180.0 / M_PI;
    const QList<QString> text = textOf(angles.front());
    ASSERT_EQ(text.size(), 1);
    ASSERT_TRUE(text.front().endsWith(QStringLiteral(" °"))) << text.front().toStdString();
    // Each end may sit up to 1.5 pixels off: bounded by the angle those offsets subtend.
    const double pixelsA = std::hypot(armA.x() - vertex.x(), armA.y() - vertex.y());
    const double pixelsB = std::hypot(armB.x() - vertex.x(), armB.y() - vertex.y());
    // Vertex and arm end can each be off by 1.5 pixels, so an arm can swing by about 3 / length
    // radians. Two arms of 100 pixels would give 0.06 radians, about 3.4 degrees.
    const double bound = (3.0 / pixelsA + 3.0 / pixelsB) * 180.0 / M_PI + 0.005;
    EXPECT_NEAR(text.front().chopped(2).toDouble(), expected, bound) << text.front().toStdString();
}

TEST_F(MeasuringWidgets, ArrowShowsItsShaftAndALabelAsPlainText)
{
    activate(QStringLiteral("ArrowAnnotate"));
    const QPoint tip = pixelOf(10, 10);
    const QPoint tail = pixelOf(34, 30);
    dragLine(tip, tail);
    hover(QPoint(5, 300));
    const auto arrows = sm::getAnnotations(QStringLiteral("ArrowAnnotate"), viewport->getFrameOfReferenceUID());
    ASSERT_EQ(arrows.size(), 1);
    EXPECT_TRUE(arrows.front()->cachedStats.isEmpty());
    const QPointF middle = (QPointF(tip) + QPointF(tail)) / 2.0;
    QImage screen = settledScreen(middle, kSelected, QStringLiteral("arrow_drawn_with_mouse"));
    EXPECT_TRUE(colourAround(screen, middle, kSelected));
    EXPECT_TRUE(textOf(arrows.front()).isEmpty()) << "no label, no text box";

    arrows.front()->label = QStringLiteral("<b>x</b>");
    // The label is written straight into the annotation, so a render has to be asked for before
    // its text box can be checked.
    triggerAnnotationRenderForViewportIds({viewportId});
    screen = settledScreen(middle, kSelected, QStringLiteral("arrow_with_markup_label"));
    EXPECT_EQ(textOf(arrows.front()), QList<QString>{QStringLiteral("<b>x</b>")});
}
