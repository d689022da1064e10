#pragma once

#include <QPoint>
#include <QWidget>

namespace velmora::test::gl {

// Where a point of a widget lies on the screen, by its window's own geometry: under load Qt's
// native window can keep the position it had before openbox placed it (seen: 0,0 for a whole test
// while the widget and the server had the window centred), and mapToGlobal goes by that.
inline QPoint onScreen(const QWidget* widget, const QPoint& inWidget)
{
    const QWidget* window = widget->window();
    return window->geometry().topLeft() + widget->mapTo(window, inWidget);
}

// The same for the widget's centre.
inline QPoint onScreen(const QWidget* widget)
{
    return onScreen(widget, widget->rect().center());
}

} // namespace velmora::test::gl
