/*
 * Describes the top bar's buttons as plain data: id, icon, title, tool tip and type, sorted into
 * groups for the bar to draw. Titles and tool tips are looked up while the lists are built, so a
 * change of language or of pointer shortcuts shows only after building them again or replacing the
 * tool tips. The type given here decides which click handler of the bar a button reaches, and the
 * ids are what the controller compares and updates buttons by. No selection state is set here; the
 * controller applies it after handing over the groups.
 */
#include "app/standalone/controllers/standalone_top_panel_buttons.h"

#include "services/language_service.h"

namespace app::standalone::controllers {

namespace {

QString tr(const char* key)
{
    return services::LanguageService::instance().text(QString::fromLatin1(key));
}

// Wraps button data as a bar entry of the button type, the only entry type this code produces.
TopNavItemData item(const TopNavButtonData& data)
{
    TopNavItemData result;
    result.type = TopNavItemType::Button;
    result.buttonData = data;
    return result;
}

// Buttons made here start enabled and get no tool tip of their own; whatever must be disabled has
// to be switched off after each rebuild.
TopNavItemData button(const QString& id, TopNavButtonType type, const char* titleKey, const char* icon)
{
    TopNavButtonData data;
    data.id = id;
    data.iconPath = QString::fromLatin1(icon);
    data.title = tr(titleKey);
    data.type = type;
    data.enabled = true;
    return item(data);
}

} // namespace

QString shortcutToolTipText(const QString& title, const QString& shortcut)
{
    return services::LanguageService::instance().formatText(QStringLiteral("top.shortcutTooltip"), {title, shortcut});
}

// The first entry for the tool's event decides the text and later ones are ignored. Ids other than
// "pan" and "zoom" are treated as window level.
QString buildPointerShortcutToolTip(const QString& id, const QString& title,
                                    const QList<services::ImagingPointerShortcutItem>& items)
{
    using services::ImagingPointerShortcutEvent;
    ImagingPointerShortcutEvent event = ImagingPointerShortcutEvent::WindowLevel;
    if (id == u"pan")
        event = ImagingPointerShortcutEvent::Pan;
    else if (id == u"zoom")
        event = ImagingPointerShortcutEvent::Zoom;
    for (const services::ImagingPointerShortcutItem& entry : items) {
        if (entry.event != event)
            continue;
        // Without a modifier the shortcut counts as unset, so the tip shows the translated "none"
        // and the entry's drag action is not mentioned.
        if (entry.modifier == services::ImagingPointerModifier::None)
            return shortcutToolTipText(title, tr("settings.common.none"));
        // Actions other than a right drag are worded as a left drag.
        const QString action = entry.action == services::ImagingPointerAction::RightDrag
                                   ? tr("settings.pointerAction.rightDrag")
                                   : tr("settings.pointerAction.leftDrag");
        const QString modifier = services::SettingService::instance().imagingPointerModifierDescription(entry.modifier);
        // Both values go into one arg call, so a "%" sequence inside the modifier's text is not
        // taken for a placeholder.
        return shortcutToolTipText(title, QStringLiteral("%1 + %2").arg(modifier, action));
    }
    // No entry for this event: the tip is just the title.
    return title;
}

// Reads the saved shortcuts on each call, so a tip built after a settings change is up to date.
QString buildPointerShortcutToolTip(const QString& id, const QString& title)
{
    return buildPointerShortcutToolTip(id, title,
                                       services::SettingService::instance().savedImagingPointerShortcutItems());
}

// The tool tip depends on the id, so this suits only the window level, pan and zoom tools.
TopNavButtonData createViewportToolButtonData(const QString& id, const QString& iconPath, const QString& title)
{
    TopNavButtonData data;
    data.id = id;
    data.iconPath = iconPath;
    data.title = title;
    data.toolTip = buildPointerShortcutToolTip(id, title);
    data.type = TopNavButtonType::Primary;
    data.enabled = true;
    return data;
}

// The order of groups and of buttons within them is the order handed to the bar.
QList<QList<TopNavItemData>> buildStandaloneButtonGroups()
{
    using T = TopNavButtonType;
    QList<QList<TopNavItemData>> groups;
    groups.append({button(QStringLiteral("standalone-import"), T::Action, "top.import", "top_import.svg")});
    // Browse and MPR are primary buttons because one of them stays selected as the mode; 3D is an
    // action, so clicking it leaves the current mode as it is.
    groups.append({button(kBrowseModeButtonId, T::Primary, "top.browse", "icon_eye_open.svg"),
                   button(kMprModeButtonId, T::Primary, "top.mpr", "top_mpr.svg"),
                   button(kVolume3DButtonId, T::Action, "top.volume3d", "icon_box.svg")});
    // The controller enables just one of these two at a time: layout outside MPR, crosshairs
    // inside it.
    groups.append({button(kGridLayoutButtonId, T::Action, "top.layout", "top_layout.svg"),
                   button(kCrosshairsButtonId, T::Toggle, "top.crosshairs", "top_crosshairs.svg")});
    // Invert sits among the pointer tools but is a toggle, so it can be on together with whichever
    // tool is selected.
    groups.append({item(createViewportToolButtonData(kDefaultPrimaryToolButtonId,
                                                     QStringLiteral("tool_window_level.svg"), tr("top.windowLevel"))),
                   button(kInvertButtonId, T::Toggle, "top.invert", "tool_invert.svg"),
                   item(createViewportToolButtonData(QStringLiteral("pan"), QStringLiteral("top_pan.svg"),
                                                     tr("top.pan"))),
                   item(createViewportToolButtonData(QStringLiteral("zoom"), QStringLiteral("tool_zoom.svg"),
                                                     tr("top.zoom")))});
    groups.append({button(QStringLiteral("rotate-clockwise"), T::Action, "top.rotate", "top_rotate.svg"),
                   button(QStringLiteral("reset-view"), T::Action, "top.reset", "icon_refresh_cw.svg")});
    groups.append({button(QStringLiteral("cine"), T::Toggle, "top.cine", "top_cine.svg")});
    groups.append({button(QStringLiteral("snapshot"), T::Action, "top.snapshot", "top_snapshot.svg"),
                   button(QStringLiteral("export"), T::Action, "top.export", "top_export.svg")});
    groups.append({button(QStringLiteral("setting"), T::Action, "top.settings", "top_setting.svg")});
    return groups;
}

// The outer braces make the list of groups, the inner ones its single group.
QList<QList<TopNavItemData>> buildStandaloneLeftButtonGroups()
{
    return {{button(kLeftPanelButtonId, TopNavButtonType::Toggle, "top.leftPanel", "top_panel_left.svg")}};
}

// One group with both buttons; splitting them would make two groups of the bar's right section.
QList<QList<TopNavItemData>> buildStandaloneRightButtonGroups()
{
    return {{button(kToolPanelButtonId, TopNavButtonType::Toggle, "top.toolPanel", "top_measure.svg"),
             button(kRightPanelButtonId, TopNavButtonType::Toggle, "top.rightPanel", "top_panel_right.svg")}};
}

} // namespace app::standalone::controllers
