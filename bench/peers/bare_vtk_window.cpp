// The start-up peer of bench_startup_exec: a bare Qt main window whose one widget is a VTK view
// drawing an empty scene (grey 0.1), built and shown the way the viewer's own views are, with the
// same start-up trace lines ("main", "window-painted", "gl-view-painted"), and as large as the
// viewer's window and centred on the screen as it is, so the benchmark sees both in the same area
// of the screen.

#include "app/startup_trace.h"
#include "render/core/vtk_host_widget.h"

#include <QApplication>
#include <QMainWindow>
#include <QScreen>
#include <QSurfaceFormat>

#include <vtkGenericOpenGLRenderWindow.h>
#include <vtkNew.h>
#include <vtkRenderer.h>

int main(int argc, char** argv)
{
    app::traceStartup("main");
    QSurfaceFormat::setDefaultFormat(render::core::VtkHostWidget::defaultFormat());
    QApplication application(argc, argv);
    app::traceStartup("application-created");

    QMainWindow window;
    window.resize(1280, 820);
    auto* view = new render::core::VtkHostWidget(&window);
    window.setCentralWidget(view);
    vtkNew<vtkGenericOpenGLRenderWindow> renderWindow;
    vtkNew<vtkRenderer> renderer;
    renderer->SetBackground(0.1, 0.1, 0.1);
    renderWindow->AddRenderer(renderer);
    view->setRenderWindow(renderWindow);

    app::watchStartupPaints(&window, nullptr);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect available = screen->availableGeometry();
        window.move(available.left() + (available.width() - window.width()) / 2,
                    available.top() + (available.height() - window.height()) / 2);
    }
    window.show();
    return QApplication::exec();
}
