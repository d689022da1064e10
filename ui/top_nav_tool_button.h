#pragma once

#include <QList>
#include <QPixmap>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>

enum class TopNavButtonType : std::int32_t {
    Primary = 0, // reported; the owner selects one button of a set
    Toggle = 1,  // flips its own selected flag, then reports
    Action = 2,  // reported only, never shown selected
};

struct TopNavButtonData {
    QString id;       // kebab-case, the key of every lookup
    QString iconPath; // icon file name; blank means no icon
    QString title;
    QString toolTip;
    TopNavButtonType type = TopNavButtonType::Action;
    bool enabled = true;
};

struct TopNavButtonMenuData {
    QString id;
    QList<TopNavButtonData> items;
    QString currentButtonId; // blank or unknown: the first item
};

enum class TopNavItemType : std::int32_t {
    Button = 0,
    Menu = 1,
};

struct TopNavItemData {
    TopNavItemType type = TopNavItemType::Button;
    TopNavButtonData buttonData;
    TopNavButtonMenuData menuData;
};

// One plain top-bar button: a tinted icon above a one-line caption on a rounded background that
// follows the state. It reports clicks with its id and type and translates nothing.
class TopNavToolButton : public QWidget {
public:
    using ClickedHandler = std::function<void(const QString& id, TopNavButtonType type)>;

    TopNavToolButton(const TopNavButtonData& data, QWidget* parent);
    ~TopNavToolButton() override;

    const QString& id() const { return buttonData.id; }
    TopNavButtonType type() const { return buttonData.type; }
    const TopNavButtonData& data() const { return buttonData; }
    bool selected() const { return isSelected; }
    bool buttonEnabled() const { return buttonData.enabled; }
    bool isHovered() const { return hovered; }
    const QPixmap& icon() const { return iconPixmap; }

    void setButtonClickedHandler(ClickedHandler handler);
    void updateSelected(bool selected);
    void updateButtonEnabled(bool enabled);
    void updateToolTip(const QString& text);
    void updateData(const TopNavButtonData& data, bool selected);

    // The width that shows the whole caption, and a cap below it that the bar sets when it runs out
    // of room (0: no cap); a capped caption is elided and shown whole in the tool tip.
    int naturalWidth() const;
    void setWidthLimit(int limit);
    int widthLimit() const { return widthCap; }
    bool captionElided() const { return width() < naturalWidth(); }
    void onButtonClicked();

    static QPixmap tintIcon(const QString& path, const QSize& logicalSize, const QColor& color,
                            double devicePixelRatio);

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void applyVisualState();
    bool showsSelected() const;

    TopNavButtonData buttonData;
    bool isSelected = false;
    bool hovered = false;
    int widthCap = 0;
    QPixmap iconPixmap;
    ClickedHandler buttonClickedHandler;
};

namespace top_nav {
// The caption font of the top bar: the widget's font at 13 px, normal weight, no underline.
QFont captionFont(const QFont& base);
// Logical size of a pixmap: pixel size over its ratio (at least 1), rounded, at least 1.
QSize logicalSize(const QPixmap& pixmap);
} // namespace top_nav
