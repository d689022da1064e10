/*
 * Shows a viewport holding a grey ramp whose value at each pixel can be computed, then checks its
 * pixels, its overlay and its handling of input. The ramp's camera gives each voxel 10 pixels, so
 * rampGreyAt can predict a grey from the x coordinate alone. Two pictures are compared: a grab of
 * the widget with its children, which includes the overlay, and the frame buffer. Mouse and wheel
 * input is sent as synthetic Qt events, and its effect is read back from the camera and the
 * slice's properties. Each test builds its own viewport and shows it before anything else is
 * checked.
 */
#include "gl_test_support.h"
#include "render/core/annotation_overlay.h"
#include "render/core/tool_interactor_style.h"
#include "render/core/viewport.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>
#include <QScreen>
#include <QWheelEvent>

#include <vtkCamera.h>
#include <vtkGenericOpenGLRenderWindow.h>
#include <vtkGenericRenderWindowInteractor.h>
#include <vtkImageProperty.h>
#include <vtkImageSlice.h>
#include <vtkImageSliceMapper.h>
#include <vtkRenderer.h>

#include <cmath>
#include <vector>

#include "support/future_wait.h"

using namespace velmora::test::gl;

namespace {

// The size is tied to the 30 x 20 image and the parallel scale of 10; changing one alone breaks
// the division by 10 in rampGreyAt.
constexpr int kWidth = 300;
constexpr int kHeight = 200;

// A viewport showing a horizontal ramp 0..255 over 300 x 200 pixels, one voxel per 10 x 10 block.
class RampViewport : public Viewport {
public:
    RampViewport()
        : Viewport(QStringLiteral("stack-1-1"), RenderViewportType::Stack, nullptr)
    {
        auto mapper = vtkSmartPointer<vtkImageSliceMapper>::New();
        mapper->SetInputData(makeImage(30, 20, [](int i, int) { return i * 255.0 / 29.0; }));
        // The border adds half a voxel on each side, so the slice spans 30 x 20 units and fills
        // the view; without it the image would end at the outer voxels' centres, 5 pixels short of
        // each edge.
        mapper->BorderOn();
        slice->SetMapper(mapper);
        // Window 255 around level 127.5 maps 0..255 onto itself, so a voxel's value is also its
        // screen grey.
        slice->GetProperty()->SetColorWindow(255.0);
        slice->GetProperty()->SetColorLevel(127.5);
        // Nearest keeps each 10-pixel block one flat grey; linear interpolation would blend
        // neighbouring voxels and miss the predicted values.
        slice->GetProperty()->SetInterpolationTypeToNearest();
        renderer->AddViewProp(slice);
        vtkCamera* camera = renderer->GetActiveCamera();
        camera->ParallelProjectionOn();
        camera->SetFocalPoint(14.5, 9.5, 0.0);
        camera->SetPosition(14.5, 9.5, 100.0);
        // The parallel scale is half the view's height in world units: 20 units over 200 pixels
        // gives 10 pixels per voxel.
        camera->SetParallelScale(10.0);
        // The range is computed from the camera and the props' bounds, so this follows both.
        renderer->ResetCameraClippingRange();
        renderWindow()->AddRenderer(renderer);
    }

    QString getFrameOfReferenceUID() const override { return {}; }
    // The tests work in canvas pixels, so the coordinate conversions and the image data stay
    // empty.
    std::optional<std::array<double, 3>> canvasToWorld(const QPointF&) const override { return std::nullopt; }
    std::optional<QPointF> worldToCanvas(const std::array<double, 3>&) const override { return std::nullopt; }
    std::optional<render::core::IImageData> getImageData() const override { return std::nullopt; }
    void refreshRenderWindow() override { renderWindow()->Render(); }

    vtkSmartPointer<vtkRenderer> renderer = vtkSmartPointer<vtkRenderer>::New();
    vtkSmartPointer<vtkImageSlice> slice = vtkSmartPointer<vtkImageSlice>::New();
};

int rampGreyAt(int x)
{
    // Integer division picks the block: x 145 is voxel 14, whose value 123.1 rounds to grey 123.
    const int voxel = x / 10;
    return int(std::lround(voxel * 255.0 / 29.0));
}

void sendWheel(QWidget& widget, QPointF position, int angle)
{
    QWheelEvent event(position, widget.mapToGlobal(position), QPoint(), QPoint(0, angle), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    // sendEvent delivers synchronously, so callers can check the result at once. An angle of 120
    // is one wheel notch.
    QApplication::sendEvent(&widget, &event);
}

} // namespace

TEST(ViewportGl, OverlayLineIsDrawnOverTheImageAtItsPlace)
{
    RampViewport viewport;
    viewport.resize(kWidth, kHeight);
    ASSERT_TRUE(showAndWait(viewport));

    Viewport::AnnotationLineActorStyle style;
    style.color = {1.0, 0.0, 0.0};
    style.lineWidth = 3.0;
    viewport.upsertLineAnnotationActor(QStringLiteral("length-1"), QPointF(20, 50), QPointF(280, 50), style);
    Viewport::AnnotationPointActorStyle handle;
    handle.color = {0.0, 1.0, 0.0};
    handle.radius = 8.0;
    handle.lineWidth = 2.0;
    viewport.upsertPointAnnotationActor(QStringLiteral("handle-1"), QPointF(150, 150), handle);
    viewport.requestRenderWindow();
    for (int i = 0; i < 5; ++i)
        QApplication::processEvents();

    const QImage screen = viewport.grab().toImage();
    saveScreenshot(screen, QStringLiteral("viewport_overlay_line"));
    // The pixel positions below assume one image pixel per widget unit; a scaled display would
    // give a larger grab.
    ASSERT_EQ(screen.size(), QSize(kWidth, kHeight));
    // At x 275 the bare ramp is a light grey of 237, so low green and blue there show that the
    // line covers the image.
    for (int x : {25, 100, 205, 275}) {
        const QRgb pixel = screen.pixel(x, 50);
        EXPECT_GT(qRed(pixel), 220) << "on the line at x " << x;
        EXPECT_LT(qGreen(pixel), 40) << "on the line at x " << x;
        EXPECT_LT(qBlue(pixel), 40) << "on the line at x " << x;
    }
    // The handle circle's outline, right of its centre.
    const QRgb onCircle = screen.pixel(158, 150);
    // The centre is x 150 and the radius 8, so x 158 lies on the outline; the ramp's grey of 132
    // there would fail both checks.
    EXPECT_GT(qGreen(onCircle), 180);
    EXPECT_LT(qRed(onCircle), 80);
    // Away from the graphics the ramp shows through the transparent overlay.
    for (int x : {5, 55, 145, 295}) {
        EXPECT_NEAR(greyAt(screen, x, 100), rampGreyAt(x), 1) << "x " << x;
        EXPECT_NEAR(greyAt(screen, x, 20), rampGreyAt(x), 1) << "x " << x;
    }

    // The frame buffer itself holds only the VTK picture.
    const QImage frame = viewport.grabFramebuffer();
    EXPECT_NEAR(greyAt(frame, 100, 50), rampGreyAt(100), 1);
}

TEST(ViewportGl, OverlayFollowsResizeAndStaysOnTop)
{
    RampViewport viewport;
    viewport.resize(kWidth, kHeight);
    ASSERT_TRUE(showAndWait(viewport));
    EXPECT_EQ(viewport.overlay()->geometry(), QRect(0, 0, kWidth, kHeight));

    // A child added later lies above the overlay until the next resize raises it again.
    auto* later = new QWidget(&viewport);
    later->setGeometry(0, 0, 10, 10);
    later->show();
    // Confirms that the order really is disturbed, so the check after the resize cannot pass
    // merely because the overlay never moved.
    EXPECT_EQ(viewport.children().last(), later);

    viewport.resize(420, 310);
    ASSERT_TRUE(velmora::test::waitUntil([&] { return viewport.size() == QSize(420, 310); }, 5000));
    QApplication::processEvents();
    EXPECT_EQ(viewport.overlay()->geometry(), QRect(0, 0, 420, 310));
    QWidget* topChild = nullptr;
    // Qt keeps children in stacking order with the topmost last; the list may also hold plain
    // objects, so the last widget is the one wanted.
    for (QObject* child : viewport.children()) {
        if (auto* widget = qobject_cast<QWidget*>(child))
            topChild = widget;
    }
    EXPECT_EQ(topChild, viewport.overlay());
    int* size = viewport.renderWindow()->GetSize();
    EXPECT_EQ(size[0], 420);
    EXPECT_EQ(size[1], 310);
}

TEST(ViewportGl, WheelFrameStyleStepsFramesAndToolStyleLeavesTheCameraAlone)
{
    RampViewport viewport;
    viewport.resize(kWidth, kHeight);
    ASSERT_TRUE(showAndWait(viewport));
    vtkGenericRenderWindowInteractor* interactor = viewport.interactor();
    ASSERT_NE(interactor, nullptr);

    auto wheelStyle = vtkSmartPointer<StackWheelFrameInteractorStyle>::New();
    interactor->SetInteractorStyle(wheelStyle);
    std::vector<int> steps;
    wheelStyle->setFrameStepHandler([&](int step) { steps.push_back(step); });
    sendWheel(viewport, {50, 50}, 120);
    sendWheel(viewport, {50, 50}, -240);
    // One notch up gives -1, and two notches in a single event give two separate steps of 1.
    EXPECT_EQ(steps, (std::vector<int>{-1, 1, 1}));
    EXPECT_DOUBLE_EQ(viewport.renderer->GetActiveCamera()->GetParallelScale(), 10.0);

    // Without a handler the wheel zooms, as VTK's image style does.
    wheelStyle->setFrameStepHandler({});
    sendWheel(viewport, {50, 50}, 120);
    EXPECT_NE(viewport.renderer->GetActiveCamera()->GetParallelScale(), 10.0);
    // Restores the scale so that the final check starts from 10 again.
    viewport.renderer->GetActiveCamera()->SetParallelScale(10.0);

    // The tool style takes the input away from VTK's camera interaction.
    auto toolStyle = vtkSmartPointer<ToolInteractorStyle>::New();
    toolStyle->setViewportId(viewport.id());
    EXPECT_EQ(toolStyle->getViewportId(), QStringLiteral("stack-1-1"));
    // Setting a style detaches the previous one from the interactor, so the wheel style no longer
    // sees these events.
    interactor->SetInteractorStyle(toolStyle);
    sendWheel(viewport, {50, 50}, 120);
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(50, 50), viewport.mapToGlobal(QPointF(50, 50)), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&viewport, &press);
    // A move carries no button of its own, only the held one. Under VTK's image style a left drag
    // like this changes window and level, hence the checks on both below.
    QMouseEvent move(QEvent::MouseMove, QPointF(150, 120), viewport.mapToGlobal(QPointF(150, 120)), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&viewport, &move);
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(150, 120), viewport.mapToGlobal(QPointF(150, 120)),
                        Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(&viewport, &release);
    EXPECT_DOUBLE_EQ(viewport.renderer->GetActiveCamera()->GetParallelScale(), 10.0);
    EXPECT_DOUBLE_EQ(viewport.slice->GetProperty()->GetColorWindow(), 255.0);
    EXPECT_DOUBLE_EQ(viewport.slice->GetProperty()->GetColorLevel(), 127.5);
}
