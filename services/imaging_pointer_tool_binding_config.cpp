#include "services/imaging_pointer_tool_binding_config.h"

namespace services {

namespace {

QString toolNameOf(ImagingPointerShortcutEvent event)
{
    switch (event) {
    case ImagingPointerShortcutEvent::WindowLevel:
        return QStringLiteral("WindowLevel");
    case ImagingPointerShortcutEvent::Pan:
        return QStringLiteral("Pan");
    case ImagingPointerShortcutEvent::Zoom:
        return QStringLiteral("Zoom");
    }
    return {};
}

} // namespace

QList<ImagingPointerToolBindingConfig> imagingPointerToolBindingsFromItems(
    const QList<ImagingPointerShortcutItem>& items)
{
    QList<ImagingPointerToolBindingConfig> bindings;
    bindings.reserve(items.size());
    for (const ImagingPointerShortcutItem& item : items) {
        const int modifier = int(item.modifier);
        const bool knownModifier = modifier >= 1 && modifier <= 3;
        ImagingPointerToolBindingConfig binding;
        binding.toolName = toolNameOf(item.event);
        // A stored modifier outside the known keys binds nothing: as {button, None} it would take
        // the plain drag from the primary tool. Two items on one button and modifier bind neither,
        // as two keyboard items on one key make no shortcut.
        binding.enabled = knownModifier && !item.hasClash;
        binding.modifierKey = knownModifier ? modifier : 0;
        binding.mouseButton = item.action == ImagingPointerAction::RightDrag ? 1 : 0;
        bindings.append(binding);
    }
    return bindings;
}

} // namespace services
