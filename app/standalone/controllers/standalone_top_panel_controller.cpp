/*
 * Keeps the top bar and the application in step. Clicks arrive through handlers installed on the
 * bar, and shortcuts through the trigger methods; both end in the same methods, which check the
 * mode rules, update the stored state and call the owner back. The stored state, not the bar, is
 * authoritative: each rebuild creates fresh buttons and paints that state onto them again. At
 * start-up the owner should pass the saved state to updatePersistedUiState before calling refresh,
 * since refresh is what fills the bar and announces panel visibility.
 */
#include "app/standalone/controllers/standalone_top_panel_controller.h"

#include "app/standalone/controllers/standalone_top_panel_buttons.h"
#include "services/language_service.h"
#include "ui/top_panel.h"

namespace app::standalone::controllers {

namespace {

// These ids must match the ones the button lists are built with, or clicks on them go
// unrecognised.
const QString kImportButtonId = QStringLiteral("standalone-import");
const QString kCineButtonId = QStringLiteral("cine");

// The tools of which at most one is selected at a time; modes are selected separately, so a mode
// and a tool are both highlighted.
bool isViewportToolId(const QString& id)
{
    return id == kDefaultPrimaryToolButtonId || id == u"pan" || id == u"zoom";
}

} // namespace

// Only connects the handlers; the bar stays empty until refresh. The lambdas capture this, so the
// object must stay at its address, which is why copying is deleted. Owner callbacks may be empty,
// and each is tested before use.
StandaloneTopPanelController::StandaloneTopPanelController(
    TopPanel* panel, VoidHandler importClicked, IdAcceptHandler primaryToolClicked, GridHandler gridLayoutSelected,
    FlagHandler cinePlaybackToggled, FlagHandler mprModeChanged, FlagHandler toolPanelToggled,
    FlagHandler leftPanelToggled, FlagHandler rightPanelToggled, FlagAcceptHandler crosshairsToggled,
    IdHandler actionClicked, PointHandler settingClicked)
    : topPanel(panel)
    , importClickedHandler(std::move(importClicked))
    , primaryToolClickedHandler(std::move(primaryToolClicked))
    , gridLayoutSelectedHandler(std::move(gridLayoutSelected))
    , cinePlaybackToggledHandler(std::move(cinePlaybackToggled))
    , mprModeChangedHandler(std::move(mprModeChanged))
    , toolPanelToggledHandler(std::move(toolPanelToggled))
    , leftPanelToggledHandler(std::move(leftPanelToggled))
    , rightPanelToggledHandler(std::move(rightPanelToggled))
    , crosshairsToggledHandler(std::move(crosshairsToggled))
    , actionClickedHandler(std::move(actionClicked))
    , settingClickedHandler(std::move(settingClicked))
{
    if (!topPanel)
        return;
    topPanel->setPrimaryButtonClickedHandler([this](const QString& id) { activatePrimaryButton(id); });
    topPanel->setToggleButtonClickedHandler([this](const QString& id, bool selected) { onToggleButtonClicked(id, selected); });
    topPanel->setActionButtonClickedHandler([this](const QString& id) { onActionButtonClicked(id); });
    topPanel->setGridLayoutSelectedHandler([this](int rows, int cols) { onGridLayoutSelected(rows, cols); });
    topPanel->setSettingButtonClickedHandler([this](const QPoint& anchor) { onSettingButtonClicked(anchor); });
}

StandaloneTopPanelController::~StandaloneTopPanelController()
{
    // The bar may outlive this controller for a moment; its handlers must not reach it.
    if (!topPanel)
        return;
    // The bar is held as a raw pointer, so it must still exist when this destructor runs.
    topPanel->setPrimaryButtonClickedHandler({});
    topPanel->setToggleButtonClickedHandler({});
    topPanel->setActionButtonClickedHandler({});
    topPanel->setGridLayoutSelectedHandler({});
    topPanel->setSettingButtonClickedHandler({});
}

// Stores the values without touching the bar or calling the owner; they show at the next refresh.
// A blank tool id becomes window level.
void StandaloneTopPanelController::updatePersistedUiState(const QString& primaryToolId, bool toolPanel, bool leftPanel,
                                                          bool rightPanel)
{
    primaryToolButtonId = primaryToolId.trimmed().isEmpty() ? kDefaultPrimaryToolButtonId : primaryToolId;
    toolPanelVisible = toolPanel;
    leftPanelVisible = leftPanel;
    rightPanelVisible = rightPanel;
}

// Returns to browse mode but does not report it through mprModeChangedHandler; an owner that was
// in MPR must reset itself. Cine and invert states are kept.
void StandaloneTopPanelController::refresh()
{
    if (!topPanel)
        return;
    currentModeButtonId = kBrowseModeButtonId;
    if (primaryToolButtonId.isEmpty())
        primaryToolButtonId = kDefaultPrimaryToolButtonId;
    // Cleared before refreshTexts, so the mode rules applied there find no crosshairs to turn off
    // and don't call the crosshairs handler.
    mprModeActive = false;
    crosshairsEnabled = false;
    refreshTexts();
    // Panel visibility is reported even if unchanged, so that the owner's panels match the
    // restored flags.
    if (toolPanelToggledHandler)
        toolPanelToggledHandler(toolPanelVisible);
    if (leftPanelToggledHandler)
        leftPanelToggledHandler(leftPanelVisible);
    if (rightPanelToggledHandler)
        rightPanelToggledHandler(rightPanelVisible);
}

// Rebuilds the bar with current texts and puts the stored state back on it. No state is lost, so
// it fits a language change, where refresh would drop the mode.
void StandaloneTopPanelController::refreshTexts()
{
    if (!topPanel)
        return;
    // Centre first: its rebuild empties the registry the side sections then fill again.
    topPanel->updateCenterButtonGroups(buildStandaloneButtonGroups());
    topPanel->updateLeftButtonGroups(buildStandaloneLeftButtonGroups());
    topPanel->updateRightButtonGroups(buildStandaloneRightButtonGroups());
    // A mode or tool id may be empty, meaning nothing is selected; then there is no button to
    // mark.
    if (!currentModeButtonId.isEmpty())
        topPanel->updatePrimaryButtonSelected(currentModeButtonId, true);
    if (!primaryToolButtonId.isEmpty())
        topPanel->updatePrimaryButtonSelected(primaryToolButtonId, true);
    topPanel->updateToggleButtonSelected(kLeftPanelButtonId, leftPanelVisible);
    topPanel->updateToggleButtonSelected(kRightPanelButtonId, rightPanelVisible);
    topPanel->updateToggleButtonSelected(kCineButtonId, cinePlaybackVisible);
    topPanel->updateToggleButtonSelected(kToolPanelButtonId, toolPanelVisible);
    topPanel->updateToggleButtonSelected(kCrosshairsButtonId, crosshairsEnabled);
    topPanel->updateToggleButtonSelected(kInvertButtonId, invertSelected);
    // New buttons come enabled, so a disabled invert button has to be disabled again after each
    // rebuild.
    topPanel->updateButtonEnabled(kInvertButtonId, invertAvailable);
    updateModeScopedButtonStates();
}

// The value is kept even without a bar, and the next rebuild applies it.
void StandaloneTopPanelController::updateInvertSelected(bool inverted)
{
    invertSelected = inverted;
    if (topPanel)
        topPanel->updateToggleButtonSelected(kInvertButtonId, inverted);
}

void StandaloneTopPanelController::updateInvertAvailable(bool available)
{
    invertAvailable = available;
    if (topPanel)
        topPanel->updateButtonEnabled(kInvertButtonId, available);
}

// Replaces just the three tool tips after a shortcut change; the buttons and their selection stay,
// unlike with a full rebuild.
void StandaloneTopPanelController::refreshShortcutToolTips() const
{
    if (!topPanel)
        return;
    const auto& language = services::LanguageService::instance();
    const std::pair<QString, QString> buttons[] = {
        {kDefaultPrimaryToolButtonId, QStringLiteral("top.windowLevel")},
        {QStringLiteral("pan"), QStringLiteral("top.pan")},
        {QStringLiteral("zoom"), QStringLiteral("top.zoom")},
    };
    for (const auto& [id, key] : buttons)
        topPanel->updateButtonToolTip(id, buildPointerShortcutToolTip(id, language.text(key)));
}

// Grid layout and crosshairs exclude each other: the first works outside MPR, the second inside
// it. Must run after each change of mprModeActive and after each rebuild.
void StandaloneTopPanelController::updateModeScopedButtonStates()
{
    if (!topPanel)
        return;
    topPanel->updateButtonEnabled(kGridLayoutButtonId, !mprModeActive);
    topPanel->updateButtonEnabled(kCrosshairsButtonId, mprModeActive);
    // Leaving MPR turns crosshairs off. The owner is told, but its answer is ignored: outside MPR
    // they can't stay on.
    if (!mprModeActive && crosshairsEnabled) {
        if (crosshairsToggledHandler)
            crosshairsToggledHandler(false);
        crosshairsEnabled = false;
        topPanel->updateToggleButtonSelected(kCrosshairsButtonId, false);
    }
}

// Handles three kinds of id: the two modes, the three pointer tools, and other primary tools that
// the owner may accept.
void StandaloneTopPanelController::activatePrimaryButton(const QString& id)
{
    if (!topPanel || id.isEmpty())
        return;
    if (id == kBrowseModeButtonId || id == kMprModeButtonId) {
        // Activating the current mode again does nothing, so the owner hears only real changes.
        if (id == currentModeButtonId)
            return;
        if (!currentModeButtonId.isEmpty())
            topPanel->updatePrimaryButtonSelected(currentModeButtonId, false);
        if (!topPanel->updatePrimaryButtonSelected(id, true))
            return;
        // State changes before the callback, so an owner that asks isMprModeActive inside it gets
        // the new mode. Crosshairs are switched off afterwards, so their callback follows the mode
        // callback.
        currentModeButtonId = id;
        mprModeActive = id == kMprModeButtonId;
        if (mprModeChangedHandler)
            mprModeChangedHandler(mprModeActive);
        updateModeScopedButtonStates();
        return;
    }
    if (isViewportToolId(id)) {
        // A refusal leaves selection and state untouched. Without a handler the tool is accepted.
        if (primaryToolClickedHandler && !primaryToolClickedHandler(id))
            return;
        if (!primaryToolButtonId.isEmpty())
            topPanel->updatePrimaryButtonSelected(primaryToolButtonId, false);
        // If the bar has no such button, no tool is stored as selected.
        primaryToolButtonId = topPanel->updatePrimaryButtonSelected(id, true) ? id : QString();
        return;
    }
    // Ids outside the pointer tools need a handler that accepts them. The pointer tool is then
    // deselected and the id itself is not stored, so selectedPrimaryToolId becomes empty.
    if (!primaryToolClickedHandler || !primaryToolClickedHandler(id))
        return;
    if (!primaryToolButtonId.isEmpty()) {
        topPanel->updatePrimaryButtonSelected(primaryToolButtonId, false);
        primaryToolButtonId.clear();
    }
}

// The selected flag is the state the button already shows after the click. Panel and cine toggles
// are simply stored and passed on; crosshairs and invert may be set back.
void StandaloneTopPanelController::onToggleButtonClicked(const QString& id, bool selected)
{
    if (id == kCineButtonId) {
        cinePlaybackVisible = selected;
        if (cinePlaybackToggledHandler)
            cinePlaybackToggledHandler(selected);
    } else if (id == kToolPanelButtonId) {
        toolPanelVisible = selected;
        if (toolPanelToggledHandler)
            toolPanelToggledHandler(selected);
    } else if (id == kLeftPanelButtonId) {
        leftPanelVisible = selected;
        if (leftPanelToggledHandler)
            leftPanelToggledHandler(selected);
    } else if (id == kRightPanelButtonId) {
        rightPanelVisible = selected;
        if (rightPanelToggledHandler)
            rightPanelToggledHandler(selected);
    } else if (id == kCrosshairsButtonId) {
        // Outside MPR the button is put back to off and the owner is not asked.
        if (!mprModeActive) {
            crosshairsEnabled = false;
            if (topPanel)
                topPanel->updateToggleButtonSelected(id, false);
            return;
        }
        // When the owner refuses, the button returns to the stored state, undoing its own flip.
        if (crosshairsToggledHandler && !crosshairsToggledHandler(selected)) {
            if (topPanel)
                topPanel->updateToggleButtonSelected(id, crosshairsEnabled);
            return;
        }
        crosshairsEnabled = selected;
    } else if (id == kInvertButtonId) {
        // The button flipped itself; what it shows is the view's inversion, told back by the owner.
        if (topPanel)
            topPanel->updateToggleButtonSelected(id, invertSelected);
        // Checked after the button was set back, so an unavailable invert still shows the right
        // state but sends no action.
        if (!invertAvailable)
            return;
        if (actionClickedHandler)
            actionClickedHandler(id);
    }
}

// Does for a shortcut what a click does. With the left panel visible, the button is set to off and
// onToggleButtonClicked gets false, just as if it had been clicked.
void StandaloneTopPanelController::triggerToggleButton(const QString& id)
{
    bool state = false;
    if (id == kCineButtonId)
        state = cinePlaybackVisible;
    else if (id == kToolPanelButtonId)
        state = toolPanelVisible;
    else if (id == kLeftPanelButtonId)
        state = leftPanelVisible;
    else if (id == kRightPanelButtonId)
        state = rightPanelVisible;
    else if (id == kCrosshairsButtonId && mprModeActive)
        state = crosshairsEnabled;
    else {
        // The MPR id only enters the mode; repeating it does not leave again. Other ids end here
        // without effect, among them crosshairs outside MPR and invert.
        if (id == kMprModeButtonId)
            activatePrimaryButton(kMprModeButtonId);
        return;
    }
    // A shortcut does not flip the button as a click does, so it is set first; the handler below
    // can still set it back.
    if (topPanel)
        topPanel->updateToggleButtonSelected(id, !state);
    onToggleButtonClicked(id, !state);
}

// Import has its own callback and never reaches the general action handler.
void StandaloneTopPanelController::onActionButtonClicked(const QString& id) const
{
    if (id == kImportButtonId) {
        if (importClickedHandler)
            importClickedHandler();
        return;
    }
    if (actionClickedHandler)
        actionClickedHandler(id);
}

void StandaloneTopPanelController::onGridLayoutSelected(int rows, int cols)
{
    // The disabled button stops clicks only; shortcuts come in through triggerGridLayout, so MPR
    // has to be checked here as well.
    if (mprModeActive || !gridLayoutSelectedHandler)
        return;
    gridLayoutSelectedHandler(rows, cols);
}

void StandaloneTopPanelController::triggerGridLayout(int rows, int cols)
{
    onGridLayoutSelected(rows, cols);
}

void StandaloneTopPanelController::onSettingButtonClicked(const QPoint& anchor) const
{
    if (settingClickedHandler)
        settingClickedHandler(anchor);
}

// Deselects the tool without telling the owner. It stays empty through refreshTexts, while refresh
// puts window level back.
void StandaloneTopPanelController::clearViewportToolSelection()
{
    if (!topPanel || primaryToolButtonId.isEmpty())
        return;
    topPanel->updatePrimaryButtonSelected(primaryToolButtonId, false);
    primaryToolButtonId.clear();
}

} // namespace app::standalone::controllers
