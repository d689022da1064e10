#pragma once

#include "services/standalone_setting_service.h"

#include <QList>
#include <QString>

#include <cstdint>

namespace services {

// One pointer shortcut as the tool service applies it to its tool groups.
struct ImagingPointerToolBindingConfig {
    QString toolName;
    bool enabled = false;
    std::int32_t modifierKey = 0; // 0 none, 1 Ctrl, 2 Shift, 3 Alt
    std::int32_t mouseButton = 0; // 0 primary, 1 secondary

    friend bool operator==(const ImagingPointerToolBindingConfig&, const ImagingPointerToolBindingConfig&) = default;
};

// One binding per saved pointer shortcut item: the item's tool ("WindowLevel", "Pan", "Zoom",
// empty for any other event), enabled exactly when the modifier is one of 1..3 (kept; 0
// otherwise) and the item does not clash, the secondary button for a right drag.
QList<ImagingPointerToolBindingConfig> imagingPointerToolBindingsFromItems(
    const QList<ImagingPointerShortcutItem>& items);

} // namespace services
