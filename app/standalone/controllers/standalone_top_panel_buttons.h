#pragma once

// The program's top-bar buttons: sixteen in the centre area, one on the left, two on the right,
// built anew in the active language on every rebuild.

#include "services/standalone_setting_service.h"
#include "ui/top_nav_tool_button.h"

#include <QList>
#include <QString>

namespace app::standalone::controllers {

inline const QString kBrowseModeButtonId = QStringLiteral("browse-mode");
inline const QString kMprModeButtonId = QStringLiteral("mpr");
inline const QString kVolume3DButtonId = QStringLiteral("volume-3d");
inline const QString kGridLayoutButtonId = QStringLiteral("grid-layout");
inline const QString kCrosshairsButtonId = QStringLiteral("crosshairs");
inline const QString kInvertButtonId = QStringLiteral("invert");
inline const QString kToolPanelButtonId = QStringLiteral("tool-panel");
inline const QString kLeftPanelButtonId = QStringLiteral("left-panel");
inline const QString kRightPanelButtonId = QStringLiteral("right-panel");
inline const QString kDefaultPrimaryToolButtonId = QStringLiteral("window-level");

// The eight centre groups.
QList<QList<TopNavItemData>> buildStandaloneButtonGroups();
// The one left group and the one right group.
QList<QList<TopNavItemData>> buildStandaloneLeftButtonGroups();
QList<QList<TopNavItemData>> buildStandaloneRightButtonGroups();

TopNavButtonData createViewportToolButtonData(const QString& id, const QString& iconPath, const QString& title);
// The tool tip of "window-level", "pan" or "zoom" from the saved pointer shortcuts.
QString buildPointerShortcutToolTip(const QString& id, const QString& title);
// The same from a given list of pointer shortcuts.
QString buildPointerShortcutToolTip(const QString& id, const QString& title,
                                    const QList<services::ImagingPointerShortcutItem>& items);
QString shortcutToolTipText(const QString& title, const QString& shortcut);

} // namespace app::standalone::controllers
