#pragma once

#include <QImage>
#include <QSurfaceFormat>
#include <QWidget>

#include <memory>

class QOpenGLContext;
class vtkGenericOpenGLRenderWindow;
class vtkGenericRenderWindowInteractor;

namespace render::core {

// Qt 6 widget that hosts a VTK OpenGL render window (VTK's own Qt widget is built for Qt 5 only).
//
// VTK draws into its own framebuffer. How its frames reach the screen depends on the OpenGL at hand:
// - On a GPU, a QOpenGLWidget fills this widget; its paint blits VTK's framebuffer into its own, and
//   Qt composes the window through OpenGL.
// - On a software renderer (no direct rendering on the X server, or Mesa told to draw in software)
//   VTK draws in a context of this widget's own, and each frame is read back into an image that the
//   widget paints like any other. Qt composes a window that holds an OpenGL widget through OpenGL on
//   every flush: on llvmpipe that is many milliseconds of processor time for any repaint of the
//   window, a hover included, taken from the renders themselves. A read back is one copy.
// VELMORA_GL_VIEWS=widget or =image picks one of the two.
// A render started from outside a paint (renderWindow()->Render()) draws at once and the frame is put
// on the screen without painting the window's other widgets over it again. grabFramebuffer() returns
// what VTK drew. Mouse, wheel, key, enter and leave events reach interactor() in device pixels with
// VTK's bottom-left origin. Everything here belongs to the GUI thread.
class VtkHostWidget : public QWidget
{
public:
    explicit VtkHostWidget(QWidget* parent = nullptr, Qt::WindowFlags flags = Qt::WindowFlags());
    ~VtkHostWidget() override;

    VtkHostWidget(const VtkHostWidget&) = delete;
    VtkHostWidget& operator=(const VtkHostWidget&) = delete;

    // Replaces the hosted window (null detaches). The window gets an interactor when it has none;
    // an interactor it already has must be a vtkGenericRenderWindowInteractor to receive input.
    void setRenderWindow(vtkGenericOpenGLRenderWindow* window);
    vtkGenericOpenGLRenderWindow* renderWindow() const;
    vtkGenericRenderWindowInteractor* interactor() const;

    // Touch input is never forwarded; kept so callers can switch it off explicitly.
    void setEnableTouchEventProcessing(bool enable);

    // The surface format main sets as the default before the application object exists:
    // OpenGL 3.2 core, 8-bit RGBA, a depth buffer, no stencil, no multisampling, double buffered,
    // swap interval 1. VTK keeps its own depth and stencil in its framebuffer.
    static QSurfaceFormat defaultFormat();

    // The ratio between the render window's pixels and the widget's logical pixels.
    double effectiveDevicePixelRatio() const;

    // Whether the hosted window is set up in the widget's OpenGL context. A shown widget gets its
    // context when it is first laid out; one never shown, when it is first grabbed.
    bool isGraphicsReady() const;
    // Creates the context and sets the hosted window up in it now, without showing the widget, so
    // that a first frame drawn later does not pay for it. Returns isGraphicsReady().
    bool prepareGraphics();
    // Image mode: once shown, the context is created and the window set up in a turn of the event
    // loop of its own rather than in the show's, which already pays for mapping a new window; the
    // widget paints black until then. For a view whose window opens on a click, so that neither
    // turn alone holds the application's other windows for long.
    void setGraphicsSetUpInATurnOfItsOwn(bool separate);
    // Shown, with its context still to be made in that turn.
    bool isGraphicsSetUpUnderWay() const;

    // The context VTK draws in; null before it exists.
    QOpenGLContext* context() const;
    void makeCurrent();
    void doneCurrent();
    // Draws the scene unless a frame drawn since the last one shown is waiting, and returns it.
    QImage grabFramebuffer();

    // Whether this process's views paint their frames as images (see above). Decided once.
    static bool framesPaintedAsImages();

    // Image mode: a picture drawn elsewhere (device pixels, top row first) that stands for VTK's
    // whole frame. While one is set the widget paints it, and grabFramebuffer() returns it, in
    // place of what VTK draws, stretched to the widget's size if the sizes differ; VTK's pass then
    // has to draw nothing of its own. A null image goes back to VTK's frames. Takes effect with the
    // next frame VTK finishes. Returns false in widget mode, where the caller has VTK draw the
    // picture itself.
    bool setStandInFrame(const QImage& picture);

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    class GlSurface;
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace render::core
