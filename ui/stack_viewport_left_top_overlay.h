#pragma once

#include "ui/stack_viewport_overlay_data.h"

#include <QWidget>

class QLabel;

// The patient block at a cell's top left: name, ID, sex and age, each line elided to the width
// the cell allows.
class StackViewportLeftTopOverlay : public QWidget {
public:
    explicit StackViewportLeftTopOverlay(QWidget* parent);
    ~StackViewportLeftTopOverlay() override;

    void update(const StackViewportLeftTopOverlayData& value);
    void updateInverted(bool value);
    // 0 (and any negative width) means no limit.
    void updateMaximumTextWidth(int width);
    int maximumWidthOfText() const { return maximumTextWidth; }
    void applyTextStyle();

private:
    void applyData();

    StackViewportLeftTopOverlayData data;
    bool inverted = false;
    int maximumTextWidth = 0;
    QLabel* patientNameLabel = nullptr;
    QLabel* patientIdLabel = nullptr;
    QLabel* patientDetailLabel = nullptr;
};
