#pragma once

#include <QWidget>

#include <functional>

class QLabel;
class QLineEdit;
class QSlider;
class QTimer;
class QToolButton;

// Cine bar of the centre view: play/pause, frame counter, frame slider and frames per second.
// Holds no playback logic; reports the user's actions and shows what the views push to it.
class CenterPlaybackPanel : public QWidget {
public:
    explicit CenterPlaybackPanel(QWidget* parent = nullptr);
    ~CenterPlaybackPanel() override;

    void updatePlaybackToggledCallback(std::function<void(bool, int)> callback);
    void updateFrameIndexChangedCallback(std::function<void(int)> callback);
    void updateFpsChangedCallback(std::function<void(int)> callback);
    void updatePlaying(bool value);
    void updateFrameState(int frameIndex, int frameCount);
    void togglePlaying();
    void stepFps(int delta);
    void commitFpsInput(bool restoreDefaultWhenEmpty);
    void scheduleFpsInputCommit();
    void notifyFpsChanged() const;
    void updateFpsText() const;
    void updatePlayButtonState() const;

    bool isPlaying() const { return playing; }
    int currentFps() const { return fps; }
    // 0 play, 1 pause, 2 decrease, 3 increase.
    int playButtonIconKind() const;

    QToolButton* playButtonWidget() const;
    QLabel* frameLabelWidget() const { return frameLabel; }
    QSlider* frameSliderWidget() const { return frameSlider; }
    QLineEdit* fpsFieldWidget() const { return fpsEdit; }

private:
    bool playing = false;
    int fps = 50;
    int minimumFps = 1;
    int maximumFps = 90;
    QToolButton* playButton = nullptr;
    QLabel* frameLabel = nullptr;
    QSlider* frameSlider = nullptr;
    QLineEdit* fpsEdit = nullptr;
    QTimer* fpsCommitTimer = nullptr;
    std::function<void(bool, int)> playbackToggled;
    std::function<void(int)> frameIndexChanged;
    std::function<void(int)> fpsChanged;
};
