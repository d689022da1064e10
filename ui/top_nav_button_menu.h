#pragma once

#include "ui/top_nav_tool_button.h"

#include <QHash>
#include <QPixmap>
#include <QWidget>

class QFrame;
class QListWidget;
class QListWidgetItem;
class QVariantAnimation;

// A split button standing for several alternatives: shows the current one, reports it on a click
// of the main area, and lists the others in a popup opened from the arrow in its top-right corner.
// Choosing one makes it current and reports it. GUI thread only.
class TopNavButtonMenu : public QWidget {
public:
    TopNavButtonMenu(const TopNavButtonMenuData& data, QWidget* parent);
    ~TopNavButtonMenu() override;

    void setButtonClickedHandler(TopNavToolButton::ClickedHandler handler);
    QString currentButtonId() const { return currentButton.id; }
    QList<QString> buttonIds() const;
    bool containsButton(const QString& id) const { return buttonsById.contains(id); }
    bool setCurrentButton(const QString& id, bool selected);
    bool updateButtonSelected(const QString& id, bool selected);
    void showPopup();
    void hidePopup() const;
    QRect dropDownRect() const;
    void updateArrowHovered(bool hovered);

    bool selected() const { return isSelected; }
    double arrowOffsetValue() const { return arrowOffset; }
    QFrame* popupFrame() const { return popup; }
    QListWidget* popupListWidget() const { return popupList; }

    static QPixmap tintIcon(const QString& path, const QSize& logicalSize, const QColor& color,
                            double devicePixelRatio);

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void ensurePopup();
    void rebuildPopupItems() const;
    void updateCurrentButtonVisual();
    void onPopupItemClicked(QListWidgetItem* item);

    TopNavButtonMenuData menuData;
    TopNavButtonData currentButton;
    QHash<QString, TopNavButtonData> buttonsById;
    bool isSelected = false;
    bool hovered = false;
    bool arrowHovered = false;
    double arrowOffset = 0.0;
    QVariantAnimation* arrowAnimation = nullptr;
    QPixmap iconPixmap;
    QFrame* popup = nullptr;
    QListWidget* popupList = nullptr;
    TopNavToolButton::ClickedHandler buttonClickedHandler;
};
