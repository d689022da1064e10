/*
 * Shows a patient direction at one edge of a cell as text in a single label. The template keeps
 * the last record and the inversion, so either can change on its own. The two subclasses fix only
 * the record type and the label's alignment.
 */
#pragma once

#include "ui/stack_viewport_overlay_data.h"

#include <QWidget>

class QLabel;

// One orientation marker: a single letter group, centred (top edge) or left-aligned (left edge).
template <typename Data>
class StackViewportOrientationOverlay : public QWidget {
public:
    StackViewportOrientationOverlay(QWidget* parent, Qt::Alignment labelAlignment);
    ~StackViewportOrientationOverlay() override;

    void update(const Data& value);
    void updateInverted(bool value);
    void applyTextStyle();

private:
    void applyData();

    Data data;
    bool inverted = false;
    QLabel* label = nullptr;
};

class StackViewportTopOrientationOverlay : public StackViewportOrientationOverlay<StackViewportTopOrientationOverlayData> {
public:
    explicit StackViewportTopOrientationOverlay(QWidget* parent)
        : StackViewportOrientationOverlay(parent, Qt::AlignHCenter | Qt::AlignVCenter)
    {
    }
};

class StackViewportLeftOrientationOverlay
    : public StackViewportOrientationOverlay<StackViewportLeftOrientationOverlayData> {
public:
    explicit StackViewportLeftOrientationOverlay(QWidget* parent)
        : StackViewportOrientationOverlay(parent, Qt::AlignLeft | Qt::AlignVCenter)
    {
    }
};

// The members have no bodies here: including files use the two instantiations compiled elsewhere,
// and a further record type would need one of its own.
extern template class StackViewportOrientationOverlay<StackViewportTopOrientationOverlayData>;
extern template class StackViewportOrientationOverlay<StackViewportLeftOrientationOverlayData>;
