#pragma once

// The second press of a double-click acts on nothing where the user cannot have meant it: on
// another window than the first press (a dialog that the first click closed or opened, a menu),
// and on controls marked as single-press (buttons whose second click would repeat their action).
// The press is dropped with every move and the release that belong to it. A release whose press
// went to a window that has closed meanwhile is dropped too. Installed once on the
// application. GUI thread only.

#include <QObject>
#include <QPointF>
#include <QPointer>

class QMouseEvent;
class QWidget;

namespace app::standalone::ui {

class SecondPressGuard : public QObject {
public:
    explicit SecondPressGuard(QObject* parent = nullptr);

    // A double-click on the widget acts as its first click alone.
    static void markSinglePress(QWidget* widget);
    static bool isSinglePress(const QWidget* widget);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool isSecondPress(const QWidget* receiver, const QMouseEvent* press) const;

    QPointer<QWidget> firstPressWindow;
    bool hasFirstPress = false;
    quint64 firstPressTime = 0;
    QPointF firstPressGlobal;
    Qt::MouseButton firstPressButton = Qt::NoButton;
    // The button whose press was dropped: its moves and release go too.
    Qt::MouseButton droppedButton = Qt::NoButton;
    // The window of the last press let through: a release reaching another window once that one
    // closed (a double-click that accepted a dialog) acts on nothing there.
    QPointer<QWidget> pressedWindow;
    bool releasePending = false;
};

} // namespace app::standalone::ui
