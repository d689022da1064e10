#pragma once

#include "ui/stack_viewport_overlay_data.h"

#include <QWidget>

class QLabel;

// The status block at a cell's bottom left: window and level (or that the image's own VOI LUT is
// drawn), zoom, matrix and pixel spacing.
// It formats what the cell hands it and takes no input.
class StackViewportLeftBottomOverlay : public QWidget {
public:
    explicit StackViewportLeftBottomOverlay(QWidget* parent);
    ~StackViewportLeftBottomOverlay() override;

    void update(const StackViewportLeftBottomOverlayData& value);
    void updateInverted(bool value);
    // Shows its texts again in the language now chosen.
    void refreshTexts();

private:
    void applyData();
    void applyTextStyle();

    StackViewportLeftBottomOverlayData data;
    bool inverted = false;
    QLabel* windowLevelLabel = nullptr;
    QLabel* zoomLabel = nullptr;
    QLabel* matrixLabel = nullptr;
    QLabel* spacingLabel = nullptr;
};
