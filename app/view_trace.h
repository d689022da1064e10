#pragma once

class QWidget;

namespace app {

// With the start-up trace on (VELMORA_STARTUP_TRACE), where the things a benchmark clicks and
// watches from outside are on the screen, as "velmora-startup <step> <microseconds> <x> <y>
// <width> <height>" lines in global screen pixels: the MPR button, the first series rows, the
// segmentation tab and a button to hover when the study list first shows rows, the create button
// of the segmentation panel when it shows, and each MPR plane's or stack cell's view when it
// renders; when the segmentation panel paints its processing row and when it paints it gone; and
// "series-row-clicked" when a series row is clicked. Nothing otherwise.
void watchViewGeometry(QWidget* window);

} // namespace app
