#pragma once

class QWidget;

namespace app {

// With the start-up trace on (VELMORA_STARTUP_TRACE), where the things a benchmark clicks and
// watches from outside are on the screen, as "velmora-startup <step> <microseconds> <x> <y>
// <width> <height>" lines in global screen pixels: the MPR button and the first series rows when
// the study list first shows rows, and each MPR plane's or stack cell's view when it renders; and
// "series-row-clicked" when a series row is clicked. Nothing otherwise.
void watchViewGeometry(QWidget* window);

} // namespace app
