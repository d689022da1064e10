#pragma once

#include "render/tools/stateManagement/config/tool_style.h"
#include "render/tools/tool_types.h"

#include <QString>
#include <QVariant>

namespace render::tools::stateManagement::config {

enum class AnnotationStyleState : int {
    Default = 0,
    Highlighted = 1,
    Selected = 2,
    Locked = 3,
};

// Tries the key with the state suffix and then the mode suffix appended, then shorter forms,
// each through the whole level order of the style store; invalid when none has a value.
QVariant getStyleProperty(const QString& key, const StyleSpecifier& specifier, AnnotationStyleState state,
                          ToolMode mode);

} // namespace render::tools::stateManagement::config
