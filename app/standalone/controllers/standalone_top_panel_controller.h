#pragma once

#include <QPoint>
#include <QString>

#include <functional>

class TopPanel;

namespace app::standalone::controllers {

// Between the generic top bar and the application controller: fills the bar with the program's
// buttons, keeps the state it shows (mode, primary tool, panel, cine and crosshairs toggles),
// applies the mode rules, and turns clicks and keyboard shortcuts into eleven callbacks. A plain
// class, GUI thread only.
class StandaloneTopPanelController {
public:
    using VoidHandler = std::function<void()>;
    using IdHandler = std::function<void(const QString&)>;
    using IdAcceptHandler = std::function<bool(const QString&)>;
    using GridHandler = std::function<void(int, int)>;
    using FlagHandler = std::function<void(bool)>;
    using FlagAcceptHandler = std::function<bool(bool)>;
    using PointHandler = std::function<void(const QPoint&)>;

    StandaloneTopPanelController(TopPanel* topPanel, VoidHandler importClickedHandler,
                                 IdAcceptHandler primaryToolClickedHandler, GridHandler gridLayoutSelectedHandler,
                                 FlagHandler cinePlaybackToggledHandler, FlagHandler mprModeChangedHandler,
                                 FlagHandler toolPanelToggledHandler, FlagHandler leftPanelToggledHandler,
                                 FlagHandler rightPanelToggledHandler, FlagAcceptHandler crosshairsToggledHandler,
                                 IdHandler actionClickedHandler, PointHandler settingClickedHandler);
    ~StandaloneTopPanelController();

    StandaloneTopPanelController(const StandaloneTopPanelController&) = delete;
    StandaloneTopPanelController& operator=(const StandaloneTopPanelController&) = delete;

    void updatePersistedUiState(const QString& primaryToolButtonId, bool toolPanelVisible, bool leftPanelVisible,
                                bool rightPanelVisible);
    void refresh();
    void refreshTexts();
    void refreshShortcutToolTips() const;
    void activatePrimaryButton(const QString& id);
    void onPrimaryButtonClicked(const QString& id) { activatePrimaryButton(id); }
    void triggerToggleButton(const QString& id);
    void triggerGridLayout(int rows, int cols);
    void clearViewportToolSelection();
    void onToggleButtonClicked(const QString& id, bool selected);
    void onActionButtonClicked(const QString& id) const;
    void onGridLayoutSelected(int rows, int cols);
    void onSettingButtonClicked(const QPoint& anchor) const;
    void updateModeScopedButtonStates();
    // The invert button shows the user's inversion of the working view; a click asks for it to be
    // turned (the action handler) and the button shows what the view then says.
    void updateInvertSelected(bool inverted);
    // Disabled while the working view shows what Invert does not act on (a colour image); the
    // pressed state stays the user's setting for the grey images.
    void updateInvertAvailable(bool available);

    const QString& currentModeId() const { return currentModeButtonId; }
    const QString& selectedPrimaryToolId() const { return primaryToolButtonId; }
    bool isMprModeActive() const { return mprModeActive; }
    bool isCrosshairsEnabled() const { return crosshairsEnabled; }
    bool isInvertSelected() const { return invertSelected; }
    bool isInvertAvailable() const { return invertAvailable; }
    bool isCinePlaybackVisible() const { return cinePlaybackVisible; }
    bool isToolPanelVisible() const { return toolPanelVisible; }
    bool isLeftPanelVisible() const { return leftPanelVisible; }
    bool isRightPanelVisible() const { return rightPanelVisible; }

private:
    TopPanel* topPanel = nullptr;
    VoidHandler importClickedHandler;
    IdAcceptHandler primaryToolClickedHandler;
    GridHandler gridLayoutSelectedHandler;
    FlagHandler cinePlaybackToggledHandler;
    FlagHandler mprModeChangedHandler;
    FlagHandler toolPanelToggledHandler;
    FlagHandler leftPanelToggledHandler;
    FlagHandler rightPanelToggledHandler;
    FlagAcceptHandler crosshairsToggledHandler;
    IdHandler actionClickedHandler;
    PointHandler settingClickedHandler;
    QString currentModeButtonId;
    QString primaryToolButtonId;
    bool toolPanelVisible = true;
    bool leftPanelVisible = true;
    bool rightPanelVisible = true;
    bool cinePlaybackVisible = false;
    bool mprModeActive = false;
    bool crosshairsEnabled = false;
    bool invertSelected = false;
    bool invertAvailable = true;
};

} // namespace app::standalone::controllers
