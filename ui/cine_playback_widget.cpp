/*
 * Implements a floating playback control: a row with play, frame rate and close buttons, and above
 * it a slider bubble that shows while the pointer is over the widget or the slider is held.
 * Buttons and slider both change the one fps field, which then goes to the label and to the
 * owner's callback. Slider drags are reported with a delay, button steps at once. Each change of
 * the bubble resizes the widget and places it again in its parent, so the control row keeps its
 * place while the bubble opens upwards.
 */
#include "ui/cine_playback_widget.h"

#include <QEnterEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QSignalBlocker>
#include <QSlider>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace {

const QColor kTextPrimaryColor(QStringLiteral("#C9CCD4"));
const QColor kTextSecondaryColor(QStringLiteral("#7C8397"));
// How long the slider must rest during a drag before the rate is reported.
constexpr int kFpsReportDelayMs = 500;
// Pixels kept free between the widget's bottom edge and that of its parent.
constexpr int kBottomGap = 32;

// The bubble's pointer, under the slider.
class CineTriangleWidget : public QWidget {
public:
    using QWidget::QWidget;
    ~CineTriangleWidget() override = default;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(QStringLiteral("#20232A")));
        // The flat side is on top and the tip points down at the controls: at the 6 by 4 size used
        // below, the corners are (0,0), (6,0) and (3,4).
        const QPointF points[] = {{0.0, 0.0}, {double(width()), 0.0}, {width() / 2.0, double(height())}};
        painter.drawPolygon(points, 3);
    }
};

} // namespace

// ---------------------------------------------------------------------------------------------
// CineIconButton

CineIconButton::CineIconButton(int kindValue, QWidget* parent)
    : QWidget(parent)
    , kind(kindValue)
{
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    // Clicking a button leaves the keyboard focus where it was.
    setFocusPolicy(Qt::NoFocus);
}

CineIconButton::~CineIconButton() = default;

void CineIconButton::setKind(int value)
{
    // Only stores the value; the caller has to call update() for the new icon to appear, as
    // updatePlayButtonState does.
    kind = value;
}

void CineIconButton::mouseReleaseEvent(QMouseEvent* event)
{
    // The release must fall inside the button, so dragging off it before letting go cancels the
    // click. An empty callback is skipped, since calling an empty std::function throws.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && clicked)
        clicked();
    QWidget::mouseReleaseEvent(event);
}

void CineIconButton::enterEvent(QEnterEvent* event)
{
    hovered = true;
    update();
    QWidget::enterEvent(event);
}

void CineIconButton::leaveEvent(QEvent* event)
{
    hovered = false;
    update();
    QWidget::leaveEvent(event);
}

void CineIconButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor colour = hovered ? kTextPrimaryColor : kTextSecondaryColor;
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    // Integer centre, so the icon corners land on whole coordinates. A 16 pixel button gives 15 /
    // 2 = 7, and the play triangle becomes (3,2), (3,12), (12,7). A 7 by 12 arrow button gives cx
    // 3 and cy 5, so its arrow spans x from 0 to 5 when decreasing and from 1 to 6 when
    // increasing.
    const int cx = (width() - 1) / 2;
    const int cy = (height() - 1) / 2;
    auto triangle = [&](QPointF a, QPointF b, QPointF c) {
        const QPointF points[] = {a, b, c};
        painter.drawPolygon(points, 3);
    };
    // The kind is stored as a plain int and converted here; a value without a case draws nothing.
    switch (CineIconKind(kind)) {
    case CineIconKind::Play:
        triangle({cx - 4.0, cy - 5.0}, {cx - 4.0, cy + 5.0}, {cx + 5.0, double(cy)});
        break;
    case CineIconKind::Pause: {
        // The bars use the exact centre instead of cx and cy. At 16 pixels they cover x 4 to 7 and
        // 9 to 12, which leaves a 2 pixel gap centred on 8.
        const double x = width() / 2.0;
        const double y = height() / 2.0;
        painter.drawRoundedRect(QRectF(x - 4.0, y - 5.0, 3.0, 10.0), 1.0, 1.0);
        painter.drawRoundedRect(QRectF(x + 1.0, y - 5.0, 3.0, 10.0), 1.0, 1.0);
        break;
    }
    case CineIconKind::Decrease:
        triangle({cx + 2.0, cy - 4.0}, {cx - 3.0, double(cy)}, {cx + 2.0, cy + 4.0});
        break;
    case CineIconKind::Increase:
        triangle({cx - 2.0, cy - 4.0}, {cx + 3.0, double(cy)}, {cx - 2.0, cy + 4.0});
        break;
    case CineIconKind::Close: {
        // The cross consists of lines, so it needs a real pen in place of the NoPen set for the
        // filled shapes.
        QPen pen(colour, 1.6);
        pen.setCapStyle(Qt::RoundCap);
        painter.setPen(pen);
        painter.drawLine(QPointF(cx - 4.0, cy - 4.0), QPointF(cx + 4.0, cy + 4.0));
        painter.drawLine(QPointF(cx + 4.0, cy - 4.0), QPointF(cx - 4.0, cy + 4.0));
        break;
    }
    default:
        break;
    }
}

// ---------------------------------------------------------------------------------------------
// CinePlaybackWidget

CinePlaybackWidget::CinePlaybackWidget(QWidget* parent)
    : QWidget(parent)
{
    // Exactly what the control row needs: margins 10 + 10, two 16 pixel buttons, two gaps of 12
    // and the 84 pixel rate box (4 + 7 + 8 + 46 + 8 + 7 + 4). Widening any of these calls for a
    // new total.
    setFixedWidth(160);
    setAttribute(Qt::WA_Hover);
    setStyleSheet(QStringLiteral("background: transparent;"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    // The timer is created before the slider, whose handlers use it. Single shot, so one pause in
    // a drag yields one report.
    fpsChangeTimer = new QTimer(this);
    fpsChangeTimer->setSingleShot(true);
    fpsChangeTimer->setInterval(kFpsReportDelayMs);
    connect(fpsChangeTimer, &QTimer::timeout, this, [this] { notifyFpsChanged(); });

    // The order of these calls is the order from top to bottom in the layout. The two updates
    // after them need the label and the containers to exist.
    addSliderView();
    addTriangleView();
    addControlsView();
    updateFpsText();
    updateSliderVisibility();
}

CinePlaybackWidget::~CinePlaybackWidget() = default;

void CinePlaybackWidget::updatePlaybackToggledCallback(std::function<void(bool, int)> callback)
{
    playbackToggledCallback = std::move(callback);
}

void CinePlaybackWidget::updateFpsChangedCallback(std::function<void(int)> callback)
{
    fpsChangedCallback = std::move(callback);
}

void CinePlaybackWidget::updateCloseClickedCallback(std::function<void()> callback)
{
    closeClickedCallback = std::move(callback);
}

void CinePlaybackWidget::addSliderView()
{
    sliderContainer = new QWidget(this);
    sliderContainer->setObjectName(QStringLiteral("cineSliderContainer"));
    sliderContainer->setFixedHeight(20);
    // The id selector keeps this background on the container itself, so it does not spread to the
    // slider inside.
    sliderContainer->setStyleSheet(
        QStringLiteral("#cineSliderContainer { background-color: #20232A; border-radius: 4px; }"));
    auto* row = new QHBoxLayout(sliderContainer);
    row->setContentsMargins(8, 0, 8, 0);
    row->setSpacing(0);

    slider = new QSlider(Qt::Horizontal, sliderContainer);
    // Range and value are set before valueChanged is connected. Otherwise the handler could run
    // here and write to fpsLabel, which addControlsView creates only later.
    slider->setRange(minFps, maxFps);
    slider->setValue(fps);
    slider->setSingleStep(1);
    slider->setPageStep(1);
    slider->setCursor(Qt::PointingHandCursor);
    slider->setStyleSheet(QStringLiteral(
        "QSlider { background: transparent; height: 8px; }"
        "QSlider::groove:horizontal { height: 3px; border-radius: 1px; background-color: #0F1115; }"
        "QSlider::sub-page:horizontal { height: 3px; border-radius: 1px; background-color: #5ACCE6; }"
        "QSlider::add-page:horizontal { height: 3px; border-radius: 1px; background-color: #0F1115; }"
        "QSlider::handle:horizontal { width: 8px; height: 8px; margin: -3px 0; border: 1px solid #20232A;"
        "border-radius: 4px; background-color: #5ACCE6; }"));
    row->addWidget(slider);

    connect(slider, &QSlider::sliderPressed, this, [this] {
        sliderPressed = true;
        updateSliderVisibility();
    });
    // Letting go reports the rate at once and cancels the pending timer, so the same value does
    // not follow again half a second later. The flag is cleared first, so that the bubble closes
    // if the pointer is already outside.
    connect(slider, &QSlider::sliderReleased, this, [this] {
        sliderPressed = false;
        fpsChangeTimer->stop();
        if (fpsChangedCallback)
            fpsChangedCallback(fps);
        updateSliderVisibility();
    });
    // Also runs for changes made without holding the handle, such as by keyboard or wheel;
    // scheduleFpsChanged tells the two cases apart.
    connect(slider, &QSlider::valueChanged, this, [this](int value) {
        fps = std::clamp(value, minFps, maxFps);
        updateFpsText();
        scheduleFpsChanged();
    });
    layout()->addWidget(sliderContainer);
}

void CinePlaybackWidget::addTriangleView()
{
    triangleContainer = new QWidget(this);
    triangleContainer->setFixedHeight(4);
    // The strip and its pointer are decoration; mouse events pass through to the widget beneath.
    triangleContainer->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* row = new QHBoxLayout(triangleContainer);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    row->addStretch();
    auto* triangle = new CineTriangleWidget(triangleContainer);
    triangle->setAttribute(Qt::WA_TransparentForMouseEvents);
    triangle->setFixedSize(6, 4);
    row->addWidget(triangle);
    row->addStretch();
    layout()->addWidget(triangleContainer);
}

void CinePlaybackWidget::addControlsView()
{
    auto* controls = new QWidget(this);
    controls->setObjectName(QStringLiteral("cineControlsContainer"));
    controls->setStyleSheet(QStringLiteral("#cineControlsContainer { background-color: #292C34; border-radius: 4px; }"));
    auto* row = new QHBoxLayout(controls);
    row->setContentsMargins(10, 4, 10, 4);
    row->setSpacing(12);
    row->setAlignment(Qt::AlignCenter);

    playButton = new CineIconButton(int(CineIconKind::Play), controls);
    playButton->setFixedSize(16, 16);
    playButton->clicked = [this] { togglePlaying(); };
    row->addWidget(playButton);

    auto* fpsBox = new QWidget(controls);
    fpsBox->setObjectName(QStringLiteral("cineFpsContent"));
    fpsBox->setFixedHeight(28);
    fpsBox->setStyleSheet(QStringLiteral("#cineFpsContent { background-color: #191C21; border-radius: 3px; }"));
    auto* fpsRow = new QHBoxLayout(fpsBox);
    fpsRow->setContentsMargins(4, 0, 4, 0);
    fpsRow->setSpacing(8);
    fpsRow->setAlignment(Qt::AlignCenter);
    auto* decrease = new CineIconButton(int(CineIconKind::Decrease), fpsBox);
    decrease->setFixedSize(7, 12);
    decrease->clicked = [this] { stepFps(-1); };
    fpsRow->addWidget(decrease);
    fpsLabel = new QLabel(fpsBox);
    fpsLabel->setFixedWidth(46);
    fpsLabel->setAlignment(Qt::AlignCenter);
    fpsLabel->setStyleSheet(
        QStringLiteral("QLabel { color: #C9CCD4; font-size: 13px; font-weight: 400; background: transparent; }"));
    fpsRow->addWidget(fpsLabel);
    auto* increase = new CineIconButton(int(CineIconKind::Increase), fpsBox);
    increase->setFixedSize(7, 12);
    increase->clicked = [this] { stepFps(+1); };
    fpsRow->addWidget(increase);
    row->addWidget(fpsBox);

    auto* close = new CineIconButton(int(CineIconKind::Close), controls);
    close->setFixedSize(16, 16);
    // Playback state is reset before the owner is told, so the play icon is right when the widget
    // is shown again. playbackToggledCallback is not called on this path: the owner learns of the
    // stop from closeClickedCallback alone.
    close->clicked = [this] {
        playing = false;
        updatePlayButtonState();
        if (closeClickedCallback)
            closeClickedCallback();
        hide();
    };
    row->addWidget(close);
    layout()->addWidget(controls);
}

// Lets the owner push its playback state in. It does not call playbackToggledCallback, so an owner
// can call it from that callback without starting a loop.
void CinePlaybackWidget::updatePlaying(bool value)
{
    if (value == playing)
        return;
    playing = value;
    updatePlayButtonState();
}

void CinePlaybackWidget::updatePlayButtonState() const
{
    playButton->setKind(int(playing ? CineIconKind::Pause : CineIconKind::Play));
    playButton->update();
}

void CinePlaybackWidget::togglePlaying()
{
    // Flipped before the call, so the owner receives the new state: from paused, it gets true and
    // the current rate.
    playing = !playing;
    updatePlayButtonState();
    if (playbackToggledCallback)
        playbackToggledCallback(playing, fps);
}

void CinePlaybackWidget::stepFps(int delta)
{
    // At a limit the clamp returns the old value, and the step ends without a report: at maxFps,
    // +1 gives maxFps again.
    const int value = std::clamp(fps + delta, minFps, maxFps);
    if (value == fps)
        return;
    fps = value;
    {
        // Without the blocker, setValue would emit valueChanged, whose handler reports the rate as
        // well, and the owner would be told twice for one step.
        const QSignalBlocker blocker(slider);
        slider->setValue(fps);
    }
    updateFpsText();
    notifyFpsChanged();
}

void CinePlaybackWidget::scheduleFpsChanged()
{
    // While the handle is held, each change restarts the timer, so the owner hears nothing until
    // the handle rests for 500 ms or is released. Other changes are reported immediately.
    if (sliderPressed && fpsChangeTimer) {
        fpsChangeTimer->start();
        return;
    }
    notifyFpsChanged();
}

void CinePlaybackWidget::notifyFpsChanged() const
{
    // Sends the rate as it is now, not as it was when the timer started.
    if (fpsChangedCallback)
        fpsChangedCallback(fps);
}

void CinePlaybackWidget::updateFpsText() const
{
    fpsLabel->setText(QStringLiteral("%1 FPS").arg(fps));
}

void CinePlaybackWidget::showBubble(bool visible)
{
    sliderContainer->setVisible(visible);
    triangleContainer->setVisible(visible);
    // Hidden children take no room in the layout, so the height changes with the bubble. The size
    // must be settled before placeInParent, which computes the position from it.
    adjustSize();
    placeInParent();
}

void CinePlaybackWidget::updateSliderVisibility()
{
    showBubble(hovered || sliderPressed);
}

void CinePlaybackWidget::placeInParent()
{
    QWidget* parent = parentWidget();
    if (!parent)
        return;
    // In an 800 by 600 parent, x is (800 - 160) / 2 = 320. With a height of 60 while the bubble is
    // open, y is 600 - 60 - 32 = 508; closed, the height is 36 and y is 532. The bubble accounts
    // for those 24 pixels, so the controls stay still. In a parent that is too small, both
    // coordinates stop at 0, keeping the top left corner visible. The result depends on the
    // parent's size and must be computed again when that changes.
    const int spare = parent->width() - width();
    move(spare >= 2 ? spare / 2 : 0, std::max(0, parent->height() - height() - kBottomGap));
}

void CinePlaybackWidget::enterEvent(QEnterEvent* event)
{
    hovered = true;
    showBubble(true);
    QWidget::enterEvent(event);
}

void CinePlaybackWidget::leaveEvent(QEvent* event)
{
    hovered = false;
    // If the slider is still held, the bubble stays open although the pointer has left; the
    // release handler then closes it.
    showBubble(sliderPressed);
    QWidget::leaveEvent(event);
}
