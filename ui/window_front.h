#pragma once

class QWidget;

namespace standalone::ui {

// Shows a top-level window (restored when minimised), raises and activates it, and asks so again
// once the window system has mapped it: a request made before the map, or while the GUI thread was
// busy making the window, can be refused by a window manager, which then leaves the new window
// behind the one the user worked in.
void showInFront(QWidget* window);

} // namespace standalone::ui
