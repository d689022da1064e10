#pragma once

#include "ui/stack_viewport_overlay_data.h"

#include <QWidget>

class QLabel;

// The series and image block at a cell's top right: modality and series number, description
// (elided to the width the cell allows), series date and time, image position, slice thickness
// and location. Accent spans are rich text.
class StackViewportRightTopOverlay : public QWidget {
public:
    explicit StackViewportRightTopOverlay(QWidget* parent);
    ~StackViewportRightTopOverlay() override;

    void update(const StackViewportRightTopOverlayData& value);
    void updateInverted(bool value);
    // 0 (and any negative width) means no limit.
    void updateMaximumTextWidth(int width);
    void applyTextStyle();

    QString buildSummaryText() const;
    QString elidedTextForCurrentWidth(const QString& text) const;
    QString buildImageIndexText() const;
    QString buildThicknessLocationText() const;
    QString textPrimaryColor() const;
    QString accentColor() const;

private:
    void applyData();

    StackViewportRightTopOverlayData data;
    int maximumTextWidth = 0;
    bool inverted = false;
    QLabel* summaryLabel = nullptr;
    QLabel* descriptionLabel = nullptr;
    QLabel* dateTimeLabel = nullptr;
    QLabel* imageIndexLabel = nullptr;
    QLabel* thicknessLocationLabel = nullptr;
};
