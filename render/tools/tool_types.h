#pragma once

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

enum class MouseButton : std::int32_t {
    Primary = 0,
    Secondary = 1,
    Auxiliary = 2,
    Wheel = 3,
};

enum class ModifierKey : std::int32_t {
    None = 0,
    Ctrl = 1,
    Shift = 2,
    Alt = 3,
};

enum class InteractionType : std::int32_t {
    Mouse = 0,
};

struct ToolBinding {
    MouseButton mouseButton = MouseButton::Primary;
    ModifierKey modifierKey = ModifierKey::None;
};

// What a tool group keeps per tool name.
struct ToolOptions {
    ToolMode mode = ToolMode::Disabled;
    QList<ToolBinding> bindings;
};

// Per-tool settings held by value in every tool.
struct ToolConfiguration {
    bool invert = false; // stack scroll: reverse the wheel direction
    bool loop = false;   // stack scroll: wrap around at the ends
};

struct ToolProps {
    QString name;
    QString toolGroupId;
    ToolConfiguration configuration;
};

// One position of a tool event: canvas pixels (origin top-left, y down) and, when the
// viewport can map it, the world position.
struct ToolEventPoint {
    QPointF canvas;
    std::optional<std::array<double, 3>> world;
};

// What every tool callback receives.
struct ToolEvent {
    QString viewportId;
    MouseButton mouseButton = MouseButton::Primary;
    ModifierKey modifierKey = ModifierKey::None;
    ToolEventPoint lastPoints;
    ToolEventPoint currentPoints;
    ToolEventPoint deltaPoints; // canvas and world offsets since the previous event
    std::int32_t wheelDelta = 0;
};

} // namespace render::tools
