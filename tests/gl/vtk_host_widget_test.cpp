/*
 * Checks that a Qt widget which hosts a VTK render window draws the right pixels and passes input
 * on to VTK. Most picture tests put a RampScene, an image with a known value per voxel, into the
 * widget, then read back its framebuffer or the screen and compare the voxel centres with a grey
 * formula worked out without VTK. Input tests send Qt events and read what observers on the
 * interactor recorded at that moment. Render tests count VTK start and end events to tell a fresh
 * draw from a mere repaint. Checks at a device pixel ratio of 2 run in a child process started by
 * one of the tests.
 */
#include "gl_test_support.h"
#include "support/child_test.h"
#include "support/future_wait.h"
#include "render/core/vtk_host_widget.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPaintEvent>
#include <QMouseEvent>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QWindow>
#include <QPainter>
#include <QPointingDevice>
#include <QProcess>
#include <QScreen>
#include <QWheelEvent>
#include <QtTest/QTest>
#include <qpa/qwindowsysteminterface.h>

#include <vtkCallbackCommand.h>
#include <vtkCamera.h>
#include <vtkCommand.h>
#include <vtkGenericOpenGLRenderWindow.h>
#include <vtkGenericRenderWindowInteractor.h>
#include <vtkImageProperty.h>
#include <vtkImageSlice.h>
#include <vtkImageSliceMapper.h>
#include <vtkRenderer.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

using render::core::VtkHostWidget;
using namespace velmora::test::gl;

namespace {

// A 16 x 8 ramp shown so that every voxel covers a 20 x 20 block of device pixels.
constexpr int kColumns = 16;
constexpr int kRows = 8;
// With 20 pixels a voxel the view is 320 x 160. Fixed coordinates in the tests, such as the red
// line at y = 80 and the sample at x = 150, assume this size, so a change here has to be carried
// through to them.
constexpr int kBlock = 20;
constexpr int kWidth = kColumns * kBlock;
constexpr int kHeight = kRows * kBlock;
constexpr int kWheelNotch = 120; // one notch in Qt's angle units

// The value rises by 40 per column and 5 per row, so no two voxels of the 16 x 8 image share a
// value: it runs from -100 at (0, 0) to 535 at (15, 7). Both indices matter, so a picture that is
// flipped or shifted does not match.
double rampValue(int i, int j)
{
    return 40.0 * i + 5.0 * j - 100.0;
}

// Grey level of a value under a window and level (linear, clamped), independent of VTK.
int expectedGrey(double value, double window, double level)
{
    // The window is centred on the level. With window 400 and level 200 the range is 0 to 400:
    // voxel (5, 0) has the value 100, which gives 0.25 and grey 64, while -100 clamps to 0 and 535
    // clamps to 255. The window must not be zero, as it is the divisor.
    const double t = std::clamp((value - (level - window / 2.0)) / window, 0.0, 1.0);
    return int(std::lround(t * 255.0));
}

// Owns the renderer and the slice, and adds the renderer to the widget's render window on
// construction. It keeps no reference to the widget, so it has to be built after any replacement
// of the render window: it goes into the window that is current at that moment.
struct RampScene
{
    vtkSmartPointer<vtkRenderer> renderer = vtkSmartPointer<vtkRenderer>::New();
    vtkSmartPointer<vtkImageSlice> slice = vtkSmartPointer<vtkImageSlice>::New();

    explicit RampScene(VtkHostWidget& widget, double window, double level)
    {
        auto mapper = vtkSmartPointer<vtkImageSliceMapper>::New();
        mapper->SetInputData(makeImage(kColumns, kRows, rampValue));
        mapper->BorderOn(); // edge voxels get their full width
        slice->SetMapper(mapper);
        slice->GetProperty()->SetColorWindow(window);
        slice->GetProperty()->SetColorLevel(level);
        // Nearest interpolation gives a block one flat grey. With linear interpolation the pixels
        // between two voxel centres would blend, and sampling would depend on hitting the exact
        // centre.
        slice->GetProperty()->SetInterpolationTypeToNearest();
        renderer->AddViewProp(slice);
        renderer->SetBackground(0.0, 0.0, 0.0);
        vtkCamera* camera = renderer->GetActiveCamera();
        camera->ParallelProjectionOn();
        // The middle of 16 columns numbered 0 to 15 is 7.5, and of 8 rows 3.5, so the image is
        // centred in the view.
        camera->SetFocalPoint((kColumns - 1) / 2.0, (kRows - 1) / 2.0, 0.0);
        camera->SetPosition((kColumns - 1) / 2.0, (kRows - 1) / 2.0, 100.0);
        camera->SetViewUp(0.0, 1.0, 0.0);
        // In VTK the parallel scale is half the view's height in world units. Here it is 4, so 8
        // units fill the 160 pixels of height and one voxel gets 20 pixels. A widget of another
        // height scales the blocks with it.
        camera->SetParallelScale(kRows / 2.0);
        renderer->ResetCameraClippingRange();
        widget.renderWindow()->AddRenderer(renderer);
    }

    // Changes only the slice's property and does not render. The caller decides when the new
    // picture is drawn, which lets the tests count the renders it leads to.
    void setWindowLevel(double window, double level)
    {
        slice->GetProperty()->SetColorWindow(window);
        slice->GetProperty()->SetColorLevel(level);
    }
};

// Compares the centre of every voxel block with the formula; returns the number of mismatches.
int countRampMismatches(const QImage& image, double window, double level, std::string* firstMismatch)
{
    int mismatches = 0;
    for (int j = 0; j < kRows; ++j) {
        for (int i = 0; i < kColumns; ++i) {
            // Row 0 is at the bottom of the view, the picture's origin is at the top.
            const int x = i * kBlock + kBlock / 2;
            // For j = 0 in a picture 160 high this gives 160 - 10 - 1 = 149, inside the bottom
            // block that spans 140 to 159; for j = 7 it gives 9. The block size is fixed at 20, so
            // this function fits only pictures of 320 x 160 device pixels.
            const int y = image.height() - (j * kBlock + kBlock / 2) - 1;
            const QRgb pixel = image.pixel(x, y);
            const int expected = expectedGrey(rampValue(i, j), window, level);
            const bool grey = qRed(pixel) == qGreen(pixel) && qGreen(pixel) == qBlue(pixel);
            // One grey step of difference is let through, as rounding in the renderer may differ
            // from lround. The pixel must also be neutral grey and fully opaque, so a tinted or
            // half transparent frame counts as a mismatch even if its red channel fits.
            if (!grey || std::abs(qRed(pixel) - expected) > 1 || qAlpha(pixel) != 255) {
                // The increment comes first in the condition, so the count goes up even when no
                // message is wanted. Only the first mismatch writes the text; with no mismatch the
                // string stays as it was.
                if (mismatches++ == 0 && firstMismatch)
                    *firstMismatch = "voxel (" + std::to_string(i) + ", " + std::to_string(j) + ") expected "
                        + std::to_string(expected) + " got rgba(" + std::to_string(qRed(pixel)) + ", "
                        + std::to_string(qGreen(pixel)) + ", " + std::to_string(qBlue(pixel)) + ", "
                        + std::to_string(qAlpha(pixel)) + ")";
            }
        }
    }
    return mismatches;
}

// Gives a test its own widget, sized but not yet shown. The test decides whether to show it, as
// some of them need a widget without a context. Scenes and recorders local to a test body are
// destroyed before this member.
class VtkHostWidgetTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        widget.resize(kWidth, kHeight);
        widget.setWindowTitle(QStringLiteral("VtkHostWidgetTest"));
    }

    VtkHostWidget widget;
};

} // namespace

TEST_F(VtkHostWidgetTest, DefaultFormatAsksForCoreProfileWithoutMultisampling)
{
    const QSurfaceFormat format = VtkHostWidget::defaultFormat();
    EXPECT_EQ(format.renderableType(), QSurfaceFormat::OpenGL);
    EXPECT_EQ(format.profile(), QSurfaceFormat::CoreProfile);
    // Pairs compare by major version first and by minor version only on a tie, so 4.0 passes and
    // 3.1 does not.
    EXPECT_GE(std::make_pair(format.majorVersion(), format.minorVersion()), std::make_pair(3, 2));
    EXPECT_EQ(format.samples(), 0);
    EXPECT_GT(format.depthBufferSize(), 0);
    EXPECT_EQ(format.alphaBufferSize(), 8);
    EXPECT_EQ(format.swapBehavior(), QSurfaceFormat::DoubleBuffer);
}

// Qt composes a window that holds an OpenGL widget through OpenGL on every repaint, which a software
// renderer does on the processor: there the views paint their frames as images and their window
// stays a raster one. Which renderer this is comes from OpenGL itself.
TEST(VtkHostWidgetWayToTheScreen, OnASoftwareRendererViewsPaintImagesAndTheirWindowStaysRaster)
{
    // With the way forced from outside, the renderer's name no longer decides it, and the
    // comparison below would prove nothing.
    if (qEnvironmentVariableIsSet("VELMORA_GL_VIEWS"))
        GTEST_SKIP() << "the way is forced by VELMORA_GL_VIEWS";
    QOffscreenSurface surface;
    surface.setFormat(VtkHostWidget::defaultFormat());
    surface.create();
    QOpenGLContext context;
    context.setFormat(VtkHostWidget::defaultFormat());
    ASSERT_TRUE(context.create());
    ASSERT_TRUE(context.makeCurrent(&surface));
    // The name can only be asked for while the context is current. QByteArray copies the
    // characters, so the text stays usable after doneCurrent.
    const QByteArray renderer(reinterpret_cast<const char*>(context.functions()->glGetString(GL_RENDERER)));
    context.doneCurrent();
    const bool software = renderer.contains("llvmpipe") || renderer.contains("softpipe") || renderer.contains("Software");
    // The widget's own choice is compared with one made here from the renderer's name, so the test
    // covers both outcomes and expects the one that fits the machine it runs on.
    EXPECT_EQ(VtkHostWidget::framesPaintedAsImages(), software) << "renderer " << renderer.constData();

    QWidget window;
    window.resize(kWidth, kHeight);
    // The view is a child of a plain window, as it is the surface type of the surrounding
    // top-level window that is checked. The window owns the view and deletes it.
    auto* view = new VtkHostWidget(&window);
    view->setGeometry(window.rect());
    RampScene scene(*view, 400.0, 200.0);
    ASSERT_TRUE(showAndWait(window));
    ASSERT_NE(window.windowHandle(), nullptr);
    EXPECT_EQ(window.windowHandle()->surfaceType() == QSurface::RasterSurface, software);
    std::string first;
    // The predicate passes nullptr because it only needs a yes or no. The count after it runs once
    // more on the picture returned and fills in the text for a failure.
    const QImage screen = grabFromScreen(
        window, [](const QImage& grabbed) { return countRampMismatches(grabbed, 400.0, 200.0, nullptr) == 0; });
    EXPECT_EQ(countRampMismatches(screen, 400.0, 200.0, &first), 0) << first;
}

// The render window and the interactor must be linked both ways from construction on, so that
// owners can add renderers and observers before the widget is shown.
TEST_F(VtkHostWidgetTest, HasWindowAndInteractorBeforeItIsShown)
{
    ASSERT_NE(widget.renderWindow(), nullptr);
    ASSERT_NE(widget.interactor(), nullptr);
    EXPECT_EQ(widget.interactor()->GetRenderWindow(), widget.renderWindow());
    EXPECT_EQ(widget.renderWindow()->GetInteractor(), widget.interactor());
    // Rendering before the widget has a context must be harmless.
    widget.renderWindow()->Render();
}

TEST_F(VtkHostWidgetTest, ShownRampMatchesWindowLevelFormula)
{
    RampScene scene(widget, 400.0, 200.0);
    ASSERT_TRUE(showAndWait(widget));
    ASSERT_NE(widget.context(), nullptr);
    // This is the format the driver really gave, which may differ from the one requested, so the
    // version is checked again on the live context.
    const QSurfaceFormat actual = widget.context()->format();
    EXPECT_GE(std::make_pair(actual.majorVersion(), actual.minorVersion()), std::make_pair(3, 2));

    const QImage image = widget.grabFramebuffer();
    saveScreenshot(image, QStringLiteral("host_widget_ramp_w400_l200"));
    ASSERT_EQ(image.size(), QSize(kWidth, kHeight));
    // VTK hands out a pointer to its own array, not a copy. The values are read at once, before
    // anything resizes the window.
    int* size = widget.renderWindow()->GetSize();
    EXPECT_EQ(size[0], kWidth);
    EXPECT_EQ(size[1], kHeight);
    std::string first;
    EXPECT_EQ(countRampMismatches(image, 400.0, 200.0, &first), 0) << first;

    // What reaches the screen is the same picture.
    const QImage screen = grabFromScreen(widget, [](const QImage& grabbed) {
        // The size is compared first, so the short circuit keeps the pixel count from sampling a
        // grab of another size.
        return grabbed.size() == QSize(kWidth, kHeight) && countRampMismatches(grabbed, 400.0, 200.0, nullptr) == 0;
    });
    saveScreenshot(screen, QStringLiteral("host_widget_ramp_screen"));
    ASSERT_EQ(screen.size(), QSize(kWidth, kHeight));
    EXPECT_EQ(countRampMismatches(screen, 400.0, 200.0, &first), 0) << first;
}

namespace {

// Counts the paints Qt asks for.
class CountingHostWidget : public VtkHostWidget {
public:
    int paints = 0;

protected:
    void paintEvent(QPaintEvent* event) override
    {
        // Counts first and then hands the event on unchanged, so the widget paints exactly as it
        // would without the counter.
        ++paints;
        VtkHostWidget::paintEvent(event);
    }
};

} // namespace

TEST(VtkHostWidgetRender, RenderOutsidePaintSchedulesOneBlitAndReachesTheScreen)
{
    CountingHostWidget widget;
    widget.resize(kWidth, kHeight);
    RampScene scene(widget, 400.0, 200.0);
    ASSERT_TRUE(showAndWait(widget));
    int renders = 0;
    auto counter = vtkSmartPointer<vtkCallbackCommand>::New();
    counter->SetClientData(&renders);
    counter->SetCallback([](vtkObject*, unsigned long, void* data, void*) { ++*static_cast<int*>(data); });
    // The observer is attached after the widget was shown, so the draws of the first appearance
    // are not counted and exactly one render is expected from here on.
    widget.renderWindow()->AddObserver(vtkCommand::StartEvent, counter);
    const int paintsBefore = widget.paints;

    // What a viewport's refresh does: render now, from outside a paint.
    scene.setWindowLevel(200.0, 0.0);
    widget.renderWindow()->Render();
    EXPECT_EQ(renders, 1);
    // Render itself does not process Qt's events. A few rounds of the loop deliver the posted
    // update and the paint that follows, and then the paint count must have grown while the render
    // count has not.
    for (int i = 0; i < 5; ++i)
        QApplication::processEvents();
    EXPECT_GT(widget.paints, paintsBefore) << "the new frame must be scheduled for display";
    EXPECT_EQ(renders, 1) << "displaying a fresh frame only copies it";

    std::string first;
    const QImage screen = grabFromScreen(
        widget, [](const QImage& grabbed) { return countRampMismatches(grabbed, 200.0, 0.0, nullptr) == 0; });
    EXPECT_EQ(countRampMismatches(screen, 200.0, 0.0, &first), 0) << first;
    const QImage image = widget.grabFramebuffer();
    EXPECT_EQ(countRampMismatches(image, 200.0, 0.0, &first), 0) << first;
}

namespace {

// The parts of a widget's paint events that fall inside a rectangle of it.
class PaintsInside : public QObject {
public:
    // The rectangle must be in the coordinates of the widget the filter is installed on, because
    // the regions of its paint events are.
    explicit PaintsInside(const QRect& area)
        : area(area)
    {
    }
    QRegion painted;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            painted += static_cast<QPaintEvent*>(event)->region().intersected(area);
        // Returning false lets the event go on to the watched widget; the filter only looks.
        return false;
    }

private:
    QRect area;
};

} // namespace

// A view's first frame makes VTK's framebuffers, on a software renderer the longest draw of all:
// it is drawn in turns of its own, never inside a paint of the window, which only shows it.
TEST(VtkHostWidgetRender, ANewViewsFirstFrameIsDrawnOutsideThePaints)
{
    if (!VtkHostWidget::framesPaintedAsImages())
        GTEST_SKIP() << "frames reach the screen through a QOpenGLWidget here";
    class PaintWatchingHost : public VtkHostWidget {
    public:
        // True only while the base class handles a paint event. The render observer reads it to
        // tell a draw made inside a paint from one made on a turn of its own.
        bool inPaint = false;

    protected:
        void paintEvent(QPaintEvent* event) override
        {
            inPaint = true;
            VtkHostWidget::paintEvent(event);
            inPaint = false;
        }
    };
    PaintWatchingHost widget;
    widget.resize(kWidth, kHeight);
    RampScene scene(widget, 400.0, 200.0);
    // Passed to the callback as client data. It carries the host along with the two counters,
    // because a callback without captures has no other way to reach the flag.
    struct Renders {
        PaintWatchingHost* host;
        int all = 0;
        int insidePaints = 0;
    } renders{&widget};
    auto counter = vtkSmartPointer<vtkCallbackCommand>::New();
    counter->SetClientData(&renders);
    counter->SetCallback([](vtkObject*, unsigned long, void* data, void*) {
        auto* seen = static_cast<Renders*>(data);
        ++seen->all;
        seen->insidePaints += seen->host->inPaint ? 1 : 0;
    });
    // The observer goes in before the widget is shown, as the very first draw is the one under
    // test.
    widget.renderWindow()->AddObserver(vtkCommand::StartEvent, counter);
    ASSERT_TRUE(showAndWait(widget));
    std::string first;
    const QImage screen = grabFromScreen(
        widget, [](const QImage& grabbed) { return countRampMismatches(grabbed, 400.0, 200.0, nullptr) == 0; });
    EXPECT_EQ(countRampMismatches(screen, 400.0, 200.0, &first), 0) << first;
    // Without this check the next one would also pass if nothing had been drawn at all.
    EXPECT_GE(renders.all, 1);
    EXPECT_EQ(renders.insidePaints, 0) << "a paint of the window drew the view's first frame";
}

// A frame the view's owner draws while the first frame's memory is still being prepared on the busy
// work pool is shown at once, not the black that stands for the first frame meanwhile.
TEST(VtkHostWidgetRender, AFrameDrawnWhileTheFirstIsPreparedIsShown)
{
    if (!VtkHostWidget::framesPaintedAsImages())
        GTEST_SKIP() << "frames reach the screen through a QOpenGLWidget here";
    velmora::test::HeldWorkPool pool;
    // If the pool were not held, the preparation could finish before the render below, and the
    // test would pass without meeting the case it is for.
    ASSERT_TRUE(pool.isHeld());
    VtkHostWidget widget;
    widget.resize(kWidth, kHeight);
    RampScene scene(widget, 400.0, 200.0);
    ASSERT_TRUE(showAndWait(widget));
    // This is the owner's own draw, made while the pool is still held.
    widget.renderWindow()->Render();
    std::string first;
    const QImage screen = grabFromScreen(
        widget, [](const QImage& grabbed) { return countRampMismatches(grabbed, 400.0, 200.0, nullptr) == 0; });
    EXPECT_EQ(countRampMismatches(screen, 400.0, 200.0, &first), 0) << first;
    // Released only after the screen was compared, so the picture seen there cannot have waited
    // for the pool.
    pool.release();
}

TEST(VtkHostWidgetRender, AFrameBesideAChangedLabelRepaintsNothingBeneathTheWidget)
{
    // A viewport in a window whose other widgets change with each image (its corner texts): the
    // new frame reaches the screen without the window painting its widgets over the picture's
    // whole area again.
    constexpr int kMargin = 24;
    QWidget window;
    window.resize(kWidth + 2 * kMargin, kHeight + 2 * kMargin);
    auto* host = new CountingHostWidget;
    // The parent is set before anything is shown, so the host becomes a child of the window and is
    // deleted with it. Its geometry is therefore in window coordinates, which the grab and the
    // paint filter below both rely on.
    host->setParent(&window);
    host->setGeometry(kMargin, kMargin, kWidth, kHeight);
    RampScene scene(*host, 400.0, 200.0);
    auto* label = new QLabel(QStringLiteral("image 1"), &window);
    label->move(kMargin, 2);
    ASSERT_TRUE(showAndWait(window));

    const QRect hostArea = host->geometry();
    // The level comes first and the window width second, the reverse of the other helpers here:
    // screenShows(200.0, 400.0) waits for window 400 and level 200. It returns the last grab even
    // when time runs out, so the caller's comparison reports what was on the screen.
    const auto screenShows = [&](double level, double windowWidth) {
        const QDeadlineTimer deadline = velmora::test::stateDeadline(velmora::test::kShortestStateDeadlineMs);
        QImage shown;
        while (!deadline.hasExpired()) {
            QApplication::processEvents(QEventLoop::AllEvents, 20);
            // Grabs only the host's rectangle out of the top-level window, so the label and the
            // margin stay out of it and the size can be compared with the host's.
            shown = window.screen()
                        ->grabWindow(window.winId(), hostArea.x(), hostArea.y(), hostArea.width(), hostArea.height())
                        .toImage();
            if (shown.size() == hostArea.size() && countRampMismatches(shown, windowWidth, level, nullptr) == 0)
                break;
            QTest::qWait(20);
        }
        return shown;
    };
    // Waits until the first picture has settled. The filter is installed after that, so the
    // window's initial full paint does not count against the limit.
    ASSERT_EQ(countRampMismatches(screenShows(200.0, 400.0), 400.0, 200.0, nullptr), 0);

    // Collects what the window paints under the picture. The final check uses the bounding
    // rectangle of that region: an empty region gives 0 x 0, a single pixel gives 1, and two
    // distant pixels already give a large area and fail.
    PaintsInside beneath(hostArea);
    window.installEventFilter(&beneath);
    // The label change makes the window repaint in the same stretch of time as the new frame,
    // which is the combination under test.
    label->setText(QStringLiteral("image 2"));
    scene.setWindowLevel(200.0, 0.0);
    host->renderWindow()->Render();
    std::string first;
    const QImage screen = screenShows(0.0, 200.0);
    saveScreenshot(screen, QStringLiteral("host_widget_frame_beside_label"));
    EXPECT_EQ(countRampMismatches(screen, 200.0, 0.0, &first), 0) << first;
    window.removeEventFilter(&beneath);
    // At most the one pixel that asks the window to compose again.
    EXPECT_LE(beneath.painted.boundingRect().width() * beneath.painted.boundingRect().height(), 1)
        << "painted beneath the picture: " << beneath.painted.boundingRect().width() << " x "
        << beneath.painted.boundingRect().height();
}

TEST_F(VtkHostWidgetTest, HiddenWidgetRendersIntoGrabbedFramebuffer)
{
    // Thumbnails grab widgets that are never shown.
    RampScene scene(widget, 600.0, 100.0);
    const QImage image = widget.grabFramebuffer();
    ASSERT_FALSE(image.isNull());
    ASSERT_EQ(image.size(), QSize(kWidth, kHeight));
    std::string first;
    EXPECT_EQ(countRampMismatches(image, 600.0, 100.0, &first), 0) << first;
    EXPECT_FALSE(widget.isVisible());
}

TEST_F(VtkHostWidgetTest, ResizeFollowsWidgetAndRefitsPicture)
{
    RampScene scene(widget, 400.0, 200.0);
    ASSERT_TRUE(showAndWait(widget));
    // Twice the size on both sides keeps the aspect ratio, so the 16 columns still fill the width
    // exactly.
    widget.resize(2 * kWidth, 2 * kHeight);
    QApplication::processEvents();
    int* size = widget.renderWindow()->GetSize();
    EXPECT_EQ(size[0], 2 * kWidth);
    EXPECT_EQ(size[1], 2 * kHeight);
    int* interactorSize = widget.interactor()->GetSize();
    EXPECT_EQ(interactorSize[0], 2 * kWidth);
    EXPECT_EQ(interactorSize[1], 2 * kHeight);

    // The parallel scale keeps the world height, so each voxel now covers 40 x 40 pixels.
    const QImage image = widget.grabFramebuffer();
    saveScreenshot(image, QStringLiteral("host_widget_ramp_resized"));
    ASSERT_EQ(image.size(), QSize(2 * kWidth, 2 * kHeight));
    for (int j = 0; j < kRows; ++j) {
        for (int i = 0; i < kColumns; ++i) {
            // Blocks are 40 pixels wide here and their centres lie 20 in: column 0 is sampled at x
            // = 20, and row 0 at y = 320 - 20 - 1 = 299. countRampMismatches assumes 20 pixel
            // blocks and cannot be used.
            const int x = i * 2 * kBlock + kBlock;
            const int y = image.height() - (j * 2 * kBlock + kBlock) - 1;
            EXPECT_NEAR(greyAt(image, x, y), expectedGrey(rampValue(i, j), 400.0, 200.0), 1)
                << "voxel " << i << ", " << j;
        }
    }
}

TEST_F(VtkHostWidgetTest, ChildWidgetPaintsOverTheRenderedImage)
{
    RampScene scene(widget, 400.0, 200.0);
    // A transparent child, as the annotation overlay is.
    class LineChild : public QWidget
    {
    public:
        using QWidget::QWidget;

    protected:
        void paintEvent(QPaintEvent*) override
        {
            QPainter painter(this);
            painter.setPen(QPen(QColor(255, 0, 0), 3));
            // At y = 80 the three pixel line runs between the sampled rows, which lie at 89 and 69
            // there. The ramp comparison thus stays valid with the line drawn on top.
            painter.drawLine(QPointF(10, 80), QPointF(300, 80));
        }
    };
    auto* child = new LineChild(&widget);
    child->setAttribute(Qt::WA_TransparentForMouseEvents);
    child->setAttribute(Qt::WA_TranslucentBackground);
    child->setGeometry(0, 0, kWidth, kHeight);
    ASSERT_TRUE(showAndWait(widget));

    const QImage screen = grabFromScreen(widget, [](const QImage& grabbed) {
        // Without the line this pixel belongs to voxel (7, 3), whose value 195 gives grey 124. Red
        // above 200 can therefore only come from the child.
        return qRed(grabbed.pixel(150, 80)) > 200 && countRampMismatches(grabbed, 400.0, 200.0, nullptr) == 0;
    });
    saveScreenshot(screen, QStringLiteral("host_widget_child_line"));
    const QRgb onLine = screen.pixel(150, 80);
    EXPECT_GT(qRed(onLine), 200);
    EXPECT_LT(qGreen(onLine), 60);
    // Off the line the image still shows through the transparent child.
    std::string first;
    EXPECT_EQ(countRampMismatches(screen, 400.0, 200.0, &first), 0) << first;
}

namespace {

// A copy of the interactor's state taken during one event. The interactor overwrites that state
// with the next event, so reading it afterwards would show only the last one. The key symbol is
// held as a string for the same reason.
struct RecordedEvent
{
    unsigned long id = 0;
    int x = 0;
    int y = 0;
    int control = 0;
    int shift = 0;
    int alt = 0;
    int repeat = 0;
    char keyCode = 0;
    std::string keySym;
};

// Records the interactor's events with the event information VTK sees at that moment.
class InteractorRecorder
{
public:
    explicit InteractorRecorder(vtkGenericRenderWindowInteractor* interactor)
        : interactor(interactor)
    {
        // The callback gets this object's address, so a recorder has to stay in place while it is
        // attached, and the interactor must outlive it.
        command->SetClientData(this);
        command->SetCallback([](vtkObject* caller, unsigned long id, void* clientData, void*) {
            auto* self = static_cast<InteractorRecorder*>(clientData);
            auto* iren = static_cast<vtkRenderWindowInteractor*>(caller);
            RecordedEvent event;
            event.id = id;
            iren->GetEventPosition(event.x, event.y);
            event.control = iren->GetControlKey();
            event.shift = iren->GetShiftKey();
            event.alt = iren->GetAltKey();
            event.repeat = iren->GetRepeatCount();
            event.keyCode = iren->GetKeyCode();
            // A null key symbol becomes an empty string, since a std::string must not be built
            // from a null pointer.
            event.keySym = iren->GetKeySym() ? iren->GetKeySym() : "";
            self->events.push_back(event);
        });
        const unsigned long ids[] = { vtkCommand::LeftButtonPressEvent, vtkCommand::LeftButtonReleaseEvent,
            vtkCommand::RightButtonPressEvent, vtkCommand::RightButtonReleaseEvent,
            vtkCommand::MiddleButtonPressEvent, vtkCommand::MiddleButtonReleaseEvent, vtkCommand::MouseMoveEvent,
            vtkCommand::MouseWheelForwardEvent, vtkCommand::MouseWheelBackwardEvent,
            vtkCommand::MouseWheelLeftEvent, vtkCommand::MouseWheelRightEvent, vtkCommand::KeyPressEvent,
            vtkCommand::KeyReleaseEvent, vtkCommand::CharEvent, vtkCommand::EnterEvent, vtkCommand::LeaveEvent };
        for (unsigned long id : ids)
            interactor->AddObserver(id, command);
        // No style: nothing but the recorder reacts to input.
        interactor->SetInteractorStyle(nullptr);
    }

    // Removing by command drops the registrations for all the event ids at once, so no callback
    // can reach the recorder after its end.
    ~InteractorRecorder() { interactor->RemoveObserver(command); }

    std::vector<RecordedEvent> take()
    {
        // The swap leaves the recorder empty, so a call returns only what arrived since the one
        // before. Tests also use it to throw away events they do not care about.
        std::vector<RecordedEvent> out;
        out.swap(events);
        return out;
    }

private:
    vtkGenericRenderWindowInteractor* interactor;
    vtkSmartPointer<vtkCallbackCommand> command = vtkSmartPointer<vtkCallbackCommand>::New();
    std::vector<RecordedEvent> events;
};

void sendMouse(QWidget& widget, QEvent::Type type, QPointF position, Qt::MouseButton button,
    Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    // Qt's buttons are those still held after the event: none after a release, the given one
    // otherwise. That is enough here, as no test holds two buttons together.
    const Qt::MouseButtons buttons = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(button);
    QMouseEvent event(type, position, widget.mapToGlobal(position), button, buttons, modifiers);
    // sendEvent runs the handler before it returns, so the interactor's events can be read right
    // after the call.
    QApplication::sendEvent(&widget, &event);
}

void sendWheel(QWidget& widget, QPointF position, QPoint angleDelta, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    // The pixel delta is left empty and no scroll phase is set, as with a plain mouse wheel, so
    // only the angle delta carries the turn. The event goes straight to the widget and never
    // enters the window system's queue, unlike queueWheelNotch.
    QWheelEvent event(position, widget.mapToGlobal(position), QPoint(), angleDelta, Qt::NoButton, modifiers,
        Qt::NoScrollPhase, false);
    QApplication::sendEvent(&widget, &event);
}

} // namespace

TEST_F(VtkHostWidgetTest, MouseEventsReachInteractorInBottomLeftDevicePixels)
{
    ASSERT_TRUE(showAndWait(widget));
    // The expected positions are written in logical units, which equal device pixels only at a
    // ratio of 1.
    ASSERT_EQ(widget.devicePixelRatioF(), 1.0);
    InteractorRecorder recorder(widget.interactor());

    struct Case
    {
        QEvent::Type type;
        QPointF position;
        Qt::MouseButton button;
        Qt::KeyboardModifiers modifiers;
        unsigned long expectedId;
        int x, y; // VTK position: device pixels, origin bottom-left
        int control, shift, alt, repeat;
    };
    // VTK counts y from the bottom, so y becomes height - 1 - y after rounding: 20 gives 139, and
    // 20.6 rounds to 21 and gives 138. The corners (0, 0) and (319, 159) become y 159 and 0, which
    // shows that neither end runs out of range. A double click arrives as a press with a repeat
    // count of 1.
    const Case cases[] = {
        { QEvent::MouseButtonPress, { 10, 20 }, Qt::LeftButton, Qt::NoModifier, vtkCommand::LeftButtonPressEvent, 10,
            kHeight - 20 - 1, 0, 0, 0, 0 },
        { QEvent::MouseMove, { 11.4, 20.6 }, Qt::LeftButton, Qt::NoModifier, vtkCommand::MouseMoveEvent, 11,
            kHeight - 21 - 1, 0, 0, 0, 0 },
        { QEvent::MouseButtonRelease, { 0, 0 }, Qt::LeftButton, Qt::NoModifier, vtkCommand::LeftButtonReleaseEvent, 0,
            kHeight - 1, 0, 0, 0, 0 },
        { QEvent::MouseButtonPress, { kWidth - 1, kHeight - 1 }, Qt::RightButton, Qt::ControlModifier,
            vtkCommand::RightButtonPressEvent, kWidth - 1, 0, 1, 0, 0, 0 },
        { QEvent::MouseButtonRelease, { 5, 6 }, Qt::RightButton, Qt::ShiftModifier,
            vtkCommand::RightButtonReleaseEvent, 5, kHeight - 7, 0, 1, 0, 0 },
        { QEvent::MouseButtonPress, { 100, 50 }, Qt::MiddleButton, Qt::AltModifier,
            vtkCommand::MiddleButtonPressEvent, 100, kHeight - 51, 0, 0, 1, 0 },
        { QEvent::MouseButtonRelease, { 100, 50 }, Qt::MiddleButton, Qt::NoModifier,
            vtkCommand::MiddleButtonReleaseEvent, 100, kHeight - 51, 0, 0, 0, 0 },
        { QEvent::MouseButtonDblClick, { 30, 40 }, Qt::LeftButton, Qt::NoModifier, vtkCommand::LeftButtonPressEvent, 30,
            kHeight - 41, 0, 0, 0, 1 },
    };
    for (const Case& c : cases) {
        sendMouse(widget, c.type, c.position, c.button, c.modifiers);
        const auto events = recorder.take();
        // A Qt event must lead to exactly one interactor event. This is an ASSERT because front()
        // on an empty vector is undefined.
        ASSERT_EQ(events.size(), 1u) << "event type " << c.type << " at " << c.position.x() << "," << c.position.y();
        const RecordedEvent& e = events.front();
        EXPECT_EQ(e.id, c.expectedId);
        EXPECT_EQ(e.x, c.x);
        EXPECT_EQ(e.y, c.y);
        EXPECT_EQ(e.control, c.control);
        EXPECT_EQ(e.shift, c.shift);
        EXPECT_EQ(e.alt, c.alt);
        EXPECT_EQ(e.repeat, c.repeat);
    }
}

TEST_F(VtkHostWidgetTest, WheelNotchesBecomeOneInteractorEventEach)
{
    ASSERT_TRUE(showAndWait(widget));
    InteractorRecorder recorder(widget.interactor());

    sendWheel(widget, { 40, 30 }, { 0, 120 }, Qt::ControlModifier);
    auto events = recorder.take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].id, vtkCommand::MouseWheelForwardEvent);
    EXPECT_EQ(events[0].x, 40);
    EXPECT_EQ(events[0].y, kHeight - 31);
    EXPECT_EQ(events[0].control, 1);

    // 240 units are two notches and must arrive as two separate events, both at the same position.
    // The control key of the call before must not linger.
    sendWheel(widget, { 7, 8 }, { 0, -240 });
    events = recorder.take();
    ASSERT_EQ(events.size(), 2u);
    for (const auto& e : events) {
        EXPECT_EQ(e.id, vtkCommand::MouseWheelBackwardEvent);
        EXPECT_EQ(e.x, 7);
        EXPECT_EQ(e.y, kHeight - 9);
        EXPECT_EQ(e.control, 0);
    }

    // Half notches add up to one.
    sendWheel(widget, { 1, 1 }, { 0, 60 });
    EXPECT_TRUE(recorder.take().empty());
    sendWheel(widget, { 1, 1 }, { 0, 60 });
    events = recorder.take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].id, vtkCommand::MouseWheelForwardEvent);

    sendWheel(widget, { 1, 1 }, { 120, 0 });
    events = recorder.take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].id, vtkCommand::MouseWheelLeftEvent);
}

// A touchpad or a fine wheel turns by parts of a notch: whatever the parts, a whole notch's worth
// turned one way is one step that way, and a part turned before is no part of a later turn (the
// other way, or after the pointer left the view).
TEST_F(VtkHostWidgetTest, PartNotchesAddUpWithinOneTurnOnly)
{
    ASSERT_TRUE(showAndWait(widget));
    InteractorRecorder recorder(widget.interactor());
    // Zero can serve as the marker because a delta of 0 would turn nothing and is not needed as a
    // real entry.
    constexpr int kLeave = 0; // the pointer leaves the view and comes back
    struct Case {
        const char* name;
        std::vector<int> turns; // vertical angle deltas in order, kLeave for a leave and a return
        int forward;            // steps expected after the last turn
        int backward;
    };
    // Plain summing would get several of these wrong. 60 then -120 would leave -60 and no step,
    // -100 then 120 would leave 20 and no step, and 100 then 30 would make 130 and a step although
    // the pointer had left in between.
    const Case cases[] = {
        {"eight eighths of a notch", {15, 15, 15, 15, 15, 15, 15, 15}, 1, 0},
        {"a whole notch back after half a notch forward", {60, -120}, 0, 1},
        {"a whole notch forward after most of a notch back", {-100, 120}, 1, 0},
        {"half a notch back after half forward is no step", {60, -60}, 0, 0},
        {"most of a notch, the pointer away and back, a little more", {100, kLeave, 30}, 0, 0},
    };
    for (const Case& c : cases) {
        // Each case starts from no remainder.
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(&widget, &leave);
        // Drops the leave event just recorded, so that the list starts with the case's own events.
        recorder.take();
        int forward = 0;
        int backward = 0;
        for (const int turn : c.turns) {
            if (turn == kLeave) {
                QApplication::sendEvent(&widget, &leave);
                QEnterEvent enter(QPointF(40, 30), QPointF(40, 30), widget.mapToGlobal(QPointF(40, 30)));
                QApplication::sendEvent(&widget, &enter);
                continue;
            }
            sendWheel(widget, {40, 30}, {0, turn});
        }
        // Enter and leave events are in the list as well. Comparing ids adds 0 for them and 1 for
        // a matching wheel step.
        for (const RecordedEvent& e : recorder.take()) {
            forward += e.id == vtkCommand::MouseWheelForwardEvent;
            backward += e.id == vtkCommand::MouseWheelBackwardEvent;
        }
        EXPECT_EQ(forward, c.forward) << c.name;
        EXPECT_EQ(backward, c.backward) << c.name;
    }
}

namespace {

// What a stack viewport does on a wheel notch: move the picture (here its window level by one per
// notch) and render at once. Counts the notches and, for every render, how many notches it showed.
class NotchRenderer
{
public:
    // Both callbacks hold this object's address, and the destructor asks the widget again for its
    // interactor and window to remove them. The widget must therefore outlive this object and keep
    // the same render window while it exists.
    NotchRenderer(VtkHostWidget& widget, RampScene& scene)
        : widget(widget), scene(scene)
    {
        wheelCommand->SetClientData(this);
        wheelCommand->SetCallback([](vtkObject*, unsigned long, void* self, void*) {
            auto* me = static_cast<NotchRenderer*>(self);
            ++me->notches;
            // The level is set before Render is called, so the notch count at the end of a render
            // is the one its picture shows, even when that render is put off until more notches
            // have come in.
            me->scene.setWindowLevel(200.0, me->levelAfter(me->notches));
            me->widget.renderWindow()->Render();
        });
        widget.interactor()->SetInteractorStyle(nullptr);
        wheelTag = widget.interactor()->AddObserver(vtkCommand::MouseWheelForwardEvent, wheelCommand);
        renderCommand->SetClientData(this);
        renderCommand->SetCallback([](vtkObject*, unsigned long, void* self, void*) {
            auto* me = static_cast<NotchRenderer*>(self);
            me->rendersShowing.push_back(me->notches);
        });
        renderTag = widget.renderWindow()->AddObserver(vtkCommand::EndEvent, renderCommand);
    }
    ~NotchRenderer()
    {
        widget.interactor()->RemoveObserver(wheelTag);
        widget.renderWindow()->RemoveObserver(renderTag);
    }

    // A step of 40 equals the ramp's step from one column to the next, so a notch shifts the greys
    // by one column and the picture tells how many notches it shows: level 40 after one, 280 after
    // seven.
    static double levelAfter(int notches) { return 40.0 * notches; }

    int notches = 0;
    std::vector<int> rendersShowing; // per finished render, the notches it showed

private:
    VtkHostWidget& widget;
    RampScene& scene;
    vtkSmartPointer<vtkCallbackCommand> wheelCommand = vtkSmartPointer<vtkCallbackCommand>::New();
    vtkSmartPointer<vtkCallbackCommand> renderCommand = vtkSmartPointer<vtkCallbackCommand>::New();
    unsigned long wheelTag = 0;
    unsigned long renderTag = 0;
};

// A wheel notch as the window system delivers it: queued (the default delivery), reaching the
// widget on a later turn.
void queueWheelNotch(QWidget& widget, QPointF position)
{
    // The window system's call takes the position relative to the top-level window, hence mapTo;
    // for a widget that is its own window this changes nothing. The call only queues the event, so
    // several notches can pile up before the event loop runs.
    QWindowSystemInterface::handleWheelEvent(
        widget.window()->windowHandle(), widget.mapTo(widget.window(), position), widget.mapToGlobal(position),
        QPoint(), QPoint(0, kWheelNotch));
}

bool drainWindowSystemInput()
{
    // Events are processed before the queue is looked at, because handling them may bring in new
    // ones. The result tells whether the queue ever ran empty in the time allowed.
    return velmora::test::waitUntil([] {
        QApplication::processEvents();
        return QWindowSystemInterface::windowSystemEventsQueued() == 0;
    });
}

} // namespace

// A notch with nothing queued behind it is drawn inside its event; notches queued faster than
// they are drawn move the picture each, and it is drawn once they are through, showing the last.
TEST_F(VtkHostWidgetTest, WheelNotchesQueuedBehindEachOtherAreDrawnOnceAtTheLast)
{
    RampScene scene(widget, 400.0, 200.0);
    ASSERT_TRUE(showAndWait(widget));
    NotchRenderer counter(widget, scene);

    // Input left over from showing the window would count as queued behind the notch, and its
    // drawing could be put off. The queue must be empty for the notch to be drawn inside its
    // event.
    ASSERT_TRUE(drainWindowSystemInput());
    sendWheel(widget, { 40, 30 }, { 0, kWheelNotch });
    EXPECT_EQ(counter.notches, 1);
    EXPECT_EQ(counter.rendersShowing, std::vector<int>{1}) << "drawn inside the event";

    counter.rendersShowing.clear();
    constexpr int kQueued = 6;
    // No events are processed in this loop, so all six notches are waiting by the time the first
    // is handled.
    for (int i = 0; i < kQueued; ++i)
        queueWheelNotch(widget, { 40, 30 });
    // Seven notches in all, one sent directly and six queued. The wait also asks that the last
    // finished render showed the seventh, as the count alone would be reached before the drawing.
    ASSERT_TRUE(velmora::test::waitUntil([&] {
        return counter.notches == 1 + kQueued && !counter.rendersShowing.empty()
            && counter.rendersShowing.back() == 1 + kQueued;
    })) << counter.notches << " notches";
    // Another program's window events may share the queue; the notches still must not each be drawn.
    EXPECT_LT(counter.rendersShowing.size(), size_t(kQueued));
    // The list was cleared after the first notch, so a 1 here would mean a needless redraw of the
    // old picture.
    for (int showing : counter.rendersShowing)
        EXPECT_GE(showing, 2);

    std::string first;
    const double level = NotchRenderer::levelAfter(1 + kQueued);
    const QImage screen = grabFromScreen(
        widget, [&](const QImage& grabbed) { return countRampMismatches(grabbed, 200.0, level, nullptr) == 0; });
    EXPECT_EQ(countRampMismatches(screen, 200.0, level, &first), 0) << first;
}

// A notch with other input queued behind it that never turns the wheel again is still drawn,
// once that input is through.
TEST_F(VtkHostWidgetTest, AHeldNotchIsDrawnWhenTheInputBehindItIsNoWheel)
{
    RampScene scene(widget, 400.0, 200.0);
    ASSERT_TRUE(showAndWait(widget));
    NotchRenderer counter(widget, scene);
    ASSERT_TRUE(drainWindowSystemInput());

    queueWheelNotch(widget, { 40, 30 });
    // The move sits in the queue behind the notch, so the notch may be held back, but no second
    // notch follows to trigger its drawing.
    QWindowSystemInterface::handleMouseEvent(
        widget.window()->windowHandle(), QPointF(41, 31), widget.mapToGlobal(QPointF(41, 31)), Qt::NoButton,
        Qt::NoButton, QEvent::MouseMove);
    // The held picture must still arrive without further input, showing the one notch.
    ASSERT_TRUE(velmora::test::waitUntil([&] { return !counter.rendersShowing.empty() && counter.rendersShowing.back() == 1; }));
    EXPECT_EQ(counter.notches, 1);

    const double level = NotchRenderer::levelAfter(1);
    std::string first;
    const QImage screen = grabFromScreen(
        widget, [&](const QImage& grabbed) { return countRampMismatches(grabbed, 200.0, level, nullptr) == 0; });
    EXPECT_EQ(countRampMismatches(screen, 200.0, level, &first), 0) << first;
}

TEST_F(VtkHostWidgetTest, KeysEnterAndLeaveReachInteractor)
{
    ASSERT_TRUE(showAndWait(widget));
    InteractorRecorder recorder(widget.interactor());

    // As X11 delivers them: the state before the key; Qt folds the key itself in for modifier keys.
    QKeyEvent controlDown(QEvent::KeyPress, Qt::Key_Control, Qt::NoModifier);
    QApplication::sendEvent(&widget, &controlDown);
    auto events = recorder.take();
    // A key press must give a key event followed by a character event, for a modifier key as well;
    // the release further down gives only one.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].id, vtkCommand::KeyPressEvent);
    EXPECT_EQ(events[0].keySym, "Control_L");
    EXPECT_EQ(events[0].control, 1);
    EXPECT_EQ(events[1].id, vtkCommand::CharEvent);

    QKeyEvent letter(QEvent::KeyPress, Qt::Key_A, Qt::ShiftModifier, QStringLiteral("A"));
    QApplication::sendEvent(&widget, &letter);
    events = recorder.take();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].keySym, "A");
    EXPECT_EQ(events[0].keyCode, 'A');
    EXPECT_EQ(events[0].shift, 1);

    // The reverse of the control press above: the state passed in still has shift set, but the key
    // being let go is shift itself, so the interactor must see it as up.
    QKeyEvent shiftUp(QEvent::KeyRelease, Qt::Key_Shift, Qt::ShiftModifier);
    QApplication::sendEvent(&widget, &shiftUp);
    events = recorder.take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].id, vtkCommand::KeyReleaseEvent);
    EXPECT_EQ(events[0].keySym, "Shift_L");
    EXPECT_EQ(events[0].shift, 0);

    QEnterEvent enter(QPointF(12, 13), QPointF(12, 13), widget.mapToGlobal(QPointF(12, 13)));
    QApplication::sendEvent(&widget, &enter);
    events = recorder.take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].id, vtkCommand::EnterEvent);
    EXPECT_EQ(events[0].x, 12);
    EXPECT_EQ(events[0].y, kHeight - 14);

    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&widget, &leave);
    events = recorder.take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].id, vtkCommand::LeaveEvent);
}

TEST_F(VtkHostWidgetTest, ReplacingTheWindowRendersTheNewScene)
{
    RampScene first(widget, 400.0, 200.0);
    ASSERT_TRUE(showAndWait(widget));

    auto replacement = vtkSmartPointer<vtkGenericOpenGLRenderWindow>::New();
    // The widget must link its interactor to the new window, since the checks below read it from
    // there.
    widget.setRenderWindow(replacement);
    EXPECT_EQ(widget.renderWindow(), replacement.Get());
    ASSERT_NE(widget.interactor(), nullptr);
    EXPECT_EQ(widget.interactor()->GetRenderWindow(), replacement.Get());
    // Built after the replacement, so its renderer goes into the new window. The range 0 to 100
    // makes voxel (5, 0) white where the first scene gave it grey 64, so a picture of the old
    // scene would fail.
    RampScene second(widget, 100.0, 50.0);
    const QImage image = widget.grabFramebuffer();
    std::string firstMismatch;
    EXPECT_EQ(countRampMismatches(image, 100.0, 50.0, &firstMismatch), 0) << firstMismatch;
}

TEST(VtkHostWidgetReparent, MovingToAnotherWindowKeepsRendering)
{
    // Qt gives the widget a new context when it moves to another top-level window.
    QWidget host;
    host.resize(kWidth, kHeight);
    auto* widget = new VtkHostWidget;
    widget->resize(kWidth, kHeight);
    RampScene scene(*widget, 400.0, 200.0);
    // Shown on its own first, so that it has a context and has drawn in it before it is moved.
    ASSERT_TRUE(showAndWait(*widget));
    QOpenGLContext* before = widget->context();
    widget->setParent(&host); // owned by host from here on
    widget->move(0, 0);
    // setParent hides a widget, so it has to be shown again explicitly.
    widget->show();
    ASSERT_TRUE(showAndWait(host));
    const QImage image = widget->grabFramebuffer();
    EXPECT_NE(widget->context(), nullptr);
    std::string first;
    EXPECT_EQ(countRampMismatches(image, 400.0, 200.0, &first), 0) << first;
    (void)before;
}

// Device pixels at a device pixel ratio of 2: Qt fixes the ratio at start-up, so these run in a
// child process of this program with QT_SCALE_FACTOR=2.
namespace {

// The variable is set only in the environment built by the test below. It tells the two roles of
// this program apart, since the same executable runs as parent and child.
bool insideScaledChild()
{
    return qEnvironmentVariableIsSet("VELMORA_SCALED_CHILD");
}

} // namespace

TEST(VtkHostWidgetScaled, DevicePixelTestsPassAtScaleFactorTwo)
{
    // Keeps a child from starting children of its own should the filter ever let this test
    // through.
    if (insideScaledChild())
        GTEST_SKIP() << "this is the child";
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_SCALE_FACTOR"), QStringLiteral("2"));
    environment.insert(QStringLiteral("VELMORA_SCALED_CHILD"), QStringLiteral("1"));
    child.setProcessEnvironment(environment);
    // Both output streams end up in one buffer, so the failure messages below carry everything the
    // child printed.
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                velmora::test::childTestArguments(QStringLiteral("VtkHostWidgetScaledChild.*")));
    // Up to 180000 ms, three minutes, for the start-up and both tests of the child.
    ASSERT_TRUE(child.waitForFinished(180000));
    const QByteArray output = child.readAll();
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    // An exit code of 0 is also what a run with no matching tests gives, so the number of passed
    // tests is checked too. Adding or removing a VtkHostWidgetScaledChild test means changing this
    // number.
    EXPECT_TRUE(output.contains("[  PASSED  ] 2 tests.")) << output.toStdString();
    EXPECT_FALSE(output.contains("SKIPPED")) << output.toStdString();
}

// The DISABLED_ prefix keeps the test out of an ordinary run, where the ratio is not 2. The check
// of the variable covers a run that switches disabled tests on by hand.
TEST(VtkHostWidgetScaledChild, DISABLED_RampFillsTheDevicePixels)
{
    if (!insideScaledChild())
        GTEST_SKIP() << "runs in a child process at scale factor 2";
    VtkHostWidget widget;
    // Half the logical size at a ratio of 2 is again 320 x 160 device pixels, so
    // countRampMismatches fits without change.
    widget.resize(kWidth / 2, kHeight / 2);
    RampScene scene(widget, 400.0, 200.0);
    ASSERT_TRUE(showAndWait(widget));
    ASSERT_EQ(widget.devicePixelRatioF(), 2.0);
    EXPECT_EQ(widget.effectiveDevicePixelRatio(), 2.0);
    int* size = widget.renderWindow()->GetSize();
    EXPECT_EQ(size[0], kWidth);
    EXPECT_EQ(size[1], kHeight);
    const QImage image = widget.grabFramebuffer();
    saveScreenshot(image, QStringLiteral("host_widget_ramp_scale2"));
    ASSERT_EQ(image.size(), QSize(kWidth, kHeight));
    std::string first;
    EXPECT_EQ(countRampMismatches(image, 400.0, 200.0, &first), 0) << first;
}

TEST(VtkHostWidgetScaledChild, DISABLED_MousePositionsAreScaledToDevicePixels)
{
    if (!insideScaledChild())
        GTEST_SKIP() << "runs in a child process at scale factor 2";
    VtkHostWidget widget;
    widget.resize(kWidth / 2, kHeight / 2);
    ASSERT_TRUE(showAndWait(widget));
    ASSERT_EQ(widget.devicePixelRatioF(), 2.0);
    InteractorRecorder recorder(widget.interactor());

    // Scaling comes before rounding and flipping: (10, 20) becomes (20, 40) and y = 160 - 40 - 1 =
    // 119. For the move, 20.75 becomes 41.5, rounds to 42 and gives 117; rounding first would have
    // given 21 and then 42 for y, but 10 and then 20 for x instead of 21.
    sendMouse(widget, QEvent::MouseButtonPress, {10, 20}, Qt::LeftButton);
    sendMouse(widget, QEvent::MouseMove, {10.25, 20.75}, Qt::LeftButton);
    // 159.5 becomes 319, the last device column, which a whole logical position could not reach.
    sendWheel(widget, {159.5, 0}, {0, 120});
    const auto events = recorder.take();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].x, 20);
    EXPECT_EQ(events[0].y, kHeight - 40 - 1);
    EXPECT_EQ(events[1].x, 21); // 20.5 rounds away from zero
    EXPECT_EQ(events[1].y, kHeight - 42 - 1);
    EXPECT_EQ(events[2].x, kWidth - 1);
    EXPECT_EQ(events[2].y, kHeight - 1);
}
