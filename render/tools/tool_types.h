#pragma once

#include "render/core/events/render_events.h"

#include <QList>

#include <QPointF>
#include <QString>

#include <array>
#include <cstdint>
#include <optional>

// Plain records shared by the tool framework and the tools.
namespace render::tools {

enum class ToolMode : std::int32_t {
    Disabled = 0,
    Enabled = 1,
    Passive = 2,
    Active = 3,
};

// The same input enums as the render events carry, so events and bindings compare directly.
using render::events::ModifierKey;
using render::events::MouseButton;
using render::events::mouseButtonName;

enum class InteractionType : std::int32_t {
    Mouse = 0,
};

struct ToolBinding {
    MouseButton mouseButton = MouseButton::Primary;
    ModifierKey modifierKey = ModifierKey::None;

    friend bool operator==(const ToolBinding&, const ToolBinding&) = default;
};

// What a tool group keeps per tool name.
struct ToolOptions {
    ToolMode mode = ToolMode::Disabled;
    QList<ToolBinding> bindings;
};

// Per-tool settings held by value in every tool.
struct ToolConfiguration {
    bool invert = false;              // stack scroll: reverse the wheel direction
    bool loop = false;                // stack scroll: wrap around at the ends
    std::int32_t brushStrategy = 0;   // brush: 0 fill circle, 1 erase circle, 2 fill sphere, 3 erase sphere
    std::int32_t brushSize = 0;       // brush: above 0 wins over the group's brush size
    bool showText = true;             // spline region: text lines on its annotations
    bool convertAfterCutMerge = false; // spline contour segmentation: convert after cut or merge
};

struct ToolProps {
    QString name;
    QString toolGroupId;
    ToolConfiguration configuration;
};

// What every tool callback receives, built from one render mouse event.
struct ToolEvent {
    QString viewportId;
    MouseButton mouseButton = MouseButton::Primary;
    ModifierKey modifierKey = ModifierKey::None;
    render::events::InteractionEventPoints startPoints;
    render::events::InteractionEventPoints lastPoints;
    render::events::InteractionEventPoints currentPoints;
    render::events::InteractionEventPoints deltaPoints; // current minus last
    std::int32_t wheelDelta = 0;                        // -1 forward, +1 backward, 0 for other events
    bool doubleClick = false;                           // a press that is the second of a double click
};

} // namespace render::tools
