#pragma once

#include <QPixmap>
#include <QPointer>
#include <QString>
#include <QWidget>

class QGraphicsOpacityEffect;
class QLabel;
class QPropertyAnimation;
class QTimer;
class QToolButton;

namespace app::standalone::ui {

struct ToastOptions {
    int kind = 0;        // 2, a warning, shows the alert icon when iconName is blank
    int durationMs = 0;  // below 1: stays until closed; otherwise at least 600
    int topOffset = -1;  // below the anchor's top edge; negative means 20
    QString iconName;    // under "icons/", trimmed; blank means the kind's default
};

// A transient notice floating over the top of an anchor widget: fades in, and out again after a
// delay or on its close button. At most one per anchor, reused; it dies with its anchor. Never
// takes focus. GUI thread only.
class ToastWidget : public QWidget {
public:
    static void showToast(QWidget* anchor, const QString& message, const ToastOptions& options);

    explicit ToastWidget(QWidget* anchor);
    ~ToastWidget() override;

    void updateMessage(const QString& message, const ToastOptions& options);
    void updateVisuals(const ToastOptions& options);
    QPixmap buildIcon(const ToastOptions& options) const;
    void reposition();
    void showAnimated();
    void hideAnimated();

    bool eventFilter(QObject* watched, QEvent* event) override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QPointer<QWidget> anchor;
    QLabel* iconLabel = nullptr;
    QLabel* messageLabel = nullptr;
    QToolButton* closeButton = nullptr;
    QTimer* hideTimer = nullptr;
    QGraphicsOpacityEffect* opacityEffect = nullptr;
    QPropertyAnimation* opacityAnimation = nullptr;
    int topOffset = -1;
};

} // namespace app::standalone::ui
