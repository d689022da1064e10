// Regions and bidirectional measurements drawn through the real widgets: QTest presses, moves
// and releases on the VTK host widget of a stack viewport showing a generated CT, checked on
// screen grabs and on the text box the overlay holds.
#include "annotation_gl_support.h"

#include "render/core/annotation_overlay.h"
#include "render/tools/bidirectional_tool.h"
#include "render/tools/circle_roi_tool.h"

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

const QList<QString> kTools{QStringLiteral("CircleROI"), QStringLiteral("Bidirectional")};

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

class RegionWidgets : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto& registry = ToolRegistry::instance();
        registry.addTool<CircleROITool>();
        registry.addTool<BidirectionalTool>();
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
        group = std::make_unique<ToolGroupGuard>(QStringLiteral("roi-widgets-g"), QStringLiteral("CircleROI"),
                                                 QList<QString>{viewportId}, kTools);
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
    settledScreen(QPointF(centre) + QPointF(30, 20 - radius), kSelected, QStringLiteral("circle_roi_moved"));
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
