#pragma once

#include "render/core/camera.h"
#include "render/core/view_records.h"

#include <QPointF>
#include <QString>

#include <array>
#include <cstdint>
#include <optional>

// The events dispatched on render event targets. Every record begins with the id of the
// viewport concerned.
namespace render::events {

enum class MouseButton : std::int32_t {
    Primary = 0,
    Secondary = 1,
    Auxiliary = 2,
    Wheel = 3,
};

// The button's name in trace and log lines.
inline QString mouseButtonName(MouseButton button)
{
    switch (button) {
    case MouseButton::Primary:
        return QStringLiteral("Primary");
    case MouseButton::Secondary:
        return QStringLiteral("Secondary");
    case MouseButton::Auxiliary:
        return QStringLiteral("Auxiliary");
    case MouseButton::Wheel:
        return QStringLiteral("Wheel");
    }
    return QStringLiteral("Unknown");
}

enum class ModifierKey : std::int32_t {
    None = 0,
    Ctrl = 1, // Control or Meta
    Shift = 2,
    Alt = 3,
};

// One position of an input event.
struct InteractionEventPoints {
    QPointF canvas; // logical pixels of the viewport widget, origin top-left, y down
    std::optional<std::array<double, 3>> world; // empty when the viewport cannot map the point
};

// Shared layout of the pointer events.
struct MouseEventBase {
    QString viewportId;
    MouseButton mouseButton = MouseButton::Primary;
    ModifierKey modifierKey = ModifierKey::None;
    InteractionEventPoints startPoints;   // press that began the gesture
    InteractionEventPoints lastPoints;    // previous event of the gesture
    InteractionEventPoints currentPoints; // this event
    InteractionEventPoints deltaPoints;   // current minus last
    bool doubleClick = false;             // a press that is the second of a double click
};

// Distinct types, since listeners subscribe by exact type.
struct MouseDownEvent : MouseEventBase {};
struct MouseDragEvent : MouseEventBase {};
struct MouseMoveEvent : MouseEventBase {};
struct MouseUpEvent : MouseEventBase {};

struct MouseWheelEvent : MouseEventBase {
    std::int32_t wheelDelta = 0; // -1 per step forward, +1 per step backward
};

// Key events report the modifier state after the key action, not the key itself.
struct KeyDownEvent {
    QString viewportId;
    ModifierKey modifierKey = ModifierKey::None;
};

struct KeyUpEvent {
    QString viewportId;
    ModifierKey modifierKey = ModifierKey::None;
};

struct CameraModifiedEvent {
    QString viewportId;
    render::core::Camera previousCamera;
    render::core::Camera camera; // the camera now in force
};

struct VoiModifiedEvent {
    QString viewportId;
    render::core::VoiRange range;
    int voiLutFunction = 0;
    bool invert = false;             // the display is inverted
    bool invertStateChanged = false; // reports a change of inversion, not of the range
    // The picture is the image's own VOI LUT: the range spans the table's input, it is no window.
    bool imageVoiLut = false;
    // The picture is a colour image's stored colours: no window is drawn, whatever the range.
    bool colour = false;
};

struct ImageRenderedEvent {
    QString viewportId;
    QString imageId; // for MPR the image closest to the slice; empty for the 3D view
};

struct PreStackNewImageEvent {
    QString viewportId;
    QString imageId; // the image about to be shown
    int imageIdIndex = 0;
};

struct StackViewportActiveFrameChangedEvent {
    QString viewportId;
    int row = 0; // grid cell parsed from the "stack-" id
    int column = 0;
    QString imageId; // current image after the change
};

struct VolumeNewImageEvent {
    QString viewportId;
    int imageIndex = 0;
    int numberOfSlices = 0;
};

struct MprViewportActiveSliceChangedEvent {
    QString viewportId;
    int row = 0; // cell parsed from the "mpr-" id
    int column = 0;
    int sliceIndex = 0;
};

struct ViewportResizedEvent {
    QString viewportId;
    int width = 0; // device-independent pixels
    int height = 0;
};

// Sent before a viewport shows another image, slice or stack, or its camera changes: listeners
// still see the view as it was.
struct ViewChangingEvent {
    QString viewportId;
};

// The pointer left the viewport with no button held.
struct PointerLeftEvent {
    QString viewportId;
};

struct ViewportEnabledEvent {
    QString viewportId;
};

struct ViewportDisabledEvent {
    QString viewportId;
};

} // namespace render::events
