/*
 * Keeps a current cursor and one saved cursor for each widget in a single process-wide hash.
 * Setting or hiding moves the current cursor into the saved slot before replacing it, and
 * resetting copies the saved one back. Cursors set directly on the widget are not seen here, so a
 * reset knows nothing of them.
 */
#include "render/tools/cursors/element_cursor.h"

#include <QHash>
#include <QObject>
#include <QWidget>

namespace render::tools::cursors {

namespace {

struct ElementCursorState {
    QCursor currentCursor{Qt::ArrowCursor};
    QCursor savedCursor{Qt::ArrowCursor};
    bool hasCurrentCursor = false;
    bool hasSavedCursor = false;
    bool destroyHookInstalled = false;
};

QHash<QWidget*, ElementCursorState>& elementCursorMap()
{
    static QHash<QWidget*, ElementCursorState> map;
    return map;
}

// The entry is erased with its widget, so a new widget at the same address starts fresh.
ElementCursorState& stateForElement(QWidget* element)
{
    ElementCursorState& state = elementCursorMap()[element];
    if (!state.destroyHookInstalled) {
        // The pointer serves only as a hash key in the lambda, because the widget is already being
        // destroyed when it runs.
        QObject::connect(element, &QObject::destroyed, element, [element] { elementCursorMap().remove(element); });
        state.destroyHookInstalled = true;
    }
    return state;
}

} // namespace

void initElementCursor(QWidget* element, const QCursor& cursor)
{
    if (!element)
        return;
    ElementCursorState& state = stateForElement(element);
    state.currentCursor = cursor;
    state.hasCurrentCursor = true;
    element->setCursor(cursor);
}

void setElementCursor(QWidget* element, const QCursor& cursor)
{
    if (!element)
        return;
    ElementCursorState& state = stateForElement(element);
    // One level is saved: after setting A, B and C the slot holds B, and A is gone.
    if (state.hasCurrentCursor) {
        state.savedCursor = state.currentCursor;
        state.hasSavedCursor = true;
    }
    state.currentCursor = cursor;
    state.hasCurrentCursor = true;
    element->setCursor(cursor);
}

void hideElementCursor(QWidget* element)
{
    if (!element)
        return;
    ElementCursorState& state = stateForElement(element);
    // Hidden already: remembering the blank cursor would lose the one to return to.
    if (state.hasCurrentCursor && state.currentCursor.shape() == Qt::BlankCursor) {
        element->setCursor(state.currentCursor);
        return;
    }
    setElementCursor(element, QCursor(Qt::BlankCursor));
}

void resetElementCursor(QWidget* element)
{
    if (!element)
        return;
    ElementCursorState& state = stateForElement(element);
    // The saved cursor stays in its slot, so a second reset gives the same result.
    if (state.hasSavedCursor) {
        state.currentCursor = state.savedCursor;
        state.hasCurrentCursor = true;
        element->setCursor(state.savedCursor);
        return;
    }
    // Also reached when only initElementCursor has run, since that saves nothing.
    state.hasCurrentCursor = false;
    element->unsetCursor();
}

} // namespace render::tools::cursors
