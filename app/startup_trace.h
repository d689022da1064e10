#pragma once

class QAbstractItemView;
class QWidget;

namespace app {

// With VELMORA_STARTUP_TRACE set in the environment, the program prints one line per start-up
// step to its standard output: "velmora-startup <step> <microseconds since the epoch>", the
// clock a parent process can read at exec. Without it nothing is printed or watched.
bool startupTraceEnabled();
void traceStartup(const char* step);

// Prints "window-painted" when the window first paints, "list-row-painted" when the study list
// first paints with rows and "gl-view-painted" when an OpenGL view in the window first paints,
// then stops watching.
void watchStartupPaints(QWidget* window, QAbstractItemView* list);

} // namespace app
