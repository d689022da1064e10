#pragma once

#include <QString>

#include <vtkInteractorStyleImage.h>

#include <functional>

#include "render/core/events/render_events.h"

#include <optional>

// The input style of stack and MPR viewports. VTK's own camera interaction and keyboard
// shortcuts are switched off: every callback becomes a render input event dispatched
// synchronously on the rendering engine's event target.
class ToolInteractorStyle : public vtkInteractorStyleImage {
public:
    enum class KeyboardModifierEventPhase : int { Sync = 0, Press = 1, Release = 2 };

    static ToolInteractorStyle* New();
    vtkTypeMacro(ToolInteractorStyle, vtkInteractorStyleImage);

    // The id put into every event; whether such a viewport exists is not checked.
    void setViewportId(QString id) { viewportId = std::move(id); }
    const QString& getViewportId() const { return viewportId; }

    void OnChar() override {}
    void OnMouseMove() override;
    void OnLeftButtonDown() override;
    void OnLeftButtonUp() override;
    void OnMiddleButtonDown() override {}
    void OnMiddleButtonUp() override {}
    void OnRightButtonDown() override;
    void OnRightButtonUp() override;
    void OnMouseWheelForward() override;
    void OnMouseWheelBackward() override;
    void OnKeyPress() override;
    void OnKeyRelease() override;
    void OnEnter() override;
    void OnLeave() override;

protected:
    ToolInteractorStyle() = default;
    ~ToolInteractorStyle() override = default;

private:
    ToolInteractorStyle(const ToolInteractorStyle&) = delete;
    void operator=(const ToolInteractorStyle&) = delete;

    void dispatchMouseButtonDownEvent(render::events::MouseButton button);
    void dispatchMouseButtonUpEvent(render::events::MouseButton button);
    void dispatchKeyboardModifierEvent(KeyboardModifierEventPhase phase);
    void recordModifier(render::events::ModifierKey modifier);
    void clearGesture();

    QString viewportId;
    std::optional<render::events::InteractionEventPoints> pressPoints;
    std::optional<render::events::InteractionEventPoints> previousPoints;
    bool buttonPressed = false;
    bool dragging = false;
    render::events::MouseButton pressedButton = render::events::MouseButton::Primary;
    render::events::ModifierKey trackedModifier = render::events::ModifierKey::None;
    bool hasTrackedModifier = false;
};

// Image style whose wheel steps through the frames of a stack: a forward notch is -1, a
// backward notch +1. Without a handler the wheel keeps VTK's image style behaviour.
class StackWheelFrameInteractorStyle : public vtkInteractorStyleImage {
public:
    static StackWheelFrameInteractorStyle* New();
    vtkTypeMacro(StackWheelFrameInteractorStyle, vtkInteractorStyleImage);

    void setFrameStepHandler(std::function<void(int)> handler) { frameStepHandler = std::move(handler); }

    void OnMouseWheelForward() override;
    void OnMouseWheelBackward() override;

protected:
    StackWheelFrameInteractorStyle() = default;
    ~StackWheelFrameInteractorStyle() override = default;

private:
    StackWheelFrameInteractorStyle(const StackWheelFrameInteractorStyle&) = delete;
    void operator=(const StackWheelFrameInteractorStyle&) = delete;

    std::function<void(int)> frameStepHandler;
};
