#pragma once

#include "render/core/events/render_event_target.h"

#include <QList>
#include <QString>
#include <QWidget>

#include <memory>

class QComboBox;
class QFrame;
class QLabel;
class Volume3DViewChrome;
class VolumeViewport3D;

// One series as a volume rendering: a VolumeViewport3D of the rendering engine, a floating panel
// with the preset and view-direction selectors, a loading spinner and a status line. Volumes are
// built through the volume cache; of several requests only the newest is shown. GUI thread only.
class Volume3DViewportWidget : public QWidget {
public:
    explicit Volume3DViewportWidget(QWidget* parent);
    ~Volume3DViewportWidget() override;

    void updateVolumeData(const QString& seriesId, const QList<QString>& imageIds);
    void refreshTexts();
    void applySelectedPreset(int index) const;
    void applySelectedViewDirection(int index) const;
    void updateStatus(const QString& text, bool visible);
    void updateStatusByKey(const QString& key, bool visible);

    const QString& id() const { return viewportId; }
    const QString& volumeId() const { return currentVolumeId; }
    VolumeViewport3D* volumeViewport() const { return viewport; }
    QComboBox* presetSelector() const { return presetComboBox; }
    QComboBox* viewDirectionSelector() const { return viewDirectionComboBox; }
    QLabel* statusLine() const;
    // The line under the picture that says how the volume differs from its series' plain stack.
    QLabel* noticeLine() const;
    QWidget* loadingSpinner() const;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void createControlOverlay();
    QComboBox* createControlComboBox(QWidget* parent, const QString& labelText, const QList<QString>& items,
                                     QLabel** labelOut);
    void repositionOverlays();
    void showLoadedVolume(const QString& volumeId);
    void coverUntilPictureShown();

    QString viewportId;
    QString currentVolumeId;
    VolumeViewport3D* viewport = nullptr;
    QFrame* controlOverlay = nullptr;
    QComboBox* presetComboBox = nullptr;
    QComboBox* viewDirectionComboBox = nullptr;
    QLabel* presetLabel = nullptr;
    QLabel* viewDirectionLabel = nullptr;
    std::unique_ptr<Volume3DViewChrome> chrome;
    // The loaded volume's first picture is still being drawn: the spinner stays until it is shown.
    bool awaitingFirstFrame = false;
    render::events::RenderEventTarget::Subscription frameShown;
};
