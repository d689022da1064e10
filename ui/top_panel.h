#pragma once

#include "ui/top_nav_tool_button.h"

#include <QHash>
#include <QList>
#include <QPointer>
#include <QWidget>

#include <functional>

class GridLayoutPopup;
class QHBoxLayout;
class TopNavButtonGroupView;
class TopNavButtonMenu;

// The 64-pixel bar across the top of the main window: left, centre and right sections of button
// groups, a registry of their buttons by id, and click routing by button type to five handlers.
// It decides nothing; its owner selects, enables and retitles buttons by id. GUI thread only.
class TopPanel : public QWidget {
public:
    explicit TopPanel(QWidget* parent);
    ~TopPanel() override;

    void updateLeftButtonGroups(const QList<QList<TopNavItemData>>& groups);
    void updateCenterButtonGroups(const QList<QList<TopNavItemData>>& groups);
    void updateRightButtonGroups(const QList<QList<TopNavItemData>>& groups);

    bool updatePrimaryButtonSelected(const QString& id, bool selected) const;
    bool updateToggleButtonSelected(const QString& id, bool selected) const;
    bool updateButtonEnabled(const QString& id, bool enabled) const;
    bool updateButtonToolTip(const QString& id, const QString& toolTip) const;

    void setPrimaryButtonClickedHandler(std::function<void(const QString&)> handler);
    void setActionButtonClickedHandler(std::function<void(const QString&)> handler);
    void setToggleButtonClickedHandler(std::function<void(const QString&, bool)> handler);
    void setGridLayoutSelectedHandler(std::function<void(int, int)> handler);
    void setSettingButtonClickedHandler(std::function<void(const QPoint&)> handler);

    void onButtonClicked(const QString& id, TopNavButtonType type);
    void showGridLayoutPopup();
    void onGridLayoutSelected(int rows, int cols);
    void onSettingButtonClicked() const;

    // The registered button of that id, searched as updateButtonEnabled does; null when none.
    TopNavToolButton* registeredButton(const QString& id) const;
    TopNavButtonMenu* registeredMenu(const QString& id) const;
    GridLayoutPopup* layoutPopup() const { return gridLayoutPopup; }
    QWidget* leftSectionHost() const { return leftHost; }
    QWidget* rightSectionHost() const { return rightHost; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    // Caps the widest buttons, eliding their captions, when the sections at their natural widths
    // would not fit side by side; without the cap fixed-size buttons overlap their neighbours.
    void fitButtonsToWidth();
    void registerButton(TopNavToolButton* button);
    void registerButtonMenu(TopNavButtonMenu* menu);
    void clearRegisteredButtons();
    TopNavButtonGroupView* createGroupView(const QList<QList<TopNavItemData>>& groups, QWidget* host);
    void replaceSideGroups(const QList<QList<TopNavItemData>>& groups, QWidget* host, QHBoxLayout* layout,
                           TopNavButtonGroupView*& view, Qt::Alignment alignment);

    QWidget* leftHost = nullptr;
    QHBoxLayout* leftLayout = nullptr;
    TopNavButtonGroupView* leftGroupView = nullptr;
    QWidget* centerHost = nullptr;
    QHBoxLayout* centerLayout = nullptr;
    TopNavButtonGroupView* centerGroupView = nullptr;
    QWidget* rightHost = nullptr;
    QHBoxLayout* rightLayout = nullptr;
    TopNavButtonGroupView* rightGroupView = nullptr;
    // Guarded: a side rebuild deletes the old view's buttons while their entries remain until the
    // next centre rebuild, and a deleted button must never be touched.
    QHash<QString, QPointer<TopNavToolButton>> primaryButtons;
    QHash<QString, QPointer<TopNavButtonMenu>> buttonMenus;
    QHash<QString, QPointer<TopNavToolButton>> toggleButtons;
    QHash<QString, QPointer<TopNavToolButton>> actionButtons;
    QPointer<TopNavToolButton> gridLayoutButton;
    QPointer<TopNavToolButton> settingButton;
    GridLayoutPopup* gridLayoutPopup = nullptr;
    std::function<void(const QString&)> primaryButtonClickedHandler;
    std::function<void(const QString&)> actionButtonClickedHandler;
    std::function<void(const QString&, bool)> toggleButtonClickedHandler;
    std::function<void(int, int)> gridLayoutSelectedHandler;
    std::function<void(const QPoint&)> settingButtonClickedHandler;
};
