#pragma once

#include <QColor>
#include <QList>
#include <QPixmap>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>

class QEnterEvent;
class QFrame;
class QLabel;
class QListWidget;
class QListWidgetItem;

// The small controls the settings page builds its rows from. They know nothing of settings:
// they show what they are given and report a click or a chosen value through a handler that
// their creator sets right after construction. GUI thread only.

namespace settings_page {

// A label with no text interaction (not selectable); the object name is set when not empty.
QLabel* createTextLabel(const QString& text, QWidget* parent, const QString& objectName);

// The icon under "icons/" scaled smoothly into logicalSize * ratio (aspect kept), every opaque
// pixel taking the colour. Null when the icon cannot be found or read.
QPixmap tintedSvgPixmap(const QString& iconName, const QSize& logicalSize, const QColor& colour,
                        qreal devicePixelRatio);

// One key of a keyboard shortcut drawn as a keycap: 28 pixels high, at least 28 wide.
QLabel* createShortcutKeycap(const QString& text, QWidget* parent);

// Key names joined by "+" as keycap texts: parts trimmed, empty ones dropped; a text with no
// part left is one keycap of its own unless it is blank.
QStringList splitShortcutTextToKeys(const QString& text);

} // namespace settings_page

// One choice of the General section's select button.
struct SelectOptionSpec {
    QString value; // reported when chosen
    QString label; // shown
};

// A drop-down showing the label of the current value; a left click opens a popup list of the
// options, and choosing one makes it current and reports it (also when it was current already).
class SettingsSelectButton : public QWidget {
public:
    SettingsSelectButton(QList<SelectOptionSpec> options, QString value, QWidget* parent);
    ~SettingsSelectButton() override;

    QString value() const { return currentValue; }
    // Does not report; the caller repaints.
    void setValue(const QString& value) { currentValue = value; }
    // The label shown: the current value's, else the first option's, else empty.
    QString shownLabel() const;
    QFrame* popupFrame() const { return popup; }
    QListWidget* popupList() const { return list; }

    std::function<void(const QString&)> valueChosenHandler;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void ensurePopup();
    void openPopup();
    void choose(QListWidgetItem* item);

    QList<SelectOptionSpec> options;
    QString currentValue;
    bool hovered = false;
    QFrame* popup = nullptr;
    QListWidget* list = nullptr;
};

// One choice of a shortcut row's select button.
struct ShortcutSelectOption {
    int value = 0;
    QString text;
    QString iconName; // under "icons/"; empty for no icon
};

// The self-painted "Change" button of a keyboard shortcut row: a left press and release inside
// it is a click.
class ShortcutActionButton : public QWidget {
public:
    ShortcutActionButton(QString text, QWidget* parent);
    ~ShortcutActionButton() override;

    QString caption() const { return text; }
    bool isPressed() const { return pressed; }
    bool isHovered() const { return hovered; }

    std::function<void()> clickedHandler;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QString text;
    bool hovered = false;
    bool pressed = false;
};

// The pointer rows' drop-down with integer values and optional icons. Disabled, it neither opens
// nor changes.
class ShortcutSelectButton : public QWidget {
public:
    ShortcutSelectButton(QList<ShortcutSelectOption> options, int currentValue, QWidget* parent);
    ~ShortcutSelectButton() override;

    int value() const { return currentValue; }
    // The option shown: the current value's, else the first; nullptr without options.
    const ShortcutSelectOption* shownOption() const;
    // Where the caption starts: 34 after a drawable icon, else 10.
    int captionStart() const;
    // At least `minimum`, wide enough that no option's caption is cut.
    int fittingWidth(int minimum) const;
    QFrame* popupFrame() const { return popup; }
    QListWidget* popupList() const { return list; }

    std::function<void(int)> valueChosenHandler;

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void ensurePopup();
    QColor captionColour() const;

    QList<ShortcutSelectOption> options;
    int currentValue = 0;
    bool hovered = false;
    QFrame* popup = nullptr;
    QListWidget* list = nullptr;
};
