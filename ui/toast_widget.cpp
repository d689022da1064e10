/*
 * Shows a short notice in a frameless window of its own, centred near the top of an anchor widget.
 * A call to showToast finds the anchor's existing toast or makes one, then passes the message to
 * updateMessage, which sets the content, places the window, fades it in and sets the hide timer.
 * The timer and the close button both end in hideAnimated. Both fades share one opacity effect and
 * one animation, so each has to cancel the other before it starts. An event filter on the anchor
 * keeps the toast in place when the anchor moves or resizes.
 */
#include "ui/toast_widget.h"

#include "common/utils/resource_paths.h"
#include "services/language_service.h"
#include "ui/svg_icon.h"

#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QTimer>
#include <QToolButton>

#include <algorithm>

namespace app::standalone::ui {

namespace {

// The name by which showToast recognises an earlier toast among the anchor's children.
const QString kObjectName = QStringLiteral("standaloneToastWidget");
constexpr int kMinimumDurationMs = 600;
constexpr int kFadeMs = 140;

} // namespace

void ToastWidget::showToast(QWidget* anchor, const QString& message, const ToastOptions& options)
{
    if (!anchor || message.trimmed().isEmpty())
        return;
    // The toast is a separate window but still a QObject child of the anchor, so this search finds
    // it even while it is hidden. Reusing it keeps notices from stacking up.
    for (QObject* child : anchor->children()) {
        if (child->objectName() != kObjectName)
            continue;
        if (auto* toast = dynamic_cast<ToastWidget*>(child)) {
            toast->updateMessage(message, options);
            return;
        }
    }
    auto* toast = new ToastWidget(anchor); // a child of the anchor, destroyed with it
    toast->updateMessage(message, options);
}

ToastWidget::ToastWidget(QWidget* anchorWidget)
    : QWidget(anchorWidget, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::NoDropShadowWindowHint)
    , anchor(anchorWidget)
{
    setObjectName(kObjectName);
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setFocusPolicy(Qt::NoFocus);
    setFixedHeight(46);
    hide();

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(18, 4, 20, 6);
    layout->setSpacing(9);

    iconLabel = new QLabel(this);
    iconLabel->setFixedSize(16, 16);
    iconLabel->setAlignment(Qt::AlignCenter);
    iconLabel->setAttribute(Qt::WA_TransparentForMouseEvents);
    iconLabel->setStyleSheet(QStringLiteral("QLabel { background: transparent; }"));
    layout->addWidget(iconLabel, 0, Qt::AlignVCenter);

    messageLabel = new QLabel(this);
    messageLabel->setTextFormat(Qt::PlainText); // messages may quote file names or DICOM texts
    messageLabel->setAttribute(Qt::WA_TransparentForMouseEvents);
    messageLabel->setStyleSheet(
        QStringLiteral("QLabel { color: #EEF3F8; font-size: 13px; font-weight: 500; background: transparent; }"));
    messageLabel->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    layout->addWidget(messageLabel, 1, Qt::AlignVCenter);

    closeButton = new QToolButton(this);
    closeButton->setFixedSize(22, 22);
    closeButton->setCursor(Qt::PointingHandCursor);
    closeButton->setFocusPolicy(Qt::NoFocus);
    closeButton->setToolButtonStyle(Qt::ToolButtonIconOnly);
    closeButton->setIcon(QIcon(common::utils::resolveIconPath(QStringLiteral("icon_x.svg"))));
    closeButton->setIconSize(QSize(14, 14));
    closeButton->setToolTip(services::LanguageService::instance().text(QStringLiteral("toast.close")));
    closeButton->setStyleSheet(QStringLiteral(
        "QToolButton { background: transparent; border: none; padding: 0; }"
        "QToolButton:hover { background-color: rgba(255, 255, 255, 24); border-radius: 3px; }"
        "QToolButton:pressed { background-color: rgba(255, 255, 255, 36); border-radius: 3px; }"));
    layout->addWidget(closeButton, 0, Qt::AlignVCenter);
    connect(closeButton, &QToolButton::clicked, this, [this] {
        // Without this a timeout still pending would start the fade a second time. The timer is
        // created further down, but the lambda reads the member only on a click.
        hideTimer->stop();
        hideAnimated();
    });

    opacityEffect = new QGraphicsOpacityEffect(this);
    // The first fade in starts from the current opacity, so it has to be 0 here.
    opacityEffect->setOpacity(0.0);
    setGraphicsEffect(opacityEffect);
    opacityAnimation = new QPropertyAnimation(opacityEffect, "opacity", this);
    opacityAnimation->setDuration(kFadeMs);

    hideTimer = new QTimer(this);
    hideTimer->setSingleShot(true);
    connect(hideTimer, &QTimer::timeout, this, &ToastWidget::hideAnimated);

    if (anchorWidget) {
        anchorWidget->installEventFilter(this);
        // QPointer forgets the anchor by itself; the toast, its child, goes with it anyway.
    }
}

ToastWidget::~ToastWidget() = default;

// The order matters: the text is set before reposition, which derives the width from it, and the
// window is placed before it is shown. Starting the running timer again gives a replacing message
// its full time, while a duration below 1 also cancels the timeout left by the previous message.
// The time counts from the start of the fade in, so a request of 200 becomes 600 ms with the 140
// ms fade included.
void ToastWidget::updateMessage(const QString& message, const ToastOptions& options)
{
    topOffset = options.topOffset;
    iconLabel->setPixmap(buildIcon(options));
    iconLabel->update();
    messageLabel->setText(message.trimmed());
    messageLabel->adjustSize();
    reposition();
    showAnimated();
    if (options.durationMs < 1)
        hideTimer->stop();
    else
        hideTimer->start(std::max(options.durationMs, kMinimumDurationMs));
}

// Swaps only the icon; the text, position, visibility and running timer stay as they are.
void ToastWidget::updateVisuals(const ToastOptions& options)
{
    iconLabel->setPixmap(buildIcon(options));
    iconLabel->update();
    update();
}

// A given name wins over the kind. With neither, the null pixmap clears an icon left by an earlier
// message, and the label keeps its 16 pixels of room.
QPixmap ToastWidget::buildIcon(const ToastOptions& options) const
{
    QString name = options.iconName.trimmed();
    if (name.isEmpty() && options.kind == 2)
        name = QStringLiteral("icon_triangle_alert.svg");
    if (name.isEmpty())
        return QPixmap();
    return renderSvgIcon(common::utils::resolveIconPath(name), 16, devicePixelRatioF());
}

void ToastWidget::reposition()
{
    if (!anchor)
        return;
    const int available = anchor->width() - 24;
    // The 100 covers what surrounds the text: margins of 18 and 20, the 16 icon, the 22 button and
    // two gaps of 9 make 94, with 6 to spare.
    const int wanted = messageLabel->sizeHint().width() + 100;
    // The floor of 250 is applied last and beats the anchor's width. Text 300 wide in an anchor of
    // 1000 gives 400, placed 300 from the left edge; an anchor of 200 still gives 250, and the
    // negative spare then aligns the toast with the anchor's left edge.
    setFixedWidth(std::max(std::min({wanted, 460, available}), 250));
    const int offset = topOffset < 0 ? 20 : topOffset;
    const QPoint global = anchor->mapToGlobal(QPoint(0, 0));
    const int spare = anchor->width() - width();
    move(spare > 0 ? global.x() + spare / 2 : global.x(), global.y() + offset);
    raise();
}

void ToastWidget::showAnimated()
{
    if (!opacityEffect || !opacityAnimation) {
        show();
        return;
    }
    opacityAnimation->stop();
    // Drops the hide that hideAnimated ties to the end of its fade. If it stayed, a toast shown
    // again during its fade out would vanish as soon as it had faded in.
    disconnect(opacityAnimation, &QPropertyAnimation::finished, this, nullptr);
    show();
    raise();
    // Starting from the current opacity lets a fade turn round midway without a jump, for instance
    // from 0.4 back up to 1.
    opacityAnimation->setStartValue(opacityEffect->opacity());
    opacityAnimation->setEndValue(1.0);
    opacityAnimation->start();
}

void ToastWidget::hideAnimated()
{
    if (!opacityEffect || !opacityAnimation) {
        hide();
        return;
    }
    opacityAnimation->stop();
    // Removes the connection of an earlier fade out, so repeated calls do not pile up hides.
    disconnect(opacityAnimation, &QPropertyAnimation::finished, this, nullptr);
    // The window is hidden only once the fade has run to its end, and remains visible until then.
    connect(opacityAnimation, &QPropertyAnimation::finished, this, &QWidget::hide);
    opacityAnimation->setStartValue(opacityEffect->opacity());
    opacityAnimation->setEndValue(0.0);
    opacityAnimation->start();
}

// As a window of its own the toast does not follow the anchor by itself. The event is only
// observed: the base class result is returned, so the anchor still handles it.
bool ToastWidget::eventFilter(QObject* watched, QEvent* event)
{
    if (anchor && watched == anchor) {
        switch (event->type()) {
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::Show:
        case QEvent::WindowStateChange:
            reposition();
            break;
        default:
            break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void ToastWidget::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const int w = width();
    const int h = height();
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0, 0, 0, 64));
    // The shadow has the size of the box but lies 2 pixels lower. At the fixed height of 46 the
    // box spans 4 to 41 and the shadow 6 to 43, so a dark strip shows below it.
    painter.drawRoundedRect(QRectF(4, 6, w - 8, h - 9), 5, 5);
    painter.setPen(QPen(QColor(92, 101, 112, 210), 1));
    painter.setBrush(QColor(35, 40, 47));
    painter.drawRoundedRect(QRectF(4, 4, w - 8, h - 9), 4, 4);
}

} // namespace app::standalone::ui
