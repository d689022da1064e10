#pragma once

#include <QList>
#include <QMainWindow>
#include <QString>

class Volume3DViewportWidget;

// The top-level 3D volume window: created once, hidden on close and shown again on request.
class Volume3DWindow : public QMainWindow {
public:
    explicit Volume3DWindow(QWidget* parent);
    ~Volume3DWindow() override;

    void refreshTexts();
    void updateVolumeData(const QString& seriesId, const QList<QString>& imageIds) const;
    Volume3DViewportWidget* viewportWidget() const { return viewWidget; }

private:
    Volume3DViewportWidget* viewWidget = nullptr; // central widget
};
