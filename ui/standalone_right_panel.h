#pragma once

#include <QWidget>

class StandaloneMeasurementPanelView;

// The right column of the main window. Until its information and segmentation tabs are built it
// shows the measurement panel alone, at the panel's final width, so the layout and its slides are real.
class StandaloneRightPanel : public QWidget {
public:
    static constexpr int kPanelWidth = 288;

    explicit StandaloneRightPanel(QWidget* parent);
    ~StandaloneRightPanel() override;

    void refreshTexts() const;

    StandaloneMeasurementPanelView* measurementPanelView() const { return measurementPanel; }

private:
    StandaloneMeasurementPanelView* measurementPanel = nullptr;
};
