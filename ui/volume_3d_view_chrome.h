#pragma once

#include "render/cache/iimage_volume.h"

#include <QFuture>
#include <QList>
#include <QPointer>
#include <QString>

#include <functional>

class QComboBox;
class QLabel;
class QRect;
class QWidget;
class LoadingSpinner;
class VolumeViewport3D;

// The status chrome every 3D view shares: a spinner over the viewport while a volume is built and
// a centred status line whose text follows the language when it was set by key.
class Volume3DViewChrome {
public:
    // The spinner is a child of the viewport (of the host when there is none); the line a child of
    // the host.
    Volume3DViewChrome(QWidget* host, QWidget* viewport);

    // Visible with an empty text: the spinner covers the viewport. Visible with a text: the text
    // shows centred. Not visible: both hidden.
    void updateStatus(const QString& text, bool visible);
    void updateStatusByKey(const QString& key, bool visible);
    // A failure: the key's text, then the reason why no volume was built (from the build's
    // failure text), in one line.
    void updateFailure(const QString& key, const QString& reason);
    // The line under the picture saying how the shown volume differs from the plain stack of its
    // series' images; none for a plain stack or without a volume.
    void updateNotice(const render::cache::IImageVolume* volume);
    QLabel* noticeLine() const { return noticeLabel; }
    // Shows the last key's text in the current language while a message is visible.
    void refreshStatusText();
    // Places the spinner and the line while they show.
    void reposition();
    // After the host was resized: the spinner covers the viewport again, the line re-centres.
    void handleResize();

    QWidget* spinner() const;
    QLabel* statusLine() const { return statusLabel; }
    const QString& currentStatusKey() const { return statusKey; }

private:
    QRect indicatorRect() const;
    void centreStatusLabel();

    QWidget* host;
    QWidget* viewport;
    LoadingSpinner* loadingIndicator = nullptr;
    QLabel* statusLabel = nullptr;
    QString statusKey;
    QString failureReason; // with statusKey, while a failure shows
    QLabel* noticeLabel = nullptr;
    render::cache::IImageVolume noticeOf; // the notice fields of the shown volume, without voxels
};

// Gives the host its dark background and a margin-free layout holding a new 3D viewport of the
// rendering engine, registered under the id, with the viewport's own status labels hidden. Null
// when the engine made none.
VolumeViewport3D* embedVolumeViewport3D(QWidget* host, const QString& viewportId);

// Hides the viewport's own status labels: the chrome speaks for it.
void hideInnerVolumeViewportStatus(VolumeViewport3D* viewport);

// The drop-down arrow of the 3D views' selectors, as a style sheet rule: Qt draws no triangle
// from borders, only a box, so the arrow is a picture.
QString comboBoxArrowStyle(int marginRight);

// Applies the view-direction name at that index of the selector, if any.
void applyViewDirectionFromSelector(VolumeViewport3D* viewport, const QComboBox* selector, int index);

// Runs apply for every direction the selector takes, and also when the hand chooses the direction
// it already shows: the camera turned away from it by the mouse comes back to it. Once per choice.
void connectViewDirectionSelector(QComboBox* selector, QObject* context, std::function<void(int)> apply);

// The 3D views' way of waiting for a volume: loaded or failed runs on the GUI thread, in a later
// turn than the call (so the loading state shows for at least one turn also for a cached volume),
// and only while the view exists; a build cancelled without a volume runs neither.
void whenVolumeBuilt(QFuture<render::cache::IImageVolume> future, QObject* context,
                     std::function<void()> loaded, std::function<void()> failed);
