// Measuring through the real widgets: a window with a stack viewport showing a generated CT,
// QTest presses, moves and releases on the VTK host widget, and what the screen then shows.
#include "annotation_gl_support.h"

#include "render/core/annotation_overlay.h"

#include <gtest/gtest.h>

#include <QMouseEvent>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>
#include <QVariantMap>

#include <algorithm>
#include <cmath>

using namespace render::tools;
using namespace velmora::test::annotationgl;
using velmora::test::DicomFile;
namespace sm = render::tools::stateManagement;
namespace gl = velmora::test::gl;

namespace {

constexpr int kImage = 48;
constexpr double kModality = 100.0; // every pixel, inside the window of the factory's CT

Vec3 cross(const Vec3& a, const Vec3& b)
{
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

double dot(const Vec3& a, const Vec3& b)
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// Parallel projection from the camera alone: the logical canvas point of a world point.
QPointF projectWithCamera(const render::core::Camera& camera, QSize widget, const Vec3& world)
{
    const Vec3 right = cross(camera.viewUp, camera.viewPlaneNormal);
    const Vec3 offset{world[0] - camera.focalPoint[0], world[1] - camera.focalPoint[1], world[2] - camera.focalPoint[2]};
    const double perMillimetre = widget.height() / (2.0 * camera.parallelScale);
    return {widget.width() / 2.0 + dot(offset, right) * perMillimetre,
            widget.height() / 2.0 - dot(offset, camera.viewUp) * perMillimetre};
}

// The grey of a modality value: 256 equal bins over the window, black to white.
int expectedGrey(double value, double width, double center)
{
    const double lower = center - 0.5 - (width - 1.0) / 2.0;
    const double upper = center - 0.5 + (width - 1.0) / 2.0;
    return std::clamp(int(std::floor((value - lower) * 256.0 / (upper - lower))), 0, 255);
}

bool colourNear(QRgb pixel, const QColor& colour, int tolerance)
{
    return std::abs(qRed(pixel) - colour.red()) <= tolerance && std::abs(qGreen(pixel) - colour.green()) <= tolerance &&
           std::abs(qBlue(pixel) - colour.blue()) <= tolerance;
}

// True when a pixel within radius of the point has the colour.
bool colourAround(const QImage& image, QPointF at, const QColor& colour, int radius = 2)
{
    for (int dy = -radius; dy <= radius; ++dy)
        for (int dx = -radius; dx <= radius; ++dx) {
            const int x = int(std::lround(at.x())) + dx;
            const int y = int(std::lround(at.y())) + dy;
            // Thin lines are antialiased; the grey around them is far further off than this.
            if (image.rect().contains(x, y) && colourNear(image.pixel(x, y), colour, 70))
                return true;
        }
    return false;
}

class MeasuringWidgets : public ::testing::Test {
protected:
    void SetUp() override
    {
        resetToolState();
        auto options = velmora::test::ctOptions();
        options.rows = kImage;
        options.columns = kImage;
        const int stored = int(std::lround((kModality - *options.rescaleIntercept) / *options.rescaleSlope));
        options.pixelValues.assign(size_t(kImage * kImage), stored);
        file = velmora::test::writeDicomImage(directory.path(), QStringLiteral("ct.dcm"), options);
        windowWidth = *options.windowWidth;
        windowCenter = *options.windowCenter;

        RenderingEngine::instance()->addViewport(viewportId, RenderViewportType::Stack);
        viewport = RenderingEngine::instance()->getStackViewport(viewportId);
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(viewport);
        window.resize(360, 320);
        group = std::make_unique<ToolGroupGuard>(QStringLiteral("widgets-g"), QStringLiteral("Length"),
                                                 QList<QString>{viewportId});
        ASSERT_TRUE(gl::showAndWait(window));
        window.raise();
        window.activateWindow();
        ASSERT_TRUE(showStackImage(*viewport, imageIdOf(file)));
        runRenderPasses();
    }

    void TearDown() override
    {
        resetToolState();
        group.reset();
        State::instance().removeEnabledElement(viewportId);
        RenderingEngine::instance()->removeViewport(viewportId);
        window.hide();
        delete viewport;
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    void activate(const QString& toolName)
    {
        for (const QString& name : group->group->toolNames())
            group->group->setToolPassive(name);
        group->group->setToolActive(toolName, {{MouseButton::Primary, ModifierKey::None}});
    }

    // Canvas point, rounded to a whole pixel, of voxel (i, j).
    QPoint pixelOf(double i, double j) const
    {
        const QPointF at = projectWithCamera(*viewport->getCamera(), viewport->size(), voxelWorld(file, i, j));
        return QPoint(int(std::lround(at.x())), int(std::lround(at.y())));
    }

    double millimetresPerPixel() const { return 2.0 * viewport->getCamera()->parallelScale / viewport->height(); }

    // A move with no button held: QTest's own move carries buttons only during its press.
    void hover(QPoint at)
    {
        QMouseEvent move(QEvent::MouseMove, QPointF(at), viewport->mapToGlobal(QPointF(at)), Qt::NoButton,
                         Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(viewport, &move);
    }

    void dragLine(QPoint from, QPoint to)
    {
        QTest::mousePress(viewport, Qt::LeftButton, Qt::NoModifier, from);
        QTest::mouseMove(viewport, (from + to) / 2);
        QTest::mouseMove(viewport, to);
        QTest::mouseRelease(viewport, Qt::LeftButton, Qt::NoModifier, to);
    }

    QImage settledScreen(QPointF lineMiddle, const QColor& lineColour, const QString& name)
    {
        runRenderPasses();
        const QPoint origin = viewport->mapTo(&window, QPoint(0, 0));
        QImage image = gl::grabFromScreen(
            window, [&](const QImage& grab) { return colourAround(grab, lineMiddle + origin, lineColour); });
        gl::saveScreenshot(image, name);
        return image.copy(QRect(origin, viewport->size()));
    }

    // The text of the annotation's text box on the overlay.
    QList<QString> textOf(const std::shared_ptr<sm::Annotation>& annotation) const
    {
        const auto& texts = viewport->overlay()->texts();
        const auto found = texts.constFind(QStringLiteral("%1-text-1").arg(annotation->annotationUID));
        return found == texts.constEnd() ? QList<QString>() : found->lines;
    }

    QTemporaryDir directory;
    DicomFile file;
    double windowWidth = 0.0;
    double windowCenter = 0.0;
    const QString viewportId = QStringLiteral("stack-1-1");
    QWidget window;
    StackViewport* viewport = nullptr;
    std::unique_ptr<ToolGroupGuard> group;
};

// Selected after drawing, not highlighted once the pointer has left it.
const QColor kSelected(0, 220, 0);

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
    const QPoint beside = (middle + QPointF(0, 15)).toPoint();
    EXPECT_NEAR(qRed(screen.pixel(beside)), grey, 2);
    EXPECT_NEAR(qGreen(screen.pixel(beside)), grey, 2);

    // The text reads the length of the voxels' geometry within what whole pixels allow.
    const double expected = distance(voxelWorld(file, 8, 10), voxelWorld(file, 36, 30));
    const QList<QString> text = textOf(lines.front());
    ASSERT_EQ(text.size(), 1);
    ASSERT_TRUE(text.front().endsWith(QStringLiteral(" mm"))) << text.front().toStdString();
    const double shown = text.front().chopped(3).toDouble();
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
    const double expected = std::acos(dot(da, db) / (std::sqrt(dot(da, da)) * std::sqrt(dot(db, db)))) * 180.0 / M_PI;
    const QList<QString> text = textOf(angles.front());
    ASSERT_EQ(text.size(), 1);
    ASSERT_TRUE(text.front().endsWith(QStringLiteral(" °"))) << text.front().toStdString();
    // Each end may sit up to 1.5 pixels off: bounded by the angle those offsets subtend.
    const double pixelsA = std::hypot(armA.x() - vertex.x(), armA.y() - vertex.y());
    const double pixelsB = std::hypot(armB.x() - vertex.x(), armB.y() - vertex.y());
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
    triggerAnnotationRenderForViewportIds({viewportId});
    screen = settledScreen(middle, kSelected, QStringLiteral("arrow_with_markup_label"));
    EXPECT_EQ(textOf(arrows.front()), QList<QString>{QStringLiteral("<b>x</b>")});
}
