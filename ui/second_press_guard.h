#pragma once

// Presses the user cannot have meant for what lies under them act on nothing:
// - the second press of a double-click on another window than the first (a dialog that the first
//   click closed or opened, a menu), and on controls marked as single-press (buttons whose second
//   click would repeat their action);
// - a press where a click of the pointer closed a dialog (one of its controls, or the window
//   manager's close button on its frame), until the pointer has moved away from that place by
//   more than the click slack: the hand was aimed at the dialog's control, and what lies there
//   now (the image, a card) was never aimed at, however late the press comes. A dialog closed by
//   a key, or one the pointer only rested on, leaves nothing behind: the next click there is meant
//   for what it lands on.
// The press is dropped with every move and the release that belong to it. A release whose press
// went to a window that has closed meanwhile is dropped too. Installed once on the
// application. GUI thread only.

#include <QList>
#include <QObject>
#include <QPointF>
#include <QPointer>

#include <optional>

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
    // Whether a press at this place (global coordinates) acts on nothing because a click there
    // closed a dialog.
    bool isClosedDialogPlace(const QPointF& global) const;
    void noteDialogClosing(const QWidget* dialog);
    // The pointer seen at a place: every closed dialog's place it is away from no longer holds, nor
    // a click elsewhere.
    void notePointerAt(const QPointF& global);

    QPointer<QWidget> firstPressWindow;
    bool hasFirstPress = false;
    quint64 firstPressTime = 0;
    QPointF firstPressGlobal;
    Qt::MouseButton firstPressButton = Qt::NoButton;
    // The button whose press was dropped: its moves and release go too.
    Qt::MouseButton droppedButton = Qt::NoButton;
    // Where a press was dropped for a closed dialog's place, and whether the pointer has left it
    // since (the next press is then the hand's own, though Qt pairs it as a double-click).
    std::optional<QPointF> droppedPressPlace;
    bool movedSinceDroppedPress = false;
    // The window of the last press let through: a release reaching another window once that one
    // closed (a double-click that accepted a dialog) acts on nothing there.
    QPointer<QWidget> pressedWindow;
    bool releasePending = false;
    // Where clicks closed dialogs.
    QList<QPointF> closedDialogPlaces;
    // The last press, double-click or release let through: its window and place. Void once the
    // pointer has left the place or a key was pressed, so a dialog closing after that was closed
    // by something other than this click.
    struct Click {
        QPointer<QWidget> window;
        QPointF global;
    };
    std::optional<Click> lastClick;
};

} // namespace app::standalone::ui
