#pragma once

#include <QOpenGLWidget>
#include <QSurfaceFormat>

#include <memory>

class vtkGenericOpenGLRenderWindow;
class vtkGenericRenderWindowInteractor;

namespace render::core {

// Qt 6 widget that hosts a VTK OpenGL render window (VTK's own Qt widget is built for Qt 5 only).
//
// VTK draws into its own framebuffer inside the widget's context; paintGL blits that framebuffer into
// the widget's framebuffer. A render started from outside paintGL (renderWindow()->Render()) draws at
// once; in a widget with a parent the frame is copied into the widget's framebuffer right away and
// the window composed again without repainting the widget, otherwise a repaint that only blits is
// scheduled. grabFramebuffer() returns what VTK drew.
// Mouse, wheel, key, enter and leave events reach interactor() in device pixels with VTK's
// bottom-left origin. Everything here belongs to the GUI thread.
class VtkHostWidget : public QOpenGLWidget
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

protected:
    bool event(QEvent* event) override;
    void initializeGL() override;
    void paintGL() override;

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace render::core
