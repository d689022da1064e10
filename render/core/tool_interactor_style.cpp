/*
 * Turns VTK interactor callbacks into render events for the viewport named by viewportId, and
 * hands them to the rendering engine's event target. A press records a gesture, moves beyond the
 * click slack become drags measured from the recorded points, and a release reports the end and
 * clears the gesture; with no button held, moves are hover. Modifier changes arrive by key events
 * or are noticed on the next hover move or enter, and they refresh the hover. A second, smaller
 * style only passes wheel notches to a frame step handler.
 */
#include "render/core/tool_interactor_style.h"

#include "render/core/click_slack.h"
#include "render/core/rendering_engine.h"
#include "render/core/viewport.h"

#include <QApplication>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QLoggingCategory>

#include <vtkObjectFactory.h>
#include <vtkRenderWindow.h>
#include <vtkRenderWindowInteractor.h>

#include <cmath>

// The constructors are protected, so New() is the way to create either style; it returns an object
// holding one reference that the caller must take over or release.
vtkStandardNewMacro(ToolInteractorStyle);
vtkStandardNewMacro(StackWheelFrameInteractorStyle);

using render::events::InteractionEventPoints;
using render::events::ModifierKey;
using render::events::MouseButton;

namespace {

// Looked up by id on each call instead of keeping a pointer in the style. The result is null when
// there is no engine, and callers have to allow for that.
Viewport* findViewport(const QString& viewportId)
{
    auto* engine = RenderingEngine::instance();
    return engine ? engine->getViewport(viewportId) : nullptr;
}

// Gives the interactor's last event position in canvas and world coordinates. Empty when a part is
// absent or either size is zero or less, which also keeps the divisions below from dividing by
// zero. The world part can be empty on its own, since canvasToWorld may find no position.
std::optional<InteractionEventPoints> currentEventPoints(vtkRenderWindowInteractor* interactor,
                                                         Viewport* viewport)
{
    if (!interactor || !viewport || viewport->width() <= 0 || viewport->height() <= 0)
        return std::nullopt;
    vtkRenderWindow* window = interactor->GetRenderWindow();
    if (!window)
        return std::nullopt;
    const int* size = window->GetSize();
    if (!size || size[0] <= 0 || size[1] <= 0)
        return std::nullopt;
    const int* position = interactor->GetEventPosition();
    const double w = viewport->width();
    const double h = viewport->height();
    // VTK counts device pixels from the bottom-left; the canvas counts logical pixels from the top-left.
    InteractionEventPoints points;
    // Scales by the ratio of widget size to window size and flips y. With a 400x300 widget over an
    // 800x600 window, VTK position (200, 450) becomes x = 400 * 200 / 800 = 100 and y = 300 - 450
    // * 300 / 600 = 75.
    points.canvas = QPointF(w * position[0] / size[0], h - position[1] * h / size[1]);
    points.world = viewport->canvasToWorld(points.canvas);
    return points;
}

// Reduces a combination to a single key, with Ctrl before Shift before Alt: Ctrl+Shift counts as
// Ctrl, Shift+Alt as Shift. Meta is folded into Ctrl.
ModifierKey reduceModifiers(Qt::KeyboardModifiers modifiers)
{
    if (modifiers & (Qt::ControlModifier | Qt::MetaModifier))
        return ModifierKey::Ctrl;
    if (modifiers & Qt::ShiftModifier)
        return ModifierKey::Shift;
    if (modifiers & Qt::AltModifier)
        return ModifierKey::Alt;
    return ModifierKey::None;
}

ModifierKey currentQtModifierKey()
{
    return reduceModifiers(QGuiApplication::keyboardModifiers());
}

ModifierKey currentModifierKey(vtkRenderWindowInteractor* interactor)
{
    // While an application object exists, Qt's answer is final, even when it is None; the
    // interactor's flags count only without one. They are tested in the same order as in
    // reduceModifiers.
    if (QCoreApplication::instance())
        return currentQtModifierKey();
    if (!interactor)
        return ModifierKey::None;
    if (interactor->GetControlKey())
        return ModifierKey::Ctrl;
    if (interactor->GetShiftKey())
        return ModifierKey::Shift;
    if (interactor->GetAltKey())
        return ModifierKey::Alt;
    return ModifierKey::None;
}

// Press, release and move read Qt first and fall back to the interactor's flags.
ModifierKey resolvedModifierKey(vtkRenderWindowInteractor* interactor)
{
    const ModifierKey qt = currentQtModifierKey();
    return qt != ModifierKey::None ? qt : currentModifierKey(interactor);
}

QString modifierName(ModifierKey modifier)
{
    switch (modifier) {
    case ModifierKey::Ctrl:
        return QStringLiteral("Ctrl");
    case ModifierKey::Shift:
        return QStringLiteral("Shift");
    case ModifierKey::Alt:
        return QStringLiteral("Alt");
    default:
        return QStringLiteral("None");
    }
}

QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

bool brushTraceEnabled()
{
    // Read once, at the first call, so changing the environment later has no effect. The variable
    // only has to be set; its value is not looked at.
    static const bool enabled = qEnvironmentVariableIsSet("DICOM_BRUSH_TRACE");
    return enabled;
}

// Without an engine the event is dropped silently.
void dispatch(const auto& event)
{
    if (auto* engine = RenderingEngine::instance())
        engine->eventTarget().dispatchEvent(event);
}

// The world delta is zero only where there is a world position; otherwise it stays empty, so a
// receiver can tell "did not move" from "position unknown".
InteractionEventPoints zeroDelta(const InteractionEventPoints& points)
{
    InteractionEventPoints delta;
    if (points.world)
        delta.world = std::array<double, 3>{0.0, 0.0, 0.0};
    return delta;
}

InteractionEventPoints difference(const InteractionEventPoints& current, const InteractionEventPoints& last)
{
    InteractionEventPoints delta;
    delta.canvas = current.canvas - last.canvas;
    // Both ends need a world position. If one lacks it, only the canvas delta is filled in and the
    // world delta stays empty.
    if (current.world && last.world) {
        const auto& c = *current.world;
        const auto& l = *last.world;
        delta.world = std::array<double, 3>{c[0] - l[0], c[1] - l[1], c[2] - l[2]};
    }
    return delta;
}

// Builds an event for a pointer that has not moved: start, last and current are the same points
// and the delta is zero. Press, wheel and hover events all start from this.
template <typename Event>
Event stationaryEvent(const QString& viewportId, MouseButton button, ModifierKey modifier,
                      const InteractionEventPoints& points)
{
    Event event;
    event.viewportId = viewportId;
    event.mouseButton = button;
    event.modifierKey = modifier;
    event.startPoints = points;
    event.lastPoints = points;
    event.currentPoints = points;
    event.deltaPoints = zeroDelta(points);
    return event;
}

// wheelDelta is the signed direction chosen by the caller, one unit per callback. A notch without
// a usable pointer position is dropped.
void dispatchMouseWheelEvent(ToolInteractorStyle* style, const QString& viewportId, int wheelDelta)
{
    vtkRenderWindowInteractor* interactor = style->GetInteractor();
    const auto points = currentEventPoints(interactor, findViewport(viewportId));
    if (!points)
        return;
    auto event = stationaryEvent<render::events::MouseWheelEvent>(viewportId, MouseButton::Wheel,
                                                                   currentModifierKey(interactor), *points);
    event.wheelDelta = wheelDelta;
    dispatch(event);
}

// Re-evaluates hover at the last pointer position, e.g. after a release or a modifier change.
void dispatchSyntheticMouseMoveEvent(ToolInteractorStyle* style, const QString& viewportId, ModifierKey modifierKey)
{
    const auto points = currentEventPoints(style->GetInteractor(), findViewport(viewportId));
    if (!points)
        return;
    // No button is down here; Primary merely fills the field, as it does for real hover moves.
    dispatch(stationaryEvent<render::events::MouseMoveEvent>(viewportId, MouseButton::Primary, modifierKey, *points));
}

// Which modifier the key of the current event is itself, as opposed to ModifierKey, which is the
// state being held.
enum class KeyClass { NotModifier, Control, Shift, Alt };

KeyClass classifyKey(vtkRenderWindowInteractor* interactor)
{
    const char* symbol = interactor ? interactor->GetKeySym() : nullptr;
    const QString key = symbol ? QString::fromLatin1(symbol) : QString();
    if (key.isEmpty())
        return KeyClass::NotModifier;
    // Matching by prefix covers the left and right variants, such as Control_L and Control_R. Meta
    // and Command go with Control, in line with reduceModifiers.
    if (key.startsWith(QLatin1String("Control")) || key.startsWith(QLatin1String("Meta")) ||
        key.startsWith(QLatin1String("Command")))
        return KeyClass::Control;
    if (key.startsWith(QLatin1String("Shift")))
        return KeyClass::Shift;
    if (key.startsWith(QLatin1String("Alt")) || key.startsWith(QLatin1String("Option")))
        return KeyClass::Alt;
    return KeyClass::NotModifier;
}

// A field the hand clicked into to type keeps the keyboard: a pointer passing over a view is no
// sign that the keys are meant for the view.
bool typingElsewhere(const QWidget* viewport)
{
    // Widgets that take text input carry the input method attribute. Focus on a button or a list
    // does not count as typing, so the view may take it over.
    const QWidget* focus = QApplication::focusWidget();
    return focus && focus != viewport && focus->testAttribute(Qt::WA_InputMethodEnabled);
}

} // namespace

// Returns to the state in which moves are hover. The tracked modifier is not part of the gesture
// and is left as it is.
void ToolInteractorStyle::clearGesture()
{
    pressPoints.reset();
    previousPoints.reset();
    buttonPressed = false;
    dragging = false;
    pressedButton = MouseButton::Primary;
}

void ToolInteractorStyle::dispatchMouseButtonDownEvent(MouseButton button)
{
    vtkRenderWindowInteractor* interactor = GetInteractor();
    const auto points = currentEventPoints(interactor, findViewport(viewportId));
    const bool mpr = viewportId.startsWith(QLatin1String("mpr-"));
    // Without a position no gesture begins: the recorded state stays untouched and no event goes
    // out.
    if (!points) {
        if (brushTraceEnabled() && mpr)
            QMessageLogger().info().noquote() << "BRUSH_DIAG interactor mouseDown 未生成点位"
                                              << "viewportId=" + viewportId
                                              << "button=" + mouseButtonName(button);
        return;
    }
    if (brushTraceEnabled() && button == MouseButton::Primary && mpr)
        QMessageLogger().info().noquote() << "BRUSH_DIAG interactor mouseDown" << "viewportId=" + viewportId
                                          << "button=" + mouseButtonName(button)
                                          << "hasWorld=" + boolText(points->world.has_value());

    // Recorded before the event is dispatched. A press while another button is held starts the
    // gesture afresh from this point, under the new button.
    pressedButton = button;
    buttonPressed = true;
    dragging = false;
    pressPoints = points;
    previousPoints = points;

    const ModifierKey modifier = resolvedModifierKey(interactor);
    if (modifier != ModifierKey::None || button == MouseButton::Secondary)
        QMessageLogger().info().noquote()
            << "VTK 鼠标按下检查:" << "viewportId=" + viewportId << "button=" + mouseButtonName(button)
            << "modifier=" + modifierName(modifier) << "vtkControl=" + boolText(interactor && interactor->GetControlKey())
            << "vtkShift=" + boolText(interactor && interactor->GetShiftKey())
            << "vtkAlt=" + boolText(interactor && interactor->GetAltKey())
            << "hasWorld=" + boolText(points->world.has_value());

    auto event = stationaryEvent<render::events::MouseDownEvent>(viewportId, button, modifier, *points);
    // The window system's own double click (its time and distance), as the host widget passes it on.
    event.doubleClick = interactor && interactor->GetRepeatCount() > 0;
    dispatch(event);
}

void ToolInteractorStyle::dispatchMouseButtonUpEvent(MouseButton button)
{
    vtkRenderWindowInteractor* interactor = GetInteractor();
    auto current = currentEventPoints(interactor, findViewport(viewportId));
    // If the position cannot be worked out any more, the gesture ends at the last known point, or
    // else at the press, so that receivers still get their release.
    if (!current)
        current = previousPoints ? previousPoints : pressPoints;
    if (current) {
        render::events::MouseUpEvent event;
        event.viewportId = viewportId;
        event.mouseButton = button;
        event.modifierKey = resolvedModifierKey(interactor);
        // A release with no recorded press uses the current point as start and last too, which
        // makes the delta zero.
        event.startPoints = pressPoints.value_or(*current);
        event.lastPoints = previousPoints.value_or(*current);
        event.currentPoints = *current;
        event.deltaPoints = difference(event.currentPoints, event.lastPoints);
        dispatch(event);
    }
    // Runs even when no release event could be built; otherwise the button would go on counting as
    // held and later moves would be taken for drags.
    clearGesture();
    dispatchSyntheticMouseMoveEvent(this, viewportId, ModifierKey::None);
}

void ToolInteractorStyle::OnMouseMove()
{
    // Catches modifiers that changed while the keys went to another widget. It is skipped while a
    // button is held, as drag events carry their own modifier.
    if (!buttonPressed)
        dispatchKeyboardModifierEvent(KeyboardModifierEventPhase::Sync);
    vtkRenderWindowInteractor* interactor = GetInteractor();
    Viewport* viewport = findViewport(viewportId);
    const auto points = currentEventPoints(interactor, viewport);
    if (!points)
        return;
    if (buttonPressed && pressPoints && previousPoints) {
        if (!dragging) {
            // Moves within the slack are swallowed, giving neither drag nor hover, and
            // previousPoints stays at the press. The first drag therefore covers the whole way:
            // pressed at (100, 100) and first beyond the slack at (106, 100), its canvas delta is
            // (6, 0). Once dragging is set the slack is not tested again, so coming back near the
            // press still drags.
            if (render::core::withinClickSlack(points->canvas - pressPoints->canvas))
                return;
            dragging = true;
        }
        // Re-projected with the current camera, so a camera change made by the previous
        // step does not distort this step's world delta.
        InteractionEventPoints last;
        last.canvas = previousPoints->canvas;
        // viewport cannot be null here, because currentEventPoints gives no points without one.
        last.world = viewport->canvasToWorld(last.canvas);

        ModifierKey modifier = currentQtModifierKey();
        if (modifier == ModifierKey::None)
            modifier = currentModifierKey(interactor);

        render::events::MouseDragEvent event;
        event.viewportId = viewportId;
        event.mouseButton = pressedButton;
        event.modifierKey = modifier;
        event.startPoints = *pressPoints;
        event.lastPoints = last;
        event.currentPoints = *points;
        event.deltaPoints = difference(*points, last);
        dispatch(event);
        previousPoints = points;
        return;
    }
    dispatch(stationaryEvent<render::events::MouseMoveEvent>(viewportId, MouseButton::Primary,
                                                             resolvedModifierKey(interactor), *points));
}

void ToolInteractorStyle::OnLeftButtonDown()
{
    dispatchMouseButtonDownEvent(MouseButton::Primary);
}

void ToolInteractorStyle::OnLeftButtonUp()
{
    dispatchMouseButtonUpEvent(MouseButton::Primary);
}

void ToolInteractorStyle::OnRightButtonDown()
{
    dispatchMouseButtonDownEvent(MouseButton::Secondary);
}

void ToolInteractorStyle::OnRightButtonUp()
{
    dispatchMouseButtonUpEvent(MouseButton::Secondary);
}

// Forward is -1 and backward +1, the same signs StackWheelFrameInteractorStyle uses.
void ToolInteractorStyle::OnMouseWheelForward()
{
    dispatchMouseWheelEvent(this, viewportId, -1);
}

void ToolInteractorStyle::OnMouseWheelBackward()
{
    dispatchMouseWheelEvent(this, viewportId, 1);
}

void ToolInteractorStyle::OnKeyPress()
{
    dispatchKeyboardModifierEvent(KeyboardModifierEventPhase::Press);
}

void ToolInteractorStyle::OnKeyRelease()
{
    dispatchKeyboardModifierEvent(KeyboardModifierEventPhase::Release);
}

void ToolInteractorStyle::OnEnter()
{
    // Key callbacks reach the view only while it has the keyboard focus, so entering takes it
    // unless text is being typed elsewhere.
    if (Viewport* viewport = findViewport(viewportId); viewport && !typingElsewhere(viewport))
        viewport->setFocus(Qt::MouseFocusReason);
    dispatchKeyboardModifierEvent(KeyboardModifierEventPhase::Sync);
}

void ToolInteractorStyle::OnLeave()
{
    // The pointer went elsewhere with no button held (a held button keeps it here until its release).
    if (!buttonPressed)
        dispatch(render::events::PointerLeftEvent{viewportId});
    // Forgetting the tracked state makes the next Sync report the modifier even if it is the same
    // as before the pointer left.
    hasTrackedModifier = false;
    trackedModifier = ModifierKey::None;
    if (Viewport* viewport = findViewport(viewportId)) {
        // The names are the keys under which the cursors are removed; a tool that draws its cursor
        // under another name needs an entry here, or the cursor stays behind after the pointer has
        // left.
        for (const char* item : {"Brush", "SphereBrush", "Eraser", "SphereEraser"})
            viewport->removeBrushCursorActor(QString::fromLatin1(item));
    }
}

void ToolInteractorStyle::recordModifier(ModifierKey modifier)
{
    trackedModifier = modifier;
    hasTrackedModifier = true;
}

// Press and Release always record and report a state, for ordinary keys too; Sync does so only on
// a change. The state starts as what is held now and is corrected for the key of the event itself,
// since the flags may not include that key's change yet.
void ToolInteractorStyle::dispatchKeyboardModifierEvent(KeyboardModifierEventPhase phase)
{
    vtkRenderWindowInteractor* interactor = GetInteractor();
    const KeyClass key = classifyKey(interactor);
    const ModifierKey held = currentModifierKey(interactor);
    const Qt::KeyboardModifiers qtFlags = QGuiApplication::keyboardModifiers();
    ModifierKey state = held;

    switch (phase) {
    case KeyboardModifierEventPhase::Press: {
        Qt::KeyboardModifiers flags = qtFlags;
        if (key == KeyClass::Control)
            flags |= Qt::ControlModifier;
        else if (key == KeyClass::Shift)
            flags |= Qt::ShiftModifier;
        else if (key == KeyClass::Alt)
            flags |= Qt::AltModifier;
        // With Shift held and Control going down, the flags become Shift and Control, which
        // reduces to Ctrl. An ordinary key leaves the held state as it is.
        if (key != KeyClass::NotModifier)
            state = reduceModifiers(flags);
        recordModifier(state);
        dispatch(render::events::KeyDownEvent{viewportId, state});
        break;
    }
    case KeyboardModifierEventPhase::Release: {
        Qt::KeyboardModifiers flags = qtFlags;
        if (key == KeyClass::Control)
            flags &= ~(Qt::ControlModifier | Qt::MetaModifier);
        else if (key == KeyClass::Shift)
            flags &= ~Qt::ShiftModifier;
        else if (key == KeyClass::Alt)
            flags &= ~Qt::AltModifier;
        // The released key is taken out first: letting go of Control with Shift still down gives
        // Shift, not Ctrl.
        state = key != KeyClass::NotModifier ? reduceModifiers(flags) : currentQtModifierKey();
        recordModifier(state);
        dispatch(render::events::KeyUpEvent{viewportId, state});
        break;
    }
    case KeyboardModifierEventPhase::Sync:
        // Sync runs on every hover move, so an unchanged state must end here; otherwise each move
        // would send a key event and an extra hover event.
        if (hasTrackedModifier && held == trackedModifier)
            return;
        recordModifier(held);
        // Also sent when the modifier has gone, with None as its state, so receivers have to read
        // the state and not take the event as a key going down.
        dispatch(render::events::KeyDownEvent{viewportId, held});
        break;
    }
    // Lets hover feedback follow the new modifier without the pointer moving. During a gesture it
    // is left out, as a hover event would interrupt the press and drag sequence.
    if (!buttonPressed)
        dispatchSyntheticMouseMoveEvent(this, viewportId, state);
}

// The handler replaces the base behaviour instead of adding to it, so a notch that steps a frame
// does not zoom the image as well.
void StackWheelFrameInteractorStyle::OnMouseWheelForward()
{
    if (frameStepHandler)
        frameStepHandler(-1);
    else
        vtkInteractorStyleImage::OnMouseWheelForward();
}

void StackWheelFrameInteractorStyle::OnMouseWheelBackward()
{
    if (frameStepHandler)
        frameStepHandler(1);
    else
        vtkInteractorStyleImage::OnMouseWheelBackward();
}
