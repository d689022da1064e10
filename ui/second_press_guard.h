#pragma once

// Presses the user cannot have meant for what lies under them act on nothing:
// - the second press of a double-click on another window than the first (a dialog that the first
//   click closed or opened, a menu), and on controls marked as single-press (buttons whose second
//   click would repeat their action);
// - a press where a dialog was under the pointer when it closed, until the pointer has moved
//   away from that place by more than the click slack: the hand was aimed at the dialog's
//   control, and what lies there now (the image, a card) was never aimed at, however late the
//   press comes.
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
    // Whether a press at this place (global coordinates) acts on nothing because a dialog was
    // there under the pointer when it closed.
    bool isClosedDialogPlace(const QPointF& global) const;
    void noteDialogClosing(const QWidget* dialog);
    // The pointer seen at a place: every closed dialog's place it is away from no longer holds.
    void notePointerAt(const QPointF& global);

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
    // Where the pointer was last seen by a mouse event, and where it rested on a dialog that closed.
    std::optional<QPointF> lastPointer;
    QList<QPointF> closedDialogPlaces;
};

} // namespace app::standalone::ui
