#pragma once

#include <QWidget>

// The right column of the main window. Until its information, measurement and segmentation tabs
// are built it is an empty dark panel of its final width, so the layout and its slides are real.
class StandaloneRightPanel : public QWidget {
public:
    static constexpr int kPanelWidth = 288;

    explicit StandaloneRightPanel(QWidget* parent);
    ~StandaloneRightPanel() override;

    void refreshTexts() const;
};
