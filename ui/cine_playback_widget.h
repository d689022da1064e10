#pragma once

#include <QWidget>

#include <functional>

class QLabel;
class QSlider;
class QTimer;

enum class CineIconKind : int {
    Play = 0,
    Pause = 1,
    Decrease = 2,
    Increase = 3,
    Close = 4,
};

// A painted icon button: clicks on a left release inside the button.
class CineIconButton : public QWidget {
public:
    CineIconButton(int kind, QWidget* parent);
    ~CineIconButton() override;

    void setKind(int value);
    int iconKind() const { return kind; }
    std::function<void()> clicked;

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    int kind;
    bool hovered = false;
};

// A stack cell's floating cine control: play/pause, frame rate with step buttons and a slider
// bubble shown under the pointer, and close. It holds the cine state and reports the user's
// actions; it plays nothing itself. GUI thread only.
class CinePlaybackWidget : public QWidget {
public:
    explicit CinePlaybackWidget(QWidget* parent);
    ~CinePlaybackWidget() override;

    void updatePlaybackToggledCallback(std::function<void(bool, int)> callback);
    void updateFpsChangedCallback(std::function<void(int)> callback);
    void updateCloseClickedCallback(std::function<void()> callback);

    // Sets the state from outside, without reporting it.
    void updatePlaying(bool value);
    void updatePlayButtonState() const;
    void togglePlaying();
    void stepFps(int delta);
    void scheduleFpsChanged();
    void notifyFpsChanged() const;
    void updateFpsText() const;
    void updateSliderVisibility();

    bool isPlaying() const { return playing; }
    int currentFps() const { return fps; }

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void addSliderView();
    void addTriangleView();
    void addControlsView();
    void showBubble(bool visible);
    void placeInParent();

    bool playing = false;
    bool sliderPressed = false;
    bool hovered = false;
    int fps = 50;
    int minFps = 1;
    int maxFps = 90;
    QWidget* sliderContainer = nullptr;
    QSlider* slider = nullptr;
    QTimer* fpsChangeTimer = nullptr;
    QWidget* triangleContainer = nullptr;
    CineIconButton* playButton = nullptr;
    QLabel* fpsLabel = nullptr;
    std::function<void(bool, int)> playbackToggledCallback;
    std::function<void(int)> fpsChangedCallback;
    std::function<void()> closeClickedCallback;
};
