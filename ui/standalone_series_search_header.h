#pragma once

#include "ui/standalone_series_group.h"

#include <QIcon>
#include <QWidget>

#include <functional>

class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;

// Top strip of the left panel: the group mode with its menu, and the search field.
class StandaloneSeriesSearchHeader : public QWidget {
public:
    explicit StandaloneSeriesSearchHeader(QWidget* parent = nullptr);
    ~StandaloneSeriesSearchHeader() override;

    void setSearchTextChangedHandler(std::function<void(const QString&)> handler);
    void setGroupModeChangedHandler(std::function<void(StandaloneSeriesGroupMode)> handler);
    void update(const StandaloneSeriesSearchHeaderState& state);
    void clearSearchText() const;
    void refreshTexts();

    void clearSearchFocus() const;
    void installSearchDismissEventFilter();
    void removeSearchDismissEventFilter();
    bool isSearchAreaWidget(const QWidget* widget) const;
    void updateSearchHelpIcon(bool hovered) const;

    void showGroupModeMenu();
    void showSearchHelpTooltip() const;
    QIcon buildSearchHelpIcon(bool hovered) const;

    // The current group mode's translated name.
    static QString groupModeText(StandaloneSeriesGroupMode mode);

    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Picks a mode as a menu choice does (shared by the menu and by callers that have no menu open).
    void applyChosenGroupMode(StandaloneSeriesGroupMode mode);

    bool searchDismissFilterInstalled = false;
    QLabel* groupModeLabel = nullptr;
    QPushButton* groupModeButton = nullptr;
    QLineEdit* searchEdit = nullptr;
    QToolButton* searchHelpButton = nullptr;
    QWidget* searchBox = nullptr;
    mutable QLabel* searchHelpTooltip = nullptr;
    StandaloneSeriesGroupMode groupMode = StandaloneSeriesGroupMode::Study;
    std::function<void(StandaloneSeriesGroupMode)> groupModeChangedHandler;
    std::function<void(const QString&)> searchTextChangedHandler;
};
