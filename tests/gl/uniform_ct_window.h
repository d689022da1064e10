#pragma once

// The window the measuring tests draw in through the real widgets: a stack viewport showing a
// generated CT of one grey value, a tool group bound to it, QTest presses, moves and releases on
// it, and screen grabs and overlay texts to check.

#include "annotation_gl_support.h"

#include "render/core/annotation_overlay.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetricsF>
#include <QMouseEvent>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>

namespace velmora::test::annotationgl {

using namespace ::render::tools;
namespace sm = ::render::tools::stateManagement;
namespace gl = ::velmora::test::gl;

inline constexpr int kImage = 48;
inline constexpr double kModality = 100.0; // every pixel, inside the window of the factory's CT

inline Vec3 cross(const Vec3& a, const Vec3& b)
{
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

inline double dot(const Vec3& a, const Vec3& b)
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// Parallel projection from the camera alone: the logical canvas point of a world point.
inline QPointF projectWithCamera(const ::render::core::Camera& camera, QSize widget, const Vec3& world)
{
    const Vec3 right = cross(camera.viewUp, camera.viewPlaneNormal);
    const Vec3 offset{world[0] - camera.focalPoint[0], world[1] - camera.focalPoint[1], world[2] - camera.focalPoint[2]};
    const double perMillimetre = widget.height() / (2.0 * camera.parallelScale);
    return {widget.width() / 2.0 + dot(offset, right) * perMillimetre,
            widget.height() / 2.0 - dot(offset, camera.viewUp) * perMillimetre};
}

// The grey of a modality value: 256 equal bins over the window, black to white.
inline int expectedGrey(double value, double width, double center)
{
    const double lower = center - 0.5 - (width - 1.0) / 2.0;
    const double upper = center - 0.5 + (width - 1.0) / 2.0;
    return std::clamp(int(std::floor((value - lower) * 256.0 / (upper - lower))), 0, 255);
}

inline bool colourNear(QRgb pixel, const QColor& colour, int tolerance)
{
    return std::abs(qRed(pixel) - colour.red()) <= tolerance && std::abs(qGreen(pixel) - colour.green()) <= tolerance &&
           std::abs(qBlue(pixel) - colour.blue()) <= tolerance;
}

// True when a pixel within radius of the point has the colour.
inline bool colourAround(const QImage& image, QPointF at, const QColor& colour, int radius = 2, int tolerance = 70)
{
    for (int dy = -radius; dy <= radius; ++dy)
        for (int dx = -radius; dx <= radius; ++dx) {
            const int x = int(std::lround(at.x())) + dx;
            const int y = int(std::lround(at.y())) + dy;
            // Thin lines are antialiased; the grey around them is far further off than the default.
            if (image.rect().contains(x, y) && colourNear(image.pixel(x, y), colour, tolerance))
                return true;
        }
    return false;
}

// How much of a line's colour the pixels across the line at `at` hold, summed over a few pixels
// along `step` (a unit step across the line): about the line's width where it is drawn, however
// its antialiasing splits it between pixel rows, and about 0 where it is not. `grey` is the
// image's own grey beneath.
inline double coverageAcross(const QImage& image, QPointF at, QPoint step, const QColor& line, int grey)
{
    const double dr = line.red() - grey;
    const double dg = line.green() - grey;
    const double db = line.blue() - grey;
    const double norm = dr * dr + dg * dg + db * db;
    double sum = 0.0;
    const QPoint centre(int(std::lround(at.x())), int(std::lround(at.y())));
    for (int k = -3; k <= 3; ++k) {
        const QPoint p = centre + step * k;
        if (!image.rect().contains(p))
            continue;
        const QRgb pixel = image.pixel(p);
        const double share = ((qRed(pixel) - grey) * dr + (qGreen(pixel) - grey) * dg + (qBlue(pixel) - grey) * db) / norm;
        sum += std::clamp(share, 0.0, 1.0);
    }
    return sum;
}

// A CT of kImage x kImage voxels, every one kModality.
inline DicomImageOptions uniformCtOptions()
{
    DicomImageOptions options = ctOptions();
    options.rows = kImage;
    options.columns = kImage;
    const int stored = int(std::lround((kModality - *options.rescaleIntercept) / *options.rescaleSlope));
    options.pixelValues.assign(size_t(kImage * kImage), stored);
    return options;
}

// A window holding one stack viewport that shows a CT of one grey value, with a tool group bound
// to it; pointer input through QTest on the viewport, and what the screen then shows.
class UniformCtWindowTest : public ::testing::Test {
protected:
    // Builds and shows the window with the file `options` describe; the group holds `tools`
    // (registered beforehand), `active` bound to the primary button. Call from the subclass's
    // SetUp under ASSERT_NO_FATAL_FAILURE.
    void setUpWindow(const QString& groupId, const QString& active, const QList<QString>& tools,
                     const DicomImageOptions& options = uniformCtOptions())
    {
        ASSERT_TRUE(directory.isValid());
        resetToolState();
        file = writeDicomImage(directory.path(), QStringLiteral("ct.dcm"), options);
        windowWidth = *options.windowWidth;
        windowCenter = *options.windowCenter;

        RenderingEngine::instance()->addViewport(viewportId, RenderViewportType::Stack);
        viewport = RenderingEngine::instance()->getStackViewport(viewportId);
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(viewport);
        window.resize(360, 320);
        group = std::make_unique<ToolGroupGuard>(groupId, active, QList<QString>{viewportId}, tools);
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

    QImage settledScreen(QPointF lineMiddle, const QColor& lineColour, const QString& name, int tolerance = 70)
    {
        runRenderPasses();
        const QPoint origin = viewport->mapTo(&window, QPoint(0, 0));
        QImage image = gl::grabFromScreen(window, [&](const QImage& grab) {
            return colourAround(grab, lineMiddle + origin, lineColour, 2, tolerance);
        });
        gl::saveScreenshot(image, name);
        return image.copy(QRect(origin, viewport->size()));
    }

    // The annotation's outline as the overlay holds it (the item the tool drew under `suffix`).
    std::optional<::AnnotationOverlay::PolylineItem> outlineOf(
        const std::shared_ptr<sm::Annotation>& annotation, const QString& suffix) const
    {
        const auto& items = viewport->overlay()->polylines();
        const auto found = items.constFind(annotation->annotationUID + suffix);
        if (found == items.constEnd())
            return std::nullopt;
        return *found;
    }

    // The box the overlay draws the annotation's text in, as its painter lays it out, with a
    // margin: the pixels to keep away from when reading a line's colour.
    QRectF textBoxOf(const std::shared_ptr<sm::Annotation>& annotation) const
    {
        const auto& texts = viewport->overlay()->texts();
        const auto found = texts.constFind(QStringLiteral("%1-text-1").arg(annotation->annotationUID));
        if (found == texts.constEnd())
            return {};
        QFont font = viewport->overlay()->font();
        font.setPointSize(std::max(found->fontSize, 1));
        const QFontMetricsF metrics(font, viewport->overlay());
        double width = 0.0;
        for (const QString& line : found->lines)
            width = std::max(width, metrics.horizontalAdvance(line));
        const double height = found->lines.size() * std::max(found->lineHeight, 0.1) * metrics.height();
        return QRectF(found->position.x() - 4.0, found->position.y() - 3.0, width + 8.0, height + 6.0)
            .adjusted(-4.0, -4.0, 4.0, 4.0);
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
    QString viewportId = QStringLiteral("stack-1-1"); // a subclass may name its own before setUpWindow
    QWidget window;
    StackViewport* viewport = nullptr;
    std::unique_ptr<ToolGroupGuard> group;
};

// Selected after drawing, not highlighted once the pointer has left it.
inline const QColor kSelected(0, 220, 0);

} // namespace velmora::test::annotationgl
