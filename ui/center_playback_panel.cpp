/*
 * Shows playback controls: a play button, a frame counter with a slider, and a field for frames
 * per second with step buttons. User input changes the stored state first and then calls the
 * owner's callbacks; state set by the owner through updatePlaying and updateFrameState goes to the
 * widgets without calling back, so the two sides cannot trigger each other in a loop. Typed speeds
 * are committed after a short pause, when editing finishes, or just before playback is toggled.
 */
#include "ui/center_playback_panel.h"

#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QSlider>
#include <QTimer>
#include <QToolButton>

#include <algorithm>

namespace {

const QColor kTextPrimaryColor(QStringLiteral("#D7DCE2"));

const QString kIconButtonStyle = QStringLiteral(
    "QToolButton { background: transparent; border: none; padding: 0; }"
    "QToolButton:hover { background-color: rgba(122, 135, 148, 0.14); border-radius: 4px; }"
    "QToolButton:pressed { background-color: rgba(122, 135, 148, 0.20); border-radius: 4px; }");

// Draws its own symbol instead of using an icon file: kind 0 is a triangle, 1 is two bars, 2 is an
// angle pointing left, and other values give an angle pointing right.
class PlaybackIconButton : public QToolButton {
public:
    PlaybackIconButton(int kind, QWidget* parent)
        : QToolButton(parent)
        , iconKind(kind)
    {
        setFixedSize(24, 24);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::NoFocus);
        setToolButtonStyle(Qt::ToolButtonIconOnly);
        setIconSize(QSize(16, 16));
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        setStyleSheet(kIconButtonStyle);
    }
    // Code that changes this must also call update(), because a plain assignment does not repaint.
    int iconKind = 0;

protected:
    void paintEvent(QPaintEvent* event) override
    {
        // The base class paints the hover and pressed backgrounds, so it has to run before the
        // symbol is drawn on top.
        QToolButton::paintEvent(event);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QPointF c(width() / 2.0, height() / 2.0);
        if (iconKind == 0) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(kTextPrimaryColor);
            // In a 24 by 24 button the centre is (12, 12), which gives the corners (8, 5), (8, 19)
            // and (19, 12).
            const QPointF points[3] = {{c.x() - 4, c.y() - 7}, {c.x() - 4, c.y() + 7}, {c.x() + 7, c.y()}};
            painter.drawPolygon(points, 3);
        } else if (iconKind == 1) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(kTextPrimaryColor);
            painter.drawRoundedRect(QRectF(c.x() - 5, c.y() - 7, 3, 14), 1, 1);
            painter.drawRoundedRect(QRectF(c.x() + 2, c.y() - 7, 3, 14), 1, 1);
        } else {
            QPen pen(kTextPrimaryColor, 1.7, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
            painter.setPen(pen);
            painter.setBrush(Qt::NoBrush);
            // The sign mirrors the angle. In a 20 by 20 button, 1 gives (13, 5), (7, 10), (13,
            // 15), which points left; -1 swaps the x values 13 and 7.
            const double s = iconKind == 2 ? 1.0 : -1.0;
            painter.drawLine(QPointF(c.x() + 3 * s, c.y() - 5), QPointF(c.x() - 3 * s, c.y()));
            painter.drawLine(QPointF(c.x() - 3 * s, c.y()), QPointF(c.x() + 3 * s, c.y() + 5));
        }
    }
};

} // namespace

CenterPlaybackPanel::CenterPlaybackPanel(QWidget* parent)
    : QWidget(parent)
{
    setFixedHeight(46);
    setObjectName(QStringLiteral("centerPlaybackPanel"));
    // A QWidget subclass does not paint a style sheet background by itself; this attribute turns
    // it on. The id selector below keeps the frame from spreading to the child widgets.
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral(
        "#centerPlaybackPanel {  background-color: #1A1E21;  border: 1px solid #242A30;  border-radius: 6px;}"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(16, 0, 16, 0);
    layout->setSpacing(16);

    fpsCommitTimer = new QTimer(this);
    fpsCommitTimer->setSingleShot(true);
    fpsCommitTimer->setInterval(300);
    // Passes false so that a field emptied in the middle of typing stays empty instead of being
    // filled in under the user's hands.
    QObject::connect(fpsCommitTimer, &QTimer::timeout, this, [this] { commitFpsInput(false); });

    auto* play = new PlaybackIconButton(0, this);
    play->setObjectName(QStringLiteral("centerPlaybackPlayButton"));
    playButton = play;
    QObject::connect(play, &QToolButton::clicked, this, [this] { togglePlaying(); });
    layout->addWidget(play, 0, Qt::AlignVCenter);

    frameLabel = new QLabel(this);
    frameLabel->setFixedWidth(62);
    frameLabel->setAlignment(Qt::AlignCenter);
    frameLabel->setStyleSheet(
        QStringLiteral("QLabel { color: #20D7E5; font-size: 12px; font-weight: 600; background: transparent; }"));
    layout->addWidget(frameLabel, 0, Qt::AlignVCenter);

    frameSlider = new QSlider(Qt::Horizontal, this);
    frameSlider->setCursor(Qt::PointingHandCursor);
    frameSlider->setStyleSheet(QStringLiteral(
        "QSlider { background: transparent; min-height: 20px; }"
        "QSlider::groove:horizontal { height: 3px; border-radius: 1px; background-color: #3A4148; }"
        "QSlider::sub-page:horizontal { height: 3px; border-radius: 1px; background-color: #20D7E5; }"
        "QSlider::add-page:horizontal { height: 3px; border-radius: 1px; background-color: #3A4148; }"
        "QSlider::handle:horizontal { width: 13px; height: 13px; margin: -5px 0; border: none; border-radius: 6px; "
        "background-color: #20D7E5; }"));
    frameSlider->setTracking(true);
    // With tracking on, this fires throughout a drag and not only on release. updateFrameState
    // blocks the slider's signals, so only changes made elsewhere, such as by the user, arrive
    // here.
    QObject::connect(frameSlider, &QSlider::valueChanged, this, [this](int value) {
        if (frameIndexChanged)
            frameIndexChanged(value);
    });
    layout->addWidget(frameSlider, 1, Qt::AlignVCenter);

    auto* fpsContainer = new QWidget(this);
    fpsContainer->setObjectName(QStringLiteral("centerPlaybackFpsContainer"));
    fpsContainer->setAttribute(Qt::WA_StyledBackground);
    fpsContainer->setFixedHeight(26);
    fpsContainer->setStyleSheet(
        QStringLiteral("#centerPlaybackFpsContainer { background-color: #14181C; border-radius: 4px; }"));
    auto* fpsLayout = new QHBoxLayout(fpsContainer);
    fpsLayout->setContentsMargins(7, 0, 7, 0);
    fpsLayout->setSpacing(5);
    fpsLayout->setAlignment(Qt::AlignCenter);

    auto* decrease = new PlaybackIconButton(2, fpsContainer);
    decrease->setObjectName(QStringLiteral("centerPlaybackFpsDecrease"));
    decrease->setFixedSize(20, 20);
    QObject::connect(decrease, &QToolButton::clicked, this, [this] { stepFps(-1); });
    fpsLayout->addWidget(decrease);

    fpsEdit = new QLineEdit(fpsContainer);
    fpsEdit->setObjectName(QStringLiteral("centerPlaybackFpsField"));
    fpsEdit->setFixedSize(26, 20);
    fpsEdit->setAlignment(Qt::AlignCenter);
    fpsEdit->setFrame(false);
    fpsEdit->setTextMargins(0, 0, 0, 0);
    // The validator limits what can be typed but lets unfinished input through, and the timer may
    // commit such text, so commitFpsInput clamps again. The field owns the validator.
    fpsEdit->setValidator(new QIntValidator(minimumFps, maximumFps, fpsEdit));
    fpsEdit->setStyleSheet(QStringLiteral(
        "QLineEdit { color: #8D98A8; font-size: 11px; font-weight: 400; background: transparent; border: none; "
        "padding: 0; selection-background-color: rgba(32, 215, 229, 0.35); }"));
    // textEdited reports user edits only, so text written by updateFpsText does not start the
    // timer.
    QObject::connect(fpsEdit, &QLineEdit::textEdited, this, [this] { scheduleFpsInputCommit(); });
    QObject::connect(fpsEdit, &QLineEdit::returnPressed, this, [this] {
        fpsCommitTimer->stop();
        commitFpsInput(true);
        // Losing focus may raise editingFinished and commit once more. By then the value equals
        // fps, so the second commit rewrites the text and reports nothing.
        fpsEdit->clearFocus();
    });
    QObject::connect(fpsEdit, &QLineEdit::editingFinished, this, [this] {
        fpsCommitTimer->stop();
        commitFpsInput(false);
    });
    fpsLayout->addWidget(fpsEdit);

    auto* fpsLabel = new QLabel(QStringLiteral("FPS"), fpsContainer);
    fpsLabel->setFixedHeight(20);
    fpsLabel->setAlignment(Qt::AlignCenter);
    fpsLabel->setStyleSheet(
        QStringLiteral("QLabel { color: #8D98A8; font-size: 11px; font-weight: 400; background: transparent; }"));
    fpsLayout->addWidget(fpsLabel);

    auto* increase = new PlaybackIconButton(3, fpsContainer);
    increase->setObjectName(QStringLiteral("centerPlaybackFpsIncrease"));
    increase->setFixedSize(20, 20);
    QObject::connect(increase, &QToolButton::clicked, this, [this] { stepFps(1); });
    fpsLayout->addWidget(increase);
    layout->addWidget(fpsContainer, 0, Qt::AlignVCenter);

    updateFpsText();
    // Starts in the empty state: the counter reads "0 / 0" and the slider is disabled.
    updateFrameState(-1, 0);
}

CenterPlaybackPanel::~CenterPlaybackPanel()
{
    // An empty callback is skipped by the checks at the places that call it, so clearing them cuts
    // the link to the owner before the child widgets are destroyed.
    playbackToggled = nullptr;
    frameIndexChanged = nullptr;
    fpsChanged = nullptr;
}

void CenterPlaybackPanel::updatePlaybackToggledCallback(std::function<void(bool, int)> callback)
{
    playbackToggled = std::move(callback);
}

void CenterPlaybackPanel::updateFrameIndexChangedCallback(std::function<void(int)> callback)
{
    frameIndexChanged = std::move(callback);
}

void CenterPlaybackPanel::updateFpsChangedCallback(std::function<void(int)> callback)
{
    fpsChanged = std::move(callback);
}

QToolButton* CenterPlaybackPanel::playButtonWidget() const
{
    return playButton;
}

int CenterPlaybackPanel::playButtonIconKind() const
{
    // The cast holds because the constructor stores a PlaybackIconButton here.
    return playButton ? static_cast<PlaybackIconButton*>(playButton)->iconKind : 0;
}

// For the owner's use: it changes the symbol but does not call playbackToggled, unlike a click on
// the button.
void CenterPlaybackPanel::updatePlaying(bool value)
{
    if (value == playing)
        return;
    playing = value;
    updatePlayButtonState();
}

void CenterPlaybackPanel::updatePlayButtonState() const
{
    auto* button = static_cast<PlaybackIconButton*>(playButton);
    if (!button)
        return;
    const int kind = playing ? 1 : 0;
    if (button->iconKind != kind) {
        button->iconKind = kind;
        button->update();
    }
}

void CenterPlaybackPanel::updateFrameState(int frameIndex, int frameCount)
{
    if (frameLabel) {
        // The counter starts at 1 and is capped: index 4 of 10 reads "5 / 10" and index 12 reads
        // "10 / 10". A negative index reads "0 / 0" even when there are frames, while the slider
        // below is then set to 0.
        if (frameIndex >= 0 && frameCount > 0)
            frameLabel->setText(QStringLiteral("%1 / %2").arg(std::min(frameIndex + 1, frameCount)).arg(frameCount));
        else
            frameLabel->setText(QStringLiteral("0 / 0"));
    }
    if (!frameSlider)
        return;
    // Both setRange and setValue can emit valueChanged, which would send the owner's own update
    // back as a user move. The earlier blocking state is restored afterwards, not simply cleared.
    const bool wasBlocked = frameSlider->blockSignals(true);
    // Handled apart because the clamp below needs an upper bound of at least 0, and with no frames
    // it would be -1.
    if (frameCount < 1) {
        frameSlider->setRange(0, 0);
        frameSlider->setValue(0);
        frameSlider->setEnabled(false);
        frameSlider->setCursor(Qt::ArrowCursor);
    } else {
        // A single frame leaves nothing to scrub, so the slider is shown but disabled.
        const bool enabled = frameCount != 1;
        frameSlider->setEnabled(enabled);
        frameSlider->setCursor(enabled ? Qt::PointingHandCursor : Qt::ArrowCursor);
        frameSlider->setRange(0, frameCount - 1);
        frameSlider->setValue(std::clamp(frameIndex, 0, frameCount - 1));
    }
    frameSlider->blockSignals(wasBlocked);
}

void CenterPlaybackPanel::togglePlaying()
{
    // The play button takes no focus, so clicking it does not finish an edit in the speed field.
    // Committing here makes the toggle carry the typed speed: 30 typed just before the click, if
    // within the limits, first reports the new speed and then the toggle with 30.
    fpsCommitTimer->stop();
    commitFpsInput(false);
    playing = !playing;
    updatePlayButtonState();
    if (playbackToggled)
        playbackToggled(playing, fps);
}

void CenterPlaybackPanel::stepFps(int delta)
{
    // Steps from the committed speed, not from text still being typed. At a limit the clamp
    // returns the same value and nothing is reported.
    const int next = std::clamp(fps + delta, minimumFps, maximumFps);
    if (next == fps)
        return;
    fps = next;
    updateFpsText();
    notifyFpsChanged();
}

// Turns the typed text into a speed within the limits and reports it only if it differs from the
// current one. Since several triggers can commit the same text, this comparison is what keeps the
// owner from hearing one change twice.
void CenterPlaybackPanel::commitFpsInput(bool restoreDefaultWhenEmpty)
{
    if (!fpsEdit)
        return;
    const QString text = fpsEdit->text().trimmed();
    int value = 0;
    if (!text.isEmpty()) {
        bool ok = false;
        value = text.toInt(&ok, 10);
        // Text that is no number, or too large for an int, counts as 0 and is then clamped like
        // any other value.
        if (!ok)
            value = 0;
    } else if (restoreDefaultWhenEmpty) {
        // This substitute goes through the clamp too, so it cannot leave the allowed range.
        value = 50;
    } else {
        return;
    }
    value = std::clamp(value, minimumFps, maximumFps);
    if (value == fps) {
        // The text may differ though the value does not: "007" becomes "7", and a number above the
        // limit is shown as the limit again.
        updateFpsText();
        return;
    }
    fps = value;
    updateFpsText();
    notifyFpsChanged();
}

void CenterPlaybackPanel::scheduleFpsInputCommit()
{
    // Starting a running timer restarts it, so the wait counts from the last edit: edits at 0 and
    // 200 ms lead to one commit at 500 ms.
    fpsCommitTimer->start();
}

void CenterPlaybackPanel::notifyFpsChanged() const
{
    if (fpsChanged)
        fpsChanged(fps);
}

void CenterPlaybackPanel::updateFpsText() const
{
    if (!fpsEdit)
        return;
    // Keeps the field's signals quiet while the program writes to it, then restores the blocking
    // state found on entry.
    const bool wasBlocked = fpsEdit->blockSignals(true);
    fpsEdit->setText(QString::number(fps));
    fpsEdit->blockSignals(wasBlocked);
}
