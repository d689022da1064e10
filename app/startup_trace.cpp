/*
 * Prints timestamped start-up steps and finds the first paints with an event filter on the whole
 * application. Each line goes through one function that stays silent unless the environment
 * variable is set. The paint watch removes itself once every target it still has was painted.
 */
#include "app/startup_trace.h"

#include "render/core/vtk_host_widget.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QEvent>
#include <QOpenGLWidget>
#include <QPointer>
#include <QWidget>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace app {

namespace {

// Sees the paint events of every widget until both first paints are printed.
class StartupPaintWatch : public QObject {
public:
    // The application is the parent, so a watch whose paints never come is still freed with it.
    StartupPaintWatch(QWidget* window, QAbstractItemView* list)
        : QObject(QCoreApplication::instance())
        , window(window)
        , list(list)
    {
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::Paint || !watched->isWidgetType())
            return false;
        auto* widget = static_cast<QWidget*>(watched);
        // The filter runs before the event is delivered, so the printed time is just before the
        // painting itself.
        if (!windowPainted && window && widget->window() == window) {
            windowPainted = true;
            traceStartup("window-painted");
        }
        // An item view paints its rows on its viewport, and a paint with an empty model does not
        // count.
        if (!rowPainted && list && widget == list->viewport() && list->model() && list->model()->rowCount() > 0) {
            rowPainted = true;
            traceStartup("list-row-painted");
        }
        if (!glViewPainted && window && widget->window() == window
            && (qobject_cast<QOpenGLWidget*>(widget) || dynamic_cast<render::core::VtkHostWidget*>(widget))) {
            glViewPainted = true;
            traceStartup("gl-view-painted");
        }
        // A target that was null or has been destroyed counts as done, so it cannot keep the
        // filter installed.
        if ((windowPainted || !window) && (rowPainted || !list) && (glViewPainted || !window)) {
            QCoreApplication::instance()->removeEventFilter(this);
            // Still inside this object's own eventFilter, so deletion has to wait for the event
            // loop.
            deleteLater();
        }
        return false;
    }

private:
    QPointer<QWidget> window;
    QPointer<QAbstractItemView> list;
    bool windowPainted = false;
    bool rowPainted = false;
    bool glViewPainted = false;
};

} // namespace

bool startupTraceEnabled()
{
    // Read once on first use; even an empty value turns the trace on.
    static const bool enabled = std::getenv("VELMORA_STARTUP_TRACE") != nullptr;
    return enabled;
}

void traceStartup(const char* step)
{
    if (!startupTraceEnabled())
        return;
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    std::printf("velmora-startup %s %lld\n", step,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(now).count()));
    // Output to a pipe is buffered, so without the flush a reader would get the line late.
    std::fflush(stdout);
}

void watchStartupPaints(QWidget* window, QAbstractItemView* list)
{
    if (!startupTraceEnabled() || !QCoreApplication::instance())
        return;
    QCoreApplication::instance()->installEventFilter(new StartupPaintWatch(window, list));
}

} // namespace app
