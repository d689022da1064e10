#pragma once

#include <QCursor>

class QWidget;

// Per-widget cursor state: the base cursor a tool installs, and the cursor to return to after
// a tool hid the pointer during an edit. GUI thread only.
namespace render::tools::cursors {

// Makes the cursor the widget's current cursor; the saved cursor is untouched.
void initElementCursor(QWidget* element, const QCursor& cursor);
// Saves the current cursor (when there is one) and installs the new one.
void setElementCursor(QWidget* element, const QCursor& cursor);
void hideElementCursor(QWidget* element);
// Back to the saved cursor, or to no own cursor when nothing was saved.
void resetElementCursor(QWidget* element);

} // namespace render::tools::cursors
