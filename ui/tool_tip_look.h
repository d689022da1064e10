#pragma once

#include <QString>

namespace standalone::ui {

// The one look of the program's tool tips: light text in a dark box with a thin border.
QString toolTipStyleSheet();

// Gives every tool tip the program shows that look. A tip takes the style sheets of the widget
// that opens it, and many of those carry a bare background rule ("background: transparent;",
// "background-color: #111418;") that would otherwise paint the tip black or near-black under the
// palette's black text. Installed once per application; further calls do nothing.
void installToolTipLook();

} // namespace standalone::ui
