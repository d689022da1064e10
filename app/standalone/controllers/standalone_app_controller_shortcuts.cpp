// Keyboard and pointer shortcuts of the application controller. The viewport actions are shared
// with the top bar's action buttons; the shortcut objects and pointer bindings fill the rest.

#include "app/standalone/controllers/standalone_app_controller.h"

#include "app/standalone/controllers/standalone_top_panel_controller.h"
#include "services/tool_service.h"
#include "ui/center_view_panel.h"
#include "ui/standalone_left_panel.h"

#include <QChar>
#include <QMetaEnum>
#include <QShortcut>
#include <QtDebug>

namespace app::standalone::controllers {

namespace {

// A key the keyboard can send: one Qt names, or a printable character (layouts whose letters are
// not Latin send those). A hand-edited code such as 999999 is neither and gets no shortcut.
bool isKnownShortcutKey(int key)
{
    // Zero stands for no key, and a negative code cannot be one.
    if (key <= 0)
        return false;
    // valueToKey returns null for a number that no Qt::Key enumerator has.
    if (QMetaEnum::fromType<Qt::Key>().valueToKey(key))
        return true;
    // The range test comes first because a QChar holds one 16-bit unit and a larger code would be
    // cut off by the cast. The Cyrillic letter 0x0416 has no Qt name but is printable, so it
    // passes; 999999 is above 0xFFFF and fails; a lone surrogate such as 0xD800 is no character.
    return key < 0x10000 && !QChar::isSurrogate(char32_t(key)) && QChar(char16_t(key)).isPrint();
}

} // namespace

// Builds one QShortcut for each usable saved item. The old ones are deleted first, so it can be
// called after every save; if they stayed, two shortcuts on the same key would be ambiguous to Qt,
// which then does not emit activated.
void StandaloneAppController::registerShortcutListeners()
{
    clearShortcutListeners();
    const services::SettingService& settings = services::SettingService::instance();
    for (const services::SettingShortcutItem& item : settings.savedShortcutItems()) {
        // Two items on one key leave both keys inert until the editor resolves the clash.
        if (item.hasClash || item.key == 0)
            continue;
        if (!isKnownShortcutKey(item.key)) {
            qWarning().noquote() << "Shortcut" << item.name << "has an unknown key code" << item.key
                                 << "and is not registered";
            continue;
        }
        // The shortcut is a child of the main window and is also kept in shortcutObjects, which is
        // how clearShortcutListeners finds it.
        auto* shortcut = new QShortcut(settings.keySequenceForItem(item), &mainWindow);
        // It fires wherever the focus is in the main window, but not while another top-level
        // window is active.
        shortcut->setContext(Qt::WindowShortcut);
        // The event is copied because item refers to a list element that the lambda outlives. The
        // lambda also holds this, so the shortcuts must not outlive the controller.
        const services::SettingShortcutEvent event = item.event;
        QObject::connect(shortcut, &QShortcut::activated, &mainWindow, [this, event] { handleShortcutTriggered(event); });
        shortcutObjects.append(shortcut);
    }
}

// Deleting a QShortcut also drops its connection. The list is emptied afterwards so that a second
// call does not delete the same pointers again.
void StandaloneAppController::clearShortcutListeners()
{
    qDeleteAll(shortcutObjects);
    shortcutObjects.clear();
}

void StandaloneAppController::handleShortcutTriggered(services::SettingShortcutEvent event)
{
    using Event = services::SettingShortcutEvent;
    // The top-bar requests take the same road as a click, with the bar's own mode rules.
    const auto toggle = [this](const QString& id) {
        // Without a top panel the request is dropped; the same holds for the two helpers below.
        if (topPanelController)
            topPanelController->triggerToggleButton(id);
    };
    const auto primary = [this](const QString& id) {
        if (topPanelController)
            topPanelController->activatePrimaryButton(id);
    };
    const auto layout = [this](int rows, int cols) {
        if (topPanelController)
            topPanelController->triggerGridLayout(rows, cols);
    };
    // The switch has no default, so a compiler that checks enum switches can point out an event
    // added without a case.
    switch (event) {
    // The two factors are reciprocal: 1.2 times 1/1.2 is 1, so one step in and one step out cancel
    // each other.
    case Event::ZoomIn: zoomCurrentViewportByShortcut(1.2); return;
    case Event::ZoomOut: zoomCurrentViewportByShortcut(1.0 / 1.2); return;
    case Event::PreviousImage: jumpCurrentViewportByShortcut(-1); return;
    case Event::NextImage: jumpCurrentViewportByShortcut(1); return;
    case Event::FirstImage: jumpCurrentViewportToFirstByShortcut(); return;
    case Event::LastImage: jumpCurrentViewportToLastByShortcut(); return;
    case Event::PreviousSeries: selectRelativeSeriesByShortcut(-1); return;
    case Event::NextSeries: selectRelativeSeriesByShortcut(1); return;
    case Event::ToggleLeftPanel: toggle(QStringLiteral("left-panel")); return;
    case Event::ToggleRightPanel: toggle(QStringLiteral("right-panel")); return;
    case Event::ToggleToolPanel: toggle(QStringLiteral("tool-panel")); return;
    case Event::Length: primary(QStringLiteral("length")); return;
    case Event::Bidirectional: primary(QStringLiteral("bidirectional")); return;
    case Event::EllipticalROI: primary(QStringLiteral("elliptical")); return;
    case Event::CircleROI: primary(QStringLiteral("circle")); return;
    case Event::RectangleROI: primary(QStringLiteral("rectangle")); return;
    case Event::ArrowAnnotate: primary(QStringLiteral("arrow")); return;
    case Event::WindowLevel: primary(QStringLiteral("window-level")); return;
    case Event::Pan: primary(QStringLiteral("pan")); return;
    case Event::Zoom: primary(QStringLiteral("zoom")); return;
    // The digits are rows, then columns: Layout23 asks for 2 rows and 3 columns.
    case Event::Layout11: layout(1, 1); return;
    case Event::Layout12: layout(1, 2); return;
    case Event::Layout13: layout(1, 3); return;
    case Event::Layout21: layout(2, 1); return;
    case Event::Layout22: layout(2, 2); return;
    case Event::Layout23: layout(2, 3); return;
    case Event::Layout31: layout(3, 1); return;
    case Event::Layout32: layout(3, 2); return;
    case Event::Layout33: layout(3, 3); return;
    case Event::Rotate90: rotateCurrentViewportClockwise90(); return;
    case Event::Reset: resetCurrentViewportView(); return;
    case Event::Play: toggle(QStringLiteral("cine")); return;
    case Event::Mpr: toggle(QStringLiteral("mpr")); return;
    case Event::Angle: primary(QStringLiteral("angle")); return;
    // The handler ignores its anchor, so an empty point will do.
    case Event::Setting: handleSettingButtonClicked(QPoint()); return;
    case Event::PlanarFreehandROI:
    case Event::ReferenceLine:
    case Event::Fusion:
    case Event::Link:
    case Event::Rotate180:
    case Event::Rotate270:
    case Event::Invert:
    case Event::StackScroll:
    case Event::DragProbe:
    case Event::Magnify:
    case Event::ScreenShot:
        return;
    }
}

// As in the other viewport actions below, mprMode decides whether the selected MPR viewport or the
// selected default viewport is meant. A factor above 1 zooms in and one below 1 zooms out.
void StandaloneAppController::zoomCurrentViewportByShortcut(double factor) const
{
    if (CenterViewPanel* center = mainWindow.centerViewPanel())
        mprMode ? center->zoomSelectedMprViewportByFactor(factor) : center->zoomSelectedDefaultViewportByFactor(factor);
}

void StandaloneAppController::rotateCurrentViewportClockwise90() const
{
    if (CenterViewPanel* center = mainWindow.centerViewPanel())
        mprMode ? center->rotateSelectedMprViewportClockwise90() : center->rotateSelectedDefaultViewportClockwise90();
}

void StandaloneAppController::resetCurrentViewportView() const
{
    if (CenterViewPanel* center = mainWindow.centerViewPanel())
        mprMode ? center->resetSelectedMprViewportView() : center->resetSelectedDefaultViewportView();
    // This follows the reset so that the button is refreshed from the view as it is afterwards.
    refreshInvertButton();
}

// The offset counts slices in MPR mode and frames in a default viewport; a negative one goes back.
void StandaloneAppController::jumpCurrentViewportByShortcut(int offset) const
{
    if (CenterViewPanel* center = mainWindow.centerViewPanel())
        mprMode ? center->jumpSelectedMprViewportSliceByOffset(offset)
                : center->jumpSelectedDefaultViewportFrameByOffset(offset, true);
}

void StandaloneAppController::jumpCurrentViewportToFirstByShortcut() const
{
    if (CenterViewPanel* center = mainWindow.centerViewPanel())
        mprMode ? center->jumpSelectedMprViewportToFirstSlice() : center->jumpSelectedDefaultViewportToFirstFrame();
}

void StandaloneAppController::jumpCurrentViewportToLastByShortcut() const
{
    if (CenterViewPanel* center = mainWindow.centerViewPanel())
        mprMode ? center->jumpSelectedMprViewportToLastSlice() : center->jumpSelectedDefaultViewportToLastFrame();
}

// An empty id is ignored rather than passed to the top panel.
void StandaloneAppController::activatePrimaryToolByShortcut(const QString& buttonId) const
{
    if (topPanelController && !buttonId.isEmpty())
        topPanelController->activatePrimaryButton(buttonId);
}

void StandaloneAppController::updateGridLayoutByShortcut(int rows, int cols) const
{
    if (topPanelController)
        topPanelController->triggerGridLayout(rows, cols);
}

// Works only on its arguments. It flattens the groups into one list of series, so a step can cross
// from one study into the next, and wraps at both ends. An offset of 0 or a list without usable
// series gives no result.
std::optional<services::models::DisplaySet> StandaloneAppController::relativeSeriesForShortcut(
    const QList<services::models::StudyDisplaySetGroup>& groups,
    const std::optional<services::models::DisplaySet>& selected, int offset)
{
    if (offset == 0)
        return std::nullopt;
    // The pointers refer into groups, which is not changed here, so nothing is copied until the
    // result is known.
    QList<const services::models::DisplaySet*> candidates;
    for (const services::models::StudyDisplaySetGroup& group : groups) {
        for (const services::models::DisplaySet& displaySet : group.displaySets) {
            // A series without a UID or without images is left out, so the step passes over it.
            if (!displaySet.seriesInstanceUid.isEmpty() && !displaySet.imageIds.isEmpty())
                candidates.append(&displaySet);
        }
    }
    if (candidates.isEmpty())
        return std::nullopt;
    // Without a selection, or with one no longer listed, the offset counts from the first candidate.
    qint64 index = offset;
    // The selection is matched by series UID, so it is found even if the list was rebuilt since.
    // If it is missing, offset 1 gives index 1 and offset -1 gives the last candidate.
    if (selected) {
        for (qsizetype i = 0; i < candidates.size(); ++i) {
            if (candidates[i]->seriesInstanceUid == selected->seriesInstanceUid) {
                index += i;
                break;
            }
        }
    }
    const qint64 count = candidates.size();
    // The remainder keeps the sign of the index, hence the correction below. With five candidates,
    // a step on from index 4 gives 5 % 5 = 0; a step back from index 0 gives -1, and adding 5
    // makes it 4. With a single candidate, the step lands on that same series.
    index %= count;
    if (index < 0)
        index += count;
    return *candidates[qsizetype(index)];
}

void StandaloneAppController::selectRelativeSeriesByShortcut(int offset)
{
    // The target is a copy, so its UID can still be used below even if the click handler changes
    // the groups or the selection.
    const std::optional<services::models::DisplaySet> target =
        relativeSeriesForShortcut(studyDisplaySetGroups, selectedDisplaySet, offset);
    if (!target)
        return;
    handleDisplaySetClicked(*target);
    // A click would have marked the row; the shortcut marks it too.
    if (StandaloneLeftPanel* left = mainWindow.leftPanel())
        left->selectDisplaySetBySeriesId(target->seriesInstanceUid);
}

} // namespace app::standalone::controllers
