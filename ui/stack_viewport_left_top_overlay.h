#pragma once

#include "ui/stack_viewport_overlay_data.h"

#include <QWidget>

class QLabel;

// The patient block at a cell's top left: name, ID, sex and age.
class StackViewportLeftTopOverlay : public QWidget {
public:
    explicit StackViewportLeftTopOverlay(QWidget* parent);
    ~StackViewportLeftTopOverlay() override;

    void update(const StackViewportLeftTopOverlayData& value);
    void updateInverted(bool value);
    void applyTextStyle();

private:
    void applyData();

    StackViewportLeftTopOverlayData data;
    bool inverted = false;
    QLabel* patientNameLabel = nullptr;
    QLabel* patientIdLabel = nullptr;
    QLabel* patientDetailLabel = nullptr;
};
